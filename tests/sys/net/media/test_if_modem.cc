// Asynchronous PPP framing of modem devices: packets framed with flags,
// escapes and the FCS; received bytes taken apart into frames, broken ones
// logged and dropped while the next frame starts cleanly. Frames are built
// here with a bitwise FCS of the test's own.
#include <initializer_list>
#include <new>

#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/net/media/if_modem.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/netisr.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/if_fixture.h"

namespace {

// A run of bytes: a packet or a line's worth of frames.
struct bytes {
	static constexpr int CAP = 4096;
	uint8_t b[CAP];
	int n = 0;
	bytes() = default;
	bytes(std::initializer_list<uint8_t> l)
	{
		for (uint8_t c : l)
			b[n++] = c;
	}
	bytes &add(uint8_t c)
	{
		if (n < CAP)
			b[n++] = c;
		return *this;
	}
	bytes &add(const bytes &o)
	{
		for (int i = 0; i < o.n; i++)
			add(o.b[i]);
		return *this;
	}
	bool operator==(const bytes &o) const { return n == o.n && memcmp(b, o.b, (size_t)n) == 0; }
};

uint16_t bit_fcs(const bytes &d)
{
	uint16_t f = 0xffff;
	for (int k = 0; k < d.n; k++) {
		f ^= d.b[k];
		for (int i = 0; i < 8; i++)
			f = (f & 1) ? (uint16_t)((f >> 1) ^ 0x8408) : (uint16_t)(f >> 1);
	}
	return f;
}

// The framed form of a packet, as a peer sends it.
bytes frame(const bytes &pkt)
{
	bytes body = pkt;
	uint16_t f = bit_fcs(pkt) ^ 0xffff;
	body.add((uint8_t)(f & 0xff)).add((uint8_t)(f >> 8));
	bytes out = { 0x7e };
	for (int i = 0; i < body.n; i++) {
		uint8_t c = body.b[i];
		if (c < 0x21 || c == 0x7d || c == 0x7e)
			out.add(0x7d).add(c ^ 0x20);
		else
			out.add(c);
	}
	return out.add(0x7e);
}

bytes ppp_packet(uint16_t proto, int payload, uint8_t fill = 0x5a)
{
	bytes p = { 0xff, 0x03, (uint8_t)(proto >> 8), (uint8_t)proto };
	for (int i = 0; i < payload; i++)
		p.add((uint8_t)(fill + i));
	return p;
}

bytes filled(int n, uint8_t c)
{
	bytes p;
	while (p.n < n)
		p.add(c);
	return p;
}

struct mbuf *packet_mbuf(const bytes &p)
{
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	memcpy(mtod(m, uint8_t *), p.b, (size_t)p.n);
	m->m_len = m->m_pkthdr.len = p.n;
	return m;
}

constexpr int MAX_GOT = 8;

// A modem device's input state over the shared input queue, emptied
// before and after.
struct modem_dev {
	struct modem_ifd *md;
	int fd;
	u_int seq;
	bytes got[MAX_GOT];
	int ngot = 0;
	modem_dev()
	{
		md = static_cast<struct modem_ifd *>(malloc(sizeof(struct modem_ifd), M_TEMP, M_WAITOK | M_ZERO));
		strlcpy(md->md_ifd.ifd_name, "umd0", sizeof(md->md_ifd.ifd_name));
		modem_input_state_init(md);
		drain();
		ngot = 0;
		modem_intrq.ifq_maxlen = 1 << 20;
		modem_intrq.ifq_maxpkts = 64;
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
	}
	~modem_dev()
	{
		drain();
		modem_input_state_free(md);
		free(md, M_TEMP);
		kt_klog_close(fd);
	}
	void input(const bytes &b, int chunk = 255)
	{
		mtx_lock(&md->md_lock);
		for (int at = 0; at < b.n; at += chunk)
			modem_input_frames(md, 7, b.b + at, b.n - at < chunk ? b.n - at : chunk);
		mtx_unlock(&md->md_lock);
	}
	// The queued frames into got.
	void drain()
	{
		IF_LOCK(&modem_intrq);
		while (struct mbuf *m = ifq_dequeue_locked(&modem_intrq)) {
			KT_EXPECT_EQ(m->m_pkthdr.rcvidx, 7u);
			if (ngot < MAX_GOT && m->m_pkthdr.len <= bytes::CAP) {
				bytes &g = got[ngot++];
				g.n = m->m_pkthdr.len;
				m_copydata(m, 0, g.n, g.b);
			}
			m_freem(m);
		}
		IF_UNLOCK(&modem_intrq);
	}
	bool logged(const char *text)
	{
		static char buf[16384];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
};

// Too large for a kernel stack.
modem_dev *new_dev() { return new (malloc(sizeof(modem_dev), M_TEMP, M_WAITOK | M_ZERO)) modem_dev(); }

void end_dev(modem_dev *d)
{
	d->~modem_dev();
	free(d, M_TEMP);
}

} // namespace

KTEST(ModemFraming, APacketIsFramedWithEscapesAndItsFcs)
{
	static uint8_t buf[MODEM_TXBUF_LEN];
	int n = modem_ppp_output_framing(packet_mbuf({ 0xff, 0x03, 0xc0, 0x21, 0x7e }), buf);
	const uint8_t want[] = { 0x7e, 0xff, 0x7d, 0x23, 0xc0, 0x21, 0x7d, 0x5e, 0x68, 0xb5, 0x7e };
	KT_ASSERT_EQ(n, (int)sizeof(want));
	KT_EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);

	// Every byte escaped: the worst case fits the buffer, and a peer's
	// framing of it is the same.
	static bytes worst, f;
	worst = filled(MODEM_MAX_FRAME, 0x7d);
	f = frame(worst);
	n = modem_ppp_output_framing(packet_mbuf(worst), buf);
	KT_EXPECT_EQ(n, f.n);
	KT_EXPECT_LE(n, MODEM_TXBUF_LEN);
	KT_EXPECT_EQ(memcmp(buf, f.b, (size_t)f.n), 0);

