// What a relay group sends: each message of the group peer goes, on every
// connection that has members needing it, into a relay frame that names
// those members; consecutive messages for the same members share a frame
// until the flush. Also the relay messages of the kernel's own.
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t PFE_RELAYG_MBUF_LEADING_SPACE = 588;
// The largest message that may share a frame. With 2048-byte clusters that is 1460 bytes less the
// frame header, and a message of exactly this size fills the cluster to its end.
constexpr uint32_t RELAYG_COALESCE_MAX = MCLBYTES - PFE_RELAYG_MBUF_LEADING_SPACE - RELAY_FRAME_HDR_LEN;
constexpr uint32_t PRG_IPC_MAX = 2048;

// Writes the header for a frame of frame_len bytes, header included. The two lengths differ:
// length leaves out only the IPC header and so counts the mask and the outer header, while
// outer_length counts the messages alone. For 100 bytes of messages, outer_length is 100.
void put_frame_hdr(uint8_t *h, uint32_t frame_len, const uint8_t mask[8])
{
	auto *f = reinterpret_cast<struct relay_frame_hdr *>(h);
	be16enc(&f->type, IPC_MSG_TYPE_RELAY);
	be16enc(&f->subtype, RELAY_MSG_FORWARD);
	be16enc(&f->length, (uint16_t)(frame_len - PFE_IPC_HDR_LEN));
	f->flags = 0;
	f->status = 0;
	memcpy(f->mask, mask, sizeof(f->mask));
	be16enc(&f->outer_type, IPC_MSG_TYPE_HEADER);
	be16enc(&f->outer_zero, 0);
	be16enc(&f->outer_length, (uint16_t)(frame_len - RELAY_FRAME_HDR_LEN));
	be16enc(&f->outer_zero2, 0);
}

// Never sleeps: a socket without room gives an error instead. The socket code owns the mbuf from
// here even on failure, so callers must not free it afterwards.
int send_frame(struct socket *so, struct mbuf *m)
{
	return wsosend(so, nullptr, nullptr, m, nullptr, MSG_DONTWAIT, curthread);
}

} // namespace

// Sends the connection's pending frame. There must be one, or the kernel panics. Without a socket
// it returns 1 and leaves the frame pending. The result is 0 or 1, not an errno.
int peer_relay_flush_conn(struct prg_conn_info *conn)
{
	KASSERT(conn != nullptr, ("conn != NULL"));
	if (conn->prg_conn_socket == nullptr) {
		log(LOG_WARNING, "IPC send to conn 0x%x failed. Peer relay group connection socket is null",
		    conn->prg_conn_id);
		return 1;
	}
	struct mbuf *m = conn->prg_conn_ipc_mbuf;
	if (m == nullptr)
		panic("prg_conn_ipc_mbuf != NULL");
	uint32_t len = (uint32_t)m->m_len;
	// The header can only be written now, because its lengths depend on how many messages were
	// added. Until this point its space holds zeros.
	put_frame_hdr(mtod(m, uint8_t *), len, conn->prg_conn_ipc_mask);
	m->m_pkthdr.len = (int)len;
	// The pending state is reset before the send, so a frame that fails to go out is dropped and
	// the next message starts a new one.
	conn->prg_conn_ipc_mbuf = nullptr;
	bzero(conn->prg_conn_ipc_mask, sizeof(conn->prg_conn_ipc_mask));
	int error = send_frame(conn->prg_conn_socket, m);
	if (error != 0) {
		log(LOG_ERR, "IPC send to conn 0x%x failed, err=%d\n", conn->prg_conn_id, error);
		return 1;
	}
	return 0;
}

