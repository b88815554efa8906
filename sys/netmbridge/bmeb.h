#ifndef _NETMBRIDGE_BMEB_H_
#define _NETMBRIDGE_BMEB_H_

// The management bridge: a small software Ethernet switch joining the
// virtual management interface, the physical management port, the stack
// ports and user space. Clients register; a frame received from one is
// parsed into the handle's packet context, given a next hop by the
// forwarding database and handed to the output callback of another.
#include "sys/net/tree/patricia.h"
#include "sys/netmbridge/bmeb_platform.h"
#include "sys/sys/types.h"

struct ifd_t;
struct mbuf;
struct mtx;

inline constexpr int BMEB_MAX_CLIENTS = 32;
inline constexpr int BMEB_MAX_NH = 64;
inline constexpr int BMEB_INDIR_SLOTS = 34;
inline constexpr int BMEB_INDIR_MEMBERS = 4;
inline constexpr int BMEB_FLOOD_MEMBERS = 30;
inline constexpr int BMEB_NH_FIRST_INDIR = 2;
inline constexpr int BMEB_NH_FIRST_DIRECT = BMEB_NH_FIRST_INDIR + BMEB_INDIR_SLOTS;
inline constexpr int BMEB_DBG_RECS = 20;
inline constexpr int BMEB_FDB_DEBUG = 32;
inline constexpr int BMEB_NAME_LEN = 32;
inline constexpr int BMEB_ETHER_ADDR_LEN = 6;

// Frame types the bridge recognises.
inline constexpr uint16_t BMEB_ETHERTYPE_TNP = 0x8850;
inline constexpr uint16_t BMEB_ETHERTYPE_8851 = 0x8851;
inline constexpr uint16_t BMEB_ETHERTYPE_MIM = 0x8852;
inline constexpr uint16_t BMEB_ETHERTYPE_8021AD = 0x88a8;
inline constexpr uint16_t BMEB_ETHERTYPE_VLAN = 0x8100;
inline constexpr uint16_t BMEB_ETHERTYPE_IP = 0x0800;
inline constexpr uint16_t BMEB_ETHERTYPE_ARP = 0x0806;
inline constexpr uint8_t BMEB_IPPROTO_TTP = 84;
inline constexpr uint8_t BMEB_TNP_PROTO_HELLO = 1;
inline constexpr uint8_t BMEB_TNP_PROTO_TTP = 5;
inline constexpr uint16_t BMEB_VLAN_NONE = 0xffff;
inline constexpr uint16_t BMEB_VLAN_RSVD_A = 4092;
inline constexpr uint16_t BMEB_VLAN_RSVD_B = 4093;

// Client types and interface kinds.
inline constexpr uint32_t BMEB_CLIENT_IFD = 1;
inline constexpr uint32_t BMEB_CLIENT_PROTO = 2;
inline constexpr uint32_t BMEB_IFD_VIRTUAL_BME = 2;
inline constexpr uint32_t BMEB_IFD_PHYS_BME = 3;
inline constexpr uint32_t BMEB_IFD_VCP = 4;

// Role flags: each names a special next-hop slot that points at the client.
inline constexpr uint32_t BMEB_CF_LOCAL = 0x01;
inline constexpr uint32_t BMEB_CF_TTP_DIR2 = 0x02;
inline constexpr uint32_t BMEB_CF_TTP_DIR3 = 0x04;
inline constexpr uint32_t BMEB_CF_MVLAN_A = 0x08;
inline constexpr uint32_t BMEB_CF_MVLAN_B = 0x10;
inline constexpr uint32_t BMEB_CF_RSVD_A = 0x20;
inline constexpr uint32_t BMEB_CF_RSVD_B = 0x40;
inline constexpr uint32_t BMEB_CF_FDB_FORWARD = 0x80;
inline constexpr uint32_t BMEB_CF_NO_FDB = 0x100;

// Next-hop types.
inline constexpr uint8_t BMEB_NH_DIRECT = 1;
inline constexpr uint8_t BMEB_NH_INDIRECT = 2;
inline constexpr uint8_t BMEB_NH_FLOOD = 3;
inline constexpr uint8_t BMEB_NH_DEAD = 4;

// Stack-port and device-route update codes.
inline constexpr int BMEB_UPDATE_ADD = 1000;
inline constexpr int BMEB_UPDATE_DELETE = 1001;
inline constexpr int BMEB_UPDATE_CHANGE = 1002;

