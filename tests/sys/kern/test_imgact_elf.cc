// The ELF activator's brand table and the two activator modules: slots,
// the in-use test by ABI vector, and the load and unload events.
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/imgact_elf.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "tests/ktest.h"

KTEST(ElfBrand, SlotsFillInOrderAndANinthIsRefused)
{
	// The two boot brands hold slots 0 and 1.
	static struct elf32_brand extra[7];
	int taken = 0;
	for (auto &b : extra) {
		b = {3, 40, nullptr, nullptr, "/x", &native_sysvec, nullptr};
		if (elf32_insert_brand_entry(&b) == 0)
			taken++;
	}
	KT_EXPECT_EQ(taken, 6);
	KT_EXPECT_EQ(elf32_remove_brand_entry(&extra[6]), -1);
	KT_EXPECT_EQ(elf32_remove_brand_entry(&extra[2]), 0);
	KT_EXPECT_EQ(elf32_remove_brand_entry(&extra[2]), -1);
	// The freed slot is the first empty one again.
	KT_EXPECT_EQ(elf32_insert_brand_entry(&extra[6]), 0);
	KT_EXPECT_EQ(elf32_insert_brand_entry(&extra[2]), -1);
	for (int i = 0; i < 7; i++)
		if (i != 2)
			KT_EXPECT_EQ(elf32_remove_brand_entry(&extra[i]), 0);
}

KTEST(ElfBrand, InUseWhileAProcessRunsUnderItsVector)
{
	static struct sysentvec other = {.sv_size = SYS_MAXSYSCALL, .sv_table = sysent, .sv_name = "other"};
	struct elf32_brand mine = {9, 40, nullptr, nullptr, "/x", &other, nullptr};
	KT_EXPECT_EQ(elf32_brand_inuse(&mine), 0);
	struct proc *p = curthread->td_proc;
	struct sysentvec *was = p->p_sysent;
	p->p_sysent = &other;
	KT_EXPECT_EQ(elf32_brand_inuse(&mine), 1);
	p->p_sysent = was;
	KT_EXPECT_EQ(elf32_brand_inuse(&mine), 0);
}

KTEST_BOOT(ElfBrand, ModuleEventsRegisterAndUnregister, {nullptr, {}, nullptr, 0, "shell unregister failed"})
{
	struct {
		const char *name;
		int (*event)(struct module *, int, void *);
	} mods[] = {{"shell", shell_modevent}, {"elf32", elf32_modevent}};
	static const struct execsw probe = {nullptr, "probe"};
	for (const auto &m : mods) {
		KT_EXPECT_TRUE(module_lookupbyname(m.name) != nullptr);
		KT_EXPECT_EQ(m.event(nullptr, MOD_LOAD, (void *)&probe), 0);
		KT_EXPECT_EQ(m.event(nullptr, MOD_UNLOAD, (void *)&probe), 0);
		KT_EXPECT_EQ(m.event(nullptr, 2, (void *)&probe), EOPNOTSUPP);
	}
	// Taken away twice: the second unload finds nothing.
	KT_EXPECT_EQ(shell_modevent(nullptr, MOD_UNLOAD, (void *)&probe), EINVAL);
}
