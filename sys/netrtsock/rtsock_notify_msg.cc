// The notify message (type 98): a daemon's next-hop notifications (SIDs,
// version ids, OAM keys whose SIDs the kernel makes) or an opaque block,
// applied to the next hops and appended to the ifstate chain as a notify
// record; the message built from a record for the ifstate clients and for
// the sockets subscribed to the notify topic (bit 54).
#include "schema/notify.h"
#include "sys/net/rnh.h"
#include "sys/net/rt_oam.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_if_mput.h"
#include "sys/netrtsock/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/rtsock_notify_msg.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rtsock_rnh.h"
#include "sys/netrtsock/rtsock_rt_listeners.h"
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

// Words of the record's payload and of the opaque block, in host order.
uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

const char *proc_name()
{
	return curthread->td_proc != nullptr ? curthread->td_proc->p_comm : "";
}

// The entries of a next-hop notification: present, not empty, not more
// than a request may carry, and as many as the message says.
template <typename T>
int entries_ok(const notify_msg_rec *m, const idl_list<T> &l)
{
	if (l.ptr.get() == nullptr || m->count == 0)
		return EINVAL;
	if (m->count > RTS_NOTIFY_MAX_ENTRIES)
		return E2BIG;
	return m->count == l.count ? 0 : EINVAL;
}

int notify_opaque(const notify_msg_rec *m)
{
	const uint8_t *p = m->opaque.ptr.get();
	if (p == nullptr || m->opaque.len == 0)
		return EINVAL;
	// {word, length, bytes}: the length may not reach past the block.
	if (m->opaque.len < 8 || get32(p + 4) > m->opaque.len - 8)
		return EINVAL;
	struct rts_notify_broadcast_src src = { get32(p), get32(p + 4), p + 8 };
	return rts_notify_ifstate_attach(&src, RTS_NOTIFY_PFE_BROADCAST);
}

int notify_sids(const notify_msg_rec *m, routecb_t *rtcb)
{
	int error = entries_ok(m, m->pairs);
	if (error != 0)
		return error;
	const notify_nh_pair_rec *e = m->pairs.ptr.get();
	for (uint32_t i = 0; i < m->count; i++) {
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(e[i].nh));
		if (nh == nullptr || e[i].value == 0)
			continue;
		if ((error = rnh_sid_handler(RTM_CHANGE, nh, e[i].value, rts_ifstate_sender_rtsid(), 1, 0)) != 0)
			return error;
	}
	struct rts_notify_nh_src src = { e, m->count };
	static_assert(sizeof(notify_nh_pair_rec) == sizeof(rts_notify_nh_pair));
	return rts_notify_ifstate_attach(&src, RTS_NOTIFY_NH_A);
}

int notify_vids(const notify_msg_rec *m)
{
	int error = entries_ok(m, m->pairs);
	if (error != 0)
		return error;
	const notify_nh_pair_rec *e = m->pairs.ptr.get();
	int result = 0;
	for (uint32_t i = 0; i < m->count; i++) {
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(e[i].nh));
		if (nh == nullptr) {
			log(LOG_ERR, "%s: Couldn't find nh with index = %u proc = %s\n", "notify_nh_vid_msg_request", e[i].nh,
			    proc_name());
			result = EINVAL;
			continue;
		}
		if (!nh_supports_version_id(nh)) {
			log(LOG_ERR, "%s: nh with index = %u doesn't support version-id proc = %s\n",
			    "notify_nh_vid_msg_request", e[i].nh, proc_name());
			return EOPNOTSUPP;
		}
		if (e[i].value == 0)
			continue;
		if ((error = rnh_vid_processing(nh, e[i].value, 1, 0)) != 0) {
			log(LOG_ERR, " %s: rnh_vid_processing returned error err = %d", "notify_nh_vid_msg_request", error);
			result = error;
		}
	}
	struct rts_notify_nh_src src = { e, m->count };
	if ((error = rts_notify_ifstate_attach(&src, RTS_NOTIFY_NH_B)) != 0) {
		log(LOG_ERR, " %s notify_ifstate version id failed err = %d", "notify_nh_vid_msg_request", error);
		return error;
	}
	return result;
}

