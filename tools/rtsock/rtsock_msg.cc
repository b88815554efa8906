// Requests and messages of build/tools/rtsock: what a daemon puts in the
// records of the interface, next-hop and route messages, and how the
// tool shows what it reads back.
#include "tools/rtsock/rtsock_msg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "schema/dfw.h"
#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/iffnh.h"
#include "schema/ifl.h"
#include "schema/ifvc.h"
#include "schema/ifvp.h"
#include "schema/ksync.h"
#include "schema/pfe_opts.h"
#include "schema/primitives.h"
#include "schema/tagp.h"
#include "schema/rnhinfo.h"
#include "schema/rnhld.h"
#include "schema/rnhmember.h"
#include "schema/rnhmsg.h"
#include "schema/rtmsg.h"
#include "schema/rtsmsg.h"
#include "schema/sysstats.h"
#include "schema/rnhcmsg.h"
#include "schema/nhcomp.h"
#include "schema/notify.h"
#include "schema/gencfg.h"
#include "schema/ntbl.h"
#include "schema/stp.h"
#include "schema/vlan.h"
#include "schema/mesh_group.h"
#include "schema/ifbd.h"
#include "schema/bd.h"
#include "schema/fmgrp.h"
#include "schema/pic.h"
#include "schema/analyzer.h"
#include "schema/rtbmsg.h"
#include "schema/ifinfo.h"
#include "schema/ifopts.h"
#include "schema/info.h"
#include "schema/ether_info.h"
#include "schema/sul.h"
#include "lib/libidl/sockaddr_idl.h"
#include "sys/net/nexthop/rnh_service_info.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/netrtsock/rt/rtsock_rtsm_wire.h"
#include "sys/netrtsock/nh/rtsock_nhidx_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfeinfo_wire.h"
#include "sys/netrtsock/cfg/rtsock_dwnmap_wire.h"
#include "sys/netrtsock/rt/rtsock_rtcs_wire.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfesm_wire.h"
#include "sys/sys/endian.h"

using namespace sysabi;

