// Point changes, the TLV walk, object-index information and opaque
// information of families.
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"

using namespace ifreqtest;
using iftest::rec;

namespace {

uint8_t *put_tlv(uint8_t *p, uint16_t type, uint16_t len, const uint8_t *val = nullptr)
{
	le16enc(p, type);
	le16enc(p + 2, len);
	if (val && len > 4)
		memcpy(p + 4, val, len - 4u);
	return p + ((len + 3u) & ~3u);
}

} // namespace

// TLVs are walked by their length rounded up to 4; a short or a giant
// one ends the walk.
KTEST(IfPointChange, TlvWalk)
{
	uint8_t area[32] = {};
	uint8_t *p = put_tlv(area, 1, 4);
	p = put_tlv(p, 2, 5);
	put_tlv(p, 3, 8);
	const uint8_t *cur = area;
	uint32_t left = 20;
	const uint8_t *t = iftlv_getnext(nullptr, nullptr, &cur, &left);
	KT_ASSERT_EQ(t, area);
	KT_EXPECT_EQ(cur, area + 4);          // length 4: 4 bytes
	t = iftlv_getnext(nullptr, nullptr, &cur, &left);
	KT_EXPECT_EQ(t, area + 4);
	KT_EXPECT_EQ(cur, area + 12);         // length 5: 8 bytes
	t = iftlv_getnext(nullptr, nullptr, &cur, &left);
	KT_EXPECT_EQ(t, area + 12);
	KT_EXPECT_EQ(cur, nullptr);           // nothing left
	KT_EXPECT_EQ(left, 0u);

	struct {
		uint16_t len;
		uint32_t area;
	} bad[] = { { 3, 16 }, { 0, 16 }, { 20, 16 } };
	for (auto &b : bad) {
		uint8_t a[16] = {};
		put_tlv(a, 9, b.len);
		cur = a;
		left = b.area;
		KT_EXPECT_EQ(iftlv_getnext(nullptr, nullptr, &cur, &left), nullptr);
		KT_EXPECT_EQ(cur, nullptr);
	}
}

// A unit hold bit set and then cleared toggles the held flag and reports
// 0x2001 both times; a bit above 15 is refused.
KTEST(IfPointChange, UnitHoldBits)
{
	ctx_fixture f;
	struct ifd_t *d = f.add_dev("ge-0/0/0");
	struct ifl_t *u = f.add_unit(d, 0);
	KT_ASSERT_NE(u, nullptr);
	uint8_t area[8];
	uint8_t val[2] = { 3, 1 };
	put_tlv(area, 225, 6, val);
	struct if_pc_req pc = {};
	pc.tlv = area;
	pc.tlv_len = 8;
	rec.last_mask = 0;
	KT_ASSERT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &pc), 0);
	KT_EXPECT_EQ(u->ifl_hold_mask, 1u << 3);
	KT_EXPECT_NE(u->ifl_flags & 0x04000000u, 0u);
	KT_EXPECT_EQ(rec.last_mask, 0x2001u);
	val[1] = 0;
	put_tlv(area, 225, 6, val);
	rec.last_mask = 0;
	KT_ASSERT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &pc), 0);
	KT_EXPECT_EQ(u->ifl_hold_mask, 0u);
	KT_EXPECT_EQ(u->ifl_flags & 0x04000000u, 0u);
	KT_EXPECT_EQ(rec.last_mask, 0x2001u);
	val[0] = 16;
	put_tlv(area, 225, 6, val);
	KT_EXPECT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &pc), EINVAL);
	// Truncated value: refused rather than read past it.
	put_tlv(area, 225, 5, val);
	KT_EXPECT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &pc), EINVAL);

	// Through the request: the unit point-change bit routes it here.
	val[0] = 2;
	val[1] = 1;
	put_tlv(area, 225, 6, val);
	struct ifd_req r = f.dev(nullptr, d->ifd_index);
	r.pc = pc;
	struct ifl_req l = {};
	l.flags = IFLR_F_POINTCHANGE;
	KT_ASSERT_EQ(ifl_request(IFR_CHANGE, &r, &l, nullptr), 0);
	KT_EXPECT_EQ(u->ifl_hold_mask, 1u << 2);
}

