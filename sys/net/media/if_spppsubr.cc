// Serial point-to-point units: their configuration, link state, the
// keepalive list and timer, and the link-control queue.
#include "sys/net/media/if_sppp.h"

#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_uppp.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/net/netisr.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/shutdown.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/time.h"

// Runs the units of PPP and Cisco HDLC devices: it creates, changes and deletes unit 0, moves it
// up and down, and drives its keepalives. Units that send keepalives sit on one deadline-ordered
// list, and one callout serves the head, puts it back with a new deadline and counts missed
// answers until the link is declared down. A unit with a PPP record (ifl_uppp) leaves negotiation
// to a daemon, while a Cisco HDLC unit works from its link record alone. Received PPP control
// frames pass through sppp_intrq to sppp_softintr, and data frames go straight to their protocol's
// input. sppp_init must run before a unit is listed or a frame is queued.
MALLOC_DECLARE(M_IFLOGICAL);

struct sppp_list_head sppp_list;
int sppp_list_size;
// Zero means no timer is armed. sppp_addifl_to_list reads it to decide whether a new unit needs an
// earlier run, so code that arms the callout must leave a nonzero value here.
uint32_t sppp_expire_time;
struct l2_ctlq sppp_intrq;
int sppp_max_intr_pkts = 50;
int ppp_debug;
int sppp_max_loop_cnt = 1;
int ppp_keepalive_throttle = 1;
int ppp_cpu_idle_percent_threshold = 10;
bool (*sppp_batched_platform)(void);
uint64_t sppp_keepalive_down_events;
uint64_t sppp_keepalive_throttled;
uint64_t sppp_q_drops;
struct sppp_input_hooks sppp_input_hooks;
struct sppp_family_hooks sppp_family_hooks;

