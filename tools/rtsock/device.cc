// Devices: "device OP NAME ..." as an interface device message, its media
// record and its information items, and a device message as a line.
#include "tools/rtsock/rtsock_cmd.h"
#include "schema/autoconf.h"
#include "schema/rdgroup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using D = rts_device_req;

// A=V,... with both sides numbers, A at most amax, V at most vmax.
template <typename T>
bool parse_pairs(const std::string &text, uint32_t amax, uint32_t vmax, std::vector<std::pair<T, T>> &out)
{
	// "1=5,2=9" gives the pairs (1,5) and (2,9). An empty element has no "=" and fails, but one
	// trailing comma is accepted, because at then equals the text's size and the loop ends. An
	// empty text fails at the last test. Both numbers are cast to T, so amax and vmax must fit in
	// it. On failure the pairs read so far stay in out.
	for (size_t at = 0; at < text.size();) {
		size_t comma = text.find(',', at);
		std::string e = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
		size_t eq = e.find('=');
		uint32_t a = 0, v = 0;
		if (eq == std::string::npos || !parse_u32(e.substr(0, eq), amax, a) || !parse_u32(e.substr(eq + 1), vmax, v))
			return false;
		out.push_back({ (T)a, (T)v });
		at = comma == std::string::npos ? text.size() : comma + 1;
	}
	return !out.empty();
}
// Declared ahead because the "autoconf" option in the table calls it, while its definition comes
// after the table.
bool parse_autoconf(const std::string &s, std::vector<D::autoconf_profile> &out);

