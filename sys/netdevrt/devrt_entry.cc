// Device-route entries: the table keyed by (local device, destination),
// pending states between commits, and the commit pipeline that tells the
// pre-sanity clients, checks the table, tells the entry-change clients and
// rebuilds the member table.
#include "sys/netdevrt/kchassis_platform.h"
#include "sys/netdevrt/devrt_var.h"

namespace {

bool entry_table_init_done;
struct patroot devrt_table;

PATNODE_TO_STRUCT(node2entry, struct devrt_entry, de_node)

constexpr uint32_t PRE_BITS = DEVRT_ENTRY_PRE_ADDED | DEVRT_ENTRY_PRE_DELETED | DEVRT_ENTRY_PRE_CHANGED;

void entry_free(struct devrt_entry *entry)
{
	DEVRT_ASSERT(patricia_delete((&devrt_table), (&entry->de_node)));
	free(entry, M_DEVRT);
}

bool live_marker_present(void)
{
	for (struct devrt_entry *e = devrt_entry_table_iterate(nullptr); e != nullptr; e = devrt_entry_table_iterate(e))
		if (devrt_entry_is_marker(e) && !(e->state & DEVRT_ENTRY_DELETED))
			return true;
	return false;
}

int pre_sanity_step(struct devrt_entry *entry, void *, void *)
{
	if (devrt_entry_is_marker(entry))
		return 1;
	if (!(entry->state & PRE_BITS))
		return 1;
	uint32_t op = 0;
	devrt_entry_state2op(entry->state, &op, 1);
	entry->state |= DEVRT_ENTRY_PRE_SENT;
	if (entry->state & DEVRT_ENTRY_PRE_DELETED)
		entry->state |= DEVRT_ENTRY_PRE_DELETE_SENT;
	devrt_entry_change_pre_sanity_notify_clients(op, entry);
	entry->state &= ~PRE_BITS;
	if ((entry->state & DEVRT_ENTRY_ADDED) && (entry->state & DEVRT_ENTRY_DELETED))
		entry_free(entry);
	return 1;
}

bool skip_pair(const struct devrt_entry *x, const struct devrt_entry *y)
{
	return (x->state & DEVRT_ENTRY_DELETED) || (y->state & DEVRT_ENTRY_DELETED) || devrt_entry_is_marker(x) ||
	    devrt_entry_is_marker(y);
}

bool port_in(const struct vc_port *p, const struct vc_route *r)
{
	for (int32_t k = 0; k < r->port_count && k < (int32_t)DEVRT_MAX_ROUTE_PORTS; k++)
		if (memcmp(p, &r->ports[k], sizeof(*p)) == 0)
			return true;
	return false;
}

// The consistency rules of one ordered pair; y is the outer entry.
int pair_consistent(struct devrt_entry *x, void *arg, void *)
{
	auto *y = static_cast<struct devrt_entry *>(arg);
	if (skip_pair(x, y))
		return 1;
	const struct devrt_info &xi = x->de_info, &yi = y->de_info;
	bool same_local = x->de_key.local_id == y->de_key.local_id;
	if (same_local != (xi.global_id == yi.global_id))
		return 0;
	if (xi.member_id == yi.member_id) {
		if (xi.member_mode != yi.member_mode)
			return 0;
	} else if ((yi.member_mode == DEVRT_MODE_MASTER || yi.member_mode == DEVRT_MODE_BACKUP) &&
	    xi.member_mode == yi.member_mode)
		return 0;
	if (xi.member_mode == DEVRT_MODE_INVALID || yi.member_mode == DEVRT_MODE_INVALID)
		return 0;
	if (same_local) {
		for (int32_t i = 0; i < yi.vc_route_count; i++) {
			const struct vc_route *yr = &yi.vc_routes[i];
			if (!yr->is_trunk)
				continue;
			for (int32_t j = 0; j < xi.vc_route_count; j++) {
				const struct vc_route *xr = &xi.vc_routes[j];
				if (!xr->is_trunk || xr->trunk_id != yr->trunk_id)
					continue;
				if (xr->port_count != yr->port_count)
					return 0;
				for (int32_t k = 0; k < yr->port_count; k++)
					if (!port_in(&yr->ports[k], xr))
						return 0;
			}
		}
	}
	if (!devrt_is_device_id_based() &&
	    (x->de_key.remote_id != xi.member_id || y->de_key.remote_id != yi.member_id))
		return 0;
	return 1;
}

int commit_step(struct devrt_entry *entry, void *, void *)
{
	if (devrt_entry_is_marker(entry))
		return 1;
	DEVRT_ASSERT_TEXT(!(entry->state & PRE_BITS), "(!(((state) & ((0x0008ul | 0x0010ul | 0x0020ul))) != 0))");
	uint32_t op = 0;
	devrt_entry_state2op(entry->state, &op, 0);
	if (entry->state & DEVRT_ENTRY_DELETED) {
		devrt_entry_change_notify_clients(op, entry);
		entry_free(entry);
	} else if (entry->state & (DEVRT_ENTRY_ADDED | DEVRT_ENTRY_CHANGED)) {
		devrt_entry_change_notify_clients(op, entry);
		entry->state &= DEVRT_ENTRY_PRE_DELETE_SENT;
	}
	return 1;
}

// The commit pipeline: nothing happens without a live marker or while the
// table is inconsistent; the pending states wait for the next run.
void devrt_entry_notify(void)
{
	if (!live_marker_present())
		return;
	devrt_entry_table_walk(pre_sanity_step, nullptr, nullptr);
	if (!devrt_entry_table_consistent())
		return;
	devrt_entry_table_walk(commit_step, nullptr, nullptr);
	devrt_entry_table_process();
}

} // namespace

