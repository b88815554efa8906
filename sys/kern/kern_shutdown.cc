// Panic, reboot and halt: the common shutdown path, the final handlers,
// the dump device and the dump header, and kernel backtraces.
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "sys/cpuhog.h"
#include "sys/backtrace.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/buf.h"
#include "sys/mbuf.h"
#include "sys/kthread.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/mutex.h"
#include "sys/platform_hooks.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/shutdown.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/kdb.h"
#include "sys/systm.h"
#include "sys/time.h"

// Takes the machine down and records why. panic stores its message in panicstr and enters boot
// with dump flags; reboot requests get there through sys_reboot or, by way of init, shutdown_nice.
// boot goes through pre-sync hooks, disk sync, post-sync hooks, dump and final handlers in that
// order and does not return. A panic can strike inside boot, so panicstr, waittime and dumping are
// set before the step they guard and a second pass skips it. The rest keeps one-shot debug
// records, a backtrace and a checksum capture, re-armed through sysctl.
const char *panicstr;
int rebooting;
static int shutdown_howto;
static int shutdown_pre_sync_done;
static int waittime = -1;
static char panic_buf[256];

int boothowto;
int kdb_active;

// Settings.
static int kproc_shutdown_wait = 60;
static int kproc_coredump_wait = 300;
static int poweroff_delay = 5000;
int do_dump = 1;
static int sync_on_panic;
static int trace_on_panic;
static int debugger_on_panic;
int panic_skip_re_msg;

int dumping;
int32_t dumptid;
static struct dumperinfo dumper;

static void poweroff_wait(void *, int howto)
{
	if (!(howto & RB_POWEROFF) || poweroff_delay <= 0)
		return;
	DELAY(poweroff_delay * 1000);
}

static void shutdown_halt(void *, int howto)
{
	if (!(howto & RB_HALT))
		return;
	if (dogreset != nullptr)
		dogreset(0);
	printf("\n");
	printf("The operating system has halted.\n");
	printf("Please press any key to reboot.\n\n");
	// A key press returns from here, and shutdown_reset, which comes later in the order, restarts
	// the machine. A result of -1 means no key was read, and the processor halts instead.
	if (cngetc() == -1)
		cpu_halt();
}

static void shutdown_panic(void *, int howto)
{
	if (!(howto & RB_DUMP))
		return;
	if (qzv_reboot_reason == 0)
		qzv_reboot_reason = 0x1000;
	printf("Automatic reboot in %d seconds - press a key on the console to abort\n", 15);
	// 150 steps of 100 ms make the 15 seconds announced. A key in that time stops the countdown,
	// and another one is awaited before the reset.
	for (int loop = 150; loop > 0; --loop) {
		DELAY(1000 * 100);
		if (cncheckc() != -1) {
			printf("--> Press a key on the console to reboot,\n");
			printf("--> or switch off the system now.\n");
			cngetc();
			break;
		}
	}
}

static void shutdown_reset(void *, int)
{
	if (qzv_reboot_reason == 0)
		qzv_reboot_reason = 0x200;
	printf("Rebooting...\n");
	DELAY(1000000);
	cpu_reset();
}

// Lower priorities run first. The reset must come last, because cpu_reset would cut off the
// power-off delay, the halt prompt and the countdown.
static void shutdown_conf(void *)
{
	EVENTHANDLER_REGISTER(shutdown_final, poweroff_wait, nullptr, SHUTDOWN_PRI_FIRST);
	EVENTHANDLER_REGISTER(shutdown_final, shutdown_halt, nullptr, SHUTDOWN_PRI_LAST + 100);
	EVENTHANDLER_REGISTER(shutdown_final, shutdown_panic, nullptr, SHUTDOWN_PRI_LAST + 100);
	EVENTHANDLER_REGISTER(shutdown_final, shutdown_reset, nullptr, SHUTDOWN_PRI_LAST + 200);
}
SYSINIT(shutdown_conf, SI_SUB_INTRINSIC, SI_ORDER_ANY, shutdown_conf, nullptr);

