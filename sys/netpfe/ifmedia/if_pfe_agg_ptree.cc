// The bundle-name tree (see if_pfe_agg_ptree.h).
#include "sys/netpfe/ifmedia/if_pfe_agg_ptree.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"


#include "sys/sys/libkern.h"

#include "sys/net/if/if.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

// Creates, finds and destroys bundle nodes in a patricia tree keyed by name, and reads or edits
// the bundle name held in a member family's link-level record. Adding a link creates its node on
// demand, while deleting a link leaves the node for a later bundle delete to free. Insert and
// search both size the key with key_len, so they agree on it. The root is set up by the first add;
// until then lookups and the peer sweep return at once. The record helpers at the end do not touch
// the tree.
struct patroot agg_ptree_root;
uint8_t agg_ptree_initialized;

// The root is set up with offset 0 and a node with its key length only, so the tree takes the key
// from directly behind patnode. A field placed before bn_name would become part of the key.
static_assert(__builtin_offsetof(struct agg_bnode, bn_name) == sizeof(struct patnode), "the key follows the node");

namespace {

PATNODE_TO_STRUCT(bnode_of, struct agg_bnode, patnode)

// Names of up to 17 characters are keyed with their NUL; one of 18 with
// its characters alone (no room for more in a bundle family). 0: unusable.
uint16_t key_len(const char *name)
{
	if (name == nullptr)
		return 0;
	// Counting the NUL keeps one key from being a prefix of another, as "ae0.1" would be of
	// "ae0.10". "ae0.0" gives 6, 18 characters give 18, and 19 or more stop the scan at 19 and
	// give 0.
	const size_t n = strnlen(name, AGG_BNAME_MAX + 1);
	if (n == 0 || n > AGG_BNAME_MAX)
		return 0;
	return (uint16_t)(n < AGG_BNAME_MAX ? n + 1 : n);
}

void root_init()
{
	if (agg_ptree_initialized)
		return;
	patricia_root_init(&agg_ptree_root, false, AGG_BNAME_MAX, 0);
	agg_ptree_initialized = 1;
}

void bnode_free(struct agg_bnode *n)
{
	// Walks the whole array, not just max_links() slots, so a vector in a slot above the current
	// limit is freed too.
	for (struct agg_blink &l : n->bn_links)
		bit_vector_free(l.bl_peers);
	bit_vector_free(n->bn_peers);
	free(n, M_IFFAMILY);
}

// Capped at the array size, so loops over bn_links stay inside it whatever agg_max_links holds.
uint32_t max_links() { return agg_max_links < AGG_MAX_LINKS ? agg_max_links : AGG_MAX_LINKS; }

} // namespace

struct agg_bnode *agg_get_bnode_from_name(const char *name)
{
	const uint16_t klen = key_len(name);
	if (klen == 0 || !agg_ptree_initialized)
		return nullptr;
	return bnode_of(patricia_get(&agg_ptree_root, klen, name));
}

