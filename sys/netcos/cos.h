#ifndef _NETCOS_COS_H_
#define _NETCOS_COS_H_

// Class-of-service objects the daemon configures through the routing
// socket: the tables, the per-unit binding record and the listeners told
// of every change. No lock of their own: the routing socket's serialisation.
#include "sys/netcos/cos_wire.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/sys/malloc.h"
#include "sys/sys/queue.h"

MALLOC_DECLARE(M_COS);

struct cos_class_table_t {
	LIST_ENTRY(cos_class_table_t) link;
	uint16_t id, class_type, count;
	struct cos_class_entry *entries;
	uintptr_t ifs;
};

struct cos_fragmap_table_t {
	LIST_ENTRY(cos_fragmap_table_t) link;
	uint16_t id, count;
	struct cos_fragmap_entry *entries;
	uintptr_t ifs;
};

struct cos_red_profile_t {
	LIST_ENTRY(cos_red_profile_t) link;
	uint16_t id, count;
	struct cos_red_point *entries;
	uintptr_t ifs;
};

struct cos_rewrt_table_t {
	LIST_ENTRY(cos_rewrt_table_t) link;
	uint16_t id, rewrite_type, count;
	struct cos_rewrt_entry *entries;
	uintptr_t ifs;
};

struct cos_slot {
	uint16_t id, value;
	uintptr_t ifs;
};

// A queue entry of a scheduler policy: the message's fields, the first
// 16-bit value widened.
struct cos_policy_queue_t {
	uint64_t value;
	uint32_t w[5];
	uint32_t h0;
	uint16_t h[2];
	uint16_t pair[4][2];
	uint16_t t[2];
	uint8_t kind;
};

struct cos_policy_t {
	int32_t ifd_index, ifl_index, vc_index;
	uint32_t policy_id, asid, policy_type, service, instance;
	uint64_t rate[COS_POL_NRATES];   // guaranteed, delay buffer, delay time, remaining x3
	uint8_t rshape_type, rdb_type;
	uint32_t excess_type;
	uint64_t excess_rate;
	uint32_t queue_count, as_count;
	uint16_t cos_flags;
	struct cos_policy_queue_t *queues;
	uintptr_t ifs;
};
// A unit's input policer and output shaper; units of the daemon's choosing.
struct cos_policer_t {
	uint32_t ifl_index, bandwidth, burst;
	uintptr_t ifs;
};
struct cos_shaper_t {
	uint32_t ifl_index, bandwidth, burst;
	uintptr_t ifs;
};

struct cos_info_t {
	struct cos_info_t *next;   // ascending ifl index
	struct cos_info_t **pprev; // the link that points here
	uint32_t ifl_index;
	struct cos_slot class_map[COS_CLASS_TYPES];
	struct cos_slot rewrite_map[COS_CLASS_TYPES][COS_REWRITE_PROTOS];
	uint16_t fragmap_id;
	uintptr_t fragmap_ifs;
	struct cos_policy_t *policy, *policy3;
	struct cos_policy_t *vc_policy[COS_VC_MAX];
	struct cos_policer_t *policer;
	struct cos_shaper_t *shaper;
};

struct cos_fab_table_t {
	uint16_t count;
	struct cos_fab_entry *entries;
	uintptr_t ifs;
};

struct cos_fcq_block {
	uint16_t count;
	struct cos_fcq_entry entries[];
};

struct cos_global_cont {
	uintptr_t ifs;
	struct cos_fcq_block *block;
	uint8_t plp_copy, tri_color, plp_copy_all;
};

LIST_HEAD(cos_class_list_head, cos_class_table_t);
LIST_HEAD(cos_fragmap_list_head, cos_fragmap_table_t);
LIST_HEAD(cos_red_list_head, cos_red_profile_t);
LIST_HEAD(cos_rewrt_list_head, cos_rewrt_table_t);
extern struct cos_class_list_head cos_class_list;
extern struct cos_fragmap_list_head cos_fragmap_list;
extern struct cos_red_list_head cos_red_list;
extern struct cos_rewrt_list_head cos_rewrt_list;
extern struct cos_fab_table_t cos_fab_table;
extern struct cos_global_cont *cos_global;

// What a report names; the fields a topic does not use are zero.
struct cos_report {
	uint32_t ifl_index;
	uint16_t id, class_type, count;
	const void *table;
	uint16_t proto;   // rewrite bindings
};