// Flushes each connection that has a frame pending. The return value is that of the last one
// flushed, so if the first fails and the second succeeds it is 0; the failure still shows in
// send_failures.
int peer_flush_relayg(struct pfe_peer_t *peer)
{
	struct peer_relayg *g = peer != nullptr ? peer->pfe_prg_relayg : nullptr;
	int last = 0;
	if (g == nullptr)
		return 0;
	for (struct prg_conn_info &c : g->prg_conn_info) {
		if (c.prg_conn_ipc_mbuf == nullptr)
			continue;
		last = peer_relay_flush_conn(&c);
		if (last != 0)
			peer->pfe_cnt.send_failures++;
	}
	return last;
}

// Offers one message to each connection of the group. A small one is copied into the pending frame
// and waits for a flush. A large one gets a frame of its own, and those frames are sent only after
// all have been built. Send failures are logged and counted but still return 0; errors returned
// mean a missing group or a lack of mbufs.
int peer_relayg_send_msg(struct pfe_peer_t *peer, const struct peer_relay_prefix *pre, const uint8_t *msg, uint32_t len,
    uint16_t type, uint16_t subtype, bool one_buffer)
{
	struct peer_relayg *g = peer->pfe_prg_relayg;
	if (g == nullptr)
		return EINVAL;
	if (len == 0) {
		peer->pfe_cnt.relay_no_member++;
		return 0;
	}
	bool coalescible = one_buffer && len <= RELAYG_COALESCE_MAX;
	struct mbuf *kept[RELAYG_MAX_CONNS] = {};
	int error = 0;
	for (uint32_t k = 0; k < RELAYG_MAX_CONNS && error == 0; k++) {
		struct prg_conn_info *c = &g->prg_conn_info[k];
		if (c->prg_conn_socket == nullptr)
			continue;
		uint8_t mask[8];
		if (!peer_relayg_conn_member_mask(g, k, pre, type, subtype, mask)) {
			peer->pfe_cnt.relay_no_member++;
			continue;
		}
		struct mbuf *p = c->prg_conn_ipc_mbuf;
		// Sharing needs the same member mask, byte for byte, because a frame has one mask for all
		// its messages. Messages of 200 and 300 bytes for the same members leave the frame at its
		// header plus 500.
		if (coalescible && p != nullptr && memcmp(c->prg_conn_ipc_mask, mask, sizeof(mask)) == 0 &&
		    m_trailingspace(p) >= (int)len) {
			memcpy(mtod(p, uint8_t *) + p->m_len, msg, len);
			p->m_len += (int)len;
			peer->pfe_cnt.relay_coalesced++;
			continue;
		}
		// The older frame goes first even when the new message is a large one, otherwise the new
		// message would overtake it on this connection. A failed flush is counted and does not
		// stop the new message.
		if (p != nullptr && peer_relay_flush_conn(c) != 0)
			peer->pfe_cnt.send_failures++;
		struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
		if (m == nullptr) {
			error = ENOBUFS;
			break;
		}
		if (coalescible) {
			// Moving the data pointer keeps the leading space free ahead of the frame. The length
			// starts with the header included, so later messages are appended right behind the
			// first.
			m->m_data += PFE_RELAYG_MBUF_LEADING_SPACE;
			bzero(mtod(m, uint8_t *), RELAY_FRAME_HDR_LEN);
			memcpy(mtod(m, uint8_t *) + RELAY_FRAME_HDR_LEN, msg, len);
			m->m_len = (int)(RELAY_FRAME_HDR_LEN + len);
			c->prg_conn_ipc_mbuf = m;
			memcpy(c->prg_conn_ipc_mask, mask, sizeof(mask));
			continue;
		}
		uint8_t h[RELAY_FRAME_HDR_LEN];
		put_frame_hdr(h, RELAY_FRAME_HDR_LEN + len, mask);
		m->m_len = 0;
		// The size is final here, so the header is written at once. m_append adds mbufs as the
		// message needs them and returns 0 when it cannot get one; the partly built chain is then
		// freed.
		if (m_append(m, RELAY_FRAME_HDR_LEN, h) == 0 || m_append(m, (int)len, msg) == 0) {
			m_freem(m);
			error = ENOBUFS;
			break;
		}
		kept[k] = m;
	}
	if (error != 0) {
		peer->pfe_cnt.relay_nomem++;
		// Frames already built for earlier connections are thrown away, so a large message that
		// runs out of memory is sent on none. m_freem accepts the null entries.
		for (struct mbuf *m : kept)
			m_freem(m);
		return error;
	}
	for (uint32_t k = 0; k < RELAYG_MAX_CONNS; k++) {
		if (kept[k] == nullptr)
			continue;
		struct prg_conn_info *c = &g->prg_conn_info[k];
		// Without a socket the frame was never handed over, so it is freed here. After send_frame
		// it must not be.
		int e = c->prg_conn_socket != nullptr ? send_frame(c->prg_conn_socket, kept[k]) : ENOTCONN;
		if (c->prg_conn_socket == nullptr)
			m_freem(kept[k]);
		if (e != 0) {
			log(LOG_ERR, "peer_relay _send to conn 0x%x failed, err=%d\n", c->prg_conn_id, e);
			peer->pfe_cnt.send_failures++;
		}
	}
	return 0;
}