namespace {

// Versions and record sizes the kernel expects of each message type.
struct type_info {
	uint8_t type;
	uint8_t version;
	const char *word;      // the command word and the name in output
};
constexpr type_info TYPES[] = {
	{ RTS_T_BASE, 0, "message" },
	{ RTS_TYPE_RT, 104, "route" },
	{ RTS_TYPE_IFD, 106, "device" },
	{ RTS_TYPE_IFL, 107, "unit" },
	{ RTS_TYPE_IFF, 102, "family" },
	{ RTS_TYPE_IFA, 101, "address" },
	{ RTS_TYPE_IFDEST, 99, "destination" },
	{ RTS_TYPE_IFVP, 100, "path" },
	{ RTS_TYPE_IFVC, 113, "circuit" },
	{ RTS_TYPE_RNH, 109, "nexthop" },
	{ RTS_TYPE_NHC, 99, "composite" },
	{ RTS_TYPE_STP, 98, "stp" },
	{ RTS_TYPE_VLAN, 98, "vlan" },
	{ RTS_TYPE_RTB, 98, "table" },
	{ RTS_TYPE_MESH_GROUP, 98, "mesh-group" },
	{ RTS_TYPE_BD, 98, "bridge-domain" },
	{ RTS_TYPE_IFBD, 99, "binding" },
	{ RTS_TYPE_FMGRP, 98, "fabric-group" },
	{ RTS_TYPE_PIC, 99, "card" },
	{ RTS_TYPE_ANALYZER, 98, "analyzer" },
	{ 98, 98, "notify" },
	{ RTS_TYPE_NTBL, 99, "nametable" },
	{ RTS_TYPE_GENCFG, 105, "gencfg" },
	{ 101, 98, "system-stats" },
};

const type_info *type_by_word(const std::string &w)
{
	for (const type_info &t : TYPES)
		if (t.type != RTS_T_BASE && w == t.word)
			return &t;
	return nullptr;
}

const type_info *type_by_number(uint32_t n)
{
	for (const type_info &t : TYPES)
		if (t.type == n)
			return &t;
	return nullptr;
}

const char *const OP_NAMES[] = { "op0", "add", "change", "delete", "get", "get-next", "clear", "delete-all",
	"add-and-get", "change-and-get" };

std::string op_name(uint8_t op)
{
	if (op < sizeof(OP_NAMES) / sizeof(OP_NAMES[0]))
		return OP_NAMES[op];
	return "op" + std::to_string(op);
}

struct named {
	const char *name;
	uint8_t value;
};
constexpr named FAMILIES[] = { { "inet", SYS_AF_INET }, { "inet6", SYS_AF_INET6 }, { "tnp", SYS_AF_TNP } };
// Next-hop kinds by the names daemons give them.
constexpr named NH_TYPES[] = { { "discard", 0 }, { "reject", 1 }, { "unicast", 2 }, { "unilist", 3 }, { "indexed", 4 },
	{ "indirect", 5 }, { "multicast", 10 }, { "table", 15 }, { "iflist", 19 }, { "sample", 20 },
	{ "service", 22 }, { "composite", 24 }, { "linh", 28 }, { "limd", 29 }, { "linh2", 30 }, { "le", 31 } };

constexpr named STP_STATES[] = { { "discarding", 0 }, { "learning", 1 }, { "forwarding", 2 }, { "no-change", 255 } };
constexpr named STP_ACTIONS[] = { { "none", 0 }, { "flush", 1 }, { "root-to-alt", 2 }, { "epoch-status", 3 },
	{ "sync", 4 }, { "clear-epochs", 5 }, { "topology-change", 6 } };

// "xx:xx:xx:xx:xx:xx".
bool parse_mac(const std::string &s, uint8_t out[6])
{
	unsigned b[6];
	char tail;
	if (sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
		return false;
	for (int i = 0; i < 6; i++) {
		if (b[i] > 0xff)
			return false;
		out[i] = (uint8_t)b[i];
	}
	return true;
}

template <size_t N> bool lookup(const named (&tab)[N], const std::string &w, uint8_t &v)
{
	for (const named &n : tab)
		if (w == n.name) {
			v = n.value;
			return true;
		}
	return false;
}

// Every operation a request can name, by its word.
const named ALL_OPS[] = { { "add", RTM_ADD }, { "change", RTM_CHANGE }, { "delete", RTM_DELETE }, { "get", RTM_GET },
	{ "get-next", RTM_GETNEXT }, { "add-and-get", RTM_ADDGET }, { "change-and-get", RTM_CHANGEGET } };

template <size_t N> std::string name_of(const named (&tab)[N], uint8_t v)
{
	for (const named &n : tab)
		if (n.value == v)
			return n.name;
	return std::to_string(v);
}

bool parse_u32(const std::string &s, uint32_t max, uint32_t &v)
{
	if (s.empty() || s[0] == '-' || s[0] == '+')
		return false;
	errno = 0;
	char *end;
	unsigned long long x = strtoull(s.c_str(), &end, 0);
	if (*end != '\0' || errno != 0 || x > max)
		return false;
	v = (uint32_t)x;
	return true;
}

// Exactly as many comma-separated numbers as fields, each within its
// field's maximum.
struct u32_field {
	uint32_t max;
	uint32_t *out;
};
static bool parse_u32_fields(const std::string &s, std::initializer_list<u32_field> fields)
{
	size_t at = 0, left = fields.size();
	for (const u32_field &f : fields) {
		size_t end = --left == 0 ? std::string::npos : s.find(',', at);
		if ((left != 0 && end == std::string::npos) || at > s.size())
			return false;
		if (!parse_u32(s.substr(at, end == std::string::npos ? end : end - at), f.max, *f.out))
			return false;
		at = end + 1;
	}
	return true;
}

bool parse_family(const std::string &w, uint8_t &af)
{
	if (lookup(FAMILIES, w, af))
		return true;
	uint32_t v;
	// Any family number the messages can carry.
	if (parse_u32(w, 80, v) && v >= 1) {
		af = (uint8_t)v;
		return true;
	}
	return false;
}

// Keyword-value pairs after the positional words.
struct options {
	const std::vector<std::string> &w;
	size_t i;
	std::string &err;

	bool more() const { return i < w.size(); }
	bool value(std::string &out)
	{
		if (i + 1 >= w.size()) {
			err = "'" + w[i] + "' needs a value";
			return false;
		}
		out = w[i + 1];
		i += 2;
		return true;
	}
	bool number(uint32_t max, uint32_t &v)
	{
		std::string key = w[i], s;
		if (!value(s))
			return false;
		if (!parse_u32(s, max, v)) {
			err = "bad " + key + " '" + s + "'";
			return false;
		}
		return true;
	}
	// "N" or "N,M": n gets the count given.
	bool pair(uint32_t max, uint16_t out[2], int &n)
	{
		std::string key = w[i], s;
		if (!value(s))
			return false;
		size_t comma = s.find(',');
		uint32_t a = 0, b = 0;
		bool ok = parse_u32(s.substr(0, comma), max, a) &&
		    (comma == std::string::npos || parse_u32(s.substr(comma + 1), max, b));
		if (!ok) {
			err = "bad " + key + " '" + s + "'";
			return false;
		}
		out[0] = (uint16_t)a;
		out[1] = (uint16_t)b;
		n = comma == std::string::npos ? 1 : 2;
		return true;
	}
	bool address(bool with_len, rts_addr &a)
	{
		std::string key = w[i], s;
		if (!value(s))
			return false;
		if (!rts_parse_addr(s, with_len, a)) {
			err = "bad " + key + " '" + s + "'";
			return false;
		}
		return true;
	}
};

// The network of a prefix: the bits past its length cleared.
rts_addr network_of(const rts_addr &a)
{
	rts_addr n = a;
	for (uint32_t b = 0; b < RTS_KEY_MAX; b++) {
		uint32_t lo = b * 8;
		if (lo >= a.plen)
			n.bytes[b] = 0;
		else if (a.plen - lo < 8)
			n.bytes[b] &= (uint8_t)(0xFF00u >> (a.plen - lo));
	}
	return n;
}

uint32_t addr_size(uint8_t af) { return af == SYS_AF_INET6 ? 16 : 4; }

bool fill_prefix(const rts_addr &a, prefix_rec &p, rts_arena &ar)
{
	p.plen = a.set ? a.plen : 0;
	// The first whole bytes of the length, then zeros to a whole word.
	uint32_t n = a.set ? (a.plen + 7) / 8 : 0;
	if (n == 0)
		return true;
	uint32_t padded = (n + 3) & ~3u;
	uint8_t *b = static_cast<uint8_t *>(ar.alloc(padded));
	if (b == nullptr)
		return false;
	memcpy(b, a.bytes, n);
	p.addr.ptr.set(b);
	p.addr.len = padded;
	return true;
}

// The kernel's socket address of a and a one-entry list holding it.
bool fill_sockaddr(const rts_addr &a, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	if (!a.set)
		return true;
	uint32_t len = a.af == SYS_AF_INET6 ? 28 : 16;
	uint8_t *sa = static_cast<uint8_t *>(ar.alloc(len));
	auto *e = ar.make<sockaddr_idl_rec>();
	if (sa == nullptr || e == nullptr)
		return false;
	sa[0] = (uint8_t)len;
	sa[1] = a.af;
	memcpy(sa + (a.af == SYS_AF_INET6 ? 8 : 4), a.bytes, addr_size(a.af));
	e->su.sel = IDL_NO_MEMBER;
	e->sa.set(sa);
	l.ptr.set(e);
	l.count = 1;
	return true;
}

// A kernel link-level address of len bytes with no name and no unit, of
// interface type t and address length alen, as a one-entry list; the
// bytes after the header are the caller's. Null when the arena is full.
uint8_t *new_lladdr(uint32_t len, uint8_t t, uint8_t alen, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = static_cast<uint8_t *>(ar.alloc(len));
	auto *e = ar.make<sockaddr_idl_rec>();
	if (sa == nullptr || e == nullptr)
		return nullptr;
	memset(sa, 0, len);
	sa[0] = (uint8_t)len;
	sa[1] = SDL_FAMILY;
	memset(sa + 4, 0xff, 4);   // no unit
	sa[8] = t;
	sa[10] = alen;
	e->su.sel = IDL_NO_MEMBER;
	e->sa.set(sa);
	l.ptr.set(e);
	l.count = 1;
	return sa;
}

// A device's station address (18 bytes).
bool fill_lladdr(const uint8_t mac[6], idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = new_lladdr(SDL_HDRLEN + 6, 6 /* Ethernet */, 6, l, ar);
	if (sa != nullptr)
		memcpy(sa + SDL_HDRLEN, mac, 6);
	return sa != nullptr;
}

// A bundle member's link-level record: no name part, the bundle options
// (the bundle unit's name and its length first) after the 12-byte header,
// the LACP port options at byte 100.
bool fill_bundle(const std::string &bundle, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	constexpr uint32_t len = 12 + 88 + 92;
	uint8_t *sa = new_lladdr(len, 161 /* 802.3ad link aggregate */, 0, l, ar);
	if (sa == nullptr)
		return false;
	sa[9] = 0;
	memcpy(sa + 12, bundle.data(), bundle.size());
	sa[12 + 18] = (uint8_t)bundle.size();
	return true;
}

// A Frame Relay unit's DLCI: an address of type 0x20 carrying the
// address bytes as they stand in a frame.
bool fill_dlci(const std::vector<uint8_t> &dlci, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = new_lladdr(SDL_HDRLEN + (uint32_t)dlci.size(), 0x20, (uint8_t)dlci.size(), l, ar);
	if (sa != nullptr)
		memcpy(sa + SDL_HDRLEN, dlci.data(), dlci.size());
	return sa != nullptr;
}

// A tunnel unit's tunnel address as given, whole.
bool fill_raw_addr(const std::vector<uint8_t> &bytes, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
{
	uint8_t *sa = new_lladdr((uint32_t)bytes.size(), 0, 0, l, ar);
	if (sa != nullptr)
		memcpy(sa, bytes.data(), bytes.size());
	return sa != nullptr;
}

// "S/D": a tunnel's source and destination table ids.
bool parse_tunnel_tables(const std::string &v, uint16_t tables[2])
{
	size_t sl = v.find('/');
	uint32_t a = 0, b = 0;
	if (sl == std::string::npos || !parse_u32(v.substr(0, sl), 0xFFFF, a) || !parse_u32(v.substr(sl + 1), 0xFFFF, b))
		return false;
	tables[0] = (uint16_t)a;
	tables[1] = (uint16_t)b;
	return true;
}

// The tunnel address of an IP-IP unit: "SRC,DST,ipip[,ttl=N][,df][,tables=S/D]" with IPv4 or
// IPv6 addresses: a link-level address of type 131 (IPv4 carrier) or 132
// (IPv6 carrier) with the outer header template and the two table ids.
bool parse_ipip_tunnel(const std::vector<std::string> &parts, std::vector<uint8_t> &out)
{
	const bool v6 = parts[0].find(':') != std::string::npos;
	const uint8_t alen = v6 ? 40 : 20;
	uint8_t hdr[40] = {};
	if (v6) {
		hdr[0] = 0x60;
		hdr[6] = 41;
		if (inet_pton(AF_INET6, parts[0].c_str(), hdr + 8) != 1 || inet_pton(AF_INET6, parts[1].c_str(), hdr + 24) != 1)
			return false;
	} else {
		hdr[0] = 0x45;
		hdr[9] = 4;
		if (inet_pton(AF_INET, parts[0].c_str(), hdr + 12) != 1 || inet_pton(AF_INET, parts[1].c_str(), hdr + 16) != 1)
			return false;
	}
	uint16_t tables[2] = { 0, 0 };
	uint32_t v = 0;
	for (size_t i = 2; i < parts.size(); i++) {
		const std::string &p = parts[i];
		if (p == "ipip") {
			continue;
		} else if (p == "df" && !v6) {
			hdr[6] = 0x40;
		} else if (p.rfind("ttl=", 0) == 0 && parse_u32(p.substr(4), 0xFF, v)) {
			hdr[v6 ? 7 : 8] = (uint8_t)v;
		} else if (p.rfind("tables=", 0) == 0) {
			if (!parse_tunnel_tables(p.substr(7), tables))
				return false;
		} else {
			return false;
		}
	}
	out.assign(12, 0);
	out[0] = (uint8_t)(12 + alen + 4);
	out[1] = SDL_FAMILY;
	out[2] = 1;
	out[8] = v6 ? 132 : 131;
	out[10] = alen;
	out[11] = 4;
	out.insert(out.end(), hdr, hdr + alen);
	const uint8_t *t = reinterpret_cast<const uint8_t *>(tables);
	out.insert(out.end(), t, t + 4);
	return true;
}

// The tunnel address of a GRE unit: "SRC,DST[,csum][,key=K][,seq=N][,ttl=N][,df][,tables=S/D]":
// a link-level address of type 131 with the outer IPv4 header template and
// a selector of the GRE template's first bytes and the two table ids.
std::vector<std::string> comma_parts(const std::string &spec)
{
	std::vector<std::string> parts;
	for (size_t at = 0;;) {
		size_t c = spec.find(',', at);
		parts.push_back(spec.substr(at, c == std::string::npos ? std::string::npos : c - at));
		if (c == std::string::npos)
			break;
		at = c + 1;
	}
	return parts;
}

// The tunnel link-level address: type 131, the 20-byte outer IPv4 header,
// then the selector (the kind's header bytes and the two table ids).
void tunnel_sdl(const uint8_t ip[20], const std::vector<uint8_t> &sel, const uint16_t tables[2], std::vector<uint8_t> &out)
{
	const uint8_t slen = (uint8_t)(sel.size() + 4);
	out.assign(12, 0);
	out[0] = (uint8_t)(12 + 20 + slen);
	out[1] = SDL_FAMILY;
	out[2] = 1;
	out[8] = 131;
	out[10] = 20;
	out[11] = slen;
	out.insert(out.end(), ip, ip + 20);
	out.insert(out.end(), sel.begin(), sel.end());
	const uint8_t *t = reinterpret_cast<const uint8_t *>(tables);
	out.insert(out.end(), t, t + 4);
}

bool parse_gre_tunnel(const std::string &spec, std::vector<uint8_t> &out)
{
	std::vector<std::string> parts = comma_parts(spec);
	if (parts.size() < 2)
		return false;
	for (const std::string &p : parts)
		if (p == "ipip")
			return parse_ipip_tunnel(parts, out);
	uint8_t ip[20] = {};
	ip[0] = 0x45;
	ip[9] = 47;
	if (inet_pton(AF_INET, parts[0].c_str(), ip + 12) != 1 || inet_pton(AF_INET, parts[1].c_str(), ip + 16) != 1)
		return false;
	uint8_t flags = 0;
	bool word_set = false;
	uint32_t word = 0, v = 0;
	uint16_t tables[2] = { 0, 0 };
	for (size_t i = 2; i < parts.size(); i++) {
		const std::string &p = parts[i];
		if (p == "csum") {
			flags |= 0x80;
		} else if (p == "df") {
			ip[6] = 0x40;
		} else if (p.rfind("key=", 0) == 0 && parse_u32(p.substr(4), 0xFFFFFFFFu, v)) {
			flags |= 0x20;
			word = v;
			word_set = true;
		} else if (p.rfind("seq=", 0) == 0 && parse_u32(p.substr(4), 0xFFFFFFFFu, v)) {
			flags |= 0x10;
			if (!word_set) {
				word = v;
				word_set = true;
			}
		} else if (p.rfind("ttl=", 0) == 0 && parse_u32(p.substr(4), 0xFF, v)) {
			ip[8] = (uint8_t)v;
		} else if (p.rfind("tables=", 0) == 0) {
			if (!parse_tunnel_tables(p.substr(7), tables))
				return false;
		} else {
			return false;
		}
	}
	// the template's first optional word only where no checksum word precedes it
	std::vector<uint8_t> gre;
	if (flags != 0) {
		gre = { flags, 0, 0, 0 };
		if (word_set && !(flags & 0x80))
			for (int s = 24; s >= 0; s -= 8)
				gre.push_back((uint8_t)(word >> s));
	}
	tunnel_sdl(ip, gre, tables, out);
	return true;
}

// The tunnel address of a UDP tunnel unit:
// "SRC,DST[,dport=N][,sport=N][,amt=T][,proto=P][,ttl=N][,tables=S/D]": the
// outer IPv4 header, then the UDP and AMT headers and the table ids. The
// fields left out stay 0 for the kernel to fill (protocol 17, the AMT port
// and message type).
bool parse_udp_tunnel(const std::string &spec, std::vector<uint8_t> &out)
{
	std::vector<std::string> parts = comma_parts(spec);
	if (parts.size() < 2)
		return false;
	uint8_t ip[20] = {};
	if (inet_pton(AF_INET, parts[0].c_str(), ip + 12) != 1 || inet_pton(AF_INET, parts[1].c_str(), ip + 16) != 1)
		return false;
	std::vector<uint8_t> sel(10, 0);   // UDP header, AMT header
	uint16_t tables[2] = { 0, 0 };
	uint32_t v = 0;
	for (size_t i = 2; i < parts.size(); i++) {
		const std::string &p = parts[i];
		if (p.rfind("dport=", 0) == 0 && parse_u32(p.substr(6), 0xFFFF, v)) {
			sel[2] = (uint8_t)(v >> 8);
			sel[3] = (uint8_t)v;
		} else if (p.rfind("sport=", 0) == 0 && parse_u32(p.substr(6), 0xFFFF, v)) {
			sel[0] = (uint8_t)(v >> 8);
			sel[1] = (uint8_t)v;
		} else if (p.rfind("amt=", 0) == 0 && parse_u32(p.substr(4), 0xFF, v)) {
			sel[8] = (uint8_t)v;
		} else if (p.rfind("proto=", 0) == 0 && parse_u32(p.substr(6), 0xFF, v)) {
			ip[9] = (uint8_t)v;
		} else if (p.rfind("ttl=", 0) == 0 && parse_u32(p.substr(4), 0xFF, v)) {
			ip[8] = (uint8_t)v;
		} else if (p.rfind("vhl=", 0) == 0 && parse_u32(p.substr(4), 0xFF, v)) {
			ip[0] = (uint8_t)v;
		} else if (p.rfind("tables=", 0) == 0) {
			if (!parse_tunnel_tables(p.substr(7), tables))
				return false;
		} else {
			return false;
		}
	}
	tunnel_sdl(ip, sel, tables, out);
	return true;
}

// The tunnel address of a PIM encapsulation unit:
// "SRC,DST[,v1][,flags=F][,pimlen=N][,keylen=N][,proto=P][,ttl=N][,vhl=N][,df][,table=T]": the
// outer IPv4 header and the Register header bytes given (all 8 unless
// pimlen says fewer), the decapsulation key length in bytes 4-7 and the
// route-table id behind. Fields left out stay 0 for the kernel to fill.
bool parse_pim_tunnel(const std::string &spec, std::vector<uint8_t> &out)
{
	std::vector<std::string> parts = comma_parts(spec);
	if (parts.size() < 2)
		return false;
	uint8_t ip[20] = {};
	if (inet_pton(AF_INET, parts[0].c_str(), ip + 12) != 1 || inet_pton(AF_INET, parts[1].c_str(), ip + 16) != 1)
		return false;
	uint8_t pim[8] = {};
	uint32_t v = 0, pimlen = 8, keylen = 0, table = 0;
	for (size_t i = 2; i < parts.size(); i++) {
		const std::string &p = parts[i];
		if (p == "v1") {
			ip[9] = 2;
		} else if (p == "df") {
			ip[6] = 0x40;
		} else if (p.rfind("flags=", 0) == 0 && parse_u32(p.substr(6), 0xFF, v)) {
			pim[4] = (uint8_t)v;
		} else if (p.rfind("pimlen=", 0) == 0 && parse_u32(p.substr(7), 8, v)) {
			pimlen = v;
		} else if (p.rfind("keylen=", 0) == 0 && parse_u32(p.substr(7), 0xFFFFFFFFu, v)) {
			keylen = v;
		} else if (p.rfind("proto=", 0) == 0 && parse_u32(p.substr(6), 0xFF, v)) {
			ip[9] = (uint8_t)v;
		} else if (p.rfind("ttl=", 0) == 0 && parse_u32(p.substr(4), 0xFF, v)) {
			ip[8] = (uint8_t)v;
		} else if (p.rfind("vhl=", 0) == 0 && parse_u32(p.substr(4), 0xFF, v)) {
			ip[0] = (uint8_t)v;
		} else if (p.rfind("table=", 0) == 0 && parse_u32(p.substr(6), 0xFFFF, v)) {
			table = v;
		} else {
			return false;
		}
	}
	out.assign(12, 0);
	out[0] = (uint8_t)(12 + 20 + pimlen + 2);
	out[1] = SDL_FAMILY;
	out[2] = 1;
	memcpy(out.data() + 4, &keylen, 4);
	out[8] = 131;
	out[10] = 20;
	out[11] = (uint8_t)pimlen;
	out.insert(out.end(), ip, ip + 20);
	out.insert(out.end(), pim, pim + pimlen);
	const uint16_t t = (uint16_t)table;
	const uint8_t *tb = reinterpret_cast<const uint8_t *>(&t);
	out.insert(out.end(), tb, tb + 2);
	return true;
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
bool fill_vlan(const rts_request &r, idl_list<sockaddr_idl_rec> &l, rts_arena &ar)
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

bool fill_u32_list(const std::vector<uint32_t> &v, idl_list<uint32_t> &l, rts_arena &ar)
{
	auto *f = static_cast<uint32_t *>(ar.alloc((uint32_t)(4 * v.size())));
	if (f == nullptr || !l.ptr.set(f))
		return false;
	memcpy(f, v.data(), 4 * v.size());
	l.count = (uint32_t)v.size();
	return true;
}

bool fill_name(const std::string &name, idl_bytes &b, rts_arena &ar)
{
	if (name.empty())
		return true;
	uint8_t *p = ar.copy(name.c_str(), (uint32_t)name.size() + 1);
	if (p == nullptr)
		return false;
	b.ptr.set(p);
	b.len = (uint32_t)name.size() + 1;
	return true;
}

bool fill_bytes(const std::vector<uint8_t> &v, idl_bytes &b, rts_arena &ar)
{
	if (v.empty())
		return true;
	uint8_t *p = ar.copy(v.data(), (uint32_t)v.size());
	if (p == nullptr)
		return false;
	b.ptr.set(p);
	b.len = (uint32_t)v.size();
	return true;
}

void fill_hdr(const rts_request &r, rts_hdr_rec &h, uint16_t recsize)
{
	const type_info *t = type_by_number(r.type);
	h.version = t != nullptr ? t->version : 0;
	h.type = r.type;
	h.op = r.op;
	h.seq = r.seq;
	h.recsize = recsize;
}

// "TYPE:HEX" (the value's bytes, maybe none) appended as one raw TLV.
bool parse_unit_tlv(const std::string &s, std::vector<uint8_t> &out)
{
	size_t colon = s.find(':');
	if (colon == 0 || colon == std::string::npos)
		return false;
	char *end = nullptr;
	unsigned long type = strtoul(s.c_str(), &end, 0);
	std::string hex = s.substr(colon + 1);
	if (end != s.c_str() + colon || type > 0xffff || hex.size() % 2 != 0 || hex.size() / 2 > 0xffff - 4 - out.size())
		return false;
	std::vector<uint8_t> v;
	for (size_t i = 0; i < hex.size(); i += 2) {
		unsigned b;
		if (!isxdigit((unsigned char)hex[i]) || !isxdigit((unsigned char)hex[i + 1]) ||
		    sscanf(hex.substr(i, 2).c_str(), "%x", &b) != 1)
			return false;
		v.push_back((uint8_t)b);
	}
	uint16_t len = (uint16_t)(4 + v.size());
	out.push_back((uint8_t)type);
	out.push_back((uint8_t)(type >> 8));
	out.push_back((uint8_t)len);
	out.push_back((uint8_t)(len >> 8));
	out.insert(out.end(), v.begin(), v.end());
	while (out.size() % 4 != 0)
		out.push_back(0);
	return true;
}

// A filter apply list as KIND:INDEX,... ("none" when empty).
std::string filters_text(const dfw_apply_info_rec &info)
{
	std::string t;
	for (uint32_t i = 0; info.binds.ptr && i < info.binds.count; i++) {
		const dfw_bind_rec &b = info.binds.ptr.get()[i];
		t += (i ? "," : "") + std::to_string(b.bind_kind) + ":" + std::to_string(b.bind_index);
	}
	return t.empty() ? "none" : t;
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

bool attach_items(const std::vector<rts_msg_info_rec *> &items, rts_hdr_rec &h, rts_arena &a);
bool add_filter_apply(const rts_request &r, std::vector<rts_msg_info_rec *> &items, rts_arena &a);

// A unit request's TLVs as its raw-block item, then its option items.
bool fill_unit_items(const rts_request &r, rts_hdr_rec &h, rts_arena &a)
{
	std::vector<rts_msg_info_rec *> items;
	if (!r.tlvs.empty()) {
		auto *it = a.make<rts_msg_info_rec>();
		uint8_t *block = a.copy(r.tlvs.data(), (uint32_t)r.tlvs.size());
		if (it == nullptr || block == nullptr)
			return false;
		it->sel = 0x070000ff;
		it->u.iftlv_generic.block.ptr.set(block);
		it->u.iftlv_generic.block.len = (uint32_t)r.tlvs.size();
		items.push_back(it);
	}
	if (r.aci_vlan_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x145;
		memcpy(it->u.if_aci_vlan_options.dynamic_profile, r.aci_vlan.data(), r.aci_vlan.size());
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
	if (!add_filter_apply(r, items, a))
		return false;
	return attach_items(items, h, a);
}

// The header's info list: the items in order (none: the list stays empty).
bool attach_items(const std::vector<rts_msg_info_rec *> &items, rts_hdr_rec &h, rts_arena &a)
{
	if (items.empty())
		return true;
	auto *arr = static_cast<idl_ptr<rts_msg_info_rec> *>(
	    a.alloc((uint32_t)(items.size() * sizeof(idl_ptr<rts_msg_info_rec>))));
	if (arr == nullptr)
		return false;
	for (size_t i = 0; i < items.size(); i++)
		arr[i].set(items[i]);
	h.info.ptr.set(arr);
	h.info.count = (uint32_t)items.size();
	return true;
}

// The interface-address item (type sel) appended to what the header
// carries: the address bytes without a socket-address header.
bool add_ifaddr_item(const rts_request &r, uint32_t sel, rts_hdr_rec &h, rts_arena &a)
{
	if (!r.ifaddr.set)
		return true;
	auto *it = a.make<rts_msg_info_rec>();
	uint8_t *bytes = a.copy(r.ifaddr.bytes, addr_size(r.ifaddr.af));
	if (it == nullptr || bytes == nullptr)
		return false;
	it->sel = sel;
	it->u.rt_tlv_ifaddr.addr.ptr.set(bytes);
	it->u.rt_tlv_ifaddr.addr.len = addr_size(r.ifaddr.af);
	std::vector<rts_msg_info_rec *> items;
	for (uint32_t i = 0; i < h.info.count && h.info.ptr.get() != nullptr; i++)
		items.push_back(h.info.ptr.get()[i].get());
	items.push_back(it);
	return attach_items(items, h, a);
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
bool fill_family_items(const rts_request &r, rts_hdr_rec &h, rts_arena &a)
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

// The items of a route request: the OAM session it names, by id or by key.
bool fill_route_items(const rts_request &r, rts_hdr_rec &h, rts_arena &a)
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

// The items of a composite request: the function, the members, the unit.
bool fill_comp_items(const rts_request &r, rts_hdr_rec &h, rts_arena &a)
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
	return attach_items(items, h, a);
}

// The mediation-device encapsulation of a LIMD request (one record).
bool fill_limd(const rts_request &r, rnh_msg_rec &m, rts_arena &a)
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
	rec->rlmi_af = r.af;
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
bool fill_le(const rts_request &r, rnh_msg_rec &m, rts_arena &a)
{
	if (!r.le_set)
		return true;
	auto *rec = a.make<rnh_le_info_rec>();
	if (rec == nullptr)
		return false;
	memset(rec, 0, sizeof(*rec));
	rec->rlei_value = r.li_value;
	if (!fill_sockaddr(r.le_addr, rec->rlei_addrs, a))
		return false;
	m.nh_info.sel = 15;
	m.nh_info.u.rnh_info_le.members.ptr.set(rec);
	m.nh_info.u.rnh_info_le.members.count = 1;
	m.nh_info_len = (uint32_t)sizeof(*rec);
	return true;
}

// The member records of a unilist request (one 196-byte record each,
// found by index) and its next-hop flags item.
bool fill_list_members(const rts_request &r, rnh_msg_rec &m, rts_arena &a)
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
	if (r.nh_type == 22) {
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
	if (r.nh_type == 20) {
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

// A device request's items: its source-address filters, its container
// mode, its shared-uplink role.
// The filter apply item of a device or unit request.
bool add_filter_apply(const rts_request &r, std::vector<rts_msg_info_rec *> &items, rts_arena &a)
{
	if (!r.filter_apply_set)
		return true;
	auto *it = a.make<rts_msg_info_rec>();
	auto *b = static_cast<dfw_bind_rec *>(a.alloc((uint32_t)(r.filter_apply.size() * sizeof(dfw_bind_rec) + 1)));
	if (it == nullptr || b == nullptr)
		return false;
	for (size_t i = 0; i < r.filter_apply.size(); i++) {
		b[i] = {};
		b[i].bind_kind = (uint8_t)r.filter_apply[i].first;
		b[i].bind_index = r.filter_apply[i].second;
	}
	it->sel = 0x0f5;
	if (!r.filter_apply.empty())
		it->u.dfw_apply_info.binds.ptr.set(b);
	it->u.dfw_apply_info.binds.count = (uint32_t)r.filter_apply.size();
	items.push_back(it);
	return true;
}

bool fill_device_items(const rts_request &r, rts_hdr_rec &h, rts_arena &a)
{
	std::vector<rts_msg_info_rec *> items;
	if (!add_filter_apply(r, items, a))
		return false;
	if (r.safilter_set) {
		auto *it = a.make<rts_msg_info_rec>();
		auto *macs =
		    static_cast<ether_addr_rec *>(a.alloc((uint32_t)(r.safilter.size() * sizeof(ether_addr_rec) + 1)));
		if (it == nullptr || macs == nullptr)
			return false;
		for (size_t i = 0; i < r.safilter.size(); i++)
			memcpy(macs[i].octet, r.safilter[i].data(), 6);
		it->sel = 0x25;
		it->u.ge_safilter.addrs.ptr.set(macs);
		it->u.ge_safilter.addrs.count = (uint32_t)r.safilter.size();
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
	if (r.lp_set) {
		auto *it = a.make<rts_msg_info_rec>();
		if (it == nullptr)
			return false;
		it->sel = 0x046;
		it->u.agg_parent_options.link_protect = r.lp_protect;
		memcpy(it->u.agg_parent_options.subgroups[0].name, r.lp_subgroup.c_str(), r.lp_subgroup.size());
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


// The member record of the request's type, its header filled in.
template <typename T> T *new_member(const rts_request &r, rts_arena &a, uint32_t recsize, void **member)
{
	T *m = a.make<T>();
	if (m != nullptr) {
		fill_hdr(r, m->hdr, (uint16_t)recsize);
		*member = m;
	}
	return m;
}

// Text of a kernel socket address (list element of a decoded message).
std::string sockaddr_text(const sockaddr_idl_rec &e)
{
	const uint8_t *sa = e.sa.get();
	if (sa == nullptr || sa[0] < 2)
		return "-";
	if (sa[1] == SYS_AF_INET && sa[0] >= 8)
		return rts_addr_text(SYS_AF_INET, sa + 4, 4, -1);
	if (sa[1] == SYS_AF_INET6 && sa[0] >= 24)
		return rts_addr_text(SYS_AF_INET6, sa + 8, 16, -1);
	if (sa[1] == SDL_FAMILY && sa[0] >= SDL_HDRLEN) {
		// Link level: the address bytes after the name.
		uint32_t nlen = sa[9], alen = sa[10];
		std::string s;
		char b[4];
		for (uint32_t i = 0; i < alen && SDL_HDRLEN + nlen + i < sa[0]; i++) {
			snprintf(b, sizeof(b), "%s%02x", i ? ":" : "", sa[SDL_HDRLEN + nlen + i]);
			s += b;
		}
		return s.empty() ? "link" : s;
	}
	return rts_addr_text(sa[1], sa + 2, sa[0] - 2u, -1);
}

std::string prefix_text(uint8_t af, const prefix_rec &p)
{
	return rts_addr_text(af, p.addr.ptr.get(), p.addr.ptr ? p.addr.len : 0, p.plen);
}

std::string name_text(const idl_bytes &b)
{
	const uint8_t *p = b.ptr.get();
	if (p == nullptr || b.len == 0)
		return "";
	return std::string((const char *)p, strnlen((const char *)p, b.len));
}

std::string bytes_hex(const idl_bytes &b)
{
	const uint8_t *p = b.ptr.get();
	std::string out;
	char h[3];
	for (uint32_t i = 0; p != nullptr && i < b.len; i++) {
		snprintf(h, sizeof(h), "%02x", p[i]);
		out += h;
	}
	return out;
}

// A field list, written as "key value" words or as JSON members.
class fields {
public:
	explicit fields(bool json) : json_(json) {}
	void str(const char *k, const std::string &v)
	{
		if (json_) {
			sep();
			out_ += '"';
			out_ += k;
			out_ += "\":\"";
			for (char c : v) {
				if (c == '"' || c == '\\') {
					out_ += '\\';
					out_ += c;
				} else if ((unsigned char)c < 0x20) {
					char b[8];
					snprintf(b, sizeof(b), "\\u%04x", (unsigned char)c);
					out_ += b;
				} else {
					out_ += c;
				}
			}
			out_ += '"';
		} else {
			word(k);
			word(v.empty() ? "\"\"" : v);
		}
	}
	void num(const char *k, uint64_t v)
	{
		if (json_) {
			sep();
			out_ += '"';
			out_ += k;
			out_ += "\":" + std::to_string(v);
		} else {
			word(k);
			word(std::to_string(v));
		}
	}
	void hex(const char *k, uint64_t v)
	{
		if (json_) {
			num(k, v);
			return;
		}
		char b[24];
		snprintf(b, sizeof(b), "0x%" PRIx64, v);
		word(k);
		word(b);
	}
	// A positional word of the text form (a JSON member named k).
	void pos(const char *k, const std::string &v)
	{
		if (json_)
			str(k, v);
		else
			word(v);
	}
	std::string done() { return json_ ? "{" + out_ + "}" : out_; }

private:
	bool json_;
	std::string out_;
	void sep()
	{
		if (!out_.empty())
			out_ += ',';
	}
	void word(const std::string &w)
	{
		if (!out_.empty())
			out_ += ' ';
		out_ += w;
	}
};

// The info items of a message: their types, with the value of the small
// ones ("4,33,71=16,...").
std::string info_text(const rts_hdr_rec &h)
{
	std::string t;
	for (uint32_t i = 0; i < h.info.count; i++) {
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
			if (o.link_protect != 0 || !sg.empty())
				t += "=" + std::to_string(o.link_protect) + ":" + sg;
			break;
		}
		case 0x047: t += "=" + std::to_string(it->u.agg_child_options.options); break;
		case 0x0da: t += "=" + std::to_string(it->u.if_pfe_container_options.option); break;
		case 0x12e: t += "=" + std::to_string(it->u.clksync_info_tlv.info); break;
		case 0x13d: t += "=" + std::to_string(it->u.clksync_capab_tlv.capab); break;
		case 0x151: t += "=" + std::to_string(it->u.vnode_ppfeid.ppfeid); break;
		case 0x17a: t += "=" + std::to_string(it->u.ifd_fpc_i2c_id.i2c_id); break;
		default: break;
		}
	}
	return t;
}

// The raw TLVs a unit message carries in its generic item but its
// object-index entries: "TYPE:HEX,..." (a TLV running past the block ends
// the list with "!"). A tunnel unit's object-index entries of type 4 (its
// cookie indexes and decapsulation next hop) go to tunnel as
// "ID:VALUE,...".
std::string unit_tlv_text(const rts_hdr_rec &h, std::string *tunnel = nullptr)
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

// The bridge-domain information items by name: info type, and whether a
// mask follows the value.
struct bd_item_name {
	const char *name;
	uint32_t type;
	bool mask;
};
constexpr bd_item_name BD_ITEMS[] = { { "seq", 0x08000002, false }, { "cfg", 0x08000003, true },
	{ "state", 0x08000004, true }, { "max-macs", 0x08000005, false }, { "isid", 0x08000007, false },
	{ "owner", 0x08000008, false }, { "rgid", 0x08000009, false }, { "service", 0x0800000a, false },
	{ "shared-vlan", 0x0800000b, false }, { "shared-domain", 0x0800000c, false },
	{ "pvlan-primary", 0x0800000d, false }, { "pvlan-group", 0x0800000e, false } };

std::string unit_name(const idl_bytes &dev, uint32_t unit)
{
	std::string d = name_text(dev);
	return (d.empty() ? "?" : d) + "." + std::to_string(unit);
}

std::string format(const rts_decoded &d, bool json)
{
	fields f(json);
	const rts_hdr_rec *h = rts_member_hdr(d);
	const type_info *t = type_by_number(d.type);
	f.pos("op", h != nullptr ? op_name(h->op) : "none");
	f.pos("type", t != nullptr ? t->word : "type" + std::to_string(d.type));
	switch (d.type) {
	case 101: {
		auto *m = static_cast<const sysstats_msg_rec *>(d.member);
		f.str("family", m->af == 0 ? "inet" : m->af == 1 ? "inet6" : std::to_string(m->af));
		f.num("result", m->result);
		const uint64_t c[] = { m->c1, m->c2, m->c3, m->c4, m->c5, m->c6, m->c7, m->c8, m->c9, m->c10, m->c11, m->c12,
			m->c13, m->c14, m->c15, m->c16, m->c17, m->c18, m->c19, m->c20, m->c21, m->c22, m->c23, m->c24, m->c25,
			m->c26, m->c27 };
		std::string all;
		for (uint64_t v : c)
			all += (all.empty() ? "" : ",") + std::to_string(v);
		f.str("counters", all);
		f.num("cookie", m->cookie);
		break;
	}
	case 98: {
		auto *m = static_cast<const notify_msg_rec *>(d.member);
		static const char *const kinds[] = { "none", "opaque", "sids", "vids", "oam" };
		const notify_msg_type_index_rec &ni = m->notice;
		f.pos("kind", ni.sel < 5 ? kinds[ni.sel] : std::to_string(ni.sel));
		std::string entries;
		uint32_t count = 0;
		if (ni.sel == 1) {
			count = ni.u.notify_pfe_broadcast_data.blob.len;
		} else if (ni.sel == 2 || ni.sel == 3) {
			// Session-id and version-id entries have one layout.
			const auto &l = ni.u.notify_nh_sid_change_data.entries;
			count = l.count;
			for (uint32_t i = 0; l.ptr && i < l.count; i++)
				entries += (i ? "," : "") + std::to_string(l.ptr.get()[i].nh_index.index) + ":" +
				    std::to_string(l.ptr.get()[i].sid);
		} else if (ni.sel == 4) {
			const auto &l = ni.u.notify_nh_keyid_change_data.entries;
			count = l.count;
			for (uint32_t i = 0; l.ptr && i < l.count; i++) {
				const notify_nh_keyid_content_rec &e = l.ptr.get()[i];
				std::string key = e.key.ptr ? std::string((const char *)e.key.ptr.get(), e.key.len) : "";
				entries += (i ? "," : "") + std::to_string(e.nh_index.index) + ":" + key + ":" + std::to_string(e.sid);
			}
		}
		f.num("count", count);
		if (!entries.empty())
			f.str("entries", entries);
		break;
	}
	case RTS_TYPE_VLAN: {
		auto *m = static_cast<const vlan_msg_rec *>(d.member);
		f.pos("name", name_text(m->name));
		f.num("index", m->vlan_index);
		f.num("tag", m->vlan_tag);
		f.num("table", m->table_id);
		std::string fl;
		for (uint32_t i = 0; m->flags.ptr && i < m->flags.count; i++) {
			char b[16];
			snprintf(b, sizeof(b), "%s0x%x", i ? "," : "", m->flags.ptr.get()[i]);
			fl += b;
		}
		if (!fl.empty())
			f.str("flags", fl);
		f.num("aging", m->mac_aging_time);
		f.num("msti", m->msti);
		if (m->l3_ifl_index.value != 0)
			f.num("l3-ifl", m->l3_ifl_index.value);
		f.num("hw-token", m->hw_token);
		if (h != nullptr && h->op != RTM_DELETE)
			f.num("refs", m->attr19);
		break;
	}
	case RTS_TYPE_RTB: {
		auto *m = static_cast<const rtb_msg_rec *>(d.member);
		f.pos("name", name_text(m->rtbm_name));
		f.num("id", m->rtbm_id);
		f.num("af", m->rtbm_af);
		f.num("kind", m->rtbm_kind);
		break;
	}
	case RTS_TYPE_MESH_GROUP: {
		auto *m = static_cast<const mesh_group_msg_rec *>(d.member);
		f.pos("name", name_text(m->name));
		f.num("index", m->mg_index.index);
		f.num("af", m->af);
		f.num("table", m->rtb_id);
		f.hex("config", m->config);
		f.hex("flags", m->flags);
		break;
	}
	case RTS_TYPE_BD: {
		auto *m = static_cast<const bd_msg_rec *>(d.member);
		f.pos("name", name_text(m->name));
		f.num("index", m->bd_index);
		f.num("table", m->rtb_id);
		f.str("config", name_text(m->config_name));
		f.num("generation", m->generation);
		if (h != nullptr && h->op == RTM_DELETE)
			break;
		f.str("vlan", std::to_string(le16dec(m->vtag.vlan_ids)) + "," + std::to_string(le16dec(m->vtag.vlan_ids + 2)));
		f.hex("flags", m->flags);
		f.hex("cfg-flags", m->cfg_flags);
		f.num("seq", m->seq);
		f.num("max-macs", m->max_l2addr);
		f.hex("isid", m->pbn_isid);
		for (uint32_t i = 0; h != nullptr && h->info.ptr && i < h->info.count; i++) {
			const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
			if (it == nullptr)
				continue;
			if (it->sel == 0x08000001) {
				std::string t;
				const bdtlv_filter_index_rec &fi = it->u.bdtlv_filter_index;
				const uint32_t w[7] = { fi.bdf_filter_1, fi.bdf_filter_2, fi.bdf_filters[0], fi.bdf_filters[1],
					fi.bdf_filters[2], fi.bdf_filters[3], fi.bdf_filter_4 };
				for (int k = 0; k < 7; k++)
					t += (k ? "," : "") + std::to_string(w[k]);
				f.str("filters", t);
			}
			for (const bd_item_name &n : BD_ITEMS)
				if (n.type == it->sel && !n.mask)
					f.num(n.name, it->sel == 0x08000005 || it->sel == 0x08000007 || it->sel == 0x08000009 ||
						    it->sel == 0x0800000a
						? it->u.bdtlv_max_l2addr.max_l2addr
						: it->u.bdtlv_shared_vlan_id.vlan_id);
		}
		f.hex("vlan-token", m->vlan_token);
		f.hex("vxlan-token", m->vxlan_token);
		f.hex("ifbd-vxlan-token", m->ifbd_vxlan_token);
		f.hex("mc-token", m->mc_token);
		break;
	}
	case RTS_TYPE_ANALYZER: {
		auto *m = static_cast<const analyzer_msg_rec *>(d.member);
		f.pos("name", name_text(m->name));
		f.num("index", m->an_index);
		if (h != nullptr && h->op == RTM_DELETE)
			break;
		f.hex("flags", m->flags);
		auto units = [&](const char *k, const idl_list<ifl_idx_rec> &l) {
			std::string t;
			for (uint32_t i = 0; l.ptr && i < l.count; i++)
				t += (i ? "," : "") + std::to_string(l.ptr.get()[i].index);
			if (!t.empty())
				f.str(k, t);
		};
		auto vlans = [&](const char *k, const idl_list<uint16_t> &l) {
			std::string t;
			for (uint32_t i = 0; l.ptr && i < l.count; i++)
				t += (i ? "," : "") + std::to_string(l.ptr.get()[i]);
			if (!t.empty())
				f.str(k, t);
		};
		units("ingress", m->ingress_ifls);
		f.num("ingress-nh", m->ingress_nh.index);
		f.num("ingress-list", m->ingress_iflt);
		units("egress", m->egress_ifls);
		f.num("egress-nh", m->egress_nh.index);
		f.num("egress-list", m->egress_iflt);
		f.num("output-nh", m->output_nh.index);
		f.num("output-ifl", m->output_ifl);
		f.num("output-vlan", m->output_vlan);
		vlans("vlans1", m->vlan_list1);
		vlans("vlans2", m->vlan_list2);
		f.num("value16", m->value16);
		f.num("value8", m->value8);
		f.num("value120", m->value120);
		break;
	}
	case RTS_TYPE_PIC: {
		auto *m = static_cast<const pic_msg_rec *>(d.member);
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
		break;
	}
	case RTS_TYPE_FMGRP: {
		auto *m = static_cast<const fmgrp_msg_rec *>(d.member);
		f.num("index", m->fm_index);
		f.hex("flags", m->flags);
		std::string t;
		for (uint32_t i = 0; m->devices.ptr && i < m->devices.count; i++)
			t += (i ? "," : "") + std::to_string(m->devices.ptr.get()[i]);
		if (!t.empty())
			f.str("devices", t);
		break;
	}
	case RTS_TYPE_IFBD: {
		auto *m = static_cast<const ifbd_msg_rec *>(d.member);
		static const char *const kinds[] = { "0", "if", "nh", "isid" };
		f.str("kind", m->key.type < 4 ? kinds[m->key.type] : std::to_string(m->key.type));
		f.num("ifl", m->key.ifl_nh_index.value);
		f.num("bd", m->key.bd_index);
		if (m->key.type == 3)
			f.num("isid", m->key.isid);
		f.num("generation", m->generation);
		if (h != nullptr && h->op == RTM_DELETE)
			break;
		f.num("vlan", m->vlan_id);
		f.hex("flags", m->flag_values);
		f.hex("set", m->set_mask);
		f.hex("clear", m->clear_mask);
		f.num("max-learn", m->max_learn);
		f.num("stp", m->stp_index);
		f.num("seq", m->seq_no);
		if (m->key.type == 3)
			f.num("pbn-bd", m->pbn_bd_index);
		else
			f.num("irb-ifl", m->irb_ifl.value);
		f.num("hw-token", m->hw_token);
		break;
	}
	case RTS_TYPE_STP: {
		auto *m = static_cast<const stp_msg_rec *>(d.member);
		if (m->if_inst_len != 0) {
			f.pos("name", std::string((const char *)m->if_inst.if_name,
					  strnlen((const char *)m->if_inst.if_name, sizeof(m->if_inst.if_name))));
			f.num("instance", m->if_inst.instance);
			if (m->if_inst.is_ifl)
				f.num("ifl", 1);
		}
		f.num("index", m->stp_index);
		if (h != nullptr && h->op == RTM_DELETE)
			break;
		f.str("state", name_of(STP_STATES, m->state));
		f.num("epoch", m->epoch);
		f.num("latest-clear", m->latest_clear_epoch);
		f.str("hw-learning", m->hw_learning_disabled ? "off" : "on");
		f.num("seq", m->seq_no);
		f.num("acked", m->ack_received);
		f.num("tc-generation", m->tc_generation);
		f.num("tagged-tc", m->attr18);
		if (m->attr19.s_addr != 0xFFFFFF0Au)
			f.hex("tag", m->attr19.s_addr);
		break;
	}
	case RTS_TYPE_IFD: {
		auto *m = static_cast<const ifdev_msg_rec *>(d.member);
		f.pos("name", name_text(m->name));
		f.num("index", m->devidx);
		f.hex("flags", m->flags);
		if (const ifmedia_rec *md = m->media.count ? m->media.ptr.get() : nullptr) {
			f.num("media", md->type);
			f.str("link", md->link ? "up" : "down");
			if (md->mtu)
				f.num("mtu", md->mtu);
			if (md->speed)
				f.num("speed", md->speed);
			if (md->cos.v1)
				f.num("queues", md->cos.v1);
			// a bundle's media settings
			if (md->m11)
				f.num("min_links", md->m11);
			if (md->m12)
				f.num("min_bandwidth", md->m12);
			if (md->m30)
				f.num("card_assoc", md->m30);
			if (md->flags)
				f.num("linkflags", md->flags);
		}
		if (m->lladdr1.count && m->lladdr1.ptr)
			f.str("lladdr", sockaddr_text(m->lladdr1.ptr.get()[0]));
		if (m->lladdr2.count && m->lladdr2.ptr)
			f.str("hwaddr", sockaddr_text(m->lladdr2.ptr.get()[0]));
		if (h != nullptr && h->info.count != 0 && h->info.ptr) {
			std::string t = info_text(*h);
			if (!t.empty())
				f.str("info", t);
			// The media's information object: its size and format. The
			// spanning-tree index, which a port's object names as well as
			// its own item, is printed once.
			bool stp_named = false;
			auto stp_index = [&](uint16_t v) {
				if (!stp_named)
					f.num("stp-index", v);
				stp_named = true;
			};
			for (uint32_t i = 0; i < h->info.count; i++) {
				const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
				if (it != nullptr && it->sel == 0xed) {
					f.num("uplink-owner", it->u.if_pfe_sul_info.owner);
					f.num("uplink-value", it->u.if_pfe_sul_info.attr2);
					continue;
				}
				if (it != nullptr && it->sel == 0x0f5) {
					f.str("filters", filters_text(it->u.dfw_apply_info));
					continue;
				}
				if (it == nullptr || it->sel != 0x070000ff)
					continue;
				// A port's spanning-tree index comes alone in its item 181.
				const uint8_t *b = it->u.iftlv_generic.block.ptr.get();
				uint32_t n = it->u.iftlv_generic.block.len;
				if (b != nullptr && n >= 6 && le16dec(b) == 181 && le16dec(b + 2) == 6) {
					stp_index(le16dec(b + 4));
					continue;
				}
				f.num("info-object", n);
				f.num("info-format", m->info_fmt);
				// A plain TLV area may name it among its items.
				for (uint32_t at = 0; b != nullptr && m->info_fmt == 1 && at + 4 <= n;) {
					uint16_t type = le16dec(b + at), len = le16dec(b + at + 2);
					if (len < 4 || len > n - at)
						break;
					if (type == 181 && len == 6)
						stp_index(le16dec(b + at + 4));
					at += (len + 3u) & ~3u;
				}
			}
		}
		break;
	}
	case RTS_TYPE_IFL: {
		auto *m = static_cast<const ifl_msg_rec *>(d.member);
		f.pos("name", unit_name(m->devname, m->subunit));
		f.num("index", m->ifl_index.index);
		f.num("device-index", m->devidx);
		f.hex("flags", m->flags);
		if (m->linkparams.len > 4 && m->linkparams.ptr)
			f.num("linktype", m->linkparams.ptr.get()[4]);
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
				} else if (it != nullptr && it->sel == 0x072) {
					f.num("lt-peer", it->u.ltif_peer_ifl_subunit_struct.peer_unit);
				} else if (it != nullptr && it->sel == 0x068) {
					// the unit's object-index entries, TYPE:ID:VALUE
					const auto &l = it->u.iftlv_type_id_idx_seq.entries;
					std::string t;
					for (uint32_t k = 0; l.ptr && k < l.count; k++) {
						const iftlv_type_id_idx_idl_rec &e = l.ptr.get()[k];
						t += (t.empty() ? "" : ",") + std::to_string(e.type) + ":" + std::to_string(e.id) + ":" +
						    std::to_string(e.index);
					}
					if (!t.empty())
						f.str("objs", t);
				}
			}
		}
		break;
	}
	case RTS_TYPE_IFF: {
		auto *m = static_cast<const iff_msg_rec *>(d.member);
		f.pos("name", unit_name(m->devname, m->subunit));
		f.pos("family", name_of(FAMILIES, m->af));
		f.num("ifl", m->ifl_index.index);
		f.num("mtu", m->mtu);
		f.num("table", m->rtb_idx);
		// A bundle member's record names its bundle in the bundle options
		// after the header and the name part.
		if (m->lladdr.count && m->lladdr.ptr) {
			const uint8_t *sa = m->lladdr.ptr.get()[0].sa.get();
			uint32_t opt = sa != nullptr && sa[0] >= SDL_HDRLEN ? SDL_HDRLEN + sa[9] : 0;
			if (opt != 0 && sa[8] == 161 && opt + 19 <= sa[0] && sa[opt + 18] <= 18)
				f.str("bundle", std::string((const char *)sa + opt, sa[opt + 18]));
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
		break;
	}
	case RTS_TYPE_GENCFG: {
		auto *m = static_cast<const gencfg_msg_rec *>(d.member);
		f.num("major", m->major);
		f.num("minor", m->minor);
		if (m->key.len != 0)
			f.str("key", bytes_hex(m->key));
		if (m->id != 0)
			f.num("id", m->id);
		f.hex("flags", m->flags);
		f.num("data", m->data.len);
		if (m->data.len != 0)
			f.str("bytes", bytes_hex(m->data));
		f.num("version", m->v6);
		f.num("deps", m->deps.count);
		f.num("peers", m->peers.count);
		break;
	}
	case RTS_TYPE_NTBL: {
		auto *m = static_cast<const ntbl_msg_rec *>(d.member);
		f.pos("name", name_text(m->name));
		f.num("kind", m->kind);
		f.num("id", m->id);
		f.num("data", m->data.len);
		if (m->flags & 1)
			f.str("pending", "delete");
		break;
	}
	case RTS_TYPE_IFA: {
		auto *m = static_cast<const ifa_msg_rec *>(d.member);
		f.pos("name", unit_name(m->devname, m->subunit));
		f.pos("family", name_of(FAMILIES, m->af));
		f.str("local", prefix_text(m->af, m->local));
		if (m->dst.plen || m->dst.addr.len)
			f.str("dest", prefix_text(m->af, m->dst));
		if (m->bcast.plen || m->bcast.addr.len)
			f.str("broadcast", prefix_text(m->af, m->bcast));
		if (m->extra.plen || m->extra.addr.len)
			f.str("subnet", prefix_text(m->af, m->extra));
		f.num("ifl", m->ifl_index.index);
		f.hex("flags", m->flags);
		// Its state items and, for a mirror, its next hops.
		for (uint32_t i = 0; h != nullptr && h->info.ptr && i < h->info.count; i++) {
			const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
			if (it != nullptr && it->sel == 0x0f3) {
				f.hex("in6-flags", it->u.in6_addr_flags.flags);
			} else if (it != nullptr && it->sel == 0x09000001) {
				f.num("collision", it->u.ifatlv_col.count);
			} else if (it != nullptr && it->sel == 0x0e3) {
				f.str("vrrp", std::to_string(it->u.ifvrrptlv_vrrp_state.state) + "," +
				    std::to_string(it->u.ifvrrptlv_vrrp_state.group));
			} else if (it != nullptr && it->sel == 0x068) {
				const auto &l = it->u.iftlv_type_id_idx_seq.entries;
				std::string t;
				for (uint32_t k = 0; l.ptr && k < l.count; k++) {
					const iftlv_type_id_idx_idl_rec &e = l.ptr.get()[k];
					if (e.type != 0)
						t += (t.empty() ? "" : ",") + std::to_string(e.id) + ":" + std::to_string(e.index);
				}
				if (!t.empty())
					f.str("nhs", t);
			}
		}
		break;
	}
	case RTS_TYPE_IFVP: {
		auto *m = static_cast<const ifvp_msg_rec *>(d.member);
		if (m->ifd_name.len != 0)
			f.pos("name", name_text(m->ifd_name));
		f.num("device", m->ifd_index);
		f.num("vpi", m->vpi);
		f.hex("flags", m->vp_flags);
		if (m->shape_len != 0)
			f.num("sustain", m->shape.sustain);
		if (m->oam_len != 0)
			f.num("oam-period", m->oam.oam_period);
		if (m->traffic_stats_len != 0) {
			f.num("input-packets", m->traffic_stats.input_packets);
			f.num("output-packets", m->traffic_stats.output_packets);
		}
		break;
	}
	case RTS_TYPE_IFVC: {
		auto *m = static_cast<const ifvc_msg_rec *>(d.member);
		if (m->ifd_name.len != 0)
			f.pos("name", name_text(m->ifd_name));
		f.num("unit", m->ifl_unit);
		f.num("ifl", m->ifl_index.value);
		f.num("device", m->ifd_index);
		f.num("vpi", m->vpci >> 16 & 0xFFF);
		f.num("vci", m->vpci & 0xFFFF);
		f.hex("flags", m->circuit_flags);
		if (m->ip_dst != 0)
			f.str("dest", std::to_string(m->ip_dst >> 24) + "." + std::to_string(m->ip_dst >> 16 & 0xFF) + "." +
			    std::to_string(m->ip_dst >> 8 & 0xFF) + "." + std::to_string(m->ip_dst & 0xFF));
		f.num("flaps", m->attr21);
		if (const vpci_shape_1_rec *sh = m->shape.count ? m->shape.ptr.get() : nullptr)
			f.num("sustain", sh->sustain);
		if (m->attr11 != 0)
			f.num("epd", m->attr11);
		if (const ifvcstats_rec *t = m->traffic_stats.count ? m->traffic_stats.ptr.get() : nullptr) {
			f.num("input-packets", t->input_packets);
			f.num("output-packets", t->output_packets);
			f.num("input-bytes", t->input_bytes);
			f.num("output-bytes", t->output_bytes);
		}
		if (const ifvcstats_rec *b = m->baseline_stats.count ? m->baseline_stats.ptr.get() : nullptr)
			f.num("baseline-input-packets", b->input_packets);
		break;
	}
	case RTS_TYPE_IFDEST: {
		auto *m = static_cast<const ifdest_msg_rec *>(d.member);
		f.pos("name", unit_name(m->devname, m->subunit));
		f.pos("family", name_of(FAMILIES, m->af));
		if (m->dst.plen || m->dst.addr.len)
			f.pos("dest", prefix_text(m->af, m->dst));
		f.str("state", m->state & 1 ? "down" : "up");
		f.num("ifl", m->ifl_index.index);
		break;
	}
	case RTS_TYPE_RNH: {
		auto *m = static_cast<const rnh_msg_rec *>(d.member);
		f.num("index", m->nh_index.index);
		f.str("nh-type", name_of(NH_TYPES, m->nh_type));
		f.str("family", name_of(FAMILIES, m->af));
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
		break;
	}
	case RTS_TYPE_NHC: {
		auto *m = static_cast<const rnhc_msg_rec *>(d.member);
		f.num("index", m->nh_index.index);
		f.str("family", name_of(FAMILIES, m->af));
		if (m->table_id != 0)
			f.num("table", m->table_id);
		for (uint32_t i = 0; h != nullptr && i < h->info.count && h->info.ptr; i++) {
			const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
			if (it != nullptr && it->sel == 0x4000002)
				f.num("func", it->u.nh_comp_func.func);
			if (it == nullptr || it->sel != 0x4000001 || !it->u.nh_comp_nh_list_idl.nh_ids.ptr)
				continue;
			std::string l;
			const idx_rec *ids = it->u.nh_comp_nh_list_idl.nh_ids.ptr.get();
			for (uint32_t k = 0; k < it->u.nh_comp_nh_list_idl.nh_ids.count; k++)
				l += (k ? "," : "") + std::to_string(ids[k].index);
			f.str("members", l);
		}
		break;
	}
	case RTS_TYPE_RT: {
		auto *m = static_cast<const rt_msg_rec *>(d.member);
		f.pos("dest", prefix_text(m->af, m->dest));
		f.num("table", m->table_id);
		f.num("rt-type", m->rt_type);
		f.num("nexthop", m->nh_index.index);
		f.str("nh-type", name_of(NH_TYPES, m->nh_type));
		if (m->iflist_nh_index.index != 0)
			f.num("iflist-nh", m->iflist_nh_index.index);
		if (m->gw_addrs.count && m->gw_addrs.ptr)
			f.str("gateway", sockaddr_text(m->gw_addrs.ptr.get()[0]));
		if (m->attr_type == 9 && m->attr_data.len != 0 && m->attr_data.ptr) {
			const uint8_t *p = m->attr_data.ptr.get();
			uint32_t n = m->attr_data.len;
			if (m->attr_flags != 0) {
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
		break;
	}
	default:
		break;
	}
	if (h != nullptr) {
		f.num("seq", h->seq);
		if (h->flags)
			f.hex("hdr-flags", h->flags);
	}
	return f.done();
}

} // namespace

const char *rts_usage_text()
{
	return "usage: rtsock [--socket PATH] [-j] COMMAND ...\n"
	       "  --socket PATH  the kernel's system-call socket (default: ../run/syscall.sock\n"
	       "                 next to this program)\n"
	       "  -j             print messages as JSON, one object a line\n"
	       "  --dump FILE    write the request to FILE instead of sending it\n"
	       "  --raw FILE     send the bytes of FILE as one request\n"
	       "  --slave-perms N  ask for rights N (12, 13 or 15, maybe with 0x40) to write on\n"
	       "                 a backup routing engine\n"
	       "  --batch FILE   the commands of FILE (- stdin), one a line, each followed by\n"
	       "                 \"= STATUS\" on stdout\n"
	       "commands (OP is add, change, delete or get):\n"
	       "  device OP NAME [index N] [media N] [porttype N] [fpc N] [pic N] [queues N] [lladdr X:X:X:X:X:X]\n"
	       "      [dev-flags N] [speed BPS] [linkflags N] [hold-up MS] [hold-down MS]\n"
	       "      [min-links N] [min-bandwidth BPS] [card-assoc N] [lp-options PROTECT[,SUBGROUP]]\n"
	       "                [link up|down] [mtu N] [encaps N]\n"
	       "                [safilter MAC,MAC,...|+N] [container-mode N] [uplink OWNER,VALUE]\n"
	       "                [name-unterminated] [item-type N] [filter-apply KIND:INDEX,...|none] [pointchange]\n"
	       "  unit OP DEVICE UNIT [index N] [flags N] [vlan ID[,ID]] [tpid N[,N]] [native ID] [tags N]\n"
	       "                       [tlv TYPE:HEX]... [aci-vlan PROFILE] [advisory UP/DOWN] [down-reason N]\n"
	       "                       [ae-links DEV.UNIT[@WEIGHT],...|none]\n"
	       "                       [uplink-peer DEVICE.UNIT] [uplink-owner NAME]\n"
	       "                       [uplink-token VALID,NH,ENGINE] [uplink-status FLAGS] [uplink-servno N]\n"
	       "                       [storm BROADCAST,UNKNOWN,FLAGS] [filter-apply KIND:INDEX,...|none]\n"
	       "                       [pointchange] [lt-peer N] (a logical tunnel unit's peer unit)\n"
	       "                       [dlci HEX] [encaps N] (a Frame Relay unit's DLCI address bytes\n"
	       "                       and encapsulation)\n"
	       "                       [vpci VPI.VCI] [vc-info HEX] (an ATM unit's circuit and the\n"
	       "                       bytes of its circuit information; atm-addr HEX gives the address bytes whole)\n"
	       "                       [tunnel SRC,DST[,csum][,key=K][,seq=N][,ttl=N][,df][,tables=S/D]]\n"
	       "                       (a GRE unit's outer header template; tunnel-addr HEX gives the tunnel\n"
	       "                       address bytes whole; tunnel SRC,DST,ipip[,ttl=N][,df][,tables=S/D] an\n"
	       "                       IP-IP unit's, over IPv6 when the addresses are IPv6)\n"
	       "                       [udp-tunnel SRC,DST[,dport=N][,sport=N][,amt=T][,proto=P][,ttl=N][,vhl=N][,tables=S/D]]\n"
	       "                       [pim-tunnel SRC,DST[,v1][,flags=F][,pimlen=N][,keylen=N][,proto=P][,ttl=N][,vhl=N][,df][,table=T]]\n"
	       "                       [unit-params MTU[,decap|,nodecap]]\n"
	       "                       (a UDP tunnel unit's outer IPv4, UDP and AMT headers; fields left out\n"
	       "                       are 0, for the kernel to fill)\n"
	       "                       each tlv is one configuration TLV of the unit (its value\n"
	       "                       bytes in hex, maybe none); the others are the unit's option items\n"
	       "  family OP DEVICE UNIT FAMILY [mtu N] [table N] [flags N] [donor IFL] [donor-addr ADDRESS/LEN] [arp-any N] [bundle NAME.UNIT] [item TYPE=VALUE ...] [pw IFL,VC,REMOTE,LOCAL,LA,PA,OPER,ACTION ...] [pointchange]\n"
	       "      [esw SELECTOR:WORD0[:WORD1],...] (a bridge family's switching options: 0 the S-VLAN\n"
	       "      TPID, 1 the flag words, bit 0 learning off)\n"
	       "  address OP DEVICE UNIT FAMILY ADDRESS/LEN [dest PREFIX] [broadcast ADDRESS] [flags N]\n"
	       "                [collision N] [vrrp STATE,GROUP]\n"
	       "  nexthop OP [index N] [type TYPE] [family FAMILY] [ifl N] [gateway ADDRESS] [table N]\n"
	       "             [members N[:WEIGHT[:FLAGS]],...] [nh-flags N] [fwd-type TYPE] [fwd-nexthop N]\n"
	       "             [kflags N] [classes CLASS:N[:WEIGHT],...] [mode N] [li-value N]\n"
	       "             [limd-src ADDRESS] [limd-dst ADDRESS] [limd-sport N] [limd-dport N]\n"
	       "             [limd-ttl N] [limd-flags N]\n"
	       "             [name TEXT] [elem-len N] [service-members IFL:N,...] [service-type N]\n"
	       "             [cookie N] [ifls N,N,...] [uflags N] [pfe-id N] [agg-ifd N] [bd-index N]\n"
	       "             [le-addr ADDRESS] [le-seq N] [pip-index N] [pip-gen N] [target-table N]\n"
	       "             [func N] (with fwd-type composite: the members are its composite's)\n"
	       "             [req-flags N] [rewrite HEX] (a bridge next hop: 0x40 tags its frames,\n"
	       "             the rewrite's first two bytes are the egress tag)\n"
	       "                       add-and-get and change-and-get answer with the next hop;\n"
	       "                       a delete without a type reads the next hop's type first;\n"
	       "                       members name existing next hops of a unilist or sample by index;\n"
	       "                       ifls names the units of an interface-list or multicast next hop\n"
	       "                       (elem-len then gives the list's length in bytes);\n"
	       "                       an indirect next hop's forwarding next hop is of fwd-type,\n"
	       "                       named by fwd-nexthop, by ifl and gateway, or by members, or\n"
	       "                       the table next hop of target-table (fwd-type table);\n"
	       "                       an indexed next hop's classes name next hops by index;\n"
	       "                       a table next hop with uflags 0x400000 is bound to the engine\n"
	       "                       of ifl (pfe-id names it to a replicated kernel);\n"
	       "                       an le next hop carries le-addr and li-value, bound to the\n"
	       "                       device pip-index of generation pip-gen\n"
	       "  composite OP [index N] [family FAMILY] [ifl N] [table N] [func N] [members N,N,...]\n"
	       "      [tokens FWDNH:TOKEN:MEMBER,...]   (the master's token list, for a backup)\n"
	       "      [pfe-list HEX]   (the master's make-before-break list, for a backup)\n"
	       "  route OP PREFIX [table N] [nexthop N] [nh-type TYPE] [rt-type N] [rt-flags F] [gateway ADDRESS]\n"
	       "                       [iflist-nh N] [oam-sid N] [oam-key KEY]\n"
	       "                       [cos SELECTOR] [cos-index N] [cos-rewrite KIND,POSITION,CODE]...\n"
	       "                       [ifl N] [lladdr X:X:X:X:X:X] [nh-flags N]\n"
	       "                       [labels OP:LABEL[@TTLACTION],...] [label-mtu N] (the label request of\n"
	       "                       the route's next hop: operation 1 to 13, labels innermost first;\n"
	       "                       an MPLS route's prefix is 37:HEX/52, the unit index then the label)\n"
	       "                       [dlci HEX] (a Frame Relay peer's DLCI address bytes as its gateway)\n"
	       "                       nexthop N names an existing next hop by its index; nh-type\n"
	       "                       defaults to unicast, which takes that next hop whatever its type;\n"
	       "                       iflist-nh N names the route's interface-list next hop\n"
	       "                       (and third-nh N its third: a backup's multicast composite routes);\n"
	       "                       reexpand UNIT:NH,... (or -) re-expands a multicast composite route\n"
	       "                       in place, pairing each extra NH with the first member on UNIT\n"
	       "                       a neighbour's route (rt-type 9) names its unit by ifl, its MAC\n"
	       "                       by lladdr and its request flags by nh-flags (0x20 proxy,\n"
	       "                       0x40 permanent); ifaddr ADDRESS (next hop or route) names the\n"
	       "                       local address a neighbour is learnt under, rewrite HEX a next\n"
	       "                       hop's link-layer rewrite; owner N is the route's owner word\n"
	       "                       (a unit's own routes, rt-type 7, are owned by its ifl index);\n"
	       "                       data TYPE:HEX[:LENGTH] the route's data as a TLV (0x1000 in TYPE:\n"
	       "                       shown to every reader; LENGTH: what its length word says),\n"
	       "                       data-raw KIND:HEX as a raw block\n"
	       "  stats device NAME|index N [kind K] [next] [clear] [relay FLAGS ID]\n"
	       "  stats unit DEVICE UNIT|index N [kind K] [next] [clear] [relay FLAGS ID] [words A B]\n"
	       "  stats family IFL FAMILY [kind K] [next]\n"
	       "  stats alarm NAME|index N [next] [relay FLAGS ID]\n"
	       "                       read (or clear) statistics; K is all, type1, pfe, traffic or\n"
	       "                       a number; the answer lists the lengths of the blocks it carries;\n"
	       "                       alarm reads the device's alarm kind and value\n"
	       "  stats mac index IFL [kind K] [relay FLAGS ID] | mac index IFL clear | mac device N clear\n"
	       "  stats macdb NAME|index N|unit IFL [kind K] [next] [clear] [relay FLAGS ID]\n"
	       "  stats system inet|inet6 [cookie N]\n"
	       "  stats nhidx in-use|free [count N] | nhidx next INDEX | nhidx clear\n"
	       "                       next-hop indexes a backup routing engine took into use or freed,\n"
	       "                       each handed out once; next walks them without handing out\n"
	       "  stats engine-info [type T] [index I] [selector N] [next] [offline]\n"
	       "  stats dwnmap ADDR src-unit N [value V] [nh ID]... [short N]\n"
	       "  stats rtclass get|clear (index N | name DEV [unit U]) family AF kind K [class ID] [class-name NAME]\n"
	       "        [flags F] [pfestat-flags P]\n"
	       "                       a next-hop database probe to the engine at a TNP address\n"
	       "  stats engine KIND [type T] [index I] [who local|remote|any] [queue Q] [vks V] [next] [clear] [later]\n"
	       "                       a unit's MAC counters, a device's or unit's learned MAC entries\n"
	       "  stats devtype [NAME] [next]\n"
	       "                       the registered device types by name\n"
	       "  stats route PREFIX [table N] [kind K] [rt-type N] [engines N] [next]\n"
	       "                       a route's counters (kind 1 the kernel's, 2 the engines', 3 both)\n"
	       "  stats rtsock enable|disable|clear|get TYPE [kind K] [pid P]\n"
	       "                       this socket's (or process P's) message statistics; get prints per op\n"
	       "                       requests,replies,request bytes,reply bytes,largest request,reply\n"
	       "  notify sids|vids NH:VALUE,... | notify oam NH:KEY[:SID],... | notify delete-all\n"
	       "  notify opaque WORD HEX [count N] (N: the length the block says, by default its own)\n"
	       "  nametable OP|get-next KIND NAME|- [id N] [data HEX] (KIND 1 to 4; - names no table)\n"
	       "  gencfg OP MAJOR MINOR [key HEX] [id N] [flags N] [data HEX] [version N]\n"
	       "      [dep-key TYPE:HEX] [dep-id N] [slot N] [pfe N] [mask W0:W1:W2:W3]\n"
	       "                       configuration blobs (OP also add-and-get, change-and-get); a dep\n"
	       "                       counts a reference (TYPE 39 a blob, 0 device, 1 unit, 2 family, 6 nh)\n"
	       "  destination get|change DEVICE UNIT FAMILY PREFIX [down|up]\n"
	       "  destination get-next DEVICE UNIT FAMILY [PREFIX]\n"
	       "  path add|change|delete|get|get-next|clear DEVICE VPI [flags N] [shaping SUSTAIN]\n"
	       "      [oam PERIOD UP DOWN] [full]   an ATM device's virtual path; full asks for its counters\n"
	       "  circuit add|change|get|get-next|clear DEVICE UNIT [VPI.VCI] [flags N] [full]\n"
	       "                       a unit's circuit; full asks for its counters\n"
	       "                       a unit's interface destination and its state; a change marks it\n"
	       "                       down or up (up by default)\n"
	       "                       next-hop SIDs, version ids, OAM keys (the kernel makes their\n"
	       "                       SIDs) or an opaque block for the engines; delete-all drops them\n"
	       "  stp add|add-and-get NAME [instance N] [ifl] [state S] [epoch N] [latest-clear N]\n"
	       "      [hw-learning-off] [index N]   (index: the master's, for a backup)\n"
	       "  stp get|get-next NAME [instance N] [or-equal]\n"
	       "  stp change index N [state S] [action A] [seq N] [epoch N] [from-epoch N] [tag N] [fd N]\n"
	       "  stp delete index N   (0 every index, 8191 every one but the port-wide ones)\n"
	       "                       spanning-tree forwarding states; instance 65535 (the default)\n"
	       "                       is the port-wide one; S is discarding, learning, forwarding or\n"
	       "                       no-change; A is none, flush, root-to-alt, epoch-status, sync,\n"
	       "                       clear-epochs (of the ifstate reader on descriptor fd) or\n"
	       "                       topology-change\n"
	       "  vlan add|add-and-get NAME [tag N] [table N] [flags N[,N]] [aging N] [l3-ifl N] [msti N]\n"
	       "      [in-filter N] [out-filter N] [nh N] [primary N] [index N]   (index: the master's)\n"
	       "  vlan change|change-and-get index N [same words] [change-mask N]\n"
	       "    (and data1..data4 HEX, list1|list2 N[,N], opt1|opt2 N: what the engines are relayed)\n"
	       "  vlan get|get-next [NAME] [table N] [index N] [exact] | vlan delete index N\n"
	       "                       VLANs; a get by name without exact takes the first name that\n"
	       "                       begins with NAME\n"
	       "  table add|get|delete NAME [af N] [id N] [kind N] [options N]\n"
	       "                       a route table (af 50: a VPLS instance); id 65535 (the default)\n"
	       "                       lets the kernel choose, or finds it by name\n"
	       "  mesh-group add|add-and-get NAME table N [af N] [index N] [config N] [flags N]\n"
	       "  mesh-group change|change-and-get index N table N [flags N]\n"
	       "  mesh-group get|get-next [NAME] table N [index N] | mesh-group delete index N table N\n"
	       "                       mesh groups of a VPLS instance (af 50 unless given)\n"
	       "  bridge-domain add|add-and-get NAME table N config INSTANCE/NAME [vlan OUTER[,INNER]]\n"
	       "      [cfg-flags N] [max-macs N] [hold N] [isid N] [service N] [seq N] [filters A,...]\n"
	       "      [item NAME:VALUE[:MASK]] [index N]   (index: the master's, for a backup)\n"
	       "  bridge-domain change|change-and-get index N items-only item NAME:VALUE[:MASK] ...\n"
	       "  bridge-domain get|get-next [NAME] [table N] [index N] | bridge-domain delete index N\n"
	       "                       bridge domains of a VPLS instance; items: seq, cfg, state, max-macs,\n"
	       "                       isid, owner, rgid, service, shared-vlan, shared-domain,\n"
	       "                       pvlan-primary, pvlan-group or an info type\n"
	       "  fabric-group add|change|delete index N [devices A,B,...] [flags N]   (a backup only)\n"
	       "  fabric-group get|get-next index N   fabric multicast groups and their member devices\n"
	       "  card add|change|delete|get|get-next index N [type N] [flags N] [req-flags N] [state N]\n"
	       "      [options N] [mode N] [new-mode N] [svc-flag] [ms-options B,B,W,W,W,W,W,B,B,B,B,B,B]\n"
	       "                          interface cards (index: FPC slot x 4 + PIC number)\n"
	       "  analyzer add|add-and-get [NAME] [ingress U,...] [egress U,...] [output-nh N] [output-vlan N]\n"
	       "      [vlans1 V,...] [vlans2 V,...] [flags N] [value16 N] [value8 N] [value120 N]\n"
	       "  analyzer change|change-and-get index N mask M [the same words] [output-ifl N]\n"
	       "  analyzer get|get-next|delete index N   port-mirroring analyzers\n"
	       "  binding add|add-and-get|change|change-and-get|delete|get|get-next ifl N bd N\n"
	       "      [kind if|nh|isid|N] [isid N] [vlan N] [max-learn N] [stp N] [seq N] [pbn-bd N]\n"
	       "      [bda MAC] [param-c N] [flags V] [flag-mask M] [clear MASK] [generation N]\n"
	       "                       a unit's (or service instance's) binding to a bridge domain;\n"
	       "                       get-next with bd 32768 starts from the unit's first binding\n"
	       "  monitor [-c COUNT]   print the interface, path, circuit, next-hop, route, STP and\n"
	       "                       VLAN state as it changes (the current state first); COUNT\n"
	       "                       messages, then exit\n"
	       "A route's PREFIX may be given as FAMILY:HEX/LEN, a key's bytes (a bridge domain's\n"
	       "multicast tables key by the domain, 1 and 0 ahead of the group and source).\n"
	       "FAMILY is inet, inet6, tnp (whose addresses are numbers, e.g. 4/32) or a family\n"
	       "number; TYPE is discard, reject, unicast, unilist, indexed, indirect, multicast,\n"
	       "table, iflist, sample, service, composite, linh, limd, linh2, le or a number.\n"
	       "A get prints the object; errors from the kernel print as the system's error texts.\n";
}

std::string rts_addr_text(uint8_t af, const uint8_t *bytes, uint32_t n, int plen)
{
	std::string s;
	char b[INET6_ADDRSTRLEN];
	uint8_t full[16] = {};
	uint32_t size = af == SYS_AF_INET ? 4 : af == SYS_AF_INET6 ? 16 : 0;
	if (size != 0 && n <= size) {
		if (n != 0)
			memcpy(full, bytes, n);
		inet_ntop(af == SYS_AF_INET ? AF_INET : AF_INET6, full, b, sizeof(b));
		s = b;
	} else {
		for (uint32_t i = 0; i < n; i++) {
			snprintf(b, sizeof(b), "%02x", bytes[i]);
			s += b;
		}
		if (s.empty())
			s = "-";
	}
	if (plen >= 0)
		s += "/" + std::to_string(plen);
	return s;
}

bool rts_parse_addr(const std::string &text, bool with_len, rts_addr &out)
{
	out = rts_addr();
	std::string a = text;
	long len = -1;
	size_t slash = text.find('/');
	if (slash != std::string::npos) {
		if (!with_len)
			return false;
		a = text.substr(0, slash);
		std::string l = text.substr(slash + 1);
		uint32_t v;
		if (!parse_u32(l, 128, v))
			return false;
		len = v;
	}
	if (inet_pton(AF_INET, a.c_str(), out.bytes) == 1)
		out.af = SYS_AF_INET;
	else if (inet_pton(AF_INET6, a.c_str(), out.bytes) == 1)
		out.af = SYS_AF_INET6;
	else
		return false;
	uint32_t max = addr_size(out.af) * 8;
	if (len > (long)max)
		return false;
	out.plen = (uint16_t)(len < 0 ? max : len);
	out.set = true;
	return true;
}

namespace {

// "FAMILY:HEX/LEN": a route key given as its bytes, for tables whose keys
// are not addresses (a bridge domain's multicast tables).
bool parse_key(const std::string &text, rts_addr &out)
{
	out = rts_addr();
	size_t colon = text.find(':'), slash = text.rfind('/');
	if (colon == std::string::npos || slash == std::string::npos || slash < colon)
		return false;
	uint8_t af;
	uint32_t len;
	std::string hex = text.substr(colon + 1, slash - colon - 1);
	if (!parse_family(text.substr(0, colon), af) || !parse_u32(text.substr(slash + 1), RTS_KEY_MAX * 8, len) ||
	    hex.size() % 2 != 0 || hex.size() / 2 > RTS_KEY_MAX || hex.size() * 4 < len)
		return false;
	for (size_t i = 0; i < hex.size(); i += 2) {
		unsigned b;
		if (!isxdigit((unsigned char)hex[i]) || !isxdigit((unsigned char)hex[i + 1]) ||
		    sscanf(hex.substr(i, 2).c_str(), "%x", &b) != 1)
			return false;
		out.bytes[i / 2] = (uint8_t)b;
	}
	out.af = af;
	out.plen = (uint16_t)len;
	out.set = true;
	return true;
}

// OP:LABEL[@TTLACTION],... (OP 1 to 13, at most five labels, innermost
// first) into the request's label request.
bool parse_labels(const std::string &s, rts_request &r)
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
		    (ttl_at != std::string::npos && !parse_u32(one.substr(ttl_at + 1), 7, ttl)) || r.tag_labels.size() == 5)
			return false;
		r.tag_labels.push_back({ label, ttl });
		if (end == std::string::npos)
			break;
		at = end + 1;
	}
	return true;
}

// UNIT:INDEX,... into out; false with err naming what was bad.
bool parse_unit_pairs(const std::string &s, const char *what, std::vector<rts_request::service_member> &out,
    std::string &err)
{
	for (size_t at = 0; at <= s.size();) {
		size_t comma = s.find(',', at);
		std::string one = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
		size_t colon = one.find(':');
		uint32_t ifl = 0, nh = 0;
		if (colon == std::string::npos || !parse_u32(one.substr(0, colon), 0xFFFFFFFFu, ifl) ||
		    !parse_u32(one.substr(colon + 1), 0xFFFFFFFFu, nh)) {
			err = std::string("bad ") + what + " '" + one + "'";
			return false;
		}
		out.push_back({ifl, nh});
		at = comma == std::string::npos ? s.size() + 1 : comma + 1;
	}
	return true;
}

bool parse_hex(const std::string &h, std::vector<uint8_t> &out);

// TYPE:HEX[:LENGTH] into a TLV {type, length, value, padding to 4 bytes};
// raw: KIND:HEX as the bytes themselves.
bool parse_rt_data(const std::string &s, bool raw, struct rts_request &r)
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

bool parse_hex(const std::string &h, std::vector<uint8_t> &out)
{
	if (h.size() % 2 != 0)
		return false;
	for (size_t b = 0; b < h.size(); b += 2) {
		uint32_t v;
		if (!parse_u32("0x" + h.substr(b, 2), 255, v))
			return false;
		out.push_back((uint8_t)v);
	}
	return true;
}

// "notify sids|vids NH:V,... | oam NH:KEY[:SID],... | opaque WORD HEX
// [count N] | delete-all".
bool parse_notify(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = 98;
	r.op = RTM_ADD;
	size_t i = 2;
	const std::string &k = w[1];
	if (k == "delete-all") {
		r.op = RTM_DELETEALL;
	} else if (k == "sids" || k == "vids" || k == "oam") {
		r.notify_kind = k == "sids" ? 2 : k == "vids" ? 3 : 4;
		if (w.size() < 3) {
			err = "notify " + k + " needs its entries";
			return false;
		}
		std::string list = w[2] + ",";
		for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
			std::string e = list.substr(at, comma - at);
			size_t c1 = e.find(':'), c2 = c1 == std::string::npos ? c1 : e.find(':', c1 + 1);
			uint32_t nh = 0, v = 0;
			bool ok = c1 != std::string::npos && parse_u32(e.substr(0, c1), 0xFFFFFFFFu, nh);
			std::string key;
			if (ok && r.notify_kind == 4) {
				key = e.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
				ok = !key.empty() && (c2 == std::string::npos || parse_u32(e.substr(c2 + 1), 0xFFFFFFFFu, v));
			} else if (ok)
				ok = c2 == std::string::npos && parse_u32(e.substr(c1 + 1), 0xFFFFFFFFu, v);
			if (!ok) {
				err = "bad notify entry '" + e + "'";
				return false;
			}
			r.notify_pairs.push_back({ nh, v });
			r.notify_keys.push_back(key);
		}
		i = 3;
	} else if (k == "opaque") {
		r.notify_kind = 1;
		if (w.size() < 4 || !parse_u32(w[2], 0xFFFFFFFFu, r.notify_word) || w[3].size() % 2 != 0) {
			err = "notify opaque needs a word and hex bytes";
			return false;
		}
		if (!parse_hex(w[3], r.notify_bytes)) {
			err = "bad hex bytes '" + w[3] + "'";
			return false;
		}
		i = 4;
	} else {
		err = "notify needs sids, vids, oam, opaque or delete-all";
		return false;
	}
	for (; i < w.size(); i++) {
		if (w[i] == "count" && r.notify_kind == 1 && i + 1 < w.size() &&
		    parse_u32(w[i + 1], 0xFFFFFFFFu, r.notify_count)) {
			r.notify_count_set = true;
			i++;
		} else {
			err = "unknown word '" + w[i] + "' for notify";
			return false;
		}
	}
	return true;
}

// "nametable OP KIND NAME|- [id N] [data HEX]"
bool parse_nametable(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_NTBL;
	static const char *const ops[] = { "add", "change", "delete", "get", "get-next" };
	for (uint8_t i = 0; i < 5; i++)
		if (w[1] == ops[i])
			r.op = (uint8_t)(i + 1);
	uint32_t kind = 0;
	if (r.op == 0) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	if (w.size() < 4 || !parse_u32(w[2], 255, kind)) {
		err = "nametable " + w[1] + " needs a kind and a name";
		return false;
	}
	r.ntbl_kind = (uint8_t)kind;
	r.ntbl_name = w[3] == "-" ? "" : w[3];
	if (r.ntbl_name.find('\0') != std::string::npos) {
		err = "bad name '" + r.ntbl_name + "'";
		return false;
	}
	for (size_t i = 4; i < w.size(); i += 2) {
		uint32_t v = 0;
		bool more = i + 1 < w.size();
		if (w[i] == "id" && more && parse_u32(w[i + 1], 0xffff, v)) {
			r.ntbl_id = (uint16_t)v;
		} else if (w[i] == "data" && more && parse_hex(w[i + 1], r.ntbl_data)) {
		} else {
			err = "unknown word '" + w[i] + "' for nametable";
			return false;
		}
	}
	return true;
}

// "destination get|get-next|change DEVICE UNIT FAMILY [PREFIX] [down|up]": a
// unit's interface destination; a get-next without a prefix starts the walk.
bool parse_destination(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_IFDEST;
	const named ops[] = { { "get", RTM_GET }, { "get-next", RTM_GETNEXT }, { "change", RTM_CHANGE } };
	if (!lookup(ops, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	if (w.size() < 5) {
		err = "destination " + w[1] + " needs a device, a unit and a family";
		return false;
	}
	r.device = w[2];
	if (r.device.empty() || r.device.size() > 59 || r.device.find('\0') != std::string::npos) {
		err = "bad device name '" + r.device + "'";
		return false;
	}
	if (!parse_u32(w[3], 0xFFFF, r.unit)) {
		err = "bad unit '" + w[3] + "'";
		return false;
	}
	if (!parse_family(w[4], r.af)) {
		err = "bad family '" + w[4] + "'";
		return false;
	}
	for (size_t i = 5; i < w.size(); i++) {
		if (w[i] == "down" || w[i] == "up") {
			r.flags = w[i] == "down" ? 1 : 0;
		} else if (!r.dest.set && rts_parse_addr(w[i], true, r.dest) && r.dest.af == r.af) {
		} else {
			err = "unknown word '" + w[i] + "' for destination";
			return false;
		}
	}
	if (!r.dest.set && r.op != RTM_GETNEXT) {
		err = "destination " + w[1] + " needs a prefix";
		return false;
	}
	return true;
}

// The operation and device of a path or circuit request: "WORD OP DEVICE X".
bool parse_vcvp_head(const std::vector<std::string> &w, rts_request &r, const char *needs, std::string &err)
{
	const named ops[] = { { "add", RTM_ADD }, { "change", RTM_CHANGE }, { "delete", RTM_DELETE },
		{ "get", RTM_GET }, { "get-next", RTM_GETNEXT }, { "clear", 6 } };
	if (!lookup(ops, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	if (w.size() < 4) {
		err = w[0] + " " + w[1] + " needs " + needs;
		return false;
	}
	r.device = w[2];
	if (r.device.empty() || r.device.size() > 59 || r.device.find('\0') != std::string::npos) {
		err = "bad device name '" + r.device + "'";
		return false;
	}
	return true;
}

// "circuit OP DEVICE UNIT [VPI.VCI] [flags N] [full]": a unit's circuit;
// without a key a get-next starts at the unit's first circuit.
bool parse_circuit(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_IFVC;
	uint32_t v = 0;
	if (!parse_vcvp_head(w, r, "a device and a unit", err))
		return false;
	if (!parse_u32(w[3], 0xFFFFFFFFu, r.unit)) {
		err = "bad unit '" + w[3] + "'";
		return false;
	}
	for (size_t i = 4; i < w.size(); i++) {
		size_t dot = w[i].find('.');
		uint32_t vpi = 0, vci = 0;
		if (dot != std::string::npos && parse_u32(w[i].substr(0, dot), 0xFFF, vpi) &&
		    parse_u32(w[i].substr(dot + 1), 0xFFFF, vci)) {
			r.vpci = vpi << 16 | vci;
		} else if (w[i] == "flags" && i + 1 < w.size() && parse_u32(w[i + 1], 0xFFFF, v)) {
			r.flags = v;
			i++;
		} else if (w[i] == "full") {
			r.vp_query = 0;
		} else {
			err = "unknown word '" + w[i] + "' for circuit";
			return false;
		}
	}
	return true;
}

// "path OP DEVICE VPI [flags N] [shaping SUSTAIN] [oam PERIOD UP DOWN]
// [full]": an ATM device's virtual path.
bool parse_path(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_IFVP;
	uint32_t v = 0;
	if (!parse_vcvp_head(w, r, "a device and a VPI", err))
		return false;
	if (!parse_u32(w[3], 0xFFFF, v)) {
		err = "bad VPI '" + w[3] + "'";
		return false;
	}
	r.vpi = (uint16_t)v;
	for (size_t i = 4; i < w.size(); i++) {
		bool more = i + 1 < w.size();
		if (w[i] == "flags" && more && parse_u32(w[i + 1], 0xFFFF, v)) {
			r.flags = v;
			i++;
		} else if (w[i] == "shaping" && more && parse_u32(w[i + 1], 0xFFFFFFFFu, v) && v != 0) {
			r.vp_sustain = v;
			i++;
		} else if (w[i] == "oam" && i + 3 < w.size() && parse_u32(w[i + 1], 0xFFFF, v)) {
			uint32_t up = 0, down = 0;
			if (!parse_u32(w[i + 2], 0xFF, up) || !parse_u32(w[i + 3], 0xFF, down)) {
				err = "bad OAM settings";
				return false;
			}
			r.vp_oam = true;
			r.vp_oam_period = (uint16_t)v;
			r.vp_oam_up = (uint8_t)up;
			r.vp_oam_down = (uint8_t)down;
			i += 3;
		} else if (w[i] == "full") {
			r.vp_query = 0;
		} else {
			err = "unknown word '" + w[i] + "' for path";
			return false;
		}
	}
	return true;
}

// "gencfg OP MAJOR MINOR [key HEX] [id N] ...": a dependency's key is hex
// (for a unit, its index's four bytes as the kernel keeps them).
bool parse_gencfg(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_GENCFG;
	if (!lookup(ALL_OPS, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	uint32_t major = 0, minor = 0;
	if (w.size() < 4 || !parse_u32(w[2], 0xffff, major) || !parse_u32(w[3], 0xffff, minor)) {
		err = "gencfg " + w[1] + " needs a major and a minor type";
		return false;
	}
	r.gc_major = (uint16_t)major;
	r.gc_minor = (uint16_t)minor;
	for (size_t i = 4; i < w.size(); i += 2) {
		uint32_t v = 0;
		bool more = i + 1 < w.size();
		const std::string val = more ? w[i + 1] : "";
		if (w[i] == "key" && more && parse_hex(val, r.gc_key) && r.gc_key.size() <= 255) {
			r.gc_keyed = true;
			r.gc_flags |= 0x2;
		} else if (w[i] == "id" && more && parse_u32(val, 0xffffffffu, v)) {
			r.gc_id = v;
			r.gc_flags |= 0x1;
		} else if (w[i] == "flags" && more && parse_u32(val, 0xffffffffu, v)) {
			r.gc_flags |= v;
		} else if (w[i] == "data" && more && parse_hex(val, r.gc_data)) {
		} else if (w[i] == "version" && more && parse_u32(val, 0xffff, v)) {
			r.gc_version = (uint16_t)v;
		} else if (w[i] == "dep-key" && more && val.find(':') != std::string::npos) {
			rts_request::gencfg_dep d = { 39, 0x22, r.gc_major, r.gc_minor, {} };
			uint32_t t = 0;
			size_t c = val.find(':');
			if (!parse_u32(val.substr(0, c), 255, t) || !parse_hex(val.substr(c + 1), d.key)) {
				err = "bad dependency '" + val + "'";
				return false;
			}
			d.type = (uint8_t)t;
			r.gc_deps.push_back(d);
			r.gc_flags |= 0x4;
		} else if (w[i] == "dep-id" && more && parse_u32(val, 0xffffffffu, v)) {
			rts_request::gencfg_dep d = { 39, 0x21, 0, 0, {} };
			for (int b = 0; b < 4; b++)
				d.key.push_back((uint8_t)(v >> (8 * b)));
			r.gc_deps.push_back(d);
			r.gc_flags |= 0x4;
		} else if ((w[i] == "slot" || w[i] == "pfe") && more && parse_u32(val, 0xffff, v)) {
			r.gc_peers.push_back({ (uint8_t)(w[i] == "slot" ? 0x10 : 0x1), 0, { v, 0, 0, 0 } });
		} else if (w[i] == "mask" && more) {
			rts_request::gencfg_peer p = { 0, 2, { 0, 0, 0, 0 } };
			size_t at = 0;
			for (int k = 0; k < 4 && at <= val.size(); k++) {
				size_t c = val.find(':', at);
				std::string part = val.substr(at, c == std::string::npos ? std::string::npos : c - at);
				if (!parse_u32(part, 0xffffffffu, p.words[k])) {
					err = "bad mask '" + val + "'";
					return false;
				}
				if (c == std::string::npos)
					break;
				at = c + 1;
			}
			r.gc_peers.push_back(p);
		} else {
			err = "unknown word '" + w[i] + "' for gencfg";
			return false;
		}
	}
	return true;
}

// stp OP [NAME] [instance N] ...: add, add-and-get, get and get-next name
// the interface; change and delete name the index.
bool parse_stp(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_STP;
	static const named ops[] = { { "add", RTM_ADD }, { "change", RTM_CHANGE }, { "delete", RTM_DELETE },
		{ "get", RTM_GET }, { "get-next", RTM_GETNEXT }, { "add-and-get", RTM_ADDGET } };
	if (!lookup(ops, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	size_t i = 2;
	bool named_op = r.op == RTM_ADD || r.op == RTM_ADDGET || r.op == RTM_GET || r.op == RTM_GETNEXT;
	if (named_op) {
		if (w.size() < 3) {
			err = "stp " + w[1] + " needs 1 operand";
			return false;
		}
		r.stp_name = w[2];
		if (r.stp_name.empty() || r.stp_name.size() > 15) {
			err = "bad interface name '" + r.stp_name + "'";
			return false;
		}
		i = 3;
		if (r.op != RTM_GET && r.op != RTM_GETNEXT)
			r.stp_state = 0;
	}
	options o{ w, i, err };
	while (o.more()) {
		const std::string &k = w[o.i];
		uint32_t v = 0;
		std::string s;
		bool ok = true;
		if (k == "instance") {
			ok = o.number(0xFFFF, v);
			r.stp_instance = (uint16_t)v;
		} else if (k == "index") {
			ok = o.number(0xFFFF, r.nh_index);
		} else if (k == "ifl") {
			r.stp_is_ifl = 1;
			o.i++;
		} else if (k == "hw-learning-off") {
			r.stp_hw_off = 1;
			o.i++;
		} else if (k == "or-equal") {
			r.stp_or_equal = 1;
			o.i++;
		} else if (k == "state" || k == "action") {
			ok = o.value(s);
			uint8_t b = 0;
			if (ok && !(k == "state" ? lookup(STP_STATES, s, b) : lookup(STP_ACTIONS, s, b)) &&
			    !(parse_u32(s, 0xFF, v) && ((b = (uint8_t)v), true))) {
				err = "bad " + k + " '" + s + "'";
				ok = false;
			}
			(k == "state" ? r.stp_state : r.stp_action) = b;
		} else if (k == "epoch" || k == "latest-clear" || k == "from-epoch" || k == "seq") {
			ok = o.number(0xFF, v);
			uint8_t &f = k == "epoch" ? r.stp_epoch : k == "latest-clear" ? r.stp_latest
				   : k == "from-epoch"                  ? r.stp_from
									: r.stp_seq;
			f = (uint8_t)v;
		} else if (k == "tag") {
			ok = o.number(0xFFFFFFFFu, r.stp_tag);
		} else if (k == "fd") {
			ok = o.number(0xFFFFFFFFu, r.stp_fd);
		} else if (k == "inst-len") {
			ok = o.number(0xFFFF, v);
			r.stp_inst_len = (uint16_t)v;
			r.stp_inst_len_set = true;
		} else {
			err = "unknown word '" + k + "' for stp";
			return false;
		}
		if (!ok)
			return false;
	}
	return true;
}

// vlan OP [NAME] [index N] ...
bool parse_vlan(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_VLAN;
	if (!lookup(ALL_OPS, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	static const char *const keys[] = { "index", "tag", "table", "flags", "aging", "l3-ifl", "msti", "in-filter",
		"out-filter", "nh", "primary", "exact", "change-mask", "data1", "data2", "data3", "data4", "list1", "list2",
		"opt1", "opt2" };
	size_t i = 2;
	if (i < w.size() && std::find(std::begin(keys), std::end(keys), w[i]) == std::end(keys)) {
		r.vlan_name = w[i++];
		if (r.vlan_name.size() > 128) {
			err = "bad VLAN name '" + r.vlan_name + "'";
			return false;
		}
	}
	options o{ w, i, err };
	while (o.more()) {
		const std::string &k = w[o.i];
		uint32_t v = 0;
		bool ok = true;
		if (k == "index") {
			ok = o.number(0xFFFF, r.nh_index);
		} else if (k == "tag" || k == "msti" || k == "primary" || k == "table") {
			ok = o.number(0xFFFF, v);
			(k == "tag" ? r.vlan_tag : k == "msti" ? r.vlan_msti : k == "primary" ? r.vlan_primary : r.table) =
			    (uint16_t)v;
		} else if (k == "flags") {
			std::string s;
			ok = o.value(s);
			for (size_t at = 0; ok && at <= s.size();) {
				size_t comma = s.find(',', at);
				std::string one = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
				ok = parse_u32(one, 0xFFFFFFFFu, v);
				r.vlan_flags.push_back(v);
				at = comma == std::string::npos ? s.size() + 1 : comma + 1;
			}
			if (!ok)
				err = "bad flags '" + s + "'";
		} else if (k == "exact") {
			r.vlan_exact = 1;
			o.i++;
		} else if (k.size() == 5 && k.compare(0, 4, "data") == 0 && k[4] >= '1' && k[4] <= '4') {
			std::string s;
			std::vector<uint8_t> &d = r.vlan_data[k[4] - '1'];
			ok = o.value(s) && parse_hex(s, d) && d.size() <= 255;
			if (!ok && err.empty())
				err = "bad " + k + " '" + s + "'";
		} else if (k == "list1" || k == "list2") {
			std::string s;
			std::vector<uint32_t> &l = r.vlan_list[k[4] - '1'];
			ok = o.value(s);
			for (size_t at = 0; ok && at <= s.size();) {
				size_t comma = s.find(',', at);
				ok = parse_u32(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at),
				    0xFFFFFFFFu, v);
				l.push_back(v);
				at = comma == std::string::npos ? s.size() + 1 : comma + 1;
			}
			if (!ok || l.size() > 255) {
				ok = false;
				err = "bad " + k + " '" + s + "'";
			}
		} else if (k == "opt1" || k == "opt2") {
			ok = o.number(0xFF, v);
			r.vlan_opt[k[3] - '1'] = (uint8_t)v;
		} else {
			uint32_t &f = k == "aging" ? r.vlan_aging : k == "l3-ifl" ? r.vlan_l3 : k == "in-filter" ? r.vlan_in
			    : k == "out-filter"                                                             ? r.vlan_out
			    : k == "nh"                                                                     ? r.vlan_nh
			    : k == "change-mask"                                                            ? r.vlan_mask
													    : v;
			if (&f == &v) {
				err = "unknown word '" + k + "' for vlan";
				return false;
			}
			ok = o.number(0xFFFFFFFFu, f);
		}
		if (!ok)
			return false;
	}
	return true;
}


// table add|get|delete NAME [af N] [id N] [kind N] [options N]
bool parse_table(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_RTB;
	static const named ops[] = { { "add", RTM_ADD }, { "delete", RTM_DELETE }, { "get", RTM_GET } };
	if (!lookup(ops, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	r.table = 0xFFFF;
	size_t i = 2;
	if (i < w.size() && w[i] != "af" && w[i] != "id" && w[i] != "kind" && w[i] != "options") {
		r.rtb_name = w[i++];
		if (r.rtb_name.size() > 128) {
			err = "bad table name '" + r.rtb_name + "'";
			return false;
		}
	}
	options o{ w, i, err };
	while (o.more()) {
		const std::string &k = w[o.i];
		uint32_t v = 0;
		bool ok;
		if (k == "id") {
			ok = o.number(0xFFFF, v);
			r.table = (uint16_t)v;
		} else if (k == "af" || k == "kind") {
			ok = o.number(0xFF, v);
			(k == "af" ? r.rtb_af : r.rtb_kind) = (uint8_t)v;
		} else if (k == "options") {
			ok = o.number(0xFFFFFFFFu, r.rtb_options);
			r.rtb_options_set = true;
		} else {
			err = "unknown word '" + k + "' for table";
			return false;
		}
		if (!ok)
			return false;
	}
	return true;
}

// mesh-group OP [NAME] table N [af N] [index N] [config N] [flags N]
bool parse_mesh_group(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_MESH_GROUP;
	if (!lookup(ALL_OPS, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	static const char *const keys[] = { "table", "af", "index", "config", "flags" };
	size_t i = 2;
	if (i < w.size() && std::find(std::begin(keys), std::end(keys), w[i]) == std::end(keys)) {
		r.mg_name = w[i++];
		if (r.mg_name.size() > 64) {
			err = "bad mesh-group name '" + r.mg_name + "'";
			return false;
		}
	}
	options o{ w, i, err };
	while (o.more()) {
		const std::string &k = w[o.i];
		uint32_t v = 0;
		bool ok = true;
		if (k == "table" || k == "index") {
			ok = o.number(0xFFFF, v);
			(k == "table" ? r.table : r.mg_index) = (uint16_t)v;
		} else if (k == "af") {
			ok = o.number(0xFF, v);
			r.mg_af = (uint8_t)v;
		} else if (k == "config" || k == "flags") {
			ok = o.number(0xFFFFFFFFu, k == "config" ? r.mg_config : r.mg_flags);
		} else {
			err = "unknown word '" + k + "' for mesh-group";
			return false;
		}
		if (!ok)
			return false;
	}
	return true;
}

// "a,b,c" as numbers; false on a bad one or more than max of them.
bool parse_list(const std::string &s, size_t max, std::vector<uint32_t> &out)
{
	out.clear();
	for (size_t at = 0; at <= s.size();) {
		size_t comma = s.find(',', at);
		uint32_t v = 0;
		if (!parse_u32(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at), 0xFFFFFFFFu, v))
			return false;
		out.push_back(v);
		at = comma == std::string::npos ? s.size() + 1 : comma + 1;
	}
	return out.size() <= max;
}

// bridge-domain OP [NAME] table N [config NAME] [index N] [vlan OUTER[,INNER]] [cfg-flags N] [max-macs N]
//   [hold N] [isid N] [service N] [seq N] [items-only] [filters A,...] [item NAME:VALUE[:MASK]]
bool parse_bridge_domain(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_BD;
	if (!lookup(ALL_OPS, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	r.nh_index = 0x8000;
	r.table = 0xFFFF;
	static const char *const keys[] = { "table", "config", "index", "vlan", "cfg-flags", "max-macs", "hold", "isid",
		"service", "seq", "items-only", "filters", "item", "flags" };
	size_t i = 2;
	if (i < w.size() && std::find(std::begin(keys), std::end(keys), w[i]) == std::end(keys)) {
		r.bd_name = w[i++];
		if (r.bd_name.size() > 200) {
			err = "bad bridge-domain name '" + r.bd_name + "'";
			return false;
		}
	}
	options o{ w, i, err };
	while (o.more()) {
		const std::string &k = w[o.i];
		uint32_t v = 0;
		bool ok = true;
		std::string s;
		if (k == "index") {
			ok = o.number(0xFFFF, r.nh_index);
		} else if (k == "table" || k == "seq") {
			ok = o.number(0xFFFF, v);
			(k == "table" ? r.table : r.bd_seq) = (uint16_t)v;
		} else if (k == "config") {
			ok = o.value(r.bd_config);
			r.bd_config_set = true;
		} else if (k == "vlan") {
			uint16_t t[2] = { 4095, 4095 };
			int n = 0;
			ok = o.pair(0xFFFF, t, n);
			r.bd_outer = t[0];
			r.bd_inner = n > 1 ? t[1] : 4095;
		} else if (k == "items-only") {
			r.bd_flags |= 1;
			o.i++;
		} else if (k == "filters") {
			ok = o.value(s) && parse_list(s, 7, r.bd_filters);
			if (!ok && err.empty())
				err = "bad filters '" + s + "'";
		} else if (k == "item") {
			ok = o.value(s);
			size_t c1 = s.find(':'), c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
			std::string name = s.substr(0, c1);
			uint32_t type = 0, val = 0, mask = 0;
			bool known = false;
			for (const bd_item_name &n : BD_ITEMS)
				if (name == n.name) {
					type = n.type;
					known = true;
				}
			ok = ok && c1 != std::string::npos && (known || parse_u32(name, 0xFFFFFFFFu, type)) &&
			    parse_u32(s.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1), 0xFFFFFFFFu, val) &&
			    (c2 == std::string::npos || parse_u32(s.substr(c2 + 1), 0xFFFF, mask));
			if (!ok && err.empty())
				err = "bad item '" + s + "'";
			r.bd_items.push_back({ type, val, mask });
		} else if (k == "cfg-flags" || k == "max-macs" || k == "hold" || k == "isid" || k == "service" ||
		    k == "flags") {
			ok = o.number(0xFFFFFFFFu, k == "cfg-flags" ? r.bd_cfg : k == "max-macs" ? r.bd_max
				: k == "hold"                                                ? r.bd_hold
				: k == "isid"                                                ? r.bd_isid
				: k == "service"                                             ? r.bd_service
											     : r.bd_flags);
		} else {
			err = "unknown word '" + k + "' for bridge-domain";
			return false;
		}
		if (!ok)
			return false;
	}
	return true;
}

// fabric-group add|change|delete|get|get-next index N [devices A,B,...] [flags N]
bool parse_fabric_group(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_FMGRP;
	if (!lookup(ALL_OPS, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	options o{ w, 2, err };
	while (o.more()) {
		const std::string &k = w[o.i];
		bool ok;
		std::string s;
		if (k == "index") {
			ok = o.number(0xFFFF, r.nh_index);
		} else if (k == "flags") {
			ok = o.number(0xFFFFFFFFu, r.fm_flags);
		} else if (k == "devices") {
			ok = o.value(s) && parse_list(s, 0x7FFF, r.fm_devices);
			for (uint32_t d : r.fm_devices)
				ok = ok && d <= 0xFFFF;
			if (!ok && err.empty())
				err = "bad devices '" + s + "'";
		} else {
			err = "unknown word '" + k + "' for fabric-group";
			return false;
		}
		if (!ok)
			return false;
	}
	return true;
}

// card add|change|delete|get|get-next index N [type N] [flags N] [req-flags N]
//   [state N] [options N] [mode N] [new-mode N] [svc-flag] [ms-options LIST]
bool parse_card(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_PIC;
	if (!lookup(ALL_OPS, w[1], r.op) || r.op > RTM_GETNEXT) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	options o{ w, 2, err };
	while (o.more()) {
		const std::string &k = w[o.i];
		bool ok;
		uint32_t v = 0;
		if (k == "index") {
			ok = o.number(0xFFFF, r.nh_index);
		} else if (k == "type" || k == "flags") {
			ok = o.number(0xFFFF, k == "type" ? r.card_type : r.card_flags);
		} else if (k == "req-flags") {
			ok = o.number(0xFFFFFFFFu, r.card_req_flags);
		} else if (k == "state" || k == "options" || k == "new-mode") {
			ok = o.number(0xFF, v);
			(k == "state" ? r.card_state : k == "options" ? r.card_options : r.card_new_mode) = (int)v;
		} else if (k == "mode") {
			ok = o.number(0xFF, r.card_mode);
		} else if (k == "svc-flag") {
			r.card_svc_flag = true;
			o.i++;
			ok = true;
		} else if (k == "ms-options") {
			std::vector<uint32_t> vals;
			std::string text;
			ok = o.value(text) && parse_list(text, 13, vals);
			// two bytes, five 16-bit words, six bytes
			for (size_t i = 0; ok && i < vals.size(); i++)
				ok = vals[i] <= ((i >= 2 && i < 7) ? 0xFFFFu : 0xFFu);
			if (ok && vals.size() != 13)
				ok = false;
			if (!ok)
				err = "ms-options takes 13 numbers: two bytes, five 16-bit words and six bytes";
			r.card_ms_options = vals;
		} else {
			err = "unknown word '" + k + "' for card";
			return false;
		}
		if (!ok)
			return false;
	}
	return true;
}

// analyzer OP [NAME] [index N] [mask M] [ingress U,...] [egress U,...] [output-nh N]
//   [output-ifl N] [output-vlan N] [vlans1 V,...] [vlans2 V,...] [flags N] [value16 N]
//   [value8 N] [value120 N]
bool parse_analyzer(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_ANALYZER;
	if (!lookup(ALL_OPS, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	struct word {
		const char *k;
		uint32_t max;
		uint32_t *v;
	};
	const word numbers[] = { { "index", 0xFFFF, &r.nh_index }, { "mask", 0xFFF, &r.ana_change },
		{ "flags", 0xFFFFFFFFu, &r.ana_flags }, { "value16", 0xFFFF, &r.ana_v16 }, { "value8", 0xFF, &r.ana_v8 },
		{ "value120", 0xFFFFFFFFu, &r.ana_v120 }, { "output-nh", 0xFFFFFFFFu, &r.ana_out_nh },
		{ "output-ifl", 0xFFFFFFFFu, &r.ana_out_ifl }, { "output-vlan", 0xFFFF, &r.ana_out_vlan } };
	const struct {
		const char *k;
		size_t max;
		std::vector<uint32_t> *v;
		uint32_t each;
	} lists[] = { { "ingress", 512, &r.ana_ingress, 0xFFFFFFFFu }, { "egress", 512, &r.ana_egress, 0xFFFFFFFFu },
		{ "vlans1", 1024, &r.ana_vlans1, 0xFFFF }, { "vlans2", 1024, &r.ana_vlans2, 0xFFFF } };
	size_t i = 2;
	auto known = [&](const std::string &k) {
		for (const word &n : numbers)
			if (k == n.k)
				return true;
		for (const auto &l : lists)
			if (k == l.k)
				return true;
		return false;
	};
	if (i < w.size() && !known(w[i])) {
		r.ana_name = w[i++];
		if (r.ana_name.size() > 128) {
			err = "bad analyzer name '" + r.ana_name + "'";
			return false;
		}
	}
	options o{ w, i, err };
	while (o.more()) {
		const std::string &k = w[o.i];
		bool ok = false, found = false;
		for (const word &n : numbers)
			if (k == n.k) {
				ok = o.number(n.max, *n.v);
				found = true;
			}
		for (const auto &l : lists)
			if (k == l.k) {
				std::string s;
				ok = o.value(s) && parse_list(s, l.max, *l.v);
				for (uint32_t x : *l.v)
					ok = ok && x <= l.each;
				if (!ok && err.empty())
					err = "bad " + k + " '" + s + "'";
				found = true;
			}
		if (!found) {
			err = "unknown word '" + k + "' for analyzer";
			return false;
		}
		if (!ok)
			return false;
	}
	return true;
}

// binding OP ifl N bd N [kind if|nh|isid|N] [isid N] [vlan N] [max-learn N] [stp N] [seq N]
//   [pbn-bd N] [bda MAC] [param-c N] [flags V] [flag-mask M] [clear MASK] [generation N]
bool parse_binding(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r.type = RTS_TYPE_IFBD;
	if (!lookup(ALL_OPS, w[1], r.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	static const named kinds[] = { { "if", 1 }, { "nh", 2 }, { "isid", 3 } };
	options o{ w, 2, err };
	while (o.more()) {
		const std::string &k = w[o.i];
		uint32_t v = 0;
		bool ok = true;
		if (k == "ifl") {
			ok = o.number(0xFFFFFFFFu, r.ifl_index);
		} else if (k == "bd" || k == "vlan" || k == "clear" || k == "pbn-bd" || k == "stp" || k == "seq") {
			ok = o.number(0xFFFF, v);
			uint16_t &f = k == "bd" ? r.bind_bd : k == "vlan" ? r.bind_vlan : k == "clear" ? r.bind_clear
			    : k == "pbn-bd"                                                            ? r.bind_pbn
			    : k == "stp"                                                               ? r.bind_stp
											               : r.bind_seq;
			f = (uint16_t)v;
			r.bind_set |= k == "pbn-bd" ? 0x0100 : k == "stp" ? 0x0004 : k == "seq" ? 0x0008 : 0;
		} else if (k == "kind") {
			std::string s;
			ok = o.value(s);
			if (ok && !lookup(kinds, s, r.bind_kind)) {
				ok = parse_u32(s, 0xFF, v);
				r.bind_kind = (uint8_t)v;
				if (!ok)
					err = "bad kind '" + s + "'";
			}
		} else if (k == "max-learn" || k == "param-c") {
			ok = o.number(0xFFFFFFFFu, k == "max-learn" ? r.bind_max_learn : r.bind_param_c);
			r.bind_set |= k == "max-learn" ? 0x0001 : 0x0080;
		} else if (k == "isid" || k == "flags" || k == "flag-mask" || k == "generation") {
			ok = o.number(0xFFFFFFFFu, k == "isid" ? r.bind_isid : k == "flags" ? r.bind_fvalues
				: k == "flag-mask"                                       ? r.bind_fmask
										         : r.bind_gen);
		} else if (k == "bda") {
			std::string s;
			ok = o.value(s) && parse_mac(s, r.bind_bda);
			if (!ok && err.empty())
				err = "bad bda '" + s + "'";
			r.bind_set |= 0x0040;
		} else {
			err = "unknown word '" + k + "' for binding";
			return false;
		}
		if (!ok)
			return false;
	}
	return true;
}

} // namespace

bool rts_parse_request(const std::vector<std::string> &w, rts_request &r, std::string &err)
{
	r = rts_request();
	if (w.size() >= 2 && w[0] == "notify")
		return parse_notify(w, r, err);
	if (w.size() >= 2 && w[0] == "nametable")
		return parse_nametable(w, r, err);
	if (w.size() >= 2 && w[0] == "gencfg")
		return parse_gencfg(w, r, err);
	if (w.size() >= 2 && w[0] == "stp")
		return parse_stp(w, r, err);
	if (w.size() >= 2 && w[0] == "vlan")
		return parse_vlan(w, r, err);
	if (w.size() >= 2 && w[0] == "destination")
		return parse_destination(w, r, err);
	if (w.size() >= 2 && w[0] == "path")
		return parse_path(w, r, err);
	if (w.size() >= 2 && w[0] == "circuit")
		return parse_circuit(w, r, err);
	if (w.size() >= 2 && w[0] == "table")
		return parse_table(w, r, err);
	if (w.size() >= 2 && w[0] == "mesh-group")
		return parse_mesh_group(w, r, err);
	if (w.size() >= 2 && w[0] == "binding")
		return parse_binding(w, r, err);
	if (w.size() >= 2 && w[0] == "bridge-domain")
		return parse_bridge_domain(w, r, err);
	if (w.size() >= 2 && w[0] == "fabric-group")
		return parse_fabric_group(w, r, err);
	if (w.size() >= 2 && w[0] == "analyzer")
		return parse_analyzer(w, r, err);
	if (w.size() >= 2 && w[0] == "card")
		return parse_card(w, r, err);
	if (w.size() < 2) {
		err = w.empty() ? "no command" : "'" + w[0] + "' needs an operation";
		return false;
	}
	const type_info *t = type_by_word(w[0]);
	if (t == nullptr) {
		err = "unknown command '" + w[0] + "'";
		return false;
	}
	r.type = t->type;
	static const char *const ops[] = { "add", "change", "delete", "get" };
	for (uint8_t i = 0; i < 4; i++)
		if (w[1] == ops[i])
			r.op = (uint8_t)(i + 1);
	// A next-hop add or change that answers with the next hop it made.
	if ((r.type == RTS_TYPE_RNH || r.type == RTS_TYPE_NHC) && (w[1] == "add-and-get" || w[1] == "change-and-get"))
		r.op = w[1] == "add-and-get" ? RTM_ADDGET : RTM_CHANGEGET;
	if (r.op == 0) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}

	// Positional words: what names the object.
	size_t npos = 0;
	switch (r.type) {
	case RTS_TYPE_IFD: npos = 1; break;
	case RTS_TYPE_IFL: npos = 2; break;
	case RTS_TYPE_IFF: npos = 3; break;
	case RTS_TYPE_IFA: npos = 4; break;
	case RTS_TYPE_RT: npos = 1; break;
	default: break;
	}
	if (w.size() < 2 + npos) {
		err = std::string(t->word) + " " + w[1] + " needs " + std::to_string(npos) + " operand" +
		    (npos > 1 ? "s" : "");
		return false;
	}
	const std::string *p = &w[2];
	if (r.type == RTS_TYPE_IFD || r.type == RTS_TYPE_IFL || r.type == RTS_TYPE_IFF || r.type == RTS_TYPE_IFA) {
		r.device = p[0];
		// What the kernel takes: at most 59 characters and the zero (60
		// are let through for a name sent without its zero).
		if (r.device.empty() || r.device.size() > 60 || r.device.find('\0') != std::string::npos) {
			err = "bad device name '" + r.device + "'";
			return false;
		}
	}
	if (npos >= 2 && !parse_u32(p[1], 0xFFFFFFFFu, r.unit)) {
		err = "bad unit '" + p[1] + "'";
		return false;
	}
	if (npos >= 3 && !parse_family(p[2], r.af)) {
		err = "bad family '" + p[2] + "'";
		return false;
	}
	if (r.type == RTS_TYPE_IFA && r.af == SYS_AF_TNP) {
		// A chassis-transport address is one number, a /32 with no subnet.
		std::string t = p[3];
		size_t slash = t.find('/');
		uint32_t v = 0;
		if ((slash != std::string::npos && t.substr(slash + 1) != "32") ||
		    !parse_u32(t.substr(0, slash), 0xFFFFFFFFu, v) || v == 0) {
			err = "bad address '" + p[3] + "'";
			return false;
		}
		r.local.af = SYS_AF_TNP;
		for (int b = 0; b < 4; b++)
			r.local.bytes[b] = (uint8_t)(v >> (24 - 8 * b));
		r.local.plen = 32;
		r.local.set = true;
	} else if (r.type == RTS_TYPE_IFA) {
		if (!rts_parse_addr(p[3], true, r.local) || (r.af != r.local.af)) {
			err = "bad address '" + p[3] + "'";
			return false;
		}
		// The unit's own address; the subnet it is on is the destination.
		r.dest = network_of(r.local);
		r.local.plen = (uint16_t)(addr_size(r.af) * 8);
	}
	if (r.type == RTS_TYPE_RT) {
		if (!rts_parse_addr(p[0], true, r.dest) && !parse_key(p[0], r.dest)) {
			err = "bad prefix '" + p[0] + "'";
			return false;
		}
		r.dest = network_of(r.dest);
		r.af = r.dest.af;
	}

	options o{ w, 2 + npos, err };
	while (o.more()) {
		const std::string &k = w[o.i];
		uint32_t v = 0;
		std::string s;
		bool ok;
		if (k == "index" && r.type != RTS_TYPE_RT) {
			ok = o.number(r.type == RTS_TYPE_IFD ? 0xFFFFu : 0xFFFFFFFFu, v);
			if (r.type == RTS_TYPE_IFD)
				r.devidx = v;
			else if (r.type == RTS_TYPE_RNH || r.type == RTS_TYPE_NHC)
				r.nh_index = v;
			else
				r.ifl_index = v;
		} else if (k == "flags" && r.type == RTS_TYPE_IFL) {
			ok = o.number(0xFFFFFFFFu, r.flags);
		} else if (k == "vlan" && r.type == RTS_TYPE_IFL) {
			int n = 0;
			ok = o.pair(0xFFFF, r.vids, n);
			r.vlan_set = true;
			if (!r.tag_count_set)
				r.tag_count = (uint16_t)n;
		} else if (k == "tpid" && r.type == RTS_TYPE_IFL) {
			int n = 0;
			ok = o.pair(0xFFFF, r.tpids, n);
			r.vlan_set = true;
		} else if (k == "native" && r.type == RTS_TYPE_IFL) {
			ok = o.number(0xFFFF, v);
			r.native_vid = (uint16_t)v;
			r.vlan_set = true;
		} else if (k == "tags" && r.type == RTS_TYPE_IFL) {
			ok = o.number(0xFFFF, v);
			r.tag_count = (uint16_t)v;
			r.tag_count_set = true;
			r.vlan_set = true;
		} else if (k == "dlci" && (r.type == RTS_TYPE_IFL || r.type == RTS_TYPE_RT)) {
			ok = o.value(s) && parse_hex(s, r.dlci) && r.dlci.size() >= 1 && r.dlci.size() <= 8;
			if (!ok && err.empty())
				err = "bad dlci '" + s + "' (the address bytes in hex)";
		} else if (k == "vpci" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s);
			size_t dot = s.find('.');
			uint32_t vpi = 0, vci = 0;
			ok = ok && dot != std::string::npos && parse_u32(s.substr(0, dot), 0xFFF, vpi) &&
			    parse_u32(s.substr(dot + 1), 0xFFFF, vci);
			if (ok) {
				const uint32_t w = vpi << 16 | vci;
				std::vector<uint8_t> v = { (uint8_t)(w >> 24), (uint8_t)(w >> 16), (uint8_t)(w >> 8), (uint8_t)w };
				if (r.atm_addr.size() < 4)
					r.atm_addr.resize(4);
				std::copy(v.begin(), v.end(), r.atm_addr.begin());
			} else if (err.empty()) {
				err = "bad vpci '" + s + "' (VPI.VCI)";
			}
		} else if (k == "vc-info" && r.type == RTS_TYPE_IFL) {
			std::vector<uint8_t> v;
			ok = o.value(s) && parse_hex(s, v) && v.size() <= 200;
			if (ok) {
				r.atm_addr.resize(4);
				r.atm_addr.insert(r.atm_addr.end(), v.begin(), v.end());
			} else if (err.empty()) {
				err = "bad vc-info '" + s + "' (the information bytes in hex)";
			}
		} else if (k == "tunnel" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && parse_gre_tunnel(s, r.tunnel);
			if (!ok && err.empty())
				err = "bad tunnel '" + s + "' (SRC,DST[,csum][,key=K][,seq=N][,ttl=N][,df][,tables=S/D] or SRC,DST,ipip[,ttl=N][,df][,tables=S/D])";
		} else if (k == "udp-tunnel" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && parse_udp_tunnel(s, r.tunnel);
			if (!ok && err.empty())
				err = "bad udp-tunnel '" + s + "' (SRC,DST[,dport=N][,sport=N][,amt=T][,proto=P][,ttl=N][,vhl=N][,tables=S/D])";
		} else if (k == "pim-tunnel" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && parse_pim_tunnel(s, r.tunnel);
			if (!ok && err.empty())
				err = "bad pim-tunnel '" + s + "' (SRC,DST[,v1][,flags=F][,pimlen=N][,keylen=N][,proto=P][,ttl=N][,vhl=N][,df][,table=T])";
		} else if (k == "unit-params" && r.type == RTS_TYPE_IFL) {
			// MTU[,decap|,nodecap]
			ok = o.value(s);
			std::vector<std::string> ps = ok ? comma_parts(s) : std::vector<std::string>();
			ok = ok && parse_u32(ps[0], 0xFFFFFFFFu, r.unit_mtu) && ps.size() <= 2;
			if (ok && ps.size() == 2) {
				ok = ps[1] == "decap" || ps[1] == "nodecap";
				r.unit_opts = (uint16_t)(0x8000 | (ps[1] == "decap" ? 1 : 0));
			}
			r.unit_params_set = ok;
			if (!ok && err.empty())
				err = "bad unit-params '" + s + "' (MTU[,decap|,nodecap])";
		} else if (k == "tunnel-addr" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && parse_hex(s, r.tunnel) && !r.tunnel.empty() && r.tunnel.size() <= 255;
			if (!ok && err.empty())
				err = "bad tunnel-addr '" + s + "' (the address bytes in hex, its length first)";
		} else if (k == "atm-addr" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && parse_hex(s, r.atm_addr) && r.atm_addr.size() <= 220;
			if (!ok && err.empty())
				err = "bad atm-addr '" + s + "' (the address bytes in hex)";
		} else if (k == "encaps" && r.type == RTS_TYPE_IFL) {
			ok = o.number(0xFF, v);
			r.unit_encaps = (uint8_t)v;
			r.unit_encaps_set = true;
		} else if (k == "aci-vlan" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && s.size() < sizeof(if_aci_vlan_options_rec::dynamic_profile);
			r.aci_vlan = s;
			r.aci_vlan_set = true;
			if (!ok && err.empty())
				err = "bad aci-vlan '" + s + "' (a profile name of at most 64 bytes)";
		} else if (k == "advisory" && r.type == RTS_TYPE_IFL) {
			// "UP/DOWN", as a unit message shows it.
			ok = o.value(s);
			size_t slash = s.find('/');
			uint32_t up = 0, down = 0;
			ok = ok && slash != std::string::npos && parse_u32(s.substr(0, slash), 0xFFFFFFFF, up) &&
			    parse_u32(s.substr(slash + 1), 0xFFFFFFFF, down);
			if (!ok && err.empty())
				err = "bad advisory '" + s + "' (UP/DOWN)";
			r.advisory_up = up;
			r.advisory_down = down;
			r.advisory_set = true;
		} else if (k == "ae-links" && r.type == RTS_TYPE_IFL) {
			// "DEV.UNIT[@WEIGHT],...", or "none" for an empty list.
			ok = o.value(s);
			r.ae_links.clear();
			r.ae_links_set = true;
			for (size_t pos = 0; ok && s != "none" && pos <= s.size();) {
				size_t comma = s.find(',', pos);
				std::string w = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
				size_t at = w.find('@');
				std::string link = w.substr(0, at);
				size_t dot = link.rfind('.');
				uint32_t unit = 0, weight = 0xffff;
				ok = dot != std::string::npos && dot > 0 && dot < 60 &&
				    parse_u32(link.substr(dot + 1), 0xFFFFFFFF, unit) &&
				    (at == std::string::npos || parse_u32(w.substr(at + 1), 0xFFFF, weight)) &&
				    r.ae_links.size() < 64;
				if (ok)
					r.ae_links.push_back({ link.substr(0, dot), unit, (uint16_t)weight });
				if (comma == std::string::npos)
					break;
				pos = comma + 1;
			}
			if (!ok && err.empty())
				err = "bad ae-links '" + s + "' (DEV.UNIT[@WEIGHT],... of at most 64, or none)";
		} else if (k == "down-reason" && r.type == RTS_TYPE_IFL) {
			ok = o.number(0xFFFF, v);
			r.down_reason = (uint16_t)v;
			r.down_reason_set = true;
		} else if (k == "tlv" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && parse_unit_tlv(s, r.tlvs);
			if (!ok && err.empty())
				err = "bad tlv '" + s + "' (TYPE:HEXBYTES)";
		} else if (k == "media" && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFF, v);
			r.media = true;
			r.media_type = (uint8_t)v;
		} else if (k == "lladdr" && r.type == RTS_TYPE_IFD) {
			ok = o.value(s);
			if (ok && parse_mac(s, r.lladdr)) {
				r.lladdr_set = true;
				r.media = true;   // the address travels with the media record
			} else if (ok) {
				err = "bad lladdr '" + s + "'";
				ok = false;
			}
		} else if (k == "uplink" && r.type == RTS_TYPE_IFD) {
			// OWNER,VALUE: 1 when this system owns the device.
			ok = o.value(s) && parse_u32_fields(s, { { 1, &r.uplink_owner }, { 0xFFFF, &r.uplink_value } });
			if (!ok && err.empty())
				err = "bad uplink '" + s + "' (OWNER,VALUE)";
			r.uplink_set = true;
		} else if (k == "uplink-peer" && r.type == RTS_TYPE_IFL) {
			// DEVICE.UNIT: the peer unit through which the owner is reached.
			ok = o.value(s);
			size_t dot = s.rfind('.');
			ok = ok && dot != std::string::npos && dot != 0 && parse_u32(s.substr(dot + 1), 0xFFFFFFFFu, r.uplink_peer_unit);
			if (ok)
				r.uplink_peer = s.substr(0, dot);
			else if (err.empty())
				err = "bad uplink-peer '" + s + "' (DEVICE.UNIT)";
			r.uplink_params_set = true;
		} else if (k == "uplink-token" && r.type == RTS_TYPE_IFL) {
			// VALID,NH,ENGINE: the transmit token the device's owner gave.
			ok = o.value(s) && parse_u32_fields(s, { { 0xFF, &r.uplink_token_valid }, { 0xFFFFFFFFu, &r.uplink_token_nh },
			                                        { 0xFFFF, &r.uplink_token_pfe } });
			if (!ok && err.empty())
				err = "bad uplink-token '" + s + "' (VALID,NH,ENGINE)";
			r.uplink_token_set = true;
		} else if (k == "uplink-status" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && parse_u32(s, 0xFFFFFFFFu, r.uplink_status);
			if (!ok && err.empty())
				err = "bad uplink-status '" + s + "'";
			r.uplink_status_set = true;
		} else if (k == "lt-peer" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && parse_u32(s, 0xFFFFFFFFu, r.lt_peer);
			if (!ok && err.empty())
				err = "bad lt-peer '" + s + "'";
			r.lt_peer_set = true;
		} else if (k == "uplink-servno" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && parse_u32(s, 0xFFFFFFFFu, r.uplink_servno);
			if (!ok && err.empty())
				err = "bad uplink-servno '" + s + "'";
			r.uplink_servno_set = true;
		} else if (k == "uplink-owner" && r.type == RTS_TYPE_IFL) {
			ok = o.value(s) && s.size() < 60;
			r.uplink_owner_name = s;
			r.uplink_params_set = true;
			if (!ok && err.empty())
				err = "bad uplink-owner '" + s + "' (a name of at most 59 bytes)";
		} else if (k == "safilter" && r.type == RTS_TYPE_IFD) {
			// MAC,MAC,... or +N: N addresses from 00:00:5e:00:53:00 on.
			ok = o.value(s);
			r.safilter_set = true;
			if (ok && s.size() > 1 && s[0] == '+') {
				uint32_t n = 0;
				ok = parse_u32(s.substr(1), 256, n);
				for (uint32_t i = 0; ok && i < n; i++)
					r.safilter.push_back({ 0x00, 0x00, 0x5e, 0x00, 0x53, (uint8_t)i });
			} else {
				for (size_t at = 0; ok && at < s.size();) {
					size_t comma = s.find(',', at);
					std::string one = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
					unsigned b[6];
					char tail;
					ok = sscanf(one.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) ==
					    6;
					std::vector<uint8_t> mac(6);
					for (int i = 0; ok && i < 6; i++) {
						ok = b[i] <= 0xff;
						mac[i] = (uint8_t)b[i];
					}
					if (ok)
						r.safilter.push_back(mac);
					at = comma == std::string::npos ? s.size() : comma + 1;
				}
			}
			if (!ok)
				err = "bad safilter '" + s + "'";
		} else if (k == "container-mode" && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFF, v);
			r.container_mode = (int)v;
		} else if (k == "name-unterminated" && r.type == RTS_TYPE_IFD) {
			o.i++;
			r.name_unterminated = true;
			ok = true;
		} else if (k == "item-type" && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFFFFFFFFu, r.item_type);
		} else if (k == "encaps" && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFF, v);
			r.media = true;
			r.encaps = (uint8_t)v;
		} else if (k == "link" && r.type == RTS_TYPE_IFD) {
			ok = o.value(s);
			if (ok && s != "up" && s != "down") {
				err = "bad link '" + s + "'";
				ok = false;
			}
			r.media = true;
			r.link = s == "up";
		} else if (k == "porttype" && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFFFF, v);
			r.porttype = (uint16_t)v;
			r.media = true;
		} else if (k == "dev-flags" && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFFFFFFFFu, r.dev_flags);
		} else if (k == "linkflags" && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFFFF, v);
			r.linkflags = (uint16_t)v;
			r.media = true;
		} else if ((k == "speed" || k == "min-bandwidth") && r.type == RTS_TYPE_IFD) {
			std::string sv;
			ok = o.value(sv);
			char *end = nullptr;
			(k == "speed" ? r.speed : r.min_bandwidth) = ok ? strtoull(sv.c_str(), &end, 0) : 0;
			if (ok && (end == sv.c_str() || *end != 0)) {
				err = "bad " + k + " '" + sv + "'";
				ok = false;
			}
			r.media = true;
		} else if ((k == "min-links" || k == "card-assoc") && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFF, v);
			(k == "min-links" ? r.min_links : r.card_assoc) = (uint8_t)v;
			r.media = true;
		} else if (k == "lp-options" && r.type == RTS_TYPE_IFD) {
			ok = o.value(s);
			size_t comma = s.find(',');
			r.lp_set = ok;
			r.lp_protect = (uint8_t)atoi(s.substr(0, comma).c_str());
			r.lp_subgroup = comma == std::string::npos ? "" : s.substr(comma + 1);
			if (ok && r.lp_subgroup.size() > 64) {
				err = "bad lp-options '" + s + "' (PROTECT[,SUBGROUP] of at most 64 characters)";
				ok = false;
			}
		} else if ((k == "hold-up" || k == "hold-down") && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFFFFFFFFu, k == "hold-up" ? r.hold_up : r.hold_down);
			r.media = true;
		} else if (k == "queues" && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFFFF, v);
			r.queues = (uint16_t)v;
			r.media = true;
		} else if ((k == "fpc" || k == "pic") && r.type == RTS_TYPE_IFD) {
			ok = o.number(0xFF, v);
			(k == "fpc" ? r.fpc_slot : r.pic_slot) = (uint8_t)v;
			r.media = true;
		} else if (k == "bundle" && r.type == RTS_TYPE_IFF) {
			ok = o.value(r.bundle);
			if (ok && (r.bundle.empty() || r.bundle.size() > 18)) {
				err = "bad bundle '" + r.bundle + "' (at most 18 characters)";
				ok = false;
			}
		} else if (k == "donor" && r.type == RTS_TYPE_IFF) {
			ok = o.number(0xFFFFFFFFu, r.donor);
		} else if (k == "donor-addr" && r.type == RTS_TYPE_IFF) {
			ok = o.address(true, r.donor_addr);
		} else if (k == "item" && r.type == RTS_TYPE_IFF) {
			std::string sv;
			ok = o.value(sv);
			size_t eq = sv.find('=');
			uint32_t t = 0, iv = 0;
			if (ok && (eq == std::string::npos || !parse_u32(sv.substr(0, eq), 0xFFFFFF, t) ||
			    !parse_u32(sv.substr(eq + 1), 0xFFFFFFFFu, iv))) {
				err = "bad item '" + sv + "' (TYPE=VALUE)";
				ok = false;
			}
			if (ok)
				r.fam_items.emplace_back(t, iv);
		} else if (k == "esw" && r.type == RTS_TYPE_IFF) {
			// SELECTOR:WORD0[:WORD1],... (selector 0: the TPID in the
			// first word's low half; 1: the flag words, bit 0 learning off)
			std::string sv;
			ok = o.value(sv);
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
			if (!ok)
				err = "bad esw '" + sv + "' (SELECTOR:WORD0[:WORD1],...)";
		} else if (k == "pw" && r.type == RTS_TYPE_IFF) {
			std::string sv;
			ok = o.value(sv);
			std::array<uint32_t, 8> e{};
			size_t pos = 0;
			for (size_t f = 0; ok && f < e.size(); f++) {
				size_t end = f + 1 < e.size() ? sv.find(',', pos) : sv.size();
				if (end == std::string::npos) {
					ok = false;
					break;
				}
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
			if (!ok)
				err = "bad pw '" + sv + "' (IFL,VC,REMOTE,LOCAL,LA,PA,OPER,ACTION)";
			else
				r.pw_entries.push_back(e);
		} else if (k == "filter-apply" && (r.type == RTS_TYPE_IFD || r.type == RTS_TYPE_IFL)) {
			// KIND:INDEX,... in order, or none.
			ok = o.value(s);
			r.filter_apply_set = true;
			for (size_t pos = 0; ok && s != "none" && pos <= s.size();) {
				size_t end = s.find(',', pos);
				if (end == std::string::npos)
					end = s.size();
				std::string part = s.substr(pos, end - pos);
				size_t c = part.find(':');
				uint32_t kind = 0, index = 0;
				ok = c != std::string::npos && parse_u32(part.substr(0, c), 0xFF, kind) &&
				    parse_u32(part.substr(c + 1), 0xFFFFFFFFu, index);
				if (ok)
					r.filter_apply.emplace_back(kind, index);
				pos = end + 1;
			}
			if (!ok && err.empty())
				err = "bad filter-apply '" + s + "' (KIND:INDEX,... or none)";
		} else if (k == "storm" && r.type == RTS_TYPE_IFL) {
			// BROADCAST,UNKNOWN-UNICAST,FLAGS
			ok = o.value(s) && parse_u32_fields(s, { { 0xFFFFFFFFu, &r.storm_br }, { 0xFFFFFFFFu, &r.storm_unk },
			                                        { 0xFF, &r.storm_flags } });
			if (!ok && err.empty())
				err = "bad storm '" + s + "' (BROADCAST,UNKNOWN,FLAGS)";
			r.storm_set = true;
		} else if (k == "pointchange" && (r.type == RTS_TYPE_IFF || r.type == RTS_TYPE_IFD || r.type == RTS_TYPE_IFL)) {
			r.pointchange = true;
			ok = true;
			o.i++;
		} else if (k == "arp-any" && r.type == RTS_TYPE_IFF) {
			ok = o.number(0xFFFFFFFFu, r.arp_any);
			r.arp_any_set = true;
		} else if (k == "flags" && (r.type == RTS_TYPE_IFF || r.type == RTS_TYPE_IFA)) {
			ok = o.number(r.type == RTS_TYPE_IFA ? 0xFFFFu : 0xFFFFFFFFu, r.flags);
		} else if (k == "vrrp" && r.type == RTS_TYPE_IFA) {
			// STATE,GROUP
			ok = o.value(s) && parse_u32_fields(s, { { 0xFF, &r.vrrp_state }, { 0xFF, &r.vrrp_group } });
			if (!ok && err.empty())
				err = "bad vrrp '" + s + "' (STATE,GROUP)";
			r.vrrp_set = true;
		} else if (k == "collision" && r.type == RTS_TYPE_IFA) {
			ok = o.number(0xFF, r.collision);
			r.collision_set = true;
		} else if (k == "mtu" && (r.type == RTS_TYPE_IFF || r.type == RTS_TYPE_IFD)) {
			ok = o.number(0xFFFFFFFFu, r.mtu);
			if (r.type == RTS_TYPE_IFD)
				r.media = true;
		} else if (k == "table" && (r.type == RTS_TYPE_IFF || r.type == RTS_TYPE_RT || r.type == RTS_TYPE_RNH)) {
			ok = o.number(0xFFFF, v);
			r.table = (uint16_t)v;
		} else if (k == "dest" && r.type == RTS_TYPE_IFA) {
			ok = o.address(true, r.dest);
			r.dest = network_of(r.dest);
		} else if (k == "broadcast" && r.type == RTS_TYPE_IFA) {
			ok = o.address(false, r.bcast);
		} else if ((k == "type" && r.type == RTS_TYPE_RNH) || (k == "nh-type" && r.type == RTS_TYPE_RT)) {
			ok = o.value(s);
			if (ok && !lookup(NH_TYPES, s, r.nh_type)) {
				if (!parse_u32(s, 0xFF, v)) {
					err = "bad next-hop type '" + s + "'";
					ok = false;
				}
				r.nh_type = (uint8_t)v;
			}
			r.nh_type_set = true;
		} else if (k == "members" && (r.type == RTS_TYPE_NHC || r.type == RTS_TYPE_RNH)) {
			// INDEX, or for a next hop INDEX[:WEIGHT[:FLAGS]]
			ok = o.value(s);
			for (size_t at = 0; ok && at <= s.size();) {
				size_t comma = s.find(',', at);
				std::string one = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
				std::string parts[3];
				size_t np = 0;
				for (size_t p = 0; np < 3;) {
					size_t colon = one.find(':', p);
					parts[np++] = one.substr(p, colon == std::string::npos ? std::string::npos : colon - p);
					if (colon == std::string::npos)
						break;
					p = colon + 1;
					if (np == 3 || r.type == RTS_TYPE_NHC)
						ok = false;
				}
				uint32_t w = 0, f = 0;
				ok = ok && parse_u32(parts[0], 0xFFFFFFFFu, v) && (np < 2 || parse_u32(parts[1], 0xFFFF, w)) &&
				    (np < 3 || parse_u32(parts[2], 0xFF, f));
				if (!ok)
					err = "bad member '" + one + "'";
				r.members.push_back(v);
				r.weights.push_back((uint16_t)w);
				r.member_flags.push_back((uint8_t)f);
				at = comma == std::string::npos ? s.size() + 1 : comma + 1;
			}
		} else if (k == "tokens" && r.type == RTS_TYPE_NHC) {
			// FWDNH:TOKEN:MEMBER,...
			ok = o.value(s);
			for (size_t at = 0; ok && at <= s.size();) {
				size_t comma = s.find(',', at);
				std::string one = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
				size_t c1 = one.find(':'), c2 = c1 == std::string::npos ? c1 : one.find(':', c1 + 1);
				std::array<uint32_t, 3> t{};
				ok = c2 != std::string::npos && parse_u32(one.substr(0, c1), 0xFFFFFFFFu, t[0]) &&
				    parse_u32(one.substr(c1 + 1, c2 - c1 - 1), 0xFFFFFFFFu, t[1]) &&
				    parse_u32(one.substr(c2 + 1), 0xFFFFFFFFu, t[2]);
				if (!ok)
					err = "bad token '" + one + "'";
				r.comp_tokens.push_back(t);
				at = comma == std::string::npos ? s.size() + 1 : comma + 1;
			}
		} else if (k == "pfe-list" && r.type == RTS_TYPE_NHC) {
			ok = o.value(s) && parse_hex(s, r.pfe_list) && r.pfe_list.size() <= 0xFFFF;
			if (!ok)
				err = "bad pfe-list '" + s + "'";
		} else if (k == "service-members" && r.type == RTS_TYPE_RNH) {
			// IFL:INDEX,...
			ok = o.value(s) && parse_unit_pairs(s, "service member", r.service_members, err);
		} else if (k == "service-type" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFF, v);
			r.service_type = (uint8_t)v;
		} else if (k == "cookie" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFFFFFFu, r.cookie);
		} else if (k == "name" && r.type == RTS_TYPE_RNH) {
			ok = o.value(r.sample_name);
		} else if (k == "elem-len" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFF, v);
			r.elem_len = (uint16_t)v;
		} else if (k == "ifls" && r.type == RTS_TYPE_RNH) {
			ok = o.value(s);
			for (size_t at = 0; ok && at <= s.size();) {
				size_t comma = s.find(',', at);
				std::string one = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
				ok = parse_u32(one, 0xFFFFFFFFu, v);
				if (!ok)
					err = "bad unit '" + one + "'";
				r.ifls.push_back(v);
				at = comma == std::string::npos ? s.size() + 1 : comma + 1;
			}
		} else if (k == "uflags" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFFFFFFu, r.uflags);
		} else if (k == "fwd-type" && r.type == RTS_TYPE_RNH) {
			ok = o.value(s);
			if (ok && !lookup(NH_TYPES, s, r.fwd_type)) {
				if (!parse_u32(s, 0xFF, v)) {
					err = "bad next-hop type '" + s + "'";
					ok = false;
				}
				r.fwd_type = (uint8_t)v;
			}
		} else if (k == "classes" && r.type == RTS_TYPE_RNH) {
			// CLASS:INDEX[:WEIGHT],...
			ok = o.value(s);
			for (size_t at = 0; ok && at <= s.size();) {
				size_t comma = s.find(',', at);
				std::string one = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
				size_t c1 = one.find(':'), c2 = c1 == std::string::npos ? c1 : one.find(':', c1 + 1);
				rts_request::class_element e = {};
				ok = c1 != std::string::npos && parse_u32(one.substr(0, c1), 0xFFFFFFFFu, e.class_id) &&
				    parse_u32(one.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1), 0xFFFFFFFFu, e.nh) &&
				    (c2 == std::string::npos || parse_u32(one.substr(c2 + 1), 0xFFFF, e.weight));
				if (!ok)
					err = "bad class element '" + one + "'";
				r.classes.push_back(e);
				at = comma == std::string::npos ? s.size() + 1 : comma + 1;
			}
		} else if (k == "mode" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFF, v);
			r.mode = (uint16_t)v;
		} else if (k == "fwd-nexthop" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFFFFFFu, r.fwd_nh);
		} else if (k == "li-value" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFFFFFFu, r.li_value);
		} else if ((k == "limd-src" || k == "limd-dst") && r.type == RTS_TYPE_RNH) {
			ok = o.address(false, k == "limd-src" ? r.limd_src : r.limd_dst);
			r.limd_set = true;
		} else if ((k == "limd-sport" || k == "limd-dport") && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFF, v);
			(k == "limd-sport" ? r.limd_sport : r.limd_dport) = (uint16_t)v;
			r.limd_set = true;
		} else if ((k == "limd-ttl" || k == "limd-flags") && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFF, v);
			(k == "limd-ttl" ? r.limd_ttl : r.limd_flags) = (uint8_t)v;
			r.limd_set = true;
		} else if (k == "kflags" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFFFFFFu, r.kflags);
		} else if ((k == "le-seq" || k == "pip-gen") && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFFFFFFu, v);
			r.nh_items.push_back({k == "le-seq" ? 0x200000bu : 0x2000011u, v});
		} else if (k == "target-table" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFF, v);
			r.nh_items.push_back({0x2000013u, v});
		} else if (k == "pip-index" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFF, v);
			r.nh_items.push_back({0x2000010u, v});
		} else if (k == "le-addr" && r.type == RTS_TYPE_RNH) {
			ok = o.address(false, r.le_addr);
			r.le_set = true;
		} else if ((k == "pfe-id" || k == "agg-ifd" || k == "bd-index") && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFF, v);
			r.nh_items.push_back({k == "pfe-id" ? 0x2000015u : k == "agg-ifd" ? 0x2000016u : 0x2000017u, v});
		} else if (k == "req-flags" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFFFF, v);
			r.rnh_req_flags = (uint16_t)v;
		} else if (k == "nh-flags" && r.type == RTS_TYPE_RNH) {
			ok = o.number(0xFF, v);
			r.nh_flags = (uint8_t)v;
			r.nh_flags_set = true;
		} else if (k == "func" && (r.type == RTS_TYPE_NHC || r.type == RTS_TYPE_RNH)) {
			ok = o.number(0xFFFF, v);
			r.func = (uint16_t)v;
			r.func_set = true;
		} else if (k == "table" && r.type == RTS_TYPE_NHC) {
			ok = o.number(0xFFFF, v);
			r.table = (uint16_t)v;
		} else if (k == "family" && (r.type == RTS_TYPE_RNH || r.type == RTS_TYPE_NHC)) {
			ok = o.value(s);
			if (ok && !parse_family(s, r.af)) {
				err = "bad family '" + s + "'";
				ok = false;
			}
		} else if (k == "ifl" && (r.type == RTS_TYPE_RNH || r.type == RTS_TYPE_NHC)) {
			ok = o.number(0xFFFFFFFFu, r.ifl_index);
		} else if (k == "gateway" && (r.type == RTS_TYPE_RNH || r.type == RTS_TYPE_RT)) {
			ok = o.address(false, r.gateway);
		} else if (k == "ifaddr" && (r.type == RTS_TYPE_RNH || r.type == RTS_TYPE_RT)) {
			ok = o.address(false, r.ifaddr);
		} else if (k == "rewrite" && r.type == RTS_TYPE_RNH) {
			ok = o.value(s);
			if (ok && !parse_hex(s, r.rewrite)) {
				err = "bad rewrite '" + s + "'";
				ok = false;
			}
		} else if (k == "nexthop" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFFFFFFu, r.nh_index);
		} else if (k == "iflist-nh" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFFFFFFu, r.iflist_nh);
		} else if (k == "third-nh" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFFFFFFu, r.third_nh);
		} else if (k == "reexpand" && r.type == RTS_TYPE_RT) {
			// UNIT:NEXTHOP,... (or - for none)
			ok = o.value(s) && (s == "-" || parse_unit_pairs(s, "pair", r.reexpand, err));
			r.reexpand_set = true;
		} else if (k == "ifl" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFFFFFFu, r.ifl_index);
		} else if (k == "nh-flags" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFF, v);
			r.rt_nh_flags = (uint16_t)v;
		} else if (k == "lladdr" && r.type == RTS_TYPE_RT) {
			ok = o.value(s);
			if (ok && parse_mac(s, r.lladdr)) {
				r.lladdr_set = true;
			} else if (ok) {
				err = "bad lladdr '" + s + "'";
				ok = false;
			}
		} else if (k == "rt-flags" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFFFFFFu, r.flags);
		} else if (k == "rt-type" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFF, v);
			r.rt_type = (uint8_t)v;
		} else if (k == "owner" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFFFFFFu, r.rt_owner);
		} else if (k == "cos" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFF, v);
			r.cos_selector = (uint16_t)v;
			r.cos_set = true;
		} else if (k == "labels" && r.type == RTS_TYPE_RT) {
			// OP:LABEL[@TTLACTION],...: the label request of the route's next hop
			ok = o.value(s) && parse_labels(s, r);
			if (!ok)
				err = "bad labels '" + s + "'";
		} else if (k == "label-mtu" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFFFFFFu, r.tag_mtu);
		} else if (k == "cos-index" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFF, v);
			r.cos_index = (uint16_t)v;
			r.cos_set = true;
		} else if (k == "cos-rewrite" && r.type == RTS_TYPE_RT) {
			// KIND,POSITION,CODE; out-of-range kinds and positions go as
			// given, for the kernel to refuse
			std::vector<uint32_t> w;
			ok = o.value(s) && parse_list(s, 3, w) && w.size() == 3 && w[0] <= 0xFFFF && w[1] <= 0xFF &&
			    w[2] <= 0xFF;
			if (ok)
				r.cos_rewrites.push_back({w[0], w[1], w[2]});
			else
				err = "bad cos-rewrite '" + s + "'";
			r.cos_set = true;
		} else if ((k == "data" || k == "data-raw") && r.type == RTS_TYPE_RT) {
			// data TYPE:HEX[:LENGTH] a TLV (LENGTH: what its length word says);
			// data-raw KIND:HEX a raw block of that kind
			ok = o.value(s) && parse_rt_data(s, k == "data-raw", r);
			if (!ok)
				err = "bad " + k + " '" + s + "'";
		} else if (k == "oam-sid" && r.type == RTS_TYPE_RT) {
			ok = o.number(0xFFFFFFFFu, r.oam_sid);
			r.oam_sid_set = true;
		} else if (k == "oam-key" && r.type == RTS_TYPE_RT) {
			ok = o.value(r.oam_key);
			r.oam_key_set = true;
		} else {
			err = "unknown word '" + k + "' for " + t->word;
			return false;
		}
		if (!ok)
			return false;
	}
	// Addresses must be of the family the message names.
	if (r.type == RTS_TYPE_IFA && ((r.dest.set && r.dest.af != r.af) || (r.bcast.set && r.bcast.af != r.af))) {
		err = "addresses of another family than " + name_of(FAMILIES, r.af);
		return false;
	}
	if (r.gateway.set) {
		if (r.af == 0)
			r.af = r.gateway.af;
		// an MPLS route's next hop is an address of the family it leaves by
		const bool mpls_gw = r.af == 37 && (r.gateway.af == SYS_AF_INET || r.gateway.af == SYS_AF_INET6);
		if (r.gateway.af != r.af && !mpls_gw) {
			err = "gateway of another family than " + name_of(FAMILIES, r.af);
			return false;
		}
	}
	if (r.device.size() > 59 && !r.name_unterminated) {
		err = "bad device name '" + r.device + "'";
		return false;
	}
	if (r.type == RTS_TYPE_RT && r.rt_type == 0)
		r.rt_type = 1;   // a daemon's own route
	// A route's next hop is unicast unless told: the kernel then takes the
	// next hop a daemon names by its index, or finds the gateway's.
	if (r.type == RTS_TYPE_RT && !r.nh_type_set)
		r.nh_type = 2;
	return true;
}

