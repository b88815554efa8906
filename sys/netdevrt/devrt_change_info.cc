// What one rebuild changed: master and backup, members, local devices,
// this system, and the ports added to and removed from every trunk.
#include "sys/netdevrt/devrt_var.h"

namespace {

void member_change_reset(struct devrt_member_change *r)
{
	*r = {};
	// Member 0 is a real member, so ids left at zero would name it by mistake.
	r->omember_id = r->nmember_id = DEVRT_NO_MEMBER;
}

// These seven flags form one group because they all go with the members array:
// devrt_change_info_copy_changed moves flags and array together or not at all.
bool any_role_or_table(const struct devrt_change_info *c)
{
	return c->master_changed || c->master_detected || c->backup_changed || c->backup_detected ||
	    c->mt_added_deleted || c->mt_mode_changed || c->mt_addr_changed;
}

// Guards every index into members. The id is unsigned, so one comparison is enough:
// DEVRT_NO_MEMBER is far above the limit and panics.
void check_member(uint32_t member_id)
{
	uint32_t max_members = devrt_get_max_member_per_vc();
	DEVRT_ASSERT(member_id < max_members);
}

} // namespace

struct devrt_change_info *devrt_change_info_create(void)
{
	// Only the two table pointers are assigned here. Flags and member records wait for
	// devrt_change_info_init.
	auto *cinfo = static_cast<struct devrt_change_info *>(devrt_malloc(sizeof(struct devrt_change_info), "(cinfo)"));
	cinfo->tmembers_added = vcp_trunk_tables_create();
	cinfo->tmembers_deleted = vcp_trunk_tables_create();
	return cinfo;
}

void devrt_change_info_init(struct devrt_change_info *cinfo)
{
	DEVRT_ASSERT(cinfo);
	// Must come before the limit is read, as the loop below resets exactly that many records.
	devrt_set_max_member_per_vc();
	uint32_t max = devrt_get_max_member_per_vc();
	cinfo->master_changed = cinfo->master_detected = cinfo->backup_changed = cinfo->backup_detected = 0;
	cinfo->mt_added_deleted = cinfo->mt_mode_changed = cinfo->mt_addr_changed = 0;
	// Slots from max upwards are left as they were. check_member keeps the accessors from reaching
	// them.
	for (uint32_t i = 0; i < max; i++)
		member_change_reset(&cinfo->members[i]);
	cinfo->global_id_changed = cinfo->global_id_detected = 0;
	member_change_reset(&cinfo->self);
	cinfo->trunks_changed = 0;
	vcp_trunk_tables_init(cinfo->tmembers_added);
	vcp_trunk_tables_init(cinfo->tmembers_deleted);
}

void devrt_change_info_free(struct devrt_change_info *cinfo)
{
	DEVRT_ASSERT(cinfo);
	// Both sets go before the record, since their only pointers are inside it.
	vcp_trunk_tables_free(cinfo->tmembers_deleted);
	vcp_trunk_tables_free(cinfo->tmembers_added);
	free(cinfo, M_DEVRT);
}

void devrt_change_info_copy(struct devrt_change_info *to, const struct devrt_change_info *from)
{
	// The destination's own table pointers are saved because memcpy overwrites them. Without
	// putting them back, its sets would be lost and both records would later free the source's
	// sets.
	struct vcp_trunk_tables *added = to->tmembers_added, *deleted = to->tmembers_deleted;
	memcpy(to, from, sizeof(*to));
	to->tmembers_added = added;
	to->tmembers_deleted = deleted;
	// The pointers differ again by now, so the contents are copied between separate sets.
	vcp_trunk_tables_copy(added, from->tmembers_added);
	vcp_trunk_tables_copy(deleted, from->tmembers_deleted);
}

void devrt_change_info_copy_changed(struct devrt_change_info *to, const struct devrt_change_info *from)
{
	// One flag is enough to bring over all seven and every member record. If only backup_changed
	// is set, a master_changed of 1 in the destination is overwritten with 0.
	if (any_role_or_table(from)) {
		to->master_changed = from->master_changed;
		to->master_detected = from->master_detected;
		to->backup_changed = from->backup_changed;
		to->backup_detected = from->backup_detected;
		to->mt_added_deleted = from->mt_added_deleted;
		to->mt_mode_changed = from->mt_mode_changed;
		to->mt_addr_changed = from->mt_addr_changed;
		memcpy(to->members, from->members, sizeof(to->members));
	}
	if (from->global_id_changed || from->global_id_detected) {
		to->global_id_changed = from->global_id_changed;
		to->global_id_detected = from->global_id_detected;
	}
	// Plain assignment is enough, as this record has no pointers.
	if (from->self.added_deleted || from->self.mode_changed)
		to->self = from->self;
	// The pointers stay where they are and only table contents move, so each record goes on owning
	// its own sets.
	if (from->trunks_changed) {
		to->trunks_changed = from->trunks_changed;
		vcp_trunk_tables_copy(to->tmembers_added, from->tmembers_added);
		vcp_trunk_tables_copy(to->tmembers_deleted, from->tmembers_deleted);
	}
}

