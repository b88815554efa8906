// Spanning-tree index requests on the routing socket, the message that
// answers them and notifies subscribers, and ifstate type 41. A deleted
// record's ifstate record keeps its index until every client consumed the
// delete; only then does the index go back to the table.
#include "sys/netrtsock/bridge/rtsock_stp.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/stp.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/errno.h"
#include "sys/sys/file.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Requests enter at rts_stpmproc, which copies message fields into calls on the index table and,
// for the ops that want an answer, has rts_stpmput build one from the stp_forw_state. The same
// builder serves topic subscribers through rts_stp_reporter and ifstate clients through
// rts_stp_ifstate_mput. Each stp_forw_state points to its ifstate record and that record points
// back at the field, so either can be reached from the other while both live. Attach must come
// before change or detach has any effect, and detach saves the index because delete messages are
// built after the stp_forw_state may be gone.
static_assert(sizeof(stp_msg_rec) == RTS_STP_RECSIZE);
static_assert(sizeof(stp_if_inst_rec) == RTS_STP_IF_INST_LEN);
// With if_inst at 64 and 20 bytes long it ends at 84; attr19 at 88 takes the last four bytes of
// the 92. Moving a field changes the message for every reader.
static_assert(offsetof(stp_msg_rec, if_inst) == 64 && offsetof(stp_msg_rec, attr19) == 88);

extern struct domain routedomain;

namespace {

struct rts_stp_ifstate {
	// Has to stay the first member, because rec_of casts an rts_ifstate pointer straight to the
	// whole record.
	struct rts_ifstate ifs;
	// Set up by ifs_mask_init at attach, handed out by rts_stp_get_handle and released just before
	// the record is freed.
	union rts_client_mask ackmask;
	uint16_t *del_index;               // the index, once the record is gone
};

// The first rts_stp_listeners entries are in use; rts_stp_report walks exactly those.
rts_listener<rts_stp_listener_fn> stp_listeners[RTS_MAX_LISTENERS];
int rts_stp_listeners;

struct rts_stp_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_stp_ifstate *>(ifs); }

// The ifstate layer is given the address of s->ifstate at attach, so stepping back from that
// address yields the record. A null field gives null, which callers take as "the record is gone".
struct stp_forw_state *stp_of(struct rts_ifstate **field)
{
	return field ? __containerof(field, struct stp_forw_state, ifstate) : nullptr;
}

// Puts the process and routing-socket identity of the current sender on an ifstate change. The
// socket identity is cut to eight bits.
void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

stp_msg_rec *new_msg(int op, uint32_t seq, struct mbuf **chain)
{
	auto *m = static_cast<stp_msg_rec *>(
	    rts_msg_new_hdr(chain, RTS_TYPE_STP, RTS_STP_VERSION, RTS_STP_RECSIZE, (uint8_t)op, seq));
	if (m != nullptr)
		m->hdr.sender = 0;
	return m;
}

// Returns IFS_ASYNC_NOTHING when the client has no routing socket or there is no message to send.
// Since to_backup is 0 here, an empty chain without an error means a delete for which no index was
// saved.
int rts_stp_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	struct mbuf *chain = nullptr;
	int error = rts_stp_ifstate_mput(ifs, op, 0, &chain);
	// ENOENT, a record gone before its add or change was sent, reaches the ifstate layer as
	// EINVAL; other errors pass unchanged.
	if (error != 0)
		return error == ENOENT ? EINVAL : error;
	return chain != nullptr ? rts_inputifstate_idl(chain, ifs, rtcb) : IFS_ASYNC_NOTHING;
}

void rts_stp_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_stp_ifstate *r = rec_of(ifs);
	// A record that was never detached has no saved index, so its index is left alone. The index
	// is handed back before the memory that holds it is freed.
	if (r->del_index != nullptr) {
		if (stp_kernel_debug)
			log(LOG_DEBUG, "%s: Deleting STP index %u\n", "rts_stp_ifstate_free", *r->del_index);
		stp_remove_idx(*r->del_index);
		free(r->del_index, M_IFSTATE);
	}
	// The mask lies inside r, so it has to be released while r still exists.
	ifs_mask_release(IFS_TYPE_STP, &r->ackmask);
	free(r, M_IFSTATE);
}

