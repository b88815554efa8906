// Peer records: allocation, attach, detach, close and free, the management
// states, the per-peer timer and the proxy thread that alone changes its
// peer's state (other threads only set request flags and wake it).
#include "sys/netpfe/peer/peer_win_rtt.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netpfe/peer/pfe_dwn_map.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/pic/pic_pfe.h"
#include "sys/netpfe/stats/pfe_stats.h"
#include "sys/netrtsock/cfg/rtsock_sysstats.h"
#include "sys/netpfe/relayg/peer_relayg.h"

#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/priority.h"
#include "sys/sys/proc.h"
#include "sys/sys/runq.h"
#include "sys/sys/sched.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

SYSCTL_DECL(_net_pfe);

const char *const pfe_class_strings[4] = {"PFE", "RE", "PIC", "Invalid"};
const char *const pfe_mgmt_state_strings[8] = {"Init", "Opening", "Resync", "Online", "Closed", "Reopening",
	"Valid", "Invalid"};
static const char *const close_reasons[23] = {"none", "transition to slave", "open timeout", "reconnect timeout",
	"pseudo peer close", "socket error", "master RE peer", "no global master", "connection already exists",
	"hard restart", "commit prop ack timeout", "relay merge", "relay detach", "relay split error",
	"generic relay error", "generic peer error", "offlined by kasmgrd", "send to peer failed", "no memory",
	"invalid stack member", "excess ifclients", "generic slave error", "unknown"};

uint32_t pfe_listener_count;        // Giant
int pfe_reconnect_hz = 15;          // Giant
int pfe_pause_hz;
int ifs_upd_chunk_sz = 1;
int ifs_upd_sleep;
int peer_rcv_bufsize = 131072;
bool (*pfe_platform_reconnect_ok)(struct pfe_peer_t *peer);

static constexpr int PFE_PROXY_PRI = 88;

const char *pfe_peer_close_reason_string(int reason)
{
	return reason >= 0 && reason < 23 ? close_reasons[reason] : "UNKNOWN";
}

const char *pfe_mgmt_state_string(uint32_t state) { return state < 8 ? pfe_mgmt_state_strings[state] : "Invalid"; }

static const char *class_string(uint32_t c) { return pfe_class_strings[c < 3 ? c : 3]; }

bool peer_on_proxy_thread(const struct pfe_peer_t *peer)
{
	return peer->pfe_proxy_thread != nullptr && peer->pfe_proxy_thread == curthread;
}

// Only the proxy sleeps on its channel, and a proxy not asleep there looks
// at its work before it next sleeps: the wake-up would find nobody, and a
// writer making a record for every engine paid the look at the sleep queue
// twice a record each.
void pfe_peer_wakeup_proxy(struct pfe_peer_t *peer)
{
	const struct thread *td = peer->pfe_proxy_thread;
	if (td == nullptr || td->td_wchan == &peer->pfe_proxy_thread)
		wakeup(&peer->pfe_proxy_thread);
}

void pfe_peer_update_mgmt_state(struct pfe_peer_t *peer, uint32_t state)
{
	uint32_t old = peer->pfe_mgmt_state;
	peer->pfe_mgmt_state = state;
	// A group's members are in whatever state the group is.
	if (peer->pfe_prg_relayg != nullptr)
		peer_relayg_set_mgmt_state(peer);
	if (state == PFE_MGMT_RESYNC || state == PFE_MGMT_ONLINE)
		pfe_simulated_tcpconnloss_timer(peer);
	int master = rts_re_is_master(peer->pfe_vksid);
	log(LOG_DEBUG, "%s: type %d, index %d, vks %d, old state %s new state %s mastership %d\n",
	    "pfe_peer_update_mgmt_state", (int)peer->pfe_type, (int)peer->pfe_index, peer->pfe_vksid,
	    pfe_mgmt_state_string(old), pfe_mgmt_state_string(state), master);
	rts_ifstate_trace_event_cstring("peer:\t\tPeer %p class %s type %s pfe index %d tnp 0x%0x old state %s new state %s mastership %d",
	    peer, class_string(peer->pfe_class), pfe_peer_type_name(peer), (int)peer->pfe_index, peer->pfe_mgmt_addr,
	    pfe_mgmt_state_string(old), pfe_mgmt_state_string(state), master);
}

bool if_pfe_state_open(const struct pfe_peer_t *peer)
{
	return (peer->pfe_so != nullptr || peer->pfe_xmit != nullptr) && peer->pfe_mgmt_state == PFE_MGMT_ONLINE;
}

bool if_pfe_state_active(const struct pfe_peer_t *peer)
{
	// (A relay group writes to its connections, which have the sockets; a
	// member is written to through its group.)
	if (peer->pfe_so == nullptr && peer->pfe_xmit == nullptr && peer->pfe_prg_relayg == nullptr &&
	    peer->pfe_relay_peer == nullptr)
		return false;
	if (peer->pfe_mgmt_state != PFE_MGMT_RESYNC && peer->pfe_mgmt_state != PFE_MGMT_ONLINE)
		return false;
	if ((peer->pfe_flags & PFE_F_CLOSING) != 0) {
		log(LOG_DEBUG, "%s: peer (idx %d, type %s) is disconnecting, ps %s\n", __func__, (int)peer->pfe_index,
		    pfe_peer_type_name(peer), curthread->td_name);
		return false;
	}
	return true;
}

bool if_pfe_state_ttp_ready(const struct pfe_peer_t *peer)
{
	uint32_t s = peer->pfe_mgmt_state;
	return s == PFE_MGMT_RESYNC || s == PFE_MGMT_ONLINE || s == PFE_MGMT_REOPENING || s == PFE_MGMT_VALID;
}

bool pfe_session_required(const struct pfe_peer_t *peer, uint32_t ifs_type)
{
	if (peer->pfe_class == PFE_PEER_CLASS_RE)
		return false;
	return ifs_type != 5 && ifs_type != 6 && ifs_type != 7 && ifs_type != IFS_TYPE_COMMIT_PROPOSAL;
}

void pfe_session_start(struct pfe_peer_t *peer, uint32_t ifs_type)
{
	if (peer->pfe_ifs_record_acks && pfe_session_required(peer, ifs_type))
		pfe_msg_ifstate_record(peer, 1, 0);
}

