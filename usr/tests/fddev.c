// The descriptor device: opening /dev/fd/N (or stdin, stdout, stderr)
// makes a new descriptor for the file N holds, with N's descriptor flags,
// never with more access than N was opened with; a closed N is EBADF and a
// refused open leaves no descriptor behind. A line a check, "fddev: ok" at
// the end.
#include "files.h"

static int errno_of(int r) { return r >= 0 ? 0 : errno; }

// The lowest free descriptor, found by taking and giving it back.
static int lowest_free(void)
{
	int fd = __sys_open("/dev/null", O_RDONLY);
	if (fd >= 0)
		__sys_close(fd);
	return fd;
}

int main(void)
{
	// Descriptors 0 to 2 first, so that the console the lines go to is above them.
	int n;
	while ((n = __sys_open("/dev/null", O_RDWR)) >= 0 && n < 2)
		;
	if (n > 2)
		__sys_close(n);
	int p[2];
	if (checked_pipe(p) != 0)
		return checks_done("fddev");
	// The pipe's reading end as descriptor 0, its writing end as 1.
	check(__sys_dup2(p[0], 0) == 0 && __sys_dup2(p[1], 1) == 1, "a pipe on descriptors 0 and 1");
	__sys_close(p[0]);
	__sys_close(p[1]);

	int r = __sys_open("/dev/fd/0", O_RDONLY);
	check(r > 1, "/dev/fd/0 read-only: a new descriptor");
	check(__sys_write(1, "x", 1) == 1 && ready_byte(r) == 'x', "which reads the pipe descriptor 0 reads");
	int w = __sys_open("/dev/stdout", O_WRONLY);
	check(w > 1 && w != r, "/dev/stdout write-only: a new descriptor");
	check(__sys_write(w, "y", 1) == 1 && ready_byte(0) == 'y', "which writes the pipe descriptor 1 writes");
	__sys_close(r);
	__sys_close(w);

	check(__sys_fcntl(0, F_SETFD, FD_CLOEXEC) == 0, "close-on-exec set on descriptor 0");
	r = __sys_open("/dev/stdin", O_RDONLY);
	check(r >= 0 && __sys_fcntl(r, F_GETFD) == FD_CLOEXEC, "/dev/stdin takes descriptor 0's flags with it");
	__sys_close(r);
	__sys_fcntl(0, F_SETFD, 0);

	// Both ends of a pipe are opened for reading and writing: the access
	// checks take /dev/null opened one way on 0 and the other on 1.
	int ro = __sys_open("/dev/null", O_RDONLY), wo = __sys_open("/dev/null", O_WRONLY);
	check(ro > 1 && wo > 1 && __sys_dup2(ro, 0) == 0 && __sys_dup2(wo, 1) == 1,
	    "/dev/null read-only on 0, write-only on 1");
	__sys_close(ro);
	__sys_close(wo);
	r = __sys_open("/dev/fd/0", O_RDONLY);
	check(r > 1, "reading through the read-only one");
	__sys_close(r);
	int next = lowest_free();
	check(errno_of(__sys_open("/dev/fd/0", O_WRONLY)) == EACCES, "writing through the read-only one: EACCES");
	check(errno_of(__sys_open("/dev/fd/1", O_RDONLY)) == EACCES, "reading through the write-only one: EACCES");
	check(errno_of(__sys_open("/dev/fd/0", O_RDWR)) == EACCES, "both through the read-only one: EACCES");
	check(lowest_free() == next, "a refused open leaves no descriptor");

	// The open's own new descriptor is 2 here: it is not open yet.
	__sys_close(2);
	check(errno_of(__sys_open("/dev/fd/2", O_RDONLY)) == EBADF, "/dev/fd/2 as the descriptor it makes: EBADF");
	check(lowest_free() == 2, "and no descriptor 2 is left");
	int keep = __sys_fcntl(1, F_DUPFD, 3);
	__sys_close(1);
	check(errno_of(__sys_open("/dev/stderr", O_WRONLY)) == EBADF, "/dev/stderr with descriptor 2 closed: EBADF");
	check(lowest_free() == 1, "and no descriptor 1 is left");
	__sys_close(keep);

	struct ustat st;
	memset(&st, 0, sizeof(st));
	check(__sys_stat("/dev/fd/1", &st) == 0 && (st.st_mode & S_IFMT) == S_IFCHR && (st.st_mode & 0777) == 0666,
	    "/dev/fd/1: a character device, mode 0666");
	return checks_done("fddev");
}
