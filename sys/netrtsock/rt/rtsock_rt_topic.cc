// The route topics (subscription bits 7 routes, 8 interface routes, 9
// cloned routes), the route dump of net.routetable, and the route layer's
// view of the routing socket (reports, ifstate records, rights).
#include "machine/atomic.h"
#include "sys/netrtsock/rtsock_filter.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/cfg/rtsock_mgr.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace {

using listener = rts_listener<rts_rt_listener_fn>;

// Giant guards the tables; their counts are the route layer's
// rts_rtlisteners, rts_rtiflisteners and rts_rtclisteners.
listener rts_rtreporters[RTS_MAX_LISTENERS];
listener rts_rtifreporters[RTS_MAX_LISTENERS];
listener rts_rtcreporters[RTS_MAX_LISTENERS];

void call_all(const listener *t, int n, struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *second,
    const uint8_t *third)
{
	for (int i = 0; i < n; i++)
		t[i].cb(t[i].arg, rtb, op, rt, second, third);
}

void socket_reporter(void *arg, struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *second,
    const uint8_t *third)
{
	// The cloned-route topic passes the route twice: no old route.
	rts_rtreporter(arg, rtb, op, rt, second == rt ? nullptr : second, third);
}

int topic_rt_register(int unregister, struct rts_topic_list *list)
{
	return rts_rtregister(unregister, socket_reporter, list);
}

int topic_rtif_register(int unregister, struct rts_topic_list *list)
{
	return rts_rtifregister(unregister, socket_reporter, list);
}

int topic_rtc_register(int unregister, struct rts_topic_list *list)
{
	return rts_rtcregister(unregister, socket_reporter, list);
}

// ---------------------------------------------------------------------
// The dump.

constexpr uint32_t DUMP_BUF = 8192;

struct dump_walk {
	struct rts_dump_args *a;
	struct rtb *rtb;
	uint32_t count;
	int error;
	struct rnode *stopped;     // the key whose chain a foreign router ended
	uint8_t *buf;
	uint32_t buflen;
};

uint32_t class_bit(const struct rtentry *rt)
{
	if (rt->rt_type == RTT_IFDEST)
		return 0x100;
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == 13)
		return 0x400;
	return rt->rt_type <= 12 ? 0x80 : 0x200;
}

void sysctl_dumpentry(void *arg, struct rtentry *rt)
{
	auto *w = static_cast<dump_walk *>(arg);
	if (w->error != 0 || rt->rt_rnode == w->stopped)
		return;
	if (w->a->lr != LR_ANY && w->a->lr != rt->rt_lrid) {
		w->stopped = rt->rt_rnode;
		return;
	}
	if (!(class_bit(rt) & w->a->mask))
		return;
	struct mbuf *chain = nullptr;
	int error = rts_rtmput(RT_OP_GET, w->count + 1, w->rtb->rtb_af, w->rtb->rtb_id, rt, nullptr, 0, &chain);
	if (error != 0) {
		w->error = error;
		return;
	}
	int32_t n = rts_idr_encode_rts_msg_dir(&rts_idl_head(chain)->msg, w->buf, w->buflen);
	m_freem(chain);
	if (n < 0) {
		w->error = ENOBUFS;
		return;
	}
	if (w->a->req->oldptr != nullptr)
		w->count++;
	w->error = SYSCTL_OUT(w->a->req, w->buf, (size_t)n);
}

// The route layer's hooks.
void hook_rtreport(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old_rt)
{
	rts_rtreport(rtb, op, rt, old_rt, nullptr);
}

void hook_rtifreport(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old_rt)
{
	rts_rtifreport(rtb, op, rt, old_rt);
}

void hook_rtcreport(int op, struct rtb *rtb, struct rtentry *rt)
{
	rts_rtcreport(rtb, op, rt);
}

int hook_attach(struct rtentry *rt, uint8_t af, int flag)
{
	return rts_rt_ifstate_attach(rt, af, (flag & RT_IFS_MAY_REFUSE) != 0);
}

int hook_change(struct rtentry *rt, struct rtentry *old_rt, int flag)
{
	return rts_rt_ifstate_change(rt, old_rt, (flag & RT_IFS_MAY_REFUSE) != 0);
}

void hook_detach(struct rtentry *rt, int)
{
	rts_rt_ifstate_detach(rt);
}

// Changes the kernel makes by itself have no socket and are the kernel's.
int hook_op_ok(int scope, int op)
{
	routecb_t *r = current_rtcb;
	return r == nullptr || rts_rtcb_op_ok(r, scope, op);
}

int hook_sync_op_ok(int scope, int op, struct rtentry *rt, int mode)
{
	routecb_t *r = current_rtcb;
	return r == nullptr || rts_rtcb_sync_op_ok(r, scope, op, rt, mode);
}

int hook_filter_sync(struct rtentry *rt, int mode)
{
	routecb_t *r = current_rtcb;
	return r == nullptr || rts_services.filter_sync == nullptr || rts_services.filter_sync(r, rt, mode);
}

// The routes a policy-bound socket has added and not deleted, which its
// policy's programs may read. A delete of a route another socket added
// does not take the count below 0.
void hook_route_count(int delta)
{
	routecb_t *r = current_rtcb;
	auto *pol = r != nullptr ? static_cast<struct rts_policy_t *>(r->rtcb_policy) : nullptr;
	if (pol == nullptr)
		return;
	uint32_t old;
	do {
		old = pol->route_count;
		if (delta < 0 && old == 0)
			return;
	} while (!atomic_cmpset_32(&pol->route_count, old, old + (uint32_t)delta));
}

int attach_table(void *, uint8_t, struct rtb *rtb);

