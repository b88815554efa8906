// The kernel's glue around the ifstate chain: start-up with the kernel's
// sizes, the per-type environment, the topic-to-type map, the client gate,
// the client-status and trace messages, the trace-notification socket, the
// exit-point word and the sysctls of the kernel ifstate layer.
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_filter.h"
#include "sys/netrtsock/rtsock_policy.h"

#include "lib/libifstate/rtsock_shared_bitvector.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/netisr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netrtsock/cfg/rtsock_ksync.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// All guarded by Giant, except _xpendingop (per processor, touched only on
// its own processor).
routecb_t *rts_ifstrace_reg;
uint32_t rts_ifilter_filtered_ifs_msgs;
// Only bit 0 is used. It is set and cleared by the mark and unmark functions and consumed by
// talvo_check_exit_point_pending_ops.
uint32_t _xpendingop[MAXCPU];
int rts_ifstate_trace_enable;
void (*slave_update_synchronous)(void);
// The value 0x60 stands for "not set": rts_ifstate_kern_init copies this word to the chain library
// only if it differs.
uint64_t ifs_env_alloc_registry = 0x60;

namespace {

int ifs_client_full_tst;
int is_lcc_switchover_transition;
char rts_ifstate_log_error_buf[200];

// One row of the topic-to-type map: a flag bit and the types it takes.
struct interest_row {
	uint8_t bit;
	uint64_t types;
};
constexpr uint64_t T(int t) { return 1ull << t; }
// Flag bits and type numbers do not run in step: bit 7 selects type 5, and bit 16 alone selects
// twelve types. A bit without a row selects nothing.
constexpr interest_row interest_rows[] = {
	{0, T(0)}, {1, T(1)}, {2, T(2)}, {3, T(3)}, {6, T(6)}, {7, T(5)}, {12, T(25)}, {13, T(4)}, {15, T(7)},
	{16, T(9) | T(10) | T(11) | T(12) | T(13) | T(14) | T(15) | T(16) | T(17) | T(29) | T(37) | T(38)},
	{18, T(24)}, {19, T(18)}, {20, T(19)}, {21, T(8)}, {22, T(22)}, {26, T(23)}, {29, T(33)}, {30, T(34)},
	{31, T(35)}, {32, T(39)}, {33, T(40)}, {34, T(28)}, {38, T(41)}, {40, T(42)}, {42, T(44)}, {43, T(45)},
	{44, T(46)}, {45, T(47)}, {48, T(49)}, {50, T(50)}, {51, T(51)}, {54, T(52)},
};

constexpr uint8_t NH_KIND_COMPOSITE = 24;

int sysctl_full_tst(SYSCTL_HANDLER_ARGS)
{
	int v = ifs_client_full_tst_enabled;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v != 0)
		ifs_client_full_tst_enabled = 1;
	else if (ifs_client_full_tst_enabled) {
		// The undo hook runs only on the change from on to off; writing 0 when the setting is
		// already 0 does nothing more.
		ifs_client_full_tst_enabled = 0;
		if (rts_ifstate_hooks.relayg_undo_rts_veto != nullptr)
			rts_ifstate_hooks.relayg_undo_rts_veto();
	}
	ifs_client_full_tst = ifs_client_full_tst_enabled;
	return 0;
}

int sysctl_log_error(SYSCTL_HANDLER_ARGS)
{
	char buf[sizeof(rts_ifstate_log_error_buf)];
	bzero(buf, sizeof(buf));
	if (req->newptr == nullptr)
		return SYSCTL_OUT(req, "", 1);
	// Text longer than 199 bytes is cut without an error, which leaves room for the NUL stored
	// below.
	size_t len = req->newlen < sizeof(buf) - 1 ? req->newlen : sizeof(buf) - 1;
	int error = SYSCTL_IN(req, buf, len);
	if (error != 0)
		return error;
	buf[len] = '\0';
	strlcpy(rts_ifstate_log_error_buf, buf, sizeof(rts_ifstate_log_error_buf));
	rts_ifstate_log_producer(8, rts_ifstate_log_error_buf, "");
	return 0;
}

