// The forwarding-engine listener: the listen socket, the connections that
// have not identified themselves yet, the listener table, and the
// peer-information message that ties a connection to a peer record.
#include "sys/netpfe/peer/peer_win_rtt.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/pic/pic_pfe.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netrtsock/cfg/rtsock_ksync.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_neighbor.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/platform_hooks.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/ucred.h"


// Runs a kernel thread that accepts engine connections, keeps each on a pending list until its
// first message identifies it, and then hands the socket to a peer record or a relay group.
// if_pfe_listen opens the socket and stays in pfe_listener_common_task, which socket upcalls and
// timers merely wake. An ordinary information message is only peeked at there; pfe_msg_peer_info
// decodes it again to update the record and to resume or restart the peer. The table, the pending
// list and the listen socket are shared under Giant, and the table must be allocated before the
// thread's loops scan it.
static constexpr uint32_t PFE_MAX_PEER_LISTENERS = 127;
static constexpr int PFE_LISTEN_PRI = 88;

// Null until pfe_listener_init allocates max_listeners entries; a null entry is a free slot. Scans
// have to expect both.
struct pfe_peer_t **pfe_listeners;            // Giant
// Raised by handed_out and not lowered here when a slot empties, so the range below it can contain
// null entries.
uint32_t pfe_listeners_hi;                    // Giant
uint32_t max_listeners, max_local_listeners;  // Giant
uint32_t max_relayg_member_listeners;         // Giant: slots above max_peer_listeners
uint32_t max_local_relayg_member_listeners;   // Giant: VKS 1's, between those and VKS 0's members
uint32_t max_listeners_per_fpc = 1, max_listeners_per_pic = 1;
struct pfe_listener_stats if_pfe_tnp_listener_stats;
struct socket *pfe_mgmt_bind;                 // Giant: the listen socket
// Read when a connection joins the pending list, so a new value applies to later connections, not
// to timers already running.
int pfe_listener_open_timeout_secs = 300;
static struct pfe_pending_conn *if_pfe_socket_list_head;   // Giant
static int pfe_listener_wchan;                // sleeps while connections are not allowed
static int pfe_listener_work;                 // sleeps between accepts and identifications
static struct proc *if_pfe_listen_proc;

// The peer listener's port: 0x03fc, or 0x03cc while relaying.
uint16_t pfe_listen_port(void) { return pfe_relay_enabled() ? 0x03cc : 0x03fc; }

// Writes an 8-byte address with the port in network byte order: 0x03fc becomes the bytes 0x03,
// 0xfc. The bytes after the port stay zero.
static int tnp_fill_addr(struct sockaddr *sa, size_t len)
{
	if (len < 8)
		return EINVAL;
	bzero(sa, len);
	sa->sa_len = 8;
	sa->sa_family = AF_TNP;
	uint16_t port = pfe_listen_port();
	sa->sa_data[0] = (char)(port >> 8);
	sa->sa_data[1] = (char)(port & 0xff);
	return 0;
}

// Only a known neighbour of the internal transport may be a peer.
static bool tnp_neighbor_known(uint32_t addr) { return tnp_neighbor_lookup(addr, nullptr) != nullptr; }

// The transport the listener runs on, with its hooks. A null fill hook falls back to
// tnp_fill_addr, a null peer-address hook to reading a TNP socket address, and a null neighbour
// hook admits a connection without that check.
struct pfe_listen_params pfe_listen_params = {AF_TNP, SOCK_SEQPACKET, 3, tnp_fill_addr, nullptr, tnp_neighbor_known};

void pfe_listener_wakeup(void) { wakeup(&pfe_listener_work); }

static uint32_t relayg_member_slots(uint32_t engines);
static uint32_t max_fpc_slots(void) { return qzv_router_max_fpc_slots > 0 ? (uint32_t)qzv_router_max_fpc_slots : 8; }
// Forwarding engines of one line-card chassis.
static uint32_t max_pfe_per_lcc(void)
{
	// Without chassis slots the whole system counts as one chassis, which also avoids a division
	// by zero.
	return qzv_router_max_lcc_slots > 0 ? max_fpc_slots() / (uint32_t)qzv_router_max_lcc_slots : max_fpc_slots();
}

void pfe_listener_init(void)
{
	// Called by the start-up hook and again by the listener thread; the second call must not
	// replace a table that may already hold peers.
	if (pfe_listeners != nullptr)
		return;
	max_local_listeners = 0;
	max_peer_listeners = PFE_MAX_PEER_LISTENERS;
	max_relayg_member_listeners = pfe_relay_enabled() ? relayg_member_slots(max_fpc_slots()) : 0;
	max_local_relayg_member_listeners =
	    pfe_relay_enabled() && qzv_multichassis > 0 ? relayg_member_slots(max_pfe_per_lcc()) : 0;
	// Without relaying this is 127 slots. With relaying, 8 engine slots, one listener per engine
	// and per card and no multi-chassis system, it is 40 + 127 = 167, and the members take slots
	// 127 to 166.
	max_listeners = max_relayg_member_listeners + PFE_MAX_PEER_LISTENERS + max_local_relayg_member_listeners;
	pfe_listeners = static_cast<struct pfe_peer_t **>(malloc(sizeof(struct pfe_peer_t *) * max_listeners, M_TEMP,
	    M_WAITOK | M_ZERO));
}

// For each engine, its forwarding engines' and four interface cards'
// listeners, within what a group's 1024-bit member maps can number.
static uint32_t relayg_member_slots(uint32_t engines)
{
	// With one listener each, 8 engines need 8 + 32 = 40 slots. 205 engines would need 1025, one
	// more than the maps can number, and are cut to 1024.
	uint32_t n = engines * max_listeners_per_fpc + 4 * engines * max_listeners_per_pic;
	return n < RELAYG_MEMBER_BITS ? n : RELAYG_MEMBER_BITS;
}

// Relaying is chosen at start-up (loader variable net.pfe.ipc_relay): the
// listener table's member slots and the relay prefix of every message
// built depend on it, so it cannot change under messages already built
// or peers already in their slots.
int pfe_set_relay(int on)
{
	// Reduced to 0 or 1 first, so that writing 2 while relaying is on counts as no change and
	// succeeds even after the table exists.
	on = on != 0;
	if (on == pfe_ipc_relay)
		return 0;
	if (pfe_listeners != nullptr) {
		log(LOG_ERR, "%s: relaying is set at start-up\n", __func__);
		return EBUSY;
	}
	pfe_ipc_relay = on;
	return 0;
}

