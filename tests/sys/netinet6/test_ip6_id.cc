// Fragment identifiers and flow labels: labels stay within 20 bits, a
// table reseeds at its value limit or its time, whichever comes first,
// and each reseed flips the top bit so periods never share a value.
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/kernel.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"

namespace {

uint32_t slow_pmod(uint32_t g, uint32_t e, uint32_t m)
{
	uint64_t s = 1 % m;
	for (uint32_t i = 0; i < e; i++)
		s = s * g % m;
	return (uint32_t)s;
}

} // namespace

KTEST(Ip6Id, FlowLabelsStayWithinTwentyBitsAndIdentifiersVary)
{
	uint32_t seen_top = 0, first = ip6_randomid(), differ = 0;
	for (int i = 0; i < 5000; i++) {
		uint32_t l = ip6_randomflowlabel();
		KT_ASSERT_TRUE(l <= IPV6_FLOWLABEL_MASK);
		seen_top |= l;
		differ += ip6_randomid() != first;
	}
	KT_EXPECT_TRUE(seen_top & (1u << 19));
	KT_EXPECT_TRUE(differ > 4990);
	// the tables carry their constants as they start
	KT_EXPECT_EQ(randomtab_20.ru_n, 524269u);
	KT_EXPECT_EQ(randomtab_32.ru_max, 1000000000u);
	KT_EXPECT_EQ(randomtab_20.ru_out, 180u);
}

KTEST(Ip6Id, ModularPowers)
{
	const uint32_t cases[][3] = { { 2, 10, 1000 }, { 7, 0, 13 }, { 3, 200, 2147483629u }, { 2147483628u, 3, 2147483629u },
		{ 7, 4097, 1836660096u } };
	for (const auto &c : cases)
		KT_EXPECT_EQ(pmod(c[0], c[1], c[2]), slow_pmod(c[0], c[1], c[2]));
}

// A flow-label table with a limit of 20 values: the first period's values
// carry bit 19, the next period's do not; a passed reseed time reseeds too.
KTEST(Ip6Id, ReseedAtTheLimitOrTheTimeFlipsTheTopBit)
{
	struct randomtab t = randomtab_20;
	t.ru_msb = 0;
	t.ru_max = 20;
	t.ru_reseed = 0;
	t.ru_counter = 0;
	int periods = 0;
	uint32_t msb = 0;
	for (int i = 0; i < 200; i++) {
		uint32_t before = t.ru_counter;
		uint32_t v = randomid(&t);
		KT_ASSERT_TRUE(v < (1u << 20));
		KT_ASSERT_EQ(v & (1u << 19), t.ru_msb);
		KT_ASSERT_TRUE(t.ru_counter <= t.ru_max);
		if (t.ru_msb != msb || t.ru_counter <= before) {
			periods++;
			msb = t.ru_msb;
			KT_EXPECT_TRUE(t.ru_counter >= 1 && t.ru_counter <= 4);
		}
	}
	// 200 draws of 1 to 4 steps in periods of at most 20 steps
	KT_EXPECT_TRUE(periods >= 10);
	uint32_t now_msb = t.ru_msb;
	t.ru_counter = 0;
	t.ru_reseed = (uint32_t)time_uptime + 100;
	(void)randomid(&t);
	KT_EXPECT_EQ(t.ru_msb, now_msb);     // neither limit reached
	t.ru_reseed = (uint32_t)time_uptime - 1;
	(void)randomid(&t);
	KT_EXPECT_NE(t.ru_msb, now_msb);
	KT_EXPECT_TRUE(t.ru_reseed + 1 >= (uint32_t)time_uptime + 180 && t.ru_reseed <= (uint32_t)time_uptime + 180);
}

// Scope identifiers leave link-local unicast and interface- or link-local
// groups; global addresses keep every byte; scopes compare by their number.
KTEST(Ip6Scope, ClearScopeAndCompare)
{
	struct {
		uint8_t in[4];
		bool cleared;
		uint8_t out23;
	} cases[] = {
		{ { 0xfe, 0x80, 0, 5 }, true, 0 },       // fe80:5::1
		{ { 0xfe, 0xbf, 0, 7 }, true, 0 },       // still fe80::/10
		{ { 0xff, 0x02, 0, 3 }, true, 0 },
		{ { 0xff, 0x31, 1, 0 }, true, 0 },       // scope 1, other flags
		{ { 0xff, 0x05, 0, 9 }, false, 9 },      // site scope keeps it
		{ { 0x20, 0x01, 0x0d, 0xb8 }, false, 0xb8 },
		{ { 0xfe, 0x80, 0, 0 }, false, 0 },      // nothing to clear
	};
	for (const auto &c : cases) {
		struct in6_addr a = {};
		memcpy(a.s6_addr, c.in, 4);
		a.s6_addr[15] = 1;
		KT_EXPECT_EQ(in6_clearscope(&a), c.cleared);
		KT_EXPECT_EQ(a.s6_addr[3], c.out23);
		KT_EXPECT_EQ(a.s6_addr[0], c.in[0]);
		KT_EXPECT_EQ(a.s6_addr[15], 1);
	}
	struct in6_addr ll = {}, gl = {}, g2 = {};
	ll.s6_addr[0] = 0xfe;
	ll.s6_addr[1] = 0x80;
	gl.s6_addr[0] = 0x20;
	gl.s6_addr[1] = 0x01;
	g2.s6_addr[0] = 0xff;
	g2.s6_addr[1] = 0x02;
	KT_EXPECT_EQ(scope6_in6_cmp_scope(&ll, &gl), 2 - 14);
	KT_EXPECT_EQ(scope6_in6_cmp_scope(&gl, &ll), 14 - 2);
	KT_EXPECT_EQ(scope6_in6_cmp_scope(&ll, &g2), 0);
}
