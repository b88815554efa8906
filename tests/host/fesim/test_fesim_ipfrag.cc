// An engine's reassembly of the kernel's IPv4 fragments: datagrams made
// whole in any arrival order, and every malformed or doubtful fragment
// refused with nothing of it kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sys/sys/endian.h"
#include "tools/fesim/fesim_ipfrag.h"

namespace {

using namespace fesim;

// A datagram of protocol 84 with a payload of n bytes counting up.
bytes datagram(size_t n, uint16_t id = 7)
{
	bytes d(sizeof(ipv4_hdr) + n);
	auto *ip = reinterpret_cast<ipv4_hdr *>(d.data());
	ip->ver_ihl = 0x45;
	be16enc(ip->total_len, (uint16_t)d.size());
	be16enc(ip->id, id);
	ip->ttl = 64;
	ip->proto = 84;
	be32enc(ip->src, 0x80000001u);
	be32enc(ip->dst, 0x80000010u);
	be16enc(ip->sum, inet_cksum(d.data(), sizeof(ipv4_hdr)));
	for (size_t i = 0; i < n; i++)
		d[sizeof(ipv4_hdr) + i] = (uint8_t)(i * 7 + 3);
	return d;
}

// Payload bytes [from, from + n) of d as a fragment.
bytes fragment(const bytes &d, size_t from, size_t n, bool more)
{
	bytes f(d.begin(), d.begin() + sizeof(ipv4_hdr));
	f.insert(f.end(), d.begin() + (long)(sizeof(ipv4_hdr) + from), d.begin() + (long)(sizeof(ipv4_hdr) + from + n));
	auto *ip = reinterpret_cast<ipv4_hdr *>(f.data());
	be16enc(ip->total_len, (uint16_t)f.size());
	be16enc(ip->frag_off, (uint16_t)((from / 8) | (more ? IPV4_MF : 0)));
	be16enc(ip->sum, 0);
	be16enc(ip->sum, inet_cksum(f.data(), sizeof(ipv4_hdr)));
	return f;
}

// The fragments of d at most mtu bytes each, as the kernel cuts them.
std::vector<bytes> cut(const bytes &d, size_t mtu)
{
	std::vector<bytes> v;
	const size_t plen = d.size() - sizeof(ipv4_hdr), step = (mtu - sizeof(ipv4_hdr)) / 8 * 8;
	for (size_t at = 0; at < plen; at += step)
		v.push_back(fragment(d, at, std::min(step, plen - at), at + step < plen));
	return v;
}

ip_reassembly::result feed(ip_reassembly &r, const bytes &f, bytes &out, int64_t now = 0)
{
	return r.add(f.data(), f.size(), now, out);
}

// Fragments fed in turn, each with the result it must give; the last
// datagram made whole.
struct step {
	const bytes &frag;
	ip_reassembly::result want;
};
bytes feed_steps(ip_reassembly &r, const std::vector<step> &steps)
{
	bytes out, whole;
	for (size_t i = 0; i < steps.size(); i++) {
		EXPECT_EQ(feed(r, steps[i].frag, out), steps[i].want) << "step " << i;
		if (steps[i].want == ip_reassembly::WHOLE)
			whole = out;
	}
	return whole;
}

TEST(FesimIpFrag, AnyArrivalOrderGivesTheDatagramWhole)
{
	const bytes d = datagram(9000 - sizeof(ipv4_hdr) + 34);
	const std::vector<bytes> in = cut(d, 1500);
	ASSERT_EQ(in.size(), 7u);
	std::vector<std::vector<size_t>> orders = { { 0, 1, 2, 3, 4, 5, 6 }, { 6, 5, 4, 3, 2, 1, 0 }, { 3, 6, 0, 5, 1, 4, 2 } };
	for (const auto &order : orders) {
		ip_reassembly r;
		bytes out;
		for (size_t i = 0; i < order.size(); i++) {
			const auto res = feed(r, in[order[i]], out);
			ASSERT_EQ(res, i + 1 == order.size() ? ip_reassembly::WHOLE : ip_reassembly::QUEUED) << i;
		}
		EXPECT_EQ(out, d);
		EXPECT_EQ(r.pending(), 0u);
		EXPECT_EQ(r.held_bytes(), 0u);
		EXPECT_EQ(r.c.reassembled, 1u);
	}
}

TEST(FesimIpFrag, APacketThatIsNoFragmentPassesAsItIs)
{
	ip_reassembly r;
	bytes d = datagram(100), out;
	bytes padded = d;
	padded.resize(d.size() + 6);   // an Ethernet minimum's padding
	EXPECT_EQ(feed(r, padded, out), ip_reassembly::WHOLE);
	EXPECT_EQ(out, d);
	EXPECT_EQ(r.c.fragments, 0u);
}

TEST(FesimIpFrag, InterleavedDatagramsAreKeptApart)
{
	ip_reassembly r;
	const bytes a = datagram(3000, 1), b = datagram(2000, 2);
	auto fa = cut(a, 1500), fb = cut(b, 1500);
	using R = ip_reassembly;
	EXPECT_EQ(feed_steps(r, { { fa[0], R::QUEUED }, { fb[1], R::QUEUED }, { fa[2], R::QUEUED }, { fb[0], R::WHOLE } }), b);
	EXPECT_EQ(feed_steps(r, { { fa[1], R::WHOLE } }), a);
}

// Each bad fragment is refused; the datagram it would join is given up
// where it cannot be told whole any more.
TEST(FesimIpFrag, MalformedAndDoubtfulFragmentsAreRefused)
{
	const bytes d = datagram(3000);
	const auto f = cut(d, 1500);
	struct bad_case {
		const char *what;
		std::vector<bytes> before;
		bytes frag;
		bool gives_up;   // the datagram is dropped, not just the fragment
	};
	bytes short_hdr = f[1];
	short_hdr[0] = 0x44;   // a header of 16 bytes
	bytes v6 = f[1];
	v6[0] = 0x65;
	bytes longer = f[1];
	be16enc(reinterpret_cast<ipv4_hdr *>(longer.data())->total_len, (uint16_t)(longer.size() + 1));
	bytes odd = fragment(d, 0, 1001, true);   // not the last, off the 8-byte grid
	bytes empty = fragment(d, 8, 0, true);
	bytes past = f[1];
	be16enc(reinterpret_cast<ipv4_hdr *>(past.data())->frag_off, (uint16_t)(IPV4_OFFMASK));   // ends past 65535
	bytes overlap = fragment(d, 1472 - 8, 16, true);
	bytes other_last = fragment(d, 1472, 8, false);   // a second last fragment that disagrees
	bytes beyond_last = fragment(datagram(3100), 3000, 40, true);   // past the length the last one gave
	const std::vector<bad_case> cases = {
		{ "header shorter than 20", {}, short_hdr, false },
		{ "not version 4", {}, v6, false },
		{ "total length past the packet", {}, longer, false },
		{ "fragment off the grid", {}, odd, false },
		{ "fragment with no payload", {}, empty, false },
		{ "datagram past 65535 bytes", {}, past, false },
		{ "overlap", { f[0] }, overlap, true },
		{ "two last fragments", { f[2] }, other_last, true },
		{ "piece past the last", { f[2] }, beyond_last, true },
		{ "truncated header", {}, bytes(f[1].begin(), f[1].begin() + 12), false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ip_reassembly r;
		bytes out;
		for (const bytes &b : c.before)
			ASSERT_EQ(feed(r, b, out), ip_reassembly::QUEUED);
		EXPECT_EQ(feed(r, c.frag, out), ip_reassembly::DROPPED);
		EXPECT_EQ(r.pending(), c.gives_up || c.before.empty() ? 0u : 1u);
		if (c.gives_up) {
			EXPECT_EQ(r.held_bytes(), 0u);
		}
		// Nothing refused is made whole later from what was kept.
		for (const bytes &g : f)
			if (feed(r, g, out) == ip_reassembly::WHOLE) {
				EXPECT_EQ(out, d);
			}
	}
}

TEST(FesimIpFrag, AnExactRepeatIsHarmless)
{
	ip_reassembly r;
	const bytes d = datagram(3000);
	const auto f = cut(d, 1500);
	using R = ip_reassembly;
	EXPECT_EQ(feed_steps(r, { { f[1], R::QUEUED }, { f[1], R::QUEUED }, { f[0], R::QUEUED }, { f[2], R::WHOLE } }), d);
}

TEST(FesimIpFrag, IncompleteDatagramsAreGivenUpAtTheirTimeAndTheLimitsHold)
{
	ip_reassembly r;
	bytes out;
	for (uint16_t id = 0; id < ip_reassembly::MAX_DATAGRAMS; id++)
		ASSERT_EQ(feed(r, cut(datagram(3000, id), 1500)[0], out, 0), ip_reassembly::QUEUED);
	EXPECT_EQ(feed(r, cut(datagram(3000, 999), 1500)[0], out, 0), ip_reassembly::DROPPED);
	EXPECT_EQ(r.c.evicted, 1u);
	r.expire(ip_reassembly::TIMEOUT_MS - 1);
	EXPECT_EQ(r.pending(), (size_t)ip_reassembly::MAX_DATAGRAMS);
	r.expire(ip_reassembly::TIMEOUT_MS);
	EXPECT_EQ(r.pending(), 0u);
	EXPECT_EQ(r.held_bytes(), 0u);
	EXPECT_EQ(r.c.timeouts, (uint64_t)ip_reassembly::MAX_DATAGRAMS);
	// A late fragment of a datagram given up starts a new one, never
	// completes the old.
	const auto f = cut(datagram(3000, 3), 1500);
	EXPECT_EQ(feed(r, f[1], out, ip_reassembly::TIMEOUT_MS), ip_reassembly::QUEUED);
	EXPECT_EQ(feed(r, f[2], out, ip_reassembly::TIMEOUT_MS), ip_reassembly::QUEUED);
}

} // namespace
