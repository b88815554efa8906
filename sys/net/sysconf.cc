// The system configuration's change announcement (filled by the routing
// socket's layer).
#include "sys/net/sysconf.h"

void (*sysconf_changed)(uint32_t items);   // Giant
