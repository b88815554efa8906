// Unnumbered families: donor records and their borrowers, the host routes
// of donor addresses while a donor has borrowers, the next hops built on
// borrowers, and the following of donor address changes into those next
// hops' source addresses.
#include "sys/net/if/if_unnum.h"

#include "schema/iff.h"
#include "schema/info.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_var.h"
#include "sys/net/route/route.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IFUNNUM, "IF UNNUM", "unnumbered donors");
MALLOC_DEFINE(M_UNNUM_NH_TABLE, "unnum-nh-table", "next hops of unnumbered borrowers");
MALLOC_DEFINE(M_UNNUM_DONOR_IFA_DEP, "unnum-donor-ifa-dep", "dependents of unnumbered donors");

struct itable32 *iff_donor_table[2];

namespace {

struct unnum_af_callbacks unnum_af_cbs[2];

constexpr uint8_t AF_IPV4 = 2, AF_IPV6 = 28;

int af_slot(uint8_t af) { return af == AF_IPV4 ? 0 : af == AF_IPV6 ? 1 : -1; }

uint16_t host_plen(uint8_t af) { return af == AF_IPV4 ? 32 : 128; }

uint32_t unit_index(const struct iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

const char *unit_name(const struct iff_t *iff, char *buf, size_t len)
{
	if (iff == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr)
		return "(null)";
	snprintf(buf, len, "%.*s.%u", (int)strnlen(iff->iff_ifl->ifl_dev->ifd_name, IFD_NAMELEN),
	    iff->iff_ifl->ifl_dev->ifd_name, iff->iff_ifl->ifl_subunit);
	return buf;
}

// The donor family of a borrower: the same address family on the donor unit.
struct iff_t *donor_of(const struct iff_t *b)
{
	if (b->iff_unnum == nullptr)
		return nullptr;
	struct iff_t *d = iff_get_by_index(b->iff_af, b->iff_unnum->iff_un_donor_idx);
	return d != nullptr && d->iff_af == b->iff_af ? d : nullptr;
}

struct unnum_donor *record_of(const struct iff_t *d)
{
	int s = af_slot(d->iff_af);
	if (s < 0 || iff_donor_table[s] == nullptr)
		return nullptr;
	uint32_t idx = unit_index(d);
	return static_cast<struct unnum_donor *>(itable32_lookup(iff_donor_table[s], &idx));
}

struct rnh_t *nh_of_index(uint32_t index)
{
	uintptr_t v = nhid_lookup_idx_exact(index);
	return v > 1 ? reinterpret_cast<struct rnh_t *>(v) : nullptr;
}

struct unnum_nh_node *nh_node_of(struct patnode *n) { return reinterpret_cast<struct unnum_nh_node *>(n); }

uint32_t nh_node_index(const struct unnum_nh_node *n) { return be32dec(n->key); }

struct unnum_nh_node *nh_node_get(struct iff_un *un, uint32_t index)
{
	uint8_t key[4];
	be32enc(key, index);
	return nh_node_of(patricia_get(&un->iff_un_nhs_patroot, sizeof(key), key));
}

// The local address of an address record, as prefix bytes.
bool local_of(const struct ifa_t *ifa, struct ifa_prefix *out) { return ifa_prefix_get(ifa, IFA_NH_LOCAL, out); }

bool is_loopback(const struct ifa_t *ifa)
{
	struct ifa_prefix p;
	if (!local_of(ifa, &p) || p.addr == nullptr)
		return false;
	if (ifa->ifa_iff->iff_af == AF_IPV4)
		return p.plen >= 8 && p.addr[0] == 127;
	static const uint8_t one[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	return p.plen >= 128 && memcmp(p.addr, one, 16) == 0;
}

// An address whose subnet is the whole address (or that has none).
bool full_length(const struct ifa_t *ifa)
{
	struct ifa_prefix p;
	return !ifa_subnet_get(ifa, &p) || p.plen == host_plen(ifa->ifa_iff->iff_af);
}

struct ifa_t *primary_of(const struct iff_t *d)
{
	for (struct ifa_t *a = d->iff_addrs; a != nullptr; a = a->ifa_next)
		if (a->ifa_flags & IFAF_CURRENT_PRIMARY)
			return a;
	return nullptr;
}

// The host route of a donor address on the donor's unit.
struct rtentry *host_route(struct rtb *rtb, const struct iff_t *d, const struct ifa_prefix &p)
{
	return rtb->rtb_ops->rn_find(rtb, host_plen(d->iff_af), p.addr, 0, unit_index(d), 0, 0);
}

void destroy_record(struct unnum_donor *rec)
{
	if (rec->borrowers != nullptr)
		itable32_destroy(rec->borrowers);
	if (rec->dependents != nullptr)
		itable48_destroy(rec->dependents);
	free(rec, M_IFUNNUM);
}

// A borrower whose donor family is gone out of the record kept under the
// donor's unit index (the record goes with its last borrower).
void forget_borrower(int s, struct iff_t *b)
{
	uint32_t didx = b->iff_unnum->iff_un_donor_idx, bidx = unit_index(b);
	auto *rec = iff_donor_table[s] != nullptr
	    ? static_cast<struct unnum_donor *>(itable32_lookup(iff_donor_table[s], &didx))
	    : nullptr;
	if (rec == nullptr || itable32_lookup(rec->borrowers, &bidx) != b)
		return;
	itable32_remove(rec->borrowers, &bidx);
	if (--rec->count == 0) {
		itable32_remove(iff_donor_table[s], &didx);
		destroy_record(rec);
	}
}

// Host routes of the donor's addresses with their route_add callbacks;
// how many were done is left in *done for an undo.
int donor_routes_add(struct iff_t *d, struct unnum_af_callbacks *cb, int *done)
{
	*done = 0;
	for (struct ifa_t *a = d->iff_addrs; a != nullptr; a = a->ifa_next) {
		if (a->ifa_nh[IFA_NH_LOCAL] == nullptr)
			return ENOENT;
		int err = iff_unnum_donor_local_dest_rt_add(d, a);
		if (err == 0 && cb->route_add)
			err = cb->route_add(d, a, IF_OP_ADD);
		if (err != 0)
			return err;
		(*done)++;
	}
	return 0;
}

void donor_routes_delete(struct iff_t *d, struct unnum_af_callbacks *cb, int count)
{
	for (struct ifa_t *a = d->iff_addrs; a != nullptr && count-- != 0; a = a->ifa_next) {
		(void)iff_unnum_donor_local_dest_rt_delete(d, a);
		if (cb->route_delete)
			(void)cb->route_delete(d, a);
	}
}

} // namespace

void iff_unnum_init(uint32_t max_ifl_index)
{
	for (auto &t : iff_donor_table) {
		if (t != nullptr)
			continue;
		struct itable_params p = {};
		t = itable32_create(&p);
		if (t == nullptr)
			panic("Could not create iftable");
		itable32_set_maxindex(t, max_ifl_index);
	}
}

void iff_unnum_platform_init(uint32_t max_ifl_index)
{
	for (auto *t : iff_donor_table)
		if (t != nullptr)
			itable32_set_maxindex(t, max_ifl_index);
}

void iff_unnum_af_register_cb(const struct unnum_af_callbacks *cb, uint8_t af)
{
	int s = af_slot(af);
	VASSERT(s >= 0);
	unnum_af_cbs[s] = cb != nullptr ? *cb : unnum_af_callbacks{};
}

struct unnum_donor *iff_unnum_donor_of(const struct iff_t *donor) { return record_of(donor); }

int iff_unnum_attach(struct iff_t *b, iff_unnum_update_t update)
{
	int s = af_slot(b->iff_af);
	if (s < 0 || b->iff_unnum == nullptr || b->iff_ifl == nullptr)
		return EINVAL;
	struct iff_t *d = donor_of(b);
	if (d == nullptr)
		return EINVAL;
	if (iff_donor_table[s] == nullptr)
		iff_unnum_init(if_platform()->ifl_max_index);
	struct unnum_af_callbacks *cb = &unnum_af_cbs[s];
	struct iff_un *un = b->iff_unnum;
	un->iff_un_update = update;
	uint32_t didx = unit_index(d), bidx = unit_index(b);

	// What was done, for the undo.
	bool made = false, entered = false, attached = false, inserted_dep = false, flag_set = false;
	int routes = 0, inserted = 0, err = 0;
	struct unnum_donor *rec = record_of(d);
	if (rec == nullptr) {
		rec = static_cast<struct unnum_donor *>(malloc(sizeof(*rec), M_IFUNNUM, M_NOWAIT | M_ZERO));
		if (rec == nullptr)
			return ENOMEM;
		made = true;
		struct itable_params p = {};
		if ((rec->borrowers = itable32_create(&p)) == nullptr) {
			err = ENOMEM;
			goto undo;
		}
		itable32_set_maxindex(rec->borrowers, if_platform()->ifl_max_index);
		if (cb->dependents_table && (err = cb->dependents_table(rec)) != 0)
			goto undo;
		if ((err = itable32_insert(iff_donor_table[s], rec, &didx)) != 0)
			goto undo;
		entered = true;
		d->iff_kflags |= IFF_UNNUM_DONOR;
		flag_set = true;
		if ((err = donor_routes_add(d, cb, &routes)) != 0)
			goto undo;
	} else if ((d->iff_kflags & IFF_UNNUM_DONOR) == 0) {
		// The record outlived the donor family it was made for (other
		// borrowers still in it): the unit's new family takes it over, so
		// that its address changes reach every borrower.
		d->iff_kflags |= IFF_UNNUM_DONOR;
	}
	if (cb->unnum_attach && (err = cb->unnum_attach(b, d, cb)) != 0)
		goto undo;
	attached = true;
	if (cb->table_insert && (err = cb->table_insert(rec, b, &inserted)) != 0)
		goto undo;
	inserted_dep = inserted != 0;
	if ((err = itable32_insert(rec->borrowers, b, &bidx)) != 0)
		goto undo;
	d->iff_kflags |= didx == bidx ? IFF_UNNUM_DONOR_SELF : IFF_UNNUM_DONOR_OTHER;
	rec->count++;
	patricia_root_init(&un->iff_un_nhs_patroot, false, 4, 0);
	return 0;

undo:
	if (inserted_dep && cb->table_remove)
		(void)cb->table_remove(rec, b, cb);
	if (attached && cb->unnum_detach)
		(void)cb->unnum_detach(b, d);
	if (made) {
		donor_routes_delete(d, cb, routes);
		if (entered)
			itable32_remove(iff_donor_table[s], &didx);
		if (flag_set && rec->count == 0)
			d->iff_kflags &= (uint8_t)~IFF_UNNUM_DONOR;
		destroy_record(rec);
	}
	return err;
}

int iff_unnum_detach(struct iff_t *b)
{
	int s = af_slot(b->iff_af);
	if (s < 0 || b->iff_unnum == nullptr)
		return EINVAL;
	struct iff_t *d = donor_of(b);
	if (d == nullptr || (d->iff_kflags & IFF_UNNUM_DONOR) == 0) {
		// The donor family went first: the borrower still leaves its
		// record, which would otherwise keep calling it.
		forget_borrower(s, b);
		return EINVAL;
	}
	struct unnum_donor *rec = record_of(d);
	if (rec == nullptr)
		return ENOENT;
	uint32_t bidx = unit_index(b), didx = unit_index(d);
	if (itable32_lookup(rec->borrowers, &bidx) != b)
		return ENOENT;
	struct unnum_af_callbacks *cb = &unnum_af_cbs[s];
	if (bidx == didx)
		d->iff_kflags &= (uint8_t)~IFF_UNNUM_DONOR_SELF;
	else if (rec->count == 1 || ((d->iff_kflags & IFF_UNNUM_DONOR_SELF) && rec->count == 2))
		// No other unit borrows any more.
		d->iff_kflags &= (uint8_t)~IFF_UNNUM_DONOR_OTHER;
	if (cb->unnum_detach)
		(void)cb->unnum_detach(b, d);
	if (cb->table_remove)
		(void)cb->table_remove(rec, b, cb);
	itable32_remove(rec->borrowers, &bidx);
	rec->count--;
	if (rec->count == 0) {
		donor_routes_delete(d, cb, -1);
		d->iff_kflags &= (uint8_t)~(IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_SELF | IFF_UNNUM_DONOR_OTHER);
		itable32_remove(iff_donor_table[s], &didx);
		destroy_record(rec);
	}
	return 0;
}

int iff_unnum_donor_local_dest_rt_add(struct iff_t *d, struct ifa_t *ifa)
{
	if ((d->iff_kflags & IFF_UNNUM_DONOR) == 0)
		return 0;
	if (af_slot(d->iff_af) < 0)
		return EINVAL;
	struct unnum_donor *rec = record_of(d);
	struct rtb *rtb = rt_table_get(d->iff_af, d->iff_rtbid);
	struct ifa_prefix p;
	if (rec == nullptr || rtb == nullptr || rtb->rtb_ops == nullptr || !local_of(ifa, &p))
		return ENOENT;
	// The address's own host route serves as well: nothing to add.
	if (host_route(rtb, d, p) != nullptr)
		return 0;
	uint8_t type = (ifa->ifa_flags & IFA_F_DEST_DOWN) ? RTT_IFDEST_DOWN : RTT_IFDEST;
	if (rt_add(rtb, host_plen(d->iff_af), p.addr, 0, type, unit_index(d), 0,
		static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]), nullptr) == nullptr)
		return ENOMEM;
	rec->local_routes = 1;
	return 0;
}

