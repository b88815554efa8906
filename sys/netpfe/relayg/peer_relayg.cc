// Relay groups: the group record, its connections and members, how a
// relay connection is identified, how members join and leave, the merged
// receive table of a group, the relay messages from relay instances, and
// the relay tunables and dump.
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"
#include "sys/netpfe/ifdl/if_pfe_es.h"
#include "sys/netbridge/stp_idx.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/netrtsock/rtsock_ipsec.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

SYSCTL_DECL(_net_pfe);

// Seconds, changed at run time through the sysctl handler, where writing -1 puts back
// peer_relayg_default_reconnect_time.
int peer_relayg_reconnect_time = 60;
// The value to which a written -1 returns. relayg_tunables_init overwrites it at boot with the
// loader tunable, so 60 holds only when no tunable is set.
int peer_relayg_default_reconnect_time = 60;
// Seconds a new group stays on the pending list and gathers further connections before
// peer_relayg_pending_timeout starts to form it.
int peer_relayg_pending_time = 20;
int peer_relay_soft_restart_enabled = 1;
int relayg_trace_enabled = 1;
// Compared with "greater than": at 16, the sixteenth group is still allowed and the seventeenth
// reaches the threshold.
int relayg_rts_veto_threshold = 16;
// Raised at the very end of a successful peer_create_relayg and lowered in peer_free_relayg. A
// group whose setup fails is not counted, and the veto test and the dump both rely on that.
int peer_relayg_count;
// The group of each VKS and type that still accepts fresh connections, or null. The entry is a
// plain pointer that does not own the group, so peer_free_relayg must clear it before the memory
// goes.
struct peer_relayg *peer_relayg_pending_list[RELAYG_NVKS][PFE_PEER_TYPE_MAX];
// One control connection for each relay instance, apart from the sockets that carry member
// traffic. A replaced socket is closed by peer_relayg_set_control_socket, the last one by
// peer_relayg_close_conn_info.
struct socket *peer_relayg_control_socket[RELAYG_MAX_RINST];

namespace {

// How long the connections have to answer the group-form-done message before those that stayed
// silent lose their sockets.
constexpr int PRG_FORM_ACK_SECS = 10;

bool conn_in_use(const struct prg_conn_info *c) { return peer_relayg_conn_in_use(c); }

void close_socket(struct socket *so) { peer_relayg_socket_close(so); }

// The group's own relay socket, which splits its output per connection.
// Without one the group still works: its peer writes the splitter directly.
void relay_socket_open(struct peer_relayg *g)
{
	struct socket *so = nullptr;
	int error = socreate(AF_PEER_RELAY, &so, SOCK_RAW, 1, curthread->td_ucred, curthread);
	if (error != 0) {
		log(LOG_ERR, "relay group type %d: no relay socket, err=%d\n", (int)g->prg_peer->pfe_type, error);
		return;
	}
	// The send routine of the socket family finds the group through this pointer and refuses the
	// write with EINVAL without it. The detach routine uses it to clear prg_relay_socket, so both
	// links are set together.
	static_cast<struct peer_relay_pcb *>(so->so_pcb)->prp_relayg = g;
	g->prg_relay_socket = so;
}

void relay_socket_close(struct peer_relayg *g)
{
	struct socket *so = g->prg_relay_socket;
	g->prg_relay_socket = nullptr;
	if (so == nullptr)
		return;
	// Both links are cut before soclose, so the detach routine no longer reaches through the
	// control block into the group, which the callers free right after this.
	static_cast<struct peer_relay_pcb *>(so->so_pcb)->prp_relayg = nullptr;
	soclose(so);
}

// The group peer closes now on its own thread (or when it has none), else
// its proxy thread does it.
void close_group_peer(struct pfe_peer_t *peer, int reason)
{
	// Stored before either path is taken, because a close left to the proxy thread happens later
	// and has no other way to learn the reason.
	peer->pfe_close_reason = reason;
	if (peer->pfe_proxy_thread == nullptr || peer_on_proxy_thread(peer))
		pfe_peer_close(peer);
	else
		pfe_peer_mark_close(peer);
}

bool group_has_usable_conn(const struct peer_relayg *g)
{
	// Usable is what peer_relayg_conn_in_use says of the record, which is a different question
	// from whether the record holds a socket, asked by group_has_socket below.
	for (const struct prg_conn_info &c : g->prg_conn_info)
		if (conn_in_use(&c))
			return true;
	return false;
}

bool group_has_socket(const struct peer_relayg *g)
{
	for (const struct prg_conn_info &c : g->prg_conn_info)
		if (c.prg_conn_socket != nullptr)
			return true;
	return false;
}

void member_release(struct pfe_peer_t *m)
{
	// The four callouts are stopped before the memory is freed, since one that stayed armed would
	// fire on a freed member. The caller must already have taken the member out of the listener
	// table and its connection.
	callout_stop(&m->pfe_commit_timeout);
	callout_stop(&m->pfe_cp_ack_timeout);
	callout_stop(&m->pfe_flush_timeout);
	callout_stop(&m->pfe_timeout);
	peer_unregister_ifclient(m);
	pfe_ipc_stats_free(m);
	free(m, M_DEVBUF);
}

} // namespace

// ---- Queries ----

bool peer_is_relayg(const struct pfe_peer_t *peer)
{
	// A group's own peer has pfe_prg_relayg set, while a member has pfe_relay_peer pointing to
	// that group peer. The two tests here tell them apart, and both answer false while relaying is
	// disabled.
	return pfe_relay_enabled() && peer != nullptr && peer->pfe_prg_relayg != nullptr;
}

bool peer_is_relayg_member(const struct pfe_peer_t *peer)
{
	return pfe_relay_enabled() && peer != nullptr && peer->pfe_relay_peer != nullptr;
}

struct pfe_peer_t *peer_relayg_from_member(const struct pfe_peer_t *member)
{
	return member != nullptr ? member->pfe_relay_peer : nullptr;
}

struct peer_relayg *peer_relayg_from_peer(const struct pfe_peer_t *peer)
{
	// Takes a group peer or a member and returns the same group for both. It does not look at
	// whether relaying is enabled, so teardown can still find the group when the two predicates
	// above say no.
	if (peer == nullptr)
		return nullptr;
	if (peer->pfe_prg_relayg != nullptr)
		return peer->pfe_prg_relayg;
	return peer->pfe_relay_peer != nullptr ? peer->pfe_relay_peer->pfe_prg_relayg : nullptr;
}

int peer_relayg_member_cp_ack_bit(const struct pfe_peer_t *member)
{
	// Members sit in the listener slots from max_peer_listeners up, and the bit is the distance
	// from there. With max_peer_listeners at 64, slot 70 gives bit 6, while slot 63 gives -1, as
	// does a slot RELAYG_MEMBER_BITS or more beyond the start.
	int slot = member != nullptr ? peer_index(member) : -1;
	if (slot < (int)max_peer_listeners || slot - (int)max_peer_listeners >= (int)RELAYG_MEMBER_BITS)
		return -1;
	return slot - (int)max_peer_listeners;
}

struct prg_conn_info *peer_relayg_get_conn_info(const struct pfe_peer_t *peer, const struct socket *so)
{
	struct peer_relayg *g = peer_relayg_from_peer(peer);
	// A null socket is refused here because records without a connection hold a null socket too,
	// and the loop would return the first of them.
	if (g == nullptr || so == nullptr)
		return nullptr;
	for (struct prg_conn_info &c : g->prg_conn_info)
		if (c.prg_conn_socket == so)
			return &c;
	return nullptr;
}

struct prg_conn_info *relayg_conn_id_to_conn_info(struct peer_relayg *g, uint32_t id)
{
	if (g == nullptr)
		return nullptr;
	// The state is tested as well as the id: a closed record has its id reset to 0, so a search
	// for id 0 would otherwise find a free one.
	for (struct prg_conn_info &c : g->prg_conn_info)
		if (c.prg_conn_state != PRG_CONN_FREE && c.prg_conn_id == id)
			return &c;
	return nullptr;
}

struct pfe_peer_t *peer_relayg_get_member(const struct pfe_peer_t *peer, const struct socket *so, uint32_t index)
{
	struct prg_conn_info *c = peer_relayg_get_conn_info(peer, so);
	// The index often comes straight from a relay message, so it is checked against the array size
	// before use. Null means an unknown socket, an index out of range or an empty slot.
	if (c == nullptr || index >= MAX_MEMBERS_PER_RELAYG_CONN)
		return nullptr;
	return c->prg_conn_members[index];
}

struct pfe_peer_t *peer_relayg_find_peer(uint32_t type, uint32_t id, uint16_t vks, struct prg_conn_info **conn)
{
	if (conn != nullptr)
		*conn = nullptr;
	// The scan ends at max_peer_listeners, where the slots of members begin, and also stays inside
	// the table when max_listeners is the smaller number.
	uint32_t n = max_peer_listeners < max_listeners ? max_peer_listeners : max_listeners;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < n; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr || p->pfe_prg_relayg == nullptr || p->pfe_type != type || !pfe_vks_match(p->pfe_vksid, vks))
			continue;
		struct prg_conn_info *c = relayg_conn_id_to_conn_info(p->pfe_prg_relayg, id);
		// Connection ids are looked up group by group, so several groups of one type and VKS can
		// exist. The connection is handed out only together with a non-null peer, and a caller
		// that gets null back also finds *conn null.
		if (c != nullptr) {
			if (conn != nullptr)
				*conn = c;
			return p;
		}
	}
	return nullptr;
}

bool peer_relayg_has_member(const struct peer_relayg *g)
{
	if (g == nullptr)
		return false;
	for (const struct prg_conn_info &c : g->prg_conn_info) {
		if (c.prg_conn_state == PRG_CONN_FREE)
			continue;
		for (const struct pfe_peer_t *m : c.prg_conn_members)
			if (m != nullptr)
				return true;
	}
	return false;
}

