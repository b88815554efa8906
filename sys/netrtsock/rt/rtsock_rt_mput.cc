// The route message builder: the decoded route message (type 2, or 3 for
// a redirect) of a live route, for replies, topic reports, the route dump
// and the ifstate stream. The routing-socket core encodes it per socket.
#include "schema/info.h"
#include "schema/rnhinfo.h"
#include "sys/net/if/if.h"
#include "sys/net/if/iflist.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/route/rt_cos.h"
#include "schema/mgrmsg.h"
#include "sys/netrtsock/cfg/rtsock_mgr.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint16_t NH_NO_DETAIL = 0x2;         // next-hop flag: identity only
constexpr uint16_t NH_OPAQUE_PRIVATE = 0x200;   // next-hop flag: no opaque items in route messages

// Field 40: the next hop's own opaque data.
void put_nh_opaque(struct mbuf **chain, rt_msg_rec *m, const struct rnh_t *nh)
{
	const struct rnh_opaque *o = nh->rnh_opaque;
	if (o == nullptr || o->type != RNH_OPAQUE_DAEMON || o->len == 0)
		return;
	auto *p = static_cast<uint8_t *>(rts_idl_alloc(o->len, chain));
	if (p == nullptr || !m->nh_opaque.ptr.set(p))
		return;
	memcpy(p, o + 1, o->len);
	m->nh_opaque.len = o->len;
}

// The route's data: a daemon's TLV comes back whole, a raw block (type
// 0xffe) as its bytes and its type word. Ordinary reads show only the
// TLVs the daemon marked for them (0x1000).
void put_rt_data(struct mbuf **chain, rt_msg_rec *m, const struct rtentry *rt, int detail)
{
	const struct rt_qual *q = rt->rt_qual.get();
	if (q == nullptr || q->rq_key1 != RT_QUAL_OPAQUE)
		return;
	m->attr_type = (uint8_t)q->rq_key1;
	auto *o = reinterpret_cast<const struct rt_qual_opaque *>(q);
	uint16_t type = q->rq_key2;
	if (!detail && !(type & RT_DATA_SHOWN)) {
		m->attr_type = 0;
		return;
	}
	bool raw = (type & RT_QUAL_SUBTYPE_MASK) == RT_DATA_RAW;
	uint32_t size = raw ? o->rqo_len : ((uint32_t)o->rqo_len + 7) / 4 * 4;
	if (size == 0)
		return;
	auto *p = static_cast<uint8_t *>(rts_idl_alloc(size, chain));
	if (p == nullptr || !m->attr_data.ptr.set(p))
		return;
	memset(p, 0, size);
	if (raw) {
		memcpy(p, rt_qual_opaque_data(o), o->rqo_len);
		m->attr_flags = type;
	} else {
		be16enc(p, type);
		be16enc(p + 2, o->rqo_len);
		memcpy(p + 4, rt_qual_opaque_data(o), o->rqo_len);
	}
	m->attr_data.len = size;
}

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

// Fields 23 and 24: no next hop this kernel makes carries member records
// or resolve parameters in a route message.
void put_info(rt_msg_rec *m, const struct rnh_t *)
{
	m->nh_info.sel = 0;
	m->nh_info_len = 0;
}

int put_prefix(struct mbuf **chain, rt_msg_rec *m, const struct rtentry *rt)
{
	return rts_msg_prefix(chain, &m->dest, rt->rt_plen, rt_key(rt));
}

int put_iflist(struct mbuf **chain, rt_msg_rec *m, const struct rtentry *rt)
{
	const struct rnh_t *l = rt->rt_nhiflist;
	if (l == nullptr)
		return 0;
	m->iflist_nh_index.index = l->rnh_index;
	return 0;
}

