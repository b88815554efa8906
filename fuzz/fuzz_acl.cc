// ACL records from user programs: each input is one record, current or
// old, in user memory, handed to the ACL calls on a file of the tests' file
// system whose vector keeps one ACL (set, check, get in both layouts, by
// path and by link), and to the generic check and the access decision
// over what the file system then holds. Every answer must be 0 or an errno
// of the calls; a crash, a sanitizer report or a panic is a finding.
//
// Input: [1 byte: type][1 byte: access mode bits][2 bytes: uid][rest: the
//        record, cut or padded with zeroes to its size]
#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sys/endian.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "tests/sys/kern/kt_testfs.cc"

namespace {

bool fz_ready;
uvaddr_t fz_user, fz_path, fz_link;
struct acl fz_kept;
struct vop_vector fz_vector;
struct vnode *fz_vp;

int fz_getacl(void *ap)
{
	memcpy(((struct vop_getacl_args *)ap)->a_aclp, &fz_kept, sizeof(fz_kept));
	return 0;
}

int fz_setacl(void *ap)
{
	struct vop_setacl_args *a = (struct vop_setacl_args *)ap;
	if (a->a_aclp != nullptr)
		memcpy(&fz_kept, a->a_aclp, sizeof(fz_kept));
	return 0;
}

int fz_aclcheck(void *ap) { return acl_posix1e_check((struct acl *)((struct vop_aclcheck_args *)ap)->a_aclp); }

void fz_setup(void)
{
	struct mount *mp;
	ktfs_make_root(&mp);
	struct ktfs_node *np = ktfs_add(mp, ktfs_root_node(mp), "f", VREG);
	ktfs_add(mp, ktfs_root_node(mp), "l", VLNK, "f");
	if (ktfs_vget(mp, np, 0, &fz_vp) != 0)
		panic("fuzz_acl: no file");
	fz_vector.vop_default = fz_vp->v_op;
	fz_vector.vop_getacl = fz_getacl;
	fz_vector.vop_setacl = fz_setacl;
	fz_vector.vop_aclcheck = fz_aclcheck;
	fz_vp->v_op = &fz_vector;
	if (hosted_user_alloc(sizeof(struct acl) + 64, &fz_user) != 0)
		panic("fuzz_acl: no user memory");
	fz_path = fz_user + sizeof(struct acl);
	fz_link = fz_path + 8;
	copyout("/f", fz_path, 3);
	copyout("/l", fz_link, 3);
	fz_ready = true;
}

int fz_call(int code, uvaddr_t path, int type)
{
	register_t a[3] = {(register_t)path, (register_t)type, (register_t)fz_user}, rv[2] = {};
	int error = syscall_enter(code, a, 3, rv);
	switch (error) {
	case 0: case EINVAL: case EOPNOTSUPP:
		return error;
	default:
		panic("fuzz_acl: call %d answered %d", code, error);
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	if (size < 4)
		return 0;
	int type = data[0] % 5;  // 4: not a type at all
	int acc = ((data[1] & 1) ? VEXEC : 0) | ((data[1] & 2) ? VWRITE : 0) | ((data[1] & 4) ? VREAD : 0) |
	    ((data[1] & 8) ? VADMIN : 0) | ((data[1] & 16) ? VAPPEND : 0);
	uid_t uid = le16dec(data + 2);
	uint8_t rec[sizeof(struct acl)] = {};
	memcpy(rec, data + 4, size - 4 < sizeof(rec) ? size - 4 : sizeof(rec));
	copyout(rec, fz_user, sizeof(rec));
	fz_call(SYS___acl_set_file, fz_path, type);
	copyout(rec, fz_user, sizeof(rec));
	fz_call(SYS___acl_aclcheck_link, fz_path, type);
	// What the file system holds, straight from the input too.
	if (data[1] & 0x80)
		memcpy(&fz_kept, rec, sizeof(rec));
	fz_call(SYS___acl_get_file, fz_link, type);
	fz_call(SYS___acl_get_file, fz_path, ACLTYPE_OLD_ACCESS);
	copyout(rec, fz_user, sizeof(rec));
	fz_call(SYS___acl_delete_link, fz_path, type);

	struct acl a;
	memcpy(&a, &fz_kept, sizeof(a));
	struct ucred *cr = crget();
	cr->cr_uid = uid;
	cr->cr_ngroups = 2;
	cr->cr_groups[0] = (gid_t)(uid ^ 1);
	cr->cr_groups[1] = 50;
	int privused;
	int error = vaccess_acl_posix1e((data[1] & 0x40) ? VDIR : VREG, 100, 50, &a, acc, cr, &privused);
	if (error != 0 && error != EACCES && error != EPERM)
		panic("fuzz_acl: the decision answered %d", error);
	if (acl_posix1e_check(&a) == 0) {
		mode_t m = acl_posix1e_acl_to_mode(&a);
		if (m & ~(mode_t)0777)
			panic("fuzz_acl: a mode past its bits");
		(void)acl_posix1e_newfilemode(0777, &a);
	}
	crfree(cr);
	return 0;
}
