// Next hops: "nexthop OP ..." as a next-hop message of any kind (unicast,
// lists, indirect, indexed, sample, service, interface lists, table, li
// and le), and a next-hop message as a line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

namespace {

using N = rts_nexthop_req;

// A next-hop kind by its name or number.
bool parse_nh_type(const std::string &s, uint8_t &t, std::string &err)
{
	if (lookup_or_number(RTS_NH_TYPES, s, t))
		return true;
	err = "bad next-hop type '" + s + "'";
	return false;
}

// A localized or le next hop's item {type, value}.
template <uint32_t TYPE> bool nh_item(rts_request &, N &r, const rts_arg &a, std::string &)
{
	r.nh_items.push_back({ TYPE, a.n });
	return true;
}

const rts_option<N> OPTIONS[] = {
	{ "index", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(N) { r.nh_index = a.n; return true; }, nullptr },
	{ "table", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(N) { r.table = (uint16_t)a.n; return true; }, nullptr },
	{ "type", RTS_ARG_TEXT, 0, RTS_SET(N) {
		q.nh_type_set = true;
		return parse_nh_type(a.text, q.nh_type, err);
	}, nullptr },
	{ "members", RTS_ARG_TEXT, 0, RTS_SET(N) {
		// INDEX[:WEIGHT[:FLAGS]],...
		return rts_each_piece(a.text, [&](const std::string &one) {
			std::string parts[3];
			size_t np = 0;
			bool ok = true;
			for (size_t p = 0; np < 3;) {
				size_t colon = one.find(':', p);
				parts[np++] = one.substr(p, colon == std::string::npos ? std::string::npos : colon - p);
				if (colon == std::string::npos)
					break;
				p = colon + 1;
				if (np == 3)
					ok = false;
			}
			uint32_t v = 0, w = 0, f = 0;
			ok = ok && parse_u32(parts[0], 0xFFFFFFFFu, v) && (np < 2 || parse_u32(parts[1], 0xFFFF, w)) &&
			    (np < 3 || parse_u32(parts[2], 0xFF, f));
			if (!ok)
				err = "bad member '" + one + "'";
			r.members.push_back(v);
			r.weights.push_back((uint16_t)w);
			r.member_flags.push_back((uint8_t)f);
			return ok;
		});
	}, nullptr },
	{ "service-members", RTS_ARG_TEXT, 0, RTS_SET(N) {
		// IFL:INDEX,...
		return rts_parse_unit_pairs(a.text, "service member", r.service_members, err);
	}, nullptr },
	{ "service-type", RTS_ARG_NUMBER, 0xFF, RTS_SET(N) { r.service_type = (uint8_t)a.n; return true; }, nullptr },
	{ "cookie", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(N) { r.cookie = a.n; return true; }, nullptr },
	{ "name", RTS_ARG_TEXT, 0, RTS_SET(N) { r.sample_name = a.text; return true; }, nullptr },
	{ "elem-len", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(N) { r.elem_len = (uint16_t)a.n; return true; }, nullptr },
	{ "ifls", RTS_ARG_TEXT, 0, RTS_SET(N) {
		return rts_each_piece(a.text, [&](const std::string &one) {
			uint32_t v = 0;
			if (!parse_u32(one, 0xFFFFFFFFu, v)) {
				err = "bad unit '" + one + "'";
				return false;
			}
			r.ifls.push_back(v);
			return true;
		});
	}, nullptr },
	{ "uflags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(N) { r.uflags = a.n; return true; }, nullptr },
	{ "fwd-type", RTS_ARG_TEXT, 0, RTS_SET(N) { return parse_nh_type(a.text, r.fwd_type, err); }, nullptr },
	{ "classes", RTS_ARG_TEXT, 0, RTS_SET(N) {
		// CLASS:INDEX[:WEIGHT],...
		return rts_each_piece(a.text, [&](const std::string &one) {
			size_t c1 = one.find(':'), c2 = c1 == std::string::npos ? c1 : one.find(':', c1 + 1);
			N::class_element e = {};
			if (c1 == std::string::npos || !parse_u32(one.substr(0, c1), 0xFFFFFFFFu, e.class_id) ||
			    !parse_u32(one.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1), 0xFFFFFFFFu, e.nh) ||
			    (c2 != std::string::npos && !parse_u32(one.substr(c2 + 1), 0xFFFF, e.weight))) {
				err = "bad class element '" + one + "'";
				return false;
			}
			r.classes.push_back(e);
			return true;
		});
	}, nullptr },
	{ "mode", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(N) { r.mode = (uint16_t)a.n; return true; }, nullptr },
	{ "fwd-nexthop", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(N) { r.fwd_nh = a.n; return true; }, nullptr },
	{ "li-value", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(N) { r.li_value = a.n; return true; }, nullptr },
	// The same word: the LI kinds' value, any other kind's filter index.
	{ "filter", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(N) { r.li_value = a.n; return true; }, nullptr },
	{ "limd-src", RTS_ARG_ADDRESS, 0, RTS_SET(N) { r.limd_src = a.addr; r.limd_set = true; return true; }, nullptr },
	{ "limd-dst", RTS_ARG_ADDRESS, 0, RTS_SET(N) { r.limd_dst = a.addr; r.limd_set = true; return true; }, nullptr },
	{ "limd-sport", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(N) { r.limd_sport = (uint16_t)a.n; r.limd_set = true; return true; }, nullptr },
	{ "limd-dport", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(N) { r.limd_dport = (uint16_t)a.n; r.limd_set = true; return true; }, nullptr },
	{ "limd-ttl", RTS_ARG_NUMBER, 0xFF, RTS_SET(N) { r.limd_ttl = (uint8_t)a.n; r.limd_set = true; return true; }, nullptr },
	{ "limd-flags", RTS_ARG_NUMBER, 0xFF, RTS_SET(N) { r.limd_flags = (uint8_t)a.n; r.limd_set = true; return true; }, nullptr },
	{ "kflags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(N) { r.kflags = a.n; return true; }, nullptr },
	{ "le-seq", RTS_ARG_NUMBER, 0xFFFFFFFFu, nh_item<0x200000bu>, nullptr },
	{ "pip-gen", RTS_ARG_NUMBER, 0xFFFFFFFFu, nh_item<0x2000011u>, nullptr },
	{ "target-table", RTS_ARG_NUMBER, 0xFFFF, nh_item<0x2000013u>, nullptr },
	{ "pip-index", RTS_ARG_NUMBER, 0xFFFF, nh_item<0x2000010u>, nullptr },
	{ "le-addr", RTS_ARG_TEXT, 0, RTS_SET(N) {
		r.le_set = true;
		r.le_mac_set = parse_mac(a.text, r.le_mac);
		return r.le_mac_set || rts_parse_addr(a.text, false, r.le_addr);
	}, nullptr },
	{ "pfe-id", RTS_ARG_NUMBER, 0xFFFF, nh_item<0x2000015u>, nullptr },
	{ "agg-ifd", RTS_ARG_NUMBER, 0xFFFF, nh_item<0x2000016u>, nullptr },
	{ "bd-index", RTS_ARG_NUMBER, 0xFFFF, nh_item<0x2000017u>, nullptr },
	{ "subnh", RTS_ARG_NUMBER, 0xFFFFFFFFu, nh_item<0x2000007u>, nullptr },
	{ "req-flags", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(N) { r.req_flags = (uint16_t)a.n; return true; }, nullptr },
	{ "nh-flags", RTS_ARG_NUMBER, 0xFF, RTS_SET(N) { r.nh_flags = (uint8_t)a.n; r.nh_flags_set = true; return true; }, nullptr },
	{ "func", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(N) { r.func = (uint16_t)a.n; r.func_set = true; return true; }, nullptr },
	{ "family", RTS_ARG_TEXT, 0, RTS_SET(N) { return parse_family(a.text, q.af); }, nullptr },
	{ "ifl", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(N) { r.ifl_index = a.n; return true; }, nullptr },
	{ "gateway", RTS_ARG_ADDRESS, 0, RTS_SET(N) { r.gateway = a.addr; return true; }, nullptr },
	{ "ifaddr", RTS_ARG_ADDRESS, 0, RTS_SET(N) { r.ifaddr = a.addr; return true; }, nullptr },
	{ "rewrite", RTS_ARG_TEXT, 0, RTS_SET(N) { return parse_hex(a.text, r.rewrite); }, nullptr },
};

bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	N &r = rts_object<N>(q, rts_cmd_nexthop);
	return rts_parse_head(w, q, rts_cmd_nexthop, 0, true, err) && rts_parse_options(OPTIONS, w, 2, q, r, "nexthop", err) &&
	    rts_check_gateway(q, r.gateway, err);
}

// The mediation-device encapsulation of a LIMD request (one record).
bool fill_limd(const rts_request &q, const N &r, rnh_msg_rec &m, rts_arena &a)
{
	if (!r.limd_set)
		return true;
	auto *rec = a.make<rnh_limd_info_rec>();
	if (rec == nullptr)
		return false;
	memset(rec, 0, sizeof(*rec));
	rec->rlmi_src_port = r.limd_sport;
	rec->rlmi_dst_port = r.limd_dport;
	rec->rlmi_ttl = r.limd_ttl;
	rec->rlmi_flags = r.limd_flags;
	rec->rlmi_af = q.af;
	if (!fill_sockaddr(r.limd_src, rec->rlmi_src_addrs, a) || !fill_sockaddr(r.limd_dst, rec->rlmi_dst_addrs, a))
		return false;
	m.nh_info.sel = 13;
	m.nh_info.u.rnh_info_limd.members.ptr.set(rec);
	m.nh_info.u.rnh_info_limd.members.count = 1;
	m.nh_info_len = (uint32_t)sizeof(*rec);
	return true;
}

// The le information of an le request (one record): the value and the
// address.
bool fill_le(const rts_request &q, const N &r, rnh_msg_rec &m, rts_arena &a)
{
	if (!r.le_set)
		return true;
	auto *rec = a.make<rnh_le_info_rec>();
	if (rec == nullptr)
		return false;
	memset(rec, 0, sizeof(*rec));
	rec->rlei_value = r.li_value;
	if (r.le_mac_set) {
		// a short link-level address: its length, the family, the MAC
		uint8_t sa[8] = { sizeof(sa), SDL_FAMILY };
		memcpy(sa + 2, r.le_mac, 6);
		if (!fill_sockaddr_bytes(sa, sizeof(sa), rec->rlei_addrs, a))
			return false;
	} else if (!fill_sockaddr(r.le_addr, rec->rlei_addrs, a)) {
		return false;
	}
	m.nh_info.sel = 15;
	m.nh_info.u.rnh_info_le.members.ptr.set(rec);
	m.nh_info.u.rnh_info_le.members.count = 1;
	m.nh_info_len = (uint32_t)sizeof(*rec);
	return true;
}

// The member records of a unilist request (one 196-byte record each,
// found by index) and its next-hop flags item.
bool fill_list_members(const rts_request &q, const N &r, rnh_msg_rec &m, rts_arena &a)
{
	// A multicast composite beneath an indirect next hop: its function and
	// members ride as composite items.
	bool comp = r.func_set;
	uint32_t nitems = (r.nh_flags_set ? 1 : 0) + (uint32_t)r.nh_items.size() + (comp ? 2 : 0);
	if (nitems != 0) {
		auto *arr = static_cast<idl_ptr<rts_msg_info_rec> *>(a.alloc(nitems * (uint32_t)sizeof(idl_ptr<rts_msg_info_rec>)));
		if (arr == nullptr)
			return false;
		uint32_t n = 0;
		if (r.nh_flags_set) {
			auto *it = a.make<rts_msg_info_rec>();
			if (it == nullptr)
				return false;
			it->sel = 0x200000d;
			it->u.rnhtlv_nh_flags.flags = r.nh_flags;
			arr[n++].set(it);
		}
		for (const auto &x : r.nh_items) {
			auto *it = a.make<rts_msg_info_rec>();
			if (it == nullptr)
				return false;
			it->sel = x.first;
			if (x.first == 0x200000b)
				it->u.rnhtlv_nh_seq_no.seq_no = x.second;
			else if (x.first == 0x2000010)
				it->u.rnhtlv_pip_index.pip_index = (uint16_t)x.second;
			else if (x.first == 0x2000011)
				it->u.rnhtlv_pip_generation.pip_generation = x.second;
			else if (x.first == 0x2000013)
				it->u.rnhtlv_target_tbl_index.table_id = (uint16_t)x.second;
			else if (x.first == 0x2000015)
				it->u.rnhtlv_pfe_id.pfe_id = (uint16_t)x.second;
			else if (x.first == 0x2000016)
				it->u.rnhtlv_ifd_index.ifd_index = (uint16_t)x.second;
			else
				it->u.rnhtlv_bd_index.bd_index = (uint16_t)x.second;
			arr[n++].set(it);
		}
		if (comp) {
			auto *f = a.make<rts_msg_info_rec>();
			auto *l = a.make<rts_msg_info_rec>();
			uint32_t count = (uint32_t)r.members.size();
			auto *ids = static_cast<idx_rec *>(a.alloc((count ? count : 1) * (uint32_t)sizeof(idx_rec)));
			if (f == nullptr || l == nullptr || ids == nullptr)
				return false;
			f->sel = 0x4000002;
			f->u.nh_comp_func.func = r.func;
			l->sel = 0x4000001;
			for (uint32_t i = 0; i < count; i++)
				ids[i].index = r.members[i];
			l->u.nh_comp_nh_list_idl.nh_ids.ptr.set(ids);
			l->u.nh_comp_nh_list_idl.nh_ids.count = count;
			arr[n++].set(f);
			arr[n++].set(l);
		}
		m.hdr.info.ptr.set(arr);
		m.hdr.info.count = n;
	}
	if (comp)
		return true;
	if (!r.ifls.empty()) {
		uint32_t n = (uint32_t)r.ifls.size();
		auto *units = static_cast<ifl_idx_rec *>(a.alloc(n * (uint32_t)sizeof(ifl_idx_rec)));
		if (units == nullptr)
			return false;
		for (uint32_t i = 0; i < n; i++)
			units[i].index = r.ifls[i];
		m.nh_info.sel = 1;
		m.nh_info.u.rnh_info_iflist.ifl_indexes.ptr.set(units);
		m.nh_info.u.rnh_info_iflist.ifl_indexes.count = n;
		m.nh_info_len = r.elem_len ? r.elem_len : n * 4;
		return true;
	}
	if (r.fwd_nh != 0) {
		auto *l = a.make<nh_idx_list_info_rec>();
		auto *id = a.make<nh_idx_rec>();
		if (l == nullptr || id == nullptr)
			return false;
		id->index = r.fwd_nh;
		l->nh_indexes.ptr.set(id);
		l->nh_indexes.count = 1;
		m.nh_info.sel = 10;
		m.nh_info.u.nh_idx_list_info.set(l);
		m.nh_info_len = 4;
		return true;
	}
	if (!r.classes.empty()) {
		uint32_t n = (uint32_t)r.classes.size();
		auto *recs = static_cast<rnhidxd_info_rec *>(a.alloc(n * (uint32_t)sizeof(rnhidxd_info_rec)));
		if (recs == nullptr)
			return false;
		for (uint32_t i = 0; i < n; i++) {
			memset(&recs[i], 0, sizeof(recs[i]));
			recs[i].rnhxi_len = (uint16_t)sizeof(rnhidxd_info_rec);
			recs[i].rnhxi_nh_type = 2;
			recs[i].rnhxi_nh_index.index = r.classes[i].nh;
			recs[i].rnhxi_index.index = r.classes[i].class_id;
			recs[i].rnhxi_idx_type = r.mode;
			recs[i].rnhxi_weight = (uint16_t)r.classes[i].weight;
		}
		m.nh_info.sel = 4;
		m.nh_info.u.rnh_info_idxd.members.ptr.set(recs);
		m.nh_info.u.rnh_info_idxd.members.count = n;
		m.nh_info_len = n * (uint32_t)sizeof(rnhidxd_info_rec);
		return true;
	}
	if (q.nh_type == 22) {
		// A service: the description as bytes.
		auto *in = static_cast<rnh_service_info *>(a.alloc(sizeof(rnh_service_info)));
		if (in == nullptr)
			return false;
		memset(in, 0, sizeof(*in));
		in->cookie = r.cookie;
		for (size_t i = 0; i < r.service_members.size() && i < RNH_SERVICE_MAX; i++) {
			in->ifl[i] = r.service_members[i].ifl;
			in->nh[i] = r.service_members[i].nh;
		}
		in->count = (uint8_t)r.service_members.size();
		in->type = r.service_type;
		strncpy(in->name, r.sample_name.c_str(), sizeof(in->name) - 1);
		m.nh_info.sel = 5;
		m.nh_info.u.rnh_info_generic.data.ptr.set(reinterpret_cast<uint8_t *>(in));
		m.nh_info.u.rnh_info_generic.data.len = sizeof(*in);
		m.nh_info_len = r.elem_len ? r.elem_len : (uint32_t)sizeof(*in);
		return true;
	}
	if (q.nh_type == 20) {
		// A sample: one 144-byte element per member, named by index.
		uint32_t n = (uint32_t)r.members.size();
		auto *recs = static_cast<rnh_sample_list_info_rec *>(a.alloc((n ? n : 1) * (uint32_t)sizeof(rnh_sample_list_info_rec)));
		if (recs == nullptr)
			return false;
		for (uint32_t i = 0; i < n; i++) {
			memset(&recs[i], 0, sizeof(recs[i]));
			recs[i].rsli_len = r.elem_len ? r.elem_len : (uint16_t)sizeof(rnh_sample_list_info_rec);
			recs[i].rsli_nh_index.index = r.members[i];
		}
		if (n != 0) {
			m.nh_info.sel = 11;
			m.nh_info.u.rnh_info_sample.members.ptr.set(recs);
			m.nh_info.u.rnh_info_sample.members.count = n;
			m.nh_info_len = n * (uint32_t)sizeof(rnh_sample_list_info_rec);
		}
		uint32_t len = (uint32_t)(r.sample_name.size() + 4) & ~3u;   // with its zero
		if (!r.sample_name.empty()) {
			auto *p = static_cast<uint8_t *>(a.alloc(len));
			if (p == nullptr)
				return false;
			memset(p, 0, len);
			memcpy(p, r.sample_name.data(), r.sample_name.size());
			m.sample_data.ptr.set(p);
			m.sample_data.len = len;
		}
		return true;
	}
	if (r.members.empty())
		return true;
	uint32_t n = (uint32_t)r.members.size();
	auto *recs = static_cast<rnhlist_info_rec *>(a.alloc(n * (uint32_t)sizeof(rnhlist_info_rec)));
	if (recs == nullptr)
		return false;
	for (uint32_t i = 0; i < n; i++) {
		memset(&recs[i], 0, sizeof(recs[i]));
		recs[i].rnhi_len = (uint16_t)sizeof(rnhlist_info_rec);
		recs[i].rnhi_nh_type = 2;
		recs[i].rnhi_nh_index.index = r.members[i];
		recs[i].rnhi_weight = r.weights[i];
		recs[i].rnhi_uflags = r.member_flags[i];
	}
	m.nh_info.sel = 3;
	m.nh_info.u.rnh_info_unilist.members.ptr.set(recs);
	m.nh_info.u.rnh_info_unilist.members.count = n;
	m.nh_info_len = n * (uint32_t)sizeof(rnhlist_info_rec);
	return true;
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const N &r = std::get<N>(q.obj);
	bool ok = true;
	auto *m = new_member<rnh_msg_rec>(q, a, tlv_rtti_sizeof_rnh_msg_0, member);
	if (m == nullptr)
		return false;
	m->nh_index.index = r.nh_index;
	m->ifl_index.index = r.ifl_index;
	m->af = q.af;
	m->nh_type = q.nh_type;
	m->table_id = r.table;
	m->fwd_nh_type = r.fwd_type;
	m->kflags = r.kflags;
	m->uflags = r.uflags;
	m->nh_aux = r.li_value;
	m->nh_flags = r.req_flags;
	m->lr_id = 255;
	ok = fill_sockaddr(r.gateway, m->gw_addrs, a) && fill_list_members(q, r, *m, a) && fill_limd(q, r, *m, a) &&
	    fill_le(q, r, *m, a) && add_ifaddr_item(r.ifaddr, 0x0200000e, m->hdr, a) && fill_bytes(r.rewrite, m->rewrite, a);
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const rnh_msg_rec *>(member);
	f.num("index", m->nh_index.index);
	f.named_value("nh-type", RTS_NH_TYPES, m->nh_type);
	f.named_value("family", RTS_FAMILIES, m->af);
	f.num("ifl", m->ifl_index.index);
	if (m->gw_addrs.count && m->gw_addrs.ptr)
		f.str("gateway", sockaddr_text(m->gw_addrs.ptr.get()[0]));
	if (m->table_id != 0)
		f.num("table", m->table_id);
	if (m->uflags & 0x400000)
		f.hex("uflags", m->uflags);
	if (m->kflags != 0)
		f.hex("kflags", m->kflags);
	if (m->nh_flags != 0)
		f.hex("nh-flags", m->nh_flags);
	if (m->rewrite.len != 0 && m->rewrite.ptr)
		f.str("rewrite", bytes_hex(m->rewrite));
	// A localized next hop's engine, aggregated device or bridge domain.
	for (uint32_t i = 0; h != nullptr && i < h->info.count && h->info.ptr; i++) {
		const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
		if (it != nullptr && it->sel == 0x2000015)
			f.num("pfe-id", it->u.rnhtlv_pfe_id.pfe_id);
		else if (it != nullptr && it->sel == 0x2000016)
			f.num("agg-ifd", it->u.rnhtlv_ifd_index.ifd_index);
		else if (it != nullptr && it->sel == 0x2000017)
			f.num("bd-index", it->u.rnhtlv_bd_index.bd_index);
		else if (it != nullptr && it->sel == 0x2000013)
			f.num("target-table", it->u.rnhtlv_target_tbl_index.table_id);
		else if (it != nullptr && it->sel == 0x200000b)
			f.num("le-seq", it->u.rnhtlv_nh_seq_no.seq_no);
		else if (it != nullptr && it->sel == 0x2000010)
			f.num("pip-index", it->u.rnhtlv_pip_index.pip_index);
		else if (it != nullptr && it->sel == 0x2000011)
			f.num("pip-gen", it->u.rnhtlv_pip_generation.pip_generation);
	}
	// A container's children: LINK:CHILD:MEMBER-IFL of each link that has one.
	const idl_list<idx_rec> *cnh = nullptr, *cifl = nullptr;
	for (uint32_t i = 0; h != nullptr && i < h->info.count && h->info.ptr; i++) {
		const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
		if (it != nullptr && it->sel == 0x2000008)
			cnh = &it->u.rnhtlv_cont_cnh_indices.cnh_indexes;
		else if (it != nullptr && it->sel == 0x2000009)
			cifl = &it->u.rnhtlv_cont_cifl_indices.cifl_indexes;
	}
	if (cnh != nullptr && cnh->ptr) {
		std::string l;
		for (uint32_t i = 0; i < cnh->count; i++) {
			uint32_t c = cnh->ptr.get()[i].index;
			uint32_t u = cifl != nullptr && cifl->ptr && i < cifl->count ? cifl->ptr.get()[i].index : 0;
			if (c != 0)
				l += (l.empty() ? "" : ",") + std::to_string(i) + ":" + std::to_string(c) + ":" + std::to_string(u);
		}
		f.str("children", l);
	}
	if (m->nh_info.sel == 3 && m->nh_info.u.rnh_info_unilist.members.ptr) {
		// INDEX:WEIGHT:FLAGS of each member, as the request names them
		std::string l;
		const auto &ms = m->nh_info.u.rnh_info_unilist.members;
		for (uint32_t i = 0; i < ms.count; i++) {
			const rnhlist_info_rec &e = ms.ptr.get()[i];
			l += (i ? "," : "") + std::to_string(e.rnhi_nh_index.index) + ":" + std::to_string(e.rnhi_weight) +
			    ":" + std::to_string(e.rnhi_uflags);
		}
		f.str("members", l);
	}
	if (m->nh_info.sel == 11 && m->nh_info.u.rnh_info_sample.members.ptr) {
		std::string l;
		const auto &ms = m->nh_info.u.rnh_info_sample.members;
		for (uint32_t i = 0; i < ms.count; i++)
			l += (i ? "," : "") + std::to_string(ms.ptr.get()[i].rsli_nh_index.index);
		f.str("members", l);
	}
	if (m->nh_info.sel == 5 && m->nh_info.u.rnh_info_generic.data.len >= sizeof(rnh_service_info) &&
	    m->nh_info.u.rnh_info_generic.data.ptr) {
		// IFL:INDEX of each member, the name and the cookie
		rnh_service_info in;
		memcpy(&in, m->nh_info.u.rnh_info_generic.data.ptr.get(), sizeof(in));
		std::string l;
		for (uint32_t i = 0; i < in.count && i < RNH_SERVICE_MAX; i++)
			l += (i ? "," : "") + std::to_string(in.ifl[i]) + ":" + std::to_string(in.nh[i]);
		f.str("service-members", l);
		f.str("name", std::string(in.name, strnlen(in.name, sizeof(in.name))));
		f.num("cookie", in.cookie);
		f.num("list", in.list_index);
	}
	if (m->sample_data.len && m->sample_data.ptr)
		f.str("name", std::string((const char *)m->sample_data.ptr.get(),
				  strnlen((const char *)m->sample_data.ptr.get(), m->sample_data.len)));
	if (m->nh_type >= 28 && m->nh_type <= 30 && m->nh_info.sel != 13)
		f.num("li-value", m->nh_aux);
	else if (m->nh_aux != 0 && m->nh_type < 28)
		f.num("filter", m->nh_aux);
	if (m->nh_info.sel == 15 && m->nh_info.u.rnh_info_le.members.ptr) {
		const rnh_le_info_rec &e = m->nh_info.u.rnh_info_le.members.ptr.get()[0];
		f.num("li-value", e.rlei_value);
		if (e.rlei_addrs.count && e.rlei_addrs.ptr)
			f.str("le-addr", sockaddr_text(e.rlei_addrs.ptr.get()[0]));
	}
	if (m->nh_info.sel == 13 && m->nh_info.u.rnh_info_limd.members.ptr) {
		const rnh_limd_info_rec &e = m->nh_info.u.rnh_info_limd.members.ptr.get()[0];
		if (e.rlmi_src_addrs.count && e.rlmi_src_addrs.ptr)
			f.str("limd-src", sockaddr_text(e.rlmi_src_addrs.ptr.get()[0]));
		if (e.rlmi_dst_addrs.count && e.rlmi_dst_addrs.ptr)
			f.str("limd-dst", sockaddr_text(e.rlmi_dst_addrs.ptr.get()[0]));
		f.num("limd-sport", e.rlmi_src_port);
		f.num("limd-dport", e.rlmi_dst_port);
		f.num("limd-ttl", e.rlmi_ttl);
		f.num("limd-flags", e.rlmi_flags);
	}
}

} // namespace

const rts_command rts_cmd_nexthop = { "nexthop", RTS_TYPE_RNH, 109, parse, build, format };

bool rts_nexthop_next(const rts_decoded *after, rts_request &q)
{
	const rts_nexthop_req *prev = std::get_if<rts_nexthop_req>(&q.obj);
	const uint32_t was = prev != nullptr ? prev->nh_index : 0;
	q = rts_request();
	rts_nexthop_req &r = rts_object<rts_nexthop_req>(q, rts_cmd_nexthop);
	q.op = RTM_GETNEXT;
	r.kflags = 0x400;   // composite next hops too
	if (after == nullptr)
		return true;
	if (after->type != RTS_TYPE_RNH || after->member == nullptr)
		return false;
	r.nh_index = static_cast<const rnh_msg_rec *>(after->member)->nh_index.index;
	return r.nh_index > was;
}
