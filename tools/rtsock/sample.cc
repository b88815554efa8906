// Sampling instances: "sample OP INSTANCE CLASS PROTO ..." as a type-40
// message (the key, the rates, the next hop, the lists, the ERSPAN pair)
// and line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

#include "schema/info.h"
#include "schema/sample.h"
#include "schema/vlan.h"

namespace {

using T = rts_sample_req;

// The info type of the ERSPAN item (the schema's).
constexpr uint32_t ERSPAN_ITEM = 0x07000002;

const rts_option<T> OPTIONS[] = {
	{ "rate", RTS_ARG_NUMBER, 0xffff, RTS_SET(T) { r.rate = (uint16_t)a.n; return true; }, nullptr },
	{ "pps", RTS_ARG_NUMBER, 0xffff, RTS_SET(T) { r.pps = (uint16_t)a.n; return true; }, nullptr },
	{ "nh", RTS_ARG_NUMBER, 0xffffffffu, RTS_SET(T) { r.nh = a.n; return true; }, nullptr },
	{ "clip", RTS_ARG_NUMBER, 0xffffffffu, RTS_SET(T) { r.clip = a.n; return true; }, nullptr },
	{ "run-len", RTS_ARG_NUMBER, 0xff, RTS_SET(T) { r.run_len = (uint8_t)a.n; return true; }, nullptr },
	{ "name", RTS_ARG_TEXT, 0, RTS_SET(T) {
		if (a.text.size() > 63)
			return false;
		r.name = a.text;
		return true;
	}, nullptr },
	{ "in-unit", RTS_ARG_NUMBER, 0xffffffffu, RTS_SET(T) { r.in_units.push_back(a.n); return true; }, nullptr },
	{ "out-unit", RTS_ARG_NUMBER, 0xffffffffu, RTS_SET(T) { r.out_units.push_back(a.n); return true; }, nullptr },
	{ "in-vlan", RTS_ARG_NUMBER, 0xffff, RTS_SET(T) { r.in_vlans.push_back((uint16_t)a.n); return true; }, nullptr },
	{ "out-vlan", RTS_ARG_NUMBER, 0xffff, RTS_SET(T) { r.out_vlans.push_back((uint16_t)a.n); return true; }, nullptr },
	{ "erspan", RTS_ARG_TWO, 0xffffffffu, RTS_SET(T) {
		r.erspan_dest = a.n;
		r.erspan_src = a.n2;
		return true;
	}, nullptr },
};

// "sample OP INSTANCE CLASS PROTO [options]"
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	T &r = rts_object<T>(q, rts_cmd_sample);
	if (!lookup(RTS_ALL_OPS, w[1], q.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	uint32_t inst = 0, cls = 0, proto = 0;
	if (w.size() < 5 || !parse_u32(w[2], 0xffff, inst) || !parse_u32(w[3], 0xffff, cls) ||
	    !parse_u32(w[4], 0xff, proto)) {
		err = "sample " + w[1] + " needs an instance, a class and a protocol";
		return false;
	}
	r.inst = (uint16_t)inst;
	r.cls = (uint16_t)cls;
	r.proto = (uint8_t)proto;
	return rts_parse_options(OPTIONS, w, 5, q, r, "sample", err, true);
}

template <typename E> bool fill_list(const std::vector<uint32_t> &v, idl_list<E> &l, rts_arena &a)
{
	if (v.empty())
		return true;
	auto *p = static_cast<E *>(rts_arena::alloc_cb((uint32_t)(sizeof(E) * v.size()), &a));
	if (p == nullptr || !l.ptr.set(p))
		return false;
	for (size_t i = 0; i < v.size(); i++)
		p[i].value = v[i];
	l.count = (uint32_t)v.size();
	return true;
}

bool fill_vlans(const std::vector<uint16_t> &v, idl_list<uint16_t> &l, rts_arena &a)
{
	if (v.empty())
		return true;
	auto *p = static_cast<uint16_t *>(rts_arena::alloc_cb((uint32_t)(2 * v.size()), &a));
	if (p == nullptr || !l.ptr.set(p))
		return false;
	memcpy(p, v.data(), 2 * v.size());
	l.count = (uint32_t)v.size();
	return true;
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	auto *m = new_member<sample_msg_rec>(q, a, 256, member);
	if (m == nullptr)
		return false;
	m->inst_id = r.inst;
	m->sample_class = r.cls;
	m->proto = r.proto;
	m->rate = r.rate;
	m->pps = r.pps;
	m->nh_id = r.nh;
	m->clip_size = r.clip;
	m->run_len = r.run_len;
	memcpy(m->inst_name, r.name.data(), r.name.size());
	if (!fill_list(r.in_units, m->sample_ingr_ifl_info, a) || !fill_list(r.out_units, m->sample_egr_ifl_info, a) ||
	    !fill_vlans(r.in_vlans, m->sample_ingr_vlan_info, a) || !fill_vlans(r.out_vlans, m->sample_egr_vlan_info, a))
		return false;
	if (r.erspan_dest != 0 || r.erspan_src != 0) {
		auto *it = static_cast<rts_msg_info_rec *>(rts_arena::alloc_cb(sizeof(rts_msg_info_rec), &a));
		auto *list = static_cast<idl_ptr<rts_msg_info_rec> *>(rts_arena::alloc_cb(sizeof(idl_ptr<rts_msg_info_rec>), &a));
		if (it == nullptr || list == nullptr)
			return false;
		memset(it, 0, sizeof(*it));
		it->sel = ERSPAN_ITEM;
		it->u.sample_params_erspan_addr.dest_addr = r.erspan_dest;
		it->u.sample_params_erspan_addr.src_addr = r.erspan_src;
		if (!list[0].set(it) || !m->hdr.info.ptr.set(list))
			return false;
		m->hdr.info.count = 1;
	}
	return true;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const sample_msg_rec *>(member);
	f.num("instance", m->inst_id);
	f.num("class", m->sample_class);
	f.num("proto", m->proto);
	f.num("rate", m->rate);
	f.num("pps", m->pps);
	f.num("nh", m->nh_id);
	f.num("clip", m->clip_size);
	const size_t n = strnlen(reinterpret_cast<const char *>(m->inst_name), sizeof(m->inst_name));
	if (n != 0)
		f.str("name", std::string(reinterpret_cast<const char *>(m->inst_name), n));
	f.num("in-units", m->sample_ingr_ifl_info.count);
	f.num("out-units", m->sample_egr_ifl_info.count);
	f.num("in-vlans", m->sample_ingr_vlan_info.count);
	f.num("out-vlans", m->sample_egr_vlan_info.count);
	auto *list = h->info.ptr.get();
	for (uint32_t i = 0; list != nullptr && i < h->info.count; i++)
		if (const rts_msg_info_rec *it = list[i].get(); it != nullptr && it->sel == ERSPAN_ITEM) {
			f.hex("erspan-dest", it->u.sample_params_erspan_addr.dest_addr);
			f.hex("erspan-src", it->u.sample_params_erspan_addr.src_addr);
		}
}

} // namespace

const rts_command rts_cmd_sample = { "sample", RTS_TYPE_SAMPLE, 99, parse, build, format };
