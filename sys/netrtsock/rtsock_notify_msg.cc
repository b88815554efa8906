// The notify message (type 98): a daemon's next-hop notifications (SIDs,
// version ids, OAM keys whose SIDs the kernel makes) or an opaque block,
// applied to the next hops and appended to the ifstate chain as a notify
// record; the message built from a record for the ifstate clients and for
// the sockets subscribed to the notify topic (bit 54).
#include "schema/notify.h"
#include "sys/sys/endian.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/rt_oam.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/rtsock_notify_msg.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

using listener = rts_listener<rts_notify_listener_fn>;
listener notify_table[RTS_MAX_LISTENERS];   // rts_notify_reporters; Giant

const char *proc_name()
{
	return curthread->td_proc != nullptr ? curthread->td_proc->p_comm : "";
}

// The entries of a next-hop notification: present, not empty and not
// more than a request may carry.
template <typename T>
int entries_ok(const idl_list<T> &l)
{
	if (l.ptr.get() == nullptr || l.count == 0)
		return EINVAL;
	return l.count > RTS_NOTIFY_MAX_ENTRIES ? E2BIG : 0;
}

int notify_opaque(const notify_pfe_broadcast_data_rec *d)
{
	const uint8_t *p = d->blob.ptr.get();
	if (p == nullptr || d->blob.len < 8)
		return EINVAL;
	// {kind, length, bytes}: the length may not reach past the block.
	uint32_t len = he32dec(p + 4);
	if (len == 0 || len > d->blob.len - 8)
		return EINVAL;
	struct rts_notify_broadcast_src src = { he32dec(p), len, p + 8 };
	return rts_notify_ifstate_attach(&src, RTS_NOTIFY_PFE_BROADCAST);
}

// The pairs of session-id and version-id changes in the record's form.
struct rts_notify_nh_pair *pairs_of(const uint32_t *nh, const uint32_t *value, uint32_t stride, uint32_t n)
{
	auto *v = static_cast<struct rts_notify_nh_pair *>(malloc(sizeof(struct rts_notify_nh_pair) * n, M_TEMP, M_WAITOK));
	for (uint32_t i = 0; i < n; i++)
		v[i] = { nh[i * stride], value[i * stride] };
	return v;
}

int notify_sids(const notify_nh_sid_change_data_rec *d)
{
	int error = entries_ok(d->entries);
	if (error != 0)
		return error;
	const notify_nh_sid_content_rec *e = d->entries.ptr.get();
	uint32_t n = d->entries.count;
	for (uint32_t i = 0; i < n; i++) {
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(e[i].nh_index.index));
		if (nh == nullptr || e[i].sid == 0)
			continue;
		if ((error = rnh_sid_handler(RTM_CHANGE, nh, e[i].sid, rts_ifstate_sender_rtsid(), 1, 0)) != 0)
			return error;
	}
	static_assert(sizeof(notify_nh_sid_content_rec) % 4 == 0);
	struct rts_notify_nh_pair *v = pairs_of(&e->nh_index.index, &e->sid, sizeof(*e) / 4, n);
	struct rts_notify_nh_src src = { v, n };
	error = rts_notify_ifstate_attach(&src, RTS_NOTIFY_NH_A);
	free(v, M_TEMP);
	return error;
}

int notify_vids(const notify_nh_vid_data_rec *d)
{
	int error = entries_ok(d->entries);
	if (error != 0)
		return error;
	const notify_nh_vid_content_rec *e = d->entries.ptr.get();
	uint32_t n = d->entries.count;
	int result = 0;
	for (uint32_t i = 0; i < n; i++) {
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(e[i].nh_index.index));
		if (nh == nullptr) {
			log(LOG_ERR, "%s: Couldn't find nh with index = %u proc = %s\n", "notify_nh_vid_msg_request",
			    e[i].nh_index.index, proc_name());
			result = EINVAL;
			continue;
		}
		if (!nh_supports_version_id(nh)) {
			log(LOG_ERR, "%s: nh with index = %u doesn't support version-id proc = %s\n",
			    "notify_nh_vid_msg_request", e[i].nh_index.index, proc_name());
			return EOPNOTSUPP;
		}
		if (e[i].vid == 0)
			continue;
		if ((error = rnh_vid_processing(nh, e[i].vid, 1, 0)) != 0) {
			log(LOG_ERR, " %s: rnh_vid_processing returned error err = %d", "notify_nh_vid_msg_request", error);
			result = error;
		}
	}
	struct rts_notify_nh_pair *v = pairs_of(&e->nh_index.index, &e->vid, sizeof(*e) / 4, n);
	struct rts_notify_nh_src src = { v, n };
	error = rts_notify_ifstate_attach(&src, RTS_NOTIFY_NH_B);
	free(v, M_TEMP);
	if (error != 0) {
		log(LOG_ERR, " %s notify_ifstate version id failed err = %d", "notify_nh_vid_msg_request", error);
		return error;
	}
	return result;
}

