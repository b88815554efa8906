// Interface redundancy groups ("apfe"): a pseudo device pairing member
// devices (forwarding-engine pseudo devices, type 144) into a primary and a
// secondary. One member is active at a time; the group follows its members'
// links through a device listener and moves to the protecting member when
// the active one fails or when asked to. The group carries no traffic.
//
// Locks: Giant (the interface requests and the device reports).
#include "sys/netpfe/ifmedia/if_pfe_group.h"

#include "schema/info.h"
#include "schema/rdgroup.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Keeps redundancy pairs in a fixed table of member records, which groups link into lists instead
// of allocating. Two inputs change a record: the device watcher keeps its presence and link flags,
// and configuration items give it a role and a place in a group. Role and link together give the
// operational state, and the redundancy state is looked up from that. The group's primary and
// secondary indexes point back into the table; a lost primary link or a switch command exchanges
// them, and the device information request reports the result.
int if_pfe_group_debug = 0;
SYSCTL_INT(_net, OID_AUTO, if_pfe_group_debug, CTLFLAG_RW, &if_pfe_group_debug, 0, "enable pfe group debug");

// Indexed by member_slot from card and engine, so a record exists before its device does and stays
// after a group drops it. It has one set of list pointers and one group pointer, so it can be in
// one group at a time.
struct pfe_member pfe_member_info[PFE_GROUP_MAX_MEMBERS];

// log_member reads the three name tables through str_index, so a state beyond a table's end prints
// as None.
const char *const if_pfe_config_state_str[3] = { "None", "Primary", "Secondary" };
const char *const if_pfe_redun_state_str[3] = { "None", "Primary", "Secondary" };
const char *const if_pfe_op_state_str[5] = { "None", "PrimaryActive", "PrimaryInactive", "SecondaryActive",
	"SecondaryInactive" };

// [operational state][current redundancy state]: only the active states
// name a redundancy state.
const int if_pfe_redundancy_state[5][3] = {
	{ 0, 0, 0 }, { 1, 1, 1 }, { 0, 0, 0 }, { 2, 2, 2 }, { 0, 0, 0 },
};

