#ifndef _NET_ATM_SOCK_H_
#define _NET_ATM_SOCK_H_

// What a daemon writes to an ATM socket: this request, in the host's byte
// order, the payload behind it. Shared with the programs that write it,
// which include it after their own fixed-width types.

inline constexpr uint8_t ATM_SOCK_REQ_DRIVER = 1;   // passed to the port's driver
inline constexpr uint8_t ATM_SOCK_REQ_SEND = 4;     // the payload down the circuit
inline constexpr uint8_t ATM_SOCK_REQ_CHECK = 7;    // whether the circuit is usable
struct __attribute__((packed)) atm_sock_req {
	uint16_t total_len;           // header included
	uint8_t type;
	uint8_t pad;
	uint32_t unit;
	uint32_t vpci;                // VPI in bits 16 to 27, VCI below
	uint32_t pad2;
	uint32_t selector;
	char name[20];                // the port
	uint16_t name_len;
	uint16_t payload_len;
};
static_assert(sizeof(struct atm_sock_req) == 44);

#endif