// The encoded item of type `from` gets type `to`: the one selector word
// that opens a TLV record's value ([id][length][selector][member]).
bool retype_item(std::vector<uint8_t> &m, uint32_t from, uint32_t to)
{
	size_t found = 0, at = 0;
	for (size_t i = 8; i + 4 <= m.size(); i += 4) {
		uint32_t sel, len;
		memcpy(&sel, &m[i], 4);
		memcpy(&len, &m[i - 4], 4);
		if (sel == from && len >= 4 && i + len <= m.size()) {
			found++;
			at = i;
		}
	}
	if (found != 1)
		return false;
	memcpy(&m[at], &to, 4);
	return true;
}

bool rts_build(const rts_request &r, rts_arena &a, std::vector<uint8_t> &out)
{
	rts_msg_rec env = {};
	env.rts_msg_type = r.type;
	bool ok = true;
	void *member = nullptr;
	switch (r.type) {
	case RTS_TYPE_IFD: {
		auto *m = new_member<ifdev_msg_rec>(r, a, tlv_rtti_sizeof_ifdev_msg_0, &member);
		if (m == nullptr)
			return false;
		m->devidx = (uint16_t)r.devidx;
		m->flags = r.dev_flags;
		m->chg_flags = r.pointchange ? 0x2000 : 0;
		ok = fill_name(r.device, m->name, a);
		if (ok && r.name_unterminated)
			m->name.len--;
		if (ok)
			ok = fill_device_items(r, m->hdr, a);
		// A device is made only with its media record.
		if (ok && (r.media || r.op == RTM_ADD)) {
			auto *md = a.make<ifmedia_rec>();
			ok = md != nullptr;
			if (ok) {
				md->type = r.media_type;
				md->porttype = r.porttype;
				md->cos.v1 = r.queues;
				md->fpc_slot = r.fpc_slot;
				md->pic_slot = r.pic_slot;
				md->link = r.encaps != 0 ? r.encaps : r.link;
				md->mtu = r.mtu;
				md->speed = r.speed;
				md->flags = r.linkflags;
				md->m20 = r.hold_up;
				md->m21 = r.hold_down;
				md->m11 = r.min_links;
				md->m12 = r.min_bandwidth;
				md->m30 = r.card_assoc;
				m->media.ptr.set(md);
				m->media.count = 1;
			}
		}
		if (ok && r.lladdr_set)
			ok = fill_lladdr(r.lladdr, m->lladdr1, a);
		break;
	}
	case RTS_TYPE_IFL: {
		auto *m = new_member<ifl_msg_rec>(r, a, tlv_rtti_sizeof_ifl_msg_0, &member);
		if (m == nullptr)
			return false;
		m->subunit = r.unit;
		m->ifl_index.index = r.ifl_index;
		m->flags = r.flags;
		m->chg_flags = r.pointchange ? 0x10 : 0;
		m->v22 = 255;   // no logical router
		ok = fill_name(r.device, m->devname, a) && (!r.vlan_set || fill_vlan(r, m->lladdr, a)) &&
		    (r.dlci.empty() || fill_dlci(r.dlci, m->lladdr, a)) &&
		    (r.atm_addr.empty() || fill_atm_addr(r.atm_addr, m->lladdr, a)) &&
		    (r.tunnel.empty() || fill_raw_addr(r.tunnel, m->lladdr, a)) && fill_unit_items(r, m->hdr, a);
		if (ok && (r.unit_encaps_set || r.unit_params_set)) {
			// link MTU (0: the device's), link type 0, the encapsulation,
			// the tunnel option word
			auto *lp = static_cast<uint8_t *>(a.alloc(8));
			ok = lp != nullptr && m->linkparams.ptr.set(lp);
			if (ok) {
				memset(lp, 0, 8);
				memcpy(lp, &r.unit_mtu, 4);
				lp[5] = r.unit_encaps;
				memcpy(lp + 6, &r.unit_opts, 2);
				m->linkparams.len = 8;
			}
		}
		break;
	}
	case RTS_TYPE_IFF: {
		auto *m = new_member<iff_msg_rec>(r, a, tlv_rtti_sizeof_iff_msg_0, &member);
		if (m == nullptr)
			return false;
		m->subunit = r.unit;
		m->af = r.af;
		m->mtu = r.mtu;
		m->rtb_idx = r.table;
		m->flags = r.flags;
		m->chg_flags = r.pointchange ? 0x1 : 0;
		ok = fill_name(r.device, m->devname, a) && fill_family_items(r, m->hdr, a);
		if (ok && !r.bundle.empty())
			ok = fill_bundle(r.bundle, m->lladdr, a);
		break;
	}
	case RTS_TYPE_IFA: {
		auto *m = new_member<ifa_msg_rec>(r, a, tlv_rtti_sizeof_ifa_msg_0, &member);
		if (m == nullptr)
			return false;
		m->subunit = r.unit;
		m->af = r.af;
		m->flags = (uint16_t)r.flags;
		ok = fill_name(r.device, m->devname, a) && fill_prefix(r.local, m->local, a) &&
		    fill_prefix(r.dest, m->dst, a) && fill_prefix(r.bcast, m->bcast, a);
		// A generated address's collision count, a VRRP state.
		std::vector<rts_msg_info_rec *> items;
		if (ok && r.collision_set) {
			auto *it = a.make<rts_msg_info_rec>();
			ok = it != nullptr;
			if (ok) {
				it->sel = 0x09000001;
				it->u.ifatlv_col.count = (uint8_t)r.collision;
				items.push_back(it);
			}
		}
		if (ok && r.vrrp_set) {
			auto *it = a.make<rts_msg_info_rec>();
			ok = it != nullptr;
			if (ok) {
				it->sel = 0x0e3;
				it->u.ifvrrptlv_vrrp_state.state = (uint8_t)r.vrrp_state;
				it->u.ifvrrptlv_vrrp_state.group = (uint8_t)r.vrrp_group;
				items.push_back(it);
			}
		}
		if (ok)
			ok = attach_items(items, m->hdr, a);
		break;
	}
	case RTS_TYPE_IFVP: {
		auto *m = new_member<ifvp_msg_rec>(r, a, tlv_rtti_sizeof_ifvp_msg_0, &member);
		if (m == nullptr)
			return false;
		m->vpi = r.vpi;
		m->vp_flags = (uint16_t)r.flags;
		m->query_mode = r.vp_query;
		if (r.vp_sustain != 0) {
			m->shape_len = 24;
			m->shape.sustain = r.vp_sustain;
		}
		if (r.vp_oam) {
			m->oam_len = 4;
			m->oam.oam_period = r.vp_oam_period;
			m->oam.up_count = r.vp_oam_up;
			m->oam.down_count = r.vp_oam_down;
		}
		ok = fill_name(r.device, m->ifd_name, a);
		break;
	}
	case RTS_TYPE_IFVC: {
		auto *m = new_member<ifvc_msg_rec>(r, a, tlv_rtti_sizeof_ifvc_msg_0, &member);
		if (m == nullptr)
			return false;
		m->ifl_unit = r.unit;
		m->vpci = r.vpci;
		m->circuit_flags = (uint16_t)r.flags;
		m->query_mode = r.vp_query;
		ok = fill_name(r.device, m->ifd_name, a);
		break;
	}
	case RTS_TYPE_IFDEST: {
		auto *m = new_member<ifdest_msg_rec>(r, a, tlv_rtti_sizeof_ifdest_msg_0, &member);
		if (m == nullptr)
			return false;
		m->subunit = (uint16_t)r.unit;
		m->af = r.af;
		m->state = (uint8_t)(r.flags & 1);
		ok = fill_name(r.device, m->devname, a) && (!r.dest.set || fill_prefix(r.dest, m->dst, a));
		break;
	}
	case RTS_TYPE_RNH: {
		auto *m = new_member<rnh_msg_rec>(r, a, tlv_rtti_sizeof_rnh_msg_0, &member);
		if (m == nullptr)
			return false;
		m->nh_index.index = r.nh_index;
		m->ifl_index.index = r.ifl_index;
		m->af = r.af;
		m->nh_type = r.nh_type;
		m->table_id = r.table;
		m->fwd_nh_type = r.fwd_type;
		m->kflags = r.kflags;
		m->uflags = r.uflags;
		m->nh_aux = r.li_value;
		m->nh_flags = r.rnh_req_flags;
		m->lr_id = 255;
		ok = fill_sockaddr(r.gateway, m->gw_addrs, a) && fill_list_members(r, *m, a) && fill_limd(r, *m, a) &&
		    fill_le(r, *m, a) && add_ifaddr_item(r, 0x0200000e, m->hdr, a) && fill_bytes(r.rewrite, m->rewrite, a);
		break;
	}
	case RTS_TYPE_GENCFG: {
		auto *m = new_member<gencfg_msg_rec>(r, a, tlv_rtti_sizeof_gencfg_msg_0, &member);
		if (m == nullptr)
			return false;
		m->major = r.gc_major;
		m->minor = r.gc_minor;
		m->flags = r.gc_flags;
		m->id = r.gc_id;
		m->v6 = r.gc_version;
		ok = fill_bytes(r.gc_key, m->key, a) && fill_bytes(r.gc_data, m->data, a);
		if (ok && !r.gc_deps.empty()) {
			auto *d = static_cast<gencfg_depinfo_rec *>(
			    rts_arena::alloc_cb((uint32_t)(sizeof(gencfg_depinfo_rec) * r.gc_deps.size()), &a));
			ok = d != nullptr && m->deps.ptr.set(d);
			for (size_t k = 0; ok && k < r.gc_deps.size(); k++) {
				d[k] = {};
				d[k].type = r.gc_deps[k].type;
				d[k].key_flags = r.gc_deps[k].flags;
				d[k].major = r.gc_deps[k].major;
				d[k].minor = r.gc_deps[k].minor;
				ok = fill_bytes(r.gc_deps[k].key, d[k].key, a);
			}
			m->deps.count = ok ? (uint32_t)r.gc_deps.size() : 0;
		}
		if (ok && !r.gc_peers.empty()) {
			auto *p = static_cast<gencfg_peerinfo_rec *>(
			    rts_arena::alloc_cb((uint32_t)(sizeof(gencfg_peerinfo_rec) * r.gc_peers.size()), &a));
			ok = p != nullptr && m->peers.ptr.set(p);
			for (size_t k = 0; ok && k < r.gc_peers.size(); k++) {
				p[k] = {};
				p[k].kind = r.gc_peers[k].kind;
				p[k].index.sel = r.gc_peers[k].choice;
				if (p[k].index.sel == 2)
					memcpy(p[k].index.u.gencfg_type_peer_mask.mask, r.gc_peers[k].words, 16);
				else
					p[k].index.u.gencfg_type_default.slot = (uint16_t)r.gc_peers[k].words[0];
			}
			m->peers.count = ok ? (uint32_t)r.gc_peers.size() : 0;
		}
		break;
	}
	case RTS_TYPE_NTBL: {
		auto *m = new_member<ntbl_msg_rec>(r, a, tlv_rtti_sizeof_ntbl_msg_0, &member);
		if (m == nullptr)
			return false;
		m->kind = r.ntbl_kind;
		m->id = r.ntbl_id;
		ok = fill_name(r.ntbl_name, m->name, a);
		if (ok && !r.ntbl_data.empty()) {
			auto *b = static_cast<uint8_t *>(rts_arena::alloc_cb((uint32_t)r.ntbl_data.size(), &a));
			ok = b != nullptr && m->data.ptr.set(b);
			if (ok) {
				memcpy(b, r.ntbl_data.data(), r.ntbl_data.size());
				m->data.len = (uint32_t)r.ntbl_data.size();
			}
		}
		break;
	}
	case 98: {
		auto *m = new_member<notify_msg_rec>(r, a, tlv_rtti_sizeof_notify_msg_0, &member);
		if (m == nullptr)
			return false;
		notify_msg_type_index_rec &ni = m->notice;
		ni.sel = r.notify_kind;
		uint32_t n = (uint32_t)r.notify_pairs.size();
		if (r.notify_kind == 1) {
			uint32_t len = (uint32_t)r.notify_bytes.size();
			uint32_t said = r.notify_count_set ? r.notify_count : len;
			auto *b = static_cast<uint8_t *>(rts_arena::alloc_cb(8 + len, &a));
			ok = b != nullptr && ni.u.notify_pfe_broadcast_data.blob.ptr.set(b);
			if (ok) {
				memcpy(b, &r.notify_word, 4);
				memcpy(b + 4, &said, 4);
				if (len != 0)
					memcpy(b + 8, r.notify_bytes.data(), len);
				ni.u.notify_pfe_broadcast_data.blob.len = 8 + len;
			}
		} else if (r.notify_kind == 2 || r.notify_kind == 3) {
			// Session-id and version-id entries have one layout.
			static_assert(sizeof(notify_nh_sid_content_rec) == sizeof(notify_nh_vid_content_rec));
			auto *e = static_cast<notify_nh_sid_content_rec *>(rts_arena::alloc_cb(sizeof(notify_nh_sid_content_rec) * n, &a));
			ok = e != nullptr && ni.u.notify_nh_sid_change_data.entries.ptr.set(e);
			for (uint32_t i = 0; ok && i < n; i++)
				e[i] = { { r.notify_pairs[i].first }, r.notify_pairs[i].second };
			ni.u.notify_nh_sid_change_data.entries.count = n;
		} else if (r.notify_kind == 4) {
			auto *e = static_cast<notify_nh_keyid_content_rec *>(
			    rts_arena::alloc_cb(sizeof(notify_nh_keyid_content_rec) * n, &a));
			ok = e != nullptr && ni.u.notify_nh_keyid_change_data.entries.ptr.set(e);
			for (uint32_t i = 0; ok && i < n; i++) {
				e[i] = {};
				e[i].nh_index.index = r.notify_pairs[i].first;
				e[i].sid = r.notify_pairs[i].second;
				const std::string &key = r.notify_keys[i];
				auto *kb = static_cast<uint8_t *>(rts_arena::alloc_cb((uint32_t)key.size(), &a));
				ok = kb != nullptr && e[i].key.ptr.set(kb);
				if (ok) {
					memcpy(kb, key.data(), key.size());
					e[i].key.len = (uint32_t)key.size();
				}
			}
			ni.u.notify_nh_keyid_change_data.entries.count = n;
		}
		break;
	}
	case RTS_TYPE_STP: {
		auto *m = new_member<stp_msg_rec>(r, a, tlv_rtti_sizeof_stp_msg_0, &member);
		if (m == nullptr)
			return false;
		m->stp_index = (uint16_t)r.nh_index;
		bool named_op = !r.stp_name.empty();
		m->if_inst_len = r.stp_inst_len_set ? r.stp_inst_len : named_op ? 20 : 0;
		if (named_op)
			memcpy(m->if_inst.if_name, r.stp_name.data(), r.stp_name.size());
		m->if_inst.instance = r.stp_instance;
		m->if_inst.is_ifl = r.stp_is_ifl;
		m->state = r.stp_state;
		m->action = r.stp_action;
		m->epoch = r.stp_epoch;
		m->latest_clear_epoch = r.stp_latest;
		m->from_epoch = r.stp_from;
		m->hw_learning_disabled = r.stp_hw_off;
		m->attr12 = r.stp_or_equal;
		m->seq_no = r.stp_seq;
		m->attr3 = r.stp_fd;
		m->attr19.s_addr = r.stp_tag;
		break;
	}
	case RTS_TYPE_VLAN: {
		auto *m = new_member<vlan_msg_rec>(r, a, tlv_rtti_sizeof_vlan_msg_0, &member);
		if (m == nullptr)
			return false;
		m->vlan_index = (uint16_t)r.nh_index;
		m->vlan_tag = r.vlan_tag;
		m->mac_aging_time = r.vlan_aging;
		m->change_mask = r.vlan_mask;
		m->hw_token = r.vlan_exact;
		m->table_id = r.table;
		m->l3_ifl_index.value = r.vlan_l3;
		m->msti = r.vlan_msti;
		m->in_filter = r.vlan_in;
		m->out_filter = r.vlan_out;
		m->nh_index.value = r.vlan_nh;
		m->attr20 = r.vlan_primary;
		if (!r.vlan_name.empty())
			ok = fill_name(r.vlan_name, m->name, a);
		if (ok && !r.vlan_flags.empty())
			ok = fill_u32_list(r.vlan_flags, m->flags, a);
		m->attr23 = r.vlan_opt[0];
		m->attr24 = r.vlan_opt[1];
		idl_bytes *data[4] = { &m->attr16, &m->attr17, &m->attr18, &m->attr25 };
		for (int i = 0; ok && i < 4; i++)
			if (!r.vlan_data[i].empty()) {
				uint8_t *p = a.copy(r.vlan_data[i].data(), (uint32_t)r.vlan_data[i].size());
				ok = p != nullptr && data[i]->ptr.set(p);
				data[i]->len = (uint32_t)r.vlan_data[i].size();
			}
		if (ok && !r.vlan_list[0].empty())
			ok = fill_u32_list(r.vlan_list[0], m->attr21, a);
		if (ok && !r.vlan_list[1].empty())
			ok = fill_u32_list(r.vlan_list[1], m->attr22, a);
		break;
	}
	case RTS_TYPE_RTB: {
		auto *m = a.make<rtb_msg_rec>();
		if (m == nullptr)
			return false;
		fill_hdr(r, m->rtbm_hdr, (uint16_t)tlv_rtti_sizeof_rtb_msg_0);
		member = m;
		m->rtbm_id = r.table;
		m->rtbm_af = r.rtb_af;
		m->rtbm_kind = r.rtb_kind;
		if (r.rtb_options_set) {
			m->rtbm_flags32 = r.rtb_options;
			m->rtbm_flags32_valid = 1;
		}
		if (!r.rtb_name.empty())
			ok = fill_name(r.rtb_name, m->rtbm_name, a);
		break;
	}
	case RTS_TYPE_MESH_GROUP: {
		auto *m = new_member<mesh_group_msg_rec>(r, a, tlv_rtti_sizeof_mesh_group_msg_0, &member);
		if (m == nullptr)
			return false;
		m->mg_index.index = r.mg_index;
		m->af = r.mg_af;
		m->rtb_id = r.table;
		m->config = r.mg_config;
		m->flags = r.mg_flags;
		if (!r.mg_name.empty())
			ok = fill_name(r.mg_name, m->name, a);
		break;
	}
	case RTS_TYPE_BD: {
		auto *m = new_member<bd_msg_rec>(r, a, tlv_rtti_sizeof_bd_msg_0, &member);
		if (m == nullptr)
			return false;
		m->bd_index = (uint16_t)r.nh_index;
		m->rtb_id = r.table;
		le16enc(m->vtag.vlan_ids, r.bd_outer);
		le16enc(m->vtag.vlan_ids + 2, r.bd_inner);
		m->seq = r.bd_seq;
		m->flags = r.bd_flags;
		m->cfg_flags = r.bd_cfg;
		m->max_l2addr = r.bd_max;
		m->route_hold_time = r.bd_hold;
		m->pbn_isid = r.bd_isid;
		m->ownership = 1;
		m->service_id = r.bd_service;
		m->vxlan_underlay_rtb = 0xFFFF;
		if (!r.bd_name.empty())
			ok = fill_name(r.bd_name, m->name, a);
		if (ok && r.bd_config_set)
			ok = fill_name(r.bd_config, m->config_name, a);
		const size_t n = r.bd_items.size() + (r.bd_filters.empty() ? 0 : 1);
		if (ok && n != 0) {
			auto *arr = static_cast<idl_ptr<rts_msg_info_rec> *>(a.alloc((uint32_t)(sizeof(idl_ptr<rts_msg_info_rec>) * n)));
			ok = arr != nullptr && m->hdr.info.ptr.set(arr);
			size_t at = 0;
			if (ok && !r.bd_filters.empty()) {
				auto *it = a.make<rts_msg_info_rec>();
				ok = it != nullptr && arr[at++].set(it);
				if (ok) {
					it->sel = 0x08000001;
					bdtlv_filter_index_rec &fi = it->u.bdtlv_filter_index;
					uint32_t *w[7] = { &fi.bdf_filter_1, &fi.bdf_filter_2, &fi.bdf_filters[0], &fi.bdf_filters[1],
						&fi.bdf_filters[2], &fi.bdf_filters[3], &fi.bdf_filter_4 };
					for (size_t k = 0; k < r.bd_filters.size() && k < 7; k++)
						*w[k] = r.bd_filters[k];
				}
			}
			for (size_t k = 0; ok && k < r.bd_items.size(); k++) {
				auto *it = a.make<rts_msg_info_rec>();
				ok = it != nullptr && arr[at++].set(it);
				if (!ok)
					break;
				const auto &x = r.bd_items[k];
				it->sel = x[0];
				// the items' first word: a 32-bit value, or a 16-bit value and its mask
				bool wide = x[0] == 0x08000005 || x[0] == 0x08000007 || x[0] == 0x08000009 || x[0] == 0x0800000a;
				if (wide)
					it->u.bdtlv_max_l2addr.max_l2addr = x[1];
				else if (x[0] == 0x08000008)
					it->u.bdtlv_ownership_flags.ownership_flags = (uint8_t)x[1];
				else {
					it->u.bdtlv_config_flags.flags_value = (uint16_t)x[1];
					it->u.bdtlv_config_flags.flags_mask = (uint16_t)x[2];
				}
			}
			m->hdr.info.count = (uint32_t)at;
		}
		break;
	}
	case RTS_TYPE_ANALYZER: {
		auto *m = new_member<analyzer_msg_rec>(r, a, tlv_rtti_sizeof_analyzer_msg_0, &member);
		if (m == nullptr)
			return false;
		m->an_index = (uint16_t)r.nh_index;
		m->flags = r.ana_flags;
		m->change_mask = r.ana_change;
		m->value16 = (uint16_t)r.ana_v16;
		m->value8 = (uint8_t)r.ana_v8;
		m->value120 = r.ana_v120;
		m->output_nh.index = r.ana_out_nh;
		m->output_ifl = r.ana_out_ifl;
		m->output_vlan = (uint16_t)r.ana_out_vlan;
		if (!r.ana_name.empty())
			ok = fill_name(r.ana_name, m->name, a);
		auto units = [&](idl_list<ifl_idx_rec> &l, const std::vector<uint32_t> &v) {
			if (!ok || v.empty())
				return;
			auto *p = static_cast<ifl_idx_rec *>(a.alloc((uint32_t)(4 * v.size())));
			ok = p != nullptr && l.ptr.set(p);
			for (size_t k = 0; ok && k < v.size(); k++)
				p[k].index = v[k];
			l.count = (uint32_t)v.size();
		};
		auto vlans = [&](idl_list<uint16_t> &l, const std::vector<uint32_t> &v) {
			if (!ok || v.empty())
				return;
			auto *p = static_cast<uint16_t *>(a.alloc((uint32_t)(2 * v.size())));
			ok = p != nullptr && l.ptr.set(p);
			for (size_t k = 0; ok && k < v.size(); k++)
				p[k] = (uint16_t)v[k];
			l.count = (uint32_t)v.size();
		};
		units(m->ingress_ifls, r.ana_ingress);
		units(m->egress_ifls, r.ana_egress);
		vlans(m->vlan_list1, r.ana_vlans1);
		vlans(m->vlan_list2, r.ana_vlans2);
		break;
	}
	case RTS_TYPE_PIC: {
		auto *m = new_member<pic_msg_rec>(r, a, tlv_rtti_sizeof_pic_msg_0, &member);
		if (m == nullptr)
			return false;
		m->addr = (uint16_t)r.nh_index;
		m->pic_type = (uint16_t)r.card_type;
		m->flags = (uint16_t)r.card_flags;
		m->req_flags = r.card_req_flags;
		m->app_mode = (uint8_t)r.card_mode;
		const uint32_t n = (r.card_state >= 0 ? 1u : 0u) + (r.card_options >= 0 ? 1u : 0u) +
		    (r.card_new_mode >= 0 ? 1u : 0u) + (r.card_svc_flag ? 1u : 0u) + (r.card_ms_options.empty() ? 0u : 1u);
		if (n != 0) {
			auto *arr = static_cast<idl_ptr<rts_msg_info_rec> *>(a.alloc((uint32_t)(sizeof(idl_ptr<rts_msg_info_rec>) * n)));
			ok = arr != nullptr && m->hdr.info.ptr.set(arr);
			uint32_t at = 0;
			if (ok && r.card_state >= 0) {
				auto *it = a.make<rts_msg_info_rec>();
				ok = it != nullptr && arr[at++].set(it);
				if (ok) {
					it->sel = 0x01000002;
					it->u.pictlv_presence.present = (uint8_t)r.card_state;
				}
			}
			if (ok && r.card_options >= 0) {
				auto *it = a.make<rts_msg_info_rec>();
				ok = it != nullptr && arr[at++].set(it);
				if (ok) {
					it->sel = 0x01000005;
					it->u.pictlv_other_options.options = (uint8_t)r.card_options;
				}
			}
			if (ok && r.card_new_mode >= 0) {
				auto *it = a.make<rts_msg_info_rec>();
				ok = it != nullptr && arr[at++].set(it);
				if (ok) {
					it->sel = 0x01000001;
					it->u.pictlv_app_mode.app_mode = (uint8_t)r.card_new_mode;
				}
			}
			if (ok && r.card_svc_flag) {
				auto *it = a.make<rts_msg_info_rec>();
				ok = it != nullptr && arr[at++].set(it);
				if (ok)
					it->sel = 0x01000004;
			}
			if (ok && !r.card_ms_options.empty()) {
				auto *it = a.make<rts_msg_info_rec>();
				ok = it != nullptr && arr[at++].set(it);
				if (ok) {
					const std::vector<uint32_t> &v = r.card_ms_options;
					it->sel = 0x01000003;
					it->u.pictlv_wzp_options = { (uint8_t)v[0], (uint8_t)v[1], (uint16_t)v[2], (uint16_t)v[3],
						(uint16_t)v[4], (uint16_t)v[5], (uint16_t)v[6], (uint8_t)v[7], (uint8_t)v[8], (uint8_t)v[9],
						(uint8_t)v[10], (uint8_t)v[11], (uint8_t)v[12] };
				}
			}
			m->hdr.info.count = at;
			m->has_items = 1;
		}
		break;
	}
	case RTS_TYPE_FMGRP: {
		auto *m = new_member<fmgrp_msg_rec>(r, a, tlv_rtti_sizeof_fmgrp_msg_0, &member);
		if (m == nullptr)
			return false;
		m->fm_index = (uint16_t)r.nh_index;
		m->flags = r.fm_flags;
		if (!r.fm_devices.empty()) {
			auto *d = static_cast<uint16_t *>(a.alloc((uint32_t)(2 * r.fm_devices.size())));
			ok = d != nullptr && m->devices.ptr.set(d);
			for (size_t k = 0; ok && k < r.fm_devices.size(); k++)
				d[k] = (uint16_t)r.fm_devices[k];
			m->devices.count = (uint32_t)r.fm_devices.size();
		}
		break;
	}
	case RTS_TYPE_IFBD: {
		auto *m = new_member<ifbd_msg_rec>(r, a, tlv_rtti_sizeof_ifbd_msg_0, &member);
		if (m == nullptr)
			return false;
		m->key.ifl_nh_index.value = r.ifl_index;
		m->key.bd_index = r.bind_bd;
		m->key.type = r.bind_kind;
		m->key.isid = r.bind_isid;
		m->vlan_id = r.bind_vlan;
		m->flag_mask = r.bind_fmask;
		m->flag_values = r.bind_fvalues;
		m->set_mask = r.bind_set;
		m->clear_mask = r.bind_clear;
		m->max_learn = r.bind_max_learn;
		m->stp_index = r.bind_stp;
		m->seq_no = r.bind_seq;
		m->generation = r.bind_gen;
		m->pbn_bd_index = r.bind_pbn;
		m->param_c = r.bind_param_c;
		memcpy(m->bda, r.bind_bda, 6);
		break;
	}
	case RTS_TYPE_NHC: {
		auto *m = new_member<rnhc_msg_rec>(r, a, tlv_rtti_sizeof_rnhc_msg_0, &member);
		if (m == nullptr)
			return false;
		m->nh_index.index = r.nh_index;
		m->af = r.af;
		m->table_id = r.table;
		m->lr_id = 255;
		ok = fill_comp_items(r, m->hdr, a);
		break;
	}
	case RTS_TYPE_RT: {
		auto *m = new_member<rt_msg_rec>(r, a, tlv_rtti_sizeof_rt_msg_0, &member);
		if (m == nullptr)
			return false;
		m->table_id = r.table;
		m->af = r.af;
		m->rt_type = r.rt_type;
		m->rt_subkey.index = r.rt_owner;
		m->rt_flags = r.flags;
		m->nh_type = r.nh_type;
		m->nh_index.index = r.nh_index;
		m->iflist_nh_index.index = r.iflist_nh;
		m->alt_nh_index.index = r.third_nh;
		m->nh_flags = r.rt_nh_flags;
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
		    (r.lladdr_set     ? fill_lladdr(r.lladdr, m->gw_addrs, a)
			: !r.dlci.empty() ? fill_dlci(r.dlci, m->gw_addrs, a)
					  : fill_sockaddr(r.gateway, m->gw_addrs, a)) &&
		    fill_route_items(r, m->hdr, a) && add_ifaddr_item(r, 0x05000003, m->hdr, a);
		if (r.ifaddr.set)
			m->has_info = 1;
		break;
	}
	default:
		return false;
	}
	if (!ok || !env.member.set(member))
		return false;
	// The header's length is the whole message as the sender counts it:
	// measure, then encode with it filled in.
	uint32_t n = tlv_encode_rts_msg_0(&env, nullptr, nullptr, 0);
	static_cast<rts_hdr_rec *>(member)->msglen = n;
	out.assign(n, 0);
	if (tlv_encode_rts_msg_0(&env, nullptr, out.data(), n) != n)
		return false;
	if (r.item_type != 0 && !retype_item(out, 0x25, r.item_type))
		return false;
	return true;
}

