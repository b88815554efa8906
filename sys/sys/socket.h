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

// Socket-level options: flags kept in so_options (the first group) and
// options with values.
inline constexpr int SO_DEBUG = 0x0001;
inline constexpr int SO_ACCEPTCONN = 0x0002;     // listening
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_DONTROUTE = 0x0010;
inline constexpr int SO_BROADCAST = 0x0020;
inline constexpr int SO_USELOOPBACK = 0x0040;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_OOBINLINE = 0x0100;
inline constexpr int SO_REUSEPORT = 0x0200;
inline constexpr int SO_TIMESTAMP = 0x0400;
inline constexpr int SO_NOSIGPIPE = 0x0800;
inline constexpr int SO_ACCEPTFILTER = 0x1000;   // an accept filter is attached
inline constexpr int SO_BINTIME = 0x2000;
inline constexpr int SO_FLAG4000 = 0x4000;
inline constexpr int SO_IFSTATE_READ = 0x8000;   // readiness from the routing socket's ifstate chain
inline constexpr int SO_CLOSEONDISCONNECT = 0x10000;
inline constexpr int SO_LRID = 0x20000;          // logical router
inline constexpr int SO_FLAG80000 = 0x80000;
inline constexpr int SO_FLAG100000 = 0x100000;
inline constexpr int SO_FLAG200000 = 0x200000;
inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
inline constexpr int SO_SNDLOWAT = 0x1003;
inline constexpr int SO_RCVLOWAT = 0x1004;
inline constexpr int SO_SNDTIMEO = 0x1005;
inline constexpr int SO_RCVTIMEO = 0x1006;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int SO_TYPE = 0x1008;
inline constexpr int SO_LABEL = 0x1009;
inline constexpr int SO_PEERLABEL = 0x1010;
inline constexpr int SO_LISTENQLIMIT = 0x1011;
inline constexpr int SO_LISTENQLEN = 0x1012;
inline constexpr int SO_LISTENINCQLEN = 0x1013;
inline constexpr int SO_PKTMARK = 0x1020;
inline constexpr int SO_SAINFO = 0x1021;         // attach a named security association
inline constexpr int SO_PCBID = 0x1022;
inline constexpr int SO_SNDMARK = 0x1023;

inline constexpr int SOL_SOCKET = 0xffff;

// Value of SO_LINGER: two 32-bit words.
struct linger {
	int32_t l_onoff;
	int32_t l_linger;
};

// Send and receive flags.
inline constexpr int MSG_OOB = 0x0001;
inline constexpr int MSG_PEEK = 0x0002;
inline constexpr int MSG_DONTROUTE = 0x0004;
inline constexpr int MSG_EOR = 0x0008;
inline constexpr int MSG_TRUNC = 0x0010;
inline constexpr int MSG_CTRUNC = 0x0020;
inline constexpr int MSG_WAITALL = 0x0040;
inline constexpr int MSG_DONTWAIT = 0x0080;      // this call only
inline constexpr int MSG_EOF = 0x0100;           // send, then shut the send side
inline constexpr int MSG_NBIO = 0x4000;          // non-blocking, this call only
inline constexpr int MSG_COMPAT = 0x8000;        // old-format call (internal)
inline constexpr int MSG_NOTIFICATION = 0x10000; // no received notification to the protocol
inline constexpr int MSG_NOSIGNAL = 0x20000;     // no SIGPIPE for this send

// How of shutdown.
inline constexpr int SHUT_RD = 0;
inline constexpr int SHUT_WR = 1;
inline constexpr int SHUT_RDWR = 2;

// Control-message type of passed descriptors (at the socket level).
inline constexpr int SCM_RIGHTS = 0x01;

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