bool devrt_entry_table_consistent(void)
{
	if (devrt_entry_table_cmp_walk(pair_consistent, nullptr) == 0)
		return false;
	// The limits the rebuild relies on and the pair rules do not cover.
	auto *scratch = static_cast<struct devrt_process_info *>(devrt_malloc(sizeof(struct devrt_process_info), "(info)"));
	scratch->trunk_tables = vcp_trunk_tables_create();
	devrt_entry_process_info_init(scratch);
	bool ok = true;
	for (struct devrt_entry *e = devrt_entry_table_iterate(nullptr); ok && e != nullptr;
	     e = devrt_entry_table_iterate(e))
		if (!(e->state & DEVRT_ENTRY_DELETED))
			ok = devrt_entry_fits(e, scratch);
	vcp_trunk_tables_free(scratch->trunk_tables);
	free(scratch, M_DEVRT);
	return ok;
}

int devrt_entry_table_init(void)
{
	if (entry_table_init_done)
		return 0;
	entry_table_init_done = true;
	patricia_root_init(&devrt_table, false, sizeof(struct devrt_key), 0);
	return 0;
}

int devrt_entry_decode_prefix(const uint8_t *prefix, uint32_t len, struct devrt_key *key)
{
	if (len != 2)
		return 0;
	key->local_id = prefix[0];
	key->remote_id = prefix[1];
	return 1;
}

struct devrt_entry *devrt_entry_lookup(const struct devrt_key *key)
{
	return node2entry(patricia_get(&devrt_table, sizeof(*key), key));
}

struct devrt_entry *devrt_entry_locate(const struct devrt_key *key, const struct devrt_info *info)
{
	struct devrt_entry *entry = devrt_entry_lookup(key);
	if (entry != nullptr)
		return entry;
	entry = static_cast<struct devrt_entry *>(malloc(sizeof(*entry), M_DEVRT, M_WAITOK | M_ZERO));
	if (entry == nullptr)
		return nullptr;
	entry->de_key = *key;
	memcpy(&entry->de_info, info, sizeof(*info));
	patricia_node_init_length(&entry->de_node, sizeof(*key));
	DEVRT_ASSERT(patricia_add((&devrt_table), (&entry->de_node)));
	devrt_client_table_init(&entry->devrt_entry_client_list);
	entry->state = DEVRT_ENTRY_ADDED | DEVRT_ENTRY_PRE_ADDED;
	devrt_entry_notify();
	return entry;
}