namespace {

constexpr uint32_t SPPP_Q_BYTES = 25000;
constexpr uint32_t SPPP_Q_FRAMES = 1000;
constexpr uint32_t IFL_CHG_FLAGS = 0x1;
constexpr uint32_t IFD_CHG_FLAGS = 0x2;
// While one of these bits is still set, clearing another does not bring the unit or device up, so
// the up paths hold back the change notice.
constexpr uint32_t IFD_HARD_OR_DOWN = SPPP_F_HARDDOWN | SPPP_F_DOWN;
// Tested on the device's flags before link down is added: a device that already had one of the
// four low bits was down before, and its change is not announced again.
constexpr uint32_t SPPP_F_DOWN_ALL = 0x000f;
constexpr uint32_t IFL_CHG_SPEED = 0x40;

struct callout sppp_keepalive_expire_thandle;
struct netisr_handler sppp_nh;
bool sppp_ready;

bool rep() { return if_platform()->is_rep != 0; }

// The cast holds only because ifl is the first member of sppp_ifl, and only for units allocated by
// unit_add. Go through sppp_of, which checks the device first, unless the unit is known to be one
// of these.
struct sppp_ifl *unit_of(struct ifl_t *ifl) { return reinterpret_cast<struct sppp_ifl *>(ifl); }

bool cisco_link(const struct ifd_t *ifd)
{
	return ifd != nullptr && (ifd->ifd_media.ifm_link == IFML_CISCOHDLC || ifd->ifd_media.ifm_link == IFML_CISCOHDLC_TCC);
}

const char *kind_name(const struct ifl_t *ifl) { return is_cisco_ifl(ifl) ? "Cisco HDLC" : "sppp"; }

const char *bits_name(uint32_t bits)
{
	switch (bits) {
	case SPPP_F_HARDDOWN: return "hard down";
	case SPPP_F_DOWN: return "down";
	case SPPP_F_ADMINDOWN: return "admin down";
	case SPPP_F_LINKDOWN: return "link down";
	default: return "unknown";
	}
}

bool batched() { return sppp_batched_platform != nullptr && sppp_batched_platform(); }

// A batched platform's timer runs every half second.
void arm_batch()
{
	// Not an uptime but a nonzero mark that the timer is armed: half a second in tenths. Ordinary
	// deadlines are larger, so a newly listed unit does not restart the batch timer.
	sppp_expire_time = 5;
	callout_stop(&sppp_keepalive_expire_thandle);
	callout_reset(&sppp_keepalive_expire_thandle, hz / 2, [](void *) { sppp_keepalive_expire_timer(); }, nullptr);
}

// Whether the processor was mostly busy since the last run: its idle
// share under the threshold.
long cpu_last[CPUSTATES];

// Compares the tick counters with those of the previous call, so each call opens a new measuring
// period and a second call in the same run would see almost nothing. With 50 ticks passed and 4 of
// them idle the share is 8 percent, busy under the default threshold of 10. With no ticks passed
// the share is taken as 100, which is not busy.
bool is_cpu_busy()
{
	long now[CPUSTATES], total = 0;
	for (int i = 0; i < CPUSTATES; i++) {
		now[i] = cp_time[i];
		total += now[i] - cpu_last[i];
	}
	const long idle = now[CPUSTATES - 1] - cpu_last[CPUSTATES - 1];
	memcpy(cpu_last, now, sizeof(cpu_last));
	const unsigned long pct = total > 0 ? (unsigned long)(idle * 100 / total) : 100;
	if (ppp_keepalive_throttle == 3)
		log(LOG_WARNING, "%s: CPU idle time percent %lu\n", "is_cpu_busy", pct);
	return pct < (unsigned long)ppp_cpu_idle_percent_threshold;
}

// Starts the single callout for a deadline in tenths of uptime. At hz 100 a deadline 25 tenths
// away gives 250 ticks, and one already past gives 0. The product is taken in 64 bits so that a
// long delay cannot overflow before the division.
void arm(uint32_t deadline)
{
	if (batched()) {
		arm_batch();
		return;
	}
	uint32_t now = sppp_now();
	uint32_t delay = deadline > now ? deadline - now : 0;
	// A deadline of 0 is stored as 1, because 0 would read as no timer armed.
	sppp_expire_time = deadline != 0 ? deadline : 1;
	callout_stop(&sppp_keepalive_expire_thandle);
	callout_reset(&sppp_keepalive_expire_thandle, (int)((uint64_t)delay * (uint64_t)hz / 10),
	    [](void *) { sppp_keepalive_expire_timer(); }, nullptr);
}

// Inserted after the last unit whose deadline is not later.
void list_insert(struct ifl_t *ifl, struct sppp *sp)
{
	// The walk starts at the tail because a renewed deadline is usually among the latest. Units
	// with equal deadlines keep their order of arrival. The first unit's pp_prev and the last
	// unit's pp_next are null.
	struct ifl_t *after = sppp_list.last;
	while (after != nullptr && sppp_of(after)->pp_deadline > sp->pp_deadline)
		after = sppp_of(after)->pp_prev;
	sp->pp_prev = after;
	sp->pp_next = after != nullptr ? sppp_of(after)->pp_next : sppp_list.first;
	if (sp->pp_next != nullptr)
		sppp_of(sp->pp_next)->pp_prev = ifl;
	else
		sppp_list.last = ifl;
	if (after != nullptr)
		sppp_of(after)->pp_next = ifl;
	else
		sppp_list.first = ifl;
	sp->pp_lflags |= SPPP_LF_LISTED;
	sppp_list_size++;
}

// The neighbours are reached through sppp_of, which gives null once a device's ifd_sppp is gone. A
// unit must therefore leave the list before its device's part or its own memory is freed.
void list_unlink(struct ifl_t *ifl, struct sppp *sp)
{
	if (sp->pp_prev != nullptr)
		sppp_of(sp->pp_prev)->pp_next = sp->pp_next;
	else
		sppp_list.first = sp->pp_next;
	if (sp->pp_next != nullptr)
		sppp_of(sp->pp_next)->pp_prev = sp->pp_prev;
	else
		sppp_list.last = sp->pp_prev;
	sp->pp_next = sp->pp_prev = nullptr;
	sp->pp_lflags &= ~SPPP_LF_LISTED;
	if (sppp_list_size > 0)
		sppp_list_size--;
	(void)ifl;
}

// The first deadline of an interval of I tenths: between 0.75 I and 1.25 I.
uint32_t first_delay(uint32_t i) { return i / 2 + i / 4 + (i >= 2 ? arc4random() % (i / 2) : 0); }

// Fills only the fields that are zero, so a configured count survives when just the interval is
// missing.
void default_counts(struct sppp *sp)
{
	if (sp->pp_interval == 0)
		sp->pp_interval = SPPP_KA_INTERVAL;
	if (sp->pp_downcnt == 0)
		sp->pp_downcnt = SPPP_KA_DOWN;
	if (sp->pp_upcnt == 0)
		sp->pp_upcnt = SPPP_KA_UP;
}

void ka_log(const char *fn, const struct ifl_t *ifl, const struct sppp *sp)
{
	log(LOG_WARNING, "%s: %s.%u, KA interval=%d, KA downCnt=%d, KA sent=%d, KA repliesRx=%d, KA cpNotSent=%d\n", fn,
	    ifl->ifl_dev->ifd_name, (unsigned)ifl->ifl_subunit, (int)sp->pp_interval, (int)sp->pp_downcnt,
	    (int)sp->pp_ka_sent, (int)sp->pp_replies, (int)sp->pp_cp_notsent);
}

// Clearing pp_missed also lifts SPPP_MISSED_DOWN, and the timer starts to count misses again. A
// Cisco HDLC unit keeps pp_myseq, so the sequence in its keepalives runs on across a link change.
void reset_link_counts(struct sppp *sp, bool cisco)
{
	sp->pp_loops = 0;
	sp->pp_missed = 0;
	sp->pp_mismatch = 0;
	sp->pp_good = 0;
	sp->pp_peerseq = 0;
	if (!cisco)
		sp->pp_myseq = 0;
}

// The keepalive parameters in force: a PPP unit's are in its PPP record.
uint16_t interval_of(struct ifl_t *ifl, struct sppp *sp)
{
	return ifl->ifl_uppp != nullptr ? ifl->ifl_uppp->ka_interval : sp->pp_interval;
}

// Takes a unit that is no longer attached to its device, or never was. The PPP record is detached
// first, while the unit it hangs on still exists.
void free_unit(struct sppp_ifl *u)
{
	uppp_ifl_detach(&u->ifl);
	if (u->sp != nullptr)
		free(u->sp, M_IFLOGICAL);
	free(u, M_IFLOGICAL);
}

// Builds the unit completely before ifl_attach makes it visible, so failures up to that point need
// only free_unit. After it, the unit must be taken off the list and detached before its memory
// goes. A second unit 0 gives EEXIST, and another unit number EINVAL.
int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	if (lr->unit != 0)
		return EINVAL;
	if (ifl_find(ifd, 0) != nullptr)
		return EEXIST;
	auto *u = static_cast<struct sppp_ifl *>(malloc(sizeof(struct sppp_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	u->sp = static_cast<struct sppp *>(malloc(sizeof(struct sppp), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u->sp == nullptr) {
		free(u, M_IFLOGICAL);
		return ENOMEM;
	}
	struct sppp *sp = u->sp;
	sp->pp_ml_linkid = -1;
	u->ifl.ifl_subunit = 0;
	// Request bits outside the platform's mask are dropped without an error; point-to-point is set
	// whatever the request says.
	u->ifl.ifl_flags = (lr->ifl_flags & (rep() ? SPPP_IFL_FLAGS_REP : SPPP_IFL_FLAGS)) | SPPP_F_P2P;
	const bool ppp = ifd->ifd_media.ifm_link == IFML_PPP;
	if (ppp) {
		u->ifl.ifl_linktype = SPPP_LINK_PPP;
		u->ifl.ifl_encaps = SPPP_ENCAPS_PPP;
		// The bits count whether they stand on the unit or on the device. Without them the unit
		// waits hard down until the daemon reports that LCP is open.
		if (!((u->ifl.ifl_flags | ifd->ifd_flags) & SPPP_F_STARTS_UP))
			u->ifl.ifl_flags |= SPPP_F_HARDDOWN;
	} else if (ifd->ifd_media.ifm_link == IFML_CISCOHDLC) {
		u->ifl.ifl_linktype = SPPP_LINK_CISCO;
		u->ifl.ifl_encaps = SPPP_ENCAPS_CISCO;
	} else {
		u->ifl.ifl_linktype = SPPP_LINK_TCC;
		u->ifl.ifl_encaps = SPPP_ENCAPS_CISCO_TCC;
	}
	if (!ppp)
		sp->pp_mode = SPPP_MODE_CISCO;
	u->ifl.ifl_lrid = (uint8_t)lr->lrid;
	u->ifl.ifl_snmp_id = lr->snmp_id;
	u->ifl.ifl_bandwidth = lr->rate;
	sp->pp_kaflags = ifd->ifd_sppp->cfg_flags;
	// Set before the PPP record is attached and the MRU read, since sppp_of and other unit code
	// find the device through this pointer.
	u->ifl.ifl_dev = ifd;
	if (ppp) {
		if (int e = uppp_ifl_attach(&u->ifl)) {
			free_unit(u);
			return e;
		}
		// The MRU the unit can carry must leave a usable packet.
		const uint32_t v = uppp_get_mru(&u->ifl), top = ifd->ifd_media.ifm_mtu + 256;
		// With a device MTU of 1500 the top is 1756, so an MRU from 256 to 1756 passes and both
		// ends are allowed.
		if (v < 256 || v > top) {
			log(LOG_ERR, "%s: IFD %s minimum MTU should be atleast %d", "check_ppp_mtu", ifd->ifd_name,
			    (int)(top - v));
			free_unit(u);
			return EINVAL;
		}
	}
	if (int e = ifl_attach(ifd, &u->ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		free_unit(u);
		return e;
	}
	if (ppp) {
		sp->pp_ml_linkid = -1;
		int e = uppp_ifl_add_handle_tlvs(&u->ifl, arg->req);
		if (e == 0)
			e = uppp_ifl_options_items(&u->ifl, arg->req);
		if (e != 0) {
			sppp_delifl_from_list(&u->ifl);
			ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
			free_unit(u);
			return e;
		}
	}
	(void)sppp_ifl_add_common(ifd, &u->ifl, u->ifl.ifl_flags, nullptr);
	arg->result = &u->ifl;
	return 0;
}

// A unit with a PPP record takes the daemon's records before its flags and rate; other units take
// flags and rate only. Changes are gathered in one mask and announced by ifl_change at the end.
// The steps called in between, such as sppp_up and sppp_down, can announce a change of their own.
int unit_change(struct ifl_t *ifl, const struct ifd_req *req, const struct ifl_req *lr)
{
	if (ifl->ifl_uppp != nullptr) {
		const uint32_t take = rep() ? SPPP_CHG_FLAGS_REP : SPPP_CHG_FLAGS_MASTER;
		uint32_t changes = 0;
		// The daemon's records first; a request carrying only them changes
		// nothing else.
		int e = uppp_ifl_change(ifl, req, lr, &changes);
		if (e == 0)
			e = uppp_ifl_options_items(ifl, req);
		if (e != 0) {
			// Records handled before the failing one may already have taken effect, so their
			// changes are announced even though the request returns an error.
			if (changes != 0)
				ifl_change(ifl, changes);
			return e;
		}
		if (uppp_has_items(req) && (lr->flags & IFLR_F_POINTCHANGE)) {
			uppp_ifl_handle_keepalives(ifl);
			if (changes != 0)
				ifl_change(ifl, changes);
			return 0;
		}
		// Only bits in take come from the request; the others keep their present value. A master
		// takes 0x8006, so a request that differs in bit 0x1 alone changes nothing.
		const uint32_t want = (ifl->ifl_flags & ~take) | (lr->ifl_flags & take);
		sppp_ifl_change_common(ifl, want, &changes);
		if (lr->rate != 0 && lr->rate != ifl->ifl_bandwidth) {
			ifl->ifl_bandwidth = lr->rate;
			changes |= IFL_CHG_SPEED;
		}
		uppp_ifl_handle_keepalives(ifl);
		if (changes != 0)
			ifl_change(ifl, changes);
		return 0;
	}
	const uint32_t take = rep() ? SPPP_CHG_FLAGS_REP : SPPP_CHG_FLAGS_MASTER;
	const uint32_t want = (ifl->ifl_flags & ~take) | (lr->ifl_flags & take);
	// The state bits move through up and down; the rest as they stand.
	const uint32_t state = SPPP_F_HARDDOWN | SPPP_F_DOWN | SPPP_F_ADMINDOWN;
	const uint32_t was = ifl->ifl_flags;
	// The state bits keep their old value here because sppp_ifl_change_common compares them with
	// want to see a transition. If they were stored now, it would find no difference and skip
	// sppp_up or sppp_down.
	ifl->ifl_flags = (ifl->ifl_flags & state) | (want & ~state);
	uint32_t changes = ifl->ifl_flags != was ? IFL_CHG_FLAGS : 0;
	sppp_ifl_change_common(ifl, want, &changes);
	if (lr->rate != 0 && lr->rate != ifl->ifl_bandwidth) {
		ifl->ifl_bandwidth = lr->rate;
		changes |= IFL_CHG_SPEED;
	}
	if (changes != 0)
		ifl_change(ifl, changes);
	return 0;
}

// Refuses with EISCONN while a family is still configured. The shared delete step runs before
// ifl_detach because it may still send on the unit, and the memory is freed last.
int unit_delete(struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (ifl->ifl_family != nullptr)
		return EISCONN;
	ifd->ifd_sppp->flags2 &= ~SPPP_IFD2_LOOPBACK;
	sppp_ifl_delete_common(ifl);
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	// Link down on the device was set for this unit's keepalives, and with the unit gone no later
	// keepalive would clear it. The change is announced only when the device is not held down for
	// another reason.
	if (ifd->ifd_flags & SPPP_F_LINKDOWN) {
		ifd->ifd_flags &= ~SPPP_F_LINKDOWN;
		if (!(ifd->ifd_flags & IFD_HARD_OR_DOWN))
			ifd_change(ifd, IFD_CHG_FLAGS);
	}
	free_unit(unit_of(ifl));
	return 0;
}

// One keepalive run of a PPP unit: a missed answer counted (the link
// declared down at the down count), then the next Echo-Request while LCP
// is open.
// A failure a busy processor may have caused is not taken yet: the count
// steps back two; -1 when the run is to stop there.
int throttle(struct ifl_t *ifl, uint16_t *missed)
{
	*missed = *missed < 3 ? 0 : uint16_t(*missed - 2);
	// Counted for PPP and Cisco HDLC units alike. With a down count of 3 the miss counter stands
	// at 4 here and was just set back to 2, so the unit gets one more ordinary run before the
	// limit is met again.
	sppp_keepalive_throttled++;
	if (ppp_debug)
		log(LOG_WARNING, "%s.%u, throttle keepalive failures %d: throttle keepalive failure\n",
		    ifl->ifl_dev->ifd_name, (unsigned)ifl->ifl_subunit, (int)sppp_keepalive_throttled);
	return ppp_keepalive_throttle == 2 ? -1 : 0;
}

// One keepalive run of a PPP unit: a missed answer counted (the link
// declared down at the down count, unless throttled on a busy processor),
// then the next Echo-Request while LCP is open. 1 sent, 0 not, -1 the run
// stops.
int ppp_keepalive(struct ifl_t *ifl, struct sppp *sp, struct uppp_ifl *u, bool busy)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	if (u->ka_missed != UPPP_KA_FAILED) {
		// The old value is compared, so a down count of 3 lets three runs pass with 0, 1 and 2,
		// and the fourth run, finding 3, declares the link down. UPPP_KA_FAILED is a resting
		// value: it is not incremented, so the failure is logged and counted once.
		const uint16_t old = u->ka_missed++;
		if (old >= u->ka_down_count) {
			if (busy && ppp_keepalive_throttle != 0)
				return throttle(ifl, &u->ka_missed);
			u->ka_missed = UPPP_KA_FAILED;
			log(LOG_WARNING, "%s.%u down: no keepalive.\n", ifd->ifd_name, (unsigned)ifl->ifl_subunit);
			log(LOG_WARNING, "%s.%u, KA interval=%d, KA downCnt=%d, KA sent=%d, KA repliesRx=%d, KA cpNotSent=%d\n",
			    ifd->ifd_name, (unsigned)ifl->ifl_subunit, (int)u->ka_interval, (int)u->ka_down_count,
			    (int)u->ka_sent, (int)u->echo_replies_seen, (int)u->ka_cp_not_sent);
			sppp_keepalive_down_events++;
			uppp_ifl_set_linkup(ifl, 0, 1);
		}
	}
	// Tested again after the count, since the failure branch above may have just changed ka_missed
	// and a failed link gets no request.
	if (u->lcp_state == UPPP_STATE_OPENED && u->ka_missed != UPPP_KA_FAILED) {
		// Identifiers 128 to 255 over and over once the first lap is done.
		u->echo_id = u->echo_id == 255 ? 128 : (uint8_t)(u->echo_id + 1);
		uint8_t magic[4];
		be32enc(magic, u->local_magicnum);
		(void)uppp_cp_send(ifl, PPP_LCP, LCP_ECHO_REQ, u->echo_id, sizeof(magic), magic, nullptr);
		u->ka_sent++;
		u->ka_sent_time = (uint32_t)time_second;
		sp->pp_ka_sent++;
		sp->pp_last_sent = (uint32_t)time_second;
		return 1;
	}
	// No request went out in this run, so the miss counted at its start is taken back. Otherwise a
	// unit whose LCP is not open would drift towards the down count without having asked for
	// anything.
	u->ka_cp_not_sent++;
	sp->pp_cp_notsent++;
	if (u->ka_missed != 0 && u->ka_missed != UPPP_KA_FAILED)
		u->ka_missed--;
	return 0;
}

void sppp_sysinit(void *) { sppp_init(); }

} // namespace

// The shifts multiply the microseconds by 1.3125 and divide by 131072, close to a division by
// 100000. 500000 gives 656250 >> 17, which is 5. The last 1.4 milliseconds or so of a second
// already give 10, the same value the next second starts with, so the result does not step back.
uint32_t sppp_now(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	const uint32_t us = (uint32_t)tv.tv_usec;
	return (uint32_t)tv.tv_sec * 10 + (((us >> 4) + (us >> 2) + us) >> 17);
}

// The guard matters because a second pass would empty the list while units still carry
// SPPP_LF_LISTED, and those units would then never be listed again.
void sppp_init(void)
{
	if (sppp_ready)
		return;
	sppp_ready = true;
	sppp_nh = netisr_legacy_handler("sppp", sppp_softintr, NETISR_PPP, SPPP_Q_FRAMES, 0);
	l2_ctlq_init(&sppp_intrq, "sppp_intrq", NETISR_PPP, &sppp_max_intr_pkts, &sppp_nh);
	sppp_intrq.q.ifq_maxlen = SPPP_Q_BYTES;
	sppp_intrq.q.ifq_maxpkts = SPPP_Q_FRAMES;
	wcallout_init(&sppp_keepalive_expire_thandle);
	sppp_list.first = sppp_list.last = nullptr;
	sppp_list_size = 0;
}

// Only a unit of a PPP or Cisco HDLC device is an sppp_ifl: the PPP units
// of other media (ATM, Frame Relay, PPPoE) keep no link record.
struct sppp *sppp_of(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_sppp != nullptr ? unit_of(ifl)->sp : nullptr;
}

bool is_cisco_ifl(const struct ifl_t *ifl)
{
	return ifl != nullptr && (ifl->ifl_encaps == SPPP_ENCAPS_CISCO || ifl->ifl_encaps == SPPP_ENCAPS_CISCO_TCC ||
	    cisco_link(ifl->ifl_dev));
}

// A device with ifd_sppp set is what sppp_of accepts as the owner of an sppp_ifl, so this must
// succeed before unit_add runs. Repeated calls keep the existing state.
int sppp_alloc_ifd_state(struct ifd_t *ifd)
{
	if (ifd->ifd_sppp != nullptr)
		return 0;
	ifd->ifd_sppp = static_cast<struct sppp_ifd *>(malloc(sizeof(struct sppp_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (ifd->ifd_sppp == nullptr)
		return ENOMEM;
	// The unit's PPP state goes with its information replies.
	if (ifd->ifd_iflitems == nullptr)
		ifd->ifd_iflitems = uppp_ifl_info;
	return 0;
}

void sppp_free_ifd_state(struct ifd_t *ifd)
{
	if (ifd->ifd_sppp == nullptr)
		return;
	free(ifd->ifd_sppp, M_DEVBUF);
	ifd->ifd_sppp = nullptr;
	// Only the hook installed with this state is removed; one that the device brought itself stays
	// in place.
	if (ifd->ifd_iflitems == uppp_ifl_info)
		ifd->ifd_iflitems = nullptr;
}

// Operations other than add, change and delete succeed without doing anything. A device without
// its sppp state is refused first, since the unit steps read ifd_sppp without a check.
int sppp_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *argp)
{
	auto *arg = static_cast<struct ifl_config_arg *>(argp);
	if (ifd == nullptr || ifd->ifd_sppp == nullptr)
		return EINVAL;
	if (ppp_debug)
		log(LOG_DEBUG, "%s: ifl config: op: %d; sub: %d; flags: 0x%04x, curr: 0x%04x.\n", "sppp_iflconfig", op,
		    arg != nullptr && arg->lreq != nullptr ? (int)arg->lreq->unit : -1,
		    arg != nullptr && arg->lreq != nullptr ? (unsigned)arg->lreq->ifl_flags : 0u,
		    ifl != nullptr ? (unsigned)ifl->ifl_flags : 0u);
	switch (op) {
	case IFR_ADD:
		return arg != nullptr && arg->lreq != nullptr ? unit_add(ifd, arg) : EINVAL;
	case IFR_CHANGE:
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		if (arg->lreq->unit != 0)
			return EINVAL;
		return unit_change(ifl, arg->req, arg->lreq);
	case IFR_DELETE:
		return ifl != nullptr ? unit_delete(ifd, ifl) : EINVAL;
	default:
		return 0;
	}
}

int sppp_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *argp)
{
	auto *arg = static_cast<struct iff_config_arg *>(argp);
	// On an add there may be no family yet, so the address family and the unit are taken from the
	// request; otherwise the existing family decides.
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	if (ifl == nullptr)
		return EINVAL;
	switch (af) {
	case 2:
		return in_sppp_iffconfig(ifl, iff, op, argp);
	case 28:
		return in6_sppp_iffconfig(ifl, iff, op, argp);
	case 7:
		return sppp_family_hooks.iso_iffconfig != nullptr ? sppp_family_hooks.iso_iffconfig(ifl, iff, op, argp)
								   : EPFNOSUPPORT;
	case 37:
		return sppp_family_hooks.tag_iffconfig != nullptr ? sppp_family_hooks.tag_iffconfig(ifl, iff, op, argp)
								   : EPFNOSUPPORT;
	case 40:
	case 47:
		return sppp_family_hooks.ccc_iffconfig != nullptr ? sppp_family_hooks.ccc_iffconfig(ifl, iff, op, argp)
								   : EPFNOSUPPORT;
	case 50:
		return sppp_family_hooks.vpls_iffconfig != nullptr ? sppp_family_hooks.vpls_iffconfig(ifl, iff, op, argp)
								    : EPFNOSUPPORT;
	case 43:
		return ml_sppp_iffconfig(ifl, iff, op, argp);
	default:
		// containers over these units are not in this system
		return EPFNOSUPPORT;
	}
}

int sppp_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr)
		return 0;
	// A hook's error ends the reply. After a hook succeeds the function goes on, so a family on a
	// PPP unit can carry both the hook's records and the daemon's.
	if (iff->iff_af == 37 && sppp_family_hooks.tag_iffinfo != nullptr)
		if (int e = sppp_family_hooks.tag_iffinfo(op, iff, b))
			return e;
	if (iff->iff_af == 50 && sppp_family_hooks.vpls_iffinfo != nullptr)
		if (int e = sppp_family_hooks.vpls_iffinfo(op, iff, b))
			return e;
	if (is_cisco_ifl(ifl) || !uppp_iff_info_present(ifl))
		return 0;
	return uppp_iff_info(op, iff, b);
}

namespace {

// A point change carrying the PPP daemon's records.
bool pc_has_uppp_records(const struct if_pc_req *pc)
{
	// The low 24 bits of the type name the record; the top octet is ignored. A null request or
	// item array counts as having no records.
	for (uint32_t i = 0; pc != nullptr && pc->items != nullptr && i < pc->nitems; i++)
		if ((pc->items[i].type & 0xffffff) == IF_INFO_UPPP)
			return true;
	return false;
}

} // namespace

int sppp_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, int op, void *req)
{
	auto *pc = static_cast<const struct if_pc_req *>(req);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	const bool records = pc_has_uppp_records(pc);
	if (!records || ifl == nullptr)
		return if_generic_iffpointchange(ifd, iff, op, req);
	// a Cisco HDLC unit runs no daemon: its records are refused there
	uint32_t changes = 0;
	if (int e = uppp_iff_pointchange_tlv(ifl, iff, pc->items, pc->nitems, &changes))
		return e;
	if (changes != 0)
		iff_change(iff);
	return 0;
}

// The daemon's PPP records on a unit come as a point change (hard down
// cleared when LCP opens); anything else is the generic change's.
int sppp_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *req)
{
	auto *pc = static_cast<const struct if_pc_req *>(req);
	const bool records = pc_has_uppp_records(pc);
	if (!records || ifl == nullptr)
		return if_generic_iflpointchange(ifd, ifl, op, req);
	uint32_t changes = 0;
	int e = 0;
	// Stops at the first record that fails. Those before it stay applied, which is why the changes
	// are announced below before the error is returned.
	for (uint32_t i = 0; i < pc->nitems && e == 0; i++)
		if ((pc->items[i].type & 0xffffff) == IF_INFO_UPPP)
			e = uppp_ifl_pointchange_tlv(ifl, &pc->items[i], &changes);
	if (changes != 0)
		ifl_change(ifl, changes);
	return e;
}

