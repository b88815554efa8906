// The sysctl tree: reads and writes by name and by number, short buffers,
// permissions, the internal nodes, dynamic nodes and contexts.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"

namespace {

// Registers a few nodes under debug.ktest and exercises the sysctl tree through them and through
// standing kern nodes. The byname helper issues name-based requests as thread0, while numeric and
// user-style requests call the kernel entry points directly. The tests share one live tree and its
// backing variables: the write test expects knob to hold its initial 42 and leaves 7 behind. Nodes
// added at run time are torn down either through a context or by explicit removal, and the order
// of those steps is part of what is checked.
int knob = 42;
// A whole int backs the one-byte handler below, so a caller can pass an int-sized value while the
// check looks at the first byte alone.
int lowbyte_store;
SYSCTL_NODE(_debug, OID_AUTO, ktest, CTLFLAG_RW, nullptr, "sysctl tests");
SYSCTL_INT(_debug_ktest, OID_AUTO, knob, CTLFLAG_RW, &knob, 0, "A writable integer");
// With a null pointer there is no variable behind the node; the value served is the constant 17
// given in the next argument.
SYSCTL_INT(_debug_ktest, OID_AUTO, fixed, CTLFLAG_RD, nullptr, 17, "A constant");
SYSCTL_PROC(_debug_ktest, OID_AUTO, lowbyte, CTLTYPE_INT | CTLFLAG_RW, &lowbyte_store, 0,
    sysctl_handle_char, "I", "A byte");

// The result length comes back through ret, separate from oldlen, which gives the room in old.
// Passing null for old, or for newp, leaves out that half of the request.
int byname(const char *name, void *old, size_t *oldlen, const void *newp, size_t newlen, size_t *ret = nullptr)
{
	return kernel_sysctlbyname(&thread0, name, old, oldlen, newp, newlen, ret, 0);
}

KTEST(Sysctl, ReadByNameAndByNumber)
{
	char buf[64];
	size_t len = sizeof(buf), ret = 0;
	KT_ASSERT_EQ(byname("kern.ostype", buf, &len, nullptr, 0, &ret), 0);
	KT_EXPECT_STREQ(buf, "TALVO");
	// Five letters plus the terminating NUL: string lengths here count the terminator.
	KT_EXPECT_EQ(ret, (size_t)6);

	int mib[2] = { CTL_KERN, KERN_OSTYPE };
	len = sizeof(buf);
	// Wiping the buffer keeps the string left by the first read from satisfying the second
	// comparison.
	bzero(buf, sizeof(buf));
	KT_ASSERT_EQ(kernel_sysctl(&thread0, mib, 2, buf, &len, nullptr, 0, &ret, 0), 0);
	KT_EXPECT_STREQ(buf, "TALVO");
	int mib2[2] = { CTL_KERN, KERN_OSRELEASE };
	len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctl(&thread0, mib2, 2, buf, &len, nullptr, 0, &ret, 0), 0);
	KT_EXPECT_STREQ(buf, osrelease);
	int rev = 0;
	len = sizeof(rev);
	KT_ASSERT_EQ(byname("kern.osrevision", &rev, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(rev, 199506);
	// Without a buffer only the length needed is reported.
	KT_ASSERT_EQ(byname("kern.version", nullptr, nullptr, nullptr, 0, &ret), 0);
	KT_EXPECT_EQ(ret, strlen(version) + 1);
}

KTEST(Sysctl, ShortBufferGivesPrefixAndNeededLength)
{
	char buf[8];
	memset(buf, 'x', sizeof(buf));
	// Room for three of the six bytes: "TAL" is copied, the fourth byte keeps its 'x' fill, and no
	// terminator is added. On ENOMEM ret is the count copied, 3, not the length needed.
	size_t len = 3, ret = 0;
	KT_EXPECT_EQ(byname("kern.ostype", buf, &len, nullptr, 0, &ret), ENOMEM);
	KT_EXPECT_EQ(ret, (size_t)3);
	KT_EXPECT_EQ(memcmp(buf, "TALx", 4), 0);
	// The full length comes back with no buffer.
	KT_EXPECT_EQ(byname("kern.ostype", nullptr, nullptr, nullptr, 0, &ret), 0);
	KT_EXPECT_EQ(ret, (size_t)6);
}

KTEST(Sysctl, WriteAndPermissions)
{
	int v = 7, old = 0;
	size_t len = sizeof(old);
	// One call both reads and writes: old receives the 42 from before the store, and knob then
	// holds 7.
	KT_ASSERT_EQ(byname("debug.ktest.knob", &old, &len, &v, sizeof(v)), 0);
	KT_EXPECT_EQ(old, 42);
	KT_EXPECT_EQ(knob, 7);
	KT_EXPECT_EQ(byname("kern.ostype", nullptr, nullptr, "X", 2), EPERM);
	KT_EXPECT_STREQ(ostype, "TALVO");
	// The new value has the right size, so the refusal comes from the node being read-only and not
	// from a length check.
	KT_EXPECT_EQ(byname("debug.ktest.fixed", nullptr, nullptr, &v, sizeof(v)), EPERM);
	// A short new value is refused.
	KT_EXPECT_EQ(byname("debug.ktest.knob", nullptr, nullptr, &v, 2), EINVAL);
	// A 4-byte 0x1ff through the char handler keeps the low byte.
	int big = 0x1ff;
	KT_ASSERT_EQ(byname("debug.ktest.lowbyte", nullptr, nullptr, &big, sizeof(big)), 0);
	// Reading through unsigned char avoids sign extension, which would turn 0xff into -1 where
	// char is signed.
	KT_EXPECT_EQ(*(unsigned char *)&lowbyte_store, 0xff);
	// A node without handler, and names that do not exist.
	KT_EXPECT_EQ(byname("debug.ktest", nullptr, nullptr, nullptr, 0), EISDIR);
	KT_EXPECT_EQ(byname("debug.ktest.nosuch", nullptr, nullptr, nullptr, 0), ENOENT);
	KT_EXPECT_EQ(byname("", nullptr, nullptr, nullptr, 0), ENOENT);
	KT_EXPECT_EQ(byname("kern..ostype", nullptr, nullptr, nullptr, 0), ENOENT);
}

KTEST(Sysctl, UserRequestsNeedPrivilegeToWrite)
{
	int mib[CTL_MAXNAME];
	size_t miblen = sizeof(mib), got;
	// The name goes in as the new value and the numbers come out as the old one. The 11 counts the
	// characters of "kern.msgbuf" without its NUL; got is in bytes, hence the division that
	// follows.
	KT_ASSERT_EQ(byname("sysctl.name2oid", mib, &miblen, "kern.msgbuf", 11, &got), 0);
	u_int n = (u_int)(got / sizeof(int));
	size_t need = 0, ret = 0;
	// This setting is global to the kernel, so it is saved here and put back once the permission
	// checks are done.
	int saved = unprivileged_read_msgbuf;
	unprivileged_read_msgbuf = 0;
	{
		kt_as_cred user(1000);
		// The 1 marks the length pointer as a kernel address, since need is a local. With no old
		// buffer this is a pure length query, yet it still has to pass the permission check.
		KT_EXPECT_EQ(userland_sysctl(curthread, mib, n, 0, (uintptr_t)&need, 1, 0, 0, &ret, 0), EPERM);
		unprivileged_read_msgbuf = 1;
		KT_EXPECT_EQ(userland_sysctl(curthread, mib, n, 0, (uintptr_t)&need, 1, 0, 0, &ret, 0), 0);
		unprivileged_read_msgbuf = 0;
	}
	// Outside the block the unprivileged credential is gone, so the read succeeds although the
	// setting is 0 again.
	KT_EXPECT_EQ(userland_sysctl(curthread, mib, n, 0, (uintptr_t)&need, 1, 0, 0, &ret, 0), 0);
	KT_EXPECT_GT(ret, (size_t)0);
	unprivileged_read_msgbuf = saved;
	// A user buffer that is not mapped faults (this process has no user space).
	char buf[8];
	need = sizeof(buf);
	KT_EXPECT_EQ(userland_sysctl(&thread0, mib, n, 0x1000, (uintptr_t)&need, 1, 0, 0, &ret, 0), EFAULT);
	// The name address is unmapped too, yet the answer is EINVAL and not EFAULT: the component
	// count is checked before the name is copied in. 25 is too many and 1 too few.
	KT_EXPECT_EQ(sys___sysctl(&thread0, 0x1000, 25, 0, 0, 0, 0), EINVAL);
	KT_EXPECT_EQ(sys___sysctl(&thread0, 0x1000, 1, 0, 0, 0, 0), EINVAL);
}

// Searches by length and not as a C string, so a NUL in the data does not end the search. Writing
// the bound as i + n <= len keeps each compare inside the buffer and gives false when the text is
// longer than the data, where len - n would wrap.
bool contains(const char *buf, size_t len, const char *what)
{
	size_t n = strlen(what);
	for (size_t i = 0; i + n <= len; i++)
		if (memcmp(buf + i, what, n) == 0)
			return true;
	return false;
}

// The whole ring comes back, from the oldest byte held, and stays.
KTEST(Sysctl, MessageBufferReadsWithoutConsuming)
{
	printf("ktest-msgbuf-marker\n");
	// Static because 40000 bytes is too much to put on a kernel stack.
	static char buf[40000];
	size_t len = sizeof(buf), ret;
	KT_ASSERT_EQ(byname("kern.msgbuf", buf, &len, nullptr, 0, &ret), 0);
	KT_EXPECT_TRUE(contains(buf, ret, "ktest-msgbuf-marker"));
	KT_ASSERT_EQ(byname("kern.msgbuf", buf, &len, nullptr, 0, &ret), 0);
	KT_EXPECT_TRUE(contains(buf, ret, "ktest-msgbuf-marker"));
	int one = 1;
	KT_ASSERT_EQ(byname("kern.msgbuf_clear", nullptr, nullptr, &one, sizeof(one)), 0);
	// Writing 1 acts as a trigger: the flag reads 0 again afterwards, and the effect shows in the
	// next read of the buffer.
	KT_EXPECT_EQ(msgbuf_clearflag, 0);
	KT_ASSERT_EQ(byname("kern.msgbuf", buf, &len, nullptr, 0, &ret), 0);
	KT_EXPECT_FALSE(contains(buf, ret, "ktest-msgbuf-marker"));
}

KTEST(Sysctl, InternalNodes)
{
	int mib[CTL_MAXNAME];
	size_t len = sizeof(mib), got;
	KT_ASSERT_EQ(byname("sysctl.name2oid", mib, &len, "kern.ostype", 11, &got), 0);
	KT_EXPECT_EQ(got, 2 * sizeof(int));
	KT_EXPECT_EQ(mib[0], CTL_KERN);
	KT_EXPECT_EQ(mib[1], KERN_OSTYPE);
	// A trailing dot resolves like the name without it.
	int mib2[CTL_MAXNAME];
	len = sizeof(mib2);
	KT_ASSERT_EQ(byname("sysctl.name2oid", mib2, &len, "debug.ktest.knob.", 17, &got), 0);
	KT_EXPECT_EQ(got, 3 * sizeof(int));
	// The ktest node was declared with OID_AUTO, so its number is assigned at registration; the
	// test can rely on the lower bound but not on an exact value.
	KT_EXPECT_GE(mib2[1], OID_AUTO_START);

	// sysctl.name turns numbers back into the dotted name.
	int q[CTL_MAXNAME + 2] = { 0, 1 };
	memcpy(q + 2, mib2, 3 * sizeof(int));
	char name[64];
	len = sizeof(name);
	KT_ASSERT_EQ(kernel_sysctl(&thread0, q, 5, name, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_STREQ(name, "debug.ktest.knob");
	// No node has this number under debug.ktest, so the last part is printed as digits while the
	// parts before it still resolve to names.
	q[4] = 9999;
	len = sizeof(name);
	KT_ASSERT_EQ(kernel_sysctl(&thread0, q, 5, name, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_STREQ(name, "debug.ktest.9999");

	// sysctl.next walks leaves in order.
	int nx[4] = { 0, 2, CTL_KERN, KERN_OSTYPE };
	int out[CTL_MAXNAME];
	len = sizeof(out);
	KT_ASSERT_EQ(kernel_sysctl(&thread0, nx, 4, out, &len, nullptr, 0, &got, 0), 0);
	KT_EXPECT_EQ(got, 2 * sizeof(int));
	KT_EXPECT_EQ(out[0], CTL_KERN);
	KT_EXPECT_EQ(out[1], KERN_OSRELEASE);

	// oidfmt and oiddescr.
	int f[4] = { 0, 4, CTL_KERN, KERN_OSTYPE };
	uint8_t fmt[32];
	len = sizeof(fmt);
	KT_ASSERT_EQ(kernel_sysctl(&thread0, f, 4, fmt, &len, nullptr, 0, &got, 0), 0);
	uint32_t kind;
	// The reply is a 4-byte kind followed at once by the format string. It is copied out because a
	// byte array need not be aligned for a uint32_t.
	memcpy(&kind, fmt, 4);
	KT_EXPECT_EQ(kind & CTLTYPE, CTLTYPE_STRING);
	KT_EXPECT_STREQ((char *)fmt + 4, "A");
	f[1] = 5;
	len = sizeof(name);
	KT_ASSERT_EQ(kernel_sysctl(&thread0, f, 4, name, &len, nullptr, 0, &got, 0), 0);
	KT_EXPECT_STREQ(name, "Operating system type");

	// 25 components are never found.
	int longname[25] = { CTL_KERN };
	// The kernel entry reports ENOENT for this count, where the system call above gives EINVAL.
	KT_EXPECT_EQ(kernel_sysctl(&thread0, longname, 25, nullptr, nullptr, nullptr, 0, nullptr, 0), ENOENT);
	// A leaf in the middle of a name.
	int deep[3] = { CTL_KERN, KERN_OSTYPE, 1 };
	KT_EXPECT_EQ(kernel_sysctl(&thread0, deep, 3, nullptr, nullptr, nullptr, 0, nullptr, 0), ENOTDIR);
}

KTEST(Sysctl, DynamicNodesAndContexts)
{
	struct sysctl_ctx_list ctx;
	KT_ASSERT_EQ(sysctl_ctx_init(&ctx), 0);
	KT_EXPECT_EQ(sysctl_ctx_init(nullptr), EINVAL);
	// The leaf holds a pointer to this variable, so it has static storage and not a place on the
	// stack.
	static int dynval = 5;
	struct sysctl_oid *node = SYSCTL_ADD_NODE(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "dyn",
	    CTLFLAG_RW, nullptr, "dynamic node");
	KT_ASSERT_TRUE(node != nullptr);
	struct sysctl_oid *leaf = SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(node), OID_AUTO, "val", CTLFLAG_RW,
	    &dynval, 0, "dynamic leaf");
	KT_ASSERT_TRUE(leaf != nullptr);
	int v = 0;
	size_t len = sizeof(v);
	KT_ASSERT_EQ(byname("debug.dyn.val", &v, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 5);
	// Alike names: a leaf is refused, a node is shared.
	KT_EXPECT_TRUE(SYSCTL_ADD_INT(nullptr, SYSCTL_CHILDREN(node), OID_AUTO, "val", CTLFLAG_RD, &dynval, 0,
	    "again") == nullptr);
	// Adding an existing node returns the same oid with its count raised from 1 to 2. The null
	// context means ctx does not record this extra reference, so it must be dropped by hand before
	// the context can take the node away.
	struct sysctl_oid *again = SYSCTL_ADD_NODE(nullptr, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "dyn",
	    CTLFLAG_RW, nullptr, "again");
	KT_EXPECT_EQ(again, node);
	KT_EXPECT_EQ(node->oid_refcnt, 2u);
	KT_EXPECT_EQ(sysctl_remove_oid(again, 1, 0), 0);      // drops one reference
	KT_EXPECT_EQ(node->oid_refcnt, 1u);

	// A node of the context that still has a child outside it: EBUSY, nothing lost.
	struct sysctl_oid *orphan = SYSCTL_ADD_INT(nullptr, SYSCTL_CHILDREN(node), OID_AUTO, "outside",
	    CTLFLAG_RD, nullptr, 3, "not in the context");
	KT_ASSERT_TRUE(orphan != nullptr);
	// The failed free must leave the context usable as well as the nodes: the same ctx is freed
	// again below, once the outside child is gone.
	KT_EXPECT_EQ(sysctl_ctx_free(&ctx), EBUSY);
	KT_EXPECT_EQ(byname("debug.dyn.val", &v, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(byname("debug.dyn.outside", &v, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 3);
	KT_EXPECT_EQ(sysctl_remove_oid(orphan, 1, 0), 0);
	KT_EXPECT_EQ(sysctl_ctx_free(&ctx), 0);
	KT_EXPECT_EQ(byname("debug.dyn.val", &v, &len, nullptr, 0), ENOENT);
	KT_EXPECT_EQ(byname("debug.dyn", nullptr, nullptr, nullptr, 0), ENOENT);
	// Static nodes stay.
	struct sysctl_oid *kern_node = nullptr;
	int kmib[1] = { CTL_KERN };
	KT_ASSERT_EQ(sysctl_find_oid(kmib, 1, &kern_node, nullptr, nullptr), 0);
	KT_EXPECT_EQ(sysctl_remove_oid(kern_node, 0, 0), EINVAL);
}

KTEST(Sysctl, RemoveRecursiveAndMove)
{
	// None of these nodes belongs to a context, so the recursive removal at the end is what cleans
	// them up.
	struct sysctl_oid *top = SYSCTL_ADD_NODE(nullptr, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "tree",
	    CTLFLAG_RW, nullptr, "");
	struct sysctl_oid *sub = SYSCTL_ADD_NODE(nullptr, SYSCTL_CHILDREN(top), OID_AUTO, "sub", CTLFLAG_RW,
	    nullptr, "");
	SYSCTL_ADD_INT(nullptr, SYSCTL_CHILDREN(sub), OID_AUTO, "x", CTLFLAG_RD, nullptr, 1, "");
	struct sysctl_oid *mv = SYSCTL_ADD_INT(nullptr, SYSCTL_CHILDREN(top), OID_AUTO, "mv", CTLFLAG_RD,
	    nullptr, 2, "");
	KT_EXPECT_EQ(sysctl_remove_oid(top, 1, 0), ENOTEMPTY);
	// Moving changes the path from debug.tree.mv to debug.tree.sub.mv; the oid and its value of 2
	// stay the same.
	KT_EXPECT_EQ(sysctl_move_oid(mv, SYSCTL_CHILDREN(sub)), 0);
	int v = 0;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(byname("debug.tree.sub.mv", &v, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 2);
	KT_EXPECT_EQ(sysctl_remove_oid(top, 1, 1), 0);
	KT_EXPECT_EQ(byname("debug.tree.sub.x", &v, &len, nullptr, 0), ENOENT);
}

// Kept in ticks, while readers and writers of the node see milliseconds. It has file scope because
// the node keeps pointing at it after the test returns.
int ms_ticks = 500;
KTEST(Sysctl, MillisecondsToTicks)
{
	struct sysctl_oid *o = SYSCTL_ADD_PROC(nullptr, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "ms",
	    CTLTYPE_INT | CTLFLAG_RW, &ms_ticks, 0, sysctl_msec_to_ticks, "I", "");
	KT_ASSERT_TRUE(o != nullptr);
	int ms = 0;
	size_t len = sizeof(ms);
	KT_ASSERT_EQ(byname("debug.ms", &ms, &len, nullptr, 0), 0);
	// At an hz of 100, for example, 500 ticks read as 5000 ms, and the 2000 ms written below
	// become 200 ticks.
	KT_EXPECT_EQ(ms, 500 * 1000 / hz);
	int zero = 0;
	KT_EXPECT_EQ(byname("debug.ms", nullptr, nullptr, &zero, sizeof(zero)), EINVAL);
	int two = 2000;
	KT_EXPECT_EQ(byname("debug.ms", nullptr, nullptr, &two, sizeof(two)), 0);
	KT_EXPECT_EQ(ms_ticks, 2 * hz);
}

} // namespace
