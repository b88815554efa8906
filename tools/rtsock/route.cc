// Routes: "route OP PREFIX ..." as a route message (its next hop by index,
// kind or gateway, a neighbour's link-level address, its data, class of
// service, label request and OAM session), and a route message as a line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstdio>
#include <cstring>

namespace {

using R = rts_route_req;

// OP:LABEL[@TTLACTION],... (OP 1 to 13, at most 32 labels, innermost
// first) into the request's label request.
bool parse_labels(const std::string &s, R &r)
{
	size_t colon = s.find(':');
	uint32_t op;
	if (!parse_u32(s.substr(0, colon), 13, op) || op == 0)
		return false;
	r.tag_op = (uint8_t)op;
	r.tag_labels.clear();
	r.tag_set = true;
	if (colon == std::string::npos)
		return true;
	for (size_t at = colon + 1; at <= s.size();) {
		size_t end = s.find(',', at);
		std::string one = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
		size_t ttl_at = one.find('@');
		uint32_t label, ttl = 0;
		if (!parse_u32(one.substr(0, ttl_at), 0xFFFFF, label) ||
		    (ttl_at != std::string::npos && !parse_u32(one.substr(ttl_at + 1), 7, ttl)) || r.tag_labels.size() == 32)
			return false;
		r.tag_labels.push_back({ label, ttl });
		if (end == std::string::npos)
			break;
		at = end + 1;
	}
	return true;
}

// TYPE:HEX[:LENGTH] into a TLV {type, length, value, padding to 4 bytes};
// raw: KIND:HEX as the bytes themselves.
bool parse_rt_data(const std::string &s, bool raw, R &r)
{
	size_t c = s.find(':');
	if (c == std::string::npos)
		return false;
	uint32_t type;
	if (!parse_u32(s.substr(0, c), 0xFFFF, type))
		return false;
	std::string rest = s.substr(c + 1);
	size_t c2 = rest.find(':');
	std::vector<uint8_t> v;
	if (!parse_hex(rest.substr(0, c2), v))
		return false;
	r.rt_data_set = true;
	if (raw) {
		if (type == 0)
			return false;
		r.rt_data_kind = (uint16_t)type;
		r.rt_data = v;
		return true;
	}
	uint32_t len = (uint32_t)v.size();
	if (c2 != std::string::npos && !parse_u32(rest.substr(c2 + 1), 0xFFFF, len))
		return false;
	r.rt_data = { (uint8_t)(type >> 8), (uint8_t)type, (uint8_t)(len >> 8), (uint8_t)len };
	r.rt_data.insert(r.rt_data.end(), v.begin(), v.end());
	while (r.rt_data.size() % 4 != 0)
		r.rt_data.push_back(0);
	return true;
}

const rts_option<R> OPTIONS[] = {
	{ "table", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(R) { r.table = (uint16_t)a.n; return true; }, nullptr },
	{ "dlci", RTS_ARG_TEXT, 0, RTS_SET(R) {
		return parse_hex(a.text, r.dlci) && r.dlci.size() >= 1 && r.dlci.size() <= 8;
	}, "the address bytes in hex" },
	{ "nh-type", RTS_ARG_TEXT, 0, RTS_SET(R) {
		q.nh_type_set = true;
		if (lookup_or_number(RTS_NH_TYPES, a.text, q.nh_type))
			return true;
		err = "bad next-hop type '" + a.text + "'";
		return false;
	}, nullptr },
	{ "gateway", RTS_ARG_ADDRESS, 0, RTS_SET(R) { r.gateway = a.addr; return true; }, nullptr },
	{ "ifaddr", RTS_ARG_ADDRESS, 0, RTS_SET(R) { r.ifaddr = a.addr; return true; }, nullptr },
	{ "nexthop", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(R) { r.nh_index = a.n; return true; }, nullptr },
	{ "iflist-nh", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(R) { r.iflist_nh = a.n; return true; }, nullptr },
	{ "third-nh", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(R) { r.third_nh = a.n; return true; }, nullptr },
	{ "reexpand", RTS_ARG_TEXT, 0, RTS_SET(R) {
		// UNIT:NEXTHOP,... (or - for none)
		r.reexpand_set = true;
		return a.text == "-" || rts_parse_unit_pairs(a.text, "pair", r.reexpand, err);
	}, nullptr },
	{ "ifl", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(R) { r.ifl_index = a.n; return true; }, nullptr },
	{ "nh-flags", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(R) { r.nh_flags = (uint16_t)a.n; return true; }, nullptr },
	{ "lladdr", RTS_ARG_TEXT, 0, RTS_SET(R) { return r.lladdr_set = parse_mac(a.text, r.lladdr); }, nullptr },
	// an ISO neighbour's MAC as the link-level address (family 13) ES-IS names it by
	{ "snpa", RTS_ARG_TEXT, 0, RTS_SET(R) { return r.snpa_set = parse_mac(a.text, r.lladdr); }, "MAC" },
	{ "rt-flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(R) { r.flags = a.n; return true; }, nullptr },
	{ "rt-type", RTS_ARG_NUMBER, 0xFF, RTS_SET(R) { r.rt_type = (uint8_t)a.n; return true; }, nullptr },
	{ "owner", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(R) { r.rt_owner = a.n; return true; }, nullptr },
	{ "cos", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(R) { r.cos_selector = (uint16_t)a.n; r.cos_set = true; return true; }, nullptr },
	{ "labels", RTS_ARG_WORD, 0, RTS_SET(R) {
		// OP:LABEL[@TTLACTION],...: the label request of the route's next hop
		return a.given && parse_labels(a.text, r);
	}, nullptr },
	{ "label-mtu", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(R) { r.tag_mtu = a.n; return true; }, nullptr },
	{ "cos-index", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(R) { r.cos_index = (uint16_t)a.n; r.cos_set = true; return true; }, nullptr },
	{ "cos-rewrite", RTS_ARG_WORD, 0, RTS_SET(R) {
		// KIND,POSITION,CODE; out-of-range kinds and positions go as
		// given, for the kernel to refuse
		std::vector<uint32_t> w;
		r.cos_set = true;
		if (!a.given || !parse_list(a.text, 3, w) || w.size() != 3 || w[0] > 0xFFFF || w[1] > 0xFF || w[2] > 0xFF)
			return false;
		r.cos_rewrites.push_back({ w[0], w[1], w[2] });
		return true;
	}, nullptr },
	// data TYPE:HEX[:LENGTH] a TLV (LENGTH: what its length word says);
	// data-raw KIND:HEX a raw block of that kind
	{ "data", RTS_ARG_WORD, 0, RTS_SET(R) { return a.given && parse_rt_data(a.text, false, r); }, nullptr },
	{ "data-raw", RTS_ARG_WORD, 0, RTS_SET(R) { return a.given && parse_rt_data(a.text, true, r); }, nullptr },
	{ "oam-sid", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(R) { r.oam_sid = a.n; r.oam_sid_set = true; return true; }, nullptr },
	{ "oam-key", RTS_ARG_TEXT, 0, RTS_SET(R) { r.oam_key = a.text; r.oam_key_set = true; return true; }, nullptr },
	// a get of that very prefix, not a lookup
	{ "exact", RTS_ARG_NONE, 0, RTS_SET(R) { return true; }, nullptr },
};

// route get ADDRESS looks the address up: the table and nothing else.
const rts_option<R> LOOKUP_OPTIONS[] = {
	{ "table", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(R) { r.table = (uint16_t)a.n; return true; }, nullptr },
};

// A get of an address without its length and without exact: the route
// that matches it longest, by a route-match request.
bool is_lookup(const std::vector<std::string> &w, const rts_request &q)
{
	if (q.op != RTM_GET || w[2].find('/') != std::string::npos)
		return false;
	for (size_t i = 3; i < w.size(); i++)
		if (w[i] == "exact")
			return false;
	return true;
}

bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	R &r = rts_object<R>(q, rts_cmd_route);
	if (!rts_parse_head(w, q, rts_cmd_route, 1, false, err))
		return false;
	if (is_lookup(w, q) && rts_parse_addr(w[2], false, r.dest)) {
		q.type = RTS_TYPE_RTM;
		q.af = r.dest.af;
		return rts_parse_options(LOOKUP_OPTIONS, w, 3, q, r, "a lookup (exact reads the host's own route)", err);
	}
	if (!rts_parse_addr(w[2], true, r.dest) && !parse_key(w[2], r.dest)) {
		err = "bad prefix '" + w[2] + "'";
		return false;
	}
	r.dest = network_of(r.dest);
	q.af = r.dest.af;
	if (!rts_parse_options(OPTIONS, w, 3, q, r, "route", err) || !rts_check_gateway(q, r.gateway, err))
		return false;
	if (r.rt_type == 0)
		r.rt_type = 1;   // a daemon's own route
	// A route's next hop is unicast unless told: the kernel then takes the
	// next hop a daemon names by its index, or finds the gateway's.
	if (!q.nh_type_set)
		q.nh_type = 2;
	return true;
}

// The items of a route request: the OAM session it names, by id or by key.
bool fill_route_items(const R &r, rts_hdr_rec &h, rts_arena &a)
{
	std::vector<rts_msg_info_rec *> items;
	if (r.oam_sid_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x5000008;
		it->u.rt_tlv_oam_session_id.sid = r.oam_sid;
		items.push_back(it);
	}
	if (r.oam_key_set) {
		auto *it = a.make<rts_msg_info_rec>();
		uint8_t *key = a.copy(r.oam_key.data(), (uint32_t)r.oam_key.size());
		if (it == nullptr || (key == nullptr && !r.oam_key.empty()))
			return false;
		it->sel = 0x500000c;
		it->u.rt_tlv_oam_key_id.key.ptr.set(key);
		it->u.rt_tlv_oam_key_id.key.len = (uint32_t)r.oam_key.size();
		items.push_back(it);
	}
	return attach_items(items, h, a);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const R &r = std::get<R>(q.obj);
	bool ok = true;
	auto *m = new_member<rt_msg_rec>(q, a, tlv_rtti_sizeof_rt_msg_0, member);
	if (m == nullptr)
		return false;
	m->table_id = r.table;
	m->af = q.af;
	m->rt_type = r.rt_type;
	m->rt_subkey.index = r.rt_owner;
	m->rt_flags = r.flags;
	m->nh_type = q.nh_type;
	m->nh_index.index = r.nh_index;
	m->iflist_nh_index.index = r.iflist_nh;
	m->alt_nh_index.index = r.third_nh;
	m->nh_flags = r.nh_flags;
	if (r.reexpand_set) {
		// A multicast composite route's re-expansion: units, then the
		// extra next hops to pair with their members.
		auto &x = m->nh_info.u.rnh_info_comp_mrt;
		size_t n = r.reexpand.size();
		auto *u = static_cast<nh_idx_rec *>(a.alloc((uint32_t)((n ? n : 1) * sizeof(nh_idx_rec))));
		auto *h = static_cast<nh_idx_rec *>(a.alloc((uint32_t)((n ? n : 1) * sizeof(nh_idx_rec))));
		if (u == nullptr || h == nullptr)
			return false;
		for (size_t i = 0; i < n; i++) {
			u[i].index = r.reexpand[i].ifl;
			h[i].index = r.reexpand[i].nh;
		}
		m->nh_info.sel = 12;
		m->nh_info_len = 16;
		x.nh_indexes.ptr.set(u);
		x.nh_indexes.count = (uint32_t)n;
		x.nh_indexes2.ptr.set(h);
		x.nh_indexes2.count = (uint32_t)n;
	}
	m->out_idx.index.index = r.ifl_index;
	if (r.rt_data_set) {
		m->attr_type = 9;
		m->attr_flags = r.rt_data_kind;
		ok = fill_bytes(r.rt_data, m->attr_data, a);
		if (!ok)
			return false;
	} else if (r.rt_data_key != 0) {
		m->attr_type = r.rt_data_key;
	}
	if (r.cos_set) {
		const uint32_t n = (uint32_t)r.cos_rewrites.size();
		auto *w = static_cast<rt_cos_uinfo_rewrites_rec *>(
		    a.alloc((n ? n : 1) * (uint32_t)sizeof(rt_cos_uinfo_rewrites_rec)));
		if (w == nullptr)
			return false;
		for (uint32_t i = 0; i < n; i++) {
			w[i].rewrite_kind = (uint16_t)r.cos_rewrites[i][0];
			w[i].rewrite_slot = (uint8_t)r.cos_rewrites[i][1];
			w[i].rewrite_value = (uint8_t)r.cos_rewrites[i][2];
		}
		m->cos_info.version = 1;
		m->cos_info.cos_id = r.cos_selector;
		m->cos_info.cos_aux = r.cos_index;
		if (n != 0) {
			m->cos_info.rewrites.ptr.set(w);
			m->cos_info.rewrites.count = n;
		}
	}
	if (r.tag_set) {
		auto *tp = static_cast<msg_tagp_rec *>(a.alloc((uint32_t)sizeof(msg_tagp_rec)));
		const uint32_t n = (uint32_t)r.tag_labels.size();
		auto *l = static_cast<msg_tag_label_rec *>(a.alloc((n ? n : 1) * (uint32_t)sizeof(msg_tag_label_rec)));
		if (tp == nullptr || l == nullptr)
			return false;
		for (uint32_t i = 0; i < n; i++) {
			msg_tag_label_set_label(&l[i], r.tag_labels[i][0]);
			msg_tag_label_set_label_ttl_action(&l[i], r.tag_labels[i][1]);
		}
		tp->tag.tagt_opcode = r.tag_op;
		tp->tag.tagt_mtu = r.tag_mtu;
		if (n != 0) {
			tp->tag.labels.ptr.set(l);
			tp->tag.labels.count = n;
		}
		m->tags.ptr.set(tp);
		m->tags.count = 1;
	}
	// a neighbour's route names its link-level address as the gateway
	ok = fill_prefix(r.dest, m->dest, a) &&
	    (r.snpa_set       ? fill_snpa(r.lladdr, m->gw_addrs, a)
		: r.lladdr_set ? fill_lladdr(r.lladdr, m->gw_addrs, a)
		: !r.dlci.empty() ? fill_dlci(r.dlci, m->gw_addrs, a)
				  : fill_sockaddr(r.gateway, m->gw_addrs, a)) &&
	    fill_route_items(r, m->hdr, a) && add_ifaddr_item(r.ifaddr, 0x05000003, m->hdr, a);
	if (r.ifaddr.set)
		m->has_info = 1;
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const rt_msg_rec *>(member);
	f.pos("dest", prefix_text(m->af, m->dest));
	f.num("table", m->table_id);
	f.num("rt-type", m->rt_type);
	f.num("nexthop", m->nh_index.index);
	f.named_value("nh-type", RTS_NH_TYPES, m->nh_type);
	if (m->iflist_nh_index.index != 0)
		f.num("iflist-nh", m->iflist_nh_index.index);
	if (m->gw_addrs.count && m->gw_addrs.ptr)
		f.str("gateway", sockaddr_text(m->gw_addrs.ptr.get()[0]));
	if (m->attr_type == 9 && m->attr_data.len != 0 && m->attr_data.ptr) {
		const uint8_t *p = m->attr_data.ptr.get();
		uint32_t n = m->attr_data.len;
		if (m->af == SYS_AF_DEVRT && m->attr_flags == 0 && rts_devrt_fields(p, n, f)) {
			// a device route's info, decoded
		} else if (m->attr_flags != 0) {
			f.str("data-raw", std::to_string(m->attr_flags) + ":" + bytes_hex(m->attr_data));
		} else if (n >= 4) {
			uint32_t len = (uint32_t)p[2] << 8 | p[3];
			idl_bytes v = m->attr_data;
			v.ptr.set(const_cast<uint8_t *>(p + 4));
			v.len = len <= n - 4 ? len : n - 4;
			char t[8];
			snprintf(t, sizeof(t), "0x%x", (unsigned)p[0] << 8 | p[1]);
			f.str("data", std::string(t) + ":" + bytes_hex(v));
		}
	}
	if (m->cos_info.version != 0) {
		f.num("cos", m->cos_info.cos_id);
		f.num("cos-index", m->cos_info.cos_aux);
		std::string w;
		const auto *e = m->cos_info.rewrites.ptr.get();
		for (uint32_t i = 0; e != nullptr && i < m->cos_info.rewrites.count; i++)
			w += (w.empty() ? "" : " ") + std::to_string(e[i].rewrite_kind) + "," +
			    std::to_string(e[i].rewrite_slot) + "," + std::to_string(e[i].rewrite_value);
		f.str("cos-rewrites", w.empty() ? "-" : w);
	}
	if (m->rt_subkey.index != 0)
		f.num("owner", m->rt_subkey.index);
}

// The route-match request of a lookup: the longest match, unfiltered
// (match kind 0).
bool build_match(const rts_request &q, rts_arena &a, void **member)
{
	const R &r = std::get<R>(q.obj);
	auto *m = new_member<rtm_msg_rec>(q, a, tlv_rtti_sizeof_rtm_msg_0, member);
	if (m == nullptr)
		return false;
	m->table_id = r.table;
	m->af = q.af;
	m->match_type = 0;
	return fill_prefix(r.dest, m->dest, a);
}

void format_match(const void *member, const rts_hdr_rec *, fields &f)
{
	auto *m = static_cast<const rtm_msg_rec *>(member);
	f.pos("dest", prefix_text(m->af, m->dest));
	f.num("table", m->table_id);
	f.num("match", m->match_type);
	if (m->rt_subkey.index != 0)
		f.num("owner", m->rt_subkey.index);
}

} // namespace

