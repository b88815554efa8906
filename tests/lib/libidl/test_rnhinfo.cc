// Next-hop, composite and route info items, the next-hop info union and
// its small members, the multicast RPF elements, the composite next-hop
// and route match messages, through the codecs inside the booted kernel.
#include "schema/iffnh.h"
#include "schema/info.h"
#include "schema/nhcomp.h"
#include "schema/rnhcmsg.h"
#include "schema/rtmsg.h"
#include "schema/rnh_info.h"
#include "schema/rnhinfo.h"
#include "schema/rnhld.h"
#include "schema/rnhrpf.h"
#include "tests/ktest.h"
#include "tests/lib/libidl/kt_codec.h"

namespace {

uint8_t buf[1024];
uint8_t in[256];

// Words into the input buffer; returns their byte count.
template <size_t N> uint32_t words(const uint32_t (&w)[N])
{
	__builtin_memcpy(in, w, sizeof(w));
	return sizeof(w);
}

}  // namespace

KTEST(RnhInfo, ItemsKeepTheirWidthRules)
{
	// A 2-byte item: [1][2][value][0 0] in TLV, 4 bytes in IDR.
	rnhtlv_bd_index_rec bd = { 0x1234 };
	KT_ASSERT_EQ(tlv_encode_rnhtlv_bd_index_0(&bd, nullptr, buf, sizeof(buf)), 12u);
	KT_EXPECT_EQ(kt_le32(buf + 8), 0x1234u);
	KT_EXPECT_EQ(idr_encode_rnhtlv_bd_index_0(&bd, buf, sizeof(buf)), 4u);

	// The adders pattern needs all 8 bytes.
	static const uint32_t short_adders[] = { 1, 4, 0xaaaa };
	static const uint32_t adders[] = { 1, 8, 0x11111111, 0x22222222 };
	rnhtlv_adders_rec ad;
	KT_EXPECT_EQ(tlv_decode_rnhtlv_adders_0(&ad, nullptr, in, words(short_adders)), IDL_EMALFORMED);
	KT_EXPECT_EQ(tlv_decode_rnhtlv_adders_0(&ad, nullptr, in, words(adders)), 16);
	KT_EXPECT_EQ(ad.pattern, 0x2222222211111111ull);

	// vpls_aux takes any width: 1 byte zero-extended, 3 bytes read as 0
	// yet present.
	static const uint32_t aux1[] = { 3, 1, 0x000000f7 };
	static const uint32_t aux3[] = { 3, 3, 0x00f7f7f7 };
	ifftlv_nh_info_rec nh;
	ifftlv_nh_info_map nm;
	KT_EXPECT_EQ(tlv_decode_ifftlv_nh_info_0(&nh, &nm, in, words(aux1)), 12);
	KT_EXPECT_EQ(nh.vpls_aux, 0xf7u);
	KT_EXPECT_EQ(tlv_decode_ifftlv_nh_info_0(&nh, &nm, in, words(aux3)), 12);
	KT_EXPECT_EQ(nh.vpls_aux, 0u);
	KT_EXPECT_TRUE(idl_map_isset(&nm, ifftlv_nh_info_map::has_vpls_aux));

	// Container children: one [1][12][1][4][index] per element; a later
	// record with id 1 is skipped with a map and malformed without.
	static const uint32_t three[] = { 1, 12, 1, 4, 5, 1, 12, 1, 4, 6, 1, 12, 1, 4, 7,
		9, 0, 1, 12, 1, 4, 8 };
	uint32_t n = words(three);
	kmem_count c = {};
	rnhtlv_cont_cnh_indices_rec ci;
	rnhtlv_cont_cnh_indices_map cm;
	KT_ASSERT_EQ(tlv_decode_rnhtlv_cont_cnh_indices_0(&ci, &cm, in, n, kt_alloc, &c), (int32_t)n);
	KT_ASSERT_EQ(ci.cnh_indexes.count, 3u);
	KT_EXPECT_EQ(ci.cnh_indexes.ptr.get()[2].index, 7u);
	tlv_release_rnhtlv_cont_cnh_indices_0(&ci, &cm, kt_free, &c);
	KT_EXPECT_EQ(tlv_decode_rnhtlv_cont_cnh_indices_0(&ci, nullptr, in, n, kt_alloc, &c),
	    IDL_EMALFORMED);
	tlv_release_rnhtlv_cont_cnh_indices_0(&ci, nullptr, kt_free, &c);
	KT_EXPECT_EQ(c.live, 0);
	bzero(&ci, sizeof(ci));
	idx_rec kids[3] = { { 5 }, { 6 }, { 7 } };
	ci.cnh_indexes.ptr.set(kids);
	ci.cnh_indexes.count = 3;
	KT_EXPECT_EQ(tlv_encode_rnhtlv_cont_cnh_indices_0(&ci, nullptr, buf, sizeof(buf)), 60u);
	KT_EXPECT_EQ(bcmp(buf, three, 60), 0);
}

