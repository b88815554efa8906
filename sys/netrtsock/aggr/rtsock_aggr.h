#ifndef _NETRTSOCK_AGGR_RTSOCK_AGGR_H_
#define _NETRTSOCK_AGGR_RTSOCK_AGGR_H_

// Flow aggregation on the services cards: the daemon's histograms,
// instances, filters, fast filter and per-card consolidated configuration
// (types 73 to 77), kept here, told to topic 33 and replicated as ifstate
// type 40; and the instance statistics the cards answer (type 78).
//
// Each record begins with the bytes the cards are sent as they are stored
// (the engine layer copies that prefix); what follows is the kernel's.
//
// Locks: none of their own; everything runs under the routing socket's
// request serialisation and Giant.
#include <cstddef>

#include "sys/netrtsock/aggr/rtsock_aggr_wire.h"
#include "sys/sys/types.h"

struct ifd_t;
struct mbuf;
struct routecb;
struct rts_ifstate;
struct socket;
struct malloc_type;

extern struct malloc_type M_AGGREGATOR[1];

inline constexpr uint32_t IFS_TYPE_AGGR = 40;

// Ifstate kinds, the kind word of a type-40 record.
enum aggr_kind : uint32_t { AGGR_K_HIST = 0, AGGR_K_INST = 1, AGGR_K_FLT = 2, AGGR_K_FLFT = 3, AGGR_K_CFG = 4 };
inline constexpr uint32_t AGGR_NKINDS = 5;

// Sizes of the stored prefix of each kind (what a card receives).
inline constexpr uint32_t AGGR_HIST_BODY = 2320, AGGR_INST_BODY = 1388, AGGR_FLT_BODY = 268,
			  AGGR_FLFT_BODY = 520, AGGR_CFG_BODY = 272;

struct __attribute__((packed)) aggr_hist_body {
	uint32_t op;
	uint32_t id;
	uint32_t param;
	uint32_t nbuckets;
	char name[AGGR_NAME_LEN];
	uint32_t buckets[AGGR_HIST_MAX_BUCKETS][2];
};
static_assert(sizeof(aggr_hist_body) == AGGR_HIST_BODY);

struct aggr_hist_t {
	struct aggr_hist_body b;
	uint32_t present;
	struct rts_ifstate *ifs;
};

struct __attribute__((packed)) aggr_inst_body {
	uint32_t op;
	uint32_t nbytes;
	uint32_t id;
	uint32_t filter_id;   // no message sets it
	uint16_t p16a, p16b;
	uint8_t p8a, p8b;
	uint8_t pad[2];
	uint32_t bytes[AGGR_INST_MAX_BYTES];
	char name[AGGR_NAME_LEN];
	char fspec[AGGR_NAME_LEN];
	char filter[AGGR_FLTNAME_LEN];
	uint32_t table[64][3];
	uint32_t block[3];
};
static_assert(sizeof(aggr_inst_body) == AGGR_INST_BODY);
static_assert(offsetof(aggr_inst_body, name) == 32 && offsetof(aggr_inst_body, table) == 608);

struct aggr_inst_t {
	struct aggr_inst_body b;
	struct rts_ifstate *ifs;
};

struct __attribute__((packed)) aggr_flt_body {
	uint32_t w0;
	uint32_t id;
	uint32_t w2;
	char name[AGGR_NAME_LEN];
};
static_assert(sizeof(aggr_flt_body) == AGGR_FLT_BODY);

struct aggr_flt_t {
	struct aggr_flt_body b;
	struct rts_ifstate *ifs;
};

struct __attribute__((packed)) aggr_flft_body {
	uint32_t op;
	uint32_t count;
	uint32_t entries[AGGR_FLFT_MAX][4];
};
static_assert(sizeof(aggr_flft_body) == AGGR_FLFT_BODY);

struct aggr_flft_t {
	struct aggr_flft_body b;
	uint32_t present;
	struct rts_ifstate *ifs;
};

struct __attribute__((packed)) aggr_cfg_body {
	uint32_t w0;
	uint32_t id;
	uint32_t p1, p2;
	char name[AGGR_NAME_LEN];
};
static_assert(sizeof(aggr_cfg_body) == AGGR_CFG_BODY);

struct aggr_cfg_t {
	struct aggr_cfg_body b;
	struct rts_ifstate *ifs;
};

extern struct aggr_hist_t aggr_hist_table[AGGR_HIST_NSLOTS];
extern struct aggr_flft_t aggr_flft_params;
extern struct itable32 *aggr_inst_table, *aggr_flt_table, *aggr_cfg_table;
extern int state_initialized;

void rts_aggr_init(void);
struct aggr_inst_t *aggr_inst_find(uint32_t id);
struct aggr_flt_t *aggr_flt_find(uint32_t id);
struct aggr_cfg_t *aggr_cfg_find(uint32_t id);
// The next record after id (index order over every range), or null.
struct aggr_cfg_t *aggr_cfg_next(uint32_t id);
struct aggr_inst_t *aggr_inst_next(uint32_t id);

