// Flow-collector configuration messages (types 58 to 61), their replies,
// and the notifications of topic 29 (see rtsock_collector.h).
#include "sys/netrtsock/cp/rtsock_collector.h"

#include "sys/net/if/if.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_COLLECTOR, "Collector", "flow-collector configuration");

struct cp_params cp_params[CP_NSLOTS];
struct cmt_marker cmt_marker[CP_NSLOTS];
struct fspec_params fspec_params[CP_NSLOTS];
struct patroot *icpmap_root, *ifsmap_root;

int rts_cp_params_listeners, rts_cp_fspec_listeners, rts_iif_cp_map_listeners, rts_iif_fspec_map_listeners;

namespace {

using rts_plain::req_scope;
using rts_plain::sm_request;

bool state_initialized;

rts_listener<rts_cp_params_listener_fn> rts_cp_params_reporters[RTS_MAX_LISTENERS];
rts_listener<rts_cp_fspec_listener_fn> rts_cp_fspec_reporters[RTS_MAX_LISTENERS];
rts_listener<rts_iif_cp_map_listener_fn> rts_iif_cp_map_reporters[RTS_MAX_LISTENERS];
rts_listener<rts_iif_fspec_map_listener_fn> rts_iif_fspec_map_reporters[RTS_MAX_LISTENERS];

// A text copied into its field: at most size - 1 characters, the rest zero.
void put_text(char *dst, const char *src, size_t size)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	memset(dst + n, 0, size - n);
}

bool empty(const char *s) { return s[0] == '\0'; }

void header(uint8_t *out, uint8_t version, uint8_t type, int op, uint32_t len, uint32_t seq, uint32_t hdrlen)
{
	rts_plain::sm_header(out, 0, version, type, (uint8_t)op, 0, len, seq, RTS_HDRLEN);
	le16enc(out + RTS_SM_HDRLEN_OFF, (uint16_t)hdrlen);
}

// The request, whole and flat (its following buffers gathered), with the
// checks every collector type starts with. The names of a copy are cut to
// their fields: nothing is read past the message.
struct cp_request {
	uint8_t *b = nullptr;   // M_COLLECTOR
	uint32_t len = 0;
	uint16_t hdrlen = 0;
	uint8_t version = 0, op = 0;
	uint32_t seq = 0;
	~cp_request() { free(b, M_COLLECTOR); }
};

int take(struct mbuf *m, uint8_t threshold, uint32_t min_len, cp_request *rq)
{
	sm_request h;
	if (int error = rts_plain::sm_take(m, threshold, min_len, &h))
		return error;
	rq->len = h.total;
	rq->hdrlen = h.hdrlen;
	rq->version = h.version;
	rq->op = h.op;
	rq->seq = h.seq;
	// Room for the fixed part even when an old sender's message is shorter.
	uint32_t size = max(rq->len, min_len);
	rq->b = static_cast<uint8_t *>(malloc(size, M_COLLECTOR, M_WAITOK | M_ZERO));
	if (rq->b == nullptr)
		return ENOMEM;
	m_copydata(m, 0, (int)rq->len, rq->b);
	return 0;
}

template <typename T> T fixed(const cp_request &rq)
{
	T t;
	memcpy(&t, rq.b, sizeof(t));
	return t;
}

// The entry list of a type-59 or 60 request, inside the message.
const uint8_t *entry_list(const cp_request &rq, uint32_t list_len)
{
	if (rq.hdrlen > rq.len || list_len > rq.len - rq.hdrlen)
		return nullptr;
	return rq.b + rq.hdrlen;
}

// The reply slot: a buffer of len built by put, or 55.
template <typename Put> int reply(uint32_t len, const char *who, struct mbuf **mp, Put put)
{
	struct mbuf *r = rts_getbuf((int)len, nullptr, 0);
	auto *b = static_cast<uint8_t *>(r != nullptr ? malloc(len, M_COLLECTOR, M_NOWAIT | M_ZERO) : nullptr);
	if (b == nullptr) {
		if (r != nullptr)
			m_freem(r);
		return ENOBUFS;
	}
	uint32_t n = put(b);
	if (n != len)
		log(LOG_ERR, "%s: length mismatch: len=%d, put=%d", who, (int)len, (int)n);
	m_copyback(r, 0, (int)min(n, len), b);
	free(b, M_COLLECTOR);
	*mp = r;
	return -1;
}