// Socket events wake the proxy: its sleep channel doubles as the select.
static void peer_so_upcall(struct socket *, void *arg, int)
{
	pfe_peer_wakeup_proxy(static_cast<struct pfe_peer_t *>(arg));
}

static void peer_so_hook(struct pfe_peer_t *peer, struct socket *so, bool on)
{
	SOCK_LOCK(so);
	so->so_upcall = on ? peer_so_upcall : nullptr;
	so->so_upcallarg = on ? peer : nullptr;
	if (on) {
		so->so_rcv.sb_flags |= SB_UPCALL;
		so->so_snd.sb_flags |= SB_UPCALL;
	} else {
		so->so_rcv.sb_flags &= ~SB_UPCALL;
		so->so_snd.sb_flags &= ~SB_UPCALL;
	}
	SOCK_UNLOCK(so);
}

void pfe_peer_so_hook(struct pfe_peer_t *peer, struct socket *so, bool on) { peer_so_hook(peer, so, on); }

static void close_so(struct pfe_peer_t *peer)
{
	struct socket *so = peer->pfe_so;
	if (so == nullptr)
		return;
	peer->pfe_so = nullptr;
	peer_so_hook(peer, so, false);
	soclose(so);
}

void *peer_get_update_context(struct pfe_peer_t *peer, uint32_t slot, uint32_t size)
{
	if (peer == nullptr || slot != IFS_TYPE_DFW)
		return nullptr;
	if (peer->pfe_update_context == nullptr)
		peer->pfe_update_context = malloc(size, M_DEVBUF, M_NOWAIT | M_ZERO);
	return peer->pfe_update_context;
}

void pfe_free_update_context(struct pfe_peer_t *peer)
{
	if (peer->pfe_update_context != nullptr)
		free(peer->pfe_update_context, M_DEVBUF);
	peer->pfe_update_context = nullptr;
}

static void release_record(struct pfe_peer_t *peer)
{
	callout_stop(&peer->pfe_idle_timo);
	pfe_free_update_context(peer);
	pfe_ipc_stats_free(peer);
	pfe_peer_stats_free(peer);
	free(peer, M_DEVBUF);
}

