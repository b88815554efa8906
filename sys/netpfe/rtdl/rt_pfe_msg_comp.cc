// The composite next-hop message (next-hop database, subtype 40) for one
// forwarding-engine peer: the next-hop layer lays the body out in host
// order; here its TLV sequence is checked and every field is turned to
// network order by the rule of its type before it is sent.
#include "sys/netpfe/rtdl/rt_pfe.h"

#include "sys/net/nexthop/rnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Byte-order turn of one field: to network order (decode host, encode
// big-endian) or back.
struct turn {
	bool to_net;
	void u16(uint8_t *p) const { ord16enc(p, ord16dec(p, !to_net), to_net); }
	void u32(uint8_t *p) const { ord32enc(p, ord32dec(p, !to_net), to_net); }
};

// The layouts of the body: the header, each TLV's head, and the value
// forms that are more than a run of words.
struct __attribute__((packed)) comp_header {
	uint8_t index[4];
	uint8_t len[2];
	uint8_t op;
	uint8_t proto;
	uint8_t hw_token[4];
	uint8_t rtb_index[2];
	uint8_t flags[2];
	uint8_t fwd_flags[4];   // sent as laid out, in host order
};
static_assert(sizeof(struct comp_header) == NHC_IPC_HDR);

struct __attribute__((packed)) comp_tlv {
	uint8_t type[2];
	uint8_t len[2];   // of the value, which is padded to 4 bytes
	uint8_t value[];
};
static_assert(sizeof(struct comp_tlv) == 4);

// Member and engine lists, derived tokens.
struct __attribute__((packed)) comp_counted {
	uint8_t count[2];
	uint8_t pad[2];
	uint8_t words[][4];
};
static_assert(sizeof(struct comp_counted) == 4);

struct __attribute__((packed)) comp_tokens {
	uint8_t list[2];
	uint8_t count[2];
	uint8_t pairs[][2][4];   // member key, token
};
static_assert(sizeof(struct comp_tokens) == 4);

struct __attribute__((packed)) comp_words {
	uint8_t count;
	uint8_t pad[3];
	uint8_t words[][4];
};
static_assert(sizeof(struct comp_words) == 4);

struct __attribute__((packed)) comp_policer {
	uint8_t word[4];
	uint8_t b[4];
};
static_assert(sizeof(struct comp_policer) == 8);

// The forwarding-engine list: its head, then elements each followed by
// their 32-bit words.
struct __attribute__((packed)) comp_pfe_list {
	uint8_t len[2];   // L: the list's bytes, its head included
	uint8_t word[2];
	uint8_t pad[4];
};
static_assert(sizeof(struct comp_pfe_list) == 8);

struct __attribute__((packed)) comp_pfe_elem {
	uint8_t kind;
	uint8_t n;
	uint8_t word[2];
};
static_assert(sizeof(struct comp_pfe_elem) == 4);

struct __attribute__((packed)) comp_tag_entry {
	uint8_t label[4];
	uint8_t cos_ttl;
	uint8_t proto;
	uint8_t lb_attr;
	uint8_t pad;
};
static_assert(sizeof(struct comp_tag_entry) == 8);

struct __attribute__((packed)) comp_tag_info {
	uint8_t value[8];
	uint8_t l3_adjust;
	uint8_t ntags;
	uint8_t pad[2];
	struct comp_tag_entry tags[];
};
static_assert(sizeof(struct comp_tag_info) == 12);

struct __attribute__((packed)) comp_evh_rewrite {
	uint8_t mac[2][6];
	uint8_t words[4][2];
};
static_assert(sizeof(struct comp_evh_rewrite) == 20);

// A count, then that many 32-bit words (at most what the value holds).
void counted_words(const turn &t, uint8_t *v, uint32_t vlen)
{
	if (vlen < sizeof(struct comp_counted))
		return;
	auto *h = reinterpret_cast<struct comp_counted *>(v);
	uint32_t count = ord16dec(h->count, !t.to_net);
	t.u16(h->count);
	uint32_t room = (vlen - sizeof(*h)) / sizeof(h->words[0]);
	if (count > room)
		count = room;
	for (uint32_t i = 0; i < count; i++)
		t.u32(h->words[i]);
}

void pfe_list(const turn &t, uint8_t *v, uint32_t vlen)
{
	if (vlen < sizeof(struct comp_pfe_list))
		return;
	auto *h = reinterpret_cast<struct comp_pfe_list *>(v);
	uint32_t total = ord16dec(h->len, !t.to_net);
	t.u16(h->len);
	t.u16(h->word);
	if (total > vlen)
		total = vlen;
	uint32_t at = sizeof(*h);
	while (total > at && total - at >= sizeof(struct comp_pfe_elem)) {
		auto *e = reinterpret_cast<struct comp_pfe_elem *>(v + at);
		t.u16(e->word);
		at += sizeof(*e);
		uint32_t words = e->kind == 4 ? e->n + 1u : e->kind == 5 ? 1u : e->kind == 3 ? e->n : 0u;
		for (uint32_t i = 0; i < words && at + 4 <= total; i++, at += 4)
			t.u32(v + at);
	}
}

