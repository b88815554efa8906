#ifndef _NETTNP_RDP_H_
#define _NETTNP_RDP_H_

// Reliable connections between TNP nodes: protocol 3 under sequenced-packet
// sockets of the TNP family. One socket-buffer record is one segment;
// sequence numbers count segments.
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/types.h"

struct mbuf;
struct socket;
struct sockopt;
struct tcb;
struct pr_usrreqs;

// Segment header, big-endian, encoded byte by byte.
inline constexpr int RDP_HDR_LEN = 20;
inline constexpr int RDP_SYN_HDR_LEN = 24;
inline constexpr int RDP_OFF_FLAGS = 0;       // flags bits 7-2, version bits 1-0
inline constexpr int RDP_OFF_HLEN = 1;        // in 2-byte units
inline constexpr int RDP_OFF_SPORT = 2;
inline constexpr int RDP_OFF_DPORT = 4;
inline constexpr int RDP_OFF_DLEN = 6;
inline constexpr int RDP_OFF_SEQ = 8;
inline constexpr int RDP_OFF_ACK = 12;
inline constexpr int RDP_OFF_SUM = 16;
inline constexpr int RDP_OFF_MAXOUT = 18;     // SYN: maximum outstanding segments
inline constexpr int RDP_OFF_MSS = 20;        // SYN only
inline constexpr int RDP_OFF_OPTS = 22;       // SYN only
inline constexpr uint8_t RDP_VERSION = 2;

inline constexpr uint8_t RDP_SYN = 0x80;
inline constexpr uint8_t RDP_ACK = 0x40;
inline constexpr uint8_t RDP_EACK = 0x20;
inline constexpr uint8_t RDP_RST = 0x10;
inline constexpr uint8_t RDP_NUL = 0x08;
inline constexpr uint8_t RDP_KEEPALIVE = 0x04;

inline constexpr uint16_t RDP_OPTS_OUT = 0x0003;
inline constexpr uint16_t RDP_OPT_PEER_KEEPALIVE = 0x0002;
inline constexpr uint16_t RDP_DEFAULT_WINDOW = 16;
inline constexpr uint16_t RDP_DEFAULT_MSS = 1500;
inline constexpr uint16_t RDP_DEFAULT_KA_TIMEOUT = 50;   // tenths of a second
inline constexpr uint16_t RDP_DEFAULT_KA_INTERVAL = 10;
inline constexpr uint16_t RDP_SYN_RETRIES = 10;
inline constexpr uint16_t RDP_CLOSE_WAIT_RUNS = 5;
inline constexpr int RDP_MAX_RECORD = 65535;             // the data-length field
// Segments ahead of rcv_cur + 1 dropped in a row before one is answered.
inline constexpr uint8_t RDP_OOO_ANSWER = 16;

// Connection states.
inline constexpr uint8_t RDPS_NONE = 0;
inline constexpr uint8_t RDPS_CLOSED = 1;
inline constexpr uint8_t RDPS_LISTEN = 2;
inline constexpr uint8_t RDPS_SYN_SENT = 3;
inline constexpr uint8_t RDPS_SYN_RCVD = 4;
inline constexpr uint8_t RDPS_OPEN = 5;
inline constexpr uint8_t RDPS_CLOSE_WAIT = 6;

// Socket options (any level but the socket level): RDP_OPT_* of sys/socket.h.

// One per RDP control block, allocated zeroed with it. Every field is
// changed only under Giant (socket requests, TNP input, the timers).
struct rdp_conn {
	struct tcb *rc_tcb;
	struct rdp_conn *rc_fnext;       // on rdp_fastlist
	struct rdp_conn **rc_fprevp;     // null when not on it
	uint8_t rdp_conn_state;
	uint16_t rc_lport;               // network order
	uint16_t rc_rport;               // network order
	uint16_t rc_peer_opts;
	uint32_t snd_nxt;
	uint32_t snd_una;
	uint32_t snd_iss;
	uint16_t snd_max;                // the peer's receive window
	uint32_t rc_last_una;            // snd_una as the retransmission timer last saw it
	uint32_t rcv_cur;
	uint32_t rcv_irs;
	uint16_t rcv_max;
	uint16_t rc_peer_mss;
	uint16_t rc_own_mss;
	uint16_t rc_rexmt_count;
	uint16_t rc_rexmt_timer;         // fast-timer runs; 0 stopped
	uint16_t rc_idle;                // tenths of a second
	uint16_t rc_ka_timeout;
	uint16_t rc_ka_interval;
	uint16_t rc_cfg_rcv_window;      // 0: 16
	uint8_t rc_ooo_count;
};

// Statistics, in order.
#include "sys/sys/abi/rdpstat.def"
extern uint64_t rdpstat[RDPS_COUNT];          // unlocked counters

extern struct rdp_conn *rdp_fastlist;
extern struct socket *replication_sock;
extern struct pr_usrreqs rdp_usrreqs;

// Sequence numbers wrap: a precedes b when the signed difference is negative.
static inline bool rdp_seq_lt(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }
static inline bool rdp_seq_leq(uint32_t a, uint32_t b) { return (int32_t)(a - b) <= 0; }

// Connection bookkeeping (rdp_conn.cc).
void rdp_conn_init(struct rdp_conn *rc, struct tcb *tp);
void rdp_conn_set_state(struct rdp_conn *rc, uint8_t state);
void rdp_conn_destroy(struct rdp_conn *rc);
void rdp_conn_clear_remote(struct rdp_conn *rc);
int rdp_conn_sprintf_state(const struct rdp_conn *rc, char *buf);
void rdp_fastlist_insert(struct rdp_conn *rc);
void rdp_fastlist_remove(struct rdp_conn *rc);
int rdp_sb_winfull(struct socket *so);
void rdp_print(const uint8_t *hdr, const char *label);
uint32_t rdp_new_iss(void);

// Output (rdp_output.cc).
struct mbuf *rdp_addhdr(struct mbuf *m, uint8_t flags);
int rdp_send(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int dlen);
int rdp_send_ack(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack);
int rdp_send_keepalive(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack);
int rdp_send_rst(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, uint8_t flags);
int rdp_send_nul(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, uint8_t flags);
int rdp_send_syn(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, uint8_t flags,
    uint16_t maxout, uint16_t mss);
int rdp_output(struct tcb *tp);
int rdp_retransmit(struct tcb *tp);
int rdp_open(struct rdp_conn *rc, uint16_t window, uint16_t mss, bool passive);
void rdp_close(struct rdp_conn *rc);

// Input (rdp_input.cc).
void tnp_rdp_input(struct mbuf *m);
bool rdp_rcv_seq_is_valid(const struct rdp_conn *rc, uint32_t seq, uint8_t state);
int rdp_conn_receive(struct rdp_conn *rc, struct mbuf *m, uint32_t seq);
void rdp_sbdrop(struct rdp_conn *rc, int n);

// Timers (rdp_timer.cc).
void rdp_init(void);
void rdp_fasttimo(void);
void rdp_slowtimo(void);
void rdp_hpri_fast_timo(void *arg);
void rdp_hpri_timo(void *arg);

// Options (rdp_usrreq.cc).
int rdp_ctloutput(struct socket *so, struct sockopt *sopt);

#endif
