// The configuration-blob store: nodes by key (a patricia tree over major,
// minor and key bytes) and by kernel id (an index table), the default
// handlers, dependency references, blob storage and per-type statistics.
#include "sys/netrtsock/cfg/rtsock_gencfg.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/gencfg.h"
#include "sys/net/tree/itable.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"

// Keeps each configuration blob as a node reachable by key through a patricia tree, by kernel id
// through an index table, or by both. A message reaches its type's handlers through gencfg_procs,
// indexed by gencfg_slot; the default handlers maintain the tree and the index, while blob bytes
// go through a memory manager the node remembers. A node holds a counted reference on the nodes it
// depends on, and dropping the last one can remove the dependee in turn. Teardown runs in a fixed
// order: unlink, report, detach ifstate, drop references, free. Lookups find nothing until
// rts_gencfg_init has run.
MALLOC_DEFINE(M_GENCFG, "gencfg", "configuration blobs");

// Upper bound on nodes in gencfg_zone. The boot tunable and the sysctl both accept only values
// above the built-in 1000000.
uint32_t nmbgencfgblobs = 1000000;
int gencfg_logger_enable;
int gencfg_cfg2_peermask;
// One row per handler slot, so the majors with bit 0x8000 set are counted together in a single
// row.
struct gencfg_blob_stats_row gencfg_blob_stats[GENCFG_N_SLOTS];

