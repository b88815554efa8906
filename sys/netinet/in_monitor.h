#ifndef _NETINET_IN_MONITOR_H_
#define _NETINET_IN_MONITOR_H_
// The IPv4 families of monitoring units (an 8-byte header with the cookie
// of the service next hop that uses the next hop) and of PIC-peer units
// (a header chosen by the card's PIC attribute 14). Both send the host's
// packets to the card with that header instead of a link header.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"

struct mbuf;

inline constexpr uint32_t IN_MONITOR_HDR_LEN = 8;
inline constexpr uint32_t PICPEER_ATTR_HDR = 14;     // PIC attribute that picks the header
inline constexpr uint8_t PICPEER_A_MARK = 0x1, PICPEER_A_WZP = 0x2, PICPEER_A_TDM = 0x4, PICPEER_A_ETHER = 0x8,
			 PICPEER_A_ZOMCC = 0x10;

extern const struct iff_procs_t in_monitor_procs;
extern const struct iff_procs_t in_picpeer_procs;

int in_monitor_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in_picpeer_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in_monitor_rnhoutput(struct rnh_t *nh, void *m, int flags);
int in_picpeer_rnhoutput(struct rnh_t *nh, void *m, int flags);
// The 8-byte monitoring header of the next hop into buf.
void in_monitor_setrewrite(const struct rnh_t *nh, uint8_t *buf);
// The PIC-peer header of the next hop into buf (room for 14 bytes); its
// length. wzp: the rewrite's multiservices-card rule applies.
uint32_t in_picpeer_setrewrite(const struct rnh_t *nh, uint8_t *buf, bool wzp);
// Attribute 14 of the unit's PIC type (0 without one).
uint32_t in_picpeer_attr(const struct ifl_t *ifl);
// The card attribute store's reader (filled by the engine layer): a PIC
// type's attribute as a big-endian number of up to 4 bytes, 0 when absent.
extern uint32_t (*in_picpeer_pic_attr)(uint16_t pic_type, uint32_t kind);

// The static rewrite buffers the engines' getrewrite answers point at.
extern uint8_t ether_rewrite_bytes[14], tdm_rewrite_bytes[12], zomcc_rewrite_bytes[8];

// What every output of these families and of the services ones shares
// (sys/netinet/in_services.cc).
// The down and drop checks: 0, or the errno with m freed.
int in_svc_output_refuse(const struct iff_t *iff, struct mbuf *m);
// hlen bytes of hdr in front of m, or of each fragment when it exceeds
// mtu; the packet(s) to the unit's device with the unit's index and
// mflags; the unit counts what went. pullup: bytes behind the header the
// first buffer of an unfragmented packet must hold too. m is consumed.
int in_svc_hdr_send(struct iff_t *iff, struct mbuf *m, const uint8_t *hdr, uint32_t hlen, uint32_t mtu,
    int frag_flags, uint32_t mflags, uint32_t pullup);

#endif