KTEST(RnhInfo, ItemsTravelInTheInfoUnion)
{
	// A next-hop and a route item with the same member, and an
	// interface-family item with a byte string.
	static const uint8_t tokens[6] = { 1, 2, 3, 4, 5, 6 };
	static rts_msg_info_rec items[3];
	bzero(items, sizeof(items));
	items[0].sel = 0x0200001f;
	items[0].u.rnhtlv_subnh_token_list.tokens.ptr.set((uint8_t *)tokens);
	items[0].u.rnhtlv_subnh_token_list.tokens.len = 6;
	items[0].u.rnhtlv_subnh_token_list.subnh_index.index = 99;
	items[1] = items[0];
	items[1].sel = 0x0500000d;
	items[2].sel = 0x155;
	items[2].u.ifftlv_rnh_token_list.tokens = items[0].u.rnhtlv_subnh_token_list.tokens;
	items[2].u.ifftlv_rnh_token_list.nh_index.index = 17;
	for (int tlv = 0; tlv < 2; tlv++) {
		for (const rts_msg_info_rec &it : items) {
			uint32_t n = tlv ? tlv_encode_rts_msg_info_0(&it, nullptr, buf, sizeof(buf)) :
			    idr_encode_rts_msg_info_0(&it, buf, sizeof(buf));
			kmem_count c = {};
			rts_msg_info_rec got;
			rts_msg_info_map gm;
			int32_t r = tlv ? tlv_decode_rts_msg_info_0(&got, &gm, buf, n, kt_alloc, &c) :
			    idr_decode_rts_msg_info_0(&got, buf, n, kt_alloc, &c);
			KT_ASSERT_EQ(r, (int32_t)n);
			KT_EXPECT_EQ(got.sel, it.sel);
			const idl_bytes &b = got.sel == 0x155 ? got.u.ifftlv_rnh_token_list.tokens :
			    got.u.rnhtlv_subnh_token_list.tokens;
			KT_ASSERT_EQ(b.len, 6u);
			KT_EXPECT_EQ(bcmp(b.ptr.get(), tokens, 6), 0);
			KT_EXPECT_EQ(got.sel == 0x155 ? got.u.ifftlv_rnh_token_list.nh_index.index :
			    got.u.rnhtlv_subnh_token_list.subnh_index.index, got.sel == 0x155 ? 17u : 99u);
			if (tlv)
				tlv_release_rts_msg_info_0(&got, &gm, kt_free, &c);
			else
				idr_release_rts_msg_info_0(&got, kt_free, &c);
			KT_EXPECT_EQ(c.live, 0);
		}
	}
}