typedef int cos_listener_t(void *arg, int op, const struct cos_report *r);
struct cos_listener_entry {
	cos_listener_t *cb;
	void *arg;
};
inline constexpr int COS_LISTENERS_MAX = 8;

enum cos_topic { COS_T_INFO, COS_T_FABRIC, COS_T_CLASS, COS_T_FRAGMAP, COS_T_POLICY, COS_T_RED, COS_T_REWRT,
	COS_T_POLICER, COS_T_SHAPER, COS_T_GLOBAL, COS_NTOPICS };

// Each topic's listeners {callback, user data} in the order they came, and
// their count; register (remove 0) appends, refused with 0 when full;
// remove closes the gap, 0 when the pair is absent; 1 on success.
extern struct cos_listener_entry rts_cos_info_reporters[COS_LISTENERS_MAX];
extern int rts_cos_info_listeners;
int rts_cos_info_register(int remove, cos_listener_t *cb, void *arg);
extern struct cos_listener_entry rts_cos_fabric_reporters[COS_LISTENERS_MAX];
extern int rts_cos_fabric_listeners;
int rts_cos_fabric_register(int remove, cos_listener_t *cb, void *arg);
extern struct cos_listener_entry rts_cos_class_reporters[COS_LISTENERS_MAX];
extern int rts_cos_class_listeners;
int rts_cos_class_register(int remove, cos_listener_t *cb, void *arg);
extern struct cos_listener_entry rts_cos_fragmap_reporters[COS_LISTENERS_MAX];
extern int rts_cos_fragmap_listeners;
int rts_cos_fragmap_register(int remove, cos_listener_t *cb, void *arg);
extern struct cos_listener_entry rts_cos_policy_reporters[COS_LISTENERS_MAX];
extern int rts_cos_policy_listeners;
int rts_cos_policy_register(int remove, cos_listener_t *cb, void *arg);
extern struct cos_listener_entry rts_cos_red_reporters[COS_LISTENERS_MAX];
extern int rts_cos_red_listeners;
int rts_cos_red_register(int remove, cos_listener_t *cb, void *arg);
extern struct cos_listener_entry rts_cos_rewrt_reporters[COS_LISTENERS_MAX];
extern int rts_cos_rewrt_listeners;
int rts_cos_rewrt_register(int remove, cos_listener_t *cb, void *arg);
extern struct cos_listener_entry rts_cos_policer_reporters[COS_LISTENERS_MAX];
extern int rts_cos_policer_listeners;
int rts_cos_policer_register(int remove, cos_listener_t *cb, void *arg);
extern struct cos_listener_entry rts_cos_shaper_reporters[COS_LISTENERS_MAX];
extern int rts_cos_shaper_listeners;
int rts_cos_shaper_register(int remove, cos_listener_t *cb, void *arg);
extern struct cos_listener_entry rts_cos_global_reporters[COS_LISTENERS_MAX];
extern int rts_cos_global_listeners;
int rts_cos_global_register(int remove, cos_listener_t *cb, void *arg);

// The reports: every listener in table order with the change; the first
// non-zero result stops the walk and is returned, 0 otherwise or with none.
int rts_cos_info_report(int op, uint32_t value);
int rts_cos_fabric_report(int op, const struct cos_fab_table_t *t);
int rts_cos_class_report(int op, uint32_t ifl_index, uint16_t id, uint16_t class_type, uint16_t count,
    const struct cos_class_table_t *t);
int rts_cos_fragmap_report(int op, uint32_t ifl_index, uint16_t id, uint16_t count, const struct cos_fragmap_table_t *t);
int rts_cos_policy_report(int op, const struct cos_policy_t *p);
int rts_cos_red_report(int op, const struct cos_red_profile_t *p);
int rts_cos_rewrt_report(int op, const struct cos_rewrt_table_t *t, uint16_t id, uint32_t ifl_index, uint16_t rewrite_type,
    uint16_t proto, uint16_t count);
int rts_cos_policer_report(int op, const struct cos_policer_t *p, uint32_t ifl_index);
int rts_cos_shaper_report(int op, const struct cos_shaper_t *s, uint32_t ifl_index);
int rts_cos_global_report(int op, const struct cos_global_cont *c);