static int sysctl_pfe_ipc_relay(SYSCTL_HANDLER_ARGS)
{
	// The handler works on a copy, so a failed or refused write leaves the setting as it was.
	int v = pfe_ipc_relay;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	// A null newptr means the value was only read; nothing is to be changed or reconnected then.
	if (error != 0 || req->newptr == nullptr || v == pfe_ipc_relay)
		return error;
	if ((error = pfe_set_relay(v)) != 0)
		return error;
	// The engines and cards connect afresh to the new listener port.
	struct ksync_callback_arg off = { &ksync_state, 0 }, on = { &ksync_state, 1 };
	rts_ksync_callback(&off);
	rts_ksync_callback(&on);
	return 0;
}
SYSCTL_DECL(_net_pfe);
SYSCTL_PROC(_net_pfe, OID_AUTO, ipc_relay, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_pfe_ipc_relay, "I",
    "PFE relay groups enabled");

// Peers of these two types with the same index stand in for each other: pfe_listener_alloc lets
// one take the other's slot.
bool peer_type_is_fpc_replacable(uint32_t type) { return type == 5 || type == 6; }

// One past the highest slot handed out: every peer in the table came in
// through a slot given here, so the scans that run every request stop
// there instead of going over every slot.
static struct pfe_peer_t **handed_out(struct pfe_peer_t **slot)
{
	// Handing out slot 4 while the mark is 3 raises it to 5. A null slot passes through, so
	// callers can wrap a failed search as well.
	if (slot != nullptr && (uint32_t)(slot - pfe_listeners) >= pfe_listeners_hi)
		pfe_listeners_hi = (uint32_t)(slot - pfe_listeners) + 1;
	return slot;
}

// Chooses a slot but does not fill it. An ordinary peer gets the slot that already holds its type
// and index, else that of a replaceable peer, else the first free one; null means the table is
// full. The slot returned for an exact match still holds the old record, so the caller must look
// before storing.
struct pfe_peer_t **pfe_listener_alloc(uint32_t type, uint32_t index, uint32_t, uint8_t relayg_member, uint16_t vksid)
{
	if (pfe_listeners == nullptr)
		return nullptr;
	// Relay members live above the ordinary peers, so that their slot
	// number less max_peer_listeners numbers them within their group.
	uint32_t ordinary = max_peer_listeners != 0 && max_peer_listeners < max_listeners ? max_peer_listeners : max_listeners;
	if (relayg_member) {
		// When the ordinary peers take up the whole table there is no member range, and a relay
		// member gets no slot.
		if (!pfe_relay_enabled() || ordinary >= max_listeners)
			return nullptr;
		for (uint32_t i = ordinary; i < max_listeners; i++)
			if (pfe_listeners[i] == nullptr)
				return handed_out(&pfe_listeners[i]);
		return nullptr;
	}
	// The exact match needs a pass of its own over the whole range: the next pass may evict a
	// replaceable peer before it reaches the slot that is already this peer's.
	for (uint32_t i = 0; i < ordinary; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_type == type && p->pfe_index == index && pfe_vks_match(p->pfe_vksid, vksid))
			return handed_out(&pfe_listeners[i]);
	}
	struct pfe_peer_t **free_slot = nullptr;
	for (uint32_t i = 0; i < ordinary; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr) {
			// The first free slot is only remembered, as a peer to be replaced may sit further on.
			// With slot 2 empty and type 5 index 3 in slot 5, a type 6 index 3 peer gets slot 5.
			if (free_slot == nullptr)
				free_slot = &pfe_listeners[i];
			continue;
		}
		// The first pass would have caught an equal type, so the peer found here is of the other
		// replaceable type.
		if (p->pfe_index == index && peer_type_is_fpc_replacable(p->pfe_type) && peer_type_is_fpc_replacable(type) &&
		    pfe_vks_match(p->pfe_vksid, vksid)) {
			// Record and slot let go of each other before the close is requested, so table lookups
			// no longer find the old peer and the new one can take the slot while the old one is
			// still shutting down.
			p->pfe_listener = nullptr;
			p->pfe_flags |= PFE_F_SLOT_GIVEN_UP;
			pfe_peer_clear_timeout(p);
			log(LOG_INFO, "Peer (type %d, idx %d) marked for replacement\n", (int)p->pfe_type, (int)p->pfe_index);
			p->pfe_close_reason = PFE_CLOSE_GENERIC;
			pfe_listeners[i] = nullptr;
			if (p->pfe_proxy_thread != nullptr)
				pfe_peer_mark_close(p);
			return handed_out(&pfe_listeners[i]);
		}
	}
	return handed_out(free_slot);
}

// Only these three types give up their slot. For the rest the slot keeps pointing at the record,
// so a returning peer of the same type and index is matched with it again.
void pfe_listener_free(struct pfe_peer_t **slot)
{
	struct pfe_peer_t *p = *slot;
	if (p == nullptr)
		return;
	if (p->pfe_type == PFE_PEER_TYPE_SLAVE_RE || p->pfe_type == PFE_PEER_TYPE_PFE_RELAY ||
	    p->pfe_type == PFE_PEER_TYPE_PIC_RELAY) {
		*slot = nullptr;
		p->pfe_listener = nullptr;
	}
}

// Covers the relay members' slots too and returns the lowest match; a table not yet allocated
// gives null.
struct pfe_peer_t *pfe_listener_find_by_type(uint32_t type, uint32_t index, uint16_t vksid)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_type == type && p->pfe_index == index && pfe_vks_match(p->pfe_vksid, vksid))
			return p;
	}
	return nullptr;
}

struct pfe_peer_t *pfe_listener_find_by_address(uint32_t addr)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++)
		if (pfe_listeners[i] != nullptr && pfe_listeners[i]->pfe_mgmt_addr == addr)
			return pfe_listeners[i];
	return nullptr;
}

struct pfe_peer_t *pfe_listener_find_by_address_and_type(uint32_t addr, uint32_t type, uint16_t vksid)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_mgmt_addr == addr && p->pfe_type == type && pfe_vks_match(p->pfe_vksid, vksid))
			return p;
	}
	return nullptr;
}

struct pfe_peer_t *pfe_peer_get_remote_peer(uint32_t addr, int *is_local_out)
{
	uint32_t chassis = tnp_chassis(addr);
	int local = chassis == tnp_chassis_id;
	if (is_local_out != nullptr)
		*is_local_out = local;
	// A peer in another chassis is looked up by that chassis's address ending in 1: for chassis 3
	// that is 0x03000001, whatever the rest of addr says.
	return pfe_listener_find_by_address(local ? addr : chassis << 24 | 1);
}

// position is both the slot to start from and, on a match, the slot found. The search includes the
// starting slot, so a caller that wants the next match passes the last one plus 1. A negative
// position, or one at or past the table's end, starts at slot 0; without a match it is left
// unchanged.
struct pfe_peer_t *pfe_listener_lookup_peer_locked(uint16_t vksid, uint32_t pclass, uint32_t type, int *position)
{
	int start = position != nullptr && *position >= 0 && (uint32_t)*position < max_listeners ? *position : 0;
	for (uint32_t i = (uint32_t)start; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_type == type && p->pfe_class == pclass && pfe_vks_match(p->pfe_vksid, vksid)) {
			if (position != nullptr)
				*position = (int)i;
			return p;
		}
	}
	return nullptr;
}

