// Mesh-group requests on the routing socket (type 87), the message that
// answers them and notifies subscribers, and ifstate type 44. A deleted
// group's record keeps a copy of what its delete message needs and the
// identity of the instance's table, so that the index is released only in
// the table the group belonged to.
#include "sys/netrtsock/bridge/rtsock_mesh_group.h"
#include "sys/netrtsock/bridge/rtsock_vlan.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/mesh_group.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

static_assert(sizeof(mesh_group_msg_rec) == RTS_MESH_GROUP_RECSIZE);
static_assert(offsetof(mesh_group_msg_rec, mgm_config) == 32 && offsetof(mesh_group_msg_rec, mgm_name) == 40 &&
    offsetof(mesh_group_msg_rec, mgm_rtb_id) == 50 && offsetof(mesh_group_msg_rec, mgm_flags) == 52);

namespace {

// What a delete message needs once the group is gone.
struct mg_copy {
	char name[MESH_GROUP_NAMELEN];
	uint32_t config;
	uint16_t index;
	uint8_t af;
	uint16_t rtb_id;
	uint16_t name_len;
	uint32_t flags;
	uint32_t rtb_ident;                // the instance table's identity at the delete
};

struct rts_mg_ifstate {
	struct rts_ifstate ifs;
	union rts_client_mask ackmask;
	struct mg_copy *del;
};

rts_listener<rts_mesh_group_listener_fn> mg_listeners[RTS_MAX_LISTENERS];
int rts_mesh_group_listener_cnt;

rts_mg_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_mg_ifstate *>(ifs); }