// Gives the other threads the processor for `usec` microseconds: the
// writes the sync started complete on them.
static void delay_with_yield(int usec)
{
	int held = 0;
	// Giant may be held recursively, so each level dropped is counted and retaken at the end.
	// Kept, it would block the threads this wait is meant to let run.
	while (mtx_owned(&Giant)) {
		mtx_unlock(&Giant);
		held++;
	}
	while (usec > 0) {
		kern_yield(curthread);
		int step = usec < 1000 ? usec : 1000;
		DELAY(step);
		usec -= step;
	}
	while (held-- > 0)
		mtx_lock(&Giant);
}

// Every mounted file system, and the devices they opened, write their
// dirty buffers.
static void sync_all(void)
{
	struct mount *mp;
	mtx_lock(&mountlist_mtx);
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		mtx_unlock(&mountlist_mtx);
		if (mp->mnt_op != nullptr && mp->mnt_op->vfs_sync != nullptr)
			(void)VFS_SYNC(mp, MNT_NOWAIT, curthread);
		mtx_lock(&mountlist_mtx);
	}
	mtx_unlock(&mountlist_mtx);
	if (buf_sync_devices != nullptr)
		buf_sync_devices(MNT_NOWAIT);
}

// The disk sync: rounds of syncs until no buffer is left to write, or
// the rounds stop bringing the count down.
static void boot_sync_disk(int howto)
{
	if (!shutdown_pre_sync_done) {
		shutdown_pre_sync_done = 1;
		EVENTHANDLER_INVOKE(shutdown_pre_sync, howto);
	}
	printf("\nsyncing disks... ");
	sync_all();
	int panicking = panicstr != nullptr;
	bool begun = false;
	int pbusy = nbuf;
	int subiter = 0;
	for (int iter = 0; iter < 20; iter++) {
		int nbusy = buf_count_busy(panicking);
		if (nbusy == 0) {
			if (begun)
				printf("All buffers synced.");
			break;
		}
		if (!begun) {
			printf("Syncing disks, buffers remaining... ");
			begun = true;
		}
		printf("%d ", nbusy);
		sync_all();
		// A drop in the count puts iter back to 0, so the loop goes on while writes complete.
		// Without progress subiter stretches the pauses: 50 ms, 100 ms, up to 950 ms at iter 19,
		// 9.5 seconds in all; then subiter is 20 and the loop ends.
		if (nbusy < pbusy)
			iter = 0;
		pbusy = nbusy;
		if (iter == 0) {
			subiter = 1;
			delay_with_yield(0);
			kern_yield(curthread);
		} else
			delay_with_yield(50000 * subiter++);
		if (subiter > 19)
			break;
	}
	printf("\n");
	int nbusy = buf_count_busy(panicking);
	// With writes outstanding the file systems stay mounted and five more seconds are allowed for
	// stragglers. After a panic they are not unmounted even if the buffers all went out.
	if (nbusy != 0) {
		printf("Giving up on %d buffers\n", nbusy);
		delay_with_yield(5000000);
	} else {
		if (begun)
			printf("Final sync complete\n");
		// Written out: the file systems go, each marking itself clean.
		if (!panicking)
			vfs_unmountall();
	}
	delay_with_yield(100000);
}

// Stops a kernel process before the sync: it finishes its pass and
// suspends (arg names the process pointer).
void kproc_shutdown(void *arg, int)
{
	if (panicstr != nullptr)
		return;
	// arg points to the variable that holds the process pointer, so the value is read at shutdown
	// time and a process that was not started shows up as null.
	struct proc *p = *(struct proc **)arg;
	if (p == nullptr)
		return;
	printf("Waiting (max %d seconds) for system process `%.19s' to stop...", kproc_shutdown_wait, p->p_comm);
	int error = kthread_suspend(p, kproc_shutdown_wait * hz);
	printf(error == EWOULDBLOCK ? "timed out\n" : "done\n");
}

