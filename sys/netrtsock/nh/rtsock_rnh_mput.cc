// The next-hop message builder: the decoded next-hop message (type 10) of a
// live next hop, for get replies, topic reports, the ifstate stream and the
// next-hop dump. The routing-socket core encodes it per socket.
#include "schema/info.h"
#include "schema/rnhinfo.h"
#include "schema/rtmsg.h"
#include "schema/rnhmember.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh_sample.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/net/nexthop/rnh_table.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhidxd.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"

void *rts_msg_new_hdr(struct mbuf **chain, uint8_t type, uint8_t version, uint32_t size, uint8_t op, uint32_t seq)
{
	void *rec = rts_if_msg_new(chain, type, size);
	if (rec == nullptr)
		return nullptr;
	// Every member record begins with the common header.
	auto *h = static_cast<rts_hdr_rec *>(rec);
	h->version = version;
	h->type = type;
	h->op = op;
	h->seq = seq;
	h->msglen = size;
	h->recsize = (uint16_t)size;
	return rec;
}

uint8_t rts_rnh_hdr_flags(const struct rnh_t *nh)
{
	return rnh_is_private(nh) ? RTS_FLAG_PRIVATE : rnh_is_chassis_local(nh) ? RTS_FLAG_CHASSIS_LOCAL : 0;
}

void rts_rnh_msg_push(struct mbuf **list, struct mbuf *chain)
{
	if (*list == nullptr) {
		*list = chain;
		return;
	}
	struct mbuf *p = *list;
	while (p->m_nextpkt != nullptr)
		p = p->m_nextpkt;
	p->m_nextpkt = chain;
}

// Grows the header's item list by one zeroed item of the type.
struct rts_msg_info_rec *rts_rnh_info_add(rts_hdr_rec *hdr, struct mbuf **chain, uint32_t type)
{
	auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), chain));
	if (it == nullptr)
		return nullptr;
	memset(it, 0, sizeof(*it));
	it->sel = type;
	return rtsm_info_add(hdr, it, chain) == 0 ? it : nullptr;
}

int (*rts_rnh_cont_child_map)(const struct rnh_t *nh, uint32_t *children, uint32_t *units);

const uint8_t *rts_rnh_good_addr(const struct rnh_t *nh, uint8_t *buf, int repl)
{
	if (nh->rnh_addr != nullptr)
		return nh->rnh_addr;
	if (!repl || nh->rnh_af == 0)
		return nullptr;
	switch (nh->rnh_type) {
	case RNH_UNILIST:
	case RNH_INDEXED:
	case RNH_INDR:
	case RNH_RESOLVE:
	case RNH_MULTIRT:
		return nullptr;
	default:
		buf[0] = 2;
		buf[1] = nh->rnh_af;
		return buf;
	}
}

int rts_rnh_put_opaque_tlv(const struct rnh_t *nh, rts_hdr_rec *hdr, struct mbuf **chain, uint32_t *count)
{
	const struct rnh_opaque *o = nh->rnh_opaque;
	if (o == nullptr || o->type != RNH_OPAQUE_DAEMON)
		return 0;
	rts_msg_info_rec *it = rts_rnh_info_add(hdr, chain, RNH_TLV_OPAQUE);
	uint8_t *p = it != nullptr ? static_cast<uint8_t *>(rts_idl_alloc(o->len ? o->len : 1, chain)) : nullptr;
	if (p == nullptr || !it->u.opaque_data.data.ptr.set(p))
		return ENOMEM;
	memcpy(p, o + 1, o->len);
	it->u.opaque_data.data.len = o->len;
	if (count != nullptr)
		(*count)++;
	return 0;
}

// One socket address element holding a copy of the kernel address.
int rts_rnh_put_addr(struct mbuf **chain, idl_list<sockaddr_idl_rec> *out, const uint8_t *sa)
{
	uint8_t len = sa[0] < 2 ? 2 : sa[0];
	auto *e = static_cast<sockaddr_idl_rec *>(rts_idl_alloc(sizeof(sockaddr_idl_rec), chain));
	auto *copy = static_cast<uint8_t *>(rts_idl_alloc(len, chain));
	if (e == nullptr || copy == nullptr)
		return ENOBUFS;
	memset(e, 0, sizeof(*e));
	memcpy(copy, sa, len);
	copy[0] = len;
	if (!e->sa.set(copy) || !out->ptr.set(e))
		return ENOBUFS;
	out->count = 1;
	return 0;
}

