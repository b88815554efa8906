// The link integrity protocol every member link of an MFR bundle runs with
// the far end: ADD_LINK and its acknowledgement bring the link in, HELLO
// and HELLO_ACK keep it and measure its round trip, REMOVE_LINK takes it
// out, and the magic number of every message tells a looped link. Control
// frames wait in their own queue for software interrupt 16.
//
// This is a master routing engine: the protocol always runs here.
//
// Locks: Giant for the link records; mfr_q has its own mutex.
#include "sys/net/media/if_mfr.h"

#include <initializer_list>

#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/netisr.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace {

inline constexpr uint32_t IFL_CHG_FLAGS = 0x1;
// Link flags that mean "not usable". mfrlip_is_down announces a flag change only if none of these
// was set before it.
inline constexpr uint32_t DOWN_BITS = MFR_F_HARDDOWN | MFR_F_DISABLED | MFR_F_LINKDOWN;
inline constexpr uint32_t IFL_NOT_UP_YET = 0x20000;
inline constexpr uint32_t M_KEEPALIVE = 0x200;
inline constexpr int MTAG_RXTIME = 48;
inline constexpr uint32_t MN_ENTRIES = 4096;
// Seconds. It is both the age at which an entry of mn_table may be released and the delay given to
// mn_handle.
inline constexpr uint32_t MN_AGE = 6;
inline constexpr uint32_t RX_MAX = 768;   // of one message (all its elements fit), the rest unread
// mfrlip_tx_packet appends to a buffer of this size without testing the room left, so a new or
// longer element must still fit beside the largest existing message.
inline constexpr uint32_t TX_MAX = 256;

// Numbered from 1 without gaps, because print_event_state uses the value as an index into
// mfrlip_ev_tbl. A new event needs its name at the same position there, and the upper bound in
// that test moves with the last event.
enum ev : int {
	EV_RX_ADD = 1,
	EV_RX_ADD_INVALID,
	EV_RX_ACK,
	EV_RX_REJ,
	EV_RX_HELLO,
	EV_RX_HELLO_ACK,
	EV_RX_REMOVE,
	EV_RX_REMOVE_ACK,
	EV_T_HELLO,
	EV_T_ACK_RETRY,
	EV_T_ACK_NO_RETRY,
	EV_PH_DEACT,
	EV_PH_ACT,
	EV_PH_DATA,
	EV_BL_ACT,
	EV_BL_DEACT,
	EV_BL_DATA,
};

const char *const mfrlip_ev_tbl[] = { "", "Rx_Valid_ADD_LINK", "Rx_Invalid_ADD_LINK", "Rx_ADD_LINK_ACK",
	"Rx_ADD_LINK_REJ", "Rx_HELLO", "Rx_HELLO_ACK", "Rx_REMOVE_LINK", "Rx_REMOVE_LINK_ACK", "T_HELLO_EXP",
	"T_ACK_EXP_Retry", "T_ACK_EXP_No_Retry", "PH_DEACTIVATE", "PH_ACTIVATE", "PH_DATA", "BL_ACTIVATE",
	"BL_DEACTIVATE", "BL_DATA" };
// Indexed by the state number, 1 to 8, with entry 0 standing in for anything else. The last two
// states pair with others: "down" waits for the physical layer while the bundle is active,
// "down_idle" waits for both, and "idle" has the physical layer but no active bundle.
const char *const mfrlip_st_tbl[] = { "invalid state 0", "add_sent", "ack_rx", "add_rx", "up", "idle_pending",
	"idle", "down", "down_idle" };
const char *const mfrlip_msg_str_table[] = { "Invalid MSG ", "add link", "add link ack", "add link rej", "hello",
	"hello ack", "remove link", "remove link ack" };

struct mn_entry {
	uint8_t in_use;
	uint32_t created;
	uint32_t magic;
};
// A ring in order of creation: mn_first_idx is the oldest entry still kept and mn_last_idx the
// newest. The newest starts at 4095 so that the first number made lands in slot (4095 + 1) % 4096
// = 0.
struct mn_entry mn_table[MN_ENTRIES];
uint32_t mn_last_idx = MN_ENTRIES - 1;
uint32_t mn_first_idx;
bool mfr_mn_init;
struct callout mn_handle;

struct l2_ctlq mfr_q;
struct netisr_handler mfr_nh;
int mfr_max_intr_pkts = 50;   // a run takes one more

const char *dev(const struct mfr_bl *bl) { return bl->ifl->ifl_dev != nullptr ? bl->ifl->ifl_dev->ifd_name : ""; }

const char *msg_name(uint8_t t) { return mfrlip_msg_str_table[t <= MFRLIP_REMOVE_LINK_ACK ? t : 0]; }

