// A unit's ACI VLAN options and advisory speeds: kept by unit index only on
// the products that offer them, a repeat changes nothing, a removal leaves
// no entry and tells nobody, and what is kept comes back as the unit's
// information items together with its dynamic bandwidth and link-down
// reason.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ifl.h"
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tree/itable.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

extern struct itable32 *ifl_aci_vlan_table;
extern struct itable32 *ifl_advisory_options_table;

namespace {

// The tables of a product that offers the options, for one test; the
// board's own state (no tables) comes back after it.
struct option_product {
	uint32_t saved = qzv_product_type;
	struct itable32 *aci = ifl_aci_vlan_table, *adv = ifl_advisory_options_table;
	explicit option_product(uint32_t product)
	{
		qzv_product_type = product;
		ifl_aci_vlan_table = ifl_advisory_options_table = nullptr;
		if_pfe_aci_vlan_init();
		if_pfe_advisory_options_init();
	}
	~option_product()
	{
		(void)itable32_destroy(ifl_aci_vlan_table);
		(void)itable32_destroy(ifl_advisory_options_table);
		ifl_aci_vlan_table = aci;
		ifl_advisory_options_table = adv;
		qzv_product_type = saved;
	}
};

struct unit {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	unit(uint32_t index)
	{
		iftest::install_recorder();
		ifd = iftest::new_ifd("ge-0/0/2", 3, 0);
		ifd->ifd_media.ifm_type = 3;   // Ethernet: dynamic bandwidth applies
		ifl = iftest::new_ifl(0, 3);
		ifl->ifl_dev = ifd;
		ifl->ifl_index = index;
	}
	~unit()
	{
		(void)if_pfe_advisory_options_proc(ifl, nullptr);
		(void)if_pfe_aci_vlan_options_proc(ifd, ifl, nullptr);
		(void)if_pfe_iflconfig_delete(ifl, 3, nullptr);
		free(ifl, M_TEMP);
		free(ifd, M_TEMP);
	}
	int changes() const { return iftest::rec.ifl_change; }
};

struct aci_value {
	uint8_t b[IFL_ACI_VLAN_LEN] = {};
	explicit aci_value(const char *profile) { strlcpy((char *)b, profile, sizeof(b)); }
};

struct adv_value {
	uint8_t b[IFL_ADVISORY_LEN];
	adv_value(uint32_t up, uint32_t down)
	{
		le32enc(b, up);
		le32enc(b + 4, down);
	}
};

// Collects the items a hook adds, as a message builder would.
struct item_sink {
	rts_msg_info_rec items[8];
	uint32_t n = 0;
	uint32_t room = 8;   // items that still fit
	static rts_msg_info_rec *add(void *ctx, uint32_t type)
	{
		auto *s = static_cast<item_sink *>(ctx);
		if (s->n >= s->room)
			return nullptr;
		rts_msg_info_rec *it = &s->items[s->n++];
		bzero(it, sizeof(*it));
		it->sel = type;
		return it;
	}
	static void *alloc(void *, uint32_t) { return nullptr; }
	struct iff_info_builder builder() { return { IFF_INFO_ITEMS, this, add, alloc }; }
	const rts_msg_info_rec *find(uint32_t sel) const
	{
		for (uint32_t i = 0; i < n; i++)
			if (items[i].sel == sel)
				return &items[i];
		return nullptr;
	}
};

} // namespace

