// The Ethernet socket bridge registry and the management-port loopback
// diagnostics, over a device whose driver side the test plays: it loops
// the diagnostic frames back (whole, cut short, or not at all).
#include "sys/dev/esbridge/esbridge.h"
#include "sys/dev/fxp/if_fxp_diag.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/media/if_ether.h"
#include "sys/proc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

namespace {

int rx_calls;
void *rx_seen_a;
int fake_rx(struct ifd_t *, void *a, void *, struct esb_bridge *)
{
	rx_calls++;
	rx_seen_a = a;
	// The value 7 has no meaning; esb_rx must hand it back unchanged.
	return 7;
}
int tx_result;
uint8_t tx_slot;
int fake_tx(struct esb_bridge *, uint8_t slot, struct mbuf *)
{
	tx_slot = slot;
	return tx_result;
}

struct device {
	struct ifd_t *ifd = if_alloc();
	struct ether_dev ed = {};
	device()
	{
		if_initmtx(ifd);
		static const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x10};
		memcpy(ed.ed_mac, mac, 6);
		ed.ed_ifd = ifd;
		// The interface points into this object, so a device must not be copied or moved while the
		// interface lives.
		ifd->ifd_lladdr = &ed;
	}
	~device() { if_free(ifd); }
};

} // namespace

// A new socket's index is the number already attached. The third argument of esb_soattach picks
// which index is set: 1 for rx_index, 0 for tx_index.
KTEST(Esbridge, ThreeSocketsAtMostAndSlotsByCount)
{
	device d;
	struct esb_bridge *b = esb_ifdattach(d.ifd, fake_rx);
	KT_ASSERT_NE(b, nullptr);
	KT_EXPECT_EQ(esb_ifdattach(d.ifd, fake_rx), nullptr);    // one per device
	int slot;
	KT_EXPECT_EQ(esb_soattach(d.ifd, nullptr, 1), nullptr);
	device other;
	KT_EXPECT_EQ(esb_soattach(other.ifd, &slot, 1), nullptr);  // no bridge there
	KT_EXPECT_EQ(esb_soattach(d.ifd, &slot, 1), b);
	KT_EXPECT_EQ(b->rx_index, 0);
	KT_EXPECT_EQ(esb_soattach(d.ifd, &slot, 0), b);
	KT_EXPECT_EQ(b->tx_index, 1);
	KT_EXPECT_EQ(esb_soattach(d.ifd, &slot, 1), b);
	KT_EXPECT_EQ(b->rx_index, 2);
	KT_EXPECT_EQ(esb_soattach(d.ifd, &slot, 0), nullptr);
	KT_EXPECT_EQ(b->nsockets, 3);
	if_setdrvflagbits(d.ifd, IFD_DRV_OACTIVE, 0);
	// The transmit-busy flag was raised by hand just above so that the detach can be seen to clear
	// it.
	esb_sodetach(d.ifd, b);
	KT_EXPECT_EQ(if_getdrvflags(d.ifd) & IFD_DRV_OACTIVE, 0);
	KT_EXPECT_EQ(esb_soattach(d.ifd, &slot, 0), b);
	// The detach left two sockets, so this one gets index 2 and tx_index moves on from 1.
	KT_EXPECT_EQ(b->tx_index, 2);
	// Detach refuses while sockets hang on and keeps the record.
	KT_EXPECT_EQ(esb_ifddetach(d.ifd, b), EBUSY);
	// Still refused for being full, which shows that the failed detach changed nothing.
	KT_EXPECT_EQ(esb_soattach(d.ifd, &slot, 0), nullptr);
	for (int i = 0; i < 3; i++)
		esb_sodetach(d.ifd, b);
	KT_EXPECT_EQ(esb_ifddetach(other.ifd, b), 0);             // no such pair: nothing
	KT_EXPECT_EQ(b->nsockets, 0);
	KT_EXPECT_EQ(esb_ifddetach(d.ifd, b), 0);
	KT_EXPECT_EQ(esb_soattach(d.ifd, &slot, 1), nullptr);     // gone
	KT_EXPECT_NE(esb_ifdattach(d.ifd, fake_rx), nullptr);     // and may come again
}

