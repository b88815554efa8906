// Sampling instances on the routing socket: the daemons' messages of type
// 40, their replies, topic 19's notifications, and ifstate type 18 that
// carries every change to readers of the chain, the engines and the backup.
#include "sys/netrtsock/sample/rtsock_sample.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

// Empty until rts_sample_relay_register fills it. Users test the one pointer they need before
// calling: until then a request or a fill from the stored configuration ends in EOPNOTSUPP, and
// rts_sample_delmput in EINVAL.
struct sample_relay_ops relay;   // Giant

// The record of type 18: the generic record, its client mask and, once the
// configuration is gone, its frozen copy.
struct rts_sample_ifstate {
	// Must stay the first member: rec_of casts a generic record pointer straight to this type,
	// which holds only while both start at the same address.
	struct rts_ifstate base;
	union rts_client_mask ackmask;
	// Owned by the record and freed with it. Null means live; non-null makes snapshot and
	// rts_sample_ifstate_parts answer from the copy and ignore the configuration.
	struct pfe_conf *frozen;
};
static_assert(sizeof(rts_sample_ifstate) <= 96);

rts_sample_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_sample_ifstate *>(ifs); }

// The chain keeps the address of the configuration's own ifstate member, so stepping back from
// that address gives the configuration. A cleared member means there is no live configuration,
// hence null.
struct pfe_conf *conf_of(struct rts_ifstate **field)
{
	return field != nullptr && *field != nullptr ? __containerof(field, struct pfe_conf, ifstate) : nullptr;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// The control block points at the msg member inside a larger head; stepping back from it reaches
// the member map that tells which fields the sender set. Null when the call carries no such
// message.
const struct rts_idl_head *head_of(routecb_t *rtcb)
{
	if (rtcb == nullptr || rtcb->rtcb_idl_msg == nullptr)
		return nullptr;
	return __containerof(static_cast<rts_msg_rec *>(rtcb->rtcb_idl_msg), struct rts_idl_head, msg);
}

// A new 256-byte sampling message with its key.
sample_msg_rec *new_msg(struct mbuf **chain, int op, uint32_t seq, uint16_t cls, uint8_t proto, uint16_t inst)
{
	// The record belongs to the chain, so callers release only the chain when a later step fails.
	auto *m = static_cast<sample_msg_rec *>(
	    rts_msg_new_hdr(chain, RTS_TYPE_SAMPLE, RTS_SAMPLE_VERSION, RTS_SAMPLE_RECSIZE, (uint8_t)op, seq));
	if (m == nullptr)
		return nullptr;
	m->hdr.flags = 0;
	m->sample_class = cls;
	m->proto = proto;
	m->inst_id = inst;
	return m;
}

// What the relay cannot take: more inline items than the engines' message
// holds, or template data longer than its three bytes.
bool inline_ok(const sample_msg_rec *m)
{
	if (m->inline_enable == 0)
		return true;
	const sample_inline_rec &in = m->inline_params;
	// The counts are bounded before the arrays are looked at, so the loop below runs at most
	// SAMPLE_MAX_INLINE times.
	if (in.template_params.count > SAMPLE_MAX_INLINE || in.collector_params.count > SAMPLE_MAX_INLINE)
		return false;
	const sample_template_params_rec *t = in.template_params.ptr.get();
	if (in.template_params.count != 0 && t == nullptr)
		return false;
	if (in.collector_params.count != 0 && in.collector_params.ptr.get() == nullptr)
		return false;
	for (uint32_t i = 0; i < in.template_params.count; i++)
		if (t[i].attr7.len > SAMPLE_TMPL_DATA_MAX)
			return false;
	return true;
}

// A list with a count but no array is refused; a count of zero passes whatever its pointer is.
bool lists_ok(const sample_msg_rec *m)
{
	return (m->sample_ingr_ifl_info.count == 0 || m->sample_ingr_ifl_info.ptr.get() != nullptr) &&
	    (m->sample_egr_ifl_info.count == 0 || m->sample_egr_ifl_info.ptr.get() != nullptr) &&
	    (m->sample_ingr_vlan_info.count == 0 || m->sample_ingr_vlan_info.ptr.get() != nullptr) &&
	    (m->sample_egr_vlan_info.count == 0 || m->sample_egr_vlan_info.ptr.get() != nullptr);
}

} // namespace

// The table is copied, so the caller's struct need not outlive the call, but the routines it names
// must.
void rts_sample_relay_register(const struct sample_relay_ops *ops) { relay = *ops; }

uint32_t rts_sample_mlen(void) { return RTS_SAMPLE_RECSIZE; }
uint32_t rts_sample_delmlen(void) { return RTS_SAMPLE_RECSIZE; }

