#ifndef _NETPFE_IF_PFE_ATM_H_
#define _NETPFE_IF_PFE_ATM_H_

// The board's ATM port driver (sys/netpfe/ifmedia/if_pfe_atm.cc).
#include "sys/net/if/if.h"

// Makes the device an ATM port: its ATM state, the driver's table and the
// ATM hooks of units, families, circuits and paths; 0 or 12.
int if_pfe_atm_install(struct ifd_t *ifd);
// The device takes another encapsulation: EISCONN while it has paths,
// else the paths' hooks are gone (the state stays for a return).
int if_pfe_atm_leave(struct ifd_t *ifd);
// The port's link address from a device request's (a link-level socket
// address of a 6-byte MAC; EINVAL or EADDRNOTAVAIL for another), kept as
// the device's ifd_addr; *changed when it moved.
int if_pfe_atm_lladdr(struct ifd_t *ifd, const uint8_t *sdl, bool *changed);
// Frees what the install made (the device's paths with it).
void if_pfe_atm_free(struct ifd_t *ifd);

#endif
