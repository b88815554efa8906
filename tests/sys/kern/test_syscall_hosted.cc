// Stand-in programs enter the kernel through the real entry and table:
// a program run in a process of its own makes its calls with buffers in
// its user space, and its parent reaps it through wait4.
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/syscall_hosted.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"

namespace {

struct prog_result {
	int step;                 // the first check that failed, 0 none
	register_t pid, ppid;
	char ostype[16];
	uint32_t oldlen;
	int nosys_error;
	bool had_space;
};
prog_result result;

#define CHECK(n, cond)                       \
	do {                                     \
		if (!(cond) && result.step == 0) \
			result.step = (n);       \
	} while (0)

int sysprog_main(int, char **)
{
	struct thread *td = curthread;
	register_t rv[2];
	result.had_space = td->td_proc->p_vmspace != nullptr;
	CHECK(1, syscall_enter(SYS_getpid, nullptr, 0, rv) == 0);
	result.pid = rv[0];
	CHECK(2, rv[0] == td->td_proc->p_pid && rv[1] == td->td_proc->p_pptr->p_pid);
	CHECK(3, syscall_enter(SYS_getppid, nullptr, 0, rv) == 0);
	result.ppid = rv[0];

	// kern.ostype, with the name, the buffer and its length in user memory.
	uvaddr_t mem;
	CHECK(4, hosted_user_alloc(64, &mem) == 0);
	uint8_t name[8] = {CTL_KERN, 0, 0, 0, KERN_OSTYPE, 0, 0, 0};
	CHECK(5, copyout(name, mem, sizeof(name)) == 0);
	CHECK(6, suword(mem + 8, 16) == 0);
	register_t args[6] = {(register_t)mem, 2, (register_t)(mem + 16), (register_t)(mem + 8), 0, 0};
	CHECK(7, syscall_enter(SYS___sysctl, args, 6, rv) == 0);
	result.oldlen = (uint32_t)fuword(mem + 8);
	size_t done;
	CHECK(8, copyinstr(mem + 16, result.ostype, sizeof(result.ostype), &done) == 0);
	// A buffer outside its space faults.
	args[2] = (register_t)0x00e00000;
	CHECK(9, syscall_enter(SYS___sysctl, args, 6, rv) == EFAULT);

	// Absent calls fail with ENOSYS and, SIGSYS ignored, the program goes on.
	uint8_t ign[24] = {1};
	CHECK(10, copyout(ign, mem, sizeof(ign)) == 0);
	register_t sa[3] = {SIGSYS, (register_t)mem, 0};
	CHECK(11, syscall_enter(SYS_sigaction, sa, 3, rv) == 0);
	result.nosys_error = syscall_enter(11, nullptr, 0, rv);
	return 7;
}
HOSTED_PROGRAM(sysprog, "/tests/sysprog", sysprog_main);

void exec_sysprog(void *)
{
	static const char path[] = "/tests/sysprog";
	uint32_t argv[2] = {(uint32_t)(uintptr_t)path, 0};
	struct execve_args args = {path, argv, nullptr};
	int error = execve(curthread, &args);
	if (error != 0)
		panic("exec_sysprog: %d", error);
}

pid_t start_sysprog(void)
{
	// A kernel process's children go to init; this one waits for its own.
	curthread->td_proc->p_sigacts->ps_flag &= ~PS_NOCLDWAIT;
	struct proc *p2;
	int error = fork1(curthread, RFFDG | RFPROC | RFSTOPPED, 0, &p2);
	if (error != 0)
		panic("start_sysprog: fork %d", error);
	struct thread *td2 = FIRST_THREAD_IN_PROC(p2);
	fork_set_start(td2, exec_sysprog, nullptr);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td2);
	setrunqueue(td2, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
	return p2->p_pid;
}

} // namespace

KTEST(SyscallHosted, ProgramCallsThroughTheTable)
{
	result = {};
	pid_t pid = start_sysprog();
	// The parent waits through the table too, the status in its user space.
	uvaddr_t status;
	KT_ASSERT_EQ(hosted_user_alloc(8, &status), 0);
	KT_ASSERT_EQ(suword(status, -1), 0);
	register_t args[4] = {pid, (register_t)status, 0, 0}, rv[2];
	KT_ASSERT_EQ(syscall_enter(SYS_wait4, args, 4, rv), 0);
	KT_EXPECT_EQ(rv[0], pid);
	KT_EXPECT_EQ(fuword(status), 7 << 8);

	KT_EXPECT_EQ(result.step, 0);
	KT_EXPECT_TRUE(result.had_space);
	KT_EXPECT_EQ(result.pid, pid);
	KT_EXPECT_EQ(result.ppid, curthread->td_proc->p_pid);
	KT_EXPECT_STREQ(result.ostype, "TALVO");
	KT_EXPECT_EQ(result.oldlen, 6u);
	KT_EXPECT_EQ(result.nosys_error, ENOSYS);

	// Nothing left to wait for.
	args[0] = -1;
	KT_EXPECT_EQ(syscall_enter(SYS_wait4, args, 4, rv), ECHILD);
	// A status address it may not write: the child is reaped, the copy fails.
	pid = start_sysprog();
	args[0] = pid;
	args[1] = (register_t)0x00e00000;
	KT_EXPECT_EQ(syscall_enter(SYS_wait4, args, 4, rv), EFAULT);
	args[1] = 0;
	KT_EXPECT_EQ(syscall_enter(SYS_wait4, args, 4, rv), ECHILD);
}

KTEST(SyscallHosted, ExitReturnsTheSpace)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	// Three first runs warm the allocators' caches (the copy-on-write
	// objects and map entries of a fork fill their zones' buckets over
	// several; forty runs lose nothing after the third).
	for (int round = 0; round < 5; round++) {
		u_int before = cnt.v_free_count;
		pid_t pid = start_sysprog();
		register_t args[4] = {pid, 0, 0, 0}, rv[2];
		KT_ASSERT_EQ(syscall_enter(SYS_wait4, args, 4, rv), 0);
		if (round >= 3)
			KT_EXPECT_EQ(cnt.v_free_count, before);
	}
}

KTEST(SyscallHosted, InitRunsInItsOwnSpace)
{
	struct proc *p = initproc;
	KT_ASSERT_TRUE(p->p_vmspace != nullptr);
	KT_EXPECT_TRUE(pmap_user_translate(p->p_vmspace, HOSTED_TEXT_ADDR, VM_PROT_READ) != nullptr);
	KT_EXPECT_TRUE(pmap_user_translate(p->p_vmspace, HOSTED_TEXT_ADDR, VM_PROT_WRITE) == nullptr);
	KT_EXPECT_TRUE(pmap_user_translate(p->p_vmspace, USRSTACK - 4, VM_PROT_WRITE) != nullptr);
}
