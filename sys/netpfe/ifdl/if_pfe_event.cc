// Device events of the interface download: point changes of devices and
// families, and a device withdrawn from the forwarding side when its engine
// goes away or a daemon asks for it.
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_media.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "schema/gencfg.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_policy.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_services.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "sys/netccc/ccc.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/tqvk.h"

namespace {

inline constexpr uint16_t IFD_DEVF_PRESENT = 0x1;
inline constexpr uint32_t IFD_CHANGE_REMOVE = 0x4002;

bool virtual_porttype(uint16_t pt)
{
	switch (pt) {
	case 29: case 30: case 37: case 79: case 80: case 97: case 104: case 106: case 107: case 108:
	case 116: case 126: case 129: case 132: case 141: case 142: case 153: case 160: case 162:
	case 163: case 164: case 184: case 187: case 190: case 192: case 204:
		return true;
	default:
		return false;
	}
}

} // namespace

void if_pfe_ifd_remove(struct ifd_t *ifd, int force)
{
	if (ifd == nullptr || ifd->ifd_index == 0)
		return;
	uint16_t pt = ifd->ifd_media.ifm_porttype;
	if (pt == 0 || pt == 67 || (!force && virtual_porttype(pt)))
		return;
	ifd->ifd_devflags &= (uint16_t)~IFD_DEVF_PRESENT;
	ifd->ifd_flags |= IFD_F_DISABLED;   // hard down
	// A protecting controller that goes away switches its APS off; when it
	// was the marked one the line gets an alarm inserted, so the far end
	// switches at once.
	if (ifd->ifd_media.ifm_link == IFD_LINK_APS_CONTROLLER && ifd->ifd_parent == nullptr &&
	    !if_pfe_check_iff_aps_disable(ifd)) {
		// The alarm goes first: once the disable has marked the device
		// changed, every peer has it pending and the alarm could not go.
		bool marked = (ifd->ifd_flags & IFD_F_APS_MARK_PROTECT) != 0;
		if (marked && if_pfe_d_fast_aps_insert_sonet_error != 0 && !if_platform()->is_rep) {
			int e = if_pfe_fast_aps_insert_sonet_error(ifd);
			if (e != 0)
				log(LOG_DEBUG, "%s: Inserting LAIS for %s failed with error %d\n",
				    "if_pfe_fast_aps_insert_sonet_error", ifd->ifd_name, e);
		}
		if_pfe_set_iff_aps_disable(IF_PFE_APS_FAST_SWITCH, ifd);
	}
	ifd_change(ifd, IFD_CHANGE_REMOVE);
}

void if_pfe_disconnect_fpc(void *arg, struct ifd_t *ifd)
{
	const uint8_t *slot = static_cast<const uint8_t *>(arg);
	if (slot != nullptr && ifd != nullptr && ifd->ifd_media.ifm_fpc_slot == *slot)
		if_pfe_ifd_remove(ifd, 0);
}

void if_pfe_disconnect_walker(void *arg, struct ifd_t *ifd)
{
	(void)arg;
	if_pfe_ifd_remove(ifd, 0);
}

void if_pfe_disconnect_all(void)
{
	ifd_walk(if_pfe_disconnect_walker, nullptr);
}

void (*const tqvk_pfe_disconnect_all)(void) = if_pfe_disconnect_all;

