// TCP control blocks and the module-wide state: start-up, creation,
// closing, dropping and freeing of blocks, segment sizes from the path
// MTU, the inflight limiter, initial sequence numbers, the bare-segment
// and reset senders, ICMP errors and the TCP sysctls.
#include "sys/netinet/tcp/tcp_var.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/tcp6_var.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/random.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/shutdown.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/vm/uma.h"

// The counters are bumped with plain increments, and the whole struct is exported through the
// stats sysctl at the end, which also accepts writes.
struct tcpstat_t tcpstat;
struct inpcbinfo tcbinfo;
struct inpcbhead tcb;

int tcp_mssdflt = 512;
int tcp_minmss = 216;
int tcp_send_mssdflt;
int tcp_do_rfc1323 = 1;
int tcp_path_mtu_discovery = 1;
int tcp_icmp_may_rst = 1;
// These are in ticks and depend on hz, so they stay zero until tcp_init fills them in; nothing may
// start a TCP timer before that.
int tcp_delacktime, tcp_keepinit, tcp_keepidle, tcp_keepintvl, tcp_maxpersistidle, tcp_msl, tcp_rexmit_min,
    tcp_rexmit_slop;
int tcp_keepcnt = 8;
int tcp_minmssoverload;
int tcp_rttdflt = 3;
int tcp_do_tcpdrain = 1;
int tcp_source_quench = 1;

namespace {

uma_zone_t tcpcb_zone;
int tcbhashsize = 512;
int isn_reseed_interval;
// inflight_stab is in tenths of a segment, so 20 adds two segments to the computed window.
// inflight_rttthresh is in ticks and is set by tcp_init.
int inflight_enable = 1, inflight_debug, inflight_rttthresh, inflight_min = 6144,
    inflight_max = (int)TCP_MAXWIN_SCALED, inflight_stab = 20;
int inflight_last_print;

// isn_mtx guards the secret, both offsets and the reseed time. tcp_new_isn and tcp_isn_tick each
// take it for their whole update.
struct mtx isn_mtx;
uint8_t isn_secret[32];
uint32_t isn_last_reseed, isn_offset, isn_offset_old;
struct callout isn_callout;

constexpr int TCP_ISNSECRET_LEN = 32;

} // namespace

// One 64-byte block of MD5 (RFC 1321).
void tcp_md5_block(uint32_t s[4], const uint8_t *p)
{
	static constexpr uint32_t K[64] = {
		0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
		0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
		0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
		0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
		0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
		0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
		0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
		0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
	};
	// Each row of four shifts serves one round of 16 steps and repeats every four steps. Step 18
	// is in row 1, column 2, so it reads R[6], which is 14.
	static constexpr uint8_t R[16] = { 7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21 };
	uint32_t w[16];
	// MD5 reads its words little-endian; decoding them byte by byte gives the same digest on a
	// big-endian host and needs no alignment of p.
	for (int i = 0; i < 16; i++)
		w[i] = le32dec(p + 4 * i);
	uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
	for (int i = 0; i < 64; i++) {
		uint32_t f;
		int g;
		// The round picks both the mixing function and the order in which the message words are
		// read. Step 18 falls in round 1 and reads word (5 * 18 + 1) % 16 = 11.
		switch (i / 16) {
		case 0: f = (b & c) | (~b & d); g = i; break;
		case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
		case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
		default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
		}
		uint32_t t = d;
		d = c;
		c = b;
		// The sum wraps modulo 2^32, as MD5 requires. The rotate counts in R run from 4 to 23, so
		// neither shift below reaches the undefined width of 32.
		uint32_t x = a + f + K[i] + w[g];
		int r = R[(i / 16) * 4 + i % 4];
		b = b + ((x << r) | (x >> (32 - r)));
		a = t;
	}
	// Adding into the incoming state, not replacing it, is what chains the blocks: the caller
	// passes the same s for each block in order.
	s[0] += a;
	s[1] += b;
	s[2] += c;
	s[3] += d;
}

namespace {

// MD5 of one short message, for the initial sequence numbers: len is at
// most 119 bytes: two blocks hold it with its padding.
void md5_short(const uint8_t *data, size_t len, uint8_t out[16])
{
	// The zeroed buffer supplies the padding between the 0x80 marker and the length.
	uint8_t buf[128] = {};
	memcpy(buf, data, len);
	buf[len] = 0x80;
	// The marker and the 8-byte length need 9 bytes after the data: 55 bytes still fit one block,
	// 56 take two. The IPv4 message of tcp_new_isn is 44 bytes (one block), the IPv6 one 68 (two).
	size_t total = len + 9 <= 64 ? 64 : 128;
	le64enc(buf + total - 8, (uint64_t)len * 8);
	uint32_t s[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
	for (size_t o = 0; o < total; o += 64)
		tcp_md5_block(s, buf + o);
	for (int i = 0; i < 4; i++)
		le32enc(out + 4 * i, s[i]);
}

// Raises the ISN offset to a minimum rate and re-arms itself about every 10 ms, so sequence
// numbers advance by roughly a million a second even when no connection is opened. tcp_init makes
// the first call directly.
void tcp_isn_tick(void *)
{
	mtx_lock(&isn_mtx);
	// The step is measured from the offset at the previous tick, so increments by new connections
	// count toward it. From an old value of 100000, an offset of 104500 is raised to 110485, while
	// one of 120000 stays as it is.
	uint32_t projected = isn_offset_old + 10485;
	if (projected > isn_offset)
		isn_offset = projected;
	isn_offset_old = isn_offset;
	// hz / 100 is 0 when hz is below 100; the minimum of one tick keeps the callout from being
	// armed with no delay.
	callout_reset(&isn_callout, hz / 100 > 0 ? hz / 100 : 1, tcp_isn_tick, nullptr);
	mtx_unlock(&isn_mtx);
}

// Handed to in_pcbinfo_init as the init hook of the inpcb zone. It sets up only the lock; 0
// reports success.
int tcp_inpcb_init(void *mem, int, int)
{
	rw_init(&static_cast<struct inpcb *>(mem)->inp_lock, "tcpinp");
	return 0;
}

// Runs on the maxsockets_change event, so that the limits of the pcb and control-block zones
// follow maxsockets together; a connection needs one item from each.
void tcp_zone_change(void *)
{
	uma_zone_set_max(tcbinfo.ipi_zone, maxsockets);
	uma_zone_set_max(tcpcb_zone, maxsockets);
	tcp_tw_zone_change();
}

void tcp_fini(void *, int) { callout_stop(&isn_callout); }


// The interface MTU of the route's next hop toward the peer; 0 when
// none is known.
uint32_t path_ifmtu(struct inpcb *inp, struct rtentry *rt)
{
	// The next hop with the smallest MTU is preferred, because a route may spread over several
	// links and a segment has to fit whichever one it takes. The final next hop is the fallback.
	// rt must not be null here.
	struct rtb *rtb = in_rtb_lookup(tcp_pcb_af(inp), inp, inp->inp_ifl_idx, 0, 0);
	struct rnh_t *nh = rt_get_minmtu_nexthop(rt, nullptr, rtb);
	if (nh == nullptr)
		nh = rt_get_final_nexthop(rt, 1, 0, rtb, 0);
	if (nh == nullptr) {
		if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_COMPOSITE)
			tcp_log_composite_nh(inp, "tcp_set_maxseg");
		return 0;
	}
	return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_mtu : 0;
}

} // namespace

// Asks the routing table for an interface match on the peer's address, in the pinned interface's
// table if the connection is pinned. Without a table the answer is false, which makes
// tcp_set_maxseg apply the cautious default to the peer.
bool tcp_peer_is_local(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	uint32_t ifl = tp->t_ifl_pin && tp->t_ifl_index ? tp->t_ifl_index : 0;
	struct rtb *rtb = in_rtb_lookup(tcp_pcb_af(inp), inp, ifl, 0, 0);
	if (rtb == nullptr)
		return false;
	if (tcp_pcb_is6(inp))
		return ip6_rtmatch(IP6_MATCH_IF, in6p_faddr6(inp), null_ifl_idx, rtb) != nullptr;
	return ip_rtmatch(IP_MATCH_IF, inp->inp_faddr, null_ifl_idx, rtb) != nullptr;
}

