// Composite next hops: "composite OP ..." as a composite next-hop message
// (its function, members and unit, and what a master hands a backup), and
// such a message as a line.
#include "tools/rtsock/rtsock_cmd.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

using C = rts_composite_req;

const rts_option<C> OPTIONS[] = {
	{ "index", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(C) { r.nh_index = a.n; return true; }, nullptr },
	{ "members", RTS_ARG_TEXT, 0, RTS_SET(C) {
		// INDEX,... (a member names no weight)
		return rts_each_piece(a.text, [&](const std::string &one) {
			uint32_t v = 0;
			if (one.find(':') != std::string::npos || !parse_u32(one, 0xFFFFFFFFu, v)) {
				err = "bad member '" + one + "'";
				return false;
			}
			r.members.push_back(v);
			return true;
		});
	}, nullptr },
	{ "tokens", RTS_ARG_TEXT, 0, RTS_SET(C) {
		// FWDNH:TOKEN:MEMBER,...
		return rts_each_piece(a.text, [&](const std::string &one) {
			size_t c1 = one.find(':'), c2 = c1 == std::string::npos ? c1 : one.find(':', c1 + 1);
			std::array<uint32_t, 3> t{};
			if (c2 == std::string::npos || !parse_u32(one.substr(0, c1), 0xFFFFFFFFu, t[0]) ||
			    !parse_u32(one.substr(c1 + 1, c2 - c1 - 1), 0xFFFFFFFFu, t[1]) ||
			    !parse_u32(one.substr(c2 + 1), 0xFFFFFFFFu, t[2])) {
				err = "bad token '" + one + "'";
				return false;
			}
			r.comp_tokens.push_back(t);
			return true;
		});
	}, nullptr },
	{ "pfe-list", RTS_ARG_WORD, 0, RTS_SET(C) {
		return a.given && parse_hex(a.text, r.pfe_list) && r.pfe_list.size() <= 0xFFFF;
	}, nullptr },
	{ "vxlan", RTS_ARG_TEXT, 0, RTS_SET(C) {
		// TABLE,SOURCE,DESTINATION,WORD,RVTEP-UNIT,HALFWORD (addresses in
		// the record's host order)
		std::vector<std::string> p = comma_parts(a.text);
		if (p.size() != 6) {
			err = "bad vxlan '" + a.text + "'";
			return false;
		}
		const uint32_t max[6] = {0xFFFF, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF};
		for (int i = 0; i < 6; i++) {
			in_addr ad{};
			bool ok = max[i] != 0 ? parse_u32(p[i], max[i], r.vxlan[i]) : inet_pton(AF_INET, p[i].c_str(), &ad) == 1;
			if (!ok) {
				err = "bad vxlan '" + a.text + "'";
				return false;
			}
			if (max[i] == 0)
				r.vxlan[i] = ntohl(ad.s_addr);
		}
		r.vxlan_set = true;
		return true;
	}, nullptr },
	{ "vxlan-lb", RTS_ARG_TEXT, 0, RTS_SET(C) {
		// WORD,WORD,INDEX,HEX
		std::vector<std::string> p = comma_parts(a.text);
		r.vxlan_lb_bytes.clear();
		if (p.size() != 4 || !parse_u32(p[0], 0xFFFFFFFFu, r.vxlan_lb[0]) ||
		    !parse_u32(p[1], 0xFFFFFFFFu, r.vxlan_lb[1]) || !parse_u32(p[2], 0xFFFFFFFFu, r.vxlan_lb[2]) ||
		    (p[3] != "-" && !parse_hex(p[3], r.vxlan_lb_bytes)) || r.vxlan_lb_bytes.size() > 0xFFFF) {
			err = "bad vxlan-lb '" + a.text + "'";
			return false;
		}
		r.vxlan_lb_set = true;
		return true;
	}, nullptr },
	{ "tag", RTS_ARG_TEXT, 0, RTS_SET(C) {
		// OPERATION[,LABEL...] (the message form of a label record)
		std::vector<std::string> p = comma_parts(a.text);
		uint32_t op = 0;
		r.tag_labels.clear();
		bool ok = !p.empty() && p.size() <= 33 && parse_u32(p[0], 0xFF, op);
		for (size_t i = 1; ok && i < p.size(); i++) {
			uint32_t l = 0;
			ok = parse_u32(p[i], 0xFFFFF, l);
			r.tag_labels.push_back(l);
		}
		if (!ok) {
			err = "bad tag '" + a.text + "'";
			return false;
		}
		r.tag_op = (uint8_t)op;
		r.tag_set = true;
		return true;
	}, nullptr },
	{ "label-space", RTS_ARG_TEXT, 0, RTS_SET(C) {
		if (!parse_u64(a.text, ~0ull, r.label_space)) {
			err = "bad label space '" + a.text + "'";
			return false;
		}
		r.label_space_set = true;
		return true;
	}, nullptr },
	{ "func", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(C) { r.func = (uint16_t)a.n; r.func_set = true; return true; }, nullptr },
	{ "table", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(C) { r.table = (uint16_t)a.n; return true; }, nullptr },
	{ "family", RTS_ARG_TEXT, 0, RTS_SET(C) { return parse_family(a.text, q.af); }, nullptr },
	{ "ifl", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(C) { r.ifl_index = a.n; return true; }, nullptr },
};

bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	C &r = rts_object<C>(q, rts_cmd_composite);
	return rts_parse_head(w, q, rts_cmd_composite, 0, true, err) &&
	    rts_parse_options(OPTIONS, w, 2, q, r, "composite", err);
}

// The items of a composite request: the function, the members, the unit.
bool fill_comp_items(const C &r, rts_hdr_rec &h, rts_arena &a)
{
	std::vector<rts_msg_info_rec *> items;
	auto item = [&](uint32_t sel) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it != nullptr) {
			it->sel = sel;
			items.push_back(it);
		}
		return it;
	};
	rts_msg_info_rec *it;
	if (r.func_set) {
		if ((it = item(0x4000002)) == nullptr)
			return false;
		it->u.nh_comp_func.func = r.func;
	}
	if (!r.members.empty()) {
		auto *ids = static_cast<idx_rec *>(a.alloc((uint32_t)(r.members.size() * sizeof(idx_rec))));
		if ((it = item(0x4000001)) == nullptr || ids == nullptr)
			return false;
		for (size_t i = 0; i < r.members.size(); i++)
			ids[i].index = r.members[i];
		it->u.nh_comp_nh_list_idl.nh_ids.ptr.set(ids);
		it->u.nh_comp_nh_list_idl.nh_ids.count = (uint32_t)r.members.size();
	}
	if (r.ifl_index != 0) {
		if ((it = item(0x2000004)) == nullptr)
			return false;
		it->u.ifl_idx.index = r.ifl_index;
	}
	if (!r.comp_tokens.empty()) {
		auto *p = static_cast<nh_token_pair_rec *>(a.alloc((uint32_t)(r.comp_tokens.size() * sizeof(nh_token_pair_rec))));
		if ((it = item(0x400000c)) == nullptr || p == nullptr)
			return false;
		for (size_t i = 0; i < r.comp_tokens.size(); i++) {
			p[i].member_idx.index = r.comp_tokens[i][0];
			p[i].token.index = r.comp_tokens[i][1];
			p[i].fwd_nh_index.index = r.comp_tokens[i][2];
		}
		it->u.nh_comp_token_list_idl.pairs.ptr.set(p);
		it->u.nh_comp_token_list_idl.pairs.count = (uint32_t)r.comp_tokens.size();
	}
	if (!r.pfe_list.empty()) {
		auto *p = static_cast<uint8_t *>(a.alloc((uint32_t)r.pfe_list.size()));
		if ((it = item(0x400000e)) == nullptr || p == nullptr)
			return false;
		memcpy(p, r.pfe_list.data(), r.pfe_list.size());
		it->u.nh_comp_pfe_list_idl.blocks.ptr.set(p);
		it->u.nh_comp_pfe_list_idl.blocks.len = (uint32_t)r.pfe_list.size();
	}
	if (r.tag_set) {
		auto *l = static_cast<msg_tag_label_rec *>(a.alloc((uint32_t)((r.tag_labels.size() + 1) * sizeof(msg_tag_label_rec))));
		if ((it = item(0x4000008)) == nullptr || l == nullptr)
			return false;
		for (size_t i = 0; i < r.tag_labels.size(); i++) {
			l[i] = {};
			msg_tag_label_set_label(&l[i], r.tag_labels[i]);
		}
		it->u.msg_tagp.tag.tagt_opcode = r.tag_op;
		if (!r.tag_labels.empty()) {
			it->u.msg_tagp.tag.labels.ptr.set(l);
			it->u.msg_tagp.tag.labels.count = (uint32_t)r.tag_labels.size();
		}
	}
	if (r.label_space_set) {
		if ((it = item(0x4000013)) == nullptr)
			return false;
		it->u.nh_comp_label_space_id_idl.label_space_id = r.label_space;
	}
	if (r.vxlan_set) {
		if ((it = item(0x4000017)) == nullptr)
			return false;
		auto &v = it->u.nh_comp_vxlan_idl;
		v.table_idx = r.vxlan[0], v.sip = r.vxlan[1], v.dip = r.vxlan[2];
		v.vx_param1 = r.vxlan[3], v.vx_param2 = r.vxlan[4], v.vx_param3 = (uint16_t)r.vxlan[5];
	}
	if (r.vxlan_lb_set) {
		if ((it = item(0x4000018)) == nullptr)
			return false;
		auto &v = it->u.nh_comp_vxlan_lbnh_idl;
		v.lb_word1 = r.vxlan_lb[0], v.lb_word2 = r.vxlan_lb[1], v.lb_index.index = r.vxlan_lb[2];
		if (!r.vxlan_lb_bytes.empty()) {
			auto *p = static_cast<uint8_t *>(a.alloc((uint32_t)r.vxlan_lb_bytes.size()));
			if (p == nullptr)
				return false;
			memcpy(p, r.vxlan_lb_bytes.data(), r.vxlan_lb_bytes.size());
			v.lb_data.ptr.set(p);
			v.lb_data.len = (uint32_t)r.vxlan_lb_bytes.size();
		}
	}
	return attach_items(items, h, a);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const C &r = std::get<C>(q.obj);
	bool ok = true;
	auto *m = new_member<rnhc_msg_rec>(q, a, tlv_rtti_sizeof_rnhc_msg_0, member);
	if (m == nullptr)
		return false;
	m->nh_index.index = r.nh_index;
	m->af = q.af;
	m->table_id = r.table;
	m->lr_id = 255;
	ok = fill_comp_items(r, m->hdr, a);
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const rnhc_msg_rec *>(member);
	f.num("index", m->nh_index.index);
	f.named_value("family", RTS_FAMILIES, m->af);
	if (m->table_id != 0)
		f.num("table", m->table_id);
	for (uint32_t i = 0; h != nullptr && i < h->info.count && h->info.ptr; i++) {
		const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
		if (it != nullptr && it->sel == 0x4000002)
			f.num("func", it->u.nh_comp_func.func);
		if (it != nullptr && it->sel == 0x4000008) {
			const auto &t = it->u.msg_tagp.tag;
			std::string v = std::to_string(t.tagt_opcode);
			for (uint32_t k = 0; t.labels.ptr && k < t.labels.count; k++)
				v += "," + std::to_string(msg_tag_label_label(&t.labels.ptr.get()[k]));
			f.str("tag", v);
		}
		if (it != nullptr && it->sel == 0x4000013)
			f.num("label-space", it->u.nh_comp_label_space_id_idl.label_space_id);
		if (it != nullptr && it->sel == 0x4000017) {
			const auto &v = it->u.nh_comp_vxlan_idl;
			in_addr s{htonl(v.sip)}, d{htonl(v.dip)};
			char sb[INET_ADDRSTRLEN], db[INET_ADDRSTRLEN];
			inet_ntop(AF_INET, &s, sb, sizeof(sb));
			inet_ntop(AF_INET, &d, db, sizeof(db));
			f.str("vxlan", std::to_string(v.table_idx) + "," + sb + "," + db + "," + std::to_string(v.vx_param1) + "," +
			    std::to_string(v.vx_param2) + "," + std::to_string(v.vx_param3));
		}
		if (it == nullptr || it->sel != 0x4000001 || !it->u.nh_comp_nh_list_idl.nh_ids.ptr)
			continue;
		std::string l;
		const idx_rec *ids = it->u.nh_comp_nh_list_idl.nh_ids.ptr.get();
		for (uint32_t k = 0; k < it->u.nh_comp_nh_list_idl.nh_ids.count; k++)
			l += (k ? "," : "") + std::to_string(ids[k].index);
		f.str("members", l);
	}
}

} // namespace

const rts_command rts_cmd_composite = { "composite", RTS_TYPE_NHC, 99, parse, build, format };
