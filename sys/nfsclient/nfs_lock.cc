// Byte-range locks of NFS files go to a lock daemon in user space: the
// requester queues a request record on the "nfslock" device, the daemon
// reads it, and writes back an answer naming the process and request.
#include <climits>

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/nfsclient/nfs.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/resourcevar.h"
#include "sys/socket.h"
#include "sys/sys/abi/nfslock.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"

// Turns an advisory lock call into a message and sleeps until the matching answer arrives.
// nfs_dolock stamps the message with the process's start time and a fresh sequence number, and
// nfslock_queue puts it on a list that nfslock_read drains. nfslock_write finds the process again
// by pid, checks the stamp, stores the result in its nlminfo and wakes the sleeper. nfslock_mtx
// covers the list and the open flag, and is not held together with a process lock.
MALLOC_DEFINE(M_NFSLOCK, "NFS lock", "NFS lock request");
MALLOC_DEFINE(M_NLMINFO, "nlminfo", "NFS lock process structure");

// A process's requests and the answer it waits for, under its process lock.
struct nlminfo {
	int msg_seq;
	int retcode;
	int set_getlk_pid;
	int getlk_pid;
	// Wall-clock start time, which tells this process from a later one that got the same pid.
	struct timeval pid_start;
	bool answered;
};

struct nfslock_entry {
	TAILQ_ENTRY(nfslock_entry) link;
	struct lockd_msg msg;
};

static TAILQ_HEAD(, nfslock_entry) nfslock_list = TAILQ_HEAD_INITIALIZER(nfslock_list);
static struct mtx nfslock_mtx;
// Set while a daemon has the device open; nfslock_queue refuses requests otherwise, so none pile
// up without a reader.
static int nfslock_isopen;
static struct cdev *nfslock_dev;

static int nfslock_open(struct cdev *, int, int, struct thread *)
{
	int error = 0;
	mtx_lock(&nfslock_mtx);
	if (nfslock_isopen)
		error = EOPNOTSUPP;
	else
		nfslock_isopen = 1;
	mtx_unlock(&nfslock_mtx);
	return error;
}

// Requests still queued are dropped unanswered. A sender waiting on one notices when its 20-second
// sleep runs out and its retry gets EOPNOTSUPP, unless the device has been opened again.
static int nfslock_close(struct cdev *, int, int, struct thread *)
{
	mtx_lock(&nfslock_mtx);
	nfslock_isopen = 0;
	struct nfslock_entry *e;
	while ((e = TAILQ_FIRST(&nfslock_list)) != nullptr) {
		TAILQ_REMOVE(&nfslock_list, e, link);
		free(e, M_NFSLOCK);
	}
	mtx_unlock(&nfslock_mtx);
	return 0;
}

static int nfslock_read(struct cdev *, struct uio *uio, int)
{
	if (uio->uio_resid != (ssize_t)sizeof(struct lockd_msg))
		return EOPNOTSUPP;
	mtx_lock(&nfslock_mtx);
	struct nfslock_entry *e;
	while ((e = TAILQ_FIRST(&nfslock_list)) == nullptr) {
		// msleep gives up the mutex while asleep and retakes it before returning, so the list is
		// tested afresh after each wakeup.
		int error = msleep(&nfslock_list, &nfslock_mtx, PSOCK | PCATCH, "nfslockd", 0);
		if (error != 0) {
			mtx_unlock(&nfslock_mtx);
			return error;
		}
	}
	TAILQ_REMOVE(&nfslock_list, e, link);
	mtx_unlock(&nfslock_mtx);
	// The copy to user space may sleep on a page fault, so it runs after the unlock; the entry is
	// already off the list and belongs to this call alone.
	int error = uiomove(&e->msg, sizeof(e->msg), uio);
	free(e, M_NFSLOCK);
	return error;
}

