#ifndef _TESTS_SYS_NETRTSOCK_KT_MARKERS_H_
#define _TESTS_SYS_NETRTSOCK_KT_MARKERS_H_

// Marker mode for the acknowledgement stand-ins: a fresh chain with markers
// on, and a proxy that notes the markers its peer reaches, as a forwarding
// engine (told of every RRM) or the backup (told of every marker) would.
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "tests/sys/netrtsock/kt_acks.h"

namespace ktm {

struct mpeer {
	kta::standin s;
	uint32_t rrm_cookie, rrm_seq;    // last RRM reached
	uint32_t any_seq;                // last marker reached
	int markers;
};

inline void setup()
{
	kta::setup();
	ifs_marker_enabled = 1;
	rts_marker_ifstate_init();
	rts_re_roles = {1, 0, 0, 1};
	rts_upgrade_state = 0;
}

inline void teardown() { rts_marker_fixup(); }

inline int open(mpeer *p, uint32_t type, uint32_t index)
{
	*p = mpeer{};
	uint32_t cltype = type == PFE_PEER_SLAVE ? IFSTATE_CLIENT_RE_PEER : IFSTATE_CLIENT_PFE_PEER;
	int error = kta::peer_open(&p->s, type, index, cltype);
	p->s.peer.pfe_mgmt_state = PFE_MGMT_ONLINE;
	return error;
}

inline int proxy(mpeer *p)
{
	rts_ifstate_client *cl = p->s.peer.pfe_ifclient;
	int n = 0;
	for (rts_ifstate *r = rts_ifstate_get_next(cl); r != nullptr; r = rts_ifstate_get_next(cl)) {
		if (r->rts_ifs_ident.ifs_type == IFS_TYPE_MARKER) {
			rts_marker *m = rts_marker_of(r);
			p->any_seq = m->seq;
			p->markers++;
			if (rts_marker_is_rrm(m) && m->seq != 0) {
				p->rrm_cookie = rts_marker_cookie(m);
				p->rrm_seq = m->seq;
			}
			if (p->s.peer.pfe_type == PFE_PEER_SLAVE)
				marker_re_update(&p->s.peer, m);
		}
		rts_ifstate_dispose(r, cl);
		n++;
	}
	return n;
}

// A forwarding engine acknowledges the last RRM it reached.
inline int ack(mpeer *p) { return rts_pfe_ack_handler(&p->s.peer, p->rrm_cookie, p->rrm_seq); }
// The backup acknowledges, compressed, the last RRM or the last marker.
inline int ack_resource(mpeer *p) { return rts_slave_ack_handler(&p->s.peer, 0, p->rrm_seq, 1, 1); }
inline int ack_seen(mpeer *p) { return rts_slave_ack_handler(&p->s.peer, 0, p->any_seq, 1, 0); }

inline void add_n(int n, kta::robj **keep = nullptr)
{
	for (int i = 0; i < n; i++) {
		kta::robj *o = kta::add(i);
		if (keep != nullptr)
			keep[i] = o;
		else
			kta::del(o);
	}
}

inline int count_markers(uint16_t kind)
{
	int n = 0;
	for (rts_marker *m = rts_marker_head; m != nullptr; m = m->next)
		if (m->flags & kind)
			n++;
	return n;
}

} // namespace ktm

#endif
