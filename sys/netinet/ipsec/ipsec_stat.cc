// The IPsec statistics blocks and the rate limit of IPsec's per-packet
// refusal messages.
#include "sys/netinet/ipsec/ipsec_stat.h"

#include "sys/sys/kernel.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/time.h"

struct ipsecstat ipsecstat, ipsec6stat;

SYSCTL_DECL(_net_inet_ipsec);
SYSCTL_DECL(_net_inet6_ipsec6);
SYSCTL_OPAQUE(_net_inet_ipsec, OID_AUTO, stats, CTLFLAG_RD, &ipsecstat, sizeof(ipsecstat), "S,ipsecstat", "");
SYSCTL_OPAQUE(_net_inet6_ipsec6, OID_AUTO, stats, CTLFLAG_RD, &ipsec6stat, sizeof(ipsec6stat), "S,ipsecstat", "");

bool ipsec_log_due(uint64_t counter, int64_t *last)
{
	const int64_t now = (int64_t)time_uptime;
	if (counter != 1 && now - *last < 60)
		return false;
	*last = now;
	return true;
}
