// ASIC interrupts: the fast handler masks what fired and queues the
// device's task on the "mpfe" queue; the task delivers events to the
// waiting threads and runs the soft reset that an error cause asks for,
// with the manager's processes held stopped around it.
#include "sys/dev/mpfe/mpfevar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/platform_hooks.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/shutdown.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/timetc.h"

// Indexed by unit, each entry is the bit that tolvarin_intr tests for that unit in the board's
// status byte. Positions 0 to 7 are usable; 255 or any other larger value keeps the unit from
// being serviced there.
uint8_t tolvarin_tarq_intr_bit_pos[12];

namespace {

constexpr int BR_WRITE = 2, BR_RW = 3;
// This is the union of the global bits in zelm_units below, and mpfe_pj_critical_irq_enable clears
// the same set through the complement 0xbdfe4e1f. A unit added to the table needs all three
// changed together.
constexpr uint32_t ZELM_CRIT = 0x4201b1e0;

void barrier(struct mpfe_softc *sc, int flags) { bus_space_barrier(sc->bst, sc->bsh, 0, 4, flags); }

uint32_t cause_reg(struct mpfe_softc *sc) { return mpfe_rd(sc, mpfe_reg(sc, MPFE_R_CAUSE)); }

// Event types in delivery order, with their summary bytes and counters.
struct ev_row {
	// The summary number goes through mpfe_bit to get the cause bit for the chip at hand, so one
	// table serves the different families. A null counter means the event is delivered without
	// being counted.
	uint8_t type;
	int summary;
	uint32_t mpfe_softc::*counter;
};
const ev_row ev_rows[] = {
	{MPFE_EV_RX, 3, &mpfe_softc::rx_intr_cnt},
	{MPFE_EV_TX, 4, &mpfe_softc::tx_intr_cnt},
	{MPFE_EV_MISC, 5, &mpfe_softc::misc_intr_cnt},
	{MPFE_EV_CAUSE2, 2, nullptr},
	{MPFE_EV_CAUSE1, 1, nullptr},
	{MPFE_EV_CAUSE0, 0, nullptr},
	{MPFE_EV_CAUSE7, 7, nullptr},
};

// Summaries 2, 3 and 4 are handled as one group: the fast handler masks all three when any of them
// fires.
uint32_t dma_bits(struct mpfe_softc *sc) { return mpfe_bit(sc, 2) | mpfe_bit(sc, 3) | mpfe_bit(sc, 4); }

void queue_task(struct mpfe_softc *sc)
{
	// An interrupt before the queue exists is left to the first wait that
	// arms the device: its causes stay in the accumulated bits.
	if (taskqueue_mpfe != nullptr)
		taskqueue_enqueue_fast(taskqueue_mpfe, &sc->intr_task);
}

// Every registered process, once: SIGSTOP, SIGCONT and friends.
void signal_all(struct mpfe_softc *sc, int sig, const char *only)
{
	// A null name in only selects the whole list; otherwise p_comm has to match exactly.
	struct mpfe_proc *mp;
	TAILQ_FOREACH(mp, &sc->procs, link)
	if (only == nullptr || strcmp(mp->p->p_comm, only) == 0)
		mpfe_psignal(mp->p, sig);
}

// The first registered thread of each process with this name.
template <typename F> void each_named_first_thread(struct mpfe_softc *sc, const char *name, F f)
{
	struct mpfe_proc *mp;
	TAILQ_FOREACH(mp, &sc->procs, link)
	{
		struct mpfe_thread *mt = TAILQ_FIRST(&mp->threads);
		if (mt != nullptr && strcmp(mp->p->p_comm, name) == 0)
			f(mt);
	}
}

// Disables both DMA queue groups and waits for them to drain; false when a
// wait ran out of its polls.
bool drain_queue(struct mpfe_softc *sc, int index, int &budget)
{
	// The low byte has to read zero before the queue counts as drained. The budget is the caller's
	// and is used up across calls: starting at 101 it allows 101 waits of 10 us, about 1 ms, and a
	// caller that passes the same variable again gets only what is left.
	while (mpfe_rd(sc, mpfe_reg(sc, index)) & 0xff) {
		if (budget-- <= 0)
			return false;
		DELAY(10);
	}
	return true;
}

// Polls a completed register until all bits of want are set; panics with
// msg after polls tries.
void poll_bits(struct mpfe_softc *sc, uint32_t addr, uint32_t want, int polls, const char *msg, int line)
{
	// The bits in want must be seen set in the same read. With 1001 polls and a 1 us pause the
	// limit is roughly a millisecond plus the register reads.
	for (int i = 0; i < polls; i++) {
		if ((mpfe_reg_read(sc, addr) & want) == want)
			return;
		DELAY(1);
	}
	// A line of 0 leaves the number out of the panic message.
	if (line != 0)
		panic("%s: too much wait %d \n", msg, line);
	panic("%s: too much wait \n", msg);
}

void acr_restore(struct mpfe_softc *sc, uint32_t v) { mpfe_acr_set(sc, v); }

void replay_training(struct mpfe_softc *sc, int first, int last)
{
	// Chips whose method table has no training routine skip the replay altogether.
	if (sc->method->serdes_train == nullptr)
		return;
	// Both ends are included, so last must stay below MPFE_NPORTS. Ports without saved parameters
	// are passed over, and the routine gets the port number shifted left by four: port 27 is
	// passed as 0x1b0.
	for (int n = first; n <= last; n++)
		if (sc->serdes[n].valid) {
			struct mpfe_serdes_params p = sc->serdes[n].params;
			sc->method->serdes_train(sc, &p, (uint32_t)n << 4, nullptr);
		}
}

void clear_port_causes(struct mpfe_softc *sc)
{
	// The values are thrown away; the reads themselves are the point. The 24 port blocks lie 0x400
	// apart, so port 2 is read at 0xa800820.
	for (int n = 0; n < 24; n++)
		(void)mpfe_reg_read(sc, 0xa800020 + n * 0x400);
}

const struct {
	int bit;
	const char *name;
} mpfe_bmintrs[] = {
	{20, "port rx full"}, {19, "mcast count below 0"}, {18, "mcast count above 63"}, {17, "wrong source port"},
	{16, "mcast count parity"}, {15, "ctlr mem parity"}, {14, "LL port2 parity"}, {13, "LL port1 parity"},
	{12, "aging done"}, {11, "global count OR"}, {10, "global count UR"}, {9, "xg count OR"}, {8, "xg count UR"},
	{7, "ge count OR"}, {6, "ge count UR"}, {5, "port count OR"}, {4, "port count UR"},
	{3, "global buf limit reached"}, {2, "aged pkt"}, {1, "empty clear"},
};
const struct {
	int bit;
	const char *name;
} mpfe_txqgintrs[] = {
	{10, "buffer full"}, {5, "txqptr fllram parity"}, {4, "txqdesc mem parity"}, {3, "descriptor full reached"},
	{2, "r/w to bad address"}, {1, "egress mirror drop"},
};

// BM_ERRORS leaves out bits 20, 12, 3 and 2 of the table above, so those conditions are neither
// counted nor treated as parity errors. TXQ_ERRORS covers all the rows of its table.
constexpr uint32_t BM_ERRORS = 0xffefeff2, TXQ_ERRORS = 0x43e;

} // namespace

