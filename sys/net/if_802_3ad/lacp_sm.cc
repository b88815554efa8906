// The LACP machines of a member port (receive, selection, mux, periodic
// transmission and transmit), the member records, the bundle's options
// and the system identity.
#include "sys/net/if_802_3ad/if_802_3ad.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/time.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Seconds between periodic PDUs. The arming code multiplies them by hz each time it starts the
// timer, so a changed value takes effect at the next arming and not for a timer already running.
uint32_t Fast_Periodic_Time = 1, Slow_Periodic_Time = 30;
struct lacp_system_vars_t lacp_system_vars;

namespace {

// Three default periods each, 3 x 1 s and 3 x 30 s, so a partner times out after about three
// missing PDUs. They are constants of their own and do not follow a change to Fast_Periodic_Time
// or Slow_Periodic_Time.
constexpr uint32_t SHORT_TIMEOUT_S = 3, LONG_TIMEOUT_S = 90;
constexpr uint32_t PORT_DOWN = 0x0b;   // hard down, ASIC error or link down

// Indexed by rx_state through state_name, so the order has to match the numeric values of the
// LACP_RX_ states. The two tables below depend on the mux and periodic states in the same way.
const char *const cto_rcv_states[] = { "INITIALIZE", "PORT_DISABLED", "EXPIRED", "LACP_DISABLED", "DEFAULTED",
	"CURRENT" };
const char *const cto_mux_states[] = { "DETACHED", "WAITING", "ATTACHED", "COLLECTING_DISTRIBUTING" };
const char *const cto_xmit_states[] = { "NO_PERIODIC", "FAST_PERIODIC", "SLOW_PERIODIC", "PERIODIC_TX" };

// The array length is deduced as N, so a state number at or beyond the end prints UNKNOWN instead
// of reading past the table.
template <size_t N> const char *state_name(const char *const (&t)[N], uint32_t s) { return s < N ? t[s] : "UNKNOWN"; }

// The arguments are evaluated only while lacp_trace is set, so they must not carry side effects
// the machines rely on.
#define LACP_TRACE(port, ...)                    \
	do {                                     \
		if ((port)->lacp_trace != 0)     \
			log(LOG_DEBUG, __VA_ARGS__); \
	} while (0)

// With no is_backup hook installed the kernel counts as the master, and its timers act when they
// expire.
bool backup(void) { return i802_3ad_hooks.is_backup != nullptr && i802_3ad_hooks.is_backup(); }

// The timer pointer doubles as the mark that this kernel runs the member: lacp_state_init
// allocates it and free_timers clears it. A member set up for the daemon, or cleaned up since, has
// none, and the machines then ignore it.
bool kernel_lacp(const struct ae_cifd_t *port) { return lacp_in_userspace == 0 && port->current_while_timer != nullptr; }

// A null callout is ignored, so members without timers can pass through the same code. A result of
// zero ticks, possible with a small hz and the division by 10 in periodic_arm, is raised to one
// tick.
void timer_start(struct callout *c, int ticks, void (*fn)(void *), void *arg)
{
	if (c != nullptr)
		callout_reset(c, ticks > 0 ? ticks : 1, fn, arg);
}

void timer_stop(struct callout *c)
{
	if (c != nullptr)
		callout_stop(c);
}

void member_ifd_changed(struct ae_cifd_t *port, uint32_t mask)
{
	// A parked member has a null aec_ifd, and then there is nobody to notify.
	if (port->link->aec_ifd != nullptr)
		ifd_change(port->link->aec_ifd, mask);
}

void bundle_changed(struct ae_cifd_t *port)
{
	if (port->aggr->ifd != nullptr)
		ifd_change(port->aggr->ifd, 1);
}

// Selection changes go through this function and make_selected because the bundle's selected_count
// follows them. Only a real change from SELECTED lowers the count, so repeated calls are harmless,
// and the test for zero keeps the unsigned count from wrapping.
void make_unselected(struct ae_cifd_t *port)
{
	if (port->selected == LACP_SELECTED && port->aggr->selected_count > 0)
		port->aggr->selected_count--;
	port->selected = LACP_UNSELECTED;
}

void make_selected(struct ae_cifd_t *port)
{
	// Tested before the assignment, so selecting a member that is already selected does not count
	// it twice.
	if (port->selected != LACP_SELECTED)
		port->aggr->selected_count++;
	port->selected = LACP_SELECTED;
}

// ---- recording ----

void record_default(struct ae_cifd_t *port)
{
	// The whole partner record is replaced by the configured one, state bits included. Code that
	// compares the old partner with the defaults must therefore run before this.
	port->partner_oper = port->partner_admin;
	port->actor_oper_state |= LACP_STATE_DEFAULTED;
}

bool same_system(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 6) == 0; }

// Stores the sender's actor half as our partner and uses its partner half, which is the sender's
// view of us, to decide whether both ends agree. PDU fields are big-endian and the stored ones are
// in host order. Because this overwrites partner_oper, update_selected has to compare first.
void record_pdu(struct ae_cifd_t *port, const struct lacp_pdu *pdu)
{
	const struct lacp_pdu_info &a = pdu->actor, &p = pdu->partner;
	struct lacp_peer_info &po = port->partner_oper;
	po.port = be16dec(a.port);
	po.port_priority = be16dec(a.port_priority);
	memcpy(po.system, a.system, 6);
	po.system_priority = be16dec(a.sys_priority);
	po.key = be16dec(a.key);
	po.state = a.state;
	port->actor_oper_state &= (uint8_t)~LACP_STATE_DEFAULTED;
	// True when the partner echoes our own port, priority, system, key and aggregation bit. If we
	// are port 2 and the PDU still names port 1 as its partner, the sender has not learned of us
	// yet and its SYNC bit does not count for an aggregated link.
	const bool matched = be16dec(p.port) == port->actor_oper_port &&
	    be16dec(p.port_priority) == port->actor_oper_port_priority && same_system(p.system, lacp_system_vars.mac) &&
	    be16dec(p.sys_priority) == lacp_system_vars.priority && be16dec(p.key) == port->actor_oper_key &&
	    (p.state & LACP_STATE_AGGREGATION) == (port->actor_oper_state & LACP_STATE_AGGREGATION);
	if (!matched)
		port->link->partner_mismatches++;
	// Someone has to keep PDUs flowing: either the sender is active, or we are and the sender has
	// recorded us as active. With both ends passive, SYNC is not accepted.
	const bool active = (a.state & LACP_STATE_ACTIVITY) != 0 ||
	    ((port->actor_oper_state & LACP_STATE_ACTIVITY) != 0 && (p.state & LACP_STATE_ACTIVITY) != 0);
	// The second case is a partner that declares its link individual, with AGGREGATION clear. Its
	// SYNC is accepted without the echo matching.
	const bool sync = (matched && (a.state & LACP_STATE_SYNC) != 0) ||
	    ((a.state & LACP_STATE_SYNC) != 0 && (a.state & LACP_STATE_AGGREGATION) == 0);
	// This bit of partner_oper is the one the mux reads: it lets an attached member start
	// collecting and distributing, and clearing it takes the member back to ATTACHED.
	if (sync && active) {
		if ((po.state & LACP_STATE_SYNC) == 0)
			port->link->partner_sync_transitions++;
		po.state |= LACP_STATE_SYNC;
	} else {
		po.state &= (uint8_t)~LACP_STATE_SYNC;
	}
}

