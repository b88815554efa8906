// PF_KEY sockets in kernel-world tests: messages built extension by
// extension into a flat buffer, written through the family's send, and the
// kernel's messages read back without waiting.
#pragma once

#include "sys/netkey/keydb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"
#include "tests/ktest.h"

struct kt_pfkey_msg {
	uint8_t b[PFKEY_MSG_MAX];
	size_t len = 0;

	template <typename T> T *put(size_t n = sizeof(T))
	{
		size_t padded = (n + 7) & ~size_t(7);
		if (len + padded > sizeof(b))
			panic("kt_pfkey_msg: %zu bytes do not fit", len + padded);
		T *p = reinterpret_cast<T *>(b + len);
		memset(p, 0, padded);
		len += padded;
		return p;
	}
	struct sadb_msg *hdr() { return reinterpret_cast<struct sadb_msg *>(b); }
};

inline void kt_pfkey_hdr(kt_pfkey_msg &m, uint8_t type, uint8_t satype, uint32_t seq = 0)
{
	m.len = 0;
	struct sadb_msg *h = m.put<struct sadb_msg>();
	h->sadb_msg_version = PF_KEY_V2;
	h->sadb_msg_type = type;
	h->sadb_msg_satype = satype;
	h->sadb_msg_seq = seq;
	h->keytype = KEY_CLASS_PFKEY;
}

// An IPv4 address extension for 192.0.2.<host> (0.0.0.0 for host 0).
inline void kt_pfkey_addr(kt_pfkey_msg &m, uint16_t type, uint8_t host)
{
	struct sadb_address *a = m.put<struct sadb_address>(sizeof(struct sadb_address) + 16);
	a->sadb_address_len = 3;
	a->sadb_address_exttype = type;
	a->sadb_address_proto = 255;
	a->sadb_address_prefixlen = 32;
	uint8_t *sa = reinterpret_cast<uint8_t *>(a + 1);
	sa[0] = 16;
	sa[1] = AF_INET;
	if (host != 0) {
		sa[4] = 192;
		sa[6] = 2;
		sa[7] = host;
	}
}

inline void kt_pfkey_addrs(kt_pfkey_msg &m, uint8_t src, uint8_t dst)
{
	kt_pfkey_addr(m, SADB_EXT_ADDRESS_SRC, src);
	kt_pfkey_addr(m, SADB_EXT_ADDRESS_DST, dst);
}

inline void kt_pfkey_lifetime(kt_pfkey_msg &m, uint16_t type, uint64_t addtime, uint64_t usetime = 0)
{
	struct sadb_lifetime *l = m.put<struct sadb_lifetime>();
	l->sadb_lifetime_len = sizeof(*l) / PFKEY_UNIT;
	l->sadb_lifetime_exttype = type;
	l->sadb_lifetime_addtime = addtime;
	l->sadb_lifetime_usetime = usetime;
}

// An ESP SA (3DES, HMAC-SHA1) of spi (host order) from .1 to .2.
inline void kt_pfkey_esp(kt_pfkey_msg &m, uint8_t type, uint32_t spi)
{
	kt_pfkey_hdr(m, type, SADB_SATYPE_ESP);
	struct sadb_sa *sa = m.put<struct sadb_sa>();
	sa->sadb_sa_len = sizeof(*sa) / PFKEY_UNIT;
	sa->sadb_sa_exttype = SADB_EXT_SA;
	sa->sadb_sa_spi = htobe32_k(spi);
	sa->sadb_sa_replay = 4;
	sa->sadb_sa_auth = 3;
	sa->sadb_sa_encrypt = 3;
	kt_pfkey_addrs(m, 1, 2);
	const int bits[2] = { 160, 192 };
	const uint16_t types[2] = { SADB_EXT_KEY_AUTH, SADB_EXT_KEY_ENCRYPT };
	for (int i = 0; i < 2; i++) {
		size_t n = (size_t)bits[i] / 8;
		struct sadb_key *k = m.put<struct sadb_key>(sizeof(struct sadb_key) + n);
		k->sadb_key_len = (uint16_t)((sizeof(*k) + n + 7) / PFKEY_UNIT);
		k->sadb_key_exttype = types[i];
		k->sadb_key_bits = (uint16_t)bits[i];
		memset(k + 1, 0x3c + i, n);
	}
}

