// The IF Management messages (major type 3) that peers send: error
// replies, the registered-subtype check, the lookup of the device or unit
// the body names, and the link, speed and unit reports that change the
// interface model. A peer's message is untrusted: every read is bounded by
// the message's own length, and a report changes a device or unit only
// when the interface is served by the sending peer's slot.
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_vcstats.h"
#include "sys/netpfe/stats/if_pfe_agg_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"

#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"

#include "lib/libidl/idl_schema.h"
#include "schema/pfe_peer_net.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_services.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netpfe/ifdl/if_pfe_es.h"
#include "sys/net/hook_noop.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace {
int ifdstat_ipc_dropped(struct ifd_t *, const uint8_t *, int) { return 0; }
const struct if_pfe_driver_ipc_hooks driver_ipc_noops = { ifdstat_ipc_dropped };
struct if_pfe_driver_ipc_hooks driver_ipc = driver_ipc_noops;
} // namespace

void if_pfe_driver_ipc_register(const struct if_pfe_driver_ipc_hooks *hooks)
{
	driver_ipc = hooks != nullptr ? *hooks : driver_ipc_noops;
	hooks_or_noops(driver_ipc, driver_ipc_noops, &if_pfe_driver_ipc_hooks::ifdstat_ipc);
}

int if_pfe_driver_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	return driver_ipc.ifdstat_ipc(ifd, msg, slot);
}
int (*if_pfe_driver_iflstat_ipc)(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *msg, int slot);
void (*pfe_pppoe_channel_add_done)(struct ifl_t *ifl);


inline constexpr uint16_t IFTLV_TYPE_ASIC_ERROR_INFO = 380;
inline constexpr uint32_t BULK_NEGO_MAX = 128;
inline constexpr uint32_t BULK_MUP_MAX = 128;
inline constexpr uint32_t BULK_ALARM_MAX = 32;
inline constexpr uint16_t IF_MSG_IFD_ALARM_ASSERT = 16, IF_MSG_IFD_ALARM_CLEAR = 17;
inline constexpr uint16_t IF_MSG_IFD_BULK_MUP_DOWN = 90, IF_MSG_IFD_BULK_ALARM_ASSERT = 91,
			  IF_MSG_IFD_BULK_ALARM_CLEAR = 92;
inline constexpr int IF_PFE_ERR_LOG_PPS = 10;   // error replies logged per second
inline constexpr uint32_t IFD_F_DATA_IFLS_DOWN = 0x20000;   // in the device-state word

void peer_set_ifd_mstate_peer(struct ifd_t *ifd, struct pfe_peer_t *sender, int)
{
	if (ifd != nullptr && sender != nullptr)
		rts_ifd_mstate_ifstate_change(ifd, (uint8_t)sender->pfe_type, (uint16_t)sender->pfe_index);
}

void (*fr_ifd_post_change_callback)(struct ifd_t *ifd, uint32_t changes);

// Frame Relay media (their link bytes) take a step of their own after a
// device change.
void if_pfe_ifd_change_post_callback(struct ifd_t *ifd, uint32_t changes)
{
	if (ifd == nullptr || fr_ifd_post_change_callback == nullptr)
		return;
	switch (ifd->ifd_media.ifm_link) {
	case 5: case 10: case 18: case 28: case 39: case 48: case 49: case 50: case 65: case 66: case 67:
		fr_ifd_post_change_callback(ifd, changes);
		break;
	default:
		break;
	}
}

void if_pfe_change_ifl_bandwidth(void *, struct ifl_t *ifl)
{
	const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return;
	const uint64_t speed = ifd->ifd_media.ifm_speed;
	if (speed != 0 && speed != ifl->ifl_bandwidth) {
		ifl->ifl_bandwidth = speed;
		ifl_change(ifl, 64);
	} else if (speed == 0 && ifl->ifl_bandwidth != 0) {
		ifl->ifl_bandwidth = 0;
		ifl_change(ifl, 64);
	}
}