int peer_relayg_num_online_conns(const struct peer_relayg *g)
{
	int n = 0;
	for (const struct prg_conn_info &c : g->prg_conn_info)
		n += c.prg_conn_state == PRG_CONN_ONLINE;
	return n;
}

struct peer_relayg *peer_relayg_pending(uint16_t vks, uint32_t type)
{
	if (!pfe_relay_enabled() || vks >= RELAYG_NVKS || type >= PFE_PEER_TYPE_MAX)
		return nullptr;
	return peer_relayg_pending_list[vks][type];
}

struct socket *peer_relayg_get_control_socket(uint32_t rinst)
{
	// Only the low 16 bits name the instance: 0x10002 is looked up as instance 2.
	rinst &= 0xffff;
	return rinst < RELAYG_MAX_RINST ? peer_relayg_control_socket[rinst] : nullptr;
}

uint32_t peer_relayg_get_cp_alt_seqno(const struct pfe_peer_t *peer)
{
	KASSERT(peer != nullptr && peer->pfe_prg_relayg != nullptr, ("peer_is_relayg(peer)"));
	return peer->pfe_prg_relayg->prg_cp_alt_seqno;
}

void peer_relayg_set_cp_alt_seqno(struct pfe_peer_t *peer, uint32_t seq)
{
	KASSERT(peer != nullptr && peer->pfe_prg_relayg != nullptr, ("peer_is_relayg(peer)"));
	peer->pfe_prg_relayg->prg_cp_alt_seqno = seq;
}

uint32_t peer_relayg_merge_get_from_peer_index(const struct pfe_peer_t *peer)
{
	// Zero is returned both for a peer without a group and for a group whose stored index is 0, so
	// the result alone does not tell the two apart.
	struct peer_relayg *g = peer_relayg_from_peer(peer);
	return g != nullptr ? g->prg_merge_from_peer_index : 0;
}

void peer_relayg_merge_set_from_peer_index(struct pfe_peer_t *peer, uint32_t index)
{
	if (struct peer_relayg *g = peer_relayg_from_peer(peer))
		g->prg_merge_from_peer_index = index;
}

void peer_relayg_set_update_subtype(struct pfe_peer_t *peer, uint32_t subtype)
{
	peer->pfe_relay_update_subtype = subtype;
}

uint32_t peer_relayg_get_update_subtype(const struct pfe_peer_t *peer) { return peer->pfe_relay_update_subtype; }

void peer_relayg_set_pending_timeout(int seconds) { peer_relayg_pending_time = seconds; }

bool peer_relayg_veto_threshold_reached(void)
{
	// The number of groups matters only while merging is enabled; without it the threshold is not
	// reached however many groups exist.
	return rts_relayg_merge_enabled() && peer_relayg_count > relayg_rts_veto_threshold;
}

// ---- Identifying relay connections ----

int peer_relayg_need_alloc(const struct pfe_peer_info *info, struct pfe_peer_t **existing)
{
	*existing = nullptr;
	// Returns 1 when the caller has to allocate a new peer and 0 when it must not. With 0,
	// *existing names the group that the connection belongs to, or stays null for a control
	// connection, which belongs to no group.
	if (!peer_type_is_relayg(info->type))
		return 1;
	if (info->flags & PFE_INFO_F_RELAY_CONTROL) {
		RELAYG_TRACE("Control conn from peer type %d, index %d\n", (int)info->type, (int)info->index);
		return 0;
	}
	if (info->flags & PFE_INFO_F_RELAY_FAKE) {
		RELAYG_TRACE("Fake peer info from peer type %d, index %d\n", (int)info->type, (int)info->index);
		return 1;
	}
	if (info->flags & PFE_INFO_F_RELAY_SPLIT_DEST)
		return 1;
	// No sequence number means a fresh connection. It joins the group still pending for its VKS
	// and type, and if there is none it becomes the first connection of a new group.
	if (info->reconnect_seq == 0) {
		struct peer_relayg *g = peer_relayg_pending(info->vksid, info->type);
		if (g == nullptr)
			return 1;
		*existing = g->prg_peer;
		return 0;
	}
	// A nonzero sequence number means the relay was connected before. It may have last seen the
	// commit or the commit proposal, so a match with either of the two numbers accepts it into its
	// old group.
	struct prg_conn_info *conn = nullptr;
	struct pfe_peer_t *gp = peer_relayg_find_peer(info->type, info->index, info->vksid, &conn);
	if (gp != nullptr &&
	    (info->reconnect_seq == pfe_peer_get_cm_seqno(gp) || info->reconnect_seq == pfe_peer_get_cp_seqno(gp))) {
		RELAYG_TRACE("Relay peer %d reconnect seq no 0x%x\n", peer_index(gp), info->reconnect_seq);
		*existing = gp;
		return 0;
	}
	if (conn != nullptr && conn->prg_conn_socket != nullptr) {
		log(LOG_ERR, "VKS%d Peer type %d, index %d mismatch msg 0x%x CM 0x%x, CP 0x%x restarting peer sending enoent\n",
		    info->vksid, (int)info->type, (int)info->index, info->reconnect_seq,
		    gp != nullptr ? pfe_peer_get_cm_seqno(gp) : (uint32_t)-1,
		    gp != nullptr ? pfe_peer_get_cp_seqno(gp) : (uint32_t)-1);
		// The restart goes out only while the old connection still has a socket. The group is
		// handed back below all the same, so the new socket does not lead to a second group with
		// the same connection id.
		peer_relayg_send_restart(gp, conn);
	}
	if (gp == nullptr)
		return 1;
	*existing = gp;
	return 0;
}

// ---- Groups ----

void peer_relayg_conn_set_state(struct pfe_peer_t *peer, struct prg_conn_info *conn, uint8_t state)
{
	log(LOG_ERR, "%s: Conn %x VKS%d mgmt addr 0x%x state %d -> %d\n", __func__, conn->prg_conn_id,
	    peer != nullptr ? peer->pfe_vksid : 0, peer != nullptr ? peer->pfe_mgmt_addr : 0, conn->prg_conn_state,
	    state);
	conn->prg_conn_state = state;
}

