// When a thread gives up the processor: cpu_yield only when asked to
// reschedule, a long move to user space after holding it for hogticks.
// (What the clock tick does for a running program is usr/tests/itimers's.)
#include "machine/cpufunc.h"
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

KTEST(ClockProc, CpuYieldOnlyWhenAskedToReschedule)
{
	struct thread *td = curthread;
	u_int g0 = td->td_generation;
	cpu_yield();
	KT_EXPECT_EQ(td->td_generation, g0);
	mtx_lock_spin(&sched_lock);
	td->td_flags |= TDF_NEEDRESCHED;
	mtx_unlock_spin(&sched_lock);
	cpu_yield();
	KT_EXPECT_EQ(td->td_generation, g0 + 1);
}

// A move to user space after the thread kept the processor for hogticks
// lets others run first; a short one does not switch.
KTEST(ClockProc, LongUserMoveYields)
{
	struct thread *td = curthread;
	uvaddr_t u = kt_umem(64);
	char buf[16] = "0123456789abcde";
	for (int held : {0, hogticks + 1}) {
		mtx_lock_spin(&sched_lock);
		mi_switch(SW_VOL, nullptr);
		mtx_unlock_spin(&sched_lock);
		DELAY(held * 1000);
		struct iovec iov = {(void *)(uintptr_t)u, sizeof(buf)};
		struct uio uio = {&iov, 1, 0, sizeof(buf), UIO_USERSPACE, UIO_READ, td};
		u_int g0 = td->td_generation;
		KT_ASSERT_EQ(uiomove(buf, sizeof(buf), &uio), 0);
		KT_EXPECT_EQ(td->td_generation - g0, held == 0 ? 0u : 1u);
		KT_EXPECT_EQ(uio.uio_resid, 0);
		KT_EXPECT_EQ(fubyte(u + 10), 'a');
	}
}
