// Exports of mounted file systems and the public file system, over the
// tests' memory file system mounted at /mnt and /mnt2: sequences of export
// requests and what the check then answers, the public record's handle and
// index name, and what an unmount leaves of them.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_user.h"

namespace {

struct mount *kt_mount_at(const char *path)
{
	struct mount *mp;
	TAILQ_FOREACH_REVERSE(mp, &mountlist, mntlist, mnt_list) {
		if (strcmp(mp->mnt_stat.f_mntonname, path) == 0)
			return mp;
	}
	return nullptr;
}

int kt_unmount(const char *path)
{
	uvaddr_t u = kt_umem(strlen(path) + 1);
	copyout(path, u, strlen(path) + 1);
	return kt_sc(SYS_unmount, {(register_t)u, 0});
}

struct mount *kt_world(bool second = false)
{
	struct mount *rootmp;
	ktfs_make_root(&rootmp);
	ktfs_add(rootmp, ktfs_root_node(rootmp), "mnt", VDIR);
	ktfs_add(rootmp, ktfs_root_node(rootmp), "mnt2", VDIR);
	if (kt_nmount({"fstype", "ktfs", "fspath", "/mnt"}) != 0)
		return nullptr;
	if (second && kt_nmount({"fstype", "ktfs", "fspath", "/mnt2"}) != 0)
		return nullptr;
	return kt_mount_at("/mnt");
}

struct export_args kt_args(uint32_t flags, uint8_t addrlen = 0, uint32_t uid = 65534, int16_t ngroups = 1)
{
	struct export_args a = {};
	a.ex_flags = (int32_t)flags;
	a.ex_anon.cr_uid = uid;
	a.ex_anon.cr_ngroups = ngroups;
	for (int i = 0; i < XU_NGROUPS; i++)
		a.ex_anon.cr_groups[i] = 1000 + (uint32_t)i;
	a.ex_addrlen = addrlen;
	return a;
}

// The index-file name in user memory.
uint32_t kt_uname(const char *s)
{
	uvaddr_t u = kt_umem(strlen(s) + 1);
	copyout(s, u, strlen(s) + 1);
	return (uint32_t)u;
}

constexpr uint32_t EXP = MF_EXPORTED, DEF = MF_DEFEXPORTED, DEL = MF_DELEXPORT, PUB = MF_EXPUBLIC;
constexpr uint32_t EXPORT_BITS = EXP | DEF | PUB;
constexpr uint32_t RO = 0x10;  // a per-export bit, kept as given

struct kt_step {
	uint32_t flags;
	uint8_t addrlen;
	uint32_t uid;        // of the anonymous credential
	int16_t ngroups;
	uint32_t version;
	int error;
	uint32_t mnt_bits;   // of EXPORT_BITS, after the step
	int check;           // what the check answers after the step
	uint32_t check_uid;  // the anonymous user it then gives
};

struct kt_case {
	const char *name;
	std::initializer_list<kt_step> steps;
};

const kt_case kt_cases[] = {
	{"the default entry", {{EXP | RO, 0, 65534, 1, 0, 0, EXP | DEF, 0, 65534}}},
	{"a second default entry replaces the first",
	    {{EXP, 0, 65534, 1, 0, 0, EXP | DEF, 0, 65534}, {EXP | RO, 0, 77, 3, 0, 0, EXP | DEF, 0, 77}}},
	{"an address entry is not stored",
	    {{EXP, 16, 65534, 1, 0, 0, EXP, EACCES, 0}, {EXP, 232, 5, 1, 0, 0, EXP, EACCES, 0}}},
	{"an address entry beside the default one",
	    {{EXP, 0, 9, 1, 0, 0, EXP | DEF, 0, 9}, {EXP, 16, 10, 1, 0, 0, EXP | DEF, 0, 9}}},
	{"an address past 232 bytes", {{EXP, 233, 1, 1, 0, EINVAL, 0, EACCES, 0}}},
	{"a credential of another version", {{EXP, 0, 1, 1, 1, EINVAL, 0, EACCES, 0}}},
	{"a group count past the groups",
	    {{EXP, 0, 1, 17, 0, EINVAL, 0, EACCES, 0}, {EXP, 0, 1, -1, 0, EINVAL, 0, EACCES, 0},
		{EXP, 0, 1, 16, 0, 0, EXP | DEF, 0, 1}}},
	{"deleting an export that does not exist", {{DEL, 0, 0, 0, 0, ENOENT, 0, EACCES, 0}}},
	{"deleting the export",
	    {{EXP, 0, 4, 1, 0, 0, EXP | DEF, 0, 4}, {DEL, 0, 0, 0, 0, 0, 0, EACCES, 0},
		{DEL, 0, 0, 0, 0, ENOENT, 0, EACCES, 0}}},
	{"delete and export again in one request",
	    {{EXP, 0, 4, 1, 0, 0, EXP | DEF, 0, 4}, {DEL | EXP, 16, 5, 1, 0, 0, EXP, EACCES, 0}}},
	{"a bad request leaves the export as it was",
	    {{EXP, 0, 4, 1, 0, 0, EXP | DEF, 0, 4}, {DEL | EXP, 0, 5, 1, 7, EINVAL, EXP | DEF, 0, 4}}},
	{"flags without an export do nothing", {{RO, 0, 4, 1, 0, 0, 0, EACCES, 0}}},
	{"the public file system",
	    {{EXP | PUB, 0, 3, 1, 0, 0, EXP | DEF | PUB, 0, 3}, {DEL, 0, 0, 0, 0, 0, 0, EACCES, 0}}},
};

// A comparison that names the case and step it failed in.
#define KT_STEP_EQ(a, b)                                                                                  \
	do {                                                                                              \
		long kt_a_ = (long)(a), kt_b_ = (long)(b);                                                 \
		if (kt_a_ != kt_b_)                                                                       \
			ktest_fail(__FILE__, __LINE__, "%s, step %d: %s is %ld, not %ld", c.name, n, #a, kt_a_, kt_b_); \
	} while (0)

}  // namespace

KTEST(Export, RequestSequencesAndTheCheck)
{
	struct mount *mp = kt_world();
	KT_ASSERT_TRUE(mp != nullptr);
	for (const kt_case &c : kt_cases) {
		int n = 0;
		for (const kt_step &s : c.steps) {
			struct export_args a = kt_args(s.flags, s.addrlen, s.uid, s.ngroups);
			a.ex_anon.cr_version = s.version;
			KT_STEP_EQ(vfs_export(mp, &a), s.error);
			KT_STEP_EQ(mp->mnt_flag & EXPORT_BITS, s.mnt_bits);
			int exflags = -1;
			struct ucred *anon = nullptr;
			KT_STEP_EQ(mp->mnt_op->vfs_checkexp(mp, nullptr, &exflags, &anon), s.check);
			if (s.check == 0 && anon != nullptr) {
				KT_STEP_EQ(anon->cr_uid, s.check_uid);
				KT_STEP_EQ(anon->cr_ref, 1u);
				KT_STEP_EQ(anon->cr_ngroups >= 0 && anon->cr_ngroups <= NGROUPS, true);
				KT_STEP_EQ(anon->cr_groups[0], 1000u);
				KT_STEP_EQ(anon->cr_ruid, 0u);
				KT_STEP_EQ((exflags & (int)EXP) != 0, true);
			} else if (s.check == 0)
				KT_STEP_EQ(anon != nullptr, true);
			n++;
		}
		// Each case starts unexported.
		if (mp->mnt_export != nullptr) {
			struct export_args d = kt_args(DEL);
			KT_STEP_EQ(vfs_export(mp, &d), 0);
		}
		KT_STEP_EQ(mp->mnt_flag & EXPORT_BITS, 0u);
		KT_STEP_EQ(nfs_pub.np_valid, 0);
	}
	// An export the unmount takes with it.
	struct export_args a = kt_args(EXP);
	KT_EXPECT_EQ(vfs_export(mp, &a), 0);
	KT_EXPECT_EQ(kt_unmount("/mnt"), 0);
}

KTEST(Export, OnePublicFileSystemWithItsRootHandleAndIndexName)
{
	struct mount *mp = kt_world(true);
	KT_ASSERT_TRUE(mp != nullptr);
	struct mount *mp2 = kt_mount_at("/mnt2");
	KT_ASSERT_TRUE(mp2 != nullptr);

	struct export_args a = kt_args(EXP | PUB);
	a.ex_indexfile = kt_uname("index.html");
	KT_ASSERT_EQ(vfs_export(mp, &a), 0);
	KT_EXPECT_EQ(nfs_pub.np_valid, 1);
	KT_EXPECT_TRUE(nfs_pub.np_mount == mp);
	KT_ASSERT_TRUE(nfs_pub.np_index != nullptr);
	KT_EXPECT_STREQ(nfs_pub.np_index, "index.html");
	KT_EXPECT_EQ(memcmp(&nfs_pub.np_handle.fh_fsid, &mp->mnt_stat.f_fsid, sizeof(nfs_pub.np_handle.fh_fsid)), 0);
	struct vnode *rvp;
	KT_ASSERT_EQ(VFS_FHTOVP(mp, &nfs_pub.np_handle.fh_fid, &rvp), 0);
	KT_EXPECT_TRUE((rvp->v_vflag & VV_ROOT) != 0);
	vput(rvp);

	// The same mount again: its record is renewed, the old name freed.
	a.ex_indexfile = 0;
	KT_EXPECT_EQ(vfs_export(mp, &a), 0);
	KT_EXPECT_TRUE(nfs_pub.np_mount == mp && nfs_pub.np_index == nullptr);

	// Another mount while the first is public; unmounting the first frees it.
	struct export_args b = kt_args(EXP | PUB);
	KT_EXPECT_EQ(vfs_export(mp2, &b), EBUSY);
	KT_EXPECT_EQ(mp2->mnt_flag & PUB, 0u);
	KT_EXPECT_TRUE(nfs_pub.np_mount == mp);
	KT_EXPECT_EQ(kt_unmount("/mnt"), 0);
	KT_EXPECT_EQ(nfs_pub.np_valid, 0);

	// Index names: 254 bytes fit the 256-byte buffer with room to spare,
	// 255 do not; a name with "/" is refused; a failure changes nothing.
	char name[256];
	memset(name, 'x', 255);
	name[255] = '\0';
	b.ex_indexfile = kt_uname(name);
	KT_EXPECT_EQ(vfs_export(mp2, &b), ENAMETOOLONG);
	KT_EXPECT_EQ(nfs_pub.np_valid, 0);
	KT_EXPECT_EQ(mp2->mnt_flag & PUB, 0u);
	b.ex_indexfile = kt_uname("sub/index.html");
	KT_EXPECT_EQ(vfs_export(mp2, &b), EINVAL);
	KT_EXPECT_EQ(nfs_pub.np_valid, 0);
	name[254] = '\0';
	b.ex_indexfile = kt_uname(name);
	KT_EXPECT_EQ(vfs_export(mp2, &b), 0);
	KT_EXPECT_EQ(nfs_pub.np_valid, 1);
	KT_EXPECT_TRUE(nfs_pub.np_mount == mp2);
	KT_ASSERT_TRUE(nfs_pub.np_index != nullptr);
	KT_EXPECT_EQ(strlen(nfs_pub.np_index), 254u);
	// An index name at an address outside user memory.
	struct export_args c = kt_args(EXP | PUB);
	c.ex_indexfile = 0xfffff000u;
	KT_EXPECT_EQ(vfs_export(mp2, &c), EFAULT);
	KT_EXPECT_STREQ(nfs_pub.np_index, name);

	// Clearing with no mount, and a delete of the mount no longer public.
	KT_EXPECT_EQ(vfs_setpublicfs(nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(nfs_pub.np_valid, 0);
	KT_EXPECT_TRUE(nfs_pub.np_index == nullptr);
	KT_EXPECT_EQ(kt_unmount("/mnt2"), 0);
	KT_EXPECT_EQ(nfs_pub.np_valid, 0);
}
