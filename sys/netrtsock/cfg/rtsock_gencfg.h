#ifndef _NETRTSOCK_RTSOCK_GENCFG_H_
#define _NETRTSOCK_RTSOCK_GENCFG_H_

// Configuration blobs: opaque configuration daemons hand the kernel under a
// major type, a minor type and a key (or a kernel id), stored here,
// replicated as ifstate type 39 and relayed to the engines. The kernel does
// not read the bytes. A blob may depend on other blobs; a depended-on blob
// that its owner deletes stays, delete-pending, until its last dependent
// lets go.
//
// Locks: none of their own; the store changes only under the routing
// socket's request serialisation and Giant.
#include "sys/mem_mgr.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct gencfg_msg_rec;
struct gencfg_peerinfo_rec;
struct malloc_type;
struct mbuf;
struct routecb;
struct rts_ifstate;

inline constexpr uint8_t IFS_TYPE_GENCFG = 39;
inline constexpr uint8_t RTS_GENCFG_VERSION = 105;

// Node and message flags.
inline constexpr uint32_t GENCFG_F_KERNEL_ID = 0x1;
inline constexpr uint32_t GENCFG_F_KEYED = 0x2;
inline constexpr uint32_t GENCFG_F_DEPINFO = 0x4;
inline constexpr uint32_t GENCFG_F_NO_PFE = 0x8;
inline constexpr uint32_t GENCFG_F_REPLICA = 0x10;
inline constexpr uint32_t GENCFG_F_DEPREF = 0x20;
inline constexpr uint32_t GENCFG_F_DEL_PENDING = 0x40;
inline constexpr uint32_t GENCFG_F_WALK_ALL = 0x80;
inline constexpr uint32_t GENCFG_F_WALK_MAJOR = 0x100;
inline constexpr uint32_t GENCFG_F_PEERS_ONLY = 0x200;
inline constexpr uint32_t GENCFG_F_PRIVATE = 0x400;
inline constexpr uint32_t GENCFG_F_DEL_BLOB = 0x800;
inline constexpr uint32_t GENCFG_F_DEL_DONE = 0x2000;
inline constexpr uint32_t GENCFG_F_SKIP_PENDING = 0x4000;
inline constexpr uint32_t GENCFG_F_DEL_REQ = 0x8000;
inline constexpr uint32_t GENCFG_F_LOCAL = 0x10000;
inline constexpr uint32_t GENCFG_F_BLOB_ATTR = 0x20000;
inline constexpr uint32_t GENCFG_F_PEERS_ADD = 0x40000;
inline constexpr uint32_t GENCFG_F_PEERS_DEL = 0x80000;
inline constexpr uint32_t GENCFG_F_PEERS_ALL = 0x200000;

// Dependency-entry flags.
inline constexpr uint8_t GENCFG_DEP_BY_ID = 0x1;
inline constexpr uint8_t GENCFG_DEP_BY_KEY = 0x2;
inline constexpr uint8_t GENCFG_DEP_COUNTED = 0x20;
inline constexpr uint8_t GENCFG_DEP_PENDING = 0x40;   // replies: the dependee is delete-pending
inline constexpr uint8_t GENCFG_DEP_TYPE_BLOB = 39;
inline constexpr uint8_t GENCFG_DEP_TYPE_MAX = 54;

// Peer-info flags and index choices.
inline constexpr uint8_t GENCFG_PEER_PFE = 0x1;
inline constexpr uint8_t GENCFG_PEER_IFD = 0x4;
inline constexpr uint8_t GENCFG_PEER_SLOT = 0x10;
inline constexpr uint32_t GENCFG_TYPE_DEFAULT = 0;
inline constexpr uint32_t GENCFG_TYPE_IFD = 1;
inline constexpr uint32_t GENCFG_TYPE_PEER_MASK = 2;

