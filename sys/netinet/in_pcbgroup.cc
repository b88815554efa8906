// PCB groups: the receive paths of TCP and UDP match blocks under one
// group's mutex instead of the protocol-wide lock. A connected block is in
// the group of its tuple; a wildcard block is also on every group's
// wildcard list, since a packet for it may hash to any group.
#include "sys/netinet/in_pcb.h"
#include "sys/sys/endian.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/net/route/route.h"
#include "sys/sys/domain.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"

MALLOC_DECLARE(M_PCB);

namespace {

uint32_t last32(const uint8_t *a) { return he32dec(a + 12); }

struct in_pcbgroup *group_of(struct inpcbinfo *pcbinfo, uint32_t key)
{
	if (pcbinfo->ipi_ngroups == 0)
		return nullptr;
	return &pcbinfo->ipi_groups[key % pcbinfo->ipi_ngroups];
}

uint32_t key4(const struct inpcbinfo *pcbinfo, uint32_t laddr, uint32_t faddr, uint16_t fport)
{
	switch (pcbinfo->ipi_groupkey) {
	case IPI_GROUPKEY_TCP:
		return (uint32_t)fport ^ faddr;
	case IPI_GROUPKEY_UDP:
		return laddr ^ faddr;
	default:
		return 0;
	}
}

uint32_t key6(const struct inpcbinfo *pcbinfo, const uint8_t *laddr, const uint8_t *faddr, uint16_t fport)
{
	switch (pcbinfo->ipi_groupkey) {
	case IPI_GROUPKEY_TCP:
		return (uint32_t)fport ^ faddr[15];
	case IPI_GROUPKEY_UDP:
		return last32(laddr) ^ last32(faddr);
	default:
		return 0;
	}
}

struct inpcbhead *bucket(struct in_pcbgroup *g, uint32_t faddr, uint16_t lport, uint16_t fport)
{
	return &g->ipg_hashbase[in_pcb_hashkey(faddr, lport, fport, g->ipg_hashmask)];
}

bool unspecified_foreign(const struct inpcb *inp)
{
	static const uint8_t zero[16] = {};
	if (inp->inp_vflag & INP_IPV6)
		return memcmp(inp->in6p_faddr, zero, 16) == 0;
	return inp->inp_faddr.s_addr == 0;
}

// The block a lookup found, locked when asked: a reference holds it while
// the group's mutex is let go; none when it was freed meanwhile.
struct inpcb *lock_found(struct in_pcbgroup *g, struct inpcb *found, bool lock)
{
	if (!lock) {
		mtx_unlock(&g->ipg_mtx);
		return found;
	}
	// The group's mutex ranks after the block's lock: never lock the block
	// under it, even by a try.
	in_pcbref(found);
	mtx_unlock(&g->ipg_mtx);
	INP_WLOCK(found);
	if (in_pcbrele(found))
		return nullptr;
	return found;
}

} // namespace

void in_pcbgroup_init(struct inpcbinfo *pcbinfo, int hash_nelements, uint32_t ngroups, const char *name)
{
	if (ngroups == 0)
		return;
	pcbinfo->ipi_groups = static_cast<struct in_pcbgroup *>(
	    malloc(sizeof(struct in_pcbgroup) * ngroups, M_PCB, M_WAITOK | M_ZERO));
	pcbinfo->ipi_ngroups = ngroups;
	for (uint32_t i = 0; i < ngroups; i++) {
		struct in_pcbgroup *g = &pcbinfo->ipi_groups[i];
		g->ipg_hashbase = static_cast<struct inpcbhead *>(hashinit(hash_nelements, M_PCB, &g->ipg_hashmask));
		mtx_init(&g->ipg_mtx, name, nullptr, MTX_DEF);
	}
	printf("###PCB Group initialized for %s\n", name);
}

void in_pcbgroup_destroy(struct inpcbinfo *pcbinfo)
{
	if (pcbinfo->ipi_ngroups == 0)
		return;
	for (uint32_t i = 0; i < pcbinfo->ipi_ngroups; i++) {
		mtx_destroy(&pcbinfo->ipi_groups[i].ipg_mtx);
		free(pcbinfo->ipi_groups[i].ipg_hashbase, M_PCB);
	}
	free(pcbinfo->ipi_groups, M_PCB);
	pcbinfo->ipi_groups = nullptr;
	pcbinfo->ipi_ngroups = 0;
}

struct in_pcbgroup *in_pcbgroup_byinpcb(const struct inpcb *inp)
{
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	if (inp->inp_vflag & INP_IPV6)
		return in6_pcbgroup_byinpcb(inp);
	return group_of(pcbinfo, key4(pcbinfo, inp->inp_laddr.s_addr, inp->inp_faddr.s_addr, inp->inp_fport));
}

