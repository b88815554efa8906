// The kernel-synchronisation state (message type 69, ifstate type 35,
// topic 31). The state mirroring daemon of the backup reports how far it
// has come (an advance report: sequence number and commit-proposal
// cookie) and learns, through the all-done bit, when every ifstate client
// has consumed the state up to there; once the backup is ready it lets the
// forwarding engines and interface cards connect, until its replication
// connection closes.
#include "sys/netrtsock/cfg/rtsock_ksync.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ksync.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/nettnp/rdp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

static_assert(sizeof(ksync_msg_rec) == RTS_KSYNC_MSGLEN);

struct ksync_state ksync_state;   // Giant
struct ksync_peer_ops ksync_peer_hooks;

namespace {

// The system-state words the handler reads, by role.
bool mc_global_master(void) { return qzv_kernel_caps[QZV_CAP_MC_GLOB_MASTER] != 0; }
bool is_master(void) { return qzv_kernel_caps[QZV_CAP_MASTER] != 0; }
bool local_master(void) { return qzv_kernel_caps[QZV_CAP_MASTER2] != 0; }
bool local_backup(void) { return qzv_kernel_caps[QZV_CAP_LOCAL_BACKUP] != 0; }
bool replica_window(void) { return qzv_kernel_caps[QZV_CAP_NO_FAILOVER] != 0; }
bool global_chassis(void) { return qzv_kernel_caps[QZV_CAP_GLOB_CHAS] != 0; }
bool issu_window(void) { return qzv_issu_state >= 49 && qzv_issu_state <= 191; }

// The record: the ifstate header, a flags handle of three masks (bit 1,
// all done, is marked for daemons only), the substructure list and the
// acknowledgement mask.
constexpr uint32_t KSYNC_NFLAGS = 3;
struct rts_ksync_ifstate {
	struct rts_ifstate ifs;
	uint32_t summary;
	union rts_client_mask masks[KSYNC_NFLAGS];
	struct rts_substruct_head subs;
	union rts_client_mask ackmask;
};
static_assert(offsetof(rts_ksync_ifstate, masks) - offsetof(rts_ksync_ifstate, summary) ==
    offsetof(rts_ifstate_flags_handle, masks));

// The all-done substructure: its node, a count and its owner.
struct ksync_subs {
	struct rts_substruct_node node;
	uint8_t count;
	struct ksync_state *owner;
};

constexpr uint32_t KSYNC_DAEMONS = 1u << IFSTATE_CLIENT_USER_DAEMON;

rts_ksync_ifstate *record(void)
{
	return ksync_state.ifs != nullptr ? reinterpret_cast<rts_ksync_ifstate *>(ksync_state.ifs) : nullptr;
}

struct rts_ifstate_flags_handle *flags_of(rts_ksync_ifstate *r)
{
	return reinterpret_cast<struct rts_ifstate_flags_handle *>(&r->summary);
}

rts_listener<rts_ksync_listener_fn> ksync_listeners[RTS_MAX_LISTENERS];   // Giant
int ksync_listener_count;                                                 // Giant

// The engine and card listeners take connections afresh.
void reset_listeners(void)
{
	if (ksync_peer_hooks.pfe_reset != nullptr)
		ksync_peer_hooks.pfe_reset();
	if (ksync_peer_hooks.pic_reset != nullptr)
		ksync_peer_hooks.pic_reset();
}

void trace_connect(const char *onoff)
{
	log(LOG_INFO, "KSYNCM_FLAGS_PFE_CONNECT_OK: %s\n", onoff);
	if (ksync_state.ifs != nullptr)
		rts_ifstate_trace_producer(8, ksync_state.ifs, "KSYNCM_FLAGS_PFE_CONNECT_OK", 0);
}

// Marks the record changed for every client, the all-done bit cleared.
void ksync_ifstate_change(void)
{
	rts_ksync_ifstate *r = record();
	if (r == nullptr)
		return;
	rts_ifstate_selective_flags_unset_interesting(flags_of(r), KSYNC_NFLAGS, KSYNCM_FLAGS_ALL_DONE, IFS_TYPE_KSYNC);
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(&r->ifs, &ident, 0);
	rts_ifstate_stamp_sender(&r->ifs.rts_ifs_ident);
}

// Every client has consumed the state up to the substructure: the daemons
// are told so with the all-done bit.
void all_done(const struct rts_marker *m, uint32_t sync_val)
{
	ksync_state.pending = nullptr;
	ksync_state.pending_pad = 0;
	if (m != nullptr) {
		ksync_state.cp_cookie = m->remote;
		ksync_state.seqno = local_master() ? sync_val : m->seq;
	}
	rts_ksync_report(RTM_CHANGE, KSYNCM_FLAGS_ALL_DONE, &ksync_state);
	rts_ksync_ifstate *r = record();
	if (r == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_selective_chg_int(&r->ifs, &ident, KSYNC_DAEMONS, KSYNCM_FLAGS_ALL_DONE, IFS_TYPE_KSYNC, 0);
	rts_ifstate_stamp_sender(&r->ifs.rts_ifs_ident);
}

void marker_done(struct rts_marker *m, uint32_t sync_val) { all_done(m, sync_val); }

// The advance report's tracking: the pending substructure again, or a new
// one, behind the record's change.
int track(void)
{
	rts_ksync_ifstate *r = record();
	if (r == nullptr)
		return 0;
	if (ksync_state.pending != nullptr) {
		ksync_ifstate_change();
		return rts_ifstate_substruct_request(&r->ifs, ksync_state.pending, 2);
	}
	auto *s = static_cast<ksync_subs *>(malloc(sizeof(ksync_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (s == nullptr)
		return ENOMEM;
	s->node.kind = IFS_KSYNC_SUBS_KIND;
	s->node.rts_subs_op_done = ksync_substruct_alldone;
	s->node.release_when_live = 1;
	s->count = 1;
	s->owner = &ksync_state;
	ksync_state.pending = &s->node;
	ksync_ifstate_change();
	int error = rts_ifstate_substruct_request(&r->ifs, &s->node, 1);
	if (error != 0 && ksync_state.pending == &s->node) {
		ksync_state.pending = nullptr;
		free(s, M_IFSTATE);
	}
	return error;
}

// Lets the engines and cards connect while the replication connection
// lasts.
struct ksync_callback_arg connection_arg = { &ksync_state, 0 };

bool ksync_started;        // Giant: the state has been set up
bool roles_seen;           // Giant: peer master or backup, as last seen
bool daemon_granted;       // Giant: the permission is the daemon's

int allow_connections(const ksync_msg_rec *m)
{
	if (!replica_window() && !(local_backup() && issu_window()))
		return 0;
	if (m->seqno != 0 || m->cp_cookie != 0)
		return EINVAL;
	struct socket *so = replication_sock;
	if (so == nullptr) {
		log(LOG_ERR, "%s, no replication_sock.\n", "rts_ksyncmproc");
		return ENOTCONN;
	}
	int family = so->so_proto != nullptr && so->so_proto->pr_domain != nullptr ? so->so_proto->pr_domain->dom_family : 0;
	int error;
	if (family == AF_TNP)
		error = tcb_register_destructor(so, rts_ksync_callback, &connection_arg);
	else if (family == AF_INET)
		error = inpcb_register_destructor(so, rts_ksync_callback, &connection_arg);
	else {
		log(LOG_ERR, "%s, invalid family for replication_sock, %d.\n", "rts_ksyncmproc", family);
		return EINVAL;
	}
	if (error != 0)
		return error;
	ksync_state.flags |= KSYNCM_FLAGS_PFE_CONNECT_OK;
	daemon_granted = true;
	trace_connect("On");
	reset_listeners();
	rts_ksync_report(RTM_CHANGE, 0, &ksync_state);
	return 0;
}

int ksync_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **field)
{
	if (op == RTM_DELETE) {
		log(LOG_ERR, "RTM_DELETE not supported for the ksync state\n");
		return IFS_ASYNC_NOTHING;
	}
	if (field == nullptr || *field == nullptr) {
		log(LOG_ERR, "%s: Parent structure not found\n", "rts_ksyncasyncmsg");
		return EINVAL;
	}
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr || owner == nullptr || *owner == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	struct rts_ifstate_client *client = *owner;
	uint16_t extra = (uint16_t)rts_ifstate_flags_get(client, ifs);
	struct mbuf *chain = nullptr;
	int error = rts_ksyncmput((uint8_t)op, 0, &ksync_state, extra, 0, &chain);
	if (error != 0)
		return error;
	// This client has taken the state up to the pending substructure.
	rts_ifstate_substruct_update(client, nullptr, ifs, IFS_KSYNC_SUBS_KIND, nullptr);
	return rts_inputifstate_idl(chain, ifs, rtcb);
}

struct __attribute__((packed)) ksync_info {
	uint16_t flags, pad;
	uint32_t seqno, cookie_low;
};
static_assert(sizeof(ksync_info) == 12);

int ksync_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *, void *buffer)
{
	if (buffer == nullptr)
		return (int)sizeof(ksync_info);
	if (field == nullptr || *field == nullptr) {
		log(LOG_ERR, "%s: Parent structure not found\n", "rts_ksync_ifstate_info");
		return (int)sizeof(ksync_info);
	}
	ksync_info info = { ksync_state.flags, 0, ksync_state.seqno, (uint32_t)ksync_state.cp_cookie };
	memcpy(buffer, &info, sizeof(info));
	return (int)sizeof(info);
}

void *ksync_get_handle(struct rts_ifstate *ifs, int which)
{
	auto *r = reinterpret_cast<rts_ksync_ifstate *>(ifs);
	return rts_ifstate_part({ flags_of(r), &r->subs, &r->ackmask, nullptr }, ifs, which);
}

void ksync_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	if (ifs == nullptr || ifs->rts_ifs_ptr == nullptr) {
		log(LOG_ERR, "%s:, Parent structure not found\n", "rts_ksync_log");
		snprintf(buf, (size_t)len, "%s\n", tag);
		return;
	}
	snprintf(buf, (size_t)len, "%s  KSYNC: seqno %#x cp cookie id %#llx, flags %d\n", tag, ksync_state.seqno,
	    (unsigned long long)ksync_state.cp_cookie, (int)ksync_state.flags);
}

const struct rts_ifstate_methods rts_ksync_methods = { ksync_asyncmsg, nullptr, nullptr, nullptr, ksync_ifstate_info,
	nullptr, ksync_get_handle, ksync_log, nullptr };

// Subscribers of topic 31.
void rts_ksync_reporter(void *arg, int op, uint16_t extra, const struct ksync_state *state)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (!rts_topic_someone_takes(list, 0, RTS_TYPE_KSYNC, LR_ANY))
		return;
	struct mbuf *chain = nullptr;
	if (rts_ksyncmput((uint8_t)op, 0, state, extra, 0, &chain) != 0 || chain == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_KSYNC);
		return;
	}
	rts_input_idl(chain, 0, list, LR_ANY, 58, nullptr);
}

