// Decoding and printing of the received state.
#include "tools/fesim/fesim_state.h"
#include "tools/fesim/fesim_ms.h"

#include "schema/vpls_iff.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include <sys/mman.h>

#include "host/sched_slice.h"

#include "sys/netbridge/bridge_rt_wire.h"
#include "sys/netcos/cos_pfe_wire.h"
#include "sys/netddos/ddos_wire.h"
#include "sys/netpfe/ifdl/if_pfe_dfw_msg.h"
#include "sys/netpfe/ifdl/if_pfe_mpt_wire.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_vlan_wire.h"
#include "sys/netpfe/ifmedia/if_pfe_tun_wire.h"
#include "sys/netpfe/pic/pic_wire.h"
#include "sys/netpfe/ifmedia/if_pfe_tap_wire.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"
#include "sys/netpfe/rtdl/rt_pfe_l2.h"
#include "sys/sys/endian.h"
#include "tools/rtsock/rtsock_arena.h"

namespace fesim {

namespace {

// Names of the IF-management subtypes the kernel sends.
const char *ifm_name(uint16_t st)
{
	// The cases stand in no numeric order. A subtype without a case gives nullptr, which
	// decode_ifm turns into an empty name; the statistics subtypes get theirs from stats_layouts
	// instead.
	switch (st) {
	case 2: return "SLOT detach";
	case 3: return "IFD add";
	case 4: return "IFD remove";
	case 6: return "IFD cup";
	case 7: return "IFD cdown";
	case 8: return "IFD mup";
	case 9: return "IFD mdown";
	case 10: return "IFD ioctl";
	case 11: return "IFD config";
	case 12: return "IFD fconfig";
	case 13: return "IFD mconfig";
	case 14: return "IFD bconfig";
	case 15: return "IFD aconfig";
	case 19: return "IFD LAIS";
	case 23: return "IFL add";
	case 24: return "IFL remove";
	case 26: return "IFL cup";
	case 27: return "IFL cdown";
	case 29: return "IFL addr add";
	case 30: return "IFL addr delete";
	case 31: return "IFL maddr add";
	case 32: return "IFL maddr delete";
	case 33: return "IFL config flags";
	case 34: return "IFL config encap";
	case 35: return "IFL family add";
	case 36: return "IFL family delete";
	case 37: return "IFL family change";
	case 54: return "Ether set uint8";
	case 55: return "Ether set boolean";
	case 57: return "MAC filter";
	case 58: return "Redirect control";
	case 115: return "IFL hw token";
	case 125: return "Ether MAC Database Stats";
	case 126: return "Ether MAC Stats";
	case 175: return "IFL demux add";
	case 176: return "IFL demux delete";
	case 201: return "IFL snmp update";
	case 227: return "IFLSet index change";
	case 264: return "IFL ESI info";
	case 260: return "IFF ESI info";
	case 265: return "IFF ESI local bias";
	case 204: return "IFL vaddr";
	case 64: return "Tunnel get info";
	case 97: return "IFL channel add";
	case IF_MSG_IFL_MULTIPOINT_ADD: return "IFL multipoint add";
	case IF_MSG_IFL_MULTIPOINT_DELETE: return "IFL multipoint delete";
	case IF_MSG_IFL_TUNNEL_TOKEN_ADD: return "IFL tunnel token add";
	case IF_MSG_IFL_TUNNEL_TOKEN_DELETE: return "IFL tunnel token delete";
	case 98: return "IFL channel delete";
	case 261: return "Tunnel info";
	case 151: return "Ether set uint32";
	case 163: return "Ether device info";
	case 218: return "Ether picset";
	case 229: return "Ether PM instance";
	case 246: return "Ether bulk IFL";
	case 226: return "IFD HW aconfig";
	case 241: return "IFD snmp update";
	case 245: return "IFD Aggregate info";
	case 87: return "IFL aggregate add";
	case 237: return "IFL targeting";
	case 88: return "IFL aggregate remove";
	case 178: return "IFD container member active";
	case 179: return "IFD container member inactive";
	case 180: return "IFL container member active";
	case 182: return "IFD member weights";
	case 181: return "IFL container member inactive";
	default: return nullptr;
	}
}

const char *nh_name(uint16_t st)
{
	// Subtypes without a case give nullptr, and decode_nh then leaves the name empty while it
	// still keeps the whole body.
	switch (st) {
	case 1: return "ADD NEXTHOP";
	case 2: return "CHANGE NEXTHOP";
	case 3: return "ADD RESOLVE NEXTHOP";
	case 5: return "ADD MCAST NEXTHOP";
	case 6: return "CHANGE MCAST NEXTHOP";
	case 7: return "ADD UNILIST NEXTHOP";
	case 11: return "DELETE NEXTHOP";
	case 15: return "RESOLVE TO HOLD";
	case 16: return "HOLD FWD";
	case 17: return "RESOLVE FWD";
	case 18: return "ADD MCAST IFL LIST";
	case 19: return "DELETE MCAST IFL LIST";
	case 20: return "CHANGE MCAST IFL LIST";
	case 21: return "Add IDXD NEXT HOP";
	case 23: return "ADD TABLE NEXT HOP";
	case 24: return "CHANGE TABLE NEXT HOP";
	case 25: return "ADD AGGREGATE NEXTHOP";
	case 26: return "DELETE AGGREGATE NEXTHOP";
	case 27: return "CHANGE AGGREGATE NEXTHOP";
	case 28: return "ADD INDIRECT NEXTHOP";
	case 29: return "CHANGE INDIRECT NEXTHOP";
	case 30: return "GET NH BULK STATS";
	case 33: return "ADD SAMPLE NEXTHOP";
	case 37: return "ADD SERVICE NH";
	case 40: return "COMPOSITE NEXT HOP";
	case 41: return "LE add";
	case 42: return "LE change";
	case 43: return "LE delete";
	default: return nullptr;
	}
}

const char *route_name(uint16_t st)
{
	// decode_route puts the result straight into a string for the mesh-group, VLAN, FIB and
	// discard-sample subtypes, without a test for nullptr. Each of those therefore has to keep its
	// case here; only the remaining route messages may go unnamed.
	switch (st) {
	case 1: return "PREFIX ADD";
	case 2: return "PREFIX DELETE";
	case 3: return "PREFIX CHANGE";
	case 7: return "COS ADD";
	case 8: return "COS DELETE";
	case 9: return "table add";
	case 10: return "table change";
	case 11: return "table delete";
	case 12: return "class add";
	case 13: return "class delete";
	case PFE_RT_MSG_DISCARD_SAMPLE: return "discard sample";
	case RT_MSG_VLAN_ADD: return "VLAN add";
	case RT_MSG_VLAN_CHANGE: return "VLAN change";
	case RT_MSG_VLAN_DELETE: return "VLAN delete";
	case RT_MSG_FIB_LOC_REMOTE: return "FIB-remote update";
	case RT_MSG_FIB_LOC_TOKENS: return "reserved tokens";
	case MG_MSG_ADD: return "mesh group add";
	case MG_MSG_DELETE: return "mesh group delete";
	case MG_MSG_CHANGE: return "mesh group change";
	default: return nullptr;
	}
}

const char *peer_name(uint16_t st)
{
	// The DDoS control subtype has no case, so its records are told apart by the kind that
	// decode_peer sets and not by a name.
	switch (st) {
	case PEER_INFO_REPLY: return "peer information reply";
	case PEER_RESYNC_ACK: return "resync acknowledgement";
	case PEER_KNOB: return "knob";
	case PEER_IFS_RECORD: return "ifstate record bracket";
	case PEER_ACK: return "acknowledgement request";
	case PEER_SWITCHOVER: return "switchover state";
	default: return nullptr;
	}
}

std::string num(uint64_t v) { return std::to_string(v); }

// A field reader that refuses to read past the body.
struct reader {
	// The body is held by reference, so a reader must not outlive its message. A field outside the
	// body reads as 0, which looks the same as a field that holds 0; decoders that have to tell
	// the two apart call ok first.
	const std::vector<uint8_t> &b;
	bool ok(size_t off, size_t w) const { return off + w <= b.size(); }
	uint32_t u8(size_t o) const { return ok(o, 1) ? b[o] : 0; }
	uint32_t u16(size_t o) const { return ok(o, 2) ? be16dec(&b[o]) : 0; }
	uint32_t u32(size_t o) const { return ok(o, 4) ? be32dec(&b[o]) : 0; }
	uint64_t u64(size_t o) const { return ok(o, 8) ? be64dec(&b[o]) : 0; }
};

// The IDR-encoded switching information of a family: its bitmap, then
// SELECTOR:WORD0:WORD1 of each option; "?" when it does not decode.
std::string esw_text(const uint8_t *p, uint32_t len)
{
	// The decoded records keep their pointers in 32-bit words: their memory
	// must lie below 4 GiB, which the host heap need not (it does not under
	// AddressSanitizer).
	static rts_arena arena(1u << 16);
	// One arena serves all calls and is emptied at the start of each, so the options that e points
	// to last only until the next call. The text is built completely before the return for that
	// reason.
	arena.reset();
	eswitching_info_rec e = {};
	if (!arena.ok() || idr_decode_eswitching_info_0(&e, p, len, rts_arena::alloc_cb, &arena) < 0)
		return "?";
	char b[64];
	snprintf(b, sizeof(b), "0x%x", (uint32_t)e.option_mask);
	std::string t = b;
	const eswitching_options_rec *o = e.options.ptr.get();
	for (uint32_t i = 0; o != nullptr && i < e.options.count; i++) {
		uint32_t w[2];
		// Two words are copied for every option whatever its selector says, so the text has the
		// same three parts for each kind of option.
		memcpy(w, o[i].u.storage_, sizeof(w));
		snprintf(b, sizeof(b), ",%u:0x%x:0x%x", o[i].sel, w[0], w[1]);
		t += b;
	}
	return t;
}

// v in decimal at w; the end returned.
char *decimal(char *w, unsigned v)
{
	// The digits come out lowest first and are turned round in the second loop. Ten places hold
	// the largest 32-bit value, and the do loop writes one digit for 0. No terminator is written;
	// the caller goes on from the returned end.
	char r[10];
	int n = 0;
	do {
		r[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v != 0);
	while (n > 0)
		*w++ = r[--n];
	return w;
}

// A prefix of plen bits at off, in the address family's usual form when
// the length says IPv4, else as hex bytes.
std::string prefix_text(const std::vector<uint8_t> &b, size_t off, unsigned plen, size_t room)
{
	size_t nb = (plen + 7) / 8;
	if (nb > room || off + nb > b.size())
		return "?";
	// The length alone picks the form, so a short key of another family, such as a 16-bit bridge
	// key, is also printed with dots.
	if (plen <= 32) {
		uint8_t a[4] = {};
		memcpy(a, &b[off], nb);
		// Written by hand: formatting every next hop's and route's prefix
		// was a tenth of a resynchronisation's decoding.
		char t[32];
		char *w = t;
		for (int i = 0; i < 4; i++) {
			w = decimal(w, a[i]);
			*w++ = i < 3 ? '.' : '/';
		}
		w = decimal(w, plen);
		return std::string(t, w);
	}
	return hex_of(&b[off], nb) + "/" + num(plen);
}

// A link-level address of n bytes at off, as colon-separated hex; "-"
// when there is none, "?" when it runs past its field or the body.
std::string mac_at(const std::vector<uint8_t> &b, size_t off, unsigned n, size_t room)
{
	if (n == 0)
		return "-";
	if (n > room || off + n > b.size())
		return "?";
	static const char d[] = "0123456789abcdef";
	// The text starts as colons and the digits are set over them: byte i goes to places 3i and 3i
	// + 1. Six bytes make 3 * 6 - 1 = 17 characters. The early return for n = 0 keeps this length
	// from wrapping.
	std::string t(3 * n - 1, ':');
	for (unsigned i = 0; i < n; i++) {
		t[3 * i] = d[b[off + i] >> 4];
		t[3 * i + 1] = d[b[off + i] & 15];
	}
	return t;
}

// The statistics requests and the statistics-accounting messages: name,
// the object they are about, and each field's place and width in bytes
// (a negative width: a signed byte).
struct stats_field {
	// A null name ends the list of a layout, which is how rows with fewer than five fields stop;
	// the places left out of an initializer are null.
	const char *name;
	uint8_t off;
	int8_t width;
};
struct stats_layout {
	uint16_t subtype;
	const char *name;
	const char *kind;
	uint8_t len;            // the body's length
	stats_field f[5];
};
// Each field has to end within its row's body length. decode_stats_msg checks only that length,
// and its hex branch then takes a plain pointer into the body. The settings field, for example,
// covers bytes 7 to 11 of 12.
const stats_layout stats_layouts[] = {
	{ 5, "IFD stats", "device", 12, { { "index", 0, 4 }, { "id", 4, 2 } } },
	{ 25, "IFL stats", "unit", 8, { { "index", 0, 4 }, { "id", 6, 2 } } },
	{ 53, "IFD bchip stats", "device", 12, { { "index", 0, 4 }, { "id", 4, 2 }, { "flags", 6, 2 } } },
	{ 82, "IFVC stats", "unit", 48, { { "index", 0, 4 }, { "circuit", 4, 4 }, { "id", 40, 2 } } },
	{ 117, "IFD queue stats", "device", 12,
	    { { "index", 0, 4 }, { "id", 4, 2 }, { "flags", 6, 2 }, { "member", 8, 4 } } },
	{ 127, "IFL queue stats", "unit", 12,
	    { { "device", 0, 4 }, { "index", 4, 4 }, { "id", 8, 2 }, { "flags", 10, 2 } } },
	{ 138, "IFD chassis queue stats", "device", 12, { { "index", 0, 4 }, { "id", 4, 2 } } },
	{ 139, "IFF vpls family stats", "family", 12, { { "unit", 0, 4 }, { "word", 4, 4 }, { "id", 8, 2 } } },
	{ 164, "IFD ingress queue stats", "device", 12,
	    { { "index", 0, 4 }, { "id", 4, 2 }, { "flags", 6, 2 }, { "member", 8, 4 } } },
	{ 165, "IFL ingress queue stats", "unit", 12,
	    { { "device", 0, 4 }, { "index", 4, 4 }, { "id", 8, 2 }, { "flags", 10, 2 } } },
	{ 169, "IFL Layer2 policer stats", "unit", 8, { { "index", 0, 4 }, { "id", 4, 2 } } },
	{ 247, "IFL account overhead", "unit", 8, { { "index", 0, 4 }, { "ingress", 4, -1 }, { "egress", 5, -1 } } },
	{ 258, "FC stats accounting", "ifmgmt", 12,
	    { { "unit", 0, 4 }, { "device", 4, 2 }, { "object", 6, 1 }, { "settings", 7, 5 } } },
	{ 259, "IFD forwarding-class stats", "device", 12, { { "index", 0, 4 }, { "id", 4, 2 }, { "member", 8, 4 } } },
	{ 262, "IFD VOQ stats", "device", 12, { { "index", 0, 4 }, { "id", 4, 2 }, { "member", 8, 4 } } },
};

// A statistics request or accounting message by its layout; false for
// other subtypes. A body shorter than its layout keeps its hex only.
bool decode_stats_msg(const ipc_msg &m, state_record &r)
{
	for (const stats_layout &l : stats_layouts) {
		if (l.subtype != m.subtype)
			continue;
		r.name = l.name;
		r.kind = l.kind;
		// Set before the length check, so a short message still keeps its bytes as hex beside the
		// field that tells its size.
		r.whole = true;
		reader rd{m.body};
		if (!rd.ok(0, l.len)) {
			r.fields = {{"short", num(m.body.size())}};
			return true;
		}
		for (const stats_field &f : l.f) {
			if (f.name == nullptr)
				break;
			std::string v;
			// The width picks the reading: -1 turns byte 0xfe into -2, while 1, 2 and 4 are
			// unsigned. Other widths are byte strings, so the five settings bytes become ten hex
			// digits.
			switch (f.width) {
			case -1: v = std::to_string((int)(int8_t)rd.u8(f.off)); break;
			case 1: v = num(rd.u8(f.off)); break;
			case 2: v = num(rd.u16(f.off)); break;
			case 4: v = num(rd.u32(f.off)); break;
			default: v = hex_of(&m.body[f.off], (size_t)f.width); break;
			}
			r.fields.push_back({f.name, v});
		}
		return true;
	}
	return false;
}

// A family body's option slots: code and place, codes 13 and 141 six
// slots each.
std::string family_options_text(const reader &rd)
{
	// Each slot is a 32-bit word. Code 13, for instance, takes six from byte 96 to 119, right up
	// to the slot of code 12 at 120.
	static const struct {
		uint8_t code, off, n;
	} slots[] = { { 1, 56, 1 }, { 129, 60, 1 }, { 7, 64, 1 }, { 9, 68, 1 }, { 2, 76, 1 }, { 130, 80, 1 },
		{ 6, 84, 1 }, { 3, 88, 1 }, { 131, 92, 1 }, { 13, 96, 6 }, { 12, 120, 1 }, { 141, 124, 6 },
		{ 8, 148, 1 }, { 10, 152, 1 }, { 11, 156, 1 }, { 139, 160, 1 } };
	std::string t;
	// A slot holding 0 counts as not set and is left out, as is one beyond the end of the body,
	// because the reader gives 0 there.
	for (const auto &s : slots)
		for (uint32_t i = 0; i < s.n; i++)
			if (uint32_t v = rd.u32(s.off + 4u * i); v != 0)
				t += (t.empty() ? "" : ",") + num(s.code) + ":" + num(v);
	return t;
}

void decode_ifm(const ipc_msg &m, state_record &r)
{
	reader rd{m.body};
	const char *nm = ifm_name(m.subtype);
	r.name = nm != nullptr ? nm : "";
	// The table of statistics layouts has the first say: a subtype found there is complete, with
	// its own name, and does not reach the switch.
	if (decode_stats_msg(m, r))
		return;
	// How a case ends decides what is kept. One that returns leaves whole false, so only its
	// fields survive; one that breaks reaches the end of the function and has the body kept as hex
	// too.
	switch (m.subtype) {
	case 3: {
		r.kind = "device";
		uint32_t nl = rd.u16(50);
		// The announced name length is cut to 60 characters and the loop also stops at the end of
		// the body, so a name may come out shorter than announced but does not take in bytes from
		// behind its field.
		if (nl > 60)
			nl = 60;
		std::string name;
		for (uint32_t i = 0; i < nl && rd.ok(52 + i, 1); i++)
			name += (char)m.body[52 + i];
		r.fields = {{"index", num(rd.u32(16))}, {"name", name}, {"generation", num(rd.u32(0))},
			{"fpc", num(rd.u8(4))}, {"pfe", num(rd.u8(5))}, {"pic", num(rd.u8(6))},
			{"port", num(rd.u16(10))}, {"parent", num(rd.u32(20))}, {"options", hexnum(rd.u32(24))}};
		return;
	}
	case 4: case 6: case 7: case 8: case 9:
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(0))}};
		return;
	case 31: {
		// A unit's link-level address: its length, family and bytes (a
		// tunnel unit's is its address block).
		r.kind = "unit";
		uint32_t n = rd.u8(4);
		std::string a;
		// An address longer than 64 bytes or one that overruns the body is left empty, while alen
		// still shows the length the message claimed.
		if (n <= 64 && rd.ok(12, n))
			a = hex_of(m.body.data() + 12, n);
		r.fields = {{"index", num(rd.u32(0))}, {"alen", num(n)}, {"family", num(rd.u8(5))}, {"addr", a}};
		break;      // and the whole body
	}
	case 11:
		// The whole configuration: flags, speed, address, link, MTU.
		r.kind = "device";
		// The address length lies at byte 16, its family at 17 and the address from 18 with 64
		// bytes of room; mac_at prints "?" for a length beyond that.
		r.fields = {{"index", num(rd.u32(0))}, {"flags", hexnum(rd.u32(4))}, {"speed", num(rd.u64(8))},
			{"family", num(rd.u8(17))}, {"lladdr", mac_at(m.body, 18, rd.u8(16), 64)},
			{"link", num(rd.u8(85))}, {"hdrlen", num(rd.u8(86))}, {"mtu", num(rd.u32(108))}};
		break;
	case 13:
		// The media part alone.
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(0))}, {"mtu", num(rd.u32(4))}, {"link", num(rd.u8(11))},
			{"hdrlen", num(rd.u8(12))}, {"addrlen", num(rd.u8(13))}, {"speed", num(rd.u64(24))}};
		break;
	case 15: case 226:
		// The current or the hardware link-level address.
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(0))}, {"family", num(rd.u8(5))},
			{"lladdr", mac_at(m.body, 6, rd.u8(4), 66)}};
		break;
	case 10: {
		// decode_ms_ioctl gets the message first. When it returns true the record is left as it
		// is, and none of the fields below are added.
		if (decode_ms_ioctl(m, r))
			return;
		// A media's ioctl: its kind; a VLAN command's tags and channel (and
		// the unit of a queued-unit command), the TPID table's entries; the
		// payload stays as hex.
		r.kind = "device";
		const uint8_t cmd = rd.u8(4);
		r.fields = {{"index", num(rd.u32(0))}, {"ioctl", num(cmd)}};
		// Arguments are addressed from this offset, so the numbers added to A below are places
		// within the argument and not within the body.
		constexpr uint32_t A = IF_MSG_IFD_IOCTL_ARG_AT;
		auto tags = [&](size_t at) {
			std::string t;
			for (uint32_t i = 0; i < 3; i++)
				t += (i ? "," : "") + num(rd.u16(A + (uint32_t)at + 2 * i));
			return t;
		};
		if (cmd == 1 || cmd == 2 || cmd == 5 || cmd == 3 || cmd == 4 || cmd == 32 || cmd == 33) {
			r.fields.push_back({"tags", tags(offsetof(if_msg_vlan_ioctl_arg, tag))});
			r.fields.push_back({"channel", num(rd.u32(A + offsetof(if_msg_vlan_ioctl_arg, channel)))});
		}
		// These commands are in the list above as well, so their records carry tags, channel, unit
		// and qtags together.
		if (cmd == 3 || cmd == 4 || cmd == 32 || cmd == 33) {
			r.fields.push_back({"unit", num(rd.u32(A + offsetof(if_msg_vlan_ioctl_arg, ifl_index)))});
			r.fields.push_back({"qtags", tags(offsetof(if_msg_vlan_ioctl_arg, qtag))});
		}
		if (cmd == 8) {
			// A PPP unit's settings: its index, encapsulation, the device's
			// channel and the PPP option bits.
			r.fields.push_back({"unit", num(rd.u32(A))});
			r.fields.push_back({"encaps", num(rd.u16(A + 4))});
			r.fields.push_back({"channel", num(rd.u16(A + 8))});
			r.fields.push_back({"ppp-options", num(rd.u16(A + 10))});
		}
		if (cmd == 10) {
			// All 16 table entries are printed, with 0x0 for an unused one, so an entry's place in
			// the text is its place in the table.
			std::string t;
			for (uint32_t i = 0; i < 16; i++)
				t += (i ? "," : "") + hexnum(rd.u16(A + 2 * i));
			r.fields.push_back({"tpids", t});
		}
		if (cmd == IF_MSG_IOCTL_VLAN_RANGES || cmd == IF_MSG_IOCTL_SVLAN_RANGES) {
			// The autoconfiguration ranges: each FLAGS:LO-HI (stacked:
			// LO-HI/LO-HI), as many as the count says and the body holds.
			const bool stacked = cmd == IF_MSG_IOCTL_SVLAN_RANGES;
			// The two range forms differ only in record length and in the second pair of bounds.
			// In both, the flag byte is the last but one of the record. Flags 1 with bounds 100
			// and 200 print as 1:100-200; a stacked range adds its second pair behind a slash.
			const uint32_t len = stacked ? IF_MSG_IOCTL_SVLAN_RANGE_LEN : IF_MSG_IOCTL_VLAN_RANGE_LEN, n = rd.u8(IF_MSG_IOCTL_RANGES_COUNT_AT);
			std::string t;
			for (uint32_t i = 0; i < n && rd.ok(IF_MSG_IOCTL_RANGES_AT + i * len, len); i++) {
				const uint32_t at = IF_MSG_IOCTL_RANGES_AT + i * len;
				t += (i ? "," : "") + num(rd.u8(at + len - 2)) + ":" + num(rd.u16(at)) + "-" + num(rd.u16(at + 2));
				if (stacked)
					t += "/" + num(rd.u16(at + 4)) + "-" + num(rd.u16(at + 6));
			}
			r.fields.push_back({"word", num(rd.u32(A))});
			// The count is printed as the message gives it, so a count above the number of ranges
			// listed shows that the body ended early.
			r.fields.push_back({"count", num(n)});
			r.fields.push_back({"ranges", t.empty() ? "-" : t});
		}
		break;
	}
	case 125: case 126: case 170: case 171:
		// A port's MAC statistics or database, asked for or cleared.
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(0))}, {"request", num(rd.u16(4))}};
		break;
	case 19:
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(0))}, {"alarm", num(rd.u32(4))}};
		break;
	case 12: case 14: case 241: case 245:
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(0))}};
		// The four subtypes share the index, and two of them have one more word worth a name at
		// the same place: flags for 12, the SNMP value for 241.
		if (m.subtype == 12)
			r.fields.push_back({"flags", hexnum(rd.u32(4))});
		if (m.subtype == 241)
			r.fields.push_back({"snmp", num(rd.u32(4))});
		break;      // the rest of the configuration stays as hex
	case 54: case 55: case 151:
		// One attribute of a port; a byte value is padded to a word.
		r.kind = "device";
		// Subtype 151 carries a full word at byte 8 where the two others carry a single byte, so
		// reading a word for them would mix in the padding.
		r.fields = {{"index", num(rd.u32(0))}, {"attribute", num(rd.u32(4))},
			{"value", num(m.subtype == 151 ? rd.u32(8) : rd.u8(8))}};
		break;      // and the whole body, to be checked byte by byte
	case 163:
		// A port's device information: speed, index, its option bytes.
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(8))}, {"speed", num(rd.u64(0))}, {"opt204", num(rd.u8(12))},
			{"opt109", num(rd.u8(13))}, {"opt103", num(rd.u8(14))}, {"mode", num(rd.u8(15))},
			{"auto_speed", num(rd.u8(16))}, {"auto_mdix", num(rd.u8(17))}};
		break;      // and the whole body
	case 218: case 229: case 246:
		// A port's PIC-set words, PM instance block or bulk-unit bitmap.
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(0))}};
		break;      // and the whole body
	case 57: {
		// A port's 802 filter (its filter index) or a unit's accepted-source
		// filter (index 0xffff, with channel, unit and policer records).
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(0))}, {"filter", num(rd.u16(4))}, {"op", hexnum(rd.u16(6))},
			{"plen", num(rd.u16(8))}, {"channel", num(rd.u16(10))}, {"mac", mac_at(m.body, 12, 6, 6)},
			{"unit", num(rd.u32(20))}};
		const uint32_t n = rd.u8(19);
		r.fields.push_back({"policers", num(n)});
		// Policer records are 12 bytes each from byte 24. The loop ends at the announced count or
		// at the last record that fits, whichever comes first; byte 3 of a record is not shown by
		// name but remains in the hex.
		for (uint32_t i = 0; i < n && rd.ok(24 + 12 * i, 12); i++) {
			const uint32_t o = 24 + 12 * i;
			char pol[64];
			snprintf(pol, sizeof(pol), "op %u slot %u kind %u bs %u bw %u", rd.u8(o), rd.u8(o + 1), rd.u8(o + 2),
			    rd.u32(o + 4), rd.u32(o + 8));
			r.fields.push_back({"policer" + std::to_string(i), pol});
		}
		break;      // and the whole body
	}
	case 23:
		r.kind = "unit";
		// The words of this message do not begin with the unit: the generation comes first, then
		// the device, and the unit's own index at byte 8. The later unit messages such as remove
		// have the index at byte 0.
		r.fields = {{"index", num(rd.u32(8))}, {"device", num(rd.u32(4))}, {"unit", num(rd.u32(12))},
			{"generation", num(rd.u32(0))}, {"snmp", num(rd.u32(20))}, {"flags", hexnum(rd.u64(40))}};
		break;      // and the whole body, to be checked byte by byte
	case 115:
		// The hardware token, or storm control: levels and their flags.
		r.kind = "unit";
		r.fields = {{"index", num(rd.u32(0))}, {"token", hexnum(rd.u32(4))}, {"broadcast", num(rd.u32(8))},
			{"unknown_unicast", num(rd.u32(12))}, {"st_flags", num(rd.u8(22))}};
		break;
	case 175: case 176:
		r.kind = "unit";
		r.fields = {{"index", num(rd.u32(0))}, {"selector", num(rd.u8(4))}, {"af", num(rd.u8(5))},
			{"mode", num(rd.u8(6))}};
		break;
	case 227:
		r.kind = "unit";
		r.fields = {{"index", num(rd.u32(0))}, {"iflset", num(rd.u16(4))}};
		break;
	case 204: {
		// A unit's virtual address: the value of its opaque TLV, two bytes
		// of room behind it, then the padding to a word.
		r.kind = "unit";
		const uint32_t n = rd.u16(4);
		// Index, length and the two bytes of room make 8 bytes around the value, and padding adds
		// up to 3 more. A value of 5 bytes thus needs a body of 13 to 16 bytes; outside that range
		// the value is shown as "?".
		r.fields = {{"index", num(rd.u32(0))}, {"vlen", num(n)},
			{"value", m.body.size() >= n + 8u && m.body.size() < n + 12u ? hex_of(m.body.data() + 6, n) : "?"}};
		break;      // and the whole body
	}
	case 260: case 264:
		// A family's or a unit's Ethernet segment: identifier, mode, role
		// and label.
		r.kind = m.subtype == 260 ? "family" : "unit";
		r.fields = {{"index", num(rd.u32(0))}, {"esi", mac_at(m.body, 4, 10, 10)},
			{"mode", num(rd.u8(14))}, {"df_role", num(rd.u8(15))}, {"sh_label", hexnum(rd.u32(16))}};
		break;
	case 265: {
		// A family's local-bias list: its count, then the endpoints'
		// units, 64 slots.
		r.kind = "family";
		const uint32_t n = rd.u32(4);
		std::string ends;
		// The list has 64 slots. A larger count makes the whole list "?", since it would be
		// incomplete, while a body that ends early merely shortens it.
		for (uint32_t i = 0; i < n && i < 64 && rd.ok(8 + 4 * i, 4); i++)
			ends += (i ? "," : "") + num(rd.u32(8 + 4 * i));
		r.fields = {{"index", num(rd.u32(0))}, {"num_rvtep", num(n)}, {"rvteps", n <= 64 ? ends : "?"}};
		break;
	}
	case 87: case 88:
		// A member link joins or leaves a bundle.
		r.kind = "unit";
		// The bundle comes first in the body and the member second, yet index names the member, as
		// in the container messages below.
		r.fields = {{"index", num(rd.u32(4))}, {"bundle", num(rd.u32(0))}, {"weight", hexnum(rd.u16(10))}};
		break;
	case 237: {
		// A stacked bundle unit's targeted members: a count, then two
		// entries of member unit and weight.
		r.kind = "unit";
		std::string ents;
		// Both entries are read whatever the count says, so an unused one shows up with the values
		// it holds; compare count to see how many apply.
		for (uint32_t i = 0; i < 2 && rd.ok(8 + 8 * i, 8); i++)
			ents += (i ? "," : "") + num(rd.u32(8 + 8 * i)) + ":" + hexnum(rd.u16(14 + 8 * i));
		r.fields = {{"index", num(rd.u32(0))}, {"count", num(rd.u32(4))}, {"targets", ents}};
		break;
	}
	case 178: case 179:
		// A member device is active or not in its container bundle.
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(4))}, {"bundle", num(rd.u32(0))}};
		break;
	case 182: {
		// The next-hop weights of a bundle's members: a count, then per
		// member its device, weight and weight option.
		r.kind = "device";
		const uint32_t n = rd.u32(4);
		std::string ents;
		// Each entry prints as DEVICE:WEIGHT:OPTION from three words. As with the local-bias list,
		// a count above 64 gives "?" instead of a cut list.
		for (uint32_t i = 0; i < n && i < 64 && rd.ok(8 + 12 * i, 12); i++)
			ents += (i ? "," : "") + num(rd.u32(8 + 12 * i)) + ":" + num(rd.u32(12 + 12 * i)) + ":" +
			    num(rd.u32(16 + 12 * i));
		r.fields = {{"index", num(rd.u32(0))}, {"count", num(n)}, {"weights", n <= 64 ? ents : "?"}};
		break;
	}
	case 180: case 181:
		// A member unit is active or not in its container bundle.
		r.kind = "unit";
		r.fields = {{"index", num(rd.u32(4))}, {"bundle", num(rd.u32(0))}};
		break;
	case 261: {
		// A tunnel unit's key and outer endpoints (IPv4 in the first 4 of
		// 16 bytes each), and the address length.
		r.kind = "unit";
		char src[16] = "?", dst[16] = "?";
		// The bytes are taken from the body directly and not through the reader, so the check has
		// to cover both 16-byte addresses; the endpoints stay "?" when it fails.
		if (rd.ok(8, 36)) {
			snprintf(src, sizeof(src), "%u.%u.%u.%u", m.body[8], m.body[9], m.body[10], m.body[11]);
			snprintf(dst, sizeof(dst), "%u.%u.%u.%u", m.body[24], m.body[25], m.body[26], m.body[27]);
		}
		r.fields = {{"index", num(rd.u32(0))}, {"key", hexnum(rd.u32(4))}, {"src", src}, {"dst", dst},
			{"alen", num(rd.u8(40))}};
		break;      // and the whole body
	}
	case IF_MSG_IFL_TUNNEL_TOKEN_ADD: case IF_MSG_IFL_TUNNEL_TOKEN_DELETE: {
		// A tunnel unit's receive and transmit tokens (high.low) and the
		// unit its traffic is delivered to.
		r.kind = "unit";
		using tb = if_msg_ifl_tunnel_token_body;
		if (!rd.ok(0, sizeof(tb))) {
			r.fields = {{"short", num(m.body.size())}};
			break;
		}
		// A token is split into a 16-bit high and a 32-bit low part, printed side by side in
		// decimal: a high part of 2 and a low part of 7 give 2.7.
		r.fields = {{"index", num(rd.u32(offsetof(tb, ifl_index)))}, {"peer", num(rd.u32(offsetof(tb, peer_ifl_index)))},
			{"rx", num(rd.u16(offsetof(tb, rx_high))) + "." + num(rd.u32(offsetof(tb, rx_low)))},
			{"tx", num(rd.u16(offsetof(tb, tx_high))) + "." + num(rd.u32(offsetof(tb, tx_low)))}};
		break;      // and the whole body
	}
	case IF_MSG_IFL_MULTIPOINT_ADD: case IF_MSG_IFL_MULTIPOINT_DELETE: {
		// A multipoint unit's circuit.
		r.kind = "unit";
		using mb = if_msg_ifl_multipoint_body;
		if (!rd.ok(0, sizeof(mb))) {
			r.fields = {{"short", num(m.body.size())}};
			break;
		}
		r.fields = {{"index", num(rd.u32(offsetof(mb, ifl_index)))}, {"circuit", num(rd.u32(offsetof(mb, circuit)))}};
		break;      // and the whole body
	}
	case 97: case 98:
		// A unit's channel and the unit that carries it.
		r.kind = "unit";
		r.fields = {{"index", num(rd.u32(4))}, {"channel", num(rd.u32(0))}, {"encaps", num(rd.u32(8))},
			{"word12", num(rd.u16(12))}, {"device", num(rd.u16(14))}};
		break;
	case 64:
		r.kind = "device";
		r.fields = {{"index", num(rd.u32(0))}, {"id", num(rd.u16(4))}};
		break;
	case 24: case 26: case 27:
		r.kind = "unit";
		r.fields = {{"index", num(rd.u32(0))}};
		return;
	case 34:
		r.kind = "unit";
		r.fields = {{"index", num(rd.u32(0))}, {"mtu", num(rd.u32(4))}, {"type", num(rd.u8(10))},
			{"encaps", num(rd.u8(11))}};
		break;
	case 201:
		r.kind = "unit";
		r.fields = {{"index", num(rd.u32(0))}, {"snmp", num(rd.u32(4))}};
		return;
	case 33:
		r.kind = "unit";
		r.fields = {{"index", num(rd.u32(8))}, {"flags", hexnum(rd.u64(0))}};
		break;
	case 35: case 36: case 37:
		r.kind = "family";
		// The TLVs start at byte 212 and run for the length at byte 208; the switching information
		// lies right behind them with the length at byte 196. A tlv_len of 40 puts it at 252. It
		// is shown only when its whole extent is inside the body.
		r.fields = {{"unit", num(rd.u32(36))}, {"code", num(rd.u16(48))}, {"flags", hexnum(rd.u64(0))},
			{"tlv_len", num(rd.u32(208))}, {"token", num(rd.u32(164))}, {"mesh_group", hexnum(rd.u16(172))}};
		// A bridge family's switching information behind the TLVs.
		if (uint32_t ext = rd.u32(196); ext != 0 && rd.ok(212 + (size_t)rd.u32(208), ext))
			r.fields.push_back({"eswitching", esw_text(&m.body[212 + rd.u32(208)], ext)});
		// An unnumbered family's donor unit and the donor's address.
		if (rd.u64(0) & 0x20000000u) {
			// The donor's prefix has its bit length at byte 12 and its bytes from 14. The room of
			// 22 bytes ends where the unit's own index begins, at 36.
			r.fields.push_back({"donor", num(rd.u32(8))});
			r.fields.push_back({"donor_addr", prefix_text(m.body, 14, rd.u16(12), 22)});
		}
		// The option values set, CODE:VALUE in the body's order.
		if (std::string o = family_options_text(rd); !o.empty())
			r.fields.push_back({"options", o});
		break;      // and the whole body
	case 29: case 30: {
		r.kind = "address";
		// The local and destination lengths are in bits. The local prefix has bytes 15 to 34 and
		// the destination those from 35, 20 bytes each; a destination length of 0 means there is
		// none, and the field is left out.
		unsigned lp = rd.u16(10), dp = rd.u16(12);
		r.fields = {{"device", num(rd.u32(0))}, {"unit", num(rd.u32(4))}, {"af", num(rd.u8(14))},
			{"flags", hexnum(rd.u16(8))}, {"local", prefix_text(m.body, 15, lp, 20)}};
		if (dp != 0)
			r.fields.push_back({"dest", prefix_text(m.body, 35, dp, 20)});
		break;      // and the whole body, to be checked byte by byte
	}
	default:
		// A subtype without a case still gets a record: general kind, the name if ifm_name knew
		// one, no fields and the body as hex.
		r.kind = "ifmgmt";
		break;
	}
	r.whole = true;
}

