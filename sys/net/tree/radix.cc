// Radix tree with instances. Every entry below an inner node agrees with the
// others on the bits before the node's bit; a prefix whose length equals a
// node's bit hangs on it as its attachment. Tree order visits a node's
// attachment, then its left side, then its right side, so every prefix comes
// before its more specific prefixes.
#include "sys/net/tree/radix.h"

#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

// The root, both forms of inner node and the preloaded spares are all allocated and freed under
// this one type.
MALLOC_DEFINE(M_RNODE, "rnode", "radix tree inner nodes");

namespace {

// Both tables are indexed by side, 0 for left and 1 for right. An ENTRY flag marks a side that
// holds an entry chain; an ATT flag marks a side with no child of its own, whose slot points back
// at the node's attachment.
constexpr uint16_t ENTRY[2] = { RADIX_LEFT_ENTRY, RADIX_RIGHT_ENTRY };
constexpr uint16_t ATT[2] = { RADIX_LEFT_ATTACH, RADIX_RIGHT_ATTACH };
// Results of position() besides the side numbers 0 and 1, so they must stay distinct from those
// two.
constexpr int TOP = -1, ATTACHED = 2;

using inode = radix_inode;
using entry = radix_node;

// Bits count from the top of byte 0: b = 10 tests mask 0x20 in byte 1.
bool kbit(const uint8_t *k, uint32_t b) { return (k[b >> 3] & (0x80u >> (b & 7))) != 0; }

// Equal leading bits of a and b, in [from, upto]; the bits before 'from'
// are known to be equal.
uint32_t common_bits(const uint8_t *a, const uint8_t *b, uint32_t from, uint32_t upto)
{
	if (from >= upto)
		return upto;
	uint32_t i = from >> 3;
	// Mask off the bits before 'from', which the caller has already matched.
	uint32_t x = (a[i] ^ b[i]) & (0xffu >> (from & 7));
	for (;;) {
		if (i * 8 >= upto)
			return upto;
		if (x) {
			// x holds one byte in a 32-bit word, hence the 24. With bytes ff f0 and ff e0, x is
			// 0x10 in byte 1, clz gives 27, and the first difference is bit 8 + 3 = 11.
			uint32_t d = i * 8 + (__builtin_clz(x) - 24);
			return d < upto ? d : upto;
		}
		i++;
		// Tested before the load, so no byte beyond the last compared bit is read; upto = 8
		// touches byte 0 only.
		if (i * 8 >= upto)
			return upto;
		x = a[i] ^ b[i];
	}
}

bool is_attach(const inode *x) { return x->ri_flags & RADIX_ATTACH; }
// Valid only for a node allocated as radix_inode_attach. The cast relies on the plain node being
// at the start of the larger one, which also lets put_inode free either form through the same
// pointer.
entry *&attached(inode *x) { return reinterpret_cast<radix_inode_attach *>(x)->ri_attached; }
void *&slot(inode *x, int s) { return s ? x->ri_right : x->ri_left; }
// True for an attachment link as well, because that slot also holds an entry pointer; a descent
// that must tell the two apart asks slot_real.
bool slot_entry(const inode *x, int s) { return x->ri_flags & (ENTRY[s] | ATT[s]); }
bool slot_real(const inode *x, int s) { return !(x->ri_flags & ATT[s]); }

// Every instance in a chain carries the parent pointer, not just the head, so position() works
// from any member.
void chain_parent(entry *head, inode *p)
{
	for (entry *c = head; c; c = c->rn_next)
		c->rn_parent = p;
}

void set_parent(void *thing, bool is_entry, inode *p)
{
	if (is_entry)
		chain_parent(static_cast<entry *>(thing), p);
	else
		static_cast<inode *>(thing)->ri_parent = p;
}

// Returns some entry under x, used as a sample: all entries below x agree on the bits before x's
// bit, so comparing a key with one of them settles those bits for the whole subtree.
entry *first_entry_below(inode *x)
{
	for (;;) {
		if (is_attach(x))
			return attached(x);
		if (slot_entry(x, 0))
			return static_cast<entry *>(x->ri_left);
		x = static_cast<inode *>(x->ri_left);
	}
}

entry *first_in(void *thing, bool is_entry)
{
	if (is_entry)
		return static_cast<entry *>(thing);
	inode *x = static_cast<inode *>(thing);
	if (is_attach(x))
		return attached(x);
	return first_in(x->ri_left, slot_entry(x, 0));
}

entry *last_in(void *thing, bool is_entry)
{
	while (!is_entry) {
		inode *x = static_cast<inode *>(thing);
		// At most one side is an attachment link, so when the right side is one, the left is a
		// real child. The attachment itself comes first in tree order and is never the last entry
		// here.
		int s = slot_real(x, 1) ? 1 : 0;
		is_entry = slot_entry(x, s);
		thing = slot(x, s);
	}
	return static_cast<entry *>(thing);
}

// The first entry after everything below x.
entry *next_after_subtree(inode *x)
{
	for (inode *g = x->ri_parent; g; x = g, g = g->ri_parent) {
		// Climbing out of a right side, or out of a left side whose sibling is only an attachment
		// link, leaves nothing later under g, so the climb goes on.
		if (g->ri_left == x && slot_real(g, 1))
			return first_in(g->ri_right, slot_entry(g, 1));
	}
	return nullptr;
}

// The last entry before everything below x.
entry *prev_before_subtree(inode *x)
{
	for (inode *g = x->ri_parent; g; x = g, g = g->ri_parent) {
		if (g->ri_right == x && slot_real(g, 0))
			return last_in(g->ri_left, slot_entry(g, 0));
		// Arriving from the left, or from the right with no real left side, the attachment is what
		// directly precedes x.
		if (is_attach(g))
			return attached(g);
	}
	return nullptr;
}

// Replace the subtree link to 'old' (in its parent g, or the top).
void relink(radix_root *r, inode *g, void *old, void *thing, bool is_entry)
{
	if (g == nullptr) {
		r->rr_top = thing;
		return;
	}
	// The side is found by comparing pointers, so g must still link to 'old' at this point. The
	// ATT flags are left alone; the link replaced here must be a real child.
	int s = g->ri_right == old ? 1 : 0;
	slot(g, s) = thing;
	if (is_entry)
		g->ri_flags |= ENTRY[s];
	else
		g->ri_flags &= ~ENTRY[s];
}

// Uses the preloaded spare first and falls back to a non-sleeping allocation, so the result can be
// null and callers must check before changing links.
inode *take_plain(radix_root *r)
{
	inode *n = r->rr_spare;
	if (n)
		r->rr_spare = nullptr;
	else
		n = static_cast<inode *>(malloc(sizeof(*n), M_RNODE, M_NOWAIT | M_ZERO));
	if (n)
		*n = {};
	return n;
}

inode *take_attach(radix_root *r)
{
	radix_inode_attach *n = r->rr_spare_attach;
	if (n)
		r->rr_spare_attach = nullptr;
	else
		n = static_cast<radix_inode_attach *>(malloc(sizeof(*n), M_RNODE, M_NOWAIT | M_ZERO));
	if (n == nullptr)
		return nullptr;
	*n = {};
	return &n->ri_node;
}

void put_inode(inode *x) { free(x, M_RNODE); }

} // namespace

