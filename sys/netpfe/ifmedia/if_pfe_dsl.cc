// The ADSL and SHDSL media modules' shared download: a port's
// configuration TLVs, the line information asked of the engines and kept
// from their replies, and the port's line alarms.
//
// No lock of its own: configuration runs in the routing-socket request
// path, replies in the peers' proxy threads under the statistics request.
#include "sys/netpfe/ifmedia/if_pfe_dsl.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

// The port's trace bits: general, and creation and alarms.
constexpr uint32_t DSL_TRACE_GENERAL = 0x1;
constexpr uint32_t DSL_TRACE_ALARM = 0x2;

bool traced(const struct ifd_t *ifd, uint32_t bit) { return (if_pfe_trace_flags(ifd) & bit) != 0; }

struct tlv_ctx {
	const struct ifd_t *ifd;
	uint32_t type;
};

void tlv_report(void *arg, enum dsl_tlv_event ev, uint32_t value)
{
	const auto *c = static_cast<const struct tlv_ctx *>(arg);
	const char *fn = "if_pfe_dsl_ifdconfig_tlv", *name = c->ifd->ifd_name;
	switch (ev) {
	case DSL_TLV_BAD_LEN:
		log(LOG_WARNING, "%s: tlv type %d: invalid len %d, expected %zu (%s)\n", fn, (int)c->type, (int)value,
		    sizeof(struct dsl_config), name);
		break;
	case DSL_TLV_MODE_MISMATCH:
		log(LOG_ERR, "%s: ADSL mode and PIC annex mismatch (%s)\n", fn, name);
		break;
	case DSL_TLV_BAD_OPCODE:
		log(LOG_WARNING, "%s: Unknown DSL TLV opcode %u (%s)\n", fn, value, name);
		break;
	case DSL_TLV_BAD_TYPE:
		log(LOG_WARNING, "%s: unknown DSL TLV type %u (%s)\n", fn, value, name);
		break;
	}
}

int get_info(struct ifd_t *ifd, struct pfestat_req *req, uint16_t subtype, const char *fn)
{
	if (ifd == nullptr || req == nullptr)
		return EINVAL;
	if (traced(ifd, DSL_TRACE_GENERAL))
		log(LOG_DEBUG, "%s: %s #%d\n", fn, ifd->ifd_name, (int)ifd->ifd_index);
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	struct dsl_info_req b = {};
	be32enc(&b.ifd_index, ifd->ifd_index);
	be16enc(&b.req_id, req->id);
	// Builds, sends and flushes one message a peer of the slot, then
	// expects their replies; a busy peer set or no message gives ENOMEM.
	return if_pfe_stats_send(static_cast<struct rts_ifstate *>(ifd->ifd_ifstate), subtype,
	    get_peer_index_by_pic_type(ifd), get_peer_class_mask(ifd, nullptr), &b, sizeof(b), req, 0, nullptr, false,
	    nullptr);
}

// The request a reply names, when its sender still owes one of the kind;
// null with the trace line otherwise.
struct pfestat_req *owed(struct ifd_t *ifd, uint16_t subtype, uint16_t id, int slot, const char *fn)
{
	struct pfestat_req *req = nullptr;
	if (pfestat_req_get(id, &req) == 0 && req != nullptr && slot >= 0 &&
	    pfestat_req_owes(req, IPC_MSG_TYPE_IFM, subtype, 0, (uint32_t)slot))
		return req;
	if (traced(ifd, DSL_TRACE_GENERAL))
		log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", fn, (int)id, ifd->ifd_name,
		    (int)ifd->ifd_index);
	return nullptr;
}

// The reply handlers' common steps: the header, the body in host order
// (the request is handed that), the records filled unless relayed.
template <typename Reply, typename C, typename S>
int stat_reply(struct ifd_t *ifd, C *c, S *s, const uint8_t *msg, int slot, uint16_t subtype, const char *fn,
    const char *trace_fmt, int (*ntoh)(const uint8_t *, uint32_t, Reply *), void (*store)(const Reply *, C *, S *))
{
	if (ifd == nullptr || c == nullptr || s == nullptr || msg == nullptr)
		return EINVAL;
	struct pfe_ipc_hdr h;
	memcpy(&h, msg, sizeof(h));
	if (h.subtype != subtype)
		return 0;
	struct {
		struct pfe_ipc_hdr h;
		Reply r;
	} __attribute__((packed)) host;
	static_assert(sizeof(host) == PFE_IPC_HDR_LEN + sizeof(Reply));
	// A body short of the layout is not read.
	if (ntoh(msg + PFE_IPC_HDR_LEN, h.length, &host.r) != 0) {
		if_pfe_stats_drop(EINVAL, subtype, slot, ifd->ifd_index, "short body");
		return 0;
	}
	struct pfestat_req *req = owed(ifd, subtype, host.r.req_id, slot, fn);
	if (req == nullptr)
		return 0;
	if (traced(ifd, DSL_TRACE_GENERAL))
		log(LOG_DEBUG, trace_fmt, ifd->ifd_name, (int)ifd->ifd_index);
	if ((req->cflags & PFESTAT_CF_RELAY) == 0)
		store(&host.r, c, s);
	host.h = h;
	host.h.length = sizeof(Reply);
	(void)pfestat_req_receive(req, 0, reinterpret_cast<const uint8_t *>(&host), slot);
	return 0;
}