int rts_rnh_put_tag(struct mbuf **chain, idl_list<msg_tagp_rec> *out, const struct rnh_t *nh)
{
	if (!rnh_has_valid_tag(nh))
		return 0;
	auto *e = static_cast<msg_tagp_rec *>(rts_idl_alloc(sizeof(msg_tagp_rec), chain));
	if (e == nullptr)
		return ENOBUFS;
	if (int error = rts_rnh_fill_tag(chain, e, nh); error != 0)
		return error;
	if (!out->ptr.set(e))
		return ENOBUFS;
	out->count = 1;
	return 0;
}

int rts_rnh_fill_tag(struct mbuf **chain, msg_tagp_rec *e, const struct rnh_t *nh)
{
	const uint8_t *t = rnh_get_tag(nh);
	uint8_t c = t[RNH_TAG_COUNTS];
	uint32_t labels = c & 0xf, slots = c >> 4;
	// The entries sit where the record's address word says (kernel
	// memory is below 4 GiB).
	const uint8_t *data = reinterpret_cast<const uint8_t *>((uintptr_t)le32dec(t + RNH_TAG_DATA_PTR));
	if (data == nullptr)
		labels = slots = 0;
	memset(e, 0, sizeof(*e));
	e->tag.tagt_flags = le32dec(t);
	e->tag.tagt_selfID = le32dec(t + 4);
	e->tag.tagt_parentID = le32dec(t + 8);
	e->tag.tagt_mtu = le32dec(t + 12);
	e->tag.tagt_opcode = t[RNH_TAG_OP];
	e->tag.tagt_offset = t[RNH_TAG_OP + 1];
	if (labels != 0) {
		auto *l = static_cast<msg_tag_label_rec *>(rts_idl_alloc(labels * (uint32_t)sizeof(msg_tag_label_rec), chain));
		if (l == nullptr)
			return ENOBUFS;
		for (uint32_t i = 0; i < labels; i++) {
			uint32_t w0 = le32dec(data + 8 * i), w1 = le32dec(data + 8 * i + 4);
			l[i] = {};
			msg_tag_label_set_label_cos_action(&l[i], w0 & 0xf);
			msg_tag_label_set_label_cos_value(&l[i], (w0 >> 4) & 0xff);
			msg_tag_label_set_label(&l[i], w0 >> 12);
			msg_tag_label_set_label_ttl_action(&l[i], w1 & 0x7);
			msg_tag_label_set_label_proto(&l[i], (w1 >> 3) & 0x1f);
			msg_tag_label_set_label_attributes(&l[i], (w1 >> 8) & 0x1f);
		}
		e->tag.labels.ptr.set(l);
		e->tag.labels.count = labels;
	}
	if (slots != 0) {
		auto *s = static_cast<msg_tag_nh_auto_policer_rec *>(
		    rts_idl_alloc(slots * (uint32_t)sizeof(msg_tag_nh_auto_policer_rec), chain));
		if (s == nullptr)
			return ENOBUFS;
		const uint8_t *p = data + 8 * labels;
		for (uint32_t i = 0; i < slots; i++, p += 7) {
			s[i] = {};
			s[i].policer_bw = (uint32_t)le16dec(p) | (uint32_t)le16dec(p + 2) << 16;
			s[i].policer_bw_hi = p[4];
			s[i].policer_action = p[5];
			s[i].policer_class = p[6];
		}
		if (!e->policers.ptr.set(s))
			return ENOBUFS;
		e->policers.count = slots;
	}
	return 0;
}

uint32_t rts_rnhinfo_scan_nexthops(const struct rnh_t *nh, int repl)
{
	if (nh == nullptr || (nh->rnh_flags & 0x2))
		return 0;
	switch (nh->rnh_type) {
	case RNH_UNILIST:
		return rnhlist_of(nh)->rnhl_nhops * (RNHLIST_INFO_SIZE / 4);
	case RNH_INDEXED: {
		const struct rnh_idxd_t *x = rnhidxd_of(nh);
		uint32_t n = 0;
		for (uint32_t i = 0; i < x->rnhx_count; i++) {
			const struct rnh_t *e = x->rnhx_ent[i].nh;
			if (e != nullptr)
				n += e->rnh_type == RNH_UNILIST ? rnhlist_of(e)->rnhl_nhops : 1;
		}
		return n * (RNHIDXD_INFO_SIZE / 4);
	}
	case RNH_SAMPLE:
		return rnh_sample_of(nh)->rnhs_count * (RNH_SAMPLE_INFO_SIZE / 4);
	case RNH_SERVICE:
		return sizeof(struct rnh_service_info) / 4;
	default:
		return 0;
	}
}