int devrt_change_info_is_changed(const struct devrt_change_info *c)
{
	return c->self.added_deleted || c->self.mode_changed || c->global_id_changed || c->global_id_detected ||
	    any_role_or_table(c) || c->trunks_changed;
}

int devrt_change_info_master_changed(const struct devrt_change_info *c) { return c->master_changed; }
int devrt_change_info_master_detected(const struct devrt_change_info *c) { return c->master_detected; }
int devrt_change_info_backup_changed(const struct devrt_change_info *c) { return c->backup_changed; }
int devrt_change_info_backup_detected(const struct devrt_change_info *c) { return c->backup_detected; }
int devrt_change_info_member_table_added_deleted(const struct devrt_change_info *c) { return c->mt_added_deleted; }
int devrt_change_info_member_table_mode_changed(const struct devrt_change_info *c) { return c->mt_mode_changed; }
int devrt_change_info_member_table_addr_changed(const struct devrt_change_info *c) { return c->mt_addr_changed; }
int devrt_change_info_member_table_changed(const struct devrt_change_info *c)
{
	return c->mt_added_deleted || c->mt_mode_changed || c->mt_addr_changed;
}
int devrt_change_info_global_id_changed(const struct devrt_change_info *c) { return c->global_id_changed; }
int devrt_change_info_global_id_detected(const struct devrt_change_info *c) { return c->global_id_detected; }
int devrt_change_info_self_member_id_changed(const struct devrt_change_info *c) { return c->self.added_deleted; }
int devrt_change_info_self_member_mode_changed(const struct devrt_change_info *c) { return c->self.mode_changed; }

void devrt_change_info_self_member_id(const struct devrt_change_info *cinfo, uint32_t *omember_id,
    uint32_t *nmember_id)
{
	DEVRT_ASSERT(omember_id && nmember_id);
	// Reading the ids without a change is a caller error. The quoted text is what the panic prints
	// in place of the tested expression.
	DEVRT_ASSERT_TEXT(cinfo->self.added_deleted, "(devrt_change_info_self_member_id_changed_private(cinfo))");
	*omember_id = cinfo->self.omember_id;
	*nmember_id = cinfo->self.nmember_id;
}

void devrt_change_info_self_member_mode(const struct devrt_change_info *cinfo, int32_t *omember_mode,
    int32_t *nmember_mode)
{
	DEVRT_ASSERT(omember_mode && nmember_mode);
	*omember_mode = cinfo->self.omember_mode;
	*nmember_mode = cinfo->self.nmember_mode;
}

int devrt_change_info_member_changed(const struct devrt_change_info *c, uint32_t member_id)
{
	check_member(member_id);
	const struct devrt_member_change *r = &c->members[member_id];
	return r->added_deleted || r->mode_changed || r->addr_changed;
}

int devrt_change_info_member_added_deleted(const struct devrt_change_info *c, uint32_t member_id)
{
	check_member(member_id);
	return c->members[member_id].added_deleted;
}

int devrt_change_info_member_mode_changed(const struct devrt_change_info *c, uint32_t member_id)
{
	check_member(member_id);
	return c->members[member_id].mode_changed;
}

int devrt_change_info_member_addr_changed(const struct devrt_change_info *c, uint32_t member_id)
{
	check_member(member_id);
	return c->members[member_id].addr_changed;
}

void devrt_change_info_member_info(const struct devrt_change_info *cinfo, uint32_t member_id, uint32_t *op,
    int32_t *mode)
{
	// This call also checks the range of member_id, which makes the indexing that follows valid.
	DEVRT_ASSERT_TEXT(devrt_change_info_member_changed(cinfo, member_id),
	    "(devrt_change_info_member_changed_private(cinfo, member_id))");
	const struct devrt_member_change *r = &cinfo->members[member_id];
	*op = r->op;
	// A deleted member has no new mode, so its last known one is reported: with op DEVRT_OP_DELETE
	// and omember_mode DEVRT_MODE_LINECARD the caller gets 2 and 3. Added and changed members
	// report the new mode, and any other op panics.
	if (r->op == DEVRT_OP_ADD || r->op == DEVRT_OP_CHANGE)
		*mode = r->nmember_mode;
	else if (r->op == DEVRT_OP_DELETE)
		*mode = r->omember_mode;
	else
		panic("Assertion %s (file %s, line %d) failed!", "(0)", __FILE__, __LINE__);
}
