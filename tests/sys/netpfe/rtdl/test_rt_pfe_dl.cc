// FIB localisation, the transit knob and analyzers on peers whose
// connection is a capturing transport: which engine hears what when an
// engine is ready, comes back, resynchronises or goes, the bodies of the
// FIB-remote update, the reserved tokens, the knob and the analyzer
// messages, and the refusals.
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/sysconf.h"
#include "sys/net/route/fib_loc.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/rtdl/rt_pfe_ana.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "sys/net/sysconf.h"
#include "sys/netinet/ip_var.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netrtsock/cfg/rtsock_sysconf.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "tests/sys/kern/test_mbuf_util.h"

namespace {

using namespace pfecap;

// An Online forwarding engine of type 5 in card slot `slot` that takes
// route, peer-control and analyzer messages.
struct pfe_peer_t *engine(uint32_t index, uint32_t slot)
{
	struct pfe_peer_t *p = cap_engine(index);
	p->pfe_slot = slot;
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_RT][s] = p->pfe_rcv.pfe_rcv_modes[IPC_MSG_TYPE_PEER_CTL][s] =
		    p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_ANALYZER][s] = 4;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	return p;
}

// What the peers were sent since the last call.
int sent(struct pfe_peer_t *const *peers, int n)
{
	for (int i = 0; i < n; i++)
		peer_flush(peers[i]);
	int got = cap.n;
	return got;
}

bool log_has(u_int seq, const char *text)
{
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	return strstr(got, text) != nullptr;
}

// A four-engine product, master, slot 1 FIB-local and slots 2 and 3
// FIB-remote; the store's update of the remote engines is the peer side's.
struct fib_fixture {
	uint32_t product;
	int klog = kt_klog_open();
	fib_fixture()
	{
		mtx_lock(&Giant);
		pfe_listener_init();
		pfe_peer_init();
		product = qzv_product_type;
		qzv_product_type = 21;
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
		qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
		fib_loc_config_init();
		struct fib_loc_configuration_t c = { 1, 1u << 2 | 1u << 3, 1u << 1 };
		fib_loc_set_config(&c);
		cap.n = 0;
	}
	~fib_fixture()
	{
		fib_loc_config_init();
		qzv_product_type = product;
		mtx_unlock(&Giant);
		if (klog >= 0)
			kt_klog_close(klog);
	}
};

void expect_remote_update(const cmsg &c, int peer, const uint16_t *addrs, uint32_t n, uint8_t options)
{
	KT_EXPECT_EQ(c.peer, peer);
	KT_EXPECT_EQ(c.type, PFE_MSG_TYPE_RT);
	KT_EXPECT_EQ(c.subtype, 29);
	KT_EXPECT_EQ(c.length, 36);   // 34 bytes, padded
	for (uint32_t i = 0; i < 16; i++)
		KT_EXPECT_EQ(be16dec(c.body + 2 * i), i < n ? addrs[i] : 0);
	KT_EXPECT_EQ(c.body[32], n);
	KT_EXPECT_EQ(c.body[33], options);
}

} // namespace

