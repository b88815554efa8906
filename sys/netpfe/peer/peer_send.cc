// Send buffers: each peer has one open output record (outer header, then
// messages back to back), written when the next message would not fit, on
// an explicit flush, or by the 20 ms flush timer. Messages to the other
// routing engine larger than one record are cut into fragments.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/time.h"
#include "sys/sys/systm.h"

SYSCTL_DECL(_net_pfe);

static constexpr int MT_PFEIPC = 25;
static constexpr uint32_t OUTBUF_FIRST_LIMIT = MCLBYTES - PEER_OUTBUF_HEADROOM;   // 1464

static uint32_t outbuf_used(const struct pfe_peer_t *peer) { return (uint32_t)peer->pfe_outbuf->m_len; }

static bool outbuf_chained(const struct pfe_peer_t *peer) { return peer->pfe_outbuf->m_next.get() != nullptr; }

void peer_free_outbuf(struct pfe_peer_t *peer)
{
	m_freem(peer->pfe_outbuf);
	peer->pfe_outbuf = nullptr;
	peer->pfe_outbuf_start = peer->pfe_outbuf_limit = nullptr;
}

// The header mbuf and its cluster each pass their own load throttle.
static struct mbuf *outbuf_mbuf(int flags)
{
	struct mbuf *m = m_get_flags(M_NOWAIT, MT_PFEIPC, flags);
	if (m == nullptr)
		return nullptr;
	m_clget(m, M_NOWAIT);
	if ((m->m_flags & M_EXT) == 0) {
		m_free(m);
		return nullptr;
	}
	return m;
}

int peer_alloc_buffer(struct pfe_peer_t *peer)
{
	struct mbuf *m = outbuf_mbuf((int)M_PKTHDR);
	if (m == nullptr)
		return 0;
	char *start = mtod(m, char *);
	peer->pfe_outbuf = m;
	peer->pfe_outbuf_start = start;
	peer->pfe_outbuf_limit = start + OUTBUF_FIRST_LIMIT;
	// The outer header is completed when the record is written.
	bzero(start, PFE_IPC_FRAME_HDR_LEN);
	m->m_len = PFE_IPC_FRAME_HDR_LEN;
	return 1;
}

// Copies into the open record, chaining clusters when the first is full.
static int outbuf_append(struct pfe_peer_t *peer, const uint8_t *src, uint32_t n)
{
	struct mbuf *first = peer->pfe_outbuf;
	uint32_t room = (uint32_t)(peer->pfe_outbuf_limit - peer->pfe_outbuf_start) - outbuf_used(peer);
	if (!outbuf_chained(peer) && room > 0) {
		uint32_t k = n < room ? n : room;
		bcopy(src, peer->pfe_outbuf_start + first->m_len, k);
		first->m_len += (int32_t)k;
		src += k;
		n -= k;
	}
	struct mbuf *last = first;
	while (last->m_next.get() != nullptr)
		last = last->m_next.get();
	while (n > 0) {
		if (last != first && last->m_len < MCLBYTES) {
			uint32_t k = (uint32_t)(MCLBYTES - last->m_len);
			k = n < k ? n : k;
			bcopy(src, mtod(last, char *) + last->m_len, k);
			last->m_len += (int32_t)k;
			src += k;
			n -= k;
			continue;
		}
		struct mbuf *m = outbuf_mbuf(0);
		if (m == nullptr) {
			peer_flusher_untimeout(peer);
			peer_free_outbuf(peer);
			log(LOG_ERR, "%s: failed to get buffers!\n", "peer_send_ipc");
			return ENOBUFS;
		}
		m->m_len = 0;
		last->m_next = m;
		last = m;
	}
	return 0;
}

static void arm_flusher(struct pfe_peer_t *peer)
{
	if (peer->pfe_flush_armed)
		return;
	int t = hz * 20 / 1000;
	callout_reset(&peer->pfe_flush_timeout, t > 0 ? t : 1, peer_flusher, peer);
	peer->pfe_flush_armed = 1;
}