// The device named by name up to its first ".".
struct ifd_t *device_of(const char *name)
{
	char dev[CP_NAME_LEN];
	put_text(dev, name, sizeof(dev));
	if (char *dot = strchr(dev, '.'))
		*dot = '\0';
	return ifd_find(dev, (uint32_t)strlen(dev));
}

struct ifd_t *device_named(const char *name) { return ifd_find(name, (uint32_t)strnlen(name, CP_NAME_LEN)); }

PATNODE_TO_STRUCT(icpmap_of, struct icpmap_table, icpmap_patnode)
PATNODE_TO_STRUCT(ifsmap_of, struct ifsmap_table, ifsmap_patnode)

void ifsmap_key(uint8_t *key, const char *cp_name, const char *iif_name)
{
	memset(key, 0, CP_IFSMAP_KEYLEN);
	size_t a = strnlen(cp_name, CP_NAME_LEN - 1);
	size_t b = strnlen(iif_name, CP_NAME_LEN - 1);
	memcpy(key, cp_name, a);
	memcpy(key + a, iif_name, b);
}

// Collector parameters (type 58).
int params_marker(const cp_params_msg &msg, int op)
{
	if (msg.slot != CP_MARKER_SLOT)
		return EOPNOTSUPP;
	struct cmt_marker *mk = &cmt_marker[CP_MARKER_SLOT];
	switch (op) {
	case RTM_ADD:
		if (mk->in_use)
			return EEXIST;
		mk->in_use = 1;
		return rts_cp_params_attach(mk, CP_PUT_MARKER);
	case RTM_DELETE: {
		if (!mk->in_use)
			return EINVAL;
		int error = rts_cp_params_detach(mk, CP_PUT_MARKER);
		if (error == 0)
			mk->in_use = 0;
		return error;
	}
	default:
		return EOPNOTSUPP;
	}
}

int params_slot(const cp_request &rq, const cp_params_msg &msg, struct mbuf **mp)
{
	struct cp_params *p = &cp_params[msg.slot];
	switch (rq.op) {
	case RTM_ADD:
		if (p->in_use)
			return EEXIST;
		rts_set_cp_params(p, &msg);
		return rts_cp_params_attach(p, CP_PUT_PARAMS);
	case RTM_CHANGE: {
		if (!p->in_use)
			return EINVAL;
		rts_set_cp_params(p, &msg);
		int error = rts_cp_params_listeners > 0 ? rts_cp_params_report(RTM_CHANGE, p, CP_PUT_PARAMS) : 0;
		rts_cp_params_ifstate_change(p, CP_PUT_PARAMS);
		return error;
	}
	case RTM_DELETE: {
		if (!p->in_use)
			return EINVAL;
		int error = rts_cp_params_detach(p, CP_PUT_PARAMS);
		if (error == 0)
			p->in_use = 0;
		return error;
	}
	case RTM_GET:
		if (!p->in_use)
			return EINVAL;
		return reply(RTS_CP_PARAMS_LEN, "rts_cp_paramsmproc", mp,
		    [&](uint8_t *b) { return rts_cp_paramsmput(RTM_GET, rq.seq, p, CP_PUT_PARAMS, b); });
	default:
		return EOPNOTSUPP;
	}
}

// File formats (type 60): the entry list from the request.
int fspec_fill(struct fspec_params *f, const uint8_t *list, uint32_t list_len)
{
	auto *e = static_cast<uint8_t *>(list_len != 0 ? malloc(list_len, M_COLLECTOR, M_WAITOK | M_ZERO) : nullptr);
	if (list_len != 0 && e == nullptr)
		return ENOMEM;
	if (list_len != 0)
		memcpy(e, list, list_len);
	f->entries = e;
	f->num_entries = list_len / CP_FSPEC_ENTRY_LEN;
	return 0;
}

void fspec_empty(struct fspec_params *f)
{
	f->num_entries = 0;
	free(f->entries, M_COLLECTOR);
	f->entries = nullptr;
}

