// Multicast groups on the routing socket: the group routes of a family's
// table, kept by the family's group procedure, added, deleted, read and
// walked by daemons (type 13), and told to subscribers of bit 10 as they
// are made and go. On a backup the request names the master's next-hop
// index of the group, which the group's next hop takes.
#include "sys/netrtsock/cfg/rtsock_mgr.h"

#include "schema/mgrmsg.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

static_assert(sizeof(mgr_msg_rec) == 52);

int rts_mgrlisteners;   // Giant

namespace {

rts_listener<rts_mgr_listener_fn> rts_mgrreporters[RTS_MAX_LISTENERS];   // Giant

constexpr uint16_t MAX_GROUP_BITS = 128;

int topic_mgr_register(int unregister, struct rts_topic_list *list)
{
	return rts_mgrregister(unregister, rts_mgrreporter, list);
}

} // namespace

int rts_mgrmput(int op, uint32_t seq, uint8_t af, const struct rtentry *rt, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = static_cast<mgr_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_MGR, RTS_MGR_VERSION, sizeof(mgr_msg_rec), (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.sender = 0;
	m->af = af;
	m->index = rt->rt_table_id;
	m->nh.index = rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0;
	m->nbits = rt->rt_plen;
	uint32_t words = (rt->rt_plen + 31u) / 32;
	// The key is sent empty when no buffer holds it.
	if (words != 0) {
		auto *p = static_cast<uint8_t *>(rts_idl_alloc(4 * words, &chain));
		if (p != nullptr && m->bitmap.ptr.set(p)) {
			memcpy(p, rt->rt_prefix, 4 * words);
			m->bitmap.len = 4 * words;
		}
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_mgrmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<mgr_msg_rec *>(member);
	struct rtb *rtb = m->af <= 80 ? rt_table_get(m->af, m->index) : nullptr;
	if (rtb == nullptr || rtb->rtb_procs == nullptr || rtb->rtb_procs->mgroup == nullptr)
		return ENOPROTOOPT;
	int op = m->hdr.op;
	if (op < RTM_ADD || op > RTM_GETNEXT)
		return EOPNOTSUPP;
	// The group's bits must be in the message and within a family's key.
	uint32_t bytes = (m->nbits + 7u) / 8;
	const uint8_t *prefix = m->bitmap.ptr.get();
	if (m->nbits > MAX_GROUP_BITS || (bytes != 0 && (prefix == nullptr || m->bitmap.len < bytes)))
		return EINVAL;
	struct rts_rnh_req_ctx ctx = {};
	routecb_t *saved = rts_rnh_req_enter(rtcb, &ctx, (uint8_t)op);
	ctx.nh.rtcb_type = RTCB_TYPE_MGR;
	ctx.nh.rtcb_addi_store[ADDI_NHINDEX_FIRST] = { RTS_ADDI_TYPE_NH, 0, m->nh.index };
	ctx.nh.rtcb_addi = ctx.nh.rtcb_addi_store;
	ctx.nh.rtcb_addi_present = 1;
	struct rtentry *rt = nullptr;
	int error = rtb->rtb_procs->mgroup(rtb, op, m->nbits, prefix, &rt);
	if (error == 0 && (op == RTM_GET || op == RTM_GETNEXT) && rt != nullptr)
		error = rts_mgrmput(op, m->hdr.seq, rtb->rtb_af, rt, replies);
	ctx.nh.rtcb_addi_present = 0;
	rts_rnh_req_leave(rtcb, &ctx, saved);
	return error;
}

int rts_mgrregister(int unregister, rts_mgr_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_mgrreporters, &rts_mgrlisteners, unregister, cb, arg);
}

void rts_mgrreport(int op, uint8_t af, struct rtentry *rt)
{
	if (rt == nullptr)
		return;
	for (int i = 0; i < rts_mgrlisteners; i++)
		rts_mgrreporters[i].cb(rts_mgrreporters[i].arg, op, af, rt);
}

void rts_mgrreporter(void *arg, int op, uint8_t af, struct rtentry *rt)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (!rts_topic_someone_takes(list, af, RTS_TYPE_MGR, rt->rt_lrid))
		return;
	struct mbuf *chain = nullptr;
	if (rts_mgrmput(op, 0, af, rt, &chain) != 0 || chain == nullptr) {
		rts_bumpseq_lr(list, af, RTS_TYPE_MGR, rt->rt_lrid);
		return;
	}
	rts_input_idl(chain, af, list, rt->rt_lrid, RTS_TOPIC_MGR, rt);
}

namespace {

void rts_mgr_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_MGR, rts_mgrmproc);
	rts_topic_register[RTS_TOPIC_MGR] = topic_mgr_register;
}

} // namespace

SYSINIT(rts_mgr_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_mgr_msg_init, nullptr);