// Drop reasons of the dropped-frame records.
inline constexpr uint32_t BMEB_DROP_FDB_MISS = 1;
inline constexpr uint32_t BMEB_DROP_NH_FAIL = 2;
inline constexpr uint32_t BMEB_DROP_LOOP = 3;
inline constexpr uint32_t BMEB_DROP_MTU = 4;
inline constexpr uint32_t BMEB_DROP_REWRITE = 5;
inline constexpr uint32_t BMEB_DROP_DEAD = 6;

// Per-protocol counter indexes.
enum bmeb_proto_idx {
	BMEB_PSTAT_OTHER, BMEB_PSTAT_IPV4, BMEB_PSTAT_TNP, BMEB_PSTAT_ARP, BMEB_PSTAT_ICMP, BMEB_PSTAT_TTP,
	BMEB_PSTAT_MIM, BMEB_PSTAT_8021AD, BMEB_PSTAT_COUNT
};

// The fourteen counters of the handle and of every client, in order.
struct bmeb_stats {
	uint64_t rx_pkts, tx_pkts, rx_bytes, tx_bytes, rx_errors, cb_failures, mim_pkts, fdb_misses, nh_failures,
	    loops, mtu_drops, rewrite_failures, dead_nh_drops, inactive_hello_drops;
};

struct bmeb_key {
	uint8_t mac[BMEB_ETHER_ADDR_LEN];
	uint16_t l2_type;
	uint32_t spare;
	uint32_t l3_addr;
};

struct bmeb_client;
typedef int bmeb_output_fn(void *ctx, struct mbuf *m, void *arg);
typedef void bmeb_notify_fn(struct bmeb_client *client, void *arg, int event);

struct bmeb_client_info {
	uint32_t type;
	bmeb_output_fn *output;
	void *ctx;
	bmeb_notify_fn *notify;
	void *notify_arg;
	uint32_t roles;
	uint32_t mtu;
	char name[BMEB_NAME_LEN];
	union {
		struct {
			uint16_t ifd_index;
			uint32_t kind;
			uint8_t mim;
			uint8_t mim_dmac[BMEB_ETHER_ADDR_LEN];
			struct bmeb_key key;
		} ifd;
		struct {
			struct bmeb_key key;
			uint32_t proto_id;
			uint8_t spare[8];
			uint32_t proto_num;
		} proto;
	} u;
};

struct bmeb_client {
	uint32_t cid;
	struct bmeb_client_info info;
	uint32_t last_ttp_dir;
	struct bmeb_stats stats;
	uint32_t pullups;
	uint64_t rx_proto[BMEB_PSTAT_COUNT];
	uint64_t tx_proto[BMEB_PSTAT_COUNT];
};

// The parsed view of the frame being switched.
struct bmeb_pkt_ctx {
	uint8_t dmac[BMEB_ETHER_ADDR_LEN];
	uint8_t smac[BMEB_ETHER_ADDR_LEN];
	uint8_t bcast;
	uint8_t mim;
	uint8_t dtagged;
	uint8_t l3_parsed;
	uint8_t ad;
	uint8_t rsvd_vlan;
	uint16_t ether_type;
	uint16_t vlan;
	uint16_t l3_proto;
	uint8_t ttp;
	uint8_t ttp_dir;
	uint32_t in_cid;
	uint8_t remote_member;
	int32_t nh_idx;
};

inline constexpr uint8_t BMEB_TTP_DIR_UNKNOWN = 1;

struct bmeb_dbg_rec {
	struct bmeb_pkt_ctx ctx;
	uint32_t count;
	uint32_t reason;
};

// The value of debug.bmeb_trace.
struct bmeb_trace_op {
	uint32_t flags;
	uint8_t smac[BMEB_ETHER_ADDR_LEN];
	uint8_t dmac[BMEB_ETHER_ADDR_LEN];
	uint8_t cid;
	uint32_t dbg_flags;
};
static_assert(sizeof(struct bmeb_trace_op) == 24, "the trace option is 24 bytes");
static_assert(__builtin_offsetof(struct bmeb_trace_op, dbg_flags) == 20, "debug flags follow the filter");
inline constexpr uint32_t BMEB_TRACE_SMAC = 0x1;
inline constexpr uint32_t BMEB_TRACE_DMAC = 0x2;
inline constexpr uint32_t BMEB_TRACE_CID = 0x4;
inline constexpr uint32_t BMEB_DBG_RESET_RECS = 0x1;
inline constexpr uint32_t BMEB_DBG_RESET_TRACE = 0x2;