// Turns one TLV value; false for a type no composite carries.
bool turn_value(const turn &t, uint16_t type, uint8_t *v, uint32_t vlen)
{
	switch (type) {
	case NHC_TLV_NH_LIST:
	case NHC_TLV_DERIVED:
	case NHC_TLV_PROTECTED:
	case NHC_TLV_DERIVED_TOKENS:
		counted_words(t, v, vlen);
		return true;
	case NHC_TLV_TOKENS:
		if (vlen >= sizeof(struct comp_tokens)) {
			auto *h = reinterpret_cast<struct comp_tokens *>(v);
			t.u16(h->list);
			uint32_t count = ord16dec(h->count, !t.to_net);
			t.u16(h->count);
			uint32_t room = (vlen - sizeof(*h)) / sizeof(h->pairs[0]);
			for (uint32_t i = 0; i < (count < room ? count : room); i++) {
				t.u32(h->pairs[i][0]);
				t.u32(h->pairs[i][1]);
			}
		}
		return true;
	case NHC_TLV_FUNC:
	case NHC_TLV_FILTER:
		if (vlen >= 2)
			t.u16(v);
		return true;
	case NHC_TLV_OPAQUE:
		if (vlen >= 2)
			t.u16(v);
		return true;
	case NHC_TLV_WORDS: {
		auto *h = reinterpret_cast<struct comp_words *>(v);
		uint32_t count = vlen >= sizeof(*h) ? h->count : 0;
		for (uint32_t i = 0; i < count && sizeof(*h) + sizeof(h->words[0]) * (i + 1) <= vlen; i++)
			t.u32(h->words[i]);
		return true;
	}
	case NHC_TLV_POLICER: {
		auto *e = reinterpret_cast<struct comp_policer *>(v);
		for (uint32_t i = 0; sizeof(*e) * (i + 1) <= vlen && i < NHC_MAX_POLICERS; i++)
			t.u32(e[i].word);
		return true;
	}
	case NHC_TLV_PFE_LIST:
		pfe_list(t, v, vlen);
		return true;
	case NHC_TLV_TAG_INFO: {
		auto *h = reinterpret_cast<struct comp_tag_info *>(v);
		if (vlen < sizeof(*h))
			return true;
		if (t.to_net)
			be64enc(h->value, le64dec(h->value));
		else
			le64enc(h->value, be64dec(h->value));
		for (uint32_t i = 0; i < h->ntags && sizeof(*h) + sizeof(h->tags[0]) * (i + 1) <= vlen; i++)
			t.u32(h->tags[i].label);
		return true;
	}
	case NHC_TLV_HKEY:
		if (vlen >= 4)
			t.u32(v);
		return true;
	case NHC_TLV_EVH_REWRITE: {
		auto *h = reinterpret_cast<struct comp_evh_rewrite *>(v);
		for (uint32_t i = 0; i < 4 && offsetof(struct comp_evh_rewrite, words) + 2 * (i + 1) <= vlen; i++)
			t.u16(h->words[i]);
		return true;
	}
	case NHC_TLV_VXLAN:
		for (uint32_t i = 0; i < 5 && 4 * i + 4 <= vlen; i++)
			t.u32(v + 4 * i);
		return true;
	case NHC_TLV_VXLAN_LBNH:
		for (uint32_t i = 0; i < 4 && 4 * i + 4 <= vlen; i++)
			t.u32(v + 4 * i);
		return true;
	default:
		return false;
	}
}

} // namespace

int rt_pfe_comp_turn_tlvs(uint8_t *body, uint32_t len, bool to_net)
{
	turn t = {to_net};
	uint32_t seen = 0;   // types 1 to 24
	uint32_t at = sizeof(struct comp_header);
	while (len > sizeof(struct comp_header) && at - sizeof(struct comp_header) < len - sizeof(struct comp_header)) {
		if (len - at < sizeof(struct comp_tlv))
			return EINVAL;
		auto *tlv = reinterpret_cast<struct comp_tlv *>(body + at);
		uint16_t type = (uint16_t)ord16dec(tlv->type, !t.to_net);
		uint32_t vlen = ord16dec(tlv->len, !t.to_net);
		if (type == 0 || type > 24)
			return EINVAL;
		if (seen & (1u << type))
			return EEXIST;
		seen |= 1u << type;
		if (rnh_comp_tlv_room(vlen) > len - at - sizeof(*tlv))
			return EINVAL;
		if (!turn_value(t, type, tlv->value, vlen))
			return EINVAL;
		t.u16(tlv->type);
		t.u16(tlv->len);
		at += sizeof(*tlv) + rnh_comp_tlv_room(vlen);
	}
	return 0;
}