// Units that are zero are left out, apart from seconds: 93784 gives "1d2h3m4s", 86405 gives "1d5s"
// and 0 gives "0s". As with snprintf the result is the full length even if buf is too small: past
// the end, put passes size 0 and keeps counting.
int format_uptime(char *buf, size_t size, time_t secs)
{
	long f = secs;
	int n = 0;
	auto put = [&](const char *fmt, long v) {
		int k = snprintf(buf + (size_t)n < buf + size ? buf + n : buf + size, (size_t)n < size ? size - (size_t)n : 0,
		    fmt, v);
		n += k > 0 ? k : 0;
	};
	if (f >= 86400) {
		put("%ldd", f / 86400);
		f %= 86400;
	}
	if (f >= 3600) {
		put("%ldh", f / 3600);
		f %= 3600;
	}
	if (f >= 60) {
		put("%ldm", f / 60);
		f %= 60;
	}
	put("%lds", f);
	return n;
}

void boot(int howto)
{
	rebooting = 1;
	suppress_cpu_hog_detection(1);
	howto |= shutdown_howto;
	kdb_active = 0;

	platform_pre_reboot();

	// The flag is set before the handlers run, so that a panic in one of them, which enters boot
	// again, does not start them over.
	if (!shutdown_pre_sync_done) {
		shutdown_pre_sync_done = 1;
		EVENTHANDLER_INVOKE(shutdown_pre_sync, howto);
	}

	if (dogreset != nullptr)
		dogreset(-1);
	// waittime leaves -1 before the sync begins, so a panic during the sync does not sync again on
	// its own way through boot.
	if (!cold && !(howto & RB_NOSYNC) && waittime < 0) {
		waittime = 0;
		boot_sync_disk(howto);
	}
	if (dogreset != nullptr)
		dogreset(-1);

	// Read from the counter: the last tick's time lags when ticks are late.
	struct timeval tv;
	microuptime(&tv);
	char up[64];
	format_uptime(up, sizeof(up), tv.tv_sec);
	printf("Uptime: %s\n", up);

	EVENTHANDLER_INVOKE(shutdown_post_sync, howto);

	// A dump needs RB_DUMP without RB_HALT. doadump raises dumping before it writes, so a panic
	// inside the dump comes past here again and moves on to the final handlers.
	if ((howto & (RB_HALT | RB_DUMP)) == RB_DUMP && !cold && !dumping)
		doadump(&dumper, 0);
	else if (!(howto & RB_DUMP))
		mark_shutdown(&dumper);

	EVENTHANDLER_INVOKE(shutdown_final, howto);
	// Nobody reset the board: the processor spins.
	cpu_spin_forever();
}

// Returns once init is signalled; the reboot follows when init asks for it and boot merges
// shutdown_howto. If initproc is null or goes by another name, boot is entered directly and there
// is no return.
void shutdown_nice(int howto)
{
	shutdown_howto = howto;
	// init shuts down through reboot(2); boot adds the stored flags.
	struct proc *p = initproc;
	if (p != nullptr) {
		PROC_LOCK(p);
		if (strcmp(p->p_comm, "init") == 0) {
			rebooting = 1;
			psignal(p, SIGINT);
			PROC_UNLOCK(p);
			return;
		}
		PROC_UNLOCK(p);
	}
	// No init process to signal: reboot without sync.
	boot(howto | RB_NOSYNC);
}

int sys_reboot(struct thread *td, struct reboot_args *uap)
{
	int error = mac_check_system_reboot(td->td_ucred, (int)uap->opt);
	if (error == 0)
		error = suser(td);
	if (error != 0)
		return error;
	int howto = (int)uap->opt;
	// Pid 1 is told first; then pid -1 stands, as in kill(2), for the processes the caller may
	// signal. Nothing here waits for them to exit.
	if (howto & RB_SIGALL) {
		struct kill_args term = {1, SIGTERM}, all = {-1, SIGKILL};
		(void)sys_kill(td, &term);
		(void)sys_kill(td, &all);
	}
	mtx_lock(&Giant);
	boot(howto);
}