void update_selected(struct ae_cifd_t *port, const struct lacp_pdu *pdu)
{
	// Compares the PDU with the partner recorded from the previous one. Of the state bits only
	// AGGREGATION counts, so a partner that merely changes SYNC or its timeout stays selected,
	// while a new key or system deselects the member and lets selection judge it afresh.
	const struct lacp_pdu_info &a = pdu->actor;
	const struct lacp_peer_info &po = port->partner_oper;
	if (be16dec(a.port) != po.port || be16dec(a.port_priority) != po.port_priority || !same_system(a.system, po.system) ||
	    be16dec(a.sys_priority) != po.system_priority || be16dec(a.key) != po.key ||
	    (a.state & LACP_STATE_AGGREGATION) != (po.state & LACP_STATE_AGGREGATION)) {
		make_unselected(port);
		port->link->partner_changes++;
		member_ifd_changed(port, 1);
	}
}

void update_default_selected(struct ae_cifd_t *port)
{
	// Runs when the partner has been silent through EXPIRED. If the recorded partner differs from
	// the configured one, the member was selected on information that no longer holds, so it is
	// deselected and the mux detaches it.
	const struct lacp_peer_info &pa = port->partner_admin, &po = port->partner_oper;
	if (same_system(pa.system, po.system) && pa.system_priority == po.system_priority && pa.key == po.key &&
	    pa.port == po.port && pa.port_priority == po.port_priority &&
	    (pa.state & LACP_STATE_AGGREGATION) == (po.state & LACP_STATE_AGGREGATION))
		port->partner_oper.state |= LACP_STATE_SYNC;
	else
		make_unselected(port);
}

void update_ntt(struct ae_cifd_t *port, const struct lacp_pdu *pdu)
{
	const struct lacp_pdu_info &p = pdu->partner;
	constexpr uint8_t BITS = LACP_STATE_ACTIVITY | LACP_STATE_TIMEOUT | LACP_STATE_AGGREGATION;
	// The sender's view of us is out of date, so a PDU is requested. Setting ntt sends nothing by
	// itself: lacp_xmit_machine sends at the end of the pass, and several requests in one pass
	// give one PDU.
	if (be16dec(p.port) != port->actor_oper_port || be16dec(p.port_priority) != port->actor_oper_port_priority ||
	    !same_system(p.system, lacp_system_vars.mac) || be16dec(p.sys_priority) != lacp_system_vars.priority ||
	    be16dec(p.key) != port->actor_oper_key || (p.state & BITS) != (port->actor_oper_state & BITS))
		port->ntt = 1;
}

// The bundle takes the port's partner; whether that changed it.
bool record_pdu_agg(struct ae_cifd_t *port)
{
	struct lacp_aggr *a = port->aggr;
	const struct lacp_peer_info &po = port->partner_oper;
	// The bundle's partner is identified by system, system priority and key; port and port
	// priority differ between members and are left out. Returning false for an unchanged partner
	// spares the callers a needless change message on the bundle.
	if (same_system(a->partner_system, po.system) && a->partner_system_priority == po.system_priority &&
	    a->partner_key == po.key)
		return false;
	memcpy(a->partner_system, po.system, 6);
	a->partner_system_priority = po.system_priority;
	a->partner_key = po.key;
	return true;
}

void admin_defaults(struct ae_cifd_t *port)
{
	// Puts keys, the configured partner and the bundle's own partner fields to their defaults. The
	// admin state is assigned whole, which drops the ACTIVITY and TIMEOUT bits, so in
	// lacp_state_init apply_mode has to come afterwards.
	port->actor_admin_key = port->admin_key;
	port->actor_oper_key = port->admin_key;
	port->actor_admin_state = LACP_STATE_DEFAULTED | LACP_STATE_AGGREGATION;
	port->actor_oper_state |= LACP_STATE_AGGREGATION;
	struct lacp_peer_info &pa = port->partner_admin;
	memset(pa.system, 0, 6);
	pa.system_priority = 1;
	pa.key = port->admin_key;
	pa.port = port->admin_port;
	pa.port_priority = 1;
	pa.state = LACP_STATE_DEFAULTED | LACP_STATE_AGGREGATION | LACP_STATE_TIMEOUT;
	struct lacp_aggr *a = port->aggr;
	a->flag = 1;
	a->actor_admin_key = a->actor_oper_key = a->options.admin_key;
	memset(a->partner_system, 0, 6);
	a->partner_system_priority = 1;
	a->partner_key = a->options.admin_key;
}

void update_port_enabled(struct ae_cifd_t *port, const char *who)
{
	const struct ifd_t *ifd = port->link->aec_ifd;
	// Enabled means that an interface is attached and none of the PORT_DOWN bits is set. A single
	// set bit is enough to disable the port.
	port->port_enabled = ifd != nullptr && (ifd->ifd_flags & PORT_DOWN) == 0 ? 1 : 0;
	// Deselecting here keeps selected_count right before the machines run; the mux then sees the
	// disabled port and detaches it in the same pass.
	if (port->port_enabled == 0)
		make_unselected(port);
	LACP_TRACE(port, "%s: begin %d, lacp %d, port %d,actor state 0x%x, partner state 0x%x\n", who, port->begin,
	    port->lacp_enabled, port->port_enabled, port->actor_oper_state, port->partner_oper.state);
}

void apply_mode(struct ae_cifd_t *port, const struct lacp_aggr_options *o)
{
	// Mode decides ACTIVITY and the periodic option decides TIMEOUT, in both the admin and the
	// operational state. With the mode off, ACTIVITY keeps its former value and lacp_enabled alone
	// stops the protocol.
	if (o->mode == LACP_MODE_ACTIVE) {
		port->actor_admin_state |= LACP_STATE_ACTIVITY;
		port->actor_oper_state |= LACP_STATE_ACTIVITY;
	} else if (o->mode == LACP_MODE_PASSIVE) {
		port->actor_admin_state &= (uint8_t)~LACP_STATE_ACTIVITY;
		port->actor_oper_state &= (uint8_t)~LACP_STATE_ACTIVITY;
	}
	// Our TIMEOUT bit governs what we expect to receive: it selects the 3 s or 90 s wait on this
	// side and asks the partner to send at the matching rate. Our own sending rate follows the
	// partner's bit instead.
	if (o->periodic == LACP_PERIODIC_FAST) {
		port->actor_admin_state |= LACP_STATE_TIMEOUT;
		port->actor_oper_state |= LACP_STATE_TIMEOUT;
	} else if (o->periodic == LACP_PERIODIC_SLOW) {
		port->actor_admin_state &= (uint8_t)~LACP_STATE_TIMEOUT;
		port->actor_oper_state &= (uint8_t)~LACP_STATE_TIMEOUT;
	}
	port->lacp_enabled = o->mode != LACP_MODE_OFF;
	port->lacp_trace = o->trace;
}

void current_while_expired(void *arg);
void periodic_expired(void *arg);
void wait_while_expired(void *arg);

void start_current_while(struct ae_cifd_t *port, uint32_t secs)
{
	timer_start(port->current_while_timer, (int)(secs * (uint32_t)hz), current_while_expired, port);
	// Remembers on which role the timer was armed, so that current_while_expired can tell a
	// deadline carried over from backup time from a real one.
	port->armed_as_backup = backup() ? 1 : 0;
}

// ---- receive machine ----

void disable_collecting_distributing(struct ae_cifd_t *port)
{
	// Sampled before the bits are cleared. The link state is recomputed on each call, but the
	// member's interface is told only if it was collecting or distributing until now.
	const bool was = (port->actor_oper_state & (LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING)) != 0;
	port->actor_oper_state &= (uint8_t) ~(LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING);
	lacp_linkstate_ifd_change(port);
	LACP_TRACE(port, "%s: port lacp collecting distributing disabled\n", port->name);
	if (was)
		member_ifd_changed(port, 1);
}

