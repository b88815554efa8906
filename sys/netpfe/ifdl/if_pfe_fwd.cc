// Messages an engine sent here that the master routing engine must handle,
// forwarded unchanged over the registered replication socket.
//
// Locks: Giant, like the rest of the interface download; the send only
// uses the socket layer.
#include "lib/libidl/idl_schema.h"
#include "schema/pfe_peer_net.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/malloc.h"
#include "sys/nettnp/rdp.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern int (*rt_pfe_forward_to_master)(const uint8_t *msg);

namespace {

constexpr int MT_PFEIPC = 25;

// The frame's outer header, network order like the inner one.
struct __attribute__((packed)) if_pfe_fwd_hdr {
	uint8_t type[2];      // 1
	uint8_t zero[2];
	uint8_t len[2];       // inner body + 8
	uint8_t pad[2];
};
static_assert(sizeof(struct if_pfe_fwd_hdr) == 8);
constexpr uint32_t FWD_HDRS = sizeof(struct if_pfe_fwd_hdr) + sizeof(struct pfe_ipc_hdr);

void count_failure(struct pfe_peer_t *peer)
{
	if (peer != nullptr)
		peer->pfe_cnt.fwd_failures++;
}

int forward(const char *who, struct pfe_peer_t *peer, struct pfe_ipc_hdr *h, const uint8_t *body)
{
	struct socket *so = replication_sock;
	if (so == nullptr) {
		log(LOG_ERR, "%s : No registered socket to forward packets to SCC\n", who);
		count_failure(peer);
		return EINVAL;
	}
	uint32_t blen = h->length;
	struct mbuf *top = m_getcl(M_NOWAIT, MT_PFEIPC, (int)M_PKTHDR);
	if (top == nullptr) {
		log(LOG_ERR, "%s: Could not allocate mbuf header\n", who);
		count_failure(peer);
		return ENOBUFS;
	}
	struct if_pfe_fwd_hdr outer = {};
	be16enc(outer.type, 1);
	be16enc(outer.len, (uint16_t)(blen + sizeof(struct pfe_ipc_hdr)));
	// The inner header goes in network order, in place as the caller gave it.
	be16enc(&h->type, h->type);
	be16enc(&h->subtype, h->subtype);
	be16enc(&h->length, (uint16_t)blen);
	uint8_t *p = mtod(top, uint8_t *);
	memcpy(p, &outer, sizeof(outer));
	memcpy(p + sizeof(outer), h, sizeof(*h));
	uint32_t first = blen < MCLBYTES - FWD_HDRS ? blen : MCLBYTES - FWD_HDRS;
	memcpy(p + FWD_HDRS, body, first);
	top->m_len = (int32_t)(FWD_HDRS + first);
	struct mbuf *last = top;
	for (uint32_t at = first; at < blen;) {
		struct mbuf *m = m_getcl(M_NOWAIT, MT_PFEIPC, 0);
		if (m == nullptr) {
			m_freem(top);
			log(LOG_ERR, "%s: failed to get buffers\n", who);
			count_failure(peer);
			return ENOBUFS;
		}
		uint32_t k = blen - at < MCLBYTES ? blen - at : MCLBYTES;
		memcpy(mtod(m, uint8_t *), body + at, k);
		m->m_len = (int32_t)k;
		last->m_next = m;
		last = m;
		at += k;
	}
	top->m_pkthdr.len = (int)(FWD_HDRS + blen);
	int error = wsosend(so, nullptr, nullptr, top, nullptr, MSG_DONTWAIT, curthread);
	if (error != 0) {
		log(LOG_ERR, "%s: sosend failed %d\n", who, error);
		count_failure(peer);
	}
	return error;
}

// The next-hop layer's forward: it hands over a message it built and
// frees afterwards, so the header may be converted in place.
// A copy of the message whose body is rec in TLV form (header copied,
// subtype and length its own), forwarded and freed; the log line `oom`
// when it cannot be made.
void forward_tlv(struct pfe_peer_t *peer, const struct pfe_ipc_hdr *h, uint16_t subtype, const idl_schema *s,
    const void *rec, const char *oom)
{
	uint32_t n = idl_tlv_encode(s, rec, nullptr, nullptr, 0);
	auto *copy = n != 0 && n < 0xffff ? static_cast<uint8_t *>(malloc(sizeof(*h) + n, M_TEMP, M_NOWAIT)) : nullptr;
	if (copy == nullptr || idl_tlv_encode(s, rec, nullptr, copy + sizeof(*h), n) != n) {
		if (copy != nullptr)
			free(copy, M_TEMP);
		log(LOG_WARNING, oom, "if_pfe_message_issu_forward_to_master");
		return;
	}
	auto *ch = reinterpret_cast<struct pfe_ipc_hdr *>(copy);
	*ch = *h;
	ch->subtype = subtype;
	ch->length = (uint16_t)n;
	(void)if_pfe_message_forward_to_master(peer, copy);
	free(copy, M_TEMP);
}

// A bulk report (IDR) forwarded in TLV form.
template <typename Rec>
void forward_bulk(struct pfe_peer_t *peer, const struct pfe_ipc_hdr *h, const uint8_t *body, const idl_schema *s,
    const char *bad, const char *oom)
{
	Rec rec = {};
	if (idl_idr_decode(s, &rec, body, h->length, kernel_idl_alloc, nullptr) <= 0) {
		idl_idr_release(s, &rec, kernel_idl_free, nullptr);
		log(LOG_WARNING, bad, "if_pfe_message_issu_forward_to_master");
		return;
	}
	forward_tlv(peer, h, h->subtype, s, &rec, oom);
	idl_idr_release(s, &rec, kernel_idl_free, nullptr);
}

int forward_hook(const uint8_t *msg)
{
	return if_pfe_message_forward_to_master(nullptr, const_cast<uint8_t *>(msg));
}

void if_pfe_fwd_init(void *) { rt_pfe_forward_to_master = forward_hook; }

} // namespace

