#ifndef _SYS_SOCKET_H_
#define _SYS_SOCKET_H_

// Socket constants and address records shared by the domains and the
// socket layer.
#include "sys/types.h"

// Socket types.
inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int SOCK_RAW = 3;
inline constexpr int SOCK_SEQPACKET = 5;

// Address families (protocol families use the same numbers).
inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_LOCAL = 1;
inline constexpr int AF_UNIX = AF_LOCAL;
inline constexpr int AF_INET = 2;
inline constexpr int AF_ROUTE = 17;
inline constexpr int AF_INET6 = 28;
inline constexpr int PF_UNSPEC = AF_UNSPEC;
inline constexpr int PF_LOCAL = AF_LOCAL;
inline constexpr int PF_INET = AF_INET;
inline constexpr int PF_ROUTE = AF_ROUTE;
inline constexpr int PF_INET6 = AF_INET6;

// Socket-level option flags the domain code reads.
inline constexpr int SO_ACCEPTCONN = 0x0002;     // listening
inline constexpr int SO_ACCEPTFILTER = 0x1000;   // an accept filter is attached

// A socket address: length, family, then the family's bytes.
struct sockaddr {
	uint8_t sa_len;
	uint8_t sa_family;
	char sa_data[14];
};
static_assert(sizeof(struct sockaddr) == 16, "socket address is 16 bytes");

// The value of the accept-filter socket option: filter name, argument.
inline constexpr int ACCF_NAME_LEN = 16;
inline constexpr int ACCF_ARG_LEN = 240;
struct accept_filter_arg {
	char af_name[ACCF_NAME_LEN];
	char af_arg[ACCF_ARG_LEN];
};
static_assert(sizeof(struct accept_filter_arg) == 256, "accept filter option is 256 bytes");

#endif
