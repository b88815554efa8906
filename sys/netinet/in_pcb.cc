// Internet protocol control blocks: allocation and freeing, binding with
// automatic port choice, connecting with source-address choice, the
// connection and local-port lookups under the routing-table rule, error
// notification, socket addresses, the port-range sysctls and the exported
// image of a block.
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_pktopts.h"

#include "machine/cpufunc.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/callout.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/jail.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/syslog.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/ucred.h"
#include "sys/sys/uio.h"
#include "sys/vm/uma.h"

MALLOC_DECLARE(M_PCB);

// The low range starts above its end, so choose_port walks it downwards, from 1023 to 600. The
// other two ranges start below their end and are walked upwards. The order of first and last alone
// decides the direction.
int ipport_lowfirstauto = 1023;
int ipport_lowlastauto = 600;
int ipport_firstauto = 49160;
int ipport_lastauto = 65535;
int ipport_hifirstauto = 49160;
int ipport_hilastauto = 65535;
int ipport_reservedhigh = 1023;
int ipport_reservedlow = 0;
int ipport_randomized = 1;
// More than this many port choices between two runs of ipport_tick turn random choice off for
// protocols other than UDP. ipport_randomtime is the number of calm ticks, one a second, before it
// comes back.
int ipport_randomcps = 10;
int ipport_randomtime = 45;
// Counts each choose_port call for a table other than udbinfo that gets past the privilege check.
// It is never reset; ipport_tick compares it with the value it kept in ipport_tcplastcount.
int ipport_tcpallocs;
int ipport_tcplastcount;
// Seconds left during which ports are handed out in sequence. Zero means random choice is allowed.
int ipport_stoprandom;

// Indexed by the PRC_ code of a control event. A zero entry means that the event carries no errno
// for the socket.
const uint8_t inetctlerrmap[PRC_NCMDS] = {
	0, 0, 0, 0, 0, EMSGSIZE, EHOSTDOWN, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNREFUSED,
	EMSGSIZE, EHOSTUNREACH, 0, 0, 0, 0, 0, 0, ENOPROTOOPT, ECONNREFUSED,
};

// choose_port compares a block's table with the address of this one to tell UDP from everything
// else.
extern struct inpcbinfo udbinfo;

namespace {

struct callout ipport_callout;
bool ipport_started;

// Pointers are exported as 32-bit numbers: a null pointer gives 0, and on a machine with wider
// pointers the low half remains. The result identifies a block to a reader and must not be turned
// back into a pointer.
uint32_t a32(const void *p) { return (uint32_t)(uintptr_t)p; }

bool is_multicast(uint32_t addr_n) { return (be32toh_k(addr_n) >> 28) == 0xe; }

uint32_t reuse_bits(const struct socket *so) { return so->so_options & (SO_REUSEADDR | SO_REUSEPORT); }

// A block whose socket is already detached counts as having no logical router, so the callers may
// read so_lrid after a true answer without checking the socket again.
bool lr_set(const struct inpcb *inp)
{
	return inp->inp_socket != nullptr && inp->inp_socket->so_lrid != LOGICAL_ROUTER_ID_UNSPEC;
}

// Takes the block off the connection hash and off its port's list. INP_INHASHLIST makes a second
// call harmless, which matters because in_pcbfree calls this again for a block that in_pcbdrop has
// already taken off.
void unhash(struct inpcb *inp)
{
	if (!(inp->inp_flags2 & INP_INHASHLIST))
		return;
	struct inpcbport *phd = inp->inp_phd;
	LIST_REMOVE(inp, inp_hash);
	LIST_REMOVE(inp, inp_portlist);
	// The port record lives as long as some block uses the port. The test has to follow the
	// removal above, or the last block would still be seen on the list and the record would never
	// be freed.
	if (phd != nullptr && LIST_FIRST(&phd->phd_pcblist) == nullptr) {
		LIST_REMOVE(phd, phd_hash);
		free(phd, M_PCB);
	}
	inp->inp_phd = nullptr;
	inp->inp_flags2 &= ~INP_INHASHLIST;
}

} // namespace

// ---------------------------------------------------------------------
// Information records and the life of a block.

void in_pcbinfo_init(struct inpcbinfo *pcbinfo, const char *name, struct inpcbhead *listhead, int hash_nelements,
    int porthash_nelements, const char *zonename, int (*zoneinit)(void *, int, int),
    void (*zonefini)(void *, int), uint32_t zoneflags, uint32_t ngroups, const char *groupname)
{
	// The list head belongs to the caller and is only pointed at from here, so it must outlive the
	// table. Both hash arrays come with a mask, which the lookups apply to pick a bucket.
	rw_init(&pcbinfo->ipi_lock, name);
	LIST_INIT(listhead);
	pcbinfo->ipi_listhead = listhead;
	pcbinfo->ipi_count = 0;
	pcbinfo->ipi_hashbase =
	    static_cast<struct inpcbhead *>(hashinit(hash_nelements, M_PCB, &pcbinfo->ipi_hashmask));
	pcbinfo->ipi_porthashbase =
	    static_cast<struct inpcbporthead *>(hashinit(porthash_nelements, M_PCB, &pcbinfo->ipi_porthashmask));
	in_pcbgroup_init(pcbinfo, hash_nelements, ngroups, groupname);
	pcbinfo->ipi_zone = uma_zcreate(zonename, sizeof(struct inpcb), nullptr, nullptr, zoneinit, zonefini,
	    UMA_ALIGN_PTR, zoneflags);
	// The zone holds at most maxsockets blocks. Past that the non-sleeping allocation in
	// in_pcballoc fails and the caller gets ENOBUFS.
	uma_zone_set_max(pcbinfo->ipi_zone, maxsockets);
}

// Frees the bucket arrays and the zone without walking the blocks, so the table must be empty and
// unreachable before this is called.
void in_pcbinfo_destroy(struct inpcbinfo *pcbinfo)
{
	free(pcbinfo->ipi_hashbase, M_PCB);
	free(pcbinfo->ipi_porthashbase, M_PCB);
	in_pcbgroup_destroy(pcbinfo);
	uma_zdestroy(pcbinfo->ipi_zone);
	rw_destroy(&pcbinfo->ipi_lock);
}

// The caller holds the table's write lock, since the list, the count and the generation change
// here. On success the new block comes back write-locked and the caller has to unlock it, as
// in_pcb_attach does; on ENOBUFS nothing is locked or linked.
int in_pcballoc(struct socket *so, struct inpcbinfo *pcbinfo)
{
	auto *inp = static_cast<struct inpcb *>(uma_zalloc(pcbinfo->ipi_zone, M_NOWAIT));
	if (inp == nullptr)
		return ENOBUFS;
	// The clearing stops at inp_gencnt. The fields from there on keep what the zone item held, so
	// a new field that must start at zero belongs in front of it.
	memset(inp, 0, __builtin_offsetof(struct inpcb, inp_gencnt));
	inp->inp_pcbinfo = pcbinfo;
	inp->inp_socket = so;
	inp->inp_ip_ttl = (uint8_t)ip_defttl;
	inp->inp_ip_mttl = 1;
	inp->inp_ip_tos = 0;
	if (so->so_proto != nullptr && so->so_proto->pr_domain != nullptr && so->so_proto->pr_domain->dom_family == 28) {
		inp->inp_vflag |= INP_IPV6PROTO;
		if (ip6_v6only)
			inp->inp_flags |= IN6P_IPV6_V6ONLY;
	}
	LIST_INSERT_HEAD(pcbinfo->ipi_listhead, inp, inp_list);
	pcbinfo->ipi_count++;
	so->so_pcb = inp;
	INP_WLOCK(inp);
	// Each new block gets a higher number than all before it in this table. in_pcblist_export
	// relies on that to leave out blocks made after its snapshot.
	inp->inp_gencnt = ++pcbinfo->ipi_gencnt;
	// This first reference stands for the block's life in the table and is the one in_pcbfree
	// drops.
	inp->inp_refcount = 1;
	if (ip6_auto_flowlabel)
		inp->inp_flags |= IN6P_AUTOFLOWLABEL;
	return 0;
}

// Buffer space is reserved before the table lock is taken, so a refusal there returns without a
// block having been made. After success the socket has an IPv4 block that is neither bound nor
// locked.
int in_pcb_attach(struct socket *so, struct inpcbinfo *pcbinfo, u_long sendspace, u_long recvspace, uint8_t proto)
{
	int error = soreserve(so, (uint32_t)sendspace, (uint32_t)recvspace);
	if (error != 0)
		return error;
	INP_INFO_WLOCK(pcbinfo);
	error = in_pcballoc(so, pcbinfo);
	if (error == 0) {
		struct inpcb *inp = sotoinpcb(so);
		inp->inp_vflag |= INP_IPV4;
		inp->inp_ip_p = proto;
		inp->inp_ip_ttl = (uint8_t)ip_defttl;
		INP_WUNLOCK(inp);
	}
	INP_INFO_WUNLOCK(pcbinfo);
	return error;
}

