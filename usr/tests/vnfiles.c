// Files behind descriptors on the root's UFS (made writable): opening and
// its refusals, the name calls, running text and the write guard,
// permission bits, reads, writes, status, ioctls and poll of a file, named
// pipes, vnode events, advisory locks, path configuration and file
// handles. A line a check, "vnfiles: ok" at the end.
#include "files.h"
#include <stdio.h>

// Drives files, named pipes, locks, events and file handles through raw system calls and compares
// results and errno values with expected ones. main prepares an empty directory, sets the creation
// mask to 0 and runs the groups in an order they depend on. opening leaves /file with five bytes
// and /dir for name_calls and handles, and the three fifo functions share the pipe /p, which the
// last of them removes. Refusals for an ordinary user are checked in functions given to as_user,
// which get their data from names or from user_fh. A failed check does not stop the run;
// checks_done gives the final result.
#define SOCK_CONST(name, value) enum { name = (value) };
#include "socket.def"
#undef SOCK_CONST

int __sys_socket(int domain, int type, int protocol);
int __sys_bind(int fd, const void *addr, int len);

#define D "/tmp/vnfiles"

// For calls that return a negative value on failure. The call is made as the argument, so errno is
// read right after it, and only if it failed; clearing it first is not needed.
static int errno_of(int r) { return r >= 0 ? 0 : errno; }

// Gives 0 if the open succeeds, otherwise its errno. The descriptor is closed at once, but effects
// of the flags, such as creating or truncating, remain.
static int open_errno(const char *path, int flags, int mode)
{
	errno = 0;
	int fd = __sys_open(path, flags, mode);
	if (fd >= 0) {
		__sys_close(fd);
		return 0;
	}
	return errno;
}

// -1 marks a failed stat, so a missing file differs from an empty one.
static int64_t size_of(const char *path)
{
	struct ustat st;
	memset(&st, 0, sizeof(st));
	return __sys_stat(path, &st) == 0 ? st.st_size : -1;
}

// Moves by 0 from the current position to learn it. Only the low 32 bits are kept, enough for the
// small offsets tested here.
static int64_t offset_of(int fd) { return (int64_t)(uint32_t)__sys_lseek(fd, 0, 0, SEEK_CUR); }

