// Disk quotas of UFS: records of the quota files cached by (file, id),
// charged by block and inode changes against soft and hard limits with a
// grace period, and written back into their files. A library: a caller
// runs dqinit first.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"

// Keeps one shared, counted record for an id in a quota file, so inodes of the same owner or group
// charge the same numbers. quotaon opens the file and attaches records to inodes already open for
// writing. dqget finds or loads a record, chkdq and chkiq test and charge it through the inode's
// pointers, and dqsync writes it back when dqrele drops the last reference or qsync walks the
// mount. quotaoff detaches the records before the file closes. The hash table, the free list and
// the per-mount quota_state are shared by these paths, and QD_LOCKED marks a record whose file I/O
// is in progress.
MALLOC_DEFINE(M_DQUOT, "UFS quota", "UFS quota entries");

const char *const quotatypes[3] = { "user", "group", "undefined" };
int unprivileged_get_quota = 0;
SYSCTL_INT(_security_bsd, OID_AUTO, unprivileged_get_quota, CTLFLAG_RW, &unprivileged_get_quota, 0,
    "Unprivileged processes may retrieve quotas for other uids and gids");

// May stay null. dq_warn passes a line held in its own stack buffer, so a hook that keeps the text
// must copy it.
void (*quota_warn_hook)(const char *text);

namespace {

LIST_HEAD(dqhashhead, dquot);
struct dqhashhead *dqhashtbl;
u_long dqhash;
// Holds the records with no references, oldest release first. They stay in their hash buckets, so
// a later dqget can revive one without reading the file.
TAILQ_HEAD(dqfreehead, dquot) dqfreelist = TAILQ_HEAD_INITIALIZER(dqfreelist);
long numdquot;
// The number of records dqget allocates before it reuses free ones. It grows by DQUOTINC when the
// free list is empty, up to a bound set by desiredvnodes.
long desireddquot = 5;
constexpr long DQUOTINC = 5;

struct dqhashhead *dq_bucket(struct vnode *dqvp, uint32_t id)
{
	// dqhash is the mask hashinit returned, table size minus one, so the AND picks a valid bucket.
	// The low eight address bits are dropped because they differ little between allocated vnodes.
	return &dqhashtbl[(((uintptr_t)dqvp >> 8) + id) & dqhash];
}

bool dq_type_ok(int type) { return type >= 0 && type < MAXQUOTAS; }

// The record of (file, id) in its bucket, with one more reference.
struct dquot *dq_find(struct vnode *dqvp, uint32_t id)
{
	struct dquot *dq;
	LIST_FOREACH(dq, dq_bucket(dqvp, id), qd_hash_link) {
		// The file is compared through the mount's quota_state, as the record holds no vnode
		// pointer. This relies on a rule: a record in a bucket has a non-null qd_mount, and one
		// taken out for good has it set to null.
		if (dq->qd_id != id || dq->qd_mount->quota_state[dq->qd_type].qs_vp != dqvp)
			continue;
		// A record is on the free list exactly while its count is zero, so the first new reference
		// must unlink it before dqget could hand it to another id.
		if (dq->qd_refs == 0)
			TAILQ_REMOVE(&dqfreelist, dq, qd_free_link);
		dq->qd_refs++;
		return dq;
	}
	return nullptr;
}

void dq_wait(struct dquot *dq, int pri, const char *wmesg)
{
	// Tested again after each wakeup, since another thread may have locked the record before this
	// one ran. QD_WANTED is set each time because the holder clears it when it finishes.
	while (dq->qd_flags & QD_LOCKED) {
		dq->qd_flags |= QD_WANTED;
		(void)tsleep(dq, pri, wmesg, 0);
	}
}

// The record of id 0 holds the file's grace lengths: its grace fields
// never become ends.
void dq_start_grace(struct dquot *dq, int32_t *field, int32_t length)
{
	if (dq->qd_id != 0)
		*field = dq_grace_end(time_second, length);
}

void dq_warn(struct inode *ip, int type, const char *fmt, const char *text)
{
	char line[sizeof(((struct statfs *)nullptr)->f_mntonname) + 96];
	snprintf(line, sizeof(line), fmt, ip->ufsmount->mountp->mnt_stat.f_mntonname, quotatypes[type], text);
	if (quota_warn_hook != nullptr)
		quota_warn_hook(line);
	uprintf("%s", line);
}

int dq_privileged(struct thread *td) { return suser_cred(td->td_ucred, PRIV_ALLOWJAIL); }

// Every record cached for the quota file goes out of its bucket; none may
// still be referenced.
void dqflush(struct vnode *dqvp)
{
	// The bound is inclusive because dqhash is a mask: a table of 8 buckets has mask 7.
	for (u_long i = 0; i <= dqhash; i++) {
		struct dquot *dq, *next;
		for (dq = LIST_FIRST(&dqhashtbl[i]); dq != nullptr; dq = next) {
			// Read before the record is unlinked, so the walk does not depend on the links of a
			// removed entry.
			next = LIST_NEXT(dq, qd_hash_link);
			if (dq->qd_mount->quota_state[dq->qd_type].qs_vp != dqvp)
				continue;
			if (dq->qd_refs != 0)
				panic("dqflush: stray dquot");
			LIST_REMOVE(dq, qd_hash_link);
			// The record stays on the free list. The null mount tells dqget and dquninit that it
			// has left its bucket, so they do not unlink it again.
			dq->qd_mount = nullptr;
		}
	}
}

// Takes the next vnode of a walk exclusively; false when it could not be
// had (the walk starts again).
bool dq_take(struct mount *mp, struct vnode *vp, struct thread *td)
{
	// The vnode interlock is taken before the mount's is dropped, so the vnode is never without a
	// lock in between. vget consumes the vnode interlock, and the mount's is held again on return,
	// whether or not it succeeded.
	VI_LOCK(vp);
	MNT_IUNLOCK(mp);
	int error = vget(vp, (int)(LK_EXCLUSIVE | LK_INTERLOCK), td);
	MNT_ILOCK(mp);
	return error == 0;
}

bool dq_walkable(struct vnode *vp) { return vp->v_type != VNON && vp->v_type != VMARKER && vp->v_data != nullptr; }

} // namespace