namespace {

constexpr uint8_t GROUP_NIC = 255;
constexpr uint16_t GROUP_PORT_TYPE = 164;
constexpr uint16_t MEMBER_PORT_TYPE = 144;
constexpr uint32_t GROUP_ITEM = 322;
constexpr uint8_t GROUP_CMD_SWITCH = 1;
constexpr uint32_t MEMBER_GEN_DOWN = 0x4;   // the member device's link is down
// Flags a group takes from a request, as a container does: on a backup
// replica and on a master; each keep mask is its take mask's complement.
constexpr uint32_t GROUP_TAKE_REP = 0xe68baf0f, GROUP_KEEP_REP = 0x197450f0;
constexpr uint32_t GROUP_TAKE = 0xe688af06, GROUP_KEEP = 0x197750f9;
constexpr uint32_t GROUP_CHG_ATTR = 0x1, GROUP_CHG_FLAGS = 0x2, GROUP_CHG_MEDIA = 0x4;
constexpr uint32_t GROUP_CHG_ALWAYS = 0x2e, GROUP_CHG_TLV = 0x2000;
// Byte offsets into the group record as a switch command lays it out: the member name takes 40
// bytes from 56, so the switch word follows at 96.
constexpr size_t OFF_PROTECT_NAME = 56, PROTECT_NAME_LEN = 40, OFF_SWITCH_WORD = 96;

bool rep(void) { return if_platform()->is_rep != 0; }

#define GDEBUG(...)                                                                                                  \
	do {                                                                                                         \
		if (if_pfe_group_debug)                                                                              \
			log(LOG_ERR, __VA_ARGS__);                                                                   \
	} while (0)

// Declared early because group_of compares against its address to tell a group from other devices.
int group_ifdconfig(struct ifd_t *ifd, int op, void *request);

struct if_pfe_group *group_of(struct ifd_t *ifd)
{
	// The cast relies on the device being the first field of the group structure.
	return ifd != nullptr && ifd->ifd_ifdconfig == group_ifdconfig ? reinterpret_cast<struct if_pfe_group *>(ifd)
	                                                               : nullptr;
}

int fes_per_nic(void)
{
	int n = qzv_max_fes_per_nic();
	// At least 1, because nic_of and first_engine divide by it.
	return n > 0 ? n : 1;
}

// The member slot of a card and engine; PFE_GROUP_NO_MEMBER when the card
// numbering places it beyond the table.
uint16_t member_slot(uint32_t nic, uint32_t pic)
{
	// With 2 engines a card, card 3 and engine 1 give index 7; nic_of(7) leads back to card 3, and
	// first_engine(7) is false.
	uint32_t i = (nic * (uint32_t)fes_per_nic() + pic) % 256;
	return i < PFE_GROUP_MAX_MEMBERS ? (uint16_t)i : PFE_GROUP_NO_MEMBER;
}

// Valid only for a pointer into pfe_member_info.
uint16_t slot_of(const struct pfe_member *m) { return (uint16_t)(m - pfe_member_info); }

// An index outside the table becomes null, so callers can pass a group's primary or secondary
// index and test just the pointer.
struct pfe_member *member_at(uint16_t slot) { return slot < PFE_GROUP_MAX_MEMBERS ? &pfe_member_info[slot] : nullptr; }

uint32_t nic_of(uint16_t slot) { return slot / (uint32_t)fes_per_nic(); }

bool first_engine(uint16_t slot) { return slot % (uint32_t)fes_per_nic() == 0; }

bool link_up(const struct pfe_member *m) { return (m->flags & PFE_MEMBER_LINK_UP) != 0; }

bool primary_state(uint8_t op) { return op == PFE_OP_PRIMARY_ACTIVE || op == PFE_OP_PRIMARY_INACTIVE; }

bool secondary_state(uint8_t op) { return op == PFE_OP_SECONDARY_ACTIVE || op == PFE_OP_SECONDARY_INACTIVE; }

uint8_t str_index(uint8_t v, uint8_t n) { return v < n ? v : 0; }

// Operational and redundancy state change together here. The new state's row decides the result: 1
// gives redundancy state 1, 3 gives 2, and the inactive states 2 and 4 give 0, so a member with
// its link down holds no redundancy state.
void set_op_state(struct pfe_member *m, uint8_t op)
{
	m->op_state = op;
	m->redun_state = (uint8_t)if_pfe_redundancy_state[str_index(op, 5)][str_index(m->redun_state, 3)];
}

// Active means that the link is up, not that the member is the primary: a working standby is
// PFE_OP_SECONDARY_ACTIVE, the state a switch looks for.
uint8_t op_for_role(uint8_t role, bool up)
{
	if (role == PFE_ROLE_PRIMARY)
		return up ? PFE_OP_PRIMARY_ACTIVE : PFE_OP_PRIMARY_INACTIVE;
	if (role == PFE_ROLE_SECONDARY)
		return up ? PFE_OP_SECONDARY_ACTIVE : PFE_OP_SECONDARY_INACTIVE;
	return PFE_OP_NONE;
}

// The format must take four strings in this order: name, configured state, redundancy state,
// operational state.
void log_member(int level, const char *fmt, const struct pfe_member *m)
{
	log(level, fmt, m->name, if_pfe_config_state_str[str_index(m->cfg_state, 3)],
	    if_pfe_redun_state_str[str_index(m->redun_state, 3)], if_pfe_op_state_str[str_index(m->op_state, 5)]);
}

// The member record of a configuration entry's device: a device of the
// member type within the table, else none.
struct pfe_member *member_of_entry(const rd_group_member_rec &e, struct ifd_t **dev)
{
	// The name may fill its field without a terminator, so the field's size bounds the length.
	uint32_t len = (uint32_t)strnlen(reinterpret_cast<const char *>(e.member_name), sizeof(e.member_name));
	struct ifd_t *ifd = len != 0 ? ifd_find(reinterpret_cast<const char *>(e.member_name), len) : nullptr;
	if (ifd == nullptr || ifd->ifd_media.ifm_porttype != MEMBER_PORT_TYPE)
		return nullptr;
	*dev = ifd;
	// *dev is already set here even if the slot lies beyond the table, so callers go by the
	// returned record.
	return member_at(member_slot(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot));
}

// The decoded group record of an item, or none when it is short.
const rd_group_redun_info_rec *group_record(const struct if_info_item *item)
{
	if (item == nullptr || item->data == nullptr || item->rec_len < sizeof(rd_group_redun_info_rec))
		return nullptr;
	// A by-reference item's data holds a pointer to the record; otherwise the data is the record
	// itself.
	const void *p = item->by_ref ? *static_cast<const void *const *>(item->data) : item->data;
	return static_cast<const rd_group_redun_info_rec *>(p);
}

// Only the links change here; the caller lowers the count and clears m->group, both of which
// append_member sets on the way in.
void unlink_member(struct if_pfe_group *g, struct pfe_member *m)
{
	if (m->prev != nullptr)
		m->prev->next = m->next;
	else
		g->head = m->next;
	if (m->next != nullptr)
		m->next->prev = m->prev;
	else
		g->tail = m->prev;
	m->next = m->prev = nullptr;
}

// The record must be in no list, or its old neighbours would keep pointing at it.
void append_member(struct if_pfe_group *g, struct pfe_member *m)
{
	m->next = nullptr;
	m->prev = g->tail;
	if (g->tail != nullptr)
		g->tail->next = m;
	else
		g->head = m;
	g->tail = m;
	m->group = g;
	g->count++;
}

// A member's new role from its entry, adjusted by the group's current
// primary and secondary.
uint8_t entry_role(struct if_pfe_group *g, struct pfe_member *m, const rd_group_member_rec &e, bool fe)
{
	const uint16_t slot = slot_of(m);
	uint8_t role = e.cfg_state;
	struct pfe_member *sec = member_at(g->secondary);
	struct pfe_member *pri = member_at(g->primary);
	const bool pri_placed = pri != nullptr && primary_state(pri->op_state);
	if (sec != nullptr) {
		// Engines on the secondary's card follow it whatever their entry says, unless a test
		// further down makes them primary.
		if (fe && nic_of(g->secondary) == nic_of(slot)) {
			role = PFE_ROLE_SECONDARY;
			if (first_engine(slot))
				g->secondary = slot;
		}
	} else if (pri_placed && m->cfg_state == PFE_ROLE_NONE && role == PFE_ROLE_PRIMARY) {
		// With a primary placed and no secondary, a new member asking to be primary becomes the
		// secondary. With engines as members, one on the primary's own card keeps the role it
		// asked for.
		if (!fe) {
			g->secondary = slot;
			role = PFE_ROLE_SECONDARY;
		} else if (nic_of(g->primary) != nic_of(slot)) {
			role = PFE_ROLE_SECONDARY;
			if (first_engine(slot))
				g->secondary = slot;
		}
	}
	// Octets 18 and 19 of the entry read as the word 258.
	if (m->cfg_state == PFE_ROLE_NONE && e.cfg_state == 2 && e.redun_state == 1) {
		// Comes after the secondary choice in order to override it: a new member configured
		// secondary but holding redundancy state 1 is the active one, so it enters as primary.
		GDEBUG("Setting current config as primary \n");
		role = PFE_ROLE_PRIMARY;
	}
	// Engines share their card's role, so this test comes last and wins: with 2 engines a card and
	// a placed primary at slot 4, slot 5 becomes primary even if its entry says secondary.
	if (fe && pri_placed && pri != m && nic_of(g->primary) == nic_of(slot)) {
		GDEBUG("Forcing current config as  primary \n");
		role = PFE_ROLE_PRIMARY;
	}
	return role;
}

} // namespace

