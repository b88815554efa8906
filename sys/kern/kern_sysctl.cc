// The sysctl tree: registration of static and dynamic nodes, contexts,
// lookup by number and by name, the dispatcher, the request plumbing for
// kernel and user callers, the standard handlers and the internal nodes.
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vm/vm_kern.h"
#include "sys/endian.h"

// Keeps a tree of named and numbered nodes and answers requests to read or set the values behind
// them. Registration links a node into its parent's list in number order. A request from the
// kernel or a user program becomes a sysctl_req, whose oldfunc and newfunc hide where the buffers
// lie; sysctl_root then finds the node, checks writes and calls its handler under sysctllock. The
// standard value handlers send the old value first and then take the new one. The nodes below
// sysctl itself use the same path to translate between names and numbers and to step through the
// tree.
MALLOC_DEFINE(M_SYSCTL, "sysctl", "sysctl internal magic");
MALLOC_DEFINE(M_SYSCTLOID, "sysctloid", "sysctl dynamic oids");
MALLOC_DEFINE(M_SYSCTLTMP, "sysctltmp", "sysctl temp output buffer");

struct sysctl_oid_list sysctl__children;
// Held exclusively while a handler runs, so a handler must not call kernel_sysctl: the lock does
// not recurse.
static struct sx sysctllock;
// Only counts up, so an automatic number is not handed out again after its node is gone.
static int sysctl_newoid = OID_AUTO_START;

// kernel_sysctl marks its requests privileged and they pass at once; for the rest the calling
// thread's credential decides.
int sysctl_suser(struct sysctl_req *req, int flags)
{
	if (req->privileged)
		return 0;
	return suser_cred(req->td->td_ucred, flags);
}

struct sysctl_oid *sysctl_find_oidname(const char *name, struct sysctl_oid_list *list)
{
	struct sysctl_oid *oidp;
	SLIST_FOREACH(oidp, list, oid_link)
		if (strcmp(oidp->oid_name, name) == 0)
			return oidp;
	return nullptr;
}