// Takes the smaller of the interface MTU and the route's own MTU, less the IP and TCP headers. For
// IPv4 with 1500 on the interface and 1400 on the route, the result is 1400 - 40 = 1360. An MTU of
// 104 or less, or none at all, gives the default MSS instead.
int tcp_route_mss(struct inpcb *inp)
{
	uint32_t mtu = inp->inp_rt != nullptr ? path_ifmtu(inp, inp->inp_rt) : 0;
	struct rt_metrics_t *rm = rt_metrics(inp->inp_rt);
	if (rm != nullptr && rm->rmx_mtu != 0 && (mtu == 0 || rm->rmx_mtu < mtu))
		mtu = rm->rmx_mtu;
	uint32_t hdrs = (uint32_t)tcp_pcb_iphlen(inp) + sizeof(struct tcphdr);
	return mtu > hdrs + 64 ? (int)(mtu - hdrs) : tcp_dflt_mss(inp);
}

// Returns true when this call took the lock, and only then may the caller release it. The test
// sees write ownership alone, so a caller holding the lock for reading must not come here: it
// would wait for itself.
bool tcp_info_wlock(void)
{
	if (rw_wowned(&tcbinfo.ipi_lock))
		return false;
	INP_INFO_WLOCK(&tcbinfo);
	return true;
}

long tcp_rcv_space(struct socket *so)
{
	// sbspace can go negative when the buffer holds more than its limit. Clamping to 0 keeps that
	// from turning into a huge window once it is shifted and cut to 16 bits.
	long s = sbspace(&so->so_rcv);
	return s < 0 ? 0 : s;
}

// Sets up the zones, the tick-based defaults and the ISN clock. The ISN mutex and callout have to
// be initialised before tcp_isn_tick is called, because that function locks the one and arms the
// other.
void tcp_init(void)
{
	// A power of two has a single bit set, so 512 & 511 is 0 while 500 & 499 is not. A rejected
	// size is replaced, not rounded.
	if (tcbhashsize == 0 || (tcbhashsize & (tcbhashsize - 1)) != 0) {
		printf("WARNING: TCB hash size not a power of 2\n");
		tcbhashsize = 512;
	}
	in_pcbinfo_init(&tcbinfo, "tcp", &tcb, tcbhashsize, tcbhashsize, "tcp_inpcb", tcp_inpcb_init, nullptr, 0x20,
	    16, "tcppcbgroup");
	tcbinfo.ipi_groupkey = IPI_GROUPKEY_TCP;
	tcpcb_zone = uma_zcreate("tcpcb", sizeof(struct tcpcb), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0x20);
	tcp_delacktime = hz / 10;
	tcp_keepinit = 75 * hz;
	tcp_keepidle = 7200 * hz;
	tcp_keepintvl = 75 * hz;
	tcp_maxpersistidle = 7200 * hz;
	tcp_msl = 30 * hz;
	tcp_rexmit_min = hz;
	tcp_rexmit_slop = hz / 5;
	tcp_attack_ka_intvl = 5 * hz;
	tcp_attack_keepidle = 10 * hz;
	tcp_attack_zwin_intvl = 5 * hz;
	inflight_rttthresh = hz / 100;
	// 60 bytes hold an IPv6 header (40) and a TCP header (20). The check below stops the boot if
	// these and the link header do not fit one header mbuf, a fit the header-building code here
	// depends on.
	if (max_protohdr < 60)
		max_protohdr = 60;
	if (max_linkhdr + 60 > MHLEN)
		panic("tcp_init");
	uma_zone_set_max(tcpcb_zone, maxsockets);
	tcp_reass_init();
	tcp_tw_init();
	syncache_init();
	mtx_init(&isn_mtx, "isn_mtx", nullptr, MTX_DEF);
	tcp_platform_dependent = ip_product_has_pfe_tags(qzv_product_type) ? tcp_parse_mtag : nullptr;
	callout_init(&isn_callout, CALLOUT_MPSAFE);
	tcp_isn_tick(nullptr);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, tcp_fini, nullptr, 10000);
	EVENTHANDLER_REGISTER(maxsockets_change, tcp_zone_change, nullptr, 10000);
	ipport_tick_start();
}

// Allocates a zeroed control block without sleeping and links it with inp in both directions. Null
// means no memory, and inp is then left unchanged.
struct tcpcb *tcp_newtcpcb(struct inpcb *inp)
{
	auto *tp = static_cast<struct tcpcb *>(uma_zalloc(tcpcb_zone, M_NOWAIT | M_ZERO));
	if (tp == nullptr)
		return nullptr;
	tp->t_maxopd = tp->t_maxseg = (uint32_t)tcp_dflt_mss(inp);
	// With a limit set, tcp_set_maxseg holds the segment size to it whatever the path allows. The
	// sysctl is read here, so changing it affects new connections and not existing ones.
	if (tcp_send_mssdflt)
		tp->t_maxseg_limit = tp->t_maxseg;
	tcp_timer_init(tp);
	if (tcp_do_rfc1323)
		tp->t_flags = TF_REQ_SCALE | TF_REQ_TSTMP;
	if (tcp_path_mtu_discovery)
		tp->t_flags |= TF_PMTUD;
	tp->sack_enable = tcp_do_sack;
	// A smoothed RTT of 0 stands for no measurement yet. t_rttvar counts sixteenths of a tick, so
	// 12 * hz is 0.75 s, and four times that matches the first retransmit timeout of 3 s.
	tp->t_srtt = 0;
	tp->t_rttvar = 12 * hz;
	tp->t_rttmin = (uint32_t)tcp_rexmit_min;
	tp->t_rxtcur = 3 * hz;
	// All three windows start at the largest scaled window, which amounts to no limit.
	// tcp_xmit_bandwidth_limit uses the same value when it switches itself off.
	tp->snd_cwnd = tp->snd_bwnd = tp->snd_ssthresh = TCP_MAXWIN_SCALED;
	tp->t_rcvtime = (uint32_t)ticks;
	tp->t_bw_rtttime = ticks;
	tp->t_keepidle = tcp_keepidle;
	tp->t_keepintvl = tcp_keepintvl;
	tp->t_keepcnt = tcp_keepcnt;
	// Has to be recomputed whenever the interval or the count changes. The defaults give 75 s * 8
	// = 600 s.
	tp->t_maxidle = tp->t_keepintvl * tp->t_keepcnt;
	tp->t_inpcb = inp;
	inp->inp_ppcb = tp;
	return tp;
}

// Detaches the connection and tells its socket. A non-null result means inp is still write-locked
// and its block still exists. Null means the lock was released on the way and neither inp nor tp
// may be touched again.
struct tcpcb *tcp_close(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	struct socket *so = inp->inp_socket;
	in_pcbdrop(inp);
	tcpstat.c[TCPS_CLOSED_W]++;
	if (so == nullptr)
		return tp;
	soisdisconnected(so);
	// With INP_SOCKREF set, the protocol holds its own reference on the socket, and closing is the
	// moment to give it up.
	if (inp->inp_vflag & INP_SOCKREF) {
		tcp_release_socket(inp, so);
		return nullptr;
	}
	// A connection that never left its listener's incomplete queue has
	// nobody to accept it: it goes with its socket.
	if ((so->so_state & SS_NOFDREF) && so->so_head != nullptr && (so->so_qstate & SQ_INCOMP)) {
		INP_WUNLOCK(inp);
		sodrop_unaccepted(so);
		return nullptr;
	}
	return tp;
}

// Gives up the protocol's hold on the socket. Enter with inp write-locked; it is unlocked on
// return. The flag is cleared under that lock so that the hold is dropped once, and inp is
// unlocked before the accept and socket locks are taken, both of which sofree expects to be held.
void tcp_release_socket(struct inpcb *inp, struct socket *so)
{
	inp->inp_vflag &= (uint8_t)~INP_SOCKREF;
	INP_WUNLOCK(inp);
	ACCEPT_LOCK();
	SOCK_LOCK(so);
	so->so_state &= (uint16_t)~SS_PROTOREF;
	sofree(so);
}

