// Violation states: the system-wide summary of every instance (the routing
// engine and each FPC), the events the daemons hear of, and the
// "ddostasks" thread that ends violations, measures rates and reports.
#include "sys/netddos/ddos.h"

#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

// Where the next batch of each kind resumes. They outlast a call so that long catalogues are
// covered a piece at a time.
uint16_t maintain_proto_index, rehab_proto_index;
// Zero keeps the thread running. Any other value makes it leave its loop at the next test, and it
// writes zero back just before it exits.
int ddos_kthread_control;
struct proc *ddos_proc_p;

namespace {

// Guarded by ddos_events_mtx. The address of the head is also the channel the thread sleeps on, so
// queueing an event cuts its sleep short.
TAILQ_HEAD(ddos_event_head, ddos_event_t) ddos_events = TAILQ_HEAD_INITIALIZER(ddos_events);
struct mtx ddos_events_mtx;

constexpr int BATCH = 16;
// Bounds one drain, so that a flood of events cannot keep the thread from sleeping.
constexpr int EVENTS_PER_PASS = 17;
constexpr uint64_t MEASURE_MIN = 5120;   // 1.25 s of DDoS time

// Stand in for hooks nobody registered, so callers go through ddos_rts without testing for null.
void noop_state(struct ddos_protocol_state *) {}
void noop_gstates(struct ddos_gstates_t *) {}
int noop_report(const struct ddos_violation_report *, uint16_t) { return 0; }

// Only ever grows the span: 100..200 widened by 90..150 becomes 90..200.
void widen(struct ddos_protocol_state *s, int32_t start, int32_t last)
{
	if (last > s->dps_sys_viol_last)
		s->dps_sys_viol_last = last;
	if (start < s->dps_sys_viol_start)
		s->dps_sys_viol_start = start;
}

bool maintainable(const struct ddos_protocol_state *s)
{
	return s != nullptr && (s->dps_policer->dp_flags & DDOS_PF_MAINTAIN) != 0;
}

// Walks from *cursor, wrapping, handling at most BATCH protocols that
// handle() accepts, or one full turn.
template <typename F> void batch(uint16_t *cursor, F handle)
{
	const uint16_t n = num_ddos_protocols;
	if (n == 0)
		return;
	// A cursor at or past the current count restarts at slot 0.
	uint16_t i = *cursor < n ? *cursor : 0;
	int handled = 0;
	for (uint16_t visited = 0; visited < n && handled < BATCH; visited++) {
		struct ddos_protocol_state *s = ddos_policers[i];
		// Steps on before the slot is handled, so the saved cursor points past the last protocol
		// visited. With 40 protocols and a cursor of 38, the walk goes 38, 39, 0, 1 and so on.
		i = (uint16_t)(i + 1 == n ? 0 : i + 1);
		if (maintainable(s) && handle(s))
			handled++;
	}
	*cursor = i;
}

void ddos_proc(void *)
{
	// When the network stack is not MP-safe the thread holds Giant for its whole life; tsleep
	// gives it up while the thread sleeps.
	const bool giant = !debug_mpsafenet;
	if (giant)
		mtx_lock(&Giant);
	unsigned n = 0;
	while (ddos_kthread_control == 0) {
		// Non-zero means the pass used up its quota and more events may wait, so maintenance is
		// put off and the next drain comes after half a second at most.
		if (ddos_process_event_queue()) {
			tsleep(&ddos_events, 0, ".", hz / 2);
			continue;
		}
		// Counts only the passes that emptied the queue: 1 to 4 look for violations to end, 5
		// measures rates, 6 to 9 look for ends again.
		if (++n % 5 == 0)
			ddos_maintain_one_batch_protocols();
		else
			ddos_rehab_one_batch_protocols();
		tsleep(&ddos_events, 0, ".", hz);
	}
	if (giant)
		mtx_unlock(&Giant);
	log(LOG_NOTICE, "ddos_proc: exiting\n");
	ddos_kthread_control = 0;
	kthread_exit(0);
}

} // namespace

struct ddos_rts_ops ddos_rts = { noop_state, noop_state, noop_gstates, noop_gstates, noop_report };