// Does nothing unless m belongs to g. Presence, link and device pointer stay in the record, since
// they describe the device and not the membership; a later configuration can then add the member
// again without a new device report.
void if_pfe_group_delete_member(struct if_pfe_group *g, struct pfe_member *m)
{
	if (g == nullptr || m == nullptr || m->group != g)
		return;
	GDEBUG("%s: Removing member %s from group %s num %d\n", "if_pfe_group_delete_member", m->name,
	    g->ifd.ifd_name, (int)g->count);
	const uint16_t slot = slot_of(m);
	const bool was_secondary = secondary_state(m->op_state);
	unlink_member(g, m);
	if (g->primary == slot)
		g->primary = PFE_GROUP_NO_MEMBER;
	if (g->secondary == slot)
		g->secondary = PFE_GROUP_NO_MEMBER;
	// An index naming m was cleared just above, so a member is found only when the index names
	// another slot, such as the first engine of m's card. That member loses the index and takes
	// its state from its configured role, anything but primary counting as secondary.
	if (was_secondary) {
		if (struct pfe_member *other = member_at(g->secondary)) {
			g->secondary = PFE_GROUP_NO_MEMBER;
			set_op_state(other, op_for_role(other->cfg_state == PFE_ROLE_PRIMARY ? PFE_ROLE_PRIMARY
			                                                                     : PFE_ROLE_SECONDARY,
			    link_up(other)));
		}
	}
	memset(m->name, 0, sizeof(m->name));
	m->cfg_state = PFE_ROLE_NONE;
	m->redun_state = 0;
	m->op_state = PFE_OP_NONE;
	m->flags &= ~PFE_MEMBER_MARK;
	if (g->count > 0)
		g->count--;
	m->group = nullptr;
}

