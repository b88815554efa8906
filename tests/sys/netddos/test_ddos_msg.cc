// The DDoS daemon's messages (type 97) through a routing socket: policer
// parameters set, read and deleted, defaults, groups, the global control
// and states, protocol states, statistics walks with their continuation,
// the reset and its permission.
#include "schema/ddos.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netddos/ddos.h"
#include "sys/netddos/ddos_rts.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netddos/kt_ddos_msg.h"
#include <initializer_list>

using namespace ifmsgtest;
using namespace ddostest;

namespace {

constexpr uint16_t ICMP = 0x0900, DHCP_DISCOVER = 0x0602;

void ids(ddos_msg_rec *m, std::initializer_list<ddos_item_ids_rec> l)
{
	auto *p = (ddos_item_ids_rec *)mem((uint32_t)(sizeof(ddos_item_ids_rec) * l.size()));
	uint32_t i = 0;
	for (const ddos_item_ids_rec &r : l)
		p[i++] = r;
	m->item_ids.ptr.set(p);
	m->item_ids.count = i;
}

// Sets ICMP's rate and burst as a daemon does.
int set_icmp(struct socket *so, uint32_t rate, uint32_t burst)
{
	ddos_msg_rec *m = request(RTM_ADD, DDOS_REQ_PARAMS);
	ddos_protocol_params_rec *p = params(m, 1);
	p->proto_id = ICMP;
	p->param_ops = 1u << 6 | 1u << 8;
	p->rate = rate;
	p->burst = burst;
	return send(so, m);
}

} // namespace

KTEST(DdosMsg, ParametersAreSetReadAndDeleted)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(set_icmp(so, 1000, 10), 0);
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	KT_EXPECT_EQ(s->dps_policer->dp_rate, 1000u);
	KT_EXPECT_EQ(s->burst_limit, 10u * 4096);
	KT_EXPECT_EQ(s->rate_mant, 488);
	KT_EXPECT_EQ(s->dps_policer->dp_cfg, 0x18u);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	// Per-FPC settings on slot 1; value 3 in a pair changes nothing.
	ddos_msg_rec *m = request(RTM_CHANGE, DDOS_REQ_PARAMS);
	ddos_protocol_params_rec *p = params(m, 1);
	p->proto_id = ICMP;
	p->param_ops = 3u << 2;
	p->priority = 0;
	auto *f = (ddos_protocol_fpc_params_rec *)mem(sizeof(ddos_protocol_fpc_params_rec));
	f->fpc_slot = 1;
	f->fpc_ops = 1u << 6;
	f->fpc_scale_1 = 0x132;   // the low byte is kept
	p->fpc_params.ptr.set(f);
	p->fpc_params.count = 1;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_EQ(s->dps_policer->dp_priority, DDOS_PRI_HIGH);
	KT_EXPECT_EQ(s->dps_policer->dp_fpc[1].dpf_scale[0], 0x32);
	// Read back: the configured pairs 1, the others 2; slot 1 alone listed.
	m = request(RTM_GET, DDOS_REQ_PARAMS, DDOS_SCOPE_PROTOCOL, 4);
	ids(m, { { ICMP, 0 } });
	KT_ASSERT_EQ(send(so, m), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_ASSERT_EQ(r.m->params.count, 1u);
	const ddos_protocol_params_rec *got = r.m->params.ptr.get();
	KT_EXPECT_EQ(got->proto_id, ICMP);
	KT_EXPECT_EQ(got->rate, 1000u);
	KT_EXPECT_EQ(got->burst, 10u);
	KT_EXPECT_EQ(got->param_ops & 0x3ff, 0x16au);
	KT_ASSERT_EQ(got->fpc_params.count, 1u);
	KT_EXPECT_EQ(got->fpc_params.ptr.get()->fpc_slot, 1);
	KT_EXPECT_EQ(got->fpc_params.ptr.get()->fpc_scale_1, 0x32);
	KT_EXPECT_EQ(got->fpc_params.ptr.get()->fpc_ops & 0x3fff, 0x2a42u);
	// Delete: every FPC entry back to scale 100, the defaults again.
	m = request(RTM_DELETE, DDOS_REQ_PARAMS);
	params(m, 1)->proto_id = ICMP;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_EQ(s->dps_policer->dp_rate, 20000u);
	KT_EXPECT_EQ(s->dps_policer->dp_cfg, 0u);
	KT_EXPECT_FALSE(s->dps_policer->configured);
	for (uint32_t i = 0; i < ddos_get_num_fpcs(); i++)
		for (int k = 0; k < DDOS_FPC_SCALES; k++)
			KT_EXPECT_EQ(s->dps_policer->dp_fpc[i].dpf_scale[k], 100);
	// Nothing configured: no record; the defaults always.
	m = request(RTM_GET, DDOS_REQ_PARAMS, DDOS_SCOPE_PROTOCOL, 4);
	ids(m, { { ICMP, 0 } });
	KT_ASSERT_EQ(send(so, m), 0);
	reply none;
	KT_ASSERT_TRUE(none.take(so));
	KT_EXPECT_EQ(none.m->params.count, 0u);
	m = request(RTM_GET, DDOS_REQ_DEFAULTS, DDOS_SCOPE_PROTOCOL, 4);
	ids(m, { { DHCP_DISCOVER, 0 } });
	KT_ASSERT_EQ(send(so, m), 0);
	reply d;
	KT_ASSERT_TRUE(d.take(so));
	KT_ASSERT_EQ(d.m->params.count, 1u);
	got = d.m->params.ptr.get();
	KT_EXPECT_EQ(strcmp(got->name, "discover"), 0);
	KT_EXPECT_EQ(strcmp(got->description, "DHCPv4 DHCPDISCOVER"), 0);
	KT_EXPECT_EQ(got->rate, 500u);
	KT_EXPECT_EQ(got->aux_value_3, 500u);
	KT_EXPECT_EQ(got->aux_time_3, 300u);
	KT_EXPECT_EQ(got->fpc_params.count, ddos_get_num_fpcs());
	soclose(so);
}