namespace {

inline constexpr uint32_t PC_FIELD_FLAGS = 0x1;
inline constexpr uint32_t IFD_CHANGE_FLAGS = 0x2;
inline constexpr uint32_t IFF_CHANGE_FLAGS = 0x1;
inline constexpr uint32_t IFD_PC_TLV_AGG = 245;

// Each changed flag, lowest first, until an error.
template <typename Obj>
int pc_flags(Obj *obj, const struct if_pc_req *pc, uint32_t *changes,
    int (*flag)(Obj *, uint64_t, const struct if_pc_req *, uint32_t *))
{
	for (uint64_t f = 1; f != 0 && (pc->changed_flags & ~(f - 1)) != 0; f <<= 1) {
		if ((pc->changed_flags & f) == 0)
			continue;
		int e = flag(obj, f, pc, changes);
		if (e != 0)
			return e;
	}
	return 0;
}

// Changed fields lowest first; the flags field applies its changed flags
// lowest first. The first error ends the change.
template <typename Obj>
int pc_fields(Obj *obj, const struct if_pc_req *pc, uint32_t flags_change, uint32_t *changes,
    int (*flag)(Obj *, uint64_t, const struct if_pc_req *, uint32_t *),
    int (*field)(Obj *, uint32_t, const struct if_pc_req *, uint32_t *))
{
	for (uint32_t bit = 1; bit != 0 && (pc->fields & ~(bit - 1)) != 0; bit <<= 1) {
		if ((pc->fields & bit) == 0)
			continue;
		if (bit != PC_FIELD_FLAGS) {
			int e = field(obj, bit, pc, changes);
			if (e != 0)
				return e;
			continue;
		}
		*changes |= flags_change;
		int e = pc_flags(obj, pc, changes, flag);
		if (e != 0)
			return e;
	}
	return 0;
}

// Each raw TLV of the change to `fn` until an error.
template <typename Fn> int pc_raw_tlvs(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_pc_req *pc, Fn fn)
{
	const uint8_t *cur = pc->tlv;
	uint32_t left = pc->tlv_len;
	int e = 0;
	while (e == 0 && cur != nullptr && left != 0) {
		const uint8_t *t = iftlv_getnext(ifd, ifl, &cur, &left);
		if (t == nullptr)
			break;
		e = fn(t);
	}
	return e;
}

} // namespace

int if_pfe_ifdpointchange_tlv(const uint8_t *tlv, uint32_t type, struct ifd_t *ifd, const struct if_pc_req *pc,
    const struct if_info_item *item, uint32_t *changes)
{
	(void)pc;
	if (type != IFD_PC_TLV_AGG)
		return 0;
	if (tlv != nullptr)
		return ifd_ifd_pointchange_tlv(ifd, type, tlv + 4, (uint32_t)le16dec(tlv + 2) - 4, false, changes);
	if (item != nullptr)
		return ifd_ifd_pointchange_tlv(ifd, type, static_cast<const uint8_t *>(item->data), if_pc_item_len(item),
		    true, changes);
	return EINVAL;
}

int if_pfe_pc_flags_only(struct ifd_t *ifd, const struct if_pc_req *pc,
    int (*flag)(struct ifd_t *, uint64_t, const struct if_pc_req *, uint32_t *))
{
	struct if_pc_req fields = *pc;
	fields.tlv = nullptr;
	fields.tlv_len = 0;
	fields.items = nullptr;
	fields.nitems = 0;
	return if_ifdpointchange_flags(ifd, &fields, flag);
}

int if_pfe_pc_each_tlv(struct ifd_t *ifd, const struct if_pc_req *pc, uint32_t *changes, if_pfe_pc_tlv_t fn)
{
	int e = pc_raw_tlvs(ifd, nullptr, pc, [&](const uint8_t *t) { return fn(t, le16dec(t), ifd, pc, nullptr, changes); });
	for (uint32_t i = 0; e == 0 && pc->items != nullptr && i < pc->nitems; i++) {
		const struct if_info_item *it = &pc->items[i];
		if (it->type != IF_INFO_SKIP)
			e = fn(nullptr, it->type & 0xffffff, ifd, pc, it, changes);
	}
	return e;
}

