// Interface messages (devices, units, families, addresses, destinations,
// ATM paths) and their info items through the codecs inside the booted
// kernel.
#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifinfo.h"
#include "schema/ifl.h"
#include "schema/ifvc.h"
#include "schema/ifvp.h"
#include "schema/info.h"
#include "tests/ktest.h"
#include "tests/lib/libidl/kt_codec.h"

#include <initializer_list>

namespace {

uint8_t zero_rec[1024];
uint8_t buf[4096];

struct size_case {
	const idl_schema *s;
	uint32_t tlv;
	uint32_t idr;
};

// Items of an info list, built in place.
struct item_list {
	rts_msg_info_rec items[8];
	idl_ptr<rts_msg_info_rec> ptrs[8];
	uint32_t n;

	rts_msg_info_rec *add(uint32_t type)
	{
		rts_msg_info_rec *it = &items[n];
		bzero(it, sizeof(*it));
		it->sel = type;
		ptrs[n].set(it);
		n++;
		return it;
	}

	void attach(rts_hdr_rec *h)
	{
		h->info.ptr.set(ptrs);
		h->info.count = n;
	}
};

rts_msg_info_rec *item(const rts_hdr_rec *h, uint32_t i)
{
	return i < h->info.count ? h->info.ptr.get()[i].get() : nullptr;
}

void set_bytes(idl_bytes *b, const void *p, uint32_t n)
{
	b->ptr.set((uint8_t *)p);
	b->len = n;
}

bool bytes_are(const idl_bytes &b, const void *p, uint32_t n)
{
	return b.len == n && (n == 0 || bcmp(b.ptr.get(), p, n) == 0);
}

}  // namespace

KTEST(IfMsg, AllZeroRecordsHaveTheTableSizes)
{
	static const size_case cases[] = {
		{ &idl_schema_ifl_msg, 552, 164 },
		{ &idl_schema_ifdev_msg, 404, 124 },
		{ &idl_schema_ifmedia, 744, 136 },
		{ &idl_schema_iff_msg, 740, 236 },
		{ &idl_schema_iff_tlv_unnum_info, 116, 72 },
		{ &idl_schema_ifa_msg, 396, 112 },
		{ &idl_schema_ifdest_msg, 260, 60 },
	};
	bzero(zero_rec, sizeof(zero_rec));
	for (const size_case &c : cases) {
		KT_ASSERT_TRUE(c.s->rec_size <= sizeof(zero_rec));
		KT_EXPECT_EQ(idl_tlv_encode(c.s, zero_rec, nullptr, nullptr, 0), c.tlv);
		KT_EXPECT_EQ(idl_idr_encode(c.s, zero_rec, nullptr, 0), c.idr);
	}

	// Through the envelope, by member type.
	static const struct { uint32_t type; uint32_t tlv; } members[] = {
		{ 5, 404 }, { 6, 552 }, { 7, 740 }, { 8, 396 }, { 18, 260 },
	};
	for (const auto &m : members) {
		rts_msg_rec msg = { m.type, {} };
		msg.member.set(zero_rec);
		KT_EXPECT_EQ(tlv_encode_rts_msg_0(&msg, nullptr, nullptr, 0), 12 + m.tlv);
	}
}

