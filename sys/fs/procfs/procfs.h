#ifndef _FS_PROCFS_PROCFS_H_
#define _FS_PROCFS_PROCFS_H_
// The process file system: a directory per visible process, declared on
// the pseudo file-system framework.
#include <cstdint>

#include "fs/pseudofs/pseudofs.h"
#include "sys/proc.h"

#define PROCFS_IOCTL(name, value) inline constexpr u_long name = (value);
#define PROCFS_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/procfs.def"
#undef PROCFS_IOCTL
#undef PROCFS_CONST

static_assert(PROCFS_FLAG_LINGER == PF_LINGER && PROCFS_FLAG_SETID == PF_ISUGID && PROCFS_FLAG_FORK == PF_FORK,
    "procfs flags are the process's");

// What the wait and status ioctls fill.
struct procfs_stop_status {
	uint32_t state;     // 1 when not stopped at an event
	uint32_t flags;
	uint32_t events;    // the stop-event mask
	uint32_t why;
	uint32_t val;
};
static_assert(sizeof(struct procfs_stop_status) == PROCFS_STOP_STATUS_SIZE, "procfs stop status");

// The control file's commands.
enum {
	PROCFS_CTL_ATTACH = 1,
	PROCFS_CTL_DETACH = 2,
	PROCFS_CTL_STEP = 3,
	PROCFS_CTL_RUN = 4,
	PROCFS_CTL_WAIT = 5,
};

struct procfs_name_value {
	const char *nm_name;
	int nm_val;
};

// Looks the whole of text up in tab (ended by an empty row).
const struct procfs_name_value *procfs_findname(const struct procfs_name_value *tab, const char *text, size_t len);
extern const struct procfs_name_value procfs_ctlnames[];
extern const struct procfs_name_value procfs_signames[];

int procfs_notsystem(struct thread *td, struct proc *p, struct pfs_node *pn);
int procfs_candebug(struct thread *td, struct proc *p, struct pfs_node *pn);
int procfs_attr(struct thread *td, struct proc *p, struct pfs_node *pn, struct vattr *vap);
int procfs_ioctl(struct thread *td, struct proc *p, struct pfs_node *pn, u_long cmd, void *data);
int procfs_close(struct thread *td, struct proc *p, struct pfs_node *pn);

int procfs_docurproc(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doproccmdline(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocctl(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doproctype(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocmap(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocmem(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocnote(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocrlimit(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocstatus(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocregs(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocfpregs(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocdbregs(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocfile(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_providermarked(struct thread *td, struct proc *p, struct pfs_node *pn);
int procfs_originmarked(struct thread *td, struct proc *p, struct pfs_node *pn);
int procfs_doprocproviderid(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocproviderprefix(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocoriginid(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocdevid(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);
int procfs_doprocdevprefix(struct thread *, struct proc *, struct pfs_node *, struct sbuf *, struct uio *);

#endif