// A null member selects the no-op, so a partial table is fine and each pointer in ddos_rts stays
// callable.
void ddos_rts_ops_register(const struct ddos_rts_ops *ops)
{
	ddos_rts.pstates_attach = ops->pstates_attach != nullptr ? ops->pstates_attach : noop_state;
	ddos_rts.pstates_change = ops->pstates_change != nullptr ? ops->pstates_change : noop_state;
	ddos_rts.gstates_attach = ops->gstates_attach != nullptr ? ops->gstates_attach : noop_gstates;
	ddos_rts.gstates_change = ops->gstates_change != nullptr ? ops->gstates_change : noop_gstates;
	ddos_rts.report_violation = ops->report_violation != nullptr ? ops->report_violation : noop_report;
}

void ddos_maintenance_thread_init(void)
{
	// Queue and lock must be ready before the thread exists, because its first act is to drain the
	// queue.
	TAILQ_INIT(&ddos_events);
	mtx_init(&ddos_events_mtx, "ddos_event_req queue lock", nullptr, MTX_DEF);
	if (kthread_create(ddos_proc, nullptr, &ddos_proc_p, RFHIGHPID, 0, "ddostasks") != 0)
		log(LOG_ERR, "DDOS: cannot start ddostasks\n");
}

// Folds one instance's change into the system-wide state. The low byte of change selects start,
// end or forced end; any other kind can only stretch the time span and raises neither event nor
// hook.
void ddos_update_sys_wide_states(struct ddos_protocol_state *s, uint16_t source, uint32_t flags, int32_t start,
    int32_t last, uint16_t change, uint32_t increment)
{
	if (ddos_kern_debug_flags & 0x1)
		log(LOG_DEBUG,
		    "DDOS ddos_update_sys_wide_states, p=%x, src:%x, new state=0x%x, state_change=0x%x, violation_cnt=%d, "
		    "cur_viol_cnt=%d\n",
		    s->dps_policer->dp_proto_id, source, flags, change, (int)increment, (int)s->dps_sys_viol_instances);
	s->dps_sys_viol_count += increment;
	struct ddos_gstates_t *gs = ddos_global_states;
	const uint8_t kind = (uint8_t)(change & 0xff);
	if (kind == DDOS_CHG_START) {
		// Each FPC plus the routing engine may violate once at a time, so 3 FPCs allow 4
		// instances.
		if (s->dps_sys_viol_instances >= ddos_get_num_fpcs() + 1) {
			log(LOG_ERR, "DDOS can't add any more errored policer instances\n");
			return;
		}
		// A further instance joins the violation already running. If FPC 0 starts and then FPC 1,
		// dps_sys_viol_instances reaches 2 but dgs_viol_events rises by one.
		if (s->dps_sys_state & DDOS_ST_VIOLATING) {
			widen(s, start, last);
		} else {
			s->dps_sys_viol_start = start;
			s->dps_sys_viol_last = last;
			// Ending a violation clears DDOS_ST_VIOLATING but leaves DDOS_ST_VIOLATED, which keeps
			// a protocol that violates again from being counted twice here.
			if (!(s->dps_sys_state & (DDOS_ST_VIOLATED | DDOS_ST_VIOLATING)))
				gs->dgs_viol_protocols_ever++;
			s->dps_sys_state |= DDOS_ST_VIOLATED | DDOS_ST_VIOLATING;
			gs->dgs_viol_protocols++;
			gs->dgs_viol_events++;
		}
		if (change & DDOS_CHG_FIRST)
			s->dps_sys_viol_first++;
		s->dps_sys_viol_instances++;
		ddos_req_event_policer_violation(s, source, change);
		ddos_rts.pstates_change(s);
		ddos_rts.gstates_change(gs);
		return;
	}
	if (kind == DDOS_CHG_END || kind == DDOS_CHG_FORCED_END) {
		if (s->dps_sys_viol_instances == 0) {
			log(LOG_ERR, "DDOS can't remove any more errored policer instances\n");
			return;
		}
		// A forced end leaves the recorded span as it was.
		if (kind == DDOS_CHG_END)
			widen(s, start, last);
		// The protocol stops violating system-wide only when its last instance ends.
		if (--s->dps_sys_viol_instances == 0) {
			s->dps_sys_state &= ~DDOS_ST_VIOLATING;
			gs->dgs_viol_protocols--;
		}
		ddos_req_event_policer_violation(s, source, change);
		ddos_rts.pstates_change(s);
		ddos_rts.gstates_change(gs);
		return;
	}
	// Accepts times from an instance that is violating, or ones that reach into the violation now
	// running; older times would drag its start back.
	if ((flags & DDOS_ST_VIOLATING) || ((s->dps_sys_state & DDOS_ST_VIOLATING) && last >= s->dps_sys_viol_start))
		widen(s, start, last);
}

