#ifndef _NETINET_IPSEC_IPSEC_STAT_H_
#define _NETINET_IPSEC_IPSEC_STAT_H_

// The IPsec statistics: IPv4 AH and ESP count into ipsecstat, IPv6 into
// ipsec6stat (net.inet.ipsec.stats, net.inet6.ipsec6.stats).
#include "sys/sys/types.h"

#include "sys/sys/abi/ipsecstat.def"
static_assert(sizeof(struct ipsecstat_t) == 12448);
extern struct ipsecstat_t ipsecstat, ipsec6stat;

// The counter of a table by algorithm (first word first), an algorithm
// past the table counting nowhere.
inline void ipsecstat_by_alg(struct ipsecstat_t *st, int first, unsigned alg)
{
	if (alg < 256)
		st->c[first + (int)alg]++;
}

// A rate-limited message is written when its counter just became 1 or a
// minute has passed since the last one written.
bool ipsec_log_due(uint64_t counter, int64_t *last);

#endif
