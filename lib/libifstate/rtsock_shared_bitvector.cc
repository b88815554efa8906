// Shared client masks: one tree node per distinct mask, found by contents.
#include "lib/libifstate/rtsock_shared_bitvector.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Stores equal client masks once, as counted nodes in a red-black tree sorted by the number of set
// bits and then by the words. Changing a field means looking up the wanted contents, building a
// node if there is none, pointing the field at it and dropping the old node, which is freed with
// its last reference. rts_shared_bitvector_init must have succeeded first, since lookups need the
// tree and clearing a whole mask needs the all-zero node. The compare functions must agree on one
// order, or lookups would miss nodes that exist.
MALLOC_DEFINE(M_SHARED_BITVECTOR, "shared_bitvector", "shared ifstate client masks");

struct redblack_root *client_mask_rb_tree;            // Giant
struct ifs_client_mask *all_zero_shared_bitmask_node; // Giant; never freed
uint32_t rbtree_node_count;                           // Giant

namespace {

// The wanted contents of a lookup: a field's node with bit n changed.
struct bit_change_key {
	const struct ifs_client_mask *base;
	uint32_t n;
};

// Steps back from the key to the start of the mask, which works only while rb is the first member
// and bits follows it directly.
const ifs_client_mask *mask_of_key(const void *k)
{
	// The tree's key is the bits field right behind the node links.
	return reinterpret_cast<const ifs_client_mask *>(static_cast<const uint8_t *>(k) -
	    sizeof(struct redblack_node));
}

// High halves first, then low ones: the plain unsigned order, returned as -1, 0 or 1.
int cmp_u64(uint64_t a, uint64_t b)
{
	uint32_t ah = (uint32_t)(a >> 32), bh = (uint32_t)(b >> 32);
	if (ah != bh)
		return ah > bh ? 1 : -1;
	uint32_t al = (uint32_t)a, bl = (uint32_t)b;
	if (al != bl)
		return al > bl ? 1 : -1;
	return 0;
}

int cmp_count(uint32_t a, uint32_t b) { return a == b ? 0 : (a > b ? 1 : -1); }

// Compares the wanted mask with a tree node without building it. Example: base has bits 0 and 3
// and bit 65 is to be set. The count sought is 3, word 0 is compared as 0x9 and word 1 as 0x2.
int bit_changed_compare(const void *a, const void *b, int set)
{
	const auto *want = static_cast<const bit_change_key *>(a);
	const ifs_client_mask *node = mask_of_key(b);
	// Right only if the bit really changes; change_bit returns early when it would not.
	uint32_t count = set ? want->base->nbits + 1u : want->base->nbits - 1u;
	int c = cmp_count(count, node->nbits);
	if (c != 0)
		return c;
	uint32_t w = want->n / 64;
	for (uint32_t i = 0; i < ifs_mask_words(); i++) {
		uint64_t v = want->base->bits[i];
		if (i == w)
			v = set ? v | (1ull << (want->n % 64)) : v & ~(1ull << (want->n % 64));
		c = cmp_u64(v, node->bits[i]);
		if (c != 0)
			return c;
	}
	return 0;
}

struct explicit_key {
	const uint64_t *bits;
	// Counted once by the caller rather than at every step down the tree.
	uint16_t nbits;
};

struct ifs_client_mask *new_node(const char *who)
{
	auto *node = static_cast<ifs_client_mask *>(rts_ifstate_malloc(sizeof(ifs_client_mask),
	    M_SHARED_BITVECTOR));
	if (node == nullptr) {
		log(LOG_ERR, "%s malloc for node failed \n", who);
		return nullptr;
	}
	node->bits = static_cast<uint64_t *>(rts_ifstate_malloc(ifs_mask_words() * sizeof(uint64_t),
	    M_SHARED_BITVECTOR));
	if (node->bits == nullptr) {
		log(LOG_ERR, "%s malloc for bitvector failed \n", who);
		// Both allocations or neither: a node without its words is never handed out.
		free(node, M_SHARED_BITVECTOR);
		return nullptr;
	}
	return node;
}

// Tree keys of nodes in the tree are their bits fields; lookups with an
// explicit array compare (count, words) against them.
int node_node_compare(const void *a, const void *b)
{
	const ifs_client_mask *x = mask_of_key(a), *y = mask_of_key(b);
	int c = cmp_count(x->nbits, y->nbits);
	return c != 0 ? c : memcmp_uin64(x->bits, y->bits, ifs_mask_words());
}

} // namespace

struct redblack_root *kern_rb_root_alloc(void)
{
	return static_cast<redblack_root *>(rts_ifstate_malloc(sizeof(redblack_root), M_SHARED_BITVECTOR));
}

void kern_rb_root_free(struct redblack_root *root) { free(root, M_SHARED_BITVECTOR); }

