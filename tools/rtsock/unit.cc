// Units: "unit OP DEVICE UNIT ..." as a logical interface message, its
// link-level address (VLAN tags, a DLCI, an ATM circuit, a tunnel's
// header), its configuration TLVs and option items, and a unit message
// as a line.
#include "tools/rtsock/rtsock_cmd.h"
#include "schema/mcae.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// An IPv4 address as a number in host order (the VTEP options hold it so).
bool parse_ipv4_host(const std::string &s, uint32_t &out)
{
	struct in_addr ia;
	if (inet_pton(AF_INET, s.c_str(), &ia) != 1)
		return false;
	out = ntohl(ia.s_addr);
	return true;
}

std::string ipv4_text(uint32_t host)
{
	struct in_addr ia;
	ia.s_addr = htonl(host);
	char b[INET_ADDRSTRLEN];
	return inet_ntop(AF_INET, &ia, b, sizeof(b)) != nullptr ? b : "";
}

// An Ethernet segment identifier: 20 hex digits.
bool esi_bytes(const std::string &s, uint8_t out[10])
{
	if (s.size() != 20)
		return false;
	for (size_t i = 0; i < 10; i++) {
		unsigned b;
		if (!isxdigit((unsigned char)s[2 * i]) || !isxdigit((unsigned char)s[2 * i + 1]) ||
		    sscanf(s.substr(2 * i, 2).c_str(), "%x", &b) != 1)
			return false;
		out[i] = (uint8_t)b;
	}
	return true;
}

std::string esi_text(const uint8_t *e)
{
	char b[21];
	for (size_t i = 0; i < 10; i++)
		snprintf(b + 2 * i, 3, "%02x", e[i]);
	return b;
}

using U = rts_unit_req;