int topic_ksync_register(int unregister, struct rts_topic_list *list)
{
	return rts_ksync_register(unregister, rts_ksync_reporter, list);
}

} // namespace

uint32_t rts_ksyncmlen(void) { return RTS_KSYNC_MSGLEN; }

int rts_ksyncmput(uint8_t op, uint32_t seq, const struct ksync_state *state, uint16_t add_flags, uint8_t clear_connect,
    struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	auto *m = static_cast<ksync_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_KSYNC, RTS_KSYNC_VERSION, RTS_KSYNC_MSGLEN, op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.flags = 0;
	m->hdr.sender = 0;
	uint16_t flags = (uint16_t)(add_flags | state->flags);
	if (clear_connect)
		flags &= (uint16_t)~KSYNCM_FLAGS_PFE_CONNECT_OK;
	m->flags = flags;
	m->seqno = state->seqno;
	m->cp_cookie = state->cp_cookie;
	rts_rnh_msg_push(list, chain);
	return 0;
}

namespace {

// The request's frame: the requester current, the message type and the
// normalised operation in its request context, its per-request client
// bitmap and acknowledgement request clear; all undone on every exit.
struct ksync_frame {
	routecb_t *rtcb, *saved;
	ksync_frame(routecb_t *cb, uint8_t op) : rtcb(cb), saved(current_rtcb)
	{
		if (rtcb == nullptr)
			return;
		current_rtcb = rtcb;
		rtcb->rtcb_type = RTS_TYPE_KSYNC;
		rtcb->rtcb_op = op;
		rtcb->rtcb_addi_valid = 0;
		rtcb->rtcb_ack_req = rtcb->rtcb_ack_msg_type = rtcb->rtcb_ack_obj_type = 0;
		rts_peer_set_clear(rtcb);
	}
	~ksync_frame()
	{
		if (rtcb == nullptr)
			return;
		rts_request_reset(rtcb);
		current_rtcb = saved;
	}
	ksync_frame(const ksync_frame &) = delete;
	ksync_frame &operator=(const ksync_frame &) = delete;
};

} // namespace

