// Make-before-break lists: built by the master from the engines of a
// composite's members, extended by an addition section when a change adds
// members, copied by the backup from the master's message; and the
// protected-engine list of the configuration.
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/net/sysconf.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps a list of forwarding engines for a multicast composite as packed records in a chain of
// memory blocks. The list starts with a header, followed by one original section and then one
// section per recorded addition; a section holds a ucast record, aggregate records and unilist
// records, in that order. Creation walks the composite's members once for each kind of record, and
// a later update appends a section or puts the chain back as it was. The same bytes can be
// flattened, copied from a message, searched for an engine id or logged. A separate list of
// protected engines is replaced as a whole through a sysctl or a setter.
MALLOC_DECLARE(M_SYSCTL);

int rnh_comp_fmbb_capable;

// Phase 2 asks for more than the other phases: the composite must also have its list already.
bool rnh_comp_is_fmbb(const struct rnh_t *nh, int phase)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE || !rnh_comp_fmbb_capable || !rnh_is_composition_mcast(nh) ||
	    rnh_comp_get_nhsubtype(nh) != 2)
		return false;
	return phase != 2 || rnh_comp_get_variable_loc_start(nh)->rnh_comp_fmbb != nullptr;
}

// Fills ids with at most cap engine ids and sets count. While it is null, the walks act as if it
// had returned EOPNOTSUPP.
int (*rnh_pfe_id_fn)(struct rnh_t *nh, uint32_t cap, uint32_t *ids, uint32_t *count);
uint32_t fmbb_random_next = 1;
struct protected_pfe_list_t protected_pfe_list;

