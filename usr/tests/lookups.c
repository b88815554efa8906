// Path-name lookup on the root's UFS (made writable): slashes, "." and
// "..", ".." out of a mounted file system's root (devfs on /dev), chains
// of symbolic links, name lengths, a trailing slash, and the current
// directory through getcwd. A line a check, "lookups: ok" at the end.
#include "files.h"
#include <stdio.h>

#define D "/tmp/lookups"

// Turns a call's result into one number, so a check can compare success (0) and an error alike.
static int errno_of(int r) { return r >= 0 ? 0 : errno; }

// 0 stands for a failed stat. Two failed lookups would compare equal, so a reference number is
// first checked to be nonzero.
static uint32_t ino_of(const char *path)
{
	struct ustat st;
	memset(&st, 0, sizeof(st));
	return __sys_stat(path, &st) == 0 ? st.st_ino : 0;
}

// The file type bits are positive and errors come back negated, so one comparison tells a type
// from an error. With follow 0 a final symbolic link is reported itself.
static int type_of(const char *path, int follow)
{
	struct ustat st;
	memset(&st, 0, sizeof(st));
	int r = follow ? __sys_stat(path, &st) : __sys_lstat(path, &st);
	return r == 0 ? (int)(st.st_mode & S_IFMT) : -errno;
}

static void slashes_and_dots(void)
{
	check(__sys_mkdir(D "/d", 0755) == 0, "a directory");
	int fd = __sys_open(D "/d/f", O_CREAT | O_RDWR, 0644);
	__sys_close(fd);
	uint32_t f = ino_of(D "/d/f");
	check(fd >= 0 && f != 0, "a file in it");
	check(ino_of("/" D "///d///f") == f, "repeated slashes are one");
	struct ustat st;
	check(errno_of(__sys_stat(D "/d/f/", &st)) == ENOTDIR, "a file with a trailing slash: ENOTDIR");
	check(type_of(D "/d/", 1) == S_IFDIR, "a directory with one: the directory");
	check(errno_of(__sys_stat("", &st)) == ENOENT, "an empty path: ENOENT");
	uint32_t root = ino_of("/");
	// The test's directory is two levels deep, so five ".." go three steps past the root.
	check(root != 0 && ino_of("/../../..") == root && ino_of(D "/../../../../..") == root,
	    "\"..\" above the root stays at the root");
	check(errno_of(__sys_rmdir(D "/d/..")) == EINVAL, "removing \"..\": EINVAL");
	check(errno_of(__sys_stat(D "/d/missing/x", &st)) == ENOENT, "a missing directory on the way: ENOENT");
	// /dev is devfs's root: ".." from it is the root file system's.
	check(ino_of("/dev/../" D "/d/f") == f, "\"..\" from a mounted file system's root: the covered directory's parent");
	check(ino_of("/dev/..") == root, "which is the root here");
}

static void links_and_lengths(void)
{
	// The links below are made and followed by relative names, so this has to come first.
	check(__sys_chdir(D) == 0, "into the test's directory");
	int fd = __sys_open("target", O_CREAT | O_RDWR, 0644);
	__sys_close(fd);
	char name[16], prev[16];
	int ok = fd >= 0 && __sys_symlink(D "/target", "l0") == 0;
	// Link k points to link k - 1 and l0 to the file, so following lk takes k + 1 links: 32 for
	// l31, the most allowed, and 33 for l32.
	for (int k = 1; k <= 32; k++) {
		snprintf(name, sizeof(name), "l%d", k);
		snprintf(prev, sizeof(prev), "l%d", k - 1);
		ok &= __sys_symlink(prev, name) == 0;
	}
	check(ok, "a chain of 33 links, each to the one before");
	check(type_of("l31", 1) == S_IFREG, "32 links followed: the file");
	check(type_of("l32", 1) == -ELOOP, "33: ELOOP");
	check(type_of("l0", 0) == S_IFLNK, "not followed: the link itself");
	// lstat would stop at l0 itself; the slash makes it go on to the target.
	check(type_of("l0/", 0) == S_IFREG, "a trailing slash follows it");
	// Making a link with empty text succeeds; only following it fails.
	check(__sys_symlink("", "empty") == 0 && type_of("empty", 1) == -ENOENT, "an empty link followed: ENOENT");
	char longname[260];
	memset(longname, 'n', 255);
	longname[255] = '\0';
	fd = __sys_open(longname, O_CREAT | O_RDWR, 0644);
	__sys_close(fd);
	check(fd >= 0 && type_of(longname, 1) == S_IFREG, "a name of 255 bytes");
	// The terminator at 255 is overwritten and a new one put at 256, making the name one byte
	// longer.
	longname[255] = 'n';
	longname[256] = '\0';
	check(type_of(longname, 1) == -ENAMETOOLONG &&
	    errno_of(__sys_open(longname, O_CREAT | O_RDWR, 0644)) == ENAMETOOLONG, "256: ENAMETOOLONG");
	check(errno_of(__sys_open(D "/newdir/", O_CREAT | O_RDWR, 0644)) == ENOENT,
	    "creating a missing file with a trailing slash: ENOENT");
	// The same path as the refused open: mkdir would fail here had that open left a file behind.
	check(__sys_mkdir(D "/newdir/", 0755) == 0 && type_of(D "/newdir", 1) == S_IFDIR,
	    "a directory with one: made");
}

static void current_directory(void)
{
	check(__sys_mkdir(D "/a", 0755) == 0 && __sys_mkdir(D "/a/b", 0755) == 0, "two directories");
	int fd = __sys_open(D "/a/b/file", O_CREAT | O_RDWR, 0644);
	__sys_close(fd);
	check(__sys_chdir(D "/a/b") == 0, "the current directory the inner one");
	char buf[64];
	memset(buf, 0, sizeof(buf));
	check(errno_of(__sys___getcwd(buf, 1)) == EINVAL, "getcwd into one byte: EINVAL");
	check(__sys___getcwd(buf, sizeof(buf)) == 0 && strcmp(buf, D "/a/b") == 0, "getcwd: the path");
	// The path is 16 bytes long, so a buffer of 16 lacks room for the terminator and 17 is just
	// enough.
	size_t n = strlen(D "/a/b");
	check(errno_of(__sys___getcwd(buf, n)) == ENOMEM, "no room for its last byte: ENOMEM");
	check(__sys___getcwd(buf, n + 1) == 0, "room for the path and its end: made");
	check(type_of("file", 1) == S_IFREG, "a relative name starts there");
	check(ino_of("..") == ino_of(D "/a"), "\"..\" is its parent");
	// Leaves the test's directory, so it is no longer this process's current one.
	__sys_chdir("/");
}

int main(void)
{
	say("lookups: start");
	// Without a fresh directory the checks would mean nothing, so only the closing report is made.
	if (fresh_dir(D) != 0)
		return checks_done("lookups");
	slashes_and_dots();
	links_and_lengths();
	current_directory();
	return checks_done("lookups");
}