int rts_ksyncmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<const ksync_msg_rec *>(member);
	if (m == nullptr)
		return EINVAL;
	if (mc_global_master())
		return EOPNOTSUPP;
	int op = m->hdr.op;
	if (op == RTM_ADD) {
		if (is_master())
			return EOPNOTSUPP;
		op = RTM_CHANGE;
	}
	if (op != RTM_GET && op != RTM_CHANGE)
		return EOPNOTSUPP;
	ksync_frame frame(rtcb, (uint8_t)op);
	if (op == RTM_GET) {
		struct mbuf *chain = nullptr;
		if (rts_ksyncmput(RTM_GET, m->hdr.seq, &ksync_state, 0, 0, &chain) != 0)
			return ENOMEM;
		rts_rnh_msg_push(replies, chain);
		return 0;
	}
	if (m->flags & KSYNCM_FLAGS_PFE_CONNECT_OK)
		return allow_connections(m);
	// An advance report: the connect bit stays the kernel's, the tracking
	// request is never kept.
	ksync_state.seqno = m->seqno;
	ksync_state.cp_cookie = m->cp_cookie;
	ksync_state.flags = (uint16_t)((ksync_state.flags & KSYNCM_FLAGS_PFE_CONNECT_OK) |
	    (m->flags & ~(KSYNCM_FLAGS_PFE_CONNECT_OK | KSYNCM_FLAGS_FORCE_TRACK)));
	rts_ksync_report(RTM_CHANGE, 0, &ksync_state);
	if (local_backup() && !(m->flags & KSYNCM_FLAGS_FORCE_TRACK))
		return 0;
	if (int error = track(); error != 0)
		return error;
	if (local_master() || (!global_chassis() && (m->flags & KSYNCM_FLAGS_FORCE_TRACK)))
		if (ksync_peer_hooks.cp_enqueue != nullptr)
			ksync_peer_hooks.cp_enqueue(1);
	return 0;
}