const rts_option<U> OPTIONS[] = {
	{ "index", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) { r.ifl_index = a.n; return true; }, nullptr },
	{ "flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) { r.flags = a.n; return true; }, nullptr },
	{ "vlan", RTS_ARG_PAIR, 0xFFFF, RTS_SET(U) {
		r.vids[0] = a.pair[0];
		r.vids[1] = a.pair[1];
		r.vlan_set = true;
		if (!r.tag_count_set)
			r.tag_count = (uint16_t)a.count;
		return true;
	}, nullptr },
	{ "tpid", RTS_ARG_PAIR, 0xFFFF, RTS_SET(U) {
		r.tpids[0] = a.pair[0];
		r.tpids[1] = a.pair[1];
		r.vlan_set = true;
		return true;
	}, nullptr },
	{ "options", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) { r.options = a.n; return true; }, "a second option word" },
	{ "rate", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) { r.rate = a.n; return true; }, "bits per second" },
	{ "native", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(U) { r.native_vid = (uint16_t)a.n; r.vlan_set = true; return true; }, nullptr },
	{ "tags", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(U) {
		r.tag_count = (uint16_t)a.n;
		r.tag_count_set = true;
		r.vlan_set = true;
		return true;
	}, nullptr },
	{ "dlci", RTS_ARG_TEXT, 0, RTS_SET(U) {
		return parse_hex(a.text, r.dlci) && r.dlci.size() >= 1 && r.dlci.size() <= 8;
	}, "the address bytes in hex" },
	{ "vpci", RTS_ARG_TEXT, 0, RTS_SET(U) {
		const std::string &s = a.text;
		size_t dot = s.find('.');
		uint32_t vpi = 0, vci = 0;
		if (dot == std::string::npos || !parse_u32(s.substr(0, dot), 0xFFF, vpi) ||
		    !parse_u32(s.substr(dot + 1), 0xFFFF, vci))
			return false;
		const uint32_t w = vpi << 16 | vci;
		std::vector<uint8_t> v = { (uint8_t)(w >> 24), (uint8_t)(w >> 16), (uint8_t)(w >> 8), (uint8_t)w };
		if (r.atm_addr.size() < 4)
			r.atm_addr.resize(4);
		std::copy(v.begin(), v.end(), r.atm_addr.begin());
		return true;
	}, "VPI.VCI" },
	{ "vc-info", RTS_ARG_TEXT, 0, RTS_SET(U) {
		std::vector<uint8_t> v;
		if (!parse_hex(a.text, v) || v.size() > 200)
			return false;
		r.atm_addr.resize(4);
		r.atm_addr.insert(r.atm_addr.end(), v.begin(), v.end());
		return true;
	}, "the information bytes in hex" },
	{ "tunnel", RTS_ARG_TEXT, 0, RTS_SET(U) { return parse_gre_tunnel(a.text, r.tunnel); },
	    "SRC,DST[,csum][,key=K][,seq=N][,ttl=N][,df][,tables=S/D] or SRC,DST,ipip[,ttl=N][,df][,tables=S/D]" },
	{ "udp-tunnel", RTS_ARG_TEXT, 0, RTS_SET(U) { return parse_udp_tunnel(a.text, r.tunnel); },
	    "SRC,DST[,dport=N][,sport=N][,amt=T][,proto=P][,ttl=N][,vhl=N][,tables=S/D]" },
	{ "pim-tunnel", RTS_ARG_TEXT, 0, RTS_SET(U) { return parse_pim_tunnel(a.text, r.tunnel); },
	    "SRC,DST[,v1][,flags=F][,pimlen=N][,keylen=N][,proto=P][,ttl=N][,vhl=N][,df][,table=T]" },
	{ "unit-params", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// MTU[,decap|,nodecap]
		std::vector<std::string> ps = comma_parts(a.text);
		bool ok = parse_u32(ps[0], 0xFFFFFFFFu, r.unit_mtu) && ps.size() <= 2;
		if (ok && ps.size() == 2) {
			ok = ps[1] == "decap" || ps[1] == "nodecap";
			r.unit_opts = (uint16_t)(0x8000 | (ps[1] == "decap" ? 1 : 0));
		}
		r.unit_params_set = ok;
		return ok;
	}, "MTU[,decap|,nodecap]" },
	{ "tunnel-addr", RTS_ARG_TEXT, 0, RTS_SET(U) {
		return parse_hex(a.text, r.tunnel) && !r.tunnel.empty() && r.tunnel.size() <= 255;
	}, "the address bytes in hex, its length first" },
	{ "atm-addr", RTS_ARG_TEXT, 0, RTS_SET(U) { return parse_hex(a.text, r.atm_addr) && r.atm_addr.size() <= 220; },
	    "the address bytes in hex" },
	{ "encaps", RTS_ARG_NUMBER, 0xFF, RTS_SET(U) {
		r.unit_encaps = (uint8_t)a.n;
		r.unit_encaps_set = true;
		return true;
	}, nullptr },
	{ "linktype", RTS_ARG_NUMBER, 0xFF, RTS_SET(U) {
		r.unit_linktype = (uint8_t)a.n;
		r.unit_linktype_set = true;
		return true;
	}, nullptr },
	{ "aci-vlan", RTS_ARG_TEXT, 0, RTS_SET(U) {
		r.aci_vlan = a.text;
		r.aci_vlan_set = true;
		return a.text.size() < sizeof(if_aci_vlan_options_rec::dynamic_profile);
	}, "a profile name of at most 64 bytes" },
	{ "advisory", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// "UP/DOWN", as a unit message shows it.
		size_t slash = a.text.find('/');
		r.advisory_set = true;
		return slash != std::string::npos && parse_u32(a.text.substr(0, slash), 0xFFFFFFFF, r.advisory_up) &&
		    parse_u32(a.text.substr(slash + 1), 0xFFFFFFFF, r.advisory_down);
	}, "UP/DOWN" },
	{ "ae-links", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// "DEV.UNIT[@WEIGHT],...", or "none" for an empty list.
		const std::string &s = a.text;
		bool ok = true;
		r.ae_links.clear();
		r.ae_links_set = true;
		for (size_t pos = 0; ok && s != "none" && pos <= s.size();) {
			size_t comma = s.find(',', pos);
			std::string w = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
			size_t at = w.find('@');
			std::string link = w.substr(0, at);
			size_t dot = link.rfind('.');
			uint32_t unit = 0, weight = 0xffff;
			ok = dot != std::string::npos && dot > 0 && dot < 60 && parse_u32(link.substr(dot + 1), 0xFFFFFFFF, unit) &&
			    (at == std::string::npos || parse_u32(w.substr(at + 1), 0xFFFF, weight)) && r.ae_links.size() < 64;
			if (ok)
				r.ae_links.push_back({ link.substr(0, dot), unit, (uint16_t)weight });
			if (comma == std::string::npos)
				break;
			pos = comma + 1;
		}
		return ok;
	}, "DEV.UNIT[@WEIGHT],... of at most 64, or none" },
	{ "down-reason", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(U) {
		r.down_reason = (uint16_t)a.n;
		r.down_reason_set = true;
		return true;
	}, nullptr },
	{ "tlv", RTS_ARG_TEXT, 0, RTS_SET(U) { return parse_raw_tlv(a.text, r.tlvs); }, "TYPE:HEXBYTES" },
	{ "vtep", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// REMOTE,L2-TABLE,L3-TABLE[,SRC[,FLAGS[,UNIT-INDEX]]]
		std::vector<std::string> ps = comma_parts(a.text);
		r.vtep_set = true;
		if (ps.size() < 3 || ps.size() > 6 || !parse_ipv4_host(ps[0], r.vtep_ip))
			return false;
		uint32_t *rest[] = { &r.vtep_l2_rtt, &r.vtep_l3_rtt, &r.vtep_src, &r.vtep_flags, &r.vtep_ifl_idx };
		for (size_t i = 1; i < ps.size(); i++)
			if (!parse_u32(ps[i], i == 3 ? 0xFFu : 0xFFFFFFFFu, *rest[i - 1]))
				return false;
		return true;
	}, "REMOTE,L2-TABLE,L3-TABLE[,SRC[,FLAGS[,UNIT-INDEX]]]" },
	{ "esi", RTS_ARG_TEXT, 0, RTS_SET(U) {
		std::vector<std::string> ps = comma_parts(a.text);
		r.esi_set = true;
		return ps.size() == 2 && esi_bytes(ps[0], r.esi) && parse_u32(ps[1], 0xFF, r.esi_mode);
	}, "ESI,MODE (ESI as 20 hex digits)" },
	{ "esi-df", RTS_ARG_TEXT, 0, RTS_SET(U) {
		std::vector<std::string> ps = comma_parts(a.text);
		r.esi_df_set = true;
		return ps.size() == 4 && esi_bytes(ps[0], r.esi_df) && parse_u32(ps[1], 0xFF, r.esi_df_mode) &&
		    parse_u32(ps[2], 0xFF, r.esi_df_role) && parse_u32(ps[3], 0xFFFFFFFFu, r.esi_df_label);
	}, "ESI,MODE,ROLE,LABEL" },
	{ "uplink-peer", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// DEVICE.UNIT: the peer unit through which the owner is reached.
		size_t dot = a.text.rfind('.');
		r.uplink_params_set = true;
		if (dot == std::string::npos || dot == 0 || !parse_u32(a.text.substr(dot + 1), 0xFFFFFFFFu, r.uplink_peer_unit))
			return false;
		r.uplink_peer = a.text.substr(0, dot);
		return true;
	}, "DEVICE.UNIT" },
	{ "xt-peer", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// DEVICE.UNIT,QVX,QVX-ID: an xt unit's peer in another domain.
		std::vector<std::string> ps = comma_parts(a.text);
		r.xt_peer_set = true;
		if (ps.size() != 3)
			return false;
		size_t dot = ps[0].rfind('.');
		if (dot == std::string::npos || dot == 0 || !parse_u32(ps[0].substr(dot + 1), 0xFFFFFFFFu, r.xt_peer_unit) ||
		    !parse_u32(ps[2], 0xFFFFFFFFu, r.xt_peer_qvx_id))
			return false;
		r.xt_peer = ps[0].substr(0, dot);
		r.xt_peer_qvx = ps[1];
		return true;
	}, "DEVICE.UNIT,QVX,QVX-ID" },
	{ "xt-token", RTS_ARG_TEXT, 0, RTS_SET(U) {
		r.xt_token_set = true;
		return parse_u32_fields(a.text, { { 0xFF, &r.xt_token_valid }, { 0xFFFFFFFFu, &r.xt_token },
						    { 0xFFFF, &r.xt_token_aux } });
	}, "VALID,TOKEN,AUX" },
	{ "ut-token", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(U) {
		r.ut_token_flags = a.n;
		r.ut_token_set = true;
		return true;
	}, nullptr },
	{ "uplink-token", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// VALID,NH,ENGINE: the transmit token the device's owner gave.
		r.uplink_token_set = true;
		return parse_u32_fields(a.text, { { 0xFF, &r.uplink_token_valid }, { 0xFFFFFFFFu, &r.uplink_token_nh },
						    { 0xFFFF, &r.uplink_token_pfe } });
	}, "VALID,NH,ENGINE" },
	{ "uplink-status", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) {
		r.uplink_status = a.n;
		r.uplink_status_set = true;
		return true;
	}, nullptr },
	{ "lt-peer", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) { r.lt_peer = a.n; r.lt_peer_set = true; return true; }, nullptr },
	{ "keepalive", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) { r.keepalive = a.n; r.keepalive_set = true; return true; }, nullptr },
	{ "tos-copy", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) { r.tos_copy = a.n; r.tos_copy_set = true; return true; }, nullptr },
	{ "tunnel-options", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) {
		r.tunnel_options = a.n;
		r.tunnel_options_set = true;
		return true;
	}, nullptr },
	{ "uplink-servno", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) {
		r.uplink_servno = a.n;
		r.uplink_servno_set = true;
		return true;
	}, nullptr },
	{ "uplink-owner", RTS_ARG_TEXT, 0, RTS_SET(U) {
		r.uplink_owner_name = a.text;
		r.uplink_params_set = true;
		return a.text.size() < 60;
	}, "a name of at most 59 bytes" },
	{ "peer-mac", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// OP,MAC: 1 adds the peer chassis's address, 3 removes it.
		size_t comma = a.text.find(',');
		if (comma == std::string::npos || comma == 0 || comma > 10)
			return false;
		std::array<uint8_t, 6> mac{};
		char *end = nullptr;
		const std::string op_text = a.text.substr(0, comma);
		unsigned long op = strtoul(op_text.c_str(), &end, 10);
		if (end == nullptr || *end != 0 || op > 0xFFFFFFFFul || !parse_mac(a.text.substr(comma + 1), mac.data()))
			return false;
		r.peer_macs.push_back({ (uint32_t)op, mac });
		return true;
	}, "OP,MAC" },
	{ "filter-apply", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// KIND:INDEX,... in order, or none.
		r.filter_apply_set = true;
		return parse_filter_apply(a.text, r.filter_apply);
	}, "KIND:INDEX,... or none" },
	{ "storm", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// BROADCAST,UNKNOWN-UNICAST,FLAGS
		r.storm_set = true;
		return parse_u32_fields(a.text, { { 0xFFFFFFFFu, &r.storm_br }, { 0xFFFFFFFFu, &r.storm_unk }, { 0xFF, &r.storm_flags } });
	}, "BROADCAST,UNKNOWN,FLAGS" },
	{ "ppp", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// KIND,A[,B]: lcp,STATE,MRU | auth,A,B | flags,MASK,VALUE | magic,LOCAL,PEER | tunnel,N
		static const struct {
			const char *kind;
			uint32_t sel;
		} kinds[] = { { "lcp", 1 }, { "auth", 2 }, { "flags", 3 }, { "magic", 5 }, { "tunnel", 17 } };
		std::vector<std::string> ps = comma_parts(a.text);
		if (ps.size() < 2 || ps.size() > 3 || r.ppp.size() >= 16)
			return false;
		U::ppp_entry e = {};
		bool known = false;
		for (const auto &k : kinds)
			if (ps[0] == k.kind) {
				e.sel = k.sel;
				known = true;
			}
		return known && parse_u32(ps[1], 0xFFFFFFFFu, e.a) && (ps.size() < 3 || parse_u32(ps[2], 0xFFFFFFFFu, e.b)) &&
		    (r.ppp.push_back(e), true);
	}, "KIND,A[,B] (lcp,STATE,MRU auth,A,B flags,MASK,VALUE magic,LOCAL,PEER tunnel,N), repeated" },
	{ "proxy-arp", RTS_ARG_NUMBER, 0xFF, RTS_SET(U) { r.proxy_arp = (int)a.n; return true; }, nullptr },
	{ "arp-response", RTS_ARG_NUMBER, 0xFF, RTS_SET(U) { r.arp_response = (int)a.n; return true; }, nullptr },
	{ "color", RTS_ARG_TEXT, 0, RTS_SET(U) {
		r.color_set = true;
		return parse_u32_fields(a.text, { { 0xFF, &r.color_type }, { 0xFF, &r.color } });
	}, "TYPE,COLOR" },
	{ "pppoe-uifl", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// PROFILE,AC-NAME,ATTR3,DUPL,MAX-SESSIONS,VSA-IGNORE; texts may be empty.
		std::vector<std::string> p = comma_parts(a.text);
		r.pppoe_uifl_set = true;
		if (p.size() != 6)
			return false;
		r.uifl_profile = p[0];
		r.uifl_ac_name = p[1];
		r.uifl_attr3 = p[2];
		return p[0].size() < 256 && p[1].size() < 256 && p[2].size() < 256 && parse_u32(p[3], 0xFF, r.uifl_dupl) &&
		    parse_u32(p[4], 0xFFFFFFFFu, r.uifl_max_sessions) && parse_u32(p[5], 0xFF, r.uifl_vsa_ignore);
	}, "PROFILE,AC-NAME,ATTR3,DUPL,MAX-SESSIONS,VSA-IGNORE" },
	{ "pointchange", RTS_ARG_NONE, 0, RTS_SET(U) { r.pointchange = true; return true; }, nullptr },
	{ "pc-fields", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) { r.pc_fields = a.n; return true; }, nullptr },
	{ "snmp-id", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(U) { r.snmp_id = a.n; return true; }, nullptr },
	{ "sender", RTS_ARG_NUMBER, 0xFF, RTS_SET(U) { r.sender = a.n; return true; }, nullptr },
	{ "pppoe-options", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// DEVICE,UNIT: the unit under the session
		std::vector<std::string> p = comma_parts(a.text);
		r.pppoe_opts_set = true;
		if (p.size() != 2 || p[0].empty() || p[0].size() >= 60)
			return false;
		r.pppoe_udev = p[0];
		return parse_u32(p[1], 0xFFFFFFFFu, r.pppoe_uunit);
	}, "DEVICE,UNIT" },
	{ "demux-options", RTS_ARG_TEXT, 0, RTS_SET(U) {
		std::vector<std::string> p = comma_parts(a.text);
		r.demux_set = true;
		if (p.size() < 2 || p.size() > 4 || p[0].empty() || p[0].size() >= 60)
			return false;
		r.demux_udev = p[0];
		return parse_u32(p[1], 0xFFFFFFFFu, r.demux_uunit) && (p.size() < 3 || parse_u32(p[2], 0xFFFF, r.demux_mode4)) &&
		    (p.size() < 4 || parse_u32(p[3], 0xFFFF, r.demux_mode6));
	}, "DEVICE,UNIT[,INET-MODE[,INET6-MODE]]" },
	{ "demux-prefix", RTS_ARG_TEXT, 0, RTS_SET(U) {
		rts_addr x;
		return rts_parse_addr(a.text, true, x) && (r.demux_prefixes.push_back(x), true);
	}, "ADDRESS/LENGTH, repeated: a source prefix of the demux unit" },
	{ "pppoe-info", RTS_ARG_TEXT, 0, RTS_SET(U) {
		// KIND,SESSION-ID,PEER-MAC,MRU,IDLE,WORD,ESTABLISHED,ACTIVE
		std::vector<std::string> p = comma_parts(a.text);
		r.pppoe_info_set = true;
		return p.size() == 8 && parse_u32(p[0], 0xFF, r.pppoe_kind) && parse_u32(p[1], 0xFFFF, r.pppoe_sid) &&
		    parse_mac(p[2], r.pppoe_mac) && parse_u32(p[3], 0xFFFF, r.pppoe_mru) &&
		    parse_u32(p[4], 0xFFFFFFFFu, r.pppoe_idle) && parse_u32(p[5], 0xFFFFFFFFu, r.pppoe_word) &&
		    parse_u32(p[6], 0xFFFFFFFFu, r.pppoe_est) && parse_u32(p[7], 0xFFFFFFFFu, r.pppoe_active);
	}, "KIND,SESSION-ID,PEER-MAC,MRU,IDLE,WORD,ESTABLISHED,ACTIVE" },
};

bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	U &r = rts_object<U>(q, rts_cmd_unit);
	// every unit of the device at once: the device alone is named
	if (w.size() >= 2 && w[1] == "delete-all") {
		q.type = rts_cmd_unit.type;
		q.op = RTM_DELETEALL;
		if (w.size() < 3) {
			err = "unit delete-all needs 1 operand";
			return false;
		}
		return rts_parse_ifname(w, 1, q, r.device, r.unit, err) && rts_parse_options(OPTIONS, w, 3, q, r, "unit", err) &&
		    rts_check_device_name(r.device, err);
	}
	return rts_parse_head(w, q, rts_cmd_unit, 2, false, err) && rts_parse_ifname(w, 2, q, r.device, r.unit, err) &&
	    rts_parse_options(OPTIONS, w, 4, q, r, "unit", err) && rts_check_device_name(r.device, err);
}

// A tunnel unit's tunnel address as given, whole. The codec takes as many
// bytes as its first says: where that is more than were given, zeros
// follow them (what lies behind them in the arena is not the message's).
bool fill_raw_addr(const std::vector<uint8_t> &bytes, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	const uint32_t len = std::max<uint32_t>((uint32_t)bytes.size(), bytes[0]);
	uint8_t *sa = new_lladdr(len, 0, 0, l, ar);
	if (sa != nullptr) {
		memset(sa, 0, len);
		memcpy(sa, bytes.data(), bytes.size());
	}
	return sa != nullptr;
}

