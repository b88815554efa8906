#ifndef _NETTNP_TNP_DEVRT_H_
#define _NETTNP_TNP_DEVRT_H_

// Stack members as TNP neighbours. The member facts come from the
// device-route library through tnp_devrt_source; until it registers, no
// member is present and nothing is added.
#include "sys/types.h"

struct ifl_t;
struct iff_t;

struct tnp_devrt_source {
	int (*max_members)(void);                            // 0: the default of 10
	bool (*member_present)(int idx);
	int (*member_mode)(int idx, int *mode);              // 0 or an errno; 1 master, 2 backup
	int (*member_devices)(int idx, uint16_t *ids, int max);  // count of device ids
};
void tnp_devrt_register(const struct tnp_devrt_source *src);

extern uint32_t tnp_devrt_dev_id_mac_addr_base;
extern int tnp_devrt_master;                            // net.tnp.devrt_master
uint32_t tnp_set_dev_id_mac_addr_base(uint32_t base);
void tnp_devrt_update_neighbor_table(int op, int member, int mode);
int tnp_devrt_update_neighbor_entry(int op, struct iff_t *iff, struct ifl_t *ifl, uint32_t addr,
    const uint8_t *mac);

#endif
