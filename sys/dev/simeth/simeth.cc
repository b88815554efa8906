// Driver of the board's simulated Ethernet controllers: one interface
// device per controller (named as the host names it: "bme0", "me0"; a
// "me0" given the mge setting is the management port's own controller's), with
// Ethernet encapsulation. Received frames arrive through the controllers'
// interrupt; the handler takes a budget of frames from each receive queue
// into the Ethernet input path a run. Transmit hands each frame to the
// controller's queue.
#include "host/hostif.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mbuf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/proc.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_SIMETH, "simeth", "simulated Ethernet devices");

// The device class of Ethernet ports (captured behind the extension header).
static constexpr uint8_t SIMETH_CLASS = 3;

// Frames from the controller: the largest it passes, tag included.
static constexpr int SIMETH_FRAME_MAX = 1518;
// Buffers of a packet handed to the controller as they are.
static constexpr int SIMETH_TX_PIECES = 8;
// A received frame starts this far into its buffer, so that the network
// header behind an untagged link header lies on a word boundary (else the
// IPv4 input copies the headers up into a new buffer, a packet each).
static constexpr int SIMETH_RX_ALIGN = 2;

struct simeth_softc {
	int unit;                      // the controller's number
	struct ether_dev ed;
	struct ifd_t *ifd;
	// The receive hold of a controller whose datagrams go to a full
	// socket. Giant, but for full_drops, full_so and full_held, which UDP
	// input and the readers change too (one processor, no preemption
	// between their steps).
	uint32_t rx_ifl_index;         // the unit its last frames went up on
	uint32_t rx_run;               // frames its last run took
	uint32_t rx_armed;             // frames taken since its last hold, up to rx_rearm
	uint32_t rx_rearm;             // frames queued when it began, at least a held queue's
	bool rx_capped;                // the host's queue capped from the hold until a run goes up whole
	int hold_tick;                 // when the last hold began
	uint32_t full_drops;           // of them dropped at a full socket since the run began
	const struct socket *full_so;  // the last such socket: compared, never followed
	bool full_watch;               // full_so dropped one since the run began, and was not read since
	bool full_held;
	uint64_t rx_holds;
	struct callout hold_c;
};

// Frames a run of the interrupt thread takes from one controller. A
// controller with frames left has its receive interrupt turned off, and
// a software interrupt below the network's own (the dispatcher's and the
// protocols' queues) turns it back on: what the run put on their queues
// is handled before more is taken, so a flood is dropped in the
// controller, where it costs nothing, not on those queues after the
// processor has paid for its input.
static constexpr int SIMETH_RX_BUDGET = 64;
static constexpr int SIMETH_SWI_RESUME = 4;

// Guarded by Giant (attach, then the interrupt thread).
static struct simeth_softc *simeth_units[HOSTIF_ETHER_MAX];
static int simeth_count;
// Frames taken from a controller at once (one hold of its queue's lock).
static constexpr int SIMETH_RX_BATCH = 8;
static_assert(SIMETH_RX_BUDGET % SIMETH_RX_BATCH == 0, "a run takes whole batches");
// Clusters the controller copies the next frames into: a frame worth a
// cluster goes up in it as it is (one copy a frame, not two); a shorter one
// is copied into a small buffer, as storage accounting wants, and the
// cluster kept.
static struct mbuf *simeth_rxcl[SIMETH_RX_BATCH];
static uint8_t simeth_rxbuf[SIMETH_RX_BATCH][SIMETH_FRAME_MAX];   // without a cluster
// Controllers whose receive interrupt is off until the resume runs.
static uint32_t simeth_held;
static void *simeth_resume_ih;

// A receive livelock the scheduler cannot see: a socket stays full, every
// datagram of the flood still costs its whole input, and the reader waits
// for host time behind it. A controller most of whose last run went to a
// full socket, or whose last run left a socket full that no read has
// emptied since, is held (its receive interrupt off) for at most a tick, or
// until such a socket's reader has made room, so that the flood waits or
// is dropped in the controller and the host's queue. It is held again only
// after it took what was queued when the hold ended (the host's queue takes
// in a run's worth at most meanwhile), so no frame of the port waits out
// more than one hold, and the kernel drops none of them.
static int simeth_rx_hold_on = 1;
static_assert(HOSTIF_ETHER_RXQ_HELD == SIMETH_RX_BUDGET, "a held queue is one run");
static constexpr uint32_t SIMETH_CAP_TICKS = 4;

