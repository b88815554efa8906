#ifndef _SYS_SOCKET_H_
#define _SYS_SOCKET_H_

// Socket constants and address records shared by the domains and the
// socket layer.
#include "sys/types.h"

#define SOCK_CONST(name, value) inline constexpr int name = value;
#include "sys/sys/abi/socket.def"
#undef SOCK_CONST

// No logical router chosen (a socket's SO_LRID until set; never a table's).
inline constexpr uint16_t LOGICAL_ROUTER_ID_UNSPEC = 255;

// Value of SO_LINGER: two 32-bit words.
struct linger {
	int32_t l_onoff;
	int32_t l_linger;
};

// A control message header: length (header included), level, type.
struct cmsghdr {
	int32_t cmsg_len;
	int32_t cmsg_level;
	int32_t cmsg_type;
};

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
