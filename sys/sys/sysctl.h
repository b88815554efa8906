#ifndef _SYS_SYSCTL_H_
#define _SYS_SYSCTL_H_

// The sysctl tree: named, numbered settings and statistics. Static nodes are
// declared with the SYSCTL_* macros into the linker set "sysctl_set" and
// registered at start-up; dynamic nodes are added and removed at run time,
// grouped in contexts.
#include "sys/linker_set.h"
#include "sys/queue.h"
#include "sys/types.h"

struct thread;

// CTL_MAXNAME (components of a name), the kinds (the type in the low 4
// bits, flags above) and the flags.
#define CTL_INT(name, value) inline constexpr int name = value;
#define CTL_BITS(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/sysctl.def"
#undef CTL_INT
#undef CTL_BITS
inline constexpr uint32_t CTLTYPE_STRUCT = CTLTYPE_OPAQUE;
inline constexpr uint32_t CTLFLAG_RW = CTLFLAG_RD | CTLFLAG_WR;
inline constexpr int CTLSHIFT_SECURE = 20;
// Secure node refusing writes above securelevel n.
constexpr uint32_t CTLFLAG_SECURE_LEVEL(int n) { return CTLFLAG_SECURE | ((uint32_t)n << CTLSHIFT_SECURE); }

inline constexpr int OID_AUTO = -1;
inline constexpr int OID_AUTO_START = 0x100;    // first automatic number

// Top-level numbers.
inline constexpr int CTL_UNSPEC = 0;
inline constexpr int CTL_KERN = 1;
inline constexpr int CTL_VM = 2;
inline constexpr int CTL_VFS = 3;
inline constexpr int CTL_NET = 4;
inline constexpr int CTL_DEBUG = 5;
inline constexpr int CTL_HW = 6;
inline constexpr int CTL_MACHDEP = 7;
inline constexpr int CTL_USER = 8;
inline constexpr int CTL_P1003_1B = 9;

// Numbers under kern and hw that tools name directly.
inline constexpr int KERN_OSTYPE = 1;
inline constexpr int KERN_OSRELEASE = 2;
inline constexpr int KERN_OSREV = 3;
inline constexpr int KERN_VERSION = 4;
inline constexpr int KERN_SECURELVL = 9;
inline constexpr int KERN_HOSTNAME = 10;
inline constexpr int HW_MACHINE = 1;

struct sysctl_req;
struct sysctl_oid;

#define SYSCTL_HANDLER_ARGS struct sysctl_oid *oidp, void *arg1, int32_t arg2, struct sysctl_req *req
typedef int sysctl_handler_t(SYSCTL_HANDLER_ARGS);

SLIST_HEAD(sysctl_oid_list, sysctl_oid);

struct sysctl_oid {
	struct sysctl_oid_list *oid_parent;
	SLIST_ENTRY(sysctl_oid) oid_link;
	int32_t oid_number;
	uint32_t oid_kind;
	void *oid_arg1;
	int32_t oid_arg2;
	const char *oid_name;
	sysctl_handler_t *oid_handler;
	const char *oid_fmt;
	uint32_t oid_refcnt;
	const char *oid_descr;
};

// Lock states of a request.
inline constexpr int REQ_UNLOCKED = 0;
inline constexpr int REQ_LOCKED = 1;
inline constexpr int REQ_WIRED = 2;

// A request, passed to every handler. Old is the output, new the input;
// with no output buffer the output function only counts.
struct sysctl_req {
	struct thread *td;
	int lock;
	void *oldptr;                 // kernel pointer, or a user address
	size_t oldlen;
	size_t oldidx;
	int (*oldfunc)(struct sysctl_req *, const void *, size_t);
	const void *newptr;
	size_t newlen;
	size_t newidx;
	int (*newfunc)(struct sysctl_req *, void *, size_t);
	size_t validlen;
	int flags;
	// A kernel request: it passes the superuser check (see sysctl_suser).
	int privileged;
};

#define SYSCTL_IN(r, p, l) ((r)->newfunc)((r), (p), (l))
#define SYSCTL_OUT(r, p, l) ((r)->oldfunc)((r), (p), (l))

// Contexts of dynamic nodes, newest first.
struct sysctl_ctx_entry {
	struct sysctl_oid *entry;
	TAILQ_ENTRY(sysctl_ctx_entry) link;
};
TAILQ_HEAD(sysctl_ctx_list, sysctl_ctx_entry);

// The superuser check of a request: kernel requests always pass, user
// requests ask suser_cred of the caller's credential (flag PRIV_ALLOWJAIL
// for nodes a jailed root may write).
int sysctl_suser(struct sysctl_req *req, int flags);