// A FIB-remote engine coming back with no ready FIB-local engine gets the
// tokens alone; resynchronising it gets both, the update empty; a FIB-local
// engine's ready report has every FIB-remote engine told, and a stale
// entry among them is an error that stops no other.
KTEST(RtPfeFibLoc, EnginesHearOfTheReadyFibLocalOnes)
{
	fib_fixture f;
	struct pfe_peer_t *local = engine(41, 1), *r1 = engine(42, 2), *r2 = engine(43, 3), *normal = engine(44, 5);
	struct pfe_peer_t *all[] = {local, r1, r2, normal};
	const struct fib_loc_tokens *t = fib_loc_get_res_tokens();
	KT_ASSERT_TRUE(t != nullptr);

	KT_EXPECT_EQ(pfe_fib_loc_handle_reconnect(r1), 0);
	KT_ASSERT_EQ(sent(all, 4), 1);
	KT_EXPECT_EQ(cap.m[0].peer, 42);
	KT_EXPECT_EQ(cap.m[0].type, PFE_MSG_TYPE_RT);
	KT_EXPECT_EQ(cap.m[0].subtype, 30);
	KT_EXPECT_EQ(cap.m[0].length, 16);
	for (uint32_t i = 0; i < 4; i++)
		KT_EXPECT_EQ(be32dec(cap.m[0].body + 4 * i), t->tokens[i]);
	KT_EXPECT_TRUE(fib_loc_find_fib_remote(fib_loc_remote_list, 42, 5) != nullptr);

	// Gone, then back through a resynchronisation: tokens and the update.
	KT_EXPECT_EQ(pfe_fib_loc_handle_disconnect(r1), 0);
	KT_EXPECT_TRUE(fib_loc_find_fib_remote(fib_loc_remote_list, 42, 5) == nullptr);
	cap.n = 0;
	KT_EXPECT_EQ(pfe_fib_loc_handle_resync_request(r1), 0);
	KT_ASSERT_EQ(sent(all, 4), 2);
	KT_EXPECT_EQ(cap.m[0].subtype, 30);
	expect_remote_update(cap.m[1], 42, nullptr, 0, 1);
	// An engine of a slot in no role gets the tokens only.
	cap.n = 0;
	KT_EXPECT_EQ(pfe_fib_loc_handle_resync_request(normal), 0);
	KT_ASSERT_EQ(sent(all, 4), 1);
	KT_EXPECT_EQ(cap.m[0].subtype, 30);

	// The FIB-local slot's engine is ready once its addresses are known.
	cap.n = 0;
	KT_EXPECT_EQ(pfe_fib_loc_handle_reconnect(r2), 0);
	KT_EXPECT_EQ(sent(all, 4), 1);
	struct fib_loc_fpc_fe_addrs_t a = {};
	a.slot = 1;
	a.count = 2;
	a.addrs[0] = 0x105;
	a.addrs[1] = 0x106;
	KT_EXPECT_EQ(fib_loc_set_fpc_fe_addrs(&a), 0);
	cap.n = 0;
	KT_EXPECT_EQ(pfe_fib_loc_handle_fib_ready(5, 41), 0);
	KT_ASSERT_EQ(sent(all, 4), 2);
	const uint16_t ready[] = {0x105, 0x106};
	int first = cap.m[0].peer == 42 ? 0 : 1;
	expect_remote_update(cap.m[first], 42, ready, 2, 1);
	expect_remote_update(cap.m[1 - first], 43, ready, 2, 1);
	// A FIB-remote engine's ready report adds nothing; a reconnect now
	// brings the list along.
	cap.n = 0;
	KT_EXPECT_EQ(pfe_fib_loc_handle_fib_ready(5, 42), 0);
	KT_EXPECT_EQ(sent(all, 4), 0);
	KT_EXPECT_EQ(pfe_fib_loc_handle_disconnect(r1), 0);
	KT_EXPECT_EQ(pfe_fib_loc_handle_reconnect(r1), 0);
	KT_ASSERT_EQ(sent(all, 4), 2);
	expect_remote_update(cap.m[1], 42, ready, 2, 1);
	// Back without having been closed: still on the list, told again.
	cap.n = 0;
	KT_EXPECT_EQ(pfe_fib_loc_handle_reconnect(r1), 0);
	KT_ASSERT_EQ(sent(all, 4), 2);
	expect_remote_update(cap.m[1], 42, ready, 2, 1);

	// One stale entry among three.
	KT_EXPECT_EQ(fib_loc_add_fib_remote(99, 5), 0);
	cap.n = 0;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(rt_msg_pfe_fib_loc_update_all_fib_remote(fib_loc_remote_list), EINVAL);
	KT_EXPECT_EQ(sent(all, 4), 2);
	KT_EXPECT_TRUE(log_has(seq, "rt_msg_pfe_fib_loc_update_all_fib_remote: Invalid entry in FIB-remote list"));

	// No such engine; an engine that does not take the update.
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(pfe_fib_loc_handle_fib_ready(5, 77), EINVAL);
	KT_EXPECT_TRUE(log_has(seq, "pfe_fib_loc_handle_fib_ready: Could not find listener"));
	r2->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_RT][29] = 0;
	KT_EXPECT_EQ(rt_msg_pfe_fib_loc_send_fib_remote(r2, fib_loc_get_ready_local_pfe(), 3), EINVAL);
	KT_EXPECT_TRUE(log_has(seq, "rt_msg_pfe_fib_loc_send_fib_remote: Error building IPC"));
	r2->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_RT][30] = 0;
	KT_EXPECT_EQ(pfe_fib_loc_handle_resync_request(r2), EINVAL);
	KT_EXPECT_TRUE(log_has(seq, "pfe_fib_loc_handle_resync_request: Failed to send reserved tokens to PFE index 43"));
	KT_EXPECT_EQ(pfe_fib_loc_handle_resync_request(nullptr), EINVAL);
	KT_EXPECT_EQ(pfe_fib_loc_handle_disconnect(nullptr), EINVAL);
	for (struct pfe_peer_t *p : all)
		peer_flush(p);
}

