// What interface cards send (PIC control, L2TP and asynchronous opaque
// messages) and the update vector of their class: the interface slots the
// card's peer type decides, the address slot, and commit proposals and
// markers as the PIC commit message.
#include "sys/netpfe/feat/cp_pfe.h"
#include "sys/netpfe/pic/pic.h"

#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_cos_dl.h"
#include "sys/netpfe/ifdl/if_pfe_dfw_dl.h"
#include "sys/netpfe/feat/l2tp_pic.h"
#include "sys/netpfe/feat/monitor_pfe.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/rtdl/rt_pfe_ana.h"
#include "sys/netpfe/rtdl/rt_pfe_l2.h"
#include "sys/netrtsock/bridge/rtsock_stp.h"
#include "sys/netpfe/rtdl/rt_pfe_fmgrp.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/netrtsock/rt/rtsock_fmgrp.h"
#include "sys/netrtsock/bridge/rtsock_vlan.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/module.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/netpfe/feat/aggr_pfe.h"
#include "sys/netpfe/feat/gencfg_pfe.h"

// Carries traffic both ways between the kernel and the interface cards. Inbound, peer_pic_load
// ties three IPC types to three handlers, which check a message, count it and pass it to a
// function pointer in pic_report_hooks; when that pointer is null the message is counted as
// unreported and still answered with 0. Outbound, peer_update_pic_register fills a table with one
// function per ifstate type and registers it for the PIC peer class. Commit proposals and markers
// take the same last step, pic_msg_peer_ack, and their slots turn its errno into 1 for done or
// skipped and 0 for a failed send.
struct pic_report_hooks pic_report_hooks;
// Messages turned away with EOPNOTSUPP, for a wrong type or an unknown subtype, touch no counter
// here.
struct pic_msg_counters pic_msg_counters;
int pic_single_pfe_master;
// While this is null ifa_pic_update sends no address to a card and answers 1 for each.
bool (*pic_svcs_addr_ok)(const struct ifl_t *ifl);

namespace {

// The L2TP asynchronous body's head (big-endian).
struct __attribute__((packed)) l2tp_async_head {
	// The accepted version 0.1 reads as 0x0001 once decoded.
	uint16_t version;    // high byte major, low byte minor
	// Counts the bytes after this head, so a payload of 20 comes in a body of 24 unless the report
	// is a long one.
	uint16_t payload_len;
};
// The payload is found by adding this size to the body's start, so padding or a new field would
// shift every payload offset.
static_assert(sizeof(struct l2tp_async_head) == 4);
constexpr uint32_t L2TP_KIND_AT = 6, L2TP_KIND_LONG = 9;

uint32_t client_number(struct pfe_peer_t *peer)
{
	// Used just for the log lines of the commit and marker slots; a peer without an ifstate client
	// is logged as 0.
	return peer->pfe_ifclient != nullptr ? peer->pfe_ifclient->rts_ifcl_num : 0;
}

// Subtypes 5, 11 and 14 answer requests of this kernel.
bool async_is_reply(uint16_t subtype) { return subtype == 5 || subtype == 11 || subtype == 14; }

} // namespace

// ---- Received messages ----