void put32be(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}
void put32le(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v);
	p[1] = uint8_t(v >> 8);
	p[2] = uint8_t(v >> 16);
	p[3] = uint8_t(v >> 24);
}
uint32_t get32le(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

void timeout_cb(void *arg) { mfrlip_timeout(static_cast<struct ifl_t *>(arg)); }

// All timers of a link share one callout, and tflags records which of them wait on it. The callout
// is set only when no bit is pending; otherwise the new bit joins the expiry already running and
// its own secs is ignored. With t_hello of 10 pending for 7 more seconds, a start_ack of 4 fires
// after 7. A caller that needs a fresh period must first stop every pending bit.
void arm(struct mfr_bl *bl, uint32_t secs, uint8_t bit)
{
	if (bl->tflags == 0)
		callout_reset(&bl->timer, (int)(secs * (uint32_t)hz), timeout_cb, bl->ifl);
	bl->tflags |= bit;
}
void start_ack(struct mfr_bl *bl) { arm(bl, bl->t_ack, MFRLIP_T_ACK); }
void start_hello(struct mfr_bl *bl) { arm(bl, bl->t_hello, MFRLIP_T_HELLO); }
// Takes one timer off the shared callout, which is cancelled only when no other bit still needs
// it.
void stop(struct mfr_bl *bl, uint8_t bit)
{
	bl->tflags &= (uint8_t)~bit;
	if (bl->tflags == 0)
		callout_stop(&bl->timer);
}

// Finds the link's record in its bundle, or nullptr. The index comparison matters: link_id may
// point at a slot that now holds another link, and its counters must not be touched.
struct mfr_mb_slot *slot_of(struct mfr_bl *bl)
{
	struct ifd_t *b = bl->bundle != nullptr ? bl->bundle : mfr_mb_find_bundle(bl->ifl, 0);
	struct mfr_mb *mb = mfr_mb_of(b);
	if (mb == nullptr || bl->link_id < 0 || bl->link_id >= MFR_MAX_LINKS ||
	    mb->slots[bl->link_id].ifl_index != bl->ifl->ifl_index)
		return nullptr;
	return &mb->slots[bl->link_id];
}

void count_tx(struct mfr_bl *bl, uint8_t type)
{
	struct mfr_mb_slot *s = slot_of(bl);
	// Takes the increments when the link has no slot, so that the switch can bump both counters
	// without testing each time.
	struct mfr_mb_slot dummy = {};
	if (s == nullptr)
		s = &dummy;
	switch (type) {
	case MFRLIP_ADD_LINK: bl->c.add_tx++; s->add_tx++; break;
	case MFRLIP_ADD_LINK_ACK: bl->c.ack_tx++; s->ack_tx++; break;
	case MFRLIP_ADD_LINK_REJ: bl->c.rej_tx++; s->rej_tx++; break;
	case MFRLIP_HELLO: bl->c.hello_tx++; s->hello_tx++; break;
	case MFRLIP_HELLO_ACK: bl->c.hack_tx++; s->hack_tx++; break;
	case MFRLIP_REMOVE_LINK: bl->c.rem_tx++; s->rem_tx++; break;
	case MFRLIP_REMOVE_LINK_ACK: bl->c.remack_tx++; s->remack_tx++; break;
	}
}

void count_rx(struct mfr_bl *bl, uint8_t type)
{
	struct mfr_mb_slot *s = slot_of(bl);
	struct mfr_mb_slot dummy = {};
	if (s == nullptr)
		s = &dummy;
	switch (type) {
	case MFRLIP_ADD_LINK: bl->c.add_rx++; s->add_rx++; break;
	case MFRLIP_ADD_LINK_ACK: bl->c.ack_rx++; s->ack_rx++; break;
	case MFRLIP_ADD_LINK_REJ: bl->c.rej_rx++; s->rej_rx++; break;
	case MFRLIP_HELLO: bl->c.hello_rx++; s->hello_rx++; break;
	case MFRLIP_HELLO_ACK: bl->c.hack_rx++; s->hack_rx++; break;
	case MFRLIP_REMOVE_LINK: bl->c.rem_rx++; s->rem_rx++; break;
	case MFRLIP_REMOVE_LINK_ACK: bl->c.remack_rx++; s->remack_rx++; break;
	}
}

// Runs after the transition, with old as the state on entry and bl->state as the new one. All
// three values are range checked before they index the name tables; a value out of range is logged
// as numbers, whatever the debug setting.
void print_event_state(struct mfr_bl *bl, int event, uint32_t old)
{
	if (event >= 1 && event <= EV_BL_DATA && old >= 1 && old <= 8 && bl->state >= 1 && bl->state <= 8) {
		if (ml_debug(0x2))
			log(LOG_DEBUG, "%s: event(%s): state (%s)=>(%s)", dev(bl), mfrlip_ev_tbl[event], mfrlip_st_tbl[old],
			    mfrlip_st_tbl[bl->state]);
	} else {
		log(LOG_DEBUG, "%s: invalid old/new state (%d/%d) or event%d", dev(bl), (int)old, (int)bl->state, event);
	}
}

bool in(uint32_t st, std::initializer_list<uint32_t> set)
{
	for (uint32_t s : set)
		if (s == st)
			return true;
	return false;
}

// The result is dropped on purpose of the state machine's flow: a transition goes ahead even if
// the send failed, and the acknowledgement timer armed beside most requests leads to another try.
void tx(struct mfr_bl *bl, uint8_t type, const char *cause = nullptr) { (void)mfrlip_tx_packet(bl->ifl, type, cause); }

// Appends the state number to the text, so state 4 gives "Bundle down 4" as the cause sent to the
// far end.
void cause_text(char *buf, size_t n, const char *text, uint32_t state) { snprintf(buf, n, "%s %d", text, (int)state); }

void measure_delay(struct mfr_bl *bl)
{
	if (!(bl->rx.bits & (1u << MFRLIP_IE_TS)))
		return;
	uint32_t rtt = 0;
	if (ml_debug(0x20)) {
		if (bl->rx.ts_len < 8)
			return;
		const uint32_t t = bl->rx.ts[3], r = bl->rx.ts[7];
		rtt = r >= t ? (r - t) * 16 / 100000 : 687195 - ((t - r) / 100000) * 16;
		if (ml_debug(0x2))
			log(LOG_DEBUG, "%s: HW: tx=%d, rx=%d, round trip = %d, tenth-millisec", dev(bl), (int)t, (int)r, (int)rtt);
	} else {
		const uint32_t ssec = get32le(bl->rx.ts), susec = get32le(bl->rx.ts + 4);
		int64_t sec = (int64_t)bl->rx_sec - ssec, usec = (int64_t)bl->rx_usec - susec;
		// Borrows a second when the microseconds run backwards. Sent at 10 s 900000 us and
		// received at 11 s 100000 us, the differences 1 and -800000 become 0 and 200000, which
		// gives 2000 tenths of a millisecond. The limit of 400000 seconds below keeps sec * 10000
		// at 4000000000 or less, within 32 bits.
		if (bl->rx_usec < susec) {
			usec += 1000000;
			sec -= 1;
		}
		// A stamp from the future (or not ours) measures nothing.
		if (sec < 0 || usec < 0 || sec > 400000)
			return;
		rtt = (uint32_t)(sec * 10000 + usec / 100 + (usec % 1000 >= 500 ? 1 : 0));
		if (ml_debug(0x2))
			log(LOG_DEBUG, "%s: SW: round trip delay: %d %d %d tenth-millisec", dev(bl), (int)sec, (int)usec, (int)rtt);
	}
	// The bundle hears of a delay only when it changes, so steady links cause no repeated reports.
	if (rtt != bl->last_rtt) {
		bl->last_rtt = rtt;
		if (bl->bundle != nullptr)
			mfr_mb_report_link_delay(bl->bundle, bl->ifl->ifl_index, rtt);
	}
}

// Answers a reject with a REMOVE_LINK, but only if the bundle has interop set and the message
// carried both a link id and cause 7. The presence bits are tested first because rx.lid and
// rx.cause keep values from earlier messages.
void rej_interop(struct mfr_bl *bl)
{
	struct mfr_mb *mb = mfr_mb_of(bl->bundle);
	if (mb == nullptr || !mb->interop || !(bl->rx.bits & (1u << MFRLIP_IE_LID)) ||
	    !(bl->rx.bits & (1u << MFRLIP_IE_CAUSE)) || bl->rx.cause != 7)
		return;
	if (ml_debug(0x2))
		log(LOG_INFO, "%s: Received lid: %s, Conf lid: %s", "mfrlip_ev_add_link_rej", bl->rx.lid, bl->lid);
	char c[MFR_ID_LEN];
	cause_text(c, sizeof(c), "Cisco interop", bl->state);
	tx(bl, MFRLIP_REMOVE_LINK, c);
}

// One event of the state machine; cause: the invalid ADD_LINK's.
void event(struct mfr_bl *bl, int ev, const char *cause = nullptr)
{
	// The state on entry. The branches test this copy and not bl->state, which they change, and
	// the closing log needs it as the old state.
	const uint32_t st = bl->state;
	struct ifl_t *l = bl->ifl;
	char c[MFR_ID_LEN];
	switch (ev) {
	case EV_PH_ACT:
		if ((l->ifl_flags & MFR_F_DISABLED) || (l->ifl_dev->ifd_flags & (MFR_F_HARDDOWN | MFR_F_DISABLED))) {
			if (ml_debug(0x2))
				log(LOG_DEBUG, "%s: IFD %s: NOT ACTIVE, IFD/IFL flags: 0x%x/%x", __func__, dev(bl),
				    l->ifl_dev->ifd_flags, l->ifl_flags);
			break;
		}
		// The first ADD_LINK leaves only when the link has a bundle and a matching slot in it;
		// without them the link stays down until another activation event.
		if (st == MFRLIP_ST_DOWN && mfr_mb_find_bundle(l, 0) != nullptr && slot_of(bl) != nullptr) {
			tx(bl, MFRLIP_ADD_LINK);
			start_ack(bl);
			bl->state = MFRLIP_ST_ADD_SENT;
		} else if (st == MFRLIP_ST_DOWN_IDLE) {
			bl->state = MFRLIP_ST_IDLE;
		}
		break;
	case EV_PH_DEACT:
		// Timers are stopped before the state changes, so no expiry resends on a dead line. A link
		// whose bundle was still active goes to down; one that was leaving or idle goes to
		// down_idle and will not send ADD_LINK when the line returns.
		if (in(st, { MFRLIP_ST_ADD_SENT, MFRLIP_ST_ACK_RX, MFRLIP_ST_ADD_RX, MFRLIP_ST_UP })) {
			stop(bl, MFRLIP_T_HELLO | MFRLIP_T_ACK);
			if (st == MFRLIP_ST_UP)
				bl->retry = 0;
			mfrlip_is_down(l);
			bl->state = MFRLIP_ST_DOWN;
		} else if (st == MFRLIP_ST_IDLE_PENDING) {
			stop(bl, MFRLIP_T_ACK);
			bl->retry = 0;
			mfrlip_is_down(l);
			bl->state = MFRLIP_ST_DOWN_IDLE;
		} else if (st == MFRLIP_ST_IDLE) {
			bl->state = MFRLIP_ST_DOWN_IDLE;
		}
		break;
	case EV_BL_ACT:
		if ((l->ifl_flags & MFR_F_DISABLED) || (l->ifl_dev->ifd_flags & MFR_F_DISABLED))
			break;
		// The line is there and the bundle has become active, so the link is offered again at
		// once. From down_idle the move is just to down, and the physical activation sends the
		// ADD_LINK later.
		if (in(st, { MFRLIP_ST_IDLE_PENDING, MFRLIP_ST_IDLE })) {
			tx(bl, MFRLIP_ADD_LINK);
			start_ack(bl);
			bl->state = MFRLIP_ST_ADD_SENT;
		} else if (st == MFRLIP_ST_DOWN_IDLE) {
			bl->state = MFRLIP_ST_DOWN;
		}
		break;
	case EV_BL_DEACT:
		cause_text(c, sizeof(c), "Bundle down", st);
		if (in(st, { MFRLIP_ST_ADD_SENT, MFRLIP_ST_ACK_RX, MFRLIP_ST_ADD_RX })) {
			stop(bl, MFRLIP_T_HELLO | MFRLIP_T_ACK);
			tx(bl, MFRLIP_REMOVE_LINK, c);
			mfrlip_is_down(l);
			bl->state = MFRLIP_ST_IDLE;
		} else if (st == MFRLIP_ST_UP) {
			// Only an established link waits for the far end's acknowledgement of its removal.
			// Both timer bits are cleared before start_ack, since a pending hello would otherwise
			// set the expiry, and retry restarts so the removal gets its full number of tries.
			tx(bl, MFRLIP_REMOVE_LINK, c);
			stop(bl, MFRLIP_T_HELLO | MFRLIP_T_ACK);
			bl->retry = 0;
			mfrlip_is_down(l);
			start_ack(bl);
			bl->state = MFRLIP_ST_IDLE_PENDING;
		} else if (in(st, { MFRLIP_ST_DOWN, MFRLIP_ST_DOWN_IDLE })) {
			mfrlip_is_down(l);
			bl->state = MFRLIP_ST_DOWN_IDLE;
		}
		break;
	case EV_RX_ADD:
		// A link comes up when both halves of the handshake are done, in either order: our
		// ADD_LINK acknowledged and the far end's received. Here the far end's came first, so the
		// ack timer keeps running for ours and the state is add_rx; the later ADD_LINK_ACK makes
		// it up. If the ACK came first, the state is ack_rx and this event completes it.
		if (st == MFRLIP_ST_ADD_SENT) {
			tx(bl, MFRLIP_ADD_LINK_ACK);
			bl->state = MFRLIP_ST_ADD_RX;
		} else if (st == MFRLIP_ST_ACK_RX) {
			stop(bl, MFRLIP_T_ACK);
			tx(bl, MFRLIP_ADD_LINK_ACK);
			start_hello(bl);
			bl->state = MFRLIP_ST_UP;
			mfrlip_is_up(l);
		} else if (st == MFRLIP_ST_ADD_RX) {
			// A repeated ADD_LINK is acknowledged again, as the far end may have missed the first
			// answer.
			tx(bl, MFRLIP_ADD_LINK_ACK);
		} else if (st == MFRLIP_ST_UP) {
			if (ml_debug(0x2))
				log(LOG_DEBUG, "%s: unexpected (ADD_LINK) received.", dev(bl));
			cause_text(c, sizeof(c), "add_link: unexpected. state=", st);
			// An ADD_LINK on an established link is refused and changes nothing here: the state
			// stays up and the timers run on.
			tx(bl, MFRLIP_ADD_LINK_REJ, c);
		} else if (in(st, { MFRLIP_ST_IDLE_PENDING, MFRLIP_ST_IDLE })) {
			cause_text(c, sizeof(c), "add_link: link idle=", st);
			tx(bl, MFRLIP_ADD_LINK_REJ, c);
		}
		break;
	case EV_RX_ADD_INVALID:
		if (st == MFRLIP_ST_ADD_SENT) {
			mfrlip_is_down(l);
			tx(bl, MFRLIP_ADD_LINK_REJ, cause);
		} else if (in(st, { MFRLIP_ST_ACK_RX, MFRLIP_ST_ADD_RX, MFRLIP_ST_UP })) {
			// An unacceptable ADD_LINK undoes whatever part of the handshake was done, so the link
			// is reported down, the far end told why, and our own ADD_LINK sent anew. In add_sent
			// that request is already outstanding, so the reject alone is enough.
			mfrlip_is_down(l);
			tx(bl, MFRLIP_ADD_LINK_REJ, cause);
			tx(bl, MFRLIP_ADD_LINK);
			start_ack(bl);
			bl->state = MFRLIP_ST_ADD_SENT;
		}
		break;
	case EV_RX_ACK:
		if (st == MFRLIP_ST_ADD_SENT) {
			stop(bl, MFRLIP_T_ACK);
			start_hello(bl);
			bl->state = MFRLIP_ST_ACK_RX;
		} else if (st == MFRLIP_ST_ACK_RX) {
			start_hello(bl);
		} else if (st == MFRLIP_ST_ADD_RX) {
			stop(bl, MFRLIP_T_ACK);
			start_hello(bl);
			bl->state = MFRLIP_ST_UP;
			mfrlip_is_up(l);
		}
		break;
	case EV_RX_REJ:
		if (in(st, { MFRLIP_ST_ADD_SENT, MFRLIP_ST_ACK_RX, MFRLIP_ST_ADD_RX })) {
			rej_interop(bl);
			mfrlip_is_down(l);
			stop(bl, MFRLIP_T_ACK);
			// The hello timer paces the next attempt: its expiry in these states sends ADD_LINK
			// again. From ack_rx the state falls back to add_sent because the reject cancels the
			// earlier acknowledgement.
			start_hello(bl);
			if (st == MFRLIP_ST_ACK_RX)
				bl->state = MFRLIP_ST_ADD_SENT;
		}
		break;
	case EV_RX_HELLO:
		if (st == MFRLIP_ST_UP)
			tx(bl, MFRLIP_HELLO_ACK);
		break;
	case EV_RX_HELLO_ACK:
		if (st == MFRLIP_ST_UP) {
			// The answer ends the wait and starts the next hello interval. Clearing retry means
			// that only unanswered HELLOs in a row count towards losing the link.
			stop(bl, MFRLIP_T_ACK);
			start_hello(bl);
			bl->retry = 0;
			measure_delay(bl);
		}
		break;
	case EV_RX_REMOVE:
		if (in(st, { MFRLIP_ST_ADD_SENT, MFRLIP_ST_ACK_RX, MFRLIP_ST_ADD_RX, MFRLIP_ST_UP })) {
			// The far end is leaving but our side still wants the link, so after the
			// acknowledgement the state is add_sent with the hello timer armed; its expiry offers
			// the link again.
			stop(bl, MFRLIP_T_ACK);
			tx(bl, MFRLIP_REMOVE_LINK_ACK);
			start_hello(bl);
			bl->retry = 0;
			if (st == MFRLIP_ST_UP)
				mfrlip_is_down(l);
			bl->state = MFRLIP_ST_ADD_SENT;
		} else if (st == MFRLIP_ST_IDLE_PENDING) {
			// Both ends asked for removal at the same time. The far end's request serves as the
			// confirmation we were waiting for.
			tx(bl, MFRLIP_REMOVE_LINK_ACK);
			mfrlip_is_down(l);
			bl->state = MFRLIP_ST_IDLE;
		} else if (st == MFRLIP_ST_IDLE) {
			tx(bl, MFRLIP_REMOVE_LINK_ACK);
		}
		break;
	case EV_RX_REMOVE_ACK:
		if (st == MFRLIP_ST_IDLE_PENDING) {
			stop(bl, MFRLIP_T_ACK);
			mfrlip_is_down(l);
			bl->state = MFRLIP_ST_IDLE;
		}
		break;
	case EV_T_HELLO:
		// Before the link is up the hello timer does not send HELLO but repeats ADD_LINK.
		if (in(st, { MFRLIP_ST_ADD_SENT, MFRLIP_ST_ACK_RX, MFRLIP_ST_ADD_RX })) {
			tx(bl, MFRLIP_ADD_LINK);
			start_ack(bl);
		} else if (st == MFRLIP_ST_UP) {
			tx(bl, MFRLIP_HELLO);
			start_ack(bl);
		}
		break;
	case EV_T_ACK_RETRY:
		// No message goes out yet: the hello timer is armed and its expiry sends the ADD_LINK.
		// With t_ack 4 and t_hello 10, an unanswered ADD_LINK is repeated about every 14 seconds,
		// and retry is not advanced, so this goes on without limit.
		if (in(st, { MFRLIP_ST_ADD_SENT, MFRLIP_ST_ACK_RX, MFRLIP_ST_ADD_RX })) {
			start_hello(bl);
		} else if (st == MFRLIP_ST_UP) {
			// With retry_max 3, the first HELLO is repeated at the expiries that find retry at 0,
			// 1 and 2. The next one finds 3 and raises EV_T_ACK_NO_RETRY instead.
			tx(bl, MFRLIP_HELLO);
			bl->retry++;
			start_ack(bl);
		} else if (st == MFRLIP_ST_IDLE_PENDING) {
			cause_text(c, sizeof(c), "Link idle", st);
			tx(bl, MFRLIP_REMOVE_LINK, c);
			bl->retry++;
			start_ack(bl);
		}
		break;
	case EV_T_ACK_NO_RETRY:
		// Under this debug bit an unanswered link is kept up and goes on sending HELLO;
		// mfrlip_is_down is disabled by the same bit.
		if (st == MFRLIP_ST_UP && ml_debug(0x200)) {
			tx(bl, MFRLIP_HELLO);
			bl->retry++;
			start_ack(bl);
		} else if (st == MFRLIP_ST_UP) {
			tx(bl, MFRLIP_ADD_LINK);
			start_ack(bl);
			// A count left at its maximum would turn the next ack expiry into the no-retry event,
			// which does nothing in add_sent, and ADD_LINK would no longer be repeated.
			bl->retry = 0;
			mfrlip_is_down(l);
			bl->state = MFRLIP_ST_ADD_SENT;
		} else if (st == MFRLIP_ST_IDLE_PENDING) {
			bl->retry = 0;
			mfrlip_is_down(l);
			bl->state = MFRLIP_ST_IDLE;
		}
		break;
	default:
		break;
	}
	print_event_state(bl, ev, st);
}

// True when the message is to be dropped as looped back.
bool looped(struct mfr_bl *bl, uint8_t type)
{
	// A message without a magic number cannot be judged, so it passes and leaves same_magic as it
	// was.
	if (!(bl->rx.bits & (1u << MFRLIP_IE_MAGIC))) {
		if (ml_debug(0x2))
			log(LOG_DEBUG, "%s missing magic num", dev(bl));
		return false;
	}
	if (ml_debug(0x2))
		log(LOG_DEBUG, " %s: rcv %d magic=0x%x prev=0x%x", dev(bl), (int)type, bl->rx.magic, bl->last_magic);
	if (ml_debug(0x80))
		return false;
	// last_magic is replaced with every message sent, so this recognises the echo of our latest
	// message.
	bool loop = bl->rx.magic == bl->last_magic;
	if (!loop && !ml_debug(0x20) && (type == MFRLIP_HELLO || type == MFRLIP_HELLO_ACK)) {
		// mfr_bl_gen_new_mn puts the slot number into the low 12 bits of each number, so the
		// remainder leads straight to the only slot that could hold it. 4096005 % 4096 is 5: slot
		// 5 is compared and no search is needed. On a match the bundle's hook is given a new
		// number.
		const struct mn_entry &e = mn_table[bl->rx.magic % MN_ENTRIES];
		if (e.in_use && e.magic == bl->rx.magic) {
			loop = true;
			const uint32_t mn = mfr_bl_gen_new_mn();
			struct mfr_mb *mb = mfr_mb_of(bl->bundle);
			if (mb != nullptr && mb->hooks != nullptr && mb->hooks->new_magic != nullptr)
				mb->hooks->new_magic(mn);
		}
	}
	struct ifd_t *d = bl->ifl->ifl_dev;
	if (!loop) {
		bl->same_magic = 0;
		d->ifd_devflags &= (uint16_t)~MFR_DEV_LOOPBACK;
		return false;
	}
	// One match may be chance, so the first only drops the message. A second match with no
	// differing magic between them marks the device as looped and takes the link down. The count
	// then restarts, and the next differing magic clears the loopback mark.
	if (++bl->same_magic < 2) {
		log(LOG_INFO, "%s: IFD %s: Dropping the packet due to same magic number 0x%x - type %d", "mfrlip_input",
		    d->ifd_name, bl->rx.magic, (int)type);
		return true;
	}
	bl->same_magic = 0;
	d->ifd_devflags |= MFR_DEV_LOOPBACK;
	log(LOG_DEBUG, "%s: IFD %s: Bringing down the link suspecting loopback 0x%x - type %d", "mfrlip_input",
	    d->ifd_name, bl->rx.magic, (int)type);
	mfrlip_is_down(bl->ifl);
	return true;
}

void dispatch(struct mfr_bl *bl, uint8_t type)
{
	struct ifl_t *l = bl->ifl;
	switch (type) {
	case MFRLIP_ADD_LINK: {
		// Without a bundle id the request is answered with a reject. The later tests drop it
		// silently instead, since they concern our own configuration and not the message.
		if (!(bl->rx.bits & (1u << MFRLIP_IE_BID))) {
			mfrlip_ev_add_link_invalid(l, "add_link: Invalid bundle id field");
			break;
		}
		if (!bl->has_option) {
			if (ml_debug(0x2))
				log(LOG_DEBUG, "%s no bundle name option", dev(bl));
			break;
		}
		struct ifd_t *b = mfr_mb_find_bundle(l, 0);
		if (b == nullptr || (b->ifd_devflags & MFR_DEV_UP) == 0) {
			if (ml_debug(0x2))
				log(LOG_DEBUG, "%s no bundle ifd", dev(bl));
			break;
		}
		(void)mfr_mb_check_bid(b, bl->rx.bid);
		event(bl, EV_RX_ADD);
		break;
	}
	case MFRLIP_ADD_LINK_ACK: event(bl, EV_RX_ACK); break;
	case MFRLIP_ADD_LINK_REJ: event(bl, EV_RX_REJ); break;
	case MFRLIP_HELLO:
		if (ml_debug(0x2))
			log(LOG_DEBUG, "%s: rx hello packet with magic num: 0x%x", dev(bl), bl->rx.magic);
		event(bl, EV_RX_HELLO);
		break;
	case MFRLIP_HELLO_ACK:
		if (ml_debug(0x2))
			log(LOG_DEBUG, "%s: rx hello-ack packet", dev(bl));
		// Only an 8-octet echo of our stamp can be measured.
		if (!ml_debug(0x20) && (bl->rx.bits & (1u << MFRLIP_IE_TS)) && bl->rx.ts_len != 8) {
			log(LOG_DEBUG, "rx tm len = %d, expected(%d)", (int)bl->rx.ts_len, 8);
			return;
		}
		event(bl, EV_RX_HELLO_ACK);
		break;
	case MFRLIP_REMOVE_LINK: event(bl, EV_RX_REMOVE); break;
	case MFRLIP_REMOVE_LINK_ACK: event(bl, EV_RX_REMOVE_ACK); break;
	default:
		if (ml_debug(0x2))
			log(LOG_DEBUG, "%s: mfrlip_input: got unknown msg type: %d", dev(bl), (int)type);
		return;
	}
	// Reached by break only, so the counters take in an ADD_LINK that was refused or ignored
	// above, but not an unknown type or a HELLO_ACK with a stamp of the wrong length.
	count_rx(bl, type);
}

// Handles one frame from mfr_q in the software interrupt and frees it on every path. The message
// is copied to the stack first, so the mbuf can go before parsing starts. Octet 0 holds the header
// bits, octet 2 the type, and the elements start at octet 3.
void deliver(struct mbuf *m)
{
	// The receiving device travels as an index, not a pointer, and is looked up again here, since
	// it may have gone while the frame was queued.
	struct ifd_t *ifd = m->m_pkthdr.rcvidx <= 0xffff ? ifd_get_by_index((uint16_t)m->m_pkthdr.rcvidx) : nullptr;
	uint8_t buf[RX_MAX];
	const uint32_t total = m->m_pkthdr.len > 0 ? (uint32_t)m->m_pkthdr.len : 0;
	const uint32_t n = total < RX_MAX ? total : RX_MAX;
	if (ifd == nullptr || n < 3 || m_copydata_nopanic(m, 0, (int)n, buf) != 0 || !(buf[0] & MFR_HDR_CONTROL)) {
		m_freem(m);
		return;
	}
	if ((buf[0] & MFRLIP_HDR0) != MFRLIP_HDR0) {
		log(LOG_DEBUG, "%s: non LIP pkt:(len=%d): %x,%x", __func__, (int)total, buf[0], buf[1]);
		m_freem(m);
		return;
	}
	struct mfr_bl *bl = mfr_bl_of(ifl_find(ifd, 0));
	if (ml_debug(0x200) || bl == nullptr) {
		if (bl == nullptr)
			log(LOG_DEBUG, "%s, mfrlip_input: can't find any unit 0 ifl.", ifd->ifd_name);
		m_freem(m);
		return;
	}
	if (mfr_mb_find_bundle(bl->ifl, 1) == nullptr) {
		m_freem(m);
		return;
	}
	// Zero stands for "no arrival time". measure_delay then finds the echoed stamp lying in the
	// future and records nothing.
	bl->rx_sec = bl->rx_usec = 0;
	if (struct m_tag *t = m_tag_find(m, MTAG_RXTIME, nullptr)) {
		const uint8_t *v = static_cast<const uint8_t *>(m_tag_data(t));
		bl->rx_sec = get32le(v);
		bl->rx_usec = get32le(v + 4);
		m_tag_delete(m, t);
	}
	m_freem(m);
	const uint8_t type = buf[2];
	// Only the presence bits are cleared; the other fields of rx keep what an earlier message
	// left. Code that reads one of them must test its bit first.
	bl->rx.bits = 0;
	mfrlip_parse(&bl->rx, buf + 3, n - 3, n - 2, dev(bl));
	if (looped(bl, type))
		return;
	dispatch(bl, type);
}

// The handler must be built before l2_ctlq_init, which is given its address, and mn_handle must be
// initialised before mfr_bl_get_mn arms it.
void mfr_sysinit(void *)
{
	mfr_nh = netisr_legacy_handler("mfr", mfr_softintr, NETISR_MFR, MFR_Q_FRAMES, 0);
	l2_ctlq_init(&mfr_q, "mfr_q", NETISR_MFR, &mfr_max_intr_pkts, &mfr_nh);
	mfr_q.q.ifq_maxlen = MFR_Q_BYTES;
	mfr_q.q.ifq_maxpkts = MFR_Q_FRAMES;
	wcallout_init(&mn_handle);
}

} // namespace