// A composite next hop: its 20-byte header, then per TLV its type, and
// the member, derived and function values; a TLV running past the body
// ends the walk with tlv_error.
void decode_comp_nh(const std::vector<uint8_t> &b, state_record &r)
{
	reader rd{b};
	r.fields = {{"index", num(rd.u32(0))}, {"op", num(rd.u8(6))}, {"proto", num(rd.u8(7))},
		{"hw", num(rd.u32(8))}, {"table", num(rd.u16(12))}, {"comp_flags", hexnum(rd.u16(14))}};
	std::string types;
	size_t at = 20;
	while (at + 4 <= b.size()) {
		unsigned type = rd.u16(at), vlen = rd.u16(at + 2);
		// A value is padded to a multiple of four: a length of 6 takes 4 + 8 = 12 bytes in all.
		// Since at least the 4-byte head is counted, the walk moves on even past an empty value.
		size_t whole = 4 + ((vlen + 3) & ~3u);
		if (at + whole > b.size()) {
			// The field holds the offset of the TLV that does not fit. What was read before it
			// stays in the record, and the list of types is still added at the end.
			r.fields.push_back({"tlv_error", num(at)});
			break;
		}
		types += (types.empty() ? "" : ",") + num(type);
		size_t v = at + 4;
		if ((type == 1 || type == 3) && vlen >= 4) {
			std::string ids;
			unsigned n = rd.u16(v);
			// Both the count and the TLV's length bound the list: a length of 12 holds two ids
			// even when the count says more.
			for (unsigned i = 0; i < n && 4 + 4 * i + 4 <= vlen; i++)
				ids += (i ? "," : "") + num(rd.u32(v + 4 + 4 * i));
			r.fields.push_back({type == 1 ? "members" : "derived", ids});
		} else if (type == 2 && vlen >= 2) {
			r.fields.push_back({"func", num(rd.u16(v))});
		} else if (type == 6 && vlen >= 4) {
			// A tagged composite's labels.
			std::string l;
			unsigned n = rd.u8(v);
			// A label is the top 20 bits of its stack entry, so 0x00064000 shifted by 12 gives
			// label 100.
			for (unsigned i = 0; i < n && 4 + 4 * i + 4 <= vlen; i++)
				l += (i ? "," : "") + num(rd.u32(v + 4 + 4 * i) >> 12);
			r.fields.push_back({"labels", l});
		} else if (type == 18 && vlen >= 12) {
			r.fields.push_back({"label_space", hexnum(rd.u64(v))});
			r.fields.push_back({"tag_entries", num(rd.u8(v + 9))});
		} else if (type == 23 && vlen >= 20) {
			// Source, destination, table, fourth word, remote VTEP unit.
			char t[96];
			snprintf(t, sizeof(t), "%08x,%08x,%u,%u,%u", rd.u32(v), rd.u32(v + 4), rd.u32(v + 8), rd.u32(v + 12),
			    rd.u32(v + 16));
			r.fields.push_back({"vxlan", t});
		} else if (type == 24 && vlen >= 16) {
			unsigned n = rd.u32(v + 12);
			char t[64];
			snprintf(t, sizeof(t), "%u,%u,%u,%u", rd.u32(v), rd.u32(v + 4), rd.u32(v + 8), n);
			std::string l = t;
			// A comma goes before the first byte only, so the bytes follow the four numbers as one
			// hex string. The loop stops at the value's end when the announced length is larger.
			for (unsigned i = 0; i < n && 16 + i < vlen; i++) {
				snprintf(t, sizeof(t), "%s%02x", i ? "" : ",", rd.u8(v + 16 + i));
				l += t;
			}
			r.fields.push_back({"vxlan_lb", l});
		}
		at += whole;
	}
	r.fields.push_back({"tlvs", types});
}

