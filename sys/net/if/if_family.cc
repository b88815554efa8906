// Family filters, the primary interface of a family in its route table,
// and the class and RPF statistics blocks a family's flags ask for.
#include "schema/iff.h"
#include "sys/net/if/if_family.h"

#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/if/iflist.h"
#include "sys/net/tree/itable.h"
#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

// Filter kinds and the request flag bits that carry them.
constexpr uint8_t K_MULTI_A = 13, K_MULTI_B = 141;

// Ties one request flag bit to the filter value it carries. For the multi-value kinds several bits
// share a kind and pos tells their values apart.
struct flag_kind {
	uint8_t bit;
	uint8_t kind;
	uint8_t pos;               // value position of the multi-value kinds
};
// Both iff_filter_cfg_from_rec and iff_copy_filter walk this table, so a flag bit without a row
// here is ignored. For example { 22, 13, 4 } means that bit 22 carries the fifth value of kind 13.
// No row has kind 10: a request cannot set it, but a value already in a family's list survives a
// rebuild.
constexpr flag_kind flag_kinds[] = {
	{ 0, 7, 0 }, { 1, 1, 0 }, { 2, 129, 0 }, { 3, 2, 0 }, { 4, 130, 0 }, { 5, 8, 0 }, { 6, 6, 0 },
	{ 7, 13, 0 }, { 8, 13, 1 }, { 9, 13, 2 }, { 21, 13, 3 }, { 22, 13, 4 }, { 23, 13, 5 },
	{ 10, 12, 0 }, { 11, 141, 0 }, { 12, 141, 1 }, { 13, 141, 2 }, { 24, 141, 3 }, { 25, 141, 4 },
	{ 26, 141, 5 }, { 14, 9, 0 }, { 16, 11, 0 }, { 28, 139, 0 }, { 17, 3, 0 }, { 18, 131, 0 },
};

// The order of a rebuilt list (the multi-value kinds stand for six entries).
constexpr uint8_t build_order[] = { 7, 1, 129, 10, 141, 130, 131, 139, 2, 6, 3, 11, 12, 13, 8, 9 };

// One slot per kind; the multi-value kinds have six.
struct filter_slots {
	// Indexed by the kind byte itself, so 256 entries cover every possible kind without a range
	// check.
	uint32_t single[256];
	uint32_t multi_a[IFF_FILTER_MULTI], multi_b[IFF_FILTER_MULTI];
	// Anything but kind 13 gets the second array, so callers check for a multi-value kind first.
	uint32_t *multi(uint8_t kind) { return kind == K_MULTI_A ? multi_a : multi_b; }
};

// The accepted kinds are the same set as build_order. A kind accepted here but absent there would
// be read by unpack and then lost when the list is rebuilt.
bool known_kind(uint8_t k)
{
	static constexpr uint8_t kinds[] = { 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 129, 130, 131, 139, 141 };
	for (uint8_t x : kinds)
		if (x == k)
			return true;
	return false;
}

// The list must not be null; unpack and iff_copy_iffilter test for that before they call.
uint16_t filter_count(const void *list)
{
	uint16_t n;
	memcpy(&n, list, sizeof(n));
	return n;
}

const struct iff_filter_entry *filter_entries(const void *list)
{
	return reinterpret_cast<const struct iff_filter_entry *>(static_cast<const uint8_t *>(list) + IFF_FILTERS_HDR);
}