static int open_buffer(struct pfe_peer_t *peer, uint32_t n)
{
	if (peer->pfe_outbuf == nullptr && !peer_alloc_buffer(peer))
		return ENOBUFS;
	if (n > OUTBUF_FIRST_LIMIT - PFE_IPC_FRAME_HDR_LEN)
		peer->pfe_outbuf_limit = peer->pfe_outbuf_start + MCLBYTES;
	return 0;
}

int peer_send_ipc(struct pfe_peer_t *peer, void *header, uint32_t length)
{
	if (peer->pfe_outbuf != nullptr &&
	    (outbuf_chained(peer) || peer->pfe_outbuf_start + outbuf_used(peer) + length > peer->pfe_outbuf_limit))
		peer_flush(peer);
	int error = open_buffer(peer, length);
	if (error != 0)
		return error;
	uint32_t max = pfe_max_ipc_send(peer);
	const uint8_t *src = static_cast<const uint8_t *>(header);
	if (peer->pfe_class != PFE_PEER_CLASS_RE) {
		if (length > max)
			panic("peer->pfe_class == PFE_PEER_CLASS_RE");
		if ((error = outbuf_append(peer, src, length)) != 0)
			return error;
		arm_flusher(peer);
		return 0;
	}
	// The 24-byte header: the inner part is already in wire order.
	const auto *rh = static_cast<const struct re_ipc_hdr *>(header);
	uint32_t total = rh->total;
	uint32_t body_left = length - RE_IPC_HDR_LEN;
	const uint8_t *body = src + RE_IPC_HDR_LEN;
	uint32_t n = length < max ? length : max;
	uint8_t h[RE_IPC_HDR_LEN];
	bcopy(src, h, PFE_IPC_HDR_LEN);
	bool whole = length <= max;
	be16enc(h + 8, rh->format);
	be16enc(h + 10, whole ? rh->more : (uint16_t)1);
	be32enc(h + 12, total);
	be32enc(h + 16, whole ? rh->frag_len : n - RE_IPC_HDR_LEN);
	be32enc(h + 20, whole ? rh->offset : 0);
	if (!whole)
		be16enc(h + 4, (uint16_t)(n - PFE_IPC_HDR_LEN));
	uint32_t sent = 0;
	for (;;) {
		uint32_t chunk = n - RE_IPC_HDR_LEN;
		if ((error = outbuf_append(peer, h, RE_IPC_HDR_LEN)) != 0 ||
		    (error = outbuf_append(peer, body + sent, chunk)) != 0)
			return error;
		sent += chunk;
		body_left -= chunk;
		if (body_left == 0)
			break;
		if (total == 0)
			panic("tot_len");
		peer_flush(peer);
		n = body_left + RE_IPC_HDR_LEN < max ? body_left + RE_IPC_HDR_LEN : max;
		if ((error = open_buffer(peer, n)) != 0)
			return error;
		be16enc(h + 4, (uint16_t)(n - PFE_IPC_HDR_LEN));
		be16enc(h + 10, body_left > max - RE_IPC_HDR_LEN ? 1 : 0);
		be32enc(h + 16, n - RE_IPC_HDR_LEN);
		be32enc(h + 20, sent);
	}
	arm_flusher(peer);
	return 0;
}

// A group's frames are written by its proxy when it goes idle; what is
// sent from elsewhere is written by the flush timer at the latest.
static int relayg_send(struct pfe_peer_t *group, const struct peer_relay_prefix *pre, const uint8_t *msg,
    uint32_t len, uint16_t type, uint16_t subtype)
{
	int error = peer_relayg_send_msg(group, pre, msg, len, type, subtype);
	if (error == 0)
		arm_flusher(group);
	return error;
}

