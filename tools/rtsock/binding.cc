// Bindings: "binding OP ifl N bd N ..." a unit's (or service instance's)
// binding to a bridge domain, as its message and line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

namespace {

using B = rts_binding_req;

constexpr named KINDS[] = { { "if", 1 }, { "nh", 2 }, { "isid", 3 } };

// A 16-bit field, and the option bit that says it is set.
template <uint16_t B::*F, uint16_t SET> bool word16(rts_request &, B &r, const rts_arg &a, std::string &)
{
	r.*F = (uint16_t)a.n;
	r.set |= SET;
	return true;
}

const rts_option<B> OPTIONS[] = {
	{ "ifl", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.ifl = a.n; return true; }, nullptr },
	{ "bd", RTS_ARG_NUMBER, 0xFFFF, word16<&B::bd, 0>, nullptr },
	{ "vlan", RTS_ARG_NUMBER, 0xFFFF, word16<&B::vlan, 0>, nullptr },
	{ "clear", RTS_ARG_NUMBER, 0xFFFF, word16<&B::clear, 0>, nullptr },
	{ "pbn-bd", RTS_ARG_NUMBER, 0xFFFF, word16<&B::pbn, 0x0100>, nullptr },
	{ "stp", RTS_ARG_NUMBER, 0xFFFF, word16<&B::stp, 0x0004>, nullptr },
	{ "seq", RTS_ARG_NUMBER, 0xFFFF, word16<&B::seq, 0x0008>, nullptr },
	{ "kind", RTS_ARG_TEXT, 0, RTS_SET(B) { return lookup_or_number(KINDS, a.text, r.kind); }, nullptr },
	{ "max-learn", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.max_learn = a.n; r.set |= 0x0001; return true; }, nullptr },
	{ "param-c", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.param_c = a.n; r.set |= 0x0080; return true; }, nullptr },
	{ "isid", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.isid = a.n; return true; }, nullptr },
	{ "flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.fvalues = a.n; return true; }, nullptr },
	{ "flag-mask", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.fmask = a.n; return true; }, nullptr },
	{ "generation", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.gen = a.n; return true; }, nullptr },
	{ "bda", RTS_ARG_TEXT, 0, RTS_SET(B) { r.set |= 0x0040; return parse_mac(a.text, r.bda); }, nullptr },
};

// binding OP ifl N bd N [kind if|nh|isid|N] [isid N] [vlan N] [max-learn N] [stp N] [seq N]
//   [pbn-bd N] [bda MAC] [param-c N] [flags V] [flag-mask M] [clear MASK] [generation N]
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	B &r = rts_object<B>(q, rts_cmd_binding);
	return rts_parse_op(RTS_ALL_OPS, w[1], q, err) && rts_parse_options(OPTIONS, w, 2, q, r, "binding", err);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const B &r = std::get<B>(q.obj);
	bool ok = true;
	auto *m = new_member<ifbd_msg_rec>(q, a, tlv_rtti_sizeof_ifbd_msg_0, member);
	if (m == nullptr)
		return false;
	m->ifbdm_key.ifl_nh_index.value = r.ifl;
	m->ifbdm_key.bd_index = r.bd;
	m->ifbdm_key.type = r.kind;
	m->ifbdm_key.isid = r.isid;
	m->ifbdm_vlan_id = r.vlan;
	m->ifbdm_flags_mask = r.fmask;
	m->ifbdm_flags = r.fvalues;
	m->ifbdm_set_mask = r.set;
	m->ifbdm_reset_mask = r.clear;
	m->ifbdm_learn_max = r.max_learn;
	m->ifbdm_stp_index = r.stp;
	m->ifbdm_seqno = r.seq;
	m->ifbdm_gen_num = r.gen;
	m->ifbdm_pbbn_bd_index = r.pbn;
	m->ifbdm_mmrp_token = r.param_c;
	memcpy(m->ifbdm_isid_bda, r.bda, 6);
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const ifbd_msg_rec *>(member);
	static const char *const kinds[] = { "0", "if", "nh", "isid" };
	f.str("kind", m->ifbdm_key.type < 4 ? kinds[m->ifbdm_key.type] : std::to_string(m->ifbdm_key.type));
	f.num("ifl", m->ifbdm_key.ifl_nh_index.value);
	f.num("bd", m->ifbdm_key.bd_index);
	if (m->ifbdm_key.type == 3)
		f.num("isid", m->ifbdm_key.isid);
	f.num("generation", m->ifbdm_gen_num);
	if (h != nullptr && h->op == RTM_DELETE)
		return;
	f.num("vlan", m->ifbdm_vlan_id);
	f.hex("flags", m->ifbdm_flags);
	f.hex("set", m->ifbdm_set_mask);
	f.hex("clear", m->ifbdm_reset_mask);
	f.num("max-learn", m->ifbdm_learn_max);
	f.num("stp", m->ifbdm_stp_index);
	f.num("seq", m->ifbdm_seqno);
	if (m->ifbdm_key.type == 3)
		f.num("pbn-bd", m->ifbdm_pbbn_bd_index);
	else
		f.num("irb-ifl", m->ifbdm_aux_index.value);
	f.num("hw-token", m->ifbdm_hw_token);
	// the rest of the record, as the kernel or a daemon filled it
	if (m->ifbdm_key.type == 3)
		f.num("irb-ifl", m->ifbdm_aux_index.value);
	else
		f.num("pbn-bd", m->ifbdm_pbbn_bd_index);
	if (m->ifbdm_key.type != 3)
		f.num("isid", m->ifbdm_key.isid);
	f.num("key-word", m->ifbdm_key.attr1.value);
	f.num("key-byte", m->ifbdm_key.attr3);
	f.hex("opaque64", m->ifbdm_opaque64);
	f.hex("flag-mask", m->ifbdm_flags_mask);
	f.num("param-a", m->ifbdm_aux_value);
	const auto &v = m->ifbdm_vmap.vmap;
	char vm[40];
	snprintf(vm, sizeof(vm), "%u,%u,%u,%u,%u,%u", v.attr1, v.attr2, v.attr3, v.attr4, v.attr5, v.attr6);
	f.str("vmap", vm);
	f.num("param-c", m->ifbdm_mmrp_token);
	char bda[18];
	snprintf(bda, sizeof(bda), "%02x:%02x:%02x:%02x:%02x:%02x", m->ifbdm_isid_bda[0], m->ifbdm_isid_bda[1], m->ifbdm_isid_bda[2], m->ifbdm_isid_bda[3], m->ifbdm_isid_bda[4],
	    m->ifbdm_isid_bda[5]);
	f.str("bda", bda);
	f.num("param-d", m->ifbdm_aux_flag);
}

} // namespace

const rts_command rts_cmd_binding = { "binding", RTS_TYPE_IFBD, 99, parse, build, format };