inline constexpr uint32_t GENCFG_MAJOR_PROXY = 1;
inline constexpr uint32_t GENCFG_BLOB_CFG2 = 4;
inline constexpr uint32_t GENCFG_MAJOR_FIREWALL = 15;
inline constexpr uint32_t GENCFG_MAJOR_BARRIER = 25;
inline constexpr uint32_t GENCFG_MAJOR_KERNEL = 38;
inline constexpr uint32_t GENCFG_N_MAJOR = 74;        // types 0..73 have their own slot
inline constexpr uint32_t GENCFG_SLOT_HIGH = 74;      // every type with bit 15 set
inline constexpr uint32_t GENCFG_N_SLOTS = 75;
inline constexpr uint32_t GENCFG_KEY_MAX = 255;
inline constexpr uint32_t GENCFG_SLOT_MAX = 23;
inline constexpr uint32_t GENCFG_PFE_MAX = 95;


// One dependency of a node.
struct gencfg_depinfo {
	uint8_t flags;
	uint8_t dep_type;
	uint16_t major;
	uint16_t minor;
	struct gencfg *ref;      // the resolved dependee of a counted entry
	uint32_t keylen;
	uint8_t *key;            // M_GENCFG
};

// The key-tree key: major, minor, the key bytes, one zero byte.
struct __attribute__((packed)) gencfg_key {
	uint16_t major;
	uint16_t minor;
	uint8_t key[];
};
static_assert(sizeof(struct gencfg_key) == 4);

struct gencfg {
	void *gc_blob;
	struct rts_ifstate *gc_ifstate;
	uint32_t gc_kernel_id;
	uint16_t gc_ndeps;
	struct gencfg_depinfo *gc_depinfo;
	uint8_t gc_subs_pending;
	uint32_t gc_flags;
	uint32_t gc_bloblen;
	uint16_t gc_major;
	uint16_t gc_minor;
	struct {
		struct patnode_ext node;
		const struct gencfg_key *key;
	} gc_patnode;
	uint8_t gc_npeers;
	uint8_t gc_keylen;
	uint16_t gc_blob_version;
	struct gencfg_peerinfo_rec *gc_peerinfo;
	uint32_t gc_refcnt;
	void *gc_stats;
	const struct mem_mgr *gc_mem_mgr;
	struct gencfg_key *gc_keyrec;   // M_GENCFG, gc_keylen + 5 bytes; null when not keyed
};
typedef struct gencfg gencfg_t;

// A major type's handlers; an empty add, change, delete or get-next slot
// makes the operation unsupported for the type.
struct gencfg_procs_t {
	gencfg_t *(*gencfg_proc_get)(const struct gencfg_msg_rec *m);
	gencfg_t *(*gencfg_proc_getnext)(gencfg_t *node, const struct gencfg_msg_rec *m);
	int (*gencfg_proc_add)(gencfg_t *node, const struct gencfg_msg_rec *m, const struct gencfg_procs_t *t);
	int (*gencfg_proc_change)(gencfg_t *node, const struct gencfg_msg_rec *m);
	int (*gencfg_proc_delete)(gencfg_t *node, const struct gencfg_msg_rec *m, const struct gencfg_procs_t *t,
	    int flags);
	int (*gencfg_proc_log)(char *buf, int size, void *blob, uint32_t len);
};
extern const struct gencfg_procs_t *gencfg_procs[GENCFG_N_SLOTS];
extern const struct gencfg_procs_t default_gencfg_procs, rdonly_gencfg_procs, kern_gencfg_procs;

// Per-major-type statistics.
struct gencfg_blob_stats_row {
	uint32_t adds, deletes, changes, pending;
	uint32_t data_size, total_size, extmem_size;
};
extern struct gencfg_blob_stats_row gencfg_blob_stats[GENCFG_N_SLOTS];
extern uint32_t nmbgencfgblobs;
extern int gencfg_logger_enable;
// The store's failures are logged only while kern.gencfg_logger_enable is
// set (the errors are returned all the same).
#define GENCFG_LOG(...)                                                                                      \
	do {                                                                                                 \
		if (gencfg_logger_enable)                                                                    \
			log(LOG_DEBUG, __VA_ARGS__);                                                         \
	} while (0)
extern int gencfg_cfg2_peermask;

