// The ACL system calls through the real entry: the record layouts each
// type takes, the checks made before and after the file system is asked,
// and what a file system without ACLs answers. A file of the tests' file
// system gets a vector that keeps one ACL, to show what goes in and out.
#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_user.h"

namespace {

struct acl kt_kept;
int kt_kept_type = -1, kt_sets, kt_deletes;

int kt_getacl(void *ap)
{
	struct vop_getacl_args *a = (struct vop_getacl_args *)ap;
	kt_kept_type = a->a_type;
	memcpy(a->a_aclp, &kt_kept, sizeof(kt_kept));
	return 0;
}

int kt_setacl(void *ap)
{
	struct vop_setacl_args *a = (struct vop_setacl_args *)ap;
	kt_kept_type = a->a_type;
	if (a->a_aclp == nullptr)
		kt_deletes++;
	else {
		memcpy(&kt_kept, a->a_aclp, sizeof(kt_kept));
		kt_sets++;
	}
	return 0;
}

int kt_aclcheck(void *ap)
{
	struct vop_aclcheck_args *a = (struct vop_aclcheck_args *)ap;
	kt_kept_type = a->a_type;
	return acl_posix1e_check((struct acl *)a->a_aclp);
}

struct vop_vector kt_acl_vector;

uvaddr_t kt_ustr(const char *s)
{
	uvaddr_t u = kt_umem(strlen(s) + 1);
	copyout(s, u, strlen(s) + 1);
	return u;
}

void kt_base_acl(struct acl *a, uint32_t n)
{
	memset(a, 0, sizeof(*a));
	a->max_entries = ACL_MAX_ENTRIES;
	a->entry_count = n;
	for (uint32_t i = 0; i < n; i++) {
		a->entries[i].ae_tag = i == 0 ? ACL_USER_OBJ : i == 1 ? ACL_GROUP_OBJ : i == 2 ? ACL_OTHER : ACL_USER;
		a->entries[i].ae_id = i < 3 ? ACL_UNDEFINED_ID : 1000 + i;
		a->entries[i].ae_perm = i % 8;
	}
}

}  // namespace