int peer_create_relayg(struct pfe_peer_t *peer, uint32_t type, uint32_t conn_id, struct socket *so,
    uint8_t split_dest)
{
	// A peer that already has a group is reconnecting: the record with the same connection id
	// takes the new socket, after an old one is closed, and keeps its state, members and buffers.
	// An unknown id gives EINVAL and leaves the group as it was.
	if (peer->pfe_prg_relayg != nullptr) {
		log(LOG_INFO, "relay group type %d, index %d reconnected\n", (int)type, (int)peer->pfe_index);
		for (struct prg_conn_info &c : peer->pfe_prg_relayg->prg_conn_info) {
			if (c.prg_conn_id != conn_id || c.prg_conn_state == PRG_CONN_FREE)
				continue;
			if (c.prg_conn_socket != nullptr) {
				log(LOG_INFO, "Pre-existing socket for relay group\n");
				close_socket(c.prg_conn_socket);
			}
			c.prg_conn_socket = so;
			return 0;
		}
		log(LOG_ERR, "%s: Did not find a reconnecting peer", __func__);
		return EINVAL;
	}
	uint32_t pclass;
	if (type == PFE_PEER_TYPE_PFE_RELAY)
		pclass = PFE_PEER_CLASS_PFE;
	else if (type == PFE_PEER_TYPE_PIC_RELAY)
		pclass = PFE_PEER_CLASS_PIC;
	else
		panic("unknown peer type %d\n", (int)type);
	// The zero fill matters: it leaves the connection records free, without sockets, members or
	// buffers, which is the condition peer_relayg_attach_new_socket looks for.
	auto *g = static_cast<struct peer_relayg *>(malloc(sizeof(struct peer_relayg), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (g == nullptr)
		return ENOMEM;
	g->prg_peer = peer;
	relay_socket_open(g);
	for (struct prg_conn_info &c : g->prg_conn_info) {
		c.prg_conn_relayg = g;
		// The callout is initialised once for the life of the group. Records are freed and reused
		// many times, so code that clears a record must keep its timer, as move_whole_conn does.
		callout_init(&c.prg_conn_timer, 0);
	}
	peer->pfe_prg_relayg = g;
	pfe_peer_set_type(peer, type);
	peer->pfe_class = pclass;
	int error = peertype_init(peer);
	if (error != 0) {
		// Undone in reverse: the relay socket goes first because its control block points to the
		// group. Resetting pfe_prg_relayg makes a later peer_free_relayg return early, so the
		// count is not lowered for a group that was never counted.
		relay_socket_close(g);
		free(g, M_DEVBUF);
		peer->pfe_prg_relayg = nullptr;
		return error;
	}
	struct prg_conn_info *c0 = &g->prg_conn_info[0];
	c0->prg_conn_socket = so;
	c0->prg_conn_id = conn_id;
	peer_relayg_conn_set_state(peer, c0, PRG_CONN_FORMING);
	// A group made by a split, or without a socket, is complete as it stands and does not wait for
	// more connections. The others go on the pending list, and the peer's timer ends the
	// gathering. An earlier entry is overwritten, and that group's timeout notices it is no longer
	// listed.
	if (!split_dest && so != nullptr && peer->pfe_vksid < RELAYG_NVKS) {
		peer_relayg_pending_list[peer->pfe_vksid][type] = g;
		pfe_peer_set_timeout(peer, peer_relayg_pending_timeout, peer, peer_relayg_pending_time);
	}
	// The update reads, adds and writes, so the thread is kept from being preempted in the middle
	// of it, here and where the count is lowered.
	critical_enter();
	peer_relayg_count++;
	critical_exit();
	return 0;
}

int peer_relayg_attach_new_socket(struct pfe_peer_t *peer, struct socket *so, uint32_t conn_id, uint16_t vks)
{
	if (so == nullptr)
		return EINVAL;
	// Without a peer the socket is a control connection. The instance first gets the group
	// information, and only when that succeeds is the socket recorded. After an error it is not
	// recorded here.
	if (peer == nullptr) {
		uint32_t r = peer_relayg_get_rinst_id(conn_id);
		if (r < RELAYG_MAX_RINST && peer_relayg_control_socket[r] != nullptr)
			log(LOG_ERR, "%s: control socket for instance %d exists already\n", __func__, (int)r);
		// An instance number out of range skips the sending and is then refused with EINVAL by
		// peer_relayg_set_control_socket.
		if (r < RELAYG_MAX_RINST) {
			int error = peer_relayg_send_group_info(so, r, vks);
			if (error != 0) {
				log(LOG_ERR, "Error %d working on control socket for instance %d\n", error, (int)r);
				return error;
			}
		}
		int error = peer_relayg_set_control_socket(so, r);
		if (error != 0)
			log(LOG_ERR, "Error %d setting control socket for instance %d\n", error, (int)r);
		return error;
	}
	struct peer_relayg *g = peer->pfe_prg_relayg;
	KASSERT(g != nullptr, ("peer_relayg != NULL"));
	if (g == nullptr)
		return EINVAL;
	struct prg_conn_info *conn = nullptr;
	uint8_t state = PRG_CONN_FORMING;
	// A valid management state means the group has formed, so only a connection that went down may
	// come back. It is matched by relay instance and not by the full id, so a relay may return
	// under a new connection id; the record takes that id below.
	if (peer->pfe_mgmt_state == PFE_MGMT_VALID) {
		for (struct prg_conn_info &c : g->prg_conn_info)
			if (conn == nullptr && c.prg_conn_state == PRG_CONN_DOWN &&
			    peer_relayg_get_rinst_id(c.prg_conn_id) == peer_relayg_get_rinst_id(conn_id))
				conn = &c;
		state = PRG_CONN_ONLINE;
	} else {
		// A group still forming takes the first free record. The test for a null conn in both
		// loops keeps the first match, since the loops do not break.
		for (struct prg_conn_info &c : g->prg_conn_info)
			if (conn == nullptr && c.prg_conn_state == PRG_CONN_FREE)
				conn = &c;
	}
	// Reached when a forming group has no free record left, and also when a formed group has no
	// down record of this instance.
	if (conn == nullptr) {
		log(LOG_ERR, "Too many connections in relay group\n");
		return ENOENT;
	}
	peer_relayg_conn_set_state(peer, conn, state);
	conn->prg_conn_socket = so;
	conn->prg_conn_id = conn_id;
	RELAYG_TRACE("Attaching new socket to peer %d, index %d, mgmt addr 0x%x, VKS%d\n", peer_index(peer),
	    (int)peer->pfe_index, peer->pfe_mgmt_addr, peer->pfe_vksid);
	// A connection that rejoins a formed group can carry traffic at once, so its peer is woken.
	// One in the forming state waits for the group-form handshake.
	if (state == PRG_CONN_ONLINE) {
		peer_prod(peer, 1);
		pfe_peer_wakeup_proxy(peer);
	}
	return 0;
}

int peer_relayg_set_control_socket(struct socket *so, uint32_t rinst)
{
	if (rinst >= RELAYG_MAX_RINST)
		return EINVAL;
	struct socket *old = peer_relayg_control_socket[rinst];
	if (so != nullptr && old != nullptr)
		log(LOG_INFO, "Over writing control socket for instance %d\n", (int)rinst);
	// The table is changed before the old socket is closed, so that a lookup made during the close
	// already gets the new one. A null socket empties the entry and closes what was there.
	peer_relayg_control_socket[rinst] = so;
	// The instance's new control connection replaces the old one: nothing
	// else would ever close it.
	if (old != nullptr && old != so)
		close_socket(old);
	return 0;
}

void peer_relayg_pending_timeout(void *arg)
{
	auto *peer = static_cast<struct pfe_peer_t *>(arg);
	// The peer has one timer for both forming steps, so the expired one is cleared here before it
	// is armed again below for the acknowledgements.
	pfe_peer_clear_timeout(peer);
	struct peer_relayg *g = peer->pfe_prg_relayg;
	if (g == nullptr)
		return;
	// The entry is cleared only if it still names this group, since a later group of the same VKS
	// and type may have taken its place and must stay open to connections.
	if (peer->pfe_vksid < RELAYG_NVKS && peer_relayg_pending_list[peer->pfe_vksid][peer->pfe_type] == g) {
		peer_relayg_pending_list[peer->pfe_vksid][peer->pfe_type] = nullptr;
		log(LOG_DEBUG, "%s: peer_relayg_pending_list has been cleared by peer %u, idx %u, mgmt addr 0x%x, VKS%hu which is the last overlapping timeout\n",
		    __func__, peer->pfe_type, peer->pfe_index, peer->pfe_mgmt_addr, peer->pfe_vksid);
	}
	if (!group_has_socket(g)) {
		close_group_peer(peer, PFE_CLOSE_RELAY_GENERIC);
		return;
	}
	// Each connected relay is told that the group is complete. One failed send gives up the whole
	// group, because a group formed on part of the relays would leave the others waiting.
	for (struct prg_conn_info &c : g->prg_conn_info) {
		if (c.prg_conn_socket == nullptr)
			continue;
		int error = peer_relayg_send_group_form_done(c.prg_conn_socket);
		if (error != 0) {
			log(LOG_ERR, "%s: error %d sending group form\n", __func__, error);
			for (struct prg_conn_info &d : g->prg_conn_info) {
				struct socket *so = d.prg_conn_socket;
				// The pointer is cleared before the close, so a lookup by socket no longer finds a
				// connection that is on its way out.
				d.prg_conn_socket = nullptr;
				close_socket(so);
			}
			close_group_peer(peer, PFE_CLOSE_RELAY_GENERIC);
			return;
		}
	}
	pfe_peer_set_timeout(peer, peer_relayg_group_form_ack_timeout, peer, PRG_FORM_ACK_SECS);
}

// Runs when at least one relay has not answered in time. Of three connections with two
// acknowledgements, the third loses its socket and the group forms with the other two. The group
// is formed even if nobody answered.
void peer_relayg_group_form_ack_timeout(void *arg)
{
	auto *peer = static_cast<struct pfe_peer_t *>(arg);
	pfe_peer_clear_timeout(peer);
	struct peer_relayg *g = peer->pfe_prg_relayg;
	if (g == nullptr)
		return;
	RELAYG_TRACE("%s: peer index %d", __func__, peer_index(peer));
	for (struct prg_conn_info &c : g->prg_conn_info) {
		// An acknowledged connection is already online and is passed over. A silent one loses its
		// socket but keeps its record, which stays in the forming state.
		if (c.prg_conn_state != PRG_CONN_FORMING || c.prg_conn_socket == nullptr)
			continue;
		log(LOG_ERR, "%s: Did not receive group done ack, closing %p\n", __func__, c.prg_conn_socket);
		struct socket *so = c.prg_conn_socket;
		c.prg_conn_socket = nullptr;
		close_socket(so);
	}
	peer_relayg_group_form(peer);
}

void peer_relayg_group_form(struct pfe_peer_t *peer)
{
	KASSERT(peer->pfe_prg_relayg != nullptr, ("peer_relayg != NULL"));
	// With no table given, the receive modes are merged from the members attached so far. Members
	// must therefore be attached before the last acknowledgement arrives or the timeout runs.
	int error = peer_relayg_ifstate_client_setup(peer, nullptr, 0, 1);
	if (error != 0) {
		log(LOG_ERR, "Error %d while creating peer info for group\n", error);
		peer_relayg_close_all_conns(peer->pfe_prg_relayg);
		close_group_peer(peer, PFE_CLOSE_RELAY_GENERIC);
	}
}

// Builds peer information for the group as if the group peer had sent it and passes it through the
// same processing as decoded information. The modes come from the given table, or from the members
// of the online connections when the table is null.
int peer_relayg_ifstate_client_setup(struct pfe_peer_t *peer, const struct pfe_rcv_info *table, uint32_t seq, int fake)
{
	struct peer_relayg *g = peer->pfe_prg_relayg;
	if (g == nullptr)
		return EINVAL;
	auto *info = static_cast<struct pfe_peer_info *>(malloc(sizeof(struct pfe_peer_info), M_TEMP, M_NOWAIT | M_ZERO));
	if (info == nullptr)
		return ENOMEM;
	int slot = peer_index(peer);
	info->type = peer->pfe_type;
	info->index = (uint32_t)slot;
	info->slot = (uint32_t)slot;
	info->pclass = peer->pfe_class;
	info->record_acks = 1;
	info->reconnect_seq = seq;
	info->vksid = peer->pfe_vksid;
	// Both cases are marked as relay information made here. With fake at 0, the flag against
	// opening a client is added.
	info->flags = fake ? PFE_INFO_F_RELAY_FAKE : PFE_INFO_F_RELAY_FAKE | PFE_INFO_F_NO_CLIENT_OPEN;
	int error = 0;
	if (table != nullptr) {
		pfe_peer_msg_type_rcv_copy(table, &info->rcv);
	} else {
		for (struct prg_conn_info &c : g->prg_conn_info) {
			if (c.prg_conn_state != PRG_CONN_ONLINE)
				continue;
			// The first member whose modes are refused stops the merging, because later ones are
			// tried only while error is 0. The half-merged table is then not used.
			for (struct pfe_peer_t *m : c.prg_conn_members)
				if (m != nullptr && error == 0)
					error = peer_relayg_update_rcv_info(&info->rcv, m);
		}
	}
	// The group record was made for its listener slot: its identity is
	// the slot, as the information says.
	peer->pfe_index = (uint32_t)slot;
	if (error == 0)
		error = pfe_msg_peer_info_post_decode(info, slot, 1);
	free(info, M_TEMP);
	return error;
}

// One member's receive modes folded into the group's: "always" wins over
// "own slot or any", which wins over a slot set, which wins over "own
// slot". A mode outside 0..4 or a slot set from an interface card is
// refused (EINVAL) and leaves the group's table as the members before
// made it.
int peer_relayg_update_rcv_info(struct pfe_rcv_info *table, const struct pfe_peer_t *member)
{
	const struct pfe_rcv_info *mine = &member->pfe_rcv;
	bool pic = member->pfe_class == PFE_PEER_CLASS_PIC;
	// Two passes over the same rows: this one checks, the next one writes. With a single pass, a
	// bad mode in a late row would leave the earlier rows already merged.
	for (uint32_t t = 0; t < PFE_IPC_NTYPES; t++) {
		// Type 3 has its own mode table with its own number of subtypes. Row and length must be
		// chosen by the same test, or the loop would run past the end of a row or miss part of it.
		uint32_t n = t == 3 ? PFE_RCV_IFM_NSUBTYPES : PFE_RCV_NSUBTYPES;
		const uint8_t *row = t == 3 ? mine->pfe_rcv_modes_ifm : mine->pfe_rcv_modes[t];
		for (uint32_t s = 0; s < n; s++) {
			if (row[s] > PFE_RCV_ALWAYS || (row[s] == PFE_RCV_SLOT_SET && pic)) {
				log(LOG_ERR, "%s: Unknown option %d\n", __func__, row[s]);
				return EINVAL;
			}
		}
	}
	table->pfe_ifs_types |= mine->pfe_ifs_types;
	for (uint32_t t = 0; t < PFE_IPC_NTYPES; t++) {
		uint32_t n = t == 3 ? PFE_RCV_IFM_NSUBTYPES : PFE_RCV_NSUBTYPES;
		const uint8_t *row = t == 3 ? mine->pfe_rcv_modes_ifm : mine->pfe_rcv_modes[t];
		uint8_t *grow = t == 3 ? table->pfe_rcv_modes_ifm : table->pfe_rcv_modes[t];
		for (uint32_t s = 0; s < n; s++) {
			uint8_t m = row[s], &g = grow[s];
			// The group's mode can only widen. If a member in slot 3 with "own slot" gives mask
			// 0x8 and the next member brings a slot set of 0x6, the row becomes a slot set and the
			// mask 0xe.
			switch (m) {
			case PFE_RCV_NEVER:
				break;
			case PFE_RCV_OWN_SLOT:
				// The wider modes already cover the slot, so the mask is left alone. It is one
				// mask for the whole table, and a bit added for this row would also count for the
				// others.
				if (g == PFE_RCV_OWN_OR_ANY || g == PFE_RCV_ALWAYS)
					break;
				// A member that is itself a group stands for several slots and hands over its
				// mask. Another gives the bit of its own slot, so slot 5 adds 0x20. Slots from 32
				// up have no bit, and shifting by them would be undefined.
				if (member->pfe_prg_relayg != nullptr)
					table->pfe_slot_mask |= mine->pfe_slot_mask;
				else if (member->pfe_slot < 32)
					table->pfe_slot_mask |= 1u << member->pfe_slot;
				// A slot set already there is kept: it is the wider mode, and the member's slot
				// has just been added to its mask.
				if (g != PFE_RCV_SLOT_SET)
					g = PFE_RCV_OWN_SLOT;
				break;
			case PFE_RCV_OWN_OR_ANY:
				if (g != PFE_RCV_ALWAYS)
					g = PFE_RCV_OWN_OR_ANY;
				break;
			case PFE_RCV_SLOT_SET:
				if (g == PFE_RCV_OWN_OR_ANY || g == PFE_RCV_ALWAYS)
					break;
				g = PFE_RCV_SLOT_SET;
				table->pfe_slot_mask |= mine->pfe_slot_mask;
				break;
			// Only "always" arrives here, because the first pass refused the values above it.
			default:
				g = PFE_RCV_ALWAYS;
				break;
			}
		}
	}
	return 0;
}

int pfe_peers_create_rcv_info(struct pfe_rcv_info *table, struct pfe_peer_t *const *peers, uint32_t count)
{
	// Only the low eight bits count: 255 is the largest number of peers taken, and 256 is read as
	// 0. Null entries are skipped.
	count &= 0xff;
	for (uint32_t i = 0; i < count; i++)
		if (peers[i] != nullptr) {
			// Stops at the first member that is refused. The table keeps what the members before
			// it contributed, so the caller should not use it after an error.
			int error = peer_relayg_update_rcv_info(table, peers[i]);
			if (error != 0)
				return error;
		}
	return 0;
}

// ---- Members ----

int peer_relayg_add_member_to_conn(struct pfe_peer_t *peer, struct prg_conn_info *conn, uint32_t type,
    uint32_t index, uint32_t member_idx, uint32_t mgmt_addr, struct pfe_peer_t **member)
{
	int error = 0;
	*member = nullptr;
	if (member_idx >= MAX_MEMBERS_PER_RELAYG_CONN) {
		error = EINVAL;
	} else if (conn->prg_conn_members[member_idx] != nullptr) {
		log(LOG_ERR, "%s: Index %d overlap\n", __func__, (int)member_idx);
		error = EEXIST;
	} else {
		RELAYG_TRACE("%s: mgmt addr 0x%x, local index %d, VKS%d\n", __func__, mgmt_addr, (int)member_idx,
		    peer->pfe_vksid);
		if (pfe_peer_lookup_vks(peer->pfe_vksid, type, index) != nullptr) {
			log(LOG_ERR, "%s: peer mgmt addr 0x%x, local index %d already exists\n", __func__, mgmt_addr,
			    (int)member_idx);
			error = EEXIST;
		}
	}
	if (error == 0) {
		struct pfe_peer_t *m = nullptr;
		// Members are engines and cards: never a group, a backup routing
		// engine or a type nobody registered.
		if (type > PFE_PEER_TYPE_UNKNOWN && type < PFE_PEER_TYPE_MAX && !peer_type_is_relayg(type) &&
		    type != PFE_PEER_TYPE_SLAVE_RE && peertype_registered(type))
			m = pfe_peer_alloc(nullptr, type, index, mgmt_addr, peer->pfe_rdp_peer, 1, 0, peer->pfe_vksid);
		// Unlike the refusals at the end of this function, a type that may not be a member or a
		// failed allocation leaves the connection and its other members in place.
		if (m == nullptr) {
			log(LOG_ERR, "%s: unable to add member (%d, %d) to peer (%d, %d)\n", __func__, (int)type, (int)index,
			    (int)peer->pfe_type, (int)peer->pfe_index);
			return EAGAIN;
		}
		struct peer_relayg *g = peer->pfe_prg_relayg;
		pfe_peer_set_type(m, type);
		m->pfe_index = index;
		// The member is linked both ways: it knows its group peer, connection and slot, and the
		// connection's slot points back to it. peer_relayg_free_member needs all of these to
		// unlink it, so they change together.
		m->pfe_relay_peer = peer;
		m->prg_conn_member_idx = member_idx;
		// The position in the group's array, found by subtracting pointers. This is right only
		// when conn is one of this group's own records.
		m->prg_conn_idx = (uint32_t)(conn - g->prg_conn_info);
		m->pfe_mgmt_state = peer->pfe_mgmt_state;
		conn->prg_conn_members[member_idx] = m;
		rts_relayg_set_ack_required(m, (uint32_t)peer_relayg_member_cp_ack_bit(m));
		*member = m;
		return 0;
	}
	// A relay that announces members it cannot have is not to be trusted
	// with the connection.
	peer_relayg_close_conn_info(peer->pfe_prg_relayg, conn);
	// Closing the connection may have taken the last usable one, and a group without any has
	// nobody left to serve.
	if (!group_has_usable_conn(peer->pfe_prg_relayg))
		close_group_peer(peer, PFE_CLOSE_RELAY_GENERIC);
	return error;
}

int peer_relayg_add_member(struct pfe_peer_t *peer, const struct peer_relayg_member_info *rpinfo)
{
	KASSERT(peer != nullptr && rpinfo != nullptr, ("peer && rpinfo"));
	// The connection is the one whose input is being handled, so this works only while
	// pfe_input_so is set to the socket the message came from.
	struct prg_conn_info *conn = peer_relayg_get_conn_info(peer, peer->pfe_input_so);
	if (conn == nullptr)
		return ENOENT;
	uint32_t idx = rpinfo->member_idx;
	if (rpinfo->info.pclass != PFE_PEER_CLASS_PFE && rpinfo->info.pclass != PFE_PEER_CLASS_PIC) {
		log(LOG_ERR, "%s: member %d of class %u\n", __func__, (int)idx, rpinfo->info.pclass);
		return EINVAL;
	}
	// A sequence number of 0 announces a new member. Any other value refers to one that outlived a
	// reconnect, which must still be in its slot and is only refreshed.
	if (rpinfo->info.reconnect_seq == 0) {
		// An index already taken is answered with EEXIST here. Left to
		// peer_relayg_add_member_to_conn, the same overlap would close the whole connection with
		// all its members.
		if (idx < MAX_MEMBERS_PER_RELAYG_CONN && conn->prg_conn_members[idx] != nullptr) {
			log(LOG_ERR, "%s: Index %d overlap\n", __func__, (int)idx);
			return EEXIST;
		}
		struct pfe_peer_t *m = nullptr;
		int error = peer_relayg_add_member_to_conn(peer, conn, rpinfo->info.type, rpinfo->info.index, idx,
		    rpinfo->mgmt_addr, &m);
		if (error != 0)
			return error;
		pfe_peer_update_peerinfo(m, &rpinfo->info);
		error = pfe_peer_attach(m, m->pfe_type, m->pfe_index);
		if (error != 0) {
			// The attach may have closed the member already; it is ours to free.
			if (conn->prg_conn_members[idx] == m)
				peer_relayg_free_member(m);
		}
		return error;
	}
	// A surviving member's index must name one, whatever the relay says.
	struct pfe_peer_t *m = idx < MAX_MEMBERS_PER_RELAYG_CONN ? conn->prg_conn_members[idx] : nullptr;
	if (m == nullptr) {
		log(LOG_ERR, "%s: Member %d not found after reconnect\n", __func__, (int)idx);
		return ENOENT;
	}
	// The index alone is not enough: after a reconnect the relay could number its members
	// differently, and one member would then be given another's information.
	if (m->pfe_type != rpinfo->info.type || m->pfe_index != rpinfo->info.index) {
		log(LOG_ERR, "%s: Member %d is peer (%d, %d), not (%u, %u)\n", __func__, (int)idx, (int)m->pfe_type,
		    (int)m->pfe_index, rpinfo->info.type, rpinfo->info.index);
		return EINVAL;
	}
	RELAYG_TRACE("Updating rcv info for peer %d, idx %d\n", (int)m->pfe_type, (int)m->pfe_index);
	// The member's receive modes may differ from those before the reconnect, so the information is
	// stored first and the receive tables are updated after it.
	pfe_peer_update_peerinfo(m, &rpinfo->info);
	pfe_peer_msg_type_rcv_update();
	return 0;
}

void peer_relayg_free_member(struct pfe_peer_t *member)
{
	if (member == nullptr)
		return;
	// Its STP number is its slot too: owed acknowledgements go first.
	stp_peer_relayg_free_member_cb(member);
	// Its acknowledgement bit is its slot: settle what it owes first.
	if (peer_relayg_from_peer(member) != nullptr)
		relayg_member_disconnect_cp_ack_cleanup(member);
	// pfe_listener points to the member's entry in the listener table. The entry is emptied first,
	// so that scans of the table no longer meet a member that is about to be freed.
	if (member->pfe_listener != nullptr) {
		*member->pfe_listener = nullptr;
		member->pfe_listener = nullptr;
	}
	// The flag records that this member was counted, and clearing it with the decrement keeps the
	// count from being lowered twice.
	if ((member->pfe_flags & PFE_F_COUNTED) != 0) {
		pfe_listener_count--;
		member->pfe_flags &= ~PFE_F_COUNTED;
	}
	if (vks_get_pfe_peer(member->pfe_vksid, member->pfe_type, member->pfe_index) == member)
		vks_set_pfe_peer(member->pfe_vksid, member->pfe_type, member->pfe_index, nullptr);
	// The group is found through pfe_relay_peer, so the connection's slot has to be emptied before
	// that pointer is cleared below. The slot is cleared only if it still holds this member.
	if (struct peer_relayg *g = peer_relayg_from_peer(member)) {
		KASSERT(member->prg_conn_member_idx < MAX_MEMBERS_PER_RELAYG_CONN,
		    ("prg_conn_member_idx < MAX_MEMBERS_PER_RELAYG_CONN"));
		struct prg_conn_info *c = &g->prg_conn_info[member->prg_conn_idx % RELAYG_MAX_CONNS];
		if (c->prg_conn_members[member->prg_conn_member_idx % MAX_MEMBERS_PER_RELAYG_CONN] == member)
			c->prg_conn_members[member->prg_conn_member_idx % MAX_MEMBERS_PER_RELAYG_CONN] = nullptr;
	}
	member->pfe_relay_peer = nullptr;
	member_release(member);
}

void peer_relayg_close_conn_info(struct peer_relayg *g, struct prg_conn_info *conn)
{
	// A free record is left alone, so closing twice does no harm and peer_relayg_close_all_conns
	// can pass over the whole array.
	if (g == nullptr || conn == nullptr || conn->prg_conn_state == PRG_CONN_FREE)
		return;
	// The record drops its socket before the close, and the members go before the state becomes
	// free, because freeing a member still looks up its group and its slot in this record.
	struct socket *so = conn->prg_conn_socket;
	conn->prg_conn_socket = nullptr;
	close_socket(so);
	for (struct pfe_peer_t *&m : conn->prg_conn_members)
		if (m != nullptr)
			peer_relayg_free_member(m);   // clears its slot
	rts_relayg_conn_merge_cleanup(g, conn);
	m_freem(conn->prg_conn_ipc_mbuf);
	conn->prg_conn_ipc_mbuf = nullptr;
	bzero(conn->prg_conn_ipc_mask, sizeof(conn->prg_conn_ipc_mask));
	m_freem(conn->prg_conn_merge_mbuf);
	conn->prg_conn_merge_mbuf = nullptr;
	m_freem(conn->prg_conn_move_mbuf);
	conn->prg_conn_move_mbuf = nullptr;
	// Read before the id is reset below, since it is needed afterwards to decide about the
	// instance's control connection.
	uint32_t rinst = peer_relayg_get_rinst_id(conn->prg_conn_id);
	uint32_t id = conn->prg_conn_id;
	// The timer gets this record as its argument. Left armed, it would later run on a record that
	// is free or already belongs to another connection.
	peer_relayg_conn_clear_timeout(conn);
	peer_relayg_conn_set_state(g->prg_peer, conn, PRG_CONN_FREE);
	(void)id;
	conn->prg_conn_id = 0;
	uint32_t n = max_peer_listeners < max_listeners ? max_peer_listeners : max_listeners;
	// The control connection serves all groups with a connection from this instance, so it stays
	// while one is left. This record is already free and does not count itself. Groups whose peer
	// is closed are ignored.
	for (uint32_t i = 0; pfe_listeners != nullptr && i < n; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr || p->pfe_prg_relayg == nullptr || p->pfe_mgmt_state == PFE_MGMT_CLOSED)
			continue;
		for (const struct prg_conn_info &c : p->pfe_prg_relayg->prg_conn_info)
			if (c.prg_conn_state != PRG_CONN_FREE && peer_relayg_get_rinst_id(c.prg_conn_id) == rinst)
				return;
	}
	if (rinst < RELAYG_MAX_RINST && peer_relayg_control_socket[rinst] != nullptr) {
		RELAYG_TRACE("%s: Closing control connection for instance %d\n", __func__, (int)rinst);
		struct socket *cso = peer_relayg_control_socket[rinst];
		peer_relayg_control_socket[rinst] = nullptr;
		close_socket(cso);
	}
}

void peer_relayg_close_all_conns(struct peer_relayg *g)
{
	for (struct prg_conn_info &c : g->prg_conn_info)
		peer_relayg_close_conn_info(g, &c);
}

void peer_relayg_conn_set_timeout(struct prg_conn_info *conn, void (*fn)(void *), int seconds)
{
	// A connection has one timer, so a new timeout replaces the pending one and the old function
	// will not run. prg_conn_timeout is null while nothing is armed and otherwise points to the
	// timer inside the record.
	if (conn->prg_conn_timeout != nullptr) {
		log(LOG_ERR, "%s: timeout already pending for conn %p stoping it\n", __func__, conn);
		log(LOG_DEBUG, "%s: ...pending for conn_id 0x%x\n", __func__, conn->prg_conn_id);
		callout_stop(conn->prg_conn_timeout);
	}
	conn->prg_conn_timeout_fn = fn;
	conn->prg_conn_timeout = &conn->prg_conn_timer;
	// The callout counts in ticks: 60 seconds at a hz of 1000 are 60000 ticks. The function is
	// given the connection record, not the group.
	callout_reset(&conn->prg_conn_timer, seconds * hz, fn, conn);
}

void peer_relayg_conn_clear_timeout(struct prg_conn_info *conn)
{
	if (conn->prg_conn_timeout == nullptr)
		return;
	callout_stop(conn->prg_conn_timeout);
	conn->prg_conn_timeout = nullptr;
	conn->prg_conn_timeout_fn = nullptr;
}

void peer_relayg_set_mgmt_state(struct pfe_peer_t *peer)
{
	struct peer_relayg *g = peer->pfe_prg_relayg;
	if (g == nullptr)
		return;
	// A member copies the group's management state when it is added. When the group's state
	// changes later, this passes it on, or members that joined earlier would keep the old one.
	for (struct prg_conn_info &c : g->prg_conn_info) {
		if (!conn_in_use(&c))
			continue;
		for (struct pfe_peer_t *m : c.prg_conn_members)
			if (m != nullptr)
				m->pfe_mgmt_state = peer->pfe_mgmt_state;
	}
}

void peer_free_relayg(struct pfe_peer_t *peer)
{
	// The pending and acknowledgement timeouts use this timer with the peer as argument and read
	// its group, so it is stopped before the group is taken apart.
	pfe_peer_clear_timeout(peer);
	struct peer_relayg *g = peer->pfe_prg_relayg;
	if (g == nullptr)
		return;
	// Members and connections go with the group: nothing may point into it.
	// (Closing stops each reconnect timer; they run under Giant, as we do.)
	peer_relayg_close_all_conns(g);
	if (peer->pfe_vksid < RELAYG_NVKS && peer->pfe_type < PFE_PEER_TYPE_MAX &&
	    peer_relayg_pending_list[peer->pfe_vksid][peer->pfe_type] == g)
		peer_relayg_pending_list[peer->pfe_vksid][peer->pfe_type] = nullptr;
	rts_relayg_merge_cleanup(g);
	// The relay socket's control block points to the group, so it must be closed before the memory
	// is freed.
	relay_socket_close(g);
	free(g, M_DEVBUF);
	peer->pfe_prg_relayg = nullptr;
	critical_enter();
	peer_relayg_count--;
	critical_exit();
	// Comes after the count is lowered, because peer_relayg_veto_threshold_reached judges by that
	// count.
	rts_relayg_undo_rts_veto();
}

// ---- Relay messages from relay instances ----

namespace {

int relay_msg_member_attach(struct pfe_peer_t *peer, const uint8_t *body, uint32_t len)
{
	// The body must hold the member index, the management address and a full peer information
	// record, so the fixed reads below stay inside what arrived.
	if (len < RELAY_MEMBER_ATTACH_HDR_LEN + PFE_PEER_INFO_LEN) {
		log(LOG_ERR, "%s: member attach of %u bytes\n", __func__, len);
		return EINVAL;
	}
	auto *r = static_cast<struct peer_relayg_member_info *>(
	    malloc(sizeof(struct peer_relayg_member_info), M_TEMP, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return ENOMEM;
	r->member_idx = be32dec(body);
	r->mgmt_addr = be32dec(body + 4);
	int error = pfe_peer_info_decode(body + RELAY_MEMBER_ATTACH_HDR_LEN, len - RELAY_MEMBER_ATTACH_HDR_LEN, &r->info);
	// The message is freed below on success and on failure alike; an error from decoding skips the
	// adding.
	if (error == 0)
		error = peer_relayg_add_member(peer, r);
	if (error != 0)
		log(LOG_ERR, "Failed to add member to relay group\n");
	free(r, M_TEMP);
	return error;
}

int relay_msg_form_ack(struct pfe_peer_t *peer)
{
	struct prg_conn_info *conn = peer_relayg_get_conn_info(peer, peer->pfe_input_so);
	if (conn == nullptr)
		return EINVAL;
	peer_relayg_conn_set_state(peer, conn, PRG_CONN_ONLINE);
	// The group waits for the slowest relay: while another connected record is still forming,
	// nothing more happens. Records without a socket are not waited for.
	for (const struct prg_conn_info &c : peer->pfe_prg_relayg->prg_conn_info)
		if (c.prg_conn_socket != nullptr && c.prg_conn_state == PRG_CONN_FORMING)
			return 0;
	// The last acknowledgement has come, so the timer is stopped first. Otherwise the
	// acknowledgement timeout would form the group a second time.
	pfe_peer_clear_timeout(peer);
	peer_relayg_group_form(peer);
	return 0;
}

// The member's own messages, each behind its header in network order; the
// relay's lengths are checked against what arrived before any is handed on.
int relay_msg_handle_rev_update(struct pfe_peer_t *peer, const uint8_t *body, uint32_t len)
{
	if (len < 4)
		return EINVAL;
	uint32_t idx = be32dec(body);
	struct pfe_peer_t *m = peer_relayg_get_member(peer, peer->pfe_input_so, idx);
	if (m == nullptr) {
		log(LOG_ERR, "%s: member %d not found\n", __func__, (int)idx);
		return EINVAL;
	}
	uint32_t at = 4;
	// The position does not pass len, since each step was checked against what is left, so the
	// unsigned subtraction cannot wrap. With an 8-byte header, a body of 20 and a first message of
	// length 4, it moves from 4 to 16; the 4 bytes left are too few for a header and are dropped.
	while (len - at >= PFE_IPC_HDR_LEN) {
		struct pfe_ipc_hdr h;
		// The header is decoded into host order, and the copy handed to the handler carries it
		// that way. The payload is copied as it came.
		h.type = be16dec(body + at);
		h.subtype = be16dec(body + at + 2);
		h.length = be16dec(body + at + 4);
		h.flags = body[at + 6];
		h.status = body[at + 7];
		if (len - at < (uint32_t)h.length + PFE_IPC_HDR_LEN) {
			log(LOG_ERR, "%s: Length mismatch\n", __func__);
			// Messages before the bad one have already been handled, and the function still
			// returns 0. The next header cannot be located, so the rest is dropped.
			break;
		}
		auto *copy = static_cast<uint8_t *>(malloc(PFE_IPC_HDR_LEN + h.length, M_TEMP, M_NOWAIT));
		if (copy == nullptr)
			return ENOMEM;
		memcpy(copy, &h, sizeof(h));
		memcpy(copy + PFE_IPC_HDR_LEN, body + at + PFE_IPC_HDR_LEN, h.length);
		at += PFE_IPC_HDR_LEN + h.length;
		pfe_peer_msg_handler(m, copy);
		free(copy, M_TEMP);
		// The handler may have taken the member away.
		if (peer_relayg_get_member(peer, peer->pfe_input_so, idx) != m)
			break;
	}
	return 0;
}

int relay_msg_handle_peer_detach(struct pfe_peer_t *peer, const uint8_t *body, uint32_t len)
{
	if (len < sizeof(struct relay_member_detach_wire))
		return EINVAL;
	uint32_t type = be32dec(body), index = be32dec(body + 4);
	uint16_t idx = be16dec(body + 8);
	// This is the same lookup that peer_relayg_get_member makes, so conn is not null once a member
	// has been found.
	struct prg_conn_info *conn = peer_relayg_get_conn_info(peer, peer->pfe_input_so);
	struct pfe_peer_t *m = peer_relayg_get_member(peer, peer->pfe_input_so, idx);
	if (m == nullptr) {
		log(LOG_ERR, "%s: member %d not found\n", __func__, (int)idx);
		return EINVAL;
	}
	// Type and index must both fit the member in that slot, so a stale or wrong index does not
	// remove somebody else.
	if (m->pfe_type != type || m->pfe_index != index) {
		log(LOG_ERR, "peer type %d mismatch\n", (int)type);
		return EINVAL;
	}
	log(LOG_INFO, "Received peer type %d, index %d detach, Relayg state=%d relayg cp=%p\n", (int)type, (int)index,
	    conn->prg_conn_state, peer->pfe_commit_proposal_ifstate);
	peer_relayg_free_member(m);
	// A connection lives as long as it has a member. When the last one leaves, the connection is
	// closed, and when no connection of the group has a socket any more, the group peer closes
	// too.
	for (struct pfe_peer_t *left : conn->prg_conn_members)
		if (left != nullptr)
			return 0;
	peer_relayg_close_conn_info(peer->pfe_prg_relayg, conn);
	if (!group_has_socket(peer->pfe_prg_relayg)) {
		log(LOG_INFO, "Remote peer (type %d, idx %d) detached from relay group\n", (int)type, (int)index);
		close_group_peer(peer, PFE_CLOSE_RELAY_DETACH);
	}
	return 0;
}

// A relay instance's answer to a merge request.
int relay_msg_merge_answer(struct pfe_peer_t *peer, uint16_t subtype, const uint8_t *body, uint32_t len)
{
	// The fields are read only once the whole record is known to have arrived; a short one is
	// refused with EINVAL.
	if (len < sizeof(struct relay_merge_wire))
		return EINVAL;
	const auto *w = reinterpret_cast<const struct relay_merge_wire *>(body);
	uint32_t from_id = be32dec(&w->from_conn_id), to_id = be32dec(&w->to_conn_id);
	uint32_t slot = be32dec(&w->from_slot), seq = be32dec(&w->merge_seqno);
	RELAYG_TRACE("%s: VKS%d RELAY IPC op %u (%s) merge from conn %d to conn %d\n", "relay_pfe_msg_handler",
	    (int)peer->pfe_vksid, (unsigned)subtype, subtype == RELAY_MSG_MERGE_ACK ? "MergeAck" : "MergeNack",
	    (int)from_id, (int)to_id);
	if (subtype == RELAY_MSG_MERGE_ACK)
		rts_relayg_handle_merge_req_ack(peer, from_id, to_id, slot, seq);
	else
		rts_relayg_handle_merge_req_nack(peer, from_id, to_id, slot, seq);
	return 0;
}

} // namespace

int relay_pfe_msg_handler(const uint8_t *msg, int slot)
{
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	// The slot must belong to a group's own peer: the handlers below use its group without testing
	// it again. A member, an empty slot or disabled relaying ends here with EINVAL.
	if (!peer_is_relayg(peer)) {
		log(LOG_ERR, "%s: VKS%d relay message unexpected for non-relay group\n", __func__,
		    peer != nullptr ? peer->pfe_vksid : 0);
		return EINVAL;
	}
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	const uint8_t *body = pfe_msg_body(msg);
	switch (h->subtype) {
	case RELAY_MSG_MEMBER_ATTACH: return relay_msg_member_attach(peer, body, h->length);
	case RELAY_MSG_GROUP_FORM_ACK: return relay_msg_form_ack(peer);
	case RELAY_MSG_MEMBER_UPDATE: return relay_msg_handle_rev_update(peer, body, h->length);
	case RELAY_MSG_MEMBER_DETACH: return relay_msg_handle_peer_detach(peer, body, h->length);
	case RELAY_MSG_MERGE_ACK:
	case RELAY_MSG_MERGE_NACK: return relay_msg_merge_answer(peer, h->subtype, body, h->length);
	// The two move requests return nothing, so 0 is reported for them whatever came of the
	// request.
	case RELAY_MSG_MOVE_REQ: rts_relayg_handle_member_move_req(peer, body, h->length); return 0;
	case RELAY_MSG_RINST_MOVE_REQ: rts_relayg_handle_rinst_move_req(peer, body, h->length); return 0;
	default:
		log(LOG_ERR, "%s: Unknown subtype %d\n", __func__, h->subtype);
		return 0;
	}
}

// ---- Tunables, sysctls and the dump ----

namespace {

int sysctl_proc_peer_relayg_reconnect_time(SYSCTL_HANDLER_ARGS)
{
	// The handler works on a copy, so a failed write leaves the setting unchanged. A plain read
	// returns before the assignment.
	int v = peer_relayg_reconnect_time;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	peer_relayg_reconnect_time = v == -1 ? peer_relayg_default_reconnect_time : v;
	return 0;
}

int sysctl_relayg_peers_state_synced(SYSCTL_HANDLER_ARGS)
{
	int synced = 1;
	uint32_t n = max_peer_listeners < max_listeners ? max_peer_listeners : max_listeners;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < n; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		// A group with a client but a commit sequence number of 0 has not finished its first
		// synchronisation. Groups without a client are not counted against the result, so a system
		// with no groups at all reports 1.
		if (p != nullptr && p->pfe_prg_relayg != nullptr && p->pfe_ifclient != nullptr && pfe_peer_get_cm_seqno(p) == 0)
			synced = 0;
	}
	return sysctl_handle_int(oidp, &synced, 0, req);
}

int sysctl_relayg_dump(SYSCTL_HANDLER_ARGS)
{
	// Sends the single zero byte that ends the string, so a reader gets an empty string and not an
	// empty reply.
	if (peer_relayg_count == 0)
		return SYSCTL_OUT(req, "", 1);
	// The second VKS is dumped only while VKS support is enabled.
	for (uint16_t vks = 0; vks < (pfe_vks_enabled() ? 2 : 1); vks++)
		for (uint32_t type = PFE_PEER_TYPE_PFE_RELAY; type <= PFE_PEER_TYPE_PIC_RELAY; type++) {
			int error = dump_relayg(type, vks, req);
			if (error != 0)
				return error;
		}
	return SYSCTL_OUT(req, "", 1);
}

int dump_line(struct sysctl_req *req, const char *fmt, ...)
{
	char b[200];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(b, sizeof(b), fmt, ap);
	va_end(ap);
	if (n < 0)
		return 0;
	// The length is taken from the buffer and not from n: for a line cut off at 199 characters,
	// vsnprintf returns the full length, and using it would copy past the end of b.
	return SYSCTL_OUT(req, b, strlen(b));
}

void relayg_tunables_init(void *)
{
	TUNABLE_INT_FETCH("net.pfe.peer_relayg_reconnect_time", &peer_relayg_reconnect_time);
	// Copied after the fetch, so that writing -1 later returns to the value set at boot and not to
	// the built-in 60.
	peer_relayg_default_reconnect_time = peer_relayg_reconnect_time;
	pfe_peer_msg_register(IPC_MSG_TYPE_RELAY, relay_pfe_msg_handler);
}

} // namespace

int dump_relayg(uint32_t type, uint16_t vks, struct sysctl_req *req)
{
	uint32_t n = max_peer_listeners < max_listeners ? max_peer_listeners : max_listeners;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < n; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr || p->pfe_type != type || p->pfe_vksid != vks || p->pfe_prg_relayg == nullptr)
			continue;
		struct peer_relayg *g = p->pfe_prg_relayg;
		int e = dump_line(req, "\nrelayg %p type %d idx %d flags %x pfe_peer %p state %d sock %p remote_addr %p", g,
		    (int)type, (int)p->pfe_index, g->prg_flags, p, (int)p->pfe_mgmt_state, p->pfe_so, p->pfe_sockaddr);
		if (e == 0 && p->pfe_commit_ifstate != nullptr)
			e = dump_line(req, " cm_seq 0x%x", pfe_peer_get_cm_seqno(p));
		// A proposal with a predecessor is linked into the ifstate chain. The split code uses the
		// same test to decide whether an entry has to be dequeued.
		if (e == 0 && p->pfe_commit_proposal_ifstate != nullptr)
			e = dump_line(req, " cp_seq 0x%x, %s", pfe_peer_get_cp_seqno(p),
			    p->pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr ? "cp-on-que" : "cp-not-on-que");
		if (e == 0)
			e = dump_line(req, "\n");
		// After a failed write e stays nonzero, which stops the loop and skips the remaining
		// lines, and the error goes back to the reader.
		for (uint32_t k = 0; e == 0 && k < RELAYG_MAX_CONNS; k++) {
			struct prg_conn_info *c = &g->prg_conn_info[k];
			if (c->prg_conn_state == PRG_CONN_FREE)
				continue;
			e = dump_line(req, "  conn %p conn_id 0x%x flags %x sock %p state %d\n", c, c->prg_conn_id,
			    c->prg_conn_flags, c->prg_conn_socket, c->prg_conn_state);
			for (struct pfe_peer_t *m : c->prg_conn_members)
				if (e == 0 && m != nullptr)
					e = dump_line(req, "    peer %p type %d idx %d conn_idx %d memb_idx %d state %d relay_peer %p\n",
					    m, (int)m->pfe_type, (int)m->pfe_index, (int)m->prg_conn_idx,
					    (int)m->prg_conn_member_idx, (int)m->pfe_mgmt_state, m->pfe_relay_peer);
		}
		if (e != 0)
			return e;
	}
	return 0;
}

