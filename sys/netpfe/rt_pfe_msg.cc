// Route, table and small next-hop messages for one forwarding-engine peer:
// each builder asks whether the peer takes the message, builds it zeroed,
// fills it byte by byte in network order and sends it.
#include "sys/netpfe/rt_pfe.h"

#include "sys/net/iflist.h"
#include "sys/net/mnh.h"
#include "sys/net/rnh.h"
#include "sys/net/rnh_iflt.h"
#include "sys/net/rnh_sample.h"
#include "sys/net/rnh_service.h"
#include "sys/net/rnh_li.h"
#include "sys/net/route.h"
#include "sys/net/rtnhidxd.h"
#include "sys/net/rtnhlist.h"
#include "sys/netrtsock/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// The position of a name is the subtype number that rt_ipc_get_subtype_string looks up, so a new
// name has to go at its own number and not simply at the end.
constexpr const char *rt_subtype_names[] = {"Unknown", "PREFIX ADD", "PREFIX DELETE", "PREFIX CHANGE",
	"GET PREFIX STATS", "PREFIX STATS REPLY", "DISCARD SAMPLE CMD", "COS ADD", "COS DELETE"};

// The start of every builder: 0 with a zeroed body, or the builder's
// result (0 when the peer does not take the message, ENOMEM).
int begin(struct pfe_peer_t *peer, uint16_t type, uint16_t subtype, uint32_t len, uint8_t **body)
{
	*body = nullptr;
	// A peer that does not take the message gives -1, which the builders turn into 0: to their
	// callers a message not wanted is a success, while ENOMEM passes through as it is. The test
	// comes before the build, so no buffer is asked for in vain.
	if (!peer_need_send(peer, type, subtype, 255, 0, 0))
		return -1;
	*body = static_cast<uint8_t *>(peer_build_ipc(peer, type, subtype, len));
	return *body == nullptr ? ENOMEM : 0;
}

// Last step of the builders; they neither touch nor free the body after it, whatever the result.
// In this file the deletes of a next hop, a listen-style le entry and an interface list pass ack
// as true; route and table deletes do not.
int finish(struct pfe_peer_t *peer, uint8_t *body, bool ack)
{
	int error = peer_send(peer, body);
	// The acknowledgement is asked for only once the send has succeeded, so a failed send leaves
	// no request for it behind.
	if (error == 0 && ack)
		peer_set_ack_required(peer);
	return error;
}

// The next-hop and list indexes of a prefix add or change.
int prefix_indexes(const struct rtentry *rt, const struct rnh_t *nh, uint32_t *nh_index, uint32_t *list_index)
{
	// The route's own forwarding next hop goes before the one the caller passed; with neither, the
	// index is 0.
	const struct rnh_t *fwd = rt->rt_fwdnh;
	*nh_index = fwd != nullptr ? fwd->rnh_index : nh != nullptr ? nh->rnh_index : 0;
	*list_index = 0;
	const struct rnh_t *list = rt->rt_nhiflist;
	if (list == nullptr)
		return 0;
	// An indirect next hop in the list's place takes over the next-hop index and leaves the list
	// index 0. With rt_fwdnh at index 7 and an indirect one at index 9 the peer gets 9 and 0; with
	// an interface list of index 9 instead it gets 7 and 9.
	if (list->rnh_type == RNH_INDR) {
		*nh_index = list->rnh_index;
		return 0;
	}
	if (const struct iflist *l = rnh_iflt_list(list)) {
		*list_index = l->index;
		return 0;
	}
	// Neither an indirect next hop nor one with an interface list: there is no index to send, and
	// the caller drops the whole message.
	return EINVAL;
}

int prefix_add_change(struct pfe_peer_t *peer, uint16_t subtype, struct rtentry *rt, struct rnh_t *nh, uint16_t tid)
{
	uint32_t nh_index, list_index;
	// The null test has to come first, as prefix_indexes reads the route at once. Both run before
	// begin, so a bad route gives EINVAL even for a peer that would not take the message, and no
	// built body is left over.
	if (rt == nullptr || prefix_indexes(rt, nh, &nh_index, &list_index) != 0)
		return EINVAL;
	uint32_t n = prefix_bytes(rt->rt_plen);
	uint8_t *b;
	// A fixed part of 36 bytes, then the key bytes without padding. The same n sizes the body and
	// bounds the copy below. Bytes 16, 17, 26 and 29 to 31 are not written and stay zero from the
	// build.
	int r = begin(peer, PFE_MSG_TYPE_RT, subtype, 36 + n, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, nh_index);
	be32enc(b + 4, rt->rt_value);
	be32enc(b + 8, list_index);
	// Flags in RTF_NOT_CARRIED are masked out here and do not reach the peer.
	be32enc(b + 12, rt->rt_flags & ~RTF_NOT_CARRIED);
	be16enc(b + 18, rt->rt_plen);
	be16enc(b + 20, tid);
	be16enc(b + 22, rt->rt_aux1);
	be16enc(b + 24, rt->rt_aux2);
	b[27] = rt->rt_type;
	b[28] = rt->rt_proto;
	// The cookie has a 32-bit field here and in the delete, so both messages carry it cut in the
	// same way.
	be32enc(b + 32, (uint32_t)rts_rt_cookie(rt));
	memcpy(b + 36, rt_key(rt), n);
	return finish(peer, b, false);
}

} // namespace