// The key, or a pointer to it, sits directly behind the node. The offset is added after the
// pointer is followed, so it applies to the key data in both layouts.
const uint8_t *radix_key(const struct radix_root *r, const struct radix_node *e)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(e + 1);
	if (r->rr_key_is_ptr)
		p = *reinterpret_cast<const uint8_t *const *>(p);
	return p + r->rr_key_offset;
}

namespace {

// Where the chain of e hangs: TOP, ATTACHED, or the child side.
int position(const radix_root *r, entry *e)
{
	inode *p = e->rn_parent;
	if (p == nullptr)
		return TOP;
	// Child entries are strictly longer than the parent's bit, so an equal length can only mean
	// the attachment. That also keeps the kbit below inside the key.
	if (is_attach(p) && e->rn_length == p->ri_bit)
		return ATTACHED;
	return kbit(radix_key(r, e), p->ri_bit) ? 1 : 0;
}

entry *head_of(radix_root *r, entry *e)
{
	int w = position(r, e);
	if (w == TOP)
		return static_cast<entry *>(r->rr_top);
	if (w == ATTACHED)
		return attached(e->rn_parent);
	return static_cast<entry *>(slot(e->rn_parent, w));
}

// Every link to the chain head 'old' now leads to 'nw'.
void replace_head(radix_root *r, entry *old, entry *nw)
{
	inode *p = old->rn_parent;
	nw->rn_parent = p;
	if (p == nullptr) {
		r->rr_top = nw;
		return;
	}
	// These tests are not exclusive: an attachment head may be linked both from the attachment
	// field and from an empty side's slot, and both must move or one would keep pointing at the
	// old head.
	if (is_attach(p) && attached(p) == old)
		attached(p) = nw;
	if (p->ri_left == old)
		p->ri_left = nw;
	if (p->ri_right == old)
		p->ri_right = nw;
}

entry *chain_find(entry *head, uint16_t instance)
{
	for (entry *c = head; c; c = c->rn_next)
		if (c->rn_instance == instance)
			return c;
	return nullptr;
}

// Drop inner node p, which keeps only 'thing'.
void collapse(radix_root *r, inode *p, void *thing, bool is_entry)
{
	// The parent is read and the links are moved before p is freed. If the top node collapses to a
	// chain, rr_inodes drops to 0, which is how the other methods know that rr_top is an entry.
	inode *g = p->ri_parent;
	relink(r, g, p, thing, is_entry);
	set_parent(thing, is_entry, g);
	r->rr_inodes--;
	if (is_attach(p))
		r->rr_attach_inodes--;
	put_inode(p);
}

// Descent shared by the match operations: the candidate entry and the inner
// node whose attachments are to be climbed.
entry *match_candidate(radix_root *r, uint32_t len, const uint8_t *k, inode **climb)
{
	*climb = nullptr;
	if (r->rr_inodes == 0)
		return static_cast<entry *>(r->rr_top);
	inode *x = static_cast<inode *>(r->rr_top);
	for (;;) {
		// At or past len there are no key bits left to test. The candidate found here may be too
		// long to match, but it still shows how far the key agrees with this path.
		if (x->ri_bit >= len) {
			*climb = x->ri_parent;
			if (x->ri_bit == len && is_attach(x))
				return attached(x);
			return first_entry_below(x);
		}
		int s = kbit(k, x->ri_bit);
		// Through an attachment link the candidate is x's own attachment, so the climb begins one
		// node higher; under a real child, x's attachment is still to be tried.
		if (slot_entry(x, s)) {
			*climb = slot_real(x, s) ? x : x->ri_parent;
			return static_cast<entry *>(slot(x, s));
		}
		x = static_cast<inode *>(slot(x, s));
	}
}

entry *match_common(radix_root *r, uint32_t len, const void *key, bool by_instance, uint16_t instance)
{
	if (r->rr_top == nullptr)
		return nullptr;
	const uint8_t *k = static_cast<const uint8_t *>(key);
	inode *y;
	entry *c = match_candidate(r, len, k, &y);
	uint32_t m = len < c->rn_length ? len : c->rn_length;
	uint32_t d = common_bits(k, radix_key(r, c), 0, m);
	if (c->rn_length <= len && d == c->rn_length) {
		entry *hit = by_instance ? chain_find(c, instance) : c;
		if (hit)
			return hit;
	}
	// Going up visits ever shorter prefixes, so the first hit is the longest. An attachment
	// matches when its length is within d, with no further key comparison: above, the /8 qualifies
	// as 8 <= 14.
	for (; y; y = y->ri_parent) {
		if (is_attach(y) && y->ri_bit <= d) {
			entry *hit = by_instance ? chain_find(attached(y), instance) : attached(y);
			if (hit)
				return hit;
		}
	}
	return nullptr;
}

} // namespace

