// Marker acknowledgements: forwarding engines acknowledge RRMs, the backup
// routing engine RRMs and every marker it has seen. An accepted
// acknowledgement releases what the client owed up to the marker and moves
// its position there. Two timers per VKS close a backup that stays silent.
#include "sys/netrtsock/ifstate/rtsock_marker.h"

#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int ifs_rrm_ack_recv_frequency = 360;   // Giant
int ifs_sam_ack_recv_frequency = 120;   // Giant
uint32_t rts_pfe_peer_cp_ack_timer_pending;   // Giant
struct callout slave_resource_ack_recv_timeout_marker[RTS_MARKER_VKS];   // Giant
struct callout slave_has_seen_ack_recv_timeout_marker[RTS_MARKER_VKS];   // Giant

SYSCTL_DECL(_net);
SYSCTL_INT(_net, OID_AUTO, ifs_rrm_ack_recv_frequency, CTLFLAG_RW, &ifs_rrm_ack_recv_frequency, 0,
    "Timeout value to recieve RRM  marker ack from slave peer");

namespace {

bool timers_ready;   // Giant

uint16_t vks_slot(uint16_t vks) { return vks == 1 ? 1 : 0; }

struct callout *timer_of(uint16_t vks, int seen)
{
	return seen ? &slave_has_seen_ack_recv_timeout_marker[vks_slot(vks)]
	            : &slave_resource_ack_recv_timeout_marker[vks_slot(vks)];
}

uint32_t slot() { return IFS_TYPE_MARKER; }

bool owes(rts_marker *m, rts_ifstate_client *cl)
{
	return cl != nullptr && ifs_mask_test(slot(), &m->ack, cl->rts_ifcl_num);
}

bool handed(rts_marker *m, rts_ifstate_client *cl)
{
	if (ifs_mask_is_inline(slot()) && cl->rts_ifcl_num > 63)
		return true;
	return !rts_ifstate_ops_per_client(&m->rts_if, IFS_OP_ADD, cl->rts_ifcl_num);
}

void refuse(pfe_peer_t *peer, rts_marker *m, const char *text)
{
	rts_ifstate_trace_producer(8, &m->rts_if, text, 0);
	peer->pfe_marker_refused++;
}

// Moves a position to marker n: a reference on n, the old one dropped by
// the caller once the release is done.
void take(rts_marker **pos, rts_marker *n)
{
	rts_marker_ref(n);
	*pos = n;
}

uint32_t now_sec() { return (uint32_t)(ticks / hz); }

// An acknowledgement past the next awaited marker names none on the chain.
void log_not_in_chain(const char *fn, uint32_t seq, const rts_marker *n)
{
	log(LOG_WARNING,
	    "%s: Marker Ack recved is for a marker that is not in the marker chain. Ack recved seqno %u, expected "
	    "%u till maximum of %u\n",
	    fn, seq, n->seq, rts_marker_tail != nullptr ? rts_marker_tail->seq : 0u);
}

void rrm_timeout(void *arg);
void seen_timeout(void *arg);

void need_successor(rts_marker *o)
{
	if (o->rts_if.rts_ifs_next == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "marker_start->rts_if.rts_ifs_next", __FILE__, __LINE__);
}

} // namespace

int rts_marker_peer_register(struct pfe_peer_t *peer)
{
	if (!ifs_marker_enabled || peer->pfe_cm_marker != nullptr)
		return 0;
	// One head marker serves every peer that registers before the first
	// acknowledgement moves it on.
	rts_marker *h = rts_marker_head;
	if (h == nullptr || h->seq != 0)
		h = rts_marker_attach_at_head();
	// A peer standing on no marker would have every acknowledgement refused.
	if (h == nullptr)
		return ENOBUFS;
	take(&peer->pfe_cm_marker, h);
	return 0;
}

void rts_marker_peer_unregister(struct pfe_peer_t *peer)
{
	if (rts_commit_proposal *cp = peer->pfe_commit_proposal_ifstate != nullptr
	        ? rts_cp(peer->pfe_commit_proposal_ifstate) : nullptr) {
		cp->marker_ref[0] = nullptr;
		if (auto *fwd = static_cast<rts_marker *>(cp->marker_ref[1])) {
			cp->marker_ref[1] = nullptr;
			rts_marker_unref(fwd);
		}
	}
	if (rts_marker *m = peer->pfe_cm_marker) {
		peer->pfe_cm_marker = nullptr;
		rts_marker_unref(m);
	}
	if (rts_marker *m = peer->pfe_seen_marker) {
		peer->pfe_seen_marker = nullptr;
		rts_marker_unref(m);
	}
}

