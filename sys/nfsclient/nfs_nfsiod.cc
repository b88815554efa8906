// The I/O daemons: a pool of kernel processes that grows on demand up to
// vfs.nfs.iodmax, keeps vfs.nfs.iodmin alive and lets the others go after
// vfs.nfs.iodmaxidle idle seconds. They perform the buffers queued on the
// mount they are assigned to (read-ahead and write-behind). The tables and counters are guarded by
// Giant, which a daemon holds while it runs (a sleep drops it).
#include <climits>

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/nfsclient/nfs.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

SYSCTL_DECL(_vfs_nfs);

int nfs_asyncdaemon[NFS_MAXASYNCDAEMON];
int nfs_iodwant[NFS_MAXASYNCDAEMON];
struct nfsmount *nfs_iodmount[NFS_MAXASYNCDAEMON];
unsigned int nfs_numasync;
unsigned int nfs_iodmin = NFS_DEFIODMIN;
unsigned int nfs_iodmax = NFS_DEFIODMAX;
unsigned int nfs_iodmaxidle = NFS_DEFIODMAXIDLE;
int nfs_defect;

static void nfssvc_iod(void *instance);

int nfs_nfsiodnew(int set_iodwant)
{
	mtx_lock(&Giant);
	if (nfs_iodmax == 0 || nfs_numasync >= nfs_iodmax) {
		mtx_unlock(&Giant);
		return -1;
	}
	int i;
	for (i = 0; i < (int)nfs_iodmax && i < NFS_MAXASYNCDAEMON; i++)
		if (nfs_asyncdaemon[i] == 0)
			break;
	if (i >= (int)nfs_iodmax || i >= NFS_MAXASYNCDAEMON) {
		mtx_unlock(&Giant);
		return -1;
	}
	nfs_asyncdaemon[i] = 1;
	if (set_iodwant > 0)
		nfs_iodwant[i] = 2;
	// Counted before it runs, so that a racing creator sees the pool's size.
	nfs_numasync++;
	mtx_unlock(&Giant);
	int error = kthread_create(nfssvc_iod, &nfs_asyncdaemon[i], nullptr, RFHIGHPID, 0, "nfsiod %d", i);
	if (error != 0) {
		mtx_lock(&Giant);
		nfs_numasync--;
		nfs_asyncdaemon[i] = 0;
		if (set_iodwant > 0)
			nfs_iodwant[i] = 0;
		mtx_unlock(&Giant);
		return -1;
	}
	return i;
}

static void nfsiod_setup(void *)
{
	getenv_uint("vfs.nfs.iodmin", &nfs_iodmin);
	if (nfs_iodmin > NFS_MAXASYNCDAEMON)
		nfs_iodmin = NFS_MAXASYNCDAEMON;
	if (nfs_iodmin > nfs_iodmax)
		nfs_iodmin = nfs_iodmax;
	for (unsigned int i = 0; i < nfs_iodmin; i++)
		if (nfs_nfsiodnew(0) < 0)
			panic("nfsiod_setup: nfs_nfsiodnew failed");
}
SYSINIT(nfsiod, SI_SUB_NFSIOD, SI_ORDER_ANY, nfsiod_setup, nullptr);