KTEST(RnhInfo, UnionSelectors)
{
	// Selectors without a member are the bare header both ways; 14 and 17
	// decode as skipped with their member bytes.
	static const uint32_t bare[] = { 14, 17, 0x7fffffff };
	for (uint32_t sel : bare) {
		rnh_info_rec u;
		bzero(&u, sizeof(u));
		u.sel = sel;
		KT_ASSERT_EQ(tlv_encode_rnh_info_0(&u, nullptr, buf, sizeof(buf)), 12u);
		KT_EXPECT_EQ(kt_le32(buf) | kt_le32(buf + 4), 0u);
		KT_EXPECT_EQ(kt_le32(buf + 8), sel);
		uint32_t skipped[] = { 0, 8, sel, 0xdead, 0xbeef };
		uint32_t n = words(skipped);
		KT_EXPECT_EQ(tlv_decode_rnh_info_0(&u, nullptr, in, n, nullptr, nullptr), (int32_t)n);
		KT_EXPECT_EQ(u.sel, sel);
	}

	// Selector 10 holds its list through a pointer: null is the bare
	// header, and decoding needs the callback.
	rnh_info_rec u;
	bzero(&u, sizeof(u));
	u.sel = 10;
	KT_ASSERT_EQ(idr_encode_rnh_info_0(&u, buf, sizeof(buf)), 12u);
	static const uint32_t list10[] = { 0, 4, 10, 0 };
	uint32_t n = words(list10);
	KT_EXPECT_EQ(idr_decode_rnh_info_0(&u, in, n, nullptr, nullptr), IDL_ENOMEM);
	kmem_count c = {};
	KT_EXPECT_EQ(idr_decode_rnh_info_0(&u, in, n, kt_alloc, &c), (int32_t)n);
	KT_EXPECT_TRUE(u.u.nh_idx_list_info.get() != nullptr);
	idr_release_rnh_info_0(&u, kt_free, &c);
	KT_EXPECT_EQ(c.live, 0);

	// Selectors 0, 5, 7, 8 and 9 carry opaque bytes alike; an empty string
	// is still one record with id 1 and length 0.
	static const uint32_t generic[] = { 0, 5, 7, 8, 9 };
	for (uint32_t sel : generic) {
		bzero(&u, sizeof(u));
		u.sel = sel;
		KT_ASSERT_EQ(tlv_encode_rnh_info_0(&u, nullptr, buf, sizeof(buf)), 20u);
		KT_EXPECT_EQ(kt_le32(buf + 4), 8u);
		KT_EXPECT_EQ(kt_le32(buf + 12), 1u);
		KT_EXPECT_EQ(kt_le32(buf + 16), 0u);
	}

	// A resolve route's parameters travel as their 4 bytes.
	bzero(&u, sizeof(u));
	u.sel = 2;
	u.u.rtr_parameters.plen = 32;
	u.u.rtr_parameters.hold_max = 3;
	u.u.rtr_parameters.hold_time = 20;
	KT_ASSERT_EQ(idr_encode_rnh_info_0(&u, buf, sizeof(buf)), 16u);
	KT_EXPECT_EQ(kt_le32(buf + 12), 32u | 3u << 16 | 20u << 24);
}