// Ends a connection with an error for its user. The result follows tcp_close: null means the pcb's
// lock is gone.
struct tcpcb *tcp_drop(struct tcpcb *tp, int error)
{
	struct socket *so = tp->t_inpcb->inp_socket;
	// The state becomes CLOSED before tcp_output runs, since the state decides the flags and
	// CLOSED sends a reset. A peer whose SYN has not been seen has no connection to reset, so
	// nothing is sent.
	if (TCPS_HAVERCVDSYN(tp->t_state)) {
		tp->t_state = TCPS_CLOSED;
		(void)tcp_output(tp);
		tcpstat.c[TCPS_DROPS]++;
	} else {
		tcpstat.c[TCPS_CONNDROPS]++;
	}
	// A timeout is often just the symptom. If tcp_notify stored an earlier ICMP error such as
	// EHOSTUNREACH, the user gets that as the cause.
	if (error == ETIMEDOUT && tp->t_softerror)
		error = tp->t_softerror;
	if (so != nullptr)
		so->so_error = (uint16_t)error;
	return tcp_close(tp);
}

namespace {

// Half the old value and half the new once both are known.
uint32_t metric_avg(uint32_t old, uint64_t v)
{
	// Clamped before the cast below, which would otherwise drop the high bits and store a small
	// value for a very large one.
	if (v > UINT32_MAX)
		v = UINT32_MAX;
	// An old 100 and a new 300 give 200; with no old value the new one is taken whole. The sum is
	// done in 64 bits because two 32-bit values can overflow.
	return old != 0 && v != 0 ? (uint32_t)(((uint64_t)old + v) / 2) : (uint32_t)v;
}

// What a connection that timed enough round trips learnt of the path,
// left on its route for the next connection to the peer.
void cache_path_metrics(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	struct rt_metrics_t *rm = rt_metrics(inp->inp_rt);
	// Fewer than 16 RTT samples are too few to hand on to later connections.
	if (tp->t_rttupdated < 16 || rm == nullptr)
		return;
	if (!(rm->rmx_locks & RTV_RTT)) {
		// t_srtt is in 1/32 of a tick and the route stores microseconds. With hz at 1000 the
		// factor is 1000000 / 32000 = 31 in integer division, so 3200 (100 ticks) is stored as
		// 99200. t_rttvar below is in sixteenths, hence its factor of 62.
		rm->rmx_rtt = metric_avg(rm->rmx_rtt, (uint64_t)tp->t_srtt * (1000000u / ((uint32_t)hz * 32)));
		tcpstat.c[TCPS_CACHEDRTT]++;
	}
	if (!(rm->rmx_locks & RTV_RTTVAR)) {
		rm->rmx_rttvar = metric_avg(rm->rmx_rttvar, (uint64_t)tp->t_rttvar * (1000000u / ((uint32_t)hz * 16)));
		tcpstat.c[TCPS_CACHEDRTTVAR]++;
	}
	const struct socket *so = inp->inp_socket;
	uint64_t pipe = rm->rmx_sendpipe != 0 ? rm->rmx_sendpipe : so != nullptr ? so->so_snd.sb_hiwat : 0;
	// The threshold is worth saving when the route already has one to average with, or when it is
	// below half the pipe, a sign that this connection really met congestion and not just its
	// starting value.
	if ((tp->snd_ssthresh != 0 && !(rm->rmx_locks & RTV_SSTHRESH) && rm->rmx_ssthresh != 0) ||
	    tp->snd_ssthresh < pipe / 2) {
		// Rounded to whole segments, at least two, then stored with header bytes included. A
		// threshold of 14600 with 1460-byte segments is 10 segments, which IPv4 stores as 10 *
		// 1500 = 15000.
		uint64_t segs = ((uint64_t)tp->snd_ssthresh + tp->t_maxseg / 2) / (tp->t_maxseg != 0 ? tp->t_maxseg : 1);
		if (segs < 2)
			segs = 2;
		rm->rmx_ssthresh = metric_avg(rm->rmx_ssthresh, segs * (tp->t_maxseg + (tcp_pcb_is6(inp) ? 60u : 40u)));
		tcpstat.c[TCPS_CACHEDSSTHRESH]++;
	}
}

} // namespace

// Frees everything the control block owns, then the block. Timers stop first so that none fires on
// a half-torn block, and the metrics are saved while t_inpcb still leads to the route. Both links
// are cut before the free, so inp cannot lead to freed memory.
void tcp_discardcb(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	for (int i = 0; i < TT_NTIMERS; i++)
		tcp_timer_stop(tp, i);
	cache_path_metrics(tp);
	tcp_reass_flush(tp);
	tcp_free_sackholes(tp);
	syncache_clean_tcpcb(tp);
	if (tp->t_sa != nullptr) {
		tcp_sigsa_free(tp->t_sa);
		tp->t_sa = nullptr;
	}
	inp->inp_ppcb = nullptr;
	tp->t_inpcb = nullptr;
	uma_zfree(tcpcb_zone, tp);
}

// Copies a listener's settings to a connection accepted from it.
void tcp_pcbinherit(struct inpcb *listener, struct inpcb *inp)
{
	struct tcpcb *ltp = intotcpcb(listener), *tp = intotcpcb(inp);
	if (ltp != nullptr && tp != nullptr) {
		tp->t_maxseg_limit = ltp->t_maxseg_limit;
		// Path MTU discovery is copied whether on or off, so it is cleared first. The three flags
		// below are only added: one missing on the listener does not clear it here.
		tp->t_flags = (tp->t_flags & ~TF_PMTUD) | (ltp->t_flags & TF_PMTUD);
		tp->t_flags |= ltp->t_flags & (TF_NODELAY | TF_NOOPT | TF_NOPUSH);
		tp->t_keepidle = ltp->t_keepidle;
		tp->t_keepintvl = ltp->t_keepintvl;
		tp->t_keepcnt = ltp->t_keepcnt;
		tp->t_maxidle = ltp->t_maxidle;
	}
	in_pcbinherit(listener, inp);
}

