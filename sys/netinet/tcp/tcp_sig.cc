// TCP segment signatures: the MD5 signature option (RFC 2385) and the
// authentication option with key-chain keys (HMAC-SHA1-96, AES-CMAC-96 or
// keyed MD5), the check of every received segment against what its
// connection expects. The associations and key chains that key them are
// the key engine's (PF_KEY), reached through tcp_sig_key_ops; keys are
// never shown or logged.
#include "sys/netinet/tcp/tcp_sig.h"

#include "sys/crypto/crypto.h"
#include "sys/net/ipsec_sadb.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/tcp6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/ratelimit.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Signs and checks TCP segments. tcp_getkey attaches an association to a connection and sets the
// flag that tells tcp_auth_ok which option to demand; tcp_sigopt_len and tcp_sigopt_write lay the
// option out, and tcp_compute_digest produces the MAC for sending and checking alike. A plain
// association carries its key itself, while a key-chain one carries the chain's name in the key
// field and finds the real key by id or time. This table gives the MAC length per algorithm, and a
// zero entry makes both writing and checking a key-chain option fail.
uint32_t key_digestlen[255] = {};

namespace {

// Constant time: a mismatch's position is not told by the time taken.
int digest_differs(const uint8_t *a, const uint8_t *b, size_t n)
{
	uint8_t d = 0;
	for (size_t i = 0; i < n; i++)
		d |= (uint8_t)(a[i] ^ b[i]);
	return d != 0;
}

// One limiter for both kinds of option, so a flood of bad segments can't flood the log.
struct ratelimit_state auth_log_limit = { 0, 0, 10000, 10000, 1, 0, 0, 0 };

} // namespace

// AES-CMAC.
struct ah_aes_cmac_ctx {
	// State of one MAC run. chain is the last cipher output, pending holds up to 16 bytes not yet
	// encrypted with count saying how many, and k1 and k2 are the subkeys for the final block.
	uint8_t work[16];
	uint8_t chain[16];
	uint8_t key[16];
	uint8_t k1[16];
	uint8_t k2[16];
	uint8_t pending[16];
	uint32_t count;
	struct rijndael_key sched;
};

// Shifts the 16 bytes as one big-endian number, from the last byte up so each top bit carries into
// the byte before: an ending of 00 80 becomes 01 00.
void leftshift_onebit(const uint8_t *in, uint8_t *out)
{
	uint8_t carry = 0;
	for (int i = 15; i >= 0; i--) {
		uint8_t b = in[i];
		out[i] = (uint8_t)((b << 1) | carry);
		carry = (uint8_t)(b >> 7);
	}
}

void _ah_aes_cmac_init(struct ah_aes_cmac_ctx *c, const uint8_t key16[16])
{
	memset(c->chain, 0, 16);
	memcpy(c->key, key16, 16);
	c->count = 0;
	rijndaelKeySetupEnc(&c->sched, key16, 128);
	uint8_t zero[16] = {}, l[16];
	// The subkeys come from this encrypted block: k1 is it doubled and k2 is k1 doubled, each
	// folding in 0x87 when a top bit is shifted out, as CMAC defines.
	rijndaelEncrypt(&c->sched, zero, l);
	leftshift_onebit(l, c->k1);
	if (l[0] & 0x80)
		c->k1[15] ^= 0x87;
	leftshift_onebit(c->k1, c->k2);
	if (c->k1[0] & 0x80)
		c->k2[15] ^= 0x87;
}

void _ah_aes_cmac_loop(struct ah_aes_cmac_ctx *c, const uint8_t *data, size_t len)
{
	while (len > 0) {
		// A full block is encrypted only once more data follows, since the last block needs a
		// subkey that _ah_aes_cmac_result mixes in. With 10 bytes pending, 20 more fill 6, flush
		// the block and leave 14 pending.
		if (c->count == 16) {
			for (int i = 0; i < 16; i++)
				c->work[i] = (uint8_t)(c->chain[i] ^ c->pending[i]);
			rijndaelEncrypt(&c->sched, c->work, c->chain);
			c->count = 0;
		}
		size_t take = 16 - c->count < len ? 16 - c->count : len;
		memcpy(c->pending + c->count, data, take);
		c->count += (uint32_t)take;
		data += take;
		len -= take;
	}
}

