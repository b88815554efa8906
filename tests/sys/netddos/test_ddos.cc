// DDoS protection: the default catalogue and its accessors, the rate
// converter, the two-level policers of host packets arriving through the TTP
// input with their DDoS TLV, violation states and the maintenance work.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/mbuf.h"
#include "sys/netddos/ddos.h"
#include "sys/nettnp/ttp.h"
#include "sys/proc.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/nettnp/tnp_fixture.h"

namespace {

constexpr uint16_t ICMP = 0x0900;
constexpr uint16_t DHCP_AGGR = 0x0600, DHCP_DISCOVER = 0x0602, DHCP_RELEASE = 0x0608;

// What the maintenance thread reported, in order.
struct seen_report {
	ddos_violation_report r;
	uint16_t change;
};
seen_report seen[64];
int nseen;

int record_report(const ddos_violation_report *r, uint16_t change)
{
	if (nseen < 64)
		seen[nseen] = { *r, change };
	nseen++;
	return 0;
}

// Listens for the reports for the test's life.
struct listening {
	ddos_rts_ops saved = ddos_rts;
	listening()
	{
		nseen = 0;
		ddos_rts_ops ops = ddos_rts;
		ops.report_violation = record_report;
		ddos_rts_ops_register(&ops);
	}
	~listening() { ddos_rts_ops_register(&saved); }
};

// Host packets flow and the protocol has the given rate and burst; the
// bucket starts idle.
struct policed {
	uint32_t saved = qzv_kernel_caps[QZV_CAP_MASTER2];
	policed(uint16_t id, uint32_t rate, uint32_t burst)
	{
		qzv_kernel_caps[QZV_CAP_MASTER2] = 1;
		set(id, rate, burst);
	}
	static void set(uint16_t id, uint32_t rate, uint32_t burst)
	{
		ddos_policer_cfg_t *c = ddos_get_policer(id);
		c->dp_rate = rate;
		c->dp_burst = burst;
		ddos_setup_policer_rate(id);
		ddos_setup_policer_burst(id);
		ddos_get_protocol_state(id)->dps_credits = 0;
	}
	~policed() { qzv_kernel_caps[QZV_CAP_MASTER2] = saved; }
};

// A layer-3 host packet of protocol 99 (which the TTP input counts and
// frees) on the unit, with one DDoS TLV of the given value.
struct mbuf *host_packet(uint32_t ifl, const uint8_t *value, int vlen)
{
	uint8_t b[64] = {};
	b[0] = TTP_TYPE_L3_IN;
	b[2] = 99;
	be32enc(&b[4], ifl);
	be32enc(&b[16], TTP_HINT_TLVS);
	be16enc(&b[TTP_HDR_LEN], (uint16_t)(TTP_TLV_DDOS << 1));
	b[TTP_HDR_LEN + 3] = (uint8_t)vlen;
	memcpy(&b[TTP_HDR_LEN + 4], value, (size_t)vlen);
	const int len = TTP_HDR_LEN + 4 + vlen + 8;
	be16enc(&b[8], (uint16_t)(len - TTP_HDR_LEN));
	return m_devget((char *)b, len, 0, 0, nullptr);
}

// Sends one packet of the protocol; true when the TTP input kept it.
bool send(const tnptest::node &n, uint16_t id)
{
	uint8_t v[4];
	be16enc(v, id);
	be16enc(v + 2, 0);
	const uint64_t dropped = ttp_stats[TTPS_TLV_DROPPED];
	if_pfe_ttp_input(host_packet(n.ifl->ifl_index, v, sizeof(v)), 1);
	return ttp_stats[TTPS_TLV_DROPPED] == dropped;
}

int passes(const tnptest::node &n, uint16_t id, int count)
{
	int p = 0;
	for (int i = 0; i < count; i++)
		p += send(n, id) ? 1 : 0;
	return p;
}

// The virtual clock stands still while the processor works and moves a tick
// at a time: just after a tick, with the buckets of the protocol and its
// aggregate idle and up to date, a short burst sees no time pass.
void fresh(uint16_t id)
{
	pause("kt_ddos", 1);
	const int64_t now = ddos_time_now();
	for (ddos_protocol_state *s = ddos_get_protocol_state(id); s != nullptr; s = s->dps_aggregate) {
		s->dps_credits = 0;
		s->last_update = now;
	}
}

// Lets the maintenance thread run until cond holds (virtual time).
template <typename F> bool settle(F cond, int seconds = 10)
{
	for (int i = 0; i < seconds * 10 && !cond(); i++)
		pause("kt_ddos", hz / 10);
	return cond();
}

} // namespace

