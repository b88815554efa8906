// The switch's multiplexed system call: forwarding-engine disconnect,
// board restarts, process marks, the FIPS level and its error reports, one
// event queue watching every process, and binding to a processor. Runs
// under Giant; the processor and FIPS-report commands drop it around what
// may sleep.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/provider_info.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/smp.h"
#include "sys/sx.h"
#include "sys/sysent.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/tqvk.h"
#include "sys/ucred.h"
#include "sys/veriexec.h"

// One entry point, tqvksys, switches on a command number and either acts at once or hands its
// argument to a handler that copies a record in from user memory. The FIPS commands share
// fips_level: fips_level_transition decides which requested changes take effect, while fips_error
// may lower the level, panic, or abort the calling process. Watching all processes goes through
// the tqvk_kqueue table, and cannot succeed while that pointer is null. The rest registers the
// call as a module and gives fixed answers for processor sets and performance counters.
const struct tqvk_kqueue_ops *tqvk_kqueue;

// A refused request returns the current level unchanged rather than an error. The negative levels
// are left one step at a time: from -3, a request of 0 gives -2, then -1 gives -1, and only then
// is 0 to 3 accepted.
int fips_level_transition(int current, int requested, bool *selftest_failed)
{
	*selftest_failed = false;
	// Asking for level 1 or more from here leaves the level alone and sets the flag, on which
	// tqvksys panics.
	if (current == -3) {
		if (requested == 0)
			return -2;
		if (requested >= 1)
			*selftest_failed = true;
		return current;
	}
	if (current == -2)
		return requested == -1 ? -1 : current;
	if (current == -1 || current == 0)
		return requested >= 0 && requested <= 3 ? requested : current;
	// Levels 1 to 3 only rise or drop straight to 0: from 2, a request of 3 gives 3, 1 or 4 leaves
	// 2, and 0 gives 0.
	if (requested == 0)
		return 0;
	return requested > current && requested <= 3 ? requested : current;
}

// Returns only for a kernel thread, with 1; a user process is ended by SIGABRT, unless the panic
// comes first.
int fips_error(struct thread *td, int code, const char *text)
{
	struct proc *p = td->td_proc;
	char prefix[64];
	if (p->p_flag & P_KTHREAD)
		snprintf(prefix, sizeof(prefix), "kthread %d (%s), ", p->p_pid, p->p_comm);
	else
		snprintf(prefix, sizeof(prefix), "pid %d (%s), uid %d, ", p->p_pid, p->p_comm, (int)td->td_ucred->cr_uid);
	log(LOG_ERR, "%sFIPS error %d: %s", prefix, code, text);
	// securelevel_ge returns nonzero when the secure level is at least the one given, so this is
	// true only with a raised secure level and a FIPS level of 1 to 3.
	bool enforcing = securelevel_ge(td->td_ucred, 1) != 0 && fips_level >= 1 && fips_level <= 3;
	// Code 9 is exempt from the panic, but its caller still goes on to the abort below.
	if (enforcing && code != 9) {
		if (wpf != nullptr && wpf->fips_error != nullptr)
			wpf->fips_error(code, text);
		panic("%sFIPS error %d: %s", prefix, code, text);
	}
	// Records the failure in the level, so that later requests must go through the restricted
	// steps of fips_level_transition. Levels 1 to 3 with a low secure level stay as they are.
	if (!enforcing) {
		if (fips_level == -1)
			fips_level = -3;
		else if (fips_level == 0)
			fips_level = -2;
	}
	if (p->p_flag & P_KTHREAD)
		return 1;
	// sigexit expects the process lock held and does not return, hence no return statement after
	// it.
	PROC_LOCK(p);
	sigexit(td, SIGABRT);
}

