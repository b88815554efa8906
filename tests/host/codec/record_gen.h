/*
 * Fills a record by walking its schema, then walks the same schema over the sent and the decoded
 * record and reports the first difference. fill and diff recurse in parallel through records,
 * unions and extern schemas; whatever fill may leave out (a clear presence bit, a null pointer, a
 * selector without a member) has a matching rule in diff, so a change on one side usually needs
 * its twin on the other. All draws come from one seeded generator, so the same seed and sequence
 * of calls repeat the same choices. The arena may be reset only after diff has run, because the
 * records point into it.
 */
#ifndef _TESTS_HOST_CODEC_RECORD_GEN_H_
#define _TESTS_HOST_CODEC_RECORD_GEN_H_

// Records and presence maps of any schema, built at random from its
// descriptor, and the comparison of a decoded record with what was sent.
// Variable parts come from the low arena.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/libidl/idl_schema.h"
#include "sys/sys/endian.h"
#include "tests/host/codec/low_arena.h"

struct idl_registry_entry {
	const char *name;
	const idl_schema *schema;
};
extern const idl_registry_entry idl_registry[];
extern const uint32_t idl_registry_count;
// This descriptor is recognised by its address in fill_extern and diff; a copy of it would be
// handled as a plain byte string.
extern const idl_schema idl_schema_sockaddr_idl;
extern const idl_schema idl_schema_sockaddr_idl_int;

// Holds the arena by reference, so the arena must outlive it. Nothing here releases a block:
// records stay valid until the arena is reset or destroyed.
class record_gen {
public:
	record_gen(low_arena &a, uint32_t seed) : arena_(a), rng_(seed) {}

	// Fills rec (and map, when given) for schema s.
	void fill(const idl_schema *s, uint8_t *rec, uint8_t *map, unsigned depth = 0)
	{
		// The fill functions write only what they choose to set, so null pointers, zero counts and
		// selector 0 all come from this clearing.
		memset(rec, 0, s->rec_size);
		if (map != nullptr)
			memset(map, 0, s->map_size);
		if (s->kind == IDL_S_EXTERN)
			return fill_extern(s, rec, map, depth);
		if (s->kind != IDL_S_RECORD)
			return fill_union(s, rec, map, depth);
		for (uint32_t i = 0; i < s->nfields; i++) {
			const idl_field *f = &s->fields[i];
			// About three fields in four are marked present. Several flags can share a word, hence
			// the read-modify-write. The field is filled even when its bit stays clear, so diff
			// can tell that an unsent value did not come through.
			if (map != nullptr && coin(4) != 0)
				he32enc(map + f->flag_word, he32dec(map + f->flag_word) | f->flag_mask);
			fill_field(f, rec, map, depth);
		}
	}

	// Empty string when got is what an encoder and decoder must make of
	// (want, wmap); else where they differ.
	static std::string diff(const idl_schema *s, const uint8_t *want, const uint8_t *wmap,
	    const uint8_t *got, const std::string &path)
	{
		// Must precede the extern test below, which would read the address as one byte string.
		if (s == &idl_schema_sockaddr_idl) {
			// The address union travels; the rebuilt kernel address is
			// the adapter's own business.
			return diff_union(&idl_schema_sockaddr_idl_int, want, wmap, got, path);
		}
		if (s->kind == IDL_S_EXTERN) {
			// t_ext: one byte string.
			uint32_t n = he32dec(want + 4);
			// Lengths are compared before contents, so memcmp stays within both strings; with
			// length 0 neither pointer is followed.
			if (n != he32dec(got + 4))
				return path + " (length)";
			return n == 0 || memcmp(ptr(want), ptr(got), n) == 0 ? "" : path;
		}
		if (s->kind != IDL_S_RECORD)
			return diff_union(s, want, wmap, got, path);
		for (uint32_t i = 0; i < s->nfields; i++) {
			const idl_field *f = &s->fields[i];
			// Without a map every field counts as sent. The path grows by field id and index, so
			// ".3[1].7" is field 7 in element 1 of field 3.
			bool sent = wmap == nullptr || (he32dec(wmap + f->flag_word) & f->flag_mask);
			std::string d = diff_field(f, want, wmap, got, sent, path + "." + std::to_string(f->id));
			if (!d.empty())
				return d;
		}
		return "";
	}

private:
	low_arena &arena_;
	std::mt19937 rng_;

