// Interface mismatches: a packet its route did not expect on the unit it
// came in on reaches the daemons listening for mismatches as its route
// key, at most the configured number a second; with no one listening it
// is only counted.
#include "sys/net/if/if_family.h"
#include "sys/netinet/ip_var.h"
#include "sys/netrtsock/if/rtsock_ifmm.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;

namespace {

struct heard {
	int n;
	int16_t af;
	uint32_t ifl;
	uint16_t bits;
	uint8_t key[32];
} H;

void listen(void *, int16_t af, uint32_t ifl, uint16_t bits, const uint8_t *key)
{
	H.n++;
	H.af = af;
	H.ifl = ifl;
	H.bits = bits;
	memcpy(H.key, key, (bits + 7u) / 8u);
}

// A UDP packet from 198.51.100.9 port 0x1234 to 192.0.2.1 port 0x0035,
// received on the fixture's unit.
struct mbuf *arrived()
{
	struct mbuf *m = ip_packet(arptest::ip(192, 0, 2, 1), 28);
	uint8_t *p = mtod(m, uint8_t *);
	be32enc(p + 12, arptest::ip(198, 51, 100, 9));
	const uint8_t ports[4] = { 0x12, 0x34, 0x00, 0x35 };
	m_copyback(m, 20, 4, ports);
	m = m_pullup(m, 28);   // as received: the headers in one buffer
	m->m_pkthdr.rcvidx = W.unit->ifl_index;
	return m;
}

} // namespace

KTEST(IpMismatch, ListenersHearTheRouteKey)
{
	make();
	H = {};
	const uint64_t unheard = if_mismatch_stats.unheard;
	struct mbuf *m = arrived();
	KT_EXPECT_EQ(if_mismatch_notify(AF_INET_FAMILY, m), 0);
	KT_EXPECT_EQ(if_mismatch_stats.unheard - unheard, 1u);
	KT_EXPECT_EQ(H.n, 0);

	KT_ASSERT_EQ(rts_ifmmregister(0, listen, nullptr), 1);
	const uint64_t reported = if_mismatch_stats.reported;
	KT_EXPECT_EQ(if_mismatch_notify(AF_INET_FAMILY, m), 0);
	KT_EXPECT_EQ(if_mismatch_stats.reported - reported, 1u);
	KT_ASSERT_EQ(H.n, 1);
	KT_EXPECT_EQ(H.af, AF_INET_FAMILY);
	KT_EXPECT_EQ(H.ifl, W.unit->ifl_index);
	KT_EXPECT_EQ(H.bits, IF_MISMATCH_KEYBITS_INET);
	// destination, source, protocol, the transport header's first bytes
	const uint8_t want[13] = { 192, 0, 2, 1, 198, 51, 100, 9, 17, 0x12, 0x34, 0x00, 0x35 };
	KT_EXPECT_EQ(memcmp(H.key, want, sizeof(want)), 0);

	// A family the unit lacks, families out of range, a packet from no
	// unit, one too short for its key: nothing is heard.
	KT_EXPECT_EQ(if_mismatch_notify(37, m), ENOENT);
	KT_EXPECT_EQ(if_mismatch_notify(0, m), EINVAL);
	KT_EXPECT_EQ(if_mismatch_notify(81, m), EINVAL);
	m->m_pkthdr.rcvidx = 999999;
	KT_EXPECT_EQ(if_mismatch_notify(AF_INET_FAMILY, m), ENOENT);
	m_freem(m);
	struct mbuf *shortm = ip_packet(arptest::ip(192, 0, 2, 1), 20);
	shortm->m_pkthdr.rcvidx = W.unit->ifl_index;
	KT_EXPECT_NE(if_mismatch_notify(AF_INET_FAMILY, shortm), 0);
	m_freem(shortm);
	KT_EXPECT_EQ(H.n, 1);
	KT_EXPECT_EQ(rts_ifmmregister(1, listen, nullptr), 1);
}

// The mismatch queue's handler tells what it dequeues and frees it all.
KTEST(IpMismatch, QueueIsToldAndEmptied)
{
	make();
	H = {};
	KT_ASSERT_EQ(rts_ifmmregister(0, listen, nullptr), 1);
	const int saved = ip_mismatch_rate;
	ip_mismatch_rate = 1000;
	for (int i = 0; i < 3; i++)
		KT_ASSERT_EQ(ip_inq_enqueue(&mismatch_Q, arrived()), 0);
	swi_ipmismatch(nullptr);
	KT_EXPECT_EQ(H.n, 3);
	KT_EXPECT_TRUE(mismatch_Q.ifq_head == nullptr);
	KT_EXPECT_EQ(mismatch_Q.ifq_len, 0u);
	ip_mismatch_rate = saved;
	KT_EXPECT_EQ(rts_ifmmregister(1, listen, nullptr), 1);
}
