#ifndef _NETINET_IN_ATM_H_
#define _NETINET_IN_ATM_H_
// What the inet6 family of ATM units (sys/netinet6/in6_atm.cc) shares
// with inet, and the Ethernet-over-ATM family: the next-hop, group-output, free and rewrite slots, the
// family MTU, the units served, and the address table (null on a unit
// that is not point to point).
#include "sys/sys/types.h"

struct iff_t;
struct ifl_t;
struct iff_req;
struct rtb;
struct in_tun_ops;

int in_atm_nhrequest(struct iff_t *iff, void *args, uint32_t kind);
int in_atm_moutput(struct iff_t *iff, void *args, uint32_t kind);
int in_atm_nhfree(struct iff_t *iff, void *nh, uint32_t kind);
int in_atm_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
uint32_t in_atm_add_mtu(struct ifl_t *ifl, const struct iff_req *r);
bool in_atm_unit_ok(const struct ifl_t *ifl);
struct rtb *in_atm_table(struct iff_t *iff);
extern const struct in_tun_ops *in_atm_ops6;

// IPv4 on Ethernet-over-ATM units (encapsulation 41, in_atm_eoa.cc): ARP
// resolves the neighbours, the family's slots put each frame behind the
// circuit's header, the port's padding and the bridged LLC header.
struct iff_procs_t;
struct rnh_t;
struct mbuf;
extern const struct iff_procs_t in_atm_eoa_linkprocs;
int in_atm_eoa_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int in_atm_eoa_output(struct rnh_t *nh, struct mbuf *m, int flags);
int in_atm_eoa_getl2len(struct iff_t *iff, void *, uint32_t);
int in_atm_eoa_arpoffset(struct iff_t *iff, void *, uint32_t);
int in_atm_eoa_driver_nh(struct iff_t *iff, void *, uint32_t);
int in_atm_eoa_getenaddr(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_setrewrite(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_setlocal(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in_atm_eoa_moutput(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_rawoutput(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_arpoutput(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits);
struct rtentry;
int in_atm_eoa_nhrewriteupdate(struct iff_t *iff, struct rtentry *rt);

#endif