// Handlers.
int sysctl_handle_int(SYSCTL_HANDLER_ARGS);
int sysctl_handle_long(SYSCTL_HANDLER_ARGS);
int sysctl_handle_quad(SYSCTL_HANDLER_ARGS);
int sysctl_handle_char(SYSCTL_HANDLER_ARGS);
int sysctl_handle_string(SYSCTL_HANDLER_ARGS);
int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS);
int sysctl_handle_copyout_opaque(SYSCTL_HANDLER_ARGS);
int sysctl_handle_copyin_opaque(SYSCTL_HANDLER_ARGS);
int sysctl_msec_to_ticks(SYSCTL_HANDLER_ARGS);

int sysctl_old_kernel(struct sysctl_req *req, const void *p, size_t l);
int sysctl_new_kernel(struct sysctl_req *req, void *p, size_t l);
int sysctl_old_user(struct sysctl_req *req, const void *p, size_t l);
int sysctl_new_user(struct sysctl_req *req, void *p, size_t l);
int sysctl_wire_old_buffer(struct sysctl_req *req, size_t len);

// Registration.
void sysctl_register_all(void *arg);
void sysctl_register_oid(struct sysctl_oid *oidp);
void sysctl_unregister_oid(struct sysctl_oid *oidp);
int sysctl_move_oid(struct sysctl_oid *oidp, struct sysctl_oid_list *parent);
struct sysctl_oid *sysctl_add_oid(struct sysctl_ctx_list *clist, struct sysctl_oid_list *parent,
    int number, const char *name, uint32_t kind, void *arg1, int32_t arg2,
    sysctl_handler_t *handler, const char *fmt, const char *descr);
int sysctl_remove_oid(struct sysctl_oid *oidp, int del, int recurse);
int sysctl_ctx_init(struct sysctl_ctx_list *clist);
int sysctl_ctx_free(struct sysctl_ctx_list *clist);
struct sysctl_ctx_entry *sysctl_ctx_entry_add(struct sysctl_ctx_list *clist, struct sysctl_oid *oidp);
struct sysctl_ctx_entry *sysctl_ctx_entry_find(struct sysctl_ctx_list *clist, struct sysctl_oid *oidp);
int sysctl_ctx_entry_del(struct sysctl_ctx_list *clist, struct sysctl_oid *oidp);
struct sysctl_oid *sysctl_find_oidname(const char *name, struct sysctl_oid_list *list);

// Lookup and requests.
int sysctl_find_oid(int *name, u_int namelen, struct sysctl_oid **noid, int *nindx, struct sysctl_req *req);
int sysctl_root(SYSCTL_HANDLER_ARGS);
int kernel_sysctl(struct thread *td, int *name, u_int namelen, void *old, size_t *oldlenp,
    const void *newp, size_t newlen, size_t *retval, int flags);
int kernel_sysctlbyname(struct thread *td, const char *name, void *old, size_t *oldlenp,
    const void *newp, size_t newlen, size_t *retval, int flags);
// User requests: old, new and (unless inkernel) oldlenp are user addresses;
// with inkernel, oldlenp is a kernel pointer to the length.
int userland_sysctl(struct thread *td, int *name, u_int namelen, uvaddr_t old, uintptr_t oldlenp,
    int inkernel, uvaddr_t newp, size_t newlen, size_t *retval, int flags);
// The system call: name, its length, old buffer, old length, new buffer.
int sys___sysctl(struct thread *td, uvaddr_t name, u_int namelen, uvaddr_t old, uvaddr_t oldlenp,
    uvaddr_t newp, size_t newlen);

// Static declarations. A node's children list is sysctl_<parent>_<name>_children;
// the root list is sysctl__children, so parents are written _kern, _kern_ipc...
extern struct sysctl_oid_list sysctl__children;
SET_DECLARE(sysctl_set, struct sysctl_oid);

#define SYSCTL_DECL(name) extern struct sysctl_oid_list sysctl_##name##_children
#define SYSCTL_CHILDREN(oid_ptr) ((struct sysctl_oid_list *)(oid_ptr)->oid_arg1)
#define SYSCTL_STATIC_CHILDREN(oid_name) (&sysctl_##oid_name##_children)

#define SYSCTL_OID(parent, nbr, name, kind, a1, a2, handler, fmt, descr)         \
	static struct sysctl_oid sysctl__##parent##_##name = {                   \
		&sysctl_##parent##_children, { nullptr }, (nbr), (kind),         \
		(void *)(a1), (int32_t)(a2), #name, (handler), (fmt), 0, (descr) }; \
	DATA_SET(sysctl_set, sysctl__##parent##_##name)

#define SYSCTL_NODE(parent, nbr, name, access, handler, descr)                   \
	struct sysctl_oid_list sysctl_##parent##_##name##_children;              \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_NODE | (access),                   \
	    &sysctl_##parent##_##name##_children, 0, handler, "N", descr)

#define SYSCTL_STRING(parent, nbr, name, access, arg, len, descr)                \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_STRING | (access), arg, len,       \
	    sysctl_handle_string, "A", descr)

