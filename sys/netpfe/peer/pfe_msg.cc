// Peer control messages (major type 10): the receiving dispatcher, the
// builders of what the kernel tells a peer about itself, the ksync slot
// and the resynchronisation request.
#include "schema/pfe_peer_net.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/peer/peer_win_rtt.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netpfe/pic/pic.h"
#include "sys/netpfe/stats/pfe_stats.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netrtsock/cfg/rtsock_ksync.h"

#include "sys/net/media/if_pppoe.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Receives type-10 control messages from a peer and builds the ones sent to it. Input enters at
// pfe_msg_handler, which picks a handler by subtype; the plain and encoded variants of a request
// meet in one handler. Output takes a body from ctl_build, is filled in big-endian order and ends
// in peer_send, with optional messages first asking whether the peer wants them. A
// resynchronisation request is the longest path: it finds the peer by slot, registers it as an
// ifstate client, moves it to the resync state and then sends what its class needs.
uint32_t qzv_cnh_pfe_type;      // the forwarding ASIC of this system (platform)
int (*modem_call_state_handler)(uint8_t op, int from, uint32_t value);
int (*pfe_peer_resync_hook)(struct pfe_peer_t *peer);   // Giant

static int link_state(const uint8_t *msg)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	// The value is decoded ahead of the switch, so a body under four bytes is refused even for
	// flags 1 and 2, which ignore it.
	if (h->length < 4)
		return EINVAL;
	uint32_t value = be32dec(pfe_msg_body(msg));
	// For this subtype the header's flags byte carries the operation code, not the acknowledgement
	// or TLV bits.
	switch (h->flags) {
	case 1: case 2:
		return 0;
	case 3: case 4:
		return pppoe_link_state_handler(h->flags, PPPOE_ACT_PFE, value);
	case 16: case 32: case 48: case 64:
		return modem_call_state_handler != nullptr ? modem_call_state_handler(h->flags, 1, value) : EOPNOTSUPP;
	default:
		return EOPNOTSUPP;
	}
}

int pfe_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	// Subtype numbers have meaning only within a major type, so this test must come before the
	// switch.
	if (h->type != IPC_MSG_TYPE_PEER_CTL)
		return EOPNOTSUPP;
	switch (h->subtype) {
	case PFE_MSG_PEER_INFO:
		return pfe_msg_peer_info(msg, slot);
	case PFE_MSG_PEER_INFO_CMD_IDL:
		return pfe_msg_peer_info_idl(msg, slot);
	case PFE_MSG_RESYNC_CMD:
		// The last argument tells the shared handler how to read the body: 0 for plain words, 1
		// for the encoded form.
		return pfe_resync_msg_handler(msg, slot, 0);
	case PFE_MSG_RESYNC_CMD_IDL:
		return pfe_resync_msg_handler(msg, slot, 1);
	case PFE_MSG_PEER_ACK:
		return rts_pfe_ack_handler(msg, slot, 0);
	case PFE_MSG_PEER_ACK_IDL:
		return rts_pfe_ack_handler(msg, slot, 1);
	case PFE_MSG_LINK_STATE:
		return link_state(msg);
	case PFE_MSG_RECEIVE_INFO:
		return pfe_msg_peer_receive_info(msg, slot);
	case PFE_MSG_FIB_READY:
		// Two words are read below, at offsets 0 and 4, so the body must hold at least eight
		// bytes.
		if (h->length < 8)
			return EINVAL;
		return pfe_fib_loc_handle_fib_ready(be32dec(pfe_msg_body(msg)), be32dec(pfe_msg_body(msg) + 4));
	default:
		// Statistics replies are recognised by a predicate, after the fixed subtypes; a subtype
		// with its own case above never reaches it.
		if (pfe_stats_is_reply(h->subtype))
			return pfe_stats_msg_handler(msg, slot);
		return EOPNOTSUPP;
	}
}

// Builds a type-10 message of `len` body bytes, or null.
static uint8_t *ctl_build(struct pfe_peer_t *peer, uint16_t subtype, uint32_t len)
{
	// The pointer returned is to the body; the header is reached through peer_ipc_hdr. The buffer
	// must end in peer_send or peer_release_ipc.
	return static_cast<uint8_t *>(peer_build_ipc(peer, IPC_MSG_TYPE_PEER_CTL, subtype, len));
}