KTEST(DdosCatalogue, GroupsProtocolsAndFlatIndexes)
{
	KT_EXPECT_EQ(num_ddos_protocol_groups, DDOS_DFLT_GROUPS);
	KT_EXPECT_EQ(ddos_get_num_protocols(), DDOS_DFLT_PROTOCOLS);
	KT_EXPECT_EQ(ddos_group_table[6].first, 32);
	uint16_t i = 0;
	KT_EXPECT_TRUE(ddos_get_protocol_index(0x0602, &i));
	KT_EXPECT_EQ(i, 34);
	KT_EXPECT_TRUE(ddos_get_protocol_index(0x6000, &i));
	KT_EXPECT_EQ(i, 208);
	int flags78 = 0, flags68 = 0, flags0 = 0;
	for (uint16_t g = 0; g < num_ddos_protocol_groups; g++) {
		const ddos_group_t &grp = ddos_group_table[g];
		KT_EXPECT_EQ(grp.group_id, g);
		for (uint16_t k = 0; k < grp.count; k++) {
			const ddos_proto_dflt_t &d = grp.protocols[k];
			KT_EXPECT_EQ(d.proto_id, (uint16_t)(g << 8 | k));
			KT_EXPECT_EQ(d.dd_recover_time, 300);
			flags78 += d.dd_flags == 0x78;
			flags68 += d.dd_flags == 0x68;
			flags0 += d.dd_flags == 0;
			uint16_t id = 0;
			KT_EXPECT_TRUE(ddos_get_proto_id_from_index((uint16_t)(grp.first + k), &id));
			KT_EXPECT_EQ(id, d.proto_id);
			ddos_protocol_state *s = ddos_get_protocol_state(d.proto_id);
			KT_ASSERT_TRUE(s != nullptr);
			KT_EXPECT_TRUE(s->dps_aggregate == (k == 0 ? nullptr : ddos_get_protocol_state((uint16_t)(g << 8))));
		}
	}
	KT_EXPECT_EQ(flags78, 145);
	KT_EXPECT_EQ(flags68, 50);
	KT_EXPECT_EQ(flags0, 14);
	// The items end at the count; there is no group 97.
	KT_EXPECT_FALSE(ddos_get_protocol_index(0x0613, &i));
	KT_EXPECT_TRUE(ddos_get_protocol_index(0x0612, &i));
	KT_EXPECT_FALSE(ddos_get_protocol_index(0x6100, &i));
	KT_EXPECT_TRUE(ddos_get_protocol_state(0x6100) == nullptr);
	KT_EXPECT_TRUE(ddos_get_policer(0x0901) == nullptr);
	KT_EXPECT_FALSE(ddos_is_proto_supported(0x6100));
	KT_EXPECT_EQ(ddos_get_flow_key_format(0x6100), 0);
	uint16_t first = 9, end = 9;
	KT_EXPECT_EQ(ddos_get_group_index_range(255, &first, &end, nullptr), 209);
	KT_EXPECT_EQ(first, 0);
	KT_EXPECT_EQ(end, 209);
	KT_EXPECT_EQ(ddos_get_group_index_range(200, &first, &end, nullptr), 0);
	KT_EXPECT_EQ(end, 0);
	KT_EXPECT_EQ(ddos_get_group_index_range(6, &first, &end, nullptr), 19);
	KT_EXPECT_EQ(first, 32);
	KT_EXPECT_EQ(end, 51);
	KT_EXPECT_EQ(ddos_get_group_id_range(6, &first, &end, nullptr), 19);
	KT_EXPECT_EQ(first, 0x600);
	KT_EXPECT_EQ(end, 0x613);
	KT_EXPECT_EQ(ddos_get_index_range(0x0602, DDOS_SCOPE_PROTO, &first, &end), 1);
	KT_EXPECT_EQ(first, 34);
	KT_EXPECT_EQ(end, 35);
	KT_EXPECT_EQ(ddos_get_index_range(0x0613, DDOS_SCOPE_PROTO, &first, &end), 0);
	KT_EXPECT_EQ(ddos_get_index_range(0, 0, &first, &end), 209);
}