// An ATM unit's address: type 37, the VPCI and the circuit information.
bool fill_atm_addr(const std::vector<uint8_t> &addr, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = new_lladdr(SDL_HDRLEN + (uint32_t)addr.size(), 37, (uint8_t)addr.size(), l, ar);
	if (sa != nullptr)
		memcpy(sa + SDL_HDRLEN, addr.data(), addr.size());
	return sa != nullptr;
}

// A unit's VLAN tags: an address with a VLAN block, its fields in network
// byte order.
bool fill_vlan(const U &r, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	constexpr uint32_t block = 16;
	uint8_t *sa = new_lladdr(SDL_HDRLEN + block, SDL_IFT_VLAN, block, l, ar);
	if (sa == nullptr)
		return false;
	sa[2] = 6;                 // the VLAN block stands before the data
	const uint16_t words[8] = { r.vids[0], r.vids[1], 0, r.native_vid, 0, r.tpids[0], r.tpids[1], r.tag_count };
	for (int i = 0; i < 8; i++) {
		uint16_t be = htons(words[i]);
		memcpy(sa + SDL_HDRLEN + 2 * i, &be, 2);
	}
	return true;
}

// A name as the shared-uplink item carries it: NUL-terminated, the NUL
// counted; an empty name is none.
bool fill_sul_name(const std::string &n, idl_bytes &b, rts_arena &a)
{
	if (n.empty())
		return true;
	uint8_t *p = a.copy(n.c_str(), (uint32_t)n.size() + 1);
	if (p == nullptr)
		return false;
	b.ptr.set(p);
	b.len = (uint32_t)n.size() + 1;
	return true;
}