namespace {

int err_log_last, err_log_pps;   // Giant: the error-reply log's rate

// A body and its length; reads past the end fail.
struct body_reader {
	const uint8_t *p;
	uint32_t len;
	bool has(uint32_t off, uint32_t n) const { return off <= len && n <= len - off; }
	uint32_t u32(uint32_t off) const { return be32dec(p + off); }
	uint16_t u16(uint32_t off) const { return be16dec(p + off); }
	uint64_t u64(uint32_t off) const { return be64dec(p + off); }
};

// Whether the device is served by the sender: a report about any other
// slot's device is refused.
bool ifd_local_to_sender(struct ifd_t *ifd, struct pfe_peer_t *sender)
{
	if (ifd == nullptr || sender == nullptr)
		return false;
	if (sender->pfe_class == PFE_PEER_CLASS_RE)
		return false;
	if ((get_peer_class_mask(ifd, nullptr) & (1u << sender->pfe_class)) == 0)
		return false;
	return get_peer_index_by_pic_type(ifd) == sender->pfe_slot;
}

// Alarms name their device and are taken from any engine that hosts
// ports: an engine of another slot may report on a port it sees (a
// routing engine does not report alarms).
bool alarm_sender_allowed(struct ifd_t *ifd, struct pfe_peer_t *sender, uint16_t subtype)
{
	if (sender != nullptr && sender->pfe_class != PFE_PEER_CLASS_RE)
		return true;
	log(LOG_WARNING, "%s: subtype %u for ifd %s from a routing engine, dropped\n", __func__, subtype,
	    ifd != nullptr ? ifd->ifd_name : "?");
	return false;
}

bool ifd_report_allowed(struct ifd_t *ifd, struct pfe_peer_t *sender, uint16_t subtype)
{
	if (ifd_local_to_sender(ifd, sender))
		return true;
	log(LOG_WARNING, "%s: subtype %u for ifd %s from peer type %u index %u (slot %u) not local, dropped\n", __func__,
	    subtype, ifd != nullptr ? ifd->ifd_name : "?", sender ? sender->pfe_type : 0, sender ? sender->pfe_index : 0,
	    sender ? sender->pfe_slot : 0);
	return false;
}

// A port starts with both down bits set (hard down, ASIC error) and only
// an engine's link report brings it up: that report clears both, or no
// host packet could ever leave a port made on a master.
inline constexpr uint32_t IFD_UP_CLEARS = 0x3;

// Products whose engines hear an unchanged link state again.
bool reannounce_product(void)
{
	return qzv_product_type == 85 || qzv_product_type == 90 || qzv_product_type == 165;
}

inline constexpr uint8_t IFD_MEDIA_ETHER = 3;

// Whatever hangs off a device's link state once its report is applied:
// its bundle, the bundle links on it, a controller's channels, the Frame
// Relay post-change step and the media's families.
void link_report_callbacks(struct ifd_t *ifd, struct pfe_peer_t *sender)
{
	agg_linkstate_ifd_change(ifd);
	mfr_bl_linkstate_ifd_change(ifd);
	if ((ifd->ifd_flags & 0x1u) != 0)
		if_pfe_ctlr_mdown(ifd, sender);
	else
		if_pfe_ctlr_mup(ifd, sender);
	if_pfe_ifd_change_post_callback(ifd, 2);
	if (ifd->ifd_media.ifm_type == IFD_MEDIA_ETHER)
		ether_ifchange(ifd, 2);
	else if (ifd->ifd_media.ifm_type == IFD_MEDIA_LT)
		lt_ifchange(ifd, 2);
}

bool under_controller(const struct ifd_t *ifd)
{
	return ifd->ifd_parent != nullptr && ifd->ifd_parent->ifd_media.ifm_link == IFD_LINK_APS_CONTROLLER;
}

// A channel's own up report ends its own down, so that its controller's
// next up raises it; while the controller is hard down the channel stays
// down (true: the report stops here).
bool ifd_clear_own_down(struct ifd_t *ifd)
{
	if (!under_controller(ifd))
		return false;
	ifd->ifd_devflags &= (uint16_t)~IFD_ST_OWN_DOWN;
	return (ifd->ifd_parent->ifd_flags & 0x1u) != 0;
}

void ifd_mark_up(struct ifd_t *ifd, struct pfe_peer_t *sender)
{
	if (ifd_clear_own_down(ifd))
		return;
	ifd->ifd_flags &= ~IFD_UP_CLEARS;
	ifd->ifd_devflags &= (uint16_t)~0x8u;
	peer_set_ifd_mstate_peer(ifd, sender, 0);
	ifd_change(ifd, 2);
	link_report_callbacks(ifd, sender);
}

// Subtype 9: the TLVs after {u32 index, u16 TLV length}; an ASIC error
// marks the device down on an ASIC error too. A TLV shorter than its own
// header, or one running past the area, ends the walk with an error.
int ifd_mdown(struct ifd_t *ifd, struct pfe_peer_t *sender, const body_reader &rd)
{
	int error = 0;
	if (rd.has(4, 2)) {
		uint32_t area = rd.u16(4);
		if (!rd.has(6, area)) {
			error = EINVAL;
			area = 0;
		}
		uint32_t off = 6, end = 6 + area;
		while (off < end) {
			if (end - off < 4) {
				error = EINVAL;
				break;
			}
			uint16_t type = rd.u16(off), tlen = rd.u16(off + 2);
			if (tlen < 4 || tlen > end - off) {
				error = EINVAL;
				break;
			}
			if (type == IFTLV_TYPE_ASIC_ERROR_INFO) {
				log(LOG_ERR, "%s ifd %s #%d down with ASIC Error\n", "if_msg_ifd_cmd_tlv_decode", ifd->ifd_name,
				    ifd->ifd_index);
				ifd->ifd_devflags |= 0x40;
				ifd->ifd_flags |= 0x2;
			}
			off += (tlen + 3u) & ~3u;
		}
	}
	if (error != 0)
		log(LOG_WARNING, "%s: malformed TLV area on ifd %s, ignored\n", "if_msg_ifd_cmd_tlv_decode", ifd->ifd_name);
	ifd->ifd_flags |= 0x1;
	ifd->ifd_devflags |= 0x8;
	peer_set_ifd_mstate_peer(ifd, sender, 0);
	ifd_change(ifd, 2);
	link_report_callbacks(ifd, sender);
	return error;
}

// The bulk reports come in TLV only from the backup inside an upgrade,
// which forwards what its engines sent; IDR otherwise.
bool bulk_tlv(const struct pfe_peer_t *sender)
{
	return pfe_idl_upgrade_window() && sender->pfe_type == PFE_PEER_TYPE_SLAVE_RE;
}

// Decodes a bulk body into rec (which owns its entries afterwards): the
// decoder's result, at most 0 on failure.
int32_t bulk_decode(const idl_schema *s, void *rec, void *map, const body_reader &rd, bool tlv)
{
	return tlv ? idl_tlv_decode(s, rec, map, rd.p, rd.len, kernel_idl_alloc, nullptr)
	           : idl_idr_decode(s, rec, rd.p, rd.len, kernel_idl_alloc, nullptr);
}

void bulk_release(const idl_schema *s, void *rec, void *map, bool tlv)
{
	if (tlv)
		idl_tlv_release(s, rec, map, kernel_idl_free, nullptr);
	else
		idl_idr_release(s, rec, kernel_idl_free, nullptr);
}

// Subtype 90: many links up or down at once; flags 2 down, else 1 up.
int bulk_mup_down(struct pfe_peer_t *sender, const body_reader &rd)
{
	if_msg_ifd_bulk_mup_down_rec rec = {};
	if_msg_ifd_bulk_mup_down_map map = {};
	bool tlv = bulk_tlv(sender);
	if (bulk_decode(&idl_schema_if_msg_ifd_bulk_mup_down, &rec, tlv ? &map : nullptr, rd, tlv) <= 0) {
		bulk_release(&idl_schema_if_msg_ifd_bulk_mup_down, &rec, tlv ? &map : nullptr, tlv);
		log(LOG_WARNING, "if_pfe_msg: IF_MSG_IFD_BULK_MUP_DOWN decode failed\n");
		return EINVAL;
	}
	uint32_t n = rec.entries.count < BULK_MUP_MAX ? rec.entries.count : BULK_MUP_MAX;
	for (uint32_t i = 0; i < n; i++) {
		const if_msg_ifd_mup_down_rec &e = rec.entries.ptr.get()[i];
		struct ifd_t *ifd = ifd_get_by_index((uint16_t)e.ifd_index);
		if (ifd == nullptr) {
			log(LOG_ERR, "IF_MSG_IFD_BULK_MUP_DOWN: IFD[%u] idx %u is NULL; peer type %d index %d ignored\n", i,
			    e.ifd_index, (int)sender->pfe_type, (int)sender->pfe_index);
			continue;
		}
		if (!ifd_report_allowed(ifd, sender, IF_MSG_IFD_BULK_MUP_DOWN))
			continue;
		if (if_pfe_process_ifd_event(ifd, e.flags, 0) != 0)
			continue;
		bool down = (ifd->ifd_flags & 0x1u) != 0 && (ifd->ifd_devflags & 0x8u) != 0;
		if ((e.flags & 0x2u) != 0) {
			if (down) {
				if (under_controller(ifd))
					ifd->ifd_devflags |= IFD_ST_OWN_DOWN;
				continue;
			}
			ifd->ifd_flags |= 0x1u;
			ifd->ifd_devflags |= 0x8u;
		} else if ((e.flags & 0x1u) != 0) {
			if ((ifd->ifd_flags & IFD_UP_CLEARS) == 0 && (ifd->ifd_devflags & 0x8u) == 0) {
				if (reannounce_product()) {
					peer_set_ifd_mstate_peer(ifd, sender, 0);
					rts_ifd_ifstate_reannounce(ifd);
				}
				continue;
			}
			const bool held = ifd_clear_own_down(ifd);
			if (ifd->ifd_media.ifm_link == IFD_LINK_MFR) {
				// An MFR link's hard down is its bundle link's to clear.
				mfr_bl_ifd_change(ifd, 1, ifd->ifd_flags);
				ifd->ifd_flags &= ~(IFD_UP_CLEARS & ~0x1u);
			} else if (held) {
				continue;
			} else {
				ifd->ifd_flags &= ~IFD_UP_CLEARS;
			}
			ifd->ifd_devflags &= (uint16_t)~0x8u;
		} else {
			log(LOG_ERR, "IF_MSG_IFD_BULK_MUP_DOWN: bad flag 0x%x on %s\n", e.flags, ifd->ifd_name);
			continue;
		}
		peer_set_ifd_mstate_peer(ifd, sender, 0);
		ifd_change(ifd, 2);
		link_report_callbacks(ifd, sender);
	}
	bulk_release(&idl_schema_if_msg_ifd_bulk_mup_down, &rec, tlv ? &map : nullptr, tlv);
	return 0;
}

// The single alarm message (header already in `m`) to the device's driver,
// its body the decoded entry in host order.
void alarm_hand_over(struct ifd_t *ifd, uint8_t *m, const if_msg_ifd_alarm_cmd_rec &e, int slot)
{
	uint8_t *b = m + PFE_IPC_HDR_LEN;
	bzero(b, sizeof(e));
	bcopy(&e.ifd_index, b + offsetof(if_msg_ifd_alarm_cmd_rec, ifd_index), sizeof(e.ifd_index));
	bcopy(e.alarm_class, b + offsetof(if_msg_ifd_alarm_cmd_rec, alarm_class), sizeof(e.alarm_class));
	bcopy(e.alarm_mask, b + offsetof(if_msg_ifd_alarm_cmd_rec, alarm_mask), sizeof(e.alarm_mask));
	if_pfe_driver_ifdstat_ipc(ifd, m, slot);
}

// Subtypes 16 and 17 sent as they stand: converted like a bulk entry, so
// the driver reads one byte order whichever way the alarm came.
int ifd_alarm(struct ifd_t *ifd, struct pfe_peer_t *sender, const struct pfe_ipc_hdr *h, int slot,
    const body_reader &rd)
{
	constexpr uint32_t ENTRY = sizeof(if_msg_ifd_alarm_cmd_rec);
	if (!rd.has(0, ENTRY))
		return EINVAL;
	if (!alarm_sender_allowed(ifd, sender, h->subtype))
		return 0;
	if_msg_ifd_alarm_cmd_rec e = {};
	e.ifd_index = rd.u32(offsetof(if_msg_ifd_alarm_cmd_rec, ifd_index));
	for (uint32_t k = 0; k < sizeof(e.alarm_class); k++)
		e.alarm_class[k] = rd.p[offsetof(if_msg_ifd_alarm_cmd_rec, alarm_class) + k];
	for (uint32_t k = 0; k < 7; k++)
		e.alarm_mask[k] = rd.u32(offsetof(if_msg_ifd_alarm_cmd_rec, alarm_mask) + 4 * k);
	uint8_t m[PFE_IPC_HDR_LEN + ENTRY];
	auto *mh = reinterpret_cast<struct pfe_ipc_hdr *>(m);
	*mh = *h;
	mh->length = ENTRY;
	alarm_hand_over(ifd, m, e, slot);
	return 0;
}

// Subtypes 91 and 92: each entry reaches the device's driver as the single
// alarm message (16 assert, 17 clear) it stands for.
int bulk_alarm(struct pfe_peer_t *sender, const struct pfe_ipc_hdr *h, int slot, const body_reader &rd)
{
	if_msg_ifd_bulk_alarm_cmd_rec rec = {};
	if_msg_ifd_bulk_alarm_cmd_map map = {};
	bool tlv = bulk_tlv(sender);
	if (bulk_decode(&idl_schema_if_msg_ifd_bulk_alarm_cmd, &rec, tlv ? &map : nullptr, rd, tlv) <= 0) {
		bulk_release(&idl_schema_if_msg_ifd_bulk_alarm_cmd, &rec, tlv ? &map : nullptr, tlv);
		log(LOG_WARNING, "if_pfe_msg: if_msg_ifd_bulk_alarm_cmd_t (%u) decode failed\n", h->subtype);
		return EINVAL;
	}
	constexpr uint32_t ENTRY = 40;
	auto *m = static_cast<uint8_t *>(malloc(PFE_IPC_HDR_LEN + ENTRY, M_DEVBUF, M_NOWAIT | M_ZERO));
	if (m == nullptr) {
		bulk_release(&idl_schema_if_msg_ifd_bulk_alarm_cmd, &rec, tlv ? &map : nullptr, tlv);
		return ENOMEM;
	}
	auto *mh = reinterpret_cast<struct pfe_ipc_hdr *>(m);
	*mh = *h;
	mh->subtype = h->subtype == IF_MSG_IFD_BULK_ALARM_ASSERT ? IF_MSG_IFD_ALARM_ASSERT : IF_MSG_IFD_ALARM_CLEAR;
	mh->length = ENTRY;
	uint32_t n = rec.entries.count < BULK_ALARM_MAX ? rec.entries.count : BULK_ALARM_MAX;
	for (uint32_t i = 0; i < n; i++) {
		const if_msg_ifd_alarm_cmd_rec &e = rec.entries.ptr.get()[i];
		struct ifd_t *ifd = ifd_get_by_index((uint16_t)e.ifd_index);
		if (ifd == nullptr) {
			log(LOG_ERR, "IF_MSG_IFD_BULK_ALARM: IFD is NULL (%u/%u); ignored\n", i, e.ifd_index);
			continue;
		}
		if (!alarm_sender_allowed(ifd, sender, h->subtype))
			continue;
		alarm_hand_over(ifd, m, e, slot);
	}
	free(m, M_DEVBUF);
	bulk_release(&idl_schema_if_msg_ifd_bulk_alarm_cmd, &rec, tlv ? &map : nullptr, tlv);
	return 0;
}

bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0; }

