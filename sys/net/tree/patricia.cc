// Patricia tree. Every node is both a leaf (reached through an upward link)
// and, except one, an inner node testing its bit; a walk follows the key's
// bits while the tested bit grows and stops at the first upward link.
//
// The plain and extended trees share this code, parameterised by the node
// type (16- or 32-bit positions).
#include "sys/net/tree/patricia.h"

#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace {

// Keeps variable-length byte keys in order in nodes that callers embed in front of their keys.
// Lookups walk down by key bits to one candidate leaf and then compare the whole key, because the
// walk skips bits that no node tests. Adding and deleting keep the tested bits strictly growing
// along downward links, which is how a walk recognises an upward one. Ordered searches use the
// last left or right turn of a walk in place of parent pointers. The patricia_ functions below
// pick the node type and check key lengths.
template <typename Node> struct pat {
	using pos_t = decltype(Node::bit);

	static Node *top(const patroot *r) { return reinterpret_cast<Node *>(r->root); }
	static void set_top(patroot *r, Node *n) { r->root = reinterpret_cast<patnode *>(n); }

	static const uint8_t *key(const patroot *r, const Node *n)
	{
		// The key starts right after the node, or a pointer to it does when key_is_ptr is set, so
		// the node must be directly followed by that data.
		const uint8_t *p = reinterpret_cast<const uint8_t *>(n + 1);
		if (r->key_is_ptr)
			p = *reinterpret_cast<const uint8_t *const *>(p);
		return p + r->key_offset;
	}

	// Key length in bytes <-> position form.
	static uint32_t len_pos(uint32_t bytes) { return bytes ? ((bytes - 1) << 8) | 0xff : 0; }
	// A position holds the byte number above the low 8 bits, and those are the inverted mask of
	// the bit. Four bytes give length 0x3ff, which turns back into 4 and lies past every bit of
	// byte 3.
	static uint32_t pos_bytes(uint32_t len) { return len ? (len >> 8) + 1 : 0; }

	// Bits at or beyond the key's length read as clear.
	static bool bit_set(const uint8_t *k, uint32_t len, uint32_t bit)
	{
		// Inverting the low byte restores the mask: position 0x2fd tests mask 0x02 in byte 2. The
		// length test comes first so that a short key is not read past its end.
		return bit < len && (k[bit >> 8] & ~bit & 0xff) != 0;
	}

	// x must be a nonzero byte, as __builtin_clz is undefined for 0. For 0x14 it counts 27, giving
	// 0x80 >> 3 = 0x10.
	static uint32_t hibit(uint32_t x) { return 0x80u >> (__builtin_clz(x) - 24); }

	// First differing bit of two keys over n bytes; PAT_NOBIT when equal.
	static uint32_t diff_bit(const uint8_t *a, const uint8_t *b, uint32_t n)
	{
		for (uint32_t i = 0; i < n; i++) {
			uint32_t x = a[i] ^ b[i];
			// Bytes 0x41 and 0x43 at index 2 differ in 0x02, so the result is 0x2fd. Inverting the
			// mask makes earlier, higher bits sort first.
			if (x)
				return (i << 8) | (~hibit(x) & 0xff);
		}
		return PAT_NOBIT;
	}

	// Follows left links from n until one leads upward; the node reached that way is the smallest
	// key below the starting link. prev must be the bit of the node whose link was taken.
	static Node *leftmost(uint32_t prev, Node *n)
	{
		while (n->bit > prev) {
			prev = n->bit;
			n = n->left;
		}
		return n;
	}

	static Node *rightmost(uint32_t prev, Node *n)
	{
		while (n->bit > prev) {
			prev = n->bit;
			n = n->right;
		}
		return n;
	}

	// Walk to the leaf for key/len; optionally record the last left and
	// right turns (the node at which the walk turned). Bits at or past
	// 'stop' end the walk (a node there is not entered).
	static Node *walk(const patroot *r, const uint8_t *k, uint32_t len, Node **lturn,
	    Node **rturn, uint32_t stop = ~0u)
	{
		Node *n = top(r), *l = nullptr, *rt = nullptr;
		// PAT_NOBIT sorts below every real position, so a lone node, which carries it, ends the
		// walk at once.
		uint32_t prev = PAT_NOBIT;
		while (n->bit > prev && n->bit < stop) {
			prev = n->bit;
			if (bit_set(k, len, n->bit)) {
				rt = n;
				n = n->right;
			} else {
				l = n;
				n = n->left;
			}
		}
		if (lturn)
			*lturn = l;
		if (rturn)
			*rturn = rt;
		return n;
	}

	static void node_init(Node *n, uint32_t key_bytes)
	{
		// A length of 0 is kept as it is and means that add takes the root's key length.
		n->length = (pos_t)len_pos(key_bytes);
		n->bit = PAT_NOBIT;
		n->left = n->right = nullptr;
	}

	static bool add(patroot *r, Node *n)
	{
		if (n->length == 0)
			n->length = (pos_t)len_pos(r->key_bytes);
		if (n->length == 0)
			return false;      // no key to index by
		Node *t = top(r);
		if (t == nullptr) {
			n->bit = PAT_NOBIT;
			// The first node links to itself and tests no bit. It is the one node that is never
			// inner.
			n->left = n->right = n;
			set_top(r, n);
			return true;
		}
		const uint8_t *k = key(r, n);
		// The leaf shares the key's bits at each position tested on the way, so comparing with it
		// finds the first bit that sets the new key apart.
		Node *leaf = walk(r, k, n->length, nullptr, nullptr);
		uint32_t m = n->length < leaf->length ? n->length : leaf->length;
		uint32_t d = diff_bit(k, key(r, leaf), pos_bytes(m));
		if (d == PAT_NOBIT || d >= m)
			return false;      // equal key, or one a whole-byte prefix of the other

		Node **link = reinterpret_cast<Node **>(&r->root);
		Node *c = *link;
		uint32_t prev = PAT_NOBIT;
		// The second descent stops at the link where bit d belongs, either before a node testing a
		// later bit or at an upward link. This keeps the bits growing.
		while (c->bit > prev && c->bit < d) {
			prev = c->bit;
			link = bit_set(k, n->length, c->bit) ? &c->right : &c->left;
			c = *link;
		}
		n->bit = (pos_t)d;
		// The side matching the new key's own bit links back to the node itself, and the other
		// side takes the subtree that was there.
		if (bit_set(k, n->length, d)) {
			n->left = c;
			n->right = n;
		} else {
			n->right = c;
			n->left = n;
		}
		*link = n;
		return true;
	}

	// Returns false when the node is not in the tree; 'ext' turns broken
	// preconditions into assertions.
	static bool del(patroot *r, Node *node, bool ext)
	{
		if (ext)
			VASSERT(node->left && node->right);
		Node *t = top(r);
		if (t == nullptr)
			return false;
		// The top node tests no bit only when it is the sole node.
		if (t->bit == PAT_NOBIT) {
			if (t != node)
				return false;
			r->root = nullptr;
			// The locals below sit in their own block because C++ does not allow a jump past their
			// initialisation into their scope.
			goto cleared;
		}
		{
			const uint8_t *k = key(r, node);
			Node **link = reinterpret_cast<Node **>(&r->root);
			Node **parent_link = nullptr, **node_link = nullptr;
			Node *c = *link;
			uint32_t prev = PAT_NOBIT;
			while (c->bit > prev) {
				// Remembers the link by which the node is reached as an inner node. The walk goes
				// on until the node is met again as a leaf.
				if (c == node)
					node_link = link;
				prev = c->bit;
				parent_link = link;
				link = bit_set(k, node->length, c->bit) ? &c->right : &c->left;
				c = *link;
			}
			// The node's key leads to some other leaf, so the node is not in this tree and nothing
			// has been changed yet.
			if (c != node)
				return false;
			Node *p = *parent_link;            // last inner node passed
			// Removing a leaf makes its last inner node redundant, and that node's other child
			// moves up into its place.
			Node *other = link == &p->right ? p->left : p->right;
			*parent_link = other;
			if (node_link == nullptr) {
				// The node was the one that is never inner; p takes that role.
				if (ext)
					VASSERT(node->bit == PAT_NOBIT);
				p->bit = PAT_NOBIT;
				p->left = p->right = p;
			} else if (p != node) {
				// p takes over the inner position of the node. The copy must come after the parent
				// link was rewritten, since that link may be one of the node's own.
				p->left = node->left;
				p->right = node->right;
				p->bit = node->bit;
				*node_link = p;
			}
		}
	cleared:
		// This is the state node_init leaves, so patricia_node_in_tree reports false and the node
		// can be added again.
		node->left = node->right = nullptr;
		node->bit = PAT_NOBIT;
		return true;
	}

	static Node *get(const patroot *r, uint32_t klen, const void *kp)
	{
		if (top(r) == nullptr)
			return nullptr;
		if (klen == 0)
			klen = r->key_bytes;
		uint32_t len = len_pos(klen);
		const uint8_t *k = static_cast<const uint8_t *>(kp);
		Node *leaf = walk(r, k, len, nullptr, nullptr);
		// Lengths are compared first so that memcmp covers only bytes both keys have.
		if (leaf->length != len || memcmp(key(r, leaf), k, klen) != 0)
			return nullptr;
		return leaf;
	}

	static Node *getnext(const patroot *r, uint32_t klen, const void *kp, bool eq)
	{
		if (top(r) == nullptr)
			return nullptr;
		const uint8_t *k = static_cast<const uint8_t *>(kp);
		uint32_t len = len_pos(klen);
		Node *lt, *rt;
		// An empty search key reads as all clear bits, so the walk ends at the first node, which
		// is returned below.
		Node *leaf = walk(r, k, len, &lt, &rt);
		uint32_t m = len < leaf->length ? len : leaf->length;
		uint32_t d = diff_bit(k, key(r, leaf), pos_bytes(m));
		if (d == PAT_NOBIT) {
			// Missing bits read as clear, so the walk went left past the key's end and this leaf
			// is the first extension.
			if (len < leaf->length)
				return leaf;       // the leaf extends the search key
			if (len == leaf->length && eq)
				return leaf;
			// The next key is the smallest one on the right of the last left turn; without such a
			// turn there is none.
			return lt ? leftmost(lt->bit, lt->right) : nullptr;
		}
		if (bit_set(k, len, d)) {
			// Larger than every key sharing the bits before d.
			if (lt && lt->bit > d)
				walk(r, k, len, &lt, nullptr, d);
			return lt ? leftmost(lt->bit, lt->right) : nullptr;
		}
		// Smaller than every key sharing the bits before d: the first of them.
		if (rt == nullptr || rt->bit < d)
			return leaf;
		return leftmost_below(r, k, len, d);
	}

	// The leftmost leaf of the subtree of keys sharing the key's bits below d.
	static Node *leftmost_below(const patroot *r, const uint8_t *k, uint32_t len, uint32_t d)
	{
		Node *n = top(r);
		uint32_t prev = PAT_NOBIT;
		while (n->bit > prev) {
			prev = n->bit;
			// Follows the key's bits before d and then keeps left.
			n = (n->bit < d && bit_set(k, len, n->bit)) ? n->right : n->left;
		}
		return n;
	}

	static Node *find_next(const patroot *r, Node *node)
	{
		Node *t = top(r);
		if (t == nullptr)
			return nullptr;
		if (node == nullptr)
			return leftmost(PAT_NOBIT, t);
		Node *lt;
		// Nodes have no parent pointer, so the last left turn is found again by walking the node's
		// own key. The node must be in the tree and its key unchanged.
		walk(r, key(r, node), node->length, &lt, nullptr);
		return lt ? leftmost(lt->bit, lt->right) : nullptr;
	}

	static Node *find_prev(const patroot *r, Node *node)
	{
		Node *t = top(r);
		if (t == nullptr)
			return nullptr;
		if (node == nullptr)
			return rightmost(PAT_NOBIT, t);
		Node *rt;
		walk(r, key(r, node), node->length, nullptr, &rt);
		// This mirrors find_next: the largest key on the left of the last right turn comes just
		// before.
		return rt ? rightmost(rt->bit, rt->left) : nullptr;
	}

	// Position just past a prefix of p bits (p >= 1).
	static uint32_t prefix_pos(uint32_t p)
	{
		uint32_t b = p >> 3, rem = p & 7;
		// A prefix of 12 bits gives byte 1 and remainder 4, so 0x1f7, the position of the
		// thirteenth bit. The 12 prefix bits all sort below it.
		return rem ? (b << 8) | (~(0x80u >> rem) & 0xff) : len_pos(b);
	}

	static Node *subtree_match(const patroot *r, uint32_t pbits, const void *pp)
	{
		if (top(r) == nullptr || pbits == 0)
			return nullptr;
		const uint8_t *k = static_cast<const uint8_t *>(pp);
		uint32_t pos = prefix_pos(pbits);
		Node *leaf = leftmost_below(r, k, pos, pos);
		// The leaf's key is shorter than the prefix and cannot contain it.
		if (leaf->length < pos)
			return nullptr;
		uint32_t d = diff_bit(key(r, leaf), k, (pos >> 8) + 1);
		// The comparison covers whole bytes, so a difference at or past pos lies outside the
		// prefix and is ignored.
		if (d == PAT_NOBIT || d >= pos)
			return leaf;
		return nullptr;
	}

	static Node *subtree_next(const patroot *r, Node *node, uint32_t pbits)
	{
		if (top(r) == nullptr || node == nullptr || pbits == 0)
			return nullptr;
		uint32_t pos = prefix_pos(pbits);
		Node *lt;
		walk(r, key(r, node), node->length, &lt, nullptr);
		// A last left turn before the prefix's end means that the next key differs inside the
		// prefix, so the subtree is finished.
		if (lt == nullptr || lt->bit < pos)
			return nullptr;
		return leftmost(lt->bit, lt->right);
	}

	static Node *name_match(const patroot *r, uint32_t nlen, const void *np)
	{
		const uint8_t *name = static_cast<const uint8_t *>(np);
		if (top(r) == nullptr || nlen == 0)
			return nullptr;
		// One trailing NUL is dropped from the given name, and below from each stored one, so both
		// forms match.
		if (name[nlen - 1] == '\0')
			nlen--;
		if (nlen == 0)
			return nullptr;
		uint32_t bound = nlen < PAT_MAXKEY ? nlen : PAT_MAXKEY;
		// Looks for a stored name that is a prefix of the given one, shortening the bound each
		// round. With "eth" and "eth0/1" stored with their NUL, "eth0/2" shrinks the bound from 6
		// through 5 and 4 to 3, where the walk turns left and finds "eth".
		for (;;) {
			Node *rt;
			Node *leaf = walk(r, name, len_pos(bound), nullptr, &rt);
			const uint8_t *sk = key(r, leaf);
			uint32_t slen = pos_bytes(leaf->length);
			if (slen && sk[slen - 1] == '\0')
				slen--;
			uint32_t n = slen < bound ? slen : bound;
			uint32_t i = 0;
			while (i < n && sk[i] == name[i])
				i++;
			if (i == n && slen <= bound)
				return leaf;
			// Without a right turn, a shorter bound would only clear bits already read as clear
			// and lead to the same leaf.
			if (rt == nullptr)
				return nullptr;
			// A mismatch rules out names reaching past it, so the bound drops to the matched
			// length. If all bytes matched but the stored name is longer, it drops by one.
			bound = i == n ? bound - 1 : i;
			if (bound == 0)
				return nullptr;
		}
	}
};

