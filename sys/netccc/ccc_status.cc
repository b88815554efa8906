// Point changes of a cross-connect family: the CFM state the engines
// report, and an Ethernet family's layer-2 circuit topology.
#include "sys/net/ifreq/if_req.h"
#include "sys/netccc/ccc.h"
#include "sys/sys/errno.h"

namespace {

constexpr uint32_t TLV_CFM_STATE = 216;
constexpr uint32_t TLV_IGNORED = 1;
// The CFM-up mark, bit 0x400 of the family's second flag word.
constexpr uint64_t IFFF2_CFM_UP = 0x400ull << 32;

} // namespace

int ccc_iff_pointchange_tlv_idl(struct iff_t *iff, const struct if_info_item *items, uint32_t index, int *changed)
{
	if (iff == nullptr || items == nullptr || changed == nullptr || iff->iff_af != AF_CCC)
		return EINVAL;
	const struct if_info_item *it = &items[index];
	switch (it->type & 0xffffff) {
	case TLV_CFM_STATE: {
		if (it->data == nullptr || it->len < 1)
			return EINVAL;
		const uint64_t was = iff->iff_flags;
		if (static_cast<const uint8_t *>(it->data)[0] != 0)
			iff->iff_flags |= IFFF2_CFM_UP;
		else
			iff->iff_flags &= ~IFFF2_CFM_UP;
		if (iff->iff_flags != was)
			*changed = 1;
		return 0;
	}
	case TLV_IGNORED:
		return 0;
	case CCC_TLV_LSW_TOPOLOGY:
	case CCC_TLV_PW_TOPOLOGY: {
		// only the Ethernet families keep a topology
		if (iff->iff_procs != &ccc_ether_procs || iff->iff_media == nullptr)
			return EOPNOTSUPP;
		auto *p = static_cast<struct ccc_ether_part *>(iff->iff_media);
		const uint32_t type = it->type & 0xffffff;
		return type == CCC_TLV_LSW_TOPOLOGY ? iff_l2ckt_lsw_topology_action(iff, &p->topo, type, it, changed)
		                                    : iff_l2ckt_pw_topology_action(iff, &p->topo, type, it, changed);
	}
	default:
		return EOPNOTSUPP;
	}
}