// Runs from halt_callout and ends the counting window; the next parity reset then counts as the
// first one and starts the timer again.
void mpfe_reset_count_timeout(void *arg)
{
	auto *sc = static_cast<struct mpfe_softc *>(arg);
	sc->halt_window_cnt = 0;
}

// ---- fast handler

void mpfe_fast_intr(void *arg)
{
	auto *sc = static_cast<struct mpfe_softc *>(arg);
	uint32_t cause = cause_reg(sc);
	// The bits are kept here because the task runs later and may no longer find them in the cause
	// register; mpfe_intr ORs both together.
	sc->acc_cause = sc->acc_cause | cause;
	uint32_t g = sc->mask_shadow;
	uint16_t id = sc->devid;
	if (mpfe_is_zelm(id)) {
		if (cause & ZELM_CRIT) {
			// The critical paths write 0 to the hardware but leave mask_shadow alone, so the task
			// can still tell which causes were enabled and put them back.
			mpfe_write_mask(sc, 0);
			queue_task(sc);
			return;
		}
	} else if (mpfe_is_varnel1(id) || mpfe_is_varnel2(id)) {
		if (cause & (mpfe_bit(sc, 6) | mpfe_bit(sc, 8) | mpfe_bit(sc, 9))) {
			sc->soft_reset_pending = 1;
			mpfe_write_mask(sc, 0);
			queue_task(sc);
			return;
		}
	} else if (mpfe_is_tarq(id)) {
		if ((cause & mpfe_bit(sc, 10)) && mpfe_is_txdma_fifo_overrun(sc)) {
			// Latching the overrun makes the task's own call to mpfe_is_txdma_fifo_overrun return
			// 1, whatever the two status registers read by then.
			sc->tarq_overrun |= 1;
			mpfe_write_mask(sc, 0);
			queue_task(sc);
			return;
		}
	} else {
		panic("Invalid device on which fast interrupt was received");
	}
	// Only causes that fired lose their enable bit here, unlike the DMA group below, which is
	// masked as a whole. Without the masking the interrupt could fire again before the task has
	// run.
	for (int s : {5, 1, 0, 7})
		if (cause & mpfe_bit(sc, s))
			g &= ~mpfe_bit(sc, s);
	uint32_t d = cause & dma_bits(sc);
	if (d != 0) {
		sc->mask_shadow = g & ~dma_bits(sc);
		mpfe_write_mask(sc, sc->mask_shadow);
		// These causes are masked on every chip at once.
		for (struct mpfe_softc *o : mpfe_devs) {
			if (o == nullptr || o == sc || !o->attached)
				continue;
			o->mask_shadow &= ~dma_bits(o);
			mpfe_write_mask(o, o->mask_shadow);
		}
	} else {
		sc->mask_shadow = g;
		mpfe_write_mask(sc, g);
	}
	queue_task(sc);
}

void mpfe_sw_intr(void *arg, int)
{
	// The handler is reached through the softc, so the task works for whichever routine was
	// installed. The pending count is ignored, since one run collects the causes accumulated so
	// far.
	auto *sc = static_cast<struct mpfe_softc *>(arg);
	if (sc->handler != nullptr)
		sc->handler(sc);
}