KTEST(Esbridge, TrampolinesAndTheTransmitSidesError)
{
	device d;
	struct esb_bridge *b = esb_ifdattach(d.ifd, fake_rx);
	KT_ASSERT_NE(b, nullptr);
	int slot;
	esb_soattach(d.ifd, &slot, 0);
	esb_soattach(d.ifd, &slot, 1);
	rx_calls = 0;
	int tag;
	KT_EXPECT_EQ(esb_rx(b, &tag, nullptr), 7);
	KT_EXPECT_EQ(rx_calls, 1);
	KT_EXPECT_EQ(rx_seen_a, &tag);
	// No transmit function yet: refused, not a call through null.
	KT_EXPECT_EQ(esb_tx(b, nullptr, 0), ENXIO);
	b->tx_fn = fake_tx;
	struct {
		int result, side, want;
		uint8_t slot;
	} rows[] = {
		{0, 0, 0, 0}, {0, 1, 0, 1}, {ENOBUFS, 0, ENXIO, 0}, {ENOBUFS, 1, ENOBUFS, 1}, {EIO, 0, EIO, 0},
	};
	// Side 0 sends with tx_index (0 here) and side 1 with rx_index (1 here), following the attach
	// order above. Only ENOBUFS on side 0 is turned into ENXIO; the other results pass through.
	for (const auto &r : rows) {
		tx_result = r.result;
		KT_EXPECT_EQ(esb_tx(b, nullptr, r.side), r.want);
		KT_EXPECT_EQ(tx_slot, r.slot);
	}
}

KTEST(Esbridge, ModuleCannotBeUnloaded)
{
	module_t mod = module_lookupbyname("esb");
	KT_ASSERT_NE(mod, nullptr);
	KT_EXPECT_EQ(module_unload(mod, 0), EINVAL);
	KT_EXPECT_NE(module_lookupbyname("esb"), nullptr);
}

namespace {

// The driver side of the diagnostics.
struct diag_driver {
	int mode = 0;            // the mode the device is in
	enum { LOOP, DROP, SHORT, FOREIGN } how = LOOP;
	int sent = 0;
	// The largest payload tested makes 350 frames, so 400 entries hold every length.
	int lengths[400] = {};
	struct fxp_diag_state state = {};
	struct mtx mtx;
	// Only its address matters, as the wait channel handed to the state.
	int chan;
};
diag_driver *drv;

int mode_query(struct ifd_t *, int mode) { return mode == FXP_DIAG_MODE_ANY ? drv->mode != 0 : drv->mode == mode; }
// Switching off clears whatever mode is on, without comparing. The caller has to filter out a mode
// that is not active, which LengthsModesAndBusy checks with mode 2.
int mode_set(struct ifd_t *, int mode, int on)
{
	drv->mode = on ? mode : 0;
	return 0;
}
void start(struct ifd_t *ifd, struct fxp_diag_state *st, const struct fxp_diag_ops *ops)
{
	while (struct mbuf *m = if_dequeue(ifd)) {
		if (drv->sent < 400)
			drv->lengths[drv->sent] = m->m_pkthdr.len;
		drv->sent++;
		switch (drv->how) {
		case diag_driver::DROP:
			m_freem(m);
			// Continues the while loop, not the switch: the frame is already freed and must not
			// reach the copy below.
			continue;
		case diag_driver::SHORT:
			// A negative count trims from the tail. A 1514-byte frame loses 1494 bytes and keeps
			// 20, the 14-byte header and 6 of payload.
			m_adj(m, -(m->m_pkthdr.len - 20));    // 6 payload bytes come back
			break;
		case diag_driver::FOREIGN:
			mtod(m, uint8_t *)[6] ^= 1;           // another source
			break;
		case diag_driver::LOOP:
			break;
		}
		// The looped frame comes back as a new packet, as a receive would.
		struct mbuf *r = m_getcl(M_WAITOK, MT_DATA, (int)M_PKTHDR);
		m_copydata(m, 0, m->m_pkthdr.len, mtod(r, char *));
		// Both lengths are read from the sent frame, so this has to come before it is freed.
		r->m_len = r->m_pkthdr.len = m->m_pkthdr.len;
		m_freem(m);
		// A return of 1 means the receive side took the packet, so it is not freed here, even when
		// it is no valid reply.
		KT_EXPECT_EQ(fxp_diag_recv(ifd, st, ops, r), 1);
	}
}
const struct fxp_diag_ops ops = {mode_query, mode_set, start};

struct diag_bench {
	device d;
	diag_driver dd;
	// Both user buffers exceed the 524288-byte maximum payload.
	uvaddr_t src = kt_umem(600000), dst = kt_umem(600000);
	diag_bench()
	{
		drv = &dd;
		mtx_init(&dd.mtx, "diag test", nullptr, MTX_DEF);
		dd.state.mtx = &dd.mtx;
		dd.state.chan = &dd.chan;
		// The limits leave room for all 350 frames of the largest payload to be queued before
		// start drains them.
		d.ifd->ifd_drv->snd.ifq_maxlen = 1u << 30;
		d.ifd->ifd_drv->snd.ifq_maxpkts = 1000;
	}
	~diag_bench() { mtx_destroy(&dd.mtx); }
	int send(int mode, uint32_t len)
	{
		struct fxp_diag_req req = {src, dst, len};
		return fxp_diag_send(d.ifd, &dd.state, &ops, mode, &req);
	}
	// The pattern repeats every 256 bytes, which does not divide 1500, so neighbouring frames
	// differ: the first starts with 3, the second with 7. Frames put back in swapped order would
	// fail same().
	void fill(uint32_t len)
	{
		static uint8_t buf[4096];
		for (uint32_t off = 0; off < len; off += sizeof buf) {
			uint32_t n = len - off < sizeof buf ? len - off : (uint32_t)sizeof buf;
			for (uint32_t i = 0; i < n; i++)
				buf[i] = (uint8_t)((off + i) * 7 + 3);
			copyout(buf, src + off, n);
		}
	}
	bool same(uint32_t len)
	{
		static uint8_t a[4096], b[4096];
		for (uint32_t off = 0; off < len; off += sizeof a) {
			uint32_t n = len - off < sizeof a ? len - off : (uint32_t)sizeof a;
			copyin(src + off, a, n);
			copyin(dst + off, b, n);
			if (memcmp(a, b, n) != 0)
				return false;
		}
		return true;
	}
};

} // namespace