const rts_command rts_cmd_route = { "route", RTS_TYPE_RT, 104, parse, build, format };
// Sent by route get ADDRESS; the kernel answers with the route.
const rts_command rts_cmd_route_match = { "route-match", RTS_TYPE_RTM, 99, nullptr, build_match, format_match };

bool rts_route_next(uint8_t af, uint16_t table, const rts_decoded *after, rts_request &q)
{
	// The key asked after, to see that the walk goes on.
	const R *prev = std::get_if<R>(&q.obj);
	const rts_addr was = prev != nullptr ? prev->dest : rts_addr();
	const uint8_t was_type = prev != nullptr ? prev->rt_type : 0;
	const uint32_t was_owner = prev != nullptr ? prev->rt_owner : 0;
	const std::vector<uint8_t> was_data = prev != nullptr ? prev->rt_data : std::vector<uint8_t>();
	q = rts_request();
	R &r = rts_object<R>(q, rts_cmd_route);
	q.op = RTM_GETNEXT;
	q.af = af;
	q.nh_type = 2;
	q.nh_type_set = true;
	r.table = table;
	r.dest.af = af;
	r.dest.set = true;
	if (after == nullptr)
		return true;
	if (after->type != RTS_TYPE_RT || after->member == nullptr)
		return false;
	auto *m = static_cast<const rt_msg_rec *>(after->member);
	if (m->af != af || m->table_id != table || !rts_addr_of(af, m->dest, r.dest))
		return false;
	// The default route's key has no bytes: still a key.
	r.dest.set = true;
	r.rt_type = m->rt_type;
	r.rt_owner = m->rt_subkey.index;
	// A route that keeps data is ordered by the data's kind too: the next
	// request names it (a TLV's head, or a raw block of that kind).
	if (m->attr_type == 9 && m->attr_data.ptr && m->attr_data.len != 0) {
		const uint8_t *p = m->attr_data.ptr.get();
		r.rt_data_set = true;
		r.rt_data_kind = m->attr_flags;
		if (m->attr_flags != 0)
			r.rt_data = { 0 };
		else if (m->attr_data.len >= 4)
			r.rt_data = { p[0], p[1], 0, 0 };
		else
			r.rt_data_set = false;
	} else if (m->attr_type != 0) {
		r.rt_data_key = m->attr_type;
	}
	return r.rt_type != was_type || r.rt_owner != was_owner || r.dest.plen != was.plen ||
	    memcmp(r.dest.bytes, was.bytes, sizeof(was.bytes)) != 0 || r.rt_data != was_data;
}

