// What build/kernel-ktestdom adds for end-to-end tests of next-hop
// messages (not part of build/ktest): a device "nh-0/0/0" with unit 0 of
// family 2, whose family-on-media part makes the unicast next hops the
// route layer asks for (address resolution is not in this kernel).
//
//   "debug.rtsnh.ifl": the unit's index, for the requests' ifl index
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"

namespace {

int rtsnh_ifl;

void rtsnh_init(void *)
{
	struct ifd_t *d = iftest::new_ifd("nh-0/0/0");
	if (ifd_attach(d) != 0)
		return;
	struct ifl_t *l = iftest::new_ifl(0);
	if (ifl_attach(d, l, 0, 0) != 0)
		return;
	struct iff_t *f = iftest::new_iff(2);
	nhfamily::install(f);
	if (iff_attach(l, f) == 0)
		rtsnh_ifl = (int)l->ifl_index;
}

} // namespace

SYSINIT(rtsnh, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rtsnh_init, nullptr);

SYSCTL_NODE(_debug, OID_AUTO, rtsnh, CTLFLAG_RW, nullptr, "next-hop message tests");
SYSCTL_INT(_debug_rtsnh, OID_AUTO, ifl, CTLFLAG_RD, &rtsnh_ifl, 0, "the unit of the test next hops");