namespace {

void turn_header(uint8_t *b, bool to_net)
{
	turn t = {to_net};
	auto *h = reinterpret_cast<struct comp_header *>(b);
	t.u32(h->index);
	t.u16(h->len);
	t.u32(h->hw_token);
	t.u16(h->rtb_index);
	t.u16(h->flags);
}

const char *op_name(int op)
{
	static const char *const names[] = {"op0", "add", "change", "delete", "get", "get-next", "clear", "delete-all",
		"add-and-get", "change-and-get"};
	return op >= 0 && op < 10 ? names[op] : "unknown";
}

void dump(const struct pfe_peer_t *peer, int op, const struct rnh_t *nh, const uint8_t *msg, uint32_t len)
{
	auto *b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT));
	if (b == nullptr)
		return;
	memcpy(b, msg, len);
	turn_header(b, false);
	rt_pfe_comp_turn_tlvs(b, len, false);
	log(LOG_DEBUG, "%s(): dump IPC for comp-NH %u\n", "rt_msg_send_comp_nh", nh->rnh_index);
	if (peer != nullptr)
		log(LOG_DEBUG, "op (%s), peer_class %d, peer_index %d peer_type %d\n", op_name(op), (int)peer->pfe_class,
		    (int)peer->pfe_index, (int)peer->pfe_type);
	const auto *h = reinterpret_cast<const struct comp_header *>(b);
	log(LOG_DEBUG, "len %u, op %u, id %u, proto %u, rtbl-id %u comp_flags 0x%0x\n", (unsigned)le16dec(h->len),
	    (unsigned)h->op, le32dec(h->index), (unsigned)h->proto, (unsigned)le16dec(h->rtb_index),
	    (unsigned)le16dec(h->flags));
	log(LOG_DEBUG, "forwarding_flags 0x%x\n", le32dec(h->fwd_flags));
	for (uint32_t at = sizeof(*h); at + sizeof(struct comp_tlv) <= len;) {
		const auto *tlv = reinterpret_cast<const struct comp_tlv *>(b + at);
		uint16_t type = le16dec(tlv->type);
		uint32_t vlen = le16dec(tlv->len);
		const uint8_t *v = tlv->value;
		if (rnh_comp_tlv_room(vlen) > len - at - sizeof(*tlv))
			break;
		switch (type) {
		case NHC_TLV_NH_LIST:
		case NHC_TLV_DERIVED:
		case NHC_TLV_DERIVED_TOKENS:
		case NHC_TLV_PROTECTED: {
			const auto *c = reinterpret_cast<const struct comp_counted *>(v);
			uint32_t n = vlen >= sizeof(*c) ? le16dec(c->count) : 0;
			log(LOG_DEBUG, type == NHC_TLV_NH_LIST ? "%u ids in NH-list: "
				: type == NHC_TLV_DERIVED	   ? "%u NHs in derived list: \n"
				: type == NHC_TLV_DERIVED_TOKENS ? "%u derived tokens:"
								   : "%u ids in Protected PFE list:",
			    n);
			for (uint32_t i = 0; i < n && sizeof(*c) + sizeof(c->words[0]) * (i + 1) <= vlen; i++)
				log(LOG_DEBUG, type == NHC_TLV_NH_LIST || type == NHC_TLV_DERIVED ? "%u, " : " %u",
				    le32dec(c->words[i]));
			log(LOG_DEBUG, "\n");
			break;
		}
		case NHC_TLV_FUNC:
			log(LOG_DEBUG, "Comp-function %u\n", vlen >= 2 ? (unsigned)le16dec(v) : 0u);
			break;
		case NHC_TLV_OPAQUE:
			log(LOG_DEBUG, "opaque data len %d\n", vlen >= 2 ? (int)le16dec(v) : 0);
			break;
		case NHC_TLV_TAG_INFO: {
			const auto *ti = reinterpret_cast<const struct comp_tag_info *>(v);
			if (vlen < sizeof(*ti))
				break;
			log(LOG_DEBUG, "Tag info: L3 adjustment=%d ntags=%d\n", (int)ti->l3_adjust, (int)ti->ntags);
			for (uint32_t i = 0; i < ti->ntags && sizeof(*ti) + sizeof(ti->tags[0]) * (i + 1) <= vlen; i++)
				log(LOG_DEBUG, " label 0x%08x cos/ttl %d proto %d lb_attr %d\n", le32dec(ti->tags[i].label),
				    (int)ti->tags[i].cos_ttl, (int)ti->tags[i].proto, (int)ti->tags[i].lb_attr);
			break;
		}
		case NHC_TLV_TOKENS: {
			const auto *tk = reinterpret_cast<const struct comp_tokens *>(v);
			uint32_t n = vlen >= sizeof(*tk) ? le16dec(tk->count) : 0;
			log(LOG_DEBUG, "%u ids in token-list: ", n);
			for (uint32_t i = 0; i < n && sizeof(*tk) + sizeof(tk->pairs[0]) * (i + 1) <= vlen; i++)
				log(LOG_DEBUG, "%u,%u ", le32dec(tk->pairs[i][0]), le32dec(tk->pairs[i][1]));
			log(LOG_DEBUG, "\n");
			break;
		}
		case NHC_TLV_PFE_LIST:
			// the list's own length must lie inside the value
			if (vlen >= sizeof(struct comp_pfe_list) && le16dec(v) <= vlen)
				fmbb_dump(v);
			break;
		default:
			break;
		}
		at += sizeof(*tlv) + rnh_comp_tlv_room(vlen);
	}
	free(b, M_TEMP);
}

} // namespace