// Reads the routing engine's fields as they stand, so callers change dps_re_state first. Only a
// start adds to the violation count.
void ddos_update_re_states_change(struct ddos_protocol_state *s, uint16_t change)
{
	ddos_update_sys_wide_states(s, DDOS_SRC_RE, s->dps_re_state, (int32_t)s->dps_re_viol_start, (int32_t)s->dps_re_viol_last,
	    change, (change & 0xff) == DDOS_CHG_START ? 1 : 0);
}

int ddos_req_event_policer_violation(struct ddos_protocol_state *s, uint16_t source, uint16_t change)
{
	// Must not sleep, so it can fail; the state change made before the call then stands without an
	// event. Zeroing leaves times, count and rate at 0 when the source is neither the routing
	// engine nor a known FPC.
	auto *ev = (struct ddos_event_t *)malloc(sizeof(struct ddos_event_t), M_DDOS, M_NOWAIT | M_ZERO);
	if (ev == nullptr)
		return ENOMEM;
	ev->kind = DDOS_EV_VIOLATION;
	ev->change = change;
	// The figures are copied now, so the report shows the moment of the change even if the
	// counters are cleared before the thread gets to it.
	struct ddos_violation_report *r = &ev->report;
	r->proto_id = s->dps_policer->dp_proto_id;
	r->source = source;
	r->state = (change & 0xff) == DDOS_CHG_START ? DDOS_ST_VIOLATING : 0;
	if (source == DDOS_SRC_RE) {
		r->viol_start = s->dps_re_viol_start;
		r->viol_last = s->dps_re_viol_last;
		r->viol_count = s->dps_re_viol_count;
		// Arrival rates are measured only for protocols without an aggregate; the others report
		// the peak of passed plus dropped.
		r->rate = s->dps_aggregate != nullptr ? s->dps_re_rate_max : s->dps_re_arrival_rate_max;
	} else if (s->dps_fpc_stats != nullptr && source < ddos_get_num_fpcs()) {
		const struct ddos_fpc_stats_t *f = &s->dps_fpc_stats[source];
		r->viol_start = f->dfs_viol_start;
		r->viol_last = f->dfs_viol_last;
		r->viol_count = f->dfs_viol_count;
		r->rate = f->dfs_rate_max;
	}
	ddos_queue_event(ev);
	return 0;
}

// Takes over ev, which the thread frees after reporting it.
void ddos_queue_event(struct ddos_event_t *ev)
{
	mtx_lock(&ddos_events_mtx);
	TAILQ_INSERT_TAIL(&ddos_events, ev, link);
	mtx_unlock(&ddos_events_mtx);
	wakeup(&ddos_events);
}

// Returns 0 once the queue is empty, or 1 after EVENTS_PER_PASS events, even if the last of them
// emptied it.
int ddos_process_event_queue(void)
{
	for (int i = 0; i < EVENTS_PER_PASS; i++) {
		mtx_lock(&ddos_events_mtx);
		struct ddos_event_t *ev = TAILQ_FIRST(&ddos_events);
		if (ev == nullptr) {
			mtx_unlock(&ddos_events_mtx);
			return 0;
		}
		TAILQ_REMOVE(&ddos_events, ev, link);
		// Unlocked before the report, so that other threads can queue events while the hook runs.
		mtx_unlock(&ddos_events_mtx);
		// A failed report is logged and the event freed all the same; it is not tried again.
		if (ddos_process_one_event(ev) != 0)
			log(LOG_ERR, "ddos_process_event_queue: event process error\n");
		ddos_release_event(ev);
	}
	return 1;
}

