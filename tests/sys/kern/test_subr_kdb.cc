// The debugger framework's break recogniser, backend selection and its
// nodes, the expression evaluator behind the command line and its call
// command.
#include "ddb/ddb.h"
#include <initializer_list>

#include "machine/db_machdep.h"
#include "machine/frame.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/priv.h"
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

SET_DECLARE(kdb_dbbe_set, struct kdb_dbbe);

// The set holds the three backends; the command interpreter and the stub
// are usable, with their own functions, and "null" never is.
KTEST(Kdb, TheBackendSetHoldsTheThreeRecords)
{
	KT_ASSERT_EQ(SET_COUNT(kdb_dbbe_set), 3);
	int seen = 0;
	struct kdb_dbbe **iter;
	SET_FOREACH(iter, kdb_dbbe_set)
		seen |= *iter == &ddb_dbbe ? 1 : *iter == &gdb_dbbe ? 2 : *iter == &null_dbbe ? 4 : 8;
	KT_EXPECT_EQ(seen, 7);
	KT_EXPECT_STREQ(ddb_dbbe.dbbe_name, "ddb");
	KT_EXPECT_EQ(ddb_dbbe.dbbe_active, 0);
	KT_EXPECT_NE(ddb_dbbe.dbbe_trace, nullptr);
	KT_EXPECT_NE(ddb_dbbe.dbbe_brkpnt, nullptr);
	KT_EXPECT_STREQ(gdb_dbbe.dbbe_name, "gdb");
	KT_EXPECT_EQ(gdb_dbbe.dbbe_active, 0);
	KT_EXPECT_EQ(gdb_dbbe.dbbe_trace, nullptr);
	KT_EXPECT_EQ(gdb_dbbe.dbbe_brkpnt, nullptr);
	KT_EXPECT_NE(gdb_dbbe.dbbe_trap, nullptr);
	KT_EXPECT_EQ(null_dbbe.dbbe_active, -1);
	KT_EXPECT_EQ(kdb_dbbe, &ddb_dbbe);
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

// What the debugger's call hands a function: the probe keeps it (global
// names, so that the debugger's table has them plain).
uintptr_t kt_call_args[10];
int kt_call_count;
static __attribute__((noinline, used)) uintptr_t kt_ddb_call_probe(uintptr_t a0, uintptr_t a1, uintptr_t a2,
    uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8, uintptr_t a9)
{
	const uintptr_t a[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
	memcpy(kt_call_args, a, sizeof(a));
	kt_call_count++;
	return a0 + a1;
}

// Up to ten arguments reach the function in order, the rest as 0; a line
// in error, an address that is not a function's start, or secure mode
// calls nothing.
KTEST(Kdb, CallPassesItsArgumentsAndRefusesWhatIsNoFunction)
{
	struct {
		const char *line;
		int rc;                  // db_exec_line's answer
		bool called;
		uintptr_t args[10];      // what the probe was given, when called
	} cases[] = {
	    {"call kt_ddb_call_probe(1,2,3,4,5,6,7,8,9,0t10)", 0, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
	    {"!kt_ddb_call_probe(-1, kt_call_count)", 0, true, {0xffffffffu, (uint32_t)(uintptr_t)&kt_call_count}},
	    {"call kt_ddb_call_probe()", 0, true, {}},
	    {"call kt_ddb_call_probe", 0, true, {}},
	    {"call kt_ddb_call_probe(1,2,3,4,5,6,7,8,9,0t10,0t11)", -1, false, {}},
	    {"call kt_ddb_call_probe(1,", -1, false, {}},
	    {"call kt_ddb_call_probe(1", -1, false, {}},
	    {"call kt_ddb_call_probe+1(1)", -1, false, {}},
	    {"call kt_call_count(1)", -1, false, {}},
	    {"call no_such_kernel_symbol(1)", -1, false, {}},
	    {"call", -1, false, {}},
	    {"call 0", -1, false, {}},
	};
	kdb_active++;
	for (auto &c : cases) {
		memset(kt_call_args, 0xA5, sizeof(kt_call_args));
		int before = kt_call_count;
		KT_EXPECT_EQ(db_exec_line(c.line), c.rc);
		KT_EXPECT_EQ(kt_call_count - before, c.called ? 1 : 0);
		for (int i = 0; c.called && i < 10; i++)
			KT_EXPECT_EQ(kt_call_args[i], c.args[i]);
	}
	int level = securelevel, console = secureconsole;
	securelevel = 1;
	secureconsole = 0;
	int before = kt_call_count;
	KT_EXPECT_EQ(db_exec_line("call kt_ddb_call_probe(1)"), 0);
	KT_EXPECT_EQ(db_exec_line("!kt_ddb_call_probe(1)"), 0);
	KT_EXPECT_EQ(kt_call_count, before);
	securelevel = level;
	secureconsole = console;
	kdb_active--;
}

namespace {

// Words breakpoints are planted on; nothing here runs them.
uint8_t bkpt_arena[128];

uint32_t arena_at(int i) { return (uint32_t)(uintptr_t)&bkpt_arena[i]; }

int break_line(const char *cmd, uint32_t addr, int count = 0)
{
	char line[64];
	if (count != 0)
		snprintf(line, sizeof(line), "%s %#x,%d", cmd, (unsigned)addr, count);
	else
		snprintf(line, sizeof(line), "%s %#x", cmd, (unsigned)addr);
	return db_exec_line(line);
}

} // namespace

// The table holds 100 breakpoints; a deletion makes room again. A count
// of 3 lets two arrivals pass and stops on the third, reloading the count.
KTEST(Kdb, BreakpointTableAndCountdown)
{
	if (!db_md_run_control())
		return;             // this host cannot trap the kernel's code
	kdb_active++;
	for (int i = 0; i < NBREAKPOINTS; i++)
		KT_ASSERT_EQ(break_line("break", arena_at(i)), 0);
	for (int i = 0; i < NBREAKPOINTS; i++)
		KT_EXPECT_NE(db_find_breakpoint_here(arena_at(i)), nullptr);
	KT_EXPECT_EQ(break_line("break", arena_at(NBREAKPOINTS)), 0);
	KT_EXPECT_EQ(db_find_breakpoint_here(arena_at(NBREAKPOINTS)), nullptr);
	KT_EXPECT_EQ(break_line("delete", arena_at(7)), 0);
	KT_EXPECT_EQ(db_find_breakpoint_here(arena_at(7)), nullptr);
	KT_EXPECT_EQ(break_line("break", arena_at(NBREAKPOINTS)), 0);
	KT_EXPECT_NE(db_find_breakpoint_here(arena_at(NBREAKPOINTS)), nullptr);
	for (int i = 0; i <= NBREAKPOINTS; i++)
		(void)break_line("delete", arena_at(i));
	KT_EXPECT_EQ(db_find_breakpoint_here(arena_at(0)), nullptr);

	KT_ASSERT_EQ(break_line("break", arena_at(3), 3), 0);
	struct db_breakpoint *b = db_find_breakpoint_here(arena_at(3));
	KT_ASSERT_NE(b, nullptr);
	struct trapframe tf = {};
	tf.tf_pc = arena_at(3);
	struct trapframe *saved = kdb_frame;
	kdb_frame = &tf;
	db_run_mode = STEP_CONTINUE;
	bool stops[3];
	for (bool &s : stops) {
		bool is_bkpt = true;
		s = db_stop_at_pc(&is_bkpt);
	}
	KT_EXPECT_FALSE(stops[0]);
	KT_EXPECT_FALSE(stops[1]);
	KT_EXPECT_TRUE(stops[2]);
	KT_EXPECT_EQ(b->count, 3);
	KT_EXPECT_EQ(b->init_count, 3);
	// Not a trap: the pc stays where the stop was.
	KT_EXPECT_EQ(tf.tf_pc, arena_at(3));
	kdb_frame = saved;
	db_run_mode = STEP_NONE;
	(void)break_line("delete", arena_at(3));
	kdb_active--;
}

// A watchpoint is found by any address inside its range once armed, and
// dwatch with an inner address removes it.
KTEST(Kdb, WatchpointRangeAndDeletion)
{
	if (!db_md_run_control())
		return;             // this host cannot trap the kernel's code
	static uint32_t watched[4];
	uint32_t lo = (uint32_t)(uintptr_t)&watched[1];
	kdb_active++;
	KT_ASSERT_EQ(break_line("watch", lo), 0);
	db_set_watchpoints();
	KT_EXPECT_EQ(db_find_watchpoint(lo), 1);
	KT_EXPECT_EQ(db_find_watchpoint(lo + 3), 1);
	KT_EXPECT_EQ(db_find_watchpoint(lo + 4), 0);
	KT_EXPECT_EQ(db_find_watchpoint(lo - 1), 0);
	db_clear_watchpoints();
	// Disarmed, the page is writable again.
	watched[1] = 5;
	KT_EXPECT_EQ(db_find_watchpoint(lo), 0);
	KT_EXPECT_EQ(break_line("dwatch", lo + 2), 0);
	db_set_watchpoints();
	KT_EXPECT_EQ(db_find_watchpoint(lo), 0);
	db_clear_watchpoints();
	kdb_active--;
}

// The board's branch targets, with the registers of a stopped frame: the
// pc read as an operand is the instruction's address + 8.
KTEST(Kdb, BranchTargetsOfTheBoardsBranches)
{
	static uint32_t mem[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
	uint32_t a = (uint32_t)(uintptr_t)&mem[0];
	struct trapframe tf = {};
	tf.tf_r0 = (uint32_t)(uintptr_t)&mem[2];
	tf.tf_r1 = 0x4000;
	tf.tf_r2 = 3;
	tf.tf_r3 = 0x12345678;
	struct trapframe *saved = kdb_frame;
	kdb_frame = &tf;
	struct {
		uint32_t inst, pc, want;
	} cases[] = {
	    {0xEA000002, 0x1000, 0x1010},                 // b forward
	    {0xEBFFFFFE, 0x1000, 0x1000},                 // bl to itself
	    {0xE12FFF33, 0x1000, 0x12345678},             // blx r3
	    {0xE08FF102, 0x1000, 0x1008 + (3u << 2)},     // add pc, pc, r2, lsl #2
	    {0xE281FC01, 0x1000, 0x4100},                 // add pc, r1, #0x100
	    {0xE59FF004, a, 0x44},                        // ldr pc, [pc, #4]: the word at a + 12
	    {0xE8908010, 0x1000, 0x44},                   // ldmia r0, {r4, pc}: the word at r0 + 4
	    {0xE9108000, 0x1000, 0x22},                   // ldmdb r0, {pc}: the word at r0 - 4
	    {0xE9908000, 0x1000, 0x44},                   // ldmib r0, {pc}: the word at r0 + 4
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(branch_taken(c.inst, c.pc), c.want);
	kdb_frame = saved;
}

#if defined(__arm__)
// Run control where the kernel is the board's own code (the armel runner):
// no trace flag, so every step plants trap words after the instruction and
// at a branch's or a return's target. The functions stepped are written out
// so that each stop's place is known.
__asm__(R"(
	.text
	.arm
	.align 2
	.global kt_step_entry
	.type kt_step_entry, %function
kt_step_entry:
	stmfd sp!, {r4, lr}
	mov r4, r0
	bl kt_step_leaf
	add r0, r0, r4
	ldmfd sp!, {r4, pc}
	.size kt_step_entry, .-kt_step_entry
	.global kt_step_leaf
	.type kt_step_leaf, %function
kt_step_leaf:
	add r0, r0, #1
	bx lr
	.size kt_step_leaf, .-kt_step_leaf
	.global kt_step_trap
	.type kt_step_trap, %function
kt_step_trap:
	.word 0xe7ffffff
	add r0, r0, #2
	bx lr
	.size kt_step_trap, .-kt_step_trap
	.global kt_watch_store
	.type kt_watch_store, %function
kt_watch_store:
	str r1, [r0]
	bx lr
	.size kt_watch_store, .-kt_watch_store
)");

extern "C" {
uint32_t kt_step_entry(uint32_t);
uint32_t kt_step_leaf(uint32_t);
uint32_t kt_step_trap(uint32_t);
void kt_watch_store(uint32_t *, uint32_t);

// Where each stop was, and r0 there: the debugger's call command notes
// them from the stop's own script.
constexpr int KT_MAX_STOPS = 24;
uint32_t kt_stop_pc[KT_MAX_STOPS], kt_stop_r0[KT_MAX_STOPS];
int kt_stops;
// Two words of one page: the first watched, the second its neighbour.
uint32_t kt_watch_word[2] __attribute__((aligned(8)));

__attribute__((noinline, used)) void kt_note_stop(void)
{
	if (kt_stops < KT_MAX_STOPS && kdb_frame != nullptr) {
		kt_stop_pc[kt_stops] = kdb_frame->tf_pc;
		kt_stop_r0[kt_stops] = kdb_frame->tf_r0;
	}
	kt_stops++;
}

// A register changed in the stopped frame is what the kernel resumes with.
__attribute__((noinline, used)) void kt_set_r0(uint32_t v)
{
	if (kdb_frame != nullptr)
		kdb_frame->tf_r0 = v;
}
}

// The commands typed at each stop, in order; the notes say where it was.
#define KT_NOTE "call kt_note_stop\n"
KTEST_BOOT(Kdb, SteppingAndBreakpointsWithTrapWordsOnTheBoardsCode,
    {.console_input =
	    // kdb_enter's stop, whose frame has only the pc: a step from
	    // there runs the caller's next instruction. A breakpoint between
	    // two instructions is never written.
	    KT_NOTE "step\n" KT_NOTE "break kt_step_entry\nbreak kt_step_entry+2\nc\n"
	    // kt_step_entry(5): one instruction at a time, into the leaf
	    // and out through both kinds of return; r0 changed on the way.
	    KT_NOTE "delete kt_step_entry+2\nstep\n" KT_NOTE "step\n" KT_NOTE "step\n" KT_NOTE "step\n" KT_NOTE "call kt_set_r0(0t41)\nstep\n"
	    KT_NOTE "step\n" KT_NOTE "step\n" KT_NOTE "c\n"
	    // kt_step_entry(1): to the matching return, then on to this
	    // function's next call.
	    KT_NOTE "next\n" KT_NOTE "until\n" KT_NOTE "delete kt_step_entry\nbreak kt_step_leaf,2\nc\n"
	    // The leaf's second arrival of three.
	    KT_NOTE "c\n"
	    // The trap word compiled into kt_step_trap, then a watched word.
	    KT_NOTE "delete kt_step_leaf\nwatch kt_watch_word\nc\n"
	    // The store into it, stopped before it writes.
	    KT_NOTE "dwatch kt_watch_word\nc\n"})
{
	uint32_t entry = (uint32_t)(uintptr_t)&kt_step_entry, leaf = (uint32_t)(uintptr_t)&kt_step_leaf;
	uint32_t trap = (uint32_t)(uintptr_t)&kt_step_trap, store = (uint32_t)(uintptr_t)&kt_watch_store;
	KT_ASSERT_TRUE(db_md_run_control());
	KT_EXPECT_FALSE(db_md_hw_step());
	kdb_enter("stepping");
	KT_EXPECT_EQ(kt_step_entry(5), 46u);
	KT_EXPECT_EQ(kt_step_entry(1), 3u);
	uint32_t leaves[3] = {kt_step_leaf(10), kt_step_leaf(20), kt_step_leaf(30)};
	KT_EXPECT_EQ(leaves[0] + leaves[1] + leaves[2], 63u);
	KT_EXPECT_EQ(kt_step_trap(3), 5u);
	kt_watch_store(&kt_watch_word[1], 9);      // the page's other word passes
	kt_watch_store(&kt_watch_word[0], 7);
	KT_EXPECT_EQ(kt_watch_word[0], 7u);
	KT_EXPECT_EQ(kt_watch_word[1], 9u);

	// The two stops in this function before the first call.
	KT_ASSERT_TRUE(kt_stops > 2);
	KT_EXPECT_EQ(kt_stop_pc[1], kt_stop_pc[0] + 4);
	struct {
		uint32_t pc, r0;
	} want[] = {
	    {kt_stop_pc[0], ~0u}, {kt_stop_pc[0] + 4, ~0u},
	    {entry, 5}, {entry + 4, 5}, {entry + 8, 5}, {leaf, 5}, {leaf + 4, 6},
	    {entry + 12, 41}, {entry + 16, 46},
	    {0, 46},                    // back in this function
	    {entry, 1}, {entry + 16, 3},
	    {0, ~0u},                   // at a call here (checked below), r0 its own
	    {leaf, 20},                 // the second arrival
	    {trap + 4, 3},              // past the compiled-in trap word
	    {store, (uint32_t)(uintptr_t)&kt_watch_word[0]},
	};
	KT_ASSERT_EQ(kt_stops, (int)(sizeof(want) / sizeof(want[0])));
	for (int i = 0; i < kt_stops; i++) {
		if (want[i].pc != 0)
			KT_EXPECT_EQ(kt_stop_pc[i], want[i].pc);
		else
			KT_EXPECT_TRUE(kt_stop_pc[i] < entry || kt_stop_pc[i] >= entry + 20);
		if (want[i].r0 != ~0u)
			KT_EXPECT_EQ(kt_stop_r0[i], want[i].r0);
	}
	// until stopped at a call: a branch with link.
	KT_EXPECT_EQ((*(const uint32_t *)(uintptr_t)kt_stop_pc[12] >> 24) & 0xF, 0xBu);
	// Nothing is left planted in the text.
	KT_EXPECT_EQ(*(const uint32_t *)(uintptr_t)entry, 0xe92d4010u);
	KT_EXPECT_EQ(*(const uint32_t *)(uintptr_t)(entry + 4), 0xe1a04000u);
	KT_EXPECT_EQ(*(const uint32_t *)(uintptr_t)leaf, 0xe2800001u);
	KT_EXPECT_EQ(db_find_breakpoint_here(entry), nullptr);
}
#endif