const char *mfrlip_state_name(uint32_t state) { return mfrlip_st_tbl[state <= 8 ? state : 0]; }

// Walks the id, length, value elements and sets a bit in rx->bits for each one accepted. The
// length counts its own two octets of header. Any malformed element ends the walk, but the
// elements accepted before it stay recorded, so the caller acts on the bits and gets no error.
// rx->bits must be cleared beforehand.
void mfrlip_parse(struct mfrlip_rx *rx, const uint8_t *p, uint32_t n, uint32_t msglen, const char *who)
{
	uint8_t last = 0;
	const bool dbg = ml_debug(0x2) != 0;
	while (n >= 3 && last < MFRLIP_IE_CAUSE) {
		const uint8_t id = p[0], len = p[1];
		if (len == 0 || len > n) {
			if (dbg)
				log(LOG_DEBUG, "%s Rx pkt has %d left but pinfo is %d", who, (int)n, (int)len);
			// A cause cut short by the end of the message is still useful for its first octet.
			// Reading p[2] is within bounds because the loop requires n >= 3.
			if (id == MFRLIP_IE_CAUSE && len > 4 && msglen > 4) {
				rx->cause = p[2];
				rx->bits |= 1u << MFRLIP_IE_CAUSE;
			}
			return;
		}
		// Ids must rise strictly, which also refuses duplicates. mfrlip_tx_packet has to append
		// its elements in the same order.
		if (id <= last) {
			if (dbg)
				log(LOG_DEBUG, "%s Rx pkt info field %d not in ascending order %d", who, (int)id, (int)last);
			return;
		}
		const uint8_t *v = p + 2;
		const uint32_t vlen = len - 2u;
		switch (id) {
		case MFRLIP_IE_BID:
		case MFRLIP_IE_LID: {
			if (len < 3 || len > 52) {
				if (id == MFRLIP_IE_LID && dbg)
					log(LOG_DEBUG, "%s invalid link id field", who);
				return;
			}
			if (id == MFRLIP_IE_LID && !(rx->bits & (1u << MFRLIP_IE_BID))) {
				if (dbg)
					log(LOG_DEBUG, "%s bundle id not in LIP packet", who);
				return;
			}
			// The text may end early at a NUL or fill the element without one. It is measured
			// within vlen and terminated here, so bid and lid are proper strings either way.
			const size_t tl = strnlen(reinterpret_cast<const char *>(v), vlen);
			if (tl >= MFR_ID_LEN) {
				if (id == MFRLIP_IE_BID && dbg)
					log(LOG_DEBUG, "%s bundle id too long", who);
				return;
			}
			char *dst = id == MFRLIP_IE_BID ? rx->bid : rx->lid;
			memcpy(dst, v, tl);
			dst[tl] = '\0';
			break;
		}
		case MFRLIP_IE_MAGIC:
			if (len != 6) {
				if (dbg)
					log(LOG_DEBUG, "%s improper magic num field", who);
				rx->magic = 0;
				return;
			}
			rx->magic = uint32_t(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3];
			break;
		case MFRLIP_IE_TS:
			// A stamp longer than the buffer keeps its head only.
			rx->ts_len = (uint8_t)(vlen < MFRLIP_TS_MAX ? vlen : MFRLIP_TS_MAX);
			memcpy(rx->ts, v, rx->ts_len);
			break;
		case MFRLIP_IE_VENDOR:
			if (len < 5 || len > 50)
				return;
			rx->vx_present = 1;
			memcpy(rx->vx_oui, v, 3);
			// After the three octets of the vendor id come an optional type and optional data. A
			// len of 5 has neither, 6 has the type alone, and 10 has the type and 4 octets of
			// data; the maximum of 50 gives exactly 44.
			rx->vx_type = len > 5 ? v[3] : 0;
			rx->vx_len = (uint8_t)(len > 6 ? (len - 6 < 44 ? len - 6 : 44) : 0);
			memcpy(rx->vx_data, v + 4, rx->vx_len);
			break;
		case MFRLIP_IE_CAUSE:
			if (len < 5)
				return;
			rx->cause = v[0];
			if (dbg)
				log(LOG_DEBUG, "%s: rx_info 0x%x, cause_id %d", "mfrlip_decode_cause_id", rx->bits | 0x80u,
				    (int)rx->cause);
			break;
		default:
			// Not in the element table: skipped, and unrecorded (one
			// above the table also ends the parse).
			last = id;
			p += len;
			n -= len;
			continue;
		}
		rx->bits |= 1u << id;
		last = id;
		p += len;
		n -= len;
	}
}

