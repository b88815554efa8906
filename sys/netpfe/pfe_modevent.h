#ifndef _NETPFE_PFE_MODEVENT_H_
#define _NETPFE_PFE_MODEVENT_H_

#include "sys/errno.h"
#include "sys/systm.h"

// The module event of a forwarding-engine module that loads once and never
// unloads: a load runs the start-up the module's argument names, an unload
// is refused with the module's log line.
inline int pfe_modevent_load_once(const char *name, int event, void *argument)
{
	switch (event) {
	case 0:
		if (argument != nullptr)
			reinterpret_cast<int (*)(void)>(argument)();
		return 0;
	case 1:
		printf("%s module unload - not possible for this module type\n", name);
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

#endif