// The route's class-of-service record: its selector, index and set codes.
void put_cos(struct mbuf **chain, rt_msg_rec *m, const struct rtentry *rt)
{
	const auto *d = static_cast<const struct rt_cos_data *>(rt_cos_of(rt));
	if (d == nullptr)
		return;
	struct rt_cos_rewrite w[RT_COS_KINDS * RT_COS_POSITIONS];
	struct rt_cos_uinfo info = {};
	info.rewrites = w;
	rt_cos_fillin_cinfo(d, &info);
	m->cos_info.version = info.version;
	m->cos_info.cos_id = info.selector;
	m->cos_info.cos_aux = info.index;
	if (info.nrewrites == 0)
		return;
	auto *r = static_cast<rt_cos_uinfo_rewrites_rec *>(
	    rts_idl_alloc(info.nrewrites * (uint32_t)sizeof(rt_cos_uinfo_rewrites_rec), chain));
	if (r == nullptr || !m->cos_info.rewrites.ptr.set(r))
		return;
	for (uint32_t i = 0; i < info.nrewrites; i++)
		r[i] = { w[i].kind, w[i].position, w[i].code };
	m->cos_info.rewrites.count = info.nrewrites;
}

constexpr uint32_t RT_GW_MAX = 256;

// The gateway of a route's message. The backup's form of an interface or
// neighbour route names what the backup makes it with: the family's
// replication rewrite (a neighbour's link-level address), never the inet
// address, which the link's route request does not take.
const uint8_t *route_gateway(const struct rtentry *rt, const struct rnh_t *nh, int detail, uint8_t *buf)
{
	if (!detail)
		return rts_rnh_good_addr(nh, buf, 0);
	bool ifroute = rt->rt_type >= RTT_IF && rt->rt_type <= RTT_IFDEST_DOWN;
	struct iff_t *iff = nh->rnh_iff;
	if (ifroute && !rnh_has_valid_tag(nh)) {
		iff_proc_t p = iff != nullptr && iff->iff_procs != nullptr ? iff->iff_procs->slot[IFFP_GETREWRITE] : nullptr;
		if (p != nullptr) {
			struct iff_rewrite_args a = { nh, buf, RT_GW_MAX };
			int n = p(iff, &a, 3);
			if (n > 0)
				return (uint32_t)n <= RT_GW_MAX && buf[0] != 0 && buf[0] <= n ? buf : nullptr;
		}
	}
	// A neighbour still unresolved has no link-level address to give: the
	// backup's route request makes it held, as the master's is.
	if (ifroute && (nh->rnh_addr == nullptr || nh->rnh_addr[1] != ETHER_SDL_FAMILY))
		return nullptr;
	if (rt->rt_type == RTT_USER && (rt->rt_attr & 0x02) && iff != nullptr && (iff->iff_flags & IFF_F_UNNUMBERED))
		return nullptr;
	return rts_rnh_good_addr(nh, buf, detail);
}

} // namespace