// Without FIB localisation (this board's products, or a card peer)
// nothing is sent; a backup engine without tokens cannot send them.
KTEST(RtPfeFibLoc, NothingWithoutTheFeature)
{
	fib_fixture f;
	struct pfe_peer_t *r1 = engine(42, 2);
	struct pfe_peer_t *all[] = {r1};
	qzv_product_type = 75;
	KT_EXPECT_EQ(pfe_fib_loc_handle_reconnect(r1), 0);
	KT_EXPECT_EQ(pfe_fib_loc_handle_resync_request(r1), 0);
	KT_EXPECT_EQ(pfe_fib_loc_handle_fib_ready(5, 42), 0);
	KT_EXPECT_EQ(sent(all, 1), 0);
	KT_EXPECT_TRUE(fib_loc_remote_list == nullptr);
	qzv_product_type = 21;
	r1->pfe_class = PFE_PEER_CLASS_PIC;
	KT_EXPECT_EQ(pfe_fib_loc_handle_resync_request(r1), 0);
	KT_EXPECT_EQ(sent(all, 1), 0);
	r1->pfe_class = PFE_PEER_CLASS_PFE;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(rt_msg_pfe_fib_loc_tokens_send(r1), ENOENT);
	KT_EXPECT_TRUE(log_has(seq, "rt_msg_pfe_fib_loc_tokens_send: Could not retrieve reserved tokens"));
	KT_EXPECT_EQ(sent(all, 1), 0);
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
}

namespace {

int sysconf_changes, sysconf_last;

} // namespace