// A walk of every protocol's statistics three records at a time resumes
// from its continuation; an FPC without statistics gives no record.
KTEST(DdosMsg, StatisticsWalkResumesFromItsContinuation)
{
	setup();
	struct socket *so = kt_rts_socket();
	ddos_global_states->dgs_fpc[0] = DDOS_GS_FPC_ENABLED | DDOS_GS_FPC_HAS_STATS;
	ddos_get_protocol_state(0x0000)->dps_re_passed = 7;
	ddos_msg_rec *m = request(RTM_GET, DDOS_REQ_STATS, DDOS_SCOPE_EVERY, 3);
	KT_ASSERT_EQ(send(so, m), 0);
	reply a;
	KT_ASSERT_TRUE(a.take(so));
	KT_ASSERT_EQ(a.m->stats.count, 3u);
	const ddos_protocol_stats_rec *st = a.m->stats.ptr.get();
	KT_EXPECT_EQ(st[0].instance, DDOS_INST_SYSTEM);
	KT_EXPECT_EQ(st[1].instance, DDOS_INST_RE);
	KT_EXPECT_EQ(uint64_t{st[1].received}, 7u);
	KT_EXPECT_EQ(st[2].instance, 0);
	KT_EXPECT_EQ(st[2].proto_id, 0);
	KT_EXPECT_TRUE(a.m->req_flags & DDOS_RF_MORE);
	KT_ASSERT_EQ(a.m->item_ids.count, 2u);
	const ddos_item_ids_rec c0 = a.m->item_ids.ptr.get()[0], c1 = a.m->item_ids.ptr.get()[1];
	KT_EXPECT_EQ(c1.id, DDOS_DFLT_PROTOCOLS);
	m = request(RTM_GETNEXT, DDOS_REQ_STATS, DDOS_SCOPE_EVERY, 3, DDOS_RF_MORE);
	ids(m, { c0, c1 });
	KT_ASSERT_EQ(send(so, m), 0);
	reply b;
	KT_ASSERT_TRUE(b.take(so));
	KT_ASSERT_EQ(b.m->stats.count, 3u);
	st = b.m->stats.ptr.get();
	// FPC 1 has no statistics: the next protocol's system-wide record.
	KT_EXPECT_EQ(st[0].proto_id, 0x0100);
	KT_EXPECT_EQ(st[0].instance, DDOS_INST_SYSTEM);
	KT_EXPECT_EQ(st[1].instance, DDOS_INST_RE);
	KT_EXPECT_EQ(st[2].instance, 0);
	soclose(so);
}

