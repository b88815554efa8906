// Interface cards: "card OP index N ..." (index: FPC slot x 4 + PIC
// number) as a card message and its items, and such a message as a line.
#include "tools/rtsock/rtsock_cmd.h"

namespace {

using C = rts_card_req;

const rts_option<C> OPTIONS[] = {
	{ "index", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(C) { r.index = a.n; return true; }, nullptr },
	{ "type", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(C) { r.type = a.n; return true; }, nullptr },
	{ "flags", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(C) { r.flags = a.n; return true; }, nullptr },
	{ "req-flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(C) { r.req_flags = a.n; return true; }, nullptr },
	{ "state", RTS_ARG_NUMBER, 0xFF, RTS_SET(C) { r.state = (int)a.n; return true; }, nullptr },
	{ "options", RTS_ARG_NUMBER, 0xFF, RTS_SET(C) { r.options = (int)a.n; return true; }, nullptr },
	{ "new-mode", RTS_ARG_NUMBER, 0xFF, RTS_SET(C) { r.new_mode = (int)a.n; return true; }, nullptr },
	{ "mode", RTS_ARG_NUMBER, 0xFF, RTS_SET(C) { r.mode = a.n; return true; }, nullptr },
	{ "svc-flag", RTS_ARG_NONE, 0, RTS_SET(C) { r.svc_flag = true; return true; }, nullptr },
	{ "ms-options", RTS_ARG_WORD, 0, RTS_SET(C) {
		std::vector<uint32_t> vals;
		bool ok = a.given && parse_list(a.text, 13, vals);
		// two bytes, five 16-bit words, six bytes
		for (size_t i = 0; ok && i < vals.size(); i++)
			ok = vals[i] <= ((i >= 2 && i < 7) ? 0xFFFFu : 0xFFu);
		if (ok && vals.size() != 13)
			ok = false;
		if (!ok)
			err = "ms-options takes 13 numbers: two bytes, five 16-bit words and six bytes";
		r.ms_options = vals;
		return ok;
	}, nullptr },
};

// card add|change|delete|get|get-next index N [type N] [flags N] [req-flags N]
//   [state N] [options N] [mode N] [new-mode N] [svc-flag] [ms-options LIST]
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	C &r = rts_object<C>(q, rts_cmd_card);
	if (!lookup(RTS_ALL_OPS, w[1], q.op) || q.op > RTM_GETNEXT) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	return rts_parse_options(OPTIONS, w, 2, q, r, "card", err);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const C &r = std::get<C>(q.obj);
	bool ok = true;
	auto *m = new_member<pic_msg_rec>(q, a, tlv_rtti_sizeof_pic_msg_0, member);
	if (m == nullptr)
		return false;
	m->addr = (uint16_t)r.index;
	m->pic_type = (uint16_t)r.type;
	m->flags = (uint16_t)r.flags;
	m->req_flags = r.req_flags;
	m->app_mode = (uint8_t)r.mode;
	const uint32_t n = (r.state >= 0 ? 1u : 0u) + (r.options >= 0 ? 1u : 0u) +
	    (r.new_mode >= 0 ? 1u : 0u) + (r.svc_flag ? 1u : 0u) + (r.ms_options.empty() ? 0u : 1u);
	if (n != 0) {
		auto *arr = static_cast<idl_ptr<rts_msg_info_rec> *>(a.alloc((uint32_t)(sizeof(idl_ptr<rts_msg_info_rec>) * n)));
		ok = arr != nullptr && m->hdr.info.ptr.set(arr);
		uint32_t at = 0;
		if (ok && r.state >= 0) {
			auto *it = a.make<rts_msg_info_rec>();
			ok = it != nullptr && arr[at++].set(it);
			if (ok) {
				it->sel = 0x01000002;
				it->u.pictlv_presence.present = (uint8_t)r.state;
			}
		}
		if (ok && r.options >= 0) {
			auto *it = a.make<rts_msg_info_rec>();
			ok = it != nullptr && arr[at++].set(it);
			if (ok) {
				it->sel = 0x01000005;
				it->u.pictlv_other_options.options = (uint8_t)r.options;
			}
		}
		if (ok && r.new_mode >= 0) {
			auto *it = a.make<rts_msg_info_rec>();
			ok = it != nullptr && arr[at++].set(it);
			if (ok) {
				it->sel = 0x01000001;
				it->u.pictlv_app_mode.app_mode = (uint8_t)r.new_mode;
			}
		}
		if (ok && r.svc_flag) {
			auto *it = a.make<rts_msg_info_rec>();
			ok = it != nullptr && arr[at++].set(it);
			if (ok)
				it->sel = 0x01000004;
		}
		if (ok && !r.ms_options.empty()) {
			auto *it = a.make<rts_msg_info_rec>();
			ok = it != nullptr && arr[at++].set(it);
			if (ok) {
				const std::vector<uint32_t> &v = r.ms_options;
				it->sel = 0x01000003;
				it->u.pictlv_wzp_options = { (uint8_t)v[0], (uint8_t)v[1], (uint16_t)v[2], (uint16_t)v[3],
					(uint16_t)v[4], (uint16_t)v[5], (uint16_t)v[6], (uint8_t)v[7], (uint8_t)v[8], (uint8_t)v[9],
					(uint8_t)v[10], (uint8_t)v[11], (uint8_t)v[12] };
			}
		}
		m->hdr.info.count = at;
		m->has_items = 1;
	}
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const pic_msg_rec *>(member);
	f.num("index", m->addr);
	f.num("type", m->pic_type);
	f.hex("flags", m->flags);
	const idl_ptr<rts_msg_info_rec> *items = m->hdr.info.ptr.get();
	for (uint32_t i = 0; items != nullptr && i < m->hdr.info.count; i++) {
		const rts_msg_info_rec *it = items[i].get();
		if (it != nullptr && it->sel == 0x01000005)
			f.num("options", it->u.pictlv_other_options.options);
	}
	f.num("mode", m->app_mode);
	for (uint32_t i = 0; items != nullptr && i < m->hdr.info.count; i++) {
		const rts_msg_info_rec *it = items[i].get();
		if (it == nullptr || it->sel != 0x01000003)
			continue;
		const pictlv_wzp_options_rec &o = it->u.pictlv_wzp_options;
		const uint32_t v[] = { o.o1, o.o2, o.o3, o.o11, o.o4, o.o5, o.o6, o.o9, o.o7, o.o8, o.o10, o.o12, o.o13 };
		std::string t;
		for (uint32_t x : v)
			t += (t.empty() ? "" : ",") + std::to_string(x);
		f.str("ms-options", t);
	}
}

} // namespace

const rts_command rts_cmd_card = { "card", RTS_TYPE_PIC, 99, parse, build, format };