// ---- The kernel's own relay messages ----

struct mbuf *prg_alloc_ipc_mbuf(uint32_t body_len)
{
	// The body is rounded up to a multiple of four, so 13 bytes become 16. The limit applies to
	// the sum with the header.
	uint32_t total = ((body_len + 3) & ~3u) + PFE_IPC_HDR_LEN;
	if (total > PRG_IPC_MAX) {
		log(LOG_ERR, "%s: Can't allocate %d bytes (max %zu)\n", "prg_alloc_ipc_mbuf", (int)body_len,
		    (size_t)PRG_IPC_MAX);
		return nullptr;
	}
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr) {
		log(LOG_ERR, "%s: Could not allocate mbuf header\n", "prg_alloc_ipc_mbuf");
		return nullptr;
	}
	// A message too big for the header mbuf gets a cluster, which keeps it in one piece so
	// builders can write it through a single pointer. m_clget reports success only through the
	// M_EXT flag.
	if (total > (uint32_t)MHLEN) {
		m_clget(m, M_NOWAIT);
		if ((m->m_flags & M_EXT) == 0) {
			log(LOG_ERR, "%s: Could not allocate mbuf cluster\n", "prg_alloc_ipc_mbuf");
			m_freem(m);
			return nullptr;
		}
	}
	m->m_len = (int)total;
	m->m_pkthdr.len = (int)total;
	return m;
}

// Prepares a message in the given buffer, or in a new one when the pointer is null, and returns
// the start of its body. Header fields are left in host byte order because prg_socket_send
// converts them. The null return comes only from a failed allocation.
void *prg_build_ipc_in_mbuf(uint16_t type, uint16_t subtype, uint8_t marker, uint32_t body_len, struct mbuf **mp)
{
	if (*mp == nullptr && (*mp = prg_alloc_ipc_mbuf(body_len)) == nullptr)
		return nullptr;
	uint8_t *p = mtod(*mp, uint8_t *);
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(p);
	h->type = type;
	h->subtype = subtype;
	h->length = (uint16_t)((*mp)->m_len - (int)PFE_IPC_HDR_LEN);
	h->flags = marker;
	h->status = 0;
	// Clears the whole body, rounding included, so that fields a caller does not set go out as
	// zero rather than as old buffer contents.
	bzero(p + PFE_IPC_HDR_LEN, (size_t)(*mp)->m_len - PFE_IPC_HDR_LEN);
	return p + PFE_IPC_HDR_LEN;
}

