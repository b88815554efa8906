// Peer messages: the inner, outer and routing-engine headers, the message
// builders, the per-peer message counters and the receive side that cuts
// one socket record into inner messages.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"

#include "sys/sys/avlt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"
#include "sys/sys/kernel.h"
#include "machine/atomic.h"

MALLOC_DEFINE(M_PFEIPC, "pfe_ipc", "forwarding-engine peer messages");
MALLOC_DEFINE(M_PFESTAT, "pfestat", "forwarding-engine peer statistics");


int pfe_ipc_relay;                                // Giant
TUNABLE_INT("net.pfe.ipc_relay", &pfe_ipc_relay);   // before any message is built
uint32_t current_if_pfe_msg_length = 4096;        // Giant
// Allocated when the first record arrives and replaced by a larger one in grow_buffer, so a
// pointer into it must not be kept across that call.
static uint8_t *if_pfe_msg;                       // Giant: the shared receive buffer

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
static constexpr uint32_t roundup4(uint32_t n) { return (n + 3) & ~3u; }

// Asked again both when a block is built and when it is freed. The answer must not change in
// between, or peer_free_ipc would compute the wrong start of the block.
static uint32_t relay_prefix_len(void) { return pfe_relay_enabled() ? PFE_IPC_RELAY_PREFIX_LEN : 0; }

// A peer without operations, or whose operations give no size, gets the general limit.
uint32_t pfe_max_ipc_send(const struct pfe_peer_t *peer)
{
	if (peer == nullptr || peer->pfe_ops == nullptr || peer->pfe_ops->max_msg_size == 0)
		return PFE_MAX_IPC_SEND;
	return peer->pfe_ops->max_msg_size;
}

// A message is most often built, sent and released before the next is
// built: that one takes this block instead of the heap (a block a record,
// an engine and a route on the main road). One built while it is taken
// comes from the heap.
alignas(8) static uint8_t ipc_scratch[PFE_IPC_RELAY_PREFIX_LEN + PFE_IPC_HDR_LEN + PFE_MAX_IPC_SEND];
// 0 when the block is free, 1 while a message holds it; the compare-and-set lets one builder win.
static volatile uint32_t ipc_scratch_taken;

static uint8_t *take_scratch(uint32_t size)
{
	// The size is tested first, so a message that is too big does not claim the block.
	if (size > sizeof(ipc_scratch) || !atomic_cmpset_32(&ipc_scratch_taken, 0, 1))
		return nullptr;
	// The block still holds the last message; clearing it gives the same zeroed start as the heap
	// path, padding included.
	bzero(ipc_scratch, size);
	return ipc_scratch;
}

static void *build(struct pfe_peer_t *peer, uint16_t type, uint16_t subtype, uint32_t len, uint8_t flags,
    const char *who)
{
	// A routing engine has a longer header and its own builder. The flags argument is not passed
	// on: that builder sets IPC_FLAGS_ACK itself.
	if (peer != nullptr && peer->pfe_class == PFE_PEER_CLASS_RE)
		return peer_re_build_ipc(type, subtype, len);
	uint32_t limit = pfe_max_ipc_send(peer);
	// The plain comparison comes first because rounding can wrap: a length of 0xffffffff would
	// round to 0 and pass the second test.
	if (len > limit || roundup4(len) + PFE_IPC_HDR_LEN > limit) {
		log(LOG_ERR, "%s: Can't allocate %d bytes (max %zu)\n", who, (int)len, (size_t)(limit - PFE_IPC_HDR_LEN));
		return nullptr;
	}
	uint32_t padded = roundup4(len), pre = relay_prefix_len();
	// The block is laid out as relay prefix, header, then padded body.
	uint8_t *block = take_scratch(pre + PFE_IPC_HDR_LEN + padded);
	if (block == nullptr)
		block = static_cast<uint8_t *>(malloc(pre + PFE_IPC_HDR_LEN + padded, M_PFEIPC, M_NOWAIT | M_ZERO));
	if (block == nullptr)
		return nullptr;
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(block + pre);
	h->type = type;
	h->subtype = subtype;
	// Counts the padded body without the header: a body of 10 bytes is stored as 12.
	h->length = (uint16_t)padded;
	h->flags = flags;
	h->status = 0;
	// Callers get the body, not the block. They reach the header through peer_ipc_hdr and must
	// give the body back through peer_release_ipc or a send.
	return block + pre + PFE_IPC_HDR_LEN;
}

void *peer_build_ipc(struct pfe_peer_t *peer, uint16_t type, uint16_t subtype, uint32_t len)
{
	return build(peer, type, subtype, len, IPC_FLAGS_ACK, "peer_build_ipc");
}

