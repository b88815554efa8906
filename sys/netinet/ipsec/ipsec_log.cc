// IPsec's messages and the texts of SAs and packets in them (the switches'
// sysctls are the IPsec policy's).
#include "sys/netinet/ipsec/ipsec_log.h"

#include <cstdarg>

#include "sys/netinet/ip.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Writes IPsec's log messages behind two switches and builds the texts that go into them. A
// message is dropped before it is formatted when its priority number is over the level. The text
// builders share one routine that joins a prefix, the addresses and a closing bracket in a static
// buffer. Each builder has its own buffer, so an SA's and a packet's text can stand in the same
// message. The dump prints a chain's bytes without asking the switches.
int ipsec_debug = 1;
int ipsec_debug_level = LOG_INFO;

// A larger number is a less urgent priority: at LOG_INFO (6), LOG_ERR (3) is written and LOG_DEBUG
// (7) is not.
bool ipsec_log_on(int pri) { return ipsec_debug != 0 && ipsec_debug_level >= pri; }

void ipsec_log(int pri, const char *fmt, ...)
{
	if (!ipsec_log_on(pri))
		return;
	va_list ap;
	va_start(ap, fmt);
	vlog(pri, fmt, ap);
	va_end(ap);
}

namespace {

constexpr size_t LOGBUF = 256;
char sa4buf[LOGBUF], sa6buf[LOGBUF], pkt4buf[LOGBUF], pkt6buf[LOGBUF];

// "src=a.b.c.d dst=a.b.c.d" of an IPv4 header, empty without one.
int addrs4(char *p, size_t n, const struct ip *ip)
{
	if (ip == nullptr)
		return snprintf(p, n, "src=? dst=?");
	const uint8_t *s = reinterpret_cast<const uint8_t *>(&ip->ip_src);
	const uint8_t *d = reinterpret_cast<const uint8_t *>(&ip->ip_dst);
	return snprintf(p, n, "src=%u.%u.%u.%u dst=%u.%u.%u.%u", s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3]);
}

int addrs6(char *p, size_t n, const struct ip6_hdr *ip6)
{
	if (ip6 == nullptr)
		return snprintf(p, n, "src=? dst=?");
	const char *s = ip6_sprintf(&ip6->ip6_src);
	return snprintf(p, n, "src=%s dst=%s", s, ip6_sprintf(&ip6->ip6_dst));
}

// Prefix, the addresses, ")": cut to the buffer, never past it.
template <typename H>
const char *text(char (&buf)[LOGBUF], int (*addrs)(char *, size_t, const H *), const H *h, const char *fmt,
    uint32_t a, uint32_t b, bool two)
{
	int k = two ? snprintf(buf, LOGBUF, fmt, a, b) : snprintf(buf, LOGBUF, fmt, a);
	// snprintf returns the length it wanted, so a cut prefix is clamped to the terminator's place:
	// 300 becomes 255, which leaves 1 byte and keeps LOGBUF - at from reaching 0 or wrapping.
	size_t at = k < 0 ? 0 : (size_t)k < LOGBUF ? (size_t)k : LOGBUF - 1;
	k = addrs(buf + at, LOGBUF - at, h);
	at += k < 0 ? 0 : (size_t)k < LOGBUF - at ? (size_t)k : LOGBUF - at - 1;
	snprintf(buf + at, LOGBUF - at, ")");
	return buf;
}

} // namespace

const char *ipsec_logsastr(const struct ip *ip, const struct ipsec_sadb_entry *sa)
{
	return text(sa4buf, addrs4, ip, "SA(SPI=%u ", sa != nullptr ? be32toh_k(sa->sadbe_spi) : 0, 0, false);
}

const char *ipsec6_logsastr(const struct ip6_hdr *ip6, const struct ipsec_sadb_entry *sa)
{
	return text(sa6buf, addrs6, ip6, "SA(SPI=%u ", sa != nullptr ? be32toh_k(sa->sadbe_spi) : 0, 0, false);
}

const char *ipsec4_logpacketstr(const struct ip *ip, uint32_t spi, uint32_t seq)
{
	// seq is printed as given, so unlike the SPI it must come in host order.
	return text(pkt4buf, addrs4, ip, "packet(SPI=%u seq=%u ", be32toh_k(spi), seq, true);
}

const char *ipsec6_logpacketstr(const struct ip6_hdr *ip6, uint32_t spi, uint32_t seq)
{
	return text(pkt6buf, addrs6, ip6, "packet(SPI=%u seq=%u ", be32toh_k(spi), seq, true);
}

void ipsec_dumpmbuf(const struct mbuf *m)
{
	printf("---\n");
	// Counted over the whole chain, so a row of 16 runs on across buffers.
	int i = 0;
	for (; m != nullptr; m = m->m_next) {
		const uint8_t *p = mtod(m, const uint8_t *);
		for (int j = 0; j < m->m_len; j++) {
			printf("%02x ", p[j]);
			if (++i % 16 == 0)
				printf("\n");
		}
	}
	if (i % 16 != 0)
		printf("\n");
	printf("---\n");
}
