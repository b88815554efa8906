// Jails: the record, its references, the privileges a jailed credential
// may still use, and the security.jail nodes the checks read.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

// Keeps the jails on one list under allprison_mtx, each with a reference count under its own
// mutex, and answers what a credential inside one may see or do. Creation lists a jail with one
// reference; attaching adds another, which passes to the process's new credential, and the drop to
// zero unlinks and destroys the jail. Where both mutexes are held, allprison_mtx is taken first.
// The address, privilege and mount checks go by the credential's cr_prison, and a credential
// without one is outside any jail and not restricted by them.
MALLOC_DEFINE(M_PRISON, "prison", "prison structures");

struct prisonlist allprison;
int prisoncount;
int lastprid;
struct mtx allprison_mtx;

int jail_chflags_allowed = 0;
int jail_set_hostname_allowed = 1;
int jail_allow_raw_sockets = 0;
// 0 leaves mounts unrestricted, 1 shows a jail its root's mount and those at or below its path, 2
// only the mount that holds its root.
int jail_enforce_statfs = 2;

static void init_prison(void *)
{
	mtx_init(&allprison_mtx, "allprison", nullptr, MTX_DEF);
	LIST_INIT(&allprison);
}
SYSINIT(prison, SI_SUB_INTRINSIC, SI_ORDER_ANY, init_prison, nullptr);

int jailed(struct ucred *cred) { return cred->cr_prison != nullptr; }

// A nonzero order means *addr is in host byte order, zero means network order, and a rewritten
// address goes back in the order it came in. Returns 1 to refuse an address that is not the jail's
// own, leaving *addr as it was.
int prison_ip(struct ucred *cred, int order, uint32_t *addr)
{
	if (cred == nullptr || !jailed(cred))
		return 0;
	// A jailed socket binds only its jail's address; the unspecified and
	// the loopback address stand for it.
	const uint32_t a = order != 0 ? *addr : be32toh_k(*addr);
	const uint32_t mine = cred->cr_prison->pr_ip;
	if (a == 0 || a == 0x7f000001u) {
		*addr = order != 0 ? mine : htobe32_k(mine);
		return 0;
	}
	return a == mine ? 0 : 1;
}

uint32_t prison_getip(struct ucred *cred) { return cred->cr_prison->pr_ip; }

// Unlike prison_ip, a result of 1 is no refusal: it says that the caller is jailed, whether or not
// *addr was rewritten.
int prison_remote_ip(struct ucred *cred, int order, uint32_t *addr)
{
	if (cred == nullptr || !jailed(cred))
		return 0;
	// Inside a jail the loopback address is the jail's own.
	const uint32_t a = order != 0 ? *addr : be32toh_k(*addr);
	if (a == 0x7f000001u)
		*addr = order != 0 ? cred->cr_prison->pr_ip : htobe32_k(cred->cr_prison->pr_ip);
	return 1;
}

void prison_hold(struct prison *pr)
{
	mtx_lock(&pr->pr_mtx);
	// The caller must already hold a reference or otherwise keep the jail alive; a count that
	// reached zero is never raised again.
	KASSERT(pr->pr_ref > 0, ("prison_hold: jail %d has no references", pr->pr_id));
	pr->pr_ref++;
	mtx_unlock(&pr->pr_mtx);
}

// Expects a jail that is off the list and has no references left, so nobody can still be waiting
// for pr_mtx.
static void prison_destroy(struct prison *pr)
{
	if (pr->pr_linux != nullptr)
		free(pr->pr_linux, M_PRISON);
	mtx_destroy(&pr->pr_mtx);
	free(pr, M_PRISON);
}

// The root vnode goes in the task queue's thread: the last reference may
// be dropped where a vnode cannot be released.
static void prison_complete(void *context, int)
{
	struct prison *pr = (struct prison *)context;
	vrele(pr->pr_root);
	prison_destroy(pr);
}

