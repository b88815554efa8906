// Analyzer requests on the routing socket (type 88, and its plain form
// during an upgrade), the message that answers them and notifies
// subscribers, and ifstate type 45 (see rtsock_analyzer.h).
#include "sys/netrtsock/bridge/rtsock_analyzer.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/analyzer.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/analyzer.h"
#include "sys/netrtsock/bridge/rtsock_vlan.h"
#include "sys/netbridge/vlan.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

static_assert(sizeof(analyzer_msg_rec) == RTS_ANALYZER_RECSIZE);
static_assert(offsetof(analyzer_msg_rec, anm_index) == 40 && offsetof(analyzer_msg_rec, anm_name) == 56 &&
    offsetof(analyzer_msg_rec, anm_ingr_ifls) == 64 && offsetof(analyzer_msg_rec, anm_output_nh) == 80 &&
    offsetof(analyzer_msg_rec, anm_u16_list_a) == 88 && offsetof(analyzer_msg_rec, anm_ingr_nh) == 104 &&
    offsetof(analyzer_msg_rec, anm_aux32) == 120 && offsetof(analyzer_msg_rec, anm_output_alt) == 124);

struct analyzer_pfe_source analyzer_pfe_source;

namespace {

// What a delete message and the engines' delete need once the analyzer
// is gone.
struct analyzer_copy {
	char name[ANALYZER_NAME_LEN];
	uint16_t index;
	uint32_t flags;
	uint32_t value120;
	uint16_t value16;
	uint8_t value8;
	uint32_t ingress_nh, egress_nh, output_nh;
	uint32_t output_ifl;
	uint16_t output_vlan;
	uint16_t list1_len, list2_len;
	uint16_t *list1, *list2;
};

struct rts_analyzer_ifstate {
	struct rts_ifstate ifs;
	union rts_client_mask ackmask;
	// the flags handle: a summary word, then one client mask per change bit
	uint32_t summary;
	union rts_client_mask masks[ANALYZER_N_CHANGE_MASKS];
	struct rts_substruct_head subs;
	struct analyzer_copy *del;
};
static_assert(offsetof(rts_analyzer_ifstate, masks) - offsetof(rts_analyzer_ifstate, summary) ==
    offsetof(rts_ifstate_flags_handle, masks));

rts_listener<rts_analyzer_listener_fn> analyzer_listeners[RTS_MAX_LISTENERS];
int rts_analistener_cnt;

rts_analyzer_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_analyzer_ifstate *>(ifs); }

struct analyzer *analyzer_of_field(struct rts_ifstate **field)
{
	return field ? reinterpret_cast<struct analyzer *>(
			   reinterpret_cast<char *>(field) - offsetof(struct analyzer, analyzer_ifstate))
		     : nullptr;
}

uint32_t name_count(const char *name) { return (uint32_t)strnlen(name, ANALYZER_NAME_LEN - 2) + 1; }

// The unit list of an input next hop and its list's index.
const struct iflist *input_list(uint32_t nh_index)
{
	if (nh_index == 0)
		return nullptr;
	auto *nh = static_cast<const struct rnh_t *>(nhid_lookup_idx(nh_index));
	return nh != nullptr ? rnh_iflt_list(nh) : nullptr;
}

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

analyzer_msg_rec *new_msg(int op, uint32_t seq, struct mbuf **chain)
{
	auto *m = static_cast<analyzer_msg_rec *>(
	    rts_msg_new_hdr(chain, RTS_TYPE_ANALYZER, RTS_ANALYZER_VERSION, RTS_ANALYZER_RECSIZE, (uint8_t)op, seq));
	if (m != nullptr)
		m->anm_hdr.sender = 0;
	return m;
}

bool put_name(analyzer_msg_rec *m, const char *name, struct mbuf **chain)
{
	const uint32_t n = name_count(name);
	auto *p = static_cast<char *>(rts_idl_alloc(round4(n), chain));
	if (p == nullptr || !m->anm_name.ptr.set(reinterpret_cast<uint8_t *>(p)))
		return false;
	memset(p, 0, round4(n));
	memcpy(p, name, n - 1);
	m->anm_name.len = n;
	return true;
}

