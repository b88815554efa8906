// The general next-hop message ("ADD NEXTHOP" and "CHANGE NEXTHOP"): one
// next hop's identity, flags, outgoing unit, link rewrite, labels, member
// entries and tokens, for plain, layer-2 and multicast-group next hops.
#include "sys/netpfe/rtdl/rt_pfe.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

namespace {

// The body (network order; unnamed bytes are 0). The label entries, the
// link data and the opaque data follow.
struct __attribute__((packed)) rt_msg_nh_child_entry {
	uint8_t w0[4];
	uint8_t w1[4];
	uint8_t h0[2];
	uint8_t h1[2];
	uint8_t b[4];
};
static_assert(sizeof(struct rt_msg_nh_child_entry) == 16);

struct __attribute__((packed)) rt_msg_nh_label_entry {
	uint8_t word[4];
	uint8_t b[3];
	uint8_t pad;
};
static_assert(sizeof(struct rt_msg_nh_label_entry) == 8);

struct __attribute__((packed)) rt_msg_nh_body {
	uint8_t gateway[32];
	uint8_t index[4];
	uint8_t resolve[4];
	uint8_t ifl_index[4];
	uint8_t pad0[4];
	uint8_t flags[8];
	uint8_t l2_ifl_index[4];
	uint8_t pad1[4];
	uint8_t circuit[2];
	uint8_t rtb_index[2];
	uint8_t tag_value[2];
	uint8_t nchildren[2];
	uint8_t extra[4];
	uint8_t tag_word1[4];
	uint8_t tag_word2[4];
	uint8_t token[4];
	uint8_t oam_id[4];
	struct rt_msg_nh_child_entry children[RT_MSG_NH_MAX_CHILDREN];
	uint8_t ams_word1[4];
	uint8_t ams_word2[4];
	uint8_t label_stack[64];
	uint8_t gateway_bits[2];
	uint8_t type;
	uint8_t proto;
	uint8_t rewrite_len;
	uint8_t nlabels;
	uint8_t tag_byte17;
	uint8_t pad2[2];
	uint8_t dev_rewrite_len;
	uint8_t last;
	uint8_t pad3;
	uint8_t opaque_len[2];
	uint8_t ams_position;
	uint8_t pad4;
	struct rt_msg_nh_label_entry labels[];
};
static_assert(sizeof(struct rt_msg_nh_body) == 1204);
static_assert(offsetof(struct rt_msg_nh_body, gateway_bits) == 1188);
static_assert(offsetof(struct rt_msg_nh_body, token) == RT_MSG_NH_TOKEN_OFF);
static_assert(RT_MSG_NH_FIXED >= sizeof(struct rt_msg_nh_body));

// Gateway bytes by the address's family; returns the length in bits.
uint16_t gateway(const uint8_t *sa, uint8_t *out)
{
	if (sa == nullptr)
		return 0;
	uint32_t bits;
	const uint8_t *addr;
	switch (sa[1]) {
	case 2: bits = 32; addr = sa + 4; break;
	case 28: bits = 128; addr = sa + 8; break;
	case 7: bits = 8u * sa[2]; addr = sa + 3; break;
	default: return 0;
	}
	uint32_t n = (bits + 9) / 8;
	if (n > 32)
		return 256;   // more than the field holds: only the length says so
	// The socket address holds at least the bytes read here: an IPv4 one
	// is 16 bytes, an IPv6 one 28, an ISO one its length byte plus 3.
	uint32_t have = sa[0] > (uint32_t)(addr - sa) ? sa[0] - (uint32_t)(addr - sa) : 0;
	memcpy(out, addr, n < have ? n : have);
	return (uint16_t)bits;
}

// The 64-bit flag word of the message.
uint64_t flag_word(const struct rnh_t *nh, uint16_t subtype, uint32_t lo, uint32_t hi)
{
	uint64_t f = nh->rnh_fwd_flags | lo | (uint64_t)hi << 32;
	uint32_t rf = nh->rnh_flags;
	if (subtype == NH_MSG_ADD && (rf & 0x40))
		f |= 0x10000;
	static constexpr struct {
		uint32_t bit;
		uint64_t add;
	} map[] = {{0x200, 0x80000}, {0x400, 0x100000}, {0x4000, 0x10000000}, {0x8000, 0x8000000}};
	for (const auto &m : map)
		if (rf & m.bit)
			f |= m.add;
	return f;
}

} // namespace