// With a null root one is allocated, and null is returned if that fails. A root passed in is reset
// completely, so it must not still hold entries or spares.
struct radix_root *radix_init_root(struct radix_root *root, int key_is_ptr, uint16_t key_offset)
{
	if (root == nullptr) {
		root = static_cast<radix_root *>(malloc(sizeof(*root), M_RNODE, M_NOWAIT | M_ZERO));
		if (root == nullptr)
			return nullptr;
	}
	*root = {};
	root->rr_key_is_ptr = key_is_ptr ? 1 : 0;
	root->rr_key_offset = key_offset;
	return root;
}

// The tree must be empty. The root itself is freed too, so it has to come from an M_RNODE
// allocation and may not be used afterwards.
void radix_delete_root(struct radix_root *root)
{
	if (root->rr_top != nullptr)
		panic("radix_delete_root not free");
	radix_mem_free(root);
	free(root, M_RNODE);
}

// Preloads one inner node of each form. An add or delete takes at most one, so after success the
// next such call cannot fail for memory; a used spare must be refilled. On ENOMEM a spare that was
// obtained stays with the root.
int radix_mem_alloc(struct radix_root *root, int flags)
{
	if (root->rr_spare == nullptr)
		root->rr_spare = static_cast<inode *>(malloc(sizeof(inode), M_RNODE, flags | M_ZERO));
	if (root->rr_spare_attach == nullptr)
		root->rr_spare_attach = static_cast<radix_inode_attach *>(
		    malloc(sizeof(radix_inode_attach), M_RNODE, flags | M_ZERO));
	return root->rr_spare && root->rr_spare_attach ? 0 : ENOMEM;
}

