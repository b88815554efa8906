// The next-hop message builder: the decoded next-hop message (type 10) of a
// live next hop, for get replies, topic reports, the ifstate stream and the
// next-hop dump. The routing-socket core encodes it per socket.
#include "schema/info.h"
#include "schema/rnhinfo.h"
#include "schema/rtmsg.h"
#include "sys/net/if.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

void *rts_rnh_msg_new(struct mbuf **chain, uint8_t type, uint32_t size)
{
	*chain = rts_idl_chain_new();
	if (*chain == nullptr)
		return nullptr;
	void *rec = rts_idl_alloc(size, chain);
	struct rts_idl_head *head = rts_idl_head(*chain);
	if (rec == nullptr || !head->msg.member.set(rec)) {
		m_freem(*chain);
		*chain = nullptr;
		return nullptr;
	}
	memset(rec, 0, size);
	head->msg.rts_msg_type = type;
	return rec;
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

// Grows the header's item list by one zeroed item of the type. The list
// lives in the chain: a new, longer array is carved each time (messages
// carry a handful of items).
struct rts_msg_info_rec *rts_rnh_info_add(rts_hdr_rec *hdr, struct mbuf **chain, uint32_t type)
{
	uint32_t n = hdr->info.count;
	auto *arr = static_cast<idl_ptr<rts_msg_info_rec> *>(
	    rts_idl_alloc((n + 1) * (uint32_t)sizeof(idl_ptr<rts_msg_info_rec>), chain));
	auto *it = static_cast<rts_msg_info_rec *>(rts_idl_alloc(sizeof(rts_msg_info_rec), chain));
	if (arr == nullptr || it == nullptr)
		return nullptr;
	memset(it, 0, sizeof(*it));
	it->sel = type;
	for (uint32_t i = 0; i < n; i++)
		arr[i] = hdr->info.ptr.get()[i];
	if (!arr[n].set(it) || !hdr->info.ptr.set(arr))
		return nullptr;
	hdr->info.count = n + 1;
	return it;
}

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

namespace {

uint8_t nh_family(const struct rnh_t *nh)
{
	if (nh->rnh_iff != nullptr)
		return nh->rnh_iff->iff_af;
	if (nh->rnh_type == RNH_DISCARD && nh->rnh_opaque != nullptr && nh->rnh_opaque->type == RNH_OPAQUE_DISCARD)
		return reinterpret_cast<const struct rnh_saved_discard *>(nh->rnh_opaque)->af;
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
	// OAM sessions are not built: the session id and key are empty.
	if (rts_rnh_info_add(hdr, chain, RNH_TLV_OAM) == nullptr)
		return ENOBUFS;
	return rts_rnh_put_opaque_tlv(nh, hdr, chain, nullptr) ? ENOBUFS : 0;
}

} // namespace

int rts_rnhmput_detail(int op, uint32_t seq, struct rnh_t *nh, int repl, struct mbuf **list, bool detail)
{
	if (!rts_rnh_is_li(nh))
		detail = true;
	struct mbuf *chain;
	auto *m = static_cast<rnh_msg_rec *>(rts_rnh_msg_new(&chain, RTS_TYPE_RNH, sizeof(rnh_msg_rec)));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.version = RTS_RNH_VERSION;
	m->hdr.type = RTS_TYPE_RNH;
	m->hdr.op = (uint8_t)op;
	m->hdr.seq = seq;
	m->hdr.msglen = RTS_RNH_RECSIZE;
	m->hdr.recsize = RTS_RNH_RECSIZE;
	m->hdr.flags = rnh_is_private(nh) ? RTS_FLAG_PRIVATE : rnh_is_chassis_local(nh) ? RTS_FLAG_CHASSIS_LOCAL : 0;
	m->nh_index.index = nh->rnh_index;
	m->refcnt = nh->rnh_refcnt;
	m->nh_type = nh->rnh_type;
	m->af = nh_family(nh);
	m->lr_id = nh->rnh_lr_id;
	m->nh_flags = nh->rnh_flags;
	m->uflags = nh->rnh_uflags;
	m->hw_id = nh->rnh_hw_id;
	m->table_id = nh->rnh_rtb_index;
	m->agg_child_ifl_index.index = nh->rnh_sec_ifl_index;
	int error = 0;
	// Without detail: the next hop's identity only.
	bool full = detail && !(repl == 0 && (m->nh_flags & 0x2));
	if (full) {
		if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr)
			m->ifl_index.index = nh->rnh_iff->iff_ifl->ifl_index;
		else if (m->af == 0 && nh->rnh_ifl_index != null_ifl_idx)
			m->ifl_index.index = nh->rnh_ifl_index;
		uint8_t buf[2];
		const uint8_t *gw = rts_rnh_good_addr(nh, buf, repl);
		if (gw != nullptr)
			error = rts_rnh_put_addr(&chain, &m->gw_addrs, gw);
		// No kind that carries an element array is built yet.
		m->nh_info.sel = 0;
		m->nh_info_len = 0;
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
	    !(rnh_kind_hooks.rt_pfe_agg_child_nh != nullptr && rnh_kind_hooks.rt_pfe_agg_child_nh(nh)))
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
