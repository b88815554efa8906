// Binding requests on the routing socket (type 90), the message that
// answers them and notifies subscribers, and ifstate type 47. The message
// reports every option of a binding: those it sets itself, and those it
// takes from its family or a default (also marked in the clear mask).
#include "sys/netrtsock/bridge/rtsock_ifbd.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/ifbd.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls_ifbd.h"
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

// Serves binding requests and reports binding changes for units, next hops and service instances.
// rts_ifbdmproc finds the family or next hop a key names, turns the message into ifbdparms and
// calls the config function for that kind; replies and notifications are both built by fill.
// Changes go to listeners through rts_ifbd_report and to ifstate clients through the record on
// ifbd_ifstate. Detach leaves an ifbd_copy on that record, which supplies later delete messages
// and, when the record is freed, the hardware token to release.
static_assert(sizeof(ifbd_msg_rec) == RTS_IFBD_RECSIZE && sizeof(ifbd_key_rec) == IFBD_KEYLEN);
// Both ends of the socket depend on these offsets, so a member added in front of one must fail the
// build. The key size is checked on its own because the key is a nested record with its own
// presence map.
static_assert(offsetof(ifbd_msg_rec, ifbdm_key) == 44 && offsetof(ifbd_msg_rec, ifbdm_vlan_id) == 60 &&
    offsetof(ifbd_msg_rec, ifbdm_gen_num) == 88 && offsetof(ifbd_msg_rec, ifbdm_hw_token) == 120);

#define IFBD_DEBUG(...)                                                                                                \
	do {                                                                                                           \
		if (ifbd_kernel_loglevel_debug)                                                                        \
			log(LOG_ERR, __VA_ARGS__);                                                                     \
	} while (0)

void ifbdmsg_set_default_values(ifbd_msg_rec *m, size_t size)
{
	memset(m, 0, size < sizeof(*m) ? size : sizeof(*m));
	// Zero is not the default here. fill sets this field only for unit bindings, so next-hop and
	// ISID messages go out with 0xffff.
	m->ifbdm_stp_index = 0xffff;
}

namespace {

// What a delete message needs once the binding is gone.
struct ifbd_copy {
	struct ifbd_key key;
	uint32_t gen;
	uint16_t vlan_id;
	uint32_t hw_token;
	// Passed with hw_token to ifbd_vxlan_token_free, which runs when the binding can no longer be
	// asked for its flags.
	uint32_t kflags;                   // the binding's, for its token
	// Borrowed, not owned: freeing the copy leaves this record alone. It is noted at detach
	// because the way to it leads through the binding's ifbd_aux.
	struct rts_ifstate *family;        // the ifstate record of the family it was on
};

struct rts_ifbd_ifstate {
	// Must stay first, because rec_of casts between this member and the whole record.
	struct rts_ifstate ifs;
	union rts_client_mask ackmask;
	// Null while the binding lives; set by detach and then owned by this record.
	struct ifbd_copy *del;
};

rts_listener<rts_ifbd_listener_fn> ifbd_listeners[RTS_MAX_LISTENERS];
int rts_ifbd_listeners;

rts_ifbd_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_ifbd_ifstate *>(ifs); }