struct pfe_peer_t *pfe_peer_alloc(struct socket *so, uint32_t type, uint32_t index, uint32_t mgmt_addr,
    uint8_t rdp_peer, uint8_t relayg_member, uint8_t, uint16_t vksid)
{
	log(LOG_DEBUG, "pfe_peer_alloc: addr = %u\n", mgmt_addr);
	if (type == PFE_PEER_TYPE_SLAVE_RE) {
		struct pfe_peer_t *s = slave_peer(vksid);
		if (s != nullptr && s->pfe_index != index) {
			log(LOG_INFO, "pfe_peer_alloc: index %d tried to connect as backup RE when there is already a connection from %d\n",
			    (int)index, (int)s->pfe_index);
			return nullptr;
		}
	}
	struct pfe_peer_t **slot = pfe_listener_alloc(type, index, mgmt_addr, relayg_member, vksid);
	if (slot == nullptr) {
		log(LOG_ERR, "%s: pfe_listener_alloc failed for type %d, idx %d, vks %d, relayg_mbr %d, mgmt_addr %x\n",
		    __func__, (int)type, (int)index, vksid, relayg_member, mgmt_addr);
		return nullptr;
	}
	struct pfe_peer_t *peer = *slot;
	bool fresh = peer == nullptr;
	if (!fresh) {
		if (relayg_member) {
			log(LOG_ERR, "%s: peer relay member", __func__);
			return nullptr;
		}
		if ((peer->pfe_flags & PFE_F_CLOSING) != 0) {
			log(LOG_ERR, "%s: peer type %d, index %d is in process of closure. reject new conn\n", __func__,
			    (int)type, (int)index);
			return nullptr;
		}
		if (peer->pfe_so != nullptr || peer->pfe_xmit != nullptr) {
			log(LOG_ERR, "%s: Connection request when there is a pending connection for peer index %d, type %d\n",
			    __func__, (int)index, (int)type);
			return nullptr;
		}
		peer->pfe_proxy_active = 1;
		peer->pfe_deliver_thread = nullptr;
		peer->pfe_flags &= PFE_F_REWALK | PFE_F_COUNTED;
	} else {
		peer = static_cast<struct pfe_peer_t *>(malloc(sizeof(*peer), M_DEVBUF, M_WAITOK | M_ZERO));
		if (peer == nullptr) {
			log(LOG_ERR, "pfe_peer_alloc: memory alloc failed for (addr = %u)\n", mgmt_addr);
			return nullptr;
		}
		peer->pfe_listener = slot;
		peer->pfe_proxy_active = relayg_member ? 0 : 1;
		peer->pfe_vksid = vksid;
		callout_init(&peer->pfe_commit_timeout, 0);
		callout_init(&peer->pfe_cp_ack_timeout, 0);
		callout_init(&peer->pfe_flush_timeout, 0);
		callout_init(&peer->pfe_timeout, 0);
		callout_init(&peer->pfe_idle_timo, 0);
		*slot = peer;
	}
	if ((peer->pfe_flags & PFE_F_COUNTED) == 0) {
		pfe_listener_count++;
		peer->pfe_flags |= PFE_F_COUNTED;
	}
	peer->pfe_rdp_peer = rdp_peer;
	peer->pfe_mgmt_addr = mgmt_addr;
	bzero(&peer->pfe_cnt, sizeof(peer->pfe_cnt));
	peer->pfe_close_reason = PFE_CLOSE_NONE;
	peer->pfe_issu_peer = 0;
	peer->pfe_got_input = 0;
	struct timeval now;
	getmicrotime(&now);
	peer->pfe_start_time[0] = (uint32_t)now.tv_sec;
	peer->pfe_start_time[1] = (uint32_t)now.tv_usec;
	peer->pfe_so = so;
	peer->pfe_generation++;
	if (so != nullptr) {
		if (peer->pfe_mgmt_state == PFE_MGMT_VALID) {
			pfe_peer_clear_timeout(peer);
			pfe_peer_update_mgmt_state(peer, PFE_MGMT_REOPENING);
		} else {
			pfe_peer_update_mgmt_state(peer, PFE_MGMT_OPENING);
		}
		peer_so_hook(peer, so, true);
		int rcv = peer_rcv_bufsize;
		so_setsockopt(so, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
	} else {
		pfe_peer_update_mgmt_state(peer, PFE_MGMT_VALID);
	}
	if (so != nullptr && peer->pfe_proxy_proc == nullptr) {
		struct proc *p = nullptr;
		if (kthread_create(peer_proxy, peer, &p, 0, 0, "peerproxy%08x", mgmt_addr) != 0) {
			log(LOG_ERR, "PFE: fork failed, could not start proxy process\n");
			*slot = nullptr;
			pfe_listener_count--;
			peer->pfe_so = nullptr;
			peer_so_hook(peer, so, false);
			if (fresh)
				release_record(peer);
			return nullptr;
		}
		peer->pfe_proxy_proc = p;
		peer->pfe_proxy_thread = FIRST_THREAD_IN_PROC(p);
		if (peer->pfe_proxy_thread == nullptr) {
			log(LOG_ERR, "PFE: could not get proxy thread from process\n");
			panic("unable to create pfe_proxy_thread");
		}
	}
	pfe_peer_wakeup_proxy(peer);
	log(LOG_DEBUG, "pfe_peer_alloc: done addr = %u\n", mgmt_addr);
	return peer;
}

// Closes on the proxy thread itself, else leaves it to the proxy.
static void close_here_or_mark(struct pfe_peer_t *peer, int reason)
{
	peer->pfe_close_reason = reason;
	if (peer_on_proxy_thread(peer) || peer->pfe_proxy_thread == nullptr)
		pfe_peer_close(peer);
	else
		pfe_peer_mark_close(peer);
}

int pfe_peer_attach(struct pfe_peer_t *peer, uint32_t type, uint32_t index)
{
	log(LOG_DEBUG, "%s: attaching peer=%p, type=%u, index=%u\n", __func__, peer, type, index);
	if (type >= PFE_PEER_TYPE_MAX) {
		log(LOG_ERR, "pfe_peer_attach: unknown peer type=%u\n", type);
		close_here_or_mark(peer, PFE_CLOSE_GENERIC);
		return EINVAL;
	}
	uint16_t max = pfe_type_max_index(type);
	if (index >= max) {
		log(LOG_ERR, "pfe_peer_attach: invalid index=%u, maxindex=%u, type=%u\n", index, (unsigned)max, type);
		close_here_or_mark(peer, PFE_CLOSE_GENERIC);
		return EINVAL;
	}
	if (peer->pfe_attach_state == 1 && peer->pfe_mgmt_state != PFE_MGMT_REOPENING)
		log(LOG_INFO, "conflicting ATTACH type=%d, index=%d\n", (int)type, (int)index);
	if (vks_alloc_pfe_peers_of_type(peer->pfe_vksid, type) != 0) {
		log(LOG_ERR, "%s: memory alloc failed peer type=%u, index=%u\n", __func__, type, index);
		close_here_or_mark(peer, PFE_CLOSE_NO_MEMORY);
		return ENOMEM;
	}
	struct pfe_peer_t *old = vks_get_pfe_peer(peer->pfe_vksid, type, index);
	if (old != nullptr && (old != peer || peer->pfe_type != type || peer->pfe_index != index))
		log(LOG_ERR, "%s: Overwriting existing entry mismatch. Exists peer=%p, type=%u, index=%u; attaching peer=%p, type=%u, index=%u\n",
		    __func__, old, old->pfe_type, old->pfe_index, peer, type, index);
	// The table entry names the record attached now: a stale record must
	// not stand in for the connection that identified itself.
	vks_set_pfe_peer(peer->pfe_vksid, type, index, peer);
	pfe_peer_set_type(peer, type);
	peer->pfe_index = index;
	int error = peertype_init(peer);
	if (error != 0) {
		log(LOG_ERR, "error initializing peer type %d module\n", (int)type);
		peer->pfe_close_reason = PFE_CLOSE_GENERIC;
		pfe_peer_close(peer);
		return error;
	}
	log(LOG_DEBUG, "%s: attached peer=%p, type=%u, index=%u\n", __func__, peer, type, index);
	if (peer->pfe_so != nullptr && peer->pfe_ops != nullptr && peer->pfe_ops->sndbuf_size != 0) {
		int size = (int)peer->pfe_ops->sndbuf_size;
		so_setsockopt(peer->pfe_so, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
	}
	peer->pfe_attach_state = 1;
	peer->pfe_attach_count++;
	return 0;
}

void pfe_peer_detach(struct pfe_peer_t *peer)
{
	if (peer == nullptr || peer->pfe_attach_state == 2)
		return;
	peer->pfe_attach_state = 2;
	peer->pfe_event_time = (uint32_t)time_second;
	peer->pfe_detach_count++;
	peer->pfe_down_count++;
}

// What knows the engine by its slot is told it is gone.
void pfe_peer_adjust_state(struct pfe_peer_t *peer)
{
	int slot = peer_index(peer);
	if (slot >= 0 && (uint32_t)slot < max_peer_listeners && peer->pfe_class != PFE_PEER_CLASS_PIC)
		pfe_fib_loc_handle_disconnect(peer);
}

void pfe_peer_close(struct pfe_peer_t *peer)
{
	if (peer == nullptr || peer->pfe_mgmt_state == PFE_MGMT_CLOSED)
		return;
	if ((peer->pfe_flags & PFE_F_CLOSING) != 0) {
		log(LOG_INFO, "%s: peer is already in the process of closure, ps %s,idx %d, type %s\n", __func__,
		    curthread->td_name, (int)peer->pfe_index,
		    peer->pfe_type < PFE_PEER_TYPE_MAX ? peertypes[peer->pfe_type] : "none");
		return;
	}
	log(LOG_INFO, "%s: %s closing pfe peer with idx %d and type %s\n", __func__, curthread->td_name,
	    (int)peer->pfe_index, peer->pfe_type < PFE_PEER_TYPE_MAX ? peertypes[peer->pfe_type] : "none");
	pfe_dwn_map_pfe_down(peer);
	// System statistics report when an engine's connection last closed.
	struct timeval up;
	getmicrouptime(&up);
	sysstats_last_close[0] = (uint32_t)up.tv_sec;
	sysstats_last_close[1] = (uint32_t)up.tv_usec;
	if (peer->pfe_pic_peer != 0)
		pic_pfe_peer_op(peer, peer->pfe_index, 0);
	peer->pfe_pic_peer = 0;
	peer->pfe_flags &= ~PFE_F_SOCK_CLOSE;
	peer->pfe_delay_reconnect = 0;
	pfe_peer_adjust_state(peer);
	pfe_peer_detach(peer);
	if (peer->pfe_ops != nullptr && peer->pfe_ops->close != nullptr)
		peer->pfe_ops->close(peer);
	peer->pfe_ops = nullptr;
	// A group's members and connections do not outlive it.
	if (peer->pfe_prg_relayg != nullptr)
		peer_relayg_close_all_conns(peer->pfe_prg_relayg);
	pfe_listener_disconnect(peer);
	pfe_peer_msg_type_rcv_update();
}

void pfe_listener_disconnect(struct pfe_peer_t *peer)
{
	log(LOG_WARNING, "pfe_listener_disconnect: conn dropped: issu_master = %d,listener idx=%jd, tnpaddr=0x%x, reason: %s\n",
	    0, (intmax_t)peer_index(peer), peer->pfe_mgmt_addr, pfe_peer_close_reason_string(peer->pfe_close_reason));
	pfe_peer_clear_timeout(peer);
	peer->pfe_flags |= PFE_F_CLOSING;
	peer_unregister_ifclient(peer);
	if (peer->pfe_so != nullptr) {
		struct socket *so = peer->pfe_so;
		log(LOG_DEBUG, "%s: peer 0x%x (type %d index %d), so_error %d, snd sb_state 0x%x, rcv sb_state 0x%x\n",
		    __func__, peer->pfe_mgmt_addr, (int)peer->pfe_type, (int)peer->pfe_index, so->so_error,
		    so->so_snd.sb_state, so->so_rcv.sb_state);
		peer_flusher_untimeout(peer);
		close_so(peer);
	}
	peer->pfe_xmit = nullptr;
	free(peer->pfe_sockaddr, M_SONAME);
	peer->pfe_sockaddr = nullptr;
	peer->pfe_flags &= ~PFE_F_CLOSING;
	pfe_peer_free(peer);
}

void pfe_peer_free(struct pfe_peer_t *peer)
{
	uint32_t old = peer->pfe_mgmt_state;
	peer->pfe_mgmt_state = PFE_MGMT_CLOSED;
	rts_ifstate_trace_event_cstring("peer:\t\tPeer %p class %s type %s pfe index %dtnp 0x%0x old state %s new state %s mastership %d reason for close %s",
	    peer, class_string(peer->pfe_class), pfe_peer_type_name(peer), (int)peer->pfe_index, peer->pfe_mgmt_addr,
	    pfe_mgmt_state_string(old), "Closed", rts_re_is_master(peer->pfe_vksid),
	    pfe_peer_close_reason_string(peer->pfe_close_reason));
	peer->pfe_proxy_active = 0;
	peer->pfe_ifs_interests = 0;
	pfe_simulated_tcpconnloss_timer_stop(peer);
	pfe_peer_win_rtt_release_peer_profile(peer);
	peer_flusher_untimeout(peer);
	peer_free_outbuf(peer);
	peer->pfe_single_update_latch = 0;
	int slot = peer_index(peer);
	if (slot >= 0 && slot < 64)
		pfe_update_single_ifstate &= ~(1ull << slot);
	// The engine is gone for good (one that reconnects keeps its record and
	// goes on counting): what it counted stays in the interfaces' totals.
	if_pfe_stats_peer_save(slot);
	pfe_peer_msg_type_rcv_clear(&peer->pfe_rcv);
	for (struct pfe_ipc_stat_pair *row : peer->pfe_ipc_stats)
		if (row != nullptr)
			bzero(row, sizeof(*row) * PFE_IPC_NSUBTYPES);
	if ((peer->pfe_flags & PFE_F_SLOT_GIVEN_UP) == 0 && peer->pfe_listener != nullptr)
		pfe_listener_free(peer->pfe_listener);
	if ((peer->pfe_flags & PFE_F_COUNTED) != 0) {
		pfe_listener_count--;
		peer->pfe_flags &= ~PFE_F_COUNTED;
	}
	if (peer->pfe_listener != nullptr) {
		// The record stays in its slot, Closed, for the peer's next connection.
		peer->pfe_close_pending = 0;
		return;
	}
	pfe_peer_tables_release(peer);
	peer_free_relayg(peer);
	callout_stop(&peer->pfe_commit_timeout);
	callout_stop(&peer->pfe_cp_ack_timeout);
	if (peer->pfe_proxy_thread != nullptr && !peer_on_proxy_thread(peer)) {
		log(LOG_INFO, "%s: Mark peer type %d, idx %d, mgmt addr 0x%x for termination, wakeup peer proxy\n",
		    __func__, (int)peer->pfe_type, (int)peer->pfe_index, peer->pfe_mgmt_addr);
		peer->pfe_terminate = 1;
		pfe_peer_wakeup_proxy(peer);
		return;
	}
	if (peer->pfe_proxy_thread == nullptr) {
		release_record(peer);
		return;
	}
	peer->pfe_terminate = 1;   // the proxy releases it on its way out
}

void pfe_peer_mark_close(struct pfe_peer_t *peer)
{
	if (peer == nullptr || peer->pfe_proxy_thread == nullptr || peer->pfe_mgmt_state == PFE_MGMT_CLOSED)
		return;
	peer->pfe_close_pending = 1;
	pfe_peer_wakeup_proxy(peer);
}

void pfe_peer_mark_socket_close(struct pfe_peer_t *peer)
{
	peer->pfe_flags |= PFE_F_SOCK_CLOSE;
	pfe_peer_wakeup_proxy(peer);
}

void pfe_peer_mark_close_all(uint16_t vksid)
{
	struct pfe_peer_t *slave = nullptr;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr || !pfe_vks_match(p->pfe_vksid, vksid))
			continue;
		if (p->pfe_type == PFE_PEER_TYPE_SLAVE_RE) {
			slave = p;
			continue;
		}
		p->pfe_close_reason = PFE_CLOSE_SLAVE;
		pfe_peer_mark_close(p);
	}
	if (slave != nullptr) {
		slave->pfe_close_reason = PFE_CLOSE_SLAVE;
		pfe_peer_mark_close(slave);
	}
}