KTEST(DdosCatalogue, NamesAndFlowDetails)
{
	struct row {
		const char *got, *want;
	};
	const row rows[] = {
		{ ddos_get_group_name(0x0602, 0), "dhcpv4" },
		{ ddos_get_group_name(0x0602, 1), "DHCPv4" },
		{ ddos_get_group_name(0x2b00, 1), "OSPFv3v6" },
		{ ddos_get_group_name(0x1e00, 1), "IGMPv4v6" },
		{ ddos_get_group_name(0x2f00, 1), "OAM-LFM" },
		{ ddos_get_group_name(0x0100, 1), "resolve" },
		{ ddos_get_group_name(0x6100, 1), "--non-exist--" },
		{ ddos_get_proto_name(0x060b, 0), "forcerenew" },
		{ ddos_get_proto_name(0x060b, 1), "force-renew" },
		{ ddos_get_proto_name(0x0601, 0), "unclass.." },
		{ ddos_get_proto_name(0x0401, 0), "unclass" },
		{ ddos_get_proto_name(0x0613, 0), "--non-exist--" },
		{ ddos_group_table[6].protocols[2].desc, "DHCPv4 DHCPDISCOVER" },
		{ ddos_group_table[9].desc, "ICMP traffic" },
		{ ddos_group_table[0].desc, "all host-bound traffic" },
		{ ddos_get_scfd_aggr_level_name(2), "ifd" },
		{ ddos_get_scfd_aggr_level_name(3), "--non-exist--" },
		{ ddos_get_scfd_op_mode_name(0, 0), "automatic" },
		{ ddos_get_scfd_op_mode_name(0, 1), "auto" },
		{ ddos_get_scfd_op_mode_name(2, 7), "x" },
		{ ddos_get_scfd_ctrl_mode_name(2, 1), "pol" },
		{ ddos_get_scfd_ctrl_mode_name(3, 0), "--non-exist--" },
	};
	for (const row &r : rows)
		if (strcmp(r.got, r.want) != 0) {
			printf("got \"%s\", want \"%s\"\n", r.got, r.want);
			KT_EXPECT_TRUE(false);
		}
	// One static buffer: each name read before the next call.
	KT_EXPECT_EQ(strcmp(ddos_form_full_proto_name(0x0602), "DHCPv4-discover"), 0);
	KT_EXPECT_EQ(strcmp(ddos_form_full_proto_name(0x0900), "ICMP-aggregate"), 0);
	KT_EXPECT_EQ(strcmp(ddos_form_full_proto_name(0x0913), "--non-exist--"), 0);
	uint8_t ft = 0;
	KT_EXPECT_TRUE(ddos_get_flow_type(0x0900, &ft));
	KT_EXPECT_EQ(ft, 5);
	KT_EXPECT_EQ(ddos_get_flow_key_format(0x0602), 67);
	char name[16], disp[24], desc[48];
	uint16_t gid = 0, count = 0;
	uint32_t fl = 0;
	KT_EXPECT_TRUE(ddos_get_group_params(5, name, disp, desc, &gid, &fl, &count));
	KT_EXPECT_EQ(strcmp(disp, "PPPoE"), 0);
	KT_EXPECT_EQ(strcmp(desc, "PPPoE control traffic"), 0);
	KT_EXPECT_EQ(gid, 5);
	KT_EXPECT_EQ(fl, 1u);
	KT_EXPECT_EQ(count, 9);
}

KTEST(DdosCatalogue, RateConversion)
{
	struct row {
		uint32_t rate;
		uint16_t mant;
		int8_t exp;
		uint32_t represented;
	};
	const row rows[] = {
		{ 0, 0, 0, 0 }, { 1, 0, 0, 0 }, { 2, 0, 1, 2 }, { 3, 256, 1, 3 }, { 511, 510, 8, 511 }, { 512, 0, 9, 512 },
		{ 1023, 511, 9, 1023 }, { 1024, 0, 10, 1024 }, { 1025, 0, 10, 1024 }, { 25000, 269, 14, 24992 },
	};
	for (const row &r : rows) {
		uint16_t m = 0xffff;
		int8_t e = -1;
		ddos_rate_converter(r.rate, &m, &e);
		KT_EXPECT_EQ(m, r.mant);
		KT_EXPECT_EQ(e, r.exp);
		if (r.rate > 1)
			KT_EXPECT_EQ((uint32_t)(((uint64_t)(512 + m) << e) >> 9), r.represented);
	}
}

KTEST(DdosCatalogue, ResetRestoresTheDefaults)
{
	ddos_protocol_state *s = ddos_get_protocol_state(DHCP_DISCOVER);
	ddos_policer_cfg_t *c = s->dps_policer;
	KT_EXPECT_EQ(c->dp_rate, 500u);
	KT_EXPECT_EQ(s->burst_limit, 500u * 4096);
	KT_EXPECT_EQ(c->dp_aux_value_3, 500u);
	KT_EXPECT_EQ(c->dp_aux_time_3, 300u);
	c->dp_rate = 7;
	c->dp_cfg = 3;
	c->dp_fpc[0].dpf_scale[1] = 40;
	c->dp_fpc[0].dpf_cfg = 1;
	ddos_policer_reset_params(s);
	KT_EXPECT_EQ(c->dp_rate, 500u);
	KT_EXPECT_EQ(c->dp_cfg, 0u);
	for (uint32_t f = 0; f < ddos_get_num_fpcs(); f++) {
		KT_EXPECT_EQ(c->dp_fpc[f].dpf_cfg, 0u);
		KT_EXPECT_EQ(c->dp_fpc[f].dpf_flags, 0x68u);
		for (int k = 0; k < DDOS_FPC_SCALES; k++)
			KT_EXPECT_EQ(c->dp_fpc[f].dpf_scale[k], 100);
	}
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_flags, 3u);
	// The reset hands back what was configured.
	ddos_global_ctrl->dgc_cfg = 0x5;
	ddos_global_ctrl->dgc_flags = 0;
	KT_EXPECT_EQ(ddos_reset_global_ctrl(), 0x5u);
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_flags, 3u);
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_cfg, 0u);
	KT_EXPECT_EQ(ddos_global_ctrl->dgc_value_2, 100u);
}