void decode_nh(const ipc_msg &m, state_record &r)
{
	// Each subtype is decoded only when its fixed head lies within the body. A shorter one gets no
	// fields, but kind, name and the complete hex remain, so nothing of the message is lost to the
	// reader.
	reader rd{m.body};
	const char *nm = nh_name(m.subtype);
	r.kind = "nexthop";
	r.name = nm != nullptr ? nm : "";
	// The resolve exchange.
	if (m.subtype == 3 && rd.ok(0, 16))
		r.fields = {{"index", num(rd.u32(0))}, {"ifl", num(rd.u32(4))}, {"host_plen", num(rd.u16(8))},
			{"table", num(rd.u16(12))}, {"proto", num(rd.u8(14))},
			{"prefix", prefix_text(m.body, 16, rd.u16(10), m.body.size() - 16)}};
	else if (m.subtype == 15 && rd.ok(0, 12))
		r.fields = {{"resolve", num(rd.u32(0))}, {"hold", num(rd.u32(4))},
			{"prefix", prefix_text(m.body, 12, rd.u16(10), m.body.size() - 12)}};
	else if (m.subtype == 16 && rd.ok(0, 4))
		r.fields = {{"hold", num(rd.u32(0))}};
	else if (m.subtype == 17 && rd.ok(0, 6))
		r.fields = {{"resolve", num(rd.u32(0))}, {"prefix", prefix_text(m.body, 6, rd.u16(4), m.body.size() - 6)}};
	// The fixed part of 1204 bytes is checked once, and the fields and the 64 child slots read
	// below lie inside it.
	if ((m.subtype == 1 || m.subtype == 2) && rd.ok(0, 1204)) {
		r.fields = {{"index", num(rd.u32(32))}, {"ifl", num(rd.u32(40))}, {"nh_type", num(rd.u8(1190))},
			{"proto", num(rd.u8(1191))}, {"flags", hexnum(rd.u64(48))}, {"table", num(rd.u16(66))},
			{"token", hexnum(rd.u32(RT_MSG_NH_TOKEN_OFF))}};
		// The gateway's length is in bits, and its 32 bytes stand at the very start of the body. A
		// length of 0 or above 256 leaves the field out.
		unsigned gl = rd.u16(1188);
		if (gl != 0 && gl <= 256)
			r.fields.push_back({"gateway", prefix_text(m.body, 0, gl, 32)});
		// The children of a container or aggregate next hop, at most the
		// 64 the message has room for.
		unsigned nc = rd.u16(70);
		if (nc > 64)
			nc = 64;
		if (nc != 0)
			r.fields.push_back({"children", num(nc)});
		for (unsigned i = 0; i < nc; i++) {
			// Children are 16 bytes apart from byte 92, so child 2 starts at 124. The last of the
			// 64 ends at 1116, within the checked part.
			const size_t o = 92 + 16 * i;
			char t[96];
			snprintf(t, sizeof(t), "index %u unit %u weight %u share %u pos %u active %u", rd.u32(o),
			    rd.u32(o + 4), rd.u16(o + 8), rd.u16(o + 10), rd.u8(o + 12), rd.u8(o + 13));
			r.fields.push_back({"child" + std::to_string(i), t});
		}
	}
	if ((m.subtype == 25 || m.subtype == 27) && rd.ok(0, 16)) {
		// An aggregate next hop: its head, then 12-byte children (index,
		// balance, weight, state) as far as the body holds them.
		unsigned n = rd.u16(12);
		r.fields = {{"index", num(rd.u32(4))}, {"ifl", num(rd.u32(0))}, {"oam", num(rd.u32(8))},
			{"count", num(n)}, {"proto", num(rd.u8(14))}};
		std::string ids, balances, weights;
		// The lists run side by side: the n-th entry of members, balances and weights describes
		// the same child. They stop at the body's end, while count keeps the announced number.
		for (unsigned i = 0; i < n && rd.ok(16 + 12 * i, 12); i++) {
			ids += (i ? "," : "") + num(rd.u32(16 + 12 * i));
			balances += (i ? "," : "") + num(rd.u16(20 + 12 * i));
			weights += (i ? "," : "") + num(rd.u16(22 + 12 * i));
		}
		r.fields.push_back({"members", ids});
		r.fields.push_back({"balances", balances});
		r.fields.push_back({"weights", weights});
	}
	if (m.subtype == 26 && rd.ok(0, 8)) {
		unsigned n = rd.u16(4);
		r.fields = {{"index", num(rd.u32(0))}, {"count", num(n)}};
		std::string ids;
		for (unsigned i = 0; i < n && rd.ok(8 + 4 * i, 4); i++)
			ids += (i ? "," : "") + num(rd.u32(8 + 4 * i));
		r.fields.push_back({"members", ids});
	}
	if (m.subtype == 40 && rd.ok(0, 20))
		decode_comp_nh(m.body, r);
	// The class table fills bytes 24 to 1047, which is 256 words. The limit of 256 in the loop
	// keeps class reads from running into the next hops behind the table.
	if (m.subtype == 21 && rd.ok(0, 1048)) {
		// An indexed next hop: classes at 24, their next hops at 1048.
		unsigned n = rd.u16(4);
		r.fields = {{"index", num(rd.u32(0))}, {"count", num(n)}, {"mode", num(rd.u8(7))}};
		std::string classes, ids;
		for (unsigned i = 0; i < n && i < 256 && rd.ok(1048 + 4 * i, 4); i++) {
			classes += (i ? "," : "") + num(rd.u32(24 + 4 * i));
			ids += (i ? "," : "") + num(rd.u32(1048 + 4 * i));
		}
		r.fields.push_back({"classes", classes});
		r.fields.push_back({"members", ids});
	}
	if (m.subtype == 33 && rd.ok(0, 140)) {
		// A sample next hop: its head, then the member indexes.
		unsigned n = rd.u16(4);
		r.fields = {{"index", num(rd.u32(0))}, {"count", num(n)}, {"proto", num(rd.u8(6))}};
		std::string ids;
		for (unsigned i = 0; i < n && rd.ok(140 + 4 * i, 4); i++)
			ids += (i ? "," : "") + num(rd.u32(140 + 4 * i));
		r.fields.push_back({"members", ids});
	}
	if ((m.subtype == 41 || m.subtype == 42) && rd.ok(0, 36))
		r.fields = {{"index", num(rd.u32(0))}, {"table", num(rd.u16(4))}, {"proto", num(rd.u8(7))},
			{"seq", num(rd.u32(8))}, {"value", num(rd.u32(12))}, {"device", num(rd.u32(16))},
			{"generation", num(rd.u32(20))}, {"flags", hexnum(rd.u32(24))}};
	if (m.subtype == 43 && rd.ok(0, 12))
		r.fields = {{"index", num(rd.u32(0))}, {"value", num(rd.u32(4))}, {"flags", hexnum(rd.u32(8))}};
	if ((m.subtype == 23 || m.subtype == 24) && rd.ok(0, 12))
		r.fields = {{"index", num(rd.u32(0))}, {"table", num(rd.u16(4))}, {"engine", num(rd.u16(6))},
			{"proto", num(rd.u8(8))}};
	if (m.subtype == 37 && rd.ok(0, 15))
		r.fields = {{"index", num(rd.u32(0))}, {"secondary", num(rd.u32(4))}, {"cookie", num(rd.u32(8))},
			{"proto", num(rd.u8(12))}, {"type", num(rd.u8(13))}};
	if ((m.subtype == 28 || m.subtype == 29) && rd.ok(0, 28))
		r.fields = {{"index", num(rd.u32(0))}, {"target", num(rd.u32(4))}, {"proto", num(rd.u8(16))},
			{"version", num(rd.u32(24))}};
	if (m.subtype == 7 && rd.ok(0, 24)) {
		// A unilist: its header, then 12-byte members (index, weight, value,
		// flags) as far as the body holds them.
		unsigned n = rd.u16(16);
		r.fields = {{"index", num(rd.u32(0))}, {"list", num(rd.u32(4))}, {"flags", hexnum(rd.u64(8))},
			{"count", num(n)}, {"table", num(rd.u16(18))}, {"proto", num(rd.u8(20))}};
		std::string ids, weights;
		// Members and weights are built in step, so the same position in both lists belongs to the
		// same member. A member that is only partly in the body appears in neither.
		for (unsigned i = 0; i < n && rd.ok(24 + 12 * i, 12); i++) {
			ids += (i ? "," : "") + num(rd.u32(24 + 12 * i));
			weights += (i ? "," : "") + num(rd.u16(28 + 12 * i));
		}
		r.fields.push_back({"members", ids});
		r.fields.push_back({"weights", weights});
	}
	if ((m.subtype == 18 || m.subtype == 20) && rd.ok(0, 16)) {
		// An interface list: its head, then unit indexes (fast-reroute
		// types 9 to 12: 16-byte elements, their units shown).
		unsigned type = rd.u16(4), n = rd.u16(14), size = type >= 9 && type <= 12 ? 16 : 4;
		r.fields = {{"index", num(rd.u32(0))}, {"list_type", num(type)}, {"list", num(rd.u32(8))},
			{"count", num(n)}};
		std::string ids;
		// The index is the first word of an element in both sizes, so only the step differs: the
		// third unit is read at byte 24 in a plain list and at byte 48 in a fast-reroute list.
		for (unsigned i = 0; i < n && rd.ok(16 + size * i, size); i++)
			ids += (i ? "," : "") + num(rd.u32(16 + size * i));
		r.fields.push_back({"members", ids});
	}
	if (m.subtype == 19 && rd.ok(0, 16))
		r.fields = {{"index", num(rd.u32(0))}, {"list_type", num(rd.u16(4))}, {"list", num(rd.u32(8))},
			{"flags", hexnum(rd.u8(14))}};
	// The whole body always: a next hop is checked byte by byte.
	r.whole = true;
}

