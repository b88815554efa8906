// The image's set-user-id program (/usr/tests/euid, owner 1001 and mode
// 04555 from the image's mtree file) executed by another user: it runs
// with its owner's effective user id, its caller's real one; with the
// root updated to nosuid it keeps the caller's. A line a check,
// "setuid: ok" at the end.
#include "files.h"

// The ids /usr/tests/euid reports on descriptor 3, run by uid; 0 when
// they came.
static int run_euid(int uid, int ids[2])
{
	int p[2];
	if (pipe_fds(p) != 0)
		return -1;
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_dup2(p[1], 3);
		if (__sys_setuid(uid) != 0)
			_exit(2);
		char *argv[] = {"euid", NULL}, *envp[] = {NULL};
		__sys_execve("/usr/tests/euid", argv, envp);
		_exit(100 + errno);
	}
	__sys_close(p[1]);
	int n = __sys_read(p[0], ids, 2 * sizeof(int));
	__sys_close(p[0]);
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	return n == 2 * sizeof(int) && status == 0 ? 0 : -1;
}

// An update of the root's mount with the flags given as options.
static int root_update(const char *flag)
{
	struct ustatfs sf;
	if (__sys_statfs("/", &sf) != 0)
		return errno;
	const char *opts[] = {"fstype", sf.f_fstypename, "fspath", "/", "from", sf.f_mntfromname, "update", NULL,
		"rw", NULL, flag, NULL};
	struct iovec_u iov[12];
	unsigned n = flag != NULL ? 12 : 10;
	for (unsigned i = 0; i < n; i++)
		iov[i] = (struct iovec_u){(void *)opts[i], opts[i] == NULL ? 0 : strlen(opts[i]) + 1};
	return __sys_nmount(iov, n, 0) == 0 ? 0 : errno;
}

int main(void)
{
	say("setuid: start");
	struct ustat st;
	memset(&st, 0, sizeof(st));
	check(__sys_stat("/usr/tests/euid", &st) == 0 && st.st_uid == 1001 && (st.st_mode & 07777) == 04555,
	    "the program: owner 1001, mode 04555, as the image's mtree file says");
	int ids[2] = {-1, -1};
	check(run_euid(1000, ids) == 0 && ids[0] == 1000 && ids[1] == 1001,
	    "run by user 1000: real uid 1000, effective uid its owner's");
	check(root_update("nosuid") == 0, "the root updated to nosuid");
	ids[0] = ids[1] = -1;
	check(run_euid(1000, ids) == 0 && ids[0] == 1000 && ids[1] == 1000, "on a nosuid mount: the caller's ids");
	check(root_update(NULL) == 0, "and back");
	ids[0] = ids[1] = -1;
	check(run_euid(1000, ids) == 0 && ids[1] == 1001, "the owner's again");
	return checks_done("setuid");
}