// A setter stores its value in the request and returns false for a bad one. The words whose values
// build copies into the media record also set r.media. A new word of that kind must do so too:
// without it, only an add would carry the value, as build attaches the record for r.media or an
// add.
const rts_option<D> OPTIONS[] = {
	{ "index", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(D) { r.devidx = a.n; return true; }, nullptr },
	{ "media", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.media = true; r.media_type = (uint8_t)a.n; return true; }, nullptr },
	{ "lladdr", RTS_ARG_TEXT, 0, RTS_SET(D) {
		if (!parse_mac(a.text, r.lladdr))
			return false;
		r.lladdr_set = true;
		r.media = true;   // the address travels with the media record
		return true;
	}, nullptr },
	{ "altaddr", RTS_ARG_TEXT, 0, RTS_SET(D) {
		// The block after its 12-byte link-level header, as hex: its type
		// byte is 161, its length 12 more than the bytes given.
		r.altaddr_set = true;
		r.media = true;   // the block travels with the media record
		// The block's length byte counts the header as well, so the bytes may number at most 255
		// less SDL_HDRLEN: 243 with the 12-byte header.
		return parse_hex(a.text, r.altaddr) && r.altaddr.size() <= 255 - SDL_HDRLEN;
	}, "HEX" },
	{ "uplink", RTS_ARG_TEXT, 0, RTS_SET(D) {
		// OWNER,VALUE: 1 when this system owns the device.
		r.uplink_set = true;
		return parse_u32_fields(a.text, { { 1, &r.uplink_owner }, { 0xFFFF, &r.uplink_value } });
	}, "OWNER,VALUE" },
	{ "safilter", RTS_ARG_WORD, 0, RTS_SET(D) {
		// MAC,MAC,... or +N: N addresses from 00:00:5e:00:53:00 on.
		const std::string &s = a.text;
		bool ok = a.given;
		r.safilter_set = true;
		if (ok && s.size() > 1 && s[0] == '+') {
			uint32_t n = 0;
			// The count goes up to 256 because i fills only the last byte of the address: "+3"
			// ends in 0, 1 and 2. "+0" is accepted and gives an empty list, which is still sent
			// since safilter_set is already true.
			ok = parse_u32(s.substr(1), 256, n);
			for (uint32_t i = 0; ok && i < n; i++)
				r.safilter.push_back({ 0x00, 0x00, 0x5e, 0x00, 0x53, (uint8_t)i });
			return ok;
		}
		for (size_t at = 0; ok && at < s.size();) {
			size_t comma = s.find(',', at);
			uint8_t mac[6];
			ok = parse_mac(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at), mac);
			if (ok)
				r.safilter.push_back(std::vector<uint8_t>(mac, mac + 6));
			at = comma == std::string::npos ? s.size() : comma + 1;
		}
		return ok;
	}, nullptr },
	{ "container-mode", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.container_mode = (int)a.n; return true; }, nullptr },
	{ "group-members", RTS_ARG_TEXT, 0, RTS_SET(D) {
		// NAME:ROLE[:FLAG[:EXTRA]],... (FLAG octet 19, EXTRA octet 21); "none": no entries
		r.group_set = true;
		// "none" returns with group_set true and no members, so the group item is sent with a
		// count of 0. That differs from leaving the option out, which sends no group item unless
		// another group word is given.
		if (a.text == "none")
			return true;
		for (const std::string &e : comma_parts(a.text)) {
			std::vector<std::string> f;
			for (size_t at = 0;;) {
				size_t c = e.find(':', at);
				f.push_back(e.substr(at, c == std::string::npos ? std::string::npos : c - at));
				if (c == std::string::npos)
					break;
				at = c + 1;
			}
			uint32_t role = 0, flag = 0, extra = 0;
			// The size is tested before a field is read, so f[2] and f[3] are touched only when
			// present. "x1:1:2" gives role 1 and flag 2, and extra keeps its 0. The name is
			// limited to 15 bytes because fill_device_items copies it with no check of its own.
			if (f.size() < 2 || f.size() > 4 || f[0].empty() || f[0].size() > 15 || !parse_u32(f[1], 0xFF, role) ||
			    (f.size() > 2 && !parse_u32(f[2], 0xFF, flag)) || (f.size() > 3 && !parse_u32(f[3], 0xFF, extra)))
				return false;
			r.group_members.push_back({ f[0], (uint8_t)role, (uint8_t)flag, (uint8_t)extra });
		}
		return true;
	}, "NAME:ROLE[:FLAG[:EXTRA]],...|none" },
	{ "group-fpc-member", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.group_set = true; r.group_fpc_member = (uint8_t)a.n; return true; }, nullptr },
	{ "group-mode", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.group_set = true; r.group_mode = (uint8_t)a.n; return true; }, nullptr },
	{ "group-name", RTS_ARG_TEXT, 0, RTS_SET(D) { r.group_set = true; r.group_name = a.text; return a.text.size() < 16; }, "NAME" },
	{ "group-switch", RTS_ARG_TEXT, 0, RTS_SET(D) {
		// MEMBER[:WORD]
		size_t c = a.text.find(':');
		uint32_t w = 0;
		r.group_set = r.group_switch = true;
		r.group_protect = a.text.substr(0, c);
		// With no colon, c is npos, the member is the whole text and the word stays 0. The name
		// must stay below 40 bytes because it is later copied into a 40-byte area. The comma
		// expression stores the word only after the checks have passed and then yields true.
		return !r.group_protect.empty() && r.group_protect.size() < 40 &&
		    (c == std::string::npos || parse_u32(a.text.substr(c + 1), 0xFF, w)) && ((r.group_word = (uint8_t)w), true);
	}, "MEMBER[:WORD]" },
	{ "dcbx", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(D) { r.dcbx = a.n; r.dcbx_set = true; return true; }, nullptr },
	{ "name-unterminated", RTS_ARG_NONE, 0, RTS_SET(D) { r.name_unterminated = true; return true; }, nullptr },
	{ "item-type", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(D) { r.item_type = a.n; return true; }, nullptr },
	{ "encaps", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.media = true; r.encaps = (uint8_t)a.n; return true; }, nullptr },
	{ "link", RTS_ARG_TEXT, 0, RTS_SET(D) {
		r.media = true;
		r.link = a.text == "up";
		return a.text == "up" || a.text == "down";
	}, nullptr },
	{ "porttype", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(D) { r.porttype = (uint16_t)a.n; r.media = true; return true; }, nullptr },
	{ "dev-flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(D) { r.dev_flags = a.n; return true; }, nullptr },
	{ "linkflags", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(D) { r.linkflags = (uint16_t)a.n; r.media = true; return true; }, nullptr },
	{ "speed", RTS_ARG_TEXT, 0, RTS_SET(D) {
		r.media = true;
		return parse_u64(a.text, UINT64_MAX, r.speed);
	}, nullptr },
	{ "min-bandwidth", RTS_ARG_TEXT, 0, RTS_SET(D) {
		r.media = true;
		return parse_u64(a.text, UINT64_MAX, r.min_bandwidth);
	}, nullptr },
	// A stack port's: the same media word as a bundle's minimum bandwidth.
	{ "port-mask", RTS_ARG_TEXT, 0, RTS_SET(D) {
		// This fills the same field as "min-bandwidth", so if a request has both words the later
		// one is sent.
		r.media = true;
		return parse_u64(a.text, UINT64_MAX, r.min_bandwidth);
	}, "a 64-bit mask" },
	// The forwarding engine a stack port is on.
	{ "pfe", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.pfe = (uint8_t)a.n; r.media = true; return true; }, nullptr },
	{ "min-links", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.min_links = (uint8_t)a.n; r.media = true; return true; }, nullptr },
	{ "card-assoc", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.card_assoc = (uint8_t)a.n; r.media = true; return true; }, nullptr },
	{ "lp-options", RTS_ARG_TEXT, 0, RTS_SET(D) {
		// PROTECT[,NAME[:TYPE][,NAME[:TYPE]]]
		std::vector<std::string> ps = comma_parts(a.text);
		uint32_t protect = 0;
		if (ps.empty() || ps.size() > 3 || !parse_u32(ps[0], 0xFF, protect))
			return false;
		r.lp_set = true;
		r.lp_protect = (uint8_t)protect;
		// The position picks the field: "1,a:2,b" gives protect 1, first subgroup "a" of type 2
		// and second subgroup "b" of type 0. A name without a colon is taken whole, as substr with
		// npos runs to the end. The limit of three parts above is what lets every i other than 1
		// mean the second subgroup.
		for (size_t i = 1; i < ps.size(); i++) {
			size_t colon = ps[i].find(':');
			uint32_t type = 0;
			if (colon != std::string::npos && !parse_u32(ps[i].substr(colon + 1), 0xFF, type))
				return false;
			std::string name = ps[i].substr(0, colon);
			if (name.size() > 64)
				return false;
			(i == 1 ? r.lp_subgroup : r.lp_subgroup2) = name;
			(i == 1 ? r.lp_type : r.lp_type2) = (uint8_t)type;
		}
		return true;
	}, "PROTECT[,SUBGROUP[:TYPE][,SUBGROUP[:TYPE]]], names of at most 64 characters" },
	{ "lp-backup", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.lp_backup = (uint8_t)a.n; return true; }, nullptr },
	{ "lp-cmd", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.lp_cmd_set = true; r.lp_cmd = (uint8_t)a.n; return true; }, nullptr },
	{ "hold-up", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(D) { r.hold_up = a.n; r.media = true; return true; }, nullptr },
	{ "hold-down", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(D) { r.hold_down = a.n; r.media = true; return true; }, nullptr },
	{ "queues", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(D) { r.queues = (uint16_t)a.n; r.media = true; return true; }, nullptr },
	{ "queue-flags", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(D) { r.queue_flags = (uint16_t)a.n; r.media = true; return true; }, nullptr },
	{ "parent", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(D) { r.parent = (uint16_t)a.n; return true; }, nullptr },
	{ "fpc", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.fpc_slot = (uint8_t)a.n; r.media = true; return true; }, nullptr },
	{ "pic", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.pic_slot = (uint8_t)a.n; r.media = true; return true; }, nullptr },
	{ "filter-apply", RTS_ARG_TEXT, 0, RTS_SET(D) {
		// KIND:INDEX,... in order, or none.
		r.filter_apply_set = true;
		return parse_filter_apply(a.text, r.filter_apply);
	}, "KIND:INDEX,... or none" },
	{ "pointchange", RTS_ARG_NONE, 0, RTS_SET(D) { r.pointchange = true; return true; }, nullptr },
	{ "pc-fields", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(D) { r.pc_fields = a.n; return true; }, nullptr },
	{ "snmp-id", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(D) { r.snmp_id = a.n; return true; }, nullptr },
	{ "sender", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.sender = a.n; return true; }, nullptr },
	{ "opts", RTS_ARG_TEXT, 0, RTS_SET(D) {
		// ATTR=VALUE,...: an Ethernet port's option list.
		r.opts_set = true;
		for (size_t at = 0; at < a.text.size();) {
			size_t comma = a.text.find(',', at);
			std::string e = a.text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
			size_t eq = e.find('=');
			uint32_t attr = 0, value = 0;
			if (eq == std::string::npos || !parse_u32(e.substr(0, eq), 0xFFFF, attr) ||
			    !parse_u32(e.substr(eq + 1), 0xFFFF, value))
				return false;
			r.opts.push_back({ (uint16_t)attr, (uint16_t)value });
			at = comma == std::string::npos ? a.text.size() : comma + 1;
		}
		return !r.opts.empty();
	}, "ATTR=VALUE,..." },
	{ "if-opts", RTS_ARG_TEXT, 0, RTS_SET(D) {
		// OP=VALUE,...: a device's IF opcodes (1: its trace word).
		r.opts_sel = 0x003;
		// "opts" and "if-opts" append to the same list, and only this word changes opts_sel.
		// fill_device_items makes one item from the list, so once this word is given the whole
		// list goes out as item 0x003.
		r.opts_set = true;
		return parse_pairs(a.text, 0xFFFF, 0xFFFF, r.opts);
	}, "OP=VALUE,..." },
	{ "tlv", RTS_ARG_TEXT, 0, RTS_SET(D) { return parse_raw_tlv(a.text, r.tlvs); }, "TYPE:HEXBYTES" },
	{ "bfd-state", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.bfd_state = (int)a.n; return true; }, nullptr },
	{ "picset", RTS_ARG_TEXT, 0, RTS_SET(D) {
		r.picset_set = true;
		return parse_u32_fields(a.text, { { 0xFFFFFFFFu, &r.picset[0] }, { 0xFFFFFFFFu, &r.picset[1] } });
	}, "W1,W2" },
	{ "pm-inst", RTS_ARG_TEXT, 0, RTS_SET(D) {
		// 65 bytes in hex: the instance data, then its value byte.
		std::vector<uint8_t> t;
		// Lets parse_raw_tlv decode the hex by putting a type of 0 before it. The result starts
		// with a four-byte header whose bytes 2 and 3 are the total length, low byte first. A
		// total of 69 therefore means exactly 65 bytes were given, and the header is skipped when
		// they are copied out.
		if (!parse_raw_tlv("0:" + a.text, t) || t.size() < 4 + 65 || (t[2] | t[3] << 8) != 4 + 65)
			return false;
		r.pm_inst.assign(t.begin() + 4, t.begin() + 4 + 65);
		return true;
	}, "130 HEX DIGITS" },
	{ "mtu", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(D) { r.mtu = a.n; r.media = true; return true; }, nullptr },
	{ "port", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(D) { r.port = (uint16_t)a.n; r.media = true; return true; }, nullptr },
	{ "channel", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(D) { r.channel = (uint16_t)a.n; r.media = true; return true; }, nullptr },
	{ "pic-id", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(D) { r.pic_id = (uint16_t)a.n; r.media = true; return true; }, nullptr },
	{ "ms-opcodes", RTS_ARG_TEXT, 0, RTS_SET(D) { return parse_pairs(a.text, 0xFFFF, 0xFFFF, r.ms_opcodes); },
	    "OPCODE=VALUE,..." },
	// The text is never printed back: only its length.
	{ "password", RTS_ARG_TEXT, 0, RTS_SET(D) {
		r.password_set = true;
		r.password = a.text;
		if (a.text.size() > 132)
			err = "bad password: " + std::to_string(a.text.size()) + " bytes (at most 132)";
		return a.text.size() <= 132;
	}, "TEXT of at most 132 bytes" },
	{ "password-len", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(D) { r.password_len = a.n; return true; }, nullptr },
	{ "ms-options", RTS_ARG_TEXT, 0, RTS_SET(D) {
		r.ms_options_set = true;
		// The limit of 27 is only the highest field number. Fields 0, 14 and 15 pass here and are
		// refused later by ms_option_set, which makes build fail.
		return parse_pairs(a.text, 27, 0xFFFFFFFFu, r.ms_options);
	}, "FIELD=VALUE,... (fields 1-13, 16-27)" },
	{ "ms-unit", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(D) { r.ms_unit = a.n; return true; }, nullptr },
	{ "redundancy", RTS_ARG_NUMBER, 0xFF, RTS_SET(D) { r.redundancy = (int)a.n; return true; }, nullptr },
	{ "autoconf", RTS_ARG_TEXT, 0, RTS_SET(D) {
		r.autoconf_set = true;
		// "none" succeeds with an empty profile list. As autoconf_set is true, the item is still
		// sent, with both profile counts left unraised.
		return a.text == "none" || parse_autoconf(a.text, r.autoconf);
	}, "none, or vFLAGS:LO-HI,...;sFLAGS:LO-HI/LO-HI,...;..." },
};