// Converts the header to network order in place and sends it, so a message may pass through here
// only once. Type and subtype are saved first because the statistics need them after the buffer is
// gone. Without a connection tied to a group peer, nothing is counted.
int prg_socket_send(struct prg_conn_info *conn, struct socket *so, struct mbuf *m)
{
	auto *h = mtod(m, struct pfe_ipc_hdr *);
	uint16_t type = h->type, subtype = h->subtype;
	if ((uint32_t)h->length + PFE_IPC_HDR_LEN > PFE_MAX_IPC_SEND)
		panic("msg_length <= MAX_IPC_SEND((pfe_peer_t *) NULL)");
	uint8_t *w = mtod(m, uint8_t *);
	be16enc(w, type);
	be16enc(w + 2, subtype);
	be16enc(w + 4, h->length);
	int error = send_frame(so, m);
	if (error == 0 && conn != nullptr && conn->prg_conn_relayg != nullptr && conn->prg_conn_relayg->prg_peer != nullptr)
		pfe_ipc_stats_tx_increment(conn->prg_conn_relayg->prg_peer, type, subtype);
	return error;
}

// Takes ownership of the message in every case and frees it itself when the connection has no
// socket.
int prg_conn_send(struct prg_conn_info *conn, struct mbuf *m)
{
	if (conn->prg_conn_socket == nullptr) {
		m_freem(m);
		return ENOTCONN;
	}
	int error = prg_socket_send(conn, conn->prg_conn_socket, m);
	if (error != 0)
		log(LOG_ERR, "prg_conn_send failed (connection id %d), err=%d\n", (int)conn->prg_conn_id, error);
	return error;
}

int peer_relayg_send_group_form_done(struct socket *so)
{
	struct mbuf *m = nullptr;
	if (prg_build_ipc_in_mbuf(IPC_MSG_TYPE_RELAY, RELAY_MSG_GROUP_FORM_DONE, 1, 0, &m) == nullptr)
		return ENOBUFS;
	return prg_socket_send(nullptr, so, m);
}

// The restart message of a relay whose sequence number names nothing: a
// peer-control message in a frame for every member of the connection.
int peer_relayg_send_restart(struct pfe_peer_t *peer, struct prg_conn_info *conn)
{
	if (conn->prg_conn_socket == nullptr)
		return ENOTCONN;
	// Whatever was pending for the old session is of no use to the new one.
	m_freem(conn->prg_conn_ipc_mbuf);
	conn->prg_conn_ipc_mbuf = nullptr;
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (m == nullptr)
		return ENOBUFS;
	m->m_data += PFE_RELAYG_MBUF_LEADING_SPACE;
	uint8_t *p = mtod(m, uint8_t *);
	// Clears the frame header, the message header and the 12-byte body together. The body then
	// gets the type, the index and a single byte of 1; its last three bytes stay zero.
	bzero(p, RELAY_FRAME_HDR_LEN + PFE_IPC_HDR_LEN + 12);
	uint8_t *msg = p + RELAY_FRAME_HDR_LEN;
	be16enc(msg, IPC_MSG_TYPE_PEER_CTL);
	be16enc(msg + 2, PFE_MSG_RESYNC_ACK);
	be16enc(msg + 4, 12);
	msg[6] = IPC_FLAGS_ACK;
	be32enc(msg + 8, peer->pfe_type);
	be32enc(msg + 12, peer->pfe_index);
	msg[16] = 1;
	m->m_len = (int)(RELAY_FRAME_HDR_LEN + PFE_IPC_HDR_LEN + 12);
	// The message travels as the connection's pending frame, so the flush fills in the frame
	// header and mask. The slot was emptied above, so nothing is lost by storing it here.
	conn->prg_conn_ipc_mbuf = m;
	memset(conn->prg_conn_ipc_mask, 0x01, sizeof(conn->prg_conn_ipc_mask));
	return peer_relay_flush_conn(conn) == 0 ? 0 : EIO;
}