struct bmeb_log_elem {
	uint32_t sec, usec;
	uint32_t count;
	uint32_t len;
	char text[129];
};

struct bmeb_log_mod {
	uint32_t spare;
	uint32_t next;
	uint32_t capacity;
	uint32_t wrapped;
	struct bmeb_log_elem *elems;
};
inline constexpr uint32_t BMEB_LOG_ELEMS = 1024;

struct bmeb_fdb_entry {
	struct patnode node;
	uint8_t mac[BMEB_ETHER_ADDR_LEN];
	uint16_t vlan;
	uint32_t l3_addr;
	uint16_t l2_type;
	uint8_t spare;
	uint8_t is_static;
	int32_t nh_idx;
	struct bmeb_client *client;
	uint32_t hits;
	uint32_t sec, usec;
};

struct bmeb_fdb {
	struct patroot untagged;
	struct patroot tagged;
	int32_t *remote_member;
	struct bmeb_fdb_entry *debug[BMEB_FDB_DEBUG];
	uint32_t debug_count;
};

struct bmeb_indir_member {
	uint8_t mac[BMEB_ETHER_ADDR_LEN];
	int16_t cid;
};

struct bmeb_indir_rec {
	uint16_t active;
	uint16_t count;
	struct bmeb_indir_member members[BMEB_INDIR_MEMBERS];
};

struct bmeb_nh {
	uint8_t in_use;
	uint8_t type;
	uint8_t index;
	uint8_t valid;
	int32_t words[BMEB_FLOOD_MEMBERS + 1];   // direct: [1] client id; indirect: [1] slot; flood: [1..30]
};

enum bmeb_nht_slot {
	NHT_SLOT_LOCAL, NHT_SLOT_TTP2, NHT_SLOT_TTP3, NHT_SLOT_FLOOD, NHT_SLOT_DEAD, NHT_SLOT_MVLAN_FROM_A,
	NHT_SLOT_MVLAN_FROM_B, NHT_SLOT_RSVD_FROM_B, NHT_SLOT_RSVD_OTHER, NHT_SLOT_COUNT
};

struct bmeb_nht {
	struct bmeb_indir_rec indir[BMEB_INDIR_SLOTS];
	int32_t indir_nh[BMEB_INDIR_SLOTS];
	uint32_t active_indir;
	int32_t slots[NHT_SLOT_COUNT];
	uint32_t spare;
	uint32_t direct_count;
	int32_t active_bmn;
	struct bmeb_nh nh[BMEB_MAX_NH];
	uint32_t allocated;
};

struct bmeb_handle {
	struct bmeb_client *clients[BMEB_MAX_CLIENTS];
	struct mtx *lock;
	void *update_vector;
	int32_t my_slot_id;
	int32_t my_alt_slot_id;
	uint32_t devrt_cid;
	uint32_t self_member_id;
	struct bmeb_fdb *fdb;
	struct bmeb_nht *nht;
	struct bmeb_pkt_ctx ctx;
	uint32_t virtual_bme_bcast;
	uint16_t fpc_per_member;
	uint16_t member_per_vc;
	uint32_t client_count;
	struct bmeb_stats stats;
	struct bmeb_dbg_rec dbg_recs[BMEB_DBG_RECS];
	uint16_t dbg_rec_idx;
	uint8_t dbg_rearm;
	struct bmeb_log_mod *log_mod;
	struct bmeb_log_mod *trace_mod;
	uint8_t trace_op[20];
	uint32_t dbg_flags;
	uint8_t devrt_registered;   // the device-route client ids are ours to give back
};

extern struct bmeb_handle *kernel_bmeb_h;
extern uint8_t virtual_bme_mac_addr[BMEB_ETHER_ADDR_LEN];
extern const uint8_t bmeb_bcast_mac[BMEB_ETHER_ADDR_LEN];
extern int bmeb_pkt_dump;
extern struct bmeb_log_mod bmeb_err_mod, bmeb_trace_mod;

