#ifndef _NETPFE_RT_PFE_ANA_H_
#define _NETPFE_RT_PFE_ANA_H_

// Analyzer download: the type-45 slot of the forwarding-engine and card
// vectors sends analyzer add, change and delete (major type 35). The
// analyzer table of the layer-2 code owns the records; it hands the slot
// what it reads of one through `analyzer_pfe_source`
// (sys/netrtsock/bridge/rtsock_analyzer.h).
//
// Locks: none of its own; the slot runs under the ifstate walk (Giant).
#include "sys/netrtsock/bridge/rtsock_analyzer.h"
#include "sys/sys/types.h"

struct pfe_peer_t;
struct rts_ifstate;
struct rts_ifstate_ident;

// The ifstate type of analyzers.
inline constexpr uint8_t ANALYZER_PFE_IFS_TYPE = 45;

int analyzer_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

#endif