KTEST(FxpDiag, LengthsModesAndBusy)
{
	diag_bench t;
	uint32_t on = 1, off = 0;
	KT_EXPECT_EQ(fxp_diag_set_mode(t.d.ifd, &t.dd.state, &ops, 3, &on), EINVAL);
	KT_EXPECT_EQ(t.send(1, 100), EINVAL);                     // not in the mode
	KT_EXPECT_EQ(fxp_diag_set_mode(t.d.ifd, &t.dd.state, &ops, 1, &on), 0);
	KT_EXPECT_EQ(fxp_diag_set_mode(t.d.ifd, &t.dd.state, &ops, 2, &on), EBUSY);
	KT_EXPECT_EQ(t.send(2, 100), EINVAL);
	KT_EXPECT_EQ(t.send(0, 100), EINVAL);
	// One below the smallest accepted payload, 46; the next line is one above the largest, 524288.
	KT_EXPECT_EQ(t.send(1, 45), EINVAL);
	KT_EXPECT_EQ(t.send(1, 524289), EINVAL);
	// Setting the flag by hand imitates a test in progress without needing a second thread.
	t.dd.state.busy = 1;
	KT_EXPECT_EQ(t.send(1, 100), EBUSY);
	KT_EXPECT_EQ(fxp_diag_set_mode(t.d.ifd, &t.dd.state, &ops, 1, &off), EBUSY);
	t.dd.state.busy = 0;
	KT_EXPECT_EQ(fxp_diag_set_mode(t.d.ifd, &t.dd.state, &ops, 2, &off), 0);   // not in it: nothing
	KT_EXPECT_EQ(t.dd.mode, 1);
	KT_EXPECT_EQ(fxp_diag_set_mode(t.d.ifd, &t.dd.state, &ops, 1, &off), 0);
	KT_EXPECT_EQ(t.dd.mode, 0);
	KT_EXPECT_EQ(fxp_diag_set_dest_addr(nullptr, t.d.ed.ed_mac), EINVAL);
	KT_EXPECT_EQ(fxp_diag_set_dest_addr(&t.dd.state, nullptr), EINVAL);
}