int pic_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->type != IPC_MSG_TYPE_PIC)
		return EOPNOTSUPP;
	// Tested before the subtype, so an error status on any subtype, even a noop, ends in EINVAL
	// and the body is not read.
	if (h->status != 0) {
		log(LOG_ALERT, "PIC returns err %u\n", h->status);
		pic_msg_counters.refused++;
		return EINVAL;
	}
	switch (h->subtype) {
	case PIC_MSG_NOOP:
		log(LOG_DEBUG, "Received noop cmd from PIC\n");
		pic_msg_counters.noops++;
		return 0;
	case PIC_MSG_PEER_INFO:
		return pfe_msg_peer_info(msg, slot);
	case PIC_MSG_RESYNC:
		return pfe_resync_msg_handler(msg, slot, 0);
	case PIC_MSG_IPSEC_REPORT:
		// A missing hook is no error to the caller: the report is counted and dropped.
		if (pic_report_hooks.ipsec_report == nullptr) {
			pic_msg_counters.unreported++;
			return 0;
		}
		pic_msg_counters.ipsec_reports++;
		pic_report_hooks.ipsec_report(1, pfe_msg_body(msg), h->length);
		return 0;
	case PIC_MSG_MAC_INFO:
		if (pic_report_hooks.mac_info == nullptr) {
			pic_msg_counters.unreported++;
			return 0;
		}
		// This hook takes the whole message, header included, where the IPsec hook takes body and
		// length. Its result is dropped, so a failure in it still gives 0.
		pic_msg_counters.mac_infos++;
		(void)pic_report_hooks.mac_info(msg);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int l2tp_pic_msg_handler(const uint8_t *msg, int)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->type != IPC_MSG_TYPE_L2TP || h->subtype != L2TP_MSG_ASYNC)
		return EOPNOTSUPP;
	// The head must be inside the body before its two fields are decoded.
	if (h->length < sizeof(struct l2tp_async_head)) {
		pic_msg_counters.refused++;
		log(LOG_ERR, "Invalid length in the async message from l2tp ASP\n");
		return EINVAL;
	}
	const auto *head = reinterpret_cast<const struct l2tp_async_head *>(pfe_msg_body(msg));
	uint16_t version = be16dec(&head->version), plen = be16dec(&head->payload_len);
	const uint8_t *payload = pfe_msg_body(msg) + sizeof(*head);
	uint8_t major = (uint8_t)(version >> 8), minor = (uint8_t)version;
	// An exact match, not a minimum: 0.2 is refused just like 1.0.
	if (major != 0 || minor != 1) {
		log(LOG_ERR, "Version mismatch in the for async message fron ASP expected: %d:%d, received %d:%d", 0, 1,
		    major, minor);
		pic_msg_counters.refused++;
		return EINVAL;
	}
	// A long report has a fixed size; any other is its payload and the head.
	bool is_long = h->length > sizeof(*head) + L2TP_KIND_AT && payload[L2TP_KIND_AT] == L2TP_KIND_LONG;
	// The kind byte is at payload offset 6, which is body byte 10, so it is read only when the
	// body has at least 11 bytes. A shorter body counts as not long and must then match its
	// payload length exactly: plen 5 needs a length of 9.
	if (is_long ? h->length != L2TP_ASYNC_LONG_LEN : h->length != (uint32_t)plen + sizeof(*head)) {
		log(LOG_ERR, is_long ? "Invalid length in the async message from l2tp ASP"
		                     : "Invalid length in the async message from l2tp ASP\n");
		pic_msg_counters.refused++;
		return EINVAL;
	}
	// The payload goes on whole only when the body holds it.
	if ((uint32_t)plen + sizeof(*head) > h->length) {
		// Only a long report can get here, because its fixed size was checked without looking at
		// plen; for other reports the test above already proved the two equal.
		pic_msg_counters.refused++;
		return EINVAL;
	}
	if (pic_report_hooks.l2tp_report == nullptr) {
		pic_msg_counters.unreported++;
		return 0;
	}
	pic_msg_counters.l2tp_reports++;
	// The length passed is plen, so bytes of a long report beyond its stated payload are not
	// offered to the hook.
	pic_report_hooks.l2tp_report(1, payload, plen);
	return 0;
}

int async_opaque_msg_handler(const uint8_t *msg, int slot)
{
	if (msg == nullptr) {
		log(LOG_ERR, "async_opaque_msg_handler: msg is NULL\n");
		return EINVAL;
	}
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->type != IPC_MSG_TYPE_ASYNC_OPAQUE) {
		log(LOG_ERR, "async_opaque_msg_handler: bad msg type %d\n", h->type);
		return EOPNOTSUPP;
	}
	// Replies and reports part here: a reply goes on as the whole message with its slot, and its
	// hook's result becomes the answer; a report goes on as subtype, body and length, and the
	// answer is 0.
	if (async_is_reply(h->subtype)) {
		if (pic_report_hooks.async_opaque_reply == nullptr) {
			pic_msg_counters.unreported++;
			return 0;
		}
		pic_msg_counters.async_replies++;
		return pic_report_hooks.async_opaque_reply(msg, slot);
	}
	if (pic_report_hooks.async_opaque_report == nullptr) {
		pic_msg_counters.unreported++;
		return 0;
	}
	pic_msg_counters.async_reports++;
	pic_report_hooks.async_opaque_report(1, h->subtype, pfe_msg_body(msg), h->length);
	return 0;
}

// ---- The PIC update vector ----