int sysctl_bt_depth(SYSCTL_HANDLER_ARGS)
{
	int v = rts_ifstate_tracerec_bt_depth;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// A depth outside 1 to 16 is ignored, and the write still reports success.
	if (v >= 1 && v <= 16)
		rts_ifstate_tracerec_bt_depth = v;
	return 0;
}

// Sends one line for each client, stops at the first copy error, and closes the text with a NUL
// only if all the lines went out.
int sysctl_ifstate_clients(SYSCTL_HANDLER_ARGS)
{
	char line[128];
	int error = 0;
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
		snprintf(line, sizeof(line), "client num %d type %d name %s del %d resync %d interests %#llx\n",
		    (int)cl->rts_ifcl_num, (int)cl->rts_ifcl_type, cl->rts_ifcl_name, cl->rts_ifcl_suppress_del,
		    cl->rts_ifcl_retrospect, (unsigned long long)cl->rts_ifcl_interest);
		error = SYSCTL_OUT(req, line, strlen(line));
		if (error != 0)
			break;
	}
	if (error == 0)
		error = SYSCTL_OUT(req, "", 1);
	return error;
}

} // namespace

// The gate's registration points (see the header); written at start-up.
int (*rts_nh_ifstate_kind)(struct rts_ifstate *ifs);
// Asked only about changes to commit proposals, and only for clients that are not user daemons;
// while it is null those changes pass.
int (*rts_check_cp_ifs_peer_hook)(struct rts_ifstate_client *client, struct rts_ifstate *ifs);
// A result above 0 holds the record back from the daemon.
int (*rts_implicit_filter_check)(routecb_t *rtcb, void *object, int kind);

SYSCTL_INT(_net, OID_AUTO, rts_ifilter_filtered_ifs_msgs, CTLFLAG_RW, &rts_ifilter_filtered_ifs_msgs, 0,
    "rtsock ifs msgs implicitly filtered");
SYSCTL_PROC(_net, OID_AUTO, ifs_client_full_tst_enabled, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_full_tst, "I",
    "Simulate 'out of ifstate client bits' condition");
SYSCTL_PROC(_net, OID_AUTO, rts_ifstate_log_error, CTLTYPE_STRING | CTLFLAG_WR, nullptr, 0, sysctl_log_error, "A",
    "Log error on replication error");
SYSCTL_INT(_net, OID_AUTO, is_lcc_switchover_transition, CTLFLAG_RW, &is_lcc_switchover_transition, 0,
    "Set if LCC is in switchover transition");
SYSCTL_UINT(_net, OID_AUTO, rts_ifstate_log_suppress_type, CTLFLAG_RW, &rts_ifstate_log_suppress_type, 0,
    "ifstate logging suppress types");
SYSCTL_PROC(_net, OID_AUTO, rts_ifstate_tracerec_bt_depth, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_bt_depth, "I",
    "ifstate trace record bt depth");
SYSCTL_UINT(_net, OID_AUTO, rts_ifstate_tracerec_flags, CTLFLAG_RW, &rts_ifstate_tracerec_flags, 0,
    "ifstate trace record flags");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_level, CTLFLAG_RW, &rts_ifstate_log_level, 0, "ifstate logging level");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_producer_id, CTLFLAG_RW, &rts_ifstate_log_producer_id, 0,
    "ifstate producer id to log");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_consumer_id, CTLFLAG_RW, &rts_ifstate_log_consumer_id, 0,
    "ifstate consumer id to log");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_tracerec_max, CTLFLAG_RW, &rts_ifstate_tracerec_max, 0,
    "Max ifstate trace records");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_trace_enable, CTLFLAG_RW, &rts_ifstate_trace_enable, 0,
    "Enable debug tracing of ifstate");