int iff_unnum_donor_local_dest_rt_delete(struct iff_t *d, struct ifa_t *ifa)
{
	struct unnum_donor *rec = record_of(d);
	if (rec == nullptr || !rec->local_routes)
		return 0;
	struct rtb *rtb = rt_table_get(d->iff_af, d->iff_rtbid);
	struct ifa_prefix p;
	if (rtb == nullptr || rtb->rtb_ops == nullptr || !local_of(ifa, &p))
		return ENOENT;
	struct rtentry *rt = host_route(rtb, d, p);
	if (rt == nullptr)
		return ENOENT;
	// Only the route added here: the one over the address's own record.
	if (rt->rt_nh == ifa->ifa_nh[IFA_NH_LOCAL] && rt->rt_owner == unit_index(d) &&
	    (rt->rt_type == RTT_IFDEST || rt->rt_type == RTT_IFDEST_DOWN) &&
	    (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_CONTAINER))
		rt_delete(rtb, rt);
	return 0;
}

int iff_unnum_donor_ifa_op(int op, struct iff_t *d, struct ifa_t *ifa)
{
	int s = af_slot(d->iff_af);
	VASSERT(s >= 0);
	struct unnum_af_callbacks *cb = &unnum_af_cbs[s];
	int err = 0;
	if (op == IF_OP_ADD)
		err = cb->route_add ? cb->route_add(d, ifa, 0) : 0;
	else if (op != IF_OP_CHANGE && op != IF_OP_DELETE)
		return EOPNOTSUPP;
	struct unnum_donor *rec = record_of(d);
	if (rec == nullptr)
		return ENOENT;
	if (err != 0)
		return err;
	// Every borrower hears of the change, also those after one that
	// answers with an error: a deleted address must not stay any
	// borrower's preferred source or next-hop source. The first error is
	// the answer.
	uint32_t at = 0;
	const uint32_t *prev = nullptr;
	for (;;) {
		auto *b = static_cast<struct iff_t *>(itable32_getnext(rec->borrowers, prev, &at, ITABLE_MASK_ALL));
		if (b == nullptr)
			break;
		prev = &at;
		if (b->iff_unnum != nullptr && b->iff_unnum->iff_un_update != nullptr) {
			int e = b->iff_unnum->iff_un_update(op, ifa, d, b);
			if (err == 0)
				err = e;
		}
	}
	if (op == IF_OP_ADD)
		return err != 0 ? err : iff_unnum_donor_local_dest_rt_add(d, ifa);
	if (op == IF_OP_DELETE) {
		// The address goes whatever a borrower answered: so does its route.
		int e = iff_unnum_donor_local_dest_rt_delete(d, ifa);
		if (cb->route_delete)
			e = cb->route_delete(d, ifa);
		if (err == 0)
			err = e;
	}
	return err;
}