int rts_ksync_register(int unregister, rts_ksync_listener_fn *cb, void *arg)
{
	return rts_listener_register(ksync_listeners, &ksync_listener_count, unregister, cb, arg);
}

void rts_ksync_report(int op, uint16_t extra, const struct ksync_state *state)
{
	for (int i = 0; i < ksync_listener_count; i++)
		ksync_listeners[i].cb(ksync_listeners[i].arg, op, extra, state);
}

int rts_pfe_ok_to_connect(void) { return (ksync_state.flags & KSYNCM_FLAGS_PFE_CONNECT_OK) != 0; }

// The board learns its roles after the configuration level, when the
// mastership is elected: the permission a peer master or backup has from
// the start follows them then; one the daemon gave stays until its
// replication connection closes.
void rts_ksync_roles_update(void)
{
	if (!ksync_started)
		return;
	bool roles = qzv_kernel_caps[QZV_CAP_PMASTER] != 0 || qzv_kernel_caps[QZV_CAP_PBACKUP] != 0;
	if (roles == roles_seen)
		return;
	roles_seen = roles;
	bool want = roles || daemon_granted;
	if (want == rts_pfe_ok_to_connect())
		return;
	ksync_state.flags ^= KSYNCM_FLAGS_PFE_CONNECT_OK;
	trace_connect(want ? "ON" : "OFF");
	reset_listeners();
	rts_ksync_report(RTM_CHANGE, 0, &ksync_state);
}

// The replication connection closed (value 0), or the relay setting's
// announcements (0, then 1): the connect bit follows the value.
void rts_ksync_callback(void *arg)
{
	auto *a = static_cast<const struct ksync_callback_arg *>(arg);
	if (a == nullptr || a->state != &ksync_state)
		return;
	uint32_t now = ksync_state.flags & KSYNCM_FLAGS_PFE_CONNECT_OK;
	if ((a->value != 0) == (now != 0))
		return;
	ksync_state.flags ^= KSYNCM_FLAGS_PFE_CONNECT_OK;
	if (now != 0)
		daemon_granted = false;
	trace_connect(now != 0 ? "OFF" : "ON");
	reset_listeners();
	rts_ksync_report(RTM_CHANGE, 0, &ksync_state);
}

void ksync_substruct_alldone(struct rts_substruct_node *node, int, int)
{
	if (node == nullptr || ksync_state.pending != node)
		return;
	all_done(nullptr, 0);
}

