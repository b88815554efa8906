#ifndef _NETINET_TCP_VAR_H_
#define _NETINET_TCP_VAR_H_

// TCP (over IPv4, and IPv6 through sys/netinet6/tcp6_var.h): the connection block, the statistics words, the
// switches, and the entry points shared by input, output, the timers and
// the user requests.
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/tcp/tcp.h"
#include "sys/netinet/tcp/tcp_pcblist_wire.h"
#include "sys/netinet/tcp/tcp_sig.h"
#include "sys/netinet/tcp/tcp_syncache.h"
#include "sys/sys/callout.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/types.h"

struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;
struct thread;

// Sequence-space comparisons (modulo 2^32).
static inline bool SEQ_LT(tcp_seq a, tcp_seq b) { return (int32_t)(a - b) < 0; }
static inline bool SEQ_LEQ(tcp_seq a, tcp_seq b) { return (int32_t)(a - b) <= 0; }
static inline bool SEQ_GT(tcp_seq a, tcp_seq b) { return (int32_t)(a - b) > 0; }
static inline bool SEQ_GEQ(tcp_seq a, tcp_seq b) { return (int32_t)(a - b) >= 0; }
static inline tcp_seq SEQ_MAX(tcp_seq a, tcp_seq b) { return SEQ_GT(a, b) ? a : b; }
static inline tcp_seq SEQ_MIN(tcp_seq a, tcp_seq b) { return SEQ_LT(a, b) ? a : b; }

// Connection states.
#define TCP_FSM(name, value) inline constexpr int name = value;
#include "sys/sys/abi/inet.def"
inline constexpr int TCP_NSTATES = 11;
static inline bool TCPS_HAVERCVDSYN(int s) { return s >= TCPS_SYN_RECEIVED; }
static inline bool TCPS_HAVEESTABLISHED(int s) { return s >= TCPS_ESTABLISHED; }
static inline bool TCPS_HAVERCVDFIN(int s)
{
	return s == TCPS_CLOSE_WAIT || s == TCPS_CLOSING || s == TCPS_LAST_ACK || s == TCPS_TIME_WAIT;
}

// t_flags
inline constexpr uint32_t TF_ACKNOW = 0x1;
inline constexpr uint32_t TF_DELACK = 0x2;
inline constexpr uint32_t TF_NODELAY = 0x4;
inline constexpr uint32_t TF_NOOPT = 0x8;
inline constexpr uint32_t TF_SENTFIN = 0x10;
inline constexpr uint32_t TF_REQ_SCALE = 0x20;
inline constexpr uint32_t TF_RCVD_SCALE = 0x40;
inline constexpr uint32_t TF_REQ_TSTMP = 0x80;
inline constexpr uint32_t TF_RCVD_TSTMP = 0x100;
inline constexpr uint32_t TF_SACK_PERMIT = 0x200;
inline constexpr uint32_t TF_NEEDSYN = 0x400;
inline constexpr uint32_t TF_NEEDFIN = 0x800;
inline constexpr uint32_t TF_NOPUSH = 0x1000;
inline constexpr uint32_t TF_MORETOCOME = 0x10000;
inline constexpr uint32_t TF_LASTIDLE = 0x40000;
inline constexpr uint32_t TF_RXWIN0SENT = 0x80000;
inline constexpr uint32_t TF_FASTRECOVERY = 0x100000;
inline constexpr uint32_t TF_WASFRECOVERY = 0x200000;
inline constexpr uint32_t TF_FORCEDATA = 0x800000;
inline constexpr uint32_t TF_SIGNATURE = 0x1000000;
inline constexpr uint32_t TF_PMTUD = 0x2000000;
inline constexpr uint32_t TF_REXMT_BUMP = 0x4000000;
inline constexpr uint32_t TF_AUTH = 0x8000000;
inline constexpr uint32_t TF_IFL_LEARN = 0x20000000;
inline constexpr uint32_t TF_AGGR_BACKOFF = 0x40000000;

// t_oobflags
inline constexpr uint8_t TCPOOB_HAVEDATA = 0x1;
inline constexpr uint8_t TCPOOB_HADDATA = 0x2;

// The five timers, in the order of t_callouts.
inline constexpr int TT_REXMT = 0;
inline constexpr int TT_PERSIST = 1;
inline constexpr int TT_KEEP = 2;
inline constexpr int TT_2MSL = 3;
inline constexpr int TT_DELACK = 4;
inline constexpr int TT_NTIMERS = 5;