// The subscribed sockets' reporter of each topic (user data: their list).
int rts_cos_info_reporter(void *list, int op, const struct cos_report *r);
int rts_cos_fabric_reporter(void *list, int op, const struct cos_report *r);
int rts_cos_class_reporter(void *list, int op, const struct cos_report *r);
int rts_cos_fragmap_reporter(void *list, int op, const struct cos_report *r);
int rts_cos_policy_reporter(void *list, int op, const struct cos_report *r);
int rts_cos_red_reporter(void *list, int op, const struct cos_report *r);
int rts_cos_rewrt_reporter(void *list, int op, const struct cos_report *r);
int rts_cos_policer_reporter(void *list, int op, const struct cos_report *r);
int rts_cos_shaper_reporter(void *list, int op, const struct cos_report *r);
int rts_cos_global_reporter(void *list, int op, const struct cos_report *r);

// The topics by number, for what walks all ten.
int cos_listener_register(enum cos_topic t, int remove, cos_listener_t *cb, void *arg);
int cos_listener_count(enum cos_topic t);
int cos_report_op(enum cos_topic t, int op, const struct cos_report *r);

// The header checks of a topic; 0 or the errno.
enum cos_len_rule { COS_LEN_INFO, COS_LEN_TABLE, COS_LEN_EXACT, COS_LEN_GLOBAL };
int cos_check_header(const struct rts_plain::sm_request *rq, enum cos_len_rule rule, uint8_t last_old,
    uint16_t fixlen);
// The variable part of `size` bytes at the fixed length into a new M_COS
// array (nullptr with *error set when it is not wholly in the message).
void *cos_take_var(struct mbuf *m, const struct rts_plain::sm_request *rq, uint32_t size, int *error);
// The header of a message whose fixed part is `fixlen` bytes at h.
void cos_put_header(uint8_t *h, uint8_t version, uint8_t type, uint8_t op, uint32_t total, uint32_t seq,
    uint16_t fixlen);
// A request's header read and checked; 0 or the errno.
int cos_read_request(struct mbuf *m, struct mbuf **mp, struct rts_plain::sm_request *rq, enum cos_len_rule rule,
    uint8_t last_old, uint16_t fixlen);
// The answer to a get from a built M_TEMP buffer (freed): -1 with *mp set,
// or ENOBUFS. A builder's length other than `len` is logged under `who`.
int cos_send_built(uint8_t *b, uint32_t len, uint32_t put, const char *who, struct mbuf **mp);

struct cos_info_t *rts_cos_get_cosinfo(uint32_t ifl_index);
struct cos_info_t *rts_cos_getnext_cosinfo(uint32_t ifl_index);
struct cos_info_t *rts_cos_malloc_cosinfo(uint32_t ifl_index);
int rts_cos_nuke_empty_cosinfo(struct cos_info_t *ci);
// Frees the record when it holds no binding any more.
void cos_release_if_empty(struct cos_info_t *ci);

struct cos_class_table_t *rts_cos_get_class_table(uint16_t id);
struct cos_class_table_t *rts_cos_getnext_class_table(uint16_t id);
struct cos_fragmap_table_t *rts_cos_get_fragmap_table(uint16_t id);
struct cos_fragmap_table_t *rts_cos_getnext_fragmap_table(uint16_t id);
struct cos_fab_table_t *rts_cos_get_fabric_table();

int rts_cos_class_detach(uint32_t ifl_index, uint16_t id, uint16_t class_type, uint16_t count,
    struct cos_class_table_t *t);
int rts_cos_fragmap_detach(uint32_t ifl_index, uint16_t id, struct cos_fragmap_table_t *t);
void rts_cos_free_class_table(struct cos_class_table_t *t);
void rts_cos_free_fragmap_table(struct cos_fragmap_table_t *t);
int rts_cos_fabric_detach();
struct cos_red_profile_t *rts_cos_get_red_table(uint16_t id);
struct cos_red_profile_t *rts_cos_getnext_red_table(uint16_t id);
int rts_cos_red_detach(struct cos_red_profile_t *p);
void rts_cos_free_red_profile(struct cos_red_profile_t *p);
struct cos_rewrt_table_t *rts_cos_get_rewrt_table(uint16_t id);
struct cos_rewrt_table_t *rts_cos_getnext_rewrt_table(uint16_t id);
int rts_cos_rewrt_detach(uint32_t ifl_index, uint16_t id, uint16_t rewrite_type, uint16_t proto, uint16_t count,
    struct cos_rewrt_table_t *t);