static void opening(void)
{
	int fd = __sys_open(D "/file", O_CREAT | O_RDWR, 0644);
	check(fd >= 0 && __sys_write(fd, "kept", 4) == 4, "a file");
	__sys_close(fd);
	check(__sys_mkdir(D "/dir", 0755) == 0 && __sys_symlink(D "/file", D "/link") == 0, "a directory and a link");
	struct {
		uint8_t len, family;
		char path[104];
	} sa;
	memset(&sa, 0, sizeof(sa));
	sa.family = AF_LOCAL;
	strcpy(sa.path, D "/sock");
	// The length covers the two leading bytes, the path and its final zero: 2 + 17 + 1 = 20 for
	// "/tmp/vnfiles/sock".
	sa.len = (uint8_t)(2 + strlen(sa.path) + 1);
	int s = __sys_socket(AF_LOCAL, SOCK_STREAM, 0);
	check(s >= 0 && __sys_bind(s, &sa, sa.len) == 0, "a socket's name");
	// Each row goes through open_errno, and 0 means the open must succeed. /link appears twice to
	// show that only O_NOFOLLOW refuses it, with EMLINK. O_TRUNC on a directory is refused even
	// when opened for reading, while a plain read-only open works.
	static const struct {
		const char *path;
		int flags;
		int error;
	} cases[] = {
		{D "/file", O_CREAT | O_EXCL | O_RDWR, EEXIST},
		{D "/link", O_RDONLY | O_NOFOLLOW, EMLINK},
		{D "/link", O_RDONLY, 0},
		{D "/sock", O_RDONLY, EOPNOTSUPP},
		{D "/dir", O_WRONLY, EISDIR},
		{D "/dir", O_RDONLY | O_TRUNC, EISDIR},
		{D "/dir", O_RDONLY, 0},
		{D "/nothere", O_RDONLY, ENOENT},
	};
	int ok = 1;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int e = open_errno(cases[i].path, cases[i].flags, 0644);
		if (e != cases[i].error) {
			say("open %s 0x%x: errno %d", cases[i].path, cases[i].flags, e);
			ok = 0;
		}
	}
	check(ok, "open: flags and types give their errors");
	__sys_close(s);
	// The mode 0600 has no effect on an existing file. Four bytes are read, so "!" lands at offset
	// 4 and the file becomes "kept!", the 5 bytes that name_calls expects.
	fd = __sys_open(D "/file", O_CREAT | O_RDWR, 0600);
	char b[4] = {0};
	check(fd >= 0 && __sys_read(fd, b, 4) == 4 && memcmp(b, "kept", 4) == 0 && __sys_write(fd, "!", 1) == 1,
	    "O_CREAT of an existing file opens it as it is, for writing");
	__sys_close(fd);
	char path[32];
	ok = 1;
	// Each round creates a new file, opens an existing one with the same flags and has an
	// exclusive create refused while both are open. The new file must be empty and is unlinked, so
	// no round leaves a name behind.
	for (int i = 0; i < 8; i++) {
		snprintf(path, sizeof(path), D "/new%d", i);
		int a = __sys_open(path, O_CREAT | O_RDWR, 0644), c = __sys_open(D "/file", O_CREAT | O_RDWR, 0644);
		ok &= a >= 0 && c >= 0 && open_errno(D "/file", O_CREAT | O_EXCL | O_RDWR, 0644) == EEXIST;
		__sys_close(a);
		__sys_close(c);
		ok &= size_of(path) == 0 && __sys_unlink(path) == 0;
	}
	check(ok, "creating opens, again and again");
}