// Works out the segment size from the route and interface MTU, the configured limit, the peer's
// MSS and the options in use. t_maxopd is the size with TCP options counted in, t_maxseg the data
// left for one segment. has_ts tells that the peer sent a timestamp even if TF_RCVD_TSTMP is not
// set yet.
void tcp_set_maxseg(struct tcpcb *tp, int has_ts)
{
	struct inpcb *inp = tp->t_inpcb;
	struct rtentry *rt = inp->inp_rt;
	struct rt_metrics_t *rm = rt_metrics(rt);
	uint32_t mtu = 0;
	bool is6 = tcp_pcb_is6(inp);
	if (rm != nullptr) {
		mtu = rm->rmx_mtu;
		uint32_t ifmtu = path_ifmtu(inp, rt);
		// The route's MTU survives only if an ICMP message lowered it. A route at 1400 on a 1500
		// interface stays at 1400 with RMXF_PMTU_LOWERED set; without the flag it goes back to
		// 1500.
		if (ifmtu != 0) {
			if (is6 && mtu == IN6_MIN_MTU) {
				// The IPv6 minimum holds for this connection; later
				// ones start from the interface again.
				if (ip6_pmtu_discovery)
					rm->rmx_mtu = rm->rmx_basemtu = ifmtu;
			} else if (mtu == 0 || mtu > ifmtu || !(rm->rmx_flags & RMXF_PMTU_LOWERED)) {
				mtu = rm->rmx_mtu = ifmtu;
			}
		}
	}
	long m;
	int dflt = tcp_dflt_mss(inp);
	if (mtu == 0) {
		m = tp->t_maxseg_limit != 0 ? (long)tp->t_maxseg_limit : dflt;
	} else {
		m = (long)mtu;
		if (long optlen = in_pcb_ipoptlen(inp); optlen != 0 && optlen < m)
			m -= optlen;
		// For IPv4 without options, 1500 - 20 - 20 leaves 1460. The length is signed so that an
		// MTU smaller than the headers ends up as 0 and does not wrap.
		m -= (long)(tcp_pcb_iphlen(inp) + (int)sizeof(struct tcphdr));
		if (m < 0)
			m = 0;
		if (tp->t_maxseg_limit != 0) {
			if (m > (long)tp->t_maxseg_limit)
				m = tp->t_maxseg_limit;
		} else if (!(tp->t_flags & TF_PMTUD) && m > dflt && !tcp_peer_is_local(tp)) {
			m = dflt;
		}
	}
	// With a table MSS configured, the result may exceed the peer's announced MSS by up to 80
	// bytes; beyond that it falls back to the peer's value itself. For a peer at 1400, a size of
	// 1460 stands with a table MSS and becomes 1400 without one.
	long slack = tp->t_table_mss >= 1 && tp->t_table_mss <= 0xfffe ? 80 : 0;
	if (tp->t_peer_mss != 0 && m > (long)tp->t_peer_mss + slack)
		m = tp->t_peer_mss;
	tp->t_maxopd = (uint32_t)(m > 64 ? m : 64);
	tp->t_maxseg = tp->t_maxopd;
	// The timestamp option takes 12 bytes of each segment, padding included, so 1460 leaves 1448
	// for data. TF_NOOPT rules the option out.
	if ((tp->t_flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP && (has_ts || (tp->t_flags & TF_RCVD_TSTMP)))
		tp->t_maxseg -= 12;
	// Large segments are cut to a multiple of 2048, so 8948 becomes 8192. The table MSS is applied
	// after this and is therefore not rounded.
	if (tp->t_maxseg > 2048)
		tp->t_maxseg &= ~2047u;
	if (tp->t_table_mss >= 1 && tp->t_table_mss <= 0xfffe && tp->t_table_mss < tp->t_maxseg)
		tp->t_maxseg = tp->t_table_mss;
}

// Recomputes the segment size of a connected socket. The send buffer caps it, since a segment
// larger than the buffer could never be filled.
void tcp_msseval(struct tcpcb *tp)
{
	struct socket *so = tp->t_inpcb->inp_socket;
	if (so == nullptr || !(so->so_state & SS_ISCONNECTED))
		return;
	tcp_set_maxseg(tp, 0);
	if (so->so_snd.sb_hiwat < tp->t_maxseg)
		tp->t_maxseg = so->so_snd.sb_hiwat;
}

// The notify function for a changed path MTU. It does not drop the connection, so inp comes back
// still locked.
struct inpcb *tcp_mtudisc(struct inpcb *inp, int)
{
	struct tcpcb *tp = intotcpcb(inp);
	if ((inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) || tp == nullptr)
		return inp;
	uint32_t before = tp->t_maxseg;
	tcp_set_maxseg(tp, 0);
	struct socket *so = inp->inp_socket;
	if (so != nullptr && so->so_snd.sb_hiwat < tp->t_maxseg)
		tp->t_maxseg = so->so_snd.sb_hiwat;
	if (tp->t_maxseg != before) {
		tcpstat.c[TCPS_MTURESENT]++;
		// The RTT measurement is abandoned, because an ack could no longer be matched to one
		// transmission. Moving snd_nxt back to snd_una then resends all unacknowledged data in
		// segments of the new size.
		tp->t_rtttime = 0;
		tp->snd_nxt = tp->snd_una;
		(void)tcp_output(tp);
	}
	return inp;
}

// Estimates the bandwidth from the progress of acks and limits snd_bwnd to about what the path
// holds, so that queues along it stay short. Below the RTT threshold the limiter switches off and
// forgets its estimate.
void tcp_xmit_bandwidth_limit(struct tcpcb *tp, tcp_seq ack_seq)
{
	if (inflight_enable == 0 || tp->t_rttlow < inflight_rttthresh) {
		tp->snd_bwnd = TCP_MAXWIN_SCALED;
		tp->snd_bandwidth = 0;
		return;
	}
	int now = ticks;
	// A second ack in the same tick would divide by zero; its bytes are counted with the next
	// sample.
	if (now == tp->t_bw_rtttime)
		return;
	// The signed difference copes with sequence wraparound and goes negative for an older ack.
	// Such a sample is thrown away below, but the time and sequence base have already moved on.
	int64_t bw = (int64_t)(int32_t)(ack_seq - tp->t_bw_rtseq) * hz / (now - tp->t_bw_rtttime);
	tp->t_bw_rtttime = now;
	tp->t_bw_rtseq = ack_seq;
	if (bw < 0 || now == 0)
		return;
	// A running average that gives the new sample one sixteenth. An old 160000 and a sample of
	// 320000 give 170000.
	tp->snd_bandwidth = (uint32_t)(((int64_t)tp->snd_bandwidth * 15 + bw) >> 4);
	// Bandwidth times the mean of the smoothed and best RTT, both in 1/32 of a tick, plus the
	// stabilising segments. With hz at 1000, 1000000 bytes/s, both RTTs at 3200 and 1460-byte
	// segments, this is 100000 + 2920 = 102920.
	int64_t bwnd = (int64_t)tp->snd_bandwidth * ((tp->t_srtt + (int64_t)tp->t_rttbest) / 2) / ((int64_t)hz * 32) +
	    (int64_t)inflight_stab * tp->t_maxseg / 10;
	// inflight_debug is roughly the number of lines per second, shared by all connections through
	// inflight_last_print.
	if (inflight_debug > 0 && (uint32_t)(now - inflight_last_print) >= (uint32_t)(hz / inflight_debug)) {
		inflight_last_print = now;
		printf("%p bw %ld rttbest %d srtt %d bwnd %ld\n", static_cast<void *>(tp), (long)tp->snd_bandwidth,
		    (int)tp->t_rttbest, (int)tp->t_srtt, (long)bwnd);
	}
	if (bwnd < inflight_min)
		bwnd = inflight_min;
	if (bwnd > inflight_max)
		bwnd = inflight_max;
	// Applied last, so room for two segments wins even over a smaller configured maximum.
	if (bwnd < 2 * (int64_t)tp->t_maxseg)
		bwnd = 2 * (int64_t)tp->t_maxseg;
	tp->snd_bwnd = (uint32_t)bwnd;
}

// The initial sequence number is a keyed hash of the connection's ports and addresses plus an
// offset that moves forward. The same pair of ends gets increasing numbers while the secret lasts,
// but numbers seen for one pair do not give away those of another.
tcp_seq tcp_new_isn(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	mtx_lock(&isn_mtx);
	uint32_t now = (uint32_t)ticks;
	// A reseed time of 0 means the secret has not been drawn yet, which is why a tick count of 0
	// is stored as 1. With the interval at 0 the secret is drawn once and kept.
	if (isn_last_reseed == 0 ||
	    (isn_reseed_interval > 0 && isn_last_reseed + (uint32_t)isn_reseed_interval * (uint32_t)hz < now)) {
		read_random(isn_secret, sizeof(isn_secret));
		isn_last_reseed = now != 0 ? now : 1;
	}
	// Sized for IPv6: 4 + 32 + 32 = 68 bytes, within the 119 that md5_short can take. IPv4 fills
	// 44 of them, and n keeps the unused tail out of the hash.
	uint8_t msg[2 + 2 + 16 + 16 + TCP_ISNSECRET_LEN];
	size_t n = 0;
	memcpy(msg + n, &inp->inp_fport, 2);
	memcpy(msg + n + 2, &inp->inp_lport, 2);
	n += 4;
	if (tcp_pcb_is6(inp)) {
		memcpy(msg + n, inp->in6p_faddr, 16);
		memcpy(msg + n + 16, inp->in6p_laddr, 16);
		n += 32;
	} else {
		memcpy(msg + n, &inp->inp_faddr, 4);
		memcpy(msg + n + 4, &inp->inp_laddr, 4);
		n += 8;
	}
	memcpy(msg + n, isn_secret, TCP_ISNSECRET_LEN);
	n += TCP_ISNSECRET_LEN;
	uint8_t digest[16];
	md5_short(msg, n, digest);
	// Each connection moves the offset on by 4096 to 8191, on top of the clock in tcp_isn_tick.
	isn_offset += 4096 + (arc4random() & 0xfff);
	uint32_t word;
	memcpy(&word, digest, 4);
	tcp_seq isn = word + isn_offset;
	mtx_unlock(&isn_mtx);
	return isn;
}

// Builds bare headers from the pcb. The two pointers are separate because the TCP header need not
// follow the IP header directly. Ports and addresses are already in network order and are copied
// as they are; the checksum, sequence numbers and flags stay zero for the caller.
void tcpip_fillheaders(struct inpcb *inp, void *ip_header, void *tcp_header)
{
	auto *th = static_cast<struct tcphdr *>(tcp_header);
	memset(th, 0, sizeof(*th));
	th->th_sport = inp->inp_lport;
	th->th_dport = inp->inp_fport;
	th_set_off(th, sizeof(struct tcphdr));
	if (tcp_pcb_is6(inp)) {
		auto *ip6 = static_cast<struct ip6_hdr *>(ip_header);
		memset(ip6, 0, sizeof(*ip6));
		// The first 32 bits hold version, class and flow label. The version bits of inp_flow are
		// masked out and replaced by 6.
		be32enc(ip6->ip6_vfc, (be32toh_k(inp->inp_flow) & ~IPV6_VERSION_MASK) | 0x60000000u);
		be16enc(ip6->ip6_plen, sizeof(struct tcphdr));
		ip6->ip6_nxt = IPPROTO_TCP;
		memcpy(ip6->ip6_src.s6_addr, inp->in6p_laddr, 16);
		memcpy(ip6->ip6_dst.s6_addr, inp->in6p_faddr, 16);
		return;
	}
	auto *ip = static_cast<struct ip *>(ip_header);
	memset(ip, 0, sizeof(*ip));
	ip->ip_vhl = (IPVERSION << 4) | (sizeof(struct ip) >> 2);
	ip->ip_tos = inp->inp_ip_tos;
	ip->ip_ttl = inp->inp_ip_ttl;
	ip->ip_p = IPPROTO_TCP;
	ip->ip_src = inp->inp_laddr;
	ip->ip_dst = inp->inp_faddr;
}

struct mbuf *tcpip_maketemplate(struct inpcb *inp)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	// 40 bytes for an IP header of either family and 20 for TCP. The TCP header is at offset 40
	// for IPv4 too, where the IP header uses just the first 20, so users of the template must not
	// look for it right behind an IPv4 header.
	m->m_len = m->m_pkthdr.len = 60;
	tcpip_fillheaders(inp, mtod(m, uint8_t *), mtod(m, uint8_t *) + 40);
	return m;
}

