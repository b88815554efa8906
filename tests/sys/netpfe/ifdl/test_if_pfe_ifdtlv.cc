// Device configuration TLVs of forwarding-engine media: the raw walk stops
// at a malformed TLV without harm, the kinds this layer keeps land in the
// option block, the rest reach the driver, a driver error ends the call,
// flow control changes the device only when it differs, and a device with
// units is not deleted; point changes and hardware presence.
#include "schema/ifinfo.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "schema/sul.h"
#include "sys/net/media/if_sul.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

struct drv_log {
	uint32_t types[16];
	uint32_t tlv_lens[16];
	bool raw[16];
	int n;
	int fail_type;   // the type the driver refuses, 0: none
};
drv_log dl;

int fake_ifdconfig_tlv(uint32_t type, struct ifd_t *, const uint8_t *tlv, const struct if_info_item *item)
{
	if (dl.n < 16) {
		dl.types[dl.n] = type;
		dl.raw[dl.n] = tlv != nullptr;
		uint16_t l = 0;
		if (tlv != nullptr)
			memcpy(&l, tlv + 2, 2);
		dl.tlv_lens[dl.n] = tlv != nullptr ? l : item->len;
		dl.n++;
	}
	return (int)type == dl.fail_type ? EINVAL : 0;
}

const struct if_pfe_driver fake_driver = { fake_ifdconfig_tlv, nullptr, nullptr };

struct dev {
	struct ifd_t *ifd;
	int fd;
	explicit dev(uint16_t porttype = 3)
	{
		memset(&dl, 0, sizeof(dl));
		iftest::install_recorder();
		ifd = iftest::new_ifd("ge-0/0/1", porttype, 0);
		ifd_attach(ifd);
		if_pfe_ifd_attach(ifd, &fake_driver);
		fd = kt_klog_open();
	}
	~dev() { kt_klog_close(fd); }
	int raw(const uint8_t *b, uint16_t len)
	{
		struct if_info_obj o = { b, len, IFI_TYPE_RAW };
		return if_pfe_ifdconfig_tlv(ifd, 0, &o);
	}
	int items(const struct if_info_item *it, uint32_t n)
	{
		struct if_item_list l = { it, n };
		struct if_info_obj o = { &l, 0, IFI_TYPE_IFD_ITEMS };
		return if_pfe_ifdconfig_tlv(ifd, 0, &o);
	}
};

void put_tlv(uint8_t *p, uint16_t type, uint16_t len)
{
	memcpy(p, &type, 2);
	memcpy(p + 2, &len, 2);
}

void put_op(uint8_t *p, uint16_t op, uint16_t v)
{
	memcpy(p, &op, 2);
	memcpy(p + 2, &v, 2);
}

} // namespace

KTEST(IfPfeIfdTlv, RawWalkPassesObjectIndexAndStopsAtMalformedLengths)
{
	dev d;
	// A header-only TLV, an object-index sequence, then a padded 6-byte TLV.
	uint8_t b[32] = {};
	put_tlv(b, 7, 4);
	put_tlv(b + 4, IF_TLV_OBJIDX_SEQ, 8);
	put_tlv(b + 12, 9, 6);
	KT_EXPECT_EQ(d.raw(b, 20), 0);
	KT_ASSERT_EQ(dl.n, 2);
	KT_EXPECT_EQ(dl.types[0], 7u);
	KT_EXPECT_EQ(dl.tlv_lens[0], 4u);
	KT_EXPECT_EQ(dl.types[1], 9u);
	KT_EXPECT_TRUE((d.ifd->ifd_flags & IFD_F_PFE_TLV) != 0);

	struct bad_case {
		uint16_t tlv_len, block_len;
		const char *line;
	} cases[] = {
		{ 8, 6, "if_pfe: Giant length TLV (ge-0/0/1): tlv_len 8 length 6" },
		{ 0, 8, "if_pfe: Zero length TLV (ge-0/0/1)" },
		{ 2, 8, "if_pfe: Short length TLV (ge-0/0/1): tlv_len 2" },
	};
	for (const bad_case &c : cases) {
		memset(&dl, 0, sizeof(dl));
		d.ifd->ifd_flags = 0;
		memset(b, 0, sizeof(b));
		put_tlv(b, 5, c.tlv_len);
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(d.raw(b, c.block_len), 0);
		KT_EXPECT_EQ(dl.n, 0);
		KT_EXPECT_EQ(d.ifd->ifd_flags & IFD_F_PFE_TLV, 0u);
		KT_EXPECT_TRUE(kt_rts_logged(seq, c.line));
	}
}