struct in_pcbgroup *in6_pcbgroup_byinpcb(const struct inpcb *inp)
{
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	return group_of(pcbinfo, key6(pcbinfo, inp->in6p_laddr, inp->in6p_faddr, inp->inp_fport));
}

struct in_pcbgroup *in6_pcbgroup_bytuple(struct inpcbinfo *pcbinfo, const struct in6_addr *laddr, uint16_t,
    const struct in6_addr *faddr, uint16_t fport)
{
	return group_of(pcbinfo, key6(pcbinfo, laddr->s6_addr, faddr->s6_addr, fport));
}

struct in_pcbgroup *in_pcbgroup_bytuple(struct inpcbinfo *pcbinfo, struct in_addr laddr, uint16_t,
    struct in_addr faddr, uint16_t fport)
{
	return group_of(pcbinfo, key4(pcbinfo, laddr.s_addr, faddr.s_addr, fport));
}

void in_pcbwild_remove(struct inpcb *inp)
{
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	struct in_pcbwild *nodes = inp->inp_wildnodes;
	if (nodes == nullptr)
		return;
	for (uint32_t i = 0; i < pcbinfo->ipi_ngroups; i++) {
		struct in_pcbgroup *g = &pcbinfo->ipi_groups[i];
		mtx_lock(&g->ipg_mtx);
		struct in_pcbwild *n = &nodes[i];
		if (n->iw_prevp != nullptr) {
			*n->iw_prevp = n->iw_next;
			if (n->iw_next != nullptr)
				n->iw_next->iw_prevp = n->iw_prevp;
		}
		mtx_unlock(&g->ipg_mtx);
	}
	free(nodes, M_PCB);
	inp->inp_wildnodes = nullptr;
}

void in_pcbgroup_remove(struct inpcb *inp)
{
	struct in_pcbgroup *g = inp->inp_group;
	if (g != nullptr) {
		mtx_lock(&g->ipg_mtx);
		LIST_REMOVE(inp, inp_grouphash);
		inp->inp_group = nullptr;
		mtx_unlock(&g->ipg_mtx);
	}
	if (inp->inp_wildnodes != nullptr)
		in_pcbwild_remove(inp);
}

void in_pcbgroup_update(struct inpcb *inp)
{
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	bool dropped = (inp->inp_vflag & INP_DROPPED) != 0;
	struct in_pcbgroup *r = dropped ? nullptr : in_pcbgroup_byinpcb(inp);
	struct in_pcbgroup *s = inp->inp_group;
	bool move = r != s || (inp->inp_wildnodes != nullptr && last32(inp->in6p_faddr) != 0);
	if (move && s != nullptr) {
		mtx_lock(&s->ipg_mtx);
		LIST_REMOVE(inp, inp_grouphash);
		inp->inp_group = nullptr;
		mtx_unlock(&s->ipg_mtx);
	}
	if (move && r != nullptr) {
		uint32_t f = last32(inp->in6p_faddr);
		mtx_lock(&r->ipg_mtx);
		LIST_INSERT_HEAD(bucket(r, f, inp->inp_lport, inp->inp_fport), inp, inp_grouphash);
		inp->inp_group = r;
		mtx_unlock(&r->ipg_mtx);
	}
	bool wild = !dropped && unspecified_foreign(inp);
	if (wild) {
		if (inp->inp_wildnodes != nullptr || pcbinfo->ipi_ngroups == 0)
			return;
		auto *nodes = static_cast<struct in_pcbwild *>(
		    malloc(sizeof(struct in_pcbwild) * pcbinfo->ipi_ngroups, M_PCB, M_NOWAIT | M_ZERO));
		if (nodes == nullptr)
			return;
		inp->inp_wildnodes = nodes;
		for (uint32_t i = 0; i < pcbinfo->ipi_ngroups; i++) {
			struct in_pcbgroup *g = &pcbinfo->ipi_groups[i];
			struct in_pcbwild *n = &nodes[i];
			n->iw_inp = inp;
			mtx_lock(&g->ipg_mtx);
			n->iw_next = g->ipg_wildlist;
			if (n->iw_next != nullptr)
				n->iw_next->iw_prevp = &n->iw_next;
			g->ipg_wildlist = n;
			n->iw_prevp = &g->ipg_wildlist;
			mtx_unlock(&g->ipg_mtx);
		}
		return;
	}
	if (inp->inp_wildnodes != nullptr)
		in_pcbwild_remove(inp);
}