int iff_unnum_update_rnh(struct rnh_t *nh, struct ifa_t *, struct iff_t *d)
{
	struct ifa_t *p = primary_of(d);
	if (p == nullptr || nh->rnh_llinfo == p || is_loopback(p))
		return 0;
	nh->rnh_llinfo = p;
	rnh_selective_change(nh, ifstate_all_clients_mask);
	return 1;
}

int iff_unnum_rnh_cleanup(struct rnh_t *nh, uint8_t af)
{
	int s = af_slot(af);
	if (s < 0 || unnum_af_cbs[s].rnh_cleanup == nullptr)
		return 0;
	return unnum_af_cbs[s].rnh_cleanup(nh);
}

int iff_unnum_handle_donor_ifa_update(int op, struct ifa_t *ifa, struct iff_t *d, struct iff_t *b)
{
	struct iff_un *un = b->iff_unnum;
	if (un == nullptr || (op != IF_OP_ADD && op != IF_OP_CHANGE && op != IF_OP_DELETE))
		return 0;
	struct ifa_t *primary = primary_of(d);
	if (op != IF_OP_DELETE) {
		if (un->iff_un_pref_src != nullptr && un->iff_un_pref_src != ifa)
			return 0;
		uint32_t idx = 0;
		for (struct rnh_t *nh = iff_unnum_rnh_retrieve(b, &idx, 5); nh != nullptr;
		     nh = iff_unnum_rnh_retrieve(b, &idx, 5)) {
			auto *src = static_cast<struct ifa_t *>(nh->rnh_llinfo);
			if (src != nullptr && src->ifa_iff == d && full_length(src) && src != primary)
				(void)iff_unnum_update_rnh(nh, ifa, d);
		}
		return 0;
	}
	int result = 0;
	bool was_pref = un->iff_un_pref_src == ifa;
	if (was_pref) {
		un->iff_un_pref_src = nullptr;
		char dn[IFD_NAMELEN + 16], bn[IFD_NAMELEN + 16];
		log(LOG_WARNING,
		    "%s: deletion of address on donor IFL %s has resulted in the removal of preferred source address on borrower IFL %s\n",
		    "iff_unnum_handle_donor_ifa_delete", unit_name(d, dn, sizeof(dn)), unit_name(b, bn, sizeof(bn)));
		result = EINVAL;
		// The borrower's messages name the donor's address: its readers
		// and the engines must hear that it has none now.
		iff_change(b);
	}
	uint32_t idx = 0;
	for (struct rnh_t *nh = iff_unnum_rnh_retrieve(b, &idx, 5); nh != nullptr;
	     nh = iff_unnum_rnh_retrieve(b, &idx, 5)) {
		if (nh->rnh_llinfo != ifa)
			continue;
		// The deleted address cannot stay a source: move it to the new
		// primary when that is another address.
		bool moved = !was_pref && full_length(ifa) && primary != ifa && iff_unnum_update_rnh(nh, ifa, d) == 1;
		if (!moved) {
			(void)iff_unnum_rnh_cleanup(nh, b->iff_af);
			(void)iff_unnum_rnh_delete(b, idx);
		}
	}
	return result;
}