static int nfslock_write(struct cdev *, struct uio *uio, int)
{
	if (uio->uio_resid != (ssize_t)sizeof(struct lockd_ans))
		return EOPNOTSUPP;
	struct lockd_ans la;
	int error = uiomove(&la, sizeof(la), uio);
	if (error != 0)
		return error;
	struct thread *td = curthread;
	error = suser(td);
	// A caller that has lowered its effective uid still passes if its saved uid is 0.
	if (error != 0 && td->td_ucred->cr_svuid != 0)
		return error;
	if (la.la_version != LOCKD_ANS_VERSION)
		return EINVAL;
	// pfind returns the process locked, so every exit below must unlock it.
	struct proc *p = pfind(la.la_pid);
	if (p == nullptr)
		return ESRCH;
	struct nlminfo *nlm = p->p_nlminfo;
	// A sequence of -1 skips the start time and number checks. Otherwise both must match: with
	// msg_seq at 8, an answer to request 7 gets EPIPE and changes nothing.
	if (nlm == nullptr ||
	    (la.la_seq != -1 && (nlm->pid_start.tv_sec != la.la_start.tv_sec ||
				    nlm->pid_start.tv_usec != la.la_start.tv_usec || nlm->msg_seq != la.la_seq))) {
		PROC_UNLOCK(p);
		return EPIPE;
	}
	nlm->retcode = la.la_errno;
	nlm->set_getlk_pid = la.la_set_getlk_pid;
	nlm->getlk_pid = la.la_getlk_pid;
	nlm->answered = true;
	wakeup(nlm);
	PROC_UNLOCK(p);
	return 0;
}

static struct cdevsw nfslock_cdevsw = {D_VERSION, 0, "nfslock", nfslock_open, nfslock_close, nfslock_read,
	nfslock_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}};

// Queues a copy of the request for the daemon; EOPNOTSUPP when there is none.
static int nfslock_queue(const struct lockd_msg *msg)
{
	// Allocated before the mutex is taken, because M_WAITOK may sleep.
	auto *e = (struct nfslock_entry *)malloc(sizeof(struct nfslock_entry), M_NFSLOCK, M_WAITOK | M_ZERO);
	mtx_lock(&nfslock_mtx);
	if (!nfslock_isopen) {
		mtx_unlock(&nfslock_mtx);
		free(e, M_NFSLOCK);
		return EOPNOTSUPP;
	}
	e->msg = *msg;
	TAILQ_INSERT_TAIL(&nfslock_list, e, link);
	wakeup(&nfslock_list);
	mtx_unlock(&nfslock_mtx);
	return 0;
}

