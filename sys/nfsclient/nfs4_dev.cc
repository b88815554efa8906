// The "nfs4" upcall device: kernel code queues a small request record,
// one daemon takes it with an ioctl and gives the answer with another, and
// the caller sleeps until its record is answered or failed.
//
// Every record is completed (answered, failed, purged) under the wait
// queue's mutex, and the caller sleeps on that mutex, so no wake-up is
// lost whichever queue the record was on.
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/nfsclient/nfs4.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/signalvar.h"
#include "sys/sys/abi/nfs4dev.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_NFS4DEV, "NFS4 dev", "NFS4 device");

struct nfs4dev_pending {
	struct nfs4dev_record np_msg;
	void *np_reply;
	size_t *np_rlen;       // capacity on entry, answer length on return
	size_t np_copied;
	int np_error;
	bool np_new;           // on the new queue (its mutex)
	TAILQ_ENTRY(nfs4dev_pending) np_link;
};

TAILQ_HEAD(nfs4dev_q, nfs4dev_pending);

struct cdev *nfs4device;
int nfs4dev_nopen;
struct thread *nfs4dev_reader;
static uint32_t nfs4dev_xid;
static struct nfs4dev_q nfs4dev_newq = TAILQ_HEAD_INITIALIZER(nfs4dev_newq);
static struct nfs4dev_q nfs4dev_waitq = TAILQ_HEAD_INITIALIZER(nfs4dev_waitq);
static struct mtx nfs4dev_daemon_mtx, nfs4dev_newq_mtx, nfs4dev_waitq_mtx;

static d_open_t nfs4dev_open;
static d_close_t nfs4dev_close;
static d_ioctl_t nfs4dev_ioctl;
static d_poll_t nfs4dev_poll;

// Not under Giant: every record is completed under the wait queue's mutex,
// which is the callers' interlock. Under Giant a daemon's poll, which holds
// its descriptor table while it asks, waited for a mount over "/" that held
// Giant and wanted that table.
static struct cdevsw nfs4dev_cdevsw = {D_VERSION, 0, "nfs4", nfs4dev_open, nfs4dev_close, nullptr,
	nullptr, nfs4dev_ioctl, nfs4dev_poll, nullptr, nullptr, nullptr, nullptr, {}};

// Under the wait queue's mutex.
static void nfs4dev_fail(struct nfs4dev_pending *u, int error)
{
	u->np_error = error;
	wakeup(u);
}

// A request nobody took within this many seconds, while no daemon has the
// device open, is taken back: its caller (holding vnode locks) would
// otherwise wait for a daemon that may never come.
inline constexpr int NFS4DEV_ABANDON = 10;

static bool nfs4dev_abandon(struct nfs4dev_pending *u)
{
	mtx_lock(&nfs4dev_daemon_mtx);
	bool open = nfs4dev_nopen != 0;
	mtx_unlock(&nfs4dev_daemon_mtx);
	if (open)
		return false;
	mtx_lock(&nfs4dev_newq_mtx);
	bool was_new = u->np_new;
	if (was_new) {
		TAILQ_REMOVE(&nfs4dev_newq, u, np_link);
		u->np_new = false;
	}
	mtx_unlock(&nfs4dev_newq_mtx);
	return was_new;
}

int nfs4dev_call(uint32_t type, const void *req, size_t reqlen, void *reply, size_t *rlen)
{
	mtx_lock(&nfs4dev_daemon_mtx);
	bool open = nfs4dev_nopen != 0;
	mtx_unlock(&nfs4dev_daemon_mtx);
	if (!open)
		return EINVAL;
	if (type > 1)
		return EOPNOTSUPP;
	if (reqlen > NFS4DEV_MAXDATA)
		return EINVAL;

	auto *u = (struct nfs4dev_pending *)malloc(sizeof(struct nfs4dev_pending), M_NFS4DEV, M_WAITOK | M_ZERO);
	u->np_msg.msg_vers = NFS4DEV_VERSION;
	u->np_msg.msg_type = 0;
	u->np_msg.msg_error = 0;
	u->np_reply = reply;
	u->np_rlen = rlen;
	memcpy(u->np_msg.msg_data, req, reqlen);
	u->np_msg.msg_len = (uint32_t)reqlen;

	mtx_lock(&nfs4dev_newq_mtx);
	uint32_t step;
	while ((step = arc4random() & 0xff) == 0)
		;
	nfs4dev_xid += step;
	u->np_msg.msg_xid = nfs4dev_xid;
	TAILQ_INSERT_TAIL(&nfs4dev_newq, u, np_link);
	u->np_new = true;
	mtx_unlock(&nfs4dev_newq_mtx);

	mtx_lock(&nfs4dev_waitq_mtx);
	while (u->np_copied == 0 && u->np_error == 0) {
		int r = msleep(u, &nfs4dev_waitq_mtx, PVFS + 20, "nfs4dev", NFS4DEV_ABANDON * hz);
		if (r == EWOULDBLOCK && u->np_copied == 0 && u->np_error == 0) {
			mtx_unlock(&nfs4dev_waitq_mtx);
			bool gone = nfs4dev_abandon(u);
			mtx_lock(&nfs4dev_waitq_mtx);
			if (gone)
				u->np_error = EINVAL;
		}
	}
	int error = u->np_error;
	mtx_unlock(&nfs4dev_waitq_mtx);
	free(u, M_NFS4DEV);
	return error;
}

