// The shared-uplink driver's registry entry, the board's own driver, and
// the shared-uplink items of a unit's configuration. This board has no
// tunnel to another system's port: a device owned elsewhere sends nothing,
// a unit's transmit token is only held; every shared device's messages
// carry its role and uplink value as the item its add was given.
#include "schema/info.h"
#include "schema/rtsmsg.h"
#include "schema/sul.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_sul.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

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

// The token is the record's; no engine of this board tunnels to another
// system, so there is nothing to program.
int sul_tx_token(struct ifl_t *) { return 0; }
int sul_servno(struct ifl_t *, uint32_t) { return 0; }
// The owner system keeps the uplink unit's state; this board has no
// channel to it.
void sul_link_state(struct ifl_t *, int) {}

const struct if_pfe_sul_drv_apis board_sul_apis = {
	.tx_token_add = sul_tx_token,
	.tx_token_del = sul_tx_token,
	.output = nullptr,
	.ifd_items = sul_ifd_items,
	.ifl_servno = sul_servno,
	.link_state = sul_link_state,
};

constexpr uint32_t SUL_STATUS_BITS = 0xe;    // of a unit's flags: 0x2 down, 0x4, 0x8 link down

bool fr_encaps(const struct ifl_t *ifl) { return ifl->ifl_encaps == 10 || ifl->ifl_encaps == 11; }
bool status_encaps(const struct ifl_t *ifl) { return fr_encaps(ifl) || ifl->ifl_encaps == 14; }

bool traced(const struct ifd_t *ifd) { return ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->opts.trace_flags & 0x1); }

const char FN[] = "if_pfe_sul_iflconfig_tlv";

int tx_token_release(const struct if_pfe_sul_drv_apis *apis, struct ifd_t *ifd, struct ifl_t *ifl)
{
	int e = apis->tx_token_del(ifl);
	if (e != 0)
		log(LOG_ERR, "%s.%d not able to send tunnel token add after receiving tx token (%d)\n", ifd->ifd_name,
		    (int)ifl->ifl_subunit, e);
	return e;
}

int tunnel_token(struct ifd_t *ifd, struct ifl_t *ifl, struct sul_ifl_info *u, const if_pfe_sul_tunnel_token_rec *t)
{
	const struct if_pfe_sul_drv_apis *apis = if_pfe_drv_sul_get_apis();
	if (apis == nullptr || apis->tx_token_add == nullptr || apis->tx_token_del == nullptr) {
		log(LOG_ERR, "%s.%d can't find shared uplink vectors\n", ifd->ifd_name, (int)ifl->ifl_subunit);
		return ENODEV;
	}
	if (traced(ifd))
		log(LOG_DEBUG, "%s: %s.%d, tunnel token tx: valid=%d, %u.%u  rx: %u.%u\n", FN, ifd->ifd_name,
		    (int)ifl->ifl_subunit, (int)t->tx_valid, (unsigned)t->attr3, (unsigned)t->tx_token.value,
		    (unsigned)t->attr6, (unsigned)t->rx_token.value);
	if (t->tx_valid) {
		if (u->tx_valid && u->tx_nh == t->tx_token.value && u->tx_pfe_id == t->attr3)
			return 0;
		if (u->tx_valid)
			if (int e = tx_token_release(apis, ifd, ifl))
				return e;
		u->tx_nh = t->tx_token.value;
		u->tx_pfe_id = t->attr3;
		u->tx_valid = 1;
		int e = apis->tx_token_add(ifl);
		ifl_change(ifl, 0x10);
		return e;
	}
	if (!u->tx_valid)
		return 0;
	if (int e = tx_token_release(apis, ifd, ifl))
		return e;
	u->tx_valid = 0;
	u->tx_nh = 0;
	u->tx_pfe_id = 0;
	if (!status_encaps(ifl)) {
		log(LOG_ERR, "%s: %s.%d unsupported encapsulation %d\n", FN, ifd->ifd_name, (int)ifl->ifl_subunit,
		    (int)ifl->ifl_encaps);
		return EOPNOTSUPP;
	}
	// Down until a token comes again: on the owner as it was made, on the
	// other system waiting for the owner's status.
	ifl->ifl_flags |= sul_is_ifd_owner(ifd) ? 0x2u : 0x8u;
	ifl_change(ifl, 0x10);
	return 0;
}