// Step 3 of the task handler: each fired cause is masked and its waiters woken.
void mpfe_deliver_events(struct mpfe_softc *sc, uint32_t cause, uint32_t *mask)
{
	// The caller's mask loses the bit of each delivered cause, and the caller must store and write
	// the result afterwards. A cause that fired thus stays disabled once its waiters are woken,
	// until something enables it again.
	for (const ev_row &r : ev_rows) {
		uint32_t bit = mpfe_bit(sc, r.summary);
		if (!(cause & bit))
			continue;
		*mask &= ~bit;
		mpfe_process_evq(sc, r.type, bit);
		if (r.counter != nullptr)
			sc->*r.counter += 1;
	}
}

// ---- task handler

void mpfe_intr(struct mpfe_softc *sc)
{
	// Held through the whole task, including a soft reset; the tarq reset relies on this and locks
	// only the other cores.
	mtx_lock(&sc->mtx);
	uint32_t cause = cause_reg(sc) | sc->acc_cause;
	sc->acc_cause = 0;
	// Delivery works on this local copy, which becomes the shadow and the hardware mask only at
	// the end.
	uint32_t mask = sc->mask_shadow;
	uint16_t id = sc->devid;
	if (mpfe_is_zelm(id)) {
		if (cause & ZELM_CRIT) {
			uint32_t report[12];
			// Gathers the unit registers before deciding. A critical summary bit whose units show
			// none of their error bits leaves report[1] at 0, and the task then carries on with
			// normal delivery instead of panicking.
			if (mpfe_pj_clear_and_get_critical_irq(sc, cause & ZELM_CRIT, report) == 0 && report[1] > 0) {
				const char *dash = "-----------------------------------------------------------\n";
				printf("\n%s", dash);
				printf("mpfe%d CRITICAL ERROR %d interrupts occurred:\n", sc->unit, (int)report[1]);
				printf("%s", dash);
				printf("[Global Interrupt cause    = %08x]\n", report[0]);
				printf("%s", dash);
				printf("[BM-E     = %08x]\n", report[5]);
				printf("[BM-I     = %08x]\n", report[4]);
				printf("[DSU-E    = %08x]\n", report[3]);
				printf("[DSU-I    = %08x]\n", report[2]);
				printf("[ETC      = %08x]\n", report[6]);
				printf("[TXDMA    = %08x]\n", report[11]);
				printf("[TXD      = %08x]\n", report[7]);
				printf("[TXQ      = %08x]\n", report[8]);
				printf("[VOQ0     = %08x]\n", report[9]);
				printf("[VOQ1     = %08x]\n", report[10]);
				printf("%s", dash);
				// The hook is optional and is called just before the panic, after the report has
				// been printed.
				if (dogreset != nullptr)
					dogreset(0);
				panic("##### MPFE Fatal error occurred - need restart! - (%s) #####",
				    curthread->td_proc != nullptr ? curthread->td_proc->p_comm : "");
			}
		}
		if (cause & 0x10) {
			// This cause has no waiters in this path: the unit and device numbers are left in
			// globals along with the flag, and the cause is masked.
			mpfe_csu1_unit = sc->unit;
			mpfe_csu1_device = sc->devnum;
			mpfe_csu1_flag = 1;
			mask &= ~0x10u;
		}
	} else if (mpfe_is_varnel1(id)) {
		// A set polled_intr forces the reset with no cause present, which is how a reset can be
		// simulated.
		if ((cause & (mpfe_bit(sc, 6) | mpfe_bit(sc, 8) | mpfe_bit(sc, 9))) || sc->polled_intr) {
			sc->soft_reset_pending = 1;
			mask = sc->mask_shadow;
			mpfe_write_mask(sc, 0);
			mpfe_do_soft_reset(sc, 0);
			// DMA causes that were enabled are treated as fired, so that threads waiting for them
			// wake up after the reset instead of waiting for transfers that it ended. With RX
			// enabled and only summary 6 raised, RX waiters are still woken.
			cause |= mask & dma_bits(sc);
			if (cause & mpfe_bit(sc, 6))
				sc->crit6_cnt++;
			if (cause & mpfe_bit(sc, 8))
				sc->crit8_cnt++;
		}
	} else if (mpfe_is_varnel2(id)) {
		if ((cause & (mpfe_bit(sc, 6) | mpfe_bit(sc, 8))) || sc->polled_intr) {
			sc->soft_reset_pending = 1;
			mask = sc->mask_shadow;
			mpfe_write_mask(sc, 0);
			mpfe_do_soft_reset(sc, 0);
			if (cause & mpfe_bit(sc, 6))
				sc->crit6_cnt++;
			if (cause & mpfe_bit(sc, 8))
				sc->crit8_cnt++;
			if (cause & mpfe_bit(sc, 9))
				sc->bmem_intr_cnt++;
		}
	} else if (mpfe_is_tarq(id)) {
		if (((cause & mpfe_bit(sc, 10)) && mpfe_is_txdma_fifo_overrun(sc)) || sc->polled_intr) {
			// Returns early because the tarq reset delivers the events and writes the masks
			// itself, for this core as well as the others on the chip.
			mpfe_do_tarq_soft_reset(sc, cause);
			mtx_unlock(&sc->mtx);
			return;
		}
	} else {
		printf("error incorrect device mpfe_intr: intr 0x%08x on dev %d\n", cause, sc->unit);
		mtx_unlock(&sc->mtx);
		return;
	}
	// The soft-reset notification has no cause bit of its own: a thread
	// waiting only for it is woken here, or it would sleep past the reset.
	if (sc->soft_reset_pending)
		mpfe_process_evq(sc, MPFE_EV_SOFT_RESET, 0);
	// Comes after any reset, so woken threads find the chip already brought back up.
	mpfe_deliver_events(sc, cause, &mask);
	sc->mask_shadow = mask;
	mpfe_write_mask(sc, mask);
	mtx_unlock(&sc->mtx);
}

