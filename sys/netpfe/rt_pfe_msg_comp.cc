// The composite next-hop message (next-hop database, subtype 40) for one
// forwarding-engine peer: the next-hop layer lays the body out in host
// order; here its TLV sequence is checked and every field is turned to
// network order by the rule of its type before it is sent.
#include "sys/netpfe/rt_pfe.h"

#include "sys/net/rnh.h"
#include "sys/net/rnh_comp.h"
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
	void u16(uint8_t *p) const { to_net ? be16enc(p, le16dec(p)) : le16enc(p, be16dec(p)); }
	void u32(uint8_t *p) const { to_net ? be32enc(p, le32dec(p)) : le32enc(p, be32dec(p)); }
	// Reads the field in the order it has before its turn, so a count or length must be fetched
	// before u16 or u32 rewrites it in place.
	uint32_t read16(const uint8_t *p) const { return to_net ? le16dec(p) : be16dec(p); }
	uint32_t read32(const uint8_t *p) const { return to_net ? le32dec(p) : be32dec(p); }
};

// A count word at v, then count 32-bit words from v + 4 (at most what
// the value holds).
void counted_words(const turn &t, uint8_t *v, uint32_t vlen, uint32_t per_entry)
{
	if (vlen < 4)
		return;
	uint32_t count = t.read16(v);
	t.u16(v);
	// The count comes from the message, so it is cut to the whole entries that fit: with vlen 12
	// and one word per entry, room is 2, and a count of 5 turns only the words at 4 and 8.
	uint32_t room = (vlen - 4) / (4 * per_entry);
	if (count > room)
		count = room;
	for (uint32_t i = 0; i < count * per_entry; i++)
		t.u32(v + 4 + 4 * i);
}

// The forwarding-engine list: a 16-bit length L, a 16-bit word, 4 bytes,
// then elements {kind, n, 16-bit word} followed by their 32-bit words.
void pfe_list(const turn &t, uint8_t *v, uint32_t vlen)
{
	if (vlen < 8)
		return;
	uint32_t total = t.read16(v);
	t.u16(v);
	t.u16(v + 2);
	if (total > vlen)
		total = vlen;
	uint32_t at = 8;
	// The first test guards the unsigned subtraction: an L of 6 makes total smaller than the
	// starting offset 8, and total - at would wrap to a huge number.
	while (total > at && total - at > 3) {
		uint8_t kind = v[at], n = v[at + 1];
		t.u16(v + at + 2);
		at += 4;
		// The kind sets how many words follow the element's four bytes. Kind 3 with n = 2 at
		// offset 8 turns the words at 12 and 16, and the next element starts at 20. An unlisted
		// kind has no words, so the walk goes straight on to the next four bytes.
		uint32_t words = kind == 4 ? n + 1u : kind == 5 ? 1u : kind == 3 ? n : 0u;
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
		counted_words(t, v, vlen, 1);
		return true;
	case NHC_TLV_TOKENS:
		if (vlen >= 4) {
			t.u16(v);
			// The count sits at v + 2 behind another 16-bit word, and each entry is two words, so
			// counted_words does not fit. With vlen 20 there is room for 2 entries, that is four
			// words from v + 4.
			uint8_t *c = v + 2;
			uint32_t count = t.read16(c);
			t.u16(c);
			uint32_t room = (vlen - 4) / 8;
			for (uint32_t i = 0; i < (count < room ? count : room) * 2; i++)
				t.u32(v + 4 + 4 * i);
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
		// The count is a single byte and needs no turn; the loop stops at the count or at the last
		// whole word, whichever comes first.
		uint32_t count = vlen >= 4 ? v[0] : 0;
		for (uint32_t i = 0; i < count && 4 + 4 * i + 4 <= vlen; i++)
			t.u32(v + 4 + 4 * i);
		return true;
	}
	case NHC_TLV_POLICER:
		// Only the first word of each 8-byte entry is turned, for at most 8 entries; the other
		// four bytes stay as they are.
		for (uint32_t i = 0; i + 8 <= vlen && i < 64; i += 8)
			t.u32(v + i);
		return true;
	case NHC_TLV_PFE_LIST:
		pfe_list(t, v, vlen);
		return true;
	case NHC_TLV_TAG_INFO: {
		if (vlen < 12)
			return true;
		if (t.to_net)
			be64enc(v, le64dec(v));
		else
			le64enc(v, be64dec(v));
		// The entry count is the byte at 9. Entries are 8 bytes from offset 12, and only the first
		// word of each is turned.
		uint32_t n = v[9];
		for (uint32_t i = 0; i < n && 12 + 8 * i + 8 <= vlen; i++)
			t.u32(v + 12 + 8 * i);
		return true;
	}
	case NHC_TLV_HKEY:
		if (vlen >= 4)
			t.u32(v);
		return true;
	case NHC_TLV_EVH_REWRITE:
		// Up to four 16-bit words from offset 12; with vlen 16 just those at 12 and 14 fit. The
		// first 12 bytes are left alone.
		for (uint32_t i = 0; i < 4 && 12 + 2 * i + 2 <= vlen; i++)
			t.u16(v + 12 + 2 * i);
		return true;
	case NHC_TLV_VXLAN:
		for (uint32_t i = 0; i < 5 && 4 * i + 4 <= vlen; i++)
			t.u32(v + 4 * i);
		return true;
	case NHC_TLV_VXLAN_LBNH:
		for (uint32_t i = 0; i < 4 && 4 * i + 4 <= vlen; i++)
			t.u32(v + 4 * i);
		return true;
	default:
		// Only an unknown type is refused. A value too short for its fields still gives true, with
		// the fields that do not fit left unturned.
		return false;
	}
}

} // namespace