int if_pfe_ifdpointchange(struct ifd_t *ifd, const struct if_pc_req *pc)
{
	if (ifd == nullptr || pc == nullptr)
		return EINVAL;
	uint32_t changes = 0;
	int e = pc_fields(ifd, pc, IFD_CHANGE_FLAGS, &changes, ifd_ifd_pointchange_flag, ifd_ifd_pointchange_field);
	if (e == 0)
		e = if_pfe_pc_each_tlv(ifd, pc, &changes, if_pfe_ifdpointchange_tlv);
	if (e == 0 && changes != 0)
		ifd_change(ifd, changes);
	return e;
}

// ---- units

namespace {

inline constexpr uint32_t IFL_PC_FIELD_OPTIONS = 0x2;
inline constexpr uint32_t IFL_CHANGE_FLAGS = 0x1;
inline constexpr uint32_t IFL_CHANGE_OPTIONS = 0x4000;
inline constexpr uint32_t IFL_F_DOWN = 0x8;
inline constexpr uint32_t IFL_F_CCC_UP = 0x1000;
inline constexpr uint32_t IFLTLV_CCC_STATUS = 1;

const char *unit_dev_name(const struct ifl_t *ifl)
{
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}

int ifl_pc_flag(struct ifl_t *ifl, uint64_t flag, const struct if_pc_req *pc, uint32_t *changes)
{
	// Down and CCC-up are the unit's own; the rest the generic handler's.
	if (flag == IFL_F_DOWN || flag == IFL_F_CCC_UP) {
		ifl->ifl_flags = (ifl->ifl_flags & ~(uint32_t)flag) | ((uint32_t)pc->flags & (uint32_t)flag);
		return 0;
	}
	int e = ifd_ifl_pointchange_flag(ifl, flag, pc, changes);
	log(LOG_INFO, "IFL FLAG POINTCHANGE: err %u  IFL %s.%d  ifl_flags after change %08x\n", (unsigned)e,
	    unit_dev_name(ifl), (int)ifl->ifl_subunit, ifl->ifl_flags);
	return e;
}

bool lt_ccc_encaps(uint8_t e)
{
	switch (e) {
	case 13: case 27: case 36: case 39: case 49: case 50: case 71: return true;
	default: return false;
	}
}

// A link-90 unit keeps its cross-connect state in its own flags.
int link90_ccc_status(struct ifd_t *ifd, struct ifl_t *ifl, uint16_t status)
{
	const bool trace = (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0;
	if (ifl->ifl_encaps != 27 && ifl->ifl_encaps != 39) {
		if (trace)
			log(LOG_DEBUG, "%s: if %s.%u encaps %d punted \n", "if_pfe_ifl_ccc_tcc_info_tlv", unit_dev_name(ifl),
			    ifl->ifl_subunit, (int)ifl->ifl_encaps);
		return 0;
	}
	if (status != 0)
		ifl->ifl_flags |= IFL_F_CCC_UP;
	else
		ifl->ifl_flags &= ~IFL_F_CCC_UP;
	if (trace)
		log(LOG_DEBUG, status != 0 ? "%s: if %s.%u encaps %d ccc up \n" : "%s: if %s.%u encaps %d ccc down \n",
		    "if_pfe_ifl_ccc_tcc_info_tlv", unit_dev_name(ifl), ifl->ifl_subunit, (int)ifl->ifl_encaps);
	ifl_change(ifl, IFL_CHANGE_FLAGS);
	return 0;
}

// The first status entry to the unit's media, by the device's link byte,
// when the unit is a cross-connect unit of that media; -1 for a link byte
// without a status change or a unit that is none.
int ccc_status_to_media(struct ifd_t *ifd, struct ifl_t *ifl, uint16_t status)
{
	const uint8_t link = ifd != nullptr ? ifd->ifd_media.ifm_link : 0;
	switch (link) {
	case 1: case 16: case 30: case 32: case 35: case 36: case 37: case 41: case 42: case 43: case 52: case 68:
		if (!ether_ifl_is_ccc_tcc_vpls(ifl))
			return -1;
		ether_ifl_ccc_status_change(ifd, ifl, status != 0);
		return 0;
	case 8: case 22: case 33: case 46:
		if (!atm_ifl_is_ccc_tcc_vpls(ifl))
			return -1;
		atm_ifl_ccc_status_change(ifd, ifl, status != 0);
		return 0;
	case 9: case 15: case 47:
		if (!ccc_ppp_ifl_is_ccc(ifl))
			return -1;
		ccc_ppp_ifl_ccc_status_change(ifd, ifl, status != 0);
		return 0;
	case 10: case 28: case 48: case 49: case 50: case 66: case 67:
		if (!fr_ifl_is_ccc_tcc(ifl))
			return -1;
		fr_ifl_ccc_status_change(ifl, status);
		return 0;
	case 17: case 18: case 39: case 40:
		if (ml_ifl_cc_mode(ifl) != ML_CC_MODE_NONE)
			ml_ifl_ccc_status_change(ifd, ifl, status != 0, ifl->ifl_encaps);
		return 0;
	case 27: case 29: case 76:
		if (!uppp_ifl_is_tcc_vpls(ifl))
			return -1;
		uppp_ifl_ccc_status_change(ifd, ifl, status);
		return 0;
	case 44:
		if (!lt_ccc_encaps(ifl->ifl_encaps))
			return -1;
		lt_ifl_ccc_status_change(ifl, status != 0);
		return 0;
	case 90:
		return link90_ccc_status(ifd, ifl, status);
	default:
		return -1;
	}
}

// CCC and TCC information: {u16 type, u16 value} entries.
int ifl_ccc_tcc_info_tlv(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *tlv)
{
	uint32_t type = le16dec(tlv), len = le16dec(tlv + 2);
	if (type != IFLTLV_CCC_INFO) {
		log(LOG_WARNING, "%s: IFL %s.%u: Invalid TLV type - Actual %d, Expected %d\n",
		    "if_pfe_ifl_ccc_tcc_info_tlv", unit_dev_name(ifl), ifl->ifl_subunit, (int)type, (int)IFLTLV_CCC_INFO);
		return EINVAL;
	}
	if (len <= 4) {
		log(LOG_WARNING, "%s: IFL %s.%u: Short length TLV - Actual %d, Minimum expected %zu\n",
		    "if_pfe_ifl_ccc_tcc_info_tlv", unit_dev_name(ifl), ifl->ifl_subunit, (int)len, (size_t)4);
		return EINVAL;
	}
	for (uint32_t i = 0; i < (len - 4) / 4; i++) {
		if (le16dec(tlv + 4 + 4 * i) != IFLTLV_CCC_STATUS)
			continue;
		if (ccc_status_to_media(ifd, ifl, le16dec(tlv + 6 + 4 * i)) == 0)
			return 0;
		log(LOG_WARNING, "%s: IFL %s.%u: Unexpected TLV - ifd_link %d\n", "if_pfe_ifl_ccc_tcc_info_tlv",
		    unit_dev_name(ifl), ifl->ifl_subunit, ifd != nullptr ? (int)ifd->ifd_media.ifm_link : 0);
		return EOPNOTSUPP;
	}
	return 0;
}

// Raw TLVs the generic unit handler takes as point changes.
bool generic_takes_raw(uint32_t type)
{
	switch (type) {
	case IF_INFO_OBJ_INDEX: case 225: case IF_INFO_DFW_APPLY: case 390: return true;
	default: return false;
	}
}

} // namespace

int if_pfe_iflpointchange_field(uint32_t field, struct ifl_t *ifl, const struct if_pc_req *pc, uint32_t *changes)
{
	if (ifl == nullptr || pc == nullptr || changes == nullptr)
		return EINVAL;
	if (field == PC_FIELD_FLAGS) {
		*changes |= IFL_CHANGE_FLAGS;
		return pc_flags(ifl, pc, changes, ifl_pc_flag);
	}
	if (field == IFL_PC_FIELD_OPTIONS) {
		// The request carries no option byte of its own here: the change
		// only tells the clients to read the unit's options again.
		*changes |= IFL_CHANGE_OPTIONS;
		return 0;
	}
	return ifd_ifl_pointchange_field(ifl, field, pc, changes);
}

int if_ifl_link_status_pointchange_tlv(struct ifl_t *ifl, const struct if_info_item *item, uint32_t *changes)
{
	if (ifl == nullptr || item == nullptr || item->data == nullptr || item->len < 2)
		return EINVAL;
	if (ifl->ifl_pfe == nullptr) {
		int e = if_pfe_ifl_add(ifl);
		if (e != 0)
			return e;
	}
	uint16_t v = le16dec(static_cast<const uint8_t *>(item->data));
	ifl->ifl_pfe->link_error = (uint8_t)(v & 0x7);
	*changes |= IFL_CHANGE_FLAGS;
	if (ifl->ifl_pfe->link_error != 0)
		ifl->ifl_flags |= IFL_F_DOWN;
	if (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG)
		log(LOG_DEBUG, "%s: ifl %s.%u link down reason bit 0x%x ifl_link_error = 0x%x \n", __func__,
		    unit_dev_name(ifl), ifl->ifl_subunit, (unsigned)v, (unsigned)ifl->ifl_pfe->link_error);
	return 0;
}

int if_pfe_iflpointchange_tlv(const uint8_t *tlv, uint32_t type, struct ifd_t *ifd, struct ifl_t *ifl,
    const struct if_pc_req *pc, const struct if_info_item *item, uint32_t *changes)
{
	(void)pc;
	if (ifl == nullptr || changes == nullptr || (tlv == nullptr && item == nullptr))
		return EINVAL;
	switch (type) {
	case IFLTLV_CCC_INFO:
		return tlv != nullptr ? ifl_ccc_tcc_info_tlv(ifd, ifl, tlv) : EINVAL;
	case 133: case 239: case 240: case 241: case 292:
		return 0;
	case IF_INFO_UPPP:
		return item != nullptr ? uppp_ifl_pointchange_tlv(ifl, item, changes) : EINVAL;
	case IFLITEM_SERVICES:
		return item != nullptr ? services_ifl_pointchange_tlv(ifl, item, changes) : EINVAL;
	case IFLTLV_SWITCHOVER:
		return tlv != nullptr ? if_pfe_ifl_switchover_status_tlv(ifl, tlv) : EINVAL;
	case 300: {
		if (item == nullptr || item->data == nullptr || item->len < 1)
			return EINVAL;
		uint8_t v = static_cast<const uint8_t *>(item->data)[0];
		uint16_t old = ifl->ifl_kflags;
		if (v & 0x1)
			ifl->ifl_kflags |= IFL_KF_PC_OPTION;
		if (v & 0x2)
			ifl->ifl_kflags &= (uint16_t)~IFL_KF_PC_OPTION;
		if (old != ifl->ifl_kflags)
			*changes |= IFL_CHANGE_FLAGS;
		return 0;
	}
	case IFLITEM_LINK_DOWN_REASON:
		return item != nullptr ? if_ifl_link_status_pointchange_tlv(ifl, item, changes) : EINVAL;
	default:
		if (tlv != nullptr && !generic_takes_raw(type)) {
			// The block repeats the unit's whole configuration: a TLV
			// that is no point change of any handler changes nothing.
			if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG)
				log(LOG_DEBUG, "%s: IFL %s.%u: TLV %u is no point change, skipped\n", __func__,
				    unit_dev_name(ifl), ifl->ifl_subunit, (unsigned)type);
			return 0;
		}
		if (tlv != nullptr)
			return ifd_ifl_pointchange_tlv(ifl, type, tlv + 4, (uint32_t)le16dec(tlv + 2) - 4, false, changes);
		return ifd_ifl_pointchange_tlv(ifl, type, static_cast<const uint8_t *>(item->data), if_pc_item_len(item),
		    true, changes);
	}
}