// Called with both the table and the block write-locked, and returns with neither held. The table
// pointer is read first because in_pcbfree may give the block's memory back, after which inp must
// not be touched.
void in_pcb_detach_free(struct inpcb *inp)
{
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	in_pcbdetach(inp);
	in_pcbfree(inp);
	INP_INFO_WUNLOCK(pcbinfo);
}

int in_pcb_shutdown(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_WLOCK(inp);
	socantsendmore(so);
	INP_WUNLOCK(inp);
	return 0;
}

// The count is guarded by holding off interrupts and not by the block's lock, so in_pcblist_export
// can take references while it holds nothing but the table's read lock.
void in_pcbref(struct inpcb *inp)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	inp->inp_refcount++;
	restore_interrupts(s);
}

// The caller holds the block's write lock. A result of 1 means the last reference went: the lock
// is released and the memory returned, so the pointer is dead. A result of 0 leaves the block
// valid and still locked.
int in_pcbrele(struct inpcb *inp)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	// The value before the decrement decides. With 2 references before, one holder remains and 0
	// is returned; with 1 before, this caller was the last.
	int32_t before = inp->inp_refcount--;
	restore_interrupts(s);
	if (before != 1)
		return 0;
	INP_WUNLOCK(inp);
	uma_zfree(inp->inp_pcbinfo->ipi_zone, inp);
	return 1;
}

// Cuts the links between socket and block in both directions, but leaves the block in the table.
// Lookups can still find it until in_pcbfree, which is why users of a block test inp_socket for
// null.
void in_pcbdetach(struct inpcb *inp)
{
	struct socket *so = inp->inp_socket;
	// The registered destructor runs when the replication socket goes. The global is cleared
	// first, so the callback no longer sees this socket as the replication socket.
	if (so != nullptr && so == replication_sock) {
		replication_sock = nullptr;
		if (inp->inp_destructor != nullptr)
			inp->inp_destructor(inp->inp_destructor_arg);
	}
	if (so != nullptr)
		so->so_pcb = nullptr;
	inp->inp_socket = nullptr;
}

// Takes the block out of the table and drops the table's reference. The caller holds the write
// locks of table and block; the block's lock is always released here. If an export still holds a
// reference, the memory stays until that one is dropped too.
void in_pcbfree(struct inpcb *inp)
{
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	// The generation moves past any snapshot already taken, so an export that still holds a
	// reference skips the dying block instead of reporting it.
	inp->inp_gencnt = ++pcbinfo->ipi_gencnt;
	in_pcbgroup_remove(inp);
	inp->inp_gencnt = ++pcbinfo->ipi_gencnt;
	unhash(inp);
	LIST_REMOVE(inp, inp_list);
	pcbinfo->ipi_count--;
	// The memberships and packet options go with the block.
	ip6_pcb_release(inp);
	ip_freemoptions(static_cast<struct ip_mship *>(inp->inp_moptions));
	if (inp->inp_options != nullptr) {
		m_freem(inp->inp_options);
		inp->inp_options = nullptr;
	}
	// The cached route must be given up while the block is still whole, as it is linked to the
	// block through the route's list of users.
	if (inp->inp_rt != nullptr)
		in_rtfree(inp, 0);
	inp->inp_moptions = nullptr;
	inp->inp_vflag = 0;
	// in_pcbrele has already unlocked the block when it returns 1, so the unlock here is for the
	// other case alone.
	if (!in_pcbrele(inp))
		INP_WUNLOCK(inp);
}

// Makes the block unfindable by port or connection and frees its port for others, while the block
// stays on the table's list and keeps its socket. It is still to be freed later through
// in_pcbfree.
void in_pcbdrop(struct inpcb *inp)
{
	inp->inp_vflag |= INP_DROPPED;
	if (inp->inp_flags2 & INP_INHASHLIST) {
		unhash(inp);
		in_pcbgroup_remove(inp);
	}
}

// Gives a block made for an accepted connection the listener's sending settings and table choice.
// Addresses and ports are not copied; they belong to the new connection.
void in_pcbinherit(const struct inpcb *listener, struct inpcb *inp)
{
	inp->inp_mcast_addr = listener->inp_mcast_addr;
	memcpy(inp->inp_inherited, listener->inp_inherited, sizeof(inp->inp_inherited));
	inp->inp_ifl_idx = listener->inp_ifl_idx;
	inp->inp_ip_ttl = listener->inp_ip_ttl;
	inp->inp_ip_mttl = listener->inp_ip_mttl;
	inp->inp_ip_tos = listener->inp_ip_tos;
	inp->inp_ip_p = listener->inp_ip_p;
	inp->inp_rtbl_idx = listener->inp_rtbl_idx;
	inp->inp_flags3 |= listener->inp_flags3 & (INP_RTBL_SET | INP_DSCP_SET);
	// The top four bits of the flow word stay the new block's own, and the low 28 come from the
	// listener. With 0x60000000 here and 0x00012345 in the listener, the result is 0x60012345.
	if (listener->inp_vflag & INP_IPV6)
		inp->inp_flow = (inp->inp_flow & htobe32_k(0xf0000000u)) | (listener->inp_flow & htobe32_k(0x0fffffffu));
	// Both flag words keep their low 16 bits alone, so a flag in the upper half does not survive:
	// 0x00810040 becomes 0x40. Flags from the upper half have to be set after this call.
	inp->inp_flags &= 0xffffu;
	inp->inp_flags2 &= 0xffffu;
}

void in_pcbsosetlabel(struct socket *) {}

// Accepts a callback just for a socket marked INP_REPL_SOCK; anything else, a null socket
// included, gets EINVAL. A second registration replaces the first, and in_pcbdetach makes the
// call.
int inpcb_register_destructor(struct socket *so, void (*cb)(void *), void *arg)
{
	struct inpcb *inp = so != nullptr ? sotoinpcb(so) : nullptr;
	if (inp == nullptr || !(inp->inp_flags3 & INP_REPL_SOCK))
		return EINVAL;
	inp->inp_destructor = cb;
	inp->inp_destructor_arg = arg;
	return 0;
}

// ---------------------------------------------------------------------
// The routing-table rule.

uint16_t in_pcb_bind_rtbl(const struct inpcb *inp)
{
	// A block that neither belongs to a logical router nor chose a table competes for ports in all
	// tables, which MATCH_ANY_ROUTE_TABLE tells the lookups.
	return lr_set(inp) || (inp->inp_flags3 & INP_RTBL_SET) ? inp->inp_rtbl_idx : MATCH_ANY_ROUTE_TABLE;
}

uint8_t in_pcb_lrid(const struct inpcb *inp)
{
	return lr_set(inp) ? (uint8_t)inp->inp_socket->so_lrid : LOGICAL_ROUTER_ID_UNSPEC;
}

// Decides whether a block may be used for a packet or bind in table rtbl_idx. The first rule that
// applies settles it: no block or any table, the any-table flag, a chosen table, a bound
// interface, a logical router. A block with none of these matches every table.
int match_inp_rtbl_index(uint8_t af, const struct inpcb *inp, uint16_t rtbl_idx, int match_type, uint8_t lrid)
{
	if (inp == nullptr || rtbl_idx == MATCH_ANY_ROUTE_TABLE)
		return 1;
	// INP_ANYTABLE lifts the table limit but not the logical router's: a block of a router still
	// has to pass match_lr_index.
	if (inp->inp_flags & INP_ANYTABLE)
		return lr_set(inp) ? match_lr_index((uint8_t)inp->inp_socket->so_lrid, af, rtbl_idx, match_type, lrid) : 1;
	if (inp->inp_flags3 & INP_RTBL_SET)
		return inp->inp_rtbl_idx == rtbl_idx;
	if (inp->inp_ifl_idx != 0) {
		// The family is range-checked before it is used in the interface lookup; a family outside
		// 1 to 80 matches nothing.
		if (af < 1 || af > 80)
			return 0;
		struct iff_t *iff = iff_get_by_index(af, inp->inp_ifl_idx);
		if (iff == nullptr)
			return 0;
		// The table is read from the interface at each call and not cached in the block, so moving
		// the interface to another table takes effect with the next packet.
		struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtbid);
		return rtb != nullptr && rtb->rtb_id == rtbl_idx;
	}
	if (lr_set(inp))
		return match_lr_index((uint8_t)inp->inp_socket->so_lrid, af, rtbl_idx, match_type, lrid);
	return 1;
}

