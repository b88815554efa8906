// Process 1 runs in a space of its own: read-only text, a writable stack.
// (What a program's calls do from a process of its own is
// usr/tests/syscalls's.)
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "tests/native/native_thread.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"

KTEST(SyscallHosted, InitRunsInItsOwnSpace)
{
	struct proc *p = initproc;
	KT_ASSERT_TRUE(p->p_vmspace != nullptr);
	KT_EXPECT_TRUE(pmap_user_translate(p->p_vmspace, HOSTED_TEXT_ADDR, VM_PROT_READ) != nullptr);
	KT_EXPECT_TRUE(pmap_user_translate(p->p_vmspace, HOSTED_TEXT_ADDR, VM_PROT_WRITE) == nullptr);
	KT_EXPECT_TRUE(pmap_user_translate(p->p_vmspace, USRSTACK - 4, VM_PROT_WRITE) != nullptr);
}

// What a native thread keeps beside its thread record goes with the
// thread: a record left when the kernel frees it is not found again, not
// even by a thread made later at the same address.
namespace {
int never_runs(void *) { return 1; }
} // namespace

KTEST(NativeThread, RecordsGoWithTheirThread)
{
	struct thread *td = thread_alloc();
	KT_ASSERT_TRUE(td != nullptr);
	static int arg;
	native_td_set_ucont(td, never_runs, &arg);
	native_td_set_sigsp(td, 0xbff70000);
	KT_EXPECT_EQ(native_td_sigsp(td), 0xbff70000u);
	thread_free(td);
	void *got = nullptr;
	KT_EXPECT_TRUE(native_td_take_ucont(td, &got) == nullptr);
	KT_EXPECT_EQ(native_td_sigsp(td), 0u);
	struct thread *td2 = thread_alloc();
	KT_ASSERT_TRUE(td2 != nullptr);
	KT_EXPECT_TRUE(native_td_take_ucont(td2, &got) == nullptr);
	KT_EXPECT_EQ(native_td_sigsp(td2), 0u);
	// Taken once: the function, then none.
	native_td_set_ucont(td2, never_runs, &arg);
	KT_EXPECT_TRUE(native_td_take_ucont(td2, &got) == never_runs);
	KT_EXPECT_TRUE(got == &arg);
	KT_EXPECT_TRUE(native_td_take_ucont(td2, &got) == nullptr);
	thread_free(td2);
}