int if_pfe_iflpointchange_apply(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_pc_req *pc, uint32_t *changes,
    if_pfe_ifl_pc_item_t item_hook)
{
	if (ifl == nullptr || pc == nullptr || changes == nullptr)
		return EINVAL;
	int e = 0;
	for (uint32_t bit = 1; e == 0 && bit != 0 && (pc->fields & ~(bit - 1)) != 0; bit <<= 1)
		if (pc->fields & bit)
			e = if_pfe_iflpointchange_field(bit, ifl, pc, changes);
	if (e == 0)
		e = pc_raw_tlvs(ifd, ifl, pc, [&](const uint8_t *t) {
			return if_pfe_iflpointchange_tlv(t, le16dec(t), ifd, ifl, pc, nullptr, changes);
		});
	for (uint32_t i = 0; e == 0 && pc->items != nullptr && i < pc->nitems; i++) {
		const struct if_info_item *it = &pc->items[i];
		if (it->type == IF_INFO_SKIP)
			continue;
		int h = item_hook != nullptr ? item_hook(ifl, it, changes) : -1;
		e = h >= 0 ? h : if_pfe_iflpointchange_tlv(nullptr, it->type & 0xffffff, ifd, ifl, pc, it, changes);
	}
	return e;
}

int if_pfe_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_pc_req *pc)
{
	uint32_t changes = 0;
	int e = if_pfe_iflpointchange_apply(ifd, ifl, pc, &changes, nullptr);
	if (e == 0 && changes != 0)
		ifl_change(ifl, changes);
	return e;
}

