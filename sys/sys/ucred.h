#ifndef _SYS_UCRED_H_
#define _SYS_UCRED_H_

// Credentials: what process creation needs of them. The identity system
// calls and the jail and MAC parts come with their own work.
#include "sys/types.h"

struct uidinfo;
struct prison;

inline constexpr int NGROUPS = 16;

struct ucred {
	u_int cr_ref;
	uid_t cr_uid;                   // effective
	uid_t cr_ruid;                  // real
	uid_t cr_svuid;
	short cr_ngroups;
	gid_t cr_groups[NGROUPS];
	gid_t cr_rgid;
	gid_t cr_svgid;
	struct uidinfo *cr_uidinfo;
	struct uidinfo *cr_ruidinfo;
	struct prison *cr_prison;
	struct mtx *cr_mtxp;            // from the sleep mutex pool, by address
};

struct thread;

struct ucred *crget(void);
struct ucred *crhold(struct ucred *cr);
void crfree(struct ucred *cr);
void crcopy(struct ucred *dest, struct ucred *src);
void cred_update_thread(struct thread *td);

#endif