// Each frame carries up to 1500 payload bytes behind a 14-byte header. 3001 bytes make two full
// frames and one of 1 + 14 = 15; 524288 make 349 full ones and a last of 788 + 14 = 802.
KTEST(FxpDiag, PayloadGoesOutInFramesAndComesBack)
{
	struct {
		int mode;
		uint32_t len;
		int frames, last;
	} rows[] = {
		{1, 46, 1, 60}, {1, 1500, 1, 1514}, {1, 3000, 2, 1514}, {2, 3001, 3, 15}, {1, 524288, 350, 802},
	};
	for (const auto &r : rows) {
		// A new bench for each row starts the frame count and lengths from zero.
		diag_bench t;
		uint32_t on = 1;
		KT_ASSERT_EQ(fxp_diag_set_mode(t.d.ifd, &t.dd.state, &ops, r.mode, &on), 0);
		if (r.mode == 2) {
			// Mode 2 frames go to the configured destination; the loop
			// brings them back addressed to it.
			static const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x20};
			KT_ASSERT_EQ(fxp_diag_set_dest_addr(&t.dd.state, peer), 0);
		}
		t.fill(r.len);
		KT_EXPECT_EQ(t.send(r.mode, r.len), 0);
		KT_EXPECT_EQ(t.dd.sent, r.frames);
		KT_EXPECT_EQ(t.dd.lengths[0], r.frames > 1 ? 1514 : r.last);
		KT_EXPECT_EQ(t.dd.lengths[r.frames - 1], r.last);
		KT_EXPECT_TRUE(t.same(r.len));
		KT_EXPECT_EQ(t.dd.state.busy, 0);
		KT_EXPECT_EQ(t.dd.state.nreplies, 0);
	}
}

KTEST(FxpDiag, NoReplyTimesOutAndFreesEverything)
{
	diag_bench t;
	uint32_t on = 1;
	KT_ASSERT_EQ(fxp_diag_set_mode(t.d.ifd, &t.dd.state, &ops, 1, &on), 0);
	t.dd.how = diag_driver::DROP;
	KT_EXPECT_EQ(t.send(1, 3000), EWOULDBLOCK);
	KT_EXPECT_EQ(t.dd.state.busy, 0);
	// A timeout must leave the state ready for the next send, with no replies awaited and no
	// frames queued.
	KT_EXPECT_EQ(t.dd.state.expected, 0);
	KT_EXPECT_EQ(if_sendq_empty(t.d.ifd), 1);
	// A frame from another source is not the test's: freed, no reply.
	t.dd.how = diag_driver::FOREIGN;
	KT_EXPECT_EQ(t.send(1, 100), EWOULDBLOCK);
}

KTEST(FxpDiag, ShortReplyCopiesOnlyWhatItHolds)
{
	diag_bench t;
	uint32_t on = 1;
	KT_ASSERT_EQ(fxp_diag_set_mode(t.d.ifd, &t.dd.state, &ops, 1, &on), 0);
	t.dd.how = diag_driver::SHORT;
	t.fill(3000);
	static uint8_t marks[3000];
	memset(marks, 0x5a, sizeof marks);
	copyout(marks, t.dst, sizeof marks);
	// Short replies still count as replies, so the send succeeds.
	KT_EXPECT_EQ(t.send(1, 3000), 0);
	static uint8_t got[3000], want[3000];
	copyin(t.dst, got, sizeof got);
	copyin(t.src, want, sizeof want);
	// Each frame's 6 bytes came back; the rest of its part is untouched.
	KT_EXPECT_EQ(memcmp(got, want, 6), 0);
	// The source holds 45 at offset 6 and 49 at 1506, so finding 0x5a there proves that nothing
	// was copied past the sixth byte.
	KT_EXPECT_EQ(got[6], 0x5a);
	KT_EXPECT_EQ(memcmp(got + 1500, want + 1500, 6), 0);
	KT_EXPECT_EQ(got[1506], 0x5a);
}

KTEST(FxpDiag, ReceiveOutsideTheTestAndRunts)
{
	diag_bench t;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 10;
	KT_EXPECT_EQ(fxp_diag_recv(t.d.ifd, &t.dd.state, &ops, m), 0);   // not in a mode: the caller keeps it
	m_freem(m);
	// Sets the mode directly, since the receive path learns it through mode_query. Ten bytes
	// cannot hold the 14-byte Ethernet header.
	t.dd.mode = 1;
	m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 10;
	KT_EXPECT_EQ(fxp_diag_recv(t.d.ifd, &t.dd.state, &ops, m), 1);   // a runt: freed
}