int rts_handle_periodic_pfe_marker_ack(struct pfe_peer_t *peer, struct rts_marker *marker, uint32_t seq)
{
	const char *fn = "rts_handle_periodic_pfe_marker_ack";
	if (marker == nullptr)
		return EINVAL;
	uint16_t v = peer->pfe_vksid;
	rts_marker *o = peer->pfe_cm_marker;
	if (o == nullptr)
		return ENOENT;
	rts_marker *n = rts_marker_get_next_rrm(o);
	if (n == nullptr)
		return ENOENT;
	if (ifs_marker_debug)
		log(LOG_ERR, "%s: PFE Acked(%s) seq no: %u pfe-type=%d pfe-id=%d \n", fn,
		    rts_marker_is_rrm(marker) ? "resource_release" : "slave_has_seen", seq, (int)peer->pfe_type,
		    (int)peer->pfe_index);
	rts_marker *a = nullptr;
	if (seq == n->seq) {
		a = n;
	} else if (seq < n->seq && !rts_marker_seqno_wrapped) {
		char text[80];
		snprintf(text, sizeof(text),
		    "Marker ack received is lesser than the next ack expected. markerseq=%d ack seq=%d, ptype=%d pidx=%d "
		    "pvksid=%d\n",
		    (int)n->seq, (int)seq, (int)peer->pfe_type, (int)peer->pfe_index, (int)v);
		refuse(peer, n, text);
		log(LOG_WARNING,
		    "%s: Marker ack received with seqno=%d, mismatches (is lesser) than the next marker seqno=%d, ptype=%d, "
		    "pidx=%d\n",
		    fn, (int)seq, (int)n->seq, (int)peer->pfe_type, (int)peer->pfe_index);
		return ESTALE;
	} else {
		for (rts_marker *r = rts_marker_get_next_rrm(n); r != nullptr && a == nullptr; r = rts_marker_get_next_rrm(r))
			if (r->seq == seq)
				a = r;
		if (a == nullptr) {
			log_not_in_chain(fn, seq, n);
			peer->pfe_marker_refused++;
			return ENOENT;
		}
	}
	if (!rts_marker_is_rrm(a)) {
		log(LOG_ERR, "%s: Marker being acked with seq %d is not a ResourceRelease Marker. ptype=%d pidx=%d", fn,
		    (int)seq, (int)peer->pfe_type, (int)peer->pfe_index);
		peer->pfe_marker_refused++;
		return EINVAL;
	}
	if (marker->seq != seq) {
		char text[80];
		snprintf(text, sizeof(text), "Marker ack mismatch markerseq=%d ack seq=%d, ptype=%d pidx=%d, pvksid=%d\n",
		    (int)marker->seq, (int)seq, (int)peer->pfe_type, (int)peer->pfe_index, (int)v);
		refuse(peer, marker, text);
		log(LOG_ERR, "%s: Marker ack seqno=%d, mismatches with marker seqno=%d, ptype=%d pidx=%d\n", fn, (int)seq,
		    (int)marker->seq, (int)peer->pfe_type, (int)peer->pfe_index);
		return ESTALE;
	}
	peer->pfe_rrm_acks++;
	take(&peer->pfe_cm_marker, a);
	need_successor(o);
	if (rts_slow_pfe_alarm) {
		rts_clear_pfe_peer_cp_ack_timer(peer);
		pfe_peer_t *s = slave_peer(v);
		rts_marker *after = rts_marker_get_next_rrm(a);
		if (after != nullptr && (s == nullptr || (after->rts_if.rts_ifs_ident.ifs_flags & IFS_F_SLAVE_SEEN) ||
		                            s->pfe_mgmt_state != PFE_MGMT_ONLINE))
			rts_install_pfe_peer_cp_ack_timer(peer);
		else
			rts_pfe_peer_cp_ack_timer_pending++;
	}
	rts_periodic_ack_resource_release(peer, o->rts_if.rts_ifs_next, &a->rts_if);
	rts_ifstate_try_release_resources(peer->pfe_ifclient, &a->rts_if);
	rts_marker_unref(o);
	rts_marker_try_release_substruct(a);   // an injected marker's completion, once nobody owes it

	// The proposal names the acknowledged marker only while the peer stands
	// on it (its reference keeps it alive).
	if (peer->pfe_commit_proposal_ifstate != nullptr)
		rts_cp(peer->pfe_commit_proposal_ifstate)->marker_ref[0] = nullptr;
	if (pfe_peer_t *s = slave_peer(v)) {
		if (rts_ifstate *ifs = peer->pfe_commit_proposal_ifstate) {
			rts_commit_proposal *cp = rts_cp(ifs);
			bool was_not_ready = cp->flags & RTS_CP_NOT_ZVLT_READY;
			cp->flags = (uint16_t)((cp->flags & 0x318) | RTS_COMMIT_ADVANCE_MARKER);
			cp->seq = a->seq;
			cp->marker_ref[0] = a;
			if (was_not_ready && peer->pfe_ifclient != nullptr && peer->pfe_ifclient->rts_ifcl_ifs == nullptr) {
				cp->flags &= (uint16_t)~RTS_CP_NOT_ZVLT_READY;
				log(LOG_INFO, "Peer %p (type %u index %u vksid %u) is ready for ZVLT\n", peer, peer->pfe_type,
				    peer->pfe_index, (unsigned)v);
			}
		}
		if (s->pfe_ifclient != nullptr && s->pfe_ifclient->rts_ifcl_ifs == nullptr)
			peer_prod(s);
		if (s->pfe_compressed_ack && s->pfe_ifclient != nullptr)
			rts_ifstate_client_update_flags(s->pfe_ifclient, IFCL_FLAG_NEW_STATE, 0);
	}
	if (rts_ifstate_trace_enabled)
		log(LOG_INFO, "+++ periodic ack, peer type %d idx %d\n", (int)peer->pfe_type, (int)peer->pfe_index);
	return 0;
}