// Builds on a private chain and pushes it to the caller's list only when the fill succeeds, so an
// error leaves the list as it was. The key is written first because the relay finds the
// configuration by the key in the message.
int rts_sample_mput(int op, uint32_t seq, uint16_t cls, uint8_t proto, uint16_t inst, struct mbuf **list)
{
	if (relay.get == nullptr)
		return EOPNOTSUPP;
	struct mbuf *chain = nullptr;
	sample_msg_rec *m = new_msg(&chain, op, seq, cls, proto, inst);
	if (m == nullptr)
		return ENOBUFS;
	// The chain goes in by address because the fill may carve lists and items from it; freeing the
	// chain then drops those too.
	if (int error = relay.get(m, &chain)) {
		m_freem(chain);
		return error;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_sample_delmput(const struct pfe_conf *frozen, struct mbuf **list)
{
	if (relay.get_from_ident == nullptr || frozen == nullptr)
		return EINVAL;
	struct mbuf *chain = nullptr;
	// A delete answers no request, so its sequence is 0. The key comes from the frozen copy, as
	// the stored configuration may be gone by now.
	sample_msg_rec *m = new_msg(&chain, RTM_DELETE, 0, frozen->class_id, (uint8_t)frozen->proto, frozen->inst_id);
	if (m == nullptr)
		return ENOBUFS;
	if (int error = relay.get_from_ident(m, frozen)) {
		m_freem(chain);
		return error;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

// Checks run in a fixed order: class, replica defaults, operation, then arrays and counts, and
// only then does the relay see the message. Class 3 with an unknown operation therefore gives
// EINVAL, not EOPNOTSUPP.
int rts_samplemproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<sample_msg_rec *>(member);
	if (m == nullptr)
		return EINVAL;
	const uint8_t op = m->hdr.op;
	// GETNEXT skips the class check, so class 0 reaches the relay with it, while a GET of class 0
	// ends in EINVAL.
	if (op != RTM_GETNEXT) {
		switch (m->sample_class) {
		case 1:
		case 2:
		case 5:
		case 7:
			break;
		default:
			return EINVAL;
		}
		// A replica takes what its master left out as the defaults.
		const struct rts_idl_head *head = head_of(rtcb);
		// Without a map nothing tells an omitted field from a zero one, so the message is then
		// taken as it stands.
		const auto *map = head != nullptr && head->has_map
		    ? static_cast<const sample_msg_map *>(head->map.member_map.get())
		    : nullptr;
		if (rnh_is_replicated() && map != nullptr) {
			if (!idl_map_isset(map, sample_msg_map::has_inst_id)) {
				m->inst_id = SAMPLE_GLOBAL_INSTANCE;
				memset(m->inst_name, 0, sizeof(m->inst_name));
				strlcpy(reinterpret_cast<char *>(m->inst_name), "&global_instance", sizeof(m->inst_name));
			}
			if (!idl_map_isset(map, sample_msg_map::has_inline_enable)) {
				// Done before inline_ok, which returns at once on a zero enable and so does not
				// look at the arrays.
				m->inline_enable = 0;
				m->inline_params.template_params.count = 0;
				m->inline_params.collector_params.count = 0;
			}
		}
	}
	if (op < RTM_ADD || op > RTM_GETNEXT)
		return EOPNOTSUPP;
	if (!inline_ok(m) || !lists_ok(m))
		return EINVAL;
	if (relay.request == nullptr)
		return EOPNOTSUPP;
	if (rtcb != nullptr) {
		rtcb->rtcb_type = RTS_TYPE_SAMPLE;
		rtcb->rtcb_op = op;
	}
	int error = relay.request(m);
	// The reply is a new message filled from the stored configuration, not the request sent back.
	// Its key is read from m after the relay has run, so a key the relay changed there is the one
	// answered.
	if (error == 0 && rts_op_is_read(op))
		error = rts_sample_mput(op, m->hdr.seq, m->sample_class, m->proto, m->inst_id, replies);
	return error;
}

// ---- topic 19 ----

namespace {

typedef int samp_listener_fn(void *arg, int op, struct pfe_conf *c);
// Only the first rts_samp_listeners entries are in use; rts_samp_report walks just those.
rts_listener<samp_listener_fn> rts_sample_reporters[RTS_MAX_LISTENERS];

int rts_samp_reporter(void *arg, int op, struct pfe_conf *c)
{
	// With nobody subscribed to this type no message is built at all.
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (list == nullptr || LIST_EMPTY(list) || !rts_topic_someone_takes(list, 0, RTS_TYPE_SAMPLE, LR_ANY))
		return 0;
	struct mbuf *chain = nullptr;
	// Even a delete is filled through the stored configuration here, so the report depends on the
	// relay still finding it by its key.
	int error = rts_sample_mput(op, 0, c->class_id, (uint8_t)c->proto, c->inst_id, &chain);
	if (error == 0 && chain == nullptr)
		error = ENOBUFS;
	if (error != 0) {
		log(LOG_ERR, "%s : rts_sample_mput failed err = %d\n", "rts_samp_reporter", error);
		// The notification is dropped and the topic's sequence is bumped in its place; the failure
		// is not passed back to the reporting operation.
		rts_bumpseq(list, 0, RTS_TYPE_SAMPLE);
		return 0;
	}
	rts_input_idl(chain, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
	return 0;
}

int topic_sample_register(int unregister, struct rts_topic_list *list)
{
	return rts_samp_register(unregister, rts_samp_reporter, list);
}

} // namespace

int rts_samp_listeners;

int rts_samp_register(int remove, samp_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_sample_reporters, &rts_samp_listeners, remove, cb, arg);
}

int rts_samp_report(int op, struct pfe_conf *c)
{
	// Listener results are ignored, so one that fails does not keep the later ones from being
	// called.
	for (int i = 0; i < rts_samp_listeners; i++)
		rts_sample_reporters[i].cb(rts_sample_reporters[i].arg, op, c);
	return 0;
}

// ---- ifstate type 18 ----

namespace {

// Builds one client's message for a record: a delete from the frozen copy, anything else from the
// live configuration. A client without a routing socket gets nothing this way.
int rts_sample_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	rts_sample_ifstate *r = rec_of(rts_ifstate_of_ident(ident));
	struct mbuf *chain = nullptr;
	if (op == RTM_DELETE) {
		if (r->frozen == nullptr)
			return IFS_ASYNC_NOTHING;
		if (int error = rts_sample_delmput(r->frozen, &chain)) {
			log(LOG_ERR, "%s : rts_sample_delmput() returned %d\r\n", "rts_sample_asyncdelmsg", error);
			return error;
		}
	} else {
		const struct pfe_conf *c = conf_of(field);
		if (c == nullptr)
			return EINVAL;
		if (int error = rts_sample_mput(op, 0, c->class_id, (uint8_t)c->proto, c->inst_id, &chain)) {
			log(LOG_ERR, "%s: rts_sample_mput() returned %d\r\n", "rts_sample_asyncmsg", error);
			return error;
		}
	}
	// On success the chain has been handed over; on failure it is still ours to free.
	int error = rts_inputifstate_idl(chain, &r->base, rtcb);
	if (error != 0)
		m_freem(chain);
	return error;
}

// The sampling next hop reaches the client first.
struct rts_ifstate *rts_sample_ifstate_depend(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	// A deleted configuration, an unknown next hop or one without a record gives null, meaning
	// nothing has to go first.
	const struct pfe_conf *c = conf_of(field);
	if (c == nullptr)
		return nullptr;
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(c->nh_id));
	if (nh == nullptr || nh->rnh_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(nh->rnh_ifstate), 0);
}

void rts_sample_ifstate_free(struct rts_ifstate *ifs)
{
	rts_sample_ifstate *r = rec_of(ifs);
	free(r->frozen, M_IFSTATE);
	// The mask lies inside the record, so it is released before the record is freed.
	ifs_mask_release(IFS_TYPE_SAMPLE, &r->ackmask);
	free(r, M_IFSTATE);
}

// The live record, or the frozen copy once deleted, without its pointers.
bool snapshot(struct rts_ifstate **field, rts_sample_ifstate *r, struct pfe_conf *out)
{
	const struct pfe_conf *c = r->frozen != nullptr ? r->frozen : conf_of(field);
	if (c == nullptr)
		return false;
	*out = *c;
	// The copy leaves through a caller's buffer, where pointers to the configuration's arrays
	// could dangle. The list counts stay.
	out->inl = nullptr;
	for (struct sample_list &l : out->lists)
		l.v = nullptr;
	out->ifstate = nullptr;
	return true;
}

int rts_sample_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	// A null buffer asks for the size only. Otherwise the buffer is zeroed first, so a record with
	// nothing behind it reads as zeros and the same length is returned.
	if (buffer == nullptr)
		return (int)sizeof(struct pfe_conf);
	memset(buffer, 0, sizeof(struct pfe_conf));
	struct pfe_conf c;
	if (snapshot(field, rec_of(rts_ifstate_of_ident(ident)), &c))
		memcpy(buffer, &c, sizeof(c));
	return (int)sizeof(struct pfe_conf);
}

void *rts_sample_get_handle(struct rts_ifstate *ifs, int which)
{
	if (which != IFS_HANDLE_ACKMASK)
		return nullptr;
	return &rec_of(ifs)->ackmask;
}

void rts_sample_log(struct rts_ifstate *, const char *tag, char *buf, int len, int)
{
	snprintf(buf, (size_t)len, "%s  SAMPLE: \n", tag != nullptr ? tag : "");
}

// Filled by position: the order must match the members of rts_ifstate_methods.
const struct rts_ifstate_methods rts_sample_methods = { rts_sample_asyncmsg, rts_sample_ifstate_depend, nullptr,
	rts_sample_ifstate_free, rts_sample_ifstate_info, nullptr, rts_sample_get_handle, rts_sample_log, nullptr };

void rts_sample_ifstate_init(void *)
{
	// The topic and the message handler are set up before the registry is looked at, so requests
	// still work without ifstate; attach then makes no records.
	rts_topic_register[RTS_TOPIC_SAMPLE] = topic_sample_register;
	rts_msgproc_idl_register(RTS_TYPE_SAMPLE, rts_samplemproc);
	if (rts_ifstate_registry == nullptr)
		return;
	if (rts_ifstate_register(IFS_TYPE_SAMPLE, &rts_sample_methods, 0) != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/sample/rtsock_sample_ifstate",
		    __LINE__);
}

} // namespace

