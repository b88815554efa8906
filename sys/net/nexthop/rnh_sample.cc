// Sample next hops requested by daemons: the member elements are checked,
// every member found or made, ordered by index, and the record shared
// through a tree keyed by the member array. Output copies the packet to
// every member.
//
// Runs in the routing-socket request path (see rnh_request) and, for
// output, in packet forwarding.
#include "sys/net/nexthop/rnh_sample.h"

#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/nexthop/rtnhlist.h"

#include "schema/rnhmember.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rt_tag.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

static_assert(sizeof(rnh_sample_list_info_rec) == RNH_SAMPLE_INFO_SIZE);

namespace {

bool names_prepared_tag(const rnh_sample_list_info_rec *e)
{
	return e->rsli_tag.tag.tagt_opcode >= 1 && e->rsli_tag.tag.tagt_opcode <= 13;
}

} // namespace

// A described member's label record: the prepared record when it names a
// label kind, else the element's label operation; none without either.
// EINVAL for a prepared record too long to count, ENOMEM without memory.
int rnh_sample_member_tag(const rnh_sample_list_info_rec *e, uint8_t **out)
{
	*out = nullptr;
	if (names_prepared_tag(e))
		return rt_tag_from_list(&e->rsli_tag, out);
	const tagp_rec &op = e->rsli_tag_legacy;
	if (op.tag.tagt_opcode >= 1 && op.tag.tagt_opcode <= 9)
		return (*out = rt_tag_from_legacy(reinterpret_cast<const uint8_t *>(&op))) != nullptr ? 0 : ENOMEM;
	return 0;
}

struct patroot *rnh_sample_root;