KTEST(DdosMsg, GroupsGlobalControlAndStates)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send(so, request(RTM_GET, DDOS_REQ_GROUPS)), 0);
	reply g;
	KT_ASSERT_TRUE(g.take(so));
	KT_ASSERT_EQ(g.m->groups.count, (uint32_t)DDOS_DFLT_GROUPS);
	KT_EXPECT_EQ(strcmp(g.m->groups.ptr.get()[6].name, "DHCPv4"), 0);
	KT_EXPECT_EQ(g.m->groups.ptr.get()[6].proto_count, 19);
	KT_EXPECT_EQ(send(so, request(RTM_GETNEXT, DDOS_REQ_GROUPS)), EOPNOTSUPP);
	KT_EXPECT_EQ(send(so, request(RTM_GET, DDOS_REQ_RESERVED)), 0);
	KT_EXPECT_EQ(send(so, request(RTM_GET, 11)), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	// Value 1 configured: ctrl_ops 0x26a.
	ddos_msg_rec *m = request(RTM_ADD, DDOS_REQ_GLBCTRL);
	m->global_ctrl.ctrl_ops = 1u << 6;
	m->global_ctrl.ctrl_value_1 = 55;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_ASSERT_EQ(send(so, request(RTM_GET, DDOS_REQ_GLBCTRL)), 0);
	reply c;
	KT_ASSERT_TRUE(c.take(so));
	KT_EXPECT_EQ(uint64_t{ c.m->global_ctrl.ctrl_ops }, 0x26au);
	KT_EXPECT_EQ(c.m->global_ctrl.ctrl_value_1, 55u);
	KT_EXPECT_EQ(c.m->global_ctrl.ctrl_flags, 3u);
	// Switch 0 off: the kernel stops policing.
	m = request(RTM_CHANGE, DDOS_REQ_GLBCTRL);
	m->global_ctrl.ctrl_ops = 1;
	m->global_ctrl.ctrl_flags = 0;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_flags, 2u);
	KT_ASSERT_EQ(send(so, request(RTM_DELETE, DDOS_REQ_GLBCTRL)), 0);
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_flags, 3u);
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_value_1, 100u);
	ddos_global_states->dgs_viol_protocols = 2;
	KT_ASSERT_EQ(send(so, request(RTM_GET, DDOS_REQ_GSTATES)), 0);
	reply s;
	KT_ASSERT_TRUE(s.take(so));
	KT_EXPECT_EQ(s.m->global_states.gs_flags, 0x80000000u);
	KT_EXPECT_EQ(s.m->global_states.viol_protocols, 2);
	KT_EXPECT_EQ(s.m->global_states.fpc_flags.count, ddos_get_num_fpcs());
	soclose(so);
}

