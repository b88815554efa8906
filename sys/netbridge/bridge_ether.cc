// The bridge family procedures of an Ethernet unit: configuration with
// the switching options, the family's unicast next hops and their egress
// tag rewrite, output through them, and the per-unit index of those next
// hops.
#include "sys/netbridge/bridge_ether.h"

#include "schema/info.h"
#include "schema/vpls_iff.h"

#include "sys/mbuf.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/netbridge/bridge_fdb.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/vlan.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_FDBNH, "fdbnh", "bridge next-hop index");

namespace {

// A member unit going down or up re-resolves the IRB neighbours behind it.
int bridge_ether_iflchange(struct iff_t *iff, void *, uint32_t what)
{
	if ((what & 0x1) && iff != nullptr && iff->iff_ifl != nullptr)
		irb_l2ifl_state_change(iff->iff_ifl, (iff->iff_ifl->ifl_flags & IF_DOWN_REASONS) == 0);
	return 0;
}

// The route layer's requests: a unicast next hop whose link record (the
// gateway) carries the egress tag, the address kind in the selector.
int bridge_ether_slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr)
		return EINVAL;
	return bridge_ether_nhrequest(iff, a->type, a->nh_flags, a->gateway, a->selector, a->out);
}

int bridge_ether_slot_nhfree(struct iff_t *, void *nh, uint32_t)
{
	bridge_ether_nhfree(static_cast<struct rnh_t *>(nh));
	return 0;
}

int bridge_ether_slot_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr)
		return 0;
	const uint8_t *p = nullptr;
	uint32_t n = bridge_ether_getrewrite(const_cast<struct rnh_t *>(a->nh), (int)kind, &p);
	if (n == 0 || p == nullptr)
		return 0;
	if (a->buf != nullptr)
		memcpy(a->buf, p, n < a->cap ? n : a->cap);
	return (int)n;
}

} // namespace

constinit const struct iff_procs_t bridge_etherprocs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, bridge_ether_slot_nhrequest }, { IFFP_NHFREE, bridge_ether_slot_nhfree },
	{ IFFP_GETREWRITE, bridge_ether_slot_getrewrite }, { IFFP_IFCHANGE, bridge_ether_iflchange },
});

namespace {

struct patroot bridge_nh_patroot;
PATNODE_TO_STRUCT(fdbnh_of, struct fdbnh, fdbnh_node)

constexpr uint16_t BRIDGE_NH_FLAGS = 0x4;
constexpr uint16_t BRIDGE_NH_DEAD = 0x2;

bool is_rep() { return if_platform()->is_rep != 0; }

void fdbnh_key(uint8_t *key, uint32_t ifl_index, uint32_t nh_index)
{
	memcpy(key, &ifl_index, 4);
	memcpy(key + 4, &nh_index, 4);
}

uint32_t nh_ifl_index(const struct rnh_t *nh)
{
	return nh->rnh_iff && nh->rnh_iff->iff_ifl ? nh->rnh_iff->iff_ifl->ifl_index : 0;
}

struct bridge_nh *bridge_nh_of(struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_UNICAST && nh->rnh_output == bridge_ether_output
	    ? reinterpret_cast<struct bridge_nh *>(nh)
	    : nullptr;
}

bool has_token(struct rnh_t *nh)
{
	return hw_token_procs && hw_token_procs->rnh_needs_hw_token && hw_token_procs->rnh_needs_hw_token(nh) &&
	    nh->rnh_hw_id != 0;
}

void release_parts(struct bridge_nh *b)
{
	if (has_token(&b->common) && hw_token_procs->rnh_uc_free_hw_token) {
		hw_token_procs->rnh_uc_free_hw_token(&b->common);
		b->common.rnh_hw_id = 0;
	}
	free(b->bnh_rewrite, M_RTNEXTHOP);
	b->bnh_rewrite = nullptr;
}

int scope_of(const struct iff_t *iff)
{
	if ((iff->iff_kflags & IFF_KF_PRIVATE) ||
	    (iff->iff_rtbid == 1 || iff->iff_rtbid == 2 || iff->iff_rtbid == 36735 || iff->iff_rtbid == 36736))
		return RNH_SCOPE_PRIVATE;
	if (iff->iff_kflags & IFF_KF_CHASSIS_LOCAL)
		return RNH_SCOPE_CHASSIS_LOCAL;
	return RNH_SCOPE_PUBLIC;
}

void family_unlink(struct iff_t *iff)
{
	iff_remove(iff);
	iff_detach(iff);
}

void family_free(struct bridge_iff *b)
{
	free(b, M_IFFAMILY);
}

} // namespace