	// A chain of two mbufs frames as one packet.
	static bytes p;
	p = ppp_packet(0x0021, 700);
	struct mbuf *m = packet_mbuf(p);
	m->m_len = 100;
	m->m_next = m_getcl(M_WAITOK, MT_DATA, 0);
	memcpy(mtod(m->m_next, uint8_t *), p.b + 100, (size_t)(p.n - 100));
	m->m_next->m_len = p.n - 100;
	f = frame(p);
	n = modem_ppp_output_framing(m, buf);
	KT_EXPECT_EQ(n, f.n);
	KT_EXPECT_EQ(memcmp(buf, f.b, (size_t)f.n), 0);

	// Longer than the buffer frames: refused, nothing written.
	KT_EXPECT_EQ(modem_ppp_output_framing(packet_mbuf(filled(MODEM_MAX_FRAME + 1, 0x7e)), buf), 0);
}

KTEST(ModemFraming, FramedOutputReadsBackThroughTheInput)
{
	modem_dev &d = *new_dev();
	static uint8_t buf[MODEM_TXBUF_LEN];
	static bytes p, line;
	p = ppp_packet(0xc021, 40, 0x10); // bytes that all need escapes
	int n = modem_ppp_output_framing(packet_mbuf(p), buf);
	line.n = 0;
	for (int i = 0; i < n; i++)
		line.add(buf[i]);
	d.input(line, 1);
	d.drain();
	KT_EXPECT_EQ(d.ngot, 1);
	KT_EXPECT_TRUE(d.got[0] == p);
	end_dev(&d);
}

bytes good_packet() { return ppp_packet(0x0021, 20); }

bytes bad_fcs_line()
{
	bytes f = frame(good_packet());
	f.b[12] ^= 0x01; // a payload byte
	return f;
}

bytes no_flag_line()
{
	bytes f = frame(good_packet());
	memmove(f.b, f.b + 1, (size_t)--f.n);
	return f;
}

KTEST(ModemFraming, ReceivedFramesAndBrokenOnes)
{
	struct row {
		const char *name;
		bytes (*line)();
		bytes (*want)();     // null: nothing delivered
		const char *logged;  // or null for none of the frame lines
	};
	static const row rows[] = {
		{ "escaped flag is data", [] { return frame(ppp_packet(0x0021, 0).add(0x7e).add(0x41)); },
		    [] { return ppp_packet(0x0021, 0).add(0x7e).add(0x41); }, nullptr },
		{ "escape then flag aborts", [] { return bytes{ 0x7e, 0xff, 0x03, 0x00, 0x21, 0x41, 0x7d, 0x7e }; }, nullptr,
		    nullptr },
		{ "compressed protocol", [] { return frame({ 0xff, 0x03, 0x21, 0x45, 0x46 }); },
		    [] { return bytes{ 0xff, 0x03, 0x00, 0x21, 0x45, 0x46 }; }, nullptr },
		{ "garbage", [] { return frame({ 0x7f, 0x03, 0x00, 0x21, 0x45 }); }, nullptr,
		    "<7>modem_input: garbage received: 0x7f (need 0xFF), ifd (umd0)" },
		{ "missing UI", [] { return frame({ 0xff, 0x13, 0x00, 0x21, 0x45 }); }, nullptr,
		    "<3>modem_input: missing UI (0x3), got 0x13, ifd (umd0)" },
		{ "bad protocol", [] { return frame({ 0xff, 0x03, 0x00, 0x22, 0x45 }); }, nullptr,
		    "<3>modem_input: bad protocol 22, ifd (umd0)" },
		{ "bad fcs", bad_fcs_line, nullptr, "<3>modem_input: bad fcs " },
		{ "too short", [] { return frame({ 0xff, 0x03, 0x00 }); }, nullptr,
		    "<3>modem_input: too short (5), ifd (umd0)" },
		{ "empty frames", [] { return bytes{ 0x7e, 0x7e, 0x7e }; }, nullptr, nullptr },
		{ "packet too big", [] { return frame(ppp_packet(0x0021, 1501)); }, nullptr,
		    "<3>modem_input: packet too big, ifd (umd0)" },
		{ "largest packet", [] { return frame(ppp_packet(0x0021, 1500)); }, [] { return ppp_packet(0x0021, 1500); },
		    nullptr },
		{ "no opening flag", no_flag_line, good_packet, nullptr },
	};
	static bytes line, want, good;
	good = good_packet();
	for (const row &r : rows) {
		for (int chunk : { 255, 1, 7 }) {
			modem_dev *d = new_dev();
			line = r.line();
			line.add(frame(good)); // a sound frame after each case must arrive
			d->input(line, chunk);
			d->drain();
			int n = r.want != nullptr ? 2 : 1;
			if (r.want != nullptr)
				want = r.want();
			if (d->ngot != n || (r.want != nullptr && !(d->got[0] == want)) || !(d->got[n - 1] == good))
				ktest_fail(__FILE__, __LINE__, "%s (chunk %d): %d frames", r.name, chunk, d->ngot);
			if (r.logged != nullptr && !d->logged(r.logged))
				ktest_fail(__FILE__, __LINE__, "%s (chunk %d): no \"%s\"", r.name, chunk, r.logged);
			if (r.logged == nullptr && d->logged("modem_input: "))
				ktest_fail(__FILE__, __LINE__, "%s (chunk %d): a frame line logged", r.name, chunk);
			end_dev(d);
		}
	}
}

KTEST(ModemFraming, AFullInputQueueDropsAndCounts)
{
	modem_dev &d = *new_dev();
	static bytes line;
	modem_intrq.ifq_maxpkts = 2;
	int drops = modem_intrq.ifq_drops;
	line.n = 0;
	for (int i = 0; i < 5; i++)
		line.add(frame(ppp_packet(0x0021, 10, (uint8_t)(i * 16))));
	d.input(line);
	KT_EXPECT_EQ(modem_intrq.ifq_drops - drops, 3);
	d.drain();
	KT_EXPECT_EQ(d.ngot, 2);
	KT_EXPECT_TRUE(d.got[1] == ppp_packet(0x0021, 10, 16));
	end_dev(&d);
}

// ---- modem devices on a simulated serial port ----

