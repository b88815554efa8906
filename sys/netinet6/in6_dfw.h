#ifndef _NETINET6_IN6_DFW_H_
#define _NETINET6_IN6_DFW_H_

// The IPv6 side of the kernel firewall engine (sys/netinet/in_dfw.h): an
// IPv6 packet as the engine's 56-byte summary and as the key of its
// filter's format, and what a verdict does to the packet.
#include "sys/netinet/in_dfw.h"
#include "sys/sys/types.h"

struct mbuf;
struct iff_t;
struct in6_addr;

inline constexpr int DFW6_SUMMARY_LEN = 56;
struct dfw6_summary {
	uint8_t zero0;
	uint8_t ifgroup;
	uint8_t zero1[2];
	uint8_t len[2];                // payload length + 40
	uint8_t zero2[2];
	uint8_t ifl[4];                // the family's unit, 0xffffffff without one
	uint8_t dst[16];
	uint8_t src[16];
	uint8_t nxt;
	uint8_t l4[4];                 // ports, or ICMPv6 type and code
	uint8_t zero3;
	uint8_t vfc[2];                // the header's first two bytes
	uint8_t tcp_flags;
	uint8_t hlim;
	uint8_t zero4[2];
};
static_assert(sizeof(struct dfw6_summary) == DFW6_SUMMARY_LEN, "the IPv6 summary is 56 bytes");

int in6_dfw_match(uint32_t filter, struct mbuf *m, struct iff_t *iff, void *keep_verdict_3, int output, int set_class,
    int set_dscp);
int in6_dfw_police(const struct dpp *p, struct dps *st, const struct dfw_summary *s, uint64_t speed);
void in6_dfw_alert(const struct dfw_summary *s, int action);
void in6_dfw_dialer(const struct dfw_summary *s, void *arg);
// Eight groups of lower-case hexadecimal without leading zeros; buf holds
// 40 bytes.
char *inet6_ntoa(char *buf, const struct in6_addr *a);
void in6_dfw_summarize(struct mbuf *m, struct iff_t *iff, int output, struct dfw6_summary *s);
// The key of a format (0 to 3); its length, or 0 for another format.
int in6_dfw_key(int format, const struct dfw6_summary *s, uint8_t *key);
// The output filter of a family's list: the first kind-129 entry after
// leading entries of kinds 7 and 1; 0 when none.
int in6_dfw_output_filter(const struct iff_t *iff, uint32_t *filter);
// The outgoing family's features for a packet a media output is about to
// send: its output filter where the kernel applies it (the firewall's
// families, or family flag bit 46). 0 to go on sending; otherwise the
// packet is gone (EPERM, or ECANCELED for a policer's drop). *consumed is
// cleared: no service next hop takes packets here.
int ip6_output_features(struct iff_t *iff, struct mbuf *m, int flags, uint8_t *consumed);
// The IPv6 family a table has on the loopback device, or null.
struct rtb;
struct iff_t *in6_loop_family(const struct rtb *rtb);
// The output filter of a table's loopback family on a locally sent
// packet: 0 sends it; otherwise the packet is gone (EPERM kept by the
// filter or discarded, ECANCELED dropped by a policer).
int in6_dfw_loop_output(struct rtb *rtb, struct mbuf *m);
// Whether a family's filters apply: the kernel firewall covers it, or the
// family asks for it (flag bit 46) and the hop limit lets the packet on.
bool in6_filters_apply(const struct iff_t *iff, uint8_t hlim);

#endif