const char *rts_decode(const uint8_t *p, size_t n, rts_arena &a, rts_decoded &d)
{
	d = rts_decoded();
	if (n < 12)
		return "a message too short for an envelope";
	if (n > 0xFFFFFFFFu)
		return "a message too large to decode";
	uint32_t magic = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
	rts_msg_rec env = {};
	int32_t res;
	if (magic == rts_msg_magic_tlv) {
		d.tlv = true;
		res = tlv_decode_rts_msg_0(&env, nullptr, p, (uint32_t)n, rts_arena::alloc_cb, &a);
	} else if (magic == rts_msg_magic_idr) {
		res = idr_decode_rts_msg_0(&env, p, (uint32_t)n, rts_arena::alloc_cb, &a);
	} else {
		return "a plain message";
	}
	if (res == IDL_ENOMEM)
		return "a message too large to decode";
	if (res <= 0)
		return "a malformed message";
	d.type = env.rts_msg_type;
	d.member = env.member.get();
	return nullptr;
}

const rts_hdr_rec *rts_member_hdr(const rts_decoded &d)
{
	// Every member record starts with its common header; a type without a
	// member has none.
	return static_cast<const rts_hdr_rec *>(d.member);
}

bool rts_nexthop_kind(const rts_decoded &d, uint8_t &type, uint8_t &af)
{
	if (d.type != RTS_TYPE_RNH || d.member == nullptr)
		return false;
	auto *m = static_cast<const rnh_msg_rec *>(d.member);
	type = m->nh_type;
	af = m->af;
	return true;
}

