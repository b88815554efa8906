#ifndef _SYS_UCRED_H_
#define _SYS_UCRED_H_

// Credentials: reference-counted user and group identities, never changed
// while shared. An identity change builds a new credential from a copy and
// swaps it into the process under the process lock.
#include "sys/types.h"

struct uidinfo;
struct prison;
struct label;

inline constexpr int NGROUPS = 16;
inline constexpr int MAXLOGNAME = 65;           // login name with its terminator

struct ucred {
	u_int cr_ref;
	uid_t cr_uid;                   // effective
	uid_t cr_ruid;                  // real
	uid_t cr_svuid;
	short cr_ngroups;
	gid_t cr_groups[NGROUPS];       // [0] is the effective gid
	gid_t cr_rgid;
	gid_t cr_svgid;
	struct uidinfo *cr_uidinfo;
	struct uidinfo *cr_ruidinfo;
	struct prison *cr_prison;
	struct label *cr_label;         // MAC label
	struct mtx *cr_mtxp;            // from the sleep mutex pool, by address
};

// The exported credential: 80 bytes on the wire.
inline constexpr uint32_t XUCRED_VERSION = 0;
inline constexpr size_t XUCRED_SIZE = 80;
struct xucred {
	uint32_t cr_version;
	uint32_t cr_uid;
	int16_t cr_ngroups;
	uint32_t cr_groups[NGROUPS];
};

struct thread;
struct proc;

struct ucred *crget(void);
struct ucred *crhold(struct ucred *cr);
void crfree(struct ucred *cr);
int crshared(struct ucred *cr);
void crcopy(struct ucred *dest, struct ucred *src);
struct ucred *crdup(struct ucred *cr);
void cred_update_thread(struct thread *td);
void cru2x(struct ucred *cr, struct xucred *xcr);
// The wire form, little-endian, field by field, padding and the reserved
// word zeroed.
void xucred_encode(const struct xucred *xcr, uint8_t out[XUCRED_SIZE]);

void change_euid(struct ucred *newcred, struct uidinfo *euip);
void change_ruid(struct ucred *newcred, struct uidinfo *ruip);
void change_svuid(struct ucred *newcred, uid_t svuid);
void change_egid(struct ucred *newcred, gid_t egid);
void change_rgid(struct ucred *newcred, gid_t rgid);
void change_svgid(struct ucred *newcred, gid_t svgid);
void setsugid(struct proc *p);
int groupmember(gid_t gid, struct ucred *cred);

#endif
