// The debugger framework's break recogniser, backend selection and its
// nodes, and the expression evaluator behind the command line.
#include "ddb/ddb.h"
#include <initializer_list>

#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace {

int node(const char *name, void *old, size_t *oldlen, const void *newp = nullptr, size_t newlen = 0)
{
	return kernel_sysctlbyname(&thread0, name, old, oldlen, newp, newlen, nullptr, 0);
}

// Whether keys, fed in order from state 0, complete a break on the last.
bool breaks(std::initializer_list<int> keys)
{
	int state = 0, last = 0;
	for (int k : keys)
		last = kdb_alt_break(k, &state);
	return last == 1;
}

} // namespace

KTEST(Kdb, AlternateBreakSequence)
{
	KT_EXPECT_TRUE(breaks({'\r', '~', 2}));
	KT_EXPECT_FALSE(breaks({'\r', '~', '~', 2}));
	KT_EXPECT_FALSE(breaks({'~', 2}));
	KT_EXPECT_FALSE(breaks({'\r', 'x', '~', 2}));
	KT_EXPECT_TRUE(breaks({'x', '\r', '\r', '~', 2}));
	// A bare Ctrl-C breaks only while the remote stub is current.
	KT_EXPECT_FALSE(breaks({3}));
	KT_ASSERT_EQ(kdb_dbbe_select("gdb"), 0);
	KT_EXPECT_TRUE(breaks({3}));
	KT_ASSERT_EQ(kdb_dbbe_select("ddb"), 0);
}

KTEST(Kdb, BackendNodes)
{
	char buf[32];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(node("debug.kdb.available", buf, &len), 0);
	KT_EXPECT_STREQ(buf, "ddb gdb ");
	len = sizeof(buf);
	KT_ASSERT_EQ(node("debug.kdb.current", buf, &len), 0);
	KT_EXPECT_STREQ(buf, "ddb");
	KT_EXPECT_EQ(node("debug.kdb.current", nullptr, nullptr, "null", 5), EINVAL);
	KT_EXPECT_EQ(node("debug.kdb.current", nullptr, nullptr, "nosuch", 7), EINVAL);
	KT_EXPECT_EQ(node("debug.kdb.current", nullptr, nullptr, "gdb", 4), 0);
	len = sizeof(buf);
	KT_ASSERT_EQ(node("debug.kdb.current", buf, &len), 0);
	KT_EXPECT_STREQ(buf, "gdb");
	// While the debugger is active the selection is refused.
	kdb_active++;
	KT_EXPECT_EQ(node("debug.kdb.current", nullptr, nullptr, "ddb", 4), EBUSY);
	int one = 1;
	KT_EXPECT_EQ(node("debug.kdb.enter", nullptr, nullptr, &one, sizeof(one)), EBUSY);
	// A stop while active is not delivered.
	struct trapframe *tf = nullptr;
	KT_EXPECT_EQ(kdb_trap(1, 0, tf), 0);
	kdb_active--;
	KT_EXPECT_EQ(node("debug.kdb.current", nullptr, nullptr, "ddb", 4), 0);
}

// Lines run as the command loop runs them, inside the debugger; the value
// printed is read back from the print format's output.
KTEST(Kdb, ExpressionsAndTheirErrors)
{
	struct {
		const char *line;
		db_expr_t want;      // the value of the expression, for lines that give one
		bool ok;
	} cases[] = {
	    {"0x1F", 31, true}, {"0t31", 31, true}, {"0o37", 31, true}, {"0 ", 0, true},
	    {"2 + 3 * 4", 14, true}, {"7 # 4", 8, true}, {"-1 >> 0t28", 15, true}, {"1 << 0t32", 0, true},
	    {"(1", 0, false}, {"5 / 0", 0, false}, {"5 % 0", 0, false}, {"1 - ", 0, false},
	    {"-80000000 / (-1)", (db_expr_t)0x80000000u, true}, {"4 / -1", 0, false}, {"1f2", 0x1f2, true}, {"1g", 0, false},
	};
	kdb_active++;
	for (auto &c : cases) {
		db_set_line(c.line);
		jmp_buf jb;
		jmp_buf *prev = kdb_jmpbuf(&jb);
		db_expr_t v = 0;
		int got = -1;
		if (setjmp(jb) == 0)
			got = db_expression(&v) && db_read_token() == tEOL;
		else
			got = 0;
		(void)kdb_jmpbuf(prev);
		KT_EXPECT_EQ(got, c.ok ? 1 : 0);
		if (c.ok)
			KT_EXPECT_EQ(v, c.want);
	}
	// An identifier of 120 characters is too long; the radix 10 refuses hex.
	char longname[130];
	memset(longname, 'a', 120);
	longname[120] = '\0';
	KT_EXPECT_EQ(db_exec_line(longname), -1);
	db_radix = 10;
	db_set_line("1f");
	jmp_buf jb;
	jmp_buf *prev = kdb_jmpbuf(&jb);
	int refused = 0;
	db_expr_t v;
	if (setjmp(jb) == 0)
		(void)db_expression(&v);
	else
		refused = 1;
	(void)kdb_jmpbuf(prev);
	db_radix = 16;
	KT_EXPECT_EQ(refused, 1);
	kdb_active--;
}
