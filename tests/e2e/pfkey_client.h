// A PF_KEY key manager on build/kernel through the system-call bridge:
// messages built extension by extension in the system's layout
// (sys/sys/abi/pfkey.h), PF_KEY sockets, and replies read back and split
// into their extensions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/abi/pfkey.h"
#include "tests/e2e/inet_sockets.h"
#include "tools/libsyscall/libsyscall.h"

namespace pfkey {

using libsyscall::arg;
using namespace sysabi;

// One message being built; finish() writes its length.
struct msg {
	std::vector<uint8_t> b;

	template <typename T> T *put(size_t len = sizeof(T))
	{
		size_t at = b.size();
		b.resize(at + ((len + 7) & ~size_t(7)), 0);
		return reinterpret_cast<T *>(b.data() + at);
	}
	sadb_msg *hdr() { return reinterpret_cast<sadb_msg *>(b.data()); }
	msg &finish()
	{
		hdr()->sadb_msg_len = (uint16_t)(b.size() / PFKEY_UNIT);
		return *this;
	}
};

inline msg header(uint8_t type, uint8_t satype, uint32_t seq = 0, uint32_t pid = 0)
{
	msg m;
	sadb_msg *h = m.put<sadb_msg>();
	h->sadb_msg_version = PF_KEY_V2;
	h->sadb_msg_type = type;
	h->sadb_msg_satype = satype;
	h->sadb_msg_seq = seq;
	h->sadb_msg_pid = pid;
	h->keytype = KEY_CLASS_PFKEY;
	return m;
}

inline uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

// The SA extension; spi in host order.
inline void sa(msg &m, uint32_t spi, uint8_t auth, uint8_t enc, const char *name = "", uint8_t replay = 4,
    uint32_t flags = 0)
{
	sadb_sa *s = m.put<sadb_sa>();
	s->sadb_sa_len = sizeof(sadb_sa) / PFKEY_UNIT;
	s->sadb_sa_exttype = SADB_EXT_SA;
	s->sadb_sa_spi = be32(spi);
	s->sadb_sa_replay = replay;
	s->sadb_sa_auth = auth;
	s->sadb_sa_encrypt = enc;
	s->sadb_sa_flags = flags;
	strncpy(s->sadb_sa_name, name, sizeof(s->sadb_sa_name) - 1);
}

inline void addr(msg &m, uint16_t type, const char *a, uint8_t prefix = 32, uint8_t proto = 255, uint16_t port = 0)
{
	inet_sockets::sin4 sin = inet_sockets::sin_of(a, port);
	sadb_address *x = m.put<sadb_address>(sizeof(sadb_address) + sizeof(sin));
	x->sadb_address_len = (uint16_t)((sizeof(sadb_address) + sizeof(sin)) / PFKEY_UNIT);
	x->sadb_address_exttype = type;
	x->sadb_address_proto = proto;
	x->sadb_address_prefixlen = prefix;
	memcpy(x + 1, &sin, sizeof(sin));
}

inline void addr6(msg &m, uint16_t type, const char *a, uint8_t prefix = 128, uint8_t proto = 255)
{
	inet_sockets::sin6 sin = inet_sockets::sin6_of(a, 0);
	sadb_address *x = m.put<sadb_address>(sizeof(sadb_address) + sizeof(sin));
	x->sadb_address_len = (uint16_t)((sizeof(sadb_address) + ((sizeof(sin) + 7) & ~size_t(7))) / PFKEY_UNIT);
	x->sadb_address_exttype = type;
	x->sadb_address_proto = proto;
	x->sadb_address_prefixlen = prefix;
	memcpy(x + 1, &sin, sizeof(sin));
}

inline void addrs(msg &m, const char *src, const char *dst, uint8_t prefix = 32)
{
	addr(m, SADB_EXT_ADDRESS_SRC, src, prefix);
	addr(m, SADB_EXT_ADDRESS_DST, dst, prefix);
}

// A key extension of bits bits carrying the key bytes given.
inline void key(msg &m, uint16_t type, uint16_t bits, const std::vector<uint8_t> &bytes)
{
	sadb_key *k = m.put<sadb_key>(sizeof(sadb_key) + bytes.size());
	k->sadb_key_len = (uint16_t)((sizeof(sadb_key) + bytes.size() + 7) / PFKEY_UNIT);
	k->sadb_key_exttype = type;
	k->sadb_key_bits = bits;
	memcpy(k + 1, bytes.data(), bytes.size());
}

inline void lifetime(msg &m, uint16_t type, uint64_t addtime, uint64_t usetime = 0, uint64_t bytes = 0)
{
	sadb_lifetime *l = m.put<sadb_lifetime>();
	l->sadb_lifetime_len = sizeof(sadb_lifetime) / PFKEY_UNIT;
	l->sadb_lifetime_exttype = type;
	l->sadb_lifetime_bytes = bytes;
	l->sadb_lifetime_addtime = addtime;
	l->sadb_lifetime_usetime = usetime;
}

inline void spirange(msg &m, uint32_t lo, uint32_t hi)
{
	sadb_spirange *r = m.put<sadb_spirange>();
	r->sadb_spirange_len = sizeof(sadb_spirange) / PFKEY_UNIT;
	r->sadb_spirange_exttype = SADB_EXT_SPIRANGE;
	r->sadb_spirange_min = lo;
	r->sadb_spirange_max = hi;
}

// A policy extension; with IPsec action, one transport request of proto.
inline void policy(msg &m, uint16_t action, uint8_t dir, uint32_t id = 0, uint16_t proto = 0)
{
	size_t len = sizeof(sadb_x_policy) + (proto != 0 ? sizeof(sadb_x_ipsecrequest) : 0);
	sadb_x_policy *p = m.put<sadb_x_policy>(len);
	p->sadb_x_policy_len = (uint16_t)(len / PFKEY_UNIT);
	p->sadb_x_policy_exttype = SADB_X_EXT_POLICY;
	p->sadb_x_policy_type = action;
	p->sadb_x_policy_dir = dir;
	p->sadb_x_policy_id = id;
	if (proto != 0) {
		auto *r = reinterpret_cast<sadb_x_ipsecrequest *>(p + 1);
		r->sadb_x_ipsecrequest_len = sizeof(*r);
		r->sadb_x_ipsecrequest_proto = proto;
		r->sadb_x_ipsecrequest_mode = IPSEC_MODE_TRANSPORT;
		r->sadb_x_ipsecrequest_level = IPSEC_LEVEL_REQUIRE;
	}
}

inline void proposal(msg &m)
{
	sadb_prop *p = m.put<sadb_prop>(sizeof(sadb_prop) + sizeof(sadb_comb));
	p->sadb_prop_len = (uint16_t)((sizeof(sadb_prop) + sizeof(sadb_comb)) / PFKEY_UNIT);
	p->sadb_prop_exttype = SADB_EXT_PROPOSAL;
	p->sadb_prop_replay = 32;
}

// A TCP signature SA (type 11) for segments to dst's port: keyed by key
// (key kind 0, algorithm 252: TCP MD5) or naming the key chain key (kind
// 2) in the routing instance name.
inline msg tcpsig_sa(uint8_t type, const char *dst, uint16_t port, const std::string &key, uint8_t kind = 0,
    uint8_t alg = SADB_X_AALG_TCP_MD5, const char *name = "default")
{
	msg m = header(type, SADB_X_SATYPE_TCPSIGNATURE);
	m.hdr()->key_kind = kind;
	sa(m, port, alg, 0, name, 0, SADB_X_EXT_OLD);
	if (strchr(dst, ':') != nullptr) {
		addr6(m, SADB_EXT_ADDRESS_SRC, "::");
		addr6(m, SADB_EXT_ADDRESS_DST, dst);
	} else {
		addr(m, SADB_EXT_ADDRESS_SRC, "0.0.0.0");
		addr(m, SADB_EXT_ADDRESS_DST, dst);
	}
	if (!key.empty())
		pfkey::key(m, SADB_EXT_KEY_AUTH, (uint16_t)(key.size() * 8), std::vector<uint8_t>(key.begin(), key.end()));
	return m;
}

// A key-chain request (message class 2) of op on the chain name.
inline msg keychain(uint32_t op, const char *name, uint32_t tolerance = 0)
{
	msg m;
	keychain_msghdr *h = m.put<keychain_msghdr>();
	h->kc_msg.sadb_msg_version = PF_KEY_V2;
	h->kc_msg.keytype = KEY_CLASS_KEYCHAIN;
	h->kc_op = op;
	h->kc_tolerance = tolerance;
	strncpy(h->kc_name, name, sizeof(h->kc_name) - 1);
	return m;
}

// One more element of an element add.
inline void keychain_elem(msg &m, uint8_t id, uint32_t start, const std::string &key)
{
	keychain_elem_rec *r = m.put<keychain_elem_rec>(keychain_elem_rec_size((uint32_t)key.size()));
	r->start = start;
	r->keyid = id;
	r->keylen = (uint8_t)key.size();
	memcpy(r->key, key.data(), key.size());
	reinterpret_cast<keychain_msghdr *>(m.b.data())->kc_count++;
}

// A PF_KEY socket's descriptor, or -errno.
inline int open(libsyscall::conn &c)
{
	return inet_sockets::so_socket(c, SYS_SOCK_RAW, PF_KEY_V2, SYS_PF_KEY);
}

// Writes bytes as they are: 0 or the error the write gives.
inline int write_raw(libsyscall::conn &c, int fd, const void *p, size_t n)
{
	return c.call(CALL_write, {arg::value_of((uint32_t)fd), arg::in(p, (uint32_t)n), arg::value_of((uint32_t)n)})
	    .error;
}
inline int send(libsyscall::conn &c, int fd, msg &m)
{
	m.finish();
	return write_raw(c, fd, m.b.data(), m.b.size());
}

// A received message split into its extensions (offsets into raw).
struct reply {
	std::vector<uint8_t> raw;
	size_t off[SADB_EXT_MAX + 1] = {};
	bool parsed = false;