// A VLAN's fixed head, as VLAN add and change carry it.
void vlan_head_fields(const reader &rd, state_record &r)
{
	using h = rt_msg_vlan_head;
	// The 64-bit flags come as two words and are joined with the high one shifted up by 32; the
	// cast before the shift is needed, as a 32-bit value would lose those bits.
	r.fields = {{"index", num(rd.u32(offsetof(h, index)))}, {"msti", num(rd.u32(offsetof(h, msti)))},
		{"token", hexnum(rd.u32(offsetof(h, hw_token)))}, {"attr_word", num(rd.u32(offsetof(h, attr_word)))},
		{"table", num(rd.u16(offsetof(h, instance)))}, {"tag", num(rd.u16(offsetof(h, tag)))},
		{"aging", num(rd.u32(offsetof(h, mac_aging)))}, {"l3_ifl", num(rd.u32(offsetof(h, l3_ifl)))},
		{"flags", hexnum((uint64_t)rd.u32(offsetof(h, flags_high)) << 32 | rd.u32(offsetof(h, flags_low)))},
		{"in_filter", num(rd.u32(offsetof(h, in_filter)))}, {"out_filter", num(rd.u32(offsetof(h, out_filter)))}};
}

// The list TLVs of VLAN change, as far as they lie inside the body.
void vlan_lists(const reader &rd, state_record &r)
{
	size_t at = sizeof(rt_msg_vlan_change_body);
	while (rd.ok(at, sizeof(rt_msg_vlan_tlv))) {
		unsigned type = rd.u16(at), len = rd.u16(at + 2);
		// The length includes the TLV's own head. One shorter than the head ends the walk, since a
		// length of 0 would leave the loop standing at the same place; type 0 ends the list as
		// well.
		if (type == 0 || len < sizeof(rt_msg_vlan_tlv) || !rd.ok(at, len))
			break;
		std::string v;
		// Only whole words are read, so up to three odd bytes at the end of a TLV are not listed.
		for (unsigned o = sizeof(rt_msg_vlan_tlv); o + 4 <= len; o += 4)
			v += (o > sizeof(rt_msg_vlan_tlv) ? "," : "") + num(rd.u32(at + o));
		r.fields.push_back({"list" + num(type), v});
		at += len;
	}
}

void decode_vlan_fib(const ipc_msg &m, state_record &r)
{
	reader rd{m.body};
	switch (m.subtype) {
	case RT_MSG_VLAN_ADD:
		r.kind = "vlan";
		vlan_head_fields(rd, r);
		// The pointer to the name is formed only when the complete body is there. The name need
		// not be terminated: strnlen stops at its field's end.
		if (rd.ok(0, sizeof(rt_msg_vlan_add_body))) {
			const char *name = reinterpret_cast<const char *>(&m.body[offsetof(rt_msg_vlan_add_body, name)]);
			r.fields.push_back({"name", std::string(name, strnlen(name, RT_VLAN_NAME_BYTES))});
		}
		break;
	case RT_MSG_VLAN_CHANGE:
		r.kind = "vlan";
		vlan_head_fields(rd, r);
		vlan_lists(rd, r);
		break;
	case RT_MSG_VLAN_DELETE:
		r.kind = "vlan";
		r.fields = {{"index", num(rd.u32(offsetof(rt_msg_vlan_delete_body, index)))},
			{"token", hexnum(rd.u32(offsetof(rt_msg_vlan_delete_body, hw_token)))}};
		break;
	case RT_MSG_FIB_LOC_REMOTE: {
		r.kind = "fibloc";
		unsigned n = rd.u8(offsetof(rt_msg_fib_remote_body, count));
		std::string a;
		// Local ids start at the body's first byte, two bytes each. The count is limited to the
		// slots the layout has, so a larger one shows in count but does not read into the fields
		// behind them.
		for (unsigned i = 0; i < n && i < RT_FIB_LOC_MAX_LOCAL; i++)
			a += (i ? "," : "") + num(rd.u16(2 * i));
		r.fields = {{"count", num(n)}, {"options", num(rd.u8(offsetof(rt_msg_fib_remote_body, options)))},
			{"local", a}};
		break;
	}
	case RT_MSG_FIB_LOC_TOKENS: {
		r.kind = "fibloc";
		std::string t;
		// The number of tokens is fixed and the message has no count, so tokens missing from a
		// short body read as 0.
		for (unsigned i = 0; i < RT_FIB_LOC_TOKENS; i++)
			t += (i ? "," : "") + num(rd.u32(4 * i));
		r.fields = {{"tokens", t}};
		break;
	}
	default:
		break;
	}
	r.whole = true;
}

