// Tunnel units' addresses: the outer header templates "unit ... tunnel",
// "udp-tunnel" and "pim-tunnel" give, as the link-level address a tunnel
// unit's message carries.
#include "tools/rtsock/rtsock_cmd.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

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

// The source and destination of an outer IPv4 header, the first two of
// parts, into its template.
bool outer_ipv4(const std::vector<std::string> &parts, uint8_t ip[20])
{
	return parts.size() >= 2 && inet_pton(AF_INET, parts[0].c_str(), ip + 12) == 1 &&
	    inet_pton(AF_INET, parts[1].c_str(), ip + 16) == 1;
}

// "proto=P", "ttl=N" or "vhl=N": an outer IPv4 header's field.
bool ip_field(const std::string &p, uint8_t ip[20])
{
	uint32_t v = 0;
	const struct {
		const char *key;
		int at;
	} keys[] = { { "proto=", 9 }, { "ttl=", 8 }, { "vhl=", 0 } };
	for (const auto &k : keys) {
		size_t n = strlen(k.key);
		if (p.compare(0, n, k.key) == 0 && parse_u32(p.substr(n), 0xFF, v)) {
			ip[k.at] = (uint8_t)v;
			return true;
		}
	}
	return false;
}

} // namespace

// The tunnel address of a GRE unit: "SRC,DST[,csum][,key=K][,seq=N][,ttl=N][,df][,tables=S/D]":
// a link-level address of type 131 with the outer IPv4 header template and
// a selector of the GRE template's first bytes and the two table ids.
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
	uint8_t ip[20] = {};
	if (!outer_ipv4(parts, ip))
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
		} else if (ip_field(p, ip)) {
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
	uint8_t ip[20] = {};
	if (!outer_ipv4(parts, ip))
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
		} else if (ip_field(p, ip)) {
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