struct bridge_iff *bridge_get_bridge_iff(struct iff_t *iff)
{
	// only records this file made carry the bridge fields
	if (iff == nullptr || iff->iff_af != AF_BRIDGE || iff->iff_procs != &bridge_etherprocs)
		return nullptr;
	return reinterpret_cast<struct bridge_iff *>(iff);
}

uint16_t bridge_get_svlan_etype(struct iff_t *iff)
{
	struct bridge_iff *b = bridge_get_bridge_iff(iff);
	return b && (b->biff_esw_bitmap & (1u << ESW_OPT_SVLAN)) ? b->biff_svlan_etype : 0;
}

int bridge_iff_learning_supported(struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_af != AF_BRIDGE)
		return 0;
	struct bridge_iff *b = bridge_get_bridge_iff(iff);
	return b == nullptr || !(b->biff_esw_iff_flags & BIFF_NO_LEARN);
}

void bridge_iff_disable_learning(struct iff_t *iff)
{
	if (struct bridge_iff *b = bridge_get_bridge_iff(iff))
		b->biff_esw_iff_flags |= BIFF_NO_LEARN;
}

uint32_t bridge_get_num_options(uint64_t bitmap) { return (uint32_t)__builtin_popcountll(bitmap); }

int bridge_fillup_eswitching_info(const struct bridge_iff *b, uint8_t *out, uint32_t room)
{
	uint32_t n = bridge_get_num_options(b->biff_esw_bitmap);
	uint32_t size = sizeof(struct esw_info_hdr) + n * sizeof(struct esw_option);
	if (out == nullptr)
		return (int)size;
	if (n > 2)
		panic("%s: options greater than expected (%#x, %p)\n", "bridge_fillup_eswitching_info", n, b);
	if (room < size)
		return ENOSPC;
	memset(out, 0, size);
	auto *h = reinterpret_cast<struct esw_info_hdr *>(out);
	h->bitmap[0] = (uint32_t)b->biff_esw_bitmap;
	h->bitmap[1] = (uint32_t)(b->biff_esw_bitmap >> 32);
	h->count = n;
	auto *o = reinterpret_cast<struct esw_option *>(h + 1);
	if (b->biff_esw_bitmap & (1u << ESW_OPT_SVLAN)) {
		o->selector = ESW_OPT_SVLAN;
		memcpy(o->data, &b->biff_svlan_etype, 2);
		o++;
	}
	if (b->biff_esw_bitmap & (1u << ESW_OPT_IFF_FLAGS)) {
		o->selector = ESW_OPT_IFF_FLAGS;
		uint32_t w[2] = { (uint32_t)b->biff_esw_iff_flags, (uint32_t)(b->biff_esw_iff_flags >> 32) };
		memcpy(o->data, w, 8);
	}
	return 0;
}

// The decoded switching information of the family in the record form of
// messages: its bitmap and one option per set bit, in bit order; o has
// room for every option.
void bridge_esw_record(const struct bridge_iff *b, eswitching_info_rec *e, eswitching_options_rec *o)
{
	e->option_mask = b->biff_esw_bitmap;
	uint32_t n = 0;
	if (b->biff_esw_bitmap & (1u << ESW_OPT_SVLAN)) {
		o[n] = {};
		o[n].sel = ESW_OPT_SVLAN;
		o[n].u.esw_svlan_info.svlan_etype = b->biff_svlan_etype;
		n++;
	}
	if (b->biff_esw_bitmap & (1u << ESW_OPT_IFF_FLAGS)) {
		o[n] = {};
		o[n].sel = ESW_OPT_IFF_FLAGS;
		o[n].u.esw_iff_flags_info.iff_flags = b->biff_esw_iff_flags;
		n++;
	}
	e->options.count = n;
	if (n == 0 || !e->options.ptr.set(o))
		e->options.count = 0;
}

int bridge_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *bld)
{
	struct bridge_iff *b = bridge_get_bridge_iff(iff);
	if (bld == nullptr || bld->kind != IFF_INFO_ITEMS || op == IF_OP_DELETE || b == nullptr)
		return 0;
	uint32_t n = bridge_get_num_options(b->biff_esw_bitmap);
	auto *o = static_cast<eswitching_options_rec *>(bld->alloc(bld->ctx, (n ? n : 1) * sizeof(eswitching_options_rec)));
	struct rts_msg_info_rec *it = o != nullptr ? bld->add(bld->ctx, IF_INFO_ESWITCHING) : nullptr;
	if (it == nullptr)
		return 0;
	it->u.eswitching_info = {};
	bridge_esw_record(b, &it->u.eswitching_info, o);
	return 0;
}

