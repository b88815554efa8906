// The ICMPv6 error of a packet that left a label-switched path on a unit
// without IPv6 (IPv6 carried over an IPv4 core): sent back along the path
// only where net.inet6.icmp6.traceroute_6pe allows, from the unit's IPv4
// address in mapped form (1) or the unspecified address (other values),
// with the quote's length, 128 bytes of the packet and the labels.
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_var.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

struct tag6_sent {
	int count;
	uint8_t b[40 + 8 + 128 + 8];
	int len;
} tag6_log;

struct rtentry tag6_path;

int tag6_route(struct mbuf *, const struct in6_addr *, const uint8_t *, int, uint32_t *, struct rtentry **,
    struct rtentry **out_tag)
{
	*out_tag = &tag6_path;
	return 0;
}

void tag6_send(struct mbuf *m, struct rtentry *, const uint8_t *, int)
{
	tag6_log.count++;
	tag6_log.len = m->m_pkthdr.len;
	m_copydata(m, 0, m->m_pkthdr.len < (int)sizeof(tag6_log.b) ? m->m_pkthdr.len : (int)sizeof(tag6_log.b),
	    tag6_log.b);
	m_freem(m);
}

// An expired IPv6 packet from 2001:db8::2 to 2001:db8::99 as label input
// hands it on, received on the fixture's IPv4-only unit.
struct mbuf *tag6_expired(void)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 60;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 60);
	p[0] = 0x60;
	be16enc(p + 4, 20);
	p[6] = 59;
	p[7] = 1;
	const uint8_t src[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
	const uint8_t dst[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99 };
	memcpy(p + 8, src, 16);
	memcpy(p + 24, dst, 16);
	memset(p + 40, 0xab, 20);
	m->m_pkthdr.rcvidx = arptest::W.unit->ifl_index;
	return m;
}

} // namespace

KTEST(Icmp6Tag, UnitWithoutIpv6AnswersAsTraceroute6peSays)
{
	arptest::make();
	// the unit's IPv4 address, as its local next hop names it
	static const uint8_t local_sa[16] = { 16, 2, 0, 0, 192, 0, 2, 1 };
	static_cast<struct rnh_t *>(arptest::W.ifa->ifa_nh[IFA_NH_LOCAL])->rnh_addr = local_sa;
	auto *route0 = icmp6_tag_route;
	auto *send0 = icmp6_tag_send;
	const int saved = traceroute_6pe;
	icmp6_tag_route = tag6_route;
	icmp6_tag_send = tag6_send;
	const uint8_t labels[8] = { 0x00, 0x01, 0x21, 0xff, 0x00, 0x02, 0x31, 0x01 };
	struct {
		int setting;
		bool sent;
		bool mapped;
	} cases[] = { { 0, false, false }, { 1, true, true }, { 2, true, false } };
	for (const auto &c : cases) {
		traceroute_6pe = c.setting;
		tag6_log = {};
		icmp6_tag_error(tag6_expired(), ICMP6_TIME_EXCEEDED, 0, 0, labels, 8, 0);
		KT_EXPECT_EQ(tag6_log.count, c.sent ? 1 : 0);
		if (tag6_log.count == 0)
			continue;
		KT_EXPECT_EQ(tag6_log.len, 40 + 8 + 128 + 8);
		const uint8_t *ip6 = tag6_log.b;
		static const uint8_t mapped[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1 };
		static const uint8_t none[16] = {};
		KT_EXPECT_EQ(memcmp(ip6 + 8, c.mapped ? mapped : none, 16), 0);
		KT_EXPECT_EQ(ip6[24 + 15], 2);                       // back to the packet's source
		KT_EXPECT_EQ(ip6[40], ICMP6_TIME_EXCEEDED);
		KT_EXPECT_EQ(be32dec(ip6 + 44), 0x10000000u);         // the quote's length in words, for the extension
		KT_EXPECT_EQ(ip6[48], 0x60);                          // the quote: the packet...
		KT_EXPECT_EQ(ip6[48 + 40], 0xab);
		KT_EXPECT_EQ(ip6[48 + 60], 0);                        // ...padded to 128 bytes
		KT_EXPECT_EQ(memcmp(ip6 + 48 + 128, labels, 8), 0);   // then the labels
	}
	traceroute_6pe = saved;
	icmp6_tag_route = route0;
	icmp6_tag_send = send0;
}