// Makes the member list match the entries by mark and sweep, then settles roles one entry at a
// time, because entry_role depends on indexes that earlier entries may have set. Entries without a
// usable member record are skipped and the result is still 0; an empty list removes every member.
int if_pfe_apply_group_info_change(struct if_pfe_group *g, const rd_group_redun_info_rec *info, bool *changed)
{
	if (g == nullptr || info == nullptr)
		return EINVAL;
	const rd_group_member_rec *entries = info->members.ptr.get();
	const uint32_t n = entries != nullptr ? info->members.count : 0;
	g->info = *info;
	// The copy would otherwise keep a pointer to the request's entries. if_pfe_group_devinfo
	// builds its entries from the member list instead.
	g->info.members = {};
	const bool fe = info->fpc_member != 0;
	GDEBUG("Group %s with members %d cmd %d mode %d id %d fpc_member %d set-name %.32s \n", g->ifd.ifd_name,
	    (int)n, (int)info->cmd, (int)info->mode, (int)info->group_id, (int)info->fpc_member,
	    reinterpret_cast<const char *>(info->set_name));

	// Mark what the configuration names; what it names of another group
	// leaves that group first.
	for (uint32_t i = 0; i < n; i++) {
		struct ifd_t *dev = nullptr;
		struct pfe_member *m = member_of_entry(entries[i], &dev);
		if (m == nullptr)
			continue;
		// A record taken from another group needs no mark: the sweep walks just this group's list,
		// and the second pass adds the record to it.
		if (m->group != nullptr && m->group != g)
			if_pfe_group_delete_member(m->group, m);
		else
			m->flags |= PFE_MEMBER_MARK;
	}
	for (struct pfe_member *m = g->head, *next; m != nullptr; m = next) {
		// Read first, because removal clears m->next.
		next = m->next;
		if (!(m->flags & PFE_MEMBER_MARK))
			if_pfe_group_delete_member(g, m);
	}
	// The whole table is cleared, since the first pass also marks records that are in no group
	// yet. A mark left behind would save a member from the next sweep.
	for (uint32_t i = 0; i < PFE_GROUP_MAX_MEMBERS; i++)
		pfe_member_info[i].flags &= ~PFE_MEMBER_MARK;

	for (uint32_t i = 0; i < n; i++) {
		const rd_group_member_rec &e = entries[i];
		struct ifd_t *dev = nullptr;
		struct pfe_member *m = member_of_entry(e, &dev);
		if (m == nullptr)
			continue;
		if (m->group == nullptr) {
			append_member(g, m);
			GDEBUG("Added member ifd %s to group %s num %d\n", dev->ifd_name, g->ifd.ifd_name, (int)g->count);
		}
		const uint8_t role = entry_role(g, m, e, fe);
		// An unchanged role leaves the states alone. With fpc_member zero this keeps a switch in
		// force when the same configuration comes again: cfg_state still holds the configured role
		// although op_state has moved.
		if (role == m->cfg_state)
			continue;
		const uint16_t slot = slot_of(m);
		m->extra = e.attr6;
		// The link flag is the one the watcher recorded, so a member configured while its link is
		// down starts out inactive.
		set_op_state(m, op_for_role(role, link_up(m)));
		m->cfg_state = role;
		memcpy(m->name, e.member_name, sizeof(m->name));
		m->name[sizeof(m->name) - 1] = '\0';
		m->ifd_index = dev->ifd_index;
		// entry_role can claim the secondary index for this slot and then settle on primary; the
		// claim is dropped here.
		if (role != PFE_ROLE_SECONDARY && g->secondary == slot)
			g->secondary = PFE_GROUP_NO_MEMBER;
		// With engines as members the index names the card's first engine, the same slot a switch
		// stores.
		if (role == PFE_ROLE_SECONDARY && (first_engine(slot) || !fe))
			g->secondary = slot;
		// The switch finds the protecting member through either index.
		if (role == PFE_ROLE_PRIMARY && (first_engine(slot) || !fe))
			g->primary = slot;
		else if (role != PFE_ROLE_PRIMARY && g->primary == slot)
			g->primary = PFE_GROUP_NO_MEMBER;
		GDEBUG("member %s cfg_state %d redun_state %d op_state %d \n", m->name, (int)m->cfg_state,
		    (int)m->redun_state, (int)m->op_state);
	}
	// The group's own device index replaces the identifier that came with the request.
	g->info.group_id = g->ifd.ifd_index;
	*changed = true;
	return 0;
}

