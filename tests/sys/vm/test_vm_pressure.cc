// Low memory: the init signal with its one log line, and the uncache
// daemon topping the free pages up to the reserve. (The killer of the
// largest process is usr/tests/hog's.)
#include "sys/imgact_hosted.h"
#include "sys/msgbuf.h"
#include "sys/signalvar.h"
#include "tests/native/syscall_hosted.h"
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