std::string rts_format_text(const rts_decoded &d) { return format(d, false); }

std::string rts_format_json(const rts_decoded &d) { return format(d, true); }

// Statistics requests: plain messages, laid out by the kernel's own table.
namespace {

constexpr named STAT_KINDS[] = { { "all", 0 }, { "type1", 1 }, { "pfe", 2 }, { "traffic", 3 } };

void put_hdr(std::vector<uint8_t> &m, uint8_t type, uint8_t version, uint8_t op, uint32_t hdrlen)
{
	m[4] = version;
	m[5] = type;
	m[6] = op;
	le32enc(&m[8], (uint32_t)m.size());
	le32enc(&m[12], 1);
	le16enc(&m[RTS_SM_HDRLEN_OFF], (uint16_t)hdrlen);
}

// The name after a header of hdrlen bytes, with its zero, padded to 4.
void put_name(std::vector<uint8_t> &m, uint32_t hdrlen, const std::string &name)
{
	m.resize(hdrlen + ((name.size() + 1 + 3) & ~(size_t)3), 0);
	memcpy(&m[hdrlen], name.data(), name.size());
}

uint32_t get8(const uint8_t *p, size_t n, uint32_t off) { return off < n ? p[off] : 0; }
uint32_t get16(const uint8_t *p, size_t n, uint32_t off) { return off + 2 <= n ? le16dec(p + off) : 0; }
uint32_t get32(const uint8_t *p, size_t n, uint32_t off) { return off + 4 <= n ? le32dec(p + off) : 0; }

std::string list_text(const uint8_t *p, size_t n, uint32_t off, int count, int width)
{
	std::string s;
	for (int i = 0; i < count; i++) {
		uint32_t v = width == 1 ? get8(p, n, off + i) : get16(p, n, off + 2 * i);
		s += (i ? "," : "") + std::to_string(v);
	}
	return s;
}

// The device name a reply carries after its header; empty when it lies
// outside the message.
std::string reply_name(const uint8_t *p, size_t n, uint32_t hdrlen, uint32_t namelen)
{
	if (namelen == 0 || hdrlen + namelen > n)
		return "";
	return std::string((const char *)p + hdrlen, strnlen((const char *)p + hdrlen, namelen));
}

// The traffic counters of a device or unit statistics reply: its first
// counter block, behind the padded name, in the kernel's (host) order.
// Nothing when the reply carries no such block.
void traffic_fields(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen, uint32_t namelen, uint32_t block_len)
{
	constexpr uint32_t TRAFFIC_LEN = 124;
	uint32_t at = hdrlen + (namelen == 61 ? 64 : (namelen + 3) / 4 * 4);
	if (block_len != TRAFFIC_LEN || at + TRAFFIC_LEN > n)
		return;
	f.num("in-bytes", le64dec(p + at));
	f.num("out-bytes", le64dec(p + at + 8));
	f.num("in-packets", le64dec(p + at + 16));
	f.num("out-packets", le64dec(p + at + 24));
	f.num("in-mcast", le64dec(p + at + 80));
}

// The statistics TLVs of a device reply (its first variable piece, behind
// the fixed blocks; host order): each TLV's type and length, and of the
// queue blocks each queue's counters 1 and 2.
void stats_tlv_fields(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t namelen = get8(p, n, RTS_IFDSM_NAMELEN);
	uint32_t at = hdrlen + (namelen == 61 ? 64 : (namelen + 3) / 4 * 4);
	for (int i = 0; i < RTS_IFDSM_NFIX; i++)
		at += (get8(p, n, RTS_IFDSM_FIXLEN + i) + 3) / 4 * 4;
	uint32_t len = get16(p, n, RTS_IFDSM_VARLEN);
	if (len == 0 || at + len > n)
		return;
	constexpr uint32_t QHDR = 16, QENTRY = 248;
	std::string tlvs;
	for (uint32_t off = 0; off + 4 <= len;) {
		uint16_t type = le16dec(p + at + off), tlen = le16dec(p + at + off + 2);
		if (tlen < 4 || tlen > len - off)
			break;
		tlvs += (tlvs.empty() ? "" : ",") + std::to_string(type) + ":" + std::to_string(tlen);
		const uint8_t *v = p + at + off + 4;
		if ((type == 110 || type == 119 || type == 204 || type == 211) && tlen >= 4 + QHDR) {
			uint32_t queues = le16dec(v);
			std::string q;
			for (uint32_t k = 0; k < queues && 4 + QHDR + (k + 1) * QENTRY <= tlen; k++) {
				const uint8_t *e = v + QHDR + k * QENTRY;
				q += (q.empty() ? "" : ",") + std::to_string(le64dec(e)) + "/" + std::to_string(le64dec(e + 8));
			}
			const std::string key = "q" + std::to_string(type);
			f.str(key.c_str(), q);
		}
		// A tunnel device's information byte, as its engines reported it.
		if (type == 38 && tlen >= 5)
			f.hex("tun-info", v[0]);
		off += tlen;
	}
	f.str("tlvs", tlvs);
}

// The statistics TLVs of a unit reply (behind its counter blocks; host
// order): each TLV's type and length, and of the bundle blocks (67, 68)
// each block's "unit:in-packets/out-packets" (the bundle first, then one
// per link index) and each link's LACP part "mode/receive/mux".
void unit_tlv_fields(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t namelen = get8(p, n, RTS_IFLSM_NAMELEN);
	uint32_t at = hdrlen + (namelen == 61 ? 64 : (namelen + 3) / 4 * 4);
	for (int i = 0; i < 2; i++)
		at += (get8(p, n, RTS_IFLSM_CNTLEN + i) + 3) / 4 * 4;
	uint32_t len = get16(p, n, RTS_IFLSM_VARLEN);
	if (len == 0 || at + len > n)
		return;
	constexpr uint32_t BLOCK = 232;
	std::string tlvs;
	for (uint32_t off = 0; off + 4 <= len;) {
		uint16_t type = le16dec(p + at + off), tlen = le16dec(p + at + off + 2);
		if (tlen < 4 || tlen > len - off)
			break;
		tlvs += (tlvs.empty() ? "" : ",") + std::to_string(type) + ":" + std::to_string(tlen);
		if (type == 67 || type == 68) {
			std::string blocks, lacp;
			for (uint32_t b = 0; 4 + (b + 1) * BLOCK <= tlen; b++) {
				const uint8_t *v = p + at + off + 4 + b * BLOCK;
				blocks += (blocks.empty() ? "" : ",") + std::to_string(le32dec(v + 8)) + ":" +
				    std::to_string(le64dec(v + 16)) + "/" + std::to_string(le64dec(v + 40));
				if (b > 0)
					lacp += (lacp.empty() ? "" : ",") + std::to_string(v[1]) + "/" + std::to_string(v[160]) + "/" +
					    std::to_string(v[162]);
			}
			f.str(("ae" + std::to_string(type)).c_str(), blocks);
			f.str(("lacp" + std::to_string(type)).c_str(), lacp);
		}
		off += tlen;
	}
	f.str("tlvs", tlvs);
}

} // namespace