// A violation read back as protocol states: the system-wide and the
// routing engine's records.
KTEST(DdosMsg, ProtocolStatesOfAViolation)
{
	setup();
	struct socket *so = kt_rts_socket();
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	KT_EXPECT_TRUE(violate_on_re(s));
	ddos_msg_rec *m = request(RTM_GET, DDOS_REQ_PSTATES, DDOS_SCOPE_WITH_SYSTEM, 2, DDOS_RF_FPC_STATES);
	ids(m, { { ICMP, DDOS_INST_RE } });
	KT_ASSERT_EQ(send(so, m), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_ASSERT_EQ(r.m->pstates.count, 2u);
	const ddos_protocol_pstates_rec *p = r.m->pstates.ptr.get();
	KT_EXPECT_EQ(p[0].instance, DDOS_INST_SYSTEM);
	KT_EXPECT_EQ(p[0].viol_instances, 1);
	KT_EXPECT_EQ(p[0].viol_first, 1);
	KT_EXPECT_TRUE(p[0].state & DDOS_ST_VIOLATING);
	KT_EXPECT_EQ(p[1].instance, DDOS_INST_RE);
	KT_EXPECT_EQ(p[1].viol_start, 1000u);
	KT_EXPECT_EQ(p[1].viol_count, 1u);
	KT_EXPECT_EQ(r.m->fpcstates.count, ddos_get_num_fpcs());
	soclose(so);
}

// A reset changes state whatever its operation: refused from a socket that
// may only read, even as a get.
KTEST(DdosMsg, AResetFromAReadOnlySocketIsRefused)
{
	setup();
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	s->dps_re_passed = 3;
	{
		kt_as_cred as(1000);
		struct socket *ro = kt_rts_socket();
		KT_EXPECT_EQ(send(ro, request(RTM_GET, DDOS_REQ_RESET)), EPERM);
		KT_EXPECT_EQ(set_icmp(ro, 5, 5), EPERM);
		soclose(ro);
	}
	KT_EXPECT_EQ(s->dps_re_passed, 3u);
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(set_icmp(so, 1000, 10), 0);
	ddos_global_ctrl->dgc_flags = 0;
	KT_ASSERT_EQ(send(so, request(RTM_GET, DDOS_REQ_RESET)), 0);
	KT_EXPECT_EQ(s->dps_re_passed, 0u);
	KT_EXPECT_FALSE(s->dps_policer->configured);
	KT_EXPECT_EQ(s->dps_policer->dp_rate, 20000u);
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_flags, 3u);
	soclose(so);
}

// A statistics read that asks for a refresh makes one request of the
// engines; another within a second reuses it; after a second it is made
// again.
KTEST(DdosMsg, ARefreshIsReusedForASecond)
{
	setup();
	struct socket *so = kt_rts_socket();
	auto read = [&] {
		ddos_msg_rec *m = request(RTM_GET, DDOS_REQ_STATS, DDOS_SCOPE_PROTOCOL, 2, DDOS_RF_REFRESH);
		ids(m, { { ICMP, 0 } });
		int error = send(so, m);
		reply r;
		KT_EXPECT_TRUE(r.take(so));
		return error;
	};
	const uint32_t made = pfestat_stats.entered;
	KT_ASSERT_EQ(read(), 0);
	KT_EXPECT_EQ(pfestat_stats.entered, made + 1);
	KT_EXPECT_NE(stats_last_update, 0u);
	KT_EXPECT_EQ(stats_request_pending, 0);
	KT_ASSERT_EQ(read(), 0);
	KT_EXPECT_EQ(pfestat_stats.entered, made + 1);
	pause("kt_ddos", hz + hz / 5);
	KT_ASSERT_EQ(read(), 0);
	KT_EXPECT_EQ(pfestat_stats.entered, made + 2);
	soclose(so);
}