void tolvarin_intr(struct mpfe_softc *sc)
{
	(void)sc;
	// Stays 0 when no status hook is installed, and then no unit matches.
	uint8_t status = 0;
	if (ctlpld_vector[1] != nullptr)
		ctlpld_vector[1](&status);
	for (int u = 0; u < 12; u++) {
		struct mpfe_softc *d = mpfe_devs[u];
		if (d == nullptr)
			continue;
		mtx_lock(&d->mtx);
		uint8_t pos = tolvarin_tarq_intr_bit_pos[u];
		// The range check also keeps the shift within the byte. With pos 3 the status must contain
		// 0x08 for the unit to be looked at.
		if (pos != 255 && pos < 8 && (status & (1u << pos))) {
			uint32_t cause = cause_reg(d);
			uint32_t bit = mpfe_bit(d, 1);
			if (cause & bit) {
				d->mask_shadow &= ~bit;
				mpfe_process_evq(d, MPFE_EV_CAUSE1, bit);
			}
			// Written even if the cause bit was not set, so the hardware mask is brought in line
			// with the shadow for a unit whose status bit is up.
			mpfe_write_mask(d, d->mask_shadow);
		}
		mtx_unlock(&d->mtx);
	}
	if (ctlpld_vector[0] != nullptr)
		ctlpld_vector[0](nullptr);
}

// ---- tarq

int mpfe_is_txdma_fifo_overrun(struct mpfe_softc *sc)
{
	// Other families return 0 before these addresses are touched.
	if (!mpfe_is_tarq(sc->devid))
		return 0;
	barrier(sc, BR_RW);
	uint32_t a = mpfe_reg_read(sc, 0xf800180);
	uint32_t b = mpfe_reg_read(sc, 0xf800184);
	if (((a & 3) && (b & 0xdfff7fe)) || (sc->tarq_overrun & 1)) {
		// A hit has a side effect: the counter of each bit set in the second register goes up, so
		// calling this is more than a query.
		for (int i = 0; i < 32; i++)
			if (b & (1u << i))
				sc->tarq_or_cnt[i]++;
		return 1;
	}
	return 0;
}