using plain = pat<patnode>;
using ext = pat<patnode_ext>;

} // namespace

struct patroot *patricia_root_init(struct patroot *root, bool key_is_ptr, uint16_t klen, uint8_t offset)
{
	if (klen > PAT_MAXKEY)
		return nullptr;
	if (root == nullptr) {
		root = static_cast<patroot *>(malloc(sizeof(*root), M_TEMP, M_NOWAIT | M_ZERO));
		if (root == nullptr)
			return nullptr;
	}
	// A caller's own root is reset here as well, so nodes still linked to it are forgotten but not
	// changed.
	root->root = nullptr;
	root->key_bytes = klen;
	root->key_offset = offset;
	root->key_is_ptr = key_is_ptr ? 1 : 0;
	return root;
}

void patricia_root_delete(struct patroot *root)
{
	// Only a root allocated by patricia_root_init may be passed, because it is returned to M_TEMP.
	// Nodes are not freed.
	if (root)
		free(root, M_TEMP);
}

void patricia_node_init_length(struct patnode *node, uint16_t key_bytes)
{
	VASSERT(key_bytes <= PAT_MAXKEY);
	plain::node_init(node, key_bytes);
}

bool patricia_add(struct patroot *root, struct patnode *node) { return plain::add(root, node); }
bool patricia_delete(struct patroot *root, struct patnode *node) { return plain::del(root, node, false); }

