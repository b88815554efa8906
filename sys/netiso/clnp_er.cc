// Error reports: built from the header of a discarded datagram and sent
// back to its source, at most erpdutokenrate a second with a bucket of
// erpdubucketsize seconds; received reports are counted and given to the
// raw sockets.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace {

// Default rate and depth of the token bucket behind error reports; take_token also puts them back
// when a setting was written as zero or negative. The bucket holds the rate times the seconds, so
// 1000 and 5 let 5000 reports go in one burst.
constexpr int ER_RATE = 1000, ER_BUCKET = 5;
int64_t erpdu_tokens;
struct timeval erpdu_timestamp;
bool erpdu_started;

// One token, refilled by whole seconds since the last refill.
bool take_token(void)
{
	if (erpdutokenrate <= 0)
		erpdutokenrate = ER_RATE;
	if (erpdubucketsize <= 0)
		erpdubucketsize = ER_BUCKET;
	struct timeval now;
	getmicrouptime(&now);
	// Only whole seconds count: from 10.9 to 12.1 the seconds fields differ by 2, and the smaller
	// microseconds take one off, leaving 1.
	int64_t secs = (int64_t)now.tv_sec - (int64_t)erpdu_timestamp.tv_sec;
	if (now.tv_usec < erpdu_timestamp.tv_usec)
		secs--;
	const int64_t cap = (int64_t)erpdutokenrate * erpdubucketsize;
	// the first report of a booted system finds the bucket full
	if (!erpdu_started) {
		erpdu_started = true;
		erpdu_tokens = cap;
		erpdu_timestamp = now;
	} else if (secs > 0) {
		// Computed in 64 bits and cut to the cap, so a long quiet time saves up no more than one
		// full bucket.
		int64_t t = erpdu_tokens + (int64_t)erpdutokenrate * secs;
		erpdu_tokens = t < cap ? t : cap;
		erpdu_timestamp = now;
	}
	if (erpdu_tokens <= 0)
		return false;
	erpdu_tokens--;
	return true;
}

} // namespace

int erpdutokenrate = ER_RATE, erpdubucketsize = ER_BUCKET;

SYSCTL_DECL(_net_iso);
SYSCTL_INT(_net_iso, OID_AUTO, erpdutokenrate, CTLFLAG_RW, &erpdutokenrate, 0, "Error reports a second");
SYSCTL_INT(_net_iso, OID_AUTO, erpdubucketsize, CTLFLAG_RW, &erpdubucketsize, 0,
    "Seconds of error reports that may go at once");

// Consumes m on every path. The token is taken before the header is examined, so a datagram that
// fails a later check has still used one up.
void clnp_emit_er(struct mbuf *m, uint8_t reason)
{
	if (!take_token()) {
		clnp_stat[CNS_ER_SUPPRESSED]++;
		m_freem(m);
		return;
	}
	auto fail = [&] {
		clnp_stat[CNS_ER_FAILED]++;
		if (m != nullptr)
			m_freem(m);
	};
	const uint8_t *h = mtod(m, const uint8_t *);
	const int hlen = h[1];
	if (hlen < CLNP_HDR_MIN || hlen > CLNP_HDR_MAX || hlen > m->m_len)
		return fail();
	const int dlen = h[CLNP_FIXED_LEN];
	if (dlen < 1 || dlen > ISO_NSAP_MAXLEN || CLNP_FIXED_LEN + 1 + dlen >= hlen)
		return fail();
	// The check above left at least one header byte behind the destination, so the source's length
	// byte is inside the header.
	const int soff = CLNP_FIXED_LEN + 1 + dlen;
	const int slen = h[soff];
	if (slen < 1 || slen > ISO_NSAP_MAXLEN || soff + 1 + slen > hlen)
		return fail();
	struct iso_nsap to;
	to.isoa_len = (uint8_t)slen;
	memcpy(to.isoa_genaddr, h + soff + 1, (size_t)slen);
	const uint32_t rcvidx = m->m_pkthdr.rcvidx;
	struct rtb *rtb = iso_rtb_lookup(rcvidx, 0, 0, nullptr);
	if (rtb == nullptr)
		return fail();
	// the report's data is the discarded datagram's header
	if (m->m_next != nullptr) {
		m_freem(m->m_next);
		m->m_next = nullptr;
	}
	m->m_len = hlen;
	m->m_pkthdr.len = hlen;
	struct iso_nsap from = *iso_primary(rtb);
	// A zero byte is appended to the address below, so 19 bytes is the longest that fits; a
	// 20-byte primary is refused.
	if (from.isoa_len == 0 || from.isoa_len >= ISO_NSAP_MAXLEN)
		return fail();
	from.isoa_genaddr[from.isoa_len++] = 0;
	// The final 4 is the reason option. Two 20-byte addresses give 9 + 1 + 20 + 1 + 20 + 4 = 55.
	const int erhlen = CLNP_FIXED_LEN + 1 + to.isoa_len + 1 + from.isoa_len + 4;
	if (m_leadingspace(m) >= erhlen) {
		m->m_data -= erhlen;
		m->m_len += erhlen;
		m->m_pkthdr.len += erhlen;
	} else if ((m = m_prepend(m, erhlen, M_NOWAIT)) == nullptr) {
		clnp_stat[CNS_ER_FAILED]++;
		return;
	} else {
		// Set outright from the two header lengths, so it is right whether or not m_prepend
		// counted the new bytes.
		m->m_pkthdr.len = hlen + erhlen;
	}
	uint8_t *p = mtod(m, uint8_t *);
	p[0] = CLNP_NLPID;
	p[1] = (uint8_t)erhlen;
	p[2] = 1;
	p[3] = 0x1e;
	// The type stands without flag bits: the report may not be segmented and asks for no report
	// about itself, so errors cannot answer errors.
	p[4] = CLNP_TYPE_ER;
	be16enc(p + 5, (uint16_t)(erhlen + hlen));
	p[7] = p[8] = 0;
	int off = CLNP_FIXED_LEN;
	p[off++] = to.isoa_len;
	memcpy(p + off, to.isoa_genaddr, to.isoa_len);
	off += to.isoa_len;
	p[off++] = from.isoa_len;
	memcpy(p + off, from.isoa_genaddr, from.isoa_len);
	off += from.isoa_len;
	p[off++] = CLNPOVAL_ERREAS;
	p[off++] = 2;
	p[off++] = reason;
	p[off++] = 0;
	iso_gen_csum(m, CLNP_CKSUM_OFF, erhlen);
	struct clnp_hdr_view v;
	memset(&v, 0, sizeof(v));
	v.seg_len = erhlen + hlen;
	v.dst = to;
	v.src = from;
	struct rnh_t *nh;
	// A report whose next hop is this system itself is dropped and counted as failed.
	if (clnp_calculate_route(m, &v, &nh) != 0 || nh->rnh_type == RNH_ISO_LOCAL)
		return fail();
	clnp_stat[CNS_ER_OUTHIST + clnp_er_index(reason)]++;
	(void)nh->rnh_output(nh, m, RNH_OUT_LOCAL);
}

void clnp_er_input(struct mbuf *m, const struct iso_nsap *, uint8_t reason)
{
	clnp_stat[CNS_ER_INHIST + clnp_er_index(reason)]++;
	const int hlen = mtod(m, const struct clnp_fixed *)->cnf_hdr_len;
	if (clnp_raw_input != nullptr)
		(void)clnp_raw_input(m, hlen);
	else
		m_freem(m);
}
