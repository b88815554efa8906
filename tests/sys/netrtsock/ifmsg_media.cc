// The media types of the interface-request tests, for the interface
// message tests (kept apart: the request header and the chain's header
// cannot share a file).
#include "tests/sys/net/ifreq_fixture.h"

namespace ifmsgtest {

void register_media() { ifreqtest::register_types(); }

} // namespace ifmsgtest