// Follows routes that hand an address on to another table, from the block's table towards the
// packet's. If the block's table sends addr to table B and B sends it to C, a packet in C matches
// in the second round. The block's own table is not compared, since the plain rule in table_ok
// covers that.
int rnh_lookup_inp_rtb_chain(const struct inpcb *inp, struct in_addr addr, uint16_t rtbl_idx)
{
	struct rtb *cur = rt_table_get(AF_INET_FAMILY, inp->inp_rtbl_idx);
	struct rtb *pkt = rt_table_get(AF_INET_FAMILY, rtbl_idx);
	if (cur == nullptr || pkt == nullptr)
		return 0;
	// The bound on the rounds ends the walk when tables point at each other in a circle.
	for (int i = 0; i < IN_SRC_RTLOOKUP_ROUNDS && cur != nullptr; i++) {
		struct rtentry *rt = ip_rtmatch(IP_MATCH_FWD, addr, 0, cur);
		if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_TABLE)
			return 0;
		cur = rnh_table_target(rt->rt_nh);
		if (cur == pkt)
			return 1;
	}
	return 0;
}

namespace {

// The cheap rule comes first; the route walk runs just for blocks that fail it.
bool table_ok(const struct inpcb *inp, struct in_addr laddr, uint16_t rtbl_idx)
{
	return match_inp_rtbl_index(AF_INET_FAMILY, inp, rtbl_idx, MATCH_RTB_ID, 0) ||
	    rnh_lookup_inp_rtb_chain(inp, laddr, rtbl_idx);
}

} // namespace

// Finds the table by falling precedence: the interface given, the block's interface, the table
// given, the block's chosen table, interface x, and last the logical router's default. A zero
// index means not given. Once a source is given its answer is final, so an unknown interface
// yields null and not the next choice.
struct rtb *in_rtb_lookup(uint8_t af, const struct inpcb *inp, uint32_t ifl_idx, uint16_t rtbl_idx, uint32_t x)
{
	auto of_ifl = [af](uint32_t ifl) -> struct rtb * {
		if (af < 1 || af > 80)
			return nullptr;
		struct iff_t *iff = iff_get_by_index(af, ifl);
		return iff != nullptr ? rt_table_get(iff->iff_af, iff->iff_rtbid) : nullptr;
	};
	if (ifl_idx != 0)
		return of_ifl(ifl_idx);
	if (inp != nullptr && inp->inp_ifl_idx != 0)
		return of_ifl(inp->inp_ifl_idx);
	if (rtbl_idx != 0)
		return rt_table_get(af, rtbl_idx);
	if (inp != nullptr && (inp->inp_flags3 & INP_RTBL_SET))
		return rt_table_get(af, inp->inp_rtbl_idx);
	if (x != 0)
		return of_ifl(x);
	// A block without a logical router uses the default table of router 0.
	uint8_t lrid = inp != nullptr ? in_pcb_lrid(inp) : LOGICAL_ROUTER_ID_UNSPEC;
	return lr_get_default_rtb(lrid == LOGICAL_ROUTER_ID_UNSPEC ? 0 : lrid, af);
}

// The table a received packet belongs to, for the lookups. A next hop recorded in the packet
// overrides the receiving interface. If no table can be found the answer is the any-table value,
// which matches every block.
uint16_t in_pcb_packet_rtbl(const struct mbuf *m)
{
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	if (iff == nullptr)
		return MATCH_ANY_ROUTE_TABLE;
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(ip_nhidx(m)));
	if (nh != nullptr && nh->rnh_iff != nullptr)
		iff = nh->rnh_iff;
	struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtbid);
	return rtb != nullptr ? rtb->rtb_id : MATCH_ANY_ROUTE_TABLE;
}

// System-wide switch for in_pcb_iif_ok. While it is 0 the check passes for all blocks, whatever
// their flags say.
int ip_iif_restrict;

// The check runs if the switch is on, the packet's table is known and the block asked for it. Then
// the source must have a route in that table through the interface the packet came in on; a
// missing table refuses the packet.
bool in_pcb_iif_ok(const struct inpcb *inp, const struct mbuf *m, uint16_t rtbl, struct in_addr src)
{
	if (!ip_iif_restrict || rtbl == MATCH_ANY_ROUTE_TABLE || !(inp->inp_flags & INP_IIF_RESTRICT))
		return true;
	struct rtb *rtb = rt_table_get(AF_INET_FAMILY, rtbl);
	return rtb != nullptr && ip_rtmatch(IP_MATCH_IF, src, m->m_pkthdr.rcvidx, rtb) != nullptr;
}

// ---------------------------------------------------------------------
// Clean-up after an internal address change.

namespace {

// Microseconds since t0.
long since_us(const struct timeval &t0)
{
	// Uptime is used because it does not jump when the wall clock is set, so the difference stays
	// a true duration.
	struct timeval t1;
	microuptime(&t1);
	return (long)(t1.tv_sec - t0.tv_sec) * 1000000L + (long)(t1.tv_usec - t0.tv_usec);
}

} // namespace

// Starts the disconnect of TCP sockets that use the given local address in the given table. The
// table is taken from the cached route, so a connection without one is left alone.
void rt_cleanup_iri_sockets(uint16_t rtid, struct in_addr addr)
{
	struct timeval t0;
	microuptime(&t0);
	int cnt = 0;
	INP_INFO_RLOCK(&tcbinfo);
	struct inpcb *inp;
	LIST_FOREACH(inp, tcbinfo.ipi_listhead, inp_list) {
		INP_WLOCK(inp);
		if (inp->inp_rt != nullptr && inp->inp_rt->rt_table_id == rtid && inp->inp_laddr.s_addr == addr.s_addr &&
		    inp->inp_socket != nullptr) {
			soisdisconnecting(inp->inp_socket);
			cnt++;
		}
		INP_WUNLOCK(inp);
	}
	INP_INFO_RUNLOCK(&tcbinfo);
	long us = since_us(t0);
	// Quick runs are not logged. The time is split for printing: 2500000 microseconds appear as 2
	// secs and 500000 usecs.
	if (us > 100) {
		char a[16];
		in_dotted(a, sizeof(a), addr);
		log(LOG_DEBUG, "%s: rtid %d addr %s cnt %d, Total time %ju secs, %ld usecs\n", "rt_cleanup_iri_sockets",
		    (int)rtid, a, cnt, (uintmax_t)(us / 1000000), us % 1000000);
	}
}

void rt_cleanup_public_clones(void)
{
	struct timeval t0;
	microuptime(&t0);
	int cnt = 0;
	INP_INFO_RLOCK(&tcbinfo);
	struct inpcb *inp;
	LIST_FOREACH(inp, tcbinfo.ipi_listhead, inp_list) {
		INP_WLOCK(inp);
		struct rtentry *rt = inp->inp_rt;
		// A cached route stays if it is in the private table or its next hop is private. A route
		// without a next hop counts as public and is released.
		if (rt != nullptr && rt->rt_table_id != RT_TABLE_PRIVATE_IRI && (rt->rt_nh == nullptr || !rnh_is_private(rt->rt_nh))) {
			in_rtfree(inp, 1);
			cnt++;
		}
		INP_WUNLOCK(inp);
	}
	INP_INFO_RUNLOCK(&tcbinfo);
	in_cleanup_v6_livelist();
	in_cleanup_rttimo_list();
	long us = since_us(t0);
	if (us > 1000)
		log(LOG_DEBUG, "%s: cnt %d, Total time %ju secs, %ld usecs\n", "rt_cleanup_public_clones", cnt,
		    (uintmax_t)(us / 1000000), us % 1000000);
}

// ---------------------------------------------------------------------
// Lookups.

struct inpcb *in_pcblookup_local(struct inpcbinfo *pcbinfo, struct in_addr laddr, uint16_t lport,
    uint16_t rtbl_idx, uint8_t lrid, int wild_okay)
{
	// Without wildcards the caller wants a holder of exactly this address and port that is not
	// connected. Such blocks all hash with a zero foreign address and port, so one bucket is
	// enough. The table lock has to be held by the caller, as none is taken here.
	if (!wild_okay) {
		struct inpcbhead *head = &pcbinfo->ipi_hashbase[in_pcb_hashkey(0, lport, 0, pcbinfo->ipi_hashmask)];
		struct inpcb *inp;
		LIST_FOREACH(inp, head, inp_hash) {
			if (!(inp->inp_vflag & INP_IPV4))
				continue;
			if (inp->inp_faddr.s_addr == 0 && inp->inp_laddr.s_addr == laddr.s_addr &&
			    inp->inp_lport == lport && match_inp_rtbl_index(AF_INET_FAMILY, inp, rtbl_idx, MATCH_LR_ID, lrid))
				return inp;
		}
		return nullptr;
	}
	// With wildcards the foreign address is unknown, so the search goes through the port record,
	// whose list holds all blocks on that port whatever their peer.
	struct inpcbporthead *porthash = &pcbinfo->ipi_porthashbase[lport & pcbinfo->ipi_porthashmask];
	struct inpcbport *phd;
	LIST_FOREACH(phd, porthash, phd_hash) {
		if (phd->phd_port == lport)
			break;
	}
	if (phd == nullptr)
		return nullptr;
	struct inpcb *match = nullptr, *inp;
	// A lower score is a closer match. The worst possible score is 3 + 1 + 1 = 5, so starting at 6
	// lets any candidate win over none.
	int matchwild = 6;
	LIST_FOREACH(inp, &phd->phd_pcblist, inp_portlist) {
		if (!(inp->inp_vflag & INP_IPV4))
			continue;
		// A block that also speaks IPv6 starts at 3, while a pure IPv4 block reaches at most 2. An
		// IPv4 block therefore always beats a dual one, however loose its addresses are.
		int wildcard = (inp->inp_vflag & INP_IPV6) ? 3 : 0;
		if (inp->inp_faddr.s_addr != 0)
			wildcard++;
		if (inp->inp_laddr.s_addr != 0) {
			if (laddr.s_addr == 0)
				wildcard++;
			else if (inp->inp_laddr.s_addr != laddr.s_addr)
				continue;
		} else if (laddr.s_addr != 0) {
			wildcard++;
		}
		if (wildcard < matchwild && match_inp_rtbl_index(AF_INET_FAMILY, inp, rtbl_idx, MATCH_LR_ID, lrid)) {
			match = inp;
			matchwild = wildcard;
			if (matchwild == 0)
				break;
		}
	}
	return match;
}