// Analyzer add, change and delete: the head, then the two lists of 16-bit
// values as far as the body holds them.
void decode_analyzer(const ipc_msg &m, state_record &r)
{
	reader rd{m.body};
	r.kind = "analyzer";
	r.name = m.subtype == ANALYZER_MSG_ADD ? "analyzer add" : m.subtype == ANALYZER_MSG_DELETE ? "analyzer delete"
	    : m.subtype == ANALYZER_MSG_CHANGE						 ? "analyzer change"
											 : "";
	unsigned l1 = rd.u16(offsetof(analyzer_msg_body, list1_len)), l2 = rd.u16(offsetof(analyzer_msg_body, list2_len));
	r.fields = {{"index", num(rd.u16(offsetof(analyzer_msg_body, index)))},
		{"flags", hexnum(rd.u32(offsetof(analyzer_msg_body, flags)))},
		{"value8", num(rd.u8(offsetof(analyzer_msg_body, value8)))},
		{"value16", num(rd.u16(offsetof(analyzer_msg_body, value16)))},
		{"vlan", num(rd.u16(offsetof(analyzer_msg_body, vlan)))},
		{"ingress", num(rd.u32(offsetof(analyzer_msg_body, ingress_list)))},
		{"egress", num(rd.u32(offsetof(analyzer_msg_body, egress_list)))},
		{"value120", num(rd.u32(offsetof(analyzer_msg_body, value120)))},
		{"output_nh", num(rd.u32(offsetof(analyzer_msg_body, output_nh)))}};
	// The lists follow the fixed head without a gap, and their lengths are in bytes.
	size_t at = sizeof(analyzer_msg_body);
	for (unsigned k = 0; k < 2; k++) {
		std::string v;
		unsigned len = k == 0 ? l1 : l2;
		for (unsigned o = 0; o + 2 <= len && rd.ok(at + o, 2); o += 2)
			v += (o ? "," : "") + num(rd.u16(at + o));
		r.fields.push_back({k == 0 ? "list1" : "list2", v});
		// The second list starts where the first one's announced length ends, even if the body did
		// not hold all of the first. A wrong first length therefore moves the second list too.
		at += len;
	}
	r.whole = true;
}

// A spanning-tree forwarding state; the delete names only the index.
void decode_stp(const ipc_msg &m, state_record &r)
{
	reader rd{m.body};
	r.kind = "stp";
	// The fields are filled for any subtype of this message type; only the name depends on it
	// being a state message.
	r.name = m.subtype == STP_MSG_FORW_STATE ? "stp state" : "";
	r.fields = {{"index", num(rd.u16(offsetof(stp_msg_forw_state, index)))},
		{"op", num(rd.u8(offsetof(stp_msg_forw_state, op)))},
		{"state", num(rd.u8(offsetof(stp_msg_forw_state, state)))},
		{"epoch", num(rd.u8(offsetof(stp_msg_forw_state, epoch)))},
		{"hw_learning", num(rd.u8(offsetof(stp_msg_forw_state, hw_learning)))},
		{"seq", num(rd.u8(offsetof(stp_msg_forw_state, seq)))},
		{"instance", num(rd.u16(offsetof(stp_msg_forw_state, instance)))}};
	r.whole = true;
}

// Mesh groups (route messages 22-24): add names the group, change and
// delete carry the instance's table and the group's index.
void decode_mesh_group(const ipc_msg &m, state_record &r)
{
	reader rd{m.body};
	r.kind = "mesh-group";
	if (m.subtype == MG_MSG_ADD) {
		using b = mesh_group_msg_add;
		// The name ends at its announced length, at its field's end or at a zero byte, whichever
		// is first. name_len keeps the announced value, so a difference from the text can be seen.
		unsigned n = rd.u16(offsetof(b, name_len));
		std::string name;
		if (rd.ok(0, sizeof(b)))
			name.assign(reinterpret_cast<const char *>(&m.body[offsetof(b, name)]),
			    strnlen(reinterpret_cast<const char *>(&m.body[offsetof(b, name)]), n < MG_MSG_NAMELEN ? n : MG_MSG_NAMELEN));
		r.fields = {{"table", num(rd.u16(offsetof(b, rtb_id)))}, {"index", num(rd.u16(offsetof(b, index)))},
			{"rtb_type", num(rd.u16(offsetof(b, rtb_type)))}, {"name_len", num(n)}, {"name", name},
			{"family", num(rd.u8(offsetof(b, family)))}};
	} else if (m.subtype == MG_MSG_CHANGE) {
		using b = mesh_group_msg_change;
		r.fields = {{"family", num(rd.u8(offsetof(b, family)))}, {"table", num(rd.u16(offsetof(b, rtb_id)))},
			{"index", num(rd.u16(offsetof(b, index)))}, {"rtb_type", num(rd.u16(offsetof(b, rtb_type)))}};
	} else {
		using b = mesh_group_msg_delete;
		r.fields = {{"family", num(rd.u8(offsetof(b, family)))}, {"table", num(rd.u16(offsetof(b, rtb_id)))},
			{"index", num(rd.u16(offsetof(b, index)))}};
	}
	r.whole = true;
}

std::string bytes_text(const std::vector<uint8_t> &b, size_t off, size_t n)
{
	// Unlike the reader's zero, a range outside the body is shown as "?", which a byte string
	// cannot be mistaken for.
	return off + n <= b.size() ? hex_of(&b[off], n) : "?";
}

// Bridge domains (36/1) and bindings (36/2), every field by name.
void decode_bd(const ipc_msg &m, state_record &r)
{
	reader rd{m.body};
	if (m.subtype == BD_MSG_BD) {
		using b = bd_msg_pfe;
		r.kind = "bridge-domain";
		r.name = "bridge domain";
		std::string name;
		// The name is read through a plain pointer, so the whole structure has to be in the body
		// first. The other fields go through the reader and are decoded from a short body as well.
		if (rd.ok(0, sizeof(b))) {
			const char *p = reinterpret_cast<const char *>(&m.body[offsetof(b, name)]);
			name.assign(p, strnlen(p, sizeof(b::name)));
		}
		std::string vlan, filters;
		for (int i = 0; i < 4; i++)
			vlan += (i ? "," : "") + num(rd.u16(offsetof(b, vlan) + 2 * i));
		for (int i = 0; i < 7; i++)
			filters += (i ? "," : "") + num(rd.u32(offsetof(b, filter_index) + 4 * i));
		// The two address lengths come from the message and are cut to the 16 bytes an address
		// field has before they reach bytes_text.
		r.fields = {{"op", num(rd.u8(offsetof(b, op)))}, {"index", num(rd.u16(offsetof(b, index)))},
			{"table", num(rd.u16(offsetof(b, rtb_id)))}, {"vlan", vlan},
			{"seq", num(rd.u16(offsetof(b, seq)))}, {"state", num(rd.u16(offsetof(b, state)))},
			{"flags", hexnum(rd.u32(offsetof(b, flags)))},
			{"max_macs", num(rd.u32(offsetof(b, max_l2addr)))},
			{"hold_time", num(rd.u32(offsetof(b, route_hold_time)))},
			{"isid", hexnum(rd.u32(offsetof(b, pbn_isid)))},
			{"re_token", hexnum(rd.u32(offsetof(b, re_token)))},
			{"vlan_token", hexnum(rd.u32(offsetof(b, vlan_token)))},
			{"vxlan_token", hexnum(rd.u32(offsetof(b, vxlan_token)))},
			{"ifbd_vxlan_token", hexnum(rd.u32(offsetof(b, ifbd_vxlan_token)))},
			{"mc_token", hexnum(rd.u32(offsetof(b, mc_token)))}, {"filters", filters}, {"name", name},
			{"vni", num(rd.u32(offsetof(b, vxlan_vni)))},
			{"underlay", num(rd.u32(offsetof(b, vxlan_underlay_rtb_id)))},
			{"vlan_insertion", num(rd.u8(offsetof(b, vxlan_vlan_insertion)))},
			{"vxlan_option", num(rd.u8(offsetof(b, vxlan_option)))},
			{"vxlan_param", num(rd.u32(offsetof(b, vxlan_param)))},
			{"addr1", bytes_text(m.body, offsetof(b, vxlan_addr1), std::min<uint32_t>(rd.u32(offsetof(b, vxlan_addr1_len)), 16))},
			{"addr2", bytes_text(m.body, offsetof(b, vxlan_addr2), std::min<uint32_t>(rd.u32(offsetof(b, vxlan_addr2_len)), 16))},
			{"pvlan_primary", num(rd.u16(offsetof(b, pvlan_primary_bd_id)))},
			{"pvlan_group", num(rd.u16(offsetof(b, pvlan_group_id)))},
			{"udp_port", num(rd.u16(offsetof(b, vxlan_udp_port)))}};
	} else if (m.subtype == BD_MSG_IFBD) {
		using b = ifbd_msg_pfe;
		r.kind = "binding";
		r.name = "binding";
		r.fields = {{"op", num(rd.u8(offsetof(b, op)))}, {"kind", num(rd.u8(offsetof(b, key_kind)))},
			{"ifl", num(rd.u32(offsetof(b, key_index)))}, {"isid", num(rd.u32(offsetof(b, key_isid)))},
			{"bd", num(rd.u16(offsetof(b, key_bd_index)))}, {"word0", bytes_text(m.body, offsetof(b, key_word0), 4)},
			{"generation", num(rd.u32(offsetof(b, generation)))}, {"vlan", num(rd.u16(offsetof(b, vlan_id)))},
			{"all", hexnum(rd.u32(offsetof(b, all)))}, {"flags", hexnum(rd.u32(offsetof(b, flags)))},
			{"set", hexnum(rd.u32(offsetof(b, set_mask)))}, {"clear", hexnum(rd.u32(offsetof(b, clear_mask)))},
			{"seq", num(rd.u16(offsetof(b, seq)))}, {"max_learn", num(rd.u32(offsetof(b, max_learn)))},
			{"stp", num(rd.u16(offsetof(b, stp_index)))}, {"param_a", num(rd.u32(offsetof(b, param_a)))},
			{"param_b", bytes_text(m.body, offsetof(b, param_b), 8)},
			{"pbn_bd", hexnum(rd.u16(offsetof(b, pbn_bd_index)))}, {"value32", num(rd.u32(offsetof(b, value32)))},
			{"bda", bytes_text(m.body, offsetof(b, bda), 6)}, {"token", hexnum(rd.u32(offsetof(b, hw_token)))}};
	} else {
		// Another subtype keeps this general kind and only its hex; it has neither name nor
		// fields.
		r.kind = "bridge-domain";
	}
	r.whole = true;
}

// A layer-2 table's route checked against its layouts: the parts of its
// key and of its data (a membership's VLAN index and flags, a port's
// spanning-tree state); "layout" is "ok" or the first thing that breaks it.
void l2_route_fields(const std::vector<uint8_t> &b, size_t off, unsigned plen, uint8_t proto, uint8_t vflags,
    field_list &f)
{
	reader rd{b};
	std::string bad;
	auto fail = [&](const char *why) {
		// Only the first complaint is kept. The checks below go on after one, so a broken route
		// still shows the parts that can be read.
		if (bad.empty())
			bad = why;
	};
	size_t nb = (plen + 7) / 8;
	// A key that overruns the body ends the check at once, because the member branch copies key
	// bytes from the body without a further test.
	if (!rd.ok(off, nb)) {
		f.push_back({"layout", "prefix runs past the body"});
		return;
	}
	if (proto == RT_PROTO_BRIDGE) {
		// These are the key lengths in bits a bridge table may hold; 0 stands for the table's
		// default entry with an empty key.
		static const unsigned lens[] = { 0, BRIDGE_KEY_BITS_VLAN, 20, 24, 48, BRIDGE_KEY_BITS_MAC, 80, 144, 272 };
		if (std::find(std::begin(lens), std::end(lens), plen) == std::end(lens))
			fail("bridge key length");
		if (plen >= BRIDGE_KEY_BITS_VLAN)
			f.push_back({"vidx", num(rd.u16(off + offsetof(bridge_mac_key, vidx)))});
		if (plen == BRIDGE_KEY_BITS_MAC)
			f.push_back({"mac", mac_at(b, off + offsetof(bridge_mac_key, mac), 6, 6)});
	} else if (proto == RT_PROTO_VLAN_MEMBERS && plen != 0) {
		// The key starts zeroed and takes at most as many bytes as the route has, so the items a
		// short key lacks read as 0 and fail the comparisons below.
		vmbr_key k = {};
		memcpy(&k, &b[off], std::min(nb, sizeof(k)));
		f.push_back({"ifl", num(be32dec(k.ifl_index))});
		f.push_back({"tag", hexnum(be16dec(k.vlan_id))});
		if (plen < VMBR_KEY_BITS_SHORT || be16dec(k.tag_type) != VMBR_ITEM_TAG ||
		    be16dec(k.tag_len) != offsetof(vmbr_key, item_type) - offsetof(vmbr_key, tag_type))
			fail("member tag item");
		uint16_t item = be16dec(k.item_type), ilen = be16dec(k.item_len);
		// A short key is complete with its tag item, so it has nothing more to show and is not an
		// error. The longer forms need the matching item type, item length and key length
		// together.
		if (plen == VMBR_KEY_BITS_SHORT) {
		} else if (plen == VMBR_KEY_BITS_MAC && item == VMBR_ITEM_MAC && ilen == 4 + sizeof(k.mac)) {
			f.push_back({"mac", mac_at(b, off + offsetof(vmbr_key, mac), 6, 6)});
		} else if (plen == (offsetof(vmbr_key, range) + sizeof(k.range)) * 8 && item == VMBR_ITEM_RANGE &&
		    ilen == 4 + sizeof(k.range) && be16dec(k.vlan_id) == VMBR_UNTAGGED) {
			f.push_back({"range", num(be16dec(k.range.low)) + "-" + num(be16dec(k.range.high))});
		} else {
			fail("member key item");
		}
	} else if (proto == RT_PROTO_MSTI && plen != 0) {
		if (plen != BRIDGE_SPAN_KEY_BITS)
			fail("state key length");
		f.push_back({"ifl", num(rd.u32(off + offsetof(bridge_span_key, ifl_index)))});
		f.push_back({"msti", num(rd.u16(off + offsetof(bridge_span_key, msti)))});
	}
	size_t end = off + nb;
	if (vflags & RT_MSG_PREFIX_F_ATTR) {
		// The data header begins at the next word boundary counted from the start of the key, not
		// of the body: a key of 6 bytes puts it at off + 8.
		size_t at = off + (nb + 3) / 4 * 4;
		if (!rd.ok(at, sizeof(rt_msg_prefix_attr))) {
			fail("data header runs past the body");
		} else {
			uint32_t kind = rd.u16(at + offsetof(rt_msg_prefix_attr, kind)),
				 len = rd.u16(at + offsetof(rt_msg_prefix_attr, len));
			size_t data = at + sizeof(rt_msg_prefix_attr);
			// Header and data are rounded up together, and end then marks where the message has to
			// stop. It is set before the length is checked, which is why the test below covers
			// both the data and its padding.
			end = at + (sizeof(rt_msg_prefix_attr) + len + 3) / 4 * 4;
			f.push_back({"data_kind", hexnum(kind)});
			if (kind & ~0xfffu)
				fail("data kind above 12 bits");
			if (!rd.ok(data, len) || end > b.size()) {
				fail("data runs past the body");
			} else {
				f.push_back({"data", hex_of(&b[data], len)});
				// Padding has to be zero, so stray bytes between the data and the word boundary
				// are reported rather than passed over.
				for (size_t i = data + len; i < end; i++)
					if (b[i] != 0)
						fail("data padding not zero");
				if (proto == RT_PROTO_VLAN_MEMBERS && plen != 0) {
					if (len < sizeof(vmbr_value)) {
						fail("member data short");
					} else {
						f.push_back({"data_vidx", num(rd.u16(data + offsetof(vmbr_value, vidx)))});
						f.push_back({"data_flags", hexnum(rd.u32(data + offsetof(vmbr_value, flags)))});
					}
				}
				if (proto == RT_PROTO_MSTI && plen != 0) {
					if (len < BRIDGE_SPAN_STATE_OFF + sizeof(bridge_span_data::state))
						fail("state data short");
					else
						f.push_back({"state", num(rd.u16(data + BRIDGE_SPAN_STATE_OFF))});
				}
			}
		}
	} else if (proto == RT_PROTO_VLAN_MEMBERS && plen != 0) {
		fail("member route without data");
	} else if (proto == RT_PROTO_MSTI && plen != 0) {
		fail("state route without data");
	}
	// With no earlier complaint, end is the end of the key or of the padded data, and anything
	// behind it means that the lengths do not describe the whole body.
	if (bad.empty() && end < b.size())
		fail("bytes after the route");
	f.push_back({"layout", bad.empty() ? "ok" : bad});
}

