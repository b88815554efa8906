/*
 * Gives the memory layout of IPv4 addresses and socket addresses, along with host-order address
 * constants and tests on them. Stored addresses and the constants differ in byte order, so convert
 * one side before comparing.
 */
#ifndef _NETINET_IN_H_
#define _NETINET_IN_H_

// IPv4 addresses, socket addresses and protocol numbers shared by the IPv4
// family. Addresses are kept in network byte order.
#include "sys/socket.h"
#include "sys/types.h"

// IP protocol numbers.
#define INET_PROTO(name, value) inline constexpr int name = value;
#include "sys/sys/abi/inet.def"
// One past the largest value an 8-bit protocol field can hold, so it serves as an array size or
// exclusive bound.
inline constexpr int IPPROTO_MAX = 256;

struct in_addr {
	uint32_t s_addr;
};
static_assert(sizeof(struct in_addr) == 4, "an IPv4 address is 4 bytes");

struct sockaddr_in {
	uint8_t sin_len;
	uint8_t sin_family;
	uint16_t sin_port;
	struct in_addr sin_addr;
	char sin_zero[8];
};
static_assert(sizeof(struct sockaddr_in) == 16, "an IPv4 socket address is 16 bytes");
static_assert(__builtin_offsetof(struct sockaddr_in, sin_addr) == 4, "address at byte 4");

// Host-order address values.
inline constexpr uint32_t INADDR_ANY = 0x00000000u;
inline constexpr uint32_t INADDR_BROADCAST = 0xffffffffu;
inline constexpr uint32_t INADDR_UNSPEC_GROUP = 0xe0000000u;     // 224.0.0.0
inline constexpr uint32_t INADDR_ALLHOSTS_GROUP = 0xe0000001u;   // 224.0.0.1
inline constexpr uint32_t INADDR_ALLRTRS_GROUP = 0xe0000002u;    // 224.0.0.2
inline constexpr uint32_t INADDR_MAX_LOCAL_GROUP = 0xe00000ffu;  // 224.0.0.255
inline constexpr uint32_t INADDR_LOOPBACK = 0x7f000001u;

inline constexpr bool IN_MULTICAST(uint32_t host_addr) { return (host_addr & 0xf0000000u) == 0xe0000000u; }
inline constexpr bool IN_EXPERIMENTAL(uint32_t host_addr) { return (host_addr & 0xf0000000u) == 0xf0000000u; }

#endif