int iff_unnum_nh_table_op(int op, struct rnh_t *nh, struct iff_t *b)
{
	struct iff_un *un = b->iff_unnum;
	if (un == nullptr || nh == nullptr)
		return EINVAL;
	struct unnum_nh_node *n = nh_node_get(un, nh->rnh_index);
	switch (op) {
	case 1: {
		if (n != nullptr)
			return EEXIST;
		n = static_cast<struct unnum_nh_node *>(malloc(sizeof(*n), M_UNNUM_NH_TABLE, M_NOWAIT | M_ZERO));
		if (n == nullptr)
			return ENOMEM;
		patricia_node_init_length(&n->node, sizeof(n->key));
		be32enc(n->key, nh->rnh_index);
		if (!patricia_add(&un->iff_un_nhs_patroot, &n->node)) {
			free(n, M_UNNUM_NH_TABLE);
			return EEXIST;
		}
		return 0;
	}
	case 2:
		return n != nullptr ? 0 : ENOENT;
	case 3:
		return iff_unnum_rnh_delete(b, nh->rnh_index);
	default:
		return EOPNOTSUPP;
	}
}

struct rnh_t *iff_unnum_rnh_retrieve(struct iff_t *b, uint32_t *index, int op)
{
	VASSERT(op == 4 || op == 5);
	struct iff_un *un = b->iff_unnum;
	if (un == nullptr)
		return nullptr;
	uint8_t key[4];
	be32enc(key, *index);
	for (;;) {
		struct unnum_nh_node *n = op == 4 ? nh_node_of(patricia_get(&un->iff_un_nhs_patroot, 4, key))
						  : nh_node_of(patricia_getnext(&un->iff_un_nhs_patroot, 4, key, false));
		if (n == nullptr)
			return nullptr;
		*index = nh_node_index(n);
		if (struct rnh_t *nh = nh_of_index(*index))
			return nh;
		if (op == 4)
			return nullptr;
		// An index whose next hop is gone: go on past it.
		memcpy(key, n->key, sizeof(key));
	}
}