// What each kind accepts, and the refusals (45) of the rest.
KTEST(IfPointChange, AcceptedAndRefused)
{
	ctx_fixture f;
	struct ifd_t *d = f.add_dev("ge-0/0/0");
	struct ifl_t *u = f.add_unit(d, 0);
	struct iff_t *fam = f.add_family(u, 2);
	KT_ASSERT_NE(fam, nullptr);

	struct if_pc_req flag = {};
	flag.fields = 0x1;
	flag.changed_flags = 0x1;
	KT_EXPECT_EQ(if_generic_ifdpointchange(d, IFR_CHANGE, &flag), EOPNOTSUPP);
	KT_EXPECT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &flag), EOPNOTSUPP);
	KT_EXPECT_EQ(if_generic_iffpointchange(d, fam, IFR_CHANGE, &flag), EOPNOTSUPP);
	struct if_pc_req field = {};
	field.fields = 0x40;
	KT_EXPECT_EQ(if_generic_ifdpointchange(d, IFR_CHANGE, &field), EOPNOTSUPP);
	KT_EXPECT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &field), EOPNOTSUPP);
	KT_EXPECT_EQ(if_generic_iffpointchange(d, fam, IFR_CHANGE, &field), EOPNOTSUPP);
	uint8_t area[8];
	put_tlv(area, 77, 4);
	struct if_pc_req tlv = {};
	tlv.tlv = area;
	tlv.tlv_len = 4;
	KT_EXPECT_EQ(if_generic_ifdpointchange(d, IFR_CHANGE, &tlv), EOPNOTSUPP);
	KT_EXPECT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &tlv), EOPNOTSUPP);
	KT_EXPECT_EQ(if_generic_iffpointchange(d, fam, IFR_CHANGE, &tlv), EOPNOTSUPP);

	// Unit flag 0x10000000 is copied from the request.
	struct if_pc_req uf = {};
	uf.fields = 0x1;
	uf.changed_flags = 0x10000000;
	uf.flags = 0x10000000;
	KT_EXPECT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &uf), 0);
	KT_EXPECT_NE(u->ifl_flags & 0x10000000u, 0u);
	// Family connection-protection mark: bit 43.
	struct if_pc_req ff = {};
	ff.fields = 0x1;
	ff.changed_flags = 0x4;
	ff.flags = 0x4;
	int before = rec.iff_change;
	KT_EXPECT_EQ(if_generic_iffpointchange(d, fam, IFR_CHANGE, &ff), 0);
	KT_EXPECT_NE(fam->iff_flags & (1ull << 43), 0u);
	KT_EXPECT_EQ(rec.iff_change, before + 1);
	ff.flags = 0;
	KT_EXPECT_EQ(if_generic_iffpointchange(d, fam, IFR_CHANGE, &ff), 0);
	KT_EXPECT_EQ(fam->iff_flags & (1ull << 43), 0u);
	// Object-index TLVs on a unit are ignored; information items of the
	// skipped type are not looked at.
	put_tlv(area, 104, 4);
	struct if_pc_req oi = {};
	oi.tlv = area;
	oi.tlv_len = 4;
	struct if_info_item skip = { IF_INFO_SKIP, nullptr, 0 };
	oi.items = &skip;
	oi.nitems = 1;
	KT_EXPECT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &oi), 0);
	// Link status only as an item.
	put_tlv(area, 368, 4);
	KT_EXPECT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &oi), EINVAL);
}

