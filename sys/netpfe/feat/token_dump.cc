// The token table's active-eswitch methods for modules, and the next-hop
// token counts for whoever debugs token exhaustion.
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/netpfe/feat/vpls_pfe.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

int if_add_active_pfe_eswitch(void *a, void *b, void *c)
{
	const struct hw_token_procs_t *p = hw_token_procs;
	return p != nullptr && p->add_active_pfe != nullptr ? p->add_active_pfe(a, b, c) : 0;
}

int if_del_active_pfe_eswitch(void *a, void *b, void *c)
{
	const struct hw_token_procs_t *p = hw_token_procs;
	return p != nullptr && p->del_active_pfe != nullptr ? p->del_active_pfe(a, b, c) : 0;
}

// A new value is taken and shows nothing (the node itself is read-only).
int sysctl_token_dump(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr)
		return 0;
	char line[256];
	int error = SYSCTL_OUT(req, "\n", 1);
	if (error != 0)
		return error;
	snprintf(line, sizeof(line), "Total nexthop token count     : %d\n", rnh_token_total_count);
	error = SYSCTL_OUT(req, line, strlen(line));
	if (error != 0)
		return error;
	snprintf(line, sizeof(line), "Tunnel nexthop token count    : %d\n", rnh_token_tunnel_count);
	return SYSCTL_OUT(req, line, strlen(line));
}

SYSCTL_PROC(_debug, OID_AUTO, token_dump, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_token_dump, "A",
    "Dump hw token utilization");