void rts_sample_ifstate_attach(struct pfe_conf *c)
{
	if (rts_ifstate_type_methods(IFS_TYPE_SAMPLE) == nullptr)
		return;
	auto *r = static_cast<rts_sample_ifstate *>(malloc(sizeof(rts_sample_ifstate), M_IFSTATE, M_NOWAIT | M_ZERO));
	// Failure is only logged: the configuration stays in use without a record, and the null
	// ifstate makes later change and detach calls do nothing. The zeroed allocation also leaves
	// frozen null, which marks the record live.
	if (r == nullptr || ifs_mask_init(IFS_TYPE_SAMPLE, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: no memory for the ifstate record\n", "rts_sample_ifstate_attach");
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	// The record is tied to the address of c->ifstate, from which conf_of finds the configuration,
	// so the configuration must not move while it has a record.
	if (rts_ifstate_new(&r->base, IFS_TYPE_SAMPLE, &c->ifstate, &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_SAMPLE, &r->ackmask);
		free(r, M_IFSTATE);
		// Cleared so that change and detach do not follow a pointer to the freed record.
		c->ifstate = nullptr;
		log(LOG_ERR, "%s: no memory for the ifstate record\n", "rts_sample_ifstate_attach");
		return;
	}
	stamp_sender(ident);
}

void rts_sample_ifstate_change(struct pfe_conf *c)
{
	if (c->ifstate == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_chg(c->ifstate, &ident, 0) == 0 && ident != nullptr)
		stamp_sender(ident);
}

void rts_sample_ifstate_detach(struct pfe_conf *c)
{
	if (c->ifstate == nullptr)
		return;
	rts_sample_ifstate *r = rec_of(c->ifstate);
	// The copy outlives the configuration: its arrays go with it, so none
	// of its pointers may be kept (only the list counts are told).
	// Deletes come from requests, which may wait: the copy is what tells
	// the engines of the delete.
	auto *f = static_cast<struct pfe_conf *>(malloc(sizeof(struct pfe_conf), M_IFSTATE, M_WAITOK));
	if (f != nullptr) {
		*f = *c;
		f->inl = nullptr;
		for (struct sample_list &l : f->lists)
			l.v = nullptr;
		f->ifstate = nullptr;
	}
	// Set before the delete is queued, because rts_sample_asyncmsg sends nothing for a delete
	// whose frozen copy is null.
	r->frozen = f;
	stamp_sender(&r->base.rts_ifs_ident);
	rts_ifstate_selective_del(&r->base, ifstate_all_clients_mask, 1);
	// From here the configuration no longer refers to the record, which lives on until its free
	// method runs.
	c->ifstate = nullptr;
}

bool rts_sample_ifstate_parts(struct rts_ifstate *record, struct pfe_conf **live, const struct pfe_conf **frozen)
{
	if (record == nullptr || record->rts_ifs_ident.ifs_type != IFS_TYPE_SAMPLE)
		return false;
	rts_sample_ifstate *r = rec_of(record);
	*frozen = r->frozen;
	*live = r->frozen == nullptr ? conf_of(record->rts_ifs_ptr.get()) : nullptr;
	return true;
}

SYSINIT(rts_sample_ifstate, SI_SUB_CONFIGURE, SI_ORDER_ANY, rts_sample_ifstate_init, nullptr);