void *peer_build_ipc_ack(struct pfe_peer_t *peer, uint16_t type, uint16_t subtype, uint32_t len, uint8_t ack)
{
	return build(peer, type, subtype, len, ack != 0 ? IPC_FLAGS_ACK : IPC_FLAGS_NOACK, "peer_build_ipc_ack");
}

void *peer_re_build_ipc(uint16_t type, uint16_t subtype, uint32_t len)
{
	if (len > RE_IPC_MAX_MSG || roundup4(len) + RE_IPC_HDR_LEN > RE_IPC_MAX_MSG)
		return nullptr;
	uint32_t padded = roundup4(len), pre = relay_prefix_len();
	// Routing-engine messages come from the heap and never use the scratch block.
	uint8_t *block = static_cast<uint8_t *>(malloc(pre + RE_IPC_HDR_LEN + padded, M_PFEIPC, M_NOWAIT));
	if (block == nullptr)
		return nullptr;
	bzero(block, pre + RE_IPC_HDR_LEN + padded);
	auto *h = reinterpret_cast<struct re_ipc_hdr *>(block + pre);
	h->hdr.type = type;
	h->hdr.subtype = subtype;
	// The length includes the 16 bytes between the inner header and the body, while total keeps
	// the unpadded size: a body of 10 gives a length of 28 and a total of 10.
	h->hdr.length = (uint16_t)(padded + 16);
	h->hdr.flags = IPC_FLAGS_ACK;
	h->format = 1;
	h->total = len;
	return block + pre + RE_IPC_HDR_LEN;
}

// The block starts a header and the relay prefix before the body. For a
// routing-engine message the sender hands the body less 16, which lands
// on the same place.
void peer_free_ipc(void *body)
{
	if (body == nullptr)
		return;
	uint8_t *block = static_cast<uint8_t *>(body) - PFE_IPC_HDR_LEN - relay_prefix_len();
	// The scratch block is recognised by its address alone. The release store makes earlier writes
	// to the block visible before the flag reads as free.
	if (block == ipc_scratch)
		atomic_store_rel_32(&ipc_scratch_taken, 0);
	else
		free(block, M_PFEIPC);
}

// A body peer_build_ipc made for this peer and never sent: a routing
// engine's lies 16 bytes further into its block than an engine's.
void peer_release_ipc(struct pfe_peer_t *peer, void *body)
{
	if (body == nullptr)
		return;
	bool re = peer != nullptr && peer->pfe_class == PFE_PEER_CLASS_RE;
	peer_free_ipc(re ? static_cast<uint8_t *>(body) - 16 : body);
}

// Expects the body exactly as the builder returned it for the same peer, since the step back
// depends on the peer's class.
struct pfe_ipc_hdr *peer_ipc_hdr(struct pfe_peer_t *peer, void *body)
{
	uint32_t back = peer != nullptr && peer->pfe_class == PFE_PEER_CLASS_RE ? RE_IPC_HDR_LEN : PFE_IPC_HDR_LEN;
	return reinterpret_cast<struct pfe_ipc_hdr *>(static_cast<uint8_t *>(body) - back);
}

const char *pfe_ipc_get_type_string(uint32_t type)
{
	// Only the low 16 bits are looked at, so 0x10006 is named like 6.
	switch ((uint16_t)type) {
	case 0: return "Unknown";
	case 1: return "Header";
	case 2: return "Test";
	case 3: return "IF Management";
	case 4: return "Chassis Management";
	case 5: return "Boot";
	case 6: return "NHDB";
	case 7: return "Host Path";
	case 8: return "Route Download";
	case 15: return "Class of Service";
	case 27: return "Gencfg";
	case 30: return "Async Opaque";
	case 31: return "STP";
	case 32: return "Periodic Packet Management";
	case 36: return "Bridge Domain";
	case 44: return "DDOS Protection";
	default: return "Undefined";
	}
}

const char *pfe_ipc_get_error_string(uint32_t code)
{
	static const char *const names[] = {"OK", "Unknown", "Subtype Unknown", "Message Corrupt", "Exists Already",
		"Invalid", "No Memory", "Doesn't Exist", "No IFD", "No IFL"};
	// The position is the status code; 10 and above give "Undefined".
	return code < sizeof(names) / sizeof(names[0]) ? names[code] : "Undefined";
}

uint32_t pfe_ipc_max_size(void) { return 16364; }
uint32_t pfe_ipc_unfrag_max_size(void) { return 1444; }
bool pfe_ipc_sz_ok_to_send(uint32_t len) { return len <= PFE_MAX_IPC_SEND && roundup4(len) + 12 <= PFE_MAX_IPC_SEND; }