// ---- The peer-information message ----

int pfe_peer_info_decode(const uint8_t *b, uint32_t len, struct pfe_peer_info *info)
{
	// One check covers the whole fixed layout, so the reads below need none. On a short message
	// info is not written.
	if (len < PFE_PEER_INFO_LEN)
		return EINVAL;
	info->uptime_ms = be64dec(b);
	info->data1 = be32dec(b + 8);
	info->data2 = be32dec(b + 12);
	info->type = be32dec(b + 16);
	info->index = be32dec(b + 20);
	info->slot = be32dec(b + 24);
	info->pclass = be32dec(b + 28);
	info->record_acks = be32dec(b + 32);
	info->reconnect_seq = be32dec(b + 36);
	info->unused = be32dec(b + 40);
	info->compressed_ack = b[44];
	info->pic_peer = b[45];
	info->vksid = be16dec(b + 46);
	info->netif_arg = be32dec(b + 48);
	info->flags = be32dec(b + 52);
	pfe_peer_info_rcv_decode(b + 56, &info->rcv);
	return 0;
}

// Copies from the first record queued on a socket (data mbufs only).
static uint32_t first_record_copy(struct socket *so, uint32_t off, uint32_t len, uint8_t *dst)
{
	// pos counts data bytes across the chain and done those copied: off 12 and len 4 pass over
	// bytes 0 to 11 and copy 12 to 15.
	uint32_t done = 0, pos = 0;
	for (struct mbuf *m = so->so_rcv.sb_mb; m != nullptr && done < len; m = m->m_next) {
		if (m->m_type == MT_SONAME || m->m_type == MT_CONTROL)
			continue;
		for (int32_t i = 0; i < m->m_len && done < len; i++, pos++)
			if (pos >= off)
				dst[done++] = (uint8_t)mtod(m, char *)[i];
	}
	return done;
}

// Follows m_next alone, which stays within one record; records queued behind it are not counted.
static uint32_t first_record_len(struct socket *so)
{
	uint32_t n = 0;
	for (struct mbuf *m = so->so_rcv.sb_mb; m != nullptr; m = m->m_next)
		if (m->m_type != MT_SONAME && m->m_type != MT_CONTROL)
			n += (uint32_t)m->m_len;
	return n;
}

static int drop_first_record(struct socket *so)
{
	struct mbuf *m = nullptr;
	// The limit is far above a message's size, so the whole record goes in one call. m stays null
	// if the receive sets nothing, and m_freem accepts that.
	int error = pfe_so_receive(so, 100000000, &m);
	m_freem(m);
	return error;
}

// Hands the error back unchanged, so a caller can count, log and return in one statement.
static int refuse(struct pfe_listener_stats *counters, int error)
{
	counters->refusals++;
	log(LOG_ERR, "%s: Failed to create peer, error: %d\n", "if_pfe_peek_peer_info", error);
	return error;
}