static int relayg_member_send(struct pfe_peer_t *member, const struct peer_relay_prefix *pre, const uint8_t *msg,
    uint32_t len, uint16_t type, uint16_t subtype)
{
	struct pfe_peer_t *group = peer_relayg_from_member(member);
	if (group == nullptr)
		panic("peer != NULL");
	if (pre == nullptr || !if_pfe_state_active(group))
		return 0;
	peer_relayg_filter_start(member->pfe_type, group, nullptr, member->pfe_index);
	int error = relayg_send(group, pre, msg, len, type, subtype);
	peer_relayg_filter_end(group);
	return error;
}

int peer_send(struct pfe_peer_t *peer, void *body)
{
	if (body == nullptr)
		return 0;
	struct pfe_ipc_hdr *h = peer_ipc_hdr(peer, body);
	bool re = peer != nullptr && peer->pfe_class == PFE_PEER_CLASS_RE;
	// A routing-engine message goes out without its body's padding.
	uint32_t len = re ? reinterpret_cast<struct re_ipc_hdr *>(h)->total + RE_IPC_HDR_LEN
	                  : h->length + PFE_IPC_HDR_LEN;
	if (!re && len > pfe_max_ipc_send(peer))
		panic("msg_length <= MAX_IPC_SEND(peer)");
	uint16_t type = h->type, subtype = h->subtype;
	uint8_t *w = reinterpret_cast<uint8_t *>(h);
	be16enc(w, h->type);
	be16enc(w + 2, h->subtype);
	be16enc(w + 4, h->length);
	int error = 0;
	if (peer != nullptr && if_pfe_state_active(peer)) {
		// A group's messages go straight to the connections whose members
		// need them, as the message's relay prefix says; a member's go
		// through its group to that member alone.
		if (peer_is_relayg(peer))
			error = relayg_send(peer, peer_relay_prefix_of(body), w, len, type, subtype);
		else if (peer_is_relayg_member(peer))
			error = relayg_member_send(peer, peer_relay_prefix_of(body), w, len, type, subtype);
		else
			error = peer_send_ipc(peer, h, len);
		if (error == 0) {
			pfe_ipc_stats_tx_increment(peer, type, subtype);
			if (peer->pfe_mgmt_state == PFE_MGMT_RESYNC)
				peer->pfe_cnt.bytes_resync += len;
			else
				peer->pfe_cnt.bytes_online += len;
		}
	}
	peer_release_ipc(peer, body);
	return error;
}

void peer_real_flush_send(struct pfe_peer_t *peer)
{
	struct mbuf *m = peer->pfe_outbuf;
	if (m == nullptr)
		return;
	int total = m_length(m, nullptr);
	m->m_pkthdr.len = total;
	auto *o = reinterpret_cast<struct pfe_ipc_frame_hdr *>(peer->pfe_outbuf_start);
	be16enc(o->type, IPC_MSG_TYPE_HEADER);
	be16enc(o->subtype, 0);
	be16enc(o->length, (uint16_t)(total - (int)PFE_IPC_FRAME_HDR_LEN));
	o->flags = o->status = 0;
	peer->pfe_outbuf = nullptr;
	peer->pfe_outbuf_start = peer->pfe_outbuf_limit = nullptr;
	int error;
	if (peer->pfe_so != nullptr)
		error = wsosend(peer->pfe_so, nullptr, nullptr, m, nullptr, MSG_DONTWAIT, curthread);
	else if (peer->pfe_xmit != nullptr)
		error = peer->pfe_xmit(peer, m);
	else {
		m_freem(m);
		error = ENOTCONN;
	}
	peer->pfe_cnt.bufs_written++;
	if (error != 0) {
		if (error == EAGAIN)
			peer->pfe_cnt.send_eagain++;
		peer->pfe_cnt.send_failures++;
		log(LOG_ERR, "pfe_send_failed(index %d, type %d), err=%d\n", (int)peer->pfe_index, (int)peer->pfe_type,
		    error);
	}
}

