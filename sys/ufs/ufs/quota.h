#ifndef _UFS_UFS_QUOTA_H_
#define _UFS_UFS_QUOTA_H_
// Per-user and per-group disk quotas: the record of the quota file, the
// cache of records and the routines that charge and set them.
#include <cstddef>

#include "sys/abi/quota.h"
#include "sys/queue.h"
#include "sys/types.h"

struct inode;
struct mount;
struct thread;
struct ucred;
struct ufsmount;
struct vnode;

inline constexpr int MAXQUOTAS = 2;
inline constexpr int USRQUOTA = 0;
inline constexpr int GRPQUOTA = 1;

inline constexpr uint16_t QD_LOCKED = 0x1;
inline constexpr uint16_t QD_WANTED = 0x2;
inline constexpr uint16_t QD_MODIFIED = 0x4;
inline constexpr uint16_t QD_NOLIMITS = 0x8;
inline constexpr uint16_t QD_BLKS_WARNED = 0x10;
inline constexpr uint16_t QD_INODS_WARNED = 0x20;

struct dquot {
	LIST_ENTRY(dquot) qd_hash_link;
	TAILQ_ENTRY(dquot) qd_free_link;
	uint16_t qd_flags;
	uint16_t qd_type;
	uint32_t qd_refs;
	uint32_t qd_id;
	struct ufsmount *qd_mount;     // null once flushed: in no bucket
	struct quota_record qd_record;
};

inline constexpr uint8_t QS_OPENING = 0x1;
inline constexpr uint8_t QS_CLOSING = 0x2;
inline constexpr int32_t QUOTA_DEFAULT_GRACE = 7 * 24 * 60 * 60;

// One per type in each UFS mount.
struct quota_state {
	struct vnode *qs_vp;           // the quota file, null while off
	struct ucred *qs_cred;         // of who turned the type on
	int32_t qs_blk_grace;          // grace lengths, seconds
	int32_t qs_ino_grace;
	uint8_t qs_flags;
};

inline constexpr int QC_FORCE = 0x1;

extern const char *const quotatypes[3];
extern int unprivileged_get_quota;

void dqinit(void);
void dquninit(void);
int dqget(struct vnode *vp, uint32_t id, struct ufsmount *ump, int type, struct dquot **dqp);
void dqrele(struct vnode *vp, struct dquot *dq);
int dqsync(struct vnode *vp, struct dquot *dq);
int qsync(struct mount *mp);
int getinoquota(struct inode *ip);
int chkdq(struct inode *ip, int64_t change, struct ucred *cred, int flags);
int chkiq(struct inode *ip, uint32_t change, struct ucred *cred, int flags);
int quotaon(struct thread *td, struct mount *mp, int type, uvaddr_t fname);
int quotaoff(struct thread *td, struct mount *mp, int type);
int getquota(struct thread *td, struct mount *mp, uint32_t id, int type, uvaddr_t addr);
int setquota(struct thread *td, struct mount *mp, uint32_t id, int type, uvaddr_t addr);
int setuse(struct thread *td, struct mount *mp, uint32_t id, int type, uvaddr_t addr);

// The record of id as read from the file: got bytes of it were there (the
// rest reads as zero), then the grace ends a record other than id 0 lacks
// are started from now. Answers the record's flags (QD_NOLIMITS or 0).
uint16_t dq_record_load(const uint8_t *bytes, size_t got, uint32_t id, int64_t now, int32_t blk_grace,
    int32_t ino_grace, struct quota_record *qr);
// The grace lengths of a type from the record of id 0: its positive
// fields replace the defaults.
void dq_grace_from_record(const struct quota_record *qr0, int32_t *blk_grace, int32_t *ino_grace);

// What a charge of change units against one record does, without the
// record's lock: 0 or EDQUOT, the warning to print (null: none) and the
// flag it sets, and whether the grace period starts. Units are sectors
// (blocks) or inodes.
struct dq_verdict {
	int error;
	const char *fmt;               // with the mount's path, the type's name, the text
	const char *text;
	uint16_t set_flag;
	bool start_grace;
};
enum dq_kind { DQ_BLOCKS, DQ_INODES };
struct dq_verdict dq_limit_check(const struct quota_record *qr, uint16_t flags, enum dq_kind kind, int64_t change,
    int64_t now, bool owner_is_caller);
// A count after a change: within 0 .. UINT32_MAX.
uint32_t dq_count_add(uint32_t used, int64_t change);
// now + length as a grace end: at most INT32_MAX.
int32_t dq_grace_end(int64_t now, int32_t length);

// Tests only: each warning's text as it is printed.
extern void (*quota_warn_hook)(const char *text);

#endif