// ICMP at 1000/s with a burst of 10: ten of eleven back-to-back echoes pass,
// the eleventh starts the first violation; 10 ms later one passes again.
KTEST(DdosPolicing, ElevenEchoesTenPassOneStartsAViolation)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	KT_ASSERT_TRUE(ttp_tlv_rx_func[TTP_TLV_DDOS] == ddos_process_ttp_rcv);
	listening l;
	policed p(ICMP, 1000, 10);
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	const uint64_t proto_before = ttp_stats[TTPS_PROTO0 + 0];
	// Should a tick pass inside the burst anyway (eleven passes, no
	// violation), the burst is sent again.
	int passed = 0;
	for (int attempt = 0; attempt < 10; attempt++) {
		fresh(ICMP);
		s->dps_re_passed = s->dps_re_arrived = 0;
		passed = passes(n, ICMP, 10);
		KT_EXPECT_EQ(s->dps_credits, 40960u);
		passed += send(n, ICMP) ? 1 : 0;
		if (passed == 10)
			break;
	}
	KT_EXPECT_EQ(passed, 10);
	KT_EXPECT_EQ(s->dps_re_passed, 10u);
	KT_EXPECT_EQ(s->dps_re_dropped, 1u);
	KT_EXPECT_EQ(s->dps_re_arrived, 11u);
	KT_EXPECT_TRUE(ttp_stats[TTPS_PROTO0] >= proto_before + 10);
	KT_EXPECT_TRUE(s->dps_re_state & DDOS_ST_VIOLATING);
	KT_EXPECT_EQ(s->dps_re_viol_count, 1u);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, 1);
	KT_EXPECT_EQ(s->dps_sys_viol_first, 1);
	KT_EXPECT_EQ(ddos_global_states->dgs_viol_protocols, 1u);
	KT_ASSERT_TRUE(settle([] { return nseen >= 1; }));
	KT_EXPECT_EQ(seen[0].change, 0x101);
	KT_EXPECT_EQ(seen[0].r.proto_id, ICMP);
	KT_EXPECT_EQ(seen[0].r.source, DDOS_SRC_RE);
	KT_EXPECT_EQ(seen[0].r.state, 4u);
	KT_EXPECT_EQ(seen[0].r.viol_count, 1u);
	s->dps_credits = 40960;
	const int64_t t = ddos_time_now();
	s->last_update = t;
	while (ddos_time_now() < t + 41)
		pause("kt_ddos", 1);
	KT_EXPECT_TRUE(send(n, ICMP));
}

// A violation persists (change 4, no event) while drops go on and ends 300 s
// after the last drop, reported with change 2; the next is not a first.
KTEST(DdosPolicing, AViolationEndsItsRecoverTimeAfterTheLastDrop)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	listening l;
	policed p(ICMP, 1000, 1);
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	s->dps_policer->dp_rate = 0;
	ddos_setup_policer_rate(ICMP);
	fresh(ICMP);
	KT_EXPECT_EQ(passes(n, ICMP, 3), 1);
	KT_ASSERT_TRUE(settle([] { return nseen >= 1; }));
	// Drops 200 s later push the end out.
	pause("kt_ddos", 200 * hz);
	KT_EXPECT_TRUE(s->dps_re_state & DDOS_ST_VIOLATING);
	s->dps_credits = 4096;
	s->last_update = ddos_time_now();
	KT_EXPECT_FALSE(send(n, ICMP));
	const uint32_t last = s->dps_re_viol_last;
	pause("kt_ddos", 250 * hz);
	KT_EXPECT_TRUE(s->dps_re_state & DDOS_ST_VIOLATING);
	KT_EXPECT_EQ(nseen, 1);
	KT_ASSERT_TRUE(settle([] { return nseen >= 2; }, 120));
	KT_EXPECT_FALSE(s->dps_re_state & DDOS_ST_VIOLATING);
	KT_EXPECT_EQ(seen[1].change, DDOS_CHG_END);
	KT_EXPECT_TRUE((uint32_t)time_second - last >= 300);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, 0);
	KT_EXPECT_FALSE(s->dps_sys_state & DDOS_ST_VIOLATING);
	KT_EXPECT_TRUE(s->dps_sys_state & DDOS_ST_VIOLATED);
	s->dps_credits = 4096;
	s->last_update = ddos_time_now();
	KT_EXPECT_FALSE(send(n, ICMP));
	KT_ASSERT_TRUE(settle([] { return nseen >= 3; }));
	KT_EXPECT_EQ(seen[2].change, DDOS_CHG_START);
	KT_EXPECT_EQ(s->dps_sys_viol_first, 1);
}

// A discover counts as an arrival of the DHCPv4 aggregate; dropped by its
// own policer it raises the aggregate's other-level count; an aggregate drop
// counts on the sub-protocol's.
KTEST(DdosPolicing, SubProtocolsAndTheirAggregate)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	listening l;
	policed p(DHCP_DISCOVER, 1000, 2);
	policed::set(DHCP_AGGR, 1000, 3);
	ddos_protocol_state *d = ddos_get_protocol_state(DHCP_DISCOVER);
	ddos_protocol_state *a = ddos_get_protocol_state(DHCP_AGGR);
	// A medium-priority sub-protocol sees the aggregate's own burst.
	d->dps_policer->dp_priority = DDOS_PRI_MEDIUM;
	fresh(DHCP_DISCOVER);
	KT_EXPECT_EQ(passes(n, DHCP_DISCOVER, 3), 2);
	KT_EXPECT_EQ(a->dps_re_arrived, 3u);
	KT_EXPECT_EQ(d->dps_re_arrived, 0u);
	KT_EXPECT_EQ(d->dps_re_dropped, 1u);
	KT_EXPECT_EQ(a->dps_re_counter_3, 1u);
	KT_EXPECT_EQ(a->dps_re_passed, 2u);
	policed::set(DHCP_DISCOVER, 1000, 10);
	fresh(DHCP_DISCOVER);
	KT_EXPECT_EQ(passes(n, DHCP_DISCOVER, 4), 3);
	KT_EXPECT_EQ(a->dps_re_dropped, 1u);
	KT_EXPECT_EQ(d->dps_re_counter_3, 1u);
	// Flag 0x80: past its own policer the aggregate only counts it.
	d->dps_policer->dp_flags |= DDOS_PF_NO_AGGR;
	fresh(DHCP_DISCOVER);
	KT_EXPECT_EQ(passes(n, DHCP_DISCOVER, 3), 3);
	d->dps_policer->dp_flags &= ~DDOS_PF_NO_AGGR;
}