// Takes over m: it is freed here or handed on. Frames without the control bit go to the bundle's
// LMI input, the rest wait in mfr_q for mfr_softintr.
int mfr_bl_input(struct ifd_t *ifd, struct mbuf *m)
{
	if (m == nullptr)
		return 0;
	struct timeval now;
	// The time is taken on entry, so the wait in the queue does not count towards the round trip.
	microtime(&now);
	if (ifd == nullptr) {
		m_freem(m);
		return 0;
	}
	if (m->m_pkthdr.len <= 4) {
		log(LOG_DEBUG, "%s: packet too small (%d)", __func__, (int)m->m_pkthdr.len);
		m_freem(m);
		return 0;
	}
	uint8_t h[3];
	m_copydata(m, 0, 3, h);
	if (ml_debug(0x2))
		log(LOG_DEBUG, "MFR LIP RCV %s len=%d %02x %02x %02x", ifd->ifd_name, (int)m->m_pkthdr.len, h[0], h[1], h[2]);
	if (!(h[0] & MFR_HDR_CONTROL))
		return mfr_mb_lmi_input(ifd, m);
	// Only a HELLO_ACK needs its arrival time, which rides along in a tag as two little-endian
	// words that deliver reads back. If no tag can be had the frame is dropped and counted in
	// ifq_drops.
	if ((h[0] & MFRLIP_HDR0) == MFRLIP_HDR0 && h[2] == MFRLIP_HELLO_ACK) {
		struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, MTAG_RXTIME, 8, M_NOWAIT);
		if (t == nullptr) {
			log(LOG_WARNING, "%s: IFD %s: Couldn't get the MBUF tag.", __func__, ifd->ifd_name);
			mfr_q.q.ifq_drops++;
			m_freem(m);
			return ENOBUFS;
		}
		auto *v = static_cast<uint8_t *>(m_tag_data(t));
		put32le(v, (uint32_t)now.tv_sec);
		put32le(v + 4, (uint32_t)now.tv_usec);
		m_tag_prepend(m, t);
	}
	m->m_pkthdr.rcvidx = ifd->ifd_index;
	return l2_ctlq_enqueue(&mfr_q, m);
}

