// Mounts and unmounts on the root's UFS (made writable): copies of the
// image's small UFS1 file system as file-backed memory disks, mounted on
// directories of the test's own: the file-system events, read-only as the
// last of "ro", "rw" and "noro" says, an update that keeps the options,
// stacked mounts, a busy mount, a forced unmount by id and the files it
// leaves open, and the refusals. A line a check, "mounts: ok" at the end.
#include "files.h"
#include <stdio.h>

#define DISK_IOCTL(name, value) static const uint32_t name = (value);
#define MD_CONST(name, value) enum { name = (value) };
#include "disk.def"
#undef DISK_IOCTL
#undef MD_CONST
#include "mdioctl.h"

int __sys_kqueue(void);

#define D "/tmp/mounts"

static int errno_of(int r) { return r >= 0 ? 0 : errno; }

// A copy of the image's UFS1 file system at path.
static int copy_image(const char *path)
{
	int in = __sys_open("/usr/tests/data/ufs1.img", O_RDONLY), out = __sys_open(path, O_CREAT | O_WRONLY, 0644);
	static char buf[8192];
	int n, ok = in >= 0 && out >= 0;
	while (ok && (n = __sys_read(in, buf, sizeof(buf))) > 0)
		ok = __sys_write(out, buf, (size_t)n) == n;
	__sys_close(in);
	__sys_close(out);
	return ok;
}

// A memory disk over the file: its device's path in dev, its unit (-1
// when none was made).
static int attach(const char *file, char *dev, size_t len)
{
	int ctl = __sys_open("/dev/mdctl", O_RDWR);
	struct md_control_request m;
	memset(&m, 0, sizeof(m));
	m.md_type = MD_TYPE_VNODE;
	m.md_options = MDO_AUTOUNIT;
	m.md_file = (uint32_t)(uintptr_t)file;
	int r = ctl >= 0 ? __sys_ioctl(ctl, MD_IOC_ATTACH, &m) : -1;
	__sys_close(ctl);
	if (r != 0)
		return -1;
	snprintf(dev, len, "/dev/md%u", (unsigned)m.md_unit);
	// The device node comes once the storage layer has tasted the unit.
	for (int i = 0; i < 500; i++) {
		int fd = __sys_open(dev, O_RDONLY);
		if (fd >= 0) {
			__sys_close(fd);
			break;
		}
		sleep_ms(10);
	}
	return (int)m.md_unit;
}

static void detach(int unit)
{
	int ctl = __sys_open("/dev/mdctl", O_RDWR);
	struct md_control_request m;
	memset(&m, 0, sizeof(m));
	m.md_unit = (uint32_t)unit;
	__sys_ioctl(ctl, MD_IOC_DETACH, &m);
	__sys_close(ctl);
}

// nmount of UFS from dev on path with the options given as name, value
// pairs (a null value for a flag); 0 or the error.
static int mount_ufs(const char *dev, const char *path, const char *const *opts, int nopts)
{
	struct iovec_u iov[24];
	int n = 0;
	const char *fixed[] = {"fstype", "ufs", "fspath", path, "from", dev};
	for (int i = 0; i < 6; i++)
		iov[n++] = (struct iovec_u){(void *)fixed[i], strlen(fixed[i]) + 1};
	for (int i = 0; i < nopts && n < 24; i++)
		iov[n++] = (struct iovec_u){(void *)opts[i], opts[i] == NULL ? 0 : strlen(opts[i]) + 1};
	return __sys_nmount(iov, (unsigned)n, 0) == 0 ? 0 : errno;
}

static int statfs_of(const char *path, struct ustatfs *sf)
{
	memset(sf, 0, sizeof(*sf));
	return __sys_statfs(path, sf) == 0 ? 0 : errno;
}

static int kev(int kq, const struct kevent *ch, int nch, struct kevent *ev, int nev)
{
	int32_t ts[2] = {0, 0};
	return __sys_kevent(kq, ch, nch, ev, nev, ts);
}

static char dev_a[32], dev_b[32];

static void events_and_read_only(void)
{
	int kq = __sys_kqueue();
	struct kevent ch, ev[2];
	memset(&ch, 0, sizeof(ch));
	ch.filter = EVFILT_FS;
	ch.flags = EV_ADD;
	check(kq >= 0 && kev(kq, &ch, 1, ev, 0) == 0 && kev(kq, NULL, 0, ev, 2) == 0,
	    "watching the file systems: nothing yet");
	check(mount_ufs(dev_a, D "/m", NULL, 0) == 0, "mounted");
	check(kev(kq, NULL, 0, ev, 2) == 1 && ev[0].filter == EVFILT_FS && ev[0].fflags == VQ_MOUNT,
	    "the mount is an event");
	check(kev(kq, NULL, 0, ev, 2) == 0, "cleared once read");
	struct ustat st;
	check(__sys_stat(D "/m/motd", &st) == 0 && st.st_size > 0, "its file is there");
	check(__sys_unmount(D "/m", 0) == 0, "unmounted");
	check(kev(kq, NULL, 0, ev, 2) == 1 && ev[0].fflags == VQ_UNMOUNT, "the unmount is an event");
	check(errno_of(__sys_stat(D "/m/motd", &st)) == ENOENT, "the directory is its own again");
	__sys_close(kq);

	static const struct {
		const char *opts[6];
		int nopts;
		int rdonly;
	} cases[] = {
		{{"ro", NULL, "rw", NULL}, 4, 0},
		{{"rw", NULL, "noro", NULL, "ro", NULL}, 6, 1},
		{{"ro", NULL, "noro", NULL}, 4, 0},
		{{"rdonly", NULL}, 2, 1},
	};
	int ok = 1;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct ustatfs sf;
		int e = mount_ufs(dev_a, D "/m", cases[i].opts, cases[i].nopts);
		// Whatever the options, no access times and no clustering.
		uint32_t always = (uint32_t)MNT_NOATIME | (uint32_t)MNT_NOCLUSTERR | (uint32_t)MNT_NOCLUSTERW;
		int r = e == 0 && statfs_of(D "/m", &sf) == 0 && strcmp(sf.f_mntonname, D "/m") == 0 &&
		    ((sf.f_flags & MNT_RDONLY) != 0) == cases[i].rdonly && (sf.f_flags & always) == always;
		if (!r)
			say("options %d: errno %d, flags 0x%x", (int)i, e, (unsigned)sf.f_flags);
		ok &= r && __sys_unmount(D "/m", 0) == 0;
	}
	check(ok, "read-only as the last of ro, rw and noro says; never access times or clustering");
}