// A field of a service-card device's options by its id; false for one the
// item does not carry here (14, 15: the password is its own option).
bool ms_option_set(if_pfe_multiservice_options_rec &o, uint32_t id, uint32_t v)
{
	// Each case stores the value first and then reports whether it fitted, so a value too large
	// for its field has already been cut short in o when false comes back. A caller must give up
	// the item then, as fill_ms_items does.
	switch (id) {
	case 1: o.attr1 = (uint8_t)v; return v <= 0xff;
	case 2: o.attr2 = (uint8_t)v; return v <= 0xff;
	case 3: o.attr3 = (uint8_t)v; return v <= 0xff;
	case 4: o.attr4 = (uint8_t)v; return v <= 0xff;
	case 5: o.attr5 = (uint8_t)v; return v <= 0xff;
	case 6: o.attr6 = (uint8_t)v; return v <= 0xff;
	case 7: o.attr7 = v; return true;
	case 8: o.attr8 = v; return true;
	case 9: o.attr9 = v; return true;
	case 10: o.attr10 = v; return true;
	case 11: o.attr11 = v; return true;
	case 12: o.attr12 = v; return true;
	case 13: o.attr13.value = v; return true;
	// The chassis-internal addresses are kept in network order.
	case 16: o.pic_addr = htobe32(v); return true;
	case 17: o.scc_ip_addr = htobe32(v); return true;
	case 18: o.lcc_ip_addr = htobe32(v); return true;
	case 19: o.attr19 = htobe32(v); return true;
	case 20: o.attr20 = htobe32(v); return true;
	case 21: o.attr21 = (uint8_t)v; return v <= 0xff;
	case 22: o.attr22 = v; return true;
	case 23: o.attr23 = (uint8_t)v; return v <= 0xff;
	case 24: o.attr24.value = v; return true;
	case 25: o.attr25 = (uint8_t)v; return v <= 0xff;
	case 26: o.vc_enabled = (uint8_t)v; return v <= 0xff;
	case 27: o.cid = htobe16((uint16_t)v); return v <= 0xffff;
	default: return false;
	}
}

void ms_password(const D &r, password_msg_rec &p)
{
	// The copy has no bound of its own and relies on the "password" option having refused more
	// than 132 bytes.
	memcpy(p.password, r.password.data(), r.password.size());
	// A negative password_len means that no "password-len" was given, and the text's own size is
	// sent. Otherwise the given number is sent as it is, even if it differs from the size.
	p.password_len = r.password_len >= 0 ? (uint32_t)r.password_len : (uint32_t)r.password.size();
}

// A service-card device's items: 91, 92, 93, 94, 138.
bool fill_ms_items(const D &r, std::vector<rts_msg_info_rec *> &items, rts_arena &a)
{
	if (!r.ms_opcodes.empty()) {
		auto *it = a.make<rts_msg_info_rec>();
		auto *e = static_cast<iftlv_opcode_rec *>(a.alloc((uint32_t)(r.ms_opcodes.size() * sizeof(iftlv_opcode_rec))));
		if (it == nullptr || e == nullptr)
			return false;
		for (size_t i = 0; i < r.ms_opcodes.size(); i++)
			e[i] = { r.ms_opcodes[i].first, r.ms_opcodes[i].second };
		it->sel = 0x05b;
		it->u.if_opcode.entries.ptr.set(e);
		it->u.if_opcode.entries.count = (uint32_t)r.ms_opcodes.size();
		items.push_back(it);
	}
	// The password is sent in one place: as item 0x05c when it is alone, or inside item 0x05d when
	// "ms-options" is given too.
	if (r.password_set && !r.ms_options_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x05c;
		ms_password(r, it->u.password_msg);
		items.push_back(it);
	}
	if (r.ms_options_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x05d;
		// The fields are applied in the order given, so a repeated field keeps its last value. One
		// refused field fails the whole request, not just that field.
		for (const auto &f : r.ms_options)
			if (!ms_option_set(it->u.if_pfe_multiservice_options, f.first, f.second))
				return false;
		if (r.password_set)
			ms_password(r, it->u.if_pfe_multiservice_options.password);
		items.push_back(it);
	}
	// A negative value means the word was not given, so unit 0 can be sent. The tests on
	// redundancy, bfd_state and container_mode follow the same rule, and a new field of this kind
	// must start below zero.
	if (r.ms_unit >= 0) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x05e;
		it->u.ifl_idx.index = (uint32_t)r.ms_unit;
		items.push_back(it);
	}
	if (r.redundancy >= 0) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x08a;
		it->u.if_pfe_redundancy_options.attr1 = (uint8_t)r.redundancy;
		items.push_back(it);
	}
	return true;
}