SYSCTL_PROC(_net_pfe, OID_AUTO, peer_relayg_reconnect_time, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_proc_peer_relayg_reconnect_time, "I", "max seconds to wait for relay group members to reconnect");
SYSCTL_INT(_net_pfe, OID_AUTO, relayg_pending_time, CTLFLAG_RW, &peer_relayg_pending_time, 0,
    "PFE relay group pending interval");
SYSCTL_INT(_net_pfe, OID_AUTO, relay_soft_restart, CTLFLAG_RW, &peer_relay_soft_restart_enabled, 0,
    "PFE relay soft restart");
SYSCTL_INT(_net_pfe, OID_AUTO, relayg_trace_enabled, CTLFLAG_RW, &relayg_trace_enabled, 0,
    "PFE relay group tracing enabled");
SYSCTL_INT(_net_pfe, OID_AUTO, relayg_rts_veto_threshold, CTLFLAG_RW, &relayg_rts_veto_threshold, 0,
    "relay groups allowed before triggering rtsock veto");
SYSCTL_INT(_net_pfe, OID_AUTO, peer_relayg_count, CTLFLAG_RD, &peer_relayg_count, 0, "relay group peer count");
SYSCTL_PROC(_net_pfe, OID_AUTO, relayg_peers_state_synced, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_relayg_peers_state_synced, "I", "TRUE if relay group peers have completed initial state sync");
SYSCTL_PROC(_net_pfe, OID_AUTO, relayg_dump, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_relayg_dump, "A",
    "Dump relay groups");