namespace {

void set_dialer(struct modem_ifd *md, const char *name)
{
	md->md_dialer.len = (uint32_t)strlcpy(md->md_dialer.name, name, sizeof(md->md_dialer.name));
}

// The port: what the modem wrote, taking at most max_take bytes a write.
struct simport {
	static constexpr int CAP = 16384;
	uint8_t out[CAP];
	int nout, max_take, writes;
	void clear() { nout = 0, writes = 0; }
	bytes text() const
	{
		bytes b;
		for (int i = 0; i < nout; i++)
			b.add(out[i]);
		return b;
	}
};
simport *SP;

int sim_write(struct ifd_t *, const void *buf, int len, int *taken)
{
	int n = len < SP->max_take ? len : SP->max_take;
	if (SP->nout + n > simport::CAP)
		n = simport::CAP - SP->nout;
	memcpy(SP->out + SP->nout, buf, (size_t)n);
	SP->nout += n;
	SP->writes++;
	*taken = n;
	return 0;
}

struct ucomdev_methods sim_methods = { MODEM_PORTTYPE, 0, nullptr, nullptr, nullptr, nullptr, nullptr, sim_write,
	nullptr, nullptr, nullptr, nullptr };

int sim_attr(uint16_t porttype, struct modem_port_attr *out)
{
	if (porttype != MODEM_PORTTYPE)
		return ENOENT;
	*out = {};
	out->mpa_maxdev = 1;
	out->mpa_speed = 115200;
	strlcpy(out->mpa_prefix, "umd", sizeof(out->mpa_prefix));
	strlcpy(out->mpa_name, "usb-modem", sizeof(out->mpa_name));
	return 0;
}

constexpr int MAX_IN = 64;
struct delivered {
	int n;
	uint32_t rcvidx[MAX_IN];
	int len[MAX_IN];
	uint8_t head[MAX_IN][8];
	uint64_t engine;           // packets the forwarding engines were given
	uint8_t report[MODEM_MSG_INCOMING_LEN];
	uint32_t report_len;
	int reports;
} *DV;

int capture_input(struct ifl_t *ifl, struct mbuf *m)
{
	if (DV->n < MAX_IN) {
		DV->rcvidx[DV->n] = ifl->ifl_index;
		DV->len[DV->n] = m->m_pkthdr.len;
		m_copydata(m, 0, m->m_pkthdr.len < 8 ? m->m_pkthdr.len : 8, DV->head[DV->n]);
	}
	DV->n++;
	m_freem(m);
	return 0;
}

int capture_engine(struct ifd_t *, struct mbuf *m)
{
	DV->engine++;
	m_freem(m);
	return 0;
}

void capture_report(int op, uint8_t type, const uint8_t *data, uint32_t len)
{
	if (op != 1 || type != MODEM_ASYNC_TYPE || len > sizeof(DV->report))
		return;
	memcpy(DV->report, data, len);
	DV->report_len = len;
	DV->reports++;
}

// A modem device "umd0" on the simulated port, and a dialer "dl0" whose
// unit 0 runs PPP; Giant held as the routing socket holds it.
struct modem_rig {
	struct modem_ifd *md = nullptr;
	struct ifd_t *dialer;
	struct ifl_t *dunit;
	struct modem_hooks saved = modem_hooks;
	int fd;
	u_int seq;
	modem_rig()
	{
		mtx_lock(&Giant);
		SP = static_cast<simport *>(malloc(sizeof(simport), M_TEMP, M_WAITOK | M_ZERO));
		SP->max_take = 64;
		DV = static_cast<delivered *>(malloc(sizeof(delivered), M_TEMP, M_WAITOK | M_ZERO));
		modem_hooks = { sim_attr, capture_engine, capture_report };
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
		sim_methods.nattached = 0;
		KT_EXPECT_EQ(modem_ifd_add(MODEM_PORTTYPE, 0, nullptr, &sim_methods), 0);
		md = modem_ifd_of(ifd_find("umd0", 4));
		KT_EXPECT_TRUE(md != nullptr);
		dialer = iftest::new_ifd("dl0");
		KT_EXPECT_EQ(ifd_attach(dialer), 0);
		dialer->ifd_input = capture_input;
		dunit = iftest::new_ifl(0);
		dunit->ifl_dev = dialer;
		KT_EXPECT_EQ(ifl_attach(dialer, dunit, 0xffff, 0), 0);
		KT_EXPECT_EQ(uppp_ifl_attach(dunit), 0);
		if (md != nullptr)
			set_dialer(md, "dl0.0");
	}
	~modem_rig()
	{
		modem_softintr(nullptr);
		while (modem_intrq.ifq_head != nullptr)
			modem_softintr(nullptr);
		if (md != nullptr)
			modem_ifd_delete(md);
		uppp_ifl_detach(dunit);
		ifl_detach(dunit, 0xffff, 0);
		free(dunit, M_TEMP);
		ifd_detach(dialer);
		free(dialer, M_TEMP);
		modem_hooks = saved;
		modem_use_mode = 1;
		modem_call_direction = 0;
		pending_modem_use_mode = 0;
		kt_klog_close(fd);
		free(DV, M_TEMP);
		free(SP, M_TEMP);
		mtx_unlock(&Giant);
	}
	// Carrier up and the dialer's PPP ready: data mode.
	void data_mode()
	{
		md->md_ifd.ifd_flags &= ~MODEM_IFD_DOWN;
		md->md_await = 0;
		KT_EXPECT_EQ(uppp_ifl_set_l1ready(dunit, 1), 0);
	}
	int in(const bytes &b)
	{
		int e = 0;
		for (int at = 0; at < b.n && e == 0; at += 255)
			e = modem_input(md, b.b + at, b.n - at < 255 ? b.n - at : 255);
		return e;
	}
	int in(const char *s)
	{
		bytes b;
		for (; *s; s++)
			b.add((uint8_t)*s);
		return in(b);
	}
	bool wrote(const char *s) const
	{
		return SP->nout == (int)strlen(s) && memcmp(SP->out, s, SP->nout) == 0;
	}
	bool logged(const char *text)
	{
		static char buf[16384];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
};

modem_rig *new_rig() { return new (malloc(sizeof(modem_rig), M_TEMP, M_WAITOK | M_ZERO)) modem_rig(); }
void end_rig(modem_rig *r)
{
	r->~modem_rig();
	free(r, M_TEMP);
}

} // namespace

KTEST(ModemDevice, AddedForItsPortWithQueuesOfOneSecondOfLine)
{
	modem_rig *r = new_rig();
	KT_ASSERT_TRUE(r->md != nullptr);
	KT_EXPECT_EQ(r->md->md_port, 0);
	KT_EXPECT_TRUE(r->md->md_ifd.ifd_flags & MODEM_IFD_NOCARRIER);
	// 115200 bit/s: 14400 bytes, 48 packets of 300 bytes
	KT_EXPECT_EQ(r->md->md_snd.ifq_maxlen, 14400u);
	uint32_t pk = 48;
	if (nmbufs > 0 && (uint32_t)(nmbufs / 4) < pk)
		pk = (uint32_t)(nmbufs / 4);
	KT_EXPECT_EQ(r->md->md_snd.ifq_maxpkts, pk);
	KT_EXPECT_EQ(modem_intrq.ifq_maxlen, 14400u);

	// Refusals: another port type, too many devices, no attributes.
	KT_EXPECT_EQ(modem_ifd_add(97, 1, nullptr, &sim_methods), EINVAL);
	KT_EXPECT_TRUE(r->logged("modem_ifd_add: Port attributes not initialized!"));
	modem_hooks.port_attr = [](uint16_t, struct modem_port_attr *o) { return sim_attr(MODEM_PORTTYPE, o); };
	KT_EXPECT_EQ(modem_ifd_add(97, 1, nullptr, &sim_methods), EINVAL);
	KT_EXPECT_TRUE(r->logged("modem_ifd_add: Add attempted with unknown port type 97"));
	sim_methods.nattached = 2;
	KT_EXPECT_EQ(modem_ifd_add(MODEM_PORTTYPE, 1, nullptr, &sim_methods), EINVAL);
	KT_EXPECT_TRUE(r->logged("modem_ifd_add: Exceeded max supported device count on port 1 for porttype=98 "
				 "(usb-modem)"));
	sim_methods.nattached = 0;
	KT_EXPECT_TRUE(ifd_find("umd1", 4) == nullptr);

	// A second device of the same name is refused by the interface model.
	KT_EXPECT_NE(modem_ifd_add(MODEM_PORTTYPE, 0, nullptr, &sim_methods), 0);
	KT_EXPECT_TRUE(r->logged("modem_ifd_add: netpfe ifd_add failed for umd0"));

	// Any other device is no modem.
	KT_EXPECT_TRUE(modem_ifd_of(r->dialer) == nullptr);
	modem_ifd_delete(r->md);
	r->md = nullptr;
	KT_EXPECT_TRUE(ifd_find("umd0", 4) == nullptr);
	end_rig(r);
}

KTEST(ModemDevice, OutputWaitsForTheDeviceToTakeEachFrame)
{
	modem_rig *r = new_rig();
	KT_ASSERT_TRUE(r->md != nullptr);
	struct modem_ifd *md = r->md;
	static bytes p1, p2, want;
	p1 = ppp_packet(0x0021, 100, 0x10);   // escapes enough to span writes
	p2 = ppp_packet(0xc021, 10);

	// Down: refused and counted.
	KT_EXPECT_EQ(modem_output(md, packet_mbuf(p1)), ENETDOWN);
	KT_EXPECT_EQ(md->md_drops, 1u);
	KT_EXPECT_EQ(SP->nout, 0);

	r->data_mode();
	KT_EXPECT_EQ(modem_output(md, packet_mbuf(p1)), 0);
	KT_EXPECT_EQ(SP->nout, 64);            // the device took one write's worth
	KT_EXPECT_EQ(modem_output(md, packet_mbuf(p2)), 0);
	KT_EXPECT_EQ(SP->nout, 64);            // waits behind the frame in flight
	KT_EXPECT_EQ(md->md_snd.ifq_pkts, 1u);
	for (int i = 0; i < 20 && SP->writes < 50; i++)
		KT_EXPECT_EQ(modem_tx_done(md), 0);
	want = frame(p1);
	want.add(frame(p2));
	KT_EXPECT_TRUE(SP->text() == want);
	KT_EXPECT_EQ(md->md_snd.ifq_pkts, 0u);
	KT_EXPECT_EQ(md->md_opackets, 2u);
	KT_EXPECT_EQ(md->md_obytes, (uint64_t)(p1.n + p2.n));

	// Longer than the MTU: gone without a word.
	SP->clear();
	KT_EXPECT_EQ(modem_output_select(md, packet_mbuf(filled(MODEM_MAX_FRAME + 1, 0xff))), 0);
	KT_EXPECT_EQ(SP->nout, 0);
	// A dial-out call's packets go to the forwarding engines.
	md->md_dir = MODEM_DIR_OUT;
	KT_EXPECT_EQ(modem_output_select(md, packet_mbuf(p2)), 0);
	KT_EXPECT_EQ(DV->engine, 1u);
	KT_EXPECT_EQ(SP->nout, 0);
	md->md_dir = 0;

	// A full queue: the packet is dropped and counted.
	SP->max_take = 1;
	KT_EXPECT_EQ(modem_output(md, packet_mbuf(p2)), 0);
	const uint32_t lim = md->md_snd.ifq_maxpkts;
	for (uint32_t i = 0; i < lim; i++)
		KT_EXPECT_EQ(modem_output(md, packet_mbuf(p2)), 0);
	KT_EXPECT_EQ(modem_output(md, packet_mbuf(p2)), ENOBUFS);
	KT_EXPECT_EQ(md->md_odrops, 1u);
	// Carrier lost: the frame and the queue go.
	md->md_ifd.ifd_flags |= MODEM_IFD_NOCARRIER;
	KT_EXPECT_EQ(modem_tx_done(md), ENETDOWN);
	KT_EXPECT_EQ(md->md_snd.ifq_pkts, 0u);
	KT_EXPECT_EQ(md->md_txlen, 0);
	end_rig(r);
}

KTEST(ModemDevice, DataModeFramesReachTheDialerUnit)
{
	modem_rig *r = new_rig();
	KT_ASSERT_TRUE(r->md != nullptr);
	static bytes p;
	p = ppp_packet(0x0021, 40);

	// Without PPP on the dialer the bytes are command replies.
	r->md->md_ifd.ifd_flags &= ~MODEM_IFD_DOWN;
	KT_EXPECT_EQ(r->in(frame(p)), 0);   // none awaited: nothing taken from it
	KT_EXPECT_TRUE(modem_intrq.ifq_head == nullptr);

	r->data_mode();
	KT_EXPECT_EQ(r->in(frame(p)), 0);
	KT_EXPECT_EQ(r->md->md_ipackets, 1u);
	KT_EXPECT_EQ(r->md->md_ibytes, (uint64_t)p.n);
	modem_softintr(nullptr);
	KT_ASSERT_EQ(DV->n, 1);
	KT_EXPECT_EQ(DV->rcvidx[0], r->dunit->ifl_index);
	KT_EXPECT_EQ(DV->len[0], p.n);
	KT_EXPECT_EQ(memcmp(DV->head[0], p.b, 8), 0);

	// A reply awaited: the same bytes go to the parser.
	r->md->md_await = MODEM_AWAIT_HANGUP;
	KT_EXPECT_EQ(r->in(frame(p)), EINVAL);
	modem_softintr(nullptr);
	KT_EXPECT_EQ(DV->n, 1);

	// Dial-out calls and use mode 2 hand input to the channel handler.
	r->md->md_await = 0;
	static int rtch;
	rtch = 0;
	attach_modem_input_handler([](struct mbuf *m, uint64_t *, uint64_t *) { rtch++, m_freem(m); });
	modem_use_mode = 2;
	KT_EXPECT_EQ(r->in(frame(p)), 0);
	modem_softintr(nullptr);
	KT_EXPECT_EQ(rtch, 1);
	detach_modem_input_handler();
	KT_EXPECT_EQ(r->in(frame(p)), 0);
	modem_softintr(nullptr);   // dropped by the default handler
	KT_EXPECT_EQ(rtch, 1);
	KT_EXPECT_EQ(DV->n, 1);
	end_rig(r);
}

KTEST(ModemDevice, TheInputQueueIsServedInBatches)
{
	modem_rig *r = new_rig();
	KT_ASSERT_TRUE(r->md != nullptr);
	r->data_mode();
	modem_intrq.ifq_maxpkts = 100;
	modem_intrq.ifq_maxlen = 1 << 20;
	static bytes p;
	p = ppp_packet(0x0021, 6);
	for (int i = 0; i < 60; i++)
		KT_EXPECT_EQ(r->in(frame(p)), 0);
	KT_EXPECT_EQ(modem_intrq.ifq_pkts, 60u);
	netratelimit &= ~(1u << 26);
	modem_softintr(nullptr);
	KT_EXPECT_EQ(DV->n, 51);
	KT_EXPECT_TRUE(netratelimit & 0x4000000u);
	modem_softintr(nullptr);
	KT_EXPECT_EQ(DV->n, 60);
	// The batch is the sysctl's, plus one.
	int ten = 10;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.link.modem.modem_max_intr_pkts", nullptr, nullptr, &ten,
			 sizeof(ten), nullptr, 0),
	    0);
	for (int i = 0; i < 20; i++)
		KT_EXPECT_EQ(r->in(frame(p)), 0);
	modem_softintr(nullptr);
	KT_EXPECT_EQ(DV->n, 71);
	modem_softintr(nullptr);
	KT_EXPECT_EQ(DV->n, 80);
	modem_max_intr_pkts = 50;
	// A frame for a unit that went is freed.
	KT_EXPECT_EQ(r->in(frame(p)), 0);
	IF_LOCK(&modem_intrq);
	modem_intrq.ifq_head->m_pkthdr.rcvidx = 0xfffff;
	IF_UNLOCK(&modem_intrq);
	modem_softintr(nullptr);
	KT_EXPECT_EQ(DV->n, 80);
	end_rig(r);
}

