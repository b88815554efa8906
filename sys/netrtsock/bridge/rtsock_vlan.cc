// VLAN requests on the routing socket (type 84), the message that answers
// them and notifies subscribers, and ifstate type 42. A deleted VLAN's
// ifstate record holds the entry's deletion copy: its name and index stay
// taken until every client consumed the delete.
#include "sys/netrtsock/bridge/rtsock_vlan.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/vlan.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/if/if.h"
#include "sys/netbridge/vlan.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Converts between three shapes of a VLAN: the message with its variable parts, the vlan_req that
// the table code takes, and the vlan_entry that the table holds. Requests come in through
// rts_vlanmproc, with the plain form first rewritten into the same message, and answers leave
// through rts_vlanmput. In the other direction the table calls vlan_hooks, which fan out to
// listeners and to the ifstate functions. Detach swaps the live entry for a deletion copy owned by
// the ifstate record, and rts_vlan_ifstate_free disposes of it. The length functions and the put
// functions must agree on how much storage each variable part takes.
static_assert(sizeof(vlan_msg_rec) == RTS_VLAN_RECSIZE);

static_assert(offsetof(vlan_msg_rec, vlanm_index) == 40 && offsetof(vlan_msg_rec, vlanm_name) == 64 &&
    offsetof(vlan_msg_rec, vlanm_data4) == 148);

namespace {

struct rts_vlan_ifstate {
	// Has to be the first member, since rec_of casts the rts_ifstate pointer to the whole record.
	struct rts_ifstate ifs;
	union rts_client_mask ackmask;
	struct vlan_entry *del;            // the deletion copy, once the entry is gone
};

rts_listener<rts_vlan_listener_fn> vlan_listeners[RTS_MAX_LISTENERS];
int rts_vlanlistener_cnt;

struct rts_vlan_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_vlan_ifstate *>(ifs); }

// The ifstate layer holds the address of ve_ifstate, so subtracting that member's offset gives the
// entry. Null means that no live entry is behind the record.
struct vlan_entry *entry_of(struct rts_ifstate **field)
{
	return field ? reinterpret_cast<struct vlan_entry *>(
			   reinterpret_cast<char *>(field) - offsetof(struct vlan_entry, ve_ifstate))
		     : nullptr;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// Rounds up to 32-bit words: 0 bytes give 0, 1 to 4 give 1, and 5 give 2.
uint32_t words(uint32_t bytes) { return (bytes + 3) / 4; }

// Storage in the message chain, padded to whole words.
bool put_bytes(idl_bytes *b, const uint8_t *src, uint32_t n, struct mbuf **chain)
{
	// An empty part leaves the field untouched and counts as success, so callers can pass optional
	// data without testing it.
	if (n == 0 || src == nullptr)
		return true;
	auto *p = static_cast<uint8_t *>(rts_idl_alloc(4 * words(n), chain));
	if (p == nullptr || !b->ptr.set(p))
		return false;
	// Five bytes of data take eight of storage; clearing first makes the last three zero, while
	// len still says 5.
	memset(p, 0, 4 * words(n));
	memcpy(p, src, n);
	b->len = n;
	return true;
}

bool put_list(idl_list<uint32_t> *l, const uint32_t *src, uint32_t n, struct mbuf **chain)
{
	if (n == 0)
		return true;
	auto *p = static_cast<uint32_t *>(rts_idl_alloc(4 * n, chain));
	if (p == nullptr || !l->ptr.set(p))
		return false;
	// A null source with a count yields that many zero words, so the list keeps the length that
	// rts_vlanmlen counted for it.
	if (src != nullptr)
		memcpy(p, src, 4 * n);
	else
		memset(p, 0, 4 * n);
	l->count = n;
	return true;
}

// The length sent includes the ending zero. "red" takes one word with length 4, "blue" two words
// with length 5, and an empty name still takes one word with length 1. Names are cut at
// VLAN_REQ_NAME_LEN - 2 characters.
bool put_name(idl_bytes *b, const char *name, struct mbuf **chain)
{
	uint32_t n = (uint32_t)strnlen(name, VLAN_REQ_NAME_LEN - 2);
	auto *p = static_cast<uint8_t *>(rts_idl_alloc(4 * words(n + 1), chain));
	if (p == nullptr || !b->ptr.set(p))
		return false;
	memset(p, 0, 4 * words(n + 1));
	memcpy(p, name, n);
	b->len = n + 1;
	return true;
}

// The caller passes len because the header's length must cover the variable parts, which are added
// to the chain after this.
vlan_msg_rec *new_msg(int op, uint32_t seq, uint32_t len, struct mbuf **chain)
{
	auto *m = static_cast<vlan_msg_rec *>(
	    rts_msg_new_hdr(chain, RTS_TYPE_VLAN, RTS_VLAN_VERSION, RTS_VLAN_RECSIZE, (uint8_t)op, seq));
	if (m == nullptr)
		return nullptr;
	m->hdr.sender = 0;
	m->hdr.msglen = len;
	return m;
}

// The fields a live entry and its deletion copy share.
bool fill_common(vlan_msg_rec *m, const struct vlan_entry *ve, struct mbuf **chain)
{
	m->vlanm_index = ve->ve_index;
	m->vlanm_tag = ve->ve_tag;
	m->vlanm_mac_aging = ve->ve_cfg;
	m->vlanm_hw_token = ve->ve_hw_token;
	m->vlanm_inst = ve->ve_table_id;
	m->vlanm_l3_ifl.value = ve->ve_l3_ifl_index;
	m->vlanm_stp_inst = ve->ve_msti;
	m->vlanm_in_filter = ve->ve_attr1;
	m->vlanm_out_filter = ve->ve_attr2;
	m->vlanm_resolve_nh.value = ve->ve_resolve_nh;
	// Both flag words are sent even when they are zero. The array can be a local because put_list
	// copies it into the chain.
	const uint32_t flags[2] = { ve->ve_flags, ve->ve_flags2 };
	return put_list(&m->vlanm_flags, flags, 2, chain) && put_name(&m->vlanm_name, vlan_name(ve), chain);
}

// Finds the socket behind the client and queues the message there. An entry that vanished before
// its add or change was sent is reported as EINVAL, and a delete without a deletion copy sends
// nothing.
int rts_vlan_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	struct mbuf *chain = nullptr;
	int error = rts_vlan_ifstate_mput(ifs, op, 0, &chain);
	if (error != 0)
		return error == ENOENT ? EINVAL : error;
	return chain != nullptr ? rts_inputifstate_idl(chain, ifs, rtcb) : IFS_ASYNC_NOTHING;
}