// The unit steps the PPP-carrying media share (serial, ATM, PPPoE, Frame
// Relay): a unit the daemon negotiates goes to its PPP record; a unit the
// kernel runs keeps its link record and its place on the keepalive list.
int sppp_ifl_add_common(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t flags, const struct sppp_ka_block *ka)
{
	if (ifl == nullptr)
		return EINVAL;
	if (ifl->ifl_uppp != nullptr) {
		struct uppp_ka_params p = {};
		if (ka != nullptr)
			p = {ka->interval, ka->upcnt, ka->downcnt};
		return uppp_ifl_add(ifl, flags, ka != nullptr ? &p : nullptr);
	}
	struct sppp *sp = sppp_of(ifl);
	if (sp == nullptr)
		return EINVAL;
	sp->pp_lcp = sp->pp_ipcp = sp->pp_ipv6cp = sp->pp_osinlcp = sp->pp_mplscp = 0;
	sp->pp_ka_sent = sp->pp_ka_rcvd = sp->pp_replies = sp->pp_cp_notsent = 0;
	// A Cisco HDLC unit has no negotiation to wait for, so it comes up at once unless it is
	// configured down. sppp_up also lists the unit, possibly with the default interval;
	// sppp_ka_config then lists it afresh if the given block has a different one.
	if (cisco_link(ifd) && !(ifl->ifl_flags & SPPP_F_DOWN))
		sppp_up(ifl, SPPP_F_HARDDOWN);
	sppp_ka_config(ifd, ifl, ka);
	// Does nothing for a unit that sppp_up has already listed; it serves the units that start
	// down.
	sppp_addifl_to_list(ifl);
	return 0;
}

