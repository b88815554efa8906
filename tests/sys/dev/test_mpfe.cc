// The ASIC access device's refusals and bookkeeping, driven through its
// entry points on the board's simulated chip: bad ioctl arguments, mmap
// offsets, event registration and the wake-up that takes a thread off
// every wait list, the soft-reset notification reported once and waking
// a thread that waits for it alone, a polled error interrupt running a
// soft reset, and the SERDES trainings a chip stores for the reset to
// replay.
#include "sys/dev/mpfe/mpfevar.h"
#include "sys/errno.h"
#include "sys/platform_hooks.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "tests/ktest.h"

#define MPFE_IOCTL(name, value) inline constexpr u_long name = value;
#include "sys/sys/abi/mpfeio.def"
#undef MPFE_IOCTL

extern int mpfe_serdes_train_count;

namespace {

struct mpfe_softc *unit0()
{
	struct mpfe_softc *sc = mpfe_devs[0];
	return sc != nullptr && sc->attached && sc->cdev != nullptr ? sc : nullptr;
}

int ioctl(struct mpfe_softc *sc, u_long cmd, void *arg) { return mpfe_ioctl(sc->cdev, cmd, arg, 0, curthread); }

// The caller's thread registered on the device for the scope.
struct opened {
	struct mpfe_softc *sc;
	explicit opened(struct mpfe_softc *s) : sc(s) { mpfe_open(sc->cdev, 0, 0, curthread); }
	~opened() { mpfe_close(sc->cdev, 0, 0, curthread); }
	struct mpfe_thread *mt()
	{
		mtx_lock(&sc->mtx);
		struct mpfe_thread *t = mpfe_find_thread(sc, curthread, nullptr);
		mtx_unlock(&sc->mtx);
		return t;
	}
};

} // namespace

KTEST(Mpfe, TheBoardsChipAttachesAsUnitZero)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	KT_EXPECT_EQ(sc->devid, 0xddb4);
	KT_EXPECT_EQ(mpfe_chip_class(sc->devid), (uint32_t)MPFE_CLASS_VARNEL);
	KT_EXPECT_EQ(sc->chip_rev, 1u);
	KT_EXPECT_EQ(sc->halt_timer_sec, 30u);
	KT_EXPECT_EQ(sc->halt_cnt_lim, 3u);
	// The internal-bus bring-up unmasks the buffer-management causes only.
	KT_EXPECT_EQ(mpfe_peek(sc, 0x3000044), 0xffefeff2u);
	KT_EXPECT_TRUE(sc0 == sc);
}

// Each command with an argument it must refuse, by a registered caller.
KTEST(Mpfe, BadIoctlArgumentsAreRefused)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	opened o(sc);
	static struct mpfe_bulk_args b;
	struct row {
		const char *what;
		u_long cmd;
		uint32_t op, count, address;
		int error;
	};
	static const row bulk[] = {
		{"write with the read op", MPFE_IOCTL_BULK_WRITE, MPFE_OP_READ, 1, 0x100, EINVAL},
		{"read with the write op", MPFE_IOCTL_BULK_READ, MPFE_OP_WRITE, 1, 0x100, EINVAL},
		{"65 words", MPFE_IOCTL_BULK_READ, MPFE_OP_READ, MPFE_BULK_MAX + 1, 0x100, EINVAL},
		{"a count that wraps the address", MPFE_IOCTL_BULK_READ, MPFE_OP_READ, 0xffffffff, 0x100, EINVAL},
		{"the last word past the window", MPFE_IOCTL_BULK_READ, MPFE_OP_READ, 2, 0x3fffffc, EINVAL},
		{"an address past the window", MPFE_IOCTL_BULK_WRITE, MPFE_OP_WRITE, 1, 0xfffffffc, EINVAL},
		{"an unaligned address", MPFE_IOCTL_BULK_READ, MPFE_OP_READ, 1, 0x102, EINVAL},
		{"64 words at the window's end", MPFE_IOCTL_BULK_READ, MPFE_OP_READ, 64, 0x4000000 - 256, 0},
		{"no words anywhere", MPFE_IOCTL_BULK_READ, MPFE_OP_READ, 0, 0xfffffff0, 0},
	};
	for (const row &r : bulk) {
		memset(&b, 0, sizeof b);
		b.op = r.op;
		b.count = r.count;
		b.address = r.address;
		int error = ioctl(sc, r.cmd, &b);
		if (error != r.error || (r.error != 0 && b.address != r.address))
			printf("    case: %s\n", r.what);
		KT_EXPECT_EQ(error, r.error);
		if (r.error != 0)
			KT_EXPECT_EQ(b.address, r.address);
	}
	struct mpfe_addr_completion ac = {4, 0x12, 0xee};
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_SET_ADDR_COMPLETION, &ac), EINVAL);
	KT_EXPECT_EQ(ac.lane, 0xee);
	struct mpfe_phy_record pr = {MPFE_PHY_STORE, 1, 0, MPFE_NPORTS, 7};
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_PHY_RECORD, &pr), EINVAL);
	pr.port = 0xffffffff;
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_PHY_RECORD, &pr), EINVAL);
	uint32_t none = 0x100;           // only the low byte names types
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_EVENT_REGISTER, &none), EINVAL);
	KT_EXPECT_EQ(ioctl(sc, 0x20007a7f, nullptr), ENOTTY);
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_GET_MEM_ADDR, &none), ENXIO);
	// This chip has no port-enable routine.
	struct mpfe_port_enable pe = {1, 3, 0};
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_PORT_ENABLE, &pe), ENODEV);
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_CLEANUP_REGISTER, nullptr), EINVAL);
}