void devrt_entry_update(struct devrt_entry *entry, const struct devrt_info *info)
{
	memcpy(&entry->de_info, info, sizeof(*info));
	uint32_t s = entry->state;
	if (!(s & DEVRT_ENTRY_ADDED))
		s |= DEVRT_ENTRY_CHANGED;
	s &= ~DEVRT_ENTRY_DELETED;
	if (s & DEVRT_ENTRY_PRE_DELETE_SENT) {
		s &= ~DEVRT_ENTRY_PRE_DELETE_SENT;
		s |= DEVRT_ENTRY_PRE_ADDED;
	}
	if (!(s & DEVRT_ENTRY_PRE_ADDED))
		s |= DEVRT_ENTRY_PRE_CHANGED;
	s &= ~DEVRT_ENTRY_PRE_DELETED;
	entry->state = s;
	devrt_entry_notify();
}

void devrt_entry_delete(struct devrt_entry *entry)
{
	if ((entry->state & DEVRT_ENTRY_ADDED) && !(entry->state & DEVRT_ENTRY_PRE_SENT))
		entry_free(entry);
	else
		entry->state |= DEVRT_ENTRY_DELETED | DEVRT_ENTRY_PRE_DELETED;
	devrt_entry_notify();
}

int devrt_entry_default_entries_process(void)
{
	const struct kchassis_devrt_entry *e;
	uint32_t n;
	int err = kchassis_extract_devrt_entries(&e, &n);
	if (err != 0) {
		log(LOG_ERR, "devrt_entry kchassis_extract_devrt_entries FAILED %d", err);
		return err;
	}
	for (uint32_t i = 0; i < n; i++) {
		struct devrt_entry *entry_handle = devrt_entry_locate(&e[i].key, &e[i].info);
		DEVRT_ASSERT(entry_handle);
	}
	return 0;
}

int devrt_entry_state2op(uint32_t state, uint32_t *op, int pre)
{
	uint32_t del = pre ? DEVRT_ENTRY_PRE_DELETED : DEVRT_ENTRY_DELETED;
	uint32_t add = pre ? DEVRT_ENTRY_PRE_ADDED : DEVRT_ENTRY_ADDED;
	uint32_t chg = pre ? DEVRT_ENTRY_PRE_CHANGED : DEVRT_ENTRY_CHANGED;
	*op = 0;
	if (state & del)
		*op = DEVRT_OP_DELETE;
	else if (state & add)
		*op = DEVRT_OP_ADD;
	else if (state & chg)
		*op = DEVRT_OP_CHANGE;
	return 0;
}

void devrt_entry_key(const struct devrt_entry *e, struct devrt_key *key) { *key = e->de_key; }
void devrt_entry_info(const struct devrt_entry *e, struct devrt_info *info)
{
	memcpy(info, &e->de_info, sizeof(*info));
}
void devrt_entry_local_id(const struct devrt_entry *e, uint8_t *v) { *v = e->de_key.local_id; }
void devrt_entry_remote_id(const struct devrt_entry *e, uint8_t *v) { *v = e->de_key.remote_id; }
void devrt_entry_global_id(const struct devrt_entry *e, uint16_t *v) { *v = e->de_info.global_id; }
void devrt_entry_vc_route_metric(const struct devrt_entry *e, uint32_t *v) { *v = e->de_info.vc_route_metric; }
void devrt_entry_member_id(const struct devrt_entry *e, uint32_t *v) { *v = e->de_info.member_id; }
void devrt_entry_member_mode(const struct devrt_entry *e, int32_t *v) { *v = e->de_info.member_mode; }
void devrt_entry_state(const struct devrt_entry *e, uint32_t *v) { *v = e->state; }
void devrt_entry_get_client_list(struct devrt_entry *e, struct patroot **v) { *v = &e->devrt_entry_client_list; }
void devrt_entry_set_state(struct devrt_entry *e, uint32_t state) { e->state = state; }
void devrt_entry_state_reset(struct devrt_entry *e, uint32_t bits) { e->state &= ~bits; }