bool route_key_fields(const ipc_msg &m, uint32_t &table, std::string &prefix, std::string &nh)
{
	if (m.type != IPC_TYPE_ROUTE)
		return false;
	reader rd{m.body};
	// Add and change have a head of 36 bytes and delete one of 20, with the prefix length and the
	// table at different places. The prefix follows the head in both, and the next hop is the
	// first word.
	if ((m.subtype == 1 || m.subtype == 3) && rd.ok(0, 36)) {
		prefix = prefix_text(m.body, 36, rd.u16(18), m.body.size() - 36);
		table = rd.u16(20);
	} else if (m.subtype == 2 && rd.ok(0, 20)) {
		prefix = prefix_text(m.body, 20, rd.u16(8), m.body.size() - 20);
		table = rd.u16(10);
	} else {
		// The results are left untouched for other messages, so callers may use them only after
		// true.
		return false;
	}
	nh = num(rd.u32(0));
	return true;
}

void decode_route(const ipc_msg &m, state_record &r)
{
	// Mesh groups, the discard sample, VLANs and FIB location share the route message type and are
	// sorted out by subtype first; the rest is taken for prefixes, tables and classes. The name is
	// set here because those decoders leave it empty.
	if (m.subtype >= MG_MSG_ADD && m.subtype <= MG_MSG_CHANGE) {
		decode_mesh_group(m, r);
		r.name = route_name(m.subtype);
		return;
	}
	if (m.subtype == PFE_RT_MSG_DISCARD_SAMPLE) {
		reader rd{m.body};
		r.kind = "tap";
		r.name = route_name(m.subtype);
		r.fields = {{"mode", num(rd.u8(0))}};
		return;
	}
	if ((m.subtype >= RT_MSG_VLAN_ADD && m.subtype <= RT_MSG_VLAN_DELETE) || m.subtype == RT_MSG_FIB_LOC_REMOTE ||
	    m.subtype == RT_MSG_FIB_LOC_TOKENS) {
		decode_vlan_fib(m, r);
		r.name = route_name(m.subtype);
		return;
	}
	reader rd{m.body};
	const char *nm = route_name(m.subtype);
	r.name = nm != nullptr ? nm : "";
	uint32_t table;
	std::string prefix, nh;
	if (route_key_fields(m, table, prefix, nh)) {
		r.kind = "route";
		r.fields = {{"prefix", prefix}, {"table", num(table)}, {"nh", nh}};
		// Only add and change carry these four values; in a delete the same offsets would fall
		// into the prefix or behind it.
		if (m.subtype != 2)
			r.fields.insert(r.fields.end(), {{"list", num(rd.u32(8))}, {"rt_type", num(rd.u8(27))},
				{"proto", num(rd.u8(28))}, {"flags", hexnum(rd.u32(12))}});
		using add = rt_msg_prefix_body;
		using del = rt_msg_prefix_delete_body;
		bool d = m.subtype == 2;
		// The protocol byte lies at a different place in a delete, as do the key and the flags.
		// Only the three layer-2 protocols get the layout check, which adds its parts and its
		// verdict to the fields.
		uint8_t proto = rd.u8(d ? offsetof(del, proto) : offsetof(add, proto));
		if (proto == RT_PROTO_BRIDGE || proto == RT_PROTO_VLAN_MEMBERS || proto == RT_PROTO_MSTI)
			l2_route_fields(m.body, d ? sizeof(del) : sizeof(add), rd.u16(d ? offsetof(del, plen) : offsetof(add, plen)),
			    proto, rd.u8(d ? offsetof(del, var_flags) : offsetof(add, var_flags)), r.fields);
	} else {
		r.kind = m.subtype >= 9 && m.subtype <= 11 ? "table" : "route";
	}
	r.whole = true;
}

void decode_peer(const ipc_msg &m, state_record &r)
{
	reader rd{m.body};
	const char *nm = peer_name(m.subtype);
	r.kind = "control";
	r.name = nm != nullptr ? nm : "";
	// Cases that return have named what they read and keep no hex. Those that break, for lack of
	// bytes or of a known subtype, reach the end and keep the whole body.
	switch (m.subtype) {
	case PEER_INFO_REPLY:
		r.fields = {{"asic", num(rd.u32(0))}};
		return;
	case PEER_RESYNC_ACK:
		r.fields = {{"peer_type", num(rd.u32(0))}, {"peer_index", num(rd.u32(4))}, {"value", num(rd.u8(8))}};
		return;
	case PEER_KNOB:
	case PEER_SWITCHOVER:
		r.fields = {{"word0", num(rd.u32(0))}, {"word1", num(rd.u32(4))}};
		return;
	case PEER_IFS_RECORD:
		r.fields = {{"phase", num(rd.u32(0))}};
		return;
	case DDOS_CTL_MSG_SUBTYPE: {
		// The kernel's DDoS switches and policer settings.
		const size_t n = m.body.size();
		if (n < sizeof(ddos_ctl_hdr))
			break;
		const auto *h = reinterpret_cast<const ddos_ctl_hdr *>(m.body.data());
		const uint16_t kind = be16dec(h->kind);
		const uint32_t len = be32dec(h->length);
		r.kind = "ddos-ctl";
		const uint8_t *d = m.body.data() + sizeof(*h);
		// Two lengths are checked: the one the header announces and the bytes that are there.
		// Either one too short sends the message to the general form below, which shows just the
		// kind and the announced length.
		if (kind == DDOS_CTL_SWITCH && len >= sizeof(ddos_ctl_switch) && n >= sizeof(*h) + sizeof(ddos_ctl_switch)) {
			const auto *w = reinterpret_cast<const ddos_ctl_switch *>(d);
			r.fields = {{"switch", hexnum(be32dec(w->word))}};
			return;
		}
		if (kind == DDOS_CTL_POLICER && len >= sizeof(ddos_ctl_policer) && n >= sizeof(*h) + sizeof(ddos_ctl_policer)) {
			const auto *p = reinterpret_cast<const ddos_ctl_policer *>(d);
			r.fields = {{"proto", hexnum(be16dec(p->proto_id))}, {"change", hexnum(be32dec(p->change))},
			    {"rate", num(be32dec(p->rate))}, {"burst", num(be32dec(p->burst))}, {"flags", hexnum(be32dec(p->flags))}};
			return;
		}
		r.fields = {{"ctl_kind", num(kind)}, {"ctl_len", num(len)}};
		return;
	}
	case PEER_ACK: {
		peer_ack a;
		// A body that peer_ack_decode turns down is kept as hex instead of being shown with empty
		// values.
		if (peer_ack_decode(m.body.data(), m.body.size(), a)) {
			r.fields = {{"seq", hexnum(a.seq)}, {"handle", hexnum(a.handle)}, {"handle64", hexnum(a.handle64)}};
			return;
		}
		break;
	}
	default:
		break;
	}
	r.whole = true;
}

std::string json_str(const std::string &s)
{
	std::string o = "\"";
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			o += '\\';
			o += (char)c;
		} else if (c < 0x20 || c >= 0x7f) {
			char b[8];
			snprintf(b, sizeof(b), "\\u%04x", c);
			o += b;
		} else {
			o += (char)c;
		}
	}
	return o + "\"";
}

bool is_number(const std::string &s)
{
	// Nineteen digits fit into 64 bits whatever they are; twenty might not. Longer digit strings
	// are therefore quoted.
	if (s.empty() || s.size() > 19)
		return false;
	for (char c : s)
		if (c < '0' || c > '9')
			return false;
	// JSON allows no leading zeros, so 0 stays a number while 007 becomes a string. Hex text that
	// happens to hold only digits is printed as a number by the same rule.
	return s.size() == 1 || s[0] != '0';
}

std::string json_value(const std::string &s) { return is_number(s) ? s : json_str(s); }

std::string json_fields(const field_list &f)
{
	std::string o = "{";
	// Fields keep the order the decoder gave them, and a key used twice is written twice.
	for (size_t i = 0; i < f.size(); i++)
		o += (i ? ", " : "") + json_str(f[i].first) + ": " + json_value(f[i].second);
	return o + "}";
}

} // namespace

std::string hexnum(uint64_t v)
{
	static const char d[] = "0123456789abcdef";
	// Two characters for the prefix and 16 digits are the most a 64-bit value needs. The buffer is
	// filled from its end, so no digits have to be turned round: 255 gives 0xff, and the do loop
	// makes 0x0 of 0.
	char b[18];
	int n = 18;
	do {
		b[--n] = d[v & 15];
		v >>= 4;
	} while (v != 0);
	b[--n] = 'x';
	b[--n] = '0';
	return std::string(b + n, b + 18);
}

std::string hex_of(const uint8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	// Written in place: appending a character at a time was half of what
	// the engine spent on a resynchronisation's next hops.
	std::string s(n * 2, '\0');
	char *o = s.data();
	for (size_t i = 0; i < n; i++) {
		o[2 * i] = d[p[i] >> 4];
		o[2 * i + 1] = d[p[i] & 15];
	}
	return s;
}

// The filters applied to a device or unit (firewall type 11, subtype 18):
// its item, then the apply block's bindings as KIND:INDEX,...; an item that
// runs past the body ends the walk.
void decode_filter(const ipc_msg &m, state_record &r)
{
	reader rd{m.body};
	r.kind = "filter";
	r.whole = true;
	// The word none remains when no apply block is found. A block with no bindings clears it, so
	// an empty value means that a block came and applied nothing.
	std::string binds = "none";
	for (size_t at = 0; rd.ok(at, sizeof(if_filter_item_head));) {
		uint32_t type = rd.u16(at), len = rd.u16(at + 2);
		if (len < sizeof(if_filter_item_head) || !rd.ok(at, len))
			break;
		if (type == IF_FILTER_ITEM_IFD && len >= sizeof(if_filter_ifd_item)) {
			r.fields.push_back({"device", num(rd.u32(at + 4))});
		} else if (type == IF_FILTER_ITEM_IFL && len >= sizeof(if_filter_ifl_item)) {
			r.fields.push_back({"index", num(rd.u32(at + 4))});
			r.fields.push_back({"device", num(rd.u16(at + 8))});
		} else if (type == IF_FILTER_ITEM_APPLY && len >= 8) {
			// A binding takes 8 bytes, its kind in the first and its index in the last four. The
			// loop stays inside the item whatever the count says: an item of 24 bytes has room for
			// two.
			uint32_t n = rd.u16(at + 4);
			binds.clear();
			for (uint32_t i = 0; i < n && 8 + 8 * i + 8 <= len; i++)
				binds += (i ? "," : "") + num(rd.u8(at + 8 + 8 * i)) + ":" + num(rd.u32(at + 8 + 8 * i + 4));
		}
		// Items start on word boundaries, so a length of 10 moves on by 12. The length check above
		// excludes 0, which would keep the loop at the same item.
		at += (len + 3) & ~3u;
	}
	r.fields.push_back({"binds", binds});
}

bool route_fields(const ipc_msg &m, uint32_t &table, std::string &prefix, std::string &nh)
{
	return route_key_fields(m, table, prefix, nh);
}