// A unit request's TLVs as its raw-block item, then its option items.
bool fill_unit_items(const U &r, rts_hdr_rec &h, rts_arena &a)
{
	std::vector<rts_msg_info_rec *> items;
	if (!add_raw_tlvs(r.tlvs, items, a))
		return false;
	if (r.aci_vlan_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x145;
		memcpy(it->u.if_aci_vlan_options.dynamic_profile, r.aci_vlan.data(), r.aci_vlan.size());
		items.push_back(it);
	}
	if (r.vtep_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x180;
		it->u.if_vtep_options = { r.vtep_ip, r.vtep_l2_rtt, r.vtep_l3_rtt, (uint8_t)r.vtep_src, r.vtep_flags,
			r.vtep_ifl_idx };
		items.push_back(it);
	}
	if (r.esi_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x185;
		memcpy(it->u.if_ifl_esi_info.esi, r.esi, sizeof(r.esi));
		it->u.if_ifl_esi_info.mode = (uint8_t)r.esi_mode;
		items.push_back(it);
	}
	if (r.esi_df_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x186;
		memcpy(it->u.if_ifl_esi_df_info.esi, r.esi_df, sizeof(r.esi_df));
		it->u.if_ifl_esi_df_info.mode = (uint8_t)r.esi_df_mode;
		it->u.if_ifl_esi_df_info.df_role = (uint8_t)r.esi_df_role;
		it->u.if_ifl_esi_df_info.sh_label = r.esi_df_label;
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
			const U::ppp_entry &p = r.ppp[i];
			e->sel = p.sel;
			switch (p.sel) {
			case 1:
				e->u.uppp_lcp_state.lcp_state = (uint8_t)p.a;
				e->u.uppp_lcp_state.remote_mru = (uint16_t)p.b;
				break;
			case 2:
				e->u.uppp_auth_state.attr1 = (uint8_t)p.a;
				e->u.uppp_auth_state.attr2 = (uint8_t)p.b;
				break;
			case 3:
				e->u.uppp_ifl_flags.flags_mask = p.a;
				e->u.uppp_ifl_flags.flags_value = p.b;
				break;
			case 5:
				e->u.uppp_magic.local_magic = p.a;
				e->u.uppp_magic.peer_magic = p.b;
				break;
			default:
				e->u.uppp_ifl_tunnel_state.tunneled = (uint8_t)p.a;
				break;
			}
		}
		it->sel = 0x093;
		it->u.if_uppp_tlv.entry_count = (uint8_t)r.ppp.size();
		if (!it->u.if_uppp_tlv.entries.ptr.set(slots))
			return false;
		it->u.if_uppp_tlv.entries.count = (uint32_t)r.ppp.size();
		items.push_back(it);
	}
	// The unit's proxy-ARP mode and ARP-response option.
	if (r.proxy_arp >= 0) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x10d;
		it->u.if_proxy_arp_options_msg.mode = (uint8_t)r.proxy_arp;
		items.push_back(it);
	}
	if (r.arp_response >= 0) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x12d;
		it->u.if_arp_resp_options_msg.option = (uint8_t)r.arp_response;
		items.push_back(it);
	}
	if (r.color_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x132;
		it->u.mc_ae_color.color_type = (uint8_t)r.color_type;
		it->u.mc_ae_color.color = (uint8_t)r.color;
		items.push_back(it);
	}
	if (r.pppoe_uifl_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x11d;
		if_pfe_pppoe_uifl_options_rec &o = it->u.if_pfe_pppoe_uifl_options;
		// Each text goes with its terminating zero; an empty one has none.
		for (auto [t, b] : { std::pair{ &r.uifl_profile, &o.dynamic_profile }, std::pair{ &r.uifl_ac_name, &o.ac_name },
			 std::pair{ &r.uifl_attr3, &o.attr3 } }) {
			if (t->empty())
				continue;
			uint8_t *p = a.copy(t->c_str(), (uint32_t)t->size() + 1);
			if (p == nullptr)
				return false;
			b->ptr.set(p);
			b->len = (uint32_t)t->size() + 1;
		}
		o.dupl = (uint8_t)r.uifl_dupl;
		o.max_sessions = r.uifl_max_sessions;
		o.vsa_ignore = (uint8_t)r.uifl_vsa_ignore;
		items.push_back(it);
	}
	if (r.pppoe_opts_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x084;
		if_pfe_pppoe_options_rec &o = it->u.if_pfe_pppoe_options;
		// the count includes the terminating zero
		uint8_t *n = a.copy(r.pppoe_udev.c_str(), (uint32_t)r.pppoe_udev.size() + 1);
		if (n == nullptr)
			return false;
		o.underlying_ifd_name.ptr.set(n);
		o.underlying_ifd_name.len = (uint32_t)r.pppoe_udev.size() + 1;
		o.underlying_unit = r.pppoe_uunit;
		items.push_back(it);
	}
	if (r.demux_set) {
		auto *it = a.make<rts_msg_info_rec>();
		auto *o = a.make<if_pfe_demux_options_rec>();
		uint8_t *n = a.copy(r.demux_udev.c_str(), (uint32_t)r.demux_udev.size() + 1);
		if (it == nullptr || o == nullptr || n == nullptr)
			return false;
		it->sel = 0x0d2;
		o->underlying_ifd.ptr.set(n);
		o->underlying_ifd.len = (uint32_t)r.demux_udev.size() + 1;
		o->underlying_unit = r.demux_uunit;
		o->inet_prefixes.prefixes_opt1 = (uint16_t)r.demux_mode4;
		o->inet6_prefixes.prefixes_opt1 = (uint16_t)r.demux_mode6;
		// More than the item holds go as they are counted: the kernel keeps 16.
		for (const rts_addr &x : r.demux_prefixes) {
			if (x.af == SYS_AF_INET) {
				uint16_t &c = o->inet_prefixes.count;
				if (c < 16) {
					o->inet_prefixes.prefixes[c].addr.s_addr = be32dec(x.bytes);
					o->inet_prefixes.prefixes[c].plen = x.plen;
				}
				c++;
			} else {
				uint16_t &c = o->inet6_prefixes.count;
				if (c < 16) {
					auto &d = o->inet6_prefixes.prefixes[c];
					d.addr.addr0 = be32dec(x.bytes);
					d.addr.addr1 = be32dec(x.bytes + 4);
					d.addr.addr2 = be32dec(x.bytes + 8);
					d.addr.addr3 = be32dec(x.bytes + 12);
					d.plen = x.plen;
				}
				c++;
			}
		}
		it->u.if_pfe_demux_options.set(o);
		items.push_back(it);
	}
	if (r.pppoe_info_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x086;
		if_pfe_pppoe_info_rec &o = it->u.if_pfe_pppoe_info;
		o.attr1 = (uint8_t)r.pppoe_kind;
		o.attr2 = (uint16_t)r.pppoe_sid;
		memcpy(o.attr4, r.pppoe_mac, 6);
		o.attr8 = (uint16_t)r.pppoe_mru;
		o.attr11 = r.pppoe_idle;
		o.attr12 = r.pppoe_word;
		o.attr13 = r.pppoe_est;
		o.attr14 = r.pppoe_active;
		items.push_back(it);
	}
	if (r.advisory_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x13f;
		it->u.if_advisory_options.upstream = r.advisory_up;
		it->u.if_advisory_options.downstream = r.advisory_down;
		items.push_back(it);
	}
	if (r.ae_links_set) {
		auto *it = a.make<rts_msg_info_rec>();
		auto *l = a.make<if_ae_intf_options_rec>();
		if (it == nullptr || l == nullptr)
			return false;
		it->sel = 0x12a;
		l->count = (uint16_t)r.ae_links.size();
		for (size_t i = 0; i < r.ae_links.size(); i++) {
			const auto &e = r.ae_links[i];
			uint8_t *name = a.copy(e.dev.c_str(), (uint32_t)e.dev.size() + 1);
			if (name == nullptr)
				return false;
			l->members[i].name.ptr.set(name);
			l->members[i].name.len = (uint32_t)e.dev.size() + 1;
			l->members[i].unit = e.unit;
			l->members[i].weight = e.weight;
		}
		it->u.if_ae_intf_options.set(l);
		items.push_back(it);
	}
	if (r.down_reason_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x170;
		it->u.if_ifl_link_down_reason_msg.reason = r.down_reason;
		items.push_back(it);
	}
	if (r.uplink_params_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0xee;
		if (!fill_sul_name(r.uplink_peer, it->u.if_pfe_sul_params.peer_intf_name, a) ||
		    !fill_sul_name(r.uplink_owner_name, it->u.if_pfe_sul_params.owner_name, a))
			return false;
		it->u.if_pfe_sul_params.peer_unit = r.uplink_peer_unit;
		items.push_back(it);
	}
	if (r.uplink_token_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0xef;
		it->u.if_pfe_sul_tunnel_token.tx_valid = (uint8_t)r.uplink_token_valid;
		it->u.if_pfe_sul_tunnel_token.tx_token.value = r.uplink_token_nh;
		it->u.if_pfe_sul_tunnel_token.attr3 = (uint16_t)r.uplink_token_pfe;
		items.push_back(it);
	}
	if (r.xt_peer_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x101;
		if (!fill_sul_name(r.xt_peer, it->u.if_pfe_xt_params.peer_intf_name, a) ||
		    !fill_sul_name(r.xt_peer_qvx, it->u.if_pfe_xt_params.peer_qvx_name, a))
			return false;
		it->u.if_pfe_xt_params.peer_unit = r.xt_peer_unit;
		it->u.if_pfe_xt_params.peer_qvx_id = r.xt_peer_qvx_id;
		items.push_back(it);
	}
	if (r.xt_token_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x102;
		it->u.if_pfe_sd_tunnel_token.tx_token.valid = (uint8_t)r.xt_token_valid;
		it->u.if_pfe_sd_tunnel_token.tx_token.token.value = r.xt_token;
		it->u.if_pfe_sd_tunnel_token.tx_token.attr2 = (uint16_t)r.xt_token_aux;
		items.push_back(it);
	}
	if (r.ut_token_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x0f2;
		it->u.if_ut_ifl_token_status.flags = (uint16_t)r.ut_token_flags;
		items.push_back(it);
	}
	if (r.uplink_status_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0xf0;
		it->u.if_sul_ifl_status.status_flags = r.uplink_status;
		items.push_back(it);
	}
	if (r.uplink_servno_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x124;
		it->u.if_pfe_sul_ifl_servno.servno = r.uplink_servno;
		items.push_back(it);
	}
	if (r.lt_peer_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x072;
		it->u.ltif_peer_ifl_subunit_struct.peer_unit = r.lt_peer;
		items.push_back(it);
	}
	if (r.keepalive_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x12b;
		it->u.gre_ka_oam_info.keepalive_flags = r.keepalive;
		items.push_back(it);
	}
	if (r.tos_copy_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x0bd;
		it->u.if_tos.tos = r.tos_copy;
		items.push_back(it);
	}
	if (r.tunnel_options_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x0b0;
		it->u.tunnel_options_struct.tunnel_options = r.tunnel_options;
		items.push_back(it);
	}
	if (r.storm_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x0d9;
		it->u.ifl_st_ctl_struct.word0 = r.storm_br;
		it->u.ifl_st_ctl_struct.word1 = r.storm_unk;
		it->u.ifl_st_ctl_struct.flags = (uint8_t)r.storm_flags;
		items.push_back(it);
	}
	for (const auto &[op, mac] : r.peer_macs) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x153;
		it->u.mclag_peer_mac_entry.op = op;
		memcpy(it->u.mclag_peer_mac_entry.mac, mac.data(), 6);
		items.push_back(it);
	}
	if (!add_filter_apply(r.filter_apply_set, r.filter_apply, items, a))
		return false;
	return attach_items(items, h, a);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const U &r = std::get<U>(q.obj);
	bool ok = true;
	auto *m = new_member<ifl_msg_rec>(q, a, tlv_rtti_sizeof_ifl_msg_0, member);
	if (m == nullptr)
		return false;
	m->subunit = r.unit;
	m->ifl_index.index = r.ifl_index;
	m->flags = r.flags;
	m->v30 = r.options;
	m->rate = r.rate;
	m->chg_flags = r.pointchange ? 0x10 : 0;
	m->pc_flags = r.pc_fields;
	m->snmp_id.index = r.snmp_id;
	m->hdr.sender = (uint8_t)r.sender;
	m->v22 = 255;   // no logical router
	ok = fill_name(r.device, m->devname, a) && (!r.vlan_set || fill_vlan(r, m->lladdr, a)) &&
	    (r.dlci.empty() || fill_dlci(r.dlci, m->lladdr, a)) &&
	    (r.atm_addr.empty() || fill_atm_addr(r.atm_addr, m->lladdr, a)) &&
	    (r.tunnel.empty() || fill_raw_addr(r.tunnel, m->lladdr, a)) && fill_unit_items(r, m->hdr, a);
	if (ok && (r.unit_encaps_set || r.unit_params_set || r.unit_linktype_set)) {
		// link MTU (0: the device's), the link type (0 unless given), the
		// encapsulation, the tunnel option word
		auto *lp = static_cast<uint8_t *>(a.alloc(8));
		ok = lp != nullptr && m->linkparams.ptr.set(lp);
		if (ok) {
			memset(lp, 0, 8);
			memcpy(lp, &r.unit_mtu, 4);
			lp[4] = r.unit_linktype;
			lp[5] = r.unit_encaps;
			memcpy(lp + 6, &r.unit_opts, 2);
			m->linkparams.len = 8;
		}
	}
	return ok;
}