	// Turns a 32-bit word of a record back into a pointer; this works only for memory below 4 GiB,
	// which is why blocks come from low_arena.
	static uint8_t *ptr(const uint8_t *p) { return (uint8_t *)(uintptr_t)he32dec(p); }
	// Gives 0 to n - 1, so coin(3) is true about two times in three. n must not be 0, as it is the
	// divisor.
	uint32_t coin(uint32_t n) { return rng_() % n; }

	// Hands out a zeroed block and puts its address in *w, ready to be stored in a record. Callers
	// reuse one w, so each must store it before the next call. A size of 0 still takes one byte,
	// which gives an empty map or record a non-null address.
	uint8_t *low(uint32_t n, uint32_t *w)
	{
		uint8_t *p = (uint8_t *)arena_.alloc(n ? n : 1);
		memset(p, 0, n);
		*w = (uint32_t)(uintptr_t)p;
		return p;
	}

	void random_bytes(uint8_t *p, uint32_t n)
	{
		for (uint32_t i = 0; i < n; i++)
			p[i] = (uint8_t)rng_();
	}

	void fill_field(const idl_field *f, uint8_t *rec, uint8_t *map, unsigned depth)
	{
		uint8_t *fp = rec + f->off;
		uint32_t w;
		switch (f->kind) {
		case IDL_K_U8:
			random_bytes(fp, 1);
			break;
		case IDL_K_U16:
		case IDL_K_ANY16:
			random_bytes(fp, 2);
			break;
		case IDL_K_U32:
		case IDL_K_ANY32:
			random_bytes(fp, 4);
			break;
		case IDL_K_U64:
		case IDL_K_ANY64:
			random_bytes(fp, 8);
			break;
		case IDL_K_BYTEARR:
			random_bytes(fp, f->count);
			break;
		case IDL_K_BITS:
			// The bit helpers take the whole record and do their own addressing, so rec is passed,
			// not fp; map_off is here an argument to them, not an offset into map.
			idl_bits_set(rec, f->off, f->map_off, f->count, (uint32_t)rng_());
			break;
		case IDL_K_U32ARR:
			random_bytes(fp, 4 * f->count);
			break;
		case IDL_K_OPTU8:
			if (coin(3)) {
				random_bytes(low(1, &w), 1);
				he32enc(fp, w);
			}
			break;
		case IDL_K_BYTES:
		case IDL_K_U16VEC:
		case IDL_K_U32VEC:
		case IDL_K_U64VEC: {
			// Up to 12 elements. The pointer goes in the first word and the element count, not the
			// byte count, in the second: five 16-bit elements take 10 bytes and store 5. With none
			// the pointer stays null, which diff also demands of the decoded field.
			uint32_t n = coin(4) ? coin(13) : 0;
			uint32_t sz = (f->kind == IDL_K_BYTES ? 1 : f->kind == IDL_K_U16VEC ? 2 : f->kind == IDL_K_U64VEC ? 8 : 4) * n;
			if (n) {
				random_bytes(low(sz, &w), sz);
				he32enc(fp, w);
			}
			he32enc(fp + 4, n);
			break;
		}
		case IDL_K_NESTED:
			fill(f->sub, fp, map ? map + f->map_off : nullptr, depth + 1);
			break;
		case IDL_K_OPTREC:
			// The record lies behind a pointer, but its map is inline in the parent's. When no
			// record is made the presence bit may still be set, and diff treats that as a null
			// sent on purpose.
			if (coin(3)) {
				uint8_t *m = low(f->sub->rec_size, &w);
				he32enc(fp, w);
				fill(f->sub, m, map ? map + f->map_off : nullptr, depth + 1);
			}
			break;
		case IDL_K_RECARR:
			for (uint32_t i = 0; i < f->count; i++)
				fill(f->sub, fp + i * f->sub->rec_size,
				    map ? map + f->map_off + i * f->sub->map_size : nullptr, depth + 1);
			break;
		case IDL_K_LIST:
		case IDL_K_PTRLIST: {
			// Lists are empty from depth 4 on, which bounds schemas that contain themselves
			// through lists.
			uint32_t n = depth < 4 ? coin(4) : 0;
			if (n == 0)
				break;
			const idl_schema *es = f->sub;
			uint8_t *maps = nullptr;
			// Unlike a nested record's map, the maps of list elements sit in a block of their own,
			// reached through a word in the parent's map. Half the lists get none, and then every
			// field of each element counts as sent.
			if (map != nullptr && coin(2)) {
				maps = low(n * es->map_size, &w);
				he32enc(map + f->map_off, w);
			}
			// A pointer list is an array of 4-byte words, each leading to its own element block; a
			// plain list holds the elements end to end.
			uint32_t esz = f->kind == IDL_K_PTRLIST ? 4 : es->rec_size;
			uint8_t *arr = low(n * esz, &w);
			he32enc(fp, w);
			he32enc(fp + 4, n);
			for (uint32_t i = 0; i < n; i++) {
				uint8_t *e;
				if (f->kind == IDL_K_PTRLIST) {
					e = low(es->rec_size, &w);
					he32enc(arr + 4 * i, w);
				} else {
					e = arr + i * es->rec_size;
				}
				fill(es, e, maps ? maps + i * es->map_size : nullptr, depth + 1);
			}
			break;
		}
		}
	}

