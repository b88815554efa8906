#ifndef _SYS_UIO_H_
#define _SYS_UIO_H_

// I/O descriptions: a move between a kernel buffer and a caller's scattered
// pieces in user or kernel space.
#include "sys/types.h"

struct thread;
struct malloc_type;

struct iovec {
	void *iov_base;           // kernel pointer, or a user address
	uint32_t iov_len;
};

enum uio_seg : uint32_t {
	UIO_USERSPACE = 0,
	UIO_SYSSPACE = 1,
	UIO_NOCOPY = 2,           // only the bookkeeping advances
};

enum uio_rw : uint32_t {
	UIO_READ = 0,             // kernel to caller
	UIO_WRITE = 1,            // caller to kernel
};

struct uio {
	struct iovec *uio_iov;
	int32_t uio_iovcnt;
	off_t uio_offset;         // -1 when not meaningful
	int32_t uio_resid;
	enum uio_seg uio_segflg;
	enum uio_rw uio_rw;
	struct thread *uio_td;
};

inline constexpr int UIO_MAXIOV = 1024;

// A user piece as the machine lays it out: two 32-bit words.
inline constexpr size_t UIOV32_SIZE = 8;

int uiomove(void *cp, int n, struct uio *uio);
int uiomove_frombuf(void *buf, int buflen, struct uio *uio);
// The bytes of the next move of at most n: the current iovec's, empty
// ones skipped; 0 when n or the request is spent.
u_int uio_next_piece(struct uio *uio, int n);
// Moves cnt bytes (no more than the current iovec holds) between cp and
// the current iovec and advances the request past them.
int uiomove_piece(void *cp, u_int cnt, struct uio *uio);
// Moves n bytes between the pages (from byte offset of the pages laid end
// to end) and the request, each page through a temporary mapping.
struct vm_page;
int uiomove_fromphys(struct vm_page *ma[], vm_offset_t offset, int n, struct uio *uio);
// n bytes of what uio holds from where it stands, leaving it there; and
// uio moved on by n bytes without copying (a write's bytes taken through a
// bounce copy before they are given to the buffer).
int uio_peek(const struct uio *uio, char *dst, int64_t n);
void uio_skip(struct uio *uio, int64_t n);
int ureadc(int c, struct uio *uio);
int copyinuio(uvaddr_t iovp, u_int iovcnt, struct uio **uiop);
int copyiniov(uvaddr_t iovp, u_int iovcnt, struct iovec **iov, int error);
struct uio *cloneuio(struct uio *uiop);
void uio_yield(void);

// Copies whose source or destination space is chosen at run time; a user
// address is passed as a pointer whose value is the address.
int copyinfrom(const void *src, void *dst, size_t len, int seg);
int copyinstrfrom(const void *src, void *dst, size_t len, size_t *copied, int seg);
int copyoutto(const void *src, void *dst, size_t len, int seg);

// Hash tables of list heads.
void *hashinit(int elements, struct malloc_type *type, u_long *hashmask);
void *phashinit(int elements, struct malloc_type *type, u_long *nentries);
void hashdestroy(void *vhashtbl, struct malloc_type *type, u_long hashmask);

// Stack traces.
inline constexpr int STACK_MAX = 18;
struct stack {
	int32_t depth;
	uint32_t pcs[STACK_MAX];
};
struct sbuf;
struct stack *stack_create(void);
void stack_destroy(struct stack *st);
void stack_zero(struct stack *st);
int stack_put(struct stack *st, vm_offset_t pc);
void stack_copy(const struct stack *src, struct stack *dst);
void stack_save(struct stack *st);
// Another thread's, switched out: from where its last switch left it.
struct thread;
void stack_save_td(struct stack *st, struct thread *td);
void stack_print(const struct stack *st);
void stack_sbuf_print(struct sbuf *sb, const struct stack *st);

#endif
