// The forwarding-engine body of a composite next hop, in host order: a
// 20-byte header and one TLV per piece of composite information. One
// sequence of steps both sizes and writes it, so the two cannot disagree.
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/net/composite/rnh_mc_comp.h"

#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

uint8_t (*rnh_comp_chain_proto)(const struct rnh_t *nh);

namespace {

constexpr uint16_t HF_PAIRED = 0x01;
constexpr uint16_t HF_FMBB_INDR = 0x02;
constexpr uint16_t HF_UFLAG_TOP = 0x80;
constexpr uint16_t HF_OPAQUE_SUB6 = 0x14;
constexpr uint16_t HF_PLATFORM_SUB = 0x10;
constexpr uint16_t HF_SUB1 = 0x20;

// Writes when buf is set, always counts; the written total is checked
// against the room given.
struct out {
	uint8_t *buf;
	uint32_t cap;
	uint32_t len;
	bool room(uint32_t n) const { return buf == nullptr || len + n <= cap; }
	void u8(uint32_t o, uint8_t v) { if (buf) buf[o] = v; }
	void u16(uint32_t o, uint16_t v) { if (buf) le16enc(buf + o, v); }
	void u32(uint32_t o, uint32_t v) { if (buf) le32enc(buf + o, v); }
	void bytes(uint32_t o, const void *p, uint32_t n) { if (buf && n) memcpy(buf + o, p, n); }
};

// Opens a TLV of value length vlen; the offset of its value.
uint32_t tlv(out *o, uint16_t type, uint32_t vlen)
{
	uint32_t at = o->len;
	uint32_t whole = 4 + rnh_comp_tlv_room(vlen);
	if (o->buf != nullptr) {
		if (!o->room(whole))
			panic("Assertion %s failed!", "len <= *ret_len");
		memset(o->buf + at, 0, whole);
		le16enc(o->buf + at, type);
		le16enc(o->buf + at + 2, (uint16_t)vlen);
	}
	o->len += whole;
	return at + 4;
}

void counted_ids(out *o, uint16_t type, const struct rnh_comp_block *b)
{
	if (b == nullptr)
		return;
	uint32_t v = tlv(o, type, 4 + 4 * b->count);
	o->u16(v, (uint16_t)b->count);
	for (uint32_t i = 0; i < b->count; i++)
		o->u32(v + 4 + 4 * i, rnh_comp_ids(b)[i]);
}

bool opaque_sent(uint8_t subtype, uint16_t func)
{
	return subtype == 1 || subtype == 4 || subtype == 6 || func == 13 || func == 15;
}

uint16_t header_flags(const struct rnh_t *nh, const struct rnh_comp_base *b, uint16_t func)
{
	uint16_t f = 0;
	uint8_t st = b->rnh_comp_subtype;
	if (nh->rnh_kflags & RNHKF_COMP_PAIRED)
		f |= HF_PAIRED;
	if (nh->rnh_uflags & 0x80000000u)
		f |= HF_UFLAG_TOP;
	const struct rnh_mc_comp_part *m = rnh_mc_comp_of(const_cast<struct rnh_t *>(nh));
	if (m != nullptr && m->indr != nullptr && rnh_comp_is_fmbb(nh, 1))
		f |= HF_FMBB_INDR;
	if (st == 6 && b->rnh_comp_opaque_data != nullptr)
		f |= HF_OPAQUE_SUB6;
	if ((st == 8 || st == 3) && (func == NHC_FUNC_PLATFORM1 || func == NHC_FUNC_PLATFORM2))
		f |= HF_PLATFORM_SUB;
	if (st == 1 && b->rnh_comp_func != nullptr && (nh->rnh_uflags & 0x100000))
		f |= HF_SUB1;
	return f;
}

// A tagged composite's labels: the count, then each label in the top 20
// bits of a word.
void label_words(out *o, const uint8_t *tag)
{
	const uint32_t n = tag[RNH_TAG_COUNTS] & 0xfu;
	const uint8_t *e = reinterpret_cast<const uint8_t *>((uintptr_t)le32dec(tag + RNH_TAG_DATA_PTR));
	if (e == nullptr)
		return;
	uint32_t v = tlv(o, NHC_TLV_WORDS, 4 + 4 * n);
	o->u8(v, (uint8_t)n);
	for (uint32_t i = 0; i < n; i++)
		o->u32(v + 4 + 4 * i, le32dec(e + 8 * i) & 0xfffff000u);
}

// Its tag information: the label space, the layer-3 adjustment and the
// engines' entries.
void tag_info(out *o, const struct rnh_t *nh, const uint8_t *tag, const struct rnh_comp_tag_entry *e, uint32_t n)
{
	uint32_t v = tlv(o, NHC_TLV_TAG_INFO, 12 + 8 * n);
	const uint64_t space = rnh_comp_tag_procs.label_space != nullptr ? rnh_comp_tag_procs.label_space(nh) : 0;
	if (o->buf != nullptr)
		le64enc(o->buf + v, space);
	o->u8(v + 8, tag[RNH_TAG_OP + 1]);
	o->u8(v + 9, (uint8_t)n);
	for (uint32_t i = 0; i < n; i++) {
		o->u32(v + 12 + 8 * i, e[i].value);
		for (uint32_t k = 0; k < 3; k++)
			o->u8(v + 16 + 8 * i + k, e[i].b[k]);
	}
}

void body(out *o, int op, const struct rnh_t *nh)
{
	const struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	uint16_t func = b->rnh_comp_func != nullptr ? *b->rnh_comp_func : 0;
	const uint8_t *tag = rnh_has_valid_tag(nh) ? rnh_get_tag(nh) : nullptr;
	struct rnh_comp_tag_entry entries[NHC_MAX_TAG_ENTRIES];
	uint32_t nentries = 0;
	uint64_t tag_flags = 0;
	const bool gen = tag != nullptr && rnh_comp_gen_tags != nullptr;
	if (gen)
		rnh_comp_gen_tags(tag, entries, &nentries, &tag_flags);
	if (nentries > NHC_MAX_TAG_ENTRIES)
		nentries = NHC_MAX_TAG_ENTRIES;
	if (o->buf != nullptr && !o->room(NHC_IPC_HDR))
		panic("Assertion %s failed!", "len <= *ret_len");
	if (o->buf != nullptr)
		memset(o->buf, 0, NHC_IPC_HDR);
	o->u32(0, nh->rnh_index);
	o->u8(6, (uint8_t)op);
	uint8_t proto = rnh_comp_af_to_proto(nh->rnh_af);
	if (func == NHC_FUNC_CHAIN && rnh_comp_chain_proto != nullptr)
		proto = rnh_comp_chain_proto(nh);
	o->u8(7, proto);
	o->u32(8, nh->rnh_hw_id);
	o->u16(12, nh->rnh_rtb_index);
	o->u16(14, header_flags(nh, b, func));
	uint32_t fwd = (uint32_t)nh->rnh_fwd_flags;
	if (nh->rnh_uflags & 0x200)
		fwd |= 0x80000;
	if (nh->rnh_uflags & 0x400)
		fwd |= 0x100000;
	o->u32(16, fwd | (uint32_t)tag_flags);
	o->len = NHC_IPC_HDR;
	if (b->rnh_comp_func == nullptr)
		return;
	uint32_t v = tlv(o, NHC_TLV_FUNC, 2);
	o->u16(v, func);
	counted_ids(o, NHC_TLV_NH_LIST, b->rnh_comp_nh_list);
	counted_ids(o, NHC_TLV_DERIVED, b->rnh_comp_derived_nh_list);
	counted_ids(o, NHC_TLV_DERIVED_TOKENS, b->rnh_comp_derived_tokens);
	if (b->rnh_comp_filter_idx != nullptr) {
		v = tlv(o, NHC_TLV_FILTER, 2);
		o->u16(v, *b->rnh_comp_filter_idx);
	}
	if (tag != nullptr) {
		label_words(o, tag);
		if (gen)
			tag_info(o, nh, tag, entries, nentries);
	}
	const struct rnh_comp_block *op_data = b->rnh_comp_opaque_data;
	if (op_data != nullptr && opaque_sent(b->rnh_comp_subtype, func)) {
		if (debug_rnh_comp)
			log(LOG_DEBUG, "%s: Encoding opaque TLV for rnh %u, gp_name %s gp_name_len %d\n", "rnh_comp_prep_ipc",
			    nh->rnh_index, "", (int)op_data->count);
		v = tlv(o, NHC_TLV_OPAQUE, 2 + op_data->count);
		o->u16(v, (uint16_t)op_data->count);
		o->bytes(v + 2, op_data->elems, op_data->count);
	}
	if (b->rnh_comp_auto_policer != nullptr) {
		// Eight slots by forwarding class; classes without a policer stay 0.
		v = tlv(o, NHC_TLV_POLICER, 8 * NHC_MAX_POLICERS);
		if (debug_rnh_comp && o->buf != nullptr)
			log(LOG_DEBUG, "setting auto policer tlv for nh id:%d\n", (int)nh->rnh_index);
		const uint8_t *e = static_cast<const uint8_t *>(b->rnh_comp_auto_policer->elems);
		for (uint32_t i = 0; i < b->rnh_comp_auto_policer->count; i++, e += NHC_POLICER_SIZE) {
			uint8_t cls = e[6];
			if (cls >= NHC_MAX_POLICERS)
				continue;
			if (debug_rnh_comp && o->buf != nullptr)
				log(LOG_DEBUG, "auto policer bw:%d bw hi %d action %d ix %d\n", (int)le32dec(e), (int)e[4],
				    (int)e[5], (int)cls);
			o->u32(v + 8 * cls, le32dec(e));
			o->u8(v + 8 * cls + 4, e[4]);
			o->u8(v + 8 * cls + 5, e[5]);
		}
	}
	// The engines get the tokens when the platform's mode asks for it:
	// per entry the forwarding next hop and its token.
	const struct comp_token_list *tl = b->rnh_comp_token_list;
	if ((rnh_comp_token_hooks.mode & TOKMODE_ENGINE_LIST) && tl != nullptr && tl->count > 0) {
		v = tlv(o, NHC_TLV_TOKENS, 4 + 8 * tl->count);
		o->u16(v + 2, tl->count);
		for (uint32_t i = 0; i < tl->count; i++) {
			o->u32(v + 4 + 8 * i, ctl_entries(tl)[i].fwdnh_idx);
			o->u32(v + 8 + 8 * i, ctl_entries(tl)[i].tok_idx);
		}
	}
	if (b->rnh_comp_fmbb != nullptr) {
		uint16_t n = fmbb_blk_size(b->rnh_comp_fmbb);
		v = tlv(o, NHC_TLV_PFE_LIST, n);
		uint32_t copied = o->buf != nullptr ? fmbb_blk_bcopy(b->rnh_comp_fmbb, o->buf + v) : n;
		if (copied != n)
			panic("%s(): fmbb_len=%d copied_len=%d\n", "rnh_comp_prep_ipc", (int)n, (int)copied);
		if (o->buf != nullptr && debug_rnh_comp > 1)
			fmbb_blk_dump(b->rnh_comp_fmbb);
	}
	counted_ids(o, NHC_TLV_PROTECTED, b->rnh_comp_protected_pfe);
	if (b->rnh_comp_mc_lag_hkey != nullptr) {
		v = tlv(o, NHC_TLV_HKEY, 4);
		o->u32(v, *b->rnh_comp_mc_lag_hkey);
	}
	if (b->rnh_comp_evh_rewrite != nullptr) {
		v = tlv(o, NHC_TLV_EVH_REWRITE, NHC_EVH_REWRITE_SIZE);
		const uint8_t *r = b->rnh_comp_evh_rewrite;
		o->bytes(v, r, 12);
		for (uint32_t i = 0; i < 4; i++)
			o->u16(v + 12 + 2 * i, le16dec(r + 12 + 2 * i));
	}
	if (const uint8_t *x = b->rnh_comp_vxlan) {
		v = tlv(o, NHC_TLV_VXLAN, NHC_TLV_VXLAN_LEN);
		o->u32(v, le32dec(x + NHC_VXLAN_SIP));
		o->u32(v + 4, le32dec(x + NHC_VXLAN_DIP));
		o->u32(v + 8, le32dec(x));
		o->u32(v + 12, le32dec(x + NHC_VXLAN_WORD3));
		o->u32(v + 16, le32dec(x + NHC_VXLAN_RVTEP));
		o->u16(v + 20, le16dec(x + NHC_VXLAN_HALF));
	}
	if (const struct rnh_comp_vxlan_lb *lb = b->rnh_comp_vxlan_lbnh) {
		v = tlv(o, NHC_TLV_VXLAN_LBNH, 16 + lb->lb_len);
		o->u32(v, lb->lb_word1);
		o->u32(v + 4, lb->lb_word2);
		o->u32(v + 8, lb->lb_index);
		o->u32(v + 12, lb->lb_len);
		o->bytes(v + 16, lb->lb_data, lb->lb_len);
	}
}

} // namespace

uint8_t rnh_comp_af_to_proto(uint8_t af)
{
	static constexpr uint8_t table[][2] = {{2, 2}, {7, 10}, {28, 6}, {37, 5}, {40, 14}, {47, 23}, {50, 27}, {51, 36},
		{54, 39}, {55, 35}, {56, 40}, {57, 45}, {60, 41}, {61, 44}, {63, 49}, {64, 50}, {65, 46}, {66, 47}, {67, 51},
		{69, 52}, {74, 55}, {75, 54}, {80, 56}};
	for (const auto &r : table)
		if (r[0] == af)
			return r[1];
	return 1;
}

int rnh_comp_prep_ipc(int op, const struct rnh_t *nh, uint8_t *buf, uint32_t *len)
{
	if (nh == nullptr)
		return ENOENT;
	if (nh->rnh_type != RNH_COMPOSITE)
		return EINVAL;
	out o = {nullptr, 0, 0};
	if (buf == nullptr) {
		body(&o, op, nh);
		*len = o.len;
		return 0;
	}
	if (*len == 0)
		return EINVAL;
	o = {buf, *len, 0};
	body(&o, op, nh);
	*len = o.len;
	return 0;
}