// At level 1 a high-priority sub-protocol sees twice the aggregate's burst,
// a low-priority one half.
KTEST(DdosPolicing, PriorityScalesTheAggregatesBurst)
{
	struct row {
		uint8_t priority;
		int passes;
	};
	const row rows[] = { { DDOS_PRI_HIGH, 8 }, { DDOS_PRI_MEDIUM, 4 }, { DDOS_PRI_LOW, 2 } };
	ddos_protocol_state *a = ddos_get_protocol_state(DHCP_AGGR);
	ddos_protocol_state *sub = ddos_get_protocol_state(DHCP_RELEASE);
	policed::set(DHCP_AGGR, 1000, 4);
	const int64_t now = ddos_time_now();
	for (const row &r : rows) {
		sub->dps_policer->dp_priority = r.priority;
		a->dps_credits = 0;
		a->last_update = now;
		int n = 0;
		for (int i = 0; i < 20; i++)
			n += ddos_policer_kern(a, sub, now, 0, 1);
		KT_EXPECT_EQ(n, r.passes);
	}
}

// A flood at five times the rate for 10 s of the virtual clock, in
// bursts every 10 ms, passes rate x 10 s + burst within 1 %; the rest is
// dropped and the protocol is in violation.
KTEST(DdosPolicing, FloodAtFiveTimesTheRatePassesTheRateAndTheBurst)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	listening l;
	struct row {
		uint32_t rate, burst;
	};
	const row rows[] = { { 100, 20 }, { 1000, 200 }, { 3000, 50 } };
	for (const row &r : rows) {
		policed p(ICMP, r.rate, r.burst);
		ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
		fresh(ICMP);
		const uint64_t passed0 = s->dps_re_passed, dropped0 = s->dps_re_dropped;
		const int64_t t0 = ddos_time_now();
		const int per_step = (int)(r.rate * 5 / 100), steps = 1000;
		int sent = 0, kept = 0;
		for (int i = 0; i < steps; i++) {
			kept += passes(n, ICMP, per_step);
			sent += per_step;
			pause("kt_ddos", hz / 100);
		}
		const double seconds = (double)(ddos_time_now() - t0) / 4096.0;
		KT_EXPECT_TRUE(seconds >= 9.99 && seconds <= 10.1);
		const double want = r.rate * seconds + r.burst;
		KT_EXPECT_TRUE(kept >= want * 0.99 && kept <= want * 1.01);
		if (!(kept >= want * 0.99 && kept <= want * 1.01))
			printf("flood at rate %u burst %u: %d of %d passed in %d.%03d s\n", r.rate, r.burst, kept, sent,
			    (int)seconds, (int)(seconds * 1000) % 1000);
		KT_EXPECT_EQ(s->dps_re_passed - passed0, (uint64_t)kept);
		KT_EXPECT_EQ(s->dps_re_dropped - dropped0, (uint64_t)(sent - kept));
		KT_EXPECT_TRUE((s->dps_re_state & DDOS_ST_VIOLATING) != 0);
	}
}

KTEST(DdosPolicing, EdgesOfTheBucket)
{
	ddos_protocol_state *s = ddos_get_protocol_state(0x0503);   // pppoe pado: 0/0
	KT_EXPECT_EQ(s->burst_limit, 0u);
	const int64_t t = 1000000;
	s->last_update = t;
	s->dps_credits = 0;
	// Rate 0 polices as one packet a second.
	KT_EXPECT_EQ(ddos_policer_kern(s, nullptr, t + 4096, 0, 0), 1);
	KT_EXPECT_EQ(ddos_policer_kern(s, nullptr, t + 4096, 0, 0), 0);
	KT_EXPECT_EQ(ddos_policer_kern(s, nullptr, t + 6000, 0, 0), 0);
	// The time the drop drained is spent.
	KT_EXPECT_EQ(ddos_policer_kern(s, nullptr, t + 6000 + 2048, 0, 0), 0);
	KT_EXPECT_EQ(ddos_policer_kern(s, nullptr, t + 8048 + 4096, 0, 0), 1);
	// After more than 4096 s the bucket starts over; so does a clock gone back.
	s->dps_credits = 0x7fffffff;
	KT_EXPECT_EQ(ddos_policer_kern(s, nullptr, t + 12144 + (1 << 24), 0, 0), 1);
	KT_EXPECT_EQ(s->dps_credits, 0u);
	s->dps_credits = 0x7fffffff;
	KT_EXPECT_EQ(ddos_policer_kern(s, nullptr, t, 0, 0), 1);
	KT_EXPECT_EQ(s->last_update, t);
	// Off, by its flag or globally: passes, counted, still active.
	for (int how = 0; how < 2; how++) {
		s->dps_re_state = 0;
		const uint64_t passed = s->dps_re_passed;
		if (how == 0)
			s->dps_policer->dp_flags |= DDOS_PF_OFF;
		else
			ddos_global_ctrl->dgc_flags &= ~DDOS_GLB_ENABLED;
		for (int i = 0; i < 5; i++)
			KT_EXPECT_EQ(ddos_policer_kern(s, nullptr, t, 0, 0), 1);
		KT_EXPECT_EQ(s->dps_re_passed, passed + 5);
		KT_EXPECT_EQ(s->dps_re_state & DDOS_ST_ACTIVE, DDOS_ST_ACTIVE);
		s->dps_policer->dp_flags &= ~DDOS_PF_OFF;
		ddos_global_ctrl->dgc_flags |= DDOS_GLB_ENABLED;
	}
}

