#ifndef _NETRTSOCK_CP_RTSOCK_COLLECTOR_H_
#define _NETRTSOCK_CP_RTSOCK_COLLECTOR_H_

// Flow-collector configuration (routing-socket types 58 to 61): parameter
// sets and their commit marker, file formats, the map from an input
// interface to its collection settings and the map from a collector and an
// input interface to a file format. The kernel stores, returns and
// relays their contents without reading them; every record is replicated as
// ifstate type 33 and told to the subscribers of topic 29.
//
// Locks: none of their own; everything runs under the routing socket's
// serialisation (Giant).
#include "sys/net/tree/patricia.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"
#include "sys/netrtsock/cp/rtsock_collector_wire.h"

struct ifd_t;
struct mbuf;
struct routecb;
struct socket;
struct rts_ifstate;
struct rts_topic_list;
struct rts_ifstate_client;

MALLOC_DECLARE(M_COLLECTOR);

inline constexpr uint8_t IFS_TYPE_CP_CFG = 33;

// Records.
struct cp_params {
	uint32_t pair_word[2];
	char text_a[2][CP_TEXT_LEN];
	char text_b[2][CP_TEXT_LEN];
	char text_c[2][CP_TEXT_LEN];
	char text_d[CP_TEXT_LEN];
	uint32_t word_e, word_f;
	char text_g[CP_TEXT_G_LEN];
	uint32_t word_h, word_i, word_j;
	uint32_t slot;
	uint8_t in_use;
	struct rts_ifstate *ifstate;
};

struct cmt_marker {
	uint8_t in_use;
	uint32_t marker;   // never set by the kernel: reads 0
	struct rts_ifstate *ifstate;
};

struct fspec_params {
	uint32_t slot;
	uint32_t num_entries;
	uint8_t *entries;      // num_entries x 524 bytes, M_COLLECTOR
	uint8_t in_use;
	struct rts_ifstate *ifstate;
};

struct icpmap_table {
	struct patnode icpmap_patnode;
	char mo_name[CP_NAME_LEN];   // the key
	uint32_t pic, fpc;
	uint32_t value;
	char name2[CP_NAME_LEN];
	uint16_t num_entries;
	struct cp_icpmap_entry *entries;   // M_COLLECTOR
	struct rts_ifstate *ifstate;
};

inline constexpr uint32_t CP_IFSMAP_KEYLEN = 2 * CP_NAME_LEN;
struct ifsmap_table {
	struct patnode ifsmap_patnode;
	uint8_t key[CP_IFSMAP_KEYLEN];   // cp_name then iif_name, zero-filled
	uint32_t pic, fpc;
	uint32_t value;
	char cp_name[CP_NAME_LEN];
	char iif_name[CP_NAME_LEN];
	char fspec_name[CP_TEXT_LEN];
	struct rts_ifstate *ifstate;
};

extern struct cp_params cp_params[CP_NSLOTS];
extern struct cmt_marker cmt_marker[CP_NSLOTS];
extern struct fspec_params fspec_params[CP_NSLOTS];
extern struct patroot *icpmap_root, *ifsmap_root;

// Handlers.
int rts_cp_paramsmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
int rts_cp_fspecmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
int rts_iif_cp_mapmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
int rts_iif_fspec_mapmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
void rts_cp_init(void);

// Lengths and builders: each writes a whole message into out (at least the
// length) and returns the bytes written.
inline uint32_t rts_cp_paramsmlen(void) { return RTS_CP_PARAMS_LEN; }
uint32_t rts_cp_fspecmlen(const struct fspec_params *slot);
inline uint32_t rts_iif_cp_mapmlen(uint32_t n) { return RTS_CP_ICPMAP_LEN + CP_ICPMAP_ENTRY_LEN * n; }
inline uint32_t rts_iif_fspec_mapmlen(void) { return RTS_CP_IFSMAP_LEN; }
uint32_t rts_cp_paramsmput(int op, uint32_t seq, const void *record, int kind, uint8_t *out);
uint32_t rts_cp_fspecmput(int op, uint32_t seq, const struct fspec_params *slot, uint8_t *out);
uint32_t rts_iif_cp_mapmput(int op, uint32_t seq, const struct icpmap_table *t, uint8_t *out);
uint32_t rts_iif_fspec_mapmput(int op, uint32_t seq, const struct ifsmap_table *t, uint8_t *out);

int rts_set_cp_params(struct cp_params *p, const struct cp_params_msg *msg);
int rts_cp_params_attach(void *record, int kind);
int rts_cp_params_detach(void *record, int kind);

// The configuration topics' listeners (parameter sets, file formats,
// input-interface map, file-spec map); a listener's non-zero answer stops
// the walk and becomes the request's result.
typedef int rts_cp_params_listener_fn(void *arg, int op, const void *record, int kind);
typedef int rts_cp_fspec_listener_fn(void *arg, int op, const struct fspec_params *slot);
typedef int rts_iif_cp_map_listener_fn(void *arg, int op, const struct icpmap_table *t);
typedef int rts_iif_fspec_map_listener_fn(void *arg, int op, const struct ifsmap_table *t);
extern int rts_cp_params_listeners, rts_cp_fspec_listeners, rts_iif_cp_map_listeners, rts_iif_fspec_map_listeners;
int rts_cp_params_register(int remove, rts_cp_params_listener_fn *cb, void *arg);
int rts_cp_fspec_register(int remove, rts_cp_fspec_listener_fn *cb, void *arg);
int rts_iif_cp_map_register(int remove, rts_iif_cp_map_listener_fn *cb, void *arg);
int rts_iif_fspec_map_register(int remove, rts_iif_fspec_map_listener_fn *cb, void *arg);
int rts_cp_params_report(int op, const void *record, int kind);
int rts_cp_fspec_report(int op, const struct fspec_params *slot);
int rts_iif_cp_map_report(int op, const struct icpmap_table *t);
int rts_iif_fspec_map_report(int op, const struct ifsmap_table *t);
// Topic 29's socket reporters on all four topics (1 done; 0 at the first
// full table or missing pair, the topics before it as they now are).
int rts_cp_config_register(int remove, void *ignored, struct rts_topic_list *list);