namespace {

struct patroot sample_root_store;

PATNODE_TO_STRUCT(sample_of_node, struct rnh_sample_t, rnhs_node)

struct patroot *sample_root(void)
{
	if (rnh_sample_root == nullptr)
		rnh_sample_root = patricia_root_init(&sample_root_store, false, RNH_SAMPLE_KEY_LEN, 0);
	return rnh_sample_root;
}

// Devices whose units cannot take a copy of sampled traffic.
constexpr uint16_t REFUSED_PORTTYPES[] = { 0, 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132, 141,
	142, 153, 160, 162, 163, 164, 184, 187, 190, 192, 204 };

bool porttype_refused(const struct rnh_t *m)
{
	const struct iff_t *iff = m->rnh_iff;
	if (iff == nullptr)
		return false;
	const struct ifl_t *ifl = iff->iff_ifl;
	uint16_t pt = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_porttype : 0;
	for (uint16_t r : REFUSED_PORTTYPES)
		if (pt == r)
			return true;
	return false;
}

const uint8_t *element_gateway(const rnh_sample_list_info_rec *e)
{
	if (e->rsli_gw_addrs.count == 0 || e->rsli_gw_addrs.ptr.get() == nullptr)
		return nullptr;
	return e->rsli_gw_addrs.ptr.get()[0].sa.get();
}

// The element walk. Decoded elements sit 144 bytes apart whatever length
// their sender wrote, so no element may claim more.
int check_elements(const rnh_sample_list_info_rec *e, uint32_t len, const rnh_sample_list_info_rec **out,
    uint32_t *n)
{
	*n = 0;
	if (e == nullptr || len < RNH_SAMPLE_INFO_SIZE || e->rsli_len < RNH_SAMPLE_INFO_SIZE || e->rsli_len > len)
		return EINVAL;
	bool replica = rnh_is_replicated();
	uint32_t left = len;
	for (;;) {
		uint32_t elen = e->rsli_len;
		if (elen != RNH_SAMPLE_INFO_SIZE)
			return EINVAL;
		if (e->rsli_nh_type == RNH_SAMPLE_BY_INDEX) {
			if (e->rsli_nh_index.index == 0)
				return EINVAL;
		} else if (e->rsli_nh_type != RNH_SAMPLE_DESCRIBED &&
		    !(replica && (e->rsli_nh_flags & RNH_SAMPLE_MF_DEAD))) {
			return EINVAL;
		}
		// Any member's label record the next hop cannot hold is refused
		// before the first member is found or made.
		if (names_prepared_tag(e))
			if (int error = rt_tag_list_check(&e->rsli_tag); error != 0)
				return error;
		const uint8_t *gw = element_gateway(e);
		if (gw != nullptr && gw[0] < 2)
			return EINVAL;
		if (*n == RNH_SAMPLE_MAX)
			return E2BIG;
		out[(*n)++] = e;
		left -= elen;
		if (left == 0)
			break;
		e++;
		if (left < RNH_SAMPLE_INFO_SIZE || e->rsli_len < RNH_SAMPLE_INFO_SIZE || e->rsli_len > left)
			return EINVAL;
	}
	return *n < RNH_SAMPLE_MIN ? EINVAL : 0;
}

bool private_refused(const struct rnh_t *m)
{
	return rnh_is_private(m) && !route_private_rnh && m->rnh_af != 55;
}

// One member: an existing unicast next hop named by index, else found or
// made by the route table.
int take_member(struct rtb *rtb, const rnh_sample_list_info_rec *e, struct rnh_t **out)
{
	*out = nullptr;
	uint32_t index = e->rsli_nh_index.index;
	struct rnh_t *m;
	if (index != 0 && e->rsli_len == RNH_SAMPLE_INFO_SIZE && (m = rnh_lookup_check(index)) != nullptr) {
		if (m->rnh_type != RNH_UNICAST && !(rnh_is_replicated() && (m->rnh_flags & RNHF_NO_IFF_RELEASE)))
			return EINVAL;
	} else {
		if (rnh_is_replicated())
			rnh_addi_set_nhindex(0, e->rsli_ip_nh_index.index);
		struct rnh_rtcb *cb = rnh_current_rtcb();
		if (cb != nullptr && cb->rtcb_type == RTCB_TYPE_NH && cb->rtcb_addi != nullptr)
			cb->rtcb_addi[ADDI_AUX] = { RTCB_TYPE_NH, ADDI_AUX, e->rsli_nh_aux };
		m = nullptr;
		uint8_t *tag;
		int error = rnh_sample_member_tag(e, &tag);
		if (error == 0)
			error = rt_nhfind_tag(rtb, e->rsli_ifl_index.index, element_gateway(e), e->rsli_nh_flags, index,
			    tag, &m);
		free(tag, M_TEMP);
		if (error != 0)
			return error;
		if (m == nullptr)
			return ENOENT;
		if (private_refused(m)) {
			rnh_release_unheld(m);
			return EPERM;
		}
	}
	*out = m;
	return porttype_refused(m) ? EINVAL : 0;
}

// Elements by ascending member index (a handful: insertion order).
int order_elements(const rnh_sample_list_info_rec **e, uint32_t n)
{
	for (uint32_t i = 1; i < n; i++) {
		const rnh_sample_list_info_rec *x = e[i];
		uint32_t j = i;
		for (; j > 0 && e[j - 1]->rsli_nh_index.index > x->rsli_nh_index.index; j--)
			e[j] = e[j - 1];
		e[j] = x;
	}
	for (uint32_t i = 1; i < n; i++)
		if (e[i - 1]->rsli_nh_index.index == e[i]->rsli_nh_index.index)
			return EINVAL;
	return 0;
}

struct iff_t *local_iff(uint8_t af, uint16_t rtb_id)
{
	if (ifd_local == nullptr)
		return nullptr;
	struct ifl_t *ifl = ifl_find(ifd_local, rtb_id);
	return ifl != nullptr ? iff_find(ifl, af) : nullptr;
}

void release_new(struct rnh_sample_t *s, int op)
{
	if (op == RNH_OP_ADD)
		rnh_free(&s->rnhs_nh);
	else
		free(s, M_RTNEXTHOP);
}

int sample_members_walk(struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg)
{
	struct rnh_sample_t *s = rnh_sample_of(nh);
	for (uint32_t i = 0; s != nullptr && i < s->rnhs_count; i++) {
		int r = fn(s->rnhs_members[i], arg);
		if (r != 0)
			return r;
	}
	return 0;
}

} // namespace