namespace {

uma_zone_t gencfg_zone;
struct patroot gencfg_root;
struct itable32 *gencfg_id_table;
bool gencfg_ready;

PATNODE_TO_STRUCT(node_of_pat, gencfg_t, gc_patnode.node)

gencfg_t *node_of(struct patnode_ext *n) { return node_of_pat(reinterpret_cast<struct patnode *>(n)); }

// Gives the read-only table a get slot of its own; the lookup is the ordinary one.
gencfg_t *rdonly_get(const gencfg_msg_rec *m) { return gencfg_get(m); }

// Hooks for minors 0 and 1 of the kernel major, called with op 1 for add, 2 for change and 3 for
// delete. A null entry means the default handling runs alone.
int (*kern_gencfg_handlers[2])(int op, const gencfg_msg_rec *m, uint32_t minor);

int kern_gencfg_add(gencfg_t *node, const gencfg_msg_rec *m, const gencfg_procs_t *t)
{
	// The caller must have filled in gc_major and gc_minor before the add, since the hook is
	// chosen from the node and not from the message. The hook runs first, so a refusal leaves the
	// tree and the index untouched.
	if (node->gc_minor < 2 && kern_gencfg_handlers[node->gc_minor] != nullptr) {
		int error = kern_gencfg_handlers[node->gc_minor](1, m, node->gc_minor);
		if (error != 0)
			return error;
	}
	return gencfg_add(node, m, t);
}

int kern_gencfg_change(gencfg_t *node, const gencfg_msg_rec *m)
{
	if (node->gc_minor < 2 && kern_gencfg_handlers[node->gc_minor] != nullptr) {
		int error = kern_gencfg_handlers[node->gc_minor](2, m, node->gc_minor);
		if (error != 0)
			return error;
	}
	return gencfg_change(node, m);
}

int kern_gencfg_delete(gencfg_t *node, const gencfg_msg_rec *m, const gencfg_procs_t *t, int flags)
{
	// A removal after the last dependent has no message for the handler.
	if (m != nullptr && node->gc_minor < 2 && kern_gencfg_handlers[node->gc_minor] != nullptr) {
		// Unlike add and change, a delete cannot be refused: the hook's error is logged and the
		// node still leaves the store.
		int error = kern_gencfg_handlers[node->gc_minor](3, m, node->gc_minor);
		if (error != 0)
			log(LOG_ERR, "%s : Handler returned error %d for minor type %d\n", "kern_gencfg_delete", error,
			    (int)node->gc_minor);
	}
	return gencfg_delete(node, m, t, flags);
}

// Names of the major types, for logs and the statistics dump.
const char *const rts_gencfg_majortype_str[GENCFG_N_SLOTS] = {
	"Unknown", "Proxy", "Routing", "Interface", "Generic-2", "Forwarding", "Chassis", "Class-of-service",
	"CoS-policy", "Sampling", "Interface-config", "Services", "Monitoring", "Layer2-token", "Layer2",
	"Firewall", "Multicast", "", "MPLS", "VPLS", "Bridge", "Security", "IPsec", "L2TP", "Flow", "Barrier",
	"OAM", "Ethernet", "Aggregate", "Reserved-index", "Tunnel", "Timing", "Virtual-chassis", "Fabric",
	"DDoS", "Collector", "Aggregator", "PIC", "Kernel", "Routing-engine", "Telemetry", "Inline-services",
	"Port-mirror", "Analyzer", "STP", "Mesh-group", "Bridge-domain", "VPLS-interface", "Multichassis",
	"IRB", "LSI", "VLAN", "Dialer", "Subscriber", "Packet-inject", "System-config", "System-stats",
	"Notification", "Storage", "Policer", "Shaper", "Scheduler", "Rewrite", "Classifier", "RED",
	"Fragmentation", "Fabric-queue", "VOQ", "Async-opaque", "", "", "", "Daemon-1", "", "High",
};

// A copied dependency entry array; null with ENOMEM.
struct gencfg_depinfo *deps_copy(const gencfg_msg_rec *m, int *error)
{
	uint32_t n = m->gm_depinfo.count;
	*error = 0;
	if (n == 0)
		return nullptr;
	const gencfg_depinfo_rec *src = m->gm_depinfo.ptr.get();
	// Zeroed memory matters here: if a later key allocation fails, the entries not yet reached
	// hold null key pointers, so the cleanup loop can run over the whole array.
	auto *d = static_cast<gencfg_depinfo *>(malloc(sizeof(gencfg_depinfo) * n, M_GENCFG, M_NOWAIT | M_ZERO));
	if (d == nullptr || src == nullptr) {
		free(d, M_GENCFG);
		*error = ENOMEM;
		return nullptr;
	}
	for (uint32_t i = 0; i < n; i++) {
		d[i].flags = src[i].key_flags;
		d[i].dep_type = src[i].type;
		d[i].major = src[i].major;
		d[i].minor = src[i].minor;
		d[i].keylen = src[i].key.len;
		if (d[i].keylen != 0) {
			d[i].key = static_cast<uint8_t *>(malloc(d[i].keylen, M_GENCFG, M_NOWAIT));
			if (d[i].key == nullptr || src[i].key.ptr.get() == nullptr) {
				*error = ENOMEM;
				break;
			}
			memcpy(d[i].key, src[i].key.ptr.get(), d[i].keylen);
		}
	}
	if (*error != 0) {
		for (uint32_t i = 0; i < n; i++)
			free(d[i].key, M_GENCFG);
		free(d, M_GENCFG);
		return nullptr;
	}
	return d;
}

void deps_free(struct gencfg_depinfo *d, uint32_t n)
{
	if (d == nullptr)
		return;
	for (uint32_t i = 0; i < n; i++)
		free(d[i].key, M_GENCFG);
	free(d, M_GENCFG);
}

// Releases the references the first n entries of a failed add hold.
void gencfg_proxy_cleanup(struct gencfg_depinfo *d, uint32_t n)
{
	// Entries that were not counted or not yet resolved have a null ref and are skipped. The ref
	// is cleared as it is released, so running this twice over one array drops nothing twice. A
	// proxy lives only while something refers to it, so one that falls to zero is removed unless
	// its deletion is already pending.
	for (uint32_t i = 0; i < n; i++) {
		gencfg_t *dep = d[i].ref;
		if (dep == nullptr)
			continue;
		d[i].ref = nullptr;
		if (dep->gc_refcnt > 0)
			dep->gc_refcnt--;
		if (dep->gc_refcnt == 0 && dep->gc_major == GENCFG_MAJOR_PROXY && !(dep->gc_flags & GENCFG_F_DEL_PENDING))
			gencfg_remove(dep);
	}
}

// Resolves the counted entries of d in order, taking a reference on each
// dependee; on failure the references taken are released.
int deps_resolve(gencfg_t *node, struct gencfg_depinfo *d, uint32_t n)
{
	char kb[128], db[128];
	for (uint32_t i = 0; i < n; i++) {
		d[i].ref = nullptr;
		if (d[i].dep_type > GENCFG_DEP_TYPE_MAX) {
			GENCFG_LOG("%s:%u: Invalid depinfo dep_type: %u for depinfo with major type: %u, minor type:%u of gencfg "
			     "node with major type: %u, minor type: %u, key: %s\n",
			    "gencfg_add", __LINE__, d[i].dep_type, d[i].major, d[i].minor, node->gc_major, node->gc_minor,
			    gencfg_print_key(node, kb, sizeof(kb)));
			gencfg_proxy_cleanup(d, i);
			return EINVAL;
		}
		// Entries without the counted flag are kept as information only: no lookup is made and no
		// reference is taken, so their dependee need not exist.
		if ((d[i].flags & GENCFG_DEP_COUNTED) == 0)
			continue;
		gencfg_t *dep = gencfg_dep_lookup(&d[i]);
		(void)db;
		if (dep == nullptr) {
			GENCFG_LOG("%s:%u: No dependent node found for depinfo with major type:%u, minor type: %u of gencfg node "
			     "with major type: %u, minor type : %u, key: %s\n",
			    "gencfg_add", __LINE__, d[i].major, d[i].minor, node->gc_major, node->gc_minor,
			    gencfg_print_key(node, kb, sizeof(kb)));
			gencfg_proxy_cleanup(d, i);
			return ENOENT;
		}
		// A replicated node may rest only on replicated nodes. The error is the same ENOENT as for
		// a missing dependee.
		if ((node->gc_flags & GENCFG_F_REPLICA) && !(dep->gc_flags & GENCFG_F_REPLICA)) {
			GENCFG_LOG("%s:%u: Dependent node not marked for replication for gencfg node with major type: %u, minor "
			     "type: %u, key: %s. Node flags: %u, dependent node flags: %u\n",
			    "gencfg_add", __LINE__, node->gc_major, node->gc_minor, gencfg_print_key(node, kb, sizeof(kb)),
			    node->gc_flags, dep->gc_flags);
			gencfg_proxy_cleanup(d, i);
			return ENOENT;
		}
		// On the replica a private node needs a private dependee, by the same reasoning as the
		// check above.
		if (gencfg_on_replica() && (node->gc_flags & GENCFG_F_PRIVATE) && !(dep->gc_flags & GENCFG_F_PRIVATE)) {
			GENCFG_LOG("%s:%u: Dependee node major type: %u, minor type: %u, flags: %u not set as private.\n",
			    "gencfg_add", __LINE__, dep->gc_major, dep->gc_minor, dep->gc_flags);
			gencfg_proxy_cleanup(d, i);
			return ENOENT;
		}
		// A node cannot depend on itself or on one that depends on it:
		// such a cycle would keep both delete-pending for ever.
		if (dep == node) {
			gencfg_proxy_cleanup(d, i);
			return EINVAL;
		}
		// A proxy takes over the kernel's dependency details before it is referenced. If that
		// fails, a proxy nobody else refers to is removed here, because the cleanup covers only
		// the entries before this one.
		if (dep->gc_major == GENCFG_MAJOR_PROXY && gencfg_copy_kernel_depinfo(&d[i], dep) != 0) {
			if (dep->gc_refcnt == 0 && !(dep->gc_flags & GENCFG_F_DEL_PENDING))
				gencfg_remove(dep);
			gencfg_proxy_cleanup(d, i);
			return ENOMEM;
		}
		// The reference is recorded only after the last check has passed, so entry i never needs
		// undoing on a failure at i. GENCFG_F_DEPREF tells gencfg_decrement_dep_refcount that
		// there is something to release.
		d[i].ref = dep;
		dep->gc_refcnt++;
		node->gc_flags |= GENCFG_F_DEPREF;
	}
	return 0;
}

// Builds a search or storage key: two bytes of major, two of minor, the key bytes and one zero
// byte left by M_ZERO. A 3-byte key therefore makes an 8-byte record. Storage and lookup must both
// use len + 5, or equal keys would not match. The caller frees the result.
struct gencfg_key *key_new(uint16_t major, uint16_t minor, const uint8_t *key, uint32_t len)
{
	auto *k = static_cast<struct gencfg_key *>(malloc(len + 5, M_GENCFG, M_NOWAIT | M_ZERO));
	if (k == nullptr)
		return nullptr;
	k->major = major;
	k->minor = minor;
	if (len != 0)
		memcpy(k->key, key, len);
	return k;
}

gencfg_t *tree_get(const void *key, uint32_t len)
{
	if (!gencfg_ready)
		return nullptr;
	return node_of(patricia_get_ext(&gencfg_root, len, key));
}

// Returns the node that follows the given key and not one equal to it, which is what lets a walk
// continue from the node it last returned.
gencfg_t *tree_after(const void *key, uint32_t len)
{
	if (!gencfg_ready || patricia_isempty(&gencfg_root))
		return nullptr;
	return node_of(patricia_getnext_ext(&gencfg_root, len, key, false));
}

gencfg_t *tree_first(void)
{
	if (!gencfg_ready || patricia_isempty(&gencfg_root))
		return nullptr;
	// A single zero byte with an equal match allowed is the lowest starting point, so the walk
	// begins at the front of the tree.
	uint8_t zero = 0;
	return node_of(patricia_getnext_ext(&gencfg_root, 1, &zero, true));
}

// gc_keylen holds eight bits, so adds and lookups both take the low byte of the message's length
// and agree on the same key.
uint32_t msg_keylen(const gencfg_msg_rec *m) { return m->gm_key.len & 0xff; }

} // namespace