// Tells the accept loop what to do with a pending connection. 0 with neither a peer nor
// *attached_out set means wait for more data; 0 with either set means the socket has a new owner;
// an error means close it, except EAGAIN with entry->dropped set, which means look at the next
// record. *attached_out is set to 1 but not cleared here, so the caller must zero it first.
int if_pfe_peek_peer_info(struct pfe_pending_conn *entry, int kind, struct pfe_listener_stats *counters,
    struct pfe_peer_t **peer_out, int *attached_out)
{
	struct socket *so = entry->so;
	*peer_out = nullptr;
	if (so->so_error != 0 || (so->so_rcv.sb_state & SS_CANTRCVMORE) != 0) {
		counters->failures++;
		log(LOG_ERR, "%s: Socket error\n", __func__);
		return EIO;
	}
	// Too few bytes for the outer header is no error: the connection stays pending until more
	// arrives or its timer runs out.
	if (so->so_rcv.sb_cc < PFE_IPC_FRAME_HDR_LEN || so->so_rcv.sb_mb == nullptr)
		return 0;
	// The frame's outer header and its first message's header, as on the
	// wire.
	struct __attribute__((packed)) {
		struct pfe_ipc_frame_hdr frame;
		uint8_t type[2], subtype[2], length[2];
		uint8_t flags, status;
	} outer;
	static_assert(sizeof(outer) == PFE_IPC_FRAME_HDR_LEN + PFE_IPC_HDR_LEN);
	// May stop short of the message header. The frame fields can be used once the next check
	// passes, the others only after the length checks below.
	uint32_t have = first_record_copy(so, 0, sizeof(outer), reinterpret_cast<uint8_t *>(&outer));
	if (have < PFE_IPC_FRAME_HDR_LEN)
		return 0;
	if (be16dec(outer.frame.type) != IPC_MSG_TYPE_HEADER) {
		counters->refusals++;
		log(LOG_ERR, "%s: Invalid IPC message\n", __func__);
		return EINVAL;
	}
	// L counts what follows the outer header and so includes the message header: a body of n bytes
	// gives L = n + PFE_IPC_HDR_LEN at least.
	uint32_t L = be16dec(outer.frame.length);
	uint32_t rec = first_record_len(so);
	// A record is one frame: one shorter than its header says is broken;
	// on a byte stream (kind 0) the rest is still coming.
	if (kind == 0 && L >= PFE_IPC_HDR_LEN && rec < L + PFE_IPC_FRAME_HDR_LEN)
		return 0;
	// Past this point outer is completely filled, and the queue holds all the bytes the frame
	// header promises.
	if (rec < L + PFE_IPC_FRAME_HDR_LEN || have < sizeof(outer) || L < PFE_IPC_HDR_LEN) {
		counters->refusals++;
		log(LOG_ERR, "%s: Invalid IPC message\n", __func__);
		return EINVAL;
	}
	uint16_t itype = be16dec(outer.type), isub = be16dec(outer.subtype), ilen = be16dec(outer.length);
	if (itype == IPC_MSG_TYPE_PEER_CTL && isub == PFE_MSG_PEER_INFO_CMD_IDL_V1) {
		// The older message has to be taken off the queue, or the next peek would find the same
		// record again.
		int error = drop_first_record(so);
		if (error != 0) {
			log(LOG_ERR, "%s: Failed to drop message as receive fromsocket errored with: %d\n", __func__, error);
			return error;
		}
		log(LOG_INFO, "%s: PFE_MSG_PEER_INFO_CMD_IDL_v1 read and dropped\n", __func__);
		// Refusals return EAGAIN as well; this flag is what tells the accept loop to go on with
		// the connection instead of closing it.
		entry->dropped = 1;
		return EAGAIN;
	}
	bool encoded = itype == IPC_MSG_TYPE_PEER_CTL && isub == PFE_MSG_PEER_INFO_CMD_IDL;
	if (itype != IPC_MSG_TYPE_PEER_CTL || (isub != PFE_MSG_PEER_INFO && !encoded)) {
		counters->refusals++;
		log(LOG_ERR, "%s: Invalid IPC message subtype\n", __func__);
		return EINVAL;
	}
	// The body must lie inside the frame; the plain form holds the whole
	// information.
	uint32_t blen = encoded ? ilen : PFE_PEER_INFO_LEN;
	// Together with the record check above, this guarantees that the copy below fills the whole
	// body buffer. A plain message may be longer than the fixed form, and the excess is ignored.
	if ((!encoded && ilen < PFE_PEER_INFO_LEN) || ilen == 0 || ilen + PFE_IPC_HDR_LEN > L) {
		counters->refusals++;
		log(LOG_ERR, "%s: peer information of %u bytes refused\n", __func__, (unsigned)ilen);
		return EINVAL;
	}
	uint8_t *body = static_cast<uint8_t *>(malloc(blen, M_TEMP, M_NOWAIT));
	// The loop treats ENOMEM like a refusal: the pending connection is closed, not kept for
	// another try.
	if (body == nullptr) {
		log(LOG_ERR, "%s: Cannot allocate memory\n", __func__);
		return ENOMEM;
	}
	first_record_copy(so, PFE_IPC_FRAME_HDR_LEN + PFE_IPC_HDR_LEN, blen, body);
	struct pfe_peer_info *info = static_cast<struct pfe_peer_info *>(malloc(sizeof(*info), M_TEMP, M_NOWAIT));
	if (info == nullptr) {
		free(body, M_TEMP);
		return ENOMEM;
	}
	if (encoded) {
		// Decides which of two encodings the decoder expects. The flag in the message asks for
		// TLV, and during the upgrade window TLV is assumed without it.
		bool tlv = (outer.flags & IPC_FLAGS_TLV) != 0 || pfe_idl_upgrade_window();
		int error = pfe_peer_info_idl_decode(body, blen, tlv, info);
		free(body, M_TEMP);
		if (error != 0) {
			static int failures;
			// Logs at most ten of these failures while the kernel runs, so a sender that keeps
			// trying cannot fill the log.
			if (error == EINVAL && failures < 10) {
				failures++;
				log(LOG_ERR, tlv ? "%s: PFE_MSG_PEER_INFO_CMD_IDL TLV decode failed\n"
				                 : "%s: PFE_MSG_PEER_INFO_CMD_IDL IDR decode failed\n", __func__);
			}
			free(info, M_TEMP);
			return error;
		}
	} else {
		// The result can be ignored: the length passed is exactly the minimum the decoder asks
		// for.
		pfe_peer_info_decode(body, PFE_PEER_INFO_LEN, info);
		free(body, M_TEMP);
	}
	log(LOG_INFO, "%s: peer_type %u, peer_index %d peer_vksid %d\n", __func__, info->type, (int)info->index,
	    info->vksid);
	int error = 0;
	uint32_t type = info->type, index = info->index;
	// With VKS support off, the number the peer sent is ignored and 0 is used for the lookup and
	// the new record.
	uint16_t vksid = pfe_vks_enabled() ? info->vksid : 0;
	// A relay instance names its connection, not a peer: the relay groups
	// place it.
	if (pfe_relay_enabled() && peer_type_is_relayg(type)) {
		error = peer_relayg_listener_conn(so, entry->tnp_addr, kind, info, peer_out);
		free(info, M_TEMP);
		if (error != 0)
			return refuse(counters, error == EAGAIN ? EAGAIN : error);
		// Needed apart from *peer_out because a relay connection may be placed without yielding a
		// peer; the loop would otherwise take it for one still waiting.
		if (attached_out != nullptr)
			*attached_out = 1;
		return 0;
	}
	// A record left from an earlier connection is judged before the new data. The refusals below
	// return EAGAIN and have the new connection closed, leaving the old record as it is.
	struct pfe_peer_t *old = pfe_listener_find_by_type(type, index, vksid);
	// While interface state is being dumped, a known peer that starts from scratch (sequence 0) is
	// turned away; one that brings a sequence number to resume from goes on to the next checks.
	if (old != nullptr && rts_ifstate_dump_in_progress && info->reconnect_seq == 0) {
		log(LOG_DEBUG, "%s: rejecting conn, dump in progress\n", "pfe_listener_expand");
		error = refuse(counters, EAGAIN);
	} else if (old != nullptr && (old->pfe_flags & PFE_F_CLOSING) != 0) {
		log(LOG_ERR, "%s: old conn of peer 0x%x (type %d, index %d) is in the process of closure. rejecting new conn\n",
		    __func__, old->pfe_mgmt_addr, (int)type, (int)index);
		error = refuse(counters, EAGAIN);
	} else if (old != nullptr && (old->pfe_mgmt_state == PFE_MGMT_RESYNC || old->pfe_mgmt_state == PFE_MGMT_ONLINE ||
	    old->pfe_mgmt_state == PFE_MGMT_OPENING || old->pfe_mgmt_state == PFE_MGMT_REOPENING) &&
	    (old->pfe_so != nullptr || old->pfe_xmit != nullptr)) {
		// Opening and Reopening records hold a connection too: a second one
		// for the same peer would take the record from under it.
		log(LOG_ERR, "%s: old conn of peer 0x%x (type %d, index %d) is still open. rejecting new conn\n", __func__,
		    old->pfe_mgmt_addr, (int)type, (int)index);
		error = refuse(counters, EAGAIN);
	} else if (!peertype_registered(type)) {
		log(LOG_ERR, "%s: peer type %u is not registered\n", __func__, type);
		error = refuse(counters, EAGAIN);
	} else if (index >= pfe_type_max_index(type)) {
		log(LOG_ERR, "%s: peer type %u index %u at or above its maximum %u\n", __func__, type, index,
		    (unsigned)pfe_type_max_index(type));
		error = refuse(counters, EAGAIN);
	} else {
		struct pfe_peer_t *peer = pfe_peer_alloc(so, type, index, entry->tnp_addr, (uint8_t)kind, 0, 0, vksid);
		if (peer == nullptr) {
			log(LOG_WARNING, "%s: connect from addr 0x%x: too many open connections\n", __func__, entry->tnp_addr);
			error = refuse(counters, EAGAIN);
		} else {
			pfe_peer_set_type(peer, type);
			peer->pfe_index = index;
			// The socket address changes owner: the record's former one is freed, and the entry's
			// pointer is cleared so that pending_free does not free the one now in use.
			free(peer->pfe_sockaddr, M_SONAME);
			peer->pfe_sockaddr = entry->addr;
			entry->addr = nullptr;
			*peer_out = peer;
			if (attached_out != nullptr)
				*attached_out = 1;
		}
	}
	free(info, M_TEMP);
	return error;
}