namespace {

// The board hooks: the platform's, else a message.
void board_hook(void (*hook)(void), const char *name)
{
	if (hook != nullptr)
		hook();
	else
		printf("XXXXX: ERROR %s not defined:XXXXX\n", name);
}

// Clears the mark on p and, depth first, on every marked descendant.
void mark_clear(struct proc *p)
{
	// The caller may already own this lock, so it is taken, and released, only when it was not
	// held on entry.
	const bool held = mtx_owned(&p->p_mtx);
	if (!held)
		PROC_LOCK(p);
	p->p_flag2 &= ~P2_TALVO_MARK;
	if (!held)
		PROC_UNLOCK(p);
	struct proc *c;
	LIST_FOREACH(c, &p->p_children, p_sibling)
	{
		PROC_LOCK(c);
		const bool marked = (c->p_flag2 & P2_TALVO_MARK) != 0;
		PROC_UNLOCK(c);
		// The child's lock is dropped by now, as the recursive call takes it itself. Descent stops
		// at an unmarked child, whose own children are not visited.
		if (marked)
			mark_clear(c);
	}
}

// A record or text that cannot be read is still reported, with a substitute message, so a bad
// pointer does not suppress the error.
int report_fips_error(struct thread *td, uvaddr_t arg)
{
	struct {
		int32_t code;
		int32_t len;
		uint32_t text;
	} rec;
	// The text pointer is a 32-bit user address; the assertion pins the layout that callers pass.
	static_assert(sizeof(rec) == 12);
	char text[256];
	int code;
	int giant = giant_drop();
	int error = copyin(arg, &rec, sizeof(rec));
	if (error != 0) {
		snprintf(text, sizeof(text), "botched call: error=%d", error);
		code = -1;
	} else {
		code = rec.code;
		if (rec.len <= 0) {
			snprintf(text, sizeof(text), "unknown error=%d", 0);
		} else {
			// At most 255 bytes are copied, leaving room for the terminator in the 256-byte
			// buffer: a length of 300 is cut to 255 and text[255] becomes the NUL.
			size_t n = rec.len < 255 ? (size_t)rec.len : 255;
			if ((error = copyin((uvaddr_t)rec.text, text, n)) != 0)
				snprintf(text, sizeof(text), "unknown error=%d", error);
			else
				text[n] = '\0';
		}
	}
	int rv = fips_error(td, code, text);
	giant_pickup(giant);
	return rv;
}

} // namespace

int tqvk_kevent_allproc(struct thread *td, uvaddr_t arg)
{
	int error = priv_check(td, PRIV_ROOT);
	if (error != 0)
		return error;
	struct {
		int32_t fd;
		uint32_t fflags;
		uint32_t udata;
	} req;
	static_assert(sizeof(req) == 12);
	if ((error = copyin(arg, &req, sizeof(req))) != 0)
		return error;
	struct file *fp;
	// The reference taken here must be dropped on every path below; once acquire succeeds, release
	// must come before that drop.
	if ((error = fget(td, req.fd, &fp)) != 0)
		return error;
	const struct tqvk_kqueue_ops *kq = tqvk_kqueue;
	if (kq == nullptr || fp->type != DTYPE_KQUEUE) {
		fdrop(fp, td);
		return EBADF;
	}
	if ((error = kq->acquire(fp)) != 0) {
		fdrop(fp, td);
		return error;
	}
	// Held shared across the walk to keep the process list stable, which is why registration uses
	// the variant that does not sleep.
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list)
	{
		// System processes are skipped, except process 1.
		if ((p->p_flag & P_SYSTEM) && p->p_pid != 1)
			continue;
		struct kevent kev = {(uint32_t)p->p_pid, EVFILT_PROC, EV_ADD, req.fflags, 0, req.udata};
		// The first failure ends the walk and is returned; nothing here withdraws the events
		// already added.
		if ((error = kq->register_nosleep(fp, &kev, td)) != 0)
			break;
	}
	sx_sunlock(&allproc_lock);
	kq->release(fp);
	fdrop(fp, td);
	return error;
}

namespace {

int cpu_bind(struct thread *td, uvaddr_t arg)
{
	int giant = giant_drop();
	int32_t cpu;
	int error = copyin(arg, &cpu, sizeof(cpu));
	// The range test must come before the shift, which is undefined for a negative count or one
	// above 31. For cpu 3 the mask tested is 8.
	if (error == 0 && (cpu < 0 || cpu > 31 || (all_cpus & (1u << cpu)) == 0))
		error = EPERM;
	if (error == 0)
		sched_bind(td, cpu);
	giant_pickup(giant);
	return error;
}

int cpu_unbind(struct thread *td)
{
	int giant = giant_drop();
	// Unbinding a thread that is not bound succeeds and does nothing.
	if (sched_is_bound(td))
		sched_unbind(td);
	giant_pickup(giant);
	return 0;
}

} // namespace