void rx_enter(struct ae_cifd_t *port, const struct lacp_pdu *pdu)
{
	// Entry actions for the state just stored in rx_state; pdu may be null and is used by CURRENT
	// alone. Selection and mux are not run from here, but read the bits changed here later in the
	// same pass.
	switch (port->rx_state) {
	case LACP_RX_INITIALIZE:
		timer_stop(port->current_while_timer);
		port->selected = LACP_UNSELECTED;
		record_default(port);
		port->actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
		break;
	case LACP_RX_PORT_DISABLED:
		timer_stop(port->current_while_timer);
		port->partner_oper.state &= (uint8_t)~LACP_STATE_SYNC;
		port->actor_oper_state |= LACP_STATE_AGGREGATION;
		break;
	case LACP_RX_EXPIRED:
		// Clearing the partner's SYNC takes a distributing member back to ATTACHED in this same
		// pass. The partner then has 3 s to be heard again; its TIMEOUT bit is set so that we send
		// at the fast rate meanwhile.
		port->partner_oper.state &= (uint8_t)~LACP_STATE_SYNC;
		port->partner_oper.state |= LACP_STATE_TIMEOUT;
		start_current_while(port, SHORT_TIMEOUT_S);
		port->actor_oper_state |= LACP_STATE_EXPIRED;
		break;
	case LACP_RX_LACP_DISABLED:
		make_unselected(port);
		record_default(port);
		// The order of the test matters, since record_pdu_agg writes to the bundle. The defaults
		// may replace the bundle's partner only when no member is selected any longer; otherwise
		// the remaining members' partner stays.
		if (port->aggr->selected_count == 0 && record_pdu_agg(port)) {
			bundle_changed(port);
			LACP_TRACE(port, "%s: ifd change message sent from LACP_DISABLED state\n", port->name);
		}
		port->partner_oper.state &= (uint8_t) ~(LACP_STATE_AGGREGATION | LACP_STATE_EXPIRED);
		break;
	case LACP_RX_DEFAULTED:
		// Must precede record_default, which makes partner_oper equal to partner_admin and would
		// leave nothing to compare.
		update_default_selected(port);
		record_default(port);
		port->actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
		if (port->aggr->selected_count == 0 && record_pdu_agg(port)) {
			bundle_changed(port);
			LACP_TRACE(port, "%s: ifd change message sent from DEFAULTED state\n", port->name);
		}
		break;
	case LACP_RX_CURRENT:
		if (pdu == nullptr)
			break;
		// The wait is stopped first and started again only after the PDU is recorded.
		// update_selected comes before record_pdu because it needs the old partner for its
		// comparison.
		timer_stop(port->current_while_timer);
		update_selected(port, pdu);
		update_ntt(port, pdu);
		record_pdu(port, pdu);
		// Marked only when armed on a backup: a master's expiry after a
		// PDU is a real one.
		start_current_while(port, (port->actor_oper_state & LACP_STATE_TIMEOUT) ? SHORT_TIMEOUT_S : LONG_TIMEOUT_S);
		port->actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
		break;
	default:
		break;
	}
}

// Takes at most one transition per call. A silent partner on long timeout goes from CURRENT to
// EXPIRED after 90 s and to DEFAULTED 3 s later, about 93 s in all; on short timeout it takes 3 +
// 3 = 6 s.
void lacp_receive_machine(struct ae_cifd_t *port, const struct lacp_pdu *pdu)
{
	const bool disabled = port->begin == 0 && port->port_enabled == 0;
	// Both the PDU and the pdu_received flag are required, so passes started by timers or port
	// events, which hand in null, can't look like a reception.
	const bool got = pdu != nullptr && port->pdu_received != 0;
	const uint32_t old = port->rx_state;
	uint32_t next = old;
	switch (old) {
	case LACP_RX_INITIALIZE:
		if (!port->begin)
			next = LACP_RX_PORT_DISABLED;
		break;
	case LACP_RX_PORT_DISABLED:
		if (port->begin)
			next = LACP_RX_INITIALIZE;
		else if (port->port_enabled && port->lacp_enabled)
			next = LACP_RX_EXPIRED;
		else if (port->port_enabled)
			next = LACP_RX_LACP_DISABLED;
		break;
	case LACP_RX_EXPIRED:
		if (port->begin)
			next = LACP_RX_INITIALIZE;
		else if (disabled)
			next = LACP_RX_PORT_DISABLED;
		else if (got)
			next = LACP_RX_CURRENT;
		else if (port->current_while_expired)
			next = LACP_RX_DEFAULTED;
		break;
	case LACP_RX_LACP_DISABLED:
		if (port->begin)
			next = LACP_RX_INITIALIZE;
		else if (port->port_enabled && port->lacp_enabled)
			next = LACP_RX_EXPIRED;
		else if (disabled)
			next = LACP_RX_PORT_DISABLED;
		break;
	case LACP_RX_DEFAULTED:
		if (port->begin)
			next = LACP_RX_INITIALIZE;
		else if (disabled)
			next = LACP_RX_PORT_DISABLED;
		else if (got)
			next = LACP_RX_CURRENT;
		break;
	case LACP_RX_CURRENT:
		if (port->begin)
			next = LACP_RX_INITIALIZE;
		else if (disabled)
			next = LACP_RX_PORT_DISABLED;
		else if (port->current_while_expired)
			next = LACP_RX_EXPIRED;
		else if (port->timeout_changed_to_long)
			start_current_while(port, LONG_TIMEOUT_S);
		break;
	default:
		log(LOG_ERR, "%s: %s: unknown lacp recv state\n", port->name, "lacp_receive_machine");
		return;
	}
	LACP_TRACE(port, "%s: lacp recv state transistion from %s to %s\n", port->name, state_name(cto_rcv_states, old),
	    state_name(cto_rcv_states, next));
	port->rx_state = next;
	// A PDU received in CURRENT causes no transition but still has to be recorded and to restart
	// the wait, so the entry actions run again for it.
	if (next != old || (next == LACP_RX_CURRENT && got))
		rx_enter(port, got ? pdu : nullptr);
}

// ---- selection ----

void lacp_selection_logic(struct ae_cifd_t *port)
{
	// Selection is open only to a detached, unselected member with a partner heard by PDU.
	// ready_to_select is set on entering DETACHED and cleared on ATTACHED, so a deselected member
	// must first go all the way back through DETACHED.
	if (!port->port_enabled || port->mux_state != LACP_MUX_DETACHED || port->selected != LACP_UNSELECTED ||
	    port->rx_state != LACP_RX_CURRENT || !port->ready_to_select)
		return;
	const struct lacp_peer_info &po = port->partner_oper;
	auto not_selected = [&] {
		LACP_TRACE(port, "%s: port is not selected. selected value %s mux state %s\n", port->name, "UNSELECTED",
		    state_name(cto_mux_states, port->mux_state));
	};
	// The partner carries our own system address and key, so the cable leads back to this system.
	// Such a link is never bundled.
	if (same_system(po.system, lacp_system_vars.mac) && po.key == port->actor_oper_key) {
		LACP_TRACE(port, "%s: port is not selected due to loopback\n", port->name);
		not_selected();
		return;
	}
	// One enabled member whose mux has left DETACHED is enough as a reference, so the search stops
	// at the first. If there is none, this member sets the bundle's partner by itself.
	const struct ae_cifd_t *other = nullptr;
	for (uint32_t i = 0; i < LACP_MAX_LINKS && other == nullptr; i++) {
		const struct ae_cifd_t *o = port->aggr->member[i];
		if (o != nullptr && o != port && o->link->aec_ifd != nullptr && o->port_enabled &&
		    o->mux_state != LACP_MUX_DETACHED)
			other = o;
	}
	if (other != nullptr) {
		// To join, both links must be aggregatable at both ends and share partner system, partner
		// key and our own key. For example, a second link cabled to a different switch fails on
		// the partner system and stays unselected.
		const bool agg = (port->actor_oper_state & LACP_STATE_AGGREGATION) &&
		    (port->partner_oper.state & LACP_STATE_AGGREGATION) &&
		    (other->actor_oper_state & LACP_STATE_AGGREGATION) &&
		    (other->partner_oper.state & LACP_STATE_AGGREGATION);
		if (!(agg && other->partner_oper.key == po.key && other->actor_oper_key == port->actor_oper_key &&
			same_system(other->partner_oper.system, po.system))) {
			not_selected();
			return;
		}
	}
	port->ntt = 1;
	LACP_TRACE(port, "%s: port is selected\n", port->name);
	make_selected(port);
	// From here the bundle carries this member's partner; the interface change is reported only if
	// that altered the record.
	if (record_pdu_agg(port)) {
		bundle_changed(port);
		LACP_TRACE(port, "%s: ifd change message sent from CURRENT state\n", port->name);
	}
}