void _ah_aes_cmac_result(struct ah_aes_cmac_ctx *c, uint8_t *out, size_t len)
{
	// A full last block takes k1. A shorter one, or an empty message, is padded with 0x80 and
	// zeros and takes k2, so the two cases can't collide.
	if (c->count == 16) {
		for (int i = 0; i < 16; i++)
			c->work[i] = (uint8_t)(c->pending[i] ^ c->k1[i]);
	} else {
		uint8_t last[16] = {};
		memcpy(last, c->pending, c->count);
		last[c->count] = 0x80;
		for (int i = 0; i < 16; i++)
			c->work[i] = (uint8_t)(last[i] ^ c->k2[i]);
	}
	for (int i = 0; i < 16; i++)
		c->work[i] ^= c->chain[i];
	uint8_t mac[16];
	rijndaelEncrypt(&c->sched, c->work, mac);
	memcpy(out, mac, len < 16 ? len : 16);
}

// Allocates a context that ah_aes_cmac_result frees, so each successful start must be finished
// with it.
int ah_aes_cmac_init(struct ah_algorithm_state *state, struct ipsec_sadb_entry *sav)
{
	if (state == nullptr)
		panic("ah_aes_cmac_init: NULL state passed");
	state->sav = sav;
	auto *c = static_cast<struct ah_aes_cmac_ctx *>(malloc(sizeof(struct ah_aes_cmac_ctx), M_TEMP, M_NOWAIT));
	if (c == nullptr)
		return ENOBUFS;
	state->ctx = c;
	const uint8_t *key = sav->sadbe_auth_key->sadbk_key;
	size_t keylen = sav->sadbe_auth_key->sadbk_bits / 8;
	if (keylen == 16) {
		_ah_aes_cmac_init(c, key);
	} else {
		// AES-128 needs a 16-byte key, so one of another length is first condensed to 16 bytes
		// with the CMAC itself, as RFC 4615 does.
		uint8_t zero[16] = {}, k[16];
		_ah_aes_cmac_init(c, zero);
		_ah_aes_cmac_loop(c, key, keylen);
		_ah_aes_cmac_result(c, k, 16);
		_ah_aes_cmac_init(c, k);
		memset(k, 0, sizeof(k));
	}
	return 0;
}

void ah_aes_cmac_loop(struct ah_algorithm_state *state, const uint8_t *data, size_t len)
{
	if (state == nullptr || state->ctx == nullptr)
		panic("ah_aes_cmac_loop: NULL state or context");
	_ah_aes_cmac_loop(static_cast<struct ah_aes_cmac_ctx *>(state->ctx), data, len);
}

void ah_aes_cmac_result(struct ah_algorithm_state *state, uint8_t *out, size_t len)
{
	if (state == nullptr || state->ctx == nullptr)
		panic("ah_aes_cmac_result: NULL state or context");
	auto *c = static_cast<struct ah_aes_cmac_ctx *>(state->ctx);
	_ah_aes_cmac_result(c, out, len);
	// Wipes the key material before the memory goes back. With ctx null, a later loop or result
	// call panics instead of using freed memory.
	memset(c, 0, sizeof(*c));
	free(c, M_TEMP);
	state->ctx = nullptr;
}

namespace {

struct tcp_sigsa *no_sa(uint8_t, const void *, const void *, uint8_t, uint32_t, const char *) { return nullptr; }
void no_free(struct tcp_sigsa *) {}
int no_elem(const char *, int, uint32_t, struct keychain_elem **elem, struct keychain **)
{
	*elem = nullptr;
	return ENOENT;
}
int no_elem_byid(const char *name, int namelen, uint16_t keyid, struct keychain_elem **elem, struct keychain **chain)
{
	return no_elem(name, namelen, keyid, elem, chain);
}
struct keychain_elem *no_next(struct keychain *, struct keychain_elem *) { return nullptr; }

} // namespace