// Finds the block for a packet: first the full connection, then, with INPLOOKUP_WILDCARD, a
// listener. Among listeners one bound to the packet's address wins, then an IPv4 wildcard, then a
// wildcard owned by an IPv6 socket. The block is returned unlocked and unreferenced.
struct inpcb *in_pcblookup_hash(struct inpcbinfo *pcbinfo, struct in_addr faddr, uint16_t fport,
    struct in_addr laddr, uint16_t lport, uint16_t rtbl_idx, int flags)
{
	struct inpcbhead *head =
	    &pcbinfo->ipi_hashbase[in_pcb_hashkey(faddr.s_addr, lport, fport, pcbinfo->ipi_hashmask)];
	struct inpcb *inp;
	LIST_FOREACH(inp, head, inp_hash) {
		if (!(inp->inp_vflag & INP_IPV4))
			continue;
		if (inp->inp_faddr.s_addr == faddr.s_addr && inp->inp_laddr.s_addr == laddr.s_addr &&
		    inp->inp_fport == fport && inp->inp_lport == lport && table_ok(inp, laddr, rtbl_idx))
			return inp;
	}
	if (!(flags & INPLOOKUP_WILDCARD))
		return nullptr;
	struct inpcb *local_wild = nullptr, *mapped_wild = nullptr;
	head = &pcbinfo->ipi_hashbase[in_pcb_hashkey(0, lport, 0, pcbinfo->ipi_hashmask)];
	// A wildcard hit is remembered and the walk goes on, because a block bound to the address
	// itself may come later in the chain.
	LIST_FOREACH(inp, head, inp_hash) {
		if (!(inp->inp_vflag & INP_IPV4) || inp->inp_faddr.s_addr != 0 || inp->inp_lport != lport ||
		    !table_ok(inp, laddr, rtbl_idx))
			continue;
		if (inp->inp_laddr.s_addr == laddr.s_addr)
			return inp;
		if (inp->inp_laddr.s_addr == 0) {
			if (inp->inp_vflag & INP_IPV6PROTO)
				mapped_wild = inp;
			else
				local_wild = inp;
		}
	}
	return local_wild != nullptr ? local_wild : mapped_wild;
}

// Calls notify for each IPv4 block connected to faddr. notify gets the block write-locked; by
// returning null it says that it has given up the block, and then the lock must not be touched.
void in_pcbnotifyall(struct inpcbinfo *pcbinfo, struct in_addr faddr, int error,
    struct inpcb *(*notify)(struct inpcb *, int))
{
	INP_INFO_WLOCK(pcbinfo);
	struct inpcb *inp, *next;
	// The next pointer is fetched beforehand, since notify may free the current block.
	LIST_FOREACH_SAFE(inp, pcbinfo->ipi_listhead, inp_list, next) {
		INP_WLOCK(inp);
		if (!(inp->inp_vflag & INP_IPV4) || inp->inp_faddr.s_addr != faddr.s_addr || inp->inp_socket == nullptr) {
			INP_WUNLOCK(inp);
			continue;
		}
		if (notify(inp, error) != nullptr)
			INP_WUNLOCK(inp);
	}
	INP_INFO_WUNLOCK(pcbinfo);
}

// ---------------------------------------------------------------------
// Binding.

int in_pcbinshash(struct inpcb *inp)
{
	// Links a block under its port and its connection key. The block must have its local port set
	// and must not be hashed yet. The one failure, ENOBUFS, comes before anything is linked, so
	// the callers can simply reset address and port.
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	struct inpcbporthead *porthash = &pcbinfo->ipi_porthashbase[inp->inp_lport & pcbinfo->ipi_porthashmask];
	struct inpcbport *phd;
	LIST_FOREACH(phd, porthash, phd_hash) {
		if (phd->phd_port == inp->inp_lport)
			break;
	}
	if (phd == nullptr) {
		phd = static_cast<struct inpcbport *>(malloc(sizeof(*phd), M_PCB, M_NOWAIT | M_ZERO));
		if (phd == nullptr)
			return ENOBUFS;
		phd->phd_port = inp->inp_lport;
		LIST_INIT(&phd->phd_pcblist);
		LIST_INSERT_HEAD(porthash, phd, phd_hash);
	}
	inp->inp_phd = phd;
	LIST_INSERT_HEAD(&phd->phd_pcblist, inp, inp_portlist);
	// The last 32 bits of the foreign address, IPv4 or IPv6 alike.
	uint32_t f;
	memcpy(&f, inp->in6p_faddr + 12, 4);
	struct inpcbhead *head = &pcbinfo->ipi_hashbase[in_pcb_hashkey(f, inp->inp_lport, inp->inp_fport,
	    pcbinfo->ipi_hashmask)];
	LIST_INSERT_HEAD(head, inp, inp_hash);
	// Set last, when both links exist, because unhash removes both on the strength of this flag.
	inp->inp_flags2 |= INP_INHASHLIST;
	return 0;
}

// To be called after the foreign address or a port in the key has changed; until then the block
// sits in the bucket of its old key. The port list is left as it is, so this is no way to move a
// hashed block to another local port.
void in_pcbrehash(struct inpcb *inp)
{
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	uint32_t f;
	memcpy(&f, inp->in6p_faddr + 12, 4);
	struct inpcbhead *head =
	    &pcbinfo->ipi_hashbase[in_pcb_hashkey(f, inp->inp_lport, inp->inp_fport, pcbinfo->ipi_hashmask)];
	// A block that is not on the hashes has no port record either: it
	// stays off until it is bound.
	if (!(inp->inp_flags2 & INP_INHASHLIST))
		return;
	// Removal works through the block's own links, so the old bucket need not be known.
	LIST_REMOVE(inp, inp_hash);
	LIST_INSERT_HEAD(head, inp, inp_hash);
}