int if_pfe_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, const struct if_pc_req *pc)
{
	(void)ifd;
	if (iff == nullptr || pc == nullptr)
		return EINVAL;
	uint32_t changes = 0;
	int e = pc_fields(iff, pc, IFF_CHANGE_FLAGS, &changes, ifd_iff_pointchange_flag, ifd_iff_pointchange_field);
	if (e == 0)
		e = pc_raw_tlvs(ifd, iff->iff_ifl, pc, [&](const uint8_t *t) {
			return ifd_iff_pointchange_tlv(iff, le16dec(t), t + 4, (uint32_t)le16dec(t + 2) - 4, false,
			    &changes);
		});
	// Decoded items: PPP and services items to their families' handlers;
	// a circuit cross-connect family's or a VPLS family's own items one at
	// a time; every other item is ignored.
	for (uint32_t i = 0; e == 0 && pc->items != nullptr && i < pc->nitems; i++) {
		const struct if_info_item *it = &pc->items[i];
		const uint32_t type = it->type & 0xffffff;
		if (type == 255)
			continue;
		if (type == IF_INFO_UPPP) {
			uint32_t f = 0;
			e = uppp_iff_pointchange_tlv(iff->iff_ifl, iff, it, 1, &f);
			changes |= f;
			continue;
		}
		if (type == IFLITEM_SERVICES) {
			e = services_iff_pointchange_tlv(iff->iff_ifl, iff, it, &changes);
			continue;
		}
		int changed = 0;
		if (iff->iff_af == AF_CCC)
			e = ccc_iff_pointchange_tlv_idl(iff, pc->items, i, &changed);
		else if (iff->iff_af == AF_VPLS && vpls_iff_is_vpls_iff_tlv(type))
			e = vpls_iff_pointchange_tlv_idl(iff, pc->items, pc->nitems, i, &changed);
		if (changed)
			changes |= 0x1;
	}
	if (e == 0 && changes != 0)
		iff_change(iff);
	return e;
}