int notify_keyids(notify_nh_keyid_change_data_rec *d)
{
	int error = entries_ok(d->entries);
	if (error != 0)
		return error;
	notify_nh_keyid_content_rec *e = d->entries.ptr.get();
	uint32_t n = d->entries.count;
	// The record keeps keys of at most 255 bytes: a longer one would be
	// cut; refused before any next hop is touched.
	for (uint32_t i = 0; i < n; i++)
		if (e[i].key.len > RTS_NOTIFY_NAME_MAX || (e[i].key.len != 0 && e[i].key.ptr.get() == nullptr))
			return EINVAL;
	for (uint32_t i = 0; i < n; i++) {
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(e[i].nh_index.index));
		if (nh == nullptr)
			continue;
		// A replica keeps the session id its master made.
		uint32_t sid = rts_re_state.is_rep[0] && e[i].sid != 0 ? e[i].sid : 0;
		if ((error = generate_sid(e[i].key.ptr.get(), (uint16_t)e[i].key.len, &sid, e[i].key_space)) != 0)
			return error;
		e[i].sid = sid;
		const struct oam_sess *os = get_oam_id_attrib(nh);
		e[i].key_space = os != nullptr ? os->os_gen : 0;
		if (sid != 0 && (error = rnh_sid_handler(RTM_CHANGE, nh, sid, rts_ifstate_sender_rtsid(), 1, 0)) != 0)
			return error;
	}
	struct rts_notify_nh_named *named = static_cast<struct rts_notify_nh_named *>(
	    malloc(sizeof(*named) * n, M_TEMP, M_WAITOK | M_ZERO));
	for (uint32_t i = 0; i < n; i++)
		named[i] = { e[i].nh_index.index, (const char *)e[i].key.ptr.get(), e[i].key.len, e[i].sid, e[i].key_attr,
			     e[i].key_space };
	struct rts_notify_nh_src src = { named, n };
	error = rts_notify_ifstate_attach(&src, RTS_NOTIFY_NH_NAMED);
	free(named, M_TEMP);
	return error;
}

// Fills a list of count elements from the record's fixed-size slots.
template <typename T>
bool list_alloc(idl_list<T> *l, uint32_t count, struct mbuf **chain)
{
	l->count = 0;
	if (count == 0)
		return true;
	auto *e = static_cast<T *>(rts_idl_alloc(sizeof(T) * count, chain));
	if (e == nullptr || !l->ptr.set(e))
		return false;
	l->count = count;
	return true;
}

} // namespace

int rts_notifymproc(void *member, struct mbuf **, routecb_t *rtcb)
{
	auto *m = static_cast<notify_msg_rec *>(member);
	rts_plain::req_scope scope(rtcb, RTS_TYPE_NOTIFY, m->hdr.op, nullptr);
	if (m->hdr.op == RTM_DELETEALL) {
		rts_notify_ifstate_detach_all();
		return 0;
	}
	if (m->hdr.op != RTM_ADD)
		return 0;
	notify_msg_type_index_rec *ni = &m->notice;
	switch (ni->sel) {
	case RTS_NOTIFY_PFE_BROADCAST:
		return notify_opaque(&ni->u.notify_pfe_broadcast_data);
	case RTS_NOTIFY_NH_A:
		return notify_sids(&ni->u.notify_nh_sid_change_data);
	case RTS_NOTIFY_NH_B:
		return notify_vids(&ni->u.notify_nh_vid_data);
	case RTS_NOTIFY_NH_NAMED:
		return notify_keyids(&ni->u.notify_nh_keyid_change_data);
	default:
		return 0;
	}
}