KTEST(RnhInfo, RpfElementsAndInterceptRecords)
{
	// An element's IDR image is 28 bytes for a 20-byte record; a member
	// without a schema is the bare union header and comes back so.
	mcast_rpf_element_info_rec e;
	bzero(&e, sizeof(e));
	e.ifl_index.index = 4;
	e.element_data.sel = 1;
	e.element_data.u.mpls_data.outer_label = 100;
	e.weight = 5;
	KT_EXPECT_EQ(idr_encode_mcast_rpf_element_info_0(&e, buf, sizeof(buf)), 28u);
	e.element_data.sel = 3;
	uint32_t n = tlv_encode_mcast_rpf_element_info_0(&e, nullptr, buf, sizeof(buf));
	mcast_rpf_element_info_rec back;
	KT_ASSERT_EQ(tlv_decode_mcast_rpf_element_info_0(&back, nullptr, buf, n), (int32_t)n);
	KT_EXPECT_EQ(back.element_data.sel, 3u);
	KT_EXPECT_EQ(back.weight, 5);
	// A union of 8 bytes is incomplete.
	KT_EXPECT_EQ(tlv_decode_rpf_element_info_u_0(&back.element_data, nullptr, buf + 20, 8), 0);

	// The mediation-device header: 3 bytes then zeros, or the first 8 of 12.
	static const struct { uint32_t len; uint32_t kept; } hdrs[] = { { 3, 3 }, { 12, 8 } };
	for (const auto &h : hdrs) {
		uint32_t w[6] = { 1, h.len, 0x44332211, 0x88776655, 0xccbbaa99, 0 };
		n = (8 + h.len + 3) & ~3u;
		__builtin_memcpy(in, w, n);
		kmem_count c = {};
		rnh_limd_info_rec li;
		KT_ASSERT_EQ(tlv_decode_rnh_limd_info_0(&li, nullptr, in, n, kt_alloc, &c), (int32_t)n);
		for (uint32_t i = 0; i < 8; i++)
			KT_EXPECT_EQ(li.rlmi_header[i], i < h.kept ? 0x11 * (i + 1) : 0);
		tlv_release_rnh_limd_info_0(&li, nullptr, kt_free, &c);
	}
	// Emitted in declaration order: ids 1, 3, 9, 4, 5, 8, 10 with no
	// addresses.
	rnh_limd_info_rec li;
	bzero(&li, sizeof(li));
	KT_ASSERT_EQ(tlv_encode_rnh_limd_info_0(&li, nullptr, buf, sizeof(buf)), 16u + 6 * 12);
	static const uint32_t order[] = { 1, 3, 9, 4, 5, 8, 10 };
	uint32_t p = 0;
	for (uint32_t id : order) {
		KT_EXPECT_EQ(kt_le32(buf + p), id);
		p += 8 + ((kt_le32(buf + p + 4) + 3) & ~3u);
	}
	// An LE record without addresses is its two words.
	rnh_le_info_rec le;
	bzero(&le, sizeof(le));
	KT_EXPECT_EQ(tlv_encode_rnh_le_info_0(&le, nullptr, buf, sizeof(buf)), 24u);
}

