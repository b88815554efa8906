// Process accounting: acct(2) names a file, every exiting process appends
// one record to it, and the "accounting" kernel process suspends the
// writing while the file's file system runs short of space.
#include "sys/acct.h"

#include "sys/libkern.h"

#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/ioflag.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/conf.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Guards the state below. Taken after Giant: a file system that needs
// Giant has it taken first (acct_needgiant says which).
static struct sx acct_sx;
SX_SYSINIT(acct, &acct_sx, "acct_sx");

static struct vnode *acct_vp;
static struct ucred *acct_cred;
static int acct_flags;
static int acct_suspended;
static int acct_needgiant;     // the active file's file system runs under Giant

static constexpr int ACCT_RUNNING = 1;
static constexpr int ACCT_EXITREQ = 2;
static int acct_state;

static int acct_chkfreq = 15;
static int acct_resume = 4;
static int acct_suspend = 2;

static int sysctl_acct_chkfreq(SYSCTL_HANDLER_ARGS)
{
	int value = acct_chkfreq;
	int error = sysctl_handle_int(oidp, &value, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (value <= 0)
		return EINVAL;
	acct_chkfreq = value;
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, acct_chkfreq, CTLTYPE_INT | CTLFLAG_RW, &acct_chkfreq, 0, sysctl_acct_chkfreq, "I",
    "frequency for checking the free space");
SYSCTL_INT(_kern, OID_AUTO, acct_suspend, CTLFLAG_RW, &acct_suspend, 0,
    "percentage of free disk space below which accounting stops");
SYSCTL_INT(_kern, OID_AUTO, acct_resume, CTLFLAG_RW, &acct_resume, 0,
    "percentage of free disk space above which accounting resumes");
SYSCTL_INT(_kern, OID_AUTO, acct_suspended, CTLFLAG_RD, &acct_suspended, 0, "Accounting suspended or not");

static void acct_thread(void *);

static int acct_mount_giant(struct mount *mp)
{
	return mpsafe_vfs == 0 || mp == nullptr || !(mp->mnt_kern_flag & MKF_MPSAFE) ? 1 : 0;
}

// Takes Giant when the active file needs it, then acct_sx. The file can
// change while we wait; then start over. Returns whether Giant is held.
static int acct_lock(bool exclusive)
{
	for (;;) {
		int giant = __atomic_load_n(&acct_needgiant, __ATOMIC_RELAXED);
		if (giant)
			mtx_lock(&Giant);
		if (exclusive)
			sx_xlock(&acct_sx);
		else
			sx_slock(&acct_sx);
		if (!acct_needgiant || giant)
			return giant;
		if (exclusive)
			sx_xunlock(&acct_sx);
		else
			sx_sunlock(&acct_sx);
	}
}

static void acct_unlock(bool exclusive, int giant)
{
	if (exclusive)
		sx_xunlock(&acct_sx);
	else
		sx_sunlock(&acct_sx);
	if (giant)
		mtx_unlock(&Giant);
}

// Closes the active file; acct_sx held exclusively.
static int acct_close_locked(struct thread *td)
{
	sx_assert(&acct_sx, SA_XLOCKED);
	int error = vn_close(acct_vp, acct_flags, acct_cred, td);
	crfree(acct_cred);
	acct_vp = nullptr;
	acct_cred = nullptr;
	acct_flags = 0;
	__atomic_store_n(&acct_needgiant, 0, __ATOMIC_RELAXED);
	log(LOG_NOTICE, "Accounting disabled\n");
	return error;
}

void acct_disable(struct thread *td)
{
	sx_assert(&acct_sx, SA_XLOCKED);
	if (acct_vp != nullptr)
		(void)acct_close_locked(td);
}

int sys_acct(struct thread *td, struct acct_args *uap)
{
	int error = suser(td);
	if (error != 0)
		return error;
	mtx_lock(&Giant);
	struct vnode *vp = nullptr;
	int flags = 0;
	char *path = nullptr;
	if (uap->path != 0) {
		path = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
		error = copyinstr(uap->path, path, MAXPATHLEN, nullptr);
		if (error == 0) {
			struct nameidata nd;
			NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, td);
			flags = (int)(FWRITE | FAPPEND);
			error = vn_open(&nd, &flags, 0, -1);
			if (error == 0) {
				NDFREE(&nd, NDFREE_PATHBUFONLY);
				vp = nd.ni_vp;
				error = mac_check_system_acct(td->td_ucred, vp);
				if (error == 0 && vp->v_type != VREG)
					error = EACCES;
				VOP_UNLOCK(vp, 0, td);
				if (error != 0) {
					(void)vn_close(vp, flags, td->td_ucred, td);
					vp = nullptr;
				}
			}
		}
		free(path, M_TEMP);
	} else {
		error = mac_check_system_acct(td->td_ucred, nullptr);
	}
	if (error != 0) {
		mtx_unlock(&Giant);
		return error;
	}

	// Giant is held already, whatever the files need.
	sx_xlock(&acct_sx);
	acct_suspended = 0;
	if (acct_vp != nullptr)
		error = acct_close_locked(td);
	if (vp == nullptr) {
		if (acct_state & ACCT_RUNNING) {
			acct_state |= ACCT_EXITREQ;
			wakeup(&acct_state);
		}
		sx_xunlock(&acct_sx);
		mtx_unlock(&Giant);
		return error;
	}
	acct_vp = vp;
	acct_cred = crhold(td->td_ucred);
	acct_flags = flags;
	__atomic_store_n(&acct_needgiant, acct_mount_giant(vp->v_mount), __ATOMIC_RELAXED);
	if (acct_state & ACCT_RUNNING) {
		acct_state &= ~ACCT_EXITREQ;
	} else {
		int kerror = kthread_create(acct_thread, nullptr, nullptr, 0, 0, "accounting");
		if (kerror != 0) {
			(void)vn_close(acct_vp, acct_flags, acct_cred, td);
			crfree(acct_cred);
			acct_vp = nullptr;
			acct_cred = nullptr;
			acct_flags = 0;
			__atomic_store_n(&acct_needgiant, 0, __ATOMIC_RELAXED);
			sx_xunlock(&acct_sx);
			mtx_unlock(&Giant);
			log(LOG_NOTICE, "Unable to start accounting thread\n");
			return kerror;
		}
	}
	log(LOG_NOTICE, "Accounting enabled\n");
	sx_xunlock(&acct_sx);
	mtx_unlock(&Giant);
	return error;
}