// Finds the binding from the address of its ifbd_ifstate member. Null in gives null out, which
// callers read as the binding being gone.
ifbd_t *binding_of(struct rts_ifstate **field)
{
	return field ? reinterpret_cast<ifbd_t *>(reinterpret_cast<char *>(field) - offsetof(ifbd_t, ifbd_ifstate))
		     : nullptr;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// The key as the tree keeps it: the bridge domain and ISID in network
// order, the unit or next hop as the host has it.
void key_from_msg(const ifbd_key_rec &m, struct ifbd_key *k)
{
	// Clears any bytes the assignments below do not reach, so equal keys are also equal byte by
	// byte.
	memset(k, 0, sizeof(*k));
	memcpy(k->word0, &m.attr1.value, 4);
	memcpy(k->index, &m.ifl_nh_index.value, 4);
	be32enc(k->isid, m.isid);
	// For example, bridge domain 5 is stored as the bytes 00 05 whatever the host's byte order.
	// key_to_msg undoes this with be16dec, so the two functions must change together.
	be16enc(k->bd_index, m.bd_index);
	k->kind = m.type;
}

void key_to_msg(const struct ifbd_key &k, ifbd_key_rec *m)
{
	memcpy(&m->attr1.value, k.word0, 4);
	memcpy(&m->ifl_nh_index.value, k.index, 4);
	m->isid = be32dec(k.isid);
	m->bd_index = be16dec(k.bd_index);
	m->type = k.kind;
	m->attr3 = 0;
}

uint32_t key_index_of(const struct ifbd_key &k)
{
	uint32_t v;
	// The index is kept as raw bytes in host order, so it is copied out rather than read through a
	// cast pointer that might not be aligned.
	memcpy(&v, k.index, 4);
	return v;
}

const char *kind_text(uint8_t kind)
{
	return kind == IFBD_KIND_IF ? "IF" : kind == IFBD_KIND_NH ? "NH" : kind == IFBD_KIND_ISID ? "ISID" : "Unknown";
}

ifbd_msg_rec *new_msg(int op, uint32_t seq, struct mbuf **chain)
{
	auto *m = static_cast<ifbd_msg_rec *>(
	    rts_msg_new_hdr(chain, RTS_TYPE_IFBD, RTS_IFBD_VERSION, RTS_IFBD_RECSIZE, (uint8_t)op, seq));
	if (m == nullptr)
		return nullptr;
	// The defaults below clear the whole record, header included, so the header that
	// rts_msg_new_hdr filled in is saved and put back. Without this the type, op and sequence
	// number would be lost.
	const rts_hdr_rec h = m->ifbdm_hdr;
	ifbdmsg_set_default_values(m, sizeof(*m));
	m->ifbdm_hdr = h;
	m->ifbdm_hdr.sender = 0;
	m->ifbdm_hdr.msglen = RTS_IFBD_RECSIZE;
	return m;
}

// One reported option: its value when the binding sets it, else the
// inherited or default one, with the bit in the clear mask as well.
struct reporter {
	ifbd_msg_rec *m;
	uint8_t present;
	// own is the option's bit number in present, or -1 for an option this kind of binding cannot
	// set itself. With present 0x02 and own 1 the bit goes into the set mask alone and mine is
	// reported; with present 0x00 it goes into both masks and other is reported. A null field
	// marks the masks and stores no value.
	template <typename T> void opt(uint16_t bit, int own, T *field, T mine, T other)
	{
		m->ifbdm_set_mask |= bit;
		bool set = own >= 0 && (present & (1u << own));
		if (!set)
			m->ifbdm_reset_mask |= bit;
		if (field != nullptr)
			*field = set ? mine : other;
	}
	// Same rule as opt for a run of bytes, with zeros as the default. Unlike opt it has no test
	// for a negative own, so a real bit number must be passed.
	void bytes(uint16_t bit, int own, uint8_t *field, const uint8_t *mine, size_t n)
	{
		m->ifbdm_set_mask |= bit;
		bool set = present & (1u << own);
		if (!set)
			m->ifbdm_reset_mask |= bit;
		if (set)
			memcpy(field, mine, n);
		else
			memset(field, 0, n);
	}
};

void fill(ifbd_msg_rec *m, const ifbd_t *b)
{
	key_to_msg(b->ifbd_key, &m->ifbdm_key);
	m->ifbdm_gen_num = b->ifbd_gen;
	m->ifbdm_vlan_id = b->ifbd_vlan_id;
	// Declares every flag bit as meaningful, so a reader takes ifbdm_flags whole, zeros included.
	m->ifbdm_flags_mask = 0xffffffffu;
	m->ifbdm_hw_token = b->ifbd_hw_token;
	const struct vpls_iff_aux *a = b->ifbd_aux;
	// The bit numbers in ifbd_opt_present depend on the kind of binding: bit 1 is the learning
	// limit on a unit but the 32-bit value on an ISID, and bit 2 is the spanning-tree index on one
	// and the PBN bridge domain on the other. Each case must use its own numbers.
	reporter r{ m, b->ifbd_opt_present };
	switch (b->ifbd_key.kind) {
	case IFBD_KIND_IF:
		// The learning limit and the spanning-tree index fall back to the family's values, or to 0
		// without a family. The other options of this kind have fixed defaults.
		r.opt<uint32_t>(IFBD_OPT_MAX_LEARN, 1, &m->ifbdm_learn_max, b->ifbd_max_learn, a ? a->viff_max_learn : 0);
		// The sequence number is passed as both values, so it is reported even when not set by the
		// binding; the clear mask alone tells the difference.
		r.opt<uint16_t>(IFBD_OPT_SEQ, 0, &m->ifbdm_seqno, b->ifbd_seq_no, b->ifbd_seq_no);
		r.bytes(IFBD_OPT_PARAM_B, 4, reinterpret_cast<uint8_t *>(&m->ifbdm_vmap), b->ifbd_param_b, sizeof(m->ifbdm_vmap));
		r.opt<uint16_t>(IFBD_OPT_STP, 2, &m->ifbdm_stp_index, b->ifbd_stp_index, a ? a->viff_stp_index : 0);
		r.opt<uint32_t>(IFBD_OPT_PARAM_A, 3, &m->ifbdm_aux_value, b->ifbd_param_a, 0);
		r.opt<uint32_t>(IFBD_OPT_VALUE32, 5, &m->ifbdm_mmrp_token, b->ifbd_param_c, 0);
		r.opt<uint8_t>(IFBD_OPT_FLAG7, 7, nullptr, 0, 0);
		// present has 8 bits, so bit 8 can never be found in it and opt marks this option as
		// cleared even when ifbd_opt_extra is set. The lines after it take the clear bit off again
		// in that case.
		r.opt<uint8_t>(IFBD_OPT_EXTRA, b->ifbd_opt_extra ? 8 : -1, nullptr, 0, 0);
		if (b->ifbd_opt_extra)
			m->ifbdm_reset_mask &= (uint16_t)~IFBD_OPT_EXTRA;
		r.opt<uint8_t>(IFBD_OPT_PARAM_D, 6, &m->ifbdm_aux_flag, b->ifbd_param_d, 0);
		m->ifbdm_flags = b->ifbd_opt_flags;
		m->ifbdm_aux_index.value = b->ifbd_irb_ifl;
		break;
	case IFBD_KIND_ISID:
		r.opt<uint16_t>(IFBD_OPT_SEQ, 0, &m->ifbdm_seqno, b->ifbd_seq_no, b->ifbd_seq_no);
		// Shares ifbdm_mmrp_token with the unit case, where the same option carries ifbd_param_c
		// instead.
		r.opt<uint32_t>(IFBD_OPT_VALUE32, 1, &m->ifbdm_mmrp_token, b->ifbd_mmrp_token, 0);
		r.opt<uint16_t>(IFBD_OPT_PBN_BD, 2, &m->ifbdm_pbbn_bd_index, b->ifbd_pbn_bd_index, VPLS_BD_NONE);
		r.bytes(IFBD_OPT_BDA, 3, m->ifbdm_isid_bda, b->ifbd_bda, sizeof(m->ifbdm_isid_bda));
		// Own bit -1: an ISID binding has no such option, so it is reported as 0 and marked in the
		// clear mask.
		r.opt<uint8_t>(IFBD_OPT_PARAM_D, -1, &m->ifbdm_aux_flag, 0, 0);
		m->ifbdm_flags = b->ifbd_opt_flags16;
		break;
	// Next-hop bindings end up here, as would any other kind. They have no family to inherit from,
	// so an unset learning limit is reported as 0.
	default:
		r.opt<uint32_t>(IFBD_OPT_MAX_LEARN, 1, &m->ifbdm_learn_max, b->ifbd_max_learn, 0);
		r.opt<uint16_t>(IFBD_OPT_SEQ, 0, &m->ifbdm_seqno, b->ifbd_seq_no, b->ifbd_seq_no);
		r.opt<uint8_t>(IFBD_OPT_PARAM_D, -1, &m->ifbdm_aux_flag, 0, 0);
		m->ifbdm_flags = b->ifbd_opt_flags16;
		break;
	}
}

int rts_ifbddelmput(const struct ifbd_copy *c, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	ifbd_msg_rec *m = new_msg(RTM_DELETE, 0, &chain);
	if (m == nullptr)
		return ENOBUFS;
	// Key and generation are what the delete message takes from the copy; the other fields keep
	// the defaults set by new_msg.
	key_to_msg(c->key, &m->ifbdm_key);
	m->ifbdm_gen_num = c->gen;
	IFBD_DEBUG("%s: IfBD <%u : %u> Type %s\n", "rts_ifbddelmput", key_index_of(c->key), be16dec(c->key.bd_index),
	    kind_text(c->key.kind));
	rts_rnh_msg_push(list, chain);
	return 0;
}

struct rts_ifstate *family_ifstate(const ifbd_t *b)
{
	const struct vpls_iff_aux *a = b->ifbd_aux;
	// Null when the binding has no family part or that part has no family, which callers take as
	// nothing to wait for.
	return a && a->viff_iff ? static_cast<struct rts_ifstate *>(a->viff_iff->iff_ifstate) : nullptr;
}

int rts_ifbd_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	// With no socket behind the client the change counts as nothing to send, not as a failure.
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	struct mbuf *chain = nullptr;
	int error = rts_ifbd_ifstate_mput(ifs, op, 0, &chain);
	// The builder's ENOENT, for a binding that is gone, becomes EINVAL for the ifstate code; other
	// errors pass unchanged.
	if (error != 0)
		return error == ENOENT ? EINVAL : error;
	return chain != nullptr ? rts_inputifstate_idl(chain, ifs, rtcb) : IFS_ASYNC_NOTHING;
}