// Published entry points.
extern int (*bmeb_register_fptr)(struct bmeb_handle *h, const struct bmeb_client_info *info);
extern int (*bmeb_deregister_fptr)(struct bmeb_handle *h, uint32_t cid);
extern bmeb_rx_fn *bmeb_rx_fptr;
extern int (*bmeb_cinfo_update_fptr)(struct bmeb_handle *h, uint32_t cid, const struct bmeb_client_info *info);
extern int (*bmeb_vcp_mim_update_fptr)(struct bmeb_handle *h, uint32_t cid, int code, const uint8_t *mac);
extern void (*bmeb_cinfo_dump_fptr)(const struct bmeb_client_info *info, uint32_t cid);

// Registry.
int bmeb_register(struct bmeb_handle *h, const struct bmeb_client_info *info);
int bmeb_deregister(struct bmeb_handle *h, uint32_t cid);
int bmeb_cinfo_update(struct bmeb_handle *h, uint32_t cid, const struct bmeb_client_info *info);
int bmeb_client_info_check(const struct bmeb_client_info *info);
struct bmeb_client *bmeb_get_client(struct bmeb_handle *h, uint32_t cid);
struct bmeb_client *bmeb_client_lookup_by_ifd_idx(struct bmeb_handle *h, uint16_t ifd_index);
struct bmeb_client *bmeb_proto_client_lookup(struct bmeb_handle *h, uint32_t proto_id);
struct bmeb_client *bmeb_get_virtual_bme_client(struct bmeb_handle *h);
struct bmeb_client *bmeb_get_phys_bme_client(struct bmeb_handle *h);
void bmeb_delete_client(struct bmeb_handle *h, struct bmeb_client **client);
int bmeb_active_bmn_change(struct bmeb_handle *h, uint16_t ifd_index);
int bmeb_set_active_bmn(struct bmeb_handle *h);
int bmeb_set_update_handle(int type, struct bmeb_handle *h, const uint32_t *ids);
void *bmeb_get_update_vector(struct bmeb_handle *h);
struct mtx *bmeb_get_lock_data(struct bmeb_handle *h);
int bmeb_set_lock_data(struct bmeb_handle *h, struct mtx *lock);
struct bmeb_handle *bmeb_lib_init(void);
void bmeb_lib_fini(struct bmeb_handle *h);
const uint8_t *bmeb_client_mac(const struct bmeb_client *c);

// Environment services.
void *bmeb_malloc(size_t len);
void bmeb_free(void *p);
int bmeb_lock_init(struct bmeb_handle *h);
int bmeb_lock(struct bmeb_handle *h);
int bmeb_unlock(struct bmeb_handle *h);
int bmeb_is_ifd(uint16_t ifd_index);
void bmeb_panic(const char *text);
void _bmeb_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void bmeb_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
extern int bmeb_platf_debug;

// Log, trace and debug records.
void bmeb_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void bmeb_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int bmeb_log_mod_init(struct bmeb_log_mod *mod, uint32_t count);
void bmeb_log_mod_clear(struct bmeb_log_mod *mod);
void bmeb_trace_mod_reset(void);
int bmeb_debug_mod_init(struct bmeb_handle *h);
void bmeb_set_trace_options(struct bmeb_handle *h, const struct bmeb_trace_op *op);
void bmeb_debug_trace_module_update(struct bmeb_handle *h);
void bmeb_debug_info_update(struct bmeb_handle *h, uint32_t reason);
void bmeb_dbg_flag_proc(struct bmeb_handle *h);
void bmeb_debug_cinfo_dump(const struct bmeb_client_info *info, uint32_t cid);
void bmeb_mem_dump(const uint8_t *data, int len, const char *label);
// The last line of a log (null when it is empty), for readers of the rings.
const struct bmeb_log_elem *bmeb_log_last(const struct bmeb_log_mod *mod);

// Packet environment.
int bmeb_env_prepare_pkt_context(struct mbuf **mp, struct bmeb_pkt_ctx *ctx, struct bmeb_client *in);
struct mbuf *bmeb_env_add_mim_header(struct mbuf **mp, const uint8_t *dmac, const uint8_t *smac);
int bmeb_env_do_pkt_rewrite_if_required(uint16_t ether_type, struct mbuf **mp, const uint8_t *mac);
int bmeb_env_strip_pkt(struct mbuf *m, int from_end, int len);
struct mbuf *bmeb_env_pkt_clone(struct mbuf *m);
void bmeb_env_pkt_drop(struct mbuf *m);
uint32_t bmeb_env_pkt_len(const struct mbuf *m);
bool bmeb_env_ethertype_macinmac(const struct mbuf *m);
uint16_t bmeb_env_get_pkt_vlan_tag(const struct mbuf *m);
bool bmeb_env_pkt_svlan_tagged(const struct mbuf *m);
inline constexpr int bmeb_env_ether_hdr_len() { return 14; }
inline constexpr int bmeb_env_ether_svlan_hdr_len() { return 22; }
void bmeb_env_usr_space_vcp_mac_fill(uint8_t *mac);
void bmeb_env_ts(uint32_t *sec, uint32_t *usec);

