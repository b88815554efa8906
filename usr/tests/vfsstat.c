// The attribute and status calls on the root's UFS (made writable): status
// in three layouts, mode, owner, flags, times, size, the creation mask,
// path configuration and the mounts' statistics, a line a check.
#include "files.h"

// Exercises the file status and attribute system calls one after another in a fresh directory and
// compares each result with an exact expected value. main records the root's statfs data in rootfs
// and clears the creation mask, then runs the groups in a fixed order. The order matters:
// stat_and_links makes the file /f, the link /l and the device node /d that later groups change
// and read again. Checks that need an ordinary user sit in functions of their own, which as_user
// runs with id 1001.
int __sys_kqueue(void);

#define D "/tmp/vfsstat"

// Filled once by main before the groups run. stat_and_links takes the disk's device path from it,
// and statistics compares the mount's id and I/O size with it.
static struct ustatfs rootfs;

// Gives 0 or the errno. The record is cleared first, so a failed call leaves zeros and not values
// from an earlier check.
static int stat_of(const char *path, struct ustat *st)
{
	memset(st, 0, sizeof(*st));
	return __sys_stat(path, st) == 0 ? 0 : errno;
}

// Creates or empties the file and fills it with zero bytes, 1024 at a time: 1234 bytes go out as
// 1024 and then 210. A short write only ends the loop and the descriptor is still returned, so the
// caller has to check the size. The caller also closes the descriptor.
static int put_file(const char *path, int mode, size_t size)
{
	int fd = __sys_open(path, O_CREAT | O_RDWR | O_TRUNC, mode);
	if (fd < 0)
		return -1;
	static char block[1024];
	for (size_t done = 0; done < size;) {
		size_t n = size - done < sizeof(block) ? size - done : sizeof(block);
		if (__sys_write(fd, block, n) != (int)n)
			break;
		done += n;
	}
	return fd;
}

static void user_sees_no_generation(void)
{
	struct ustat st;
	check(stat_of(D "/f", &st) == 0 && st.st_gen == 0, "another user sees generation 0");
}

static void stat_and_links(void)
{
	// The mode comes out as exactly 0640 because main set the creation mask to 0.
	int fd = put_file(D "/f", 0640, 1234);
	check(fd >= 0 && __sys_symlink(D "/f", D "/l") == 0, "a file of 1234 bytes and a link to it");
	struct ustat fst, st;
	memset(&fst, 0, sizeof(fst));
	check(__sys_fstat(fd, &fst) == 0, "fstat of the file");
	__sys_close(fd);
	check(stat_of(D "/l", &st) == 0 && st.st_mode == (S_IFREG | 0640) && st.st_size == 1234,
	    "stat follows the link: the file's mode and size");
	check(st.st_ino == fst.st_ino && st.st_ino != 0, "its inode number");
	uint32_t page = 0;
	size_t len = sizeof(page);
	// The page size is asked from the kernel, so the check holds no fixed number.
	check(sysctl_name("p1003_1b.pagesize", &page, &len, NULL, 0) == 0 && st.st_blksize == page,
	    "the block size is the page's");
	check(st.st_gen != 0, "the superuser sees the generation");
	struct ustat disk;
	memset(&disk, 0, sizeof(disk));
	// f_mntfromname is the path of the mounted device. A file's st_dev must equal the st_rdev of
	// that device node.
	check(stat_of(rootfs.f_mntfromname, &disk) == 0 && (disk.st_mode & S_IFMT) == S_IFCHR && st.st_dev == disk.st_rdev,
	    "the device is the root disk's");
	memset(&st, 0, sizeof(st));
	// The link holds the absolute path "/tmp/vfsstat/f", so its size is 14.
	check(__sys_lstat(D "/l", &st) == 0 && (st.st_mode & S_IFMT) == S_IFLNK &&
	    st.st_size == (int64_t)strlen(D "/f"), "lstat: the link itself, its size the target's length");
	errno = 0;
	check(__sys_stat(D "/nothere", &st) == -1 && errno == ENOENT, "a missing name: ENOENT");
	// The node stays in place: the flags checks in mode_owner_flags use it.
	check(__sys_mknod(D "/d", S_IFCHR | 0644, 0) == 0, "mknod of a device node");
	struct unstat nst;
	memset(&nst, 0, sizeof(nst));
	check(__sys_nstat(D "/d", &nst) == 0 && nst.st_mode == (uint32_t)(S_IFCHR | 0644), "nstat: a device node");
	memset(&nst, 0, sizeof(nst));
	check(__sys_nlstat(D "/l", &nst) == 0 && (nst.st_mode & S_IFMT) == S_IFLNK, "nlstat: the link");
	check(as_user(1001, user_sees_no_generation), "the user's checks held");
}