// ---- mux ----

void mux_enter(struct ae_cifd_t *port)
{
	// Entry actions, run once per transition by lacp_mux_machine and directly by lacp_state_init
	// for the first DETACHED. The cases that alter our advertised bits set ntt, so the partner
	// learns of them.
	switch (port->mux_state) {
	case LACP_MUX_DETACHED:
		timer_stop(port->wait_while_timer);
		port->actor_oper_state &= (uint8_t)~LACP_STATE_SYNC;
		disable_collecting_distributing(port);
		port->ntt = 1;
		// A member that comes here already deselected may be chosen again from now on.
		if (port->selected == LACP_UNSELECTED)
			port->ready_to_select = 1;
		break;
	case LACP_MUX_WAITING:
		// Holds the member back so that links coming up close together can attach at about the
		// same time. Only the expiry, or a reset, leads out of WAITING.
		timer_start(port->wait_while_timer, (int)(Aggregate_Wait_Time * (uint32_t)hz), wait_while_expired, port);
		LACP_TRACE(port, "%s: lacp wait while timer armed current state %s\n", port->name, "WAITING");
		break;
	case LACP_MUX_ATTACHED:
		port->attached_once = 1;
		if ((port->actor_oper_state & LACP_STATE_SYNC) == 0)
			port->link->actor_sync_transitions++;
		// SYNC tells the partner that this link is attached to the right bundle; its own SYNC in
		// reply is what lets the mux go on to collecting and distributing.
		port->actor_oper_state |= LACP_STATE_SYNC;
		port->actor_oper_state &= (uint8_t)~LACP_STATE_COLLECTING;
		disable_collecting_distributing(port);
		port->ntt = 1;
		port->ready_to_select = 0;
		break;
	case LACP_MUX_COLLECTING_DISTRIBUTING: {
		constexpr uint8_t CD = LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
		// Taken before the bits are set, so the interface change is reported only if the member
		// was not already collecting and distributing.
		const bool both = (port->actor_oper_state & CD) == CD;
		port->actor_oper_state |= CD;
		// The kernel's own machines: a redundant-Ethernet member becomes
		// active here as with the daemon's reports.
		if (i802_3ad_hooks.member_collecting != nullptr)
			i802_3ad_hooks.member_collecting(port);
		lacp_linkstate_ifd_change(port);
		LACP_TRACE(port, "%s: port lacp collecting distributing enabled\n", port->name);
		if (!both)
			member_ifd_changed(port, 1);
		port->ntt = 1;
		break;
	}
	default:
		break;
	}
}

// Moves one state per call. A healthy link goes DETACHED to WAITING when selected, to ATTACHED
// when the wait timer expires, and to COLLECTING_DISTRIBUTING on a later pass that finds the
// partner's SYNC set.
void lacp_mux_machine(struct ae_cifd_t *port)
{
	const bool reset = port->begin || !port->port_enabled;
	const bool selected = port->selected == LACP_SELECTED;
	const bool psync = (port->partner_oper.state & LACP_STATE_SYNC) != 0;
	const uint32_t old = port->mux_state;
	uint32_t next = old;
	switch (old) {
	case LACP_MUX_DETACHED:
		if (!reset && selected)
			next = LACP_MUX_WAITING;
		break;
	case LACP_MUX_WAITING:
		if (reset)
			next = LACP_MUX_DETACHED;
		else if (port->wait_while_expired)
			next = selected ? LACP_MUX_ATTACHED : LACP_MUX_DETACHED;
		break;
	case LACP_MUX_ATTACHED:
		if (reset)
			next = LACP_MUX_DETACHED;
		else if (selected && psync)
			next = LACP_MUX_COLLECTING_DISTRIBUTING;
		else if (!selected)
			next = LACP_MUX_DETACHED;
		break;
	case LACP_MUX_COLLECTING_DISTRIBUTING:
		if (reset)
			next = LACP_MUX_DETACHED;
		else if (!selected || !psync)
			next = LACP_MUX_ATTACHED;
		break;
	default:
		log(LOG_ERR, "%s: %s: unknown lacp mux state\n", port->name, "lacp_mux_machine");
		return;
	}
	LACP_TRACE(port, "%s: lacp mux state transistion from %s to %s\n", port->name, state_name(cto_mux_states, old),
	    state_name(cto_mux_states, next));
	if (next != old) {
		port->mux_state = next;
		mux_enter(port);
	}
}

// ---- periodic transmission and transmit ----

void periodic_arm(struct ae_cifd_t *port, uint32_t secs, bool fast)
{
	// On a backup the fast timer runs ten times quicker: with hz at 1000 and a period of 1 s it
	// fires after 100 ticks instead of 1000. The expiry there only re-arms, so after a takeover
	// the first PDU leaves within about a tenth of a second.
	const int ticks = fast && backup() ? (int)(Fast_Periodic_Time * (uint32_t)hz / 10) : (int)(secs * (uint32_t)hz);
	timer_start(port->periodic_timer, ticks, periodic_expired, port);
	// The nominal period is stored, even when a backup armed a shorter one.
	port->periodic_time = secs;
	port->periodic_armed = 1;
}