uint32_t bridge_iff_msg_add(uint8_t *out, uint32_t room, struct iff_t *iff)
{
	struct bridge_iff *b = bridge_get_bridge_iff(iff);
	if (b == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr ||
	    iff->iff_ifl->ifl_dev->ifd_media.ifm_type == 1)
		return 0;
	eswitching_options_rec o[2];
	eswitching_info_rec e = {};
	bridge_esw_record(b, &e, o);
	return eswitching_info_encode(&e, out, room);
}

uint32_t eswitching_info_encode(const eswitching_info_rec *e, uint8_t *out, uint32_t room)
{
	uint32_t size = idr_encode_eswitching_info_0(e, nullptr, 0);
	if (out == nullptr)
		return size;
	if (room < size)
		return 0;
	return idr_encode_eswitching_info_0(e, out, room);
}

namespace {

// One switching option: selector 0 a service-VLAN ethertype (2 bytes),
// selector 1 two flag words.
int bridge_esw_option(struct bridge_iff *b, uint32_t selector, const uint8_t *data, int *changed)
{
	if (selector == ESW_OPT_SVLAN) {
		uint16_t et;
		memcpy(&et, data, 2);
		b->biff_esw_bitmap |= 1u << ESW_OPT_SVLAN;
		if (et != b->biff_svlan_etype) {
			b->biff_svlan_etype = et;
			*changed = 1;
		}
		return 0;
	}
	if (selector == ESW_OPT_IFF_FLAGS) {
		uint32_t w[2];
		memcpy(w, data, 8);
		uint64_t f = (uint64_t)w[1] << 32 | w[0];
		b->biff_esw_bitmap |= 1u << ESW_OPT_IFF_FLAGS;
		if (f != b->biff_esw_iff_flags) {
			b->biff_esw_iff_flags = f;
			*changed = 1;
		}
		return 0;
	}
	log(LOG_ERR, "need to add kernel functionality to handle this tlv [%d]\n", (int)(selector & 0xffffff));
	return EINVAL;
}

} // namespace

int bridge_handle_iff_tlv(struct bridge_iff *b, const struct iff_req *req, int *changed)
{
	*changed = 0;
	if (is_rep())
		b->biff_esw_bitmap = 0;
	for (uint32_t i = 0; req->items && i < req->nitems; i++) {
		const struct if_info_item &it = req->items[i];
		if ((it.type & 0xffffff) != IF_INFO_ESWITCHING)
			continue;
		if (it.data == nullptr)
			return EINVAL;
		// From the routing socket: the decoded record and its option list.
		if (it.rec_len != 0) {
			if (it.rec_len < sizeof(eswitching_info_rec))
				return EINVAL;
			const auto *r = static_cast<const eswitching_info_rec *>(it.data);
			const eswitching_options_rec *o = r->options.ptr.get();
			if (r->options.count != 0 && o == nullptr)
				return EINVAL;
			for (uint32_t k = 0; k < r->options.count; k++)
				if (int e = bridge_esw_option(b, o[k].sel, o[k].u.storage_,
					changed))
					return e;
			continue;
		}
		// From the kernel: the header and its options as bytes, which
		// must hold what the header says they hold.
		if (it.len < sizeof(struct esw_info_hdr))
			return EINVAL;
		struct esw_info_hdr h;
		memcpy(&h, it.data, sizeof(h));
		if (h.count > (it.len - sizeof(h)) / sizeof(struct esw_option))
			return EINVAL;
		const uint8_t *p = static_cast<const uint8_t *>(it.data) + sizeof(h);
		for (uint32_t k = 0; k < h.count; k++, p += sizeof(struct esw_option)) {
			struct esw_option o;
			memcpy(&o, p, sizeof(o));
			if (int e = bridge_esw_option(b, o.selector, o.data, changed))
				return e;
		}
	}
	return 0;
}