static void old_record(void)
{
	static const struct {
		// 0xffffffff still fits 32 bits and reads as -1 in the signed old field; the two wider
		// sizes must give -2. 0x100000001 tells this from plain truncation, which would give 1. 77
		// passes unchanged and is last, so the check after the loop finds that size.
		int64_t size;
		int32_t old;
	} cases[] = {{0xffffffffll, -1}, {0x100000000ll, -2}, {0x100000001ll, -2}, {77, 77}};
	// Seconds and microseconds of the access time, then of the modification time. 999 microseconds
	// are 999000 ns in the new record and must be 0 in the old one.
	int32_t tv[4] = {1000, 999, 1000, 999};
	int ok = 1;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct uostat ost;
		memset(&ost, 0, sizeof(ost));
		// utimes has to follow truncate, since changing the size sets the modification time to
		// now.
		if (__sys_truncate(D "/f", 0, cases[i].size) != 0 || __sys_utimes(D "/f", tv) != 0 ||
		    __sys_ostat(D "/f", &ost) != 0 || ost.st_size != cases[i].old || ost.st_mtim.tv_sec != 1000 ||
		    ost.st_mtim.tv_nsec != 0) {
			say("size 0x%llx: ostat gives %d", (unsigned long long)cases[i].size, (int)ost.st_size);
			ok = 0;
		}
	}
	check(ok, "ostat: sizes past 2^31 - 1 cut to -1 or -2, seconds only");
	struct ustat st;
	check(stat_of(D "/f", &st) == 0 && st.st_size == 77 && st.st_mtim.tv_nsec == 999000,
	    "stat: the whole size and the nanoseconds");
}

static void user_flags_refused(void)
{
	errno = 0;
	check(__sys_chflags(D "/d", 0x2) == -1 && errno == EPERM, "flags of root's device node by a user: EPERM");
}

static void mode_owner_flags(void)
{
	struct ustat st;
	// The argument also carries file type bits: of 0104755 only 04755 may reach the file, whose
	// type stays regular.
	check(__sys_chmod(D "/l", 0104755) == 0 && stat_of(D "/f", &st) == 0 && st.st_mode == (S_IFREG | 04755),
	    "chmod through the link: the file's permission bits");
	check(__sys_chown(D "/f", 5, 6) == 0 && stat_of(D "/f", &st) == 0 && st.st_uid == 5 && st.st_gid == 6,
	    "chown");
	// Continues from owner 5 and group 6: the group becomes 9 and the owner stays 5. The fchown
	// below does the reverse and keeps group 9.
	check(__sys_chown(D "/f", -1, 9) == 0 && stat_of(D "/f", &st) == 0 && st.st_uid == 5 && st.st_gid == 9,
	    "chown with -1 keeps that id");
	int fd = __sys_open(D "/f", O_RDONLY);
	check(fd >= 0 && __sys_fchmod(fd, 0600) == 0 && stat_of(D "/f", &st) == 0 && st.st_mode == (S_IFREG | 0600),
	    "fchmod");
	check(__sys_fchown(fd, 0, -1) == 0 && stat_of(D "/f", &st) == 0 && st.st_uid == 0 && st.st_gid == 9,
	    "fchown");
	__sys_close(fd);
	errno = 0;
	// Nothing was opened since the close, so the number is still unused. The queue is made only
	// afterwards because it could receive the same number.
	check(__sys_fchmod(fd, 0600) == -1 && errno == EBADF, "fchmod of a closed descriptor: EBADF");
	int kq = __sys_kqueue();
	errno = 0;
	check(kq >= 0 && __sys_fchmod(kq, 0600) == -1 && errno == EINVAL, "fchmod of a queue: EINVAL");
	__sys_close(kq);
	struct ustat lst;
	memset(&lst, 0, sizeof(lst));
	check(__sys_lchmod(D "/l", 0700) == 0 && __sys_lstat(D "/l", &lst) == 0 && (lst.st_mode & 07777) == 0700 &&
	    stat_of(D "/f", &st) == 0 && st.st_mode == (S_IFREG | 0600), "lchmod changes the link, not the file");
	check(as_user(1001, user_flags_refused), "the user's checks held");
	check(__sys_chflags(D "/d", 0x2) == 0 && stat_of(D "/d", &st) == 0 && st.st_flags == 0x2,
	    "the superuser sets them");
	check(__sys_chflags(D "/d", 0) == 0, "and clears them");
}