uint32_t gencfg_slot(uint32_t major);
int rts_gencfg_get_scope(uint32_t flags);
bool gencfg_on_replica(void);
bool gencfg_peermask_blob(uint32_t major);
const char *rts_gencfg_majortype(uint32_t major);
// A printable key ("0X 01 02 ", "(trunc) 0X ..." past 32 bytes, or
// "(kid:) 0X%08X" without key) into buf.
const char *gencfg_print_key(const gencfg_t *node, char *buf, size_t size);
const char *gencfg_print_msg_key(const struct gencfg_msg_rec *m, char *buf, size_t size);

int rts_gencfg_set_majortype_handler(uint32_t major, const struct gencfg_procs_t *table);
gencfg_t *gencfg_get(const struct gencfg_msg_rec *m);
gencfg_t *gencfg_getnext(gencfg_t *node, const struct gencfg_msg_rec *m);
gencfg_t *gencfg_getnext_patricia(gencfg_t *node, const struct gencfg_msg_rec *m);
int gencfg_add(gencfg_t *node, const struct gencfg_msg_rec *m, const struct gencfg_procs_t *t);
int gencfg_change(gencfg_t *node, const struct gencfg_msg_rec *m);
int gencfg_delete(gencfg_t *node, const struct gencfg_msg_rec *m, const struct gencfg_procs_t *t, int flags);
int kern_gencfg_register_handler(uint32_t minor, int (*handler)(int op, const struct gencfg_msg_rec *m, uint32_t minor));

gencfg_t *gencfg_node_alloc(void);
// Frees a node and counts its delete; discard frees one never added.
void gencfg_free(gencfg_t *node);
void gencfg_discard(gencfg_t *node);
int gencfg_blob_alloc(const struct gencfg_msg_rec *m, bool has_alloc_type, gencfg_t *node, void **handle);
int gencfg_blob_change(const struct gencfg_msg_rec *m, bool has_alloc_type, gencfg_t *node);
int gencfg_dependency_change(gencfg_t *node, const struct gencfg_msg_rec *m);
void gencfg_decrement_dep_refcount(gencfg_t *node);
void gencfg_update_stats(gencfg_t *node, int kind, uint32_t old_len, const struct mem_mgr *old_mgr);
uint32_t gencfg_blob_stats_total_size(const gencfg_t *node);
uint32_t gencfg_blob_external_stored(const struct mem_mgr *mgr);
// The dependee an entry names: a blob (type 39) or the proxy of a kernel
// object (rtsock_gencfg_proxy.cc), or null.
gencfg_t *gencfg_dep_lookup(struct gencfg_depinfo *e);
gencfg_t *gencfg_proxy_lookup(struct gencfg_depinfo *e);
// The entry's key becomes its proxy's whole key: 0 or ENOMEM.
int gencfg_copy_kernel_depinfo(struct gencfg_depinfo *e, const gencfg_t *proxy);
// The ifstate record of the kernel object a proxy's entry names, or null.
struct rts_ifstate *gencfg_object_ifstate(const struct gencfg_depinfo *e);
// The delete of an object blobs may depend on: a device (0), unit (1),
// family (2), bridge domain (46) or interface binding (47).
inline constexpr int GENCFG_DEP_BD = 46, GENCFG_DEP_IFBD = 47;
void gencfg_proxy_mark_delete(int kind, void *obj);
struct rts_ifstate *rts_gencfg_get_ifstate(uint32_t major, uint32_t minor, uint32_t flags, uint32_t kernel_id,
    const uint8_t *key, uint32_t keylen);
// The node at a kernel id, including one removed whose record is still
// read (null then); the id returns when the record goes.
void gencfg_id_release(uint32_t kernel_id);