namespace {

// Whether a non-zero unicast address is one of this system's own in the
// block's table.
int local_address_check(struct inpcb *inp, struct in_addr addr)
{
	// The table is that of the block, so an address owned in one table cannot be bound by a block
	// that belongs to another.
	struct rtb *rtb = in_rtb_lookup(AF_INET, inp, 0, 0, 0);
	struct rtentry *rt = in_src_rtlookup(IP_MATCH_HEAD, addr, 0, rtb, 1);
	if (rt == nullptr || rt->rt_nh == nullptr)
		return EADDRNOTAVAIL;
	struct rnh_t *nh = rt->rt_nh;
	// A host lookup that ends at an RNH_LOCAL next hop does not settle the matter. The interface
	// route for the same address is looked up, and its next hop is judged instead.
	if (nh->rnh_type == RNH_LOCAL) {
		rt = in_src_rtlookup(IP_MATCH_IF_BCAST, addr, 0, rtb, 1);
		if (rt == nullptr || rt->rt_nh == nullptr)
			return EADDRNOTAVAIL;
		nh = rt->rt_nh;
	}
	if (nh->rnh_type != IN_NH_LOCAL && !(nh->rnh_type >= 11 && nh->rnh_type <= 14))
		return EADDRNOTAVAIL;
	return 0;
}

// The automatic port choice of step 4: 0 with *lportp set, or an errno.
int choose_port(struct inpcb *inp, uint16_t *lportp, struct ucred *cred, int wild,
    uint16_t rtbl, uint8_t lrid)
{
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	int first, last;
	uint16_t *lastport;
	if (inp->inp_flags & INP_HIGHPORT) {
		first = ipport_hifirstauto;
		last = ipport_hilastauto;
		lastport = &pcbinfo->ipi_lasthi;
	} else if (inp->inp_flags & INP_LOWPORT) {
		// The low range is open to holders of the reserved-port privilege alone; the error is
		// passed on unchanged.
		int error = priv_check_cred(cred, PRIV_NETINET_RESERVEDPORT, 0);
		if (error != 0)
			return error;
		first = ipport_lowfirstauto;
		last = ipport_lowlastauto;
		lastport = &pcbinfo->ipi_lastlow;
	} else {
		first = ipport_firstauto;
		last = ipport_lastauto;
		lastport = &pcbinfo->ipi_lastport;
	}
	bool udp = pcbinfo == &udbinfo;
	// UDP keeps random ports at all times when randomising is on. The slowdown guard in
	// ipport_tick affects the other protocols.
	bool randomize = ipport_randomized && (ipport_stoprandom == 0 || udp);
	if (!udp)
		ipport_tcpallocs++;
	// A range with equal ends is refused here, before the random draw, which would otherwise
	// divide by zero.
	if (first == last) {
		inp->inp_laddr.s_addr = 0;
		return EADDRNOTAVAIL;
	}
	// candidates are tried against the block's own address, not the one
	// being bound
	struct in_addr cur_laddr = inp->inp_laddr;
	int count, cursor = *lastport;
	bool down = first > last;
	int lo = down ? last : first, hi = down ? first : last;
	// The draw picks the port before the first one tried, as the loop steps first. For 49160 to
	// 65535 it gives 49160 to 65534, so the first try lies between 49161 and 65535. Port 49160 is
	// still reached by wrapping.
	if (randomize)
		cursor = down ? first - (int)(arc4random() % (uint32_t)(first - last)) : first + (int)(arc4random() % (uint32_t)(last - first));
	// One less than the number of ports, because the loop fails when the count is already
	// negative. For 600 to 1023 it is 423, which allows 424 tries, one for each port.
	count = hi - lo;
	uint16_t candidate;
	do {
		if (count-- < 0)
			return EADDRNOTAVAIL;
		cursor += down ? -1 : 1;
		// Wraps at the end of the range. It also catches a remembered port that lies outside the
		// range, for instance after the range was changed by sysctl: the search then starts at
		// first.
		if (cursor < lo || cursor > hi)
			cursor = first;
		// The cursor and the remembered port are in host order, while blocks and hash keys hold
		// ports in network order.
		candidate = htobe16_k((uint16_t)cursor);
	} while (in_pcblookup_local(pcbinfo, cur_laddr, candidate, rtbl, lrid, wild) != nullptr);
	*lastport = (uint16_t)cursor;
	*lportp = candidate;
	return 0;
}

} // namespace

// Works out address and port for a bind. On entry laddrp and lportp hold what the block has now,
// with zero for none; they are written on success alone. Nothing is hashed here, so in_pcbbind and
// in_pcbconnect have to store the result.
int in_pcbbind_setup(struct inpcb *inp, struct sockaddr *nam, uint32_t *laddrp, uint16_t *lportp,
    struct ucred *cred)
{
	struct socket *so = inp->inp_socket;
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	uint32_t reuseport = so->so_options & SO_REUSEPORT;
	int wild = reuse_bits(so) == 0;
	uint16_t rtbl = in_pcb_bind_rtbl(inp);
	uint8_t lrid = in_pcb_lrid(inp);
	uint32_t laddr = *laddrp;
	uint16_t lport = *lportp;
	if (nam != nullptr) {
		auto *sin = reinterpret_cast<struct sockaddr_in *>(nam);
		if (*laddrp != 0 || nam->sa_len != sizeof(struct sockaddr_in))
			return EINVAL;
		// the address asked for, as the jail rewrites it (127.0.0.1 is
		// the jail's own)
		struct in_addr a = sin->sin_addr;
		if (a.s_addr != 0 && prison_ip(cred, 0, &a.s_addr) != 0)
			return EINVAL;
		uint16_t want = sin->sin_port;
		// Asking for the port the block already holds is not a new bind. It is set to 0 to skip
		// the conflict checks, which would find the block itself. in_pcbconnect_setup depends on
		// this for jailed blocks that are already bound.
		if (want == *lportp)
			want = 0;
		else if (*lportp != 0)
			return EINVAL;
		if (is_multicast(a.s_addr)) {
			// For a multicast group SO_REUSEADDR counts as SO_REUSEPORT too, so several sockets
			// can receive the same group on one port.
			if (so->so_options & SO_REUSEADDR)
				reuseport = SO_REUSEADDR | SO_REUSEPORT;
		} else if (a.s_addr != 0) {
			int error = local_address_check(inp, a);
			if (error != 0)
				return error;
		}
		laddr = a.s_addr;
		if (want != 0) {
			int port = be16toh_k(want);
			// With the default limits port 80 needs the privilege and port 1024 does not.
			if (port >= ipport_reservedlow && port <= ipport_reservedhigh &&
			    priv_check_cred(cred, PRIV_NETINET_RESERVEDPORT, 0) != 0)
				return EACCES;
			if (cred != nullptr && cred->cr_uid != 0 && !is_multicast(a.s_addr)) {
				struct inpcb *t = in_pcblookup_local(pcbinfo, a, want, rtbl, lrid, !jailed(cred));
				if (t != nullptr && !(t->inp_vflag & INP_TIMEWAIT) &&
				    (so->so_type != SOCK_STREAM || t->inp_faddr.s_addr == 0) &&
				    (a.s_addr != 0 || t->inp_laddr.s_addr != 0 || t->inp_socket == nullptr ||
					!(t->inp_socket->so_options & SO_REUSEPORT)) &&
				    t->inp_socket != nullptr && t->inp_socket->so_cred != nullptr &&
				    t->inp_socket->so_cred->cr_uid != so->so_cred->cr_uid)
					return EADDRINUSE;
			}
			// a jailed binder's unspecified address is its jail's
			// for the conflict check
			if (prison_ip(cred, 0, &a.s_addr) != 0)
				return EADDRNOTAVAIL;
			struct inpcb *t = in_pcblookup_local(pcbinfo, a, want, rtbl, lrid, wild);
			// Must be tested before the socket options are looked at: in time-wait inp_ppcb points
			// at a tcptw record, which keeps the options the socket had.
			if (t != nullptr && (t->inp_vflag & INP_TIMEWAIT)) {
				// A time-wait record gives its port up to a binder
				// sharing the reuse bits its socket had.
				const auto *tw = static_cast<const struct tcptw *>(t->inp_ppcb);
				if (tw == nullptr || (reuseport & tw->tw_so_options) == 0)
					return EADDRINUSE;
			} else if (t != nullptr) {
				// Sharing needs a common reuse bit on both sides. Failing that, an IPv4 and an
				// IPv6 socket may still hold the same port if both are bound to no particular
				// address.
				uint32_t theirs = t->inp_socket != nullptr ? t->inp_socket->so_options : 0;
				bool same_family = (t->inp_vflag & INP_IPV6PROTO) == (inp->inp_vflag & INP_IPV6PROTO);
				if ((reuseport & theirs) == 0 &&
				    (a.s_addr != 0 || t->inp_laddr.s_addr != 0 || same_family))
					return EADDRINUSE;
			}
			lport = want;
		}
	}
	if (*lportp != 0)
		lport = *lportp;
	// No port was asked for and none is held, so one is chosen. The address is translated for a
	// jail first, and a refusal there ends the bind before a port is searched.
	if (lport == 0) {
		if (laddr != 0 && prison_ip(cred, 0, &laddr) != 0)
			return EINVAL;
		int error = choose_port(inp, &lport, cred, wild, rtbl, lrid);
		if (error != 0)
			return error;
	}
	// a jailed block is bound to its jail's address, also when it asked
	// for none
	if (prison_ip(cred, 0, &laddr) != 0)
		return EINVAL;
	*laddrp = laddr;
	*lportp = lport;
	return 0;
}

// A block can be bound once: an address or a port already present gives EINVAL. If hashing fails,
// both are cleared again and the caller may retry after EAGAIN.
int in_pcbbind(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred)
{
	if (inp->inp_lport != 0 || inp->inp_laddr.s_addr != 0)
		return EINVAL;
	// An address with port 0 also counts as anonymous, since the system chooses the port in that
	// case too.
	bool anon = nam == nullptr || reinterpret_cast<struct sockaddr_in *>(nam)->sin_port == 0;
	uint32_t laddr = inp->inp_laddr.s_addr;
	uint16_t lport = inp->inp_lport;
	int error = in_pcbbind_setup(inp, nam, &laddr, &lport, cred);
	if (error != 0)
		return error;
	inp->inp_laddr.s_addr = laddr;
	inp->inp_lport = lport;
	if (in_pcbinshash(inp) != 0) {
		inp->inp_laddr.s_addr = 0;
		inp->inp_lport = 0;
		return EAGAIN;
	}
	if (anon)
		inp->inp_flags |= INP_ANONPORT;
	return 0;
}

// ---------------------------------------------------------------------
// Connecting.