// States written back by a daemon: operation 6 ends only the routing
// engine's violation; a set writes the instance it names.
KTEST(DdosMsg, ProtocolStatesAreWrittenBack)
{
	setup();
	struct socket *so = kt_rts_socket();
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	s->dps_re_state = DDOS_ST_VIOLATED | DDOS_ST_VIOLATING;
	s->dps_sys_state = DDOS_ST_VIOLATING;
	auto *p = (ddos_protocol_pstates_rec *)mem(2 * sizeof(ddos_protocol_pstates_rec));
	ddos_msg_rec *m = request(RTM_CLEAR, DDOS_REQ_PSTATES);
	p[0].proto_id = ICMP;
	m->pstates.ptr.set(p);
	m->pstates.count = 1;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_EQ(s->dps_re_state, DDOS_ST_VIOLATED);
	KT_EXPECT_EQ(s->dps_sys_state, DDOS_ST_VIOLATING);
	m = request(RTM_CHANGE, DDOS_REQ_PSTATES);
	p[0] = { ICMP, DDOS_INST_RE, 0, 0, 0x2, 7, 900, 40, 50 };
	p[1] = { ICMP, 1, 0, 0, 0x6, 3, 80, 41, 51 };
	m->pstates.ptr.set(p);
	m->pstates.count = 2;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_EQ(s->dps_re_viol_count, 7u);
	KT_EXPECT_EQ(s->dps_re_arrival_rate_max, 900u);
	KT_EXPECT_EQ(s->dps_re_viol_last, 50u);
	KT_EXPECT_EQ(s->dps_fpc_stats[1].dfs_state, 0x6u);
	KT_EXPECT_EQ(s->dps_fpc_stats[1].dfs_viol_start, 41u);
	soclose(so);
}

// The global states: a set without bit 31 keeps the counters; after a
// delete a get finds none, the engine still counts, and the next set makes
// them again with only their flags.
KTEST(DdosMsg, GlobalStatesSetDeletedAndMadeAgain)
{
	setup();
	struct socket *so = kt_rts_socket();
	ddos_global_states->dgs_viol_protocols = 4;
	ddos_msg_rec *m = request(RTM_CHANGE, DDOS_REQ_GSTATES);
	m->global_states.gs_flags = 0x5;
	m->global_states.viol_protocols = 9;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_EQ(ddos_global_states->dgs_viol_protocols, 4u);
	KT_EXPECT_EQ(ddos_global_states->dgs_flags, 0x5u);
	m = request(RTM_CHANGE, DDOS_REQ_GSTATES);
	m->global_states.gs_flags = 0x80000005u;
	m->global_states.viol_protocols = 9;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_EQ(ddos_global_states->dgs_viol_protocols, 9u);
	KT_ASSERT_EQ(send(so, request(RTM_DELETE, DDOS_REQ_GSTATES)), 0);
	KT_EXPECT_EQ(send(so, request(RTM_GET, DDOS_REQ_GSTATES)), ENOENT);
	KT_EXPECT_EQ(send(so, request(RTM_DELETE, DDOS_REQ_GSTATES)), ENOENT);
	// Violations go on being counted meanwhile.
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	ddos_update_sys_wide_states(s, DDOS_SRC_RE, DDOS_ST_VIOLATING, 1, 2, 0x101, 1);
	m = request(RTM_ADD, DDOS_REQ_GSTATES);
	m->global_states.gs_flags = 0x80000001u;
	m->global_states.viol_protocols = 3;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_EQ(ddos_global_states->dgs_flags, 0x1u);
	KT_EXPECT_EQ(ddos_global_states->dgs_viol_protocols, 0u);
	KT_ASSERT_EQ(send(so, request(RTM_GET, DDOS_REQ_GSTATES)), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->global_states.gs_flags, 0x80000001u);
	soclose(so);
}