// Spreads a compact list over slots the caller has zeroed. A null list leaves them all zero, which
// reads as no filters. If a single-value kind occurs twice, the later entry wins.
int unpack(const void *list, filter_slots *s)
{
	if (list == nullptr)
		return 0;
	uint32_t na = 0, nb = 0;
	const struct iff_filter_entry *e = filter_entries(list);
	for (uint16_t i = 0, n = filter_count(list); i < n; i++) {
		uint8_t k = e[i].kind;
		if (!known_kind(k))
			return EOPNOTSUPP;
		// Next free position of the kind, kept apart for 13 and 141. It means nothing for
		// single-value kinds, which do not use it.
		uint32_t &at = k == K_MULTI_A ? na : nb;
		if (k == K_MULTI_A || k == K_MULTI_B) {
			// A list built here names each value's position; others
			// give them in order.
			uint8_t pos = e[i].pad[0];
			// A stored position counts from 1, with 0 for none, and can only move the cursor
			// forward. Entries marked 1 and 3 land in slots 0 and 2, so the gap left by a zero
			// value survives the round trip.
			if (pos >= 1 && pos <= IFF_FILTER_MULTI && pos > at)
				at = pos - 1u;
			// A seventh value has no slot, so the whole list is refused.
			if (at >= IFF_FILTER_MULTI)
				return EOPNOTSUPP;
			s->multi(k)[at++] = e[i].value;
		} else
			s->single[k] = e[i].value;
	}
	return 0;
}

// Writes the non-zero slots as entries and returns their number. With a null out it only counts,
// so iff_copy_filter can call it once to size the list and again to fill it.
uint32_t build_entries(const filter_slots &s, struct iff_filter_entry *out)
{
	uint32_t n = 0;
	auto put = [&](uint8_t kind, uint32_t value, uint8_t pos) {
		// Zero means that the filter is absent, so a request removes a filter by setting its value
		// to 0.
		if (value == 0)
			return;
		if (out != nullptr)
			out[n] = { kind, { pos, 0, 0 }, value };
		n++;
	};
	for (uint8_t k : build_order) {
		if (k == K_MULTI_A || k == K_MULTI_B) {
			const uint32_t *v = k == K_MULTI_A ? s.multi_a : s.multi_b;
			for (uint32_t i = 0; i < IFF_FILTER_MULTI; i++)
				put(k, v[i], (uint8_t)(i + 1));
		} else
			put(k, s.single[k], 0);
	}
	return n;
}

// Primary families of family numbers whose table does not exist.
struct iff_t *static_ifprimary[IF_AF_MAX + 1];
// Goes with static_ifprimary, entry for entry. Both are indexed directly by family number, hence
// the extra element.
uint8_t static_ifpr_scores[IF_AF_MAX + 1];

struct primary_slot {
	struct iff_t **family;
	uint8_t *score;
};

// Finds where the primary family and its score are kept, so callers need not know whether the
// table exists. Without a table, all table ids of one family number share a single static slot. It
// fails only for a family number outside 1 to IF_AF_MAX.
bool primary_slot_of(uint8_t af, uint16_t rtbid, struct primary_slot *out)
{
	if (af == 0 || af > IF_AF_MAX)
		return false;
	if (struct rtb *rtb = rt_table_get(af, rtbid)) {
		*out = { &rtb->rtb_ifprimary, &rtb->rtb_ifpr_score };
		return true;
	}
	*out = { &static_ifprimary[af], &static_ifpr_scores[af] };
	return true;
}

// A family without a unit or device counts as not on loopback; iff_primary_score tests for a
// missing unit separately.
bool on_loopback(const struct iff_t *iff)
{
	const struct ifl_t *l = iff->iff_ifl;
	return l != nullptr && l->ifl_dev != nullptr && (l->ifl_dev->ifd_devflags & 0x0100) != 0;
}

constexpr uint32_t IFL_F_NO_PRIMARY_A = 0x40, IFL_F_NO_PRIMARY_B = 0x10;

// Blocks are held in the order DCU, SCU, RPF. The holder array must exist.
void *class_block(struct iff_t *iff, int i) { return static_cast<void **>(iff->iff_class_stats)[i]; }

} // namespace