const char *rt_ipc_get_subtype_string(uint32_t subtype)
{
	// The bound comes from the array itself: 8 gives "COS DELETE", 9 and above give "Undefined",
	// so the result is never null.
	return subtype < sizeof(rt_subtype_names) / sizeof(rt_subtype_names[0]) ? rt_subtype_names[subtype] : "Undefined";
}

// The unnamed byte is not read: the protocol in the message is the route's own rt_proto.
int rt_msg_prefix_add(struct pfe_peer_t *peer, uint8_t, struct rtentry *rt, struct rnh_t *nh, uint16_t tid)
{
	return prefix_add_change(peer, RT_MSG_PREFIX_ADD, rt, nh, tid);
}

int rt_msg_prefix_change(struct pfe_peer_t *peer, uint8_t, struct rtentry *rt, struct rnh_t *nh, uint16_t tid)
{
	int error = prefix_add_change(peer, RT_MSG_PREFIX_CHANGE, rt, nh, tid);
	// The mark follows the route's rt_nh, not the nh argument, and is set whatever
	// prefix_add_change returned. The null test on rt is needed because a null route comes back
	// from there as EINVAL and still reaches this line.
	if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_RESOLVE)
		peer_mark_flush(peer);
	return error;
}

namespace {

// Takes plain values and no route, so that it serves both a live route and the identity kept of a
// deleted one. The prefix must hold at least prefix_bytes(plen) bytes, as that many are copied
// behind the 20-byte fixed part.
int prefix_delete(struct pfe_peer_t *peer, uint32_t nh_index, uint32_t subkey, uint16_t plen, uint16_t tid,
    uint8_t proto, uint32_t cookie, const uint8_t *prefix)
{
	uint32_t n = prefix_bytes(plen);
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_RT, RT_MSG_PREFIX_DELETE, 20 + n, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, nh_index);
	be32enc(b + 4, subkey);
	be16enc(b + 8, plen);
	be16enc(b + 10, tid);
	b[12] = proto;
	be32enc(b + 16, cookie);
	memcpy(b + 20, prefix, n);
	return finish(peer, b, false);
}

} // namespace

int rt_msg_prefix_delete(struct pfe_peer_t *peer, uint8_t, struct rtentry *rt, uint16_t tid)
{
	if (rt == nullptr)
		return EINVAL;
	// The index is that of rt_nh, or 0 without one; the add and change messages look at rt_fwdnh
	// first.
	return prefix_delete(peer, rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0, rt->rt_value, rt->rt_plen, tid,
	    rt->rt_proto, (uint32_t)rts_rt_cookie(rt), rt_key(rt));
}

// For a route known only by its delete identity: all the fields come from del, except the cookie,
// which the caller gives and which is cut to its low 32 bits.
int rt_msg_prefix_delete_with_ifstate(struct pfe_peer_t *peer, const struct rts_rt_del_ident *del, uint64_t cookie)
{
	if (del == nullptr)
		return EINVAL;
	// An identity with this flag counts as done: 0 comes back without the peer being asked.
	if (del->flags & 0x4000)
		return 0;
	return prefix_delete(peer, del->nh_index, del->value, del->plen, del->tid, del->proto, (uint32_t)cookie,
	    del->prefix);
}

