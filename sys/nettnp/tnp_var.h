#ifndef _NETTNP_TNP_VAR_H_
#define _NETTNP_TNP_VAR_H_

// The chassis transport's identity words that the routing-engine and
// platform code read and write: the chassis id, the mastership state and
// this routing engine's addresses. Plain words read without a lock.
#include "sys/types.h"

extern uint8_t tnp_chassis_id;            // net.tnp.tnp_chassis_id
extern int tnp_master_re;                 // -1 unknown, 0 backup, 1 master, 2 neither
extern uint32_t tnp_local_addr;           // net.tnp.tnp_local_addr
extern uint32_t tnp_addr_chassis_server;  // node 1 when master, node 6 when backup

void tnp_sys_set_cid(uint32_t cid);
void tnp_set_master_re(int state);

#endif