// The knob goes to engines that take route tables; a routing-socket set
// to the value held queues nothing, another value one change of item 2.
KTEST(RtPfeFibLoc, TransitKnob)
{
	fib_fixture f;
	struct pfe_peer_t *p = engine(45, 4);
	struct pfe_peer_t *all[] = {p};
	KT_EXPECT_TRUE(pfe_sysconf_vector[2] == rt_msg_set_transit_knob);
	KT_EXPECT_TRUE(sysconf_rts_get_vector[2] == rt_pfe_transit_knob_get);
	KT_EXPECT_TRUE(sysconf_rts_set_vector[2] == rt_pfe_transit_knob_set);
	int held = rt_pfe_transit_host;
	auto hook = sysconf_changed;
	sysconf_changes = 0;
	sysconf_changed = [](uint32_t code) {
		sysconf_changes++;
		sysconf_last = (int)code;
	};
	rt_pfe_transit_host = 1;
	KT_EXPECT_EQ(rt_msg_set_transit_knob(p), 0);
	KT_ASSERT_EQ(sent(all, 1), 1);
	KT_EXPECT_EQ(cap.m[0].type, IPC_MSG_TYPE_PEER_CTL);
	KT_EXPECT_EQ(cap.m[0].subtype, PFE_MSG_SET_KNOB);
	KT_EXPECT_EQ(cap.m[0].length, 8);
	KT_EXPECT_EQ(be32dec(cap.m[0].body), 1u);
	KT_EXPECT_EQ(be32dec(cap.m[0].body + 4), 1u);
	p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_RT][RT_MSG_TABLE_ADD] = 0;
	cap.n = 0;
	KT_EXPECT_EQ(rt_msg_set_transit_knob(p), 0);
	KT_EXPECT_EQ(sent(all, 1), 0);

	struct rts_sysconf_msg_rec m;
	bzero(&m, sizeof(m));
	rt_pfe_transit_knob_get(&m, nullptr);
	KT_EXPECT_EQ(m.v7, 1u);
	rt_pfe_transit_knob_set(&m);
	KT_EXPECT_EQ(sysconf_changes, 0);
	m.v7 = 0;
	rt_pfe_transit_knob_set(&m);
	KT_EXPECT_EQ(rt_pfe_transit_host, 0);
	KT_EXPECT_EQ(sysconf_changes, 1);
	KT_EXPECT_EQ(sysconf_last, (int)SYSCONF_TRANSIT_KNOB);
	sysconf_changed = hook;
	rt_pfe_transit_host = held;
}

namespace {

struct analyzer_pfe_view ana_live, ana_gone;
bool ana_has_live, ana_has_gone;

bool view_live(const struct rts_ifstate *, struct analyzer_pfe_view *out)
{
	*out = ana_live;
	return ana_has_live;
}

bool view_gone(const struct rts_ifstate *, struct analyzer_pfe_view *out)
{
	*out = ana_gone;
	return ana_has_gone;
}

} // namespace