// Sends a segment without data. Given a received packet in m, it answers with the ends swapped;
// with m null it sends the given headers in their own direction, and flags are forced to TH_ACK. m
// is used up on success and on every error, so the caller must not free it.
int tcp_respond(struct tcpcb *tp, void *ip_header, struct tcphdr *th0, struct mbuf *m, tcp_seq ack, tcp_seq seq,
    int flags)
{
	struct inpcb *inp = tp != nullptr ? tp->t_inpcb : nullptr;
	long win = 0;
	if (tp != nullptr && !(flags & TH_RST) && inp->inp_socket != nullptr) {
		win = tcp_rcv_space(inp->inp_socket);
		// The window field has 16 bits and is shifted down by rcv_scale below; more than this
		// would lose its top bits there.
		if (win > (long)(TCP_MAXWIN << tp->rcv_scale))
			win = (long)(TCP_MAXWIN << tp->rcv_scale);
	}
	bool is6 = tcp_hdr_is6(ip_header);
	int iphlen = is6 ? (int)sizeof(struct ip6_hdr) : (int)sizeof(struct ip);
	uint8_t nsave[sizeof(struct ip6_hdr)];
	// Saved first because ip_header and th0 may point into m, whose header area is zeroed and
	// rebuilt below.
	memcpy(nsave, ip_header, (size_t)iphlen);
	struct tcphdr thsave = *th0;
	struct rtb *rtb = nullptr;
	bool m_given = m != nullptr;
	if (m != nullptr) {
		// The received packet carries the answer: its first buffer keeps
		// the headers, turned round.
		uint16_t table = is6 ? in6_pcb_packet_rtbl(m) : in_pcb_packet_rtbl(m);
		if (m->m_next != nullptr) {
			m_freem(m->m_next);
			m->m_next = nullptr;
		}
		m->m_data = static_cast<char *>(ip_header);
		if (m_trailingspace(m) + m->m_len < iphlen + (int)sizeof(struct tcphdr)) {
			m_freem(m);
			return ENOBUFS;
		}
		// An answer on behalf of no connection is routed in the table its packet came in by, so it
		// returns through the same routing instance.
		if (tp == nullptr && table != 0xffff)
			rtb = rt_table_get(is6 ? AF_INET6_FAMILY : AF_INET_FAMILY, table);
	} else {
		m = m_gethdr(M_NOWAIT, MT_DATA);
		if (m == nullptr)
			return ENOBUFS;
		// Leaves room in front for the link header, so that it can be prepended without another
		// buffer.
		m->m_data += max_linkhdr;
		flags = TH_ACK;
	}
	// A received segment is answered, a segment of ours sent as given.
	bool turn = m_given;
	// A segment of the connection's own carries its IPv4 options, as all
	// it sends do; an answer in a received packet carries none.
	const struct ipoption_rec *ipopts = !is6 && !m_given && inp != nullptr ? in_pcb_sendopts(inp, nullptr) : nullptr;
	// The TCP header is placed behind a gap for the IPv4 options. They are written at the very
	// end, after the checksum.
	const int hl = iphlen + (ipopts != nullptr ? ipopts->ipopt_len : 0);
	if (!m_given && m_trailingspace(m) < hl + (int)sizeof(struct tcphdr)) {
		m_freem(m);
		return ENOBUFS;
	}
	m->m_len = m->m_pkthdr.len = hl + (int)sizeof(struct tcphdr);
	uint8_t *nh = mtod(m, uint8_t *);
	auto *th = reinterpret_cast<struct tcphdr *>(nh + hl);
	memset(nh, 0, (size_t)m->m_len);
	if (is6) {
		const auto *o6 = reinterpret_cast<const struct ip6_hdr *>(nsave);
		auto *ip6 = reinterpret_cast<struct ip6_hdr *>(nh);
		be32enc(ip6->ip6_vfc, 0x60000000u);
		ip6->ip6_nxt = IPPROTO_TCP;
		ip6->ip6_src = turn ? o6->ip6_dst : o6->ip6_src;
		ip6->ip6_dst = turn ? o6->ip6_src : o6->ip6_dst;
	} else {
		const auto *o4 = reinterpret_cast<const struct ip *>(nsave);
		auto *ip = reinterpret_cast<struct ip *>(nh);
		ip->ip_vhl = (IPVERSION << 4) | (sizeof(struct ip) >> 2);
		ip->ip_tos = inp != nullptr ? inp->inp_ip_tos : 0;
		ip->ip_ttl = inp != nullptr ? inp->inp_ip_ttl : (uint8_t)ip_defttl;
		ip->ip_p = IPPROTO_TCP;
		ip->ip_src = turn ? o4->ip_dst : o4->ip_src;
		ip->ip_dst = turn ? o4->ip_src : o4->ip_dst;
	}
	th->th_sport = turn ? thsave.th_dport : thsave.th_sport;
	th->th_dport = turn ? thsave.th_sport : thsave.th_dport;
	be32enc(&th->th_seq, seq);
	be32enc(&th->th_ack, ack);
	th_set_off(th, sizeof(struct tcphdr));
	th->th_flags = (uint8_t)flags;
	be16enc(&th->th_win, (uint16_t)(tp != nullptr ? win >> tp->rcv_scale : 0));
	// A signed connection's bare segments are signed too, or the peer
	// drops them; so are the answers to a peer we hold a key for, looked
	// up for the port of either end.
	int tcplen = (int)sizeof(struct tcphdr);
	struct tcp_sigsa *sa = nullptr, *looked = nullptr;
	if (tp != nullptr && (tp->t_flags & (TF_SIGNATURE | TF_AUTH)))
		sa = tp->t_sa;
	if (sa == nullptr && (tp != nullptr || m_given)) {
		// A connection without a key of its own, or a stranger, finds the
		// key held for the segment's ends, in the connection's table or
		// the receiving unit's.
		if (tp != nullptr) {
			uint32_t pin = tp->t_ifl_pin && tp->t_ifl_index ? tp->t_ifl_index : null_ifl_idx;
			rtb = in_rtb_lookup(is6 ? AF_INET6_FAMILY : AF_INET, inp, pin, 0, 0);
		}
		const char *name = rtb != nullptr ? rtb->rtb_name : "default";
		const auto *o6 = reinterpret_cast<const struct ip6_hdr *>(nsave);
		const auto *o4 = reinterpret_cast<const struct ip *>(nsave);
		const uint8_t *src = is6 ? o6->ip6_src.s6_addr : reinterpret_cast<const uint8_t *>(&o4->ip_src);
		const uint8_t *dst = is6 ? o6->ip6_dst.s6_addr : reinterpret_cast<const uint8_t *>(&o4->ip_dst);
		const uint8_t *local = turn ? dst : src, *peer = turn ? src : dst;
		uint16_t lport = turn ? thsave.th_dport : thsave.th_sport, fport = turn ? thsave.th_sport : thsave.th_dport;
		// A looked-up key carries a reference that every exit below has to release, whereas
		// tp->t_sa is borrowed from the connection. Keeping looked apart from sa tells the two
		// cases apart.
		looked = tcp_getkey_subr(is6, name, local, peer, lport, fport, 0);
		if (looked == nullptr && tp == nullptr)
			looked = tcp_getkey_subr(is6, name, local, peer, lport, fport, 1);
		sa = looked;
	}
	if (sa != nullptr) {
		if (m_trailingspace(m) < TCP_MAXOLEN) {
			// No room behind the received headers: the answer moves to a
			// buffer of its own, the option whole behind its header.
			struct mbuf *n = m_gethdr(M_NOWAIT, MT_DATA);
			if (n == nullptr) {
				m_freem(m);
				if (looked != nullptr)
					tcp_sigsa_free(looked);
				return ENOBUFS;
			}
			m_move_pkthdr(n, m);
			n->m_data += max_linkhdr;
			// nh still points into the old buffer here, so the copy must come before the free.
			// After it nh and th are set to the new buffer, since everything below writes through
			// them.
			memcpy(mtod(n, uint8_t *), nh, (size_t)m->m_len);
			n->m_len = m->m_len;
			m_freem(m);
			m = n;
			nh = mtod(m, uint8_t *);
			th = reinterpret_cast<struct tcphdr *>(nh + hl);
			if (m_trailingspace(m) < TCP_MAXOLEN) {
				m_freem(m);
				if (looked != nullptr)
					tcp_sigsa_free(looked);
				return ENOBUFS;
			}
		}
		uint8_t *opt = reinterpret_cast<uint8_t *>(th + 1);
		int sigoff = 0;
		struct keychain_elem *elem = nullptr;
		int n = tcp_sigopt_write(sa, opt, &sigoff, &elem);
		// No key is valid now, so nothing is sent: an unsigned segment would be useless to the
		// peer. The connection's own key reports EAUTH, a looked-up one 0.
		if (n < 0) {
			tcpstat.c[TCPS_NOKEY]++;
			m_freem(m);
			if (looked != nullptr) {
				tcp_sigsa_free(looked);
				return 0;
			}
			return EAUTH;
		}
		// Lengths and data offset get their final values before the digest is computed, because it
		// covers them. The checksum field is still zero at this point and is filled in afterwards,
		// as the checksum in turn covers the digest.
		tcplen += n;
		m->m_len = m->m_pkthdr.len = hl + tcplen;
		th_set_off(th, tcplen);
		if (is6)
			be16enc(reinterpret_cast<struct ip6_hdr *>(nh)->ip6_plen, (uint16_t)tcplen);
		else
			be16enc(&reinterpret_cast<struct ip *>(nh)->ip_len, (uint16_t)m->m_pkthdr.len);
		int e = tcp_compute_digest(m, nh, th, (uint16_t)tcplen, (uint16_t)m->m_pkthdr.len, opt + sigoff, sa, elem);
		if (looked != nullptr)
			tcp_sigsa_free(looked);
		if (e != 0) {
			m_freem(m);
			return ENOBUFS;
		}
	}
	if (flags & (TH_SYN | TH_FIN | TH_RST))
		tcpstat.c[TCPS_SNDCTRL]++;
	if (flags & TH_RST)
		tcpstat.c[TCPS_RSTSENT]++;
	// What the received packet held of its units is not the answer's.
	m->m_pkthdr.rcvidx = null_ifl_idx;
	m->m_pkthdr.fwdidx = null_ifl_idx;
	int ipflags = 0;
	if (inp != nullptr) {
		rtb = in_rtb_lookup(is6 ? AF_INET6_FAMILY : AF_INET, inp, inp->inp_ifl_idx, 0, 0);
		if (inp->inp_socket != nullptr && (inp->inp_socket->so_options & SO_DONTROUTE))
			ipflags = SO_DONTROUTE;
		if (inp->inp_socket != nullptr && !ipsec_set_so_in_mbuf(m, inp->inp_socket)) {
			m_freem(m);
			return ENOMEM;
		}
	}
	if (is6)
		return tcp6_send(m, inp, tcplen, rtb, ipflags);
	auto *ip = reinterpret_cast<struct ip *>(nh);
	be16enc(&th->th_sum, in_pseudo_cksum(m, hl, tcplen, ip->ip_src, ip->ip_dst, IPPROTO_TCP));
	// After the sum, which covers the final destination, not a first hop
	// a source route sends the segment through.
	if (ipopts != nullptr)
		(void)in_pcb_putopts(m, ipopts);
	be16enc(&ip->ip_len, (uint16_t)m->m_pkthdr.len);
	return ip_output(m, rtb, nullptr, ipflags, inp);
}