// The kernel's DDoS global control and per-FPC policer parameters.
void decode_ddos(const ipc_msg &m, state_record &r)
{
	const size_t n = m.body.size();
	// The subtype and the body's size are tested together, so a known message that is too short
	// falls through to the unknown kind at the end and keeps its bytes.
	if (m.subtype == DDOS_PFE_GLOBAL_CONFIG && n >= sizeof(ddos_glbctrl_body)) {
		const auto *b = reinterpret_cast<const ddos_glbctrl_body *>(m.body.data());
		r.kind = "ddos-global";
		r.fields = {{"action", num(b->action)}, {"flags", hexnum(be32dec(b->flags))}, {"state", num(be32dec(b->state))},
		    {"value0", num(be16dec(b->value0))}, {"value1", num(be16dec(b->value1))}};
		return;
	}
	if (m.subtype == DDOS_PFE_POLICER_CONFIG && n >= sizeof(ddos_policer_body)) {
		const auto *b = reinterpret_cast<const ddos_policer_body *>(m.body.data());
		r.kind = "ddos-policer";
		r.fields = {{"proto", hexnum(be16dec(b->proto_id))}, {"action", num(b->action)},
		    {"flags", hexnum(be32dec(b->flags))}, {"rate", num(be32dec(b->rate))}, {"burst", num(be32dec(b->burst))},
		    {"recover", num(be32dec(b->recover))}, {"priority", num(b->priority)},
		    {"scale", num(be16dec(b->scale[0])) + "," + num(be16dec(b->scale[1])) + "," + num(be16dec(b->scale[2])) +
			    "," + num(be16dec(b->scale[3]))}};
		return;
	}
	if (m.subtype == DDOS_PFE_CLEAR_STATS && n >= DDOS_STATS_REQ_LEN) {
		const uint8_t *b = m.body.data();
		r.kind = "ddos-clear";
		r.fields = {{"proto", hexnum(be16dec(b + 2))}, {"what", hexnum(be16dec(b + 4))}, {"scope", num(be16dec(b + 6))}};
		return;
	}
	r.kind = "unknown";
	r.whole = true;
}

// A unit's policer or shaper; the body kept whole too, for byte checks.
void decode_cos(const ipc_msg &m, state_record &r)
{
	r.kind = "cos";
	r.whole = true;
	if ((m.subtype == COS_IPC_POLICER_TO_IFL || m.subtype == COS_IPC_SHAPER_TO_IFL) &&
	    m.body.size() >= sizeof(cos_ifl_rate_msg)) {
		const auto *b = reinterpret_cast<const cos_ifl_rate_msg *>(m.body.data());
		uint16_t action = be16dec(b->action);
		r.name = m.subtype == COS_IPC_POLICER_TO_IFL ? "POLICER TO IFL" : "SHAPER TO IFL";
		// The three known actions are shown as words; another value stays a number, so it is not
		// hidden behind a wrong word.
		r.fields = {{"index", num(be32dec(b->ifl_index))}, {"device", num(be32dec(b->ifd_index))},
		    {"bandwidth", num(be32dec(b->bandwidth))}, {"burst", num(be32dec(b->burst))},
		    {"action", action == COS_ACTION_ADD ? "add" : action == COS_ACTION_DELETE ? "delete"
			: action == COS_ACTION_CHANGE ? "change" : num(action)}};
	}
}

// A card's commit message: the proposal or marker it answers.
void decode_pic(const ipc_msg &m, state_record &r)
{
	r.kind = "control";
	if (m.subtype != PIC_MSG_COMMIT) {
		r.kind = "unknown";
		r.whole = true;
		return;
	}
	r.name = "PIC commit";
	reader rd{m.body};
	if (!rd.ok(0, PIC_COMMIT_MSG_LEN)) {
		r.fields = {{"short", num(m.body.size())}};
		r.whole = true;
		return;
	}
	// A complete commit returns with whole still false, as its four values say what the reader
	// needs. The 64-bit handle is read in one go from its high word on.
	r.fields = {{"handle", hexnum(rd.u32(offsetof(pic_commit_msg, handle)))},
		{"extra", num(rd.u32(offsetof(pic_commit_msg, extra)))}, {"seq", hexnum(rd.u32(offsetof(pic_commit_msg, seq)))},
		{"handle64", hexnum(rd.u64(offsetof(pic_commit_msg, handle64_high)))}};
}

void decode_into(const ipc_msg &m, state_record &r)
{
	// The record may be a used one, as store_msg passes the same scratch record each time, so
	// every member has to be reset here. Clearing rather than replacing the strings and the list
	// generally lets them keep their room.
	r.n = 0;
	r.kind.clear();
	r.name.clear();
	r.fields.clear();
	r.hex.clear();
	r.whole = false;
	// A length of 0 means there is nothing to blank. A decoder may set a range in bytes of the
	// body, which decode_msg and store apply when they keep the bytes.
	r.redact_at = r.redact_len = 0;
	r.type = m.type;
	r.subtype = m.subtype;
	r.length = m.length;
	r.flags = m.flags;
	r.status = m.status;
	switch (m.type) {
	case IPC_TYPE_IFM:
		decode_ifm(m, r);
		break;
	case IPC_TYPE_NHDB:
		decode_nh(m, r);
		break;
	case IPC_TYPE_ROUTE:
		decode_route(m, r);
		break;
	case IPC_TYPE_PEER:
		decode_peer(m, r);
		break;
	case IPC_MSG_TYPE_PIC:
		decode_pic(m, r);
		break;
	case PFE_MSG_TYPE_ANALYZER:
		decode_analyzer(m, r);
		break;
	case PFE_MSG_TYPE_STP:
		decode_stp(m, r);
		break;
	case IPC_TYPE_DFW:
		// Only the filter update of this type is decoded; its other subtypes are kept as unknown
		// with their hex.
		if (m.subtype == IF_MSG_FILTER_UPDATE) {
			decode_filter(m, r);
			break;
		}
		r.kind = "unknown";
		r.whole = true;
		break;
	case PFE_MSG_TYPE_BD:
		decode_bd(m, r);
		break;
	case DDOS_PFE_MSG_TYPE:
		decode_ddos(m, r);
		break;
	case COS_IPC_TYPE:
		decode_cos(m, r);
		break;
	default:
		r.kind = "unknown";
		r.whole = true;
		break;
	}
}

state_record decode_msg(const ipc_msg &m)
{
	state_record r;
	decode_into(m, r);
	if (r.whole) {
		r.hex = hex_of(m.body.data(), m.body.size());
		// The range is in bytes and the text has two digits for each: offset 10 with length 4
		// blanks characters 20 to 27. The length is cut at the body's end, so the text keeps its
		// size.
		if (r.redact_len != 0 && r.redact_at < m.body.size())
			r.hex.replace(2 * r.redact_at, 2 * std::min<size_t>(r.redact_len, m.body.size() - r.redact_at),
			    2 * std::min<size_t>(r.redact_len, m.body.size() - r.redact_at), '0');
	}
	return r;
}

std::string field_of(const state_record &r, const std::string &key)
{
	// The first field of that name wins. The text for a missing field is not empty, so it differs
	// from a field that is there without a value.
	for (const auto &f : r.fields)
		if (f.first == key)
			return f.second;
	return "(none)";
}

// The decoding thread and what it is handed: each message's header
// fields and body, appended to a buffer the thread swaps for its own
// (both keep their room), so a message costs the wire's thread a copy.
struct fe_state::aside {
	// mu guards queued, the two counts and the two flags. taken and m belong to the decoding
	// thread once it has swapped the buffers, so it works on them without the lock.
	std::mutex mu;
	std::condition_variable work, done;
	std::vector<uint8_t> queued, taken;
	uint64_t nqueued = 0, ndone = 0;
	bool waiting = false, stop = false;
	// nqueued, for the look before the thread sleeps.
	std::atomic<uint64_t> nqueued_seen{0};
	// Read and written without the lock: it only decides whether the thread spins before it
	// sleeps, and a late value costs time but no message.
	std::atomic<bool> looking{false};
	// Set before the thread starts and only read afterwards, so it needs no lock. 0 switches the
	// look off.
	int64_t look_ns = 0;
	ipc_msg m;
	std::thread thread;
};

// How long the decoding thread looks for the next message before it sleeps
// while its engine resynchronises: in that stream it slept between most
// windows, and each message handed to it then cost the wire's thread a
// wake-up (a futex call and, on an idle host, a processor woken from its
// sleep) on the way to the window's acknowledgement. Not otherwise: four
// engines' decoders looking after each route of the main road took a
// tenth more of fesim's time and the host processors the kernel wants.
// Nor where we may run on few host processors (host/sched_slice.h).
constexpr int64_t ASIDE_LOOK_NS = 200000;

namespace {

struct queued_head {
	// length is what the message's header says, size the number of body bytes that follow in the
	// buffer. The thread has to step by size, since the two need not agree.
	uint16_t type, subtype, length;
	uint8_t flags, status;
	uint32_t size;
};

} // namespace

// Defined in this file, where aside is a complete type; a header that only declares aside could
// not destroy the owned object.
fe_state::fe_state() = default;

fe_state::~fe_state()
{
	if (aside_ == nullptr)
		return;
	{
		std::lock_guard<std::mutex> g(aside_->mu);
		// Set under the lock so that the thread cannot miss it between its test and its sleep. The
		// thread leaves only when the queue is empty, so messages already handed over are still
		// decoded before join returns.
		aside_->stop = true;
	}
	aside_->work.notify_one();
	aside_->thread.join();
}

void fe_state::decode_aside()
{
	// A second call changes nothing, so an engine has one decoding thread at most.
	if (aside_ != nullptr)
		return;
	aside_ = std::make_unique<aside>();
	aside_->look_ns = host_sched_slice_wanted(host_sched_cpus(0)) ? 0 : ASIDE_LOOK_NS;
	// Started last: the thread uses aside_ at once, so the object and its look time have to be in
	// place.
	aside_->thread = std::thread([this] { aside_run(); });
}

void fe_state::look_ahead(bool on)
{
	if (aside_ != nullptr)
		aside_->looking.store(on, std::memory_order_relaxed);
}

void fe_state::aside_run()
{
	aside &a = *aside_;
	std::unique_lock<std::mutex> l(a.mu);
	for (;;) {
		if (a.queued.empty() && !a.stop && a.look_ns > 0 && a.looking.load(std::memory_order_relaxed)) {
			// Taken under the lock, together with the finding that the queue is empty, so a
			// message added after the unlock makes the two counts differ and ends the spin.
			const uint64_t seen = a.nqueued;
			l.unlock();
			auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(a.look_ns);
			for (unsigned spins = 0; a.nqueued_seen.load(std::memory_order_acquire) == seen; spins++) {
				// The clock is read only on every 64th round, because reading it costs more than a
				// look at the count.
				if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= until)
					break;
#if defined(__x86_64__) || defined(__i386__)
				__builtin_ia32_pause();
#else
				// Emits no instruction of its own; it only bounds what the compiler may reorder
				// around it, where no pause instruction is used.
				std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
			}
			l.lock();
		}
		// add wakes the thread only when it finds this flag, so the flag has to be set under the
		// same lock that wait gives up. A spinning or decoding thread costs the sender no wake-up.
		a.waiting = true;
		a.work.wait(l, [&] { return a.stop || !a.queued.empty(); });
		a.waiting = false;
		// The wait ends for a message or for stop, so an empty queue here can only mean stop.
		if (a.queued.empty())
			return;
		// The old batch is cleared before the swap, so the sender gets an empty buffer that keeps
		// its room, and the whole queue is taken in one step.
		a.taken.clear();
		a.taken.swap(a.queued);
		l.unlock();
		uint64_t n = 0;
		for (size_t at = 0; at < a.taken.size(); n++) {
			queued_head h;
			memcpy(&h, &a.taken[at], sizeof(h));
			at += sizeof(h);
			a.m.type = h.type;
			a.m.subtype = h.subtype;
			a.m.length = h.length;
			a.m.flags = h.flags;
			a.m.status = h.status;
			// The body is copied into the same message each time, which reuses its room. at has
			// already moved past the head, and afterwards moves past the body to the next head.
			a.m.body.assign(a.taken.begin() + (ptrdiff_t)at, a.taken.begin() + (ptrdiff_t)(at + h.size));
			at += h.size;
			store_msg(a.m);
		}
		l.lock();
		// The count rises only when the whole batch is stored, so sync cannot return while a
		// record is still missing. Messages that arrived meanwhile keep ndone below nqueued, and
		// the loop takes them next.
		a.ndone += n;
		if (a.ndone == a.nqueued)
			a.done.notify_all();
	}
}

void fe_state::sync() const
{
	// Without a decoding thread add stores at once, and there is nothing to wait for. With one,
	// readers may touch the stored records after this call without a lock, as long as no message
	// is added while they read.
	if (aside_ == nullptr)
		return;
	std::unique_lock<std::mutex> l(aside_->mu);
	aside_->done.wait(l, [&] { return aside_->ndone == aside_->nqueued; });
}

void fe_state::store_msg(const ipc_msg &m)
{
	decode_into(m, scratch_);
	// The raw body is stored, not its hex, which saves half the room; the digits are made when a
	// record is read. A length of 0 keeps nothing when the fields say it all.
	store(scratch_, m.body.data(), scratch_.whole ? m.body.size() : 0, false);
}

void fe_state::add(const ipc_msg &m)
{
	if (aside_ == nullptr) {
		store_msg(m);
		return;
	}
	aside &a = *aside_;
	queued_head h{m.type, m.subtype, m.length, m.flags, m.status, (uint32_t)m.body.size()};
	bool wake;
	{
		std::lock_guard<std::mutex> g(a.mu);
		const size_t at = a.queued.size();
		// Head and body go into the buffer back to back, in the layout aside_run walks. Growing
		// the buffer once for both saves a second move of its contents.
		a.queued.resize(at + sizeof(h) + m.body.size());
		memcpy(&a.queued[at], &h, sizeof(h));
		if (!m.body.empty())
			memcpy(&a.queued[at + sizeof(h)], m.body.data(), m.body.size());
		a.nqueued++;
		// Published after the bytes are in place, for the spinning thread to see without the lock;
		// it still takes the lock before it reads the queue.
		a.nqueued_seen.store(a.nqueued, std::memory_order_release);
		// Remembered under the lock and acted on after it, so the woken thread does not run
		// straight into a lock that is still held.
		wake = a.waiting;
	}
	if (wake)
		a.work.notify_one();
}

void fe_state::add(const state_record &r)
{
	// Waiting first keeps the order of records, and keeps this thread and the decoding thread from
	// using the arena at the same time. The record's own number is not used: store gives it the
	// next one.
	sync();
	store(r, reinterpret_cast<const uint8_t *>(r.hex.data()), r.hex.size(), true);
}

uint16_t fe_state::kind_id(const std::string &kind)
{
	// A plain search is enough for the few kinds there are. The id is an index into both lists, so
	// the two must grow together, and names are not removed: stored records refer to them by
	// number.
	for (size_t i = 0; i < kind_names_.size(); i++)
		if (kind_names_[i] == kind)
			return (uint16_t)i;
	kind_names_.push_back(kind);
	kind_counts_.push_back(0);
	return (uint16_t)(kind_names_.size() - 1);
}

