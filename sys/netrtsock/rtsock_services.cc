// The routing socket's registration points for its neighbours' services,
// and the routing engine's state as the routing socket reads it.
#include "sys/netrtsock/rtsock_services.h"

// Mastership writes this; until it does the engine stands alone.
struct rts_re_state rts_re_state = { { 0, 0 }, 1, 0, 0, 0, 0 };

struct rts_services rts_services;
