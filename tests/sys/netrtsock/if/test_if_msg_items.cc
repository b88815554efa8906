// Items of the interface messages that no daemon of the board sets: the
// multicast mark and status of a routed VLAN unit (a routing socket's join
// marks it), an address's VRRP state and the reverse-path list of its
// family, the filter apply records (their engine form and their limits).
#include "platform/ztseries/sys/platform_props.h"
#include "schema/dfw.h"
#include "schema/ifa.h"
#include "schema/ifl.h"
#include "schema/ifinfo.h"
#include "schema/ifopts.h"
#include "schema/info.h"
#include "sys/net/dfw_apply.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/if/iflist.h"
#include "sys/netinet/in_var.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

#include <initializer_list>

namespace {

using arptest::W;

// The items of one message a builder made; the chain is freed by the caller.
struct built {
	struct mbuf *list = nullptr;
	rts_hdr_rec *hdr = nullptr;
	void *member = nullptr;
	~built() { m_freem(list); }
	const rts_msg_info_rec *item(uint32_t sel) const
	{
		const idl_ptr<rts_msg_info_rec> *l = hdr != nullptr ? hdr->info.ptr.get() : nullptr;
		for (uint32_t i = 0; l != nullptr && i < hdr->info.count; i++)
			if (l[i].get() != nullptr && l[i].get()->sel == sel)
				return l[i].get();
		return nullptr;
	}
	template <typename T> void take()
	{
		member = rts_idl_head(list)->msg.member.get();
		hdr = &static_cast<T *>(member)->hdr;
	}
};

int ifmulti(struct socket *so, uint32_t index, uint16_t flags)
{
	uint8_t b[8] = {};
	le32enc(b, index);
	le16enc(b + 4, flags);
	return kt_rts_setopt(so, ROUTE_IFMULTI, b, sizeof(b));
}

} // namespace

// A join with the mark flag marks a unit of a routed VLAN device in its
// kernel flags (not its flags, whose bit 0x800 keeps its down reasons from
// being reported); its messages of content bit 4 carry the mark where the
// platform asks for it, and the multichassis status always; units of other
// devices are never marked and carry neither.
KTEST(IfMsgItems, RoutedVlanUnitsCarryTheirMulticastMark)
{
	arptest::make();
	arptest::procs.slot[IFFP_MFILTER] = nullptr;
	struct socket *so = kt_rts_socket(2);
	struct ifl_t *u = W.unit;
	const uint8_t saved = wpf->props->l3mcast_ifl_status;
	struct {
		uint16_t porttype;
		uint8_t platform;
		bool marked, mark_item, mcae_item;
	} cases[] = {
		{ IFDP_VLAN, 1, true, true, true },
		{ IFDP_VLAN, 0, true, false, true },
		{ 0, 1, false, false, false },
	};
	for (const auto &c : cases) {
		W.dev->ifd_media.ifm_porttype = c.porttype;
		wpf->props->l3mcast_ifl_status = c.platform;
		const uint32_t flags = u->ifl_flags;
		KT_ASSERT_EQ(ifmulti(so, u->ifl_index, 0x3), 0);
		KT_EXPECT_EQ((u->ifl_kflags & IFL_KF_L3MCAST) != 0, c.marked);
		KT_EXPECT_EQ(u->ifl_flags, flags);
		for (uint32_t mask : { 0x10u, 0x747fu, 0x1u }) {
			built b;
			KT_ASSERT_EQ(rts_iflmput(RTM_GET, 0, u, mask, &b.list, nullptr), 0);
			b.take<ifl_msg_rec>();
			const rts_msg_info_rec *mark = b.item(IF_INFO_L3MCAST_STATUS), *mcae = b.item(IF_INFO_IRB_MCAE_STATUS);
			KT_EXPECT_EQ(mark != nullptr, c.mark_item && (mask & 0x10) != 0);
			KT_EXPECT_EQ(mcae != nullptr, c.mcae_item && (mask & 0x10) != 0);
			if (mark != nullptr)
				KT_EXPECT_EQ(mark->u.if_ifl_l3mcast_conf_status.status, 1);
			if (mcae != nullptr)
				KT_EXPECT_EQ(mcae->u.if_irb_mcae_status.mcae_status, 0);
		}
		// A leave with the flag takes the mark away; the message says so.
		KT_ASSERT_EQ(ifmulti(so, u->ifl_index, 0x2), 0);
		KT_EXPECT_EQ(u->ifl_kflags & IFL_KF_L3MCAST, 0);
		built b;
		KT_ASSERT_EQ(rts_iflmput(RTM_GET, 0, u, 0x10, &b.list, nullptr), 0);
		b.take<ifl_msg_rec>();
		if (const rts_msg_info_rec *mark = b.item(IF_INFO_L3MCAST_STATUS))
			KT_EXPECT_EQ(mark->u.if_ifl_l3mcast_conf_status.status, 0);
	}
	wpf->props->l3mcast_ifl_status = saved;
	W.dev->ifd_media.ifm_porttype = 0;
	soclose(so);
}