namespace {

// A block's head and its data share one allocation, so a length passed to fmbb_alloc_blk must
// include this much for the head.
constexpr uint32_t HEAD = sizeof(struct fmbb_blk);
constexpr int FMBB_DEBUG_LEVEL = 2;

// Records are copied in and out with memcpy, so they can lie at any byte position in a block.
struct fmbb_rec rec_get(const uint8_t *p)
{
	struct fmbb_rec r;
	memcpy(&r, p, sizeof(r));
	return r;
}
void rec_put(uint8_t *p, const struct fmbb_rec &r) { memcpy(p, &r, sizeof(r)); }
// Grows the record at p by n sub-records and len bytes.
void rec_grow(uint8_t *p, int n, uint32_t len)
{
	struct fmbb_rec r = rec_get(p);
	r.count = (uint8_t)(r.count + n);
	r.len = (uint16_t)(r.len + len);
	rec_put(p, r);
}
struct fmbb_hdr hdr_get(const struct fmbb_blk *chain)
{
	struct fmbb_hdr h;
	memcpy(&h, chain->start, sizeof(h));
	return h;
}
void hdr_put(struct fmbb_blk *chain, const struct fmbb_hdr &h) { memcpy(chain->start, &h, sizeof(h)); }

struct fmbb_blk *last_of(struct fmbb_blk *chain)
{
	while (chain->next != nullptr)
		chain = chain->next;
	return chain;
}

// Room for n bytes at the end of the chain, in a new block of at least
// grow bytes (head included) when the last has too little left.
int reserve(struct fmbb_blk *chain, uint32_t n, uint32_t grow, uint8_t **out)
{
	struct fmbb_blk *last = last_of(chain);
	// A piece never spans two blocks. Room left at the end of the old block stays unused and does
	// not show in the list, because sizes and copies stop at cur.
	if ((uint32_t)(last->end - last->cur) < n) {
		int error = fmbb_alloc_blk(last, grow, &last);
		if (error != 0)
			return error;
	}
	*out = last->cur;
	last->cur += n;
	return 0;
}

int append_rec(struct fmbb_blk *chain, uint8_t type, uint8_t count, uint16_t len, uint8_t **at)
{
	int error = reserve(chain, sizeof(struct fmbb_rec), FMBB_BLK_MIN, at);
	if (error == 0)
		rec_put(*at, {type, count, len});
	return error;
}

// Removes the last n bytes of the chain (a record just appended); a block
// left empty behind the first is freed.
void unappend(struct fmbb_blk *chain, uint32_t n)
{
	// The record to remove must lie whole in the last block, which holds for one just appended.
	// The first block is kept even when empty, because the caller's chain pointer refers to it.
	struct fmbb_blk *prev = nullptr, *last = chain;
	while (last->next != nullptr) {
		prev = last;
		last = last->next;
	}
	last->cur -= n;
	if (last->cur == last->start && prev != nullptr) {
		prev->next = nullptr;
		free(last, M_RTNEXTHOP);
	}
}

struct section_walk {
	struct fmbb_blk *chain;
	struct rnh_t *root;
	uint8_t *section;                  // head of the enclosing record
	struct fmbb_blk *section_blk;
	// Follows the record when uc_step moves it to a new block, so it must be read again after each
	// step.
	uint8_t *ucast;                    // the ucast record being built
	bool any_section;                  // look ids up in every top-level section
	int error;
	int (*step)(struct section_walk *, struct rnh_t *);
};

bool on_aggregate(struct rnh_t *m)
{
	struct ifl_t *ifl = m->rnh_iff != nullptr ? m->rnh_iff->iff_ifl : nullptr;
	return ifl != nullptr && is_aggregate_ifl(ifl);
}

bool unicast_kind(const struct rnh_t *m) { return m->rnh_type == RNH_UNICAST || m->rnh_type == 6; }

// Visits the next hops that reach the root's members: unicast ones and
// unilists, not what lies under a unilist (its own section lists it).
// An added member (skip_root false) is itself visited.
int walk_members(struct section_walk *w, struct rnh_t *root, bool skip_root = true)
{
	// The root must be passed over when it is itself a unilist: visiting it would return 2 and end
	// the walk before reaching its members.
	w->root = skip_root ? root : nullptr;
	int r = rnh_traversal(root, nullptr, w, [](struct rnh_t *m, void *, void *o) -> int {
		auto *w = static_cast<struct section_walk *>(o);
		if (m == w->root)
			return 0;
		if (unicast_kind(m) || m->rnh_type == RNH_UNILIST) {
			w->error = w->step(w, m);
			// 2 keeps the walk out of the next hop just handled, 1 ends it with the step's error.
			return w->error != 0 ? 1 : 2;
		}
		return 0;
	}, nullptr);
	if (w->error != 0)
		return w->error;
	return r == 1 || r == 4 ? EINVAL : 0;
}

bool listed(struct section_walk *w, uint32_t id)
{
	// The ids of the record being built.
	struct fmbb_rec r = rec_get(w->ucast);
	// Reads the ids straight behind the record head, which relies on uc_step keeping a ucast
	// record in one block.
	for (uint32_t i = 0; i < r.count; i++) {
		uint32_t x;
		memcpy(&x, w->ucast + sizeof(r) + 4 * i, 4);
		if (x == id)
			return true;
	}
	if (!w->any_section)
		return false;
	// The first section starts right behind the header in the first block, so the search through
	// the sections begins there.
	struct fmbb_hdr h = hdr_get(w->chain);
	return fmbb_lookup_pfe(&h, w->chain->start + sizeof(h), w->chain, id) == 1;
}

int uc_step(struct section_walk *w, struct rnh_t *m)
{
	// Unicast next hops on an aggregate are left to agg_step, which can list several engines for
	// one next hop.
	if (!unicast_kind(m) || on_aggregate(m))
		return 0;
	uint32_t id = 0, n = 0;
	int error = rnh_pfe_id_fn != nullptr ? rnh_pfe_id_fn(m, 1, &id, &n) : EOPNOTSUPP;
	if (error == EOPNOTSUPP) {
		log(LOG_ERR, "%s: rnh_get_pfe_id failed with ENOTSUP %d. This is not fatal. It just means we do not do FMBB.\n",
		    "fmbb_uc_pfes", error);
		return error;
	}
	if (error != 0) {
		log(LOG_ERR, "%s: rnh_get_pfe_id failed: %d\n", "fmbb_uc_pfes", error);
		return error;
	}
	// A unicast next hop without an engine fails the whole list with ENODEV, whereas an aggregate
	// with no engines is merely left out.
	if (n == 0) {
		log(LOG_ERR, "%s: rnh_get_pfe_id did not return pfe_id\n", "fmbb_uc_pfes");
		return ENODEV;
	}
	// Several members can reach the same engine; its id is listed once.
	if (listed(w, id))
		return 0;
	// Ids follow their record head in the same block: a record whose
	// block is full moves whole into a new one.
	struct fmbb_blk *last = last_of(w->chain);
	if ((uint32_t)(last->end - last->cur) < 4) {
		// With 3 ids the record is 4 + 3 * 4 = 16 bytes. Those 16 bytes are copied to the new
		// block, taken off the old one, and the fourth id then follows them there. Taking them off
		// by moving cur back works only because the record is the last thing in its block.
		struct fmbb_rec r = rec_get(w->ucast);
		uint32_t moved = r.len;
		struct fmbb_blk *nb;
		if ((error = fmbb_alloc_blk(last, FMBB_BLK_MIN + moved, &nb)) != 0)
			return error;
		memcpy(nb->cur, w->ucast, moved);
		last->cur -= moved;
		w->ucast = nb->cur;
		nb->cur += moved;
	}
	uint8_t *at;
	if ((error = reserve(w->chain, 4, FMBB_BLK_MIN, &at)) != 0)
		return error;
	memcpy(at, &id, 4);
	rec_grow(w->ucast, 1, 4);
	return 0;
}

int agg_step(struct section_walk *w, struct rnh_t *m)
{
	if (!unicast_kind(m) || !on_aggregate(m))
		return 0;
	uint32_t ids[FMBB_AGG_MAX_PFES], n = 0;
	int error = rnh_pfe_id_fn != nullptr ? rnh_pfe_id_fn(m, FMBB_AGG_MAX_PFES, ids, &n) : EOPNOTSUPP;
	if (error != 0)
		return error;
	// An aggregate without engines, or with more than the array holds, gets no record, and the
	// walk goes on.
	if (n == 0 || n > FMBB_AGG_MAX_PFES) {
		log(LOG_DEBUG, "%s: No child link is up.\n", "fmbb_agg_pfes");
		return 0;
	}
	// 4 bytes of record head, 4 of next hop index and 4 per engine: 3 engines take 20 bytes.
	uint32_t len = 8 + 4 * n;
	uint8_t *at;
	if ((error = reserve(w->chain, len, 4 * n + 24 + HEAD, &at)) != 0) {
		log(LOG_ERR, "%s: fmbb_alloc_blk error: %d\n", "fmbb_agg_pfes", error);
		return error;
	}
	rec_put(at, {FMBB_AGG, (uint8_t)n, (uint16_t)len});
	memcpy(at + 4, &m->rnh_index, 4);
	memcpy(at + 8, ids, 4 * n);
	rec_grow(w->section, 1, len);
	return 0;
}

int fill_section(struct fmbb_blk *chain, struct fmbb_blk *sblk, uint8_t *section, struct rnh_t *root, bool any);

int ulist_step(struct section_walk *w, struct rnh_t *m)
{
	if (m->rnh_type != RNH_UNILIST)
		return 0;
	uint8_t *at;
	int error = reserve(w->chain, 8, FMBB_BLK_MIN, &at);
	if (error != 0)
		return error;
	// The length starts at 8 for the head and the index; fill_section then adds the records of the
	// unilist's own members to it.
	rec_put(at, {FMBB_ULIST, 0, 8});
	memcpy(at + 4, &m->rnh_index, 4);
	struct fmbb_blk *blk = last_of(w->chain);
	// The unilist's record acts as a section of its own, and ids are compared within its own ucast
	// record only. An engine already listed in the outer section is therefore listed again here.
	if ((error = fill_section(w->chain, blk, at, m, false)) != 0) {
		log(LOG_ERR, "%s: fmbb_create_pfe_list failed: %d\n", "fmbb_ulist_pfes", error);
		return error;
	}
	// Done once the unilist is complete, when its length is final: with one ucast record of 2 ids
	// it is 8 + 12 = 20 bytes. The outer count is left alone, so it covers ucast and aggregate
	// records but not unilists.
	rec_grow(w->section, 0, rec_get(at).len);
	return 0;
}

// The ucast record of a section: appended, filled, removed again when empty.
int uc_pfes(struct section_walk *w, struct rnh_t *root, const uint32_t *ids, uint32_t n)
{
	int error = append_rec(w->chain, FMBB_UCAST, 0, 4, &w->ucast);
	if (error != 0)
		return error;
	w->step = uc_step;
	// Without ids the members of root are walked; with ids, each added next hop is looked up and
	// visited itself.
	if (ids == nullptr) {
		error = walk_members(w, root);
		if (error != 0 && error != EOPNOTSUPP && error != ENODEV)
			log(LOG_ERR, "%s: traversal faild: %d\n", "fmbb_uc_pfes", error);
	}
	for (uint32_t i = 0; ids != nullptr && i < n && error == 0; i++) {
		auto *m = static_cast<struct rnh_t *>(nhid_lookup_idx(ids[i]));
		if (m == nullptr) {
			log(LOG_ERR, "%s: : no rnh for index %d\n", "fmbb_fast_update", (int)ids[i]);
			error = ENOENT;
			break;
		}
		if ((error = walk_members(w, m, false)) != 0)
			log(LOG_ERR, "%s: traversal faild for index %d: %d\n", "fmbb_fast_update", (int)ids[i], error);
	}
	if (error != 0)
		return error;
	struct fmbb_rec r = rec_get(w->ucast);
	// The length must be 4 bytes of head plus 4 per id, since fmbb_lookup_pfe steps by the one and
	// loops by the other.
	if ((uint32_t)r.count * 4 != (uint32_t)r.len - 4)
		panic("%s(): mismatch: pfe_count=%d len=%d\n", "fmbb_uc_pfes", r.count, r.len);
	// An empty record is just its 4-byte head at the end of the chain, so cutting off 4 bytes
	// removes it whole.
	if (r.count == 0)
		unappend(w->chain, 4);
	else
		rec_grow(w->section, 1, r.len);
	return 0;
}

int fill_section(struct fmbb_blk *chain, struct fmbb_blk *sblk, uint8_t *section, struct rnh_t *root, bool any)
{
	struct section_walk w = {chain, root, section, sblk, nullptr, any, 0, nullptr};
	// The ucast record has to come first: fmbb_lookup_pfe looks for it directly behind the
	// section's head and does not search further.
	int error = uc_pfes(&w, root, nullptr, 0);
	if (error != 0) {
		log(LOG_ERR, "%s: : fmbb_uc_pfes faild: %d\n", "fmbb_create_pfe_list", error);
		return error;
	}
	w.step = agg_step;
	if ((error = walk_members(&w, root)) != 0) {
		log(LOG_ERR, "%s: : fmbb_agg_pfes faild: %d\n", "fmbb_create_pfe_list", error);
		return error;
	}
	w.step = ulist_step;
	if ((error = walk_members(&w, root)) != 0) {
		log(LOG_ERR, "%s: : fmbb_ulist_pfes faild: %d\n", "fmbb_create_pfe_list", error);
		return error;
	}
	return 0;
}

uint32_t indr_index_of(const struct rnh_t *) { return 0; }

// Reads n bytes from (blk, p), across blocks.
bool read_at(struct fmbb_blk *blk, uint8_t *p, void *dst, uint32_t n)
{
	auto *d = static_cast<uint8_t *>(dst);
	while (n > 0) {
		// A loop, not a single step, because a block can be empty after its one record has moved
		// on to the next block.
		while (blk != nullptr && p == blk->cur) {
			blk = blk->next;
			p = blk != nullptr ? blk->start : nullptr;
		}
		if (blk == nullptr)
			return false;
		uint32_t k = (uint32_t)(blk->cur - p) < n ? (uint32_t)(blk->cur - p) : n;
		memcpy(d, p, k);
		d += k, p += k, n -= k;
	}
	return true;
}

} // namespace

