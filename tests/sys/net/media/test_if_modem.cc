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
#include "sys/sys/malloc.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"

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