void radix_mem_free(struct radix_root *root)
{
	if (root->rr_spare)
		free(root->rr_spare, M_RNODE);
	if (root->rr_spare_attach)
		free(root->rr_spare_attach, M_RNODE);
	root->rr_spare = nullptr;
	root->rr_spare_attach = nullptr;
}

void radix_node_init(struct radix_node *node, uint16_t length, uint16_t instance)
{
	node->rn_length = length;
	node->rn_instance = instance;
	node->rn_next = nullptr;
	node->rn_parent = nullptr;
}

// Links e, whose key and length must already be set. On EEXIST or ENOMEM the tree is unchanged and
// e is not linked.
int radix_add(struct radix_root *r, struct radix_node *e)
{
	e->rn_next = nullptr;
	e->rn_parent = nullptr;
	if (r->rr_top == nullptr) {
		r->rr_top = e;
		r->rr_entries = 1;
		return 0;
	}
	const uint8_t *k = radix_key(r, e);
	uint32_t len = e->rn_length;

	// Descend to a candidate c that shares the longest run with the key.
	entry *c;
	inode *p = nullptr;
	int cside = TOP;
	if (r->rr_inodes == 0) {
		c = static_cast<entry *>(r->rr_top);
	} else {
		inode *x = static_cast<inode *>(r->rr_top);
		for (;;) {
			// Testing a bit at or past len would read beyond the key. Any entry below x serves as
			// the candidate here.
			if (x->ri_bit >= len) {
				p = x;
				cside = ATTACHED;
				c = is_attach(x) ? attached(x) : first_entry_below(x);
				break;
			}
			int s = kbit(k, x->ri_bit);
			if (slot_entry(x, s)) {
				p = x;
				cside = s;
				c = static_cast<entry *>(slot(x, s));
				break;
			}
			x = static_cast<inode *>(slot(x, s));
		}
	}
	uint32_t clen = c->rn_length;
	uint32_t m = len < clen ? len : clen;
	// d is the length of the shared prefix, and its relation to len and clen selects one of the
	// cases below.
	uint32_t d = common_bits(k, radix_key(r, c), 0, m);

	if (d == len && d == clen) {
		// The same prefix: join its instance chain.
		if (e->rn_instance < c->rn_instance) {
			e->rn_next = c;
			replace_head(r, c, e);
		} else {
			// Chains are kept in ascending instance order. Adding 3 to 1, 5 stops at 1 and links
			// in between. The walk passes equal values, so a duplicate ends up in prev and is
			// refused.
			entry *prev = c;
			while (prev->rn_next && prev->rn_next->rn_instance <= e->rn_instance)
				prev = prev->rn_next;
			if (prev->rn_instance == e->rn_instance)
				return EEXIST;
			e->rn_next = prev->rn_next;
			prev->rn_next = e;
			e->rn_parent = c->rn_parent;
		}
		r->rr_entries++;
		return 0;
	}

	// Here len > clen. A candidate found at a node testing at or past len cannot get this far with
	// d == clen, so cside is a plain side number whenever it is not TOP. The existing node is
	// reused, and no allocation is needed.
	if (d == clen && cside >= 0 && !slot_real(p, cside)) {
		// c is p's attachment filling the side the new key selects.
		slot(p, cside) = e;
		p->ri_flags = (p->ri_flags & ~ATT[cside]) | ENTRY[cside];
		e->rn_parent = p;
		r->rr_entries++;
		return 0;
	}

	if (d == clen) {
		// c (a child entry or the top) is a shorter prefix of the new key.
		inode *a = take_attach(r);
		if (a == nullptr)
			return ENOMEM;
		a->ri_bit = (uint16_t)clen;
		attached(a) = c;
		// The new key continues past c and its next bit picks the side. The other side has no
		// child, so it points back at c and is flagged as an attachment link.
		int s = kbit(k, clen);
		slot(a, s) = e;
		slot(a, !s) = c;
		a->ri_flags = RADIX_ATTACH | ENTRY[s] | ATT[!s];
		a->ri_parent = p;
		relink(r, p, c, a, false);
		chain_parent(c, a);
		e->rn_parent = a;
		r->rr_inodes++;
		r->rr_attach_inodes++;
		r->rr_entries++;
		return 0;
	}

	// Find the link where the new node goes: below every path node whose
	// bit is before the split point.
	uint32_t split = d < m ? d : len;
	inode *g = nullptr;
	void *cur = r->rr_top;
	bool cur_entry = r->rr_inodes == 0;
	// The first descent may have gone past the split point, so start again from the top and stop
	// at the first link whose node tests bit 'split' or a later one.
	while (!cur_entry) {
		inode *x = static_cast<inode *>(cur);
		if (x->ri_bit >= split)
			break;
		int s = kbit(k, x->ri_bit);
		g = x;
		cur_entry = slot_entry(x, s);
		cur = slot(x, s);
	}

	if (d < m) {
		// The keys diverge at bit d.
		inode *n = take_plain(r);
		if (n == nullptr)
			return ENOMEM;
		n->ri_bit = (uint16_t)d;
		int s = kbit(k, d);
		slot(n, s) = e;
		slot(n, !s) = cur;
		n->ri_flags = ENTRY[s] | (cur_entry ? ENTRY[!s] : 0);
		n->ri_parent = g;
		relink(r, g, cur, n, false);
		set_parent(cur, cur_entry, n);
		e->rn_parent = n;
		r->rr_inodes++;
		r->rr_entries++;
		return 0;
	}

	// The new prefix is shorter than c and a prefix of it.
	inode *a = take_attach(r);
	if (a == nullptr)
		return ENOMEM;
	a->ri_bit = (uint16_t)len;
	attached(a) = e;
	e->rn_parent = a;
	// The replacement takes over bit, sides and flags, so only the attachment count grows. The
	// children must point at the new node before the old one is freed.
	if (!cur_entry && static_cast<inode *>(cur)->ri_bit == len) {
		// An inner node testing exactly this bit: it gains the attachment.
		inode *x = static_cast<inode *>(cur);
		a->ri_parent = x->ri_parent;
		a->ri_left = x->ri_left;
		a->ri_right = x->ri_right;
		a->ri_flags = x->ri_flags | RADIX_ATTACH;
		relink(r, g, x, a, false);
		set_parent(a->ri_left, slot_entry(a, 0), a);
		set_parent(a->ri_right, slot_entry(a, 1), a);
		put_inode(x);
		r->rr_attach_inodes++;
		r->rr_entries++;
		return 0;
	}
	int s = kbit(radix_key(r, c), len);
	slot(a, s) = cur;
	slot(a, !s) = e;
	a->ri_flags = RADIX_ATTACH | (cur_entry ? ENTRY[s] : 0) | ATT[!s];
	a->ri_parent = g;
	relink(r, g, cur, a, false);
	set_parent(cur, cur_entry, a);
	r->rr_inodes++;
	r->rr_attach_inodes++;
	r->rr_entries++;
	return 0;
}