void rts_vlan_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_vlan_ifstate *r = rec_of(ifs);
	if (struct vlan_entry *c = r->del) {
		// The token stayed the deleted VLAN's until every reader had the delete.
		const struct hw_token_procs_t *hp = hw_token_procs;
		// The token has to go back before vlan_remove_table_entry, since both the call and its log
		// line read the copy. A failure is logged and the teardown goes on.
		if (hp != nullptr && hp->vlan_free_hw_token != nullptr)
			if (int e = hp->vlan_free_hw_token(nullptr, c->ve_hw_token))
				log(LOG_EMERG, "%s: hw token free FAIL (index = %d, token %#x) %d\r\n", "rts_vlan_ifstate_free",
				    (int)c->ve_index, c->ve_hw_token, e);
		vlan_remove_table_entry(c);
	}
	ifs_mask_release(IFS_TYPE_VLAN, &r->ackmask);
	free(r, M_IFSTATE);
}

// The entry image after its tree node.
constexpr uint32_t VLAN_INFO_LEN = 228;

// A null buffer asks for the size. Otherwise the live entry or, failing that, the deletion copy is
// given out as raw memory from ve_key onwards, so moving fields of vlan_entry changes what readers
// see.
int rts_vlan_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return VLAN_INFO_LEN;
	struct rts_vlan_ifstate *r = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
	const struct vlan_entry *ve = entry_of(field);
	if (ve == nullptr)
		ve = r->del;
	memset(buffer, 0, VLAN_INFO_LEN);
	if (ve != nullptr) {
		const uint8_t *from = ve->ve_key;
		size_t n = sizeof(struct vlan_entry) - offsetof(struct vlan_entry, ve_key);
		// Copies at most 228 bytes; if the entry's tail is shorter, the rest stays zero from the
		// memset above.
		memcpy(buffer, from, n < VLAN_INFO_LEN ? n : VLAN_INFO_LEN);
	}
	return VLAN_INFO_LEN;
}