// Handlers (plain dispatch table): 0, an errno, or -1 with the reply in *mp.
int rts_aggr_histmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
int rts_aggr_instmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
int rts_aggr_fltmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
int rts_aggr_flftmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
int rts_aggr_cfgmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
int rts_aggr_statsmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);

// Builders: each writes its size routine's count of bytes.
uint32_t rts_aggr_histmlen(const struct aggr_hist_t *h);
uint32_t rts_aggr_histmput(const struct aggr_hist_t *h, int op, uint32_t seq, uint8_t *buf);
uint32_t rts_aggr_instmlen(const struct aggr_inst_t *i);
uint32_t rts_aggr_instmput(const struct aggr_inst_t *i, int op, uint32_t seq, uint8_t *buf);
uint32_t rts_aggr_fltmlen(const struct aggr_flt_t *f);
uint32_t rts_aggr_fltmput(const struct aggr_flt_t *f, int op, uint32_t seq, uint8_t *buf);
uint32_t rts_aggr_flftmlen(const struct aggr_flft_t *f);
uint32_t rts_aggr_flftmput(const struct aggr_flft_t *f, int op, uint32_t seq, uint8_t *buf);
uint32_t rts_aggr_cfgmlen(const struct aggr_cfg_t *c);
uint32_t rts_aggr_cfgmput(const struct aggr_cfg_t *c, int op, uint32_t seq, uint8_t *buf);
uint32_t rts_aggr_inst_statsmlen(const uint8_t *stats);
uint32_t rts_aggr_inst_statsmput(const uint8_t *stats, int op, uint32_t seq, uint8_t *buf);

// Reports: the kind's listeners in order until one returns non-zero.
int rts_aggr_hist_report(int op, const struct aggr_hist_t *h);
int rts_aggr_inst_report(int op, const struct aggr_inst_t *i);
int rts_aggr_flt_report(int op, const struct aggr_flt_t *f);
int rts_aggr_flft_report(int op, const struct aggr_flft_t *f);
int rts_aggr_cfg_report(int op, const struct aggr_cfg_t *c);
typedef int rts_aggr_listener_fn(void *arg, int op, const void *record);
// One listener per kind with the same argument: 1 when all five went in
// (or out), 0 at the first table that is full (or lacks it).
int rts_aggr_config_register(int remove, void *callback, void *arg);
extern int rts_aggr_hist_listeners, rts_aggr_inst_listeners, rts_aggr_flt_listeners, rts_aggr_flft_listeners,
    rts_aggr_cfg_listeners;

// Statistics: the engine layer's query (0 or an errno), and the answer it
// hands back for the asking socket. Without the query there is no card to
// ask.
extern int (*aggr_inst_stats_query_proc)(struct ifd_t *ifd, struct socket *so, const uint8_t *req, uint32_t reqlen,
    const struct aggr_inst_t *inst);
// Takes req (M_AGGREGATOR, reqlen bytes, at least the fixed header).
void aggr_inst_stats_reply(uint8_t *req, struct socket *so, const uint8_t *stats);

// Ifstate type 40 (rtsock_aggregator_ifstate.cc).
void rts_aggr_hist_ifstate_attach(struct aggr_hist_t *h);
void rts_aggr_inst_ifstate_attach(struct aggr_inst_t *i);
void rts_aggr_flt_ifstate_attach(struct aggr_flt_t *f);
void rts_aggr_flft_ifstate_attach(struct aggr_flft_t *f);
void rts_aggr_cfg_ifstate_attach(struct aggr_cfg_t *c);
void rts_aggr_hist_ifstate_change(struct aggr_hist_t *h);
void rts_aggr_inst_ifstate_change(struct aggr_inst_t *i);
void rts_aggr_flt_ifstate_change(struct aggr_flt_t *f);
void rts_aggr_flft_ifstate_change(struct aggr_flft_t *f);
void rts_aggr_cfg_ifstate_change(struct aggr_cfg_t *c);
void rts_aggr_hist_ifstate_detach(struct aggr_hist_t *h);
void rts_aggr_inst_ifstate_detach(struct aggr_inst_t *i);
void rts_aggr_flt_ifstate_detach(struct aggr_flt_t *f);
void rts_aggr_flft_ifstate_detach(struct aggr_flft_t *f);
void rts_aggr_cfg_ifstate_detach(struct aggr_cfg_t *c);
uint32_t rts_aggr_cfg_ifstate_mlen(uint32_t namelen);
uint32_t rts_aggr_flt_ifstate_mlen(uint32_t namelen);
uint32_t rts_aggr_inst_ifstate_mlen(uint32_t namelen);
uint32_t rts_aggr_flft_ifstate_mlen(void);

// What the engine layer reads of a type-40 record: its kind, the live
// object (null once deleted) and the delete identity (null before).
struct aggr_del_ident {
	uint32_t id;
	uint32_t zero[3];
	char name[];   // NUL-terminated; absent for the fast filter
};
bool rts_aggr_ifstate_parts(struct rts_ifstate *ifs, uint32_t *kind, void **object, const struct aggr_del_ident **del);

#endif