void prison_free(struct prison *pr)
{
	// The list lock is taken even when this is not the last reference. Reaching zero and leaving
	// the list must look like one step to kern_jail_attach, which could otherwise find a dying
	// jail and take a reference to it.
	mtx_lock(&allprison_mtx);
	mtx_lock(&pr->pr_mtx);
	KASSERT(pr->pr_ref > 0, ("prison_free: jail %d has no references", pr->pr_id));
	int left = --pr->pr_ref;
	mtx_unlock(&pr->pr_mtx);
	if (left != 0) {
		mtx_unlock(&allprison_mtx);
		return;
	}
	LIST_REMOVE(pr, pr_list);
	prisoncount--;
	mtx_unlock(&allprison_mtx);
	if (pr->pr_root == nullptr) {
		prison_destroy(pr);
		return;
	}
	// The task is embedded in the prison, so queueing it allocates nothing; the record must stay
	// valid until prison_complete frees it.
	TASK_INIT(&pr->pr_task, 0, prison_complete, pr);
	taskqueue_enqueue(taskqueue_thread, &pr->pr_task);
}

// A jailed credential reaches only credentials of the same jail and is told that others do not
// exist. The test is one-way: an unjailed cred passes whatever jail other is in.
int prison_check(struct ucred *cred, struct ucred *other)
{
	if (jailed(cred) && cred->cr_prison != other->cr_prison)
		return ESRCH;
	return 0;
}

int prison_priv_check(struct ucred *cred, int priv)
{
	if (!jailed(cred))
		return 0;
	// This is a list of what is allowed: a privilege not named here is denied by the default case,
	// so a new one stays closed to jails until it is added. The two cases that read a variable
	// follow its sysctl at the time of each check.
	switch (priv) {
	case 5:
	case 42 ... 44:
	case 50 ... 60:
	case 80 ... 82:
	case 160 ... 162:
	case 170 ... 174:
	case 180:
	case 200:
	case 230:
	case 231:
	case 242:
	case 271 ... 275:
	case 310 ... 319:
	case 321:
	case 327:
	case 337:
	case 338:
	case 590:
	case 598:
		return 0;
	case 339:
		return jail_chflags_allowed ? 0 : EPERM;
	case PRIV_NETINET_RAW:
		return jail_allow_raw_sockets ? 0 : EPERM;
	default:
		return EPERM;
	}
}

static struct prison *prison_find_locked(int id)
{
	struct prison *pr;
	LIST_FOREACH(pr, &allprison, pr_list)
		if (pr->pr_id == id)
			return pr;
	return nullptr;
}

int prison_create(const char *path, const char *host, uint32_t ip, struct prison **prp)
{
	struct prison *pr = (struct prison *)malloc(sizeof(*pr), M_PRISON, M_WAITOK | M_ZERO);
	mtx_init(&pr->pr_mtx, "jail mutex", nullptr, MTX_DEF);
	// This reference belongs to the caller, who must give it up with prison_free.
	pr->pr_ref = 1;
	strlcpy(pr->pr_path, path, sizeof(pr->pr_path));
	strlcpy(pr->pr_host, host, sizeof(pr->pr_host));
	pr->pr_ip = ip;
	pr->pr_securelevel = securelevel;

	mtx_lock(&allprison_mtx);
	// Starting after the last id handed out delays the reuse of a freed one. With a JAIL_MAXID of
	// 3 and lastprid at 2, the search tries 3, 1, 2, then 3 again, and gives up with EAGAIN if all
	// are taken. The lock is held from the search to the insertion, so two creators cannot pick
	// the same id.
	int tryprid = lastprid + 1;
	if (tryprid > JAIL_MAXID)
		tryprid = 1;
	// Round-robin from the last id; a full circle means none is free.
	for (int tries = 0; prison_find_locked(tryprid) != nullptr; tries++) {
		if (tries == JAIL_MAXID) {
			mtx_unlock(&allprison_mtx);
			mtx_destroy(&pr->pr_mtx);
			free(pr, M_PRISON);
			return EAGAIN;
		}
		if (++tryprid > JAIL_MAXID)
			tryprid = 1;
	}
	pr->pr_id = lastprid = tryprid;
	LIST_INSERT_HEAD(&allprison, pr, pr_list);
	prisoncount++;
	mtx_unlock(&allprison_mtx);
	*prp = pr;
	return 0;
}

