// profil(2) and the profiling ticks: the scale's bounds, a tick counted in
// the histogram slot of its pc, a slot the clock cannot reach owed to the
// return to user mode, and a histogram that cannot be written ending the
// profiling.
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/syscall.h"
#include "sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

namespace {

int profil(uvaddr_t samples, u_int size, u_int off, u_int scale)
{
	return kt_sc(SYS_profil, { (register_t)samples, (register_t)size, (register_t)off, (register_t)scale });
}

uint16_t counter(uvaddr_t a)
{
	uint16_t v = 0;
	copyin(a, &v, sizeof(v));
	return v;
}

} // namespace

KTEST(Profil, TicksLandInTheirSlot)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	uvaddr_t hist = kt_umem(64);
	KT_EXPECT_EQ(profil(hist, 64, 0x1000, 0x10001), EINVAL);
	KT_EXPECT_EQ(p->p_flag & P_PROFIL, 0);
	KT_ASSERT_EQ(profil(hist, 64, 0x1000, 0x10000), 0);
	KT_EXPECT_NE(p->p_flag & P_PROFIL, 0);
	KT_EXPECT_EQ(p->p_stats->p_prof.pr_base, hist);

	// Full scale: a pc 10 bytes into the text counts in bytes 10-11.
	addupc_intr(td, 0x1000 + 10, 1);
	addupc_task(td, 0x1000 + 11, 2);
	KT_EXPECT_EQ(counter(hist + 10), 3);
	// Below the offset or past the histogram: nothing.
	addupc_intr(td, 0xfff, 1);
	addupc_task(td, 0x1000 + 64, 1);
	for (uvaddr_t a = hist; a < hist + 64; a += 2)
		if (a != hist + 10)
			KT_EXPECT_EQ(counter(a), 0);

	// A histogram outside the process's memory: the clock's tick is owed,
	// and the retry stops the profiling.
	KT_ASSERT_EQ(profil(0x7ff00000, 64, 0x1000, 0x10000), 0);
	addupc_intr(td, 0x1000, 1);
	KT_EXPECT_NE(td->td_pflags & TDP_OWEUPC, 0);
	KT_EXPECT_EQ(td->td_profil_ticks, 1u);
	KT_EXPECT_NE(td->td_flags & TDF_ASTPENDING, 0);
	td->td_pflags &= ~TDP_OWEUPC;
	addupc_task(td, td->td_profil_addr, td->td_profil_ticks);
	KT_EXPECT_EQ(p->p_flag & P_PROFIL, 0);

	// Scale 0 stops a running profile.
	KT_ASSERT_EQ(profil(hist, 64, 0x1000, 0x8000), 0);
	KT_EXPECT_NE(p->p_flag & P_PROFIL, 0);
	KT_EXPECT_EQ(profil(hist, 64, 0x1000, 0), 0);
	KT_EXPECT_EQ(p->p_flag & P_PROFIL, 0);
}
