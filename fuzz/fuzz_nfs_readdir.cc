// NFS directory listings from a server: each input's first byte chooses
// the mount (version 2 or 3, READDIRPLUS or not, the listing size asked),
// the rest is the run of replies the mount and listings get, one record
// each, answered in turn to the client's calls as for fuzz_nfs_reply. The
// root is listed through the cache in small reads, then block by block,
// then again after its cookies were dropped (the client starts the
// listing over), and the records handed out must be ones a program can
// walk: none crossing a 512-byte chunk, none longer than what was read,
// every name as long as it says and ended by a NUL. A crash, a sanitizer
// report, a panic or a listing that never ends is a finding.
//
// Input: [1 byte: mount form] then records of [1 byte: form][2 bytes:
//        length, big-endian][bytes] (form bit 0 set: the bytes follow an
//        accepted, successful RPC reply header; clear: they are the whole
//        reply after the transaction id). Mount form: bit 0 version 2,
//        bit 1 READDIRPLUS, bits 2-3 the listing size (512 << n).
#include "fuzz/fs_image_walk.h"

#include "netinet/in.h"
#include "nfsclient/nfsm_subs.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/vfs_syscalls.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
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
	.target = "fuzz_nfs_readdir",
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
		panic("fuzz_nfs_readdir: no user memory");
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


// One listing read at off of size bytes; the records checked. Returns the
// bytes read (0 at the end or on an error) and moves off.
int fz_list(struct vnode *vp, off_t *off, int size)
{
	struct thread *td = curthread;
	char *buf = (char *)malloc((size_t)size, M_TEMP, M_WAITOK);
	struct iovec iov = {buf, (uint32_t)size};
	struct uio uio = {&iov, 1, *off, size, UIO_SYSSPACE, UIO_READ, td};
	int eof = 0;
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	// As getdirentries: only a directory is listed (the server may have
	// made the root anything).
	if (vp->v_type != VDIR) {
		VOP_UNLOCK(vp, 0, td);
		free(buf, M_TEMP);
		return 0;
	}
	struct vop_readdir_args a = {&vop_readdir_desc, vp, &uio, td->td_ucred, &eof, nullptr, nullptr};
	int error = VOP_READDIR_APV(vp->v_op, &a);
	VOP_UNLOCK(vp, 0, td);
	fz_expect(error, "readdir", "/");
	int got = error == 0 ? size - uio.uio_resid : 0;
	for (int at = 0; at < got;) {
		struct dirent *dp = (struct dirent *)(buf + at);
		if (dp->d_reclen < 12 || at + dp->d_reclen > got || dp->d_namlen + 9 > dp->d_reclen ||
		    at / 512 != (at + dp->d_reclen - 1) / 512 || dp->d_namlen == 0 || dp->d_name[dp->d_namlen] != '\0')
		{
			struct nfsnode *np = VTONFS(vp);
			printf("fuzz_nfs_readdir: type %d direof %llu flags %x got %d resid %d\n", vp->v_type,
			    (unsigned long long)np->n_direof, np->n_flags, got, uio.uio_resid);
			for (int k = 0; k < got; k += 16) {
				printf("%04x:", k);
				for (int j = 0; j < 16 && k + j < got; j++)
					printf(" %02x", (uint8_t)buf[k + j]);
				printf("\n");
			}
			panic("fuzz_nfs_readdir: a bad record at %d of a listing at %lld", at, (long long)*off);
		}
		at += dp->d_reclen;
	}
	free(buf, M_TEMP);
	if (got > 0 && uio.uio_offset <= *off)
		panic("fuzz_nfs_readdir: a listing that does not move");
	*off = uio.uio_offset;
	return got;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	if (size < 1)
		return 0;
	uint8_t mform = data[0];
	fz_data = data + 1;
	fz_size = size - 1;
	fz_at = 0;
	fz_bind_image(&nfs_image);
	struct nfs_args a = {};
	a.version = NFS_ARGSVERSION;
	a.addr = fz_user;
	a.addrlen = sizeof(struct sockaddr_in);
	a.sotype = SOCK_DGRAM;
	a.fh = fz_user + 32;
	a.fhsize = (mform & 1) ? 32 : 24;
	uint32_t flags = NFSMNT_SOFT | NFSMNT_READDIRSIZE;
	if (!(mform & 1))
		flags |= NFSMNT_NFSV3;
	if (mform & 2)
		flags |= NFSMNT_RDIRPLUS;
	a.flags = (int32_t)flags;
	a.readdirsize = 512 << ((mform >> 2) & 3);
	a.hostname = fz_user + 64;
	struct mount_arg_list *ma = mount_arg(nullptr, "fstype", "nfs", 4);
	ma = mount_arg(ma, "fspath", "/", 2);
	ma = mount_arg(ma, "from", "fz:/export", 11);
	ma = mount_arg(ma, "nfs_args", &a, (int)sizeof(a));
	int error = kernel_mount(ma, 0);
	fz_expect(error, "mount", "fz:/export");
	if (error != 0)
		return 0;
	struct thread *td = curthread;
	struct mount *mp;
	mtx_lock(&mountlist_mtx);
	mp = TAILQ_LAST(&mountlist, mntlist);
	mtx_unlock(&mountlist_mtx);
	struct vnode *vp;
	if (VFS_ROOT(mp, LK_EXCLUSIVE, &vp, td) == 0) {
		VOP_UNLOCK(vp, 0, td);
		off_t off = 0;
		for (int i = 0; i < 64 && fz_list(vp, &off, 512) > 0; i++)
			;
		for (int blk = 0; blk < 4; blk++) {
			off = (off_t)blk * 4096;
			fz_list(vp, &off, 4096);
		}
		// Cookies dropped with the blocks kept: a block not held starts
		// the listing over.
		if (vp->v_type == VDIR)
			nfs_invaldir(vp);
		off = 2 * 4096;
		fz_list(vp, &off, 8192);
		off = 0;
		for (int i = 0; i < 16 && fz_list(vp, &off, 1536) > 0; i++)
			;
		vrele(vp);
	}
	fz_unmount();
	return 0;
}