KTEST(Mpfe, CommandsThatNeedARegisteredCallerRefuseOthers)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	uint32_t arg = MPFE_EV_RX;
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_EVENT_REGISTER, &arg), ENOMEM);
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_DMA_STOP_ON_CLOSE, nullptr), ENOMEM);
	arg = 1;
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_TRAFFIC_STOP, &arg), ENOMEM);
	KT_EXPECT_EQ(mpfe_poll(sc->cdev, POLLIN, curthread), POLLERR);
	// A close by a stranger changes nothing.
	KT_EXPECT_EQ(mpfe_close(sc->cdev, 0, 0, curthread), 0);
}

KTEST(Mpfe, MmapOffsetsByRegion)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	struct row {
		uint32_t offset;
		int error;
		vm_paddr_t pa;
	};
	const row rows[] = {
		{MPFE_MMAP_REGION(MPFE_MMAP_REGS) | 0x1000, 0, sc->reg_pa + 0x1000},
		{MPFE_MMAP_REGION(MPFE_MMAP_REGS) | 0x3fff000, 0, sc->reg_pa + 0x3fff000},
		{MPFE_MMAP_REGION(MPFE_MMAP_REGS) | 0x4000000, EFAULT, 0},
		{MPFE_MMAP_REGION(MPFE_MMAP_REGS) | 0x10, EINVAL, 0},
		{MPFE_MMAP_REGION(MPFE_MMAP_MEM), EINVAL, 0},         // no second window
		{MPFE_MMAP_REGION(MPFE_MMAP_SOCREGS), 0, 0xf1020000},
		{MPFE_MMAP_REGION(MPFE_MMAP_SOCREGS) | 0x1000, EFAULT, 0},
		{0x40000000, EINVAL, 0},
		{0xfffff000, EINVAL, 0},
	};
	for (const row &r : rows) {
		vm_paddr_t pa = 0;
		int error = mpfe_mmap(sc->cdev, r.offset, &pa, 0);
		if (error != r.error || (r.error == 0 && pa != r.pa))
			printf("    offset %#x\n", r.offset);
		KT_EXPECT_EQ(error, r.error);
		if (r.error == 0)
			KT_EXPECT_EQ(pa, r.pa);
	}
}

// 0xFF gives eight entries in bit order; a new registration replaces
// the old, whose armed entries leave their wait lists.
KTEST(Mpfe, RegistrationReplacesAndAWakeUpUnlinksTheWholeThread)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	opened o(sc);
	uint32_t all = 0xff;
	KT_ASSERT_EQ(ioctl(sc, MPFE_IOCTL_EVENT_REGISTER, &all), 0);
	struct mpfe_thread *mt = o.mt();
	KT_ASSERT_TRUE(mt != nullptr);
	KT_ASSERT_EQ(mt->nevents, 8);
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(mt->events[i].type, 1u << i);
	uint32_t saved_mask = sc->mask_shadow;
	mtx_lock(&sc->mtx);
	mpfe_insert_evq(sc, mt);
	bool all_linked = true;
	for (int i = 0; i < 8; i++)
		all_linked = all_linked && mt->events[i].linked;
	mtx_unlock(&sc->mtx);
	KT_EXPECT_TRUE(all_linked);
	// Arming unmasks exactly the causes waited for.
	KT_EXPECT_TRUE((sc->mask_shadow & (mpfe_bit(sc, 3) | mpfe_bit(sc, 4))) == (mpfe_bit(sc, 3) | mpfe_bit(sc, 4)));

	uint32_t two = MPFE_EV_TX | MPFE_EV_RX;
	KT_ASSERT_EQ(ioctl(sc, MPFE_IOCTL_EVENT_REGISTER, &two), 0);
	KT_EXPECT_EQ(mt->nevents, 2);
	for (int t = 0; t < MPFE_NEVTYPES; t++)
		KT_EXPECT_TRUE(TAILQ_EMPTY(&sc->waits[t]));

	// Woken for receive: off the transmit list too.
	mtx_lock(&sc->mtx);
	mpfe_insert_evq(sc, mt);
	KT_EXPECT_FALSE(TAILQ_EMPTY(&sc->waits[0]));
	mpfe_process_evq(sc, MPFE_EV_RX, mpfe_bit(sc, 3));
	bool off = TAILQ_EMPTY(&sc->waits[0]) && TAILQ_EMPTY(&sc->waits[1]) && !mt->events[0].linked &&
	    !mt->events[1].linked;
	sc->mask_shadow = saved_mask;
	mpfe_write_mask(sc, saved_mask);
	mtx_unlock(&sc->mtx);
	KT_EXPECT_TRUE(off);
}

