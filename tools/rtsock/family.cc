// Families: "family OP DEVICE UNIT FAMILY ..." as an interface family
// message and its items (an unnumbered family's donor, a VPLS family's
// settings and pseudowires, a bridge family's switching options, a bundle
// member's bundle), and a family message as a line.
#include "schema/dfw_blob.h"
#include "schema/sdl_info.h"
#include "tools/rtsock/rtsock_cmd.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using F = rts_family_req;

// The option codes a request's filter record carries.
bool filter_code_known(uint32_t code)
{
	static const uint32_t codes[] = { 1, 2, 3, 6, 7, 8, 9, 11, 12, 13, 129, 130, 131, 139, 141 };
	return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

const rts_option<F> OPTIONS[] = {
	// taken, as of every interface request, but a family names its unit otherwise
	{ "index", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(F) { return true; }, nullptr },
	{ "pointchange", RTS_ARG_NONE, 0, RTS_SET(F) { r.pointchange = true; return true; }, nullptr },
	{ "arp-any", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(F) { r.arp_any = a.n; r.arp_any_set = true; return true; }, nullptr },
	{ "flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(F) { r.flags = a.n; return true; }, nullptr },
	{ "flags-hi", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(F) { r.flags_hi = a.n; return true; }, nullptr },
	{ "mtu", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(F) { r.mtu = a.n; return true; }, nullptr },
	{ "table", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(F) { r.table = (uint16_t)a.n; return true; }, nullptr },
	{ "bundle", RTS_ARG_TEXT, 0, RTS_SET(F) {
		r.bundle = a.text;
		return !r.bundle.empty() && r.bundle.size() <= 18;
	}, "at most 18 characters" },
	// a multilink link's bundle: the bundle unit, or an MFR bundle device
	{ "mlbundle", RTS_ARG_TEXT, 0, RTS_SET(F) {
		r.mlbundle = a.text;
		return !r.mlbundle.empty() && r.mlbundle.size() <= 30;
	}, "at most 30 characters" },
	{ "mlrecord", RTS_ARG_NUMBER, 255, RTS_SET(F) { r.mlrecord = (int)a.n; return true; }, nullptr },
	{ "tcc", RTS_ARG_TEXT, 0, RTS_SET(F) {
		std::vector<std::string> ps = comma_parts(a.text);
		in_addr n{}, x{};
		if ((ps.size() != 2 && ps.size() != 3) || inet_pton(AF_INET, ps[0].c_str(), &n) != 1 ||
		    inet_pton(AF_INET, ps[1].c_str(), &x) != 1)
			return false;
		r.tcc_neighbour = n.s_addr;
		r.tcc_proxy = x.s_addr;
		unsigned b[6];
		char tail;
		if (ps.size() == 3) {
			if (sscanf(ps[2].c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
				return false;
			for (int i = 0; i < 6; i++) {
				if (b[i] > 0xff)
					return false;
				r.tcc_mac[i] = (uint8_t)b[i];
			}
		}
		r.tcc_set = true;
		return true;
	}, "NEIGHBOUR,PROXY[,MAC]" },
	{ "lp-role", RTS_ARG_NUMBER, 0xFF, RTS_SET(F) { r.lp_role = (uint8_t)a.n; return true; }, nullptr },
	{ "lp-subgroup", RTS_ARG_TEXT, 0, RTS_SET(F) {
		size_t colon = a.text.find(':');
		uint32_t w = 0;
		r.lp_subgroup = a.text.substr(0, colon);
		if (colon != std::string::npos && !parse_u32(a.text.substr(colon + 1), 0xFFFF, w))
			return false;
		r.lp_weight = (uint16_t)w;
		return !r.lp_subgroup.empty() && r.lp_subgroup.size() <= 64;
	}, "NAME[:WEIGHT], a name of at most 64 characters" },
	{ "donor", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(F) { r.donor = a.n; return true; }, nullptr },
	{ "donor-addr", RTS_ARG_PREFIX, 0, RTS_SET(F) { r.donor_addr = a.addr; return true; }, nullptr },
	{ "item", RTS_ARG_TEXT, 0, RTS_SET(F) {
		size_t eq = a.text.find('=');
		uint32_t t = 0, iv = 0;
		if (eq == std::string::npos || !parse_u32(a.text.substr(0, eq), 0xFFFFFF, t) ||
		    !parse_u32(a.text.substr(eq + 1), 0xFFFFFFFFu, iv))
			return false;
		r.fam_items.emplace_back(t, iv);
		return true;
	}, "TYPE=VALUE" },
	{ "ppp", RTS_ARG_TEXT, 0, RTS_SET(F) {
		// ncp,SELECTOR,STATE | iffflags,MASK,VALUE | addpeer,LOCAL,REMOTE | delpeer,LOCAL,REMOTE
		std::vector<std::string> ps = comma_parts(a.text);
		if (ps.size() != 3 || r.ppp.size() >= 16)
			return false;
		rts_unit_req::ppp_entry e = {};
		auto addr = [](const std::string &t, uint32_t &out) {
			in_addr ia{};
			if (inet_pton(AF_INET, t.c_str(), &ia) != 1)
				return false;
			out = ntohl(ia.s_addr);
			return true;
		};
		if (ps[0] == "ncp") {
			if (!parse_u32(ps[1], 12, e.sel) || e.sel < 8)
				return false;
			if (!parse_u32(ps[2], 0xFF, e.a))
				return false;
		} else if (ps[0] == "iffflags") {
			e.sel = 13;
			if (!parse_u32(ps[1], 0xFFFFFFFFu, e.a) || !parse_u32(ps[2], 0xFFFFFFFFu, e.b))
				return false;
		} else if (ps[0] == "addpeer" || ps[0] == "delpeer") {
			e.sel = ps[0] == "addpeer" ? 14 : 15;
			if (!addr(ps[1], e.a) || !addr(ps[2], e.b))
				return false;
		} else {
			return false;
		}
		r.ppp.push_back(e);
		return true;
	}, "ncp,SELECTOR,STATE iffflags,MASK,VALUE addpeer,LOCAL,REMOTE delpeer,LOCAL,REMOTE, repeated" },
	{ "filter", RTS_ARG_TEXT, 0, RTS_SET(F) {
		size_t eq = a.text.find('=');
		uint32_t code = 0, v = 0;
		if (eq == std::string::npos || !parse_u32(a.text.substr(0, eq), 0xFF, code) ||
		    !parse_u32(a.text.substr(eq + 1), 0xFFFFFFFFu, v) || !filter_code_known(code))
			return false;
		r.filters.emplace_back(code, v);
		return true;
	}, "CODE=VALUE" },
	{ "apply", RTS_ARG_WORD, 0, RTS_SET(F) {
		// the filter-apply blob's two index lists, "-" for an empty one
		const std::string &sv = a.text;
		size_t slash = sv.find('/');
		const std::string in = sv.substr(0, slash), out = slash == std::string::npos ? "-" : sv.substr(slash + 1);
		r.apply_set = true;
		return a.given && (in == "-" || parse_list(in, 1024, r.apply_in)) &&
		    (out == "-" || parse_list(out, 1024, r.apply_out));
	}, "IN,...[/OUT,...]" },
	{ "esw", RTS_ARG_WORD, 0, RTS_SET(F) {
		// SELECTOR:WORD0[:WORD1],... (selector 0: the TPID in the
		// first word's low half; 1: the flag words, bit 0 learning off)
		const std::string &sv = a.text;
		bool ok = a.given;
		r.esw_set = true;
		for (size_t pos = 0; ok && pos <= sv.size();) {
			size_t end = sv.find(',', pos);
			std::string one = sv.substr(pos, end == std::string::npos ? end : end - pos);
			std::vector<uint32_t> w;
			std::replace(one.begin(), one.end(), ':', ',');
			ok = !one.empty() && parse_list(one, 3, w) && w.size() >= 2;
			if (ok)
				r.esw_options.push_back({ w[0], w[1], w.size() > 2 ? w[2] : 0 });
			if (end == std::string::npos)
				break;
			pos = end + 1;
		}
		return ok;
	}, "SELECTOR:WORD0[:WORD1],..." },
	{ "pw", RTS_ARG_WORD, 0, RTS_SET(F) {
		const std::string &sv = a.text;
		bool ok = a.given;
		std::array<uint32_t, 8> e{};
		size_t pos = 0;
		for (size_t f = 0; ok && f < e.size(); f++) {
			size_t end = f + 1 < e.size() ? sv.find(',', pos) : sv.size();
			if (end == std::string::npos)
				return false;
			const std::string part = sv.substr(pos, end - pos);
			if (f == 2 || f == 3) {
				in_addr ia{};
				ok = inet_pton(AF_INET, part.c_str(), &ia) == 1;
				memcpy(&e[f], &ia, sizeof(ia));
			} else {
				ok = parse_u32(part, f == 7 ? 0xFFu : 0xFFFFFFFFu, e[f]);
			}
			pos = end + 1;
		}
		if (ok)
			r.pw_entries.push_back(e);
		return ok;
	}, "IFL,VC,REMOTE,LOCAL,LA,PA,OPER,ACTION" },
};

bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	F &r = rts_object<F>(q, rts_cmd_family);
	return rts_parse_head(w, q, rts_cmd_family, 3, false, err) && rts_parse_ifname(w, 3, q, r.device, r.unit, err) &&
	    rts_parse_options(OPTIONS, w, 5, q, r, "family", err) && rts_check_device_name(r.device, err);
}

// A bundle member's link-level record: no name part, the bundle options
// (the bundle unit's name and its length first) after the 12-byte header,
// the LACP port options at byte 100. A container member's (family 59)
// is of the container-link type.
bool fill_bundle(const F &r, uint8_t af, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	constexpr uint32_t len = 12 + 88 + 92;
	uint8_t *sa = new_lladdr(len, af == 59 ? 131 : 161 /* 802.3ad link aggregate */, 0, l, ar);
	if (sa == nullptr)
		return false;
	sa[9] = 0;
	uint8_t *o = sa + 12;
	memcpy(o, r.bundle.data(), r.bundle.size());
	o[18] = (uint8_t)r.bundle.size();
	// Link protection: role (a container member: 1 active), subgroup, its set
	// byte, the weight (host order).
	o[19] = r.lp_role;
	memcpy(o + 20, r.lp_subgroup.data(), r.lp_subgroup.size());
	o[85] = r.lp_subgroup.empty() ? 0 : 1;
	memcpy(o + 86, &r.lp_weight, sizeof(r.lp_weight));
	return true;
}

// A multilink link's record: type 108, the multilink option (the bundle
// unit's name and its length first) after the 12-byte header; its length
// byte may be set apart from its size, as a daemon's mistake would.
bool fill_mlbundle(const F &r, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	mlopt_rec o = {};
	memcpy(o.bundle_name, r.mlbundle.data(), r.mlbundle.size());
	o.bundle_name_len = (uint8_t)r.mlbundle.size();
	const uint32_t len = SDL_HDRLEN + (uint32_t)sizeof(o);
	uint8_t *sa = new_lladdr(len, 108 /* multilink */, 0, l, ar);
	if (sa == nullptr)
		return false;
	memcpy(sa + SDL_HDRLEN, &o, sizeof(o));
	if (r.mlrecord >= 0)
		sa[0] = (uint8_t)r.mlrecord;
	return true;
}

// A translational cross-connect's record: the addresses and the MAC
// after the 12-byte header, as the kernel's link-level information.
bool fill_tcc(const F &r, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	tcc_ether_info_rec t = {};
	t.remote.s_addr = r.tcc_neighbour;
	t.local.s_addr = r.tcc_proxy;
	memcpy(t.remote_mac, r.tcc_mac, sizeof(t.remote_mac));
	uint8_t *sa = new_lladdr(SDL_HDRLEN + (uint32_t)sizeof(t), 6 /* Ethernet */, 0, l, ar);
	if (sa == nullptr)
		return false;
	memcpy(sa + SDL_HDRLEN, &t, sizeof(t));
	return true;
}

// Bytes of a family's scalar item (a VPLS setting, the MPLS family's
// maximum labels: its record is that one value), 0
// for a type the tool does not know: such an item goes out empty.
uint32_t fam_item_width(uint32_t type)
{
	switch (type) {
	case 163: case 164: case 193: case 194: case 209: case 216: case 244: case 286: case 293: case 315: case 316:
	case 323: case 365:
		return 1;
	case 162: case 165: case 166: case 208: case 224:
		return 2;
	case 161: case 223: case 351: case 406:
		return 4;
	default:
		return 0;
	}
}

// The items of a family request: an unnumbered family's donor (183) and
// its ARP word (195), and the VPLS settings given.
bool fill_family_items(const F &r, rts_hdr_rec &h, rts_arena &a)
{
	std::vector<rts_msg_info_rec *> items;
	for (const auto &[type, value] : r.fam_items) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = type;
		uint32_t v = value;
		// host order, the value the first field of the member record
		memcpy(&it->u, &v, fam_item_width(type));
		items.push_back(it);
	}
	if (!r.ppp.empty()) {
		auto *it = a.make<rts_msg_info_rec>();
		auto *slots = static_cast<idl_ptr<uppp_config_info_rec> *>(
		    a.alloc((uint32_t)(r.ppp.size() * sizeof(idl_ptr<uppp_config_info_rec>))));
		if (it == nullptr || slots == nullptr)
			return false;
		for (size_t i = 0; i < r.ppp.size(); i++) {
			auto *e = a.make<uppp_config_info_rec>();
			if (e == nullptr || !slots[i].set(e))
				return false;
			const rts_unit_req::ppp_entry &p = r.ppp[i];
			e->sel = p.sel;
			if (p.sel <= 12) {
				e->u.uppp_ncp_state.ncp_state = (uint8_t)p.a;
			} else if (p.sel == 13) {
				e->u.uppp_iff_flags.flags_mask = p.a;
				e->u.uppp_iff_flags.flags_value = p.b;
			} else {
				e->u.uppp_iff_ifa_info.local_addr = p.a;
				e->u.uppp_iff_ifa_info.remote_addr = p.b;
			}
		}
		it->sel = 0x093;
		it->u.if_uppp_tlv.entry_count = (uint8_t)r.ppp.size();
		if (!it->u.if_uppp_tlv.entries.ptr.set(slots))
			return false;
		it->u.if_uppp_tlv.entries.count = (uint32_t)r.ppp.size();
		items.push_back(it);
	}
	if (r.esw_set) {
		auto *it = a.make<rts_msg_info_rec>();
		const uint32_t n = (uint32_t)r.esw_options.size();
		auto *o = static_cast<eswitching_options_rec *>(a.alloc((n ? n : 1) * (uint32_t)sizeof(eswitching_options_rec)));
		if (it == nullptr || o == nullptr)
			return false;
		uint64_t bits = 0;
		for (uint32_t i = 0; i < n; i++) {
			o[i].sel = r.esw_options[i][0];
			le32enc(o[i].u.storage_, r.esw_options[i][1]);
			le32enc(o[i].u.storage_ + 4, r.esw_options[i][2]);
			if (o[i].sel < 64)
				bits |= 1ull << o[i].sel;
		}
		it->sel = 0x0f7;
		it->u.eswitching_info.option_mask = bits;
		if (n != 0) {
			it->u.eswitching_info.options.ptr.set(o);
			it->u.eswitching_info.options.count = n;
		}
		items.push_back(it);
	}
	if (!r.pw_entries.empty()) {
		auto *it = a.make<rts_msg_info_rec>();
		const uint32_t n = (uint32_t)r.pw_entries.size();
		auto *l = static_cast<ifftlv_l2ckt_pw_msg_rec *>(a.alloc(n * (uint32_t)sizeof(ifftlv_l2ckt_pw_msg_rec)));
		if (it == nullptr || l == nullptr)
			return false;
		for (uint32_t i = 0; i < n; i++) {
			const auto &e = r.pw_entries[i];
			l[i].key.ifli.value = e[0];
			l[i].key.vc_id = e[1];
			l[i].key.remote_addr.value = e[2];
			l[i].local_addr.value = e[3];
			l[i].la_status = e[4];
			l[i].pa_status = e[5];
			l[i].oper_state = e[6];
			l[i].action = (uint8_t)e[7];
		}
		it->sel = 0x11a;
		it->u.ifftlv_l2ckt_pw_msg_list.entries.ptr.set(l);
		it->u.ifftlv_l2ckt_pw_msg_list.entries.count = n;
		items.push_back(it);
	}
	if (r.donor != 0 || r.donor_addr.set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr || !fill_prefix(r.donor_addr, it->u.iff_tlv_unnum_info.donor_addr, a))
			return false;
		it->sel = 0x0b7;
		it->u.iff_tlv_unnum_info.donor_idx.index = r.donor;
		items.push_back(it);
	}
	if (r.arp_any_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x0c3;
		it->u.iff_tlv_unnum_arp_respond_any_local_addr.respond = r.arp_any;
		items.push_back(it);
	}
	return attach_items(items, h, a);
}

// The option values into the request's filter record: each code's mask
// bit and field; codes 13 and 141 take their six places in order.
bool fill_filters(const F &r, iffilter_rec &fr)
{
	struct slot {
		uint32_t code, bit;
		uint32_t iffilter_rec::*field;
	};
	static const slot single[] = { { 7, 0, &iffilter_rec::filter_k7 }, { 1, 1, &iffilter_rec::filter_k1 },
		{ 129, 2, &iffilter_rec::filter_k129 }, { 2, 3, &iffilter_rec::filter_k2 }, { 130, 4, &iffilter_rec::filter_k130 },
		{ 8, 5, &iffilter_rec::filter_k8 }, { 6, 6, &iffilter_rec::filter_k6 }, { 12, 10, &iffilter_rec::filter_k12 },
		{ 9, 14, &iffilter_rec::filter_k9 }, { 11, 16, &iffilter_rec::filter_k11 }, { 139, 28, &iffilter_rec::filter_k139 },
		{ 3, 17, &iffilter_rec::filter_k3 }, { 131, 18, &iffilter_rec::filter_k131 } };
	static const slot multi[] = { { 13, 7, &iffilter_rec::filter_k13_0 }, { 13, 8, &iffilter_rec::filter_k13_1 },
		{ 13, 9, &iffilter_rec::filter_k13_2 }, { 13, 21, &iffilter_rec::filter_k13_3 }, { 13, 22, &iffilter_rec::filter_k13_4 },
		{ 13, 23, &iffilter_rec::filter_k13_5 }, { 141, 11, &iffilter_rec::filter_k141_0 }, { 141, 12, &iffilter_rec::filter_k141_1 },
		{ 141, 13, &iffilter_rec::filter_k141_2 }, { 141, 24, &iffilter_rec::filter_k141_3 }, { 141, 25, &iffilter_rec::filter_k141_4 },
		{ 141, 26, &iffilter_rec::filter_k141_5 } };
	for (const auto &[code, v] : r.filters) {
		const slot *to = nullptr;
		for (const slot &s : single)
			if (s.code == code)
				to = &s;
		for (const slot &s : multi)
			if (to == nullptr && s.code == code && !(fr.filter_mask & (1u << s.bit)))
				to = &s;
		if (to == nullptr)
			return false;
		fr.filter_mask |= 1u << to->bit;
		fr.*(to->field) = v;
	}
	return true;
}

// The filter-apply blob in its compact form, ending the filter record.
bool fill_apply(const F &r, iffilter_rec &fr, rts_arena &a)
{
	dfw_iff_apply_info_blob_rec b{};
	const std::vector<uint32_t> *from[2] = { &r.apply_in, &r.apply_out };
	idl_list<uint32_t> *to[2] = { &b.attr1, &b.attr3 };
	for (int i = 0; i < 2; i++) {
		if (from[i]->empty())
			continue;
		auto *v = static_cast<uint32_t *>(a.alloc((uint32_t)(from[i]->size() * sizeof(uint32_t))));
		if (v == nullptr || !to[i]->ptr.set(v))
			return false;
		memcpy(v, from[i]->data(), from[i]->size() * sizeof(uint32_t));
		to[i]->count = (uint32_t)from[i]->size();
	}
	const uint32_t n = tlv_encode_dfw_iff_apply_info_blob_0(&b, nullptr, nullptr, 0);
	if (n == 0)
		return true;   // no list: no blob, which clears the family's
	auto *out = n != IDL_CTLV_TOOBIG ? static_cast<uint8_t *>(a.alloc(n)) : nullptr;
	if (out == nullptr || tlv_encode_dfw_iff_apply_info_blob_0(&b, nullptr, out, n) != n || !fr.filter_blob.ptr.set(out))
		return false;
	fr.filter_blob.len = n;
	return true;
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const F &r = std::get<F>(q.obj);
	bool ok = true;
	auto *m = new_member<iff_msg_rec>(q, a, tlv_rtti_sizeof_iff_msg_0, member);
	if (m == nullptr)
		return false;
	m->subunit = r.unit;
	m->af = q.af;
	m->mtu = r.mtu;
	m->rtb_idx = r.table;
	m->flags = (uint64_t)r.flags_hi << 32 | r.flags;
	m->chg_flags = r.pointchange ? 0x1 : 0;
	ok = fill_name(r.device, m->devname, a) && fill_family_items(r, m->hdr, a) && fill_filters(r, m->filters);
	if (ok && r.apply_set)
		ok = fill_apply(r, m->filters, a);
	m->filters_set = r.filters.empty() && !r.apply_set ? 0 : 1;
	if (ok && !r.bundle.empty())
		ok = fill_bundle(r, q.af, m->lladdr, a);
	else if (ok && !r.mlbundle.empty())
		ok = fill_mlbundle(r, m->lladdr, a);
	else if (ok && r.tcc_set)
		ok = fill_tcc(r, m->lladdr, a);
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const iff_msg_rec *>(member);
	f.pos("name", unit_name(m->devname, m->subunit));
	f.named_value("family", RTS_FAMILIES, m->af, true);
	f.num("ifl", m->ifl_index.index);
	f.num("mtu", m->mtu);
	f.num("table", m->rtb_idx);
	if (m->flags != 0)
		f.hex("flags", m->flags);
	// A bundle member's record names its bundle in the bundle options
	// after the header and the name part.
	if (m->lladdr.count && m->lladdr.ptr) {
		const uint8_t *sa = m->lladdr.ptr.get()[0].sa.get();
		uint32_t opt = sa != nullptr && sa[0] >= SDL_HDRLEN ? SDL_HDRLEN + sa[9] : 0;
		if (opt != 0 && sa[8] == 161 && opt + 19 <= sa[0] && sa[opt + 18] <= 18)
			f.str("bundle", std::string((const char *)sa + opt, sa[opt + 18]));
		else if (opt != 0 && sa[8] == 108 && opt + sizeof(mlopt_rec) <= sa[0] && sa[opt + 30] <= 30)
			f.str("mlbundle", std::string((const char *)sa + opt, sa[opt + 30]));
		else
			f.str("lladdr", sockaddr_text(m->lladdr.ptr.get()[0]));
	}
	// An unnumbered family's donor, and the ARP settings.
	for (uint32_t i = 0; h != nullptr && h->info.ptr && i < h->info.count; i++) {
		const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
		if (it != nullptr && it->sel == 0x0b7) {
			const iff_tlv_unnum_info_rec &u = it->u.iff_tlv_unnum_info;
			f.num("donor", u.donor_idx.index);
			f.str("donor-name", std::string(u.donor_name, strnlen(u.donor_name, sizeof(u.donor_name))));
			if (u.donor_addr.plen != 0)
				f.str("donor-addr", prefix_text(m->af, u.donor_addr));
		} else if (it != nullptr && it->sel == 0x068) {
			// the family's object-index entries, TYPE:ID:VALUE
			const std::string t = obj_index_text(it->u.iftlv_type_id_idx_seq);
			if (!t.empty())
				f.str("objs", t);
		} else if (it != nullptr && it->sel == 0x0c3) {
			f.num("arp-any", it->u.iff_tlv_unnum_arp_respond_any_local_addr.respond);
		} else if (it != nullptr && it->sel == 0x125) {
			f.num("max-labels", it->u.if_mpls_max_labels_info.max_labels);
		} else if (it != nullptr && it->sel == 0x2000002) {
			f.num("arp-aging", it->u.rnhtlv_nhexpiry.expiry);
		} else if (it != nullptr && it->sel == 0x150) {
			f.num("localized-nh", it->u.localized_table_nh_index.nh_index.index);
		} else if (it != nullptr && it->sel == 0x0f7) {
			// the switching options: SELECTOR:WORD0:WORD1,... (- for none)
			const eswitching_info_rec &e = it->u.eswitching_info;
			std::string l;
			for (uint32_t k = 0; e.options.ptr && k < e.options.count; k++) {
				const eswitching_options_rec &o = e.options.ptr.get()[k];
				char b[48];
				snprintf(b, sizeof(b), "%s%u:0x%x:0x%x", l.empty() ? "" : ",", o.sel, le32dec(o.u.storage_), le32dec(o.u.storage_ + 4));
				l += b;
			}
			f.str("esw", l.empty() ? "-" : l);
		} else if (it != nullptr && m->af == 50 && it->sel == 0x11a) {
			const auto &pl = it->u.ifftlv_l2ckt_pw_msg_list.entries;
			for (uint32_t k = 0; pl.ptr && k < pl.count; k++) {
				const ifftlv_l2ckt_pw_msg_rec &e = pl.ptr.get()[k];
				char ra[INET_ADDRSTRLEN] = "", la[INET_ADDRSTRLEN] = "";
				inet_ntop(AF_INET, &e.key.remote_addr.value, ra, sizeof(ra));
				inet_ntop(AF_INET, &e.local_addr.value, la, sizeof(la));
				f.str("pw", std::to_string(e.key.ifli.value) + "," + std::to_string(e.key.vc_id) + "," + ra +
				    "," + la + "," + std::to_string(e.la_status) + "," + std::to_string(e.pa_status) + "," +
				    std::to_string(e.oper_state));
			}
		} else if (it != nullptr && m->af == 50 && fam_item_width(it->sel) != 0) {
			uint32_t v = 0;
			memcpy(&v, &it->u, fam_item_width(it->sel));
			f.str("item", std::to_string(it->sel) + "=" + std::to_string(v));
		}
	}
}

} // namespace

const rts_command rts_cmd_family = { "family", RTS_TYPE_IFF, 102, parse, build, format };

bool rts_family_next(const rts_ifkey &unit, const rts_decoded *after, rts_request &q)
{
	const uint8_t was = std::get_if<F>(&q.obj) != nullptr ? q.af : 0;
	q = rts_request();
	F &r = rts_object<F>(q, rts_cmd_family);
	q.op = RTM_GETNEXT;
	r.device = unit.device;
	r.unit = (uint32_t)unit.unit;
	if (after == nullptr)
		return true;
	rts_ifkey k;
	if (after->type != RTS_TYPE_IFF || !rts_ifkey_of(*after, k) || k.device != unit.device || k.unit != unit.unit)
		return false;
	q.af = k.af;
	return q.af != 0 && q.af != was;
}