int rts_handle_compressed_slave_marker_ack(struct rts_marker *marker, int resource)
{
	const char *fn = "rts_handle_compressed_slave_marker_ack";
	uint16_t v = rts_ifstate_vksid(&marker->rts_if);
	pfe_peer_t *s = slave_peer(v);
	if (s == nullptr) {
		log(LOG_ERR, "%s: slave_peer doesn't exists for vksid %d\n", fn, (int)v);
		return ENOENT;
	}
	if (marker->seq == 0) {
		log(LOG_INFO, "%s: Ack(%u) for marker_head with seq 0 is not expected.\n", fn, (unsigned)resource);
		return EINVAL;
	}
	rts_marker *o = resource ? s->pfe_cm_marker : s->pfe_seen_marker;
	rts_marker *n = nullptr;
	if (resource)
		n = o != nullptr ? rts_marker_get_next_rrm(o) : nullptr;
	else
		n = o != nullptr ? o->next : rts_marker_head;
	if (n == nullptr) {
		log(LOG_ERR, "%s: Ack(%u) for %u marker. Next marker is NULL. CM marker seq is %u\n", fn, (unsigned)resource,
		    marker->seq, o != nullptr ? o->seq : 0xffffffffu);
		return ENOENT;
	}
	if (marker->seq != n->seq) {
		if (marker->seq < n->seq && !rts_marker_seqno_wrapped) {
			log(LOG_INFO, "%s: Acked marker seq %u is lesser than currently processed marker's seq %u\n", fn,
			    marker->seq, n->seq);
			return ESTALE;
		}
		while (n != nullptr && n->seq != marker->seq)
			n = resource ? rts_marker_get_next_rrm(n) : n->next;
		if (n == nullptr) {
			log(LOG_WARNING, "%s: Sequence %u not found\n", fn, marker->seq);
			return ENOENT;
		}
	}
	if (resource) {
		rts_clear_slave_periodic_ack_recv_timer_marker(v, 0);
		rts_install_slave_periodic_ack_recv_timer_next_marker(v, marker, 1);
		if (n->sent.sec != 0)
			s->pfe_rrm_rtt = (int)(now_sec() - n->sent.sec);
	} else {
		rts_clear_slave_periodic_ack_recv_timer_marker(v, 1);
		rts_install_slave_periodic_ack_recv_timer_next_marker(v, marker, 0);
		if (n->sent.sec != 0)
			s->pfe_seen_rtt = (int)(now_sec() - n->sent.sec);
	}
	for (rts_ifstate *r = o != nullptr ? &o->rts_if : rts_ifstate_head; r != &n->rts_if; r = r->rts_ifs_next) {
		if (r == nullptr)
			panic("%s: Unexpected end of ifstate chain\n", fn);
		r->rts_ifs_ident.ifs_flags |= IFS_F_SLAVE_SEEN;
	}
	if (resource) {
		take(&s->pfe_cm_marker, n);
		s->pfe_rrm_acks++;
		need_successor(o);
		rts_periodic_ack_resource_release(s, o->rts_if.rts_ifs_next, &n->rts_if);
		rts_ifstate_try_release_resources(s->pfe_ifclient, &n->rts_if);
	} else {
		if (rts_marker_is_rrm(n)) {
			n->rts_if.rts_ifs_ident.ifs_flags |= IFS_F_SLAVE_SEEN;
			if (rts_slow_pfe_alarm && rts_pfe_peer_cp_ack_timer_pending != 0 && s->pfe_mgmt_state == PFE_MGMT_ONLINE) {
				for (pfe_peer_t *p : pfe_peers)
					if (p != nullptr && p != s && p->pfe_type != PFE_PEER_SLAVE && p->pfe_ifclient != nullptr &&
					    p->pfe_vksid == s->pfe_vksid && !callout_pending(&p->pfe_cp_ack_timeout))
						rts_install_pfe_peer_cp_ack_timer(p);
				rts_pfe_peer_cp_ack_timer_pending = 0;
			}
		}
		take(&s->pfe_seen_marker, n);
		if (o != nullptr && (o->flags & RTS_MARKER_SAM))
			rts_ifstate_try_release_resources(s->pfe_ifclient, &o->rts_if);
		s->pfe_seen_acks++;
	}
	if (o != nullptr)
		rts_marker_unref(o);
	peer_prod_all(1);
	return 0;
}

