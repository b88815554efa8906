// The compact network-order form of the configuration blobs: 16-bit ids
// and lengths, big-endian values, items padded to 4. Bytes built by hand
// from the blob tables, decoded and encoded back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "schema/cfg_blob.h"
#include "schema/dfw_blob.h"
#include "tests/host/codec/codec_util.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string hx(const bytes &b)
{
	std::string s = hex(b.data(), b.size());
	while (!s.empty() && s.back() == ' ')
		s.pop_back();
	return s;
}

bytes encode(const idl_schema *s, const void *rec, const void *map, uint32_t cap = 0xFFFFFFFFu)
{
	uint32_t n = idl_ctlv_encode(s, rec, map, nullptr, 0);
	bytes out(cap == 0xFFFFFFFFu ? n : cap, 0xEE);
	uint32_t r = idl_ctlv_encode(s, rec, map, out.data(), (uint32_t)out.size());
	EXPECT_EQ(r, n);
	return out;
}

struct decoded {
	const idl_schema *s;
	low_arena arena;
	any_record r;
	int32_t res;
	decoded(const idl_schema *sc, const bytes &in, bool map = false)
	    : s(sc), r(sc)
	{
		res = idl_ctlv_decode(s, r.rec(), map ? r.map() : nullptr, in.data(), (uint32_t)in.size(),
		    low_arena::alloc_cb, &arena);
	}
	template <typename T> T *rec() { return static_cast<T *>(r.rec()); }
	const uint32_t *map() { return static_cast<const uint32_t *>(r.map()); }
	~decoded()
	{
		idl_ctlv_release(s, r.rec(), low_arena::free_cb, &arena);
		EXPECT_EQ(arena.live(), 0u);
	}
};

TEST(CompactForm, GlobalMessageItemsAndTruncation)
{
	_dfw_global_msg_rec g {};
	g.attr1 = 1, g.attr2 = 2, g.attr3 = 3, g.attr4 = 4, g.attr5 = 5;
	bytes b = encode(&idl_schema__dfw_global_msg, &g, nullptr);
	ASSERT_EQ(b.size(), 40u);
	EXPECT_EQ(hx(bytes(b.begin(), b.begin() + 8)), "00010001 01000000");
	EXPECT_EQ(hx(bytes(b.begin() + 32, b.end())), "00050001 05000000");
	// Capacity 10: the first item and its padding only, the result still 40.
	bytes c(10, 0xEE);
	EXPECT_EQ(tlv_encode__dfw_global_msg_0(&g, nullptr, c.data(), 10), 40u);
	EXPECT_EQ(hx(c), "00010001 01000000 eeee");

	// One item without its padding.
	decoded d(&idl_schema__dfw_global_msg, bytes { 0, 1, 0, 1, 0x2a });
	EXPECT_EQ(d.res, 5);
	EXPECT_EQ(d.rec<_dfw_global_msg_rec>()->attr1, 42);
	// Empty and short inputs: nothing, all zero.
	for (uint32_t n = 0; n < 4; n++) {
		decoded e(&idl_schema__dfw_global_msg, bytes(n, 0), true);
		EXPECT_EQ(e.res, 0);
		EXPECT_EQ(e.map()[0], 0u);
		EXPECT_EQ(e.rec<_dfw_global_msg_rec>()->attr1, 0);
	}
	// An item reaching past the input ends the walk there.
	decoded f(&idl_schema__dfw_global_msg, bytes { 0, 1, 0, 1, 7, 0, 0, 0, 0, 2, 0, 9, 1 });
	EXPECT_EQ(f.res, 8);
	EXPECT_EQ(f.rec<_dfw_global_msg_rec>()->attr1, 7);
}