// One profile's ranges: "LO-HI" each, or "LO-HI/LO-HI" for a stacked one.
bool parse_ranges(const std::string &s, D::autoconf_profile &p)
{
	for (size_t at = 0; at < s.size();) {
		size_t comma = s.find(',', at);
		std::string e = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
		at = comma == std::string::npos ? s.size() : comma + 1;
		std::array<uint16_t, 4> v = {};
		const size_t slash = e.find('/');
		// Each range must match the kind of its profile: a stacked one needs the slash and a plain
		// one must not have it. The caller therefore has to set p.stacked before this call.
		if (p.stacked != (slash != std::string::npos))
			return false;
		// "1-10/20-30" fills v with 1, 10, 20, 30; a plain "1-10" fills 1, 10 and leaves the last
		// two 0. In the plain case slash is npos, so the first half is the whole element.
		for (int half = 0; half < (p.stacked ? 2 : 1); half++) {
			std::string pair = half == 0 ? e.substr(0, slash) : e.substr(slash + 1);
			size_t dash = pair.find('-');
			uint32_t lo = 0, hi = 0;
			if (dash == std::string::npos || !parse_u32(pair.substr(0, dash), 0xFFFF, lo) ||
			    !parse_u32(pair.substr(dash + 1), 0xFFFF, hi))
				return false;
			v[2 * half] = (uint16_t)lo;
			v[2 * half + 1] = (uint16_t)hi;
		}
		p.ranges.push_back(v);
	}
	// The block counts a profile's ranges in a byte.
	return !p.ranges.empty() && p.ranges.size() <= 0xFF;
}

bool parse_autoconf(const std::string &s, std::vector<D::autoconf_profile> &out)
{
	// Profiles are separated by semicolons: "v2:1-10;s0:5-6/7-8" gives a plain profile with flags
	// 2 and one range, then a stacked one with flags 0. One trailing semicolon is accepted, while
	// an empty profile in the middle is too short and fails.
	for (size_t at = 0; at < s.size();) {
		size_t semi = s.find(';', at);
		std::string e = s.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
		at = semi == std::string::npos ? s.size() : semi + 1;
		size_t colon = e.find(':');
		uint32_t flags = 0;
		// The size is tested first so that e[0] exists. The flags are the digits between the
		// letter and the colon, and the colon has to be known before substr can take them.
		if (e.size() < 3 || (e[0] != 'v' && e[0] != 's') || colon == std::string::npos ||
		    !parse_u32(e.substr(1, colon - 1), 0xFF, flags))
			return false;
		D::autoconf_profile p;
		// Must be set before parse_ranges runs, which reads it to choose between one pair and two.
		p.stacked = e[0] == 's';
		p.flags = (uint8_t)flags;
		if (!parse_ranges(e.substr(colon + 1), p))
			return false;
		out.push_back(p);
	}
	return !out.empty();
}

bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	D &r = rts_object<D>(q, rts_cmd_device);
	uint32_t none = 0;
	// The steps run in order and stop at the first failure, so err keeps the message of that step.
	// Options start at word 3, after the object, the operation and the name. The name is checked
	// last because "name-unterminated", which is known only after the options are read, turns the
	// check off.
	return rts_parse_head(w, q, rts_cmd_device, 1, false, err) && rts_parse_ifname(w, 1, q, r.device, none, err) &&
	    rts_parse_options(OPTIONS, w, 3, q, r, "device", err) &&
	    (r.name_unterminated || rts_check_device_name(r.device, err));
}