void *rts_vlan_get_handle(struct rts_ifstate *ifs, int which)
{
	if (which != IFS_HANDLE_ACKMASK)
		return nullptr;
	return rts_ifstate_part({nullptr, nullptr, &rec_of(ifs)->ackmask, nullptr}, ifs, which);
}

void rts_vlan_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	struct rts_vlan_ifstate *r = rec_of(ifs);
	const struct vlan_entry *ve = entry_of(ifs->rts_ifs_ptr);
	bool live = ve != nullptr;
	if (!live)
		ve = r->del;
	if (ve == nullptr) {
		snprintf(buf, (size_t)len, "%s: Vlan\n", tag);
		return;
	}
	// Both formats use one argument list, so a field added to one must be added to the other at
	// the same place.
	snprintf(buf, (size_t)len,
	    live ? "%s: Vlan name %s, Vlan inst %u, Vlan index %u\nVlan tag %u, Mac aging time %u, Vlan HW token %u,Vlan "
		   "L3 IFL idx %u, Vlan in-filter %u, Vlan out-flter %u,Vlan STP instance %u\n"
		 : "%s: Vlan name %s, Vlan inst %u, Vlan index %u\nVlan tag %u, Mac aging time %u, Vlan HW token %u,Vlan "
		   "L3 IFL index %u, Vlan in-filter %u, Vlan out-flter %u,Vlan STP instance %u \n",
	    tag, vlan_name(ve), ve->ve_table_id, ve->ve_index, ve->ve_tag, ve->ve_cfg, ve->ve_hw_token,
	    ve->ve_l3_ifl_index, ve->ve_attr1, ve->ve_attr2, ve->ve_msti);
}

// A VLAN comes after its layer-3 unit and, for a secondary VLAN, after its
// primary.
struct rts_ifstate *rts_vlan_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	const struct vlan_entry *ve = entry_of(field);
	// A deleted VLAN waits for no other object.
	if (ve == nullptr)
		return nullptr;
	struct ifl_t *l3 = ve->ve_l3_ifl_index != 0 ? ifl_get_by_index(ve->ve_l3_ifl_index) : nullptr;
	// The layer-3 unit is asked first, and the primary is considered only when the unit gives no
	// parent. An index of 0 means there is no unit, and a unit without an ifstate is passed over.
	if (l3 != nullptr && l3->ifl_ifstate != nullptr)
		if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(l3->ifl_ifstate), 1))
			return p;
	if (!(ve->ve_flags & VLAN_F_SECONDARY))
		return nullptr;
	// The primary is looked up by index each time, so one that is gone or has no ifstate just
	// means no parent.
	struct vlan_entry *primary = vlan_lookup(ve->ve_primary);
	if (primary == nullptr || primary->ve_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(primary->ve_ifstate), 0);
}

const struct rts_ifstate_methods rts_vlan_methods = { rts_vlan_asyncmsg, rts_vlan_get_parent, nullptr,
	rts_vlan_ifstate_free, rts_vlan_ifstate_info, nullptr, rts_vlan_get_handle, rts_vlan_log, nullptr };

// Called by the table through vlan_hooks.ifstate; ops other than these three are ignored.
void vlan_ifstate(int op, struct vlan_entry *ve)
{
	if (op == RTM_ADD)
		rts_vlan_ifstate_attach(ve);
	else if (op == RTM_CHANGE)
		rts_vlan_ifstate_change(ve);
	else if (op == RTM_DELETE)
		rts_vlan_ifstate_detach(ve);
}

int topic_vlan_register(int unregister, struct rts_topic_list *list)
{
	return rts_vlanregister(unregister, rts_vlanreporter_fnt, list);
}

// A byte string of the request: a length past what the entry keeps (one
// byte) is refused rather than cut.
bool take_bytes(const idl_bytes &b, const uint8_t **out, uint8_t *len)
{
	if (b.len == 0) {
		*out = nullptr;
		*len = 0;
		return true;
	}
	// A length of 255 passes and 256 is refused. The pointer handed out leads into the request
	// message, so the message must outlive the vlan_req.
	if (b.len > 0xff || b.ptr.get() == nullptr)
		return false;
	*out = b.ptr.get();
	*len = (uint8_t)b.len;
	return true;
}

