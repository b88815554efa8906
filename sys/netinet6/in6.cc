// IPv6 address utilities: scopes, common prefix lengths, solicited-node
// groups, the text form and the ICMPv6 checksum.
#include "sys/netinet6/in6.h"

#include "sys/mbuf.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Works on addresses as 16 bytes in network order, so the host's byte order never matters.
// in6_addrscope reduces an address to a scope number that scope6_in6_cmp_scope subtracts, and
// in6_matchlen counts the leading bits that in6_prefix_match compares. in6_cksum feeds sum_bytes
// piece by piece. The ring of text buffers behind ip6_sprintf is the only state kept between
// calls.
const struct in6_addr in6addr_linklocal_allnodes = { { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } };

namespace {

constexpr int IP6BUF_COUNT = 8, IP6BUF_LEN = 48;
char ip6buf[IP6BUF_COUNT][IP6BUF_LEN];
unsigned ip6round;

// Adds bytes to a running ones-complement sum; odd tells whether the
// next byte is the low half of a word.
void sum_bytes(uint32_t *sum, bool *odd, const uint8_t *p, int n)
{
	// The caller's sum and odd carry over between calls, so a piece of odd length can be followed
	// by another: 0x12, then 0x34, adds 0x1200 and 0x34.
	for (int i = 0; i < n; i++) {
		*sum += *odd ? p[i] : (uint32_t)p[i] << 8;
		*odd = !*odd;
	}
}

} // namespace

bool in6_equal(const struct in6_addr *a, const struct in6_addr *b) { return memcmp(a, b, 16) == 0; }

// out must not be a, since it is cleared before a's last three bytes are read. Low bytes ab cd ef
// give ff02::1:ffab:cdef.
void in6_solicited_node(const struct in6_addr *a, struct in6_addr *out)
{
	*out = {};
	out->s6_addr[0] = 0xff;
	out->s6_addr[1] = 0x02;
	out->s6_addr[11] = 0x01;
	out->s6_addr[12] = 0xff;
	memcpy(out->s6_addr + 13, a->s6_addr + 13, 3);
}

bool in6_is_solicited_node(const struct in6_addr *a)
{
	static const uint8_t head[13] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff };
	return memcmp(a->s6_addr, head, sizeof(head)) == 0;
}

int in6_addrscope(const struct in6_addr *a)
{
	if (in6_is_multicast(a)) {
		int s = a->s6_addr[1] & 0x0f;
		// Other multicast scopes fold into global: ff08::1 carries 8 and yields 14.
		return s == 1 || s == 2 || s == 5 ? s : 14;
	}
	if (in6_is_loopback(a))
		return 1;
	if (in6_is_unspecified(a) || in6_is_linklocal(a))
		return 2;
	if (a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0xc0)
		return 5;
	return 14;
}

int scope6_in6_cmp_scope(const struct in6_addr *a, const struct in6_addr *b)
{
	return in6_addrscope(a) - in6_addrscope(b);
}

bool in6_clearscope(struct in6_addr *a)
{
	bool scoped = (a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80) ||
	    (a->s6_addr[0] == 0xff && ((a->s6_addr[1] & 0x0f) == 1 || (a->s6_addr[1] & 0x0f) == 2));
	if (!scoped || (a->s6_addr[2] == 0 && a->s6_addr[3] == 0))
		return false;
	a->s6_addr[2] = a->s6_addr[3] = 0;
	return true;
}

int in6_matchlen(const struct in6_addr *a, const struct in6_addr *b)
{
	for (int i = 0; i < 16; i++) {
		uint8_t x = a->s6_addr[i] ^ b->s6_addr[i];
		if (x != 0) {
			int n = i * 8;
			// x is nonzero here, so the loop ends: 0x20 against 0x30 in byte 4 leaves 0x10, three
			// shifts, 32 + 3 = 35.
			while (!(x & 0x80)) {
				n++;
				x = (uint8_t)(x << 1);
			}
			return n;
		}
	}
	return 128;
}

bool in6_prefix_match(const struct in6_addr *a, const struct in6_addr *b, int len)
{
	return len <= 0 || in6_matchlen(a, b) >= (len > 128 ? 128 : len);
}

// The text stays valid until the eighth call after this one reuses its buffer, so one log line can
// print several addresses.
const char *ip6_sprintf(const struct in6_addr *a)
{
	char *out = ip6buf[ip6round++ % IP6BUF_COUNT];
	uint16_t g[8];
	for (int i = 0; i < 8; i++)
		g[i] = (uint16_t)(a->s6_addr[2 * i] << 8 | a->s6_addr[2 * i + 1]);
	// The longest run of two or more zero groups, the first of equal runs.
	int best = -1, best_len = 1;
	for (int i = 0; i < 8;) {
		if (g[i] != 0) {
			i++;
			continue;
		}
		int j = i;
		while (j < 8 && g[j] == 0)
			j++;
		if (j - i > best_len) {
			best = i;
			best_len = j - i;
		}
		i = j;
	}
	int n = 0;
	for (int i = 0; i < 8; i++) {
		if (i == best) {
			// The group before the run has already written its colon, so one more completes the
			// pair; only a run at the start writes both.
			n += snprintf(out + n, (size_t)(IP6BUF_LEN - n), i == 0 ? "::" : ":");
			i += best_len - 1;
			continue;
		}
		n += snprintf(out + n, (size_t)(IP6BUF_LEN - n), "%x%s", g[i], i < 7 ? ":" : "");
	}
	return out;
}

uint16_t in6_cksum(const struct mbuf *m, uint8_t nxt, int off, int len)
{
	uint32_t sum = 0;
	bool odd = false;
	uint8_t addrs[32];
	m_copydata(m, 8, 32, addrs);
	sum_bytes(&sum, &odd, addrs, 32);
	const uint8_t tail[8] = { (uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len, 0, 0, 0,
		nxt };
	sum_bytes(&sum, &odd, tail, 8);
	// A short packet is summed over what it holds.
	if (m->m_pkthdr.len < off + len) {
		log(LOG_ERR, "%s: mbuf len (%d) < off+len (%d+%d)", "in6_cksum", m->m_pkthdr.len, off, len);
		// Only the bytes summed are cut; the pseudo-header above keeps the length asked for.
		len = m->m_pkthdr.len > off ? m->m_pkthdr.len - off : 0;
	}
	uint8_t buf[64];
	for (int done = 0; done < len;) {
		int n = len - done < (int)sizeof(buf) ? len - done : (int)sizeof(buf);
		m_copydata(m, off + done, n, buf);
		sum_bytes(&sum, &odd, buf, n);
		done += n;
	}
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	// The value is in host order, so a sender stores it with be16enc, over a checksum field that
	// was zero during the sum.
	return (uint16_t)~sum;
}
