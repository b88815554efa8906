// The system-call entry of hosted stand-in programs and its table of the
// calls they need. The dispatch follows the system's: both return words
// start at 0, entries without the multiprocessor-safe mark run under Giant,
// ERESTART runs the call again and EJUSTRETURN leaves the return words.
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/syscall_hosted.h"
#include "sys/systm.h"

static constexpr int SYF_MPSAFE = 0x10000;
static constexpr int SYF_ARGMASK = 0xffff;

struct sysent_hosted {
	int sy_code;
	int sy_narg;                                    // count, with SYF_MPSAFE
	int (*sy_call)(struct thread *td, const register_t *args);
};

static int sys_exit(struct thread *td, const register_t *args)
{
	exit1(td, (args[0] & 0xff) << 8);
}

// The 72-byte usage record of the system's ABI, field by field.
static void rusage_encode(const struct rusage *ru, unsigned char *b)
{
	int32_t w[18] = {ru->ru_utime.tv_sec, ru->ru_utime.tv_usec, ru->ru_stime.tv_sec, ru->ru_stime.tv_usec,
		(int32_t)ru->ru_maxrss, (int32_t)ru->ru_ixrss, (int32_t)ru->ru_idrss, (int32_t)ru->ru_isrss,
		(int32_t)ru->ru_minflt, (int32_t)ru->ru_majflt, (int32_t)ru->ru_nswap, (int32_t)ru->ru_inblock,
		(int32_t)ru->ru_oublock, (int32_t)ru->ru_msgsnd, (int32_t)ru->ru_msgrcv, (int32_t)ru->ru_nsignals,
		(int32_t)ru->ru_nvcsw, (int32_t)ru->ru_nivcsw};
	for (int i = 0; i < 18; i++)
		for (int j = 0; j < 4; j++)
			b[i * 4 + j] = (unsigned char)((uint32_t)w[i] >> (8 * j));
}

static int sys_wait4(struct thread *td, const register_t *args)
{
	int status = 0;
	struct rusage ru;
	bzero(&ru, sizeof(ru));
	uvaddr_t ustatus = (uvaddr_t)args[1], urusage = (uvaddr_t)args[3];
	int error = kern_wait(td, args[0], &status, args[2], urusage != 0 ? &ru : nullptr);
	if (error != 0)
		return error;
	if (ustatus != 0) {
		unsigned char b[4] = {(unsigned char)status, (unsigned char)(status >> 8),
			(unsigned char)(status >> 16), (unsigned char)(status >> 24)};
		if ((error = copyout(b, ustatus, sizeof(b))) != 0)
			return error;
	}
	if (urusage != 0) {
		unsigned char b[72];
		rusage_encode(&ru, b);
		error = copyout(b, urusage, sizeof(b));
	}
	return error;
}

static int poll_chan;

// poll without descriptors: a sleep of `timeout` milliseconds (-1: until a
// signal). Descriptors come with the file layer; their array would be read
// from user memory.
static int sys_poll(struct thread *td, const register_t *args)
{
	uint32_t nfds = (uint32_t)args[1];
	int timeout = args[2];
	if (nfds != 0)
		return EFAULT;
	td->td_retval[0] = 0;
	if (timeout == 0)
		return 0;
	int timo = 0;
	if (timeout > 0) {
		timo = (int)(((int64_t)timeout * hz + 999) / 1000);
		if (timo < 1)
			timo = 1;
	}
	int error = tsleep(&poll_chan, PSOCK | PCATCH, "poll", timo);
	if (error == EWOULDBLOCK)
		error = 0;
	if (error == ERESTART)
		error = EINTR;
	return error;
}

static const struct sysent_hosted sysent_hosted[] = {
	{SYS_exit, 1 | SYF_MPSAFE, sys_exit},
	{SYS_wait4, 4 | SYF_MPSAFE, sys_wait4},
	{SYS_poll, 3 | SYF_MPSAFE, sys_poll},
};

int syscall_enter(int code, const register_t *args, int nargs, register_t rv[2])
{
	struct thread *td = curthread;
	const struct sysent_hosted *callp = nullptr;
	for (const struct sysent_hosted &e : sysent_hosted)
		if (e.sy_code == code)
			callp = &e;
	int error;
	if (callp == nullptr)
		error = ENOSYS;
	else if (nargs < (callp->sy_narg & SYF_ARGMASK))
		error = EINVAL;
	else {
		do {
			td->td_retval[0] = 0;
			td->td_retval[1] = 0;
			bool giant = !(callp->sy_narg & SYF_MPSAFE);
			if (giant)
				mtx_lock(&Giant);
			error = callp->sy_call(td, args);
			if (giant)
				mtx_unlock(&Giant);
		} while (error == ERESTART);
	}
	if (error != EJUSTRETURN) {
		rv[0] = td->td_retval[0];
		rv[1] = td->td_retval[1];
	}
	sched_userret(td);
	return error == EJUSTRETURN ? 0 : error;
}