void lacp_periodic_transmission_machine(struct ae_cifd_t *port, bool xmit_now)
{
	// No periodic PDUs while either the port or the protocol is down, nor when both ends are
	// passive, since then neither may start the exchange.
	const bool off = port->begin || !port->lacp_enabled || !port->port_enabled ||
	    ((port->actor_oper_state & LACP_STATE_ACTIVITY) == 0 && (port->partner_oper.state & LACP_STATE_ACTIVITY) == 0);
	const bool partner_short = (port->partner_oper.state & LACP_STATE_TIMEOUT) != 0;
	LACP_TRACE(port, "%s: begin %d, lacp enable %d, port %d, actor state 0x%x, partner state 0x%x\n",
	    "lacp_periodic_transmission_machine", port->begin, port->lacp_enabled, port->port_enabled,
	    port->actor_oper_state, port->partner_oper.state);
	const uint32_t old = port->periodic_state;
	uint32_t next = old;
	switch (old) {
	case LACP_NO_PERIODIC:
		// Starts at the fast rate whatever the partner asked for; the next call moves to
		// SLOW_PERIODIC if its TIMEOUT bit is clear.
		if (!off)
			next = LACP_FAST_PERIODIC;
		break;
	case LACP_FAST_PERIODIC:
		if (off)
			next = LACP_NO_PERIODIC;
		else if (!partner_short)
			next = LACP_SLOW_PERIODIC;
		else if (port->periodic_expired)
			next = LACP_PERIODIC_TX;
		break;
	case LACP_SLOW_PERIODIC:
		if (off)
			next = LACP_NO_PERIODIC;
		else if (partner_short || port->periodic_expired)
			next = LACP_PERIODIC_TX;
		break;
	case LACP_PERIODIC_TX:
		if (off)
			next = LACP_NO_PERIODIC;
		else
			next = partner_short ? LACP_FAST_PERIODIC : LACP_SLOW_PERIODIC;
		break;
	default:
		log(LOG_ERR, "%s: %s: unknown lacp xmit state\n", port->name, "lacp_periodic_transmission_machine");
		return;
	}
	LACP_TRACE(port, "%s: lacp xmit state transistion from %s to %s\n", port->name, state_name(cto_xmit_states, old),
	    state_name(cto_xmit_states, next));
	// The timers are touched only on a real transition, so a pass that changes nothing leaves the
	// running period undisturbed.
	if (next == old)
		return;
	port->periodic_state = next;
	switch (next) {
	case LACP_NO_PERIODIC:
		timer_stop(port->periodic_timer);
		break;
	case LACP_FAST_PERIODIC:
		periodic_arm(port, Fast_Periodic_Time, true);
		break;
	case LACP_SLOW_PERIODIC:
		periodic_arm(port, Slow_Periodic_Time, false);
		break;
	case LACP_PERIODIC_TX:
		timer_stop(port->periodic_timer);
		LACP_TRACE(port, "%s: %s: need to transmit lacpdu\n", port->name, "lacp_periodic_transmission_machine");
		// periodic_expired runs this machine alone, without the transmit machine, so it asks for
		// the PDU to be sent here. Clearing ntt keeps the next pass from sending the same
		// information again.
		if (xmit_now) {
			(void)lacp_xmit_pdu(port);
			port->ntt = 0;
		}
		break;
	}
}

void lacp_xmit_state_init(struct ae_cifd_t *port)
{
	if (port->periodic_state != LACP_NO_PERIODIC)
		LACP_TRACE(port, "%s: lacp xmit state machine not in %s", port->name, "NO_PERIODIC");
	timer_stop(port->periodic_timer);
}

void lacp_xmit_machine(struct ae_cifd_t *port)
{
	// Two passive ends stay silent, and the pending request is dropped, so it isn't sent later
	// when one of them turns active.
	if ((port->actor_oper_state & LACP_STATE_ACTIVITY) == 0 && (port->partner_oper.state & LACP_STATE_ACTIVITY) == 0) {
		port->ntt = 0;
		LACP_TRACE(port, "%s: %s: not transmitting lacpdu - both ends are passive\n", port->name, "lacp_xmit_machine");
		return;
	}
	if (port->ntt) {
		LACP_TRACE(port, "%s: %s: transmitting lacpdu\n", port->name, "lacp_xmit_machine");
		(void)lacp_xmit_pdu(port);
		port->ntt = 0;
	}
}

// ---- timers ----

void current_while_expired(void *arg)
{
	auto *port = static_cast<struct ae_cifd_t *>(arg);
	// A backup takes no decision from silence; it starts the wait again and marks it as armed on a
	// backup.
	if (backup()) {
		start_current_while(port, (port->actor_oper_state & LACP_STATE_TIMEOUT) ? SHORT_TIMEOUT_S : LONG_TIMEOUT_S);
		port->armed_as_backup = 1;
		return;
	}
	// The first expiry after a takeover may stem from a wait begun as backup, when PDUs were not
	// necessarily seen here. The partner gets one more full interval, 3 s or 90 s, and only the
	// following expiry counts.
	if (port->armed_as_backup) {
		start_current_while(port, (port->actor_oper_state & LACP_STATE_TIMEOUT) ? SHORT_TIMEOUT_S : LONG_TIMEOUT_S);
		port->armed_as_backup = 0;
		return;
	}
	LACP_TRACE(port, "%s: lacp current while timer expired current state %s\n", port->name,
	    state_name(cto_rcv_states, port->rx_state));
	// The flag is an input to this one pass only. Left set, it would push a later EXPIRED state on
	// to DEFAULTED without any wait.
	port->current_while_expired = 1;
	lacp_state_machines_all(port, nullptr);
	port->current_while_expired = 0;
}

void periodic_expired(void *arg)
{
	auto *port = static_cast<struct ae_cifd_t *>(arg);
	if (backup()) {
		// Re-arms without sending or changing periodic_state. A fast partner gets the shortened
		// period used by periodic_arm, so the timer is never far from firing when this kernel
		// takes over.
		const bool fast = (port->partner_oper.state & LACP_STATE_TIMEOUT) != 0;
		timer_start(port->periodic_timer,
		    fast ? (int)(Fast_Periodic_Time * (uint32_t)hz / 10) : (int)(Slow_Periodic_Time * (uint32_t)hz),
		    periodic_expired, port);
		return;
	}
	LACP_TRACE(port, "%s: process timer expired on %p in %s state\n", port->name, (void *)port,
	    state_name(cto_xmit_states, port->periodic_state));
	port->periodic_expired = 1;
	lacp_periodic_transmission_machine(port, true);
	port->periodic_expired = 0;
	// Entering PERIODIC_TX stopped the timer. This second step, taken with the expiry flag cleared
	// and no sending, moves on to the fast or slow state and arms the next period.
	if (port->periodic_state == LACP_PERIODIC_TX)
		lacp_periodic_transmission_machine(port, false);
}

void wait_while_expired(void *arg)
{
	auto *port = static_cast<struct ae_cifd_t *>(arg);
	// On a backup the wait timer ends here without being armed again, and the mux stays where it
	// is.
	if (backup())
		return;
	LACP_TRACE(port, "%s: lacp wait while timer expired current state %s\n", port->name,
	    state_name(cto_mux_states, port->mux_state));
	port->wait_while_expired = 1;
	lacp_mux_machine(port);
	port->wait_while_expired = 0;
	// What the mux changed goes to the partner now.
	lacp_xmit_machine(port);
}

void free_timers(struct ae_cifd_t *port)
{
	// The pointers are cleared after the free, which makes a second call harmless and also makes
	// kernel_lacp false for the member.
	struct callout **t[] = { &port->current_while_timer, &port->periodic_timer, &port->wait_while_timer };
	for (struct callout **c : t) {
		if (*c != nullptr) {
			callout_stop(*c);
			free(*c, M_DEVBUF);
			*c = nullptr;
		}
	}
}

int sysctl_system_mac(SYSCTL_HANDLER_ARGS)
{
	char text[sizeof(lacp_system_vars.mac_text)];
	strlcpy(text, lacp_system_vars.mac_text, sizeof(text));
	// The handler works on a local copy, so a plain read, or a failed copy from the caller, leaves
	// the global text untouched.
	int error = sysctl_handle_string(oidp, text, sizeof(text), req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	memset(lacp_system_vars.mac_text, 0, sizeof(lacp_system_vars.mac_text));
	strlcpy(lacp_system_vars.mac_text, text, sizeof(lacp_system_vars.mac_text));
	uint8_t mac[6];
	unsigned v[6];
	char tail = 0;
	// Exactly six conversions are wanted. The trailing %c catches extra characters:
	// 0:11:22:33:44:55 gives 6, but the same text with one more letter gives 7 and is refused. The
	// loop then refuses groups above 0xff, such as 100.
	bool ok = sscanf(text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) == 6;
	for (int i = 0; ok && i < 6; i++) {
		ok = v[i] <= 0xff;
		mac[i] = (uint8_t)v[i];
	}
	if (!ok) {
		log(LOG_ERR, "%s Invalid LACP system mac address %s", "sysctl_system_mac", text);
		return 0;
	}
	memcpy(lacp_system_vars.mac, mac, 6);
	return 0;
}

int sysctl_system_priority(SYSCTL_HANDLER_ARGS)
{
	int v = lacp_system_vars.priority;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr)
		lacp_system_vars.priority = (uint16_t)v;
	return error;
}

} // namespace