namespace {

// Builds both the add and the change of a table. They carry mostly the same values at different
// offsets, so a field added to one branch needs its own place in the other. The table is read
// before any check and must not be null.
int table_msg(struct pfe_peer_t *peer, uint16_t subtype, uint8_t proto, const struct rtb *t)
{
	uint32_t tlv = t->rtb_l3domain != 0 ? 8 : 0;
	// The optional trailer starts right behind the fixed part. A table with domain 5 makes an add
	// of 288 + 8 = 296 bytes and a change of 208; with domain 0 the trailer is left out.
	uint32_t fixed = subtype == RT_MSG_TABLE_ADD ? 288 : 200;
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_RT, subtype, fixed + tlv, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	// Word 1 is the high half, so in network order it comes first: words {1, 2} give
	// 0x0000000200000001, with the 2 in bytes 0 to 3 and the 1 in bytes 4 to 7.
	uint64_t bitmap = (uint64_t)t->rtb_localization_fpc_bitmap[1] << 32 | t->rtb_localization_fpc_bitmap[0];
	be64enc(b, bitmap);
	// Ten parameter words: the table's replicated words, then its extension.
	uint32_t words[10] = {t->rtb_rep_words[0], t->rtb_rep_words[1], t->rtb_rep_words[2], t->rtb_rep_words[3],
		t->rtb_rep_ext[0], t->rtb_rep_ext[1], t->rtb_rep_ext[2], t->rtb_rep_ext[3], t->rtb_options, 0};
	// strnlen keeps the read inside rtb_name even when no zero ends it. The cap of 127 keeps the
	// copy clear of what follows: in the add it ends by byte 210, before the field at 214, and in
	// the change by byte 196 of 200.
	size_t nlen = strnlen(t->rtb_name, sizeof(t->rtb_name));
	uint8_t name_len = (uint8_t)(nlen > 127 ? 127 : nlen);
	// The ten words go out in three runs: word 0, words 1 to 5, then words 6 to 9. The add has
	// them at 12, 24 and 60, the change at 8, 20 and 44; the change has no null_ifl_idx word,
	// which moves its first fields up by four bytes.
	if (subtype == RT_MSG_TABLE_ADD) {
		be32enc(b + 8, null_ifl_idx);
		be32enc(b + 12, words[0]);
		be16enc(b + 20, t->rtb_id);
		be16enc(b + 22, t->rtb_flags);
		for (int i = 0; i < 5; i++)
			be32enc(b + 24 + 4 * i, words[1 + i]);
		be16enc(b + 48, 0xffff);
		for (int i = 0; i < 4; i++)
			be32enc(b + 60 + 4 * i, words[6 + i]);
		be16enc(b + 76, t->rtb_lb_hash_seed);
		b[78] = name_len;
		b[79] = proto;
		b[80] = t->rtb_frr_prio;
		b[82] = t->rtb_localization;
		memcpy(b + 83, t->rtb_name, name_len);
		be16enc(b + 214, 0x8000);
		b[216] = t->rtb_lrid;
		be16enc(b + 218, 0xffff);
		b[220] = 0xff;
	} else {
		be32enc(b + 8, words[0]);
		be16enc(b + 16, t->rtb_id);
		be16enc(b + 18, t->rtb_flags);
		for (int i = 0; i < 5; i++)
			be32enc(b + 20 + 4 * i, words[1 + i]);
		for (int i = 0; i < 4; i++)
			be32enc(b + 44 + 4 * i, words[6 + i]);
		be16enc(b + 60, t->rtb_lb_hash_seed);
		be16enc(b + 62, 0xffff);
		b[64] = name_len;
		b[65] = proto;
		b[66] = t->rtb_frr_prio;
		b[68] = t->rtb_localization;
		memcpy(b + 69, t->rtb_name, name_len);
	}
	// The trailer is a 16-bit type, a 16-bit length and the 32-bit domain. The length counts its
	// own four header bytes, so it is 8 and not 4, the same as the room added to the body.
	if (tlv != 0) {
		be16enc(b + fixed, 18);
		be16enc(b + fixed + 2, 8);
		be32enc(b + fixed + 4, t->rtb_l3domain);
	}
	return finish(peer, b, false);
}

} // namespace

int rt_msg_table_add(struct pfe_peer_t *peer, uint8_t proto, const struct rtb *rtb)
{
	return table_msg(peer, RT_MSG_TABLE_ADD, proto, rtb);
}

int rt_msg_table_change(struct pfe_peer_t *peer, uint8_t proto, const struct rtb *rtb)
{
	return table_msg(peer, RT_MSG_TABLE_CHANGE, proto, rtb);
}

// Works from the id, family and domain alone and so needs no table structure. The domain trailer
// has the form that table_msg writes, here behind an 8-byte fixed part.
int rt_msg_table_delete(struct pfe_peer_t *peer, uint16_t id, uint8_t af, uint32_t l3domain)
{
	uint32_t tlv = l3domain != 0 ? 8 : 0;
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_RT, RT_MSG_TABLE_DELETE, 8 + tlv, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be16enc(b, id);
	b[2] = rt_pfe_af_to_proto(af);
	if (tlv != 0) {
		be16enc(b + 8, 18);
		be16enc(b + 10, 8);
		be32enc(b + 12, l3domain);
	}
	return finish(peer, b, false);
}