template <typename T, typename A> bool put_array(A *a, const T *values, uint32_t n, struct mbuf **chain)
{
	if (n == 0 || values == nullptr)
		return true;
	static_assert(sizeof(*a->ptr.get()) == sizeof(T));
	auto *p = static_cast<decltype(a->ptr.get())>(rts_idl_alloc(round4(n * (uint32_t)sizeof(T)), chain));
	if (p == nullptr || !a->ptr.set(p))
		return false;
	memcpy(p, values, n * sizeof(T));
	a->count = n;
	return true;
}

int rts_analyzerdelmput(const struct analyzer_copy *c, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	analyzer_msg_rec *m = new_msg(RTM_DELETE, 0, &chain);
	if (m == nullptr)
		return ENOBUFS;
	m->anm_hdr.msglen = rts_analyzerdelmlen(c->name);
	m->anm_index = c->index;
	if (!put_name(m, c->name, &chain)) {
		m_freem(chain);
		return ENOBUFS;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_analyzer_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	struct mbuf *chain = nullptr;
	int error = rts_analyzer_ifstate_mput(ifs, op, 0, &chain);
	if (error != 0)
		return error == ENOENT ? EINVAL : error;
	return chain != nullptr ? rts_inputifstate_idl(chain, ifs, rtcb) : IFS_ASYNC_NOTHING;
}

void copy_free(struct analyzer_copy *c)
{
	free(c->list1, M_IFSTATE);
	free(c->list2, M_IFSTATE);
	free(c, M_IFSTATE);
}

void rts_analyzer_ifstate_free(struct rts_ifstate *ifs)
{
	rts_analyzer_ifstate *r = rec_of(ifs);
	rts_ifstate_substruct_release(&r->subs, 1, IFS_TYPE_ANALYZER);
	if (struct analyzer_copy *c = r->del) {
		analyzer_remove_table_entry(c->index);
		copy_free(c);
	}
	ifs_mask_release(IFS_TYPE_ANALYZER, &r->ackmask);
	for (auto &mask : r->masks)
		ifs_mask_release(IFS_TYPE_ANALYZER, &mask);
	free(r, M_IFSTATE);
}

// The name, index, flags, values, next hops, output unit and VLAN, the
// list lengths and the lists' addresses.
struct __attribute__((packed)) analyzer_info {
	char name[ANALYZER_NAME_LEN];
	uint8_t spare;
	uint16_t index;
	uint32_t flags;
	uint32_t value120;
	uint16_t value16;
	uint8_t value8;
	uint8_t spare2;
	uint32_t ingress_nh, egress_nh, output_nh;
	uint32_t output_ifl;
	uint16_t output_vlan;
	uint16_t list1_len, list2_len;
	uint16_t spare3;
	uint64_t list1, list2;
};
static_assert(sizeof(analyzer_info) == 184);

int rts_analyzer_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return (int)sizeof(analyzer_info);
	analyzer_info out;
	memset(&out, 0, sizeof(out));
	const struct analyzer *a = analyzer_of_field(field);
	const struct analyzer_copy *c = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident))->del;
	if (a != nullptr) {
		memcpy(out.name, a->analyzer_name, ANALYZER_NAME_LEN);
		out.index = a->analyzer_index;
		out.flags = a->analyzer_flags;
		out.value120 = a->analyzer_value120;
		out.value16 = a->analyzer_value16;
		out.value8 = a->analyzer_value8;
		out.ingress_nh = a->analyzer_ingress_nh;
		out.egress_nh = a->analyzer_egress_nh;
		out.output_nh = a->analyzer_output_nh;
		out.output_ifl = a->analyzer_output_ifl;
		out.output_vlan = a->analyzer_output_vlan;
		out.list1_len = a->analyzer_vlan_list1_len;
		out.list2_len = a->analyzer_vlan_list2_len;
		out.list1 = (uint64_t)(uintptr_t)a->analyzer_vlan_list1;
		out.list2 = (uint64_t)(uintptr_t)a->analyzer_vlan_list2;
	} else if (c != nullptr) {
		memcpy(out.name, c->name, ANALYZER_NAME_LEN);
		out.index = c->index;
		out.flags = c->flags;
		out.value120 = c->value120;
		out.value16 = c->value16;
		out.value8 = c->value8;
		out.ingress_nh = c->ingress_nh;
		out.egress_nh = c->egress_nh;
		out.output_nh = c->output_nh;
		out.output_ifl = c->output_ifl;
		out.output_vlan = c->output_vlan;
		out.list1_len = c->list1_len;
		out.list2_len = c->list2_len;
	}
	memcpy(buffer, &out, sizeof(out));
	return (int)sizeof(out);
}