struct patnode *patricia_get(struct patroot *root, uint16_t klen, const void *key)
{
	if (klen > PAT_MAXKEY)
		return nullptr;
	return plain::get(root, klen, key);
}

struct patnode *patricia_getnext(struct patroot *root, uint16_t klen, const void *key, bool eq)
{
	// A longer search key is cut to the limit here, while patricia_get refuses it.
	if (klen > PAT_MAXKEY)
		klen = PAT_MAXKEY;
	return plain::getnext(root, klen, key, eq);
}

struct patnode *patricia_find_next(struct patroot *root, struct patnode *node) { return plain::find_next(root, node); }
struct patnode *patricia_find_prev(struct patroot *root, struct patnode *node) { return plain::find_prev(root, node); }

struct patnode *patricia_subtree_match(struct patroot *root, uint16_t prefix_bits, const void *prefix)
{
	return plain::subtree_match(root, prefix_bits, prefix);
}

struct patnode *patricia_subtree_next(struct patroot *root, struct patnode *node, uint16_t prefix_bits)
{
	return plain::subtree_next(root, node, prefix_bits);
}

struct patnode *patricia_name_match(struct patroot *root, uint16_t nlen, const void *name)
{
	return plain::name_match(root, nlen, name);
}

bool patricia_node_in_tree(const struct patnode *node)
{
	// A lone or never-inner node has no tested bit, so its links must be checked too.
	return node->bit != PAT_NOBIT || node->left != nullptr || node->right != nullptr;
}