namespace {

// The dump: the record's change and acknowledgement masks and the clients
// that have still to see or acknowledge it, then the state.
int sysctl_dump_ksync_info(SYSCTL_HANDLER_ARGS)
{
	rts_ksync_ifstate *r = record();
	if (r == nullptr)
		return SYSCTL_OUT(req, "", 1);
	char line[128];
	uint64_t w[IFS_MASK_MAX_WORDS] = {};
	int error = 0;
	auto out = [&](void) {
		if (error == 0)
			error = SYSCTL_OUT(req, line, strlen(line));
	};
	snprintf(line, sizeof(line), "KSYNC ifstate change bit ");
	out();
	ifs_mask_read(IFS_TYPE_KSYNC, &r->ifs.rts_ifs_ops[IFS_OP_CHG], w);
	for (uint32_t i = 0; i < ifs_mask_words(); i++) {
		snprintf(line, sizeof(line), "%#llx ", (unsigned long long)w[i]);
		out();
	}
	snprintf(line, sizeof(line), "\n");
	out();
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
		if (!ifs_mask_test(IFS_TYPE_KSYNC, &r->ifs.rts_ifs_ops[IFS_OP_CHG], cl->rts_ifcl_num))
			continue;
		snprintf(line, sizeof(line), "KSYNC ifstate change not seen by client num %d, name %s ", (int)cl->rts_ifcl_num,
		    cl->rts_ifcl_name);
		out();
		routecb_t *rtcb = cl->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON ? rts_client_rtcb(cl->rts_ifcl_owner) : nullptr;
		if (rtcb != nullptr)
			snprintf(line, sizeof(line), "pid %d \n", (int)rtcb->rtcb_pid);
		else
			snprintf(line, sizeof(line), "\n");
		out();
	}
	snprintf(line, sizeof(line), "KSYNC ifstate client ack mask ");
	out();
	ifs_mask_read(IFS_TYPE_KSYNC, &r->ackmask, w);
	for (uint32_t i = 0; i < ifs_mask_words(); i++) {
		snprintf(line, sizeof(line), "%#llx ", (unsigned long long)w[i]);
		out();
	}
	snprintf(line, sizeof(line), "\n");
	out();
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (ifs_mask_test(IFS_TYPE_KSYNC, &r->ackmask, cl->rts_ifcl_num)) {
			snprintf(line, sizeof(line), "KSYNC ifstate not acked by client num %d, name %s \n",
			    (int)cl->rts_ifcl_num, cl->rts_ifcl_name);
			out();
		}
	snprintf(line, sizeof(line), "KSYNC seqno %#x \n", ksync_state.seqno);
	out();
	snprintf(line, sizeof(line), "KSYNC CP cookie %#llx\n", (unsigned long long)ksync_state.cp_cookie);
	out();
	if (error == 0)
		error = SYSCTL_OUT(req, "", 1);
	return error;
}

void rts_ksync_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	if (rts_ifstate_register(IFS_TYPE_KSYNC, &rts_ksync_methods, KSYNC_NFLAGS) != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_ksync", __LINE__);
}

// The last step of the configuration level: the state from the system
// state, and its record.
void rts_ksync_init(void *)
{
	ksync_state = {};
	roles_seen = qzv_kernel_caps[QZV_CAP_PMASTER] != 0 || qzv_kernel_caps[QZV_CAP_PBACKUP] != 0;
	daemon_granted = false;
	if (roles_seen)
		ksync_state.flags |= KSYNCM_FLAGS_PFE_CONNECT_OK;
	ksync_started = true;
	ksync_substruct_alldone_hook = marker_done;
	if (rts_ifstate_type_methods(IFS_TYPE_KSYNC) == nullptr)
		return;
	auto *r = static_cast<rts_ksync_ifstate *>(malloc(sizeof(rts_ksync_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	for (uint32_t i = 0; i < KSYNC_NFLAGS; i++)
		if (ifs_mask_init(IFS_TYPE_KSYNC, &r->masks[i]) != 0)
			panic("ksync: no flag masks");
	if (ifs_mask_init(IFS_TYPE_KSYNC, &r->ackmask) != 0)
		panic("ksync: no acknowledgement mask");
	r->subs.last = &r->subs.first;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_KSYNC, &ksync_state.ifs, &ident, 0, 0) != 0)
		panic("ksync: no ifstate record");
	rts_ifstate_stamp_sender(&r->ifs.rts_ifs_ident);
}

void rts_ksync_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_KSYNC, rts_ksyncmproc);
	rts_topic_register[RTS_TOPIC_KSYNC] = topic_ksync_register;
}

} // namespace

SYSCTL_DECL(_net);
SYSCTL_PROC(_net, OID_AUTO, dump_ksync_info, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_dump_ksync_info, "A",
    "Dump the kernel-synchronisation state");

SYSINIT(rts_ksync_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_ksync_ifstate_init, nullptr);
SYSINIT(rts_ksync_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_ksync_msg_init, nullptr);
SYSINIT(rts_ksync, SI_SUB_CONFIGURE, SI_ORDER_ANY, rts_ksync_init, nullptr);
