// The bridge metadata of a packet, in one tag of the bridge's cookie.
#include "sys/net/bridge_pkthdr.h"

#include "sys/net/hook_noop.h"
#include "sys/net/nexthop/rnh.h"

#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"

namespace {

constexpr uint32_t BRIDGE_COOKIE = 0x62726467;   // "brdg"
constexpr int BRIDGE_TAG_HDR = 1;

struct bridge_meta {
	uint16_t vidx;
	uint16_t vinfo;
	uint32_t hwtoken;
};

struct bridge_meta *meta_of(struct mbuf *m, bool make)
{
	struct m_tag *t = m_tag_locate(m, BRIDGE_COOKIE, BRIDGE_TAG_HDR, nullptr);
	if (t == nullptr && make) {
		t = m_tag_alloc(BRIDGE_COOKIE, BRIDGE_TAG_HDR, sizeof(struct bridge_meta), M_NOWAIT);
		if (t == nullptr)
			return nullptr;
		auto *b = static_cast<struct bridge_meta *>(m_tag_data(t));
		b->vidx = BRIDGE_VIDX_NONE;
		b->vinfo = BRIDGE_VIDX_NONE;
		b->hwtoken = BRIDGE_HWTOKEN_NONE;
		m_tag_prepend(m, t);
	}
	return t != nullptr ? static_cast<struct bridge_meta *>(m_tag_data(t)) : nullptr;
}

bool no_irb(const struct ifl_t *) { return false; }
uint32_t no_l2idx(struct mbuf *) { return 0; }
int no_l2_change(struct rnh_t *) { return 0; }
int no_set_l2idx(struct mbuf *, uint32_t) { return 0; }

constexpr struct irb_family_ops irb_family_noops = {no_irb, no_l2idx, no_irb, no_l2_change, no_set_l2idx};

} // namespace

struct irb_family_ops irb_family_hooks = irb_family_noops;

int irb_nh_set_l2ifl(struct rnh_t *nh, uint32_t index, bool only_store)
{
	int r = 0;
	if (!only_store) {
		if (index != nh->rnh_sec_ifl_index)
			r = IRB_L2IFL_CHANGED;
		else if (rnh_kind_hooks.rnh_cont_is_mac_move_detected(index, nh->rnh_index))
			r = IRB_L2IFL_MAC_MOVED;
		if (r != 0)
			(void)irb_family_hooks.l2_interface_change(nh);
	}
	nh->rnh_sec_ifl_index = index;
	return r;
}

void irb_family_ops_register(const struct irb_family_ops *ops)
{
	irb_family_hooks = ops != nullptr ? *ops : irb_family_noops;
	hooks_or_noops(irb_family_hooks, irb_family_noops, &irb_family_ops::is_irb, &irb_family_ops::rcv_l2idx,
	    &irb_family_ops::mcae_enabled, &irb_family_ops::l2_interface_change, &irb_family_ops::set_rcv_l2idx);
}

uint16_t bridge_pkthdr_get_vidx(struct mbuf *m)
{
	struct bridge_meta *b = meta_of(m, false);
	return b != nullptr ? b->vidx : BRIDGE_VIDX_NONE;
}

uint16_t bridge_pkthdr_get_vinfo(struct mbuf *m)
{
	struct bridge_meta *b = meta_of(m, false);
	return b != nullptr ? b->vinfo : BRIDGE_VIDX_NONE;
}

int bridge_pkthdr_set_vidx(struct mbuf *m, uint16_t vidx)
{
	struct bridge_meta *b = meta_of(m, true);
	if (b == nullptr)
		return ENOBUFS;
	b->vidx = vidx;
	return 0;
}

int bridge_pkthdr_set_vinfo(struct mbuf *m, uint16_t vinfo)
{
	struct bridge_meta *b = meta_of(m, true);
	if (b == nullptr)
		return ENOBUFS;
	b->vinfo = vinfo;
	return 0;
}

uint32_t bridge_pkthdr_get_vlan_hwtoken(struct mbuf *m)
{
	struct bridge_meta *b = meta_of(m, false);
	return b != nullptr ? b->hwtoken : BRIDGE_HWTOKEN_NONE;
}

int bridge_pkthdr_set_vlan_hwtoken(struct mbuf *m, uint32_t token)
{
	struct bridge_meta *b = meta_of(m, true);
	if (b == nullptr)
		return ENOBUFS;
	b->hwtoken = token;
	return 0;
}
