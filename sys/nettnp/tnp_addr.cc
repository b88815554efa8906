// This routing engine's TNP addresses and ids, the own-address test every
// path uses, and their IPv4 form.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netpfe/peer/peer_win_rtt.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/errno.h"
#include "sys/sys/endian.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

uint8_t tnp_chassis_id;
uint8_t tnp_virt_chassis_id;
int tnp_master_re = -1;
uint32_t tnp_local_addr;
uint32_t tnp_vc_local_addr;
uint32_t fpc_local_addr;
uint32_t tnp_addr_chassis_server;
uint32_t tnp_addr_virt_chassis_server;
uint32_t tnp_vc_server_addr;

void tnp_sys_set_cid(uint32_t cid)
{
	tnp_chassis_id = (uint8_t)cid;
	if (tnp_chassis_id != 0)
		printf("INFO: Forcing the TNP chassis ID to be %d\n", tnp_chassis_id);
}

void tnp_sys_set_virt_cid(uint32_t cid)
{
	tnp_virt_chassis_id = (uint8_t)cid;
	if (tnp_virt_chassis_id != 0)
		printf("INFO: Forcing the TNP virtual chassis ID to be %d\n", tnp_virt_chassis_id);
}

uint32_t tnp_sys_addr_set_virtual_cid(uint32_t addr)
{
	return (addr & 0x00ff1f3f) | (uint32_t)(tnp_virt_chassis_id & 0x3f) << 24;
}

void tnp_set_master_re(int state)
{
	bool changed = tnp_master_re != (int8_t)(uint8_t)state;
	tnp_master_re = (int8_t)(uint8_t)state;
	// The peers' next measured windows are the resynchronisation.
	if (changed)
		pfe_peer_win_rtt_peer_set_switchover(state);
	qzv_update_system_state1("tnp_set_master_re");
}

bool tnp_is_own_addr(uint32_t a)
{
	if (a == 0)
		return false;
	if (a == tnp_local_addr)
		return true;
	if (a != tnp_addr_chassis_server)
		return false;
	return qzv_product_type == 45 || qzv_product_type == 46 || qzv_product_type == 111 ||
	    tnp_master_re == 1 || tnp_master_re == 0;
}

// Internal IPv4 form: the address with bit 31 set, in network byte order.
static uint32_t tnp_to_ipv4(uint32_t a)
{
	uint32_t v;
	be32enc(&v, a | 0x80000000u);
	return v;
}

uint32_t tnp_local_addr_to_ipv4(void) { return tnp_to_ipv4(tnp_local_addr); }
uint32_t tnp_chassis_server_to_ipv4(void) { return tnp_to_ipv4(tnp_addr_chassis_server); }

// No virtual-chassis interfaces exist on this board model.
bool tnp_is_vc_global_ifl(struct ifl_t *) { return false; }
bool tnp_is_vc_virtual_ifl(struct ifl_t *) { return false; }

static int sysctl_tnp_chassis_id(SYSCTL_HANDLER_ARGS)
{
	int v = tnp_chassis_id;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < 0 || v > 255)
		return EINVAL;
	tnp_chassis_id = (uint8_t)v;
	return 0;
}
SYSCTL_DECL(_net_tnp);
SYSCTL_PROC(_net_tnp, OID_AUTO, tnp_chassis_id, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_tnp_chassis_id, "I",
    "TNP chassis id");