// PPPoE underlying-unit options: each text bounded by its count, with
// the count (its terminating zero counted), then the numbers.
// DEVICE,UNIT,MODE4,MODE6 then each prefix, IPv4 first.
std::string demux_text(const if_pfe_demux_options_rec &o)
{
	const uint8_t *n = o.underlying_ifd.ptr.get();
	std::string t = n != nullptr && o.underlying_ifd.len != 0 ?
	    std::string(reinterpret_cast<const char *>(n), strnlen(reinterpret_cast<const char *>(n), o.underlying_ifd.len)) : "";
	t += "," + std::to_string(o.underlying_unit) + "," + std::to_string(o.inet_prefixes.prefixes_opt1) + "," +
	    std::to_string(o.inet6_prefixes.prefixes_opt1);
	char buf[64];
	for (uint16_t i = 0; i < o.inet_prefixes.count && i < 16; i++) {
		uint8_t b[4];
		be32enc(b, o.inet_prefixes.prefixes[i].addr.s_addr);
		t += "," + std::string(inet_ntop(AF_INET, b, buf, sizeof(buf))) + "/" +
		    std::to_string(o.inet_prefixes.prefixes[i].plen);
	}
	for (uint16_t i = 0; i < o.inet6_prefixes.count && i < 16; i++) {
		const auto &a = o.inet6_prefixes.prefixes[i].addr;
		uint8_t b[16];
		be32enc(b, a.addr0);
		be32enc(b + 4, a.addr1);
		be32enc(b + 8, a.addr2);
		be32enc(b + 12, a.addr3);
		t += "," + std::string(inet_ntop(AF_INET6, b, buf, sizeof(buf))) + "/" +
		    std::to_string(o.inet6_prefixes.prefixes[i].plen);
	}
	return t;
}

