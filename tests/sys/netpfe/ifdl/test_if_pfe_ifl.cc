// Unit configuration TLVs and unit point changes: malformed TLVs are
// refused with their log lines and end the raw walk, a handler's error ends
// the walk before what follows is applied, stored TLVs are overwritten in
// place only at their own length, every decoded item is tried, the unit's
// records go with its delete, and point changes apply the unit's flags once.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ifl.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

struct unit {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	int fd;
	unit()
	{
		iftest::install_recorder();
		ifd = iftest::new_ifd("ge-0/0/1", 3, 0);
		ifd->ifd_media.ifm_type = 3;
		ifl = iftest::new_ifl(0, 3);
		ifl->ifl_dev = ifd;
		ifl->ifl_encaps = 14;
		fd = kt_klog_open();
	}
	~unit()
	{
		(void)if_pfe_iflconfig_delete(ifl, 3, nullptr);
		if (ifd->ifd_pfe != nullptr)
			free(ifd->ifd_pfe, M_DEVBUF);
		free(ifl, M_TEMP);
		free(ifd, M_TEMP);
		kt_klog_close(fd);
	}
	int raw(const uint8_t *b, uint16_t len)
	{
		struct if_info_obj o = { b, len, IFI_TYPE_RAW };
		return if_pfe_iflconfig_tlv(ifd, ifl, &o);
	}
	int items(const struct if_info_item *it, uint32_t n, int32_t type = -1, int query = 0)
	{
		struct if_item_list l = { it, n };
		struct if_info_obj o = { &l, 0, IFI_TYPE_IFL_ITEMS };
		return if_pfe_iflconfig_tlv_helper(ifd, ifl, &o, type, query);
	}
	struct ifl_pfe *rec() { return ifl->ifl_pfe; }
};

// A TLV of `len` bytes (header included) at p, its value bytes `fill`.
uint32_t put_tlv(uint8_t *p, uint16_t type, uint16_t len, uint8_t fill = 0)
{
	le16enc(p, type);
	le16enc(p + 2, len);
	for (uint32_t i = 4; i < len; i++)
		p[i] = fill;
	return (len + 3u) & ~3u;
}

} // namespace

KTEST(IfPfeIflTlv, MalformedTlvsAreRefusedWithTheirReasons)
{
	struct bad_case {
		uint16_t type, tlv_len, block_len;
		int rc;
		const char *line;
	} cases[] = {
		{ 256, 0, 8, 0, "if_pfe: Zero length TLV (ge-0/0/1.0)" },
		{ 256, 12, 8, 0, "if_pfe: Giant length TLV (ge-0/0/1.0): tlv_len 12 length 8" },
		{ 256, 2, 8, 0, "if_pfe: Giant length TLV (ge-0/0/1.0): tlv_len 2 length 8" },
		{ 999, 8, 8, EOPNOTSUPP, "if_pfe_iflconfig_tlv_helper ge-0/0/1.0: TLV 999 encounters error 45" },
		{ IFLTLV_SVC_WORDS, 12, 12, EINVAL, "if_pfe: (ge-0/0/1.0): tlv type 180: invalid len" },
		{ IFLTLV_REDUNDANCY, 20, 20, EINVAL, "tlv_type 167, tlv_len 20, expected TLV length 72" },
		{ IFLTLV_SWITCHOVER, 6, 8, EINVAL, "tlv_type 175, tlv_len 6, expected TLV length 8" },
		{ IFLTLV_SWITCHOVER, 8, 8, EINVAL, "IFL redundancy is NOT configured on ge-0/0/1.0" },
		{ IFLTLV_IN_OVERHEAD, 4, 4, EINVAL, "tlv type 345: invalid len 0, expected 1" },
		{ IFLTLV_FC_OPTIONS, 7, 8, EINVAL, "tlv type 371: invalid len 3, expected 5" },
		{ IFLTLV_OPTIONS, 24, 24, 0, "tlv type 4: invalid len 20, expected 18" },
	};
	for (const bad_case &c : cases) {
		unit u;
		uint8_t b[96] = {};
		put_tlv(b, c.type, c.tlv_len, 7);
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(u.raw(b, c.block_len), c.rc);
		KT_EXPECT_TRUE(kt_rts_logged(seq, c.line));
		// Nothing of the refused TLV was taken.
		KT_ASSERT_TRUE(u.rec() != nullptr);
		KT_EXPECT_TRUE(u.rec()->tlv_info == nullptr);
		KT_EXPECT_EQ(u.rec()->opts[0], 0);
		KT_EXPECT_EQ(u.rec()->in_overhead, 0);
		KT_EXPECT_TRUE(u.rec()->fc_config == nullptr && u.rec()->redundancy == nullptr);
	}
}