// Works in both directions: the send path turns to network order, dump turns its copy back. On an
// error the TLVs before the bad one are already turned, so the body is in mixed order and must be
// dropped. The fixed header is left to turn_header.
int rt_pfe_comp_turn_tlvs(uint8_t *body, uint32_t len, bool to_net)
{
	turn t = {to_net};
	uint32_t seen = 0;   // types 1 to 24
	uint32_t at = NHC_IPC_HDR;
	// The first test keeps len - NHC_IPC_HDR from wrapping. Inside the loop at never passes len,
	// because each step was checked against the bytes left, so len - at cannot wrap either.
	while (len > NHC_IPC_HDR && at - NHC_IPC_HDR < len - NHC_IPC_HDR) {
		if (len - at < 4)
			return EINVAL;
		uint16_t type = (uint16_t)t.read16(body + at);
		uint32_t vlen = t.read16(body + at + 2);
		// The range must be checked before the shift below, as shifting a 32-bit value by 32 or
		// more is undefined.
		if (type == 0 || type > 24)
			return EINVAL;
		if (seen & (1u << type))
			return EEXIST;
		seen |= 1u << type;
		if (rnh_comp_tlv_room(vlen) > len - at - 4)
			return EINVAL;
		if (!turn_value(t, type, body + at + 4, vlen))
			return EINVAL;
		t.u16(body + at);
		t.u16(body + at + 2);
		at += 4 + rnh_comp_tlv_room(vlen);
	}
	return 0;
}