SYSINIT(peer_relayg, SI_SUB_KTHREAD_INIT, SI_ORDER_ANY, relayg_tunables_init, nullptr);

// ---- Moving members to another group (a split) ----

namespace {

// A backup routing engine: a chassis backup, or one replicating the VKS it
// is not master of.
bool on_backup_re(uint16_t vks)
{
	// Either the whole chassis is a backup and not also master, or this VKS is replicated here
	// while its master is elsewhere. The answer can therefore differ between two VKSs on the same
	// machine.
	return (rts_re_roles.backup && !rts_re_roles.master) || (rts_re_replicates(vks) && !rts_re_is_master(vks));
}

// A whole connection (members: its 64 slots) becomes dest: its socket,
// id, state, buffers and members, now served by to's peer; the source
// record is left free. Its timer is not carried: one that was armed is
// stopped (a connection that asks for a move is up).
int move_whole_conn(struct pfe_peer_t **members, struct peer_relayg *to, struct prg_conn_info *dest)
{
	bool backup = on_backup_re(to->prg_peer->pfe_vksid);
	struct prg_conn_info *src = nullptr;
	uint32_t n = 0;
	for (uint32_t i = 0; i < MAX_MEMBERS_PER_RELAYG_CONN; i++) {
		struct pfe_peer_t *m = members[i];
		// On a backup the list ends at its first null entry; elsewhere the array follows the
		// connection's slots, where a null is just a gap.
		if (m == nullptr) {
			if (backup)
				break;
			continue;
		}
		// The old group must be looked up before pfe_relay_peer is changed two statements below,
		// because the lookup goes through that pointer.
		struct peer_relayg *g = peer_relayg_from_peer(m);
		if (g != nullptr && m->prg_conn_idx < RELAYG_MAX_CONNS)
			src = &g->prg_conn_info[m->prg_conn_idx];
		m->pfe_relay_peer = to->prg_peer;
		// The members are numbered for record 0 of the destination group, so dest has to be that
		// record.
		m->prg_conn_idx = 0;
		n++;
	}
	if (n == 0)
		return ENOENT;
	if (src == nullptr || src == dest)
		return 0;
	peer_relayg_conn_clear_timeout(src);
	peer_relayg_conn_clear_timeout(dest);
	dest->prg_conn_state = src->prg_conn_state;
	dest->prg_conn_flags = src->prg_conn_flags;
	dest->prg_conn_socket = src->prg_conn_socket;
	dest->prg_conn_id = src->prg_conn_id;
	// The destination's own buffers are freed before their pointers are overwritten. The source's
	// buffers then change owner, and clearing the source record below keeps them from being freed
	// twice.
	m_freem(dest->prg_conn_merge_mbuf);
	m_freem(dest->prg_conn_move_mbuf);
	m_freem(dest->prg_conn_ipc_mbuf);
	dest->prg_conn_merge_mbuf = src->prg_conn_merge_mbuf;
	dest->prg_conn_move_mbuf = src->prg_conn_move_mbuf;
	dest->prg_conn_ipc_mbuf = src->prg_conn_ipc_mbuf;
	memcpy(dest->prg_conn_ipc_mask, src->prg_conn_ipc_mask, sizeof(dest->prg_conn_ipc_mask));
	memcpy(dest->prg_conn_members, src->prg_conn_members, sizeof(dest->prg_conn_members));
	dest->prg_conn_relayg = to;
	struct peer_relayg *sg = src->prg_conn_relayg;
	// The timer and the link to its group survive the clearing: both were set when the group was
	// created, and the free record needs them when it is used again.
	struct callout keep = src->prg_conn_timer;
	memset(src, 0, sizeof(*src));
	src->prg_conn_timer = keep;
	src->prg_conn_relayg = sg;
	// Its input now wakes the destination's proxy.
	if (dest->prg_conn_socket != nullptr)
		pfe_peer_so_hook(to->prg_peer, dest->prg_conn_socket, true);
	return 0;
}

} // namespace