// Adds a signed change and clamps instead of wrapping. Used 10 with change -25 gives 0; used
// UINT32_MAX - 5 with change 9 gives UINT32_MAX. A wrapped count would turn a small release into a
// huge usage.
uint32_t dq_count_add(uint32_t used, int64_t change)
{
	if (change < 0)
		return (int64_t)used + change < 0 ? 0 : (uint32_t)((int64_t)used + change);
	return change >= (int64_t)(UINT32_MAX - used) ? UINT32_MAX : used + (uint32_t)change;
}

int32_t dq_grace_end(int64_t now, int32_t length)
{
	// Summed in 64 bits so the addition cannot overflow before the clamp to the 32-bit field of
	// the record.
	int64_t end = now + length;
	return end > INT32_MAX ? INT32_MAX : end < INT32_MIN ? INT32_MIN : (int32_t)end;
}

// Builds a record from the bytes read and returns its initial flags. Bytes beyond got stay zero,
// so an id past the end of the file gets no usage and no limits. For an id other than 0, a zero
// grace field becomes an end counted from now; id 0 keeps its fields as lengths.
uint16_t dq_record_load(const uint8_t *bytes, size_t got, uint32_t id, int64_t now, int32_t blk_grace,
    int32_t ino_grace, struct quota_record *qr)
{
	*qr = {};
	memcpy(qr, bytes, got < sizeof(*qr) ? got : sizeof(*qr));
	uint16_t flags = 0;
	if (qr->qr_blk_hard == 0 && qr->qr_blk_soft == 0 && qr->qr_ino_hard == 0 && qr->qr_ino_soft == 0)
		flags |= QD_NOLIMITS;
	if (id != 0) {
		if (qr->qr_blk_grace == 0)
			qr->qr_blk_grace = dq_grace_end(now, blk_grace);
		if (qr->qr_ino_grace == 0)
			qr->qr_ino_grace = dq_grace_end(now, ino_grace);
	}
	return flags;
}

// Only positive lengths replace the caller's values, so a blank record 0 leaves the defaults set
// by quotaon.
void dq_grace_from_record(const struct quota_record *qr0, int32_t *blk_grace, int32_t *ino_grace)
{
	if (qr0->qr_blk_grace > 0)
		*blk_grace = qr0->qr_blk_grace;
	if (qr0->qr_ino_grace > 0)
		*ino_grace = qr0->qr_ino_grace;
}