// A null link becomes a null device, for which mfr_bl_input frees the frame.
int mfr_bl_ifl_input(struct ifl_t *rcv, struct mbuf *m)
{
	return mfr_bl_input(rcv != nullptr ? rcv->ifl_dev : nullptr, m);
}

// The argument is ignored: the frames come from mfr_q, each passed to deliver.
void mfr_softintr(struct mbuf *) { l2_ctlq_run(&mfr_q, deliver); }

uint64_t mfr_q_drops(void) { return mfr_q.q.ifq_drops; }

// Builds one message and hands it to the device's output. The checks come before anything is
// counted or changed, so a refused send leaves the counters and last_magic alone. It returns 0 or
// an errno value; under debug bit 0x400 it reports success without sending.
int mfrlip_tx_packet(struct ifl_t *link, uint8_t type, const char *cause)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (bl == nullptr)
		return ENODEV;
	if (ml_debug(0x400))
		return 0;
	if (ml_debug(0x2))
		log(LOG_DEBUG, "%s %s: tx_packet type=%d %s", dev(bl), __func__, (int)type, cause != nullptr ? cause : "no cause");
	struct ifd_t *ifd = link->ifl_dev;
	if (ifd == nullptr) {
		log(LOG_DEBUG, "%s: no ifd: %d(=%d)%s", __func__, (int)type, (int)type, msg_name(type));
		return ENODEV;
	}
	if (ifd->ifd_flags & MFR_F_HARDDOWN) {
		if (ml_debug(0x2))
			log(LOG_DEBUG, "%s %s: ifd HARDOWN: %x/%x %d(=%d)%s", ifd->ifd_name, __func__, ifd->ifd_flags,
			    link->ifl_flags, (int)type, (int)type, msg_name(type));
		return EIO;
	}
	if (link->ifl_flags & IFL_NOT_UP_YET) {
		if (ml_debug(0x2))
			log(LOG_DEBUG, "%s.%d - %s: ifl not up yet: %x/%x %d(=%d)%s", ifd->ifd_name, (int)link->ifl_subunit,
			    __func__, ifd->ifd_flags, link->ifl_flags, (int)type, (int)type, msg_name(type));
		return EIO;
	}
	const bool removal = type == MFRLIP_REMOVE_LINK || type == MFRLIP_REMOVE_LINK_ACK;
	if (mfr_mb_find_bundle(link, removal ? 0 : 1) == nullptr)
		return EIO;
	if (type < MFRLIP_ADD_LINK || type > MFRLIP_REMOVE_LINK_ACK)
		return EINVAL;
	// Counts the attempt: a message that later finds no mbuf or no output routine is included.
	count_tx(bl, type);

	uint8_t f[TX_MAX];
	uint32_t n = 0;
	f[n++] = MFRLIP_HDR0;
	f[n++] = 0;
	f[n++] = type;
	// Appends a text element whose length covers id, length, text and closing NUL, so "abc" gives
	// 6. Text is cut to MFR_ID_LEN - 1 characters, the longest that mfrlip_parse accepts for an
	// id.
	auto text = [&](uint8_t id, const char *s) {
		const size_t l = strnlen(s, MFR_ID_LEN - 1);
		f[n++] = id;
		f[n++] = (uint8_t)(l + 3);
		memcpy(f + n, s, l);
		n += (uint32_t)l;
		f[n++] = 0;
	};
	// The three ADD_LINK messages name the bundle and the link. The bundle id must come first, as
	// the parser refuses a link id without it.
	if (type <= MFRLIP_ADD_LINK_REJ) {
		text(MFRLIP_IE_BID, bl->bid);
		text(MFRLIP_IE_LID, bl->lid);
	}
	struct timeval now;
	microtime(&now);
	// Each message gets a new number, kept so that looped can recognise the message if it comes
	// back.
	bl->last_magic = (uint32_t)now.tv_sec + (uint32_t)now.tv_usec + (uint32_t)random();
	f[n++] = MFRLIP_IE_MAGIC;
	f[n++] = 6;
	put32be(f + n, bl->last_magic);
	n += 4;
	// The far end returns this stamp unchanged in its HELLO_ACK, so measure_delay compares two
	// readings of our own clock and the two ends need not agree on the time.
	if (type == MFRLIP_HELLO) {
		f[n++] = MFRLIP_IE_TS;
		f[n++] = 10;
		const bool zero = ml_debug(0x20) != 0;
		put32le(f + n, zero ? 0 : (uint32_t)now.tv_sec);
		put32le(f + n + 4, zero ? 0 : (uint32_t)now.tv_usec);
		// An acknowledgement echoes the stamp of the message held in bl->rx, so it has to be sent
		// while that message is still the current one.
		n += 8;
	} else if ((type == MFRLIP_ADD_LINK_ACK || type == MFRLIP_HELLO_ACK) && (bl->rx.bits & (1u << MFRLIP_IE_TS))) {
		if (ml_debug(0x1000) && bl->link_id == 1) {
			for (int i = 0; i < 5 && i < bl->rx.ts_len; i++)
				bl->rx.ts[i] = (uint8_t)(bl->rx.ts[i] + 44);
			log(LOG_DEBUG, "%s link to inject diff delay ", dev(bl));
		}
		f[n++] = MFRLIP_IE_TS;
		f[n++] = (uint8_t)(bl->rx.ts_len + 2);
		memcpy(f + n, bl->rx.ts, bl->rx.ts_len);
		n += bl->rx.ts_len;
	}
	if (cause != nullptr)
		text(MFRLIP_IE_CAUSE, cause);

	// The frame is copied from the stack buffer into the mbuf, so f need not outlive this call.
	struct mbuf *m = m_devget(reinterpret_cast<char *>(f), (int)n, 0, null_ifl_idx, nullptr);
	if (m == nullptr) {
		if (ml_debug(0x2))
			log(LOG_DEBUG, "%s no buffer available", dev(bl));
		return ENOMEM;
	}
	m->m_pkthdr.fwdidx = link->ifl_index;
	m->m_flags |= M_KEEPALIVE;
	if (ifd->ifd_output == nullptr) {
		m_freem(m);
		return ENODEV;
	}
	return ifd->ifd_output(ifd, m);
}