uint16_t encode_comp_t(uint64_t s, uint64_t us)
{
	uint64_t units = s * AHZ + us / (1000000 / AHZ);
	int exp = 0;
	uint64_t rnd = 0;
	while (units > 8191) {
		rnd = units & 4;
		units >>= 3;
		exp++;
	}
	if (rnd != 0 && ++units > 8191) {
		units >>= 3;
		exp++;
	}
	return (uint16_t)((uint64_t)exp * 8192 + units);
}

static uint16_t comp_tv(const struct timeval &tv)
{
	return encode_comp_t(tv.tv_sec < 0 ? 0 : (uint64_t)tv.tv_sec, tv.tv_usec < 0 ? 0 : (uint64_t)tv.tv_usec);
}

static void acct_fill(struct proc *p, struct acct *ac)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	memset(ac, 0, sizeof(*ac));
	memcpy(ac->ac_comm, p->p_comm, sizeof(ac->ac_comm) < sizeof(p->p_comm) ? sizeof(ac->ac_comm) : sizeof(p->p_comm));

	struct timeval ut, st;
	calcru(p, &ut, &st);
	le16enc(&ac->ac_utime, comp_tv(ut));
	le16enc(&ac->ac_stime, comp_tv(st));

	struct timeval start = p->p_stats->p_start;
	struct timeval now;
	microuptime(&now);
	struct timeval el = now;
	timevalsub(&el, &start);
	le16enc(&ac->ac_etime, comp_tv(el));
	struct timeval bt = boottime;
	timevaladd(&bt, &start);
	le32enc(&ac->ac_btime, (uint32_t)bt.tv_sec);

	le32enc(&ac->ac_uid, p->p_ucred->cr_ruid);
	le32enc(&ac->ac_gid, p->p_ucred->cr_rgid);

	const struct rusage &ru = p->p_stats->p_ru;
	int64_t ticks = (int64_t)(ut.tv_usec + st.tv_usec) / tick + (int64_t)(ut.tv_sec + st.tv_sec) * hz;
	int64_t mem = ticks != 0 ? ((int64_t)ru.ru_ixrss + ru.ru_idrss + ru.ru_isrss) / ticks : 0;
	le16enc(&ac->ac_mem, (uint16_t)mem);
	uint64_t blocks = (uint64_t)(uint32_t)ru.ru_inblock + (uint64_t)(uint32_t)ru.ru_oublock;
	le16enc(&ac->ac_io, encode_comp_t(blocks, 0));

	uint32_t tty = ~0u;
	if (p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr) {
		struct session *sp = p->p_pgrp->pg_session;
		mtx_lock(&sp->s_mtx);
		if (sp->s_ttyp != nullptr && sp->s_ttyp->t_dev != nullptr)
			tty = dev2udev(sp->s_ttyp->t_dev);
		mtx_unlock(&sp->s_mtx);
	}
	le32enc(&ac->ac_tty, tty);
	ac->ac_flag = (uint8_t)p->p_acflag;
}

