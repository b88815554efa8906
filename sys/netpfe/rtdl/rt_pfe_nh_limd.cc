// The link rewrite of a LIMD next hop: the family's rewrite, and when the
// encapsulation asks for it, an IPv4 and UDP header and the record's own
// header bytes behind it, so that the engine sends copies to the
// mediation device.
#include "sys/netpfe/rtdl/rt_pfe.h"

#include "sys/net/nexthop/rnh_li.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint32_t IP_HDR = 20;
constexpr uint32_t UDP_HDR = 8;
constexpr uint8_t IPPROTO_UDP_ = 17;
constexpr uint8_t DEFAULT_TTL = 64;
constexpr uint32_t LIMD_FLAGS = 0x6000;
constexpr uint8_t AF_INET_ = 2;

// The IPv4 address of an address image (a kernel socket address).
bool inet_image(const uint8_t *image, const uint8_t **addr)
{
	if (image[1] != AF_INET_ || image[0] < 8)
		return false;
	*addr = image + 4;
	return true;
}

} // namespace

int rt_pfe_nh_get_limd_rewrite(const struct rnh_t *nh, uint8_t af, const uint8_t *link, uint32_t link_len, uint8_t *out,
    uint32_t cap, uint32_t *out_len, uint32_t *flags_lo)
{
	const struct rnh_limd_encap *e = rnh_limd_encap_of(nh);
	if (e == nullptr || link_len > cap)
		return EINVAL;
	memcpy(out, link, link_len);
	*out_len = link_len;
	if (!(e->flags & 1))
		return 0;
	// The header length byte comes from the daemon: at most the 8 bytes held.
	uint32_t tag = e->header_len < sizeof(e->header) ? e->header_len : sizeof(e->header);
	if (link_len + IP_HDR + UDP_HDR + tag > cap) {
		log(LOG_ERR, "%s(): rewrite of %u bytes exceeds %u\n", "rt_pfe_nh_get_limd_rewrite",
		    (unsigned)(link_len + IP_HDR + UDP_HDR + tag), (unsigned)cap);
		return EINVAL;
	}
	const uint8_t *src, *dst;
	if (af != AF_INET_ || !inet_image(e->src, &src) || !inet_image(e->dst, &dst)) {
		log(LOG_ERR, "%s(): Unsupported Family !!!", "rt_pfe_nh_get_limd_rewrite");
		return EINVAL;
	}
	uint8_t *ip = out + link_len;
	memset(ip, 0, IP_HDR + UDP_HDR);
	ip[0] = 0x45;
	ip[8] = e->ttl != 0 ? e->ttl : DEFAULT_TTL;
	ip[9] = IPPROTO_UDP_;
	memcpy(ip + 12, src, 4);
	memcpy(ip + 16, dst, 4);
	uint8_t *udp = ip + IP_HDR;
	be16enc(udp, e->src_port);
	be16enc(udp + 2, e->dst_port);
	memcpy(udp + UDP_HDR, e->header, tag);
	*out_len = link_len + IP_HDR + UDP_HDR + tag;
	*flags_lo |= LIMD_FLAGS;
	return 0;
}