void *rts_analyzer_get_handle(struct rts_ifstate *ifs, int which)
{
	rts_analyzer_ifstate *r = rec_of(ifs);
	return rts_ifstate_part({ reinterpret_cast<struct rts_ifstate_flags_handle *>(&r->summary), &r->subs,
				    &r->ackmask, nullptr },
	    ifs, which);
}

void rts_analyzer_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	const struct analyzer *a = analyzer_of_field(ifs->rts_ifs_ptr);
	const struct analyzer_copy *c = rec_of(ifs)->del;
	if (a != nullptr)
		snprintf(buf, (size_t)len,
		    "%s: Analyzer name %s, Analyzer index %u\nInput Ingress NH %u, Input Egress NH %u, Output NH %u\n"
		    "Vlan Index %u\n",
		    tag, a->analyzer_name, a->analyzer_index, a->analyzer_ingress_nh, a->analyzer_egress_nh,
		    a->analyzer_output_nh, a->analyzer_output_vlan);
	else
		snprintf(buf, (size_t)len, "%s: Analyzer name %s, Analyzer index %u\n", tag, c ? c->name : "",
		    c ? (unsigned)c->index : 0u);
}

struct rts_ifstate *interesting(struct rts_ifstate_client *client, void *ifs)
{
	return ifs != nullptr ? rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ifs), 1)
			      : nullptr;
}

struct rts_ifstate *nh_parent(struct rts_ifstate_client *client, uint32_t index)
{
	struct rnh_t *nh = index != 0 ? rnh_lookup_check(index) : nullptr;
	return nh != nullptr ? interesting(client, nh->rnh_ifstate) : nullptr;
}

struct rts_ifstate *vlan_parent(struct rts_ifstate_client *client, uint16_t index)
{
	struct vlan_entry *ve = index != 0 ? vlan_lookup(index) : nullptr;
	return ve != nullptr ? interesting(client, ve->ve_ifstate) : nullptr;
}

// After its three next hops and every VLAN it names.
struct rts_ifstate *rts_analyzer_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	const struct analyzer *a = analyzer_of_field(field);
	if (a == nullptr)
		return nullptr;
	const uint32_t nhs[] = { a->analyzer_ingress_nh, a->analyzer_egress_nh, a->analyzer_output_nh };
	for (uint32_t nh : nhs)
		if (struct rts_ifstate *p = nh_parent(client, nh))
			return p;
	if (struct rts_ifstate *p = vlan_parent(client, a->analyzer_output_vlan))
		return p;
	const struct {
		const uint16_t *list;
		uint16_t len;
	} lists[] = { { a->analyzer_vlan_list1, a->analyzer_vlan_list1_len },
		{ a->analyzer_vlan_list2, a->analyzer_vlan_list2_len } };
	for (const auto &l : lists)
		for (uint32_t i = 0; l.list != nullptr && i < l.len / 2u; i++)
			if (struct rts_ifstate *p = vlan_parent(client, l.list[i]))
				return p;
	return nullptr;
}