int in_pcbconnect_setup(struct inpcb *inp, struct sockaddr *nam, uint32_t *laddrp, uint16_t *lportp,
    uint32_t *faddrp, uint16_t *fportp, struct inpcb **oinpp, struct ucred *cred)
{
	// Works out both ends of a connection without storing them in the block; the four outputs are
	// written at the very end. The cached route may change on the way. oinpp, if given, receives
	// the block that already owns the connection when the result is EADDRINUSE.
	if (oinpp != nullptr)
		*oinpp = nullptr;
	auto *sin = reinterpret_cast<struct sockaddr_in *>(nam);
	if (nam->sa_len != sizeof(struct sockaddr_in))
		return EINVAL;
	if (sin->sin_family != AF_INET)
		return EAFNOSUPPORT;
	if (sin->sin_port == 0)
		return EADDRNOTAVAIL;
	struct socket *so = inp->inp_socket;
	bool dontroute = (so->so_options & SO_DONTROUTE) != 0;
	uint32_t laddr = *laddrp;
	uint16_t lport = *lportp;
	struct in_addr faddr = sin->sin_addr;
	int error;
	if (laddr == 0 && cred != nullptr && jailed(cred)) {
		// The jail's address, with the port the block already holds: a
		// bound block keeps its port rather than being refused a second
		// one.
		struct sockaddr_in jsin = {};
		jsin.sin_len = sizeof(jsin);
		jsin.sin_family = AF_INET;
		jsin.sin_port = lport;
		jsin.sin_addr.s_addr = htobe32_k(prison_getip(cred));
		if ((error = in_pcbbind_setup(inp, reinterpret_cast<struct sockaddr *>(&jsin), &laddr, &lport, cred)) != 0)
			return error;
	}
	// A route kept for another destination must not carry this one.
	if (inp->inp_rt != nullptr &&
	    (dontroute || inp->inp_rt->rt_plen != 32 || memcmp(rt_key(inp->inp_rt), &faddr.s_addr, 4) != 0))
		in_rtfree(inp, 0);
	// TCP routes its destination before taking an address: with no way
	// there the connect fails here.
	bool tcp = so->so_proto != nullptr && so->so_proto->pr_protocol == IPPROTO_TCP;
	// The interface kept in the TCP control block is a late hint in in_rtb_lookup: an interface or
	// table chosen for the block itself goes before it.
	uint32_t chosen = tcp && inp->inp_ppcb != nullptr ? intotcpcb(inp)->t_ifl_index : 0;
	if (tcp && inp->inp_rt == nullptr && !(inp->inp_flags3 & INP_NO_RTLOOKUP)) {
		struct sockaddr_in dst = {};
		dst.sin_len = sizeof(dst);
		dst.sin_family = AF_INET;
		dst.sin_addr = faddr;
		if (in_rtlookup(inp, reinterpret_cast<struct sockaddr *>(&dst),
			in_rtb_lookup(AF_INET, inp, inp->inp_ifl_idx, 0, chosen), nullptr) == nullptr)
			return EHOSTUNREACH;
	}
	// The source is chosen when neither the block nor a jail has given one. Multicast and
	// broadcast use the interface's primary address, INP_SO_RTB_SRCADDR the table's default
	// address, and all else the primary address for the next hop towards the destination.
	if (laddr == 0) {
		struct rtb *rtb = in_rtb_lookup(AF_INET, inp, 0, 0, chosen);
		uint32_t a = 0;
		if (in_mcast_or_bcast(faddr.s_addr)) {
			a = in_primary(rtb, nullptr, inp->inp_ifl_idx, 0, dontroute);
		} else if (so->so_options & INP_SO_RTB_SRCADDR) {
			if (rtb == nullptr || ip_rtb_ctx(rtb) == nullptr)
				return EADDRNOTAVAIL;
			a = be32toh_k(ip_rtb_ctx(rtb)->ipc_defaddr.sin_addr.s_addr);
		} else {
			struct rtentry *rt = inp->inp_rt;
			// TCP normally has its route by now. Other protocols look one up just to learn the
			// next hop, without caching it in the block.
			if (rt == nullptr)
				rt = in_src_rtlookup(dontroute ? IP_MATCH_IF_BCAST : IP_MATCH_FWD, faddr, 0, rtb, 1);
			struct rnh_t *nh = rt != nullptr ? rt_get_final_nexthop(rt, 1, 0, rtb, 0) : nullptr;
			a = in_primary(rtb, nh, inp->inp_ifl_idx, 0, dontroute);
		}
		if (a == 0) {
			// A failed connect must not leave a route behind that was cached for this destination.
			if (inp->inp_rt != nullptr)
				in_rtfree(inp, 0);
			return EADDRNOTAVAIL;
		}
		laddr = htobe32_k(a);
	}
	// The exact connection must not exist yet. No wildcard is allowed, so a mere listener on the
	// same port is no obstacle.
	struct inpcb *oinp = in_pcblookup_hash(inp->inp_pcbinfo, faddr, sin->sin_port, in_addr{ laddr }, lport,
	    in_pcb_bind_rtbl(inp), 0);
	if (oinp != nullptr) {
		if (oinpp != nullptr)
			*oinpp = oinp;
		return EADDRINUSE;
	}
	// The port comes last, when the address is settled, so that no port is searched for a connect
	// that fails earlier.
	if (lport == 0 && (error = in_pcbbind_setup(inp, nullptr, &laddr, &lport, cred)) != 0)
		return error;
	*laddrp = laddr;
	*lportp = lport;
	*faddrp = faddr.s_addr;
	*fportp = sin->sin_port;
	return 0;
}

// An unbound block is hashed first with its local end alone; if that fails it goes back to
// unbound. The foreign end is then filled in and the block moves to the bucket of the full key.
int in_pcbconnect(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred)
{
	uint16_t lport = inp->inp_lport, fport;
	uint32_t laddr = inp->inp_laddr.s_addr, faddr;
	bool anon = lport == 0;
	int error = in_pcbconnect_setup(inp, nam, &laddr, &lport, &faddr, &fport, nullptr, cred);
	if (error != 0)
		return error;
	if (inp->inp_laddr.s_addr == 0 && inp->inp_lport == 0) {
		inp->inp_lport = lport;
		inp->inp_laddr.s_addr = laddr;
		if (in_pcbinshash(inp) != 0) {
			inp->inp_lport = 0;
			inp->inp_laddr.s_addr = 0;
			return EAGAIN;
		}
	}
	inp->inp_laddr.s_addr = laddr;
	inp->inp_lport = lport;
	inp->inp_faddr.s_addr = faddr;
	inp->inp_fport = fport;
	// Needed because the foreign address and port are part of the hash key. Without it
	// in_pcblookup_hash would look for the connection in a bucket where the block is not.
	in_pcbrehash(inp);
	if (anon)
		inp->inp_flags |= INP_ANONPORT;
	return 0;
}

// Forgets the peer but keeps the local address and port, so the block stays bound. With a zero
// foreign end it goes back to the bucket where wildcard lookups find it. The cached route goes
// too, as it led to the old peer.
void in_pcbdisconnect(struct inpcb *inp)
{
	if (inp->inp_rt != nullptr)
		in_rtfree(inp, 0);
	inp->inp_faddr.s_addr = 0;
	inp->inp_fport = 0;
	in_pcbrehash(inp);
	in_pcbgroup_remove(inp);
}

// ---------------------------------------------------------------------
// Sending.

struct ucred *in_pcb_cred(struct socket *so, struct thread *td) { return td != nullptr ? td->td_ucred : so->so_cred; }

struct rtentry *in_pcb_via_route(struct rtb *rtb, struct in_addr via, uint32_t ifl)
{
	return rtb != nullptr ? in_src_rtlookup(IP_MATCH_IF_BCAST, via, ifl, rtb, 1) : nullptr;
}