inline constexpr int TCP_MAXRXTSHIFT = 12;
inline constexpr uint32_t TCP_MAXWIN_SCALED = TCP_MAXWIN << TCP_MAX_WINSHIFT;   // 0x3FFFC000

// An out-of-order segment waiting in the reassembly queue.
struct tcpreass_entry {
	struct tcpreass_entry *tqe_next;
	struct tcpreass_entry **tqe_prev;
	int32_t tqe_len;
	tcp_seq tqe_seq;
	uint8_t tqe_flags;                 // TH_FIN when the segment ends the stream
	struct mbuf *tqe_m;                // the data only
};

// A hole of the send scoreboard: [start, end), rxmit the next byte to
// resend in it.
struct sackhole {
	tcp_seq start;
	tcp_seq end;
	tcp_seq rxmit;
	struct sackhole *next;
	struct sackhole **prevp;
};

inline constexpr int TCP_MAX_SACK = 6;
struct sackblk {
	tcp_seq start;
	tcp_seq end;
};

struct syncache;
struct tcp_sigsa;
struct keychain_elem;
struct ucred;

// A connection in TIME_WAIT: what is left of it once its block is gone.
struct tcptw {
	struct inpcb *tw_inpcb;
	tcp_seq snd_nxt;
	tcp_seq rcv_nxt;
	tcp_seq iss;
	tcp_seq irs;
	uint16_t last_win;
	uint16_t tw_so_options;
	struct ucred *tw_cred;
	uint32_t t_recent;
	uint32_t t_starttime;
	int32_t tw_time;
	struct tcptw *tw_2msl_next;
	struct tcptw **tw_2msl_prev;
	uint32_t tw_flags;
	struct tcp_sigsa *tw_sa;
	void *tw_sainfo; // the socket's SA bindings, copied: the socket may go first
};

struct tcpcb {
	struct tcpreass_entry *t_reassq;
	uint32_t t_reassq_bytes;
	int32_t t_reassq_len;
	int32_t t_dupacks;
	struct callout *t_timer_rexmt;
	struct callout *t_timer_persist;
	struct callout *t_timer_keep;
	struct callout *t_timer_2msl;
	struct callout *t_timer_delack;
	struct inpcb *t_inpcb;
	int32_t t_state;
	uint32_t t_flags;
	tcp_seq snd_una, snd_max, snd_nxt, snd_up, snd_wl1, snd_wl2, iss, irs;
	tcp_seq rcv_nxt, rcv_adv;
	uint32_t rcv_wnd;
	tcp_seq rcv_up;
	uint32_t snd_wnd, snd_cwnd, snd_bwnd, snd_ssthresh, snd_bandwidth;
	tcp_seq snd_recover;
	uint32_t t_maxopd;
	uint32_t t_maxseg_limit;
	uint32_t t_peer_mss;
	uint32_t t_rcvtime;
	uint32_t t_starttime;
	int32_t t_rtttime;
	tcp_seq t_rtseq;
	int32_t t_bw_rtttime;
	tcp_seq t_bw_rtseq;
	int32_t t_rxtcur;
	uint32_t t_maxseg;
	int32_t t_srtt;
	int32_t t_rttvar;
	int32_t t_rxtshift;
	int32_t t_zerowinad;
	uint32_t t_ka_probes;
	uint32_t t_zwin_probes;
	uint32_t t_rttmin;
	uint32_t t_rttbest;
	uint32_t t_rttupdated;
	uint32_t max_sndwnd;
	int32_t t_softerror;
	uint8_t t_oobflags;
	uint8_t t_iobc;
	uint8_t snd_scale;
	uint8_t rcv_scale;
	uint8_t request_r_scale;
	uint8_t requested_s_scale;
	uint32_t ts_recent;
	uint32_t ts_recent_age;
	tcp_seq last_ack_sent;
	tcp_seq err_last_ack_sent;
	int32_t is_ack_send_failed;
	uint32_t snd_cwnd_prev;
	uint32_t snd_ssthresh_prev;
	tcp_seq snd_recover_prev;
	uint32_t t_badrxtwin;
	uint8_t snd_limited;
	int32_t sack_enable;
	int32_t rcv_numsacks;
	struct sackblk sackblks[TCP_MAX_SACK];
	struct sackhole *snd_holes;        // sorted by sequence
	struct sackhole **snd_holes_tail;
	int32_t snd_numholes;
	tcp_seq snd_fack;
	struct sackhole *sackhint_nexthole;
	int32_t sackhint_bytes_rexmit;
	tcp_seq sack_newdata;
	int32_t t_rttlow;
	int32_t t_keepidle;
	int32_t t_keepintvl;
	int32_t t_keepcnt;
	int32_t t_maxidle;
	uint32_t t_ifl_index;
	uint8_t t_ifl_pin;
	uint16_t t_table_mss;
	struct tcp_sigsa *t_sa;             // signing key, with TF_SIGNATURE or TF_AUTH
	struct syncache *t_synq;           // a listener's half-open connections, oldest first
	struct syncache *t_synq_last;
	struct callout t_callouts[TT_NTIMERS];
};

