// The shared-uplink driver's registry entry, and the board's own driver:
// this board has no tunnel to another system's port, so a device owned
// elsewhere sends nothing; every shared device's messages carry its role
// and uplink value as the item its add was given.
#include "schema/info.h"
#include "schema/rtsmsg.h"
#include "schema/sul.h"
#include "sys/net/if.h"
#include "sys/net/if_sul.h"
#include "sys/netpfe/if_pfe.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"

namespace {

const struct if_pfe_sul_drv_apis *sul_drv_apis;   // set by the shared-uplink driver

bool holds_item(const struct rts_hdr_rec *hdr, uint32_t sel)
{
	const idl_ptr<rts_msg_info_rec> *list = hdr->info.ptr.get();
	for (uint32_t i = 0; list != nullptr && i < hdr->info.count; i++)
		if (const rts_msg_info_rec *it = list[i].get(); it != nullptr && it->sel == sel)
			return true;
	return false;
}

// One item 237 a message: the device's information producer and the
// device message's own call both come here.
int sul_ifd_items(struct ifd_t *ifd, struct rts_hdr_rec *hdr, struct mbuf **chain)
{
	if (ifd == nullptr || ifd->ifd_shared == nullptr || hdr == nullptr || chain == nullptr)
		return 0;
	if (holds_item(hdr, IFTLV_SUL_INFO))
		return 0;
	auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), chain));
	if (it == nullptr)
		return ENOMEM;
	memset(it, 0, sizeof(*it));
	it->sel = IFTLV_SUL_INFO;
	it->u.if_pfe_sul_info.owner = (uint8_t)sul_is_ifd_owner(ifd);
	it->u.if_pfe_sul_info.attr2 = ifd->ifd_shared->uplink_value;
	return rtsm_info_add(hdr, it, chain);
}

const struct if_pfe_sul_drv_apis board_sul_apis = {
	.output = nullptr,
	.ifd_items = sul_ifd_items,
};

// The device message's uplink part.
int sul_ifd_msg(struct ifd_t *ifd, void *, struct rts_hdr_rec *hdr, struct mbuf **chain)
{
	const struct if_pfe_sul_drv_apis *apis = if_pfe_drv_sul_get_apis();
	return apis != nullptr && apis->ifd_items != nullptr ? apis->ifd_items(ifd, hdr, chain) : 0;
}

void if_pfe_sul_init(void *)
{
	if_pfe_drv_sul_set_apis(&board_sul_apis);
	rts_services.ifd_uplink_msg = sul_ifd_msg;
}

} // namespace

const struct if_pfe_sul_drv_apis *if_pfe_drv_sul_set_apis(const struct if_pfe_sul_drv_apis *apis)
{
	sul_drv_apis = apis;
	return apis;
}

const struct if_pfe_sul_drv_apis *if_pfe_drv_sul_get_apis(void) { return sul_drv_apis; }

SYSINIT(if_pfe_sul, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_sul_init, nullptr);
