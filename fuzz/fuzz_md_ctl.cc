// The memory-disk control record as programs hand it to /dev/mdctl: each
// input is a few commands, each with its whole record, given to the node's
// ioctl entry as the system call gives it (the kernel's copy of the record).
// Whatever the fields hold, the answer is 0 or an errno, a preloaded type
// from outside is refused, and an attached unit is sane (a size that is a
// whole number of its power-of-two sectors); a list names at most
// MD_LIST_MAX units and the -1 after them. The units an input made are
// detached again before the next, and /dev looked at as a program would: a
// detached unit's device record leaves the device list only at a /dev
// mount's next look, and this kernel has no other program to look. After
// that look no device record of the input is left. Each unit's thread ends
// as a zombie of init, which does not run in this kernel: the target reaps
// them itself, and fails when the process count stays above its
// after-boot figure (kept, each fork's search for a free number walked them
// all, the inputs' rate falling with every one).
//
// Input: ([selector][record bytes, zero-filled to the record's size])...
//   at most eight commands; the selector picks the command (modulo the
//   table) and, in its top bit, keeps a reserved unit's size small.
#include "fs/devfs/devfs.h"
#include "sys/conf.h"
#include "tests/sys/kern/kt_devopen.h"
#include "sys/errno.h"
#include "sys/sys/fcntl.h"
#include "sys/file.h"
#include "sys/geom/geom.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mdioctl.h"
#include "sys/namei.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr size_t REC = sizeof(struct md_control_request);
constexpr int MAX_STEPS = 8;
const uint32_t commands[] = { MD_IOC_ATTACH, MD_IOC_DETACH, MD_IOC_QUERY, MD_IOC_LIST, MD_IOC_EXISTS, MD_IOC_VERIFIED };

int fz_fd = -1;
bool fz_boot_unit[MD_LIST_MAX + 1];
uint64_t fz_dev_bytes;   // the device records' bytes after the boot's own look
int fz_procs;            // processes after the boot

int fz_ioctl(uint32_t cmd, struct md_control_request *mdio)
{
	struct thread *td = curthread;
	file_ref fp(td);
	if (fget(td, fz_fd, fp.out()) != 0)
		panic("fuzz_md_ctl: the control descriptor went away");
	return fo_ioctl(fp.get(), cmd, mdio, td->td_ucred, td);
}

int fz_list(struct md_control_request *mdio)
{
	bzero(mdio, REC);
	int error = fz_ioctl(MD_IOC_LIST, mdio);
	if (error != 0)
		panic("fuzz_md_ctl: listing failed (%d)", error);
	int n = mdio->md_pad[0];
	if (n < 0 || n > MD_LIST_MAX + 1 || (n == MD_LIST_MAX + 1 && mdio->md_pad[n] != -1))
		panic("fuzz_md_ctl: a list of %d", n);
	return n > MD_LIST_MAX ? MD_LIST_MAX : n;
}

// A lookup in /dev, which brings the mount's entries up to date and lets
// the records of gone devices leave the list.
void fz_look_dev(void)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, "/dev/mdctl", curthread);
	if (namei(&nd) != 0)
		panic("fuzz_md_ctl: /dev/mdctl not found");
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	vrele(nd.ni_vp);
}

void fz_setup(void)
{
	// The class makes the node when it is loaded, by a graph event.
	g_waitidle();
	int error = kt_devopen(curthread, "mdctl", FREAD | FWRITE, &fz_fd);
	if (error != 0)
		panic("fuzz_md_ctl: no /dev/mdctl (%d)", error);
	struct md_control_request l;
	int n = fz_list(&l);
	for (int i = 1; i <= n; i++)
		if (l.md_pad[i] >= 0 && l.md_pad[i] <= MD_LIST_MAX)
			fz_boot_unit[l.md_pad[i]] = true;
	fz_look_dev();
	fz_dev_bytes = malloc_type_inuse(M_CDEVP);
	// This process waits for the units' threads it takes over.
	struct sigacts *ps = curthread->td_proc->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	ps->ps_flag &= ~(PS_NOCLDWAIT | PS_CLDSIGIGN);
	mtx_unlock(&ps->ps_mtx);
	fz_procs = nprocs;
}