int rts_marker_has_slave_seen_rrm(uint16_t vks, uint32_t seq, uint16_t cp_flags, struct rts_marker *marker)
{
	if (seq == 0 || (cp_flags & RTS_CP_MARKER))
		return 1;
	pfe_peer_t *s = slave_peer(vks);
	if (s == nullptr || s->pfe_ifclient == nullptr)
		panic("%s: Slave RE ifstate client data does not exist.This shouldn't have been called on a Single RE "
		      "system\n",
		    "rts_marker_has_slave_seen_rrm");
	if (marker == nullptr) {
		log(LOG_ERR, "%s: No acked RRM ifstate for seqno %u\n", "rts_marker_has_slave_seen_rrm", seq);
		return 0;
	}
	if (marker->seq != seq) {
		log(LOG_ERR, "%s: Acked RRM(with seqno %u) and seqno(%u)  are different. \n", "rts_marker_has_slave_seen_rrm",
		    marker->seq, seq);
		return 0;
	}
	return handed(marker, s->pfe_ifclient) ? 1 : 0;
}

int rts_update_last_fwd_marker_ack(struct rts_commit_proposal *cp)
{
	auto *l = static_cast<rts_marker *>(cp->marker_ref[0]);
	pfe_peer_t *s = slave_peer((uint16_t)cp->vksid);
	if (l == nullptr || s == nullptr || s->pfe_ifclient == nullptr)
		return 0;
	auto *h = static_cast<rts_marker *>(cp->marker_ref[1]);
	if (h == nullptr)
		h = rts_marker_head;
	if (h == nullptr || h == l)
		return 0;
	rts_marker *remembered = h;
	for (rts_marker *cur = h; cur != nullptr && cur != l && handed(cur, s->pfe_ifclient);) {
		remembered = cur;
		cur = rts_marker_get_next_rrm(cur);
		if (cur == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "cur_m", __FILE__, __LINE__);
	}
	if (remembered == h || remembered->seq == 0)
		return 0;
	if (auto *old = static_cast<rts_marker *>(cp->marker_ref[1]))
		rts_marker_unref(old);
	rts_marker_ref(remembered);
	cp->marker_ref[1] = remembered;
	return 1;
}

void rts_update_peer_oob_cp(struct pfe_peer_t *slave, uint32_t seq)
{
	for (pfe_peer_t *p : pfe_peers) {
		if (p == nullptr || p == slave || p->pfe_ifclient == nullptr)
			continue;
		if (!rts_vks_match(p->pfe_vksid, slave->pfe_vksid))
			continue;
		if (p->pfe_commit_proposal_ifstate == nullptr)
			continue;
		rts_commit_proposal *cp = rts_cp(p->pfe_commit_proposal_ifstate);
		if ((cp->flags & (RTS_CP_MARKER | RTS_COMMIT_ADVANCE_MARKER)) || cp->marker_ref[0] == nullptr)
			continue;
		auto *acked = static_cast<rts_marker *>(cp->marker_ref[0]);
		auto *fwd = static_cast<rts_marker *>(cp->marker_ref[1]);
		if (fwd == nullptr || (!rts_marker_seqno_wrapped && acked->seq >= seq && acked->seq > fwd->seq))
			cp->flags |= RTS_COMMIT_ADVANCE_MARKER;
	}
}