// Hands the active role from m to the group's standby. Operational and redundancy states and the
// two indexes move, while cfg_state stays as configured. The checks come before the first change,
// so EINVAL leaves the group as it was.
int if_pfe_group_intf_switch_to_protect(struct pfe_member *m, uint32_t word)
{
	(void)word;
	struct if_pfe_group *g = m != nullptr ? m->group : nullptr;
	if (g == nullptr)
		return EINVAL;
	struct pfe_member *sec = member_at(g->secondary), *pri = member_at(g->primary);
	// A standby with its link down is PFE_OP_SECONDARY_INACTIVE and does not qualify; without a
	// live one the switch is refused.
	struct pfe_member *prot = sec != nullptr && sec->op_state == PFE_OP_SECONDARY_ACTIVE ? sec
	    : pri != nullptr && pri->op_state == PFE_OP_SECONDARY_ACTIVE                    ? pri
	                                                                                     : nullptr;
	// On link loss m still passes this test, because its states are not touched until restate
	// runs. A backup replica skips the test.
	if (!rep() && m->redun_state != PFE_ROLE_PRIMARY)
		return EINVAL;
	if (prot == nullptr || prot == m)
		return EINVAL;
	const bool fe = g->info.fpc_member != 0;
	const int fes = fes_per_nic();
	// The old member (with engines as members: every present engine of
	// its card) stands by.
	auto restate = [&](struct pfe_member *who, uint8_t role) {
		if (!fe) {
			set_op_state(who, op_for_role(role, link_up(who)));
			return slot_of(who);
		}
		// With 2 engines a card, slot 5 is on card 2, so slots 4 and 5 are restated and 4 is
		// returned as the index.
		const uint16_t first = (uint16_t)(nic_of(slot_of(who)) * (uint32_t)fes);
		for (int i = 0; i < fes; i++) {
			struct pfe_member *e = member_at((uint16_t)(first + i));
			if (e != nullptr && e->group == g && (e->flags & PFE_MEMBER_PRESENT))
				set_op_state(e, op_for_role(role, link_up(e)));
		}
		return first;
	};
	// After a link loss the watcher has already cleared the flag, so m becomes
	// PFE_OP_SECONDARY_INACTIVE and cannot be chosen as standby until its link returns.
	g->secondary = restate(m, PFE_ROLE_SECONDARY);
	GDEBUG("New secondary member %s cfg_state %d redun_state %d op_state %d \n", m->name, (int)m->cfg_state,
	    (int)m->redun_state, (int)m->op_state);
	g->primary = restate(prot, PFE_ROLE_PRIMARY);
	GDEBUG("Primary member %s cfg_state %d redun_state %d op_state %d \n", prot->name, (int)prot->cfg_state,
	    (int)prot->redun_state, (int)prot->op_state);
	for (struct pfe_member *e = g->head; e != nullptr; e = e->next)
		if (e->cfg_state != PFE_ROLE_NONE)
			log_member(LOG_INFO, "New active APFE member %s cfg_state %s redun_state %s op_state %s \n", e);
	// Boot time plus uptime gives the time of day; time_uptime counts whole seconds, so the
	// microseconds are those of the boot time.
	g->switch_time.tv_sec = boottime.tv_sec + time_uptime;
	g->switch_time.tv_usec = boottime.tv_usec;
	memcpy(g->active_name, prot->name, sizeof(g->active_name));
	memcpy(g->previous_name, m->name, sizeof(g->previous_name));
	GDEBUG("%s: Done with redundancy change \n", g->ifd.ifd_name);
	return 0;
}

// Expects the member's link flag to be up to date already and brings its states in line with it.
void if_pfe_update_redundancy_state(struct pfe_member *m)
{
	struct if_pfe_group *g = m != nullptr ? m->group : nullptr;
	if (g == nullptr)
		return;
	const bool up = link_up(m);
	GDEBUG("%s: member %s with index %d link_up %s group %s\n", "if_pfe_update_redundancy_state", m->name,
	    (int)m->ifd_index, up ? "AE_CIFD_UP" : "AE_CIFD_DOWN", g->ifd.ifd_name);
	GDEBUG("Curr_state member %s cfg_state %d redun_state %d op_state %d \n", m->name, (int)m->cfg_state,
	    (int)m->redun_state, (int)m->op_state);
	// A secondary just moves between active and inactive. If primary A fails and B takes over, A
	// comes back as PFE_OP_SECONDARY_ACTIVE and B stays primary; nothing switches back by itself.
	if (secondary_state(m->op_state)) {
		const uint8_t op = up ? PFE_OP_SECONDARY_ACTIVE : PFE_OP_SECONDARY_INACTIVE;
		if (op != m->op_state) {
			set_op_state(m, op);
			log_member(LOG_INFO, "APFE member %s cfg_state %s redun_state %s op_state %s \n", m);
		}
		ifd_change(&g->ifd, GROUP_CHG_ATTR);
		return;
	}
	uint8_t op;
	if (m->op_state == PFE_OP_PRIMARY_ACTIVE && !up) {
		// A successful switch has already set both members' states, so the announcement is all
		// that is left. If it is refused, as in a group of one, the member becomes an inactive
		// primary.
		if (if_pfe_group_intf_switch_to_protect(m, 0) == 0) {
			ifd_change(&g->ifd, GROUP_CHG_ATTR);
			return;
		}
		op = PFE_OP_PRIMARY_INACTIVE;
	} else {
		op = up ? PFE_OP_PRIMARY_ACTIVE : PFE_OP_PRIMARY_INACTIVE;
	}
	if (op == m->op_state)
		return;
	set_op_state(m, op);
	ifd_change(&g->ifd, GROUP_CHG_ATTR);
	log_member(LOG_INFO, "APFE member %s cfg_state %s redun_state %s op_state %s \n", m);
	if (if_pfe_group_debug)
		log_member(LOG_ERR, "member %s cfg_state %s redun_state %s op_state %s \n", m);
}