KTEST(IfPfeIflTlv, HandlerErrorEndsTheWalkBeforeWhatFollows)
{
	unit u;
	uint8_t b[64] = {};
	uint32_t o = put_tlv(b, IFLTLV_EG_OVERHEAD, 5, 0xfe);   // -2, taken
	o += put_tlv(b + o, 999, 4);                           // refused
	o += put_tlv(b + o, IFLTLV_IN_OVERHEAD, 5, 3);         // never reached
	KT_EXPECT_EQ(u.raw(b, (uint16_t)o), EOPNOTSUPP);
	KT_EXPECT_EQ(u.rec()->eg_overhead, -2);
	KT_EXPECT_EQ(u.rec()->in_overhead, 0);
	// On a replica an unknown TLV is passed over.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	int rc = u.raw(b, (uint16_t)o);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(rc, 0);
	KT_EXPECT_EQ(u.rec()->in_overhead, 3);
}

KTEST(IfPfeIflTlv, StoredTlvsAndOptions)
{
	unit u;
	uint8_t b[64] = {};
	// Two opcode entries: only the first is applied.
	put_tlv(b, IFLTLV_OPCODE, 12);
	le16enc(b + 4, 12);
	le16enc(b + 6, 0x55);
	le16enc(b + 8, 8);
	le16enc(b + 10, 0x66);
	KT_EXPECT_EQ(u.raw(b, 12), 0);
	KT_EXPECT_EQ(u.rec()->opts[2], 0x55);
	KT_EXPECT_EQ(u.rec()->opts[0], 0);

	// An opaque TLV is stored, overwritten at its length, refused at another.
	put_tlv(b, IFLTLV_OPAQUE, 7, 0xa1);
	KT_EXPECT_EQ(u.raw(b, 7), 0);
	KT_ASSERT_TRUE(u.rec()->tlv_info != nullptr);
	KT_EXPECT_EQ(u.rec()->tlv_info->length, 8u);
	put_tlv(b, IFLTLV_OPAQUE, 7, 0xb2);
	KT_EXPECT_EQ(u.raw(b, 7), 0);
	KT_EXPECT_EQ(u.rec()->tlv_info->length, 8u);
	KT_EXPECT_EQ(u.rec()->tlv_info->data[6], 0xb2);
	put_tlv(b, IFLTLV_OPAQUE, 9, 0xc3);
	KT_EXPECT_EQ(u.raw(b, 9), EINVAL);
	KT_EXPECT_EQ(u.rec()->tlv_info->data[6], 0xb2);

	// Service words are a service device's; an Ethernet unit stores them.
	put_tlv(b, IFLTLV_SVC_WORDS, 16, 1);
	KT_EXPECT_EQ(u.raw(b, 16), 0);
	KT_EXPECT_EQ(u.rec()->svc_words[0], 0u);
	KT_EXPECT_TRUE(if_pfe_ifl_tlv_find(u.rec()->tlv_info, IFLTLV_SVC_WORDS) != nullptr);
	strlcpy(u.ifd->ifd_name, "ams0", sizeof(u.ifd->ifd_name));
	put_tlv(b, IFLTLV_SVC_WORDS, 16, 2);
	KT_EXPECT_EQ(u.raw(b, 16), 0);
	KT_EXPECT_EQ(u.rec()->svc_words[2], 0x02020202u);
}

