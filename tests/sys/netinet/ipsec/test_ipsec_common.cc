// What AH and ESP share: the statistics block as a user tool reads it, the
// texts of SAs and packets in the messages, the writable copy ESP output
// enciphers in, the Internet checksum the tunnel header takes, and the
// ECN settings.
#include "machine/in_cksum.h"
#include "sys/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_stat.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/kt_ipsec.h"

namespace {

int read_node(const char *name, void *v, size_t len)
{
	size_t n = len;
	int e = kernel_sysctlbyname(&thread0, name, v, &n, nullptr, 0, nullptr, 0);
	return e != 0 ? e : n == len ? 0 : -1;
}

} // namespace

// Every named counter sits at the word the ABI list gives it: a tool that
// reads the block through the sysctl finds each where it looks.
KTEST(IpsecStats, NamedCountersAtTheirWordsInTheExport)
{
	struct probe {
		const char *node;
		struct ipsecstat *st;
		uint64_t *field;
		int word;
	};
	const probe cases[] = {
		{ "net.inet.ipsec.stats", &ipsecstat, &ipsecstat.inbound_bad_spi, IPSECS_INBOUND_BAD_SPI },
		{ "net.inet.ipsec.stats", &ipsecstat, &ipsecstat.esp_auth_failures, IPSECS_ESP_AUTH_FAILURES },
		{ "net.inet.ipsec.stats", &ipsecstat, &ipsecstat.inbound_ah_by_algorithm[3], IPSECS_INBOUND_AH_BY_ALGORITHM + 3 },
		{ "net.inet.ipsec.stats", &ipsecstat, &ipsecstat.outbound_no_sa, IPSECS_OUTBOUND_NO_SA },
		{ "net.inet.ipsec.stats", &ipsecstat, &ipsecstat.spd_cache_misses, IPSECS_SPD_CACHE_MISSES },
		{ "net.inet6.ipsec6.stats", &ipsec6stat, &ipsec6stat.outbound_no_memory, IPSECS_OUTBOUND_NO_MEMORY },
		{ "net.inet6.ipsec6.stats", &ipsec6stat, &ipsec6stat.outbound_esp_by_algorithm[255],
		    IPSECS_OUTBOUND_ESP_BY_ALGORITHM + 255 },
	};
	for (const probe &c : cases) {
		*c.field += 1000;
		struct ipsecstat_t got;
		KT_ASSERT_EQ(read_node(c.node, &got, sizeof(got)), 0);
		*c.field -= 1000;
		KT_EXPECT_EQ(got.c[c.word], *c.field + 1000);
	}
	int ecn = -1;
	KT_EXPECT_EQ(read_node("net.inet.ipsec.ecn", &ecn, sizeof(ecn)), 0);
	KT_EXPECT_EQ(ecn, 0);
	KT_EXPECT_EQ(read_node("net.inet6.ipsec6.ecn", &ecn, sizeof(ecn)), 0);
	KT_EXPECT_EQ(ecn, 0);
}

// SPIs in host order, the addresses the header's; each text function has
// its own buffer, so an SA's and a packet's text go in one message.
KTEST(IpsecLog, SaAndPacketTexts)
{
	struct ip ip = {};
	be32enc(&ip.ip_src, 0xc0000201);
	be32enc(&ip.ip_dst, 0xcb007105);
	struct ipsec_sadb_entry sa = {};
	sa.sadbe_spi = htobe32_k(4097);
	const char *s = ipsec_logsastr(&ip, &sa);
	const char *p = ipsec4_logpacketstr(&ip, htobe32_k(300), 7);
	KT_EXPECT_STREQ(s, "SA(SPI=4097 src=192.0.2.1 dst=203.0.113.5)");
	KT_EXPECT_STREQ(p, "packet(SPI=300 seq=7 src=192.0.2.1 dst=203.0.113.5)");

	struct ip6_hdr ip6 = {};
	ip6.ip6_src.s6_addr[0] = 0x20, ip6.ip6_src.s6_addr[1] = 0x01, ip6.ip6_src.s6_addr[2] = 0x0d;
	ip6.ip6_src.s6_addr[3] = 0xb8, ip6.ip6_src.s6_addr[15] = 1;
	ip6.ip6_dst = ip6.ip6_src;
	ip6.ip6_dst.s6_addr[15] = 2;
	KT_EXPECT_STREQ(ipsec6_logsastr(&ip6, &sa), "SA(SPI=4097 src=2001:db8::1 dst=2001:db8::2)");
	KT_EXPECT_STREQ(ipsec6_logpacketstr(&ip6, htobe32_k(0xffffffffu), 0xffffffffu),
	    "packet(SPI=4294967295 seq=4294967295 src=2001:db8::1 dst=2001:db8::2)");
	KT_EXPECT_STREQ(s, "SA(SPI=4097 src=192.0.2.1 dst=203.0.113.5)");
}