// Records are kept current whether or not the member is in a group; the state update ignores those
// without one.
void if_pfe_group_ifd_watcher(void *listener, int op, struct ifd_t *ifd, uint32_t mask)
{
	(void)listener;
	(void)mask;
	if (ifd == nullptr || ifd->ifd_media.ifm_porttype != MEMBER_PORT_TYPE)
		return;
	GDEBUG("%s: name %s index %d op %d gen_flags %x \n", "if_pfe_ifd_op", ifd->ifd_name, (int)ifd->ifd_index, op,
	    (unsigned)ifd->ifd_flags);
	struct pfe_member *m = member_at(member_slot(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot));
	if (m == nullptr)
		return;
	const bool up = !(ifd->ifd_flags & MEMBER_GEN_DOWN);
	switch (op) {
	case IF_OP_ADD:
		m->flags |= PFE_MEMBER_PRESENT;
		m->ifd = ifd;
		m->ifd_index = ifd->ifd_index;
		// An add records the link but recomputes no state; role and link are combined when a
		// configuration is applied.
		m->flags = up ? m->flags | PFE_MEMBER_LINK_UP : m->flags & ~PFE_MEMBER_LINK_UP;
		break;
	case IF_OP_CHANGE:
		// Reports that leave the link as it was stop here, which is also what makes the toggle
		// below right.
		if (up == link_up(m))
			break;
		m->flags ^= PFE_MEMBER_LINK_UP;
		if_pfe_update_redundancy_state(m);
		break;
	case IF_OP_DELETE:
		// Another device at the slot is not this record's.
		if (m->ifd != nullptr && m->ifd != ifd)
			break;
		// Order matters: with the link marked down and the member still in its group, the update
		// can hand over to the standby and save m's name as the previous member. Removal then
		// clears the name and the index naming it. Removed first, the member would have no group
		// and no switch would happen.
		m->flags &= ~PFE_MEMBER_LINK_UP;
		if_pfe_update_redundancy_state(m);
		if (m->group != nullptr)
			if_pfe_group_delete_member(m->group, m);
		m->flags &= ~PFE_MEMBER_PRESENT;
		m->ifd = nullptr;
		break;
	default:
		break;
	}
}

namespace {

// Item 322: a switch command names the member to protect; anything else
// is the group's configuration.
int group_item(struct if_pfe_group *g, const rd_group_redun_info_rec *info)
{
	if (info->cmd == GROUP_CMD_SWITCH) {
		const char *name = reinterpret_cast<const char *>(info) + OFF_PROTECT_NAME;
		uint32_t len = (uint32_t)strnlen(name, PROTECT_NAME_LEN);
		struct ifd_t *dev = len != 0 ? ifd_find(name, len) : nullptr;
		if (dev == nullptr || dev->ifd_media.ifm_porttype != MEMBER_PORT_TYPE)
			return ENOENT;
		struct pfe_member *m = member_at(member_slot(dev->ifd_media.ifm_fpc_slot, dev->ifd_media.ifm_pic_slot));
		// The command arrives on the group's own device, so a member of another group is refused.
		if (m == nullptr || m->group != g)
			return EINVAL;
		const uint8_t word = reinterpret_cast<const uint8_t *>(info)[OFF_SWITCH_WORD];
		int e = if_pfe_group_intf_switch_to_protect(m, word);
		if (e == 0)
			ifd_change(&g->ifd, GROUP_CHG_ATTR);
		return e;
	}
	bool changed = false;
	return if_pfe_apply_group_info_change(g, info, &changed);
}

// A raw TLV cannot carry the member entries (the decoded record points at
// them): only the routing socket's decoded item is taken.
int group_config_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item)
{
	(void)tlv;
	struct if_pfe_group *g = group_of(ifd);
	if (g == nullptr)
		return EINVAL;
	GDEBUG("%s: Got change for tlv %d for ifd %d \n", "if_pfe_group_config_tlv", (int)type, (int)ifd->ifd_index);
	if (type != GROUP_ITEM)
		return EOPNOTSUPP;
	const rd_group_redun_info_rec *info = group_record(item);
	if (info == nullptr)
		return EINVAL;
	return group_item(g, info);
}

const struct if_pfe_driver if_pfe_group_driver = { group_config_tlv, nullptr, nullptr };

// Works after any failed step of an add: the group is allocated zeroed, so ifd_pfe is null until
// it is set.
void group_free(struct if_pfe_group *g)
{
	if (g->ifd.ifd_pfe != nullptr)
		free(g->ifd.ifd_pfe, M_DEVBUF);
	free(g, M_DEVBUF);
}