int acct_process(struct thread *td)
{
	if (__atomic_load_n(&acct_vp, __ATOMIC_RELAXED) == nullptr ||
	    __atomic_load_n(&acct_suspended, __ATOMIC_RELAXED))
		return 0;
	int giant = acct_lock(false);
	if (acct_vp == nullptr || acct_suspended) {
		acct_unlock(false, giant);
		return 0;
	}
	struct proc *p = td->td_proc;
	struct acct ac;
	struct plimit *newlim = lim_alloc();
	PROC_LOCK(p);
	acct_fill(p, &ac);
	// The exiting process's own file-size limit must not cut the record.
	struct plimit *oldlim = p->p_limit;
	if (oldlim != nullptr)
		lim_copy(newlim, oldlim);
	newlim->pl_rlimit[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
	p->p_limit = newlim;
	PROC_UNLOCK(p);
	if (oldlim != nullptr)
		lim_free(oldlim);

	VOP_LEASE(acct_vp, td, acct_cred, LEASE_WRITE);
	int error = vn_rdwr(UIO_WRITE, acct_vp, &ac, (int)sizeof(ac), 0, UIO_SYSSPACE, IO_APPEND | IO_UNIT, acct_cred,
	    nullptr, nullptr, td);
	acct_unlock(false, giant);
	return error;
}

static int64_t pct(int v) { return v < -1000 ? -1000 : v > 1000 ? 1000 : v; }

static void acct_thread(void *)
{
	struct thread *td = curthread;
	mtx_lock_spin(&sched_lock);
	sched_prio(td, PRI_MAX_KERN);
	mtx_unlock_spin(&sched_lock);

	int giant = acct_lock(true);
	if (acct_state & ACCT_RUNNING) {
		acct_unlock(true, giant);
		kthread_exit(0);
	}
	acct_state |= ACCT_RUNNING;
	while (!(acct_state & ACCT_EXITREQ)) {
		if (acct_vp == nullptr) {
			acct_state |= ACCT_EXITREQ;
			break;
		}
		if (acct_vp->v_type == VBAD || acct_vp->v_op == &dead_vnodeops) {
			acct_disable(td);
			acct_state |= ACCT_EXITREQ;
			break;
		}
		struct statfs sb;
		if (acct_vp->v_mount != nullptr && __vfs_statfs(acct_vp->v_mount, &sb, td) == 0) {
			// Counts and percentages both from the file system and
			// settings: kept in range of 64 bits either way.
			int64_t total = (int64_t)qmin(sb.f_blocks, 0x7fffffffffffffffULL / 1000);
			int64_t avail = sb.f_bavail;
			if (acct_suspended) {
				if (avail > total * pct(acct_resume) / 100) {
					acct_suspended = 0;
					log(LOG_NOTICE, "Accounting resumed\n");
				}
			} else if (avail <= total * pct(acct_suspend) / 100) {
				acct_suspended = 1;
				log(LOG_NOTICE, "Accounting suspended\n");
			}
		}
		acct_unlock(true, giant);
		tsleep(&acct_state, PPAUSE, "-", imin(acct_chkfreq, 0x7fffffff / hz) * hz);
		giant = acct_lock(true);
	}
	acct_state = 0;
	acct_unlock(true, giant);
	kthread_exit(0);
}