void pfe_peer_close_index_vks(uint32_t index, uint16_t vksid, int reason)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_index == index && p->pfe_mgmt_state != PFE_MGMT_CLOSED &&
		    pfe_vks_match(p->pfe_vksid, vksid))
			close_here_or_mark(p, reason);
	}
}

void pfe_slave_peer_close_all(int reason)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_type == PFE_PEER_TYPE_SLAVE_RE && p->pfe_mgmt_state != PFE_MGMT_CLOSED)
			close_here_or_mark(p, reason);
	}
}

void fwmdan_close_pic_peer(struct pfe_peer_t *peer)
{
	if (peer == nullptr || peer->pfe_attach_state != 1 || peer->pfe_mgmt_state == PFE_MGMT_INIT ||
	    peer->pfe_mgmt_state == PFE_MGMT_CLOSED || peer->pfe_pic_peer == 0)
		return;
	log(LOG_INFO, "%s: closing fwmdan connection for %d, peer %p, pic_delete %d\n", __func__, (int)peer->pfe_index,
	    (void *)peer, 1);
	close_here_or_mark(peer, PFE_CLOSE_SOCKET_ERROR);
}

void peer_socket_close(struct pfe_peer_t *peer)
{
	pfe_peer_clear_timeout(peer);
	pfe_simulated_tcpconnloss_timer_stop(peer);
	pfe_peer_win_rtt_reset_peer_profile(peer);
	if (peer->pfe_so != nullptr) {
		struct socket *so = peer->pfe_so;
		log(LOG_INFO, "%s: peer 0x%x (type %d index %d), so_error %d, snd sb_state 0x%x, rcv sb_state 0x%x\n",
		    __func__, peer->pfe_mgmt_addr, (int)peer->pfe_type, (int)peer->pfe_index, so->so_error,
		    so->so_snd.sb_state, so->so_rcv.sb_state);
		peer_flush(peer);
		peer_flusher_untimeout(peer);
		close_so(peer);
		// A probe's reply can only come on the connection it went out on:
		// one that reconnects and resumes never answers it.
		pfe_dwn_map_pfe_down(peer);
	} else {
		peer_flusher_untimeout(peer);
		peer_free_outbuf(peer);
	}
	peer->pfe_xmit = nullptr;
	free(peer->pfe_sockaddr, M_SONAME);
	peer->pfe_sockaddr = nullptr;
	pfe_peer_update_mgmt_state(peer, PFE_MGMT_VALID);
	peer->pfe_proxy_active = 0;
}