int nfs_dolock(struct vop_advlock_args *ap)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct vnode *vp = ap->a_vp;
	struct flock *fl = ap->a_fl;
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct nfsnode *np = VTONFS(vp);

	if (fl->l_whence != SEEK_END) {
		// A negative length covers bytes before l_start: start 100 with length -100 is accepted,
		// -101 would begin below 0 and gets EINVAL.
		if ((fl->l_whence != SEEK_CUR && fl->l_whence != SEEK_SET) || fl->l_start < 0 ||
		    (fl->l_len < 0 && (fl->l_start == 0 || fl->l_start + fl->l_len < 0)))
			return EINVAL;
		// Tests the last byte, l_start + l_len - 1, without computing a sum that could overflow.
		if (fl->l_len > 0 && fl->l_len - 1 > INT64_MAX - fl->l_start)
			return EOVERFLOW;
	}

	struct lockd_msg msg = {};
	msg.lm_version = LOCKD_MSG_VERSION;
	msg.lm_pid = p->p_pid;

	struct nlminfo *nlm = p->p_nlminfo;
	if (nlm == nullptr) {
		// The allocation may sleep, so it is done unlocked and p_nlminfo is tested again under the
		// lock; the loser of a race frees its copy.
		auto *n = (struct nlminfo *)malloc(sizeof(struct nlminfo), M_NLMINFO, M_WAITOK | M_ZERO);
		n->pid_start = p->p_stats->p_start;
		timevaladd(&n->pid_start, &boottime);
		PROC_LOCK(p);
		if (p->p_nlminfo == nullptr)
			p->p_nlminfo = n;
		else
			free(n, M_NLMINFO);
		nlm = p->p_nlminfo;
		PROC_UNLOCK(p);
	}
	PROC_LOCK(p);
	msg.lm_start.tv_sec = (int32_t)nlm->pid_start.tv_sec;
	msg.lm_start.tv_usec = (int32_t)nlm->pid_start.tv_usec;
	msg.lm_seq = ++nlm->msg_seq;
	// An answer that came before this request is not for it.
	nlm->answered = false;
	PROC_UNLOCK(p);

	msg.lm_fl.l_start = fl->l_start;
	msg.lm_fl.l_len = fl->l_len;
	msg.lm_fl.l_pid = fl->l_pid;
	msg.lm_fl.l_type = fl->l_type;
	msg.lm_fl.l_whence = fl->l_whence;
	msg.lm_wait = (uint32_t)(ap->a_flags & F_WAIT);
	msg.lm_getlk = ap->a_op == F_GETLK ? 1 : 0;
	if (nmp->nm_addr != nullptr)
		memcpy(msg.lm_addr, nmp->nm_addr,
		    nmp->nm_addr->sa_len < LOCKD_MSG_ADDRLEN ? nmp->nm_addr->sa_len : LOCKD_MSG_ADDRLEN);
	bool v3 = (nmp->nm_flags & NFSMNT_NFSV3) != 0;
	msg.lm_nfsv3 = v3 ? LOCKD_MSG_NFSV3 : 0;
	msg.lm_fh_len = v3 ? (uint32_t)np->n_fhlen : NFS_FHSIZE;
	int fhcopy = np->n_fhlen < LOCKD_MSG_FHLEN ? np->n_fhlen : LOCKD_MSG_FHLEN;
	memcpy(msg.lm_fh, np->n_fhptr, (size_t)fhcopy);
	struct xucred xcr;
	cru2x(td->td_ucred, &xcr);
	xucred_encode(&xcr, msg.lm_cred);

	for (;;) {
		int error = nfslock_queue(&msg);
		if (error != 0)
			return error;
		// An unlock does not wait for the daemon's result.
		if (msg.lm_fl.l_type == F_UNLCK)
			return 0;
		// The process lock is the interlock: an answer written between
		// the queueing and the sleep is not lost.
		PROC_LOCK(p);
		while (!nlm->answered) {
			error = msleep(nlm, &p->p_mtx, PUSER, "lockd", 20 * hz);
			if (error != 0)
				break;
		}
		// After 20 seconds without an answer the same message is queued again. Its sequence number
		// is unchanged, so a late answer to the earlier copy still counts.
		if (error == EWOULDBLOCK) {
			PROC_UNLOCK(p);
			continue;
		}
		if (error != 0) {
			PROC_UNLOCK(p);
			return error;
		}
		int result = nlm->retcode;
		// For F_GETLK, a pid in the answer names the holder of a conflicting lock; without one,
		// F_UNLCK tells the caller the range is free.
		if (msg.lm_getlk && result == 0) {
			if (nlm->set_getlk_pid)
				fl->l_pid = nlm->getlk_pid;
			else
				fl->l_type = F_UNLCK;
		}
		PROC_UNLOCK(p);
		return result;
	}
}

void nlminfo_release(struct proc *p)
{
	// Detached under the lock, so that a later nfslock_write finds null and returns EPIPE.
	PROC_LOCK(p);
	struct nlminfo *nlm = p->p_nlminfo;
	p->p_nlminfo = nullptr;
	PROC_UNLOCK(p);
	free(nlm, M_NLMINFO);
}

typedef void (*nfslock_exit_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exit, nfslock_exit_fn);

static void nfslock_proc_exit(void *, struct proc *p)
{
	if (p->p_nlminfo != nullptr)
		nlminfo_release(p);
}

static int nfslock_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		if (bootverbose)
			printf("nfslock: pseudo-device\n");
		// The mutex must be ready before make_dev, since the device can be opened from then on.
		mtx_init(&nfslock_mtx, "nfslock", nullptr, MTX_DEF);
		EVENTHANDLER_REGISTER(process_exit, nfslock_proc_exit, nullptr, EVENTHANDLER_PRI_ANY);
		nfslock_dev = make_dev(&nfslock_cdevsw, 0, 0, 2, 0600, "nfslock");
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t nfslock_mod = {"nfslock", nfslock_modevent, nullptr};
DECLARE_MODULE(nfslock, nfslock_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);