// Moves the calling process into jail jid: its root directory becomes the
// jail's root and its credential points at the jail.
static int kern_jail_attach(struct thread *td, int jid)
{
	int error = priv_check(td, PRIV_JAIL_ATTACH);
	if (error != 0)
		return error;
	mtx_lock(&allprison_mtx);
	struct prison *pr = prison_find_locked(jid);
	if (pr == nullptr) {
		mtx_unlock(&allprison_mtx);
		return EINVAL;
	}
	// The reference is taken before the list lock is dropped, so the jail cannot go away while the
	// directory changes below are made.
	mtx_lock(&pr->pr_mtx);
	pr->pr_ref++;
	mtx_unlock(&pr->pr_mtx);
	mtx_unlock(&allprison_mtx);

	struct vnode *root = pr->pr_root;
	vn_lock(root, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	error = change_dir(root, td);
	if (error == 0)
		error = mac_check_vnode_chroot(td->td_ucred, root);
	VOP_UNLOCK(root, 0, td);
	if (error == 0)
		error = change_root(root, td);
	if (error != 0) {
		prison_free(pr);
		return error;
	}
	struct proc *p = td->td_proc;
	// Allocated before the process lock is taken, since crget may sleep.
	struct ucred *newcred = crget();
	PROC_LOCK(p);
	struct ucred *oldcred = p->p_ucred;
	setsugid(p);
	// The copy takes its own reference to the old jail, if there was one; that is dropped before
	// cr_prison is overwritten.
	crcopy(newcred, oldcred);
	// The reference taken above becomes the credential's.
	if (newcred->cr_prison != nullptr)
		prison_free(newcred->cr_prison);
	newcred->cr_prison = pr;
	p->p_ucred = newcred;
	PROC_UNLOCK(p);
	crfree(oldcred);
	// Brings the thread's own credential pointer into line with the process's new one.
	cred_update_thread(td);
	return 0;
}

int sys_jail_attach(struct thread *td, struct jail_attach_args *uap)
{
	return kern_jail_attach(td, (int)uap->jid);
}

int sys_jail(struct thread *td, struct jail_args *uap)
{
	struct jail_user j;
	int error = copyin(uap->jail, &j, sizeof(j));
	if (error != 0)
		return error;
	if (j.version != 0)
		return EINVAL;
	char *path = (char *)malloc(JAIL_PATHLEN, M_TEMP, M_WAITOK);
	char *host = (char *)malloc(JAIL_HOSTLEN, M_TEMP, M_WAITOK);
	struct vnode *root = nullptr;
	struct prison *pr = nullptr;
	size_t done;
	if ((error = copyinstr(j.path, path, JAIL_PATHLEN, &done)) != 0)
		goto out;
	{
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, td);
		if ((error = namei(&nd)) != 0)
			goto out;
		// Frees just the path buffer; the vnode reference that namei returned is kept in root.
		NDFREE(&nd, NDFREE_PATHBUFONLY);
		root = nd.ni_vp;
	}
	if ((error = copyinstr(j.hostname, host, JAIL_HOSTLEN, &done)) != 0)
		goto out;
	if ((error = prison_create(path, host, j.ip_number, &pr)) != 0)
		goto out;
	// The vnode reference now belongs to the jail. Clearing root keeps the exit path from
	// releasing it a second time.
	pr->pr_root = root;
	root = nullptr;
	error = kern_jail_attach(td, pr->pr_id);
	if (error == 0)
		td->td_retval[0] = pr->pr_id;
	// The creation's reference: a failed attach leaves none and the
	// jail goes, its root with it.
	prison_free(pr);
out:
	if (root != nullptr)
		vrele(root);
	free(path, M_TEMP);
	free(host, M_TEMP);
	return error;
}