int rts_rt_rnh_rep_info_idl(struct rnh_t *nh, struct mbuf **chain, uint8_t *result, const struct rtentry *rt,
    rts_hdr_rec *hdr)
{
	if (result != nullptr)
		*result = 0;
	if (nh == nullptr)
		return 0;
	iftlv_type_id_idx_idl_rec e[RTS_REP_INFO_MAX];
	uint32_t n = 0;
	auto add = [&](uint32_t kind, uint32_t index) {
		if (n < RTS_REP_INFO_MAX)
			e[n++] = { 0, kind, index };
	};
	add(RTS_REP_NH, nh->rnh_index);
	// No label next hops stand over an IP next hop here: the next hop is
	// its own, or, where the family changes sub-next hops, its bridge one.
	uint32_t sub = nh->rnh_index;
	if (rnh_subnh_change_req_supported(nh->rnh_ifl_index, nh->rnh_af)) {
		struct rnh_t *l2 = rnh_nbr_hooks.bridge_l2nhfind(nh);
		sub = l2 != nullptr ? l2->rnh_index : 0;
	}
	add(RTS_REP_SUBNH, sub);
	struct rnh_t *iflnh = nullptr;
	if (rt != nullptr) {
		if (struct rnh_t *g = rt_ndproxy_recv_nh != nullptr ? rt_ndproxy_recv_nh(rt) : nullptr)
			add(RTS_REP_NDPROXY, g->rnh_index);
		if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_IFLIST)
			iflnh = rt->rt_nh;
		else if (rt->rt_nhiflist != nullptr && rt->rt_nhiflist->rnh_type == RNH_IFLIST)
			iflnh = rt->rt_nhiflist;
	}
	if (iflnh != nullptr) {
		if (const struct iflist *l = rnh_iflt_list(iflnh))
			add(RTS_REP_IFLIST, l->index);
		add(RTS_REP_IFLIST_NH, iflnh->rnh_index);
	} else if (nh->rnh_type == RNH_MULTIRT) {
		const struct rnh_mnh_t *m = mnh_of(nh);
		if (m->mnh_list != nullptr)
			add(RTS_REP_MNH_LIST, m->mnh_list->index);
		// children after 64 skip the entries that carry other data, as
		// the replica reads them
		for (int32_t i = 0; i < m->mnh_nchildren; i++) {
			const struct rnh_t *c = m->mnh_children[i];
			uint32_t kind = (uint32_t)i + (i <= 64 ? RTS_REP_MNH_CHILD : RTS_REP_MNH_CHILD_HIGH);
			if (c == nullptr || c->rnh_index == 0)
				log(LOG_ERR, "%s: mnh idx %u, NULL rnh_ext_index, qualifying data %d, %d: stack trace %s\n",
				    "rts_rt_rnh_rep_info_idl", nh->rnh_index, (int)i, (int)m->mnh_nchildren, "");
			add(kind, c != nullptr ? c->rnh_index : 0);
		}
	}
	rts_msg_info_rec *it = rts_rnh_info_add(hdr, chain, RTS_TLV_OBJ_ARRAY);
	auto *a = static_cast<iftlv_type_id_idx_idl_rec *>(rts_idl_alloc(n * (uint32_t)sizeof(iftlv_type_id_idx_idl_rec), chain));
	if (it == nullptr || a == nullptr || !it->u.iftlv_type_id_idx_seq.entries.ptr.set(a))
		return ENOMEM;
	memcpy(a, e, n * sizeof(*a));
	it->u.iftlv_type_id_idx_seq.entries.count = n;
	return 0;
}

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
	auto *m = static_cast<rt_msg_rec *>(
	    rts_msg_new_hdr(&chain, type, RTS_RT_VERSION, sizeof(rt_msg_rec), (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	struct rnh_t *nh = rt->rt_nh;
	struct rnh_t *final_nh = nullptr;
	if (rt->rt_flags & RTF_RESOLVE_FWD) {
		struct rtb *t = rt_table_get(af, rt->rt_table_id);
		if (t != nullptr)
			final_nh = rt_get_final_nexthop(rt, 0, 0, t, 0);
	}
	m->hdr.sender = rts_rt_sender(rt);
	m->hdr.flags = nh == nullptr ? RTS_FLAG_PRIVATE : rts_rnh_hdr_flags(nh);
	m->table_id = tid;
	m->af = af;
	m->rt_type = rt->rt_type;
	m->rt_aux_c = rt->rt_lrid;
	m->rt_subkey.index = rt->rt_owner;
	m->rt_flags = rt->rt_flags;
	m->rt_flags2 = rt->rt_attr;
	m->ifstate_seq = rts_rt_cookie(rt);
	m->rt_aux_a = rt->rt_aux1;
	m->rt_aux_b = rt_aux2_of(rt);
	struct proc *p = curthread->td_proc;
	if (p != nullptr && proc_needs_ack(p) && rt->rt_ifstate != nullptr)
		m->ack_index = ifstate_ack_index_get(static_cast<struct rts_ifstate *>(rt->rt_ifstate));
	// A variable part that cannot be had is left out; the message still goes.
	put_prefix(&chain, m, rt);
	put_rt_data(&chain, m, rt, detail);
	if (nh != nullptr) {
		m->nh_type = rnh_get_backup_rnh_type(rt, nh, detail);
		m->nh_flags = nh->rnh_flags;
		m->nh_index.index = nh->rnh_index;
		// the hardware id, which a backup's platform must give the
		// next hop it makes for the route
		m->nh_aux32 = nh->rnh_hw_id;
		m->out_idx.index.index = out_index(rt, nh, final_nh, &m->table_nh_af);
		uint8_t buf[RT_GW_MAX];
		const uint8_t *gw = route_gateway(rt, nh, detail, buf);
		if (gw != nullptr && gw[0] != 0)
			rts_rnh_put_addr(&chain, &m->gw_addrs, gw);
		put_info(m, nh);
		rts_rnh_put_tag(&chain, &m->tags, nh);
		put_nh_opaque(&chain, m, nh);
	}
	if (redirect != nullptr && redirect[0] != 0) {
		auto *c = static_cast<uint8_t *>(rts_idl_alloc(redirect[0], &chain));
		if (c != nullptr && m->extra_addr.ptr.set(c)) {
			memcpy(c, redirect, redirect[0]);
			m->extra_addr.len = redirect[0];
		}
	}
	put_iflist(&chain, m, rt);
	put_cos(&chain, m, rt);
	if (struct rnh_t *rpf = rt_clone_tun_loop_nh_of(rt);
	    rpf != nullptr && (rt->rt_flags & (RTF_PIM_BIDIR | RTF_MOFRR)) && rt->rt_type != RTT_CLONE)
		m->rpf_nh_index.index = rpf->rnh_index;
	if (rt->rt_fwdnh != nullptr)
		m->alt_nh_index.index = rt->rt_fwdnh->rnh_index;
	// Items: the next hop's opaque data, unless this is a delete or the
	// next hop keeps it to itself (flag 0x200). An item that cannot be
	// had still marks the items as the route's.
	m->has_info = 0;
	if (nh != nullptr && op != RT_OP_DELETE && !(nh->rnh_flags & NH_OPAQUE_PRIVATE)) {
		uint32_t n = 0;
		if (rts_rnh_put_opaque_tlv(nh, &m->hdr, &chain, &n) != 0 || n != 0)
			m->has_info = 1;
	}
	// The backup's form: the indexes it must make its objects with.
	if (detail && nh != nullptr) {
		if (int e = rts_rt_rnh_rep_info_idl(nh, &chain, nullptr, rt, &m->hdr)) {
			m_freem(chain);
			return e;
		}
		m->has_info = 1;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_rtmputgeneric(uint8_t op, uint32_t seq, uint8_t af, uint16_t tid, struct rtentry *rt, const uint8_t *redirect,
    int detail, struct mbuf **list)
{
	return rts_rtmput(op, seq, af, tid, rt, redirect, detail, list);
}

int rts_mgrdelmput(const struct rts_rt_del_ident *d, uint8_t af, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = static_cast<mgr_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_MGR, RTS_MGR_VERSION, sizeof(mgr_msg_rec), RT_OP_DELETE, 0));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.sender = 0;
	m->af = af;
	m->index = d->tid;
	m->nh.index = d->nh_index;
	m->nbits = d->plen;
	uint32_t words = (d->plen + 31u) / 32u;
	// The group goes with an empty key when no buffer holds it.
	if (words != 0) {
		auto *p = static_cast<uint8_t *>(rts_idl_alloc(4 * words, &chain));
		if (p != nullptr && m->bitmap.ptr.set(p)) {
			memset(p, 0, 4 * words);
			memcpy(p, d->prefix, (d->plen + 7u) / 8u);
			m->bitmap.len = 4 * words;
		}
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_rtdelmput(const struct rts_rt_del_ident *d, uint8_t af, uint8_t rtsid, uint64_t cookie, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = static_cast<rt_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_RT, RTS_RT_VERSION, sizeof(rt_msg_rec), RT_OP_DELETE, 0));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.sender = rtsid;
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
	// Without room the prefix goes empty; the delete still goes.
	(void)rts_msg_prefix(&chain, &m->dest, d->plen, d->prefix);
	rts_rnh_msg_push(list, chain);
	return 0;
}

uint32_t rts_rtdelmlen(const struct rts_rt_del_ident *d)
{
	return RTS_RT_RECSIZE + (d->plen + 31u) / 32u * 4u;
}
