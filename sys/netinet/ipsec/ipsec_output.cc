// IPv4 output through an SA, the anti-replay window and the header sizes
// (see ipsec_output.h).
#include "sys/netinet/ipsec/ipsec_output.h"

#include "sys/netinet/in.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Nothing in the kernel image installs it.
const struct ipsec_module_ops *ipsec_module_vector;

namespace {

constexpr uint8_t PROTO_ESP = 50, PROTO_AH = 51;

// The window's bit for a sequence diff below the last one accepted.
bool bit_of(const struct ipsec_sadb_replay *r, uint32_t diff)
{
	return (r->bitmap[r->wsize - 1 - diff / 8] >> (diff % 8)) & 1;
}

void set_bit(struct ipsec_sadb_replay *r, uint32_t diff)
{
	r->bitmap[r->wsize - 1 - diff / 8] |= (uint8_t)(1u << (diff % 8));
}

// The window moves by diff bits: every bit toward the first byte.
void shift(struct ipsec_sadb_replay *r, uint32_t diff)
{
	while (diff > 0) {
		uint32_t s = diff < 8 ? diff : 8;
		for (uint32_t i = 0; i < r->wsize; i++) {
			uint32_t next = i + 1 < r->wsize ? r->bitmap[i + 1] : 0;
			r->bitmap[i] = (uint8_t)((uint32_t)r->bitmap[i] << s | next >> (8 - s));
		}
		diff -= s;
	}
}

size_t round4(int n) { return n <= 0 ? 0 : ((size_t)n + 3) & ~(size_t)3; }

} // namespace

int ipsec_chkreplay(uint32_t seq, struct ipsec_sadb_entry *sa)
{
	if (sa == nullptr)
		panic("ipsec_chkreplay: NULL pointer was passed.\n");
	const struct ipsec_sadb_replay *r = &sa->sadbe_replay;
	if (r->wsize == 0)
		return 1;
	if (seq == 0)
		return 0;
	if (r->count == 0 || seq > r->lastseq)
		return 1;
	uint32_t diff = r->lastseq - seq;
	if ((uint64_t)diff >= (uint64_t)r->wsize * 8)
		return 0;
	return bit_of(r, diff) ? 0 : 1;
}

int ipsec_updatereplay(uint32_t seq, struct ipsec_sadb_entry *sa)
{
	if (sa == nullptr)
		panic("ipsec_updatereplay: NULL pointer was passed.\n");
	struct ipsec_sadb_replay *r = &sa->sadbe_replay;
	const uint64_t bits = (uint64_t)r->wsize * 8;
	if (r->wsize != 0 && r->bitmap != nullptr) {
		if (seq == 0)
			return 1;
		if (r->count == 0) {
			r->lastseq = seq;
			memset(r->bitmap, 0, r->wsize);
			set_bit(r, 0);
		} else if (seq > r->lastseq) {
			uint32_t diff = seq - r->lastseq;
			if (diff < bits)
				shift(r, diff);
			else
				memset(r->bitmap, 0, r->wsize);
			set_bit(r, 0);
			r->lastseq = seq;
		} else {
			uint32_t diff = r->lastseq - seq;
			if (diff >= bits || bit_of(r, diff))
				return 1;
			set_bit(r, diff);
		}
	}
	// Sequence numbers never cycle.
	if (r->count == 0xffffffffu) {
		r->overflow++;
		return 1;
	}
	r->count++;
	return 0;
}

size_t esp_hdrsiz(struct ipsec_sadb_entry *sa)
{
	constexpr size_t ESTIMATE = 8 + 8 + 9 + AH_MAXSUMSIZE;
	if (sa == nullptr || ipsec_module_vector == nullptr)
		return ESTIMATE;
	if (sa->sadbe_proto != PROTO_ESP)
		panic("unsupported mode passed to esp_hdrsiz");
	int ivlen = 0;
	if (sa->sadbe_enc_key != nullptr) {
		const struct esp_algorithm *e = esp_algorithm_lookup(sa->sadbe_enc_key->sadbk_alg);
		if (e == nullptr)
			return ESTIMATE;
		ivlen = e->ivlen != nullptr ? e->ivlen(e, sa) : 0;
	}
	size_t n = 17 + (size_t)(ivlen > 0 ? ivlen : 0);
	if (sa->sadbe_auth_key != nullptr)
		if (const struct ah_algorithm *a = ah_algorithm_lookup(sa->sadbe_auth_key->sadbk_alg))
			n += (size_t)(a->sumsiz(sa) > 0 ? a->sumsiz(sa) : 0);
	return n;
}

size_t ah_hdrsiz(struct ipsec_sadb_entry *sa)
{
	constexpr size_t ESTIMATE = 12 + AH_MAXSUMSIZE;
	if (sa != nullptr && sa->sadbe_proto != PROTO_AH)
		panic("unsupported mode passed to ah_hdrsiz");
	if (sa == nullptr || ipsec_module_vector == nullptr || sa->sadbe_auth_key == nullptr)
		return ESTIMATE;
	const struct ah_algorithm *a = ah_algorithm_lookup(sa->sadbe_auth_key->sadbk_alg);
	return a != nullptr ? round4(a->sumsiz(sa)) + 12 : ESTIMATE;
}

size_t ipsec_hdrsiz(struct ipsec_sadb_entry *sa)
{
	if (sa == nullptr)
		return 0;
	size_t n = sa->sadbe_proto == PROTO_ESP ? esp_hdrsiz(sa) : sa->sadbe_proto == PROTO_AH ? ah_hdrsiz(sa) : 0;
	if (sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL) {
		if (sa->sadbe_dst.sin_family == AF_INET)
			n += 20;
		else if (sa->sadbe_dst6.sin6_family == AF_INET6)
			n += 40;
		else
			ipsec_log(LOG_ERR, "ipsec_hdrsiz: unknown AF %d in IPsec tunnel SA\n", sa->sadbe_dst.sin_family);
	}
	return n;
}

// The transforms compute their ICVs through the module; without it no
// packet leaves unprotected: it is refused.
int esp4_output(struct mbuf *m, struct ipsec_sadb_entry *)
{
	m_freem(m);
	return ipsec_module_vector == nullptr ? EINVAL : EOPNOTSUPP;
}

int ah4_output(struct mbuf *m, struct ipsec_sadb_entry *)
{
	m_freem(m);
	return ipsec_module_vector == nullptr ? EINVAL : EOPNOTSUPP;
}

int ipsec4_output(struct mbuf **mp, void *, struct ipsec_sadb_entry *sa, void *)
{
	if (mp == nullptr || *mp == nullptr)
		panic("null mbuf passed to ipsec4_output");
	struct mbuf *m = *mp;
	*mp = nullptr;
	if (sa == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	if (sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL && sa->sadbe_src.sin_family != AF_INET) {
		ipsec_log(LOG_ERR, "Ipsec4 Output: family mismatched between inner and outer spi=%u\n",
		    be32toh_k(sa->sadbe_spi));
		m_freem(m);
		return EAFNOSUPPORT;
	}
	switch (sa->sadbe_proto) {
	case PROTO_ESP:
		return esp4_output(m, sa);
	case PROTO_AH:
		return ah4_output(m, sa);
	default:
		ipsec_log(LOG_ERR, "Ipsec4 Output: unknown ipsec protocol %d\n", sa->sadbe_proto);
		m_freem(m);
		return EINVAL;
	}
}