// Forwarding database and next hops.
int bmeb_fdb_init(struct bmeb_handle *h);
void bmeb_fdb_fini(struct bmeb_handle *h);
int bmeb_nh_init(struct bmeb_handle *h);
void bmeb_nh_fini(struct bmeb_handle *h);
int32_t bmeb_fdb_lookup(struct bmeb_handle *h, struct bmeb_client *in, int *local);
int32_t bmeb_rcv_nh_proc(struct bmeb_handle *h);
struct bmeb_nh *bmeb_get_new_nh(struct bmeb_nht *nht);
int32_t bmeb_set_dir_nh(struct bmeb_handle *h, struct bmeb_client *c);
struct bmeb_nh *bmeb_get_nh(struct bmeb_nht *nht, int32_t index);
int32_t bmeb_get_nhidx_by_cid(struct bmeb_nht *nht, uint32_t cid, uint8_t type);
int32_t bmeb_dir_nh_index_client(struct bmeb_handle *h, struct bmeb_client *c);
struct bmeb_client *bmeb_dir_nh_get_client(struct bmeb_handle *h, int32_t index);
struct bmeb_client *bmeb_indir_nh_get_client(struct bmeb_handle *h, int32_t index, uint8_t *mac);
int bmeb_spl_nh_update(struct bmeb_handle *h, struct bmeb_client *c);
void bmeb_nh_client_deinit(struct bmeb_handle *h, struct bmeb_client *c);
void bmeb_nh_flood_update(struct bmeb_handle *h, struct bmeb_client *c, int add);
int bmeb_registration_fdb_update(struct bmeb_handle *h, struct bmeb_client *c, int mode);
void bmeb_fdb_client_deinit(struct bmeb_handle *h, struct bmeb_client *c);
int bmeb_fdb_mac_op(int op, const void *addr, int len, struct bmeb_handle *h);
int bmeb_indir_nh_list_update(struct bmeb_nht *nht, uint32_t slot, int32_t cid, int add, const uint8_t *mac);
int bmeb_nh_indir_update(struct bmeb_handle *h, const uint8_t *mac, uint32_t slot, int add, uint16_t ifd_index);
int bmeb_l3_nbr_table_update(struct bmeb_handle *h, const uint8_t *mac, uint32_t l3_addr, int add,
    uint16_t ifd_index);
int bmeb_fdb_self_entry_update(struct bmeb_handle *h, uint32_t slot, uint32_t l3_addr);
int bmeb_devrt_init(struct bmeb_handle *h);
void bmeb_devrt_fini(struct bmeb_handle *h);
int bmeb_fdb_devrt_update(struct bmeb_handle *h, uint32_t member, uint32_t slot, uint16_t ifd_index, int code);
int bmeb_vcp_mim_update(struct bmeb_handle *h, uint32_t cid, int code, const uint8_t *mac);
int bmeb_has_src_mac_not_expired(struct bmeb_handle *h, const uint8_t *mac, uint32_t cid);
struct bmeb_fdb_entry *bmeb_fdb_find(struct bmeb_handle *h, uint16_t vlan, const uint8_t *mac);

// Receive and switching.
int bmeb_rx(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg);
int bmeb_dcp_rx(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg);
int bmeb_tvp_rx(struct mbuf *m, struct bmeb_handle *h, uint32_t cid, void *arg);
void bmeb_proto_stats_update(struct bmeb_handle *h, struct bmeb_client *in, struct bmeb_client *out);

// Kernel entry points.
int bmeb_kernel_register_ifd(uint32_t kind, struct ifd_t *ifd, const uint8_t *mac, uint32_t mtu,
    bmeb_output_fn *output, uint32_t roles);
int bmeb_kernel_deregister(int cid);
int bmeb_kernel_rx_pkt(struct mbuf *m, int cid, void *arg);
int bmeb_kernel_fdb_mac_op(int op, const void *addr, int len);
int bmeb_zkernel_init(void);

#endif
