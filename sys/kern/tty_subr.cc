// Character lists: the terminals' queues, chains of 128-byte blocks from
// one pool. Each list reserves its blocks when it is sized, so appends
// never allocate.
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/vm/uma.h"
#include "sys/uma_zone.h"

static uma_zone_t cblock_zone;
static struct cblock *cfreelist;
static int cfreecount;        // free characters in the pool
static int cslushcount;       // spare blocks beyond the reservations
static int ctotcount;         // blocks in the pool

static constexpr int INITIAL_CBLOCKS = 50;
static constexpr uint8_t CB_MAYQUOTE = 0x80;   // top bit of the last quote byte

static inline struct cblock *cblock_of(const uint8_t *cp)
{
	return (struct cblock *)((uintptr_t)cp & ~(uintptr_t)CBLOCKMASK);
}
static inline bool cb_mayquote(const struct cblock *cb) { return (cb->c_quote[CBQSIZE - 1] & CB_MAYQUOTE) != 0; }
static inline int cb_index(const struct cblock *cb, const uint8_t *cp) { return (int)(cp - cb->c_info); }
static inline void quote_set(struct cblock *cb, int i) { cb->c_quote[i / 8] |= (uint8_t)(1 << (i % 8)); }
static inline void quote_clr(struct cblock *cb, int i) { cb->c_quote[i / 8] &= (uint8_t)~(1 << (i % 8)); }
static inline bool quote_isset(const struct cblock *cb, int i) { return (cb->c_quote[i / 8] >> (i % 8)) & 1; }

static void cblock_free(struct cblock *cb)
{
	if (cb_mayquote(cb))
		bzero(cb->c_quote, sizeof(cb->c_quote));
	cb->c_next = cfreelist;
	cfreelist = cb;
	cfreecount += CBSIZE;
}

static struct cblock *cblock_alloc(void)
{
	struct cblock *cb = cfreelist;
	if (cb == nullptr)
		panic("clist reservation botch");
	cfreelist = cb->c_next;
	cb->c_next = nullptr;
	cfreecount -= CBSIZE;
	return cb;
}

static void cblock_alloc_cblocks(int number)
{
	for (int i = 0; i < number; i++) {
		struct cblock *cb = (struct cblock *)uma_zalloc(cblock_zone, M_NOWAIT);
		if (cb == nullptr) {
			printf("cblock_alloc_cblocks: M_NOWAIT malloc failed, trying M_WAITOK\n");
			cb = (struct cblock *)uma_zalloc(cblock_zone, M_WAITOK);
		}
		// Zeroed on its way into the pool.
		cb->c_quote[CBQSIZE - 1] = CB_MAYQUOTE;
		cblock_free(cb);
	}
	ctotcount += number;
}

static void cblock_free_cblocks(int number)
{
	for (int i = 0; i < number; i++)
		uma_zfree(cblock_zone, cblock_alloc());
	ctotcount -= number;
}

static void clist_init(void *)
{
	cblock_zone = uma_zcreate("cblock", sizeof(struct cblock), nullptr, nullptr, nullptr, nullptr, CBLOCKMASK, 0);
	cslushcount = INITIAL_CBLOCKS;
	cblock_alloc_cblocks(INITIAL_CBLOCKS);
}
SYSINIT(clist, SI_SUB_CLIST, SI_ORDER_FIRST, clist_init, nullptr);

static int cblocks_for(int chars)
{
	// One spare block for a partly used head block.
	return chars == 0 ? 0 : (chars + CBSIZE * 2 - 2) / CBSIZE;
}

void clist_alloc_cblocks(struct clist *cl, int ccmax, int ccres)
{
	int dcbr;
	ccmax = cblocks_for(ccmax);
	ccres = cblocks_for(ccres);
	cl->c_cbmax = ccmax;
	dcbr = ccres - cl->c_cbreserved;
	if (dcbr > 0) {
		cblock_alloc_cblocks(dcbr);
	} else {
		if (cl->c_cbreserved + dcbr < cl->c_cbcount)
			dcbr = cl->c_cbcount - cl->c_cbreserved;
		if (dcbr < 0)
			cblock_free_cblocks(-dcbr);
	}
	cl->c_cbreserved += dcbr;
}

void clist_free_cblocks(struct clist *cl)
{
	if (cl->c_cbcount != 0)
		panic("freeing active clist cblocks");
	cblock_free_cblocks(cl->c_cbreserved);
	cl->c_cbmax = 0;
	cl->c_cbreserved = 0;
}