KTEST(IfPfeIflTlv, DecodedItemsAreAllTriedAndTheLastResultCounts)
{
	unit u;
	ifl_st_ctl_struct_rec st = { 100, 200, 3 };
	uint8_t ldr[2] = { 0x4, 0 };
	const struct if_info_item refused_first[] = {
		{ 251, nullptr, 4 },                  // no OAM flags on these units: 45
		{ IFLITEM_ST_CTL, &st, 4 },
	};
	KT_EXPECT_EQ(u.items(refused_first, 2), 0);
	KT_ASSERT_TRUE(u.rec()->st_ctl != nullptr);
	KT_EXPECT_EQ(u.rec()->st_ctl->br_level, 100u);
	KT_EXPECT_EQ(u.rec()->st_ctl->flags, 3);
	const struct if_info_item refused_last[] = {
		{ IFLITEM_LINK_DOWN_REASON, ldr, sizeof(ldr) },
		{ 251, nullptr, 4 },
	};
	KT_EXPECT_EQ(u.items(refused_last, 2), EOPNOTSUPP);
	KT_EXPECT_EQ(u.rec()->link_down_reason, 0x4);
	// One type asked for: absent is 2; a query applies nothing.
	KT_EXPECT_EQ(u.items(refused_first, 2, IFLITEM_ESI), ENOENT);
	KT_EXPECT_EQ(if_pfe_iflconfig_tlv_type_present(u.ifd, u.ifl, nullptr, IFLITEM_ST_CTL), 0);
	ifl_st_ctl_struct_rec st2 = { 1, 2, 0 };
	const struct if_info_item again[] = { { IFLITEM_ST_CTL, &st2, 4 } };
	KT_EXPECT_EQ(u.items(again, 1, IFLITEM_ST_CTL, 1), 0);
	KT_EXPECT_EQ(u.rec()->st_ctl->br_level, 100u);
	// Storm control on an encapsulation without it is refused.
	u.ifl->ifl_encaps = 2;
	KT_EXPECT_EQ(u.items(again, 1), EOPNOTSUPP);
	KT_EXPECT_EQ(u.rec()->st_ctl->br_level, 100u);
	// A bad ifi type and no object at all.
	struct if_info_obj bad = { nullptr, 0, 9 };
	KT_EXPECT_EQ(if_pfe_iflconfig_tlv(u.ifd, u.ifl, &bad), EINVAL);
	KT_EXPECT_EQ(if_pfe_iflconfig_tlv(u.ifd, u.ifl, nullptr), EINVAL);
}

KTEST(IfPfeIflTlv, EsiItemsAreStoredAsTlvsOfTheirLength)
{
	unit u;
	uint8_t esi[11], df[16];
	memset(esi, 0x11, sizeof(esi));
	memset(df, 0x22, sizeof(df));
	const struct if_info_item it[] = {
		{ IFLITEM_ESI, esi, sizeof(esi) },
		{ IFLITEM_ESI_DF, df, sizeof(df) },
		{ IFLITEM_ESI, esi, 4 },              // short: refused, the last result
	};
	KT_EXPECT_EQ(u.items(it, 3), EINVAL);
	const uint8_t *t = if_pfe_ifl_tlv_find(u.rec()->tlv_info, IFLITEM_ESI);
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(le16dec(t + 2), 15);
	KT_EXPECT_EQ(t[14], 0x11);
	t = if_pfe_ifl_tlv_find(u.rec()->tlv_info, IFLITEM_ESI_DF);
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(le16dec(t + 2), 20);
	KT_EXPECT_EQ(u.rec()->tlv_info->length, 16u + 20u);
}