// Subtype 183: {u32 count, 4 bytes, entries of {u32 index, 4 bytes, u64 speed}}.
int bulk_nego_media(struct pfe_peer_t *sender, const body_reader &rd)
{
	if (!rd.has(0, 8))
		return EINVAL;
	uint32_t n = rd.u32(0);
	if (n > BULK_NEGO_MAX)
		n = BULK_NEGO_MAX;
	for (uint32_t i = 0; i < n; i++) {
		uint32_t off = 8 + 16 * i;
		if (!rd.has(off, 16))
			return EINVAL;
		struct ifd_t *ifd = ifd_get_by_index((uint16_t)rd.u32(off));
		if (ifd == nullptr || !ifd_report_allowed(ifd, sender, IF_MSG_IFD_BULK_NEGO_MEDIA))
			continue;
		ifd->ifd_media.ifm_speed = rd.u64(off + 8);
		ifd_change(ifd, 4);
		if (traced(ifd))
			log(LOG_DEBUG, "if_msg_ifd_bulk_nego_media(%s #%d) - speed=(%lldmbps)\n", ifd->ifd_name, ifd->ifd_index,
			    (long long)(ifd->ifd_media.ifm_speed / 1000000));
		ifl_walk(ifd, if_pfe_change_ifl_bandwidth, nullptr);
	}
	return 0;
}

