// icmp_error on the Ethernet test unit (192.0.2.1/24, a resolved neighbour
// 192.0.2.2): the frame each request produces. Source-routed packets get
// their error back along the recorded route, or straight to the source
// when every recorded hop is this system; the flags decide what is sent
// and who frees the packet.
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;

namespace {

inline uint32_t A(int a, int b, int c, int d) { return arptest::ip(a, b, c, d); }

const uint8_t nbr_mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

struct env {
	struct rnh_t *ours[2];
	struct iff_t owner_iff;
	struct in_ifaddr owner;
};

// The unit, the neighbour, a route beyond it, two more addresses of this
// system (192.0.2.50 and .51) and the table's default local address.
bool setup(env &e)
{
	make(1500);
	sdl l2(nbr_mac);
	if (arp_req(RT_OP_ADD, A(192, 0, 2, 2), l2.b) != 0 || route_via(A(198, 51, 100, 0), 24, A(192, 0, 2, 2)) != 0)
		return false;
	memset(&e, 0, sizeof(e));
	e.owner_iff.iff_af = AF_INET_FAMILY;
	e.owner.ia_ifa.ifa_iff = &e.owner_iff;
	if (in_nhlocal(A(192, 0, 2, 50), &e.owner_iff, &e.ours[0], &e.owner.ia_ifa, 0) != 0 ||
	    in_nhlocal(A(192, 0, 2, 51), &e.owner_iff, &e.ours[1], &e.owner.ia_ifa, 0) != 0)
		return false;
	in_rtb_state_get(0, true)->def_local = A(192, 0, 2, 1);
	return true;
}

void teardown(env &e)
{
	in_nhfree(e.ours[0], &e.owner_iff, &e.owner.ia_ifa);
	in_nhfree(e.ours[1], &e.owner_iff, &e.owner.ia_ifa);
}

// A UDP packet from 192.0.2.2 to dst received on the unit, with the
// option bytes given (a multiple of 4).
struct mbuf *received(uint32_t dst, const uint8_t *opts, int optlen, uint8_t ttl = 0)
{
	uint8_t p[60 + 12] = {};
	int hl = 20 + optlen, len = hl + 12;
	p[0] = (uint8_t)(0x40 | (hl / 4));
	be16enc(p + 2, (uint16_t)len);
	be16enc(p + 4, 0x1234);
	p[8] = ttl;
	p[9] = 17;
	be32enc(p + 12, A(192, 0, 2, 2));
	be32enc(p + 16, dst);
	memcpy(p + 20, opts, optlen);
	struct mbuf *m = m_devget((char *)p, len, 0, W.unit->ifl_index, nullptr);
	m->m_pkthdr.rcvidx = W.unit->ifl_index;
	return m;
}

} // namespace

KTEST(IcmpError, ErrorsAlongTheRecordedRoute)
{
	env e;
	KT_ASSERT_TRUE(setup(e));
	struct sr_case {
		const char *what;
		uint8_t opts[12];
		int optlen;
		uint32_t want_dst;
		uint8_t want_opts[12];   // the option of the error, none when its length is 0
		int want_optlen;
	} cases[] = {
		{ "no option", {}, 0, A(192, 0, 2, 2), {}, 0 },
		{ "strict, every hop ours", { 1, 137, 11, 12, 192, 0, 2, 50, 192, 0, 2, 51 }, 12, A(192, 0, 2, 2), {}, 0 },
		{ "loose, a foreign first hop", { 1, 131, 11, 12, 198, 51, 100, 1, 192, 0, 2, 50 }, 12, A(198, 51, 100, 1),
		    { 1, 131, 7, 4, 192, 0, 2, 2 }, 8 },
		{ "loose, two foreign hops", { 1, 131, 11, 12, 198, 51, 100, 1, 198, 51, 100, 3 }, 12,
		    A(198, 51, 100, 3), { 1, 131, 11, 4, 198, 51, 100, 1, 192, 0, 2, 2 }, 12 },
		{ "nothing recorded yet", { 1, 131, 11, 4, 198, 51, 100, 1, 198, 51, 100, 3 }, 12, A(192, 0, 2, 2), {}, 0 },
	};
	for (auto &c : cases) {
		W.nframes = 0;
		struct mbuf *m = received(A(192, 0, 2, 1), c.opts, c.optlen);
		KT_EXPECT_EQ(icmp_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, 0, nullptr, 0), 0);
		KT_ASSERT_EQ(W.nframes, 1);
		const uint8_t *f = W.frames[0].b + 14;
		int hl = (f[0] & 0x0f) * 4;
		KT_EXPECT_EQ(hl, 20 + c.want_optlen);
		KT_EXPECT_EQ(be32dec(f + 16), c.want_dst);
		KT_EXPECT_EQ(be32dec(f + 12), A(192, 0, 2, 1));
		KT_EXPECT_EQ(f[8], 255);
		KT_EXPECT_EQ(be16dec(f + 6), IP_DF);
		KT_EXPECT_EQ(memcmp(f + 20, c.want_opts, c.want_optlen), 0);
		KT_EXPECT_EQ(f[hl], ICMP_TIMXCEED);
		// the quote: the whole header and 8 bytes
		KT_EXPECT_EQ(be16dec(f + 2), hl + 8 + 20 + c.optlen + 8);
		KT_EXPECT_EQ(f[hl + 8], (uint8_t)(0x40 | ((20 + c.optlen) / 4)));
	}
	teardown(e);
}

// Flag 1 sends only for packets to this system; flag 2 leaves the packet
// to the caller; flag 4 takes the source from the interface side. The
// parameter lands where the type puts it.
KTEST(IcmpError, FlagsAndParameters)
{
	env e;
	KT_ASSERT_TRUE(setup(e));
	struct {
		uint32_t dst;
		int type, code;
		uint32_t param;
		int flags;
		bool sent;
		uint32_t src;
		uint8_t word[4];
	} cases[] = {
		{ A(198, 51, 100, 9), 3, 1, 0, ICMP_ERR_LOCALONLY, false, 0, {} },
		{ A(192, 0, 2, 50), 3, 3, 0, ICMP_ERR_LOCALONLY, true, A(192, 0, 2, 50), {} },
		{ A(192, 0, 2, 50), 3, 3, 0, ICMP_ERR_IFSRC, true, A(192, 0, 2, 1), {} },
		{ A(198, 51, 100, 9), 3, 4, 1400, 0, true, A(192, 0, 2, 1), { 0, 0, 0x05, 0x78 } },
		{ A(198, 51, 100, 9), 12, 0, 20, ICMP_ERR_KEEP, true, A(192, 0, 2, 1), { 20, 0, 0, 0 } },
	};
	for (auto &c : cases) {
		W.nframes = 0;
		struct mbuf *m = received(c.dst, nullptr, 0, 64);
		icmp_error(m, c.type, c.code, c.param, c.flags, nullptr, 0);
		KT_ASSERT_EQ(W.nframes, c.sent ? 1 : 0);
		if (c.flags & ICMP_ERR_KEEP) {
			KT_EXPECT_EQ(mtod(m, const uint8_t *)[0], 0x45);   // still the caller's
			m_freem(m);
		}
		if (!c.sent)
			continue;
		const uint8_t *f = W.frames[0].b + 14;
		KT_EXPECT_EQ(be32dec(f + 12), c.src);
		KT_EXPECT_EQ(f[20], c.type);
		KT_EXPECT_EQ(f[21], c.code);
		KT_EXPECT_EQ(memcmp(f + 24, c.word, 4), 0);
	}
	teardown(e);
}