static int sysctl_iodmin(SYSCTL_HANDLER_ARGS)
{
	unsigned int newmin = nfs_iodmin;
	int error = sysctl_handle_int(oidp, &newmin, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	mtx_lock(&Giant);
	if (newmin > nfs_iodmax) {
		mtx_unlock(&Giant);
		return EINVAL;
	}
	nfs_iodmin = newmin;
	unsigned int have = nfs_numasync;
	mtx_unlock(&Giant);
	for (unsigned int i = have; i < newmin; i++)
		(void)nfs_nfsiodnew(0);
	return 0;
}
SYSCTL_PROC(_vfs_nfs, OID_AUTO, iodmin, CTLTYPE_UINT | CTLFLAG_RW, nullptr, sizeof(nfs_iodmin), sysctl_iodmin,
    "IU", "");

static int sysctl_iodmax(SYSCTL_HANDLER_ARGS)
{
	unsigned int newmax = nfs_iodmax;
	int error = sysctl_handle_int(oidp, &newmax, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (newmax > NFS_MAXASYNCDAEMON)
		return EINVAL;
	mtx_lock(&Giant);
	nfs_iodmax = newmax;
	if (nfs_numasync > nfs_iodmax) {
		// The idle ones among the highest slots see they are above the
		// maximum and go; busy ones go when their work is done.
		int iod = (int)nfs_numasync - 1;
		for (unsigned int i = 0; i < nfs_numasync - nfs_iodmax && iod >= 0; i++, iod--)
			if (nfs_iodwant[iod] == 1)
				wakeup(&nfs_iodwant[iod]);
	}
	mtx_unlock(&Giant);
	return 0;
}
SYSCTL_PROC(_vfs_nfs, OID_AUTO, iodmax, CTLTYPE_UINT | CTLFLAG_RW, nullptr, sizeof(nfs_iodmax), sysctl_iodmax,
    "IU", "");
SYSCTL_UINT(_vfs_nfs, OID_AUTO, iodmaxidle, CTLFLAG_RW, &nfs_iodmaxidle, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, defect, CTLFLAG_RW, &nfs_defect, 0, "");

static void nfssvc_iod(void *instance)
{
	int myiod = (int)((int *)instance - nfs_asyncdaemon);
	int error = 0;
	mtx_lock(&Giant);
	struct nfsmount *nmp = nullptr;
	for (;;) {
		nmp = nfs_iodmount[myiod];
		if (nmp == nullptr || TAILQ_EMPTY(&nmp->nm_bufq)) {
			if (error != 0 || myiod >= (int)nfs_iodmax)
				break;
			if (nmp != nullptr)
				nmp->nm_bufqiods--;
			if (nfs_iodwant[myiod] == 0)
				nfs_iodwant[myiod] = 1;
			nfs_iodmount[myiod] = nullptr;
			int timo = 0;
			if (myiod >= (int)nfs_iodmin)
				timo = nfs_iodmaxidle > (unsigned int)(INT_MAX / hz) ? INT_MAX : (int)nfs_iodmaxidle * hz;
			error = tsleep(&nfs_iodwant[myiod], PWAIT | PCATCH, "-", timo);
			continue;
		}
		// Work came, even if the sleep ended otherwise.
		error = 0;
		while (!TAILQ_EMPTY(&nmp->nm_bufq)) {
			struct buf *bp = TAILQ_FIRST(&nmp->nm_bufq);
			TAILQ_REMOVE(&nmp->nm_bufq, bp, b_queuelink);
			nmp->nm_bufqlen--;
			if (nmp->nm_bufqwant && nmp->nm_bufqlen <= nfs_numasync) {
				nmp->nm_bufqwant = 0;
				wakeup(&nmp->nm_bufq);
			}
			if (bp->b_iocmd == BIO_IOCMD_READ)
				(void)nfs_doio(bp->b_vp, bp, bp->b_readcred, nullptr);
			else
				(void)nfs_doio(bp->b_vp, bp, bp->b_writecred, nullptr);
			// An unmount may have let the mount go while the I/O slept.
			if (nfs_iodmount[myiod] != nmp)
				break;
			if (nfs_defect && nmp->nm_bufqiods > 1) {
				nfs_iodmount[myiod] = nullptr;
				nmp->nm_bufqiods--;
				break;
			}
		}
	}
	nmp = nfs_iodmount[myiod];
	if (nmp != nullptr)
		nmp->nm_bufqiods--;
	nfs_asyncdaemon[myiod] = 0;
	nfs_iodwant[myiod] = 0;
	nfs_iodmount[myiod] = nullptr;
	if (--nfs_numasync == 0)
		wakeup(&nfs_numasync);
	mtx_unlock(&Giant);
	kthread_exit(error == 0 || error == EWOULDBLOCK ? 0 : 1);
}