// An IPv4 address in VRRP state master or backup carries the state and
// group and flag 0x1000 in its message, in any other state neither; with
// content bit 0, a family that checks its reverse path with a list gives
// the list's index and next hop as entries 4 and 5.
KTEST(IfMsgItems, AddressesCarryTheirVrrpStateAndReversePathList)
{
	arptest::make();
	struct in_ifaddr *ia = in_ifaddr_alloc(W.iff);
	KT_ASSERT_TRUE(ia != nullptr);
	ia->ia_vrrp_group = 7;
	struct {
		uint8_t state;
		bool item;
	} states[] = { { IN_VRRP_MASTER, true }, { IN_VRRP_BACKUP, true }, { IN_VRRP_NONE, false }, { 3, false } };
	for (const auto &s : states) {
		ia->ia_vrrp_state = s.state;
		built b;
		KT_ASSERT_EQ(rts_ifamput(RTM_GET, 0, &ia->ia_ifa, 0, &b.list, nullptr), 0);
		b.take<ifa_msg_rec>();
		const rts_msg_info_rec *it = b.item(IF_INFO_VRRP_STATE);
		KT_EXPECT_EQ(it != nullptr, s.item);
		KT_EXPECT_EQ((static_cast<ifa_msg_rec *>(b.member)->flags & 0x1000) != 0, s.item);
		if (it != nullptr) {
			KT_EXPECT_EQ(it->u.ifvrrptlv_vrrp_state.state, s.state);
			KT_EXPECT_EQ(it->u.ifvrrptlv_vrrp_state.group, 7);
		}
		KT_EXPECT_EQ(ia->ia_ifa.ifa_flags & 0x1000, 0);   // the message's flags, not the address's
	}

	uint32_t one[] = { W.unit->ifl_index };
	struct iflist *l = nullptr;
	KT_ASSERT_EQ(iflt_find(nullptr, one, 1, nullptr, IFLT_RPF, &l, 0), 0);
	const uint64_t flags = W.iff->iff_flags;
	for (bool rpf : { true, false }) {
		W.iff->iff_flags = rpf ? flags | IFF_F_RPF : flags & ~IFF_F_RPF;
		built b;
		KT_ASSERT_EQ(rts_ifamput(RTM_GET, 0, &ia->ia_ifa, 1, &b.list, nullptr), 0);
		b.take<ifa_msg_rec>();
		const rts_msg_info_rec *it = b.item(IF_INFO_OBJ_INDEX);
		KT_ASSERT_TRUE(it != nullptr);
		const auto &e = it->u.iftlv_type_id_idx_seq.entries;
		KT_ASSERT_EQ(e.count, IFA_ADDI_N);
		KT_EXPECT_EQ(e.ptr.get()[4].type, rpf ? IF_OBJ_NH : 0u);
		KT_EXPECT_EQ(e.ptr.get()[4].index, rpf ? l->index : 0u);
		KT_EXPECT_EQ(e.ptr.get()[5].type, rpf ? IF_OBJ_NH : 0u);
		KT_EXPECT_EQ(e.ptr.get()[5].id, rpf ? 5u : 0u);
	}
	W.iff->iff_flags = flags;
	KT_EXPECT_EQ(l->refcount, 1u);   // the look-ups hold nothing
	iflt_free(l, IFLT_RPF);
	free(ia, M_IFADDR);
}

// The engines' form of an apply record: count, then per binding its kind
// and big-endian index; measured without a buffer, nothing written into
// one too small. A record is replaced whole, emptied by an empty list, and
// refused over the 16-bit count, leaving the old one.
KTEST(IfMsgItems, ApplyRecordsAndTheirEngineForm)
{
	dfw_bind_rec binds[3] = {};
	const uint8_t kinds[3] = { 1, 129, 7 };
	const uint32_t indexes[3] = { 5, 0x01020304, 0 };
	for (int i = 0; i < 3; i++) {
		binds[i].bind_kind = kinds[i];
		binds[i].bind_index = indexes[i];
	}
	dfw_apply_info_rec info = {};
	info.binds.ptr.set(binds);
	info.binds.count = 3;
	void *slot = nullptr;
	KT_ASSERT_EQ(dfw_update_apply_info(&slot, &info), 0);
	const auto *rec = static_cast<const struct dfw_apply *>(slot);
	KT_ASSERT_EQ(rec->count, 3u);
	KT_EXPECT_EQ(dfw_pfe_build_apply_info(nullptr, 0, rec), 28u);
	uint8_t buf[32];
	memset(buf, 0xee, sizeof(buf));
	KT_EXPECT_EQ(dfw_pfe_build_apply_info(buf, 27, rec), 28u);
	KT_EXPECT_EQ(buf[0], 0xee);
	KT_EXPECT_EQ(dfw_pfe_build_apply_info(buf, sizeof(buf), rec), 28u);
	const uint8_t want[28] = { 0, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 129, 0, 0, 0, 1, 2, 3, 4, 7, 0, 0, 0, 0, 0, 0, 0 };
	KT_EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
	KT_EXPECT_EQ(buf[28], 0xee);
	KT_EXPECT_EQ(dfw_pfe_build_apply_info(buf, sizeof(buf), nullptr), 0u);

	info.binds.count = DFW_APPLY_MAX + 1;
	KT_EXPECT_EQ(dfw_update_apply_info(&slot, &info), EINVAL);
	KT_EXPECT_EQ(slot, rec);
	info.binds.count = 1;
	KT_ASSERT_EQ(dfw_update_apply_info(&slot, &info), 0);
	KT_EXPECT_EQ(static_cast<const struct dfw_apply *>(slot)->count, 1u);
	info.binds.count = 0;
	KT_ASSERT_EQ(dfw_update_apply_info(&slot, &info), 0);
	KT_EXPECT_EQ(slot, nullptr);
	KT_EXPECT_EQ(dfw_update_apply_info(nullptr, &info), EINVAL);
	KT_EXPECT_EQ(dfw_update_apply_info(&slot, nullptr), EINVAL);
	dfw_free_apply_info(&slot);
}
