#ifndef _NETINET_TCP_H_
#define _NETINET_TCP_H_

// The TCP header and options on the wire, and the TCP-level socket
// options.
#include "sys/sys/types.h"

using tcp_seq = uint32_t;

// Fields in network order on the wire; input turns th_seq, th_ack, th_win
// and th_urp to host order in place.
struct tcphdr {
	uint16_t th_sport;
	uint16_t th_dport;
	tcp_seq th_seq;
	tcp_seq th_ack;
	uint8_t th_x2off;                  // data offset in words, high nibble
	uint8_t th_flags;
	uint16_t th_win;
	uint16_t th_sum;
	uint16_t th_urp;
};
static_assert(sizeof(struct tcphdr) == 20);
static inline int th_off_bytes(const struct tcphdr *th) { return (th->th_x2off >> 4) * 4; }
static inline void th_set_off(struct tcphdr *th, int bytes) { th->th_x2off = (uint8_t)((bytes / 4) << 4); }

inline constexpr uint8_t TH_FIN = 0x01;
inline constexpr uint8_t TH_SYN = 0x02;
inline constexpr uint8_t TH_RST = 0x04;
inline constexpr uint8_t TH_PUSH = 0x08;
inline constexpr uint8_t TH_ACK = 0x10;
inline constexpr uint8_t TH_URG = 0x20;

inline constexpr uint8_t TCPOPT_EOL = 0;
inline constexpr uint8_t TCPOPT_NOP = 1;
inline constexpr uint8_t TCPOPT_MAXSEG = 2;
inline constexpr uint8_t TCPOLEN_MAXSEG = 4;
inline constexpr uint8_t TCPOPT_WINDOW = 3;
inline constexpr uint8_t TCPOLEN_WINDOW = 3;
inline constexpr uint8_t TCPOPT_SACK_PERMITTED = 4;
inline constexpr uint8_t TCPOLEN_SACK_PERMITTED = 2;
inline constexpr uint8_t TCPOPT_SACK = 5;
inline constexpr uint8_t TCPOLEN_SACK = 8;
inline constexpr uint8_t TCPOPT_TIMESTAMP = 8;
inline constexpr uint8_t TCPOLEN_TIMESTAMP = 10;
inline constexpr uint8_t TCPOPT_SIGNATURE = 19;
inline constexpr uint8_t TCPOLEN_SIGNATURE = 18;
inline constexpr uint8_t TCPOPT_AUTH = 101;
inline constexpr int TCP_MAXOLEN = 40;

inline constexpr uint32_t TCP_MAXWIN = 65535;
inline constexpr int TCP_MAX_WINSHIFT = 14;

// Socket options of level IPPROTO_TCP.
#define TCP_SOCKOPT(name, value) inline constexpr int name = value;
#include "sys/sys/abi/inet.def"

// The TCP_INFO record: 236 bytes, zero but for these.
inline constexpr size_t TCP_INFO_LEN = 236;
struct __attribute__((packed)) tcp_info {
	uint8_t tcpi_state;
	uint8_t tcpi_pad0[4];
	uint8_t tcpi_options;
	uint8_t tcpi_wscale;               // low nibble send, high nibble receive
	uint8_t tcpi_pad1[69];
	uint32_t tcpi_snd_ssthresh;
	uint32_t tcpi_snd_cwnd;
	uint8_t tcpi_pad2[12];
	uint32_t tcpi_rcv_space;
	uint32_t tcpi_snd_wnd;
	uint32_t tcpi_snd_bwnd;
	uint32_t tcpi_peer_mss;
	uint8_t tcpi_pad3[124];
};
static_assert(sizeof(struct tcp_info) == TCP_INFO_LEN);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_snd_ssthresh) == 76);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_rcv_space) == 96);
static_assert(__builtin_offsetof(struct tcp_info, tcpi_peer_mss) == 108);
inline constexpr uint8_t TCPI_OPT_TIMESTAMPS = 0x1;
inline constexpr uint8_t TCPI_OPT_SACK = 0x2;
inline constexpr uint8_t TCPI_OPT_WSCALE = 0x4;

#endif
