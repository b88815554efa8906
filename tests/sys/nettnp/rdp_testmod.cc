// Test handle of RDP in build/kernel-ktestdom: its counters, for end-to-end
// tests that check what the wire made the connections do.
#include "sys/nettnp/rdp.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

namespace {

int sysctl_rdpstat(SYSCTL_HANDLER_ARGS) { return SYSCTL_OUT(req, rdpstat, sizeof(rdpstat)); }

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, rdptest, CTLFLAG_RW, nullptr, "RDP test handles");
SYSCTL_PROC(_debug_rdptest, OID_AUTO, stat, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_rdpstat, "S",
    "RDP statistics");