// Duplicates a list and a blob into memory the caller then owns. It gives both or neither: on
// ENOMEM both outputs are null. A null list or an empty blob is no error and yields a null output.
int iff_copy_iffilter(const void *list, const uint8_t *blob, uint32_t blob_len, void **list_out, uint8_t **blob_out)
{
	*list_out = nullptr;
	*blob_out = nullptr;
	if (list != nullptr) {
		// The size comes from the list's own count: 3 entries take 4 + 3 * 8 = 28 bytes.
		uint32_t bytes = IFF_FILTERS_HDR + filter_count(list) * (uint32_t)sizeof(struct iff_filter_entry);
		if ((*list_out = malloc(bytes, M_IFFAMILY, M_NOWAIT)) == nullptr)
			return ENOMEM;
		memcpy(*list_out, list, bytes);
	}
	if (blob != nullptr && blob_len != 0) {
		if ((*blob_out = static_cast<uint8_t *>(malloc(blob_len, M_IFFAMILY, M_NOWAIT))) == nullptr) {
			// The list copy was already made, so it has to go before the error is returned.
			free(*list_out, M_IFFAMILY);
			*list_out = nullptr;
			return ENOMEM;
		}
		memcpy(*blob_out, blob, blob_len);
	}
	return 0;
}

// Pointers and length are reset along with the memory, so a later iff_copy_filter sees a family
// with no filters and no blob.
void iff_free_filter(struct iff_t *iff)
{
	free(iff->iff_filters, M_IFFAMILY);
	iff->iff_filters = nullptr;
	free(iff->iff_fblob, M_IFFAMILY);
	iff->iff_fblob = nullptr;
	iff->iff_fblob_len = 0;
}

// Only forgets the blob, without freeing it: iff_filter_cfg_from_rec borrows that pointer from the
// record, which still owns the bytes.
void iff_free_iffilter(struct iff_filter_cfg *cfg)
{
	cfg->blob = nullptr;
	cfg->blob_len = 0;
}

// Translates the record's named fields into values indexed by flag bit. The blob is not copied, so
// cfg must not outlive rec.
void iff_filter_cfg_from_rec(const struct iffilter_rec *rec, struct iff_filter_cfg *cfg)
{
	*cfg = {};
	if (rec == nullptr)
		return;
	// Gathered into arrays so that a row's pos can pick the value.
	const uint32_t multi_a[IFF_FILTER_MULTI] = { rec->filter_k13_0, rec->filter_k13_1, rec->filter_k13_2,
		rec->filter_k13_3, rec->filter_k13_4, rec->filter_k13_5 };
	const uint32_t multi_b[IFF_FILTER_MULTI] = { rec->filter_k141_0, rec->filter_k141_1, rec->filter_k141_2,
		rec->filter_k141_3, rec->filter_k141_4, rec->filter_k141_5 };
	for (const flag_kind &f : flag_kinds) {
		if (!(rec->filter_mask & (1u << f.bit)))
			continue;
		uint32_t v = 0;
		switch (f.kind) {
		case 7: v = rec->filter_k7; break;
		case 1: v = rec->filter_k1; break;
		case 129: v = rec->filter_k129; break;
		case 2: v = rec->filter_k2; break;
		case 130: v = rec->filter_k130; break;
		case 8: v = rec->filter_k8; break;
		case 6: v = rec->filter_k6; break;
		case 12: v = rec->filter_k12; break;
		case 9: v = rec->filter_k9; break;
		case 11: v = rec->filter_k11; break;
		case 139: v = rec->filter_k139; break;
		case 3: v = rec->filter_k3; break;
		case 131: v = rec->filter_k131; break;
		case K_MULTI_A: v = multi_a[f.pos]; break;
		case K_MULTI_B: v = multi_b[f.pos]; break;
		default: continue;
		}
		cfg->flags |= 1u << f.bit;
		cfg->value[f.bit] = v;
	}
	cfg->blob = rec->filter_blob.ptr.get();
	cfg->blob_len = cfg->blob != nullptr ? rec->filter_blob.len : 0;
}

int iff_copy_filter_rec(struct iff_t *iff, const struct iffilter_rec *rec, int *changed)
{
	*changed = 0;
	// Returning here matters: an empty configuration passed on to iff_copy_filter would remove the
	// family's blob.
	if (rec == nullptr)
		return 0;
	struct iff_filter_cfg cfg;
	iff_filter_cfg_from_rec(rec, &cfg);
	return iff_copy_filter(iff, &cfg, changed);
}

