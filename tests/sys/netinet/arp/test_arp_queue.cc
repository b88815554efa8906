// The ARP deadline queues: entries of one deadline share a tree node, the
// walk order, removal and its failure counts, the knobs in sysctl and the
// dump.
#include "sys/sys/sysctl.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;

namespace {

// A bare entry for addr (no route), of type unicast.
struct arpnh *bare(uint32_t addr)
{
	struct arpnh *an = arp_nh_alloc(sizeof(struct arpnh) + 14, 0, RNH_SCOPE_PUBLIC);
	an->an_rnh.rnh_type = RNH_UNICAST;
	an->an_sin.sin_len = 16;
	an->an_sin.sin_family = 2;
	be32enc(an->an_sin.sin_addr, addr);
	an->an_rnh.rnh_addr = reinterpret_cast<const uint8_t *>(&an->an_sin);
	an->an_onq = ARPT_Q_NONE;
	return an;
}

void put(struct arpnh *an, uint8_t q, uint32_t deadline)
{
	an->an_expire = deadline;
	an->an_onq = q;
	arp_node_insert(&arpnh_roots[q], an);
}

int walk(uint8_t q, struct arpnh **out, int max)
{
	int n = 0;
	for (struct arpnh *e = arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr); e != nullptr && n < max;
	     e = arp_node_get_next_expiry_node(&arpnh_roots[q], e))
		out[n++] = e;
	return n;
}

} // namespace

// Three entries of one deadline: one tree node and a chain of two, walked
// member first; removing the member promotes the next; the counts return.
KTEST(ArpQueue, SameDeadlineSharesOneNode)
{
	arp_init();
	struct arpnh *a = bare(ip(192, 0, 2, 10)), *b = bare(ip(192, 0, 2, 11)), *c = bare(ip(192, 0, 2, 12));
	struct arpnh *early = bare(ip(192, 0, 2, 9)), *late = bare(ip(192, 0, 2, 13));
	int size0 = arp_cache_size, same0 = arp_same_expire;
	put(a, ARPT_Q_TIMO, 5000);
	put(late, ARPT_Q_TIMO, 6000);
	put(b, ARPT_Q_TIMO, 5000);
	put(c, ARPT_Q_TIMO, 5000);
	put(early, ARPT_Q_TIMO, 4000);
	KT_EXPECT_EQ(arp_same_expire - same0, 2);
	KT_EXPECT_EQ(arp_cache_size - size0, 5);
	KT_EXPECT_EQ(arp_cache_qsize[ARPT_Q_TIMO], 5);
	uint8_t key[4];
	be32enc(key, 5000);
	KT_EXPECT_TRUE(patricia_get(&arpnh_roots[ARPT_Q_TIMO], 4, key) == &a->arp_patnode);
	struct arpnh *order[8];
	KT_ASSERT_EQ(walk(ARPT_Q_TIMO, order, 8), 5);
	// member, then its chain newest first, in deadline order around it
	struct arpnh *want[5] = { early, a, c, b, late };
	for (int i = 0; i < 5; i++)
		KT_EXPECT_TRUE(order[i] == want[i]);
	KT_EXPECT_EQ(arpnh_find_in_arp_q(b), 1);

	arp_nh_remove_from_q(a);
	KT_EXPECT_EQ(a->an_onq, ARPT_Q_NONE);
	KT_EXPECT_TRUE(patricia_get(&arpnh_roots[ARPT_Q_TIMO], 4, key) == &c->arp_patnode);
	KT_EXPECT_TRUE(c->an_prev == nullptr && c->an_next == b && b->an_prev == c);
	KT_EXPECT_EQ(arpnh_find_in_arp_q(a), 0);
	arp_nh_remove_from_q(b);
	arp_nh_remove_from_q(c);
	arp_nh_remove_from_q(early);
	arp_nh_remove_from_q(late);
	KT_EXPECT_EQ(arp_same_expire, same0);
	KT_EXPECT_EQ(arp_cache_size, size0);
	KT_EXPECT_EQ(arp_cache_qsize[ARPT_Q_TIMO], 0);
	KT_EXPECT_TRUE(patricia_isempty(&arpnh_roots[ARPT_Q_TIMO]));
}

// An entry that is not where its key says is left alone and counted.
KTEST(ArpQueue, MisplacedEntryIsCountedNotRemoved)
{
	arp_init();
	struct arpnh *a = bare(ip(192, 0, 2, 20)), *stray = bare(ip(192, 0, 2, 21));
	put(a, ARPT_Q_REARP, 700);
	stray->an_expire = 700;
	stray->an_onq = ARPT_Q_REARP;
	be32enc(stray->an_key, 700);
	int size = arp_cache_size, bad = arp_bad_remove, sib = arp_sibling_remove_fail;
	arp_node_remove(&arpnh_roots[ARPT_Q_REARP], stray);
	KT_EXPECT_EQ(arp_bad_remove, bad + 1);
	KT_EXPECT_EQ(arp_sibling_remove_fail, sib + 1);
	KT_EXPECT_EQ(arp_cache_size, size);
	KT_EXPECT_EQ(arp_cache_qsize[ARPT_Q_REARP], 1);
	stray->an_onq = ARPT_Q_NONE;
	arp_nh_remove_from_q(a);
	KT_EXPECT_EQ(arp_cache_qsize[ARPT_Q_REARP], 0);
}