KTEST(RnhInfo, CompositeAndRouteItems)
{
	// Fixed MAC fields take a shorter value and cut a longer one.
	static const uint32_t mac4[] = { 1, 4, 0x44332211 };
	static const uint32_t mac8[] = { 1, 8, 0x44332211, 0x88776655 };
	nh_comp_evh_rewrite_idl_rec rw;
	KT_ASSERT_EQ(tlv_decode_nh_comp_evh_rewrite_idl_0(&rw, nullptr, in, words(mac4)), 12);
	KT_EXPECT_EQ(rw.rewrite_mac1[3], 0x44);
	KT_EXPECT_EQ(rw.rewrite_mac1[4] | rw.rewrite_mac1[5], 0);
	KT_ASSERT_EQ(tlv_decode_nh_comp_evh_rewrite_idl_0(&rw, nullptr, in, words(mac8)), 16);
	KT_EXPECT_EQ(rw.rewrite_mac1[5], 0x66);
	KT_EXPECT_EQ(rw.rewrite_mac2[0], 0);

	// A token list of 10 bytes is 2 tokens; a list header alone is an
	// empty pair array.
	static const uint32_t toks[] = { 1, 10, 7, 8, 0x0909 };
	kmem_count c = {};
	nh_comp_derived_tokens_idl_rec dt;
	KT_ASSERT_EQ(tlv_decode_nh_comp_derived_tokens_idl_0(&dt, nullptr, in, words(toks), kt_alloc, &c), 20);
	KT_EXPECT_EQ(dt.tokens.count, 2u);
	KT_EXPECT_EQ(dt.tokens.ptr.get()[1], 8u);
	tlv_release_nh_comp_derived_tokens_idl_0(&dt, nullptr, kt_free, &c);
	static const uint32_t hdr_only[] = { 1, 2, 0x55 };
	nh_comp_token_list_idl_rec tl;
	KT_ASSERT_EQ(tlv_decode_nh_comp_token_list_idl_0(&tl, nullptr, in, words(hdr_only), kt_alloc, &c), 12);
	KT_EXPECT_EQ(tl.list_hdr, 0x55);
	KT_EXPECT_EQ(tl.pairs.count, 0u);

	// Component lists: a second run after another id is skipped with a
	// map and malformed without.
	static const uint32_t runs[] = { 1, 12, 1, 4, 10, 2, 0, 1, 12, 1, 4, 11 };
	uint32_t n = words(runs);
	nh_comp_nh_list_idl_rec nl;
	nh_comp_nh_list_idl_map nm;
	KT_ASSERT_EQ(tlv_decode_nh_comp_nh_list_idl_0(&nl, &nm, in, n, kt_alloc, &c), (int32_t)n);
	KT_EXPECT_EQ(nl.nh_ids.count, 1u);
	tlv_release_nh_comp_nh_list_idl_0(&nl, &nm, kt_free, &c);
	KT_EXPECT_EQ(tlv_decode_nh_comp_nh_list_idl_0(&nl, nullptr, in, n, kt_alloc, &c), IDL_EMALFORMED);
	tlv_release_nh_comp_nh_list_idl_0(&nl, nullptr, kt_free, &c);
	KT_EXPECT_EQ(c.live, 0);

	// Numbers 6, 11 and 18 of the composite namespace name no item.
	static const uint32_t undefined[] = { 0x04000006, 0x0400000b, 0x04000012 };
	for (uint32_t type : undefined) {
		uint32_t item[] = { 0, 4, type, 0x12345678 };
		rts_msg_info_rec it;
		KT_EXPECT_EQ(tlv_decode_rts_msg_info_0(&it, nullptr, in, words(item), nullptr, nullptr), 16);
		KT_EXPECT_EQ(it.sel, type);
	}

	// The interface address travels under id 0; id 1 is skipped.
	static const uint32_t id0[] = { 0, 3, 0x0102c0 };
	static const uint32_t id1[] = { 1, 3, 0x0102c0 };
	rt_tlv_ifaddr_rec ia;
	KT_ASSERT_EQ(tlv_decode_rt_tlv_ifaddr_0(&ia, nullptr, in, words(id0), kt_alloc, &c), 12);
	KT_EXPECT_EQ(ia.addr.len, 3u);
	tlv_release_rt_tlv_ifaddr_0(&ia, nullptr, kt_free, &c);
	KT_ASSERT_EQ(tlv_decode_rt_tlv_ifaddr_0(&ia, nullptr, in, words(id1), kt_alloc, &c), 12);
	KT_EXPECT_EQ(ia.addr.len, 0u);
	KT_EXPECT_EQ(c.live, 0);
}

KTEST(RnhInfo, RouteMatchMessageThroughTheEnvelope)
{
	static const uint8_t net[4] = { 10, 1, 0, 0 };
	static rtm_msg_rec m;
	bzero(&m, sizeof(m));
	m.hdr.type = 12;
	m.hdr.op = 4;
	m.table_id = 3;
	m.af = 2;
	m.match_type = 5;
	m.rt_subkey.index = 44;
	m.dest.plen = 16;
	m.dest.addr.ptr.set((uint8_t *)net);
	m.dest.addr.len = 4;
	for (int tlv = 0; tlv < 2; tlv++) {
		kt_envelope e(tlv);
		KT_ASSERT_TRUE(e.through(12, &m, buf, sizeof(buf)));
		const rtm_msg_rec *got = e.member<rtm_msg_rec>();
		KT_EXPECT_EQ(got->table_id, 3);
		KT_EXPECT_EQ(got->match_type, 5);
		KT_EXPECT_EQ(got->rt_subkey.index, 44u);
		KT_EXPECT_EQ(got->dest.plen, 16);
		KT_EXPECT_EQ(bcmp(got->dest.addr.ptr.get(), net, 4), 0);
		e.release();
		KT_EXPECT_EQ(e.c.live, 0);
	}
}

