#ifndef _NETTNP_TNP_VAR_H_
#define _NETTNP_TNP_VAR_H_

// The chassis-transport addressing state that the routing-engine code reads
// and writes. Stand-in: only the globals and their setters exist until the
// transport itself is built here.
#include "sys/types.h"

extern uint8_t tnp_chassis_id;            // net.tnp.tnp_chassis_id
extern int tnp_master_re;                 // -1 unknown, 0 backup, 1 master, 2 neither
extern uint32_t tnp_local_addr;
extern uint32_t tnp_addr_chassis_server;

void tnp_sys_set_cid(uint32_t cid);
void tnp_set_master_re(int state);

#endif