// The null add, change and delete slots are what make a type read-only; code that calls through a
// table has to test the slot first, as gencfg_remove does.
const struct gencfg_procs_t rdonly_gencfg_procs = { rdonly_get, gencfg_getnext, nullptr, nullptr, nullptr, nullptr };
const struct gencfg_procs_t default_gencfg_procs = { gencfg_get, gencfg_getnext, gencfg_add, gencfg_change,
	gencfg_delete, nullptr };
const struct gencfg_procs_t kern_gencfg_procs = { gencfg_get, gencfg_getnext, kern_gencfg_add, kern_gencfg_change,
	kern_gencfg_delete, nullptr };

const struct gencfg_procs_t *gencfg_procs[GENCFG_N_SLOTS];

// Majors with bit 0x8000 share one slot: 0x8123 gives GENCFG_SLOT_HIGH, while 5 gives 5. Other
// values pass through unbounded, so they must be checked against the table size beforehand.
uint32_t gencfg_slot(uint32_t major) { return (major & 0x8000) ? GENCFG_SLOT_HIGH : major; }

int rts_gencfg_get_scope(uint32_t flags)
{
	// Private is tested before local, so a blob carrying both flags is private; one with neither
	// is global.
	return (flags & GENCFG_F_PRIVATE) ? RTS_SCOPE_PRIVATE : (flags & GENCFG_F_LOCAL) ? RTS_SCOPE_CHASSIS_LOCAL
											 : RTS_SCOPE_GLOBAL;
}