// Shared and read-only external storage is copied, a private buffer kept;
// the packet header moves to the copy of the first buffer.
KTEST(IpsecOutput, CopypktReplacesSharedStorageOnly)
{
	uint8_t b[3000];
	for (size_t i = 0; i < sizeof(b); i++)
		b[i] = (uint8_t)(i * 7);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m_clget(m, M_WAITOK);
	KT_ASSERT_TRUE((m->m_flags & M_EXT) != 0);
	memcpy(mtod(m, char *), b, 2000);
	m->m_len = 2000;
	struct mbuf *priv = m_get(M_WAITOK, MT_DATA);
	memcpy(mtod(priv, char *), b + 2000, 100);
	priv->m_len = 100;
	struct mbuf *ro = m_get(M_WAITOK, MT_DATA);
	m_clget(ro, M_WAITOK);
	memcpy(mtod(ro, char *), b + 2100, 900);
	ro->m_len = 900;
	ro->m_flags |= M_RDONLY;
	m->m_next = priv;
	priv->m_next = ro;
	m->m_pkthdr.len = 3000;
	// a second holder of the first cluster
	struct mbuf *other = m_copym(m, 0, 2000, M_WAITOK);
	KT_ASSERT_TRUE(other != nullptr);
	const void *old_first = m->m_data.get();

	struct mbuf *c = ipsec_copypkt(m);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_TRUE((c->m_flags & M_PKTHDR) != 0);
	KT_EXPECT_EQ(c->m_pkthdr.len, 3000);
	KT_EXPECT_TRUE(c->m_data.get() != old_first);
	int total = 0;
	bool kept_private = false;
	for (struct mbuf *n = c; n != nullptr; n = n->m_next) {
		KT_EXPECT_TRUE(m_writable(n));
		KT_EXPECT_TRUE(n == c || (n->m_flags & M_PKTHDR) == 0);
		kept_private |= n == priv;
		total += n->m_len;
	}
	KT_EXPECT_TRUE(kept_private);
	KT_EXPECT_EQ(total, 3000);
	uint8_t got[3000];
	m_copydata(c, 0, 3000, reinterpret_cast<char *>(got));
	KT_EXPECT_EQ(memcmp(got, b, sizeof(b)), 0);
	// the other holder still reads its bytes
	m_copydata(other, 0, 2000, reinterpret_cast<char *>(got));
	KT_EXPECT_EQ(memcmp(got, b, 2000), 0);
	m_freem(other);
	m_freem(c);
}

namespace {

struct mbuf *hook_chain;
int hook_len = -1, hook_missing = -1;
void record_short(struct mbuf *m, int len, int missing)
{
	hook_chain = m;
	hook_len = len;
	hook_missing = missing;
}

} // namespace

// A word split across buffers sums as in one buffer; a chain shorter than
// asked for is summed as far as it goes and reported.
KTEST(InChecksum, SplitWordsAndShortChains)
{
	const uint8_t b[8] = { 0x45, 0x00, 0x12, 0x34, 0xab, 0xcd, 0x01, 0xff };
	const int cuts[] = { 3 };
	struct mbuf *whole = kt_chain(b, 8), *split = kt_chain(b, 8, cuts, 1);
	KT_ASSERT_TRUE(split->m_len == 3);
	KT_EXPECT_EQ(in_checksum(split, 8, 0, 0), in_checksum(whole, 8, 0, 0));
	KT_EXPECT_EQ(in_checksum(whole, 8, 0, 0), in_cksum_buf(b, 8));
	// from an offset past the first buffer, and seeded
	KT_EXPECT_EQ(in_checksum(split, 4, 4, 0), in_cksum_buf(b + 4, 4));
	KT_EXPECT_EQ(in_checksum(whole, 8, 0, 0x1234), 0xe8ca);

	uint8_t sixty[60];
	for (int i = 0; i < 60; i++)
		sixty[i] = (uint8_t)(i + 1);
	struct mbuf *m = kt_chain(sixty, 60);
	auto *saved = talvo_cksum_debug_hook;
	talvo_cksum_debug_hook = record_short;
	const uint16_t sum = in_checksum(m, 100, 0, 0);
	talvo_cksum_debug_hook = saved;
	KT_EXPECT_TRUE(hook_chain == m);
	KT_EXPECT_EQ(hook_len, 100);
	KT_EXPECT_EQ(hook_missing, 40);
	KT_EXPECT_EQ(sum, in_cksum_buf(sixty, 60));
	m_freem(m);
	m_freem(whole);
	m_freem(split);
}
