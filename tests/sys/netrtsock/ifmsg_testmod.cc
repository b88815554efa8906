// Device types for end-to-end tests of interface messages, installed in
// build/kernel-ktestdom at start-up (not part of build/ktest): "ge", "xe"
// and "lc" devices whose units and families are real objects, so that a
// host daemon can add, read and delete them through the bridge.
#include "sys/kernel.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace {

void ifmsg_testmod_init(void *) { ifreqtest::register_types(); }

} // namespace

SYSINIT(ifmsg_testmod, SI_SUB_IFSTATE, SI_ORDER_ANY, ifmsg_testmod_init, nullptr);