// An ESP GETSPI from .1 to .dst for exactly spi.
inline void kt_pfkey_getspi(kt_pfkey_msg &m, uint8_t dst, uint32_t spi)
{
	kt_pfkey_hdr(m, SADB_GETSPI, SADB_SATYPE_ESP);
	kt_pfkey_addrs(m, 1, dst);
	struct sadb_spirange *r = m.put<struct sadb_spirange>();
	r->sadb_spirange_len = sizeof(*r) / PFKEY_UNIT;
	r->sadb_spirange_exttype = SADB_EXT_SPIRANGE;
	r->sadb_spirange_min = r->sadb_spirange_max = spi;
}

inline struct socket *kt_pfkey_socket(void)
{
	struct socket *so = nullptr;
	if (socreate(PF_KEY, &so, SOCK_RAW, PF_KEY_V2, curthread->td_ucred, curthread) != 0)
		panic("kt_pfkey_socket: no PF_KEY socket");
	return so;
}

// Writes n bytes of m (the header's length is the message's own); the
// write's error.
inline int kt_pfkey_write(struct socket *so, kt_pfkey_msg &m, size_t n = 0)
{
	m.hdr()->sadb_msg_len = (uint16_t)(m.len / PFKEY_UNIT);
	struct iovec iov = { m.b, (uint32_t)(n != 0 ? n : m.len) };
	struct uio uio = { &iov, 1, 0, (int)iov.iov_len, UIO_SYSSPACE, UIO_WRITE, curthread };
	return so->so_proto->pr_usrreqs->pru_sosend(so, nullptr, &uio, nullptr, nullptr, 0, curthread);
}

// The next message waiting on so into m; false when none is.
inline bool kt_pfkey_read(struct socket *so, kt_pfkey_msg &m)
{
	struct iovec iov = { m.b, (uint32_t)sizeof(m.b) };
	struct uio uio = { &iov, 1, 0, (int)sizeof(m.b), UIO_SYSSPACE, UIO_READ, curthread };
	int flags = MSG_DONTWAIT;
	if (soreceive(so, nullptr, &uio, nullptr, nullptr, &flags) != 0)
		return false;
	m.len = sizeof(m.b) - (size_t)uio.uio_resid;
	return m.len >= sizeof(struct sadb_msg);
}

// Messages of type waiting on so (the others are read and dropped too).
inline int kt_pfkey_count(struct socket *so, uint8_t type, uint32_t *last_seq = nullptr)
{
	kt_pfkey_msg m;
	int n = 0;
	while (kt_pfkey_read(so, m))
		if (m.hdr()->sadb_msg_type == type) {
			n++;
			if (last_seq != nullptr)
				*last_seq = m.hdr()->sadb_msg_seq;
		}
	return n;
}

// Writes m and reads the writer's answer: its errno, -1 without one.
inline int kt_pfkey_ask(struct socket *so, kt_pfkey_msg &m)
{
	int error = kt_pfkey_write(so, m);
	kt_pfkey_msg r;
	if (!kt_pfkey_read(so, r))
		return error != 0 ? error : -1;
	return r.hdr()->sadb_msg_errno;
}

// A key-chain request (message class 2) of op on the chain name.
inline void kt_keychain_hdr(kt_pfkey_msg &m, uint32_t op, const char *name, uint32_t tolerance = 0)
{
	m.len = 0;
	struct keychain_msghdr *h = m.put<struct keychain_msghdr>();
	h->kc_msg.sadb_msg_version = PF_KEY_V2;
	h->kc_msg.keytype = KEY_CLASS_KEYCHAIN;
	h->kc_op = op;
	h->kc_tolerance = tolerance;
	strlcpy(h->kc_name, name, sizeof(h->kc_name));
}

// One more element record of an element add.
inline void kt_keychain_rec(kt_pfkey_msg &m, uint8_t id, uint32_t start, const void *key, uint8_t keylen)
{
	struct keychain_elem_rec *r = m.put<struct keychain_elem_rec>(keychain_elem_rec_size(keylen));
	r->start = start;
	r->keyid = id;
	r->keylen = keylen;
	memcpy(r->key, key, keylen);
	reinterpret_cast<struct keychain_msghdr *>(m.b)->kc_count++;
}