	const sadb_msg &hdr() const { return *reinterpret_cast<const sadb_msg *>(raw.data()); }
	template <typename T> const T *ext(int type) const
	{
		return off[type] != 0 ? reinterpret_cast<const T *>(raw.data() + off[type]) : nullptr;
	}
	bool has(int type) const { return off[type] != 0; }
};

inline bool split(reply &r)
{
	if (r.raw.size() < sizeof(sadb_msg) || r.hdr().sadb_msg_len * PFKEY_UNIT != r.raw.size())
		return false;
	size_t at = sizeof(sadb_msg);
	while (at + sizeof(sadb_ext) <= r.raw.size()) {
		const sadb_ext *e = reinterpret_cast<const sadb_ext *>(r.raw.data() + at);
		size_t len = e->sadb_ext_len * PFKEY_UNIT;
		if (len == 0 || at + len > r.raw.size() || e->sadb_ext_type > SADB_EXT_MAX)
			return false;
		r.off[e->sadb_ext_type] = at;
		at += len;
	}
	r.parsed = at == r.raw.size();
	return r.parsed;
}

// The next message on fd within ms (false when none comes).
inline bool recv(libsyscall::conn &c, int fd, reply &out, int ms = 5000)
{
	out = reply{};
	if (!inet_sockets::so_readable(c, fd, ms))
		return false;
	std::vector<uint8_t> buf(8192);
	uint8_t from[16];
	uint32_t flen = sizeof(from);
	libsyscall::result r = c.call(CALL_recvfrom, {arg::value_of((uint32_t)fd), arg::out(buf.data(), 8192),
	    arg::value_of(8192), arg::value_of((uint32_t)SYS_MSG_DONTWAIT), arg::out(from, sizeof(from)),
	    arg::inout(&flen, 4)});
	if (r.error != 0)
		return false;
	out.raw.assign(buf.begin(), buf.begin() + r.rv0);
	split(out);
	return true;
}

// Whether nothing is waiting on fd.
inline bool quiet(libsyscall::conn &c, int fd, int ms = 200)
{
	return !inet_sockets::so_readable(c, fd, ms);
}

// Sends m and reads the sender's answer: its errno (a reply's or the
// write's), -1 when no answer came.
inline int exchange(libsyscall::conn &c, int fd, msg &m, reply *out = nullptr)
{
	int error = send(c, fd, m);
	reply r;
	if (!recv(c, fd, r))
		return error != 0 ? error : -1;
	if (out != nullptr)
		*out = r;
	return r.hdr().sadb_msg_errno;
}

} // namespace pfkey