uint16_t calculate_bit_set(const uint64_t *bits)
{
	uint16_t count = 0;
	for (uint32_t i = 0; i < ifs_mask_words(); i++) {
		count += (uint16_t)__builtin_popcount((uint32_t)bits[i]);
		count += (uint16_t)__builtin_popcount((uint32_t)(bits[i] >> 32));
	}
	return count;
}

// The first differing word decides, by value. A bytewise memcmp would give another order on a
// little-endian machine.
int memcmp_uin64(const uint64_t *a, const uint64_t *b, uint32_t count)
{
	for (uint32_t i = 0; i < count; i++) {
		int c = cmp_u64(a[i], b[i]);
		if (c != 0)
			return c;
	}
	return 0;
}

// Must order exactly as node_node_compare does, since that one placed the nodes this one searches
// for.
int rts_shared_bitvector_add_compare(const void *a, const void *b)
{
	const auto *want = static_cast<const explicit_key *>(a);
	const ifs_client_mask *node = mask_of_key(b);
	int c = cmp_count(want->nbits, node->nbits);
	return c != 0 ? c : memcmp_uin64(want->bits, node->bits, ifs_mask_words());
}

int rts_shared_bitvector_set_compare(const void *a, const void *b) { return bit_changed_compare(a, b, 1); }
int rts_shared_bitvector_clear_compare(const void *a, const void *b) { return bit_changed_compare(a, b, 0); }

struct ifs_client_mask *create_all_zeros_node(void)
{
	// Neither the words nor nbits are written here, so this counts on rts_ifstate_malloc returning
	// zeroed memory.
	ifs_client_mask *node = new_node("create_all_zeros_node");
	if (node == nullptr)
		return nullptr;
	talvo_redblack_node_init(client_mask_rb_tree, &node->rb);
	talvo_redblack_add(client_mask_rb_tree, &node->rb, node_node_compare);
	// This reference belongs to the global pointer and not to a field, so fields letting go of the
	// node cannot free it.
	node->refcnt = 1;
	rbtree_node_count++;
	return node;
}

// Can be called again: each step is done only if its result is still missing, so a call after a
// failure picks up where the last one stopped.
int rts_shared_bitvector_init(void)
{
	if (client_mask_rb_tree == nullptr) {
		talvo_redblack_set_allocator(kern_rb_root_alloc, kern_rb_root_free);
		client_mask_rb_tree = talvo_redblack_root_init(nullptr, 0, 0, 0);
	}
	if (client_mask_rb_tree != nullptr && all_zero_shared_bitmask_node == nullptr)
		all_zero_shared_bitmask_node = create_all_zeros_node();
	return all_zero_shared_bitmask_node != nullptr ? 0 : ENOBUFS;
}

// op 0 sets bit n, op 1 clears it and op 2 asks for the contents of bits. The node returned
// carries a reference that now belongs to the caller. For ops 0 and 1 the field must have a node
// and the bit must differ from what is wanted; for op 2 the field is not used and may be null.
struct ifs_client_mask *client_mask_lookup_and_create(const union rts_client_mask *field, uint16_t n,
    const uint64_t *bits, int op)
{
	if (client_mask_rb_tree == nullptr || op < 0 || op > 2)
		return nullptr;
	bit_change_key change = {op != 2 ? field->node : nullptr, n};
	explicit_key exp = {bits, op == 2 ? calculate_bit_set(bits) : (uint16_t)0};
	redblack_node *found = op == 2 ? talvo_redblack_get(client_mask_rb_tree, &exp, rts_shared_bitvector_add_compare)
	    : talvo_redblack_get(client_mask_rb_tree, &change,
		  op == 0 ? rts_shared_bitvector_set_compare : rts_shared_bitvector_clear_compare);
	if (found != nullptr) {
		// The cast holds because rb is the first member of the mask.
		auto *node = reinterpret_cast<ifs_client_mask *>(found);
		node->refcnt++;
		return node;
	}
	ifs_client_mask *node = new_node("client_mask_lookup_and_create");
	if (node == nullptr)
		return nullptr;
	if (op == 2) {
		memcpy(node->bits, bits, ifs_mask_words() * sizeof(uint64_t));
	} else {
		memcpy(node->bits, field->node->bits, ifs_mask_words() * sizeof(uint64_t));
		if (op == 0)
			node->bits[n / 64] |= 1ull << (n % 64);
		else
			node->bits[n / 64] &= ~(1ull << (n % 64));
	}
	// Needed before the insert, as the count is the first sort key; words and count must not
	// change while the node is in the tree.
	node->nbits = calculate_bit_set(node->bits);
	talvo_redblack_node_init(client_mask_rb_tree, &node->rb);
	talvo_redblack_add(client_mask_rb_tree, &node->rb, node_node_compare);
	node->refcnt = 1;
	rbtree_node_count++;
	return node;
}