// Subtype 33, the reply to a unit's configuration flags: the unit index at
// offset 8. The not-up-yet bit matters only on products this board is not.
int ifl_config_flags_reply(struct pfe_peer_t *sender, const body_reader &rd)
{
	if (!rd.has(0, 16))
		return EINVAL;
	struct ifl_t *ifl = ifl_get_by_index(rd.u32(8));
	if (ifl == nullptr)
		return EINVAL;
	if (ifl->ifl_dev == nullptr)
		return 0;
	if (!ifd_report_allowed(ifl->ifl_dev, sender, IF_MSG_IFL_CONFIG_FLAGS))
		return 0;
	return 0;
}

// Subtype 219: {u32 unit index, u8 flags}. No unit here supports storm
// control, so a well-formed report is refused like one for a non-Ethernet
// unit.
int ifl_storm_control(struct pfe_peer_t *sender, const body_reader &rd)
{
	if (!rd.has(0, 5))
		return EINVAL;
	struct ifl_t *ifl = ifl_get_by_index(rd.u32(0));
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !ifd_report_allowed(ifl->ifl_dev, sender, IF_MSG_IFL_STORM_CONTROL))
		return EINVAL;
	return EINVAL;
}

// The platform has services cards, whose driver is a loadable module.
bool platform_has_svcs(void) { return if_pfe_platform_is_svcs(); }