const struct rts_ifstate_methods rts_analyzer_methods = { rts_analyzer_asyncmsg, rts_analyzer_get_parent, nullptr,
	rts_analyzer_ifstate_free, rts_analyzer_ifstate_info, nullptr, rts_analyzer_get_handle, rts_analyzer_log, nullptr };

int topic_analyzer_register(int unregister, struct rts_topic_list *list)
{
	return rts_analyzerregister(unregister, rts_analyzerreporter_fnt, list);
}

// The engines' view of a live analyzer or of a deleted one's copy.
bool pfe_live(const struct rts_ifstate *ifs, struct analyzer_pfe_view *v)
{
	const struct analyzer *a = analyzer_of_field(ifs->rts_ifs_ptr);
	if (a == nullptr)
		return false;
	*v = { a->analyzer_index, a->analyzer_flags, a->analyzer_ingress_nh, a->analyzer_egress_nh,
		a->analyzer_output_nh, a->analyzer_output_vlan, a->analyzer_value16, a->analyzer_value8,
		a->analyzer_value120, a->analyzer_vlan_list1_len, a->analyzer_vlan_list2_len, a->analyzer_vlan_list1,
		a->analyzer_vlan_list2 };
	return true;
}

bool pfe_deleted(const struct rts_ifstate *ifs, struct analyzer_pfe_view *v)
{
	const struct analyzer_copy *c = rec_of(const_cast<struct rts_ifstate *>(ifs))->del;
	if (c == nullptr)
		return false;
	*v = { c->index, c->flags, c->ingress_nh, c->egress_nh, c->output_nh, c->output_vlan, c->value16, c->value8,
		c->value120, c->list1_len, c->list2_len, c->list1, c->list2 };
	return true;
}

// A name of at most 128 bytes, NUL-terminated within them: the count's
// low byte says how many bytes are given.
bool take_name(const idl_bytes &b, char out[ANALYZER_NAME_LEN])
{
	memset(out, 0, ANALYZER_NAME_LEN);
	uint32_t n = b.len & 0xff;
	if (n == 0)
		return true;
	const uint8_t *p = b.ptr.get();
	if (p == nullptr || b.len < n)
		return false;
	if (n > ANALYZER_NAME_LEN - 1)
		n = ANALYZER_NAME_LEN - 1;
	memcpy(out, p, n);
	return true;
}

template <typename A> bool array_ok(const A &a, uint32_t max)
{
	return a.count == 0 || (a.ptr.get() != nullptr && a.count <= max);
}

} // namespace

int rts_analyzer_ifstate_mput(struct rts_ifstate *ifs, int op, int, struct mbuf **list)
{
	if (op == RTM_DELETE)
		return rec_of(ifs)->del != nullptr ? rts_analyzerdelmput(rec_of(ifs)->del, list) : 0;
	const struct analyzer *a = analyzer_of_field(ifs->rts_ifs_ptr);
	return a != nullptr ? rts_analyzermput(op, 0, a, list) : ENOENT;
}

uint32_t rts_analyzerdelmlen(const char *name) { return RTS_ANALYZER_LENBASE + (name_count(name) & ~3u); }

uint32_t rts_analyzermlen(const struct analyzer *a)
{
	uint32_t n = rts_analyzerdelmlen(a->analyzer_name);
	const uint32_t nhs[] = { a->analyzer_ingress_nh, a->analyzer_egress_nh };
	for (uint32_t nh : nhs)
		if (const struct iflist *l = input_list(nh))
			n += 4u * l->count;
	return n + round4(a->analyzer_vlan_list1_len) + round4(a->analyzer_vlan_list2_len);
}