void mfrlip_stop_timers(struct mfr_bl *bl)
{
	if (bl == nullptr)
		return;
	bl->tflags = 0;
	callout_stop(&bl->timer);
}

// Restarts the protocol from down, whatever the state was. The old timer bits go first, since a
// leftover one would keep arm from setting a new period. The event then sends the first ADD_LINK
// if the line is usable; otherwise the link waits in down for mfrlip_ev_phy_act.
void mfrlip_start(struct ifl_t *link)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (bl == nullptr)
		return;
	if (link->ifl_dev == nullptr) {
		log(LOG_DEBUG, "%s: ifd not present ", __func__);
		return;
	}
	if (ml_debug(0x2))
		log(LOG_DEBUG, "%s: mfrlip_start (flags: %x).", dev(bl), link->ifl_flags);
	mfrlip_stop_timers(bl);
	// A value no ordinary delay reaches, so that the first measurement differs from it and is
	// reported to the bundle.
	bl->last_rtt = 0xffffff;
	bl->same_magic = 0;
	bl->lflags &= (uint8_t)~MFR_BL_UP;
	bl->state = MFRLIP_ST_DOWN;
	event(bl, EV_PH_ACT);
}

void mfrlip_ev_phy_act(struct ifl_t *link)
{
	if (struct mfr_bl *bl = mfr_bl_of(link))
		event(bl, EV_PH_ACT);
}