// Answers a received packet with a reset once its lengths, checksum and addresses have been
// checked. It takes over m and returns 0 when it drops the packet silently.
int tcp_sendreset(struct mbuf *m, int iphlen)
{
	// The total length is tested before m_pullup, which cannot supply bytes the packet does not
	// have. A failed pullup has already freed the chain and leaves m null, hence the test before
	// m_freem.
	if (m->m_pkthdr.len < iphlen + (int)sizeof(struct tcphdr) ||
	    (m->m_len < iphlen + (int)sizeof(struct tcphdr) &&
		(m = m_pullup(m, iphlen + (int)sizeof(struct tcphdr))) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		tcpstat.c[TCPS_RCVSHORT]++;
		return 0;
	}
	if (tcp_hdr_is6(mtod(m, uint8_t *)))
		return tcp6_sendreset(m, iphlen);
	struct ip *ip = mtod(m, struct ip *);
	int iplen = be16dec(&ip->ip_len);
	int tcplen = iplen - iphlen;
	if (tcplen < (int)sizeof(struct tcphdr) || iplen > m->m_pkthdr.len) {
		tcpstat.c[TCPS_RCVSHORT]++;
		m_freem(m);
		return 0;
	}
	if (in_pseudo_cksum(m, iphlen, tcplen, ip->ip_src, ip->ip_dst, IPPROTO_TCP) != 0) {
		tcpstat.c[TCPS_RCVBADSUM]++;
		m_freem(m);
		return 0;
	}
	// IP options are cut out by sliding the 20-byte header up against the TCP header and trimming
	// the front. With iphlen 24, the header moves to offset 4 and 4 bytes go. tcplen was taken
	// earlier and stays right.
	if (iphlen > (int)sizeof(struct ip)) {
		memmove(mtod(m, uint8_t *) + iphlen - sizeof(struct ip), ip, sizeof(struct ip));
		m_adj(m, iphlen - (int)sizeof(struct ip));
		ip = mtod(m, struct ip *);
		ip->ip_vhl = (IPVERSION << 4) | (sizeof(struct ip) >> 2);
		iphlen = (int)sizeof(struct ip);
	}
	// Answering a packet sent to or from a group address could set off a reset from many hosts at
	// once.
	if (in_packet_bmcast(m, ip) || in_mcast_or_bcast(ip->ip_src.s_addr)) {
		m_freem(m);
		return 0;
	}
	auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + iphlen);
	// The offset must lie within the segment, or the data length passed on below would be
	// negative.
	int off = th_off_bytes(th);
	if (off < (int)sizeof(struct tcphdr) || off > tcplen) {
		tcpstat.c[TCPS_RCVBADOFF]++;
		m_freem(m);
		return 0;
	}
	return tcp_reset_segment(m, ip, th, tcplen - off);
}

