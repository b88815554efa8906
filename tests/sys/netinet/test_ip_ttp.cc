// TTP over IPv4: the size limit, the table a packet goes in, refusals, and
// input taken only from units of the internal tables.
#include "sys/netinet/in.h"
#include "sys/netinet/ip_ttp.h"
#include "sys/netinet/ip_var.h"
#include "sys/nettnp/tnp_var.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using arptest::W;

struct mbuf *payload(int32_t len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 16;
	memset(mtod(m, uint8_t *), 0, 16);
	// only the head is read before the packet is refused
	m->m_pkthdr.len = len;
	return m;
}

struct mbuf *ttp_packet(uint32_t rcv, uint8_t proto = IPPROTO_TTP)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 40;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 40);
	p[0] = 0x45;
	be16enc(p + 2, 40);
	p[8] = 64;
	p[9] = proto;
	be32enc(p + 12, rttest::ip(192, 0, 2, 2));
	be32enc(p + 16, rttest::ip(192, 0, 2, 1));
	m->m_pkthdr.rcvidx = rcv;
	return m;
}

} // namespace

// A datagram longer than 65535 with its header is refused; one of exactly
// 65535 passes the size check (and finds no route here).
KTEST(IpTtp, OutputLimitsAndRefusals)
{
	arptest::make();
	uint32_t failed = ipstat.c[IPS_TTP_OUT_FAILED];
	KT_EXPECT_EQ(ip_ttp_output(payload(65516), rttest::ip(198, 51, 100, 1), 0), EMSGSIZE);
	KT_EXPECT_EQ(ip_ttp_output(payload(65515), rttest::ip(198, 51, 100, 1), 0), EHOSTUNREACH);
	// table 0 means table 1; a table that does not exist is refused
	KT_EXPECT_EQ(ip_ttp_output(payload(16), rttest::ip(198, 51, 100, 1), 4242), EINVAL);
	// a tag names the table instead
	struct mbuf *m = payload(16);
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_TTP_RTB, sizeof(uint32_t), M_WAITOK);
	uint32_t tid = 4242;
	memcpy(m_tag_data(t), &tid, sizeof(tid));
	m_tag_prepend(m, t);
	KT_EXPECT_EQ(ip_ttp_output(m, rttest::ip(198, 51, 100, 1), 1), EINVAL);
	KT_EXPECT_EQ(ipstat.c[IPS_TTP_OUT_FAILED] - failed, 4u);
}

// Through the test unit's table: sent from the table's primary address
// with protocol 84 and the default TTL, to a destination on an interface
// route.
KTEST(IpTtp, OutputWrapsAndRoutes)
{
	arptest::make();
	in_rtb_state_get(0, true)->def_local = rttest::ip(192, 0, 2, 1);
	// the neighbour's entry (host route, kind 9) as a route through it makes it
	struct arpnh *an = arptest::routed_entry(rttest::ip(192, 0, 2, 9));
	KT_ASSERT_TRUE(an != nullptr);
	uint32_t sent = ipstat.c[IPS_TTP_OUT];
	struct mbuf *m = payload(16);
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_TTP_RTB, sizeof(uint32_t), M_WAITOK);
	uint32_t tid = 0;
	memcpy(m_tag_data(t), &tid, sizeof(tid));
	m_tag_prepend(m, t);
	m->m_pkthdr.len = 16;
	W.nframes = 0;
	// the tag's table 0 is the test unit's table; the packet waits on the
	// neighbour's resolution
	KT_EXPECT_EQ(ip_ttp_output(m, rttest::ip(192, 0, 2, 9), 1), 0);
	KT_EXPECT_EQ(ipstat.c[IPS_TTP_OUT] - sent, 1u);
	KT_ASSERT_EQ(an->an_hold_count, 1u);
	const uint8_t *ip = mtod(an->an_hold, const uint8_t *);
	KT_EXPECT_EQ(ip[0], 0x45);
	KT_EXPECT_EQ(ip[9], IPPROTO_TTP);
	KT_EXPECT_EQ(ip[8], (uint8_t)ip_defttl);
	KT_EXPECT_EQ(be16dec(ip + 2), 36);
	KT_EXPECT_EQ(be32dec(ip + 12), rttest::ip(192, 0, 2, 1));
	KT_EXPECT_EQ(be32dec(ip + 16), rttest::ip(192, 0, 2, 9));
	KT_EXPECT_EQ(in_cksum_buf(ip, 20), 0);
}

KTEST(IpTtp, InputOnlyFromInternalTables)
{
	arptest::make();
	uint32_t refused = ipstat.c[IPS_TTP_IN_REFUSED], taken = ipstat.c[IPS_TTP_IN];
	ip_ttp_input(ttp_packet(W.unit->ifl_index), 20);
	KT_EXPECT_EQ(ipstat.c[IPS_TTP_IN_REFUSED] - refused, 1u);
	W.iff->iff_rtbid = 1;
	ip_ttp_input(ttp_packet(W.unit->ifl_index, 17), 20);
	KT_EXPECT_EQ(ipstat.c[IPS_TTP_IN_REFUSED] - refused, 2u);
	ip_ttp_input(ttp_packet(W.unit->ifl_index), 20);
	KT_EXPECT_EQ(ipstat.c[IPS_TTP_IN] - taken, 1u);
	W.iff->iff_rtbid = 0;
}

// The engine's own internal address (the transport's, with bit 31 set) is
// recognised in host order, as the destinations it is compared with are.
KTEST(IpTtp, OwnInternalAddressIsRecognisedInHostOrder)
{
	uint32_t saved = tnp_local_addr;
	tnp_local_addr = 16;
	KT_EXPECT_EQ(get_iri_ipv4_local_addr(1), rttest::ip(128, 0, 0, 16));
	KT_EXPECT_TRUE(iri_ipv4_addr_is_local(rttest::ip(128, 0, 0, 16), nullptr, 1));
	KT_EXPECT_FALSE(iri_ipv4_addr_is_local(rttest::ip(128, 0, 0, 17), nullptr, 1));
	tnp_local_addr = saved;
}
