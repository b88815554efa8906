// Class-of-service questions only the engines can answer, and their
// replies (type 15). The capability query: every statistics-capable engine
// is asked, the smallest value any reports goes back to the asking socket
// once the last has answered. Replies are checked against the bytes the
// engine sent before anything is read.
#include "sys/netpfe/ifdl/if_pfe_cos_dl.h"

#include "sys/netcos/cos.h"
#include "sys/netcos/cos_pfe_wire.h"
#include "sys/netcos/cos_wire.h"

#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

const char *const subtype_names[] = { "Undefined", "GET CAPABILITIES", "CLEAR CONFIG", "CLASS TABLE", "CLASS TO IFL",
	"SCHED POLICY", "RED DROP", "REWRITE TABLE", "REWRITE ASSIGN", "FIXED CLASS", "Undefined", "FABRIC STATS GET",
	"POLICER TO IFL", "SHAPER TO IFL" };

const char *subtype_name(uint16_t st)
{
	return st < sizeof(subtype_names) / sizeof(subtype_names[0]) ? subtype_names[st] : subtype_names[0];
}

// One capability query at a time (Giant). The asking socket is held by
// its control block's close list, so a socket closed before the answer
// only ends the wait: nothing is sent to freed memory.
struct cos_msg_info_status_t {
	routecb_t *rtcb;
	struct rtcb_close_cb link;
	uint32_t value;
	struct pfestat_mask mask;
	uint32_t minimum;
} cos_msg_info_status;

void info_untie(void)
{
	if (cos_msg_info_status.rtcb == nullptr)
		return;
	LIST_REMOVE(&cos_msg_info_status.link, cc_link);
	cos_msg_info_status.rtcb = nullptr;
}

void info_socket_closed(struct rtcb_close_cb *)
{
	// Called while the block's close list is walked: the entry goes with it.
	cos_msg_info_status.rtcb = nullptr;
	pfestat_mask_init(&cos_msg_info_status.mask, cos_msg_info_status.mask.nbits);
}

void info_tie(routecb_t *rtcb)
{
	info_untie();
	cos_msg_info_status.rtcb = rtcb;
	cos_msg_info_status.link.cc_fn = info_socket_closed;
	LIST_INSERT_HEAD(&rtcb->rtcb_close_cbs, &cos_msg_info_status.link, cc_link);
}

uint32_t stats_mask_bits(void)
{
	uint32_t n = pfe_stat_get_max_peer();
	return n < 64 ? 64 : n > PFESTAT_MASK_BITS ? PFESTAT_MASK_BITS : n;
}

int capability_reply(const uint8_t *body, uint32_t len, int slot)
{
	if (len < COS_CAP_REPLY_LEN) {
		log(LOG_ERR, "rt_pfe_cos_msg_handler: %s of %u bytes has no value\n", subtype_name(COS_IPC_GET_CAPABILITIES),
		    len);
		return EMSGSIZE;
	}
	// A reply no query waits for (none outstanding, or this engine has
	// answered already) changes nothing.
	if (slot < 0 || !pfestat_mask_test(&cos_msg_info_status.mask, (uint32_t)slot))
		return 0;
	const uint32_t v = be32dec(body);
	if (v < cos_msg_info_status.minimum)
		cos_msg_info_status.minimum = v;
	pfestat_mask_clear(&cos_msg_info_status.mask, (uint32_t)slot);
	if (!pfestat_mask_empty(&cos_msg_info_status.mask))
		return 0;
	routecb_t *rtcb = cos_msg_info_status.rtcb;
	info_untie();
	if (rtcb != nullptr)
		rts_cosinfom_reply(rtcb->rtcb_socket, cos_msg_info_status.value, cos_msg_info_status.minimum);
	return 0;
}

} // namespace

int cos_msg_get_capabilities(routecb_t *rtcb, uint32_t value)
{
	struct pfestat_mask set;
	pfestat_mask_init(&set, stats_mask_bits());
	int error = peer_get_multi_stats_ifs_mask(COS_IPC_TYPE, COS_IPC_GET_CAPABILITIES, 255, 0, &set, nullptr);
	if (error != 0)
		return error;
	if ((error = peer_stats_writeable(&set)) != 0)
		return error == EAGAIN ? ENOMEM : error;
	auto *b = static_cast<uint8_t *>(
	    peer_build_ipc_stats_msg(COS_IPC_TYPE, COS_IPC_GET_CAPABILITIES, COS_CAP_QUERY_LEN, 255, &set));
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, COS_CAP_QUERY_LEN);
	// A new query replaces an unfinished one.
	info_tie(rtcb);
	cos_msg_info_status.value = value;
	cos_msg_info_status.mask = set;
	cos_msg_info_status.minimum = 0xffff;
	if ((error = peer_send_multi(&set, b)) == 0)
		error = peer_flush_multi(&set);
	return error;
}

int rt_pfe_cos_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->type != COS_IPC_TYPE)
		return EOPNOTSUPP;
	if (h->status != 0) {
		log(LOG_ALERT, "RT_COS: COS IPC op %u (%s) failed, err %u (%s)\n", h->subtype, subtype_name(h->subtype),
		    h->status, pfe_ipc_get_error_string(h->status));
		return 0;
	}
	switch (h->subtype) {
	case COS_IPC_GET_CAPABILITIES:
		return capability_reply(pfe_msg_body(msg), h->length, slot);
	default:
		log(LOG_INFO, "rt_pfe_cos_msg_handler: Unexpected message %d\n", h->subtype);
		return 0;
	}
}

namespace {

void cos_pfe_query_init(void *)
{
	pfestat_mask_init(&cos_msg_info_status.mask, 64);
	pfe_peer_msg_register(COS_IPC_TYPE, rt_pfe_cos_msg_handler);
	cos_capability_query = cos_msg_get_capabilities;
}

} // namespace

SYSINIT(cos_pfe_query, SI_SUB_KTHREAD_POST, SI_ORDER_THIRD, cos_pfe_query_init, nullptr);