// ---- call control ----

namespace {

// A daemon's command 3: the count, then the strings back to back.
uint32_t dial_cmd(uint8_t *msg, uint16_t index, uint8_t count, std::initializer_list<const char *> strs)
{
	memset(msg, 0, MODEM_MSG_INCOMING_LEN);
	memcpy(msg, &index, sizeof(index));
	msg[offsetof(struct modem_async_msg, kind)] = MODEM_CMD_DIALSTR;
	uint32_t at = offsetof(struct modem_async_msg, body);
	msg[at++] = count;
	for (const char *s : strs) {
		size_t n = strlen(s) + 1;
		memcpy(msg + at, s, n);
		at += (uint32_t)n;
	}
	return at;
}

uint32_t answer_cmd(uint8_t *msg, uint16_t index, uint32_t answer)
{
	memset(msg, 0, MODEM_MSG_INCOMING_LEN);
	memcpy(msg, &index, sizeof(index));
	msg[offsetof(struct modem_async_msg, kind)] = MODEM_CMD_ANSWER;
	memcpy(msg + offsetof(struct modem_async_msg, body), &answer, sizeof(answer));
	return MODEM_MSG_INCOMING_LEN;
}

} // namespace

KTEST(ModemCall, ConfigurationThenIdentityThenDataMode)
{
	modem_rig *r = new_rig();
	KT_ASSERT_TRUE(r->md != nullptr);
	struct modem_ifd *md = r->md;
	md->md_ifd.ifd_flags &= ~MODEM_IFD_DOWN;
	struct modem_parm parm = {};
	modem_update_parm(md, &parm, MODEM_PARM_CFG);
	KT_EXPECT_TRUE(r->wrote("AT S7=45 S0=0 V1 X4 &C1 E0 Q0 &Q8 %C0 S2=43S3=13S4=10E0V1\n"));
	KT_EXPECT_EQ(md->md_await, MODEM_AWAIT_CONFIG);
	// The same configuration again: nothing sent.
	SP->clear();
	modem_update_parm(md, &parm, MODEM_PARM_CFG);
	KT_EXPECT_EQ(SP->nout, 0);

	KT_EXPECT_EQ(r->in("OK"), EINVAL);   // no line start: kept awaited
	KT_EXPECT_EQ(md->md_await, MODEM_AWAIT_CONFIG);
	KT_EXPECT_EQ(r->in("\r\nOK\r\n"), 0);
	KT_EXPECT_EQ(md->md_cfgstatus, 1);
	KT_EXPECT_TRUE(r->wrote("ATI3\n"));
	KT_EXPECT_EQ(md->md_await, MODEM_AWAIT_IDENT);
	KT_EXPECT_EQ(r->in("\r\nACME 56K Voice\r\n\r\nOK\r\n"), 0);
	KT_EXPECT_EQ(md->md_await, 0);
	KT_EXPECT_STREQ(md->md_ident, "ACME 56K Voice");

	// The caller's string: "AT" and the blanks and newline round it go.
	strlcpy(parm.mp_cfg, "  ATS0=1 X3 \n", sizeof(parm.mp_cfg));
	SP->clear();
	modem_update_parm(md, &parm, MODEM_PARM_CFG);
	KT_EXPECT_TRUE(r->wrote("ATS0=1 X3 S2=43S3=13S4=10E0V1\n"));
	KT_EXPECT_EQ(r->in("\r\nERROR\r\n"), 0);
	KT_EXPECT_EQ(md->md_cfgstatus, 2);
	KT_EXPECT_EQ(md->md_await, 0);
	// Held back while a call is up, and while disabled.
	strlcpy(parm.mp_cfg, "ATL1", sizeof(parm.mp_cfg));
	SP->clear();
	md->md_callstate = MODEM_CALL_CONNECTED;
	modem_update_parm(md, &parm, MODEM_PARM_CFG);
	KT_EXPECT_EQ(SP->nout, 0);
	KT_EXPECT_TRUE(r->logged("ifd (umd0): modem call is up or dial-out is in progress."));
	md->md_callstate = MODEM_CALL_IDLE;
	md->md_ifd.ifd_flags |= MODEM_IFD_DISABLED;
	modem_update_parm(md, &parm, MODEM_PARM_CFG);
	KT_EXPECT_EQ(SP->nout, 0);
	KT_EXPECT_TRUE(r->logged("ifd (umd0): modem interface is disabled."));
	md->md_ifd.ifd_flags &= ~MODEM_IFD_DISABLED;

	// Use mode: at once when no call is up, else when it ends.
	parm.mp_use_mode = 2;
	md->md_callstate = MODEM_CALL_CONNECTED;
	modem_update_parm(md, &parm, MODEM_PARM_USE_MODE);
	KT_EXPECT_EQ(modem_use_mode, 1);
	KT_EXPECT_EQ(pending_modem_use_mode, 2);
	modem_call_disconnect(md, 1);
	KT_EXPECT_EQ(modem_use_mode, 2);
	KT_EXPECT_EQ(md->md_callstate, MODEM_CALL_IDLE);
	KT_EXPECT_TRUE(r->wrote("+++ATHS0=0\n"));
	KT_EXPECT_EQ(md->md_await, MODEM_AWAIT_HANGUP);
	KT_EXPECT_EQ(r->in("\r\nNO CARRIER\r\n"), 0);
	KT_EXPECT_EQ(md->md_await, 0);
	KT_EXPECT_STREQ(md->md_status, "NO CARRIER");
	end_rig(r);
}