int rts_ifstate_pfe_marker_ack_update_to_slave(struct pfe_peer_t *peer, uint32_t seq)
{
	const char *fn = "rts_ifstate_pfe_marker_ack_update_to_slave";
	rts_marker *o = peer->pfe_cm_marker;
	rts_marker *n = o != nullptr ? rts_marker_get_next_rrm(o) : nullptr;
	if (n == nullptr)
		return ENOENT;
	rts_ifstate_client *cl = peer->pfe_ifclient;
	rts_marker *a = nullptr;
	if (seq == n->seq) {
		a = n;
	} else if (seq > n->seq || rts_marker_seqno_wrapped) {
		for (rts_marker *r = n; r != nullptr && a == nullptr; r = rts_marker_get_next_rrm(r)) {
			if (r->seq == seq)
				a = r;
			else if (cl != nullptr)
				rts_ifstate_clear_ops(&r->rts_if, cl);
		}
		if (a == nullptr) {
			log_not_in_chain(fn, seq, n);
			return ENOENT;
		}
	} else {
		log(LOG_WARNING,
		    "%s: Marker Ack recved is for a marker that is already processed. Ack Received for seqno %u, expected %u "
		    "or beyond\n",
		    fn, seq, n->seq);
		return ESTALE;
	}
	take(&peer->pfe_cm_marker, a);
	if (rts_ifs_client_ack_enabled && cl != nullptr) {
		need_successor(o);
		rts_ifstate *start = o->rts_if.rts_ifs_next;
		if (o->seq == 0) {
			rts_ifstate_clear_ops(&o->rts_if, cl);
			start = &o->rts_if;
		}
		rts_periodic_ack_resource_release(peer, start, &a->rts_if);
		rts_ifstate_clear_ops(&a->rts_if, cl);
		rts_ifstate_try_release_resources(cl, &a->rts_if);
	}
	rts_marker_unref(o);
	rts_marker_try_release_substruct(a);
	if (cl != nullptr)
		rts_ifstate_op_set(&a->rts_if, cl, IFS_OP_CHG);
	return 0;
}

// Timers.
void rts_install_slave_periodic_ack_recv_timer_marker(uint16_t vks, int seen, int seconds)
{
	struct callout *c = timer_of(vks, seen);
	if (!timers_ready || callout_pending(c))
		return;
	if (!seen && rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "Marker resource_ack timer vks=%d %d seconds\n", (int)vks, ifs_rrm_ack_recv_frequency);
	int t = seconds * hz;
	callout_reset(c, t < 1 ? 1 : t, seen ? seen_timeout : rrm_timeout,
	    reinterpret_cast<void *>(static_cast<uintptr_t>(vks_slot(vks))));
}

void rts_clear_slave_periodic_ack_recv_timer_marker(uint16_t vks, int seen)
{
	if (!timers_ready)
		return;
	callout_stop(timer_of(vks, seen));
	if (!seen && rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "Clear resource_ack timer vks=%d \n", (int)vks);
}

void rts_restart_slave_periodic_ack_recv_timer_marker(uint16_t vks, int seen)
{
	if (!timers_ready || !callout_pending(timer_of(vks, seen)))
		return;
	rts_clear_slave_periodic_ack_recv_timer_marker(vks, seen);
	rts_install_slave_periodic_ack_recv_timer_marker(vks, seen,
	    seen ? ifs_sam_ack_recv_frequency : ifs_rrm_ack_recv_frequency);
}

void rts_install_slave_periodic_ack_recv_timer_next_marker(uint16_t vks, struct rts_marker *marker, int resource)
{
	rts_marker *next;
	int window;
	if (resource) {
		marker->sent = {};
		callout_stop(timer_of(vks, 0));
		next = rts_marker_get_next_rrm(marker);
		window = ifs_rrm_ack_recv_frequency;
	} else {
		callout_stop(timer_of(vks, 1));
		next = marker->next;
		window = ifs_sam_ack_recv_frequency;
	}
	if (next == nullptr || (next->sent.sec == 0 && next->sent.usec == 0))
		return;
	int left = window - (int)(now_sec() - next->sent.sec);
	if (left == 0)
		return;
	rts_install_slave_periodic_ack_recv_timer_marker(vks, resource ? 0 : 1, left < 0 ? 0 : left);
}