// ---- Processing on the proxy thread ----

void pfe_peer_update_peerinfo(struct pfe_peer_t *peer, const struct pfe_peer_info *info)
{
	pfe_peer_set_type(peer, info->type);
	peer->pfe_index = info->index;
	peer->pfe_slot = info->slot;
	peer->pfe_class = info->pclass;
	// Exactly 1 turns record acknowledgements on; other values count as off.
	peer->pfe_ifs_record_acks = info->record_acks == 1;
	// Cleared before the copy, so that nothing announced on an earlier connection survives into
	// this one.
	pfe_peer_msg_type_rcv_clear(&peer->pfe_rcv);
	pfe_peer_msg_type_rcv_copy(&info->rcv, &peer->pfe_rcv);
	peer->pfe_compressed_ack = info->compressed_ack;
	// The message carries the negative: with the flag set, the field becomes 0.
	peer->pfe_client_open_flag = (info->flags & PFE_INFO_F_NO_CLIENT_OPEN) != 0 ? 0 : 1;
	// The card learns of its peer; a connection that stops serving the card
	// lets it go, so the card never names a peer that has moved on.
	if (peer->pfe_pic_peer != 0 && info->pic_peer == 0)
		pic_pfe_peer_op(peer, peer->pfe_index, 0);
	// Stored after the release above, which depends on the previous value, and before the test
	// below, which depends on the new one.
	peer->pfe_pic_peer = info->pic_peer;
	if (peer->pfe_pic_peer != 0)
		pic_pfe_peer_op(peer, peer->pfe_index, 1);
}

static void take_times(struct pfe_peer_t *peer, const struct pfe_peer_info *info)
{
	uint32_t now = (uint32_t)time_second;
	// The peer sends how long it has been up, and this turns it into a time on the local clock:
	// 90500 ms at local second 1000 gives 910.
	peer->pfe_event_time = now - (uint32_t)(info->uptime_ms / 1000);
	peer->pfe_connect_time = now;
	peer->pfe_peer_data1 = info->data1;
	peer->pfe_peer_data2 = info->data2;
}

namespace {

// Decides whether the member check below applies; a product number outside this list skips it.
bool stacked_product(uint32_t t)
{
	return (t >= 36 && t <= 44) || (t >= 75 && t <= 78) || t == 87 || t == 100 || t == 101 || t == 107 || t == 109 ||
	    (t >= 112 && t <= 117) || t == 119 || t == 125 || t == 126;
}

// The members as the 32-bit map names them (a stack of more members keeps
// them elsewhere: its engines are not looked at here).
bool stack_membership_known(void) { return qzv_vc_enabled_large == 0 && qzv_vc_get_member_valid() != 0; }

} // namespace

