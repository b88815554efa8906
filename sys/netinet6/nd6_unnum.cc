// Unnumbered IPv6 families: a borrower copies its donor's addresses so
// that duplicate address detection and neighbour discovery work on its own
// link. A copy (flag 0x2000) shares the donor address's local and prefix
// next hops, each holding one more use; it never owns them. The
// solicited-node groups of the lent addresses are routed on the unit the
// interface model names to one receive next hop the donor's record keeps.
//
// Locks: Giant, from the routing socket and the DAD timer.
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

bool own_donor(const struct iff_t *b)
{
	return b->iff_unnum != nullptr && b->iff_ifl != nullptr && b->iff_unnum->iff_un_donor_idx == b->iff_ifl->ifl_index;
}

// A replica does not probe borrowed addresses (no system-state mark here
// asks it to), and neither does a system with probing switched off.
bool borrowing_off(void) { return rnh_is_replicated() || ip6_dad_count == 0; }

void nh_use(void *p)
{
	if (auto *nh = static_cast<struct rnh_t *>(p))
		rnh_ref_take(nh);
}

void nh_unuse(void *p)
{
	if (auto *nh = static_cast<struct rnh_t *>(p))
		rnh_ref_drop(nh);
}

void drop(struct iff_t *b, struct ifa_t *copy, bool stop_dad)
{
	struct in6_ifa *ia = ifatoia6(copy);
	(void)in6_ifadelete(b, copy);
	if (stop_dad && nd6_dad_find(ia) != nullptr)
		nd6_dad_delete(ia);
	nh_unuse(copy->ifa_nh[IFA_NH_LOCAL]);
	nh_unuse(copy->ifa_nh[IFA_NH_DEST]);
	in6_ifa_free(ia);
}

// The borrower's link hears the lent address's solicited-node group.
int group_op(struct iff_t *b, struct ifa_t *ifa, int op)
{
	struct in6_addr g;
	in6_solicited_node(&ifatoia6(ifa)->ia6_addr, &g);
	return nd6_mfilter(b, op, 128, &g);
}

int nd6_unnum_borrower_ifa_add_work(struct iff_t *b, struct ifa_t *ifa)
{
	struct ifa_t *pref = b->iff_unnum != nullptr ? b->iff_unnum->iff_un_pref_src : nullptr;
	if (pref != nullptr && pref != ifa)
		return 0;
	if (int err = group_op(b, ifa, IF_OP_ADD))
		return err;
	if (b->iff_flags & IFF_F_NO_DAD)
		return 0;
	return nd6_unnum_ifaadd(b, ifa);
}

int nd6_unnum_borrower_ifa_delete_work(struct iff_t *b, struct ifa_t *ifa)
{
	struct ifa_t *pref = b->iff_unnum != nullptr ? b->iff_unnum->iff_un_pref_src : nullptr;
	if (pref != nullptr) {
		if (pref == ifa)
			log(LOG_ERR, "%s: attempt to delete the preferred source %s\n", "nd6_unnum_borrower_ifa_delete_work",
			    ip6_sprintf(&ifatoia6(ifa)->ia6_addr));
		return 0;
	}
	(void)group_op(b, ifa, IF_OP_DELETE);
	if (b->iff_flags & IFF_F_NO_DAD)
		return 0;
	int err = nd6_unnum_ifadelete(b, ifa, 1);
	if (err != 0)
		log(LOG_ERR, "%s: nd6_unnum_ifadelete failed (%d)\n", "nd6_unnum_borrower_ifa_delete_work", err);
	return err;
}

int nd6_iff_unnum_attach(struct iff_t *b, struct iff_t *d, struct unnum_af_callbacks *)
{
	if (b == nullptr || d == nullptr)
		return EINVAL;
	if (own_donor(b))
		return 0;
	for (struct ifa_t *a = d->iff_addrs; a != nullptr; a = a->ifa_next) {
		if (int err = nd6_unnum_borrower_ifa_add_work(b, a)) {
			for (struct ifa_t *u = d->iff_addrs; u != a; u = u->ifa_next)
				(void)nd6_unnum_borrower_ifa_delete_work(b, u);
			return err;
		}
	}
	return 0;
}