namespace {

// The words after "stats mac|macdb|devtype|route|rtsock": the MAC counters
// and entries of a device or unit, the device types, a route's counters
// and the routing sockets' message statistics.
bool parse_stats_more(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	const std::string &what = w[1];
	uint8_t op = RTM_GET, kind = what == "route" ? 1 : 0, rt_type = 0;
	uint32_t index = 0, dev = 0, relay_flags = 0, relay_id = 0, table = 0, engines = 0, pid = 0, mtype = 0;
	std::string name;
	rts_addr prefix;
	size_t i = 2;
	if (what == "rtsock") {
		const std::string v = w.size() > 2 ? w[2] : "";
		op = v == "enable" ? RTM_ADD : v == "disable" ? RTM_DELETE : v == "clear" ? RTM_CLEAR : v == "get" ? RTM_GET : 0;
		if (op == 0 || (op == RTM_GET && (w.size() < 4 || !parse_u32(w[3], 255, mtype)))) {
			err = "stats rtsock needs enable, disable, clear or get TYPE";
			return false;
		}
		i = op == RTM_GET ? 4 : 3;
	} else if (what == "route") {
		if (w.size() < 3 || !rts_parse_addr(w[2], true, prefix)) {
			err = "stats route needs a prefix (ADDRESS/LEN)";
			return false;
		}
		i = 3;
	} else if (i < w.size() && (w[i] == "index" || w[i] == "unit" || (w[i] == "device" && what == "mac"))) {
		uint32_t &v = w[i] == "device" ? dev : index;
		if (i + 1 >= w.size() || !parse_u32(w[i + 1], w[i] == "unit" || (what == "mac" && w[i] == "index") ? 0xffffffffu : 0xffff, v)) {
			err = "stats " + what + " " + w[i] + " needs a number";
			return false;
		}
		if (what == "macdb" && w[i] == "unit")
			dev = 1u << 31;   // marks the unit form
		i += 2;
	} else if (i < w.size() && w[i] != "next") {
		name = w[i++];
		if (name.size() > 60) {
			err = "a device name has at most 60 characters";
			return false;
		}
	}
	for (; i < w.size(); i++) {
		uint32_t v;
		bool more = i + 1 < w.size();
		if (w[i] == "next" && what != "mac" && what != "rtsock")
			op = RTM_GETNEXT;
		else if (w[i] == "clear" && (what == "mac" || what == "macdb"))
			op = RTM_CLEAR;
		else if (w[i] == "kind" && what != "devtype" && more && (lookup(STAT_KINDS, w[i + 1], kind) || parse_u32(w[i + 1], 255, v))) {
			if (!lookup(STAT_KINDS, w[i + 1], kind))
				kind = (uint8_t)v;
			i++;
		} else if (w[i] == "relay" && (what == "mac" || what == "macdb") && i + 2 < w.size() &&
		    parse_u32(w[i + 1], 0xffff, relay_flags) && parse_u32(w[i + 2], 0xffff, relay_id))
			i += 2;
		else if (what == "route" && w[i] == "table" && more && parse_u32(w[i + 1], 0xffff, table))
			i++;
		else if (what == "route" && w[i] == "rt-type" && more && parse_u32(w[i + 1], 255, v)) {
			rt_type = (uint8_t)v;
			i++;
		} else if (what == "route" && w[i] == "engines" && more && parse_u32(w[i + 1], 0xffff, engines))
			i++;
		else if (what == "rtsock" && w[i] == "pid" && more && parse_u32(w[i + 1], 0x7fffffff, pid))
			i++;
		else {
			err = "unknown word '" + w[i] + "' for stats " + what;
			return false;
		}
	}
	if ((what == "mac" && index == 0 && dev == 0) || (what == "macdb" && name.empty() && index == 0 && dev == 0)) {
		err = "stats " + what + " needs what names the device or unit";
		return false;
	}
	m.clear();
	if (what == "mac") {
		m.resize(RTS_MACSM_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_MACSM_HDRLEN, name);
		le32enc(&m[RTS_MACSM_INDEX], index);
		// A clear of a device by its index clears the whole device.
		le16enc(&m[RTS_MACSM_SELECTOR], (uint16_t)dev);
		m[RTS_MACSM_BYTE] = dev != 0 ? 1 : 0;
		m[RTS_MACSM_KIND] = kind;
		m[RTS_MACSM_NAMELEN] = name.empty() ? 0 : (uint8_t)(name.size() + 1);
		le16enc(&m[RTS_MACSM_RELAY_ID], (uint16_t)relay_id);
		le16enc(&m[RTS_MACSM_RELAY_FLAGS], (uint16_t)relay_flags);
		put_hdr(m, RTS_TYPE_MACSM, RTS_MACSM_VERSION, op, RTS_MACSM_HDRLEN);
	} else if (what == "macdb") {
		m.resize(RTS_MACDB_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_MACDB_HDRLEN, name);
		bool unit = dev == 1u << 31;
		m[RTS_MACDB_KIND] = kind;
		m[RTS_MACDB_NAMELEN] = name.empty() ? 0 : (uint8_t)(name.size() + 1);
		le16enc(&m[RTS_MACDB_IFLAGS], unit ? 0x2000 : 0);
		le16enc(&m[RTS_MACDB_INDEX], unit ? 0 : (uint16_t)index);
		le32enc(&m[RTS_MACDB_IFL_INDEX], unit ? index : 0);
		le16enc(&m[RTS_MACDB_RELAY_ID], (uint16_t)relay_id);
		le32enc(&m[RTS_MACDB_RELAY_FLAGS], relay_flags);
		m[RTS_MACDB_CLR_BYTES + 1] = unit ? 0 : 1;   // a clear of a device clears all of it
		put_hdr(m, RTS_TYPE_MACDB, RTS_MACDB_VERSION, op, RTS_MACDB_HDRLEN);
	} else if (what == "devtype") {
		m.resize(RTS_IFDA_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_IFDA_HDRLEN, name);
		m[RTS_IFDA_NAMELEN] = name.empty() ? 0 : (uint8_t)(name.size() + 1);
		put_hdr(m, RTS_TYPE_IFDA, RTS_IFDA_VERSION, op, RTS_IFDA_HDRLEN);
	} else if (what == "route") {
		uint32_t words = (prefix.plen + 31u) / 32;
		m.resize(RTS_RTSM_HDRLEN + 4 * words, 0);
		memcpy(&m[RTS_RTSM_HDRLEN], prefix.bytes, (prefix.plen + 7u) / 8);
		m[RTS_RTSM_KIND] = kind;
		le16enc(&m[RTS_RTSM_TABLE], (uint16_t)table);
		m[RTS_RTSM_AF] = prefix.af;
		m[RTS_RTSM_RTTYPE] = rt_type;
		le16enc(&m[RTS_RTSM_PLEN], prefix.plen);
		le16enc(&m[RTS_RTSM_PFE_COUNT], (uint16_t)engines);
		le16enc(&m[RTS_RTSM_FLAGS], engines != 0 ? RTS_RTSM_F_PFE_COUNT : 0);
		put_hdr(m, RTS_TYPE_RTSM, RTS_RTSM_VERSION, op, RTS_RTSM_HDRLEN);
	} else {
		m.resize(RTS_RTSSTAT_HDRLEN, 0);
		m[RTS_RTSSTAT_KIND] = kind;
		m[RTS_RTSSTAT_MTYPE] = (uint8_t)mtype;
		le32enc(&m[RTS_RTSSTAT_PID], pid);
		put_hdr(m, RTS_TYPE_RTSSTAT, RTS_RTSSTAT_VERSION, op, RTS_RTSSTAT_HDRLEN);
	}
	return true;
}

constexpr named ENGINE_KINDS[] = { { "traffic", PFESTATS_TRAFFIC }, { "ipopt", PFESTATS_IPOPT },
	{ "icmp", PFESTATS_ICMP }, { "icmp6", PFESTATS_ICMP6 }, { "mcastq", PFESTATS_MCASTQ },
	{ "cpuq", PFESTATS_CPUQ }, { "tailq", PFESTATS_TAILQ }, { "fabric", PFESTATS_FABRIC },
	{ "stateless", PFESTATS_STATELESS } };
constexpr named ENGINE_WHO[] = { { "local", 1 }, { "remote", 2 }, { "any", 3 } };

// "stats engine KIND ...": one statistics kind of one forwarding engine.
bool parse_stats_engine(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	uint8_t kind = 0, who = 2, op = RTM_GET;
	uint32_t type = 5, index = 0, queue = 0, vks = 0, v = 0;
	bool has_queue = false, later = false;
	if (w.size() < 3 || !(lookup(ENGINE_KINDS, w[2], kind) || (parse_u32(w[2], 255, v) && (kind = (uint8_t)v, true)))) {
		err = "stats engine needs a kind (traffic, ipopt, icmp, icmp6, mcastq, cpuq, tailq, fabric, stateless or N)";
		return false;
	}
	for (size_t i = 3; i < w.size(); i++) {
		bool more = i + 1 < w.size();
		if (w[i] == "next")
			op = RTM_GETNEXT;
		else if (w[i] == "clear")
			op = RTM_CLEAR;
		else if (w[i] == "later")
			later = true;
		else if (w[i] == "type" && more && parse_u32(w[i + 1], 255, type))
			i++;
		else if (w[i] == "index" && more && parse_u32(w[i + 1], 255, index))
			i++;
		else if (w[i] == "vks" && more && parse_u32(w[i + 1], 0xffff, vks))
			i++;
		else if (w[i] == "queue" && more && parse_u32(w[i + 1], 255, queue)) {
			has_queue = true;
			i++;
		} else if (w[i] == "who" && more && (lookup(ENGINE_WHO, w[i + 1], who) || (parse_u32(w[i + 1], 255, v) &&
		               (who = (uint8_t)v, true))))
			i++;
		else {
			err = "unknown word '" + w[i] + "' for stats engine";
			return false;
		}
	}
	// Queue kinds name their queue in the data's fifth byte.
	uint32_t dlen = has_queue ? 8 : 0;
	m.assign(RTS_PFESM_HDRLEN + dlen, 0);
	if (has_queue)
		m[RTS_PFESM_HDRLEN + 4] = (uint8_t)queue;
	m[RTS_PFESM_KIND] = kind;
	m[RTS_PFESM_WHO] = who;
	m[RTS_PFESM_TYPE] = (uint8_t)type;
	m[RTS_PFESM_INDEX] = (uint8_t)index;
	le16enc(&m[RTS_PFESM_DATALEN], (uint16_t)dlen);
	le16enc(&m[RTS_PFESM_VKS], (uint16_t)vks);
	le16enc(&m[RTS_PFESM_CFLAGS], later ? 0x01 : 0);   // answered on the socket once the engine has
	put_hdr(m, RTS_TYPE_PFESM, RTS_PFESM_VERSION, op, RTS_PFESM_HDRLEN);
	return true;
}

// "stats engine-info [type T] [index I] [selector N] [next] [offline]": the
// state and counters of one forwarding engine (type 24).
bool parse_stats_engine_info(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	uint8_t op = RTM_GET;
	uint32_t type = 5, index = 0, selector = 0;
	for (size_t i = 2; i < w.size(); i++) {
		bool more = i + 1 < w.size();
		if (w[i] == "next")
			op = RTM_GETNEXT;
		else if (w[i] == "offline")
			op = RTS_PFEI_OP_OFFLINE;
		else if (w[i] == "type" && more && parse_u32(w[i + 1], 255, type))
			i++;
		else if (w[i] == "index" && more && parse_u32(w[i + 1], 255, index))
			i++;
		else if (w[i] == "selector" && more && parse_u32(w[i + 1], 0xffff, selector))
			i++;
		else {
			err = "unknown word '" + w[i] + "' for stats engine-info";
			return false;
		}
	}
	m.assign(RTS_PFEI_HDRLEN, 0);
	m[RTS_PFEI_TYPE] = (uint8_t)type;
	m[RTS_PFEI_INDEX] = (uint8_t)index;
	le16enc(&m[RTS_PFEI_SELECTOR], (uint16_t)selector);
	put_hdr(m, RTS_TYPE_PFEI, RTS_PFEI_VERSION, op, RTS_PFEI_HDRLEN);
	return true;
}

// "stats dwnmap ADDR src-unit N [value V] [op N] [nh ID]... [short N]": a
// next-hop database probe to the engine at a TNP address (type 81),
// answered later on the socket. short N makes the probe N bytes long (cut
// or padded with zeros).
bool parse_stats_dwnmap(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	uint32_t addr = 0, src = 0, value = 0, cut = 0, op = RTS_DWNMAP_OP_GET;
	std::vector<uint32_t> ids;
	if (w.size() < 3 || !parse_u32(w[2], 0xffffffffu, addr)) {
		err = "stats dwnmap needs the engine's TNP address";
		return false;
	}
	for (size_t i = 3; i < w.size(); i++) {
		bool more = i + 1 < w.size();
		uint32_t v = 0;
		if (w[i] == "src-unit" && more && parse_u32(w[i + 1], 0xffffffffu, src))
			i++;
		else if (w[i] == "value" && more && parse_u32(w[i + 1], 0xffffffffu, value))
			i++;
		else if (w[i] == "op" && more && parse_u32(w[i + 1], 255, op))
			i++;
		else if (w[i] == "short" && more && parse_u32(w[i + 1], 0xffff, cut))
			i++;
		else if (w[i] == "nh" && more && parse_u32(w[i + 1], 0xffffffffu, v) && ids.size() < 255) {
			ids.push_back(v);
			i++;
		} else {
			err = "unknown word '" + w[i] + "' for stats dwnmap";
			return false;
		}
	}
	uint32_t probe = PFE_DWN_MAP_MIN + PFE_DWN_MAP_ENTRY * (uint32_t)ids.size();
	if (cut != 0)
		probe = cut;
	m.assign(RTS_DWNMAP_HDRLEN + std::max(probe, PFE_DWN_MAP_MIN + PFE_DWN_MAP_ENTRY * (uint32_t)ids.size()), 0);
	le16enc(&m[RTS_DWNMAP_VARLEN], (uint16_t)probe);
	le32enc(&m[RTS_DWNMAP_VALUE], value);
	le32enc(&m[RTS_DWNMAP_ADDR], addr);
	le32enc(&m[RTS_DWNMAP_SRC_IFL], src);
	uint8_t *pr = &m[RTS_DWNMAP_HDRLEN];
	pr[offsetof(pfe_dwn_map_probe, count)] = (uint8_t)ids.size();
	for (size_t k = 0; k < ids.size(); k++)
		le32enc(pr + PFE_DWN_MAP_MIN + PFE_DWN_MAP_ENTRY * k, ids[k]);
	if (cut != 0)
		m.resize(RTS_DWNMAP_HDRLEN + cut);
	put_hdr(m, RTS_TYPE_DWNMAP, RTS_DWNMAP_VERSION, (uint8_t)op, RTS_DWNMAP_HDRLEN);
	return true;
}

bool stats_more_word(const std::string &w)
{
	return w == "mac" || w == "macdb" || w == "devtype" || w == "route" || w == "rtsock";
}

} // namespace

