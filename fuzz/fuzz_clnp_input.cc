// CLNP datagrams from the wire: every input is one datagram, checked as
// input checks it, its options walked, a segment put into reassembly
// (the lists live across inputs, aged on every input), and the datagram
// or the reassembled one cut into segments for a unit of the input's MTU.
// Every reassembled datagram and every segment must carry a header whose
// checksum verifies and whose segment length is its own length; anything
// must be consumed with nothing leaked.
//
// Input: [MTU byte][split byte][datagram...]: the MTU is 9 + 4 times the
// byte, the chain is split after the split byte's count of bytes.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/netiso/clnp.h"
#include "sys/systm.h"

namespace {

const uint8_t l2hdr[17] = { 1, 0x80, 0xc2, 0, 0, 0x14, 2, 0, 0, 0, 0, 1, 0, 0, 0xfe, 0xfe, 3 };

void check_frame(struct mbuf *f, int l2len)
{
	if (f->m_len < l2len + CLNP_FIXED_LEN)
		panic("fuzz_clnp_input: segment header split");
	const uint8_t *h = mtod(f, const uint8_t *) + l2len;
	const int hlen = h[1];
	f->m_data += l2len;
	f->m_len -= l2len;
	const int csum = iso_check_csum(f, hlen);
	f->m_data -= l2len;
	f->m_len += l2len;
	if (csum != 0)
		panic("fuzz_clnp_input: segment checksum");
	if (((h[5] << 8) | h[6]) != f->m_pkthdr.len - l2len || m_datalen(f) != f->m_pkthdr.len)
		panic("fuzz_clnp_input: segment length");
}

int sink(void *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

void cut(struct mbuf *m, int mtu, bool l2)
{
	struct mbuf *frames = nullptr;
	const int l2len = l2 ? (int)sizeof(l2hdr) : 0;
	if (clnp_fragment(m, 0, mtu, l2len, l2 ? l2hdr : nullptr, &frames) != 0)
		return;
	for (struct mbuf *f = frames; f != nullptr; f = f->m_nextpkt)
		check_frame(f, l2len);
	clnp_flush(frames, l2len, sink, nullptr);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 65535 + 2)
		return 0;
	const int mtu = 9 + 4 * data[0];
	const int split = data[1];
	data += 2;
	size -= 2;
	mtx_lock(&Giant);
	// a chain of a header part and the rest, as a driver may give
	const int head = split > 0 && split < (int)size ? split : (int)size;
	struct mbuf *m = head > 0 ? m_devget((char *)data, head, 0, 0, nullptr) : nullptr;
	if (m != nullptr && head < (int)size && !m_append(m, (int)size - head, data + head)) {
		m_freem(m);
		m = nullptr;
	}
	struct clnp_hdr_view v;
	if (m != nullptr && clnp_check_header(&m, &v) == 0) {
		struct clnp_optidx oi;
		if (v.opt_len > 0)
			clnp_opt_sanity(m, mtod(m, const uint8_t *) + v.opt_off, v.opt_len, &oi);
		if (v.has_seg && v.seg.tot_len != v.seg_len) {
			m = clnp_reass(m, &v.src, &v.dst, &v.seg);
			if (m != nullptr) {
				const int hlen = mtod(m, const uint8_t *)[1];
				if (m->m_len < hlen || iso_check_csum(m, hlen) != 0 || m_datalen(m) != m->m_pkthdr.len)
					panic("fuzz_clnp_input: reassembled datagram");
			}
		}
		if (m != nullptr)
			cut(m, mtu, split & 1);
	} else if (m != nullptr) {
		clnp_discard(m, 0);
	}
	clnp_slowtimo();
	if (clnp_frag_lists() > 64)
		clnp_drain();
	mtx_unlock(&Giant);
	return 0;
}