int fspec_proc(const cp_request &rq, struct mbuf **mp)
{
	auto msg = fixed<cp_fspec_msg>(rq);
	if (msg.slot >= CP_NSLOTS)
		return EINVAL;
	struct fspec_params *f = &fspec_params[msg.slot];
	const uint8_t *list = nullptr;
	if (rq.op == RTM_ADD || rq.op == RTM_CHANGE) {
		if ((list = entry_list(rq, msg.list_len)) == nullptr)
			return EMSGSIZE;
	}
	switch (rq.op) {
	case RTM_ADD: {
		if (f->in_use)
			return EEXIST;
		*f = {};
		if (int error = fspec_fill(f, list, msg.list_len))
			return error;
		f->slot = msg.slot;
		f->in_use = 1;
		int error = rts_cp_fspec_listeners > 0 ? rts_cp_fspec_report(RTM_ADD, f) : 0;
		rts_cp_fspec_ifstate_attach(f);
		return error;
	}
	case RTM_CHANGE: {
		if (!f->in_use)
			return EINVAL;
		fspec_empty(f);
		if (int error = fspec_fill(f, list, msg.list_len))
			return error;
		int error = rts_cp_fspec_listeners > 0 ? rts_cp_fspec_report(RTM_CHANGE, f) : 0;
		rts_cp_fspec_ifstate_change(f);
		return error;
	}
	case RTM_DELETE: {
		if (!f->in_use)
			return EINVAL;
		int error = rts_cp_fspec_listeners > 0 ? rts_cp_fspec_report(RTM_DELETE, f) : 0;
		rts_cp_fspec_ifstate_detach(f);
		if (error != 0)
			return error;
		fspec_empty(f);
		f->in_use = 0;
		return 0;
	}
	case RTM_GET:
		if (!f->in_use)
			return EINVAL;
		return reply(rts_cp_fspecmlen(f), "rts_cp_fspecmproc", mp,
		    [&](uint8_t *b) { return rts_cp_fspecmput(RTM_GET, rq.seq, f, b); });
	default:
		return EOPNOTSUPP;
	}
}

// Input-interface map (type 59).
int icpmap_entries(struct icpmap_table *t, const uint8_t *list, uint32_t n)
{
	auto *e = static_cast<struct cp_icpmap_entry *>(
	    n != 0 ? malloc(n * CP_ICPMAP_ENTRY_LEN, M_COLLECTOR, M_WAITOK | M_ZERO) : nullptr);
	if (n != 0 && e == nullptr)
		return ENOMEM;
	if (n != 0)
		memcpy(e, list, n * CP_ICPMAP_ENTRY_LEN);
	t->entries = e;
	t->num_entries = (uint16_t)n;
	return 0;
}

int icpmap_proc(const cp_request &rq, struct mbuf **mp)
{
	auto msg = fixed<cp_icpmap_msg>(rq);
	char mo_name[CP_NAME_LEN];
	put_text(mo_name, msg.mo_name, sizeof(mo_name));
	struct ifd_t *ifd = device_of(mo_name);
	if (rq.op == RTM_ADD && ifd == nullptr) {
		char dev[CP_NAME_LEN];
		put_text(dev, mo_name, sizeof(dev));
		if (char *dot = strchr(dev, '.'))
			*dot = '\0';
		log(LOG_ERR, "%s(): Rejecting iif->cpmap config request; ifd for (%s) doesnt exist\n",
		    "rts_iif_cp_mapmproc", dev);
		return ENOENT;
	}
	struct icpmap_table *t = nullptr;
	if (!empty(mo_name))
		t = icpmap_of(patricia_get(icpmap_root, CP_NAME_LEN, mo_name));
	switch (rq.op) {
	case RTM_ADD: {
		if (empty(mo_name))
			return EINVAL;
		// The entry count is bounded by the list the message holds (and by
		// the record's 16-bit count).
		if (msg.num_entries > 0xffff || msg.list_len != msg.num_entries * CP_ICPMAP_ENTRY_LEN)
			return EINVAL;
		const uint8_t *list = entry_list(rq, msg.list_len);
		if (list == nullptr)
			return EMSGSIZE;
		if (t != nullptr) {
			free(t->entries, M_COLLECTOR);
			t->entries = nullptr;
			t->num_entries = 0;
			if (int error = icpmap_entries(t, list, msg.num_entries))
				return error;
			if (strncmp(t->name2, msg.name2, CP_NAME_LEN - 1) != 0)
				put_text(t->name2, msg.name2, sizeof(t->name2));
			t->value = msg.value;
			int error = rts_iif_cp_map_listeners > 0 ? rts_iif_cp_map_report(RTM_CHANGE, t) : 0;
			rts_iif_cp_map_ifstate_change(t);
			return error;
		}
		t = static_cast<struct icpmap_table *>(malloc(sizeof(*t), M_COLLECTOR, M_WAITOK | M_ZERO));
		if (t == nullptr)
			return ENOMEM;
		if (icpmap_entries(t, list, msg.num_entries) != 0) {
			free(t, M_COLLECTOR);
			return ENOMEM;
		}
		memcpy(t->mo_name, mo_name, CP_NAME_LEN);
		t->pic = ifd->ifd_media.ifm_pic_slot;
		t->fpc = ifd->ifd_media.ifm_fpc_slot;
		put_text(t->name2, msg.name2, sizeof(t->name2));
		t->value = msg.value;
		patricia_node_init_length(&t->icpmap_patnode, CP_NAME_LEN);
		if (!patricia_add(icpmap_root, &t->icpmap_patnode))
			panic("Assertion %s (file %s, line %d) failed!",
			    "patricia_add(icpmap_root, &icpmap_table->icpmap_patnode)", __FILE__, __LINE__);
		int error = rts_iif_cp_map_listeners > 0 ? rts_iif_cp_map_report(RTM_ADD, t) : 0;
		rts_iif_cp_map_ifstate_attach(t);
		return error;
	}
	case RTM_DELETE: {
		if (empty(mo_name))
			return EINVAL;
		if (t == nullptr)
			return ENOENT;
		int error = rts_iif_cp_map_listeners > 0 ? rts_iif_cp_map_report(RTM_DELETE, t) : 0;
		rts_iif_cp_map_ifstate_detach(t);
		t->num_entries = 0;
		free(t->entries, M_COLLECTOR);
		if (!patricia_delete(icpmap_root, &t->icpmap_patnode))
			panic("Assertion %s (file %s, line %d) failed!",
			    "patricia_delete(icpmap_root, &icpmap_table->icpmap_patnode)", __FILE__, __LINE__);
		free(t, M_COLLECTOR);
		return error;
	}
	case RTM_GET:
	case RTM_GETNEXT: {
		if (empty(mo_name))
			t = icpmap_of(patricia_find_next(icpmap_root, nullptr));
		else if (rq.op == RTM_GETNEXT && t != nullptr)
			t = icpmap_of(patricia_find_next(icpmap_root, &t->icpmap_patnode));
		else if (rq.op == RTM_GETNEXT)
			t = nullptr;
		if (t == nullptr)
			return ENOENT;
		return reply(rts_iif_cp_mapmlen(t->num_entries), "rts_iif_cp_mapmproc", mp,
		    [&](uint8_t *b) { return rts_iif_cp_mapmput(rq.op, rq.seq, t, b); });
	}
	default:
		return EOPNOTSUPP;
	}
}