KTEST(IfPfeIfdTlv, DecodedItemsFillTheOptionBlockAndReachTheDriver)
{
	dev d;
	uint8_t red[16], bucket[8], ifo[8];
	put_op(red, 0, 0x1ab);     // low byte kept
	put_op(red + 4, 7, 9);
	put_op(red + 8, 8, 1);     // unknown: logged
	put_op(red + 12, 9, 1);    // accepted, no effect
	put_op(bucket, 5, 1000);
	put_op(bucket + 4, 6, 1);  // unknown
	put_op(ifo, 1, IF_PFE_TRACE_CONFIG | IF_PFE_TRACE_REFUSE);
	put_op(ifo + 4, 2, 0);     // unknown
	uint8_t drv_val[3] = { 1, 2, 3 };
	const struct if_info_item it[] = {
		{ IFTLV_RED_OPCODES, red, sizeof(red) },
		{ IFTLV_BUCKET_OPCODES, bucket, sizeof(bucket) },
		{ IFTLV_IF_OPCODES, ifo, sizeof(ifo) },
		{ IF_TLV_OBJIDX_SEQ, nullptr, 0 },
		{ 0x05000042, drv_val, sizeof(drv_val) },   // another namespace: the driver's
	};
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(d.items(it, 5), 0);
	const struct pfe_opt_block &o = d.ifd->ifd_pfe->opts;
	KT_EXPECT_EQ(o.red[0], 0xabu);
	KT_EXPECT_EQ(o.red[7], 9u);
	KT_EXPECT_EQ(o.red[1], 0u);
	KT_EXPECT_EQ(o.bucket[5], 1000u);
	KT_EXPECT_EQ(o.trace_flags, IF_PFE_TRACE_CONFIG | IF_PFE_TRACE_REFUSE);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "if_pfe: Unknown RED TLV opcode 8 (ge-0/0/1)"));
	KT_EXPECT_FALSE(kt_rts_logged(seq, "Unknown RED TLV opcode 9"));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "if_pfe: Unknown Bucket TLV opcode 6 (ge-0/0/1)"));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "if_pfe: Unknown IF TLV opcode 2 (ge-0/0/1)"));
	KT_ASSERT_EQ(dl.n, 1);
	KT_EXPECT_EQ(dl.types[0], 0x42u);
	KT_EXPECT_FALSE(dl.raw[0]);
	KT_EXPECT_TRUE((d.ifd->ifd_flags & IFD_F_PFE_TLV) != 0);

	// The whole option block replaced at once.
	struct pfe_opt_block nb = {};
	nb.bucket[0] = 77;
	nb.red[3] = 5;
	const struct if_info_item whole[] = { { IFTLV_PFE_OPTIONS, &nb, sizeof(nb) } };
	KT_EXPECT_EQ(d.items(whole, 1), 0);
	KT_EXPECT_EQ(d.ifd->ifd_pfe->opts.bucket[0], 77u);
	KT_EXPECT_EQ(d.ifd->ifd_pfe->opts.bucket[5], 0u);
	KT_EXPECT_EQ(d.ifd->ifd_pfe->opts.red[3], 5u);
}

KTEST(IfPfeIfdTlv, EmptyBucketItemCountsAsHandledAndRedAloneDoesNot)
{
	dev d;
	const struct if_info_item red_only[] = { { IFTLV_RED_OPCODES, nullptr, 0 } };
	KT_EXPECT_EQ(d.items(red_only, 1), 0);
	KT_EXPECT_EQ(d.ifd->ifd_flags & IFD_F_PFE_TLV, 0u);
	const struct if_info_item bucket[] = { { IFTLV_BUCKET_OPCODES, nullptr, 0 } };
	KT_EXPECT_EQ(d.items(bucket, 1), 0);
	KT_EXPECT_TRUE((d.ifd->ifd_flags & IFD_F_PFE_TLV) != 0);
}

