// The marker message (type 102): built for routing sockets and for the
// backup routing engine, and taken on the backup, where the master's
// markers are injected into the local chain.
#include "schema/rts_marker.h"
#include "sys/netrtsock/cfg/rtsock_ksync.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

inline constexpr uint8_t RTS_MARKER_VERSION = 99;

namespace {

rts_marker *marker_of_ident(struct rts_ifstate_ident *ident)
{
	return reinterpret_cast<rts_marker *>(rts_ifstate_of_ident(ident));
}

// What the injected marker's completion reports: its number, or on a
// local master the value the master sent.
void injected_done(struct rts_marker *m, uint32_t sync_val)
{
	if (ksync_substruct_alldone_hook != nullptr)
		ksync_substruct_alldone_hook(m, sync_val);
}

} // namespace

uint32_t rts_markermlen(void) { return RTS_MARKER_MSGLEN; }

int rts_markermput(struct rts_ifstate_ident *ident, struct mbuf **list)
{
	rts_marker *m = marker_of_ident(ident);
	struct mbuf *chain;
	auto *msg = static_cast<rts_marker_msg_rec *>(rts_if_msg_new(&chain, RTS_TYPE_MARKER, sizeof(rts_marker_msg_rec)));
	if (msg == nullptr)
		return ENOBUFS;
	msg->hdr.version = RTS_MARKER_VERSION;
	msg->hdr.type = RTS_TYPE_MARKER;
	msg->hdr.op = RTM_ADD;
	msg->hdr.msglen = RTS_MARKER_MSGLEN;
	msg->hdr.recsize = RTS_MARKER_MSGLEN;
	msg->seq = m->seq;
	msg->flags = (uint8_t)m->flags;
	msg->cookie = 0;
	if (rts_marker_is_rrm(m) && rts_re_roles.local_master) {
		// The value an injected marker brought with it.
		if (m->subs.first != nullptr) {
			msg->sync_val = rts_marker_subs_sync_val(m->subs.first);
		} else {
			// The position the mirroring daemon last reported.
			log(LOG_ERR, "%s: ifss is NULL. Copying from kmirrord %u\n", "rts_markermput", ksync_state.seqno);
			msg->sync_val = ksync_state.seqno;
		}
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_markerasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **)
{
	if (op == RTM_DELETE)
		panic("RTM_DELETE not supported for the marker state\n");
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct mbuf *chain = nullptr;
	int error = rts_markermput(ident, &chain);
	if (error != 0)
		return error;
	return rts_inputifstate_idl(chain, marker_of_ident(ident) != nullptr ? &marker_of_ident(ident)->rts_if : nullptr,
	    rtcb);
}

int rts_markermproc(void *member, struct mbuf **, routecb_t *)
{
	const char *fn = "rts_marker_request";
	if (rts_re_roles.global_master)
		return EOPNOTSUPP;
	auto *msg = static_cast<rts_marker_msg_rec *>(member);
	uint32_t s = msg->seq;
	uint32_t value = rts_re_roles.local_master ? s : rts_re_roles.backup ? msg->sync_val : 0;
	switch (msg->hdr.op) {
	case RTM_ADD: {
		if (s == 0)
			return EINVAL;
		if (!rts_re_roles.local_master)
			rts_marker_seqno = s;   // the backup carries on the master's numbers
		rts_marker *m = rts_marker_register_callback(s, value, 0, 1, injected_done, 16, 1);
		if (m == nullptr) {
			log(LOG_ERR, "%s: ADD of MARKER with seqno %u failed\n", fn, s);
			return EINVAL;
		}
		if (ifs_marker_debug)
			log(LOG_ERR, "%s: Injecting Marker(%s) seq no: %u into local RE\n", fn,
			    (msg->flags & 2) ? "resource_release" : "slave_has_seen", s);
		m->remote = (uint32_t)(msg->cookie & 0xffffffffu);
		return 0;
	}
	case RTM_DELETEALL:
		if (rts_upgrade_state < 49 || rts_upgrade_state > 191)
			rts_marker_delete_all();
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
