// Export arguments as the exporting daemon sends them, against two mounts
// of the tests' memory file system: each record of an input is one export
// request on one of them (its 108 bytes as they come, the index-file name
// pointing into user memory the input fills, or left as the input's
// address), or an unmount and mount again. After every record the mount
// flags must agree with the export record, the check must hand out a sane
// credential, and the public record must name a mounted file system that
// says it is public. An errno other than the export code's, a crash, a
// sanitizer report or a panic is a finding.
//
// Input: records of [1 byte: what][108 bytes: export arguments]
//        [with a name: 1 byte length, that many bytes of name]
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "tests/sys/kern/kt_testfs.cc"

namespace {

constexpr uint32_t NAME_ROOM = 512;
bool fz_ready;
uvaddr_t fz_name;
struct mount *fz_rootmp;
const char *const fz_paths[2] = {"/mnt", "/mnt2"};

struct mount *fz_mount_at(const char *path)
{
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		if (strcmp(mp->mnt_stat.f_mntonname, path) == 0)
			return mp;
	}
	return nullptr;
}

void fz_mount(int i)
{
	if (kernel_vmount(0, "fstype", "ktfs", "fspath", fz_paths[i], nullptr) != 0)
		panic("fuzz_vfs_export: mount %s", fz_paths[i]);
}

void fz_setup(void)
{
	ktfs_make_root(&fz_rootmp);
	ktfs_add(fz_rootmp, ktfs_root_node(fz_rootmp), "mnt", VDIR);
	ktfs_add(fz_rootmp, ktfs_root_node(fz_rootmp), "mnt2", VDIR);
	fz_mount(0);
	fz_mount(1);
	if (hosted_user_alloc(NAME_ROOM, &fz_name) != 0)
		panic("fuzz_vfs_export: no user memory");
	fz_ready = true;
}

bool fz_error_ok(int e)
{
	switch (e) {
	case 0: case ENOENT: case EINVAL: case EBUSY: case EFAULT: case ENAMETOOLONG:
		return true;
	default:
		return false;
	}
}

void fz_check(struct mount *mp)
{
	uint32_t f = mp->mnt_flag;
	if ((f & MF_DEFEXPORTED) && !(f & MF_EXPORTED))
		panic("fuzz_vfs_export: a default entry without an export");
	if ((f & MF_EXPORTED) && mp->mnt_export == nullptr)
		panic("fuzz_vfs_export: exported without an export record");
	bool pub = nfs_pub.np_valid && nfs_pub.np_mount == mp;
	if (pub != ((f & MF_EXPUBLIC) != 0))
		panic("fuzz_vfs_export: the public flag and the public record disagree");
	int exflags;
	struct ucred *anon = nullptr;
	int error = mp->mnt_op->vfs_checkexp(mp, nullptr, &exflags, &anon);
	if (error == 0) {
		if (anon == nullptr || anon->cr_ref != 1 || anon->cr_ngroups < 0 || anon->cr_ngroups > NGROUPS)
			panic("fuzz_vfs_export: a bad anonymous credential");
		for (int i = 0; i < anon->cr_ngroups; i++)
			(void)anon->cr_groups[i];
	} else if (error != EACCES)
		panic("fuzz_vfs_export: the check answered %d", error);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	size_t off = 0;
	while (off + 1 + sizeof(struct export_args) <= size) {
		uint8_t what = data[off++];
		struct export_args a;
		memcpy(&a, data + off, sizeof(a));
		off += sizeof(a);
		int i = what & 1;
		struct mount *mp = fz_mount_at(fz_paths[i]);
		if (mp == nullptr)
			panic("fuzz_vfs_export: %s is gone", fz_paths[i]);
		if ((what & 6) == 6) {
			if (dounmount(mp, (int)MF_FORCE, curthread) != 0)
				panic("fuzz_vfs_export: forced unmount failed");
			if (nfs_pub.np_valid && nfs_pub.np_mount == mp)
				panic("fuzz_vfs_export: the public record outlived its mount");
			fz_mount(i);
			continue;
		}
		if (what & 2) {
			size_t len = off < size ? data[off++] : 0;
			if (len > size - off)
				len = size - off;
			copyout(data + off, fz_name, len);
			off += len;
			// No terminator unless the input has one: the copy must stop.
			a.ex_indexfile = (uint32_t)fz_name + (what & 8 ? (uint32_t)(NAME_ROOM - len) : 0);
			if (what & 8)
				copyout(data + off - len, fz_name + NAME_ROOM - len, len);
		}
		int error = vfs_export(mp, &a);
		if (!fz_error_ok(error))
			panic("fuzz_vfs_export: vfs_export answered %d", error);
		fz_check(fz_mount_at(fz_paths[0]));
		fz_check(fz_mount_at(fz_paths[1]));
		if (nfs_pub.np_valid && (nfs_pub.np_mount == nullptr ||
		    (nfs_pub.np_mount != fz_mount_at(fz_paths[0]) && nfs_pub.np_mount != fz_mount_at(fz_paths[1]))))
			panic("fuzz_vfs_export: the public record names no mount");
		if (nfs_pub.np_index != nullptr && (strlen(nfs_pub.np_index) > 254 || strchr(nfs_pub.np_index, '/')))
			panic("fuzz_vfs_export: a bad index name");
	}
	// The next input starts unexported.
	for (int i = 0; i < 2; i++) {
		struct mount *mp = fz_mount_at(fz_paths[i]);
		struct export_args del = {};
		del.ex_flags = (int32_t)MF_DELEXPORT;
		(void)vfs_export(mp, &del);
		if (mp->mnt_flag & (MF_EXPORTED | MF_DEFEXPORTED | MF_EXPUBLIC))
			panic("fuzz_vfs_export: a delete left export flags");
	}
	if (nfs_pub.np_valid)
		panic("fuzz_vfs_export: the deletes left a public file system");
	return 0;
}