void rts_ifbd_ifstate_free(struct rts_ifstate *ifs)
{
	rts_ifbd_ifstate *r = rec_of(ifs);
	// The token is given back here and not in detach, so it stays taken for as long as the deleted
	// binding's record exists. The debug line reads the copy, so it has to come before the free.
	if (struct ifbd_copy *c = r->del) {
		IFBD_DEBUG("%s: Deleting IfBD <%u : %u> Type %s\n", "rts_ifbd_ifstate_free", key_index_of(c->key),
		    be16dec(c->key.bd_index), kind_text(c->key.kind));
		ifbd_vxlan_token_free(c->kflags, c->hw_token);
		free(c, M_IFSTATE);
	}
	ifs_mask_release(IFS_TYPE_IFBD, &r->ackmask);
	free(r, M_IFSTATE);
}

// The key words, bridge domain, kind, VLAN id and hardware token.
constexpr uint32_t IFBD_INFO_LEN = 24;

int rts_ifbd_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	// A null buffer is a query for the size.
	if (buffer == nullptr)
		return IFBD_INFO_LEN;
	rts_ifbd_ifstate *r = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
	auto *out = static_cast<uint8_t *>(buffer);
	memset(out, 0, IFBD_INFO_LEN);
	const ifbd_t *b = binding_of(field);
	// A live binding is preferred and the copy is the fallback. With neither, the buffer stays
	// zeroed and the full length is still returned.
	const struct ifbd_key *k = b ? &b->ifbd_key : r->del ? &r->del->key : nullptr;
	if (k == nullptr)
		return IFBD_INFO_LEN;
	uint16_t bd = be16dec(k->bd_index), vlan = b ? b->ifbd_vlan_id : r->del->vlan_id;
	uint32_t token = b ? b->ifbd_hw_token : r->del->hw_token;
	// Layout: bytes 0 to 11 are the start of the stored key as it is, 12 and 13 the bridge domain
	// in host order, 14 the kind, 16 and 17 the VLAN id, 20 to 23 the token. Bytes 15, 18 and 19
	// stay zero. The first copy depends on the member order of struct ifbd_key.
	memcpy(out, k, 12);
	memcpy(out + 12, &bd, 2);
	out[14] = k->kind;
	memcpy(out + 16, &vlan, 2);
	memcpy(out + 20, &token, 4);
	return IFBD_INFO_LEN;
}

