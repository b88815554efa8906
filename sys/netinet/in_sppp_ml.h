#ifndef _NETINET_IN_SPPP_ML_H_
#define _NETINET_IN_SPPP_ML_H_
// The multilink PPP family of a member link (sys/netinet/in_sppp_ml.cc).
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
// The link family's table: every slot empty.
extern const struct iff_procs_t *const ml_sppp_procs;

#endif