// Merges the request into the family's present filters: kinds whose flag is clear keep their
// value, while the blob is replaced as a whole. Memory is allocated before the old copy is freed,
// so a failed allocation leaves that item as it was.
int iff_copy_filter(struct iff_t *iff, const struct iff_filter_cfg *cfg, int *changed)
{
	*changed = 0;
	static filter_slots s;
	// The slots are static and still hold the previous call's values. Without the clear, another
	// family's filters would leak into this list.
	memset(&s, 0, sizeof(s));
	int err = unpack(iff->iff_filters, &s);
	if (err != 0)
		return err;
	bool differ = false;
	for (const flag_kind &f : flag_kinds) {
		if ((cfg->flags & (1u << f.bit)) == 0)
			continue;
		uint32_t v = cfg->value[f.bit];
		uint32_t *slot = (f.kind == K_MULTI_A || f.kind == K_MULTI_B) ? &s.multi(f.kind)[f.pos] : &s.single[f.kind];
		// Asking for the value already held, or for 0 where there is no filter, is no change and
		// causes no rebuild.
		if (*slot != v)
			differ = true;
		*slot = v;
	}
	if (differ) {
		// The count leads the list only when it is set.
		uint32_t n = build_entries(s, nullptr);
		void *list = nullptr;
		// With no values left the list stays null, so removing the last filter also drops the
		// list.
		if (n != 0) {
			uint32_t bytes = IFF_FILTERS_HDR + n * (uint32_t)sizeof(struct iff_filter_entry);
			if ((list = malloc(bytes, M_IFFAMILY, M_NOWAIT | M_ZERO)) == nullptr)
				return ENOMEM;
			uint16_t count = (uint16_t)n;
			memcpy(list, &count, sizeof(count));
			build_entries(s, reinterpret_cast<struct iff_filter_entry *>(static_cast<uint8_t *>(list) + IFF_FILTERS_HDR));
		}
		free(iff->iff_filters, M_IFFAMILY);
		iff->iff_filters = list;
		*changed = 1;
	}
	// Two empty blobs are equal whatever their pointers. A request without a blob differs from a
	// family that has one and so removes it.
	bool same_blob = cfg->blob_len == iff->iff_fblob_len &&
	    (cfg->blob_len == 0 || (iff->iff_fblob != nullptr && cfg->blob != nullptr &&
					memcmp(cfg->blob, iff->iff_fblob, cfg->blob_len) == 0));
	if (!same_blob) {
		uint8_t *blob = nullptr;
		if (cfg->blob_len != 0) {
			// On an error from here on, a list change made above stays in place and *changed stays
			// 1.
			if (cfg->blob == nullptr)
				return EINVAL;
			if ((blob = static_cast<uint8_t *>(malloc(cfg->blob_len, M_IFFAMILY, M_NOWAIT))) == nullptr)
				return ENOMEM;
			memcpy(blob, cfg->blob, cfg->blob_len);
		}
		free(iff->iff_fblob, M_IFFAMILY);
		iff->iff_fblob = blob;
		iff->iff_fblob_len = cfg->blob_len;
		*changed = 1;
	}
	return 0;
}

// Rates a family's claim to be primary; 0 means no claim. Otherwise it is 1 to 13: a plain family
// on unit 0 with neither unit flag gets 1 + 3 + 2 + 1 = 7, and a preferred one gets 7 + 3 + 2 + 1
// = 13, which is IFF_PRIMARY_SCORE_MAX. Preference alone gives 7, so it at least ties with the
// best plain family.
uint8_t iff_primary_score(int event, const struct iff_t *iff)
{
	if (event == 3 || on_loopback(iff) || iff->iff_ifl == nullptr)
		return 0;
	const struct ifl_t *l = iff->iff_ifl;
	uint8_t s = (iff->iff_flags & IFF_F_PRIMARY_PREF) ? 7 : 1;
	if ((l->ifl_flags & IFL_F_NO_PRIMARY_A) == 0)
		s += 3;
	if ((l->ifl_flags & IFL_F_NO_PRIMARY_B) == 0)
		s += 2;
	if (l->ifl_subunit == 0)
		s += 1;
	return s;
}