// Decides without changing anything; dq_charge applies the verdict. With soft 100 and hard 120,
// used 95 plus 10 gives 105: allowed, and the grace starts. From 105, another 10 gives 115,
// allowed until the grace ends, while 15 gives 120 and is refused, because reaching the hard limit
// counts as exceeding it. A limit of 0 means none.
struct dq_verdict dq_limit_check(const struct quota_record *qr, uint16_t flags, enum dq_kind kind, int64_t change,
    int64_t now, bool owner_is_caller)
{
	bool blocks = kind == DQ_BLOCKS;
	uint32_t hard = blocks ? qr->qr_blk_hard : qr->qr_ino_hard;
	uint32_t soft = blocks ? qr->qr_blk_soft : qr->qr_ino_soft;
	uint32_t used = blocks ? qr->qr_blk_used : qr->qr_ino_used;
	int32_t grace = blocks ? qr->qr_blk_grace : qr->qr_ino_grace;
	uint16_t warned = blocks ? QD_BLKS_WARNED : QD_INODS_WARNED;
	int64_t n = (int64_t)used + change;
	dq_verdict v = {};
	if (hard != 0 && n >= hard) {
		// The warned flag keeps repeated failures from printing the same message. Only the message
		// depends on it and on the caller being the owner; the refusal does not.
		if (!(flags & warned) && owner_is_caller) {
			v.fmt = blocks ? "\n%s: write failed, %s disk limit reached%s\n" :
			    "\n%s: write failed, %s inode limit reached%s\n";
			v.text = "";
			v.set_flag = warned;
		}
		v.error = EDQUOT;
		return v;
	}
	if (soft != 0 && n >= soft) {
		// This charge is the one that crosses the soft limit, so it passes whatever the old grace
		// field says; that field may hold an end long past.
		if (used < soft) {
			v.start_grace = true;
			if (owner_is_caller) {
				v.fmt = "\n%s: warning, %s %s\n";
				v.text = blocks ? "disk quota exceeded" : "inode quota exceeded";
			}
			return v;
		}
		if (now > grace) {
			if (!(flags & warned) && owner_is_caller) {
				v.fmt = "\n%s: write failed, %s %s\n";
				v.text = blocks ? "disk quota exceeded for too long" : "inode quota exceeded for too long";
				v.set_flag = warned;
			}
			v.error = EDQUOT;
		}
	}
	return v;
}

void dqinit(void)
{
	dqhashtbl = (struct dqhashhead *)hashinit((int)desiredvnodes, M_DQUOT, &dqhash);
	TAILQ_INIT(&dqfreelist);
}

void dquninit(void)
{
	struct dquot *dq;
	// Only unreferenced records are reached here, so references must be dropped, as quotaoff does,
	// before the table is destroyed.
	while ((dq = TAILQ_FIRST(&dqfreelist)) != nullptr) {
		TAILQ_REMOVE(&dqfreelist, dq, qd_free_link);
		if (dq->qd_mount != nullptr)
			LIST_REMOVE(dq, qd_hash_link);
		free(dq, M_DQUOT);
		numdquot--;
	}
	hashdestroy(dqhashtbl, M_DQUOT, dqhash);
	dqhashtbl = nullptr;
}

