// Policing the host-bound packets the engines punt: every protocol has a
// token bucket, a sub-protocol's packet passes its own and its aggregate's.
// Also the start-up step that builds every protocol's records.
#include "sys/netddos/ddos.h"

#include "platform/ztseries/sys/platform_props.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

// Meters punted packets through buckets that fill per packet and drain with time. At start-up
// ddos_init_policer_values allocates the arrays, enters the records in ddos_policers and only then
// registers ddos_process_ttp_rcv. That handler decodes the protocol id for ddos_police_packet,
// which runs ddos_policer_kern on the protocol and then on its aggregate; 1 passes the packet, 0
// refuses it. The burst and rate setters recompute the values the bucket reads from the configured
// ones.
uint8_t ddos_re_is_ddos_on, ddos_pfe_is_ddos_on, already_init_ddos_policers;
uint64_t ddos_err_proto_invalid;
unsigned long ddos_kern_debug_flags;

namespace {

constexpr int64_t DDOS_TICKS = 4096;          // DDoS time units per second, and a packet's cost
// 2^24 ticks are 4096 seconds. Below that, elapsed times a 32-bit rate stays under 2^56, so
// drain_of cannot overflow.
constexpr uint64_t DDOS_ELAPSED_RESET = 1ull << 24;

void count_pass(struct ddos_protocol_state *s) { s->dps_re_passed++; }

void mark_active(struct ddos_protocol_state *s) { s->dps_re_state |= DDOS_ST_ACTIVE; }

bool policing_enabled(const struct ddos_protocol_state *s)
{
	return !(s->dps_policer->dp_flags & DDOS_PF_OFF) && (ddos_global_ctrl->dgc_flags & DDOS_GLB_ENABLED);
}

// Elapsed ticks times the rate, rebuilt from its mantissa and exponent. Rate 1000 is held as mant
// 488, exp 9, so 4 ticks drain (4 << 9) + 4 * 488 = 4000, just short of one packet's 4096.
uint64_t drain_of(uint64_t elapsed, const struct ddos_protocol_state *s)
{
	const int e = s->rate_exp;
	uint64_t d = elapsed << e;
	const uint64_t m = elapsed * s->rate_mant;
	// Below exponent 9 the right shift loses nothing: the converter shifted the mantissa left by
	// the same 9 - e.
	d += e >= 9 ? m << (e - 9) : m >> (9 - e);
	return d;
}

void *alloc(size_t size) { return malloc(size, M_DDOS, M_NOWAIT | M_ZERO); }

} // namespace

int64_t ddos_time_now(void)
{
	struct bintime bt;
	bintime(&bt);
	// The top 12 bits of the fraction are 1/4096ths of a second: 10.5 s gives 40960 + 2048 =
	// 43008.
	return (int64_t)bt.sec * DDOS_TICKS + (int64_t)(bt.frac >> 52);
}

void ddos_setup_policer(uint16_t index, const ddos_proto_dflt_t *dflt, struct ddos_protocol_state *s)
{
	struct ddos_policer_cfg_t *c = s->dps_policer;
	c->index = index;
	const int64_t now = ddos_time_now();
	s->last_update = now;
	s->measure_time = (uint64_t)now;
	s->dps_credits = 0;
	// Set before the reset below, which reads its values through dp_defaults. Unsupported groups
	// skip that reset, so at start-up they keep the allocation's zeroes.
	c->dp_defaults = dflt;
	c->name = dflt->name;
	c->dp_proto_id = dflt->proto_id;
	if (ddos_is_proto_supported(dflt->proto_id))
		ddos_policer_reset_params(s);
}