void panic(const char *fmt, ...)
{
	va_list ap;
	int bootopt;
	bool newpanic = false;

	if (curthread != nullptr && dogreset != nullptr)
		dogreset(-2);
	// The panic's own check only logs; nothing is reported after it.
	set_cpu_hog_panic(0);
	cpu_hog_checkpoint();
	suppress_cpu_hog_detection(1);

	if (panicstr == nullptr) {
		// Set before any formatting, so a panic raised while this one is printed counts as nested:
		// it leaves panicstr alone and skips the sync. mkdumpheader therefore records the first
		// panic, not the last.
		panicstr = fmt;
		newpanic = true;
		bootopt = RB_DUMP;
	} else
		bootopt = RB_DUMP | RB_NOSYNC;

	EVENTHANDLER_INVOKE(kern_panic, bootopt, "kernel panic");

	va_start(ap, fmt);
	if (newpanic) {
		vsnprintf(panic_buf, sizeof(panic_buf), fmt, ap);
		panicstr = panic_buf;
		printf("panic: %s\n", panic_buf);
		if (trace_on_panic)
			kdb_backtrace();
	} else {
		printf("panic: ");
		vprintf(fmt, ap);
		printf("\n");
	}
	va_end(ap);

	if (debugger_on_panic && !(boothowto & RB_UNATTENDED))
		kdb_enter("panic");

	// The scheduler keeps running a panicking thread of any process.
	struct thread *td = curthread;
	if (td != nullptr) {
		mtx_lock_spin(&sched_lock);
		td->td_flags |= TDF_INPANIC;
		mtx_unlock_spin(&sched_lock);
	}

	if (!sync_on_panic)
		bootopt |= RB_NOSYNC;
	boot(bootopt);
}

// Dump device and header.

int set_dumper(struct dumperinfo *di)
{
	if (di == nullptr) {
		dumper = {};
		return 0;
	}
	// One device at a time: the old one must be cleared with null before another is accepted. The
	// structure is copied, so the caller need not keep its own.
	if (dumper.dumper != nullptr)
		return EBUSY;
	dumper = *di;
	return 0;
}

struct dumperinfo *get_dumper(void) { return &dumper; }

int pre_dump_checks(void) { return dumper.dumper != nullptr; }

void mark_shutdown(struct dumperinfo *) {}

void doadump(struct dumperinfo *di, int live)
{
	if (di == nullptr || di->dumper == nullptr) {
		printf("Cannot dump. No dump device defined.\n");
		return;
	}
	if (do_dump == 0)
		return;
	// A live dump leaves dumping as it is, so that a later panic can still write its own dump.
	if (!live)
		dumping++;
	dumptid = 0;
	dumpsys(di, live);
}

// Writes stay inside the partition.
int dump_write(struct dumperinfo *di, void *virtual_addr, vm_paddr_t physical, off_t offset, size_t length)
{
	// For a partition at 1000 of size 500, 100 bytes at 1400 end exactly at the limit and pass,
	// while 101 give ENXIO. A zero length skips the check and reaches the driver with whatever
	// offset was given.
	if (length != 0 && (offset < di->mediaoffset || offset - di->mediaoffset + (off_t)length > di->mediasize))
		return ENXIO;
	return di->dumper(di->priv, virtual_addr, physical, offset, length);
}

static void put_text(uint8_t *p, size_t len, const char *s)
{
	// NUL-terminated within the field, the rest zero.
	for (size_t i = 0; i + 1 < len && s != nullptr && s[i] != '\0'; i++)
		p[i] = (uint8_t)s[i];
}

// XOR of the header as big-endian 32-bit words. mkdumpheader calls it while the parity field is
// still zero, so once the result is stored in an aligned word the whole header gives 0: words 5
// and 3 make 6, and 5, 3 and 6 make 0.
uint32_t kerneldump_parity(const struct kerneldumpheader *kdh)
{
	uint32_t parity = 0;
	for (size_t i = 0; i < KERNELDUMPHEADER_SIZE; i += 4) {
		parity ^= be32dec(kdh->kdh_bytes + i);
	}

	return parity;
}