void adjust_alarms(struct ifd_t *ifd, uint32_t *alarms, uint32_t bits, bool assert, const char *caller,
    uint32_t mask, uint32_t kind, const char *media, const char *const *names, uint32_t first, uint32_t n)
{
	if (ifd == nullptr || alarms == nullptr)
		return;
	bits &= mask;
	const uint32_t old = *alarms, now = assert ? old | bits : old & ~bits;
	if (traced(ifd, DSL_TRACE_ALARM))
		log(LOG_DEBUG, "%s: Alarm %s %s #%d:%x (%x => %x)\n", caller != nullptr ? caller : "",
		    assert ? "Assert" : "Clear", ifd->ifd_name, (int)ifd->ifd_index, bits, old, now);
	*alarms = now;
	if (now == old)
		return;
	char list[192];
	if (dsl_alarm_list(now & ~old, names, first, n, list, sizeof(list)) != 0)
		log(LOG_WARNING, "%s: Asserting %s alarm(s) %s\n", ifd->ifd_name, media, list);
	if (dsl_alarm_list(old & ~now, names, first, n, list, sizeof(list)) != 0)
		log(LOG_WARNING, "%s: Clearing %s alarm(s) %s\n", ifd->ifd_name, media, list);
	ifdalarm_change(ifd, kind, now, old ^ now);
}

} // namespace

int if_pfe_dsl_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, struct dsl_config *cfg, const uint8_t *tlv)
{
	if (ifd == nullptr || cfg == nullptr || tlv == nullptr)
		return EINVAL;
	// The TLV walk has checked the length against the item.
	const uint32_t len = le16dec(tlv + 2);
	if (len < DSL_TLV_HDR)
		return EINVAL;
	struct tlv_ctx ctx = { ifd, type };
	return dsl_config_tlv_apply(type, tlv, len, ifd->ifd_media.ifm_card_id, cfg, tlv_report, &ctx);
}

int if_msg_dsl_get_info(struct ifd_t *ifd, struct pfestat_req *req)
{
	return get_info(ifd, req, IF_MSG_DSL_GET_INFO, "if_msg_dsl_get_info");
}

int if_msg_shdsl_get_info(struct ifd_t *ifd, struct pfestat_req *req)
{
	return get_info(ifd, req, IF_MSG_SHDSL_GET_INFO, "if_msg_shdsl_get_info");
}

int if_pfe_dsl_ifdstat_ipc(struct ifd_t *ifd, struct dsl_line_counters *c, struct dsl_line_status *s,
    const uint8_t *msg, int slot)
{
	return stat_reply<struct dsl_info_reply>(ifd, c, s, msg, slot, IF_MSG_DSL_GET_INFO, "if_pfe_dsl_ifdstat_ipc",
	    "if_msg_dsl_get_info:(%s #%d) - reply\n", dsl_info_reply_ntoh, dsl_info_reply_store);
}

int if_pfe_shdsl_ifdstat_ipc(struct ifd_t *ifd, struct shdsl_line_counters *c, struct shdsl_line_status *s,
    const uint8_t *msg, int slot)
{
	return stat_reply<struct shdsl_info_reply>(ifd, c, s, msg, slot, IF_MSG_SHDSL_GET_INFO,
	    "if_pfe_shdsl_ifdstat_ipc", "if_msg_shdsl_get_info:(%s #%d) - reply\n", shdsl_info_reply_ntoh,
	    shdsl_info_reply_store);
}

void if_pfe_dsl_adjust_alarms(struct ifd_t *ifd, uint32_t *alarms, uint32_t bits, bool assert, const char *caller)
{
	adjust_alarms(ifd, alarms, bits, assert, caller, DSL_ALARM_MASK, IFD_ALARM_KIND_DSL, "DSL", dsl_alarm_names, 2,
	    16);
}

void if_pfe_shdsl_adjust_alarms(struct ifd_t *ifd, uint32_t *alarms, uint32_t bits, bool assert, const char *caller)
{
	const bool two_wire = ifd != nullptr && ifd->ifd_media.ifm_porttype == SHDSL_PORTTYPE_2WIRE;
	adjust_alarms(ifd, alarms, bits, assert, caller, SHDSL_ALARM_MASK, IFD_ALARM_KIND_SHDSL, "SHDSL",
	    two_wire ? shdsl_alarm_names_2wire : shdsl_alarm_names_4wire, 0, two_wire ? 2 : 4);
}