int rnh_sample_request(int op, struct rtb *rtb, uint16_t rtb_id, uint8_t sel, uint32_t len, const void *info,
    uint32_t index, uint8_t af, uint8_t name_words, const void *name, uint32_t name_bytes, struct rnh_t **out)
{
	*out = nullptr;
	if (sel != RNH_SAMPLE_INFO_SEL || info == nullptr)
		return EINVAL;
	const rnh_sample_list_info_rec *elems[RNH_SAMPLE_MAX];
	uint32_t n;
	int error = check_elements(static_cast<const rnh_sample_list_info_rec *>(info), len, elems, &n);
	if (error != 0)
		return error;
	// The name is kept whole or not at all.
	if (name_words > RNH_SAMPLE_NAME_WORDS)
		return EINVAL;
	struct rnh_sample_t *s;
	if (op == RNH_OP_ADD)
		s = reinterpret_cast<struct rnh_sample_t *>(rnh_alloc2(sizeof(struct rnh_sample_t), index, RNH_SCOPE_PUBLIC));
	else if (op == RNH_OP_GET)
		s = static_cast<struct rnh_sample_t *>(malloc(sizeof(struct rnh_sample_t), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	else
		return EOPNOTSUPP;
	if (s == nullptr)
		return ENOMEM;
	error = order_elements(elems, n);
	uint32_t made = 0;
	for (uint32_t i = 0; error == 0 && i < n; i++) {
		struct rnh_t *m = nullptr;
		error = take_member(rtb, elems[i], &m);
		if (m != nullptr)
			s->rnhs_members[made++] = m;
	}
	// Members found by description may come back in another order or twice.
	for (uint32_t i = 1; error == 0 && i < made; i++)
		for (uint32_t j = 0; j < i; j++)
			if (s->rnhs_members[j] == s->rnhs_members[i])
				error = EINVAL;
	for (uint32_t i = 1; error == 0 && i < made; i++) {
		struct rnh_t *x = s->rnhs_members[i];
		uint32_t j = i;
		for (; j > 0 && s->rnhs_members[j - 1]->rnh_index > x->rnh_index; j--)
			s->rnhs_members[j] = s->rnhs_members[j - 1];
		s->rnhs_members[j] = x;
	}
	if (error != 0) {
		struct rnh_t *mem[RNH_SAMPLE_MAX];
		memcpy(mem, s->rnhs_members, sizeof(mem));
		release_new(s, op);
		rnh_release_unheld_all(mem, made);
		return error;
	}
	s->rnhs_count = (uint16_t)n;
	struct patroot *root = sample_root();
	struct rnh_sample_t *found = sample_of_node(patricia_get(root, RNH_SAMPLE_KEY_LEN, s->rnhs_members));
	if (op == RNH_OP_GET || found != nullptr) {
		struct rnh_t *mem[RNH_SAMPLE_MAX];
		memcpy(mem, s->rnhs_members, sizeof(mem));
		release_new(s, op);
		rnh_release_unheld_all(mem, made);
		if (found == nullptr)
			return ENOENT;
		*out = &found->rnhs_nh;
		return op == RNH_OP_ADD ? EEXIST : 0;
	}
	patricia_node_init_length(&s->rnhs_node, RNH_SAMPLE_KEY_LEN);
	if (!patricia_add(root, &s->rnhs_node))
		panic("%s(): unable to add to tree", "rnh_sample_request");
	struct rnh_t *nh = &s->rnhs_nh;
	nh->rnh_type = RNH_SAMPLE;
	nh->rnh_flags = RNHF_RELEASED;
	nh->rnh_output = rnh_sample_output;
	nh->rnh_nhfree = rnh_sample_free;
	nh->rnh_af = af;
	nh->rnh_rtb_index = rtb_id;
	nh->rnh_iff = local_iff(af, rtb_id);
	s->rnhs_name_len = name_words;
	if (name != nullptr && name_bytes != 0)
		strncpy(s->rnhs_name, static_cast<const char *>(name),
		    name_bytes < (uint32_t)name_words * 4 ? name_bytes : (uint32_t)name_words * 4);
	if (rtb != nullptr) {
		rtb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_RTB_REF;
	}
	for (uint32_t i = 0; i < n; i++)
		rnh_ref_take(s->rnhs_members[i]);
	rnh_attach(nh);
	*out = nh;
	return 0;
}

int rnh_sample_delete(struct rnh_t *nh)
{
	if (rnh_sample_of(nh) == nullptr)
		return EINVAL;
	if (nh->rnh_refcnt != 0)
		return EBUSY;
	rnh_release_unheld(nh);
	return 0;
}

void rnh_sample_free(struct rnh_t *nh)
{
	struct rnh_sample_t *s = rnh_sample_of(nh);
	if (rnh_sample_root == nullptr)
		panic("%s(): no tree", "rnh_sample_free");
	if (s == nullptr || sample_of_node(patricia_get(rnh_sample_root, RNH_SAMPLE_KEY_LEN, s->rnhs_members)) != s ||
	    !patricia_delete(rnh_sample_root, &s->rnhs_node))
		panic("%s(): not in tree", "rnh_sample_free");
	rnh_delete(nh);
	for (uint32_t i = 0; i < s->rnhs_count; i++)
		rnh_ref_drop(s->rnhs_members[i]);
	free(s, M_RTNEXTHOP);
}

// Every member but the last gets a copy; a member's output owns what it
// is given. A copy that cannot be made counts as a failed member.
int rnh_sample_output(struct rnh_t *nh, void *m, int flags)
{
	struct rnh_sample_t *s = rnh_sample_of(nh);
	auto *pkt = static_cast<struct mbuf *>(m);
	if (s == nullptr || s->rnhs_count == 0 || pkt == nullptr) {
		if (pkt != nullptr)
			m_freem(pkt);
		return 0;
	}
	bool failed = false;
	int64_t len = (int32_t)pkt->m_pkthdr.len;
	for (uint32_t i = 0; i < s->rnhs_count; i++) {
		struct rnh_t *mem = s->rnhs_members[i];
		if (mem == nullptr)
			continue;
		mem->rnh_pkts++;
		mem->rnh_bytes += (uint64_t)len;
		// the last member served takes the packet itself
		uint32_t rest = i + 1;
		while (rest < s->rnhs_count && s->rnhs_members[rest] == nullptr)
			rest++;
		bool last = rest == s->rnhs_count;
		struct mbuf *p = last ? pkt : m_copypacket(pkt, M_NOWAIT);
		if (last)
			pkt = nullptr;
		if (p == nullptr || mem->rnh_output == nullptr) {
			if (p != nullptr)
				m_freem(p);
			failed = true;
			continue;
		}
		if (mem->rnh_output(mem, p, flags) != 0)
			failed = true;
	}
	if (pkt != nullptr)
		m_freem(pkt);
	return failed ? EINVAL : 0;
}

namespace {

// A member's own choice of the next hop whose MTU counts: lists and
// indirect next hops resolve to one of theirs, others are their own.
struct rnh_t *member_minmtu(struct rnh_t *m, int *depth)
{
	switch (m->rnh_type) {
	case RNH_UNILIST:
		return rnhlist_get_minmtu_rnh(m, depth);
	case RNH_INDR:
		return rnhindr_get_minmtu_rnh(m, depth);
	case RNH_SAMPLE:
		return rnh_sample_get_minmtu_rnh(m, depth);
	default:
		return m;
	}
}

} // namespace

struct rnh_t *rnh_sample_get_minmtu_rnh(struct rnh_t *nh, int *depth)
{
	struct rnh_sample_t *s = rnh_sample_of(nh);
	if (s == nullptr || s->rnhs_count == 0 || (depth != nullptr && *depth > (int)RNH_MAX_NEST))
		return nullptr;
	struct rnh_t *best = nullptr;
	for (uint32_t i = 0; i < s->rnhs_count; i++) {
		struct rnh_t *r = s->rnhs_members[i];
		if (r != nullptr)
			r = member_minmtu(r, depth);
		if (r == nullptr || r->rnh_iff == nullptr)
			continue;
		uint32_t mtu = r->rnh_iff->iff_mtu;
		if (best == nullptr || best->rnh_iff->iff_mtu == 0 || mtu < best->rnh_iff->iff_mtu)
			best = r;
	}
	return best;
}

int rnh_sample_traverse(struct rnh_t *nh, void *arg, int (*fn)(struct rnh_t *, void *))
{
	struct rnh_sample_t *s = rnh_sample_of(nh);
	if (s == nullptr)
		return EINVAL;
	for (uint32_t i = 0; i < s->rnhs_count; i++)
		if (rnh_traverse(s->rnhs_members[i], arg, fn) != 0)
			return EINVAL;
	return 0;
}

struct rnh_t *rnh_sample_member(const struct rnh_t *nh, uint32_t i)
{
	const struct rnh_sample_t *s = rnh_sample_of(nh);
	return s != nullptr && i < s->rnhs_count ? s->rnhs_members[i] : nullptr;
}

namespace {

int sample_kind_request(struct rnh_req_t *req, struct rnh_t *existing)
{
	if (req->rnh_req_op == RNH_OP_DELETE)
		return rnh_sample_delete(existing);
	uint8_t af = req->rnh_req_af;
	struct rtb *rtb = af >= 1 && af <= RT_AF_MAX ? rt_table_get(af, req->rnh_req_rtb_index) : nullptr;
	return rnh_sample_request(req->rnh_req_op, rtb, req->rnh_req_rtb_index, req->rnh_req_info_sel,
	    req->rnh_req_info_len, req->rnh_req_info, req->rnh_req_index, af, req->rnh_req_sample_sel,
	    req->rnh_req_sample_arg, req->rnh_req_sample_len, req->rnh_req_result);
}

void rnh_sample_sysinit(void *)
{
	rnh_kind_hooks.kind_request[RNH_SAMPLE] = sample_kind_request;
	rnh_kind_hooks.members_walk_kind[RNH_SAMPLE] = sample_members_walk;
}

} // namespace

SYSINIT(rnh_sample, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rnh_sample_sysinit, nullptr);
