#ifndef _NET_RT_COS_H_
#define _NET_RT_COS_H_

// Class-of-service rewrite data of routes: one shared, numbered record per
// distinct set of codes, counted by the routes that use it; and the knobs
// and output helpers for traffic the routing engine sends itself.
//
// Locks: none; route requests and frees run under the route-table
// serialisation, output paths only read the knobs.
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct itable16;
struct mbuf;
struct rnh_t;
struct rtentry;
struct rts_ifstate;

inline constexpr uint32_t RT_COS_KINDS = 4;
inline constexpr uint32_t RT_COS_POSITIONS = 2;
inline constexpr uint8_t RT_COS_UNSET = 255;
inline constexpr uint32_t RT_COS_KEY_LEN = 2 + RT_COS_KINDS * RT_COS_POSITIONS;
inline constexpr uint8_t RT_COS_UINFO_VERSION = 1;
inline constexpr int PACKET_TAG_LOCAL_TRAFFIC = 31;

struct rt_cos_data {
	struct patnode rcd_node;
	uint8_t rcd_key[RT_COS_KEY_LEN];   // selector (big-endian), then codes by (kind, position)
	uint32_t rcd_refs;
	uint16_t rcd_index;
	struct rts_ifstate *rcd_ifstate;
};

struct rt_cos_rewrite {
	uint16_t kind;
	uint8_t position;
	uint8_t code;
};
static_assert(sizeof(struct rt_cos_rewrite) == 4);

struct rt_cos_uinfo {
	uint8_t version;
	uint16_t selector;
	uint16_t index;                    // on input 0: any free index
	struct rt_cos_rewrite *rewrites;
	uint32_t nrewrites;
};

// The ifstate records of the shared data; empty slots replicate nothing.
// detach returns true when the record now holds the (invalidated) index and
// removes it from the table itself once every client has seen the delete.
struct rt_cos_ifstate_ops {
	void (*attach)(struct rt_cos_data *);
	bool (*detach)(struct rt_cos_data *);
};
extern struct rt_cos_ifstate_ops rt_cos_ifstate_hooks;

extern struct patroot rt_cos_data_root;
extern struct itable16 *rt_cos_data_iftable;
extern bool rt_cos_initialized;

// The net.cos knobs.
extern int cos_lt_feature_status, cos_lt_output_queue, cos_lt_output_restricted_queue, cos_lt_output_fc,
    cos_lt_dscp, cos_lt_default_802dot1p, cos_report_shaping_rate;
struct dscp_to_802_1_mapping_t {
	uint8_t map[64];
};
extern struct dscp_to_802_1_mapping_t dscp_to_802_1_map;

int rt_cos_add_rtdata(struct rtentry *rt, const struct rt_cos_uinfo *info);
void rt_cos_delete_rtdata(struct rtentry *rt);
struct rt_cos_data *rt_cos_data_find_by_index(uint16_t index);
// The next index in use after index; 0 when there is none.
uint16_t rt_cos_data_getnext_index(uint16_t index);
// Fills info (rewrites room: eight items) and returns the encoded size.
uint32_t rt_cos_fillin_cinfo(const struct rt_cos_data *d, struct rt_cos_uinfo *info);
int rt_cos_get_local_output_traffic_queue(struct mbuf *m);
void local_traffic_output_features(struct mbuf *m, const struct rnh_t *nh);

#endif
