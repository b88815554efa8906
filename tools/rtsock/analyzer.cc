// Port-mirroring analyzers: "analyzer OP [NAME] ..." as an analyzer
// message, and such a message as a line.
#include "tools/rtsock/rtsock_cmd.h"

namespace {

using A = rts_analyzer_req;

// A list of at most MAX numbers, each of at most EACH.
template <std::vector<uint32_t> A::*L, size_t MAX, uint32_t EACH>
bool list_of(rts_request &, A &r, const rts_arg &a, std::string &)
{
	bool ok = parse_list(a.text, MAX, r.*L);
	for (uint32_t x : r.*L)
		ok = ok && x <= EACH;
	return ok;
}

const rts_option<A> OPTIONS[] = {
	{ "index", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(A) { r.index = a.n; return true; }, nullptr },
	{ "mask", RTS_ARG_NUMBER, 0xFFF, RTS_SET(A) { r.change = a.n; return true; }, nullptr },
	{ "flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(A) { r.flags = a.n; return true; }, nullptr },
	{ "value16", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(A) { r.v16 = a.n; return true; }, nullptr },
	{ "value8", RTS_ARG_NUMBER, 0xFF, RTS_SET(A) { r.v8 = a.n; return true; }, nullptr },
	{ "value120", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(A) { r.v120 = a.n; return true; }, nullptr },
	{ "output-nh", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(A) { r.out_nh = a.n; return true; }, nullptr },
	{ "output-ifl", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(A) { r.out_ifl = a.n; return true; }, nullptr },
	{ "output-vlan", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(A) { r.out_vlan = a.n; return true; }, nullptr },
	{ "ingress", RTS_ARG_TEXT, 0, list_of<&A::ingress, 512, 0xFFFFFFFFu>, nullptr },
	{ "egress", RTS_ARG_TEXT, 0, list_of<&A::egress, 512, 0xFFFFFFFFu>, nullptr },
	{ "vlans1", RTS_ARG_TEXT, 0, list_of<&A::vlans1, 1024, 0xFFFF>, nullptr },
	{ "vlans2", RTS_ARG_TEXT, 0, list_of<&A::vlans2, 1024, 0xFFFF>, nullptr },
};

// analyzer OP [NAME] [index N] [mask M] [ingress U,...] [egress U,...] [output-nh N]
//   [output-ifl N] [output-vlan N] [vlans1 V,...] [vlans2 V,...] [flags N] [value16 N]
//   [value8 N] [value120 N]
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	A &r = rts_object<A>(q, rts_cmd_analyzer);
	if (!rts_parse_op(RTS_ALL_OPS, w[1], q, err))
		return false;
	return rts_parse_named(OPTIONS, w, q, r, r.name, 128, "analyzer", "analyzer", err);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const A &r = std::get<A>(q.obj);
	bool ok = true;
	auto *m = new_member<analyzer_msg_rec>(q, a, tlv_rtti_sizeof_analyzer_msg_0, member);
	if (m == nullptr)
		return false;
	m->anm_index = (uint16_t)r.index;
	m->anm_flags = r.flags;
	m->anm_change_mask = r.change;
	m->anm_aux16 = (uint16_t)r.v16;
	m->anm_aux8 = (uint8_t)r.v8;
	m->anm_aux32 = r.v120;
	m->anm_output_nh.index = r.out_nh;
	m->anm_output_alt = r.out_ifl;
	m->anm_vlan_index = (uint16_t)r.out_vlan;
	if (!r.name.empty())
		ok = fill_name(r.name, m->anm_name, a);
	auto units = [&](idl_list<ifl_idx_rec> &l, const std::vector<uint32_t> &v) {
		if (!ok || v.empty())
			return;
		auto *p = static_cast<ifl_idx_rec *>(a.alloc((uint32_t)(4 * v.size())));
		ok = p != nullptr && l.ptr.set(p);
		for (size_t k = 0; ok && k < v.size(); k++)
			p[k].index = v[k];
		l.count = (uint32_t)v.size();
	};
	auto vlans = [&](idl_list<uint16_t> &l, const std::vector<uint32_t> &v) {
		if (!ok || v.empty())
			return;
		auto *p = static_cast<uint16_t *>(a.alloc((uint32_t)(2 * v.size())));
		ok = p != nullptr && l.ptr.set(p);
		for (size_t k = 0; ok && k < v.size(); k++)
			p[k] = (uint16_t)v[k];
		l.count = (uint32_t)v.size();
	};
	units(m->anm_ingr_ifls, r.ingress);
	units(m->anm_egr_ifls, r.egress);
	vlans(m->anm_u16_list_a, r.vlans1);
	vlans(m->anm_u16_list_b, r.vlans2);
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const analyzer_msg_rec *>(member);
	f.pos("name", name_text(m->anm_name));
	f.num("index", m->anm_index);
	if (h != nullptr && h->op == RTM_DELETE)
		return;
	f.hex("flags", m->anm_flags);
	auto units = [&](const char *k, const idl_list<ifl_idx_rec> &l) {
		std::string t;
		for (uint32_t i = 0; l.ptr && i < l.count; i++)
			t += (i ? "," : "") + std::to_string(l.ptr.get()[i].index);
		if (!t.empty())
			f.str(k, t);
	};
	auto vlans = [&](const char *k, const idl_list<uint16_t> &l) {
		std::string t;
		for (uint32_t i = 0; l.ptr && i < l.count; i++)
			t += (i ? "," : "") + std::to_string(l.ptr.get()[i]);
		if (!t.empty())
			f.str(k, t);
	};
	units("ingress", m->anm_ingr_ifls);
	f.num("ingress-nh", m->anm_ingr_nh.index);
	f.num("ingress-list", m->anm_ingr_ifle_index);
	units("egress", m->anm_egr_ifls);
	f.num("egress-nh", m->anm_egr_nh.index);
	f.num("egress-list", m->anm_egr_ifle_index);
	f.num("output-nh", m->anm_output_nh.index);
	f.num("output-ifl", m->anm_output_alt);
	f.num("output-vlan", m->anm_vlan_index);
	vlans("vlans1", m->anm_u16_list_a);
	vlans("vlans2", m->anm_u16_list_b);
	f.num("value16", m->anm_aux16);
	f.num("value8", m->anm_aux8);
	f.num("value120", m->anm_aux32);
	f.hex("change-mask", m->anm_change_mask);
	f.hex("opaque64", m->anm_opaque64);
}

} // namespace

const rts_command rts_cmd_analyzer = { "analyzer", RTS_TYPE_ANALYZER, 98, parse, build, format };
