#ifndef _MACHINE_SF_BUF_H_
#define _MACHINE_SF_BUF_H_

// Temporary kernel mappings of single pages: a window of kernel pages, one
// per buffer, each mapped to whatever page it last served. A freed buffer
// keeps its page and mapping, so a page mapped again soon (a cached file
// sent twice, a pipe's pages) is found by page and needs no new mapping.
#include "machine/pmap.h"
#include "sys/queue.h"
#include "sys/types.h"

struct vm_page;

struct sf_buf {
	LIST_ENTRY(sf_buf) list_entry;     // its page's hash bucket
	TAILQ_ENTRY(sf_buf) free_entry;    // the free list, while unreferenced
	struct vm_page *m;                 // the page it maps, or null
	pmap_va_t kva;                     // its window page
	int ref_count;
};

// sf_buf_alloc flags.
inline constexpr int SFB_CATCH = 0x1;      // a signal may break the wait
inline constexpr int SFB_NOWAIT = 0x4;     // never sleep

extern int nsfbufs;
extern int nsfbufsused;
extern int nsfbufspeak;

struct sf_buf *sf_buf_alloc(struct vm_page *m, int flags);
void sf_buf_free(struct sf_buf *sf);

// Free routine of an mbuf lending a mapped page (sendfile): unmaps, then
// unwires the page, freeing it when its object let it go meanwhile.
void sf_buf_mext(void *addr, void *args);

static inline pmap_va_t sf_buf_kva(const struct sf_buf *sf) { return sf->kva; }
static inline struct vm_page *sf_buf_page(const struct sf_buf *sf) { return sf->m; }
// The host's address of the mapped page, through the kernel's table.
static inline char *sf_buf_data(const struct sf_buf *sf) { return (char *)pmap_kaddr(sf->kva); }

#endif