int rts_notifymput(const struct rts_notify_ifstate *n, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = static_cast<notify_msg_rec *>(rts_if_msg_new(&chain, RTS_TYPE_NOTIFY, sizeof(notify_msg_rec)));
	if (m == nullptr)
		return ENOBUFS;
	rts_if_msg_hdr(&m->hdr, RTS_NOTIFY_VERSION, RTS_TYPE_NOTIFY, RTM_ADD, 0, 0, sizeof(notify_msg_rec));
	notify_msg_type_index_rec *ni = &m->notice;
	ni->sel = n->subtype;
	const uint8_t *p = n->payload;
	// Entries as the record keeps them: a count, then fixed-size slots.
	uint32_t count = n->subtype != RTS_NOTIFY_PFE_BROADCAST && n->len >= 4 ? he32dec(p) : 0;
	if (count > (n->len - 4) / RTS_NOTIFY_ENTRY)
		count = 0;
	bool ok = true;
	if (n->subtype == RTS_NOTIFY_PFE_BROADCAST) {
		notify_pfe_broadcast_data_rec *d = &ni->u.notify_pfe_broadcast_data;
		auto *b = static_cast<uint8_t *>(rts_idl_alloc(rts_plain::pad4(n->len), &chain));
		ok = b != nullptr && d->blob.ptr.set(b);
		if (ok) {
			memcpy(b, p, n->len);
			d->blob.len = n->len;
		}
	} else if (n->subtype == RTS_NOTIFY_NH_A) {
		idl_list<notify_nh_sid_content_rec> *l = &ni->u.notify_nh_sid_change_data.entries;
		ok = list_alloc(l, count, &chain);
		for (uint32_t i = 0; ok && i < l->count; i++)
			l->ptr.get()[i] = { { he32dec(p + 4 + i * RTS_NOTIFY_ENTRY) }, he32dec(p + 8 + i * RTS_NOTIFY_ENTRY) };
	} else if (n->subtype == RTS_NOTIFY_NH_B) {
		idl_list<notify_nh_vid_content_rec> *l = &ni->u.notify_nh_vid_data.entries;
		ok = list_alloc(l, count, &chain);
		for (uint32_t i = 0; ok && i < l->count; i++)
			l->ptr.get()[i] = { { he32dec(p + 4 + i * RTS_NOTIFY_ENTRY) }, he32dec(p + 8 + i * RTS_NOTIFY_ENTRY) };
	} else if (n->subtype == RTS_NOTIFY_NH_NAMED) {
		idl_list<notify_nh_keyid_content_rec> *l = &ni->u.notify_nh_keyid_change_data.entries;
		ok = list_alloc(l, count, &chain);
		for (uint32_t i = 0; ok && i < l->count; i++) {
			notify_nh_keyid_content_rec *e = &l->ptr.get()[i];
			const uint8_t *s = p + 4 + i * RTS_NOTIFY_ENTRY;
			uint16_t klen;
			memcpy(&klen, s + 260, 2);
			*e = {};
			e->nh_index.index = he32dec(s);
			e->sid = he32dec(s + 264);
			e->key_space = he32dec(s + 272);
			if (klen == 0 || klen > RTS_NOTIFY_NAME_MAX)
				continue;
			auto *k = static_cast<uint8_t *>(rts_idl_alloc(rts_plain::pad4(klen), &chain));
			ok = k != nullptr && e->key.ptr.set(k);
			if (ok) {
				memcpy(k, s + 4, klen);
				e->key.len = klen;
			}
		}
	}
	if (!ok) {
		m_freem(chain);
		return ENOBUFS;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_notify_register(int unregister, rts_notify_listener_fn *cb, void *arg)
{
	return rts_listener_register(notify_table, &rts_notify_listerners, unregister, cb, arg);
}

void rts_notify_report(struct rts_notify_ifstate *n)
{
	for (int i = 0; i < rts_notify_listerners; i++)
		notify_table[i].cb(notify_table[i].arg, n);
}

void rts_notify_reporter(void *arg, struct rts_notify_ifstate *n)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	// Opaque blocks are for the peers alone.
	if (n->subtype == RTS_NOTIFY_PFE_BROADCAST || !rts_topic_someone_takes(list, 0, RTS_TYPE_NOTIFY, LR_ANY))
		return;
	struct mbuf *chain = nullptr;
	if (rts_notifymput(n, &chain) != 0 || chain == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_NOTIFY);
		return;
	}
	rts_input_idl(chain, 0, list, LR_ANY, RTS_TOPIC_NOTIFY, nullptr);
}

namespace {

int notify_hook_mput(int, struct rts_notify_ifstate *n, struct rts_ifstate_client *, struct mbuf **chain)
{
	return rts_notifymput(n, chain);
}

int topic_notify_register(int unregister, struct rts_topic_list *list)
{
	return rts_notify_register(unregister, rts_notify_reporter, list);
}

void rts_notify_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_NOTIFY, rts_notifymproc);
	rts_topic_register[RTS_TOPIC_NOTIFY] = topic_notify_register;
	rts_notify_msg_hooks.mput = notify_hook_mput;
	rts_notify_msg_hooks.report = rts_notify_report;
}

} // namespace

SYSINIT(rts_notify_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_notify_msg_init, nullptr);