int rts_analyzermput(int op, uint32_t seq, const struct analyzer *a, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	analyzer_msg_rec *m = new_msg(op, seq, &chain);
	if (m == nullptr)
		return ENOBUFS;
	m->anm_hdr.msglen = rts_analyzermlen(a);
	m->anm_index = a->analyzer_index;
	m->anm_flags = a->analyzer_flags;
	m->anm_aux32 = a->analyzer_value120;
	m->anm_aux16 = a->analyzer_value16;
	m->anm_aux8 = a->analyzer_value8;
	m->anm_output_nh.index = a->analyzer_output_nh;
	m->anm_vlan_index = a->analyzer_output_vlan;
	m->anm_ingr_nh.index = a->analyzer_ingress_nh;
	m->anm_egr_nh.index = a->analyzer_egress_nh;
	m->anm_output_alt = a->analyzer_output_ifl;
	bool ok = put_name(m, a->analyzer_name, &chain);
	if (const struct iflist *l = input_list(a->analyzer_ingress_nh)) {
		ok = ok && put_array(&m->anm_ingr_ifls, l->members, l->count, &chain);
		m->anm_ingr_ifle_index = l->index;
	}
	if (const struct iflist *l = input_list(a->analyzer_egress_nh)) {
		ok = ok && put_array(&m->anm_egr_ifls, l->members, l->count, &chain);
		m->anm_egr_ifle_index = l->index;
	}
	ok = ok && put_array(&m->anm_u16_list_a, a->analyzer_vlan_list1, a->analyzer_vlan_list1_len / 2u, &chain) &&
	    put_array(&m->anm_u16_list_b, a->analyzer_vlan_list2, a->analyzer_vlan_list2_len / 2u, &chain);
	if (!ok) {
		m_freem(chain);
		return ENOBUFS;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_analyzermproc(void *member, struct mbuf **replies, routecb_t *)
{
	auto *m = static_cast<analyzer_msg_rec *>(member);
	const int op = m->anm_hdr.op;
	struct analyzer_request req;
	memset(&req, 0, sizeof(req));
	// Lists as the table keeps them: 16-bit byte lengths; an input list
	// no longer than the cluster it is copied through.
	constexpr uint32_t UNITS_MAX = ANALYZER_LIST_MAX_BYTES / 4, VLANS_MAX = 0xFFFF / 2;
	if (!take_name(m->anm_name, req.name) || !array_ok(m->anm_ingr_ifls, UNITS_MAX) ||
	    !array_ok(m->anm_egr_ifls, UNITS_MAX) || !array_ok(m->anm_u16_list_a, VLANS_MAX) ||
	    !array_ok(m->anm_u16_list_b, VLANS_MAX))
		return EINVAL;
	req.type = m->anm_hdr.type;
	req.hdr_flags = m->anm_hdr.flags;
	req.msglen = m->anm_hdr.msglen;
	req.index = m->anm_index;
	req.flags = m->anm_flags;
	req.change_mask = m->anm_change_mask;
	req.value120 = m->anm_aux32;
	req.value16 = m->anm_aux16;
	req.value8 = m->anm_aux8;
	req.ingress_ifls = reinterpret_cast<const uint32_t *>(m->anm_ingr_ifls.ptr.get());
	req.ingress_len = 4 * m->anm_ingr_ifls.count;
	req.egress_ifls = reinterpret_cast<const uint32_t *>(m->anm_egr_ifls.ptr.get());
	req.egress_len = 4 * m->anm_egr_ifls.count;
	req.output_nh = m->anm_output_nh.index;
	req.output_ifl = m->anm_output_alt;
	req.output_vlan = m->anm_vlan_index;
	req.vlan_list1 = m->anm_u16_list_a.ptr.get();
	req.vlan_list1_len = (uint16_t)(2 * m->anm_u16_list_a.count);
	req.vlan_list2 = m->anm_u16_list_b.ptr.get();
	req.vlan_list2_len = (uint16_t)(2 * m->anm_u16_list_b.count);
	req.ingress_nh = m->anm_ingr_nh.index;
	req.ingress_iflt = m->anm_ingr_ifle_index;
	req.egress_nh = m->anm_egr_nh.index;
	req.egress_iflt = m->anm_egr_ifle_index;
	struct analyzer *a = nullptr;
	int error;
	switch (op) {
	case RTM_ADD:
	case RTM_ADDGET:
		if (req.name[0] == 0)
			return EINVAL;
		error = analyzer_add_req(&req, &a);
		break;
	case RTM_CHANGE:
	case RTM_CHANGEGET:
		error = analyzer_change_req(&req, &a);
		break;
	case RTM_DELETE:
		return analyzer_delete_req(&req);
	case RTM_GET:
		error = analyzer_get_req(&req, &a);
		break;
	case RTM_GETNEXT:
		error = analyzer_getnext_req(&req, &a);
		break;
	default:
		return EOPNOTSUPP;
	}
	if (error != 0 || op == RTM_ADD || op == RTM_CHANGE)
		return error;
	if (a == nullptr)
		return ENOENT;
	return rts_analyzermput(RTM_GET, m->anm_hdr.seq, a, replies);
}

int rts_analyzermproc_non_idl(struct mbuf *m, struct mbuf **replies, routecb_t *rtcb)
{
	// Only older daemons during an upgrade speak the plain form.
	if (qzv_issu_state < 64 || qzv_issu_state > 191)
		return 0;
	const int total = m_length(m, nullptr);
	struct rts_analyzer_plain p;
	if (total < (int)sizeof(p))
		return EMSGSIZE;
	m_copydata(m, 0, (int)sizeof(p), reinterpret_cast<char *>(&p));
	const uint8_t op = p.hdr[RTS_HDR_OP];
	if (op == RTM_ADD)
		return EINVAL;
	if (op != RTM_CHANGE && op != RTM_DELETE)
		return EOPNOTSUPP;
	// The parts must lie inside the message: their padded sum is taken
	// whole, so that large lengths cannot wrap past the check.
	const uint32_t var = le16dec(p.hdr + RTS_PLAIN_VAROFF);
	const uint32_t lens[5] = { p.name_len, p.ingress_len, p.egress_len, p.list1_len, p.list2_len };
	uint32_t need = var;
	for (uint32_t l : lens)
		need += round4(l);
	if (var < sizeof(p) || need > (uint32_t)total)
		return EMSGSIZE;
	struct mbuf *chain = nullptr;
	analyzer_msg_rec *v = new_msg(op, le32dec(p.hdr + RTS_HDR_SEQ), &chain);
	if (v == nullptr)
		return ENOBUFS;
	v->anm_hdr.version = p.hdr[RTS_HDR_VERSION];
	v->anm_hdr.flags = p.hdr[RTS_HDR_FLAGS];
	v->anm_hdr.msglen = (uint32_t)total;
	v->anm_index = p.index;
	v->anm_flags = p.flags;
	v->anm_change_mask = p.change_mask;
	v->anm_aux16 = p.value16;
	v->anm_aux8 = p.value8;
	v->anm_output_nh.index = p.output_nh;
	v->anm_vlan_index = p.output_vlan;
	v->anm_ingr_nh.index = p.ingress_nh;
	v->anm_ingr_ifle_index = p.ingress_iflt;
	v->anm_egr_nh.index = p.egress_nh;
	v->anm_egr_ifle_index = p.egress_iflt;
	v->anm_output_alt = p.output_ifl;
	// each part copied out of the message into the converted one
	auto part = [&](uint32_t at, uint32_t len) -> void * {
		if (len == 0)
			return nullptr;
		void *q = rts_idl_alloc(round4(len), &chain);
		if (q != nullptr) {
			memset(q, 0, round4(len));
			m_copydata(m, (int)at, (int)len, static_cast<char *>(q));
		}
		return q;
	};
	bool ok = true;
	uint32_t at = var;
	if (p.name_len != 0) {
		// cut to what the table keeps, and always ended
		const uint32_t n = p.name_len < ANALYZER_NAME_LEN - 1 ? p.name_len : ANALYZER_NAME_LEN - 1;
		auto *q = static_cast<uint8_t *>(rts_idl_alloc(round4(n + 1), &chain));
		ok = q != nullptr && v->anm_name.ptr.set(q);
		if (ok) {
			memset(q, 0, round4(n + 1));
			m_copydata(m, (int)at, (int)n, reinterpret_cast<char *>(q));
			v->anm_name.len = (uint32_t)strnlen(reinterpret_cast<char *>(q), n) + 1;
		}
	}
	at += round4(p.name_len);
	struct {
		idl_list<ifl_idx_rec> *units;
		uint32_t len;
	} units[2] = { { &v->anm_ingr_ifls, p.ingress_len }, { &v->anm_egr_ifls, p.egress_len } };
	for (auto &u : units) {
		if (ok && u.len / 4 != 0) {
			auto *q = static_cast<ifl_idx_rec *>(part(at, u.len / 4 * 4));
			ok = q != nullptr && u.units->ptr.set(q);
			u.units->count = u.len / 4;
		}
		at += round4(u.len);
	}
	struct {
		idl_list<uint16_t> *vlans;
		uint32_t len;
	} vlans[2] = { { &v->anm_u16_list_a, p.list1_len }, { &v->anm_u16_list_b, p.list2_len } };
	for (auto &l : vlans) {
		if (ok && l.len / 2 != 0) {
			auto *q = static_cast<uint16_t *>(part(at, l.len / 2 * 2));
			ok = q != nullptr && l.vlans->ptr.set(q);
			l.vlans->count = l.len / 2;
		}
		at += round4(l.len);
	}
	if (!ok) {
		m_freem(chain);
		return ENOBUFS;
	}
	int error = rts_analyzermproc(v, replies, rtcb);
	m_freem(chain);
	return error;
}

int rts_analyzerregister(int unregister, rts_analyzer_listener_fn *cb, void *arg)
{
	return rts_listener_register(analyzer_listeners, &rts_analistener_cnt, unregister, cb, arg);
}

// Any operation goes to the listeners, as they asked for it.
void rts_analyzerreport(int op, struct analyzer *a)
{
	for (int i = 0; i < rts_analistener_cnt; i++)
		analyzer_listeners[i].cb(analyzer_listeners[i].arg, op, a);
}

void rts_analyzerreporter_fnt(void *arg, int op, struct analyzer *a)
{
	rts_topic_report(arg, RTS_TYPE_ANALYZER, RTS_TOPIC_NONE, op, a, rts_analyzermput, nullptr);
}

void rts_analyzer_ifstate_attach(struct analyzer *a)
{
	if (rts_ifstate_type_methods(IFS_TYPE_ANALYZER) == nullptr)
		return;
	auto *r = static_cast<rts_analyzer_ifstate *>(
	    malloc(sizeof(rts_analyzer_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	int nomem = ifs_mask_init(IFS_TYPE_ANALYZER, &r->ackmask);
	for (auto &mask : r->masks)
		nomem |= ifs_mask_init(IFS_TYPE_ANALYZER, &mask);
	if (nomem != 0) {
		ifs_mask_release(IFS_TYPE_ANALYZER, &r->ackmask);
		for (auto &mask : r->masks)
			ifs_mask_release(IFS_TYPE_ANALYZER, &mask);
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_analyzer_ifstate_attach");
		return;
	}
	r->subs.last = &r->subs.first;
	struct rts_ifstate_ident *ident = nullptr;
	auto **field = reinterpret_cast<struct rts_ifstate **>(&a->analyzer_ifstate);
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_ANALYZER, field, &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_ANALYZER, &r->ackmask);
		for (auto &mask : r->masks)
			ifs_mask_release(IFS_TYPE_ANALYZER, &mask);
		free(r, M_IFSTATE);
		a->analyzer_ifstate = nullptr;
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_analyzer_ifstate_attach");
		return;
	}
	rts_ifstate_stamp_sender(ident);
}

void rts_analyzer_ifstate_change(struct analyzer *a, uint32_t change_mask)
{
	auto *ifs = static_cast<struct rts_ifstate *>(a->analyzer_ifstate);
	if (ifs == nullptr)
		return;
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, change_mask & ((1u << ANALYZER_N_CHANGE_MASKS) - 1));
}

void rts_analyzer_ifstate_detach(struct analyzer *a)
{
	auto *ifs = static_cast<struct rts_ifstate *>(a->analyzer_ifstate);
	if (ifs == nullptr)
		return;
	auto *c = static_cast<struct analyzer_copy *>(malloc(sizeof(struct analyzer_copy), M_IFSTATE, M_WAITOK | M_ZERO));
	memcpy(c->name, a->analyzer_name, ANALYZER_NAME_LEN);
	c->index = a->analyzer_index;
	c->flags = a->analyzer_flags;
	c->value120 = a->analyzer_value120;
	c->value16 = a->analyzer_value16;
	c->value8 = a->analyzer_value8;
	c->ingress_nh = a->analyzer_ingress_nh;
	c->egress_nh = a->analyzer_egress_nh;
	c->output_nh = a->analyzer_output_nh;
	c->output_ifl = a->analyzer_output_ifl;
	c->output_vlan = a->analyzer_output_vlan;
	const struct {
		const uint16_t *from;
		uint16_t len;
		uint16_t **to;
		uint16_t *to_len;
	} lists[] = { { a->analyzer_vlan_list1, a->analyzer_vlan_list1_len, &c->list1, &c->list1_len },
		{ a->analyzer_vlan_list2, a->analyzer_vlan_list2_len, &c->list2, &c->list2_len } };
	for (const auto &l : lists) {
		if (l.from == nullptr || l.len == 0)
			continue;
		*l.to = static_cast<uint16_t *>(malloc(l.len, M_IFSTATE, M_WAITOK));
		memcpy(*l.to, l.from, l.len);
		*l.to_len = l.len;
	}
	rec_of(ifs)->del = c;
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	a->analyzer_ifstate = nullptr;
}

void rts_analyzer_delay_ifs_unref(struct analyzer *a, uint32_t nh_index,
    void (*done)(struct rts_substruct_node *, int, int))
{
	struct rnh_t *nh = nh_index != 0 ? rnh_lookup_check(nh_index) : nullptr;
	if (nh == nullptr)
		return;
	// A private next hop reaches no client: its reference goes now.
	if (rnh_is_private(nh)) {
		analyzer_nh_release(nh_index);
		return;
	}
	// the analyzer's reference is handed to the queued release
	rnh_delay_ifs_unref(static_cast<struct rts_ifstate *>(a->analyzer_ifstate), nh, done);
}

namespace {

void rts_analyzer_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_ANALYZER, &rts_analyzer_methods, ANALYZER_N_CHANGE_MASKS);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netbridge/rtsock_analyzer_ifstate",
		    __LINE__);
}

void rts_analyzer_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_ANALYZER, rts_analyzermproc);
	rts_msgproc_register(RTS_TYPE_ANALYZER, rts_analyzermproc_non_idl);
	rts_topic_register[RTS_TOPIC_ANALYZER] = topic_analyzer_register;
	analyzer_rts_hooks.report = rts_analyzerreport;
	analyzer_rts_hooks.ifstate_attach = rts_analyzer_ifstate_attach;
	analyzer_rts_hooks.ifstate_change = rts_analyzer_ifstate_change;
	analyzer_rts_hooks.ifstate_detach = rts_analyzer_ifstate_detach;
	analyzer_rts_hooks.delay_unref = [](struct analyzer *a, uint32_t nh) {
		rts_analyzer_delay_ifs_unref(a, nh, nullptr);
	};
	analyzer_pfe_source.live = pfe_live;
	analyzer_pfe_source.deleted = pfe_deleted;
}

} // namespace

SYSINIT(rts_analyzer_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_analyzer_ifstate_init, nullptr);
SYSINIT(rts_analyzer_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_analyzer_msg_init, nullptr);
