#ifndef _NETINET_TCP_SYNCACHE_H_
#define _NETINET_TCP_SYNCACHE_H_

// The SYN cache: half-open connections of listening sockets.
#include "sys/sys/types.h"

struct mbuf;
struct socket;
struct tcphdr;
struct tcpcb;
struct tcp_rcvd_opts;
struct tcp_sigsa;

// Who a segment is from and to: addresses in the last 4 bytes for IPv4,
// ports in network order, the segment's routing table.
struct sc_conninfo {
	uint8_t inc_isipv6;
	uint16_t inc_fport;
	uint16_t inc_lport;
	uint8_t inc_faddr[16];
	uint8_t inc_laddr[16];
	uint16_t inc_rtbl;
	uint8_t inc_dscp;
};

inline constexpr uint8_t SCF_NOOPT = 0x01;
inline constexpr uint8_t SCF_WINSCALE = 0x02;
inline constexpr uint8_t SCF_TIMESTAMP = 0x04;
inline constexpr uint8_t SCF_UNREACH = 0x10;
inline constexpr uint8_t SCF_SACK = 0x80;

struct syncache {
	uint64_t sc_inp_gencnt;
	struct tcpcb *sc_tp;
	struct mbuf *sc_ipopts;
	struct sc_conninfo sc_inc;
	uint32_t sc_tsrecent;
	uint32_t sc_flowlabel;
	uint32_t sc_irs;
	uint32_t sc_iss;
	uint32_t sc_rxttime;
	uint16_t sc_rxtslot;
	uint16_t sc_peer_mss;
	uint16_t sc_wnd;
	uint8_t sc_wscale;
	uint8_t sc_flags;
	struct syncache *sc_hash_next, **sc_hash_prev;
	struct syncache *sc_timerq_next, **sc_timerq_prev;
	struct syncache *sc_tplink_next, **sc_tplink_prev;
	struct tcp_sigsa *sc_sa;
	uint32_t sc_ifl_index;
	uint8_t sc_ifl_pin;
	uint16_t sc_table_mss;
};

extern int tcp_syncookies;
void syncache_init(void);
int syncache_add(struct sc_conninfo *inc, struct tcp_rcvd_opts *to, struct tcphdr *th, struct socket **sop,
    struct mbuf *m, int hdr_len, int seg_len);
// Where input hands a listener's SYN: syncache_add, or a kernel test's
// stand-in that hands a socket back.
extern int (*tcp_syncache_add)(struct sc_conninfo *inc, struct tcp_rcvd_opts *to, struct tcphdr *th,
    struct socket **sop, struct mbuf *m, int hdr_len, int seg_len);
int syncache_expand(struct sc_conninfo *inc, struct tcphdr *th, struct socket **sop, struct mbuf *m);
void syncache_chkrst(struct sc_conninfo *inc, struct tcphdr *th);
void syncache_badack(struct sc_conninfo *inc);
void syncache_unreach(struct sc_conninfo *inc, struct tcphdr *th);
void syncache_clean_tcpcb(struct tcpcb *tp);

// Per-table MSS of a peer for new connections of a listening port.
uint16_t tcpmss_get_mss_value(int family, const char *name, const void *addr, uint16_t lport, uint16_t lr_idx);

#endif
