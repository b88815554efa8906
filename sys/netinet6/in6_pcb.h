#ifndef _NETINET6_IN6_PCB_H_
#define _NETINET6_IN6_PCB_H_

// The IPv6 side of the internet control blocks: binding with automatic
// ports and the IPv4-mapped rules, connecting with source and hop-limit
// choice, the lookups under the routing-table rule, error notification
// and the IPv6 socket addresses. Blocks keep addresses and ports in
// network order, as the IPv4 side does.
#include "sys/netinet/in_pcb.h"
#include "sys/netinet6/in6.h"

struct ip6_pktopts;

// Settings of the IPv6 sockets (net.inet6.ip6.v6only, auto_flowlabel).
extern int ip6_v6only, ip6_auto_flowlabel;
// The errno each control-input command stands for.
extern const uint8_t inet6ctlerrmap[22];

inline constexpr uint32_t IPV6_FLOWLABEL_MASK = 0x000fffff;   // host order
inline constexpr uint32_t IPV6_VERSION_MASK = 0xf0000000;

// ::ffff:a.b.c.d
inline bool in6_is_v4mapped(const struct in6_addr *a)
{
	for (int i = 0; i < 10; i++)
		if (a->s6_addr[i] != 0)
			return false;
	return a->s6_addr[10] == 0xff && a->s6_addr[11] == 0xff;
}
// The block's local and foreign addresses as IPv6 addresses.
inline const struct in6_addr *in6p_laddr6(const struct inpcb *inp)
{
	return reinterpret_cast<const struct in6_addr *>(inp->in6p_laddr);
}
inline const struct in6_addr *in6p_faddr6(const struct inpcb *inp)
{
	return reinterpret_cast<const struct in6_addr *>(inp->in6p_faddr);
}

// The end of an IPv6 transport's detach (info and block write-locked;
// unlocks both): its hop-by-hop receiver count goes with the block.
void in6_pcb_detach_free(struct inpcb *inp);

// ---- Binding and connecting ----
int in6_pcbbind(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred);
int in6_pcbsetport(struct in6_addr *laddr, struct inpcb *inp, struct ucred *cred);
int in6_pcbladdr(struct inpcb *inp, struct sockaddr *nam, struct in6_addr *src);
int in6_pcbconnect(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred);
void in6_pcbdisconnect(struct inpcb *inp);

// ---- Lookups (a result is neither locked nor referenced) ----
struct inpcb *in6_pcblookup_hash(struct inpcbinfo *pcbinfo, const struct in6_addr *faddr, uint16_t fport,
    const struct in6_addr *laddr, uint16_t lport, uint16_t rtbl_idx, int flags);
struct inpcb *in6_pcblookup_local(struct inpcbinfo *pcbinfo, const struct in6_addr *laddr, uint16_t lport,
    uint16_t rtbl_idx, uint8_t lrid, int wild_okay);
// Tells the sockets of a destination about an error (command of the
// control input); src may be null.
void in6_pcbnotify(struct inpcbinfo *pcbinfo, const struct sockaddr *dst, uint16_t fport,
    const struct sockaddr *src, uint16_t lport, int cmd, void *cmdarg, struct inpcb *(*notify)(struct inpcb *, int));

// ---- The receive path with the PCB groups ----
struct in_pcbgroup *in6_pcbgroup_byinpcb(const struct inpcb *inp);
struct in_pcbgroup *in6_pcbgroup_bytuple(struct inpcbinfo *pcbinfo, const struct in6_addr *laddr, uint16_t lport,
    const struct in6_addr *faddr, uint16_t fport);
struct inpcb *in6_pcblookup_group(struct inpcbinfo *pcbinfo, const struct in6_addr *faddr, uint16_t fport,
    const struct in6_addr *laddr, uint16_t lport, uint16_t rtbl_idx, int flags);
// The IPv6 table a received packet arrived in (0xffff, any, when its unit
// has no IPv6 family).
uint16_t in6_pcb_packet_rtbl(const struct mbuf *m);

// The incoming-interface check (as in_pcb_iif_ok) for an IPv6 source.
bool in6_pcb_iif_ok(const struct inpcb *inp, const struct mbuf *m, uint16_t rtbl, const struct in6_addr *src);

// ---- Sending ----
// The source for a send to dst: *out and out, or null with *error set.
const struct in6_addr *in6_selectsrc(const struct sockaddr_in6 *dst, struct inpcb *inp,
    const struct ip6_pktopts *opts, int *error, uint16_t rtbl_idx, struct in6_addr *out);
int in6_selecthlim(const struct inpcb *inp, uint32_t ifl_idx);
// The unit a send leaves by: the one the options or the block name.
uint32_t in6_get_dstif(const struct ip6_pktopts *opts, const struct in6_addr *dst, const struct inpcb *inp);
// The fixed header of a block's send of plen payload bytes leaving by
// ifl: the block's flow label with the options' traffic class, the next
// header, the addresses and the hop limit (the options' when set).
void in6_pcb_header(struct ip6_hdr *ip6, const struct inpcb *inp, const struct ip6_pktopts *opts, uint8_t nxt,
    const struct in6_addr *src, const struct in6_addr *dst, uint32_t ifl, int plen);
// A random flow label (host order, 20 bits).
uint32_t ip6_randomflowlabel(void);

// ---- Socket addresses ----
struct sockaddr *in6_sockaddr(uint16_t port, const struct in6_addr *addr);
struct sockaddr *in6_v4mapsin6_sockaddr(uint16_t port, const struct in_addr *addr);
int in6_getsockaddr(struct socket *so, struct sockaddr **nam);
int in6_getpeeraddr(struct socket *so, struct sockaddr **nam);
int in6_mapped_sockaddr(struct socket *so, struct sockaddr **nam);
int in6_mapped_peeraddr(struct socket *so, struct sockaddr **nam);
// The socket address of a received packet's source (scope id: the
// receiving unit for link-local sources).
void init_sin6(struct sockaddr_in6 *sin6, const struct mbuf *m);
// The IPv4 address of an IPv4-mapped IPv6 socket address, as an IPv4
// socket address in place (16 bytes of the 28).
void in6_sin6_2_sin_in_sock(struct sockaddr *nam);
void in6_sin_2_v4mapsin6(const struct sockaddr_in *sin, struct sockaddr_in6 *sin6);
void in6_sin6_2_sin(struct sockaddr_in *sin, const struct sockaddr_in6 *sin6);
// Replaces an M_SONAME IPv4 name by its IPv4-mapped IPv6 form (allocated the same way).
void in6_sin_2_v4mapsin6_in_sock(struct sockaddr **nam);

#endif
