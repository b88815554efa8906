// How build/tools/rtsock shows what it reads: the field list of a line
// (words or JSON members) and the texts of the values messages carry.
#include "tools/rtsock/rtsock_cmd.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "schema/dfw.h"
#include "lib/libidl/sockaddr_idl.h"

void fields::str(const char *k, const std::string &v)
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

void fields::number(const char *k, const std::string &v)
{
	if (json_) {
		sep();
		out_ += '"';
		out_ += k;
		out_ += "\":" + v;
	} else {
		word(k);
		word(v);
	}
}

void fields::num(const char *k, uint64_t v) { number(k, std::to_string(v)); }

void fields::inum(const char *k, int64_t v) { number(k, std::to_string(v)); }

void fields::hex(const char *k, uint64_t v)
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

void fields::list(const char *k, const std::vector<fields> &items)
{
	std::string v;
	for (const fields &i : items)
		v += (v.empty() ? "" : ",") + i.done();
	if (json_) {
		sep();
		out_ += '"';
		out_ += k;
		out_ += "\":[" + v + "]";
	} else {
		word(k);
		word(v.empty() ? "-" : v);
	}
}

void fields::pos(const char *k, const std::string &v)
{
	if (json_)
		str(k, v);
	else
		word(v);
}

void fields::sep()
{
	if (!out_.empty())
		out_ += ',';
}

void fields::word(const std::string &w)
{
	if (!out_.empty())
		out_ += ' ';
	out_ += w;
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
	if (sa[1] == SDL_FAMILY && sa[0] == 8) {
		// a short one: the MAC right after the family
		char b[18];
		snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", sa[2], sa[3], sa[4], sa[5], sa[6], sa[7]);
		return b;
	}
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

std::string unit_name(const idl_bytes &dev, uint32_t unit)
{
	std::string d = name_text(dev);
	return (d.empty() ? "?" : d) + "." + std::to_string(unit);
}

// A filter apply list as KIND:INDEX,... ("none" when empty).
std::string obj_index_text(const iftlv_type_id_idx_seq_rec &seq)
{
	const auto &l = seq.entries;
	std::string t;
	for (uint32_t k = 0; l.ptr && k < l.count; k++) {
		const iftlv_type_id_idx_idl_rec &e = l.ptr.get()[k];
		t += (t.empty() ? "" : ",") + std::to_string(e.type) + ":" + std::to_string(e.id) + ":" + std::to_string(e.index);
	}
	return t;
}

std::string filters_text(const dfw_apply_info_rec &info)
{
	std::string t;
	for (uint32_t i = 0; info.binds.ptr && i < info.binds.count; i++) {
		const dfw_bind_rec &b = info.binds.ptr.get()[i];
		t += (i ? "," : "") + std::to_string(b.bind_kind) + ":" + std::to_string(b.bind_index);
	}
	return t.empty() ? "none" : t;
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