void *rts_ifbd_get_handle(struct rts_ifstate *ifs, int which)
{
	if (ifs->rts_ifs_ident.ifs_type != IFS_TYPE_IFBD)
		panic("%s: Unknown bridge domain ifs type %d\n", "rts_ifbd_get_client_ack_mask", ifs->rts_ifs_ident.ifs_type);
	if (which != IFS_HANDLE_ACKMASK)
		return nullptr;
	// The ack mask has to stay in the third place of this list; the empty places are parts this
	// type does not keep.
	return rts_ifstate_part({ nullptr, nullptr, &rec_of(ifs)->ackmask, nullptr }, ifs, which);
}

void rts_ifbd_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	const ifbd_t *b = binding_of(ifs->rts_ifs_ptr);
	const struct ifbd_key *k = b ? &b->ifbd_key : rec_of(ifs)->del ? &rec_of(ifs)->del->key : nullptr;
	if (k == nullptr) {
		snprintf(buf, (size_t)len, "%s IfBD\n", tag);
		return;
	}
	snprintf(buf, (size_t)len, "%s IfBD: BD idx %u, IFL/NH idx %u, type %s\n", tag, be16dec(k->bd_index),
	    key_index_of(*k), kind_text(k->kind));
}

// A binding comes after its family (a next-hop binding after its next
// hop), then its bridge domain's record, then its spanning-tree record.
struct rts_ifstate *rts_ifbd_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	const ifbd_t *b = binding_of(field);
	if (b == nullptr)
		return nullptr;
	// For a next-hop binding this first choice is replaced below by the next hop's own record,
	// even if that turns out to be null. The first prerequisite that
	// rts_ifstate_chk_if_interesting returns ends the search.
	struct rts_ifstate *first = family_ifstate(b);
	if (b->ifbd_key.kind == IFBD_KIND_NH)
		first = b->ifbd_nh_aux && b->ifbd_nh_aux->vnh_nh ? static_cast<struct rts_ifstate *>(b->ifbd_nh_aux->vnh_nh->rnh_ifstate)
								 : nullptr;
	if (first != nullptr)
		if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, first, 1))
			return p;
	if (b->ifbd_bd != nullptr && b->ifbd_bd->bd_ifstate != nullptr)
		if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client,
			static_cast<struct rts_ifstate *>(b->ifbd_bd->bd_ifstate), 1))
			return p;
	// The last prerequisite, so its result is returned directly, null included.
	if (struct rts_ifstate *s = ifbd_get_stp_ifstate(b))
		return rts_ifstate_chk_if_interesting(client, s, 1);
	return nullptr;
}

