#ifndef _TESTS_SYS_NET_RT_FIXTURE_H_
#define _TESTS_SYS_NET_RT_FIXTURE_H_

// Route-table test helpers: a routing-socket layer that allows every
// request and counts what it is told, and short-hands for IPv4 tables,
// prefixes and routes.
#include "sys/net/route/route.h"
#include "sys/sys/libkern.h"

namespace rttest {

struct recorder {
	int rtreports, rtifreports, rtcreports, rtbreports;
	int last_op;
	int deny_scope;            // -1: none
	int routes;                // the requesting socket's route count
};
inline recorder rec;

inline void install()
{
	memset(&rec, 0, sizeof(rec));
	rec.deny_scope = -1;
	static const struct rt_rts_ops ops = {
		.rtbreport = [](int op, struct rtb *) { rec.rtbreports++; rec.last_op = op; },
		.rtreport = [](int op, struct rtb *, struct rtentry *, struct rtentry *) {
			rec.rtreports++;
			rec.last_op = op;
		},
		.rtifreport = [](int op, struct rtb *, struct rtentry *, struct rtentry *) {
			rec.rtifreports++;
			rec.last_op = op;
		},
		.rtcreport = [](int op, struct rtb *, struct rtentry *) { rec.rtcreports++; rec.last_op = op; },
		.ifrtbreport = nullptr,
		.rtb_ifstate_attach = nullptr,
		.rtb_ifstate_change = nullptr,
		.rt_ifstate_attach = nullptr,
		.rt_ifstate_change = nullptr,
		.rt_ifstate_detach = nullptr,
		.rtcb_op_ok = [](int scope, int) { return scope != rec.deny_scope ? 1 : 0; },
		.rtcb_sync_op_ok = [](int scope, int, struct rtentry *, int) { return scope != rec.deny_scope ? 1 : 0; },
		.filter_sync = nullptr,
		.route_count = [](int d) { rec.routes += d; },
	};
	rt_rts_ops_register(&ops);
	rts_rtlisteners = rts_rtiflisteners = rts_rtclisteners = rts_rtblisteners = 1;
}

inline struct rt_table_req table_req(uint8_t af, const char *name, uint16_t id = RTB_ID_NONE)
{
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = af;
	r.id = id;
	r.type = af == 2 ? 4 : 12;
	r.name = name;
	r.namelen = name ? (uint32_t)strlen(name) + 1 : 0;
	return r;
}

// A new IPv4 (or IPv6) table, or null.
inline struct rtb *new_table(const char *name, uint8_t af = 2, uint16_t id = RTB_ID_NONE)
{
	struct rt_table_req r = table_req(af, name, id);
	struct rtb *t = nullptr;
	return rt_table_request(IF_OP_ADD, &r, &t, nullptr) == 0 ? t : nullptr;
}

inline int delete_table(struct rtb *t)
{
	struct rt_table_req r = table_req(t->rtb_af, nullptr, t->rtb_id);
	return rt_table_request(IF_OP_DELETE, &r, nullptr, nullptr);
}

struct v4 {
	uint8_t b[4];
	v4(uint32_t a) { b[0] = (uint8_t)(a >> 24); b[1] = (uint8_t)(a >> 16); b[2] = (uint8_t)(a >> 8); b[3] = (uint8_t)a; }
};

inline uint32_t ip(int a, int b, int c, int d) { return (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | (uint32_t)d; }

// A plain next hop of the given kind (no family), released with its last route.
inline struct rnh_t *plain_nh(uint8_t type = RNH_UNICAST)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_table_t), 0, RNH_SCOPE_PUBLIC);
	nh->rnh_type = type;
	nh->rnh_output = ifoutput_discard;
	rnh_attach(nh);
	nh->rnh_flags |= RNHF_RELEASED;
	return nh;
}

inline struct rtentry *add(struct rtb *t, uint32_t a, uint16_t plen, struct rnh_t *nh, uint8_t type = RTT_USER,
    uint32_t owner = 0)
{
	v4 p(a);
	return rt_add(t, plen, p.b, 0, type, owner, 0, nh, nullptr);
}

inline struct rtentry *find(struct rtb *t, uint32_t a, uint16_t plen, uint8_t sel = 0, uint32_t owner = 0)
{
	v4 p(a);
	return t->rtb_ops->rn_find(t, plen, p.b, sel, owner, 0, 0);
}

// The forwarding route of a full IPv4 address (an IPv4 header with it as
// destination).
inline struct rtentry *lookup(struct rtb *t, uint32_t dst)
{
	uint8_t hdr[20] = { 0x45, 0, 0, 20 };
	v4 d(dst);
	memcpy(hdr + 16, d.b, 4);
	struct rtentry *rt = nullptr;
	rt_lookup_internal(t, hdr, &rt);
	return rt;
}

} // namespace rttest

#endif
