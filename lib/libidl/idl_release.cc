// Release of decoded records (both encodings) and the schema look-ups.
#include "lib/libidl/idl_subr.h"

// The decoders take an arena's blocks themselves (xalloc); this is the
// same step for everything else that calls an allocation callback.
void *idl_arena_alloc(uint32_t size, void *arena)
{
	uint32_t w;
	// The arena path in xalloc is chosen by comparing alloc with this very function, so the
	// context must name it. A request is rounded up to 8 bytes (13 advances top by 16), and one
	// that does not fit goes to the arena's more callback. The word is dropped here, yet memory
	// that a 32-bit word cannot reach still yields null.
	idl::dctx c = { idl_arena_alloc, arena, 0, false };
	return idl::xalloc(&c, size, &w);
}

namespace idl {

const idl_field *find_field(const idl_schema *s, uint32_t id)
{
	// The fields are in declaration order, so the search goes through by_id, which must stay
	// sorted by id. The range is half-open: with 5 fields mid is first 2, then 4 if the id is
	// larger. An empty schema gives null at once.
	uint32_t lo = 0, hi = s->nfields;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		const idl_field *f = &s->fields[s->by_id[mid]];
		if (f->id == id)
			return f;
		if (f->id < id)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}

int32_t union_head(const idl_schema *s, uint8_t *rec, const uint8_t *in, uint32_t L, uint32_t magic,
    const idl_member **mb, uint32_t *mlen)
{
	int32_t h = union_hdr(s, rec, in, L, magic, mlen);
	// On 0 or a negative code *mb is left unset and the record holds IDL_NO_MEMBER. The selector
	// was stored in host order whatever the wire order, hence he32dec.
	if (h > 0)
		*mb = find_member(s, he32dec(rec));
	return h;
}

const idl_member *find_member(const idl_schema *s, uint32_t sel)
{
	// Searches the members directly, so the table itself must be sorted by selector.
	uint32_t lo = 0, hi = s->nmembers;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		const idl_member *m = &s->members[mid];
		if (m->sel == sel)
			return m;
		if (m->sel < sel)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}

static void release_union(const idl_schema *s, uint8_t *rec, uint8_t *map,
    idl_free_fn fr, void *arg)
{
	const idl_member *m = find_member(s, he32dec(rec));
	// A decode that stopped in the head leaves IDL_NO_MEMBER as the selector; with no member
	// found, the storage is not read.
	if (m == nullptr)
		return;
	// A member in place shares the union's own map and storage, so only what it owns is released.
	if (!m->byref) {
		release(m->schema, rec + s->storage_off, map, fr, arg);
		return;
	}
	uint8_t *mrec = ptrat(rec, s->storage_off);
	if (mrec == nullptr)
		return;
	// For a member held by pointer, the first word of the union's map points to the member's
	// separately allocated map.
	uint8_t *mmap = map ? ptrat(map, 0) : nullptr;
	// The contents go first, since the walk reads pointers out of mrec and mmap.
	release(m->schema, mrec, mmap, fr, arg);
	fr(mrec, arg);
	if (mmap != nullptr)
		fr(mmap, arg);
}

static void release_list(const idl_field *f, uint8_t *rec, uint8_t *map,
    idl_free_fn fr, void *arg)
{
	uint8_t *arr = ptrat(rec, f->off);
	if (arr == nullptr)
		return;
	uint32_t count = he32dec(rec + f->off + 4);
	uint8_t *maps = map ? ptrat(map, f->map_off) : nullptr;
	const idl_schema *es = f->sub;
	for (uint32_t i = 0; i < count; i++) {
		// All element maps lie in one block, map_size apart, so they are freed once after the
		// loop.
		uint8_t *emap = maps ? maps + (uint64_t)i * es->map_size : nullptr;
		if (f->kind == IDL_K_PTRLIST) {
			uint8_t *e = ptrat(arr, 4 * i);
			// A decode that failed part way leaves null slots for the entries it never reached.
			if (e == nullptr)
				continue;
			release(es, e, emap, fr, arg);
			fr(e, arg);
		} else {
			release(es, arr + (uint64_t)i * es->rec_size, emap, fr, arg);
		}
	}
	fr(arr, arg);
	if (maps != nullptr)
		fr(maps, arg);
}

// A secret field's bytes in the record, once its storage (zeroed by the
// release before it went back) is gone.
static void wipe_field(const idl_field *f, uint8_t *rec)
{
	switch (f->kind) {
	case IDL_K_OPTU8:
	case IDL_K_OPTREC:
		// Only the pointer word is in the record.
		wipe(rec + f->off, 4);
		break;
	case IDL_K_BYTES:
	case IDL_K_U16VEC:
	case IDL_K_U64VEC:
	case IDL_K_U32VEC:
		// Covers both the pointer and the count after it.
		wipe(rec + f->off, 8);
		break;
	case IDL_K_BYTEARR:
		wipe(rec + f->off, f->count);
		break;
	case IDL_K_U32ARR:
		wipe(rec + f->off, 4u * f->count);
		break;
	case IDL_K_U8:
	case IDL_K_U16:
	case IDL_K_ANY16:
	case IDL_K_U32:
	case IDL_K_ANY32:
	case IDL_K_U64:
	case IDL_K_ANY64:
		wipe(rec + f->off, scalar_size(f->kind));
		break;
	case IDL_K_NESTED:
	case IDL_K_RECARR:
		wipe(rec + f->off, (uint64_t)f->sub->rec_size * (f->kind == IDL_K_RECARR ? f->count : 1));
		break;
	default:
		break;
	}
}

void release(const idl_schema *s, uint8_t *rec, uint8_t *map, idl_free_fn fr,
    void *arg)
{
	// A schema that owns nothing is still walked if it is secret, because its bytes must be wiped.
	if (!s->owns && !s->secret)
		return;
	if (s->kind == IDL_S_EXTERN) {
		s->ext->tlv_release(rec, map, fr, arg);
		return;
	}
	if (s->kind != IDL_S_RECORD) {
		release_union(s, rec, map, fr, arg);
		return;
	}
	for (uint32_t i = 0; i < s->nfields; i++) {
		const idl_field *f = &s->fields[i];
		switch (f->kind) {
		case IDL_K_OPTU8:
		case IDL_K_BYTES:
		case IDL_K_U16VEC:
		case IDL_K_U64VEC:
		case IDL_K_U32VEC: {
			uint8_t *p = ptrat(rec, f->off);
			// The pointer decides, not the count: a decoder stores the count before it allocates,
			// so a failed allocation leaves a count with a null pointer.
			if (p == nullptr)
				break;
			// The allocator would hand a secret to its next user.
			if (f->secret)
				wipe(p, f->kind == IDL_K_OPTU8 ? 1 : (uint64_t)vec_width(f->kind) * he32dec(rec + f->off + 4));
			fr(p, arg);
			break;
		}
		case IDL_K_NESTED:
			release(f->sub, rec + f->off, map ? map + f->map_off : nullptr,
			    fr, arg);
			break;
		case IDL_K_OPTREC: {
			uint8_t *p = ptrat(rec, f->off);
			if (p == nullptr)
				break;
			// The optional record is a block of its own, but its map is embedded in the parent's
			// at map_off, so no map is freed here.
			release(f->sub, p, map ? map + f->map_off : nullptr, fr, arg);
			fr(p, arg);
			break;
		}
		case IDL_K_RECARR:
			if (!f->sub->owns && !f->sub->secret)
				break;
			// Entries sit rec_size apart: with off 8 and rec_size 12, entry 2 starts at 32.
			for (uint32_t k = 0; k < f->count; k++)
				release(f->sub, rec + f->off + k * f->sub->rec_size,
				    map ? map + f->map_off + k * f->sub->map_size : nullptr,
				    fr, arg);
			break;
		case IDL_K_LIST:
		case IDL_K_PTRLIST:
			release_list(f, rec, map, fr, arg);
			break;
		default:
			break;
		}
		// Must follow the switch, which still needs the field's pointer and count.
		if (f->secret)
			wipe_field(f, rec);
	}
}

static bool holds(const idl_schema *s, const uint8_t *rec);

static bool holds_union(const idl_schema *s, const uint8_t *rec)
{
	const idl_member *m = find_member(s, he32dec(rec));
	if (m == nullptr || !m->schema->secret)
		return false;
	// An envelope's storage is read as a pointer whatever byref says.
	const uint8_t *mrec = m->byref || s->kind == IDL_S_ENVELOPE ? ptrat(rec, s->storage_off)
								  : rec + s->storage_off;
	return mrec != nullptr && holds(m->schema, mrec);
}

static bool holds(const idl_schema *s, const uint8_t *rec)
{
	if (!s->secret)
		return false;
	// The contents of a hand-written schema cannot be walked here, so its secret mark alone
	// decides.
	if (s->kind == IDL_S_EXTERN)
		return true;
	if (s->kind != IDL_S_RECORD)
		return holds_union(s, rec);
	for (uint32_t i = 0; i < s->nsecret_fields; i++) {
		const idl_field *f = &s->fields[s->secret_fields[i]];
		// The mark is enough: the value is not looked at, so an empty or zero secret field counts
		// too.
		if (f->secret)
			return true;
		switch (f->kind) {
		case IDL_K_NESTED:
			if (holds(f->sub, rec + f->off))
				return true;
			break;
		case IDL_K_OPTREC: {
			const uint8_t *p = ptrat(rec, f->off);
			if (p != nullptr && holds(f->sub, p))
				return true;
			break;
		}
		case IDL_K_RECARR:
			for (uint32_t k = 0; k < f->count; k++)
				if (holds(f->sub, rec + f->off + k * f->sub->rec_size))
					return true;
			break;
		case IDL_K_LIST:
		case IDL_K_PTRLIST: {
			const uint8_t *arr = ptrat(rec, f->off);
			// A null array makes the count zero, as a failed decode can leave a count without an
			// array.
			uint32_t count = arr != nullptr ? he32dec(rec + f->off + 4) : 0;
			for (uint32_t k = 0; k < count; k++) {
				const uint8_t *e = f->kind == IDL_K_PTRLIST ? ptrat(arr, 4 * k)
									    : arr + (uint64_t)k * f->sub->rec_size;
				if (e != nullptr && holds(f->sub, e))
					return true;
			}
			break;
		}
		default:
			break;
		}
	}
	return false;
}

}  // namespace idl

bool idl_holds_secret(const idl_schema *s, const void *rec)
{
	return rec != nullptr && idl::holds(s, (const uint8_t *)rec);
}

void idl_tlv_release(const idl_schema *s, void *rec, void *map, idl_free_fn fr,
    void *arg)
{
	// Without a free callback nothing is wiped either.
	if (rec == nullptr || fr == nullptr)
		return;
	idl::release(s, (uint8_t *)rec, (uint8_t *)map, fr, arg);
}

void idl_idr_release(const idl_schema *s, void *rec, idl_free_fn fr, void *arg)
{
	if (rec == nullptr || fr == nullptr)
		return;
	// Handled before the shared walk, which would call the extern's tlv_release instead.
	if (s->kind == IDL_S_EXTERN) {
		s->ext->idr_release(rec, fr, arg);
		return;
	}
	// This encoding has no maps; the null is passed down and every map step is skipped.
	idl::release(s, (uint8_t *)rec, nullptr, fr, arg);
}