// ---- Next-hop database messages ----

int rt_msg_delete_nh(struct pfe_peer_t *peer, uint32_t index)
{
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_DELETE, 4, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, index);
	return finish(peer, b, true);
}

int rt_msg_hold_to_forward(struct pfe_peer_t *peer, const struct rnh_t *nh)
{
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_HOLD_FWD, 4, &b);
	// Only a failed build is logged; a peer that does not take the message gives a negative r and
	// returns 0 silently.
	if (r == ENOMEM)
		log(LOG_ERR, "%s: PEER_BUILD_IPC returned NULL msg\n", "rt_msg_hold_to_forward");
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, nh->rnh_index);
	return finish(peer, b, false);
}

// The prefix length sits at 4 and the prefix itself at 6, so the prefix is not aligned; the bytes
// are copied without padding.
int rt_msg_resolve_to_forward(struct pfe_peer_t *peer, uint16_t plen, const uint8_t *prefix, uint32_t resolve_index)
{
	uint32_t n = prefix_bytes(plen);
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_RESOLVE_FWD, 6 + n, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, resolve_index);
	be16enc(b + 4, plen);
	memcpy(b + 6, prefix, n);
	return finish(peer, b, false);
}

// Names two next hops: the resolve one the prefix was covered by comes first, the hold one second.
// hold is read without a test and must not be null.
int rt_msg_resolve_to_hold(struct pfe_peer_t *peer, uint16_t plen, const uint8_t *prefix, const struct rnh_t *hold,
    uint32_t resolve_index)
{
	uint32_t n = prefix_bytes(plen);
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_RESOLVE_TO_HOLD, 12 + n, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, resolve_index);
	be32enc(b + 4, hold->rnh_index);
	be16enc(b + 10, plen);
	memcpy(b + 12, prefix, n);
	return finish(peer, b, false);
}

int rt_msg_add_resolve_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rtentry *rt, const struct rnh_t *nh)
{
	uint32_t n = prefix_bytes(rt->rt_plen);
	uint8_t *b;
	// Here the prefix room is rounded up to whole words, unlike in the prefix add: 3 bytes take 4
	// and make a body of 20, 5 bytes take 8 and make 24. Only n bytes are copied, so the padding
	// stays zero.
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_ADD_RESOLVE, 16 + ((n + 3) & ~3u), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, nh->rnh_index);
	const struct iff_t *iff = nh->rnh_iff;
	// The interface index needs both the family and its unit; if either is absent, 0 is sent.
	be32enc(b + 4, iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0);
	be16enc(b + 8, (uint16_t)nh->rnh_kind_words[0]);
	be16enc(b + 10, rt->rt_plen);
	be16enc(b + 12, nh->rnh_rtb_index);
	b[14] = proto;
	memcpy(b + 16, rt_key(rt), n);
	return finish(peer, b, false);
}

namespace {

int table_nh(struct pfe_peer_t *peer, uint16_t subtype, const struct rnh_t *nh)
{
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, subtype, 12, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	// The target table and the engine of a localized one from the table
	// kind's part; the family is the next hop's own.
	uint8_t af = nh->rnh_af != 0 ? nh->rnh_af : nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
	const struct rtb *target = rnh_table_target(nh);
	be32enc(b, nh->rnh_index);
	be16enc(b + 4, target != nullptr ? target->rtb_id : 0);
	// The engine is sent only for a next hop with this flag and a target table, and the cast is
	// made only then. With the flag, target table 5 and engine 3 the fields are 5 and 3; without
	// the flag they are 5 and 0xffff; without a target, 0 and 0xffff.
	be16enc(b + 6,
	    (nh->rnh_uflags & 0x400000) && target != nullptr ? reinterpret_cast<const struct rnh_table_t *>(nh)->rnht_pfe
							       : 0xffff);
	b[8] = rt_pfe_af_to_proto(af);
	return finish(peer, b, false);
}

// Shared by the add and the change, which differ in the subtype and in extra: the change sends 0
// there.
int indirect_nh(struct pfe_peer_t *peer, uint16_t subtype, uint32_t index, uint32_t target, uint16_t flags,
    uint32_t attr, uint8_t proto, uint16_t extra, uint32_t hw_id, uint32_t oam_id, uint32_t version_id)
{
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, subtype, 28, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, index);
	be32enc(b + 4, target);
	be32enc(b + 8, attr);
	// Of flags only 0x80 is carried, and at another bit: 0x0081 gives 0x0800, 0x0001 gives 0.
	be16enc(b + 12, (flags & 0x80) ? 0x0800 : 0);
	be16enc(b + 14, extra);
	b[16] = proto;
	be16enc(b + 18, (uint16_t)hw_id);
	be32enc(b + 20, oam_id);
	be32enc(b + 24, version_id);
	return finish(peer, b, false);
}

} // namespace