// Applies the decoded information to the record in slot and settles how the connection goes on:
// resumed where it left off, acknowledged with 0, or restarted, acknowledged with ENOENT and back
// in the Opening state. A peer that is to be closed is only marked, and the function still returns
// 0. A nonzero register_now registers an Opening peer at once instead of leaving that for later.
int pfe_msg_peer_info_post_decode(const struct pfe_peer_info *info, int slot, int register_now)
{
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	log(LOG_DEBUG, "%s: idx = %d\n", __func__, slot);
	if (peer == nullptr)
		return EINVAL;
	// The record was chosen for this type and index: information that names
	// another peer would move the record under another identity.
	if (info->type != peer->pfe_type || info->index != peer->pfe_index) {
		log(LOG_ERR, "%s: peer (type %d, index %d) announced type %u index %u\n", __func__, (int)peer->pfe_type,
		    (int)peer->pfe_index, info->type, info->index);
		return EINVAL;
	}
	// Checked before any field is taken over, so refused information leaves the record unchanged.
	if (info->pclass > PFE_PEER_CLASS_PIC) {
		log(LOG_ERR, "%s: peer (type %d, index %d) announced class %u\n", __func__, (int)peer->pfe_type,
		    (int)peer->pfe_index, info->pclass);
		return EINVAL;
	}
	// This routing engine's own slot is the master's: a backup routing
	// engine there is ourselves seen through a loop, never a backup.
	if (peer->pfe_type == PFE_PEER_TYPE_SLAVE_RE && !nmchassis_cluster_is_enabled() && qzv_multichassis == 0 &&
	    (int)peer->pfe_index == qzv_get_re_slotid()) {
		peer->pfe_close_reason = PFE_CLOSE_MASTER_RE_PEER;
		pfe_peer_mark_close(peer);
		return 0;
	}
	// A stacked product's engines are its members, by member number: one
	// that is no valid member is not served. Before anything told this
	// engine who the members are, every index is taken.
	if (stacked_product(qzv_product_type) && stack_membership_known() && !pfe_peer_stack_member_valid(peer->pfe_index)) {
		log(LOG_ERR, "invalid fpc %d, closing connection\n", (int)peer->pfe_index);
		peer->pfe_close_reason = PFE_CLOSE_INVALID_STACK_MEMBER;
		pfe_peer_mark_close(peer);
		return 0;
	}
	// Read before a replay or registration can move them, so that the log lines below show the old
	// values beside the new.
	uint32_t cm = pfe_peer_get_cm_seqno(peer), cp = pfe_peer_get_cp_seqno(peer);
	peer->pfe_needs_register = 0;
	uint32_t S = info->reconnect_seq;
	// Kept because the state is set to Online below, while the choice between resuming and
	// restarting depends on the state before that.
	uint32_t old_state = peer->pfe_mgmt_state;
	// Resuming needs a sequence number from the peer, a record that was waiting for it, and an
	// interface-state client that still exists. If one is missing, the peer is set up afresh.
	bool reopen = S != 0 && old_state == PFE_MGMT_REOPENING && peer->pfe_attach_state == 1 &&
	    peer->pfe_ifclient != nullptr;
	// A catch-up from the commit point that fails again leaves a gap: the
	// peer is not resumed but served as a new one (a fresh client, which
	// drops every half-made mark of the old) and told to start again.
	bool gap = reopen && (peer->pfe_flags & PFE_F_REWALK) != 0 && peer->pfe_commit_ifstate != nullptr &&
	    peer_replay_after_commit(peer) != 0;
	// A resumed peer keeps its client, window profile and announced settings; just the times and
	// the acknowledgement mode are refreshed. Both branches clear PFE_F_REWALK, so one request for
	// a replay is not served again at the next reconnect.
	if (reopen && !gap) {
		peer->pfe_flags &= ~PFE_F_REWALK;
		take_times(peer, info);
		peer->pfe_ifs_record_acks = info->record_acks == 1;
	} else {
		peer->pfe_flags &= ~PFE_F_REWALK;
		pfe_peer_update_peerinfo(peer, info);
		// The first identification creates the profile and later ones refresh it. A failure is
		// logged but does not stop the peer from being served.
		int perror = peer->pfe_win_rtt_profile[0] == nullptr ? pfe_peer_win_rtt_add_peer_profile(peer) :
		    pfe_peer_win_rtt_refresh_peer_profile(peer);
		if (perror != 0)
			log(LOG_INFO, "%s: peer (type %d, index %d) has no window profile: %d\n", __func__, (int)peer->pfe_type,
			    (int)peer->pfe_index, perror);
		pfe_peer_win_rtt_reset_peer_profile(peer);
		take_times(peer, info);
		peer->pfe_netif_arg = info->netif_arg;
		peer->pfe_cnt.identified_after = (uint32_t)time_second - peer->pfe_start_time[0];
		peer->pfe_cnt.identified_at = (uint32_t)time_second;
		if ((info->flags & PFE_INFO_F_NO_RECONNECT) != 0)
			peer->pfe_flags |= PFE_F_NO_RECONNECT;
		else
			peer->pfe_flags &= ~PFE_F_NO_RECONNECT;
		// An Opening peer only has the need for registration noted here. In another state, or with
		// register_now set, it is registered at once, and a failure returns before the peer goes
		// Online.
		if (peer->pfe_mgmt_state == PFE_MGMT_OPENING && register_now == 0) {
			peer->pfe_needs_register = 1;
		} else {
			int error = peer_register_as_ifclient(peer);
			if (error != 0) {
				log(LOG_ERR, "%s: peer (index %d, type %d) failed to register with ifstate\n", __func__,
				    (int)peer->pfe_index, (int)peer->pfe_type);
				return error;
			}
		}
		log(LOG_INFO, "%s: peer (index %d, type %d, mgmt_state %s): ifstate registration: [%d, %d]\n", __func__,
		    (int)peer->pfe_index, (int)peer->pfe_type, pfe_mgmt_state_string(peer->pfe_mgmt_state),
		    peer->pfe_needs_register, get_pfe_peer_client_num(peer));
		// A new peer of such a type stops here: its state is not raised to Online, and no
		// acknowledgement is sent.
		if (S == 0 && peertype_is_capab(peer->pfe_type, PEERTYPE_CAP_EXPLICIT_RESYNC))
			return 0;
	}
	pfe_peer_update_mgmt_state(peer, PFE_MGMT_ONLINE);
	pfe_peer_clear_timeout(peer);
	// peer_commit_reconnect_ok is asked last, once the other conditions hold. With S equal to 0
	// the answer is a restart, whatever the old state was.
	bool resume = !gap && old_state == PFE_MGMT_REOPENING && S != 0 && peer->pfe_ifclient != nullptr &&
	    peer_commit_reconnect_ok(peer, S);
	if (resume) {
		log(LOG_INFO, "VKS%d peer reconnecting.. (idx %d type %d state %d cmseq 0x%x, old cpseq 0x%x, new cpseq 0x%x, seq rx 0x%x)\n",
		    peer->pfe_vksid, (int)peer->pfe_index, (int)peer->pfe_type, (int)old_state, cm, cp,
		    pfe_peer_get_cp_seqno(peer), S);
	} else {
		log(LOG_INFO, "VKS%d unknown peer (idx %d type %d state %d cmseq 0x%x, cpseq 0x%x, seq rx 0x%x)restarting peer sending enoent\n",
		    peer->pfe_vksid, (int)peer->pfe_index, (int)peer->pfe_type, (int)old_state, cm, cp, S);
		// ENOENT tells the peer that its position is not known here. The acknowledgement is
		// flushed while the state is still Online, and only then does the record go back to
		// Opening.
		pfe_msg_resync_ack(peer, ENOENT);
		peer_flush(peer);
		pfe_peer_update_mgmt_state(peer, PFE_MGMT_OPENING);
		return 0;
	}
	pfe_fib_loc_handle_reconnect(peer);
	int error = pfe_msg_resync_ack(peer, 0);
	if (error != 0) {
		log(LOG_ERR, "peer resync ack failed(index %d, type %d), err=%d\n", (int)peer->pfe_index,
		    (int)peer->pfe_type, error);
		// Unlike the refusals above, this closes the peer directly instead of marking it, and
		// passes the error on to the caller.
		peer->pfe_close_reason = PFE_CLOSE_SOCKET_ERROR;
		rts_ifstate_wait_dump_end(0);
		pfe_peer_close(peer);
		return error;
	}
	peer_flush(peer);
	// Done last, after the acknowledgement has been flushed, and only for a resumed peer that
	// asked for record acknowledgements.
	if (peer->pfe_ifs_record_acks && S != 0 && peer->pfe_ifclient != nullptr)
		rts_ifstate_client_update_flags(peer->pfe_ifclient, 4, 0);
	return 0;
}

// Handles the information message once the peer has a record. It passes 0 for register_now, so a
// peer still Opening has its registration deferred.
int pfe_msg_peer_info(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	struct pfe_peer_info *info = static_cast<struct pfe_peer_info *>(malloc(sizeof(*info), M_TEMP, M_NOWAIT));
	if (info == nullptr)
		return ENOMEM;
	int error = pfe_peer_info_decode(pfe_msg_body(msg), h->length, info);
	if (error == 0)
		error = pfe_msg_peer_info_post_decode(info, slot, 0);
	free(info, M_TEMP);
	return error;
}

// ---- The listener process ----

static void pending_unlink(struct pfe_pending_conn *e)
{
	// prev holds the address of the pointer that leads to e, either the list head or the previous
	// entry's next, so the first entry needs no special case. The links in e itself are left
	// stale.
	if (e->next != nullptr)
		e->next->prev = e->prev;
	*e->prev = e->next;
}

// Frees an entry that is already off the list. close_socket is false once a peer owns the socket;
// the address is freed in both cases, unless it was taken over and cleared.
static void pending_free(struct pfe_pending_conn *e, bool close_socket)
{
	// Stopped first, because the timer writes into the entry that is freed below.
	callout_stop(&e->open_timer);
	if (close_socket && e->so != nullptr) {
		SOCK_LOCK(e->so);
		// The upcall is removed under the socket lock before the close, so that closing does not
		// call back into the listener.
		e->so->so_upcall = nullptr;
		e->so->so_rcv.sb_flags &= ~SB_UPCALL;
		SOCK_UNLOCK(e->so);
		soclose(e->so);
	}
	free(e->addr, M_SONAME);
	free(e, M_TEMP);
}