void mkdumpheader(struct kerneldumpheader *kdh, uint32_t archver, uint64_t dumplen, uint32_t blksz,
    const char *magic, int live)
{
	uint8_t *h = kdh->kdh_bytes;
	bzero(h, KERNELDUMPHEADER_SIZE);
	put_text(h + KDH_MAGIC, KDH_MAGIC_LEN + 1, magic);
	put_text(h + KDH_ARCH, KDH_ARCH_LEN, "arm");
	be32enc(h + KDH_VERSION, KERNELDUMPVERSION);
	be32enc(h + KDH_ARCHVER, archver);
	be64enc(h + KDH_DUMPLEN, dumplen);
	be64enc(h + KDH_DUMPTIME, (uint64_t)(int64_t)time_second);
	be32enc(h + KDH_BLOCKSIZE, blksz);
	// The host name joins when the system keeps one.
	put_text(h + KDH_HOSTNAME, KDH_HOSTNAME_LEN, "");
	put_text(h + KDH_VERSIONSTR, KDH_VERSIONSTR_LEN, version);
	const char *why = panicstr != nullptr ? panicstr : live ? "Talvo Live Dump" : "Talvo Normal Shutdown";
	put_text(h + KDH_PANICSTR, KDH_PANICSTR_LEN, why);
	be32enc(h + KDH_PARITY, kerneldump_parity(kdh));
}

// Backtraces.

int kern_backtrace_state;

struct kern_backtrace_info {
	uint32_t addr[KERN_BACKTRACE_DEPTH];
	uint32_t line;
	char name[KERN_BACKTRACE_NAME];
};
static_assert(sizeof(struct kern_backtrace_info) == KERN_BACKTRACE_INFO_SIZE, "backtrace record size");
static struct kern_backtrace_info *kbt_info;

__attribute__((noinline)) void get_stack_trace(int count, uint32_t *array)
{
	if (array == nullptr || count <= 0)
		return;
	for (int i = 0; i < count; i++)
		array[i] = 0;
	uintptr_t fp = (uintptr_t)__builtin_frame_address(0);
	int i = 0;
	while (i < count) {
		array[i++] = (uint32_t)frame_saved_pc(fp);
		uintptr_t next = frame_saved_link(fp);
		// The stack grows down, so a caller's frame lies at a higher address. Stopping at a link
		// that does not rise ends the walk on a damaged chain, which could otherwise loop.
		if (next <= fp || !frame_in_kernel(next))
			break;
		fp = next;
	}
	if (i < count)
		array[i] = 0;
}

// The return address of the caller's own call: one frame up the chain.
__attribute__((noinline)) uintptr_t get_caller(void)
{
	uintptr_t fp = frame_saved_link((uintptr_t)__builtin_frame_address(0));
	return frame_in_kernel(fp) ? frame_saved_pc(fp) : 0;
}

void stack_trace_printable(char *buf, int len, int count, const uint32_t *array)
{
	if (buf == nullptr)
		return;
	if (array == nullptr || count <= 0 || len <= 3) {
		if (len > 0)
			buf[0] = '\0';
		return;
	}
	// An entry takes at most 11 characters, 0x with 8 digits and a space; the braces, one space
	// and the NUL take 4. A len of 50 allows (50 - 4) / 11 = 4 entries, 48 bytes, so the text
	// fits.
	int max = (len - 4) / 11;
	int n = snprintf(buf, (size_t)len, "{ ");
	for (int i = 0; i < count - 1 && i < max && array[i] != 0; i++)
		n += snprintf(buf + n, (size_t)(len - n), "%p ", (void *)(uintptr_t)array[i]);
	snprintf(buf + n, (size_t)(len - n), "}");
}