std::string uifl_text(const if_pfe_pppoe_uifl_options_rec &o)
{
	std::string t;
	for (const idl_bytes *b : { &o.dynamic_profile, &o.ac_name, &o.attr3 }) {
		const char *p = reinterpret_cast<const char *>(b->ptr.get());
		t += (p != nullptr ? std::string(p, strnlen(p, b->len)) : std::string()) + ":" + std::to_string(b->len) + ",";
	}
	return t + std::to_string(o.dupl) + "," + std::to_string(o.max_sessions) + "," + std::to_string(o.vsa_ignore);
}

// The raw TLVs a unit message carries in its generic item but its
// object-index entries: "TYPE:HEX,..." (a TLV running past the block ends
// the list with "!"). A tunnel unit's object-index entries of type 4 (its
// cookie indexes and decapsulation next hop) go to tunnel as
// "ID:VALUE,...".
std::string unit_tlv_text(const rts_hdr_rec &h, std::string *tunnel)
{
	std::string t;
	for (uint32_t i = 0; i < h.info.count; i++) {
		const rts_msg_info_rec *it = h.info.ptr.get()[i].get();
		if (it == nullptr || it->sel != 0x070000ff || !it->u.iftlv_generic.block.ptr)
			continue;
		const uint8_t *b = it->u.iftlv_generic.block.ptr.get();
		uint32_t n = it->u.iftlv_generic.block.len;
		for (uint32_t at = 0; at + 4 <= n;) {
			uint32_t type = le16dec(b + at), len = le16dec(b + at + 2);
			if (len < 4 || at + len > n) {
				t += t.empty() ? "!" : ",!";
				break;
			}
			for (uint32_t e = at + 4; tunnel != nullptr && type == 104 && e + 12 <= at + len; e += 12)
				if (le32dec(b + e) == 4)
					*tunnel += (tunnel->empty() ? "" : ",") + std::to_string(le32dec(b + e + 4)) + ":" +
					    std::to_string(le32dec(b + e + 8));
			if (type != 104) {
				char h2[4];
				t += (t.empty() ? "" : ",") + std::to_string(type) + ":";
				for (uint32_t k = 4; k < len; k++) {
					snprintf(h2, sizeof(h2), "%02x", b[at + k]);
					t += h2;
				}
			}
			at += (len + 3) & ~3u;
		}
	}
	return t;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const ifl_msg_rec *>(member);
	f.pos("name", unit_name(m->devname, m->subunit));
	f.num("index", m->ifl_index.index);
	f.num("device-index", m->devidx);
	f.hex("flags", m->flags);
	if (m->snmp_id.index != 0)
		f.num("snmp", m->snmp_id.index);
	if (m->linkparams.len > 4 && m->linkparams.ptr)
		f.num("linktype", m->linkparams.ptr.get()[4]);
	// A tunnel unit's link-level address: its tunnel address, in hex.
	if (m->lladdr.count != 0 && m->lladdr.ptr) {
		const uint8_t *sa = m->lladdr.ptr.get()[0].sa.get();
		if (sa != nullptr && sa[0] > 8 && sa[1] == 18 && (sa[8] == 131 || sa[8] == 132)) {
			std::string t;
			for (uint32_t k = 0; k < sa[0]; k++) {
				char h2[4];
				snprintf(h2, sizeof(h2), "%02x", sa[k]);
				t += h2;
			}
			f.str("tunnel-address", t);
		}
	}
	// The engines serving the unit: the first address, then each.
	if (m->pfe_addr.len == 4 && m->pfe_addr.ptr) {
		uint32_t a;
		memcpy(&a, m->pfe_addr.ptr.get(), 4);
		f.num("pfe-kind", m->pfe_kind);
		f.hex("pfe-addr", a);
		std::string all;
		for (uint32_t i = 0; m->pfe_addrs.ptr && i < m->pfe_addrs.count; i++) {
			char w[16];
			snprintf(w, sizeof(w), "%s0x%x", i ? "," : "", m->pfe_addrs.ptr.get()[i].addr);
			all += w;
		}
		if (!all.empty())
			f.str("pfe-addrs", all);
	}
	if (h != nullptr && h->info.count != 0 && h->info.ptr) {
		std::string ti;
		std::string tl = unit_tlv_text(*h, &ti);
		if (!tl.empty())
			f.str("tlvs", tl);
		if (!ti.empty())
			f.str("tunnel-index", ti);
		// The unit's option items.
		for (uint32_t i = 0; i < h->info.count; i++) {
			const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
			if (it != nullptr && it->sel == 0x145) {
				const char *p = it->u.if_aci_vlan_options.dynamic_profile;
				f.str("aci-vlan", std::string(p, strnlen(p, sizeof(it->u.if_aci_vlan_options.dynamic_profile))));
			} else if (it != nullptr && it->sel == 0x10d) {
				f.num("proxy-arp", it->u.if_proxy_arp_options_msg.mode);
			} else if (it != nullptr && it->sel == 0x12d) {
				f.num("arp-response", it->u.if_arp_resp_options_msg.option);
			} else if (it != nullptr && it->sel == 0x0c5) {
				f.num("reth-group", it->u.if_pfe_ae_reth_vsd_num.vsd_num);
			} else if (it != nullptr && it->sel == 0x0c6) {
				f.num("reth-state", it->u.if_pfe_ae_reth_state.reth_state);
			} else if (it != nullptr && it->sel == 0x132) {
				f.str("color", std::to_string(it->u.mc_ae_color.color_type) + "," +
				    std::to_string(it->u.mc_ae_color.color));
			} else if (it != nullptr && it->sel == 0x11d) {
				f.str("pppoe-uifl", uifl_text(it->u.if_pfe_pppoe_uifl_options));
			} else if (it != nullptr && it->sel == 0x0d2 && it->u.if_pfe_demux_options.get() != nullptr) {
				f.str("demux", demux_text(*it->u.if_pfe_demux_options.get()));
			} else if (it != nullptr && it->sel == 0x13f) {
				f.str("advisory", std::to_string(it->u.if_advisory_options.upstream) + "/" +
				    std::to_string(it->u.if_advisory_options.downstream));
			} else if (it != nullptr && it->sel == 0x170) {
				f.hex("down-reason", it->u.if_ifl_link_down_reason_msg.reason);
			} else if (it != nullptr && it->sel == 0x173) {
				f.num("fc-stats", it->u.if_pfe_fc_stats_options.enable);
			} else if (it != nullptr && it->sel == 0x0f5) {
				f.str("filters", filters_text(it->u.dfw_apply_info));
			} else if (it != nullptr && it->sel == 0x0d9) {
				const ifl_st_ctl_struct_rec &st = it->u.ifl_st_ctl_struct;
				f.str("storm", std::to_string(st.word0) + "," + std::to_string(st.word1) + "," +
				    std::to_string(st.flags));
			} else if (it != nullptr && it->sel == 0x168) {
				f.num("l3mcast", it->u.if_ifl_l3mcast_conf_status.status);
			} else if (it != nullptr && it->sel == 0x134) {
				f.num("mcae", it->u.if_irb_mcae_status.mcae_status);
			} else if (it != nullptr && it->sel == 0x0de) {
				// A VLAN unit's filter list: its two counts, then each entry
				// as MAC/PLEN@INDEX.
				const ea_filter_rec &ea = it->u.ea_filter;
				std::string t = std::to_string(ea.count1) + "," + std::to_string(ea.count2);
				for (uint32_t k = 0; ea.filters.ptr && k < ea.filters.count; k++) {
					const ether_filter_rec &e = ea.filters.ptr.get()[k];
					char m[40];
					snprintf(m, sizeof(m), "%02x:%02x:%02x:%02x:%02x:%02x/%u@%u", e.mac.addr[0], e.mac.addr[1],
					    e.mac.addr[2], e.mac.addr[3], e.mac.addr[4], e.mac.addr[5], (unsigned)e.plen,
					    (unsigned)e.index);
					t += std::string(k == 0 ? ":" : ",") + m;
				}
				f.str("ea-filter", t);
			} else if (it != nullptr && it->sel == 0x126) {
				f.num("captive-portal", it->u.ifl_cp_enabled_vlan.enabled);
			} else if (it != nullptr && it->sel == 0x12b) {
				const gre_ka_oam_info_rec &k = it->u.gre_ka_oam_info;
				f.str("keepalive", std::to_string(k.keepalive_flags) + "/" + std::to_string(k.keepalive_rx_count) +
				    "/" + std::to_string(k.keepalive_tx_count));
			} else if (it != nullptr && it->sel == 0x0bd) {
				f.num("tos-copy", it->u.if_tos.tos);
			} else if (it != nullptr && it->sel == 0x0b0) {
				f.num("tunnel-options", it->u.tunnel_options_struct.tunnel_options);
			} else if (it != nullptr && it->sel == 0x102) {
				const if_pfe_sd_tunnel_token_rec &t = it->u.if_pfe_sd_tunnel_token;
				f.str("xt-token", std::to_string(t.tx_token.valid) + "," + std::to_string(t.tx_token.token.value) +
				    "," + std::to_string(t.tx_token.attr2));
			} else if (it != nullptr && it->sel == 0x101) {
				const if_pfe_xt_params_rec &p = it->u.if_pfe_xt_params;
				const auto text = [](const idl_bytes &b) {
					const char *c = reinterpret_cast<const char *>(b.ptr.get());
					return c != nullptr ? std::string(c, strnlen(c, b.len)) : std::string();
				};
				f.str("xt-peer", text(p.peer_intf_name) + "." + std::to_string(p.peer_unit) + "," +
				    text(p.peer_qvx_name) + "," + std::to_string(p.peer_qvx_id));
			} else if (it != nullptr && it->sel == 0x180) {
				const if_vtep_options_rec &v = it->u.if_vtep_options;
				f.str("vtep", ipv4_text(v.vtep_ip) + "," + std::to_string(v.vtep_l2_rtt) + "," +
				    std::to_string(v.vtep_l3_rtt) + "," + std::to_string(v.vtep_src) + "," +
				    std::to_string(v.vtep_flags) + "," + std::to_string(v.vtep_ifl_idx));
			} else if (it != nullptr && it->sel == 0x185) {
				const if_ifl_esi_info_rec &e = it->u.if_ifl_esi_info;
				f.str("esi", esi_text(e.esi) + "," + std::to_string(e.mode));
			} else if (it != nullptr && it->sel == 0x186) {
				const if_ifl_esi_df_info_rec &e = it->u.if_ifl_esi_df_info;
				f.str("esi-df", esi_text(e.esi) + "," + std::to_string(e.mode) + "," + std::to_string(e.df_role) +
				    "," + std::to_string(e.sh_label));
			} else if (it != nullptr && it->sel == 0x0f2) {
				f.num("ut-token", it->u.if_ut_ifl_token_status.flags);
			} else if (it != nullptr && it->sel == 0x072) {
				f.num("lt-peer", it->u.ltif_peer_ifl_subunit_struct.peer_unit);
			} else if (it != nullptr && it->sel == 0x068) {
				// the unit's object-index entries, TYPE:ID:VALUE
				const std::string t = obj_index_text(it->u.iftlv_type_id_idx_seq);
				if (!t.empty())
					f.str("objs", t);
			}
		}
	}
}

} // namespace