int if_pfe_iffpointchange_hook(struct ifd_t *ifd, struct iff_t *iff, int, void *req)
{
	return if_pfe_iffpointchange(ifd, iff, static_cast<const struct if_pc_req *>(req));
}

int if_pfe_if_hw_present(const struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return 0;
	while (ifd->ifd_parent != nullptr)
		ifd = ifd->ifd_parent;
	return (ifd->ifd_devflags & IFD_DEVF_PRESENT) != 0 ? 1 : 0;
}

// ---- keepalives and media callbacks

namespace {

constexpr uint32_t IF_PFE_STACK_MAX_DEPTH = 16;

bool fr_ka_link(uint8_t link)
{
	switch (link) {
	case 5: case 10: case 18: case 28: case 48: case 49: case 50: return true;
	default: return false;
	}
}

} // namespace

int if_pfe_set_ka_func(struct ifd_t *ifd, const uint8_t *sdl, if_pfe_ka_fn_t fn, uint32_t minimum)
{
	if (ifd == nullptr || ifd->ifd_pfe == nullptr)
		return EINVAL;
	struct ifd_pfe *rec = ifd->ifd_pfe;
	if (fn == nullptr || sdl == nullptr) {
		if (fn != nullptr)
			(void)fn(ifd, nullptr, nullptr, minimum);
		if (rec->ka_sdl != nullptr)
			free(rec->ka_sdl, M_IFDEVICE);
		rec->ka_sdl = nullptr;
		rec->ka_sdl_len = 0;
		return 0;
	}
	// The record's first byte is its length; its address follows the name.
	const uint32_t len = sdl[0];
	// The block behind the name must fit inside the record as well.
	if (len < minimum || len < IF_PFE_KA_SDL_HDR || IF_PFE_KA_SDL_HDR + (uint32_t)sdl[IF_PFE_KA_SDL_NLEN] + minimum > len) {
		log(LOG_CRIT, "%s: sdl_len < sizeof_ka_struct\n", ifd->ifd_name);
		return EINVAL;
	}
	if (rec->ka_sdl == nullptr || rec->ka_sdl_len != len) {
		auto *copy = static_cast<uint8_t *>(malloc(len, M_IFDEVICE, M_NOWAIT | M_ZERO));
		if (copy == nullptr)
			return ENOMEM;
		if (rec->ka_sdl != nullptr)
			free(rec->ka_sdl, M_IFDEVICE);
		rec->ka_sdl = copy;
		rec->ka_sdl_len = len;
	}
	memcpy(rec->ka_sdl, sdl, len);
	return fn(ifd, nullptr, rec->ka_sdl + IF_PFE_KA_SDL_HDR + rec->ka_sdl[IF_PFE_KA_SDL_NLEN], minimum);
}

