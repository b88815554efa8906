#ifndef _TESTS_SYS_NETINET_KT_IPSEC_H_
#define _TESTS_SYS_NETINET_KT_IPSEC_H_

// Pieces shared by the authentication and cipher tests: hex text, SAs with
// key records, and packets spread over mbuf chains at chosen offsets.
#include "sys/net/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"

static inline size_t kt_unhex(const char *h, uint8_t *out)
{
	size_t n = 0;
	for (; h[0] && h[1]; h += 2) {
		auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
		out[n++] = (uint8_t)(v(h[0]) << 4 | v(h[1]));
	}
	return n;
}

// An SA of the kernel SA database with its own key and IV records (sa()
// points the entry at them, so a copy is an SA of its own).
struct kt_sa {
	struct ipsec_sadb_entry e = {};
	bool has_auth = false, has_enc = false, has_iv = false;
	struct {
		struct ipsec_sadb_key head;
		uint8_t bytes[256];
	} auth = {}, enc = {};
	struct {
		struct ipsec_sadb_iv head;
		uint8_t bytes[16];
	} iv = {};

	kt_sa &auth_key(uint16_t alg, const uint8_t *k, size_t n)
	{
		auth.head.sadbk_alg = alg;
		auth.head.sadbk_bits = (uint16_t)(n * 8);
		memcpy(auth.bytes, k, n);
		has_auth = true;
		return *this;
	}
	kt_sa &auth_hex(uint16_t alg, const char *hex)
	{
		uint8_t k[256];
		return auth_key(alg, k, kt_unhex(hex, k));
	}
	kt_sa &enc_key(uint16_t alg, const uint8_t *k, size_t n)
	{
		enc.head.sadbk_alg = alg;
		enc.head.sadbk_bits = (uint16_t)(n * 8);
		memcpy(enc.bytes, k, n);
		has_enc = true;
		return *this;
	}
	kt_sa &enc_hex(uint16_t alg, const char *hex)
	{
		uint8_t k[256];
		return enc_key(alg, k, kt_unhex(hex, k));
	}
	kt_sa &iv_bytes(const uint8_t *v, uint32_t n)
	{
		iv.head.sadbiv_len = n;
		memcpy(iv.bytes, v, n);
		has_iv = true;
		return *this;
	}
	struct ipsec_sadb_entry *sa()
	{
		e.sadbe_auth_key = has_auth ? &auth.head : nullptr;
		e.sadbe_enc_key = has_enc ? &enc.head : nullptr;
		e.sadbe_iv = has_iv ? &iv.head : nullptr;
		return &e;
	}
};

// An inbound and an outbound SA of one name and SPI in the SA database
// (the replay window inbound only); 0, or the add's error.
static inline int kt_sa_pair_add(const char *name, uint32_t spi, uint16_t proto, uint16_t mode, uint32_t replay,
    const struct ipsec_sadb_key *enc, const struct ipsec_sadb_key *auth, struct ipsec_sadb_entry **in,
    struct ipsec_sadb_entry **out)
{
	const uint16_t len = (uint16_t)strlen(name);
	for (uint16_t dir = IPSEC_SADB_DIR_IN; dir <= IPSEC_SADB_DIR_OUT; dir++) {
		struct ipsec_sadb_req r;
		memset(&r, 0, sizeof(r));
		r.satype = 1;
		r.mode = mode;
		r.dir = dir;
		r.proto = proto;
		r.spi = spi;
		r.replay = dir == IPSEC_SADB_DIR_IN ? replay : 0;
		r.af = AF_INET;
		r.enc_key = enc;
		r.auth_key = auth;
		struct ipsec_sadb_entry *e = nullptr;
		if (int error = ipsec_sadb_request(IPSEC_SADB_OP_ADD, 0, len, name, &r, &e))
			return error;
		ipsec_sadb_request(IPSEC_SADB_OP_GET, 0, len, name, &r, &e);
		*(dir == IPSEC_SADB_DIR_OUT ? out : in) = e;
	}
	return 0;
}

// A packet of len bytes in a chain whose mbufs end at the given cut
// offsets (cuts ascending; a repeated cut gives an empty mbuf).
static inline struct mbuf *kt_chain(const uint8_t *data, int len, const int *cuts = nullptr, int ncuts = 0)
{
	struct mbuf *top = nullptr, *last = nullptr;
	int at = 0;
	for (int i = 0; i <= ncuts; i++) {
		int end = i < ncuts ? cuts[i] : len;
		struct mbuf *m = top == nullptr ? m_gethdr(M_NOWAIT, MT_DATA) : m_get(M_NOWAIT, MT_DATA);
		if (end - at > (top == nullptr ? MHLEN : MLEN))
			m_clget(m, M_NOWAIT);
		memcpy(mtod(m, uint8_t *), data + at, (size_t)(end - at));
		m->m_len = end - at;
		if (top == nullptr)
			top = m;
		else
			last->m_next = m;
		last = m;
		at = end;
	}
	top->m_pkthdr.len = len;
	return top;
}

static inline void kt_read(struct mbuf *m, uint8_t *out, int len) { m_copydata(m, 0, len, out); }

// The IPsec module vector replaced for a test's scope (null: no module)
// and put back after it.
struct kt_module_vector {
	const struct ipsec_module_ops *saved = ipsec_module_vector;
	explicit kt_module_vector(const struct ipsec_module_ops *v) { ipsec_module_vector = v; }
	~kt_module_vector() { ipsec_module_vector = saved; }
	kt_module_vector(const kt_module_vector &) = delete;
	kt_module_vector &operator=(const kt_module_vector &) = delete;
};

#endif