SYSCTL_DECL(_net_link_ether_lacp);
SYSCTL_PROC(_net_link_ether_lacp, OID_AUTO, system_priority, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_system_priority, "I", "");
SYSCTL_PROC(_net_link_ether_lacp, OID_AUTO, system_mac_address, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
    sysctl_system_mac, "A", "");

// Sets the three state numbers only, without entry actions or timers, so it can be used before the
// timers exist and after they are stopped.
void lacp_init(struct ae_cifd_t *port)
{
	port->rx_state = LACP_RX_INITIALIZE;
	port->periodic_state = LACP_NO_PERIODIC;
	port->mux_state = LACP_MUX_DETACHED;
}

void lacp_state_init_userspace(struct ae_cifd_t *port)
{
	// No timers are allocated on this path. That keeps kernel_lacp false, and the states come from
	// lacp_update_state_userspace instead.
	port->actor_oper_port = port->admin_port;
	port->actor_oper_port_priority = port->admin_port_priority;
	admin_defaults(port);
}

// Brings a member up with machines of its own and returns 0 or ENOMEM. It allocates new timers
// without looking at the old pointers, so a member that already has some must go through
// lacp_cleanup first.
int lacp_state_init(const char *name, struct lacp_aggr *aggr, struct ae_cifd_t *port)
{
	strlcpy(port->name, name, sizeof(port->name));
	port->aggr = aggr;
	struct callout **t[] = { &port->current_while_timer, &port->periodic_timer, &port->wait_while_timer };
	for (struct callout **c : t) {
		*c = static_cast<struct callout *>(malloc(sizeof(struct callout), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (*c == nullptr) {
			// Without its timers the member runs no machine at all.
			log(LOG_ERR, "%s:%d: Malloc failed: timers un-initialized\n", "lacp_state_init", __LINE__);
			free_timers(port);
			return ENOMEM;
		}
		wcallout_init(*c);
	}
	port->current_while_expired = port->periodic_expired = port->wait_while_expired = 0;
	port->timeout_changed_to_long = 0;
	port->actor_oper_port = port->admin_port;
	port->actor_oper_port_priority = port->admin_port_priority;
	admin_defaults(port);
	port->begin = 0;
	port->port_enabled = 0;
	port->lacp_enabled = 0;
	port->selected = LACP_UNSELECTED;
	port->ntt = 0;
	port->rx_state = LACP_RX_INITIALIZE;
	// The receive machine runs entry actions only on a transition, so those of INITIALIZE are
	// called by hand. With begin at 0 the next line moves on to PORT_DISABLED at once.
	rx_enter(port, nullptr);
	lacp_receive_machine(port, nullptr);
	port->mux_state = LACP_MUX_DETACHED;
	// Called with the member unselected, which sets ready_to_select; without that, selection would
	// never consider it. The PDU request it leaves behind is cancelled on the next line.
	mux_enter(port);
	port->ntt = 0;
	lacp_xmit_state_init(port);
	// Mode and port status are applied only after the defaults and initial states are in place.
	// The pass at the end then takes an enabled port with LACP on from PORT_DISABLED to EXPIRED.
	apply_mode(port, &aggr->options);
	update_port_enabled(port, "update_port_enabled");
	LACP_TRACE(port, "%s: begin %d, lacp %d, port %d, actor state 0x%x, partner state 0x%x\n", "lacp_state_init",
	    port->begin, port->lacp_enabled, port->port_enabled, port->actor_oper_state, port->partner_oper.state);
	lacp_state_machines_all(port, nullptr);
	return 0;
}

void lacp_cleanup(struct ae_cifd_t *port)
{
	// All the timers are stopped before any state is reset or memory freed. Selection isn't
	// touched here, so callers that take a member out call make_unselected first.
	timer_stop(port->current_while_timer);
	timer_stop(port->periodic_timer);
	timer_stop(port->wait_while_timer);
	lacp_init(port);
	port->current_while_expired = port->periodic_expired = port->wait_while_expired = 0;
	port->timeout_changed_to_long = 0;
	free_timers(port);
}

void lacp_state_machines_all(struct ae_cifd_t *port, const struct lacp_pdu *pdu)
{
	if (!kernel_lacp(port))
		return;
	// The order carries one event through in a single pass: the receive machine records the
	// partner, selection judges it, the mux acts on the selection, and the transmit machine comes
	// last so that one PDU reports everything the others changed.
	lacp_receive_machine(port, pdu);
	lacp_selection_logic(port);
	lacp_mux_machine(port);
	lacp_periodic_transmission_machine(port, false);
	lacp_xmit_machine(port);
}

void lacp_process_lacpdu_receive_event(struct ae_cifd_t *port, const struct lacp_pdu *pdu)
{
	// A PDU whose sender gives port number 0 is ignored before it can touch any state.
	if (be16dec(pdu->actor.port) == 0)
		return;
	// Held only during the call, so it stands for this one PDU and later passes do not count it
	// again.
	port->pdu_received = 1;
	LACP_TRACE(port, "%s: incoming lacp pdu\n", port->name);
	lacp_state_machines_all(port, pdu);
	port->pdu_received = 0;
}

void lacp_process_port_event(struct ae_cifd_t *port)
{
	port->partner_admin.port = port->admin_port;
	update_port_enabled(port, "lacp_process_port_event");
	log(LOG_WARNING, "%s: port status changed\n", port->name);
	lacp_state_machines_all(port, nullptr);
}

void lacp_process_aggr_event(struct ae_cifd_t *port, const struct lacp_aggr_options *o)
{
	// Read before apply_mode rewrites the bit. The flag is set only for a change from short to
	// long and only for this pass, where it makes a CURRENT member trade its 3 s wait for 90 s.
	const bool was_short = (port->actor_oper_state & LACP_STATE_TIMEOUT) != 0;
	apply_mode(port, o);
	port->timeout_changed_to_long = was_short && (port->actor_oper_state & LACP_STATE_TIMEOUT) == 0;
	update_port_enabled(port, "update_port_enabled");
	LACP_TRACE(port, "%s: begin %d, lacp %d, port %d, actor state 0x%x, partner state 0x%x\n",
	    "lacp_process_aggr_event", port->begin, port->lacp_enabled, port->port_enabled, port->actor_oper_state,
	    port->partner_oper.state);
	lacp_state_machines_all(port, nullptr);
	port->timeout_changed_to_long = 0;
}

void lacp_linkstate_ifd_change(struct ae_cifd_t *port)
{
	if (i802_3ad_hooks.linkstate_ifd_change != nullptr)
		i802_3ad_hooks.linkstate_ifd_change(port);
}

bool lacp_port_may_carry(const struct ae_cifd_t *port)
{
	// A missing record or a bundle without LACP puts no restriction on traffic.
	if (port == nullptr || port->aggr->options.mode == LACP_MODE_OFF)
		return true;
	// This flag marks a member that fell from collecting-distributing to standby, and it outranks
	// fast failover, which would otherwise let the member carry on in any state but DETACHED.
	if ((port->lp_flags & AEC_LP_CD_TO_ATTACHED) != 0)
		return false;
	if (port->aggr->options.fast_failover != 0)
		return port->mux_state != LACP_MUX_DETACHED;
	return port->mux_state == LACP_MUX_COLLECTING_DISTRIBUTING;
}

void lacp_aggr_init(struct lacp_aggr *aggr, struct ifd_t *bundle)
{
	// Clears the member table without freeing what it points to, so it is meant for a bundle that
	// has no members.
	memset(aggr, 0, sizeof(*aggr));
	aggr->ifd = bundle;
	aggr->options.mode = LACP_MODE_OFF;
	aggr->flag = 1;
	aggr->partner_system_priority = 1;
}

void lacp_aggr_options_change(struct lacp_aggr *aggr, const struct lacp_aggr_options *o)
{
	// Compared before the options are overwritten. Members are put through their machines only
	// when mode or period changed; a new trace setting or key alone doesn't disturb them.
	const bool changed = o->mode != aggr->options.mode || o->periodic != aggr->options.periodic;
	aggr->options = *o;
	aggr->actor_admin_key = aggr->actor_oper_key = o->admin_key;
	for (uint32_t i = 0; i < LACP_MAX_LINKS; i++) {
		struct ae_cifd_t *p = aggr->member[i];
		// A parked record's machines stay stopped.
		if (p == nullptr || p->link->aec_ifd == nullptr)
			continue;
		p->lacp_trace = o->trace;
		if (changed && lacp_in_userspace == 0)
			lacp_process_aggr_event(p, o);
		lacp_linkstate_ifd_change(p);
	}
}

struct ae_cifd_t *lacp_member_find(struct lacp_aggr *aggr, const struct ifd_t *member)
{
	// Parked records stay in the table with a null aec_ifd. They are never found for a real
	// interface, but a null argument would match the first of them.
	for (uint32_t i = 0; i < LACP_MAX_LINKS; i++)
		if (aggr->member[i] != nullptr && aggr->member[i]->link->aec_ifd == member)
			return aggr->member[i];
	return nullptr;
}

// Takes the first empty slot; a parked record still occupies its own. Returns null if the bundle
// is full or memory is short, and then nothing stays in the table.
struct ae_cifd_t *lacp_member_add(struct lacp_aggr *aggr, struct ifd_t *member)
{
	uint32_t i = 0;
	while (i < LACP_MAX_LINKS && aggr->member[i] != nullptr)
		i++;
	if (i == LACP_MAX_LINKS)
		return nullptr;
	auto *p = static_cast<struct ae_cifd_t *>(malloc(sizeof(struct ae_cifd_t), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (p == nullptr)
		return nullptr;
	// The link record lies inside the member record, so the two are freed together.
	p->link = &p->link_rec;
	p->link->aec_ifd = member;
	p->aggr = aggr;
	p->index = i;
	strlcpy(p->name, member->ifd_name, sizeof(p->name));
	// The port number is the link's place in the bundle, from 1.
	p->admin_port = (uint16_t)(i + 1);
	p->admin_port_priority = 127;
	// The bundle's configured key wins; a key of 0 means none is set, and the operational key is
	// used.
	p->admin_key = aggr->options.admin_key != 0 ? aggr->options.admin_key : (uint16_t)aggr->actor_oper_key;
	p->lacp_trace = aggr->options.trace;
	p->link_index_value = LACP_LINK_INDEX_NONE;
	aggr->member[i] = p;
	lacp_init(p);
	if (lacp_in_userspace == 0) {
		// On failure lacp_state_init has already freed its timers, so only the slot and the record
		// remain to be undone here.
		if (lacp_state_init(member->ifd_name, aggr, p) != 0) {
			aggr->member[i] = nullptr;
			free(p, M_DEVBUF);
			return nullptr;
		}
	} else {
		lacp_state_init_userspace(p);
	}
	return p;
}

void lacp_member_park(struct ae_cifd_t *port)
{
	if (port == nullptr)
		return;
	// Parking stops the machines and detaches the interface but keeps the record in its slot, and
	// with it the port number. The count is corrected first, because lacp_cleanup leaves selection
	// alone.
	make_unselected(port);
	lacp_cleanup(port);
	port->link->aec_ifd = nullptr;
}

void lacp_member_remove(struct ae_cifd_t *port)
{
	if (port == nullptr)
		return;
	make_unselected(port);
	lacp_cleanup(port);
	// The slot is cleared only if it still holds this record, and before the free, so the table
	// keeps no pointer to released memory.
	if (port->index < LACP_MAX_LINKS && port->aggr->member[port->index] == port)
		port->aggr->member[port->index] = nullptr;
	free(port, M_DEVBUF);
}

// Applies a daemon report in two steps: it works out the transition from the old and reported
// states and copies the report in, then tells the hooks, the interfaces and the log. The
// comparisons must come before the copying, since they need the old values.
void lacp_update_state_userspace(struct lacp_aggr *aggr, struct ae_cifd_t *port, const struct lacp_port_options *o)
{
	constexpr uint32_t CDS = LACP_MUX_COLLECTING_DISTRIBUTING;
	const uint32_t old = port->mux_state, rep = o->mux_state;
	const bool lp = aggr->options.lacp_link_protection != 0;
	const bool to_cd = rep == CDS && old != CDS;
	// Standby covers ATTACHED from any other state, but WAITING only when the member was
	// distributing or link protection is on. A report of WAITING for a detached member without
	// link protection is thus no transition, just a change.
	const bool to_standby = (rep == LACP_MUX_ATTACHED && old != LACP_MUX_ATTACHED) ||
	    (rep == LACP_MUX_WAITING && old != LACP_MUX_WAITING && (old == CDS || lp));
	const bool to_detached = rep == LACP_MUX_DETACHED && old != LACP_MUX_DETACHED;
	const bool mux_transition = to_cd || to_standby || to_detached;
	const bool changed = port->actor_oper_state != o->actor_state || port->partner_oper.state != o->partner_state ||
	    port->mux_state != o->mux_state || port->rx_state != o->rx_state || port->periodic_state != o->periodic_state ||
	    port->partner_oper.port != o->partner_port || port->partner_oper.port_priority != o->partner_port_priority ||
	    port->partner_oper.system_priority != o->partner_system_priority || port->partner_oper.key != o->partner_key ||
	    !same_system(port->partner_oper.system, o->partner_system);
	// A report names states by number: one the machines do not have is
	// taken as detached, so that no table is read past its end.
	port->actor_oper_state = o->actor_state;
	port->partner_oper.state = o->partner_state;
	port->mux_state = o->mux_state <= CDS ? static_cast<decltype(LACP_MUX_DETACHED)>(o->mux_state) : LACP_MUX_DETACHED;
	port->rx_state = o->rx_state <= LACP_RX_CURRENT ? static_cast<decltype(LACP_RX_INITIALIZE)>(o->rx_state) : LACP_RX_INITIALIZE;
	port->periodic_state = o->periodic_state <= LACP_PERIODIC_TX ? static_cast<decltype(LACP_NO_PERIODIC)>(o->periodic_state) : LACP_NO_PERIODIC;
	// The daemon's counts are increments, so they are added only when the report says it carries
	// them, and not on a backup.
	if (!backup() && (o->flags & LACP_OPT_DELTAS) != 0) {
		port->link->lacpdu_rx += o->lacpdu_rx_delta;
		port->link->lacpdu_tx += o->lacpdu_tx_delta;
	}
	port->partner_oper.port = o->partner_port;
	port->partner_oper.port_priority = o->partner_port_priority;
	memcpy(port->partner_oper.system, o->partner_system, 6);
	port->partner_oper.system_priority = o->partner_system_priority;
	port->partner_oper.key = o->partner_key;
	// When we are collecting or distributing, the partner is shown as doing both.
	if (o->actor_state & (LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING))
		port->partner_oper.state |= LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
	// A report that brings nothing new ends here, unless the caller forces it or handles the links
	// itself. The fields above have been stored by then in either case.
	if (!(o->flags & (LACP_OPT_FORCE | LACP_OPT_CALLER_LINKS)) && !mux_transition && !changed)
		return;
	const bool caller_links = (o->flags & LACP_OPT_CALLER_LINKS) != 0;
	const char *bundle = aggr->ifd != nullptr ? aggr->ifd->ifd_name : "";
	if (mux_transition) {
		// Any transition clears the flag, and only a fall from collecting-distributing to standby
		// without link protection sets it again. A member that returns to collecting is therefore
		// allowed to carry traffic straight away.
		port->lp_flags &= (uint8_t)~AEC_LP_CD_TO_ATTACHED;
		if (aggr->options.mode != LACP_MODE_OFF && !lp && old == CDS && to_standby) {
			port->lp_flags |= AEC_LP_CD_TO_ATTACHED;
			if (aggr->options.fast_failover != 0 && i802_3ad_hooks.fast_failover != nullptr)
				i802_3ad_hooks.fast_failover(port);
		}
	}
	if (to_cd) {
		if (i802_3ad_hooks.member_collecting != nullptr)
			i802_3ad_hooks.member_collecting(port);
		make_selected(port);
		// With a pinned partner that matches the reported system, the bundle keeps its recorded
		// partner; otherwise it takes over the reported one.
		if (!(port->admin_partner_pin != 0 && same_system(o->partner_system, port->partner_admin.system))) {
			memcpy(aggr->partner_system, o->partner_system, 6);
			aggr->partner_system_priority = o->partner_system_priority;
			aggr->partner_key = o->partner_key;
		}
		// With LACP_OPT_CALLER_LINKS the link-state and interface notices are left out here, in
		// all three transitions.
		if (!caller_links) {
			lacp_linkstate_ifd_change(port);
			member_ifd_changed(port, 1);
		}
		log(LOG_NOTICE, "KERN_LACP_INTF_STATE_CHANGE: %s: cifd %s - CD state - ready to carry traffic\n", bundle,
		    port->name);
	} else if (to_standby) {
		if (!caller_links) {
			lacp_linkstate_ifd_change(port);
			member_ifd_changed(port, 3);
		}
		log(LOG_NOTICE, "KERN_LACP_INTF_STATE_CHANGE: %s: cifd %s - %s state - acting as standby link\n", bundle,
		    port->name, rep == LACP_MUX_WAITING ? "WAITING" : "ATTACHED");
	} else if (to_detached) {
		// The hook runs even when the caller handles the links. If it returns true, it has taken
		// over the link state and the recomputation is skipped.
		const bool taken = i802_3ad_hooks.member_detached != nullptr && i802_3ad_hooks.member_detached(port);
		make_unselected(port);
		if (!caller_links) {
			if (!taken)
				lacp_linkstate_ifd_change(port);
			member_ifd_changed(port, 1);
		}
		log(LOG_NOTICE, "KERN_LACP_INTF_STATE_CHANGE: %s: cifd %s - DETACHED state - will not carry traffic\n",
		    bundle, port->name);
	} else if (changed) {
		member_ifd_changed(port, 1);
	}
	// The time is stamped on entering or leaving the collecting-distributing state, but not for
	// moves among the other states.
	if (aggr->options.mode != LACP_MODE_OFF && (to_cd || (old == CDS && rep != CDS))) {
		port->cd_change_time = time_second;
		if (caller_links && i802_3ad_hooks.resend_comp_nhs != nullptr)
			i802_3ad_hooks.resend_comp_nhs(port);
	}
}

void lacp_update_slave_state(struct lacp_aggr *aggr, struct ae_cifd_t *port, const struct lacp_port_options *o)
{
	if (aggr == nullptr || port == nullptr || o == nullptr || aggr->options.mode == LACP_MODE_OFF)
		return;
	if (!kernel_lacp(port)) {
		// The master's daemon report, taken as this kernel's own.
		struct lacp_port_options c = *o;
		// The flags are replaced, not extended. FORCE makes the report take effect even if nothing
		// changed, and the master's counter increments are not added here because the delta flag
		// is gone.
		c.flags = LACP_OPT_FORCE | LACP_OPT_MIRROR;
		lacp_update_state_userspace(aggr, port, &c);
		return;
	}
	constexpr uint8_t CD = LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
	// The exclusive or leaves the bits in which the two states differ, so it is true if either
	// collecting or distributing changed.
	const bool cd_changed = ((port->actor_oper_state ^ o->actor_state) & CD) != 0;
	if ((o->actor_state & CD) == 0) {
		if (!cd_changed)
			return;
		LACP_TRACE(port, "%s: mirroring the master: not collecting, machines start over\n", port->name);
		// The restart writes selected directly in the INITIALIZE entry actions, so the count has
		// to be lowered beforehand. The cleanup in turn frees the timers that lacp_state_init is
		// about to allocate anew.
		make_unselected(port);
		lacp_cleanup(port);
		lacp_state_init(port->name, aggr, port);
		lacp_linkstate_ifd_change(port);
		return;
	}
	// The master's machines in their collecting-distributing state; the
	// timers run as a backup's, which only re-arm.
	LACP_TRACE(port, "%s: mirroring the master: actor state 0x%x, partner state 0x%x\n", port->name,
	    o->actor_state, o->partner_state);
	// Stored first, because the choice between the 3 s and 90 s wait further down reads the
	// TIMEOUT bit from it.
	port->actor_oper_state = o->actor_state;
	make_selected(port);
	port->partner_oper.port = o->partner_port;
	port->partner_oper.port_priority = o->partner_port_priority;
	memcpy(port->partner_oper.system, o->partner_system, 6);
	port->partner_oper.system_priority = o->partner_system_priority;
	port->partner_oper.key = o->partner_key;
	port->partner_oper.state = o->partner_state;
	port->rx_state = LACP_RX_CURRENT;
	start_current_while(port, (port->actor_oper_state & LACP_STATE_TIMEOUT) ? SHORT_TIMEOUT_S : LONG_TIMEOUT_S);
	// Forced on whatever role start_current_while saw, so the first expiry after a takeover grants
	// the partner another full interval.
	port->armed_as_backup = 1;
	port->port_enabled = 1;
	// The member is put into its final mux state directly, so a wait still running from WAITING
	// must not fire afterwards.
	timer_stop(port->wait_while_timer);
	port->mux_state = LACP_MUX_COLLECTING_DISTRIBUTING;
	port->ready_to_select = 0;
	memcpy(aggr->partner_system, o->partner_system, 6);
	aggr->partner_system_priority = o->partner_system_priority;
	aggr->partner_key = o->partner_key;
	timer_stop(port->periodic_timer);
	// The master's rate isn't taken from a field of its own but derived from the partner's TIMEOUT
	// bit, just as the periodic machine does. partner_oper.state must therefore be stored by now.
	if ((port->partner_oper.state & LACP_STATE_TIMEOUT) != 0) {
		port->periodic_state = LACP_FAST_PERIODIC;
		periodic_arm(port, Fast_Periodic_Time, true);
	} else {
		port->periodic_state = LACP_SLOW_PERIODIC;
		periodic_arm(port, Slow_Periodic_Time, false);
	}
	port->lacp_enabled = 1;
	port->ntt = 0;
	aggr->options.mode = o->mode;
	// The bundle's period is read back from the master's actor bit, the reverse of what apply_mode
	// does.
	aggr->options.periodic = (o->actor_state & LACP_STATE_TIMEOUT) != 0 ? LACP_PERIODIC_FAST : LACP_PERIODIC_SLOW;
	// A repeated report that leaves collecting and distributing as they were refreshes the timers
	// and partner but doesn't recompute the link state.
	if (cd_changed)
		lacp_linkstate_ifd_change(port);
}