namespace {

uint8_t nh_family(const struct rnh_t *nh)
{
	if (nh->rnh_iff != nullptr)
		return nh->rnh_iff->iff_af;
	if (nh->rnh_type == RNH_DISCARD && nh->rnh_opaque != nullptr && nh->rnh_opaque->type == RNH_OPAQUE_DISCARD)
		return reinterpret_cast<const struct rnh_saved_discard *>(nh->rnh_opaque)->af;
	return 0;
}

// A list member's gateway, when it has one to report.
int put_gateway(struct mbuf **chain, idl_list<sockaddr_idl_rec> *out, const struct rnh_t *nh, int repl)
{
	uint8_t buf[2];
	const uint8_t *gw = rts_rnh_good_addr(nh, buf, repl);
	return gw != nullptr ? rts_rnh_put_addr(chain, out, gw) : 0;
}

// One 196-byte record per member, in member order, and the unilist's own
// items: its secondary unit, its key flags and its pair flag.
int put_unilist(rnh_msg_rec *m, struct mbuf **chain, const struct rnh_t *nh, int repl)
{
	const struct rnh_list_t *l = rnhlist_of(nh);
	uint32_t n = l->rnhl_nhops;
	if (n != 0) {
		auto *recs = static_cast<rnhlist_info_rec *>(rts_idl_alloc(n * (uint32_t)sizeof(rnhlist_info_rec), chain));
		if (recs == nullptr || !m->nh_info.u.rnh_info_unilist.members.ptr.set(recs))
			return ENOBUFS;
		const struct rnhlist_member *mem = rnhlist_members(l);
		for (uint32_t i = 0; i < n; i++) {
			const struct rnh_t *x = mem[i].nh;
			rnhlist_info_rec *r = &recs[i];
			memset(r, 0, sizeof(*r));
			r->rnhi_len = RNHLIST_INFO_SIZE;
			r->rnhi_nh_type = rnh_get_backup_rnh_type(nullptr, x, repl);
			r->rnhi_nh_flags = x->rnh_flags;
			if (x->rnh_iff != nullptr && x->rnh_iff->iff_ifl != nullptr)
				r->rnhi_ifl_index.index = x->rnh_iff->iff_ifl->ifl_index;
			r->rnhi_nh_index.index = x->rnh_index;
			r->rnhi_ip_nh_index.index = x->rnh_index;
			r->rnhi_weight = mem[i].weight;
			r->rnhi_member_aux = mem[i].value;
			r->rnhi_uflags = mem[i].flags;
			if (put_gateway(chain, &r->rnhi_gw_addrs, x, repl) != 0)
				return ENOBUFS;
		}
		m->nh_info.sel = 3;
		m->nh_info.u.rnh_info_unilist.members.count = n;
		m->nh_info_len = n * RNHLIST_INFO_SIZE;
	}
	rts_msg_info_rec *it;
	if (l->rnhl_key.sec_ifl != 0) {
		if ((it = rts_rnh_info_add(&m->hdr, chain, RNH_TLV_SEC_IFL)) == nullptr)
			return ENOBUFS;
		it->u.ifl_idx.index = l->rnhl_key.sec_ifl;
	}
	if (l->rnhl_key.key_flags != 0) {
		if ((it = rts_rnh_info_add(&m->hdr, chain, RNH_TLV_KEY_FLAGS)) == nullptr)
			return ENOBUFS;
		it->u.rnhtlv_key_flags.key_flags = l->rnhl_key.key_flags;
	}
	if (nh->rnh_fwd_flags & RNHLIST_FWDF_PAIR) {
		if ((it = rts_rnh_info_add(&m->hdr, chain, RNH_TLV_NH_FLAGS)) == nullptr)
			return ENOBUFS;
		it->u.rnhtlv_nh_flags.flags = 1;
	}
	return 0;
}

// One 208-byte record per entry, or per member of an entry that is a
// unilist, in entry order: what an indexed request names them by.
int put_indexed(rnh_msg_rec *m, struct mbuf **chain, const struct rnh_t *nh, int repl)
{
	const struct rnh_idxd_t *x = rnhidxd_of(nh);
	uint32_t words = rts_rnhinfo_scan_nexthops(nh, repl), n = words / (RNHIDXD_INFO_SIZE / 4);
	if (n == 0)
		return 0;
	auto *recs = static_cast<rnhidxd_info_rec *>(rts_idl_alloc(n * (uint32_t)sizeof(rnhidxd_info_rec), chain));
	if (recs == nullptr || !m->nh_info.u.rnh_info_idxd.members.ptr.set(recs))
		return ENOBUFS;
	uint32_t k = 0;
	for (uint32_t i = 0; i < x->rnhx_count && k < n; i++) {
		const struct rnhidxd_entry *e = &x->rnhx_ent[i];
		if (e->nh == nullptr)
			continue;
		const struct rnh_list_t *l = e->nh->rnh_type == RNH_UNILIST ? rnhlist_of(e->nh) : nullptr;
		uint32_t members = l != nullptr ? l->rnhl_nhops : 1;
		for (uint32_t j = 0; j < members && k < n; j++) {
			const struct rnh_t *y = l != nullptr ? rnhlist_members(l)[j].nh : e->nh;
			rnhidxd_info_rec *r = &recs[k++];
			memset(r, 0, sizeof(*r));
			r->rnhxi_len = RNHIDXD_INFO_SIZE;
			r->rnhxi_nh_type = rnh_get_backup_rnh_type(nullptr, y, repl);
			r->rnhxi_nh_flags = y->rnh_flags;
			if (y->rnh_iff != nullptr && y->rnh_iff->iff_ifl != nullptr)
				r->rnhxi_ifl_index.index = y->rnh_iff->iff_ifl->ifl_index;
			r->rnhxi_nh_index.index = y->rnh_index;
			r->rnhxi_ip_nh_index.index = y->rnh_index;
			r->rnhxi_list_nh_index.index = l != nullptr ? e->nh->rnh_index : 0;
			r->rnhxi_index.index = x->rnhx_class[i];
			r->rnhxi_idx_type = x->rnhx_mode;
			r->rnhxi_weight = l != nullptr ? rnhlist_members(l)[j].weight : e->weight;
			r->rnhxi_member_aux = l != nullptr ? rnhlist_members(l)[j].value : 0;
			if (put_gateway(chain, &r->rnhxi_gw_addrs, y, repl) != 0)
				return ENOBUFS;
		}
	}
	m->nh_info.sel = 4;
	m->nh_info.u.rnh_info_idxd.members.count = k;
	m->nh_info_len = k * RNHIDXD_INFO_SIZE;
	return 0;
}

// One 144-byte record per member, and the name as the request gave it.
int put_sample(rnh_msg_rec *m, struct mbuf **chain, const struct rnh_t *nh)
{
	const struct rnh_sample_t *s = rnh_sample_of(nh);
	uint32_t n = s->rnhs_count;
	auto *recs = static_cast<rnh_sample_list_info_rec *>(
	    rts_idl_alloc((n ? n : 1) * (uint32_t)sizeof(rnh_sample_list_info_rec), chain));
	if (recs == nullptr || !m->nh_info.u.rnh_info_sample.members.ptr.set(recs))
		return ENOBUFS;
	for (uint32_t i = 0; i < n; i++) {
		const struct rnh_t *x = s->rnhs_members[i];
		rnh_sample_list_info_rec *r = &recs[i];
		memset(r, 0, sizeof(*r));
		r->rsli_len = RNH_SAMPLE_INFO_SIZE;
		r->rsli_nh_type = x->rnh_type;
		r->rsli_nh_flags = x->rnh_flags;
		if (x->rnh_iff != nullptr && x->rnh_iff->iff_ifl != nullptr)
			r->rsli_ifl_index.index = x->rnh_iff->iff_ifl->ifl_index;
		r->rsli_nh_index.index = x->rnh_index;
		r->rsli_ip_nh_index.index = x->rnh_index;
		if (x->rnh_addr != nullptr && rts_rnh_put_addr(chain, &r->rsli_gw_addrs, x->rnh_addr) != 0)
			return ENOBUFS;
	}
	m->nh_info.sel = RNH_SAMPLE_INFO_SEL;
	m->nh_info.u.rnh_info_sample.members.count = n;
	m->nh_info_len = n * RNH_SAMPLE_INFO_SIZE;
	uint32_t len = (uint32_t)s->rnhs_name_len * 4;
	if (len != 0) {
		auto *p = static_cast<uint8_t *>(rts_idl_alloc(len, chain));
		if (p == nullptr || !m->sample_data.ptr.set(p))
			return ENOBUFS;
		memcpy(p, s->rnhs_name, len);
		m->sample_data.len = len;
	}
	return 0;
}

// The 376-byte description, laid out as a request gives it.
int put_service(rnh_msg_rec *m, struct mbuf **chain, const struct rnh_t *nh)
{
	const struct rnh_service_t *v = rnh_service_of(nh);
	auto *in = static_cast<struct rnh_service_info *>(rts_idl_alloc(sizeof(struct rnh_service_info), chain));
	if (in == nullptr || !m->nh_info.u.rnh_info_generic.data.ptr.set(reinterpret_cast<uint8_t *>(in)))
		return ENOBUFS;
	memset(in, 0, sizeof(*in));
	in->cookie = v->rnhv_cookie;
	for (uint32_t i = 0; i < v->rnhv_count && i < RNH_SERVICE_MAX; i++) {
		const struct rnh_t *x = v->rnhv_members[i];
		if (x == nullptr)
			continue;
		in->ifl[i] = x->rnh_iff != nullptr && x->rnh_iff->iff_ifl != nullptr ? x->rnh_iff->iff_ifl->ifl_index
										     : null_ifl_idx;
		in->nh[i] = x->rnh_index;
	}
	in->list_index = v->rnhv_fwd != nullptr ? v->rnhv_fwd->rnh_index : 0;
	in->count = (uint8_t)v->rnhv_count;
	in->type = v->rnhv_key.type;
	in->flags = v->rnhv_key.flags;
	strlcpy(in->name, v->rnhv_key.name, 64);
	memcpy(in->type_data, v->rnhv_type_data, sizeof(in->type_data));
	in->param1 = v->rnhv_param1;
	in->param2 = v->rnhv_param2;
	in->key_flag = v->rnhv_key.key_flag;
	memcpy(in->key_block, v->rnhv_key.block, sizeof(in->key_block));
	// The last word of the description stays 0.
	memcpy(in->replica_block, v->rnhv_local_block, sizeof(in->replica_block) - 4);
	m->nh_info.sel = RNH_SERVICE_INFO_SEL;
	m->nh_info.u.rnh_info_generic.data.len = sizeof(*in);
	m->nh_info_len = sizeof(*in);
	return 0;
}

// The children of a container next hop and their member units, each as a
// list of 64 by link.
int put_cont_children(const struct rnh_t *nh, rts_hdr_rec *hdr, struct mbuf **chain)
{
	uint32_t children[RTS_RNH_CONT_LINKS], units[RTS_RNH_CONT_LINKS];
	if (rts_rnh_cont_child_map == nullptr || rts_rnh_cont_child_map(nh, children, units) != 1)
		return 0;
	struct msg_ctx {
		rts_hdr_rec *hdr;
		struct mbuf **chain;
	} c = { hdr, chain };
	struct iff_info_builder b = { IFF_INFO_ITEMS, &c,
		[](void *x, uint32_t type) {
			auto *m = static_cast<msg_ctx *>(x);
			return rts_rnh_info_add(m->hdr, m->chain, type);
		},
		[](void *x, uint32_t len) { return rts_idl_alloc(len, static_cast<msg_ctx *>(x)->chain); } };
	return rts_rnh_cont_items(&b, children, units) != 0 ? ENOBUFS : 0;
}

// The table a next-hop message names: the next hop's own for most kinds,
// where an indirect next hop leads, where a table next hop points.
uint16_t table_id_of(const struct rnh_t *nh)
{
	switch (nh->rnh_type) {
	case RNH_UNICAST: case RNH_HOLD: case RNH_UNILIST: case RNH_RESOLVE: case RNH_CONTAINER: case 9: case 13:
	case RNH_LE:
		return nh->rnh_rtb_index;
	case RNH_INDR: {
		if (nh_family(nh) == 50 || (nh->rnh_uflags & RNHUF_LOC_VPN))
			return nh->rnh_rtb_index;
		const struct rnh_t *fwd = rnhindr_get_fwdnh(const_cast<struct rnh_t *>(nh));
		if (fwd == nullptr)
			return nh->rnh_rtb_index;
		const struct rtb *t = rnh_table_target(fwd);
		return t != nullptr ? t->rtb_id : fwd->rnh_rtb_index;
	}
	case RNH_TABLE: {
		const struct rtb *t = rnh_table_target(nh);
		return t != nullptr ? t->rtb_id : nh->rnh_rtb_index;
	}
	default:
		return 0;
	}
}

// The table an indirect next hop's table forwarding next hop points into.
int put_indr_table(const struct rnh_t *nh, rts_hdr_rec *hdr, struct mbuf **chain)
{
	const struct rnh_t *fwd = nh->rnh_type == RNH_INDR ? rnhindr_get_fwdnh(const_cast<struct rnh_t *>(nh)) : nullptr;
	const struct rtb *t = fwd != nullptr ? rnh_table_target(fwd) : nullptr;
	if (t == nullptr)
		return 0;
	rts_msg_info_rec *it = rts_rnh_info_add(hdr, chain, RNH_ITEM_TARGET_TABLE);
	if (it == nullptr)
		return ENOBUFS;
	it->u.rnhtlv_target_tbl_index.table_id = t->rtb_id;
	return 0;
}

// A localized table next hop's engine; a localized indirect next hop's
// aggregated device or bridge domain.
int put_loc_vpn(const struct rnh_t *nh, rts_hdr_rec *hdr, struct mbuf **chain)
{
	if (!(nh->rnh_uflags & RNHUF_LOC_VPN))
		return 0;
	rts_msg_info_rec *it;
	if (nh->rnh_type == RNH_TABLE && nh->rnh_size >= sizeof(struct rnh_table_t)) {
		if ((it = rts_rnh_info_add(hdr, chain, RNH_ITEM_PFE_ID)) == nullptr)
			return ENOBUFS;
		it->u.rnhtlv_pfe_id.pfe_id = reinterpret_cast<const struct rnh_table_t *>(nh)->rnht_pfe;
		return 0;
	}
	if (nh->rnh_type != RNH_INDR)
		return 0;
	struct rnh_lvr *lvr = rnh_table_loc_vpn_lvr_get(nh_family(nh), nh->rnh_rtb_index);
	uint16_t key = 0;
	if (rnh_table_loc_vpn_find_agg_ifd_index_for_indirect(lvr, nh, &key)) {
		if ((it = rts_rnh_info_add(hdr, chain, RNH_ITEM_AGG_IFD)) == nullptr)
			return ENOBUFS;
		it->u.rnhtlv_ifd_index.ifd_index = key;
	} else if (rnh_table_loc_vpn_find_bd_index_for_indirect(lvr, nh, &key)) {
		if ((it = rts_rnh_info_add(hdr, chain, RNH_ITEM_BD_INDEX)) == nullptr)
			return ENOBUFS;
		it->u.rnhtlv_bd_index.bd_index = key;
	} else {
		log(LOG_ERR, "%s: no associated IFD or BD found for localized indirect nexthop %u\n", "rts_rnh_put_tlv_info",
		    nh->rnh_index);
	}
	return 0;
}

int put_items(const struct rnh_t *nh, int op, rts_hdr_rec *hdr, struct mbuf **chain, bool detail)
{
	rts_msg_info_rec *it = rts_rnh_info_add(hdr, chain, RNH_TLV_GEN);
	if (it == nullptr)
		return ENOBUFS;
	it->u.rnhtlv_nh_generation.generation = nh->rnh_gen;
	if (!detail)
		return 0;
	if (put_loc_vpn(nh, hdr, chain) != 0 || put_indr_table(nh, hdr, chain) != 0)
		return ENOBUFS;
	if (op != RTM_DELETE && (nh->rnh_kflags & RNHKF_AF_FIXED)) {
		if ((it = rts_rnh_info_add(hdr, chain, RNH_TLV_AF)) == nullptr)
			return ENOBUFS;
		it->u.af_fixup.af = nh_family(nh);
		if (nh->rnh_ifl_index != null_ifl_idx) {
			if ((it = rts_rnh_info_add(hdr, chain, RNH_TLV_IFL)) == nullptr)
				return ENOBUFS;
			it->u.ifl_idx.index = nh->rnh_ifl_index;
		}
	}
	if (nh->rnh_kflags & RNHKF_ADDERS) {
		if ((it = rts_rnh_info_add(hdr, chain, RNH_TLV_ADDERS)) == nullptr)
			return ENOBUFS;
		it->u.rnhtlv_adders.pattern = rnh_get_pattern_from_idx(nh->rnh_adder_pattern);
	}
	if (put_cont_children(nh, hdr, chain) != 0)
		return ENOBUFS;
	// OAM sessions are not built: the session id and key are empty.
	if (rts_rnh_info_add(hdr, chain, RNH_TLV_OAM) == nullptr)
		return ENOBUFS;
	return rts_rnh_put_opaque_tlv(nh, hdr, chain, nullptr) ? ENOBUFS : 0;
}

} // namespace