void sppp_ifl_change_common(struct ifl_t *ifl, uint32_t flags, uint32_t *changes)
{
	if (ifl == nullptr)
		return;
	if (ifl->ifl_uppp != nullptr) {
		uppp_ifl_change_flags(ifl, flags, changes);
		return;
	}
	if (sppp_of(ifl) == nullptr)
		return;
	const uint32_t was = ifl->ifl_flags;
	// Administrative down is only copied. The down and hard down bits go through sppp_up and
	// sppp_down, which also reset the counters and send notices.
	ifl->ifl_flags = (ifl->ifl_flags & ~SPPP_F_ADMINDOWN) | (flags & SPPP_F_ADMINDOWN);
	if ((flags ^ was) & SPPP_F_DOWN) {
		if (flags & SPPP_F_DOWN)
			sppp_down(ifl, SPPP_F_DOWN);
		else
			sppp_up(ifl, SPPP_F_DOWN);
	}
	// Only a replica takes hard down from the request. On a master the bit follows the link's own
	// state, so a request that differs there is ignored.
	if (rep() && ((flags ^ was) & SPPP_F_HARDDOWN)) {
		if (flags & SPPP_F_HARDDOWN)
			sppp_down(ifl, SPPP_F_HARDDOWN);
		else
			sppp_up(ifl, SPPP_F_HARDDOWN);
	}
	if (ifl->ifl_flags != was)
		*changes |= IFL_CHG_FLAGS;
	// Taking the unit off and putting it back gives it a fresh, randomly spread deadline.
	sppp_delifl_from_list(ifl);
	sppp_addifl_to_list(ifl);
}