// A deleted binding's delete is held back by its family's.
struct rts_ifstate *rts_ifbd_get_suppress(struct rts_ifstate_ident *ident)
{
	const struct ifbd_copy *c = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident))->del;
	// Without a copy the binding has not been detached, and nothing holds it back. The range test
	// depends on the three kinds having consecutive numbers, with IFBD_KIND_IF lowest and
	// IFBD_KIND_ISID highest.
	if (c == nullptr || c->key.kind < IFBD_KIND_IF || c->key.kind > IFBD_KIND_ISID)
		return nullptr;
	return c->family;
}

const struct rts_ifstate_methods rts_ifbd_methods = { rts_ifbd_asyncmsg, rts_ifbd_get_parent, rts_ifbd_get_suppress,
	rts_ifbd_ifstate_free, rts_ifbd_ifstate_info, nullptr, rts_ifbd_get_handle, rts_ifbd_log, nullptr };

int topic_ifbd_register(int unregister, struct rts_topic_list *list)
{
	return rts_ifbd_register(unregister, rts_ifbd_reporter, list);
}

void params_from_msg(const ifbd_msg_rec *m, struct ifbdparms *p)
{
	// Defaults come first so that members of p with no counterpart in the message have a defined
	// value. Every assignment after this overrides one of them.
	ifbdparms_set_default_values(p, sizeof(*p));
	p->ifbdp_flag_mask = m->ifbdm_flags_mask;
	p->ifbdp_flag_values = m->ifbdm_flags;
	// The masks are handed on as sent, and the values below are copied whether or not their bits
	// are set. The config functions therefore have to go by the masks and not by the values.
	p->ifbdp_set = m->ifbdm_set_mask;
	p->ifbdp_clear = m->ifbdm_reset_mask;
	p->ifbdp_vlan_id = m->ifbdm_vlan_id;
	key_from_msg(m->ifbdm_key, &p->ifbdp_key);
	p->ifbdp_seq_delta = m->ifbdm_seqno;
	p->ifbdp_max_learn = m->ifbdm_learn_max;
	p->ifbdp_stp_index = m->ifbdm_stp_index;
	p->ifbdp_generation = m->ifbdm_gen_num;
	p->ifbdp_param_a = m->ifbdm_aux_value;
	memcpy(p->ifbdp_param_b, &m->ifbdm_vmap, sizeof(p->ifbdp_param_b));
	p->ifbdp_pbn_bd_index = m->ifbdm_pbbn_bd_index;
	p->ifbdp_value32 = m->ifbdm_mmrp_token;
	memcpy(p->ifbdp_bda, m->ifbdm_isid_bda, sizeof(p->ifbdp_bda));
	p->ifbdp_param_d = m->ifbdm_aux_flag;
	p->ifbdp_hw_token = m->ifbdm_hw_token;
}