KTEST(ModemCall, DialOutRedialsAndReportsFailure)
{
	modem_rig *r = new_rig();
	KT_ASSERT_TRUE(r->md != nullptr);
	struct modem_ifd *md = r->md;
	md->md_cfg_dir = MODEM_DIR_OUT;
	md->md_dialer_cfg = 1;
	strlcpy(md->md_ident, "x", sizeof(md->md_ident));
	static uint8_t msg[MODEM_MSG_INCOMING_LEN];
	uint32_t len = dial_cmd(msg, md->md_ifd.ifd_index, 2, { "5551234", "5559876" });
	modem_rts_async_opaque_handler(msg, len, MODEM_ASYNC_TYPE);
	KT_ASSERT_EQ(md->md_ndial, 2);
	KT_EXPECT_EQ(md->md_dialidx, 2);

	// Carrier lost: dial at once, the last string first.
	SP->clear();
	KT_EXPECT_EQ(modem_call_connect(md, 0), 0);
	// (the configuration waits: a dial is in progress)
	KT_EXPECT_TRUE(r->wrote("ATDT5559876\n"));
	KT_EXPECT_EQ(md->md_callstate, MODEM_CALL_DIALING);
	KT_EXPECT_STREQ(md->md_dialnum, "5559876");
	KT_EXPECT_EQ(md->md_await, MODEM_AWAIT_DIAL);
	KT_EXPECT_EQ(r->in("\r\nBUSY\r\n"), 0);
	KT_EXPECT_EQ(md->md_callstate, MODEM_CALL_IDLE);
	KT_EXPECT_STREQ(md->md_status, "BUSY");
	KT_EXPECT_EQ(md->md_await, 0);

	// The next tick dials the other string; it answers.
	SP->clear();
	modem_process_dialout(md);
	KT_EXPECT_TRUE(r->wrote("ATDT5551234\n"));
	KT_EXPECT_EQ(r->in("\r\nCONNECT 33600\r\n"), 0);
	KT_EXPECT_EQ(md->md_callstate, MODEM_CALL_CONNECTED);
	KT_EXPECT_EQ(md->md_speed, 33600u);
	KT_EXPECT_EQ(md->md_dir, MODEM_DIR_OUT);
	KT_EXPECT_EQ(modem_call_direction, (int)MODEM_DIR_OUT);
	KT_EXPECT_EQ(md->md_dialidx, 1);   // the number that answered comes first next time
	// Connected: the tick stops.
	SP->clear();
	modem_process_dialout(md);
	KT_EXPECT_EQ(SP->nout, 0);

	// Every string tried: the daemon hears of it, the list starts over.
	md->md_callstate = MODEM_CALL_IDLE;
	md->md_dialidx = 0;
	md->md_redial = 0;
	modem_process_dialout(md);
	KT_ASSERT_EQ(DV->reports, 1);
	KT_EXPECT_EQ(DV->report_len, MODEM_MSG_DIALFAIL_LEN);
	struct modem_async_msg rep;
	memcpy(&rep, DV->report, DV->report_len);
	KT_EXPECT_EQ(rep.ifd_index, md->md_ifd.ifd_index);
	KT_EXPECT_EQ(rep.event, MODEM_EV_DIALFAIL);
	KT_EXPECT_EQ(rep.kind, MODEM_MSG_DIALFAIL);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(rep.body), "umd0");
	KT_EXPECT_EQ(rep.dialfail, 1);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(rep.dialer), "dl0.0");
	KT_EXPECT_EQ(md->md_dialidx, 2);
	KT_EXPECT_EQ(md->md_redial, 3);   // at least three seconds before the next
	// The redial delay counts down a tick at a time.
	SP->clear();
	for (int i = 0; i < 3; i++)
		modem_process_dialout(md);
	KT_EXPECT_EQ(SP->nout, 0);
	modem_process_dialout(md);
	KT_EXPECT_TRUE(r->wrote("ATDT5559876\n"));
	// No dial tone: a failure at once.
	KT_EXPECT_EQ(r->in("\r\nNO DIALTONE\r\n"), 0);
	KT_EXPECT_STREQ(md->md_status, "NO DIALTONE");
	KT_EXPECT_EQ(md->md_callstate, MODEM_CALL_IDLE);
	KT_EXPECT_EQ(DV->reports, 2);
	end_rig(r);
}