static int simeth_output(struct ether_dev *ed, struct mbuf *m)
{
	auto *sc = static_cast<struct simeth_softc *>(ed->ed_softc);
	bpf_ifdmtap(sc->ifd, m, 0);
	int len = m->m_pkthdr.len;
	if (len > SIMETH_FRAME_MAX) {
		ed->ed_odrops++;
		m_freem(m);
		return EMSGSIZE;
	}
	// The controller copies the frame from the packet's buffers (a chain
	// of a few: headers, then the data); a longer chain is made one here.
	struct hostif_ether_piece piece[SIMETH_TX_PIECES];
	int n = 0, left = len;
	for (struct mbuf *p = m; p != nullptr && left > 0 && n < SIMETH_TX_PIECES; p = p->m_next) {
		if (p->m_len <= 0)
			continue;
		int take = p->m_len < left ? p->m_len : left;
		piece[n++] = {mtod(p, const void *), (size_t)take};
		left -= take;
	}
	uint8_t frame[SIMETH_FRAME_MAX];
	if (left > 0) {
		m_copydata(m, 0, len, frame);
		piece[0] = {frame, (size_t)len};
		n = 1;
	}
	int rc = hostif_ether_sendv(sc->unit, piece, n);
	m_freem(m);
	if (rc != 0) {
		ed->ed_odrops++;
		return ENOBUFS;
	}
	return 0;
}

static void simeth_resume(void *)
{
	uint32_t held = simeth_held;
	simeth_held = 0;
	for (int i = 0; i < simeth_count; i++)
		if (held & (1u << simeth_units[i]->unit))
			hostif_ether_rx_intr(simeth_units[i]->unit, 1);
}

static void simeth_hold(struct simeth_softc *sc)
{
	hostif_ether_rx_intr(sc->unit, 0);
	if (simeth_held == 0)
		swi_sched(simeth_resume_ih, 0);
	simeth_held |= 1u << sc->unit;
}

static void simeth_full_release(struct simeth_softc *sc)
{
	if (!sc->full_held)
		return;
	sc->full_held = false;
	udp_rxhold_held--;
	hostif_ether_rx_intr(sc->unit, 1);
}

static void simeth_unwatch(struct simeth_softc *sc)
{
	if (!sc->full_watch)
		return;
	sc->full_watch = false;
	udp_rxhold_held--;
}

static void simeth_full_tick(void *arg)
{
	simeth_full_release(static_cast<struct simeth_softc *>(arg));
}

static void simeth_uncap(struct simeth_softc *sc)
{
	if (sc->rx_capped)
		hostif_ether_rx_cap(sc->unit, 0);
	sc->rx_capped = false;
}

// At a run's start: whether most of what the last run took was dropped at
// a full socket, or the socket it last dropped to is full still (nothing
// read from it since), so that this run would take the flood in only to
// drop it. The counts start again either way; a run of which none was
// dropped, a while after the last hold, lifts the cap.
static bool simeth_full_due(struct simeth_softc *sc)
{
	uint32_t drops = sc->full_drops;
	bool still_full = sc->full_watch;
	sc->full_drops = 0;
	simeth_unwatch(sc);
	if (!simeth_rx_hold_on) {
		simeth_uncap(sc);
		return false;
	}
	if (sc->rx_armed < sc->rx_rearm)
		return false;
	if (sc->rx_run > 0 && (drops * 2 > sc->rx_run || still_full))
		return true;
	// While holds come a tick apart the reader is paced by them: the cap
	// keeps what comes meanwhile to a run.
	if (drops == 0 && (uint32_t)ticks - (uint32_t)sc->hold_tick > SIMETH_CAP_TICKS)
		simeth_uncap(sc);
	return false;
}

// The interrupt goes off before the hold is marked: a release in between
// finds nothing to let go, and the tick ends the hold. A wire is not held:
// its frames would be dropped in the controller, not wait.
static bool simeth_full_hold(struct simeth_softc *sc)
{
	long queued = hostif_ether_rx_cap(sc->unit, 1);
	if (queued < 0)
		return false;
	hostif_ether_rx_intr(sc->unit, 0);
	sc->rx_capped = true;
	sc->rx_rearm = queued > (long)HOSTIF_ETHER_RXQ_HELD ? (uint32_t)queued : (uint32_t)HOSTIF_ETHER_RXQ_HELD;
	sc->rx_armed = 0;
	sc->full_held = true;
	sc->hold_tick = ticks;
	udp_rxhold_held++;
	sc->rx_holds++;
	callout_reset(&sc->hold_c, 1, simeth_full_tick, sc);
	return true;
}