// /w belongs to root but has mode 0666. Setting chosen times takes ownership, while setting the
// current time needs only write permission, so the same user is refused once and allowed once.
static void user_times(void)
{
	int32_t tv[4] = {10, 0, 20, 0};
	errno = 0;
	check(__sys_utimes(D "/w", tv) == -1 && errno == EPERM, "given times on another's file: EPERM");
	check(__sys_utimes(D "/w", NULL) == 0, "now, with write permission: allowed");
}

static void times(void)
{
	int32_t tv[4] = {100, 5, 200, 7};
	struct ustat st;
	check(__sys_utimes(D "/f", tv) == 0 && stat_of(D "/f", &st) == 0 && st.st_atim.tv_sec == 100 &&
	    st.st_atim.tv_nsec == 5000 && st.st_mtim.tv_sec == 200 && st.st_mtim.tv_nsec == 7000,
	    "utimes: access and modification times as given");
	// The two values just outside the valid range of 0 to 999999, put in the modification time's
	// microseconds.
	static const int32_t bad[] = {-1, 1000000};
	int ok = 1;
	for (int i = 0; i < 2; i++) {
		int32_t t[4] = {1, 0, 1, bad[i]};
		errno = 0;
		ok &= __sys_utimes(D "/f", t) == -1 && errno == EINVAL;
	}
	check(ok, "microseconds below 0 or of a whole second: EINVAL");
	// The modification time was 200 before, so a larger value shows that the clock was used.
	check(__sys_utimes(D "/f", NULL) == 0 && stat_of(D "/f", &st) == 0 && st.st_mtim.tv_sec > 200,
	    "no times: now");
	int fd = __sys_open(D "/f", O_RDONLY);
	// Brings the file back to 200, which the lutimes check below needs to show that the file was
	// left alone.
	check(fd >= 0 && __sys_futimes(fd, tv) == 0 && stat_of(D "/f", &st) == 0 && st.st_mtim.tv_sec == 200,
	    "futimes");
	__sys_close(fd);
	int32_t earlier[4] = {100, 0, 120, 0};
	struct ustat lst;
	memset(&lst, 0, sizeof(lst));
	check(__sys_lutimes(D "/l", earlier) == 0 && __sys_lstat(D "/l", &lst) == 0 && lst.st_mtim.tv_sec == 120 &&
	    stat_of(D "/f", &st) == 0 && st.st_mtim.tv_sec == 200, "lutimes: the link's times");
	int wfd = put_file(D "/w", 0666, 0);
	__sys_close(wfd);
	check(wfd >= 0 && __sys_chmod(D "/w", 0666) == 0 && as_user(1001, user_times), "the user's checks held");
}

static void user_truncate(void)
{
	errno = 0;
	check(__sys_truncate(D "/f", 0, 0) == -1 && errno == EACCES, "truncate without write permission: EACCES");
}

static void truncation(void)
{
	check(__sys_mkdir(D "/dir", 0755) == 0, "a directory");
	// The order counts: /f is cut to 10, then to 3 through the link, and the refused calls must
	// leave it at 3 for the check after the loop.
	static const struct {
		const char *path;
		int64_t length;
		int error;
	} cases[] = {{D "/f", 10, 0}, {D "/l", 3, 0}, {D "/f", -1, EINVAL}, {D "/dir", 0, EISDIR}, {D "/none", 0, ENOENT}};
	int ok = 1;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int r = __sys_truncate(cases[i].path, 0, cases[i].length);
		if ((cases[i].error == 0 && r != 0) || (cases[i].error != 0 && (r != -1 || errno != cases[i].error))) {
			say("truncate %s to %d: %d errno %d", cases[i].path, (int)cases[i].length, r, errno);
			ok = 0;
		}
	}
	struct ustat st;
	check(ok && stat_of(D "/f", &st) == 0 && st.st_size == 3, "truncate: sizes through names and links, refusals");
	check(__sys_chmod(D "/f", 0444) == 0 && as_user(1001, user_truncate), "the user's checks held");
	int rfd = __sys_open(D "/f", O_RDONLY);
	errno = 0;
	// The descriptor's access mode decides here, not the file's permissions, hence EINVAL and not
	// EACCES.
	check(rfd >= 0 && __sys_ftruncate(rfd, 0, 0) == -1 && errno == EINVAL, "ftruncate of a read-only descriptor: EINVAL");
	__sys_close(rfd);
	__sys_chmod(D "/f", 0644);
	int wfd = __sys_open(D "/f", O_WRONLY);
	check(wfd >= 0 && __sys_ftruncate(wfd, 0, 0x1000) == 0 && stat_of(D "/f", &st) == 0 && st.st_size == 0x1000,
	    "ftruncate of a writable one");
	errno = 0;
	check(__sys_ftruncate(wfd, 0, (int64_t)(0x8000000000000000ull)) == -1 && errno == EINVAL,
	    "a negative length: EINVAL");
	__sys_close(wfd);
}