KTEST(IfPfeIflOpt, AciVlanOptionsAreKeptOnceAndRemovedQuietly)
{
	option_product p(120);
	KT_ASSERT_TRUE(ifl_aci_vlan_table != nullptr);
	unit u(77);
	aci_value a("voice-profile"), b("data-profile");
	int c0 = u.changes();
	KT_EXPECT_EQ(if_pfe_aci_vlan_options_proc(u.ifd, u.ifl, a.b), 0);
	KT_EXPECT_EQ(u.changes(), c0 + 1);
	// The same options again: no change.
	KT_EXPECT_EQ(if_pfe_aci_vlan_options_proc(u.ifd, u.ifl, a.b), 0);
	KT_EXPECT_EQ(u.changes(), c0 + 1);
	KT_ASSERT_TRUE(if_pfe_aci_vlan_options_get(u.ifl) != nullptr);
	KT_EXPECT_EQ(memcmp(if_pfe_aci_vlan_options_get(u.ifl), a.b, IFL_ACI_VLAN_LEN), 0);
	// Other options replace them and tell.
	KT_EXPECT_EQ(if_pfe_aci_vlan_options_proc(u.ifd, u.ifl, b.b), 0);
	KT_EXPECT_EQ(u.changes(), c0 + 2);
	KT_EXPECT_EQ(memcmp(if_pfe_aci_vlan_options_get(u.ifl), b.b, IFL_ACI_VLAN_LEN), 0);
	// A removal leaves no entry and marks nothing; a second finds none.
	KT_EXPECT_EQ(if_pfe_aci_vlan_options_proc(u.ifd, u.ifl, nullptr), 0);
	KT_EXPECT_TRUE(if_pfe_aci_vlan_options_get(u.ifl) == nullptr);
	KT_EXPECT_EQ(if_pfe_aci_vlan_options_proc(u.ifd, u.ifl, nullptr), 0);
	KT_EXPECT_EQ(u.changes(), c0 + 2);

	// Refusals, each with its reason.
	struct {
		bool no_unit, no_device;
		uint32_t index;
		const char *line;
	} bad[] = {
		{ true, false, 5, "if_pfe_aci_vlan_options_proc: bad interface" },
		{ false, true, 5, "if_pfe_aci_vlan_options_proc: bad interface" },
		{ false, false, 0, "if_pfe_aci_vlan_options_proc: Invalid interface index" },
	};
	int fd = kt_klog_open();
	for (const auto &c : bad) {
		u.ifl->ifl_index = c.index;
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(if_pfe_aci_vlan_options_proc(c.no_device ? nullptr : u.ifd, c.no_unit ? nullptr : u.ifl, a.b),
		    EINVAL);
		KT_EXPECT_TRUE(kt_rts_logged(seq, c.line));
	}
	kt_klog_close(fd);
	u.ifl->ifl_index = 77;
	KT_EXPECT_TRUE(if_pfe_aci_vlan_options_get(u.ifl) == nullptr);
	KT_EXPECT_EQ(u.changes(), c0 + 2);
}

KTEST(IfPfeIflOpt, AdvisorySpeedsFollowTheirValueAndIndexZeroKeepsNone)
{
	option_product p(150);
	unit u(78);
	adv_value v(1000, 2000), w(3000, 4000);
	int c0 = u.changes();
	KT_EXPECT_EQ(if_pfe_advisory_options_proc(u.ifl, v.b), 0);
	KT_EXPECT_EQ(if_pfe_advisory_options_proc(u.ifl, v.b), 0);
	KT_EXPECT_EQ(u.changes(), c0 + 1);
	KT_EXPECT_EQ(if_pfe_advisory_options_proc(u.ifl, w.b), 0);
	KT_EXPECT_EQ(u.changes(), c0 + 2);
	KT_ASSERT_TRUE(if_pfe_advisory_options_get(u.ifl) != nullptr);
	KT_EXPECT_EQ(le32dec(if_pfe_advisory_options_get(u.ifl) + 4), 4000u);
	KT_EXPECT_EQ(if_pfe_advisory_options_proc(u.ifl, nullptr), 0);
	KT_EXPECT_TRUE(if_pfe_advisory_options_get(u.ifl) == nullptr);
	KT_EXPECT_EQ(u.changes(), c0 + 2);

	// Index 0: the table stays as it was, yet the unit is told.
	u.ifl->ifl_index = 0;
	KT_EXPECT_EQ(if_pfe_advisory_options_proc(u.ifl, v.b), 0);
	KT_EXPECT_EQ(u.changes(), c0 + 3);
	uint32_t zero = 0;
	KT_EXPECT_TRUE(itable32_lookup(ifl_advisory_options_table, &zero) == nullptr);
	u.ifl->ifl_index = 78;
	KT_EXPECT_EQ(if_pfe_advisory_options_proc(nullptr, v.b), EINVAL);
}

// On a product without the tables the options are taken and ignored: the
// request succeeds, nothing is kept and nobody is told.
KTEST(IfPfeIflOpt, ProductsWithoutTheTablesIgnoreTheOptions)
{
	option_product p(75);
	KT_EXPECT_TRUE(ifl_aci_vlan_table == nullptr && ifl_advisory_options_table == nullptr);
	unit u(79);
	aci_value a("voice-profile");
	adv_value v(1, 2);
	int c0 = u.changes();
	KT_EXPECT_EQ(if_pfe_aci_vlan_options_proc(u.ifd, u.ifl, a.b), 0);
	KT_EXPECT_EQ(if_pfe_advisory_options_proc(u.ifl, v.b), 0);
	KT_EXPECT_TRUE(if_pfe_aci_vlan_options_get(u.ifl) == nullptr && if_pfe_advisory_options_get(u.ifl) == nullptr);
	KT_EXPECT_EQ(u.changes(), c0);
	item_sink s;
	struct iff_info_builder b = s.builder();
	KT_EXPECT_EQ(if_pfe_ge_iflitems(1, u.ifl, &b), 0);
	KT_EXPECT_TRUE(s.find(IFLITEM_ACI_VLAN) == nullptr && s.find(IFLITEM_ADVISORY) == nullptr);
}