bool rts_route_view_of(const rts_decoded &d, uint8_t af, rts_route_view &v)
{
	if (d.type != RTS_TYPE_RT || d.member == nullptr)
		return false;
	auto *m = static_cast<const rt_msg_rec *>(d.member);
	if (m->af != af)
		return false;
	v = rts_route_view();
	v.table = m->table_id;
	v.plen = m->dest.plen;
	v.key = m->dest.addr.ptr.get();
	v.key_len = v.key != nullptr ? m->dest.addr.len : 0;
	const uint8_t *p = m->attr_data.ptr.get();
	uint32_t n = p != nullptr && m->attr_type == 9 ? m->attr_data.len : 0;
	if (n != 0 && m->attr_flags != 0) {
		v.value = p;
		v.value_len = n;
	} else if (n >= 4) {
		uint32_t len = (uint32_t)p[2] << 8 | p[3];
		v.value = p + 4;
		v.value_len = len <= n - 4 ? len : n - 4;
	}
	return true;
}

bool rts_route_within(const rts_decoded &d, const rts_addr &prefix)
{
	if (d.type != RTS_TYPE_RT || d.member == nullptr)
		return false;
	auto *m = static_cast<const rt_msg_rec *>(d.member);
	const uint8_t *b = m->dest.addr.ptr.get();
	if (m->af != prefix.af || m->dest.plen < prefix.plen || b == nullptr || m->dest.addr.len * 8u < prefix.plen)
		return false;
	for (uint32_t bit = 0; bit < prefix.plen; bit++)
		if (((b[bit / 8] ^ prefix.bytes[bit / 8]) & (0x80 >> bit % 8)) != 0)
			return false;
	return true;
}