int if_pfe_message_forward_to_master(struct pfe_peer_t *peer, uint8_t *message)
{
	if (message == nullptr)
		return EINVAL;
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(message);
	return forward("if_pfe_message_forward_to_master", peer, h, message + sizeof(*h));
}

void if_pfe_message_issu_forward_to_master(struct pfe_peer_t *peer, uint8_t *message)
{
	if (message == nullptr)
		return;
	const auto *h = reinterpret_cast<const struct pfe_ipc_hdr *>(message);
	const uint8_t *b = message + sizeof(*h);
	if (h->type == PFE_MSG_TYPE_NHDB && h->subtype == NH_MSG_RESOLVE_ADDR) {
		// The address's length is its prefix in bits; no more than the
		// body holds, nor than an address.
		constexpr uint32_t HDR = 12;
		const char *oom = "%s: NHDB_MSG_RESOLVE_ADDR_REQUEST_ISSU, out of memory\n";
		if (h->length < HDR) {
			log(LOG_WARNING, "%s: NHDB_MSG_RESOLVE_ADDR_REQUEST_ISSU, short request\n",
			    "if_pfe_message_issu_forward_to_master");
			return;
		}
		uint32_t bytes = (be16dec(b + 8) + 7u) / 8u;
		if (bytes > 16)
			bytes = 16;
		if (bytes > h->length - HDR)
			bytes = h->length - HDR;
		uint8_t addr[16];
		memcpy(addr, b + HDR, bytes);
		nhdb_msg_resolve_addr_request_issu_rec r = {};
		r.nh_index = be32dec(b);
		r.resolve_arg = be32dec(b + 4);
		r.aux_byte = b[10];
		r.address.len = bytes;
		if (bytes != 0 && !r.address.ptr.set(addr)) {
			log(LOG_WARNING, oom, "if_pfe_message_issu_forward_to_master");
			return;
		}
		forward_tlv(peer, h, NH_MSG_RESOLVE_ISSU, &idl_schema_nhdb_msg_resolve_addr_request_issu, &r, oom);
		return;
	}
	if (h->type == IPC_MSG_TYPE_IFM && h->subtype == 90) {
		forward_bulk<if_msg_ifd_bulk_mup_down_rec>(peer, h, b, &idl_schema_if_msg_ifd_bulk_mup_down,
		    "%s: IF_MSG_IFD_BULK_MUP_DOWN decode failed\n", "%s: IF_MSG_IFD_BULK_MUP_DOWN, out of memory\n");
		return;
	}
	if (h->type == IPC_MSG_TYPE_IFM && (h->subtype == 91 || h->subtype == 92)) {
		forward_bulk<if_msg_ifd_bulk_alarm_cmd_rec>(peer, h, b, &idl_schema_if_msg_ifd_bulk_alarm_cmd,
		    "%s: IF_MSG_IFD_BULK_ALARM_CLEAR/ASSERT decode failed\n",
		    "%s: IF_MSG_IFD_BULK_ALARM_CLEAR/ASSERT, out of memory\n");
		return;
	}
	(void)if_pfe_message_forward_to_master(peer, message);
}

int if_pfe_message_forward_to_scc(struct pfe_peer_t *peer, uint8_t *message)
{
	return if_pfe_message_forward_to_master(peer, message);
}

int if_pfe_message_forward_ipc_data_to_scc(struct pfe_peer_t *peer, uint8_t *body)
{
	return body != nullptr ? if_pfe_message_forward_to_master(peer, body - sizeof(struct pfe_ipc_hdr)) : EINVAL;
}

SYSINIT(if_pfe_fwd, SI_SUB_PSEUDO, SI_ORDER_ANY, if_pfe_fwd_init, nullptr);
