// The device types of the interface-request tests ("ge", "xe", "lc"),
// registered at start-up of build/kernel-ktestdom only, so that tools and
// end-to-end tests can add real devices, units and families through the
// routing socket (the board's kernel has no device type of its own yet).
#include "sys/sys/kernel.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace {

void rtstest_media_init(void *) { ifreqtest::register_types(); }

} // namespace

SYSINIT(rtstest_media, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rtstest_media_init, nullptr);