// Rows are allocated per message type at first use, so a peer pays just for the types it
// exchanges. A null result, for an out-of-range type or subtype or for lack of memory, makes the
// increment functions skip the count; lack of memory is tallied on the peer.
static struct pfe_ipc_stat_pair *stats_row(struct pfe_peer_t *peer, uint32_t type, uint32_t subtype)
{
	type = (uint16_t)type;
	subtype = (uint16_t)subtype;
	if (peer == nullptr || type >= PFE_IPC_NTYPES || subtype >= PFE_IPC_NSUBTYPES)
		return nullptr;
	if (peer->pfe_ipc_stats[type] == nullptr) {
		peer->pfe_ipc_stats[type] = static_cast<struct pfe_ipc_stat_pair *>(
		    malloc(sizeof(struct pfe_ipc_stat_pair) * PFE_IPC_NSUBTYPES, M_PFESTAT, M_NOWAIT | M_ZERO));
		if (peer->pfe_ipc_stats[type] == nullptr) {
			peer->pfe_ipc_stats_nomem++;
			return nullptr;
		}
	}
	return &peer->pfe_ipc_stats[type][subtype];
}

void pfe_ipc_stats_tx_increment(struct pfe_peer_t *peer, uint32_t type, uint32_t subtype)
{
	if (struct pfe_ipc_stat_pair *p = stats_row(peer, type, subtype))
		p->tx++;
}

void pfe_ipc_stats_rx_increment(struct pfe_peer_t *peer, uint32_t type, uint32_t subtype)
{
	if (struct pfe_ipc_stat_pair *p = stats_row(peer, type, subtype))
		p->rx++;
}

void pfe_ipc_stats_free(struct pfe_peer_t *peer)
{
	// Taken by reference so that the null reaches the array. Counting after this call simply
	// allocates new rows.
	for (auto &row : peer->pfe_ipc_stats) {
		free(row, M_PFESTAT);
		row = nullptr;
	}
}

// Copies a fixed length, so both buffers must hold at least PFE_RCV_INFO_LEN bytes.
void pfe_peer_msg_type_rcv_copy(const void *src, void *dst) { bcopy(src, dst, PFE_RCV_INFO_LEN); }

static bool peer_stream_input_pending(struct pfe_peer_t *peer, struct socket **so_out);

bool peer_input_pending(struct pfe_peer_t *peer, struct socket **so_out)
{
	// A relay group reads its connections in turn, after the one read last.
	if (peer->pfe_prg_relayg != nullptr) {
		*so_out = peer->pfe_input_so;
		return peer_relayg_input_pending(peer, so_out);
	}
	struct socket *so = peer->pfe_so;
	*so_out = so;
	return so != nullptr && peer_socket_input_pending(peer, so);
}

// Tests one given socket. The stream path works on a local copy of the pointer, so the caller's
// socket is not changed.
bool peer_socket_input_pending(struct pfe_peer_t *peer, struct socket *so)
{
	if (!peer->pfe_rdp_peer) {
		struct socket *s = so;
		return peer_stream_input_pending(peer, &s);
	}
	struct sockbuf *sb = &so->so_rcv;
	// The usual BSD test for a readable socket: enough bytes for the low-water mark, end of input,
	// a completed connection or an error. No frame is parsed here and pfe_frame_len is left alone.
	return (sb->sb_cc != 0 && (int32_t)sb->sb_cc >= sb->sb_lowat) || (sb->sb_state & SS_CANTRCVMORE) != 0 ||
	    !TAILQ_EMPTY(&so->so_comp) || so->so_error != 0;
}

// Looks at the peer's own socket even when the peer has a relay group.
bool peer_input_pending_internal(struct pfe_peer_t *peer, struct socket **so_out)
{
	*so_out = peer->pfe_so;
	return peer_stream_input_pending(peer, so_out);
}

