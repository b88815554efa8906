// NFS replies from a server: each input is the run of replies one mount
// and walk get, answered in turn to the client's calls (the transport's
// test hook stands in for the socket; each reply's transaction id is the
// call's). The mount is made as "nfs" version 3 over the root, walked
// (names listed with READDIRPLUS, looked up with the server asked for
// access, attributes read, files read to their end, links read), its
// statistics asked, a file made and written, a FIFO and a device made, a
// file's mode and times set and a file made exclusively, and it is
// unmounted by force.
// Every answer must be 0 or an errno a damaged reply or a refusing server
// may give; a crash, a sanitizer report, a panic or a walk that never ends
// is a finding.
//
// Input: records of [1 byte: form][2 bytes: length, big-endian][bytes].
//        Form bit 0 set: the bytes follow an accepted, successful RPC
//        reply header (so they begin with the NFS status); clear: they are
//        the whole reply after the transaction id. A call past the last
//        record gets no answer. Bit 1 of the first record's form makes
//        the mount version 2.
#include "fuzz/fs_image_walk.h"

#include "netinet/in.h"
#include "nfsclient/nfsm_subs.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/vfs_syscalls.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "tests/native/syscall_hosted.h"
#include "tests/sys/kern/kt_testfs.cc"

extern int nfs3_jukebox_delay;

namespace {

const uint8_t *fz_data;
size_t fz_size, fz_at;
bool fz_ready;
uvaddr_t fz_user;

int fz_hook(uint32_t, const uint8_t *, uint32_t, struct nfsreply *rep)
{
	if (fz_at + 3 > fz_size)
		return -1;
	uint8_t form = fz_data[fz_at];
	uint32_t len = (uint32_t)fz_data[fz_at + 1] << 8 | fz_data[fz_at + 2];
	fz_at += 3;
	if (len > fz_size - fz_at)
		len = (uint32_t)(fz_size - fz_at);
	static const uint8_t head[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	uint32_t hlen = (form & 1) ? sizeof(head) : 4;
	rep->len = hlen + len;
	rep->buf = (uint8_t *)malloc(rep->len, M_NFSREQ, M_WAITOK | M_ZERO);
	if (form & 1)
		memcpy(rep->buf, head, sizeof(head));
	memcpy(rep->buf + hlen, fz_data + fz_at, len);
	fz_at += len;
	return 0;
}

const int nfs_ok[] = {EBADRPC, EIO, ENOENT, ENOTDIR, EISDIR, EINVAL, ESTALE, ETIMEDOUT, EACCES, EPERM, EFBIG,
	EOPNOTSUPP, EPROTONOSUPPORT, ENXIO, EEXIST, EXDEV, ENODEV, ENOSPC, EROFS, EMLINK, ENAMETOOLONG, ENOTEMPTY,
	EDQUOT, EREMOTE, ELOOP, EFAULT, EPROGMISMATCH, 0};

const struct fz_image nfs_image = {
	.target = "fuzz_nfs_reply",
	.fstype = "nfs",
	.disk = "fznfs",
	.max_depth = 4,
	.max_names = 100,
	.dirbuf = 2048,
	.ok = nfs_ok,
	.ok_rw = nfs_ok,
};

void fz_setup()
{
	if (hosted_user_alloc(256, &fz_user) != 0)
		panic("fuzz_nfs_reply: no user memory");
	struct sockaddr_in sin = {};
	sin.sin_len = sizeof(sin);
	sin.sin_family = AF_INET;
	copyout(&sin, fz_user, sizeof(sin));
	// Port 2049 at 192.0.2.2, in network order.
	static const uint8_t where[6] = {0x08, 0x01, 192, 0, 2, 2};
	copyout(where, fz_user + 2, sizeof(where));
	static const uint8_t fh[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
	copyout(fh, fz_user + 32, sizeof(fh));
	copyout("fz:/export", fz_user + 64, 11);
	// A root of the tests' file system to mount over.
	struct mount *rootmp;
	ktfs_make_root(&rootmp);
	nfs_reply_hook = fz_hook;
	nfs3_jukebox_delay = 0;
	fz_ready = true;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	fz_data = data;
	fz_size = size;
	fz_at = 0;
	fz_bind_image(&nfs_image);
	struct nfs_args a = {};
	a.version = NFS_ARGSVERSION;
	a.addr = fz_user;
	a.addrlen = sizeof(struct sockaddr_in);
	a.sotype = SOCK_DGRAM;
	a.fh = fz_user + 32;
	bool v2 = size > 0 && (data[0] & 2);
	a.fhsize = v2 ? NFS_FHSIZE : 24;
	// Listings by READDIRPLUS; a reply refusing it brings READDIR in.
	a.flags = (int32_t)(v2 ? NFSMNT_SOFT : NFSMNT_NFSV3 | NFSMNT_SOFT | NFSMNT_RDIRPLUS);
	a.hostname = fz_user + 64;
	struct mount_arg_list *ma = mount_arg(nullptr, "fstype", "nfs", 4);
	ma = mount_arg(ma, "fspath", "/", 2);
	ma = mount_arg(ma, "from", "fz:/export", 11);
	ma = mount_arg(ma, "nfs_args", &a, (int)sizeof(a));
	int error = kernel_mount(ma, 0);
	fz_expect(error, "mount", "fz:/export");
	if (error != 0)
		return 0;
	fz_walk_root();
	// Made without waiting: the server may say the name is a FIFO.
	struct thread *td = curthread;
	error = kern_open(td, "/./fz-new", UIO_SYSSPACE, O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
	fz_expect(error, "create", "/./fz-new");
	if (error == 0) {
		kern_close(td, (int)td->td_retval[0]);
		fz_write("/./fz-new", 0, 3000);
		fz_write("/./fz-new", 3000, 40000);
		fz_truncate("/./fz-new", 500);
	}
	fz_expect(kern_mkfifo(td, "/./fz-fifo", UIO_SYSSPACE, 0604), "mkfifo", "/./fz-fifo");
	fz_expect(kern_mknod(td, "/./fz-cdev", UIO_SYSSPACE, S_IFCHR | 0600, 0x507), "mknod", "/./fz-cdev");
	if (struct vnode *vp = fz_lookup_file("/./fz-new", "lookup for attributes")) {
		struct vattr va;
		vattr_null(&va);
		va.va_mode = 0640;
		va.va_uid = 7;
		va.va_atime = {1000000000, 5000};
		va.va_mtime = {1200000000, 0};
		fz_expect(VOP_SETATTR(vp, &va, td->td_ucred, td), "setattr", "/./fz-new");
		vput(vp);
	}
	error = kern_open(td, "/./fz-excl", UIO_SYSSPACE, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0600);
	fz_expect(error, "exclusive create", "/./fz-excl");
	if (error == 0)
		kern_close(td, (int)td->td_retval[0]);
	fz_walk_root();
	fz_unmount();
	return 0;
}
