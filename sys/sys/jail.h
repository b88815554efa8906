#ifndef _SYS_JAIL_H_
#define _SYS_JAIL_H_

// Jails: a credential that points at a jail stays confined to it, and so
// does every credential derived from it. Only what the privilege and
// process checks need: the record, its references and the jail's list of
// privileges, and the jail and jail_attach calls that make a jail and move
// a process into it (its root directory becomes the jail's root).
#include "sys/mutex.h"
#include "sys/taskqueue.h"
#include "sys/queue.h"
#include "sys/types.h"

struct ucred;

inline constexpr int JAIL_MAXID = 999998;
inline constexpr size_t JAIL_PATHLEN = 1024;
inline constexpr size_t JAIL_HOSTLEN = 256;

struct prison {
	LIST_ENTRY(prison) pr_list;     // in allprison
	int32_t pr_id;                  // 1 to JAIL_MAXID
	int pr_ref;
	char pr_path[JAIL_PATHLEN];
	struct vnode *pr_root;          // held for the jail's life; null for one made without jail()
	char pr_host[JAIL_HOSTLEN];
	uint32_t pr_ip;                 // host byte order
	void *pr_linux;                 // released at teardown when set; nothing sets it
	int32_t pr_securelevel;
	struct mtx pr_mtx;              // "jail mutex": the count and the host name
	struct task pr_task;            // the teardown that releases the root
};

// jail(2)'s record as user space lays it out.
struct jail_user {
	uint32_t version;               // 0
	uvaddr_t path;
	uvaddr_t hostname;
	uint32_t ip_number;             // host byte order
};
static_assert(sizeof(struct jail_user) == 16, "jail record layout");

struct jail_args {
	uvaddr_t jail;
};
struct jail_attach_args {
	register_t jid;
};
struct thread;
int sys_jail(struct thread *td, struct jail_args *uap);
int sys_jail_attach(struct thread *td, struct jail_attach_args *uap);

LIST_HEAD(prisonlist, prison);
extern struct prisonlist allprison;
extern int prisoncount;
extern int lastprid;
extern struct mtx allprison_mtx;

extern int jail_chflags_allowed;
extern int jail_set_hostname_allowed;   // security.jail.set_hostname_allowed
extern int jail_allow_raw_sockets;
extern int jail_enforce_statfs;        // security.jail.enforce_statfs

int jailed(struct ucred *cred);
// A local address a jailed credential binds (network order unless order is
// non-zero): 0.0.0.0 and 127.0.0.1 become the jail's address. 0 when the
// (rewritten) address may be bound, 1 when the jail refuses it.
int prison_ip(struct ucred *cred, int order, uint32_t *addr);
// The jail's address, host order.
uint32_t prison_getip(struct ucred *cred);
// A destination of a jailed credential (network order unless order is
// non-zero): 127.0.0.1 becomes the jail's address. 0 for an unjailed
// credential, else 1.
int prison_remote_ip(struct ucred *cred, int order, uint32_t *addr);
void prison_hold(struct prison *pr);
void prison_free(struct prison *pr);
// ESRCH when cred is jailed and other is not in the same jail.
int prison_check(struct ucred *cred, struct ucred *other);
// 0 for an unjailed credential; for a jailed one 0 when the privilege is on
// the jail's list, else EPERM.
int prison_priv_check(struct ucred *cred, int priv);
// The record and id part of jail(): a new jail on the list with one
// reference, held by the caller; its secure level is the global one. 0 or
// EAGAIN when every id is in use.
int prison_create(const char *path, const char *host, uint32_t ip, struct prison **prp);
// The mounts a jailed credential may see (0, else ENOENT) and the mount-on
// name it is shown in a status record, as security.jail.enforce_statfs
// says: 0 all as they are, 1 those below the jail's path with the path cut
// off, 2 only the one holding the jail's root, as "/".
struct mount;
struct statfs;
int prison_canseemount(struct ucred *cred, struct mount *mp);
void prison_enforce_statfs(struct ucred *cred, struct mount *mp, struct statfs *sp);

#endif
