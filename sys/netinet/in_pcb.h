#ifndef _NETINET_IN_PCB_H_
#define _NETINET_IN_PCB_H_

// Internet protocol control blocks: one per TCP, UDP and raw socket of
// either family, kept by the protocol's information record with a list of
// all blocks, a connection hash, a port hash and the PCB groups; binding,
// connecting, the lookups with the routing-table rule, and the exported
// image of a block.
#include "sys/netinet/in.h"
#include "sys/sys/endian.h"
#include "sys/sys/mutex.h"
#include "sys/sys/queue.h"
#include "sys/sys/rwlock.h"
#include "sys/sys/types.h"

struct inpcb;
struct inpcbinfo;
struct in_pcbgroup;
struct in_pcbwild;
struct mbuf;
struct rtentry;
struct socket;
struct sockaddr;
struct sysctl_req;
struct thread;
struct ucred;
struct uma_zone;

LIST_HEAD(inpcbhead, inpcb);
LIST_HEAD(inpcbporthead, inpcbport);

// An IPv6 address, or twelve zero bytes and an IPv4 address.
union in_endaddr {
	uint8_t ie6_addr[16];
	struct {
		uint8_t ie_pad[12];
		struct in_addr ie_addr;
	} ie4;
};
static_assert(sizeof(union in_endaddr) == 16);

struct in_conninfo {
	uint8_t inc_flags;
	uint8_t inc_len;
	uint16_t inc_pad;
	uint16_t inc_fport;                // network order
	uint16_t inc_lport;                // network order
	union in_endaddr inc_faddr;
	union in_endaddr inc_laddr;
};

// The blocks bound to one local port.
struct inpcbport {
	LIST_ENTRY(inpcbport) phd_hash;
	struct inpcbhead phd_pcblist;
	uint16_t phd_port;                 // network order
};

struct inpcb {
	LIST_ENTRY(inpcb) inp_hash;        // connection-hash bucket
	LIST_ENTRY(inpcb) inp_grouphash;   // the group's hash
	LIST_ENTRY(inpcb) inp_list;        // every block of the protocol
	struct inpcb *inp_rtnext;          // blocks sharing the cached clone
	struct inpcb **inp_rtprev;
	uint32_t inp_flow;                 // network order
	struct in_conninfo inp_inc;
	struct rtentry *inp_rt;            // the cached clone, null when none
	uint16_t inp_rtbl_idx;
	uint8_t inp_dscp;
	uint8_t inp_dscp_pad;
	void *inp_ppcb;
	struct inpcbinfo *inp_pcbinfo;
	struct in_pcbgroup *inp_group;
	struct in_pcbwild *inp_wildnodes;
	struct socket *inp_socket;
	uint32_t inp_state_word;
	uint32_t inp_flags;
	uint32_t inp_flags2;
	uint8_t inp_vflag;
	uint8_t inp_ip_ttl;
	uint8_t inp_ip_mttl;
	uint8_t inp_ip_p;
	uint8_t inp_ip_minttl;
	uint8_t inp_minttl_pad[3];
	uint32_t inp_flowid;
	int32_t inp_refcount;
	uint8_t inp_ip_tos;
	struct mbuf *inp_options;
	void *inp_moptions;
	uint32_t inp_mcast_addr;
	uint32_t inp_optstate;
	void *in6p_outputopts;
	void *in6p_moptions;
	void *in6p_icmp6filt;
	uint32_t inp_inherited[4];
	int32_t in6p_cksum;
	uint8_t in6p_cksum_pad[2];
	int16_t in6p_hops;
	uint8_t in6p_optbytes[4];          // the second: the multicast hop limit
	LIST_ENTRY(inpcb) inp_portlist;
	struct inpcbport *inp_phd;
	uint32_t inp_ifl_idx;              // the unit the socket is tied to, 0 for none
	uint32_t inp_flags3;
	void (*inp_destructor)(void *arg);
	void *inp_destructor_arg;
	// Read by the clone cache: the IPv6 outgoing unit of the block's
	// options.
	uint32_t inp_ip6_outifl;
	// The IPv4 multicast sending unit (inp_mcast_addr its address) and
	// the connection mark of the IPv4 socket options.
	uint32_t inp_mcast_ifl;
	uint16_t inp_connmark;
	uint8_t inp_connmark_set;
	// Not zeroed on allocation from here on.
	uint64_t inp_gencnt;
	struct rwlock inp_lock;
};

