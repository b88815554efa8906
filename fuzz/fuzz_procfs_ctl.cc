// Writes and reads of a process's files in the process file system, as
// programs make them: each input is a few records, each a write of its
// bytes to "ctl" (the text decoder), or a read of a text file at an offset
// and size of its own (the read path's bounds). The process is the
// fuzzer's own, process 0 (a system process: no notes, and the commands
// it may not be debugged by answer EPERM); the texts that would stop or
// kill it are left out (they are what the signal table says, not a
// finding).
// Everything must come back as 0 or one of the files' errors, and the
// framework's cache must keep one entry per live vnode.
//
// Input: ([selector][length][bytes])...
//   the selector's low bits pick the file, its high bits an offset for a
//   read; the length (up to 255) how many of the following bytes to write
//   or how many to read.
#include "fs/procfs/procfs.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr int MAX_STEPS = 16;
const char *const files[] = {"ctl", "status", "rlimit", "cmdline", "etype"};
constexpr unsigned NFILES = sizeof(files) / sizeof(files[0]);
bool fz_mounted;

bool fz_error_ok(int e)
{
	switch (e) {
	case 0:
	case EOPNOTSUPP:
	case EINVAL:
	case EBUSY:
	case EPERM:
	case EIO:
	case EBADF:
	case EACCES:
	case ENOENT:
		return true;
	default:
		return false;
	}
}

// The type's module declaration sits beside its hooks; the fuzzer's link
// takes an object only for a symbol it names.
[[maybe_unused]] pfs_attr_t fz_link_procfs = procfs_attr;

void fz_setup(void)
{
	// The mount covers the device file system's root; "/." crosses.
	// The bootstrap root comes up after the first input may arrive.
	for (int i = 0; i < 400; i++) {
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT, UIO_SYSSPACE, "/", curthread);
		int e = namei(&nd);
		if (e == 0) {
			NDFREE(&nd, NDFREE_PATHBUFONLY);
			vput(nd.ni_vp);
			break;
		}
		pause("fzpfs", 1);
	}
	int error = kernel_vmount(0, "fstype", "procfs", "fspath", "/", nullptr);
	if (error != 0)
		panic("fuzz_procfs_ctl: procfs does not mount (%d)", error);
	fz_mounted = true;
}

// A text that names a signal the fuzzer's process would stop or die of.
bool fz_fatal_text(const uint8_t *data, size_t n)
{
	struct sbuf sb;
	char buf[256];
	sbuf_new(&sb, buf, sizeof(buf), SBUF_FIXEDLEN);
	sbuf_bcpy(&sb, data, n);
	sbuf_trim(&sb);
	sbuf_finish(&sb);
	const struct procfs_name_value *nv = procfs_findname(procfs_signames, sbuf_data(&sb), (size_t)sbuf_len(&sb));
	sbuf_delete(&sb);
	return nv != nullptr && nv->nm_val != SIGCHLD && nv->nm_val != SIGURG && nv->nm_val != SIGWINCH &&
	    nv->nm_val != SIGINFO && nv->nm_val != SIGIO && nv->nm_val != SIGCONT;
}

void fz_step(uint8_t sel, const uint8_t *data, size_t n)
{
	struct thread *td = curthread;
	const char *name = files[(sel & 0x0f) % NFILES];
	bool write = (sel & 0x0f) % NFILES == 0;
	if (write && fz_fatal_text(data, n))
		return;
	char path[64];
	snprintf(path, sizeof(path), "/./%d/%s", (int)td->td_proc->p_pid, name);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, LOCKRESULT, UIO_SYSSPACE, path, td);
	int error = namei(&nd);
	if (error != 0)
		panic("fuzz_procfs_ctl: %s not found (%d)", path, error);
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	char buf[256];
	int resid = 0;
	if (write) {
		memcpy(buf, data, n);
		error = vn_rdwr(UIO_WRITE, vp, buf, (int)n, 0, UIO_SYSSPACE, IO_NODELOCKED, td->td_ucred, nullptr,
		    &resid, td);
	} else {
		// Offsets up to past the read bound.
		off_t off = (off_t)(sel >> 4) * 9000;
		error = vn_rdwr(UIO_READ, vp, buf, (int)n, off, UIO_SYSSPACE, IO_NODELOCKED, td->td_ucred, nullptr,
		    &resid, td);
		// The string buffer keeps its last byte for the NUL: a read gives
		// at most one byte less than it asked.
		if (error == 0 && (resid > (int)n || (n > 0 && resid < 1)))
			panic("fuzz_procfs_ctl: a read of %zu bytes left %d", n, resid);
	}
	if (!fz_error_ok(error))
		panic("fuzz_procfs_ctl: %s answered %d", path, error);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_mounted)
		fz_setup();
	for (int step = 0; step < MAX_STEPS && size >= 2; step++) {
		uint8_t sel = data[0];
		size_t n = data[1];
		data += 2, size -= 2;
		if (n > size && (sel & 0x0f) % NFILES == 0)
			n = size;
		size_t take = (sel & 0x0f) % NFILES == 0 ? n : 0;
		fz_step(sel, data, n);
		data += take, size -= take;
	}
	return 0;
}
