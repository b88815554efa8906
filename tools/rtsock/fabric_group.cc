// Fabric multicast groups: "fabric-group OP index N ..." and their member
// devices, as their messages and lines.
#include "tools/rtsock/rtsock_cmd.h"

namespace {

using G = rts_fabric_group_req;

const rts_option<G> OPTIONS[] = {
	{ "index", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(G) { r.index = a.n; return true; }, nullptr },
	{ "flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(G) { r.flags = a.n; return true; }, nullptr },
	{ "devices", RTS_ARG_TEXT, 0, RTS_SET(G) {
		bool ok = parse_list(a.text, 0x7FFF, r.devices);
		for (uint32_t d : r.devices)
			ok = ok && d <= 0xFFFF;
		return ok;
	}, nullptr },
};

// fabric-group add|change|delete|get|get-next index N [devices A,B,...] [flags N]
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	G &r = rts_object<G>(q, rts_cmd_fabric_group);
	return rts_parse_op(RTS_ALL_OPS, w[1], q, err) && rts_parse_options(OPTIONS, w, 2, q, r, "fabric-group", err);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const G &r = std::get<G>(q.obj);
	bool ok = true;
	auto *m = new_member<fmgrp_msg_rec>(q, a, tlv_rtti_sizeof_fmgrp_msg_0, member);
	if (m == nullptr)
		return false;
	m->fm_index = (uint16_t)r.index;
	m->fm_flags = r.flags;
	if (!r.devices.empty()) {
		auto *d = static_cast<uint16_t *>(a.alloc((uint32_t)(2 * r.devices.size())));
		ok = d != nullptr && m->fm_devices.ptr.set(d);
		for (size_t k = 0; ok && k < r.devices.size(); k++)
			d[k] = (uint16_t)r.devices[k];
		m->fm_devices.count = (uint32_t)r.devices.size();
	}
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const fmgrp_msg_rec *>(member);
	f.num("index", m->fm_index);
	f.hex("flags", m->fm_flags);
	std::string t;
	for (uint32_t i = 0; m->fm_devices.ptr && i < m->fm_devices.count; i++)
		t += (i ? "," : "") + std::to_string(m->fm_devices.ptr.get()[i]);
	if (!t.empty())
		f.str("devices", t);
}

} // namespace

const rts_command rts_cmd_fabric_group = { "fabric-group", RTS_TYPE_FMGRP, 98, parse, build, format };