int notify_oam(notify_msg_rec *m, routecb_t *rtcb)
{
	int error = entries_ok(m, m->oam);
	if (error != 0)
		return error;
	notify_nh_oam_rec *e = m->oam.ptr.get();
	// The record keeps keys of at most 255 bytes: a longer one would be
	// cut; refused before any next hop is touched.
	for (uint32_t i = 0; i < m->count; i++)
		if (e[i].key.len > RTS_NOTIFY_NAME_MAX || (e[i].key.len != 0 && e[i].key.ptr.get() == nullptr))
			return EINVAL;
	for (uint32_t i = 0; i < m->count; i++) {
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(e[i].nh));
		if (nh == nullptr)
			continue;
		// A replica keeps the SID its master made.
		uint32_t sid = rts_re_state.is_rep[0] && e[i].sid != 0 ? e[i].sid : 0;
		if ((error = generate_sid(e[i].key.ptr.get(), (uint16_t)e[i].key.len, &sid, e[i].oam_id)) != 0)
			return error;
		e[i].sid = sid;
		const struct oam_sess *os = get_oam_id_attrib(nh);
		e[i].oam_id = os != nullptr ? os->os_gen : 0;
		if (sid != 0 && (error = rnh_sid_handler(RTM_CHANGE, nh, sid, rts_ifstate_sender_rtsid(), 1, 0)) != 0)
			return error;
	}
	struct rts_notify_nh_named *named = static_cast<struct rts_notify_nh_named *>(
	    malloc(sizeof(*named) * m->count, M_TEMP, M_WAITOK | M_ZERO));
	for (uint32_t i = 0; i < m->count; i++)
		named[i] = { e[i].nh, (const char *)e[i].key.ptr.get(), e[i].key.len, e[i].sid, e[i].word, e[i].oam_id };
	struct rts_notify_nh_src src = { named, m->count };
	error = rts_notify_ifstate_attach(&src, RTS_NOTIFY_NH_NAMED);
	free(named, M_TEMP);
	return error;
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
	switch (m->kind) {
	case RTS_NOTIFY_PFE_BROADCAST:
		return notify_opaque(m);
	case RTS_NOTIFY_NH_A:
		return notify_sids(m, rtcb);
	case RTS_NOTIFY_NH_B:
		return notify_vids(m);
	case RTS_NOTIFY_NH_NAMED:
		return notify_oam(m, rtcb);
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
	m->kind = n->subtype;
	const uint8_t *p = n->payload;
	// Entries as the record keeps them: a count, then fixed-size slots.
	uint32_t count = n->subtype != RTS_NOTIFY_PFE_BROADCAST && n->len >= 4 ? get32(p) : 0;
	if (count > (n->len - 4) / RTS_NOTIFY_ENTRY)
		count = 0;
	bool ok = true;
	if (n->subtype == RTS_NOTIFY_PFE_BROADCAST) {
		auto *b = static_cast<uint8_t *>(rts_idl_alloc(rts_plain::pad4(n->len), &chain));
		ok = b != nullptr && m->opaque.ptr.set(b);
		if (ok) {
			memcpy(b, p, n->len);
			m->opaque.len = n->len;
			m->count = n->len;
		}
	} else if (n->subtype == RTS_NOTIFY_NH_A || n->subtype == RTS_NOTIFY_NH_B) {
		auto *e = static_cast<notify_nh_pair_rec *>(rts_idl_alloc(sizeof(notify_nh_pair_rec) * count, &chain));
		ok = count == 0 || (e != nullptr && m->pairs.ptr.set(e));
		for (uint32_t i = 0; ok && i < count; i++) {
			e[i].nh = get32(p + 4 + i * RTS_NOTIFY_ENTRY);
			e[i].value = get32(p + 8 + i * RTS_NOTIFY_ENTRY);
		}
		m->pairs.count = ok ? count : 0;
		m->count = m->pairs.count;
	} else if (n->subtype == RTS_NOTIFY_NH_NAMED) {
		auto *e = static_cast<notify_nh_oam_rec *>(rts_idl_alloc(sizeof(notify_nh_oam_rec) * count, &chain));
		ok = count == 0 || (e != nullptr && m->oam.ptr.set(e));
		for (uint32_t i = 0; ok && i < count; i++) {
			const uint8_t *s = p + 4 + i * RTS_NOTIFY_ENTRY;
			uint16_t klen;
			memcpy(&klen, s + 260, 2);
			e[i] = {};
			e[i].nh = get32(s);
			e[i].sid = get32(s + 264);
			e[i].oam_id = get32(s + 272);
			if (klen == 0 || klen > RTS_NOTIFY_NAME_MAX)
				continue;
			auto *k = static_cast<uint8_t *>(rts_idl_alloc(rts_plain::pad4(klen), &chain));
			ok = k != nullptr && e[i].key.ptr.set(k);
			if (ok) {
				memcpy(k, s + 4, klen);
				e[i].key.len = klen;
			}
		}
		m->oam.count = ok ? count : 0;
		m->count = m->oam.count;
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
