// Point changes: one flag, field or TLV of an existing device, unit or
// family changed in place, as far as the kernel accepts it; the TLV walk
// and the check of senders that should only send point changes.
#include "schema/dfw.h"
#include "sys/net/dfw_apply.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t IFL_F_HELD = 0x04000000;
constexpr uint32_t IFL_F_PC_FLAG = 0x10000000;
constexpr uint64_t IFF_F_CONN_PROT = 1ull << 43;
constexpr uint64_t IFF_PC_CONN_PROT = 0x4;

const char *dname(const struct ifd_t *ifd) { return ifd && ifd->ifd_name[0] ? ifd->ifd_name : "NONE"; }
const char *lname(const struct ifl_t *ifl) { return dname(ifl ? ifl->ifl_dev : nullptr); }
unsigned lunit(const struct ifl_t *ifl) { return ifl ? ifl->ifl_subunit : 0; }

// The SNMP id comes from the SNMP daemon (7) or the chassis daemon (12);
// only the SNMP daemon may clear it. False: nothing to apply.
bool snmp_apply(uint32_t cur, uint32_t id)
{
	uint32_t s = if_req_sender();
	if (s != 7 && s != 12)
		return false;
	if (id == 0 && s != 7)
		return false;
	return id != cur;
}

// The filter apply item replaces the object's record; in a TLV area the
// kind has no record to take, and it only marks the change.
int apply_info(void **slot, const uint8_t *val, uint32_t len, bool item)
{
	if (!item)
		return 0;
	if (val == nullptr || len < sizeof(dfw_apply_info_rec))
		return EINVAL;
	return dfw_update_apply_info(slot, reinterpret_cast<const dfw_apply_info_rec *>(val));
}

// One walk over a change: flags, fields, the TLV area, then (devices and
// units) the information items.
template <typename O, typename Flag, typename Field, typename Tlv>
int pointchange(O *obj, struct ifd_t *ifd, struct ifl_t *ifl, const struct if_pc_req *pc,
    uint32_t flags_bit, bool items, uint32_t *mask, Flag flag, Field field, Tlv tlv)
{
	for (uint32_t f = pc->fields; f; f &= f - 1) {
		uint32_t bit = f & (~f + 1);
		int err;
		if (bit == 0x1) {
			*mask |= flags_bit;
			err = 0;
			for (uint64_t c = pc->changed_flags; c && !err; c &= c - 1)
				err = flag(obj, c & (~c + 1), pc, mask);
		} else {
			err = field(obj, bit, pc, mask);
		}
		if (err)
			return err;
	}
	if (pc->tlv && pc->tlv_len) {
		const uint8_t *cur = pc->tlv;
		uint32_t left = pc->tlv_len;
		while (cur) {
			const uint8_t *t = iftlv_getnext(ifd, ifl, &cur, &left);
			if (t == nullptr)
				break;
			uint16_t len = le16dec(t + 2);
			int err = tlv(obj, le16dec(t), t + 4, (uint32_t)len - 4, false, mask);
			if (err)
				return err;
		}
	}
	for (uint32_t i = 0; items && i < pc->nitems; i++) {
		const struct if_info_item *it = &pc->items[i];
		if (it->type == IF_INFO_SKIP)
			continue;
		int err = tlv(obj, it->type & 0xffffff, static_cast<const uint8_t *>(it->data), if_pc_item_len(it), true,
		    mask);
		if (err)
			return err;
	}
	return 0;
}

} // namespace

const uint8_t *iftlv_getnext(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t **cursor,
    uint32_t *remaining)
{
	if (cursor == nullptr || *cursor == nullptr || remaining == nullptr)
		return nullptr;
	const char *name = ifl ? lname(ifl) : dname(ifd);
	unsigned unit = lunit(ifl);
	if (*remaining < 4) {
		log(LOG_ERR, "%s: short length TLV (%s.%u: TLV length %d, ifinfo length %zu\n",
		    "iftlv_getnext", name, unit, (int)*remaining, (size_t)*remaining);
		*cursor = nullptr;
		return nullptr;
	}
	const uint8_t *t = *cursor;
	uint32_t len = le16dec(t + 2);
	if (len <= 3) {
		log(LOG_ERR, "%s: short length TLV (%s.%u: TLV length %d, ifinfo length %zu\n",
		    "iftlv_getnext", name, unit, (int)len, (size_t)*remaining);
		*cursor = nullptr;
		return nullptr;
	}
	if (len > *remaining) {
		log(LOG_ERR, "%s: giant length TLV (%s.%u: TLV length %d, ifinfo length %zu\n",
		    "iftlv_getnext", name, unit, (int)len, (size_t)*remaining);
		*cursor = nullptr;
		return nullptr;
	}
	uint32_t step = (len + 3) & ~3u;
	if (step >= *remaining) {
		*remaining = 0;
		*cursor = nullptr;
	} else {
		*remaining -= step;
		*cursor = t + step;
	}
	return t;
}