void kern_backtrace(const char *name, int line)
{
	if (!(kern_backtrace_state & KBT_ARMED) || kbt_info == nullptr)
		return;
	bzero(kbt_info, sizeof(*kbt_info));
	strlcpy(kbt_info->name, name != nullptr ? name : "", KERN_BACKTRACE_NAME_MAX + 1);
	kbt_info->line = (uint32_t)line;
	get_stack_trace(KERN_BACKTRACE_DEPTH, kbt_info->addr);
	if (kern_backtrace_state & KBT_LOG) {
		log(LOG_ERR, "kern_backtrace from %s:%d\n", kbt_info->name, line);
		// Slot 0 points back into kern_backtrace itself, so logging starts at slot 1 and numbers
		// it 0.
		for (int i = 1; i < KERN_BACKTRACE_DEPTH && kbt_info->addr[i] != 0; i++)
			log(LOG_ERR, "kern_backtrace addr[%d] %#lx\n", i - 1, (unsigned long)kbt_info->addr[i]);
	}
	// One capture per arming: the record then stays until it is read or the state is set again.
	kern_backtrace_state = 0;
}

// Arming allocates the record or empties the one kept, so an unread capture is lost. A state
// without KBT_ARMED frees it, even if KBT_LOG is set. The M_NOWAIT allocation can fail, which
// leaves capture off.
int kern_backtrace_set_state(int state)
{
	if (state & KBT_ARMED) {
		if (kbt_info == nullptr) {
			kbt_info = (struct kern_backtrace_info *)malloc(sizeof(*kbt_info), M_TEMP, M_NOWAIT);
			if (kbt_info == nullptr) {
				kern_backtrace_state = 0;
				return ENOMEM;
			}
		}
		bzero(kbt_info, sizeof(*kbt_info));
		kern_backtrace_state = (state & KBT_LOG) ? KBT_ARMED | KBT_LOG : KBT_ARMED;
	} else {
		if (kbt_info != nullptr)
			free(kbt_info, M_TEMP);
		kbt_info = nullptr;
		kern_backtrace_state = 0;
	}
	return 0;
}

int kern_backtrace_get_info(uint8_t out[KERN_BACKTRACE_INFO_SIZE])
{
	if (kbt_info == nullptr || kbt_info->addr[0] == 0)
		return ENOENT;
	for (int i = 0; i < KERN_BACKTRACE_DEPTH; i++)
		le32enc(out + 4 * i, kbt_info->addr[i]);
	le32enc(out + 4 * KERN_BACKTRACE_DEPTH, kbt_info->line);
	memcpy(out + 4 * (KERN_BACKTRACE_DEPTH + 1), kbt_info->name, KERN_BACKTRACE_NAME);
	// Reading consumes the record: with addr[0] back at 0, the next call returns ENOENT until
	// another capture fills it.
	bzero(kbt_info, sizeof(*kbt_info));
	return 0;
}

// Checksum debug: the first checksum over a too-short packet chain.

struct mbuf;
void (*talvo_cksum_debug_hook)(struct mbuf *m, int len, int missing);
int cksum_collect_debug_data = 1;
int in_checksum_out_of_data;
uint32_t cksum_debug_addrs[8];
char *cksum_debug_buf;
int cksum_debug_len;

static constexpr int CKSUM_DEBUG_BUFSIZE = 2048;

void talvo_cksum_debug(struct mbuf *m, int len, int missing)
{
	in_checksum_out_of_data++;
	if (in_checksum_out_of_data % 100 == 0)
		log(LOG_ERR, "talvo_cksum_debug out-of-data by %d in %d, total %d\n", missing, len,
		    in_checksum_out_of_data);
	if (!cksum_collect_debug_data)
		return;
	// Cleared first, so one event is captured until the sysctl sets it again; the counter above
	// goes on and logs each hundredth.
	cksum_collect_debug_data = 0;
	get_stack_trace(8, cksum_debug_addrs);
	if (cksum_debug_buf == nullptr)
		cksum_debug_buf = (char *)malloc(CKSUM_DEBUG_BUFSIZE, M_TEMP, M_NOWAIT);
	if (cksum_debug_buf == nullptr)
		return;
	// The chain is the short one: copy what it holds.
	int n = len < CKSUM_DEBUG_BUFSIZE ? len : CKSUM_DEBUG_BUFSIZE;
	if (m != nullptr && n > 0)
		(void)m_copydata_nopanic(m, 0, n, cksum_debug_buf);
	// This is the length asked for, not the bytes stored: a len of 3000 copies at most 2048, so a
	// reader of cksum_debug_buf must apply the same cap.
	cksum_debug_len = len;
}