static bool peer_stream_input_pending(struct pfe_peer_t *peer, struct socket **so_out)
{
	// Stays 0 unless a whole frame is waiting. A true result with length 0 therefore means an
	// error, end of input or a bad header, which the reader has to handle without a frame.
	peer->pfe_frame_len = 0;
	struct socket *so = *so_out;
	if (so == nullptr)
		return false;
	if (so->so_error != 0) {
		log(LOG_WARNING, "%s:[%d] VKS%d for peer type %d indx %d reported a so_error %d\n", __func__, __LINE__,
		    peer->pfe_vksid, (int)peer->pfe_type, (int)peer->pfe_index, so->so_error);
		return true;
	}
	if ((so->so_rcv.sb_state & SS_CANTRCVMORE) != 0) {
		log(LOG_WARNING, "%s:[%d] VKS%d for peer type %d indx %d reported a sb_state %d = SBS_CANTRCVMORE\n",
		    __func__, __LINE__, peer->pfe_vksid, (int)peer->pfe_type, (int)peer->pfe_index,
		    so->so_rcv.sb_state);
		return true;
	}
	if (so->so_rcv.sb_cc < PFE_IPC_FRAME_HDR_LEN)
		return false;
	struct pfe_ipc_frame_hdr hdr;
	// Copies the header without consuming it, so the later receive still gets the complete frame.
	m_copydata(so->so_rcv.sb_mb, 0, sizeof(hdr), &hdr);
	if (be16dec(hdr.type) != IPC_MSG_TYPE_HEADER) {
		log(LOG_ERR, "%s: VKS%d peer type %d idx %d mgmt addr 0x%x invalid IPC type %d\n", __func__,
		    peer->pfe_vksid, (int)peer->pfe_type, (int)peer->pfe_index, peer->pfe_mgmt_addr, be16dec(hdr.type));
		return true;
	}
	uint32_t len = be16dec(hdr.length);
	// A frame larger than the buffer's high-water mark could never be wholly queued. Waiting for
	// it would not end, so it is reported as input instead.
	if (len + PFE_IPC_FRAME_HDR_LEN > so->so_rcv.sb_hiwat) {
		log(LOG_ERR, "%s: VKS%d peer type %d idx %d mgmt addr 0x%x invalid IPC length %d\n", __func__,
		    peer->pfe_vksid, (int)peer->pfe_type, (int)peer->pfe_index, peer->pfe_mgmt_addr, (int)len);
		return true;
	}
	// Part of the frame is still on its way; a later call looks again from the header.
	if (so->so_rcv.sb_cc < len + PFE_IPC_FRAME_HDR_LEN)
		return false;
	peer->pfe_frame_len = len + PFE_IPC_FRAME_HDR_LEN;
	return true;
}

int pfe_so_receive(struct socket *so, int32_t limit, struct mbuf **mp)
{
	struct uio uio;
	bzero(&uio, sizeof(uio));
	// With an mbuf chain as the destination the uio supplies no buffer, just the most bytes to
	// take.
	uio.uio_resid = limit;
	uio.uio_td = curthread;
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = UIO_READ;
	// Makes the receive return at once instead of sleeping when the socket has no data.
	int flags = MSG_DONTWAIT;
	*mp = nullptr;
	return soreceive(so, nullptr, &uio, mp, nullptr, &flags);
}

// Takes n bytes off the front of the chain into dst; false when short.
static bool take(struct mbuf **mp, uint8_t *dst, uint32_t n)
{
	struct mbuf *m = *mp;
	// The whole chain is measured before anything is copied, so a short chain fails without being
	// trimmed.
	if (m == nullptr || (n > 0 && m_length(m, nullptr) < (int)n))
		return false;
	if (n > 0) {
		m_copydata(m, 0, (int)n, dst);
		// m_adj shortens the buffers in place and does not free them. The head pointer stays
		// valid, and a zero-length take after the last byte still succeeds.
		m_adj(m, (int)n);
	}
	return true;
}

static int grow_buffer(uint32_t need)
{
	// Grows in steps of 4096: a need of 5000 bytes gives 8192.
	uint32_t size = (need + 4095) & ~4095u;
	uint8_t *nb = static_cast<uint8_t *>(malloc(size, M_IFSTAT, M_NOWAIT));
	if (nb == nullptr)
		return ENOMEM;
	// The converted header is already in the old buffer and the body is not yet read, so the
	// header is all that moves. When the allocation above fails, the old buffer and its size stay
	// in use.
	bcopy(if_pfe_msg, nb, PFE_IPC_HDR_LEN);
	free(if_pfe_msg, M_IFSTAT);
	if_pfe_msg = nb;
	current_if_pfe_msg_length = size;
	return 0;
}