void sppp_ifl_delete_common(struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return;
	// Dynamic units (the subscriber range) carry per-session option blocks.
	if (ifl->ifl_subunit - 0x40000000u < 0x3ffffu) {
		uppp_ifl_free_restart_timers(ifl);
		uppp_ifl_free_common_options(ifl);
	}
	if (ifl->ifl_uppp != nullptr) {
		uppp_ifl_delete(ifl);
		return;
	}
	struct sppp *sp = sppp_of(ifl);
	if (sp == nullptr)
		return;
	// The unit leaves the list first so that the timer cannot pick it up while it is going away.
	// The out-of-sequence keepalives go out before the unit is marked hard down.
	sppp_delifl_from_list(ifl);
	sppp_send_ooseq(ifl);
	sppp_down(ifl, SPPP_F_HARDDOWN);
	if (sp->pp_lflags & PP_BUNDLED)
		(void)uppp_link_op(ifl, 3);
}

// Clears bits on the unit, except that SPPP_F_LINKDOWN is kept on the device. For example,
// clearing down on a unit that is still hard down changes its flags but sends no notice. In each
// case the miss counters restart and the unit is listed if it was not.
void sppp_up(struct ifl_t *ifl, uint32_t bits)
{
	struct sppp *sp = sppp_of(ifl);
	struct ifd_t *ifd = ifl->ifl_dev;
	if (sp == nullptr || ifd == nullptr)
		return;
	if (ppp_debug)
		log(LOG_DEBUG, "%s.%u: 0x%x (flags were 0x%x) up.\n", ifd->ifd_name, (unsigned)ifl->ifl_subunit,
		    (unsigned)bits, (unsigned)ifl->ifl_flags);
	if (bits != SPPP_F_LINKDOWN) {
		const uint32_t was = ifl->ifl_flags;
		ifl->ifl_flags &= ~bits;
		if (was != ifl->ifl_flags && !(ifl->ifl_flags & IFD_HARD_OR_DOWN))
			ifl_change(ifl, IFL_CHG_FLAGS);
	} else {
		const uint32_t was = ifd->ifd_flags;
		ifd->ifd_flags &= ~SPPP_F_LINKDOWN;
		// sppp_down marks a unit of this encapsulation hard down together with the device's link
		// down, so the two are cleared together here.
		if (ifl->ifl_encaps == SPPP_ENCAPS_CISCO && (ifl->ifl_flags & SPPP_F_HARDDOWN)) {
			ifl->ifl_flags &= ~SPPP_F_HARDDOWN;
			ifl_change(ifl, IFL_CHG_FLAGS);
		}
		if (was != ifd->ifd_flags && !(ifd->ifd_flags & IFD_HARD_OR_DOWN))
			ifd_change(ifd, IFD_CHG_FLAGS);
	}
	reset_link_counts(sp, is_cisco_ifl(ifl));
	sppp_addifl_to_list(ifl);
}