void devrt_entry_vc_routes(const struct devrt_entry *e, int32_t *count, struct vc_route *routes)
{
	*count = e->de_info.vc_route_count;
	for (int32_t i = 0; i < *count && i < (int32_t)DEVRT_MAX_ROUTES; i++)
		routes[i] = e->de_info.vc_routes[i];
}

void devrt_entry_vc_efilters(const struct devrt_entry *e, int32_t *count, struct vc_egress_filter *filters)
{
	*count = e->de_info.vc_efilter_count;
	for (int32_t i = 0; i < *count && i < (int32_t)DEVRT_MAX_EFILTERS; i++)
		filters[i] = e->de_info.vc_efilters[i];
}

int devrt_entry_vc_route(struct devrt_entry *e, int32_t i, struct vc_route **route)
{
	if (i < 0 || i >= e->de_info.vc_route_count || i >= (int32_t)DEVRT_MAX_ROUTES)
		return 1;
	*route = &e->de_info.vc_routes[i];
	return 0;
}

int devrt_entry_vc_port(struct devrt_entry *e, int32_t i, int32_t j, struct vc_port **port)
{
	struct vc_route *r;
	if (devrt_entry_vc_route(e, i, &r) != 0 || j < 0 || j >= r->port_count || j >= (int32_t)DEVRT_MAX_ROUTE_PORTS)
		return 1;
	*port = &r->ports[j];
	return 0;
}

int devrt_entry_is_self_route(const struct devrt_entry *e) { return e->de_key.remote_id == e->de_info.global_id; }

int devrt_entry_is_marker(const struct devrt_entry *entry)
{
	if (!entry->de_info.is_marker)
		return 0;
	DEVRT_ASSERT_TEXT(entry->de_key.local_id == 0 && !devrt_sysid_cmp(&entry->de_info.remote_sysid, &marker_sysid),
	    "(entry->de_key.local_id == 0 && !devrt_sysid_cmp(&entry->de_info.remote_sysid, &marker_sysid))");
	return 1;
}

struct devrt_entry *devrt_entry_table_iterate(struct devrt_entry *e)
{
	return node2entry(patricia_find_next(&devrt_table, e != nullptr ? &e->de_node : nullptr));
}

int devrt_entry_table_walk(int (*fn)(struct devrt_entry *, void *, void *), void *a, void *b)
{
	return devrt_table_walk(devrt_entry_table_iterate, fn, a, b);
}

int devrt_entry_table_cmp_walk(int (*fn)(struct devrt_entry *, void *, void *), void *a)
{
	(void)a;
	for (struct devrt_entry *e = devrt_entry_table_iterate(nullptr); e != nullptr; e = devrt_entry_table_iterate(e))
		if (devrt_entry_table_walk(fn, e, a) == 0)
			return 0;
	return 1;
}

namespace {

// "ports... id (T|P)" of one route; false when it does not fit.
bool route_text(char *buf, size_t len, const struct vc_route *r)
{
	buf[0] = '\0';
	int32_t n = r->port_count < 0 ? 0 : r->port_count > 24 ? 24 : r->port_count;
	if (!devrt_ports_text(buf, len, r->ports, (uint32_t)n))
		return false;
	size_t used = strlen(buf);
	int w = r->is_trunk ? snprintf(buf + used, len - used, "%d (%c)", (int)r->trunk_id, 'T')
			    : snprintf(buf + used, len - used, "%d (%c)", r->ports[0].port_num, 'P');
	return w >= 0 && (size_t)w < len - used;
}

bool filter_text(char *buf, size_t len, const struct vc_egress_filter *f)
{
	buf[0] = '\0';
	int32_t n = f->port_count < 0 ? 0 : f->port_count > 64 ? 64 : f->port_count;
	return devrt_ports_text(buf, len, f->ports, (uint32_t)n);
}

int32_t clamp(int32_t v, int32_t hi) { return v < 0 ? 0 : v > hi ? hi : v; }

} // namespace

