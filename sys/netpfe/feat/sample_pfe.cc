// Sampling configurations: one per (instance, class, protocol), a block of
// 60 positions per instance in an index table; the daemons' adds, changes,
// deletes and reads of them; and their messages to the engines (peer type
// 13, slot 18) and to the backup routing engine (13/5, the routing
// socket's message).
#include "sys/netpfe/feat/sample_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/tree/itable.h"
#include "sys/netpfe/feat/sample_pfe_wire.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_SAMPLE, "sample", "sampling configurations");

namespace {

constexpr uint32_t NPOS = (SAMPLE_MAX_CLASS + 1) * (SAMPLE_MAX_PROTO + 1);

struct sample_block {
	struct pfe_conf *pos[NPOS];
};

struct itable16 *sample_inst_itable;   // Giant

struct sample_block *block_of(uint16_t inst)
{
	return sample_inst_itable != nullptr ? static_cast<sample_block *>(itable16_lookup(sample_inst_itable, &inst))
					     : nullptr;
}

bool block_empty(const sample_block *b)
{
	for (const pfe_conf *c : b->pos)
		if (c != nullptr)
			return false;
	return true;
}

void copy_name(char *dst, const uint8_t *src, size_t n)
{
	memcpy(dst, src, n);
}

// A NUL-terminated text of at most max - 1 characters from a byte string.
void copy_text(char *dst, size_t max, const idl_bytes &b)
{
	memset(dst, 0, max);
	const uint8_t *p = b.ptr.get();
	if (p == nullptr)
		return;
	size_t n = b.len < max - 1 ? b.len : max - 1;
	for (size_t i = 0; i < n && p[i] != 0; i++)
		dst[i] = (char)p[i];
}

void free_inline(struct sample_inline_store *s)
{
	if (s == nullptr)
		return;
	free(s->tmpl, M_SAMPLE);
	free(s->coll, M_SAMPLE);
	free(s, M_SAMPLE);
}

struct sample_inline_store *alloc_inline(uint32_t ntmpl, uint32_t ncoll)
{
	auto *s = static_cast<sample_inline_store *>(malloc(sizeof(sample_inline_store), M_SAMPLE, M_WAITOK | M_ZERO));
	if (s == nullptr)
		return nullptr;
	s->tmpl = ntmpl != 0 ? static_cast<sample_tmpl_entry *>(malloc(ntmpl * sizeof(sample_tmpl_entry), M_SAMPLE,
				   M_WAITOK | M_ZERO))
			     : nullptr;
	s->coll = ncoll != 0 ? static_cast<sample_coll_entry *>(malloc(ncoll * sizeof(sample_coll_entry), M_SAMPLE,
				   M_WAITOK | M_ZERO))
			     : nullptr;
	if ((ntmpl != 0 && s->tmpl == nullptr) || (ncoll != 0 && s->coll == nullptr)) {
		free_inline(s);
		return nullptr;
	}
	s->tmpl_room = (uint16_t)ntmpl;
	s->coll_room = (uint16_t)ncoll;
	return s;
}

void free_conf(struct pfe_conf *c)
{
	free_inline(c->inl);
	for (struct sample_list &l : c->lists)
		free(l.v, M_SAMPLE);
	free(c, M_SAMPLE);
}

const rts_msg_info_rec *erspan_item(const rts_hdr_rec *hdr)
{
	auto *list = hdr->info.ptr.get();
	for (uint32_t i = 0; list != nullptr && i < hdr->info.count; i++) {
		const rts_msg_info_rec *it = list[i].get();
		if (it != nullptr && it->sel == SAMPLE_ERSPAN_INFO)
			return it;
	}
	return nullptr;
}

void tmpl_in(struct sample_tmpl_entry *e, const sample_template_params_rec *t)
{
	memset(e, 0, sizeof(*e));
	e->w0 = t->attr1;
	e->w1 = t->attr2;
	e->v6 = t->attr14;
	if (e->v6 != 0)
		memcpy(e->addr, t->attr15, sizeof(e->addr));
	else
		e->addr[0] = t->attr3;
	e->b30 = t->attr4;
	e->b31 = t->attr5;
	e->b32 = t->attr6;
	if (t->attr7.ptr.get() != nullptr && t->attr7.len != 0) {
		e->data_len = (uint8_t)(t->attr7.len < SAMPLE_TMPL_DATA_MAX ? t->attr7.len : SAMPLE_TMPL_DATA_MAX);
		memcpy(e->data, t->attr7.ptr.get(), e->data_len);
	}
	copy_text(e->name, sizeof(e->name), t->attr8);
	e->w72 = t->attr9;
	e->w76 = t->attr10;
	e->w80 = t->attr11;
	e->w84 = t->attr12;
	e->w88 = t->attr13;
	e->h92 = t->attr16;
	e->h94 = t->attr17;
	e->w96 = t->attr18;
}

void coll_in(struct sample_coll_entry *e, const sample_collector_params_rec *c)
{
	memset(e, 0, sizeof(*e));
	e->v6 = c->attr5;
	if (e->v6 != 0)
		memcpy(e->addr, c->attr6, sizeof(e->addr));
	else
		e->addr[0] = c->attr1;
	e->b21 = c->attr7;
	e->h22 = c->attr2;
	e->h24 = c->attr3;
	copy_text(e->name, sizeof(e->name), c->attr4);
	copy_text(e->text, sizeof(e->text), c->attr8);
}

// A text of at most max - 1 characters into message storage; 0 or ENOMEM.
int text_out(idl_bytes *b, const char *s, size_t max, struct mbuf **chain)
{
	size_t n = strnlen(s, max - 1);
	if (n == 0) {
		b->len = 0;
		return 0;
	}
	auto *p = static_cast<uint8_t *>(rts_idl_alloc((uint32_t)roundup2(n + 1, 4), chain));
	if (p == nullptr || !b->ptr.set(p))
		return ENOMEM;
	memcpy(p, s, n);
	p[n] = 0;
	b->len = (uint32_t)n + 1;
	return 0;
}

int inline_out(sample_msg_rec *m, const struct sample_inline_store *s, struct mbuf **chain)
{
	const uint32_t nt = s->ntmpl < SAMPLE_MAX_INLINE ? s->ntmpl : SAMPLE_MAX_INLINE;
	const uint32_t nc = s->ncoll < SAMPLE_MAX_INLINE ? s->ncoll : SAMPLE_MAX_INLINE;
	sample_inline_rec &in = m->inline_params;
	if (nt != 0) {
		auto *t = static_cast<sample_template_params_rec *>(rts_idl_alloc(nt * sizeof(sample_template_params_rec), chain));
		if (t == nullptr || !in.template_params.ptr.set(t))
			return ENOMEM;
		for (uint32_t i = 0; i < nt; i++) {
			const sample_tmpl_entry &e = s->tmpl[i];
			memset(&t[i], 0, sizeof(t[i]));
			t[i].attr1 = e.w0;
			t[i].attr2 = e.w1;
			t[i].attr14 = e.v6;
			if (e.v6 != 0)
				memcpy(t[i].attr15, e.addr, sizeof(t[i].attr15));
			else
				t[i].attr3 = e.addr[0];
			t[i].attr4 = e.b30;
			t[i].attr5 = e.b31;
			t[i].attr6 = e.b32;
			if (e.data_len != 0) {
				auto *d = static_cast<uint8_t *>(rts_idl_alloc(4, chain));
				if (d == nullptr || !t[i].attr7.ptr.set(d))
					return ENOMEM;
				memcpy(d, e.data, e.data_len);
				t[i].attr7.len = e.data_len;
			}
			if (text_out(&t[i].attr8, e.name, 32, chain) != 0)
				return ENOMEM;
			t[i].attr9 = e.w72;
			t[i].attr10 = e.w76;
			t[i].attr11 = e.w80;
			t[i].attr12 = e.w84;
			t[i].attr13 = e.w88;
			t[i].attr16 = e.h92;
			t[i].attr17 = e.h94;
			t[i].attr18 = e.w96;
		}
	}
	in.template_params.count = nt;
	if (nc != 0) {
		auto *c = static_cast<sample_collector_params_rec *>(rts_idl_alloc(nc * sizeof(sample_collector_params_rec), chain));
		if (c == nullptr || !in.collector_params.ptr.set(c))
			return ENOMEM;
		for (uint32_t i = 0; i < nc; i++) {
			const sample_coll_entry &e = s->coll[i];
			memset(&c[i], 0, sizeof(c[i]));
			c[i].attr5 = e.v6;
			if (e.v6 != 0)
				memcpy(c[i].attr6, e.addr, sizeof(c[i].attr6));
			else
				c[i].attr1 = e.addr[0];
			c[i].attr7 = e.b21;
			c[i].attr2 = e.h22;
			c[i].attr3 = e.h24;
			if (text_out(&c[i].attr4, e.name, 32, chain) != 0 || text_out(&c[i].attr8, e.text, 128, chain) != 0)
				return ENOMEM;
		}
	}
	in.collector_params.count = nc;
	return 0;
}

void inline_null_log(const char *fn, const sample_msg_rec *m)
{
	log(LOG_ERR,
	    "%s:INLINE PARAMS NULL: rate %d, pps %d, NH-id %u, class %d,proto %d, run-len %d,clip-size %d, pkt-cap %d, "
	    "inst_id %d, sample_inline %d, ifd-id %d\n",
	    fn, m->rate, m->pps, m->nh_id, m->sample_class, m->proto, m->run_len, m->clip_size, m->pkt_cap, m->inst_id,
	    m->inline_enable, m->ifd_id);
}

} // namespace

