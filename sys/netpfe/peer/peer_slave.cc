// The backup routing engine as a peer of the master: its record per VKS,
// the counters of how much the chain compressed for it, the backup side's
// update vector (what a mirrored engine's swept records still do here) and
// the switchover knobs.
#include "sys/netpfe/peer/pfe_peer.h"

#include "platform/ztseries/sys/qzv_re.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_modem.h"
#include "sys/net/media/if_subifd.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps at most one backup peer per VKS in slave_peers, set at registration, emptied when the
// ifstate client is closed, and read by the statistics and the readiness knobs. At start-up
// slave_vector_init fills two update slots and hooks the statistics into ifstate requeueing. The
// slots record a tunnel unit's encapsulating interface per peer and hand aggregates to function
// pointers that may be null. The sysctl handlers work on a local copy of the value and store it
// only after their own checks pass.
SYSCTL_DECL(_net_pfe);
SYSCTL_DECL(_hw_re);

struct pfe_peer_t *slave_peers[2];   // Giant
int issu_switchover_ready;           // Giant
int pfe_slave_sync_upd_stats;
int pfe_slave_rdp_win_size;
int pfe_slave_tcp_buf_size;
int pfe_slave_sync_update;
struct slave_sync_stats slave_sync_stats[2];   // Giant
int (*rt_pfe_agg_slave_update_ifl_fn)(struct pfe_peer_t *, int, struct ifl_t *);
int (*rt_pfe_agg_slave_update_iff_fn)(struct pfe_peer_t *, int, struct iff_t *);

namespace {

constexpr uint16_t IFS_F_REORDER_MARK = 0x0080;

// Any id but 1 falls into slot 0, so the result can index the two-entry arrays whatever the id: 5
// gives 0.
uint16_t vks_slot(uint16_t vksid) { return vksid == 1 ? 1 : 0; }

bool fe_master(uint16_t vks) { return qzv_kernel_caps[vks == 1 ? QZV_CAP_FE_MASTER1 : QZV_CAP_FE_MASTER0] != 0; }

} // namespace

struct pfe_peer_t *get_slave_peer(uint16_t vksid) { return slave_peers[vks_slot(vksid)]; }

// Takes the slot over without looking at its holder. Since clear_slave_peer panics for any peer
// but the stored one, a caller compares first, as peer_unregister_ifclient does.
void add_slave_peer(struct pfe_peer_t *peer)
{
	uint16_t v = vks_slot(peer->pfe_vksid);
	slave_peers[v] = peer;
	// Its counters are per connection.
	slave_sync_stats[v] = {};
	qzv_update_system_state1("add_slave_peer");
}

void clear_slave_peer(struct pfe_peer_t *peer)
{
	uint16_t v = vks_slot(peer->pfe_vksid);
	if (slave_peers[v] != peer)
		panic("Assertion %s (file %s, line %d) failed!", "slave_peers[vksid] == peer", __FILE__, __LINE__);
	// Emptied before the status calls below, so that a lookup through get_slave_peer during them
	// finds no backup.
	slave_peers[v] = nullptr;
	log(LOG_INFO, "clearing slave peer for vksid %d\n", (int)v);
	update_slave_peer_zvlt_status(0, v);
	qzv_update_system_state1("clear_slave_peer");
}

// Answers from the table registered for the RE class, so every type is false until
// peer_update_vector_register has run for it. The type is checked against both limits before it is
// used as an index.
bool slave_update_vector_exists_for_ifstate(uint32_t type)
{
	peer_update_slot_t *vec = peer_update_vectors[PFE_PEER_CLASS_RE];
	return type < ifstate_num_types && type < PEER_UPDATE_NSLOTS && vec != nullptr && vec[type] != nullptr;
}

// Installed as the ifstate requeued hook. A change counts as compressed when the record has an add
// or change outstanding for the backup's client, which then reads several changes as one. States
// other than Resync and Online are not counted.
void slave_sync_update_stats(struct rts_ifstate *ifs)
{
	if (!pfe_slave_sync_upd_stats || ifs == nullptr)
		return;
	// The slot comes from the record's own flag: chassis-local records are counted for the backup
	// of VKS 1, the rest for that of VKS 0.
	uint16_t v = (ifs->rts_ifs_ident.ifs_flags & IFS_F_CHASSIS_LOCAL) != 0 ? 1 : 0;
	struct pfe_peer_t *slave = slave_peers[v];
	if (slave == nullptr)
		return;
	struct rts_ifstate_client *cl = slave->pfe_ifclient;
	bool pending = cl != nullptr && (rts_ifstate_ops_per_client(ifs, IFS_OP_ADD, cl->rts_ifcl_num) != 0 ||
	    rts_ifstate_ops_per_client(ifs, IFS_OP_CHG, cl->rts_ifcl_num) != 0);
	struct slave_sync_stats *s = &slave_sync_stats[v];
	if (slave->pfe_mgmt_state == PFE_MGMT_RESYNC) {
		s->resync_changes++;
		if (pending)
			s->resync_compressed++;
	} else if (slave->pfe_mgmt_state == PFE_MGMT_ONLINE) {
		s->online_changes++;
		if (pending)
			s->online_compressed++;
	}
}