// Callers return 0 when this is false, so a message the peer does not want counts as success, not
// as an error.
static bool wanted(struct pfe_peer_t *peer, uint16_t subtype)
{
	return peer_need_send(peer, IPC_MSG_TYPE_PEER_CTL, subtype, 255, 0, 0);
}

int pfe_msg_send_peer_info_reply(struct pfe_peer_t *peer)
{
	uint8_t *b = ctl_build(peer, PFE_MSG_PEER_INFO_REPLY, 4);
	if (b == nullptr)
		return ENOMEM;
	be32enc(b, qzv_cnh_pfe_type);
	return peer_send(peer, b);
}

// The 12-byte body holds the peer's recorded type at offset 0, its index at 4 and the one-byte
// value at 8. It goes out without asking whether the peer wants it.
int pfe_msg_resync_ack(struct pfe_peer_t *peer, uint8_t value)
{
	uint8_t *b = ctl_build(peer, PFE_MSG_RESYNC_ACK, 12);
	if (b == nullptr)
		return ENOMEM;
	be32enc(b, peer->pfe_type);
	be32enc(b + 4, peer->pfe_index);
	b[8] = value;
	return peer_send(peer, b);
}

// A message of two words, built only when the peer wants it.
static int send_two_words(struct pfe_peer_t *peer, uint16_t subtype, uint32_t w0, uint32_t w1)
{
	if (!wanted(peer, subtype))
		return 0;
	uint8_t *b = ctl_build(peer, subtype, 8);
	if (b == nullptr)
		return ENOMEM;
	be32enc(b, w0);
	be32enc(b + 4, w1);
	return peer_send(peer, b);
}

int pfe_msg_set_knob(struct pfe_peer_t *peer, uint32_t knob, uint32_t value)
{
	return send_two_words(peer, PFE_MSG_SET_KNOB, knob, value);
}

int pfe_msg_switchover_state(struct pfe_peer_t *peer, uint32_t state, uint32_t argument)
{
	return send_two_words(peer, PFE_MSG_SWITCHOVER_STATE, state, argument);
}

int pfe_msg_ifstate_record(struct pfe_peer_t *peer, uint32_t phase, uint32_t argument)
{
	// Peers that did not announce record acknowledgements get nothing, and the caller sees
	// success.
	if (!peer->pfe_ifs_record_acks)
		return 0;
	int error = send_two_words(peer, PFE_MSG_IFSTATE_RECORD, phase, argument);
	// Only a shortage of memory is reported to the caller; other send errors are turned into 0.
	return error == ENOMEM ? ENOMEM : 0;
}

// The low half of the handle is sent twice: alone in the first word, and again after the high
// half, so that bytes 16 to 23 read as one 64-bit value. With high 1 and low 2 the words are 2,
// extra, sequence, 0, 1, 2, and the last two give 0x100000002.
int pfe_msg_peer_ack(struct pfe_peer_t *peer, uint32_t handle_low, uint32_t handle_high, uint32_t sequence,
    uint32_t extra)
{
	if (!wanted(peer, PFE_MSG_PEER_ACK))
		return 0;
	uint8_t *b = ctl_build(peer, PFE_MSG_PEER_ACK, PFE_MSG_PEER_ACK_LEN);
	if (b == nullptr)
		return ENOMEM;
	be32enc(b, handle_low);
	be32enc(b + 4, extra);
	be32enc(b + 8, sequence);
	be32enc(b + 12, 0);
	be32enc(b + 16, handle_high);
	be32enc(b + 20, handle_low);
	return peer_send(peer, b);
}