namespace {

// Bytes 6 and 7 are single-byte fields, the op and proto that dump prints, and need no turn.
void turn_header(uint8_t *b, bool to_net)
{
	turn t = {to_net};
	t.u32(b);
	t.u16(b + 4);
	t.u32(b + 8);
	t.u16(b + 12);
	t.u16(b + 14);
}

const char *op_name(int op)
{
	static const char *const names[] = {"op0", "add", "change", "delete", "get", "get-next", "clear", "delete-all",
		"add-and-get", "change-and-get"};
	// The bound is the number of names and must change with the table.
	return op >= 0 && op < 10 ? names[op] : "unknown";
}

// Works on a copy, since msg is already in network order and about to be sent. If the allocation
// fails nothing is logged and the send goes on.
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
	log(LOG_DEBUG, "len %u, op %u, id %u, proto %u, rtbl-id %u comp_flags 0x%0x\n", (unsigned)le16dec(b + 4),
	    (unsigned)b[6], le32dec(b), (unsigned)b[7], (unsigned)le16dec(b + 12), (unsigned)le16dec(b + 14));
	log(LOG_DEBUG, "forwarding_flags 0x%x\n", le32dec(b + 16));
	for (uint32_t at = NHC_IPC_HDR; at + 4 <= len;) {
		uint16_t type = le16dec(b + at);
		uint32_t vlen = le16dec(b + at + 2);
		const uint8_t *v = b + at + 4;
		if (rnh_comp_tlv_room(vlen) > len - at - 4)
			break;
		switch (type) {
		case NHC_TLV_NH_LIST:
		case NHC_TLV_DERIVED:
		case NHC_TLV_DERIVED_TOKENS:
		case NHC_TLV_PROTECTED: {
			// The log shows the count as the message has it, but the loop prints only ids inside
			// the value: a count of 5 with vlen 12 logs 5 and then two ids.
			uint32_t n = vlen >= 4 ? le16dec(v) : 0;
			log(LOG_DEBUG, type == NHC_TLV_NH_LIST ? "%u ids in NH-list: "
				: type == NHC_TLV_DERIVED	   ? "%u NHs in derived list: \n"
				: type == NHC_TLV_DERIVED_TOKENS ? "%u derived tokens:"
								   : "%u ids in Protected PFE list:",
			    n);
			for (uint32_t i = 0; i < n && 4 + 4 * i + 4 <= vlen; i++)
				log(LOG_DEBUG, type == NHC_TLV_NH_LIST || type == NHC_TLV_DERIVED ? "%u, " : " %u",
				    le32dec(v + 4 + 4 * i));
			log(LOG_DEBUG, "\n");
			break;
		}
		case NHC_TLV_FUNC:
			log(LOG_DEBUG, "Comp-function %u\n", vlen >= 2 ? (unsigned)le16dec(v) : 0u);
			break;
		case NHC_TLV_OPAQUE:
			log(LOG_DEBUG, "opaque data len %d\n", vlen >= 2 ? (int)le16dec(v) : 0);
			break;
		default:
			break;
		}
		at += 4 + rnh_comp_tlv_room(vlen);
	}
	free(b, M_TEMP);
}

} // namespace

// Runs rnh_comp_prep_ipc twice, first without a buffer to learn the length, then to fill a buffer
// of that length. Every error between building the buffer and peer_send frees it here; once it is
// passed to peer_send it is neither read nor freed again.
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
	// The buffer was built for len bytes, and the length word and the TLV walk both use len, so a
	// second pass of another size stops the system.
	if (error == 0 && filled != len)
		panic("Assertion %s failed!", "(len - old_len) == buf_len");
	if (error != 0) {
		log(LOG_ERR, "%s:  err %d\n", "rt_msg_send_comp_nh", error);
		peer_free_ipc(b);
		return error;
	}
	// Stored in host order on purpose: turn_header turns this word with the rest, and a big-endian
	// store here would be swapped back.
	le16enc(b + 4, (uint16_t)len);
	error = rt_pfe_comp_turn_tlvs(b, len, true);
	if (error != 0) {
		log(LOG_ERR, "%s:  nh_comp_parse_tlvs err %d\n", "rt_msg_send_comp_nh", error);
		if (debug_rnh_comp)
			log(LOG_DEBUG, "%s(): error %u while sending NH %u \n", "rt_msg_send_comp_nh", (unsigned)error,
			    nh->rnh_index);
		peer_free_ipc(b);
		return error;
	}
	turn_header(b, true);
	// The dump must come before peer_send, while the buffer still belongs to this function.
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
	// A next hop without a family entry passes 0 as the interface family, and the tag is fetched
	// only when rnh_has_valid_tag accepts it.
	uint8_t iff_af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
	return rt_pfe_nh_af_to_proto(nh->rnh_af, iff_af, rnh_has_valid_tag(nh) ? rnh_get_tag(nh) : nullptr, nh);
}

void rt_pfe_msg_comp_init(void *) { rnh_comp_chain_proto = chain_proto; }

} // namespace

SYSINIT(rt_pfe_msg_comp, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rt_pfe_msg_comp_init, nullptr);
