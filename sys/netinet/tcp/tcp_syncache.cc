// The SYN cache: a SYN to a listening socket makes a small record, not a
// socket, and is answered with a SYN+ACK resent on a timer; the socket
// comes only with the handshake's last ACK. With cookies on, the SYN+ACK's
// sequence number carries what the record held, so a handshake completes
// even after its record was pushed out by a flood.
#include "sys/netinet/tcp/tcp_syncache.h"

#include "sys/net/route/route.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/tcp6_var.h"
#include "sys/sys/domain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"

// Everything here turns on one record per half-open connection, linked on three lists at once: its
// hash bucket, the timer queue for its retry count, and its listener's own list. syncache_add
// makes the record and sends the first SYN+ACK, syncache_timer sends the later ones, and
// syncache_expand turns the record, or one rebuilt from a cookie, into a socket. Resets, bad ACKs,
// unreachable errors and a closing listener end records early. Each removal of a linked record
// goes through syncache_drop, which takes it off all three lists; syncache_init has to run before
// the rest.
MALLOC_DEFINE(M_SYNCACHE, "syncache", "TCP syncache");

// Starts at 0, so SYN+ACKs carry random sequence numbers and an ACK without a record is refused
// until this is set.
int tcp_syncookies;

namespace {

// SYNCACHE_MAXREXMTS also sizes the timer arrays: 3 means slots 0 to 3, the last holding entries
// that have had their final resend.
constexpr int SYNCACHE_HASHSIZE = 512, SYNCACHE_BUCKETLIMIT = 30, SYNCACHE_CACHELIMIT = 15360, SYNCACHE_MAXREXMTS = 3;
constexpr int SYNCOOKIE_LIFETIME = 16;        // seconds
// MSS values a cookie can carry in its two bits. Index 0 means that the peer's MSS was missing or
// below 536, and is handed on as 0, as for a SYN without the option.
const uint16_t tcp_msstab[4] = { 0, 536, 1460, 8960 };

// Entries are appended at last, so first is the oldest in the bucket and the one dropped on
// overflow.
struct syncache_head {
	struct syncache *first, *last;
	uint32_t count;
};

struct tcp_syncache_t {
	struct syncache_head *hashbase;
	uma_zone_t zone;
	int hashsize;
	uint32_t hashmask;
	int bucket_limit;
	int cache_count;
	int cache_limit;
	int rexmt_limit;
	uint32_t hash_secret;
	// One queue per retry count. All entries of a queue wait equally long and join at the tail, so
	// the head is due first and one callout per queue is enough.
	struct syncache *timerq[SYNCACHE_MAXREXMTS + 1];
	// Each points at the link a new entry is to be stored in: the queue head when empty, otherwise
	// the last entry's sc_timerq_next.
	struct syncache **timerq_tail[SYNCACHE_MAXREXMTS + 1];
	struct callout tt_timerq[SYNCACHE_MAXREXMTS + 1];
} tcp_syncache;

// The 32 slots are used in turn, each for half a second, so a full round takes 16 seconds. A
// slot's words are replaced when a SYN finds its expire time passed.
struct cookie_secret {
	uint32_t words[4];
	uint32_t expire;
} tcp_secret[32];

uint32_t now_ticks(void) { return (uint32_t)ticks; }

// The signed difference keeps the test right when the tick counter wraps: t = 0xfffffff0 and now =
// 0x10 give 32, so passed. It holds for spans below 2^31 ticks.
bool tick_passed(uint32_t t) { return (int32_t)(now_ticks() - t) >= 0; }

// The secret, drawn at boot, keeps bucket positions from being computed out of addresses and ports
// alone. The routing table is left out of the hash, since a lookup with inc_rtbl 0xffff must land
// in the same bucket whatever table the entry has.
struct syncache_head *bucket_of(const struct sc_conninfo *inc)
{
	uint32_t fa, h;
	memcpy(&fa, inc->inc_faddr + 12, 4);
	if (inc->inc_isipv6) {
		uint32_t first;
		memcpy(&first, inc->inc_faddr, 4);
		h = tcp_syncache.hash_secret ^ first ^ fa ^ inc->inc_fport ^ inc->inc_lport;
	} else {
		h = tcp_syncache.hash_secret ^ fa ^ (fa >> 16) ^ inc->inc_fport ^ inc->inc_lport;
	}
	return &tcp_syncache.hashbase[h & tcp_syncache.hashmask];
}

bool same(const struct syncache *sc, const struct sc_conninfo *inc)
{
	// An inc_rtbl of 0xffff on the side being looked up matches an entry of any table; 0xffff
	// stored in the entry has no such effect.
	const struct sc_conninfo *a = &sc->sc_inc;
	// IPv4 identities keep twelve zero bytes before the address.
	return a->inc_isipv6 == inc->inc_isipv6 && (inc->inc_rtbl == 0xffff || a->inc_rtbl == inc->inc_rtbl) &&
	    a->inc_fport == inc->inc_fport && a->inc_lport == inc->inc_lport &&
	    memcmp(a->inc_faddr, inc->inc_faddr, 16) == 0 && memcmp(a->inc_laddr, inc->inc_laddr, 16) == 0;
}

void timer_arm(int slot);

void timerq_append(struct syncache *sc, int slot)
{
	// The slot is kept in the entry because timerq_remove needs it to find the right tail pointer
	// and callout.
	sc->sc_rxtslot = (uint16_t)slot;
	sc->sc_rxttime = now_ticks() + (uint32_t)(3 * hz * tcp_backoff[slot]);
	sc->sc_timerq_next = nullptr;
	sc->sc_timerq_prev = tcp_syncache.timerq_tail[slot];
	*tcp_syncache.timerq_tail[slot] = sc;
	// The callout is checked after linking, as timer_arm reads the due time from the queue's head.
	// If it is already running, it was set for an earlier entry and needs no change.
	tcp_syncache.timerq_tail[slot] = &sc->sc_timerq_next;
	if (!callout_active(&tcp_syncache.tt_timerq[slot]))
		timer_arm(slot);
}

// Leaves sc_rxtslot as it was, so a caller can put the entry back on the same queue or the next
// one.
void timerq_remove(struct syncache *sc)
{
	int slot = sc->sc_rxtslot;
	if (sc->sc_timerq_next != nullptr)
		sc->sc_timerq_next->sc_timerq_prev = sc->sc_timerq_prev;
	else
		tcp_syncache.timerq_tail[slot] = sc->sc_timerq_prev;
	*sc->sc_timerq_prev = sc->sc_timerq_next;
	if (tcp_syncache.timerq[slot] == nullptr)
		callout_stop(&tcp_syncache.tt_timerq[slot]);
}

// Releases an entry that is on no list, with the options and the signature reference it still
// owns. Whoever takes one of these over must set the field to null first, as syncache_expand does.
void syncache_free(struct syncache *sc)
{
	if (sc->sc_ipopts != nullptr)
		m_freem(sc->sc_ipopts);
	if (sc->sc_sa != nullptr)
		tcp_sigsa_free(sc->sc_sa);
	uma_zfree(tcp_syncache.zone, sc);
}

// Unlinks a fully inserted entry from its bucket, timer queue and listener, then frees it. An
// entry still being set up must go to syncache_free instead, as its links are not valid yet. A
// null sch has the bucket worked out from the entry.
void syncache_drop(struct syncache *sc, struct syncache_head *sch)
{
	if (sch == nullptr)
		sch = bucket_of(&sc->sc_inc);
	// The prev fields point at the link that leads here, not at an entry. When the last entry
	// goes, the new last is found by stepping back from that link to the entry containing it, or
	// is null if the link is the list head itself.
	if (sc->sc_hash_next != nullptr)
		sc->sc_hash_next->sc_hash_prev = sc->sc_hash_prev;
	else
		sch->last = sc->sc_hash_prev == &sch->first ? nullptr :
		    reinterpret_cast<struct syncache *>(reinterpret_cast<char *>(sc->sc_hash_prev) -
			offsetof(struct syncache, sc_hash_next));
	*sc->sc_hash_prev = sc->sc_hash_next;
	sch->count--;
	tcp_syncache.cache_count--;
	timerq_remove(sc);
	// The listener's list is kept in the same way as the bucket, with t_synq and t_synq_last as
	// its ends.
	if (sc->sc_tplink_next != nullptr)
		sc->sc_tplink_next->sc_tplink_prev = sc->sc_tplink_prev;
	else
		sc->sc_tp->t_synq_last = sc->sc_tplink_prev == &sc->sc_tp->t_synq ? nullptr :
		    reinterpret_cast<struct syncache *>(reinterpret_cast<char *>(sc->sc_tplink_prev) -
			offsetof(struct syncache, sc_tplink_next));
	*sc->sc_tplink_prev = sc->sc_tplink_next;
	syncache_free(sc);
}

// Sets *schp on a miss too, as syncache_add needs the bucket for its insertion.
struct syncache *syncache_lookup(const struct sc_conninfo *inc, struct syncache_head **schp)
{
	struct syncache_head *sch = bucket_of(inc);
	*schp = sch;
	for (struct syncache *sc = sch->first; sc != nullptr; sc = sc->sc_hash_next)
		if (same(sc, inc))
			return sc;
	return nullptr;
}

// Makes room by dropping the first entry of the highest non-empty timer
// queue; false when there is none.
bool drop_oldest(void)
{
	// The highest slot comes first: those entries have had the most SYN+ACKs without an answer and
	// are the least likely to complete.
	for (int slot = SYNCACHE_MAXREXMTS; slot >= 0; slot--) {
		struct syncache *sc = tcp_syncache.timerq[slot];
		if (sc != nullptr) {
			// On a listener, ts_recent holds the time an entry was last pushed out.
			// syncache_expand reads it to decide whether cookies count at the moment, so it is set
			// before the entry and its sc_tp are gone.
			sc->sc_tp->ts_recent = now_ticks();
			syncache_drop(sc, nullptr);
			return true;
		}
	}
	return false;
}

// The cookie's MD5 over the addresses, a secret slot and the ports.
uint32_t cookie_hash(const struct sc_conninfo *inc, int slot, uint32_t *second = nullptr)
{
	// IPv6: both addresses first, then the block with its IPv4 words 0.
	uint8_t blk[128] = {};
	size_t n = 0;
	if (inc->inc_isipv6) {
		memcpy(blk, inc->inc_laddr, 16);
		memcpy(blk + 16, inc->inc_faddr, 16);
		n = 32 + 8;
	} else {
		memcpy(blk, inc->inc_laddr + 12, 4);
		memcpy(blk + 4, inc->inc_faddr + 12, 4);
		n = 8;
	}
	// The secret goes between addresses and ports, which makes the hashed data 8 + 20 = 28 bytes
	// for IPv4 and 40 + 20 = 60 for IPv6.
	memcpy(blk + n, tcp_secret[slot].words, 16);
	memcpy(blk + n + 16, &inc->inc_lport, 2);
	memcpy(blk + n + 18, &inc->inc_fport, 2);
	n += 20;
	// MD5 padding is done by hand: a 0x80 byte, zeros, and the length in bits in the last eight
	// bytes. 28 bytes need 37 with padding and fit one 64-byte block; 60 need 69 and take two,
	// with a recorded length of 480 bits.
	blk[n] = 0x80;
	size_t total = n + 9 <= 64 ? 64 : 128;
	le64enc(blk + total - 8, (uint64_t)n * 8);
	uint32_t s[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
	for (size_t o = 0; o < total; o += 64)
		tcp_md5_block(s, blk + o);
	// The second word gives the IPv6 flow label. Being derived, it comes out the same when the
	// cookie returns, so the connection keeps the label its SYN+ACK had.
	if (second != nullptr)
		*second = s[1];
	return s[0];
}

uint8_t inc_af(const struct sc_conninfo *inc) { return inc->inc_isipv6 ? AF_INET6_FAMILY : AF_INET; }

// Clamped to what the 16-bit window field holds; the window of a SYN+ACK is not scaled.
uint32_t rcv_window(struct socket *so)
{
	long w = tcp_rcv_space(so);
	return (uint32_t)(w > 65535 ? 65535 : w);
}

// Names the routing table that keys the signature and MSS lookups. A pinned interface unit takes
// part if the listener has one, so t_ifl_index must be up to date before the call.
const char *table_name(struct inpcb *linp, uint8_t af)
{
	struct tcpcb *ltp = intotcpcb(linp);
	uint32_t ifl = ltp->t_ifl_pin && ltp->t_ifl_index ? ltp->t_ifl_index : null_ifl_idx;
	struct rtb *rtb = in_rtb_lookup(af, linp, ifl, 0, 0);
	return rtb != nullptr ? rtb->rtb_name : "default";
}

// Builds and sends a SYN+ACK from the entry alone, so the first send, a repeated SYN and the timer
// share it. The mbuf m, if given, is freed on each path, and the caller must not touch it or
// headers within it afterwards. It borrows fields of the listener's pcb while it works, so that
// pcb must be locked.
int syncache_respond(struct syncache *sc, struct mbuf *m)
{
	struct tcpcb *ltp = sc->sc_tp;
	struct inpcb *linp = ltp->t_inpcb;
	struct keychain_elem *elem = nullptr;
	int siglen = 0;
	if (sc->sc_sa != nullptr) {
		// The MD5 option goes in bare, 18 bytes: with window scale,
		// timestamps and SACK permitted it just fits.
		siglen = sc->sc_sa->kind == SADB_KIND_KEYCHAIN ? tcp_sigopt_len(sc->sc_sa) : TCPOLEN_SIGNATURE;
		if (sc->sc_sa->kind == SADB_KIND_KEYCHAIN) {
			uint8_t probe[40];
			int off;
			// A trial run into scratch space finds out whether the keychain has a usable key now,
			// before a packet is built. Without one the SYN+ACK is not sent at all.
			if (tcp_sigopt_write(sc->sc_sa, probe, &off, &elem) < 0) {
				tcpstat.c[TCPS_NOKEY]++;
				if (m != nullptr)
					m_freem(m);
				return EAUTH;
			}
		}
	}
	int optlen = 0;
	if (!(sc->sc_flags & SCF_NOOPT)) {
		// With everything on and an MD5 signature this is 4 + 4 + 12 + 2 + 18 = 40 bytes, the most
		// a TCP header can hold.
		optlen = 4 + ((sc->sc_flags & SCF_WINSCALE) ? 4 : 0) + ((sc->sc_flags & SCF_TIMESTAMP) ? 12 : 0) +
		    ((sc->sc_flags & SCF_SACK) ? 2 : 0) + siglen;
		// A long authentication code leaves no room for SACK permitted:
		// the connection goes without SACK rather than unsigned.
		if (optlen > TCP_MAXOLEN && (sc->sc_flags & SCF_SACK)) {
			// Cleared in the entry, not just for this packet, so that syncache_expand later makes
			// the connection without SACK too.
			sc->sc_flags &= (uint8_t)~SCF_SACK;
			optlen -= 2;
		}
		// The header length counts 32-bit words: 22 bytes of options become 24. The spare bytes
		// stay zero from the memset below, which reads as end of options.
		optlen = (optlen + 3) & ~3;
		if (optlen > TCP_MAXOLEN)
			optlen = TCP_MAXOLEN;
	}
	if (m != nullptr)
		m_freem(m);
	m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	// Leaves room in front for the link header, so that it can be added without another mbuf.
	m->m_data += max_linkhdr;
	bool is6 = sc->sc_inc.inc_isipv6;
	int iphlen = is6 ? (int)sizeof(struct ip6_hdr) : (int)sizeof(struct ip);
	int tlen = iphlen + (int)sizeof(struct tcphdr) + optlen;
	m->m_len = m->m_pkthdr.len = tlen;
	m->m_pkthdr.rcvidx = 0;
	uint8_t *nh = mtod(m, uint8_t *);
	memset(nh, 0, (size_t)tlen);
	struct ip *ip = nullptr;
	if (is6) {
		auto *ip6 = reinterpret_cast<struct ip6_hdr *>(nh);
		// The traffic class comes from the listener's flow word and the label from the entry, so
		// the two are masked apart before being joined.
		uint32_t tclass = be32toh_k(linp->inp_flow) & 0x0ff00000u;
		be32enc(ip6->ip6_vfc, 0x60000000u | tclass | (be32toh_k(sc->sc_flowlabel) & IPV6_FLOWLABEL_MASK));
		be16enc(ip6->ip6_plen, (uint16_t)(tlen - iphlen));
		ip6->ip6_nxt = IPPROTO_TCP;
		memcpy(ip6->ip6_src.s6_addr, sc->sc_inc.inc_laddr, 16);
		memcpy(ip6->ip6_dst.s6_addr, sc->sc_inc.inc_faddr, 16);
	} else {
		ip = reinterpret_cast<struct ip *>(nh);
		ip->ip_vhl = (IPVERSION << 4) | (sizeof(struct ip) >> 2);
		be16enc(&ip->ip_len, (uint16_t)tlen);
		// After an unreachable error the DF bit is left off, so resends can be fragmented on a
		// path that takes only smaller packets.
		if (tcp_path_mtu_discovery && !(sc->sc_flags & SCF_UNREACH))
			be16enc(&ip->ip_off, IP_DF);
		ip->ip_ttl = linp->inp_ip_ttl != 0 ? linp->inp_ip_ttl : (uint8_t)ip_defttl;
		ip->ip_tos = linp->inp_ip_tos;
		ip->ip_p = IPPROTO_TCP;
		memcpy(&ip->ip_src, sc->sc_inc.inc_laddr + 12, 4);
		memcpy(&ip->ip_dst, sc->sc_inc.inc_faddr + 12, 4);
	}
	auto *th = reinterpret_cast<struct tcphdr *>(nh + iphlen);
	th->th_sport = sc->sc_inc.inc_lport;
	th->th_dport = sc->sc_inc.inc_fport;
	be32enc(&th->th_seq, sc->sc_iss);
	be32enc(&th->th_ack, sc->sc_irs + 1);
	th_set_off(th, (int)sizeof(struct tcphdr) + optlen);
	th->th_flags = TH_SYN | TH_ACK;
	be16enc(&th->th_win, sc->sc_wnd);
	// The entry's own unit: the listener's follows the latest SYN, and a
	// retransmission may answer an earlier one.
	const uint32_t pinned = sc->sc_ifl_pin ? sc->sc_ifl_index : 0;
	struct rtb *rtb = in_rtb_lookup(inc_af(&sc->sc_inc), linp, pinned, 0, 0);
	int sigoff = -1;
	if (optlen > 0) {
		// The MSS this end offers: the path's, under any per-table value.
		// The listener's own cached route is of no use to a peer of the
		// other family.
		bool borrowed = false;
		if (linp->inp_rt == nullptr && is6) {
			// A link-local peer is reached on the pinned unit's link
			// only: the route is looked up in that scope.
			const auto *h6 = reinterpret_cast<const struct ip6_hdr *>(nh);
			const uint8_t *fa = h6->ip6_dst.s6_addr;
			const bool ll = fa[0] == 0xfe && (fa[1] & 0xc0) == 0x80;
			linp->inp_rt = ip6_rtlookup(ll ? IP6_MATCH_IF_BCAST : IP6_MATCH_FWD, h6, ll ? pinned : 0, rtb);
			borrowed = true;
		} else if (linp->inp_rt == nullptr) {
			// A plain lookup: a clone route per SYN would let a flood
			// of made-up sources fill the clone table.
			linp->inp_rt = ip_rtlookup(IP_MATCH_FWD, ip, 0, 1, rtb);
			borrowed = true;
		}
		// The route decides the family of the headers subtracted.
		uint8_t vflag = linp->inp_vflag;
		// tcp_route_mss works on the pcb, so the listener is made to look like one of the peer's
		// family for this call. Both inp_vflag and a borrowed inp_rt must be put back, or the
		// listener would keep a route meant for one peer.
		linp->inp_vflag = (uint8_t)(is6 ? (vflag | INP_IPV6) : (vflag & ~INP_IPV6));
		int mss = tcp_route_mss(linp);
		linp->inp_vflag = vflag;
		(void)ltp;
		if (borrowed)
			linp->inp_rt = nullptr;
		// The per-table value can only lower the MSS. 0 and 0xffff are not taken as sizes.
		if (sc->sc_table_mss >= 1 && sc->sc_table_mss <= 0xfffe && sc->sc_table_mss <= mss)
			mss = sc->sc_table_mss;
		uint8_t *o = reinterpret_cast<uint8_t *>(th + 1);
		int n = 0;
		o[n++] = TCPOPT_MAXSEG;
		o[n++] = TCPOLEN_MAXSEG;
		be16enc(o + n, (uint16_t)mss);
		n += 2;
		if (sc->sc_flags & SCF_WINSCALE) {
			o[n++] = TCPOPT_NOP;
			o[n++] = TCPOPT_WINDOW;
			o[n++] = TCPOLEN_WINDOW;
			// sc_wscale packs two shifts: this end's in the high four bits, the peer's in the low
			// four. Only this end's is sent.
			o[n++] = (uint8_t)(sc->sc_wscale >> 4);
		}
		if (sc->sc_flags & SCF_TIMESTAMP) {
			o[n++] = TCPOPT_NOP;
			o[n++] = TCPOPT_NOP;
			o[n++] = TCPOPT_TIMESTAMP;
			o[n++] = TCPOLEN_TIMESTAMP;
			be32enc(o + n, now_ticks());
			be32enc(o + n + 4, sc->sc_tsrecent);
			n += 8;
		}
		if (sc->sc_flags & SCF_SACK) {
			o[n++] = TCPOPT_SACK_PERMITTED;
			o[n++] = TCPOLEN_SACK_PERMITTED;
		}
		// The signature comes last, as its place depends on which options were written before it.
		if (sc->sc_sa != nullptr && n + siglen <= optlen) {
			int off;
			if (sc->sc_sa->kind == SADB_KIND_KEYCHAIN) {
				n += tcp_sigopt_write(sc->sc_sa, o + n, &off, &elem);
			} else {
				o[n] = TCPOPT_SIGNATURE;
				o[n + 1] = TCPOLEN_SIGNATURE;
				off = 2;
				n += TCPOLEN_SIGNATURE;
			}
			// Offset of the digest bytes from the start of the packet. n already counts the
			// signature option, hence the subtraction to get back to its start.
			sigoff = iphlen + (int)sizeof(struct tcphdr) + (n - siglen) + off;
		}
	}
	int tcplen = (int)sizeof(struct tcphdr) + optlen;
	// Runs once all header fields and options are in place, and before th_sum is filled in, as the
	// digest is taken with a zero checksum.
	if (sigoff >= 0 && tcp_compute_digest(m, nh, th, (uint16_t)tcplen, (uint16_t)tlen, mtod(m, uint8_t *) + sigoff,
			       sc->sc_sa, elem) != 0) {
		m_freem(m);
		return ENOBUFS;
	}
	// Lent to the listener's pcb for this one packet. Each way out from here sets it back to 0, so
	// the value does not leak into the next peer's packet.
	linp->inp_dscp = sc->sc_inc.inc_dscp;
	// The SYN-ACK leaves through the listener's bindings.
	if (!ipsec_set_so_in_mbuf(m, linp->inp_socket)) {
		linp->inp_dscp = 0;
		m_freem(m);
		return ENOMEM;
	}
	int error;
	if (is6) {
		error = tcp6_send(m, linp, tcplen, rtb, 0);
	} else {
		be16enc(&th->th_sum, in_pseudo_cksum(m, (int)sizeof(struct ip), tcplen, ip->ip_src, ip->ip_dst, IPPROTO_TCP));
		error = ip_output(m, rtb, nullptr, 0, linp);
	}
	linp->inp_dscp = 0;
	return error;
}

void syncache_timer(void *arg)
{
	int slot = (int)(intptr_t)arg;
	INP_INFO_WLOCK(&tcbinfo);
	struct callout *c = &tcp_syncache.tt_timerq[slot];
	// The handler may have waited for the lock while another thread stopped or restarted the
	// callout. Pending means a later run will come; not active means it was stopped. Either way
	// this run has nothing to do.
	if (callout_pending(c) || !callout_active(c)) {
		INP_INFO_WUNLOCK(&tcbinfo);
		return;
	}
	// Marked idle first: if the queue ends up empty, the next timerq_append to this slot sees that
	// and arms the callout again.
	callout_deactivate(c);
	struct syncache *sc;
	while ((sc = tcp_syncache.timerq[slot]) != nullptr && tick_passed(sc->sc_rxttime)) {
		struct inpcb *linp = sc->sc_tp->t_inpcb;
		// The check on the last slot keeps slot + 1 below within the arrays. With rexmt_limit 1,
		// an entry is resent once from slot 0 and dropped when slot 1 runs out. A changed
		// generation count means the pcb is no longer the listener that took the SYN.
		if (slot == SYNCACHE_MAXREXMTS || slot >= tcp_syncache.rexmt_limit || linp == nullptr ||
		    linp->inp_gencnt != sc->sc_inp_gencnt) {
			syncache_drop(sc, nullptr);
			tcpstat.c[TCPS_SC_STALE]++;
			continue;
		}
		// Needed because syncache_respond changes the listener's route, flags and DSCP for a
		// moment.
		INP_WLOCK(linp);
		(void)syncache_respond(sc, nullptr);
		INP_WUNLOCK(linp);
		tcpstat.c[TCPS_SC_RETRANSMITTED]++;
		// The entry moves on even if the send failed, so a lasting error still uses up its retries
		// and the loop comes to an end.
		timerq_remove(sc);
		timerq_append(sc, slot + 1);
	}
	if (tcp_syncache.timerq[slot] != nullptr) {
		int32_t d = (int32_t)(tcp_syncache.timerq[slot]->sc_rxttime - now_ticks());
		// A delay of at least one tick, for a head that came due since the loop looked at it.
		callout_reset(c, d > 0 ? d : 1, syncache_timer, (void *)(intptr_t)slot);
	}
	INP_INFO_WUNLOCK(&tcbinfo);
}

void timer_arm(int slot)
{
	struct syncache *sc = tcp_syncache.timerq[slot];
	int32_t d = sc != nullptr ? (int32_t)(sc->sc_rxttime - now_ticks()) : 1;
	callout_reset(&tcp_syncache.tt_timerq[slot], d > 0 ? d : 1, syncache_timer, (void *)(intptr_t)slot);
}

} // namespace

void syncache_init(void)
{
	tcp_syncache.hashsize = SYNCACHE_HASHSIZE;
	tcp_syncache.bucket_limit = SYNCACHE_BUCKETLIMIT;
	tcp_syncache.cache_limit = SYNCACHE_CACHELIMIT;
	tcp_syncache.rexmt_limit = SYNCACHE_MAXREXMTS;
	tcp_syncache.hash_secret = arc4random();
	TUNABLE_INT_FETCH("net.inet.tcp.syncache.hashsize", &tcp_syncache.hashsize);
	TUNABLE_INT_FETCH("net.inet.tcp.syncache.bucketlimit", &tcp_syncache.bucket_limit);
	TUNABLE_INT_FETCH("net.inet.tcp.syncache.cachelimit", &tcp_syncache.cache_limit);
	// bucket_of masks instead of dividing, which reaches all buckets only with a power of two: 512
	// & 511 is 0 and passes, 500 & 499 is not.
	if (tcp_syncache.hashsize <= 0 || (tcp_syncache.hashsize & (tcp_syncache.hashsize - 1)) != 0) {
		printf("WARNING: syncache hash size is not a power of 2.\n");
		tcp_syncache.hashsize = SYNCACHE_HASHSIZE;
	}
	tcp_syncache.hashmask = (uint32_t)tcp_syncache.hashsize - 1;
	tcp_syncache.hashbase = static_cast<struct syncache_head *>(
	    malloc(sizeof(struct syncache_head) * (size_t)tcp_syncache.hashsize, M_SYNCACHE, M_WAITOK | M_ZERO));
	for (int i = 0; i <= SYNCACHE_MAXREXMTS; i++) {
		tcp_syncache.timerq[i] = nullptr;
		// An empty queue's tail points at its own head; without this the first timerq_append would
		// write through null.
		tcp_syncache.timerq_tail[i] = &tcp_syncache.timerq[i];
		callout_init(&tcp_syncache.tt_timerq[i], CALLOUT_MPSAFE);
	}
	tcp_syncache.zone = uma_zcreate("syncache", sizeof(struct syncache), nullptr, nullptr, nullptr, nullptr,
	    UMA_ALIGN_PTR, 0x20);
	uma_zone_set_max(tcp_syncache.zone, tcp_syncache.cache_limit);
	// One below the zone's maximum, because syncache_add allocates the new entry before it checks
	// the limit. With 15360, the zone can still supply number 15360 while 15359 are linked, and
	// the oldest is then dropped to bring the count back to 15359.
	tcp_syncache.cache_limit -= 1;
}

// Returns 1 when the SYN has been dealt with: m is consumed and *sop is null, even if the SYN+ACK
// could not be sent. Returns 0 when the SYN is not taken, with m and *sop left to the caller.
int syncache_add(struct sc_conninfo *inc, struct tcp_rcvd_opts *to, struct tcphdr *th, struct socket **sop,
    struct mbuf *m, int hdr_len, int seg_len)
{
	struct socket *so = *sop;
	struct inpcb *linp = sotoinpcb(so);
	struct tcpcb *ltp = intotcpcb(linp);
	struct syncache_head *sch;
	struct syncache *sc = syncache_lookup(inc, &sch);
	if (sc != nullptr) {
		// The same peer sent its SYN again. It is answered from the existing entry with the same
		// sequence number, and the entry keeps its slot, so repeated SYNs restart the wait but do
		// not earn more resends.
		if (sc->sc_tp == ltp) {
			tcpstat.c[TCPS_SC_DUPSYN]++;
			if ((sc->sc_flags & SCF_TIMESTAMP) && (to->flags & TOF_TS))
				sc->sc_tsrecent = to->tsval;
			if (syncache_respond(sc, m) == 0) {
				timerq_remove(sc);
				timerq_append(sc, sc->sc_rxtslot);
				tcpstat.c[TCPS_SNDACKS]++;
				tcpstat.c[TCPS_SNDTOTAL]++;
			}
			*sop = nullptr;
			return 1;
		}
		// The entry belongs to another listener's control block, so it cannot complete here and
		// makes way for a new one.
		tcpstat.c[TCPS_SC_STALE]++;
		syncache_drop(sc, sch);
	}
	sc = static_cast<struct syncache *>(uma_zalloc(tcp_syncache.zone, M_NOWAIT | M_ZERO));
	if (sc == nullptr) {
		// Dropping may take an entry out of this same bucket. sch stays valid, since the bucket
		// array does not move.
		if (!drop_oldest())
			return 0;
		tcpstat.c[TCPS_SC_ZONEFAIL]++;
		sc = static_cast<struct syncache *>(uma_zalloc(tcp_syncache.zone, M_NOWAIT | M_ZERO));
		if (sc == nullptr)
			return 0;
	}
	sc->sc_tp = ltp;
	sc->sc_inp_gencnt = linp->inp_gencnt;
	sc->sc_inc = *inc;
	sc->sc_irs = th->th_seq;
	sc->sc_flags = 0;
	sc->sc_peer_mss = (to->flags & TOF_MSS) ? to->mss : 0;
	if (tcp_syncookies) {
		// Two slots per second: with hz 1000, tick 5300 gives 10600 / 1000 = 10, so slot 10.
		int slot = (int)((now_ticks() * 2) / (uint32_t)hz) & 31;
		if (tick_passed(tcp_secret[slot].expire)) {
			for (int i = 0; i < 4; i++)
				tcp_secret[slot].words[i] = arc4random();
			tcp_secret[slot].expire = now_ticks() + (uint32_t)(SYNCOOKIE_LIFETIME * hz);
		}
		// Rounds down to a size the peer surely accepts: an MSS of 1400 gives index 1, which comes
		// back as 536, and 1460 gives index 2.
		uint32_t mssi = sc->sc_peer_mss > 8959 ? 3 : sc->sc_peer_mss > 1459 ? 2 : sc->sc_peer_mss > 535 ? 1 : 0;
		uint32_t second = 0;
		// Bits 0 to 4 carry the slot in the clear, as the receiver needs it to pick the secret.
		// Bits 5 and 6 carry the MSS index under the hash, and the rest is hash alone. Slot 10
		// with index 2 contributes 10 | 64 = 74. XOR with the peer's sequence number lets
		// syncache_expand undo it from the ACK.
		sc->sc_iss = sc->sc_irs ^ (cookie_hash(inc, slot, &second) & ~0x1fu) ^ ((uint32_t)slot | mssi << 5);
		if (inc->inc_isipv6 && (linp->inp_flags & IN6P_AUTOFLOWLABEL))
			sc->sc_flowlabel = htobe32_k(second & IPV6_FLOWLABEL_MASK);
	} else {
		sc->sc_iss = arc4random();
		if (inc->inc_isipv6 && (linp->inp_flags & IN6P_AUTOFLOWLABEL))
			sc->sc_flowlabel = htobe32_k(ip6_randomflowlabel());
	}
	sc->sc_wnd = (uint16_t)rcv_window(so);
	if (tcp_do_rfc1323) {
		if (to->flags & TOF_TS) {
			sc->sc_tsrecent = to->tsval;
			sc->sc_flags |= SCF_TIMESTAMP;
		}
		if (to->flags & TOF_SCALE) {
			// The smallest shift that lets 16 bits cover the receive buffer. For 262144 bytes,
			// 65535 << 2 is 262140 and just too small, so the shift is 3; with a peer shift of 7
			// the packed byte is 0x37.
			uint8_t s = 0;
			while (s < TCP_MAX_WINSHIFT && (TCP_MAXWIN << s) < so->so_rcv.sb_hiwat)
				s++;
			sc->sc_wscale = (uint8_t)(s << 4 | (to->wscale & 0xf));
			sc->sc_flags |= SCF_WINSCALE;
		}
	}
	// Nothing the SYN+ACK does not offer is taken up: with no options sent
	// the connection has no SACK either.
	if (ltp->t_flags & TF_NOOPT)
		sc->sc_flags = SCF_NOOPT;
	// Must come before table_name, which reads the listener's t_ifl_index to choose the table.
	if (ltp->t_ifl_pin) {
		ltp->t_ifl_index = m->m_pkthdr.rcvidx;
		sc->sc_ifl_pin = ltp->t_ifl_pin;
		sc->sc_ifl_index = m->m_pkthdr.rcvidx;
	}
	const char *name = table_name(linp, inc_af(inc));
	void *nh = mtod(m, void *);
	// The addresses as the packet has them: 16 bytes for IPv6, 4 for IPv4.
	const uint8_t *dst = inc->inc_isipv6 ? inc->inc_laddr : inc->inc_laddr + 12;
	const uint8_t *src = inc->inc_isipv6 ? inc->inc_faddr : inc->inc_faddr + 12;
	sc->sc_sa = tcp_getkey_subr(inc->inc_isipv6, name, dst, src, linp->inp_lport, linp->inp_fport, 0);
	uint32_t sflags = sc->sc_sa == nullptr ? 0 : sc->sc_sa->kind == SADB_KIND_KEYCHAIN ? TF_AUTH : TF_SIGNATURE;
	if (!tcp_auth_ok(m, nh, th, to, (uint16_t)seg_len, (uint16_t)hdr_len, sflags, sc->sc_sa)) {
		tcpstat.c[TCPS_BADSIG]++;
		// syncache_free, not syncache_drop: the entry is on no list until the end of this
		// function.
		syncache_free(sc);
		return 0;
	}
	// 0xffff on the listener asks for a lookup by peer address; otherwise the entry keeps 0 and no
	// cap applies.
	if (ltp->t_table_mss == 0xffff)
		sc->sc_table_mss = tcpmss_get_mss_value(inc->inc_isipv6 ? 28 : 2, name, src, linp->inp_lport, in_pcb_lrid(linp));
	// A SYN+ACK without options permits nothing: such a connection must
	// not take SACK up either, nor send the peer SACK blocks.
	if ((to->flags & TOF_SACKPERM) && !(sc->sc_flags & SCF_NOOPT))
		sc->sc_flags |= SCF_SACK;
	// Sent before room is made, so that a SYN+ACK that cannot go out pushes no other entry out of
	// the cache here.
	if (syncache_respond(sc, m) != 0) {
		syncache_free(sc);
		tcpstat.c[TCPS_SC_DROPPED]++;
		*sop = nullptr;
		return 1;
	}
	// Both evictions come before the links below are read, as the entry dropped may be the
	// bucket's last or the listener's last. Each notes the time in the listener's ts_recent, which
	// opens the period in which cookies count.
	if (sch->count >= (uint32_t)tcp_syncache.bucket_limit) {
		struct syncache *old = sch->first;
		old->sc_tp->ts_recent = now_ticks();
		syncache_drop(old, sch);
		tcpstat.c[TCPS_SC_BUCKETOVERFLOW]++;
	} else if (tcp_syncache.cache_count >= tcp_syncache.cache_limit) {
		(void)drop_oldest();
		tcpstat.c[TCPS_SC_CACHEOVERFLOW]++;
	}
	timerq_append(sc, 0);
	sc->sc_hash_next = nullptr;
	if (sch->last != nullptr) {
		sc->sc_hash_prev = &sch->last->sc_hash_next;
		sch->last->sc_hash_next = sc;
	} else {
		sc->sc_hash_prev = &sch->first;
		sch->first = sc;
	}
	sch->last = sc;
	sch->count++;
	tcp_syncache.cache_count++;
	tcpstat.c[TCPS_SC_ADDED]++;
	sc->sc_tplink_next = nullptr;
	sc->sc_tplink_prev = ltp->t_synq_last != nullptr ? &ltp->t_synq_last->sc_tplink_next : &ltp->t_synq;
	*sc->sc_tplink_prev = sc;
	ltp->t_synq_last = sc;
	tcpstat.c[TCPS_SNDACKS]++;
	tcpstat.c[TCPS_SNDTOTAL]++;
	*sop = nullptr;
	return 1;
}

// A replacement has to keep to syncache_add's rules on the return value and on who owns the mbuf.
int (*tcp_syncache_add)(struct sc_conninfo *, struct tcp_rcvd_opts *, struct tcphdr *, struct socket **, struct mbuf *,
    int, int) = syncache_add;

namespace {

// The listener's binding for this connection goes with it, keyed as the
// segment that completed it was checked (the peer's address IPv4-mapped on
// an IPv6 listener).
void copy_sainfo(struct socket *lso, struct socket *so, const struct sc_conninfo *inc, struct mbuf *m)
{
	uint8_t peer[16] = {}, local[16] = {};
	if (inc->inc_isipv6) {
		memcpy(peer, inc->inc_faddr, 16);
		memcpy(local, inc->inc_laddr, 16);
	} else if (lso->so_proto->pr_domain->dom_family == AF_INET6) {
		peer[10] = peer[11] = local[10] = local[11] = 0xff;
		memcpy(peer + 12, inc->inc_faddr + 12, 4);
		memcpy(local + 12, inc->inc_laddr + 12, 4);
	} else {
		// For an IPv4 listener the address sits in the first four bytes of the key, unlike in
		// sc_conninfo, where it is in the last four.
		memcpy(peer, inc->inc_faddr + 12, 4);
		memcpy(local, inc->inc_laddr + 12, 4);
	}
	struct ipsec_sainfo_key key;
	if (ipsec_sainfo_key_of(lso, peer, local, false, m != nullptr ? m->m_pkthdr.rcvidx : 0, inc->inc_rtbl, &key))
		ipsec_copy_sainfo(lso, so, &key);
}

} // namespace

// Returns 0 if the ACK fits no entry and no cookie, with m and *sop untouched. Returns 1 with the
// new socket in *sop, m still being the caller's to process, or 1 with *sop null when the socket
// could not be made and m has been freed. In both cases that return 1, the entry is used up.
int syncache_expand(struct sc_conninfo *inc, struct tcphdr *th, struct socket **sop, struct mbuf *m)
{
	struct socket *lso = *sop;
	struct inpcb *linp = sotoinpcb(lso);
	struct tcpcb *ltp = intotcpcb(linp);
	struct syncache_head *sch;
	struct syncache *sc = syncache_lookup(inc, &sch);
	struct syncache tmp;
	bool temporary = false;
	if (sc == nullptr) {
		if (!tcp_syncookies)
			return 0;
		// Both numbers in the ACK are one above those of the handshake. Their XOR leaves the hash
		// and the small data field that syncache_add put in.
		uint32_t data = (th->th_seq - 1) ^ (th->th_ack - 1);
		int slot = (int)(data & 31);
		// Cookies count only shortly after the cache had to drop an entry.
		if (tick_passed(tcp_secret[slot].expire) ||
		    (uint32_t)(now_ticks() - ltp->ts_recent) > (uint32_t)(SYNCOOKIE_LIFETIME * hz))
			return 0;
		uint32_t second = 0;
		data ^= cookie_hash(inc, slot, &second);
		// After the hash is taken out, bits 7 to 31 must be zero: a 25-bit check. The low seven
		// bits are masked off because they hold the MSS index and the slot, the latter now mixed
		// with hash bits.
		if ((data & ~0x7fu) != 0)
			return 0;
		// What a cookie does not carry stays zero, so such a connection has no window scaling,
		// timestamps or SACK, even if the SYN offered them.
		memset(&tmp, 0, sizeof(tmp));
		sc = &tmp;
		temporary = true;
		sc->sc_inc = *inc;
		sc->sc_tp = ltp;
		sc->sc_irs = th->th_seq - 1;
		sc->sc_iss = th->th_ack - 1;
		sc->sc_wnd = (uint16_t)rcv_window(lso);
		sc->sc_peer_mss = tcp_msstab[(data >> 5) & 3];
		if (inc->inc_isipv6 && (linp->inp_flags & IN6P_AUTOFLOWLABEL))
			sc->sc_flowlabel = htobe32_k(second & IPV6_FLOWLABEL_MASK);
		tcpstat.c[TCPS_SC_RECVCOOKIE]++;
	}
	// An ACK for another number leaves the entry in place, so the right one can still complete it.
	if (th->th_ack != sc->sc_iss + 1)
		return 0;
	struct socket *so = sonewconn(lso, SS_ISCONNECTED);
	struct inpcb *inp = nullptr;
	struct tcpcb *tp = nullptr;
	if (so == nullptr) {
		tcpstat.c[TCPS_LISTENDROP]++;
		goto abort;
	}
	inp = sotoinpcb(so);
	INP_WLOCK(inp);
	tp = intotcpcb(inp);
	tp->t_ifl_pin = sc->sc_ifl_pin;
	tp->t_ifl_index = sc->sc_ifl_index;
	tcp_pcbinherit(linp, inp);
	copy_sainfo(lso, so, &sc->sc_inc, m);
	// 0xffff stands for no particular table and becomes table 0, without marking the pcb as
	// explicitly set.
	inp->inp_rtbl_idx = sc->sc_inc.inc_rtbl == 0xffff ? 0 : sc->sc_inc.inc_rtbl;
	if (inp->inp_rtbl_idx != 0)
		inp->inp_flags3 |= INP_RTBL_SET;
	inp->inp_dscp = sc->sc_inc.inc_dscp;
	// The connection is of the segment's family, whatever the listener's
	// (an IPv6 listener takes IPv4 peers as IPv4-mapped).
	if (sc->sc_inc.inc_isipv6)
		inp->inp_vflag = (uint8_t)((inp->inp_vflag & ~INP_IPV4) | INP_IPV6);
	else
		inp->inp_vflag = (uint8_t)((inp->inp_vflag & ~INP_IPV6) | INP_IPV4);
	memcpy(inp->in6p_laddr, sc->sc_inc.inc_laddr, 16);
	inp->inp_lport = sc->sc_inc.inc_lport;
	if (in_pcbinshash(inp) != 0) {
		// The pcb did not get into the hash, so it must not look as if it held this address and
		// port when it is torn down.
		memset(inp->in6p_laddr, 0, 16);
		inp->inp_lport = 0;
		goto abort_locked;
	}
	if (sc->sc_inc.inc_isipv6) {
		// The listener's IPv6 settings hold for its connections.
		inp->inp_flags |= linp->inp_flags & 0xEFFE1187u;
		inp->in6p_hops = linp->in6p_hops;
		if (linp->in6p_outputopts != nullptr && inp->in6p_outputopts == nullptr)
			inp->in6p_outputopts =
			    ip6_copypktopts(static_cast<const struct ip6_pktopts *>(linp->in6p_outputopts), M_NOWAIT);
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_len = sizeof(sin6);
		sin6.sin6_family = AF_INET6_FAMILY;
		sin6.sin6_port = sc->sc_inc.inc_fport;
		memcpy(sin6.sin6_addr.s6_addr, sc->sc_inc.inc_faddr, 16);
		// A connection it cannot make (no route to the peer any more, the
		// pair taken) is not made.
		uint8_t laddr6[16];
		// Kept so that a failed connect leaves the pcb with the address it was hashed under. The
		// IPv4 branch does the same with laddr.
		memcpy(laddr6, inp->in6p_laddr, 16);
		if (in6_pcbconnect(inp, reinterpret_cast<struct sockaddr *>(&sin6), thread0.td_ucred) != 0) {
			memcpy(inp->in6p_laddr, laddr6, 16);
			goto abort_locked;
		}
		inp->inp_flow = (inp->inp_flow & ~htobe32_k(IPV6_FLOWLABEL_MASK)) | sc->sc_flowlabel;
	} else {
		inp->inp_options = sc->sc_ipopts;
		// The options belong to the pcb now; without the null, syncache_drop would free them under
		// it.
		sc->sc_ipopts = nullptr;
		struct sockaddr_in sin = {};
		sin.sin_len = sizeof(sin);
		sin.sin_family = AF_INET;
		sin.sin_port = sc->sc_inc.inc_fport;
		memcpy(&sin.sin_addr, sc->sc_inc.inc_faddr + 12, 4);
		struct in_addr laddr = inp->inp_laddr;
		if (in_pcbconnect(inp, reinterpret_cast<struct sockaddr *>(&sin), thread0.td_ucred) != 0) {
			inp->inp_laddr = laddr;
			goto abort_locked;
		}
	}
	in_pcbgroup_update(inp);
	tp->t_state = TCPS_SYN_RECEIVED;
	tp->iss = sc->sc_iss;
	tp->irs = sc->sc_irs;
	tp->rcv_nxt = tp->irs + 1;
	tp->snd_una = tp->snd_up = tp->snd_recover = tp->t_bw_rtseq = tp->iss;
	// Our SYN is out: the ACK completing the handshake acknowledges it and
	// must not count as acknowledging unsent data.
	tp->snd_nxt = tp->snd_max = tp->iss + 1;
	tp->snd_wl1 = tp->irs;
	tp->rcv_up = tp->irs + 1;
	tp->rcv_wnd = sc->sc_wnd;
	tp->rcv_adv = tp->irs + 1 + sc->sc_wnd;
	// The scaling and timestamp requests are cleared first and set again below only if the
	// handshake agreed on them.
	tp->t_flags = (tp->t_flags & ~(TF_REQ_SCALE | TF_REQ_TSTMP)) | (ltp->t_flags & (TF_NODELAY | TF_NOPUSH | TF_PMTUD));
	if (sc->sc_flags & SCF_NOOPT)
		tp->t_flags |= TF_NOOPT;
	if (sc->sc_flags & SCF_WINSCALE) {
		tp->t_flags |= TF_REQ_SCALE | TF_RCVD_SCALE;
		tp->requested_s_scale = sc->sc_wscale & 0xf;
		tp->request_r_scale = sc->sc_wscale >> 4;
		// The handshake's last ACK already carries a scaled window.
		tp->snd_scale = tp->requested_s_scale;
		tp->rcv_scale = tp->request_r_scale;
	}
	if (sc->sc_flags & SCF_TIMESTAMP) {
		tp->t_flags |= TF_REQ_TSTMP | TF_RCVD_TSTMP;
		// Overwrites the field with the peer's timestamp: on a connection ts_recent has its usual
		// meaning, not the listener's eviction time.
		tp->ts_recent = sc->sc_tsrecent;
		tp->ts_recent_age = now_ticks();
	}
	if (sc->sc_sa != nullptr) {
		tp->t_flags |= sc->sc_sa->kind == SADB_KIND_KEYCHAIN ? TF_AUTH : TF_SIGNATURE;
		tp->t_sa = sc->sc_sa;
		// The reference moves to the connection. The failure paths all lie before this point, so
		// there the entry still owns it and frees it.
		sc->sc_sa = nullptr;
	}
	tp->t_table_mss = sc->sc_table_mss;
	if (sc->sc_flags & SCF_SACK) {
		tp->sack_enable = 1;
		tp->t_flags |= TF_SACK_PERMIT;
	} else {
		tp->sack_enable = 0;
	}
	// Has to come before the line below, which uses the segment size set here. A slot other than 0
	// means a SYN+ACK was resent, taken as loss, so the connection starts with a window of one
	// segment.
	tcp_mss(tp, sc->sc_peer_mss);
	if (sc->sc_rxtslot != 0)
		tp->snd_cwnd = tp->t_maxseg;
	// Bounds the time the connection may stay in SYN_RECEIVED.
	tcp_timer_arm(tp, TT_KEEP, tcp_keepinit);
	tcpstat.c[TCPS_ACCEPTS]++;
	tcpstat.c[TCPS_SC_COMPLETED]++;
	INP_WUNLOCK(inp);
	goto done;
abort_locked:
	INP_WUNLOCK(inp);
abort:
	if (so != nullptr) {
		// Made connected, the socket waits to be accepted: a connection
		// that failed here is taken off the queue, not handed to accept.
		ACCEPT_LOCK();
		if (so->so_head == lso && (so->so_qstate & SQ_COMP)) {
			TAILQ_REMOVE(&lso->so_comp, so, so_list);
			lso->so_qlen--;
			so->so_qstate &= ~SQ_COMP;
			so->so_head = nullptr;
		}
		ACCEPT_UNLOCK();
		// Called without the accept lock, and after the socket has lost its so_head, so that the
		// listener's queue length is not counted down for it again.
		soabort(so);
	}
	m_freem(m);
	tcpstat.c[TCPS_SC_ABORTED]++;
	so = nullptr;
done:
	// The rebuilt entry lives on the stack and was never linked, so it must not reach
	// syncache_drop.
	if (temporary) {
		if (tmp.sc_sa != nullptr)
			tcp_sigsa_free(tmp.sc_sa);
	} else {
		syncache_drop(sc, sch);
	}
	*sop = so;
	return 1;
}

// A reset counts only if its sequence number lies between the peer's SYN and the window offered.
// With sc_irs 1000 and sc_wnd 65535 that is 1000 to 66535, both included; the SEQ macros keep this
// right across wraparound.
void syncache_chkrst(struct sc_conninfo *inc, struct tcphdr *th)
{
	struct syncache_head *sch;
	struct syncache *sc = syncache_lookup(inc, &sch);
	if (sc != nullptr && SEQ_GEQ(th->th_seq, sc->sc_irs) && SEQ_LEQ(th->th_seq, sc->sc_irs + sc->sc_wnd)) {
		syncache_drop(sc, sch);
		tcpstat.c[TCPS_SC_RESET]++;
	}
}

// Ends the handshake outright: the peer's next SYN starts a new entry.
void syncache_badack(struct sc_conninfo *inc)
{
	struct syncache_head *sch;
	struct syncache *sc = syncache_lookup(inc, &sch);
	if (sc != nullptr) {
		syncache_drop(sc, sch);
		tcpstat.c[TCPS_SC_BADACK]++;
	}
}

void syncache_unreach(struct sc_conninfo *inc, struct tcphdr *th)
{
	struct syncache_head *sch;
	struct syncache *sc = syncache_lookup(inc, &sch);
	// The header is the one quoted in the error, still in network order, unlike th in the
	// functions above. Its sequence number must be that of the SYN+ACK sent, so an error that does
	// not quote it is ignored.
	if (sc == nullptr || be32dec(&th->th_seq) != sc->sc_iss)
		return;
	// One error is not enough. The first sets the flag, which also turns DF off for later resends;
	// the entry goes only when another error arrives after it has reached the last slot.
	if ((sc->sc_flags & SCF_UNREACH) && sc->sc_rxtslot >= 3) {
		syncache_drop(sc, sch);
		tcpstat.c[TCPS_SC_UNREACH]++;
		return;
	}
	sc->sc_flags |= SCF_UNREACH;
}

// Entries point at their listener through sc_tp, so they must be gone before the control block is.
// Each drop unlinks the head of t_synq, which ends the loop.
void syncache_clean_tcpcb(struct tcpcb *tp)
{
	while (tp->t_synq != nullptr) {
		syncache_drop(tp->t_synq, nullptr);
		tcpstat.c[TCPS_SC_ORPHANED]++;
	}
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, syncookies, CTLFLAG_RW, &tcp_syncookies, 0, "Use TCP SYN cookies");
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, syncache, CTLFLAG_RW, nullptr, "TCP SYN cache");
SYSCTL_INT(_net_inet_tcp_syncache, OID_AUTO, bucketlimit, CTLFLAG_RD, &tcp_syncache.bucket_limit, 0,
    "Per-bucket hash limit for syncache");
// Shows one less than the configured value, as syncache_init lowers it.
SYSCTL_INT(_net_inet_tcp_syncache, OID_AUTO, cachelimit, CTLFLAG_RD, &tcp_syncache.cache_limit, 0,
    "Overall entry limit for syncache");
SYSCTL_INT(_net_inet_tcp_syncache, OID_AUTO, count, CTLFLAG_RD, &tcp_syncache.cache_count, 0,
    "Current number of entries in syncache");
SYSCTL_INT(_net_inet_tcp_syncache, OID_AUTO, hashsize, CTLFLAG_RD, &tcp_syncache.hashsize, 0,
    "Size of TCP syncache hashtable");
// Can be changed while running and is read at each expiry. Values above 3 act like 3, because the
// last slot ends an entry in any case; 0 stops resends.
SYSCTL_INT(_net_inet_tcp_syncache, OID_AUTO, rexmtlimit, CTLFLAG_RW, &tcp_syncache.rexmt_limit, 0,
    "Limit on SYN/ACK retransmissions");