static void name_calls(void)
{
	struct ustat st;
	memset(&st, 0, sizeof(st));
	check(__sys_mkdir(D "/newdir", 0755) == 0 && __sys_stat(D "/newdir", &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR,
	    "mkdir");
	check(errno_of(__sys_mkdir(D "/dir", 0755)) == EEXIST, "mkdir of an existing name: EEXIST");
	check(__sys_mkfifo(D "/fifo", 0644) == 0 && __sys_stat(D "/fifo", &st) == 0 && (st.st_mode & S_IFMT) == S_IFIFO,
	    "mkfifo");
	check(__sys_mknod(D "/node", S_IFCHR | 0600, 0) == 0 && __sys_stat(D "/node", &st) == 0 &&
	    (st.st_mode & S_IFMT) == S_IFCHR, "mknod");
	check(__sys_symlink(D "/file", D "/sym") == 0 && __sys_lstat(D "/sym", &st) == 0 && (st.st_mode & S_IFMT) == S_IFLNK,
	    "symlink");
	// The second name raises the link count to 2; the unlink below must bring it back to 1 and
	// leave the file reachable by its first name.
	check(__sys_link(D "/file", D "/hard") == 0 && __sys_stat(D "/file", &st) == 0 && st.st_nlink == 2, "link");
	check(errno_of(__sys_link(D "/file", D "/dir")) == EEXIST, "link onto an existing name: EEXIST");
	check(__sys_unlink(D "/hard") == 0 && __sys_stat(D "/file", &st) == 0 && st.st_nlink == 1 &&
	    errno_of(__sys_stat(D "/hard", &st)) == ENOENT, "unlink");
	check(errno_of(__sys_unlink(D "/nothing")) == ENOENT, "unlink of a missing name: ENOENT");
	check(__sys_rmdir(D "/newdir") == 0 && errno_of(__sys_stat(D "/newdir", &st)) == ENOENT, "rmdir");
	// The 5 bytes are those opening left, so the file must survive being both source and target.
	check(__sys_rename(D "/file", D "/file") == 0 && size_of(D "/file") == 5, "rename onto itself: nothing changes");
	check(errno_of(__sys_rename(D "/nothing", D "/x")) == ENOENT, "rename of a missing name: ENOENT");
	__sys_unlink(D "/sym");
	__sys_unlink(D "/node");
	__sys_unlink(D "/fifo");
}

// self is the path the program was started with; it has to name the running file for the first
// check to mean anything.
static void text_and_guard(const char *self)
{
	check(open_errno(self, O_WRONLY, 0) == ETXTBSY, "the running program's file for writing: ETXTBSY");
	int w = __sys_open(D "/guarded", O_CREAT | O_WRONLY, 0644);
	// The writer and the refused guard belong to the same process, so the rule concerns open files
	// and not who opened them.
	check(w >= 0 && open_errno(D "/guarded", O_RDONLY | O_WRITEGUARD, 0) == EPERM,
	    "a write guard while a writer has it open: EPERM");
	__sys_close(w);
	// Now the other direction: the guard is held and a writer is refused, while readers still get
	// in. Closing g ends the guard.
	int g = __sys_open(D "/guarded", O_RDONLY | O_WRITEGUARD);
	check(g >= 0 && open_errno(D "/guarded", O_WRONLY, 0) == EPERM, "a writer while it is guarded: EPERM");
	check(open_errno(D "/guarded", O_RDONLY, 0) == 0, "a reader: opened");
	__sys_close(g);
	check(open_errno(D "/guarded", O_WRONLY, 0) == 0, "the guard closed: a writer opens");
}

static void user_opens(void)
{
	check(open_errno(D "/secret", O_RDONLY, 0) == EACCES, "another's file of mode 0600: EACCES");
}

// The same file after the chmod to 0604. The last digit, 4, grants reading but not writing to
// users who are neither the owner nor in the group.
static void user_opens_0604(void)
{
	check(open_errno(D "/secret", O_RDONLY, 0) == 0, "of mode 0604: read");
	check(open_errno(D "/secret", O_WRONLY, 0) == EACCES, "but not written: EACCES");
}

static void permissions(void)
{
	int fd = __sys_open(D "/secret", O_CREAT | O_RDWR, 0600);
	__sys_close(fd);
	// The descriptor is already closed; fd is only tested to see that the file was created. Owner
	// 0 and mode 0600 leave user 1001 without access.
	check(fd >= 0 && __sys_chown(D "/secret", 0, 5) == 0 && as_user(1001, user_opens), "the user's checks held");
	check(__sys_chmod(D "/secret", 0604) == 0 && as_user(1001, user_opens_0604), "the user's checks held");
}

static void descriptor_ops(void)
{
	int fd = __sys_open(D "/f", O_CREAT | O_RDWR, 0640);
	check(fd >= 0 && __sys_write(fd, "hello, world", 12) == 12 && offset_of(fd) == 12, "write: 12 bytes, the offset 12");
	char buf[16] = {0};
	// A pread at offset 0 must return the first bytes while the descriptor's own offset stays at
	// 12.
	check(__sys_pread(fd, buf, 5, 0, 0) == 5 && memcmp(buf, "hello", 5) == 0 && offset_of(fd) == 12,
	    "pread from the start leaves the offset");
	int v = -1;
	__sys_lseek(fd, 0, 7, SEEK_SET);
	// The offset was set to 7 in a file of 12 bytes, so 5 remain.
	check(__sys_ioctl(fd, FIONREAD, &v) == 0 && v == 5, "FIONREAD: what lies past the offset");
	v = 1;
	check(__sys_ioctl(fd, FIONBIO, &v) == 0 && __sys_ioctl(fd, FIOASYNC, &v) == 0, "FIONBIO and FIOASYNC");
	check(errno_of(__sys_ioctl(fd, TIOCSPGRP, &v)) == ENOTTY, "a terminal's ioctl: ENOTTY");
	struct ustat st, pst;
	memset(&st, 0, sizeof(st));
	memset(&pst, 0, sizeof(pst));
	check(__sys_fstat(fd, &st) == 0 && st.st_mode == (S_IFREG | 0640) && st.st_size == 12 && st.st_blksize == 4096 &&
	    __sys_stat(D "/f", &pst) == 0 && st.st_ino == pst.st_ino, "fstat: the file's status");
	struct {
		int fd;
		short events, revents;
	} pfd = {fd, POLLIN | POLLOUT, 0};
	check(__sys_poll(&pfd, 1, 0) == 1 && pfd.revents == (POLLIN | POLLOUT), "poll: a file is always ready");
	check(__sys_close(fd) == 0 && size_of(D "/f") == 12, "closed: 12 bytes");
}

static void fifo_nonblocking(void)
{
	check(__sys_mkfifo(D "/p", 0644) == 0, "a named pipe");
	// With O_NONBLOCK the two sides differ: a writer without a reader is refused, while the reader
	// below opens at once.
	check(open_errno(D "/p", O_WRONLY | O_NONBLOCK, 0) == ENXIO, "a writer without a reader: ENXIO");
	int r = __sys_open(D "/p", O_RDONLY | O_NONBLOCK);
	char b[8];
	struct {
		int fd;
		short events, revents;
	} pfd = {r, POLLIN, 0};
	// With no writer the read returns 0, not EAGAIN. The poll that follows must still report no
	// event.
	check(r >= 0 && __sys_read(r, b, sizeof(b)) == 0, "a reader without a writer: end of file at once");
	check(__sys_poll(&pfd, 1, 0) == 0, "and nothing to poll");
	int w = __sys_open(D "/p", O_WRONLY | O_NONBLOCK);
	check(w >= 0 && __sys_write(w, "abc", 3) == 3, "a writer gets in");
	pfd.revents = 0;
	check(__sys_poll(&pfd, 1, 0) == 1 && pfd.revents == POLLIN && __sys_read(r, b, sizeof(b)) == 3,
	    "its data reaches the reader");
	// Data already written outlives its writer: the two bytes come first, and only the next read
	// returns 0.
	check(__sys_write(w, "de", 2) == 2 && __sys_close(w) == 0 && __sys_read(r, b, sizeof(b)) == 2 &&
	    __sys_read(r, b, sizeof(b)) == 0, "the last writer gone: the queued data, then end of file");
	// Opened without O_NONBLOCK. One descriptor is both reader and writer, so there is no other
	// side to wait for.
	check(open_errno(D "/p", O_RDWR, 0) == 0, "read and write at once never waits");
	__sys_close(r);
	// Both ends were closed before. The reader has to come first, or the non-blocking writer would
	// get ENXIO.
	r = __sys_open(D "/p", O_RDONLY | O_NONBLOCK);
	w = __sys_open(D "/p", O_WRONLY | O_NONBLOCK);
	int v = -1;
	check(r >= 0 && w >= 0 && __sys_ioctl(r, FIONREAD, &v) == 0 && v == 0, "a fresh pair starts empty");
	// SIGPIPE is ignored for this write, since its default action would end the test before EPIPE
	// could be seen. The old action is put back afterwards.
	struct sys_sigaction ign = {(void (*)(int, void *, void *))SIG_IGN, 0, {0, 0, 0, 0}}, old;
	__sys_sigaction(SIGPIPE, &ign, &old);
	__sys_close(r);
	check(errno_of(__sys_write(w, "zz", 2)) == EPIPE, "the last reader gone: EPIPE");
	__sys_sigaction(SIGPIPE, &old, NULL);
	__sys_close(w);
}

// A child that opens the pipe as mode; the test opens the other side.
static void fifo_blocking(void)
{
	// Each row names the child's mode, the parent's opposite mode and the text of the check. Both
	// opens block, so each side depends on the other arriving.
	static const struct {
		int mode, other;
		const char *what;
	} cases[] = {{O_RDONLY, O_WRONLY, "a reader's open waits for a writer"},
		{O_WRONLY, O_RDONLY, "a writer's open waits for a reader"}};
	for (int i = 0; i < 2; i++) {
		int pid = __sys_fork();
		if (pid == 0) {
			int fd = __sys_open(D "/p", cases[i].mode);
			_exit(fd >= 0 ? 0 : 1);
		}
		int status = -1, waited = 0;
		// Watches the child for about 100 ms (5 times 20). A nonzero wait4 result means that it
		// ended too early or the wait failed, and either one fails the check.
		for (int t = 0; t < 5; t++) {
			sleep_ms(20);
			waited |= __sys_wait4(pid, &status, WNOHANG, NULL) != 0;
		}
		// This open releases the child, and the child's waiting open lets this one return as well.
		int fd = __sys_open(D "/p", cases[i].other);
		int done = __sys_wait4(pid, &status, 0, NULL) == pid && status == 0;
		check(!waited && fd >= 0 && done, cases[i].what);
		__sys_close(fd);
	}
}

static void fifo_answers(void)
{
	// O_RDWR lets a single process open the pipe without blocking.
	int fd = __sys_open(D "/p", O_RDWR);
	static const struct {
		int name, error, value;
	} cases[] = {{_PC_LINK_MAX, 0, 32767}, {_PC_PIPE_BUF, 0, 512}, {_PC_CHOWN_RESTRICTED, 0, 1}, {_PC_NAME_MAX, EINVAL, 0}};
	int ok = fd >= 0;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int v = __sys_fpathconf(fd, cases[i].name);
		if (cases[i].error == 0 ? v != cases[i].value : (v != -1 || errno != cases[i].error)) {
			say("fpathconf of the pipe %d: %d errno %d", cases[i].name, v, errno);
			ok = 0;
		}
	}
	check(ok, "a named pipe's path configuration is a pipe's");
	// Locks as on a pipe: no flock, and record locks only on files.
	int p[2];
	struct flock_u fl = {0, 0, 0, F_WRLCK, SEEK_SET};
	// LOCK_NB keeps the test from hanging should a lock be attempted after all.
	check(pipe_fds(p) == 0 && errno_of(__sys_flock(p[0], LOCK_EX | LOCK_NB)) == EOPNOTSUPP &&
	    errno_of(__sys_flock(fd, LOCK_EX | LOCK_NB)) == EOPNOTSUPP, "flock of a named pipe, as of a pipe: EOPNOTSUPP");
	// Both descriptors can write, so EBADF comes from the kind of file and not from missing write
	// access for F_WRLCK.
	check(errno_of(__sys_fcntl(p[1], F_SETLK, &fl)) == EBADF && errno_of(__sys_fcntl(fd, F_SETLK, &fl)) == EBADF,
	    "a record lock, as of a pipe: EBADF");
	__sys_close(p[0]);
	__sys_close(p[1]);
	__sys_close(fd);
	__sys_unlink(D "/p");
}

