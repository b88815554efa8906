// Unnumbered IPv6 families: a borrower copies its donor's addresses so
// that duplicate address detection and neighbour discovery work on its own
// link. A copy (flag 0x2000) shares the donor address's local and prefix
// next hops, each holding one more use; it never owns them.
//
// Locks: Giant, from the routing socket and the DAD timer.
#include "sys/net/if/if.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/nexthop/rnh.h"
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

constexpr uint64_t IFF_F_NO_DAD = 1ull << 56;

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

int add_work(struct iff_t *b, struct ifa_t *ifa)
{
	struct ifa_t *pref = b->iff_unnum != nullptr ? b->iff_unnum->iff_un_pref_src : nullptr;
	if (pref != nullptr && pref != ifa)
		return 0;
	if (b->iff_flags & IFF_F_NO_DAD)
		return 0;
	return nd6_unnum_ifaadd(b, ifa);
}

int delete_work(struct iff_t *b, struct ifa_t *ifa)
{
	struct ifa_t *pref = b->iff_unnum != nullptr ? b->iff_unnum->iff_un_pref_src : nullptr;
	if (pref != nullptr) {
		if (pref == ifa)
			log(LOG_ERR, "%s: attempt to delete the preferred source %s\n", "nd6_unnum_borrower_ifa_delete_work",
			    ip6_sprintf(&ifatoia6(ifa)->ia6_addr));
		return 0;
	}
	if (b->iff_flags & IFF_F_NO_DAD)
		return 0;
	int err = nd6_unnum_ifadelete(b, ifa, 1);
	if (err != 0)
		log(LOG_ERR, "%s: nd6_unnum_ifadelete failed (%d)\n", "nd6_unnum_borrower_ifa_delete_work", err);
	return err;
}

int unnum_attach(struct iff_t *b, struct iff_t *d, struct unnum_af_callbacks *)
{
	if (b == nullptr || d == nullptr)
		return EINVAL;
	if (own_donor(b))
		return 0;
	for (struct ifa_t *a = d->iff_addrs; a != nullptr; a = a->ifa_next) {
		if (int err = add_work(b, a)) {
			for (struct ifa_t *u = d->iff_addrs; u != a; u = u->ifa_next)
				(void)delete_work(b, u);
			return err;
		}
	}
	return 0;
}

int unnum_detach(struct iff_t *b, struct iff_t *d)
{
	if (b == nullptr || d == nullptr || own_donor(b))
		return 0;
	for (struct ifa_t *a = d->iff_addrs; a != nullptr; a = a->ifa_next)
		(void)delete_work(b, a);
	return 0;
}

int table_remove(struct unnum_donor *rec, struct iff_t *b, struct unnum_af_callbacks *)
{
	return donor_ifa_dependent_table_remove(rec, b);
}

const struct unnum_af_callbacks nd6_unnum_callbacks = {
	.unnum_attach = unnum_attach,
	.unnum_detach = unnum_detach,
	.route_add = nullptr,
	.route_delete = nullptr,
	.rnh_cleanup = nullptr,
	.unnum_iffinfo = nullptr,
	.change_state = nullptr,
	.dependents_table = unnum_create_donor_ifa_dependents_table,
	.table_insert = donor_ifa_dependent_table_insert,
	.table_remove = table_remove,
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
		int e = delete_work(b, ifa);
		return err != 0 ? err : e;
	}
	if (err != 0)
		return err;
	return op == IF_OP_ADD ? add_work(b, ifa) : 0;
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
