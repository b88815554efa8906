// Panic and its diagnostics through their nodes: the trace a panic
// prints, a panic in a user process that still resets, the one-shot
// backtrace capture and the short-checksum capture.
#include "sys/backtrace.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "tests/native/hosted_program.h"
#include "sys/mbuf.h"
#include "sys/shutdown.h"
#include "sys/proc.h"
#include "sys/syscall.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

extern void (*talvo_cksum_debug_hook)(struct mbuf *m, int len, int missing);
extern char *cksum_debug_buf;
extern int cksum_debug_len;

namespace {

int node(const char *name, void *old, size_t *oldlen, const void *newp = nullptr, size_t newlen = 0,
    size_t *got = nullptr)
{
	return kernel_sysctlbyname(&thread0, name, old, oldlen, newp, newlen, got, 0);
}

int read_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	node(name, &v, &len);
	return v;
}

int user_panics(void *)
{
	panic("panic in a user process");
}

// Gives the processor away in the middle of the shutdown.
void yield_in_shutdown(void *, int) { kt_yield(); }

} // namespace

KTEST_BOOT(PanicNodes, TraceOnPanicPrintsTheChain,
    {nullptr, {"debug.trace_on_panic=1"}, "traced panic", 64, "panic: traced panic\nKDB: stack backtrace:\n"})
{
	KT_EXPECT_EQ(read_int("debug.trace_on_panic"), 1);
	panic("traced panic");
}

KTEST_BOOT(PanicNodes, PanicInAUserProcessStillResets,
    {nullptr, {}, "panic in a user process", 64, "Rebooting...\n"})
{
	EVENTHANDLER_REGISTER(shutdown_pre_sync, yield_in_shutdown, nullptr, 0);
	pid_t pid = -1;
	KT_ASSERT_EQ(hosted_fork(SYS_fork, 0, user_panics, nullptr, &pid), 0);
	struct proc *p = pfind(pid);
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_FALSE(p->p_flag & P_SYSTEM);
	PROC_UNLOCK(p);
	for (;;)
		pause("wait", 10);
}

KTEST(PanicNodes, BacktraceCaptureOncePerArming)
{
	uint8_t info[KERN_BACKTRACE_INFO_SIZE + 4];
	size_t len = sizeof(info), got = 0;
	KT_EXPECT_EQ(node("debug.kern_backtrace_info", info, &len), ENOENT);
	int arm = KBT_ARMED | KBT_LOG | 0x10;
	KT_ASSERT_EQ(node("debug.kern_backtrace_state", nullptr, nullptr, &arm, sizeof(arm)), 0);
	KT_EXPECT_EQ(read_int("debug.kern_backtrace_state"), KBT_ARMED | KBT_LOG);
	kern_backtrace("capture_point", 321);
	KT_EXPECT_EQ(read_int("debug.kern_backtrace_state"), 0);
	// A second call finds the capture disarmed and keeps the first.
	kern_backtrace("other", 1);
	len = sizeof(info);
	KT_ASSERT_EQ(node("debug.kern_backtrace_info", info, &len, nullptr, 0, &got), 0);
	KT_EXPECT_EQ(got, KERN_BACKTRACE_INFO_SIZE);
	uint32_t line = (uint32_t)info[40] | (uint32_t)info[41] << 8 | (uint32_t)info[42] << 16 | (uint32_t)info[43] << 24;
	KT_EXPECT_EQ(line, 321u);
	KT_EXPECT_STREQ((const char *)info + 44, "capture_point");
	KT_EXPECT_NE(info[0] | info[1] | info[2] | info[3], 0);
	// Read once.
	len = sizeof(info);
	KT_EXPECT_EQ(node("debug.kern_backtrace_info", info, &len), ENOENT);
	int off = 0;
	KT_ASSERT_EQ(node("debug.kern_backtrace_state", nullptr, nullptr, &off, sizeof(off)), 0);
	// The record is read-only.
	KT_EXPECT_EQ(node("debug.kern_backtrace_info", nullptr, nullptr, info, sizeof(info)), EPERM);
}

KTEST(PanicNodes, ShortChecksumCapture)
{
	KT_ASSERT_TRUE(talvo_cksum_debug_hook != nullptr);
	struct mbuf *m = m_get(M_NOWAIT, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	m->m_len = 10;
	memcpy(mtod(m, char *), "0123456789", 10);
	// The packet is 10 bytes short of the 20 asked for.
	talvo_cksum_debug_hook(m, 20, 10);
	KT_EXPECT_EQ(read_int("debug.in_checksum_out_of_data"), 1);
	KT_EXPECT_EQ(read_int("debug.cksum_collect_debug_data"), 0);
	KT_ASSERT_TRUE(cksum_debug_buf != nullptr);
	KT_EXPECT_EQ(memcmp(cksum_debug_buf, "0123456789", 10), 0);
	KT_EXPECT_EQ(cksum_debug_len, 20);
	// Disarmed: the next one only counts.
	memcpy(mtod(m, char *), "abcdefghij", 10);
	talvo_cksum_debug_hook(m, 20, 10);
	KT_EXPECT_EQ(read_int("debug.in_checksum_out_of_data"), 2);
	KT_EXPECT_EQ(memcmp(cksum_debug_buf, "0123456789", 10), 0);
	// Re-armed through its node; the counter is read-only.
	int one = 1;
	KT_ASSERT_EQ(node("debug.cksum_collect_debug_data", nullptr, nullptr, &one, sizeof(one)), 0);
	talvo_cksum_debug_hook(m, 20, 10);
	KT_EXPECT_EQ(memcmp(cksum_debug_buf, "abcdefghij", 10), 0);
	KT_EXPECT_EQ(node("debug.in_checksum_out_of_data", nullptr, nullptr, &one, sizeof(one)), EPERM);
	m_freem(m);
}