// The connection list (net.inet.tcp.pcblist, "S,xtcpcb"): a generation
// record, a 784-byte record per connection the caller may see, and the
// generation record again. A block's image is its fields before the
// timers' storage as the 32-bit board lays them out (pointers as 32-bit
// words), in a 404-byte slot whose last 24 bytes stay zero.
inline constexpr uint32_t TCPCB_IMAGE_LEN = 404;
inline constexpr uint32_t XTCPCB_LEN = 784;
struct __attribute__((packed)) tcpcb_image {
	uint32_t reassq, reassq_bytes;
	int32_t reassq_len, dupacks;
	uint32_t timer_rexmt, timer_persist, timer_keep, timer_2msl, timer_delack, inpcb;
	int32_t state;
	uint32_t flags;
	uint32_t snd_una, snd_max, snd_nxt, snd_up, snd_wl1, snd_wl2, iss, irs;
	uint32_t rcv_nxt, rcv_adv, rcv_wnd, rcv_up;
	uint32_t snd_wnd, snd_cwnd, snd_bwnd, snd_ssthresh, snd_bandwidth, snd_recover;
	uint32_t maxopd, maxseg_limit, peer_mss, rcvtime, starttime;
	int32_t rtttime;
	uint32_t rtseq;
	int32_t bw_rtttime;
	uint32_t bw_rtseq;
	int32_t rxtcur;
	uint32_t maxseg;
	int32_t srtt, rttvar, rxtshift, zerowinad;
	uint32_t ka_probes, zwin_probes, rttmin, rttbest, rttupdated, max_sndwnd;
	int32_t softerror;
	uint8_t oobflags, iobc, snd_scale, rcv_scale, request_r_scale, requested_s_scale;
	uint8_t pad0[2];
	uint32_t ts_recent, ts_recent_age, last_ack_sent, err_last_ack_sent;
	int32_t is_ack_send_failed;
	uint32_t snd_cwnd_prev, snd_ssthresh_prev, snd_recover_prev, badrxtwin;
	uint8_t snd_limited;
	uint8_t pad1[3];
	int32_t sack_enable, snd_numholes;
	uint32_t snd_holes[2];
	uint32_t snd_fack;
	int32_t rcv_numsacks;
	uint32_t sackblks[2 * TCP_MAX_SACK];
	uint32_t sack_newdata, sackhint_nexthole;
	int32_t sackhint_bytes_rexmit, rttlow, keepidle, keepintvl, keepcnt, maxidle;
	uint32_t sa, ifl_index;
	uint8_t ifl_pin;
	uint8_t pad2;
	uint16_t table_mss;
	uint32_t synq[2];
	uint8_t unexported[24];
};
static_assert(sizeof(struct tcpcb_image) == TCPCB_IMAGE_LEN);
static_assert(__builtin_offsetof(struct tcpcb_image, state) == 40);
static_assert(__builtin_offsetof(struct tcpcb_image, oobflags) == 208);
static_assert(__builtin_offsetof(struct tcpcb_image, ts_recent) == 216);
static_assert(__builtin_offsetof(struct tcpcb_image, sack_enable) == 256);
static_assert(__builtin_offsetof(struct tcpcb_image, sackblks) == 280);
static_assert(__builtin_offsetof(struct tcpcb_image, table_mss) == 370);
static_assert(__builtin_offsetof(struct tcpcb_image, unexported) == 380);
struct __attribute__((packed)) xtcpcb {
	uint32_t xt_len;
	struct inpcb_image xt_inp;
	struct tcpcb_image xt_tp;
	uint8_t xt_socket[XSOCKET_LEN];
	uint8_t xt_pad[8];
};
static_assert(sizeof(struct xtcpcb) == XTCPCB_LEN && XTCPCB_LEN == XTCPCB_REC_LEN);
static_assert(__builtin_offsetof(struct xtcpcb, xt_inp) + __builtin_offsetof(struct inpcb_image, fport) ==
    XTCPCB_FPORT_OFF);