#define inp_fport inp_inc.inc_fport
#define inp_lport inp_inc.inc_lport
#define inp_faddr inp_inc.inc_faddr.ie4.ie_addr
#define inp_laddr inp_inc.inc_laddr.ie4.ie_addr
#define in6p_faddr inp_inc.inc_faddr.ie6_addr
#define in6p_laddr inp_inc.inc_laddr.ie6_addr

// inp_flags
inline constexpr uint32_t INP_RECVOPTS = 0x1;
inline constexpr uint32_t INP_RECVRETOPTS = 0x2;
inline constexpr uint32_t INP_RECVDSTADDR = 0x4;
inline constexpr uint32_t INP_HDRINCL = 0x8;
inline constexpr uint32_t INP_HIGHPORT = 0x10;
inline constexpr uint32_t INP_LOWPORT = 0x20;
inline constexpr uint32_t INP_ANONPORT = 0x40;
inline constexpr uint32_t INP_RECVIF = 0x80;
inline constexpr uint32_t INP_MCAST_LOOP = 0x400;
inline constexpr uint32_t INP_DONTFRAG = 0x200;
inline constexpr uint32_t INP_RECV_ALL = 0x800;
inline constexpr uint32_t INP_ANYTABLE = 0x1000;
inline constexpr uint32_t INP_UDP_RECVHDR = 0x2000;
inline constexpr uint32_t INP_IIF_RESTRICT = 0x8000;
inline constexpr uint32_t IN6P_IPV6_V6ONLY = 0x10000;
inline constexpr uint32_t INP_L3_OUTPUT = 0x10000000;
inline constexpr uint32_t INP_RECVTOS = 0x20000000;
inline constexpr uint32_t INP_RECVL2IFL = 0x40000000;
inline constexpr uint32_t INP_DEFSRC = 0x4000;
inline constexpr uint32_t IN6P_AUTOFLOWLABEL = 0x1000000;
inline constexpr uint32_t IN6P_MTU = 0x4000000;
// The receive options that ask for control messages.
inline constexpr uint32_t INP_CONTROLOPTS = 0xeffe1187;
// inp_flags2
inline constexpr uint32_t INP_INHASHLIST = 0x2000;
// inp_flowid holds the engines' word TCP input took from a marked packet
// (or one given the block); IPv4 output stamps it on what the block sends.
inline constexpr uint32_t INP_REFLECT_SET = 0x10000000;
inline constexpr uint32_t INP_REFLECT_LEARNT = 0x20000000;
// inp_vflag
inline constexpr uint8_t INP_IPV4 = 0x1;
inline constexpr uint8_t INP_IPV6 = 0x2;
inline constexpr uint8_t INP_IPV6PROTO = 0x4;
inline constexpr uint8_t INP_TIMEWAIT = 0x8;
inline constexpr uint8_t INP_DROPPED = 0x20;
inline constexpr uint8_t INP_SOCKREF = 0x40;
// inp_flags3
inline constexpr uint32_t INP_REPL_SOCK = 0x2;
inline constexpr uint32_t INP_NO_RTLOOKUP = 0x8;
inline constexpr uint32_t INP_PIM_HELLO = 0x10;
inline constexpr uint32_t INP_PIM_OTHER = 0x20;
inline constexpr uint32_t INP_RTBL_SET = 0x80;
inline constexpr uint32_t INP_UDP_DELIVER_ALL = 0x100;
inline constexpr uint32_t INP_DSCP_SET = 0x200;
// inp_flags3 bits of the IPv4 receive and output options
inline constexpr uint32_t INP_RECVL2SRC = 0x1;
inline constexpr uint32_t INP_RECVPPP = 0x4;
inline constexpr uint32_t INP_PFE_MARK = 0x8;
inline constexpr uint32_t INP_RECVTAG107 = 0x40;