// The counterpart of sppp_up, but the unit stays on the keepalive list, so the timer keeps
// visiting it while it is down. Nothing changes while the device is administratively down.
void sppp_down(struct ifl_t *ifl, uint32_t bits)
{
	struct sppp *sp = sppp_of(ifl);
	struct ifd_t *ifd = ifl->ifl_dev;
	if (sp == nullptr || ifd == nullptr)
		return;
	if (ppp_debug)
		log(LOG_DEBUG, "%s.%u: %s (flags were 0x%x) %s.\n", ifd->ifd_name, (unsigned)ifl->ifl_subunit,
		    kind_name(ifl), (unsigned)ifl->ifl_flags, bits_name(bits));
	if (ifd->ifd_flags & SPPP_F_ADMINDOWN)
		return;
	const uint32_t was = ifl->ifl_flags;
	if (bits == SPPP_F_LINKDOWN) {
		const uint32_t dev_was = ifd->ifd_flags;
		ifd->ifd_flags |= SPPP_F_LINKDOWN;
		if (ifl->ifl_encaps == SPPP_ENCAPS_CISCO)
			ifl->ifl_flags |= SPPP_F_HARDDOWN;
		if (!(dev_was & SPPP_F_DOWN_ALL))
			ifd_change(ifd, IFD_CHG_FLAGS);
	} else {
		ifl->ifl_flags |= bits;
	}
	if (ifl->ifl_flags != was)
		ifl_change(ifl, IFL_CHG_FLAGS);
}

// Returns true only for a changed interval, because only that makes the unit's present deadline
// wrong; new counts simply apply from the next run.
bool sppp_ka_config_value(struct ifl_t *ifl, const struct sppp_ka_block *blk)
{
	struct sppp *sp = sppp_of(ifl);
	if (sp == nullptr)
		return false;
	const uint16_t old = sp->pp_interval;
	if (blk == nullptr) {
		if (sp->pp_interval != SPPP_KA_INTERVAL) {
			sp->pp_interval = SPPP_KA_INTERVAL;
			sp->pp_upcnt = SPPP_KA_UP;
			sp->pp_downcnt = SPPP_KA_DOWN;
		}
		return sp->pp_interval != old;
	}
	// Read as signed, so 0 and values from 32768 up fall back to the default: 40000 becomes -25536
	// and gives 10 seconds.
	const uint16_t iv = (int16_t)blk->interval < 1 ? SPPP_KA_INTERVAL : blk->interval;
	const uint8_t up = blk->upcnt == 0 ? SPPP_KA_UP : blk->upcnt;
	const uint8_t down = blk->downcnt == 0 ? SPPP_KA_DOWN : blk->downcnt;
	if (sp->pp_interval != iv)
		sp->pp_interval = iv;
	if (sp->pp_upcnt != up)
		sp->pp_upcnt = up;
	if (sp->pp_downcnt != down)
		sp->pp_downcnt = down;
	return sp->pp_interval != old;
}

void sppp_ka_config(struct ifd_t *ifd, struct ifl_t *ifl, const struct sppp_ka_block *blk)
{
	if (ifl == nullptr && ifd != nullptr)
		ifl = ifl_find(ifd, 0);
	if (ifl == nullptr)
		return;
	if (struct uppp_ifl *u = ifl->ifl_uppp) {
		// The daemon's unit keeps its parameters in its PPP record; a link's
		// bundle follows its links' keepalives.
		const struct uppp_ka_params p = blk != nullptr ? uppp_ka_params{blk->interval, blk->upcnt, blk->downcnt}
							      : uppp_ka_params{};
		// The call below reports changes through two flags, and the up count is compared with its
		// earlier value as well, so a change in the up count alone still updates the bundle.
		const uint8_t up = u->ka_up_count;
		bool changed = false, down_changed = false;
		uppp_ifl_keepalive_config(ifl, blk != nullptr ? &p : nullptr, &changed, &down_changed);
		if ((changed || down_changed || up != u->ka_up_count) && u->ml_bundle[0] != '\0') {
			if (struct ifl_t *b = ml_bundle_by_name(u->ml_bundle, (uint32_t)strnlen(u->ml_bundle, sizeof(u->ml_bundle))))
				ml_update_bundle_ka(b);
		}
		return;
	}
	if (sppp_of(ifl) == nullptr)
		return;
	// Without a new place in the list the unit would wait out the deadline of the old interval
	// first. A unit that is not listed gets its deadline when it is added.
	if (sppp_ka_config_value(ifl, blk) && (sppp_of(ifl)->pp_lflags & SPPP_LF_LISTED)) {
		sppp_delifl_from_list(ifl);
		sppp_addifl_to_list(ifl);
	}
}

// Unit changes are announced here, but device changes are only returned as bits, and the caller
// has to announce them. Returns 0 when the device has no unit 0 or no link record.
uint32_t sppp_reset_ka(struct ifd_t *ifd, uint32_t bits)
{
	struct ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, 0) : nullptr;
	struct sppp *sp = sppp_of(ifl);
	if (sp == nullptr || ifd->ifd_sppp == nullptr)
		return 0;
	sp->pp_kaflags = ifd->ifd_sppp->cfg_flags;
	uint32_t result = 0;
	if (bits & 0x4) {
		ifd->ifd_flags &= ~SPPP_F_LINKDOWN;
		result |= IFD_CHG_FLAGS;
		if (ifl->ifl_flags & (SPPP_F_HARDDOWN | SPPP_F_LINKDOWN)) {
			ifl->ifl_flags &= ~(SPPP_F_HARDDOWN | SPPP_F_LINKDOWN);
			ifl_change(ifl, IFL_CHG_FLAGS);
		}
	}
	if (bits & 0x1) {
		ifd->ifd_flags &= ~SPPP_F_LINKDOWN;
		if (is_cisco_ifl(ifl) && (ifl->ifl_flags & SPPP_F_HARDDOWN)) {
			ifl->ifl_flags &= ~SPPP_F_HARDDOWN;
			ifl_change(ifl, IFL_CHG_FLAGS);
		}
		result |= IFD_CHG_FLAGS;
		ifd->ifd_sppp->flags2 &= ~SPPP_IFD2_LOOPBACK;
		// Passing false makes a Cisco HDLC unit's own sequence restart from 0 as well, unlike in
		// sppp_up.
		reset_link_counts(sp, false);
		sp->pp_ka_sent = sp->pp_ka_rcvd = sp->pp_replies = sp->pp_cp_notsent = 0;
	}
	return result;
}

