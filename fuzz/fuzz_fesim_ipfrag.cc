// An engine's reassembly of the kernel's IPv4 fragments over whatever the
// internal network may carry: input is a run of steps, each
//   [0x80 | n][n bytes]             a raw packet,
//   [0x40 | dt]                     the clock moved on by dt seconds,
//   [id][off, 2][mf][len, 2][fill]  a well-formed fragment of datagram id
//                                   (offset in 8-byte units, len bytes of fill).
// A datagram made whole is a sound IPv4 packet no longer than the largest,
// a packet that is no fragment comes back as it was; the limits hold.
// Any breach aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/sys/endian.h"
#include "tools/fesim/fesim_ipfrag.h"

namespace {

using namespace fesim;

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "fesim fragment fuzz: %s\n", what);
	abort();
}

void check_whole(const bytes &out, const uint8_t *in, size_t in_len, bool was_fragment)
{
	if (out.size() < sizeof(ipv4_hdr) || out.size() > IPV4_MAX_LEN)
		fail("a whole datagram of an impossible length");
	const auto *ip = reinterpret_cast<const ipv4_hdr *>(out.data());
	const size_t hl = (size_t)(ip->ver_ihl & 0xf) * 4;
	if ((ip->ver_ihl >> 4) != 4 || hl < sizeof(ipv4_hdr) || hl > out.size() || be16dec(ip->total_len) != out.size())
		fail("a whole datagram whose header does not describe it");
	if (!was_fragment) {
		if (out.size() > in_len || memcmp(out.data(), in, out.size()) != 0)
			fail("a packet that was not a fragment came back changed");
		return;
	}
	if ((be16dec(ip->frag_off) & (IPV4_MF | IPV4_OFFMASK)) != 0)
		fail("a reassembled datagram still marked a fragment");
	if (inet_cksum(out.data(), hl) != 0)
		fail("a reassembled header whose checksum does not verify");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ip_reassembly r;
	int64_t now = 0;
	size_t at = 0;
	static uint8_t pkt[IPV4_MAX_LEN + 64];
	while (at < size) {
		const uint8_t op = data[at++];
		size_t n = 0;
		if (op & 0x80) {
			n = (size_t)(op & 0x7f) * 8;
			if (at < size)
				n += data[at++];
			if (n > size - at)
				n = size - at;
			memcpy(pkt, data + at, n);
			at += n;
		} else if (op & 0x40) {
			now += (int64_t)(op & 0x3f) * 1000;
			r.expire(now);
			continue;
		} else {
			if (size - at < 6)
				break;
			const uint16_t off = (uint16_t)(be16dec(data + at) & IPV4_OFFMASK);
			const bool mf = data[at + 2] & 1;
			const size_t len = be16dec(data + at + 3) % 9000;
			const uint8_t fill = data[at + 5];
			at += 6;
			auto *ip = reinterpret_cast<ipv4_hdr *>(pkt);
			memset(ip, 0, sizeof(*ip));
			ip->ver_ihl = 0x45;
			n = sizeof(*ip) + len;
			if (n > IPV4_MAX_LEN)
				n = IPV4_MAX_LEN;
			be16enc(ip->total_len, (uint16_t)n);
			be16enc(ip->id, op);
			be16enc(ip->frag_off, (uint16_t)(off | (mf ? IPV4_MF : 0)));
			ip->ttl = 64;
			ip->proto = 84;
			be32enc(ip->src, 0x80000001u);
			be32enc(ip->dst, 0x80000010u);
			memset(pkt + sizeof(*ip), fill, n - sizeof(*ip));
		}
		bytes out;
		const bool frag = n >= sizeof(ipv4_hdr) && (be16dec(reinterpret_cast<ipv4_hdr *>(pkt)->frag_off) &
								(IPV4_MF | IPV4_OFFMASK)) != 0;
		if (r.add(pkt, n, now, out) == ip_reassembly::WHOLE)
			check_whole(out, pkt, n, frag);
		if (r.pending() > ip_reassembly::MAX_DATAGRAMS)
			fail("more datagrams held than the limit");
		if (r.held_bytes() > ip_reassembly::MAX_BYTES)
			fail("more bytes held than the limit");
	}
	r.expire(now + ip_reassembly::TIMEOUT_MS);
	if (r.pending() != 0 || r.held_bytes() != 0)
		fail("datagrams held past their time");
	return 0;
}
