// The unit configuration the interface download keeps, written back as raw
// TLVs into the unit's routing-socket messages, so that daemons and the
// other routing engine read what they configured.
#include "sys/netpfe/ifdl/if_pfe_ifl.h"

#include "schema/ifl.h"
#include "schema/info.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ml.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

inline constexpr uint32_t IFL_F_REPORT_OPAQUE = 0x800000;
inline constexpr uint32_t LINFO_OVERHEADS_ROOM = 28;   // 345, 346 and 371
inline constexpr int OP_DELETE = 3;

uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Writes TLVs one after another, each padded to 4; a TLV that does not fit
// the room is left out.
struct tlv_writer {
	uint8_t *buf;
	uint32_t room, at = 0;
	bool put(uint16_t type, const void *value, uint16_t vlen)
	{
		uint32_t whole = pad4(IF_TLV_HDR + vlen);
		if (at + whole > room)
			return false;
		uint16_t len = (uint16_t)(IF_TLV_HDR + vlen);
		memcpy(buf + at, &type, 2);
		memcpy(buf + at + 2, &len, 2);
		if (vlen != 0)
			memcpy(buf + at + IF_TLV_HDR, value, vlen);
		bzero(buf + at + len, whole - len);
		at += whole;
		return true;
	}
	// A stored TLV as it is.
	bool copy(const uint8_t *tlv)
	{
		uint16_t len;
		memcpy(&len, tlv + 2, 2);
		uint32_t whole = pad4(len);
		if (len < IF_TLV_HDR || at + whole > room)
			return false;
		memcpy(buf + at, tlv, len);
		bzero(buf + at + len, whole - len);
		at += whole;
		return true;
	}
};

const struct ifl_tlv_info *raw_store(const struct ifl_pfe *rec)
{
	return rec != nullptr && rec->tlv_info != nullptr && rec->tlv_info->ifi_type == IFI_TYPE_RAW ? rec->tlv_info
												       : nullptr;
}

// The stored opaque TLV the unit reports, when it has a value.
const uint8_t *reported_opaque(const struct ifl_t *ifl, const struct ifl_pfe *rec)
{
	if (!(ifl->ifl_flags & IFL_F_REPORT_OPAQUE))
		return nullptr;
	const uint8_t *t = if_pfe_ifl_tlv_find(raw_store(rec), IFLTLV_OPAQUE);
	if (t == nullptr)
		return nullptr;
	uint16_t len;
	memcpy(&len, t + 2, 2);
	return len > IF_TLV_HDR ? t : nullptr;
}

bool traced(const struct ifl_t *ifl) { return (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG) != 0; }

const char *dev_name(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE"; }

} // namespace

uint32_t if_pfe_linfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	if (ifl == nullptr)
		return 0;
	const struct ifl_pfe *rec = ifl->ifl_pfe;
	const uint8_t *opaque = reported_opaque(ifl, rec);
	const uint8_t *mcast = if_pfe_ifl_tlv_find(raw_store(rec), IFLTLV_MCAST_STATS);
	if (buf == nullptr) {
		uint32_t n = rec != nullptr ? pad4(IF_TLV_HDR + sizeof(rec->opts)) : 0;
		if (opaque != nullptr) {
			uint16_t len;
			memcpy(&len, opaque + 2, 2);
			n += pad4(len);
		}
		if (op != OP_DELETE) {
			n += LINFO_OVERHEADS_ROOM;
			if (rec != nullptr && rec->redundancy != nullptr)
				n += pad4(IF_TLV_HDR + IFL_REDUNDANCY_LEN) + pad4(IF_TLV_HDR + 4);
			if (mcast != nullptr)
				n += pad4(IF_TLV_HDR + 1);
		}
		return n;
	}
	tlv_writer w{buf, room};
	if (rec != nullptr)
		(void)w.put(IFLTLV_OPTIONS, rec->opts, sizeof(rec->opts));
	if (opaque != nullptr)
		(void)w.copy(opaque);
	if (op == OP_DELETE)
		return w.at;
	int8_t in = rec != nullptr ? rec->in_overhead : 0, eg = rec != nullptr ? rec->eg_overhead : 0;
	(void)w.put(IFLTLV_IN_OVERHEAD, &in, 1);
	(void)w.put(IFLTLV_EG_OVERHEAD, &eg, 1);
	if (traced(ifl))
		log(LOG_DEBUG,
		    "%s: Sending ingress account overhead(%hhd) and egress account overhead(%hhd) TLV for ifl(%s.%d)\n",
		    "if_pfe_linfo", in, eg, dev_name(ifl), (int)ifl->ifl_subunit);
	if (rec != nullptr && rec->fc_config != nullptr)
		(void)w.put(IFLTLV_FC_OPTIONS, rec->fc_config, IFD_FC_CONFIG_LEN);
	if (mcast != nullptr) {
		uint16_t len;
		memcpy(&len, mcast + 2, 2);
		uint8_t v = len > IF_TLV_HDR ? mcast[IF_TLV_HDR] : 0;
		(void)w.put(IFLTLV_MCAST_STATS, &v, 1);
		if (traced(ifl))
			log(LOG_DEBUG, "%s: Sending ifl multicast statistics flag(%u) TLV for ifl(%s.%d)\n", "if_pfe_linfo",
			    (unsigned)v, dev_name(ifl), (int)ifl->ifl_subunit);
	}
	if (rec != nullptr && rec->redundancy != nullptr) {
		(void)w.put(IFLTLV_REDUNDANCY, rec->redundancy->conf, IFL_REDUNDANCY_LEN);
		uint32_t sw = rec->redundancy->switchover;
		(void)w.put(IFLTLV_SWITCHOVER, &sw, 4);
	}
	return w.at;
}

int if_pfe_linfo_items(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	if (ifl == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	if (op == OP_DELETE)
		return 0;
	const struct ifl_pfe *rec = ifl->ifl_pfe;
	if (rec != nullptr && rec->dynbw != nullptr) {
		rts_msg_info_rec *bw = b->add(b->ctx, IFLITEM_DYNIFBW);
		if (bw == nullptr)
			return ENOMEM;
		static_assert(sizeof(bw->u.if_pfe_dynifbw_options) == IFL_DYNIFBW_LEN);
		memcpy(&bw->u.if_pfe_dynifbw_options, rec->dynbw, IFL_DYNIFBW_LEN);
	}
	// The link-down reason goes always, so that a cleared reason is seen.
	uint16_t reason = ifl->ifl_pfe != nullptr ? (uint16_t)(ifl->ifl_pfe->link_down_reason & 0x4u) : 0;
	rts_msg_info_rec *it = b->add(b->ctx, IFLITEM_LINK_DOWN_REASON);
	if (it == nullptr)
		return ENOMEM;
	it->u.if_ifl_link_down_reason_msg.reason = reason;
	if (traced(ifl))
		log(LOG_DEBUG, "%s: Sending ifl down reason tlv value (0x%x) for ifl(%s.%d)\n", "if_pfe_linfo",
		    (unsigned)reason, dev_name(ifl), (int)ifl->ifl_subunit);
	// A multilink member's link id, for the bundle's driver on the engine.
	return ml_iflinfo(op, ifl, b);
}