static void talvo_cksum_debug_init(void *) { talvo_cksum_debug_hook = talvo_cksum_debug; }
SYSINIT(talvo_cksum_debug_init, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, talvo_cksum_debug_init, nullptr);

// Settings as sysctl nodes.
SYSCTL_NODE(_kern, OID_AUTO, shutdown, CTLFLAG_RW, nullptr, "Shutdown environment");
SYSCTL_INT(_kern_shutdown, OID_AUTO, kproc_shutdown_wait, CTLFLAG_RW, &kproc_shutdown_wait, 0,
    "Max wait time (sec) to stop for each process");
SYSCTL_INT(_kern_shutdown, OID_AUTO, kproc_coredump_wait, CTLFLAG_RW, &kproc_coredump_wait, 0,
    "Max wait time (sec) to stop for each process while writing a core dump");
SYSCTL_INT(_kern_shutdown, OID_AUTO, poweroff_delay, CTLFLAG_RW, &poweroff_delay, 0, "");
SYSCTL_INT(_machdep, OID_AUTO, do_dump, CTLFLAG_RW, &do_dump, 0, "Try to perform coredump on kernel panic");
SYSCTL_INT(_kern, OID_AUTO, sync_on_panic, CTLFLAG_RW, &sync_on_panic, 0, "Do a sync before rebooting from a panic");
SYSCTL_INT(_debug, OID_AUTO, trace_on_panic, CTLFLAG_RW | CTLFLAG_TUN | CTLFLAG_SECURE_LEVEL(1), &trace_on_panic,
    0, "Print stack trace on kernel panic");
TUNABLE_INT("debug.trace_on_panic", &trace_on_panic);
SYSCTL_INT(_debug, OID_AUTO, debugger_on_panic, CTLFLAG_RW | CTLFLAG_TUN | CTLFLAG_SECURE_LEVEL(1),
    &debugger_on_panic, 0, "Run debugger on kernel panic");
TUNABLE_INT("debug.debugger_on_panic", &debugger_on_panic);

SYSCTL_INT(_hw_re, OID_AUTO, qzv_rebooting, CTLFLAG_RW, &rebooting, 0, "");
SYSCTL_UINT(_hw_re, OID_AUTO, reboot_reason, CTLFLAG_RD, &qzv_reboot_reason, 0, "");

static int sysctl_kern_backtrace_state(SYSCTL_HANDLER_ARGS)
{
	// Works on a copy, because arming has to go through kern_backtrace_set_state; a value stored
	// straight into the variable would have no record allocated behind it.
	int v = kern_backtrace_state;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	return kern_backtrace_set_state(v);
}
SYSCTL_PROC(_debug, OID_AUTO, kern_backtrace_state, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_kern_backtrace_state, "I", "Kernel backtrace state");

static int sysctl_kern_backtrace_info(SYSCTL_HANDLER_ARGS)
{
	uint8_t rec[KERN_BACKTRACE_INFO_SIZE];
	int error = kern_backtrace_get_info(rec);
	if (error != 0)
		return error;
	return SYSCTL_OUT(req, rec, sizeof(rec));
}
SYSCTL_PROC(_debug, OID_AUTO, kern_backtrace_info, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
    sysctl_kern_backtrace_info, "", "Kernel backtrace info");

SYSCTL_INT(_debug, OID_AUTO, cksum_collect_debug_data, CTLFLAG_RW, &cksum_collect_debug_data, 0,
    "Enable checksum debug data collection");
SYSCTL_INT(_debug, OID_AUTO, in_checksum_out_of_data, CTLFLAG_RD, &in_checksum_out_of_data, 0,
    "checksum out of data errors");