int group_change(struct if_pfe_group *g, const struct ifd_req *req)
{
	if (req == nullptr)
		return EINVAL;
	struct ifd_t *ifd = &g->ifd;
	uint32_t what = 0;
	const uint32_t take = rep() ? GROUP_TAKE_REP : GROUP_TAKE, keep = rep() ? GROUP_KEEP_REP : GROUP_KEEP;
	if (((ifd->ifd_flags ^ req->dev_flags) & take) != 0) {
		// Just the take bits come from the request. On a master, flags 0x3 and a request of 0x4
		// give 0x5: bit 0x1 is kept, 0x2 is cleared and 0x4 is set. On a backup replica the same
		// request gives 0x4.
		ifd->ifd_flags = (req->dev_flags & take) | (ifd->ifd_flags & keep);
		what |= GROUP_CHG_FLAGS;
	}
	if (const struct ifd_attrs *a = req->attrs) {
		// The attribute's own MTU comes before the media's; if both are zero, the current one
		// stays.
		uint32_t mtu = a->mtu != 0 ? a->mtu : a->media.ifm_mtu;
		if (mtu != 0 && mtu != ifd->ifd_media.ifm_mtu) {
			ifd->ifd_media.ifm_mtu = mtu;
			what |= GROUP_CHG_MEDIA;
		}
	}
	if (req->items != nullptr && req->nitems != 0) {
		struct if_item_list list = { req->items, req->nitems };
		struct if_info_obj info = { &list, 0, IFI_TYPE_IFD_ITEMS };
		if (int e = if_pfe_ifdconfig_tlv(ifd, 0, &info); e != 0)
			return e;
		what |= GROUP_CHG_TLV;
	}
	// The constant already contains the flags and media bits, so a request that changes nothing is
	// announced too.
	ifd_change(ifd, what | GROUP_CHG_ALWAYS);
	return 0;
}

void remove_all_members(struct if_pfe_group *g)
{
	// Ends because append_member sets the group of each listed member, so each call removes the
	// head. A listed record with a different group would make this loop spin.
	while (g->head != nullptr)
		if_pfe_group_delete_member(g, g->head);
}

int group_ifdconfig(struct ifd_t *ifd, int op, void *request)
{
	struct if_pfe_group *g = group_of(ifd);
	if (g == nullptr)
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		// Groups are created through if_pfe_group_ifd_add, not through this hook.
		return EINVAL;
	case IFR_CHANGE:
		return group_change(g, static_cast<const struct ifd_req *>(request));
	case IFR_DELETE: {
		// Members leave first because their records outlive the group and would keep pointing at
		// freed memory. If the delete below fails, the group remains, but without members.
		remove_all_members(g);
		int err = if_pfe_ifdconfig_delete(ifd);
		if (err == 0)
			group_free(g);
		return err;
	}
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

// Starts from the stored configuration and replaces its switch and member parts with the live
// state.
int if_pfe_group_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	struct if_pfe_group *g = group_of(ifd);
	if (req == nullptr)
		return 0;
	GDEBUG("%s for ifd %d ifi_type %d \n", "if_pfe_group_get_tlvinfo", ifd != nullptr ? (int)ifd->ifd_index : 0,
	    (int)req->format);
	rts_msg_info_rec *it;
	if (int e = if_pfe_devinfo_item(req, g != nullptr, &it); e != 0 || it == nullptr)
		return e;
	it->sel = GROUP_ITEM;
	rd_group_redun_info_rec &r = it->u.rd_group_redun_info;
	r = g->info;
	r.switch_info = {};
	memcpy(r.switch_info.active_member, g->active_name, sizeof(r.switch_info.active_member));
	memcpy(r.switch_info.previous_member, g->previous_name, sizeof(r.switch_info.previous_member));
	r.switch_info.switch_time.value1 = (uint32_t)g->switch_time.tv_sec;
	r.switch_info.switch_time.value2 = (uint32_t)g->switch_time.tv_usec;
	r.members = {};
	if (g->count != 0) {
		GDEBUG("Updating group %s with num %d\n", ifd->ifd_name, (int)g->count);
		// Rounded up to a multiple of 4, so 150 bytes become 152.
		const uint32_t bytes = (g->count * (uint32_t)sizeof(rd_group_member_rec) + 3) & ~3u;
		auto *out = static_cast<rd_group_member_rec *>(rts_idl_alloc(bytes, req->chain));
		if (out == nullptr)
			return ENOMEM;
		// Clears the padding and the entry fields that are not filled in below.
		memset(out, 0, bytes);
		uint32_t n = 0;
		// The bound on n keeps the writes inside the allocation, which was sized from the count.
		for (const struct pfe_member *m = g->head; m != nullptr && n < g->count; m = m->next) {
			rd_group_member_rec &e = out[n++];
			memcpy(e.member_name, m->name, sizeof(e.member_name));
			e.ifd_index = m->ifd_index;
			e.cfg_state = m->cfg_state;
			e.redun_state = m->redun_state;
			e.op_state = m->op_state;
			e.attr6 = m->extra;
		}
		r.members.ptr.set(out);
		r.members.count = n;
	}
	return rtsm_info_add(req->hdr, it, req->chain) != 0 ? ENOMEM : 0;
}

