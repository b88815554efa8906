#ifndef _NETPFE_PFE_MODEVENT_H_
#define _NETPFE_PFE_MODEVENT_H_

#include "sys/module.h"

// The module event of a forwarding-engine module that loads once and never
// unloads (the registry's load-once handler).
inline int pfe_modevent_load_once(const char *name, int event, void *argument)
{
	return modevent_load_once(name, event, argument);
}

#endif