KTEST(Mpfe, TheSoftResetNotificationIsReportedOnce)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	opened o(sc);
	uint32_t t = MPFE_EV_SOFT_RESET;
	KT_ASSERT_EQ(ioctl(sc, MPFE_IOCTL_EVENT_REGISTER, &t), 0);
	sc->soft_reset_pending = 1;
	KT_EXPECT_EQ(mpfe_poll(sc->cdev, POLLRDBAND, curthread), POLLIN | POLLRDBAND);
	KT_EXPECT_EQ(sc->soft_reset_pending, 0);
	// Pending again, asked with POLLIN: reported and left pending.
	sc->soft_reset_pending = 1;
	KT_EXPECT_EQ(mpfe_poll(sc->cdev, POLLIN, curthread), POLLIN | POLLRDNORM);
	KT_EXPECT_EQ(sc->soft_reset_pending, 1);
	KT_EXPECT_EQ(mpfe_poll(sc->cdev, POLLOUT, curthread), 0);
	sc->soft_reset_pending = 0;
}

KTEST(Mpfe, CallerWordsAndPhyRecords)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	struct mpfe_user_words uw = {MPFE_OP_WRITE, 0x11, 0x22};
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_USER_WORDS, &uw), 0);
	uw = {MPFE_OP_READ, 0, 0};
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_USER_WORDS, &uw), 0);
	KT_EXPECT_EQ(uw.a, 0x11u);
	KT_EXPECT_EQ(uw.b, 0x22u);
	struct mpfe_phy_record pr = {MPFE_PHY_STORE, 2, 0, 27, 9};
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_PHY_RECORD, &pr), 0);
	KT_ASSERT_TRUE(sc->phys[27] != nullptr);
	KT_EXPECT_EQ(sc->phys[27]->smi_addr, 9u);
	pr.op = 0;
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_PHY_RECORD, &pr), 0);
	KT_EXPECT_TRUE(sc->phys[27] == nullptr);
}

// Mode 2 on a gigabit port and mode 5 on this chip are not handled and
// store nothing; a mode 1 training of port 5 stores its record.
KTEST(Mpfe, TrainingsStoreWhatTheyCarryOut)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	struct mpfe_serdes_saved saved[MPFE_NPORTS];
	memcpy(saved, sc->serdes, sizeof saved);
	memset(sc->serdes, 0, sizeof sc->serdes);
	struct mpfe_serdes_params p = {10, 0, 2, 0};
	int before = mpfe_serdes_train_count;
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_SERDES_TRAIN, &p), 0);
	KT_EXPECT_EQ(sc->serdes[10].valid, 0);
	p = {25, 0, 5, 0};
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_SERDES_TRAIN, &p), 0);
	KT_EXPECT_EQ(sc->serdes[25].valid, 0);
	p = {MPFE_NPORTS, 0, 1, 0};
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_SERDES_TRAIN, &p), 0);
	KT_EXPECT_EQ(mpfe_serdes_train_count, before);
	p = {5, 1, 1, 0};
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_SERDES_TRAIN, &p), 0);
	KT_EXPECT_EQ(sc->serdes[5].valid, 1);
	KT_EXPECT_EQ(sc->serdes[5].params.option, 1u);
	KT_EXPECT_EQ(mpfe_peek(sc, 0xa80000c + 5 * 0x400), 0xb0e4u);
	KT_EXPECT_EQ(sc->global_cfg_done, 1u);
	// The option flag chose the internal-bus global configuration's pair.
	KT_EXPECT_EQ(mpfe_peek(sc, 0x28), 0x4d000000u);
	memcpy(sc->serdes, saved, sizeof saved);
}

// A polled error interrupt on this chip resets it: counted, the global
// configuration to be run again, the queue command register restored.
KTEST(Mpfe, APolledInterruptRunsASoftReset)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	uint32_t resets = sc->soft_reset_cnt;
	sc->global_cfg_done = 1;
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMAQ_B), 0x05);
	uint32_t mask = sc->mask_shadow;
	uint32_t arg = 0;
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_POLL_INTR, &arg), 0);
	KT_EXPECT_EQ(sc->soft_reset_cnt, resets + 1);
	KT_EXPECT_EQ(sc->global_cfg_done, 0u);
	KT_EXPECT_EQ(sc->polled_intr, 0);
	KT_EXPECT_EQ(mpfe_rd(sc, mpfe_reg(sc, MPFE_R_DMAQ_B)) & 0xff, 0x05u);
	KT_EXPECT_EQ(sc->mask_shadow, mask);
	KT_EXPECT_EQ(sc->soft_reset_pending, 1);
	sc->soft_reset_pending = 0;
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMAQ_B), 0xff00);
}

uint16_t mpfe_pci_get_mpfe_id_bus(uint8_t bus);

