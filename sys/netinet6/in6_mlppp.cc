// The inet6 address requests of multilink bundle units: a point-to-point
// unit's local address and peer prefix; the rest of the family is the
// inet one's (sys/netinet/in_mlppp.cc).
#include "sys/net/if/if.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6_tunnel.h"

namespace {

const struct in_tun_ops ml6_ops = { ml_fam_rnhoutput, nullptr, false, 28 };

} // namespace

int in6_ml_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	return in6_tun_ifarequest(iff, rt_table_get(28, iff->iff_rtbid), varg, op, &ml6_ops);
}