int iff_unnum_rnh_delete(struct iff_t *b, uint32_t index)
{
	struct iff_un *un = b->iff_unnum;
	struct unnum_nh_node *n = un != nullptr ? nh_node_get(un, index) : nullptr;
	if (n == nullptr)
		return ENOENT;
	VASSERT(patricia_delete(&un->iff_un_nhs_patroot, &n->node));
	free(n, M_UNNUM_NH_TABLE);
	return 0;
}

int iff_unnum_cleanup_nhs_table(struct iff_t *b)
{
	struct iff_un *un = b->iff_unnum;
	if (un == nullptr)
		return 0;
	while (struct unnum_nh_node *n = nh_node_of(patricia_find_next(&un->iff_un_nhs_patroot, nullptr))) {
		if (struct rnh_t *nh = nh_of_index(nh_node_index(n)))
			(void)iff_unnum_rnh_cleanup(nh, b->iff_af);
		VASSERT(patricia_delete(&un->iff_un_nhs_patroot, &n->node));
		free(n, M_UNNUM_NH_TABLE);
	}
	return 0;
}

int unnum_create_donor_ifa_dependents_table(struct unnum_donor *rec)
{
	struct itable_params64 p = {};
	rec->dependents = itable48_create(&p);
	if (rec->dependents == nullptr)
		return ENOMEM;
	// Keys: a device index, or a unit index shifted up 16 bits.
	const uint32_t max[2] = { 0xffffffffu, 0 };
	itable48_set_maxindex(rec->dependents, max);
	return 0;
}

