// The view of the stack derived from the committed device routes: members,
// local devices, this system, master and backup, and the stack-port trunk
// tables; the questions the kernel asks of it; and the rebuild after every
// commit, which reports each difference to the clients.
#include "sys/netdevrt/kchassis_platform.h"
#include "sys/netdevrt/devrt_var.h"
#include "sys/sys/sysctl.h"

// Folds the entry table into a fresh devrt_process_info, compares that with global_info, copies
// the new values over and then tells the clients what differs. devrt_entry_accumulate does the
// folding, one entry at a time, and devrt_entry_table_process drives the comparison. The query
// functions read global_info and the master and backup variables, so their answers date from the
// last rebuild. devrt_entry_process_init has to run first, because it allocates the trunk tables
// that a rebuild compares against and writes the sentinels that stand for "nothing known yet".
struct devrt_process_info global_info;
// Each id is paired with a sysid below: while the id is DEVRT_NO_MEMBER its sysid must be all
// zero, and role_change panics otherwise. The two are therefore assigned together.
uint32_t master_member_id = DEVRT_NO_MEMBER, backup_member_id = DEVRT_NO_MEMBER;
struct devrt_sysid master_member_sysid, backup_member_sysid;

namespace {

bool process_init_done;

// Gives unused slots one fixed byte pattern. trunk_step compares whole tables with memcmp, unused
// slots included, so a leftover value there would look like a change.
void empty_slot(struct vc_port *p)
{
	p->dev_num = 0xff;
	p->port_num = 0xff;
	p->ifd_index = 0;
	p->ifl_index = 0;      // null_ifl_idx
}

// Ports match only when all their bytes are equal, so the same port number with another ifl_index
// counts as a different port. With n zero the answer is false.
bool port_in_table(const struct vc_port *p, const struct vcp_trunk_table *t, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		if (memcmp(p, &t->ports[i], sizeof(*p)) == 0)
			return true;
	return false;
}

// Uses the variable strict of the surrounding function and returns false from that function, so it
// fits only bool functions that have one. The text of the condition becomes part of the panic
// message.
#define LIMIT(cond)                                                                                             \
	do {                                                                                                    \
		if (!(cond)) {                                                                                  \
			if (strict)                                                                             \
				panic("Assertion %s (file %s, line %d) failed!", "(" #cond ")", __FILE__, __LINE__); \
			return false;                                                                           \
		}                                                                                               \
	} while (0)

} // namespace

// Tables lie device by device: device 1, trunk 3 is element DEVRT_TRUNKS + 3. The caller must keep
// dev below ndevices and trunk below DEVRT_TRUNKS.
struct vcp_trunk_table *vcp_trunk_table_get(struct vcp_trunk_tables *t, uint32_t dev, uint32_t trunk)
{
	return &t->tables[dev * DEVRT_TRUNKS + trunk];
}

struct vcp_trunk_tables *vcp_trunk_tables_create(void)
{
	uint32_t n = devrt_num_vc_devices_per_member();
	auto *t = static_cast<struct vcp_trunk_tables *>(
	    devrt_malloc(sizeof(struct vcp_trunk_tables) + n * DEVRT_TRUNKS * sizeof(struct vcp_trunk_table),
		"(trunk_tables)"));
	t->ndevices = n;
	// The tables follow the header in the same block, so a single free releases both.
	t->tables = reinterpret_cast<struct vcp_trunk_table *>(t + 1);
	return t;
}

// Must run before ports are accumulated, since devrt_entry_accumulate appends at tmember_count.
void vcp_trunk_tables_init(struct vcp_trunk_tables *t)
{
	for (uint32_t i = 0; i < t->ndevices * DEVRT_TRUNKS; i++) {
		t->tables[i].tmember_count = 0;
		for (auto &p : t->tables[i].ports)
			empty_slot(&p);
	}
}

// Copies only the devices both sides have. With 2 devices in to and 1 in from, the tables of
// device 1 in to keep their old contents.
void vcp_trunk_tables_copy(struct vcp_trunk_tables *to, const struct vcp_trunk_tables *from)
{
	uint32_t n = to->ndevices < from->ndevices ? to->ndevices : from->ndevices;
	memcpy(to->tables, from->tables, n * DEVRT_TRUNKS * sizeof(struct vcp_trunk_table));
}

void vcp_trunk_tables_free(struct vcp_trunk_tables *t) { free(t, M_DEVRT); }

// 0xff stands for an unknown device number, while an entry_count of zero is what
// devrt_entry_accumulate takes as a free slot.
void devrt_device_info_init(struct devrt_device_info *d)
{
	d->local_dev_num = 0xff;
	d->global_dev_num = 0xff;
	d->entry_count = 0;
}

// sysid is left alone here: devrt_entry_accumulate stores it with a member's first entry and
// compares it only from the second on.
void devrt_member_info_init(struct devrt_member_info *m)
{
	m->member_id = DEVRT_NO_MEMBER;
	m->member_mode = DEVRT_MODE_INVALID;
	m->entry_count = 0;
	memset(&m->member_addrs, 0, sizeof(m->member_addrs));
	m->device_count = 0;
	for (auto &d : m->devices)
		devrt_device_info_init(&d);
}

void devrt_device_info_global_id(const struct devrt_device_info *d, uint16_t *id) { *id = d->global_dev_num; }

// trunk_tables must already be allocated, as the last step writes through it.
void devrt_entry_process_info_init(struct devrt_process_info *info)
{
	DEVRT_ASSERT(info);
	devrt_set_max_member_per_vc();
	uint32_t max = devrt_get_max_member_per_vc();
	info->member_table.member_count = 0;
	for (uint32_t i = 0; i < max; i++)
		devrt_member_info_init(&info->member_table.members[i]);
	for (auto &d : info->local_devices)
		devrt_device_info_init(&d);
	devrt_member_info_init(&info->self);
	vcp_trunk_tables_init(info->trunk_tables);
}

int devrt_entry_process_init(void)
{
	// A second call returns before touching global_info, so the view already built and its trunk
	// tables survive.
	if (process_init_done)
		return 0;
	process_init_done = true;
	global_info.trunk_tables = vcp_trunk_tables_create();
	DEVRT_ASSERT(global_info.trunk_tables);
	devrt_entry_process_info_init(&global_info);
	return 0;
}

static bool member_present(const struct devrt_member_info *m)
{
	return m->member_id != DEVRT_NO_MEMBER && m->member_mode != DEVRT_MODE_INVALID && m->entry_count != 0;
}

// A rebuild that finds no self route leaves global_info.self as it was, so this goes on giving the
// last known id.
int devrt_self_member_id(uint32_t *member_id)
{
	DEVRT_ASSERT(member_id);
	*member_id = global_info.self.member_id;
	return 0;
}

int devrt_self_member_mode(int32_t *member_mode)
{
	DEVRT_ASSERT(member_mode);
	*member_mode = global_info.self.member_mode;
	return 0;
}

// Unlike the own id, this falls back to DEVRT_NO_MEMBER as soon as a rebuild finds no member in
// master mode.
int devrt_master_member_id(uint32_t *member_id)
{
	DEVRT_ASSERT(member_id);
	*member_id = master_member_id;
	return 0;
}

int devrt_backup_member_id(uint32_t *member_id)
{
	DEVRT_ASSERT(member_id);
	*member_id = backup_member_id;
	return 0;
}

int devrt_is_master(void) { return global_info.self.member_id == master_member_id; }

int devrt_self_global_id(uint8_t local_id, uint16_t *global_id)
{
	DEVRT_ASSERT(global_id);
	DEVRT_ASSERT(local_id < 8);
	*global_id = global_info.local_devices[local_id].global_dev_num;
	return 0;
}

uint32_t devrt_member_count(void) { return global_info.member_table.member_count; }

// member_table needs room for devrt_get_max_member_per_vc() ids. They come out in ascending order.
int devrt_members(uint32_t *member_table, uint32_t *member_count)
{
	DEVRT_ASSERT(member_table && member_count);
	uint32_t max_members = devrt_get_max_member_per_vc(), mcount = 0;
	for (uint32_t idx = 0; idx < max_members; idx++) {
		const struct devrt_member_info *minfo = &global_info.member_table.members[idx];
		if (!member_present(minfo))
			continue;
		// The slot number is the member id, because devrt_entry_accumulate indexes the table with
		// it.
		DEVRT_ASSERT(minfo->member_id == idx);
		member_table[mcount++] = idx;
	}
	// devrt_entry_accumulate counts a member at its first entry, whatever its mode, so this holds
	// only while every counted member has a valid mode.
	DEVRT_ASSERT(global_info.member_table.member_count == mcount);
	*member_count = mcount;
	return 0;
}

// An absent member is not an error: its slot holds DEVRT_MODE_INVALID, and that is what mode
// receives.
int devrt_member_mode(uint32_t member_id, int32_t *mode)
{
	uint32_t max_members = devrt_get_max_member_per_vc();
	DEVRT_ASSERT(mode && member_id < max_members);
	*mode = global_info.member_table.members[member_id].member_mode;
	return 0;
}

int devrt_member_is_present(uint32_t member_id)
{
	uint32_t max_members = devrt_get_max_member_per_vc();
	DEVRT_ASSERT(member_id < max_members);
	return member_present(&global_info.member_table.members[member_id]);
}

// Returns the masked bit, so a set bit comes back as some power of two up to 128. Test the result
// against zero, not one.
uint32_t devrt_member_iri_addr_is_present(uint32_t member_id, uint32_t sfru_id, uint32_t fru_id)
{
	if (!devrt_member_is_present(member_id))
		return 0;
	DEVRT_ASSERT_TEXT(sfru_id <= ((1UL << 5) - 1) && fru_id <= ((1UL << 6) - 1),
	    "(sfru_id <= ((1UL << 5) - 1) && fru_id <= ((1UL << 6) - 1))");
	// Each fru_id owns 32 bits. fru_id 2 with sfru_id 5 gives bit 69, which is byte 8, mask 0x20.
	// The largest pair allowed, 63 and 31, gives bit 2047, the last one of a 256-byte map.
	uint32_t b = fru_id * 32 + sfru_id;
	return global_info.member_table.members[member_id].member_addrs.map[b / 8] & (1u << (b % 8));
}

// devices needs room for 8 ids, the most devrt_entry_accumulate records for one member.
int devrt_member_devices(uint32_t member_id, uint16_t *devices, uint32_t *count)
{
	uint32_t max_members = devrt_get_max_member_per_vc();
	DEVRT_ASSERT(devices && count && member_id < max_members);
	const struct devrt_member_info *m = &global_info.member_table.members[member_id];
	for (uint32_t i = 0; i < m->device_count; i++)
		devices[i] = m->devices[i].global_dev_num;
	*count = m->device_count;
	return 0;
}

// Returns the number of characters in buf without the closing NUL. A len of zero or less leaves
// buf untouched.
int devrt_member_table_to_buf(const struct devrt_member_table *t, char *buf, int len)
{
	if (len <= 0)
		return 0;
	buf[0] = '\0';
	int used = 0;
	uint32_t max = devrt_get_max_member_per_vc();
	for (uint32_t s = 0; s < max && used < len - 1; s++) {
		const struct devrt_member_info *m = &t->members[s];
		if (m->entry_count == 0)
			continue;
		int w = snprintf(buf + used, (size_t)(len - used), "%d%c ", (int)m->member_id,
		    devrt_mode2char(m->member_mode));
		if (w < 0)
			break;
		// snprintf returns the length it wanted to write. With len 8, used 6 and w 3, the sum 9 is
		// cut to 7, where the NUL stands, and the loop ends.
		used = used + w > len - 1 ? len - 1 : used + w;
	}
	return used;
}

int devrt_members_to_buf(char *buf, int len) { return devrt_member_table_to_buf(&global_info.member_table, buf, len); }

static int sysctl_chassis_role(SYSCTL_HANDLER_ARGS)
{
	int32_t mode = 0;
	devrt_self_member_mode(&mode);
	log(LOG_ERR, "%s: member mode = %s (%d)\n", "sysctl_chassis_role", devrt_mode2str(mode), (int)mode);
	int v = mode;
	return sysctl_handle_int(oidp, &v, 0, req);
}

SYSCTL_DECL(_hw);
SYSCTL_DECL(_hw_vc);
SYSCTL_PROC(_hw_vc, OID_AUTO, chassis_role, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_chassis_role, "I",
    "Chassis' role in kchassis");

// With strict false, a broken limit returns false midway and keeps what was stored up to then, so
// info is only partly updated and must not be taken for a view.
bool devrt_entry_accumulate(struct devrt_entry *entry, struct devrt_process_info *info, bool strict)
{
	if (entry->de_info.is_marker)
		return true;
	const struct devrt_info &in = entry->de_info;
	uint32_t max_members = devrt_get_max_member_per_vc();
	// A self route also goes on into the member table, so this system appears among the members
	// too. A later self route overwrites the values of an earlier one without comparing them.
	if (devrt_entry_is_self_route(entry)) {
		info->self.member_id = in.member_id;
		info->self.member_mode = in.member_mode;
		info->self.entry_count++;
		info->self.member_addrs = in.iri_addrs;
	}
	LIMIT(entry->de_info.member_id < max_members);
	struct devrt_member_info *member_info = &info->member_table.members[in.member_id];
	if (member_info->entry_count == 0) {
		info->member_table.member_count++;
		member_info->member_id = in.member_id;
		member_info->member_mode = in.member_mode;
		member_info->member_addrs = in.iri_addrs;
		member_info->sysid = in.remote_sysid;
	} else {
		LIMIT(member_info->member_id == entry->de_info.member_id);
		LIMIT((int32_t)member_info->member_mode == entry->de_info.member_mode);
		LIMIT(!iri_addr_map_cmp(&member_info->member_addrs, &entry->de_info.iri_addrs));
		// The sysid that compares lowest wins, so the result does not depend on the order of the
		// walk. If it did, role_change could report a new master or backup after a commit that
		// changed neither.
		if (devrt_sysid_cmp(&in.remote_sysid, &member_info->sysid) < 0)
			member_info->sysid = in.remote_sysid;
	}
	member_info->entry_count++;
	uint32_t idx = 0;
	// A member's devices are told apart by remote_id. Only global_dev_num and entry_count are
	// filled here; local_dev_num stays 0xff.
	while (idx < member_info->device_count && member_info->devices[idx].global_dev_num != entry->de_key.remote_id)
		idx++;
	if (idx < member_info->device_count) {
		member_info->devices[idx].entry_count++;
	} else {
		// Must come before the store: idx 8 means a ninth distinct device.
		LIMIT(idx < 8);
		member_info->devices[idx].global_dev_num = entry->de_key.remote_id;
		member_info->devices[idx].entry_count = 1;
		member_info->device_count++;
	}
	LIMIT(entry->de_key.local_id < 8);
	struct devrt_device_info *device_info = &info->local_devices[entry->de_key.local_id];
	if (device_info->entry_count == 0) {
		device_info->local_dev_num = entry->de_key.local_id;
		device_info->global_dev_num = in.global_id;
	} else {
		LIMIT(device_info->local_dev_num == entry->de_key.local_id);
		LIMIT(device_info->global_dev_num == entry->de_info.global_id);
	}
	device_info->entry_count++;
	uint8_t local_id = entry->de_key.local_id;
	// Needed besides the test against 8, because local_id also indexes the trunk tables, which
	// have rows only for the devices a member has.
	LIMIT(local_id < devrt_num_vc_devices_per_member());
	// The count is signed and comes from the entry, so both ends are tested before it bounds reads
	// of a fixed array.
	LIMIT(in.vc_route_count >= 0 && in.vc_route_count <= (int32_t)DEVRT_MAX_ROUTES);
	for (int32_t r = 0; r < in.vc_route_count; r++) {
		const struct vc_route *route = &in.vc_routes[r];
		uint32_t trunk_id;
		// With device ids the route names its own trunk, and routes that are not trunks add no
		// ports. Otherwise the remote id doubles as trunk number, which requires it to equal the
		// member id.
		if (devrt_is_device_id_based()) {
			if (!route->is_trunk)
				continue;
			trunk_id = route->trunk_id;
		} else {
			LIMIT(entry->de_key.remote_id == entry->de_info.member_id);
			trunk_id = entry->de_key.remote_id;
		}
		// Tested before the range limit, so a reserved trunk numbered 16 or higher is skipped
		// instead of failing.
		if (kchassis_is_reserved_vcp_trunk(local_id, (int32_t)trunk_id))
			continue;
		LIMIT(trunk_id < 16);
		LIMIT(route->port_count >= 0 && route->port_count <= (int32_t)DEVRT_MAX_ROUTE_PORTS);
		struct vcp_trunk_table *trunk_table = vcp_trunk_table_get(info->trunk_tables, local_id, trunk_id);
		for (int32_t p = 0; p < route->port_count; p++) {
			uint32_t num_trunk_members = trunk_table->tmember_count;
			// 24 * (10 - 2) is 192. At a count of 191 a port already listed still passes, but a
			// new one fails the second limit, so a table holds at most 191 ports.
			LIMIT(trunk_table->tmember_count < 24 * (10 - 2));
			// Several entries can lead over the same port. Listing it once keeps repeats out of
			// the deleted and added lists.
			if (port_in_table(&route->ports[p], trunk_table, num_trunk_members))
				continue;
			LIMIT(num_trunk_members < 24 * (10 - 2) - 1);
			trunk_table->ports[trunk_table->tmember_count++] = route->ports[p];
		}
	}
	return true;
}

int devrt_entry_process(struct devrt_entry *entry, struct devrt_process_info *info)
{
	// The result can be ignored: with strict set, a broken limit panics instead of returning
	// false.
	devrt_entry_accumulate(entry, info, true);
	return 1;
}

static int process_walk(struct devrt_entry *entry, void *a, void *)
{
	return devrt_entry_process(entry, static_cast<struct devrt_process_info *>(a));
}

// Sends one notification per port and none for an empty table. local_id serves only the check that
// each port belongs to that device.
void vcp_trunk_table_change_process(uint32_t op, uint8_t local_id, uint32_t trunk_id,
    const struct vcp_trunk_table *table)
{
	for (uint32_t i = 0; i < table->tmember_count; i++) {
		const struct vc_port *tport = &table->ports[i];
		if (devrt_is_device_id_based())
			DEVRT_ASSERT(tport->dev_num == local_id);
		vcp_trunk_table_change_notify_clients(op, trunk_id, tport);
	}
}

namespace {

// Bytes pair up with the high byte first: 0x02 and 0x1a become 0x021a, which the log's %x prints
// as 21a.
void sysid_words(const struct devrt_sysid *s, uint32_t w[3])
{
	for (int i = 0; i < 3; i++)
		w[i] = (uint32_t)s->id[2 * i] << 8 | s->id[2 * i + 1];
}

// A new sysid under the same id is reported too. Going from no member to a member is "detected";
// anything else, losing the role included, is "changed". A role not starting with M is logged as
// Backup.
void role_change(const char *role, uint32_t *cur_id, struct devrt_sysid *cur_sysid, uint32_t nid,
    const struct devrt_sysid *nsysid, uint8_t *changed, uint8_t *detected)
{
	if (nid == *cur_id && devrt_sysid_cmp(nsysid, cur_sysid) == 0)
		return;
	const char *word;
	if (*cur_id == DEVRT_NO_MEMBER) {
		if (devrt_sysid_cmp(cur_sysid, &zero_sysid) != 0)
			panic("Assertion %s (file %s, line %d) failed!",
			    role[0] == 'M' ? "(!devrt_sysid_cmp(&master_member_sysid, &zero_sysid))"
					   : "(!devrt_sysid_cmp(&backup_member_sysid, &zero_sysid))",
			    __FILE__, __LINE__);
		*detected = 1;
		word = "detected";
	} else {
		*changed = 1;
		word = "changed";
	}
	uint32_t o[3], n[3];
	sysid_words(cur_sysid, o);
	sysid_words(nsysid, n);
	if (role[0] == 'M')
		log(LOG_DEBUG, "DEVRT_CHANGE: Master %s: %d(0x%x%x%x)->%d(0x%x%x%x)\n", word, (int)*cur_id, o[0], o[1],
		    o[2], (int)nid, n[0], n[1], n[2]);
	else
		log(LOG_DEBUG, "DEVRT_CHANGE: Backup %s: %d(0x%x%x%x)->%d(0x%x%x%x)\n", word, (int)*cur_id, o[0], o[1],
		    o[2], (int)nid, n[0], n[1], n[2]);
	*cur_id = nid;
	*cur_sysid = *nsysid;
}

void trunks_text(char *buf, size_t len, const struct vcp_trunk_table *t, const char *trunc)
{
	buf[0] = '\0';
	if (!devrt_ports_text(buf, len, t->ports, t->tmember_count))
		strlcpy(buf, trunc, len);
}

// Yields a set difference: with ports {A, B} before and {B, C} after, one call finds A deleted and
// the call with swapped tables finds C added. Ports go behind whatever out already holds.
void append_missing(struct vcp_trunk_table *out, const struct vcp_trunk_table *from,
    const struct vcp_trunk_table *against)
{
	for (uint32_t tcount = 0; tcount < from->tmember_count; tcount++) {
		DEVRT_ASSERT(tcount < 24 * (10 - 2));
		if (port_in_table(&from->ports[tcount], against, against->tmember_count))
			continue;
		uint32_t mcount = out->tmember_count;
		DEVRT_ASSERT(mcount < 24 * (10 - 2));
		out->ports[out->tmember_count++] = from->ports[tcount];
	}
}

void trunk_step(struct vcp_trunk_tables *otables, struct vcp_trunk_tables *ntables, struct devrt_change_info *cinfo)
{
	struct vcp_trunk_tables *ctables = cinfo->tmembers_added;
	DEVRT_ASSERT(otables && ntables && ctables);
	uint32_t ndev = devrt_num_vc_devices_per_member();
	cinfo->trunks_changed = 0;
	// The buffers serve all trunks in turn. The loop has no early return, so the frees below are
	// always reached.
	char *otext = static_cast<char *>(devrt_malloc(512, "(text)"));
	char *ntext = static_cast<char *>(devrt_malloc(512, "(text)"));
	char *line = static_cast<char *>(devrt_malloc(1024, "(text)"));
	for (uint32_t d = 0; d < ndev; d++)
		for (uint32_t t = 0; t < DEVRT_TRUNKS; t++) {
			struct vcp_trunk_table *o = vcp_trunk_table_get(otables, d, t);
			const struct vcp_trunk_table *n = vcp_trunk_table_get(ntables, d, t);
			// The byte comparison also sees the order of ports. A mere reordering is logged and
			// copied, but adds nothing to either list, so trunks_changed stays 0.
			if (memcmp(o, n, sizeof(*o)) == 0)
				continue;
			trunks_text(otext, 512, o, "old trunk members trunc ");
			trunks_text(ntext, 512, n, " new trunk members trunc");
			int w = snprintf(line, 1024, "%s Trunk %d: %s->%s\n", "DEVRT_CHANGE:", (int)t, otext, ntext);
			// Two texts of 511 characters and 26 characters around them make 1048, more than the
			// line holds, so a short message replaces it.
			if (w < 0 || w >= 1024)
				snprintf(line, 1024, "%s Trunk %d: trunk members trunc\n", "DEVRT_CHANGE:", (int)t);
			log(LOG_DEBUG, "%s", line);
			struct vcp_trunk_table *del = vcp_trunk_table_get(cinfo->tmembers_deleted, d, t);
			struct vcp_trunk_table *add = vcp_trunk_table_get(cinfo->tmembers_added, d, t);
			append_missing(del, o, n);
			append_missing(add, n, o);
			if (del->tmember_count != 0 || add->tmember_count != 0)
				cinfo->trunks_changed = 1;
			// Copies contents and not pointers, so each side keeps its own block and the caller
			// can still free ntables.
			memcpy(o, n, sizeof(*o));
		}
	free(line, M_DEVRT);
	free(ntext, M_DEVRT);
	free(otext, M_DEVRT);
}

// Expects global_info to be fully updated, so that a client calling the query functions sees the
// state it is being told about.
void notify(struct devrt_change_info *cinfo)
{
	if (!devrt_change_info_is_changed(cinfo))
		return;
	if (devrt_change_info_self_member_id_changed(cinfo)) {
		DEVRT_ASSERT(cinfo->self.nmember_id != cinfo->self.omember_id);
		devrt_self_member_change_notify_clients(cinfo->self.nmember_id, cinfo->self.omember_id);
	}
	if (devrt_change_info_self_member_mode_changed(cinfo)) {
		DEVRT_ASSERT(cinfo->self.nmember_mode != cinfo->self.omember_mode);
		devrt_self_member_mode_change_notify_clients(cinfo->self.nmember_mode, cinfo->self.omember_mode);
	}
	// One changed id leads to a call for every local device with a known global id. Devices that
	// lost theirs are left out.
	if (cinfo->global_id_changed || cinfo->global_id_detected)
		for (const auto &d : global_info.local_devices)
			if (d.local_dev_num != 0xff && d.global_dev_num != 0xff && d.entry_count != 0)
				local_device_change_notify_clients(d.local_dev_num, d.global_dev_num);
	if (cinfo->master_changed || cinfo->master_detected)
		devrt_master_change_notify_clients(cinfo->master_detected);
	if (cinfo->backup_changed || cinfo->backup_detected)
		devrt_backup_change_notify_clients(cinfo->backup_detected);
	if (devrt_change_info_member_table_changed(cinfo)) {
		uint32_t max = devrt_get_max_member_per_vc();
		for (uint32_t s = 0; s < max; s++) {
			const struct devrt_member_change *r = &cinfo->members[s];
			if (!(r->added_deleted || r->mode_changed || r->addr_changed))
				continue;
			// Clients get the id and mode only; the other fields are zero.
			struct devrt_member_info m = {};
			if (r->op == DEVRT_OP_ADD || r->op == DEVRT_OP_CHANGE) {
				m.member_id = r->nmember_id;
				m.member_mode = r->nmember_mode;
			} else if (r->op == DEVRT_OP_DELETE) {
				// A deleted member is reported with its old values, since its new slot holds
				// nothing but sentinels.
				m.member_id = r->omember_id;
				m.member_mode = r->omember_mode;
			} else
				panic("Assertion %s (file %s, line %d) failed!", "(0)", __FILE__, __LINE__);
			devrt_member_change_notify_clients(r->op, &m);
		}
	}
	if (cinfo->trunks_changed) {
		uint32_t ndev = devrt_num_vc_devices_per_member();
		for (uint32_t d = 0; d < ndev; d++)
			for (uint32_t t = 0; t < DEVRT_TRUNKS; t++) {
				// Deletes go before adds within a trunk, so a port whose ifl_index changed is
				// withdrawn in its old form before the new form arrives.
				vcp_trunk_table_change_process(DEVRT_OP_DELETE, (uint8_t)d, t,
				    vcp_trunk_table_get(cinfo->tmembers_deleted, d, t));
				vcp_trunk_table_change_process(DEVRT_OP_ADD, (uint8_t)d, t,
				    vcp_trunk_table_get(cinfo->tmembers_added, d, t));
			}
	}
	devrt_change_info_notify_clients(cinfo);
}

} // namespace

void devrt_entry_table_process(void)
{
	auto *info = static_cast<struct devrt_process_info *>(devrt_malloc(sizeof(struct devrt_process_info), "(info)"));
	info->trunk_tables = vcp_trunk_tables_create();
	DEVRT_ASSERT(info->trunk_tables);
	devrt_entry_process_info_init(info);
	// The walk is strict, so entries that contradict each other panic here, before global_info is
	// touched.
	devrt_entry_table_walk(process_walk, info, nullptr);
	struct devrt_change_info *cinfo = devrt_change_info_create();
	devrt_change_info_init(cinfo);

	// This system.
	struct devrt_member_info *ns = &info->self, *cs = &global_info.self;
	if (member_present(ns)) {
		if (ns->member_id != cs->member_id) {
			log(LOG_DEBUG, "DEVRT_CHANGE: Member Id: %d->%d\n", (int)cs->member_id, (int)ns->member_id);
			cinfo->self.added_deleted = 1;
			cinfo->self.omember_id = cs->member_id;
			cinfo->self.nmember_id = ns->member_id;
		}
		if (ns->member_mode != cs->member_mode) {
			log(LOG_ERR, "DEVRT_CHANGE: Mode: %c->%c\n", devrt_mode2char(cs->member_mode),
			    devrt_mode2char(ns->member_mode));
			cinfo->self.mode_changed = 1;
			cinfo->self.omember_mode = cs->member_mode;
			cinfo->self.nmember_mode = ns->member_mode;
		}
		*cs = *ns;
	}

	// Local devices.
	for (uint32_t i = 0; i < DEVRT_MAX_LOCAL_DEVICES; i++) {
		struct devrt_device_info *c = &global_info.local_devices[i], *n = &info->local_devices[i];
		if (c->global_dev_num != n->global_dev_num) {
			if (c->global_dev_num == 0xff)
				cinfo->global_id_detected = 1;
			else
				cinfo->global_id_changed = 1;
			// When the routes of a device have gone, n holds sentinels, and a device that had
			// global id 4 is logged as "Global Id (255): 4->255".
			log(LOG_DEBUG, "DEVRT_CHANGE: Global Id (%d): %d->%d\n", n->local_dev_num, c->global_dev_num,
			    n->global_dev_num);
		}
		*c = *n;
	}

	// Members.
	cinfo->mt_added_deleted = 0;
	uint32_t nmaster_member_id = DEVRT_NO_MEMBER, nbackup_member_id = DEVRT_NO_MEMBER;
	struct devrt_sysid nmaster_sysid = zero_sysid, nbackup_sysid = zero_sysid;
	uint32_t max = devrt_get_max_member_per_vc();
	for (uint32_t s = 0; s < max; s++) {
		struct devrt_member_info *o = &global_info.member_table.members[s];
		const struct devrt_member_info *n = &info->member_table.members[s];
		struct devrt_member_change *r = &cinfo->members[s];
		if (o->entry_count == 0 && n->entry_count != 0) {
			log(LOG_DEBUG, "DEVRT_CHANGE: Add: %d%c\n", (int)n->member_id, devrt_mode2char(n->member_mode));
			r->added_deleted = 1;
			r->op = DEVRT_OP_ADD;
			r->nmember_id = n->member_id;
			r->nmember_mode = n->member_mode;
		} else if (o->entry_count != 0 && n->entry_count == 0) {
			log(LOG_DEBUG, "DEVRT_CHANGE: Delete: %d%c\n", (int)o->member_id, devrt_mode2char(o->member_mode));
			r->added_deleted = 1;
			r->op = DEVRT_OP_DELETE;
			r->omember_id = o->member_id;
			r->omember_mode = o->member_mode;
		} else {
			// Reached when the member is in both views or in neither. In the second case both
			// slots hold the same sentinels, so no change is found.
			bool mode = o->member_mode != n->member_mode;
			bool addr = iri_addr_map_cmp(&o->member_addrs, &n->member_addrs) != 0;
			if (mode) {
				r->mode_changed = 1;
				log(LOG_DEBUG, "DEVRT_CHANGE: %d: %c->%c\n", (int)n->member_id, devrt_mode2char(o->member_mode),
				    devrt_mode2char(n->member_mode));
			}
			if (addr) {
				r->addr_changed = 1;
				log(LOG_DEBUG, "DEVRT_CHANGE: %d: IRI Addr\n", (int)n->member_id);
			}
			if (mode || addr) {
				r->op = DEVRT_OP_CHANGE;
				r->nmember_id = n->member_id;
				r->nmember_mode = n->member_mode;
			}
		}
		if (n->member_mode == DEVRT_MODE_MASTER) {
			// 0xffffffff is the value nmaster_member_id starts with, so a second master in the
			// same view trips this.
			DEVRT_ASSERT(nmaster_member_id == 0xffffffff);
			nmaster_member_id = s;
			nmaster_sysid = n->sysid;
		} else if (n->member_mode == DEVRT_MODE_BACKUP) {
			DEVRT_ASSERT(nbackup_member_id == 0xffffffff);
			nbackup_member_id = s;
			nbackup_sysid = n->sysid;
		}
		*o = *n;
		cinfo->mt_added_deleted |= r->added_deleted;
		cinfo->mt_mode_changed |= r->mode_changed;
		cinfo->mt_addr_changed |= r->addr_changed;
	}
	global_info.member_table.member_count = info->member_table.member_count;

	role_change("Master", &master_member_id, &master_member_sysid, nmaster_member_id, &nmaster_sysid,
	    &cinfo->master_changed, &cinfo->master_detected);
	role_change("Backup", &backup_member_id, &backup_member_sysid, nbackup_member_id, &nbackup_sysid,
	    &cinfo->backup_changed, &cinfo->backup_detected);

	if (devrt_change_info_member_table_changed(cinfo)) {
		char *text = static_cast<char *>(devrt_malloc(512, "(text)"));
		devrt_member_table_to_buf(&global_info.member_table, text, 512);
		log(LOG_DEBUG, "DEVRT_CHANGE: %s\n", text);
		free(text, M_DEVRT);
	}

	trunk_step(global_info.trunk_tables, info->trunk_tables, cinfo);
	notify(cinfo);

	devrt_change_info_free(cinfo);
	// The tables go before info, which holds the only pointer to them.
	vcp_trunk_tables_free(info->trunk_tables);
	free(info, M_DEVRT);
}
