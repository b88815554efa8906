// The route message builder: the decoded route message (type 2, or 3 for
// a redirect) of a live route, for replies, topic reports, the route dump
// and the ifstate stream. The routing-socket core encodes it per socket.
#include "schema/info.h"
#include "schema/rnhinfo.h"
#include "sys/net/if.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_ifstate_ackmem.h"
#include "sys/netrtsock/rtsock_rnh.h"
#include "sys/netrtsock/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint16_t NH_NO_DETAIL = 0x2;   // next-hop flag: identity only

// The interface index of field 18, by the next hop's kind.
uint32_t out_index(const struct rtentry *rt, const struct rnh_t *nh, const struct rnh_t *final_nh,
    uint16_t *table_af)
{
	if (nh->rnh_flags & NH_NO_DETAIL)
		return 0;
	uint32_t fam_ifl = nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr ? nh->rnh_iff->iff_ifl->ifl_index : 0;
	switch (nh->rnh_type) {
	case RNH_UNILIST:
	case RNH_INDR:
		return final_nh != nullptr ? final_nh->rnh_index : fam_ifl;
	case 8:
		return (nh->rnh_flags & 0x08) ? rt->rt_owner : nh->rnh_ifl_index;
	case 9:
		return nh->rnh_ifl_index;
	case RNH_TABLE: {
		struct rtb *t = rnh_table_target(nh);
		if (t == nullptr)
			return 0;
		*table_af = t->rtb_af;
		return t->rtb_id;
	}
	case RNH_COMPOSITE:
		return rt->rt_owner;
	default:
		return fam_ifl;
	}
}

// Field 39: one list element with the next hop's label record.
int put_tag(struct mbuf **chain, rt_msg_rec *m, const struct rnh_t *nh)
{
	if (!rnh_has_valid_tag(nh))
		return 0;
	const uint8_t *t = rnh_get_tag(nh);
	uint8_t c = t[RNH_TAG_COUNTS];
	uint32_t labels = c & 0xf, slots = c >> 4;
	const uint8_t *data = t + RNH_TAG_SIZE;
	auto *e = static_cast<msg_tagp_rec *>(rts_idl_alloc(sizeof(msg_tagp_rec), chain));
	if (e == nullptr)
		return ENOBUFS;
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
		e->policers.ptr.set(s);
		e->policers.count = slots;
	}
	if (!m->tags.ptr.set(e))
		return ENOBUFS;
	m->tags.count = 1;
	return 0;
}

// Fields 23 and 24: no next hop this kernel makes carries member records
// or resolve parameters in a route message.
void put_info(rt_msg_rec *m, const struct rnh_t *)
{
	m->nh_info.sel = 0;
	m->nh_info_len = 0;
}

int put_prefix(struct mbuf **chain, rt_msg_rec *m, const struct rtentry *rt)
{
	m->dest.plen = rt->rt_plen;
	uint32_t bytes = (rt->rt_plen + 31u) / 32u * 4u;
	if (bytes == 0)
		return 0;
	auto *p = static_cast<uint8_t *>(rts_idl_alloc(bytes, chain));
	if (p == nullptr)
		return ENOBUFS;
	memset(p, 0, bytes);
	memcpy(p, rt_key(rt), (rt->rt_plen + 7u) / 8u);
	if (!m->dest.addr.ptr.set(p))
		return ENOBUFS;
	m->dest.addr.len = bytes;
	return 0;
}

int put_iflist(struct mbuf **chain, rt_msg_rec *m, const struct rtentry *rt)
{
	const struct rnh_t *l = rt->rt_nhiflist;
	if (l == nullptr)
		return 0;
	m->iflist_nh_index.index = l->rnh_index;
	return 0;
}

} // namespace

uint32_t rts_rtmsglen(const struct rnh_t *, int)
{
	// No list next hops are made here, so no route carries member records.
	return 0;
}