// e must be linked in this tree. Its place is worked out before any link changes, since position()
// and head_of() depend on the parent pointer and flags. The entry itself stays with the caller.
void radix_delete(struct radix_root *r, struct radix_node *e)
{
	inode *p = e->rn_parent;
	int w = position(r, e);
	entry *head = head_of(r, e);
	r->rr_entries--;
	if (head != e) {
		entry *prev = head;
		while (prev->rn_next != e)
			prev = prev->rn_next;
		prev->rn_next = e->rn_next;
	} else if (e->rn_next) {
		// The next instance takes over as head; its parent pointer is already the same.
		replace_head(r, e, e->rn_next);
	} else if (p == nullptr) {
		r->rr_top = nullptr;
	} else if (w == ATTACHED) {
		if (slot_real(p, 0) && slot_real(p, 1)) {
			// Both sides stay: the node only loses its attachment.
			inode *n = take_plain(r);
			if (n) {
				*n = *p;
				n->ri_flags &= ~RADIX_ATTACH;
				relink(r, p->ri_parent, p, n, false);
				set_parent(n->ri_left, slot_entry(n, 0), n);
				set_parent(n->ri_right, slot_entry(n, 1), n);
				put_inode(p);
			} else {
				// Without memory for a plain node, the larger one stays in use. With the flag
				// cleared it is treated as plain everywhere, and a later collapse will not count
				// it down a second time.
				p->ri_flags &= ~RADIX_ATTACH;
				attached(p) = nullptr;
			}
			r->rr_attach_inodes--;
		} else {
			// With just one real side left, a node without an attachment would separate nothing,
			// so that side moves up into its place.
			int os = slot_real(p, 0) ? 0 : 1;
			collapse(r, p, slot(p, os), slot_entry(p, os));
		}
	} else {
		int os = !w;
		// The attachment and the other child still need this node, so the emptied side becomes a
		// link back to the attachment.
		if (is_attach(p) && slot_real(p, os)) {
			slot(p, w) = attached(p);
			p->ri_flags = (p->ri_flags & ~ENTRY[w]) | ATT[w];
		} else if (is_attach(p)) {
			// Only the attachment is left, so its chain becomes a direct child of the node above,
			// or the top.
			collapse(r, p, attached(p), true);
		} else {
			collapse(r, p, slot(p, os), slot_entry(p, os));
		}
	}
	e->rn_next = nullptr;
	e->rn_parent = nullptr;
}