SYSCTL_OPAQUE(_net, OID_AUTO, kern_alloc_registry, CTLFLAG_RD, &rts_ifstate_alloc_registry,
    sizeof(rts_ifstate_alloc_registry), "Q", "Return Kernel alloc registry");
SYSCTL_PROC(_net, OID_AUTO, ifstate_clients, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_ifstate_clients, "A",
    "ifstate clients");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_dup_nh, CTLFLAG_RW, &rts_ifstate_dup_nh, 0,
    "dummy ifstate to protect nh from slow peers");

// The routing engine's state as the routing socket reads it, taken from the
// platform's system-state words.
void rts_re_state_update(void)
{
	// These are copies: a later change of the platform's words shows here only after another call,
	// whereas rts_vks_enabled reads its word afresh each time.
	rts_re_state.is_rep[0] = qzv_kernel_caps[QZV_CAP_ISREP0] != 0;
	rts_re_state.is_rep[1] = qzv_kernel_caps[QZV_CAP_ISREP1] != 0;
	rts_re_state.pmaster = qzv_kernel_caps[QZV_CAP_PMASTER] != 0;
	rts_re_state.pbackup = qzv_kernel_caps[QZV_CAP_PBACKUP] != 0;
	rts_re_state.vc = qzv_kernel_caps[QZV_CAP_MC_VC] != 0;
	rts_re_state.product_type = qzv_product_type;
	rts_re_state.issu_state = (uint32_t)qzv_issu_state;
	// The upgrade window the ifstate, marker and peer code test, and the
	// ATM queue's, are the same upgrade state.
	rts_upgrade_state = qzv_issu_state;
	atm_issu_state = qzv_issu_state;
	rts_ksync_roles_update();
}

// Returns 0 whenever it returns: a failed shared bit vector is only logged, while a failed
// per-type array or mask stops the kernel, since the chain is indexed by type from then on.
int rts_ifs_env_init(void)
{
	if (rts_shared_bitvector_ifstate_infra && rts_shared_bitvector_init() != 0)
		log(LOG_ERR, "%s NO Memory for shared bitvector node\n", "rts_ifstate_kern_init");
	rts_ifstate_registry = static_cast<rts_ifstate_registry_entry *>(
	    rts_ifstate_malloc(ifstate_num_types * sizeof(rts_ifstate_registry_entry), M_IFSTATE));
	rts_ifs_stats.owned_per_type = static_cast<uint32_t *>(
	    rts_ifstate_malloc(ifstate_num_types * sizeof(uint32_t), M_IFSTATE));
	rts_ifs_stats.orphans_per_type = static_cast<uint32_t *>(
	    rts_ifstate_malloc(ifstate_num_types * sizeof(uint32_t), M_IFSTATE));
	if (rts_ifstate_registry == nullptr || rts_ifs_stats.owned_per_type == nullptr ||
	    rts_ifs_stats.orphans_per_type == nullptr)
		panic("%s No memory!\n", "rts_ifs_env_init");
	for (uint32_t t = 0; t < ifstate_num_types; t++)
		if (ifs_mask_init(t, &rts_ifstate_registry[t].interest) != 0)
			panic("%s No memory!\n", "rts_ifs_env_init");
	qzv_update_max_ifstate_clients(ifs_max_clients);
	return 0;
}

static int rts_vks_enabled(void);

// A producer step of the chain library: its text and argument.
static void rts_ifstate_log_step(int op, rts_ifstate_ident *ident, const char *what, uintptr_t arg)
{
	if (!rts_ifstate_log_producer_on())
		return;
	char msg[100];
	static const char *const sel[3] = {"Add", "Chg", "Del"};
	// Operations 0 to 2 carry a number: operation 1 with argument 0x1f gives "Sel Chg 1f". For 4,
	// 6 and 7 the argument is a queue position and is printed as a pointer, and the rest use the
	// caller's text.
	if (op <= 2)
		snprintf(msg, sizeof(msg), "Sel %s %x", sel[op], (unsigned)arg);
	else if (op == 4)
		snprintf(msg, sizeof(msg), "Enq otail=%p", (void *)arg);
	else if (op == 6)
		snprintf(msg, sizeof(msg), "Enq after anch=%p", (void *)arg);
	else if (op == 7)
		snprintf(msg, sizeof(msg), "Enq head ohead=%p", (void *)arg);
	else
		strlcpy(msg, what, sizeof(msg));
	rts_ifstate_log_producer_text(op, ident, op <= 2 ? (uint32_t)arg : 0, msg);
}