bool take_list(const idl_list<uint32_t> &l, const uint32_t **out, uint8_t *count)
{
	if (l.count == 0) {
		*out = nullptr;
		*count = 0;
		return true;
	}
	// The limit counts words, not bytes: 255 entries, or 1020 bytes, still pass.
	if (l.count > 0xff || l.ptr.get() == nullptr)
		return false;
	*out = l.ptr.get();
	*count = (uint8_t)l.count;
	return true;
}

} // namespace

// The backup gets the same messages as a daemon, so that argument has no name. A delete reads the
// deletion copy, the other ops the live entry, and a delete without a copy returns 0 with nothing
// on list.
int rts_vlan_ifstate_mput(struct rts_ifstate *ifs, int op, int, struct mbuf **list)
{
	if (op == RTM_DELETE)
		return rec_of(ifs)->del != nullptr ? rts_vlandelmput(rec_of(ifs)->del, list) : 0;
	struct vlan_entry *ve = entry_of(ifs->rts_ifs_ptr);
	return ve != nullptr ? rts_vlanmput(op, 0, ve, list) : ENOENT;
}

uint32_t rts_vlanmlen(const struct vlan_entry *ve)
{
	uint32_t n = (uint32_t)strnlen(vlan_name(ve), VLAN_REQ_NAME_LEN - 2);
	// The name's first word is already in the 160: three characters add 0 and four add 4, in step
	// with the 4 and 8 bytes that put_name takes. A new variable part in rts_vlanmput needs its
	// term here too.
	return 160 + (n & ~3u) +
	    4 * (words(ve->ve_data1_len) + words(ve->ve_data2_len) + words(ve->ve_data3_len) + words(ve->ve_data4_len) +
		    ve->ve_list1_count + ve->ve_list2_count);
}

uint32_t rts_vlandelmlen(const struct vlan_entry *copy)
{
	return 156 + ((uint32_t)strnlen(vlan_name(copy), VLAN_REQ_NAME_LEN - 2) + 4) / 4;
}