// The zero timeout makes the call return what is pending without waiting. With nev 0 it only
// registers the changes.
static int kev(int kq, const struct kevent *ch, int nch, struct kevent *ev, int nev)
{
	int32_t ts[2] = {0, 0};
	return __sys_kevent(kq, ch, nch, ev, nev, ts);
}

static void vnode_events(void)
{
	int fd = __sys_open(D "/watched", O_CREAT | O_RDWR, 0644);
	int kq = __sys_kqueue();
	struct kevent ch[2];
	memset(ch, 0, sizeof(ch));
	ch[0].ident = (uint32_t)fd;
	ch[0].filter = EVFILT_VNODE;
	// EV_CLEAR resets the vnode event once it is delivered, so the second write is reported
	// without the flags of the first. The read filter goes without it and reflects the current
	// offset and size on each call.
	ch[0].flags = EV_ADD | EV_CLEAR;
	ch[0].fflags = NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB;
	ch[1].ident = (uint32_t)fd;
	ch[1].filter = EVFILT_READ;
	ch[1].flags = EV_ADD;
	struct kevent ev[4];
	check(fd >= 0 && kq >= 0 && kev(kq, ch, 2, ev, 0) == 0, "a file watched for writes and reading");
	check(kev(kq, NULL, 0, ev, 4) == 0, "an empty file at its start: nothing");
	__sys_write(fd, "12345678", 8);
	// Eight bytes were written and the offset is now 3, so the read filter must report 8 - 3 = 5.
	__sys_lseek(fd, 0, 3, SEEK_SET);
	int got = kev(kq, NULL, 0, ev, 4), vnode = 0, read = 0;
	// The two events may come in either order, so each is recognised by its filter.
	for (int i = 0; i < got; i++) {
		if (ev[i].filter == EVFILT_VNODE)
			vnode = ev[i].fflags == (NOTE_WRITE | NOTE_EXTEND);
		else if (ev[i].filter == EVFILT_READ)
			read = ev[i].data == 5;
	}
	check(got == 2 && vnode, "a growing write: NOTE_WRITE and NOTE_EXTEND");
	check(read, "the read filter: the bytes past the offset");
	__sys_lseek(fd, 0, 0, SEEK_SET);
	__sys_write(fd, "ab", 2);
	// "ab" overwrote the first two bytes and the size stayed 8. At offset 8 nothing is left to
	// read, so only the vnode event may arrive.
	__sys_lseek(fd, 0, 8, SEEK_SET);
	got = kev(kq, NULL, 0, ev, 4);
	check(got == 1 && ev[0].filter == EVFILT_VNODE && ev[0].fflags == NOTE_WRITE,
	    "a write inside the file: NOTE_WRITE alone; at the end nothing to read");
	__sys_close(kq);
	__sys_close(fd);
}