int rt_msg_add_table_nh(struct pfe_peer_t *peer, const struct rnh_t *nh) { return table_nh(peer, NH_MSG_ADD_TABLE, nh); }

int rt_msg_change_table_nh(struct pfe_peer_t *peer, const struct rnh_t *nh)
{
	return table_nh(peer, NH_MSG_CHANGE_TABLE, nh);
}

int rt_msg_send_le_nh(struct pfe_peer_t *peer, int op, const struct rnh_t *nh)
{
	const struct rnh_le_t *le = rnh_le_of(nh);
	// Another operation, or a next hop without this part, is no error: 0 comes back and nothing is
	// sent.
	if ((op != 1 && op != 2) || le == nullptr)
		return 0;
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, op == 1 ? NH_MSG_ADD_LE : NH_MSG_CHANGE_LE, RT_MSG_LE_LEN, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, nh->rnh_index);
	be16enc(b + 4, nh->rnh_rtb_index);
	b[7] = rt_pfe_af_to_proto(nh->rnh_af);
	be32enc(b + 8, le->rnhle_seq);
	be32enc(b + 12, le->rnhle_value);
	be32enc(b + 16, le->rnhle_dev_index);
	be32enc(b + 20, le->rnhle_dev_gen);
	// The delete flag goes out as 4, the same bit that rt_msg_delete_lenh lets through from its
	// flags.
	be32enc(b + 24, (nh->rnh_uflags & RNH_LE_UF_DELETE) ? 4 : 0);
	// The address bytes behind the image's length and family bytes.
	memcpy(b + 28, le->rnhle_addr + 2, RT_MSG_LE_ADDR);
	return finish(peer, b, false);
}

int rt_msg_delete_lenh(struct pfe_peer_t *peer, uint32_t index, uint32_t value, uint32_t flags)
{
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_DELETE_LE, 12, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, index);
	be32enc(b + 4, value);
	// Other bits of flags are dropped, so the word is either 4 or 0.
	be32enc(b + 8, (flags & 4) ? 4 : 0);
	return finish(peer, b, true);
}

int rt_msg_add_unilist_nh(struct pfe_peer_t *peer, uint8_t proto, uint32_t index, uint32_t list_id, uint32_t count,
    const struct rnh_t *nh)
{
	const struct rnh_list_t *l = rnhlist_of(nh);
	// count may be smaller than the list, and then only its first members go out. It must not be
	// larger, as the loop below indexes the members by it.
	if (l == nullptr || count > l->rnhl_nhops || count > RT_MSG_UNILIST_MAX)
		return EINVAL;
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_ADD_UNILIST, 24 + 12 * count, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, index);
	be32enc(b + 4, list_id);
	be64enc(b + 8, nh->rnh_fwd_flags);
	be16enc(b + 16, (uint16_t)count);
	be16enc(b + 18, nh->rnh_rtb_index);
	b[20] = proto;
	const struct rnhlist_member *mem = rnhlist_members(l);
	for (uint32_t i = 0; i < count; i++) {
		// Entries are 12 bytes behind a 24-byte head: with count 3 the body is 60 bytes and entry
		// 2 starts at 48. Bytes 9 to 11 of an entry stay zero.
		uint8_t *e = b + 24 + 12 * i;
		// A member without a next hop keeps its place with index 0, so the positions on the wire
		// match those in the list.
		be32enc(e, mem[i].nh != nullptr ? mem[i].nh->rnh_index : 0);
		be16enc(e + 4, mem[i].weight);
		be16enc(e + 6, mem[i].value);
		e[8] = mem[i].flags;
	}
	return finish(peer, b, false);
}