void devrt_entry_log(const struct devrt_key *key, const struct devrt_info *info, const char *prefix)
{
	const uint8_t *s = info->remote_sysid.id;
	uint32_t hi = (uint32_t)s[0] << 24 | (uint32_t)s[1] << 16 | (uint32_t)s[2] << 8 | s[3];
	uint32_t lo = (uint32_t)s[4] << 8 | s[5];
	log(LOG_ERR, "%s %d(%d)->%d(0x%x%x) %s m=%d %s\n", prefix, key->local_id, info->global_id, key->remote_id, hi,
	    lo, info->is_marker ? "MRK" : "", (int)info->member_id, devrt_mode2str(info->member_mode));
	const size_t buflen = 512;
	size_t prefixlen = strlen(prefix);
	DEVRT_ASSERT(prefixlen < buflen);
	char *indent = static_cast<char *>(devrt_malloc(buflen, "(indent)"));
	char *text = static_cast<char *>(devrt_malloc(512, "(text)"));
	memset(indent, ' ', prefixlen);
	indent[prefixlen] = '\0';
	for (int32_t i = 0; i < clamp(info->vc_route_count, 8); i++) {
		if (route_text(text, 512, &info->vc_routes[i]))
			log(LOG_ERR, "%s routes: %s\n", indent, text);
		else
			log(LOG_ERR, "%s routes truncated\n", indent);
	}
	for (int32_t i = 0; i < clamp(info->vc_efilter_count, 4); i++) {
		if (filter_text(text, 512, &info->vc_efilters[i]))
			log(LOG_ERR, "%s efilter: %s\n", indent, text);
		else
			log(LOG_ERR, "%s efilter truncated\n", indent);
	}
	free(text, M_DEVRT);
	free(indent, M_DEVRT);
}

void devrt_entry_table_print(devrt_printer_fn *printer)
{
	static const char dash7[] = "-------", dash12[] = "------------";
	static const char dash27[] = "---------------------------";
	printer("%5s%5s%28s%28s%5s%5s%10s\n", "Local", "Remote", " Dst ", "Egress", "Global", "Remote", "Remote");
	printer("%5s%5s%28s%28s%5s%5s%10s\n", " Id ", " Id ", "Port", "Filter", " Id ", "Mem Id", " Mode ");
	printer("%7s%7s%30s%30s%7s%7s%12s\n", dash7, dash7, dash27, dash27, dash7, dash7, dash12);
	char *rt = static_cast<char *>(devrt_malloc(512, "(text)"));
	char *ef = static_cast<char *>(devrt_malloc(512, "(text)"));
	for (struct devrt_entry *e = devrt_entry_table_iterate(nullptr); e != nullptr; e = devrt_entry_table_iterate(e)) {
		const struct devrt_info &in = e->de_info;
		rt[0] = ef[0] = '\0';
		if (in.vc_route_count > 0 && !route_text(rt, 512, &in.vc_routes[0]))
			strlcpy(rt, "routes trunc                  ", 512);
		if (in.vc_efilter_count > 0 && !filter_text(ef, 512, &in.vc_efilters[0]))
			strlcpy(ef, "efilter trunc                 ", 512);
		printer("%5d%5d%28s%28s%5d%5d%10s\n", e->de_key.local_id, e->de_key.remote_id, rt, ef, in.global_id,
		    (int)in.member_id, devrt_mode2str(in.member_mode));
	}
	printer("%7s%7s%30s%30s%7s%7s%12s\n", dash7, dash7, dash27, dash27, dash7, dash7, dash12);
	free(ef, M_DEVRT);
	free(rt, M_DEVRT);
}