// The ended units' threads, init's zombies, become this process's children
// and are reaped; a thread still on its way out is taken at a later call.
void fz_reap(void)
{
	struct thread *td = curthread;
	bool any = false;
	sx_xlock(&proctree_lock);
	for (struct proc *p = LIST_FIRST(&initproc->p_children), *next; p != nullptr; p = next) {
		next = LIST_NEXT(p, p_sibling);
		PROC_LOCK(p);
		if (p->p_state == PRS_ZOMBIE && (p->p_flag & P_KTHREAD)) {
			proc_reparent(p, td->td_proc);
			any = true;
		}
		PROC_UNLOCK(p);
	}
	sx_xunlock(&proctree_lock);
	while (any) {
		int status;
		if (kern_wait(td, -1, &status, WNOHANG, nullptr) != 0 || td->td_retval[0] == 0)
			break;
	}
}

void fz_check_unit(uint32_t unit)
{
	struct md_control_request q;
	bzero(&q, REC);
	q.md_unit = unit;
	int error = fz_ioctl(MD_IOC_QUERY, &q);
	if (error != 0)
		panic("fuzz_md_ctl: md%u attached but not found (%d)", unit, error);
	if (q.md_sectorsize == 0 || !powerof2(q.md_sectorsize) || q.md_mediasize <= 0 ||
	    q.md_mediasize % q.md_sectorsize != 0)
		panic("fuzz_md_ctl: md%u has %jd bytes of %u-byte sectors", unit, (intmax_t)q.md_mediasize,
		    q.md_sectorsize);
}

// Detaches what the input left, the boot's own units apart.
void fz_cleanup(void)
{
	for (int round = 0; round < 64; round++) {
		struct md_control_request l;
		int n = fz_list(&l), left = 0;
		for (int i = 1; i <= n; i++) {
			int unit = l.md_pad[i];
			if (unit >= 0 && unit <= MD_LIST_MAX && fz_boot_unit[unit])
				continue;
			struct md_control_request d;
			bzero(&d, REC);
			d.md_unit = (uint32_t)unit;
			int error = fz_ioctl(MD_IOC_DETACH, &d);
			if (error != 0)
				panic("fuzz_md_ctl: md%d does not detach (%d)", unit, error);
			left++;
		}
		if (left == 0)
			return;
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_fd < 0)
		fz_setup();
	for (int step = 0; step < MAX_STEPS && size > 0; step++) {
		uint8_t sel = data[0];
		data++, size--;
		struct md_control_request rec;
		bzero(&rec, REC);
		size_t take = size < REC ? size : REC;
		memcpy(&rec, data, take);
		data += take, size -= take;
		uint32_t cmd = commands[(sel & 0x7f) % (sizeof(commands) / sizeof(commands[0]))];
		// A reserved unit takes its memory at once: keep it to what the
		// board has room for, so that running out is not the finding.
		// A sector a reservation: 8,192 of them at most (with one-byte
		// sectors 4 MiB took millions of allocations, 15 s an input).
		if ((sel & 0x80) || (rec.md_options & MDO_RESERVE)) {
			rec.md_mediasize &= (1 << 22) - 1;
			if (rec.md_sectorsize != 0 && rec.md_mediasize / rec.md_sectorsize > 8192)
				rec.md_mediasize = (int64_t)rec.md_sectorsize * 8192;
		}
		struct md_control_request sent = rec;
		int error = fz_ioctl(cmd, &rec);
		if (error < 0)
			panic("fuzz_md_ctl: command %x answered %d", cmd, error);
		if (cmd == MD_IOC_ATTACH && sent.md_type == (uint32_t)MD_TYPE_PRELOAD && error != EINVAL)
			panic("fuzz_md_ctl: a preloaded unit from outside answered %d", error);
		if (cmd == MD_IOC_ATTACH && error == 0)
			fz_check_unit(rec.md_unit);
		if (cmd == MD_IOC_LIST) {
			int n = rec.md_pad[0];
			if (n < 0 || n > MD_LIST_MAX + 1)
				panic("fuzz_md_ctl: a list of %d", n);
		}
		g_waitidle();
	}
	fz_cleanup();
	g_waitidle();
	fz_look_dev();
	if (malloc_type_inuse(M_CDEVP) > fz_dev_bytes)
		panic("fuzz_md_ctl: device records of %ju bytes left (%ju after boot)",
		    (uintmax_t)malloc_type_inuse(M_CDEVP), (uintmax_t)fz_dev_bytes);
	// A thread on its way out a moment ago is a zombie now.
	for (int i = 0; i < 100; i++) {
		fz_reap();
		if (nprocs <= fz_procs)
			break;
		pause("fzmdrp", 1);
	}
	if (nprocs > fz_procs)
		panic("fuzz_md_ctl: %d processes left (%d after boot)", nprocs, fz_procs);
	return 0;
}