// Repeating an operation succeeds: adding a name already present and deleting an absent one both
// return 1. Only an add returns 0, for an unusable name or lack of memory.
int agg_ptree_bundle(const char *name, int op)
{
	if (op != AGG_PTREE_ADD && op != AGG_PTREE_DELETE)
		panic("agg_ptree_bundle");
	const uint16_t klen = key_len(name);
	if (op == AGG_PTREE_ADD) {
		if (klen == 0)
			return 0;
		root_init();
		if (agg_get_bnode_from_name(name) != nullptr)
			return 1;
		auto *n = static_cast<struct agg_bnode *>(malloc(sizeof(struct agg_bnode), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (n == nullptr)
			return 0;
		// At most 18 of the 19 bytes are copied; M_ZERO supplies the terminator.
		memcpy(n->bn_name, name, strnlen(name, AGG_BNAME_MAX));
		n->bn_peers = bit_vector_init(PFE_MAX_PEERS);
		if (n->bn_peers == nullptr) {
			free(n, M_IFFAMILY);
			return 0;
		}
		patricia_node_init_length(&n->patnode, klen);
		// The lookup above found no such key, so a refusal here means the tree itself is
		// inconsistent.
		if (!patricia_add(&agg_ptree_root, &n->patnode))
			panic("Insert agg_new_bnode failed %s:%d", n->bn_name, (int)klen);
		return 1;
	}
	struct agg_bnode *n = agg_get_bnode_from_name(name);
	if (n == nullptr)
		return 1;
	// The node must leave the tree before its memory goes. Slots that still hold members do not
	// prevent this; their peer vectors are freed with the node.
	if (!patricia_delete(&agg_ptree_root, &n->patnode))
		panic("agg_ptree_bundle");
	bnode_free(n);
	return 1;
}

int agg_ptree_create_bnode(const char *name) { return agg_ptree_bundle(name, AGG_PTREE_ADD); }
int agg_ptree_destroy_bnode(const char *name) { return agg_ptree_bundle(name, AGG_PTREE_DELETE); }

int agg_ptree_handle_link(const char *name, struct ifl_t *member, int op)
{
	if (op != AGG_PTREE_ADD && op != AGG_PTREE_DELETE)
		panic("agg_ptree_handle_link");
	if (op == AGG_PTREE_DELETE) {
		struct agg_bnode *n = agg_get_bnode_from_name(name);
		// A null member must stop here, since it would match the first free slot.
		if (n == nullptr || member == nullptr)
			return 1;
		for (uint32_t i = 0; i < max_links(); i++) {
			struct agg_blink &l = n->bn_links[i];
			if (l.bl_ifl != member)
				continue;
			l.bl_ifl = nullptr;
			l.bl_attached = 0;
			bit_vector_free(l.bl_peers);
			// Cleared so that neither the peer sweep nor bnode_free uses the freed vector.
			l.bl_peers = nullptr;
			break;
		}
		return 1;
	}
	if (name == nullptr || member == nullptr || agg_ptree_create_bnode(name) != 1)
		return 0;
	struct agg_bnode *n = agg_get_bnode_from_name(name);
	struct agg_blink *free_slot = nullptr;
	// The scan does not stop at the first free slot, because the member may sit behind a hole.
	// With slots A, free, C, adding C notes slot 1, then finds C in slot 2 and returns 1 without a
	// duplicate.
	for (uint32_t i = 0; i < max_links(); i++) {
		struct agg_blink &l = n->bn_links[i];
		if (l.bl_ifl == member)
			return 1;
		if (l.bl_ifl == nullptr && free_slot == nullptr)
			free_slot = &l;
	}
	if (free_slot == nullptr)
		return 0;
	// Allocated before the slot is written, so a failure leaves the slot free. The node created
	// above stays in either case.
	struct bit_vector *v = bit_vector_init(PFE_MAX_PEERS);
	if (v == nullptr)
		return 0;
	free_slot->bl_ifl = member;
	free_slot->bl_attached = 0;
	free_slot->bl_peers = v;
	return 1;
}

void agg_ptree_mark_link_bundled(struct ifl_t *member, const char *name, uint32_t value)
{
	struct agg_bnode *n = agg_get_bnode_from_name(name);
	if (n == nullptr || member == nullptr)
		return;
	for (uint32_t i = 0; i < max_links(); i++)
		if (n->bn_links[i].bl_ifl == member) {
			n->bn_links[i].bl_attached = value;
			return;
		}
}

void agg_ptree_adjust_state(uint32_t peer_index)
{
	if (!agg_ptree_initialized)
		return;
	for (struct patnode *p = patricia_find_next(&agg_ptree_root, nullptr); p != nullptr;
	     p = patricia_find_next(&agg_ptree_root, p)) {
		struct agg_bnode *n = bnode_of(p);
		if (n->bn_peers != nullptr)
			bit_vector_reset(&n->bn_peers, peer_index);
		for (struct agg_blink &l : n->bn_links)
			if (l.bl_peers != nullptr)
				bit_vector_reset(&l.bl_peers, peer_index);
	}
}

namespace {

// The families that name a bundle in their link-level record: aggregated
// Ethernet and the other aggregating families.
bool names_bundle(uint8_t af)
{
	switch (af) {
	case 45: case 46: case 52: case 59: case 62: case 72:
		return true;
	default:
		return false;
	}
}

constexpr uint32_t SDL_HDR = 12;   // the record's fixed part; the bundle options follow its name

} // namespace

const char *agg_get_bundle_name_iff(struct iff_t *family, uint8_t *len)
{
	if (len != nullptr)
		*len = 0;
	if (family == nullptr || !names_bundle(family->iff_af) || family->iff_lladdr == nullptr)
		return nullptr;
	const uint8_t *sa = family->iff_lladdr;
	// The name's 18 bytes and its length byte must lie inside the record.
	const uint32_t opt = SDL_HDR + sa[9];
	// With sa[9] = 3 the name starts at 15 and its length byte is at 33, so the record must be at
	// least 34 bytes long.
	if (sa[0] < SDL_HDR || opt + AGG_BNAME_MAX + 1 > sa[0])
		return nullptr;
	const uint8_t n = sa[opt + AGG_BNAME_MAX];
	if (n == 0 || n > AGG_BNAME_MAX)
		return nullptr;
	if (len != nullptr)
		*len = n;
	// Points into the family's own record, so it is usable only as long as that record is.
	return reinterpret_cast<const char *>(sa + opt);
}

void if_pfe_agg_adjust_namelen(struct ifl_t *member, int set)
{
	struct iff_t *family = member != nullptr ? member->ifl_family : nullptr;
	if (family == nullptr || family->iff_lladdr == nullptr)
		return;
	switch (family->iff_af) {
	case 45: case 46: case 52: case 62: case 72:
		break;
	default:
		return;
	}
	uint8_t *sa = family->iff_lladdr;
	const uint32_t opt = SDL_HDR + sa[9];
	if (sa[0] < SDL_HDR || opt + AGG_BNAME_MAX + 1 > sa[0])
		return;
	uint8_t *len = &sa[opt + AGG_BNAME_MAX];
	// A zero length makes agg_get_bundle_name_iff return null, yet the name bytes stay, so a later
	// set can count them again. The count is bounded because an 18-character name has no NUL.
	if (set == 0)
		*len = 0;
	else if ((family->iff_flags & IFF_NO_AGG_ANNOUNCE) == 0)
		*len = (uint8_t)strnlen(reinterpret_cast<const char *>(sa + opt), AGG_BNAME_MAX);
}

const char *agg_get_bundle_name(struct ifl_t *member, uint8_t *len)
{
	if (len != nullptr)
		*len = 0;
	return member != nullptr ? agg_get_bundle_name_iff(member->ifl_family, len) : nullptr;
}

bool agg_copy_bundle_name(struct ifl_t *member, char out[AGG_BNAME_MAX + 1])
{
	uint8_t n = 0;
	const char *name = agg_get_bundle_name(member, &n);
	if (name == nullptr)
		return false;
	memcpy(out, name, n);
	// The length is at most 18, so the terminator fits in the 19 bytes of out.
	out[n] = 0;
	return true;
}
