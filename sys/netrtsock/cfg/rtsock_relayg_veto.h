#ifndef _NETRTSOCK_RTSOCK_RELAYG_VETO_H_
#define _NETRTSOCK_RTSOCK_RELAYG_VETO_H_

// The relay-group veto of routing-socket writes: set while relay groups
// hold more ifstate clients than the chain can number; writers sleep on
// the flag (or fail, if their socket asked not to wait) until it is lifted.
#include "sys/types.h"

extern int relayg_rts_veto;   // Giant; 0 or 1

// Lifts the veto when nothing keeps it (the client-exhaustion test switch
// is off) and wakes the writers sleeping on it.
void rts_relayg_undo_rts_veto(void);

#endif
