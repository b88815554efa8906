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
int in_services_unnum_nexthop(struct iff_t *iff, void *args, uint32_t);
int in6_services_unnum_nexthop(struct iff_t *iff, void *args, uint32_t);
int in_services_nhfree(struct iff_t *iff, void *nh, uint32_t);
int in6_services_nhfree(struct iff_t *iff, void *nh, uint32_t);
// The family configuration of either family (2 or 28).
int in_services_family_config(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg, uint8_t af);
int in6_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in6_services_rnhoutput(struct rnh_t *nh, void *m, int flags);
// net.inet.svcs_mac_selector: replaces the selector bits when not 0.
extern int svcs_mac_selector;
// The unit's three service words (interface item 180), kept by the engine
// layer; null: all 0.
extern int (*in_services_ifl_words)(const struct ifl_t *ifl, uint32_t words[3]);
void in_services_words(const struct ifl_t *ifl, uint32_t w[3]);
uint16_t in_services_pic_type(const struct ifd_t *ifd);
// The direction bits (1, 2 or 0) of a service cookie's flags.
uint8_t in_services_cookie_dir(uint8_t flags);
// The platform's services flag: 1 when its services cards are flow-
// monitoring cards (none of this board's products).
extern uint8_t in_services_platform_flag;
// Whether the device type takes the flow-monitoring header (IPv4; v6 the
// IPv6 output's kinds).
bool in_services_wfm_dev(const struct ifd_t *ifd, bool v6, bool rewrite);
// The flow-monitoring header (12 to 24 bytes) of the next hop or of the
// family's unit into buf (24 bytes, zeroed first): *len 0 when none is
// built.
inline constexpr uint32_t SVC_WFM_MAX = 24, SVC_PREHDR_LEN = 12;
void in_services_wfm_setrewrite(const struct rnh_t *nh, const struct iff_t *fam, uint8_t *buf, uint32_t *len,
    uint8_t *cookie_flags);
void in6_services_wfm_setrewrite(const struct rnh_t *nh, const struct iff_t *fam, uint8_t *buf, uint32_t *len,
    uint8_t *cookie_flags);
void in6_services_wfm_setrewrite_ifl(const struct rnh_t *nh, const struct ifl_t *ifl, uint8_t *buf, uint32_t *len,
    uint8_t *cookie_flags);
int in6_services_setrewrite(const struct rnh_t *nh, const struct iff_t *fam, uint8_t *buf, uint32_t *len,
    uint8_t *cookie_flags);
// The flow-monitoring output of both families: pre-header, header, the
// L2TP session units' encapsulation, the index merge and the send.
// IPv6 (null: IPv4): the send of a header in front or of each fragment,
// and the offset of the last header with its protocol.
struct in_svc6_ops {
	int (*send)(struct iff_t *iff, struct mbuf *m, const uint8_t *hdr, uint32_t len, uint32_t mflags);
	int (*lasthdr)(const struct mbuf *m, int *proto);
};
int in_services_wfm_output(struct iff_t *iff, const struct rnh_t *nh, struct mbuf *m, int flags, bool pkt_index,
    const struct in_svc6_ops *v6);
// The consecutive service-filter terms of the output filter list from
// *pos: the first non-zero verdict of match, with the action it names in
// ri (a struct dfw_ri_out); *pos moved past the terms walked.
using in_svc_match_t = int (*)(uint32_t filter, struct mbuf *m, struct iff_t *iff, void *ri, int output, int, int);
int in_services_terms(struct iff_t *iff, struct mbuf *m, uint16_t *pos, in_svc_match_t match, void *ri);
// The target of the service a term's action names (af 2 or 28), or null.
struct rnh_t *in_services_action_target(const void *ri, uint8_t af);
inline constexpr uint8_t SVC_RI_SERVICE = 7;
// L2TP session units: the packet in PPP, L2TP, UDP and IPv4 to the
// session's peer; an error, or -1 for a looping or unprependable packet.
struct services_ifl;
int l2tp_output(struct mbuf *m, struct ifl_t *ifl, const uint8_t *hdr);
int add_extra_encaps_and_send_over_v4(struct mbuf *m, struct ifl_t *ifl);
int in6_services_rnhoutput_internal(struct rnh_t *nh, struct mbuf *m, int flags, bool pkt_index, struct iff_t *fam);
int in6_services_moutput(struct iff_t *iff, void *args, uint32_t);
int in6_services_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
// A list of packets (m_nextpkt) to the unit's device with the unit's
// index and mflags, counted on success.
int in_svc_list_send(struct iff_t *iff, struct mbuf *list, uint32_t mflags);
// The TTL the card takes off again (IPv4: checksum redone; v6: the hop
// limit); null when the header could not be had (m freed).
struct mbuf *in_services_ttl_step(struct mbuf *m, bool v6);
void in_services_merge_index(uint8_t *h, uint32_t index);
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
// A family's release of one of its next hops: its own one with the
// family's reference, any other off the list (head, or none) and detached.
int in_services_nh_release(struct iff_t *iff, struct in_services_nh **head, struct rnh_t *nh);
// The unit a header is built for (the next hop's family's, else fam's);
// null when there is none or no buffer. *len is cleared.
const struct ifl_t *in_services_rewrite_unit(const struct rnh_t *nh, const struct iff_t *fam, const uint8_t *buf,
    uint32_t *len);
// A service next hop let go: its service link cleared, detached (it lives
// on until its last reference); every one of a list so.
void rnh_service_detach(struct in_services_nh *s);
void in_services_list_detach(struct in_services_nh **head);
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
// The start of every services-kind next-hop request: the out next hop
// cleared; type 2 and flag byte 0 or 5 only. 0 to go on, else the errno.
struct rt_iff_nhreq_args;
int in_services_nhreq_start(const struct rt_iff_nhreq_args *a);
// The family an output sends by (the next hop's, else fam) once the unit
// and device take packets; null with *err and m freed.
struct iff_t *in_services_out_family(struct rnh_t *nh, struct iff_t *fam, struct mbuf *m, int *err);
// The rewrite of both families (kinds 2 and 0): a local next hop's unit's
// header when that unit redirects, the flow-monitoring or the services
// header into store, then into the caller's buffer; its length or 0.
struct iff_rewrite_args;
struct in_svc_rw_ops {
	uint8_t af;
	bool v6;
	const char *who;
	void (*wfm)(const struct rnh_t *, const struct iff_t *, uint8_t *, uint32_t *, uint8_t *);
	int (*svc)(const struct rnh_t *, const struct iff_t *, uint8_t *, uint32_t *, uint8_t *);
};
int in_services_rewrite(struct iff_rewrite_args *a, uint32_t kind, const struct in_svc_rw_ops *ops, uint8_t *store);
int in_services_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
// The service-filter terms of the family's output filter list from *pos
// (moved past them): 0 or 2 the packet untouched, 3 with *out the service
// next hop it goes to, 1 or ENETDOWN with it freed; 0 with the packet
// marked to leave bare for a card that takes it so.
int in_services_output_check(struct iff_t *iff, struct mbuf *m, struct rnh_t **out, uint16_t *pos);
int in6_services_output_check(struct iff_t *iff, struct mbuf *m, struct rnh_t **out, uint16_t *pos);
int in6_services_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
// The address request of the services, monitoring and PIC-peer families:
// change refused, an add's addresses checked (who logs a refusal), then
// the tunnel families' address request with ops' next hops.
struct in_tun_ops;
int in_svc_ifarequest(struct iff_t *iff, void *varg, uint32_t op, const char *who, const struct in_tun_ops *ops);

#endif