void nfs4dev_purge(void)
{
	struct nfs4dev_q gone;
	TAILQ_INIT(&gone);
	struct nfs4dev_pending *u;
	mtx_lock(&nfs4dev_newq_mtx);
	while ((u = TAILQ_FIRST(&nfs4dev_newq)) != nullptr) {
		TAILQ_REMOVE(&nfs4dev_newq, u, np_link);
		u->np_new = false;
		TAILQ_INSERT_TAIL(&gone, u, np_link);
	}
	mtx_unlock(&nfs4dev_newq_mtx);
	mtx_lock(&nfs4dev_waitq_mtx);
	while ((u = TAILQ_FIRST(&gone)) != nullptr) {
		TAILQ_REMOVE(&gone, u, np_link);
		nfs4dev_fail(u, EINTR);
	}
	while ((u = TAILQ_FIRST(&nfs4dev_waitq)) != nullptr) {
		TAILQ_REMOVE(&nfs4dev_waitq, u, np_link);
		nfs4dev_fail(u, EINTR);
	}
	mtx_unlock(&nfs4dev_waitq_mtx);
}

static int nfs4dev_open(struct cdev *dev, int, int, struct thread *td)
{
	if (dev != nfs4device)
		return ENODEV;
	mtx_lock(&nfs4dev_daemon_mtx);
	if (nfs4dev_nopen) {
		mtx_unlock(&nfs4dev_daemon_mtx);
		return EBUSY;
	}
	nfs4dev_nopen = 1;
	nfs4dev_reader = td;
	mtx_unlock(&nfs4dev_daemon_mtx);
	return 0;
}

static int nfs4dev_close(struct cdev *dev, int, int, struct thread *)
{
	if (dev != nfs4device)
		return ENODEV;
	mtx_lock(&nfs4dev_daemon_mtx);
	if (!nfs4dev_nopen) {
		mtx_unlock(&nfs4dev_daemon_mtx);
		return ENOENT;
	}
	nfs4dev_nopen = 0;
	nfs4dev_reader = nullptr;
	mtx_unlock(&nfs4dev_daemon_mtx);
	// What the daemon had taken is lost with it; what it had not stays
	// for the next one.
	mtx_lock(&nfs4dev_waitq_mtx);
	struct nfs4dev_pending *u;
	while ((u = TAILQ_FIRST(&nfs4dev_waitq)) != nullptr) {
		TAILQ_REMOVE(&nfs4dev_waitq, u, np_link);
		nfs4dev_fail(u, EINTR);
	}
	mtx_unlock(&nfs4dev_waitq_mtx);
	return 0;
}

static int nfs4dev_take(struct nfs4dev_record *m)
{
	mtx_lock(&nfs4dev_newq_mtx);
	struct nfs4dev_pending *u = TAILQ_FIRST(&nfs4dev_newq);
	if (u == nullptr) {
		mtx_unlock(&nfs4dev_newq_mtx);
		return EAGAIN;
	}
	TAILQ_REMOVE(&nfs4dev_newq, u, np_link);
	u->np_new = false;
	// The generic ioctl copies the record out after this returns.
	*m = u->np_msg;
	mtx_unlock(&nfs4dev_newq_mtx);
	mtx_lock(&nfs4dev_waitq_mtx);
	TAILQ_INSERT_TAIL(&nfs4dev_waitq, u, np_link);
	mtx_unlock(&nfs4dev_waitq_mtx);
	return 0;
}