int rts_vlanmput(int op, uint32_t seq, const struct vlan_entry *ve, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	vlan_msg_rec *m = new_msg(op, seq, rts_vlanmlen(ve), &chain);
	if (m == nullptr)
		return ENOBUFS;
	// The header flag tells the reader that the VLAN is private.
	m->hdr.flags = (ve->ve_flags & VLAN_F_PRIVATE) ? 1 : 0;
	m->vlanm_refcnt = (uint32_t)ve->ve_refcnt;
	m->vlanm_parent_index = ve->ve_primary;
	m->vlanm_opt1 = ve->ve_opt1;
	m->vlanm_opt2 = ve->ve_opt2;
	// The parts are added one after another and the first failure stops the rest. The chain is
	// then freed whole, so no half-built message reaches list.
	bool ok = fill_common(m, ve, &chain) && put_bytes(&m->vlanm_data1, ve->ve_data1, ve->ve_data1_len, &chain) &&
	    put_bytes(&m->vlanm_data2, ve->ve_data2, ve->ve_data2_len, &chain) &&
	    put_bytes(&m->vlanm_data3, ve->ve_data3, ve->ve_data3_len, &chain) &&
	    put_bytes(&m->vlanm_data4, ve->ve_data4, ve->ve_data4_len, &chain) &&
	    put_list(&m->vlanm_list1, ve->ve_list1, ve->ve_list1_count, &chain) &&
	    put_list(&m->vlanm_list2, ve->ve_list2, ve->ve_list2_count, &chain);
	if (!ok) {
		m_freem(chain);
		return ENOBUFS;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

// Sends just the fields of fill_common; the reference count, primary and data parts of a live
// message are not filled in.
int rts_vlandelmput(const struct vlan_entry *copy, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	vlan_msg_rec *m = new_msg(RTM_DELETE, 0, rts_vlandelmlen(copy), &chain);
	if (m == nullptr)
		return ENOBUFS;
	if (!fill_common(m, copy, &chain)) {
		m_freem(chain);
		return ENOBUFS;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_vlanmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<vlan_msg_rec *>(member);
	int op = m->hdr.op;
	struct vlan_req req;
	// Cleared so that whatever the message leaves out, such as a second flag word, reads as zero.
	memset(&req, 0, sizeof(req));
	req.vr_word0 = m->hdr.msglen;
	req.vr_cfg = m->vlanm_mac_aging;
	// The request holds two flag words; a message with more is not one
	// this kernel understands.
	if (m->vlanm_flags.count > 2 || (m->vlanm_flags.count != 0 && m->vlanm_flags.ptr.get() == nullptr))
		return EINVAL;
	// The delete-pending bit is masked off, so a request can't set it on an entry.
	if (m->vlanm_flags.count >= 1)
		req.vr_flags = m->vlanm_flags.ptr.get()[0] & ~VLAN_F_DELETE_PENDING;
	if (m->vlanm_flags.count == 2)
		req.vr_flags2 = m->vlanm_flags.ptr.get()[1];
	req.vr_change_mask = m->vlanm_change_mask;
	req.vr_exact = m->vlanm_hw_token;
	req.vr_l3_ifl_index = m->vlanm_l3_ifl.value;
	req.vr_attr1 = m->vlanm_in_filter;
	req.vr_attr2 = m->vlanm_out_filter;
	req.vr_table_id = m->vlanm_inst;
	req.vr_index = m->vlanm_index;
	req.vr_primary = m->vlanm_parent_index;
	req.vr_tag = m->vlanm_tag;
	req.vr_msti = m->vlanm_stp_inst;
	req.vr_resolve_nh = m->vlanm_resolve_nh.value;
	req.vr_msg_type = m->hdr.type;
	req.vr_msg_flags = m->hdr.flags;
	uint32_t n = m->vlanm_name.len;
	if (n != 0 && m->vlanm_name.ptr.get() == nullptr)
		return EINVAL;
	// The length counts the ending zero. With length 4 for "red", three bytes are copied and the
	// zero goes to position 3; lengths 0 and 1 both give an empty name. The cap keeps that zero
	// inside vr_name.
	if (n > VLAN_REQ_NAME_LEN)
		n = VLAN_REQ_NAME_LEN;
	if (n > 1)
		memcpy(req.vr_name, m->vlanm_name.ptr.get(), n - 1);
	req.vr_name[n > 1 ? n - 1 : 0] = 0;
	// These parts are borrowed from the message rather than copied, so the message has to stay
	// until the table calls below return.
	if (!take_bytes(m->vlanm_data1, &req.vr_data1, &req.vr_data1_len) ||
	    !take_bytes(m->vlanm_data2, &req.vr_data2, &req.vr_data2_len) ||
	    !take_bytes(m->vlanm_data3, &req.vr_data3, &req.vr_data3_len) ||
	    !take_bytes(m->vlanm_data4, &req.vr_data4, &req.vr_data4_len) ||
	    !take_list(m->vlanm_list1, &req.vr_list1, &req.vr_list1_count) ||
	    !take_list(m->vlanm_list2, &req.vr_list2, &req.vr_list2_count))
		return EINVAL;
	req.vr_opt1 = m->vlanm_opt1;
	req.vr_opt2 = m->vlanm_opt2;

	// Declared before the table calls so that it lasts over them and over the building of the
	// reply; it ends when the function returns.
	rts_l2_req_scope scope(rtcb, RTS_TYPE_VLAN, (uint8_t)op);
	struct vlan_entry *ve = nullptr;
	int error;
	switch (op) {
	case RTM_ADD:
	case RTM_ADDGET:
		// An add needs a name; the other ops leave it to the table code to find the entry.
		if (req.vr_name[0] == 0)
			return EINVAL;
		error = vlan_add_req(&req, &ve);
		break;
	case RTM_CHANGE:
	case RTM_CHANGEGET:
		error = vlan_change_req(&req, &ve);
		break;
	case RTM_DELETE:
		return vlan_delete_req(&req);
	case RTM_GET:
		error = vlan_get_req(&req, &ve);
		break;
	case RTM_GETNEXT:
		error = vlan_getnext_req(&req, &ve);
		break;
	default:
		return EOPNOTSUPP;
	}
	// A plain add or change ends here without a reply, even on success, as a delete already has
	// above.
	if (error != 0 || op == RTM_ADD || op == RTM_CHANGE)
		return error;
	if (ve == nullptr)
		return ENOENT;
	// ADDGET, CHANGEGET, GET and GETNEXT are all answered with op RTM_GET, so the requester has to
	// match the reply by its sequence number.
	return rts_vlanmput(RTM_GET, m->hdr.seq, ve, replies);
}

// Rewrites the plain form as a vlan_msg_rec and passes it to rts_vlanmproc, so both forms go
// through the same checks. States 64 to 191 count as an upgrade; outside them the message is
// ignored and 0 returned.
int rts_vlanmproc_non_idl(struct mbuf *m, struct mbuf **replies, routecb_t *rtcb)
{
	// Only older daemons during an upgrade speak the plain form.
	if (qzv_issu_state < 64 || qzv_issu_state > 191)
		return 0;
	int total = m_length(m, nullptr);
	struct rts_vlan_plain p;
	if (total < (int)sizeof(p))
		return EMSGSIZE;
	// Copied out because the bytes of an mbuf chain need not lie in one piece.
	m_copydata(m, 0, (int)sizeof(p), reinterpret_cast<char *>(&p));
	uint8_t op = p.hdr[RTS_HDR_OP];
	if (op != RTM_ADD && op != RTM_CHANGE && op != RTM_DELETE)
		return EOPNOTSUPP;
	if (op == RTM_ADD && p.name_len == 0)
		return EINVAL;
	uint32_t var = le16dec(p.hdr + RTS_PLAIN_VAROFF);
	// The name and three data parts follow each other from var. With var 200, a name of 5 and data
	// of 3, 0 and 2 bytes, need is 210, and a shorter message is refused. A var inside the fixed
	// part is refused as well.
	uint32_t need = var + p.name_len + p.data_len[0] + p.data_len[1] + p.data_len[2];
	if (var < sizeof(p) || need > (uint32_t)total)
		return EINVAL;
	struct mbuf *chain = nullptr;
	auto *v = static_cast<vlan_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_VLAN, p.hdr[RTS_HDR_VERSION], RTS_VLAN_RECSIZE, op, le32dec(p.hdr + RTS_HDR_SEQ)));
	if (v == nullptr)
		return ENOBUFS;
	v->hdr.flags = p.hdr[RTS_HDR_FLAGS];
	v->hdr.msglen = (uint32_t)total;
	v->vlanm_index = p.index;
	v->vlanm_tag = p.tag;
	v->vlanm_mac_aging = p.mac_aging;
	v->vlanm_change_mask = p.change_mask;
	v->vlanm_hw_token = p.hw_token;
	v->vlanm_inst = p.table_id;
	v->vlanm_l3_ifl.value = p.l3_ifl;
	v->vlanm_stp_inst = p.msti;
	v->vlanm_in_filter = p.in_filter;
	v->vlanm_out_filter = p.out_filter;
	v->vlanm_resolve_nh.value = p.resolve_nh;
	v->vlanm_parent_index = p.parent;
	uint32_t flags = p.flags;               // p is packed
	// The plain form has one flag word, so rts_vlanmproc leaves the second at 0.
	bool ok = put_list(&v->vlanm_flags, &flags, 1, &chain);
	uint32_t at = var;
	// Shared by the name and the data parts; each is copied into the chain before the next one
	// overwrites it.
	uint8_t buf[256];
	if (ok && p.name_len != 0) {
		// The name is cut to what the table keeps and always ends.
		uint32_t n = p.name_len < VLAN_REQ_NAME_LEN ? p.name_len : VLAN_REQ_NAME_LEN;
		m_copydata(m, (int)at, (int)n, reinterpret_cast<char *>(buf));
		// The last byte is taken as the terminator whatever it holds, so put_name's length scan
		// stops inside buf.
		buf[n - 1] = 0;
		ok = put_name(&v->vlanm_name, reinterpret_cast<const char *>(buf), &chain);
	}
	// Moves on by the full length in the message, not the cut one; otherwise the data after a long
	// name would be read from the wrong place.
	at += p.name_len;
	idl_bytes *data[3] = { &v->vlanm_data1, &v->vlanm_data2, &v->vlanm_data3 };
	for (int i = 0; ok && i < 3; i++) {
		m_copydata(m, (int)at, p.data_len[i], reinterpret_cast<char *>(buf));
		ok = put_bytes(data[i], buf, p.data_len[i], &chain);
		at += p.data_len[i];
	}
	if (!ok) {
		m_freem(chain);
		return ENOBUFS;
	}
	int error = rts_vlanmproc(v, replies, rtcb);
	// The record and the parts that the request points to live in this chain, so it can go only
	// after rts_vlanmproc is done. Replies are on their own list.
	m_freem(chain);
	return error;
}

int rts_vlanregister(int unregister, rts_vlan_listener_fn *cb, void *arg)
{
	return rts_listener_register(vlan_listeners, &rts_vlanlistener_cnt, unregister, cb, arg);
}

// Passes every op on unfiltered. A listener such as rts_vlanreporter_fnt builds a full message
// from ve, so the entry must still be whole.
void rts_vlanreport(int op, struct vlan_entry *ve)
{
	for (int i = 0; i < rts_vlanlistener_cnt; i++)
		vlan_listeners[i].cb(vlan_listeners[i].arg, op, ve);
}

void rts_vlanreporter_fnt(void *arg, int op, struct vlan_entry *ve)
{
	// Like the bridge-domain reporter: no object kind for the sockets' filters.
	rts_topic_report(arg, RTS_TYPE_VLAN, RTS_TOPIC_NONE, op, ve, rts_vlanmput, "rts_vlanreporter_fnt");
}

void rts_vlan_ifstate_attach(struct vlan_entry *ve)
{
	if (rts_ifstate_type_methods(IFS_TYPE_VLAN) == nullptr)
		return;
	// The zero fill leaves del null, which marks the record as not deleted.
	auto *r = static_cast<rts_vlan_ifstate *>(malloc(sizeof(rts_vlan_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_VLAN, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_vlan_ifstate_attach");
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	auto **field = reinterpret_cast<struct rts_ifstate **>(&ve->ve_ifstate);
	// A private VLAN's record is limited to the local chassis. This is decided once, at attach;
	// rts_vlan_ifstate_change doesn't look at the flag again.
	uint16_t scope = (ve->ve_flags & VLAN_F_PRIVATE) ? IFS_F_CHASSIS_LOCAL : 0;
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_VLAN, field, &ident, scope, 0) != 0) {
		// Undoes the earlier steps in reverse and clears the field, so later change and detach
		// calls find nothing to do.
		ifs_mask_release(IFS_TYPE_VLAN, &r->ackmask);
		free(r, M_IFSTATE);
		ve->ve_ifstate = nullptr;
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_vlan_ifstate_attach");
		return;
	}
	stamp_sender(ident);
}

void rts_vlan_ifstate_change(struct vlan_entry *ve)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ve->ve_ifstate);
	if (ifs == nullptr)
		return;
	stamp_sender(&ifs->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, 0);
}