// A device request's items: its filters, its source-address filters,
// its container mode, a bundle's options, its shared-uplink role.
bool fill_device_items(const D &r, rts_hdr_rec &h, rts_arena &a)
{
	// Collects pointers to items made in the arena, and attach_items hangs them on the header at
	// the end. The order of the blocks below is the order of the list. Each block returns false
	// when an allocation fails, and the items gathered so far are then never attached.
	std::vector<rts_msg_info_rec *> items;
	if (!add_filter_apply(r.filter_apply_set, r.filter_apply, items, a) || !add_raw_tlvs(r.tlvs, items, a) ||
	    !fill_ms_items(r, items, a))
		return false;
	if (r.opts_set) {
		auto *it = a.make<rts_msg_info_rec>();
		auto *e = static_cast<iftlv_opcode_rec *>(a.alloc((uint32_t)(r.opts.size() * sizeof(iftlv_opcode_rec))));
		if (it == nullptr || e == nullptr)
			return false;
		for (size_t i = 0; i < r.opts.size(); i++)
			e[i] = { r.opts[i].first, r.opts[i].second };
		it->sel = r.opts_sel;
		it->u.if_opcode.entries.ptr.set(e);
		it->u.if_opcode.entries.count = (uint32_t)r.opts.size();
		items.push_back(it);
	}
	if (r.picset_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x115;
		it->u.if_pfe_picset_info.picset1 = r.picset[0];
		it->u.if_pfe_picset_info.picset2 = r.picset[1];
		items.push_back(it);
	}
	if (!r.pm_inst.empty()) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x130;
		// The "pm-inst" option has made sure that the vector is either empty or exactly 65 bytes.
		// The first 64 are the data and byte 64, the last, is the value.
		memcpy(it->u.if_pfe_pm_inst_info.pm_inst_data, r.pm_inst.data(), 64);
		it->u.if_pfe_pm_inst_info.pm_inst_value = r.pm_inst[64];
		items.push_back(it);
	}
	if (r.autoconf_set) {
		auto *it = a.make<rts_msg_info_rec>();
		auto *b = a.make<if_pfe_autoconf_ifd_options_rec>();
		if (it == nullptr || b == nullptr)
			return false;
		// What the block holds: more is the kernel's to refuse.
		for (const D::autoconf_profile &p : r.autoconf) {
			// count refers to the counter of the profile's own kind, so plain and stacked profiles
			// are numbered separately. It keeps rising past the 16 slots: with 18 plain profiles
			// the count sent is 18 and the first 16 are stored.
			uint8_t &count = p.stacked ? b->svlan_profile_count : b->vlan_profile_count;
			const uint32_t i = count++;
			if (i >= 16)
				continue;
			// A count past the slots is sent as given, the slots filled.
			const size_t n = std::min<size_t>(p.ranges.size(), 32);
			if (p.stacked) {
				auto &dst = b->svlan_profiles[i];
				dst.svlan_opt4 = p.flags;
				dst.range_count = (uint8_t)p.ranges.size();
				for (size_t k = 0; k < n; k++)
					dst.ranges[k] = { { p.ranges[k][0], p.ranges[k][1] }, { p.ranges[k][2], p.ranges[k][3] } };
			} else {
				auto &dst = b->vlan_profiles[i];
				dst.vlan_opt4 = p.flags;
				dst.range_count = (uint8_t)p.ranges.size();
				for (size_t k = 0; k < n; k++)
					dst.ranges[k] = { { p.ranges[k][0], p.ranges[k][1] } };
			}
		}
		it->sel = 0x0d7;
		it->u.if_pfe_autoconf_ifd_options.set(b);
		items.push_back(it);
	}
	if (r.bfd_state >= 0) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x16f;
		it->u.bfd_port_state.bfd_state = (uint8_t)r.bfd_state;
		items.push_back(it);
	}
	if (r.safilter_set) {
		auto *it = a.make<rts_msg_info_rec>();
		// One byte more than the addresses need, so that an empty list does not ask for zero
		// bytes. The null test below then means a failed allocation and not an empty list.
		auto *macs =
		    static_cast<ether_addr_rec *>(a.alloc((uint32_t)(r.safilter.size() * sizeof(ether_addr_rec) + 1)));
		if (it == nullptr || macs == nullptr)
			return false;
		for (size_t i = 0; i < r.safilter.size(); i++)
			memcpy(macs[i].addr, r.safilter[i].data(), 6);
		it->sel = 0x25;
		it->u.ge_safilter.source_macs.ptr.set(macs);
		it->u.ge_safilter.source_macs.count = (uint32_t)r.safilter.size();
		items.push_back(it);
	}
	if (r.container_mode >= 0) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x0da;
		it->u.if_pfe_container_options.option = (uint8_t)r.container_mode;
		items.push_back(it);
	}
	if (r.group_set) {
		auto *it = a.make<rts_msg_info_rec>();
		const uint32_t n = (uint32_t)r.group_members.size();
		// With no members nothing is allocated and es stays null, which is why the test below
		// treats null as a failure only when n is not 0.
		auto *es = n != 0 ? static_cast<rd_group_member_rec *>(a.alloc(n * (uint32_t)sizeof(rd_group_member_rec))) : nullptr;
		if (it == nullptr || (n != 0 && es == nullptr))
			return false;
		it->sel = 0x142;
		auto &g = it->u.rd_group_redun_info;
		g.mode = r.group_mode;
		g.fpc_member = r.group_fpc_member;
		memcpy(g.group_name, r.group_name.c_str(), r.group_name.size());
		if (r.group_switch) {
			// The switch command names its member in the 40 bytes from
			// offset 56, its word at 96.
			g.cmd = 1;
			// The option limits the name to 39 bytes, so its last byte lies at offset 94 at most,
			// clear of the word at 96. Both places are fixed offsets into g, so they depend on the
			// layout of that record.
			memcpy(reinterpret_cast<uint8_t *>(&g) + 56, r.group_protect.c_str(), r.group_protect.size());
			reinterpret_cast<uint8_t *>(&g)[96] = r.group_word;
		}
		for (uint32_t i = 0; i < n; i++) {
			// The entry is cleared before it is filled. The name is copied without a terminator,
			// and fields such as op_state are not set here, so they would otherwise hold whatever
			// the memory held.
			memset(&es[i], 0, sizeof(es[i]));
			memcpy(es[i].member_name, r.group_members[i].name.c_str(), r.group_members[i].name.size());
			es[i].cfg_state = r.group_members[i].role;
			es[i].redun_state = r.group_members[i].flag;
			es[i].attr6 = r.group_members[i].extra;
		}
		g.members.ptr.set(es);
		g.members.count = n;
		items.push_back(it);
	}
	if (r.dcbx_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x13a;
		it->u.dcbx_info_tlv.dcbx_info = r.dcbx;
		items.push_back(it);
	}
	if (r.lp_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x046;
		it->u.agg_parent_options.link_protect = r.lp_protect;
		it->u.agg_parent_options.backup = r.lp_backup;
		// The names are copied by size without a terminator and with no check here; the
		// 64-character limit is kept by the "lp-options" word. A subgroup that was not given is
		// empty and copies nothing.
		memcpy(it->u.agg_parent_options.subgroups[0].name, r.lp_subgroup.c_str(), r.lp_subgroup.size());
		it->u.agg_parent_options.subgroups[0].option = r.lp_type;
		memcpy(it->u.agg_parent_options.subgroups[1].name, r.lp_subgroup2.c_str(), r.lp_subgroup2.size());
		it->u.agg_parent_options.subgroups[1].option = r.lp_type2;
		items.push_back(it);
	}
	if (r.lp_cmd_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		// The item type is the one that "redundancy" uses in fill_ms_items, but the value goes
		// into attr2 instead of attr1. A request with both words carries two items of this type.
		it->sel = 0x08a;
		it->u.if_pfe_redundancy_options.attr2 = r.lp_cmd;
		items.push_back(it);
	}
	if (r.uplink_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0xed;
		it->u.if_pfe_sul_info.owner = (uint8_t)r.uplink_owner;
		it->u.if_pfe_sul_info.attr2 = (uint16_t)r.uplink_value;
		items.push_back(it);
	}
	return attach_items(items, h, a);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const D &r = std::get<D>(q.obj);
	bool ok = true;
	auto *m = new_member<ifdev_msg_rec>(q, a, tlv_rtti_sizeof_ifdev_msg_0, member);
	if (m == nullptr)
		return false;
	m->devidx = (uint16_t)r.devidx;
	m->rel_devidx = r.parent;
	m->flags = r.dev_flags;
	m->chg_flags = r.pointchange ? 0x2000 : 0;
	m->pc_flags = r.pc_fields;
	m->snmp_id.index = r.snmp_id;
	m->hdr.sender = (uint8_t)r.sender;
	ok = fill_name(r.device, m->name, a);
	// Runs after fill_name, which sets the length: the name's bytes stay as they are and only the
	// counted length loses its last byte.
	if (ok && r.name_unterminated)
		m->name.len--;
	if (ok)
		ok = fill_device_items(r, m->hdr, a);
	// A device is made only with its media record.
	if (ok && (r.media || q.op == RTM_ADD)) {
		auto *md = a.make<ifmedia_rec>();
		ok = md != nullptr;
		if (ok) {
			md->type = r.media_type;
			md->porttype = r.porttype;
			md->cos.v1 = r.queues;
			md->cos.v2 = r.queue_flags;
			md->fpc_slot = r.fpc_slot;
			md->pic_slot = r.pic_slot;
			md->m14 = r.pfe;
			// "encaps" and "link" share one byte of the record. An encapsulation other than 0
			// wins; with "encaps 0", or without the word, the byte holds the link value.
			md->link = r.encaps != 0 ? r.encaps : r.link;
			md->mtu = r.mtu;
			md->speed = r.speed;
			md->flags = r.linkflags;
			md->m20 = r.hold_up;
			md->m21 = r.hold_down;
			md->m11 = r.min_links;
			md->m12 = r.min_bandwidth;
			md->m30 = r.card_assoc;
			md->m16 = r.port;
			md->m18 = r.channel;
			md->pic_i2c_id = r.pic_id;
			m->media.ptr.set(md);
			m->media.count = 1;
		}
	}
	if (ok && r.lladdr_set)
		ok = fill_lladdr(r.lladdr, m->lladdr1, a);
	if (ok && r.altaddr_set) {
		// new_lladdr is given the full size, header included, and the size of the bytes alone. The
		// bytes are then copied just behind the header, and the limit in the "altaddr" option
		// keeps the total within the one-byte length.
		uint8_t *sa = new_lladdr(SDL_HDRLEN + (uint32_t)r.altaddr.size(), 161, (uint8_t)r.altaddr.size(), m->lladdr3, a);
		ok = sa != nullptr;
		if (ok)
			memcpy(sa + SDL_HDRLEN, r.altaddr.data(), r.altaddr.size());
	}
	return ok;
}