int rt_msg_nh_internal(struct pfe_peer_t *peer, uint16_t subtype, uint8_t proto, uint32_t link_len,
    const uint8_t *link, const struct rnh_t *nh, uint8_t type, const struct ifl_t *ifl,
    const struct rt_msg_nh_label *labels, uint32_t nlabels, uint32_t flag_lo, uint32_t flag_hi, uint32_t resolve_default,
    uint32_t nchildren, const struct rt_msg_nh_child *children, uint8_t last)
{
	if (nh == nullptr)
		return EINVAL;
	if (!peer_need_send(peer, PFE_MSG_TYPE_NHDB, subtype, 255, 0, 0))
		return 0;
	// Callers keep within the message's room; a count beyond it is cut
	// rather than written past the end.
	if (nchildren > RT_MSG_NH_MAX_CHILDREN)
		nchildren = RT_MSG_NH_MAX_CHILDREN;
	if (nlabels > RT_MSG_NH_MAX_LABELS)
		nlabels = RT_MSG_NH_MAX_LABELS;
	if (link == nullptr || link_len > 255)
		link_len = link == nullptr ? 0 : 255;
	const struct rnh_opaque *opq = nh->rnh_opaque;
	uint32_t opq_len = opq != nullptr && opq->type == RNH_OPAQUE_DAEMON && opq->len <= RNH_OPAQUE_MAX ? opq->len : 0;
	uint32_t len = RT_MSG_NH_FIXED + link_len + 8 * nlabels + opq_len;
	auto *b = static_cast<struct rt_msg_nh_body *>(peer_build_ipc(peer, PFE_MSG_TYPE_NHDB, subtype, len));
	if (b == nullptr)
		return ENOMEM;
	be16enc(b->gateway_bits, gateway(nh->rnh_addr, b->gateway));
	uint32_t index = nh->rnh_index;
	// A container parent keeps its own index; other units with children
	// name the first child.
	if (nchildren != 0 && ifl != nullptr && children != nullptr &&
	    !is_container_ifl(const_cast<struct ifl_t *>(ifl)))
		index = children[0].w0;
	be32enc(b->index, index);
	bool tagged = rnh_has_valid_tag(nh);
	const uint8_t *tag = rnh_get_tag(nh);
	be32enc(b->resolve, tagged ? nh->rnh_subnh_index : resolve_default);
	be32enc(b->ifl_index, ifl != nullptr ? ifl->ifl_index : 0);
	be64enc(b->flags, flag_word(nh, subtype, flag_lo, flag_hi));
	be32enc(b->l2_ifl_index, nh->rnh_sec_ifl_index);
	be16enc(b->rtb_index, nh->rnh_rtb_index);
	if (tagged && tag != nullptr) {
		memcpy(b->tag_value, tag + 12, 2);
		memcpy(b->tag_word1, tag + 4, 4);
		memcpy(b->tag_word2, tag + 8, 4);
	}
	if (tag != nullptr)
		b->tag_byte17 = tag[17];
	be16enc(b->nchildren, (uint16_t)nchildren);
	be32enc(b->token, pfe_nh_msg_token(nh, ifl));
	for (uint32_t i = 0; i < nchildren && children != nullptr; i++) {
		struct rt_msg_nh_child_entry *c = &b->children[i];
		be32enc(c->w0, children[i].w0);
		be32enc(c->w1, children[i].w1);
		be16enc(c->h0, children[i].h0);
		be16enc(c->h1, children[i].h1);
		memcpy(c->b, children[i].b, 4);
	}
	b->type = type;
	b->proto = proto;
	b->rewrite_len = (uint8_t)link_len;
	b->nlabels = (uint8_t)nlabels;
	b->last = last;
	be16enc(b->opaque_len, (uint16_t)opq_len);
	for (uint32_t i = 0; i < nlabels; i++) {
		be32enc(b->labels[i].word, labels[i].word);
		memcpy(b->labels[i].b, labels[i].b, 3);
	}
	uint8_t *p = reinterpret_cast<uint8_t *>(&b->labels[nlabels]);
	if (link_len != 0)
		memcpy(p, link, link_len);
	p += link_len;
	if (opq_len != 0)
		memcpy(p, reinterpret_cast<const uint8_t *>(opq) + sizeof(*opq), opq_len);
	return peer_send(peer, b);
}