void rts_ifstate_kern_init(void *)
{
	// An override has to be in place before rts_ifstate_init runs, which is why this comes first.
	if (ifs_env_alloc_registry != 0x60)
		rts_ifstate_alloc_registry = ifs_env_alloc_registry;
	rts_ifstate_init(55, 4);
	rts_ifstrace_init(nullptr);
	rts_ifstate_hooks.op_ok = rts_ifstate_op_ok_kern;
	rts_ifstate_hooks.log_producer = rts_ifstate_log_step;
	rts_ifstate_hooks.vks_enabled = rts_vks_enabled;
	_xpendingop[curcpu] = 0;
	// The same check is registered for the end of interrupts, for the end of timeouts and in
	// rts_services, so a marked operation runs at whichever comes first.
	talvo_register_postisr_fn(talvo_check_exit_point_pending_ops);
	talvo_register_postto_fn(talvo_check_exit_point_pending_ops);
	rts_services.check_exit_point_pending_ops = talvo_check_exit_point_pending_ops;
	rts_ifstate_ready_hook = rts_ifstate_client_ready;
	rts_re_state_update();
}
SYSINIT(rts_ifstate_kern, SI_SUB_IFSTATE, SI_ORDER_FIRST, rts_ifstate_kern_init, nullptr);

// The platform's virtual-chassis word decides whether records are scoped
// by chassis.
static int rts_vks_enabled(void) { return qzv_kernel_caps[QZV_CAP_MC_VC] != 0; }

void rts_ifstate_interests_init(uint32_t low, uint32_t high, uint64_t *out)
{
	// Joins the two words into one set of 64 flags. With low 0x80 and high 0x2, bits 7 and 33 are
	// set, which adds types 5 and 40. The types are added to what *out already holds, so the
	// caller must give it a starting value.
	uint64_t flags = (uint64_t)high << 32 | low;
	for (const interest_row &r : interest_rows)
		if (flags & (1ull << r.bit))
			*out |= r.types;
}

namespace {

// The one route whose verdicts are kept (Giant): the clients (by number,
// below 64) whose own program refused it.
struct {
	const rts_ifstate *ifs;
	// The thread and its generation tie the verdicts to the run that opened them; verdicts_hold
	// refuses them when either differs.
	struct thread *td;
	u_int generation;
	uint64_t refused;
	// False while refusals are being recorded, true while they are being used.
	bool reuse;
} verdicts;

bool verdicts_hold(const rts_ifstate *ifs, uint32_t n, const struct rts_filter_prog *own)
{
	// A number of 64 or more has no bit in the refused word, so such a client's program is run
	// each time, as is one not marked fp_election_stable.
	return verdicts.ifs == ifs && n < 64 && own->fp_election_stable && verdicts.td == curthread &&
	    verdicts.generation == curthread->td_generation;
}

// Runs the client's program unless an earlier refusal can stand in for it. If client 5 refuses
// while recording, refused gains 0x20, and after the switch to reuse the bit gives 0 without
// running the program. A negative result is not kept, nor is an acceptance, which the gate stores
// in the record's interest mask.
int own_verdict(rts_ifstate_client *client, const rts_ifstate *ifs, void *obj, const struct rts_filter_prog *own,
    routecb_t *rtcb)
{
	uint32_t n = client->rts_ifcl_num;
	bool kept = verdicts_hold(ifs, n, own);
	if (kept && verdicts.reuse && (verdicts.refused >> n & 1) != 0)
		return 0;
	int result = rts_filter(obj, own, rtcb);
	if (kept && !verdicts.reuse && result == 0)
		verdicts.refused |= 1ull << n;
	return result;
}

} // namespace