int tqvksys(struct thread *td, struct tqvksys_args *uap)
{
	// A user address for most commands, but TQVK_FIPS_SET reads uap->arg directly as the requested
	// level.
	const uvaddr_t arg = (uvaddr_t)uap->arg;
	struct proc *p = td->td_proc;
	int error;
	switch (uap->cmd) {
	// Cutting forwarding, restarting boards and reporting FIPS errors stop
	// or panic the switch: the superuser's alone.
	case TQVK_PFE_DISCONNECT:
		if ((error = priv_check(td, PRIV_ROOT)) != 0)
			return error;
		tqvk_pfe_disconnect_all();
		return 0;
	case TQVK_VKB_RESTART:
		if ((error = priv_check(td, PRIV_ROOT)) != 0)
			return error;
		// A missing platform table and a missing hook both end in the printed message, and the
		// call still returns 0.
		board_hook(wpf != nullptr ? wpf->vkb_restart : nullptr, "vkb_restart");
		return 0;
	case TQVK_TVBD_NMI:
		if ((error = priv_check(td, PRIV_ROOT)) != 0)
			return error;
		board_hook(wpf != nullptr ? wpf->tvbd_nmi : nullptr, "tvbd_nmi");
		return 0;
	case TQVK_MARK_SET:
		PROC_LOCK(p);
		p->p_flag2 |= P2_TALVO_MARK;
		PROC_UNLOCK(p);
		return 0;
	case TQVK_MARK_CLEAR:
		// Keeps the child lists steady while mark_clear walks them.
		sx_slock(&proctree_lock);
		mark_clear(p);
		sx_sunlock(&proctree_lock);
		return 0;
	case TQVK_FIPS_ERROR:
		if ((error = priv_check(td, PRIV_ROOT)) != 0)
			return error;
		return report_fips_error(td, arg);
	case TQVK_FIPS_SET: {
		// Needs real user id 0 and veriexec in its enforcing state.
		if (td->td_ucred->cr_ruid != 0 || !mac_veriexec_in_state(VERIEXEC_STATE_ENFORCE))
			return EPERM;
		bool failed;
		int level = fips_level_transition(fips_level, uap->arg, &failed);
		if (failed)
			panic("FIPS error: %s", "self-test failure");
		fips_level = level;
		// A refused change also returns success, so the caller must compare this value with the
		// level it asked for.
		td->td_retval[0] = fips_level;
		return 0;
	}
	case TQVK_FIPS_GET:
		td->td_retval[0] = fips_level;
		return 0;
	case TQVK_KEVENT_ALLPROC:
		return tqvk_kevent_allproc(td, arg);
	case TQVK_CPU_BIND:
		return cpu_bind(td, arg);
	case TQVK_CPU_UNBIND:
		return cpu_unbind(td);
	case TQVK_ORIGIN_KEVENT:
		return origin_kevent_post(arg);
	default:
		// 9 among them.
		return EOPNOTSUPP;
	}
}

namespace {

struct sysent tqvk_sysent = SYSENT(tqvksys, 0);
// A fixed slot: the module handler installs the call at this system call number instead of picking
// a free one.
int tqvk_offset = 159;
struct syscall_module_data tqvk_syscall_mod = {nullptr, nullptr, &tqvk_offset, &tqvk_sysent, NOSYS, 0};
moduledata_t tqvksys_mod = {"tqvksys", syscall_module_handler, &tqvk_syscall_mod};

} // namespace

DECLARE_MODULE(tqvksys, tqvksys_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);

// Processor sets are not present: a program asking is logged and told
// ENOSYS (not SIGSYS).
int sys_cpuset(struct thread *td, struct nosys_args *) { return syscall_not_present(td, "cpuset"); }
int sys_cpuset_setid(struct thread *td, struct nosys_args *) { return syscall_not_present(td, "cpuset_setid"); }
int sys_cpuset_getid(struct thread *td, struct nosys_args *) { return syscall_not_present(td, "cpuset_getid"); }
int sys_cpuset_getaffinity(struct thread *td, struct nosys_args *)
{
	return syscall_not_present(td, "cpuset_getaffinity");
}
int sys_cpuset_setaffinity(struct thread *td, struct nosys_args *)
{
	return syscall_not_present(td, "cpuset_setaffinity");
}

// Performance counters: one processor, always there and counting.
int pmc_cpu_is_active(int) { return 1; }
int pmc_cpu_is_disabled(int cpu) { return !pmc_cpu_is_active(cpu); }
int pmc_cpu_is_present(int) { return 1; }
int pmc_cpu_is_primary(int) { return 1; }
int pmc_cpu_max(void) { return 1; }

struct sx pmc_sx;

// Runs at the lock stage of boot, so that the lock is ready before later stages can take it.
static void pmc_init_sx(void *) { sx_init(&pmc_sx, "pmc-sx"); }
SYSINIT(pmcsx, SI_SUB_LOCK, SI_ORDER_MIDDLE, pmc_init_sx, nullptr);