// ---- The peer timer ----

static void pfe_peer_timeout_run(void *arg)
{
	struct pfe_peer_t *peer = static_cast<struct pfe_peer_t *>(arg);
	void (*fn)(void *) = peer->pfe_timeout_fn;
	if (fn != nullptr)
		fn(peer);
}

void pfe_peer_set_timeout(struct pfe_peer_t *peer, void (*fn)(void *), void *, int seconds)
{
	if (fn == nullptr) {
		log(LOG_ERR, "%s: No timo specified\n", __func__);
		return;
	}
	if (peer->pfe_timeout_fn != nullptr) {
		log(LOG_WARNING, "Found a pending timeout entry! Peer type=%d, index=%d timo %p\n", (int)peer->pfe_type,
		    (int)peer->pfe_index, reinterpret_cast<void *>(peer->pfe_timeout_fn));
		pfe_peer_clear_timeout(peer);
	}
	log(LOG_DEBUG, "%s: set timeout %p\n", __func__, reinterpret_cast<void *>(fn));
	peer->pfe_timeout_fn = fn;
	callout_reset(&peer->pfe_timeout, seconds * hz, pfe_peer_timeout_run, peer);
}

void pfe_peer_clear_timeout(struct pfe_peer_t *peer)
{
	if (peer->pfe_timeout_fn == nullptr)
		return;
	log(LOG_DEBUG, "%s: clearing timo %p\n", __func__, reinterpret_cast<void *>(peer->pfe_timeout_fn));
	callout_stop(&peer->pfe_timeout);
	peer->pfe_timeout_fn = nullptr;
}

void pfe_peer_deactivate_timeout(struct pfe_peer_t *peer) { peer->pfe_timeout_fn = nullptr; }

void pfe_peer_reconnect_timeout(struct pfe_peer_t *peer)
{
	if (peer->pfe_delay_reconnect) {
		log(LOG_INFO, "%s: Delay reconnect timeout is set for peer type %d index %d \n", __func__,
		    (int)peer->pfe_type, (int)peer->pfe_index);
		return;
	}
	pfe_peer_set_timeout(peer, pfe_peer_reconnect_timeout_func, peer, pfe_reconnect_hz);
}

void pfe_peer_reconnect_timeout_func(void *arg)
{
	struct pfe_peer_t *peer = static_cast<struct pfe_peer_t *>(arg);
	pfe_peer_deactivate_timeout(peer);
	if (peer->pfe_so != nullptr || peer->pfe_mgmt_state != PFE_MGMT_VALID) {
		log(LOG_INFO, "%s: reconnect timeout: peer in unexpected state %d\n", __func__, (int)peer->pfe_mgmt_state);
		return;
	}
	log(LOG_INFO, "%s: reconnect timeout: closing socket\n", __func__);
	peer->pfe_close_reason = PFE_CLOSE_RECONNECT_TIMEOUT;
	pfe_peer_mark_close(peer);
}

// ---- The proxy thread ----

static bool connected(const struct pfe_peer_t *peer)
{
	return peer->pfe_so != nullptr || peer->pfe_xmit != nullptr || peer_relayg_has_socket(peer);
}

int peer_replay_after_commit(struct pfe_peer_t *peer)
{
	int error = rts_ifstate_retrospective(peer->pfe_commit_ifstate, nullptr, peer->pfe_ifclient, 1);
	if (error == 0) {
		peer->pfe_flags &= ~PFE_F_REWALK;
		return 0;
	}
	log(LOG_WARNING, "%s: peer (type %d, index %d) not caught up from its commit point (%d): walked again at its return\n",
	    __func__, (int)peer->pfe_type, (int)peer->pfe_index, error);
	peer->pfe_flags |= PFE_F_REWALK;
	return error;
}