// Insertion into a queue the entry is already on, or removal from one it
// is not on, changes nothing; a permanent entry is never moved.
KTEST(ArpQueue, SpecificQueueOperations)
{
	arp_init();
	struct arpnh *a = bare(ip(192, 0, 2, 30));
	arp_nh_insert_to_specific_q(a, ARPT_Q_RETRY);
	KT_EXPECT_EQ(a->an_onq, ARPT_Q_RETRY);
	KT_EXPECT_EQ(a->an_expire, 0u);
	int size = arp_cache_size;
	arp_nh_insert_to_specific_q(a, ARPT_Q_RETRY);
	arp_nh_remove_from_specific_q(a, ARPT_Q_REARP);
	KT_EXPECT_EQ(arp_cache_size, size);
	KT_EXPECT_EQ(a->an_onq, ARPT_Q_RETRY);
	// Off RETRY by name: it is scheduled to age on TIMO.
	arp_nh_remove_from_specific_q(a, ARPT_Q_RETRY);
	KT_EXPECT_EQ(a->an_onq, ARPT_Q_TIMO);
	KT_EXPECT_GT(a->an_expire, arp_time());
	struct arpnh *p = bare(ip(192, 0, 2, 31));
	p->an_rnh.rnh_flags |= ARPF_PERM;
	arp_nh_insert_to_specific_q(p, ARPT_Q_RETRY);
	KT_EXPECT_EQ(p->an_onq, ARPT_Q_NONE);
	arp_q_remove(a);
	KT_EXPECT_EQ(a->an_onq, ARPT_Q_NONE);
	KT_EXPECT_EQ(a->an_expire, 0u);
}

// Jittered deadlines fall within 0.75 t and 1.25 t; t = 0 is now.
KTEST(ArpQueue, JitteredDeadlines)
{
	struct { uint32_t t, lo, hi; } cases[] = { { 0, 0, 0 }, { 1, 1, 1 }, { 8, 6, 9 }, { 150, 112, 186 },
		{ 12000, 9000, 14999 } };
	for (auto &c : cases)
		for (int i = 0; i < 50; i++) {
			uint32_t d = arp_jitter(c.t);
			KT_EXPECT_GE(d, c.lo);
			KT_EXPECT_LE(d, c.hi);
		}
}

// The aging timer is max_age in minutes; max_age 0 ages at once.
KTEST(ArpQueue, KnobsInSysctl)
{
	int v = -1;
	KT_ASSERT_EQ(sysctl_get("net.link.ether.inet.arp_aging_timer", &v), 0);
	KT_EXPECT_EQ(v, 20);
	KT_ASSERT_EQ(sysctl_set("net.link.ether.inet.arp_aging_timer", 5), 0);
	KT_EXPECT_EQ(arpt_timeouts[ARPT_Q_TIMO], 3000u);
	KT_ASSERT_EQ(sysctl_get("net.link.ether.inet.max_age", &v), 0);
	KT_EXPECT_EQ(v, 3000);
	struct { const char *name; int want; } defaults[] = {
		{ "net.link.ether.inet.rearp_intvl", 150 }, { "net.link.ether.inet.retrans_intvl", 8 },
		{ "net.link.ether.inet.maxtries", 4 }, { "net.link.ether.inet.holdpkts", 5 },
		{ "net.link.ether.inet.arp_timer_maxexetime", 5 }, { "net.link.ether.inet.arp_cache_size_threshold", 0 },
	};
	for (auto &d : defaults) {
		KT_ASSERT_EQ(sysctl_get(d.name, &v), 0);
		KT_EXPECT_EQ(v, d.want);
	}
	KT_ASSERT_EQ(sysctl_set("net.link.ether.inet.max_age", 0), 0);
	arp_init();
	struct arpnh *a = bare(ip(192, 0, 2, 40));
	uint32_t now = arp_time();
	arp_expire(a, ARPT_Q_TIMO);
	KT_EXPECT_EQ(a->an_expire, now);
	KT_EXPECT_NE(sysctl_set("net.link.ether.inet.arp_cache_size", 3), 0);
	arp_nh_remove_from_q(a);
}

// The dump: the header line, every queue, entries in deadline order.
KTEST(ArpQueue, DumpListsQueuesInOrder)
{
	arp_init();
	struct arpnh *a = bare(ip(192, 0, 2, 50)), *b = bare(ip(192, 0, 2, 51)), *c = bare(ip(192, 0, 2, 52));
	uint32_t now = arp_time();
	put(a, ARPT_Q_REARP, now + 300);
	put(b, ARPT_Q_REARP, now + 100);
	put(c, ARPT_Q_REARP, now + 300);
	const uint8_t rw[14] = { 0xaa, 0xbb, 0xcc, 0, 1, 2 };
	memcpy(b->an_l2rewrite, rw, 14);
	b->an_l2len = 3;
	static char buf[2048];
	size_t len = sizeof(buf) - 1, out = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.link.ether.inet.arp_dump", buf, &len, nullptr, 0, &out, 0), 0);
	buf[out] = '\0';
	KT_EXPECT_TRUE(strncmp(buf, "CURR ", 5) == 0);
	const char *q2 = strstr(buf, "QUEUE 2\n=======\n");
	const char *lb = strstr(buf, "Addr 192.0.2.51 Expire 100 Ref 0 Retry 0 l2 ifl 0 L2[3]aa:bb:cc: 0 0\n");
	const char *la = strstr(buf, "Addr 192.0.2.50 Expire 300");
	const char *lc = strstr(buf, "Addr 192.0.2.52 Expire 300 Ref 0 Retry 0 l2 ifl 0 L2[0] 0 0\n");
	const char *q3 = strstr(buf, "QUEUE 3\n");
	KT_EXPECT_TRUE(strstr(buf, "QUEUE 0\n=======\nQUEUE 1\n") != nullptr);
	KT_ASSERT_TRUE(q2 && lb && la && lc && q3);
	KT_EXPECT_TRUE(q2 < lb && lb < la && la < lc && lc < q3);
	arp_nh_remove_from_q(a);
	arp_nh_remove_from_q(b);
	arp_nh_remove_from_q(c);
}
