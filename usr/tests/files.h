#ifndef _USR_TESTS_FILES_H_
#define _USR_TESTS_FILES_H_
// What the file-call programs share: the calls, the status records, the
// root made writable (it is mounted read-only at boot), a directory of
// the program's own under /tmp, and checks run as another user.
#include <string.h>

#include "checks.h"
#include "stat.h"
#define VFS_CONST(name, value) enum { name = (value) };
#define VFS_MODE(name, value) enum { name = (value) };
#include "vfs.def"
#undef VFS_CONST
#undef VFS_MODE

struct iovec_u {
	void *base;
	size_t len;
};

int __sys_nmount(struct iovec_u *iov, unsigned n, int flags);
int __sys_unmount(const char *path, int flags);
int __sys_stat(const char *path, struct ustat *st);
int __sys_lstat(const char *path, struct ustat *st);
int __sys_fstat(int fd, struct ustat *st);
int __sys_nstat(const char *path, struct unstat *st);
int __sys_nlstat(const char *path, struct unstat *st);
int __sys_ostat(const char *path, struct uostat *st);
int __sys_statfs(const char *path, struct ustatfs *sf);
int __sys_fstatfs(int fd, struct ustatfs *sf);
int __sys_getfsstat(struct ustatfs *buf, long size, int flags);
int __sys_mkdir(const char *path, int mode);
int __sys_rmdir(const char *path);
int __sys_unlink(const char *path);
int __sys_link(const char *from, const char *to);
int __sys_symlink(const char *target, const char *path);
int __sys_rename(const char *from, const char *to);
int __sys_mkfifo(const char *path, int mode);
int __sys_mknod(const char *path, int mode, int dev);
int __sys_chdir(const char *path);
int __sys___getcwd(char *buf, size_t len);
int __sys_chmod(const char *path, int mode);
int __sys_lchmod(const char *path, int mode);
int __sys_fchmod(int fd, int mode);
int __sys_chown(const char *path, int uid, int gid);
int __sys_fchown(int fd, int uid, int gid);
int __sys_chflags(const char *path, unsigned flags);
int __sys_utimes(const char *path, const int32_t *tv);
int __sys_lutimes(const char *path, const int32_t *tv);
int __sys_futimes(int fd, const int32_t *tv);
int __sys_truncate(const char *path, int pad, int64_t len);
int __sys_ftruncate(int fd, int pad, int64_t len);
int __sys_umask(int mask);
int __sys_pathconf(const char *path, int name);
int __sys_fpathconf(int fd, int name);
int __sys_pwrite(int fd, const void *buf, size_t len, int pad, int64_t pos);
int __sys_flock(int fd, int how);
int __sys_fcntl(int fd, int cmd, ...);
int __sys_getfh(const char *path, struct fhandle *fh);
int __sys_lgetfh(const char *path, struct fhandle *fh);
int __sys_fhopen(const struct fhandle *fh, int flags);
int __sys_fhstat(const struct fhandle *fh, struct ustat *st);
int __sys_fhstatfs(const struct fhandle *fh, struct ustatfs *sf);
int __sys_setuid(int uid);
int __sys_setgid(int gid);
int __sys_setgroups(int n, const uint32_t *list);
int __sys_execve(const char *path, char *const *argv, char *const *envp);
int __sys_dup2(int from, int to);

// fcntl's record lock (F_GETLK, F_SETLK, F_SETLKW).
struct flock_u {
	int64_t l_start;
	int64_t l_len;
	int32_t l_pid;
	int16_t l_type;
	int16_t l_whence;
};
_Static_assert(sizeof(struct flock_u) == FLOCK32_SIZE, "flock record");

// The root as read-write: an update of its mount with "rw" (what the
// system's start-up does before it writes); 0 or the error.
static inline int root_rw(void)
{
	struct ustatfs sf;
	if (__sys_statfs("/", &sf) != 0)
		return errno;
	if ((sf.f_flags & MNT_RDONLY) == 0)
		return 0;
	static char fstype[] = "fstype", fspath[] = "fspath", from[] = "from", update[] = "update", rw[] = "rw", root[] = "/";
	struct iovec_u iov[] = {
		{fstype, sizeof(fstype)}, {sf.f_fstypename, strlen(sf.f_fstypename) + 1},
		{fspath, sizeof(fspath)}, {root, sizeof(root)},
		{from, sizeof(from)}, {sf.f_mntfromname, strlen(sf.f_mntfromname) + 1},
		{update, sizeof(update)}, {NULL, 0},
		{rw, sizeof(rw)}, {NULL, 0},
	};
	return __sys_nmount(iov, sizeof(iov) / sizeof(iov[0]), 0) == 0 ? 0 : errno;
}

// dir made for the program (every boot has a fresh copy of the root
// image), the root made writable first; 0, or -1 after a failed check.
static inline int fresh_dir(const char *dir)
{
	check(root_rw() == 0, "the root read-write");
	if (__sys_mkdir(dir, 0777) == 0 && __sys_chmod(dir, 0777) == 0)
		return 0;
	check(0, "a directory of its own");
	return -1;
}

// Runs body as uid (group 100, no others) in a child; whether its checks
// held.
static inline int as_user(int uid, void (*body)(void))
{
	int pid = __sys_fork();
	if (pid == 0) {
		static const uint32_t groups[] = {100};
		if (__sys_setgroups(1, groups) != 0 || __sys_setgid(100) != 0 || __sys_setuid(uid) != 0)
			_exit(2);
		failures = 0;
		body();
		_exit(failures == 0 ? 0 : 1);
	}
	int status = -1;
	return pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0;
}

#endif
