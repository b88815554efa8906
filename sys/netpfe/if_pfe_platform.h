#ifndef _NETPFE_IF_PFE_PLATFORM_H_
#define _NETPFE_IF_PFE_PLATFORM_H_

// The forwarding-engine address of a device as the routing socket reports
// it in unit messages: the engine that serves the device (or, for a bundle
// unit, each member's), chosen by the chassis transport's plane selection.
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;

// True when the device is served by an engine at all: a real type, on a
// line card or of a virtual port type, with its forwarding-engine record,
// not of the types kept off the engines and not of link byte 70.
bool if_pfe_ifd_has_pfe_addr(const struct ifd_t *ifd);
// 4 when the device has a forwarding-engine address, else 0.
uint32_t if_pfe_get_ifd_pfe_addrlen(const struct ifd_t *ifd);
// Writes the addresses (4 bytes each, at most max of them) into buf and
// returns their number; *family is 2 when the platform's engine addresses
// are IPv4 addresses, 38 when chassis-transport ones, 0 when none is given.
uint32_t if_pfe_get_ifd_pfe_addr(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t *buf, uint32_t max,
    uint8_t *family);

#endif