// Takes over the frame and frees it on each path. The outer header is checked and cut off, then
// each inner message is copied with its header in host order into the shared buffer and handed to
// the peer.
int if_pfe_msg_handler(struct mbuf *frame, int slot)
{
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	if (frame == nullptr) {
		log(LOG_DEBUG, "if_pfe_msg_handler: header == NULL\n");
		return EINVAL;
	}
	if (frame->m_len < (int)PFE_IPC_FRAME_HDR_LEN) {
		frame = m_pullup(frame, PFE_IPC_FRAME_HDR_LEN);
		// m_pullup has already freed the chain when it returns null, so there is nothing left to
		// free here.
		if (frame == nullptr)
			return ENOBUFS;
	}
	struct pfe_ipc_frame_hdr outer;
	m_copydata(frame, 0, sizeof(outer), &outer);
	if (be16dec(outer.type) != IPC_MSG_TYPE_HEADER) {
		log(LOG_DEBUG, "if_pfe_msg_handler: header.type != IPC_MSG_TYPE_HEADER\n");
		m_freem(frame);
		return 0;
	}
	if (if_pfe_msg == nullptr) {
		if_pfe_msg = static_cast<uint8_t *>(malloc(current_if_pfe_msg_length, M_IFSTAT, M_NOWAIT));
		if (if_pfe_msg == nullptr) {
			m_freem(frame);
			return ENOMEM;
		}
	}
	// The outer length covers the inner headers and bodies but not the outer header itself. It is
	// the budget for the loop.
	int32_t remaining = be16dec(outer.length);
	m_adj(frame, PFE_IPC_FRAME_HDR_LEN);
	int error = 0;
	while (remaining > 0) {
		uint8_t raw[PFE_IPC_HDR_LEN];
		if (!take(&frame, raw, sizeof(raw))) {
			error = EINVAL;
			break;
		}
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(if_pfe_msg);
		h->type = be16dec(raw);
		h->subtype = be16dec(raw + 2);
		h->length = be16dec(raw + 4);
		h->flags = raw[6];
		h->status = raw[7];
		uint32_t length = h->length;
		// The hard limit is tested before the buffer grows, so one message cannot make it grow
		// beyond IF_PFE_MSG_MAX_BYTES rounded up to the next 4096.
		if (length > IF_PFE_MSG_MAX_BYTES - PFE_IPC_HDR_LEN) {
			log(LOG_ERR, "%s: Reached the max size for pfe msg. Current size : %d bytes, Desired Size : %d bytes\n",
			    "if_pfe_msg_handler", (int)IF_PFE_MSG_MAX_BYTES, (int)(length + PFE_IPC_HDR_LEN));
			error = E2BIG;
			break;
		}
		if (length > current_if_pfe_msg_length - PFE_IPC_HDR_LEN) {
			if ((error = grow_buffer(length + PFE_IPC_HDR_LEN)) != 0)
				break;
			// grow_buffer has freed the block h pointed into, so the pointer must be taken again.
			h = reinterpret_cast<struct pfe_ipc_hdr *>(if_pfe_msg);
		}
		remaining -= (int32_t)(length + PFE_IPC_HDR_LEN);
		// A negative budget means that the inner message claims more than the outer length covers,
		// even if the chain happens to hold the bytes.
		if (remaining < 0 || !take(&frame, if_pfe_msg + PFE_IPC_HDR_LEN, length)) {
			error = EINVAL;
			break;
		}
		int t0 = ticks;
		// Noted before the handler runs, because the handler may replace the peer in this slot.
		uint32_t gen = peer != nullptr ? peer->pfe_generation : 0;
		// The handler sees the shared buffer, which the next message overwrites, so it must copy
		// what it wants to keep. Without a peer the message counts as ENOENT and the lookup below
		// decides whether the loop goes on.
		int rc = peer != nullptr ? pfe_peer_msg_handler(peer, if_pfe_msg) : ENOENT;
		int ran = ticks - t0;
		if (ran > 500 && peer != nullptr)
			log(LOG_ERR, "%s: %s (idx %u, type %u) ran for %u ms while processing IPC msg (type %u, subtype %u, op %u)\n",
			    "if_pfe_msg_handler", curthread->td_name, peer->pfe_index, peer->pfe_type, (unsigned)ran,
			    (unsigned)h->type, (unsigned)h->subtype, (unsigned)h->flags);
		// A handler's error is counted and logged but neither ends the loop nor becomes the return
		// value; the following messages are still delivered.
		if (rc != 0) {
			if (peer != nullptr)
				peer->pfe_rx_errors++;
			log(LOG_DEBUG, "%s: pfe_peer_msg_handler error: %d\n", "if_pfe_msg_handler", rc);
		}
		// A handler may have closed or replaced the peer: the rest of the
		// record was meant for the connection that is gone.
		peer = pfe_index_to_peer(slot);
		// The same slot with a new generation is a different connection, so the slot number alone
		// is not enough. Leaving here returns 0 unless an error was already set.
		if (peer == nullptr || peer->pfe_generation != gen || peer->pfe_mgmt_state == PFE_MGMT_CLOSED)
			break;
	}
	// Reached from each way out of the loop, so unread messages are freed together with the rest
	// of the chain.
	m_freem(frame);
	return error;
}
