#ifndef _NETPFE_IF_PFE_TUN_WIRE_H_
#define _NETPFE_IF_PFE_TUN_WIRE_H_

// A tunnel unit's tokens as the engines are told them (IF management 188
// add, 189 delete), every field big-endian. Each token is a 16-bit high
// part and a 32-bit low part.
#include <cstdint>

inline constexpr uint16_t IF_MSG_IFL_TUNNEL_TOKEN_ADD = 188, IF_MSG_IFL_TUNNEL_TOKEN_DELETE = 189;
struct __attribute__((packed)) if_msg_ifl_tunnel_token_body {
	uint8_t ifl_index[4];
	uint8_t peer_ifl_index[4];   // the unit the engines deliver the tunnel's traffic to
	uint8_t rx_high[2];
	uint8_t zero0[2];
	uint8_t rx_low[4];
	uint8_t tx_high[2];
	uint8_t zero1[2];
	uint8_t tx_low[4];
};
static_assert(sizeof(struct if_msg_ifl_tunnel_token_body) == 24);

#endif