// Resets a chip that several cores share, so it works in passes: quiesce the cores, reset through
// the master, restore registers, then deliver events. Called with sc->mtx held; each other core's
// mutex is taken only for its turn in a pass.
void mpfe_do_tarq_soft_reset(struct mpfe_softc *sc, uint32_t cause)
{
	barrier(sc, BR_RW);
	signal_all(sc, SIGSTOP, nullptr);
	// The traffic commands need a thread record to act for, and the first thread of an fwmd
	// process supplies it. With no such thread the stop and restart of traffic are both skipped.
	struct mpfe_thread *owner = nullptr;
	each_named_first_thread(sc, "fwmd", [&](struct mpfe_thread *mt) {
		if (owner == nullptr)
			owner = mt;
	});
	// The cores of this chip, by core number; core 0 is the master.
	struct mpfe_softc *cores[4] = {};
	for (struct mpfe_softc *d : mpfe_devs)
		if (d != nullptr && d->attached && mpfe_is_tarq(d->devid) && d->devnum == sc->devnum && d->core < 4)
			cores[d->core] = d;
	// Puts the calling core in its slot even if the loop above did not pick it up. sc->core must
	// be below 4.
	cores[sc->core] = sc;
	uint32_t saved_mask[4] = {}, saved_cause[4] = {}, saved_acr[4] = {}, saved_q[4] = {};
	bool stuck = false;
	// One budget covers group A of all the cores together, while group B gets a fresh one per
	// core. After the first timeout group B is no longer polled, as the outcome is already known.
	int budget_a = 101;
	for (int c = 0; c < 4; c++) {
		struct mpfe_softc *d = cores[c];
		if (d == nullptr)
			continue;
		if (d != sc)
			mtx_lock(&d->mtx);
		saved_mask[c] = d->mask_shadow;
		// The caller has already consumed this core's accumulated bits and passes them in cause;
		// the other cores' bits are collected here, before acc_cause is cleared.
		saved_cause[c] = d == sc ? cause : cause_reg(d) | d->acc_cause;
		d->acc_cause = 0;
		mpfe_write_mask(d, 0);
		(void)mpfe_reg_read(d, 0xf800180);
		(void)mpfe_reg_read(d, 0xf800184);
		saved_acr[c] = mpfe_rd(d, mpfe_reg(d, MPFE_R_ACR));
		saved_q[c] = mpfe_rd(d, mpfe_reg(d, MPFE_R_DMAQ_B));
		mpfe_wr(d, mpfe_reg(d, MPFE_R_DMAQ_A), 0xff00);
		mpfe_wr(d, mpfe_reg(d, MPFE_R_DMAQ_B), 0xff00);
		if (!drain_queue(d, MPFE_R_DMAQ_A, budget_a))
			stuck = true;
		int budget_b = 101;
		if (!stuck && !drain_queue(d, MPFE_R_DMAQ_B, budget_b))
			stuck = true;
		if (owner != nullptr)
			mpfe_traffic_cmd(d, owner, 1);
		if (d != sc)
			mtx_unlock(&d->mtx);
	}
	// Without a core 0 device the caller's own core stands in for the global register accesses.
	struct mpfe_softc *m = cores[0] != nullptr ? cores[0] : sc;
	mtx_lock(&m->adcr_mtx);
	// Bit 3 is held clear for the length of the reset and set again once the chip reports ready.
	mpfe_reg_write(m, 0x364, mpfe_reg_read(m, 0x364) & ~8u);
	uint32_t gctl = mpfe_reg_read(m, 0x58);
	// Clears bit 1 and sets bits 21 to 24. The untouched gctl is written back near the end, after
	// the cores have their registers again.
	uint32_t v = (gctl & ~(2u | 0x1e00000)) | 0x1e00000;
	mpfe_reg_write(m, 0x58, v);
	barrier(m, BR_WRITE);
	DELAY(10);
	mpfe_reg_write(m, 0x58, v | 0x10000);
	barrier(m, BR_RW);
	DELAY(100);
	int i = 0;
	// Bit 16 starts the reset and has to clear by itself. The index reaches 5001 only if it was
	// still set in all 5001 reads.
	for (; i < 5001 && (mpfe_reg_read(m, 0x58) & 0x10000); i++)
		DELAY(1);
	if (i == 5001)
		panic("%s: too much wait on soft-reset bit clear\n", "mpfe_do_tarq_soft_reset");
	for (struct mpfe_softc *d : cores) {
		if (d == nullptr)
			continue;
		mpfe_reg_write(d, 0x58, mpfe_reg_read(d, 0x58) & ~0x80000000u);
		barrier(d, BR_WRITE);
		DELAY(10);
	}
	int loops = 0;
	// Both bits of 0x6000 must be up on the master before registers are restored. The number of
	// waits is reported in the final log line as reset_loop.
	for (; loops < 1001 && (mpfe_reg_read(m, 0x5c) & 0x6000) != 0x6000; loops++)
		DELAY(1);
	if (loops == 1001)
		panic("%s: too much wait \n", "mpfe_do_tarq_soft_reset");
	mpfe_reg_write(m, 0x364, mpfe_reg_read(m, 0x364) | 8u);
	mtx_unlock(&m->adcr_mtx);
	for (int c = 0; c < 4; c++) {
		struct mpfe_softc *d = cores[c];
		if (d == nullptr)
			continue;
		if (d != sc)
			mtx_lock(&d->mtx);
		acr_restore(d, saved_acr[c]);
		if (owner != nullptr)
			mpfe_traffic_cmd(d, owner, 0);
		(void)mpfe_reg_read(d, 0xf800184);
		// Only the low byte goes back: a saved value of 0x0f03 is written as 0x03, so no high-byte
		// stop bits are replayed.
		mpfe_wr(d, mpfe_reg(d, MPFE_R_DMAQ_B), saved_q[c] & 0xff);
		if (d != sc)
			mtx_unlock(&d->mtx);
	}
	mtx_lock(&m->adcr_mtx);
	mpfe_reg_write(m, 0x58, gctl);
	mtx_unlock(&m->adcr_mtx);
	// Processes resume only after the cores have their completion registers and queues back,
	// because they could otherwise touch the chip in the middle of the reset.
	signal_all(sc, SIGCONT, nullptr);
	if (stuck)
		signal_all(sc, SIGKILL, "zfid");
	for (int c = 0; c < 4; c++) {
		struct mpfe_softc *d = cores[c];
		if (d == nullptr)
			continue;
		if (d != sc)
			mtx_lock(&d->mtx);
		d->tarq_overrun = 0;
		d->tarq_reset_cnt++;
		mpfe_write_mask(d, saved_mask[c]);
		// Adds the DMA causes that were enabled before the reset to those that fired, so DMA
		// waiters on every core found are woken even where nothing was raised.
		uint32_t dc = saved_cause[c] | (saved_mask[c] & dma_bits(d));
		uint32_t mask = saved_mask[c];
		mpfe_deliver_events(d, dc, &mask);
		d->mask_shadow = mask;
		mpfe_write_mask(d, mask);
		if (d != sc)
			mtx_unlock(&d->mtx);
	}
	log(LOG_ERR, "soft-reset completes: core generated = %d, reset_loop = %d\n", sc->core, loops);
}

// ---- varnel

