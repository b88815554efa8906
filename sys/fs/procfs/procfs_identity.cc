// The provider and origin files of a process whose executable marked it:
// "provider-id", "provider-prefix", "origin-id", and the links "devid" and
// "devprefix" to the first two.
#include "fs/procfs/procfs.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/provider_info.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Fills the identity files and link targets of a process, and decides by p_flag2 bits whether they
// show. The two predicates test one flag each and are independent, so a process may show one group
// without the other. Each of the three value readers passes its uio through identity_read first,
// then asks the kernel's lookup for the value and prints it into the sbuf only on success. The two
// link fillers need neither check, as their text is constant.
int procfs_providermarked(struct thread *td, struct proc *p, struct pfs_node *pn)
{
	return procfs_notsystem(td, p, pn) && (p->p_flag2 & PROC_PROVIDER_MARKED) != 0;
}

int procfs_originmarked(struct thread *td, struct proc *p, struct pfs_node *pn)
{
	return procfs_notsystem(td, p, pn) && (p->p_flag2 & PROC_ORIGIN_MARKED) != 0;
}

// Reads only, each whole from offset 0: a later offset is the end.
static int identity_read(const struct uio *uio, bool *done)
{
	// A null uio is refused here too, before its offset is read; done stays unset on this path, so
	// callers test error first.
	if (uio == nullptr || uio->uio_rw != UIO_READ)
		return EOPNOTSUPP;
	*done = uio->uio_offset != 0;
	return 0;
}

int procfs_doprocproviderid(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *uio)
{
	bool done;
	int error = identity_read(uio, &done);
	if (error != 0 || done)
		return error;
	uint16_t id;
	// With %#x an id of 0x12 prints as "0x12", while zero prints as a bare "0".
	if ((error = provider_info_get_proc_provider_id(p, &id)) == 0)
		sbuf_printf(sb, "%#x\n", (u_int)id);
	return error;
}

int procfs_doprocproviderprefix(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *uio)
{
	bool done;
	int error = identity_read(uio, &done);
	if (error != 0 || done)
		return error;
	char prefix[65];
	size_t len = sizeof(prefix);
	// len goes in as the buffer's size; a length of zero coming back gives an empty file, not an
	// error. Unlike the ids, the prefix gets no newline.
	if ((error = provider_info_get_proc_provider_prefix(p, prefix, &len)) == 0 && len != 0)
		sbuf_printf(sb, "%s", prefix);
	return error;
}

int procfs_doprocoriginid(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *uio)
{
	bool done;
	int error = identity_read(uio, &done);
	if (error != 0 || done)
		return error;
	uint32_t id;
	if ((error = origin_info_get_proc_origin_id(p, &id)) == 0)
		sbuf_printf(sb, "%#x\n", (u_int)id);
	return error;
}

// The target is relative, so it must stay equal to the name its sibling file is declared under.
int procfs_doprocdevid(struct thread *, struct proc *, struct pfs_node *, struct sbuf *sb, struct uio *)
{
	sbuf_printf(sb, "provider-id");
	return 0;
}

int procfs_doprocdevprefix(struct thread *, struct proc *, struct pfs_node *, struct sbuf *sb, struct uio *)
{
	sbuf_printf(sb, "provider-prefix");
	return 0;
}