int nd6_iff_unnum_detach(struct iff_t *b, struct iff_t *d)
{
	if (b == nullptr || d == nullptr || own_donor(b))
		return 0;
	for (struct ifa_t *a = d->iff_addrs; a != nullptr; a = a->ifa_next)
		(void)nd6_unnum_borrower_ifa_delete_work(b, a);
	return 0;
}

int nd6_unnum_create_donor_ifa_dependents_table(struct unnum_donor *rec)
{
	return unnum_create_donor_ifa_dependents_table(rec);
}

int nd6_donor_ifa_dependent_table_insert(struct unnum_donor *rec, struct iff_t *b, int *inserted)
{
	return donor_ifa_dependent_table_insert(rec, b, inserted);
}

int nd6_donor_ifa_dependent_table_remove(struct unnum_donor *rec, struct iff_t *b, struct unnum_af_callbacks *)
{
	return donor_ifa_dependent_table_remove(rec, b);
}

uint32_t ifl_of(const struct iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

auto *shared_recv_nh(struct iff_t *iff) { return static_cast<struct rnh_t *>(iff_unnum_get_donor_opaque(iff)); }

struct rtentry *group_route(struct rtb *rtb, struct iff_t *iff, const struct in6_addr *g)
{
	return rtb->rtb_ops->rn_find(rtb, 128, g->s6_addr, RTT_IF, ifl_of(iff), 0, 0);
}

int nd6_unnum_donor_soln_route_add(struct iff_t *b, struct ifa_t *ifa, int flag)
{
	if (b == nullptr || ifa == nullptr)
		return EINVAL;
	// the next hop lives in the donor's record: none, nowhere to keep it
	if (iff_unnum_donor_of(b) == nullptr && b->iff_unnum == nullptr)
		return 0;
	struct rtb *rtb = nd6_family_rtb(b);
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return ENOENT;
	struct in6_addr g;
	in6_solicited_node(&ifatoia6(ifa)->ia6_addr, &g);
	if (struct rtentry *rt = group_route(rtb, b, &g); rt != nullptr && rt->rt_owner == ifl_of(b))
		return 0;
	if (struct rnh_t *nh = shared_recv_nh(b))
		return rt_add(rtb, 128, g.s6_addr, 0, RTT_IF, ifl_of(b), 0, nh, nullptr) != nullptr ? 0 : ENOMEM;
	// The first group makes the next hop along with its route; a replica
	// numbers it as the family's (op 1) or the address's message says.
	struct rnh_t *nh = flag ? nd6_unnum_alloc_donor_recv_nexthop(b, IF_OBJ_IFF, ND6_SOLN_SLOT_IFF, &g)
				: nd6_unnum_alloc_donor_recv_nexthop(b, IF_OBJ_IFA, ND6_SOLN_SLOT_IFA, &g);
	if (nh == nullptr)
		return ENOMEM;
	iff_unnum_set_donor_opaque(b, nh);
	return 0;
}

int nd6_unnum_donor_soln_route_delete(struct iff_t *b, struct ifa_t *ifa)
{
	struct rnh_t *nh = b != nullptr && ifa != nullptr ? shared_recv_nh(b) : nullptr;
	if (nh == nullptr)
		return 0;
	struct rtb *rtb = nd6_family_rtb(b);
	struct in6_addr g;
	in6_solicited_node(&ifatoia6(ifa)->ia6_addr, &g);
	struct rtentry *rt = rtb != nullptr && rtb->rtb_ops != nullptr ? group_route(rtb, b, &g) : nullptr;
	if (rt == nullptr || rt->rt_nh != nh)
		return ENOENT;
	rnh_ref_take(nh);
	if (nh->rnh_rt == rt)
		nh->rnh_rt = nullptr;
	rt_delete(rtb, rt);
	if (nh->rnh_refcnt > 1) {
		log(LOG_ERR, "%s: soln_rnh refcnt %d != 0, addr %s\n", "nd6_unnum_donor_soln_route_delete",
		    (int)nh->rnh_refcnt - 1, ip6_sprintf(&ifatoia6(ifa)->ia6_addr));
		rnh_ref_drop(nh);
		return 0;
	}
	iff_unnum_set_donor_opaque(b, nullptr);
	rnh_detach(nh);
	rnh_ref_drop(nh);
	return 0;
}

// The borrower's family messages name the shared next hop, so that a
// replica numbers it alike.
int nd6_unnum_iffinfo(struct iff_t *b, void *vb)
{
	auto *bld = static_cast<struct iff_info_builder *>(vb);
	struct rnh_t *nh = b != nullptr ? shared_recv_nh(b) : nullptr;
	if (nh == nullptr || nh->rnh_index == 0 || bld == nullptr || bld->kind != IFF_INFO_ITEMS)
		return 0;
	struct if_obj_entry e = { IF_OBJ_NH, ND6_SOLN_SLOT_IFF, nh->rnh_index };
	(void)if_obj_index_item(bld, &e, 1);
	return 0;
}

// A borrower's state change reaches its neighbours' host routes.
void unnum_change_state(void *state, struct rtentry *rt) { nd6_change_state((int)(intptr_t)state, rt); }

struct ifa_t *ifa_get_parent(struct ifa_t *ifa)
{
	struct iff_t *b = ifa != nullptr ? ifa->ifa_iff : nullptr;
	if (b == nullptr || !nd6_unnum_borrowed(ifa) || !(b->iff_flags & IFF_F_UNNUMBERED) || b->iff_unnum == nullptr)
		return nullptr;
	struct iff_t *d = iff_get_by_index(AF_INET6_FAMILY, b->iff_unnum->iff_un_donor_idx);
	for (struct ifa_t *a = d != nullptr ? d->iff_addrs : nullptr; a != nullptr; a = a->ifa_next)
		if (a->ifa_nh[IFA_NH_LOCAL] == ifa->ifa_nh[IFA_NH_LOCAL])
			return a;
	return nullptr;
}

const struct unnum_af_callbacks nd6_unnum_callbacks = {
	.unnum_attach = nd6_iff_unnum_attach,
	.unnum_detach = nd6_iff_unnum_detach,
	.route_add = nd6_unnum_donor_soln_route_add,
	.route_delete = nd6_unnum_donor_soln_route_delete,
	.rnh_cleanup = nd6_rnh_cleanup,
	.unnum_iffinfo = nd6_unnum_iffinfo,
	.change_state = unnum_change_state,
	.dependents_table = nd6_unnum_create_donor_ifa_dependents_table,
	.table_insert = nd6_donor_ifa_dependent_table_insert,
	.table_remove = nd6_donor_ifa_dependent_table_remove,
	.ifa_get_parent = ifa_get_parent,
};

} // namespace