// The presence map of a TLV-encoded request, or null.
const ifbd_msg_map *tlv_map(routecb_t *rtcb)
{
	if (rtcb == nullptr || rtcb->rtcb_idl_msg == nullptr)
		return nullptr;
	const struct rts_idl_head *head =
	    __containerof(static_cast<rts_msg_rec *>(rtcb->rtcb_idl_msg), struct rts_idl_head, msg);
	// A request without a map gives null, and the caller then takes its fields as they are.
	if (!head->has_map)
		return nullptr;
	return static_cast<const ifbd_msg_map *>(head->map.member_map.get());
}

} // namespace

const struct ifbd *rts_ifbd_of(struct rts_ifstate *ifs) { return binding_of(ifs->rts_ifs_ptr); }

bool rts_ifbd_deleted(struct rts_ifstate *ifs, struct ifbd_key *key, uint32_t *generation, uint16_t *vlan_id)
{
	const struct ifbd_copy *c = rec_of(ifs)->del;
	// The outputs are written only when a copy exists; on false they keep what the caller had in
	// them.
	if (c == nullptr)
		return false;
	*key = c->key;
	*generation = c->gen;
	*vlan_id = c->vlan_id;
	return true;
}

int rts_ifbd_ifstate_mput(struct rts_ifstate *ifs, int op, int, struct mbuf **list)
{
	// A delete with no copy yet returns 0 and adds nothing to the list. Any other op needs the
	// live binding and gives ENOENT without it.
	if (op == RTM_DELETE)
		return rec_of(ifs)->del != nullptr ? rts_ifbddelmput(rec_of(ifs)->del, list) : 0;
	const ifbd_t *b = binding_of(ifs->rts_ifs_ptr);
	return b != nullptr ? rts_ifbdmput(op, 0, b, list) : ENOENT;
}