// Exact match on length and key; returns the chain head, which is the lowest instance.
struct radix_node *radix_get(struct radix_root *r, uint16_t length, const void *key)
{
	if (r->rr_top == nullptr)
		return nullptr;
	const uint8_t *k = static_cast<const uint8_t *>(key);
	entry *c = nullptr;
	if (r->rr_inodes == 0) {
		c = static_cast<entry *>(r->rr_top);
	} else {
		inode *x = static_cast<inode *>(r->rr_top);
		for (;;) {
			if (x->ri_bit >= length) {
				if (x->ri_bit == length && is_attach(x))
					c = attached(x);
				break;
			}
			int s = kbit(k, x->ri_bit);
			if (slot_entry(x, s)) {
				c = static_cast<entry *>(slot(x, s));
				break;
			}
			x = static_cast<inode *>(slot(x, s));
		}
	}
	// The descent may end at a longer entry or, through an attachment link, at a shorter one. The
	// length test rejects both before the key bits are compared.
	if (c == nullptr || c->rn_length != length)
		return nullptr;
	return common_bits(k, radix_key(r, c), 0, length) == length ? c : nullptr;
}

struct radix_node *radix_get_instance(struct radix_root *r, uint16_t length, const void *key,
    uint16_t instance)
{
	entry *c = radix_get(r, length, key);
	return c ? chain_find(c, instance) : nullptr;
}

// With the maximum length the descent is not cut short by len, so the key buffer must cover every
// bit position the tree can test and the longest stored prefix.
struct radix_node *radix_lookup(struct radix_root *r, const void *key)
{
	return match_common(r, 0xffff, key, false, 0);
}

struct radix_node *radix_match(struct radix_root *r, uint16_t length, const void *key)
{
	return match_common(r, length, key, false, 0);
}

struct radix_node *radix_match_instance(struct radix_root *r, uint16_t length, const void *key,
    uint16_t instance)
{
	return match_common(r, length, key, true, instance);
}

// Steps from prefix to prefix and returns chain heads; other instances are skipped. A null e
// starts at the first entry.
struct radix_node *radix_find_next(struct radix_root *r, struct radix_node *e)
{
	if (r->rr_top == nullptr)
		return nullptr;
	if (e == nullptr)
		return first_in(r->rr_top, r->rr_inodes == 0);
	inode *p = e->rn_parent;
	// Position decides what is still to come: after the attachment the left side, then the right;
	// after the left side the right; after the right side whatever follows the whole node.
	switch (position(r, e)) {
	case TOP:
		return nullptr;
	case ATTACHED:
		if (slot_real(p, 0))
			return first_in(p->ri_left, slot_entry(p, 0));
		if (slot_real(p, 1))
			return first_in(p->ri_right, slot_entry(p, 1));
		return next_after_subtree(p);
	case 0:
		if (slot_real(p, 1))
			return first_in(p->ri_right, slot_entry(p, 1));
		return next_after_subtree(p);
	default:
		return next_after_subtree(p);
	}
}