struct iff_t *iff_primary_of(uint8_t af, uint16_t rtbid)
{
	struct primary_slot slot;
	return primary_slot_of(af, rtbid, &slot) ? *slot.family : nullptr;
}

// Keeps the slot and the IFF_F_PRIMARY flag in step after an event on one family. Other families
// are searched only when the holder's own score drops.
void iff_primarycheck(int event, struct iff_t *iff)
{
	struct primary_slot slot;
	if (!primary_slot_of(iff->iff_af, iff->iff_rtbid, &slot))
		return;
	uint8_t score = iff_primary_score(event, iff);
	if (*slot.family != iff) {
		// Strictly greater, so on a tie the present holder stays.
		if (score > *slot.score) {
			if (*slot.family != nullptr)
				(*slot.family)->iff_flags &= ~IFF_F_PRIMARY;
			*slot.family = iff;
			*slot.score = score;
			iff->iff_flags |= IFF_F_PRIMARY;
		}
		return;
	}
	// The holder is as good as before or better, so no other family needs a look.
	if (score >= *slot.score) {
		*slot.score = score;
		return;
	}
	// The holder got weaker. If it falls from 7 to 4 because its unit gained the first flag, a
	// family of the same table scoring 6 takes over; if nobody beats 4, the holder is chosen again
	// and gets its flag back.
	iff->iff_flags &= ~IFF_F_PRIMARY;
	struct iff_t *best = nullptr;
	uint8_t best_score = 0;
	struct itable32 *t = iftable[iff->iff_af];
	uint32_t at = 0;
	const uint32_t *prev = nullptr;
	// Nothing can beat the maximum score, so the walk may stop there.
	while (t != nullptr && best_score < IFF_PRIMARY_SCORE_MAX) {
		auto *f = static_cast<struct iff_t *>(itable32_getnext(t, prev, &at, ITABLE_MASK_ALL));
		if (f == nullptr)
			break;
		prev = &at;
		// The index table holds families of every route table, so others are skipped. A detaching
		// family must not be chosen again.
		if (f->iff_rtbid != iff->iff_rtbid || on_loopback(f) || (event == 3 && f == iff))
			continue;
		uint8_t s = f == iff ? score : iff_primary_score(2, f);
		// Among equals the first one met in the walk wins.
		if (s > best_score) {
			best = f;
			best_score = s;
		}
	}
	*slot.family = best;
	*slot.score = best_score;
	// With no candidate the slot is left empty with score 0.
	if (best != nullptr)
		best->iff_flags |= IFF_F_PRIMARY;
}

// Installs the family without comparing scores. Its real score is still stored, so a later
// iff_primarycheck can replace it with a better one.
void iff_primary_take(struct iff_t *iff)
{
	struct primary_slot slot;
	if (!primary_slot_of(iff->iff_af, iff->iff_rtbid, &slot) || *slot.family == iff)
		return;
	if (*slot.family != nullptr)
		(*slot.family)->iff_flags &= ~IFF_F_PRIMARY;
	*slot.family = iff;
	*slot.score = iff_primary_score(2, iff);
	iff->iff_flags |= IFF_F_PRIMARY;
}

// An unnumbered family borrows its address: the preferred source if one is set, else the primary
// address of its donor. The donor's own field is read directly, so a chain of unnumbered families
// is not followed.
struct ifa_t *iff_primary_addr(struct iff_t *iff)
{
	if (iff->iff_af == 0 || iff->iff_af > IF_AF_MAX)
		return nullptr;
	if ((iff->iff_flags & IFF_F_UNNUMBERED) == 0)
		return iff->iff_primary_ifa;
	if (iff->iff_unnum == nullptr)
		return nullptr;
	if (iff->iff_unnum->iff_un_pref_src != nullptr)
		return iff->iff_unnum->iff_un_pref_src;
	struct iff_t *d = iff_get_by_index(iff->iff_af, iff->iff_unnum->iff_un_donor_idx);
	return d != nullptr ? d->iff_primary_ifa : nullptr;
}