void ddos_init_policer_values(void *)
{
	if (!ddos_platform_has(WPF_DDOS_PRESENT))
		return;
	if (wpf->props->ddos_init_hook != nullptr)
		wpf->props->ddos_init_hook();
	if (already_init_ddos_policers)
		return;
	already_init_ddos_policers = 1;
	// Also writes each group's first index, so it must precede both the array sizes and the loc
	// computation.
	const uint16_t n = ddos_assign_protocol_group_range();
	const uint32_t fpcs = ddos_get_num_fpcs();
	ddos_policer_live_state = (struct ddos_protocol_state *)alloc(sizeof(struct ddos_protocol_state) * n);
	ddos_policer_stats = (struct ddos_fpc_stats_t *)alloc(sizeof(struct ddos_fpc_stats_t) * n * fpcs);
	ddos_policer_cnf = (struct ddos_policer_cfg_t *)alloc(sizeof(struct ddos_policer_cfg_t) * n);
	auto *fpc_cfg = (struct ddos_fpc_policer_cfg_t *)alloc(sizeof(struct ddos_fpc_policer_cfg_t) * n * fpcs);
	ddos_global_ctrl = (struct ddos_glbctrl_t *)alloc(sizeof(struct ddos_glbctrl_t));
	KASSERT(ddos_global_ctrl != nullptr, ("ddos_global_ctrl"));
	ddos_global_states = (struct ddos_gstates_t *)alloc(sizeof(struct ddos_gstates_t) + sizeof(uint32_t) * fpcs);
	// Every array is needed; without them DDoS protection stays absent
	// (the TLV handler is never registered).
	if (ddos_policer_live_state == nullptr || (fpcs != 0 && (ddos_policer_stats == nullptr || fpc_cfg == nullptr)) ||
	    ddos_policer_cnf == nullptr || ddos_global_states == nullptr) {
		log(LOG_ERR, "DDOS: no memory for the policer records\n");
		return;
	}
	ddos_setup_global_ctrl();
	ddos_rts.gstates_attach(ddos_global_states);
	for (uint16_t g = 0; g < num_ddos_protocol_groups; g++) {
		const ddos_group_t *grp = &ddos_group_table[g];
		// Entry 0 of a group becomes the aggregate of the rest. If its slot is refused, this stays
		// null and the others are policed on one level.
		struct ddos_protocol_state *aggr = nullptr;
		for (uint16_t k = 0; k < grp->count; k++) {
			const ddos_proto_dflt_t *d = &grp->protocols[k];
			const uint32_t loc = (uint32_t)grp->first + (d->proto_id & 0xff);
			if (loc >= n || loc >= DDOS_MAX_PROTOCOLS || ddos_policers[loc] != nullptr) {
				log(LOG_ERR, "DDOS adding policers to a used location: group = %u, proto = %u, loc = %u\n", g, k,
				    loc);
				continue;
			}
			struct ddos_protocol_state *s = &ddos_policer_live_state[loc];
			s->dps_policer = &ddos_policer_cnf[loc];
			// FPC elements are grouped by protocol: with 4 FPCs, loc 3 owns elements 12 to 15.
			s->dps_policer->dp_fpc = fpc_cfg != nullptr ? &fpc_cfg[loc * fpcs] : nullptr;
			s->dps_fpc_stats = ddos_policer_stats != nullptr ? &ddos_policer_stats[loc * fpcs] : nullptr;
			ddos_policers[loc] = s;
			if (!(grp->flags & DDOS_GROUP_UNSUPPORTED))
				ddos_rts.pstates_attach(s);
			if (k == 0)
				aggr = s;
			else
				s->dps_aggregate = aggr;
			ddos_setup_policer((uint16_t)loc, d, s);
		}
	}
	ddos_sysctl_load_stem();
	ttp_register_tlv_func(TTP_TLV_DDOS, ddos_process_ttp_rcv);
	// Set once the records are in place; until then the handler passes every packet unmetered.
	ddos_re_is_ddos_on = 1;
	ddos_pfe_is_ddos_on = 1;
	ddos_maintenance_thread_init();
}
SYSINIT(ddos_init_policer_values, SI_SUB_KTHREAD_POST, SI_ORDER_FIRST, ddos_init_policer_values, nullptr);

int ddos_process_ttp_rcv(const uint8_t *value, int length, struct mbuf *)
{
	if (!ddos_re_is_ddos_on)
		return 1;
	// A value too short to name a protocol names none of the catalogue.
	if (length < 2) {
		ddos_err_proto_invalid++;
		return 0;
	}
	const uint16_t id = be16dec(value);
	const uint16_t g = (uint16_t)(id >> 8);
	if (g < num_ddos_protocol_groups && (id & 0xff) < ddos_group_table[g].count && ddos_get_protocol_state(id) != nullptr)
		return ddos_police_packet(id);
	ddos_err_proto_invalid++;
	return 0;
}

int ddos_police_packet(uint16_t id)
{
	const int64_t now = ddos_time_now();
	const uint32_t seconds = (uint32_t)time_second;
	struct ddos_protocol_state *s = ddos_get_protocol_state(id);
	if (s == nullptr)
		return 0;
	struct ddos_protocol_state *aggr = s->dps_aggregate;
	(aggr != nullptr ? aggr : s)->dps_re_arrived++;
	// The protocol's own bucket goes first, so a packet it refuses never fills the shared
	// aggregate. A packet the aggregate refuses has already been charged and counted as passed
	// here.
	if (!ddos_policer_kern(s, aggr, now, seconds, 0))
		return 0;
	if (aggr == nullptr)
		return 1;
	return ddos_policer_kern(aggr, s, now, seconds, 1);
}