static void update_and_stack(void)
{
	static const char *const nosuid[] = {"nosuid", NULL};
	static const char *const update[] = {"update", NULL};
	struct ustatfs sf;
	check(mount_ufs(dev_a, D "/m", nosuid, 2) == 0 && statfs_of(D "/m", &sf) == 0 && (sf.f_flags & MNT_NOSUID) != 0,
	    "mounted nosuid");
	// The options are merged in, but the flags an update may change are
	// the request's own.
	check(mount_ufs(dev_a, D "/m", update, 2) == 0 && statfs_of(D "/m", &sf) == 0 &&
	    strcmp(sf.f_mntfromname, dev_a) == 0 && (sf.f_flags & MNT_NOSUID) == 0,
	    "an update with no options: the same mount, nosuid no longer asked");
	check(mount_ufs(dev_a, D "/n", update, 2) == EINVAL, "an update of a directory that is no mount's root: EINVAL");
	struct ustatfs lower, upper;
	statfs_of(D "/m", &lower);
	check(mount_ufs(dev_b, D "/m", NULL, 0) == 0 && statfs_of(D "/m", &upper) == 0 &&
	    memcmp(&upper.f_fsid, &lower.f_fsid, sizeof(upper.f_fsid)) != 0 && strcmp(upper.f_mntfromname, dev_b) == 0,
	    "a second mount on the same directory: the path reaches it");
	check(__sys_unmount(D "/m", 0) == 0 && statfs_of(D "/m", &sf) == 0 &&
	    memcmp(&sf.f_fsid, &lower.f_fsid, sizeof(sf.f_fsid)) == 0, "unmounted: the first one again");
	check(__sys_unmount(D "/m", 0) == 0 && statfs_of(D "/m", &sf) == 0 && strcmp(sf.f_mntonname, "/") == 0,
	    "unmounted too: the root's directory");
}

static void busy_and_refused(void)
{
	check(mount_ufs(dev_a, D "/m", NULL, 0) == 0, "mounted again");
	int fd = __sys_open(D "/m/motd", O_RDWR);
	check(fd >= 0 && errno_of(__sys_unmount(D "/m", 0)) == EBUSY, "a file open in it: EBUSY");
	struct ustatfs sf;
	check(statfs_of(D "/m", &sf) == 0 && strcmp(sf.f_mntfromname, dev_a) == 0, "still mounted");
	char id[40];
	snprintf(id, sizeof(id), "FSID:%d:%d", (int)sf.f_fsid.val[0], (int)sf.f_fsid.val[1]);
	check(__sys_unmount(id, MNT_BYFSID | MNT_FORCE) == 0, "forced, by its id: unmounted");
	char b[4];
	struct {
		int fd;
		short events, revents;
	} pfd = {fd, POLLIN, 0};
	check(errno_of(__sys_write(fd, "x", 1)) == EIO && errno_of(__sys_read(fd, b, sizeof(b))) == EIO,
	    "the file left open: reads and writes EIO");
	check(__sys_poll(&pfd, 1, 0) == 1 && pfd.revents == POLLHUP, "poll: POLLHUP");
	check(__sys_close(fd) == 0, "and it closes");
	check(errno_of(__sys_unmount(D "/nothing", 0)) == EINVAL, "unmount of what is not mounted: EINVAL");
	check(errno_of(__sys_unmount("FSID:1:2", MNT_BYFSID)) == ENOENT, "of an id no mount has: ENOENT");
	check(errno_of(__sys_unmount("FSID:1", MNT_BYFSID)) == EINVAL, "of half an id: EINVAL");
	int f = __sys_open(D "/file", O_CREAT | O_RDWR, 0644);
	__sys_close(f);
	check(mount_ufs(dev_a, D "/file", NULL, 0) == ENOTDIR, "on a file: ENOTDIR");
	const char *fixed[] = {"fstype", "nosuchfs", "fspath", D "/m"};
	struct iovec_u iov[4];
	for (int i = 0; i < 4; i++)
		iov[i] = (struct iovec_u){(void *)fixed[i], strlen(fixed[i]) + 1};
	check(errno_of(__sys_nmount(iov, 4, 0)) == ENODEV, "a type no one registered: ENODEV");
}

int main(void)
{
	say("mounts: start");
	if (fresh_dir(D) != 0)
		return checks_done("mounts");
	check(__sys_mkdir(D "/m", 0755) == 0 && __sys_mkdir(D "/n", 0755) == 0, "two directories");
	check(copy_image(D "/a.img") && copy_image(D "/b.img"), "two copies of the small UFS1 image");
	int a = attach(D "/a.img", dev_a, sizeof(dev_a)), b = attach(D "/b.img", dev_b, sizeof(dev_b));
	check(a >= 0 && b >= 0, "a memory disk over each");
	if (a >= 0 && b >= 0) {
		events_and_read_only();
		update_and_stack();
		busy_and_refused();
	}
	detach(a);
	detach(b);
	return checks_done("mounts");
}
