#ifndef _NETINET6_ND6_SND_WIRE_H_
#define _NETINET6_ND6_SND_WIRE_H_

// The parameter record the secure-ND daemon and the kernel exchange beside
// an ND frame (the raw interface socket's record of type 24).
#include <cstdint>

inline constexpr uint32_t ND6_SND_PARAMS_LEN = 56;

// The parameter record, in host order.
inline constexpr uint32_t ND6_SND_F_IN = 0x1;          // received
inline constexpr uint32_t ND6_SND_F_OUT = 0x2;         // to be sent
inline constexpr uint32_t ND6_SND_F_NHIDX = 0x4;       // a next-hop index is given
struct nd6_snd_params {
	uint32_t offset;                   // of the ICMPv6 ND message
	uint32_t flags;
	uint8_t lladdr_len;
	uint8_t lladdr[16];
	uint8_t secure[16];                // the source address's parameters
	uint8_t pad1[3];
	uint32_t nhidx;
	uint32_t l2_ifl;                   // layer-2 unit of an IRB, 0 without
	uint8_t collision_cnt;
	uint8_t pad2[3];
} __attribute__((packed));
static_assert(sizeof(struct nd6_snd_params) == ND6_SND_PARAMS_LEN, "the record the daemon reads");

#endif