void sppp_addifl_to_list(struct ifl_t *ifl)
{
	struct sppp *sp = sppp_of(ifl);
	if (sp == nullptr || (sp->pp_lflags & SPPP_LF_LISTED))
		return;
	const uint32_t now = sppp_now();
	if (ifl->ifl_uppp != nullptr) {
		// The link record gets a copy because the timer works out the next deadline from
		// pp_interval, for PPP units too.
		sp->pp_interval = ifl->ifl_uppp->ka_interval;
		sp->pp_upcnt = ifl->ifl_uppp->ka_up_count;
		sp->pp_downcnt = ifl->ifl_uppp->ka_down_count;
	}
	if (interval_of(ifl, sp) == 0) {
		log(LOG_WARNING, "%s: %s.%u keepalive interval not initialized, setting to default\n", "sppp_addifl_to_list",
		    ifl->ifl_dev->ifd_name, (unsigned)ifl->ifl_subunit);
		ka_log("sppp_addifl_to_list", ifl, sp);
		default_counts(sp);
		// With no interval to spread over, the unit is due at once, and the next run gives it a
		// regular deadline.
		sp->pp_deadline = now;
	} else {
		sp->pp_deadline = now + first_delay((uint32_t)sp->pp_interval * 10);
	}
	list_insert(ifl, sp);
	// A restart is needed only if the unit is the new head and due before the armed run. Otherwise
	// the run already armed comes first and finds the unit in its order.
	if (sppp_list.first == ifl && (sppp_expire_time == 0 || sp->pp_deadline < sppp_expire_time))
		arm(sp->pp_deadline);
}

// The timer is left as it is. If the head was removed, the run comes early, finds the new head not
// due and arms itself for that one.
void sppp_delifl_from_list(struct ifl_t *ifl)
{
	struct sppp *sp = sppp_of(ifl);
	if (sp == nullptr || !(sp->pp_lflags & SPPP_LF_LISTED))
		return;
	list_unlink(ifl, sp);
}

void sppp_keepalive_expire_timer(void)
{
	// Returns without arming again, so keepalives end here for the rest of the shutdown.
	if (rebooting || panicstr != nullptr) {
		log(LOG_DEBUG, "System is rebooting hence returning from \t    sppp_keepalive_expire_timer function \n");
		return;
	}
	// Cleared before the loop because the callout has fired. If the list turns out empty it stays
	// 0, and the next unit listed arms the timer.
	sppp_expire_time = 0;
	const bool batch = batched();
	int batch_size = 0;
	bool busy = false;
	if (batch) {
		// 1000 units give 51 a run, and 20 half-second runs cover 1020 in the default 10 seconds.
		// Up to 250 units use a fixed 126, and the cap of 2500 limits the work of one run.
		batch_size = sppp_list_size < 251 ? 126 : sppp_list_size / 20 + 1;
		if (batch_size > 2500)
			batch_size = 2500;
		busy = is_cpu_busy();
	}
	bool sent = false;
	for (int n = 0;; n++) {
		struct ifl_t *ifl = sppp_list.first;
		if (ifl == nullptr)
			break;
		if (batch && n >= 12500) {
			log(LOG_WARNING, "%s: Possible endless loop\n", "sppp_keepalive_expire_timer");
			break;
		}
		struct sppp *sp = sppp_of(ifl);
		const uint32_t now = sppp_now();
		// The list is in deadline order, so when the head is not due nothing behind it is. Without
		// batches the timer is then set for exactly that head.
		if (sp->pp_deadline > now || (batch && n >= batch_size)) {
			if (!batch) {
				arm(sp->pp_deadline);
				return;
			}
			break;
		}
		// The unit is put back with its new deadline before it is handled, so each early exit
		// below leaves it listed and the loop goes on with the next head.
		list_unlink(ifl, sp);
		if (sp->pp_interval == 0) {
			default_counts(sp);
			log(LOG_WARNING, "%s: %s.%u keepalive interval not set\n", "sppp_keepalive_expire_timer",
			    ifl->ifl_dev->ifd_name, (unsigned)ifl->ifl_subunit);
		}
		// Counted from now and not from the old deadline, so a late run does not cause a burst of
		// keepalives to catch up. The result is at least a second ahead, which keeps the unit from
		// coming up again in the same pass.
		sp->pp_deadline = now + (uint32_t)sp->pp_interval * 10;
		list_insert(ifl, sp);
		// A replica keeps its list turning but sends nothing and counts no misses.
		if (rep())
			continue;
		if (ifl->ifl_uppp != nullptr) {
			const int r = ppp_keepalive(ifl, sp, ifl->ifl_uppp, batch && busy);
			if (r < 0)
				break;
			sent |= r > 0;
			continue;
		}
		struct ifd_t *ifd = ifl->ifl_dev;
		if ((ifd->ifd_flags & SPPP_F_HARDDOWN) && ifd->ifd_sppp != nullptr)
			ifd->ifd_sppp->flags2 &= ~SPPP_IFD2_LOOPBACK;
		// Skipped units are not charged a miss, so the count stands still while keepalives are off
		// or the unit or device is down.
		if ((ifl->ifl_flags & SPPP_F_NOKA_SKIP) || (ifd->ifd_flags & SPPP_F_NOKA_SKIP) ||
		    (sp->pp_kaflags & SPPP_KA_OFF) || (ifd->ifd_flags & SPPP_F_DOWN))
			continue;
		if (sp->pp_missed != SPPP_MISSED_DOWN) {
			const uint16_t old = sp->pp_missed++;
			if (old >= sp->pp_downcnt) {
				// No keepalive is sent for a throttled unit in this run. With the throttle set to
				// 2 the whole batch ends here, and the units left over wait for the next half
				// second.
				if (batch && busy && ppp_keepalive_throttle != 0) {
					const int r = throttle(ifl, &sp->pp_missed);
					if (r < 0)
						break;
					continue;
				}
				sp->pp_missed = SPPP_MISSED_DOWN;
				log(LOG_WARNING, "%s.%u down: no keepalive.\n", ifd->ifd_name, (unsigned)ifl->ifl_subunit);
				ka_log("sppp_keepalive_expire_timer", ifl, sp);
				sppp_keepalive_down_events++;
				sppp_down(ifl, SPPP_F_LINKDOWN);
			}
		}
		// Also reached when the link has just been, or was earlier, declared down: the keepalives
		// go on, so the peer can still hear this side. The sequence is raised before sending, so a
		// unit starting from 0 sends 1 first.
		if (is_cisco_ifl(ifl)) {
			sp->pp_myseq++;
			sppp_cisco_send(ifl, SLARP_KEEPALIVE, sp->pp_myseq, sp->pp_peerseq);
		}
		sp->pp_ka_sent++;
		sp->pp_last_sent = (uint32_t)time_second;
		sent = true;
	}
	// A batch run may end with due units left, so it arms by the clock and not by the head's
	// deadline. An empty list after a run that sent nothing lets the timer rest.
	if (batch && (sppp_list.first != nullptr || sent))
		arm_batch();
}

void sppp_softintr(struct mbuf *)
{
	l2_ctlq_run(&sppp_intrq, [](struct mbuf *m) {
		// The frame carries the unit's index and no pointer, so a unit deleted while the frame was
		// queued is simply not found and the frame is dropped.
		struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
		// PPPoE sessions keep no serial-link record
		if (pppoe_ifl_of(ifl) != nullptr) {
			pppoe_sppp_deliver(ifl, m);
			return;
		}
		if (ifl != nullptr && sppp_of(ifl) != nullptr && ifl->ifl_uppp != nullptr) {
			(void)uppp_ifl_sendto_daemon(ifl, m);
			return;
		}
		if (ifl == nullptr || sppp_of(ifl) == nullptr || !is_cisco_ifl(ifl)) {
			if (ppp_debug)
				log(LOG_ERR, "%u: sppp inp: couldn't get ifl!\n", (unsigned)m->m_pkthdr.rcvidx);
			m_freem(m);
			return;
		}
		// The Cisco HDLC header is cut off because the SLARP input expects the packet without it.
		// That input does not take the frame over, so it is freed here.
		m_adj(m, (int)sizeof(struct chdlc_hdr));
		sppp_cisco_input(ifl, m);
		m_freem(m);
	});
}