int pic_msg_peer_ack(struct pfe_peer_t *peer, uint32_t handle, uint32_t high, uint32_t seq, uint32_t extra)
{
	// A peer that does not need the message counts as success, so the calling slots log it and
	// answer 1 just as after a real send.
	if (!peer_need_send(peer, IPC_MSG_TYPE_PIC, PIC_MSG_COMMIT, 255, 0, 0))
		return 0;
	auto *b = static_cast<struct pic_commit_msg *>(peer_build_ipc(peer, IPC_MSG_TYPE_PIC, PIC_MSG_COMMIT,
	    PIC_COMMIT_MSG_LEN));
	if (b == nullptr)
		return ENOMEM;
	// The handle is written twice, here and as the low half of a 64-bit pair. Both callers pass 0
	// for the high half, so cookie 7 goes out as handle 7, high 0, low 7.
	be32enc(&b->handle, handle);
	be32enc(&b->extra, extra);
	be32enc(&b->seq, seq);
	be32enc(&b->zero, 0);
	be32enc(&b->handle64_high, high);
	be32enc(&b->handle64_low, handle);
	return peer_send(peer, b);
}

namespace {

// Interface objects reach a card only as its peer type decides.
int pic_ifs_by_type(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, uint32_t kind, void *object)
{
	const struct peertype_ops *ops = peer->pfe_ops;
	// A peer type without the hook takes no interface objects, and the entry is answered as done.
	if (ops == nullptr || ops->ifs_hook == nullptr)
		return 1;
	int r = ops->ifs_hook(peer, op, ident, kind, object, 0);
	// The hook's 2 is folded into 1; its other results pass through unchanged.
	return r == 2 ? 1 : r;
}

int ifd_pic_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return pic_ifs_by_type(peer, op, ident, 0, object);
}
int ifl_pic_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return pic_ifs_by_type(peer, op, ident, 1, object);
}
int iff_pic_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return pic_ifs_by_type(peer, op, ident, 2, object);
}
int ifvp_pic_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return pic_ifs_by_type(peer, op, ident, IFS_TYPE_IFVP, object);
}
int ifvc_pic_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return pic_ifs_by_type(peer, op, ident, IFS_TYPE_IFVC, object);
}

// Addresses reach a card only on units the services driver takes them
// on: inet and inet6, never on the unit 16383.
int ifa_pic_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	if (op < 1 || op > 3 || object == nullptr)
		return 1;
	auto *r = reinterpret_cast<struct rts_ifa_ifstate *>(object);
	uint8_t af;
	uint32_t unit;
	const struct ifl_t *ifl = nullptr;
	// A delete reads family and index from the record's own saved copy, while add and change
	// follow the live address to its family and unit. On a delete ifl therefore stays null, and
	// pic_svcs_addr_ok is called with null.
	if (op == 3) {
		if (r->del == nullptr)
			return 1;
		af = r->del->af;
		unit = r->del->ifl_index;
	} else {
		struct ifa_t *ifa = rts_ifs_ifa(static_cast<struct rts_ifstate *>(object)->rts_ifs_ptr);
		struct iff_t *iff = ifa != nullptr ? ifa->ifa_iff : nullptr;
		ifl = iff != nullptr ? iff->iff_ifl : nullptr;
		// Catches a break anywhere in the chain, since a missing address or family also leaves ifl
		// null. Answering 1 skips the entry.
		if (ifl == nullptr) {
			log(LOG_ERR, "%s: no iff address/ifl for add/change\n", "ifa_pic_update");
			return 1;
		}
		af = iff->iff_af;
		unit = ifl->ifl_index;
	}
	// The pointer test must come first, as the next term calls through it. Families 2 and 28 are
	// inet and inet6.
	if (pic_svcs_addr_ok == nullptr || !pic_svcs_addr_ok(ifl) || unit == 0x3FFF || (af != 2 && af != 28))
		return 1;
	return ifa_pfe_update(peer, op, ident, object);
}

int commit_proposal_pic_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	// With markers enabled proposals are not acknowledged from here; a delete has nothing to
	// acknowledge either.
	if (ifs_marker_enabled || op == 3 || object == nullptr)
		return 1;
	struct rts_commit_proposal *cp = rts_cp(static_cast<struct rts_ifstate *>(object));
	if (!peer_cp_is_for(peer, cp))
		return 1;
	// Cards name the proposal by its cookie, never by a kernel address.
	int error = pic_msg_peer_ack(peer, cp->cookie, 0, cp->seq, 0);
	if (error == 0)
		rts_ifstate_log_consumer(client_number(peer), ident, "%s: op %d", "commit_proposal_pic_update", op);
	// The sense flips here: errno 0 becomes 1, and a failed build or send becomes 0.
	return error == 0 ? 1 : 0;
}