int rt_msg_add_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rnh_t *nh, uint8_t type, const struct ifl_t *ifl,
    uint32_t nchildren, const struct rt_msg_nh_child *children)
{
	return rt_msg_nh_internal(peer, NH_MSG_ADD, proto, 0, nullptr, nh, type, ifl, nullptr, 0, 0, 0, null_nh_idx,
	    nchildren, children, 0);
}

int rt_msg_change_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rnh_t *nh, uint8_t type,
    const struct ifl_t *ifl, uint32_t nchildren, const struct rt_msg_nh_child *children)
{
	return rt_msg_nh_internal(peer, NH_MSG_CHANGE, proto, 0, nullptr, nh, type, ifl, nullptr, 0, 0, 0, null_nh_idx,
	    nchildren, children, 0);
}

int rt_msg_add_l2_nh(struct pfe_peer_t *peer, uint8_t proto, uint32_t rewrite_len, const uint8_t *rewrite,
    const struct rnh_t *nh, const struct ifl_t *ifl, const struct rt_msg_nh_label *labels, uint32_t nlabels,
    uint32_t flag_lo, uint32_t flag_hi, uint32_t nchildren, const struct rt_msg_nh_child *children)
{
	return rt_msg_nh_internal(peer, NH_MSG_ADD, proto, rewrite_len, rewrite, nh, nh->rnh_type, ifl, labels, nlabels,
	    flag_lo, flag_hi, null_nh_idx, nchildren, children, 0);
}

int rt_msg_change_l2_nh(struct pfe_peer_t *peer, uint8_t proto, uint32_t rewrite_len, const uint8_t *rewrite,
    const struct rnh_t *nh, const struct ifl_t *ifl, const struct rt_msg_nh_label *labels, uint32_t nlabels,
    uint32_t flag_lo, uint32_t flag_hi, uint32_t nchildren, const struct rt_msg_nh_child *children, uint8_t last)
{
	return rt_msg_nh_internal(peer, NH_MSG_CHANGE, proto, rewrite_len, rewrite, nh, nh->rnh_type, ifl, labels, nlabels,
	    flag_lo, flag_hi, null_nh_idx, nchildren, children, last);
}

uint32_t (*rnh_mgroup_group_nh)(const struct rnh_t *nh);

int rt_msg_add_mgroup_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rnh_t *nh, const struct ifl_t *ifl,
    uint32_t group_nh)
{
	return rt_msg_nh_internal(peer, NH_MSG_ADD, proto, 0, nullptr, nh, nh->rnh_type, ifl, nullptr, 0, 0, 0, group_nh,
	    0, nullptr, 0);
}

int rt_msg_change_mgroup_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rnh_t *nh, const struct ifl_t *ifl,
    uint32_t group_nh)
{
	return rt_msg_nh_internal(peer, NH_MSG_CHANGE, proto, 0, nullptr, nh, nh->rnh_type, ifl, nullptr, 0, 0, 0,
	    group_nh, 0, nullptr, 0);
}

// ---- Aggregate next-hop descriptors ----