namespace {

// The dependent a borrower counts under: its device (or the device under
// its unit) when the device filters destination MACs, else its unit.
void dep_key(struct iff_t *b, uint32_t *kind, void **object, uint32_t key[2])
{
	struct ifl_t *ifl = b->iff_ifl;
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifl->ifl_under != 0)
		if (struct ifl_t *under = ifl_get_by_index(ifl->ifl_under))
			ifd = under->ifl_dev;
	key[1] = 0;
	if (ifd != nullptr && ifd->ifd_filter.root != nullptr) {
		*kind = UNNUM_DEP_DEVICE;
		*object = ifd;
		key[0] = ifd->ifd_index;
	} else {
		*kind = UNNUM_DEP_UNIT;
		*object = ifl;
		key[0] = ifl->ifl_index << 16;
	}
}

} // namespace

int donor_ifa_dependent_table_insert(struct unnum_donor *rec, struct iff_t *b, int *inserted)
{
	if (rec == nullptr || b == nullptr || b->iff_ifl == nullptr || rec->dependents == nullptr)
		return EINVAL;
	uint32_t kind, key[2];
	void *object;
	dep_key(b, &kind, &object, key);
	auto *e = static_cast<struct unnum_donor_ifa_dep_entry *>(itable48_lookup(rec->dependents, key));
	if (e != nullptr && e->kind == UNNUM_DEP_DEVICE && kind == UNNUM_DEP_DEVICE) {
		e->count++;
		if (inserted)
			*inserted = 1;
		return 0;
	}
	if (e != nullptr)
		return EEXIST;
	e = static_cast<struct unnum_donor_ifa_dep_entry *>(malloc(sizeof(*e), M_UNNUM_DONOR_IFA_DEP, M_NOWAIT | M_ZERO));
	if (e == nullptr)
		return ENOMEM;
	*e = { kind, object, kind == UNNUM_DEP_DEVICE ? 1u : 0u };
	int err = itable48_insert(rec->dependents, e, key);
	if (err != 0) {
		free(e, M_UNNUM_DONOR_IFA_DEP);
		return err;
	}
	if (inserted)
		*inserted = 1;
	return 0;
}

int donor_ifa_dependent_table_remove(struct unnum_donor *rec, struct iff_t *b)
{
	if (rec == nullptr || b == nullptr || b->iff_ifl == nullptr || rec->dependents == nullptr)
		return -1;
	uint32_t kind, key[2];
	void *object;
	dep_key(b, &kind, &object, key);
	auto *e = static_cast<struct unnum_donor_ifa_dep_entry *>(itable48_lookup(rec->dependents, key));
	if (e == nullptr)
		return ENOENT;
	if (e->kind == UNNUM_DEP_DEVICE && --e->count != 0)
		return 0;
	itable48_remove(rec->dependents, key);
	free(e, M_UNNUM_DONOR_IFA_DEP);
	return 0;
}

namespace {

// A family whose state changes reach its routes through here: an IPv4 or
// IPv6 family that borrows (non-subnetted lending families are not kept).
bool follows_state(const struct iff_t *iff)
{
	return iff != nullptr && af_slot(iff->iff_af) >= 0 && (iff->iff_flags & IFF_F_UNNUMBERED);
}

} // namespace

int unnum_walk_host_plen_routes(struct iff_t *iff, int op, uint32_t ifl_index, void (*cb)(void *, struct rtentry *),
    void *arg)
{
	if (op != 3 || !follows_state(iff) || iff->iff_unnum == nullptr || cb == nullptr)
		return EINVAL;
	uint32_t index = 0;
	while (struct rnh_t *nh = iff_unnum_rnh_retrieve(iff, &index, 5)) {
		struct rtb *rtb = rt_table_get(iff->iff_af, nh->rnh_rtb_index);
		if (rtb == nullptr || rtb->rtb_ops == nullptr || rtb->rtb_procs == nullptr || nh->rnh_addr == nullptr)
			continue;
		struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, host_plen(iff->iff_af),
		    nh->rnh_addr + rtb->rtb_procs->addr_offset, 0, nh->rnh_ifl_index, 0, 0);
		// the host route itself, and what hangs below it
		if (rt != nullptr)
			rtb->rtb_ops->rn_walk(rtb, rt, RN_WALK_IF, ifl_index, 0, cb, arg, 1);
	}
	return 0;
}

