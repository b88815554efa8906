// The codecs inside the booted kernel: kernel malloc as the allocation
// callback, an envelope with info items through both encodings.
#include "schema/ifl.h"
#include "schema/info.h"
#include "schema/primitives.h"
#include "tests/ktest.h"
#include "tests/lib/libidl/kt_codec.h"

namespace {

// An ifl_idx item and a two-entry opcode list behind a header.
uint32_t build_message(uint8_t *buf, uint32_t len, bool tlv)
{
	static iftlv_opcode_rec ops[2] = { { 1, 2 }, { 3, 4 } };
	static rts_msg_info_rec items[2];
	static idl_ptr<rts_msg_info_rec> list[2];
	static rts_base_rec base;

	bzero(items, sizeof(items));
	items[0].sel = 0x05000005;
	items[0].u.ifl_idx.index = 321;
	items[1].sel = 0x00000003;
	items[1].u.if_opcode.entries.ptr.set(ops);
	items[1].u.if_opcode.entries.count = 2;
	list[0].set(&items[0]);
	list[1].set(&items[1]);
	bzero(&base, sizeof(base));
	base.hdr.version = 98;
	base.hdr.op = 4;
	base.hdr.seq = 9;
	base.hdr.info.ptr.set(list);
	base.hdr.info.count = 2;
	rts_msg_rec msg = { 0, {} };
	msg.member.set(&base);
	return tlv ? tlv_encode_rts_msg_0(&msg, nullptr, buf, len) :
	    idr_encode_rts_msg_0(&msg, buf, len);
}

}  // namespace

KTEST(Codec, EnvelopeWithItemsThroughKernelMalloc)
{
	static uint8_t buf[512];
	for (int tlv = 0; tlv < 2; tlv++) {
		uint32_t n = build_message(nullptr, 0, tlv);
		KT_ASSERT_TRUE(n <= sizeof(buf));
		KT_ASSERT_EQ(build_message(buf, sizeof(buf), tlv), n);
		KT_EXPECT_EQ((uint32_t)(buf[0] | buf[1] << 8), tlv ? rts_msg_magic_tlv : rts_msg_magic_idr);

		kmem_count c = {};
		rts_msg_rec msg;
		rts_msg_map map;
		int32_t r = kt_envelope_decode(tlv, buf, n, &msg, &map, &c);
		KT_ASSERT_EQ(r, (int32_t)n);
		KT_ASSERT_EQ(msg.rts_msg_type, 0u);
		rts_base_rec *base = (rts_base_rec *)msg.member.get();
		KT_ASSERT_TRUE(base != nullptr);
		KT_EXPECT_EQ(base->hdr.seq, 9u);
		KT_ASSERT_EQ(base->hdr.info.count, 2u);
		rts_msg_info_rec *it0 = base->hdr.info.ptr.get()[0].get();
		rts_msg_info_rec *it1 = base->hdr.info.ptr.get()[1].get();
		KT_EXPECT_EQ(it0->sel, 0x05000005u);
		KT_EXPECT_EQ(it0->u.ifl_idx.index, 321u);
		KT_EXPECT_EQ(it1->u.if_opcode.entries.count, 2u);
		KT_EXPECT_EQ(it1->u.if_opcode.entries.ptr.get()[1].op2, 4u);

		kt_envelope_release(tlv, &msg, &map, &c);
		KT_EXPECT_EQ(c.live, 0);
	}
}

KTEST(Codec, RefusedKernelAllocationsLeaveNothingBehind)
{
	static uint8_t buf[512];
	uint32_t n = build_message(buf, sizeof(buf), true);
	kmem_count probe = {};
	rts_msg_rec msg;
	rts_msg_map map;
	KT_ASSERT_EQ(tlv_decode_rts_msg_0(&msg, &map, buf, n, kt_alloc, &probe), (int32_t)n);
	tlv_release_rts_msg_0(&msg, &map, kt_free, &probe);
	KT_ASSERT_TRUE(probe.calls > 4);
	for (int k = 1; k <= probe.calls; k++) {
		kmem_count c = {};
		c.fail_at = k;
		KT_EXPECT_EQ(tlv_decode_rts_msg_0(&msg, &map, buf, n, kt_alloc, &c), IDL_ENOMEM);
		tlv_release_rts_msg_0(&msg, &map, kt_free, &c);
		KT_EXPECT_EQ(c.live, 0);
	}
}

KTEST(Codec, SizeWordsMatchTheRecords)
{
	KT_EXPECT_EQ(tlv_rtti_sizeof_rts_hdr_0, 32u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_map_rts_hdr_0, 8u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_rts_msg_info_0, 220u);
	KT_EXPECT_EQ(idr_rtti_sizeof_rts_msg_info_0, 220u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_rts_msg_0, 8u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_map_rts_msg_0, 4u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_prefix_0, 12u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_mesh_gidx_idl_0, 2u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_ifl_msg_0, 188u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_sdl_info_0, 184u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_map_sdl_info_0, 72u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_sockaddr_idl_int_0, 32u);
	KT_EXPECT_EQ(tlv_rtti_sizeof_map_sockaddr_idl_int_0, 16u);
}