// Chooses the numbers that make the sender accept the reset; tlen is the length of the data. A
// reset is not answered with another, or two hosts could go on resetting each other.
int tcp_reset_segment(struct mbuf *m, void *ip, struct tcphdr *th, int tlen)
{
	if (th->th_flags & TH_RST) {
		m_freem(m);
		return 0;
	}
	tcp_seq tseq = be32dec(&th->th_seq), tack = be32dec(&th->th_ack);
	// With an ACK, the reset takes the sequence number the peer expects next. Without one it
	// starts at 0 and acknowledges what came in, a SYN counting as one: a SYN with sequence 1000
	// and no data is acknowledged with 1001.
	if (th->th_flags & TH_ACK)
		return tcp_respond(nullptr, ip, th, m, 0, tack, TH_RST);
	if (th->th_flags & TH_SYN)
		tlen++;
	return tcp_respond(nullptr, ip, th, m, tseq + (tcp_seq)tlen, 0, TH_RST | TH_ACK);
}

// Records an ICMP error, or drops a connection that is getting nowhere. As with the other notify
// functions, null means that inp's lock has been released and inp may be gone.
struct inpcb *tcp_notify(struct inpcb *inp, int error)
{
	struct tcpcb *tp = intotcpcb(inp);
	if ((inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) || tp == nullptr)
		return inp;
	// An established connection rides out unreachable errors, which may pass when routing
	// recovers; its retransmit timer decides.
	if (tp->t_state == TCPS_ESTABLISHED &&
	    (error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN || error == ENETDOWN))
		return inp;
	// The drop needs an error stored by an earlier call as well as more than three retransmits, so
	// a first error is just remembered.
	if (tp->t_state < TCPS_ESTABLISHED && tp->t_rxtshift > 3 && tp->t_softerror) {
		tp = tcp_drop(tp, error);
		return tp != nullptr ? inp : nullptr;
	}
	tp->t_softerror = error;
	return inp;
}

// Drops a connection whose SYN was refused through ICMP. In any other state the message is
// ignored, so it cannot end a running connection.
struct inpcb *tcp_drop_syn_sent(struct inpcb *inp, int error)
{
	struct tcpcb *tp = intotcpcb(inp);
	if ((inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) || tp == nullptr)
		return inp;
	if (tp->t_state == TCPS_SYN_SENT) {
		tp = tcp_drop(tp, error);
		return tp != nullptr ? inp : nullptr;
	}
	return inp;
}

// Turns an ICMP error into a notify call. With a quoted packet it concerns one connection; without
// one, or for a dead host, it concerns all connections to the address.
void tcp_ctlinput(int cmd, struct sockaddr *sa, void *vctl)
{
	if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != sizeof(struct sockaddr_in))
		return;
	struct in_addr faddr = reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr;
	if (faddr.s_addr == 0 || cmd < 0 || cmd >= PRC_NCMDS)
		return;
	auto *ctl = static_cast<struct icmp_ctlparam *>(vctl);
	const struct ip *ip = ctl != nullptr ? ctl->ic_ip : nullptr;
	struct inpcb *(*notify)(struct inpcb *, int) = tcp_notify;
	uint32_t nextmtu = 0;
	if (cmd == PRC_MSGSIZE) {
		notify = tcp_mtudisc;
		nextmtu = ctl != nullptr ? ctl->ic_nextmtu : 0;
	} else if (tcp_icmp_may_rst &&
	    (cmd == PRC_UNREACH_PORT || cmd == PRC_UNREACH_ADMIN_PROHIB || cmd == PRC_TIMXCEED_INTRANS) && ip != nullptr) {
		notify = tcp_drop_syn_sent;
	} else if ((cmd >= 14 && cmd <= 17) || cmd == PRC_QUENCH) {
		return;
	} else if (cmd == PRC_HOSTDEAD) {
		ip = nullptr;
	} else if (inetctlerrmap[cmd] == 0) {
		return;
	}
	int error = inetctlerrmap[cmd];
	if (ip == nullptr) {
		INP_INFO_WLOCK(&tcbinfo);
		in_pcbnotifyall(&tcbinfo, faddr, error, notify);
		INP_INFO_WUNLOCK(&tcbinfo);
		return;
	}
	// The quoted header: the IP header and at least the first 8 TCP bytes.
	struct tcphdr th = {};
	// ICMP guarantees only 8 bytes of the quoted TCP header: the ports and the sequence number.
	// The rest of th stays zero and must not be relied on.
	memcpy(&th, reinterpret_cast<const uint8_t *>(ip) + ip_hl_bytes(ip), 8);
	INP_INFO_WLOCK(&tcbinfo);
	// The quoted packet was one we sent, so its destination is the foreign end and its source the
	// local one.
	struct inpcb *inp = in_pcblookup_hash(&tcbinfo, faddr, th.th_dport, ip->ip_src, th.th_sport, 0, 0);
	if (inp == nullptr) {
		// Perhaps our SYN+ACK, from the SYN cache.
		struct sc_conninfo inc = {};
		inc.inc_fport = th.th_dport;
		inc.inc_lport = th.th_sport;
		// IPv4 addresses sit in the last 4 bytes of the 16-byte address fields.
		memcpy(inc.inc_faddr + 12, &faddr, 4);
		memcpy(inc.inc_laddr + 12, &ip->ip_src, 4);
		inc.inc_rtbl = 0xffff;
		syncache_unreach(&inc, &th);
		tcpstat.c[TCPS_ICMP_IGNORED]++;
		INP_INFO_WUNLOCK(&tcbinfo);
		return;
	}
	INP_WLOCK(inp);
	struct tcpcb *tp = intotcpcb(inp);
	if (!(inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) && inp->inp_socket != nullptr && tp != nullptr) {
		tcp_seq seq = be32dec(&th.th_seq);
		// The quoted sequence number must belong to data still in flight. This rules out stale
		// messages and those that do not come from a segment of this connection.
		if (SEQ_GEQ(seq, tp->snd_una) && SEQ_LT(seq, tp->snd_max)) {
			if (cmd == PRC_MSGSIZE) {
				// The path's clone learns the smaller MTU the router asked for.
				struct rt_metrics_t *rm = rt_metrics(inp->inp_rt);
				if (rm != nullptr) {
					// A router that names no MTU leaves us to step down to the next common size.
					// Values below 296 are ignored, and the route's MTU can only shrink here.
					uint32_t mtu = nextmtu != 0 ? nextmtu : (uint32_t)ip_next_mtu((int)rm->rmx_mtu, 1);
					if (mtu >= 296 && (rm->rmx_mtu == 0 || mtu < rm->rmx_mtu)) {
						char a[16];
						in_dotted(a, sizeof(a), faddr);
						log(LOG_NOTICE, "MTU for %s reduced to %d\n", a, (int)mtu);
						rm->rmx_mtu = mtu;
						// The flag keeps tcp_set_maxseg from putting the interface MTU back. It
						// has to be set before notify, since tcp_mtudisc recomputes the segment
						// size from this route.
						rm->rmx_flags |= RMXF_PMTU_LOWERED;
						rm->rmx_time = (uint32_t)time_uptime;
					}
				}
			}
			inp = notify(inp, error);
		}
	}
	if (inp != nullptr)
		INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&tcbinfo);
}

// Gives back memory when mbufs run short. The out-of-order data dropped here was not yet
// acknowledged in sequence, so the peer still holds it and will resend; the SACK report goes too,
// as it describes that data.
void tcp_drain(void)
{
	if (!tcp_do_tcpdrain)
		return;
	INP_INFO_RLOCK(&tcbinfo);
	struct inpcb *inp;
	LIST_FOREACH(inp, &tcb, inp_list) {
		// In this state inp_ppcb points to a struct tcptw, not a tcpcb, so intotcpcb would misread
		// it.
		if (inp->inp_vflag & INP_TIMEWAIT)
			continue;
		INP_WLOCK(inp);
		struct tcpcb *tp = intotcpcb(inp);
		if (tp != nullptr) {
			tcp_reass_flush(tp);
			tcp_clean_sackreport(tp);
		}
		INP_WUNLOCK(inp);
	}
	INP_INFO_RUNLOCK(&tcbinfo);
}

// ---------------------------------------------------------------------
// The connection nodes: a connection's credential, and dropping one.