namespace {

// A chip of another family over the board's register window: the device
// record alone, on a node of its own, outside the unit table.
struct fake_chip {
	struct mpfe_softc sc;
	struct cdev cdev;
	fake_chip(uint16_t devid, uint32_t rev)
	{
		struct mpfe_softc *u = unit0();
		memset(&sc, 0, sizeof sc);
		memset(&cdev, 0, sizeof cdev);
		sc.dev = u->dev;
		sc.bst = u->bst;
		sc.bsh = u->bsh;
		sc.reg_res = u->reg_res;
		sc.reg_size = u->reg_size;
		sc.reg_pa = u->reg_pa;
		sc.method = u->method;
		sc.devid = devid;
		sc.mode = devid;
		sc.chip_rev = rev;
		sc.unit = 99;
		sc.halt_timer_sec = 30;
		sc.halt_cnt_lim = 100;
		mtx_init(&sc.mtx, "ktmpfe", nullptr, MTX_DEF | MTX_RECURSE);
		mtx_init(&sc.adcr_mtx, "ktmpfe_adcr", nullptr, MTX_DEF | MTX_RECURSE);
		callout_init(&sc.halt_callout, CALLOUT_MPSAFE);
		TAILQ_INIT(&sc.procs);
		for (auto &w : sc.waits)
			TAILQ_INIT(&w);
		sc.cdev = &cdev;
		cdev.si_drv1 = &sc;
	}
	~fake_chip()
	{
		callout_stop(&sc.halt_callout);
		mtx_destroy(&sc.adcr_mtx);
		mtx_destroy(&sc.mtx);
	}
};

struct re_type_as {
	uint32_t saved;
	explicit re_type_as(uint32_t t) : saved(qzv_re_type) { qzv_re_type = t; }
	~re_type_as() { qzv_re_type = saved; }
};

uint32_t varnel_port(int n) { return n < 24 ? 0xa800000 + n * 0x400 : 0x8800000 + n * 0x400; }

} // namespace

// A varnel error reset whose buffer-management value is 0x2001: counted in
// bit 13 and as a parity reset in the halt window, which its callout ends;
// a halt timer of 0 keeps no window.
KTEST(Mpfe, ParityResetsFillTheHaltWindow)
{
	KT_ASSERT_TRUE(unit0() != nullptr);
	fake_chip f(0xdb00, 2);
	mpfe_poke(&f.sc, 0x3000040, 0x2001);
	mpfe_poke(&f.sc, 0x1800108, 1u << 25);
	uint32_t arg = 0;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_POLL_INTR, &arg, 0, curthread), 0);
	KT_EXPECT_EQ(f.sc.soft_reset_cnt, 1u);
	KT_EXPECT_EQ(f.sc.bm_cnt[13], 1u);
	KT_EXPECT_EQ(f.sc.bm_cnt[0], 0u);
	KT_EXPECT_EQ(f.sc.txq_wd_cnt[25], 1u);
	KT_EXPECT_EQ(f.sc.halt_window_cnt, 1u);
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_POLL_INTR, &arg, 0, curthread), 0);
	KT_EXPECT_EQ(f.sc.halt_window_cnt, 2u);
	KT_EXPECT_EQ(f.sc.bm_cnt[13], 2u);
	mpfe_reset_count_timeout(&f.sc);
	KT_EXPECT_EQ(f.sc.halt_window_cnt, 0u);
	f.sc.halt_timer_sec = 0;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_POLL_INTR, &arg, 0, curthread), 0);
	KT_EXPECT_EQ(f.sc.soft_reset_cnt, 3u);
	KT_EXPECT_EQ(f.sc.halt_window_cnt, 0u);
	// No parity bit: a reset outside the window.
	f.sc.halt_timer_sec = 30;
	mpfe_poke(&f.sc, 0x3000040, 0);
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_POLL_INTR, &arg, 0, curthread), 0);
	KT_EXPECT_EQ(f.sc.halt_window_cnt, 0u);
	mpfe_poke(&f.sc, 0x1800108, 0);
}

// A mode change resets the chip as an OIR: counted apart, never in the
// halt window, the mode's registers written.
KTEST(Mpfe, AModeChangeIsAnOirReset)
{
	KT_ASSERT_TRUE(unit0() != nullptr);
	fake_chip f(0xdb00, 2);
	mpfe_poke(&f.sc, 0x3000040, 0x2001);
	uint32_t arg = 0xdb01 | 1u << 16;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_SET_MODE, &arg, 0, curthread), 0);
	KT_EXPECT_EQ(arg, 0xdb01u);
	KT_EXPECT_EQ(f.sc.mode, 0xdb01u);
	KT_EXPECT_EQ(f.sc.uplink_oir_cnt, 1u);
	KT_EXPECT_EQ(f.sc.soft_reset_cnt, 0u);
	KT_EXPECT_EQ(f.sc.halt_window_cnt, 0u);
	KT_EXPECT_EQ(f.sc.bm_cnt[13], 0u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x9c), 1u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x780006c) & 0xf, 0xcu);
	KT_EXPECT_EQ(f.sc.soft_reset_pending, 1);
	KT_EXPECT_EQ(f.sc.reset_in_progress, 0);
	// The same mode again: nothing but the wake-up.
	f.sc.reset_in_progress = 1;
	arg = 0xdb01;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_SET_MODE, &arg, 0, curthread), 0);
	KT_EXPECT_EQ(f.sc.uplink_oir_cnt, 1u);
	KT_EXPECT_EQ(f.sc.reset_in_progress, 0);
	mpfe_poke(&f.sc, 0x3000040, 0);
}