void peer_real_flush(struct pfe_peer_t *peer)
{
	if (peer_is_relayg(peer)) {
		(void)peer_flush_relayg(peer);
		peer->pfe_cnt.bufs_written++;
		return;
	}
	peer_real_flush_send(peer);
}

int peer_flush(struct pfe_peer_t *peer)
{
	if (peer_is_relayg(peer)) {
		peer_flusher_untimeout(peer);
		peer->pfe_flush_pending = 0;
		return peer_flush_relayg(peer);
	}
	peer_flusher_untimeout(peer);
	peer_real_flush(peer);
	peer->pfe_flush_pending = 0;
	return 0;
}

void peer_mark_flush(struct pfe_peer_t *peer) { peer->pfe_flush_pending = 1; }

void peer_flusher_untimeout(struct pfe_peer_t *peer)
{
	if (peer->pfe_flush_armed)
		callout_stop(&peer->pfe_flush_timeout);
	peer->pfe_flush_armed = 0;
}

void peer_flusher(void *arg)
{
	struct pfe_peer_t *peer = static_cast<struct pfe_peer_t *>(arg);
	peer->pfe_flush_armed = 0;
	if (!if_pfe_state_active(peer))
		return;
	if (peer_is_relayg(peer) || peer->pfe_outbuf != nullptr) {
		peer_real_flush(peer);
		peer->pfe_cnt.flusher_writes++;
	} else {
		peer->pfe_cnt.flusher_empty++;
	}
}

// Inside an in-service upgrade the backup takes updates too.
static bool issu_window(void) { return rts_upgrade_state >= 49 && rts_upgrade_state <= 191; }

static bool so_can_take(struct socket *so)
{
	struct sockbuf *sb = &so->so_snd;
	long space = sbspace(sb);
	bool connected = (so->so_state & SS_ISCONNECTED) != 0 || (so->so_proto->pr_flags & PR_CONNREQUIRED) == 0;
	return (space > 0 && space >= sb->sb_lowat && connected) || (sb->sb_state & SS_CANTSENDMORE) != 0 ||
	    so->so_error != 0;
}

bool peer_socket_writeable(struct pfe_peer_t *peer, int caller)
{
	if (peer_is_relayg(peer))
		return (rts_re_is_master(peer->pfe_vksid) || issu_window() || peer->pfe_issu_peer) && peer->pfe_ifclient != nullptr && peer_relayg_writeable(peer) &&
		    if_pfe_state_active(peer);
	if (peer->pfe_so == nullptr && peer->pfe_xmit == nullptr)
		return false;
	if (!rts_re_is_master(peer->pfe_vksid) && !issu_window() && !peer->pfe_issu_peer)
		return false;
	if (peer->pfe_outbuf == nullptr && !peer_alloc_buffer(peer))
		return false;
	if (peer->pfe_ifclient == nullptr)
		return false;
	int c = caller >= 0 && caller < 3 ? caller : 2;
	struct socket *so = peer->pfe_so;
	if (so != nullptr && !so_can_take(so)) {
		if (if_pfe_state_active(peer))
			peer->pfe_cnt.wr_refused[c][peer->pfe_mgmt_state == PFE_MGMT_ONLINE ? 0 : 1]++;
		return false;
	}
	if (so != nullptr && (so->so_error != 0 || (so->so_snd.sb_state & SS_CANTSENDMORE) != 0))
		return false;
	return if_pfe_state_active(peer);
}

int peer_check_socket_writeable(struct pfe_peer_t *peer)
{
	if (!if_pfe_state_active(peer) || (peer->pfe_so == nullptr && peer->pfe_xmit == nullptr))
		return ENOTCONN;
	if (peer->pfe_so == nullptr || so_can_take(peer->pfe_so))
		return 0;
	peer->pfe_cnt.wr_refused[2][peer->pfe_mgmt_state == PFE_MGMT_ONLINE ? 0 : 1]++;
	return EAGAIN;
}