KTEST(IfPfeIfdTlv, RawBlockOfADecodedListWalkedFirstAndADriverErrorEndsTheCall)
{
	dev d;
	uint8_t b[8] = {};
	put_tlv(b, 11, 4);
	put_tlv(b + 4, 12, 4);
	uint8_t v[4] = {};
	// The raw block as the routing socket decodes it: a byte string.
	iftlv_generic_rec g = {};
	g.block.ptr.set(b);
	g.block.len = sizeof(b);
	const struct if_info_item it[] = {
		{ 0x21, v, sizeof(v) },
		{ IFTLV_GENERIC, &g, 4 },
	};
	KT_EXPECT_EQ(d.items(it, 2), 0);
	KT_ASSERT_EQ(dl.n, 3);
	KT_EXPECT_TRUE(dl.raw[0] && dl.raw[1]);
	KT_EXPECT_EQ(dl.types[0], 11u);
	KT_EXPECT_EQ(dl.types[2], 0x21u);

	// The driver refuses the first raw TLV: the decoded items are not walked.
	memset(&dl, 0, sizeof(dl));
	d.ifd->ifd_flags = 0;
	dl.fail_type = 11;
	KT_EXPECT_EQ(d.items(it, 2), EINVAL);
	KT_EXPECT_EQ(dl.n, 1);
	KT_EXPECT_EQ(d.ifd->ifd_flags & IFD_F_PFE_TLV, 0u);
}

KTEST(IfPfeIfdTlv, MissingRecordOrUnknownKindIsRefused)
{
	dev d;
	struct if_info_obj o = { nullptr, 0, 9 };
	KT_EXPECT_EQ(if_pfe_ifdconfig_tlv(d.ifd, 0, &o), EINVAL);
	o.ifi_type = IFI_TYPE_RAW;
	KT_EXPECT_EQ(if_pfe_ifdconfig_tlv(nullptr, 0, &o), EINVAL);
	struct ifd_t *bare = iftest::new_ifd("ge-0/0/2");
	KT_EXPECT_EQ(if_pfe_ifdconfig_tlv(bare, 0, &o), EINVAL);
	KT_EXPECT_EQ(if_pfe_driver_ifdconfig_tlv(1, bare, nullptr, nullptr), EINVAL);
	// A record without a driver: the driver's TLVs are refused.
	if_pfe_ifd_attach(bare, nullptr);
	uint8_t b[4] = {};
	put_tlv(b, 3, 4);
	struct if_info_obj r = { b, 4, IFI_TYPE_RAW };
	KT_EXPECT_EQ(if_pfe_ifdconfig_tlv(bare, 0, &r), EINVAL);
}

KTEST(IfPfeIfdTlv, FlowControlChangesTheDeviceOnlyWhenItDiffers)
{
	dev d;
	struct fc_case {
		uint8_t cfg[5];
		bool change;
		bool stats;
	} cases[] = {
		{ { 1, 2, 3, 4, 5 }, true, true },
		{ { 1, 2, 3, 4, 5 }, false, true },
		{ { 1, 2, 3, 4, 6 }, true, true },
		{ { 0, 2, 3, 4, 6 }, true, false },
		{ { 0, 9, 9, 9, 9 }, false, false },   // off equals off
	};
	for (const fc_case &c : cases) {
		int before = iftest::rec.ifd_change;
		const struct if_info_item it[] = { { IFTLV_FC_OPTIONS, c.cfg, 5 } };
		KT_EXPECT_EQ(d.items(it, 1), 0);
		KT_EXPECT_EQ(iftest::rec.ifd_change - before, c.change ? 1 : 0);
		KT_EXPECT_EQ(d.ifd->ifd_pfe->fc_stats != nullptr, c.stats);
	}
}

KTEST(IfPfeIfdTlv, SharedUplinkOptionOnlyWithARecord)
{
	dev d;
	if_pfe_sul_info_rec v = { 1, 0x1234 };
	const struct if_info_item it[] = { { IFTLV_SUL_INFO, &v, 4, sizeof(v) } };
	KT_EXPECT_EQ(d.items(it, 1), 0);   // no record: ignored, none made
	KT_EXPECT_EQ(d.ifd->ifd_shared, nullptr);
	// A device made a non-owner keeps its statistics block when it becomes
	// the owner: a change sets the bit and the value and makes nothing.
	if_pfe_sul_info_rec add = { 0, 7 };
	const struct if_info_item at_add[] = { { IFTLV_SUL_INFO, &add, 4, sizeof(add) } };
	KT_ASSERT_EQ(sul_ifd_info_setup(d.ifd, at_add, 1), 0);
	struct sul_local_stats *stats = d.ifd->ifd_shared->stats;
	KT_ASSERT_NE(stats, nullptr);
	KT_EXPECT_EQ(d.items(it, 1), 0);
	KT_EXPECT_EQ(d.ifd->ifd_shared->owner_flags, SUL_IFD_OWNER);
	KT_EXPECT_EQ(d.ifd->ifd_shared->uplink_value, 0x1234u);
	KT_EXPECT_EQ(d.ifd->ifd_shared->stats, stats);
	KT_EXPECT_EQ(d.ifd->ifd_shared->qvx_root, nullptr);
	v.owner = 0;
	KT_EXPECT_EQ(d.items(it, 1), 0);
	KT_EXPECT_EQ(d.ifd->ifd_shared->owner_flags, 0u);
	sul_ifd_free(d.ifd);
	KT_EXPECT_EQ(d.ifd->ifd_shared, nullptr);
}

