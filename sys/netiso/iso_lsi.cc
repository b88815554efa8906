// The ISO family of label-switched interface units: a record only (every
// slot of its table empty), made and changed as the IP families of the
// units are (the requested MTU capped at the device's), one a unit, none
// deleted while it has addresses.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/netinet/in_loop.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/errno.h"

constinit const struct iff_procs_t iso_lsi_linkprocs = {};

int iso_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	if (arg == nullptr)
		return EINVAL;
	if (op == IFR_ADD && ifl != nullptr && iff_find(ifl, AF_ISO_FAMILY) != nullptr)
		return EISCONN;
	if (op == IFR_DELETE && iff != nullptr && iff->iff_addrs != nullptr)
		return EISCONN;
	const int e = in_lsi_family_config(AF_ISO_FAMILY, ifl, iff, op, arg->freq, arg->arg, &arg->result);
	if (e == 0 && op == IFR_ADD && arg->result != nullptr)
		arg->result->iff_procs = &iso_lsi_linkprocs;
	return e;
}

void iso_lsi_init(void)
{
	lsi_iso_iffconfig = iso_lsi_iffconfig;
	lsi_iso_input = esis_try_enqueue;
}