// The SNMP id by point change: senders 7 and 12 only, a zero id only from 7,
// the same id not applied.
KTEST(IfPointChange, SnmpIdSenders)
{
	ctx_fixture f;
	struct ifd_t *d = f.add_dev("ge-0/0/0");
	struct ifl_t *u = f.add_unit(d, 0);
	KT_ASSERT_NE(u, nullptr);
	struct {
		uint32_t sender, start, id, after;
	} cases[] = {
		{ 12, 0, 300, 300 }, { 5, 0, 300, 0 }, { 12, 300, 0, 300 }, { 7, 300, 0, 0 }, { 7, 300, 301, 301 },
	};
	for (auto &c : cases) {
		u->ifl_snmp_id = c.start;
		f.ctx.sender = c.sender;
		struct if_pc_req pc = {};
		pc.fields = 0x20;
		pc.snmp_id = c.id;
		KT_EXPECT_EQ(if_generic_iflpointchange(d, u, IFR_CHANGE, &pc), 0);
		KT_EXPECT_EQ(u->ifl_snmp_id, c.after);
	}
}

// Senders allowed full changes pass; others are logged and refused.
KTEST(IfPointChange, ValidateUser)
{
	ctx_fixture f;
	static constexpr uint32_t ok[] = { 0, 1, 4, 6, 9, 14, 27, 47, 48, 49, 112 };
	static constexpr uint32_t pc_only[] = { 2, 7, 12, 50 };
	for (uint32_t s : ok) {
		f.ctx.sender = s;
		KT_EXPECT_EQ(if_change_validate_user("ge-0/0/0"), 0);
	}
	for (uint32_t s : pc_only) {
		f.ctx.sender = s;
		KT_EXPECT_EQ(if_change_validate_user("ge-0/0/0"), EPERM);
	}
}

// Object-index entries written as a type-104 TLV and read back; entries
// beyond the array are ignored, and a zero-length TLV ends the walk.
KTEST(IfObjIndex, WriteAndRead)
{
	struct if_obj_entry e[3] = { { 5, 4, 4242 }, { 6, 30, 9 }, { 1, 0, 77 } };
	KT_EXPECT_EQ(if_info_obj_index(nullptr, 3, e, 0), 40u);
	uint8_t buf[64] = {};
	struct ifinfo info = { IFINFO_EMPTY, 0, sizeof(buf), buf };
	KT_ASSERT_EQ(if_info_obj_index(&info, 3, e, 0), 40u);
	KT_EXPECT_EQ(info.kind, IFINFO_TLVS);
	KT_EXPECT_EQ(le16dec(buf), 104);
	KT_EXPECT_EQ(le16dec(buf + 2), 40);

	struct if_obj_entry arr[12] = {};
	KT_ASSERT_EQ(if_process_obj_index(&info, if_fill_obj_array, arr, sizeof(arr)), 0);
	KT_EXPECT_EQ(arr[4].value, 4242u);
	KT_EXPECT_EQ(arr[0].value, 77u);
	for (auto &a : arr)
		KT_EXPECT_NE(a.value, 9u);        // id 30 is past 12 entries

	// Too small a buffer writes nothing.
	struct ifinfo small = { IFINFO_TLVS, 0, 16, buf };
	KT_EXPECT_EQ(if_info_obj_index(&small, 3, e, 0), 0u);
	struct ifinfo idl = { IFINFO_IDL, 0, sizeof(buf), buf };
	KT_EXPECT_EQ(if_info_obj_index(&idl, 3, e, 0), 0u);
	struct ifinfo odd = { 7, 0, sizeof(buf), buf };
	KT_EXPECT_EQ(if_info_obj_index(&odd, 3, e, 0), 0u);
	KT_EXPECT_EQ(if_process_obj_index(&idl, if_fill_obj_array, arr, sizeof(arr)), EINVAL);

	uint8_t z[8] = {};
	struct ifinfo zero = { IFINFO_TLVS, 8, 8, z };
	KT_EXPECT_EQ(if_process_obj_index(&zero, if_fill_obj_array, arr, sizeof(arr)), 0);

	// The encoded form: stops at the first id out of range.
	struct if_obj_entry in[3] = { { 6, 2, 10 }, { 6, 40, 11 }, { 6, 3, 12 } };
	struct if_info_item item = { IF_INFO_OBJ_INDEX, in, 3 };
	struct if_obj_entry out[6] = {};
	if_fill_obj_array_idl(out, sizeof(out), &item);
	KT_EXPECT_EQ(out[2].value, 10u);
	KT_EXPECT_EQ(out[3].value, 0u);
	struct if_obj_entry one = { 6, 3, 0 };
	if_fill_single_obj_idl(&one, 0, &item);
	KT_EXPECT_EQ(one.value, 12u);
}