static int nfs4dev_answer(const struct nfs4dev_record *m)
{
	if (m->msg_vers != NFS4DEV_VERSION) {
		printf("nfs4dev version mismatch\n");
		return EINVAL;
	}
	if (m->msg_type > 1 || m->msg_len == 0 || m->msg_len > NFS4DEV_MAXANSWER)
		return EINVAL;
	mtx_lock(&nfs4dev_waitq_mtx);
	struct nfs4dev_pending *u;
	TAILQ_FOREACH(u, &nfs4dev_waitq, np_link)
	if (u->np_msg.msg_xid == m->msg_xid)
		break;
	int error;
	if (u == nullptr) {
		error = EIO;
	} else {
		TAILQ_REMOVE(&nfs4dev_waitq, u, np_link);
		if (u->np_msg.msg_type != m->msg_type)
			error = EIO;
		else if (m->msg_error != 0)
			// A daemon's number the system does not have (the internal
			// restart codes among them) must not steer the ioctl's return.
			error = m->msg_error <= (uint32_t)EPROTO ? (int)m->msg_error : EIO;
		else if (m->msg_len > *u->np_rlen)
			error = EFAULT;
		else
			error = 0;
		if (error != 0) {
			nfs4dev_fail(u, error);
		} else {
			memcpy(u->np_reply, m->msg_data, m->msg_len);
			*u->np_rlen = m->msg_len;
			u->np_copied = m->msg_len;
			wakeup(u);
		}
	}
	mtx_unlock(&nfs4dev_waitq_mtx);
	return error;
}

static int nfs4dev_ioctl(struct cdev *dev, u_long cmd, void *data, int, struct thread *td)
{
	if (dev != nfs4device)
		return ENODEV;
	if (data == nullptr)
		return EFAULT;
	mtx_lock(&nfs4dev_daemon_mtx);
	nfs4dev_reader = td;
	mtx_unlock(&nfs4dev_daemon_mtx);
	switch ((uint32_t)cmd) {
	case NFS4DEVIOCGET:
		return nfs4dev_take((struct nfs4dev_record *)data);
	case NFS4DEVIOCPUT:
		return nfs4dev_answer((const struct nfs4dev_record *)data);
	default:
		return EOPNOTSUPP;
	}
}

static int nfs4dev_poll(struct cdev *dev, int, struct thread *)
{
	if (dev != nfs4device)
		return 0;
	mtx_lock(&nfs4dev_daemon_mtx);
	bool open = nfs4dev_nopen != 0;
	mtx_unlock(&nfs4dev_daemon_mtx);
	if (!open)
		return 0;
	int revents = 0;
	mtx_lock(&nfs4dev_newq_mtx);
	if (!TAILQ_EMPTY(&nfs4dev_newq))
		revents |= POLLIN;
	mtx_unlock(&nfs4dev_newq_mtx);
	mtx_lock(&nfs4dev_waitq_mtx);
	if (!TAILQ_EMPTY(&nfs4dev_waitq))
		revents |= POLLOUT;
	mtx_unlock(&nfs4dev_waitq_mtx);
	return revents;
}

void nfs4dev_init(void)
{
	nfs4dev_xid = arc4random();
	TAILQ_INIT(&nfs4dev_newq);
	TAILQ_INIT(&nfs4dev_waitq);
	mtx_init(&nfs4dev_daemon_mtx, "nfs4dev state", nullptr, MTX_DEF);
	mtx_init(&nfs4dev_newq_mtx, "nfs4dev newq", nullptr, MTX_DEF);
	mtx_init(&nfs4dev_waitq_mtx, "nfs4dev waitq", nullptr, MTX_DEF);
	nfs4device = make_dev(&nfs4dev_cdevsw, 1, 0, 0, 0600, "nfs4");
}

void nfs4dev_uninit(void)
{
	mtx_lock(&nfs4dev_daemon_mtx);
	if (nfs4dev_nopen && nfs4dev_reader != nullptr) {
		struct proc *p = nfs4dev_reader->td_proc;
		PROC_LOCK(p);
		psignal(p, SIGTERM);
		PROC_UNLOCK(p);
	}
	mtx_unlock(&nfs4dev_daemon_mtx);
	nfs4dev_purge();
	destroy_dev(nfs4device);
	nfs4device = nullptr;
	mtx_destroy(&nfs4dev_daemon_mtx);
	mtx_destroy(&nfs4dev_newq_mtx);
	mtx_destroy(&nfs4dev_waitq_mtx);
}