KTEST(IfMsg, LogicalUnitRoundTripsWithItemsAndAddresses)
{
	static const char name[] = "ge-0/0/1";
	static const uint8_t ether[18] = { 18, 18, 0, 0, 9, 0, 0, 0, 6, 0, 6, 0,
		0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
	static const uint8_t block[5] = { 1, 2, 3, 4, 5 };
	static ifl_msg_rec ifl;
	static sockaddr_idl_rec addrs[1];
	static ifl_msg_pfe_addr_rec pfes[2] = { { 0x0a000001 }, { 0x0a000002 } };
	static pic_ifl_account_stats_rec stats[3];
	static idl_ptr<pic_ifl_account_stats_rec> stat_ptrs[3];
	static item_list items;

	bzero(&ifl, sizeof(ifl));
	bzero(addrs, sizeof(addrs));
	items.n = 0;
	ifl.hdr.version = 107;
	ifl.hdr.type = 6;
	ifl.hdr.op = 1;
	ifl.hdr.recsize = 188;
	ifl.subunit = 100;
	ifl.devidx = 9;
	ifl.ifl_index.index = 77;
	ifl.generation = 0xdeadbeef;
	ifl.rate = 10000000000ull;
	ifl.phys_devidx = 0x1234;
	ifl.v34 = 0x5a;
	set_bytes(&ifl.devname, name, sizeof(name));
	addrs[0].sa.set((uint8_t *)ether);
	ifl.lladdr.ptr.set(addrs);
	ifl.lladdr.count = 1;
	ifl.pfe_addrs.ptr.set(pfes);
	ifl.pfe_addrs.count = 2;
	items.add(0x152)->u.ifl_statistics_en.enabled = 1;
	rts_msg_info_rec *st = items.add(0x0d9);
	st->u.ifl_st_ctl_struct.word0 = 11;
	st->u.ifl_st_ctl_struct.flags = 0x10;
	set_bytes(&items.add(0x070000ff)->u.iftlv_generic.block, block, sizeof(block));
	items.items[2].u.iftlv_generic.value = 9;
	rts_msg_info_rec *acc = items.add(0x18a);
	for (int i = 0; i < 3; i++) {
		bzero(&stats[i], sizeof(stats[i]));
		stats[i].v0 = (uint16_t)(i + 1);
		stats[i].v6 = 600 + i;
		stat_ptrs[i].set(&stats[i]);
	}
	acc->u.fpc_ifl_account.v0 = 3;
	acc->u.fpc_ifl_account.records.ptr.set(stat_ptrs);
	acc->u.fpc_ifl_account.records.count = 3;
	items.add(0x126)->u.ifl_cp_enabled_vlan.enabled = 1;
	items.attach(&ifl.hdr);

	for (int tlv = 0; tlv < 2; tlv++) {
		kt_envelope e(tlv);
		KT_ASSERT_TRUE(e.through(6, &ifl, buf, sizeof(buf)));
		const ifl_msg_rec *got = e.member<ifl_msg_rec>();
		KT_EXPECT_EQ(got->hdr.version, 107);
		KT_EXPECT_EQ(got->subunit, 100u);
		KT_EXPECT_EQ(got->ifl_index.index, 77u);
		KT_EXPECT_EQ(got->generation, 0xdeadbeefu);
		KT_EXPECT_EQ(uint64_t{got->rate}, 10000000000ull);
		KT_EXPECT_EQ(got->phys_devidx, 0x1234);
		KT_EXPECT_EQ(got->v34, 0x5au);
		KT_EXPECT_TRUE(bytes_are(got->devname, name, sizeof(name)));
		KT_ASSERT_EQ(got->pfe_addrs.count, 2u);
		KT_EXPECT_EQ(got->pfe_addrs.ptr.get()[1].addr, 0x0a000002u);

		// The unit's address comes back as the kernel form it was sent from.
		KT_ASSERT_EQ(got->lladdr.count, 1u);
		const sockaddr_idl_rec *a = got->lladdr.ptr.get();
		KT_EXPECT_EQ(a->su.sel, 1u);
		KT_ASSERT_TRUE(a->sa.get() != nullptr);
		KT_EXPECT_EQ(bcmp(a->sa.get(), ether, sizeof(ether)), 0);

		KT_ASSERT_EQ(got->hdr.info.count, 5u);
		KT_EXPECT_EQ(item(&got->hdr, 0)->u.ifl_statistics_en.enabled, 1u);
		KT_EXPECT_EQ(item(&got->hdr, 1)->u.ifl_st_ctl_struct.word0, 11u);
		KT_EXPECT_EQ(item(&got->hdr, 1)->u.ifl_st_ctl_struct.flags, 0x10);
		const iftlv_generic_rec &g = item(&got->hdr, 2)->u.iftlv_generic;
		KT_EXPECT_TRUE(bytes_are(g.block, block, sizeof(block)));
		KT_EXPECT_EQ(g.value, 9);
		const fpc_ifl_account_rec &fa = item(&got->hdr, 3)->u.fpc_ifl_account;
		KT_ASSERT_EQ(fa.records.count, 3u);
		for (uint32_t i = 0; i < 3; i++) {
			const pic_ifl_account_stats_rec *s = fa.records.ptr.get()[i].get();
			KT_ASSERT_TRUE(s != nullptr);
			KT_EXPECT_EQ(s->v0, i + 1);
			KT_EXPECT_EQ(s->v6, 600 + i);
		}
		KT_EXPECT_EQ(item(&got->hdr, 4)->sel, 0x126u);
		KT_EXPECT_EQ(item(&got->hdr, 4)->u.ifl_cp_enabled_vlan.enabled, 1);

		e.release();
		KT_EXPECT_EQ(e.c.live, 0);
	}

	// The three account records are allocated one by one: no callback, no
	// decode.
	uint32_t n = tlv_encode_rts_msg_info_0(&items.items[3], nullptr, buf, sizeof(buf));
	rts_msg_info_rec it;
	rts_msg_info_map im;
	KT_EXPECT_EQ(idl_tlv_decode(&idl_schema_rts_msg_info, &it, &im, buf, n, nullptr, nullptr),
	    IDL_ENOMEM);
}

KTEST(IfMsg, DeviceFamilyAddressAndDestinationRoundTrip)
{
	static ifdev_msg_rec ifd;
	static ifmedia_rec media;
	static iff_msg_rec iff;
	static ifa_msg_rec ifa;
	static ifdest_msg_rec dst;
	static item_list ifd_items, iff_items, ifa_items;
	static const uint8_t net24[4] = { 192, 0, 2, 0 };
	static const uint8_t host32[4] = { 192, 0, 2, 1 };

	bzero(&ifd, sizeof(ifd));
	bzero(&media, sizeof(media));
	ifd_items.n = 0;
	ifd.devidx = 3;
	ifd.attr = 0x200;
	media.speed = 1000000000ull;
	media.mtu = 1518;
	media.porttype = 106;
	media.cos.v4 = 7;
	media.m63 = 0x63;
	ifd.media.ptr.set(&media);
	ifd.media.count = 1;
	ifd_items.add(0x17a)->u.ifd_fpc_i2c_id.i2c_id = 0xabc;
	ifd_items.add(0x17b)->u.ifd_vcp_resync_ready.ready = 1;
	ifd_items.attach(&ifd.hdr);

	bzero(&iff, sizeof(iff));
	iff_items.n = 0;
	iff.af = 2;
	iff.mtu = 1500;
	iff.filters_set = 116;
	iff.filters.filter_k1 = 41;
	iff.filters.filter_k139 = 139;
	rts_msg_info_rec *un = iff_items.add(0x0b7);
	un->u.iff_tlv_unnum_info.donor_idx.index = 5;
	__builtin_memcpy(un->u.iff_tlv_unnum_info.donor_name, "lo0.0", 5);
	un->u.iff_tlv_unnum_info.donor_addr.plen = 32;
	set_bytes(&un->u.iff_tlv_unnum_info.donor_addr.addr, host32, 4);
	iff_items.add(0x0e0)->u.iff_tlv_bd_index.bd_index = 12;
	iff_items.attach(&iff.hdr);

	bzero(&ifa, sizeof(ifa));
	ifa_items.n = 0;
	ifa.af = 2;
	ifa.flags = 0x4;
	ifa.local.plen = 32;
	set_bytes(&ifa.local.addr, host32, 4);
	ifa.dst.plen = 24;
	set_bytes(&ifa.dst.addr, net24, 4);
	ifa_items.add(0x09000001)->u.ifatlv_col.count = 7;
	ifa_items.attach(&ifa.hdr);

	bzero(&dst, sizeof(dst));
	dst.subunit = 0xffff;
	dst.state = 1;
	dst.dst.plen = 24;
	set_bytes(&dst.dst.addr, net24, 4);

	for (int tlv = 0; tlv < 2; tlv++) {
		kt_envelope eifd(tlv);
		KT_ASSERT_TRUE(eifd.through(5, &ifd, buf, sizeof(buf)));
		const ifdev_msg_rec *d = eifd.member<ifdev_msg_rec>();
		KT_EXPECT_EQ(d->attr, 0x200u);
		KT_ASSERT_EQ(d->media.count, 1u);
		KT_EXPECT_EQ(d->media.ptr.get()->porttype, 106);
		KT_EXPECT_EQ(d->media.ptr.get()->cos.v4, 7);
		KT_EXPECT_EQ(d->media.ptr.get()->m63, 0x63);
		KT_ASSERT_EQ(d->hdr.info.count, 2u);
		KT_EXPECT_EQ(item(&d->hdr, 0)->u.ifd_fpc_i2c_id.i2c_id, 0xabc);
		KT_EXPECT_EQ(item(&d->hdr, 1)->u.ifd_vcp_resync_ready.ready, 1);
		eifd.release();
		KT_EXPECT_EQ(eifd.c.live, 0);

		kt_envelope eiff(tlv);
		KT_ASSERT_TRUE(eiff.through(7, &iff, buf, sizeof(buf)));
		const iff_msg_rec *f = eiff.member<iff_msg_rec>();
		KT_EXPECT_EQ(f->mtu, 1500u);
		KT_EXPECT_EQ(f->filters_set, 116);
		KT_EXPECT_EQ(f->filters.filter_k1, 41u);
		KT_EXPECT_EQ(f->filters.filter_k139, 139u);
		KT_ASSERT_EQ(f->hdr.info.count, 2u);
		const iff_tlv_unnum_info_rec &u = item(&f->hdr, 0)->u.iff_tlv_unnum_info;
		KT_EXPECT_EQ(u.donor_idx.index, 5u);
		KT_EXPECT_STREQ(u.donor_name, "lo0.0");
		KT_EXPECT_TRUE(bytes_are(u.donor_addr.addr, host32, 4));
		KT_EXPECT_EQ(item(&f->hdr, 1)->u.iff_tlv_bd_index.bd_index, 12);
		eiff.release();
		KT_EXPECT_EQ(eiff.c.live, 0);

		kt_envelope eifa(tlv);
		KT_ASSERT_TRUE(eifa.through(8, &ifa, buf, sizeof(buf)));
		const ifa_msg_rec *a = eifa.member<ifa_msg_rec>();
		KT_EXPECT_EQ(a->flags, 0x4);
		KT_EXPECT_EQ(a->local.plen, 32);
		KT_EXPECT_TRUE(bytes_are(a->dst.addr, net24, 4));
		KT_EXPECT_EQ(a->bcast.plen, 0);
		KT_EXPECT_EQ(a->bcast.addr.len, 0u);
		KT_ASSERT_EQ(a->hdr.info.count, 1u);
		KT_EXPECT_EQ(item(&a->hdr, 0)->u.ifatlv_col.count, 7);
		eifa.release();
		KT_EXPECT_EQ(eifa.c.live, 0);

		kt_envelope edst(tlv);
		KT_ASSERT_TRUE(edst.through(18, &dst, buf, sizeof(buf)));
		const ifdest_msg_rec *t = edst.member<ifdest_msg_rec>();
		KT_EXPECT_EQ(t->subunit, 0xffff);
		KT_EXPECT_EQ(t->state, 1);
		KT_EXPECT_EQ(t->dst.plen, 24);
		edst.release();
		KT_EXPECT_EQ(edst.c.live, 0);
	}

	// One media member adds its 136-byte image to the device's 124.
	KT_EXPECT_EQ(idr_encode_ifdev_msg_0(&ifd, nullptr, 0) -
	    idr_encode_rts_hdr_0(&ifd.hdr, nullptr, 0) + 28, 260u);
}

KTEST(IfMsg, UnknownInfoTypesAreSkipped)
{
	// An item whose info type names no member, between two that do: the
	// decoder keeps its type, skips its bytes and goes on.
	static ifl_msg_rec ifl;
	static item_list items;
	bzero(&ifl, sizeof(ifl));
	items.n = 0;
	items.add(0x0fb)->u.ifl_oam_lfm_flags_struct.flags = 0x0fb0fb;
	items.add(0x189)->u.global_ifl_account.v10 = 0x1234567;
	items.add(0x152)->u.ifl_statistics_en.enabled = 1;
	items.attach(&ifl.hdr);
	static const uint32_t unknown[] = { 0x1ff, 0x03000005, 0x0900000f };
	for (uint32_t type : unknown) {
		for (int tlv = 0; tlv < 2; tlv++) {
			rts_msg_rec out = { 6, {} };
			out.member.set(&ifl);
			uint32_t n = tlv ? tlv_encode_rts_msg_0(&out, nullptr, buf, sizeof(buf)) :
			    idr_encode_rts_msg_0(&out, buf, sizeof(buf));
			KT_ASSERT_TRUE(n <= sizeof(buf));
			// Retype the middle item on the wire.
			uint32_t at = 0;
			for (uint32_t p = 20; p + 4 <= n; p += 4)
				if (kt_le32(buf + p) == 0x189 && kt_le32(buf + p - 8) == 0) {
					at = p;
					break;
				}
			KT_ASSERT_TRUE(at != 0);
			buf[at] = (uint8_t)type;
			buf[at + 1] = (uint8_t)(type >> 8);
			buf[at + 2] = (uint8_t)(type >> 16);
			buf[at + 3] = (uint8_t)(type >> 24);

			kmem_count c = {};
			rts_msg_rec msg;
			rts_msg_map map;
			int32_t r = kt_envelope_decode(tlv, buf, n, &msg, &map, &c);
			KT_ASSERT_EQ(r, (int32_t)n);
			const ifl_msg_rec *got = (const ifl_msg_rec *)msg.member.get();
			KT_ASSERT_EQ(got->hdr.info.count, 3u);
			KT_EXPECT_EQ(item(&got->hdr, 0)->u.ifl_oam_lfm_flags_struct.flags, 0x0fb0fbu);
			KT_EXPECT_EQ(item(&got->hdr, 1)->sel, type);
			KT_EXPECT_EQ(item(&got->hdr, 2)->u.ifl_statistics_en.enabled, 1u);
			kt_envelope_release(tlv, &msg, &map, &c);
			KT_EXPECT_EQ(c.live, 0);
		}
	}
}

KTEST(IfMsg, OutOfOrderIdsStandAtTheirImageOffsets)
{
	// Family: id 21 before id 7, id 23 before id 8 (header of 28 bytes).
	static iff_msg_rec iff;
	bzero(&iff, sizeof(iff));
	iff.v21 = 0xa1;
	iff.mtu = 0x11223344;
	iff.v23 = 0x55667788;
	iff.generation = 0x99aabbcc;
	KT_ASSERT_EQ(idr_encode_iff_msg_0(&iff, buf, sizeof(buf)), 236u);
	KT_EXPECT_EQ(buf[56], 0xa1);
	KT_EXPECT_EQ(kt_le32(buf + 60), 0x11223344u);
	KT_EXPECT_EQ(kt_le32(buf + 64), 0x55667788u);
	KT_EXPECT_EQ(kt_le32(buf + 68), 0x99aabbccu);

	// Unit: id 33 at 154, the count of id 32 at 156; the name's zero count
	// at 88.
	static ifl_msg_rec ifl;
	static ifl_msg_pfe_addr_rec pfe = { 0xfe };
	bzero(&ifl, sizeof(ifl));
	ifl.phys_devidx = 0x3333;
	ifl.pfe_addrs.ptr.set(&pfe);
	ifl.pfe_addrs.count = 1;
	KT_ASSERT_EQ(idr_encode_ifl_msg_0(&ifl, buf, sizeof(buf)), 168u);
	KT_EXPECT_EQ(kt_le32(buf + 88), 0u);
	KT_EXPECT_EQ(buf[154] | buf[155] << 8, 0x3333);
	KT_EXPECT_EQ(kt_le32(buf + 156), 1u);
	KT_EXPECT_EQ(kt_le32(buf + 160), 0xfeu);
	// The TLV encoder writes them in declaration order too: 33, then 32.
	ifl_msg_map m;
	bzero(&m, sizeof(m));
	idl_map_set(&m, ifl_msg_map::has_phys_devidx);
	idl_map_set(&m, ifl_msg_map::has_pfe_addrs);
	KT_ASSERT_EQ(tlv_encode_ifl_msg_0(&ifl, &m, buf, sizeof(buf)), 12u + 20u);
	KT_EXPECT_EQ(kt_le32(buf), 33u);
	KT_EXPECT_EQ(kt_le32(buf + 12), 32u);

	// Media: the class-of-service record at 84 behind two padding bytes;
	// id 52 at 124 before id 51 at 125.
	static ifmedia_rec md;
	bzero(&md, sizeof(md));
	md.m37 = 0x3737;
	md.cos.v1 = 0xc1c1;
	md.m52 = 0x52;
	md.m51 = 0x51;
	KT_ASSERT_EQ(idr_encode_ifmedia_0(&md, buf, sizeof(buf)), 136u);
	KT_EXPECT_EQ(buf[80] | buf[81] << 8, 0x3737);
	KT_EXPECT_EQ(buf[82] | buf[83], 0);
	KT_EXPECT_EQ(buf[84] | buf[85] << 8, 0xc1c1);
	KT_EXPECT_EQ(buf[124], 0x52);
	KT_EXPECT_EQ(buf[125], 0x51);
}

KTEST(IfMsg, UnitFieldsOnTheWire)
{
	static ifl_msg_rec ifl;
	bzero(&ifl, sizeof(ifl));
	ifl.ifl_index.index = 7;
	ifl_msg_map m;
	bzero(&m, sizeof(m));
	idl_map_set(&m, ifl_msg_map::has_ifl_index);
	idl_map_set(&m.ifl_index, ifl_idx_map::has_index);
	// [5][12][1][4][7]
	KT_ASSERT_EQ(tlv_encode_ifl_msg_0(&ifl, &m, buf, sizeof(buf)), 20u);
	static const uint32_t want[] = { 5, 12, 1, 4, 7 };
	for (uint32_t i = 0; i < 5; i++)
		KT_EXPECT_EQ(kt_le32(buf + 4 * i), want[i]);

	// Element streams: id 25 and an address element with id 1 are skipped;
	// field 2 (any width) from 3 bytes is 0 and present, from 1 byte 0x81.
	static const struct {
		uint32_t words[10];
		uint32_t nwords;
		uint64_t reserved;
		uint32_t pfe;
		bool pfe_present;
	} cases[] = {
		{ { 25, 4, 0xffffffff, 2, 3, 0x00030201 }, 6, 0, 0, false },
		{ { 2, 1, 0x81 }, 3, 0x81, 0, false },
		{ { 32, 24, 1, 4, 0x1111, 2, 4, 0x2222 }, 8, 0, 0x2222, true },
	};
	for (const auto &c : cases) {
		for (uint32_t i = 0; i < c.nwords; i++) {
			uint32_t w = c.words[i];
			__builtin_memcpy(buf + 4 * i, &w, 4);
		}
		kmem_count k = {};
		ifl_msg_rec got;
		ifl_msg_map gm;
		KT_ASSERT_EQ(tlv_decode_ifl_msg_0(&got, &gm, buf, 4 * c.nwords, kt_alloc, &k),
		    (int32_t)(4 * c.nwords));
		KT_EXPECT_EQ(got.reserved, c.reserved);
		KT_EXPECT_EQ(got.devname.ptr.get(), (uint8_t *)nullptr);
		KT_EXPECT_EQ(got.devname.len, 0u);
		if (c.nwords == 6)
			KT_EXPECT_TRUE(idl_map_isset(&gm, ifl_msg_map::has_reserved));
		if (c.pfe_present) {
			KT_ASSERT_EQ(got.pfe_addrs.count, 1u);
			KT_EXPECT_EQ(got.pfe_addrs.ptr.get()->addr, c.pfe);
		}
		tlv_release_ifl_msg_0(&got, &gm, kt_free, &k);
		KT_EXPECT_EQ(k.live, 0);
	}

	// A 3-byte device name: 4 bytes of count and 4 of data.
	set_bytes(&ifl.devname, "ae0", 3);
	KT_EXPECT_EQ(idr_encode_ifl_msg_0(&ifl, nullptr, 0), 168u);
}

KTEST(IfMsg, SmallInfoItems)
{
	// Collision count 7: TLV [1][1][07 00 00 00], IDR [07 00 00 00].
	ifatlv_col_rec col = { 7 };
	KT_ASSERT_EQ(tlv_encode_ifatlv_col_0(&col, nullptr, buf, sizeof(buf)), 12u);
	KT_EXPECT_EQ(kt_le32(buf), 1u);
	KT_EXPECT_EQ(kt_le32(buf + 4), 1u);
	KT_EXPECT_EQ(kt_le32(buf + 8), 7u);
	KT_ASSERT_EQ(idr_encode_ifatlv_col_0(&col, buf, sizeof(buf)), 4u);
	KT_EXPECT_EQ(kt_le32(buf), 7u);

	// A modifier sent with 8 bytes: those, then zeros; present.
	static const uint32_t mod[] = { 1, 8, 0x04030201, 0x08070605 };
	ifatlv_cga_modifier_rec cm;
	ifatlv_cga_modifier_map cmm;
	KT_ASSERT_EQ(tlv_decode_ifatlv_cga_modifier_0(&cm, &cmm, mod, sizeof(mod)), 16);
	KT_EXPECT_EQ(cm.modifier[7], 8);
	KT_EXPECT_EQ(cm.modifier[8] | cm.modifier[15], 0);
	KT_EXPECT_TRUE(idl_map_isset(&cmm, ifatlv_cga_modifier_map::has_modifier));

	// Generic block: the value stands right behind the block's bytes.
	static const struct { uint32_t len; uint32_t image; uint32_t value_at; } blocks[] = {
		{ 0, 8, 4 }, { 3, 8, 7 }, { 5, 12, 9 },
	};
	static const uint8_t data[8] = { 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7 };
	for (const auto &b : blocks) {
		iftlv_generic_rec g;
		bzero(&g, sizeof(g));
		set_bytes(&g.block, data, b.len);
		g.value = 5;
		KT_ASSERT_EQ(idr_encode_iftlv_generic_0(&g, buf, sizeof(buf)), b.image);
		KT_EXPECT_EQ(kt_le32(buf), b.len);
		KT_EXPECT_EQ(buf[b.value_at], 5);
		kmem_count k = {};
		iftlv_generic_rec back;
		KT_EXPECT_EQ(idr_decode_iftlv_generic_0(&back, buf, b.image, kt_alloc, &k), (int32_t)b.image);
		KT_EXPECT_EQ(back.value, 5);
		KT_EXPECT_TRUE(bytes_are(back.block, data, b.len));
		idr_release_iftlv_generic_0(&back, kt_free, &k);
		// The decoder wants the whole padded image.
		KT_EXPECT_EQ(idr_decode_iftlv_generic_0(&back, buf, b.image - 1, kt_alloc, &k),
		    IDL_EMALFORMED);
		idr_release_iftlv_generic_0(&back, kt_free, &k);
		KT_EXPECT_EQ(k.live, 0);
	}

	// Type-index list: fields 1, 3, 1 make one entry with a map, and are
	// malformed without (a list run broken).
	iftlv_type_id_idx_seq_rec s;
	iftlv_type_id_idx_seq_map sm;
	kmem_count k = {};
	static const uint32_t entry[] = { 1, 36, 0, 4, 1, 1, 4, 2, 2, 4, 3 };
	uint8_t in[128];
	__builtin_memcpy(in, entry, sizeof(entry));
	static const uint32_t other[] = { 3, 0 };
	__builtin_memcpy(in + sizeof(entry), other, sizeof(other));
	__builtin_memcpy(in + sizeof(entry) + 8, entry, sizeof(entry));
	uint32_t inlen = 2 * sizeof(entry) + 8;
	KT_EXPECT_EQ(tlv_decode_iftlv_type_id_idx_seq_0(&s, &sm, in, inlen, kt_alloc, &k), (int32_t)inlen);
	KT_EXPECT_EQ(s.entries.count, 1u);
	tlv_release_iftlv_type_id_idx_seq_0(&s, &sm, kt_free, &k);
	KT_EXPECT_EQ(tlv_decode_iftlv_type_id_idx_seq_0(&s, nullptr, in, inlen, kt_alloc, &k),
	    IDL_EMALFORMED);
	tlv_release_iftlv_type_id_idx_seq_0(&s, nullptr, kt_free, &k);
	KT_EXPECT_EQ(k.live, 0);
	bzero(&s, sizeof(s));
	KT_EXPECT_EQ(tlv_encode_iftlv_type_id_idx_seq_0(&s, nullptr, buf, sizeof(buf)), 0u);
	KT_EXPECT_EQ(idr_encode_iftlv_type_id_idx_seq_0(&s, buf, sizeof(buf)), 4u);

	// Donor names: cut to 60 bytes, or copied with the rest left zero.
	uint8_t name[72];
	for (uint32_t i = 0; i < sizeof(name); i++)
		name[i] = (uint8_t)('a' + i % 26);
	static const uint32_t lens[] = { 5, 60, 72 };
	for (uint32_t len : lens) {
		uint32_t hdr[2] = { 2, len };
		__builtin_memcpy(in, hdr, 8);
		__builtin_memcpy(in + 8, name, len);
		uint32_t total = (8 + len + 3) & ~3u;
		iff_tlv_unnum_info_rec u;
		KT_ASSERT_EQ(idl_tlv_decode(&idl_schema_iff_tlv_unnum_info, &u, nullptr, in, total,
		    kt_alloc, &k), (int32_t)total);
		uint32_t kept = len < 60 ? len : 60;
		KT_EXPECT_EQ(bcmp(u.donor_name, name, kept), 0);
		for (uint32_t i = kept; i < 60; i++)
			KT_EXPECT_EQ(u.donor_name[i], 0);
	}
}

// An ATM path's image: the five nested records always follow the name
// (zeros when their lengths say they hold nothing), 172 bytes of them; the
// handle travels as a flexible-width word; a path round-trips both ways.
KTEST(IfMsg, AtmPathImageAndRoundTrip)
{
	bzero(zero_rec, sizeof(zero_rec));
	KT_EXPECT_EQ(idl_idr_encode(&idl_schema_ifvp_msg, zero_rec, nullptr, 0), 28u + 40u + 172u);
	static ifvp_msg_rec vp;
	bzero(&vp, sizeof(vp));
	vp.hdr.version = 100;
	vp.hdr.type = 46;
	vp.hdr.op = 4;
	vp.ifstate_handle = 0x11223344;
	vp.ifd_index = 7;
	vp.vpi = 4096;
	vp.vp_flags = 0x0015;
	vp.oam_len = 4;
	vp.oam.oam_period = 900;
	vp.traffic_stats_len = 44;
	vp.traffic_stats.output_packets = 1ull << 40;
	vp.traffic_stats.attr6.second = 9;
	static uint8_t name[] = "at-1/0/0";
	vp.ifd_name.ptr.set(name);
	vp.ifd_name.len = sizeof(name);
	// Without shaping the shaping record is zeros in the image all the same.
	uint32_t n = idl_idr_encode(&idl_schema_ifvp_msg, &vp, buf, sizeof(buf));
	KT_ASSERT_EQ(n, 28u + 4 + 36 + 12 + 172);
	const uint32_t t = 28 + 36 + 4 + 12;
	for (uint32_t i = 0; i < 24; i++)
		KT_EXPECT_EQ(buf[t + i], 0);
	KT_EXPECT_EQ(buf[t + 24] | buf[t + 25] << 8, 900);
	for (bool tlv : { true, false }) {
		kt_envelope e(tlv);
		KT_ASSERT_TRUE(e.through(46, &vp, buf, sizeof(buf)));
		const ifvp_msg_rec *r = e.member<ifvp_msg_rec>();
		KT_EXPECT_EQ(uint64_t{r->ifstate_handle}, 0x11223344u);
		KT_EXPECT_EQ(r->vpi, 4096);
		KT_EXPECT_EQ(r->vp_flags, 0x0015);
		KT_EXPECT_EQ(r->oam.oam_period, 900);
		KT_EXPECT_EQ(uint64_t{r->traffic_stats.output_packets}, 1ull << 40);
		KT_EXPECT_EQ(r->traffic_stats.attr6.second, 9u);
		KT_EXPECT_TRUE(r->ifd_name.len == sizeof(name) && memcmp(r->ifd_name.ptr.get(), name, sizeof(name)) == 0);
		e.release();
		KT_EXPECT_EQ(e.c.live, 0);
	}
}

namespace {

// One item of a TLV buffer, host order.
uint32_t put_item(uint8_t *p, uint32_t id, const void *v, uint32_t len)
{
	__builtin_memcpy(p, &id, 4);
	__builtin_memcpy(p + 4, &len, 4);
	__builtin_memcpy(p + 8, v, len);
	uint32_t n = 8 + len;
	while (n % 4)
		p[n++] = 0;
	return n;
}

} // namespace

// A circuit's 64-bit arrays: one item each whose length is 8 per value (a
// remainder ignored, a second run refused), a count word and the values in
// the image; the handle takes 1, 2, 4 or 8 bytes; the name item is there
// even when empty; a map selecting fields 1 and 13 gives two items.
KTEST(IfMsg, CircuitArraysHandleAndSelectedFields)
{
	const uint64_t a = 0x0102030405060708ull, b = 0x1112131415161718ull;
	uint8_t v[16];
	__builtin_memcpy(v, &a, 8);
	__builtin_memcpy(v + 8, &b, 8);
	uint32_t h4 = 0xabcdef01, h3 = 0x00ffffff;
	struct {
		uint32_t id;
		const void *val;
		uint32_t len;
		int32_t want;        // -1: the whole buffer
		uint32_t n30;
		uint64_t handle;
	} cases[] = {
		{ 30, v, 12, -1, 1, 0 },       // 8 + 4: one value
		{ 30, v, 16, -1, 2, 0 },
		{ 30, v, 7, -1, 0, 0 },        // shorter than a value: none
		{ 2, &h4, 4, -1, 0, 0xabcdef01 },
		{ 2, &h3, 3, -1, 0, 0 },       // an odd width reads as 0
	};
	for (const auto &c : cases) {
		uint32_t n = put_item(buf, c.id, c.val, c.len);
		kmem_count k = {};
		ifvc_msg_rec got;
		ifvc_msg_map gm;
		KT_ASSERT_EQ(tlv_decode_ifvc_msg_0(&got, &gm, buf, n, kt_alloc, &k), (int32_t)n);
		KT_EXPECT_EQ(got.attr30.count, c.n30);
		if (c.n30 >= 1)
			KT_EXPECT_EQ((uint64_t)got.attr30.ptr.get()[0].v, a);
		if (c.n30 == 2)
			KT_EXPECT_EQ((uint64_t)got.attr30.ptr.get()[1].v, b);
		if (c.id == 2) {
			KT_EXPECT_EQ(got.ifstate_handle, c.handle);
			KT_EXPECT_TRUE(idl_map_isset(&gm, ifvc_msg_map::has_ifstate_handle));
		}
		tlv_release_ifvc_msg_0(&got, &gm, kt_free, &k);
		KT_EXPECT_EQ(k.live, 0);
	}
	{
		// A second run of field 31 once its storage is taken (no map).
		uint32_t n = put_item(buf, 31, v, 8);
		n += put_item(buf + n, 31, v, 8);
		kmem_count k = {};
		ifvc_msg_rec got;
		KT_EXPECT_EQ(tlv_decode_ifvc_msg_0(&got, nullptr, buf, n, kt_alloc, &k), IDL_EMALFORMED);
		tlv_release_ifvc_msg_0(&got, nullptr, kt_free, &k);
		KT_EXPECT_EQ(k.live, 0);
	}
	static ifvc_msg_rec vc;
	bzero(&vc, sizeof(vc));
	vc.vpci = 5u << 16 | 33;
	// The all-zero circuit still carries an empty name item and both arrays.
	uint32_t n = tlv_encode_ifvc_msg_0(&vc, nullptr, buf, sizeof(buf));
	int seen22 = 0, seen30 = 0;
	for (uint32_t p = 0; p + 8 <= n;) {
		uint32_t id = kt_le32(buf + p), len = kt_le32(buf + p + 4);
		seen22 += id == 22 && len == 0;
		seen30 += id == 30 && len == 0;
		p += 8 + (len + 3) / 4 * 4;
	}
	KT_EXPECT_EQ(seen22, 1);
	KT_EXPECT_EQ(seen30, 1);
	static ifvc_msg_map map;
	bzero(&map, sizeof(map));
	idl_map_set(&map, ifvc_msg_map::has_hdr);
	idl_map_set(&map, ifvc_msg_map::has_vpci);
	n = tlv_encode_ifvc_msg_0(&vc, &map, buf, sizeof(buf));
	const uint32_t hdr_len = 8 + kt_le32(buf + 4);
	KT_ASSERT_EQ(n, hdr_len + 12);
	KT_EXPECT_EQ(kt_le32(buf + hdr_len), 13u);
	KT_EXPECT_EQ(kt_le32(buf + hdr_len + 4), 4u);
	KT_EXPECT_EQ(kt_le32(buf + hdr_len + 8), 5u << 16 | 33);

	// Both forms carry the arrays and lists whole.
	static idl_u64_ent vals[3] = { { a }, { b }, { 7 } };
	static vpci_policer_rec pol[2];
	pol[1].attr2 = 1ull << 50;
	static ifvcstats_rec st;
	st.output_bytes = 1ull << 41;
	vc.hdr.version = 113;
	vc.hdr.type = 27;
	vc.hdr.op = 4;
	vc.attr30.ptr.set(vals);
	vc.attr30.count = 3;
	vc.attr31.ptr.set(vals + 2);
	vc.attr31.count = 1;
	vc.attr38.ptr.set(pol);
	vc.attr38.count = 2;
	vc.traffic_stats.ptr.set(&st);
	vc.traffic_stats.count = 1;
	vc.attr39 = 0x39393939;
	for (bool tlv : { true, false }) {
		kt_envelope e(tlv);
		KT_ASSERT_TRUE(e.through(27, &vc, buf, sizeof(buf)));
		const ifvc_msg_rec *r = e.member<ifvc_msg_rec>();
		KT_ASSERT_EQ(r->attr30.count, 3u);
		KT_EXPECT_EQ((uint64_t)r->attr30.ptr.get()[1].v, b);
		KT_EXPECT_EQ((uint64_t)r->attr30.ptr.get()[2].v, 7u);
		KT_ASSERT_EQ(r->attr31.count, 1u);
		KT_EXPECT_EQ((uint64_t)r->attr31.ptr.get()[0].v, 7u);
		KT_ASSERT_EQ(r->attr38.count, 2u);
		KT_EXPECT_EQ(r->attr38.ptr.get()[1].attr2, 1ull << 50);
		KT_ASSERT_EQ(r->traffic_stats.count, 1u);
		KT_EXPECT_EQ(r->traffic_stats.ptr.get()->output_bytes, 1ull << 41);
		KT_EXPECT_EQ(r->vpci, 5u << 16 | 33);
		KT_EXPECT_EQ(r->attr39, 0x39393939u);
		e.release();
		KT_EXPECT_EQ(e.c.live, 0);
	}
	// In the image an array is its count word and its 8-byte values.
	bzero(&vc, sizeof(vc));
	vc.attr30.ptr.set(vals);
	vc.attr30.count = 2;
	bzero(zero_rec, sizeof(zero_rec));
	uint32_t z = idl_idr_encode(&idl_schema_ifvc_msg, zero_rec, nullptr, 0);
	KT_EXPECT_EQ(idl_idr_encode(&idl_schema_ifvc_msg, &vc, buf, sizeof(buf)), z + 16);
}