TEST(CompactForm, ScalarWidthsStringsAndArrays)
{
	// A u32 of 6 bytes is read from its first 4; of 3 it is malformed.
	decoded a(&idl_schema__dfw_oiu, bytes { 0, 2, 0, 6, 0, 0, 1, 2, 9, 9, 0, 0, 0, 1, 0, 1, 5, 0, 0, 0 });
	EXPECT_EQ(a.res, 20);
	EXPECT_EQ(a.rec<_dfw_oiu_rec>()->attr2, 0x102u);
	EXPECT_EQ(a.rec<_dfw_oiu_rec>()->attr1, 5);
	decoded b(&idl_schema__dfw_oiu, bytes { 0, 2, 0, 3, 0, 0, 1, 0 });
	EXPECT_EQ(b.res, -1);
	decoded z(&idl_schema__dfw_oiu, bytes { 0, 1, 0, 0 });
	EXPECT_EQ(z.res, -1);

	// bytes[16] takes at most its width, leaves the rest zero.
	bytes t16 { 0, 13, 0, 4, 1, 2, 3, 4 };
	decoded c(&idl_schema__dfw_tricolor, t16);
	EXPECT_EQ(c.rec<_dfw_tricolor_rec>()->attr13[3], 4);
	EXPECT_EQ(c.rec<_dfw_tricolor_rec>()->attr13[4], 0);
	bytes t20 { 0, 13, 0, 20 };
	for (int i = 0; i < 20; i++)
		t20.push_back((uint8_t)(i + 1));
	decoded c2(&idl_schema__dfw_tricolor, t20);
	EXPECT_EQ(c2.res, 24);
	EXPECT_EQ(c2.rec<_dfw_tricolor_rec>()->attr13[15], 16);

	// Arrays: 10 bytes are two elements; an empty one is present and owns
	// nothing.
	decoded d(&idl_schema_dfw_iff_apply_info_blob, bytes { 0, 1, 0, 10, 0, 0, 0, 5, 0, 0, 0, 7, 1, 2, 0, 0 }, true);
	EXPECT_EQ(d.res, 16);
	auto *blob = d.rec<dfw_iff_apply_info_blob_rec>();
	ASSERT_EQ(blob->attr1.count, 2u);
	EXPECT_EQ(blob->attr1.ptr.get()[1], 7u);
	decoded e(&idl_schema_dfw_iff_apply_info_blob, bytes { 0, 3, 0, 0 }, true);
	EXPECT_EQ(e.res, 4);
	EXPECT_EQ(e.map()[0], 2u);
	EXPECT_FALSE(e.rec<dfw_iff_apply_info_blob_rec>()->attr3.ptr);
	EXPECT_EQ(e.arena.live(), 0u);

	// Only bit 0 and the array {5, 7}: 12 bytes.
	dfw_iff_apply_info_blob_rec r {};
	uint32_t ix[2] = { 5, 7 };
	low_arena ar;
	uint32_t *p = (uint32_t *)ar.alloc(8);
	memcpy(p, ix, 8);
	ASSERT_TRUE(r.attr1.ptr.set(p));
	r.attr1.count = 2;
	const uint32_t map1 = 1;
	EXPECT_EQ(hx(encode(&idl_schema_dfw_iff_apply_info_blob, &r, &map1)), "00010008 00000005 00000007");
	ar.release(p);
}

TEST(CompactForm, RepeatsWithAndWithoutAMap)
{
	// With a map the first wins, even over a malformed repeat.
	bytes twice { 0, 1, 0, 1, 3, 0, 0, 0, 0, 1, 0, 0 };
	decoded m(&idl_schema__dfw_global_msg, twice, true);
	EXPECT_EQ(m.res, 12);
	EXPECT_EQ(m.rec<_dfw_global_msg_rec>()->attr1, 3);
	decoded n(&idl_schema__dfw_global_msg, twice);
	EXPECT_EQ(n.res, -1);
	// Without one the last scalar wins and a second string fails.
	decoded l(&idl_schema__dfw_global_msg, bytes { 0, 1, 0, 1, 3, 0, 0, 0, 0, 1, 0, 1, 4, 0, 0, 0 });
	EXPECT_EQ(l.rec<_dfw_global_msg_rec>()->attr1, 4);
	decoded s(&idl_schema__dfw_oiu, bytes { 0, 3, 0, 1, 'a', 0, 0, 0, 0, 3, 0, 1, 'b', 0, 0, 0 });
	EXPECT_EQ(s.res, -1);
	decoded sm(&idl_schema__dfw_oiu, bytes { 0, 3, 0, 1, 'a', 0, 0, 0, 0, 3, 0, 1, 'b', 0, 0, 0 }, true);
	EXPECT_EQ(sm.res, 16);
}