// The services driver of a platform that has one; a platform that should
// have one but whose module is not there gets a log line, not a stop: the
// report comes from an engine.
const struct if_pfe_svcs_drv_apis *svcs_apis(const char *who)
{
	if (!platform_has_svcs())
		return nullptr;
	const struct if_pfe_svcs_drv_apis *apis = if_pfe_drv_svcs_get_apis();
	if (apis == nullptr)
		log(LOG_ERR, "%s Failed to services driver apis\n", who);
	return apis;
}

// Subtypes 131 and 132: the data units of a device up or down.
int ifd_data_ifls(struct ifd_t *ifd, struct pfe_peer_t *sender, bool up)
{
	uint8_t type = ifd->ifd_media.ifm_type;
	if (type == 64 || type == 73)
		return 0;
	if (!ifd_report_allowed(ifd, sender, up ? IF_MSG_IFD_DATA_IFLS_UP : IF_MSG_IFD_DATA_IFLS_DOWN))
		return 0;
	const struct if_pfe_svcs_drv_apis *apis = svcs_apis("if_msg_ifd_data_ifls");
	if (up)
		ifd->ifd_flags &= ~IFD_F_DATA_IFLS_DOWN;
	else
		ifd->ifd_flags |= IFD_F_DATA_IFLS_DOWN;
	if (apis != nullptr && apis->data_state != nullptr) {
		struct walk {
			const struct if_pfe_svcs_drv_apis *apis;
			int up;
		} w = { apis, up ? 1 : 0 };
		ifl_walk(ifd, [](void *arg, struct ifl_t *ifl) {
			auto *x = static_cast<struct walk *>(arg);
			x->apis->data_state(ifl, x->up);
		}, &w);
	}
	if (traced(ifd)) {
		if (up)
			log(LOG_DEBUG, "ifd %s #%d DATA IFLs UP\n", ifd->ifd_name, ifd->ifd_index);
		else
			log(LOG_ERR, "ifd %s #%d DATA IFLs DOWN\n", ifd->ifd_name, ifd->ifd_index);
	}
	ifd_change(ifd, 2);
	return 0;
}