// These defaults find no association and no key. tcp_getkey then leaves the connection unsigned,
// and tcp_sigopt_len gives 0 for its null association.
struct tcp_sig_key_ops tcp_sig_key_ops = { no_sa, no_free, no_elem_byid, no_elem, no_next };

struct tcp_sigsa *tcp_sigsa_alloc(uint8_t family, const void *src, const void *dst, uint8_t proto, uint32_t spi,
    const char *name)
{
	return tcp_sig_key_ops.allocsa(family, src, dst, proto, spi, name);
}

struct tcp_sigsa *tcp_sigsa_dup(struct tcp_sigsa *sav)
{
	sav->refcnt++;
	return sav;
}

// Drops one reference, and the last one hands the association back to the key engine. Each
// tcp_sigsa_dup needs its own call.
void tcp_sigsa_free(struct tcp_sigsa *sav)
{
	if (--sav->refcnt > 0)
		return;
	tcp_sig_key_ops.freesa(sav);
}

namespace {

// Feeds one of the three MACs.
struct digest_run {
	int method;                        // 0 keyed MD5, 1 HMAC-SHA1, 2 AES-CMAC
	struct md5_ctxt md5;
	struct ah_algorithm_state st;
	// The element's key as an SA of the authentication table.
	struct ipsec_sadb_entry tmp;
	// bytes must stay directly behind head: the key is copied there, and the MAC's init reads it
	// through head.
	struct {
		struct ipsec_sadb_key head;
		uint8_t bytes[TCP_SIG_KEYMAX];
	} key;
};

void feed(digest_run *d, const uint8_t *p, size_t n)
{
	if (d->method == 0)
		MD5Update(&d->md5, p, n);
	else if (d->method == 1)
		ah_algorithm_lookup(SADB_AALG_SHA1HMAC)->loop(&d->st, p, n);
	else
		ah_aes_cmac_loop(&d->st, p, n);
}

void tcp_auth_log(const void *ip, const struct tcphdr *th, const char *what, const char *kind)
{
	if (!qzv_ratelimit_throttle_allows(&auth_log_limit))
		return;
	char src[46];
	tcp_src_text(ip, src, sizeof(src));
	log(LOG_WARNING, "tcp_auth_ok: Packet from %s:%d %s %s digest\n", src, be16toh_k(th->th_sport), what, kind);
}

} // namespace