bool peer_split_send_ok(struct ifnet *ifd, struct pfe_peer_t *peer, uint32_t type, uint32_t index)
{
	// On a multichassis system the peer's type knows where its devices
	// are homed.
	if (qzv_kernel_caps[QZV_CAP_MC_CHASSIS] != 0) {
		if (peer == nullptr || peer->pfe_ops == nullptr || peer->pfe_ops->split_send == nullptr)
			return false;
		return peer->pfe_ops->split_send(peer, ifd, type);
	}
	if (peer == nullptr)
		return false;
	if (issu_window() && peertype_is_capab(peer->pfe_type, PEERTYPE_CAP_ISSU_SPLIT))
		return true;
	if (type == 0)
		return false;
	if (type != peer->pfe_type)
		return true;
	return index != peer->pfe_index;
}

static int queued(const struct rts_ifstate *r) { return r != nullptr && r->rts_ifs_prev != nullptr ? 1 : 0; }

static int queued_proposals(const struct pfe_peer_t *p)
{
	return queued(p->pfe_commit_proposal_ifstate) + queued(p->pfe_slave_ack_proposal_ifstate);
}

// After a routing-socket write that asks for acknowledgements (kind 1),
// every engine's proposal goes to the chain's tail now rather than at its
// next period; kind 2 only those of engines over their unconsumed limit.
void peer_cp_enqueue(int kind)
{
	if (kind == 0)
		return;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr || p->pfe_type == PFE_PEER_TYPE_SLAVE_RE || p->pfe_commit_proposal_ifstate == nullptr)
			continue;
		if (kind == 1 || (kind == 2 && p->pfe_ifclient != nullptr && (p->pfe_flags & PFE_F_CP_OVER) != 0))
			rts_commit_proposal_request_reinsert(p);
	}
	// The backup's proposals go in at a bounded rate: each re-insert costs
	// one credit of its bucket.
	pfe_update_ifs_token_buckets();
	for (uint16_t vks = 0; vks < (pfe_vks_enabled() ? 2 : 1); vks++) {
		struct pfe_peer_t *s = slave_peer(vks);
		if (s == nullptr || s->pfe_vksid != vks || re_ifs_credit <= 0)
			continue;
		int before = queued_proposals(s);
		rts_commit_proposal_reinsert(s, 0);
		if (queued_proposals(s) > before)
			re_ifs_credit--;
	}
}

int re_ifs_tokenrate = 100, re_ifs_bucketsize = 2;   // Giant
int re_ifs_credit = 200;                              // Giant
static time_t re_ifs_refilled;                        // Giant

void pfe_update_ifs_token_buckets(void)
{
	time_t now = time_uptime;
	if (now - re_ifs_refilled < 1)
		return;
	int64_t credit = (int64_t)re_ifs_credit + (int64_t)(now - re_ifs_refilled) * re_ifs_tokenrate;
	int64_t cap = (int64_t)re_ifs_tokenrate * re_ifs_bucketsize;
	re_ifs_credit = (int)(credit > cap ? cap : credit);
	re_ifs_refilled = now;
}

SYSCTL_INT(_net_pfe, OID_AUTO, slave_re_tokenrate, CTLFLAG_RW, &re_ifs_tokenrate, 0,
    "backup routing engine proposal re-inserts per second");
SYSCTL_INT(_net_pfe, OID_AUTO, slave_re_bucketsize, CTLFLAG_RW, &re_ifs_bucketsize, 0,
    "seconds of re-insert credit the backup routing engine may save");