int if_pfe_ka_onoff(struct ifd_t *ifd)
{
	if (ifd == nullptr || !fr_ka_link(ifd->ifd_media.ifm_link))
		return 0;
	if (!(ifd->ifd_flags & IFD_F_APS_DISABLED)) {
		int e = fr_enable_ka_for_ifd(ifd);
		// The kept record's parameters, when there is one: without it the
		// running ones stay (a configuration with none would reset them).
		const struct ifd_pfe *rec = ifd->ifd_pfe;
		const struct fr_ka_block *blk =
		    rec != nullptr && rec->ka_sdl != nullptr ? fr_get_ka_data_from_ifd(rec->ka_sdl, rec->ka_sdl_len) : nullptr;
		if (e == 0 && blk != nullptr)
			fr_ka_config(ifd, nullptr, blk);
		return e;
	}
	// The device has no down hook here: a link under link-state redundancy
	// learns of the protection switch from its bundle's own download.
	fr_disable_ka_for_ifd(ifd);
	return 0;
}

void if_pfe_ifd_change_callback(struct ifd_t *ifd, uint32_t flags, uint32_t mode)
{
	if (ifd == nullptr)
		return;
	switch (ifd->ifd_media.ifm_link) {
	case 4: case 17: case 76: {
		struct ifl_t *first = ifl_findnext(ifd, nullptr);
		if (first != nullptr)
			uppp_ifl_change_callback(first, flags, mode, 1);
		break;
	}
	default:
		break;
	}
}