// Subtype 154: {u32 index, u32 status}, status 1 up. Only services
// devices have a health to report; the others' reports change nothing.
int ifd_health_status(struct ifd_t *ifd, struct pfe_peer_t *sender, const body_reader &rd)
{
	if (!ifd_report_allowed(ifd, sender, IF_MSG_IFD_HEALTH_STATUS))
		return 0;
	if (!rd.has(0, 8))
		return EINVAL;
	uint8_t type = ifd->ifd_media.ifm_type;
	if (type == 64 || type == 73) {
		// The media driver's own status hook, by the device's link.
		const struct if_pfe_driver *drv = ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->driver : nullptr;
		void (*hook)(struct ifd_t *) = nullptr;
		if (drv != nullptr)
			hook = ifd->ifd_media.ifm_link == IFD_LINK_MFR ? drv->mfr_status : drv->status;
		if (hook != nullptr)
			hook(ifd);
	} else if (type == 53 || type == 72 || type == 102 || type == 154) {
		const struct if_pfe_svcs_drv_apis *apis = svcs_apis("if_msg_ifd_health_status");
		if (apis != nullptr && apis->health != nullptr)
			apis->health(ifd, rd.p);
	} else {
		return 0;
	}
	if (traced(ifd))
		log(LOG_DEBUG, "ifd %s #%d HEALTH STATUS %s\n", ifd->ifd_name, ifd->ifd_index,
		    rd.u32(4) == 1 ? "UP" : "DOWN");
	ifd_change(ifd, 3);
	return 0;
}

// Subtype 211: {u32 index, u32 status}, an HA switch of a services device.
int ifd_ha_status(struct ifd_t *ifd, struct pfe_peer_t *sender, const body_reader &rd)
{
	const char *who = "if_msg_ifd_ha_status_handler";
	if (!ifd_report_allowed(ifd, sender, IF_MSG_IFD_HA_STATUS))
		return 0;
	if (!rd.has(0, 8))
		return EINVAL;
	uint8_t type = ifd->ifd_media.ifm_type;
	if (type != 102 && type != 154) {
		if (traced(ifd))
			log(LOG_ERR, "%s invalid ifd %s\n", who, ifd->ifd_name);
		return 0;
	}
	const struct if_pfe_svcs_drv_apis *apis = svcs_apis(who);
	if (apis != nullptr && apis->ha != nullptr)
		apis->ha(ifd, rd.p);
	if (traced(ifd))
		log(LOG_DEBUG, "ifd %s #%d HA STATUS %s\n", ifd->ifd_name, ifd->ifd_index, "SWITCH");
	ifd_change(ifd, 3);
	return 0;
}