int rt_msg_add_idxd_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t count, const struct rnh_t *nh)
{
	const struct rnh_idxd_t *x = rnhidxd_of(nh);
	if (x == nullptr || count > x->rnhx_count || count > RT_MSG_IDXD_MAX)
		return EINVAL;
	uint8_t *b;
	// Two parallel arrays: class words from 24, next-hop indexes from 1048. The gap holds (1048 -
	// 24) / 4 = 256 class words, so RT_MSG_IDXD_MAX must not exceed 256 or the classes would run
	// into the indexes. Entry 2 has its class at 32 and its index at 1056, and a count of 0 still
	// makes 1048 bytes.
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_ADD_IDXD, 1048 + 4 * count, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	be32enc(b, index);
	be16enc(b + 4, (uint16_t)count);
	b[6] = 2;
	b[7] = x->rnhx_mode;
	be64enc(b + 16, nh->rnh_fwd_flags);
	for (uint32_t i = 0; i < count; i++) {
		be32enc(b + 24 + 4 * i, x->rnhx_class[i]);
		be32enc(b + 1048 + 4 * i, x->rnhx_ent[i].nh != nullptr ? x->rnhx_ent[i].nh->rnh_index : 0);
	}
	return finish(peer, b, false);
}

namespace {

// The head of a sample next-hop message; the member indexes follow.
struct __attribute__((packed)) rt_msg_sample_head {
	uint8_t index[4];
	uint8_t count[2];
	uint8_t proto;
	uint8_t pad0;
	uint8_t name_len;
	char name[128];
	uint8_t pad1[3];
};
// The three bytes behind the name bring the head from 137 to 140, so the 4-byte member indexes
// start at a multiple of four.
static_assert(sizeof(struct rt_msg_sample_head) == 140);

} // namespace

