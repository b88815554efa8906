// Mount option vectors and path names against the booted kernel: every
// input is one nmount(2) request, its vector and strings in user memory as
// a program would pass them, followed by path names looked up from a small
// memory file system mounted as the root (the tests' own type, with a
// directory, a file and a symbolic-link loop). A request that mounted is
// unmounted again. Anything must come back as 0 or one of the errors the
// mount and lookup code gives; a crash, a panic or another error is a
// finding.
//
// Input: [4 bytes: flags][1 byte: entries][per entry: 2 bytes length,
//        bytes (the length may lie: it is what the vector says)]
//        [path names: NUL-separated, the rest of the input]
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sys/endian.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/sys/kern/kt_testfs.cc"

namespace {

constexpr uint32_t USER_ROOM = 65536 + 4096;
bool fz_ready;
uvaddr_t fz_user;
struct mount *fz_rootmp;

void fz_setup(void)
{
	ktfs_make_root(&fz_rootmp);
	struct ktfs_node *top = ktfs_root_node(fz_rootmp);
	struct ktfs_node *d = ktfs_add(fz_rootmp, top, "mnt", VDIR);
	ktfs_add(fz_rootmp, d, "file", VREG);
	ktfs_add(fz_rootmp, top, "loop", VLNK, "loop");
	ktfs_add(fz_rootmp, top, "up", VLNK, "../mnt");
	if (hosted_user_alloc(USER_ROOM, &fz_user) != 0)
		panic("fuzz_vfs_nmount: no user memory");
	fz_ready = true;
}

bool fz_mount_error_ok(int e)
{
	switch (e) {
	case 0: case EINVAL: case ENAMETOOLONG: case EPERM: case ENODEV: case ENOENT: case ENOTDIR: case EBUSY:
	case EFAULT: case EOPNOTSUPP: case EROFS: case ELOOP: case EACCES: case EISDIR:
		return true;
	default:
		return false;
	}
}

bool fz_lookup_error_ok(int e)
{
	switch (e) {
	case 0: case ENOENT: case ENOTDIR: case EISDIR: case EINVAL: case ELOOP: case ENAMETOOLONG: case EACCES:
	case EBADF: case EROFS:
		return true;
	default:
		return false;
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	if (size < 5)
		return 0;
	uint32_t flags = le32dec(data);
	uint32_t n = data[4] % 16;
	size_t off = 5;
	// The vector first, then the strings behind it.
	uint32_t iov_at = fz_user, str_at = fz_user + n * (uint32_t)UIOV32_SIZE;
	uint32_t used = n * (uint32_t)UIOV32_SIZE;
	for (uint32_t i = 0; i < n; i++) {
		uint32_t w[2] = {0, 0};
		if (off + 2 <= size) {
			uint32_t claimed = le16dec(data + off) * 2u;   // up to 128 KiB claimed
			off += 2;
			uint32_t have = (uint32_t)(size - off < 256 ? size - off : 256);
			if (have > claimed)
				have = claimed;
			if (used + have <= USER_ROOM) {
				copyout(data + off, str_at, have);
				w[0] = str_at;
				str_at += have;
				used += have;
			}
			off += have;
			w[1] = claimed;
		}
		copyout(w, iov_at + i * (uint32_t)UIOV32_SIZE, sizeof(w));
	}
	register_t a[3] = {(register_t)fz_user, (register_t)n, (register_t)flags}, rv[2] = {};
	int error = syscall_enter(SYS_nmount, a, 3, rv);
	if (!fz_mount_error_ok(error))
		panic("fuzz_vfs_nmount: nmount answered %d", error);
	// Whatever got mounted goes again, the latest first.
	for (;;) {
		struct mount *mp = TAILQ_LAST(&mountlist, mntlist);
		if (mp == nullptr || mp == fz_rootmp)
			break;
		if (dounmount(mp, (int)MF_FORCE, curthread) != 0)
			panic("fuzz_vfs_nmount: forced unmount failed");
	}

	// Path names.
	char path[MAXPATHLEN + 8];
	while (off < size) {
		size_t len = 0;
		while (off + len < size && data[off + len] != 0 && len < sizeof(path) - 1)
			len++;
		memcpy(path, data + off, len);
		path[len] = '\0';
		off += len + 1;
		static const uint32_t ops[] = {NAMEI_LOOKUP, NAMEI_CREATE, NAMEI_DELETE, NAMEI_RENAME};
		uint32_t op = ops[len % 4];
		uint32_t fl = (len & 4) ? FOLLOWLINK : 0;
		if (op != NAMEI_LOOKUP)
			fl |= LOCKDIR | LOCKRESULT;
		struct nameidata nd;
		NDINIT(&nd, op, fl, 1, path, curthread);
		error = namei(&nd);
		if (!fz_lookup_error_ok(error))
			panic("fuzz_vfs_nmount: lookup of a path answered %d", error);
		if (error == 0)
			NDFREE(&nd, 0);
	}
	return 0;
}