// Starts recording for one record and drops what was kept for the one before.
// rts_ifstate_verdicts_reuse belongs after it, since opening turns reuse off.
void rts_ifstate_verdicts_open(const struct rts_ifstate *ifs)
{
	verdicts.ifs = ifs;
	verdicts.td = curthread;
	verdicts.generation = curthread->td_generation;
	verdicts.refused = 0;
	verdicts.reuse = false;
}

void rts_ifstate_verdicts_reuse(void) { verdicts.reuse = true; }

void rts_ifstate_verdicts_close(void)
{
	// With no record set, verdicts_hold fails for each one the gate is asked about, so the
	// programs run again as usual.
	verdicts.ifs = nullptr;
	verdicts.td = nullptr;
	verdicts.refused = 0;
	verdicts.reuse = false;
}

// Decides whether one client is to hear of one operation on a record: 0 no, above 0 yes, and below
// 0 for a malformed filter. The tests go from scope and rights, through the client's interests, to
// filters and policy. An acceptance is stored in the record's interest mask, and later operations,
// deletes included, rest on that bit.
int rts_ifstate_op_ok_kern(rts_ifstate_client *client, rts_ifstate *ifs, int op)
{
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	if (!rts_ifstate_vks_interesting(rts_ifstate_vksid(ifs), client))
		return 0;
	// Clients that are not user daemons skip the rights, interest and filter tests below.
	if (client->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON) {
		if (type == IFS_TYPE_COMMIT_PROPOSAL && op == IFS_OP_CHG && rts_check_cp_ifs_peer_hook != nullptr)
			return rts_check_cp_ifs_peer_hook(client, ifs);
		return 1;
	}
	routecb_t *rtcb = rts_client_rtcb(client->rts_ifcl_owner);
	if (!rts_rtcb_op_ok(rtcb, rts_ifstate_get_scope(ifs->rts_ifs_ident.ifs_flags), RTM_GET))
		return 0;
	// For types whose mask is kept inline, clients numbered 63 and up are turned down, whatever
	// they asked for.
	if (ifs_mask_is_inline(type) && client->rts_ifcl_num > 62)
		return 0;
	if (type == IFS_TYPE_NEXTHOP) {
		int kind = rts_nh_ifstate_kind != nullptr ? rts_nh_ifstate_kind(ifs) : 0;
		// A composite next hop needs bit 39 of the socket's flags and the other kinds bit 6.
		// Without a kind hook the kind is 0, so bit 6 decides.
		uint64_t need = kind == NH_KIND_COMPOSITE ? 1ull << 39 : 1ull << 6;
		if ((rtcb->rtcb_flags & need) == 0)
			return 0;
	}
	// The range test must come first: shifting a 64-bit value by 64 or more is undefined.
	if (type >= 64 || (client->rts_ifcl_interest & (1ull << type)) == 0)
		return 0;
	const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
	// Stands ahead of the test for an earlier acceptance, so the implicit filter can hold back
	// even a record that the client was already told of.
	if (m != nullptr && m->filter_object != nullptr && rts_implicit_filter_check != nullptr) {
		int kind = RTS_TOPIC_NONE;
		void *obj = m->filter_object(ifs, &kind);
		if (obj != nullptr && kind != (int)RTS_TOPIC_NONE && rts_implicit_filter_check(rtcb, obj, kind) > 0) {
			rts_ifilter_filtered_ifs_msgs++;
			return 0;
		}
	}
	// Once accepted, a record's changes and deletes pass from here without asking policy or
	// program again.
	if (ifs_mask_test(type, &ifs->rts_ifs_interest, client->rts_ifcl_num))
		return 1;
	// Applies only to a socket tied to one logical router; a record that yields no router id is
	// let through to the next tests.
	if (rtcb->rtcb_socket->so_lrid != LOGICAL_ROUTER_ID_UNSPEC) {
		const uint8_t *id = rts_ifstate_lrid_of(ifs);
		if (id != nullptr && !lr_rtcb_match(*id, rtcb))
			return 0;
	}
	// A record handed over unfiltered is remembered as accepted as well: a
	// program attached later judges new objects, while the daemon goes on
	// hearing of the ones it was told of, their deletes above all, which
	// no program can judge once the object is gone.
	if (rtcb->rtcb_filters == nullptr && rtcb->rtcb_policy == nullptr) {
		ifs_mask_set(type, &ifs->rts_ifs_interest, client->rts_ifcl_num);
		return 1;
	}
	int kind = RTS_TOPIC_NONE;
	void *obj = m != nullptr && m->filter_object != nullptr ? m->filter_object(ifs, &kind) : nullptr;
	const struct rts_filter_prog *own = rts_rtcb_own_filter(rtcb, (uint32_t)kind);
	// The socket may have programs for other topics only. With none for this one and no policy
	// there is nothing to judge, so the record counts as accepted.
	if (own == nullptr && rtcb->rtcb_policy == nullptr) {
		ifs_mask_set(type, &ifs->rts_ifs_interest, client->rts_ifcl_num);
		return 1;
	}
	// The client never accepted this record, so it needs no delete for it, and without an object
	// there is nothing to run a program on.
	if (obj == nullptr || op == IFS_OP_DEL)
		return 0;
	// Policy is asked first, and the client's own program runs only on what policy lets through.
	int result = rts_policy_topic_pass(rtcb, obj, (uint32_t)kind, "rts_ifstate_op_ok") ? 1 : 0;
	if (own != nullptr && result > 0)
		result = own_verdict(client, ifs, obj, own, rtcb);
	if (result < 0)
		log(LOG_ERR, "%s Malformed filter. ifstate type %d. Client id %d\n", "rts_ifstate_op_ok", (int)type,
		    (int)client->rts_ifcl_num);
	// If the acceptance cannot be stored, the record is withheld altogether; otherwise the client
	// would hear of an object whose delete would later be held back.
	if (result > 0 && ifs_mask_set(type, &ifs->rts_ifs_interest, client->rts_ifcl_num) != 0)
		return 0;
	return result;
}