// Encodes in two passes: the first, with a null buffer, yields the length to allocate, and the
// second writes the body.
int pfe_msg_peer_ack_idl(struct pfe_peer_t *peer, uint32_t handle_low, uint32_t handle_high, uint32_t sequence,
    uint32_t extra)
{
	pfe_msg_peer_ack_idl_rec r = {};
	r.cookie = handle_low;
	r.flags = extra;
	r.seq = sequence;
	// The cast must come before the shift, since a 32-bit value cannot be shifted by 32. High 1
	// and low 2 give 0x100000002.
	r.cookie64 = (uint64_t)handle_high << 32 | handle_low;
	// The form is chosen once and kept, so that measuring, writing and the header flag agree.
	bool tlv = pfe_idl_upgrade_window();
	uint32_t len = tlv ? tlv_encode_pfe_msg_peer_ack_idl_0(&r, nullptr, nullptr, 0)
	                   : idr_encode_pfe_msg_peer_ack_idl_0(&r, nullptr, 0);
	if (len == 0) {
		log(LOG_WARNING, "%s: Incorrect PFE_MSG_PEER_ACK_IDL encode length\n", __func__);
		return EINVAL;
	}
	if (!wanted(peer, PFE_MSG_PEER_ACK_IDL))
		return 0;
	uint8_t *b = ctl_build(peer, PFE_MSG_PEER_ACK_IDL, len);
	if (b == nullptr)
		return ENOMEM;
	uint32_t n = tlv ? tlv_encode_pfe_msg_peer_ack_idl_0(&r, nullptr, b, len) : idr_encode_pfe_msg_peer_ack_idl_0(&r, b, len);
	// A length other than the measured one means the body cannot be sent. The buffer is still
	// owned here, so it is released before returning.
	if (n != len) {
		log(LOG_WARNING, "%s: PFE_MSG_PEER_ACK_IDL encode failed\n", __func__);
		peer_release_ipc(peer, b);
		return EINVAL;
	}
	// The mark lets the receiver choose the TLV decoder even when it is not in an upgrade window
	// itself.
	if (tlv)
		peer_ipc_hdr(peer, b)->flags |= IPC_FLAGS_TLV;
	return peer_send(peer, b);
}

// The engine has the state up to this substructure once it acknowledges:
// its mark is cleared and the walk goes on (a non-zero answer would stop
// the walk with the mark kept, and the all-done would never come).
static int ksync_sub(void *cookie, struct rts_substruct_node *, int)
{
	peer_set_ack_required(static_cast<struct pfe_peer_t *>(cookie));
	return 0;
}

// Sends the engine nothing itself: it only walks the record's sub-records for this client, and
// answers 1 whether or not there was anything to walk.
int ksync_pfe_update(struct pfe_peer_t *peer, int, struct rts_ifstate_ident *, void *object)
{
	if (peer->pfe_ifclient != nullptr && object != nullptr)
		rts_ifstate_substruct_update(peer->pfe_ifclient, peer, static_cast<struct rts_ifstate *>(object), 16, ksync_sub);
	return 1;
}

// The backup routing engine gets the state as its mirroring daemon would
// send it, without the connect bit (its engines connect on its own say).
int ksync_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *)
{
	struct mbuf *list = nullptr;
	if (rts_ksyncmput((uint8_t)op, 0, &ksync_state, 0, 1, &list) != 0)
		return 0;
	return peer_send_idl(peer, list, 20, RE_MSG_KSYNC);
}

static void ksync_hooks_init(void *)
{
	ksync_peer_hooks.pfe_reset = if_pfe_reset;
	ksync_peer_hooks.pic_reset = if_pic_reset;
	ksync_peer_hooks.cp_enqueue = peer_cp_enqueue;
}
// Runs the function above during kernel start-up, so the ksync hooks are filled without an
// explicit call.
SYSINIT(ksync_hooks, SI_SUB_PSEUDO, SI_ORDER_ANY, ksync_hooks_init, nullptr);