int peer_relayg_do_peer_move(struct pfe_peer_t **members, struct peer_relayg *from, struct peer_relayg *to,
    struct prg_conn_info *dest, int whole)
{
	if (members == nullptr || from == nullptr || to == nullptr || dest == nullptr || to->prg_peer == nullptr)
		return EINVAL;
	if (whole)
		return move_whole_conn(members, to, dest);
	// Every member must be one of the source's, and its slot on the
	// destination free: a move that stopped half-way would lose members.
	uint32_t n = 0;
	// This loop only checks, so an error returns with nothing changed. The list must end with a
	// null entry, since no count is passed in.
	for (; members[n] != nullptr; n++) {
		struct pfe_peer_t *m = members[n];
		if (m->prg_conn_member_idx >= MAX_MEMBERS_PER_RELAYG_CONN)
			panic("Assertion %s (file %s, line %d) failed!", "prg_member_idx < MAX_MEMBERS_PER_RELAYG_CONN",
			    __FILE__, __LINE__);
		if (peer_relayg_from_peer(m) != from || m->prg_conn_idx >= RELAYG_MAX_CONNS ||
		    from->prg_conn_info[m->prg_conn_idx].prg_conn_members[m->prg_conn_member_idx] != m)
			return ENOENT;
		if (dest->prg_conn_members[m->prg_conn_member_idx] != nullptr)
			return EEXIST;
		// Members may come from different connections of the source and have the same slot number.
		// Two with slot 3 would land in the same place on the destination, and the first would be
		// lost.
		for (uint32_t j = 0; j < n; j++)
			if (members[j]->prg_conn_member_idx == m->prg_conn_member_idx)
				return EEXIST;
	}
	if (n == 0)
		return ENOENT;
	// Nothing here can fail any more. A member keeps its slot number and changes its connection
	// and group peer, so the old place is emptied before the connection index is overwritten.
	for (uint32_t i = 0; i < n; i++) {
		struct pfe_peer_t *m = members[i];
		uint32_t slot = m->prg_conn_member_idx;
		from->prg_conn_info[m->prg_conn_idx].prg_conn_members[slot] = nullptr;
		dest->prg_conn_members[slot] = m;
		m->pfe_relay_peer = to->prg_peer;
		m->prg_conn_idx = (uint32_t)(dest - to->prg_conn_info);
	}
	struct pfe_peer_t *tp = to->prg_peer;
	log(LOG_ERR, "%s: Conn %x VKS%d mgmt addr 0x%x state %d -> %d\n", "peer_relayg_do_peer_move", dest->prg_conn_id,
	    tp->pfe_vksid, tp->pfe_addr, (int)dest->prg_conn_state, (int)PRG_CONN_ONLINE);
	dest->prg_conn_state = PRG_CONN_ONLINE;
	return 0;
}

