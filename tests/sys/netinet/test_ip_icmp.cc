// ICMP's pieces that need no wire: the path-MTU plateaus, the source-route
// option checks and their reversal, the token bucket's figures and its
// sysctls, and the quote a transport's control input reads.
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"

namespace {

int set_int(const char *name, int v)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

struct opt_case {
	uint8_t len;
	uint16_t first;
	uint8_t bytes[12];
	int check;               // ip_checkoptions
};

} // namespace

KTEST(IpIcmp, NextMtuPlateaus)
{
	struct {
		int mtu, dir, want;
	} cases[] = {
		{ 1500, 1, 1492 }, { 1500, -1, 2002 }, { 65535, -1, 65535 }, { 65535, 0, 32000 },
		{ 70000, -1, 0 }, { 70000, 1, 65535 }, { 1492, 1, 1280 }, { 1492, -1, 2002 },
		{ 68, 1, 0 }, { 67, -1, 68 }, { 0, -1, 68 }, { 296, 0, 68 },
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(ip_next_mtu(c.mtu, c.dir), c.want);
}

KTEST(IpIcmp, CheckOptions)
{
	// LSRR = 131, SSRR = 137, RR = 7, NOP = 1
	const opt_case cases[] = {
		{ 0, 0, {}, 0 },
		{ 0, 4, {}, EINVAL },                                                // a first hop without options
		{ 4, 0, { 1, 1, 1, 1 }, 0 },
		{ 6, 0, { 1, 1, 1, 1, 1, 1 }, EINVAL },                              // not whole words
		{ 8, 0, { 1, 7, 7, 4, 0, 0, 0, 0 }, 0 },                             // record route, pointer 4
		{ 8, 0, { 1, 7, 7, 3, 0, 0, 0, 0 }, EINVAL },                        // pointer not past 3
		{ 8, 0, { 1, 131, 7, 4, 192, 0, 2, 9 }, 0 },                         // one hop left
		{ 8, 4, { 1, 131, 7, 4, 192, 0, 2, 9 }, 0 },                         // first hop is the last address
		{ 8, 2, { 1, 131, 7, 4, 192, 0, 2, 9 }, EINVAL },                    // first hop elsewhere
		{ 8, 0, { 1, 137, 3, 4, 1, 1, 1, 1 }, 0 },                           // no hops at all
		{ 8, 4, { 1, 137, 3, 4, 1, 1, 1, 1 }, EINVAL },                      // none, yet a first hop
		{ 8, 0, { 1, 137, 7, 8, 192, 0, 2, 9 }, EINVAL },                    // pointer past 7
		{ 8, 0, { 1, 131, 7, 9, 192, 0, 2, 9 }, EINVAL },                    // pointer past the option
		{ 8, 0, { 1, 131, 7, 5, 192, 0, 2, 9 }, EINVAL },                    // pointer off the words
		{ 12, 0, { 131, 3, 4, 1, 137, 7, 4, 192, 0, 2, 9, 0 }, EINVAL },     // two source routes
		{ 8, 0, { 1, 131, 9, 4, 192, 0, 2, 9 }, EINVAL },                    // longer than what is left
		{ 4, 0, { 1, 1, 68, 1 }, EINVAL },                                   // too short an option
	};
	for (const opt_case &c : cases) {
		struct ipoption_rec o = {};
		o.ipopt_len = c.len;
		o.ipopt_first = c.first;
		memcpy(o.ipopt_list, c.bytes, sizeof(c.bytes));
		KT_EXPECT_EQ(ip_checkoptions(&o, nullptr), c.check);
	}
}

// The addresses but the last are reversed, the pointer goes back to the
// first address and the first hop is the last address.
KTEST(IpIcmp, InvertOptions)
{
	struct ipoption_rec o = {};
	const uint8_t in[16] = { 1, 131, 15, 16, 10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 0, 3 };
	const uint8_t want[16] = { 1, 131, 15, 4, 10, 0, 0, 2, 10, 0, 0, 1, 10, 0, 0, 3 };
	o.ipopt_len = sizeof(in);
	memcpy(o.ipopt_list, in, sizeof(in));
	KT_EXPECT_EQ(ip_invertoptions(&o, nullptr), 0);
	KT_EXPECT_EQ(memcmp(o.ipopt_list, want, sizeof(want)), 0);
	KT_EXPECT_EQ(o.ipopt_first, 12);
	// an option without addresses: no first hop; a bad length stops the walk
	const uint8_t empty[4] = { 137, 3, 9, 0 };
	o = {};
	o.ipopt_len = 4;
	o.ipopt_first = 7;
	memcpy(o.ipopt_list, empty, 4);
	KT_EXPECT_EQ(ip_invertoptions(&o, nullptr), 0);
	KT_EXPECT_EQ(o.ipopt_first, 0);
	KT_EXPECT_EQ(o.ipopt_list[2], 4);
	const uint8_t bad[8] = { 1, 131, 40, 4, 10, 0, 0, 1 };
	o = {};
	o.ipopt_len = 8;
	memcpy(o.ipopt_list, bad, 8);
	KT_EXPECT_EQ(ip_invertoptions(&o, nullptr), 0);
	KT_EXPECT_EQ(memcmp(o.ipopt_list, bad, 8), 0);
	KT_EXPECT_EQ(o.ipopt_first, 0);
}

// After a long idle time the default bucket lets 5000 messages through and
// a thousand more a second; a zero write stores the default.
KTEST(IpIcmp, TokenBucketFigures)
{
	pause("kt_icmp", 6 * hz);   // the bucket fills up
	struct timeval t0, t1;
	microtime(&t0);
	int allowed = 0;
	for (int i = 0; i < 6000; i++)
		allowed += icmp_overrate() == 0;
	microtime(&t1);
	long secs = (long)(t1.tv_sec - t0.tv_sec) + 1;
	KT_EXPECT_GE(allowed, 5000);
	KT_EXPECT_LE(allowed, 5000 + 1000 * (int)secs);
	KT_EXPECT_EQ(set_int("net.inet.icmp.tokenrate", 0), 0);
	KT_EXPECT_EQ(icmptokenrate, 1000);
	KT_EXPECT_EQ(set_int("net.inet.icmp.bucketsize", 0), 0);
	KT_EXPECT_EQ(icmpbucketsize, 5);
	KT_EXPECT_EQ(set_int("net.inet.icmp.bucketsize", 2), 0);
	KT_EXPECT_EQ(icmpbucketsize, 2);
	KT_EXPECT_EQ(set_int("net.inet.icmp.bucketsize", 5), 0);
}

namespace {

// What a transport's control input saw: the 8 bytes behind the quoted
// header.
uint8_t seen_tail[8];
int seen_calls;
void record_ctlinput(int, struct sockaddr *, void *arg)
{
	const struct ip *q = static_cast<const struct icmp_ctlparam *>(arg)->ic_ip;
	memcpy(seen_tail, reinterpret_cast<const uint8_t *>(q) + ip_hl_bytes(q), 8);
	seen_calls++;
}

} // namespace

// A "too big" report whose quoted header carries options, arriving as a
// chain whose first buffer ends inside the quote: the transport reads the
// quote's 8 bytes as they were sent, not what follows the first buffer.
KTEST(IpIcmp, QuotedBytesBehindOptionsReachTheTransportWhole)
{
	uint8_t p[20 + 8 + 60 + 8] = {};
	const int qhl = 60, len = (int)sizeof(p);
	p[0] = 0x45;
	be16enc(p + 2, (uint16_t)len);
	p[8] = 64;
	p[9] = IPPROTO_ICMP;
	be32enc(p + 12, 0xc0000202);
	be32enc(p + 16, 0xc0000201);
	uint8_t *icp = p + 20;
	icp[0] = 3;   // unreachable
	icp[1] = 4;   // fragmentation needed
	be16enc(icp + 6, 1200);
	uint8_t *q = icp + 8;
	q[0] = (uint8_t)(0x40 | (qhl / 4));
	be16enc(q + 2, 1500);
	q[8] = 64;
	q[9] = IPPROTO_ESP;
	be32enc(q + 12, 0xc0000201);
	be32enc(q + 16, 0xc0000202);
	memset(q + 20, 1, qhl - 20);   // no-op options
	const uint8_t tail[8] = { 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 7 };
	memcpy(q + qhl, tail, 8);
	be16enc(icp + 2, in_cksum_buf(icp, len - 20));
	// The first buffer ends 36 bytes into the ICMP message.
	const int split = 20 + 36;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	KT_ASSERT_NE(m, nullptr);
	memcpy(mtod(m, uint8_t *), p, split);
	m->m_len = split;
	struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
	KT_ASSERT_NE(n, nullptr);
	memcpy(mtod(n, uint8_t *), p + split, len - split);
	n->m_len = len - split;
	m->m_next = n;
	m->m_pkthdr.len = len;
	// what a first buffer's storage held after its data
	memset(mtod(m, uint8_t *) + split, 0xa5, 64);
	struct protosw *pr = &inetsw[ip_protox[IPPROTO_ESP]];
	auto saved = pr->pr_ctlinput;
	pr->pr_ctlinput = record_ctlinput;
	seen_calls = 0;
	icmp_input(m, 20);
	pr->pr_ctlinput = saved;
	KT_EXPECT_EQ(seen_calls, 1);
	KT_EXPECT_EQ(memcmp(seen_tail, tail, 8), 0);
}