void mpfe_do_soft_reset(struct mpfe_softc *sc, int oir)
{
	uint16_t id = sc->devid;
	sc->global_cfg_done = 0;
	barrier(sc, BR_RW);
	signal_all(sc, SIGSTOP, nullptr);
	uint32_t bm = 0, txq = 0, txq_wd = 0, txfifo = 0;
	if (!oir) {
		// The error registers are sampled before the reset, since the accounting at the end needs
		// the state that led to it.
		bm = mpfe_peek(sc, 0x3000040);
		txq = mpfe_peek(sc, 0x1800118);
		txq_wd = mpfe_peek(sc, 0x1800108);
		txfifo = mpfe_peek(sc, 0x7800024);
	}
	uint32_t acr = mpfe_rd(sc, mpfe_reg(sc, MPFE_R_ACR));
	uint32_t q = mpfe_rd(sc, mpfe_reg(sc, MPFE_R_DMAQ_B));
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMAQ_A), 0xff00);
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMAQ_B), 0xff00);
	bool stuck = false;
	int budget = 101;
	if (!drain_queue(sc, MPFE_R_DMAQ_A, budget))
		stuck = true;
	budget = 101;
	if (!drain_queue(sc, MPFE_R_DMAQ_B, budget))
		stuck = true;
	// Timing starts after the queues have drained, so reset_min, reset_max and reset_avg leave out
	// the drain.
	uint64_t start = tc_cpu_ticks();
	uint32_t saved_phy[MPFE_NPORTS] = {};
	// Set only when all four PHY accesses for a port succeeded; only those ports are written back
	// after the reset.
	bool phy_marked[MPFE_NPORTS] = {};
	mtx_lock(&sc->adcr_mtx);
	if (mpfe_is_varnel1(id) && sc->chip_rev == 1) {
		// The register mutex is released around the traffic command, and again around the PHY
		// accesses further down.
		mtx_unlock(&sc->adcr_mtx);
		each_named_first_thread(sc, "fwmd", [&](struct mpfe_thread *mt) { mpfe_traffic_cmd(sc, mt, 1); });
		mtx_lock(&sc->adcr_mtx);
		uint32_t gctl = mpfe_reg_read(sc, 0x58);
		mpfe_reg_write(sc, 0x58, gctl | 0x1e00000);
		barrier(sc, BR_WRITE);
		uint32_t saved_pc[24] = {};
		bool pc_saved[24] = {};
		if (sc->mode == 0xdb00) {
			for (int n = 0; n < 24; n++) {
				if (!(mpfe_reg_read(sc, 0xa800010 + n * 0x400) & 1))
					continue;
				saved_pc[n] = mpfe_reg_read(sc, 0xa80000c + n * 0x400);
				pc_saved[n] = true;
				// Clears bit 4 and sets bit 1, so 0x13 becomes 0x03. Only ports with bit 0 set in
				// their 0xa800010 register are changed, and pc_saved remembers which.
				mpfe_reg_write(sc, 0xa80000c + n * 0x400, (saved_pc[n] & ~0x12u) | 2);
			}
		}
		mtx_unlock(&sc->adcr_mtx);
		for (int n = 0; n < MPFE_NPORTS; n++) {
			struct mpfe_phy_record *r = sc->phys[n];
			if (r == nullptr)
				continue;
			uint32_t v = 0;
			bool ok = false;
			// Each access is made twice and the value from the second read is kept. PHY types
			// other than 1 and 2 leave ok false and are not touched.
			if (r->phy_type == 1) {
				ok = VeltrPhyPort10GSmiRegisterRead(sc, r->smi_addr, 0xfe35, 4, &v) == 0 &&
				    VeltrPhyPort10GSmiRegisterRead(sc, r->smi_addr, 0xfe35, 4, &v) == 0 &&
				    VeltrPhyPort10GSmiRegisterWrite(sc, r->smi_addr, 0xfe35, 4, 0x4005) == 0 &&
				    VeltrPhyPort10GSmiRegisterWrite(sc, r->smi_addr, 0xfe35, 4, 0x4005) == 0;
			} else if (r->phy_type == 2) {
				ok = VeltrPhyPort10GSmiRegisterRead(sc, r->smi_addr, 0, 1, &v) == 0 &&
				    VeltrPhyPort10GSmiRegisterRead(sc, r->smi_addr, 0, 1, &v) == 0 &&
				    VeltrPhyPort10GSmiRegisterWrite(sc, r->smi_addr, 0, 1, v & ~1u) == 0 &&
				    VeltrPhyPort10GSmiRegisterWrite(sc, r->smi_addr, 0, 1, v & ~1u) == 0;
			}
			saved_phy[n] = v;
			phy_marked[n] = ok;
		}
		mtx_lock(&sc->adcr_mtx);
		mpfe_reg_write(sc, 0x58, mpfe_reg_read(sc, 0x58) | 0x10000);
		barrier(sc, BR_RW);
		DELAY(100);
		// Waits for bits 17 and 18 to come up together; the saved port registers must not go back
		// before that.
		poll_bits(sc, 0x58, 0x60000, 1001, "mpfe_do_soft_reset", 0);
		if (sc->mode == 0xdb00)
			for (int n = 0; n < 24; n++)
				if (pc_saved[n])
					mpfe_reg_write(sc, 0xa80000c + n * 0x400, saved_pc[n]);
		mpfe_reg_write(sc, 0x58, gctl);
		barrier(sc, BR_WRITE);
	} else if (mpfe_is_varnel1(id)) {
		uint32_t gctl = mpfe_reg_read(sc, 0x58);
		// Clears bit 0 and sets bits 21 to 24: a gctl of 0x1 gives 0x01e00000, and the next write
		// adds bit 16 to start the reset.
		uint32_t v = (gctl & 0xfe1ffffe) | 0x1e00000;
		mpfe_reg_write(sc, 0x58, v);
		barrier(sc, BR_WRITE);
		DELAY(10);
		mpfe_reg_write(sc, 0x58, v | 0x10000);
		barrier(sc, BR_RW);
		DELAY(100);
		poll_bits(sc, 0x58, 0x60000, 1001, "mpfe_do_soft_reset", 0);
		mpfe_reg_write(sc, 0x58, gctl);
	} else if (mpfe_is_varnel2(id)) {
		if (sc->chip_rev == 2) {
			// Only the chip reset itself is skipped on this revision; stopping and restarting
			// processes, restoring registers and the error accounting still take place.
			log(LOG_ERR, "softreset for A1 not supported\n");
		} else {
			uint32_t gctl = mpfe_reg_read(sc, 0x58);
			mpfe_reg_write(sc, 0x58, (gctl & 0xfe1ffffe) | 0x1e00000);
			barrier(sc, BR_WRITE);
			DELAY(10);
			uint32_t up = mpfe_reg_read(sc, 0x28);
			for (int j = 0; j < 4; j++) {
				// Bits 26 to 29 of register 0x28 choose the block for each of four ports. For j =
				// 2 with bit 28 set, bit 0 is set at 0x8806a40; with it clear, bit 3 is set at
				// 0xa806804.
				uint32_t r = (up & (1u << (26 + j))) ? 0x8806240 + j * 0x400 : 0xa806004 + j * 0x400;
				uint32_t bit = (up & (1u << (26 + j))) ? 1u : 8u;
				mpfe_reg_write(sc, r, mpfe_reg_read(sc, r) | bit);
			}
			mpfe_reg_write(sc, 0x58, (gctl & 0xfe1efffe) | 0x1e10000);
			barrier(sc, BR_RW);
			DELAY(100);
			poll_bits(sc, 0x58, 0x60000, 1001, "mpfe_do_soft_reset", __LINE__);
			mpfe_reg_write(sc, 0x58, gctl);
		}
	}
	mtx_unlock(&sc->adcr_mtx);
	// Restores the completion register saved before the reset, ahead of the training and reads
	// that follow.
	acr_restore(sc, acr);
	if (mpfe_is_varnel1(id) && sc->chip_rev == 1) {
		each_named_first_thread(sc, "fwmd", [&](struct mpfe_thread *mt) { mpfe_traffic_cmd(sc, mt, 0); });
		if (sc->method->serdes_train_device != nullptr)
			sc->method->serdes_train_device(sc);
		replay_training(sc, 0, 27);
		clear_port_causes(sc);
		(void)mpfe_peek(sc, 0x8800014);
		(void)mpfe_peek(sc, 0x8803014);
		bool failed = false;
		for (int n = 0; n < MPFE_NPORTS; n++) {
			struct mpfe_phy_record *r = sc->phys[n];
			if (r == nullptr || !phy_marked[n])
				continue;
			uint32_t reg = r->phy_type == 1 ? 0xfe35 : 0, dev = r->phy_type == 1 ? 4 : 1;
			for (int k = 0; k < 2; k++)
				if (VeltrPhyPort10GSmiRegisterWrite(sc, r->smi_addr, reg, dev, saved_phy[n]) != 0)
					failed = true;
		}
		// One failed write on any port is enough, but the loop still tries the remaining ports
		// first.
		if (failed) {
			log(LOG_ERR, "parity error detected, 10ge workaround failed\n");
			signal_all(sc, SIGKILL, "kasmgr");
		}
	} else if (mpfe_is_varnel1(id)) {
		replay_training(sc, 24, 27);
		clear_port_causes(sc);
		(void)mpfe_peek(sc, 0x8800014);
		(void)mpfe_peek(sc, 0x8803014);
	} else if (mpfe_is_varnel2(id) && sc->chip_rev != 2) {
		replay_training(sc, 24, 27);
		clear_port_causes(sc);
		(void)mpfe_peek(sc, 0xa80fc20);
	}
	uint64_t end = tc_cpu_ticks();
	(void)mpfe_peek(sc, 0x3000040);
	(void)mpfe_peek(sc, 0x1800118);
	(void)mpfe_peek(sc, 0x1800108);
	// The queue enables return only after training and the clearing reads, so DMA does not start
	// on a half-restored chip.
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMAQ_B), q & 0xff);
	struct mpfe_proc *mp;
	TAILQ_FOREACH(mp, &sc->procs, link)
	{
		mpfe_psignal(mp->p, SIGCONT);
		if (stuck && strcmp(mp->p->p_comm, "zfid") == 0)
			mpfe_psignal(mp->p, SIGKILL);
		if (oir && strcmp(mp->p->p_comm, "fwmd") == 0)
			mpfe_psignal(mp->p, SIGKILL);
	}
	if (oir) {
		sc->uplink_oir_cnt++;
		return;
	}
	sc->soft_reset_cnt++;
	// Only rows from the two tables set this. Watchdog and FIFO overrun errors are logged and
	// counted but do not move the halt logic forward.
	bool parity = false;
	for (const auto &row : mpfe_bmintrs)
		if (bm & BM_ERRORS & (1u << row.bit)) {
			sc->bm_cnt[row.bit]++;
			parity = true;
		}
	if (bm & BM_ERRORS)
		log(LOG_ERR, "Buffer management parity error detected in mpfe%d, value %#x, re-init the PFE\n", sc->unit,
		    bm == 0x2001 ? 0 : bm);
	for (const auto &row : mpfe_txqgintrs)
		if (txq & TXQ_ERRORS & (1u << row.bit)) {
			sc->txq_cnt[row.bit]++;
			parity = true;
		}
	if (txq & 0x30)
		log(LOG_ERR, "Transmit Queue Descriptor parity error detected in mpfe%d, value %#x, re-init the PFE\n",
		    sc->unit, txq);
	for (int n = 0; n <= 28; n++) {
		uint32_t bit = 1u << n;
		// Watchdog bits are considered for ports 25 to 28 only.
		if (txq_wd & 0x1e000000 & bit) {
			sc->txq_wd_cnt[n]++;
			log(LOG_ERR, "Transmit Queue Watchdog detected on port: %d, in mpfe%d, re-init the PFE\n", n, sc->unit);
		}
		if (txfifo & 0x3ffffffe & bit) {
			sc->txfifo_or_cnt[n]++;
			log(LOG_ERR, "TxFIFO overrun detected on port:%d, in mpfe%d, re-init the PFE\n", n, sc->unit);
		}
	}
	// A tick counter that appears to have gone backwards gives no sample.
	if (end >= start) {
		uint32_t d = (uint32_t)(end - start);
		if (sc->reset_avg == 0) {
			sc->reset_min = sc->reset_max = sc->reset_avg = d;
		} else {
			if (d < sc->reset_min)
				sc->reset_min = d;
			if (d > sc->reset_max)
				sc->reset_max = d;
			// A running average weighted towards recent resets: 1000 followed by 2000 gives 1500,
			// and a further 1000 gives 1250. The sum is 64-bit so that it cannot overflow.
			sc->reset_avg = (uint32_t)(((uint64_t)sc->reset_avg + d) / 2);
		}
	}
	if (sc->polled_intr)
		log(LOG_ERR, "simulated intr\n");
	if (mpfe_is_varnel1(id) && parity && sc->halt_timer_sec != 0) {
		// The first parity reset opens the window and starts the timer. With a limit of 3 and a
		// timer of 60, the third such reset before the timer expires halts the system; a timer of
		// 0 turns this off.
		if (++sc->halt_window_cnt == 1)
			callout_reset(&sc->halt_callout, (int)(sc->halt_timer_sec * (uint32_t)hz), mpfe_reset_count_timeout, sc);
		if (sc->halt_window_cnt >= sc->halt_cnt_lim) {
			log(LOG_ERR, "%u mpfe soft resets within %u sec. ", sc->halt_window_cnt, sc->halt_timer_sec);
			log(LOG_ERR, "Halting system");
			rebooting = 1;
			shutdown_nice(RB_HALT);
		}
	}
}