int ddos_process_one_event(struct ddos_event_t *ev)
{
	if (ev->kind != DDOS_EV_VIOLATION)
		return EPROTOTYPE;
	return ddos_rts.report_violation(&ev->report, ev->change);
}

void ddos_release_event(struct ddos_event_t *ev)
{
	if (ev != nullptr)
		free(ev, M_DDOS);
}

void ddos_maintain_one_batch_protocols(void)
{
	const int64_t now = ddos_time_now();
	batch(&maintain_proto_index, [now](struct ddos_protocol_state *s) {
		// The DDOS_ST_ACTIVE bits hold a small countdown. A protocol with 3 there is handled on
		// three turns and then skipped until the field is raised again.
		const uint32_t count = (s->dps_re_state & DDOS_ST_ACTIVE) >> DDOS_ST_ACTIVE_SHIFT;
		if (count == 0)
			return false;
		ddos_maintain_protocol(s, now);
		s->dps_re_state = (s->dps_re_state & ~DDOS_ST_ACTIVE) | ((count - 1) << DDOS_ST_ACTIVE_SHIFT);
		return true;
	});
}

// Works from differences between calls: the first call only stores a base, and later ones yield a
// rate and store the next base.
void ddos_maintain_protocol(struct ddos_protocol_state *s, int64_t now)
{
	if (!(s->dps_policer->dp_flags & DDOS_PF_MEASURE))
		return;
	const uint64_t elapsed = (uint64_t)now - s->measure_time;
	// Too soon: the base is left alone, so the interval goes on growing until the next call.
	if (elapsed < MEASURE_MIN)
		return;
	const bool based = (s->dps_re_state & DDOS_ST_RATE_BASE) != 0;
	const uint32_t total = (uint32_t)(s->dps_re_passed + s->dps_re_dropped);
	if (based) {
		// Time runs at 4096 ticks a second, so 1000 packets in 8192 ticks give 1000 * 4096 / 8192
		// = 500 a second.
		s->dps_re_rate = (uint32_t)((uint32_t)((total - s->base_count) * 4096u) / elapsed);
		if (s->dps_re_rate > s->dps_re_rate_max)
			s->dps_re_rate_max = s->dps_re_rate;
	}
	s->base_count = total;
	if (s->dps_aggregate == nullptr) {
		if (based) {
			s->dps_re_arrival_rate = (uint32_t)((uint32_t)((s->dps_re_arrived - s->arrivals_base) * 4096u) / elapsed);
			if (s->dps_re_arrival_rate > s->dps_re_arrival_rate_max)
				s->dps_re_arrival_rate_max = s->dps_re_arrival_rate;
		}
		s->arrivals_base = s->dps_re_arrived;
	}
	// The first pass marks the base as taken; only a pass that had a base marks the rate as valid.
	s->dps_re_state |= based ? DDOS_ST_RATE_VALID : DDOS_ST_RATE_BASE;
	s->measure_time = (uint64_t)now;
}

void ddos_rehab_one_batch_protocols(void)
{
	const uint32_t now = (uint32_t)time_second;
	batch(&rehab_proto_index, [now](struct ddos_protocol_state *s) {
		if (!(s->dps_re_state & DDOS_ST_VIOLATING))
			return false;
		ddos_rehab_protocol(s, now);
		return true;
	});
}

// Ends the violation once it has been quiet for the recovery time, or at once if policing is off
// for the protocol or globally. Until then it passes the latest times on to the system-wide state.
void ddos_rehab_protocol(struct ddos_protocol_state *s, uint32_t now_seconds)
{
	const bool enabled = !(s->dps_policer->dp_flags & DDOS_PF_OFF) && (ddos_global_ctrl->dgc_flags & DDOS_GLB_ENABLED);
	const int64_t since = (int32_t)(now_seconds - s->dps_re_viol_last);
	// With a last violation at 1000 and a recovery time of 300, 1299 still persists and 1300 ends
	// it. If the last violation lies ahead of now, the negative difference turns into a huge
	// unsigned value and ends it too.
	if (enabled && (uint64_t)since < s->dps_policer->dp_recover_time) {
		ddos_update_re_states_change(s, DDOS_CHG_PERSIST);
		return;
	}
	s->dps_re_state &= ~DDOS_ST_VIOLATING;
	ddos_update_re_states_change(s, DDOS_CHG_END);
}