const rts_command rts_cmd_unit = { "unit", RTS_TYPE_IFL, 107, parse, build, format };

bool rts_unit_next(const rts_decoded *after, rts_request &q)
{
	// By device name and unit number (the first unit's index is 0, which
	// names none): the kernel goes on to the next device's units after a
	// device's last.
	const U *prev = std::get_if<U>(&q.obj);
	const std::string was = prev != nullptr ? prev->device : "";
	const uint32_t was_unit = prev != nullptr ? prev->unit : 0;
	q = rts_request();
	U &r = rts_object<U>(q, rts_cmd_unit);
	q.op = RTM_GETNEXT;
	if (after == nullptr)
		return true;
	if (after->type != RTS_TYPE_IFL || after->member == nullptr)
		return false;
	auto *m = static_cast<const ifl_msg_rec *>(after->member);
	r.device = name_text(m->devname);
	r.unit = m->subunit;
	return !r.device.empty() && (r.device != was || r.unit != was_unit);
}

bool rts_unit_index_of(const rts_decoded &d, uint32_t &index, std::string &name)
{
	if (d.type != RTS_TYPE_IFL || d.member == nullptr)
		return false;
	auto *m = static_cast<const ifl_msg_rec *>(d.member);
	index = m->ifl_index.index;
	name = unit_name(m->devname, m->subunit);
	return index != 0;
}