// File-spec map (type 61).
struct ifsmap_table *ifsmap_first_of(const char *cp_name)
{
	uint8_t key[CP_IFSMAP_KEYLEN];
	ifsmap_key(key, cp_name, "");
	size_t n = strnlen(cp_name, CP_NAME_LEN - 1);
	for (struct patnode *p = patricia_getnext(ifsmap_root, CP_IFSMAP_KEYLEN, key, true); p != nullptr;
	     p = patricia_find_next(ifsmap_root, p)) {
		struct ifsmap_table *t = ifsmap_of(p);
		if (memcmp(t->key, cp_name, n) != 0)
			return nullptr;
		if (strncmp(t->cp_name, cp_name, CP_NAME_LEN) == 0)
			return t;
	}
	return nullptr;
}

int ifsmap_proc(const cp_request &rq, struct mbuf **mp)
{
	auto msg = fixed<cp_ifsmap_msg>(rq);
	char cp_name[CP_NAME_LEN], iif_name[CP_NAME_LEN], fspec_name[CP_TEXT_LEN];
	put_text(cp_name, msg.cp_name, sizeof(cp_name));
	put_text(iif_name, msg.iif_name, sizeof(iif_name));
	put_text(fspec_name, msg.fspec_name, sizeof(fspec_name));
	struct ifd_t *ifd = device_named(cp_name);
	if (ifd == nullptr) {
		log(LOG_ERR, "%s(): Rejecting iif->fspec config request; ifd for %s doesnt exist\n",
		    "rts_iif_fspec_mapmproc", cp_name);
		return ENOENT;
	}
	uint8_t key[CP_IFSMAP_KEYLEN];
	ifsmap_key(key, cp_name, iif_name);
	struct ifsmap_table *t = ifsmap_of(patricia_get(ifsmap_root, CP_IFSMAP_KEYLEN, key));
	// Another collector's record may share the concatenated key.
	if (t != nullptr && (strcmp(t->cp_name, cp_name) != 0 || strcmp(t->iif_name, iif_name) != 0))
		t = nullptr;
	switch (rq.op) {
	case RTM_ADD: {
		if (empty(cp_name) || empty(iif_name) || empty(fspec_name))
			return EINVAL;
		if (t != nullptr) {
			memcpy(t->fspec_name, fspec_name, sizeof(fspec_name));
			t->value = msg.value;
			if (rts_iif_fspec_map_listeners > 0)
				(void)rts_iif_fspec_map_report(RTM_CHANGE, t);
			rts_iif_fspec_map_ifstate_change(t);
			return 0;
		}
		if (patricia_get(ifsmap_root, CP_IFSMAP_KEYLEN, key) != nullptr)
			return EEXIST;
		t = static_cast<struct ifsmap_table *>(malloc(sizeof(*t), M_COLLECTOR, M_WAITOK | M_ZERO));
		if (t == nullptr)
			return ENOMEM;
		memcpy(t->key, key, sizeof(key));
		memcpy(t->cp_name, cp_name, sizeof(cp_name));
		memcpy(t->iif_name, iif_name, sizeof(iif_name));
		memcpy(t->fspec_name, fspec_name, sizeof(fspec_name));
		t->pic = ifd->ifd_media.ifm_pic_slot;
		t->fpc = ifd->ifd_media.ifm_fpc_slot;
		t->value = msg.value;
		patricia_node_init_length(&t->ifsmap_patnode, CP_IFSMAP_KEYLEN);
		if (!patricia_add(ifsmap_root, &t->ifsmap_patnode))
			panic("Assertion %s (file %s, line %d) failed!",
			    "patricia_add(ifsmap_root, &ifsmap_table->ifsmap_patnode)", __FILE__, __LINE__);
		int error = rts_iif_fspec_map_listeners > 0 ? rts_iif_fspec_map_report(RTM_ADD, t) : 0;
		rts_iif_fspec_map_ifstate_attach(t);
		return error;
	}
	case RTM_DELETE: {
		if (empty(cp_name) || empty(iif_name) || empty(fspec_name))
			return EINVAL;
		if (t == nullptr)
			return ENOENT;
		int error = rts_iif_fspec_map_listeners > 0 ? rts_iif_fspec_map_report(RTM_DELETE, t) : 0;
		rts_iif_fspec_map_ifstate_detach(t);
		if (!patricia_delete(ifsmap_root, &t->ifsmap_patnode))
			panic("Assertion %s (file %s, line %d) failed!",
			    "patricia_delete(ifsmap_root, &iif_fspec_table->ifsmap_patnode)", __FILE__, __LINE__);
		free(t, M_COLLECTOR);
		return error;
	}
	case RTM_GET:
	case RTM_GETNEXT: {
		if (empty(cp_name))
			return EINVAL;
		if (rq.op == RTM_GETNEXT && empty(iif_name))
			return EINVAL;
		if (rq.op == RTM_GET && empty(iif_name))
			t = ifsmap_first_of(cp_name);
		else if (rq.op == RTM_GETNEXT)
			t = t != nullptr ? ifsmap_of(patricia_find_next(ifsmap_root, &t->ifsmap_patnode)) : nullptr;
		if (t == nullptr)
			return ENOENT;
		return reply(RTS_CP_IFSMAP_LEN, "rts_iif_fspec_mapmproc", mp,
		    [&](uint8_t *b) { return rts_iif_fspec_mapmput(rq.op, rq.seq, t, b); });
	}
	default:
		return EOPNOTSUPP;
	}
}

