// Process 1 runs in a space of its own: read-only text, a writable stack.
// (What a program's calls do from a process of its own is
// usr/tests/syscalls's.)
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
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