// ---- PPP sessions

void if_pfe_ppp_session_down(struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return;
	if (!is_ppp_ifl(ifl)) {
		log(LOG_ERR, "%s: ifl %d is not ppp interface\n", __func__, (int)ifl->ifl_index);
		return;
	}
	if (struct ifl_pfe *p = if_pfe_ifl_get(ifl))
		p->ka_failures++;
	uppp_ifl_set_linkup(ifl, 0, 1);
}

void if_pfe_services_lns_ppp_session_down(struct ifl_t *ifl)
{
	if (ifl == nullptr) {
		log(LOG_ERR, "%s: ifl not found\n", __func__);
		return;
	}
	const struct uppp_ifl *u = uppp_ifl_of(ifl);
	if (u == nullptr || !(u->ka_flags & IF_PFE_LNS_KA_OPTION))
		return;
	log(LOG_WARNING, "%s.%u down: no keepalive.\n", unit_dev_name(ifl), ifl->ifl_subunit);
	uppp_ifl_set_ppp_ka_failure(ifl, 1);
	ifl->ifl_flags |= IFL_F_DOWN;
	ifl_change(ifl, 16);
}

// ---- predicates

int if_pfe_ifd_needs_ifl_update(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_pic != nullptr ? attrib_pic_needs_ppp_info(ifd->ifd_pic->pic_type_id) : 0;
}

bool ifd_is_np_bundled(const struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_media.ifm_type != IF_PFE_MEDIA_TYPE_ETHER || ifd->ifd_media.ifm_fpc_slot == 255)
		return false;
	const struct if_pfe_media_list *list = ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->media : nullptr;
	return list != nullptr && (list->np_bundle[0] != 0 || list->np_bundle[1] != 0);
}

int if_pfe_get_stackifl_state(struct ifl_t *ifl)
{
	uint32_t depth = 0;
	// Each device below asks its own driver about the top unit; the bottom
	// unit is its own under-unit, and a looping stack ends at the depth
	// limit.
	struct ifl_t *next = nullptr;
	for (struct ifl_t *u = ifl; u != nullptr && depth < IF_PFE_STACK_MAX_DEPTH; u = next, depth++) {
		next = ifl_get_uifl(u);
		if (next == u)
			next = nullptr;
		struct ifd_t *dev = u->ifl_dev;
		if (dev == nullptr || dev->ifd_iflpostconfig != if_pfe_ge_iflpostconfig)
			continue;
		struct ge_ifl_query q = {};
		q.sub = GE_IFL_QUERY_STACKED;
		q.stacked = 1;
		if (dev->ifd_iflpostconfig(dev, ifl, IFR_GET, &q) != 0 || q.stacked == 0)
			return 0;
	}
	return 1;
}

bool ifl_is_cos_policy_attached(const struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return false;
	const struct gencfg_procs_t *t = gencfg_procs[gencfg_slot(IF_PFE_GENCFG_MAJOR_COS)];
	if (t == nullptr || t->gencfg_proc_get == nullptr) {
		log(LOG_ERR, "%s: gencfg_get not configured for %s\n", __func__, rts_gencfg_majortype(IF_PFE_GENCFG_MAJOR_COS));
		return false;
	}
	uint8_t key[8];
	const uint32_t words[2] = { ifl->ifl_index, IF_PFE_COS_POLICY_KEY };
	memcpy(key, words, sizeof(key));
	gencfg_msg_rec m = {};
	m.gm_major = IF_PFE_GENCFG_MAJOR_COS;
	m.gm_flags = GENCFG_F_KEYED;
	m.gm_key.ptr.set(key);
	m.gm_key.len = sizeof(key);
	gencfg_t *blob = t->gencfg_proc_get(&m);
	return blob != nullptr && rts_filter_sync(current_rtcb, blob, RTS_TYPE_GENCFG) != 0;
}