// Varnel traffic stop saves and disables the ports and the start puts them
// back; a thread's last close restarts what it stopped, except on the RE
// types that keep traffic stopped.
KTEST(Mpfe, TrafficStopAndStartOnVarnel)
{
	KT_ASSERT_TRUE(unit0() != nullptr);
	for (uint32_t re : {69u, 84u}) {
		re_type_as as(re);
		fake_chip f(0xdb00, 2);
		for (int n = 0; n < MPFE_NPORTS; n++)
			mpfe_poke(&f.sc, varnel_port(n), 0x40 | (n & 1));
		mpfe_open(&f.cdev, 0, 0, curthread);
		uint32_t stop = 1;
		KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_TRAFFIC_STOP, &stop, 0, curthread), 0);
		KT_EXPECT_EQ(f.sc.traffic_stopped, 1);
		bool stopped = true, saved = true;
		for (int n = 0; n < MPFE_NPORTS; n++) {
			stopped = stopped && mpfe_peek(&f.sc, varnel_port(n)) == 0x40u;
			saved = saved && f.sc.port_ctl[n] == (0x40u | (n & 1));
		}
		KT_EXPECT_TRUE(stopped);
		KT_EXPECT_TRUE(saved);
		mpfe_close(&f.cdev, 0, 0, curthread);
		bool restarted = true;
		for (int n = 0; n < MPFE_NPORTS; n++)
			restarted = restarted && mpfe_peek(&f.sc, varnel_port(n)) == (0x40u | (n & 1));
		if (re == 69) {
			KT_EXPECT_EQ(f.sc.traffic_stopped, 0);
			KT_EXPECT_TRUE(restarted);
		} else {
			KT_EXPECT_EQ(f.sc.traffic_stopped, 1);
			KT_EXPECT_FALSE(restarted);
		}
		KT_EXPECT_TRUE(TAILQ_EMPTY(&f.sc.procs));
	}
}

// On the fixed-behaviour RE types a port enable while traffic is stopped
// changes only the saved word; the start applies it.
KTEST(Mpfe, APortEnabledWhileStoppedComesUpAtTheStart)
{
	KT_ASSERT_TRUE(unit0() != nullptr);
	re_type_as as(91);
	fake_chip f(0xdb00, 2);
	for (int n = 0; n < MPFE_NPORTS; n++) {
		mpfe_poke(&f.sc, varnel_port(n), 0x40);
		f.sc.port_ctl[n] = 0x40;
	}
	mpfe_open(&f.cdev, 0, 0, curthread);
	uint32_t stop = 1;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_TRAFFIC_STOP, &stop, 0, curthread), 0);
	struct mpfe_port_enable pe = {1, 3, 0};
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_PORT_ENABLE, &pe, 0, curthread), 0);
	KT_EXPECT_EQ(f.sc.port_ctl[3], 0x41u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, varnel_port(3)), 0x40u);
	pe.port = MPFE_NPORTS;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_PORT_ENABLE, &pe, 0, curthread), EINVAL);
	stop = 0;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_TRAFFIC_STOP, &stop, 0, curthread), 0);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, varnel_port(3)), 0x41u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, varnel_port(4)), 0x40u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, varnel_port(27)), 0x40u);   // the uplinks too on type 91
	KT_EXPECT_EQ(f.sc.traffic_stopped, 0);
	mpfe_close(&f.cdev, 0, 0, curthread);
}

KTEST(Mpfe, TarqOverrunsAreCountedPerPort)
{
	KT_ASSERT_TRUE(unit0() != nullptr);
	fake_chip f(0xe041, 2);
	mpfe_poke(&f.sc, 0xf800180, 1);
	mpfe_poke(&f.sc, 0xf800184, 0x6);
	KT_EXPECT_EQ(mpfe_is_txdma_fifo_overrun(&f.sc), 1);
	KT_EXPECT_EQ(f.sc.tarq_or_cnt[1], 1u);
	KT_EXPECT_EQ(f.sc.tarq_or_cnt[2], 1u);
	KT_EXPECT_EQ(f.sc.tarq_or_cnt[0], 0u);
	mpfe_poke(&f.sc, 0xf800180, 0);
	KT_EXPECT_EQ(mpfe_is_txdma_fifo_overrun(&f.sc), 0);
	fake_chip v(0xdb00, 2);
	KT_EXPECT_EQ(mpfe_is_txdma_fifo_overrun(&v.sc), 0);
	mpfe_poke(&f.sc, 0xf800184, 0);
}

KTEST(Mpfe, ZelmCriticalReport)
{
	KT_ASSERT_TRUE(unit0() != nullptr);
	fake_chip f(0xc340, 0);
	uint32_t report[12];
	KT_EXPECT_EQ(mpfe_pj_clear_and_get_critical_irq(&f.sc, 0x40, nullptr), -1);
	KT_EXPECT_EQ(mpfe_pj_clear_and_get_critical_irq(&f.sc, 0x10, report), 1);
	mpfe_poke(&f.sc, 0x1600018, 0x4);       // DSU-I, an error bit
	mpfe_poke(&f.sc, 0x2200040, 0x1);       // BM-E, no error bit
	KT_EXPECT_EQ(mpfe_pj_clear_and_get_critical_irq(&f.sc, 0x40 | 0x8000 | 0x10, report), 0);
	KT_EXPECT_EQ(report[0], 0x8040u);
	KT_EXPECT_EQ(report[1], 1u);
	KT_EXPECT_EQ(report[2], 0x4u);
	KT_EXPECT_EQ(report[5], 0x1u);
	mpfe_poke(&f.sc, 0x1600018, 0);
	mpfe_poke(&f.sc, 0x2200040, 0);
}

