#ifndef _NETPFE_IF_PFE_VLAN_H_
#define _NETPFE_IF_PFE_VLAN_H_
// The forwarding-engine side of VLAN devices (installed in vlan_pfe_hooks).
#include "sys/net/if/if.h"

// A device query: the plain forms (0 and 255 become 1) carry nothing; the
// item form carries the driver context's 40 bytes as item 4.
inline constexpr uint32_t IFD_INFO_PFE_OPTIONS = 0x004;
int vlan_ifd_info(struct ifd_t *ifd, struct ifd_devinfo_req *req);
// Units of the device named exactly "vlan" are read from the engines;
// others keep the kernel's copy (-1).
int if_pfe_vlan_stat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st);

#endif