	void fill_union(const idl_schema *s, uint8_t *rec, uint8_t *map, unsigned depth)
	{
		if (s->nmembers == 0 || coin(8) == 0) {
			he32enc(rec, 0x7fff0000 + coin(100));    // names no member
			return;
		}
		const idl_member *m = &s->members[coin(s->nmembers)];
		he32enc(rec, m->sel);
		// A member held in place uses the union's own map. One held by reference gets a separate
		// map, or none, through the first word of the union's map.
		if (!m->byref) {
			fill(m->schema, rec + s->storage_off, map, depth + 1);
			return;
		}
		uint32_t w;
		uint8_t *mrec = low(m->schema->rec_size, &w);
		he32enc(rec + s->storage_off, w);
		uint8_t *mmap = nullptr;
		if (map != nullptr && coin(2)) {
			mmap = low(m->schema->map_size, &w);
			he32enc(map, w);
		}
		fill(m->schema, mrec, mmap, depth + 1);
	}

	// A socket address as a daemon sends it: generic with a sound length
	// byte, or link-level with lengths that fit its data and at most one
	// extra-information item; every field present.
	void fill_sockaddr(uint8_t *rec, uint8_t *map, unsigned depth)
	{
		uint32_t w;
		// Kind 2 matches neither branch and leaves an all-zero address: selector 0, null pointer,
		// length 0.
		uint32_t kind = coin(3);
		if (kind == 0) {
			uint32_t n = 2 + coin(15);
			uint8_t *a = low(n, &w);
			random_bytes(a, n);
			a[0] = (uint8_t)n;
			a[1] = 2;
			he32enc(rec + 4, w);
			he32enc(rec + 8, n);
		} else if (kind == 1) {
			he32enc(rec, 1);
			uint8_t *dl = rec + 4;
			dl[0] = 18;
			random_bytes(dl + 4, 4);
			dl[8] = (uint8_t)coin(100);   // a VLAN unit's address is padded
			uint32_t nl = coin(8), al = coin(8), sl = coin(8);
			dl[9] = (uint8_t)nl;
			dl[10] = (uint8_t)al;
			dl[11] = (uint8_t)sl;
			// The three lengths must add up to the data length: 3, 6 and 0 give 9 bytes. Each is
			// at most 7, so the total never passes 21.
			uint32_t n = nl + al + sl;
			if (n) {
				random_bytes(low(n, &w), n);
				he32enc(dl + 12, w);
			}
			he32enc(dl + 16, n);
			// Found by position in the tables: reordering the union's members or this member's
			// fields breaks the lookup.
			const idl_schema *info = idl_schema_sockaddr_idl_int.members[1].schema->fields[7].sub;
			if (coin(2)) {
				// Members the kernel address can hold (an item naming
				// none would not come back); replication records come
				// as the kernel keeps them, three behind a VC's options.
				// (A VLAN block comes back padded: the kernel tests
				// cover it.)
				const idl_member *m;
				do
					m = &info->members[coin(info->nmembers)];
				while (m->sel == 6);
				// Selector 18 makes four items: item 0 is selector 11, items 1 to 3 are selector
				// 18. Any other selector makes one item.
				uint32_t n = m->sel == 18 ? 4 : 1;
				uint8_t *it = low(n * info->rec_size, &w);
				for (uint32_t i = 0; i < n; i++) {
					const idl_member *e = m->sel == 18 && i == 0 ? member(info, 11) : m;
					uint8_t *er = it + i * info->rec_size;
					he32enc(er, e->sel);
					fill(e->schema, er + info->storage_off, nullptr, depth + 1);
					// An LACP option's port string has no room there.
					if (e->sel == 15) {
						// Also found by position: the last field inside the member's second field.
						// It is cleared after fill, which may have set its pointer and length
						// words.
						const idl_field *port = &e->schema->fields[1];
						const idl_field *str = &port->sub->fields[port->sub->nfields - 1];
						memset(er + info->storage_off + port->off + str->off, 0, 8);
					}
				}
				he32enc(dl + 20, w);
				he32enc(dl + 24, n);
			}
		}
		if (map != nullptr) {
			memset(map, 0xFF, 12);
			he32enc(map + 12, 0);
		}
	}