// Socket options read here.
inline constexpr uint32_t INP_SO_RTB_SRCADDR = 0x4000;

// Lookup flags.
inline constexpr int INPLOOKUP_WILDCARD = 1;
inline constexpr int INPLOOKUP_WLOCKPCB = 2;

// Which group key a protocol uses.
inline constexpr uint8_t IPI_GROUPKEY_NONE = 0;
inline constexpr uint8_t IPI_GROUPKEY_TCP = 1;
inline constexpr uint8_t IPI_GROUPKEY_UDP = 2;

struct inpcbinfo {
	struct inpcbhead *ipi_listhead;
	uint32_t ipi_count;
	uint16_t ipi_lastport, ipi_lastlow, ipi_lasthi;   // host order
	struct uma_zone *ipi_zone;
	struct in_pcbgroup *ipi_groups;
	uint32_t ipi_ngroups;
	struct inpcbhead *ipi_hashbase;
	u_long ipi_hashmask;
	struct inpcbporthead *ipi_porthashbase;
	u_long ipi_porthashmask;
	uint64_t ipi_gencnt;
	struct rwlock ipi_lock;
	uint8_t ipi_groupkey;              // IPI_GROUPKEY_*
};

// ---- The exported image (the first 260 bytes of a block, 32-bit pointers) ----
inline constexpr uint32_t INPCB_IMAGE_LEN = 260;
struct __attribute__((packed)) inpcb_image {
	uint32_t hash[2], grouphash[2], list[2], rtlink[2];
	uint32_t flow;
	uint8_t inc_flags, inc_len;
	uint16_t inc_pad;
	uint16_t fport, lport;
	uint8_t faddr[16], laddr[16];
	uint32_t rt;
	uint16_t rtbl_idx;
	uint8_t dscp, dscp_pad;
	uint32_t ppcb, pcbinfo, group, wildnodes, socket;
	uint32_t state_word;
	uint32_t flags, flags2;
	uint8_t vflag, ip_ttl, ip_mttl, ip_p, ip_minttl, minttl_pad[3];
	uint32_t flowid;
	int32_t refcount;
	uint8_t ip_tos, tos_pad[3];
	uint32_t options, moptions, mcast_addr, optstate;
	uint32_t outputopts, in6_moptions, icmp6filt;
	uint32_t inherited[4];
	int32_t cksum;
	uint8_t cksum_pad[2];
	int16_t hops;
	uint8_t optbytes[4];
	uint32_t portlist[2];
	uint32_t phd;
	uint32_t ifl_idx;
	uint32_t flags3;
	uint32_t destructor, destructor_arg;
	uint64_t gencnt;
	uint8_t lock[32];
};
static_assert(sizeof(struct inpcb_image) == INPCB_IMAGE_LEN);
static_assert(__builtin_offsetof(struct inpcb_image, fport) == 40);
static_assert(__builtin_offsetof(struct inpcb_image, rtbl_idx) == 80);
static_assert(__builtin_offsetof(struct inpcb_image, flags) == 108);
static_assert(__builtin_offsetof(struct inpcb_image, vflag) == 116);
static_assert(__builtin_offsetof(struct inpcb_image, refcount) == 128);
static_assert(__builtin_offsetof(struct inpcb_image, mcast_addr) == 144);
static_assert(__builtin_offsetof(struct inpcb_image, outputopts) == 152);
static_assert(__builtin_offsetof(struct inpcb_image, cksum) == 180);
static_assert(__builtin_offsetof(struct inpcb_image, hops) == 186);
static_assert(__builtin_offsetof(struct inpcb_image, portlist) == 192);
static_assert(__builtin_offsetof(struct inpcb_image, ifl_idx) == 204);
static_assert(__builtin_offsetof(struct inpcb_image, destructor) == 212);
static_assert(__builtin_offsetof(struct inpcb_image, gencnt) == 220);
void in_pcb_image(const struct inpcb *inp, struct inpcb_image *x);

