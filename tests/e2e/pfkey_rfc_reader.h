// An independent reader of PF_KEY v2 messages, written from RFC 2367's
// layouts (with this system's 24-byte header and 144-byte SA extension)
// by byte offset, not from the kernel's declarations: a reply that the
// declarations and the kernel agree on but the wire layout does not is
// caught here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pfkey_rfc {

// Host byte order (the hosted kernel's is the host's) and network order.
inline uint16_t u16(const uint8_t *p) { uint16_t v; memcpy(&v, p, 2); return v; }
inline uint32_t u32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline uint64_t u64(const uint8_t *p) { uint64_t v; memcpy(&v, p, 8); return v; }
inline uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The header, field by field.
struct header {
	uint8_t version, type, error, satype;
	uint16_t len_units, reserved;
	uint32_t seq, pid, msg_class, key_kind;
};

inline header read_header(const uint8_t *p)
{
	return header{ p[0], p[1], p[2], p[3], u16(p + 4), u16(p + 6), u32(p + 8), u32(p + 12), u32(p + 16),
		u32(p + 20) };
}

// One extension: its type, where it starts, its byte length.
struct ext {
	uint16_t type;
	size_t off, len;
};

// The walk of a whole message; empty, with ok false, when the lengths do
// not add up to the header's.
struct message {
	std::vector<uint8_t> raw;
	header h{};
	std::vector<ext> exts;
	bool ok = false;

	const uint8_t *at(const ext &e) const { return raw.data() + e.off; }
	const ext *find(uint16_t type) const
	{
		for (const ext &e : exts)
			if (e.type == type)
				return &e;
		return nullptr;
	}
	std::vector<uint16_t> order() const
	{
		std::vector<uint16_t> v;
		for (const ext &e : exts)
			v.push_back(e.type);
		return v;
	}
	// Bytes of an extension.
	std::vector<uint8_t> bytes(const ext &e) const { return { at(e), at(e) + e.len }; }
};

inline message read(const std::vector<uint8_t> &raw)
{
	message m;
	m.raw = raw;
	if (raw.size() < 24)
		return m;
	m.h = read_header(raw.data());
	if ((size_t)m.h.len_units * 8 != raw.size())
		return m;
	size_t at = 24;
	while (at + 4 <= raw.size()) {
		size_t len = (size_t)u16(raw.data() + at) * 8;
		if (len == 0 || at + len > raw.size())
			return m;
		m.exts.push_back({ u16(raw.data() + at + 2), at, len });
		at += len;
	}
	m.ok = at == raw.size();
	return m;
}

// SA extension (144 bytes).
struct sa_ext {
	uint32_t spi;
	uint8_t replay, state, auth, encrypt;
	uint32_t flags;
	std::string name;
	bool name_terminated;
};

inline sa_ext read_sa(const uint8_t *p)
{
	const char *n = reinterpret_cast<const char *>(p + 16);
	size_t l = strnlen(n, 128);
	return sa_ext{ be32(p + 4), p[8], p[9], p[10], p[11], u32(p + 12), std::string(n, l), l < 128 };
}

// Address extension: the socket address after an 8-byte head.
struct addr_ext {
	uint8_t proto, prefixlen;
	uint16_t reserved;
	uint8_t sa_len, family;
	const uint8_t *sa;
};

inline addr_ext read_addr(const uint8_t *p)
{
	return addr_ext{ p[4], p[5], u16(p + 6), p[8], p[9], p + 8 };
}

struct lifetime_ext {
	uint32_t allocations;
	uint64_t bytes, addtime, usetime;
};

inline lifetime_ext read_lifetime(const uint8_t *p)
{
	return lifetime_ext{ u32(p + 4), u64(p + 8), u64(p + 16), u64(p + 24) };
}

struct sa2_ext {
	uint8_t mode;
	uint32_t sequence, reqid;
};

inline sa2_ext read_sa2(const uint8_t *p) { return sa2_ext{ p[4], u32(p + 8), u32(p + 12) }; }

struct key_ext {
	uint16_t bits;
	const uint8_t *key;
};

inline key_ext read_key(const uint8_t *p) { return key_ext{ u16(p + 4), p + 8 }; }

// Policy extension and its requests (each: byte length, protocol, mode,
// level, request id, then the socket addresses).
struct request {
	uint16_t len, proto;
	uint8_t mode, level;
	uint16_t reqid;
};

struct policy_ext {
	uint16_t action;
	uint8_t dir;
	uint32_t id;
	std::vector<request> reqs;
	bool reqs_fill_it;
};

inline policy_ext read_policy(const uint8_t *p, size_t len)
{
	policy_ext x{ u16(p + 4), p[6], u32(p + 8), {}, false };
	size_t at = 16;
	while (at + 8 <= len) {
		request r{ u16(p + at), u16(p + at + 2), p[at + 4], p[at + 5], u16(p + at + 6) };
		if (r.len < 8 || at + r.len > len)
			return x;
		x.reqs.push_back(r);
		at += r.len;
	}
	x.reqs_fill_it = at == len;
	return x;
}

} // namespace pfkey_rfc
