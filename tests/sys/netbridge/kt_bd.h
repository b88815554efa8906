#ifndef _TESTS_SYS_NETBRIDGE_KT_BD_H_
#define _TESTS_SYS_NETBRIDGE_KT_BD_H_

// Bridge domains for kernel tests: one at a chosen index of a VPLS
// instance, taken as a backup takes the master's index.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/libkern.h"

inline struct bd_params kt_bd_params()
{
	struct bd_params p = {};
	p.bd_vtag.bv_outer = p.bd_vtag.bv_inner = 4095;
	p.bd_pbn_isid = 0x00FFFFFF;
	p.bd_ownership = 1;
	p.bd_vxlan_vni = 0x00FFFFFF;
	p.bd_vxlan_underlay_rtb_id = 0xFFFF;
	return p;
}

inline struct bridge_domain *kt_bd_at(uint16_t index, const char *name, uint16_t rtb_id)
{
	struct bd_params p = kt_bd_params();
	const uint32_t was = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct bridge_domain *bd = nullptr;
	int e = bd_alloc_index(index, name, rtb_id, &p, &bd);
	qzv_kernel_caps[QZV_CAP_ISREP0] = was;
	return e == 0 ? bd : nullptr;
}

// A VPLS family with the given flags added on a unit in table rtb_id:
// 0 and *out set, or the family add's error.
inline int kt_vpls_family(struct ifl_t *ifl, uint16_t rtb_id, uint32_t flags, struct iff_t **out)
{
	struct iff_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.rtbid = rtb_id;
	r.iff_flags = flags;
	*out = nullptr;
	return vpls_ether_iffconfig(ifl, nullptr, IF_OP_ADD, &r, out);
}

#endif