// ---- The backup's update vector ----

peer_update_slot_t pfe_slave_update_vector[PEER_UPDATE_NSLOTS];

namespace {

// Either test is enough: one of the listed port types counts even with the flag clear, and the
// flag counts for any port type.
bool aggregate_device(const struct ifd_t *d)
{
	uint8_t pt = d->ifd_media.ifm_porttype;
	return pt == 29 || pt == 79 || pt == 104 || pt == 162 || pt == 187 || (d->ifd_kflags & IFD_KF_AGGREGATE) != 0;
}

// The per-peer area of a tunnel unit's record, laid out as the tunnel
// download lays it out (bits, then one unit index a peer), made here when
// the backup's sweep reaches the record first.
struct if_pfe_tun_ifs *tun_area(struct rts_ifl_ifstate *r, bool make)
{
	// Without make this only looks, so a delete does not create an area just to clear it.
	return make ? tun_ifs_get(r) : static_cast<struct if_pfe_tun_ifs *>(r->tun);
}

} // namespace

// Returns 1 on every path, also when there is nothing to do. To peer_deliver_msg a zero means the
// slot failed, and the record would then not be disposed of but offered again. The op values are
// those of peer_ifs_ops_to_op: 1 add, 2 change, 3 delete.
int ifl_slave_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	auto *r = static_cast<struct rts_ifl_ifstate *>(object);
	if (r == nullptr)
		return 1;
	struct ifl_t *ifl = rts_ifs_ifl(r->ifs.rts_ifs_ptr);
	// Done before the peer index is looked at, so the aggregate code hears of deletes too, and of
	// peers without an index.
	if (ifl != nullptr && ifl->ifl_dev != nullptr && aggregate_device(ifl->ifl_dev)) {
		if (rt_pfe_agg_slave_update_ifl_fn != nullptr)
			rt_pfe_agg_slave_update_ifl_fn(peer, op, ifl);
	}
	int n = peer_index(peer);
	if (n < 0)
		return 1;
	// A delete works from the record's area alone, because the unit itself may no longer be there.
	if (op == 3) {
		struct if_pfe_tun_ifs *s = tun_area(r, false);
		if (s != nullptr && s->tunnel) {
			if ((uint32_t)n >= s->nbits)
				panic("Assertion %s (file %s, line %d) failed!", "n < nbits", __FILE__, __LINE__);
			s->encap_ifl[n] = 0;
			// One bit per peer in 64-bit words: peer 70 is bit 6 of word 1.
			s->sent[n / 64] &= ~(1ull << (n % 64));
		}
		return 1;
	}
	if (ifl == nullptr || !if_is_tunnel_ifl(ifl))
		return 1;
	struct if_tunnel_data *t = if_tunnel_ptr_from_ifl_ptr(ifl);
	if (t == nullptr || t->iftun_encaps_ifl == nullptr)
		return 1;
	struct if_pfe_tun_ifs *s = tun_area(r, true);
	if (s == nullptr)
		return 1;
	// n indexes both encap_ifl and the bit words, so a value past nbits would write outside the
	// area.
	if ((uint32_t)n >= s->nbits)
		panic("Assertion %s (file %s, line %d) failed!", "n < nbits", __FILE__, __LINE__);
	s->ifl_index = ifl->ifl_index;
	s->tunnel = 1;
	s->encap_ifl[n] = t->iftun_encaps_ifl->ifl_index;
	// Set after the index is stored; the delete branch undoes both.
	s->sent[n / 64] |= 1ull << (n % 64);
	return 1;
}