int unnum_non_subnetted_route_update(struct iff_t *iff, struct rtentry *rt)
{
	if (!follows_state(iff) || rt == nullptr)
		return EINVAL;
	// Only interface routes change with their family's state.
	if (rt->rt_type != RTT_IF && rt->rt_type != RTT_IF_DOWN)
		return EINVAL;
	struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtbid);
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return EINVAL;
	const bool down = (iff->iff_flags & IFF_F_DOWN_BITS) != 0;
	const uint32_t unit = unit_index(iff);
	if (rt->rt_owner == unit)
		rt_retype(rtb, rt, down ? RTT_IF_DOWN : RTT_IF);
	void (*cb)(void *, struct rtentry *) = unnum_af_cbs[af_slot(iff->iff_af)].change_state;
	if (cb == nullptr)
		return 0;
	void *state = reinterpret_cast<void *>(static_cast<intptr_t>(down));
	rtb->rtb_ops->rn_walk(rtb, rt, RN_WALK_IF, unit, 0, cb, state, 0);
	return unnum_walk_host_plen_routes(iff, 3, unit, cb, state);
}

int iff_unnum_has_replication_only_ifas(const struct iff_t *iff)
{
	for (const struct ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
		if ((a->ifa_flags & IFA_F_REPL_ONLY) == 0)
			return 0;
	return 1;
}

namespace {

// The donor record of a family's unit: a borrower's donor, or the family's own.
struct unnum_donor *opaque_record(struct iff_t *iff)
{
	struct iff_t *d = iff->iff_unnum != nullptr ? donor_of(iff) : iff;
	return d != nullptr ? record_of(d) : nullptr;
}

} // namespace

struct ifa_t *iff_unnum_ifa_get_parent(struct ifa_t *ifa)
{
	struct iff_t *iff = ifa != nullptr ? ifa->ifa_iff : nullptr;
	int s = iff != nullptr ? af_slot(iff->iff_af) : -1;
	if (s < 0 || unnum_af_cbs[s].ifa_get_parent == nullptr)
		return nullptr;
	return unnum_af_cbs[s].ifa_get_parent(ifa);
}

void iff_unnum_set_donor_opaque(struct iff_t *iff, void *value)
{
	if (struct unnum_donor *rec = opaque_record(iff))
		rec->opaque = value;
}

void *iff_unnum_get_donor_opaque(struct iff_t *iff)
{
	struct unnum_donor *rec = opaque_record(iff);
	return rec != nullptr ? rec->opaque : nullptr;
}

namespace {

void log_donor(struct unnum_donor *rec, uint32_t idx)
{
	log(LOG_DEBUG, "Donor index %d, count %d\n", (int)idx, (int)rec->count);
	uint32_t at = 0;
	const uint32_t *prev = nullptr;
	char name[IFD_NAMELEN + 16];
	while (auto *b = static_cast<struct iff_t *>(itable32_getnext(rec->borrowers, prev, &at, ITABLE_MASK_ALL))) {
		prev = &at;
		log(LOG_DEBUG, "%s ", unit_name(b, name, sizeof(name)));
	}
	log(LOG_DEBUG, "\n");
}

int dump_table(struct sysctl_oid *oidp, struct sysctl_req *req, int s)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr || iff_donor_table[s] == nullptr)
		return e;
	if (v != 0) {
		uint32_t idx = (uint32_t)v;
		if (auto *rec = static_cast<struct unnum_donor *>(itable32_lookup(iff_donor_table[s], &idx)))
			log_donor(rec, idx);
		return 0;
	}
	uint32_t at = 0;
	const uint32_t *prev = nullptr;
	while (auto *rec = static_cast<struct unnum_donor *>(
		   itable32_getnext(iff_donor_table[s], prev, &at, ITABLE_MASK_ALL))) {
		prev = &at;
		log_donor(rec, at);
	}
	return 0;
}