// Every handler: the checks, then the request frame.
template <typename Body>
int handle(struct mbuf *m, routecb_t *rtcb, uint8_t type, uint8_t threshold, uint32_t min_len, Body body)
{
	if (!state_initialized)
		rts_cp_init();
	cp_request rq;
	if (int error = take(m, threshold, min_len, &rq))
		return error;
	req_scope scope(rtcb, type, rq.op, nullptr);
	return body(rq);
}

} // namespace

void rts_cp_init(void)
{
	if (state_initialized)
		return;
	if (icpmap_root == nullptr && (icpmap_root = patricia_root_init(nullptr, false, CP_NAME_LEN, 0)) == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "icpmap_root", __FILE__, __LINE__);
	if (ifsmap_root == nullptr &&
	    (ifsmap_root = patricia_root_init(nullptr, false, CP_IFSMAP_KEYLEN, 0)) == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ifsmap_root", __FILE__, __LINE__);
	state_initialized = true;
}

int rts_set_cp_params(struct cp_params *p, const struct cp_params_msg *msg)
{
	for (int i = 0; i < 2; i++) {
		p->pair_word[i] = msg->pair_word[i];
		put_text(p->text_a[i], msg->text_a[i], CP_TEXT_LEN);
		put_text(p->text_b[i], msg->text_b[i], CP_TEXT_LEN);
		put_text(p->text_c[i], msg->text_c[i], CP_TEXT_LEN);
	}
	put_text(p->text_d, msg->text_d, CP_TEXT_LEN);
	p->word_e = msg->word_e;
	p->word_f = msg->word_f;
	put_text(p->text_g, msg->text_g, CP_TEXT_G_LEN);
	p->word_h = msg->word_h;
	p->word_i = msg->word_i;
	p->word_j = msg->word_j;
	p->slot = msg->slot;
	p->in_use = 1;
	return 0;
}

int rts_cp_params_attach(void *record, int kind)
{
	int error = rts_cp_params_listeners > 0 ? rts_cp_params_report(RTM_ADD, record, kind) : 0;
	rts_cp_params_ifstate_attach(record, kind);
	return error;
}

int rts_cp_params_detach(void *record, int kind)
{
	int error = rts_cp_params_listeners > 0 ? rts_cp_params_report(RTM_DELETE, record, kind) : 0;
	rts_cp_params_ifstate_detach(record, kind);
	return error;
}

int rts_cp_paramsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	return handle(m, rtcb, RTS_TYPE_CP_PARAMS, 100, RTS_CP_PARAMS_LEN, [&](const cp_request &rq) {
		auto msg = fixed<cp_params_msg>(rq);
		if (msg.slot >= CP_NSLOTS)
			return EINVAL;
		if (msg.marker != 0)
			return params_marker(msg, rq.op);
		return params_slot(rq, msg, mp);
	});
}