static void mask_and_pathconf(void)
{
	// The first call only stores the mask; the second returns what was kept, 0777777 & 07777 =
	// 07777. It leaves 022 in force, which is harmless because statistics creates no files.
	__sys_umask(0777777);
	check(__sys_umask(022) == 07777, "umask keeps the permission bits alone");
	static const struct {
		const char *path;
		int name;
		int error;
		int value;
	} cases[] = {{D "/f", _PC_LINK_MAX, 0, 32767}, {D "/l", _PC_PIPE_BUF, 0, 512}, {D "/f", _PC_ASYNC_IO, 0, 0},
		{D "/f", 12345, EINVAL, 0}, {D "/none", _PC_LINK_MAX, ENOENT, 0}};
	int ok = 1;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int v = __sys_pathconf(cases[i].path, cases[i].name);
		if (cases[i].error == 0 ? v != cases[i].value : (v != -1 || errno != cases[i].error)) {
			say("pathconf %s %d: %d errno %d", cases[i].path, cases[i].name, v, errno);
			ok = 0;
		}
	}
	check(ok, "pathconf: values and refusals");
}

// File scope, because user_statfs takes no arguments. statistics must open it before as_user and
// close it after.
static int statfs_fd = -1;

static void user_statfs(void)
{
	struct ustatfs sf;
	// Filled with ones, so a zero id can only have been written by the call.
	memset(&sf, 0xff, sizeof(sf));
	check(__sys_fstatfs(statfs_fd, &sf) == 0 && (sf.f_fsid.val[0] | sf.f_fsid.val[1]) == 0 &&
	    strcmp(sf.f_fstypename, "ufs") == 0, "another user: fstatfs without the id");
}

static void statistics(void)
{
	struct ustatfs sf;
	memset(&sf, 0, sizeof(sf));
	check(__sys_statfs(D "/f", &sf) == 0 && sf.f_version == STATFS_VERSION && sf.f_namemax == 255 &&
	    strcmp(sf.f_fstypename, "ufs") == 0 && strcmp(sf.f_mntonname, "/") == 0,
	    "statfs: the record's version, name length, type and place");
	check(sf.f_fsid.val[0] == rootfs.f_fsid.val[0] && (sf.f_fsid.val[0] | sf.f_fsid.val[1]) != 0,
	    "the superuser sees the id");
	check((sf.f_flags & MNT_RDONLY) == 0, "the root is read-write now");
	statfs_fd = __sys_open(D "/f", O_RDONLY);
	check(statfs_fd >= 0 && as_user(1001, user_statfs), "the user's checks held");
	__sys_close(statfs_fd);

	int n = __sys_getfsstat(NULL, 0, MNT_WAIT);
	check(n >= 2, "getfsstat without a buffer counts the mounts");
	// The third record stays zero as a marker. The buffer size given below is two records and 100
	// bytes, and the incomplete third must not be touched.
	static struct ustatfs two[3];
	memset(two, 0, sizeof(two));
	int got = __sys_getfsstat(two, 2 * sizeof(struct ustatfs) + 100, MNT_WAIT);
	check(got == 2 && strcmp(two[0].f_mntonname, "/") == 0 && two[1].f_version == STATFS_VERSION &&
	    two[2].f_version == 0, "room for two: two filled, two answered, the root first");
	got = __sys_getfsstat(two, sizeof(struct ustatfs), MNT_NOWAIT);
	check(got == 1 && two[0].f_iosize == rootfs.f_iosize, "without waiting: the kept record");
}

int main(void)
{
	say("vfsstat: start");
	if (fresh_dir(D) != 0)
		return checks_done("vfsstat");
	memset(&rootfs, 0, sizeof(rootfs));
	__sys_statfs("/", &rootfs);
	__sys_umask(0);
	stat_and_links();
	old_record();
	mode_owner_flags();
	times();
	truncation();
	mask_and_pathconf();
	statistics();
	return checks_done("vfsstat");
}