void pfe_sample_init(void)
{
	if (sample_inst_itable != nullptr)
		return;
	struct itable_params p = { 1, 0, 0, 0, 0 };
	sample_inst_itable = itable16_create(&p);
}

struct pfe_conf *sample_conf_lookup(uint16_t inst, uint32_t cls, uint32_t proto)
{
	if (cls > SAMPLE_MAX_CLASS || proto > SAMPLE_MAX_PROTO)
		return nullptr;
	const sample_block *b = block_of(inst);
	return b != nullptr ? b->pos[cls * (SAMPLE_MAX_PROTO + 1) + proto] : nullptr;
}

struct pfe_conf *sample_get_next_parms_block(struct pfe_conf **block, uint32_t cls, uint32_t proto)
{
	if (block == nullptr || cls > SAMPLE_MAX_CLASS)
		return nullptr;
	for (uint32_t i = cls * (SAMPLE_MAX_PROTO + 1) + proto + 1; i < NPOS; i++)
		if (block[i] != nullptr)
			return block[i];
	return nullptr;
}

void set_pfe_sample_params(const sample_msg_rec *m, struct pfe_conf *c)
{
	c->nh_id = m->nh_id;
	c->clip_size = m->clip_size;
	c->rate = m->rate;
	c->rate_aux = m->attr5;
	c->pps = m->pps;
	c->proto = m->proto;
	c->ifd_id = m->ifd_id;
	c->inst_id = m->inst_id;
	c->class_id = (uint8_t)m->sample_class;
	c->run_len = m->run_len;
	c->pkt_cap = m->pkt_cap;
	c->inline_flag = (uint8_t)m->inline_enable;
	copy_name(c->name_a, m->inst_name, sizeof(c->name_a));
	c->opt16_b = m->attr19;
	c->opt32 = m->attr20;
	c->opt16_c = m->attr16;
	copy_name(c->name_b, m->attr17, sizeof(c->name_b));
	struct src {
		uint32_t count;
		const void *v;
		bool wide;
	} const srcs[SAMPLE_NLISTS] = {
		{ m->sample_ingr_ifl_info.count, m->sample_ingr_ifl_info.ptr.get(), true },
		{ m->sample_egr_ifl_info.count, m->sample_egr_ifl_info.ptr.get(), true },
		{ m->sample_ingr_vlan_info.count, m->sample_ingr_vlan_info.ptr.get(), false },
		{ m->sample_egr_vlan_info.count, m->sample_egr_vlan_info.ptr.get(), false },
	};
	static const char *const what[SAMPLE_NLISTS] = { "pfe_conf->sample_ingr_ifl_info",
		"pfe_conf->sample_egr_ifl_info", "pfe_conf->sample_ingr_vlan_info", "pfe_conf->sample_egr_vlan_info" };
	for (int k = 0; k < SAMPLE_NLISTS; k++) {
		struct sample_list &l = c->lists[k];
		free(l.v, M_SAMPLE);
		l.v = nullptr;
		l.count = 0;
		const uint32_t n = srcs[k].v != nullptr ? srcs[k].count : 0;
		if (n == 0)
			continue;
		l.v = static_cast<uint32_t *>(malloc(n * 4, M_SAMPLE, M_WAITOK));
		if (l.v == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", what[k], "sys/netpfe/sample_pfe", __LINE__);
		for (uint32_t i = 0; i < n; i++)
			l.v[i] = srcs[k].wide ? static_cast<const uint32_rec_rec *>(srcs[k].v)[i].value
					      : static_cast<const uint16_t *>(srcs[k].v)[i];
		l.count = n;
	}
	if (c->inline_flag != 0 && c->inl != nullptr) {
		struct sample_inline_store *s = c->inl;
		const sample_inline_rec &in = m->inline_params;
		const sample_template_params_rec *t = in.template_params.ptr.get();
		const sample_collector_params_rec *cl = in.collector_params.ptr.get();
		const uint32_t nt = t != nullptr && in.template_params.count <= s->tmpl_room ? in.template_params.count : 0;
		const uint32_t nc = cl != nullptr && in.collector_params.count <= s->coll_room ? in.collector_params.count : 0;
		for (uint32_t i = 0; i < nt; i++)
			tmpl_in(&s->tmpl[i], &t[i]);
		for (uint32_t i = 0; i < nc; i++)
			coll_in(&s->coll[i], &cl[i]);
		s->ntmpl = (uint16_t)nt;
		s->ncoll = (uint16_t)nc;
	}
	c->erspan_dest = c->erspan_src = 0;
	if (const rts_msg_info_rec *it = erspan_item(&m->hdr)) {
		c->erspan_dest = it->u.sample_params_erspan_addr.dest_addr;
		c->erspan_src = it->u.sample_params_erspan_addr.src_addr;
		log(LOG_DEBUG, "%s: dest %x, src %x\n", "set_pfe_sample_params", c->erspan_dest, c->erspan_src);
	}
}

int get_pfe_sample_params(sample_msg_rec *m, const struct pfe_conf *c, struct mbuf **chain)
{
	m->nh_id = c->nh_id;
	m->clip_size = c->clip_size;
	m->rate = c->rate;
	m->attr5 = c->rate_aux;
	m->pps = c->pps;
	m->proto = (uint8_t)c->proto;
	m->ifd_id = c->ifd_id;
	m->inst_id = c->inst_id;
	m->sample_class = c->class_id;
	m->run_len = c->run_len;
	m->pkt_cap = c->pkt_cap;
	m->inline_enable = c->inline_flag;
	memcpy(m->inst_name, c->name_a, sizeof(m->inst_name));
	m->attr19 = c->opt16_b;
	m->attr20 = c->opt32;
	m->attr16 = c->opt16_c;
	memcpy(m->attr17, c->name_b, sizeof(m->attr17));
	if (chain == nullptr)
		return 0;
	for (int k = 0; k < SAMPLE_NLISTS; k++) {
		const struct sample_list &l = c->lists[k];
		if (l.count == 0 || l.v == nullptr)
			continue;
		void *p = rts_idl_alloc(l.count * 4, chain);
		if (p == nullptr)
			return ENOMEM;
		if (k <= SAMPLE_EGR_IFL) {
			auto *w = static_cast<uint32_rec_rec *>(p);
			for (uint32_t i = 0; i < l.count; i++)
				w[i].value = l.v[i];
			idl_list<uint32_rec_rec> &dst = k == SAMPLE_INGR_IFL ? m->sample_ingr_ifl_info : m->sample_egr_ifl_info;
			if (!dst.ptr.set(w))
				return ENOMEM;
			dst.count = l.count;
		} else {
			auto *h = static_cast<uint16_t *>(p);
			for (uint32_t i = 0; i < l.count; i++)
				h[i] = (uint16_t)l.v[i];
			idl_list<uint16_t> &dst = k == SAMPLE_INGR_VLAN ? m->sample_ingr_vlan_info : m->sample_egr_vlan_info;
			if (!dst.ptr.set(h))
				return ENOMEM;
			dst.count = l.count;
		}
	}
	if (c->inline_flag != 0) {
		if (c->inl == nullptr) {
			inline_null_log("get_pfe_sample_params", m);
			return EINVAL;
		}
		if (int error = inline_out(m, c->inl, chain))
			return error;
	}
	if (c->erspan_dest != 0 || c->erspan_src != 0) {
		rts_msg_info_rec *it = rts_rnh_info_add(&m->hdr, chain, SAMPLE_ERSPAN_INFO);
		if (it == nullptr)
			return ENOMEM;
		it->u.sample_params_erspan_addr.dest_addr = c->erspan_dest;
		it->u.sample_params_erspan_addr.src_addr = c->erspan_src;
	}
	return 0;
}

int get_sample_params(sample_msg_rec *m, struct mbuf **chain)
{
	if (m == nullptr || m->sample_class > SAMPLE_MAX_CLASS || m->proto > SAMPLE_MAX_PROTO)
		return EINVAL;
	const struct pfe_conf *c = sample_conf_lookup(m->inst_id, m->sample_class, m->proto);
	if (c == nullptr)
		return ENOENT;
	return get_pfe_sample_params(m, c, chain);
}

int get_sample_params_from_ident(sample_msg_rec *m, const struct pfe_conf *frozen)
{
	return get_pfe_sample_params(m, frozen, nullptr);
}

int pfe_sample_request(sample_msg_rec *m)
{
	if (m == nullptr || m->sample_class > SAMPLE_MAX_CLASS || m->proto > SAMPLE_MAX_PROTO)
		return EINVAL;
	if (sample_inst_itable == nullptr)
		return ENOMEM;
	const uint16_t inst = m->inst_id;
	const uint32_t at = m->sample_class * (SAMPLE_MAX_PROTO + 1) + m->proto;
	sample_block *b = block_of(inst);
	struct pfe_conf *c = b != nullptr ? b->pos[at] : nullptr;
	int op = m->hdr.op;
	// Lists the engines' message cannot carry are refused, not stored to
	// be sent never.
	if (op == RTM_ADD || op == RTM_CHANGE) {
		const uint64_t len = sizeof(sample_pfe_body) +
		    4ull * ((uint64_t)m->sample_ingr_ifl_info.count + m->sample_egr_ifl_info.count) +
		    2ull * ((uint64_t)m->sample_ingr_vlan_info.count + m->sample_egr_vlan_info.count);
		if (len > UINT32_MAX || !pfe_ipc_sz_ok_to_send((uint32_t)len))
			return E2BIG;
	}
	if (op == RTM_ADD && c != nullptr && c->active)
		op = RTM_CHANGE;
	else if (op == RTM_CHANGE && (c == nullptr || !c->active))
		op = RTM_ADD;
	switch (op) {
	case RTM_ADD: {
		bool new_block = false;
		if (b == nullptr) {
			b = static_cast<sample_block *>(malloc(sizeof(sample_block), M_SAMPLE, M_WAITOK | M_ZERO));
			if (b == nullptr)
				return ENOMEM;
			if (int error = itable16_insert(sample_inst_itable, b, &inst)) {
				log(LOG_ERR, "%s: Error in itable inserting for instance %d, class %d, proto %d!\n",
				    "pfe_sample_request", inst, m->sample_class, m->proto);
				free(b, M_SAMPLE);
				return error;
			}
			new_block = true;
		}
		if (c == nullptr) {
			c = static_cast<pfe_conf *>(malloc(sizeof(pfe_conf), M_SAMPLE, M_WAITOK | M_ZERO));
			if (c != nullptr && m->inline_enable != 0) {
				c->inl = alloc_inline(m->inline_params.template_params.count,
				    m->inline_params.collector_params.count);
				if (c->inl == nullptr) {
					free(c, M_SAMPLE);
					c = nullptr;
				}
			}
			if (c == nullptr) {
				if (new_block) {
					itable16_remove(sample_inst_itable, &inst);
					free(b, M_SAMPLE);
				}
				return ENOMEM;
			}
			b->pos[at] = c;
		}
		set_pfe_sample_params(m, c);
		c->last_subtype = SAMPLE_PFE_ADD;
		c->active = 1;
		rts_samp_report(RTM_ADD, c);
		rts_sample_ifstate_attach(c);
		return 0;
	}
	case RTM_CHANGE:
		// Storage for inline sampling the add did not ask for: made now,
		// so the engines are never told of inline sampling without it.
		if (m->inline_enable != 0) {
			const uint32_t nt = m->inline_params.template_params.count;
			const uint32_t nc = m->inline_params.collector_params.count;
			if (c->inl == nullptr || nt > c->inl->tmpl_room || nc > c->inl->coll_room) {
				struct sample_inline_store *s = alloc_inline(nt, nc);
				if (s == nullptr)
					return ENOMEM;
				free_inline(c->inl);
				c->inl = s;
			}
		}
		set_pfe_sample_params(m, c);
		c->last_subtype = SAMPLE_PFE_CHANGE;
		c->active = 1;
		rts_samp_report(RTM_CHANGE, c);
		if (c->ifstate != nullptr)
			rts_sample_ifstate_change(c);
		return 0;
	case RTM_DELETE:
		if (c == nullptr)
			return ENOENT;
		set_pfe_sample_params(m, c);
		c->last_subtype = SAMPLE_PFE_DELETE;
		c->active = 0;
		rts_samp_report(RTM_DELETE, c);
		if (c->ifstate != nullptr)
			rts_sample_ifstate_detach(c);
		free_conf(c);
		b->pos[at] = nullptr;
		if (block_empty(b)) {
			itable16_remove(sample_inst_itable, &inst);
			free(b, M_SAMPLE);
		}
		return 0;
	case RTM_GET:
		if (c == nullptr || !c->active)
			return ENOENT;
		return get_pfe_sample_params(m, c, nullptr);
	case RTM_GETNEXT: {
		const struct pfe_conf *n = b != nullptr ? sample_get_next_parms_block(b->pos, m->sample_class, m->proto)
							: nullptr;
		for (uint16_t prev = inst, next = 0; n == nullptr;) {
			auto *nb = static_cast<sample_block *>(
			    itable16_getnext(sample_inst_itable, &prev, &next, ITABLE_MASK_ALL));
			if (nb == nullptr || next <= prev)
				return ENOENT;
			for (const pfe_conf *p : nb->pos)
				if (p != nullptr) {
					n = p;
					break;
				}
			prev = next;
		}
		return get_pfe_sample_params(m, n, nullptr);
	}
	default:
		return EOPNOTSUPP;
	}
}

void sample_pfe_lock(void) { rts_msg_lock(RTS_TYPE_SAMPLE); }
void sample_pfe_unlock(void) { rts_msg_unlock(RTS_TYPE_SAMPLE); }

// ---- the engines ----

uint32_t sample_pfe_len(const struct pfe_conf *c, bool del)
{
	if (del)
		return sizeof(sample_pfe_body);
	return (uint32_t)sizeof(sample_pfe_body) + 4 * (c->lists[SAMPLE_INGR_IFL].count + c->lists[SAMPLE_EGR_IFL].count) +
	    2 * (c->lists[SAMPLE_INGR_VLAN].count + c->lists[SAMPLE_EGR_VLAN].count);
}

namespace {

void tmpl_wire(struct sample_tmpl_entry *w, const struct sample_tmpl_entry &e)
{
	*w = e;
	be32enc(&w->w0, e.w0);
	be32enc(&w->w1, e.w1);
	for (int i = 0; i < (e.v6 != 0 ? 4 : 1); i++)
		be32enc(&w->addr[i], e.addr[i]);
	w->data_len = 0;
	be32enc(&w->w72, e.w72);
	be32enc(&w->w76, e.w76);
	be32enc(&w->w80, e.w80);
	be32enc(&w->w84, e.w84);
	be32enc(&w->w88, e.w88);
	be16enc(&w->h92, e.h92);
	be16enc(&w->h94, e.h94);
	be32enc(&w->w96, e.w96);
}

void coll_wire(struct sample_coll_entry *w, const struct sample_coll_entry &e)
{
	*w = e;
	for (int i = 0; i < (e.v6 != 0 ? 4 : 1); i++)
		be32enc(&w->addr[i], e.addr[i]);
	be16enc(&w->h22, e.h22);
	be16enc(&w->h24, e.h24);
}

} // namespace

uint32_t sample_pfe_fill(const struct pfe_conf *c, bool del, uint8_t *buf, uint32_t len)
{
	const uint32_t need = sample_pfe_len(c, del);
	if (len < need || (!del && c->inline_flag != 0 && c->inl == nullptr))
		return 0;
	memset(buf, 0, need);
	auto *b = reinterpret_cast<sample_pfe_body *>(buf);
	be32enc(b->nh_id, c->nh_id);
	be32enc(b->clip_size, c->clip_size);
	be16enc(b->rate, c->rate);
	be16enc(b->rate_aux, c->rate_aux);
	be16enc(b->pps, c->pps);
	be16enc(b->proto, c->proto);
	b->class_id = c->class_id;
	b->run_len = c->run_len;
	be16enc(b->ifd_id, c->ifd_id);
	b->pkt_cap = c->pkt_cap;
	b->inline_flag = c->inline_flag;
	be16enc(b->inst_id, c->inst_id);
	memcpy(b->name_a, c->name_a, sizeof(b->name_a));
	be16enc(b->opt16_b, c->opt16_b);
	for (int k = 0; k < SAMPLE_NLISTS; k++)
		be32enc(b->list_count[k], c->lists[k].count);
	be32enc(b->opt32, c->opt32);
	be16enc(b->opt16_c, c->opt16_c);
	memcpy(b->name_b, c->name_b, sizeof(b->name_b));
	be32enc(b->erspan_dest, c->erspan_dest);
	be32enc(b->erspan_src, c->erspan_src);
	if (del)
		return need;
	if (c->inline_flag != 0) {
		const struct sample_inline_store *s = c->inl;
		b->ncoll = (uint8_t)s->ncoll;
		b->ntmpl = (uint8_t)s->ntmpl;
		for (uint32_t i = 0; i < s->ntmpl && i < SAMPLE_MAX_INLINE; i++)
			tmpl_wire(&b->tmpl[i], s->tmpl[i]);
		for (uint32_t i = 0; i < s->ncoll && i < SAMPLE_MAX_INLINE; i++)
			coll_wire(&b->coll[i], s->coll[i]);
	}
	uint8_t *p = buf + sizeof(sample_pfe_body);
	for (int k = 0; k < SAMPLE_NLISTS; k++) {
		const struct sample_list &l = c->lists[k];
		for (uint32_t i = 0; i < l.count && l.v != nullptr; i++) {
			if (k <= SAMPLE_EGR_IFL) {
				be32enc(p, l.v[i]);
				p += 4;
			} else {
				be16enc(p, (uint16_t)l.v[i]);
				p += 2;
			}
		}
	}
	return need;
}

namespace {

uint32_t client_of(struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? (uint32_t)get_pfe_peer_client_num(peer) : 0;
}

int send_conf(struct pfe_peer_t *peer, const struct pfe_conf *c, uint16_t subtype, bool del)
{
	if (!peer_need_send(peer, SAMPLE_PFE_MSG_TYPE, subtype, 255, 0, 0))
		return 0;
	const uint32_t len = sample_pfe_len(c, del);
	if (!pfe_ipc_sz_ok_to_send(len))
		return EMSGSIZE;
	auto *body = static_cast<uint8_t *>(peer_build_ipc(peer, SAMPLE_PFE_MSG_TYPE, subtype, len));
	if (body == nullptr)
		return ENOMEM;
	if (sample_pfe_fill(c, del, body, len) != len) {
		peer_release_ipc(peer, body);
		return EINVAL;
	}
	return peer_send(peer, body);
}

} // namespace

int sample_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	struct pfe_conf *live = nullptr;
	const struct pfe_conf *frozen = nullptr;
	auto *record = static_cast<struct rts_ifstate *>(object);
	if (peer == nullptr || !rts_sample_ifstate_parts(record, &live, &frozen))
		return 1;
	int error = 0;
	bool consumed = false;
	switch (op) {
	case RTM_ADD:
	case RTM_CHANGE:
		if (live == nullptr || live->class_id > SAMPLE_MAX_CLASS || live->proto > SAMPLE_MAX_PROTO ||
		    sample_conf_lookup(live->inst_id, live->class_id, live->proto) != live) {
			error = EINVAL;
			consumed = true;   // nothing later will make it whole
		} else if (live->inline_flag != 0 && live->inl == nullptr) {
			sample_msg_rec m = {};
			get_pfe_sample_params(&m, live, nullptr);
			inline_null_log("send_pfe_sample_parms", &m);
			error = EINVAL;
			consumed = true;
		} else {
			error = send_conf(peer, live, op == RTM_ADD ? SAMPLE_PFE_ADD : SAMPLE_PFE_CHANGE, false);
			consumed = error == EMSGSIZE;
		}
		break;
	case RTM_DELETE:
		if (frozen != nullptr)
			error = send_conf(peer, frozen, SAMPLE_PFE_DELETE, true);
		break;
	default:
		break;
	}
	rts_ifstate_log_consumer(client_of(peer), ident, "%s: op %d error=%d", "sample_pfe_update", op, error);
	return error == 0 || consumed ? 1 : 0;
}

