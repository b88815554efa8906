// Chassis-transport addressing state (stand-in for the transport's own
// address code): the chassis id and the mastership state.
#include "sys/nettnp/tnp_var.h"
#include "sys/systm.h"

uint8_t tnp_chassis_id;
int tnp_master_re = -1;
uint32_t tnp_local_addr;
uint32_t tnp_addr_chassis_server;

void tnp_sys_set_cid(uint32_t cid)
{
	tnp_chassis_id = (uint8_t)cid;
	if (tnp_chassis_id != 0)
		printf("INFO: Forcing the TNP chassis ID to be %d\n", tnp_chassis_id);
}

void tnp_set_master_re(int state) { tnp_master_re = state; }
