// Device events of the interface download: point changes of devices and
// families, and a device withdrawn from the forwarding side when its engine
// goes away or a daemon asks for it.
#include "sys/netpfe/if_pfe.h"

#include "sys/net/if.h"
#include "sys/net/if_req.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"

namespace {

// Applies point changes to devices and families, and marks devices as gone. The disconnect
// functions all lead to if_pfe_ifd_remove, which changes the flags and reports the device through
// ifd_change. A point change runs in stages, first the fields, then the raw TLVs and, for devices,
// the decoded items; the stages share one mask of changes and the first error ends them. The
// change is reported once, after the stages have succeeded and only if the mask is not zero.
inline constexpr uint16_t IFD_DEVF_PRESENT = 0x1;
inline constexpr uint32_t IFD_F_DOWN = 0x1;
inline constexpr uint32_t IFD_CHANGE_REMOVE = 0x4002;

// Matters for unforced removal alone: the listed port types then stay, while a forced removal
// ignores the list.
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
	// Types 0 and 67 stay even when forced. Type 29 stays with force 0 and is removed with force
	// 1.
	if (pt == 0 || pt == 67 || (!force && virtual_porttype(pt)))
		return;
	// Both flags change before ifd_change, so the report already finds the device absent and down.
	ifd->ifd_devflags &= (uint16_t)~IFD_DEVF_PRESENT;
	ifd->ifd_flags |= IFD_F_DOWN;
	ifd_change(ifd, IFD_CHANGE_REMOVE);
}

void if_pfe_disconnect_fpc(void *arg, struct ifd_t *ifd)
{
	// The argument points to a single byte, the slot number to compare with.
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

namespace {

inline constexpr uint32_t PC_FIELD_FLAGS = 0x1;
inline constexpr uint32_t IFD_CHANGE_FLAGS = 0x2;
inline constexpr uint32_t IFF_CHANGE_FLAGS = 0x1;
inline constexpr uint32_t IFD_PC_TLV_AGG = 245;

// Changed fields lowest first; the flags field applies its changed flags
// lowest first. The first error ends the change.
template <typename Obj>
int pc_fields(Obj *obj, const struct if_pc_req *pc, uint32_t flags_change, uint32_t *changes,
    int (*flag)(Obj *, uint64_t, const struct if_pc_req *, uint32_t *),
    int (*field)(Obj *, uint32_t, const struct if_pc_req *, uint32_t *))
{
	// The mask drops the bits already passed, so the loop ends after the highest set one: for
	// fields 0x5 it handles 1, skips 2, handles 4 and stops at 8. The test for zero ends it when
	// bit 31 is shifted out.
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
		// The flags change is already in the mask here, so it is reported even if changed_flags is
		// zero and no flag handler runs.
		for (uint64_t f = 1; f != 0 && (pc->changed_flags & ~(f - 1)) != 0; f <<= 1) {
			if ((pc->changed_flags & f) == 0)
				continue;
			int e = flag(obj, f, pc, changes);
			if (e != 0)
				return e;
		}
	}
	return 0;
}

// Each raw TLV of the change to `fn` until an error.
template <typename Fn> int pc_raw_tlvs(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_pc_req *pc, Fn fn)
{
	// The walk moves local copies, which leaves the request's own pointer and length as they were.
	const uint8_t *cur = pc->tlv;
	uint32_t left = pc->tlv_len;
	int e = 0;
	while (e == 0 && cur != nullptr && left != 0) {
		const uint8_t *t = iftlv_getnext(ifd, ifl, &cur, &left);
		// A null TLV ends the walk without an error.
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
	// Other types are accepted and ignored, so they do not fail the whole change.
	if (type != IFD_PC_TLV_AGG)
		return 0;
	// A raw TLV starts with a little-endian type and length of two bytes each, and the length
	// includes these four: a length of 12 means 8 bytes of data from offset 4. The false argument
	// marks the raw form, true the decoded one below.
	if (tlv != nullptr)
		return ifd_ifd_pointchange_tlv(ifd, type, tlv + 4, (uint32_t)le16dec(tlv + 2) - 4, false, changes);
	if (item != nullptr)
		return ifd_ifd_pointchange_tlv(ifd, type, static_cast<const uint8_t *>(item->data),
		    item->data != nullptr ? item->len : 0, true, changes);
	return EINVAL;
}

int if_pfe_ifdpointchange(struct ifd_t *ifd, const struct if_pc_req *pc)
{
	if (ifd == nullptr || pc == nullptr)
		return EINVAL;
	uint32_t changes = 0;
	int e = pc_fields(ifd, pc, IFD_CHANGE_FLAGS, &changes, ifd_ifd_pointchange_flag, ifd_ifd_pointchange_field);
	if (e == 0)
		e = pc_raw_tlvs(ifd, nullptr, pc, [&](const uint8_t *t) {
			return if_pfe_ifdpointchange_tlv(t, le16dec(t), ifd, pc, nullptr, &changes);
		});
	for (uint32_t i = 0; e == 0 && pc->items != nullptr && i < pc->nitems; i++) {
		const struct if_info_item *it = &pc->items[i];
		// The low 24 bits alone are the type: 0x010000f5 becomes 0xf5, which is 245, the aggregate
		// TLV.
		if (it->type != IF_INFO_SKIP)
			e = if_pfe_ifdpointchange_tlv(nullptr, it->type & 0xffffff, ifd, pc, it, &changes);
	}
	if (e == 0 && changes != 0)
		ifd_change(ifd, changes);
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
			// Families get the same four-byte header removed, and their changes collect in the
			// same mask as the fields.
			return ifd_iff_pointchange_tlv(iff, le16dec(t), t + 4, (uint32_t)le16dec(t + 2) - 4, false,
			    &changes);
		});
	// The decoded kinds a family takes here belong to PPP, services, CCC
	// and VPLS families, none of which this kernel has; the rest are ignored.
	if (e == 0 && changes != 0)
		iff_change(iff);
	return e;
}

int if_pfe_if_hw_present(const struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return 0;
	// The topmost parent decides; the present flag of a child is not looked at.
	while (ifd->ifd_parent != nullptr)
		ifd = ifd->ifd_parent;
	return (ifd->ifd_devflags & IFD_DEVF_PRESENT) != 0 ? 1 : 0;
}