// Null is accepted, so a field that has no node yet can be dropped like any other.
void client_mask_del_ref(struct ifs_client_mask *node)
{
	if (node == nullptr)
		return;
	VASSERT(node->refcnt > 0);
	if (--node->refcnt > 0)
		return;
	// Out of the tree before its words are freed, as comparisons read them.
	talvo_redblack_delete(client_mask_rb_tree, &node->rb);
	free(node->bits, M_SHARED_BITVECTOR);
	free(node, M_SHARED_BITVECTOR);
	rbtree_node_count--;
}

// A field without a node and a number beyond the mask's width both read as 0.
int ifs_client_test_bit_node(const union rts_client_mask *field, uint32_t n)
{
	if (field->node == nullptr || n >= 64 * ifs_mask_words())
		return 0;
	return (field->node->bits[n / 64] >> (n % 64)) & 1;
}

namespace {

int change_bit(union rts_client_mask *field, uint16_t n, int set, const char *who)
{
	if (ifs_client_test_bit_node(field, n) == set)
		return 0;
	ifs_client_mask *next = client_mask_lookup_and_create(field, n, nullptr, set ? 0 : 1);
	if (next == nullptr) {
		// The field keeps its old node: the bit is unchanged.
		log(LOG_ERR, "%s NO Memory for shared bitvector node\n", who);
		return ENOBUFS;
	}
	// The old node is let go only after the new one is in place, because the lookup copies from
	// it. Example: three fields share the mask {1} and one sets bit 2; that field moves to {1,2}
	// and the old count falls from 3 to 2.
	ifs_client_mask *old = field->node;
	field->node = next;
	client_mask_del_ref(old);
	return 0;
}

} // namespace

int ifs_client_bit_set_node(union rts_client_mask *field, uint16_t n)
{
	return change_bit(field, n, 1, "ifs_client_bit_set_node");
}

int ifs_client_bit_clear_node(union rts_client_mask *field, uint16_t n)
{
	return change_bit(field, n, 0, "ifs_client_bit_clear_node");
}

int ifs_client_bit_toggle_node(union rts_client_mask *field, uint16_t n)
{
	return ifs_client_test_bit_node(field, n) ? ifs_client_bit_clear_node(field, n)
						  : ifs_client_bit_set_node(field, n);
}

// Needs no allocation and so cannot fail, which is why it returns nothing. A field already on the
// all-zero node just gives up a reference and takes it back.
void ifs_client_bit_clear_all_node(union rts_client_mask *field)
{
	client_mask_del_ref(field->node);
	field->node = all_zero_shared_bitmask_node;
	all_zero_shared_bitmask_node->refcnt++;
}

int set_the_mass_client_bit(const uint64_t *bits, union rts_client_mask *field)
{
	ifs_client_mask *next = client_mask_lookup_and_create(nullptr, 0, bits, 2);
	if (next == nullptr) {
		log(LOG_ERR, "%s NO Memory for shared bitvector node\n", "set_the_mass_client_bit");
		return ENOBUFS;
	}
	// Dropped after the lookup took its reference: if the field already has these contents, both
	// are the same node and its count goes up before it comes down.
	client_mask_del_ref(field->node);
	field->node = next;
	return 0;
}

int ifs_client_test_all_bit(const union rts_client_mask *field)
{
	if (field->node == nullptr)
		return 0;
	for (uint32_t i = ifs_mask_words(); i-- > 0;)
		if (field->node->bits[i] != 0)
			return 1;
	return 0;
}

namespace {

int walk_rbtree_all_nodes_func(struct redblack_node *, void *arg)
{
	(*static_cast<uint32_t *>(arg))++;
	return 0;
}

int sysctl_redblack_nodes(SYSCTL_HANDLER_ARGS)
{
	uint32_t count = walk_rbtree_all_nodes();
	return SYSCTL_OUT(req, &count, sizeof(count));
}

} // namespace

// Counts the nodes afresh and leaves the result in rbtree_node_count, replacing the running count.
// With the shared masks switched off, or no tree, the result is 0.
uint32_t walk_rbtree_all_nodes(void)
{
	rbtree_node_count = 0;
	if (rts_shared_bitvector_ifstate_infra && client_mask_rb_tree != nullptr)
		talvo_redblack_walk(client_mask_rb_tree, walk_rbtree_all_nodes_func, &rbtree_node_count);
	return rbtree_node_count;
}

SYSCTL_PROC(_debug, OID_AUTO, redblack_nodes, CTLTYPE_UINT | CTLFLAG_RD, nullptr, 0, sysctl_redblack_nodes,
    "IU", "Number of shared ifstate client mask nodes");