// Senders whose full changes are accepted; any other may only send point
// changes, and a full change from it is refused.
int if_change_validate_user(const char *name)
{
	static constexpr uint32_t ok[] = { 0, 1, 4, 6, 9, 14, 27, 47, 48, 49, 112 };
	uint32_t s = if_req_sender();
	for (uint32_t v : ok)
		if (v == s)
			return 0;
	log(LOG_INFO, "%s: RTM_ID <%d> should only do pointchanges\n", name ? name : "NONE", (int)s);
	return EPERM;
}

// ---- Devices ----

int ifd_ifd_pointchange_flag(struct ifd_t *ifd, uint64_t flag, const struct if_pc_req *, uint32_t *)
{
	log(LOG_ERR, "pointchange for flag %08x not supported on IFD %s\n", (unsigned)flag, dname(ifd));
	return EOPNOTSUPP;
}

int ifd_ifd_pointchange_field(struct ifd_t *ifd, uint32_t field, const struct if_pc_req *pc,
    uint32_t *mask)
{
	if (field != 0x20) {
		log(LOG_ERR, "pointchange for field %08x not supported on IFD %s\n", field, dname(ifd));
		return EOPNOTSUPP;
	}
	if (snmp_apply(ifd->ifd_snmp_id, pc->snmp_id)) {
		snmp_ifd_node_delete(ifd->ifd_snmp_id);
		ifd->ifd_snmp_id = pc->snmp_id;
		*mask |= 0x20;
	}
	return 0;
}

int ifd_ifd_pointchange_tlv(struct ifd_t *ifd, uint32_t type, const uint8_t *val, uint32_t len, bool item,
    uint32_t *mask)
{
	if (type != IF_INFO_DFW_APPLY) {
		log(LOG_ERR, "pointchange for TLV type %08x not supported on IFD %s\n", type, dname(ifd));
		return EOPNOTSUPP;
	}
	if (int err = apply_info(&ifd->ifd_dfw_info, val, len, item))
		return err;
	*mask |= 0x2011;
	return 0;
}

int if_generic_ifdpointchange(struct ifd_t *ifd, int, void *req)
{
	return if_ifdpointchange_flags(ifd, req, ifd_ifd_pointchange_flag);
}

int if_ifdpointchange_flags(struct ifd_t *ifd, void *req, ifd_pc_flag_t flag)
{
	if (ifd == nullptr || req == nullptr || flag == nullptr)
		return EINVAL;
	uint32_t mask = 0;
	int err = pointchange(ifd, ifd, nullptr, static_cast<const struct if_pc_req *>(req), 2, true,
	    &mask, flag, ifd_ifd_pointchange_field, ifd_ifd_pointchange_tlv);
	if (err)
		return err;
	if (mask)
		ifd_change(ifd, mask);
	return 0;
}

// ---- Units ----

int ifd_ifl_pointchange_flag(struct ifl_t *ifl, uint64_t flag, const struct if_pc_req *pc, uint32_t *)
{
	if (flag != IFL_F_PC_FLAG) {
		log(LOG_ERR, "pointchange for flag %08x not supported on IFL %s.%d\n", (unsigned)flag,
		    lname(ifl), (int)lunit(ifl));
		return EOPNOTSUPP;
	}
	ifl->ifl_flags = (ifl->ifl_flags & ~IFL_F_PC_FLAG) | ((uint32_t)pc->flags & IFL_F_PC_FLAG);
	return 0;
}

int ifd_ifl_pointchange_field(struct ifl_t *ifl, uint32_t field, const struct if_pc_req *pc,
    uint32_t *mask)
{
	if (field != 0x20) {
		log(LOG_ERR, "pointchange for field %08x not supported on IFL %s.%d\n", field, lname(ifl),
		    (int)lunit(ifl));
		return EOPNOTSUPP;
	}
	if (snmp_apply(ifl->ifl_snmp_id, pc->snmp_id)) {
		snmp_ifl_node_delete(ifl->ifl_snmp_id);
		ifl->ifl_snmp_id = pc->snmp_id;
		*mask |= 0x20;
	}
	return 0;
}