int tcp_getcred(SYSCTL_HANDLER_ARGS)
{
	// A request without a thread, or without the network control privilege, ends before any
	// address is read.
	if (req->td == nullptr || priv_check_cred(req->td->td_ucred, PRIV_NET_CONTROL, 0) != 0)
		return EPERM;
	struct sockaddr_in addrs[2];
	if (int error = SYSCTL_IN(req, addrs, sizeof(addrs)))
		return error;
	INP_INFO_RLOCK(&tcbinfo);
	// addrs[0] is the local end and addrs[1] the foreign one. A failed lookup passes null on, and
	// the info lock is still held when in_pcb_getcred_out is called.
	struct inpcb *inp = in_pcblookup_hash(&tcbinfo, addrs[1].sin_addr, addrs[1].sin_port, addrs[0].sin_addr,
	    addrs[0].sin_port, 0, 0);
	return in_pcb_getcred_out(&tcbinfo, inp, req);
}

namespace {

// The request has one fixed slot of this size per end, the foreign end first, so both address
// families share one layout.
constexpr size_t DROP_SLOT = 128;

// Closes a time-wait block, or drops a live connection that is not a
// listener; the block's write lock is released.
void drop_found(struct inpcb *inp)
{
	if (inp->inp_vflag & INP_TIMEWAIT) {
		// tcp_twclose and a null return from tcp_drop have already released the lock, so those two
		// paths return without reaching the unlock at the bottom.
		if (auto *tw = static_cast<struct tcptw *>(inp->inp_ppcb)) {
			tcp_twclose(tw, 0);
			return;
		}
	} else if (!(inp->inp_vflag & INP_DROPPED) && inp->inp_socket != nullptr &&
	    !(inp->inp_socket->so_options & SO_ACCEPTCONN)) {
		if (tcp_drop(intotcpcb(inp), ECONNABORTED) == nullptr)
			return;
	}
	INP_WUNLOCK(inp);
}

} // namespace

// Write-only control that drops the connection between two given ends. It returns ESRCH when there
// is none, but 0 for a listener, which drop_found leaves alone.
int sysctl_drop(SYSCTL_HANDLER_ARGS)
{
	if (req->oldptr != nullptr)
		return EINVAL;
	if (req->newptr == nullptr)
		return EPERM;
	if (req->newlen < 2 * DROP_SLOT)
		return ENOMEM;
	uint8_t slots[2 * DROP_SLOT];
	if (int error = SYSCTL_IN(req, slots, sizeof(slots)))
		return error;
	const uint8_t *fs = slots, *ls = slots + DROP_SLOT;
	struct sockaddr_in fin = {}, lin = {};
	struct sockaddr_in6 f6 = {}, l6 = {};
	bool v4;
	if (fs[1] == AF_INET) {
		// Byte 0 of a socket address is its length and byte 1 its family. Both lengths are checked
		// against the family of the foreign end before anything is copied.
		if (fs[0] != sizeof(fin) || ls[0] != sizeof(lin))
			return EINVAL;
		memcpy(&fin, fs, sizeof(fin));
		memcpy(&lin, ls, sizeof(lin));
		v4 = true;
	} else if (fs[1] == AF_INET6) {
		if (fs[0] != sizeof(f6) || ls[0] != sizeof(l6))
			return EINVAL;
		memcpy(&f6, fs, sizeof(f6));
		memcpy(&l6, ls, sizeof(l6));
		// A connection between IPv4-mapped addresses is looked up as IPv4, which requires both
		// ends to be mapped.
		v4 = in6_is_v4mapped(&f6.sin6_addr);
		if (v4) {
			if (!in6_is_v4mapped(&l6.sin6_addr))
				return EINVAL;
			// The address is taken by value because the conversion rewrites it in place.
			auto to_v4 = [](struct sockaddr_in6 a, struct sockaddr_in *out) {
				in6_sin6_2_sin_in_sock(reinterpret_cast<struct sockaddr *>(&a));
				memcpy(out, &a, sizeof(*out));
			};
			to_v4(f6, &fin);
			to_v4(l6, &lin);
		}
	} else {
		return EINVAL;
	}
	// The write lock is needed because dropping can take the pcb off the lists that this lock
	// guards.
	INP_INFO_WLOCK(&tcbinfo);
	struct inpcb *inp = v4 ? in_pcblookup_hash(&tcbinfo, fin.sin_addr, fin.sin_port, lin.sin_addr, lin.sin_port, 0, 0)
			       : in6_pcblookup_hash(&tcbinfo, &f6.sin6_addr, f6.sin6_port, &l6.sin6_addr, l6.sin6_port, 0, 0);
	if (inp == nullptr) {
		INP_INFO_WUNLOCK(&tcbinfo);
		return ESRCH;
	}
	INP_WLOCK(inp);
	drop_found(inp);
	INP_INFO_WUNLOCK(&tcbinfo);
	return 0;
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_TCP, tcp, CTLFLAG_RW, nullptr, "TCP");
SYSCTL_OPAQUE(_net_inet_tcp, OID_AUTO, stats, CTLFLAG_RW, &tcpstat, sizeof(tcpstat), "S,tcpstat",
    "TCP statistics");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, mssdflt, CTLFLAG_RW, &tcp_mssdflt, 0, "Default TCP Maximum Segment Size");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, minmss, CTLFLAG_RW, &tcp_minmss, 0, "Minimum TCP Maximum Segment Size");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, send_mssdflt, CTLFLAG_RW, &tcp_send_mssdflt, 0,
    "Start new connections with the default MSS as their ceiling");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc1323, CTLFLAG_RW, &tcp_do_rfc1323, 0,
    "Enable rfc1323 (high performance TCP) extensions");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &tcp_path_mtu_discovery, 0,
    "Enable Path MTU Discovery");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, icmp_may_rst, CTLFLAG_RW, &tcp_icmp_may_rst, 0,
    "Certain ICMP unreachable messages may abort connections in SYN_SENT");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, isn_reseed_interval, CTLFLAG_RW, &isn_reseed_interval, 0,
    "Seconds between reseeding of ISN secret");
// Read-only, since the hash tables are sized once, in tcp_init.
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcbhashsize, CTLFLAG_RD, &tcbhashsize, 0, "Size of TCP control-block hashtable");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, minmssoverload, CTLFLAG_RW, &tcp_minmssoverload, 0,
    "Number of TCP Segments per Second allowed to be under the MINMSS Size");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rttdflt, CTLFLAG_RW, &tcp_rttdflt, 0, "Default maximum TCP Round Trip Time");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, do_tcpdrain, CTLFLAG_RW, &tcp_do_tcpdrain, 0,
    "Enable tcp_drain routine for extra help when low on mbufs");
SYSCTL_UINT(_net_inet_tcp, OID_AUTO, pcbcount, CTLFLAG_RD, &tcbinfo.ipi_count, 0, "Number of active PCBs");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, source_quench, CTLFLAG_RW, &tcp_source_quench, 0,
    "Obsolete: source quench is always ignored");
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, inflight, CTLFLAG_RW, nullptr, "TCP inflight data limiting");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, enable, CTLFLAG_RW, &inflight_enable, 0,
    "Enable automatic TCP inflight data limiting");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, debug, CTLFLAG_RW, &inflight_debug, 0, "Debug TCP inflight calculations");
// Set and shown in milliseconds but stored in ticks, the unit tcp_xmit_bandwidth_limit compares
// with.
SYSCTL_PROC(_net_inet_tcp_inflight, OID_AUTO, rttthresh, CTLTYPE_INT | CTLFLAG_RW, &inflight_rttthresh, 0,
    sysctl_msec_to_ticks, "I", "RTT threshold below which inflight will deactivate itself");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, min, CTLFLAG_RW, &inflight_min, 0, "Lower-bound for TCP inflight window");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, max, CTLFLAG_RW, &inflight_max, 0, "Upper-bound for TCP inflight window");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, stab, CTLFLAG_RW, &inflight_stab, 0,
    "Inflight Algorithm Stabilization 20 = 2 packets");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, getcred, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, tcp_getcred, "S,xucred",
    "Get the xucred of a TCP connection");
// Left out of walks: a read is refused.
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, drop, CTLTYPE_OPAQUE | CTLFLAG_WR | CTLFLAG_SKIP, nullptr, 0, sysctl_drop, "",
    "Drop TCP connection");
