#ifndef _NET_TUNNEL_IF_PS_H_
#define _NET_TUNNEL_IF_PS_H_

// Pseudo-service devices ("ps"): a layer-2 circuit that ends inside the
// system. Unit 0 is the transport unit carrying the circuit as a
// cross-connect family (a tunnel unit with cookies); every other unit is
// an Ethernet-like service unit whose IPv4, IPv6 and PPPoE families serve
// the traffic of the circuit.
#include <cstdint>

#include "sys/net/tunnel/if_tunnel.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct iff_info_builder;

inline constexpr uint32_t PS_MTU_DEFAULT = 1514;
inline constexpr uint32_t PS_LINKADDR_MAX = 64;

// A transport unit.
struct ps_ifl {
	struct ifl_t ifl;
	uint8_t ps_linkaddr[PS_LINKADDR_MAX];   // the request's link address (first byte its length)
	uint32_t ps_cfg_mtu;                   // the configured MTU, also the unit's
	struct if_tunnel_data tun;             // owner the unit; its cookies
};

extern int debug_ps;

int if_ps_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int if_ps_l2_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int if_pfe_ps_generic_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
int if_ps_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// A unit's information items: a transport unit's cookie indexes (object
// entries {4, 0} and {4, 1}); nothing for service units.
int if_ps_iflitems(int op, struct ifl_t *ifl, struct iff_info_builder *b);

// The transport unit's record, null for any other unit.
struct ps_ifl *ps_transport_of(struct ifl_t *ifl);
// A transport unit's tunnel record, or a service unit's transport unit's.
struct if_tunnel_data *ps_tunnel_data(struct ifl_t *ifl);
// The prefix a service unit's frames carry towards the transport unit: the
// encapsulation cookie (network order), 0x80, 0x05, then len bytes of data;
// its length.
int ps_ifl_l2hdr_compute(struct ifl_t *ifl, uint8_t *out, const uint8_t *data, uint32_t len);
// The link-header length of a family on a pseudo-service unit.
uint32_t ps_iff_l2hdr_len(struct ifl_t *ifl, struct iff_t *iff, uint8_t af, uint64_t flags);

#endif