// Ifstate type 33.
void rts_cp_params_ifstate_attach(void *record, int kind);
void rts_cp_params_ifstate_change(void *record, int kind);
void rts_cp_params_ifstate_detach(void *record, int kind);
void rts_cp_fspec_ifstate_attach(struct fspec_params *slot);
void rts_cp_fspec_ifstate_change(struct fspec_params *slot);
void rts_cp_fspec_ifstate_detach(struct fspec_params *slot);
void rts_iif_fspec_map_ifstate_attach(struct ifsmap_table *t);
void rts_iif_fspec_map_ifstate_change(struct ifsmap_table *t);
void rts_iif_fspec_map_ifstate_detach(struct ifsmap_table *t);
void rts_iif_cp_map_ifstate_attach(struct icpmap_table *t);
void rts_iif_cp_map_ifstate_change(struct icpmap_table *t);
void rts_iif_cp_map_ifstate_detach(struct icpmap_table *t);

// What a record of type 33 keeps once its object is gone.
struct cp_cfg_del_info {
	uint32_t pic;
	uint32_t fpc;
	uint32_t ifd_index;
	uint32_t value;
	uint32_t slot;          // or the marker word
	uint32_t marker_flag;
	char name0[CP_NAME_LEN];   // mo_name (kind 4) or cp_name (kind 3)
	char cp_name[CP_NAME_LEN];
	char iif_name[CP_NAME_LEN];
	char fspec_name[CP_TEXT_LEN];
};
static_assert(sizeof(cp_cfg_del_info) == 460);

// What the engine relay reads of a record of type 33: its kind, its live
// object (null once deleted) and its delete information (null while live).
uint32_t rts_cp_cfg_ifstate_kind(struct rts_ifstate *ifs);
void *rts_cp_cfg_ifstate_object(struct rts_ifstate *ifs);
const struct cp_cfg_del_info *rts_cp_cfg_ifstate_del_info(struct rts_ifstate *ifs);

// The information record of ifstate_info.
struct __attribute__((packed)) cp_cfg_info {
	char mo_name[CP_NAME_LEN];
	char cp_name[CP_NAME_LEN];
	char iif_name[CP_NAME_LEN];
	char fspec_name[CP_TEXT_LEN];
};
static_assert(sizeof(cp_cfg_info) == 436);

// The commit marker's parent: the flow aggregation fills it with the walk
// of its instances (null: no parent).
extern struct rts_ifstate *(*rts_cp_marker_parent_hook)(struct rts_ifstate_client *client);

uint32_t rts_cp_dst_unavailmput(int op, uint32_t seq, const struct cp_dst_unavail_event *e, uint8_t *out);
uint32_t rts_cp_file_failmput(int op, uint32_t seq, const struct cp_file_fail_event *e, uint8_t *out);
uint32_t rts_cp_ovloadmput(int op, uint32_t seq, const struct cp_ovload_event *e, uint8_t *out);
uint32_t rts_cp_mem_ovloadmput(int op, uint32_t seq, const struct cp_ovload_event *e, uint8_t *out);
uint32_t rts_cp_statsmput(int op, uint32_t seq, const uint8_t *block, uint8_t *out);
uint32_t rts_cp_file_statsmput(int op, uint32_t seq, const uint8_t *block, uint8_t *out);

typedef int rts_cp_event_listener_fn(void *arg, int op, const void *event);
extern int rts_cp_dst_unavail_listeners, rts_cp_file_fail_listeners, rts_cp_ovload_listeners,
    rts_cp_mem_ovload_listeners, rts_cp_stats_listeners, rts_cp_file_stats_listeners;
int rts_cp_dst_unavail_report(int op, const struct cp_dst_unavail_event *e);
int rts_cp_file_fail_report(int op, const struct cp_file_fail_event *e);
int rts_cp_ovload_report(int op, const struct cp_ovload_event *e);
int rts_cp_mem_ovload_report(int op, const struct cp_ovload_event *e);
int rts_cp_stats_report(int op, const uint8_t *block);
int rts_cp_file_stats_report(int op, const uint8_t *block);
// Topic 28's socket reporters on the six card topics.
int rts_cp_pic_register(int remove, void *ignored, struct rts_topic_list *list);

int rts_cp_statsmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
int rts_cp_file_statsmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
// A statistics answer to the socket that asked (request: its copy, taken).
void cp_stats_reply(struct socket *so, struct mbuf *req, const uint8_t *block);
struct ifd_t *rts_get_cp_ifd(const char *name, int next);

// The card side of the statistics queries, filled by the engine peers
// (null: no card can answer, 2).
struct rts_cp_pic_ops {
	int (*query)(int type, struct ifd_t *ifd, struct socket *so, struct mbuf *m, const uint8_t *msg);
	int (*file_query)(const uint8_t *msg, struct ifd_t *ifd, uint32_t a, uint32_t b);
	// A routing socket goes: no answer may reach it later.
	void (*socket_gone)(struct socket *so);
};
extern struct rts_cp_pic_ops rts_cp_pic_ops;

#endif