// Hashes the pseudo-header, the TCP header with its checksum as zero, then the payload. The header
// must already be in network order. For a key chain mac_out must point at the MAC field inside the
// header, as that field is zeroed through it before hashing.
int tcp_compute_digest(struct mbuf *m, const void *ip, struct tcphdr *th, uint16_t tcplen, uint16_t hdrlen,
    uint8_t *mac_out, struct tcp_sigsa *sa, struct keychain_elem *elem)
{
	digest_run d = {};
	bool chain = sa->kind == SADB_KIND_KEYCHAIN;
	const uint8_t *key = sa->key;
	size_t keylen = sa->key_bits / 8, maclen = 16;
	if (chain) {
		if (elem == nullptr)
			return ENOBUFS;
		key = elem->key;
		keylen = elem->keylen;
		maclen = key_digestlen[sa->alg];
		d.key.head.sadbk_alg = sa->alg;
		d.key.head.sadbk_bits = (uint16_t)(keylen * 8);
		memcpy(d.key.bytes, key, keylen);
		d.tmp.sadbe_auth_key = &d.key.head;
		if (sa->alg == SADB_AALG_SHA1HMAC) {
			d.method = 1;
			if (ah_algorithm_lookup(SADB_AALG_SHA1HMAC)->init(&d.st, &d.tmp) != 0)
				return ENOBUFS;
		} else if (sa->alg == SADB_AALG_AES_CMAC) {
			d.method = 2;
			if (ah_aes_cmac_init(&d.st, &d.tmp) != 0)
				return ENOBUFS;
		} else if (sa->alg != SADB_AALG_TCP_MD5) {
			return ENOBUFS;
		}
	}
	if (d.method == 0)
		MD5Init(&d.md5);
	const auto *v = static_cast<const uint8_t *>(ip);
	if ((v[0] >> 4) == 6) {
		uint8_t ph[40] = {};
		// Bytes 8 to 39 of the IPv6 header are the source and destination addresses. The length
		// goes into bytes 32 to 35 and the protocol into byte 39.
		memcpy(ph, v + 8, 32);
		be32enc(ph + 32, tcplen);
		ph[39] = IPPROTO_TCP;
		feed(&d, ph, sizeof(ph));
	} else {
		const auto *ip4 = static_cast<const struct ip *>(ip);
		uint8_t ph[12] = {};
		memcpy(ph, &ip4->ip_src, 4);
		memcpy(ph + 4, &ip4->ip_dst, 4);
		ph[9] = IPPROTO_TCP;
		be16enc(ph + 10, tcplen);
		feed(&d, ph, sizeof(ph));
	}
	uint16_t sum = th->th_sum;
	th->th_sum = 0;
	int off = th_off_bytes(th);
	// The authentication option covers the TCP options too, while the MD5 signature takes just the
	// fixed header.
	if (chain) {
		memset(mac_out, 0, maclen);
		feed(&d, reinterpret_cast<const uint8_t *>(th), (size_t)off);
	} else {
		feed(&d, reinterpret_cast<const uint8_t *>(th), sizeof(struct tcphdr));
	}
	th->th_sum = sum;
	// skip passes the headers at the front of the chain and left bounds the payload, so link
	// padding is not hashed. With tcplen 1032 and a 32-byte TCP header, 1000 bytes are fed.
	int left = (int)tcplen - off, skip = hdrlen;
	for (struct mbuf *n = m; n != nullptr && left > 0; n = n->m_next) {
		if (skip >= n->m_len) {
			skip -= n->m_len;
			continue;
		}
		int take = n->m_len - skip < left ? n->m_len - skip : left;
		feed(&d, mtod(n, const uint8_t *) + skip, (size_t)take);
		left -= take;
		skip = 0;
	}
	if (d.method == 0) {
		// Keyed MD5 puts the key last, after the payload.
		MD5Update(&d.md5, key, keylen);
		uint8_t out[16];
		MD5Final(out, &d.md5);
		memcpy(mac_out, out, maclen < 16 ? maclen : 16);
	} else if (d.method == 1) {
		ah_algorithm_lookup(SADB_AALG_SHA1HMAC)->result(&d.st, mac_out, maclen);
	} else {
		ah_aes_cmac_result(&d.st, mac_out, maclen);
	}
	// Clears the copied key and the hash state off the stack.
	memset(&d, 0, sizeof(d));
	return 0;
}