KTEST(IfPfeIfdTlv, InterfaceOpcodeZeroWithdrawsTheDevice)
{
	dev d;
	d.ifd->ifd_index = 5;
	d.ifd->ifd_devflags = 0x1;
	uint8_t ifo[4];
	put_op(ifo, 0, 0);
	const struct if_info_item it[] = { { IFTLV_IF_OPCODES, ifo, sizeof(ifo) } };
	int before = iftest::rec.ifd_change;
	KT_EXPECT_EQ(d.items(it, 1), 0);
	KT_EXPECT_EQ(d.ifd->ifd_devflags & 0x1, 0);
	KT_EXPECT_EQ(d.ifd->ifd_flags & 0x1, 0x1u);
	KT_EXPECT_EQ(iftest::rec.ifd_change - before, 1);
	KT_EXPECT_EQ(iftest::rec.last_mask, 0x4002u);
}

KTEST(IfPfeIfdTlv, RemovalSkipsVirtualPortsUnlessForced)
{
	dev d(29);
	d.ifd->ifd_index = 6;
	if_pfe_ifd_remove(d.ifd, 0);
	KT_EXPECT_EQ(d.ifd->ifd_flags & 0x1, 0u);
	if_pfe_ifd_remove(d.ifd, 1);
	KT_EXPECT_EQ(d.ifd->ifd_flags & 0x1, 0x1u);
	struct ifd_t *none = iftest::new_ifd("xe-0/0/0", 0);
	none->ifd_index = 7;
	if_pfe_ifd_remove(none, 1);
	KT_EXPECT_EQ(none->ifd_flags & 0x1, 0u);
}

KTEST(IfPfeIfdTlv, OptionFieldAccessors)
{
	struct pfe_opt_block o = {};
	KT_EXPECT_EQ(pfe_option_field(&o, 0), &o.red[0]);
	KT_EXPECT_EQ(pfe_option_field(&o, 7), &o.red[7]);
	KT_EXPECT_EQ(pfe_option_field(&o, 8), (uint8_t *)nullptr);
	KT_EXPECT_EQ((long)((uint8_t *)pfe_option_field(&o, 3) - (uint8_t *)&o), 27L);
	uint16_t blk[9] = {};
	KT_EXPECT_EQ(pfe_l_option_field(blk, 8), &blk[0]);
	KT_EXPECT_EQ(pfe_l_option_field(blk, 11), &blk[1]);
	KT_EXPECT_EQ(pfe_l_option_field(blk, 18), &blk[8]);
	KT_EXPECT_EQ(pfe_l_option_field(blk, 10), (uint16_t *)nullptr);
	KT_EXPECT_EQ(pfe_l_option_field(blk, 19), (uint16_t *)nullptr);
}

KTEST(IfPfeIfdTlv, DeleteRefusedWhileUnitsExist)
{
	dev d;
	struct patnode fake = {};
	d.ifd->ifd_ifl_root.root = &fake;   // the tree is only looked at for emptiness
	d.ifd->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_REFUSE;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(if_pfe_ifdconfig_delete(d.ifd), EBUSY);
	KT_EXPECT_NE(d.ifd->ifd_pfe, (struct ifd_pfe *)nullptr);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "if_pfe: Delete of ge-0/0/1 with IFLs present"));
	d.ifd->ifd_ifl_root.root = nullptr;
	int detached = iftest::rec.ifd_detach;
	KT_EXPECT_EQ(if_pfe_ifdconfig_delete(d.ifd), 0);
	KT_EXPECT_EQ(d.ifd->ifd_pfe, (struct ifd_pfe *)nullptr);
	KT_EXPECT_EQ(iftest::rec.ifd_detach - detached, 1);
}