static void pfe_listener_open_timeout(void *arg)
{
	// Only leaves a note: closing a socket may sleep, which a timer must not do, so the listener
	// thread does it.
	static_cast<struct pfe_pending_conn *>(arg)->timer_fired = 1;
	pfe_listener_wakeup();
}

static void listener_upcall(struct socket *, void *, int) { pfe_listener_wakeup(); }

// Used for the listen socket and the pending ones alike. The function and SB_UPCALL are set under
// one lock, so the socket layer does not see the flag without the function.
static void so_set_upcall(struct socket *so)
{
	SOCK_LOCK(so);
	so->so_upcall = listener_upcall;
	so->so_upcallarg = nullptr;
	so->so_rcv.sb_flags |= SB_UPCALL;
	SOCK_UNLOCK(so);
}

// Returns 0 for an address that is missing, too short or of another family, and leaves it to the
// neighbour check to judge that value.
static uint32_t tnp_peer_addr(const struct sockaddr *sa)
{
	if (sa == nullptr)
		return 0;
	if (pfe_listen_params.peer_addr != nullptr)
		return pfe_listen_params.peer_addr(sa);
	if (sa->sa_family != AF_TNP || sa->sa_len < SOCKADDR_TNP_LEN)
		return 0;
	return reinterpret_cast<const struct sockaddr_tnp *>(sa)->stnp_addr;
}

// Takes one completed connection off the listen socket.
static int pfe_listener_connect(struct socket *head, struct pfe_pending_conn **out)
{
	ACCEPT_LOCK();
	// An empty queue gives null, which becomes EWOULDBLOCK and ends the caller's accept loop.
	struct socket *so = so_comp_take(head);
	if (so != nullptr) {
		// A peer that dies without a word (a killed engine, before its
		// identification or after) is found only by keep-alives: nothing
		// else would ever end its connection here.
		SOCK_LOCK(so);
		so->so_options |= SO_KEEPALIVE;
		SOCK_UNLOCK(so);
	}
	ACCEPT_UNLOCK();
	if (so == nullptr)
		return EWOULDBLOCK;
	struct sockaddr *sa = nullptr;
	int error = soaccept(so, &sa);
	if (error != 0) {
		log(LOG_ERR, "%s: could not accept connection, err=%d\n", __func__, error);
		free(sa, M_SONAME);
		soclose(so);
		return error;
	}
	uint32_t addr = tnp_peer_addr(sa);
	// From here the address has to be freed on failure; on success the new entry takes it over
	// together with the socket.
	if (pfe_listen_params.neighbor_ok != nullptr && !pfe_listen_params.neighbor_ok(addr)) {
		log(LOG_ERR, "if_pfe: tnp_lookup failed, dst_addr=0x%x, error=%d\n", addr, EHOSTUNREACH);
		free(sa, M_SONAME);
		soclose(so);
		return EHOSTUNREACH;
	}
	// M_WAITOK sleeps until memory is available, so there is no null to test for.
	auto *e = static_cast<struct pfe_pending_conn *>(malloc(sizeof(struct pfe_pending_conn), M_TEMP, M_WAITOK | M_ZERO));
	e->so = so;
	e->addr = sa;
	e->tnp_addr = addr;
	callout_init(&e->open_timer, 0);
	log(LOG_INFO, "%s: conn established: tnpaddr=0x%x\n", __func__, addr);
	*out = e;
	return 0;
}