int ifd_ifl_pointchange_tlv(struct ifl_t *ifl, uint32_t type, const uint8_t *val, uint32_t len,
    bool item, uint32_t *mask)
{
	switch (type) {
	case IF_INFO_OBJ_INDEX:
		return 0;
	case 225: {
		if (val == nullptr || len < 2 || val[0] > 15)
			return EINVAL;
		uint16_t old = ifl->ifl_hold_mask, bit = (uint16_t)(1u << val[0]);
		uint16_t now = val[1] ? (uint16_t)(old | bit) : (uint16_t)(old & ~bit);
		if (now == old)
			return 0;
		ifl->ifl_hold_mask = now;
		*mask |= 0x2000;
		if (old == 0 && now != 0) {
			ifl->ifl_flags |= IFL_F_HELD;
			*mask |= 1;
		} else if (old != 0 && now == 0) {
			ifl->ifl_flags &= ~IFL_F_HELD;
			*mask |= 1;
		}
		return 0;
	}
	case IF_INFO_DFW_APPLY:
		if (int err = apply_info(&ifl->ifl_dfw_info, val, len, item))
			return err;
		*mask |= 0x90;
		return 0;
	case 368:
		if (!item)
			return EINVAL;
		return if_req_svcs.ifl_link_status_tlv ? if_req_svcs.ifl_link_status_tlv(ifl, val, len) : 0;
	case 390: {
		*mask |= 0x10;
		if (val == nullptr || len < 4)
			return EINVAL;
		int err = if_req_svcs.pfe_iflconfig_tlv ? if_req_svcs.pfe_iflconfig_tlv(ifl, 390, le32dec(val))
							 : 0;
		if (err)
			log(LOG_ERR, "%s: IFL %s.%u ESI DF info TLV pointchange err:%d\n", __func__, lname(ifl),
			    lunit(ifl), err);
		return err;
	}
	default:
		log(LOG_ERR, "pointchange for TLV type %08x not supported on IFL %s.%d\n", type, lname(ifl),
		    (int)lunit(ifl));
		return EOPNOTSUPP;
	}
}

int if_iflpointchange_tlvs(struct ifd_t *ifd, struct ifl_t *ifl, void *req, ifl_pc_tlv_t tlv)
{
	if (ifl == nullptr || req == nullptr)
		return EINVAL;
	uint32_t mask = 0;
	int err = pointchange(ifl, ifd, ifl, static_cast<const struct if_pc_req *>(req), 1, true, &mask,
	    ifd_ifl_pointchange_flag, ifd_ifl_pointchange_field, tlv);
	if (err)
		return err;
	if (mask)
		ifl_change(ifl, mask);
	return 0;
}

int if_generic_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, int, void *req)
{
	return if_iflpointchange_tlvs(ifd, ifl, req, ifd_ifl_pointchange_tlv);
}

// ---- Families ----

namespace {
const char *fname(const struct iff_t *iff) { return lname(iff->iff_ifl); }
int funit(const struct iff_t *iff) { return (int)lunit(iff->iff_ifl); }
} // namespace

int ifd_iff_pointchange_flag(struct iff_t *iff, uint64_t flag, const struct if_pc_req *pc, uint32_t *)
{
	if (flag != IFF_PC_CONN_PROT) {
		log(LOG_ERR, "pointchange for flag %016llu not supported on IFF %s.%d\n",
		    (unsigned long long)flag, fname(iff), funit(iff));
		return EOPNOTSUPP;
	}
	bool set = (pc->flags & IFF_PC_CONN_PROT) != 0;
	log(LOG_INFO, "Iff pointchange (IFFF_MARK_CONNECTION_PROTECTION_TLV) for interface %s.%d, %s ",
	    fname(iff), funit(iff), set ? "set" : "unset");
	if (set)
		iff->iff_flags |= IFF_F_CONN_PROT;
	else
		iff->iff_flags &= ~IFF_F_CONN_PROT;
	return 0;
}

int ifd_iff_pointchange_field(struct iff_t *iff, uint32_t field, const struct if_pc_req *pc,
    uint32_t *mask)
{
	if (field != 0x2) {
		log(LOG_ERR, "pointchange for field %08x not supported on IFF %s.%d\n", field, fname(iff),
		    funit(iff));
		return EOPNOTSUPP;
	}
	if (if_req_svcs.iff_copy_filter_pc == nullptr)
		return 0;
	int changed = 0;
	int err = if_req_svcs.iff_copy_filter_pc(iff, pc->filter, &changed);
	if (changed)
		*mask |= 0x2;
	return err;
}

int ifd_iff_pointchange_tlv(struct iff_t *iff, uint32_t type, const uint8_t *, uint32_t, bool,
    uint32_t *)
{
	log(LOG_ERR, "pointchange for TLV type %08x not supported on IFF %s.%d\n", type, fname(iff),
	    funit(iff));
	return EOPNOTSUPP;
}

int if_generic_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, int, void *req)
{
	if (iff == nullptr || req == nullptr)
		return EINVAL;
	uint32_t mask = 0;
	int err = pointchange(iff, ifd, iff->iff_ifl, static_cast<const struct if_pc_req *>(req), 2, false,
	    &mask, ifd_iff_pointchange_flag, ifd_iff_pointchange_field, ifd_iff_pointchange_tlv);
	if (err)
		return err;
	iff_change(iff);
	return 0;
}