namespace {

// "stats system inet|inet6 [cookie N]": the engines' system counters of a
// family (type 101, an encoded message).
bool parse_stats_system(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	uint8_t af = 0;
	uint32_t cookie = 0;
	if (w.size() < 3 || (w[2] != "inet" && w[2] != "inet6")) {
		err = "stats system needs inet or inet6";
		return false;
	}
	af = w[2] == "inet" ? 0 : 1;
	for (size_t i = 3; i < w.size(); i++) {
		if (w[i] == "cookie" && i + 1 < w.size() && parse_u32(w[i + 1], 0xffffffffu, cookie)) {
			i++;
		} else {
			err = "unknown word '" + w[i] + "' for stats system";
			return false;
		}
	}
	rts_request r;
	r.type = 101;
	r.op = RTM_GET;
	r.seq = 1;
	rts_arena a;
	void *member = nullptr;
	auto *m = new_member<sysstats_msg_rec>(r, a, tlv_rtti_sizeof_sysstats_msg_0, &member);
	if (m == nullptr) {
		err = "cannot build the message";
		return false;
	}
	m->af = af;
	m->kind = 1;
	m->cookie = cookie;
	rts_msg_rec env = {};
	env.rts_msg_type = 101;
	if (!env.member.set(member)) {
		err = "cannot build the message";
		return false;
	}
	uint32_t n = tlv_encode_rts_msg_0(&env, nullptr, nullptr, 0);
	m->hdr.msglen = n;
	out.assign(n, 0);
	if (tlv_encode_rts_msg_0(&env, nullptr, out.data(), n) != n) {
		err = "cannot build the message";
		return false;
	}
	return true;
}

} // namespace