// Mirror of radix_find_next: a null e starts at the last prefix, and chain heads are returned.
struct radix_node *radix_find_prev(struct radix_root *r, struct radix_node *e)
{
	if (r->rr_top == nullptr)
		return nullptr;
	if (e == nullptr)
		return last_in(r->rr_top, r->rr_inodes == 0);
	inode *p = e->rn_parent;
	switch (position(r, e)) {
	case TOP:
		return nullptr;
	case ATTACHED:
		return prev_before_subtree(p);
	case 0:
		return is_attach(p) ? attached(p) : prev_before_subtree(p);
	default:
		if (slot_real(p, 0))
			return last_in(p->ri_left, slot_entry(p, 0));
		return is_attach(p) ? attached(p) : prev_before_subtree(p);
	}
}

struct radix_node *radix_find_next_instance(struct radix_root *r, struct radix_node *e)
{
	if (e && e->rn_next)
		return e->rn_next;
	return radix_find_next(r, e);
}

struct radix_node *radix_find_prev_instance(struct radix_root *r, struct radix_node *e)
{
	if (e) {
		// Chains are singly linked, so the predecessor is found by walking from the head. From a
		// head, the step goes to the last instance of the previous prefix.
		entry *head = head_of(r, e);
		if (head != e) {
			entry *prev = head;
			while (prev->rn_next != e)
				prev = prev->rn_next;
			return prev;
		}
	}
	entry *p = radix_find_prev(r, e);
	while (p && p->rn_next)
		p = p->rn_next;
	return p;
}

struct radix_node *radix_getnext(struct radix_root *r, uint16_t length, const void *key)
{
	if (r->rr_top == nullptr)
		return nullptr;
	const uint8_t *k = static_cast<const uint8_t *>(key);
	uint32_t len = length;
	void *fallback = nullptr;
	bool fallback_entry = false;
	void *cur = r->rr_top;
	bool cur_entry = r->rr_inodes == 0;
	uint32_t checked = 0;
	for (;;) {
		if (cur_entry) {
			entry *c = static_cast<entry *>(cur);
			uint32_t m = len < c->rn_length ? len : c->rn_length;
			uint32_t d = common_bits(k, radix_key(r, c), checked < m ? checked : m, m);
			// At a difference, a 0 in the key means the entry sorts after it. Without one, the
			// entry follows only if it is longer, and so more specific.
			if (d < m ? !kbit(k, d) : len < c->rn_length)
				return c;
			break;
		}
		inode *x = static_cast<inode *>(cur);
		uint32_t b = x->ri_bit;
		uint32_t m = len < b ? len : b;
		// One sample entry decides for the whole subtree: at a difference before b, all of it
		// sorts either after the key or before it.
		uint32_t d = common_bits(k, radix_key(r, first_entry_below(x)), checked, m);
		if (d < m) {
			if (!kbit(k, d))
				return first_in(x, false);
			break;
		}
		if (len < b)
			return first_in(x, false);
		// An attachment here would be the given prefix itself, so the search continues with the
		// sides.
		if (len == b) {
			if (slot_real(x, 0))
				return first_in(x->ri_left, slot_entry(x, 0));
			if (slot_real(x, 1))
				return first_in(x->ri_right, slot_entry(x, 1));
			break;
		}
		checked = b;
		int s = kbit(k, b);
		// Going left leaves the right side as the next larger subtree. A deeper one replaces it,
		// because the deepest is the nearest successor.
		if (s == 0 && slot_real(x, 1)) {
			fallback = x->ri_right;
			fallback_entry = slot_entry(x, 1);
		}
		if (!slot_real(x, s))
			break;
		cur_entry = slot_entry(x, s);
		cur = slot(x, s);
	}
	return fallback ? first_in(fallback, fallback_entry) : nullptr;
}

struct radix_node *radix_getnext_instance(struct radix_root *r, uint16_t length, const void *key,
    uint16_t instance)
{
	entry *c = radix_get(r, length, key);
	if (c == nullptr)
		return radix_getnext(r, length, key);
	// Ascending order makes the first larger instance the next one; when there is none, the next
	// prefix follows.
	for (entry *i = c; i; i = i->rn_next)
		if (i->rn_instance > instance)
			return i;
	return radix_find_next(r, c);
}