#define SYSCTL_INT(parent, nbr, name, access, ptr, val, descr)                   \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_INT | (access), ptr, val,          \
	    sysctl_handle_int, "I", descr)

#define SYSCTL_UINT(parent, nbr, name, access, ptr, val, descr)                  \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_UINT | (access), ptr, val,         \
	    sysctl_handle_int, "IU", descr)

#define SYSCTL_LONG(parent, nbr, name, access, ptr, val, descr)                  \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_LONG | (access), ptr, val,         \
	    sysctl_handle_long, "L", descr)

#define SYSCTL_ULONG(parent, nbr, name, access, ptr, val, descr)                 \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_ULONG | (access), ptr, val,        \
	    sysctl_handle_long, "LU", descr)

#define SYSCTL_QUAD(parent, nbr, name, access, ptr, val, descr)                  \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_QUAD | (access), ptr, val,         \
	    sysctl_handle_quad, "Q", descr)

#define SYSCTL_OPAQUE(parent, nbr, name, access, ptr, len, fmt, descr)           \
	SYSCTL_OID(parent, nbr, name, CTLTYPE_OPAQUE | (access), ptr, len,       \
	    sysctl_handle_opaque, fmt, descr)

#define SYSCTL_PROC(parent, nbr, name, access, ptr, arg, handler, fmt, descr)    \
	SYSCTL_OID(parent, nbr, name, (access), ptr, arg, handler, fmt, descr)

// Dynamic declarations.
#define SYSCTL_ADD_OID(ctx, parent, nbr, name, kind, a1, a2, handler, fmt, descr) \
	sysctl_add_oid(ctx, parent, nbr, name, kind, (void *)(a1), (int32_t)(a2), handler, fmt, descr)
#define SYSCTL_ADD_NODE(ctx, parent, nbr, name, access, handler, descr)          \
	sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_NODE | (access), nullptr, 0, handler, "N", descr)
#define SYSCTL_ADD_STRING(ctx, parent, nbr, name, access, arg, len, descr)       \
	sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_STRING | (access), (void *)(arg), (int32_t)(len), \
	    sysctl_handle_string, "A", descr)
#define SYSCTL_ADD_INT(ctx, parent, nbr, name, access, ptr, val, descr)          \
	sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_INT | (access), (void *)(ptr), (int32_t)(val), \
	    sysctl_handle_int, "I", descr)
#define SYSCTL_ADD_UINT(ctx, parent, nbr, name, access, ptr, val, descr)         \
	sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_UINT | (access), (void *)(ptr), (int32_t)(val), \
	    sysctl_handle_int, "IU", descr)
#define SYSCTL_ADD_LONG(ctx, parent, nbr, name, access, ptr, descr)              \
	sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_LONG | (access), (void *)(ptr), 0, \
	    sysctl_handle_long, "L", descr)
#define SYSCTL_ADD_ULONG(ctx, parent, nbr, name, access, ptr, descr)             \
	sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_ULONG | (access), (void *)(ptr), 0, \
	    sysctl_handle_long, "LU", descr)
#define SYSCTL_ADD_OPAQUE(ctx, parent, nbr, name, access, ptr, len, fmt, descr)  \
	sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_OPAQUE | (access), (void *)(ptr), (int32_t)(len), \
	    sysctl_handle_opaque, fmt, descr)
#define SYSCTL_ADD_PROC(ctx, parent, nbr, name, access, ptr, arg, handler, fmt, descr) \
	sysctl_add_oid(ctx, parent, nbr, name, (access), (void *)(ptr), (int32_t)(arg), handler, fmt, descr)

// The top-level nodes.
SYSCTL_DECL(_kern);
SYSCTL_DECL(_vm);
SYSCTL_DECL(_vfs);
SYSCTL_DECL(_net);
SYSCTL_DECL(_debug);
SYSCTL_DECL(_hw);
SYSCTL_DECL(_machdep);
SYSCTL_DECL(_user);
SYSCTL_DECL(_p1003_1b);
SYSCTL_DECL(_security);
SYSCTL_DECL(_security_bsd);
SYSCTL_DECL(_security_jail);
SYSCTL_DECL(_security_mac);
SYSCTL_DECL(_security_talvo);
SYSCTL_DECL(_compat);
SYSCTL_DECL(_dev);
SYSCTL_DECL(_sysctl);

#endif