// Subtype 97, the engines' acknowledgement of a PPPoE channel: the
// channel's unit index at offset 8 of a 46-byte body.
int pppoe_channel_ready_ack(const body_reader &rd)
{
	constexpr uint32_t PPPOE_ACK_LEN = 46;
	if (!rd.has(0, PPPOE_ACK_LEN))
		return EINVAL;
	uint32_t index = rd.u32(8);
	struct ifl_t *ifl = ifl_get_by_index(index);
	if (ifl == nullptr || ifl->ifl_dev == nullptr) {
		log(LOG_DEBUG, "%s: Can't bring ifl up, ifl not found\n", "pppoe_channel_add_done_reply");
		return 0;
	}
	log(LOG_DEBUG, "%s: ACK PFE channel ready received for %s.%u  and channel_ifl_index %d\n",
	    "pppoe_channel_add_done_reply", ifl->ifl_dev->ifd_name, ifl->ifl_subunit, (int)index);
	if (pfe_pppoe_channel_add_done != nullptr)
		pfe_pppoe_channel_add_done(ifl);
	return 0;
}

// Subtype 242: {u32 unit index}: the engines gave up on the unit's PPP
// session.
int ifl_ppp_ka_failure(struct pfe_peer_t *sender, struct ifl_t *ifl, uint32_t index)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr) {
		log(LOG_ERR, "%s :Ifl index = %d not exists\n", "ppp_ka_failure_pfe_msg_handler", (int)index);
		return 0;
	}
	(void)ifd_report_allowed(ifl->ifl_dev, sender, IF_MSG_IFL_PPP_KA_FAILURE);
	if ((ifl->ifl_flags & SVC_IFL_PPP_SESSION) && ifl->ifl_dev->ifd_media.ifm_porttype == 146)
		if_pfe_services_lns_ppp_session_down(ifl);
	else
		if_pfe_ppp_session_down(ifl);
	return 0;
}

} // namespace

