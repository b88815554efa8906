// Bytes from a modem's serial line in data mode: every input is a run of
// records, each a read of up to 255 bytes handed to the modem device's
// frame input, or a packet framed by the device's output framing and read
// back, which must arrive as exactly that packet. Every queued frame must
// be a whole PPP frame within the largest size, the input queue is drained
// (or left to fill) after each record, and a crash, a panic or a
// sanitizer report is a finding.
//
// Input: records of [op][length][bytes...]; op bit 0: the bytes are a
// packet to frame and read back, bit 1: the queue is not drained after the
// record (its packet limit is the op's top two bits; a read-back packet
// always has room).
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/media/if_modem.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

struct modem_ifd *fz_md;
uint8_t fz_txbuf[MODEM_TXBUF_LEN];

void fz_setup(void)
{
	fz_md = static_cast<struct modem_ifd *>(malloc(sizeof(struct modem_ifd), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(fz_md->md_ifd.ifd_name, "umd0", sizeof(fz_md->md_ifd.ifd_name));
	modem_input_state_init(fz_md);
	modem_intrq.ifq_maxlen = 1 << 20;
}

// The queued frames, each checked; the last one's bytes into last.
int fz_drain(uint8_t *last, int cap)
{
	int n = -1;
	IF_LOCK(&modem_intrq);
	while (struct mbuf *m = ifq_dequeue_locked(&modem_intrq)) {
		int len = m->m_pkthdr.len;
		uint8_t hdr[4];
		if (len < 4 || len > MODEM_MAX_FRAME || m_length(m, nullptr) != len || m->m_pkthdr.rcvidx != 5)
			panic("fuzz_modem_input: frame length %d", len);
		m_copydata(m, 0, 4, hdr);
		if (hdr[0] != 0xff || hdr[1] != 0x03 || !(hdr[3] & 1))
			panic("fuzz_modem_input: frame header");
		if (last != nullptr && len <= cap)
			m_copydata(m, 0, len, last);
		n = len;
		m_freem(m);
	}
	IF_UNLOCK(&modem_intrq);
	return n;
}

void fz_input(const uint8_t *b, int n)
{
	mtx_lock(&fz_md->md_lock);
	while (n > 0) {
		int k = n < 255 ? n : 255;
		modem_input_frames(fz_md, 5, b, k);
		b += k;
		n -= k;
	}
	mtx_unlock(&fz_md->md_lock);
}

// A packet the input takes back as it is: the full header with a
// protocol whose first byte is even and second odd.
bool fz_round_trips(const uint8_t *p, size_t n)
{
	return n >= 4 && p[0] == 0xff && p[1] == 0x03 && !(p[2] & 1) && (p[3] & 1);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_md == nullptr)
		fz_setup();
	if (size > 16384)
		return 0;
	static uint8_t back[MODEM_MAX_FRAME];
	for (size_t at = 0; at + 2 <= size;) {
		const uint8_t op = data[at];
		size_t n = data[at + 1];
		at += 2;
		if (n > size - at)
			n = size - at;
		const uint8_t *b = data + at;
		at += n;
		modem_intrq.ifq_maxpkts = (op & 3) == 2 ? (uint32_t)(op >> 6) : 64;
		if (op & 1) {
			// A lone flag first ends whatever frame the line was in.
			const uint8_t flag = PPP_FLAG;
			fz_input(&flag, 1);
			(void)fz_drain(nullptr, 0);
			struct mbuf *m = m_devget((char *)b, (int)n, 0, 0, nullptr);
			if (m == nullptr)
				continue;
			int len = modem_ppp_output_framing(m, fz_txbuf);
			if (len < (int)n + 4 || len > MODEM_TXBUF_LEN || fz_txbuf[0] != PPP_FLAG || fz_txbuf[len - 1] != PPP_FLAG)
				panic("fuzz_modem_input: framed length %d for %zu", len, n);
			fz_input(fz_txbuf, len);
			int got = fz_drain(back, sizeof(back));
			if (fz_round_trips(b, n) && (got != (int)n || memcmp(back, b, n) != 0))
				panic("fuzz_modem_input: packet of %zu read back as %d", n, got);
			continue;
		}
		fz_input(b, (int)n);
		if (!(op & 2))
			(void)fz_drain(nullptr, 0);
	}
	(void)fz_drain(nullptr, 0);
	return 0;
}