namespace {

// A record's run in the arena: the name, then each field as a 16-bit key
// length, the key, a 32-bit value length and the value, then the hex
// source (host order: the run never leaves this process).
template <typename T> uint8_t *put(uint8_t *p, T v)
{
	// Values lie at odd addresses in a run, since names and keys have any length, so they are
	// copied and not written through a typed pointer.
	memcpy(p, &v, sizeof(v));
	return p + sizeof(v);
}
uint8_t *put(uint8_t *p, const std::string &s)
{
	// Writes the bytes alone; the caller has to put the length before them.
	memcpy(p, s.data(), s.size());
	return p + s.size();
}
template <typename T> T get(const uint8_t *&p)
{
	T v;
	memcpy(&v, p, sizeof(v));
	p += sizeof(v);
	return v;
}
std::string_view get_text(const uint8_t *&p, size_t n)
{
	// The text is not copied: the view points into the arena and holds until the arena is reset.
	std::string_view v(reinterpret_cast<const char *>(p), n);
	p += n;
	return v;
}

// Walks a stored record's run: its name, fields and hex source.
struct run_reader {
	const uint8_t *p;
	std::string_view name;
	uint16_t left;
	run_reader(const uint8_t *at, uint16_t nfields) : p(at), left(nfields)
	{
		// The name comes first in the run, so the constructor has to read it before next can find
		// the first field.
		uint16_t nl = get<uint16_t>(p);
		name = get_text(p, nl);
	}
	bool next(std::string_view &k, std::string_view &v)
	{
		if (left == 0)
			return false;
		left--;
		uint16_t kl = get<uint16_t>(p);
		// Key and value must be read in the order store wrote them, since each length tells where
		// the next part begins. The run has no end mark; left counts the fields down instead.
		k = get_text(p, kl);
		uint32_t vl = get<uint32_t>(p);
		v = get_text(p, vl);
		return true;
	}
	// After the last field.
	const uint8_t *hex_src() const { return p; }
};

// The hex of a record's source appended to o.
void append_hex(std::string &o, const stored_record &s, const uint8_t *src)
{
	// hex_len counts characters for a source that is already text and bytes for a raw one. Three
	// raw bytes thus add six characters, and three characters of text are copied as they are.
	if (s.hex_text) {
		o.append(reinterpret_cast<const char *>(src), s.hex_len);
		return;
	}
	static const char d[] = "0123456789abcdef";
	size_t at = o.size();
	o.resize(at + 2 * (size_t)s.hex_len);
	char *w = o.data() + at;
	for (uint32_t i = 0; i < s.hex_len; i++) {
		w[2 * i] = d[src[i] >> 4];
		w[2 * i + 1] = d[src[i] & 15];
	}
}

// A multiple of the huge page, as aligned_alloc wants a size that is a multiple of the alignment.
constexpr size_t ARENA_CHUNK = 4u << 20;
constexpr size_t HUGE_PAGE = 2u << 20;

} // namespace

byte_arena::~byte_arena()
{
	// Chunks come from aligned_alloc, so free and not delete gives them back.
	for (chunk &c : chunks_)
		free(c.p);
}

uint8_t *byte_arena::take(size_t n, uint32_t &chunk_at, uint32_t &off)
{
	// A run is not split over chunks: when it does not fit into the rest of the current one, that
	// rest is left unused.
	if (chunks_.empty() || used_ + n > chunks_[cur_].size) {
		size_t next = chunks_.empty() ? 0 : cur_ + 1;
		// After a reset the chunks behind the current one are used again. If the next is too
		// small, a new one is put in before it; this moves the index of later chunks only, which
		// hold no stored run yet, so the positions already handed out stay right.
		if (next >= chunks_.size() || chunks_[next].size < n) {
			// Whole huge pages, asked for: a resynchronisation fills them
			// with a fault a chunk, not one a page.
			size_t size = n <= ARENA_CHUNK ? ARENA_CHUNK : (n + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
			void *p = aligned_alloc(HUGE_PAGE, size);
			if (p == nullptr)
				throw std::bad_alloc();
			// The result is not looked at, since the call is only advice: without huge pages the
			// memory works as well.
			madvise(p, size, MADV_HUGEPAGE);
			chunks_.insert(chunks_.begin() + (ptrdiff_t)next, chunk{static_cast<uint8_t *>(p), size});
		}
		cur_ = next;
		used_ = 0;
	}
	chunk_at = (uint32_t)cur_;
	off = (uint32_t)used_;
	used_ += n;
	return chunks_[cur_].p + off;
}

void byte_arena::reset()
{
	// The chunks are kept for the next round, but positions handed out before are void. clear
	// therefore empties the stored records first.
	cur_ = 0;
	used_ = 0;
}

void fe_state::store(const state_record &r, const uint8_t *hex_src, size_t hex_len, bool hex_text)
{
	stored_record s;
	s.n = stored_.size() + 1;
	s.type = r.type;
	s.subtype = r.subtype;
	s.length = r.length;
	s.flags = r.flags;
	s.status = r.status;
	s.kind = kind_id(r.kind);
	// The count is stored in 16 bits, so fields beyond 65535 are dropped; the loops below go by
	// s.nfields and not by the list's size.
	s.nfields = (uint16_t)std::min<size_t>(r.fields.size(), UINT16_MAX);
	s.hex_len = (uint32_t)hex_len;
	s.hex_text = hex_text;
	// The first pass adds up the run's size and the second writes it. Both have to count the same
	// parts with the same limits, or the writing would run past the room taken from the arena.
	size_t n = sizeof(uint16_t) + std::min<size_t>(r.name.size(), UINT16_MAX) + hex_len;
	for (size_t i = 0; i < s.nfields; i++)
		n += sizeof(uint16_t) + std::min<size_t>(r.fields[i].first.size(), UINT16_MAX) + sizeof(uint32_t) +
		    r.fields[i].second.size();
	s.len = (uint32_t)n;
	uint8_t *p = arena_.take(n, s.chunk, s.off);
	auto put_text = [&](const std::string &t, size_t most) {
		size_t l = std::min(t.size(), most);
		memcpy(p, t.data(), l);
		p += l;
	};
	p = put(p, (uint16_t)std::min<size_t>(r.name.size(), UINT16_MAX));
	put_text(r.name, UINT16_MAX);
	for (size_t i = 0; i < s.nfields; i++) {
		const auto &f = r.fields[i];
		p = put(p, (uint16_t)std::min<size_t>(f.first.size(), UINT16_MAX));
		put_text(f.first, UINT16_MAX);
		p = put(p, (uint32_t)f.second.size());
		p = put(p, f.second);
	}
	if (hex_len != 0) {
		memcpy(p, hex_src, hex_len);
		// Raw bytes are blanked in the arena itself, so a later reading prints zeros and the
		// original bytes are in no record. A source that came as text is stored unchanged.
		if (!hex_text && r.redact_len != 0 && r.redact_at < hex_len)
			memset(p + r.redact_at, 0, std::min<size_t>(r.redact_len, hex_len - r.redact_at));
	}
	// kind_id has already made room for this count, so the index exists even for a new kind.
	kind_counts_[s.kind]++;
	stored_.push_back(s);
}

state_record fe_state::read(const stored_record &s) const
{
	state_record r;
	r.n = s.n;
	r.kind = kind_names_[s.kind];
	r.type = s.type;
	r.subtype = s.subtype;
	r.length = s.length;
	r.flags = s.flags;
	r.status = s.status;
	run_reader rr(arena_.at(s.chunk, s.off), s.nfields);
	r.name = rr.name;
	std::string_view k, v;
	while (rr.next(k, v))
		r.fields.emplace_back(std::string(k), std::string(v));
	// Derived from what was stored: a raw source means the body was kept. A record that was added
	// with its hex as text reads back with whole false, though its hex is there.
	r.whole = !s.hex_text && s.hex_len != 0;
	append_hex(r.hex, s, rr.hex_src());
	return r;
}

const std::map<std::string, uint64_t> &fe_state::kinds() const
{
	sync();
	// The map is built anew at each call from the tallied counts and those of the stored records.
	// The reference is to a member, so its contents change with the next call and with clear.
	kinds_ = tallied_;
	for (size_t i = 0; i < kind_names_.size(); i++)
		if (kind_counts_[i] != 0)
			kinds_[kind_names_[i]] += kind_counts_[i];
	return kinds_;
}

void fe_state::clear()
{
	// The decoding thread has to be finished before the lists and the arena go, as it would
	// otherwise store into them.
	sync();
	tallied_.clear();
	stored_.clear();
	records.read_.clear();
	arena_.reset();
	// The counts go to zero but the kind names stay, so the ids remain usable; kinds leaves out
	// those with a count of 0.
	std::fill(kind_counts_.begin(), kind_counts_.end(), 0);
	kinds_.clear();
}

size_t record_list::size() const
{
	st_.sync();
	return st_.stored_.size();
}

const state_record &record_list::operator[](size_t i) const
{
	st_.sync();
	// Records are decoded from the arena on first use and cached in order, so reaching record i
	// also reads those before it. i has to be below size().
	while (read_.size() <= i)
		read_.push_back(st_.read(st_.stored_[read_.size()]));
	return read_[i];
}

bool route_set::load(const std::string &path)
{
	std::ifstream in(path);
	if (!in)
		return false;
	uint32_t table = 0;
	bool named = false;
	for (std::string line; std::getline(in, line);) {
		std::istringstream w(line);
		std::string a, b;
		// A line with fewer than two words is skipped, and words after the second are ignored.
		if (!(w >> a >> b))
			continue;
		if (a == "scope") {
			scope = b;
		} else if (a == "id") {
			id = b;
		} else if (a == "table") {
			// Base 0 takes decimal as well as 0x forms. The table holds for the route lines that
			// follow, until the next table line; routes before the first one belong to table 0.
			table = (uint32_t)strtoul(b.c_str(), nullptr, 0);
			if (std::find(tables.begin(), tables.end(), table) == tables.end())
				tables.push_back(table);
			named = true;
		} else {
			// The first word is the prefix and the second its next hop. A prefix given twice in a
			// table keeps the later one.
			routes[{table, a}] = b;
		}
	}
	// A file that names no table is about table 0, which has to be listed or compare would find
	// nothing in scope.
	if (!named)
		tables.push_back(0);
	return true;
}

route_diff route_set::compare(const route_table &held) const
{
	route_diff d;
	auto in_scope = [&](const std::pair<uint32_t, std::string> &k) {
		return k.second.compare(0, scope.size(), scope) == 0 &&
		    std::find(tables.begin(), tables.end(), k.first) != tables.end();
	};
	// Expected routes are looked up whether or not they are in scope; the scope limits only what
	// counts as extra. A next hop of "*" asks just for the route to be there.
	for (const auto &kv : routes) {
		auto it = held.find(kv.first);
		if (it == held.end())
			d.missing++;
		else if (kv.second != "*" && it->second != kv.second)
			d.differ++;
	}
	for (const auto &kv : held)
		if (in_scope(kv.first) && routes.find(kv.first) == routes.end())
			d.extra++;
	return d;
}

std::string fe_state::text() const
{
	// Waits for the decoding thread first, since the loop below walks the stored records directly.
	sync();
	std::string o = "fesim state\n";
	for (const auto &kv : summary)
		o += "  " + kv.first + ": " + kv.second + "\n";
	o += "records: " + num(stored_.size()) + "\n";
	for (const auto &kv : kinds())
		o += "  " + kv.first + ": " + num(kv.second) + "\n";
	std::string_view k, v;
	for (const stored_record &s : stored_) {
		o += '#';
		o += num(s.n);
		o += ' ';
		o += kind_names_[s.kind];
		o += ' ';
		o += num(s.type);
		o += '/';
		o += num(s.subtype);
		// The run is read straight from the arena and appended, without building a record for each
		// line as read would.
		run_reader rr(arena_.at(s.chunk, s.off), s.nfields);
		if (!rr.name.empty()) {
			o += " \"";
			o += rr.name;
			o += '"';
		}
		// This is the length from the message header; the number of hex digits tells how much of
		// the body was there.
		o += " len ";
		o += num(s.length);
		if (s.status != 0) {
			o += " status ";
			o += num(s.status);
		}
		while (rr.next(k, v)) {
			o += ' ';
			o += k;
			o += '=';
			o += v;
		}
		if (s.hex_len != 0) {
			o += " hex=";
			// Called when next has run out of fields, which is the point where hex_src stands at
			// the right place.
			append_hex(o, s, rr.hex_src());
		}
		o += '\n';
	}
	return o;
}

std::string fe_state::json() const
{
	sync();
	std::string o = "{\"summary\": " + json_fields(summary) + ", \"kinds\": {";
	bool first = true;
	for (const auto &kv : kinds()) {
		o += (first ? "" : ", ") + json_str(kv.first) + ": " + num(kv.second);
		first = false;
	}
	o += "}, \"records\": [";
	std::string_view k, v;
	std::string hex;
	for (size_t i = 0; i < stored_.size(); i++) {
		const stored_record &s = stored_[i];
		o += i ? ",\n  " : "\n  ";
		o += "{\"n\": " + num(s.n) + ", \"kind\": " + json_str(kind_names_[s.kind]) + ", \"type\": " + num(s.type) +
		    ", \"subtype\": " + num(s.subtype) + ", \"length\": " + num(s.length) + ", \"flags\": " +
		    num(s.flags) + ", \"status\": " + num(s.status);
		run_reader rr(arena_.at(s.chunk, s.off), s.nfields);
		if (!rr.name.empty())
			o += ", \"name\": " + json_str(std::string(rr.name));
		o += ", \"fields\": {";
		// The loop's own step clears the flag, so the comma goes before every field but the first,
		// and a record without fields gives an empty object.
		for (bool one = true; rr.next(k, v); one = false) {
			std::string vs(v);
			// Decimal values are written as numbers and the rest as strings, so the same field may
			// change its JSON type from record to record.
			o += (one ? "" : ", ") + json_str(std::string(k)) + ": " + json_value(vs);
		}
		o += "}";
		// The key is left out when no body was kept, so a reader has to expect records without
		// hex.
		if (s.hex_len != 0) {
			// One string is emptied and reused for all records, which saves an allocation for each
			// long body.
			hex.clear();
			append_hex(hex, s, rr.hex_src());
			o += ", \"hex\": " + json_str(hex);
		}
		o += "}";
	}
	return o + "\n]}\n";
}

} // namespace fesim