// Opaque items: add keeps valid items with private copies; change merges
// by type; delete needs something stored.
KTEST(IfOpaque, AddChangeDelete)
{
	struct iff_opaque *info = nullptr;
	uint8_t a[] = { 1, 2 }, b[] = { 3 }, c[] = { 4, 5, 6 };
	struct if_opaque_in first[] = { { 1, a, 2 }, { 2, b, 1 }, { 0, a, 2 }, { 3, nullptr, 4 } };
	KT_EXPECT_EQ(rts_opaque_info_add(&info, nullptr, 0), EINVAL);
	KT_ASSERT_EQ(rts_opaque_info_add(&info, first, 4), 0);
	KT_ASSERT_NE(info, nullptr);
	KT_EXPECT_EQ(info->count, 2u);
	a[0] = 99;                                // the stored copy is private
	KT_EXPECT_EQ(info->items[0].data[0], 1);

	struct if_opaque_in second[] = { { 2, c, 3 } };
	KT_ASSERT_EQ(rts_opaque_info_change(&info, second, 1), 0);
	KT_ASSERT_EQ(info->count, 2u);
	KT_EXPECT_EQ(info->items[0].type, 2u);
	KT_EXPECT_EQ(info->items[0].len, 3u);
	KT_EXPECT_EQ(info->items[1].type, 1u);

	KT_EXPECT_EQ(rts_opaque_info_delete(&info), 0);
	KT_EXPECT_EQ(info, nullptr);
	KT_EXPECT_EQ(rts_opaque_info_delete(&info), EINVAL);
	struct if_opaque_in junk[] = { { 0, nullptr, 0 } };
	KT_EXPECT_EQ(rts_opaque_info_add(&info, junk, 1), 0);
	KT_EXPECT_EQ(info, nullptr);
	// An item longer than its length field can say is dropped.
	struct if_opaque_in huge[] = { { 5, c, IFF_OPAQUE_MAX_LEN + 1 } };
	KT_EXPECT_EQ(rts_opaque_info_change(&info, huge, 1), 0);
	KT_EXPECT_EQ(info, nullptr);
}

// A family request's opaque list is merged on a master and replaces the
// stored one on a mirroring engine; a family delete frees it.
KTEST(IfOpaque, FamilyRequests)
{
	ctx_fixture f;
	struct ifd_t *d = f.add_dev("ge-0/0/0");
	struct ifl_t *u = f.add_unit(d, 0);
	uint8_t v[] = { 1 };
	struct if_opaque_in one[] = { { 1, v, 1 } }, two[] = { { 2, v, 1 } };
	struct if_info_item item = { IF_INFO_OPAQUE, one, 1 };
	struct iff_req fr = {};
	fr.af = 2;
	fr.items = &item;
	fr.nitems = 1;
	struct iff_t *fam = nullptr;
	KT_ASSERT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam), 0);
	KT_ASSERT_NE(fam->iff_opaque, nullptr);
	KT_EXPECT_EQ(fam->iff_opaque->count, 1u);
	item.data = two;
	KT_ASSERT_EQ(iff_request(IFR_CHANGE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), 0);
	KT_EXPECT_EQ(fam->iff_opaque->count, 2u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_ASSERT_EQ(iff_request(IFR_CHANGE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), 0);
	KT_EXPECT_EQ(fam->iff_opaque->count, 1u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	fr.nitems = 0;
	KT_ASSERT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), 0);
}