namespace {

// A mirroring engine's unit must use the master's RPF list and list next
// hop: where both sides name one and they differ, the addresses are
// registered again under the master's.
void rpf_follow_master(struct iff_t *iff, struct ifl_t *ifl)
{
	uint32_t list = 0, nh = 0, master_list = 0, master_nh = 0;
	if (iflt_rpf_ifindex_get(ifl->ifl_index, &list, &nh) != 0)
		return;
	rt_rpf_get_ifle_nhlist_index(nullptr, &master_list, &master_nh);
	// An index of 0 means that side names none and cannot differ. Lists 5 and 9 differ; 5 and 0 do
	// not.
	bool differs = (list != 0 && master_list != 0 && list != master_list) ||
		       (nh != 0 && master_nh != 0 && nh != master_nh);
	if (!differs)
		return;
	// Removal comes first, so that the registration starts afresh. The caller has checked that the
	// hook is set.
	if_req_svcs.iff_rpfcheck(iff, 3);
	if_req_svcs.iff_rpfcheck(iff, 1);
}

} // namespace

// Brings the reverse-path registration and the statistics blocks in line with the family's new
// flags. The old flags arrive as two 32-bit halves and count as 0 on an add, so every flag then
// set is treated as newly set.
int iff_config_change(struct iff_t *iff, int op, struct ifl_t *ifl, uint32_t old_lo, uint32_t old_hi)
{
	uint64_t old = (uint64_t)old_hi << 32 | old_lo;
	if (op == IFR_ADD)
		old = 0;
	// The reverse-path switch turned: the unit's routes gain or lose
	// their reverse-path information.
	bool rpf_was = (old & IFF_F_RPF) != 0, rpf_now = (iff->iff_flags & IFF_F_RPF) != 0;
	if (op == IFR_CHANGE && rpf_was != rpf_now && if_req_svcs.iff_rpfcheck != nullptr)
		if_req_svcs.iff_rpfcheck(iff, rpf_now ? 1 : 3);
	else if (op == IFR_CHANGE && rpf_now && ifl != nullptr && rnh_is_replicated() && if_req_svcs.iff_rpfcheck)
		rpf_follow_master(iff, ifl);
	// Must follow the replication check above, which has work to do even when no flag changed.
	if (iff->iff_flags == old)
		return 0;
	constexpr uint64_t bits[3] = { IFF_F_DCU, IFF_F_SCU, IFF_F_RPF };
	constexpr uint32_t bytes[3] = { IFF_CLASS_BLOCK_BYTES, IFF_CLASS_BLOCK_BYTES, IFF_RPF_BLOCK_BYTES };
	static const char *const what[3] = { "DCU", "SCU", "RPF" };
	// No statistics are wanted any more, so the blocks go first and then the array that holds
	// their pointers.
	if (iff->iff_class_stats != nullptr && (iff->iff_flags & (IFF_F_DCU | IFF_F_SCU | IFF_F_RPF)) == 0) {
		for (int i = 0; i < 3; i++)
			free(class_block(iff, i), M_IFFCLASSSTAT);
		free(iff->iff_class_stats, M_IFFCLASSSTAT);
		iff->iff_class_stats = nullptr;
		return 0;
	}
	// Going from DCU and RPF to DCU and SCU keeps the first block with its counts, allocates the
	// second and frees the third.
	for (int i = 0; i < 3; i++) {
		bool now = (iff->iff_flags & bits[i]) != 0, was = (old & bits[i]) != 0;
		if (!now && was && iff->iff_class_stats != nullptr) {
			void **holder = static_cast<void **>(iff->iff_class_stats);
			free(holder[i], M_IFFCLASSSTAT);
			holder[i] = nullptr;
			if (i == 2)
				return 0;
			continue;
		}
		if (!now)
			continue;
		if (iff->iff_class_stats == nullptr &&
		    (iff->iff_class_stats = malloc(3 * sizeof(void *), M_IFFCLASSSTAT, M_NOWAIT | M_ZERO)) == nullptr)
			return 0;
		void **holder = static_cast<void **>(iff->iff_class_stats);
		// An existing block is kept, so its counts go on. The test does not ask whether the flag
		// is new, so a block that could not be allocated earlier is tried again at the next flag
		// change.
		if (holder[i] == nullptr && (holder[i] = malloc(bytes[i], M_IFFCLASSSTAT, M_NOWAIT | M_ZERO)) == nullptr) {
			struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
			log(LOG_ERR, "Unable to allocate stats for %s for (%s.%d)\n", what[i], ifd ? ifd->ifd_name : "",
			    ifl ? (int)ifl->ifl_subunit : 0);
			return ENOMEM;
		}
	}
	return 0;
}