// What the modem's dialer hook was told, and what it answered.
struct dialer_calls {
	int n;
	int op[8];
	struct ifd_t *dev[8];
};
dialer_calls DC;
const struct ifd_dialer_name *(*modem_hook)(struct ifd_t *, int, struct ifd_t *);

const struct ifd_dialer_name *counting_hook(struct ifd_t *ifd, int op, struct ifd_t *dev)
{
	if (DC.n < 8) {
		DC.op[DC.n] = op;
		DC.dev[DC.n] = dev;
	}
	DC.n++;
	return modem_hook(ifd, op, dev);
}

KTEST(ModemCall, ACallsConnectAndTearDownReachTheDialer)
{
	modem_rig *r = new_rig();
	KT_ASSERT_TRUE(r->md != nullptr);
	struct modem_ifd *md = r->md;
	// The modem answers the dialer it keeps: the device and unit named.
	KT_ASSERT_TRUE(md->md_ifd.ifd_dialer != nullptr);
	KT_EXPECT_TRUE(if_check_config_dialer_state(&md->md_ifd, 1) == r->dialer);
	struct ifl_t *u = nullptr;
	KT_EXPECT_TRUE(if_modem_get_dialer(md, &u) == r->dialer);
	KT_EXPECT_TRUE(u == r->dunit);

	memset(&DC, 0, sizeof(DC));
	modem_hook = md->md_ifd.ifd_dialer;
	md->md_ifd.ifd_dialer = counting_hook;
	struct {
		uint8_t dir, cfg;
		int want;   // calls of the hook for a connect and its tear-down
	} cases[] = { { MODEM_DIR_OUT, 1, 2 }, { MODEM_DIR_OUT, 0, 0 }, { MODEM_DIR_IN, 1, 1 } };
	for (const auto &c : cases) {
		memset(&DC, 0, sizeof(DC));
		md->md_cfg_dir = c.dir;
		md->md_dialer_cfg = c.cfg;
		md->md_callstate = MODEM_CALL_IDLE;
		KT_EXPECT_EQ(modem_call_connect(md, 1), 0);
		KT_EXPECT_EQ(md->md_callstate, MODEM_CALL_CONNECTED);
		KT_EXPECT_EQ(modem_call_connect(md, 0), 0);
		// a second loss of carrier tears nothing down
		md->md_callstate = MODEM_CALL_IDLE;
		KT_EXPECT_EQ(modem_call_connect(md, 0), 0);
		callout_stop(&md->md_dialtick);
		callout_stop(&md->md_inans);
		// a dial-in call is told to the dialer only when it goes
		KT_EXPECT_EQ(DC.n, c.want);
		if (c.want == 2)
			KT_EXPECT_EQ(DC.op[0], 1);
		if (c.want >= 1) {
			KT_EXPECT_EQ(DC.op[c.want - 1], 3);
			KT_EXPECT_TRUE(DC.dev[0] == &md->md_ifd);
		}
	}
	// No dialer named: the hook is asked, nothing is found.
	set_dialer(md, "");
	KT_EXPECT_TRUE(if_check_config_dialer_state(&md->md_ifd, 1) == nullptr);
	md->md_ifd.ifd_dialer = modem_hook;
	end_rig(r);
}