// The groups waiting for their relays (Valid) with connections of this
// instance down or online: a group entry for each such connection with a
// member, a member entry for each of its members. What does not fit the
// message's tables is left out (and logged).
int peer_relayg_send_group_info(struct socket *so, uint32_t rinst, uint16_t vks)
{
	struct mbuf *m = nullptr;
	auto *w = static_cast<struct relay_group_info_wire *>(
	    prg_build_ipc_in_mbuf(IPC_MSG_TYPE_RELAY, RELAY_MSG_GROUP_INFO, 1, sizeof(struct relay_group_info_wire), &m));
	if (w == nullptr)
		return ENOBUFS;
	uint32_t ng = 0, nm = 0, left_out = 0;
	uint32_t n = max_peer_listeners < max_listeners ? max_peer_listeners : max_listeners;
	static constexpr uint32_t types[] = {PFE_PEER_TYPE_PFE_RELAY, PFE_PEER_TYPE_PIC_RELAY};
	for (uint32_t type : types) {
		for (uint32_t i = 0; pfe_listeners != nullptr && i < n; i++) {
			struct pfe_peer_t *p = pfe_listeners[i];
			if (p == nullptr || p->pfe_type != type || p->pfe_vksid != vks || p->pfe_prg_relayg == nullptr)
				continue;
			if (p->pfe_mgmt_state != PFE_MGMT_VALID) {
				log(LOG_DEBUG, "%s: ignored for inst %d: peer_type %d, idx %d, state %d, VKS%d\n", __func__,
				    (int)rinst, (int)type, (int)p->pfe_index, (int)p->pfe_mgmt_state, vks);
				continue;
			}
			for (const struct prg_conn_info &c : p->pfe_prg_relayg->prg_conn_info) {
				if (c.prg_conn_state == PRG_CONN_FREE || peer_relayg_get_rinst_id(c.prg_conn_id) != rinst)
					continue;
				if (!peer_relayg_conn_in_use(&c)) {
					log(LOG_DEBUG, "%s: ignored for inst %d: peer_type %d, idx %d, conn-id 0x%x, conn_state %d, VKS%d\n",
					    __func__, (int)rinst, (int)type, (int)p->pfe_index, c.prg_conn_id, c.prg_conn_state, vks);
					continue;
				}
				// Remembered so that, after the member loop, it can be seen whether this
				// connection added any entries.
				uint32_t had = nm;
				for (const struct pfe_peer_t *mb : c.prg_conn_members) {
					if (mb == nullptr)
						continue;
					// A full group table also stops members, because an entry whose connection has
					// no group entry could not be placed.
					if (nm == RELAY_GROUP_INFO_MEMBERS || ng == RELAY_GROUP_INFO_GROUPS) {
						left_out++;
						continue;
					}
					struct relay_group_info_member *e = &w->members[nm++];
					be32enc(&e->peer_type, mb->pfe_type);
					be32enc(&e->peer_index, mb->pfe_index);
					be16enc(&e->member_idx, (uint16_t)mb->prg_conn_member_idx);
					be16enc(&e->conn_id, (uint16_t)c.prg_conn_id);
				}
				if (nm == had)
					continue;
				// There is always room here: with the group table full no member is added, and the
				// test above has already skipped the connection. If the member table fills halfway
				// through a connection, the group is still listed with the members that fitted.
				// Both kinds of entry carry the connection id, which links them.
				struct relay_group_info_group *e = &w->groups[ng++];
				be32enc(&e->cp_seq, pfe_peer_get_cp_seqno(p));
				be32enc(&e->cp_alt_seq, peer_relayg_get_cp_alt_seqno(p));
				be32enc(&e->cm_seq, pfe_peer_get_cm_seqno(p));
				be16enc(&e->conn_id, (uint16_t)c.prg_conn_id);
				be16enc(&e->peer_type, (uint16_t)type);
			}
		}
	}
	if (left_out != 0)
		log(LOG_ERR, "%s: %u members of instance %d do not fit the group information\n", __func__, left_out,
		    (int)rinst);
	// The counts are known only after the scan. They cover what was written to the tables, not
	// what was left out.
	w->ngroups = (uint8_t)ng;
	be16enc(&w->nmembers, (uint16_t)nm);
	be16enc(&w->vks, vks);
	return prg_socket_send(nullptr, so, m);
}
