// A loadable kernel file for the linker's tests: a module with a version,
// a system call in the first free dynamic slot, a sysctl node, and a
// function another file calls. While debug.kldtest_busy is set the module
// answers quiesce with EBUSY, so only a forced unload removes it.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

static int kldtest_busy;
static int kldtest_loads;
SYSCTL_DECL(_debug);
SYSCTL_INT(_debug, OID_AUTO, kldtest_busy, CTLFLAG_RW, &kldtest_busy, 0, "kldtest refuses a normal unload");

// C names: the file's functions are found by them (the debugger's and the
// other file's lookups).
extern "C" {

int kldtest_answer(int x) { return 2 * x + 1; }

static int kldtest_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		kldtest_loads++;
		printf("kldtest: loaded (%d)\n", kldtest_loads);
		return 0;
	case MOD_QUIESCE:
		return kldtest_busy ? EBUSY : 0;
	case MOD_UNLOAD:
		printf("kldtest: unloaded\n");
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t kldtest_mod = {"kldtest", kldtest_modevent, nullptr};

} // extern "C"

DECLARE_MODULE(kldtest, kldtest_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(kldtest, 1);

// The call: op 0 answers kldtest_answer(value), op 1 sets the busy flag.
struct kldtest_args {
	register_t op;
	register_t value;
};

static int sys_kldtest(struct thread *td, struct kldtest_args *uap)
{
	switch (uap->op) {
	case 0:
		td->td_retval[0] = kldtest_answer((int)uap->value);
		return 0;
	case 1:
		kldtest_busy = uap->value != 0;
		return 0;
	default:
		return EINVAL;
	}
}

static int kldtest_offset = -1;      // any free slot
static struct sysent kldtest_sysent = SYSENT(sys_kldtest, SYF_MPSAFE);
static struct syscall_module_data kldtest_call_data = {nullptr, nullptr, &kldtest_offset, &kldtest_sysent, {}, 0};
static moduledata_t kldtest_call_mod = {"kldtest_call", syscall_module_handler, &kldtest_call_data};
DECLARE_MODULE(kldtest_call, kldtest_call_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