struct if_mismatch_stats if_mismatch_stats;

// Turns a received packet into a route key by way of the receiving unit's family and that family's
// route table, then reports it.
int if_mismatch_notify(uint8_t af, struct mbuf *m)
{
	// Tested before the arguments, so with no listener any call counts as unheard and returns 0.
	if (!if_rts_hooks.ifmm_listening()) {
		if_mismatch_stats.unheard++;
		return 0;
	}
	if (m == nullptr || af < 1 || af > IF_AF_MAX)
		return EINVAL;
	struct iff_t *iff = iff_get_by_index(af, m->m_pkthdr.rcvidx);
	struct rtb *rtb = iff != nullptr ? rt_table_get(af, iff->iff_rtbid) : nullptr;
	if (rtb == nullptr)
		return ENOENT;
	// The key a daemon looks the packet's route up by.
	const uint16_t bits = af == 2 ? IF_MISMATCH_KEYBITS_INET : af == 28 ? IF_MISMATCH_KEYBITS_INET6 : 0;
	// Other families have no key size here; they are neither reported nor counted.
	if (bits == 0)
		return 0;
	if (rtb->rtb_procs == nullptr || rtb->rtb_procs->prefix == nullptr)
		return EOPNOTSUPP;
	// Sized for the larger key, 256 / 8 = 32 bytes; the 104-bit key fills only 13 and leaves the
	// rest zero.
	uint8_t key[IF_MISMATCH_KEYBITS_INET6 / 8] = {};
	int e = rtb->rtb_procs->prefix(rtb, m, bits, key);
	if (e != 0)
		return e;
	if_mismatch_stats.reported++;
	if_rts_hooks.ifmmreport(af, m->m_pkthdr.rcvidx, bits, key);
	return 0;
}

namespace {

// The hook returns nothing, so an allocation failure shows only in the log.
void config_change_hook(struct iff_t *iff, int op, struct ifl_t *ifl, uint64_t old_flags)
{
	(void)iff_config_change(iff, op, ifl, (uint32_t)old_flags, (uint32_t)(old_flags >> 32));
}

// Exists because the hook takes its arguments in the opposite order.
void primarycheck_hook(struct iff_t *iff, int event) { iff_primarycheck(event, iff); }

// The interface model tells this file of every family attach, change and
// detach, and of every family configuration.
void if_family_sysinit(void *)
{
	// These two hooks are set unconditionally, while the table lookup is filled in only if nobody
	// has provided one.
	if_svc_hooks.iff_primarycheck = primarycheck_hook;
	if_req_svcs.iff_config_change = config_change_hook;
	// A family names its route table by id: without the lookup a family
	// could only ever be in table 0.
	if (if_req_svcs.rtb_find == nullptr)
		if_req_svcs.rtb_find = [](uint8_t af, uint16_t id) -> void * { return rt_table_get(af, id); };
}

} // namespace

SYSINIT(if_family, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, if_family_sysinit, nullptr);