// A new table's record, then records for the routes made with the table
// (its default route among them), as the tables made at start-up get.
int hook_rtb_attach(struct rtb *rtb)
{
	return attach_table(nullptr, rtb->rtb_af, rtb);
}

const struct rt_rts_ops rts_rt_ops = {
	.rtbreport = rts_rtbreport,
	.rtreport = hook_rtreport,
	.rtifreport = hook_rtifreport,
	.rtcreport = hook_rtcreport,
	.ifrtbreport = rts_ifrtbreport,
	.rtb_ifstate_attach = hook_rtb_attach,
	.rtb_ifstate_change = rts_rtb_ifstate_change,
	.rt_ifstate_attach = hook_attach,
	.rt_ifstate_change = hook_change,
	.rt_ifstate_detach = hook_detach,
	.rtcb_op_ok = hook_op_ok,
	.rtcb_sync_op_ok = hook_sync_op_ok,
	.filter_sync = hook_filter_sync,
	.route_count = hook_route_count,
	.ifdest_report = rts_ifdest_report,
	.rt_ifstate_selective_change = rts_rt_replay_change,
	.rt_replay_marker_find = rts_rt_replay_marker_find,
	.rt_replay_marker_submit = rts_rt_replay_marker_submit,
	.mgrreport = rts_mgrreport,
	.rt_ifstate_change_for_type = rts_rt_ifstate_change_for_type,
	.vrrp_state_of_request = rt_get_vrrp_state_tlv_from_rtcb,
};

} // namespace

int rts_rtregister(int unregister, rts_rt_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_rtreporters, &rts_rtlisteners, unregister, cb, arg);
}

int rts_rtifregister(int unregister, rts_rt_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_rtifreporters, &rts_rtiflisteners, unregister, cb, arg);
}

int rts_rtcregister(int unregister, rts_rt_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_rtcreporters, &rts_rtclisteners, unregister, cb, arg);
}

void rts_rtreport(struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old_rt, const uint8_t *redirect)
{
	call_all(rts_rtreporters, rts_rtlisteners, rtb, op, rt, old_rt, redirect);
}

void rts_rtifreport(struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old_rt)
{
	call_all(rts_rtifreporters, rts_rtiflisteners, rtb, op, rt, old_rt, nullptr);
}

void rts_rtcreport(struct rtb *rtb, int op, struct rtentry *rt)
{
	call_all(rts_rtcreporters, rts_rtclisteners, rtb, op, rt, rt, nullptr);
}

void rts_rtreporter(void *arg, struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *,
    const uint8_t *redirect)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	uint8_t type = redirect != nullptr ? RTS_TYPE_RT_REDIRECT : RTS_TYPE_RT;
	uint8_t af = rtb->rtb_af;
	// Build only when some subscriber other than the requester's own
	// process takes it.
	if (!rts_topic_someone_takes(list, af, type, rt->rt_lrid))
		return;
	struct mbuf *chain = nullptr;
	int error = rts_rtmputgeneric((uint8_t)op, 0, af, rtb->rtb_id, rt, redirect, 0, &chain);
	if (error != 0 || chain == nullptr) {
		rts_bumpseq(list, af, type);
		return;
	}
	rts_input_idl(chain, af, list, rt->rt_lrid, RTS_OBJ_ROUTE, rt);
}

int rts_rt_dump_routes(struct rts_dump_args *a, struct rtb *rtb, uint32_t *count)
{
	dump_walk w = {};
	w.a = a;
	w.rtb = rtb;
	w.count = *count;
	w.buflen = DUMP_BUF;
	w.buf = static_cast<uint8_t *>(malloc(DUMP_BUF, M_TEMP, M_WAITOK));
	rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_ALL, RN_NO_OWNER, 0, sysctl_dumpentry, &w, 0);
	free(w.buf, M_TEMP);
	*count = w.count;
	return w.error;
}

int rts_rt_dump(struct rts_dump_args *a)
{
	struct rtb *rtb = rt_table_get((uint8_t)a->family, (uint16_t)a->table);
	if (rtb == nullptr)
		return ENOENT;
	uint32_t count = 0;
	return rts_rt_dump_routes(a, rtb, &count);
}

namespace {

// Tables and routes made before the routing socket came up get their
// records now, so that every client hears of them and their deletes find
// a record to queue.
void attach_route(void *arg, struct rtentry *rt)
{
	auto *rtb = static_cast<struct rtb *>(arg);
	if (rt->rt_ifstate == nullptr)
		rts_rt_ifstate_attach(rt, rtb->rtb_af);
}

int attach_table(void *, uint8_t, struct rtb *rtb)
{
	if (rtb->rtb_ifstate == nullptr) {
		int error = rts_rtb_ifstate_attach(rtb);
		if (error != 0)
			return error;
	}
	if (rtb->rtb_ops != nullptr)
		rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_ALL, RN_NO_OWNER, 0, attach_route, rtb, 0);
	return 0;
}

void rts_rt_topic_init(void *)
{
	for (uint32_t af = 1; af <= RT_AF_MAX; af++)
		if (rt_table_ops[af].alloc != nullptr)
			route_table_walk(attach_table, (uint8_t)af, nullptr);
	rts_topic_register[RTS_TOPIC_RT] = topic_rt_register;
	rts_topic_register[RTS_TOPIC_RTIF] = topic_rtif_register;
	rts_topic_register[RTS_TOPIC_RTC] = topic_rtc_register;
	rts_dump_services.routes = rts_rt_dump;
	rt_rts_ops_register(&rts_rt_ops);
}

} // namespace

SYSINIT(rts_rt_topic, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rt_topic_init, nullptr);