static_assert(__builtin_offsetof(struct xtcpcb, xt_inp) + __builtin_offsetof(struct inpcb_image, lport) ==
    XTCPCB_LPORT_OFF);
static_assert(__builtin_offsetof(struct xtcpcb, xt_tp) + __builtin_offsetof(struct tcpcb_image, state) ==
    XTCPCB_STATE_OFF);
static_assert(__builtin_offsetof(struct xtcpcb, xt_tp) + __builtin_offsetof(struct tcpcb_image, maxseg) ==
    XTCPCB_MAXSEG_OFF);
static_assert(__builtin_offsetof(struct xtcpcb, xt_tp) + __builtin_offsetof(struct tcpcb_image, rcv_scale) ==
    XTCPCB_RCV_SCALE_OFF);
static_assert(__builtin_offsetof(struct xtcpcb, xt_socket) == XTCPCB_SO_OFF && XSOCKET_LEN == XTCPCB_SO_LEN);
static_assert(XTCPCB_SO_PROTO_OFF == XTCPCB_SO_OFF + XSO_PROTOCOL_OFF && XINPGEN_LEN == XTCPCB_GEN_LEN);
void tcp_pcb_image(const struct tcpcb *tp, struct tcpcb_image *x);
int tcp_pcblist_export(struct sysctl_req *req);

static inline struct tcpcb *intotcpcb(const struct inpcb *inp) { return static_cast<struct tcpcb *>(inp->inp_ppcb); }
static inline struct tcpcb *sototcpcb(struct socket *so) { return intotcpcb(sotoinpcb(so)); }

// The IPv4 and TCP headers of a segment.
struct tcpiphdr {
	struct ip ti_i;
	struct tcphdr ti_t;
};
static_assert(sizeof(struct tcpiphdr) == 40);

// The options parsed from one segment.
inline constexpr uint32_t TOF_TS = 0x0001;
inline constexpr uint32_t TOF_MSS = 0x0010;
inline constexpr uint32_t TOF_SCALE = 0x0020;
inline constexpr uint32_t TOF_SIGNATURE = 0x0040;
inline constexpr uint32_t TOF_SACK = 0x0080;
inline constexpr uint32_t TOF_SACKPERM = 0x0100;
inline constexpr uint32_t TOF_AUTH = 0x0200;
struct tcp_rcvd_opts {
	uint32_t flags;
	uint32_t tsval, tsecr;
	uint16_t mss;
	uint8_t wscale;
	uint8_t nsacks;
	const uint8_t *sacks;              // nsacks pairs of 32-bit edges, network order
	uint8_t digest[28];
	uint8_t auth_len;
	uint8_t auth_keyid;
};

#include "sys/sys/abi/tcpstat.def"
static_assert(sizeof(struct tcpstat_t) == 384);
extern struct tcpstat_t tcpstat;

// Module state and switches.
extern struct inpcbinfo tcbinfo;
extern struct inpcbhead tcb;
extern struct pr_usrreqs tcp_usrreqs;
extern u_long tcp_sendspace, tcp_recvspace;
extern int tcp_mssdflt, tcp_minmss, tcp_do_rfc1323, tcp_do_rfc1323_paws, tcp_do_rfc3042, tcp_do_rfc3390,
    tcp_do_newreno, tcp_do_sack, tcp_delack_enabled, tcp_log_in_vain, tcp_blackhole, tcp_drop_synfin,
    tcp_insecure_rst, tcp_rst_fin_ack, tcp_rst_syn_ack, tcp_path_mtu_discovery, tcp_always_keepalive,
    tcp_icmp_may_rst, tcp_ss_fltsz, tcp_ss_fltsz_local, tcp_send_mssdflt, tcp_rst_dbg, ss_bump_retrans,
    always_bump_ip_prec_internet_control;