int ifl_status(struct ifd_t *ifd, struct ifl_t *ifl, struct sul_ifl_info *u, uint32_t st)
{
	if (sul_is_ifd_owner(ifd)) {
		log(LOG_WARNING, "%s: %s.%d rx shared uplink ifl status on owner\n", FN, ifd->ifd_name, (int)ifl->ifl_subunit);
		return EINVAL;
	}
	// Up only with a token held; a Frame Relay unit's link down keeps it down.
	uint32_t bits = !(st & 0x6) && u->tx_valid && (!(st & 0x8) || !fr_encaps(ifl)) ? st & SUL_STATUS_BITS
	                                                                                : (st & 0xc) | 0x2;
	uint32_t old = ifl->ifl_flags, now = (old & ~SUL_STATUS_BITS) | bits;
	if (((old ^ now) & 0x2) && !status_encaps(ifl)) {
		log(LOG_ERR, "%s.%d shared uplink ifl status rx with unsupported link encap (%u)\n", ifd->ifd_name,
		    (int)ifl->ifl_subunit, (unsigned)ifl->ifl_encaps);
		return EOPNOTSUPP;
	}
	if (traced(ifd))
		log(LOG_DEBUG, "%s: %s.%d, status flags %08x, old ifl flags %08x flags %08x, change %08x\n", FN,
		    ifd->ifd_name, (int)ifl->ifl_subunit, st, old, now, old ^ now);
	if (now != old) {
		ifl->ifl_flags = now;
		ifl_change(ifl, 0x1);
	}
	return 0;
}

int vc_status(struct ifd_t *ifd, struct ifl_t *ifl, uint16_t flags)
{
	if (sul_is_ifd_owner(ifd)) {
		log(LOG_WARNING, "%s: %s.%d rx shared uplink ifl vc status on device owner\n", FN, ifd->ifd_name,
		    (int)ifl->ifl_subunit);
		return EINVAL;
	}
	if (!fr_encaps(ifl)) {
		log(LOG_ERR, "%s.%d shared uplink ifl vc status rx with unsupported link encap (%u)\n", ifd->ifd_name,
		    (int)ifl->ifl_subunit, (unsigned)ifl->ifl_encaps);
		return EOPNOTSUPP;
	}
	// No Frame Relay circuits on this board: nothing keeps a circuit flag.
	if (traced(ifd))
		log(LOG_DEBUG, "%s: %s.%d, vc flag %08x, flags %08x status=%d\n", FN, ifd->ifd_name, (int)ifl->ifl_subunit,
		    (unsigned)(flags & 0x2), ifl->ifl_flags, (int)flags);
	return 0;
}

constexpr uint32_t PIC_ETHER_ATTR = 7;
constexpr uint32_t PIC_SUL_WORD = 56;          // of the card's Ethernet attribute
constexpr uint32_t PIC_SUL_SERVNO = 0x800;     // the card takes service numbers

// Only a card that says so takes a service number, and only for a unit
// of this system's.
int servno(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t value)
{
	struct attrib_value a = {};
	const bool capable =
	    attrib_pic_get(IF_PFE_PIC_ATTRIB_ID(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd)), PIC_ETHER_ATTR, &a) ==
	        0 &&
	    a.bytes != nullptr && a.len >= PIC_SUL_WORD + 4 && (le32dec(a.bytes + PIC_SUL_WORD) & PIC_SUL_SERVNO) != 0;
	if (!capable || !sul_is_ifl_owner(ifl))
		return 0;
	const struct if_pfe_sul_drv_apis *apis = if_pfe_drv_sul_get_apis();
	if (apis == nullptr)
		panic("sul_drv_apis != NULL");
	return apis->ifl_servno != nullptr ? apis->ifl_servno(ifl, value) : 0;
}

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

int if_pfe_sul_iflconfig_tlv(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_item *it)
{
	struct sul_ifl_info *u = ifl != nullptr ? ifl->ifl_shared : nullptr;
	if (ifd == nullptr || ifl == nullptr || ifd->ifd_shared == nullptr || u == nullptr || it->data == nullptr) {
		log(LOG_WARNING, "%s: %s.%u: shared uplink TLV recevied but ifd is not shared uplink(%d) or no memory(%p)", FN,
		    ifd != nullptr ? ifd->ifd_name : "", ifl != nullptr ? ifl->ifl_subunit : 0u,
		    ifd != nullptr && ifd->ifd_shared != nullptr ? 1 : 0, (void *)u);
		return EINVAL;
	}
	switch (it->type & 0xffffff) {
	case IFTLV_SUL_TUNNEL_TOKEN:
		return tunnel_token(ifd, ifl, u, static_cast<const if_pfe_sul_tunnel_token_rec *>(it->data));
	case IFTLV_SUL_IFL_STATUS:
		return ifl_status(ifd, ifl, u, static_cast<const if_sul_ifl_status_rec *>(it->data)->status_flags);
	case IFTLV_SUL_IFL_VC_STATUS:
		return vc_status(ifd, ifl, static_cast<const if_sul_ifl_vc_status_rec *>(it->data)->vc_flags);
	case IFTLV_SUL_IFL_SERVNO:
		return servno(ifd, ifl, static_cast<const if_pfe_sul_ifl_servno_rec *>(it->data)->servno);
	default:
		log(LOG_ERR, "%s: %s.%d invalid TLV type (%d)\n", FN, ifd->ifd_name, (int)ifl->ifl_subunit,
		    (int)(it->type & 0xffffff));
		return EINVAL;
	}
}

SYSINIT(if_pfe_sul, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_sul_init, nullptr);