// The controller a datagram came in on: by the unit its last frames went
// up on, else by the unit's device (a tagged unit of the port).
static struct simeth_softc *simeth_of_unit(uint32_t rcvidx)
{
	if (rcvidx == 0)
		return nullptr;
	for (int i = 0; i < simeth_count; i++)
		if (simeth_units[i]->rx_ifl_index == rcvidx)
			return simeth_units[i];
	struct ifl_t *ifl = ifl_get_by_index(rcvidx);
	for (int i = 0; ifl != nullptr && i < simeth_count; i++)
		if (simeth_units[i]->ifd == ifl->ifl_dev)
			return simeth_units[i];
	return nullptr;
}

static void simeth_udp_full(const struct socket *so, const struct mbuf *m)
{
	struct simeth_softc *sc = simeth_of_unit(m->m_pkthdr.rcvidx);
	if (sc == nullptr)
		return;
	sc->full_drops++;
	if (sc->full_so != so)
		simeth_unwatch(sc);
	sc->full_so = so;
	if (!sc->full_watch) {
		sc->full_watch = true;
		udp_rxhold_held++;
	}
}

// Any read makes room for a datagram; one that leaves the socket at most
// half full lets its hold go.
static void simeth_udp_read(const struct socket *so, bool half)
{
	for (int i = 0; i < simeth_count; i++) {
		struct simeth_softc *sc = simeth_units[i];
		if (sc->full_so != so)
			continue;
		simeth_unwatch(sc);
		if (half && sc->full_held) {
			callout_stop(&sc->hold_c);
			simeth_full_release(sc);
		}
	}
}

static const struct udp_rxhold_ops simeth_rxhold = {simeth_udp_full, simeth_udp_read};

// The next received frames of the controller, each in a packet of its own
// (null where no buffer could be had): the number taken, fewer than max
// once the queue is empty.
static int simeth_rx_batch(struct simeth_softc *sc, struct mbuf **out, int max, long *large, uint8_t *head)
{
	static_assert(SIMETH_FRAME_MAX + SIMETH_RX_ALIGN <= MCLBYTES, "a frame fits a cluster");
	void *buf[SIMETH_RX_BATCH];
	long got[SIMETH_RX_BATCH];
	for (int i = 0; i < max; i++) {
		if (simeth_rxcl[i] == nullptr)
			simeth_rxcl[i] = m_getcl(M_NOWAIT, MT_DATA, (int)M_PKTHDR);
		// Without one the frame is taken all the same (m_devget's failure
		// then counts it), as the queue would otherwise keep the line up.
		buf[i] = simeth_rxcl[i] != nullptr ? mtod(simeth_rxcl[i], char *) + SIMETH_RX_ALIGN : (char *)simeth_rxbuf[i];
	}
	int n = hostif_ether_recvl(sc->unit, buf, SIMETH_FRAME_MAX, got, max, large);
	if (*large > 0)
		memcpy(head, buf[n < 0 ? 0 : n], HOSTIF_ETHER_LARGE_HEAD);
	// The batch is taken in one go: its frames share the device's unit.
	struct ifl_t *ifl = n > 0 ? ifl_find(sc->ifd, 0) : nullptr;
	uint32_t rcvidx = ifl != nullptr ? ifl->ifl_index : 0;
	if (n > 0)
		sc->rx_ifl_index = rcvidx;
	for (int i = 0; i < n; i++) {
		struct mbuf *m = simeth_rxcl[i];
		if (got[i] >= MINCLSIZE && m != nullptr) {
			simeth_rxcl[i] = nullptr;
			m->m_data += SIMETH_RX_ALIGN;
			m->m_len = m->m_pkthdr.len = (int)got[i];
			m->m_pkthdr.rcvidx = rcvidx;
		} else if ((m = m_devget(static_cast<char *>(buf[i]), (int)got[i], SIMETH_RX_ALIGN, rcvidx, nullptr)) ==
		    nullptr) {
			sc->ed.ed_ierrors++;
		}
		out[i] = m;
	}
	return n < 0 ? 0 : n;
}

