// Ifstate type 51 and topic 51: a policer's set, change and delete reach a
// subscribed socket and an asynchronous reader of the chain; the retired
// record names the FPCs that held settings; violations reach the
// subscribers as events.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/ddos.h"
#include "sys/netddos/ddos.h"
#include "sys/netddos/ddos_rts.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netddos/kt_ddos_msg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

using namespace ifmsgtest;
using namespace ddostest;

namespace {

constexpr uint16_t ICMP = 0x0900, DHCP_DISCOVER = 0x0602;
constexpr uint32_t TYPE_DDOS = 51;

int set_rate(struct socket *so, uint8_t op, uint16_t id, uint32_t rate)
{
	ddos_msg_rec *m = request(op, DDOS_REQ_PARAMS);
	ddos_protocol_params_rec *p = params(m, 1);
	p->proto_id = id;
	p->param_ops = 1u << 6;
	p->rate = rate;
	return send(so, m);
}

int delete_params(struct socket *so, uint16_t id)
{
	ddos_msg_rec *m = request(RTM_DELETE, DDOS_REQ_PARAMS);
	params(m, 1)->proto_id = id;
	return send(so, m);
}

struct socket *subscriber()
{
	// The writer is of this process: the subscriber takes its own too.
	struct socket *so = kt_rts_socket();
	if (kt_rts_setflags(so, 1ull << RTS_TOPIC_DDOS | RTCB_FLAG_OWN_ALL) != 0)
		panic("ddos subscriber");
	return so;
}

struct socket *stream()
{
	struct socket *so = kt_rts_socket();
	if (kt_rts_setopt32(so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE) != 0 ||
	    kt_rts_setflags(so, 1ull << RTS_TOPIC_DDOS) != 0)
		panic("ddos stream socket");
	return so;
}

struct info {
	uint32_t subtype, flags;
	uint16_t proto_id, pad;
	uint32_t state;
	uint8_t fpc_map[128];
};
static_assert(sizeof(info) == 144);

info info_of(struct rts_ifstate *ifs, char *line, int len)
{
	const struct rts_ifstate_methods *mt = rts_ifstate_type_methods(TYPE_DDOS);
	info o = {};
	KT_EXPECT_EQ(mt->ifstate_info(nullptr, &ifs->rts_ifs_ident, nullptr), 144);
	KT_EXPECT_EQ(mt->ifstate_info(ifs->rts_ifs_ptr.get(), &ifs->rts_ifs_ident, &o), 144);
	mt->log(ifs, "T", line, len, 0);
	return o;
}

} // namespace