// On success the caller owns one reference and must give it back with dqrele. vp is a vnode the
// caller holds locked, or null: if it is the quota file itself, the file is not locked a second
// time. EINVAL covers a bad type as well as quotas that are off or closing, which getinoquota
// relies on.
int dqget(struct vnode *vp, uint32_t id, struct ufsmount *ump, int type, struct dquot **dqp)
{
	*dqp = nullptr;
	if (!dq_type_ok(type))
		return EINVAL;
	struct quota_state *qs = &ump->quota_state[type];
	struct vnode *dqvp = qs->qs_vp;
	if (dqvp == nullptr || (qs->qs_flags & QS_CLOSING))
		return EINVAL;
	struct dquot *dq = dq_find(dqvp, id);
	if (dq != nullptr) {
		*dqp = dq;
		return 0;
	}
	// With 5 records all in use and a target of 5, the target becomes 10 and a sixth is allocated
	// below. At the upper bound it stops growing, and an empty free list then ends in EUSERS.
	if (TAILQ_EMPTY(&dqfreelist) && numdquot < MAXQUOTAS * (long)desiredvnodes)
		desireddquot += DQUOTINC;
	if (numdquot < desireddquot) {
		dq = (struct dquot *)malloc(sizeof(*dq), M_DQUOT, M_WAITOK | M_ZERO);
		numdquot++;
		// The allocation may have slept: someone may have loaded the
		// record meanwhile, and two copies of it would lose updates.
		struct dquot *other = qs->qs_vp == dqvp && !(qs->qs_flags & QS_CLOSING) ? dq_find(dqvp, id) : nullptr;
		if (other != nullptr || qs->qs_vp != dqvp || (qs->qs_flags & QS_CLOSING)) {
			// The unused record goes to the head so it is the next one reused, ahead of cached
			// records that may still be wanted. Its zeroed mount shows that it is in no bucket.
			TAILQ_INSERT_HEAD(&dqfreelist, dq, qd_free_link);
			if (other == nullptr)
				return EINVAL;
			*dqp = other;
			return 0;
		}
	} else {
		// The head is the record released longest ago, since dqrele appends at the tail.
		dq = TAILQ_FIRST(&dqfreelist);
		if (dq == nullptr) {
			tablefull("dquot");
			return EUSERS;
		}
		if (dq->qd_refs != 0 || (dq->qd_flags & QD_MODIFIED))
			panic("dqget: free dquot isn't");
		TAILQ_REMOVE(&dqfreelist, dq, qd_free_link);
		if (dq->qd_mount != nullptr)
			LIST_REMOVE(dq, qd_hash_link);
	}
	struct thread *td = curthread;
	if (vp != dqvp)
		vn_lock(dqvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	// Hashed before the read, marked QD_LOCKED, so a concurrent dqget for the same id finds this
	// record instead of loading a second copy.
	LIST_INSERT_HEAD(dq_bucket(dqvp, id), dq, qd_hash_link);
	dq->qd_refs = 1;
	dq->qd_flags = QD_LOCKED;
	dq->qd_id = id;
	dq->qd_mount = ump;
	dq->qd_type = (uint16_t)type;
	uint8_t raw[sizeof(quota_record)] = {};
	int resid = 0;
	// The file is an array indexed by id: id 3 starts three record sizes in. A short read is no
	// error here, as resid reports what is missing.
	int error = vn_rdwr(UIO_READ, dqvp, raw, (int)sizeof(raw), (off_t)id * (off_t)sizeof(quota_record),
	    UIO_SYSSPACE, IO_NODELOCKED, qs->qs_cred, nullptr, &resid, td);
	// An out-of-range remainder is treated as nothing read, which keeps the length given to
	// dq_record_load within raw.
	if (resid < 0 || resid > (int)sizeof(raw))
		resid = (int)sizeof(raw);
	if (vp != dqvp)
		VOP_UNLOCK(dqvp, 0, td);
	if (dq->qd_flags & QD_WANTED)
		wakeup(dq);
	dq->qd_flags = 0;
	if (error != 0) {
		LIST_REMOVE(dq, qd_hash_link);
		// Out of every bucket: a reuse must not unlink it twice.
		dq->qd_mount = nullptr;
		dqrele(vp, dq);
		return error;
	}
	dq->qd_flags = dq_record_load(raw, sizeof(raw) - (size_t)resid, id, time_second, qs->qs_blk_grace,
	    qs->qs_ino_grace, &dq->qd_record);
	*dqp = dq;
	return 0;
}

// Drops one reference; null is accepted, so callers can pass an empty inode slot. The last one
// writes a modified record back before it becomes reusable.
void dqrele(struct vnode *vp, struct dquot *dq)
{
	if (dq == nullptr)
		return;
	if (dq->qd_refs > 1) {
		dq->qd_refs--;
		return;
	}
	if (dq->qd_flags & QD_MODIFIED)
		(void)dqsync(vp, dq);
	// The count was left at 1 during dqsync, which may sleep, so the record could not be reused.
	// Someone may have found it meanwhile, hence the second test before it goes on the free list.
	if (--dq->qd_refs > 0)
		return;
	TAILQ_INSERT_TAIL(&dqfreelist, dq, qd_free_link);
}

// Writes the whole record at its id's offset if it is modified. As in dqget, vp tells whether the
// caller already holds the quota file's lock.
int dqsync(struct vnode *vp, struct dquot *dq)
{
	if (dq == nullptr)
		panic("dqsync: dquot");
	if (!(dq->qd_flags & QD_MODIFIED))
		return 0;
	struct quota_state *qs = &dq->qd_mount->quota_state[dq->qd_type];
	struct vnode *dqvp = qs->qs_vp;
	if (dqvp == nullptr)
		panic("dqsync: file");
	struct thread *td = curthread;
	struct mount *mp = nullptr;
	(void)vn_start_secondary_write(dqvp, &mp, V_WAIT);
	if (vp != dqvp)
		vn_lock(dqvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	while (dq->qd_flags & QD_LOCKED) {
		dq->qd_flags |= QD_WANTED;
		(void)tsleep(dq, PINOD + 2, "dqsync", 0);
		// Whoever held the record may have written it during the sleep. Then nothing is left to do
		// but undo the lock and the write start.
		if (!(dq->qd_flags & QD_MODIFIED)) {
			if (vp != dqvp)
				VOP_UNLOCK(dqvp, 0, td);
			vn_finished_secondary_write(mp);
			return 0;
		}
	}
	dq->qd_flags |= QD_LOCKED;
	int resid = 0;
	int error = vn_rdwr(UIO_WRITE, dqvp, &dq->qd_record, (int)sizeof(dq->qd_record),
	    (off_t)dq->qd_id * (off_t)sizeof(quota_record), UIO_SYSSPACE, IO_NODELOCKED, qs->qs_cred, nullptr, &resid,
	    td);
	// A partial write would leave a torn record in the file, so it is reported as an error.
	if (error == 0 && resid != 0)
		error = EIO;
	if (dq->qd_flags & QD_WANTED)
		wakeup(dq);
	// The modified mark goes even when the write failed: dqrele puts the record on the free list
	// next, and dqget panics on a modified record there.
	dq->qd_flags &= (uint16_t)~(QD_MODIFIED | QD_LOCKED | QD_WANTED);
	if (vp != dqvp)
		VOP_UNLOCK(dqvp, 0, td);
	vn_finished_secondary_write(mp);
	return error;
}

// Writes modified records by walking the mount's vnodes, since inodes are what refer to them. A
// record shared by several inodes is written at the first one, and its cleared mark makes the rest
// skip it.
int qsync(struct mount *mp)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	int i;
	for (i = 0; i < MAXQUOTAS; i++)
		if (ump->quota_state[i].qs_vp != nullptr)
			break;
	if (i == MAXQUOTAS)
		return 0;
	struct thread *td = curthread;
	struct vnode *mvp;
	MNT_ILOCK(mp);
again:
	for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		if (!dq_walkable(vp))
			continue;
		VI_LOCK(vp);
		MNT_IUNLOCK(mp);
		int error = vget(vp, (int)(LK_EXCLUSIVE | LK_INTERLOCK), td);
		MNT_ILOCK(mp);
		if (error != 0) {
			if (error == ENOENT) {
				__mnt_vnode_markerfree(&mvp, mp);
				goto again;
			}
			continue;
		}
		// Dropped because dqsync can sleep; the reference and lock from vget keep the vnode, and
		// the marker keeps the place in the walk.
		MNT_IUNLOCK(mp);
		for (i = 0; i < MAXQUOTAS; i++) {
			struct dquot *dq = VTOI(vp)->dquot[i];
			if (dq != nullptr && (dq->qd_flags & QD_MODIFIED))
				(void)dqsync(vp, dq);
		}
		vput(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	return 0;
}

// Fills the empty slots only, so calling it again is cheap and takes no extra references. EINVAL
// means that type is not in use and is not passed on.
int getinoquota(struct inode *ip)
{
	struct ufsmount *ump = ip->ufsmount;
	struct vnode *vp = ip->vnode;
	int error;
	if (ip->dquot[USRQUOTA] == nullptr &&
	    (error = dqget(vp, ip->uid, ump, USRQUOTA, &ip->dquot[USRQUOTA])) != 0 && error != EINVAL)
		return error;
	if (ip->dquot[GRPQUOTA] == nullptr &&
	    (error = dqget(vp, ip->gid, ump, GRPQUOTA, &ip->dquot[GRPQUOTA])) != 0 && error != EINVAL)
		return error;
	return 0;
}

namespace {

// The checks of a positive charge, type by type, then the charge itself.
int dq_charge(struct inode *ip, int64_t change, struct ucred *cred, int flags, enum dq_kind kind)
{
	bool blocks = kind == DQ_BLOCKS;
	// Forced charges and the superuser skip the limits but are still counted below.
	if (!(flags & QC_FORCE) && suser_cred(cred, 0) != 0) {
		for (int i = 0; i < MAXQUOTAS; i++) {
			struct dquot *dq = ip->dquot[i];
			if (dq == nullptr)
				continue;
			dq_verdict v =
			    dq_limit_check(&dq->qd_record, dq->qd_flags, kind, change, time_second, ip->uid == cred->cr_uid);
			if (v.start_grace) {
				struct quota_state *qs = &ip->ufsmount->quota_state[i];
				dq_start_grace(dq, blocks ? &dq->qd_record.qr_blk_grace : &dq->qd_record.qr_ino_grace,
				    blocks ? qs->qs_blk_grace : qs->qs_ino_grace);
			}
			if (v.fmt != nullptr)
				dq_warn(ip, i, v.fmt, v.text);
			dq->qd_flags |= v.set_flag;
			if (v.error != 0)
				return v.error;
		}
	}
	// A separate pass, so a refusal by the group's limits leaves the user's usage unchanged.
	for (int i = 0; i < MAXQUOTAS; i++) {
		struct dquot *dq = ip->dquot[i];
		if (dq == nullptr)
			continue;
		dq_wait(dq, PINOD + 1, blocks ? "chkdq2" : "chkiq2");
		struct quota_record *qr = &dq->qd_record;
		uint32_t &used = blocks ? qr->qr_blk_used : qr->qr_ino_used;
		uint32_t soft = blocks ? qr->qr_blk_soft : qr->qr_ino_soft;
		uint32_t n = dq_count_add(used, change);
		// Starts the grace for charges that skipped the checks too. A soft limit of 0 never
		// matches, since no unsigned count is below it.
		if (n >= soft && used < soft) {
			struct quota_state *qs = &ip->ufsmount->quota_state[i];
			dq_start_grace(dq, blocks ? &qr->qr_blk_grace : &qr->qr_ino_grace,
			    blocks ? qs->qs_blk_grace : qs->qs_ino_grace);
		}
		used = n;
		dq->qd_flags |= QD_MODIFIED;
	}
	return 0;
}

} // namespace

int chkdq(struct inode *ip, int64_t change, struct ucred *cred, int flags)
{
	if (change == 0)
		return 0;
	if (change < 0) {
		for (int i = 0; i < MAXQUOTAS; i++) {
			struct dquot *dq = ip->dquot[i];
			if (dq == nullptr)
				continue;
			dq_wait(dq, PINOD + 1, "chkdq1");
			dq->qd_record.qr_blk_used = dq_count_add(dq->qd_record.qr_blk_used, change);
			// Released blocks re-arm the warning, so the next refusal is printed again.
			dq->qd_flags &= (uint16_t)~QD_BLKS_WARNED;
			dq->qd_flags |= QD_MODIFIED;
		}
		return 0;
	}
	return dq_charge(ip, change, cred, flags, DQ_BLOCKS);
}

int chkiq(struct inode *ip, uint32_t change, struct ucred *cred, int flags)
{
	if (change == 0)
		return 0;
	return dq_charge(ip, (int64_t)change, cred, flags, DQ_INODES);
}

// Opens the file, publishes it in quota_state, loads the grace lengths and then attaches records
// to files being written. Any failure in the walk is undone through quotaoff.
int quotaon(struct thread *td, struct mount *mp, int type, uvaddr_t fname)
{
	int error = dq_privileged(td);
	if (error != 0)
		return error;
	if (!dq_type_ok(type))
		return EINVAL;
	struct ufsmount *ump = VFSTOUFS(mp);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_USERSPACE, (const char *)(uintptr_t)fname, td);
	int flags = (int)(FREAD | FWRITE);
	error = vn_open(&nd, &flags, 0, -1);
	if (error == EISDIR)
		return EACCES;   // not a regular file
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	// vn_open returns the vnode locked. It is released here because dqget and the walk below take
	// that lock themselves.
	VOP_UNLOCK(vp, 0, td);
	if (vp->v_type != VREG) {
		(void)vn_close(vp, (int)(FREAD | FWRITE), td->td_ucred, td);
		return EACCES;
	}
	struct quota_state *qs = &ump->quota_state[type];
	if (qs->qs_vp == vp) {
		// Already the type's file: keep the open it has, not a second.
		(void)vn_close(vp, (int)(FREAD | FWRITE), td->td_ucred, td);
		return 0;
	}
	// A type has one file at a time; the old one's records must be written and detached before
	// qs_vp changes.
	if (qs->qs_vp != nullptr)
		(void)quotaoff(td, mp, type);
	qs->qs_flags |= QS_OPENING;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_QUOTA;
	MNT_IUNLOCK(mp);
	vp->v_vflag |= VV_SYSTEM;
	qs->qs_vp = vp;
	qs->qs_cred = crhold(td->td_ucred);
	// Set before record 0 is read, so they remain in force if that read fails or holds no positive
	// length.
	qs->qs_blk_grace = QUOTA_DEFAULT_GRACE;
	qs->qs_ino_grace = QUOTA_DEFAULT_GRACE;
	struct dquot *dq;
	if (dqget(nullptr, 0, ump, type, &dq) == 0) {
		dq_grace_from_record(&dq->qd_record, &qs->qs_blk_grace, &qs->qs_ino_grace);
		dqrele(nullptr, dq);
	}
	struct vnode *mvp;
	MNT_ILOCK(mp);
again:
	for (struct vnode *nvp = __mnt_vnode_first(&mvp, mp); nvp != nullptr; nvp = __mnt_vnode_next(&mvp, mp)) {
		if (!dq_walkable(nvp))
			continue;
		if (!dq_take(mp, nvp, td)) {
			__mnt_vnode_markerfree(&mvp, mp);
			// Starting over is harmless: inodes already handled have their slots filled, and
			// getinoquota skips those.
			goto again;
		}
		MNT_IUNLOCK(mp);
		if (nvp->v_type != VNON && nvp->v_writecount > 0)
			error = getinoquota(VTOI(nvp));
		vput(nvp);
		MNT_ILOCK(mp);
		if (error != 0) {
			__mnt_vnode_markerfree(&mvp, mp);
			break;
		}
	}
	MNT_IUNLOCK(mp);
	qs->qs_flags &= (uint8_t)~QS_OPENING;
	if (error != 0)
		(void)quotaoff(td, mp, type);
	return error;
}

int quotaoff(struct thread *td, struct mount *mp, int type)
{
	int error = dq_privileged(td);
	if (error != 0)
		return error;
	if (!dq_type_ok(type))
		return EINVAL;
	struct ufsmount *ump = VFSTOUFS(mp);
	struct quota_state *qs = &ump->quota_state[type];
	struct vnode *qvp = qs->qs_vp;
	if (qvp == nullptr)
		return 0;
	// Set first, so dqget gives out no new references while the walk drops the existing ones; a
	// remaining reference would make dqflush panic.
	qs->qs_flags |= QS_CLOSING;
	struct vnode *mvp;
	MNT_ILOCK(mp);
again:
	for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		if (!dq_walkable(vp))
			continue;
		if (!dq_take(mp, vp, td)) {
			__mnt_vnode_markerfree(&mvp, mp);
			goto again;
		}
		MNT_IUNLOCK(mp);
		struct inode *ip = VTOI(vp);
		struct dquot *dq = ip->dquot[type];
		ip->dquot[type] = nullptr;
		dqrele(vp, dq);
		vput(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	// Must come while qs_vp still names the file, because dqflush recognises its records by that
	// pointer. The releases above need it too, for dqsync.
	dqflush(qvp);
	vn_lock(qvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	qvp->v_vflag &= ~VV_SYSTEM;
	VOP_UNLOCK(qvp, 0, td);
	error = vn_close(qvp, (int)(FREAD | FWRITE), td->td_ucred, td);
	qs->qs_vp = nullptr;
	crfree(qs->qs_cred);
	qs->qs_cred = nullptr;
	qs->qs_flags &= (uint8_t)~QS_CLOSING;
	int i;
	// The mount keeps its quota flag as long as another type still has a file.
	for (i = 0; i < MAXQUOTAS; i++)
		if (ump->quota_state[i].qs_vp != nullptr)
			break;
	if (i == MAXQUOTAS) {
		MNT_ILOCK(mp);
		mp->mnt_flag &= ~MF_QUOTA;
		MNT_IUNLOCK(mp);
	}
	return error;
}

int getquota(struct thread *td, struct mount *mp, uint32_t id, int type, uvaddr_t addr)
{
	struct ucred *cred = td->td_ucred;
	int error;
	switch (type) {
	case USRQUOTA:
		// A caller may read the record of its own uid freely; another id needs the sysctl or
		// privilege. The group case does the same by membership.
		if (cred->cr_uid != id && !unprivileged_get_quota && (error = dq_privileged(td)) != 0)
			return error;
		break;
	case GRPQUOTA:
		if (!groupmember(id, cred) && !unprivileged_get_quota && (error = dq_privileged(td)) != 0)
			return error;
		break;
	default:
		return EINVAL;
	}
	struct dquot *dq;
	error = dqget(nullptr, id, VFSTOUFS(mp), type, &dq);
	if (error != 0)
		return error;
	error = copyout(&dq->qd_record, addr, sizeof(dq->qd_record));
	dqrele(nullptr, dq);
	return error;
}

namespace {

// The limits or the usage of a record from the caller: the grace restarts
// on a crossing of a soft limit, the warned marks go once below it.
int dq_set(struct thread *td, struct mount *mp, uint32_t id, int type, uvaddr_t addr, bool limits)
{
	int error = dq_privileged(td);
	if (error != 0)
		return error;
	if (!dq_type_ok(type))
		return EINVAL;
	struct quota_record in;
	error = copyin(addr, &in, sizeof(in));
	if (error != 0)
		return error;
	struct ufsmount *ump = VFSTOUFS(mp);
	struct dquot *dq;
	error = dqget(nullptr, id, ump, type, &dq);
	if (error != 0)
		return error;
	dq_wait(dq, PINOD + 1, limits ? "setqta" : "setuse");
	struct quota_state *qs = &ump->quota_state[type];
	struct quota_record *qr = &dq->qd_record;
	// Edited as a copy, so setting limits keeps the current usage and setting usage keeps the
	// limits.
	struct quota_record nr = *qr;
	if (limits) {
		nr.qr_blk_hard = in.qr_blk_hard;
		nr.qr_blk_soft = in.qr_blk_soft;
		nr.qr_ino_hard = in.qr_ino_hard;
		nr.qr_ino_soft = in.qr_ino_soft;
		// For other ids the caller's grace fields are ignored, as theirs are ends worked out here.
		// Those of id 0 are lengths, which quotaon copies into quota_state.
		if (id == 0) {
			nr.qr_blk_grace = in.qr_blk_grace;
			nr.qr_ino_grace = in.qr_ino_grace;
		}
		// With 120 blocks used, lowering the soft limit from 200 to 100 starts a grace. Lowering
		// it from 110 to 100 does not: the user was already over, and the running end stays.
		if (nr.qr_blk_soft != 0 && qr->qr_blk_used >= nr.qr_blk_soft &&
		    (qr->qr_blk_soft == 0 || qr->qr_blk_used < qr->qr_blk_soft))
			dq_start_grace(dq, &nr.qr_blk_grace, qs->qs_blk_grace);
		if (nr.qr_ino_soft != 0 && qr->qr_ino_used >= nr.qr_ino_soft &&
		    (qr->qr_ino_soft == 0 || qr->qr_ino_used < qr->qr_ino_soft))
			dq_start_grace(dq, &nr.qr_ino_grace, qs->qs_ino_grace);
	} else {
		// Compared with the old usage before it is replaced: with soft 100, going from 80 to 150
		// starts a grace, going from 120 to 150 keeps the running one.
		if (qr->qr_blk_soft != 0 && qr->qr_blk_used < qr->qr_blk_soft && in.qr_blk_used >= qr->qr_blk_soft)
			dq_start_grace(dq, &nr.qr_blk_grace, qs->qs_blk_grace);
		if (qr->qr_ino_soft != 0 && qr->qr_ino_used < qr->qr_ino_soft && in.qr_ino_used >= qr->qr_ino_soft)
			dq_start_grace(dq, &nr.qr_ino_grace, qs->qs_ino_grace);
		nr.qr_blk_used = in.qr_blk_used;
		nr.qr_ino_used = in.qr_ino_used;
	}
	*qr = nr;
	if (qr->qr_blk_used < qr->qr_blk_soft)
		dq->qd_flags &= (uint16_t)~QD_BLKS_WARNED;
	if (qr->qr_ino_used < qr->qr_ino_soft)
		dq->qd_flags &= (uint16_t)~QD_INODS_WARNED;
	if (limits) {
		if (qr->qr_blk_hard == 0 && qr->qr_blk_soft == 0 && qr->qr_ino_hard == 0 && qr->qr_ino_soft == 0)
			dq->qd_flags |= QD_NOLIMITS;
		else
			dq->qd_flags &= (uint16_t)~QD_NOLIMITS;
	}
	// Set before dqrele, which writes the record at once if this was the last reference; otherwise
	// a later dqsync does.
	dq->qd_flags |= QD_MODIFIED;
	dqrele(nullptr, dq);
	return 0;
}

} // namespace

int setquota(struct thread *td, struct mount *mp, uint32_t id, int type, uvaddr_t addr)
{
	return dq_set(td, mp, id, type, addr, true);
}

int setuse(struct thread *td, struct mount *mp, uint32_t id, int type, uvaddr_t addr)
{
	return dq_set(td, mp, id, type, addr, false);
}