// A large frame from the host's TAP (a run of Linux's TCP segments, an
// untagged IPv4 segment without options, as the controller checked) goes
// up whole only when it is for an address of this host in the receiving
// unit's table: input takes it as one segment, acknowledged as one. A
// frame to be forwarded or bridged is cut into the medium's segments.
static bool simeth_large_local(const struct simeth_softc *sc, struct ifl_t *ifl, const uint8_t *head)
{
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	struct rtb *rtb = iff != nullptr ? ip_iff_rtb(iff) : nullptr;
	uint32_t dst = be32dec(head + ETHER_HDR_LEN + 16);
	return rtb != nullptr && memcmp(head, sc->ed.ed_mac, ETHER_ADDR_LEN) == 0 &&
	    in_nhlocal_find(rtb->rtb_id, dst) != nullptr;
}

// Largest frame taken whole: the largest IPv4 packet behind its link header.
static constexpr int SIMETH_LARGE_MAX = ETHER_HDR_LEN + 65535;
static constexpr int SIMETH_LARGE_BUFS = (SIMETH_LARGE_MAX + SIMETH_RX_ALIGN + MCLBYTES - 1) / MCLBYTES;

// The large frame at the head of the controller's queue as one packet of
// clusters, or null when it was cut into segments instead (or could not
// be had: it stays queued as segments then, taken by the next batch).
static struct mbuf *simeth_rx_large(struct simeth_softc *sc, long len, const uint8_t *head)
{
	struct ifl_t *ifl = ifl_find(sc->ifd, 0);
	if (len > SIMETH_LARGE_MAX || !simeth_large_local(sc, ifl, head)) {
		hostif_ether_rx_cut(sc->unit);
		return nullptr;
	}
	struct hostif_ether_buf piece[SIMETH_LARGE_BUFS];
	struct mbuf *top = nullptr, *last = nullptr;
	int n = 0, left = (int)len;
	while (left > 0) {
		struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, top == nullptr ? (int)M_PKTHDR : 0);
		if (m == nullptr) {
			m_freem(top);
			hostif_ether_rx_cut(sc->unit);
			return nullptr;
		}
		if (top == nullptr)
			m->m_data += SIMETH_RX_ALIGN;
		int room = top == nullptr ? MCLBYTES - SIMETH_RX_ALIGN : MCLBYTES;
		m->m_len = left < room ? left : room;
		piece[n++] = {mtod(m, void *), (size_t)m->m_len};
		left -= m->m_len;
		if (last != nullptr)
			last->m_next = m;
		else
			top = m;
		last = m;
	}
	if (hostif_ether_recv_large(sc->unit, piece, n) != len) {
		m_freem(top);
		hostif_ether_rx_cut(sc->unit);
		return nullptr;
	}
	top->m_pkthdr.len = (int)len;
	top->m_pkthdr.rcvidx = ifl != nullptr ? ifl->ifl_index : 0;
	return top;
}

static void simeth_intr(void *)
{
	uint32_t cause = hostif_ether_cause();
	// The cause has a bit per controller; the table skips those this
	// driver does not run.
	for (int i = 0; i < simeth_count; i++) {
		struct simeth_softc *sc = simeth_units[i];
		if (sc == nullptr || !(cause & (1u << sc->unit)))
			continue;
		if (simeth_full_due(sc) && simeth_full_hold(sc))
			continue;
		int k = 0;
		for (int got = SIMETH_RX_BATCH; k < SIMETH_RX_BUDGET && got == SIMETH_RX_BATCH;) {
			struct mbuf *batch[SIMETH_RX_BATCH + 1];
			long large = 0;
			uint8_t head[HOSTIF_ETHER_LARGE_HEAD];
			got = simeth_rx_batch(sc, batch, SIMETH_RX_BATCH, &large, head);
			k += got;
			int all = got;
			if (large > 0) {
				// The batch stopped at it: it follows the frames before
				// it, and the run goes on after it.
				batch[all++] = simeth_rx_large(sc, large, head);
				k++;
				got = SIMETH_RX_BATCH;
			}
			for (int j = 0; j < all; j++) {
				struct mbuf *m = batch[j];
				if (m == nullptr)
					continue;
				bpf_ifdmtap(sc->ifd, m, BPF_DIR_IN);
				if (sc->ed.ed_input != nullptr)
					sc->ed.ed_input(sc->ifd, m);
				else
					ether_input(sc->ifd, m);
			}
		}
		sc->rx_run = (uint32_t)k;
		if (sc->rx_armed < sc->rx_rearm)
			sc->rx_armed += (uint32_t)k;
		if (k == SIMETH_RX_BUDGET)
			simeth_hold(sc);
	}
}