int rts_ifbdmput(int op, uint32_t seq, const ifbd_t *b, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	ifbd_msg_rec *m = new_msg(op, seq, &chain);
	if (m == nullptr)
		return ENOBUFS;
	fill(m, b);
	// From here the message belongs to the list; the caller sends or frees it.
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_ifbdmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<ifbd_msg_rec *>(member);
	const int op = m->ifbdm_hdr.op;
	const bool add = op == RTM_ADD || op == RTM_ADDGET;
	// An older daemon's add names the unit in the key's first word and
	// leaves the last option out.
	if (add) {
		if (const ifbd_msg_map *map = tlv_map(rtcb)) {
			// A map without ifl_nh_index marks the older form. With attr1 = 77 the key becomes
			// index 77, attr1 0, kind IF. This must happen before kind is read below, or the
			// lookup would use the wrong kind and index.
			if (!idl_map_isset(&map->ifbdm_key, ifbd_key_map::has_ifl_nh_index)) {
				m->ifbdm_key.ifl_nh_index.value = m->ifbdm_key.attr1.value;
				m->ifbdm_key.attr1.value = 0;
				m->ifbdm_key.type = IFBD_KIND_IF;
			}
			// The option is given the value 1 and also marked as set, because the mask is what
			// tells the config code that the field counts.
			if (!idl_map_isset(map, ifbd_msg_map::has_ifbdm_aux_flag)) {
				m->ifbdm_aux_flag = 1;
				m->ifbdm_set_mask |= IFBD_OPT_PARAM_D;
			}
		}
	}
	const uint8_t kind = m->ifbdm_key.type;
	struct vpls_iff_aux *aux = nullptr;
	struct vpls_nh_aux *nx = nullptr;
	if (kind == IFBD_KIND_IF || kind == IFBD_KIND_ISID) {
		// This lookup runs before the op is examined, so a GET for a unit without a family part
		// also answers ENOENT. An ISID binding is found through its unit in the same way.
		aux = vpls_iff_aux_lookup(m->ifbdm_key.ifl_nh_index.value);
		if (aux == nullptr) {
			IFBD_DEBUG("%s: Failed to find iff_aux structure for IFL %d\n", "rts_ifbdmproc", (int)m->ifbdm_key.ifl_nh_index.value);
			return ENOENT;
		}
	} else if (kind == IFBD_KIND_NH) {
		// For next-hop keys the same index word names a next hop instead of a unit.
		nx = vpls_nh_aux_lookup(m->ifbdm_key.ifl_nh_index.value);
		if (nx == nullptr) {
			IFBD_DEBUG("%s: Failed to find nh_aux structure for NH %d\n", "rts_ifbdmproc", (int)m->ifbdm_key.ifl_nh_index.value);
			return ENOENT;
		}
	}
	struct ifbdparms p;
	params_from_msg(m, &p);
	ifbd_t *b = nullptr;
	int error = 0;
	switch (op) {
	case RTM_ADD:
	case RTM_ADDGET:
	case RTM_CHANGE:
	case RTM_CHANGEGET:
	case RTM_DELETE: {
		// The ADDGET and CHANGEGET forms do the same work as the plain ones; the difference is the
		// reply after the switch, so the config functions see just three ops.
		const int cop = add ? RTM_ADD : op == RTM_DELETE ? RTM_DELETE : RTM_CHANGE;
		if (kind == IFBD_KIND_IF)
			error = vpls_ifbd_config(aux, cop, &p, &b);
		else if (kind == IFBD_KIND_NH)
			error = vpls_nhbd_config(nx, cop, &p, &b);
		else if (kind == IFBD_KIND_ISID) {
			// an access family's single binding takes no service instances
			if (aux->viff_has_default_bd)
				return EINVAL;
			error = vpls_isidbd_config(aux, cop, &p, &b);
		}
		break;
	}
	case RTM_GET:
	case RTM_GETNEXT:
		// The op is passed along because it selects between the exact key and the one after it.
		b = ifbd_lookup(&p.ifbdp_key, op);
		if (b == nullptr)
			return ENOENT;
		break;
	default:
		return EOPNOTSUPP;
	}
	// Errors and the three plain ops end here without a message. What is left is a successful op
	// that asked for the binding back.
	if (error != 0 || op == RTM_ADD || op == RTM_CHANGE || op == RTM_DELETE)
		return error;
	if (b == nullptr)
		return ENOENT;
	// ADDGET and CHANGEGET are answered as RTM_GET, while GET and GETNEXT keep their own op. The
	// request's sequence number lets the sender match the reply.
	return rts_ifbdmput(op == RTM_GET || op == RTM_GETNEXT ? op : RTM_GET, m->ifbdm_hdr.seq, b, replies);
}

int rts_ifbd_register(int unregister, rts_ifbd_listener_fn *cb, void *arg)
{
	return rts_listener_register(ifbd_listeners, &rts_ifbd_listeners, unregister, cb, arg);
}

void rts_ifbd_report(int op, ifbd_t *b)
{
	// Ops outside the range RTM_ADD to RTM_DELETE are not passed to listeners.
	if (op < RTM_ADD || op > RTM_DELETE)
		return;
	for (int i = 0; i < rts_ifbd_listeners; i++)
		ifbd_listeners[i].cb(ifbd_listeners[i].arg, op, b);
}

void rts_ifbd_reporter(void *arg, int op, ifbd_t *b)
{
	rts_topic_report(arg, RTS_TYPE_IFBD, RTS_TOPIC_NONE, op, b, rts_ifbdmput, "rts_ifbd_reporter");
}

void rts_ifbd_change_unlocked(ifbd_t *b)
{
	// Implicit bindings are kept from both paths, so neither listeners nor ifstate clients hear of
	// a change to one.
	if (b->ifbd_kflags & IFBD_KF_IMPLICIT)
		return;
	if (rts_ifbd_listeners != 0)
		rts_ifbd_report(RTM_CHANGE, b);
	rts_ifbd_ifstate_change(b);
}

// Requests and ifstate changes already run under the routing socket's
// serialisation: there is no lock of its own to take here.
void rts_ifbd_change(ifbd_t *b) { rts_ifbd_change_unlocked(b); }

