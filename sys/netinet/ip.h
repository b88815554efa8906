#ifndef _NETINET_IP_H_
#define _NETINET_IP_H_

// The IPv4 header as it stands on the wire.
#include "sys/netinet/in.h"
#include "sys/types.h"

inline constexpr int IPVERSION = 4;
inline constexpr int IP_MAXPACKET = 65535;

struct ip {
	uint8_t ip_vhl;                    // version (high nibble), header length in words
	uint8_t ip_tos;
	uint16_t ip_len;
	uint16_t ip_id;
	uint16_t ip_off;
	uint8_t ip_ttl;
	uint8_t ip_p;
	uint16_t ip_sum;
	struct in_addr ip_src;
	struct in_addr ip_dst;
};
static_assert(sizeof(struct ip) == 20, "the IPv4 header is 20 bytes");
static_assert(__builtin_offsetof(struct ip, ip_src) == 12, "source at byte 12");

inline constexpr uint16_t IP_RF = 0x8000;
inline constexpr uint16_t IP_DF = 0x4000;
inline constexpr uint16_t IP_MF = 0x2000;
inline constexpr uint16_t IP_OFFMASK = 0x1fff;

// Options: the kinds the stack knows, the pointer byte of an option and
// the pointer of its first data word.
inline constexpr uint8_t IPOPT_EOL = 0;
inline constexpr uint8_t IPOPT_NOP = 1;
inline constexpr uint8_t IPOPT_RR = 7;
inline constexpr uint8_t IPOPT_TS = 68;
inline constexpr uint8_t IPOPT_SECURITY = 130;
inline constexpr uint8_t IPOPT_LSRR = 131;
inline constexpr uint8_t IPOPT_SATID = 136;
inline constexpr uint8_t IPOPT_SSRR = 137;
inline constexpr uint8_t IPOPT_RA = 148;
inline constexpr uint8_t IPOPT_COPIED = 0x80;
inline constexpr int IPOPT_OFFSET = 2;
inline constexpr int IPOPT_MINOFF = 4;
inline constexpr int IP_MAX_OPTLEN = 40;

static inline int ip_hl_bytes(const struct ip *h) { return (h->ip_vhl & 0x0f) << 2; }
static inline int ip_version(const struct ip *h) { return h->ip_vhl >> 4; }

#endif