KTEST(ModemCall, IncomingCallsWaitForTheDaemon)
{
	modem_rig *r = new_rig();
	KT_ASSERT_TRUE(r->md != nullptr);
	struct modem_ifd *md = r->md;
	strlcpy(md->md_ident, "x", sizeof(md->md_ident));
	KT_EXPECT_EQ(modem_call_connect(md, 1), 0);
	KT_EXPECT_FALSE(md->md_ifd.ifd_flags & MODEM_IFD_NOCARRIER);
	KT_EXPECT_EQ(md->md_await, MODEM_AWAIT_ANSWER);
	KT_ASSERT_EQ(DV->reports, 1);
	KT_EXPECT_EQ(DV->report_len, MODEM_MSG_INCOMING_LEN);
	struct modem_async_msg rep;
	memcpy(&rep, DV->report, sizeof(rep));
	KT_EXPECT_EQ(rep.event, MODEM_EV_INCOMING);
	KT_EXPECT_EQ(rep.kind, MODEM_MSG_INCOMING);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(rep.body), "umd0");
	KT_EXPECT_EQ(rep.dialfail, 0);
	KT_EXPECT_EQ(rep.dialer[0], 0);
	static uint8_t msg[MODEM_MSG_INCOMING_LEN];
	modem_rts_async_opaque_handler(msg, answer_cmd(msg, md->md_ifd.ifd_index, 1), MODEM_ASYNC_TYPE);
	KT_EXPECT_EQ(r->in("\r\nCONNECT 9600\r\n"), 0);
	KT_EXPECT_EQ(md->md_callstate, MODEM_CALL_CONNECTED);
	KT_EXPECT_EQ(md->md_dir, MODEM_DIR_IN);
	KT_EXPECT_EQ(md->md_speed, 9600u);

	// A unit already running PPP over the dialer: refused.
	KT_EXPECT_EQ(uppp_ifl_set_l1ready(r->dunit, 1), 0);
	KT_EXPECT_EQ(modem_call_connect(md, 1), EINVAL);
	KT_EXPECT_TRUE(r->logged("modem_call_connect: incoming call on ifd (umd0) dialer: dl0.0 already using this "
				 "interface!"));
	KT_EXPECT_EQ(uppp_ifl_set_l1ready(r->dunit, 0), 0);

	// Carrier gone; the next call is rejected by the daemon.
	KT_EXPECT_EQ(modem_call_connect(md, 0), 0);
	KT_EXPECT_EQ(md->md_callstate, MODEM_CALL_IDLE);
	md->md_await = 0;
	KT_EXPECT_EQ(modem_call_connect(md, 1), 0);
	modem_rts_async_opaque_handler(msg, answer_cmd(msg, md->md_ifd.ifd_index, MODEM_ANSWER_REJECT),
	    MODEM_ASYNC_TYPE);
	KT_EXPECT_EQ(md->md_callstate, MODEM_CALL_IDLE);
	// "NO CARRIER" ends an answer awaited: data mode can run again.
	md->md_await = MODEM_AWAIT_ANSWER;
	KT_EXPECT_EQ(r->in("\r\nNO CARRIER\r\n"), 0);
	KT_EXPECT_EQ(md->md_await, 0);
	end_rig(r);
}