KTEST(IfPfeIflTlv, MulticastFlagFollowsTheDeviceAndDeleteReleasesAll)
{
	unit u;
	KT_ASSERT_EQ(if_pfe_ifd_attach(u.ifd, nullptr), 0);
	u.ifd->ifd_pfe->mcast_flags = 1;
	uint8_t b[8] = {};
	put_tlv(b, IFLTLV_MCAST_STATS, 5, 1);
	struct if_info_obj o = { b, 5, IFI_TYPE_RAW };
	struct ifl_cfg_req req = { &o, nullptr };
	KT_EXPECT_EQ(if_pfe_iflconfig_change(u.ifl, 2, &req), 0);
	KT_ASSERT_TRUE(u.rec() != nullptr);
	KT_EXPECT_TRUE(u.rec()->mcast_stats != nullptr);
	// A flag of 0 while the device counts keeps the block and the flag.
	b[4] = 0;
	KT_EXPECT_EQ(if_pfe_iflconfig_change(u.ifl, 2, &req), 0);
	KT_EXPECT_TRUE(u.rec()->mcast_stats != nullptr);
	KT_EXPECT_EQ(if_pfe_ifl_tlv_find(u.rec()->tlv_info, IFLTLV_MCAST_STATS)[4], 1);
	// No flag, the device no longer counting: released, 0 stored.
	u.ifd->ifd_pfe->mcast_flags = 0;
	struct ifl_cfg_req none = { nullptr, nullptr };
	KT_EXPECT_EQ(if_pfe_iflconfig_change(u.ifl, 2, &none), 0);
	KT_EXPECT_TRUE(u.rec()->mcast_stats == nullptr);
	KT_EXPECT_EQ(if_pfe_ifl_tlv_find(u.rec()->tlv_info, IFLTLV_MCAST_STATS)[4], 0);
	KT_EXPECT_EQ(if_pfe_iflconfig_delete(u.ifl, 3, nullptr), 0);
	KT_EXPECT_TRUE(u.ifl->ifl_pfe == nullptr);
	KT_EXPECT_EQ(if_pfe_iflconfig_delete(u.ifl, 3, nullptr), 0);
	KT_EXPECT_EQ(if_pfe_ifl_add(u.ifl), 0);
	KT_EXPECT_EQ(if_pfe_ifl_add(u.ifl), EINVAL);
}

KTEST(IfPfeIflPointChange, FlagsTlvsAndItems)
{
	unit u;
	struct if_pc_req pc = {};
	pc.fields = 0x1;
	pc.changed_flags = 0x8;
	pc.flags = 0x8;
	int before = iftest::rec.ifl_change;
	KT_EXPECT_EQ(if_pfe_iflpointchange(u.ifd, u.ifl, &pc), 0);
	KT_EXPECT_TRUE((u.ifl->ifl_flags & 0x8) != 0);
	KT_EXPECT_EQ(iftest::rec.ifl_change, before + 1);

	struct tlv_case {
		uint16_t len;
		uint16_t entry_type;
		int rc;
		const char *line;
	} cases[] = {
		{ 4, 1, EINVAL, "IFL ge-0/0/1.0: Short length TLV - Actual 4, Minimum expected 4" },
		{ 8, 1, EOPNOTSUPP, "IFL ge-0/0/1.0: Unexpected TLV - ifd_link" },
		{ 8, 2, 0, nullptr },   // no status entry: nothing to do
	};
	for (const tlv_case &c : cases) {
		uint8_t b[8] = {};
		put_tlv(b, IFLTLV_CCC_INFO, c.len);
		le16enc(b + 4, c.entry_type);
		struct if_pc_req t = {};
		t.tlv = b;
		t.tlv_len = c.len;
		before = iftest::rec.ifl_change;
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(if_pfe_iflpointchange(u.ifd, u.ifl, &t), c.rc);
		if (c.line != nullptr)
			KT_EXPECT_TRUE(kt_rts_logged(seq, c.line));
		KT_EXPECT_EQ(iftest::rec.ifl_change, before);
	}

	// Link status: the error bits are kept and take the unit down.
	u.ifl->ifl_flags = 0;
	uint8_t ls[2] = { 0x2, 0 };
	const struct if_info_item it[] = { { IFLITEM_LINK_DOWN_REASON, ls, sizeof(ls) } };
	struct if_pc_req i = {};
	i.items = it;
	i.nitems = 1;
	KT_EXPECT_EQ(if_pfe_iflpointchange(u.ifd, u.ifl, &i), 0);
	KT_EXPECT_EQ(u.rec()->link_error, 0x2);
	KT_EXPECT_TRUE((u.ifl->ifl_flags & 0x8) != 0);
	// A form the type does not take.
	uint32_t changes = 0;
	KT_EXPECT_EQ(if_pfe_iflpointchange_tlv(nullptr, IFLTLV_CCC_INFO, u.ifd, u.ifl, &i, it, &changes), EINVAL);
}