// Analyzer add and change carry the head and both lists in network order;
// delete the index alone; a named input whose next hop is missing holds
// the analyzer back; with no analyzer table registered nothing is sent.
KTEST(RtPfeAnalyzer, AddChangeAndDeleteBodies)
{
	fib_fixture f;
	struct pfe_peer_t *p = engine(46, 4);
	struct pfe_peer_t *all[] = {p};
	static struct rts_ifstate rec;
	auto saved = analyzer_pfe_source;
	analyzer_pfe_source = {};
	KT_EXPECT_EQ(analyzer_pfe_update(p, 1, &rec.rts_ifs_ident, &rec), 1);
	KT_EXPECT_EQ(sent(all, 1), 0);
	KT_EXPECT_EQ(analyzer_pfe_update(nullptr, 1, &rec.rts_ifs_ident, &rec), 0);
	analyzer_pfe_source = {view_live, view_gone};

	static const uint16_t l1[] = {0x0102, 0x0304}, l2[] = {0xa0b0};
	bzero(&ana_live, sizeof(ana_live));
	ana_live.index = 7;
	ana_live.flags = 0x9;
	ana_live.output_nh = 777;
	ana_live.vlan = 12;
	ana_live.value16 = 0x1617;
	ana_live.value8 = 0x88;
	ana_live.value120 = 0x12345678;
	ana_live.list1 = l1;
	ana_live.list1_len = 4;
	ana_live.list2 = l2;
	ana_live.list2_len = 2;
	ana_has_live = true;
	const uint8_t want[] = {0, 0, 0, 9, 0, 7, 0, 0x88, 0x16, 0x17, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56,
		0x78, 0, 0, 3, 9, 0, 4, 0, 2, 1, 2, 3, 4, 0xa0, 0xb0};
	static const int ops[] = {1, 2};
	for (int op : ops) {
		cap.n = 0;
		KT_EXPECT_EQ(analyzer_pfe_update(p, op, &rec.rts_ifs_ident, &rec), 1);
		KT_ASSERT_EQ(sent(all, 1), 1);
		KT_EXPECT_EQ(cap.m[0].type, PFE_MSG_TYPE_ANALYZER);
		KT_EXPECT_EQ(cap.m[0].subtype, op == 1 ? 1 : 3);
		KT_EXPECT_EQ(cap.m[0].length, 40);
		KT_EXPECT_EQ(memcmp(cap.m[0].body, want, sizeof(want)), 0);
	}
	// Delete: the copy's index.
	bzero(&ana_gone, sizeof(ana_gone));
	ana_gone.index = 7;
	ana_gone.flags = 0xff;
	ana_has_gone = true;
	cap.n = 0;
	KT_EXPECT_EQ(analyzer_pfe_update(p, 3, &rec.rts_ifs_ident, &rec), 1);
	KT_ASSERT_EQ(sent(all, 1), 1);
	KT_EXPECT_EQ(cap.m[0].subtype, 2);
	KT_EXPECT_EQ(cap.m[0].length, 32);
	uint8_t del[32] = {};
	del[5] = 7;
	KT_EXPECT_EQ(memcmp(cap.m[0].body, del, sizeof(del)), 0);
	ana_has_gone = false;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(analyzer_pfe_update(p, 3, &rec.rts_ifs_ident, &rec), 0);
	KT_EXPECT_TRUE(log_has(seq, "Analyzer ident not found in analyzer_msg_del"));

	// An input next hop that is not there: not sent, offered again.
	ana_live.ingress_nh = 0xfffff0;
	cap.n = 0;
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(analyzer_pfe_update(p, 1, &rec.rts_ifs_ident, &rec), 0);
	KT_EXPECT_TRUE(log_has(seq, "ingr_nh_id non-NULL but rnh is NULL"));
	ana_live.ingress_nh = 0;
	ana_live.egress_nh = 0xfffff0;
	KT_EXPECT_EQ(analyzer_pfe_update(p, 2, &rec.rts_ifs_ident, &rec), 0);
	KT_EXPECT_EQ(sent(all, 1), 0);
	// An engine that does not take analyzers: done, nothing sent.
	ana_live.egress_nh = 0;
	p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_ANALYZER][1] = 0;
	KT_EXPECT_EQ(analyzer_pfe_update(p, 1, &rec.rts_ifs_ident, &rec), 1);
	KT_EXPECT_EQ(sent(all, 1), 0);
	analyzer_pfe_source = saved;
}

// The system configuration at an engine: its first item is the
// send-redirects setting, one word; only adds and changes are sent.
KTEST(RtPfeFibLoc, SystemConfigurationAtAnEngine)
{
	fib_fixture f;
	struct pfe_peer_t *p = engine(46, 4);
	struct pfe_peer_t *all[] = {p};
	KT_EXPECT_TRUE(pfe_sysconf_vector[0] == if_msg_redirect_control);
	KT_EXPECT_TRUE(pfe_peer_update_vector[IFS_TYPE_SYSCONF] == sysconf_pfe_update);
	KT_EXPECT_TRUE(re_peer_update_vector[IFS_TYPE_SYSCONF] == sysconf_re_update);
	p->pfe_rcv.pfe_rcv_modes_ifm[IF_MSG_REDIRECT_CONTROL] = 4;
	int held = ipsendredirects;
	ipsendredirects = 1;
	cap.n = 0;
	KT_EXPECT_EQ(if_msg_redirect_control(p), 0);
	KT_ASSERT_EQ(sent(all, 1), 1);
	KT_EXPECT_EQ(cap.m[0].type, IPC_MSG_TYPE_IFM);
	KT_EXPECT_EQ(cap.m[0].subtype, IF_MSG_REDIRECT_CONTROL);
	KT_EXPECT_EQ(cap.m[0].length, 4);
	KT_EXPECT_EQ(be32dec(cap.m[0].body), 1u);
	KT_EXPECT_EQ(sysconf_pfe_update(p, 3, nullptr, nullptr), 0);
	KT_EXPECT_EQ(sysconf_pfe_update(nullptr, 2, nullptr, nullptr), 0);
	ipsendredirects = held;
}