void rts_vlan_ifstate_detach(struct vlan_entry *ve)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ve->ve_ifstate);
	if (ifs == nullptr)
		return;
	// Taken before the delete is issued, because the delete message, the info image and the log
	// all fall back on the copy. The ifstate record owns it from here.
	rec_of(ifs)->del = vlan_deletion_copy(ve);
	stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	// Breaks the entry's link to the record, so a second detach does nothing while clients are
	// still reading the delete.
	ve->ve_ifstate = nullptr;
}

struct vlan_entry *rts_vlan_ifstate_entry(const struct rts_ifstate *ifs)
{
	return ifs->rts_ifs_ptr != nullptr ? entry_of(ifs->rts_ifs_ptr) : nullptr;
}

const struct vlan_entry *rts_vlan_ifstate_del_ident(const struct rts_ifstate *ifs)
{
	return reinterpret_cast<const struct rts_vlan_ifstate *>(ifs)->del;
}

namespace {

void rts_vlan_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_VLAN, &rts_vlan_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netbridge/rtsock_vlan_ifstate", __LINE__);
}

void rts_vlan_msg_init(void *)
{
	// One type gets two handlers, one for each message form. Until the hooks below are set, table
	// changes reach neither the listeners nor ifstate through this code.
	rts_msgproc_idl_register(RTS_TYPE_VLAN, rts_vlanmproc);
	rts_msgproc_register(RTS_TYPE_VLAN, rts_vlanmproc_non_idl);
	rts_topic_register[RTS_TOPIC_VLAN] = topic_vlan_register;
	vlan_hooks.report = rts_vlanreport;
	vlan_hooks.ifstate = vlan_ifstate;
}

} // namespace

SYSINIT(rts_vlan_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_vlan_ifstate_init, nullptr);
SYSINIT(rts_vlan_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_vlan_msg_init, nullptr);