// The info items of a message: their types, with the value of the small
// ones ("4,33,71=16,...").
std::string info_text(const rts_hdr_rec &h)
{
	std::string t;
	for (uint32_t i = 0; i < h.info.count; i++) {
		// The list is indexed without a null test, so the caller must have made sure of
		// h.info.ptr, as format does. A single entry may still be null and is skipped.
		const rts_msg_info_rec *it = h.info.ptr.get()[i].get();
		// The information object is shown on its own.
		if (it == nullptr || it->sel == 0x070000ff)
			continue;
		if (!t.empty())
			t += ",";
		t += std::to_string(it->sel);
		switch (it->sel) {
		case 0x046: {
			// a bundle's link protection and first subgroup, when set
			const auto &o = it->u.agg_parent_options;
			std::string sg(o.subgroups[0].name, strnlen(o.subgroups[0].name, sizeof(o.subgroups[0].name)));
			// Types are printed in decimal, so this item shows as 70. With protection 1 and a
			// subgroup "a" the text is "70=1:a"; with neither set it is just "70".
			if (o.link_protect != 0 || !sg.empty())
				t += "=" + std::to_string(o.link_protect) + ":" + sg;
			break;
		}
		case 0x047: t += "=" + std::to_string(it->u.agg_child_options.options); break;
		case 0x0da: t += "=" + std::to_string(it->u.if_pfe_container_options.option); break;
		case 0x144: t += "=" + std::to_string(it->u.if_lt_options_tlv.option); break;
		case 0x142: {
			// a redundancy group: its member count, each member's name and
			// role, redundancy and operational states, and the last switch
			const auto &g = it->u.rd_group_redun_info;
			t += "=" + std::to_string(g.members.count);
			const rd_group_member_rec *e = g.members.ptr.get();
			// The count printed above is the message's own, while at most 96 members are read, so
			// the list can be shorter than the count. A member "x1" with states 1, 0 and 2 prints
			// as "/x1:1:0:2".
			for (uint32_t k = 0; e != nullptr && k < g.members.count && k < 96; k++) {
				const char *nm = reinterpret_cast<const char *>(e[k].member_name);
				t += "/" + std::string(nm, strnlen(nm, sizeof(e[k].member_name))) + ":" +
				    std::to_string(e[k].cfg_state) + ":" + std::to_string(e[k].redun_state) + ":" +
				    std::to_string(e[k].op_state);
			}
			const char *act = reinterpret_cast<const char *>(g.switch_info.active_member);
			const char *prev = reinterpret_cast<const char *>(g.switch_info.previous_member);
			// Printed only when an active member is named. The new one comes first and the
			// previous one after "<": "/active:x2<x1".
			if (act[0] != 0)
				t += "/active:" + std::string(act, strnlen(act, 16)) + "<" + std::string(prev, strnlen(prev, 16));
			break;
		}
		case 0x12e: t += "=" + std::to_string(it->u.clksync_info_tlv.info); break;
		case 0x13a: t += "=" + std::to_string(it->u.dcbx_info_tlv.dcbx_info); break;
		case 0x13d: t += "=" + std::to_string(it->u.clksync_capab_tlv.capab); break;
		case 0x151: t += "=" + std::to_string(it->u.vnode_ppfeid.ppfeid); break;
		case 0x17a: t += "=" + std::to_string(it->u.ifd_fpc_i2c_id.i2c_id); break;
		case 0x08a: t += "=" + std::to_string(it->u.if_pfe_redundancy_options.attr1); break;
		default: break;
		}
	}
	return t;
}