int marker_pic_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	// marker_ack_due decides from the peer, the op and the object; null means no acknowledgement
	// is owed, and the entry counts as done.
	struct rts_marker *m = marker_ack_due(peer, op, object, "marker_pic_update");
	if (m == nullptr)
		return 1;
	int error = pic_msg_peer_ack(peer, rts_marker_cookie(m), 0, m->seq, 0);
	if (error == 0)
		rts_ifstate_log_consumer(client_number(peer), ident, "%s: op %d", "marker_pic_update", 1);
	return error == 0 ? 1 : 0;
}

// Static storage starts zeroed, so a slot that nobody fills stays null.
peer_update_slot_t pic_peer_update_vector[PEER_UPDATE_NSLOTS];

} // namespace

void peer_update_pic_register(void)
{
	pic_peer_update_vector[IFS_TYPE_IFD] = ifd_pic_update;
	pic_peer_update_vector[IFS_TYPE_IFL] = ifl_pic_update;
	pic_peer_update_vector[IFS_TYPE_IFF] = iff_pic_update;
	pic_peer_update_vector[IFS_TYPE_IFA] = ifa_pic_update;
	pic_peer_update_vector[4] = rtb_pfe_update;
	pic_peer_update_vector[IFS_TYPE_ROUTE] = rt_pfe_prefix_update;
	pic_peer_update_vector[IFS_TYPE_NEXTHOP] = rt_pfe_nh_update;
	pic_peer_update_vector[IFS_TYPE_VLAN] = rt_pfe_vlan_update;
	pic_peer_update_vector[ANALYZER_PFE_IFS_TYPE] = analyzer_pfe_update;
	pic_peer_update_vector[IFS_TYPE_FMGRP] = fmgrp_pfe_update;
	pic_peer_update_vector[IFS_TYPE_STP] = stp_pfe_update;
	pic_peer_update_vector[IFS_TYPE_DFW] = dfw_pfe_update;
	pic_peer_update_vector[IFS_TYPE_IFVP] = ifvp_pic_update;
	pic_peer_update_vector[IFS_TYPE_IFVC] = ifvc_pic_update;
	pic_peer_update_vector[IFS_TYPE_COMMIT_PROPOSAL] = commit_proposal_pic_update;
	pic_peer_update_vector[IFS_TYPE_MARKER] = marker_pic_update;
	// These registrars write into the same table after the direct entries, so whichever write to a
	// slot comes last wins.
	cos_peer_update_register(pic_peer_update_vector);
	cp_peer_update_register(pic_peer_update_vector);
	l2tp_peer_update_register(pic_peer_update_vector);
	aggr_peer_update_register(pic_peer_update_vector);
	gencfg_peer_update_register(pic_peer_update_vector);
	pic_peer_update_vector[IFS_TYPE_MONITOR] = monitor_pfe_update;
	// Comes last, so that the table is complete when the peer class receives it.
	peer_update_vector_register(PFE_PEER_CLASS_PIC, pic_peer_update_vector);
}

int peer_pic_modevent(struct module *, int event, void *)
{
	switch (event) {
	case 0:
		peer_update_pic_register();
		return 0;
	case 1:
		// Unload is refused because nothing here takes back the registered table or the message
		// handlers, which would be left pointing into the module.
		printf("peer_pic module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t peer_pic_mod = {"peer_pic", peer_pic_modevent, nullptr};
DECLARE_MODULE(peer_pic, peer_pic_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);

static void peer_pic_load(void *)
{
	pfe_peer_msg_register(IPC_MSG_TYPE_PIC, pic_msg_handler);
	pfe_peer_msg_register(IPC_MSG_TYPE_L2TP, l2tp_pic_msg_handler);
	pfe_peer_msg_register(IPC_MSG_TYPE_ASYNC_OPAQUE, async_opaque_msg_handler);
}
// Runs at the same subsystem and order as the module above, so neither the handlers nor the update
// table may count on the other being registered first.
SYSINIT(peer_pic_msgs, SI_SUB_PSEUDO, SI_ORDER_ANY, peer_pic_load, nullptr);
