// The forwarding-engine side of the VXLAN tunnel-endpoint and
// Ethernet-segment devices: their context (a driver record of their own
// with no methods, the statistics TLV length of the pseudo devices, the
// queue counters and the device-information block), its TLVs, the block
// in a device query and the units' engine counters.
#include "schema/info.h"
#include "schema/rtsmsg.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"

MALLOC_DECLARE(M_DEVBUF);

const struct if_pfe_driver if_pfe_vtep_driver = {};

namespace {

constexpr uint32_t VTEP_STAT_TLV_LEN = 10572;

int vtep_ctx_attach(struct ifd_t *ifd)
{
	if (int e = if_pfe_ifd_attach(ifd, &if_pfe_vtep_driver))
		return e;
	ifd->ifd_pfe->stat_tlv_len = VTEP_STAT_TLV_LEN;
	if (int e = if_pfe_ifd_qstats_setup(ifd, ifd->ifd_media.ifm_nqueues, 0, 0)) {
		if_pfe_ifd_stats_free(ifd);
		free(ifd->ifd_pfe, M_DEVBUF);
		ifd->ifd_pfe = nullptr;
		return e;
	}
	return 0;
}

void vtep_ctx_release(struct ifd_t *ifd)
{
	if_pfe_ifd_stats_free(ifd);
	if (ifd->ifd_pfe != nullptr)
		free(ifd->ifd_pfe, M_DEVBUF);
	ifd->ifd_pfe = nullptr;
}

int vtep_ifdconfig_tlv(struct ifd_t *ifd, const struct if_info_item *items, uint32_t nitems)
{
	struct if_item_list list = { items, nitems };
	struct if_info_obj info = { &list, 0, IFI_TYPE_IFD_ITEMS };
	return if_pfe_ifdconfig_tlv(ifd, IFR_CHANGE, &info);
}

} // namespace

int if_pfe_vtep_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	const bool ctx = ifd != nullptr && ifd->ifd_pfe != nullptr && ifd->ifd_pfe->driver == &if_pfe_vtep_driver;
	return if_pfe_devinfo_opt_block(req, ctx ? &ifd->ifd_pfe->opts : nullptr);
}

int if_pfe_vtep_stat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st)
{
	if (ifl != nullptr)
		return if_pfe_iflstat(ifd, op, ifl, kind, st);
	return op == IFR_CLEAR ? 0 : -1;
}

namespace {

void if_pfe_vtep_sysinit(void *)
{
	vtep_pfe_hooks.attach = vtep_ctx_attach;
	vtep_pfe_hooks.release = vtep_ctx_release;
	vtep_pfe_hooks.ifd_delete = if_pfe_ifdconfig_delete;
	vtep_pfe_hooks.ifdconfig_tlv = vtep_ifdconfig_tlv;
	vtep_pfe_hooks.trace = if_pfe_trace_flags;
	vtep_pfe_hooks.devinfo = if_pfe_vtep_devinfo;
	vtep_pfe_hooks.stat = if_pfe_vtep_stat;
}

} // namespace

SYSINIT(if_pfe_vtep, SI_SUB_PSEUDO, SI_ORDER_FIRST, if_pfe_vtep_sysinit, nullptr);