int bridge_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req,
    struct iff_t **out)
{
	switch (op) {
	case IF_OP_ADD: {
		if (ifl == nullptr || req == nullptr)
			return EINVAL;
		auto *b = static_cast<struct bridge_iff *>(malloc(sizeof(struct bridge_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (b == nullptr)
			return ENOMEM;
		b->common.iff_procs = &bridge_etherprocs;
		b->common.iff_flags = req->iff_flags;
		b->common.iff_af = AF_BRIDGE;
		b->common.iff_mtu = req->mtu;
		b->common.iff_rtbid = req->rtbid;
		if (int e = iff_attach(ifl, &b->common)) {
			family_free(b);
			return e;
		}
		int changed;
		if (int e = bridge_handle_iff_tlv(b, req, &changed)) {
			family_unlink(&b->common);
			family_free(b);
			return e;
		}
		*out = &b->common;
		return 0;
	}
	case IF_OP_CHANGE: {
		struct bridge_iff *b = bridge_get_bridge_iff(iff);
		if (b == nullptr || req == nullptr)
			return EINVAL;
		int changed;
		if (int e = bridge_handle_iff_tlv(b, req, &changed))
			return e;
		if (req->iff_flags != b->common.iff_flags) {
			b->common.iff_flags = req->iff_flags;
			changed = 1;
		}
		if (changed)
			iff_change(&b->common);
		*out = &b->common;
		return 0;
	}
	case IF_OP_DELETE: {
		struct bridge_iff *b = bridge_get_bridge_iff(iff);
		if (b == nullptr)
			return EINVAL;
		(void)vmbr_iff_delete(iff);
		(void)bridge_span_iff_delete(iff);
		bridge_iff_nhdelete(iff);
		family_unlink(iff);
		family_free(b);
		*out = nullptr;
		return 0;
	}
	default:
		*out = iff;
		return 0;
	}
}

int bridge_ether_nhrequest(struct iff_t *iff, uint8_t kind, uint16_t flags, const uint8_t *link_record,
    uint8_t addr_kind, struct rnh_t **out)
{
	if (out)
		*out = nullptr;
	if (kind != RNH_UNICAST)
		return EOPNOTSUPP;
	if (addr_kind != 0 || iff == nullptr)
		return EINVAL;
	// a record must hold its length, family and both bytes of a tag
	uint8_t L = link_record ? link_record[0] : 0;
	if (L != 0 && L < 4)
		return EINVAL;
	// the master's index rides on the request a replica replays
	uint32_t index = 0;
	rnh_addi_get_nhindex(nullptr, &index);
	struct rnh_t *nh = rnh_alloc2(sizeof(struct bridge_nh), index, scope_of(iff));
	if (nh == nullptr)
		return ENOMEM;
	auto *b = reinterpret_cast<struct bridge_nh *>(nh);
	nh->rnh_output = bridge_ether_output;
	// the route layer frees it through the family: its index entry,
	// rewrite and token go with it
	nh->rnh_nhfree = bridge_ether_nhfree;
	nh->rnh_iff = iff;
	nh->rnh_rt = nullptr;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_flags = (flags & BRIDGE_NHREQ_TAGGED) ? 0x44 : BRIDGE_NH_FLAGS;
	if (flags & BRIDGE_NHREQ_TAGGED)
		nh->rnh_fwd_flags |= BRIDGE_NH_TAGGED_EGRESS;
	nh->rnh_ifl_index = iff->iff_ifl ? iff->iff_ifl->ifl_index : 0;
	if (L != 0) {
		b->bnh_rewrite = static_cast<uint8_t *>(malloc(L + BRIDGE_RW_HDR, M_RTNEXTHOP, M_WAITOK));
		uint16_t one = 1, len = L;
		memcpy(b->bnh_rewrite, &one, 2);
		memcpy(b->bnh_rewrite + 2, &len, 2);
		memcpy(b->bnh_rewrite + BRIDGE_RW_HDR, link_record, L);
	}
	(void)bridge_nh_pat_add_proc(nh);
	uint32_t token = 0;
	if (hw_token_procs && hw_token_procs->rnh_needs_hw_token && hw_token_procs->rnh_needs_hw_token(nh) &&
	    hw_token_procs->rnh_uc_alloc_hw_token && hw_token_procs->rnh_uc_alloc_hw_token(nh, &token, 0) == 0)
		nh->rnh_hw_id = token;
	rnh_attach(nh);
	if (out)
		*out = nh;
	return 0;
}

void bridge_ether_nhfree(struct rnh_t *nh)
{
	if (nh == nullptr)
		return;
	struct bridge_nh *b = bridge_nh_of(nh);
	if (b == nullptr)
		panic("%s: bad next hop %u, type %u", "bridge_ether_nhfree", nh->rnh_index, nh->rnh_type);
	bridge_nh_pat_free(nh);
	release_parts(b);
	rnh_free(nh);
}

uint32_t bridge_ether_getrewrite(struct rnh_t *nh, int type, const uint8_t **out)
{
	struct bridge_nh *b = bridge_nh_of(nh);
	if (b == nullptr || b->bnh_rewrite == nullptr || nh->rnh_iff == nullptr || nh->rnh_iff->iff_af != AF_BRIDGE ||
	    (type != 0 && type != 2) || out == nullptr)
		return 0;
	uint16_t len;
	memcpy(&len, b->bnh_rewrite + 2, 2);
	if (len < 2)
		return 0;
	*out = b->bnh_rewrite + BRIDGE_RW_DATA;
	return len - 2u;
}

int bridge_ether_output(struct rnh_t *nh, void *mp, int flags)
{
	auto *m = static_cast<struct mbuf *>(mp);
	struct iff_t *iff = nh ? nh->rnh_iff : nullptr;
	struct ifl_t *ifl = iff ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || (ifd->ifd_flags & 0x3) || (ifl->ifl_flags & 0x3)) {
		m_freem(m);
		return ENETDOWN;
	}
	// a received frame that waited for its source MAC comes back here
	if (m->m_pkthdr.rcvidx != 0 && bridge_pkthdr_get_vidx(m) != BRIDGE_VIDX_NONE)
		return bridge_output(ifl, m);
	if (iff->iff_mtu != 0 && (uint32_t)m->m_pkthdr.len > iff->iff_mtu) {
		m_freem(m);
		return EINVAL;
	}
	return ether_output_frame(ifl, m);
}

void bridge_nh_init(void) { patricia_root_init(&bridge_nh_patroot, false, 8, 0); }

int bridge_nh_pat_add_proc(struct rnh_t *nh)
{
	auto *r = static_cast<struct fdbnh *>(malloc(sizeof(struct fdbnh), M_FDBNH, M_WAITOK | M_ZERO));
	fdbnh_key(r->fdbnh_key, nh_ifl_index(nh), nh->rnh_index);
	r->fdbnh_nh = nh;
	patricia_node_init_length(&r->fdbnh_node, 8);
	if (!patricia_add(&bridge_nh_patroot, &r->fdbnh_node)) {
		free(r, M_FDBNH);
		return EEXIST;
	}
	return 0;
}

struct fdbnh *bridge_nh_pat_find(struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff == nullptr)
		return nullptr;
	uint8_t key[8];
	fdbnh_key(key, nh_ifl_index(nh), nh->rnh_index);
	return fdbnh_of(patricia_get(&bridge_nh_patroot, 8, key));
}

void bridge_nh_pat_free(struct rnh_t *nh)
{
	struct fdbnh *r = bridge_nh_pat_find(nh);
	if (r == nullptr || r->fdbnh_nh != nh)
		return;
	if (!patricia_delete(&bridge_nh_patroot, &r->fdbnh_node))
		panic("bridge_nh_pat_del_proc - patricia_delete");
	free(r, M_FDBNH);
}

void bridge_iff_nhdelete(struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return;
	uint32_t idx = iff->iff_ifl->ifl_index;
	struct patnode *n = patricia_subtree_match(&bridge_nh_patroot, 32, &idx);
	while (n != nullptr) {
		struct patnode *next = patricia_subtree_next(&bridge_nh_patroot, n, 32);
		struct fdbnh *r = fdbnh_of(n);
		struct rnh_t *nh = r->fdbnh_nh;
		if (nh->rnh_iff == iff) {
			patricia_delete(&bridge_nh_patroot, n);
			free(r, M_FDBNH);
			release_parts(reinterpret_cast<struct bridge_nh *>(nh));
			// the route layer keeps the record while routes hold it:
			// nothing may send through the family that is going, and
			// the last holder frees a plain record (its parts are gone)
			nh->rnh_flags |= BRIDGE_NH_DEAD;
			nh->rnh_iff = nullptr;
			nh->rnh_nhfree = nullptr;
			rnh_detach(nh);
		}
		n = next;
	}
}

static void bridge_nh_sysinit(void *)
{
	bridge_nh_init();
}
SYSINIT(bridge_nh, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, bridge_nh_sysinit, nullptr);