void rts_marker_recv_timo(int seen, uint16_t vks)
{
	pfe_peer_t *s = slave_peer(vks);
	if (ifs_marker_debug) {
		rts_marker *n = s != nullptr && s->pfe_cm_marker != nullptr ? rts_marker_get_next_rrm(s->pfe_cm_marker) : nullptr;
		if (n != nullptr)
			log(LOG_ERR, "%s: Timeout waiting for (%s) Ack marker seq no: %u\n", "rts_marker_recv_timo",
			    seen ? "slave_has_seen" : "release_resource", n->seq);
	}
	callout_stop(timer_of(vks, seen));
	log(LOG_ERR, "%s: Slave peer did not send marker ack for last %u secs for vks %d slave_ack=%d\n",
	    "rts_marker_recv_timo", (unsigned)(seen ? ifs_sam_ack_recv_frequency : ifs_rrm_ack_recv_frequency), (int)vks,
	    seen);
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "*** %s:Timing out waiting for marker ack vks id %d slack=%d", "rts_marker_recv_timo", (int)vks,
		    seen);
	pfe_slave_peer_mark_close(vks, 10);
}

namespace {

void rrm_timeout(void *arg)
{
	auto vks = (uint16_t)reinterpret_cast<uintptr_t>(arg);
	callout_deactivate(timer_of(vks, 0));
	pfe_peer_t *s = slave_peer(vks);
	rts_marker *n = s != nullptr && s->pfe_cm_marker != nullptr ? rts_marker_get_next_rrm(s->pfe_cm_marker) : nullptr;
	if (n == nullptr)
		return;   // nothing owed: nobody to blame
	rts_ifstate_client *scl = s->pfe_ifclient;
	bool others = false;
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (cl != scl && owes(n, cl))
			others = true;
	if (others) {
		// The forwarding engines are late too: the backup is not blamed.
		if (!rts_slow_pfe_alarm) {
			log(LOG_ERR, "%s: RRM slave ack is not received as \n", "rts_resource_ack_marker_recv_timeout");
			for (pfe_peer_t *p : pfe_peers)
				if (p != nullptr && p != s && owes(n, p->pfe_ifclient))
					log(LOG_ERR, "PFE peer of type %d with idx %d is slow\n", (int)p->pfe_type, (int)p->pfe_index);
		}
		rts_install_slave_periodic_ack_recv_timer_marker(vks, 0, ifs_rrm_ack_recv_frequency);
		return;
	}
	if (ifs_marker_debug)
		log(LOG_ERR, "%s\n", "rts_resource_ack_marker_recv_timeout");
	rts_marker_recv_timo(0, vks);
}

void seen_timeout(void *arg)
{
	auto vks = (uint16_t)reinterpret_cast<uintptr_t>(arg);
	callout_deactivate(timer_of(vks, 1));
	if (ifs_marker_debug)
		log(LOG_ERR, "%s\n", "rts_slave_ack_marker_recv_timeo");
	rts_marker_recv_timo(1, vks);
}

} // namespace

void rts_marker_ack_timers_init(void)
{
	if (timers_ready) {
		rts_marker_ack_timers_stop();
		return;
	}
	for (int i = 0; i < RTS_MARKER_VKS; i++) {
		callout_init(&slave_resource_ack_recv_timeout_marker[i], 0);
		callout_init(&slave_has_seen_ack_recv_timeout_marker[i], 0);
	}
	timers_ready = true;
}

void rts_marker_ack_timers_stop(void)
{
	if (!timers_ready)
		return;
	for (int i = 0; i < RTS_MARKER_VKS; i++) {
		callout_stop(&slave_resource_ack_recv_timeout_marker[i]);
		callout_stop(&slave_has_seen_ack_recv_timeout_marker[i]);
	}
}

void marker_re_update(struct pfe_peer_t *slave, struct rts_marker *m)
{
	m->sent.sec = now_sec();
	m->sent.usec = (uint32_t)((ticks % hz) * (1000000 / hz));
	if (m->sent.sec == 0 && m->sent.usec == 0)
		m->sent.usec = 1;   // "never sent" is all zero
	if (rts_marker_is_rrm(m) && m->seq != 0)
		rts_install_slave_periodic_ack_recv_timer_marker(slave->pfe_vksid, 0, ifs_rrm_ack_recv_frequency);
	rts_install_slave_periodic_ack_recv_timer_marker(slave->pfe_vksid, 1, ifs_sam_ack_recv_frequency);
}