// The lock another process meets on the whole file: its type, in the
// child's exit status.
static int lock_seen_by_other(const char *path)
{
	// A process never conflicts with its own record locks, so the question has to come from a
	// child. F_GETLK puts F_UNLCK in l_type if nothing stands in the way, otherwise the type of
	// the lock it met. Exit status 100 means the child could not ask.
	int pid = __sys_fork();
	if (pid == 0) {
		int fd = __sys_open(path, O_RDWR);
		struct flock_u fl = {0, 0, 0, F_WRLCK, SEEK_SET};
		if (fd < 0 || __sys_fcntl(fd, F_GETLK, &fl) != 0)
			_exit(100);
		_exit(fl.l_type);
	}
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	return status >> 8;
}

static void locks(void)
{
	// flock locks belong to the open file, not to the process. Two separate opens can therefore
	// conflict within this one program.
	int a = __sys_open(D "/lk", O_CREAT | O_RDWR, 0644), b = __sys_open(D "/lk", O_RDWR);
	check(a >= 0 && b >= 0, "a file open twice");
	check(errno_of(__sys_flock(a, LOCK_NB)) == EBADF, "flock without a lock type: EBADF");
	check(__sys_flock(a, LOCK_EX | LOCK_NB) == 0, "an exclusive lock");
	check(errno_of(__sys_flock(b, LOCK_EX | LOCK_NB)) == EAGAIN && errno_of(__sys_flock(b, LOCK_SH | LOCK_NB)) == EAGAIN,
	    "another open file of it: EAGAIN, exclusive or shared");
	__sys_close(a);
	check(__sys_flock(b, LOCK_EX | LOCK_NB) == 0 && __sys_flock(b, LOCK_UN) == 0,
	    "the locking file closed, the other takes it and lets go");
	__sys_close(b);

	a = __sys_open(D "/r", O_CREAT | O_RDWR, 0644);
	b = __sys_open(D "/r", O_RDONLY);
	// wr is a valid write lock; bad differs from it only in its type, 7.
	struct flock_u wr = {0, 0, 0, F_WRLCK, SEEK_SET}, bad = {0, 0, 0, 7, SEEK_SET};
	check(errno_of(__sys_fcntl(b, F_SETLK, &wr)) == EBADF, "a write lock through a read-only descriptor: EBADF");
	check(errno_of(__sys_fcntl(a, F_SETLK, &bad)) == EINVAL && errno_of(__sys_fcntl(a, F_GETLK, &bad)) == EINVAL,
	    "lock type 7: EINVAL");
	// Puts the offset at the largest signed 64-bit value. cur starts 1 past the current offset, so
	// its start cannot be represented.
	__sys_lseek(a, 0, 0x7fffffffffffffffll, SEEK_SET);
	struct flock_u cur = {1, 0, 0, F_WRLCK, SEEK_CUR};
	check(errno_of(__sys_fcntl(a, F_SETLK, &cur)) == EOVERFLOW, "a start past the largest offset: EOVERFLOW");
	__sys_lseek(a, 0, 0, SEEK_SET);
	check(__sys_fcntl(a, F_SETLK, &wr) == 0 && lock_seen_by_other(D "/r") == F_WRLCK,
	    "a record lock: another process sees it");
	// b never held the lock, which was taken through a. Closing it still drops the lock, because
	// record locks go with the process and the file, not with a descriptor.
	__sys_close(b);
	check(lock_seen_by_other(D "/r") == F_UNLCK, "any close of the file drops the process's locks");
	__sys_close(a);

	int fd = __sys_open(D "/pc", O_CREAT | O_RDWR, 0644);
	check(__sys_fpathconf(fd, _PC_LINK_MAX) == 32767 && __sys_fpathconf(fd, _PC_ASYNC_IO) == 0 &&
	    errno_of(__sys_fpathconf(fd, 9999)) == EINVAL, "fpathconf asks the file system");
	__sys_close(fd);
}

