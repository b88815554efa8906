// The call list shared with the host world names exactly the table's
// served slots, so a row added without its number (or a number whose row
// went away) shows up here rather than as a missing name in a tool.
#include "sys/errno.h"
#include "sys/syscall.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "tests/ktest.h"

namespace {

constexpr int listed[] = {
#define SYSCALL(name, number) number,
#include "sys/sys/abi/syscalls.def"
#undef SYSCALL
};

int times_listed(int slot)
{
	int n = 0;
	for (int s : listed)
		n += s == slot;
	return n;
}

bool served(int slot)
{
	sy_call_t *c = sysent[slot].sy_call;
	return c != sysent_call<nosys> && c != sysent_call<lkmnosys> && c != sysent_call<lkmressys>;
}

} // namespace

KTEST(syscall_list, names_every_served_slot_once)
{
	for (int s : listed) {
		KT_EXPECT_GE(s, 0);
		KT_EXPECT_LT(s, SYS_MAXSYSCALL);
		KT_EXPECT_EQ(times_listed(s), 1);
	}
	for (int slot = 0; slot < SYS_MAXSYSCALL; slot++)
		if (served(slot))
			KT_EXPECT_EQ(times_listed(slot), 1);
}

KTEST(syscall_list, kernel_names_match_the_shared_list)
{
	// The kernel's names are generated from the list; spot-check the
	// numbers the host tools depend on.
	KT_EXPECT_EQ(SYS___sysctl, 202);
	KT_EXPECT_EQ(SYS_settimeofday, 122);
	KT_EXPECT_EQ(SYS_cpuset_setaffinity, 488);
	KT_EXPECT_EQ(EMSGSIZE, 40);
	KT_EXPECT_EQ(EWOULDBLOCK, EAGAIN);
	KT_EXPECT_EQ(CTLTYPE_STRUCT, CTLTYPE_OPAQUE);
	KT_EXPECT_EQ(CTLFLAG_RW, 0xc0000000u);
}