	void fill_extern(const idl_schema *s, uint8_t *rec, uint8_t *map, unsigned depth)
	{
		if (s == &idl_schema_sockaddr_idl)
			return fill_sockaddr(rec, map, depth);
		// The only hand-written test schema holds one byte string.
		uint32_t w;
		uint32_t n = coin(6);
		if (n) {
			random_bytes(low(n, &w), n);
			he32enc(rec, w);
		}
		he32enc(rec + 4, n);
		if (map != nullptr)
			he32enc(map, 1);
	}

	static bool all_zero(const uint8_t *p, uint32_t n)
	{
		for (uint32_t i = 0; i < n; i++)
			if (p[i])
				return false;
		return true;
	}

	static std::string diff_field(const idl_field *f, const uint8_t *want, const uint8_t *wmap,
	    const uint8_t *got, bool sent, const std::string &path)
	{
		const uint8_t *wp = want + f->off, *gp = got + f->off;
		uint32_t n;
		switch (f->kind) {
		case IDL_K_U8:
		case IDL_K_U16:
		case IDL_K_U32:
		case IDL_K_U64:
		case IDL_K_ANY16:
		case IDL_K_ANY32:
		case IDL_K_ANY64:
		case IDL_K_BYTEARR:
		case IDL_K_U32ARR:
			n = (f->kind == IDL_K_U8) ? 1 : (f->kind == IDL_K_U16 || f->kind == IDL_K_ANY16) ? 2 :
			    (f->kind == IDL_K_U32 || f->kind == IDL_K_ANY32) ? 4 :
			    f->kind == IDL_K_BYTEARR ? f->count : f->kind == IDL_K_U32ARR ? 4 * f->count : 8;
			// An unsent field must arrive as zeros, whatever the sender's record holds in it.
			if (sent ? memcmp(wp, gp, n) != 0 : !all_zero(gp, n))
				return path;
			return "";
		case IDL_K_BITS: {
			uint32_t a = idl_bits_get(want, f->off, f->map_off, f->count);
			uint32_t b = idl_bits_get(got, f->off, f->map_off, f->count);
			return (sent ? a == b : b == 0) ? "" : path;
		}
		case IDL_K_OPTU8: {
			const uint8_t *a = ptr(wp), *b = ptr(gp);
			// IDR always allocates: a sender's null arrives as a 0.
			if (!sent || a == nullptr)
				return b == nullptr || *b == 0 ? "" : path;
			return b != nullptr && *a == *b ? "" : path;
		}
		case IDL_K_BYTES:
		case IDL_K_U16VEC:
		case IDL_K_U32VEC:
		case IDL_K_U64VEC: {
			uint32_t wn = sent ? he32dec(wp + 4) : 0, gn = he32dec(gp + 4);
			if (wn != gn)
				return path + " (length)";
			n = (f->kind == IDL_K_BYTES ? 1 : f->kind == IDL_K_U16VEC ? 2 : f->kind == IDL_K_U64VEC ? 8 : 4) * wn;
			if (n == 0)
				return ptr(gp) == nullptr ? "" : path;
			return memcmp(ptr(wp), ptr(gp), n) == 0 ? "" : path;
		}
		case IDL_K_OPTREC: {
			const uint8_t *a = ptr(wp), *b = ptr(gp);
			// IDR always makes the member: a sender's none arrives as zeros.
			if (!sent || a == nullptr) {
				if (b == nullptr)
					return "";
				// The decoded record may hold pointers to further empty members, so a plain byte
				// test for zero would be too strict. Comparing it with a zero record and no map
				// applies the null rules at each level.
				std::vector<uint8_t> zero(f->sub->rec_size);
				return diff(f->sub, zero.data(), nullptr, b, path + ".zero");
			}
			if (b == nullptr)
				return path + " (none)";
			return diff(f->sub, a, wmap ? wmap + f->map_off : nullptr, b, path + ".opt");
		}
		case IDL_K_NESTED:
		case IDL_K_RECARR: {
			uint32_t cnt = f->kind == IDL_K_NESTED ? 1 : f->count;
			for (uint32_t i = 0; i < cnt; i++) {
				const uint8_t *we = wp + i * f->sub->rec_size, *ge = gp + i * f->sub->rec_size;
				if (!sent) {
					if (!all_zero(ge, f->sub->rec_size))
						return path;
					continue;
				}
				std::string d = diff(f->sub, we,
				    wmap ? wmap + f->map_off + i * f->sub->map_size : nullptr, ge,
				    path + "[" + std::to_string(i) + "]");
				if (!d.empty())
					return d;
			}
			return "";
		}
		case IDL_K_LIST:
		case IDL_K_PTRLIST: {
			// A null array counts as empty whatever its count word says. Equal counts are needed
			// before the loop indexes both arrays.
			uint32_t wn = sent && ptr(wp) ? he32dec(wp + 4) : 0, gn = he32dec(gp + 4);
			if (wn != gn)
				return path + " (count)";
			const idl_schema *es = f->sub;
			const uint8_t *maps = wmap ? ptr(wmap + f->map_off) : nullptr;
			for (uint32_t i = 0; i < wn; i++) {
				const uint8_t *we, *ge;
				if (f->kind == IDL_K_PTRLIST) {
					we = ptr(ptr(wp) + 4 * i);
					ge = ptr(ptr(gp) + 4 * i);
				} else {
					we = ptr(wp) + i * es->rec_size;
					ge = ptr(gp) + i * es->rec_size;
				}
				std::string d = diff(es, we, maps ? maps + i * es->map_size : nullptr, ge,
				    path + "[" + std::to_string(i) + "]");
				if (!d.empty())
					return d;
			}
			return "";
		}
		}
		return "";
	}