int ddos_policer_kern(struct ddos_protocol_state *s, struct ddos_protocol_state *other, int64_t now,
    uint32_t seconds, int level)
{
	const bool enabled = policing_enabled(s);
	if (level == 1 && other != nullptr && (other->dps_policer->dp_flags & DDOS_PF_NO_AGGR)) {
		mark_active(s);
		count_pass(s);
		return 1;
	}
	mark_active(s);
	if (!enabled) {
		count_pass(s);
		return 1;
	}
	// If the clock was set back, the unsigned difference is huge and takes the reset path instead
	// of producing a false drain.
	const uint64_t elapsed = (uint64_t)(now - s->last_update);
	if (elapsed >= DDOS_ELAPSED_RESET) {
		s->last_update = now;
		s->dps_credits = 0;
		count_pass(s);
		return 1;
	}
	const uint64_t drain = drain_of(elapsed, s);
	if (drain != 0)
		s->last_update = now;
	uint64_t limit = s->burst_limit;
	// The sub-protocol's priority scales the aggregate's limit: with a burst of 10 (40960), high
	// may fill to 81920 and low only to 20480, so low is refused first as the bucket fills.
	if (level == 1 && other != nullptr) {
		if (other->dps_policer->dp_priority == DDOS_PRI_HIGH)
			limit *= 2;
		else if (other->dps_policer->dp_priority == DDOS_PRI_LOW)
			limit /= 2;
	}
	const uint64_t filled = (uint64_t)s->dps_credits + DDOS_TICKS;
	const uint64_t level_now = drain >= filled ? 0 : filled - drain;
	// dps_credits is the fill, not what remains. With limit 40960 and fill 40000, a packet in the
	// same tick would reach 44096 and is refused; after a drain of 4000 it reaches 40096 and
	// passes.
	if (level_now <= limit) {
		s->dps_credits = (uint32_t)level_now;
		count_pass(s);
		return 1;
	}
	// A refused packet adds nothing to the fill, but the drain must still be stored because
	// last_update has already moved on.
	s->dps_credits = drain < s->dps_credits ? (uint32_t)(s->dps_credits - drain) : 0;
	s->dps_re_dropped++;
	if (other != nullptr)
		other->dps_re_counter_3++;
	if (s->dps_re_state & DDOS_ST_VIOLATING) {
		s->dps_re_viol_last = seconds;
		return 0;
	}
	// Read before the bits are set. VIOLATED outlives a single violation here, so only a start
	// that finds it clear is also reported as the first.
	const bool before = (s->dps_re_state & DDOS_ST_VIOLATED) != 0;
	s->dps_re_state |= DDOS_ST_VIOLATED | DDOS_ST_VIOLATING;
	s->dps_re_viol_start = s->dps_re_viol_last = seconds;
	s->dps_re_viol_count++;
	ddos_update_re_states_change(s, before ? DDOS_CHG_START : (uint16_t)(DDOS_CHG_FIRST | DDOS_CHG_START));
	return 0;
}

struct ddos_protocol_state *ddos_setup_policer_burst(uint16_t id)
{
	struct ddos_protocol_state *s = ddos_is_proto_supported(id) ? ddos_get_protocol_state(id) : nullptr;
	if (s != nullptr)
		s->burst_limit = s->dps_policer->dp_burst * 4096u;
	return s;
}

struct ddos_protocol_state *ddos_setup_policer_rate(uint16_t id)
{
	struct ddos_protocol_state *s = ddos_is_proto_supported(id) ? ddos_get_protocol_state(id) : nullptr;
	if (s != nullptr)
		ddos_rate_converter(s->dps_policer->dp_rate, &s->rate_mant, &s->rate_exp);
	return s;
}

void ddos_set_rate_measure(uint16_t id, int on)
{
	auto apply = [on](struct ddos_policer_cfg_t *c) {
		c->dp_flags = on ? (c->dp_flags | DDOS_PF_MEASURE) : (c->dp_flags & ~DDOS_PF_MEASURE);
	};
	if (id == DDOS_ALL_PROTOCOLS) {
		for (uint16_t i = 0; i < num_ddos_protocols; i++)
			if (ddos_policers[i] != nullptr)
				apply(ddos_policers[i]->dps_policer);
		return;
	}
	struct ddos_policer_cfg_t *c = ddos_get_policer(id);
	if (c != nullptr)
		apply(c);
}