// One message to every active peer of a mask; always released.
int peer_send_multi(const struct pfestat_mask *mask, void *body)
{
	if (body == nullptr)
		return 0;
	if (mask == nullptr || pfestat_mask_empty(mask)) {
		peer_free_ipc(body);
		return 0;
	}
	struct pfe_ipc_hdr *h = peer_ipc_hdr(nullptr, body);
	if (h->length == 0)
		panic("msg_ipc_hdr->length");
	uint32_t len = h->length + PFE_IPC_HDR_LEN;
	if (len > PFE_MAX_IPC_SEND)
		panic("msg_length <= PFE_MAX_IPC_SEND");
	uint16_t type = h->type, subtype = h->subtype, plen = h->length;
	uint8_t *w = reinterpret_cast<uint8_t *>(h);
	be16enc(w, type);
	be16enc(w + 2, subtype);
	be16enc(w + 4, plen);
	int error = 0;
	// Members' groups, by listener slot: the message goes to each once,
	// its relay prefix naming the members.
	struct pfestat_mask groups;
	pfestat_mask_init(&groups, PFESTAT_MASK_BITS);
	for (uint32_t i = 0; error == 0 && pfe_listeners != nullptr && i < max_listeners && i < mask->nbits; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (!pfestat_mask_test(mask, i) || p == nullptr || !if_pfe_state_active(p))
			continue;
		if (peer_is_relayg_member(p)) {
			int g = peer_index(peer_relayg_from_member(p));
			if (g >= 0)
				pfestat_mask_set(&groups, (uint32_t)g);
			continue;
		}
		if (p->pfe_class == PFE_PEER_CLASS_RE) {
			// The other routing engine takes the 24-byte header.
			uint8_t *c = static_cast<uint8_t *>(malloc(RE_IPC_HDR_LEN + plen, M_PFEIPC, M_NOWAIT | M_ZERO));
			if (c == nullptr) {
				error = ENOMEM;
				break;
			}
			auto *rh = reinterpret_cast<struct re_ipc_hdr *>(c);
			bcopy(w, c, PFE_IPC_HDR_LEN);
			be16enc(c + 4, (uint16_t)(plen + 16));
			rh->format = 1;
			rh->total = plen;
			bcopy(body, c + RE_IPC_HDR_LEN, plen);
			error = peer_send_ipc(p, c, RE_IPC_HDR_LEN + plen);
			free(c, M_PFEIPC);
		} else {
			error = peer_send_ipc(p, h, len);
			if (error == 0)
				pfe_ipc_stats_tx_increment(p, type, subtype);
		}
	}
	const struct peer_relay_prefix *pre = peer_relay_prefix_of(body);
	for (uint32_t i = 0; error == 0 && pre != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *g = pfestat_mask_test(&groups, i) ? pfe_listeners[i] : nullptr;
		if (g != nullptr && peer_is_relayg(g) && if_pfe_state_active(g))
			error = relayg_send(g, pre, w, len, type, subtype);
	}
	peer_free_ipc(body);
	return error;
}

int peer_flush_multi(const struct pfestat_mask *mask)
{
	if (max_peer_listeners > 255)
		panic("max_peer_listeners <= MAX_PEER_LISTENERS_256_BIT");
	if (mask == nullptr || pfestat_mask_empty(mask))
		return 0;
	uint64_t groups[256 / 64] = {};
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners && i < mask->nbits; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (!pfestat_mask_test(mask, i) || p == nullptr || !if_pfe_state_active(p))
			continue;
		if (peer_is_relayg_member(p)) {
			int g = peer_index(peer_relayg_from_member(p));
			if (g >= 0 && g < 256)
				groups[g / 64] |= 1ull << (g % 64);
			continue;
		}
		if (peer_is_relayg(p))
			panic("realyg shouldn't have mask bit set, %s.\n", pfe_peer_type_name(p));
		int error = peer_flush(p);
		if (error != 0)
			return error;
	}
	if (!pfe_relay_enabled())
		return 0;
	for (uint32_t g = 0; g < 256 && g < max_listeners; g++)
		if ((groups[g / 64] >> (g % 64) & 1) != 0 && pfe_listeners[g] != nullptr)
			(void)peer_flush(pfe_listeners[g]);
	return 0;
}
