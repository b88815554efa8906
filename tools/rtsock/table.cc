// Route tables and mesh groups: "table add|get|delete NAME ..." a route
// table (a VPLS instance among them), "mesh-group OP [NAME] table N ..."
// a mesh group of a VPLS instance, as their messages and lines.
#include "tools/rtsock/rtsock_cmd.h"

namespace {

using T = rts_table_req;
using M = rts_mesh_group_req;

const rts_option<T> TABLE_OPTIONS[] = {
	{ "af", RTS_ARG_NUMBER, 0xFF, RTS_SET(T) { r.af = (uint8_t)a.n; return true; }, nullptr },
	{ "id", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(T) { r.id = (uint16_t)a.n; return true; }, nullptr },
	{ "kind", RTS_ARG_NUMBER, 0xFF, RTS_SET(T) { r.kind = (uint8_t)a.n; return true; }, nullptr },
	{ "options", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(T) { r.options = a.n; r.options_set = true; return true; }, nullptr },
};

// table add|get|delete NAME [af N] [id N] [kind N] [options N]
bool parse_table(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	T &r = rts_object<T>(q, rts_cmd_table);
	static const named ops[] = { { "add", RTM_ADD }, { "delete", RTM_DELETE }, { "get", RTM_GET } };
	if (!rts_parse_op(ops, w[1], q, err))
		return false;
	return rts_parse_named(TABLE_OPTIONS, w, q, r, r.name, 128, "table", "table", err);
}

const rts_option<M> MESH_OPTIONS[] = {
	{ "table", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(M) { r.table = (uint16_t)a.n; return true; }, nullptr },
	{ "af", RTS_ARG_NUMBER, 0xFF, RTS_SET(M) { r.af = (uint8_t)a.n; return true; }, nullptr },
	{ "index", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(M) { r.index = (uint16_t)a.n; return true; }, nullptr },
	{ "config", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(M) { r.config = a.n; return true; }, nullptr },
	{ "flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(M) { r.flags = a.n; return true; }, nullptr },
};

// mesh-group OP [NAME] table N [af N] [index N] [config N] [flags N]
bool parse_mesh_group(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	M &r = rts_object<M>(q, rts_cmd_mesh_group);
	if (!rts_parse_op(RTS_ALL_OPS, w[1], q, err))
		return false;
	return rts_parse_named(MESH_OPTIONS, w, q, r, r.name, 64, "mesh-group", "mesh-group", err);
}

bool build_table(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	bool ok = true;
	auto *m = a.make<rtb_msg_rec>();
	if (m == nullptr)
		return false;
	fill_hdr(q, m->rtbm_hdr, (uint16_t)tlv_rtti_sizeof_rtb_msg_0);
	*member = m;
	m->rtbm_id = r.id;
	m->rtbm_af = r.af;
	m->rtbm_kind = r.kind;
	if (r.options_set) {
		m->rtbm_flags32 = r.options;
		m->rtbm_flags32_valid = 1;
	}
	if (!r.name.empty())
		ok = fill_name(r.name, m->rtbm_name, a);
	return ok;
}

bool build_mesh_group(const rts_request &q, rts_arena &a, void **member)
{
	const M &r = std::get<M>(q.obj);
	bool ok = true;
	auto *m = new_member<mesh_group_msg_rec>(q, a, tlv_rtti_sizeof_mesh_group_msg_0, member);
	if (m == nullptr)
		return false;
	m->mgm_index.index = r.index;
	m->mgm_af = r.af;
	m->mgm_rtb_id = r.table;
	m->mgm_config = r.config;
	m->mgm_flags = r.flags;
	if (!r.name.empty())
		ok = fill_name(r.name, m->mgm_name, a);
	return ok;
}

void format_table(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const rtb_msg_rec *>(member);
	f.pos("name", name_text(m->rtbm_name));
	f.num("id", m->rtbm_id);
	f.named_value("af", RTS_FAMILIES, m->rtbm_af);
	f.num("kind", m->rtbm_kind);
}

void format_mesh_group(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const mesh_group_msg_rec *>(member);
	f.pos("name", name_text(m->mgm_name));
	f.num("index", m->mgm_index.index);
	f.named_value("af", RTS_FAMILIES, m->mgm_af);
	f.num("table", m->mgm_rtb_id);
	f.hex("config", m->mgm_config);
	f.hex("flags", m->mgm_flags);
	f.hex("opaque64", m->mgm_opaque64);
}

} // namespace

const rts_command rts_cmd_table = { "table", RTS_TYPE_RTB, 98, parse_table, build_table, format_table };
const rts_command rts_cmd_mesh_group = { "mesh-group", RTS_TYPE_MESH_GROUP, 98, parse_mesh_group, build_mesh_group,
	format_mesh_group };

bool rts_table_next(uint8_t af, const rts_decoded *after, rts_request &q)
{
	// By name (id 0xFFFF): the first table for an empty name.
	const T *prev = std::get_if<T>(&q.obj);
	const std::string was = prev != nullptr ? prev->name : "";
	q = rts_request();
	T &r = rts_object<T>(q, rts_cmd_table);
	q.op = RTM_GETNEXT;
	r.af = af;
	if (after == nullptr)
		return true;
	if (after->type != RTS_TYPE_RTB || after->member == nullptr)
		return false;
	auto *m = static_cast<const rtb_msg_rec *>(after->member);
	r.name = name_text(m->rtbm_name);
	return m->rtbm_af == af && !r.name.empty() && r.name != was;
}

uint16_t rts_table_id_of(const rts_decoded &d)
{
	if (d.type != RTS_TYPE_RTB || d.member == nullptr)
		return 0;
	return static_cast<const rtb_msg_rec *>(d.member)->rtbm_id;
}
