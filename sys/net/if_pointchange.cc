// Default point-change handlers of devices, units and families. Single
// field changes in place are not served yet: a request for one is refused
// rather than half applied.
#include "sys/net/if.h"
#include "sys/sys/errno.h"

int if_generic_ifdpointchange(struct ifd_t *, int, void *)
{
	return EOPNOTSUPP;
}

int if_generic_iflpointchange(struct ifd_t *, struct ifl_t *, int, void *)
{
	return EOPNOTSUPP;
}

int if_generic_iffpointchange(struct ifd_t *, struct iff_t *, int, void *)
{
	return EOPNOTSUPP;
}