int rts_cp_fspecmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	return handle(m, rtcb, RTS_TYPE_CP_FSPEC, 99, RTS_CP_FSPEC_LEN,
	    [&](const cp_request &rq) { return fspec_proc(rq, mp); });
}

int rts_iif_cp_mapmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	return handle(m, rtcb, RTS_TYPE_CP_ICPMAP, 99, RTS_CP_ICPMAP_LEN,
	    [&](const cp_request &rq) { return icpmap_proc(rq, mp); });
}

int rts_iif_fspec_mapmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	return handle(m, rtcb, RTS_TYPE_CP_IFSMAP, 99, RTS_CP_IFSMAP_LEN,
	    [&](const cp_request &rq) { return ifsmap_proc(rq, mp); });
}

// Builders.
uint32_t rts_cp_paramsmput(int op, uint32_t seq, const void *record, int kind, uint8_t *out)
{
	cp_params_msg msg = {};
	header(msg.hdr, RTS_CP_PARAMS_VERSION, RTS_TYPE_CP_PARAMS, op, RTS_CP_PARAMS_LEN, seq, RTS_CP_PARAMS_LEN);
	if (kind == CP_PUT_MARKER) {
		msg.slot = static_cast<const struct cmt_marker *>(record)->marker;
		msg.marker = 1;
	} else if (kind == CP_PUT_PARAMS) {
		const auto *p = static_cast<const struct cp_params *>(record);
		msg.slot = p->slot;
		if (op != RTM_DELETE) {
			for (int i = 0; i < 2; i++) {
				msg.pair_word[i] = p->pair_word[i];
				put_text(msg.text_a[i], p->text_a[i], CP_TEXT_LEN);
				put_text(msg.text_b[i], p->text_b[i], CP_TEXT_LEN);
				put_text(msg.text_c[i], p->text_c[i], CP_TEXT_LEN);
			}
		}
		put_text(msg.text_d, p->text_d, CP_TEXT_LEN);
		msg.word_e = p->word_e;
		msg.word_f = p->word_f;
		put_text(msg.text_g, p->text_g, CP_TEXT_G_LEN);
		msg.word_h = p->word_h;
		msg.word_i = p->word_i;
		msg.word_j = p->word_j;
	} else {
		log(LOG_ERR, "FlowC/FlowA: Unknown config params type\n");
	}
	memcpy(out, &msg, sizeof(msg));
	return RTS_CP_PARAMS_LEN;
}

uint32_t rts_cp_fspecmlen(const struct fspec_params *slot)
{
	return slot != nullptr ? RTS_CP_FSPEC_LEN + CP_FSPEC_ENTRY_LEN * slot->num_entries : RTS_CP_FSPEC_LEN;
}

