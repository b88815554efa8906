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
	m->key.ifl_nh_index.value = r.ifl;
	m->key.bd_index = r.bd;
	m->key.type = r.kind;
	m->key.isid = r.isid;
	m->vlan_id = r.vlan;
	m->flag_mask = r.fmask;
	m->flag_values = r.fvalues;
	m->set_mask = r.set;
	m->clear_mask = r.clear;
	m->max_learn = r.max_learn;
	m->stp_index = r.stp;
	m->seq_no = r.seq;
	m->generation = r.gen;
	m->pbn_bd_index = r.pbn;
	m->param_c = r.param_c;
	memcpy(m->bda, r.bda, 6);
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const ifbd_msg_rec *>(member);
	static const char *const kinds[] = { "0", "if", "nh", "isid" };
	f.str("kind", m->key.type < 4 ? kinds[m->key.type] : std::to_string(m->key.type));
	f.num("ifl", m->key.ifl_nh_index.value);
	f.num("bd", m->key.bd_index);
	if (m->key.type == 3)
		f.num("isid", m->key.isid);
	f.num("generation", m->generation);
	if (h != nullptr && h->op == RTM_DELETE)
		return;
	f.num("vlan", m->vlan_id);
	f.hex("flags", m->flag_values);
	f.hex("set", m->set_mask);
	f.hex("clear", m->clear_mask);
	f.num("max-learn", m->max_learn);
	f.num("stp", m->stp_index);
	f.num("seq", m->seq_no);
	if (m->key.type == 3)
		f.num("pbn-bd", m->pbn_bd_index);
	else
		f.num("irb-ifl", m->irb_ifl.value);
	f.num("hw-token", m->hw_token);
	// the rest of the record, as the kernel or a daemon filled it
	if (m->key.type == 3)
		f.num("irb-ifl", m->irb_ifl.value);
	else
		f.num("pbn-bd", m->pbn_bd_index);
	if (m->key.type != 3)
		f.num("isid", m->key.isid);
	f.num("key-word", m->key.attr1.value);
	f.num("key-byte", m->key.attr3);
	f.hex("opaque64", m->attr2);
	f.hex("flag-mask", m->flag_mask);
	f.num("param-a", m->param_a);
	const auto &v = m->vmap.vmap;
	char vm[40];
	snprintf(vm, sizeof(vm), "%u,%u,%u,%u,%u,%u", v.attr1, v.attr2, v.attr3, v.attr4, v.attr5, v.attr6);
	f.str("vmap", vm);
	f.num("param-c", m->param_c);
	char bda[18];
	snprintf(bda, sizeof(bda), "%02x:%02x:%02x:%02x:%02x:%02x", m->bda[0], m->bda[1], m->bda[2], m->bda[3], m->bda[4],
	    m->bda[5]);
	f.str("bda", bda);
	f.num("param-d", m->param_d);
}

} // namespace

const rts_command rts_cmd_binding = { "binding", RTS_TYPE_IFBD, 99, parse, build, format };