KTEST(Mpfe, DeviceNumbersByBus)
{
	struct row {
		uint32_t re;
		uint8_t bus;
		uint16_t devnum;
	};
	static const row rows[] = {
		{84, 9, 3}, {84, 18, 4}, {84, 12, 0xffff}, {85, 6, 0}, {96, 19, 5}, {100, 7, 4}, {72, 12, 1},
		{72, 15, 1}, {72, 9, 2}, {130, 5, 0}, {90, 11, 0}, {107, 8, 3}, {111, 9, 2}, {159, 4, 1}, {69, 3, 0xffff},
	};
	for (const row &r : rows) {
		re_type_as as(r.re);
		uint16_t got = mpfe_pci_get_mpfe_id_bus(r.bus);
		if (got != r.devnum)
			printf("    RE type %u bus %u\n", r.re, r.bus);
		KT_EXPECT_EQ(got, r.devnum);
	}
}

namespace {
int kt_shutdown_hook_calls;
void kt_shutdown_hook(void *) { kt_shutdown_hook_calls++; }
} // namespace

// An exiting process's records go, and its cleanup entry asks the
// control logic to shut the interfaces down, once.
KTEST(Mpfe, ProcessExitReleasesRecordsAndRunsItsCleanup)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	mpfe_open(sc->cdev, 0, 0, curthread);
	mpfe_open(sc->cdev, 0, 0, curthread);
	uint32_t action = 1;
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_CLEANUP_REGISTER, &action), 0);
	void (*saved)(void *) = ctlpld_vector[2];
	ctlpld_vector[2] = kt_shutdown_hook;
	kt_shutdown_hook_calls = 0;
	mpfe_cleanup(nullptr, curthread->td_proc);
	KT_EXPECT_EQ(kt_shutdown_hook_calls, 1);
	mtx_lock(&sc->mtx);
	bool gone = mpfe_find_thread(sc, curthread, nullptr) == nullptr;
	mtx_unlock(&sc->mtx);
	KT_EXPECT_TRUE(gone);
	mpfe_cleanup(nullptr, curthread->td_proc);
	KT_EXPECT_EQ(kt_shutdown_hook_calls, 1);
	ctlpld_vector[2] = saved;
	// Closes after the exit's release find nothing.
	KT_EXPECT_EQ(mpfe_close(sc->cdev, 0, 0, curthread), 0);
}

// Every entry of an exiting process goes with it, the first one's action
// run once: one left behind ran again at the exit of a later process that
// had the same record address, and stayed allocated for good.
KTEST(Mpfe, ProcessExitTakesEveryCleanupEntry)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	void (*saved)(void *) = ctlpld_vector[2];
	ctlpld_vector[2] = kt_shutdown_hook;
	const struct {
		uint32_t first, second;
		int calls;
	} cases[] = {{1, 1, 1}, {1, 0, 1}, {0, 1, 0}};
	for (const auto &c : cases) {
		uint32_t a = c.first, b = c.second;
		KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_CLEANUP_REGISTER, &a), 0);
		KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_CLEANUP_REGISTER, &b), 0);
		kt_shutdown_hook_calls = 0;
		mpfe_cleanup(nullptr, curthread->td_proc);
		KT_EXPECT_EQ(kt_shutdown_hook_calls, c.calls);
		mpfe_cleanup(nullptr, curthread->td_proc);
		KT_EXPECT_EQ(kt_shutdown_hook_calls, c.calls);
	}
	ctlpld_vector[2] = saved;
}

// The tarq reset of a chip whose only present core is the interrupted one:
// its queues drained and given back, its mask put back, counted once.
KTEST(Mpfe, ATarqResetOfOneCore)
{
	KT_ASSERT_TRUE(unit0() != nullptr);
	fake_chip f(0xe041, 2);
	f.sc.devnum = 7;
	f.sc.mask_shadow = 0x800a000;
	f.sc.tarq_overrun = 1;
	mpfe_wr(&f.sc, mpfe_reg(&f.sc, MPFE_R_DMAQ_B), 0x0f);
	uint32_t arg = 0;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_POLL_INTR, &arg, 0, curthread), 0);
	KT_EXPECT_EQ(f.sc.tarq_reset_cnt, 1u);
	KT_EXPECT_EQ(f.sc.soft_reset_cnt, 0u);
	KT_EXPECT_EQ(f.sc.tarq_overrun, 0);
	KT_EXPECT_EQ(f.sc.mask_shadow, 0x800a000u);
	KT_EXPECT_EQ(mpfe_rd(&f.sc, mpfe_reg(&f.sc, MPFE_R_DMAQ_B)) & 0xff, 0x0fu);
	// The master's global control word is back as it was, reset bit clear.
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x58) & 0x10000, 0u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x364) & 8, 8u);
	mpfe_wr(&f.sc, mpfe_reg(&f.sc, MPFE_R_DMAQ_B), 0xff00);
	mpfe_write_mask(&f.sc, 0);
}