void mfrlip_ev_phy_deact(struct ifl_t *link)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	// The device must already carry the hard-down flag when this is called; without it the event
	// is ignored.
	if (bl != nullptr && link->ifl_dev != nullptr && (link->ifl_dev->ifd_flags & MFR_F_HARDDOWN))
		event(bl, EV_PH_DEACT);
}

void mfrlip_ev_bl_act(struct ifl_t *link)
{
	if (struct mfr_bl *bl = mfr_bl_of(link))
		event(bl, EV_BL_ACT);
}

// force is logged and has no other effect.
void mfrlip_ev_bl_deact(struct ifl_t *link, int force)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (bl == nullptr)
		return;
	if (ml_debug(0x2 | 0x8))
		log(LOG_DEBUG, "%s, mfrlip_ev_bl_deact: cur_state=%d force=%d", dev(bl), (int)bl->state, force);
	event(bl, EV_BL_DEACT);
}

void mfrlip_ev_add_link_invalid(struct ifl_t *link, const char *cause)
{
	if (struct mfr_bl *bl = mfr_bl_of(link))
		event(bl, EV_RX_ADD_INVALID, cause);
}

void mfrlip_timeout(struct ifl_t *link)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (bl == nullptr || ml_debug(0x800))
		return;
	if (link->ifl_dev == nullptr) {
		log(LOG_DEBUG, "%s: ifd not present", __func__);
		return;
	}
	const uint8_t bits = bl->tflags;
	if ((bits & 7) == 7)
		log(LOG_DEBUG, "%s: multiple timers active.", dev(bl));
	// Cleared before the events run, because arm sets the callout only when no bit is pending. The
	// handlers can then start their next timer.
	bl->tflags = 0;
	if (bits & MFRLIP_T_RESTART) {
		mfrlip_start(link);
		return;
	}
	// Both bits may have shared the expiry. The acknowledgement is handled first, and the hello
	// event then acts on the state that it left.
	if (bits & MFRLIP_T_ACK)
		event(bl, bl->retry < bl->retry_max ? EV_T_ACK_RETRY : EV_T_ACK_NO_RETRY);
	if (bits & MFRLIP_T_HELLO)
		event(bl, EV_T_HELLO);
}