int rts_rtmput(int op, uint32_t seq, uint8_t af, uint16_t tid, struct rtentry *rt, const uint8_t *redirect,
    int detail, struct mbuf **list)
{
	struct mbuf *chain;
	uint8_t type = redirect != nullptr ? RTS_TYPE_RT_REDIRECT : RTS_TYPE_RT;
	auto *m = static_cast<rt_msg_rec *>(rts_rnh_msg_new(&chain, type, sizeof(rt_msg_rec)));
	if (m == nullptr)
		return ENOBUFS;
	struct rnh_t *nh = rt->rt_nh;
	struct rnh_t *final_nh = nullptr;
	if (rt->rt_flags & RTF_RESOLVE_FWD) {
		struct rtb *t = rt_table_get(af, rt->rt_table_id);
		if (t != nullptr)
			final_nh = rt_get_final_nexthop(rt, 0, 0, t, 0);
	}
	m->hdr.version = RTS_RT_VERSION;
	m->hdr.type = type;
	m->hdr.op = (uint8_t)op;
	m->hdr.seq = seq;
	m->hdr.sender = rts_rt_sender(rt);
	m->hdr.msglen = RTS_RT_RECSIZE;
	m->hdr.recsize = RTS_RT_RECSIZE;
	m->hdr.flags = nh == nullptr || rnh_is_private(nh) ? RTS_FLAG_PRIVATE
	    : rnh_is_chassis_local(nh)			    ? RTS_FLAG_CHASSIS_LOCAL
							    : 0;
	m->table_id = tid;
	m->af = af;
	m->rt_type = rt->rt_type;
	m->rt_aux_c = rt->rt_lrid;
	m->rt_subkey.index = rt->rt_owner;
	m->rt_flags = rt->rt_flags;
	m->rt_flags2 = rt->rt_attr;
	m->ifstate_seq = rts_rt_cookie(rt);
	m->rt_aux_a = rt->rt_aux1;
	m->rt_aux_b = rt->rt_aux2;
	struct proc *p = curthread->td_proc;
	if (p != nullptr && proc_needs_ack(p) && rt->rt_ifstate != nullptr)
		m->ack_index = ifstate_ack_index_get(static_cast<struct rts_ifstate *>(rt->rt_ifstate));
	int error = put_prefix(&chain, m, rt);
	if (nh != nullptr && error == 0) {
		m->nh_type = nh->rnh_type;
		m->nh_flags = nh->rnh_flags;
		m->nh_index.index = nh->rnh_index;
		m->out_idx.index.index = out_index(rt, nh, final_nh, &m->table_nh_af);
		uint8_t buf[2];
		const uint8_t *gw = rts_rnh_good_addr(nh, buf, detail);
		if (gw != nullptr && gw[0] != 0)
			error = rts_rnh_put_addr(&chain, &m->gw_addrs, gw);
		if (error == 0)
			put_info(m, nh);
		if (error == 0)
			error = put_tag(&chain, m, nh);
	}
	if (error == 0 && redirect != nullptr && redirect[0] != 0) {
		auto *c = static_cast<uint8_t *>(rts_idl_alloc(redirect[0], &chain));
		if (c == nullptr || !m->extra_addr.ptr.set(c)) {
			error = ENOBUFS;
		} else {
			memcpy(c, redirect, redirect[0]);
			m->extra_addr.len = redirect[0];
		}
	}
	if (error == 0)
		error = put_iflist(&chain, m, rt);
	if (rt->rt_clone_tun_loop_nh != nullptr && (rt->rt_flags & (RTF_PIM_BIDIR | RTF_MOFRR)) && rt->rt_type != RTT_CLONE)
		m->rpf_nh_index.index = rt->rt_clone_tun_loop_nh->rnh_index;
	if (rt->rt_fwdnh != nullptr)
		m->alt_nh_index.index = rt->rt_fwdnh->rnh_index;
	if (error != 0) {
		// A part that cannot be had is left out; the message still goes.
		m_freem(chain);
		return ENOBUFS;
	}
	// A route with a next hop carries its items; these routes have none to
	// add beyond the header.
	m->has_info = 0;
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_rtmputgeneric(uint8_t op, uint32_t seq, uint8_t af, uint16_t tid, struct rtentry *rt, const uint8_t *redirect,
    int detail, struct mbuf **list)
{
	return rts_rtmput(op, seq, af, tid, rt, redirect, detail, list);
}

int rts_rtdelmput(const struct rts_rt_del_ident *d, uint8_t af, uint8_t rtsid, uint64_t cookie, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = static_cast<rt_msg_rec *>(rts_rnh_msg_new(&chain, RTS_TYPE_RT, sizeof(rt_msg_rec)));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.version = RTS_RT_VERSION;
	m->hdr.type = RTS_TYPE_RT;
	m->hdr.op = RT_OP_DELETE;
	m->hdr.sender = rtsid;
	m->hdr.msglen = RTS_RT_RECSIZE;
	m->hdr.recsize = RTS_RT_RECSIZE;
	m->table_id = d->tid;
	m->af = af;
	m->rt_type = d->rt_type;
	m->nh_type = d->nh_kind;
	m->rt_aux_c = d->lr_id;
	m->rt_subkey.index = d->value;
	m->out_idx.index.index = d->value;
	m->nh_index.index = d->nh_index;
	m->rt_flags = d->flags;
	m->ifstate_seq = cookie;
	m->dest.plen = d->plen;
	uint32_t bytes = (d->plen + 31u) / 32u * 4u;
	if (bytes != 0) {
		// Without room the prefix goes empty; the delete still goes.
		auto *p = static_cast<uint8_t *>(rts_idl_alloc(bytes, &chain));
		if (p != nullptr && m->dest.addr.ptr.set(p)) {
			memset(p, 0, bytes);
			memcpy(p, d->prefix, (d->plen + 7u) / 8u);
			m->dest.addr.len = bytes;
		}
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

uint32_t rts_rtdelmlen(const struct rts_rt_del_ident *d)
{
	return RTS_RT_RECSIZE + (d->plen + 31u) / 32u * 4u;
}
