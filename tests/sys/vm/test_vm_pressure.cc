// Low memory: the init signal with its one log line, the killer of the
// largest process, and the uncache daemon topping the free pages up to
// the reserve.
#include "sys/imgact_hosted.h"
#include "sys/msgbuf.h"
#include "sys/signalvar.h"
#include "sys/syscall_hosted.h"
#include "sys/vm/vm_pageout.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/kern/kt_sysctl.h"
#include "tests/sys/kern/kt_user.h"
#include "tests/sys/vm/kt_swap.h"
#include "tests/sys/vm/kt_wait.h"

namespace {

int count_of(const char *text, const char *what)
{
	int n = 0;
	for (const char *p = text; (p = strstr(p, what)) != nullptr; p += strlen(what))
		n++;
	return n;
}

// A shortage no scan can end: a cache minimum beyond the board; each
// wake-up of the daemon is one more scan that ends short.
struct shortage {
	u_int saved = cnt.v_cache_min;
	shortage()
	{
		cnt.v_cache_min = cnt.v_page_count * 2;
		pagedaemon_wakeup();
	}
	~shortage() { cnt.v_cache_min = saved; }
};

// A process that wants more pages than the board has: a megabyte after
// another, trying again while the kernel has none.
int hog_main(int, char **)
{
	size_t want = (size_t)cnt.v_page_count * 2 * PAGE_SIZE, got = 0;
	while (got < want) {
		uvaddr_t a = 0;
		if (hosted_user_alloc(1 << 20, &a) == 0)
			got += 1 << 20;
		else
			pause("hog", hz / 10 > 0 ? hz / 10 : 1);
		// Signals come on the way back from a call.
		register_t rv[2];
		syscall_enter(SYS_getpid, nullptr, 0, rv);
	}
	for (;;) {
		pause("hog", hz);
		register_t rv[2];
		syscall_enter(SYS_getpid, nullptr, 0, rv);
	}
}
HOSTED_PROGRAM(vm_hog, "/tests/vm/hog", hog_main);

} // namespace

KTEST(VmPressure, TwoShortagesSignalInitTwiceAndLogOnce)
{
	KT_ASSERT_EQ(kt_sysctl_set_int("vm.low_mem_sig_interval", 0), 0);
	KT_EXPECT_EQ(kt_sysctl_get_int("vm.low_mem_sig_interval"), 1);
	KT_ASSERT_EQ(kt_sysctl_set_int("vm.low_mem_sig_enabled", 1), 0);
	// As with a reader on the log: warnings reach the buffer.
	int saved_open = log_open;
	log_open = 1;
	u_int seq = msgbufp->write_seq;
	int before = low_mem_sig_count;
	{
		shortage s;
		KT_EXPECT_TRUE(kt_until([&] {
			pagedaemon_wakeup();
			return low_mem_sig_count >= before + 1;
		}));
	}
	// Over again, a few seconds later: a second signal, no second line.
	KT_EXPECT_TRUE(kt_until([&] { return vm_pages_needed == 0; }));
	{
		shortage s;
		KT_EXPECT_TRUE(kt_until([&] {
			pagedaemon_wakeup();
			return low_mem_sig_count >= before + 2;
		}));
	}
	kt_sysctl_set_int("vm.low_mem_sig_enabled", 0);
	KT_EXPECT_TRUE(kt_until([&] { return vm_pages_needed == 0; }));
	static char text[16384];
	kt_msgbuf_since(seq, text, sizeof(text));
	log_open = saved_open;
	KT_EXPECT_EQ(count_of(text, "KERNEL_MEMORY_CRITICAL: System low on free memory, notifying init (#"), 1);
	KT_EXPECT_EQ(kt_sysctl_get_int("vm.low_mem_sig_count"), low_mem_sig_count);
}

// Without swap, memory runs out: the largest process goes.
KTEST_BOOT(VmPressure, LargestProcessIsKilledOutOfSwapSpace, {nullptr, {}, nullptr, 64})
{
	int saved_open = log_open;
	log_open = 1;
	u_int seq = msgbufp->write_seq;
	KT_ASSERT_EQ(kt_sysctl_set_int("vm.vmkill_bigprocs", 1), 0);
	pid_t pid = kt_spawn("/tests/vm/hog");
	KT_EXPECT_TRUE(kt_until([&] {
		struct proc *p = pfind(pid);
		if (p == nullptr)
			return true;
		bool gone = (p->p_flag & P_WEXIT) != 0;
		PROC_UNLOCK(p);
		return gone;
	}));
	kt_sysctl_set_int("vm.vmkill_bigprocs", 0);
	static char text[16384];
	kt_msgbuf_since(seq, text, sizeof(text));
	log_open = saved_open;
	char want[96];
	snprintf(want, sizeof(want), "pid %d (hog), uid 0, was killed: out of swap space", pid);
	KT_EXPECT_TRUE(strstr(text, want) != nullptr);
	KT_EXPECT_TRUE(strstr(text, "All together now...Somebody please give me some more memory!") != nullptr);
}

KTEST_BOOT(VmPressure, UncacheDaemonTopsFreePagesUpToTheReserve, {nullptr, {}, nullptr, 64})
{
	// Cached pages of an object, then free pages taken below the reserve.
	struct vm_object *obj = kt_anon_object(512);
	KT_ASSERT_TRUE(obj != nullptr);
	for (uint64_t i = 0; i < 512; i++) {
		struct vm_page *m = kt_filled_page(obj, i, 0);
		KT_ASSERT_TRUE(m != nullptr);
		mtx_lock(&vm_page_queue_mtx);
		m->dirty = 0;
		vm_page_cache(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	static struct vm_page *taken[1 << 16];
	int n = 0;
	int freed = vm_uncache_freepg;
	while (n < (1 << 16) && cnt.v_free_count > cnt.v_free_reserved / 2) {
		struct vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_INTERRUPT | VM_ALLOC_NOOBJ);
		if (m == nullptr)
			break;
		taken[n++] = m;
	}
	KT_ASSERT_TRUE(cnt.v_free_count < cnt.v_free_reserved);
	vmuncachedaemon_wakeup();
	KT_EXPECT_TRUE(kt_until([&] { return cnt.v_free_count >= cnt.v_free_reserved; }));
	KT_EXPECT_GT(vm_uncache_freepg, freed);
	while (n > 0)
		kt_page_drop(taken[--n]);
	vm_object_release(obj);
}