int sample_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	struct pfe_conf *live = nullptr;
	const struct pfe_conf *frozen = nullptr;
	auto *record = static_cast<struct rts_ifstate *>(object);
	if (peer == nullptr || !rts_sample_ifstate_parts(record, &live, &frozen))
		return 1;
	struct mbuf *list = nullptr;
	int error;
	if (op == RTM_DELETE)
		error = rts_sample_delmput(frozen, &list);
	else if (live != nullptr)
		error = rts_sample_mput(op, 0, live->class_id, (uint8_t)live->proto, live->inst_id, &list);
	else
		error = EINVAL;
	if (error != 0 || list == nullptr) {
		log(LOG_ERR, "%s Couldn't build message err = %d\n", "sample_re_update", error);
		m_freem(list);
		return 0;
	}
	return peer_send_idl_ref(peer, list, record, SAMPLE_PFE_MSG_TYPE, SAMPLE_RE_MSG);
}

namespace {

const struct sample_relay_ops sample_ops = { pfe_sample_request, get_sample_params, get_sample_params_from_ident };

void sample_pfe_start(void *)
{
	pfe_sample_init();
	rts_sample_relay_register(&sample_ops);
	pfe_peer_update_vector[IFS_TYPE_SAMPLE] = sample_pfe_update;
	re_peer_update_vector[IFS_TYPE_SAMPLE] = sample_re_update;
}

} // namespace

SYSINIT(sample_pfe, SI_SUB_CONFIGURE, SI_ORDER_ANY, sample_pfe_start, nullptr);