namespace {

int group_ifd_add_req(const char *name, uint32_t len, const struct ifd_req *req, struct ifd_t **out)
{
	constexpr const char *fn = "if_pfe_group_ifd_add";
	const struct ifd_attrs *a = req != nullptr ? req->attrs : nullptr;
	if (a == nullptr)
		return EINVAL;
	if (a->media.ifm_fpc_slot != GROUP_NIC) {
		log(LOG_CRIT, "%s: Add attempted with bad nic %d\n", fn, (int)a->media.ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot >= 4) {
		log(LOG_CRIT, "%s: Add attempted with bad pic %d\n", fn, (int)a->pic_slot);
		return EINVAL;
	}
	if (a->media.ifm_porttype != GROUP_PORT_TYPE) {
		log(LOG_CRIT, "%s: Add attempted with unknown port type %d\n", fn, (int)a->media.ifm_porttype);
		return EINVAL;
	}
	auto *g = static_cast<struct if_pfe_group *>(malloc(sizeof(struct if_pfe_group), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (g == nullptr) {
		log(LOG_ERR, "%s: Can not allocate mem for group_ifd\n", fn);
		return ENOMEM;
	}
	struct ifd_t *ifd = &g->ifd;
	// Copies no terminator; the zeroed allocation supplies it, as the caller keeps len below
	// IFD_NAMELEN.
	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_media = a->media;
	ifd->ifd_media.ifm_link = 2;
	ifd->ifd_media.ifm_type = 255;
	// A replica takes flags and index from the request, while a master starts from 3 and lets
	// group_change merge the request's bits in.
	ifd->ifd_flags = rep() ? req->dev_flags : 3;
	ifd->ifd_snmp_id = req->snmp_id;
	if (rep())
		ifd->ifd_index = req->index;
	ifd->ifd_ifdconfig = group_ifdconfig;
	ifd->ifd_devinfo = if_pfe_group_devinfo;
	// Zero would name the record at slot 0, so the zeroed allocation is not enough here.
	g->primary = g->secondary = PFE_GROUP_NO_MEMBER;
	if (int e = if_pfe_ifd_attach(ifd, &if_pfe_group_driver); e != 0) {
		group_free(g);
		return e;
	}
	if (ifd_attach(ifd) != 0) {
		group_free(g);
		return ENOMEM;
	}
	if (int e = group_change(g, req); e != 0) {
		log(LOG_ERR, "Failed to config new group ifd\n");
		// The items may have added members before the failure; they must let go of the group, and
		// the device must be detached, before the memory is freed.
		remove_all_members(g);
		ifd_detach(ifd);
		group_free(g);
		return e;
	}
	*out = ifd;
	return 0;
}

} // namespace

int if_pfe_group_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	if (arg == nullptr || len == 0 || len >= IFD_NAMELEN)
		return EINVAL;
	return group_ifd_add_req(name, len, arg->req, &arg->ifd);
}

struct ifd_add_entry ifd_add_if_pfe_group;

void if_pfe_group_attach(void)
{
	// Keeps a second load event from registering the watcher and the add entry twice.
	static bool attached;
	if (attached)
		return;
	attached = true;
	// Zero means failure here. It is just logged, and groups can still be added.
	if (rts_ifdregister(0, (void *)if_pfe_group_ifd_watcher, nullptr) == 0)
		log(LOG_CRIT, "couldn't register callback for IFD changes");
	strlcpy(ifd_add_if_pfe_group.name, "apfe", sizeof(ifd_add_if_pfe_group.name));
	ifd_add_if_pfe_group.add = if_pfe_group_ifd_add;
	ifd_add_register(&ifd_add_if_pfe_group);
}

int if_pfe_group_modevent(void *module, int event, void *arg)
{
	(void)module;
	(void)arg;
	switch (event) {
	case 0:
		if_pfe_group_attach();
		return 0;
	case 1:
		printf("if_pfe_group module unload - not possible for this module type\n");
		// Unloading is refused, as the watcher and the add entry stay registered.
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

namespace {

// Start-up takes the same path as a module load event, so the guard in if_pfe_group_attach covers
// both.
void if_pfe_group_init(void *) { (void)if_pfe_group_modevent(nullptr, 0, nullptr); }

} // namespace

SYSINIT(if_pfe_group, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_group_init, nullptr);