int rt_msg_send_comp_nh(struct pfe_peer_t *peer, int op, const struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return EINVAL;
	uint32_t len = 0;
	int error = rnh_comp_prep_ipc(op, nh, nullptr, &len);
	if (error != 0) {
		log(LOG_ERR, "%s:  err %d\n", "rt_msg_send_comp_nh", error);
		return error;
	}
	// The header's length word is 16 bits.
	if (len > 0xffff) {
		log(LOG_ERR, "%s:  err %d\n", "rt_msg_send_comp_nh", EMSGSIZE);
		return EMSGSIZE;
	}
	if (!peer_need_send(peer, PFE_MSG_TYPE_NHDB, NH_MSG_COMPOSITE, 255, 0, 0))
		return 0;
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, PFE_MSG_TYPE_NHDB, NH_MSG_COMPOSITE, len));
	if (b == nullptr)
		return ENOMEM;
	uint32_t filled = len;
	error = rnh_comp_prep_ipc(op, nh, b, &filled);
	if (error == 0 && filled != len)
		panic("Assertion %s failed!", "(len - old_len) == buf_len");
	if (error != 0) {
		log(LOG_ERR, "%s:  err %d\n", "rt_msg_send_comp_nh", error);
		peer_release_ipc(peer, b);
		return error;
	}
	le16enc(reinterpret_cast<struct comp_header *>(b)->len, (uint16_t)len);
	error = rt_pfe_comp_turn_tlvs(b, len, true);
	if (error != 0) {
		log(LOG_ERR, "%s:  nh_comp_parse_tlvs err %d\n", "rt_msg_send_comp_nh", error);
		if (debug_rnh_comp)
			log(LOG_DEBUG, "%s(): error %u while sending NH %u \n", "rt_msg_send_comp_nh", (unsigned)error,
			    nh->rnh_index);
		peer_release_ipc(peer, b);
		return error;
	}
	turn_header(b, true);
	if (debug_rnh_comp)
		dump(peer, op, nh, b, len);
	error = peer_send(peer, b);
	if (error != 0 && debug_rnh_comp)
		log(LOG_DEBUG, "%s(): error %u while sending NH %u \n", "rt_msg_send_comp_nh", (unsigned)error, nh->rnh_index);
	return error;
}

namespace {

uint8_t chain_proto(const struct rnh_t *nh)
{
	uint8_t iff_af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
	return rt_pfe_nh_af_to_proto(nh->rnh_af, iff_af, rnh_has_valid_tag(nh) ? rnh_get_tag(nh) : nullptr, nh);
}

// The engines' label entries of a tagged composite.
void comp_gen_tags(const uint8_t *tag, struct rnh_comp_tag_entry *out, uint32_t *count, uint64_t *flags)
{
	struct rt_msg_nh_label labels[NHC_MAX_TAG_ENTRIES];
	uint32_t n = 0;
	rt_pfe_gen_tags(tag, labels, &n, flags);
	*count = n < NHC_MAX_TAG_ENTRIES ? n : NHC_MAX_TAG_ENTRIES;
	for (uint32_t i = 0; i < *count; i++) {
		out[i].value = labels[i].word;
		memcpy(out[i].b, labels[i].b, 3);
	}
}

void rt_pfe_msg_comp_init(void *)
{
	rnh_comp_chain_proto = chain_proto;
	rnh_comp_gen_tags = comp_gen_tags;
}

} // namespace

SYSINIT(rt_pfe_msg_comp, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rt_pfe_msg_comp_init, nullptr);