uint32_t rts_cp_fspecmput(int op, uint32_t seq, const struct fspec_params *slot, uint8_t *out)
{
	uint32_t len = rts_cp_fspecmlen(slot);
	cp_fspec_msg msg = {};
	header(msg.hdr, RTS_CP_VERSION, RTS_TYPE_CP_FSPEC, op, len, seq, RTS_CP_FSPEC_LEN);
	msg.slot = slot->slot;
	uint32_t bytes = CP_FSPEC_ENTRY_LEN * slot->num_entries;
	memset(out + RTS_CP_FSPEC_LEN, 0, bytes);
	if (op != RTM_DELETE && slot->entries != nullptr && bytes != 0) {
		msg.list_len = bytes;
		memcpy(out + RTS_CP_FSPEC_LEN, slot->entries, bytes);
	}
	memcpy(out, &msg, sizeof(msg));
	return len;
}

uint32_t rts_iif_cp_mapmput(int op, uint32_t seq, const struct icpmap_table *t, uint8_t *out)
{
	if (t == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "icpmap_table != NULL", __FILE__, __LINE__);
	uint32_t n = op == RTM_DELETE ? 0 : t->num_entries;
	uint32_t len = rts_iif_cp_mapmlen(n);
	cp_icpmap_msg msg = {};
	header(msg.hdr, RTS_CP_VERSION, RTS_TYPE_CP_ICPMAP, op, len, seq, RTS_CP_ICPMAP_LEN);
	msg.num_entries = n;
	msg.list_len = CP_ICPMAP_ENTRY_LEN * n;
	put_text(msg.mo_name, t->mo_name, CP_NAME_LEN);
	put_text(msg.name2, t->name2, CP_NAME_LEN);
	msg.value = t->value;
	memcpy(out, &msg, sizeof(msg));
	if (n != 0)
		memcpy(out + RTS_CP_ICPMAP_LEN, t->entries, CP_ICPMAP_ENTRY_LEN * n);
	return len;
}

uint32_t rts_iif_fspec_mapmput(int op, uint32_t seq, const struct ifsmap_table *t, uint8_t *out)
{
	cp_ifsmap_msg msg = {};
	header(msg.hdr, RTS_CP_VERSION, RTS_TYPE_CP_IFSMAP, op, RTS_CP_IFSMAP_LEN, seq, RTS_CP_IFSMAP_LEN);
	msg.value = t->value;
	put_text(msg.cp_name, t->cp_name, CP_NAME_LEN);
	put_text(msg.iif_name, t->iif_name, CP_NAME_LEN);
	put_text(msg.fspec_name, t->fspec_name, CP_TEXT_LEN);
	memcpy(out, &msg, sizeof(msg));
	return RTS_CP_IFSMAP_LEN;
}