// Ids outside the catalogue, and values too short to hold one, are counted
// and dropped; with kernel policing off every packet is kept.
KTEST(DdosPolicing, IdsOutsideTheCatalogueAreCountedAndDropped)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	policed p(ICMP, 20000, 20000);
	const uint16_t bad[] = { 0x0901, 0x6100, 0xffff, 0x0613 };
	uint64_t before = ddos_err_proto_invalid;
	for (uint16_t id : bad)
		KT_EXPECT_FALSE(send(n, id));
	KT_EXPECT_EQ(ddos_err_proto_invalid, before + 4);
	const uint64_t dropped = ttp_stats[TTPS_TLV_DROPPED];
	const uint8_t one = 9;
	if_pfe_ttp_input(host_packet(n.ifl->ifl_index, &one, 1), 1);
	if_pfe_ttp_input(host_packet(n.ifl->ifl_index, &one, 0), 1);
	KT_EXPECT_EQ(ttp_stats[TTPS_TLV_DROPPED], dropped + 2);
	KT_EXPECT_EQ(ddos_err_proto_invalid, before + 6);
	ddos_re_is_ddos_on = 0;
	KT_EXPECT_TRUE(send(n, 0x6100));
	KT_EXPECT_TRUE(send(n, ICMP));
	ddos_re_is_ddos_on = 1;
	KT_EXPECT_EQ(ddos_err_proto_invalid, before + 6);
}

// Without the DDoS flag in the platform block the start-up step builds
// nothing and registers no handler.
KTEST(DdosPolicing, APlatformWithoutTheFlagBuildsNone)
{
	const uint8_t flags = wpf->props->ddos_flags;
	ddos_protocol_state *states = ddos_policer_live_state;
	wpf->props->ddos_flags = (uint8_t)(flags & ~WPF_DDOS_PRESENT);
	ttp_register_tlv_func(TTP_TLV_DDOS, nullptr);
	already_init_ddos_policers = 0;
	ddos_init_policer_values(nullptr);
	KT_EXPECT_TRUE(ttp_tlv_rx_func[TTP_TLV_DDOS] == nullptr);
	KT_EXPECT_TRUE(ddos_policer_live_state == states);
	KT_EXPECT_EQ(already_init_ddos_policers, 0);
	wpf->props->ddos_flags = flags;
	already_init_ddos_policers = 1;
	ttp_register_tlv_func(TTP_TLV_DDOS, ddos_process_ttp_rcv);
}

// Seventeen events a pass; the eighteenth waits for the next.
KTEST(DdosStates, SeventeenEventsAPass)
{
	listening l;
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	for (int i = 0; i < 18; i++)
		KT_EXPECT_EQ(ddos_req_event_policer_violation(s, DDOS_SRC_RE, DDOS_CHG_START), 0);
	KT_EXPECT_EQ(ddos_process_event_queue(), 1);
	KT_EXPECT_EQ(nseen, 17);
	KT_EXPECT_EQ(ddos_process_event_queue(), 0);
	KT_EXPECT_EQ(nseen, 18);
	ddos_event_t ev = {};
	ev.kind = 1;
	KT_EXPECT_EQ(ddos_process_one_event(&ev), EPROTOTYPE);
}

