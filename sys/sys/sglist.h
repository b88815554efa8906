#ifndef _SYS_SGLIST_H_
#define _SYS_SGLIST_H_

// Scatter/gather lists: memory as an ordered list of physically contiguous
// segments; adjacent contiguous segments are always merged. Reference
// counted; the segment array is allocated with the record.
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

struct sglist_seg {
	vm_paddr_t ss_paddr;
	uint32_t ss_len;
};

struct sglist {
	struct sglist_seg *sg_segs;
	int32_t sg_refs;
	uint16_t sg_nseg;       // segments in use
	uint16_t sg_maxseg;     // segments the array holds
};

MALLOC_DECLARE(M_SGLIST);

struct mbuf;
struct thread;
struct uio;

struct sglist *sglist_alloc(int nsegs, int mflags);
void sglist_free(struct sglist *sg);
int sglist_count(const void *buf, size_t len);
struct sglist *sglist_build(const void *buf, size_t len, int mflags);
struct sglist *sglist_clone(const struct sglist *sg, int mflags);
size_t sglist_length(const struct sglist *sg);
int sglist_append_phys(struct sglist *sg, vm_paddr_t paddr, size_t len);
int sglist_append(struct sglist *sg, const void *buf, size_t len);
int sglist_append_user(struct sglist *sg, uvaddr_t uaddr, size_t len, struct thread *td);
int sglist_append_uio(struct sglist *sg, struct uio *uio);
int sglist_append_mbuf(struct sglist *sg, struct mbuf *m0);
int sglist_consume_uio(struct sglist *sg, struct uio *uio, size_t resid);
int sglist_join(struct sglist *first, struct sglist *second);
int sglist_slice(struct sglist *original, struct sglist **slice, size_t offset, size_t length, int mflags);
int sglist_split(struct sglist *original, struct sglist **head, size_t length, int mflags);

#endif