// Returns 1 for a match and 0 for a mismatch or a missing, unsuitable or untimely key. The header
// is changed while hashing and put back before the return.
int tcp_digest_ok(struct mbuf *m, const void *ip, struct tcphdr *th, uint16_t tcplen, uint16_t hdrlen,
    const struct tcp_rcvd_opts *opts, struct tcp_sigsa *sa, int is_auth)
{
	size_t expect = 16;
	struct keychain_elem *elem = nullptr;
	uint8_t *macpos = nullptr;
	uint8_t saved[32];
	if (is_auth) {
		if (sa->kind != SADB_KIND_KEYCHAIN || sa->key_bits == 0)
			return 0;
		struct keychain *chain = nullptr;
		int namelen = sa->key_bits / 8;
		if (tcp_sig_key_ops.elem_get_byid(reinterpret_cast<const char *>(sa->key), namelen, opts->auth_keyid, &elem,
			&chain) != 0)
			return 0;
		if (key_digestlen[sa->alg] == 0 || key_digestlen[sa->alg] != opts->auth_len)
			return 0;
		expect = opts->auth_len;
		struct timeval tv;
		getmicrotime(&tv);
		int64_t now = tv.tv_sec, start = elem->start, tol = chain->tolerance;
		// A key is good from its start until the next key's start, with the tolerance on both
		// sides. Start 1000, next start 2000 and tolerance 60 accept 940 to 2060; without a next
		// key there is no end.
		if (now < start - tol)
			return 0;
		if (now > start + tol) {
			struct keychain_elem *next = tcp_sig_key_ops.elem_time_next(chain, elem);
			if (next != nullptr && now > (int64_t)next->start + tol)
				return 0;
		}
		// The MAC field counts as zeros: find it in the header.
		uint8_t *cp = reinterpret_cast<uint8_t *>(th + 1);
		int cnt = th_off_bytes(th) - (int)sizeof(struct tcphdr);
		while (cnt > 0) {
			if (cp[0] == TCPOPT_EOL)
				break;
			// A length of 0, or one running past the options, ends the search, which also keeps
			// the loop from standing still.
			int ol = cp[0] == TCPOPT_NOP ? 1 : (cnt >= 2 ? cp[1] : 0);
			if (ol < 1 || ol > cnt)
				break;
			if (cp[0] == TCPOPT_AUTH && ol >= 4) {
				macpos = cp + 3;
				break;
			}
			cp += ol;
			cnt -= ol;
		}
		// The option is kind, length, key id, then MAC, so a 12-byte MAC has option length 15. cp
		// still points at the option found.
		if (macpos == nullptr || (size_t)(cp[1] - 3) != expect)
			return 0;
		memcpy(saved, macpos, expect);
	}
	// These fields are in host order by now, but the sender hashed them in network order.
	th->th_seq = htobe32_k(th->th_seq);
	th->th_ack = htobe32_k(th->th_ack);
	th->th_win = htobe16_k(th->th_win);
	th->th_urp = htobe16_k(th->th_urp);
	uint8_t local[32];
	int error = tcp_compute_digest(m, ip, th, tcplen, hdrlen, is_auth ? macpos : local, sa, elem);
	if (is_auth) {
		// The MAC was computed inside the header, so it is copied out for the comparison and the
		// received bytes are put back.
		memcpy(local, macpos, expect);
		memcpy(macpos, saved, expect);
	}
	th->th_seq = be32toh_k(th->th_seq);
	th->th_ack = be32toh_k(th->th_ack);
	th->th_win = be16toh_k(th->th_win);
	th->th_urp = be16toh_k(th->th_urp);
	if (error != 0)
		return 0;
	return digest_differs(local, opts->digest, expect) == 0 ? 1 : 0;
}

// Returns 1 to accept. A segment must carry the option its connection expects, and a signature
// nobody asked for is refused as well. A flag without an association counts as no expectation.
int tcp_auth_ok(struct mbuf *m, const void *ip, struct tcphdr *th, const struct tcp_rcvd_opts *opts, uint16_t tcplen,
    uint16_t hdrlen, uint32_t flags, struct tcp_sigsa *sa)
{
	bool md5 = (opts->flags & TOF_SIGNATURE) != 0, auth = (opts->flags & TOF_AUTH) != 0;
	if ((flags & TF_SIGNATURE) && sa != nullptr) {
		if (!md5) {
			tcp_auth_log(ip, th, "missing", "MD5");
			return 0;
		}
		if (!tcp_digest_ok(m, ip, th, tcplen, hdrlen, opts, sa, 0)) {
			tcp_auth_log(ip, th, "wrong", "MD5");
			return 0;
		}
		return 1;
	}
	if (md5) {
		tcp_auth_log(ip, th, "unexpectedly has", "MD5");
		return 0;
	}
	if ((flags & TF_AUTH) && sa != nullptr) {
		if (!auth) {
			tcp_auth_log(ip, th, "missing", "AUTH");
			return 0;
		}
		if (!tcp_digest_ok(m, ip, th, tcplen, hdrlen, opts, sa, 1)) {
			tcp_auth_log(ip, th, "wrong", "AUTH");
			return 0;
		}
		return 1;
	}
	if (auth) {
		tcp_auth_log(ip, th, "unexpectedly has", "AUTH");
		return 0;
	}
	return 1;
}