struct __attribute__((packed)) stp_ifstate_info_rec {
	uint16_t index;
	uint8_t state;
	uint8_t epoch;
	uint8_t hw_learn_disabled;
	uint8_t spare;
	uint16_t tc_generation;
};
static_assert(sizeof(stp_ifstate_info_rec) == 8);

// A call with a null buffer asks for the size and gets 8. A live record fills all the fields; a
// deleted one gives its saved index and zeros for the rest.
int rts_stp_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return sizeof(stp_ifstate_info_rec);
	struct rts_stp_ifstate *r = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
	struct stp_forw_state *s = stp_of(field);
	stp_ifstate_info_rec info = {};
	if (s != nullptr) {
		info.index = s->stp_index;
		info.state = s->state;
		info.epoch = s->epoch;
		info.hw_learn_disabled = s->hw_learn_disabled;
		info.tc_generation = s->tc_generation;
	} else if (r->del_index != nullptr) {
		info.index = *r->del_index;
	}
	memcpy(buffer, &info, sizeof(info));
	return sizeof(info);
}

// The ack mask is the one part handed out; another handle gets null, and an ifstate of another
// type is a panic because rec_of would misread it.
void *rts_stp_get_handle(struct rts_ifstate *ifs, int which)
{
	if (ifs->rts_ifs_ident.ifs_type != IFS_TYPE_STP)
		panic("%s: Unknown stp ifs type %d\n", "rts_stp_get_client_ack_mask", ifs->rts_ifs_ident.ifs_type);
	if (which != IFS_HANDLE_ACKMASK)
		return nullptr;
	return rts_ifstate_part({nullptr, nullptr, &rec_of(ifs)->ackmask, nullptr}, ifs, which);
}

void rts_stp_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	struct rts_stp_ifstate *r = rec_of(ifs);
	struct stp_forw_state *s = stp_of(ifs->rts_ifs_ptr);
	if (s != nullptr)
		snprintf(buf, (size_t)len, "%s:  STP index %u STP state %s\nTC generation %d epoch %u HW learning %s\n",
		    tag, s->stp_index, stp_state_to_str(s->state), s->tc_generation, s->epoch,
		    s->hw_learn_disabled ? "Disabled" : "Enabled");
	else
		snprintf(buf, (size_t)len, "%s:  STP index %u\n", tag, r->del_index ? *r->del_index : 0);
}

// Every STP record stands at the top of the ifstate ordering.
struct rts_ifstate *rts_stp_get_parent(struct rts_ifstate_client *, struct rts_ifstate **) { return nullptr; }

// The entries are positional, so their order must follow struct rts_ifstate_methods.
const struct rts_ifstate_methods rts_stp_methods = { rts_stp_asyncmsg, rts_stp_get_parent, nullptr, rts_stp_ifstate_free,
	rts_stp_ifstate_info, nullptr, rts_stp_get_handle, rts_stp_log, nullptr };

// The topic list is registered as the listener's argument, which is how rts_stp_reporter gets it
// back as arg.
int topic_stp_register(int unregister, struct rts_topic_list *list)
{
	return rts_stp_register(unregister, rts_stp_reporter, list);
}

// The name in a request need not end in a zero, so one byte less than the field is copied and the
// end is written here.
void copy_name(char *out, const stp_if_inst_rec *inst)
{
	memcpy(out, inst->if_name, STP_NAME_LEN - 1);
	out[STP_NAME_LEN - 1] = 0;
}

} // namespace