struct inpcb *in_pcblookup_group(struct inpcbinfo *pcbinfo, struct in_addr faddr, uint16_t fport,
    struct in_addr laddr, uint16_t lport, uint16_t rtbl_idx, int flags)
{
	struct in_pcbgroup *g = in_pcbgroup_bytuple(pcbinfo, laddr, lport, faddr, fport);
	if (g == nullptr)
		return nullptr;
	auto passes = [&](const struct inpcb *inp) {
		return match_inp_rtbl_index(AF_INET_FAMILY, inp, rtbl_idx, MATCH_RTB_ID, 0) ||
		    rnh_lookup_inp_rtb_chain(inp, laddr, rtbl_idx);
	};
	struct inpcb *found = nullptr, *inp;
	mtx_lock(&g->ipg_mtx);
	// The tuple is read before the family flag: many connections from one
	// peer share a bucket (the key takes the ports in network order), and
	// the ports reject them from the line the addresses are on.
	LIST_FOREACH(inp, bucket(g, faddr.s_addr, lport, fport), inp_grouphash) {
		if (inp->inp_fport == fport && inp->inp_lport == lport && inp->inp_faddr.s_addr == faddr.s_addr &&
		    inp->inp_laddr.s_addr == laddr.s_addr && (inp->inp_vflag & INP_IPV4) && passes(inp)) {
			found = inp;
			break;
		}
	}
	if (found == nullptr && (flags & INPLOOKUP_WILDCARD)) {
		struct inpcb *local_wild = nullptr, *mapped_wild = nullptr;
		for (struct in_pcbwild *n = g->ipg_wildlist; n != nullptr; n = n->iw_next) {
			inp = n->iw_inp;
			if (!(inp->inp_vflag & INP_IPV4) || inp->inp_faddr.s_addr != 0 || inp->inp_lport != lport ||
			    inp->inp_socket == nullptr || !passes(inp))
				continue;
			if (inp->inp_laddr.s_addr == laddr.s_addr) {
				found = inp;
				break;
			}
			if (inp->inp_laddr.s_addr == 0) {
				struct socket *so = inp->inp_socket;
				bool v6 = so->so_proto != nullptr && so->so_proto->pr_domain != nullptr &&
				    so->so_proto->pr_domain->dom_family == 28;
				if (v6)
					mapped_wild = inp;
				else
					local_wild = inp;
			}
		}
		if (found == nullptr)
			found = local_wild != nullptr ? local_wild : mapped_wild;
	}
	if (found == nullptr) {
		mtx_unlock(&g->ipg_mtx);
		return nullptr;
	}
	return lock_found(g, found, true);
}

struct inpcb *in6_pcblookup_group(struct inpcbinfo *pcbinfo, const struct in6_addr *faddr, uint16_t fport,
    const struct in6_addr *laddr, uint16_t lport, uint16_t rtbl_idx, int flags)
{
	struct in_pcbgroup *g = in6_pcbgroup_bytuple(pcbinfo, laddr, lport, faddr, fport);
	if (g == nullptr)
		return nullptr;
	auto passes = [&](const struct inpcb *inp) {
		return match_inp_rtbl_index(AF_INET6_FAMILY, inp, rtbl_idx, MATCH_RTB_ID, 0) != 0;
	};
	struct inpcb *found = nullptr, *inp;
	mtx_lock(&g->ipg_mtx);
	LIST_FOREACH(inp, bucket(g, last32(faddr->s6_addr), lport, fport), inp_grouphash) {
		if (inp->inp_fport == fport && inp->inp_lport == lport && (inp->inp_vflag & INP_IPV6) &&
		    memcmp(inp->in6p_faddr, faddr->s6_addr, 16) == 0 && memcmp(inp->in6p_laddr, laddr->s6_addr, 16) == 0 &&
		    passes(inp)) {
			found = inp;
			break;
		}
	}
	if (found == nullptr && (flags & INPLOOKUP_WILDCARD)) {
		struct inpcb *wild = nullptr;
		for (struct in_pcbwild *n = g->ipg_wildlist; n != nullptr; n = n->iw_next) {
			inp = n->iw_inp;
			if (!(inp->inp_vflag & INP_IPV6) || !unspecified_foreign(inp) || inp->inp_lport != lport ||
			    !passes(inp))
				continue;
			if (memcmp(inp->in6p_laddr, laddr->s6_addr, 16) == 0) {
				found = inp;
				break;
			}
			if (in6_is_unspecified(in6p_laddr6(inp)))
				wild = inp;
		}
		if (found == nullptr)
			found = wild;
	}
	if (found == nullptr) {
		mtx_unlock(&g->ipg_mtx);
		return nullptr;
	}
	return lock_found(g, found, (flags & INPLOOKUP_WLOCKPCB) != 0);
}