namespace {

// Records a peer's state came to depend on (the download marked them) are
// told that the destination's peer index now holds what the source's held:
// a tunnel unit's sent channels follow it, gone or not; a deleted bundle
// unit's leave was told from its live vectors.
void relayg_fixup_dependents(int from_index, int to_index)
{
	// A negative index means a peer without a listener slot, and casting it would turn it into a
	// huge number.
	if (from_index < 0 || to_index < 0)
		return;
	uint32_t a = (uint32_t)from_index, b = (uint32_t)to_index;
	// Walks the whole ifstate chain, but only records with the dependency mark are looked at more
	// closely, and the type decides who moves the index.
	for (struct rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) {
		if ((r->rts_ifs_ident.ifs_flags & IFS_F_RELAYG_DEP) == 0)
			continue;
		switch (r->rts_ifs_ident.ifs_type) {
		case IFS_TYPE_IFF: iff_fixup_post_relayg_split(&r->rts_ifs_ident, a, b); break;
		case IFS_TYPE_NEXTHOP: rnh_fixup_post_relayg_split(reinterpret_cast<struct rts_rnh_ifstate *>(r), a, b); break;
		case IFS_TYPE_SADB: sadb_fixup_post_relayg_split(r, a, b); break;
		case IFS_TYPE_IFL: {
			// A null pointer in the record means the unit itself is gone. What is left to go by is
			// the record, whose tun data shows that it was a tunnel.
			struct ifl_t *unit = r->rts_ifs_ptr != nullptr ? rts_ifs_ifl(r->rts_ifs_ptr) : nullptr;
			if (unit != nullptr && is_aggregate_ifl(unit))
				if_pfe_agg_fixup_post_relayg_split(nullptr, unit, a, b);
			else if ((unit != nullptr && if_is_tunnel_ifl(unit)) ||
			    (unit == nullptr && reinterpret_cast<struct rts_ifl_ifstate *>(r)->tun != nullptr))
				if_pfe_tun_fixup_post_relayg_split(reinterpret_cast<struct rts_ifl_ifstate *>(r), a, b);
			break;
		}
		default: break;
		}
	}
}

} // namespace