// The socket has something to read when its client has a position in the chain. A socket with no
// control block or no client yet is simply not ready.
int rts_ifstate_client_ready(struct socket *so)
{
	routecb_t *rtcb = sotortcb(so);
	return rtcb != nullptr && rtcb->rtcb_client != nullptr && rtcb->rtcb_client->rts_ifcl_ifs != nullptr;
}

// Checks the header and then turns the message down in any case: a well-formed one gets
// EOPNOTSUPP, a bad one EINVAL or EMSGSIZE. The buffer is not freed here.
int rts_ifsmproc(struct mbuf *m, struct mbuf **, routecb_t *)
{
	uint8_t h[RTS_HDRLEN];
	// m_copydata must not be asked for more bytes than the chain holds, so the length is tested
	// before the copy.
	if (m_length(m, nullptr) < (int)RTS_HDRLEN)
		return EINVAL;
	m_copydata(m, 0, RTS_HDRLEN, h);
	uint32_t total = le32dec(h + RTS_HDR_LEN);
	uint16_t hdrlen = le16dec(h + 20);
	uint8_t version = h[RTS_HDR_VERSION];
	// Versions above 98 need at least 68 bytes, both in total and as header; older ones need a
	// header of 24. Version 99 with a total of 60 gives EMSGSIZE, and version 98 with header and
	// total 24 passes the checks.
	if (version > 98 && total <= 67)
		return EMSGSIZE;
	if (total < hdrlen)
		return EMSGSIZE;
	if (version > 98 && hdrlen <= 67)
		return EINVAL;
	if (hdrlen <= 23)
		return EINVAL;
	return EOPNOTSUPP;
}

