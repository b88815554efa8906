// Quota files as a disk image holds them: each input is a quota file whose
// record of id 0 gives the grace lengths and whose other records (the last
// one possibly cut short) are loaded by the file's reader and then charged
// and credited, blocks and inodes, by the quota routines on a file owned
// by the record's id. Every charge answers 0 or EDQUOT; a refused one
// changes no count, an accepted one moves the counts by exactly its size
// (saturated) and, unless forced or by the superuser, never reaches a hard
// limit; the record of id 0 keeps its grace lengths; every warning is one
// line of its texts. A crash, a sanitizer report or a panic is a finding.
//
// Input: [1 byte: bits 0-1 who charges (superuser, the owner, someone
//        else), bit 2 force][the quota file, at most 256 records]
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"

namespace {

void fz_check(bool ok, const char *what)
{
	if (!ok)
		panic("fuzz_ufs_quota: %s", what);
}

void fz_heard(const char *text)
{
	size_t n = strlen(text);
	fz_check(n > 2 && n < 200 && text[0] == '\n' && text[n - 1] == '\n', "warning line");
	fz_check(strstr(text, "/quota: ") == text + 1, "warning's mount");
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	int who = data[0] & 3;
	int flags = (data[0] & 4) ? QC_FORCE : 0;
	const uint8_t *file = data + 1;
	size_t flen = size - 1;
	if (flen > 256 * sizeof(quota_record))
		flen = 256 * sizeof(quota_record);
	static struct mount mnt;
	strlcpy(mnt.mnt_stat.f_mntonname, "/quota", sizeof(mnt.mnt_stat.f_mntonname));
	static ufsmount ump;
	ump.mountp = &mnt;
	ump.fstype = 2;
	quota_warn_hook = fz_heard;

	// The record of id 0: the grace lengths, never changed by charges.
	quota_record r0;
	dq_record_load(file, flen, 0, time_second, QUOTA_DEFAULT_GRACE, QUOTA_DEFAULT_GRACE, &r0);
	int32_t bgrace = QUOTA_DEFAULT_GRACE, igrace = QUOTA_DEFAULT_GRACE;
	dq_grace_from_record(&r0, &bgrace, &igrace);
	fz_check(bgrace > 0 && igrace > 0, "grace length");
	for (int t = 0; t < MAXQUOTAS; t++) {
		ump.quota_state[t].qs_blk_grace = bgrace;
		ump.quota_state[t].qs_ino_grace = igrace;
	}
	static dquot zero;
	zero = {};
	zero.qd_record = r0;
	zero.qd_mount = &ump;

	struct ucred *cr = crget();
	for (size_t off = sizeof(quota_record); off < flen; off += sizeof(quota_record)) {
		uint32_t id = (uint32_t)(off / sizeof(quota_record));
		dquot dq = {};
		dq.qd_id = id;
		dq.qd_mount = &ump;
		dq.qd_flags = dq_record_load(file + off, flen - off, id, time_second, bgrace, igrace, &dq.qd_record);
		const quota_record &qr = dq.qd_record;
		fz_check(((qr.qr_blk_hard | qr.qr_blk_soft | qr.qr_ino_hard | qr.qr_ino_soft) == 0) ==
			((dq.qd_flags & QD_NOLIMITS) != 0), "no-limits mark");
		fz_check(qr.qr_blk_grace != 0 || (int64_t)time_second + bgrace == 0, "grace started");
		// The owner's record as user, the record of id 0 as group: a
		// charge must leave the lengths in it alone.
		static dinode_v2 din;
		inode in = {};
		in.ufsmount = &ump;
		in.dinode.v2 = &din;
		in.uid = id;
		in.gid = 0;
		in.dquot[USRQUOTA] = &dq;
		in.dquot[GRPQUOTA] = &zero;
		cr->cr_uid = who == 0 ? 0 : who == 1 ? id : id + 1;
		bool checked = who != 0 && flags == 0;
		// Changes from the record's own bytes: its counts' distances to
		// its limits, and the raw fields.
		int64_t changes[] = {
			(int64_t)qr.qr_blk_soft - qr.qr_blk_used, (int64_t)qr.qr_blk_hard - qr.qr_blk_used,
			(int64_t)(int32_t)qr.qr_ino_grace, (int64_t)qr.qr_ino_hard, -(int64_t)qr.qr_blk_used,
			(int64_t)qr.qr_blk_hard * 3 + 1,
		};
		for (int64_t ch : changes) {
			for (int kind = 0; kind < 2; kind++) {
				uint32_t before = kind == 0 ? qr.qr_blk_used : qr.qr_ino_used;
				uint32_t hard = kind == 0 ? qr.qr_blk_hard : qr.qr_ino_hard;
				int64_t c = kind == 1 && ch < 0 ? -ch : ch;
				if (kind == 1 && c > UINT32_MAX)
					c = UINT32_MAX;
				int error = kind == 0 ? chkdq(&in, c, cr, flags) : chkiq(&in, (uint32_t)c, cr, flags);
				uint32_t after = kind == 0 ? qr.qr_blk_used : qr.qr_ino_used;
				fz_check(error == 0 || error == EDQUOT, "answer");
				if (error != 0) {
					fz_check(checked && c > 0 && after == before, "refused charge");
					continue;
				}
				fz_check(after == dq_count_add(before, c), "count moved by the charge");
				if (checked && c > 0)
					fz_check(hard == 0 || after < hard, "charge through the hard limit");
			}
		}
		fz_check(zero.qd_record.qr_blk_grace == r0.qr_blk_grace && zero.qd_record.qr_ino_grace == r0.qr_ino_grace,
		    "grace lengths moved");
	}
	crfree(cr);
	quota_warn_hook = nullptr;
	return 0;
}
