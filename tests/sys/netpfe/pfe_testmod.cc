// Test handles of the peer manager in build/kernel-ktestdom: the down-map
// probes' reply time, so an end-to-end test can keep a probe pending while
// its engine leaves however slowly the machine runs.
#include "sys/netpfe/peer/pfe_dwn_map.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

SYSCTL_NODE(_debug, OID_AUTO, pfetest, CTLFLAG_RW, nullptr, "peer manager test handles");
SYSCTL_INT(_debug_pfetest, OID_AUTO, dwn_map_timeout, CTLFLAG_RW, &pfe_dwn_map_reply_timeout, 0,
    "seconds a down-map probe waits for its reply");