struct mesh_group *group_of(struct rts_ifstate **field)
{
	return field ? reinterpret_cast<struct mesh_group *>(
			   reinterpret_cast<char *>(field) - offsetof(struct mesh_group, mg_ifstate))
		     : nullptr;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// The name with its NUL, at most count bytes of it.
bool put_name(idl_bytes *b, const char *name, uint32_t count, struct mbuf **chain)
{
	uint32_t n = (uint32_t)strnlen(name, MESH_GROUP_NAMELEN - 1) + 1;
	if (count < n)
		n = count;
	if (n == 0)
		return true;
	auto *p = static_cast<uint8_t *>(rts_idl_alloc((n + 3) & ~3u, chain));
	if (p == nullptr || !b->ptr.set(p))
		return false;
	memset(p, 0, (n + 3) & ~3u);
	memcpy(p, name, n - 1);
	b->len = n;
	return true;
}

int build(int op, uint32_t seq, const char *name, uint32_t count, uint32_t config, uint16_t index, uint8_t af,
    uint16_t rtb_id, uint32_t flags, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	auto *m = static_cast<mesh_group_msg_rec *>(rts_msg_new_hdr(&chain, RTS_TYPE_MESH_GROUP, RTS_MESH_GROUP_VERSION,
	    RTS_MESH_GROUP_RECSIZE, (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->mgm_hdr.sender = 0;
	m->mgm_hdr.msglen = rts_mesh_group_mlen();
	m->mgm_config = config;
	m->mgm_index.index = index;
	m->mgm_af = af;
	m->mgm_rtb_id = rtb_id;
	m->mgm_flags = flags;
	if (!put_name(&m->mgm_name, name, count, &chain)) {
		m_freem(chain);
		return ENOBUFS;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_mesh_group_delmput(const struct mg_copy *c, struct mbuf **list)
{
	int error = build(RTM_DELETE, 0, c->name, c->name_len, c->config, c->index, c->af, c->rtb_id, 0, list);
	if (error != 0)
		log(LOG_ERR, "%s: cannot allocate memory\n", "rts_mesh_group_delmput");
	return error;
}

int rts_mesh_group_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	struct mbuf *chain = nullptr;
	int error = rts_mesh_group_ifstate_mput(ifs, op, 0, &chain);
	if (error != 0)
		return error == ENOENT ? EINVAL : error;
	return chain != nullptr ? rts_inputifstate_idl(chain, ifs, rtcb) : IFS_ASYNC_NOTHING;
}

struct rtb *instance_of(uint8_t af, uint16_t rtb_id) { return rt_table_get(af, rtb_id); }

// The index goes back only to the table the group was in: an instance
// deleted and made again under the same id is another table.
void rts_mesh_group_ifstate_free(struct rts_ifstate *ifs)
{
	rts_mg_ifstate *r = rec_of(ifs);
	if (struct mg_copy *c = r->del) {
		struct rtb *rtb = instance_of(c->af, c->rtb_id);
		struct vpls_rtb_aux *a = rtb ? vpls_rtb_aux_of(rtb) : nullptr;
		if (a != nullptr && a->mesh_group_table != nullptr && rtb->rtb_seqno == c->rtb_ident)
			mesh_group_remove_table_entry(rtb, c->index);
		free(c, M_IFSTATE);
	}
	ifs_mask_release(IFS_TYPE_MESH_GROUP, &r->ackmask);
	free(r, M_IFSTATE);
}

// The name and the fields that follow it in the group.
constexpr uint32_t MG_INFO_LEN = 52;

int rts_mesh_group_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return MG_INFO_LEN;
	rts_mg_ifstate *r = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
	memset(buffer, 0, MG_INFO_LEN);
	const struct mesh_group *mg = group_of(field);
	if (mg != nullptr) {
		size_t n = offsetof(struct mesh_group, mg_ifstate) - offsetof(struct mesh_group, mg_name);
		memcpy(buffer, mg->mg_name, n < MG_INFO_LEN ? n : MG_INFO_LEN);
	} else if (r->del != nullptr) {
		memcpy(buffer, r->del, sizeof(struct mg_copy) < MG_INFO_LEN ? sizeof(struct mg_copy) : MG_INFO_LEN);
	}
	return MG_INFO_LEN;
}

void *rts_mesh_group_get_handle(struct rts_ifstate *ifs, int which)
{
	if (which != IFS_HANDLE_ACKMASK)
		return nullptr;
	return rts_ifstate_part({ nullptr, nullptr, &rec_of(ifs)->ackmask, nullptr }, ifs, which);
}

void rts_mesh_group_log(struct rts_ifstate *ifs, const char *, char *buf, int len, int)
{
	const struct mesh_group *mg = group_of(ifs->rts_ifs_ptr);
	const struct mg_copy *c = rec_of(ifs)->del;
	if (mg != nullptr)
		snprintf(buf, (size_t)len, "Mesh-group name %s, Mesh-group index %u\nMesh-group af %u, Mesh-group rtb_id %u\n",
		    mg->mg_name, mg->mg_index, mg->mg_af, mg->mg_rtb_id);
	else if (c != nullptr)
		snprintf(buf, (size_t)len, "Mesh-group name %s, Mesh-group index %u\nMesh-group af %u, Mesh-group rtb_id %u\n",
		    c->name, c->index, c->af, c->rtb_id);
	else
		snprintf(buf, (size_t)len, "Mesh-group\n");
}

// A group comes after its instance's table.
struct rts_ifstate *rts_mesh_group_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	const struct mesh_group *mg = group_of(field);
	if (mg == nullptr)
		return nullptr;
	struct rtb *rtb = instance_of(mg->mg_af, mg->mg_rtb_id);
	if (rtb == nullptr || rtb->rtb_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(rtb->rtb_ifstate), 1);
}

const struct rts_ifstate_methods rts_mesh_group_methods = { rts_mesh_group_asyncmsg, rts_mesh_group_get_parent,
	nullptr, rts_mesh_group_ifstate_free, rts_mesh_group_ifstate_info, nullptr, rts_mesh_group_get_handle,
	rts_mesh_group_log, nullptr };

int topic_mesh_group_register(int unregister, struct rts_topic_list *list)
{
	return rts_mesh_group_register(unregister, rts_mesh_group_reporter, list);
}

} // namespace

const struct mesh_group *rts_mesh_group_of(struct rts_ifstate *ifs) { return group_of(ifs->rts_ifs_ptr); }

bool rts_mesh_group_deleted(struct rts_ifstate *ifs, uint8_t *af, uint16_t *rtb_id, uint16_t *index)
{
	const struct mg_copy *c = rec_of(ifs)->del;
	if (c == nullptr)
		return false;
	*af = c->af;
	*rtb_id = c->rtb_id;
	*index = c->index;
	return true;
}

int rts_mesh_group_ifstate_mput(struct rts_ifstate *ifs, int op, int to_backup, struct mbuf **list)
{
	if (op == RTM_DELETE) {
		const struct mg_copy *c = rec_of(ifs)->del;
		// The two default groups come with the instance itself.
		if (c == nullptr || (to_backup && c->index <= 1))
			return 0;
		return rts_mesh_group_delmput(c, list);
	}
	const struct mesh_group *mg = group_of(ifs->rts_ifs_ptr);
	if (mg == nullptr)
		return ENOENT;
	return to_backup && mg->mg_index <= 1 ? 0 : rts_mesh_group_mput(op, 0, mg, list);
}

int rts_mesh_group_mput(int op, uint32_t seq, const struct mesh_group *mg, struct mbuf **list)
{
	return build(op, seq, mg->mg_name, mg->mg_name_len, mg->mg_config, mg->mg_index, mg->mg_af, mg->mg_rtb_id,
	    mg->mg_flags, list);
}

int rts_mesh_group_mproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<mesh_group_msg_rec *>(member);
	struct rtb *rtb = instance_of(m->mgm_af, m->mgm_rtb_id);
	if (rtb == nullptr)
		return ENOENT;
	struct mesh_group_req req;
	memset(&req, 0, sizeof(req));
	req.mgr_index = m->mgm_index.index;
	uint32_t n = m->mgm_name.len;
	if (n != 0 && m->mgm_name.ptr.get() == nullptr)
		return EINVAL;
	// A count past the 33 bytes kept is left for the table to refuse.
	req.mgr_name_len = (uint16_t)(n > 0xffff ? 0xffff : n);
	memcpy(req.mgr_name, m->mgm_name.ptr.get() ? m->mgm_name.ptr.get() : (const uint8_t *)"",
	    n < MESH_GROUP_NAMELEN ? n : MESH_GROUP_NAMELEN);
	req.mgr_name[MESH_GROUP_NAMELEN - 1] = '\0';
	req.mgr_config = m->mgm_config;
	req.mgr_af = m->mgm_af;
	req.mgr_rtb_id = m->mgm_rtb_id;
	req.mgr_flags = m->mgm_flags;

	const int op = m->mgm_hdr.op;
	rts_l2_req_scope scope(rtcb, RTS_TYPE_MESH_GROUP, (uint8_t)op);
	struct mesh_group *mg = nullptr;
	int error;
	switch (op) {
	case RTM_ADD:
	case RTM_ADDGET:
		if (n < 2 || req.mgr_name[0] == '\0')
			return EINVAL;
		error = mesh_group_add_req(rtb, &req, &mg);
		break;
	case RTM_CHANGE:
	case RTM_CHANGEGET:
		error = mesh_group_change_req(rtb, &req, &mg);
		break;
	case RTM_DELETE:
		return mesh_group_delete_req(rtb, &req);
	case RTM_GET:
		error = mesh_group_get_req(rtb, &req, &mg);
		break;
	case RTM_GETNEXT:
		error = mesh_group_getnext_req(rtb, &req, &mg);
		break;
	default:
		return EOPNOTSUPP;
	}
	if (error != 0 || op == RTM_ADD || op == RTM_CHANGE || mg == nullptr)
		return error;
	return rts_mesh_group_mput(RTM_GET, m->mgm_hdr.seq, mg, replies);
}

int rts_mesh_group_register(int unregister, rts_mesh_group_listener_fn *cb, void *arg)
{
	return rts_listener_register(mg_listeners, &rts_mesh_group_listener_cnt, unregister, cb, arg);
}

void rts_mesh_group_report(int op, struct mesh_group *mg)
{
	for (int i = 0; i < rts_mesh_group_listener_cnt; i++)
		mg_listeners[i].cb(mg_listeners[i].arg, op, mg);
}

// Sockets that filter on another family than the group's are not asked.
void rts_mesh_group_reporter(void *arg, int op, struct mesh_group *mg)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	struct rtb *rtb = instance_of(mg->mg_af, mg->mg_rtb_id);
	uint16_t lr = rtb ? rtb->rtb_lrid : LR_ANY;
	if (!rts_topic_someone_takes(list, mg->mg_af, RTS_TYPE_MESH_GROUP, lr))
		return;
	struct mbuf *chain = nullptr;
	if (rts_mesh_group_mput(op, 0, mg, &chain) != 0 || chain == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_MESH_GROUP);
		return;
	}
	rts_input_idl(chain, 0, list, lr, RTS_TOPIC_MESH_GROUP, mg);
}