// The block behind the list's last one, or null when none is allowed.
static struct cblock *clist_take_block(struct clist *cl)
{
	if (cl->c_cbcount >= cl->c_cbreserved) {
		if (cl->c_cbcount >= cl->c_cbmax || cslushcount <= 0)
			return nullptr;
		--cslushcount;
	}
	struct cblock *cb = cblock_alloc();
	cl->c_cbcount++;
	return cb;
}

// A block the list emptied goes back to the pool.
static void clist_return_block(struct clist *cl, struct cblock *cb)
{
	cblock_free(cb);
	if (--cl->c_cbcount >= cl->c_cbreserved)
		++cslushcount;
}

// n characters taken from the front of block cb, whose first cp was: the
// list moves on, and a block used up (or a list emptied) goes back.
static void clist_take_front(struct clist *cl, struct cblock *cb, uint8_t *cp, int n, bool used_up)
{
	cl->c_cc -= n;
	cl->c_cf = cp + n;
	if (cl->c_cc <= 0 || used_up) {
		struct cblock *next = cb->c_next;
		clist_return_block(cl, cb);
		if (cl->c_cc <= 0) {
			cl->c_cf = nullptr;
			cl->c_cl = nullptr;
		} else {
			cl->c_cf = next->c_info;
		}
	}
}

int getc(struct clist *cl)
{
	if (cl->c_cc <= 0)
		return -1;
	uint8_t *cp = cl->c_cf;
	struct cblock *cb = cblock_of(cp);
	int chr = *cp;
	if (quote_isset(cb, cb_index(cb, cp)))
		chr |= TTY_QUOTE;
	clist_take_front(cl, cb, cp, 1, ((uintptr_t)(cp + 1) & CBLOCKMASK) == 0);
	return chr;
}

int q_to_b(struct clist *cl, uint8_t *dest, int amount)
{
	int moved = 0;
	while (amount > 0 && cl->c_cc > 0) {
		uint8_t *cp = cl->c_cf;
		struct cblock *cb = cblock_of(cp);
		int in_block = (int)((uint8_t *)cb + CBLOCK - cp);
		int n = amount < in_block ? amount : in_block;
		if (n > cl->c_cc)
			n = cl->c_cc;
		bcopy(cp, dest, (size_t)n);
		dest += n;
		moved += n;
		amount -= n;
		clist_take_front(cl, cb, cp, n, n == in_block);
	}
	return moved;
}

void ndflush(struct clist *cl, int amount)
{
	while (amount > 0 && cl->c_cc > 0) {
		uint8_t *cp = cl->c_cf;
		struct cblock *cb = cblock_of(cp);
		int in_block = (int)((uint8_t *)cb + CBLOCK - cp);
		int n = amount < in_block ? amount : in_block;
		if (n > cl->c_cc)
			n = cl->c_cc;
		amount -= n;
		clist_take_front(cl, cb, cp, n, n == in_block);
	}
}

// Room for one more character at the end: the append position, or null.
static uint8_t *clist_tail(struct clist *cl, const char *nores)
{
	if (cl->c_cl == nullptr) {
		if (cl->c_cbreserved < 1) {
			printf("%s", nores);
			return nullptr;
		}
		struct cblock *cb = clist_take_block(cl);
		if (cb == nullptr)
			return nullptr;
		cl->c_cf = cl->c_cl = cb->c_info;
	} else if (((uintptr_t)cl->c_cl.get() & CBLOCKMASK) == 0) {
		struct cblock *prev = cblock_of(cl->c_cl.get() - 1);
		struct cblock *cb = clist_take_block(cl);
		if (cb == nullptr)
			return nullptr;
		prev->c_next = cb;
		cl->c_cl = cb->c_info;
	}
	return cl->c_cl;
}

int putc(int chr, struct clist *cl)
{
	uint8_t *cp = clist_tail(cl, "putc to a clist with no reserved cblocks\n");
	if (cp == nullptr)
		return -1;
	struct cblock *cb = cblock_of(cp);
	int i = cb_index(cb, cp);
	if (chr & TTY_QUOTE) {
		quote_set(cb, i);
		cb->c_quote[CBQSIZE - 1] |= CB_MAYQUOTE;
	} else if (cb_mayquote(cb)) {
		quote_clr(cb, i);
	}
	*cp = (uint8_t)chr;
	cl->c_cl = cp + 1;
	cl->c_cc++;
	return 0;
}