// The link-layer rewrite the forwarding next hop's family keeps for it,
// unless the daemon keeps it to itself (0x100). Left out when memory is short.
void put_rewrite(struct mbuf **chain, rnh_msg_rec *m, const struct rnh_t *fwd)
{
	struct iff_t *iff = fwd->rnh_iff;
	iff_proc_t p = iff != nullptr && iff->iff_procs != nullptr ? iff->iff_procs->slot[IFFP_GETREWRITE] : nullptr;
	if (p == nullptr || (fwd->rnh_uflags & 0x100))
		return;
	uint8_t buf[256];
	struct iff_rewrite_args a = { fwd, buf, sizeof(buf) };
	int n = p(iff, &a, 0);
	if (n <= 0)
		return;
	uint32_t len = (uint32_t)n < sizeof(buf) ? (uint32_t)n : (uint32_t)sizeof(buf);
	auto *c = static_cast<uint8_t *>(rts_idl_alloc(len, chain));
	if (c == nullptr || !m->rewrite.ptr.set(c))
		return;
	memcpy(c, buf, len);
	m->rewrite.len = len;
}

int rts_rnhmput_detail(int op, uint32_t seq, struct rnh_t *nh, int repl, struct mbuf **list, bool detail)
{
	if (!rts_rnh_is_li(nh))
		detail = true;
	struct mbuf *chain;
	auto *m = static_cast<rnh_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_RNH, RTS_RNH_VERSION, sizeof(rnh_msg_rec), (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.flags = rts_rnh_hdr_flags(nh);
	m->nh_index.index = nh->rnh_index;
	m->refcnt = nh->rnh_refcnt;
	m->nh_type = rnh_get_backup_rnh_type(nullptr, nh, repl);
	m->af = nh_family(nh);
	m->lr_id = nh->rnh_lr_id;
	// An indirect next hop is told with what it forwards through: that next
	// hop's low flags (one its owner deleted shows flag 2 instead), unit,
	// gateway and request flags.
	struct rnh_t *fwd = nh->rnh_type == RNH_INDR ? rnhindr_get_fwdnh(nh) : nh;
	if (fwd == nullptr)
		fwd = nh;
	m->nh_flags = nh->rnh_flags;
	if (fwd != nh)
		m->nh_flags = (nh->rnh_kflags & RNHKF_OWNER_DELETED)
		    ? (uint16_t)(nh->rnh_flags | 0x2)
		    : (uint16_t)((nh->rnh_flags & ~0x1fu) | (fwd->rnh_flags & 0x1fu));
	m->uflags = fwd->rnh_uflags;
	m->nh_aux = fwd->rnh_filter_index;
	m->hw_id = nh->rnh_hw_id;
	m->table_id = table_id_of(nh);
	m->agg_child_ifl_index.index = nh->rnh_sec_ifl_index;
	struct proc *p = curthread->td_proc;
	if (p != nullptr && nh->rnh_ifstate != nullptr && proc_needs_ack(p))
		m->ack_index = ifstate_ack_index_get(static_cast<struct rts_ifstate *>(nh->rnh_ifstate));
	int error = 0;
	// Without detail: the next hop's identity only.
	bool full = detail && !(repl == 0 && (m->nh_flags & 0x2));
	if (full) {
		if (fwd != nh) {
			m->fwd_nh_type = rnh_get_backup_rnh_type(nullptr, fwd, repl);
			m->fwd_nh_index.index = fwd->rnh_index;
		}
		if (fwd->rnh_iff != nullptr && fwd->rnh_iff->iff_ifl != nullptr)
			m->ifl_index.index = fwd->rnh_iff->iff_ifl->ifl_index;
		else if (nh_family(fwd) == 0 && fwd->rnh_ifl_index != null_ifl_idx)
			m->ifl_index.index = fwd->rnh_ifl_index;
		uint8_t buf[2];
		const uint8_t *gw = rts_rnh_good_addr(fwd, buf, repl);
		if (gw != nullptr)
			error = rts_rnh_put_addr(&chain, &m->gw_addrs, gw);
		put_rewrite(&chain, m, fwd);
		if (error == 0)
			error = rts_rnh_put_tag(&chain, &m->tags, nh);
		m->nh_info.sel = 0;
		m->nh_info_len = 0;
		if (error == 0 && nh->rnh_type == RNH_UNILIST)
			error = put_unilist(m, &chain, nh, repl);
		if (error == 0 && nh->rnh_type == RNH_INDEXED)
			error = put_indexed(m, &chain, nh, repl);
		if (error == 0 && nh->rnh_type == RNH_SAMPLE)
			error = put_sample(m, &chain, nh);
		if (error == 0 && nh->rnh_type == RNH_SERVICE)
			error = put_service(m, &chain, nh);
		if (error == 0)
			error = rts_rnh_put_li(m, &chain, nh);
		// The backup's form: the indexes the master gave the next hop and
		// what it rests on, for the backup to make them alike.
		if (error == 0 && repl) {
			if ((error = rts_rt_rnh_rep_info_idl(fwd, &chain, &m->spare_b, fwd->rnh_rt, &m->hdr)) != 0) {
				m_freem(chain);
				return error;
			}
		}
	} else {
		m->nh_info.sel = 0;
	}
	if (error == 0)
		error = put_items(nh, op, &m->hdr, &chain, detail);
	if (error != 0) {
		m_freem(chain);
		return ENOBUFS;
	}
	m->has_info = 1;
	m->kflags = nh->rnh_kflags;
	if (repl && nh->rnh_pfe != 0 &&
	    !rnh_kind_hooks.rt_pfe_agg_child_nh(nh))
		m->kflags |= 0x4000;
	m->pfe_flags = nh->rnh_fwd_flags;
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_rnhmput(int op, uint32_t seq, struct rnh_t *nh, int repl, struct mbuf **list)
{
	return rts_rnhmput_detail(op, seq, nh, repl, list, false);
}

int rts_rnhmputgeneric(int op, uint32_t seq, struct rnh_t *nh, int repl, struct mbuf **list)
{
	int error = rts_rnhmput((uint8_t)op, seq, nh, (uint8_t)repl, list);
	if (error != 0)
		log(LOG_ERR, "%s : rts_rnhmput returned error code %d\n", "rts_rnhmputgeneric", error);
	return error;
}

int rts_rnh_cont_items(struct iff_info_builder *b, const uint32_t *children, const uint32_t *units)
{
	const uint32_t *from[2] = { children, units };
	const uint32_t types[2] = { RNH_TLV_CONT_CNH, RNH_TLV_CONT_CIFL };
	for (int k = 0; k < 2; k++) {
		auto *arr = static_cast<idx_rec *>(b->alloc(b->ctx, RTS_RNH_CONT_LINKS * (uint32_t)sizeof(idx_rec)));
		rts_msg_info_rec *it = arr != nullptr ? b->add(b->ctx, types[k]) : nullptr;
		if (it == nullptr)
			return ENOMEM;
		for (uint32_t i = 0; i < RTS_RNH_CONT_LINKS; i++)
			arr[i].index = from[k][i];
		idl_list<idx_rec> &l = k == 0 ? it->u.rnhtlv_cont_cnh_indices.cnh_indexes
					       : it->u.rnhtlv_cont_cifl_indices.cifl_indexes;
		if (!l.ptr.set(arr))
			return ENOMEM;
		l.count = RTS_RNH_CONT_LINKS;
	}
	return 0;
}