void rts_ifbd_ifstate_attach(ifbd_t *b)
{
	// No record is made when the type has no registered methods. The change and detach functions
	// accept a binding without one.
	if (rts_ifstate_type_methods(IFS_TYPE_IFBD) == nullptr)
		return;
	auto *r = static_cast<rts_ifbd_ifstate *>(malloc(sizeof(rts_ifbd_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_IFBD, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_ifbd_ifstate_attach");
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	auto **field = reinterpret_cast<struct rts_ifstate **>(&b->ifbd_ifstate);
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_IFBD, field, &ident, 0, 0) != 0) {
		// Undone in reverse order: the mask lives inside the record and must be released before
		// the record is freed. The field is then cleared so that it does not point at freed
		// memory.
		ifs_mask_release(IFS_TYPE_IFBD, &r->ackmask);
		free(r, M_IFSTATE);
		b->ifbd_ifstate = nullptr;
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_ifbd_ifstate_attach");
		return;
	}
	stamp_sender(ident);
}

void rts_ifbd_ifstate_change(ifbd_t *b)
{
	auto *ifs = static_cast<struct rts_ifstate *>(b->ifbd_ifstate);
	if (ifs == nullptr)
		return;
	// Stamped before the change is queued, so that it carries the current sender and not the one
	// who made the record.
	stamp_sender(&ifs->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, 0);
}

int rts_ifbd_ifstate_selective_change(ifbd_t *b, uint32_t typemask)
{
	auto *ifs = static_cast<struct rts_ifstate *>(b->ifbd_ifstate);
	// Unlike the plain change, this one tells the caller that there is no record.
	if (ifs == nullptr)
		return ENOENT;
	stamp_sender(&ifs->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	return rts_ifstate_selective_chg_int(ifs, &ident, typemask, 0, IFS_TYPE_IFBD, 0);
}

void rts_ifbd_ifstate_detach(ifbd_t *b)
{
	auto *ifs = static_cast<struct rts_ifstate *>(b->ifbd_ifstate);
	if (ifs == nullptr)
		return;
	// The copy is filled while the binding and its family can still be read. The allocation may
	// sleep but does not return null, and M_ZERO clears the members not assigned here.
	auto *c = static_cast<struct ifbd_copy *>(malloc(sizeof(struct ifbd_copy), M_IFSTATE, M_WAITOK | M_ZERO));
	c->key = b->ifbd_key;
	c->gen = b->ifbd_gen;
	c->vlan_id = b->ifbd_vlan_id;
	c->hw_token = b->ifbd_hw_token;
	c->kflags = b->ifbd_kflags;
	c->family = family_ifstate(b);
	rec_of(ifs)->del = c;
	stamp_sender(&ifs->rts_ifs_ident);
	IFBD_DEBUG("%s: Deleting IfBD <%u : %u> Type %s\n", "rts_ifbd_ifstate_detach", key_index_of(c->key),
	    be16dec(c->key.bd_index), kind_text(c->key.kind));
	// Everything before this call prepares for it: the delete message, the suppress check and the
	// token release all read the copy. Clearing the field afterwards makes a repeated detach
	// harmless.
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	b->ifbd_ifstate = nullptr;
}

namespace {

void rts_ifbd_ifstate_init(void *)
{
	// Without a registry the type stays unregistered, and the attach function then returns at its
	// first test.
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_IFBD, &rts_ifbd_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netbridge/rtsock_ifbd_ifstate", __LINE__);
}

void rts_ifbd_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_IFBD, rts_ifbdmproc);
	rts_topic_register[RTS_TOPIC_IFBD] = topic_ifbd_register;
	ifbd_rts_hooks.report = rts_ifbd_report;
	// The hook must return a value, but attach returns none: a failure to make the record is
	// logged and the hook still answers 0.
	ifbd_rts_hooks.ifstate_attach = [](ifbd_t *b) {
		rts_ifbd_ifstate_attach(b);
		return 0;
	};
	ifbd_rts_hooks.ifstate_detach = rts_ifbd_ifstate_detach;
	// Covers both listeners and ifstate clients in one call, which is why there is no separate
	// ifstate change hook here.
	ifbd_rts_hooks.change = rts_ifbd_change;
}

} // namespace

SYSINIT(rts_ifbd_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_ifbd_ifstate_init, nullptr);
SYSINIT(rts_ifbd_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_ifbd_msg_init, nullptr);