// Offers the records after the commit point again (a reconnecting peer
// resumes from what it acknowledged).
static void replay_after_commit_point(struct pfe_peer_t *peer)
{
	if (peer->pfe_ifclient != nullptr && peer->pfe_commit_ifstate != nullptr)
		(void)peer_replay_after_commit(peer);
	else
		peer->pfe_flags |= PFE_F_REWALK;
}

static void lost_keep_or_close(struct pfe_peer_t *peer, int err, int line)
{
	log(LOG_INFO, "%s:%d VKS%d closing connection peer type %d indx %d err %d\n", "peer_inputs", line,
	    peer->pfe_vksid, (int)peer->pfe_type, (int)peer->pfe_index, err);
	peer_socket_close(peer);
	bool ok = pfe_platform_reconnect_ok == nullptr || pfe_platform_reconnect_ok(peer);
	if (ok && (peer->pfe_flags & PFE_F_NO_RECONNECT) == 0) {
		pfe_peer_reconnect_timeout(peer);
		replay_after_commit_point(peer);
		return;
	}
	log(LOG_INFO, "Connection to peer (type %d, idx %d)lost. Peer will resync later\n", (int)peer->pfe_type,
	    (int)peer->pfe_index);
	peer->pfe_close_reason = PFE_CLOSE_GENERIC;
	pfe_peer_close(peer);
}

// A receive error, end of stream or a frame that could not be taken apart.
static void peer_input_failed(struct pfe_peer_t *peer, int err)
{
	if (peer->pfe_type == PFE_PEER_TYPE_UNKNOWN) {
		log(LOG_INFO, "%s: connection closing %d peer type unknown\n", "peer_inputs", err);
		peer->pfe_close_reason = PFE_CLOSE_GENERIC;
		pfe_listener_disconnect(peer);
		return;
	}
	uint32_t s = peer->pfe_mgmt_state;
	if (!peer->pfe_got_input && (s == PFE_MGMT_REOPENING || s == PFE_MGMT_VALID)) {
		log(LOG_INFO, "%s:%d VKS%d closing connection peer type %d indx %d err %d state %d\n", "peer_inputs",
		    __LINE__, peer->pfe_vksid, (int)peer->pfe_type, (int)peer->pfe_index, err, (int)s);
		peer_socket_close(peer);
		return;
	}
	if (s == PFE_MGMT_ONLINE && peer->pfe_commit_proposal_ifstate != nullptr) {
		lost_keep_or_close(peer, err, __LINE__);
		return;
	}
	log(LOG_INFO, "%s:%d VKS%d closing connection peer type %d indx %d err %d\n", "peer_inputs", __LINE__,
	    peer->pfe_vksid, (int)peer->pfe_type, (int)peer->pfe_index, err);
	peer->pfe_close_reason = PFE_CLOSE_SOCKET_ERROR;
	pfe_peer_close(peer);
}

// Reads one record off the peer's socket: 0 with the chain, or an errno
// (EPIPE at end of stream).
static int peer_receive(struct pfe_peer_t *peer, struct socket *so, struct mbuf **mp)
{
	int32_t limit = peer->pfe_rdp_peer ? 100000000
	                                   : (int32_t)(peer->pfe_frame_len != 0 ? peer->pfe_frame_len : peer->pfe_rcv_limit);
	// A byte stream without a whole frame has nothing to read, unless it
	// ended (the connection is lost) or the frame head waiting was refused:
	// nothing after it can be framed.
	if (limit == 0) {
		if (so->so_error != 0)
			return so->so_error;
		if ((so->so_rcv.sb_state & SS_CANTRCVMORE) != 0)
			return EPIPE;
		return !peer->pfe_rdp_peer && so->so_rcv.sb_cc >= PFE_IPC_FRAME_HDR_LEN ? EPROTO : EWOULDBLOCK;
	}
	int error = pfe_so_receive(so, limit, mp);
	if (error == 0 && *mp == nullptr)
		return so->so_error != 0 ? so->so_error : EPIPE;
	return error;
}

// Input for at most 5 ticks; true when more input is waiting.
static bool peer_inputs(struct pfe_peer_t *peer)
{
	int t0 = ticks;
	struct socket *so;
	while (peer_input_pending(peer, &so)) {
		if (ticks - t0 >= 5)
			return true;
		struct mbuf *m = nullptr;
		int error = peer_receive(peer, so, &m);
		if (error == EWOULDBLOCK)
			return false;
		if (error != 0 && peer_is_relayg(peer)) {
			// One relay connection lost: the group goes on with the others.
			if (peer_relayg_conn_close(peer, so, 1) == 0 && peer->pfe_mgmt_state != PFE_MGMT_VALID) {
				peer->pfe_close_reason = PFE_CLOSE_SOCKET_ERROR;
				pfe_peer_close(peer);
			}
			return false;
		}
		if (error != 0) {
			peer_input_failed(peer, error);
			return false;
		}
		peer->pfe_cnt.msgs_received++;
		peer->pfe_got_input = 1;
		peer->pfe_input_so = so;
		uint32_t gen = peer->pfe_generation;
		error = if_pfe_msg_handler(m, peer_index(peer));
		if (error != 0) {
			// One record is one frame: a frame that does not parse is
			// dropped alone and the connection goes on with the next.
			peer->pfe_rx_errors++;
			peer->pfe_cnt.frame_errors++;
			log(LOG_ERR, "%s: if_pfe_msg_handler error: %d\n", "peer_inputs", error);
		}
		bool still = peer_is_relayg(peer) ? peer_relayg_owns_socket(peer, so) : peer->pfe_so == so;
		if (!still || peer->pfe_generation != gen || (peer->pfe_flags & PFE_F_CLOSING) != 0 ||
		    peer->pfe_mgmt_state == PFE_MGMT_CLOSED)
			return false;
	}
	return false;
}