// A revision 1 varnel reset in mode 0xDB00: the enabled ports' control
// words are changed for the reset and written back after it, and a stored
// 10-gigabit PHY record is worked around through the SMI.
KTEST(Mpfe, ARevisionOneVarnelResetKeepsThePortControlWords)
{
	KT_ASSERT_TRUE(unit0() != nullptr);
	fake_chip f(0xdb00, 1);
	mpfe_poke(&f.sc, 0xa800010 + 2 * 0x400, 1);      // port 2 up
	mpfe_poke(&f.sc, 0xa80000c + 2 * 0x400, 0x13);
	mpfe_poke(&f.sc, 0xa800010 + 3 * 0x400, 0);      // port 3 down
	mpfe_poke(&f.sc, 0xa80000c + 3 * 0x400, 0x11);
	struct mpfe_phy_record pr = {MPFE_PHY_STORE, 1, 0, 26, 5};
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_PHY_RECORD, &pr, 0, curthread), 0);
	uint32_t arg = 0;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_POLL_INTR, &arg, 0, curthread), 0);
	KT_EXPECT_EQ(f.sc.soft_reset_cnt, 1u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0xa80000c + 2 * 0x400), 0x13u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0xa80000c + 3 * 0x400), 0x11u);
	// The SMI's last command was the restoring write of device 4 register 0xFE35.
	uint32_t mgmt = mpfe_peek(&f.sc, 0x1cc0000);
	KT_EXPECT_EQ(mgmt >> 16 & 0x1f, 5u);
	KT_EXPECT_EQ(mgmt >> 21 & 0x1f, 4u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x1cc0008) & 0xffff, 0xfe35u);
	pr.op = 0;
	mpfe_ioctl(&f.cdev, MPFE_IOCTL_PHY_RECORD, &pr, 0, curthread);
	mpfe_poke(&f.sc, 0xa800010 + 2 * 0x400, 0);
}

// Zelm traffic: the fabric ports and the mode's network ports stop; the
// start puts each port's enable back from its saved word.
KTEST(Mpfe, ZelmTrafficStopAndStart)
{
	KT_ASSERT_TRUE(unit0() != nullptr);
	fake_chip f(0xc340, 0);
	f.sc.fabric_init_done = 1;
	static const uint32_t fabric[] = {0x3600000, 0x3700000, 0x3800000, 0x3900000};
	for (uint32_t r : fabric)
		mpfe_poke(&f.sc, r, 1);
	for (int n = 0; n < 26; n++) {
		mpfe_poke(&f.sc, 0x1500000 + n * 0x400, 0x100 | 1);
		f.sc.port_ctl[n] = (uint32_t)(n & 1);
	}
	mpfe_open(&f.cdev, 0, 0, curthread);
	uint32_t stop = 1;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_TRAFFIC_STOP, &stop, 0, curthread), 0);
	KT_EXPECT_EQ(f.sc.traffic_stopped, 1);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x3700000), 0u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x1500000 + 5 * 0x400), 0x100u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x1500000 + 24 * 0x400), 0x101u);   // not a port of mode 0xC340
	stop = 0;
	KT_EXPECT_EQ(mpfe_ioctl(&f.cdev, MPFE_IOCTL_TRAFFIC_STOP, &stop, 0, curthread), 0);
	KT_EXPECT_EQ(f.sc.traffic_stopped, 0);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x3900000), 1u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x1500000 + 5 * 0x400), 0x101u);
	KT_EXPECT_EQ(mpfe_peek(&f.sc, 0x1500000 + 4 * 0x400), 0x100u);
	mpfe_close(&f.cdev, 0, 0, curthread);
}

// An error cause the chip raises reaches the task through the interrupt:
// one soft reset, after which the chip has no cause pending and the error
// causes are enabled again.
KTEST(Mpfe, AnErrorInterruptResetsTheChipOnce)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	uint32_t resets = sc->soft_reset_cnt;
	uint32_t mask = sc->mask_shadow;
	uint32_t error = mpfe_bit(sc, 6);
	KT_ASSERT_TRUE((mask & error) != 0);
	mpfe_poke(sc, MPFE_SIM_RAISE, error);
	static int chan;
	for (int i = 0; i < 100 && sc->soft_reset_cnt == resets; i++)
		tsleep(&chan, PZERO, "ktmpfe", hz / 50 + 1);
	for (int i = 0; i < 5; i++)
		tsleep(&chan, PZERO, "ktmpfe", hz / 50 + 1);
	KT_EXPECT_EQ(sc->soft_reset_cnt, resets + 1);
	KT_EXPECT_EQ(sc->crit6_cnt > 0, true);
	KT_EXPECT_EQ(mpfe_rd(sc, mpfe_reg(sc, MPFE_R_CAUSE)), 0u);
	KT_EXPECT_EQ(mpfe_rd(sc, mpfe_reg(sc, MPFE_R_MASK)), mask);
	sc->soft_reset_pending = 0;
}