bool sppp_is_tcc_down(const struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return false;
	// No unit here is in a multilink bundle, so every unit qualifies by its
	// flags alone.
	return (ifl->ifl_flags & UPPP_IFL_TCC_DOWN) && !(ifl->ifl_flags & SPPP_F_HARDDOWN) &&
	    !(ifl->ifl_dev->ifd_flags & SPPP_F_LINKDOWN);
}

namespace {

// The NCP states of a PPP unit, as its daemon reported them.
bool ncp_open(const struct uppp_ifl *u, uint8_t which) { return u != nullptr && which == UPPP_STATE_OPENED; }

void queue_control(struct ifd_t *ifd, struct mbuf *m)
{
	if (l2_ctlq_enqueue(&sppp_intrq, m) != 0) {
		sppp_q_drops++;
		if (ppp_debug)
			log(LOG_ERR, "%s: protocol queue overflow\n", ifd->ifd_name);
	}
}

} // namespace

int sppp_input(struct ifd_t *ifd, struct mbuf *m)
{
	struct ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, 0) : nullptr;
	// A unit that is only hard down still receives, since LCP has to get through to bring it up.
	if (ifl == nullptr || sppp_of(ifl) == nullptr || (ifl->ifl_flags & SPPP_F_DOWN) || rep()) {
		m_freem(m);
		return 0;
	}
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	// Zeroed so that a frame shorter than four octets is parsed from defined values; the length
	// check below then rejects it if nothing follows the protocol field.
	uint8_t h[4] = {};
	const int len = m->m_pkthdr.len;
	m_copydata(m, 0, len < 4 ? len : 4, h);
	// FF 03 when present; a lone FF is a one-octet protocol; a protocol
	// with its low bit set in the first octet is one octet long.
	int acf = 0;
	if (len >= 2 && h[0] == 0xff && h[1] == 0x03)
		acf = 2;
	int plen;
	uint16_t proto;
	// FF 03 C0 21 gives two header octets and protocol 0xC021. FF 03 21 gives the one-octet
	// protocol 0x21, as 0x21 is odd. Without FF 03 the same reading starts at the first octet.
	if (h[acf] & 1) {
		plen = 1;
		proto = h[acf];
	} else {
		plen = 2;
		proto = (uint16_t)(h[acf] << 8 | h[acf + 1]);
	}
	struct uppp_ifl *u = ifl->ifl_uppp;
	if (len <= acf + plen) {
		if (ppp_debug)
			log(LOG_DEBUG, "%s: sppp  inp (%c%c%c): packet too small (%d).\n", ifd->ifd_name,
			    u != nullptr ? '0' + u->lcp_state : '-', u != nullptr ? '0' + u->ncp_inet : '-',
			    u != nullptr ? '0' + u->ncp_iso : '-', len);
		m_freem(m);
		return 0;
	}
	switch (proto) {
	case PPP_IPCP:
	case PPP_OSINLCP:
	case PPP_BCP:
	case PPP_IPV6CP:
	case PPP_MPLSCP:
	case PPP_PAP:
	case PPP_CHAP:
	case PPP_LCP:
		// Only the address and control octets go. The protocol field stays in front, because the
		// queue's consumer has no other mark of which control protocol this is. Control frames
		// pass in every LCP state, as they are what opens it.
		m_adj(m, acf);
		queue_control(ifd, m);
		return 0;
	default:
		break;
	}
	// Has to stand first in the conditions below: it is false when there is no PPP record, and
	// only then are u's fields read as arguments of ncp_open.
	const bool data_ok = u != nullptr && u->lcp_state == UPPP_STATE_OPENED && !(ifd->ifd_flags & SPPP_F_LINKDOWN);
	if ((proto == 0x21 && data_ok && ncp_open(u, u->ncp_inet)) ||
	    (proto == 0x57 && data_ok && ncp_open(u, u->ncp_inet6))) {
		m_adj(m, acf + plen);
		if (proto == 0x21)
			(void)ip_recv_input(m);
		else
			(void)ip6_recv_input(m);
		return 0;
	}
	if ((proto == 0x281 || proto == 0x283) && data_ok && ncp_open(u, u->ncp_mpls) &&
	    sppp_input_hooks.tag_input != nullptr) {
		m_adj(m, acf + plen);
		sppp_input_hooks.tag_input(m);
		return 0;
	}
	if (proto == 0x23 && data_ok && ncp_open(u, u->ncp_iso) && sppp_input_hooks.iso_input != nullptr) {
		// up to three zero octets pad the PDU to a word
		int pad = 0;
		uint8_t b = 0;
		// For FF 03 00 23 00 83 the loop counts one pad octet, and the PDU starts at 83. Four zero
		// octets, or zeros up to the end of the frame, leave no valid start and the frame is
		// dropped.
		while (pad <= 3 && acf + plen + pad < len) {
			m_copydata(m, acf + plen + pad, 1, &b);
			if (b != 0)
				break;
			pad++;
		}
		if (pad > 3 || acf + plen + pad >= len) {
			if (ppp_debug)
				log(LOG_ERR, "%s: sppp ISO inp   : too many pad bytes!\n", ifd->ifd_name);
			m_freem(m);
			return 0;
		}
		m_adj(m, acf + plen + pad);
		sppp_input_hooks.iso_input(m);
		return 0;
	}
	switch (proto) {
	case 0x21:
	case 0x57:
	case 0x23:
	case 0x281:
	case 0x283:
		// Known protocols whose NCP is not open go silently.
		m_freem(m);
		return 0;
	default:
		// Only protocols outside the known ones are counted here, so the counter does not grow
		// while a peer sends data before its NCP is open.
		if (ifd->ifd_sppp != nullptr)
			ifd->ifd_sppp->in_unsupported++;
		m_freem(m);
		return 0;
	}
}

int sppp_ifl_input(struct ifl_t *rcv, struct mbuf *m)
{
	if (rcv == nullptr || rcv->ifl_dev == nullptr) {
		m_freem(m);
		return 0;
	}
	return sppp_input(rcv->ifl_dev, m);
}

SYSINIT(sppp_init, SI_SUB_CONFIGURE, SI_ORDER_ANY, sppp_sysinit, nullptr);

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, ppp, CTLFLAG_RW, nullptr, "PPP");
SYSCTL_INT(_net_link_ppp, OID_AUTO, sppp_max_intr_pkts, CTLFLAG_RW, &sppp_max_intr_pkts, 0, "");
SYSCTL_INT(_net_link_ppp, OID_AUTO, debug, CTLFLAG_RW, &ppp_debug, 0, "PPP debug option");
SYSCTL_INT(_net_link_ppp, OID_AUTO, loop_thresh, CTLFLAG_RW, &sppp_max_loop_cnt, 0, "");
SYSCTL_INT(_net_link_ppp, OID_AUTO, keepalive_throttle, CTLFLAG_RW, &ppp_keepalive_throttle, 0,
	   "PPP keepalive throttle option");
SYSCTL_INT(_net_link_ppp, OID_AUTO, cpu_idle_percent_threshold, CTLFLAG_RW, &ppp_cpu_idle_percent_threshold, 0,
	   "CPU idle percent threshold option");