void rts_cos_free_rewrt_table(struct cos_rewrt_table_t *t);
// The next bound rewrite slot after (*ifl, *type, *proto): its table id,
// 0 when none; the position is moved to it.
uint16_t rts_cos_rewrt_getnext_map(uint32_t *ifl_index, uint16_t *type, uint16_t *proto);
void rts_cos_clear_global();
// The global container (made when *cp is none; ENOMEM) given the message's
// forwarding-class-to-queue block of `size` bytes and its flags; EEXIST when
// it holds a block, EINVAL for none. The caller frees a container it made.
int rts_cos_create_global(struct cos_global_cont **cp, const struct rts_plain::sm_request *rq, struct mbuf *m,
    uint32_t size);

void cos_ifl_clean(uint32_t ifl_index);
void cos_ifd_clean(uint32_t ifd_index);

int rts_cosinfomproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
// The engines' capabilities: the engine layer asks every statistics-capable
// engine and answers rtcb's socket later with rts_cosinfom_reply, `value`
// as its sequence (null until that layer is up).
extern int (*cos_capability_query)(routecb_t *rtcb, uint32_t value);
void rts_cosinfom_reply(struct socket *so, uint32_t seq, uint32_t value);

// Queue statistics (types 33 and 95). The engines' answers, stored by the
// engine layer: a fabric-queue cell per (FPC a, FPC b, engine), the last
// VOQ report of each source FPC.
struct pfestat_req;
struct cos_fqstats_cell {
	uint64_t counters[24];
};
inline constexpr uint32_t COS_VOQ_SRC_FPCS = 8, COS_VOQ_MAX_ENTRIES = 32;
struct cos_voq_stored_entry {
	uint32_t u32_4;
	uint64_t u64_1, u64_2;
	uint32_t u32_3;
};
struct cos_voq_port_stats {
	uint32_t dst_port;
	uint8_t src_fpc;
	struct {
		uint8_t count, valid;
	} pfe[4];
	struct cos_voq_stored_entry entries[COS_VOQ_MAX_ENTRIES];
	uint8_t total;
};
extern struct cos_voq_port_stats voq_stats_of_port[COS_VOQ_SRC_FPCS];
extern uint32_t fqstats_last_update;             // uptime in tenths; 0 never
extern uint16_t fqstats_request_pending, voqstats_request_pending;
struct cos_fqstats_cell *rts_cos_get_fqstats(uint32_t fpc_a, uint32_t fpc_b, uint32_t pfe);
// `groups` are the reply's four 3-byte descriptors {valid, spare, count},
// `entries` its 24-byte big-endian entries, `nentries` of them in the
// message (never read past).
int cos_insert_pfe_entry_src_fpc_stats(uint8_t src_fpc, uint32_t dst_port, const uint8_t *groups,
    const uint8_t *entries, uint32_t nentries);
uint32_t cos_uptime_tenths(void);

// What the statistics queries need of the engine layer (filled when it
// starts; null before: the queries answer EOPNOTSUPP).
struct cos_stats_ops {
	int (*fqstats_pfes_alloc)(struct pfestat_req **req, uint32_t seq, uint32_t a, uint32_t b, uint32_t c);
	int (*fqstats_get)(struct pfestat_req *req);
	int (*voqstats_pfes_alloc)(struct pfestat_req **req, uint32_t seq, uint8_t src_fpc, uint32_t dst_port);
	int (*voqstats_get)(struct pfestat_req *req, uint8_t src_fpc, uint32_t dst_port);
	struct pfestat_req *(*lookup)(uint16_t id);
	void (*ref)(struct pfestat_req *req);
	void (*unref)(struct pfestat_req *req);
	int (*wait)(struct pfestat_req *req);
	void (*destroy)(struct pfestat_req *req);
	// The RED drop-profile and scheduler-policy gets: a request that keeps
	// the engines' answer (null: none could be made), its query, the
	// answer kept (host order; null: none), its release.
	struct pfestat_req *(*red_create)(void);
	int (*red_to_pfe)(struct pfestat_req *req, uint16_t profile, uint16_t op);
	struct pfestat_req *(*policy_create)(void);
	int (*policy_to_pfe)(struct pfestat_req *req, uint32_t ifd_index);
	const uint8_t *(*kept)(struct pfestat_req *req, uint32_t *len);
	void (*kept_destroy)(struct pfestat_req *req);
};
extern const struct cos_stats_ops *cos_stats_ops;
// The engine layer's clear of a port's own class of service, for ifd_walk
// (null until that layer is up): the clear-all of kinds 12 and 14.
struct ifd_t;
extern void (*cos_ifd_clear_cos)(void *arg, struct ifd_t *ifd);
int rts_cosfqstatsmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_cosvoqstatsmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_cosfabricmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_cosclassmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_cosglobalmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_cosfragmapmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_cosredmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_cosrewrtmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_cospolicymproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_cospolicermproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_cosshapermproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);