// The pcblist export: a 24-byte generation record, a 380-byte record per
// block the caller may see, and the generation record again.
inline constexpr uint32_t XINPGEN_LEN = 24;
inline constexpr uint32_t XINPCB_LEN = 380;
struct __attribute__((packed)) xinpgen {
	uint32_t xig_len;
	uint32_t xig_count;
	uint64_t xig_gen;
	uint64_t xig_sogen;
};
static_assert(sizeof(struct xinpgen) == XINPGEN_LEN);
struct __attribute__((packed)) xinpcb {
	uint32_t xi_len;
	struct inpcb_image xi_inp;
	uint8_t xi_socket[108];
	uint8_t xi_pad[8];
};
static_assert(sizeof(struct xinpcb) == XINPCB_LEN);
static_assert(__builtin_offsetof(struct xinpcb, xi_socket) == 264);
int in_pcblist_export(struct inpcbinfo *pcbinfo, struct sysctl_req *req);
// The getcred nodes' answer: the exported credential of the socket of a
// connection found under the info's read lock (which this releases), to a
// caller allowed to see that socket; ENOENT without block or socket.
int in_pcb_getcred_out(struct inpcbinfo *pcbinfo, struct inpcb *inp, struct sysctl_req *req);

// ---- Life of a block ----
void in_pcbinfo_init(struct inpcbinfo *pcbinfo, const char *name, struct inpcbhead *listhead, int hash_nelements,
    int porthash_nelements, const char *zonename, int (*zoneinit)(void *, int, int),
    void (*zonefini)(void *, int), uint32_t zoneflags, uint32_t ngroups, const char *groupname);
void in_pcbinfo_destroy(struct inpcbinfo *pcbinfo);
int in_pcballoc(struct socket *so, struct inpcbinfo *pcbinfo);
// The attach of the IPv4 transports: buffers reserved, a block of the
// protocol for the socket; and the detach's end (called with the info and
// block write-locked; unlocks both).
int in_pcb_attach(struct socket *so, struct inpcbinfo *pcbinfo, u_long sendspace, u_long recvspace, uint8_t proto);
void in_pcb_detach_free(struct inpcb *inp);
// The shutdown of the IPv4 transports: no more sending.
int in_pcb_shutdown(struct socket *so);
void in_pcbref(struct inpcb *inp);
int in_pcbrele(struct inpcb *inp);
void in_pcbdetach(struct inpcb *inp);
void in_pcbfree(struct inpcb *inp);
void in_pcbdrop(struct inpcb *inp);
void in_pcbinherit(const struct inpcb *listener, struct inpcb *inp);
void in_pcbsosetlabel(struct socket *so);
int inpcb_register_destructor(struct socket *so, void (*cb)(void *), void *arg);
// The registered replication socket (kept by the chassis transport).
extern struct socket *replication_sock;

static inline struct inpcb *sotoinpcb(struct socket *so);

// ---- Binding and connecting (IPv4) ----
int in_pcbbind(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred);
int in_pcbbind_setup(struct inpcb *inp, struct sockaddr *nam, uint32_t *laddrp, uint16_t *lportp,
    struct ucred *cred);
int in_pcbconnect(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred);
int in_pcbconnect_setup(struct inpcb *inp, struct sockaddr *nam, uint32_t *laddrp, uint16_t *lportp,
    uint32_t *faddrp, uint16_t *fportp, struct inpcb **oinpp, struct ucred *cred);
void in_pcbdisconnect(struct inpcb *inp);
int in_pcbinshash(struct inpcb *inp);
void in_pcbrehash(struct inpcb *inp);

// ---- Lookups (addresses and ports in network order) ----
struct inpcb *in_pcblookup_hash(struct inpcbinfo *pcbinfo, struct in_addr faddr, uint16_t fport,
    struct in_addr laddr, uint16_t lport, uint16_t rtbl_idx, int flags);