void nd6_unnum_register(void) { iff_unnum_af_register_cb(&nd6_unnum_callbacks, AF_INET6_FAMILY); }

int nd6_iff_unnum_handle_donor_ifa_update(int op, struct ifa_t *ifa, struct iff_t *donor, struct iff_t *b)
{
	int err = iff_unnum_handle_donor_ifa_update(op, ifa, donor, b);
	if (own_donor(b))
		return err;
	// A deleted donor address takes its copy along even when the model
	// reports the loss of the preferred source: the copy's next hops go
	// with the donor's address.
	if (op == IF_OP_DELETE) {
		int e = nd6_unnum_borrower_ifa_delete_work(b, ifa);
		return err != 0 ? err : e;
	}
	if (err != 0)
		return err;
	return op == IF_OP_ADD ? nd6_unnum_borrower_ifa_add_work(b, ifa) : 0;
}

int nd6_unnum_ifaadd(struct iff_t *b, struct ifa_t *donor_ifa)
{
	if (borrowing_off())
		return 0;
	const struct in6_ifa *d = ifatoia6(donor_ifa);
	if (in6_is_linklocal(&d->ia6_addr) || donor_ifa->ifa_nh[IFA_NH_LOCAL] == nullptr)
		return 0;
	struct in6_ifa *ia = in6_ifa_alloc();
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia6_ifa;
	ifa->ifa_flags = (uint16_t)(donor_ifa->ifa_flags | IFA_F_REPL_ONLY);
	ia->ia6_addr = d->ia6_addr;
	ia->ia6_dst = d->ia6_dst;
	ia->ia6_dlen = d->ia6_dlen;
	ia->ia6_plen = d->ia6_plen;
	ifa->ifa_nh[IFA_NH_LOCAL] = donor_ifa->ifa_nh[IFA_NH_LOCAL];
	ifa->ifa_nh[IFA_NH_DEST] = donor_ifa->ifa_nh[IFA_NH_DEST];
	nh_use(ifa->ifa_nh[IFA_NH_LOCAL]);
	nh_use(ifa->ifa_nh[IFA_NH_DEST]);
	(void)in6_ifaadd(b, ifa);
	// a multi-chassis IRB unit's addresses follow its state alone
	if (!irb_family_hooks.mcae_enabled(b->iff_ifl))
		ia->ia6_state |= IN6A_TENTATIVE;
	nd6_dad_start(ia, 2 * hz);
	if (!(ia->ia6_state & IN6A_TENTATIVE)) {
		log(LOG_ERR, "%s: DAD did not start for addr %s flag 0x%x\n", "nd6_unnum_ifaadd", ip6_sprintf(&ia->ia6_addr),
		    ia->ia6_state);
		if (int err = nd6_unnum_ifadelete(b, donor_ifa, 0))
			log(LOG_ERR, "%s: nd6_unnum_ifadelete failed (%d)\n", "nd6_unnum_ifaadd", err);
	}
	return 0;
}

