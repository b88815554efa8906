// The next-hop topics (subscription bit 6: next hops; 39: composite next
// hops, whose subscribers are those of bit 6) and the next-hop dump of
// net.routetable by adder.
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/nh/rtsock_nhc.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

// Number of entries in use in nhc_table. rts_nhreport walks exactly that many from the start, so
// used entries must stay packed at the front.
int rts_nh_comp_listeners;   // rts_nhlisteners: the next-hop layer's

namespace {

using listener = rts_listener<rts_nh_listener_fn>;

// Giant guards both tables and their counts.
listener nh_table[RTS_MAX_LISTENERS];
listener nhc_table[RTS_MAX_LISTENERS];

// The interface family's address family wins, and the next hop's own is the fallback when it has
// none.
uint8_t family_of(const struct rnh_t *nh)
{
	return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : nh->rnh_af;
}

void report(struct rts_topic_list *list, int op, struct rnh_t *nh, uint8_t type, uint32_t topic)
{
	uint8_t af = family_of(nh);
	// Asked first so that no message is built when nobody subscribes to this family and type.
	if (!rts_topic_someone_takes(list, af, type, LR_ANY))
		return;
	struct mbuf *chain = nullptr;
	// Reports never carry the details of a lawful-intercept next hop.
	int error = type == RTS_TYPE_RNH ? rts_rnhmputgeneric(op, 0, nh, 0, &chain) : rts_nhc_mput(op, 0, 0, nh, 0, &chain);
	if (error != 0 || chain == nullptr) {
		// The change could not be reported, so the sequence is advanced for the subscribers
		// although no message goes out.
		rts_bumpseq(list, af, type);
		return;
	}
	rts_input_idl(chain, af, list, LR_ANY, topic, nh);
}

int topic_nh_register(int unregister, struct rts_topic_list *list)
{
	// The topic's list is registered as the callback argument and comes back as the first
	// parameter of rts_nhreporter.
	return rts_nhregister(unregister, rts_nhreporter, list);
}

int topic_nhc_register(int unregister, struct rts_topic_list *list)
{
	return rts_nh_comp_register(unregister, rts_nh_comp_reporter, list);
}

// ---------------------------------------------------------------------
// The dump.

struct dump_walk {
	struct rts_dump_args *a;
	// 0 selects the next hops of every adder.
	uint32_t adder;
	uint8_t lr;
	uint32_t seq;
	// The first failure is kept here, and later calls of the walk return it at once.
	int error;
	uint8_t *buf;
	uint32_t buflen;
};

// One encoded next hop must fit into this; otherwise the dump ends with ENOBUFS.
constexpr uint32_t DUMP_BUF = 8192;

int sysctl_dumpnh_by_adder(void *arg, struct rnh_t *nh)
{
	auto *w = static_cast<dump_walk *>(arg);
	if (w->error != 0)
		return w->error;
	if (w->adder != 0 && !is_nh_adder(nh, w->adder))
		return 0;
	if (w->lr != LR_ANY && w->lr != nh->rnh_lr_id)
		return 0;
	struct mbuf *chain = nullptr;
	// A dump never carries the details of a lawful-intercept next hop.
	int error = rts_rnhmput(RTM_GET, w->seq, nh, 0, &chain);
	if (error != 0)
		return w->error = error;
	// The message is encoded into the shared buffer, so the chain can be freed before the copy
	// out.
	int32_t n = rts_idr_encode_rts_msg_dir(&rts_idl_head(chain)->msg, w->buf, w->buflen);
	m_freem(chain);
	if (n < 0)
		return w->error = ENOBUFS;
	// Without an output buffer the caller is only asking for the size, and the number stays put.
	// Otherwise messages are numbered 0, 1, 2 and so on.
	if (w->a->req->oldptr != nullptr)
		w->seq++;
	w->error = SYSCTL_OUT(w->a->req, w->buf, (size_t)n);
	return w->error;
}

} // namespace

int rts_nhregister(int unregister, rts_nh_listener_fn *cb, void *arg)
{
	return rts_listener_register(nh_table, &rts_nhlisteners, unregister, cb, arg);
}

int rts_nh_comp_register(int unregister, rts_nh_listener_fn *cb, void *arg)
{
	return rts_listener_register(nhc_table, &rts_nh_comp_listeners, unregister, cb, arg);
}

// Takes plain next hops only. rts_nhreport picks the table by type, so a composite arriving here
// means a wrong registration and panics.
void rts_nhreporter(void *list, int op, struct rnh_t *nh)
{
	if (nh->rnh_type == RNH_COMPOSITE)
		panic("Assertion %s (file %s, line %d) failed!", "rnh->rnh_type != RNH_COMPOSITE", "sys/netrtsock/rtsock_rt_msg",
		    __LINE__);
	report(static_cast<struct rts_topic_list *>(list), op, nh, RTS_TYPE_RNH, RTS_TOPIC_NH);
}

void rts_nh_comp_reporter(void *list, int op, struct rnh_t *nh)
{
	if (nh->rnh_type != RNH_COMPOSITE)
		panic("Assertion %s (file %s, line %d) failed!", "rnh->rnh_type == RNH_COMPOSITE", "sys/netrtsock/rtsock_rt_msg",
		    __LINE__);
	report(static_cast<struct rts_topic_list *>(list), op, nh, RTS_TYPE_NHC, RTS_TOPIC_NH_COMP);
}

void rts_nhreport(int op, struct rnh_t *nh)
{
	bool comp = nh->rnh_type == RNH_COMPOSITE;
	// Table and count must be chosen by the same test, or the loop would run over entries of the
	// wrong table.
	listener *t = comp ? nhc_table : nh_table;
	int n = comp ? rts_nh_comp_listeners : rts_nhlisteners;
	for (int i = 0; i < n; i++)
		t[i].cb(t[i].arg, op, nh);
}

int rts_rnh_dump(struct rts_dump_args *a)
{
	// The sixth name is the logical router, the fifth the adder (checked
	// below 128 by the node handler).
	dump_walk w = {};
	w.a = a;
	w.adder = a->table;
	w.lr = (uint8_t)a->lr;
	w.buflen = DUMP_BUF;
	// A single buffer serves the whole walk. M_WAITOK may sleep, so it is allocated before the
	// walk starts.
	w.buf = static_cast<uint8_t *>(malloc(DUMP_BUF, M_TEMP, M_WAITOK));
	int error = rnh_walk(sysctl_dumpnh_by_adder, NHID_RANGE_ANY, &w);
	free(w.buf, M_TEMP);
	// An error of the walk itself comes first, then the one the callback recorded.
	return error != 0 ? error : w.error;
}

namespace {

void rts_rnh_topic_init(void *)
{
	// Installs the subscribe handlers under their topic numbers and the dump service.
	rts_topic_register[RTS_TOPIC_NH] = topic_nh_register;
	rts_topic_register[RTS_TOPIC_NH_COMP] = topic_nhc_register;
	rts_dump_services.nexthops = rts_rnh_dump;
}

} // namespace

SYSINIT(rts_rnh_topic, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rnh_topic_init, nullptr);