KTEST(RnhInfo, CompositeMessageCarriesItsItems)
{
	static rnhc_msg_rec m;
	static idx_rec comps[2] = { { 31 }, { 32 } };
	static rts_msg_info_rec items[3];
	static idl_ptr<rts_msg_info_rec> ptrs[3];
	bzero(&m, sizeof(m));
	bzero(items, sizeof(items));
	m.hdr.type = 83;
	m.nh_flags = 2;
	m.nh_index.index = 900;
	m.hw_id = 0xabcdef;
	m.lr_id = 3;
	items[0].sel = 0x04000002;
	items[0].u.nh_comp_func.func = 9;
	items[1].sel = 0x04000001;
	items[1].u.nh_comp_nh_list_idl.nh_ids.ptr.set(comps);
	items[1].u.nh_comp_nh_list_idl.nh_ids.count = 2;
	items[2].sel = 0x04000017;
	items[2].u.nh_comp_vxlan_idl.dip = 0x0a000002;
	items[2].u.nh_comp_vxlan_idl.vx_param3 = 7;
	for (int i = 0; i < 3; i++)
		ptrs[i].set(&items[i]);
	m.hdr.info.ptr.set(ptrs);
	m.hdr.info.count = 3;
	for (int tlv = 0; tlv < 2; tlv++) {
		kt_envelope e(tlv);
		KT_ASSERT_TRUE(e.through(83, &m, buf, sizeof(buf)));
		const rnhc_msg_rec *got = e.member<rnhc_msg_rec>();
		KT_EXPECT_EQ(got->nh_index.index, 900u);
		KT_EXPECT_EQ(got->hw_id, 0xabcdefu);
		KT_EXPECT_EQ(got->lr_id, 3);
		KT_ASSERT_EQ(got->hdr.info.count, 3u);
		KT_EXPECT_EQ(got->hdr.info.ptr.get()[0]->u.nh_comp_func.func, 9);
		const nh_comp_nh_list_idl_rec &nl = got->hdr.info.ptr.get()[1]->u.nh_comp_nh_list_idl;
		KT_ASSERT_EQ(nl.nh_ids.count, 2u);
		KT_EXPECT_EQ(nl.nh_ids.ptr.get()[1].index, 32u);
		KT_EXPECT_EQ(got->hdr.info.ptr.get()[2]->u.nh_comp_vxlan_idl.vx_param3, 7);
		e.release();
		KT_EXPECT_EQ(e.c.live, 0);
	}
	// With every variable part empty the image is the header and 48 bytes.
	bzero(&m, sizeof(m));
	KT_EXPECT_EQ(idr_encode_rnhc_msg_0(&m, nullptr, 0), 76u);

	// nh_flags takes any width: 1 byte zero-extended, 8 bytes cut to the
	// low 16 bits, 3 bytes read as 0 and present.
	static const struct { uint32_t w[4]; uint32_t n; uint16_t want; } flags[] = {
		{ { 3, 1, 0x000000f1 }, 12, 0xf1 },
		{ { 3, 8, 0x7777aaaa, 0x11111111 }, 16, 0xaaaa },
		{ { 3, 3, 0x00ffffff }, 12, 0 },
	};
	for (const auto &f : flags) {
		__builtin_memcpy(in, f.w, f.n);
		kmem_count c = {};
		rnhc_msg_rec got;
		rnhc_msg_map gm;
		KT_ASSERT_EQ(tlv_decode_rnhc_msg_0(&got, &gm, in, f.n, kt_alloc, &c), (int32_t)f.n);
		KT_EXPECT_EQ(got.nh_flags, f.want);
		KT_EXPECT_TRUE(idl_map_isset(&gm, rnhc_msg_map::has_nh_flags));
		tlv_release_rnhc_msg_0(&got, &gm, kt_free, &c);
	}
}