int peer_relayg_do_split(struct pfe_peer_t **members, struct peer_relayg *from, struct peer_relayg *to, uint32_t count,
    struct prg_conn_info *dest, int whole, uint32_t *seqno_p)
{
	const char *fn = "peer_relayg_do_split";
	if (from == nullptr || to == nullptr || from->prg_peer == nullptr || to->prg_peer == nullptr)
		return EINVAL;
	struct pfe_peer_t *fp = from->prg_peer, *tp = to->prg_peer;
	// The source's VKS decides the role. On a backup the caller must supply the proposal number
	// through seqno_p; on the master it is copied from the source.
	bool backup = on_backup_re(fp->pfe_vksid);
	if (backup && seqno_p == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "seqno_p != NULL", __FILE__, __LINE__);
	// A mirrored destination gets its proposal here, numbered as the
	// master's.
	if (backup && tp->pfe_ifclient != nullptr && tp->pfe_commit_proposal_ifstate == nullptr && peer_commit_attach(tp) != 0)
		return ENOMEM;
	// Both groups need a client and a proposal, since everything after the member move reads them.
	// Testing this first means a refusal leaves the members where they were.
	if (fp->pfe_ifclient == nullptr || tp->pfe_ifclient == nullptr || fp->pfe_commit_proposal_ifstate == nullptr ||
	    tp->pfe_commit_proposal_ifstate == nullptr)
		return EINVAL;
	RELAYG_TRACE("RELAY peer move started: from relayg (type %d, idx %d) to relayg (type %d idx %d)\n",
	    (int)fp->pfe_type, (int)fp->pfe_index, (int)tp->pfe_type, (int)tp->pfe_index);
	// A whole connection's slots may have gaps; a list ends at its null.
	for (uint32_t i = 0; members != nullptr && i < (whole ? MAX_MEMBERS_PER_RELAYG_CONN : count); i++) {
		if (members[i] == nullptr) {
			if (whole)
				continue;
			break;
		}
		RELAYG_TRACE("RELAY  moving peer %p (type %d, idx %d)\n", members[i], (int)members[i]->pfe_type,
		    (int)members[i]->pfe_index);
	}
	int error = peer_relayg_do_peer_move(members, from, to, dest, whole);
	if (error != 0) {
		RELAYG_TRACE("RELAY: %s failed\n", fn);
		return error;
	}
	rts_relayg_transfer_ack_masks(members, count, from, to);
	// The destination continues the source's proposal cycle.
	struct rts_commit_proposal *tcp = rts_cp(tp->pfe_commit_proposal_ifstate);
	if (backup) {
		tcp->seq = *seqno_p;
		// Given the number, the backup's proposal is also taken off the chain if it was on it.
		if (tp->pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr)
			rts_ifstate_dequeue(tp->pfe_commit_proposal_ifstate);
	} else {
		tcp->seq = rts_cp(fp->pfe_commit_proposal_ifstate)->seq;
	}
	tp->pfe_cp_gen = fp->pfe_cp_gen;
	// Its commit point stands where the source's does.
	struct rts_ifstate *tcm = tp->pfe_commit_ifstate, *fcm = fp->pfe_commit_ifstate;
	// Done only when the source's commit point is on the chain. The destination's is taken off
	// first, because an entry has one pair of links and can stand in one place only. It then
	// follows the source's directly, with the same number.
	if (tcm != nullptr && fcm != nullptr && fcm->rts_ifs_prev != nullptr) {
		if (tcm->rts_ifs_prev != nullptr)
			rts_ifstate_dequeue(tcm);
		rts_cm(tcm)->seq = rts_cm(fcm)->seq;
		rts_ifstate_enqueue_after(tcm, fcm);
	}
	rts_relayg_take_position(fp->pfe_ifclient, tp->pfe_ifclient);
	relayg_fixup_dependents(peer_index(fp), peer_index(tp));
	// By now the destination's client has taken the source's position, and tcm stands behind the
	// source's commit point if that was on the chain.
	rts_relayg_clone_owed(tp->pfe_ifclient->rts_ifcl_ifs, tcm, fp->pfe_ifclient, tp->pfe_ifclient, 1);
	RELAYG_TRACE("RELAY: %s succeeded\n", fn);
	return 0;
}