// Covers first up to but not including end. Without DDOS_CLR_STATS it only drops credits and ends
// violations; with it the counters and rates go, and DDOS_CLR_ALL adds violations and their
// counts.
void ddos_clear_stats_range(uint16_t first, uint16_t end, int what)
{
	const uint32_t fpcs = ddos_get_num_fpcs();
	for (uint16_t i = first; i < end && i < num_ddos_protocols; i++) {
		struct ddos_protocol_state *s = ddos_policers[i];
		if (s == nullptr)
			continue;
		s->dps_credits = 0;
		if (!(what & DDOS_CLR_STATS)) {
			if (s->dps_re_state & DDOS_ST_VIOLATING) {
				s->dps_re_state &= ~DDOS_ST_VIOLATING;
				ddos_update_re_states_change(s, DDOS_CHG_FORCED_END);
			}
			continue;
		}
		const bool all = (what & DDOS_CLR_ALL) != 0;
		if (all) {
			// Comes before the zeroing below, so the end event still carries the old violation
			// count and peak rate.
			if (s->dps_re_state & DDOS_ST_VIOLATING) {
				s->dps_re_state &= ~DDOS_ST_VIOLATING;
				ddos_update_re_states_change(s, DDOS_CHG_FORCED_END);
			}
			s->dps_sys_viol_count = 0;
			s->dps_sys_received = s->dps_sys_dropped = 0;
			s->dps_re_viol_count = 0;
		}
		s->dps_re_passed = s->dps_re_dropped = s->dps_re_counter_3 = 0;
		s->dps_re_rate = s->dps_re_rate_max = s->base_count = 0;
		// Zeroed along with the base flag, so the next measurement takes a fresh base at once
		// instead of comparing new counters with an old one.
		s->measure_time = 0;
		s->dps_re_arrived = s->arrivals_base = 0;
		s->dps_re_arrival_rate = s->dps_re_arrival_rate_max = 0;
		s->dps_re_state &= ~(DDOS_ST_RATE_VALID | DDOS_ST_RATE_BASE);
		for (uint32_t f = 0; s->dps_fpc_stats != nullptr && f < fpcs; f++) {
			struct ddos_fpc_stats_t *fs = &s->dps_fpc_stats[f];
			if (all)
				fs->dfs_viol_count = 0;
			fs->dfs_counter[0] = fs->dfs_counter[1] = fs->dfs_counter[2] = fs->dfs_counter[3] = fs->dfs_counter[4] = 0;
			fs->dfs_rate = fs->dfs_rate_max = 0;
		}
	}
}

void ddos_clear_stats(uint16_t id, int scope, int what)
{
	if (scope == DDOS_SCOPE_ALL) {
		int since_pause = 0;
		for (uint16_t g = 0; g < num_ddos_protocol_groups; g++) {
			// Lets other work run after 8 or more slots. Groups of 3 give 3, 6, 9, so the pause
			// comes before the fourth group.
			if (since_pause > 7) {
				pause(".", hz / 16);
				since_pause = 0;
			}
			uint16_t first, end;
			ddos_get_group_index_range(g, &first, &end, nullptr);
			ddos_clear_stats_range(first, end, what);
			since_pause += end - first;
		}
		return;
	}
	if (scope == DDOS_SCOPE_GROUP) {
		uint16_t first, end;
		// Here id is a group index, while the single-protocol case below takes a protocol id.
		// Unknown ones are ignored.
		if (ddos_get_group_index_range(id, &first, &end, nullptr) != 0)
			ddos_clear_stats_range(first, end, what);
		return;
	}
	uint16_t i;
	if (ddos_get_protocol_index(id, &i))
		ddos_clear_stats_range(i, (uint16_t)(i + 1), what);
}

void ddos_fpc_set_has_stats(uint16_t fpc)
{
	// Does nothing before the global states exist or for a slot beyond the FPC count.
	if (ddos_global_states != nullptr && fpc < ddos_get_num_fpcs())
		ddos_global_states->dgs_fpc[fpc] |= DDOS_GS_FPC_HAS_STATS;
}