KTEST(ModemCall, DaemonMessagesAreCheckedBeforeUse)
{
	modem_rig *r = new_rig();
	KT_ASSERT_TRUE(r->md != nullptr);
	struct modem_ifd *md = r->md;
	static uint8_t msg[MODEM_MSG_INCOMING_LEN];
	modem_rts_async_opaque_handler(nullptr, 0, MODEM_ASYNC_TYPE);
	KT_EXPECT_TRUE(r->logged("modem_rts_async_opaque_handler: async_msg ptr is NULL"));
	uint32_t len = dial_cmd(msg, 0x7777, 1, { "1" });
	modem_rts_async_opaque_handler(msg, len, MODEM_ASYNC_TYPE);
	KT_EXPECT_TRUE(r->logged("modem_rts_async_opaque_handler: ifd_index=30583 does not exist, cmd_type=3 rcvd"));
	// A count beyond the strings sent: only those read, nothing past the end.
	len = dial_cmd(msg, md->md_ifd.ifd_index, 9, { "12", "34" });
	modem_rts_async_opaque_handler(msg, len, MODEM_ASYNC_TYPE);
	KT_ASSERT_EQ(md->md_ndial, 2);
	KT_EXPECT_STREQ(md->md_dial[1], "34");
	KT_EXPECT_EQ(md->md_dialidx, 2);
	// A last string without its NUL stops at the message's end.
	len = dial_cmd(msg, md->md_ifd.ifd_index, 1, { "56789" });
	modem_rts_async_opaque_handler(msg, len - 3, MODEM_ASYNC_TYPE);
	KT_ASSERT_EQ(md->md_ndial, 1);
	KT_EXPECT_STREQ(md->md_dial[0], "567");
	// A dial string cannot carry a line end into the command.
	len = dial_cmd(msg, md->md_ifd.ifd_index, 1, { "55\r\nATZ" });
	modem_rts_async_opaque_handler(msg, len, MODEM_ASYNC_TYPE);
	KT_EXPECT_STREQ(md->md_dial[0], "55ATZ");
	// Too short for a command: ignored.
	modem_rts_async_opaque_handler(msg, 5, MODEM_ASYNC_TYPE);
	KT_EXPECT_EQ(md->md_ndial, 1);

	// Engine call-state requests are for cellular devices only.
	KT_EXPECT_EQ(modem_call_state_request(16, 1, md->md_ifd.ifd_index), EINVAL);
	KT_EXPECT_TRUE(r->logged("modem_call_state_handler: ifd_index: "));
	end_rig(r);
}

KTEST(ModemCall, RepliesWithoutTheirLineEndsAreRefused)
{
	modem_rig *r = new_rig();
	KT_ASSERT_TRUE(r->md != nullptr);
	struct modem_ifd *md = r->md;
	struct row {
		uint8_t await;
		const char *reply;
		int err;
		uint8_t after;
	} rows[] = {
		{ MODEM_AWAIT_CONFIG, "OK", EINVAL, MODEM_AWAIT_CONFIG },
		{ MODEM_AWAIT_CONFIG, "\r\nRING\r\n", 0, MODEM_AWAIT_CONFIG },
		{ MODEM_AWAIT_DIAL, "CONNECT 1200", EINVAL, MODEM_AWAIT_DIAL },
		{ MODEM_AWAIT_DIAL, "\r\nCONNECT 99999999999999999999\r\n", 0, 0 },
		{ MODEM_AWAIT_HANGUP, "\r\n", 0, MODEM_AWAIT_HANGUP },
		{ MODEM_AWAIT_ECHO, "ATDT1\r", 0, MODEM_AWAIT_ECHO },
		{ MODEM_AWAIT_ECHO, "ATDT1\r\n", 0, 0 },
		{ MODEM_AWAIT_IDENT, "\r\nOK\r\n", EINVAL, MODEM_AWAIT_IDENT },
		{ MODEM_AWAIT_IDENT, "partial", 0, MODEM_AWAIT_IDENT },
	};
	for (const auto &w : rows) {
		printf("  row: await 0x%x reply %s\n", w.await, w.reply);
		md->md_await = w.await;
		KT_EXPECT_EQ(r->in(w.reply), w.err);
		KT_EXPECT_EQ(md->md_await, w.after);
	}
	KT_EXPECT_EQ(md->md_speed, 0xffffffffu);
	// The identity never grows past its room.
	md->md_ident[0] = '\0';
	md->md_await = MODEM_AWAIT_IDENT;
	static bytes longline;
	longline = filled(200, 'A');
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(r->in(longline), 0);
	KT_EXPECT_EQ(strlen(md->md_ident), (size_t)MODEM_IDENT_MAX);
	end_rig(r);
}