// Brings the link into service once the handshake completes. A disabled link loses its hard-down
// flag but goes no further. A link not yet in the bundle is added first, and MFR_BL_JOINED is read
// again afterwards to see whether that worked; the bundle is told of the up state only for a
// joined link.
void mfrlip_is_up(struct ifl_t *link)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (bl == nullptr)
		return;
	if (ml_debug(0x2))
		log(LOG_DEBUG, "%s %s ifl_flags=0x%x bl_lflags=0x%x", __func__, dev(bl), link->ifl_flags, bl->lflags);
	link->ifl_flags &= ~MFR_F_HARDDOWN;
	if (link->ifl_flags & MFR_F_DISABLED)
		return;
	ifl_change(link, IFL_CHG_FLAGS);
	if (!(bl->lflags & MFR_BL_JOINED)) {
		log(LOG_DEBUG, "%s %s ", __func__, dev(bl));
		(void)mfr_bl_link_op(link, ML_OP_ADD, 1);
		if (!(bl->lflags & MFR_BL_JOINED))
			return;
	}
	(void)mfr_bl_linkstate_op(link, MFR_LINK_UP);
}

// May be called repeatedly, as many transitions do for a link that never came up. The bundle is
// told only if the link was joined and up, and the flag change is announced only on the first
// call.
void mfrlip_is_down(struct ifl_t *link)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (bl == nullptr)
		return;
	if (ml_debug(0x4))
		log(LOG_DEBUG, "%s %s ifl_flags=0x%x bl_lflags=0x%x", __func__, dev(bl), link->ifl_flags, bl->lflags);
	if (ml_debug(0x200))
		return;
	if ((bl->lflags & (MFR_BL_JOINED | MFR_BL_UP)) == (MFR_BL_JOINED | MFR_BL_UP)) {
		(void)mfr_bl_linkstate_op(link, MFR_LINK_DOWN);
		bl->lflags &= (uint8_t)~MFR_BL_UP;
	}
	// Must be read before the hard-down flag is set, or the link would always seem to have been
	// down already.
	const bool was_up = (link->ifl_flags & DOWN_BITS) == 0;
	link->ifl_flags |= MFR_F_HARDDOWN;
	if (was_up)
		ifl_change(link, IFL_CHG_FLAGS);
	struct ifd_t *d = link->ifl_dev;
	if (d != nullptr && (d->ifd_flags & MFR_F_TXDISABLE)) {
		d->ifd_flags &= ~(MFR_F_TXDISABLE | MFR_F_DISABLED);
		if (ml_debug(0x4))
			log(LOG_DEBUG, "%s %s tx_disable flag cleared", __func__, d->ifd_name);
	}
}

// Makes the next number as (sec + usec) * 4096 + slot. With a time sum of 1000 and slot 5 that is
// 4096005. The multiplication may overflow 32 bits, but the low 12 bits, and with them the slot,
// survive. When the ring is full the newest existing number is returned again.
uint32_t mfr_bl_gen_new_mn(void)
{
	const uint32_t next = (mn_last_idx + 1) % MN_ENTRIES;
	if (next == mn_first_idx && mfr_mn_init) {
		log(LOG_DEBUG, "%s: Bad news, magic num table full.", __func__);
		return mn_table[mn_last_idx].magic;
	}
	struct timeval now;
	microtime(&now);
	struct mn_entry &e = mn_table[next];
	e.created = (uint32_t)now.tv_sec;
	e.magic = ((uint32_t)now.tv_sec + (uint32_t)now.tv_usec) * MN_ENTRIES + next;
	e.in_use = 1;
	mn_last_idx = next;
	return e.magic;
}

// Sets up the table on first use. mfr_mn_init is set after the first number is made: at that
// moment the next slot and mn_first_idx are both 0, which would otherwise read as a full ring.
uint32_t mfr_bl_get_mn(void)
{
	if (!mfr_mn_init) {
		for (struct mn_entry &e : mn_table)
			e.in_use = 0;
		callout_reset(&mn_handle, (int)MN_AGE * hz, mfr_bl_mn_aging_handler, nullptr);
		(void)mfr_bl_gen_new_mn();
		mfr_mn_init = true;
	}
	return mn_table[mn_last_idx].magic;
}

// Releases entries from the oldest on and stops at the first that is too young, which suffices
// because the ring is in order of creation. An entry created at 100 is kept at 105 and released at
// 106. The newest is never released, since mfr_bl_get_mn returns it at any age.
void mfr_bl_mn_aging_handler(void *)
{
	const uint32_t now = (uint32_t)time_second;
	uint32_t i = mn_first_idx;
	for (; i != mn_last_idx; i = (i + 1) % MN_ENTRIES) {
		if (mn_table[i].in_use && mn_table[i].created + MN_AGE > now)
			break;
		mn_table[i].in_use = 0;
	}
	mn_first_idx = i;
}

// Returns false for a slot beyond the table or not in use; magic may be null when only that answer
// is wanted.
bool mfr_mn_entry(uint32_t idx, uint32_t *magic)
{
	if (idx >= MN_ENTRIES || !mn_table[idx].in_use)
		return false;
	if (magic != nullptr)
		*magic = mn_table[idx].magic;
	return true;
}

uint32_t mfr_mn_last_idx(void) { return mn_last_idx; }

SYSINIT(mfr_lip_init, SI_SUB_CONFIGURE, SI_ORDER_ANY, mfr_sysinit, nullptr);
