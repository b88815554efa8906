// Name tables: "nametable OP KIND NAME|- ..." as a name-table message and
// line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

namespace {

using T = rts_nametable_req;

const rts_option<T> OPTIONS[] = {
	{ "id", RTS_ARG_NUMBER, 0xffff, RTS_SET(T) { r.id = (uint16_t)a.n; return true; }, nullptr },
	{ "data", RTS_ARG_TEXT, 0, RTS_SET(T) { return parse_hex(a.text, r.data); }, nullptr },
};

// "nametable OP KIND NAME|- [id N] [data HEX]"
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	T &r = rts_object<T>(q, rts_cmd_nametable);
	static const char *const ops[] = { "add", "change", "delete", "get", "get-next" };
	for (uint8_t i = 0; i < 5; i++)
		if (w[1] == ops[i])
			q.op = (uint8_t)(i + 1);
	uint32_t kind = 0;
	if (q.op == 0) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	if (w.size() < 4 || !parse_u32(w[2], 255, kind)) {
		err = "nametable " + w[1] + " needs a kind and a name";
		return false;
	}
	r.kind = (uint8_t)kind;
	r.name = w[3] == "-" ? "" : w[3];
	if (r.name.find('\0') != std::string::npos) {
		err = "bad name '" + r.name + "'";
		return false;
	}
	return rts_parse_options(OPTIONS, w, 4, q, r, "nametable", err, true);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	bool ok = true;
	auto *m = new_member<ntbl_msg_rec>(q, a, tlv_rtti_sizeof_ntbl_msg_0, member);
	if (m == nullptr)
		return false;
	m->kind = r.kind;
	m->id = r.id;
	ok = fill_name(r.name, m->name, a);
	if (ok && !r.data.empty()) {
		auto *b = static_cast<uint8_t *>(rts_arena::alloc_cb((uint32_t)r.data.size(), &a));
		ok = b != nullptr && m->data.ptr.set(b);
		if (ok) {
			memcpy(b, r.data.data(), r.data.size());
			m->data.len = (uint32_t)r.data.size();
		}
	}
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const ntbl_msg_rec *>(member);
	f.pos("name", name_text(m->name));
	f.num("kind", m->kind);
	f.num("id", m->id);
	f.num("data", m->data.len);
	if (m->flags & 1)
		f.str("pending", "delete");
}

} // namespace

const rts_command rts_cmd_nametable = { "nametable", RTS_TYPE_NTBL, 99, parse, build, format };