// Must agree with what tcp_sigopt_write lays down: 16 bytes for a 12-byte MAC, 20 for MD5.
int tcp_sigopt_len(struct tcp_sigsa *sa)
{
	if (sa == nullptr)
		return 0;
	if (sa->kind == SADB_KIND_KEYCHAIN)
		return 4 + (int)key_digestlen[sa->alg];
	return 20;
}

// Writes the option with a zeroed digest that starts at *digest_off. Returns -1, with opt
// untouched, when no key is active now. The element returned has to go to tcp_compute_digest, so
// that the MAC matches the key id written.
int tcp_sigopt_write(struct tcp_sigsa *sa, uint8_t *opt, int *digest_off, struct keychain_elem **elem)
{
	*elem = nullptr;
	if (sa->kind == SADB_KIND_KEYCHAIN) {
		struct timeval tv;
		getmicrotime(&tv);
		uint32_t dl = key_digestlen[sa->alg];
		if (sa->key_bits == 0 || dl == 0 ||
		    tcp_sig_key_ops.elem_get_bytime(reinterpret_cast<const char *>(sa->key), sa->key_bits / 8, (uint32_t)tv.tv_sec,
			elem, nullptr) != 0 ||
		    *elem == nullptr)
			return -1;
		opt[0] = TCPOPT_NOP;
		opt[1] = TCPOPT_AUTH;
		opt[2] = (uint8_t)(dl + 3);
		opt[3] = (uint8_t)(*elem)->keyid;
		memset(opt + 4, 0, dl);
		*digest_off = 4;
		return 4 + (int)dl;
	}
	opt[0] = TCPOPT_NOP;
	opt[1] = TCPOPT_NOP;
	opt[2] = TCPOPT_SIGNATURE;
	opt[3] = TCPOLEN_SIGNATURE;
	memset(opt + 4, 0, 16);
	*digest_off = 4;
	return 20;
}

// The chosen port, in host order, serves as the SPI: port 179 looks up SPI 179. The destination is
// copied into a zeroed 16-byte buffer, so an IPv4 address arrives padded.
struct tcp_sigsa *tcp_getkey_subr(int is_ipv6, const char *instance_name, const void *src, const void *dst,
    uint16_t port_a, uint16_t port_b, int use_b)
{
	uint8_t d[16] = {};
	memcpy(d, dst, is_ipv6 ? 16 : 4);
	return tcp_sigsa_alloc(is_ipv6 ? 28 : 2, src, d, IPPROTO_TCP, be16toh_k(use_b ? port_b : port_a), instance_name);
}

void tcp_getkey(struct tcpcb *tp, const void *src, const void *dst, uint16_t port_a, uint16_t port_b, int use_b)
{
	struct inpcb *inp = tp->t_inpcb;
	// A connection pinned to an interface is looked up in that interface's routing instance, whose
	// name then narrows the key search.
	uint32_t ifl = tp->t_ifl_pin && tp->t_ifl_index ? tp->t_ifl_index : null_ifl_idx;
	struct rtb *rtb = in_rtb_lookup(tcp_pcb_af(inp), inp, ifl, 0, 0);
	const char *name = rtb != nullptr ? rtb->rtb_name : "default";
	struct tcp_sigsa *sa = tcp_getkey_subr(tcp_pcb_is6(inp), name, src, dst, port_a, port_b, use_b);
	if (sa == nullptr)
		return;
	// Without an association the flags stay as they were and segments go unsigned. Otherwise the
	// kind picks the branch tcp_auth_ok will take.
	tp->t_flags |= sa->kind == SADB_KIND_KEYCHAIN ? TF_AUTH : TF_SIGNATURE;
	tp->t_sa = sa;
}

