#ifndef _NETINET_IN_SPPP_ML_H_
#define _NETINET_IN_SPPP_ML_H_
// The multilink PPP family of a member link (sys/netinet/in_sppp_ml.cc),
// and the PPP destination profile of address requests (in_sppp.cc).
#include "sys/sys/types.h"

struct ifl_t;
struct iff_t;
struct iff_procs_t;

// The family configuration of family 43 on a link whose media takes
// l2len bytes of the device's MTU and keeps a family record of rec_size
// bytes (the media iffconfig contract otherwise).
int ml_sppp_common_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg, uint32_t l2len,
    uint32_t rec_size);
// PPP and Cisco HDLC units (4 bytes of header) and ATM units (6; refused
// on a container device).
int ml_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int ml_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int ml_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
// The link family's table: every slot empty.
extern const struct iff_procs_t *const ml_sppp_procs;

// An IPv4 address request of a PPP unit or a multilink PPP bundle: a
// destination profile it carries is taken off (takes; else the request is
// refused as malformed) and, on a unit with PPP state (ppp), kept by the
// PPP support with the first address (unless the request's flags carry
// 0x10 on a master) and dropped with the last; the rest is the
// point-to-point tunnel families' request with ops.
struct in_tun_ops;
int in_sppp_profile_ifarequest(struct iff_t *iff, void *varg, uint32_t op, const struct in_tun_ops *ops, bool takes,
    bool ppp);

#endif