void rts_mesh_group_ifstate_attach(struct mesh_group *mg)
{
	if (rts_ifstate_type_methods(IFS_TYPE_MESH_GROUP) == nullptr)
		return;
	auto *r = static_cast<rts_mg_ifstate *>(malloc(sizeof(rts_mg_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (r == nullptr) {
		log(LOG_ERR, "%s: cannot allocate memory\n", "rts_mesh_group_ifstate_attach");
		return;
	}
	if (ifs_mask_init(IFS_TYPE_MESH_GROUP, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_mesh_group_ifstate_attach");
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	auto **field = reinterpret_cast<struct rts_ifstate **>(&mg->mg_ifstate);
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_MESH_GROUP, field, &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_MESH_GROUP, &r->ackmask);
		free(r, M_IFSTATE);
		mg->mg_ifstate = nullptr;
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_mesh_group_ifstate_attach");
		return;
	}
	stamp_sender(ident);
}

void rts_mesh_group_ifstate_change(struct mesh_group *mg)
{
	auto *ifs = static_cast<struct rts_ifstate *>(mg->mg_ifstate);
	if (ifs == nullptr)
		return;
	stamp_sender(&ifs->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, 0);
}

void rts_mesh_group_ifstate_detach(struct mesh_group *mg)
{
	auto *ifs = static_cast<struct rts_ifstate *>(mg->mg_ifstate);
	if (ifs == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "mg_ifstate_p", "sys/netbridge/rtsock_mesh_group_ifstate",
		    __LINE__);
	auto *c = static_cast<struct mg_copy *>(malloc(sizeof(struct mg_copy), M_IFSTATE, M_WAITOK | M_ZERO));
	memcpy(c->name, mg->mg_name, sizeof(c->name));
	c->config = mg->mg_config;
	c->index = mg->mg_index;
	c->af = mg->mg_af;
	c->rtb_id = mg->mg_rtb_id;
	c->name_len = mg->mg_name_len;
	c->flags = mg->mg_flags;
	if (struct rtb *rtb = instance_of(mg->mg_af, mg->mg_rtb_id))
		c->rtb_ident = rtb->rtb_seqno;
	else
		log(LOG_WARNING, "%s(): rtb lookup failed for mesh-group id %u\n", "rts_mesh_group_ifstate_detach",
		    (unsigned)mg->mg_index);
	rec_of(ifs)->del = c;
	stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	mg->mg_ifstate = nullptr;
}

namespace {

void rts_mesh_group_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_MESH_GROUP, &rts_mesh_group_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netbridge/rtsock_mesh_group_ifstate",
		    __LINE__);
}

void rts_mesh_group_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_MESH_GROUP, rts_mesh_group_mproc);
	rts_topic_register[RTS_TOPIC_MESH_GROUP] = topic_mesh_group_register;
	mesh_group_rts_hooks.report = [](int op, struct rtb *, struct mesh_group *mg) { rts_mesh_group_report(op, mg); };
	mesh_group_rts_hooks.ifstate_attach = [](struct rtb *, struct mesh_group *mg) {
		rts_mesh_group_ifstate_attach(mg);
		return 0;
	};
	mesh_group_rts_hooks.ifstate_change = [](struct rtb *, struct mesh_group *mg) { rts_mesh_group_ifstate_change(mg); };
	// A group without a record has nothing to wait for: its index goes now.
	mesh_group_rts_hooks.ifstate_detach = [](struct rtb *rtb, struct mesh_group *mg) {
		if (mg->mg_ifstate != nullptr)
			rts_mesh_group_ifstate_detach(mg);
		else
			mesh_group_remove_table_entry(rtb, mg->mg_index);
	};
}

} // namespace

SYSINIT(rts_mesh_group_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_mesh_group_ifstate_init, nullptr);
SYSINIT(rts_mesh_group_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_mesh_group_msg_init, nullptr);