// Like the unit's slot it always returns 1, so a record of a family not listed below, or one that
// comes while the function pointer is null, is consumed without effect.
int iff_slave_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	auto *r = static_cast<struct rts_iff_ifstate *>(object);
	if (r == nullptr)
		return 1;
	struct iff_t *iff = rts_ifs_iff(r->ifs.rts_ifs_ptr);
	if (iff == nullptr)
		return 1;
	switch (iff->iff_af) {
	case 45: case 46: case 52: case 59: case 62: case 72:
		if (rt_pfe_agg_slave_update_iff_fn != nullptr)
			rt_pfe_agg_slave_update_iff_fn(peer, op, iff);
		break;
	default:
		break;
	}
	return 1;
}

static void slave_vector_init(void *)
{
	pfe_slave_update_vector[IFS_TYPE_IFL] = ifl_slave_re_update;
	pfe_slave_update_vector[IFS_TYPE_IFF] = iff_slave_re_update;
	// From here on requeued records reach the counters, though nothing is counted until the
	// slave_sync_upd_stats knob is nonzero.
	rts_ifstate_hooks.requeued = slave_sync_update_stats;
}
SYSINIT(slave_vector, SI_SUB_PSEUDO, SI_ORDER_ANY, slave_vector_init, nullptr);

// ---- The USB modem's call ----

void pktfd_cleanup_umodem_disconnect_call(void)
{
	// Nothing happens without the device or when any of its low four flag bits is set.
	struct ifd_t *ifd = ifd_find("umd0", 4);
	if (ifd == nullptr || (ifd->ifd_flags & 0xf) != 0)
		return;
	(void)if_check_config_dialer_state(ifd, 3);
	if (struct modem_ifd *md = modem_ifd_of(ifd))
		modem_call_disconnect(md, 0);
	// This bit lies inside the 0xf mask tested above, so while it stays set a second call returns
	// early and does not disconnect again.
	ifd->ifd_flags |= 0x4;
	ifd_change(ifd, 2);
}

// ---- Knobs ----

namespace {

// Serves two knobs, told apart by arg2: 1 is the chassis-local backup, 0 the global one. Reads
// return before the permission tests, so the value can be read even where a write gets EPERM.
int sysctl_slave_zvlt_ready(SYSCTL_HANDLER_ARGS)
{
	bool local = arg2 == 1;
	int v = local ? is_local_slave_peer_zvlt_ready : is_slave_peer_zvlt_ready;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (local) {
		if (!rts_re_replicates(1))
			return EPERM;
		update_slave_peer_zvlt_status((uint8_t)v, 1);
		return 0;
	}
	// For VKS 0 a master may also write during an upgrade before replication runs: state 66 is
	// accepted, 65 is not.
	bool upgrade = qzv_kernel_caps[QZV_CAP_MASTER] != 0 && rts_upgrade_state >= 66 && rts_upgrade_state <= 191;
	if (!rts_re_replicates(0) && !upgrade)
		return EPERM;
	update_slave_peer_zvlt_status((uint8_t)v, 0);
	return 0;
}

// What is read can differ from what was written: with no replication socket a stored 1 reads back
// as 0, and shows as 1 once the socket exists.
int sysctl_issu_switchover_ready(SYSCTL_HANDLER_ARGS)
{
	int v = issu_switchover_ready && replication_sock != nullptr ? 1 : 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	issu_switchover_ready = v;
	return 0;
}

int sysctl_slave_next_ifs(SYSCTL_HANDLER_ARGS)
{
	uint16_t vks = (uint16_t)arg2;
	if (!fe_master(vks))
		return EPERM;
	// Giant is taken only if this thread does not hold it yet, and released only if it was taken
	// here, so a caller that holds it keeps it.
	bool giant = !mtx_owned(&Giant);
	if (giant)
		mtx_lock(&Giant);
	int pos = 0;
	struct pfe_peer_t *p = pfe_listener_lookup_peer_locked(vks, PFE_PEER_CLASS_RE, PFE_PEER_TYPE_SLAVE_RE, &pos);
	// Without a backup client the reader is handed all ones together with ENOENT. A null position
	// is a valid answer and comes with success, so the two cases stay distinct.
	uint64_t v = ~0ull;
	int error = ENOENT;
	if (p != nullptr && p->pfe_ifclient != nullptr) {
		v = (uint64_t)(uintptr_t)p->pfe_ifclient->rts_ifcl_ifs;
		error = 0;
	}
	if (giant)
		mtx_unlock(&Giant);
	int e = sysctl_handle_quad(oidp, &v, 0, req);
	return error != 0 ? error : e;
}

// arg1 points at the variable to change. A negative value is refused before the store, so the old
// setting stays.
int sysctl_nonneg(SYSCTL_HANDLER_ARGS)
{
	int *where = static_cast<int *>(arg1);
	int v = *where;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < 0)
		return EINVAL;
	*where = v;
	return 0;
}