uint32_t rts_cospolicymlen(uint32_t queue_count, uint32_t as_count);
uint32_t rts_cospolicymput(int op, uint32_t seq, const struct cos_policy_t *p, uint8_t *msg);
int rts_cos_policy_valid(const struct cos_policy_t *p);
struct cos_policy_t *rts_cos_get_policy_table(int32_t ifd, int32_t ifl, int32_t vc, uint32_t type);
struct cos_policy_t *rts_cos_getnext_policy_table(int32_t ifd, int32_t ifl, int32_t vc, uint32_t type);
extern struct cos_policy_t *rts_cos_fabric_policy;
// The fabric's policy, then every policy of a device, told and freed (the
// clear-all does the classifier tables between the two).
void rts_cos_clear_fabric_policy();
void rts_cos_clear_policies();
// A unit's or a device's policies told and freed; non-zero: a listener kept one.
int cos_policy_ifl_clean(struct cos_info_t *ci);
void cos_policy_ifd_clean(uint32_t ifd_index);
uint32_t rts_cospolicermlen();
uint32_t rts_cosshapermlen();
uint32_t rts_cospolicermput(int op, uint32_t seq, const struct cos_policer_t *p, uint8_t *msg);
uint32_t rts_cosshapermput(int op, uint32_t seq, const struct cos_shaper_t *s, uint8_t *msg);
struct cos_policer_t *rts_cos_getnext_policer_table(uint32_t ifl_index);
struct cos_shaper_t *rts_cos_getnext_shaper_table(uint32_t ifl_index);
int rts_cos_policer_detach(struct cos_policer_t *p, uint32_t ifl_index);
int rts_cos_shaper_detach(struct cos_shaper_t *s, uint32_t ifl_index);
void rts_cos_free_rate(struct cos_policer_t *p);
void rts_cos_free_rate(struct cos_shaper_t *s);
// The shaper's output bandwidth of a unit; 0 (logged) when it has none.
uint32_t rts_cos_get_shaping_rate_for_ifl(uint32_t ifl_index);

uint32_t rts_cosclassmlen(const struct cos_class_table_t *t, uint16_t class_type);
uint32_t rts_cosclassmput(int op, uint32_t seq, const struct cos_class_table_t *t, uint16_t id, uint32_t ifl_index,
    uint16_t class_type, uint8_t *msg);
uint32_t rts_cosfragmapmlen(const struct cos_fragmap_table_t *t);
uint32_t rts_cosfragmapmput(int op, uint32_t seq, const struct cos_fragmap_table_t *t, uint16_t id,
    uint32_t ifl_index, uint8_t *msg);
uint32_t rts_cosredmlen(uint16_t count);
uint32_t rts_cosredmput(int op, uint32_t seq, const struct cos_red_profile_t *p, uint8_t *msg);
uint32_t rts_cosrewrtmlen(const struct cos_rewrt_table_t *t);
uint32_t rts_cosrewrtmput(int op, uint32_t seq, const struct cos_rewrt_table_t *t, uint16_t id, uint32_t ifl_index,
    uint16_t rewrite_type, uint16_t proto, uint8_t *msg);
uint32_t rts_cosfabricmlen(uint16_t count);
uint32_t rts_cosfabricmput(int op, uint32_t seq, const struct cos_fab_table_t *t, uint8_t *msg);
uint32_t rts_cosglobalmlen(uint16_t count);
uint32_t rts_cosglobalmput(int op, uint32_t seq, const struct cos_global_cont *c, uint8_t *msg);
uint32_t rts_cosinfomlen();
uint32_t rts_cosinfomput(int op, uint32_t seq, uint32_t value, uint8_t *msg);

// The subscribed sockets' reporter on the ten topics (remove 0) or off them
// (remove 1); 1 on success, 0 at the first full table or missing pair.
int rts_cosregister(int remove, void *ignored, void *arg);

#endif