std::string mac_text(const uint8_t *b)
{
	// Six pairs of digits and five colons make 17 characters, and the terminator is the 18th.
	char t[18];
	snprintf(t, sizeof(t), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
	return t;
}

// A port's autoconfiguration block as the option writes it.
std::string autoconf_text(const if_pfe_autoconf_ifd_options_rec &b)
{
	std::string t;
	auto pair = [](uint16_t lo, uint16_t hi) { return std::to_string(lo) + "-" + std::to_string(hi); };
	// The counts come from the message and may exceed what the block holds, so the loops also stop
	// at 16 profiles and 32 ranges, the same limits fill_device_items writes within. Plain
	// profiles are printed before stacked ones, so a list that mixed the two comes back grouped by
	// kind.
	for (uint32_t i = 0; i < b.vlan_profile_count && i < 16; i++) {
		const auto &p = b.vlan_profiles[i];
		t += (t.empty() ? "v" : ";v") + std::to_string(p.vlan_opt4) + ":";
		for (uint32_t k = 0; k < p.range_count && k < 32; k++)
			t += (k ? "," : "") + pair(p.ranges[k].range.vlan_low, p.ranges[k].range.vlan_high);
	}
	for (uint32_t i = 0; i < b.svlan_profile_count && i < 16; i++) {
		const auto &p = b.svlan_profiles[i];
		t += (t.empty() ? "s" : ";s") + std::to_string(p.svlan_opt4) + ":";
		for (uint32_t k = 0; k < p.range_count && k < 32; k++)
			t += (k ? "," : "") + pair(p.ranges[k].first_range.vlan_low, p.ranges[k].first_range.vlan_high) + "/" +
			    pair(p.ranges[k].second_range.vlan_low, p.ranges[k].second_range.vlan_high);
	}
	return t.empty() ? "none" : t;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const ifdev_msg_rec *>(member);
	f.pos("name", name_text(m->name));
	f.num("index", m->devidx);
	if (m->rel_devidx)
		f.num("parent", m->rel_devidx);
	f.hex("flags", m->flags);
	if (m->attr != 0)
		f.hex("attr", m->attr);
	// what a next hop bound to the device names it by, with its index
	if (m->generation)
		f.num("generation", m->generation);
	if (m->snmp_id.index != 0)
		f.num("snmp", m->snmp_id.index);
	// The media fields are printed only when the message has a media record. Apart from the type
	// and the link state, a field that is 0 is left out, so a missing key means zero and not an
	// unknown value.
	if (const ifmedia_rec *md = m->media.count ? m->media.ptr.get() : nullptr) {
		f.num("media", md->type);
		// The link's state is the device's (its hard down); the media
		// record's link byte is the link encapsulation.
		f.str("link", (m->flags & RTS_IFD_HARD_DOWN) != 0 ? "down" : "up");
		if (md->link)
			f.num("encaps", md->link);
		if (md->porttype)
			f.num("porttype", md->porttype);
		if (md->mtu)
			f.num("mtu", md->mtu);
		if (md->speed)
			f.num("speed", md->speed);
		if (md->cos.v1)
			f.num("queues", md->cos.v1);
		if (md->cos.v2)
			f.num("queue-flags", md->cos.v2);
		// a bundle's media settings
		if (md->m11)
			f.num("min_links", md->m11);
		if (md->m12)
			f.num("min_bandwidth", md->m12);
		if (md->m30)
			f.num("card_assoc", md->m30);
		if (md->m14)
			f.num("pfe", md->m14);
		if (md->flags)
			f.num("linkflags", md->flags);
		if (md->m20)
			f.num("hold-up", md->m20);
		if (md->m21)
			f.num("hold-down", md->m21);
	}
	if (m->lladdr1.count && m->lladdr1.ptr)
		f.str("lladdr", sockaddr_text(m->lladdr1.ptr.get()[0]));
	if (m->lladdr2.count && m->lladdr2.ptr)
		f.str("hwaddr", sockaddr_text(m->lladdr2.ptr.get()[0]));
	if (m->lladdr3.count && m->lladdr3.ptr) {
		// the alternate-address block whole, its length byte first
		const uint8_t *sa = m->lladdr3.ptr.get()[0].sa.get();
		std::string t;
		char b[3];
		// sa[0] is the block's whole length and so bounds the loop. The text includes the header,
		// which the "altaddr" option does not take, so a printed block is longer than the hex that
		// made it.
		for (uint32_t i = 0; sa != nullptr && i < sa[0]; i++) {
			snprintf(b, sizeof(b), "%02x", sa[i]);
			t += b;
		}
		f.str("altaddr", t.empty() ? "-" : t);
	}
	if (h != nullptr && h->info.count != 0 && h->info.ptr) {
		std::string t = info_text(*h);
		if (!t.empty())
			f.str("info", t);
		// The media's information object: its size and format. The
		// spanning-tree index, which a port's object names as well as
		// its own item, is printed once.
		bool stp_named = false;
		// Prints the first index it is given and ignores later ones. Its state lasts for the whole
		// loop over the items, because the index may turn up in an item of its own and again
		// inside an information object.
		auto stp_index = [&](uint16_t v) {
			if (!stp_named)
				f.num("stp-index", v);
			stp_named = true;
		};
		// info_text has listed the item types; this pass prints the contents of some of them. Each
		// known type ends in continue, so only the information object, 0x070000ff, gets to the
		// code at the bottom. A new type has to be handled above that test.
		for (uint32_t i = 0; i < h->info.count; i++) {
			const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
			if (it != nullptr && it->sel == 0xed) {
				f.num("uplink-owner", it->u.if_pfe_sul_info.owner);
				f.num("uplink-value", it->u.if_pfe_sul_info.attr2);
				continue;
			}
			// A password can come alone or inside the options item, so pw is pointed at the right
			// one of the two, and both kinds then share the printing of the length.
			if (it != nullptr && (it->sel == 0x05d || it->sel == 0x05c)) {
				// A service-card device's options; of a password only
				// its length.
				const password_msg_rec &pw = it->sel == 0x05c ? it->u.password_msg
									      : it->u.if_pfe_multiservice_options.password;
				if (it->sel == 0x05d) {
					const auto &o = it->u.if_pfe_multiservice_options;
					// Turns the address back from network order, undoing the conversion in
					// ms_option_set, so a field given as 16=255 is printed as the value 255 in
					// hex.
					f.hex("ms-pic-addr", be32toh(o.pic_addr));
					f.hex("ms-scc-addr", be32toh(o.scc_ip_addr));
					f.hex("ms-lcc-addr", be32toh(o.lcc_ip_addr));
					f.hex("ms-addr19", be32toh(o.attr19));
					f.hex("ms-addr20", be32toh(o.attr20));
					f.num("ms-unit", o.attr13.value);
					f.num("ms-attr1", o.attr1);
					f.num("ms-attr9", o.attr9);
				}
				f.num("password-len", pw.password_len);
				continue;
			}
			if (it != nullptr && it->sel == 0x0f5) {
				f.str("filters", filters_text(it->u.dfw_apply_info));
				continue;
			}
			if (it != nullptr && it->sel == 0x025) {
				// the port's source filters: MAC,...
				const ether_addr_rec *a = it->u.ge_safilter.source_macs.ptr.get();
				std::string t;
				for (uint32_t k = 0; a != nullptr && k < it->u.ge_safilter.source_macs.count; k++)
					t += (k ? "," : "") + mac_text(a[k].addr);
				if (!t.empty())
					f.str("safilter", t);
				continue;
			}
			if (it != nullptr && it->sel == 0x06d) {
				// the slotted filters: SLOT:MAC/PLEN,... (sources first)
				const ether_filter_rec *e = it->u.ge_eafilter.filters.ptr.get();
				std::string t;
				for (uint32_t k = 0; e != nullptr && k < it->u.ge_eafilter.filters.count; k++)
					t += (k ? "," : "") + std::to_string(e[k].index) + ":" + mac_text(e[k].mac.addr) + "/" +
					    std::to_string(e[k].plen);
				if (!t.empty())
					f.str("eafilter", t);
				continue;
			}
			if (it != nullptr && it->sel == 0x130) {
				// the performance-monitoring instance block, in hex
				const auto &pm = it->u.if_pfe_pm_inst_info;
				std::string t;
				char b[3];
				// The comma joins the formatting and the append into one loop statement. With the
				// value byte added after the loop the text has 130 digits, the form that the
				// "pm-inst" option takes.
				for (uint8_t v : pm.pm_inst_data)
					snprintf(b, sizeof(b), "%02x", v), t += b;
				snprintf(b, sizeof(b), "%02x", pm.pm_inst_value);
				f.str("pm-inst", t + b);
				continue;
			}
			if (it != nullptr && it->sel == 0x021) {
				// an Ethernet port's option block, in hex
				const auto *o = reinterpret_cast<const uint8_t *>(&it->u.if_pfe_ge_options);
				std::string t;
				char h[3];
				bool any = false;
				for (size_t k = 0; k < sizeof(it->u.if_pfe_ge_options); k++)
					snprintf(h, sizeof(h), "%02x", o[k]), t += h, any = any || o[k] != 0;
				// a port with no options set prints none, as before they were kept
				if (any)
					f.str("ge-options", t);
				continue;
			}
			if (it != nullptr && it->sel == 0x0d7) {
				if (const if_pfe_autoconf_ifd_options_rec *b = it->u.if_pfe_autoconf_ifd_options.get())
					f.str("autoconf", autoconf_text(*b));
				continue;
			}
			if (it == nullptr || it->sel != 0x070000ff)
				continue;
			// A port's spanning-tree index comes alone in its item 181.
			const uint8_t *b = it->u.iftlv_generic.block.ptr.get();
			uint32_t n = it->u.iftlv_generic.block.len;
			// A lone index is exactly one entry: a four-byte header, with type 181 and length 6,
			// and a two-byte value. The test for 6 bytes comes before the header is read. A block
			// that does not match is treated as an information object below.
			if (b != nullptr && n >= 6 && le16dec(b) == 181 && le16dec(b + 2) == 6) {
				stp_index(le16dec(b + 4));
				continue;
			}
			f.num("info-object", n);
			f.num("info-format", m->info_fmt);
			// A plain TLV area may name it among its items.
			for (uint32_t at = 0; b != nullptr && m->info_fmt == 1 && at + 4 <= n;) {
				// An entry starts with a two-byte type and a two-byte length, both low byte first,
				// and the length includes these four bytes. A length of 0 would never move the
				// walk on, and one beyond the rest of the block would lead to reads past its end,
				// so a length below 4 or too long ends the walk.
				uint16_t type = le16dec(b + at), len = le16dec(b + at + 2);
				if (len < 4 || len > n - at)
					break;
				if (type == 181 && len == 6)
					stp_index(le16dec(b + at + 4));
				// a bundle's LACP options: mode, periodic rate, fast failover
				if (type == 113 && len >= 4 + 13) {
					// The length is tested against the last byte used, here offset 12 of the
					// value, so 13 value bytes are needed. The branches below follow the same
					// rule; reading a further field means raising the number in the test.
					f.num("lacp-mode", le16dec(b + at + 4));
					f.num("lacp-periodic", le16dec(b + at + 6));
					f.num("lacp-fast-failover", b[at + 4 + 12]);
				}
				// a multichassis bundle: its id, chassis bit and mode, the
				// status octets 2 to 4 and the protocol state
				if (type == 280 && len >= 4 + 20) {
					f.num("mc-ae-id", le16dec(b + at + 8));
					f.num("mc-ae-chassis", b[at + 10]);
					f.num("mc-ae-mode", b[at + 11]);
				}
				if (type == 283 && len >= 4 + 8) {
					f.num("mc-ae-status-id", le16dec(b + at + 4));
					// Packs three octets into one number with the first one highest: 1, 2 and 3
					// print as 0x10203.
					f.hex("mc-ae-status", (uint32_t)b[at + 6] << 16 | (uint32_t)b[at + 7] << 8 | b[at + 8]);
				}
				if (type == 284 && len >= 4 + 8)
					f.hex("mc-ae-proto-state", le32dec(b + at + 8));
				// a redundant-Ethernet bundle: its redundancy group and active chassis
				if (type == 197 && len >= 4 + 1)
					f.num("reth-group", b[at + 4]);
				if (type == 198 && len >= 4 + 1)
					f.num("reth-state", b[at + 4]);
				// a bundle's parent options: minimum links and link protection
				if (type == 70 && len >= 4 + 10) {
					f.num("parent-min-links", b[at + 4 + 8]);
					f.num("parent-link-protect", b[at + 4 + 9]);
					// and its member link speed, once it has one
					if (uint64_t speed = le64dec(b + at + 4))
						f.num("parent-link-speed", speed);
				}
				// static link protection: its state, the primary and the backup
				if (type == 138 && len >= 4 + 132) {
					f.num("lp-state", b[at + 4]);
					const auto name = [&](uint32_t off) {
						const char *c = reinterpret_cast<const char *>(b + at + 4 + off);
						return std::string(c, strnlen(c, 59));
					};
					// The two names are 59 bytes each, at offsets 12 and 72 of the value, so they
					// end right before offsets 71 and 131. The byte there decides whether the name
					// is shown: 48 prints it, and anything else prints "-". The last of these
					// offsets is why 132 value bytes are required.
					f.str("lp-primary", b[at + 4 + 71] == 48 ? name(12) : "-");
					f.str("lp-backup", b[at + 4 + 131] == 48 ? name(72) : "-");
				}
				// micro-BFD: its configuration's size (its fixed part alone: off)
				if (type == 366)
					f.num("mbfd-item", len - 4u);
				// a bundle's option block and its Ethernet segment, in hex
				if ((type == 69 && len >= 4 + 48) || (type == 385 && len >= 4 + 11)) {
					std::string t;
					char h[3];
					// The length test above depends on the type, 48 bytes for 69 and 11 for 385,
					// and the loop has to use the same pair of numbers.
					for (uint32_t k = 0; k < (type == 69 ? 48u : 11u); k++)
						snprintf(h, sizeof(h), "%02x", b[at + 4 + k]), t += h;
					f.str(type == 69 ? "ae-options" : "esi", t);
				}
				// a fabric bundle's remote-chassis record, in hex
				if (type == 202 && len >= 4 + 8) {
					std::string t;
					char h[3];
					for (int k = 0; k < 8; k++)
						snprintf(h, sizeof(h), "%02x", b[at + 4 + k]), t += h;
					f.str("fab-remote-chassis", t);
				}
				// Entries are padded to four bytes, but the length does not count the padding: 6
				// moves the walk on by 8 and 17 by 20. The last step may pass the end of the
				// block, and the loop condition stops it there.
				at += (len + 3u) & ~3u;
			}
		}
	}
}

} // namespace

const rts_command rts_cmd_device = { "device", RTS_TYPE_IFD, 106, parse, build, format };

// Turns q into the request for the device after the one in after, for a walk over all devices. A
// null after starts the walk with a get-next that names no device. False ends it: the reply was
// not a device message, or it did not lead to a new name.
bool rts_device_next(const rts_decoded *after, rts_request &q)
{
	// By name: the kernel's by-index get-next starts over at an index it
	// does not know, and the first device's index is 0.
	const D *prev = std::get_if<D>(&q.obj);
	// The old name has to be copied before q is reset, because prev points into q and is of no use
	// afterwards.
	const std::string was = prev != nullptr ? prev->device : "";
	q = rts_request();
	D &r = rts_object<D>(q, rts_cmd_device);
	q.op = RTM_GETNEXT;
	if (after == nullptr)
		return true;
	if (after->type != RTS_TYPE_IFD || after->member == nullptr)
		return false;
	r.device = name_text(static_cast<const ifdev_msg_rec *>(after->member)->name);
	// An empty name would start the walk again from the beginning, and the name already asked with
	// would repeat the same request, so either one ends the walk.
	return !r.device.empty() && r.device != was;
}
