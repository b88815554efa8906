// TNP of the simulated forwarding engine.
#include "tools/fesim/fesim_tnp.h"

#include <cstdio>
#include <cstring>

#include "sys/sys/endian.h"

namespace fesim {

size_t tnp_hdr_len(uint8_t b0)
{
	unsigned v = (b0 >> 4) & 3;
	return v == 2 || v == 3 ? TNP_HDR_LONG : TNP_HDR_SHORT;
}

namespace {

bool long_addrs(uint8_t b0)
{
	unsigned v = b0 >> 4;
	return v == 2 || v == 3;
}

// Where the checksummed span starts and the offset of the checksum field
// from the payload, or 0 for protocols without one.
size_t sum_field(uint8_t proto)
{
	switch (proto) {
	case TNP_PROTO_RDP:
		return 16;
	case TNP_PROTO_UDP:
		return 6;
	default:
		return 0;
	}
}

// Each length reaches past its protocol's checksum field (16 + 2 within 20, 6 + 2 within 8), so a
// payload at least this long can have the field read or written without leaving the packet.
size_t transport_hdr(uint8_t proto) { return proto == TNP_PROTO_RDP ? 20 : 8; }

// The sum covers the address fields and the payload.
uint16_t packet_sum(const uint8_t *pkt, size_t hl, size_t len)
{
	// The bytes before the addresses (version, protocol, fragment, length, sequence) stay out of
	// the sum, so changing the fragment and length bytes does not disturb it.
	size_t from = hl == TNP_HDR_LONG ? 8 : 6;
	return inet_cksum(pkt + from, hl - from + len);
}

} // namespace

// out must have room for tnp_hdr_len() of the first byte, 8 or 16 bytes.
void tnp_hdr_encode(const tnp_hdr &h, uint8_t *out)
{
	out[0] = (uint8_t)((h.version & 0xf) << 4 | (h.proto & 0xf));
	out[1] = h.frag;
	be16enc(out + 2, h.len);
	be16enc(out + 4, h.seq);
	if (tnp_hdr_len(out[0]) == TNP_HDR_LONG) {
		out[6] = out[7] = 0;
		be32enc(out + 8, h.dst);
		be32enc(out + 12, h.src);
	} else {
		// Only the low byte travels: TNP_BROADCAST goes out as 0xff, which tnp_hdr_decode widens
		// again.
		out[6] = (uint8_t)h.dst;
		out[7] = (uint8_t)h.src;
	}
}

bool tnp_hdr_decode(const uint8_t *p, size_t n, tnp_hdr &h, std::string *why)
{
	auto fail = [&](const char *r) {
		if (why != nullptr)
			*why = r;
		return false;
	};
	// Byte 0 decides the header's length, so the short length is checked before it is read and the
	// real one after.
	if (n < TNP_HDR_SHORT)
		return fail("shorter than a TNP header");
	if (((p[0] >> 4) & 3) == 0)
		return fail("TNP version 0");
	size_t hl = tnp_hdr_len(p[0]);
	if (n < hl)
		return fail("shorter than a long TNP header");
	h.version = p[0] >> 4;
	h.proto = p[0] & 0xf;
	h.frag = p[1];
	// Taken as sent and not compared with n; a caller that goes on to the payload must do that.
	h.len = be16dec(p + 2);
	h.seq = be16dec(p + 4);
	if (long_addrs(p[0])) {
		h.dst = be32dec(p + 8);
		h.src = be32dec(p + 12);
	} else {
		h.dst = p[6] == 0xff ? TNP_BROADCAST : p[6];
		h.src = p[7];
	}
	return true;
}

uint16_t inet_cksum(const uint8_t *p, size_t n)
{
	// Summed a word at a time in the host's order and turned to network
	// order at the end (the ones' complement sum does not mind the order):
	// every frame of a resynchronisation is summed once.
	uint64_t sum = 0;
	size_t i = 0;
	for (; i + 8 <= n; i += 8) {
		uint64_t w;
		memcpy(&w, p + i, 8);
		// Adding 32-bit halves leaves the carries in the upper bits of the 64-bit sum, to be
		// folded in below.
		sum += (w & 0xffffffff) + (w >> 32);
	}
	if (i + 4 <= n) {
		uint32_t w;
		memcpy(&w, p + i, 4);
		sum += w;
		i += 4;
	}
	if (i + 2 <= n) {
		uint16_t w;
		memcpy(&w, p + i, 2);
		sum += w;
		i += 2;
	}
	if (i < n) {
		// The last byte is the high half of a network-order word.
		uint8_t last[2] = {p[i], 0};
		uint16_t w;
		memcpy(&w, last, 2);
		sum += w;
	}
	// One pass may carry again: 0x1ffff gives 0x10000, and the second pass gives 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	const uint16_t folded = (uint16_t)sum;
	uint8_t b[2];
	memcpy(b, &folded, 2);
	// Reading the bytes in memory order gives the network value on either kind of host: the bytes
	// 00 01 alone yield 0x0001, returned as 0xfffe.
	return (uint16_t)~(uint16_t)(b[0] << 8 | b[1]);
}

bytes tnp_packet(const tnp_hdr &h, const uint8_t *payload, size_t len)
{
	tnp_hdr hh = h;
	hh.len = (uint16_t)len;
	uint8_t b0 = (uint8_t)((h.version & 0xf) << 4);
	size_t hl = tnp_hdr_len(b0);
	bytes pkt(hl + len);
	tnp_hdr_encode(hh, pkt.data());
	if (len != 0)
		memcpy(pkt.data() + hl, payload, len);
	size_t f = sum_field(h.proto);
	if (f != 0 && len >= transport_hdr(h.proto)) {
		// The field lies inside the summed span, so it must be zero while the sum is made.
		be16enc(pkt.data() + hl + f, 0);
		uint16_t s = packet_sum(pkt.data(), hl, len);
		// Zero on the wire means no checksum was sent, so a computed 0 goes out as 0xffff, its
		// equal in ones' complement, and still verifies.
		be16enc(pkt.data() + hl + f, s == 0 ? 0xffff : s);
	}
	return pkt;
}

bool tnp_checksum_ok(const uint8_t *pkt, size_t n)
{
	if (n < TNP_HDR_SHORT)
		return false;
	size_t hl = tnp_hdr_len(pkt[0]);
	uint8_t proto = pkt[0] & 0xf;
	size_t f = sum_field(proto);
	if (f == 0)
		return true;
	size_t len = be16dec(pkt + 2);
	// Bytes past the header's length, such as Ethernet padding, are allowed and left out of the
	// sum.
	if (n < hl + len || len < transport_hdr(proto))
		return false;
	if (be16dec(pkt + hl + f) == 0)
		return true;
	// With the sent checksum included, an intact packet sums to 0xffff, whose complement is 0.
	return packet_sum(pkt, hl, len) == 0;
}

std::vector<bytes> tnp_fragment(const bytes &pkt, size_t mtu)
{
	std::vector<bytes> out;
	if (pkt.size() < TNP_HDR_SHORT)
		return out;
	size_t hl = tnp_hdr_len(pkt[0]);
	if (mtu <= hl || pkt.size() < hl)
		return out;
	size_t room = mtu - hl;
	size_t len = pkt.size() - hl;
	if (len <= room) {
		out.push_back(pkt);
		out.back()[1] = 0;
		return out;
	}
	uint8_t index = 0;
	for (size_t off = 0; off < len; off += room, index++) {
		size_t n = len - off < room ? len - off : room;
		bytes f(hl + n);
		// Every fragment repeats the sequence and protocol that reassembly matches on. The
		// transport checksum stays that of the whole packet, so it can be verified only once the
		// pieces are joined.
		memcpy(f.data(), pkt.data(), hl);
		memcpy(f.data() + hl, pkt.data() + hl + off, n);
		bool more = off + n < len;
		// With an 8-byte header, an mtu of 16 and 20 payload bytes, the pieces hold 8, 8 and 4
		// bytes and carry 0x80, 0x81 and 0x02.
		f[1] = (uint8_t)((more ? TNP_FRAG_MORE : 0) | (index & 0x7f));
		be16enc(f.data() + 2, (uint16_t)n);
		out.push_back(std::move(f));
	}
	return out;
}

// Limits of one neighbour's queue, as the kernel keeps them.
constexpr size_t REASM_BYTES = 75000;
// Both limits are tested before a fragment is queued: indexes 0 to 49 fit, and the bytes may end
// up to one fragment over.
constexpr size_t REASM_PACKETS = 50;

void tnp_reassembly::flush()
{
	// Only a partial packet that is really lost counts as a flush.
	if (!q.empty())
		flushes++;
	q.clear();
	q_bytes = 0;
}

tnp_reassembly::result tnp_reassembly::add(const bytes &pkt, bytes &out)
{
	uint8_t frag = pkt[1];
	// An unfragmented packet leaves a partial one in the queue untouched, and out is not written.
	if (frag == 0)
		return PASS;
	size_t hl = tnp_hdr_len(pkt[0]);
	uint8_t idx = frag & 0x7f;
	if (!q.empty()) {
		const bytes &head = q.front();
		bool same = be16dec(head.data() + 4) == be16dec(pkt.data() + 4) && (head[0] & 0xf) == (pkt[0] & 0xf);
		// Fragments must come in order: the index has to equal the number already held, so a gap,
		// a repeat or another packet's fragment gives up the partial packet.
		if (same && idx == q.size() && q_bytes < REASM_BYTES && idx < REASM_PACKETS) {
			q.push_back(pkt);
			q_bytes += pkt.size();
			if (frag & TNP_FRAG_MORE)
				return QUEUED;
			out = q.front();
			for (size_t i = 1; i < q.size(); i++)
				out.insert(out.end(), q[i].begin() + (long)hl, q[i].end());
			out[1] = 0;
			be16enc(out.data() + 2, (uint16_t)(out.size() - hl));
			q.clear();
			q_bytes = 0;
			return DONE;
		}
		flush();
	}
	// Only index 0 with more to follow starts a queue. After a flush the fragment that caused it
	// can still begin the next packet; one such as 0x81 is dropped.
	if (frag == TNP_FRAG_MORE) {
		q.push_back(pkt);
		q_bytes = pkt.size();
		return QUEUED;
	}
	dropped++;
	return DROPPED;
}

bytes hello_build(int version, const std::vector<hello_entry> &entries)
{
	size_t es = version >= 2 ? 8 : 4;
	bytes m(4 + es * entries.size());
	be16enc(m.data(), TNP_HELLO_INTERVAL_MS);
	be16enc(m.data() + 2, TNP_HELLO_HOLD_MS);
	uint8_t *p = m.data() + 4;
	for (const hello_entry &e : entries) {
		be16enc(p, e.mtu);
		if (es == 8) {
			p[2] = 0;
			p[3] = e.hops;
			be32enc(p + 4, e.addr);
		} else {
			// The short entry puts the address before the hops, and a broadcast address shrinks to
			// 0xff.
			p[2] = (uint8_t)e.addr;
			p[3] = e.hops;
		}
		p += es;
	}
	return m;
}

bool hello_parse(int version, const uint8_t *p, size_t n, std::vector<hello_entry> &out, uint16_t &hold_ms)
{
	size_t es = version >= 2 ? 8 : 4;
	out.clear();
	// On failure out is empty and hold_ms unchanged. Trailing bytes short of an entry are ignored:
	// 30 bytes at version 3 give (30 - 4) / 8 = 3 entries.
	if (n < 4 + es || (n - 4) / es > TNP_HELLO_MAX_ENTRIES)
		return false;
	hold_ms = be16dec(p + 2);
	for (size_t off = 4; off + es <= n; off += es) {
		hello_entry e;
		e.mtu = be16dec(p + off);
		if (es == 8) {
			e.hops = p[off + 3];
			e.addr = be32dec(p + off + 4);
		} else {
			e.addr = p[off + 2] == 0xff ? TNP_BROADCAST : p[off + 2];
			e.hops = p[off + 3];
		}
		out.push_back(e);
	}
	return true;
}

bytes echo_message(uint16_t type, uint32_t cookie)
{
	bytes m(8, 0);
	be16enc(m.data() + 2, type);
	be32enc(m.data() + 4, cookie);
	return m;
}

bytes ether_frame(const uint8_t dst[6], const uint8_t src[6], const bytes &pkt)
{
	bytes f(ETHER_HDR + pkt.size());
	memcpy(f.data(), dst, 6);
	memcpy(f.data() + 6, src, 6);
	be16enc(f.data() + 12, ETHERTYPE_TNP);
	memcpy(f.data() + ETHER_HDR, pkt.data(), pkt.size());
	return f;
}

std::string fmt_mac(const uint8_t mac[6])
{
	char b[24];
	snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
	return b;
}

bool parse_mac(const std::string &s, uint8_t mac[6])
{
	unsigned v[6];
	char tail;
	// The %c matches only if text follows the sixth number, making the count 7, so trailing
	// characters are refused.
	if (sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
		return false;
	for (int i = 0; i < 6; i++)
		mac[i] = (uint8_t)v[i];
	// A group address (low bit of the first byte set) is refused, though mac has been written by
	// then.
	return (mac[0] & 1) == 0;
}

} // namespace fesim