// Output's hook for each segment after the platform's: the engines' tag
// of SYN segments on the products whose engines read it.
extern void (*tcp_platform_dependent)(struct tcpcb *tp, struct mbuf *m);
void tcp_parse_mtag(struct tcpcb *tp, struct mbuf *m);
extern int tcp_delacktime, tcp_keepinit, tcp_keepidle, tcp_keepintvl, tcp_keepcnt, tcp_maxpersistidle, tcp_msl,
    tcp_rexmit_min, tcp_rexmit_slop;
extern int tcp_minmssoverload, tcp_rttdflt, tcp_do_tcpdrain, tcp_source_quench;
extern const int tcp_backoff[TCP_MAXRXTSHIFT + 1];
extern const uint8_t tcp_outflags[TCP_NSTATES];

// Control blocks and responses.
void tcp_init(void);
struct tcpcb *tcp_newtcpcb(struct inpcb *inp);
struct tcpcb *tcp_close(struct tcpcb *tp);
struct tcpcb *tcp_drop(struct tcpcb *tp, int error);
// net.inet.tcp.getcred, net.inet6.tcp6.getcred and net.inet.tcp.drop.
int tcp_getcred(SYSCTL_HANDLER_ARGS);
int tcp6_getcred(SYSCTL_HANDLER_ARGS);
int sysctl_drop(SYSCTL_HANDLER_ARGS);
void tcp_discardcb(struct tcpcb *tp);
// Frees the socket whose last reference the PCB held; the PCB, locked by
// the caller, is unlocked.
void tcp_release_socket(struct inpcb *inp, struct socket *so);
void tcp_pcbinherit(struct inpcb *listener, struct inpcb *inp);
void tcp_set_maxseg(struct tcpcb *tp, int has_ts);
// The segment size the PCB's cached route allows (the default without one).
int tcp_route_mss(struct inpcb *inp);
// Whether the foreign address is on a directly attached network of the
// connection's table.
bool tcp_peer_is_local(struct tcpcb *tp);
void tcp_msseval(struct tcpcb *tp);
struct inpcb *tcp_mtudisc(struct inpcb *inp, int error);
void tcp_xmit_bandwidth_limit(struct tcpcb *tp, tcp_seq ack_seq);
tcp_seq tcp_new_isn(struct tcpcb *tp);
void tcp_md5_block(uint32_t s[4], const uint8_t *block);
void tcpip_fillheaders(struct inpcb *inp, void *ip_header, void *tcp_header);
// Bytes the SA a connection's packets leave through adds to each, 0 for
// none.
size_t ipsec_hdrsiz_tcp(struct tcpcb *tp);
struct mbuf *tcpip_maketemplate(struct inpcb *inp);
int tcp_respond(struct tcpcb *tp, void *ip_header, struct tcphdr *th, struct mbuf *m, tcp_seq ack, tcp_seq seq,
    int flags);
int tcp_sendreset(struct mbuf *m, int iphlen);
int tcp6_sendreset(struct mbuf *m, int iphlen);
// The reset for a checked segment (tlen data bytes; header in network
// order) with no connection, reusing its packet.
int tcp_reset_segment(struct mbuf *m, void *ip, struct tcphdr *th, int tlen);
void tcp_ctlinput(int cmd, struct sockaddr *sa, void *ctl);
struct inpcb *tcp_notify(struct inpcb *inp, int error);
struct inpcb *tcp_drop_syn_sent(struct inpcb *inp, int error);
void tcp_drain(void);
// The free room of a receive buffer, never negative.
long tcp_rcv_space(struct socket *so);
// tcbinfo write-locked by the caller already or now: whether this call
// took it (sonewconn's attach and sofree's detach run under input and
// the timers, which hold it).
bool tcp_info_wlock(void);

// Input.
void tcp_input(struct mbuf *m, int off0);
void tcp_dooptions(struct tcp_rcvd_opts *to, const uint8_t *cp, int cnt, int is_syn);
void tcp_xmit_timer(struct tcpcb *tp, int rtt);
void tcp_mss(struct tcpcb *tp, int offer);
int tcp_mssopt(struct tcpcb *tp);
void tcp_setpersist(struct tcpcb *tp);
// The reassembly queue: th null delivers what became in order; returns
// TH_FIN when the stream's end was delivered. th_seq in host order; *tlenp
// is what was kept (0 when the segment was dropped or a duplicate).
int tcp_reass(struct tcpcb *tp, struct tcphdr *th, int *tlenp, struct mbuf *m);
void tcp_reass_init(void);
void tcp_reass_flush(struct tcpcb *tp);
int tcp_get_packet_size(const struct mbuf *m);
extern int tcp_reass_maxseg, tcp_reass_qsize, tcp_reass_maxqlen, tcp_reass_localsocksize, tcp_reass_maxsocksize,
    tcp_reass_cursocksize, tcp_reass_overflows;

