// The log device through descriptors and system calls: one opener, the
// ioctl requests, and the output settings in sysctl (blocked reads, poll
// and SIGIO from the wake-up timer are usr/tests/klogread's).
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_user.h"

namespace {

void drain_reader_side(void)
{
	static char sink[512];
	while (msgbuf_getbytes(msgbufp, sink, sizeof(sink)) > 0)
		continue;
}

// ioctl with an int argument in user memory; the int back in *out.
int klog_ioctl(int fd, uint32_t cmd, int arg, int *out = nullptr)
{
	static uvaddr_t word;
	if (word == 0)
		word = kt_umem(8);
	suword(word, arg);
	int error = kt_sc(SYS_ioctl, {fd, (register_t)cmd, (register_t)word});
	if (out != nullptr)
		*out = fuword(word);
	return error;
}

// read(2) into user memory; the bytes copied to buf.
int klog_read(int fd, char *buf, int len, int *got)
{
	static uvaddr_t ubuf;
	if (ubuf == 0)
		ubuf = kt_umem(4096);
	register_t n = 0;
	int error = kt_sc(SYS_read, {fd, (register_t)ubuf, len}, &n);
	*got = error == 0 ? (int)n : 0;
	if (*got > 0)
		copyin(ubuf, buf, (size_t)*got);
	return error;
}

} // namespace

KTEST(LogDevice, OneOpenerReadsAndAsks)
{
	struct proc *p = curthread->td_proc;
	{
		kt_as_cred user(1000);
		KT_EXPECT_EQ(kt_klog_open(), -EACCES);        // root's, mode 0600
	}
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	KT_EXPECT_EQ(log_open, 1);
	KT_EXPECT_EQ(kt_klog_open(), -EBUSY);
	drain_reader_side();

	char buf[600];
	int got, v;
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_FIONREAD, 0, &v), 0);
	KT_EXPECT_EQ(v, 0);
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_FIONBIO, 1), 0);
	KT_EXPECT_EQ(klog_read(fd, buf, sizeof(buf), &got), EWOULDBLOCK);

	// More than one transfer piece in one read.
	char line[301];
	memset(line, 'L', 299);
	line[299] = '\n';
	line[300] = '\0';
	printf("%s", line);
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_FIONREAD, 0, &v), 0);
	KT_EXPECT_EQ(v, 303);                            // with the "<2>" tag
	KT_EXPECT_EQ(klog_read(fd, buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 303);
	KT_EXPECT_EQ(memcmp(buf, "<2>LLL", 6), 0);
	KT_EXPECT_EQ(buf[302], '\n');

	// A short read leaves the rest waiting.
	printf("0123456789\n");
	KT_EXPECT_EQ(klog_read(fd, buf, 4, &got), 0);
	KT_EXPECT_EQ(got, 4);
	KT_EXPECT_EQ(memcmp(buf, "<2>0", 4), 0);
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_FIONREAD, 0, &v), 0);
	KT_EXPECT_EQ(v, 10);

	// The signal owner: the opener, another process, or a process group.
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_FIOGETOWN, 0, &v), 0);
	KT_EXPECT_EQ(v, p->p_pid);
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_FIOSETOWN, 99998), ESRCH);
	pid_t pgid = p->p_pgrp->pg_id;
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_TIOCSPGRP, pgid), 0);
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_FIOGETOWN, 0, &v), 0);
	KT_EXPECT_EQ(v, -pgid);
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_TIOCGPGRP, 0, &v), 0);
	KT_EXPECT_EQ(v, pgid);
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_FIOASYNC, 1), 0);
	KT_EXPECT_EQ(logsoftc.sc_state & LOG_ASYNC, LOG_ASYNC);
	KT_EXPECT_EQ(klog_ioctl(fd, LOG_FIOASYNC, 0), 0);
	KT_EXPECT_EQ(logsoftc.sc_state & LOG_ASYNC, 0);
	KT_EXPECT_EQ(klog_ioctl(fd, 0x40046663, 0), ENOTTY);     // _IOR('f', 99, int)

	kt_klog_close(fd);
	KT_EXPECT_EQ(log_open, 0);
	KT_EXPECT_TRUE(logsoftc.sc_sigio == nullptr);
	fd = kt_klog_open();                             // one opener at a time, again
	KT_ASSERT_TRUE(fd >= 0);
	kt_klog_close(fd);
}

namespace {

int get_int(const char *name, int *v, uint32_t *kind)
{
	size_t len = sizeof(*v);
	int error = kernel_sysctlbyname(&thread0, name, v, &len, nullptr, 0, nullptr, 0);
	if (error != 0)
		return error;
	int mib[CTL_MAXNAME + 2] = {0, 4};
	size_t miblen = sizeof(mib) - 2 * sizeof(int), got;
	error = kernel_sysctlbyname(&thread0, "sysctl.name2oid", mib + 2, &miblen, name, strlen(name), &got, 0);
	if (error != 0)
		return error;
	uint8_t fmt[32];
	len = sizeof(fmt);
	error = kernel_sysctl(&thread0, mib, 2 + (u_int)(got / sizeof(int)), fmt, &len, nullptr, 0, nullptr, 0);
	memcpy(kind, fmt, 4);
	return error;
}

} // namespace

KTEST(LogDevice, OutputSettingsInSysctl)
{
	struct {
		const char *name;
		int initial;
		bool tunable;
	} nodes[] = {
	    {"kern.configured_log_level", 3, false},
	    {"kern.always_console_output", 0, true},
	    {"kern.log_console_output", 1, true},
	    {"kern.log_wakeups_per_second", 5, false},
	};
	for (auto &n : nodes) {
		int v = -1;
		uint32_t kind = 0;
		KT_ASSERT_EQ(get_int(n.name, &v, &kind), 0);
		KT_EXPECT_EQ(v, n.initial);
		KT_EXPECT_EQ(kind & CTLTYPE, CTLTYPE_INT);
		KT_EXPECT_EQ(kind & CTLFLAG_RW, CTLFLAG_RW);
		KT_EXPECT_EQ((kind & CTLFLAG_TUN) != 0, n.tunable);
	}

	// The level filter follows the node.
	int seven = 7;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.configured_log_level", nullptr, nullptr, &seven,
	    sizeof(seven), nullptr, 0), 0);
	KT_EXPECT_EQ(configured_log_level, 7);
	configured_log_level = 3;

	// A rate below one a second is taken as one at the next wake-up.
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	u_int seq = msgbufp->write_seq;
	int zero = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.log_wakeups_per_second", nullptr, nullptr, &zero,
	    sizeof(zero), nullptr, 0), 0);
	pause("rate", hz / 5 + 1);
	KT_EXPECT_EQ(log_wakeups_per_second, 1);
	char got[256];
	int n = msgbuf_peekbytes(msgbufp, got, sizeof(got) - 1, &seq);
	got[n > 0 ? n : 0] = '\0';
	KT_EXPECT_STREQ(got, "<2>syslog wakeup is less than one.  Adjusting to 1.\n");
	log_wakeups_per_second = 5;
	kt_klog_close(fd);
}

KTEST_BOOT(LogDevice, OutputTunables,
    {nullptr, {"kern.always_console_output=1", "kern.log_console_output=0"}, nullptr, 0, nullptr})
{
	KT_EXPECT_EQ(always_console_output, 1);
	KT_EXPECT_EQ(log_console_output, 0);
}