// The message has the same size with or without the instance part; if_inst_len tells the reader
// whether that part is filled. On ENOBUFS nothing has been put on list.
int rts_stpmput(int op, uint32_t seq, const struct stp_forw_state *s, int with_inst, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	stp_msg_rec *m = new_msg(op, seq, &chain);
	if (m == nullptr)
		return ENOBUFS;
	m->stp_index = s->stp_index;
	m->if_inst_len = with_inst ? RTS_STP_IF_INST_LEN : 0;
	m->state = s->state;
	m->epoch = s->epoch;
	m->latest_clear_epoch = s->latest_clear_epoch;
	m->hw_learning_disabled = s->hw_learn_disabled;
	m->seq_no = s->seq_no;
	m->tc_generation = s->tc_generation;
	m->attr18 = s->tc_tag_count;
	m->attr19.s_addr = s->tc_tag;
	// While an ack is still pending, ack_received and seq_pid are not written here, so the reader
	// doesn't take the sequence number as acknowledged.
	if (!stp_any_ack_pending(s)) {
		m->ack_received = 1;
		m->seq_pid = s->seq_pid;
	}
	if (with_inst) {
		memcpy(m->if_inst.if_name, s->name, STP_NAME_LEN);
		m->if_inst.instance = s->instance;
		m->if_inst.is_ifl = s->is_ifl;
	}
	if (stp_kernel_debug) {
		log(LOG_DEBUG,
		    "%s: STP => stp_index %u state %s action %s tc-generation %u\nepoch %d latest clear epoch %d HW "
		    "learning %s, seq %d\nseq pid %d ack recived %d\n",
		    "rts_stpmput", s->stp_index, stp_state_to_str(s->state), stp_action_to_str(0), s->tc_generation,
		    s->epoch, s->latest_clear_epoch, s->hw_learn_disabled ? "Disabled" : "Enabled", s->seq_no,
		    (int)m->seq_pid, (int)m->ack_received);
		if (with_inst)
			log(LOG_DEBUG, "%s if %s, instance %u\n", "rts_stpmput", s->name, s->instance);
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

uint32_t rts_stpdelmlen(void) { return RTS_STP_RECSIZE; }

// Needs just the index, so it works when the stp_forw_state no longer exists. The message still
// has the full record size, which is what rts_stpdelmlen reports.
int rts_stpdelmput(uint16_t index, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	stp_msg_rec *m = new_msg(RTM_DELETE, 0, &chain);
	if (m == nullptr)
		return ENOBUFS;
	m->stp_index = index;
	rts_rnh_msg_push(list, chain);
	return 0;
}

struct stp_forw_state *rts_stp_of(struct rts_ifstate *ifs) { return stp_of(ifs->rts_ifs_ptr); }

const uint16_t *rts_stp_deleted_index(struct rts_ifstate *ifs) { return rec_of(ifs)->del_index; }

int rts_stp_ifstate_mput(struct rts_ifstate *ifs, int op, int to_backup, struct mbuf **list)
{
	// Deletes are handled before the record is looked up, because by then the saved index may be
	// all that is left.
	if (op == RTM_DELETE) {
		uint16_t *index = rec_of(ifs)->del_index;
		return index != nullptr ? rts_stpdelmput(*index, list) : 0;
	}
	struct stp_forw_state *s = stp_of(ifs->rts_ifs_ptr);
	if (s == nullptr)
		return ENOENT;
	// The backup has its own global record at index 0; an add there
	// names the record so that it can be made.
	if (to_backup && s->stp_index == 0)
		return 0;
	// For index 5, an add to the backup carries the name and instance, while a change to the
	// backup, or either op to a daemon, carries the index without them.
	return rts_stpmput(op, 0, s, to_backup && op == RTM_ADD, list);
}

int rts_stpmproc(void *member, struct mbuf **replies, routecb_t *)
{
	auto *m = static_cast<stp_msg_rec *>(member);
	int op = m->hdr.op;
	struct stp_forw_state *s = nullptr;
	char name[STP_NAME_LEN];
	copy_name(name, &m->if_inst);
	int error = 0;
	switch (op) {
	case RTM_ADD:
	case RTM_ADDGET:
		// Add and get find a record by name and instance, so the instance part must be present at
		// its exact length of 20.
		if (m->if_inst_len != RTS_STP_IF_INST_LEN)
			return EINVAL;
		error = stp_alloc_idx(name, m->if_inst.instance, m->if_inst.is_ifl, m->state, m->action, m->epoch,
		    m->latest_clear_epoch, m->hw_learning_disabled, m->stp_index, &s);
		break;
	// A change goes by index and ignores the name. It returns the table's result directly and
	// sends no reply.
	case RTM_CHANGE: {
		struct stp_change_req req = {};
		req.stp_index = m->stp_index;
		req.state = m->state;
		req.action = m->action;
		req.epoch = m->epoch;
		req.latest_clear_epoch = m->latest_clear_epoch;
		req.from_epoch = m->from_epoch;
		req.hw_learn_disabled = m->hw_learning_disabled;
		req.seq_no = m->seq_no;
		req.descriptor = m->attr3;
		req.tc_generation = m->tc_generation;
		req.tc_tag_count = m->attr18;
		req.tc_tag = m->attr19.s_addr;
		return stp_change_idx(&req);
	}
	case RTM_DELETE:
		// Two index values don't name a single record: STP_IDX_MAX calls stp_destroy(0) and 0
		// calls stp_destroy(1). Any other value deletes that one index.
		if (m->stp_index == STP_IDX_MAX)
			return stp_destroy(0);
		if (m->stp_index == 0)
			return stp_destroy(1);
		return stp_delete_idx(m->stp_index);
	case RTM_GET:
	case RTM_GETNEXT:
		if (m->if_inst_len != RTS_STP_IF_INST_LEN)
			return EINVAL;
		s = op == RTM_GET ? stp_get_idx(name, m->if_inst.instance)
				  : stp_get_next_idx(name, m->if_inst.instance, m->attr12);
		if (s == nullptr)
			return ENOENT;
		break;
	default:
		return EOPNOTSUPP;
	}
	if (error != 0)
		return error;
	if (op == RTM_ADD)
		return 0;
	// Reached by ADDGET, GET and GETNEXT. The answer repeats the request's op and sequence number
	// so that the requester can match it.
	return rts_stpmput(op, m->hdr.seq, s, 1, replies);
}

int rts_stp_register(int unregister, rts_stp_listener_fn *cb, void *arg)
{
	return rts_listener_register(stp_listeners, &rts_stp_listeners, unregister, cb, arg);
}

// Ops other than add, change and delete are dropped. Listeners may read all of s, as
// rts_stp_reporter does even for a delete, so s must still be intact when this is called.
void rts_stp_report(int op, struct stp_forw_state *s)
{
	if (op != RTM_ADD && op != RTM_CHANGE && op != RTM_DELETE)
		return;
	for (int i = 0; i < rts_stp_listeners; i++)
		stp_listeners[i].cb(stp_listeners[i].arg, op, s);
}

void rts_stp_reporter(void *arg, int op, struct stp_forw_state *s)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	// Asked first so that no message is built when no subscriber would take it.
	if (!rts_topic_someone_takes(list, 0, RTS_TYPE_STP, LR_ANY))
		return;
	struct mbuf *chain = nullptr;
	int error = rts_stpmput(op, 0, s, 1, &chain);
	if (error != 0 || chain == nullptr) {
		log(LOG_ERR, "%s: Couldn't build message err = %d\n", "rts_stp_reporter", error);
		rts_bumpseq(list, 0, RTS_TYPE_STP);
		return;
	}
	rts_input_idl(chain, 0, list, LR_ANY, RTS_TOPIC_STP, s);
}

void rts_stp_ifstate_attach(struct stp_forw_state *s)
{
	if (rts_ifstate_type_methods(IFS_TYPE_STP) == nullptr)
		return;
	// M_ZERO leaves del_index null, which marks the record as not deleted. M_WAITOK sleeps rather
	// than fail, hence no null check.
	auto *r = static_cast<rts_stp_ifstate *>(malloc(sizeof(rts_stp_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_STP, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_stp_ifstate_attach");
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	// From here the ifstate layer knows the record by the address of s->ifstate. On failure the
	// steps are undone in reverse, and the field is cleared so that later change and detach calls
	// do nothing.
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_STP, &s->ifstate, &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_STP, &r->ackmask);
		free(r, M_IFSTATE);
		s->ifstate = nullptr;
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_stp_ifstate_attach");
		return;
	}
	stamp_sender(ident);
}

void rts_stp_ifstate_change(struct stp_forw_state *s)
{
	if (s->ifstate == nullptr)
		return;
	stamp_sender(&s->ifstate->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(s->ifstate, &ident, 0);
}

void rts_stp_ifstate_selective_change(struct stp_forw_state *s, uint32_t typemask)
{
	if (s->ifstate == nullptr)
		return;
	stamp_sender(&s->ifstate->rts_ifs_ident);
	rts_ifstate_selective_chg_int(s->ifstate, nullptr, typemask, 0, IFS_TYPE_STP, 0);
}

void rts_stp_ifstate_detach(struct stp_forw_state *s)
{
	struct rts_ifstate *ifs = s->ifstate;
	if (ifs == nullptr)
		return;
	struct rts_stp_ifstate *r = rec_of(ifs);
	// The copy must exist before the delete is issued below, since the delete messages and the
	// final release of the index both read it.
	r->del_index = static_cast<uint16_t *>(malloc(sizeof(uint16_t), M_IFSTATE, M_WAITOK));
	*r->del_index = s->stp_index;
	stamp_sender(&ifs->rts_ifs_ident);
	if (stp_kernel_debug)
		log(LOG_DEBUG, "%s: Deleting STP index %u\n", "rts_stp_ifstate_detach", s->stp_index);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	// Clearing the field turns a repeated detach or a late change into a no-op; the ifstate record
	// itself lives on until the ifstate layer frees it.
	s->ifstate = nullptr;
}

bool rts_stp_descriptor_client(uint32_t fd, uint32_t *client)
{
	struct socket *so = nullptr;
	// The range test comes before the cast: 0xffffffff would otherwise turn into -1.
	if (fd > INT32_MAX || fgetsock(curthread, (int)fd, &so, nullptr) != 0)
		return false;
	bool ok = false;
	// Other protocols keep different data in so_pcb, so the domain has to match before sotortcb
	// may treat it as a routecb.
	if (so->so_proto != nullptr && so->so_proto->pr_domain == &routedomain && so->so_pcb != nullptr) {
		routecb_t *rtcb = sotortcb(so);
		if (rtcb->rtcb_client != nullptr) {
			*client = rtcb->rtcb_client->rts_ifcl_num;
			ok = true;
		}
	}
	// Gives back the reference fgetsock took, whatever the outcome. The client number has been
	// copied out by then, and *client is untouched when the answer is false.
	fputsock(so);
	return ok;
}

bool rts_stp_client_is_l2_learning(const struct rts_ifstate_client *c)
{
	routecb_t *rtcb = rts_client_rtcb(c->rts_ifcl_owner);
	return rtcb != nullptr && rtcb->rtcb_sender_id == RTS_STP_L2LRND_ID;
}

namespace {

void rts_stp_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	// A failed registration stops the boot with a panic instead of running on without the type.
	int ret = rts_ifstate_register(IFS_TYPE_STP, &rts_stp_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netbridge/rtsock_stp_ifstate", __LINE__);
}

void rts_stp_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_STP, rts_stpmproc);
	rts_topic_register[RTS_TOPIC_STP] = topic_stp_register;
}

} // namespace

SYSINIT(rts_stp_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_stp_ifstate_init, nullptr);
SYSINIT(rts_stp_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_stp_msg_init, nullptr);