namespace {

// The first inner node above e whose attachment is an enclosing prefix.
inode *enclosing_from(radix_root *r, entry *e)
{
	inode *p = e->rn_parent;
	// An attached entry's own node holds its own chain, so the search for a shorter prefix has to
	// start one node higher.
	if (p && position(r, e) == ATTACHED)
		p = p->ri_parent;
	return p;
}

} // namespace

// For an instance that is not first in its chain, the parent is the chain head of the same prefix;
// for a head it is the closest shorter prefix.
struct radix_node *radix_find_parent(struct radix_root *r, struct radix_node *e)
{
	entry *head = head_of(r, e);
	if (head != e)
		return head;
	for (inode *y = enclosing_from(r, e); y; y = y->ri_parent)
		if (is_attach(y))
			return attached(y);
	return nullptr;
}

struct radix_node *radix_find_parent_instance(struct radix_root *r, struct radix_node *e,
    uint16_t instance)
{
	// Instances are unique within a chain, so looking for e's own instance there would only find
	// e.
	if (e->rn_instance != instance) {
		entry *hit = chain_find(head_of(r, e), instance);
		if (hit)
			return hit;
	}
	for (inode *y = enclosing_from(r, e); y; y = y->ri_parent) {
		if (!is_attach(y))
			continue;
		entry *hit = chain_find(attached(y), instance);
		if (hit)
			return hit;
	}
	return nullptr;
}

// Returns the first entry strictly longer than the given prefix and inside it; an entry equal to
// the prefix is not returned.
struct radix_node *radix_subtree_match(struct radix_root *r, uint16_t length, const void *key)
{
	if (r->rr_top == nullptr)
		return nullptr;
	const uint8_t *k = static_cast<const uint8_t *>(key);
	void *cur = r->rr_top;
	bool cur_entry = r->rr_inodes == 0;
	for (;;) {
		if (cur_entry) {
			entry *c = static_cast<entry *>(cur);
			if (c->rn_length > length && common_bits(k, radix_key(r, c), 0, length) == length)
				return c;
			return nullptr;
		}
		inode *x = static_cast<inode *>(cur);
		if (x->ri_bit >= length) {
			if (common_bits(k, radix_key(r, first_entry_below(x)), 0, length) != length)
				return nullptr;
			// Past 'length' even x's attachment is more specific and counts; at exactly 'length'
			// the attachment is the prefix itself and is passed over.
			if (x->ri_bit > length)
				return first_in(x, false);
			if (slot_real(x, 0))
				return first_in(x->ri_left, slot_entry(x, 0));
			if (slot_real(x, 1))
				return first_in(x->ri_right, slot_entry(x, 1));
			return nullptr;
		}
		int s = kbit(k, x->ri_bit);
		// This side leads only to x's attachment, which is shorter than the prefix asked for.
		if (!slot_real(x, s))
			return nullptr;
		cur_entry = slot_entry(x, s);
		cur = slot(x, s);
	}
}

struct radix_node *radix_subtree_first(struct radix_root *r, struct radix_node *e)
{
	inode *p = e->rn_parent;
	// Only an attached entry has more specific prefixes below it; a child entry or a lone top
	// chain has none.
	if (p == nullptr || position(r, e) != ATTACHED)
		return nullptr;
	if (slot_real(p, 0))
		return first_in(p->ri_left, slot_entry(p, 0));
	if (slot_real(p, 1))
		return first_in(p->ri_right, slot_entry(p, 1));
	return nullptr;
}

namespace {

entry *within(radix_root *r, entry *n, entry *e, uint32_t length)
{
	if (n == nullptr || n->rn_length < length)
		return nullptr;
	return common_bits(radix_key(r, n), radix_key(r, e), 0, length) == length ? n : nullptr;
}

} // namespace

// A subtree is contiguous in tree order, so the first entry outside it ends the walk.
struct radix_node *radix_subtree_next(struct radix_root *r, struct radix_node *e, uint16_t length)
{
	return within(r, radix_find_next(r, e), e, length);
}

struct radix_node *radix_subtree_prune(struct radix_root *r, struct radix_node *e, uint16_t length)
{
	entry *n;
	// Skips everything more specific than e. For an entry that is not attached, the plain
	// successor is already outside.
	if (e->rn_parent && position(r, e) == ATTACHED)
		n = next_after_subtree(e->rn_parent);
	else
		n = radix_find_next(r, e);
	return within(r, n, e, length);
}