// Writes a key-chain request and reads its reply into r (when given);
// the write's error.
inline int kt_keychain_ask(struct socket *so, kt_pfkey_msg &m, kt_pfkey_msg *r = nullptr)
{
	int error = kt_pfkey_write(so, m);
	kt_pfkey_msg scratch;
	kt_pfkey_read(so, r != nullptr ? *r : scratch);
	return error;
}

// The chain (made when missing, with that tolerance) gets element id.
inline int kt_keychain_key(struct socket *so, const char *chain, uint8_t id, uint32_t start, const char *key,
    uint32_t tolerance = 30)
{
	kt_pfkey_msg m;
	kt_keychain_hdr(m, KEYCHAIN_OP_ADD, chain, tolerance);
	int error = kt_keychain_ask(so, m);
	if (error != 0 && error != EEXIST)
		return error;
	kt_keychain_hdr(m, KEYCHAIN_OP_ELEM_ADD, chain);
	kt_keychain_rec(m, id, start, key, (uint8_t)strlen(key));
	return kt_keychain_ask(so, m);
}

// A TCP signature SA for destination address dst (4 or 16 bytes) and
// port, keyed by key (key kind 0) or naming the chain key (key kind 2);
// with soft, soft and hard add times of soft and 10 x soft seconds.
inline int kt_tcpsig_sa(struct socket *so, uint8_t family, const void *dst, uint16_t port, const char *key,
    uint8_t kind = 0, uint8_t alg = SADB_X_AALG_TCP_MD5, const char *name = "default", uint8_t type = SADB_ADD,
    uint64_t soft = 0)
{
	kt_pfkey_msg m;
	kt_pfkey_hdr(m, type, SADB_X_SATYPE_TCPSIGNATURE);
	m.hdr()->key_kind = kind;
	struct sadb_sa *sa = m.put<struct sadb_sa>();
	sa->sadb_sa_len = sizeof(*sa) / PFKEY_UNIT;
	sa->sadb_sa_exttype = SADB_EXT_SA;
	sa->sadb_sa_spi = htobe32_k(port);
	sa->sadb_sa_auth = alg;
	sa->sadb_sa_flags = SADB_X_EXT_OLD;
	strlcpy(sa->sadb_sa_name, name, sizeof(sa->sadb_sa_name));
	size_t salen = family == AF_INET ? 16 : 28;
	const uint16_t types[] = { SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST };
	for (uint16_t type : types) {
		struct sadb_address *a = m.put<struct sadb_address>(sizeof(struct sadb_address) + salen);
		a->sadb_address_len = (uint16_t)((sizeof(*a) + ((salen + 7) & ~size_t(7))) / PFKEY_UNIT);
		a->sadb_address_exttype = type;
		a->sadb_address_proto = 255;
		a->sadb_address_prefixlen = family == AF_INET ? 32 : 128;
		uint8_t *p = reinterpret_cast<uint8_t *>(a + 1);
		p[0] = (uint8_t)salen;
		p[1] = family;
		if (type == SADB_EXT_ADDRESS_DST)
			memcpy(p + (family == AF_INET ? 4 : 8), dst, family == AF_INET ? 4 : 16);
	}
	size_t n = strlen(key);
	struct sadb_key *k = m.put<struct sadb_key>(sizeof(struct sadb_key) + n);
	k->sadb_key_len = (uint16_t)((sizeof(*k) + n + 7) / PFKEY_UNIT);
	k->sadb_key_exttype = SADB_EXT_KEY_AUTH;
	k->sadb_key_bits = (uint16_t)(n * 8);
	memcpy(k + 1, key, n);
	if (soft != 0) {
		kt_pfkey_lifetime(m, SADB_EXT_LIFETIME_HARD, soft * 10);
		kt_pfkey_lifetime(m, SADB_EXT_LIFETIME_SOFT, soft);
	}
	return kt_pfkey_ask(so, m);
}

// The live SA of spi (host order), or null.
inline struct secasvar *kt_sav_of(uint32_t spi)
{
	struct secasvar *sav;
	TAILQ_FOREACH(sav, &satailq, tailq)
		if (sav->spi == htobe32_k(spi) && sav->state != SADB_SASTATE_DEAD)
			return sav;
	return nullptr;
}