// Every instance in violation: one more start is refused and changes
// nothing; a forced clear ends the routing engine's with change 3 and keeps
// the first-time count.
KTEST(DdosStates, InstancesAndForcedClears)
{
	listening l;
	ddos_protocol_state *s = ddos_get_protocol_state(DHCP_DISCOVER);
	const uint32_t fpcs = ddos_get_num_fpcs();
	for (uint32_t f = 0; f < fpcs; f++)
		ddos_update_sys_wide_states(s, (uint16_t)f, DDOS_ST_VIOLATING, 10, 20, 0x101, 1);
	s->dps_re_state |= DDOS_ST_VIOLATED | DDOS_ST_VIOLATING;
	ddos_update_re_states_change(s, 0x101);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, fpcs + 1);
	const uint16_t first = s->dps_sys_viol_first;
	const uint32_t starts = ddos_global_states->dgs_viol_events;
	ddos_update_sys_wide_states(s, 0, DDOS_ST_VIOLATING, 10, 30, DDOS_CHG_START, 0);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, fpcs + 1);
	KT_EXPECT_EQ(s->dps_sys_viol_last, 20);
	KT_EXPECT_EQ(ddos_global_states->dgs_viol_events, starts);
	s->dps_re_passed = 5;
	ddos_clear_stats(DHCP_DISCOVER, DDOS_SCOPE_PROTO, DDOS_CLR_STATS | DDOS_CLR_ALL);
	KT_EXPECT_EQ(s->dps_re_passed, 0u);
	KT_EXPECT_FALSE(s->dps_re_state & DDOS_ST_VIOLATING);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, fpcs);
	KT_EXPECT_EQ(s->dps_sys_viol_first, first);
	while (ddos_process_event_queue() != 0) {
	}
	KT_ASSERT_TRUE(nseen >= 1);
	KT_EXPECT_EQ(seen[nseen - 1].change, DDOS_CHG_FORCED_END);
	KT_EXPECT_EQ(seen[nseen - 1].r.source, DDOS_SRC_RE);
	// Ending more instances than are errored is refused.
	for (uint32_t f = 0; f < fpcs; f++)
		ddos_update_sys_wide_states(s, (uint16_t)f, 0, 10, 20, DDOS_CHG_END, 0);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, 0);
	KT_EXPECT_FALSE(s->dps_sys_state & DDOS_ST_VIOLATING);
	ddos_update_sys_wide_states(s, 0, 0, 10, 20, DDOS_CHG_END, 0);
	KT_EXPECT_EQ(s->dps_sys_viol_instances, 0);
}

// Rates are measured only with flag 0x40, from the second measurement on.
KTEST(DdosStates, RatesFromTheSecondMeasurement)
{
	ddos_protocol_state *s = ddos_get_protocol_state(ICMP);
	s->dps_policer->dp_flags &= ~DDOS_PF_MEASURE;
	s->measure_time = 0;
	s->dps_re_passed = 1000;
	ddos_maintain_protocol(s, 8192);
	KT_EXPECT_EQ(s->dps_re_state & (DDOS_ST_RATE_BASE | DDOS_ST_RATE_VALID), 0u);
	ddos_set_rate_measure(ICMP, 1);
	KT_EXPECT_TRUE(s->dps_policer->dp_flags & DDOS_PF_MEASURE);
	ddos_maintain_protocol(s, 8192);
	KT_EXPECT_TRUE(s->dps_re_state & DDOS_ST_RATE_BASE);
	KT_EXPECT_FALSE(s->dps_re_state & DDOS_ST_RATE_VALID);
	s->dps_re_passed += 3000;
	s->dps_re_arrived += 3000;
	ddos_maintain_protocol(s, 8192 + 4096);   // too soon: below 1.25 s
	KT_EXPECT_FALSE(s->dps_re_state & DDOS_ST_RATE_VALID);
	ddos_maintain_protocol(s, 8192 + 2 * 4096);
	KT_EXPECT_TRUE(s->dps_re_state & DDOS_ST_RATE_VALID);
	KT_EXPECT_EQ(s->dps_re_rate, 1500u);
	KT_EXPECT_EQ(s->dps_re_arrival_rate, 1500u);
	ddos_set_rate_measure(DDOS_ALL_PROTOCOLS, 0);
	for (uint16_t i = 0; i < num_ddos_protocols; i++)
		KT_EXPECT_FALSE(ddos_policers[i]->dps_policer->dp_flags & DDOS_PF_MEASURE);
}

namespace {

int sysctl_write(const char *name, const char *text)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, text, strlen(text), nullptr, 0);
}

int sysctl_read(const char *name, char *buf, size_t size)
{
	size_t len = size;
	int error = kernel_sysctlbyname(curthread, name, buf, &len, nullptr, 0, nullptr, 0);
	if (error == 0)
		buf[len < size ? len : size - 1] = '\0';
	return error;
}

int sysctl_write_int(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

// The tree below the stem, for the test's life.
struct debug_on {
	debug_on() { KT_EXPECT_EQ(sysctl_write("ddos.debug", "on"), 0); }
	~debug_on() { sysctl_write("ddos.debug", "off"); }
};

} // namespace

