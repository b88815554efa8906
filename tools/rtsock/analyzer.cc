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
	m->an_index = (uint16_t)r.index;
	m->flags = r.flags;
	m->change_mask = r.change;
	m->value16 = (uint16_t)r.v16;
	m->value8 = (uint8_t)r.v8;
	m->value120 = r.v120;
	m->output_nh.index = r.out_nh;
	m->output_ifl = r.out_ifl;
	m->output_vlan = (uint16_t)r.out_vlan;
	if (!r.name.empty())
		ok = fill_name(r.name, m->name, a);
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
	units(m->ingress_ifls, r.ingress);
	units(m->egress_ifls, r.egress);
	vlans(m->vlan_list1, r.vlans1);
	vlans(m->vlan_list2, r.vlans2);
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const analyzer_msg_rec *>(member);
	f.pos("name", name_text(m->name));
	f.num("index", m->an_index);
	if (h != nullptr && h->op == RTM_DELETE)
		return;
	f.hex("flags", m->flags);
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
	units("ingress", m->ingress_ifls);
	f.num("ingress-nh", m->ingress_nh.index);
	f.num("ingress-list", m->ingress_iflt);
	units("egress", m->egress_ifls);
	f.num("egress-nh", m->egress_nh.index);
	f.num("egress-list", m->egress_iflt);
	f.num("output-nh", m->output_nh.index);
	f.num("output-ifl", m->output_ifl);
	f.num("output-vlan", m->output_vlan);
	vlans("vlans1", m->vlan_list1);
	vlans("vlans2", m->vlan_list2);
	f.num("value16", m->value16);
	f.num("value8", m->value8);
	f.num("value120", m->value120);
	f.hex("change-mask", m->change_mask);
	f.hex("opaque64", m->attr2);
}

} // namespace

const rts_command rts_cmd_analyzer = { "analyzer", RTS_TYPE_ANALYZER, 98, parse, build, format };
