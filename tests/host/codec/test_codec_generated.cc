// The generated codecs against the generic ones on input no encoder
// writes: both must give the same result and leave the same record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "schema/pktinject.h"
#include "schema/primitives.h"
#include "schema/info.h"
#include "schema/rtbmsg.h"
#include "schema/rtsmsg.h"
#include "tests/host/codec/codec_util.h"
#include "tests/host/codec/record_gen.h"

namespace {

// Byte patterns that read as overlong lengths and counts, ids and
// selectors naming nothing, heads cut short and values of every width.
std::vector<uint8_t> pattern(unsigned kind, uint32_t len)
{
	std::vector<uint8_t> v(len);
	for (uint32_t i = 0; i < len; i++) {
		switch (kind) {
		case 0: v[i] = 0xFF; break;
		case 1: v[i] = 0; break;
		case 2: v[i] = (uint8_t)i; break;
		case 3: v[i] = (i % 4 == 0) ? 1 : 0; break;    // words of 1
		case 4: v[i] = (i % 8 == 4) ? (uint8_t)(i & 0x1F) : (i % 8 == 0 ? 2 : 0); break;
		default: v[i] = (uint8_t)(i * 37 + 11); break;
		}
	}
	return v;
}

TEST(GeneratedCodecs, OddInputsAgreeWithTheGenericCodecs)
{
	low_arena arena;
	for (uint32_t k = 0; k < idl_registry_count; k++) {
		const idl_schema *s = idl_registry[k].schema;
		for (gv_form form : { GV_TLV, GV_IDR })
			for (bool with_map : { false, true }) {
				if (form == GV_IDR && with_map)
					continue;
				for (unsigned kind = 0; kind < 6; kind++)
					for (uint32_t len : { 0u, 1u, 3u, 4u, 7u, 8u, 12u, 13u, 16u, 20u, 64u, 255u }) {
						arena.reset();
						std::vector<uint8_t> in = pattern(kind, len);
						expect_decoders_agree(s, form, in.data(), len, with_map, &arena,
						    std::string(s->name) + (form == GV_TLV ? " tlv" : " idr") +
							(with_map ? " map" : "") + " pattern " + std::to_string(kind) +
							" len " + std::to_string(len));
					}
			}
	}
}

// The top-level elements of a record's TLV encoding, [offset, end) each
// with its padding.
std::vector<std::pair<uint32_t, uint32_t>> tlv_elements(const idl_schema *s, const std::vector<uint8_t> &w)
{
	std::vector<std::pair<uint32_t, uint32_t>> out;
	for (uint32_t p = 0; p + 8 <= w.size();) {
		uint32_t n = s->netorder ? be32dec(w.data() + p + 4) : he32dec(w.data() + p + 4);
		uint32_t e = (p + 8 + n + 3) & ~3u;
		if (e > w.size())
			e = (uint32_t)w.size();
		out.push_back({ p, e });
		p = e;
	}
	return out;
}

// Every record's encoding with its elements taken out of declaration
// order: the first missing, the first moved to the end, all reversed,
// the first repeated at the end, every other one missing. The generated
// decoders read in-order fields straight and hand the rest to a search
// by id; the two must meet where the generic decoder is, with a map and
// without.
TEST(GeneratedCodecs, ElementsOutOfOrderAgreeWithTheGenericCodecs)
{
	low_arena arena;
	for (uint32_t k = 0; k < idl_registry_count; k++) {
		const idl_schema *s = idl_registry[k].schema;
		if (s->kind != IDL_S_RECORD || s->compact)
			continue;
		for (uint32_t seed = 1; seed <= 3; seed++) {
			arena.reset();
			record_gen gen(arena, seed * 7919 + k);
			any_record r(s);
			gen.fill(s, (uint8_t *)r.rec(), nullptr);
			uint32_t n = idl_tlv_encode_generic(s, r.rec(), nullptr, nullptr, 0);
			std::vector<uint8_t> w(n);
			ASSERT_EQ(idl_tlv_encode_generic(s, r.rec(), nullptr, w.data(), n), n) << s->name;
			auto el = tlv_elements(s, w);
			if (el.size() < 2)
				continue;
			auto take = [&](const std::vector<size_t> &order) {
				std::vector<uint8_t> v;
				for (size_t i : order)
					v.insert(v.end(), w.begin() + el[i].first, w.begin() + el[i].second);
				return v;
			};
			std::vector<std::vector<size_t>> orders(5);
			for (size_t i = 0; i < el.size(); i++) {
				if (i > 0)
					orders[0].push_back(i);
				if (i > 0)
					orders[1].push_back(i);
				orders[2].insert(orders[2].begin(), i);
				orders[3].push_back(i);
				if (i % 2 == 1)
					orders[4].push_back(i);
			}
			orders[1].push_back(0);
			orders[3].push_back(0);
			for (size_t o = 0; o < orders.size(); o++) {
				std::vector<uint8_t> v = take(orders[o]);
				for (bool with_map : { false, true })
					expect_decoders_agree(s, GV_TLV, v.data(), (uint32_t)v.size(), with_map, &arena,
					    std::string(s->name) + " order " + std::to_string(o) + " seed " +
						std::to_string(seed) + (with_map ? " map" : ""));
			}
			codec_release(s, GV_TLV, r.rec(), nullptr, &arena);
		}
	}
}

// An entry of a union list whose selector names no member takes the
// length its head gives, a multiple of 4 or not, and the field after the
// list starts right behind it: the image of the table message's attribute
// list with one such entry of one byte, then the one-byte presence word
// and the discard next hop on the next 4-byte boundary.
TEST(GeneratedCodecs, AFieldBehindAUnionOfNoMemberStartsWhereItEnds)
{
	low_arena arena;
	rtb_msg_rec r = {};
	rttable_tlvs_rec *la = (rttable_tlvs_rec *)arena.alloc(sizeof(rttable_tlvs_rec));
	ASSERT_NE(la, nullptr);
	memset(la, 0, sizeof(*la));
	la->sel = 0x7777;
	ASSERT_TRUE(r.rtbm_attrs.ptr.set(la));
	r.rtbm_attrs.count = 1;
	r.rtbm_attrs_present = 0x5C;
	r.rtbm_discard_nh.index = 0x01020304;
	uint32_t n = idl_idr_encode_generic(&idl_schema_rtb_msg, &r, nullptr, 0);
	std::vector<uint8_t> img(n);
	ASSERT_EQ(idl_idr_encode_generic(&idl_schema_rtb_msg, &r, img.data(), n), n);
	// The entry's head is the 12 bytes before the presence word; give its
	// member one byte.
	uint32_t at = 0;
	for (uint32_t i = 0; i + 12 <= n; i += 4)
		if (he32dec(img.data() + i + 8) == 0x7777)
			at = i;
	ASSERT_NE(at, 0u);
	img[at + 4] = 1;
	img.insert(img.begin() + at + 12, 0xAB);
	// The presence byte now at at + 13, two bytes of padding before the
	// next hop at at + 16.
	ASSERT_EQ(img[at + 13], 0x5C);
	img.erase(img.begin() + at + 14);
	ASSERT_EQ(img.size(), n);
	ASSERT_EQ(he32dec(img.data() + at + 16), 0x01020304u);
	// Bytes after the image, as in a longer message, are not consumed.
	img.resize(n + 8, 0xEE);
	any_record got(&idl_schema_rtb_msg);
	EXPECT_EQ(idl_idr_decode(&idl_schema_rtb_msg, got.rec(), img.data(), n + 8, low_arena::alloc_cb, &arena),
	    (int32_t)n);
	const rtb_msg_rec *g = (const rtb_msg_rec *)got.rec();
	EXPECT_EQ(g->rtbm_attrs_present, 0x5C);
	EXPECT_EQ(g->rtbm_discard_nh.index, 0x01020304u);
	EXPECT_EQ(expect_decoders_agree(&idl_schema_rtb_msg, GV_IDR, img.data(), n + 8, false, &arena, "rtb_msg"),
	    (int32_t)n);
	idl_idr_release(&idl_schema_rtb_msg, got.rec(), low_arena::free_cb, &arena);
	arena.release(la);
	EXPECT_EQ(arena.live(), 0u);
}

// A record of fixed fields with optional bytes among them, decoded from its
// image with the memory for the first or the second refused: the fields
// before the refusal are there, the rest zero, as the generic decoder
// leaves them.
TEST(GeneratedCodecs, FieldsAfterARefusedOptionalByteAreZero)
{
	const idl_schema *s = &idl_schema_rts_pktinject_tx_params;
	const uint8_t img[16] = { 7, 8, 0, 0, 0x11, 0x22, 0x33, 0x44, 9, 0, 0, 0, 0x55, 0x66, 0x77, 0x88 };
	low_arena arena;
	for (unsigned refuse : { 1u, 2u }) {
		any_record a(s), b(s);
		arena.fail_at(refuse);
		EXPECT_EQ(idl_idr_decode(s, a.rec(), img, sizeof(img), low_arena::alloc_cb, &arena), IDL_ENOMEM);
		arena.fail_at(refuse);
		EXPECT_EQ(idl_idr_decode_generic(s, b.rec(), img, sizeof(img), low_arena::alloc_cb, &arena), IDL_ENOMEM);
		arena.fail_at(0);
		const auto *ra = (const rts_pktinject_tx_params_rec *)a.rec();
		const auto *rb = (const rts_pktinject_tx_params_rec *)b.rec();
		EXPECT_EQ(ra->p1, 7);
		EXPECT_EQ(ra->p3, refuse == 1 ? 0u : 0x44332211u);
		EXPECT_EQ(ra->p5, 0u);
		EXPECT_EQ(refuse == 1 ? ra->p2.addr : ra->p4.addr, 0u);
		// Byte for byte but the pointer the second decode allocated.
		EXPECT_EQ(memcmp(ra, rb, 4), 0);
		EXPECT_EQ(memcmp(&ra->p3, &rb->p3, sizeof(*ra) - offsetof(rts_pktinject_tx_params_rec, p3)), 0);
		codec_release(s, GV_IDR, a.rec(), nullptr, &arena);
		codec_release(s, GV_IDR, b.rec(), nullptr, &arena);
	}
	EXPECT_EQ(arena.live(), 0u);
}

// A list of union entries decoded into blocks full of stale bytes, as the
// routing socket's reused message storage hands them out: the decoders
// write what each member needs, the rest of an entry is never read, and a
// release hands back exactly the blocks the decode took.
struct stale_arena {
	low_arena a;
	static void *alloc(uint32_t n, void *arg)
	{
		void *p = low_arena::alloc_cb(n, &((stale_arena *)arg)->a);
		if (p != nullptr)
			memset(p, 0xA5, n);
		return p;
	}
};

TEST(GeneratedCodecs, UnionEntriesOfAListDecodeIntoStaleMemory)
{
	const idl_schema *s = &idl_schema_t_all;
	low_arena build;
	auto *ents = (t_union_rec *)build.alloc(4 * sizeof(t_union_rec));
	auto *list = (idl_ptr<t_union_rec> *)build.alloc(4 * sizeof(idl_ptr<t_union_rec>));
	auto *by = (t_bytes_rec *)build.alloc(sizeof(t_bytes_rec));
	auto *bytes = (uint8_t *)build.alloc(3);
	memset(ents, 0, 4 * sizeof(t_union_rec));
	ents[0].sel = 1;
	ents[0].u.idx.index = 7;
	ents[1].sel = 2;
	ents[1].u.t_two32 = { 3, 4 };
	memcpy(bytes, "abc", 3);
	by->b.ptr.set(bytes);
	by->b.len = 3;
	ents[2].sel = 3;
	ents[2].u.t_bytes.set(by);
	ents[3].sel = 99;       // names no member
	for (int i = 0; i < 4; i++)
		list[i].set(&ents[i]);
	std::vector<uint64_t> src(s->rec_size / 8 + 1, 0);
	auto *r = (t_all_rec *)src.data();
	r->t.ptr.set(list);
	r->t.count = 4;
	r->u.sel = IDL_NO_MEMBER;
	for (gv_form form : { GV_TLV, GV_IDR })
		for (bool with_map : { false, true }) {
			if (form == GV_IDR && with_map)
				continue;
			SCOPED_TRACE(std::string(form == GV_TLV ? "tlv" : "idr") + (with_map ? " map" : ""));
			uint32_t n = codec_encode(s, form, r, nullptr, nullptr, 0);
			std::vector<uint8_t> wire(n), again(n);
			ASSERT_EQ(codec_encode(s, form, r, nullptr, wire.data(), n), n);
			stale_arena arena;
			any_record out(s);
			void *map = with_map ? out.map() : nullptr;
			int32_t got = form == GV_TLV ?
			    idl_tlv_decode(s, out.rec(), map, wire.data(), n, stale_arena::alloc, &arena) :
			    idl_idr_decode(s, out.rec(), wire.data(), n, stale_arena::alloc, &arena);
			ASSERT_EQ(got, (int32_t)n);
			const auto *o = (const t_all_rec *)out.rec();
			ASSERT_EQ(o->t.count, 4u);
			EXPECT_EQ(o->t.ptr.get()[0].get()->u.idx.index, 7u);
			EXPECT_EQ(o->t.ptr.get()[1].get()->u.t_two32.b, 4u);
			EXPECT_EQ(memcmp(o->t.ptr.get()[2].get()->u.t_bytes.get()->b.ptr.get(), "abc", 3), 0);
			EXPECT_EQ(o->t.ptr.get()[3].get()->sel, 99u);
			EXPECT_EQ(codec_encode(s, form, out.rec(), map, again.data(), n), n);
			EXPECT_EQ(again, wire);
			codec_release(s, form, out.rec(), map, &arena.a);
			EXPECT_EQ(arena.a.live(), 0u);
		}
}

// The envelope daemons send most: a header whose info list holds two
// indexes, a mesh-group index and opcode lists, one item by pointer each.
rts_msg_rec info_envelope(low_arena &a, uint32_t items)
{
	auto *base = (rts_base_rec *)a.alloc(sizeof(rts_base_rec));
	memset(base, 0, sizeof(*base));
	base->hdr.version = 98;
	base->hdr.seq = 12345;
	auto *list = (idl_ptr<rts_msg_info_rec> *)a.alloc(4 * items);
	const uint32_t sels[] = { 0x05e, 0x117, 0x0d0, 0x001, 0x020 };
	for (uint32_t i = 0; i < items; i++) {
		auto *it = (rts_msg_info_rec *)a.alloc(sizeof(rts_msg_info_rec));
		memset(it, 0, sizeof(*it));
		it->sel = sels[i % 5];
		if (i % 5 < 2) {
			it->u.ifl_idx.index = 1000 + i;
		} else if (i % 5 == 2) {
			it->u.mesh_gidx_idl.index = 7;
		} else {
			auto *ops = (iftlv_opcode_rec *)a.alloc(3 * sizeof(iftlv_opcode_rec));
			for (uint16_t k = 0; k < 3; k++)
				ops[k] = { (uint16_t)(k + 1), (uint16_t)(100 * i + k) };
			it->u.if_opcode.entries.ptr.set(ops);
			it->u.if_opcode.entries.count = 3;
		}
		list[i].set(it);
	}
	base->hdr.info.ptr.set(list);
	base->hdr.info.count = items;
	rts_msg_rec m = {};
	m.rts_msg_type = 0;
	m.member.set(base);
	return m;
}

// The info list of an envelope decoded into an arena takes its items in one
// pass. With every shape of item the pass must stop at (an element of
// another id, an item whose member runs short or past its element, one of
// no known member, one cut by the input), with and without a map, and into
// arenas of every room from none to plenty (the rest spilling to their
// callback): the generic decoder's result and, decoded, its encoding. A
// decode that fails leaves no item pointer that a release could not read.
TEST(GeneratedCodecs, AnInfoListIntoAnArenaAgreesWithTheGenericCodecs)
{
	const idl_schema *s = &idl_schema_rts_msg;
	struct shape {
		const char *what;
		uint32_t items;
		int item;       // the item changed (-1: none)
		int word;       // its word changed: 0 id, 1 length, 3 member length, 4 selector
		uint32_t add;
	};
	const shape shapes[] = {
		{ "one item", 1, -1, 0, 0 },
		{ "five items", 5, -1, 0, 0 },
		{ "eleven items", 11, -1, 0, 0 },
		{ "the second of another id", 5, 1, 0, 1 },
		{ "the last of another id", 5, 4, 0, 1 },
		{ "the third's member longer than its element", 5, 2, 3, 4 },
		{ "the fourth's member shorter", 5, 3, 3, 0xFFFFFFF8u },
		{ "the second of no known member", 5, 1, 4, 0x7F000000u },
		{ "the last past the input", 5, 4, 1, 64 },
		{ "the first past the input", 3, 0, 1, 4096 },
	};
	low_arena build, ref_mem, spill;
	static low_arena region(1u << 20);
	uint8_t *room = (uint8_t *)region.alloc(64 * 1024);
	const uint32_t rooms[] = { 0, 8, 48, 96, 160, 240, 320, 480, 720, 64 * 1024 };
	for (const shape &sh : shapes)
		for (bool with_map : { false, true }) {
			build.reset();
			rts_msg_rec m = info_envelope(build, sh.items);
			uint32_t n = idl_tlv_encode_generic(s, &m, nullptr, nullptr, 0);
			std::vector<uint8_t> in(n);
			ASSERT_EQ(idl_tlv_encode_generic(s, &m, nullptr, in.data(), n), n);
			// Items follow the envelope's head, the header's element and
			// its ten fields.
			if (sh.item >= 0) {
				uint32_t p = 12 + 8 + 120;
				for (int i = 0; i < sh.item; i++) {
					uint32_t len;
					memcpy(&len, &in[p + 4], 4);
					p = (p + 8 + len + 3) & ~3u;
				}
				uint32_t w;
				memcpy(&w, &in[p + 4 * sh.word], 4);
				w += sh.add;
				memcpy(&in[p + 4 * sh.word], &w, 4);
			}
			for (uint32_t size : rooms) {
				SCOPED_TRACE(std::string(sh.what) + (with_map ? " map" : "") + " room " + std::to_string(size));
				ref_mem.reset();
				spill.reset();
				any_record ref(s), got(s);
				void *rm = with_map ? ref.map() : nullptr, *gm = with_map ? got.map() : nullptr;
				int32_t rr = idl_tlv_decode_generic(s, ref.rec(), rm, in.data(), n, low_arena::alloc_cb, &ref_mem);
				memset(room, 0xA5, 64 * 1024);
				idl_arena a = { room, 0, size, low_arena::alloc_cb, &spill };
				int32_t rg = idl_tlv_decode(s, got.rec(), gm, in.data(), n, idl_arena_alloc, &a);
				ASSERT_EQ(rg, rr) << hex(in.data(), n);
				if (rr >= 0) {
					uint32_t en = codec_encode_generic(s, GV_TLV, ref.rec(), rm, nullptr, 0);
					std::vector<uint8_t> er(en), eg(en);
					codec_encode_generic(s, GV_TLV, ref.rec(), rm, er.data(), en);
					EXPECT_EQ(codec_encode_generic(s, GV_TLV, got.rec(), gm, eg.data(), en), en);
					EXPECT_EQ(eg, er);
				}
				// Every block a release hands back is the arena's or its
				// callback's.
				struct owners {
					uint8_t *lo, *hi;
					low_arena *more;
					unsigned stray;
				} o = { room, room + size, &spill, 0 };
				idl_tlv_release(s, got.rec(), gm, [](void *p, void *arg) {
					auto *w = (owners *)arg;
					if (!((uint8_t *)p >= w->lo && (uint8_t *)p < w->hi) && !w->more->owns(p))
						w->stray++;
				}, &o);
				EXPECT_EQ(o.stray, 0u);
				codec_release(s, GV_TLV, ref.rec(), rm, &ref_mem);
				EXPECT_EQ(ref_mem.live(), 0u);
			}
		}
}

// A record that is one list of fixed entries (an opcode list) takes its
// encoders' bytes in one pass. That pass and every shape it does not take
// (an entry of another length or inner head, bytes left over, another
// element after the entries, a cut entry) must give what the generic
// decoder gives: with and without a map, with each allocation refused in
// turn, and into an arena with room and with too little (spilling to its
// callback).
TEST(GeneratedCodecs, AListRecordInItsEncodersFormAgreesWithTheGenericCodecs)
{
	const idl_schema *s = &idl_schema_if_opcode;
	struct shape {
		const char *what;
		uint32_t entries;
		int change;             // byte to change (-1: none)
		int extra;              // words added at the end
	};
	const shape shapes[] = {
		{ "one entry", 1, -1, 0 },
		{ "five entries", 5, -1, 0 },
		{ "an inner head of another field", 3, 32 + 8, 0 },
		{ "an entry of another length", 2, 32 + 4, 0 },
		{ "the list of another id", 2, 0, 0 },
		{ "a word left over", 4, -1, 1 },
		{ "an element after the entries", 2, -1, 3 },
	};
	low_arena build;
	for (const shape &sh : shapes)
		for (bool with_map : { false, true })
			for (unsigned refuse = 0; refuse <= 3; refuse++) {
				SCOPED_TRACE(std::string(sh.what) + (with_map ? " map" : "") + " refusing " + std::to_string(refuse));
				build.reset();
				auto *ops = (iftlv_opcode_rec *)build.alloc(8 * sizeof(iftlv_opcode_rec));
				for (uint32_t k = 0; k < sh.entries; k++)
					ops[k] = { (uint16_t)(k + 1), (uint16_t)(0x100 + k) };
				if_opcode_rec r = {};
				r.entries.ptr.set(ops);
				r.entries.count = sh.entries;
				uint32_t n = idl_tlv_encode_generic(s, &r, nullptr, nullptr, 0);
				std::vector<uint8_t> in(n + 4 * sh.extra, 0);
				ASSERT_EQ(idl_tlv_encode_generic(s, &r, nullptr, in.data(), n), n);
				if (sh.change >= 0)
					in[sh.change] ^= 0x01;
				if (sh.extra == 3) {    // element 9 of one word
					in[n] = 9;
					in[n + 4] = 4;
				}
				uint32_t len = (uint32_t)in.size();
				low_arena a;
				any_record g(s), ref(s), ar(s), sp(s);
				void *gm = with_map ? g.map() : nullptr, *rm = with_map ? ref.map() : nullptr;
				a.fail_at(refuse);
				int32_t rg = idl_tlv_decode(s, g.rec(), gm, in.data(), len, low_arena::alloc_cb, &a);
				a.fail_at(refuse);
				int32_t rr = idl_tlv_decode_generic(s, ref.rec(), rm, in.data(), len, low_arena::alloc_cb, &a);
				a.fail_at(0);
				ASSERT_EQ(rg, rr) << hex(in.data(), len);
				// Unrefused: into an arena with room, and one with 8 bytes
				// that spills to its callback.
				void *am = with_map ? ar.map() : nullptr, *sm = with_map ? sp.map() : nullptr;
				if (refuse == 0) {
					static low_arena spill;
					spill.reset();
					auto *room = (uint8_t *)spill.alloc(512), *few = (uint8_t *)spill.alloc(8);
					memset(room, 0xA5, 512);
					memset(few, 0xA5, 8);
					idl_arena big = { room, 0, 512, nullptr, nullptr };
					idl_arena small = { few, 0, 8, low_arena::alloc_cb, &spill };
					EXPECT_EQ(idl_tlv_decode(s, ar.rec(), am, in.data(), len, idl_arena_alloc, &big), rr);
					EXPECT_EQ(idl_tlv_decode(s, sp.rec(), sm, in.data(), len, idl_arena_alloc, &small), rr);
					if (rr >= 0) {
						uint32_t en = codec_encode_generic(s, GV_TLV, ref.rec(), rm, nullptr, 0);
						std::vector<uint8_t> er(en), ea(en), es(en);
						codec_encode_generic(s, GV_TLV, ref.rec(), rm, er.data(), en);
						EXPECT_EQ(codec_encode_generic(s, GV_TLV, sp.rec(), sm, es.data(), en), en);
						EXPECT_EQ(es, er);
						EXPECT_EQ(codec_encode_generic(s, GV_TLV, ar.rec(), am, ea.data(), en), en);
						EXPECT_EQ(ea, er);
					}
				}
				if (rr < 0) {
					codec_release(s, GV_TLV, g.rec(), gm, &a);
					codec_release(s, GV_TLV, ref.rec(), rm, &a);
					EXPECT_EQ(a.live(), 0u);
					continue;
				}
				uint32_t en = codec_encode_generic(s, GV_TLV, ref.rec(), rm, nullptr, 0);
				std::vector<uint8_t> eg(en), er(en);
				EXPECT_EQ(codec_encode_generic(s, GV_TLV, g.rec(), gm, eg.data(), en), en);
				codec_encode_generic(s, GV_TLV, ref.rec(), rm, er.data(), en);
				EXPECT_EQ(eg, er);
				if (sh.change < 0 && sh.extra == 0) {
					EXPECT_EQ(rg, (int32_t)len);
				}
				codec_release(s, GV_TLV, g.rec(), gm, &a);
				codec_release(s, GV_TLV, ref.rec(), rm, &a);
			}
}

// A list alone whose entries hold nested records two levels down (the
// pseudowire list's shape) takes its encoders' bytes in one pass. Decoded at
// the foot of chains of nested records from none to the deepest the
// schemas allow, with and without a map, with each allocation refused in
// turn, and with an entry changed where a nested head sits or bytes
// follow: the generated decoder gives the generic one's result, and the
// entries and their maps byte for byte.
TEST(GeneratedCodecs, AListOfNestedEntriesAgreesWithTheGenericCodecsAtEveryDepth)
{
	const idl_schema *es = &idl_schema_t_nestent;
	const idl_schema *chain[13] = { &idl_schema_t_nestlist };
	const idl_schema *from_top[12] = { &idl_schema_t_ch12, &idl_schema_t_ch11, &idl_schema_t_ch10,
		&idl_schema_t_ch9, &idl_schema_t_ch8, &idl_schema_t_ch7, &idl_schema_t_ch6, &idl_schema_t_ch5,
		&idl_schema_t_ch4, &idl_schema_t_ch3, &idl_schema_t_ch2, &idl_schema_t_ch1 };
	for (int k = 0; k < 12; k++)
		chain[k + 1] = from_top[k];
	struct shape {
		const char *what;
		int change;     // byte of the first entry's element to change (-1: none)
		int extra;      // words added at the end
	};
	// The entry's element: head, then p (head and two words), q, and r
	// (head, then t's head and two words, then y).
	const shape shapes[] = {
		{ "as encoded", -1, 0 },
		{ "the entry's id", 0, 0 },
		{ "a nested record's id", 8, 0 },
		{ "a nested record's length", 12, 0 },
		{ "the inner record's id", 60, 0 },
		{ "the inner record's field", 68, 0 },
		{ "a word after the entries", -1, 1 },
	};
	low_arena build;
	auto *ents = (t_nestent_rec *)build.alloc(3 * sizeof(t_nestent_rec));
	memset(ents, 0, 3 * sizeof(t_nestent_rec));
	for (uint32_t i = 0; i < 3; i++) {
		ents[i].p = { 10 + i, 20 + i };
		ents[i].q = (uint16_t)(30 + i);
		ents[i].r.t = { 40 + i, 50 + i };
		ents[i].r.y = (uint8_t)(60 + i);
	}
	// Every level nests the next at its start: one record serves them all.
	t_nestlist_rec list = {};
	list.l.ptr.set(ents);
	list.l.count = 3;
	for (int depth = 0; depth <= 12; depth++) {
		const idl_schema *s = chain[depth];
		ASSERT_EQ(s->rec_size, sizeof(list));
		uint32_t n = idl_tlv_encode_generic(s, &list, nullptr, nullptr, 0);
		uint32_t at = 8 * (uint32_t)depth;      // the heads of the levels above
		for (const shape &sh : shapes)
			for (bool with_map : { false, true })
				for (unsigned refuse = 0; refuse <= 2; refuse++) {
					SCOPED_TRACE(std::to_string(depth) + " deep, " + sh.what + (with_map ? ", map" : "") +
					    ", refusing " + std::to_string(refuse));
					std::vector<uint8_t> in(n + 4 * sh.extra, 0);
					ASSERT_EQ(idl_tlv_encode_generic(s, &list, nullptr, in.data(), n), n);
					if (sh.change >= 0)
						in[at + (uint32_t)sh.change] ^= 0x01;
					low_arena a;
					any_record g(s), ref(s);
					void *gm = with_map ? g.map() : nullptr, *rm = with_map ? ref.map() : nullptr;
					a.fail_at(refuse);
					int32_t rg = idl_tlv_decode(s, g.rec(), gm, in.data(), (uint32_t)in.size(), low_arena::alloc_cb, &a);
					a.fail_at(refuse);
					int32_t rr = idl_tlv_decode_generic(s, ref.rec(), rm, in.data(), (uint32_t)in.size(),
					    low_arena::alloc_cb, &a);
					a.fail_at(0);
					ASSERT_EQ(rg, rr) << hex(in.data(), (uint32_t)in.size());
					if (sh.change < 0 && sh.extra == 0 && refuse == 0) {
						EXPECT_EQ(rg, (int32_t)n);
					}
					const auto *gl = (const t_nestlist_rec *)g.rec(), *rl = (const t_nestlist_rec *)ref.rec();
					ASSERT_EQ(gl->l.count, rl->l.count);
					if (rr >= 0 && rl->l.count != 0) {
						EXPECT_EQ(memcmp(gl->l.ptr.get(), rl->l.ptr.get(), rl->l.count * es->rec_size), 0);
						if (with_map) {
							// Each level's map holds the next after its flags word.
							const uint8_t *gmp = (const uint8_t *)gm + 4 * depth + 4;
							const uint8_t *rmp = (const uint8_t *)rm + 4 * depth + 4;
							const void *ge = (const void *)(uintptr_t)he32dec(gmp);
							const void *re = (const void *)(uintptr_t)he32dec(rmp);
							ASSERT_NE(re, nullptr);
							EXPECT_EQ(memcmp(ge, re, rl->l.count * es->map_size), 0);
						}
					}
					if (rr >= 0) {
						uint32_t en = codec_encode_generic(s, GV_TLV, ref.rec(), rm, nullptr, 0);
						std::vector<uint8_t> eg(en), er(en);
						EXPECT_EQ(codec_encode_generic(s, GV_TLV, g.rec(), gm, eg.data(), en), en);
						codec_encode_generic(s, GV_TLV, ref.rec(), rm, er.data(), en);
						EXPECT_EQ(eg, er);
					}
					codec_release(s, GV_TLV, g.rec(), gm, &a);
					codec_release(s, GV_TLV, ref.rec(), rm, &a);
					EXPECT_EQ(a.live(), 0u);
				}
	}
}

}  // namespace