int nd6_unnum_ifadelete(struct iff_t *b, struct ifa_t *donor_ifa, int stop_dad)
{
	if (donor_ifa == nullptr || donor_ifa->ifa_nh[IFA_NH_LOCAL] == nullptr)
		return EINVAL;
	if (borrowing_off())
		return 0;
	struct ifa_t *copy = nullptr;
	for (struct ifa_t *a = b->iff_addrs; a != nullptr && copy == nullptr; a = a->ifa_next)
		if ((a->ifa_flags & IFA_F_REPL_ONLY) && a->ifa_nh[IFA_NH_LOCAL] == donor_ifa->ifa_nh[IFA_NH_LOCAL])
			copy = a;
	if (copy == nullptr)
		return 0;
	drop(b, copy, stop_dad != 0);
	return 0;
}

void nd6_unnum_drop(struct iff_t *b, struct ifa_t *copy) { drop(b, copy, true); }

bool nd6_unnum_borrowed(const struct ifa_t *ifa) { return (ifa->ifa_flags & IFA_F_REPL_ONLY) != 0; }

struct rnh_t *nd6_unnum_alloc_donor_recv_nexthop(struct iff_t *iff, uint32_t msg_type, int slot,
    const struct in6_addr *group)
{
	struct rtb *rtb = nd6_family_rtb(iff);
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return nullptr;
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_len = sizeof(sin6);
	sin6.sin6_family = AF_INET6_FAMILY;
	return in_prefix_nh_alloc(rtb, iff, nullptr, &sin6, sizeof(sin6), group->s6_addr, 128, rt_iff_scope(iff), 0,
	    IN_NH_RECV, in6_recv_output, if_addi_nhindex(msg_type, slot));
}

struct ifa_t *nd6_unnum_ifa_get_parent(struct ifa_t *ifa) { return ifa_get_parent(ifa); }

struct rnh_t *nd6_unnum_soln_nh(struct iff_t *iff) { return iff != nullptr ? shared_recv_nh(iff) : nullptr; }