// A node's statistics area: what the engines returned and the baseline
// the daemon stored (rtsock_gencfg_stats_msg.cc, message type 86).
struct gencfg_stats_area {
	uint8_t *stats;
	uint8_t *base;
	uint32_t stats_len;
	uint32_t base_len;
};
void gencfg_stats_area_free(gencfg_t *node);
// The statistics reply of a node: its length (64, the peer entries, then
// key, statistics and baseline each padded to 4), its image in b (len
// bytes; returns the length written) and a routing-socket chain holding it
// (0, E2BIG past 16-bit offsets, ENOMEM or ENOBUFS).
uint32_t rts_gencfg_stats_mlen(const gencfg_t *node);
uint32_t rts_gencfg_stats_mput(int op, uint32_t seq, uint8_t kind, const gencfg_t *node, uint8_t *b, uint32_t len);
int rts_gencfg_stats_mput_chain(int op, uint32_t seq, uint8_t kind, const gencfg_t *node, struct mbuf **mp);
// The engines' fetch of a blob's counters into its area (ops 4 and 6),
// which the engine layer installs: 0 or an errno; the node is still
// valid when it returns 0. Without it there is no engine to ask.
extern int (*gencfg_stats_fetch_hook)(int op, uint8_t kind, uint16_t version, gencfg_t *node);
int rts_gencfg_statsmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);

// The message handler and reply builder (rtsock_gencfg_msg.cc).
int rts_gencfgmproc(void *member, struct mbuf **replies, struct routecb *rtcb);
// The blob's bytes, read through the node's memory manager, as the
// record's blob member (left empty when no buffer or read can be had).
void rts_gencfg_msg_put_blob(struct gencfg_msg_rec *m, const gencfg_t *node, struct mbuf **chain);
int rts_gencfgmput(int op, uint32_t seq, const gencfg_t *node, struct mbuf **list);
// The peer entries a message's major type stores: a peer-mask type folds
// slot and engine entries into one mask entry, another type expands a mask
// into entries. 0 or an errno; *out (M_GENCFG) and *n the result.
int gencfg_process_peerinfo(const struct gencfg_msg_rec *m, struct gencfg_peerinfo_rec **out, uint8_t *n);

// The topic (subscription bit 32): adds (1), changes (2) and deletes (3).
extern int rts_gencfg_listeners;
typedef void rts_gencfg_listener_fn(void *arg, int op, const gencfg_t *node);
int rts_gencfg_register(int unregister, rts_gencfg_listener_fn *cb, void *arg);
void rts_gencfg_report(int op, const gencfg_t *node);

// Ifstate type 39 (rtsock_gencfg_ifstate.cc).
void rts_gencfg_ifstate_attach(gencfg_t *node);
void rts_gencfg_ifstate_change(gencfg_t *node);
void rts_gencfg_ifstate_detach(gencfg_t *node);
// The live node of a type-39 record, or null once deleted.
// A peer-set change queued on a node's record (substructure kind 37): the
// peers that gain, lose and keep the blob.
inline constexpr uint8_t GENCFG_PEER_SUBS_KIND = 37;
struct gencfg_peer_subs_data {
	uint32_t added[4], removed[4], kept[4];
};
struct rts_substruct_node;
// Built from the new peer entries against the node's (kept peers only
// with keep); sets gc_subs_pending bit 0. Null on failure (logged).
struct rts_substruct_node *gencfg_add_peer_info_substruct(const struct gencfg_peerinfo_rec *peers, uint32_t npeers,
    gencfg_t *node, int keep);
void gencfg_peerinfo_subs_op_done(struct rts_substruct_node *sn, int op, int force);
void gencfg_peer_subs_discard(struct rts_substruct_node *sn);
// Queues it as a change on the node's record (or drops it without one).
int rts_gencfg_ifstate_substruct(gencfg_t *node, struct rts_substruct_node *sn);
// The first queued change's masks on a record, or null.
const struct gencfg_peer_subs_data *rts_gencfg_peer_subs_data(struct rts_ifstate *ifs);
// The ifstate record of an entry's dependee (its node's, or the kernel
// object's the entry names), or null when there is none yet.
struct rts_ifstate *rts_gencfg_dependency_ifstate(const gencfg_t *node, const struct gencfg_depinfo *e);
gencfg_t *rts_gencfg_ifstate_node(struct rts_ifstate *ifs);
// A deleted blob's node as its record's delete identity keeps it: a view
// (its data stays the record's) valid while the record lives; 0 or ENOENT.
int rts_gencfg_ident_cp(struct rts_ifstate *ifs, gencfg_t *out);
// Removes a node no longer in the key tree: told, retired, its own
// references released, freed.
void gencfg_remove(gencfg_t *node);

#endif