// A policer's setting for one FPC is for the engines alone. With nobody
// to tell it is let go at once, and the FPC's pending setting with it; a
// daemon taking the policer's records is never marked on it, so once the
// engine has read it it is gone.
KTEST(DdosMsg, FpcSettingsWaitOnTheEnginesAlone)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(set_icmp(so, 1000, 10), 0);
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	KT_ASSERT_TRUE(s->dps_policer->dp_ifstate != nullptr && s->dps_policer->dp_fpc != nullptr && ddos_get_num_fpcs() > 1);
	ddos_global_states->dgs_fpc[1] |= DDOS_GS_FPC_ENABLED;
	auto *ifs = static_cast<struct rts_ifstate *>(s->dps_policer->dp_ifstate);
	struct rts_substruct_head *l = rts_substruct_list(ifs);
	KT_ASSERT_TRUE(l != nullptr);
	for (struct rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		KT_ASSERT_TRUE(!rts_ifstate_client_takes(cl, IFS_TYPE_DDOS));
	for (int i = 0; i < 2; i++) {
		KT_ASSERT_EQ(rts_ddos_policer_req_substruct(s->dps_policer, 1), 0);
		KT_EXPECT_TRUE(s->dps_policer->dp_fpc[1].dpf_pending == nullptr);
		KT_EXPECT_TRUE(l->first == nullptr);
	}

	pfe_peer_t quiet = {};
	struct rts_ifstate_client *&engine = quiet.pfe_ifclient;
	KT_ASSERT_EQ(rts_ifstate_client_open(&engine, IFSTATE_CLIENT_RE_PEER, 0, 1u << (IFS_TYPE_DDOS - 32), 0, 0, 0, 0,
	    "engine", 0xffff), 0);
	struct socket *dso = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(dso, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(dso, 1ull << IFS_TYPE_DDOS), 0);
	struct rts_ifstate_client *daemon = sotortcb(dso)->rtcb_client;
	KT_ASSERT_TRUE(daemon != nullptr && rts_ifstate_client_takes(daemon, IFS_TYPE_DDOS));
	auto reads = [](struct rts_ifstate_client *cl) {
		for (rts_ifstate *rec = rts_ifstate_get_next(cl); rec != nullptr; rec = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(rec, cl);
	};
	rts_ddos_policer_ifstate_change(s->dps_policer);
	KT_ASSERT_EQ(rts_ddos_policer_req_substruct(s->dps_policer, 1), 0);
	KT_ASSERT_TRUE(l->first != nullptr && l->first->kind == DDOS_FPC_SUBS_KIND);
	KT_EXPECT_TRUE(s->dps_policer->dp_fpc[1].dpf_pending == l->first);
	KT_EXPECT_NE(rts_ifsops_to_op(l->first->masks, engine, IFS_TYPE_DDOS), 0);
	KT_EXPECT_EQ(rts_ifsops_to_op(l->first->masks, daemon, IFS_TYPE_DDOS), 0);
	reads(daemon);
	KT_EXPECT_EQ(rts_ifstate_substruct_update(engine, nullptr, ifs, DDOS_FPC_SUBS_KIND, nullptr), 0);
	reads(engine);
	rts_ifstate_try_release(ifs);
	KT_EXPECT_TRUE(l->first == nullptr);
	KT_EXPECT_TRUE(s->dps_policer->dp_fpc[1].dpf_pending == nullptr);
	soclose(dso);
	rts_ifstate_client_close(engine);
	soclose(so);
}

// A policer's record and the protocol states records name the global
// control as their parent. Before any global-control set the object stands
// (from start-up) without a record: a daemon reading the chain is handed
// the policer with no parent and no complaint that the object is missing.
KTEST(DdosMsg, APolicerBeforeAnyGlobalControlSetReadsQuietly)
{
	setup();
	KT_ASSERT_TRUE(ddos_global_ctrl != nullptr);
	if (ddos_global_ctrl->dgc_ifstate != nullptr)
		rts_ddos_glbctrl_ifstate_detach(ddos_global_ctrl);
	KT_ASSERT_TRUE(ddos_global_ctrl->dgc_ifstate == nullptr);
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	struct socket *dso = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(dso, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(dso, 1ull << IFS_TYPE_DDOS), 0);
	struct rts_ifstate_client *daemon = sotortcb(dso)->rtcb_client;
	KT_ASSERT_TRUE(daemon != nullptr);
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(set_icmp(so, 1000, 10), 0);
	soclose(so);
	int states = 0;
	for (rts_ifstate *rec = rts_ifstate_get_next(daemon); rec != nullptr; rec = rts_ifstate_get_next(daemon)) {
		states += rec->rts_ifs_ident.ifs_type == IFS_TYPE_DDOS;
		rts_ifstate_dispose(rec, daemon);
	}
	KT_EXPECT_GT(states, 0);
	KT_EXPECT_FALSE(kt_rts_logged(seq, "Missing global configuration object"));
	soclose(dso);
	kt_klog_close(fd);
}

// The decoded size of the record each sub-request carries, and the length
// of the message a reply of each kind is built in.
KTEST(DdosMsg, EachSubRequestsRecordAndReplyLength)
{
	const uint32_t n = ddos_get_num_fpcs();
	struct row {
		uint8_t req_type;
		uint32_t type_len;
		uint32_t mlen;   // max_count 3
	} const rows[] = {
		{ 0, 0, 140 },
		{ DDOS_REQ_RESET, 0, 140 },
		{ DDOS_REQ_GLBCTRL, 4, 140 },
		{ DDOS_REQ_GSTATES, 4, 140 + 4 * n },
		{ DDOS_REQ_GROUPS, 96, 140 + 96u * num_ddos_protocol_groups },
		{ DDOS_REQ_RESERVED, 4, 140 + 4 * 3 },
		{ DDOS_REQ_STATS, 72, 140 + 8 + 72 * 3 },
		{ DDOS_REQ_PSTATES, 28, 140 + 56 + 16 * n },
		{ DDOS_REQ_PARAMS, 164, 140 + 8 + 164 * 3 + 20 * n * 3 },
		{ DDOS_REQ_DEFAULTS, 164, 140 + 8 + 164 * 3 + 20 * n * 3 },
		{ DDOS_REQ_EVENT, 28, 140 + 28 },
		{ 11, 0, 140 },
	};
	for (const row &r : rows) {
		KT_EXPECT_EQ(rts_ddos_type_len(r.req_type), r.type_len);
		ddos_reply_ctx rc = {};
		rc.rc_req_type = r.req_type;
		rc.rc_max_count = 3;
		uint32_t extra = 99;
		KT_EXPECT_EQ(rts_ddos_mlen(&rc, &extra), r.mlen);
		KT_EXPECT_EQ(extra, (uint32_t)rc.rc_extra_len);
	}
}

// An asynchronous refresh (request-information bit 0) returns at once with
// nothing; its one reply reaches the socket when the engines are done.
KTEST(DdosMsg, AnAsynchronousRefreshAnswersOnceLater)
{
	setup();
	struct socket *so = kt_rts_socket();
	stats_last_update = 0;
	ddos_msg_rec *m = request(RTM_GET, DDOS_REQ_STATS, DDOS_SCOPE_PROTOCOL, 2, DDOS_RF_REFRESH);
	ids(m, { { ICMP, 0 } });
	m->stats_req.cflags = PFESTAT_CF_ASYNC;
	KT_ASSERT_EQ(send(so, m), 0);
	for (int i = 0; i < 50 && kt_rts_records(so) == 0; i++)
		pause("kt_ddos", hz / 10);
	KT_ASSERT_EQ(kt_rts_records(so), 1);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->req_type, DDOS_REQ_STATS);
	KT_ASSERT_TRUE(r.m->stats.count >= 2u);
	KT_EXPECT_EQ(r.m->stats.ptr.get()[0].proto_id, ICMP);
	KT_EXPECT_EQ(r.m->stats.ptr.get()[0].instance, DDOS_INST_SYSTEM);
	KT_EXPECT_EQ(r.m->stats.ptr.get()[1].instance, DDOS_INST_RE);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_EQ(stats_request_pending, 0);
	soclose(so);
}