// Whether a mount-on path lies at or below the jail's path.
static bool prison_path_covers(const struct prison *pr, const char *path)
{
	size_t len = strlen(pr->pr_path);
	// The character after the prefix must end the name or a component: for the jail path /jails/a,
	// /jails/a/usr is covered and /jails/ab is not.
	return strncmp(path, pr->pr_path, len) == 0 && (path[len] == '\0' || path[len] == '/');
}

static bool prison_holds_root(const struct prison *pr, const struct mount *mp)
{
	return pr->pr_root != nullptr && pr->pr_root->v_mount == mp;
}

int prison_canseemount(struct ucred *cred, struct mount *mp)
{
	if (!jailed(cred) || jail_enforce_statfs == 0)
		return 0;
	struct prison *pr = cred->cr_prison;
	if (prison_holds_root(pr, mp))
		return 0;
	if (jail_enforce_statfs == 2)
		return ENOENT;
	// A path of "/" needs its own test, because prison_path_covers would look for a slash right
	// after the prefix and reject /usr.
	if (strcmp(pr->pr_path, "/") == 0 || prison_path_covers(pr, mp->mnt_stat.f_mntonname))
		return 0;
	return ENOENT;
}

void prison_enforce_statfs(struct ucred *cred, struct mount *mp, struct statfs *sp)
{
	if (!jailed(cred) || jail_enforce_statfs == 0)
		return;
	struct prison *pr = cred->cr_prison;
	if (prison_canseemount(cred, mp) != 0) {
		// The whole field is cleared first, so that no tail of the real path stays behind the
		// shorter text.
		bzero(sp->f_mntonname, sizeof(sp->f_mntonname));
		strlcpy(sp->f_mntonname, "[restricted]", sizeof(sp->f_mntonname));
		return;
	}
	if (prison_holds_root(pr, mp)) {
		bzero(sp->f_mntonname, sizeof(sp->f_mntonname));
		strlcpy(sp->f_mntonname, "/", sizeof(sp->f_mntonname));
		return;
	}
	if (strcmp(pr->pr_path, "/") == 0)
		return;
	// Strips the jail's path from the front, relying on sp to hold the same name as the mount.
	// With /jails/a, a mount on /jails/a/usr is shown as /usr, and one on /jails/a itself leaves
	// nothing and becomes "/". The copy in rest is needed because source and destination lie in
	// the same field.
	size_t len = strlen(pr->pr_path);
	char rest[MNAMELEN];
	strlcpy(rest, sp->f_mntonname + len, sizeof(rest));
	bzero(sp->f_mntonname, sizeof(sp->f_mntonname));
	strlcpy(sp->f_mntonname, rest[0] != '\0' ? rest : "/", sizeof(sp->f_mntonname));
}

static int sysctl_jail_jailed(SYSCTL_HANDLER_ARGS)
{
	// A request that carries no thread reads as 0, not jailed.
	int injail = req->td != nullptr && jailed(req->td->td_ucred);
	return SYSCTL_OUT(req, &injail, sizeof(injail));
}

SYSCTL_NODE(_security, OID_AUTO, jail, CTLFLAG_RW, nullptr, "Jail rules");
SYSCTL_PROC(_security_jail, OID_AUTO, jailed, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_jail_jailed, "I",
    "Process in jail?");
SYSCTL_INT(_security_jail, OID_AUTO, set_hostname_allowed, CTLFLAG_RW, &jail_set_hostname_allowed, 0,
    "Processes in jail can set their hostnames");
SYSCTL_INT(_security_jail, OID_AUTO, chflags_allowed, CTLFLAG_RW, &jail_chflags_allowed, 0,
    "Processes in jail can alter system file flags");
SYSCTL_INT(_security_jail, OID_AUTO, allow_raw_sockets, CTLFLAG_RW, &jail_allow_raw_sockets, 0,
    "Prison root can create raw sockets");
SYSCTL_INT(_security_jail, OID_AUTO, enforce_statfs, CTLFLAG_RW, &jail_enforce_statfs, 0,
    "Processes in jail cannot see all mounted file systems");
