// The encoded forms of the peer-control bodies: peer information (subtype
// 34), acknowledgements (32) and resynchronisation requests (31). Their
// fields are those of the plain forms; only the framing differs.
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "schema/pfe_peer_net.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Selects the wire form of encoded control bodies and turns received ones into the plain
// structures used elsewhere. The form comes from the header flag or the upgrade state, and each
// body decoder passes it to decode(), which runs the matching codec against a schema. Results are
// copied out only after a successful decode, so a refused body leaves the caller's output
// untouched. Peer information goes one step further and is handed to the shared post-decode
// routine.
bool pfe_idl_upgrade_window(void)
{
	if (qzv_kernel_caps[QZV_CAP_MASTER] == 0)
		return false;
	if (qzv_kernel_caps[QZV_CAP_PBACKUP] != 0 && nmchassis_cluster_is_enabled())
		return false;
	// Both bounds are inside the window: 49 and 191 qualify, 48 and 192 do not.
	return qzv_issu_state >= 49 && qzv_issu_state <= 191;
}

bool pfe_idl_tlv_form(const struct pfe_ipc_hdr *h)
{
	// The TLV bit is separate from the acknowledgement values: 0x21 marked as TLV becomes 0x31,
	// and testing it with 0x10 is then non-zero.
	return (h->flags & IPC_FLAGS_TLV) != 0 || pfe_idl_upgrade_window();
}

// These bodies own no variable parts: the decoders never allocate.
static int decode(const idl_schema *s, void *rec, const uint8_t *body, uint32_t len, bool tlv)
{
	int32_t r = tlv ? idl_tlv_decode(s, rec, nullptr, body, len, nullptr, nullptr)
	                : idl_idr_decode(s, rec, body, len, nullptr, nullptr);
	// Only a positive codec result is success; zero counts as a refusal too.
	return r > 0 ? 0 : EINVAL;
}

int pfe_peer_info_idl_decode(const uint8_t *body, uint32_t len, bool tlv, struct pfe_peer_info *info)
{
	// M_NOWAIT means the allocation may fail instead of sleeping, so callers must expect ENOMEM
	// besides EINVAL.
	auto *r = static_cast<pfe_msg_peer_info_cmd_idl_rec *>(malloc(sizeof(pfe_msg_peer_info_cmd_idl_rec), M_TEMP,
	    M_NOWAIT));
	if (r == nullptr)
		return ENOMEM;
	int error = decode(&idl_schema_pfe_msg_peer_info_cmd_idl, r, body, len, tlv);
	if (error == 0) {
		info->uptime_ms = r->uptime_ms;
		info->data1 = r->report_word1;
		info->data2 = r->report_word2;
		info->type = r->peer_type;
		info->index = r->peer_index;
		info->slot = r->slot;
		info->pclass = r->peer_class;
		info->record_acks = r->switchover_capable;
		info->reconnect_seq = r->reconnect_seq;
		info->unused = r->info_word;
		info->compressed_ack = r->compressed_ack;
		info->pic_peer = r->pic_op;
		info->vksid = r->peer_vksid;
		info->netif_arg = r->netif_id;
		info->flags = r->flags;
		info->rcv.pfe_ifs_types = r->rcv_info.ifs_interests;
		info->rcv.pfe_slot_mask = r->rcv_info.member_mask;
		// The copies below take their size from the destination, so a table that changes on one
		// side only must stop the build.
		static_assert(sizeof(info->rcv.pfe_rcv_modes) == sizeof(r->rcv_info.stype_rows));
		static_assert(sizeof(info->rcv.pfe_rcv_modes_ifm) == sizeof(r->rcv_info.ifm_stypes));
		bcopy(r->rcv_info.stype_rows, info->rcv.pfe_rcv_modes, sizeof(info->rcv.pfe_rcv_modes));
		bcopy(r->rcv_info.ifm_stypes, info->rcv.pfe_rcv_modes_ifm, sizeof(info->rcv.pfe_rcv_modes_ifm));
		// The encoded record supplies nothing for this field, and the caller's buffer is not
		// zeroed, so it is set here.
		info->rcv.reserved = 0;
	}
	free(r, M_TEMP);
	return error;
}

int pfe_peer_ack_idl_decode(const uint8_t *body, uint32_t len, bool tlv, struct pfe_peer_ack_values *out)
{
	pfe_msg_peer_ack_idl_rec r;
	if (decode(&idl_schema_pfe_msg_peer_ack_idl, &r, body, len, tlv) != 0)
		return EINVAL;
	*out = { r.cookie, r.flags, r.seq, r.cookie64 };
	return 0;
}

int pfe_resync_idl_decode(const uint8_t *body, uint32_t len, bool tlv, uint32_t *type, uint32_t *index)
{
	pfe_msg_resync_cmd_idl_rec r;
	if (decode(&idl_schema_pfe_msg_resync_cmd_idl, &r, body, len, tlv) != 0)
		return EINVAL;
	*type = r.peer_type;
	*index = r.peer_index;
	return 0;
}

int pfe_msg_peer_info_idl(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	auto *info = static_cast<struct pfe_peer_info *>(malloc(sizeof(struct pfe_peer_info), M_TEMP, M_NOWAIT));
	if (info == nullptr)
		return ENOMEM;
	int error = pfe_peer_info_idl_decode(pfe_msg_body(msg), h->length, pfe_idl_tlv_form(h), info);
	// Running out of memory is not logged as a decode failure, because the body was never
	// examined.
	if (error == EINVAL)
		log(LOG_WARNING, "%s: PFE_MSG_PEER_INFO_CMD_IDL decode failed\n", __func__);
	if (error == 0)
		error = pfe_msg_peer_info_post_decode(info, slot, 0);
	// The structure is freed whatever the outcome, so the post-decode routine may use it only
	// during the call.
	free(info, M_TEMP);
	return error;
}