int rts_send_ifscli_msg(uint8_t op, routecb_t *rtcb, struct rts_ifstate_client *client, uint32_t reserved)
{
	if (reserved != 0)
		return EINVAL;
	const char *name = client->rts_ifcl_name;
	uint32_t namelen = strnlen(name, sizeof(client->rts_ifcl_name));
	// Room for the name, its NUL and padding to a multiple of 4: 3 characters take 4 bytes and 4
	// take 8. A name that fills its field has no NUL and takes 24.
	uint32_t area = name[sizeof(client->rts_ifcl_name) - 1] != '\0' ? 24 : ((namelen + 4) & ~3u);
	uint32_t len = 32 + area;
	struct mbuf *m = rts_getbuf((int)len, nullptr, 0);
	if (m == nullptr)
		return ENOBUFS;
	uint8_t buf[32 + 24];
	bzero(buf, sizeof(buf));
	buf[RTS_HDR_VERSION] = 98;
	buf[RTS_HDR_TYPE] = 85;
	buf[RTS_HDR_OP] = op;
	buf[RTS_HDR_FLAGS] = 1;
	le32enc(buf + RTS_HDR_LEN, len);
	le32enc(buf + RTS_HDR_SENDER, 1);
	le16enc(buf + 20, 32);
	// The length counts the NUL where there is room for one: 3 characters are sent as 4, and a
	// full name of 24 as 24. The zeroed buffer supplies the NUL and the padding.
	buf[28] = (uint8_t)(namelen < area ? namelen + 1 : area);
	memcpy(buf + 32, name, namelen < area ? namelen : area);
	m_copyback(m, 0, (int)len, buf);
	if (m_length(m, nullptr) != (int)len)
		panic("rts_ifsclimput length mismatch len=%d ret_len=%d", (int)len, m_length(m, nullptr));
	int error = rts_inputifstate(m, nullptr, rtcb);
	// After an error the buffer still belongs to this function; after success it must not be
	// touched again.
	if (error != 0)
		m_freem(m);
	return error;
}

// Builds a 68-byte header followed by the record's own data. Success is -1, not 0, and only then
// is *mp set; ENOBUFS leaves it unwritten and frees what was allocated.
int rts_ifstrace(uint8_t op, struct rts_ifstate *ifs, struct mbuf **mp)
{
	int info = rts_ifstate_info(ifs, nullptr);
	if (info < 0)
		info = 0;
	// The first call, without a buffer, only measures. The body is padded to a multiple of 4, so
	// 10 bytes of data make a total of 80, while the header's own length field keeps the 10.
	uint32_t total = 68 + (((uint32_t)info + 3) & ~3u);
	struct mbuf *m = rts_getbuf((int)total, nullptr, 0);
	if (m == nullptr)
		return ENOBUFS;
	uint8_t h[68];
	bzero(h, sizeof(h));
	const rts_ifstate_ident *id = &ifs->rts_ifs_ident;
	uint32_t type = id->ifs_type;
	h[RTS_HDR_VERSION] = 99;
	h[RTS_HDR_TYPE] = 47;
	h[RTS_HDR_OP] = op;
	h[RTS_HDR_FLAGS] = rts_ifstate_is_private(id) ? RTS_FLAG_PRIVATE
	    : rts_ifstate_is_chassis_local(id)          ? RTS_FLAG_CHASSIS_LOCAL
							: 0;
	le32enc(h + RTS_HDR_LEN, total);
	le16enc(h + 20, 68);
	h[23] = (uint8_t)type;
	if (!rts_shared_bitvector_ifstate_infra) {
		for (int row = 0; row < 3; row++) {
			// Only the first 64 clients fit: word 0 of each of the three operation masks goes to
			// offsets 32, 40 and 48. With shared bit vectors the fields stay zero.
			uint64_t words[IFS_MASK_MAX_WORDS] = {};
			ifs_mask_read(type, &ifs->rts_ifs_ops[row], words);
			le64enc(h + 32 + 8 * row, words[0]);
		}
	}
	le16enc(h + 56, (uint16_t)rts_ifstate_client_refs(ifs));
	h[58] = id->ifs_rtsid;
	le32enc(h + 60, id->ifs_pid);
	le16enc(h + 64, (uint16_t)info);
	m_copyback(m, 0, sizeof(h), h);
	if (info > 0) {
		// Zeroed so that the padding after the data does not carry old kernel memory to the
		// reader.
		uint8_t *body = (uint8_t *)malloc(total - 68, M_TEMP, M_NOWAIT | M_ZERO);
		if (body == nullptr) {
			m_freem(m);
			return ENOBUFS;
		}
		// The buffer was sized from the first call, so a different length now means the record
		// changed in between.
		if (rts_ifstate_info(ifs, body) != info)
			panic("rts_ifstrace length mismatch");
		m_copyback(m, 68, (int)(total - 68), body);
		free(body, M_TEMP);
	}
	if (m_length(m, nullptr) != (int)total)
		panic("rts_ifstrace length mismatch");
	*mp = m;
	return -1;
}