int b_to_q(const uint8_t *src, int amount, struct clist *cl)
{
	if (amount <= 0)
		return 0;
	if (cl->c_cl == nullptr && cl->c_cbreserved < 1) {
		printf("b_to_q to a clist with no reserved cblocks.\n");
		return amount;
	}
	while (amount > 0) {
		uint8_t *cp = clist_tail(cl, "");
		if (cp == nullptr)
			break;
		struct cblock *cb = cblock_of(cp);
		int room = (int)((uint8_t *)cb + CBLOCK - cp);
		int n = amount < room ? amount : room;
		bcopy(src, cp, (size_t)n);
		if (cb_mayquote(cb)) {
			// Clear the quote bits of the copied range (never the block's own mark).
			for (int i = cb_index(cb, cp), e = i + n; i < e; i++)
				quote_clr(cb, i);
			cb->c_quote[CBQSIZE - 1] |= CB_MAYQUOTE;
		}
		src += n;
		amount -= n;
		cl->c_cc += n;
		cl->c_cl = cp + n;
	}
	return amount;
}

uint8_t *nextc(struct clist *cl, uint8_t *cp, int *dst)
{
	if (cl->c_cc == 0 || cp == cl->c_cl.get() - 1 || cp == nullptr)
		return nullptr;
	++cp;
	// Past the end of a block: the next block's first character.
	if (((uintptr_t)cp & CBLOCKMASK) == 0)
		cp = cblock_of(cp - 1)->c_next->c_info;
	struct cblock *cb = cblock_of(cp);
	*dst = *cp | (quote_isset(cb, cb_index(cb, cp)) ? TTY_QUOTE : 0);
	return cp;
}

int unputc(struct clist *cl)
{
	if (cl->c_cc <= 0)
		return -1;
	uint8_t *cp = cl->c_cl.get() - 1;
	struct cblock *cb = cblock_of(cp);
	int chr = *cp | (quote_isset(cb, cb_index(cb, cp)) ? TTY_QUOTE : 0);
	cl->c_cc--;
	cl->c_cl = cp;
	if (cl->c_cc == 0) {
		clist_return_block(cl, cb);
		cl->c_cf = nullptr;
		cl->c_cl = nullptr;
	} else if (cp == cb->c_info) {
		// The block is empty: the previous one's end is the append position.
		struct cblock *prev = cblock_of(cl->c_cf);
		while (prev->c_next.get() != cb)
			prev = prev->c_next;
		prev->c_next = nullptr;
		cl->c_cl = (uint8_t *)prev + CBLOCK;
		clist_return_block(cl, cb);
	}
	return chr;
}

// Moves from's whole chain onto the empty list to. The blocks change
// owner: what to now holds beyond its reservation comes out of the spare
// blocks, what from held beyond its own goes back to them, and when the
// spares do not cover it the pool grows, so that every list still finds
// its reserved blocks (a long line moved to a small canonical queue would
// otherwise take blocks the raw queue has reserved).
static void clist_move_chain(struct clist *from, struct clist *to)
{
	int n = from->c_cbcount;
	int from_over = n > from->c_cbreserved ? n - from->c_cbreserved : 0;
	int to_over = to->c_cbcount + n > to->c_cbreserved ? to->c_cbcount + n - to->c_cbreserved : 0;
	cslushcount += from_over - to_over;
	if (cslushcount < 0) {
		cblock_alloc_cblocks(-cslushcount);
		cslushcount = 0;
	}
	to->c_cf = from->c_cf;
	to->c_cl = from->c_cl;
	to->c_cc = from->c_cc;
	to->c_cbcount += n;
	from->c_cf = nullptr;
	from->c_cl = nullptr;
	from->c_cc = 0;
	from->c_cbcount = 0;
}

void catq(struct clist *from, struct clist *to)
{
	if (to->c_cc == 0 && to->c_cl == nullptr && from->c_cbcount <= from->c_cbmax &&
	    from->c_cbcount <= to->c_cbmax) {
		clist_move_chain(from, to);
		return;
	}
	int chr;
	while ((chr = getc(from)) != -1)
		putc(chr, to);
}

void clist_detach(struct clist *from, struct clist *to)
{
	bzero(to, sizeof(*to));
	clist_move_chain(from, to);
}

void cblock_pool_stats(struct cblock_pool_stats *st)
{
	st->total = ctotcount;
	st->free_chars = cfreecount;
	st->slush = cslushcount;
}

void cbstat(void)
{
	printf("tot = %d (active = %d, free = %d (reserved = %d, slush = %d))\n", ctotcount * CBSIZE,
	    ctotcount * CBSIZE - cfreecount, cfreecount, cfreecount - cslushcount * CBSIZE, cslushcount * CBSIZE);
}