namespace {

// Arms the caller's thread for the soft-reset notification alone, runs the
// command that resets the chip, and tells whether the reset took the thread
// off its wait list; the reset's stop and continue signals to the caller's
// process are dropped after.
bool reset_wakes_a_waiter(struct mpfe_softc *sc, struct cdev *cdev, u_long cmd, uint32_t arg)
{
	mpfe_open(cdev, 0, 0, curthread);
	uint32_t t = MPFE_EV_SOFT_RESET;
	bool ok = mpfe_ioctl(cdev, MPFE_IOCTL_EVENT_REGISTER, &t, 0, curthread) == 0;
	int idx = __builtin_ctz(MPFE_EV_SOFT_RESET);
	mtx_lock(&sc->mtx);
	struct mpfe_thread *mt = mpfe_find_thread(sc, curthread, nullptr);
	ok = ok && mt != nullptr && mt->nevents == 1;
	if (ok) {
		mpfe_insert_evq(sc, mt);
		ok = mt->events[0].linked && !TAILQ_EMPTY(&sc->waits[idx]);
	}
	mtx_unlock(&sc->mtx);
	ok = ok && mpfe_ioctl(cdev, cmd, &arg, 0, curthread) == 0;
	mtx_lock(&sc->mtx);
	ok = ok && !mt->events[0].linked && TAILQ_EMPTY(&sc->waits[idx]);
	mtx_unlock(&sc->mtx);
	// Then reported once to a POLLRDBAND poll.
	ok = ok && mpfe_poll(cdev, POLLRDBAND, curthread) == (POLLIN | POLLRDBAND);
	mpfe_close(cdev, 0, 0, curthread);
	struct proc *p = curthread->td_proc;
	PROC_LOCK(p);
	SIGEMPTYSET(p->p_siglist);
	SIGEMPTYSET(curthread->td_siglist);
	PROC_UNLOCK(p);
	return ok;
}

} // namespace

// The notification has no cause bit: a thread waiting for it alone is woken
// by the reset itself, an error reset's and a mode change's.
KTEST(Mpfe, AThreadWaitingOnlyForTheResetIsWoken)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	uint32_t mask = sc->mask_shadow;
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMAQ_B), 0);
	KT_EXPECT_TRUE(reset_wakes_a_waiter(sc, sc->cdev, MPFE_IOCTL_POLL_INTR, 0));
	KT_EXPECT_EQ(sc->soft_reset_pending, 0);
	KT_EXPECT_EQ(sc->mask_shadow, mask);
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_DMAQ_B), 0xff00);

	fake_chip f(0xdb00, 2);
	KT_EXPECT_TRUE(reset_wakes_a_waiter(&f.sc, &f.cdev, MPFE_IOCTL_SET_MODE, 0xdb01 | 1u << 16));
	KT_EXPECT_EQ(f.sc.uplink_oir_cnt, 1u);
	KT_EXPECT_EQ(f.sc.soft_reset_pending, 0);
}

// The manager's lane 0 does not move the direct registers: the interrupt
// path still reads the chip's cause and quiets its mask (with the lane
// followed, the line stayed up and the processor took the interrupt for
// good), and the lane is the manager's value after.
KTEST(Mpfe, DirectRegistersIgnoreTheManagersLaneZero)
{
	struct mpfe_softc *sc = unit0();
	KT_ASSERT_TRUE(sc != nullptr);
	struct mpfe_addr_completion ac = {0, 0x31, 0};
	KT_ASSERT_EQ(ioctl(sc, MPFE_IOCTL_SET_ADDR_COMPLETION, &ac), 0);
	uint32_t acr_off = mpfe_reg(sc, MPFE_R_ACR), mask_off = mpfe_reg(sc, MPFE_R_MASK);
	uint32_t acr = mpfe_rd(sc, acr_off);
	KT_ASSERT_EQ(acr & 0xff, 0x31u);
	uint32_t mask = sc->mask_shadow;
	mpfe_write_mask(sc, mask | 0x100);
	KT_ASSERT_EQ(mpfe_peek(sc, mask_off), mask | 0x100);
	KT_EXPECT_EQ(mpfe_rd(sc, mask_off), mask | 0x100);
	mpfe_write_mask(sc, mask);
	KT_EXPECT_EQ(mpfe_rd(sc, acr_off), acr);

	uint32_t resets = sc->soft_reset_cnt;
	uint32_t error = mpfe_bit(sc, 6);
	KT_ASSERT_TRUE((mask & error) != 0);
	mpfe_poke(sc, MPFE_SIM_RAISE, error);
	static int chan;
	for (int i = 0; i < 100 && sc->soft_reset_cnt == resets; i++)
		tsleep(&chan, PZERO, "ktmpfe", hz / 50 + 1);
	KT_EXPECT_EQ(sc->soft_reset_cnt, resets + 1);
	KT_EXPECT_EQ(mpfe_peek(sc, mpfe_reg(sc, MPFE_R_CAUSE)), 0u);
	KT_EXPECT_EQ(mpfe_peek(sc, mask_off), mask);
	KT_EXPECT_EQ(mpfe_rd(sc, acr_off) & 0xff, 0x31u);
	sc->soft_reset_pending = 0;
	ac.value = 0;
	KT_EXPECT_EQ(ioctl(sc, MPFE_IOCTL_SET_ADDR_COMPLETION, &ac), 0);
}