int iff_sctl_dump_inet_table(SYSCTL_HANDLER_ARGS) { return dump_table(oidp, req, 0); }
int iff_sctl_dump_inet6_table(SYSCTL_HANDLER_ARGS) { return dump_table(oidp, req, 1); }

} // namespace

int iff_unnum_donor_ifa_detach(struct iff_t *d)
{
	struct unnum_donor *rec = record_of(d);
	if (rec == nullptr)
		return ENOENT;
	log_donor(rec, unit_index(d));
	return 0;
}

SYSCTL_DECL(_net_inet);
SYSCTL_PROC(_net_inet, OID_AUTO, dump_unnum_table, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, iff_sctl_dump_inet_table,
    "I", "Log the unnumbered donors of IPv4 (0: all)");
SYSCTL_DECL(_net_inet6);
SYSCTL_PROC(_net_inet6, OID_AUTO, dump_unnum_table, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, iff_sctl_dump_inet6_table,
    "I", "Log the unnumbered donors of IPv6 (0: all)");

int ether_unnum_address(const struct if_info_item *items, uint32_t nitems, uint32_t *donor_idx,
    uint8_t addr[UNNUM_ADDR_MAX], uint32_t *plen, uint32_t *arp_any)
{
	for (uint32_t i = 0; items != nullptr && i < nitems; i++) {
		if (items[i].data == nullptr)
			continue;
		if (items[i].type == IF_INFO_UNNUM) {
			const auto *u = static_cast<const iff_tlv_unnum_info_rec *>(items[i].data);
			const uint8_t *bytes = u->donor_addr.addr.ptr.get();
			uint32_t bits = u->donor_addr.plen, need = (bits + 7) / 8;
			if (bits > UNNUM_ADDR_MAX * 8 || (need != 0 && (bytes == nullptr || u->donor_addr.addr.len < need)))
				return EINVAL;
			if (donor_idx != nullptr)
				*donor_idx = u->donor_idx.index;
			if (addr != nullptr) {
				bzero(addr, UNNUM_ADDR_MAX);
				if (need != 0)
					memcpy(addr, bytes, need);
			}
			if (plen != nullptr)
				*plen = bits;
		} else if (items[i].type == IF_INFO_UNNUM_ARP_ANY && arp_any != nullptr) {
			*arp_any = static_cast<const iff_tlv_unnum_arp_respond_any_local_addr_rec *>(items[i].data)->respond;
		}
	}
	return 0;
}

int unnum_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	int s = iff != nullptr ? af_slot(iff->iff_af) : -1;
	if (s < 0 || !(iff->iff_flags & IFF_F_UNNUMBERED) || iff->iff_unnum == nullptr || op == IF_OP_DELETE ||
	    b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	const struct iff_un *un = iff->iff_unnum;
	if (rts_msg_info_rec *it = b->add(b->ctx, IF_INFO_UNNUM)) {
		iff_tlv_unnum_info_rec &u = it->u.iff_tlv_unnum_info;
		u.donor_idx.index = un->iff_un_donor_idx;
		const struct ifl_t *dl = ifl_get_by_index(un->iff_un_donor_idx);
		if (dl != nullptr && dl->ifl_dev != nullptr)
			snprintf(u.donor_name, sizeof(u.donor_name), "%.*s.%u",
			    (int)strnlen(dl->ifl_dev->ifd_name, IFD_NAMELEN), dl->ifl_dev->ifd_name, dl->ifl_subunit);
		struct ifa_prefix p;
		if (un->iff_un_pref_src != nullptr && local_of(un->iff_un_pref_src, &p) && p.addr != nullptr &&
		    p.plen <= UNNUM_ADDR_MAX * 8) {
			uint32_t len = (p.plen + 31u) / 32u * 4u;
			auto *bytes = len != 0 ? static_cast<uint8_t *>(b->alloc(b->ctx, len)) : nullptr;
			if (bytes != nullptr && u.donor_addr.addr.ptr.set(bytes)) {
				bzero(bytes, len);
				memcpy(bytes, p.addr, (p.plen + 7u) / 8u);
				u.donor_addr.addr.len = len;
				u.donor_addr.plen = p.plen;
			}
		}
	}
	if (iff->iff_af == AF_IPV4)
		if (rts_msg_info_rec *it = b->add(b->ctx, IF_INFO_UNNUM_ARP_ANY))
			it->u.iff_tlv_unnum_arp_respond_any_local_addr.respond = un->iff_un_arp_any;
	if (unnum_af_cbs[s].unnum_iffinfo != nullptr)
		(void)unnum_af_cbs[s].unnum_iffinfo(iff, b);
	return 0;
}