// The idle wait's time-out (Giant). A wait woken early leaves it armed;
// when it comes due it arms itself again for whatever is left of the wait
// then running, or lets the next wait arm it.
static void proxy_idle_expire(void *arg)
{
	struct pfe_peer_t *peer = static_cast<struct pfe_peer_t *>(arg);
	if (!peer->pfe_idle_waiting)
		return;
	int left = peer->pfe_idle_due - ticks;
	if (left > 0) {
		callout_reset(&peer->pfe_idle_timo, left, proxy_idle_expire, peer);
		return;
	}
	peer->pfe_idle_expired = 1;
	wakeup(&peer->pfe_proxy_thread);
}

// The wait on the select for timo ticks, EWOULDBLOCK when it timed out.
// The proxy waits after nearly every record it sends: setting its
// time-out and stopping it again around each sleep was a tenth of a
// microsecond an engine and a route.
static int proxy_idle_wait(struct pfe_peer_t *peer, int timo)
{
	peer->pfe_idle_due = ticks + timo;
	peer->pfe_idle_expired = 0;
	peer->pfe_idle_waiting = 1;
	if (!callout_pending(&peer->pfe_idle_timo))
		callout_reset(&peer->pfe_idle_timo, timo, proxy_idle_expire, peer);
	tsleep(&peer->pfe_proxy_thread, PFE_PROXY_PRI, "select", 0);
	peer->pfe_idle_waiting = 0;
	return peer->pfe_idle_expired ? EWOULDBLOCK : 0;
}

static void proxy_yield(void);

static bool records_left(const struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr && peer->pfe_ifclient->rts_ifcl_ifs != nullptr;
}

bool peer_master_work(struct pfe_peer_t *peer)
{
	peer->pfe_cnt.proxy_passes++;
	if ((peer->pfe_flags & PFE_F_CLOSING) != 0)
		return true;
	if (!rts_re_is_master(peer->pfe_vksid) && !peer->pfe_issu_peer) {
		peer->pfe_close_reason = PFE_CLOSE_SLAVE;
		pfe_peer_close(peer);
		return true;
	}
	if (!connected(peer)) {
		peer->pfe_cnt.no_socket_passes++;
		return true;
	}
	struct rts_ifstate *rec = nullptr;
	struct socket *so;
	peer_slave_oob_work(peer, 2);
	bool can_update = peer_updatable(peer, &rec, 2) != 0;
	if (peer->pfe_mgmt_state == PFE_MGMT_CLOSED || !connected(peer))
		return true;
	bool input = peer_input_pending(peer, &so);
	if (rts_ifstate_dump_in_progress || (!can_update && !input)) {
		// A group's frames wait for more to the same members only while
		// the proxy is busy.
		if (peer_is_relayg(peer))
			peer_flush_relayg(peer);
		int error;
		if (peer->pfe_pause_retry || rts_ifstate_dump_in_progress) {
			int timo = peer->pfe_pause_ticks != 0 ? (int)peer->pfe_pause_ticks : pfe_pause_hz != 0 ? pfe_pause_hz : hz;
			error = tsleep(&peer->pfe_proxy_thread, PFE_PROXY_PRI, "select", timo);
		} else
			error = proxy_idle_wait(peer, 15 * hz);
		if (error == EWOULDBLOCK)
			peer->pfe_cnt.wait_timeouts++;
		if (peer->pfe_mgmt_state != PFE_MGMT_REOPENING)
			rts_ifstate_wait_dump_end(0);
		if (peer->pfe_close_pending) {
			pfe_peer_close(peer);
			return true;
		}
		if ((peer->pfe_flags & PFE_F_SOCK_CLOSE) != 0) {
			peer->pfe_flags &= ~PFE_F_SOCK_CLOSE;
			peer_socket_close(peer);
			if ((peer->pfe_flags & PFE_F_NO_RECONNECT) != 0) {
				log(LOG_INFO, "Connection to Peer (type %d idx %d)lost. Peer will resync later\n",
				    (int)peer->pfe_type, (int)peer->pfe_index);
				peer->pfe_close_reason = PFE_CLOSE_GENERIC;
				pfe_peer_close(peer);
			} else {
				pfe_peer_reconnect_timeout(peer);
				replay_after_commit_point(peer);
			}
			return true;
		}
		peer->pfe_pause_retry = 0;
		if (error != EWOULDBLOCK)
			peer->pfe_cnt.wakeups++;
		return false;
	}
	// Input, then a chunk of updates; while chunks are used up with records
	// left, input again: one wake-up serves what a writer's run queued.
	int t0 = ticks;
	for (;;) {
		if (input && peer_inputs(peer)) {
			pause("peer_proxy_breather", 1);
			return true;
		}
		if (!connected(peer) || peer->pfe_mgmt_state == PFE_MGMT_CLOSED)
			return true;
		uint32_t gen = peer->pfe_generation;
		bool chunk_yield = ifs_upd_sleep != 0 && peer->pfe_type == PFE_PEER_TYPE_SLAVE_RE;
		// A chunk of none would go back to the input for ever.
		int chunk = ifs_upd_chunk_sz > 0 ? ifs_upd_chunk_sz : 1;
		int n = 0;
		// The record the test above handed out is the first one: asking
		// again would take a second single update for it.
		for (; n < chunk && gen == peer->pfe_generation; n++) {
			if (n > 0 || !can_update || rec == nullptr) {
				if (!peer_updatable(peer, &rec, 2))
					break;
			}
			struct rts_ifstate_client *cl = peer->pfe_ifclient;
			rts_ifstate_increment_client_refcount(rec);
			int handled = peer_deliver_msg(peer, rec, 2);
			if (handled && gen == peer->pfe_generation && peer->pfe_ifclient == cl && cl != nullptr)
				rts_ifstate_dispose(rec, cl);
			rts_ifstate_decrement_client_refcount(rec);
			if (!handled)
				break;
			// With nothing left for the peer (its client has no
			// position) the next look sleeps, and its sleep gives the
			// processor up as the yield would: yielding first cost a
			// switch out and back a record.
			if (!chunk_yield && records_left(peer))
				proxy_yield();
			if (ticks - t0 > 50) {
				pause("peer_proxy_breather", 1);
				t0 = ticks;
			}
		}
		can_update = false;
		rec = nullptr;
		if (peer_is_relayg(peer))
			peer_flush_relayg(peer);
		if (n < chunk || gen != peer->pfe_generation || !records_left(peer))
			return false;
		if (chunk_yield)
			proxy_yield();
		// A dump begun meanwhile is waited for at the pass's head.
		if (!connected(peer) || rts_ifstate_dump_in_progress)
			return true;
		input = peer_input_pending(peer, &so);
	}
}