namespace {

// Interface-list messages: the head, then the elements.
struct __attribute__((packed)) rt_msg_ifl_list_head {
	uint8_t index[4];
	uint8_t type[2];
	uint8_t pad0[2];
	uint8_t list_id[4];
	uint8_t pad1[2];
	uint8_t count[2];
};
static_assert(sizeof(struct rt_msg_ifl_list_head) == 16);

// A fast-reroute element: unit, both labels, weight and flags (the
// carried word stays in the kernel).
struct __attribute__((packed)) rt_msg_ifl_list_rpf_elem {
	uint8_t ifl_index[4];
	uint8_t outer_label[4];
	uint8_t inner_label[4];
	uint8_t weight[2];
	uint8_t flags[2];
};
static_assert(sizeof(struct rt_msg_ifl_list_rpf_elem) == 16);

struct __attribute__((packed)) rt_msg_ifl_list_delete {
	uint8_t index[4];
	uint8_t type[2];
	uint8_t pad0[2];
	uint8_t list_id[4];
	uint8_t pad1[2];
	uint8_t flags;
	uint8_t pad2;
};
static_assert(sizeof(struct rt_msg_ifl_list_delete) == 16);

// Types whose lists hold fast-reroute elements. Type 8 is not among them, though indexed_list_type
// takes it: it carries a next-hop index but plain unit indexes.
bool rpf_list_type(uint16_t type)
{
	return type >= 9 && type <= 12;
}

bool indexed_list_type(uint16_t type)
{
	return type >= 8 && type <= 12;
}

int ifl_list_send(struct pfe_peer_t *peer, uint16_t subtype, const struct iflist *list, const struct rnh_t *nh,
    uint16_t type)
{
	if (list == nullptr || type == RT_PFE_NO_LIST_TYPE)
		return EINVAL;
	bool rpf = rpf_list_type(type);
	// Fast-reroute lists hold elements and no unit indexes.
	if (rpf != (list->elems != nullptr))
		return EINVAL;
	uint32_t size = rpf ? sizeof(struct rt_msg_ifl_list_rpf_elem) : 4;
	uint8_t *b;
	// Ten plain units make 16 + 4 * 10 = 56 bytes, ten fast-reroute elements 16 + 16 * 10 = 176.
	int r = begin(peer, PFE_MSG_TYPE_NHDB, subtype, sizeof(struct rt_msg_ifl_list_head) + size * list->count, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	auto *h = reinterpret_cast<struct rt_msg_ifl_list_head *>(b);
	// A change carries the next-hop index for every type, an add only for types 8 to 12. An add of
	// type 2 therefore has index 0 even when nh is given.
	bool with_index = subtype != NH_MSG_ADD_IFL_LIST || indexed_list_type(type);
	be32enc(h->index, with_index && nh != nullptr ? nh->rnh_index : 0);
	be16enc(h->type, type);
	be32enc(h->list_id, list->index);
	be16enc(h->count, list->count);
	uint8_t *at = b + sizeof(*h);
	for (uint32_t i = 0; i < list->count; i++, at += size) {
		if (!rpf) {
			be32enc(at, list->members[i]);
			continue;
		}
		const struct iflist_frr_elem *e = &list->elems[i];
		iflt_print_rpf_element(e);
		auto *w = reinterpret_cast<struct rt_msg_ifl_list_rpf_elem *>(at);
		be32enc(w->ifl_index, e->ifl_index);
		be32enc(w->outer_label, e->outer_label);
		be32enc(w->inner_label, e->inner_label);
		be16enc(w->weight, e->weight);
		be16enc(w->flags, e->flags);
	}
	return finish(peer, b, false);
}

} // namespace

int rt_pfe_can_send_num_ifls(uint32_t n)
{
	// The wire count has 16 bits, hence the first bound, which also keeps n * 4 from overflowing.
	// The size is that of a list of 4-byte unit indexes: 100 units are tested as 416 bytes.
	return n <= 0xffff && pfe_ipc_sz_ok_to_send(n * 4 + (uint32_t)sizeof(struct rt_msg_ifl_list_head)) ? 1 : 0;
}

uint16_t rt_pfe_iflist_to_ifllist_type(uint16_t kind)
{
	// Indexed by kind, so the order matters: kind 0 gives type 2, kind 6 gives 8 and kind 8 gives
	// 10. From 9 on the result is RT_PFE_NO_LIST_TYPE, which ifl_list_send refuses with EINVAL.
	static const uint16_t map[] = { 2, 4, 3, 6, 7, 5, 8, 9, 10 };
	return kind < sizeof(map) / sizeof(map[0]) ? map[kind] : RT_PFE_NO_LIST_TYPE;
}

int rt_msg_add_ifl_list(struct pfe_peer_t *peer, const struct iflist *list, const struct rnh_t *nh, uint16_t type)
{
	return ifl_list_send(peer, NH_MSG_ADD_IFL_LIST, list, nh, type);
}

int rt_msg_change_ifl_list(struct pfe_peer_t *peer, const struct iflist *list, const struct rnh_t *nh, uint16_t type)
{
	return ifl_list_send(peer, NH_MSG_CHANGE_IFL_LIST, list, nh, type);
}

int rt_msg_delete_ifl_list(struct pfe_peer_t *peer, uint8_t flags, uint32_t index, uint32_t list_id, uint16_t type)
{
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_DELETE_IFL_LIST, sizeof(struct rt_msg_ifl_list_delete), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	auto *d = reinterpret_cast<struct rt_msg_ifl_list_delete *>(b);
	// The same types as in the add carry the next-hop index; for the others index is ignored and 0
	// is sent.
	bool with_index = indexed_list_type(type);
	if (with_index && mofrr_debug)
		log(LOG_DEBUG, "%s : list_type = %hu , nhindex = %u\n", "rt_msg_delete_ifl_list", (unsigned short)type, index);
	be32enc(d->index, with_index ? index : 0);
	be16enc(d->type, type);
	be32enc(d->list_id, list_id);
	d->flags = flags;
	return finish(peer, b, true);
}

namespace {

struct __attribute__((packed)) rt_msg_mcast_nh {
	uint8_t index[4];
	uint8_t members[MAX_MNH_CHILDREN][4];
	uint8_t proto[2];
	uint8_t has_first[2];
	uint8_t list_id[4];
	uint8_t count[4];
};
// Holds only while MAX_MNH_CHILDREN is 128: 4 + 4 * 128 + 12 = 528. Changing that constant changes
// the wire format and stops the build here.
static_assert(sizeof(struct rt_msg_mcast_nh) == 528);

} // namespace

int rt_msg_add_mcast_nh(struct pfe_peer_t *peer, int op, const struct rnh_t *nh, uint16_t proto)
{
	const struct rnh_mnh_t *m = mnh_of(nh);
	// The child count is signed, so a negative one is refused too; it would otherwise go out as a
	// huge unsigned count.
	if (m == nullptr || m->mnh_nchildren < 0 || m->mnh_nchildren > MAX_MNH_CHILDREN)
		return EINVAL;
	uint8_t *b;
	// The length is fixed whatever the number of children: unused member slots stay zero, and
	// count tells how many are in use. Any op other than 1 makes a change.
	int r = begin(peer, PFE_MSG_TYPE_NHDB, op == 1 ? NH_MSG_ADD_MCAST : NH_MSG_CHANGE_MCAST,
	    sizeof(struct rt_msg_mcast_nh), &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	auto *w = reinterpret_cast<struct rt_msg_mcast_nh *>(b);
	be32enc(w->index, nh->rnh_index);
	for (int32_t i = 0; i < m->mnh_nchildren; i++)
		be32enc(w->members[i], m->mnh_children[i] != nullptr ? m->mnh_children[i]->rnh_index : 0);
	be16enc(w->proto, proto);
	// Set only when the first child exists and has a nonzero index; a null first child goes out as
	// index 0 and leaves this 0.
	bool first = m->mnh_nchildren > 0 && m->mnh_children[0] != nullptr && m->mnh_children[0]->rnh_index != 0;
	be16enc(w->has_first, first ? 1 : 0);
	be32enc(w->list_id, m->mnh_list != nullptr ? m->mnh_list->index : 0);
	be32enc(w->count, (uint32_t)m->mnh_nchildren);
	return finish(peer, b, false);
}

int rt_msg_add_sample_nh(struct pfe_peer_t *peer, uint8_t proto, uint32_t index, uint32_t count, const struct rnh_t *nh)
{
	const struct rnh_sample_t *s = rnh_sample_of(nh);
	if (s == nullptr || count > s->rnhs_count || count > RT_MSG_SAMPLE_MAX)
		return EINVAL;
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_ADD_SAMPLE, sizeof(struct rt_msg_sample_head) + 4 * count, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	auto *h = reinterpret_cast<struct rt_msg_sample_head *>(b);
	be32enc(h->index, index);
	be16enc(h->count, (uint16_t)count);
	h->proto = proto;
	h->name_len = s->rnhs_name_len;
	// strncpy fills the rest of the field with zeros but writes no closing zero when the name
	// takes all 128 bytes; the length travels apart in name_len.
	strncpy(h->name, s->rnhs_name, sizeof(h->name));
	for (uint32_t i = 0; i < count; i++)
		be32enc(b + sizeof(*h) + 4 * i, s->rnhs_members[i] != nullptr ? s->rnhs_members[i]->rnh_index : 0);
	return finish(peer, b, false);
}

namespace {

// The head of a service next-hop message; the name with its zero follows.
struct __attribute__((packed)) rt_msg_service_head {
	uint8_t index[4];
	uint8_t secondary[4];
	uint8_t cookie[4];
	uint8_t proto;
	uint8_t type;
	uint8_t flags;
};
static_assert(sizeof(struct rt_msg_service_head) == 15);

} // namespace

int rt_msg_send_service_nh(struct pfe_peer_t *peer, uint8_t proto, int, const struct rnh_t *nh)
{
	const struct rnh_service_t *v = rnh_service_of(nh);
	if (v == nullptr)
		return EINVAL;
	// Counts the closing zero: "abc" gives 4 and a body of 19 bytes, an empty name gives 1 and 16.
	// Searching one byte less than the field keeps the result within its size even when no zero
	// ends the name.
	uint32_t name_len = (uint32_t)strnlen(v->rnhv_key.name, sizeof(v->rnhv_key.name) - 1) + 1;
	uint8_t *b;
	int r = begin(peer, PFE_MSG_TYPE_NHDB, NH_MSG_SERVICE, sizeof(struct rt_msg_service_head) + name_len, &b);
	if (r != 0)
		return r < 0 ? 0 : r;
	auto *h = reinterpret_cast<struct rt_msg_service_head *>(b);
	be32enc(h->index, nh->rnh_index);
	be32enc(h->secondary, v->rnhv_fwd != nullptr ? v->rnhv_fwd->rnh_index : 0);
	be32enc(h->cookie, v->rnhv_cookie);
	h->proto = proto;
	h->type = v->rnhv_key.type;
	h->flags = v->rnhv_key.flags;
	// Copies the name without its zero; the last byte of the body is already zero from the build.
	memcpy(b + sizeof(*h), v->rnhv_key.name, name_len - 1);
	return finish(peer, b, false);
}

int rt_msg_add_indirect_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t target, uint16_t flags, uint32_t attr,
    uint8_t proto, uint16_t extra, uint32_t hw_id, uint32_t oam_id, uint32_t version_id)
{
	return indirect_nh(peer, NH_MSG_ADD_INDIRECT, index, target, flags, attr, proto, extra, hw_id, oam_id, version_id);
}

int rt_msg_change_indirect_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t target, uint16_t flags, uint32_t attr,
    uint8_t proto, uint32_t hw_id, uint32_t oam_id, uint32_t version_id)
{
	return indirect_nh(peer, NH_MSG_CHANGE_INDIRECT, index, target, flags, attr, proto, 0, hw_id, oam_id, version_id);
}