// Selective acknowledgements: the blocks this end reports and the
// scoreboard of the peer's.
void tcp_update_sack_list(struct tcpcb *tp, tcp_seq start, tcp_seq end);
void tcp_clean_sackreport(struct tcpcb *tp);
// True when the ACK adds to the scoreboard (data not SACKed before).
bool tcp_sack_doack(struct tcpcb *tp, const struct tcp_rcvd_opts *to, tcp_seq ack);
// The first hole counts as lost: three segments' worth SACKed above it.
bool tcp_sack_islost(const struct tcpcb *tp);
void tcp_sack_partialack(struct tcpcb *tp, const struct tcphdr *th);
struct sackhole *tcp_sack_output(struct tcpcb *tp, int *bytes);
void tcp_sack_adjust(struct tcpcb *tp);
struct sackhole *tcp_sackhole_insert(struct tcpcb *tp, tcp_seq start, tcp_seq end, struct sackhole *after);
void tcp_sackhole_remove(struct tcpcb *tp, struct sackhole *hole);
void tcp_free_sackholes(struct tcpcb *tp);
extern int tcp_sack_maxholes, tcp_sack_globalmaxholes, tcp_sack_globalholes;

// Output.
int tcp_output(struct tcpcb *tp);

// Timers.
void tcp_timer_init(struct tcpcb *tp);
void tcp_timer_arm(struct tcpcb *tp, int which, int ticks);
void tcp_timer_stop(struct tcpcb *tp, int which);
void tcp_timer_restart(struct tcpcb *tp, int which, int ticks);
bool tcp_timer_pending(const struct tcpcb *tp, int which);
// The sum of tcp_backoff: the persist timer's give-up multiple.
inline constexpr int tcp_totbackoff = 2559;
extern int tcp_ignore_ka_failures, tcp_iri_debug_mode, sysctl_tcp_prevent_zwin_attack, sysctl_tcp_prevent_ka_attack,
    system_tcp_attack_cnt, system_attacked, sysctl_system_tcp_attack_cnt, tcp_attack_ka_intvl, tcp_attack_keepidle,
    tcp_attack_zwin_intvl;
void tcp_slowtimo(void);
void tcp_tw_init(void);
void tcp_tw_zone_change(void);
// Returns with the block's PCB unlocked.
void tcp_twstart(struct tcpcb *tp);
int tcp_twcheck(struct inpcb *inp, struct tcp_rcvd_opts *to, struct tcphdr *th, struct mbuf *m, int tlen);
int tcp_twrespond(struct tcptw *tw, int flags);
// The SA binding tree of a time-wait record named by a packet's tag 102.
void *tcp_tw_sainfo(void *tw);
void tcp_twclose(struct tcptw *tw, int reuse);
struct tcptw *tcp_tw_2msl_scan(int reuse);
void tcp_tw_2msl_reset(struct tcptw *tw, int rearm);

// Per-routing-table MSS: the TCP_RTB_MSS record (24 bytes and the name).
struct __attribute__((packed)) tcpmss_mssinfo {
	uint8_t addr[16];
	uint16_t mss;
	uint16_t op;                       // 1 add, 2 delete, 3 change
	uint16_t type;                     // 1 this socket, 2 per peer
	uint8_t name_len;
	char name[1];
};
static_assert(sizeof(struct tcpmss_mssinfo) == 24);
// len: the record's length as given.
int tcpmss_set_mssinfo(struct tcpcb *tp, const struct tcpmss_mssinfo *mssinfo, size_t len);
int tcpmss_rtb_aux_delete(uint16_t lr_idx, uint8_t family, const char *name);

// User requests.
int tcp_ctloutput(struct socket *so, struct sockopt *sopt);
struct tcpcb *tcp_usrclosed(struct tcpcb *tp);
void tcp_reset_keepalive_timer(struct tcpcb *tp);

#endif