uint16_t fmbb_random(void)
{
	// Park and Miller's minimal standard generator (Schrage's method).
	int32_t x = (int32_t)fmbb_random_next;
	// From 0 the generator would yield 0 for ever, so another seed takes its place.
	if (x == 0)
		x = 123459876;
	int32_t hi = x / 127773, lo = x % 127773;
	// Splitting x keeps the products within 32 bits. From the initial seed 1, hi is 0 and lo is 1,
	// which gives 16807; the next step gives 282475249, of which the low 16 bits, 15089, are
	// returned while the full value is kept as state.
	x = 16807 * lo - 2836 * hi;
	if (x < 0)
		x += 0x7fffffff;
	fmbb_random_next = (uint32_t)x;
	return (uint16_t)x;
}

int fmbb_alloc_blk(struct fmbb_blk *prev, uint32_t len, struct fmbb_blk **out)
{
	if (len < FMBB_BLK_MIN)
		len = FMBB_BLK_MIN;
	auto *b = static_cast<struct fmbb_blk *>(malloc(len, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (b == nullptr) {
		log(LOG_ERR, "%s: ENOMEM\n", "fmbb_alloc_blk");
		return ENOMEM;
	}
	b->start = b->cur = reinterpret_cast<uint8_t *>(b) + HEAD;
	b->end = reinterpret_cast<uint8_t *>(b) + len;
	// Overwrites prev's link, so prev must be the last block of its chain.
	if (prev != nullptr)
		prev->next = b;
	*out = b;
	return 0;
}

void fmbb_free_blks(struct fmbb_blk *chain)
{
	while (chain != nullptr) {
		struct fmbb_blk *n = chain->next;
		free(chain, M_RTNEXTHOP);
		chain = n;
	}
}

uint16_t fmbb_blk_size(const struct fmbb_blk *chain)
{
	uint32_t n = 0;
	for (; chain != nullptr; chain = chain->next)
		n += (uint32_t)(chain->cur - chain->start);
	return (uint16_t)n;
}

// dst must have room for the sum of the blocks' used bytes. Unused room at the end of a block is
// left out, so the copy is contiguous.
uint32_t fmbb_blk_bcopy(const struct fmbb_blk *chain, uint8_t *dst)
{
	uint32_t n = 0;
	for (; chain != nullptr; chain = chain->next) {
		uint32_t k = (uint32_t)(chain->cur - chain->start);
		memcpy(dst + n, chain->start, k);
		n += k;
	}
	return n;
}

int fmbb_copy_blks(const struct fmbb_blk *chain, struct fmbb_blk **copy)
{
	*copy = nullptr;
	if (chain == nullptr)
		return 0;
	// The copy is a single block whatever the number of blocks in the source. A null chain gives a
	// null copy and success.
	uint32_t size = fmbb_blk_size(chain);
	struct fmbb_blk *b;
	int error = fmbb_alloc_blk(nullptr, size + HEAD, &b);
	if (error != 0)
		return error;
	uint32_t copied = fmbb_blk_bcopy(chain, b->start);
	if (copied != size)
		panic("Assertion %s failed!", "len_copied == size");
	b->cur += copied;
	*copy = b;
	return 0;
}

int fmbb_create(struct rnh_t *nh, struct fmbb_blk **chain)
{
	*chain = nullptr;
	struct fmbb_blk *b;
	int error = fmbb_alloc_blk(nullptr, FMBB_BLK_MIN, &b);
	if (error != 0)
		return error;
	// The length is 0 for now and is written once the sections are complete.
	struct fmbb_hdr h = {0, fmbb_random(), 0, {0, 0, 0}};
	memcpy(b->cur, &h, sizeof(h));
	b->cur += sizeof(h);
	uint8_t *orig;
	if ((error = append_rec(b, FMBB_ORIGINAL, 0, 4, &orig)) == 0)
		error = fill_section(b, b, orig, nh, false);
	if (error != 0) {
		fmbb_free_blks(b);
		return error;
	}
	// For unicast members on engines 1 and 3 this is 8 for the header, 4 for the section head and
	// 12 for the ucast record: 24.
	h.len = fmbb_blk_size(b);
	hdr_put(b, h);
	if (debug_rnh_comp >= FMBB_DEBUG_LEVEL)
		log(LOG_DEBUG, "fmbb_create rnh %u inh %u len %u", nh->rnh_index, indr_index_of(nh), (unsigned)h.len);
	*chain = b;
	return 0;
}

void fmbb_blk_save(struct fmbb_blk *chain, struct fmbb_blk **tail, uint8_t **tail_end, uint8_t *additions)
{
	*tail = last_of(chain);
	*tail_end = (*tail)->cur;
	*additions = hdr_get(chain).additions;
}

void fmbb_blk_restore(struct fmbb_blk *chain, struct fmbb_blk *tail, uint8_t *tail_end, uint8_t additions)
{
	// The header's length needs no restoring, as fmbb_fast_update writes it only when it succeeds.
	struct fmbb_hdr h = hdr_get(chain);
	h.additions = additions;
	hdr_put(chain, h);
	struct fmbb_blk *b = chain;
	while (b != nullptr && b != tail)
		b = b->next;
	if (b == nullptr)
		panic("%s(): cannot find the saved tail fmbb block\n", "fmbb_blk_restore");
	// Blocks added since the save are freed, and bytes added to the saved tail vanish when its end
	// is set back.
	fmbb_free_blks(tail->next);
	tail->next = nullptr;
	tail->cur = tail_end;
}

int fmbb_fast_update(struct rnh_t *nh, const uint32_t *added, uint32_t count, struct fmbb_blk *chain, int *recorded)
{
	*recorded = 0;
	if (chain == nullptr)
		return EINVAL;
	struct fmbb_blk *tail;
	uint8_t *tail_end, adds;
	// Taken before the first append, so that a failure at a later step can put the chain back.
	fmbb_blk_save(chain, &tail, &tail_end, &adds);
	uint8_t *section;
	int error = append_rec(chain, FMBB_ADDITION, 0, 4, &section);
	struct fmbb_hdr h = hdr_get(chain);
	h.additions++;
	hdr_put(chain, h);
	// Ids are looked up in the earlier sections too. If the original lists engines 1 and 3 and the
	// added members use 3 and 5, the new ucast record holds just 5.
	struct section_walk w = {chain, nh, section, last_of(chain), nullptr, true, 0, nullptr};
	if (error == 0 && (error = uc_pfes(&w, nh, added, count)) != 0)
		log(LOG_ERR, "%s: : fmbb_uc_pfes faild: %d\n", "fmbb_fast_update", error);
	for (uint32_t i = 0; error == 0 && i < count; i++) {
		auto *m = static_cast<struct rnh_t *>(nhid_lookup_idx(added[i]));
		if (m == nullptr) {
			error = ENOENT;
			break;
		}
		// The ucast record above covers the added members together; aggregates and unilists follow
		// member by member, behind that record.
		w.step = agg_step;
		if ((error = walk_members(&w, m, false)) == 0) {
			w.step = ulist_step;
			error = walk_members(&w, m, false);
		}
		if (error != 0)
			log(LOG_ERR, "%s: : fmbb_agg_pfes for branch %d faild: %d\n", "fmbb_fast_update", (int)added[i], error);
	}
	// The section stays only if it counted something.
	if (error == 0 && rec_get(section).count > 0) {
		h = hdr_get(chain);
		h.len = fmbb_blk_size(chain);
		hdr_put(chain, h);
		*recorded = 1;
		if (debug_rnh_comp >= FMBB_DEBUG_LEVEL)
			log(LOG_DEBUG, "fmbb_fast_update rnh %u inh %u len %u adds %u", nh->rnh_index, indr_index_of(nh),
			    (unsigned)h.len, (unsigned)h.additions);
		return 0;
	}
	// Reached on an error and also when the section counted nothing. The latter returns 0 with
	// recorded left at 0, so the caller must look at both.
	fmbb_blk_restore(chain, tail, tail_end, adds);
	return error;
}

int fmbb_replicate(struct fmbb_blk **chain, const struct rnh_msg_item *items, uint32_t count)
{
	*chain = nullptr;
	for (uint32_t i = 0; i < count; i++) {
		if (items[i].id != FMBB_ITEM)
			continue;
		// An item without data means that there is no list: the chain stays null and the call
		// succeeds.
		if (items[i].data == nullptr || items[i].len == 0)
			return 0;
		if (items[i].len < sizeof(struct fmbb_hdr)) {
			log(LOG_ERR, "%s: tlv's len %d is smaller than fmbb header\n", "fmbb_replicate", (int)items[i].len);
			return EINVAL;
		}
		struct fmbb_hdr h;
		memcpy(&h, items[i].data, sizeof(h));
		// The list's own length must cover its header too: a shorter one
		// could not be walked.
		if (items[i].len < h.len || h.len < sizeof(h)) {
			log(LOG_ERR, "%s: tlv's len %d is smaller than expected %d\n", "fmbb_replicate", (int)items[i].len,
			    (int)h.len);
			return EINVAL;
		}
		struct fmbb_blk *b;
		int error = fmbb_alloc_blk(nullptr, h.len + HEAD, &b);
		if (error != 0) {
			log(LOG_ERR, "%s: fmbb_alloc_blk  failed: %d\n", "fmbb_replicate", error);
			return error;
		}
		// Copies the length stated in the list's header; further bytes in the item are ignored.
		// Later items with the same id are not looked at.
		memcpy(b->cur, items[i].data, h.len);
		b->cur += h.len;
		*chain = b;
		return 0;
	}
	return 0;
}

int fmbb_blk_advance_ptr(struct fmbb_blk *blk, uint8_t *ptr, uint32_t len, struct fmbb_blk **blk_out, uint8_t **ptr_out)
{
	if (ptr < blk->start || ptr > blk->cur)
		panic("%s(): cp not in fmbb block\n", "fmbb_blk_advance_ptr");
	// Also moves on when the target is exactly the end of a block and another follows, so the
	// result points at the next record and not behind the last one. From 4 bytes before the end,
	// an advance of 10 lands 6 bytes into the next block.
	while ((uint32_t)(blk->cur - ptr) < len || (ptr + len == blk->cur && blk->next != nullptr)) {
		len -= (uint32_t)(blk->cur - ptr);
		if (blk->next == nullptr) {
			if (len == 0)
				break;
			panic("%s(): no more fmbb block\n", "fmbb_blk_advance_ptr");
		}
		blk = blk->next;
		ptr = blk->start;
	}
	*blk_out = blk;
	*ptr_out = ptr + len;
	return 0;
}

int fmbb_lookup_pfe(const struct fmbb_hdr *hdr, uint8_t *section, struct fmbb_blk *blk, uint32_t id)
{
	// The block holding the section.
	while (blk != nullptr && !(section >= blk->start && section <= blk->cur))
		blk = blk->next;
	if (blk == nullptr)
		return 0;
	// The original section is number 0, so additions + 1 sections are searched.
	for (uint32_t s = 0; s <= hdr->additions; s++) {
		struct fmbb_rec r;
		if (!read_at(blk, section, &r, sizeof(r)))
			return 0;
		uint32_t head;
		switch (r.type) {
		case FMBB_ORIGINAL:
		case FMBB_ADDITION:
			head = 4;
			break;
		case FMBB_ULIST:
			head = 8;
			break;
		case FMBB_UCAST:
			// A ucast record passed in directly has no enclosing head to skip.
			head = 0;
			break;
		default:
			panic("%s(): unexpected type: %d\n", "fmbb_lookup_pfe", r.type);
		}
		if (r.len < head)
			return 0;
		if (r.count > 0 && r.len > head) {
			struct fmbb_blk *rb;
			uint8_t *rp;
			fmbb_blk_advance_ptr(blk, section, head, &rb, &rp);
			struct fmbb_rec u;
			// Only the leading ucast record is searched; engines listed under aggregates or
			// unilists do not match.
			if (read_at(rb, rp, &u, sizeof(u)) && u.type == FMBB_UCAST) {
				for (uint32_t i = 0; i < u.count; i++) {
					struct fmbb_blk *ib;
					uint8_t *ip;
					uint32_t x;
					fmbb_blk_advance_ptr(rb, rp, 4 + 4 * i, &ib, &ip);
					if (read_at(ib, ip, &x, 4) && x == id)
						return 1;
				}
			}
		}
		// Leaves before stepping past the last section, where no further section starts.
		if (s == hdr->additions)
			break;
		fmbb_blk_advance_ptr(blk, section, r.len, &blk, &section);
	}
	return 0;
}

void fmbb_dump(const uint8_t *list)
{
	struct fmbb_hdr h;
	memcpy(&h, list, sizeof(h));
	log(LOG_DEBUG, "FMBB PFE list: len=%d random=%d #additions=%d\n", h.len, h.random, h.additions);
	static const char *const names[] = {"", "Original ", "Addition ", "ucast ", "agg   ", "ulist "};
	// Expects the list as one contiguous run of bytes, which is why fmbb_blk_dump flattens the
	// chain first.
	for (uint32_t o = sizeof(h); o + sizeof(struct fmbb_rec) <= h.len;) {
		struct fmbb_rec r = rec_get(list + o);
		if (r.type == 0 || r.type > FMBB_ULIST)
			return;
		log(LOG_DEBUG, "%scount=%d len=%d\n", names[r.type], r.count, r.len);
		// The number of 4-byte values behind the record head: the ids, for an aggregate its index
		// as well, and for a unilist just the index.
		uint32_t words = r.type == FMBB_UCAST ? r.count : r.type == FMBB_AGG ? r.count + 1u : r.type == FMBB_ULIST ? 1 : 0;
		for (uint32_t i = 0; i < words && o + 8 + 4 * i <= h.len; i++) {
			uint32_t x;
			memcpy(&x, list + o + 4 + 4 * i, 4);
			log(LOG_DEBUG, " %d", (int)x);
		}
		if (words != 0)
			log(LOG_DEBUG, "\n");
		// Sections and unilists hold their records: step into them.
		o += r.type == FMBB_ORIGINAL || r.type == FMBB_ADDITION ? 4 : r.type == FMBB_ULIST ? 8 : r.len;
	}
}

void fmbb_blk_dump(const struct fmbb_blk *chain)
{
	if (chain == nullptr)
		return;
	uint32_t size = fmbb_blk_size(chain);
	auto *flat = static_cast<uint8_t *>(malloc(size, M_TEMP, M_NOWAIT));
	if (flat == nullptr)
		return;
	fmbb_blk_bcopy(chain, flat);
	if (size >= sizeof(struct fmbb_hdr))
		fmbb_dump(flat);
	free(flat, M_TEMP);
}

// ---- Protected engines ----

int protected_pfe_create(struct rnh_comp_block **copy)
{
	*copy = nullptr;
	// An empty list is no error: the copy stays null and 0 is returned.
	if (protected_pfe_list.count == 0)
		return 0;
	uint32_t n = protected_pfe_list.count;
	auto *b = static_cast<struct rnh_comp_block *>(
	    malloc(sizeof(struct rnh_comp_block) + 4 * n, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (b == nullptr) {
		log(LOG_ERR, "%s: ENOMEM\n", "protected_pfe_create");
		return ENOMEM;
	}
	// The ids lie right behind the block in the same allocation, so one free releases both.
	b->elems = b + 1;
	b->count = n;
	memcpy(b->elems, protected_pfe_list.ids, 4 * n);
	*copy = b;
	return 0;
}

namespace {

int replace_list(const uint32_t *ids, uint32_t n)
{
	uint32_t *fresh = nullptr;
	if (n > 0) {
		fresh = static_cast<uint32_t *>(malloc(4 * n, M_SYSCTL, M_NOWAIT));
		if (fresh == nullptr)
			return ENOMEM;
		memcpy(fresh, ids, 4 * n);
	}
	// The new list is complete before the old one is touched, so a failed allocation leaves the
	// old list in force. With n at 0 the list becomes null and empty.
	uint32_t *old = protected_pfe_list.ids;
	protected_pfe_list.ids = fresh;
	protected_pfe_list.count = n;
	if (old != nullptr)
		free(old, M_SYSCTL);
	sysconf_mark(SYSCONF_PROTECTED_PFE);
	return 0;
}

// Ids the configuration may hold: those an opaque write of the sysctl
// layer's largest value carries.
constexpr uint32_t PROTECTED_PFE_MAX = 4096;

int sctl_protected_pfe_list(SYSCTL_HANDLER_ARGS)
{
	(void)oidp, (void)arg1, (void)arg2;
	int error = SYSCTL_OUT(req, protected_pfe_list.ids, 4 * protected_pfe_list.count);
	// A null newptr means that the request only reads; the current list has already been handed
	// out above.
	if (error != 0 || req->newptr == nullptr)
		return error;
	// A write of 12 bytes is 3 ids, while 10 bytes are refused.
	if (req->newlen % 4 != 0) {
		log(LOG_ERR, "%s: data length should be multiple of %lu: got %lu\n", "sctl_protected_pfe_list",
		    (unsigned long)4, (unsigned long)req->newlen);
		return EINVAL;
	}
	uint32_t n = (uint32_t)(req->newlen / 4);
	if (n > PROTECTED_PFE_MAX)
		return EINVAL;
	uint32_t *in = nullptr;
	// A write of length 0 allocates nothing and clears the list through replace_list.
	if (n > 0) {
		in = static_cast<uint32_t *>(malloc(4 * n, M_TEMP, M_WAITOK));
		// The ids are read into a temporary buffer first, so a failed copy leaves the list
		// unchanged.
		if ((error = SYSCTL_IN(req, in, 4 * n)) != 0) {
			log(LOG_ERR, "%s: failure detected line %d: %d\n", "sctl_protected_pfe_list", __LINE__, error);
			free(in, M_TEMP);
			return error;
		}
	}
	error = replace_list(in, n);
	if (error != 0)
		log(LOG_ERR, "%s: failure detected line %d: %d\n", "sctl_protected_pfe_list", __LINE__, error);
	if (in != nullptr)
		free(in, M_TEMP);
	return error;
}

} // namespace

int protected_pfe_list_set(const struct protected_pfe_rec *rec)
{
	// A null ids pointer is allowed with a count of 0, which clears the list.
	if (rec == nullptr || (rec->count > 0 && rec->ids == nullptr) || rec->count > PROTECTED_PFE_MAX)
		return EINVAL;
	int error = replace_list(rec->ids, rec->count);
	if (error != 0)
		log(LOG_ERR, "%s: malloc failed\n", "protected_pfe_list_set");
	return error;
}

int protected_pfe_list_get(struct protected_pfe_rec *rec, uint32_t *buf, uint32_t cap)
{
	rec->count = 0;
	rec->ids = nullptr;
	// An empty list and a missing or too small buffer look the same to the caller: 0 is returned
	// and rec stays empty.
	if (protected_pfe_list.count == 0 || buf == nullptr || cap < protected_pfe_list.count)
		return 0;
	memcpy(buf, protected_pfe_list.ids, 4 * protected_pfe_list.count);
	rec->count = protected_pfe_list.count;
	// The record points at the caller's buffer, not at the live list, which replace_list may free.
	rec->ids = buf;
	return 0;
}

SYSCTL_PROC(_net, OID_AUTO, protected_pfe_list, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sctl_protected_pfe_list, "IU",
    "Protected PFE list");