	// Returns the first member with this selector, or null when the union has none.
	static const idl_member *member(const idl_schema *s, uint32_t sel)
	{
		for (uint32_t i = 0; i < s->nmembers; i++)
			if (s->members[i].sel == sel)
				return &s->members[i];
		return nullptr;
	}

	static std::string diff_union(const idl_schema *s, const uint8_t *want, const uint8_t *wmap,
	    const uint8_t *got, const std::string &path)
	{
		if (he32dec(want) != he32dec(got))
			return path + " (selector)";
		const idl_member *m = member(s, he32dec(want));
		// Both selectors agree but name no member, so there is no content to compare.
		if (m == nullptr)
			return "";
		if (!m->byref)
			return diff(m->schema, want + s->storage_off, wmap, got + s->storage_off, path + ".u");
		const uint8_t *wm = ptr(want + s->storage_off), *gm = ptr(got + s->storage_off);
		if (wm == nullptr) {
			// A null member travels as a bare header: TLV decodes it to an
			// empty member, IDR refuses it (never generated for IDR).
			return gm == nullptr || all_zero(gm, m->schema->rec_size) ? "" : path + ".ref";
		}
		if (gm == nullptr)
			return path + ".ref (missing)";
		return diff(m->schema, wm, wmap ? ptr(wmap) : nullptr, gm, path + ".ref");
	}
};

#endif
