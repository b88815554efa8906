// The forwarding-engine side of VLAN devices: the driver context's bytes in
// a device query, and the engines' counters of the units of "vlan".
#include "schema/ether_info.h"
#include "schema/info.h"
#include "schema/rtsmsg.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/media/if_vlan.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/ifmedia/if_pfe_vlan.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"

// A return of 0 with *out still null means the query takes no item, so callers must test both the
// error and the pointer before filling anything in. Formats are sorted out before `have` is looked
// at: a device without a block fails with EINVAL only in the item form.
int if_pfe_devinfo_item(struct ifd_devinfo_req *req, bool have, struct rts_msg_info_rec **out)
{
	*out = nullptr;
	if (req == nullptr)
		return 0;     // no plain TLV area
	if (req->format == 0 || req->format == 255) {
		// Written back into the request, so the caller sees which form was settled on.
		req->format = IFD_DEVINFO_TLV;
		return 0;
	}
	if (req->format == IFD_DEVINFO_TLV)
		return 0;
	if (req->format != IFD_DEVINFO_ITEMS)
		return EOPNOTSUPP;
	if (!have || req->hdr == nullptr || req->chain == nullptr)
		return EINVAL;
	auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), req->chain));
	if (it == nullptr)
		return ENOMEM;
	// The caller fills in only the selector and its own union member; the rest must read as zero.
	memset(it, 0, sizeof(*it));
	*out = it;
	return 0;
}

int if_pfe_devinfo_opt_block(struct ifd_devinfo_req *req, const void *block)
{
	struct rts_msg_info_rec *it;
	if (int e = if_pfe_devinfo_item(req, block != nullptr, &it); e != 0 || it == nullptr)
		return e;
	it->sel = IFD_INFO_PFE_OPTIONS;
	static_assert(sizeof(it->u.if_pfe_options) == PFE_OPT_LEN);
	// A null block cannot get here: the item form has refused it with EINVAL, and the plain forms
	// returned with no item.
	memcpy(&it->u.if_pfe_options, block, PFE_OPT_LEN);
	return rtsm_info_add(req->hdr, it, req->chain) != 0 ? ENOMEM : 0;
}

int vlan_ifd_info(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	// The context is looked up for the item form alone; elsewhere null is harmless, since the
	// format decides first.
	struct vlan_drv_ctx *c = req != nullptr && req->format == IFD_DEVINFO_ITEMS ? vlan_drv_of(ifd) : nullptr;
	static_assert(sizeof(c->info) == PFE_OPT_LEN);
	return if_pfe_devinfo_opt_block(req, c != nullptr ? c->info : nullptr);
}

// The name must match exactly: a unit of a device called "vlan0" gets -1, as does a null unit.
int if_pfe_vlan_stat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st)
{
	// Only the routed VLAN interfaces are counted by the engines; the rest
	// keep the kernel's copy.
	if (ifl == nullptr || ifl->ifl_dev == nullptr || strcmp(ifl->ifl_dev->ifd_name, "vlan") != 0)
		return -1;
	return if_pfe_ifd_statsop(ifd, op, ifl, kind, st);
}

namespace {

void if_pfe_vlan_sysinit(void *)
{
	vlan_pfe_hooks.devinfo = vlan_ifd_info;
	vlan_pfe_hooks.statsop = if_pfe_vlan_stat;
}

} // namespace

SYSINIT(if_pfe_vlan, SI_SUB_PSEUDO, SI_ORDER_FIRST, if_pfe_vlan_sysinit, nullptr);