// Registration.
void sysctl_register_oid(struct sysctl_oid *oidp)
{
	// oid_parent is a list head and not a node, so children can be registered before the node they
	// hang under.
	struct sysctl_oid_list *parent = oidp->oid_parent;
	struct sysctl_oid *p, *q;

	SLIST_FOREACH(p, parent, oid_link) {
		if (strcmp(oidp->oid_name, p->oid_name) != 0)
			continue;
		if ((p->oid_kind & CTLTYPE) == CTLTYPE_NODE) {
			// Registering a node name a second time counts as one more reference. This also covers
			// a node registered again while still linked, as sysctl_ctx_free does to restore a
			// count; the test oidp != p then keeps it from moving its children onto itself.
			p->oid_refcnt++;
			// Children already under the newcomer move to the node kept.
			if ((oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE && oidp != p &&
			    oidp->oid_arg1 != nullptr && oidp->oid_arg1 != p->oid_arg1) {
				struct sysctl_oid_list *from = SYSCTL_CHILDREN(oidp);
				while ((q = SLIST_FIRST(from)) != nullptr) {
					SLIST_REMOVE_HEAD(from, oid_link);
					q->oid_parent = SYSCTL_CHILDREN(p);
					sysctl_register_oid(q);
				}
			}
			return;
		}
		printf("can't re-use a leaf (%s)!\n", p->oid_name);
		return;
	}
	if (oidp->oid_number == OID_AUTO) {
		if (sysctl_newoid == 0x7fffffff)
			panic("out of oids");
		oidp->oid_number = sysctl_newoid++;
	}
	// Lists stay in rising number order, which sysctl_next_below relies on. With 1, 4 and 9
	// present, 6 goes after 4; an equal number goes behind those already there.
	q = nullptr;
	SLIST_FOREACH(p, parent, oid_link) {
		if (oidp->oid_number < p->oid_number)
			break;
		q = p;
	}
	if (q != nullptr)
		SLIST_INSERT_AFTER(q, oidp, oid_link);
	else
		SLIST_INSERT_HEAD(parent, oidp, oid_link);
}

void sysctl_unregister_oid(struct sysctl_oid *oidp)
{
	struct sysctl_oid *p;
	// OID_AUTO here means that the node never got a number and so was never linked.
	if (oidp->oid_number != OID_AUTO) {
		SLIST_FOREACH(p, oidp->oid_parent, oid_link) {
			if (p == oidp) {
				SLIST_REMOVE(oidp->oid_parent, oidp, sysctl_oid, oid_link);
				return;
			}
		}
	}
	printf("%s: failed to unregister sysctl\n", "sysctl_unregister_oid");
}

void sysctl_register_all(void *)
{
	struct sysctl_oid **oidp;
	sx_init(&sysctllock, "sysctl lock");
	SET_FOREACH(oidp, sysctl_set)
		sysctl_register_oid(*oidp);
}
SYSINIT(sysctl, SI_SUB_KMEM, SI_ORDER_ANY, sysctl_register_all, nullptr);

// Contexts.
int sysctl_ctx_init(struct sysctl_ctx_list *c)
{
	if (c == nullptr)
		return EINVAL;
	TAILQ_INIT(c);
	return 0;
}

int sysctl_ctx_free(struct sysctl_ctx_list *clist)
{
	struct sysctl_ctx_entry *e, *e1;
	int error = 0;

	if (clist == nullptr)
		return EINVAL;
	// A trial pass: if any node cannot go, put back what was taken.
	TAILQ_FOREACH(e, clist, link) {
		// Entries are added at the head of the list, so the newest go first and children leave
		// before the parents they were added under. With del 0 a node is only unlinked or loses a
		// reference; its memory stays.
		error = sysctl_remove_oid(e->entry, 0, 0);
		if (error)
			break;
	}
	// After a failure e is the entry that refused, and restoring starts just before it. After
	// success e is null and the whole list is restored. Going backwards relinks parents before
	// their children.
	e1 = e != nullptr ? TAILQ_PREV(e, sysctl_ctx_list, link) : TAILQ_LAST(clist, sysctl_ctx_list);
	while (e1 != nullptr) {
		sysctl_register_oid(e1->entry);
		e1 = TAILQ_PREV(e1, sysctl_ctx_list, link);
	}
	if (error)
		return EBUSY;
	// The tree is complete again, so the removals that worked in the trial must work now, and a
	// failure means damage. The list head is not reset: call sysctl_ctx_init before using the list
	// again.
	e = TAILQ_FIRST(clist);
	while (e != nullptr) {
		e1 = TAILQ_NEXT(e, link);
		error = sysctl_remove_oid(e->entry, 1, 0);
		if (error)
			panic("sysctl_remove_oid: corrupt tree, entry: %s", e->entry->oid_name);
		free(e, M_SYSCTLOID);
		e = e1;
	}
	return 0;
}

struct sysctl_ctx_entry *sysctl_ctx_entry_add(struct sysctl_ctx_list *clist, struct sysctl_oid *oidp)
{
	if (clist == nullptr || oidp == nullptr)
		return nullptr;
	struct sysctl_ctx_entry *e = (struct sysctl_ctx_entry *)malloc(sizeof(*e), M_SYSCTLOID, M_WAITOK);
	e->entry = oidp;
	TAILQ_INSERT_HEAD(clist, e, link);
	return e;
}

struct sysctl_ctx_entry *sysctl_ctx_entry_find(struct sysctl_ctx_list *clist, struct sysctl_oid *oidp)
{
	struct sysctl_ctx_entry *e;
	if (clist == nullptr || oidp == nullptr)
		return nullptr;
	TAILQ_FOREACH(e, clist, link)
		if (e->entry == oidp)
			return e;
	return nullptr;
}

int sysctl_ctx_entry_del(struct sysctl_ctx_list *clist, struct sysctl_oid *oidp)
{
	if (clist == nullptr || oidp == nullptr)
		return EINVAL;
	// Only the tracking ends: the node stays in the tree, and freeing the context no longer
	// removes it through this entry.
	struct sysctl_ctx_entry *e = sysctl_ctx_entry_find(clist, oidp);
	if (e == nullptr)
		return ENOENT;
	TAILQ_REMOVE(clist, e, link);
	free(e, M_SYSCTLOID);
	return 0;
}

// Dynamic nodes.
int sysctl_remove_oid(struct sysctl_oid *oidp, int del, int recurse)
{
	// With del 0 the node is unlinked but kept in memory, ready for sysctl_register_oid; with del
	// 1 it is freed too. Without recurse, dropping the last reference to a node that still has
	// children is refused.
	struct sysctl_oid *p;
	int error;

	if (oidp == nullptr)
		return EINVAL;
	// Static nodes were not allocated by sysctl_add_oid, so they must not reach the free calls
	// below.
	if (!(oidp->oid_kind & CTLFLAG_DYN)) {
		printf("can't remove non-dynamic nodes!\n");
		return EINVAL;
	}
	// Children matter only when the last reference goes; until then the other holders still need
	// them.
	if ((oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE && oidp->oid_refcnt == 1) {
		struct sysctl_oid_list *children = SYSCTL_CHILDREN(oidp);
		while ((p = SLIST_FIRST(children)) != nullptr) {
			if (!recurse)
				return ENOTEMPTY;
			error = sysctl_remove_oid(p, del, recurse);
			if (error)
				return error;
			// A child that only lost a reference stays listed.
			if (SLIST_FIRST(children) == p)
				SLIST_REMOVE_HEAD(children, oid_link);
		}
		if (del)
			free(children, M_SYSCTLOID);
	}
	if (oidp->oid_refcnt > 1) {
		oidp->oid_refcnt--;
		return 0;
	}
	if (oidp->oid_refcnt == 0) {
		printf("Warning: bad oid_refcnt=%u (%s)!\n", oidp->oid_refcnt, oidp->oid_name);
		return EINVAL;
	}
	sysctl_unregister_oid(oidp);
	if (del) {
		// Name and description are copies made by sysctl_add_oid. The format string is not a copy
		// and is left alone.
		if (oidp->oid_descr != nullptr)
			free((void *)(uintptr_t)oidp->oid_descr, M_SYSCTLOID);
		free((void *)(uintptr_t)oidp->oid_name, M_SYSCTLOID);
		free(oidp, M_SYSCTLOID);
	}
	return 0;
}

struct sysctl_oid *sysctl_add_oid(struct sysctl_ctx_list *clist, struct sysctl_oid_list *parent,
    int number, const char *name, uint32_t kind, void *arg1, int32_t arg2,
    sysctl_handler_t *handler, const char *fmt, const char *descr)
{
	struct sysctl_oid *oidp;

	if (parent == nullptr)
		return nullptr;
	// Adding a node that already exists takes a reference on it, and the handler, format and
	// description passed now are ignored. Each such add needs its own removal.
	oidp = sysctl_find_oidname(name, parent);
	if (oidp != nullptr) {
		if ((oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE) {
			oidp->oid_refcnt++;
			if (clist != nullptr)
				sysctl_ctx_entry_add(clist, oidp);
			return oidp;
		}
		printf("can't re-use a leaf (%s)!\n", name);
		return nullptr;
	}
	oidp = (struct sysctl_oid *)malloc(sizeof(*oidp), M_SYSCTLOID, M_WAITOK | M_ZERO);
	oidp->oid_parent = parent;
	SLIST_NEXT(oidp, oid_link) = nullptr;
	oidp->oid_number = number;
	oidp->oid_refcnt = 1;
	size_t len = strlen(name) + 1;
	char *newname = (char *)malloc(len, M_SYSCTLOID, M_WAITOK);
	bcopy(name, newname, len);
	oidp->oid_name = newname;
	oidp->oid_handler = handler;
	oidp->oid_kind = CTLFLAG_DYN | kind;
	// A node gets a child list of its own in oid_arg1; the arg1 and arg2 passed in are dropped.
	if ((kind & CTLTYPE) == CTLTYPE_NODE) {
		struct sysctl_oid_list *children =
		    (struct sysctl_oid_list *)malloc(sizeof(*children), M_SYSCTLOID, M_WAITOK);
		SLIST_INIT(children);
		oidp->oid_arg1 = children;
	} else {
		oidp->oid_arg1 = arg1;
		oidp->oid_arg2 = arg2;
	}
	// Kept by pointer: the caller's string must outlive the node.
	oidp->oid_fmt = fmt;
	if (descr != nullptr) {
		size_t dlen = strlen(descr) + 1;
		char *d = (char *)malloc(dlen, M_SYSCTLOID, M_WAITOK);
		bcopy(descr, d, dlen);
		oidp->oid_descr = d;
	}
	if (clist != nullptr)
		sysctl_ctx_entry_add(clist, oidp);
	sysctl_register_oid(oidp);
	return oidp;
}

int sysctl_move_oid(struct sysctl_oid *oid, struct sysctl_oid_list *parent)
{
	if (oid->oid_parent == parent)
		return 0;
	if (sysctl_find_oidname(oid->oid_name, parent) != nullptr)
		return EEXIST;
	// The children follow by themselves, because they hang on the node's own list, which does not
	// change.
	sysctl_unregister_oid(oid);
	oid->oid_parent = parent;
	// The old number may be taken under the new parent, so a fresh one is drawn. Numeric names
	// looked up earlier no longer lead here.
	oid->oid_number = OID_AUTO;
	sysctl_register_oid(oid);
	return 0;
}

// Lookup.
int sysctl_find_oid(int *name, u_int namelen, struct sysctl_oid **noid, int *nindx, struct sysctl_req *req)
{
	// A number that does not match moves sideways in the list, a match goes one level down. An
	// empty name or an unknown number ends in ENOENT.
	struct sysctl_oid *oid = SLIST_FIRST(&sysctl__children);
	u_int indx = 0;

	while (oid != nullptr && indx < (u_int)CTL_MAXNAME && indx < namelen) {
		if (oid->oid_number != name[indx]) {
			oid = SLIST_NEXT(oid, oid_link);
			continue;
		}
		// The flag counts on any node along the path. It turns sysctl_wire_old_buffer into a no-op
		// for this request.
		if ((oid->oid_kind & CTLFLAG_NOLOCK) && req != nullptr)
			req->lock = REQ_UNLOCKED;
		indx++;
		if ((oid->oid_kind & CTLTYPE) == CTLTYPE_NODE) {
			// A node with a handler ends the walk early and leaves the rest of the name to that
			// handler. For {0, 1, 1, 4} the walk stops at sysctl.name with *nindx = 2.
			if (oid->oid_handler != nullptr || indx == namelen) {
				*noid = oid;
				if (nindx != nullptr)
					*nindx = (int)indx;
				return 0;
			}
			oid = SLIST_FIRST(SYSCTL_CHILDREN(oid));
		} else {
			// Nothing lies below a leaf, so numbers left over are an error.
			if (indx != namelen)
				return ENOTDIR;
			*noid = oid;
			if (nindx != nullptr)
				*nindx = (int)indx;
			return 0;
		}
	}
	return ENOENT;
}

int sysctl_root(SYSCTL_HANDLER_ARGS)
{
	struct sysctl_oid *oid;
	int error, indx;

	error = sysctl_find_oid((int *)arg1, (u_int)arg2, &oid, &indx, req);
	if (error)
		return error;
	if ((oid->oid_kind & CTLTYPE) == CTLTYPE_NODE && oid->oid_handler == nullptr)
		return EISDIR;
	// A new value makes the request a write, and the permission tests in this block apply to
	// writes alone.
	if (req->newptr != nullptr) {
		if (!(oid->oid_kind & CTLFLAG_WR))
			return EPERM;
		if (oid->oid_kind & CTLFLAG_SECURE) {
			// The highest securelevel at which the node may still be written is packed into its
			// flags.
			int lvl = (int)((oid->oid_kind & CTLMASK_SECURE) >> CTLSHIFT_SECURE);
			error = req->td != nullptr ? securelevel_gt(req->td->td_ucred, lvl) : 0;
			if (error)
				return error;
		}
		if (!(oid->oid_kind & CTLFLAG_ANYBODY)) {
			error = sysctl_suser(req, (oid->oid_kind & CTLFLAG_PRISON) ? PRIV_ALLOWJAIL : 0);
			if (error)
				return error;
		}
	}
	if (oid->oid_handler == nullptr)
		return EINVAL;
	if (req->td != nullptr && (error = mac_check_system_sysctl(req->td->td_ucred, oid, arg1, arg2, req)) != 0)
		return error;
	// The handler gets only the numbers behind its own: {0, 1, 1, 4} reaches sysctl_sysctl_name as
	// {1, 4} with length 2.
	if ((oid->oid_kind & CTLTYPE) == CTLTYPE_NODE)
		return oid->oid_handler(oid, (int *)arg1 + indx, arg2 - indx, req);
	return oid->oid_handler(oid, oid->oid_arg1, oid->oid_arg2, req);
}

// Output and input.
int sysctl_old_kernel(struct sysctl_req *req, const void *p, size_t l)
{
	// oldidx grows by the full length even when less fits. With validlen 10 and oldidx 8, a piece
	// of 5 bytes copies 2, moves oldidx to 13 and gives ENOMEM. Without a buffer nothing is
	// copied, and the sum is the size the caller needs.
	size_t i = 0;
	if (req->oldptr != nullptr) {
		i = l;
		if (req->validlen <= req->oldidx)
			i = 0;
		else if (i > req->validlen - req->oldidx)
			i = req->validlen - req->oldidx;
		if (i > 0)
			bcopy(p, (char *)req->oldptr + req->oldidx, i);
	}
	req->oldidx += l;
	if (req->oldptr != nullptr && i != l)
		return ENOMEM;
	return 0;
}

int sysctl_new_kernel(struct sysctl_req *req, void *p, size_t l)
{
	// Without a new value p stays untouched, so a handler has to test newptr before it uses what
	// it read.
	if (req->newptr == nullptr)
		return 0;
	// newidx never passes newlen, so the subtraction cannot wrap.
	if (req->newlen - req->newidx < l)
		return EINVAL;
	bcopy((const char *)req->newptr + req->newidx, p, l);
	req->newidx += l;
	return 0;
}

// In user requests oldptr and newptr carry user addresses, which must go through copyin or copyout
// and not be dereferenced.
static inline uvaddr_t req_uaddr(const void *p, size_t off) { return (uvaddr_t)((uintptr_t)p + off); }

int sysctl_old_user(struct sysctl_req *req, const void *p, size_t l)
{
	// The start is saved because oldidx moves before the copy, which keeps the count right when
	// the copy is cut short.
	size_t origidx = req->oldidx;
	req->oldidx += l;
	if (req->oldptr == nullptr)
		return 0;
	size_t i = l;
	if (req->validlen <= origidx)
		i = 0;
	else if (i > req->validlen - origidx)
		i = req->validlen - origidx;
	if (i > 0) {
		int error = copyout(p, req_uaddr(req->oldptr, origidx), i);
		if (error)
			return error;
	}
	if (i < l)
		return ENOMEM;
	return 0;
}

int sysctl_new_user(struct sysctl_req *req, void *p, size_t l)
{
	if (req->newptr == nullptr)
		return 0;
	if (req->newlen - req->newidx < l)
		return EINVAL;
	int error = copyin(req_uaddr(req->newptr, req->newidx), p, l);
	req->newidx += l;
	return error;
}

int sysctl_wire_old_buffer(struct sysctl_req *req, size_t len)
{
	// A len of 0 or beyond the buffer means the whole buffer. Otherwise len becomes the limit on
	// output: with oldlen 4096 and len 100, the 101st byte already gives ENOMEM.
	size_t wiredlen = (len > 0 && len < req->oldlen) ? len : req->oldlen;
	// Kernel buffers need no wiring, and the REQ_LOCKED test makes a second call do nothing.
	if (req->lock == REQ_LOCKED && req->oldptr != nullptr && req->oldfunc == sysctl_old_user) {
		if (wiredlen != 0) {
			uvaddr_t base = req_uaddr(req->oldptr, 0);
			int ret = vslock(base, wiredlen);
			if (ret != 0) {
				// Too little memory to wire is not reported here. With validlen 0 nothing is
				// copied, and output ends in ENOMEM while the size is still counted.
				if (ret != ENOMEM)
					return ret;
				wiredlen = 0;
			}
			// Touch every page so that no fault comes while locks are held.
			for (size_t off = 0; off < wiredlen; off = trunc_page(off) + PAGE_SIZE) {
				uint8_t b;
				if (copyin(base + (uvaddr_t)off, &b, 1) == 0)
					(void)copyout(&b, base + (uvaddr_t)off, 1);
			}
		}
		// Tells userland_sysctl to unwire validlen bytes, so validlen must not change after this.
		req->lock = REQ_WIRED;
		req->validlen = wiredlen;
	}
	return 0;
}

// Requests.
int kernel_sysctl(struct thread *td, int *name, u_int namelen, void *old, size_t *oldlenp,
    const void *newp, size_t newlen, size_t *retval, int flags)
{
	struct sysctl_req req;
	bzero(&req, sizeof(req));
	req.td = td;
	req.flags = flags;
	req.privileged = 1;
	if (oldlenp != nullptr)
		req.oldlen = *oldlenp;
	req.validlen = req.oldlen;
	req.oldptr = old;
	if (newp != nullptr) {
		req.newlen = newlen;
		req.newptr = newp;
	}
	req.oldfunc = sysctl_old_kernel;
	req.newfunc = sysctl_new_kernel;
	req.lock = REQ_LOCKED;

	sx_xlock(&sysctllock);
	int error = sysctl_root(nullptr, name, (int32_t)namelen, &req);
	sx_xunlock(&sysctllock);
	if (error && error != ENOMEM)
		return error;
	// Without a buffer this is the size needed; with one that was too small it is the room that
	// was available. ENOMEM gets here too, so the caller learns the length in both cases.
	if (retval != nullptr) {
		if (req.oldptr != nullptr && req.oldidx > req.validlen)
			*retval = req.validlen;
		else
			*retval = req.oldidx;
	}
	return error;
}

int kernel_sysctlbyname(struct thread *td, const char *name, void *old, size_t *oldlenp,
    const void *newp, size_t newlen, size_t *retval, int flags)
{
	int oid[CTL_MAXNAME];
	size_t oidlen = sizeof(oid), plen;
	// {0, 3} is sysctl.name2oid. The text goes in as the new value and the numbers come back over
	// this same array, whose lookup is finished before the handler writes to it.
	oid[0] = 0;
	oid[1] = 3;
	int error = kernel_sysctl(td, oid, 2, oid, &oidlen, name, strlen(name), &plen, flags);
	if (error)
		return error;
	// plen is in bytes: with a 4-byte int, 8 bytes make 2 numbers.
	return kernel_sysctl(td, oid, (u_int)(plen / sizeof(int)), old, oldlenp, newp, newlen, retval, flags);
}

int userland_sysctl(struct thread *td, int *name, u_int namelen, uvaddr_t old, uintptr_t oldlenp,
    int inkernel, uvaddr_t newp, size_t newlen, size_t *retval, int flags)
{
	struct sysctl_req req;
	int error = 0;

	bzero(&req, sizeof(req));
	req.td = td;
	req.flags = flags;
	req.privileged = 0;
	if (oldlenp != 0) {
		// oldlenp is a kernel pointer to a size_t when inkernel is set and a user address
		// otherwise.
		if (inkernel) {
			req.oldlen = *(size_t *)oldlenp;
		} else {
			// The user's length is the machine's 32-bit size_t.
			uint8_t b[4];
			error = copyin((uvaddr_t)oldlenp, b, sizeof(b));
			if (error)
				return error;
			req.oldlen = le32dec(b);
		}
	}
	req.validlen = req.oldlen;
	if (old != 0) {
		if (!useracc(old, req.oldlen, VM_PROT_WRITE))
			return EFAULT;
		req.oldptr = (void *)(uintptr_t)old;
	}
	if (newp != 0) {
		if (!useracc(newp, newlen, VM_PROT_READ))
			return EFAULT;
		req.newlen = newlen;
		req.newptr = (const void *)(uintptr_t)newp;
	}
	req.oldfunc = sysctl_old_user;
	req.newfunc = sysctl_new_user;
	req.lock = REQ_LOCKED;

	sx_xlock(&sysctllock);
	// A handler asks for a fresh start with EAGAIN. Both indexes return to zero, but a wired
	// buffer stays wired through the retries and is unlocked once after the loop.
	do {
		req.oldidx = 0;
		req.newidx = 0;
		error = sysctl_root(nullptr, name, (int32_t)namelen, &req);
	} while (error == EAGAIN);
	if (req.lock == REQ_WIRED && req.validlen > 0)
		vsunlock(old, req.validlen);
	sx_xunlock(&sysctllock);

	if (error && error != ENOMEM)
		return error;
	if (retval != nullptr) {
		if (req.oldptr != nullptr && req.oldidx > req.validlen)
			*retval = req.validlen;
		else
			*retval = req.oldidx;
	}
	return error;
}

int sys___sysctl(struct thread *td, uvaddr_t uname, u_int namelen, uvaddr_t old, uvaddr_t oldlenp,
    uvaddr_t newp, size_t newlen)
{
	int name[CTL_MAXNAME];
	size_t j;

	// The upper bound protects the two arrays filled below; the lower one means that a top-level
	// node cannot be asked for by itself.
	if (namelen > (u_int)CTL_MAXNAME || namelen < 2)
		return EINVAL;
	uint8_t raw[CTL_MAXNAME * 4];
	int error = copyin(uname, raw, namelen * 4);
	if (error)
		return error;
	for (u_int i = 0; i < namelen; i++)
		name[i] = (int)le32dec(raw + 4 * i);
	if (ktrpoint(td, KTR_SYSCTL))
		ktrsysctl(name, namelen);
	// Handlers reached through the system call run with Giant held.
	mtx_lock(&Giant);
	error = userland_sysctl(td, name, namelen, old, oldlenp, 0, newp, newlen, &j, 0);
	// j is set in just these two cases. If the length cannot be copied out, that error replaces
	// the earlier result.
	if (error == 0 || error == ENOMEM) {
		if (oldlenp != 0) {
			uint8_t b[4];
			le32enc(b, (uint32_t)j);

			int e = copyout(b, oldlenp, sizeof(b));
			if (e)
				error = e;
		}
	}
	mtx_unlock(&Giant);
	return error;
}

// Handlers.
int sysctl_handle_int(SYSCTL_HANDLER_ARGS)
{
	// Without a variable the node is the constant arg2, as for osrevision, and a write gets EPERM.
	int tmpout = arg1 != nullptr ? *(int *)arg1 : (int)arg2;
	int error = SYSCTL_OUT(req, &tmpout, sizeof(int));
	if (error || req->newptr == nullptr)
		return error;
	if (arg1 == nullptr)
		return EPERM;
	return SYSCTL_IN(req, arg1, sizeof(int));
}

// A long is 32 bits on the machine: 4 bytes out and in, extended by the
// node's signedness.
int sysctl_handle_long(SYSCTL_HANDLER_ARGS)
{
	if (arg1 == nullptr)
		return EINVAL;
	int32_t tmpout = (int32_t)*(long *)arg1;
	int error = SYSCTL_OUT(req, &tmpout, sizeof(tmpout));
	if (error || req->newptr == nullptr)
		return error;
	int32_t tmpin;
	error = SYSCTL_IN(req, &tmpin, sizeof(tmpin));
	if (error)
		return error;
	// Where a long has 64 bits, an incoming 0xffffffff is stored as 4294967295 for an unsigned
	// node and as -1 for a signed one.
	if ((oidp->oid_kind & CTLTYPE) == CTLTYPE_ULONG)
		*(long *)arg1 = (long)(uint32_t)tmpin;
	else
		*(long *)arg1 = (long)tmpin;
	return 0;
}

int sysctl_handle_quad(SYSCTL_HANDLER_ARGS)
{
	if (arg1 == nullptr)
		return EINVAL;
	int error = SYSCTL_OUT(req, arg1, sizeof(uint64_t));
	if (error || req->newptr == nullptr)
		return error;
	return SYSCTL_IN(req, arg1, sizeof(uint64_t));
}

int sysctl_handle_char(SYSCTL_HANDLER_ARGS)
{
	// A char travels as an int in both directions. A write stores its low 8 bits, so 300 becomes
	// 44.
	int tmpout = arg1 != nullptr ? *(unsigned char *)arg1 : (arg2 & 0xff);
	int error = SYSCTL_OUT(req, &tmpout, sizeof(int));
	if (error || req->newptr == nullptr)
		return error;
	if (arg1 == nullptr)
		return EPERM;
	int tmpin;
	error = SYSCTL_IN(req, &tmpin, sizeof(int));
	if (error)
		return error;
	*(unsigned char *)arg1 = (unsigned char)tmpin;
	return 0;
}

int sysctl_handle_string(SYSCTL_HANDLER_ARGS)
{
	char *tmparg;
	size_t outlen;
	int error;

	// A consistent copy: retry when the text grew while it was copied.
	for (;;) {
		outlen = strlen((char *)arg1) + 1;
		tmparg = (char *)malloc(outlen, M_SYSCTLTMP, M_WAITOK);
		// strlcpy returns the full length of its source, so a result of outlen or more shows that
		// the text no longer fits.
		if (strlcpy(tmparg, (char *)arg1, outlen) < outlen)
			break;
		free(tmparg, M_SYSCTLTMP);
	}
	error = SYSCTL_OUT(req, tmparg, outlen);
	free(tmparg, M_SYSCTLTMP);
	if (error || req->newptr == nullptr)
		return error;
	// arg2 is the size of the buffer, and one byte is kept for the terminator: with 16, at most 15
	// characters are taken.
	if (req->newlen - req->newidx >= (size_t)arg2)
		return EINVAL;
	size_t len = req->newlen - req->newidx;
	error = SYSCTL_IN(req, arg1, len);
	((char *)arg1)[len] = '\0';
	return error;
}

// Opaque values are copied in one piece: nothing can run in between on this
// processor until threads switch, so the copy is never torn.
int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS)
{
	int error = SYSCTL_OUT(req, arg1, (size_t)arg2);
	if (error || req->newptr == nullptr)
		return error;
	return SYSCTL_IN(req, arg1, (size_t)arg2);
}

int sysctl_handle_copyout_opaque(SYSCTL_HANDLER_ARGS)
{
	return SYSCTL_OUT(req, arg1, (size_t)arg2);
}

int sysctl_handle_copyin_opaque(SYSCTL_HANDLER_ARGS)
{
	// Without a new value this returns 0 and leaves arg1 as it was.
	return SYSCTL_IN(req, arg1, (size_t)arg2);
}

int sysctl_msec_to_ticks(SYSCTL_HANDLER_ARGS)
{
	int tt = *(int *)arg1;
	// The variable is kept in ticks and shown in milliseconds: with hz = 100, 50 ticks read as
	// 500. The product is formed in 64 bits so that it cannot overflow.
	int s = (int)((int64_t)tt * 1000 / hz);
	// Handing over the local s leaves the variable alone until the new value has been converted
	// and checked.
	int error = sysctl_handle_int(oidp, &s, 0, req);
	if (error || req->newptr == nullptr)
		return error;
	// Rounds down: with hz = 100, 250 ms become 25 ticks, while 5 ms become 0 and are refused.
	tt = (int)((int64_t)s * hz / 1000);
	if (tt < 1)
		return EINVAL;
	*(int *)arg1 = tt;
	return 0;
}

// The top-level nodes.
SYSCTL_NODE(, 0, sysctl, CTLFLAG_RW, nullptr, "Sysctl internal magic");
SYSCTL_NODE(, CTL_KERN, kern, CTLFLAG_RW, nullptr, "High kernel, proc, limits &c");
SYSCTL_NODE(, CTL_VM, vm, CTLFLAG_RW, nullptr, "Virtual memory");
SYSCTL_NODE(, CTL_VFS, vfs, CTLFLAG_RW, nullptr, "File system");
SYSCTL_NODE(, CTL_NET, net, CTLFLAG_RW, nullptr, "Network, (see socket.h)");
SYSCTL_NODE(, CTL_DEBUG, debug, CTLFLAG_RW, nullptr, "Debugging");
SYSCTL_NODE(, CTL_HW, hw, CTLFLAG_RW, nullptr, "hardware");
SYSCTL_NODE(, CTL_MACHDEP, machdep, CTLFLAG_RW, nullptr, "machine dependent");
SYSCTL_NODE(, CTL_USER, user, CTLFLAG_RW, nullptr, "user-level");
SYSCTL_NODE(, CTL_P1003_1B, p1003_1b, CTLFLAG_RW, nullptr, "p1003_1b, (see p1003_1b.h)");
// OID_AUTO numbers are drawn at registration and depend on its order, so programs should find
// these nodes by name.
SYSCTL_NODE(, OID_AUTO, compat, CTLFLAG_RW, nullptr, "Compatibility code");
SYSCTL_NODE(, OID_AUTO, security, CTLFLAG_RW, nullptr, "Security");
SYSCTL_NODE(, OID_AUTO, dev, CTLFLAG_RW, nullptr, "Devices");

// The system's identity, which tools read first.
SYSCTL_STRING(_kern, KERN_OSTYPE, ostype, CTLFLAG_RD, ostype, 0, "Operating system type");
SYSCTL_STRING(_kern, KERN_OSRELEASE, osrelease, CTLFLAG_RD, osrelease, 0, "Operating system release");
SYSCTL_INT(_kern, KERN_OSREV, osrevision, CTLFLAG_RD, nullptr, 199506, "Operating system revision");
SYSCTL_STRING(_kern, KERN_VERSION, version, CTLFLAG_RD, version, 0, "Kernel version");

// The internal nodes.
static int sysctl_sysctl_name(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	u_int namelen = (u_int)arg2;
	struct sysctl_oid_list *lsp = &sysctl__children, *lsp2;
	struct sysctl_oid *oid;
	char buf[16];
	int error = 0;

	while (namelen != 0) {
		// A null list means the walk has passed a leaf, a handler node or an unknown number, and
		// what follows is printed in decimal: {1, 4, 7} gives kern.version.7.
		if (lsp == nullptr) {
			snprintf(buf, sizeof(buf), "%d", *name);
			if (req->oldidx)
				error = SYSCTL_OUT(req, ".", 1);
			if (!error)
				error = SYSCTL_OUT(req, buf, strlen(buf));
			if (error)
				return error;
			namelen--;
			name++;
			continue;
		}
		lsp2 = nullptr;
		SLIST_FOREACH(oid, lsp, oid_link) {
			if (oid->oid_number != *name)
				continue;
			// A dot goes before every part but the first, which is recognised by the output still
			// being empty.
			if (req->oldidx)
				error = SYSCTL_OUT(req, ".", 1);
			if (!error)
				error = SYSCTL_OUT(req, oid->oid_name, strlen(oid->oid_name));
			if (error)
				return error;
			namelen--;
			name++;
			// A handler node interprets the numbers below it itself, so there is no list here to
			// take names from.
			if ((oid->oid_kind & CTLTYPE) == CTLTYPE_NODE && oid->oid_handler == nullptr)
				lsp2 = SYSCTL_CHILDREN(oid);
			break;
		}
		if (oid == nullptr) {
			// No such number here: it is printed as a number.
			lsp = nullptr;
			continue;
		}
		lsp = lsp2;
	}
	return SYSCTL_OUT(req, "", 1);
}
SYSCTL_NODE(_sysctl, 1, name, CTLFLAG_RD, sysctl_sysctl_name, "");

// The first leaf or handler node after name in tree order, below lsp.
static bool sysctl_next_below(struct sysctl_oid_list *lsp, const int *name, u_int namelen,
    int *next, u_int depth, u_int *len)
{
	struct sysctl_oid *oid;
	// Keeps next within its CTL_MAXNAME entries and bounds the recursion.
	if (depth >= (u_int)CTL_MAXNAME)
		return false;
	SLIST_FOREACH(oid, lsp, oid_link) {
		if (oid->oid_kind & CTLFLAG_SKIP)
			continue;
		// Nodes with a handler count as leaves, since the walk cannot look behind the handler.
		bool leaf = (oid->oid_kind & CTLTYPE) != CTLTYPE_NODE || oid->oid_handler != nullptr;
		if (namelen > 0 && oid->oid_number < name[0])
			continue;
		next[depth] = oid->oid_number;
		if (namelen > 0 && oid->oid_number == name[0]) {
			// The given name itself, or a node on its path.
			if (leaf)
				continue;
			// Looks below the given node first and goes on with its siblings if nothing there
			// comes later. The name {1} thus yields the first leaf below kern.
			if (sysctl_next_below(SYSCTL_CHILDREN(oid), name + 1, namelen - 1, next, depth + 1, len))
				return true;
			continue;
		}
		if (leaf) {
			*len = depth + 1;
			return true;
		}
		// Past the given name any leaf will do, so the first one in this subtree is taken. A node
		// without leaves is passed over.
		if (sysctl_next_below(SYSCTL_CHILDREN(oid), nullptr, 0, next, depth + 1, len))
			return true;
	}
	return false;
}

static int sysctl_sysctl_next(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	u_int namelen = (u_int)arg2, j;
	int newoid[CTL_MAXNAME];

	if (!sysctl_next_below(&sysctl__children, name, namelen, newoid, 0, &j))
		return ENOENT;
	// An answer equal to the question would keep a caller that walks the tree going round for
	// ever.
	if (j == namelen && memcmp(newoid, name, j * sizeof(int)) == 0) {
		printf("Bad oid %s", "");
		for (u_int i = 0; i < namelen; i++)
			printf(":0x%x", name[i]);
		printf("\n");
		return ENOENT;
	}
	return SYSCTL_OUT(req, newoid, j * sizeof(int));
}
SYSCTL_NODE(_sysctl, 2, next, CTLFLAG_RD, sysctl_sysctl_next, "");

// Cuts name apart in place at the dots, so the caller must pass a writable copy. One trailing dot
// is dropped, which makes "kern." the same as "kern". Inner nodes can be found as well as leaves.
static int name2oid(char *name, int *oid, int *len, struct sysctl_oid **oidpp)
{
	struct sysctl_oid *oidp;
	struct sysctl_oid_list *lsp = &sysctl__children;
	char *p, i;

	if (*name == '\0')
		return ENOENT;
	p = name + strlen(name) - 1;
	if (*p == '.')
		*p = '\0';
	*len = 0;
	for (p = name; *p != '\0' && *p != '.'; p++)
		;
	// The character under the cut is kept, as it tells whether more parts follow.
	i = *p;
	if (i == '.')
		*p = '\0';
	oidp = SLIST_FIRST(lsp);
	// The bound keeps the numbers within the caller's CTL_MAXNAME entries.
	while (oidp != nullptr && *len < CTL_MAXNAME) {
		if (strcmp(name, oidp->oid_name) != 0) {
			oidp = SLIST_NEXT(oidp, oid_link);
			continue;
		}
		*oid++ = oidp->oid_number;
		(*len)++;
		if (i == '\0') {
			if (oidpp != nullptr)
				*oidpp = oidp;
			return 0;
		}
		// Parts of the name are left, but this entry has no child list to search.
		if ((oidp->oid_kind & CTLTYPE) != CTLTYPE_NODE || oidp->oid_handler != nullptr)
			break;
		lsp = SYSCTL_CHILDREN(oidp);
		oidp = SLIST_FIRST(lsp);
		name = p + 1;
		for (p = name; *p != '\0' && *p != '.'; p++)
			;
		i = *p;
		if (i == '.')
			*p = '\0';
	}
	return ENOENT;
}

static int sysctl_sysctl_name2oid(SYSCTL_HANDLER_ARGS)
{
	int oid[CTL_MAXNAME], len = 0;
	struct sysctl_oid *op = nullptr;

	if (req->newlen == 0)
		return ENOENT;
	// The length comes from the caller and is limited before it sizes an allocation.
	if (req->newlen >= (size_t)MAXPATHLEN)
		return ENAMETOOLONG;
	// One byte more than the input, which need not end in a terminator.
	char *p = (char *)malloc(req->newlen + 1, M_SYSCTL, M_WAITOK);
	int error = SYSCTL_IN(req, p, req->newlen);
	if (error) {
		free(p, M_SYSCTL);
		return error;
	}
	p[req->newlen] = '\0';
	error = name2oid(p, oid, &len, &op);
	free(p, M_SYSCTL);
	if (error)
		return error;
	return SYSCTL_OUT(req, oid, (size_t)len * sizeof(int));
}
// The name arrives as a new value, so a lookup counts as a write; CTLFLAG_ANYBODY opens it to
// callers without privilege.
SYSCTL_PROC(_sysctl, 3, name2oid, CTLFLAG_RW | CTLFLAG_ANYBODY | CTLTYPE_INT, nullptr, 0,
    sysctl_sysctl_name2oid, "I", "");

static int sysctl_sysctl_oidfmt(SYSCTL_HANDLER_ARGS)
{
	struct sysctl_oid *oid;
	// arg1 holds what follows this node's own two numbers, which is the name being asked about.
	int error = sysctl_find_oid((int *)arg1, (u_int)arg2, &oid, nullptr, req);
	if (error)
		return error;
	if (oid->oid_fmt == nullptr)
		return ENOENT;
	uint32_t kind = oid->oid_kind;
	// The answer is the 4-byte kind with the format text right behind it.
	error = SYSCTL_OUT(req, &kind, sizeof(kind));
	if (error)
		return error;
	return SYSCTL_OUT(req, oid->oid_fmt, strlen(oid->oid_fmt) + 1);
}
SYSCTL_NODE(_sysctl, 4, oidfmt, CTLFLAG_RD, sysctl_sysctl_oidfmt, "");

static int sysctl_sysctl_oiddescr(SYSCTL_HANDLER_ARGS)
{
	struct sysctl_oid *oid;
	int error = sysctl_find_oid((int *)arg1, (u_int)arg2, &oid, nullptr, req);
	if (error)
		return error;
	// A node without a description gives ENOENT, the same as an unknown name.
	if (oid->oid_descr == nullptr)
		return ENOENT;
	return SYSCTL_OUT(req, oid->oid_descr, strlen(oid->oid_descr) + 1);
}
SYSCTL_NODE(_sysctl, 5, oiddescr, CTLFLAG_RD, sysctl_sysctl_oiddescr, "");