bool gencfg_on_replica(void) { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

bool gencfg_peermask_blob(uint32_t major)
{
	return major == GENCFG_MAJOR_FIREWALL || (major == GENCFG_BLOB_CFG2 && gencfg_cfg2_peermask != 0);
}

const char *rts_gencfg_majortype(uint32_t major)
{
	uint32_t row = major & 0xff;
	// Unassigned rows such as 17 hold an empty string in the name table and are printed as
	// Unknown.
	if (row >= GENCFG_N_MAJOR || rts_gencfg_majortype_str[row][0] == 0)
		return "Unknown";
	return rts_gencfg_majortype_str[row];
}

namespace {

const char *gencfg_keydump(const uint8_t *k, uint32_t len, char *buf, size_t size)
{
	size_t at = 0;
	buf[0] = 0;
	if (len == 0)
		return buf;
	// At most 32 key bytes are shown. A longer key gives 8 characters of truncation mark, 3 of
	// prefix and 96 of hex, 107 in all, which fits the 128-byte buffers used in this store.
	if (len > 32)
		at += (size_t)snprintf(buf + at, size - at, "(trunc) ");
	// snprintf returns the length it wanted, so the offset may pass the end of a small buffer; the
	// size is then given as 0, because size - at would wrap to a huge value.
	at += (size_t)snprintf(buf + at < buf + size ? buf + at : buf, at < size ? size - at : 0, "0X ");
	for (uint32_t i = 0; i < len && i < 32 && at < size; i++)
		at += (size_t)snprintf(buf + at, size - at, "%02X ", k[i]);
	return buf;
}

} // namespace

const char *gencfg_print_key(const gencfg_t *node, char *buf, size_t size)
{
	// A node that was added by kernel id alone has no key record, so its id is printed instead.
	if (node->gc_keyrec == nullptr) {
		snprintf(buf, size, "(kid:) 0X%08X", node->gc_kernel_id);
		return buf;
	}
	return gencfg_keydump(node->gc_keyrec->key, node->gc_keylen, buf, size);
}

const char *gencfg_print_msg_key(const gencfg_msg_rec *m, char *buf, size_t size)
{
	if (!(m->gm_flags & GENCFG_F_KEYED) || m->gm_key.ptr.get() == nullptr) {
		snprintf(buf, size, "(kid:) 0X%08X", m->gm_kernel_id);
		return buf;
	}
	return gencfg_keydump(m->gm_key.ptr.get(), msg_keylen(m), buf, size);
}

int rts_gencfg_set_majortype_handler(uint32_t major, const struct gencfg_procs_t *table)
{
	if (!(major & 0x8000) && major >= GENCFG_N_MAJOR)
		return EINVAL;
	// Replaces whatever table the slot held. One registration for a high major covers every high
	// major, and a null table leaves the type without handlers.
	gencfg_procs[gencfg_slot(major)] = table;
	return 0;
}

int kern_gencfg_register_handler(uint32_t minor, int (*handler)(int, const gencfg_msg_rec *, uint32_t))
{
	if (minor > 1)
		return EINVAL;
	kern_gencfg_handlers[minor] = handler;
	return 0;
}

gencfg_t *gencfg_get(const gencfg_msg_rec *m)
{
	// The kernel id is tried first and a miss falls through to the key when the message has both.
	// Id 0 means no id was given.
	if ((m->gm_flags & GENCFG_F_KERNEL_ID) && m->gm_kernel_id != 0 && gencfg_id_table != nullptr) {
		uint32_t id = m->gm_kernel_id;
		auto *n = static_cast<gencfg_t *>(itable32_lookup(gencfg_id_table, &id));
		if (n != nullptr)
			return n;
	}
	if (!(m->gm_flags & GENCFG_F_KEYED))
		return nullptr;
	uint32_t len = msg_keylen(m);
	const uint8_t *key = m->gm_key.ptr.get();
	if (len != 0 && key == nullptr)
		return nullptr;
	struct gencfg_key *k = key_new(m->gm_major, m->gm_minor, key, len);
	// Running out of memory looks the same to the caller as a node that does not exist.
	if (k == nullptr)
		return nullptr;
	gencfg_t *n = tree_get(k, len + 5);
	free(k, M_GENCFG);
	return n;
}

gencfg_t *gencfg_getnext(gencfg_t *node, const gencfg_msg_rec *m)
{
	// A message with an id and no key walks in id order, starting from 0 when there is no previous
	// node. A message with a key walks the tree even if it also carries an id.
	if ((m->gm_flags & GENCFG_F_KERNEL_ID) && !(m->gm_flags & GENCFG_F_KEYED)) {
		if (gencfg_id_table == nullptr)
			return nullptr;
		uint32_t prev = node != nullptr ? node->gc_kernel_id : 0, out = 0;
		return static_cast<gencfg_t *>(itable32_getnext(gencfg_id_table, &prev, &out, ITABLE_MASK_ALL));
	}
	return gencfg_getnext_patricia(node, m);
}

gencfg_t *gencfg_getnext_patricia(gencfg_t *node, const gencfg_msg_rec *m)
{
	// Once a walk has a node, its stored key alone decides the next step; the flags and key in the
	// message matter only for the first one.
	if (node != nullptr && node->gc_keyrec != nullptr)
		return tree_after(node->gc_keyrec, node->gc_keylen + 5u);
	if (m->gm_flags & GENCFG_F_WALK_ALL) {
		gencfg_t *n = tree_first();
		if (m->gm_flags & GENCFG_F_SKIP_PENDING)
			while (n != nullptr && (n->gc_flags & GENCFG_F_DEL_PENDING))
				n = tree_after(n->gc_keyrec, n->gc_keylen + 5u);
		return n;
	}
	uint32_t len = msg_keylen(m);
	const uint8_t *key = m->gm_key.ptr.get();
	if (key == nullptr)
		len = 0;
	struct gencfg_key *k = key_new(m->gm_major, m->gm_minor, key, len);
	if (k == nullptr)
		return nullptr;
	// The search length picks where the walk starts: 2 bytes compare the major only, 4 bytes the
	// major and minor, and len + 5 the whole key. With a 3-byte key that is 8, and the walk begins
	// after that exact key.
	uint32_t slen = (m->gm_flags & GENCFG_F_WALK_MAJOR)                 ? 2
			: ((m->gm_flags & GENCFG_F_KEYED) && len != 0) ? len + 5
								    : 4;
	gencfg_t *n = tree_after(k, slen);
	free(k, M_GENCFG);
	return n;
}

gencfg_t *gencfg_dep_lookup(struct gencfg_depinfo *e)
{
	// Dependees that are not blobs are represented by proxy nodes, which have a lookup of their
	// own.
	if (e->dep_type != GENCFG_DEP_TYPE_BLOB)
		return gencfg_proxy_lookup(e);
	if (e->flags & GENCFG_DEP_BY_ID) {
		// The id travels as the first four key bytes and is copied out, since a byte buffer
		// promises no alignment. An entry flagged both by id and by key is resolved by id.
		if (e->keylen < 4 || gencfg_id_table == nullptr)
			return nullptr;
		uint32_t id;
		memcpy(&id, e->key, 4);
		return static_cast<gencfg_t *>(itable32_lookup(gencfg_id_table, &id));
	}
	if (e->flags & GENCFG_DEP_BY_KEY) {
		if (e->keylen > GENCFG_KEY_MAX)
			return nullptr;
		struct gencfg_key *k = key_new(e->major, e->minor, e->key, e->keylen);
		if (k == nullptr)
			return nullptr;
		gencfg_t *n = tree_get(k, e->keylen + 5);
		free(k, M_GENCFG);
		if (n == nullptr)
			GENCFG_LOG("%s:%u: No node found with major type: %u, minor type: %u\n", "gencfg_dep_blob_lookup", __LINE__,
			    e->major, e->minor);
		return n;
	}
	return nullptr;
}

gencfg_t *gencfg_node_alloc(void)
{
	// Returns null before rts_gencfg_init has made the zone, and when the zone is full or memory
	// is short. Nodes come zeroed, and the teardown code relies on that to skip parts that were
	// never set.
	if (gencfg_zone == nullptr)
		return nullptr;
	return static_cast<gencfg_t *>(uma_zalloc(gencfg_zone, M_NOWAIT | M_ZERO));
}

int gencfg_add(gencfg_t *node, const gencfg_msg_rec *m, const gencfg_procs_t *)
{
	char kb[128];
	uint32_t f = m->gm_flags;
	// Local blobs are marked as replicas under one capability, and global blobs under the one
	// gencfg_on_replica reads. A private blob without the local flag is not marked here. The mark
	// must be set before deps_resolve, which compares it with the dependee's.
	if (((f & GENCFG_F_LOCAL) && qzv_kernel_caps[QZV_CAP_ISREP1]) ||
	    (!(f & (GENCFG_F_LOCAL | GENCFG_F_PRIVATE)) && gencfg_on_replica()))
		node->gc_flags |= GENCFG_F_REPLICA;
	bool keyed = (f & GENCFG_F_KEYED) != 0;
	if (keyed) {
		uint32_t len = msg_keylen(m);
		if (len != 0 && m->gm_key.ptr.get() == nullptr)
			return EINVAL;
		node->gc_keyrec = key_new(m->gm_major, m->gm_minor, m->gm_key.ptr.get(), len);
		if (node->gc_keyrec == nullptr) {
			GENCFG_LOG("%s:%u: Failed to allocate memory for keyinfo for gencfg node with major type:%u, minor type: "
			     "%u, key: %s \n",
			    "gencfg_add", __LINE__, m->gm_major, m->gm_minor, gencfg_print_msg_key(m, kb, sizeof(kb)));
			return ENOMEM;
		}
		node->gc_keylen = (uint8_t)len;
		// The tree reads the key through this pointer, so the record must stay allocated and
		// unchanged until the node has been taken out of the tree.
		node->gc_patnode.key = node->gc_keyrec;
		patricia_node_init_length_ext(&node->gc_patnode.node, len + 5);
		// A key already in the tree makes the insert fail, and the caller sees ENOMEM for that
		// too. Because the node is in the tree before its dependencies are resolved, one that
		// names its own key finds itself and is refused.
		if (!patricia_add_ext(&gencfg_root, &node->gc_patnode.node)) {
			GENCFG_LOG("%s:%u: Failed to add to patricia tree gencfg major type: %u, minor type: %u, key: %s\n",
			    "gencfg_add", __LINE__, m->gm_major, m->gm_minor, gencfg_print_msg_key(m, kb, sizeof(kb)));
			free(node->gc_keyrec, M_GENCFG);
			node->gc_keyrec = nullptr;
			return ENOMEM;
		}
	}
	int error = 0;
	struct gencfg_depinfo *deps = nullptr;
	uint32_t ndeps = 0;
	if (f & GENCFG_F_DEPINFO) {
		deps = deps_copy(m, &error);
		ndeps = deps != nullptr ? m->gm_depinfo.count : 0;
		// gc_ndeps has 16 bits, so 65535 entries are the most a node can hold.
		if (error == 0 && ndeps > 0xffff)
			error = EINVAL;
		if (error == 0)
			error = deps_resolve(node, deps, ndeps);
	}
	if (error == 0 && (f & GENCFG_F_KERNEL_ID)) {
		// On the replica the id comes from the message and must be kept as it is. An id that was
		// invalidated but not yet released still counts as taken, so it is refused as well.
		if (gencfg_on_replica()) {
			uint32_t id = m->gm_kernel_id;
			if (id == 0 || itable32_lookup_including_invalid(gencfg_id_table, &id) != nullptr ||
			    itable32_insert(gencfg_id_table, node, &id) != 0) {
				GENCFG_LOG("%s:%u: Kernel ID lookup failed for msg with major type: %u, minor type: %u, kernel ID: "
				     "%u\n",
				    "gencfg_add", __LINE__, m->gm_major, m->gm_minor, m->gm_kernel_id);
				error = EINVAL;
			} else
				node->gc_kernel_id = id;
		} else {
			uint32_t id = 0;
			// Elsewhere the table chooses a free id and the message's value is ignored.
			error = itable32_alloc(gencfg_id_table, node, &id, ITABLE_PUBLIC);
			if (error != 0)
				GENCFG_LOG("%s:%u: Error: %u. Unable to create kernel id for msg with major type: %u, minor type: "
				     "%u\n",
				    "gencfg_add", __LINE__, error, m->gm_major, m->gm_minor);
			else
				node->gc_kernel_id = id;
		}
	}
	// The id is assigned last, so a failure never has one to give back. References were already
	// released if deps_resolve failed, and this cleanup then finds only null refs; it does its
	// work when the id step failed. The node itself remains the caller's to discard.
	if (error != 0) {
		gencfg_proxy_cleanup(deps, ndeps);
		deps_free(deps, ndeps);
		node->gc_flags &= ~GENCFG_F_DEPREF;
		if (keyed) {
			patricia_delete_ext(&gencfg_root, &node->gc_patnode.node);
			free(node->gc_keyrec, M_GENCFG);
			node->gc_keyrec = nullptr;
		}
		return error;
	}
	node->gc_depinfo = deps;
	node->gc_ndeps = (uint16_t)ndeps;
	return 0;
}

// Nothing in the tree or the index depends on the blob's contents, so the default change has no
// work. Blob and dependency updates have functions of their own.
int gencfg_change(gencfg_t *, const gencfg_msg_rec *) { return 0; }

int gencfg_delete(gencfg_t *node, const gencfg_msg_rec *, const gencfg_procs_t *, int)
{
	int ret = 0;
	// A result of 1 means the node was not found in the tree. Only the links are undone here:
	// memory, references and statistics are left to the later teardown steps.
	if (node->gc_keyrec != nullptr && !patricia_delete_ext(&gencfg_root, &node->gc_patnode.node))
		ret = 1;
	if (node->gc_kernel_id != 0) {
		uint32_t id = node->gc_kernel_id;
		// The id is invalidated, not removed, so it cannot be given to another node until
		// gencfg_id_release is called for it.
		itable32_invalidate(gencfg_id_table, &id);
	}
	return ret;
}

void gencfg_id_release(uint32_t kernel_id)
{
	if (kernel_id != 0 && gencfg_id_table != nullptr)
		itable32_remove(gencfg_id_table, &kernel_id);
}

int gencfg_dependency_change(gencfg_t *node, const gencfg_msg_rec *m)
{
	int error = 0;
	struct gencfg_depinfo *deps = deps_copy(m, &error);
	if (error != 0)
		return error;
	uint32_t n = deps != nullptr ? m->gm_depinfo.count : 0;
	if (n > 0xffff)
		error = EINVAL;
	if (error == 0) {
		// deps_resolve may set GENCFG_F_DEPREF before it fails on a later entry. The saved flags
		// keep the node describing its old dependencies, which are still in force.
		uint32_t saved = node->gc_flags;
		error = deps_resolve(node, deps, n);
		if (error != 0)
			node->gc_flags = saved;
	}
	if (error != 0) {
		GENCFG_LOG("%s:%u: Failed to change dependency for node with major type: %u, minor type: %u\n",
		    "gencfg_dependency_change", __LINE__, node->gc_major, node->gc_minor);
		deps_free(deps, n);
		return error;
	}
	// The new references are taken before the old ones are dropped. A dependee on both lists goes
	// from 1 to 2 and back to 1; in the other order it would reach 0 and could be removed while
	// still needed.
	gencfg_decrement_dep_refcount(node);
	deps_free(node->gc_depinfo, node->gc_ndeps);
	node->gc_depinfo = deps;
	node->gc_ndeps = (uint16_t)n;
	node->gc_flags |= GENCFG_F_DEPINFO;
	// Dropping the old references cleared GENCFG_F_DEPREF, so it is worked out again from the new
	// list.
	for (uint32_t i = 0; i < n; i++)
		if (deps[i].ref != nullptr)
			node->gc_flags |= GENCFG_F_DEPREF;
	return 0;
}

void gencfg_decrement_dep_refcount(gencfg_t *node)
{
	if ((node->gc_flags & (GENCFG_F_DEPINFO | GENCFG_F_DEPREF)) != (GENCFG_F_DEPINFO | GENCFG_F_DEPREF))
		return;
	for (uint32_t i = 0; i < node->gc_ndeps; i++) {
		struct gencfg_depinfo *e = &node->gc_depinfo[i];
		gencfg_t *dep = e->ref;
		// The ref and the counted flag are cleared before the dependee can be removed, because
		// removal recurses through that node's own dependencies.
		e->ref = nullptr;
		if (dep == nullptr || !(e->flags & GENCFG_DEP_COUNTED))
			continue;
		e->flags &= (uint8_t)~GENCFG_DEP_COUNTED;
		if (dep->gc_refcnt > 0)
			dep->gc_refcnt--;
		if (dep->gc_refcnt != 0)
			continue;
		// The owner's delete request came while the node was still referenced, so the last release
		// carries it out.
		if (dep->gc_flags & GENCFG_F_DEL_REQ) {
			gencfg_remove(dep);
			continue;
		}
		// A proxy has no owner to delete it and becomes pending here. Counting it as pending now
		// balances the decrement made when gencfg_free counts the delete.
		if (dep->gc_major == GENCFG_MAJOR_PROXY && !(dep->gc_flags & GENCFG_F_DEL_PENDING)) {
			dep->gc_flags |= GENCFG_F_DEL_PENDING;
			gencfg_update_stats(dep, 3, 0, nullptr);
		}
		// On the replica a pending node stays until its deletion is marked done; elsewhere it goes
		// at once.
		if ((dep->gc_flags & GENCFG_F_DEL_PENDING) &&
		    (!gencfg_on_replica() || (dep->gc_flags & GENCFG_F_DEL_DONE)))
			gencfg_remove(dep);
	}
	node->gc_flags &= ~GENCFG_F_DEPREF;
}

// A node removed once its last dependent went (its owner's delete found it
// still referenced) goes through its type's delete slot, so that what the
// type keeps for it (a flood token, say) goes with it.
void gencfg_remove(gencfg_t *node)
{
	const gencfg_procs_t *t = gencfg_procs[gencfg_slot(node->gc_major)];
	// Delete slots are called here with a null message, so a handler must test it before reading
	// it.
	if (t != nullptr && t->gencfg_proc_delete != nullptr)
		(void)t->gencfg_proc_delete(node, nullptr, t, 0);
	else
		gencfg_delete(node, nullptr, nullptr, 0);
	// Listeners are told while the node still has its key and blob, which are freed only at the
	// end.
	if (rts_gencfg_listeners != 0)
		rts_gencfg_report(3, node);
	rts_gencfg_ifstate_detach(node);
	// This may remove further nodes: if A depends on B and B on C, removing A can release B and
	// then C. It must come before gencfg_free, which releases the dependency array.
	gencfg_decrement_dep_refcount(node);
	gencfg_free(node);
}

int gencfg_blob_alloc(const gencfg_msg_rec *m, bool has_alloc_type, gencfg_t *node, void **handle)
{
	// Allocation types other than 0 and 1 are treated as 0.
	uint32_t idx = has_alloc_type ? m->gm_alloc_type : 0;
	if (idx > 1)
		idx = 0;
	const struct mem_mgr *mgr = mem_mgr_table[idx];
	uint32_t len = m->gm_blob.len;
	const uint8_t *src = m->gm_blob.ptr.get();
	if (len != 0 && src == nullptr)
		return EINVAL;
	*handle = nullptr;
	int error = mgr->write(src, handle, len, M_GENCFG);
	// When the chosen manager is over its quota, the blob is stored through the default one
	// instead of failing.
	if (*handle == nullptr && error == EDQUOT) {
		mgr = &default_mem_mgr;
		error = mgr->write(src, handle, len, M_GENCFG);
	}
	// An empty blob succeeds with a null handle. The manager is recorded only on success, since
	// the same one must later free the blob; storing the handle in the node is left to the caller.
	if (*handle != nullptr || len == 0) {
		node->gc_mem_mgr = mgr;
		return 0;
	}
	char kb[128];
	GENCFG_LOG("%s:%u: Invalid gencfg blob in msg with major type %u, minor type: %u, node key: %s\n", "gencfg_blob_alloc",
	    __LINE__, m->gm_major, m->gm_minor, gencfg_print_key(node, kb, sizeof(kb)));
	return error != 0 ? error : ENOMEM;
}

int gencfg_blob_change(const gencfg_msg_rec *m, bool has_alloc_type, gencfg_t *node)
{
	// gencfg_blob_alloc overwrites gc_mem_mgr, and the old blob can be freed only by the manager
	// that made it. The new blob is written first, so a failed write leaves the old one in place.
	const struct mem_mgr *old_mgr = node->gc_mem_mgr;
	void *handle = nullptr;
	int error = gencfg_blob_alloc(m, has_alloc_type, node, &handle);
	if (error != 0) {
		node->gc_mem_mgr = old_mgr;
		return error;
	}
	const struct mem_mgr *new_mgr = node->gc_mem_mgr;
	if (old_mgr != nullptr && node->gc_blob != nullptr) {
		error = old_mgr->del(node->gc_blob, node->gc_bloblen, M_GENCFG, old_mgr);
		if (error != 0) {
			// If the old blob cannot be released, the new one is given back and the node stays as
			// it was.
			new_mgr->del(handle, m->gm_blob.len, M_GENCFG, new_mgr);
			node->gc_mem_mgr = old_mgr;
			return error;
		}
	}
	node->gc_blob = handle;
	node->gc_bloblen = m->gm_blob.len;
	node->gc_flags = (node->gc_flags & ~GENCFG_F_BLOB_ATTR) | (m->gm_flags & GENCFG_F_BLOB_ATTR);
	return 0;
}

uint32_t gencfg_blob_external_stored(const struct mem_mgr *mgr)
{
	// Returns the manager's row in the table, 0 or 1. A manager outside the table, null included,
	// panics.
	for (uint32_t i = 0; i < 2; i++)
		if (mem_mgr_table[i] == mgr)
			return i;
	panic("%s: Invalid memory manager\n", "gencfg_blob_external_stored");
}

uint32_t gencfg_blob_stats_total_size(const gencfg_t *node)
{
	// Approximate memory behind a node. One dependency with a 4-byte key gives 28, a 3-byte node
	// key 8, a 100-byte blob 100 and two peers 48, which makes 184.
	uint32_t t = 0;
	for (uint32_t i = 0; i < node->gc_ndeps; i++)
		t += 24 + node->gc_depinfo[i].keylen;
	if (node->gc_keyrec != nullptr)
		t += node->gc_keylen + 5u;
	if (node->gc_blob != nullptr)
		t += node->gc_bloblen;
	t += 24u * node->gc_npeers;
	if (const auto *a = static_cast<const struct gencfg_stats_area *>(node->gc_stats))
		t += a->stats_len + a->base_len + 4;
	return t;
}

void gencfg_update_stats(gencfg_t *node, int kind, uint32_t old_len, const struct mem_mgr *old_mgr)
{
	struct gencfg_blob_stats_row *r = &gencfg_blob_stats[gencfg_slot(node->gc_major)];
	bool pending = (node->gc_flags & GENCFG_F_DEL_PENDING) != 0;
	const struct mem_mgr *mgr = node->gc_mem_mgr != nullptr ? node->gc_mem_mgr : &default_mem_mgr;
	// Bytes held by the default manager count as data; for another manager the external size is
	// whatever it reports for that length, which may differ from the length itself.
	auto data_of = [](const struct mem_mgr *g, uint32_t len, uint32_t *data, uint32_t *ext) {
		*data = g == &default_mem_mgr ? len : 0;
		*ext = g == &default_mem_mgr ? 0 : g->size(len);
	};
	uint32_t data, ext;
	data_of(mgr, node->gc_bloblen, &data, &ext);
	uint32_t total = gencfg_blob_stats_total_size(node);
	switch (kind) {
	case 0:
		r->adds++;
		if (pending)
			r->pending++;
		r->data_size += data;
		r->extmem_size += ext;
		r->total_size += total;
		break;
	// The sizes are computed again from the node as it is now, so this must run before anything is
	// freed. Dependencies or peers may have changed since the add, so each subtraction stops at
	// zero instead of wrapping.
	case 1:
		r->deletes++;
		if (pending && r->pending > 0)
			r->pending--;
		r->data_size -= data <= r->data_size ? data : r->data_size;
		r->extmem_size -= ext <= r->extmem_size ? ext : r->extmem_size;
		r->total_size -= total <= r->total_size ? total : r->total_size;
		break;
	case 2: {
		r->changes++;
		if (pending)
			r->pending++;
		uint32_t od, oe;
		data_of(old_mgr != nullptr ? old_mgr : &default_mem_mgr, old_len, &od, &oe);
		r->data_size = r->data_size - (od <= r->data_size ? od : r->data_size) + data;
		r->extmem_size = r->extmem_size - (oe <= r->extmem_size ? oe : r->extmem_size) + ext;
		// The new length is added before the old one is taken off: a total of 500 with a blob
		// going from 100 to 60 bytes becomes 560 and then 460.
		uint32_t grown = r->total_size + node->gc_bloblen;
		r->total_size = grown - (old_len <= grown ? old_len : grown);
		break;
	}
	case 3:
		r->pending++;
		break;
	}
}

void gencfg_free(gencfg_t *node)
{
	// The delete is counted while the node's sizes can still be read. A node that was never
	// counted as added should go through gencfg_discard instead.
	gencfg_update_stats(node, 1, 0, nullptr);
	gencfg_discard(node);
}

// Frees only the memory. The node must already be out of the tree and must have dropped its
// references, since neither is done here.
void gencfg_discard(gencfg_t *node)
{
	if (node->gc_stats != nullptr) {
		auto *a = static_cast<struct gencfg_stats_area *>(node->gc_stats);
		free(a->stats, M_GENCFG);
		free(a->base, M_GENCFG);
		free(a, M_GENCFG);
		node->gc_stats = nullptr;
	}
	if (node->gc_blob != nullptr && node->gc_mem_mgr != nullptr)
		node->gc_mem_mgr->del(node->gc_blob, node->gc_bloblen, M_GENCFG, node->gc_mem_mgr);
	free(node->gc_keyrec, M_GENCFG);
	deps_free(node->gc_depinfo, node->gc_ndeps);
	free(node->gc_peerinfo, M_GENCFG);
	uma_zfree(gencfg_zone, node);
}

struct rts_ifstate *rts_gencfg_get_ifstate(uint32_t major, uint32_t minor, uint32_t flags, uint32_t kernel_id,
    const uint8_t *key, uint32_t keylen)
{
	gencfg_t *n = nullptr;
	// Unlike gencfg_get, a lookup by id that finds nothing does not go on to try the key.
	if ((flags & GENCFG_F_KERNEL_ID) && gencfg_id_table != nullptr)
		n = static_cast<gencfg_t *>(itable32_lookup(gencfg_id_table, &kernel_id));
	else if ((flags & GENCFG_F_KEYED) && keylen <= GENCFG_KEY_MAX) {
		struct gencfg_key *k = key_new((uint16_t)major, (uint16_t)minor, key, keylen);
		if (k == nullptr)
			return nullptr;
		n = tree_get(k, keylen + 5);
		free(k, M_GENCFG);
	}
	return n != nullptr ? n->gc_ifstate : nullptr;
}

namespace {

int sysctl_kern_numblobs(SYSCTL_HANDLER_ARGS)
{
	uint32_t v = nmbgencfgblobs;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	// A plain read ends here. A write must exceed 1000000, so that value itself is refused, though
	// a limit of 3000000 may later be lowered to 2000000.
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v <= 1000000)
		return EINVAL;
	nmbgencfgblobs = v;
	if (gencfg_zone != nullptr)
		uma_zone_set_max(gencfg_zone, (int)(v > 0x7fffffff ? 0x7fffffff : v));
	return 0;
}

int sysctl_gencfg_blob_stats(SYSCTL_HANDLER_ARGS)
{
	constexpr size_t size = 9728;
	char *buf = static_cast<char *>(malloc(size, M_GENCFG, M_WAITOK | M_ZERO));
	size_t at = (size_t)snprintf(buf, size,
	    "\n              Type     Add Deletes Change Pending Data Size Total size Extmem size\n");
	struct gencfg_blob_stats_row sum = {};
	// Slot 0 is left out. Each row takes 79 bytes with its newline unless a number outgrows its
	// column, and the offset test stops the loop once the buffer is full.
	for (uint32_t i = 1; i < GENCFG_N_SLOTS && at < size; i++) {
		const struct gencfg_blob_stats_row *r = &gencfg_blob_stats[i];
		const char *name = rts_gencfg_majortype_str[i][0] != 0 ? rts_gencfg_majortype_str[i] : "(null)";
		at += (size_t)snprintf(buf + at, size - at, "%18s%6u%8u%7u%8u%10lu%11lu%10lu\n", name, r->adds, r->deletes,
		    r->changes, r->pending, (unsigned long)r->data_size, (unsigned long)r->total_size,
		    (unsigned long)r->extmem_size);
		sum.adds += r->adds;
		sum.deletes += r->deletes;
		sum.changes += r->changes;
		sum.pending += r->pending;
		sum.data_size += r->data_size;
		sum.total_size += r->total_size;
		sum.extmem_size += r->extmem_size;
	}
	if (at < size)
		at += (size_t)snprintf(buf + at, size - at, "%18s%6u%8u%7u%8u%10lu%11lu%10lu\n", "--Total--", sum.adds,
		    sum.deletes, sum.changes, sum.pending, (unsigned long)sum.data_size, (unsigned long)sum.total_size,
		    (unsigned long)sum.extmem_size);
	// A cut report ends at the last byte of the buffer, and the terminating NUL is sent along with
	// the text.
	size_t len = at < size ? at : size - 1;
	int error = SYSCTL_OUT(req, buf, len + 1);
	free(buf, M_GENCFG);
	return error;
}

void rts_gencfg_init(void *)
{
	unsigned int tun = 0;
	bool have_tun = getenv_uint("kern.nmbgencfgblobs", &tun) != 0;
	struct itable_params p = {};
	// The store takes kernel id 0 to mean no id, so the table must not hand it out.
	p.nres = 1;
	p.grow = 64;
	gencfg_id_table = itable32_create(&p);
	if (gencfg_id_table == nullptr)
		panic("gencfg: no kernel-id table");
	itable32_set_packed(gencfg_id_table, 1);
	patricia_root_init_ext(&gencfg_root, true, 0, 0);
	gencfg_zone = uma_zcreate("GENCFG", sizeof(gencfg_t), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 3);
	if (have_tun && tun > nmbgencfgblobs)
		nmbgencfgblobs = tun;
	uma_zone_set_max(gencfg_zone, (int)(nmbgencfgblobs > 0x7fffffff ? 0x7fffffff : nmbgencfgblobs));
	// Slots filled earlier keep their handlers; only empty ones get the defaults.
	for (uint32_t i = 1; i < GENCFG_N_SLOTS; i++)
		if (gencfg_procs[i] == nullptr)
			gencfg_procs[i] = &default_gencfg_procs;
	gencfg_procs[0] = &rdonly_gencfg_procs;
	// Major type 29 (reserved next-hop indexes) has its own table, which
	// its start-up installs after this one.
	static const uint32_t unsupported[] = { 17, 29, 69, 70, 71, 73 };
	// These slots are cleared even if something was registered before, so a type among them has to
	// install its table after this function has run.
	for (uint32_t t : unsupported)
		gencfg_procs[t] = nullptr;
	// Set last, because the tree helpers test it before they touch the root.
	gencfg_ready = true;
}

void kern_gencfg_init(void *) { rts_gencfg_set_majortype_handler(GENCFG_MAJOR_KERNEL, &kern_gencfg_procs); }

} // namespace

SYSCTL_PROC(_kern, OID_AUTO, nmbgencfgblobs, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_kern_numblobs, "IU",
    "Maximum number of gencfg blobs allowed");
SYSCTL_PROC(_kern, OID_AUTO, gencfg_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_gencfg_blob_stats, "A",
    "Gencfg Stats");
SYSCTL_INT(_kern, OID_AUTO, gencfg_cfg2_peermask, CTLFLAG_RW, &gencfg_cfg2_peermask, 0,
    "Mark GENCFG_BLOB_CFG2 as peermask blob");
SYSCTL_INT(_kern, OID_AUTO, gencfg_logger_enable, CTLFLAG_RW, &gencfg_logger_enable, 0,
    "Enable logging of gencfg debugs");

SYSINIT(rts_gencfg, SI_SUB_IFSTATE, SI_ORDER_FIRST, rts_gencfg_init, nullptr);
// Runs second so that the kernel major's table replaces the default that rts_gencfg_init has just
// put in its slot.
SYSINIT(kern_gencfg, SI_SUB_IFSTATE, SI_ORDER_SECOND, kern_gencfg_init, nullptr);