// Picks the source address for one datagram without binding the block. rtp gets the route if one
// was looked up here and null otherwise, so a null route on success is normal, for example for a
// bound block. The source is in network order.
int in_pcb_source(struct inpcb *inp, struct rtb *rtb, struct in_addr dst, uint32_t ifl, bool dontroute,
    bool ifl_rtb_srcaddr, struct rtentry **rtp, uint32_t *srcp, const struct in_addr *via)
{
	struct socket *so = inp->inp_socket;
	*rtp = nullptr;
	if (inp->inp_laddr.s_addr != 0) {
		*srcp = inp->inp_laddr.s_addr;
		return 0;
	}
	uint32_t a = 0;
	if (in_mcast_or_bcast(dst.s_addr)) {
		// The block's multicast source holds for the interface it was set with; on another
		// interface the primary address is used.
		if (inp->inp_mcast_addr != 0 && inp->inp_ifl_idx == ifl) {
			*srcp = inp->inp_mcast_addr;
			return 0;
		}
		a = in_primary(rtb, nullptr, ifl, 0, 1);
	} else if (dontroute && (ifl != 0 || via != nullptr)) {
		struct rnh_t *nh = nullptr;
		if (via != nullptr) {
			// With an explicit next hop the route to that hop, not to the destination, decides the
			// source and is handed back to the caller.
			struct rtentry *rt = in_pcb_via_route(rtb, *via, ifl);
			if (rt == nullptr)
				return EHOSTUNREACH;
			*rtp = rt;
			nh = rt_get_final_nexthop(rt, 1, 1, rtb, 0);
		}
		if (ifl_rtb_srcaddr && (so->so_options & INP_SO_RTB_SRCADDR)) {
			if (rtb == nullptr)
				return EOPNOTSUPP;
			a = be32toh_k(ip_rtb_ctx(rtb)->ipc_defaddr.sin_addr.s_addr);
		} else {
			a = in_primary(rtb, nh, ifl, 0, 1);
		}
	} else {
		struct rtentry *rt = in_src_rtlookup(dontroute ? IP_MATCH_IF_BCAST : IP_MATCH_FWD, dst, ifl, rtb, 1);
		if (rt == nullptr)
			return EHOSTUNREACH;
		*rtp = rt;
		if (so->so_options & INP_SO_RTB_SRCADDR) {
			if (rtb == nullptr || ip_rtb_ctx(rtb) == nullptr)
				return EADDRNOTAVAIL;
			a = be32toh_k(ip_rtb_ctx(rtb)->ipc_defaddr.sin_addr.s_addr);
		} else {
			a = in_primary(rtb, rt_get_final_nexthop(rt, 1, 0, rtb, 0), ifl, 0, dontroute);
		}
	}
	// Zero means that no address was found. The helpers answer in host order, hence the conversion
	// below.
	if (a == 0)
		return EADDRNOTAVAIL;
	*srcp = htobe32_k(a);
	return 0;
}

// A buffer of fewer than four bytes cannot hold the start of an option record and counts as no
// options. in_pcb_sendopts uses the same limit, so length and contents agree.
int in_pcb_ipoptlen(const struct inpcb *inp)
{
	const struct mbuf *o = inp->inp_options;
	return o != nullptr && o->m_len >= 4 ? mtod(o, const struct ipoption_rec *)->ipopt_len : 0;
}

const struct ipoption_rec *in_pcb_sendopts(const struct inpcb *inp, const struct ip_sendctl *sc)
{
	// Options given with the send replace the block's own entirely. opts_set decides and not the
	// length, so a sender can also ask for none.
	if (sc != nullptr && sc->opts_set)
		return &sc->opts;
	if (inp->inp_options != nullptr && inp->inp_options->m_len >= 4)
		return mtod(inp->inp_options, const struct ipoption_rec *);
	return nullptr;
}

// Expects room for the options behind the IP header already. With a source route the destination
// changes; true tells the caller that ip_dst is now the first hop.
bool in_pcb_putopts(struct mbuf *m, const struct ipoption_rec *o)
{
	auto *ip = mtod(m, struct ip *);
	int len = o->ipopt_len;
	uint8_t *opts = reinterpret_cast<uint8_t *>(ip + 1);
	memcpy(opts, o->ipopt_list, (size_t)len);
	// The header length counts 4-byte words, so the options must be padded to a multiple of four.
	// With 8 bytes of options, (20 + 8) >> 2 is 7 and the byte becomes 0x47.
	ip->ip_vhl = (uint8_t)((IPVERSION << 4) | ((sizeof(struct ip) + (size_t)len) >> 2));
	be16enc(&ip->ip_len, (uint16_t)(be16dec(&ip->ip_len) + len));
	if (o->ipopt_first == 0 || o->ipopt_first + 4 > len)
		return false;
	struct in_addr hop;
	memcpy(&hop, opts + o->ipopt_first, 4);
	// Swaps the two addresses: the packet goes to the first hop, and the final destination takes
	// its slot in the option. The hop has to be saved before its slot is overwritten.
	memcpy(opts + o->ipopt_first, &ip->ip_dst, 4);
	ip->ip_dst = hop;
	return true;
}

// On EMSGSIZE the packet is untouched and still the caller's. On ENOBUFS m_prepend has freed it
// and *mp is null. With a 20-byte header 65515 bytes still fit, as 65515 + 20 is 65535.
int in_pcb_prepend(struct mbuf **mp, int hdrlen)
{
	struct mbuf *m = *mp;
	if (m->m_pkthdr.len + hdrlen > IP_MAXPACKET)
		return EMSGSIZE;
	if ((m = *mp = m_prepend(m, hdrlen, M_NOWAIT)) == nullptr)
		return ENOBUFS;
	// m_prepend adjusts the buffer's length but not the packet's, so the total is corrected here.
	m->m_pkthdr.len += hdrlen;
	memset(mtod(m, uint8_t *), 0, (size_t)hdrlen);
	return 0;
}

// ---------------------------------------------------------------------
// Socket addresses.

struct sockaddr *in_sockaddr(uint16_t port, const struct in_addr *addr)
{
	// May sleep, so no block lock can be held by the caller. The result is never null and belongs
	// to the caller; the port is stored as given, in network order.
	auto *sin = static_cast<struct sockaddr_in *>(malloc(sizeof(struct sockaddr_in), M_SONAME, M_WAITOK | M_ZERO));
	sin->sin_len = sizeof(*sin);
	sin->sin_family = AF_INET;
	sin->sin_addr = *addr;
	sin->sin_port = port;
	return reinterpret_cast<struct sockaddr *>(sin);
}

namespace {

int pcb_sockaddr(struct socket *so, struct sockaddr **nam, bool peer)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	// Port and address are copied under the lock so that they belong together. The sockaddr is
	// allocated after the unlock because that may sleep.
	INP_RLOCK(inp);
	uint16_t port = peer ? inp->inp_fport : inp->inp_lport;
	struct in_addr addr = peer ? inp->inp_faddr : inp->inp_laddr;
	INP_RUNLOCK(inp);
	*nam = in_sockaddr(port, &addr);
	return 0;
}

} // namespace

int in_getsockaddr(struct socket *so, struct sockaddr **nam) { return pcb_sockaddr(so, nam, false); }
int in_getpeeraddr(struct socket *so, struct sockaddr **nam) { return pcb_sockaddr(so, nam, true); }

// ---------------------------------------------------------------------
// The exported image and the pcblist export.

void in_pcb_image(const struct inpcb *inp, struct inpcb_image *x)
{
	// Clearing the whole image first keeps old memory contents in padding or unset fields from
	// reaching the reader.
	memset(x, 0, sizeof(*x));
	x->hash[0] = a32(inp->inp_hash.le_next);
	x->hash[1] = a32(inp->inp_hash.le_prev);
	x->grouphash[0] = a32(inp->inp_grouphash.le_next);
	x->grouphash[1] = a32(inp->inp_grouphash.le_prev);
	x->list[0] = a32(inp->inp_list.le_next);
	x->list[1] = a32(inp->inp_list.le_prev);
	x->rtlink[0] = a32(inp->inp_rtnext);
	x->rtlink[1] = a32(inp->inp_rtprev);
	x->flow = inp->inp_flow;
	x->inc_flags = inp->inp_inc.inc_flags;
	x->inc_len = inp->inp_inc.inc_len;
	x->fport = inp->inp_fport;
	x->lport = inp->inp_lport;
	// All 16 bytes are copied for both families; an IPv4 address sits in the last four.
	memcpy(x->faddr, inp->inp_inc.inc_faddr.ie6_addr, 16);
	memcpy(x->laddr, inp->inp_inc.inc_laddr.ie6_addr, 16);
	x->rt = a32(inp->inp_rt);
	x->rtbl_idx = inp->inp_rtbl_idx;
	x->dscp = inp->inp_dscp;
	x->ppcb = a32(inp->inp_ppcb);
	x->pcbinfo = a32(inp->inp_pcbinfo);
	x->group = a32(inp->inp_group);
	x->wildnodes = a32(inp->inp_wildnodes);
	x->socket = a32(inp->inp_socket);
	x->state_word = inp->inp_state_word;
	x->flags = inp->inp_flags;
	x->flags2 = inp->inp_flags2;
	x->vflag = inp->inp_vflag;
	x->ip_ttl = inp->inp_ip_ttl;
	x->ip_mttl = inp->inp_ip_mttl;
	x->ip_p = inp->inp_ip_p;
	x->ip_minttl = inp->inp_ip_minttl;
	x->flowid = inp->inp_flowid;
	x->refcount = inp->inp_refcount;
	x->ip_tos = inp->inp_ip_tos;
	x->options = a32(inp->inp_options);
	x->moptions = a32(inp->inp_moptions);
	x->mcast_addr = inp->inp_mcast_addr;
	x->optstate = inp->inp_optstate;
	x->outputopts = a32(inp->in6p_outputopts);
	x->in6_moptions = a32(inp->in6p_moptions);
	x->icmp6filt = a32(inp->in6p_icmp6filt);
	memcpy(x->inherited, inp->inp_inherited, sizeof(x->inherited));
	x->cksum = inp->in6p_cksum;
	x->hops = inp->in6p_hops;
	memcpy(x->optbytes, inp->in6p_optbytes, sizeof(x->optbytes));
	x->portlist[0] = a32(inp->inp_portlist.le_next);
	x->portlist[1] = a32(inp->inp_portlist.le_prev);
	x->phd = a32(inp->inp_phd);
	x->ifl_idx = inp->inp_ifl_idx;
	x->flags3 = inp->inp_flags3;
	x->destructor = a32(reinterpret_cast<const void *>(inp->inp_destructor));
	x->destructor_arg = a32(inp->inp_destructor_arg);
	x->gencnt = inp->inp_gencnt;
}