// A handle the superuser obtained, since the ordinary user cannot get one. handles must set it
// before as_user runs user_handles.
static struct fhandle user_fh;

static void user_handles(void)
{
	struct fhandle fh;
	struct ustat st;
	struct ustatfs sf;
	check(errno_of(__sys_getfh(D "/hfile", &fh)) == EPERM, "another user: getfh EPERM");
	// The handle itself is valid, so EPERM here is about the caller.
	check(errno_of(__sys_fhstat(&user_fh, &st)) == EPERM, "fhstat EPERM");
	check(errno_of(__sys_fhopen(&user_fh, O_RDONLY)) == EPERM, "fhopen EPERM");
	check(errno_of(__sys_fhstatfs(&user_fh, &sf)) == EPERM, "fhstatfs EPERM");
}

static void handles(void)
{
	int fd = __sys_open(D "/hfile", O_CREAT | O_RDWR, 0644);
	check(fd >= 0 && __sys_write(fd, "hello", 5) == 5, "a file of 5 bytes");
	__sys_close(fd);
	__sys_symlink(D "/hfile", D "/hlink");
	// The first three are cleared below because they are compared byte by byte, and unwritten
	// bytes would spoil that. dfh is never compared.
	struct fhandle fh, lfh, viafollow, dfh;
	memset(&fh, 0, sizeof(fh));
	memset(&lfh, 0, sizeof(lfh));
	memset(&viafollow, 0, sizeof(viafollow));
	struct ustatfs root;
	__sys_statfs("/", &root);
	check(__sys_getfh(D "/hfile", &fh) == 0 && memcmp(&fh.fh_fsid, &root.f_fsid, sizeof(fh.fh_fsid)) == 0 &&
	    fh.fh_fid.fid_reserved == 0, "getfh: the mount's id and the file's");
	check(__sys_getfh(D "/hlink", &viafollow) == 0 && memcmp(&fh, &viafollow, sizeof(fh)) == 0,
	    "through the link: the same handle");
	check(__sys_lgetfh(D "/hlink", &lfh) == 0 && memcmp(&fh, &lfh, sizeof(fh)) != 0, "lgetfh: the link's own");
	struct ustat st, pst;
	memset(&st, 0, sizeof(st));
	__sys_stat(D "/hfile", &pst);
	check(__sys_fhstat(&fh, &st) == 0 && st.st_size == 5 && st.st_ino == pst.st_ino, "fhstat: the file's status");
	struct ustatfs sf;
	memset(&sf, 0, sizeof(sf));
	check(__sys_fhstatfs(&fh, &sf) == 0 && memcmp(&sf.f_fsid, &root.f_fsid, sizeof(sf.f_fsid)) == 0 &&
	    strcmp(sf.f_fstypename, "ufs") == 0, "fhstatfs: its mount's statistics");
	fd = __sys_fhopen(&fh, O_RDONLY);
	char buf[8] = {0};
	check(fd >= 0 && __sys_read(fd, buf, sizeof(buf)) == 5 && memcmp(buf, "hello", 5) == 0, "fhopen: the bytes");
	__sys_close(fd);
	// Truncation works through a handle as through a name: the five bytes are gone and the size is
	// 0.
	fd = __sys_fhopen(&fh, O_WRONLY | O_TRUNC);
	check(fd >= 0 && size_of(D "/hfile") == 0, "fhopen with O_TRUNC cuts it");
	__sys_close(fd);

	check(__sys_getfh(D "/dir", &dfh) == 0, "a directory's handle");
	// which is an index into of: 0 the file, 1 the directory, 2 the link. O_ACCMODE as a mode has
	// both access bits set and is none of the three valid modes. A link's handle gives EMLINK, as
	// O_NOFOLLOW did in opening.
	static const struct {
		int which, flags, error;
	} opens[] = {{0, O_RDONLY | O_CREAT, EINVAL}, {0, O_ACCMODE, EINVAL}, {1, O_WRONLY, EISDIR},
		{1, O_RDONLY | O_TRUNC, EISDIR}, {2, O_RDONLY, EMLINK}};
	const struct fhandle *of[] = {&fh, &dfh, &lfh};
	int ok = 1;
	for (size_t i = 0; i < sizeof(opens) / sizeof(opens[0]); i++) {
		int r = __sys_fhopen(of[opens[i].which], opens[i].flags);
		if (errno_of(r) != opens[i].error) {
			say("fhopen %d 0x%x: errno %d", opens[i].which, opens[i].flags, errno_of(r));
			ok = 0;
		}
		if (r >= 0)
			__sys_close(r);
	}
	check(ok, "fhopen: the modes a handle cannot give");
	struct fhandle stale = fh, gone = fh;
	// XOR with a nonzero value always changes the field, so the altered id cannot equal the real
	// one. The same trick serves the two changes below.
	stale.fh_fsid.val[0] ^= 0x5a5a;
	check(errno_of(__sys_fhstat(&stale, &st)) == ESTALE && errno_of(__sys_fhopen(&stale, O_RDONLY)) == ESTALE,
	    "a handle of nothing mounted: ESTALE");
	gone.fh_fid.fid_data[0] ^= 0x40;
	check(errno_of(__sys_fhstat(&gone, &st)) == ESTALE, "a handle of another file number: ESTALE");
	// Starts again from the good handle, so that only the generation differs and the file number
	// is right.
	gone = fh;
	gone.fh_fid.fid_data[4] ^= 0x40;
	check(errno_of(__sys_fhstat(&gone, &st)) == ESTALE, "of another generation: ESTALE");
	user_fh = fh;
	check(as_user(1001, user_handles), "the user's checks held");
}

int main(int argc, char **argv)
{
	(void)argc;
	say("vnfiles: start");
	if (fresh_dir(D) != 0)
		return checks_done("vnfiles");
	// With the mask at 0 files get exactly the modes asked for, such as the 0640 that
	// descriptor_ops checks.
	__sys_umask(0);
	opening();
	name_calls();
	text_and_guard(argv[0]);
	permissions();
	descriptor_ops();
	fifo_nonblocking();
	fifo_blocking();
	fifo_answers();
	vnode_events();
	locks();
	handles();
	return checks_done("vnfiles");
}