// ---- zelm critical causes

namespace {

const struct {
	// The bit in the global cause that says this unit has something to report.
	uint32_t global;
	uint32_t cause, mask, errors;
	int slot;                       // index in the report
} zelm_units[] = {
	{0x00000040, 0x1600018, 0x160001c, 0x1c, 2},       // DSU-I
	{0x00000020, 0x1700018, 0x170001c, 0x1c, 3},       // DSU-E
	{0x00010000, 0x2100040, 0x2100044, 0xfeff2, 4},    // BM-I
	{0x00008000, 0x2200040, 0x2200044, 0xfeff2, 5},    // BM-E
	{0x00001000, 0x1000014, 0x1000020, 0x3ffffffe, 11}, // TXDMA
	{0x02000000, 0x1300008, 0x130000c, 0x700, 6},      // ETC
	{0x40000000, 0x2000098, 0x200009c, 0x1210, 7},     // TXD
	{0x00002000, 0x1100118, 0x110011c, 0x270, 8},      // TXQ
	{0x00000100, 0x1204004, 0x1204000, 0xc30, 9},      // VOQ0
	{0x00000080, 0x1284004, 0x1284000, 0xc30, 10},     // VOQ1
};

} // namespace

// Returns -1 without a report buffer, 1 when cause has no critical bit and 0 otherwise. The buffer
// must hold 12 words: word 0 is the critical cause, word 1 the count of units in error, and the
// rest are unit registers by slot.
int mpfe_pj_clear_and_get_critical_irq(struct mpfe_softc *sc, uint32_t cause, uint32_t *report)
{
	if (report == nullptr)
		return -1;
	memset(report, 0, 12 * sizeof(uint32_t));
	report[0] = cause & ZELM_CRIT;
	if (report[0] == 0)
		return 1;
	for (const auto &u : zelm_units) {
		if (!(cause & u.global))
			continue;
		uint32_t v = mpfe_peek(sc, u.cause);
		report[u.slot] = v;
		// Counts units, not bits: a DSU-I value of 0x1c adds one, while 0x20 is stored in the
		// report but adds nothing.
		if (v & u.errors)
			report[1]++;
	}
	return 0;
}

void mpfe_pj_critical_irq_enable(struct mpfe_softc *sc, int enable)
{
	// The report is only scratch space; the call reads out the causes of all units before their
	// masks change.
	uint32_t report[12];
	(void)mpfe_pj_clear_and_get_critical_irq(sc, ZELM_CRIT, report);
	for (const auto &u : zelm_units) {
		uint32_t v = mpfe_peek(sc, u.mask);
		// Only the error bits change, so other enables in the unit's mask register survive.
		mpfe_poke(sc, u.mask, enable ? v | u.errors : v & ~u.errors);
	}
	if (enable)
		sc->mask_shadow |= ZELM_CRIT;
	else
		sc->mask_shadow &= 0xbdfe4e1f;
	mpfe_write_mask(sc, sc->mask_shadow);
}