int sysctl_slave_sync_update(SYSCTL_HANDLER_ARGS)
{
	int v = pfe_slave_sync_update;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// The unsigned cast catches negatives as well: -1 becomes 4294967295 and is refused just as 2
	// is.
	if ((unsigned)v > 1)
		return EINVAL;
	pfe_slave_sync_update = v;
	return 0;
}

// Reads 1 unless some backup has a record after its last acknowledged one that lacks the reorder
// mark. A slot that is empty, or has no acknowledged record yet, does not hold the answer back, so
// with no backup at all it is 1.
int sysctl_slave_barrier_complete(SYSCTL_HANDLER_ARGS)
{
	int v = 1;
	for (struct pfe_peer_t *s : slave_peers) {
		if (s == nullptr || s->pfe_slave_ack_ifstate == nullptr)
			continue;
		struct rts_ifstate *next = s->pfe_slave_ack_ifstate->rts_ifs_next;
		if (next != nullptr && (next->rts_ifs_ident.ifs_flags & IFS_F_REORDER_MARK) == 0) {
			v = 0;
			break;
		}
	}
	return sysctl_handle_int(oidp, &v, 0, req);
}

// Reads 1 only if there is at least one backup and every one present is Online. Online in slot 0
// with Resync in slot 1 gives 0, and so do two empty slots, unlike the barrier knob.
int sysctl_slave_switchover_ready(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	for (struct pfe_peer_t *s : slave_peers) {
		if (s == nullptr)
			continue;
		if (s->pfe_mgmt_state != PFE_MGMT_ONLINE) {
			v = 0;
			break;
		}
		v = 1;
	}
	return sysctl_handle_int(oidp, &v, 0, req);
}

} // namespace

SYSCTL_PROC(_hw_re, OID_AUTO, is_slave_peer_zvlt_ready, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_slave_zvlt_ready,
    "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, is_local_slave_peer_zvlt_ready, CTLTYPE_INT | CTLFLAG_RW, nullptr, 1,
    sysctl_slave_zvlt_ready, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, issu_switchover_ready, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_issu_switchover_ready,
    "I", "Switchover ready for backup plane in ISSU window");
SYSCTL_PROC(_hw_re, OID_AUTO, slave_peer_next_ifs_vks_global, CTLTYPE_QUAD | CTLFLAG_RD, nullptr, 0,
    sysctl_slave_next_ifs, "Q", "Next-state pointer for PFE_PEER_TYPE_SLAVE_RE peer for VKS0");
SYSCTL_PROC(_hw_re, OID_AUTO, slave_peer_next_ifs_vks_local, CTLTYPE_QUAD | CTLFLAG_RD, nullptr, 1,
    sysctl_slave_next_ifs, "Q", "Next-state pointer for PFE_PEER_TYPE_SLAVE_RE peer for VKS1");
SYSCTL_PROC(_net_pfe, OID_AUTO, slave_rdp_win_size, CTLTYPE_INT | CTLFLAG_RW, &pfe_slave_rdp_win_size, 0,
    sysctl_nonneg, "I", "Size of the RDP rcv window for slave RE rdp connection");
SYSCTL_PROC(_net_pfe, OID_AUTO, slave_tcp_buf_size, CTLTYPE_INT | CTLFLAG_RW, &pfe_slave_tcp_buf_size, 0,
    sysctl_nonneg, "I", "Size of the TCP snd/rcv buf for slave RE tcp connection");
SYSCTL_PROC(_net_pfe, OID_AUTO, slave_sync_update, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_slave_sync_update, "I",
    "Slave Synchronous Updates");
SYSCTL_INT(_net_pfe, OID_AUTO, slave_sync_upd_stats, CTLFLAG_RW, &pfe_slave_sync_upd_stats, 0,
    "Stats measuring amount of ifstate compression to slave");
// Copied out raw, both VKS entries at once, so a reader depends on the layout of struct
// slave_sync_stats.
SYSCTL_OPAQUE(_net_pfe, OID_AUTO, slave_sync_stats, CTLFLAG_RD, slave_sync_stats, sizeof(slave_sync_stats), "S",
    "per VKS: changes while Resync, of them compressed; changes while Online, of them compressed");
SYSCTL_PROC(_net_pfe, OID_AUTO, slave_re_barrier_complete, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_slave_barrier_complete, "I", "");
SYSCTL_PROC(_net_pfe, OID_AUTO, slave_re_switchover_ready, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_slave_switchover_ready, "I", "");