int if_pfe_ifm_msg_handler(const uint8_t *msg, int slot)
{
	if (msg == nullptr)
		return 0;
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	body_reader rd{pfe_msg_body(msg), h->length};
	uint16_t subtype = h->subtype;
	const struct if_pfe_msg_desc *row = if_pfe_msg_lookup(subtype);
	if (h->status != 0) {
		// A peer decides how many errors it sends: keep the log readable.
		if (ppsratecheck(&err_log_last, &err_log_pps, IF_PFE_ERR_LOG_PPS))
			log(LOG_CRIT, "if_pfe: Error %d (%s) on IF command %d (%s)\n", h->status,
			    pfe_ipc_get_error_string(h->status), subtype, row != nullptr ? row->name : "Unknown");
		return 0;
	}
	if (subtype >= IF_PFE_MSG_NSUBTYPES) {
		log(LOG_WARNING, "if_pfe_msg: msg subtype out of bounds (%d)\n", subtype);
		return 0;
	}
	if (row == nullptr) {
		log(LOG_WARNING, "if_pfe_msg: Nothing registered for msg subtype (%d)\n", subtype);
		return 0;
	}
	struct ifd_t *ifd = nullptr;
	struct ifl_t *ifl = nullptr;
	if (row->key_kind == IF_MSG_KEY_IFD || row->key_kind == IF_MSG_KEY_IFL) {
		if (!rd.has(0, 4))
			return EINVAL;
		if (row->key_kind == IF_MSG_KEY_IFD) {
			ifd = ifd_get_by_index((uint16_t)rd.u32(0));
		} else {
			ifl = ifl_get_by_index(rd.u32(0));
			ifd = ifl != nullptr ? ifl_get_l2ifd(ifl) : nullptr;
		}
		if (ifd == nullptr)
			return EINVAL;
	}
	struct pfe_peer_t *sender = pfe_index_to_peer(slot);
	if (sender == nullptr)
		return 0;
	switch (subtype) {
	case IF_MSG_IFD_STATS:
		return if_pfe_msg_ifd_stats(ifd, msg, slot);
	case IF_MSG_IFL_STATS:
		return if_pfe_msg_ifl_stats(ifl, msg, slot);
	case IF_MSG_AGG_GET_INFO: {
		// The bundle's driver reads its own replies.
		const struct if_pfe_driver *d = ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_pfe != nullptr ?
		    ifl->ifl_dev->ifd_pfe->driver : nullptr;
		if (d == nullptr || d->iflstat_ipc == nullptr)
			return if_pfe_stats_drop(EINVAL, subtype, slot, ifl->ifl_index, "not a bundle unit");
		return d->iflstat_ipc(ifl->ifl_dev, ifl, msg, slot);
	}
	case IF_MSG_IFF_VPLS_STATS:
		return if_pfe_msg_iff_stats(ifl, msg, slot);
	case IF_MSG_IFVC_STATS:
		return if_pfe_msg_ifvc_stats(ifl, msg, slot);
	case IF_MSG_IFVP_STATS:
		return if_pfe_msg_ifvp_stats(ifd, msg, slot);
	case IF_MSG_IFL_L2_POLICER_STATS:
		return if_pfe_msg_ifl_pol_stats(ifl, msg, slot);
	case IF_MSG_IFD_BCHIP_STATS:
		return if_pfe_msg_ifd_bchip_stats(ifd, msg, slot);
	case IF_MSG_IFD_CHASSIS_QUEUE_STATS:
		return if_pfe_msg_ifd_chassis_q_stats(ifd, msg, slot);
	case IF_MSG_IFD_QUEUE_STATS:
	case IF_MSG_IFD_INGRESS_QUEUE_STATS:
		return if_pfe_msg_ifd_q_stats(ifd, msg, slot);
	case IF_MSG_IFL_QUEUE_STATS:
	case IF_MSG_IFL_INGRESS_QUEUE_STATS:
		return if_pfe_msg_ifl_q_stats(ifd, msg, slot);
	case IF_MSG_IFD_FC_STATS:
		return if_pfe_msg_ifd_fc_stats(ifd, msg, slot);
	case IF_MSG_IFD_VOQ_STATS:
		return if_pfe_msg_ifd_voq_stats(ifd, msg, slot);
	case IF_MSG_IFD_MUP:
		if (!ifd_report_allowed(ifd, sender, subtype))
			return 0;
		ifd_mark_up(ifd, sender);
		return 0;
	case IF_MSG_IFD_MDOWN:
		if (!ifd_report_allowed(ifd, sender, subtype))
			return 0;
		return ifd_mdown(ifd, sender, rd);
	case IF_MSG_IFD_BULK_NEGO_MEDIA:
		return bulk_nego_media(sender, rd);
	case IF_MSG_IFD_BULK_MUP_DOWN:
		return bulk_mup_down(sender, rd);
	case IF_MSG_IFD_BULK_ALARM_ASSERT:
	case IF_MSG_IFD_BULK_ALARM_CLEAR:
		return bulk_alarm(sender, h, slot, rd);
	case IF_MSG_IFD_ALARM_ASSERT:
	case IF_MSG_IFD_ALARM_CLEAR:
		return ifd_alarm(ifd, sender, h, slot, rd);
	case IF_MSG_IFL_CONFIG_FLAGS:
		return ifl_config_flags_reply(sender, rd);
	case IF_MSG_IFL_STORM_CONTROL:
		return ifl_storm_control(sender, rd);
	case IF_MSG_IFL_PPP_KA_FAILURE:
		return ifl_ppp_ka_failure(sender, ifl, rd.has(0, 4) ? rd.u32(0) : 0);
	case IF_MSG_VKB_RESTART:
		return 0;
	case IF_MSG_IFD_DATA_IFLS_UP:
	case IF_MSG_IFD_DATA_IFLS_DOWN:
		return ifd_data_ifls(ifd, sender, subtype == IF_MSG_IFD_DATA_IFLS_UP);
	case IF_MSG_IFD_HEALTH_STATUS:
		return ifd_health_status(ifd, sender, rd);
	case IF_MSG_IFD_HA_STATUS:
		return ifd_ha_status(ifd, sender, rd);
	case IF_MSG_PPPOE_CHANNEL_READY_ACK:
		return pppoe_channel_ready_ack(rd);
	default:
		break;
	}
	if (row->key_kind == IF_MSG_KEY_IFD) {
		if (if_pfe_es_device(ifd) && if_pfe_es_reply_subtype(subtype))
			return if_pfe_es_ifdstat_ipc(ifd, msg, slot);
		// A tunnel device's driver answers its own replies.
		if (if_pfe_tun_ctx_of(ifd) != nullptr)
			return if_pfe_tun_driver.ifdstat_ipc(ifd, msg, slot);
		return if_pfe_driver_ifdstat_ipc(ifd, msg, slot);
	}
	if (row->key_kind == IF_MSG_KEY_IFL)
		return if_pfe_driver_iflstat_ipc != nullptr ? if_pfe_driver_iflstat_ipc(ifd, ifl, msg, slot) : 0;
	return 0;
}
