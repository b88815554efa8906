// Jails: the record, its references, the privileges a jailed credential
// may still use, and the security.jail nodes the checks read.
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

MALLOC_DEFINE(M_PRISON, "prison", "prison structures");

struct prisonlist allprison;
int prisoncount;
int lastprid;
struct mtx allprison_mtx;

int jail_chflags_allowed = 0;
int jail_allow_raw_sockets = 0;

static void init_prison(void *)
{
	mtx_init(&allprison_mtx, "allprison", nullptr, MTX_DEF);
	LIST_INIT(&allprison);
}
SYSINIT(prison, SI_SUB_INTRINSIC, SI_ORDER_ANY, init_prison, nullptr);

int jailed(struct ucred *cred) { return cred->cr_prison != nullptr; }

void prison_hold(struct prison *pr)
{
	mtx_lock(&pr->pr_mtx);
	KASSERT(pr->pr_ref > 0, ("prison_hold: jail %d has no references", pr->pr_id));
	pr->pr_ref++;
	mtx_unlock(&pr->pr_mtx);
}

// No root vnode to release yet, so the last reference tears the jail down
// at once rather than from the task queue.
void prison_free(struct prison *pr)
{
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
	if (pr->pr_linux != nullptr)
		free(pr->pr_linux, M_PRISON);
	mtx_destroy(&pr->pr_mtx);
	free(pr, M_PRISON);
}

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
	pr->pr_ref = 1;
	strlcpy(pr->pr_path, path, sizeof(pr->pr_path));
	strlcpy(pr->pr_host, host, sizeof(pr->pr_host));
	pr->pr_ip = ip;
	pr->pr_securelevel = securelevel;

	mtx_lock(&allprison_mtx);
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

static int sysctl_jail_jailed(SYSCTL_HANDLER_ARGS)
{
	int injail = req->td != nullptr && jailed(req->td->td_ucred);
	return SYSCTL_OUT(req, &injail, sizeof(injail));
}

SYSCTL_NODE(_security, OID_AUTO, jail, CTLFLAG_RW, nullptr, "Jail rules");
SYSCTL_PROC(_security_jail, OID_AUTO, jailed, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_jail_jailed, "I",
    "Process in jail?");
SYSCTL_INT(_security_jail, OID_AUTO, chflags_allowed, CTLFLAG_RW, &jail_chflags_allowed, 0,
    "Processes in jail can alter system file flags");
SYSCTL_INT(_security_jail, OID_AUTO, allow_raw_sockets, CTLFLAG_RW, &jail_allow_raw_sockets, 0,
    "Prison root can create raw sockets");

int jail_enforce_statfs = 2;
SYSCTL_INT(_security_jail, OID_AUTO, enforce_statfs, CTLFLAG_RW, &jail_enforce_statfs, 0,
    "Processes in jail cannot see all mounted file systems");

// The mount holding the jail's root, when the jail has one.
static struct mount *prison_root_mount(const struct prison *pr)
{
	return pr->pr_root != nullptr ? pr->pr_root->v_mount : nullptr;
}

static bool prison_path_is_root(const struct prison *pr) { return strcmp(pr->pr_path, "/") == 0; }

int prison_canseemount(struct ucred *cred, struct mount *mp)
{
	if (!jailed(cred) || jail_enforce_statfs == 0)
		return 0;
	struct prison *pr = cred->cr_prison;
	if (prison_root_mount(pr) == mp)
		return 0;
	if (jail_enforce_statfs == 2)
		return ENOENT;
	if (prison_path_is_root(pr))
		return 0;
	size_t len = strlen(pr->pr_path);
	const char *on = mp->mnt_stat.f_mntonname;
	if (strncmp(on, pr->pr_path, len) == 0 && (on[len] == '\0' || on[len] == '/'))
		return 0;
	return ENOENT;
}

void prison_enforce_statfs(struct ucred *cred, struct mount *mp, struct statfs *sp)
{
	if (!jailed(cred) || jail_enforce_statfs == 0)
		return;
	struct prison *pr = cred->cr_prison;
	char *on = sp->f_mntonname;
	if (prison_canseemount(cred, mp) != 0) {
		bzero(on, sizeof(sp->f_mntonname));
		strlcpy(on, "[restricted]", sizeof(sp->f_mntonname));
		return;
	}
	if (prison_root_mount(pr) == mp) {
		bzero(on, sizeof(sp->f_mntonname));
		strlcpy(on, "/", sizeof(sp->f_mntonname));
		return;
	}
	if (prison_path_is_root(pr))
		return;
	size_t len = strlen(pr->pr_path);
	char rest[MNAMELEN];
	strlcpy(rest, on + len, sizeof(rest));
	bzero(on, sizeof(sp->f_mntonname));
	strlcpy(on, rest[0] == '\0' ? "/" : rest, sizeof(sp->f_mntonname));
}