struct inpcb *in_pcblookup_local(struct inpcbinfo *pcbinfo, struct in_addr laddr, uint16_t lport,
    uint16_t rtbl_idx, uint8_t lrid, int wild_okay);
int match_inp_rtbl_index(uint8_t af, const struct inpcb *inp, uint16_t rtbl_idx, int match_type, uint8_t lrid);
int rnh_lookup_inp_rtb_chain(const struct inpcb *inp, struct in_addr addr, uint16_t rtbl_idx);
void in_pcbnotifyall(struct inpcbinfo *pcbinfo, struct in_addr faddr, int error,
    struct inpcb *(*notify)(struct inpcb *, int));
// The table index lookups for binding pass (0xffff for any table), and the
// socket's logical router (255 for none).
uint16_t in_pcb_bind_rtbl(const struct inpcb *inp);
uint8_t in_pcb_lrid(const struct inpcb *inp);
// The IPv4 table a block sends in: an explicit table index, the table of
// the unit given or the block's own unit, else its logical router's
// default table.
struct rtb *in_rtb_lookup(uint8_t af, const struct inpcb *inp, uint32_t ifl_idx, uint16_t rtbl_idx, uint32_t x);

// The table a received packet arrived in: its receiving unit's IPv4
// table, or that of its next hop's family; 0xffff (any) when a link is
// missing.
uint16_t in_pcb_packet_rtbl(const struct mbuf *m);

// The incoming-interface check of the transports (net.inet.ip.ip_iif_restrict):
// true when the switch is off, the block did not ask, the table is
// unknown, or the source is reached through the receiving unit.
extern int ip_iif_restrict;
bool in_pcb_iif_ok(const struct inpcb *inp, const struct mbuf *m, uint16_t rtbl, struct in_addr src);

// ---- Clean-up after an internal address change (TCP sockets) ----
// Connections of the given table whose local address is addr start to
// disconnect.
void rt_cleanup_iri_sockets(uint16_t rtid, struct in_addr addr);
// The table of the internal routing instance's addresses.
inline constexpr uint16_t RT_TABLE_PRIVATE_IRI = 1;
// Cached routes of tables other than the internal one that lead to
// public next hops are let go.
void rt_cleanup_public_clones(void);

// ---- Sending ----
// The source address (network order) of a send from an unbound block to
// dst in rtb, or an errno: the block's own, the multicast sending address
// or the primary address for a group or broadcast, a unit's primary
// address for a do-not-route send tied to a unit (the table's own address
// with SO_RTB_SRCADDR when ifl_rtb_srcaddr), else the address that the
// route to dst gives (*rtp: that route). A do-not-route send with a
// route-lookup address (via, network order) takes the route to it, and
// the source its next hop gives.
int in_pcb_source(struct inpcb *inp, struct rtb *rtb, struct in_addr dst, uint32_t ifl, bool dontroute,
    bool ifl_rtb_srcaddr, struct rtentry **rtp, uint32_t *srcp, const struct in_addr *via = nullptr);
// The route of a do-not-route send's route-lookup address; none when the
// table has none.
struct rtentry *in_pcb_via_route(struct rtb *rtb, struct in_addr via, uint32_t ifl);
// Room for hdrlen zeroed header bytes in front of *mp: EMSGSIZE when the
// packet would pass the IPv4 maximum, ENOBUFS (packet freed, *mp null)
// without memory.
int in_pcb_prepend(struct mbuf **mp, int hdrlen);

// ---- Socket addresses ----
struct sockaddr *in_sockaddr(uint16_t port, const struct in_addr *addr);
int in_getsockaddr(struct socket *so, struct sockaddr **nam);
int in_getpeeraddr(struct socket *so, struct sockaddr **nam);

// ---- Port ranges ----
extern int ipport_lowfirstauto, ipport_lowlastauto, ipport_firstauto, ipport_lastauto, ipport_hifirstauto,
    ipport_hilastauto, ipport_reservedhigh, ipport_reservedlow, ipport_randomized, ipport_randomcps,
    ipport_randomtime;