KTEST(DdosNotify, APolicerReachesSubscribersAndTheStream)
{
	setup();
	KT_ASSERT_TRUE(rts_ifstate_type_methods(TYPE_DDOS) != nullptr);
	struct socket *so = kt_rts_socket(), *sub = subscriber(), *st = stream();
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	KT_ASSERT_EQ(set_rate(so, RTM_ADD, ICMP, 1000), 0);
	KT_ASSERT_TRUE(s->dps_policer->dp_ifstate != nullptr);
	reply a;
	KT_ASSERT_TRUE(a.take(sub));
	KT_EXPECT_EQ(a.m->hdr.op, RTM_ADD);
	KT_EXPECT_EQ(a.m->req_type, DDOS_REQ_PARAMS);
	KT_ASSERT_EQ(a.m->params.count, 1u);
	KT_EXPECT_EQ(a.m->params.ptr.get()->proto_id, ICMP);
	KT_EXPECT_EQ(a.m->params.ptr.get()->rate, 1000u);
	reply sa;
	KT_ASSERT_TRUE(sa.take(st));
	KT_EXPECT_EQ(sa.m->hdr.op, RTM_ADD);
	KT_ASSERT_EQ(sa.m->params.count, 1u);
	KT_EXPECT_EQ(sa.m->params.ptr.get()->rate, 1000u);
	// A second set is a change of the same record.
	void *rec = s->dps_policer->dp_ifstate;
	KT_ASSERT_EQ(set_rate(so, RTM_CHANGE, ICMP, 2000), 0);
	KT_EXPECT_TRUE(s->dps_policer->dp_ifstate == rec);
	reply c, sc;
	KT_ASSERT_TRUE(c.take(sub));
	KT_EXPECT_EQ(c.m->hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(c.m->params.ptr.get()->rate, 2000u);
	KT_ASSERT_TRUE(sc.take(st));
	KT_EXPECT_EQ(sc.m->params.ptr.get()->rate, 2000u);
	// The delete: a notice of the protocol alone; the retired record names
	// every FPC (a protocol-wide setting was made).
	auto *ifs = static_cast<struct rts_ifstate *>(rec);
	KT_ASSERT_EQ(delete_params(so, ICMP), 0);
	KT_EXPECT_TRUE(s->dps_policer->dp_ifstate == nullptr);
	char line[128];
	info o = info_of(ifs, line, sizeof(line));
	KT_EXPECT_EQ(o.subtype, 2u);
	KT_EXPECT_EQ(o.proto_id, ICMP);
	for (uint32_t i = 0; i < ddos_get_num_fpcs(); i++)
		KT_EXPECT_TRUE(o.fpc_map[i / 8] & (1u << (i % 8)));
	KT_EXPECT_EQ(strcmp(line, "T  DDOS_POLICER: proto 2304\n"), 0);
	reply d, sd;
	KT_ASSERT_TRUE(d.take(sub));
	KT_EXPECT_EQ(d.m->hdr.op, RTM_DELETE);
	KT_ASSERT_EQ(d.m->params.count, 1u);
	KT_EXPECT_EQ(d.m->params.ptr.get()->proto_id, ICMP);
	KT_EXPECT_EQ(d.m->params.ptr.get()->rate, 0u);
	KT_ASSERT_TRUE(sd.take(st));
	KT_EXPECT_EQ(sd.m->hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(sd.m->params.ptr.get()->proto_id, ICMP);
	// The next set makes a new record.
	KT_ASSERT_EQ(set_rate(so, RTM_ADD, ICMP, 1000), 0);
	KT_EXPECT_TRUE(s->dps_policer->dp_ifstate != nullptr);
	KT_ASSERT_EQ(delete_params(so, ICMP), 0);
	soclose(st);
	soclose(sub);
	soclose(so);
}

// Settings on FPC slots 0 and 3 alone: the delete names those two.
KTEST(DdosNotify, ADeleteNamesTheFpcsThatHeldSettings)
{
	setup();
	KT_ASSERT_TRUE(ddos_get_num_fpcs() >= 4);
	struct socket *so = kt_rts_socket(), *st = stream();
	ddos_msg_rec *m = request(RTM_ADD, DDOS_REQ_PARAMS);
	ddos_protocol_params_rec *p = params(m, 1);
	p->proto_id = DHCP_DISCOVER;
	auto *f = (ddos_protocol_fpc_params_rec *)mem(2 * sizeof(ddos_protocol_fpc_params_rec));
	f[0].fpc_slot = 0;
	f[1].fpc_slot = 3;
	f[0].fpc_ops = f[1].fpc_ops = 1u << 6;
	f[0].fpc_scale_1 = f[1].fpc_scale_1 = 50;
	p->fpc_params.ptr.set(f);
	p->fpc_params.count = 2;
	KT_ASSERT_EQ(send(so, m), 0);
	ddos_protocol_state *s = ddos_get_protocol_state(DHCP_DISCOVER);
	auto *ifs = static_cast<struct rts_ifstate *>(s->dps_policer->dp_ifstate);
	KT_ASSERT_TRUE(ifs != nullptr);
	KT_ASSERT_EQ(delete_params(so, DHCP_DISCOVER), 0);
	char line[128];
	info o = info_of(ifs, line, sizeof(line));
	KT_EXPECT_EQ(o.fpc_map[0], 0x09);
	for (size_t i = 1; i < sizeof(o.fpc_map); i++)
		KT_EXPECT_EQ(o.fpc_map[i], 0);
	soclose(st);
	soclose(so);
}

// A violation of the routing engine's policer reaches the subscribers as
// an event of the protocol and instance; the protocol's record logs it.
KTEST(DdosNotify, AViolationIsAnEventAndAStateChange)
{
	setup();
	struct socket *sub = subscriber();
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	KT_ASSERT_TRUE(s->dps_pstates_ifstate != nullptr);
	KT_EXPECT_TRUE(violate_on_re(s));
	ddos_process_event_queue();
	reply e;
	KT_ASSERT_TRUE(e.take(sub));
	KT_EXPECT_EQ(e.m->req_type, DDOS_REQ_EVENT);
	KT_ASSERT_EQ(e.m->pstates.count, 1u);
	KT_EXPECT_EQ(e.m->pstates.ptr.get()->proto_id, ICMP);
	KT_EXPECT_EQ(e.m->pstates.ptr.get()->instance, DDOS_INST_RE);
	KT_EXPECT_EQ(e.m->pstates.ptr.get()->state, 4u);
	char line[128];
	info o = info_of(static_cast<struct rts_ifstate *>(s->dps_pstates_ifstate), line, sizeof(line));
	KT_EXPECT_EQ(o.subtype, 3u);
	KT_EXPECT_EQ(o.proto_id, ICMP);
	KT_EXPECT_EQ(o.state, s->dps_re_state);
	char want[64];
	snprintf(want, sizeof(want), "T  DDOS_PSTATE: proto 2304 states %u\n", s->dps_re_state);
	KT_EXPECT_EQ(strcmp(line, want), 0);
	soclose(sub);
}

// A replica applying its master's states (the mirror writes them through
// its own socket) tells its own subscribers, as the master's violation told
// the master's; the same write-back from a daemon on the master is silent.
KTEST(DdosNotify, AReplicasSubscribersFollowTheMastersStates)
{
	setup();
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	auto *p = (ddos_protocol_pstates_rec *)mem(sizeof(ddos_protocol_pstates_rec));
	const struct {
		uint8_t replica;
		bool told;
	} rows[] = { { 0, false }, { 1, true } };
	for (const auto &r : rows) {
		struct socket *sub = subscriber();
		struct socket *w = kt_rts_socket();
		KT_ASSERT_EQ(kt_rts_setopt32(w, ROUTE_SLAVE_PERMS, 15), 0);
		const uint8_t was = rts_re_state.is_rep[0];
		rts_re_state.is_rep[0] = r.replica;
		ddos_msg_rec *m = request(RTM_CHANGE, DDOS_REQ_PSTATES);
		p[0] = { ICMP, DDOS_INST_RE, 0, 0, DDOS_ST_VIOLATED | DDOS_ST_VIOLATING, 3, 900, 40, 50 };
		m->pstates.ptr.set(p);
		m->pstates.count = 1;
		const int error = send(w, m);
		rts_re_state.is_rep[0] = was;
		KT_EXPECT_EQ(error, 0);
		KT_EXPECT_EQ(s->dps_re_viol_count, 3u);
		if (r.told) {
			reply e;
			KT_ASSERT_TRUE(e.take(sub));
			KT_EXPECT_EQ(e.m->req_type, DDOS_REQ_PSTATES);
			KT_ASSERT_TRUE(e.m->pstates.count >= 1u);
			KT_EXPECT_EQ(e.m->pstates.ptr.get()->proto_id, ICMP);
			KT_EXPECT_EQ(e.m->pstates.ptr.get()->instance, DDOS_INST_RE);
			KT_EXPECT_EQ(e.m->pstates.ptr.get()->state, (uint32_t)(DDOS_ST_VIOLATED | DDOS_ST_VIOLATING));
		} else {
			KT_EXPECT_EQ(kt_rts_records(sub), 0);
		}
		soclose(w);
		soclose(sub);
	}
}

// A global-control set that acts on no setting (every pair 0 or 3) changes
// nothing and tells nobody; one that acts reports it once, and a delete
// reports the delete and retires the record.
KTEST(DdosNotify, AGlobalControlSetThatActsOnNothingIsSilent)
{
	setup();
	struct socket *sub = subscriber();
	struct socket *so = kt_rts_socket();
	const uint64_t none[] = { 0, 0x3ff };
	for (uint64_t ops : none) {
		ddos_msg_rec *m = request(RTM_ADD, DDOS_REQ_GLBCTRL);
		m->global_ctrl.ctrl_ops = ops;
		m->global_ctrl.ctrl_value_1 = 7;
		KT_ASSERT_EQ(send(so, m), 0);
	}
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	KT_EXPECT_TRUE(ddos_global_ctrl->dgc_ifstate == nullptr);
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_value_1, 100u);
	ddos_msg_rec *m = request(RTM_ADD, DDOS_REQ_GLBCTRL);
	m->global_ctrl.ctrl_ops = 1u << 6;
	m->global_ctrl.ctrl_value_1 = 7;
	KT_ASSERT_EQ(send(so, m), 0);
	KT_EXPECT_TRUE(ddos_global_ctrl->dgc_ifstate != nullptr);
	reply add;
	KT_ASSERT_TRUE(add.take(sub));
	KT_EXPECT_EQ(add.m->hdr.op, RTM_ADD);
	KT_EXPECT_EQ(add.m->global_ctrl.ctrl_value_1, 7u);
	KT_EXPECT_EQ(add.m->global_ctrl.ctrl_ops, 0x26aull);
	KT_ASSERT_EQ(send(so, request(RTM_DELETE, DDOS_REQ_GLBCTRL)), 0);
	reply del;
	KT_ASSERT_TRUE(del.take(sub));
	KT_EXPECT_EQ(del.m->hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(del.m->req_type, DDOS_REQ_GLBCTRL);
	KT_EXPECT_TRUE(ddos_global_ctrl->dgc_ifstate == nullptr);
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_value_1, 100u);
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_cfg, 0u);
	soclose(so);
	soclose(sub);
}