KTEST(IfPfeIfdTlv, StatisticsBufferCountsMulticastOutsideABundle)
{
	dev d;
	struct ifd_pfe *r = d.ifd->ifd_pfe;
	r->stat_tlv_len = 100;
	KT_EXPECT_EQ(if_pfe_ifd_stat_buffer_len(d.ifd), 100u);
	uint8_t mc[8];
	r->mcast_stats = mc;
	r->mcast_flags = 1;
	r->mcast_halves = 1;
	KT_EXPECT_EQ(if_pfe_ifd_stat_buffer_len(d.ifd), 232u);
	r->mcast_halves = 2;
	KT_EXPECT_EQ(if_pfe_ifd_stat_buffer_len(d.ifd), 364u);
	r->in_bundle = 1;
	KT_EXPECT_EQ(if_pfe_ifd_stat_buffer_len(d.ifd), 100u);
	r->mcast_stats = nullptr;
	// Within bounds: no panic.
	if_pfe_ifd_check_tlv_overflow(d.ifd, "writer", 100);
	if_pfe_check_tlv_buffer_overflow("writer", r, 100);
	r->stat_tlv_len = 0;
	if_pfe_check_tlv_buffer_overflow("writer", r, 1000);   // 0 disables the guard
}

// A device point change: its filter TLV (245) changes the device once;
// other TLV kinds are not the media's to refuse; an unsupported flag or
// field ends the change with nothing told.
KTEST(IfPfeIfdTlv, DevicePointChangeTakesItsFieldsAndFilterTlv)
{
	dev d;
	uint8_t b[12] = {};
	put_tlv(b, 7, 4);
	put_tlv(b + 4, 245, 8);
	struct if_pc_req pc = {};
	pc.tlv = b;
	pc.tlv_len = sizeof(b);
	int before = iftest::rec.ifd_change;
	KT_EXPECT_EQ(if_pfe_ifdpointchange(d.ifd, &pc), 0);
	KT_EXPECT_EQ(iftest::rec.ifd_change - before, 1);
	KT_EXPECT_EQ(iftest::rec.last_mask, 0x2011u);

	struct bad_case {
		uint32_t fields;
		uint64_t changed_flags;
	} bad_cases[] = { { 0x1, 0x4 }, { 0x40, 0 } };
	for (const bad_case &c : bad_cases) {
		struct if_pc_req bad = {};
		bad.fields = c.fields;
		bad.changed_flags = c.changed_flags;
		bad.tlv = b;
		bad.tlv_len = sizeof(b);
		before = iftest::rec.ifd_change;
		KT_EXPECT_EQ(if_pfe_ifdpointchange(d.ifd, &bad), EOPNOTSUPP);
		KT_EXPECT_EQ(iftest::rec.ifd_change - before, 0);
	}
	KT_EXPECT_EQ(if_pfe_ifdpointchange(nullptr, &pc), EINVAL);
}

KTEST(IfPfeIfdTlv, HardwarePresenceIsTheTopParents)
{
	struct ifd_t *top = iftest::new_ifd("so-0/0/0"), *mid = iftest::new_ifd("so-0/0/0:1"),
		     *leaf = iftest::new_ifd("so-0/0/0:1:1");
	mid->ifd_parent = top;
	leaf->ifd_parent = mid;
	leaf->ifd_devflags = 0x1;
	KT_EXPECT_EQ(if_pfe_if_hw_present(leaf), 0);
	top->ifd_devflags = 0x1;
	KT_EXPECT_EQ(if_pfe_if_hw_present(leaf), 1);
	KT_EXPECT_EQ(if_pfe_if_hw_present(nullptr), 0);
}

// A family point change: the connection-protection flag is applied and the
// family changes once; decoded items of kinds this kernel's families do
// not have are passed over rather than refused.
KTEST(IfPfeIfdTlv, FamilyPointChangeAppliesItsFlag)
{
	dev d;
	// The point-change flag of connection protection and the family flag it sets.
	const uint64_t pc_conn_prot = 0x4, iff_conn_prot = 1ull << 43;
	struct iff_t *f = iftest::new_iff(2);
	uint8_t v[4] = {};
	const struct if_info_item it[] = { { 9, v, sizeof(v) } };
	struct if_pc_req pc = {};
	pc.fields = 0x1;
	pc.changed_flags = pc_conn_prot;
	pc.flags = pc_conn_prot;
	pc.items = it;
	pc.nitems = 1;
	int before = iftest::rec.iff_change;
	KT_EXPECT_EQ(if_pfe_iffpointchange(d.ifd, f, &pc), 0);
	KT_EXPECT_TRUE((f->iff_flags & iff_conn_prot) != 0);
	KT_EXPECT_EQ(iftest::rec.iff_change - before, 1);
	pc.changed_flags = 0x1;   // not a family flag a point change may touch
	before = iftest::rec.iff_change;
	KT_EXPECT_EQ(if_pfe_iffpointchange(d.ifd, f, &pc), EOPNOTSUPP);
	KT_EXPECT_EQ(iftest::rec.iff_change - before, 0);
}