// Listeners and reports.
namespace {

template <typename Fn, typename... A> int report(rts_listener<Fn> *t, int count, A... a)
{
	for (int i = 0; i < count; i++)
		if (int r = t[i].cb(t[i].arg, a...))
			return r;
	return 0;
}

// A socket reporter's delivery: the message built by put into a buffer of
// len, to the subscribers that take it; a shortage becomes a gap.
template <typename Put>
void deliver(struct rts_topic_list *list, uint8_t type, uint32_t len, const char *who, const char *fmt, Put put)
{
	if (list == nullptr || LIST_EMPTY(list))
		return;
	if (!rts_topic_someone_takes(list, 0, type, LR_ANY))
		return;
	// Subscribers take plain messages only: a longer report is a gap.
	if (len > RTS_MAX_PLAIN_LEN && !rts_msg_supports_input_noncontig(type)) {
		log(LOG_ERR, "%s(): report of %u bytes is longer than a message\n", who, (unsigned)len);
		rts_bumpseq(list, 0, type);
		return;
	}
	struct mbuf *m = rts_getbuf((int)len, nullptr, 0);
	auto *b = static_cast<uint8_t *>(m != nullptr ? malloc(len, M_COLLECTOR, M_NOWAIT | M_ZERO) : nullptr);
	if (b == nullptr) {
		if (m != nullptr)
			m_freem(m);
		rts_bumpseq(list, 0, type);
		return;
	}
	uint32_t n = put(b);
	if (n != len)
		panic(fmt, who, (int)len, (int)n);
	m_copyback(m, 0, (int)len, b);
	free(b, M_COLLECTOR);
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
}

int rts_cp_params_reporter(void *arg, int op, const void *record, int kind)
{
	deliver(static_cast<struct rts_topic_list *>(arg), RTS_TYPE_CP_PARAMS, RTS_CP_PARAMS_LEN,
	    "rts_cp_params_reporter", "%s(): length mismatch", [&](uint8_t *b) {
		    return rts_cp_paramsmput(op, 0, record, kind, b);
	    });
	return 0;
}

int rts_cp_fspec_reporter(void *arg, int op, const struct fspec_params *f)
{
	// A deletion notice carries no entries but keeps the length of the slot.
	deliver(static_cast<struct rts_topic_list *>(arg), RTS_TYPE_CP_FSPEC, rts_cp_fspecmlen(f),
	    "rts_cp_fspec_reporter", "%s(): length mismatch len=%d:put=%d",
	    [&](uint8_t *b) { return rts_cp_fspecmput(op, 0, f, b); });
	return 0;
}

int rts_iif_cp_map_reporter(void *arg, int op, const struct icpmap_table *t)
{
	deliver(static_cast<struct rts_topic_list *>(arg), RTS_TYPE_CP_ICPMAP,
	    rts_iif_cp_mapmlen(op == RTM_DELETE ? 0 : t->num_entries), "rts_iif_cp_map_reporter",
	    "%s(): length mismatch len=%d:put=%d", [&](uint8_t *b) { return rts_iif_cp_mapmput(op, 0, t, b); });
	return 0;
}

int rts_iif_fspec_map_reporter(void *arg, int op, const struct ifsmap_table *t)
{
	deliver(static_cast<struct rts_topic_list *>(arg), RTS_TYPE_CP_IFSMAP, RTS_CP_IFSMAP_LEN,
	    "rts_iif_fspec_map_reporter", "%s(): length mismatch len=%d, put=%d",
	    [&](uint8_t *b) { return rts_iif_fspec_mapmput(op, 0, t, b); });
	return 0;
}

int topic_cp_config_register(int unregister, struct rts_topic_list *list)
{
	return rts_cp_config_register(unregister, nullptr, list);
}

void rts_cp_msg_init(void *)
{
	rts_msgproc_register(RTS_TYPE_CP_PARAMS, rts_cp_paramsmproc);
	rts_msgproc_register(RTS_TYPE_CP_ICPMAP, rts_iif_cp_mapmproc);
	rts_msgproc_register(RTS_TYPE_CP_FSPEC, rts_cp_fspecmproc);
	rts_msgproc_register(RTS_TYPE_CP_IFSMAP, rts_iif_fspec_mapmproc);
	rts_topic_register[RTS_TOPIC_CP_CFG] = topic_cp_config_register;
}

} // namespace

SYSINIT(rts_cp_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_cp_msg_init, nullptr);

int rts_cp_params_register(int remove, rts_cp_params_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_cp_params_reporters, &rts_cp_params_listeners, remove, cb, arg);
}
int rts_cp_fspec_register(int remove, rts_cp_fspec_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_cp_fspec_reporters, &rts_cp_fspec_listeners, remove, cb, arg);
}
int rts_iif_cp_map_register(int remove, rts_iif_cp_map_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_iif_cp_map_reporters, &rts_iif_cp_map_listeners, remove, cb, arg);
}
int rts_iif_fspec_map_register(int remove, rts_iif_fspec_map_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_iif_fspec_map_reporters, &rts_iif_fspec_map_listeners, remove, cb, arg);
}

int rts_cp_params_report(int op, const void *record, int kind)
{
	return report(rts_cp_params_reporters, rts_cp_params_listeners, op, record, kind);
}
int rts_cp_fspec_report(int op, const struct fspec_params *slot)
{
	return report(rts_cp_fspec_reporters, rts_cp_fspec_listeners, op, slot);
}
int rts_iif_cp_map_report(int op, const struct icpmap_table *t)
{
	return report(rts_iif_cp_map_reporters, rts_iif_cp_map_listeners, op, t);
}
int rts_iif_fspec_map_report(int op, const struct ifsmap_table *t)
{
	return report(rts_iif_fspec_map_reporters, rts_iif_fspec_map_listeners, op, t);
}

int rts_cp_config_register(int remove, void *, struct rts_topic_list *list)
{
	if (!rts_cp_params_register(remove, rts_cp_params_reporter, list))
		return 0;
	if (!rts_cp_fspec_register(remove, rts_cp_fspec_reporter, list))
		return 0;
	if (!rts_iif_cp_map_register(remove, rts_iif_cp_map_reporter, list))
		return 0;
	if (!rts_iif_fspec_map_register(remove, rts_iif_fspec_map_reporter, list))
		return 0;
	return 1;
}