namespace {

// "stats nhidx in-use|free [count N] | next INDEX | clear" (type 100).
bool parse_stats_nhidx(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	const std::string v = w.size() > 2 ? w[2] : "";
	uint8_t op = v == "in-use" || v == "free" ? RTM_GET : v == "next" ? RTM_GETNEXT : v == "clear" ? RTM_DELETEALL : 0;
	uint32_t count = 1, start = 0;
	size_t i = 3;
	if (op == 0 || (op == RTM_GETNEXT && (w.size() < 4 || !parse_u32(w[3], 0xffffffffu, start)))) {
		err = "stats nhidx needs in-use, free, next INDEX or clear";
		return false;
	}
	if (op == RTM_GETNEXT)
		i = 4;
	for (; i < w.size(); i++) {
		if (op == RTM_GET && w[i] == "count" && i + 1 < w.size() && parse_u32(w[i + 1], 0xffff, count)) {
			i++;
		} else {
			err = "unknown word '" + w[i] + "' for stats nhidx";
			return false;
		}
	}
	m.assign(RTS_RESIDX_HDRLEN + 4, 0);
	m[RTS_RESIDX_KIND] = RTS_RESIDX_KIND_NH;
	m[RTS_RESIDX_LIST] = v == "free" ? RTS_RESIDX_LIST_FREE : RTS_RESIDX_LIST_IN_USE;
	le16enc(&m[RTS_RESIDX_COUNT], (uint16_t)count);
	le32enc(&m[RTS_RESIDX_DATA], start);
	put_hdr(m, RTS_TYPE_RESIDX, RTS_RESIDX_VERSION, op, RTS_RESIDX_DATA);   // the start word's offset
	return true;
}

} // namespace

// "stats rtclass get|clear (index N | name DEV [unit U]) family AF kind K
// [class ID] [class-name NAME] [flags F] [pfestat-flags P] [version V]
// [hdrlen H] [short N]": the route-class counters of a unit's family (type
// 29); P is the request's statistics mode word. version, hdrlen and short
// (the message cut to N bytes) make malformed requests.
bool parse_stats_rtclass(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	uint32_t op = 0, index = 0, unit = 0, af = 0, kind = 0, cls = 0, flags = 0, version = RTS_RTCS_VERSION,
		 hdrlen = RTS_RTCS_HDRLEN, cut = 0, cflags = 0;
	std::string dev, cname;
	if (w.size() >= 3 && w[2] == "get")
		op = RTM_GET;
	else if (w.size() >= 3 && w[2] == "clear")
		op = 6;
	else if (w.size() >= 4 && w[2] == "op" && parse_u32(w[3], 255, op))
		;
	else {
		err = "stats rtclass needs get or clear";
		return false;
	}
	for (size_t i = w[2] == "op" ? 4 : 3; i < w.size(); i++) {
		bool more = i + 1 < w.size();
		if (w[i] == "index" && more && parse_u32(w[i + 1], 0xffffffffu, index))
			i++;
		else if (w[i] == "name" && more && w[i + 1].size() < 255)
			dev = w[++i];
		else if (w[i] == "unit" && more && parse_u32(w[i + 1], 0xffffffffu, unit))
			i++;
		else if (w[i] == "family" && more && parse_u32(w[i + 1], 255, af))
			i++;
		else if (w[i] == "kind" && more && parse_u32(w[i + 1], 255, kind))
			i++;
		else if (w[i] == "class" && more && parse_u32(w[i + 1], 0xffff, cls))
			i++;
		else if (w[i] == "class-name" && more && w[i + 1].size() < 255)
			cname = w[++i];
		else if (w[i] == "flags" && more && parse_u32(w[i + 1], 255, flags))
			i++;
		else if (w[i] == "pfestat-flags" && more && parse_u32(w[i + 1], 0xffff, cflags))
			i++;
		else if (w[i] == "version" && more && parse_u32(w[i + 1], 255, version))
			i++;
		else if (w[i] == "hdrlen" && more && parse_u32(w[i + 1], 0xffff, hdrlen))
			i++;
		else if (w[i] == "short" && more && parse_u32(w[i + 1], 0xffff, cut))
			i++;
		else {
			err = "unknown word '" + w[i] + "' for stats rtclass";
			return false;
		}
	}
	auto pad = [](size_t n) { return (n + 3) & ~(size_t)3; };
	size_t cl = cname.empty() ? 0 : cname.size() + 1, ul = dev.empty() ? 0 : dev.size() + 1;
	m.assign(std::max<size_t>(hdrlen, RTS_RTCS_HDRLEN) + pad(cl) + pad(ul), 0);
	size_t at = hdrlen;
	if (at + pad(cl) + pad(ul) <= m.size()) {
		memcpy(&m[at], cname.data(), cname.size());
		memcpy(&m[at + pad(cl)], dev.data(), dev.size());
	}
	le32enc(&m[RTS_RTCS_IFL], index);
	le16enc(&m[RTS_RTCS_CLASS], (uint16_t)cls);
	le32enc(&m[RTS_RTCS_LOOKUP], unit);
	m[RTS_RTCS_FAMILY] = (uint8_t)af;
	m[RTS_RTCS_CNAMELEN] = (uint8_t)cl;
	m[RTS_RTCS_UNAMELEN] = (uint8_t)ul;
	m[RTS_RTCS_KIND] = (uint8_t)kind;
	le16enc(&m[RTS_RTCS_CFLAGS], (uint16_t)cflags);
	put_hdr(m, RTS_TYPE_RTCS, (uint8_t)version, (uint8_t)op, hdrlen);
	m[7] = (uint8_t)flags;
	if (cut != 0) {
		m.resize(cut);
		le32enc(&m[8], cut);
	}
	return true;
}

bool rts_parse_stats(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	if (w.size() >= 2 && w[1] == "nhidx")
		return parse_stats_nhidx(w, m, err);
	if (w.size() >= 2 && w[1] == "system")
		return parse_stats_system(w, m, err);
	if (w.size() >= 2 && w[1] == "engine")
		return parse_stats_engine(w, m, err);
	if (w.size() >= 2 && w[1] == "engine-info")
		return parse_stats_engine_info(w, m, err);
	if (w.size() >= 2 && w[1] == "dwnmap")
		return parse_stats_dwnmap(w, m, err);
	if (w.size() >= 2 && w[1] == "rtclass")
		return parse_stats_rtclass(w, m, err);
	if (w.size() >= 2 && stats_more_word(w[1]))
		return parse_stats_more(w, m, err);
	if (w.size() < 3 || (w[1] != "device" && w[1] != "unit" && w[1] != "family" && w[1] != "alarm")) {
		err = "stats needs device, unit, family, alarm, mac, macdb, devtype, route or rtsock and what names it";
		return false;
	}
	uint8_t op = RTM_GET, kind = 0, af = 0;
	uint32_t index = 0, unit = 0, relay_flags = 0, relay_id = 0, words[2] = {};
	std::string name;
	size_t i = 2;
	if (w[i] == "index") {
		if (i + 1 >= w.size() || !parse_u32(w[i + 1], w[1] == "device" || w[1] == "alarm" ? 0xffff : 0xffffffffu, index)) {
			err = "stats " + w[1] + " index needs a number";
			return false;
		}
		i += 2;
	} else if (w[1] == "family") {
		if (i + 1 >= w.size() || !parse_u32(w[i], 0xffffffffu, index) || !parse_family(w[i + 1], af)) {
			err = "stats family needs the unit's index and a family";
			return false;
		}
		i += 2;
	} else {
		name = w[i++];
		if (name.size() > 60) {
			err = "a device name has at most 60 characters";
			return false;
		}
		if (w[1] == "unit" && (i >= w.size() || !parse_u32(w[i++], 0xffffffffu, unit))) {
			err = "stats unit needs a unit number after the device";
			return false;
		}
	}
	for (; i < w.size(); i++) {
		uint32_t v;
		bool more = i + 1 < w.size();
		if (w[i] == "next")
			op = RTM_GETNEXT;
		else if (w[i] == "clear")
			op = RTM_CLEAR;
		else if (w[i] == "kind" && w[1] != "alarm" && more && (lookup(STAT_KINDS, w[i + 1], kind) || parse_u32(w[i + 1], 255, v))) {
			if (!lookup(STAT_KINDS, w[i + 1], kind))
				kind = (uint8_t)v;
			i++;
		} else if (w[i] == "relay" && i + 2 < w.size() && parse_u32(w[i + 1], 0xffff, relay_flags) &&
		    parse_u32(w[i + 2], 0xffff, relay_id))
			i += 2;
		else if (w[i] == "words" && w[1] == "unit" && i + 2 < w.size() && parse_u32(w[i + 1], 0xffffffffu, words[0]) &&
		    parse_u32(w[i + 2], 0xffffffffu, words[1]))
			i += 2;
		else {
			err = "unknown word '" + w[i] + "' for stats " + w[1];
			return false;
		}
	}
	m.clear();
	if (w[1] == "device") {
		m.resize(RTS_IFDSM_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_IFDSM_HDRLEN, name);
		le16enc(&m[RTS_IFDSM_INDEX], (uint16_t)index);
		m[RTS_IFDSM_KIND] = kind;
		m[RTS_IFDSM_NAMELEN] = name.empty() ? 0 : (uint8_t)(name.size() + 1);
		le16enc(&m[RTS_IFDSM_RELAY_ID], (uint16_t)relay_id);
		le16enc(&m[RTS_IFDSM_RELAY_FLAGS], (uint16_t)relay_flags);
		put_hdr(m, RTS_TYPE_IFDS, RTS_IFDSM_VERSION, op, RTS_IFDSM_HDRLEN);
	} else if (w[1] == "unit") {
		m.resize(RTS_IFLSM_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_IFLSM_HDRLEN, name);
		le32enc(&m[RTS_IFLSM_UNIT], unit);
		le32enc(&m[RTS_IFLSM_IFL_INDEX], index);
		m[RTS_IFLSM_KIND] = kind;
		m[RTS_IFLSM_NAMELEN] = name.empty() ? 0 : (uint8_t)(name.size() + 1);
		le16enc(&m[RTS_IFLSM_RELAY_ID], (uint16_t)relay_id);
		le16enc(&m[RTS_IFLSM_RELAY_FLAGS], (uint16_t)relay_flags);
		le32enc(&m[RTS_IFLSM_WORDS], words[0]);
		le32enc(&m[RTS_IFLSM_WORDS + 4], words[1]);
		put_hdr(m, RTS_TYPE_IFLS, RTS_IFLSM_VERSION, op, RTS_IFLSM_HDRLEN);
	} else if (w[1] == "alarm") {
		m.resize(RTS_IFDALM_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_IFDALM_HDRLEN, name);
		le16enc(&m[RTS_IFDALM_INDEX], (uint16_t)index);
		le16enc(&m[RTS_IFDALM_NAMELEN], name.empty() ? 0 : (uint16_t)(name.size() + 1));
		le16enc(&m[RTS_IFDALM_RELAY_ID], (uint16_t)relay_id);
		le16enc(&m[RTS_IFDALM_RELAY_FLAGS], (uint16_t)relay_flags);
		put_hdr(m, RTS_TYPE_IFDALM, RTS_IFDALM_VERSION, op, RTS_IFDALM_HDRLEN);
	} else {
		m.resize(RTS_IFFSM_HDRLEN, 0);
		le32enc(&m[RTS_IFFSM_IFL_INDEX], index);
		m[RTS_IFFSM_KIND] = kind;
		m[RTS_IFFSM_AF] = af;
		le16enc(&m[RTS_IFFSM_RELAY_ID], (uint16_t)relay_id);
		le16enc(&m[RTS_IFFSM_RELAY_FLAGS], (uint16_t)relay_flags);
		put_hdr(m, RTS_TYPE_IFFS, RTS_IFFSM_VERSION, op, RTS_IFFSM_HDRLEN);
	}
	return true;
}

bool rts_format_stats(const uint8_t *p, size_t n, bool json, std::string &out)
{
	if (n < 24 || le32dec(p + 8) != n || le32dec(p) == rts_msg_magic_tlv || le32dec(p) == rts_msg_magic_idr)
		return false;
	uint8_t type = p[5];
	uint32_t hdrlen = le16dec(p + RTS_SM_HDRLEN_OFF);
	if ((type != RTS_TYPE_IFDS && type != RTS_TYPE_IFLS && type != RTS_TYPE_IFFS && type != RTS_TYPE_IFDALM &&
	        type != RTS_TYPE_MACSM && type != RTS_TYPE_MACDB && type != RTS_TYPE_IFDA && type != RTS_TYPE_RTSM &&
	        type != RTS_TYPE_RTSSTAT && type != RTS_TYPE_PFESM && type != RTS_TYPE_PFEI && type != RTS_TYPE_RESIDX &&
	        type != RTS_TYPE_DWNMAP && type != RTS_TYPE_RTCS) ||
	    hdrlen > n)
		return false;
	fields f(json);
	f.pos("op", op_name(p[6]));
	uint8_t flags = p[7];
	if (type == RTS_TYPE_IFDS) {
		f.pos("type", "device-stats");
		f.pos("name", reply_name(p, n, hdrlen, get8(p, n, RTS_IFDSM_NAMELEN)));
		f.num("index", get16(p, n, RTS_IFDSM_INDEX));
		traffic_fields(f, p, n, hdrlen, get8(p, n, RTS_IFDSM_NAMELEN), get8(p, n, RTS_IFDSM_FIXLEN));
		f.num("kind", get8(p, n, RTS_IFDSM_KIND));
		f.num("kernel-copy", get8(p, n, RTS_IFDSM_SBYTE0));
		f.str("blocks", list_text(p, n, RTS_IFDSM_FIXLEN, RTS_IFDSM_NFIX, 1));
		f.str("var", list_text(p, n, RTS_IFDSM_VARLEN, RTS_IFDSM_NVAR, 2));
		stats_tlv_fields(f, p, n, hdrlen);
	} else if (type == RTS_TYPE_IFLS) {
		f.pos("type", "unit-stats");
		f.pos("name", reply_name(p, n, hdrlen, get8(p, n, RTS_IFLSM_NAMELEN)) + "." +
		    std::to_string(get32(p, n, RTS_IFLSM_UNIT)));
		f.num("index", get32(p, n, RTS_IFLSM_IFL_INDEX));
		f.num("device-index", get16(p, n, RTS_IFLSM_DEV_INDEX));
		traffic_fields(f, p, n, hdrlen, get8(p, n, RTS_IFLSM_NAMELEN), get8(p, n, RTS_IFLSM_CNTLEN));
		f.num("kind", get8(p, n, RTS_IFLSM_KIND));
		f.num("kernel-copy", get8(p, n, RTS_IFLSM_SBYTE));
		f.str("counters", list_text(p, n, RTS_IFLSM_CNTLEN, 2, 1));
		f.str("var", list_text(p, n, RTS_IFLSM_VARLEN, 2, 2));
		f.str("policers", list_text(p, n, RTS_IFLSM_POLLEN, 2, 2));
		f.str("words", std::to_string(get32(p, n, RTS_IFLSM_WORDS)) + "," +
		    std::to_string(get32(p, n, RTS_IFLSM_WORDS + 4)));
		unit_tlv_fields(f, p, n, hdrlen);
	} else if (type == RTS_TYPE_IFDALM) {
		f.pos("type", "device-alarm");
		f.pos("name", reply_name(p, n, hdrlen, get16(p, n, RTS_IFDALM_NAMELEN)));
		f.num("index", get16(p, n, RTS_IFDALM_INDEX));
		f.num("kind", get16(p, n, RTS_IFDALM_KIND));
		f.hex("value", get32(p, n, RTS_IFDALM_VALUE));
		f.hex("value2", get32(p, n, RTS_IFDALM_VALUE2));
	} else if (type == RTS_TYPE_MACSM) {
		f.pos("type", "mac-stats");
		f.pos("name", reply_name(p, n, hdrlen, get8(p, n, RTS_MACSM_NAMELEN)));
		f.num("kind", get8(p, n, RTS_MACSM_KIND));
		f.hex("first-word", get32(p, n, RTS_MACSM_COUNTERS));
	} else if (type == RTS_TYPE_MACDB) {
		f.pos("type", "mac-db");
		f.pos("name", reply_name(p, n, hdrlen, get8(p, n, RTS_MACDB_NAMELEN)));
		f.num("index", get16(p, n, RTS_MACDB_INDEX));
		f.num("kind", get8(p, n, RTS_MACDB_KIND));
		f.num("entries", get16(p, n, RTS_MACDB_COUNT));
	} else if (type == RTS_TYPE_IFDA) {
		f.pos("type", "device-type");
		f.pos("name", reply_name(p, n, hdrlen, get8(p, n, RTS_IFDA_NAMELEN)));
	} else if (type == RTS_TYPE_RTSM) {
		f.pos("type", "route-stats");
		uint8_t af = (uint8_t)get8(p, n, RTS_RTSM_AF);
		uint32_t plen = get16(p, n, RTS_RTSM_PLEN), words = (plen + 31) / 32;
		if (hdrlen + 4 * words <= n)
			f.pos("prefix", rts_addr_text(af, p + hdrlen, (plen + 7) / 8, (int)plen));
		f.num("kind", get8(p, n, RTS_RTSM_KIND));
		uint32_t at = hdrlen + 4 * words, records = get8(p, n, RTS_RTSM_BLOCK1) / sizeof(rts_rtsm_record);
		for (uint32_t r = 0; r < records && at + sizeof(rts_rtsm_record) <= n; r++, at += sizeof(rts_rtsm_record)) {
			rts_rtsm_record rec;
			memcpy(&rec, p + at, sizeof(rec));
			f.str(r == 0 ? "counters" : "counters2",
			    std::to_string(rec.counters[0]) + "," + std::to_string(rec.counters[1]));
			f.hex(r == 0 ? "record-flags" : "record-flags2", rec.flags);
		}
		f.num("pending", get16(p, n, RTS_RTSM_PENDING));
	} else if (type == RTS_TYPE_DWNMAP) {
		f.pos("type", "down-map");
		f.num("status", get8(p, n, RTS_DWNMAP_STATUS));
		f.num("value", get32(p, n, RTS_DWNMAP_VALUE));
		uint32_t body = get16(p, n, RTS_DWNMAP_VARLEN);
		f.num("body", body);
		if (body != 0) {
			uint32_t count = get16(p, n, RTS_DWNMAP_COUNT), trailing = get16(p, n, RTS_DWNMAP_TRAILING);
			f.num("paths", count);
			f.num("trailing", trailing);
			for (uint32_t i = 0; i < count; i++) {
				size_t at = RTS_DWNMAP_ENTRIES + sizeof(rts_dwnmap_entry) * i;
				if (at + sizeof(rts_dwnmap_entry) > n)
					break;
				rts_dwnmap_entry e;
				memcpy(&e, p + at, sizeof(e));
				std::string v = std::to_string(e.nh_id) + "/" + (e.valid ? "valid" : "skipped") + "/unit=" +
				    std::to_string(e.ifl_index) + "/dev=" + std::to_string(e.ifd_word) + "/af=" +
				    std::to_string(e.af) + "/labels=" + std::to_string(e.nlabels) + "/key=" + std::to_string(e.key);
				if (e.af == 2 || e.af == 28)
					v += "/" + rts_addr_text(e.af, e.addr, e.af == 2 ? 4 : 16, -1);
				for (uint32_t l = 0; l < e.nlabels && l < RTS_DWNMAP_LABELS; l++)
					v += "/label" + std::to_string(l) + "=" + std::to_string(e.labels[l].word >> 12);
				f.str(("path" + std::to_string(i)).c_str(), v);
			}
			size_t at = RTS_DWNMAP_ENTRIES + sizeof(rts_dwnmap_entry) * count;
			std::string hexb;
			for (uint32_t t = 0; t < trailing && at + t < n; t++) {
				char hb[4];
				snprintf(hb, sizeof(hb), "%02x", p[at + t]);
				hexb += hb;
			}
			if (!hexb.empty())
				f.str("trailing-bytes", hexb);
		}
	} else if (type == RTS_TYPE_RTCS) {
		f.pos("type", "route-class");
		uint32_t fmt = get8(p, n, RTS_RTCS_KIND), cl = get8(p, n, RTS_RTCS_CNAMELEN), dl = get8(p, n, RTS_RTCS_UNAMELEN);
		uint32_t dlen = get16(p, n, RTS_RTCS_LEN3);
		f.num("format", fmt);
		f.num("snmp", get32(p, n, RTS_RTCS_IFL));
		f.num("unit", get32(p, n, RTS_RTCS_LOOKUP));
		uint32_t at = hdrlen;
		if (cl != 0) {
			f.num("class", get16(p, n, RTS_RTCS_CLASS));
			f.str("class-name", reply_name(p, n, at, (uint8_t)cl));
			at += (cl + 3) & ~3u;
		}
		f.str("device", reply_name(p, n, at, (uint8_t)dl));
		at += (dl + 3) & ~3u;
		f.num("data", dlen);
		auto counters = [&](uint32_t o) {
			uint64_t v[4] = {};
			if (o + RTCS_COUNTERS <= n) {
				memcpy(&v[0], p + o, 8);
				memcpy(&v[1], p + o + 8, 8);
				uint32_t c32;
				memcpy(&c32, p + o + 16, 4);
				v[2] = c32;
				memcpy(&v[3], p + o + 20, 8);
			}
			return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," +
			    std::to_string(v[3]);
		};
		if (fmt == RTCS_FMT_DST_ALL || fmt == RTCS_FMT_SRC_ALL) {
			uint32_t k = 0;
			for (uint32_t o = at; o + RTCS_REC_NAME < n && o < at + dlen; k++) {
				uint32_t size = p[o + RTCS_REC_SIZE];
				if (size < RTCS_REC_NAME + 1 || o + size > n)
					break;
				f.str(("class" + std::to_string(k)).c_str(),
				    std::to_string(get16(p, n, o + RTCS_REC_ID)) + "/" +
				        std::string(reinterpret_cast<const char *>(p + o + RTCS_REC_NAME),
				            strnlen(reinterpret_cast<const char *>(p + o + RTCS_REC_NAME), size - RTCS_REC_NAME)) +
				        "/" + counters(o));
				o += size;
			}
			f.num("classes", k);
		} else if (dlen != 0) {
			f.str("counters", counters(at));
		}
	} else if (type == RTS_TYPE_PFEI) {
		f.pos("type", "engine-info");
		f.num("peer-type", get8(p, n, RTS_PFEI_TYPE));
		f.num("peer-index", get8(p, n, RTS_PFEI_INDEX));
		f.num("selector", get16(p, n, RTS_PFEI_SELECTOR));
		f.num("body", get32(p, n, RTS_PFEI_BODYLEN));
		f.num("state", get32(p, n, hdrlen + PFEINFO_STATE));
		f.num("attach", get32(p, n, hdrlen + PFEINFO_ATTACH));
		f.num("slot", get32(p, n, hdrlen + PFEINFO_SLOT));
		f.num("attaches", get32(p, n, hdrlen + PFEINFO_COUNTS));
		f.num("close-reason", get32(p, n, hdrlen + PFEINFO_CLOSE));
		if (hdrlen + PFEINFO_NAME + 32 <= n)
			f.str("name", std::string(reinterpret_cast<const char *>(p + hdrlen + PFEINFO_NAME),
			    strnlen(reinterpret_cast<const char *>(p + hdrlen + PFEINFO_NAME), 32)));
		f.num("messages", get32(p, n, hdrlen + PFEINFO_COUNTERS + 12));
	} else if (type == RTS_TYPE_PFESM) {
		f.pos("type", "engine-stats");
		uint8_t kind = (uint8_t)get8(p, n, RTS_PFESM_KIND);
		uint32_t dlen = get16(p, n, RTS_PFESM_DATALEN);
		f.num("kind", kind);
		f.num("who", get8(p, n, RTS_PFESM_WHO));
		f.num("peer-type", get8(p, n, RTS_PFESM_TYPE));
		f.num("peer-index", get16(p, n, RTS_PFESM_VKS));
		f.num("data", dlen);
		// The first counters (big-endian): past the id word where the
		// reply leads with it, past the item and tag headers of a local
		// queue answer.
		uint32_t at = hdrlen;
		if (kind == PFESTATS_MCASTQ || kind == PFESTATS_CPUQ || kind == PFESTATS_TAILQ)
			at += dlen > 224 ? 16 : 0;
		else if (kind != PFESTATS_TRAFFIC && kind != 8 && kind != 9)
			at += 8;
		for (uint32_t c = 0; c < 3 && at + 8 * c + 8 <= hdrlen + dlen && at + 8 * c + 8 <= n; c++) {
			uint64_t x = 0;
			for (int b = 0; b < 8; b++)
				x = x << 8 | p[at + 8 * c + b];
			f.num(("counter" + std::to_string(c + 1)).c_str(), x);
		}
	} else if (type == RTS_TYPE_RESIDX) {
		f.pos("type", "nh-indexes");
		uint32_t count = get16(p, n, RTS_RESIDX_COUNT);
		std::string list;
		for (uint32_t i = 0; i < count && RTS_RESIDX_DATA + 4 * i + 4 <= n; i++)
			list += (i ? "," : "") + std::to_string(get32(p, n, RTS_RESIDX_DATA + 4 * i));
		f.num("count", count);
		f.str("indexes", list);
		if (p[6] == RTM_GETNEXT && count != 0)
			f.str("list", get8(p, n, RTS_RESIDX_LIST) == RTS_RESIDX_LIST_FREE ? "free" : "in-use");
		if (p[6] == RTM_GET)
			f.num("more", get8(p, n, RTS_RESIDX_MORE));
	} else if (type == RTS_TYPE_RTSSTAT) {
		f.pos("type", "rtsock-stats");
		f.num("kind", get8(p, n, RTS_RTSSTAT_KIND));
		f.num("msg-type", get8(p, n, RTS_RTSSTAT_MTYPE));
		// Per op with any count: requests, replies, their bytes and largest lengths.
		for (uint32_t op = 0; op < RTS_RTSSTAT_OPS; op++) {
			uint32_t at = hdrlen + op * RTS_RTSSTAT_RECORD;
			if (at + RTS_RTSSTAT_RECORD > n)
				break;
			uint64_t c[4];
			memcpy(c, p + at + 8, sizeof(c));
			if ((c[0] | c[1] | c[2] | c[3]) == 0)
				continue;
			f.str(op_name((uint8_t)op).c_str(), std::to_string(c[1]) + "," + std::to_string(c[0]) + "," +
			    std::to_string(c[3]) + "," + std::to_string(c[2]) + "," + std::to_string(get32(p, n, at + 4)) + "," +
			    std::to_string(get32(p, n, at)));
		}
	} else {
		f.pos("type", "family-stats");
		f.num("ifl", get32(p, n, RTS_IFFSM_IFL_INDEX));
		f.str("family", name_of(FAMILIES, (uint8_t)get8(p, n, RTS_IFFSM_AF)));
		f.num("unit", get32(p, n, RTS_IFFSM_UNIT));
		f.num("device-index", get16(p, n, RTS_IFFSM_DEV_INDEX));
		f.num("kind", get8(p, n, RTS_IFFSM_KIND));
		f.num("counters", get8(p, n, RTS_IFFSM_CNTLEN));
		f.num("var", get16(p, n, RTS_IFFSM_VARLEN));
		// The counter block: eight 64-bit counters and their validity word.
		if (get8(p, n, RTS_IFFSM_CNTLEN) >= 68 && RTS_IFFSM_HDRLEN + 68 <= n) {
			for (int k = 0; k < 8; k++) {
				uint64_t v;
				memcpy(&v, p + RTS_IFFSM_HDRLEN + 8 * k, sizeof(v));
				f.num(("f" + std::to_string(k)).c_str(), v);
			}
			f.num("valid", get32(p, n, RTS_IFFSM_HDRLEN + 64));
		}
	}
	if (flags & RTS_FLAG_PRIVATE)
		f.str("scope", "private");
	else if (flags & RTS_FLAG_CHASSIS_LOCAL)
		f.str("scope", "chassis-local");
	f.num("length", n);
	out = f.done();
	return true;
}
