#ifndef _NETINET_IN_SERVICES_H_
#define _NETINET_IN_SERVICES_H_
// The IPv4 family of services units: its unnumbered next hop, the service
// next hops made for flag byte 5, and on unit 0 the L2TP next hop the L2TP
// tunnel routes send into.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"

// A next hop of the family with its services part.
struct in_services_nh {
	struct rnh_t nh;
	uint32_t lb_words[2];          // load-balancing selection
	void *svc_link;                // cleared when the family lets it go
	uint8_t name_flag;
	char name[60];
	struct in_services_nh *next;   // the family's service next-hop list
	struct in_services_nh **prev;
};

struct in_services_iff {
	struct iff_t iff;
	struct in_services_nh *svc_list;
	struct rnh_t *l2tp_nh;         // unit 0 only
	struct rnh_t *lns_nh;
};

// The services header (big-endian fields): 8 bytes, or 12 with the
// extension word.
struct __attribute__((packed)) svc_hdr {
	uint8_t svc_id;
	uint8_t flags_len;     // bits 0-2 length in words, 0x08 0x10 flags, 0x60 selector, 0x80 set
	uint8_t tag[2];        // the cookie's low 16 bits or the unit number
	uint8_t dir_iif[4];    // byte 0: direction (bits 0-1), 0x30 control units; byte 1 0x40: tag is the unit
	uint8_t ext[4];
};
static_assert(sizeof(struct svc_hdr) == 12);
inline constexpr uint32_t SVC_HDR_SHORT = 8, SVC_HDR_LONG = 12;

extern const struct iff_procs_t in_services_procs;
extern const struct iff_procs_t in6_services_procs;   // sys/netinet6/in6_services.cc
// The next-hop request and release the IPv4 and IPv6 tables share.
int in_services_nhrequest(struct iff_t *iff, void *args, uint32_t);
int in_services_nhfree(struct iff_t *iff, void *nh, uint32_t);
// The family configuration of either family (2 or 28).
int in_services_family_config(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg, uint8_t af);
int in6_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in6_services_rnhoutput(struct rnh_t *nh, void *m, int flags);
// net.inet.svcs_mac_selector: replaces the selector bits when not 0.
extern int svcs_mac_selector;
// The unit's three service words (interface item 180), kept by the engine
// layer; null: all 0.
extern int (*in_services_ifl_words)(const struct ifl_t *ifl, uint32_t words[3]);
// The services header of the next hop (or of the family's unit without
// one) into buf: 0 and *len 8 or 12, or EINVAL.
int in_services_setrewrite(const struct rnh_t *nh, const struct iff_t *fam, uint8_t *buf, uint32_t *len,
    uint8_t *cookie_flags);

// A services next hop of the family (not attached; null without memory),
// one made for flag byte 5 attached and put at the head of a service
// next-hop list (0 and *out, or ENOMEM with it freed), and one taken off
// its list when it is on it.
struct in_services_nh *in_services_nh_alloc(struct iff_t *iff, uint32_t index, rnh_output_t output);
int in_services_nh_push(struct in_services_nh **head, struct in_services_nh *s, struct rnh_t **out);
void in_services_nh_unlink(struct in_services_nh **head, struct rnh_t *nh);
// The services header of the next hop (or of fam's unit) with the unit
// index merged in, as the multiservices card takes it; wzp: the control
// unit's header of a multiservices PIC. 0 and *len, or EINVAL.
int in_services_wzp_setrewrite(const struct rnh_t *nh, const struct iff_t *fam, uint8_t *buf, bool wzp,
    uint32_t *len);

struct in_services_iff *in_services_of(struct iff_t *iff);   // null unless a services IPv4 family
int in_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in_l2tp_service_unnum_nexthop(struct iff_t *iff, uint32_t index);
// The family's L2TP next hop (null: none, or not a services family).
struct rnh_t *in_services_l2tp_rnh(struct iff_t *iff);
int in_services_rnhoutput(struct rnh_t *nh, void *m, int flags);
// The services header in front and out to the card: nh, or fam when there
// is none; pkt_index: the header names the packet's unit, not the family's.
// *consumed 1 once the packet is gone (every path but features' own).
struct mbuf;
int in_services_rnhoutput_internal(struct rnh_t *nh, struct mbuf *m, int flags, bool pkt_index, struct iff_t *fam,
    uint8_t *consumed);
int in_services_moutput(struct iff_t *iff, void *args, uint32_t);

#endif