void rts_ifstrace_init(void *) { rts_ifstrace_reg = nullptr; }

// One socket at a time holds the registration; a second attempt gets EEXIST, even from the holder
// itself. Registering and giving up both reset the trace chain and record locks.
int rts_iftrace_register_for_notification(routecb_t *rtcb, int unregister)
{
	if (unregister == 0) {
		if (rts_ifstrace_reg != nullptr)
			return EEXIST;
		rts_ifstrace_reg = rtcb;
	} else {
		// Only the registered socket gives its registration up.
		if (rts_ifstrace_reg == nullptr || rts_ifstrace_reg != rtcb)
			return EINVAL;
		rts_ifstrace_reg->rtcb_trace_notify = 0;
		rts_ifstrace_reg = nullptr;
	}
	rts_ifstate_tracerec_lock_chain(0);
	rts_ifstate_tracerec_lock_record(nullptr);
	return 0;
}

void rts_ifstrace_notify(void)
{
	routecb_t *rtcb = rts_ifstrace_reg;
	// Being registered is not enough: the socket's REGISTERED flag must be set too, and
	// rts_iftrace_register_for_notification does not set it.
	if (rtcb == nullptr || (rtcb->rtcb_trace_notify & RTCB_TRACE_REGISTERED) == 0)
		return;
	// Set before the wakeup, so that a reader that wakes at once finds it.
	rtcb->rtcb_trace_notify |= RTCB_TRACE_PENDING;
	struct socket *so = rtcb->rtcb_socket;
	SOCKBUF_LOCK(&so->so_rcv);
	// sowakeup releases the buffer lock itself, so only the other branch unlocks.
	if (sb_notify(&so->so_rcv))
		sowakeup(so, &so->so_rcv);
	else
		SOCKBUF_UNLOCK(&so->so_rcv);
}

int rts_ifstate_is_trace_notification_enabled(void) { return rts_ifstrace_reg != nullptr; }

// Takes bit 0 only and returns what it took: operations 3 give 1, and 2 gives 0 and marks nothing.
uint32_t talvo_mark_exit_point_pending_ops(uint32_t ops)
{
	if (ops & 1)
		_xpendingop[curcpu] |= 1;
	return ops & 1;
}

void talvo_unmark_exit_point_pending_ops(uint32_t ops)
{
	if (ops & 1)
		_xpendingop[curcpu] &= ~1u;
}

void talvo_check_exit_point_pending_ops(void)
{
	uint32_t w = _xpendingop[curcpu];
	// Cleared before the call, so that work marked while the update runs is kept for the next exit
	// point instead of being wiped.
	_xpendingop[curcpu] = 0;
	if ((w & 1) && slave_update_synchronous != nullptr)
		slave_update_synchronous();
}

int is_lcc_in_switchover_transition(void) { return is_lcc_switchover_transition != 0; }