namespace {

struct __attribute__((packed)) rt_msg_agg_child {
	uint8_t index[4];
	uint8_t balance[2];
	uint8_t weight[2];
	uint8_t state;
	uint8_t pad[3];
};
static_assert(sizeof(struct rt_msg_agg_child) == 12);

struct __attribute__((packed)) rt_msg_agg_body {
	uint8_t ifl_index[4];
	uint8_t index[4];
	uint8_t oam_id[4];
	uint8_t count[2];
	uint8_t proto;
	uint8_t pad;
	struct rt_msg_agg_child children[];
};
static_assert(sizeof(struct rt_msg_agg_body) == 16);

struct __attribute__((packed)) rt_msg_agg_delete_body {
	uint8_t index[4];
	uint8_t count[2];
	uint8_t pad[2];
	uint8_t children[][4];
};
static_assert(sizeof(struct rt_msg_agg_delete_body) == 8);

int agg_descriptor(struct pfe_peer_t *peer, uint16_t subtype, uint32_t index, uint32_t count, uint32_t ifl_index,
    uint8_t proto, const uint32_t *children, const uint16_t *balances, const uint16_t *weights,
    const struct rt_msg_nh_child *entries, uint32_t oam_id)
{
	if (!peer_need_send(peer, PFE_MSG_TYPE_NHDB, subtype, 255, 0, 0))
		return 0;
	if (count > AGG_NH_MAX_CHILDREN)
		return EINVAL;
	auto *b = static_cast<struct rt_msg_agg_body *>(
	    peer_build_ipc(peer, PFE_MSG_TYPE_NHDB, subtype, sizeof(struct rt_msg_agg_body) + 12 * count));
	if (b == nullptr)
		return ENOMEM;
	be32enc(b->ifl_index, ifl_index);
	be32enc(b->index, index);
	be32enc(b->oam_id, oam_id);
	be16enc(b->count, (uint16_t)count);
	b->proto = proto;
	for (uint32_t i = 0; i < count; i++) {
		be32enc(b->children[i].index, children[i]);
		be16enc(b->children[i].balance, balances != nullptr ? balances[i] : 0);
		be16enc(b->children[i].weight, weights != nullptr ? weights[i] : 0);
		b->children[i].state = entries != nullptr ? entries[i].b[1] : 0;
	}
	return peer_send(peer, b);
}

} // namespace

int rt_msg_add_aggregate_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t count, uint32_t ifl_index, uint8_t proto,
    const uint32_t *children, const uint16_t *balances, const uint16_t *weights, const struct rt_msg_nh_child *entries,
    uint32_t oam_id)
{
	return agg_descriptor(peer, NH_MSG_ADD_AGGREGATE, index, count, ifl_index, proto, children, balances, weights,
	    entries, oam_id);
}

int rt_msg_change_aggregate_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t count, uint32_t ifl_index,
    uint8_t proto, const uint32_t *children, const uint16_t *balances, const uint16_t *weights,
    const struct rt_msg_nh_child *entries, uint32_t oam_id)
{
	return agg_descriptor(peer, NH_MSG_CHANGE_AGGREGATE, index, count, ifl_index, proto, children, balances, weights,
	    entries, oam_id);
}

int rt_msg_delete_agg_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t count, const uint32_t *children)
{
	if (!peer_need_send(peer, PFE_MSG_TYPE_NHDB, NH_MSG_DELETE_AGGREGATE, 255, 0, 0))
		return 0;
	count %= 16384;
	if (count > AGG_NH_MAX_CHILDREN)
		return EINVAL;
	auto *b = static_cast<struct rt_msg_agg_delete_body *>(peer_build_ipc(peer, PFE_MSG_TYPE_NHDB,
	    NH_MSG_DELETE_AGGREGATE, sizeof(struct rt_msg_agg_delete_body) + 4 * count));
	if (b == nullptr)
		return ENOMEM;
	be32enc(b->index, index);
	be16enc(b->count, (uint16_t)count);
	for (uint32_t i = 0; i < count; i++)
		be32enc(b->children[i], children[i]);
	return peer_send(peer, b);
}