KTEST(DdosSysctl, SwitchesTakeOnAndOffInAnyCase)
{
	char buf[16];
	KT_EXPECT_EQ(sysctl_read("ddos.state.re", buf, sizeof(buf)), ENOENT);
	debug_on d;
	KT_EXPECT_EQ(sysctl_read("ddos.state.re", buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(strcmp(buf, "on"), 0);
	struct row {
		const char *text;
		int error;
		uint8_t after;
	};
	const row rows[] = { { "ON", 0, 1 }, { "of", 0, 0 }, { "On", 0, 1 }, { "off", 0, 0 }, { "yes", EINVAL, 0 },
		{ "", EINVAL, 0 }, { "on", 0, 1 }, { "x", EINVAL, 1 } };
	for (const row &r : rows) {
		KT_EXPECT_EQ(sysctl_write("ddos.state.re", r.text), r.error);
		KT_EXPECT_EQ(ddos_re_is_ddos_on, r.after);
	}
	KT_EXPECT_EQ(sysctl_write("ddos.state.pfe", "off"), 0);
	KT_EXPECT_EQ(ddos_pfe_is_ddos_on, 0);
	KT_EXPECT_EQ(sysctl_read("ddos.state.pfe", buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(strcmp(buf, "off"), 0);
	KT_EXPECT_EQ(sysctl_write("ddos.state.pfe", "on"), 0);
	// Off and on again: the same tree.
	KT_EXPECT_EQ(sysctl_write("ddos.debug", "off"), 0);
	KT_EXPECT_EQ(sysctl_read("ddos.policers.dhcpv4.dis.rate", buf, sizeof(buf)), ENOENT);
	KT_EXPECT_EQ(sysctl_write("ddos.debug", "on"), 0);
	int rate = 0;
	size_t len = sizeof(rate);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "ddos.policers.dhcpv4.dis.rate", &rate, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(rate, 500);
}

KTEST(DdosSysctl, PolicerLeavesSetAndClear)
{
	debug_on d;
	ddos_protocol_state *s = ddos_get_protocol_state(DHCP_DISCOVER);
	KT_EXPECT_EQ(sysctl_write_int("ddos.policers.dhcpv4.dis.rate", 1000), 0);
	KT_EXPECT_EQ(s->dps_policer->dp_rate, 1000u);
	KT_EXPECT_EQ(s->rate_mant, 488);
	KT_EXPECT_EQ(s->rate_exp, 9);
	KT_EXPECT_EQ(sysctl_write_int("ddos.policers.dhcpv4.dis.burst", 7), 0);
	KT_EXPECT_EQ(s->burst_limit, 7u * 4096);
	char buf[16];
	KT_EXPECT_EQ(sysctl_read("ddos.policers.dhcpv4.dis.flags", buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(strcmp(buf, "0x68"), 0);
	KT_EXPECT_EQ(sysctl_write("ddos.policers.dhcpv4.dis.flags", "0x6a"), 0);
	KT_EXPECT_EQ(s->dps_policer->dp_flags, 0x6au);
	KT_EXPECT_EQ(sysctl_write("ddos.policers.dhcpv4.dis.flags", "6b9z"), EINVAL);
	KT_EXPECT_EQ(sysctl_write("ddos.policers.dhcpv4.dis.flags", ""), EINVAL);
	KT_EXPECT_EQ(s->dps_policer->dp_flags, 0x6au);
	s->dps_re_passed = 9;
	s->dps_re_dropped = 4;
	KT_EXPECT_EQ(sysctl_write("ddos.policers.dhcpv4.dis.flags", "0x8000"), 0);
	KT_EXPECT_EQ(s->dps_policer->dp_flags, 0x6au);
	KT_EXPECT_EQ(s->dps_re_passed, 0u);
	KT_EXPECT_EQ(s->dps_re_dropped, 0u);
	// Writing the counter's low word.
	ddos_err_proto_invalid = 0x100000005ull;
	unsigned long v = 0;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "ddos.state.err_proto_invalids", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 5ul);
	v = 2;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "ddos.state.err_proto_invalids", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    0);
	KT_EXPECT_EQ(ddos_err_proto_invalid, 0x100000002ull);
	KT_EXPECT_EQ(sysctl_write("ddos.policers.measure", "on"), 0);
	KT_EXPECT_TRUE(ddos_get_policer(ICMP)->dp_flags & DDOS_PF_MEASURE);
	KT_EXPECT_TRUE(ddos_get_policer(0x0000)->dp_flags & DDOS_PF_MEASURE);
}

// One row a protocol but the host-path aggregate at flat index 0.
KTEST(DdosSysctl, TheStatisticsTable)
{
	debug_on d;
	ddos_get_protocol_state(ICMP)->dps_re_passed = 12345;
	const size_t size = 64 * 1024;
	char *buf = (char *)malloc(size, M_TEMP, M_WAITOK | M_ZERO);
	KT_ASSERT_EQ(sysctl_read("ddos.policers.stats", buf, size), 0);
	KT_EXPECT_TRUE(strstr(buf, " Idx    Group        Proto ON Pri  Rate Burst     Passed    Dropped  Credits Rate-Arvl") !=
	    nullptr);
	KT_EXPECT_TRUE(strstr(buf, " 900     icmp    aggregate  Y Hi  20000 20000      12345          0        0      0\n") !=
	    nullptr);
	// Without the measurement flag (control: 0) no rate is shown.
	KT_EXPECT_TRUE(strstr(buf, "3f00  control    aggregate  Y Hi  20000 20000          0          0        0    ---\n") !=
	    nullptr);
	KT_EXPECT_TRUE(strstr(buf, "host-path") == nullptr);
	int rows = 0;
	const char *p = strstr(buf, "\n\n");
	for (p = p != nullptr ? p + 1 : nullptr; p != nullptr && (p = strchr(p + 1, '\n')) != nullptr;)
		rows++;

	KT_EXPECT_EQ(rows, DDOS_DFLT_PROTOCOLS - 1);
	free(buf, M_TEMP);
}