// Publishes the socket in pfe_mgmt_bind only after each step has succeeded. A failure after
// creation closes the socket, and the thread then waits for a reset before it tries again.
static int if_pfe_open(void)
{
	struct socket *so = nullptr;
	int error = socreate(pfe_listen_params.family, &so, pfe_listen_params.type, pfe_listen_params.proto,
	    curthread->td_ucred, curthread);
	if (error != 0) {
		log(LOG_ERR, "%s: socreate failed, PFE will not come up (error=%d)\n", "if_pfe_open", error);
		return error;
	}
	int on = 1;
	// Lets the port be bound again after a reset, while connections accepted through the previous
	// socket may still exist.
	so_setsockopt(so, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	so_setsockopt(so, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
	uint8_t ss[32];
	struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(ss);
	(pfe_listen_params.fill_addr != nullptr ? pfe_listen_params.fill_addr : tnp_fill_addr)(sa, sizeof(ss));
	error = sobind(so, sa, curthread);
	if (error != 0) {
		log(LOG_ERR, "%s: sobind failed, PFE will not come up (error = %d)\n", "if_pfe_open", error);
		soclose(so);
		return error;
	}
	// The queue of connections not yet accepted is as long as the ordinary part of the listener
	// table.
	error = solisten(so, (int)PFE_MAX_PEER_LISTENERS, curthread);
	if (error != 0) {
		log(LOG_ERR, "%s: solisten failed, PFE will not come up (error = %d)\n", "if_pfe_open", error);
		soclose(so);
		return error;
	}
	so_set_upcall(so);
	pfe_mgmt_bind = so;
	log(LOG_INFO, "%s: listener socket opened, listening on ...\n", "if_pfe_open");
	return 0;
}

static int pfe_listener_common_task(int kind, uint16_t, struct pfe_listener_stats *stats)
{
	// Peers kept by a soft close begin their reconnect timeout here, now that there is a socket to
	// reconnect to.
	for (uint32_t i = 0; i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_delay_reconnect) {
			log(LOG_INFO, "%s: Starting reconnect timeout for peer type %d index %d\n", "pfe_start_reconnect_timeouts",
			    (int)p->pfe_type, (int)p->pfe_index);
			p->pfe_delay_reconnect = 0;
			pfe_peer_reconnect_timeout(p);
		}
	}
	for (;;) {
		// Read again on each pass: if_pfe_reset may clear it while the thread sleeps, and that is
		// the one way out of this loop.
		struct socket *head = pfe_mgmt_bind;
		if (head == nullptr)
			return ENOTCONN;
		struct pfe_pending_conn *e = nullptr;
		while (pfe_listener_connect(head, &e) == 0) {
			// New entries go in at the head. The old first entry's prev must then point at e's
			// next field, or unlinking it later would write over the list head.
			e->next = if_pfe_socket_list_head;
			e->prev = &if_pfe_socket_list_head;
			if (e->next != nullptr)
				e->next->prev = &e->next;
			if_pfe_socket_list_head = e;
			// From now on arriving data wakes the thread. Data that came earlier is not missed, as
			// the scan below looks at the whole list.
			so_set_upcall(e->so);
			callout_reset(&e->open_timer, pfe_listener_open_timeout_secs * hz, pfe_listener_open_timeout, e);
		}
		for (struct pfe_pending_conn *c = if_pfe_socket_list_head, *next; c != nullptr; c = next) {
			// Saved first, because c may be unlinked and freed before the loop moves on.
			next = c->next;
			// Tested before the queue is looked at: once the timer has fired, the connection is
			// closed even if its message has arrived meanwhile.
			if (c->timer_fired) {
				pending_unlink(c);
				log(LOG_INFO, "%s: Peer info msg not received from addr: 0x%x. Socket %p closed.\n",
				    "pfe_listener_open_timeout", c->tnp_addr, c->so);
				stats->failures++;
				pending_free(c, true);
				continue;
			}
			struct pfe_peer_t *peer = nullptr;
			int attached = 0, error;
			// An older-form message is dropped and the next one examined at once.
			do {
				// Cleared before each look. A flag left from the previous round would make a later
				// refusal with EAGAIN look like another dropped message and repeat the loop.
				c->dropped = 0;
				error = if_pfe_peek_peer_info(c, kind, stats, &peer, &attached);
			} while (error == EAGAIN && c->dropped);
			// Not identified yet: the entry stays on the list and its timer keeps running.
			if (error == 0 && peer == nullptr && !attached)
				continue;
			pending_unlink(c);
			if (error == 0) {
				c->so = nullptr;   // the peer's now
				pending_free(c, false);
			} else {
				pending_free(c, true);
			}
		}
		// A wakeup sent while the thread is busy is not remembered, so the sleep is limited: one
		// second with connections pending, 15 without.
		int timo = if_pfe_socket_list_head != nullptr ? hz : 15 * hz;
		if (tsleep(&pfe_listener_work, PFE_LISTEN_PRI, "pfelisten", timo) == EWOULDBLOCK)
			stats->idle_timeouts++;
	}
}

// A soft close keeps established peers so that they can reconnect to the next socket; a hard one
// marks them all for closing. Peers without pfe_rdp_peer set and those already closed are passed
// over in both cases.
void if_pfe_close(int soft)
{
	log(LOG_INFO, "%s: listener socket %s close.\n", __func__, soft ? "soft" : "hard");
	// After if_pfe_reset the socket is already gone, and only the pending connections and the
	// peers remain to be dealt with.
	if (pfe_mgmt_bind != nullptr) {
		struct socket *so = pfe_mgmt_bind;
		pfe_mgmt_bind = nullptr;
		soclose(so);
	}
	while (struct pfe_pending_conn *e = if_pfe_socket_list_head) {
		pending_unlink(e);
		pending_free(e, true);
	}
	for (uint32_t i = 0; i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr || !p->pfe_rdp_peer || p->pfe_mgmt_state == PFE_MGMT_CLOSED)
			continue;
		if (!soft) {
			p->pfe_close_reason = PFE_CLOSE_SOCKET_ERROR;
			log(LOG_DEBUG, "Mark peer 0x%x for socket close, state %d\n", p->pfe_mgmt_addr, (int)p->pfe_mgmt_state);
			pfe_peer_mark_close(p);
		} else if (p->pfe_type == PFE_PEER_TYPE_SLAVE_RE) {
			continue;
		} else if (p->pfe_mgmt_state == PFE_MGMT_ONLINE || p->pfe_mgmt_state == PFE_MGMT_VALID ||
		    p->pfe_mgmt_state == PFE_MGMT_REOPENING) {
			log(LOG_DEBUG, "Mark peer 0x%x for socket close, state %d\n", p->pfe_mgmt_addr, (int)p->pfe_mgmt_state);
			log(LOG_INFO, "%s: Delay reconnect timeout for peer type %d, index %d\n", __func__, (int)p->pfe_type,
			    (int)p->pfe_index);
			// Holds back the reconnect timeout while nobody is listening; pfe_listener_common_task
			// starts it after the next successful open. Only the socket is marked for closing, and
			// the record stays.
			p->pfe_delay_reconnect = 1;
			pfe_peer_clear_timeout(p);
			pfe_peer_mark_socket_close(p);
		} else {
			log(LOG_DEBUG, "Mark peer 0x%x for close, state %d\n", p->pfe_mgmt_addr, (int)p->pfe_mgmt_state);
			// Peers in the remaining states are not kept for a reconnect, so the whole peer is
			// closed and not just its socket.
			p->pfe_close_reason = PFE_CLOSE_NO_GLOBAL_MASTER;
			pfe_peer_mark_close(p);
		}
	}
}

// Engines may connect to a protocol master or backup, in a multi-chassis
// system, or once the state mirroring lets them.
static bool pfe_listen_permitted(void)
{
	// One of these is enough. The listener thread asks again after each wakeup, so a change of
	// role takes effect once if_pfe_reset is called.
	return rts_re_state.pmaster || rts_re_state.pbackup || qzv_kernel_caps[QZV_CAP_MC_CHASSIS] != 0 ||
	    rts_pfe_ok_to_connect();
}

// Makes the listener thread start over. The thread may be asleep in one of two places, waiting for
// permission or for connections, so both are woken.
void if_pfe_reset(void)
{
	if (pfe_mgmt_bind != nullptr) {
		log(LOG_INFO, "%s: closing listener socket\n", __func__);
		struct socket *so = pfe_mgmt_bind;
		// Cleared before the close, so that the listener thread cannot pick up a socket that is
		// being torn down.
		pfe_mgmt_bind = nullptr;
		soclose(so);
	}
	wakeup(&pfe_listener_wchan);
	pfe_listener_wakeup();
}

// Holds Giant for good; tsleep gives it up while the thread sleeps, which is when other holders
// can change the table or the socket.
void if_pfe_listen(void *)
{
	mtx_lock(&Giant);
	if_pfe_socket_list_head = nullptr;
	pfe_listener_init();
	pfe_peer_init();
	for (;;) {
		// Tested in a loop, because a reset wakes this channel whether or not connections have
		// become permitted.
		while (!pfe_listen_permitted())
			tsleep(&pfe_listener_wchan, PFE_LISTEN_PRI, "pfenoconn", 0);
		int error = if_pfe_open();
		if (error == 0) {
			error = pfe_listener_common_task(1, 0, &if_pfe_tnp_listener_stats);
			// The task ends with ENOTCONN when the socket was taken away by a reset, and that
			// makes the close a soft one.
			if_pfe_close(error == ENOTCONN);
			continue;
		}
		// Retried when a reset asks for it.
		tsleep(&pfe_listener_wchan, PFE_LISTEN_PRI, "pfenoconn", 0);
	}
}

static void if_pfe_listen_start(void *)
{
	// Allocated before the thread exists, so the table is there from the start; from then on
	// pfe_set_relay refuses a change.
	pfe_listener_init();
	pfe_peer_init();
	// A daemon of its own id range: the low ids stay in start-up order.
	if (kthread_create(if_pfe_listen, nullptr, &if_pfe_listen_proc, RFHIGHPID, 0, "if_pfe_listen") != 0)
		panic("Unable to create pfe listener thread");
}
SYSINIT(if_pfe_listen, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, if_pfe_listen_start, nullptr);