const uint8_t *patricia_key(const struct patroot *root, const struct patnode *node)
{
	return plain::key(root, node);
}

struct patroot *patricia_root_init_ext(struct patroot *root, bool key_is_ptr, uint32_t klen, uint8_t offset)
{
	VASSERT(klen <= PAT_MAXKEY_EXT);
	if (root == nullptr) {
		root = static_cast<patroot *>(malloc(sizeof(*root), M_TEMP, M_NOWAIT | M_ZERO));
		if (root == nullptr)
			return nullptr;
	}
	root->root = nullptr;
	root->key_bytes = (uint16_t)klen;
	root->key_offset = offset;
	root->key_is_ptr = key_is_ptr ? 1 : 0;
	return root;
}

void patricia_root_delete_ext(struct patroot *root)
{
	if (root == nullptr)
		return;
	// The tree must have been emptied first, since its nodes would be left linked to each other.
	VASSERT(root->root == NULL);
	free(root, M_TEMP);
}

void patricia_node_init_length_ext(struct patnode_ext *node, uint32_t key_bytes)
{
	if (key_bytes)
		VASSERT(key_bytes <= PAT_MAXKEY_EXT);
	ext::node_init(node, key_bytes);
}

bool patricia_add_ext(struct patroot *root, struct patnode_ext *node)
{
	// The node must be freshly initialised or deleted; adding one that is still linked would
	// overwrite links in use.
	VASSERT((node->bit == PAT_NOBIT) && (node->right == NULL) && (node->left == NULL));
	return ext::add(root, node);
}

bool patricia_delete_ext(struct patroot *root, struct patnode_ext *node) { return ext::del(root, node, true); }

struct patnode_ext *patricia_get_ext(struct patroot *root, uint32_t klen, const void *key)
{
	if (klen > PAT_MAXKEY_EXT)
		return nullptr;
	return ext::get(root, klen, key);
}

struct patnode_ext *patricia_getnext_ext(struct patroot *root, uint32_t klen, const void *key, bool eq)
{
	// Unlike the plain version, an empty search key is not accepted here; patricia_find_next_ext
	// is not needed to read this rule, as the assertion states it.
	VASSERT(klen);
	if (klen > PAT_MAXKEY_EXT)
		klen = PAT_MAXKEY_EXT;
	return ext::getnext(root, klen, key, eq);
}