// The configuration walk hands decoded items 319 and 325 to the tables,
// and the unit's items carry them back with the link-down reason; a
// delete's message carries none of them.
KTEST(IfPfeIflOpt, WalkStoresTheItemsAndTheUnitReportsThem)
{
	option_product p(21);
	unit u(80);
	if_aci_vlan_options_rec aci = {};
	strlcpy(aci.dynamic_profile, "iptv", sizeof(aci.dynamic_profile));
	if_advisory_options_rec adv = { 100000, 50000 };
	if_ifl_link_down_reason_msg_rec why = { 0x4 };
	if_pfe_dynifbw_options_rec bw = {};
	bw.bandwidth = 1000000;
	bw.v13 = 7;
	// As the routing socket hands them over: decoded records.
	const struct if_info_item items[] = {
		{ IFLITEM_ACI_VLAN, &aci, 4, sizeof(aci) },
		{ IFLITEM_ADVISORY, &adv, 4, sizeof(adv) },
		{ IFLITEM_LINK_DOWN_REASON, &why, 4, sizeof(why) },
		{ IFLITEM_DYNIFBW, &bw, 4, sizeof(bw) },
	};
	struct if_item_list l = { items, 4 };
	struct if_info_obj o = { &l, 0, IFI_TYPE_IFL_ITEMS };
	KT_ASSERT_EQ(if_pfe_iflconfig_tlv(u.ifd, u.ifl, &o), 0);

	item_sink s;
	struct iff_info_builder b = s.builder();
	KT_ASSERT_EQ(if_pfe_ge_iflitems(1, u.ifl, &b), 0);
	KT_ASSERT_EQ(s.n, 4u);
	// The dynamic bandwidth as it came, then the reason, then the options.
	KT_EXPECT_EQ(s.items[0].sel, IFLITEM_DYNIFBW);
	KT_EXPECT_EQ(memcmp(&s.items[0].u.if_pfe_dynifbw_options, &bw, sizeof(bw)), 0);
	KT_EXPECT_EQ(s.items[1].sel, IFLITEM_LINK_DOWN_REASON);
	KT_EXPECT_EQ(s.items[1].u.if_ifl_link_down_reason_msg.reason, 0x4);
	KT_EXPECT_EQ(strcmp(s.find(IFLITEM_ACI_VLAN)->u.if_aci_vlan_options.dynamic_profile, "iptv"), 0);
	KT_EXPECT_EQ(s.find(IFLITEM_ADVISORY)->u.if_advisory_options.upstream, 100000u);
	KT_EXPECT_EQ(s.find(IFLITEM_ADVISORY)->u.if_advisory_options.downstream, 50000u);

	// A cleared reason is still reported; a request without the dynamic
	// bandwidth drops it.
	why.reason = 0;
	struct if_item_list l2 = { &items[2], 1 };
	struct if_info_obj o2 = { &l2, 0, IFI_TYPE_IFL_ITEMS };
	KT_ASSERT_EQ(if_pfe_iflconfig_tlv(u.ifd, u.ifl, &o2), 0);
	item_sink s2;
	b = s2.builder();
	KT_ASSERT_EQ(if_pfe_ge_iflitems(2, u.ifl, &b), 0);
	KT_ASSERT_TRUE(s2.find(IFLITEM_LINK_DOWN_REASON) != nullptr);
	KT_EXPECT_TRUE(s2.find(IFLITEM_DYNIFBW) == nullptr);
	KT_EXPECT_EQ(s2.find(IFLITEM_LINK_DOWN_REASON)->u.if_ifl_link_down_reason_msg.reason, 0);

	item_sink s3;
	b = s3.builder();
	KT_EXPECT_EQ(if_pfe_ge_iflitems(3, u.ifl, &b), 0);
	KT_EXPECT_EQ(s3.n, 0u);
	// No room for an item: the message fails rather than go without it.
	item_sink s4;
	s4.room = 1;
	b = s4.builder();
	KT_EXPECT_EQ(if_pfe_ge_iflitems(1, u.ifl, &b), ENOMEM);

	// An item shorter than its record is refused and changes nothing.
	const struct if_info_item short_aci = { IFLITEM_ACI_VLAN, &aci, 8, 0 };
	struct if_item_list l3 = { &short_aci, 1 };
	struct if_info_obj o3 = { &l3, 0, IFI_TYPE_IFL_ITEMS };
	KT_EXPECT_EQ(if_pfe_iflconfig_tlv(u.ifd, u.ifl, &o3), EINVAL);
	KT_EXPECT_EQ(strcmp((const char *)if_pfe_aci_vlan_options_get(u.ifl), "iptv"), 0);

	// The port's unit delete takes both entries, so that a later unit of
	// the same index starts without them.
	KT_EXPECT_EQ(if_pfe_ge_iflconfig(u.ifl, IFR_DELETE, nullptr), 0);
	KT_EXPECT_TRUE(if_pfe_aci_vlan_options_get(u.ifl) == nullptr);
	KT_EXPECT_TRUE(if_pfe_advisory_options_get(u.ifl) == nullptr);
}
