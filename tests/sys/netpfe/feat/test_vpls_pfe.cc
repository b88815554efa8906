// The services the VPLS code and modules call: the token table's
// active-eswitch methods with their three arguments, and the token counts
// of debug.token_dump.
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/netpfe/feat/vpls_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"

namespace {

void *seen[3];
int calls;
int rec_add(void *a, void *b, void *c)
{
	seen[0] = a, seen[1] = b, seen[2] = c;
	calls++;
	return 7;
}
int rec_del(void *a, void *b, void *c) { return -rec_add(a, b, c); }

// The installed table swapped for the test's, put back at the end.
struct table_swap {
	const struct hw_token_procs_t *saved = hw_token_procs;
	explicit table_swap(const struct hw_token_procs_t *t) { hw_token_procs = t; }
	~table_swap() { hw_token_procs = saved; }
};

// The node read into buf (NUL-terminated); the sysctl's errno.
int token_dump(char (&buf)[1024], size_t room = 1023)
{
	size_t len = room, out = 0;
	bzero(buf, sizeof(buf));
	return kernel_sysctlbyname(&thread0, "debug.token_dump", buf, &len, nullptr, 0, &out, 0);
}

} // namespace

KTEST(VplsPfeEswitch, BothMethodsGetTheirThreeArgumentsAndAnswerWithTheirResult)
{
	struct hw_token_procs_t t = {};
	t.add_active_pfe = rec_add;
	t.del_active_pfe = rec_del;
	int a, b, c;
	{
		table_swap s(&t);
		calls = 0;
		KT_EXPECT_EQ(if_add_active_pfe_eswitch(&a, &b, &c), 7);
		KT_EXPECT_TRUE(seen[0] == &a && seen[1] == &b && seen[2] == &c);
		KT_EXPECT_EQ(if_del_active_pfe_eswitch(&c, nullptr, &a), -7);
		KT_EXPECT_TRUE(seen[0] == &c && seen[1] == nullptr && seen[2] == &a);
		KT_EXPECT_EQ(calls, 2);
	}
	// A table without the methods, and no table at all: nothing happens.
	struct hw_token_procs_t empty = {};
	const struct hw_token_procs_t *none[] = { &empty, nullptr };
	for (const struct hw_token_procs_t *tab : none) {
		table_swap s(tab);
		calls = 0;
		KT_EXPECT_EQ(if_add_active_pfe_eswitch(&a, &b, &c), 0);
		KT_EXPECT_EQ(if_del_active_pfe_eswitch(&a, &b, &c), 0);
		KT_EXPECT_EQ(calls, 0);
	}
}

KTEST(VplsPfeTokenDump, TheTwoCountsAfterABlankLine)
{
	const int total = rnh_token_total_count, tunnel = rnh_token_tunnel_count;
	rnh_token_total_count = 1234;
	rnh_token_tunnel_count = -5;
	char buf[1024];
	KT_EXPECT_EQ(token_dump(buf), 0);
	KT_EXPECT_STREQ(buf, "\nTotal nexthop token count     : 1234\nTunnel nexthop token count    : -5\n");
	// Too little room: the read ends in the chunk that does not fit.
	KT_EXPECT_EQ(token_dump(buf, 10), ENOMEM);
	KT_EXPECT_STREQ(buf, "\nTotal nex");
	rnh_token_total_count = total;
	rnh_token_tunnel_count = tunnel;
}

KTEST(VplsPfeTokenDump, ANewValueIsTakenAndShowsNothing)
{
	// Through the tree the node is read-only.
	char v[] = "x";
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "debug.token_dump", nullptr, nullptr, v, sizeof(v), nullptr, 0), EPERM);
	// Its handler, given a new value, copies nothing out.
	struct sysctl_req req = {};
	req.newptr = v;
	req.newlen = sizeof(v);
	req.oldfunc = [](struct sysctl_req *, const void *, size_t) -> int { return EFAULT; };
	KT_EXPECT_EQ(sysctl_token_dump(nullptr, nullptr, 0, &req), 0);
	KT_EXPECT_EQ(req.oldidx, 0u);
}