// Called with the table's read lock held, which is released on every path. inp may be null if the
// caller's lookup failed, giving ENOENT.
int in_pcb_getcred_out(struct inpcbinfo *pcbinfo, struct inpcb *inp, struct sysctl_req *req)
{
	if (inp == nullptr) {
		INP_INFO_RUNLOCK(pcbinfo);
		return ENOENT;
	}
	// The block is locked before the table is let go. In the other order it could be freed in
	// between.
	INP_RLOCK(inp);
	INP_INFO_RUNLOCK(pcbinfo);
	int error = 0;
	uint8_t out[XUCRED_SIZE];
	if (inp->inp_socket == nullptr || inp->inp_socket->so_cred == nullptr) {
		error = ENOENT;
	} else if ((error = cr_canseesocket(req->td->td_ucred, inp->inp_socket)) == 0) {
		struct xucred x;
		cru2x(inp->inp_socket->so_cred, &x);
		xucred_encode(&x, out);
	}
	INP_RUNLOCK(inp);
	// The copy to the reader is made from a local buffer after the locks are gone, since touching
	// user memory may sleep.
	return error != 0 ? error : SYSCTL_OUT(req, out, sizeof(out));
}

int in_pcblist_export(struct inpcbinfo *pcbinfo, struct sysctl_req *req)
{
	// A call without a buffer asks for the size. An eighth is added for blocks made in the
	// meantime: 800 blocks are announced as 900 records, plus the header and the trailer.
	if (req->oldptr == nullptr) {
		uint32_t n = pcbinfo->ipi_count;
		req->oldidx = (size_t)(n + n / 8) * XINPCB_LEN + 2 * XINPGEN_LEN;
		return 0;
	}
	if (req->newptr != nullptr)
		return EPERM;
	INP_INFO_RLOCK(pcbinfo);
	// The generation and the count are the snapshot. Blocks with a higher generation later on were
	// made or freed since and are left out.
	uint64_t gencnt = pcbinfo->ipi_gencnt;
	uint32_t n = pcbinfo->ipi_count;
	INP_INFO_RUNLOCK(pcbinfo);
	struct xinpgen xig = { XINPGEN_LEN, n, gencnt, so_gencnt };
	int error = SYSCTL_OUT(req, &xig, sizeof(xig));
	if (error != 0)
		return error;
	auto **list = static_cast<struct inpcb **>(malloc(sizeof(struct inpcb *) * (n + 1), M_TEMP, M_WAITOK));
	uint32_t i = 0;
	INP_INFO_RLOCK(pcbinfo);
	struct inpcb *inp;
	LIST_FOREACH(inp, pcbinfo->ipi_listhead, inp_list) {
		// The table may have grown since the count was taken; the array has room for n blocks, so
		// the walk stops there.
		if (i >= n)
			break;
		if (inp->inp_gencnt <= gencnt && inp->inp_socket != nullptr &&
		    (req->td == nullptr || cr_canseesocket(req->td->td_ucred, inp->inp_socket) == 0)) {
			// The reference keeps the block's memory valid after the table lock is dropped, so the
			// copying below can sleep without blocking the table.
			in_pcbref(inp);
			list[i++] = inp;
		}
	}
	INP_INFO_RUNLOCK(pcbinfo);
	auto *xi = static_cast<struct xinpcb *>(malloc(sizeof(struct xinpcb), M_TEMP, M_WAITOK));
	// Each entry holds a reference that is dropped in this loop alone, so all of them must be
	// visited.
	for (uint32_t k = 0; k < i; k++) {
		inp = list[k];
		INP_WLOCK(inp);
		// A result of 1 means that the block was freed meanwhile and this was its last reference.
		// The pointer is dead and already unlocked.
		if (in_pcbrele(inp))
			continue;
		if (inp->inp_gencnt > gencnt) {
			INP_WUNLOCK(inp);
			continue;
		}
		memset(xi, 0, sizeof(*xi));
		xi->xi_len = XINPCB_LEN;
		in_pcb_image(inp, &xi->xi_inp);
		if (inp->inp_socket != nullptr) {
			struct xsocket xso;
			sotoxsocket(inp->inp_socket, &xso);
			memcpy(xi->xi_socket, xso.xso_bytes, sizeof(xi->xi_socket));
		}
		INP_WUNLOCK(inp);
		error = SYSCTL_OUT(req, xi, sizeof(*xi));
	}
	free(xi, M_TEMP);
	free(list, M_TEMP);
	// The trailer repeats the header with current numbers. A reader that finds the two generations
	// different knows that the list changed while it was copied.
	if (error == 0) {
		INP_INFO_RLOCK(pcbinfo);
		xig = { XINPGEN_LEN, pcbinfo->ipi_count, pcbinfo->ipi_gencnt, so_gencnt };
		INP_INFO_RUNLOCK(pcbinfo);
		error = SYSCTL_OUT(req, &xig, sizeof(xig));
	}
	return error;
}

// ---------------------------------------------------------------------
// Port ranges.

void ipport_tick(void *)
{
	// With the default of 10, 15 choices since the last tick set the pause to 45. Each calmer tick
	// takes one off, and a new burst sets it back to 45.
	if (ipport_tcpallocs > ipport_tcplastcount + ipport_randomcps)
		ipport_stoprandom = ipport_randomtime;
	else if (ipport_stoprandom > 0)
		ipport_stoprandom--;
	ipport_tcplastcount = ipport_tcpallocs;
	// The callout fires once, so each run arms the next, one second later.
	callout_reset(&ipport_callout, hz, ipport_tick, nullptr);
}

void ipport_tick_start(void)
{
	// Several callers may start the timer; initialising a callout that is already pending would
	// corrupt its queue.
	if (ipport_started)
		return;
	ipport_started = true;
	callout_init(&ipport_callout, CALLOUT_MPSAFE);
	callout_reset(&ipport_callout, hz, ipport_tick, nullptr);
}

namespace {

void clamp(int *v, int lo, int hi)
{
	if (*v < lo)
		*v = lo;
	if (*v > hi)
		*v = hi;
}

} // namespace

// The new value is stored first and then forced into range, so writing 80 to "first" ends up as
// 1024. All six limits are clamped each time, whichever was written. A first above its last is
// allowed and means a downward search.
int sysctl_net_ipport_check(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, oidp->oid_arg1, oidp->oid_arg2, req);
	if (error == 0) {
		clamp(&ipport_lowfirstauto, 1, 1023);
		clamp(&ipport_lowlastauto, 1, 1023);
		clamp(&ipport_firstauto, 1024, 65535);
		clamp(&ipport_lastauto, 1024, 65535);
		clamp(&ipport_hifirstauto, 1024, 65535);
		clamp(&ipport_hilastauto, 1024, 65535);
	}
	return error;
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_iif_restrict, CTLFLAG_RW, &ip_iif_restrict, 0,
    "incoming-interface check for PCBs that ask for it");
SYSCTL_NODE(_net_inet_ip, 3, portrange, CTLFLAG_RW, nullptr, "IP Ports");
#define PORT_NODE(name, var)                                                                          \
	SYSCTL_PROC(_net_inet_ip_portrange, OID_AUTO, name, CTLTYPE_INT | CTLFLAG_RW, &var, 0,       \
	    sysctl_net_ipport_check, "I", "")
PORT_NODE(lowfirst, ipport_lowfirstauto);
PORT_NODE(lowlast, ipport_lowlastauto);
PORT_NODE(first, ipport_firstauto);
PORT_NODE(last, ipport_lastauto);
PORT_NODE(hifirst, ipport_hifirstauto);
PORT_NODE(hilast, ipport_hilastauto);
#undef PORT_NODE
// CTLFLAG_SECURE stops changes to the reserved range once the system runs at a raised security
// level.
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, reservedhigh, CTLFLAG_RW | CTLFLAG_SECURE, &ipport_reservedhigh, 0, "");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, reservedlow, CTLFLAG_RW | CTLFLAG_SECURE, &ipport_reservedlow, 0, "");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, randomized, CTLFLAG_RW, &ipport_randomized, 0,
    "Enable random port allocation");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, randomcps, CTLFLAG_RW, &ipport_randomcps, 0,
    "Maximum number of random port allocations before switching to a sequental one");
SYSCTL_INT(_net_inet_ip_portrange, OID_AUTO, randomtime, CTLFLAG_RW, &ipport_randomtime, 0,
    "Minimum time to keep sequental port allocation before switching to a random one");
