#ifndef _NETMBRIDGE_IF_BME_H_
#define _NETMBRIDGE_IF_BME_H_

// The virtual management interface "bme0", the management bridge's client
// for the kernel's own traffic.
#include "sys/sys/types.h"

struct ether_dev;
struct ifd_t;
struct mbuf;
struct proc;

// Local delivery, TTP direction 2, 802.1ad pairing and reserved-VLAN roles;
// an interface of another name takes only the first three.
inline constexpr uint32_t BME0_ROLES = 0x4b;
inline constexpr uint32_t BME_OTHER_ROLES = 0x0b;
// The interface flag a full eio socket raises on bme0 until a program reads.
inline constexpr uint32_t EIO_IFD_FLOW_CONTROL = 0x200;

extern struct ifd_t *bme_ifdp;
// 32 on a virtual routing engine that is one of the two configured ones.
extern int wvre_role;
extern const char *const bme_wvre_names[2];
extern struct proc *bme_pkt_rate_proc;

int bme_output(struct ether_dev *ed, struct mbuf *m);
int bme_bmeb_callback(void *ctx, struct mbuf *m, void *arg);
int bme_bmeb_registration(struct ifd_t *ifd, const uint8_t *mac);
int bme_ifdconfig(struct ifd_t *ifd, int op, void *req);
// The IPv4 procedures of bme0's stack-global unit: ARP's, whose address
// request also keeps the bridge's entries of its addresses.
struct iff_t;
struct ifl_t;
struct iff_procs_t;
extern struct iff_procs_t in_vc_bme_global_procs;
int in_vc_bme_arp_ifarequest(struct iff_t *iff, void *arg, uint32_t op);
const struct iff_procs_t *bme_get_iff_procs(struct ifl_t *ifl, uint8_t af, const void *arg);
// The bridge client id of bme0, -1 when it has none.
int bme_client_id(void);
// Sends a locally built IPv4 TTP packet (its IPv4 header first) out of bme0
// to bme0's own address, in fragments of bme0's MTU when longer; consumes
// the packet. EHOSTUNREACH without bme0.
int bme_localttp_ip_output(struct mbuf *m);
void bme_attach(void *);
// On a configured virtual routing engine: the role and the rate thread.
int bme_wvre_start(void);

#endif