static int simeth_probe(device_t dev)
{
	device_set_desc(dev, "Simulated Ethernet controllers");
	return 0;
}

static int simeth_attach(device_t dev)
{
	int rid = 0;
	// Shared with the management controller (its summary line).
	struct resource *irq = bus_alloc_resource_any(dev, SYS_RES_IRQ, &rid, RF_ACTIVE | RF_SHAREABLE);
	if (irq == nullptr) {
		device_printf(dev, "no interrupt\n");
		return ENXIO;
	}
	int n = hostif_ether_count();
	for (int i = 0; i < n && i < HOSTIF_ETHER_MAX; i++) {
		char name[HOSTIF_ETHER_NAMELEN];
		uint8_t mac[ETHER_ADDR_LEN];
		hostif_ether_info(i, name, sizeof(name), mac);
		// A port the on-chip controller drives (sys/dev/mge) is not ours.
		if (hostif_ether_on_mge(i))
			continue;
		auto *sc = static_cast<struct simeth_softc *>(malloc(sizeof(struct simeth_softc), M_SIMETH, M_WAITOK | M_ZERO));
		auto *ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_SIMETH, M_WAITOK | M_ZERO));
		memcpy(sc->ed.ed_mac, mac, sizeof(mac));
		strlcpy(ifd->ifd_name, name, sizeof(ifd->ifd_name));
		sc->unit = i;
		sc->ifd = ifd;
		callout_init(&sc->hold_c, 0);
		sc->ed.ed_mtu = ETHER_MTU;
		sc->ed.ed_output = simeth_output;
		sc->ed.ed_softc = sc;
		ifd->ifd_media.ifm_kind = SIMETH_CLASS;
		// another management port carries service-tagged units of its own
		bool mgmt = strncmp(name, "me", 2) == 0 && name[2] >= '0' && name[2] <= '9';
		int err = mgmt ? me_ifattach(ifd, &sc->ed) : ether_ifattach(ifd, &sc->ed);
		if (err != 0) {
			printf("simeth%d: cannot attach %s (%d)\n", i, name, err);
			free(ifd, M_SIMETH);
			free(sc, M_SIMETH);
			continue;
		}
		printf("simeth%d: %s, address %02x:%02x:%02x:%02x:%02x:%02x\n", i, name, sc->ed.ed_mac[0],
		    sc->ed.ed_mac[1], sc->ed.ed_mac[2], sc->ed.ed_mac[3], sc->ed.ed_mac[4], sc->ed.ed_mac[5]);
		simeth_units[simeth_count++] = sc;
		hostif_ether_rx_large(i, SIMETH_LARGE_MAX);
	}
	if (simeth_count == 0)
		return 0;
	struct intr_event *resume_ie = nullptr;
	if (swi_add(&resume_ie, "simeth", simeth_resume, nullptr, SIMETH_SWI_RESUME, 0, &simeth_resume_ih) != 0) {
		printf("simeth: no software interrupt\n");
		return 0;
	}
	// The resume lets the controllers' flood back in: a livelock block
	// must hold it as it holds the network's own threads, or it would go
	// on feeding them while the users wait.
	struct thread *resume_td = intr_get_ithread(resume_ie);
	mtx_lock_spin(&sched_lock);
	resume_td->td_pflags |= TDP_LIVELOCK;
	mtx_unlock_spin(&sched_lock);
	void *cookie;
	int err = bus_setup_intr(dev, irq, INTR_TYPE_NET, simeth_intr, nullptr, &cookie);
	if (err != 0) {
		printf("simeth: no interrupt (%d)\n", err);
		return 0;
	}
	udp_rxhold = &simeth_rxhold;
	// The host has logged why; the ports stay, refusing their frames.
	if ((err = hostif_ether_start()) != 0)
		printf("simeth: the controllers' host thread did not start (%d): no frames move\n", err);
	return 0;
}