KTEST(AclCalls, RecordsInAndOutAndTheirChecks)
{
	struct mount *mp;
	struct vnode *root = ktfs_make_root(&mp);
	struct ktfs_node *np = ktfs_add(mp, ktfs_root_node(mp), "f", VREG);
	ktfs_add(mp, ktfs_root_node(mp), "plain", VREG);
	ktfs_add(mp, ktfs_root_node(mp), "l", VLNK, "f");
	struct vnode *vp;
	KT_ASSERT_EQ(ktfs_vget(mp, np, 0, &vp), 0);
	kt_acl_vector = {};
	kt_acl_vector.vop_default = vp->v_op;
	kt_acl_vector.vop_getacl = kt_getacl;
	kt_acl_vector.vop_setacl = kt_setacl;
	kt_acl_vector.vop_aclcheck = kt_aclcheck;
	struct vop_vector *saved = vp->v_op;
	vp->v_op = &kt_acl_vector;

	uvaddr_t f = kt_ustr("/f"), plain = kt_ustr("/plain"), link = kt_ustr("/l"), none = kt_ustr("/none");
	uvaddr_t ubuf = kt_umem(sizeof(struct acl));
	struct acl *k = (struct acl *)malloc(sizeof(*k), M_TEMP, M_WAITOK | M_ZERO);

	// Set in the current layout: the file system gets the record whole.
	kt_base_acl(k, 5);
	copyout(k, ubuf, sizeof(*k));
	KT_EXPECT_EQ(kt_sc(SYS___acl_set_file, {(register_t)f, ACL_TYPE_ACCESS, (register_t)ubuf}), 0);
	KT_EXPECT_EQ(kt_sets, 1);
	KT_EXPECT_EQ(kt_kept.entry_count, 5u);
	KT_EXPECT_EQ(kt_kept.entries[4].ae_id, 1004u);
	// The old types reach the file system as the new ones.
	KT_EXPECT_EQ(kt_sc(SYS___acl_delete_file, {(register_t)f, ACLTYPE_OLD_DEFAULT}), 0);
	KT_EXPECT_EQ(kt_deletes, 1);
	KT_EXPECT_EQ(kt_kept_type, ACL_TYPE_DEFAULT);

	// A current record must say 254: a set is refused before the file
	// system is asked, a get after.
	k->max_entries = 253;
	copyout(k, ubuf, sizeof(*k));
	KT_EXPECT_EQ(kt_sc(SYS___acl_set_file, {(register_t)f, ACL_TYPE_ACCESS, (register_t)ubuf}), EINVAL);
	KT_EXPECT_EQ(kt_sets, 1);
	kt_kept_type = -1;
	KT_EXPECT_EQ(kt_sc(SYS___acl_get_file, {(register_t)f, ACL_TYPE_ACCESS, (register_t)ubuf}), EINVAL);
	KT_EXPECT_EQ(kt_kept_type, ACL_TYPE_ACCESS);
	k->max_entries = ACL_MAX_ENTRIES;
	copyout(k, ubuf, sizeof(*k));
	KT_EXPECT_EQ(kt_sc(SYS___acl_get_file, {(register_t)f, ACL_TYPE_ACCESS, (register_t)ubuf}), 0);
	struct acl back;
	copyin(ubuf, &back, sizeof(back));
	KT_EXPECT_EQ(back.entry_count, 5u);
	KT_EXPECT_EQ(back.entries[3].ae_id, 1003u);

	// The old layout: 32 entries go out, 33 do not; in, a count past 32
	// is refused.
	kt_base_acl(&kt_kept, 32);
	KT_EXPECT_EQ(kt_sc(SYS___acl_get_file, {(register_t)f, ACLTYPE_OLD_ACCESS, (register_t)ubuf}), 0);
	struct old_acl old;
	copyin(ubuf, &old, sizeof(old));
	KT_EXPECT_EQ(old.entry_count, 32);
	KT_EXPECT_EQ(old.entries[31].ae_id, 1031u);
	KT_EXPECT_EQ(old.entries[31].ae_perm, (uint16_t)(31 % 8));
	kt_base_acl(&kt_kept, 33);
	KT_EXPECT_EQ(kt_sc(SYS___acl_get_file, {(register_t)f, ACLTYPE_OLD_ACCESS, (register_t)ubuf}), EINVAL);
	// What a file system says past the record's room is not handed out.
	kt_kept.entry_count = 4000;
	KT_EXPECT_EQ(kt_sc(SYS___acl_get_file, {(register_t)f, ACLTYPE_OLD_ACCESS, (register_t)ubuf}), EINVAL);
	copyout(k, ubuf, sizeof(*k));
	KT_EXPECT_EQ(kt_sc(SYS___acl_get_file, {(register_t)f, ACL_TYPE_ACCESS, (register_t)ubuf}), EINVAL);

	old.entry_count = 3;
	old.entries[0] = {ACL_USER_OBJ, 0, 7, 0};
	old.entries[1] = {ACL_GROUP_OBJ, 0, 5, 0};
	old.entries[2] = {ACL_OTHER, 0, 4, 0};
	copyout(&old, ubuf, sizeof(old));
	KT_EXPECT_EQ(kt_sc(SYS___acl_set_file, {(register_t)f, ACLTYPE_OLD_ACCESS, (register_t)ubuf}), 0);
	KT_EXPECT_EQ(kt_kept.max_entries, 254u);
	KT_EXPECT_EQ(kt_kept.entry_count, 3u);
	KT_EXPECT_EQ(kt_kept.entries[1].ae_perm, 5u);
	KT_EXPECT_EQ(kt_kept.entries[3].ae_tag, 0u);
	KT_EXPECT_EQ(kt_sc(SYS___acl_aclcheck_file, {(register_t)f, ACLTYPE_OLD_ACCESS, (register_t)ubuf}), 0);
	for (int32_t bad : {33, -1}) {
		old.entry_count = bad;
		copyout(&old, ubuf, sizeof(old));
		KT_EXPECT_EQ(kt_sc(SYS___acl_set_file, {(register_t)f, ACLTYPE_OLD_ACCESS, (register_t)ubuf}), EINVAL);
		KT_EXPECT_EQ(kt_sc(SYS___acl_aclcheck_file, {(register_t)f, ACLTYPE_OLD_ACCESS, (register_t)ubuf}), EINVAL);
	}
	// The check is the file system's: here the generic one.
	kt_base_acl(k, 4);
	copyout(k, ubuf, sizeof(*k));
	KT_EXPECT_EQ(kt_sc(SYS___acl_aclcheck_file, {(register_t)f, ACL_TYPE_ACCESS, (register_t)ubuf}), EINVAL);

	// Links: followed by the file calls, not by the link calls.
	kt_kept_type = -1;
	KT_EXPECT_EQ(kt_sc(SYS___acl_delete_file, {(register_t)link, ACL_TYPE_ACCESS}), 0);
	KT_EXPECT_EQ(kt_kept_type, ACL_TYPE_ACCESS);
	KT_EXPECT_EQ(kt_sc(SYS___acl_delete_link, {(register_t)link, ACL_TYPE_ACCESS}), EOPNOTSUPP);
	KT_EXPECT_EQ(kt_sc(SYS___acl_get_link, {(register_t)link, ACL_TYPE_ACCESS, (register_t)ubuf}), EOPNOTSUPP);

	// A file system without ACLs, a missing name, a bad descriptor, a
	// record outside the caller.
	struct {
		int code;
		register_t a0, type, a2;
		int want;
	} errs[] = {
		{SYS___acl_get_file, (register_t)plain, ACL_TYPE_ACCESS, (register_t)ubuf, EOPNOTSUPP},
		{SYS___acl_set_file, (register_t)plain, ACL_TYPE_DEFAULT, (register_t)ubuf, EOPNOTSUPP},
		{SYS___acl_aclcheck_link, (register_t)plain, ACL_TYPE_ACCESS, (register_t)ubuf, EOPNOTSUPP},
		{SYS___acl_delete_file, (register_t)plain, ACL_TYPE_ACCESS, 0, EOPNOTSUPP},
		{SYS___acl_get_file, (register_t)none, ACL_TYPE_ACCESS, (register_t)ubuf, ENOENT},
		{SYS___acl_set_link, (register_t)none, ACL_TYPE_ACCESS, (register_t)ubuf, ENOENT},
		{SYS___acl_get_fd, 99, ACL_TYPE_ACCESS, (register_t)ubuf, EBADF},
		{SYS___acl_set_fd, -1, ACL_TYPE_ACCESS, (register_t)ubuf, EBADF},
		{SYS___acl_delete_fd, 99, ACL_TYPE_ACCESS, 0, EBADF},
		{SYS___acl_aclcheck_fd, 99, ACL_TYPE_ACCESS, (register_t)ubuf, EBADF},
		{SYS___acl_set_file, (register_t)f, ACL_TYPE_ACCESS, (register_t)0xfff00000u, EFAULT},
		{SYS___acl_get_file, (register_t)f, ACL_TYPE_ACCESS, (register_t)0xfff00000u, EFAULT},
	};
	for (auto &e : errs) {
		int got = kt_sc(e.code, {e.a0, e.type, e.a2});
		if (got != e.want)
			ktest_fail(__FILE__, __LINE__, "call %d: %d, not %d", e.code, got, e.want);
	}

	// By descriptor.
	register_t fd = -1;
	KT_ASSERT_EQ(kt_sc(SYS_open, {(register_t)f, 0, 0}, &fd), 0);
	kt_base_acl(k, 3);
	copyout(k, ubuf, sizeof(*k));
	int sets = kt_sets;
	KT_EXPECT_EQ(kt_sc(SYS___acl_set_fd, {fd, ACL_TYPE_ACCESS, (register_t)ubuf}), 0);
	KT_EXPECT_EQ(kt_sets, sets + 1);
	KT_EXPECT_EQ(kt_sc(SYS___acl_get_fd, {fd, ACL_TYPE_ACCESS, (register_t)ubuf}), 0);
	KT_EXPECT_EQ(kt_sc(SYS___acl_aclcheck_fd, {fd, ACL_TYPE_ACCESS, (register_t)ubuf}), 0);
	KT_EXPECT_EQ(kt_sc(SYS___acl_delete_fd, {fd, ACL_TYPE_ACCESS}), 0);
	KT_EXPECT_EQ(kt_sc(SYS_close, {fd}), 0);

	free(k, M_TEMP);
	vp->v_op = saved;
	vrele(vp);
	vrele(root);
}