int pfe_resync_msg_handler(const uint8_t *msg, int slot, int encoded)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	uint32_t type, index;
	if (encoded) {
		if (pfe_resync_idl_decode(pfe_msg_body(msg), h->length, pfe_idl_tlv_form(h), &type, &index) != 0) {
			log(LOG_WARNING, "%s: PFE_MSG_RESYNC_CMD_IDL decode failed\n", __func__);
			return EINVAL;
		}
	} else {
		if (h->length < 8) {
			log(LOG_WARNING, "%s: NULL resync_cmd\n", __func__);
			return EINVAL;
		}
		type = be32dec(pfe_msg_body(msg));
		index = be32dec(pfe_msg_body(msg) + 4);
	}
	// The peer is found by the slot the message came in on. The type and index from the body serve
	// only the log line and the capability test below.
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	if (peer == nullptr) {
		log(LOG_ERR, "PFE: Resync for peer, invalid type(%d) or index(%d)\n", (int)type, (int)index);
		return ENOENT;
	}
	// Shared by the deferred registration and the ordinary one; at most one of them runs per
	// request.
	auto register_client = [&]() {
		int error = peer_register_as_ifclient(peer);
		if (error != 0)
			log(LOG_ERR, "%s: peer (type %d, index %d) failed to register as ifstate client\n", __func__,
			    (int)peer->pfe_type, (int)peer->pfe_index);
		return error;
	};
	// A registration deferred at identification is completed whatever the
	// type asks of a resync.
	bool registered = false;
	if (peer->pfe_needs_register) {
		if (int error = register_client(); error != 0)
			return error;
		log(LOG_INFO, "%s: peer (index %d, type %d) registiered with ifstate\n", __func__, (int)peer->pfe_index,
		    (int)peer->pfe_type);
		// Cleared only after success, so a failed registration is tried again at the next request.
		peer->pfe_needs_register = 0;
		registered = true;
	}
	// A type with its own resync handler takes over here, after any deferred registration; none of
	// the steps below run for it.
	if (peer->pfe_ops != nullptr && peer->pfe_ops->resync != nullptr)
		return peer->pfe_ops->resync(msg, peer);
	if (!peertype_is_capab(type, PEERTYPE_CAP_EXPLICIT_RESYNC))
		return 0;
	// A resync replays the whole chain: the client starts again at the head.
	if (!registered) {
		if (int error = register_client(); error != 0)
			return error;
	}
	// A closed peer stays closed: its timeout, start time and state are left alone, although it
	// has been registered by now.
	if (peer->pfe_mgmt_state == PFE_MGMT_CLOSED)
		return 0;
	pfe_peer_clear_timeout(peer);
	peer->pfe_resync_start = (uint32_t)ticks;
	pfe_peer_update_mgmt_state(peer, PFE_MGMT_RESYNC);
	pfe_simulated_tcpconnloss_timer(peer);
	// The three messages go out in order and the first failure skips the rest. It is only logged,
	// and the resync continues.
	if (peer->pfe_class == PFE_PEER_CLASS_RE && !pfe_idl_upgrade_window()) {
		int error = re_msg_rts_version_info(peer);
		if (error == 0)
			error = re_msg_ipc_version_info(peer);
		if (error == 0)
			error = re_msg_re_personality(peer);
		if (error != 0)
			log(LOG_WARNING, "%s: versions for peer (type %u, index %u) not sent: %d\n", __func__,
			    (unsigned)peer->pfe_type, (unsigned)peer->pfe_index, error);
	}
	if (qzv_product_type == 15 && peer_is_slave(peer)) {
		if (int e = pfe_msg_send_peer_info_reply(peer); e != 0) {
			log(LOG_ERR, "PFE: Failed to send message to slave: error %d\n", e);
			// The reason is recorded before the peer is marked for closing. Its state is already
			// resync at this point.
			peer->pfe_close_reason = PFE_CLOSE_SEND_FAILED;
			pfe_peer_mark_close(peer);
			return e;
		}
	}
	// A hook error closes the engine and is returned, unlike a FIB localisation failure below,
	// which is logged while the request still returns 0.
	if (peer->pfe_class == PFE_PEER_CLASS_PFE && pfe_peer_resync_hook != nullptr) {
		int e = pfe_peer_resync_hook(peer);
		if (e != 0) {
			pfe_peer_mark_close(peer);
			return e;
		}
	}
	if (peer->pfe_class == PFE_PEER_CLASS_PFE && pfe_fib_loc_handle_resync_request(peer) != 0)
		log(LOG_ERR, "PFE: Resync for peer (type %u, index %u) failed to process FIB localization\n",
		    (unsigned)peer->pfe_type, (unsigned)peer->pfe_index);
	return 0;
}