static struct kobj_method_entry simeth_methods[] = {
	KOBJMETHOD(device_probe, simeth_probe),
	KOBJMETHOD(device_attach, simeth_attach),
	KOBJMETHOD_END,
};
static driver_t simeth_driver = {"simeth", simeth_methods, 0, nullptr, 0, nullptr};
static devclass_t simeth_devclass;
DRIVER_MODULE(simeth, mbus, simeth_driver, simeth_devclass, nullptr, nullptr);

// The controllers' interrupt, on the internal bus of the hosted board.
static struct obio_device simeth_row = {"simeth", 0, 0, {HOSTIF_IRQ_ETHER, -1}, {-1}, 0, 0, 0, {}};

// Once the kernel threads run, as the interfaces' input needs them.
static void simeth_configure(void *)
{
	if (hostif_ether_count() > 0)
		mbus_attach_hosted(&simeth_row);
}
SYSINIT(simeth, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, simeth_configure, nullptr);

// Controller counters, per device: frames in, dropped in, bad in, out, dropped out.
static int sysctl_simeth_stats(SYSCTL_HANDLER_ARGS)
{
	uint64_t v[HOSTIF_ETHER_MAX * 5] = {};
	for (int i = 0; i < simeth_count; i++) {
		struct hostif_ether_counters st;
		if (hostif_ether_stats(simeth_units[i]->unit, &st) != 0)
			continue;
		uint64_t *p = v + i * 5;
		p[0] = st.rx_frames;
		p[1] = st.rx_drops;
		p[2] = st.rx_errors;
		p[3] = st.tx_frames;
		p[4] = st.tx_drops;
	}
	return SYSCTL_OUT(req, v, sizeof(uint64_t) * 5 * (size_t)simeth_count);
}
// Per device: failures of its host backend (a TAP deleted or down, a
// socket's error), each also logged by the host.
static int sysctl_simeth_host_errors(SYSCTL_HANDLER_ARGS)
{
	uint64_t v[HOSTIF_ETHER_MAX] = {};
	for (int i = 0; i < simeth_count; i++) {
		struct hostif_ether_counters st;
		if (hostif_ether_stats(simeth_units[i]->unit, &st) == 0)
			v[i] = st.host_errors;
	}
	return SYSCTL_OUT(req, v, sizeof(uint64_t) * (size_t)simeth_count);
}
// Per device: holds of its receive interrupt for a full socket.
static int sysctl_simeth_rx_holds(SYSCTL_HANDLER_ARGS)
{
	uint64_t v[HOSTIF_ETHER_MAX] = {};
	for (int i = 0; i < simeth_count; i++)
		v[i] = simeth_units[i]->rx_holds;
	return SYSCTL_OUT(req, v, sizeof(uint64_t) * (size_t)simeth_count);
}
// Off lets every held controller go at once.
static int sysctl_simeth_rx_hold(SYSCTL_HANDLER_ARGS)
{
	int v = simeth_rx_hold_on;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v != 0 && v != 1)
		return EINVAL;
	simeth_rx_hold_on = v;
	for (int i = 0; v == 0 && i < simeth_count; i++) {
		callout_stop(&simeth_units[i]->hold_c);
		simeth_full_release(simeth_units[i]);
		simeth_uncap(simeth_units[i]);
	}
	return 0;
}
SYSCTL_NODE(_hw, OID_AUTO, simeth, CTLFLAG_RD, nullptr, "Simulated Ethernet controllers");
SYSCTL_INT(_hw_simeth, OID_AUTO, count, CTLFLAG_RD, &simeth_count, 0, "Controllers attached");
SYSCTL_PROC(_hw_simeth, OID_AUTO, stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_simeth_stats, "Q",
    "Per controller: frames in, dropped in, bad in, out, dropped out");
SYSCTL_PROC(_hw_simeth, OID_AUTO, rx_holds, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_simeth_rx_holds, "Q",
    "Per controller: receive holds while its datagrams went to a full socket");
SYSCTL_PROC(_hw_simeth, OID_AUTO, rx_hold, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_simeth_rx_hold, "I",
    "Hold a controller's receive interrupt for a tick while its datagrams go to a full socket");
SYSCTL_PROC(_hw_simeth, OID_AUTO, host_errors, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_simeth_host_errors, "Q",
    "Per controller: failures of its host backend (a TAP gone or down, a socket's error)");