// The yield after each pass lets go of the big lock as well: yielding
// with it held handed the processor to the other proxies and the sessions
// only for each to block on the lock and switch back, several switches a
// record. The thread keeps its priority: dropped to the lowest, as a
// system call's yield drops it, a proxy without the lock to lend it
// priority waited behind every other thread for its next pass.
static void proxy_yield(void)
{
	// Nobody else to run at its priority or above: the switch would come
	// straight back (a session that gave way to the proxies waits below).
	if (!runq_check_above(&runq, (curthread->td_priority / RQ_PPQ + 1) * RQ_PPQ))
		return;
	int giant = giant_drop();
	mtx_lock_spin(&sched_lock);
	mi_switch(SW_VOL, nullptr);
	mtx_unlock_spin(&sched_lock);
	giant_pickup(giant);
}

void peer_proxy(void *arg)
{
	struct pfe_peer_t *peer = static_cast<struct pfe_peer_t *>(arg);
	mtx_lock(&Giant);
	for (;;) {
		if (peer->pfe_terminate) {
			log(LOG_INFO, "%s: terminating peer type %d, idx %d,mgmt addr 0x%x\n", __func__, (int)peer->pfe_type,
			    (int)peer->pfe_index, peer->pfe_mgmt_addr);
			release_record(peer);
			mtx_unlock(&Giant);
			kthread_exit(0);
		}
		// A close asked for while the peer waits for its reconnect (no socket,
		// proxy idle) is done at once: the record would stay Valid otherwise.
		if (peer->pfe_close_pending && peer->pfe_mgmt_state != PFE_MGMT_CLOSED &&
		    (peer->pfe_flags & PFE_F_CLOSING) == 0) {
			rts_ifstate_wait_dump_end(0);
			pfe_peer_close(peer);
			continue;
		}
		// Without a socket only a backup in switchover mode has work: its
		// pseudo peers follow the master's engines.
		bool backup = rts_re_replicates(peer->pfe_vksid) != 0;
		if (!peer->pfe_proxy_active || (peer->pfe_flags & PFE_F_CLOSING) != 0 || (!connected(peer) && !backup)) {
			tsleep(&peer->pfe_proxy_thread, PFE_PROXY_PRI, "proxy_work", 0);
			continue;
		}
		if (!connected(peer)) {
			bool fe_master = qzv_kernel_caps[peer->pfe_vksid == 1 ? QZV_CAP_FE_MASTER1 : QZV_CAP_FE_MASTER0] != 0;
			if (!fe_master && !(pfe_idl_upgrade_window() && peer->pfe_issu_peer))
				peer_slave_work(peer);
			else
				tsleep(&peer->pfe_proxy_thread, PFE_PROXY_PRI, "proxy_work", 0);
			continue;
		}
		// A pass that slept until woken goes on to the next at once: it
		// was just switched in, and a yield would switch it out once more
		// before it sends what woke it. So does one that sent records: it
		// yielded after each.
		if (peer_master_work(peer))
			proxy_yield();
	}
}

// ---- Start-up and knobs ----

// Spanning tree counts the engines that owe it acknowledgements.
static void peer_ifstate_handle_client_open(struct rts_ifstate_client **owner, uint64_t *interest)
{
	if (rts_services.stp_handle_client_open != nullptr)
		rts_services.stp_handle_client_open(owner, interest);
}

static void peer_ifstate_handle_client_close(struct rts_ifstate_client **owner)
{
	if (rts_services.stp_handle_client_close != nullptr)
		rts_services.stp_handle_client_close(owner);
}

static void peer_init_module(void *)
{
	static const struct rts_ifstate_client_methods peer_client_methods = {peer_ifstate_wakeup,
		peer_ifstate_handle_client_open, peer_ifstate_handle_client_close};
	rts_ifstate_client_type_register(IFSTATE_CLIENT_PFE_PEER, &peer_client_methods);
	rts_ifstate_client_type_register(IFSTATE_CLIENT_RE_PEER, &peer_client_methods);
	rts_ifstate_client_type_register(IFSTATE_CLIENT_PIC_PEER, &peer_client_methods);
}
SYSINIT(peer_init, SI_SUB_PSEUDO, SI_ORDER_SECOND, peer_init_module, nullptr);

// The mastership code's hook for the peers' clean-up after an internal
// address change (it sits above the peers and declares it).
extern void (*mastership_cleanup_peers)(int domain, uint8_t keep);

static void mark_close_for_commit(struct pfe_peer_t *peer, int reason)
{
	peer->pfe_close_reason = reason;
	pfe_peer_mark_close(peer);
}

void pfe_peer_init(void)
{
	pfe_peer_tables_init();
	slave_peers[0] = slave_peers[1] = nullptr;
	pfe_peer_mark_close_hook = mark_close_for_commit;
	mastership_cleanup_peers = cleanup_peers_hook;
}

static int sysctl_peer_rcv_bufsize(SYSCTL_HANDLER_ARGS)
{
	int v = peer_rcv_bufsize;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v == 0)
		return EINVAL;
	peer_rcv_bufsize = v < 131072 ? 131072 : v;
	return 0;
}

SYSCTL_INT(_net_pfe, OID_AUTO, pfe_reconnect_hz, CTLFLAG_RW, &pfe_reconnect_hz, 0, "PFE reconnect time interval");
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_pause_hz, CTLFLAG_RW, &pfe_pause_hz, 0, "PFE proxy pause interval");
SYSCTL_INT(_net_pfe, OID_AUTO, ifs_upd_chunk_sz, CTLFLAG_RW, &ifs_upd_chunk_sz, 0,
    "Number of ifs to update before checking for peer inputs");
SYSCTL_INT(_net_pfe, OID_AUTO, ifs_upd_sleep, CTLFLAG_RW, &ifs_upd_sleep, 0,
    "Sleep only after ifs_upd_chunk_sz updates are sent");
SYSCTL_PROC(_net_pfe, OID_AUTO, peer_rcv_bufsize, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_peer_rcv_bufsize, "I",
    "Set receive buffer size for all peers. Effective after resync/reconnect/reboot.");
