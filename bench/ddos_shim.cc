// Kernel side of bench_ddos: DHCPv4 discovers policed as the TTP input
// polices them (their protocol's bucket, then the aggregate's), both at a
// rate that passes some and drops the rest.
#include "sys/netddos/ddos.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t DISCOVER = 0x0602;
constexpr uint32_t RATE = 100000, BURST = 64;

} // namespace

extern "C" {

// 0 with the buckets' parameters as the kernel converted them (the same
// for both; the aggregate's limit as the sub-protocol's priority scales
// it), or -1 without DDoS protection or the aggregate in this image.
int kbench_ddos_setup(uint32_t *mant, uint32_t *exp, uint64_t *limit, uint64_t *aggr_limit)
{
	struct ddos_protocol_state *s = ddos_get_protocol_state(DISCOVER);
	if (s == nullptr || s->dps_aggregate == nullptr)
		return -1;
	struct ddos_protocol_state *const buckets[2] = { s, s->dps_aggregate };
	for (struct ddos_protocol_state *b : buckets) {
		b->dps_policer->dp_rate = RATE;
		b->dps_policer->dp_burst = BURST;
		ddos_setup_policer_rate(b->dps_policer->dp_proto_id);
		ddos_setup_policer_burst(b->dps_policer->dp_proto_id);
	}
	*mant = s->rate_mant;
	*exp = s->rate_exp;
	*limit = s->burst_limit;
	*aggr_limit = s->dps_policer->dp_priority == DDOS_PRI_HIGH ? s->dps_aggregate->burst_limit * 2
	    : s->dps_policer->dp_priority == DDOS_PRI_LOW	    ? s->dps_aggregate->burst_limit / 2
						    : s->dps_aggregate->burst_limit;
	return 0;
}

// n packets policed; how many passed.
uint32_t kbench_ddos_police(uint32_t n)
{
	uint32_t passed = 0;
	for (uint32_t i = 0; i < n; i++)
		passed += ddos_police_packet(DISCOVER) != 0;
	return passed;
}
}