TEST(CompactForm, NestedKeysAndTheirMaps)
{
	// A key of 10 bytes holding one 8-byte item and two more: not consumed.
	decoded a(&idl_schema__dfw_filter_state, bytes { 0, 2, 0, 10, 0, 1, 0, 4, 0, 0, 0, 9, 0, 0, 0, 0 });
	EXPECT_EQ(a.res, -1);
	decoded b(&idl_schema__dfw_filter_state, bytes { 0, 2, 0, 8, 0, 1, 0, 4, 0, 0, 0, 9, 0, 3, 0, 1, 6, 0, 0, 0 }, true);
	EXPECT_EQ(b.res, 20);
	EXPECT_EQ(b.rec<_dfw_filter_state_rec>()->key.attr1, 9u);
	EXPECT_EQ(b.map()[0], 1u);
	EXPECT_EQ(b.map()[1], 1u);
	EXPECT_EQ(b.map()[2], 1u);

	// The key bit without its own bits: a key of length 0, and back.
	_dfw_filter_state_rec r {};
	const uint32_t map[3] = { 1, 0, 0 };
	bytes e = encode(&idl_schema__dfw_filter_state, &r, map);
	EXPECT_EQ(hx(e), "00020000");
	decoded c(&idl_schema__dfw_filter_state, e, true);
	EXPECT_EQ(c.res, 4);
	EXPECT_EQ(c.map()[0], 1u);
	EXPECT_EQ(c.map()[1], 0u);

	// A key that owns its string cannot be decoded again over it.
	bytes k { 0, 7, 0, 16, 0, 1, 0, 1, 1, 0, 0, 0, 0, 2, 0, 1, 'x', 0, 0, 0 };
	bytes twice = k;
	twice.insert(twice.end(), k.begin(), k.end());
	decoded d(&idl_schema__dfw_timer, twice);
	EXPECT_EQ(d.res, -1);
	decoded f(&idl_schema__dfw_timer, k);
	EXPECT_EQ(f.res, 20);
	ASSERT_EQ(f.rec<_dfw_timer_rec>()->key.attr2.len, 1u);
	EXPECT_EQ(hx(encode(&idl_schema__dfw_timer, f.rec<_dfw_timer_rec>(), nullptr)),
	    "00010001 00000000 00020003 00000000 00030004 00000000 00040004 00000000 00050004 00000000 00060004 00000000 "
	    "00070010 00010001 01000000 00020001 78000000");
}

TEST(CompactForm, ReservedIndexesInRowOrder)
{
	rsvd_idx_rec r {};
	r.range = 8;
	r.owner_id = 3;
	low_arena ar;
	uint32_t *ids = (uint32_t *)ar.alloc(8);
	ids[0] = 100, ids[1] = 101;
	ASSERT_TRUE(r.nh_ids.ptr.set(ids));
	r.nh_ids.count = 2;
	bytes b = encode(&idl_schema_rsvd_idx, &r, nullptr);
	EXPECT_EQ(hx(b), "00020001 08000000 00030001 03000000 00010008 00000064 00000065");
	ar.release(ids);

	// The array first on the wire decodes the same.
	bytes moved(b.begin() + 16, b.end());
	moved.insert(moved.end(), b.begin(), b.begin() + 16);
	decoded d(&idl_schema_rsvd_idx, moved, true);
	EXPECT_EQ(d.res, 28);
	auto *x = d.rec<rsvd_idx_rec>();
	EXPECT_EQ(x->range, 8);
	EXPECT_EQ(x->owner_id, 3);
	ASSERT_EQ(x->nh_ids.count, 2u);
	EXPECT_EQ(x->nh_ids.ptr.get()[1], 101u);
	EXPECT_EQ(d.map()[0], 7u);
	EXPECT_EQ(encode(&idl_schema_rsvd_idx, x, nullptr), b);

	// Grown by one index it is sized first: the old 28-byte buffer is not
	// enough and keeps what it held, and the new size holds every index.
	uint32_t *more = (uint32_t *)ar.alloc(12);
	more[0] = 100, more[1] = 101, more[2] = 102;
	ASSERT_TRUE(r.nh_ids.ptr.set(more));
	r.nh_ids.count = 3;
	bytes old = b;
	EXPECT_EQ(idl_ctlv_encode(&idl_schema_rsvd_idx, &r, nullptr, old.data(), (uint32_t)old.size()), 32u);
	EXPECT_EQ(hx(old), hx(b));
	bytes grown = encode(&idl_schema_rsvd_idx, &r, nullptr);
	EXPECT_EQ(hx(grown), "00020001 08000000 00030001 03000000 0001000c 00000064 00000065 00000066");
	ar.release(more);
}