extern int ipport_tcpallocs, ipport_tcplastcount, ipport_stoprandom;
void ipport_tick(void *arg);
// Starts the one-second tick (once).
void ipport_tick_start(void);

// ---- PCB groups ----
struct in_pcbwild {
	struct inpcb *iw_inp;
	struct in_pcbwild *iw_next;
	struct in_pcbwild **iw_prevp;
};
struct in_pcbgroup {
	struct inpcbhead *ipg_hashbase;
	u_long ipg_hashmask;
	struct in_pcbwild *ipg_wildlist;
	struct mtx ipg_mtx;
};
void in_pcbgroup_init(struct inpcbinfo *pcbinfo, int hash_nelements, uint32_t ngroups, const char *name);
void in_pcbgroup_destroy(struct inpcbinfo *pcbinfo);
struct in_pcbgroup *in_pcbgroup_byinpcb(const struct inpcb *inp);
struct in_pcbgroup *in_pcbgroup_bytuple(struct inpcbinfo *pcbinfo, struct in_addr laddr, uint16_t lport,
    struct in_addr faddr, uint16_t fport);
void in_pcbgroup_update(struct inpcb *inp);
void in_pcbgroup_remove(struct inpcb *inp);
void in_pcbwild_remove(struct inpcb *inp);
struct inpcb *in_pcblookup_group(struct inpcbinfo *pcbinfo, struct in_addr faddr, uint16_t fport,
    struct in_addr laddr, uint16_t lport, uint16_t rtbl_idx, int flags);

// A group or the limited broadcast address (network order).
static inline bool in_mcast_or_bcast(uint32_t addr_n)
{
	uint32_t a = be32toh_k(addr_n);
	return (a >> 28) == 0xe || a == 0xffffffffu;
}

// The IPv4 options a send carries: its control message's, else the
// socket's; none when it has neither.
struct ip_sendctl;
struct ipoption_rec;
const struct ipoption_rec *in_pcb_sendopts(const struct inpcb *inp, const struct ip_sendctl *sc);
// Puts the options behind the 20-byte header at the front of m (header
// length and total length grow with them). With a first hop, the header
// goes to the first hop and the option's slot takes the final destination;
// true then (the caller passes no route).
bool in_pcb_putopts(struct mbuf *m, const struct ipoption_rec *o);

// The length of the socket's IP options (kept in host order by the option
// code), 0 without.
int in_pcb_ipoptlen(const struct inpcb *inp);

// The credential a user request acts with: the calling thread's, else the
// socket's.
struct ucred *in_pcb_cred(struct socket *so, struct thread *td);

// The connection-hash bucket of a tuple (the hash and every group's).
static inline u_long in_pcb_hashkey(uint32_t faddr, uint16_t lport, uint16_t fport, u_long mask)
{
	return (faddr ^ (faddr >> 16) ^ (uint32_t)(lport ^ fport)) & mask;
}

#define INP_WLOCK(inp) rw_wlock(&(inp)->inp_lock)
#define INP_WUNLOCK(inp) rw_wunlock(&(inp)->inp_lock)
#define INP_RLOCK(inp) rw_rlock(&(inp)->inp_lock)
#define INP_RUNLOCK(inp) rw_runlock(&(inp)->inp_lock)
#define INP_INFO_WLOCK(ipi) rw_wlock(&(ipi)->ipi_lock)
#define INP_INFO_WUNLOCK(ipi) rw_wunlock(&(ipi)->ipi_lock)
#define INP_INFO_RLOCK(ipi) rw_rlock(&(ipi)->ipi_lock)
#define INP_INFO_RUNLOCK(ipi) rw_runlock(&(ipi)->ipi_lock)

#include "sys/sys/socketvar.h"
static inline struct inpcb *sotoinpcb(struct socket *so)
{
	return static_cast<struct inpcb *>(so->so_pcb);
}

#endif