TEST(CompactForm, OverLimitStringsAndArraysAreRefused)
{
	low_arena ar;
	rsvd_idx_rec r {};
	uint32_t *ids = (uint32_t *)ar.alloc(4 * 16384);
	memset(ids, 0, 4 * 16384);
	ASSERT_TRUE(r.nh_ids.ptr.set(ids));
	r.nh_ids.count = 16383;
	EXPECT_EQ(idl_ctlv_encode(&idl_schema_rsvd_idx, &r, nullptr, nullptr, 0), 16u + 4 + 4 * 16383);
	r.nh_ids.count = 16384;
	bytes buf(70000, 0xEE);
	EXPECT_EQ(idl_ctlv_encode(&idl_schema_rsvd_idx, &r, nullptr, buf.data(), (uint32_t)buf.size()), IDL_CTLV_TOOBIG);
	ar.release(ids);

	wdhcp_msg_host_name_cfg_rec h {};
	uint8_t *name = (uint8_t *)ar.alloc(65536);
	memset(name, 'a', 65536);
	ASSERT_TRUE(h.host_name.ptr.set(name));
	h.host_name.len = 65535;
	EXPECT_EQ(idl_ctlv_encode(&idl_schema_wdhcp_msg_host_name_cfg, &h, nullptr, nullptr, 0), 4u + 65536);
	h.host_name.len = 65536;
	EXPECT_EQ(idl_ctlv_encode(&idl_schema_wdhcp_msg_host_name_cfg, &h, nullptr, nullptr, 0), IDL_CTLV_TOOBIG);
	ar.release(name);

	// A nested key whose encoding passes 65535 refuses its parent.
	_dfw_timer_rec t {};
	uint8_t *big = (uint8_t *)ar.alloc(65535);
	ASSERT_TRUE(t.key.attr2.ptr.set(big));
	t.key.attr2.len = 65535;
	EXPECT_EQ(idl_ctlv_encode(&idl_schema__dfw_timer, &t, nullptr, nullptr, 0), IDL_CTLV_TOOBIG);
	ar.release(big);
}

TEST(CompactForm, BlobsOfTheConfigurationTable)
{
	wdhcp_msg_chassis_mac_cfg_rec m {};
	memcpy(m.chassis_mac, "\x02\x00\x5e\x10\x20\x30", 6);
	EXPECT_EQ(hx(encode(&idl_schema_wdhcp_msg_chassis_mac_cfg, &m, nullptr)), "00010006 02005e10 20300000");
	gencfg_global_disable_rec g {};
	const uint32_t none = 0;
	EXPECT_EQ(idl_ctlv_encode(&idl_schema_gencfg_global_disable, &g, &none, nullptr, 0), 0u);
	r2cp_session_statistics_rec s {};
	s.attr1 = 1;
	EXPECT_EQ(hx(encode(&idl_schema_r2cp_session_statistics, &s, nullptr)), "00010008 00000000 00000001");
	r2cp_node_info_rec n {};
	EXPECT_EQ(encode(&idl_schema_r2cp_node_info, &n, nullptr).size(), 56u + 8 + 8);
	r2cp_session_info_rec si {};
	EXPECT_EQ(encode(&idl_schema_r2cp_session_info, &si, nullptr).size(), 3 * 8 + 12 + 8u);
	decoded f(&idl_schema_gencfg_macsec_filter, bytes { 0, 2, 0, 1, 5, 0, 0, 0 });
	EXPECT_EQ(f.res, -1);
	decoded h(&idl_schema_wdhcp_msg_host_name_cfg, bytes { 0, 1, 0, 0 });
	EXPECT_EQ(h.res, 4);
	any_record hr(&idl_schema_wdhcp_msg_host_name_cfg);
	EXPECT_EQ(idl_ctlv_decode(&idl_schema_wdhcp_msg_host_name_cfg, hr.rec(), nullptr, "\0\1\0\0", 4, nullptr, nullptr), 4);
	EXPECT_EQ(idl_ctlv_decode(&idl_schema_wdhcp_msg_host_name_cfg, hr.rec(), nullptr, "\0\1\0\1a\0\0\0", 8, nullptr,
		      nullptr),
	    -2);
	// The firewall-state records' maps follow the tables.
	EXPECT_EQ(tlv_rtti_sizeof_map__dfw_timer_0, 8u);
	EXPECT_EQ(tlv_rtti_sizeof_map__dfw_policer_0, 12u);
	EXPECT_EQ(tlv_rtti_sizeof_map__dfw_filter_head_0, 12u);
}

}  // namespace
