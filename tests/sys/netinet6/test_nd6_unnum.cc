// Unnumbered IPv6 families: a borrower on unit 1 copies the global
// addresses of the donor family on unit 0 (sharing their next hops), puts
// them on trial on its own link, follows the donor's address changes, and
// gives the copies back when it goes; a preferred source narrows the
// copies to one until the donor loses it; no probing means no copies.
#include "schema/ifinfo.h"
#include "schema/info.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet6/ip6_var.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

using nd6test::a6;
using nd6test::W;

struct ifl_t *borrower_unit;

struct iff_t *make_borrower(const char *pref = nullptr, int *err = nullptr)
{
	if (borrower_unit == nullptr || borrower_unit->ifl_dev != W.dev) {
		borrower_unit = iftest::new_ifl(1);
		ifl_attach(W.dev, borrower_unit, 0, 0);
	}
	struct in_ether_donor dn = {};
	dn.ifl = W.unit->ifl_index;
	if (pref != nullptr) {
		struct in6_addr a = a6(pref);
		memcpy(dn.addr, &a, 16);
		dn.plen = 128;
	}
	struct iff_t *b = nullptr;
	int e = in6_ether_iffconfig(borrower_unit, nullptr, IFR_ADD, 0, 0, 0, &b, &dn);
	if (err != nullptr)
		*err = e;
	return e == 0 ? b : nullptr;
}

void remove_borrower(struct iff_t *b)
{
	struct iff_t *out = nullptr;
	(void)in6_ether_iffconfig(nullptr, b, IFR_DELETE, 0, 0, 0, &out);
}

struct in6_ifa *copy_of(struct iff_t *b, const char *text)
{
	struct in6_addr a = a6(text);
	for (struct ifa_t *e = b->iff_addrs; e != nullptr; e = e->ifa_next)
		if (memcmp(&ifatoia6(e)->ia6_addr, &a, 16) == 0)
			return ifatoia6(e);
	return nullptr;
}

struct in6_ifa *donor_addr(const char *text) { return copy_of(W.iff, text); }

int count_addrs(const struct iff_t *iff)
{
	int n = 0;
	for (const struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		n++;
	return n;
}

using nd6test::delete_address;

} // namespace

KTEST(Nd6Unnum, BorrowerCopiesFollowsAndGivesBack)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(nd6test::add_address("fe80::1", 64), 0);
	struct iff_t *b = make_borrower();
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_TRUE((b->iff_flags & IFF_F_UNNUMBERED) != 0);
	KT_EXPECT_TRUE((W.iff->iff_kflags & IFF_UNNUM_DONOR) != 0);
	// the global address only, with the donor's next hops
	KT_EXPECT_EQ(count_addrs(b), 1);
	struct in6_ifa *c = copy_of(b, "2001:db8::1"), *d = donor_addr("2001:db8::1");
	KT_ASSERT_TRUE(c != nullptr && d != nullptr);
	KT_EXPECT_TRUE((c->ia6_ifa.ifa_flags & IFA_F_REPL_ONLY) != 0);
	KT_EXPECT_TRUE(c->ia6_ifa.ifa_nh[IFA_NH_LOCAL] == d->ia6_ifa.ifa_nh[IFA_NH_LOCAL]);
	KT_EXPECT_TRUE(c->ia6_ifa.ifa_nh[IFA_NH_DEST] == d->ia6_ifa.ifa_nh[IFA_NH_DEST]);
	KT_EXPECT_EQ(c->ia6_dlen, 64);
	KT_EXPECT_TRUE((c->ia6_state & IN6A_TENTATIVE) != 0);
	KT_EXPECT_TRUE(nd6_dad_find(c) != nullptr);
	auto *local = static_cast<struct rnh_t *>(d->ia6_ifa.ifa_nh[IFA_NH_LOCAL]);
	uint32_t refs = local->rnh_refcnt;
	// a new donor address is copied, a deleted one taken back
	KT_ASSERT_EQ(nd6test::add_address("2001:db8::5", 64), 0);
	KT_EXPECT_TRUE(copy_of(b, "2001:db8::5") != nullptr);
	KT_EXPECT_EQ(delete_address("2001:db8::5"), 0);
	KT_EXPECT_TRUE(copy_of(b, "2001:db8::5") == nullptr);
	// a borrowed copy is not the borrower's to delete
	KT_EXPECT_EQ(delete_address("2001:db8::1", b), EINVAL);
	KT_EXPECT_TRUE(copy_of(b, "2001:db8::1") != nullptr);
	// the borrower goes: its copy and the use it held on the next hop
	remove_borrower(b);
	KT_EXPECT_EQ(local->rnh_refcnt, refs - 1);
	KT_EXPECT_TRUE(donor_addr("2001:db8::1") != nullptr);
	KT_EXPECT_FALSE((W.iff->iff_kflags & IFF_UNNUM_DONOR) != 0);
	// a donor unit without an IPv6 family, or a named address it lacks
	int err = 0;
	struct in_ether_donor dn = {};
	dn.ifl = 999999;
	struct iff_t *none = nullptr;
	KT_EXPECT_EQ(in6_ether_iffconfig(borrower_unit, nullptr, IFR_ADD, 0, 0, 0, &none, &dn), ENXIO);
	KT_EXPECT_TRUE(make_borrower("2001:db8::99", &err) == nullptr);
	KT_EXPECT_EQ(err, ENXIO);
	KT_EXPECT_TRUE(iff_find(borrower_unit, AF_INET6_FAMILY) == nullptr);
}

KTEST(Nd6Unnum, PreferredSourceAndNoProbing)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(nd6test::add_address("2001:db8::6", 64), 0);
	int fd = kt_klog_open();
	struct iff_t *b = make_borrower("2001:db8::6");
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(count_addrs(b), 1);
	KT_EXPECT_TRUE(copy_of(b, "2001:db8::6") != nullptr);
	// the other address comes and goes without a copy
	KT_ASSERT_EQ(nd6test::add_address("2001:db8::7", 64), 0);
	KT_EXPECT_EQ(count_addrs(b), 1);
	// deleting the preferred one on the donor ends the preference (logged)
	// and takes the copy back: its next hops go with the donor's address
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(delete_address("2001:db8::6"), 0);
	static char got[4096];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "removal of preferred source address") != nullptr);
	KT_EXPECT_TRUE(b->iff_unnum->iff_un_pref_src == nullptr);
	KT_EXPECT_EQ(count_addrs(b), 0);
	remove_borrower(b);
	if (fd >= 0)
		kt_klog_close(fd);
	// no probing: nothing is borrowed
	uint32_t count = ip6_dad_count;
	ip6_dad_count = 0;
	b = make_borrower();
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(count_addrs(b), 0);
	remove_borrower(b);
	ip6_dad_count = count;
}

// A borrower's neighbours are found under its donor's subnets; without
// its donor it has none.
KTEST(Nd6Unnum, NeighboursAreOnTheDonorsSubnets)
{
	KT_ASSERT_TRUE(nd6test::make());
	struct iff_t *b = make_borrower();
	KT_ASSERT_TRUE(b != nullptr);
	const uint8_t mac[6] = { 2, 0, 0, 0, 0, 9 };
	const uint8_t opt[8] = { 1, 1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5] };
	struct in6_addr peer = a6("2001:db8::9"), mine = a6("2001:db8::1"), group;
	in6_solicited_node(&mine, &group);
	nd6_ns_input(nd6test::nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, 8), 40, 32);
	KT_ASSERT_TRUE(nd6_lookup(W.iff, &peer) != nullptr);
	struct rtentry *rt = nullptr;
	KT_EXPECT_TRUE(nd6_is_addr_neighbor(&peer, b, &rt));
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(rt->rt_owner, W.unit->ifl_index);
	struct in6_addr off = a6("2001:db8::9");
	off.s6_addr[4] = 1;                                      // another subnet
	KT_EXPECT_FALSE(nd6_is_addr_neighbor(&off, b, &rt));
	uint32_t donor = b->iff_unnum->iff_un_donor_idx;
	b->iff_unnum->iff_un_donor_idx = 999999;
	KT_EXPECT_FALSE(nd6_is_addr_neighbor(&peer, b, &rt));
	KT_EXPECT_TRUE(rt == nullptr);
	b->iff_unnum->iff_un_donor_idx = donor;
	remove_borrower(b);
}

// A borrower's solicitations and advertisements come from its preferred
// donor address (net.inet6.ip6.nd_override_preferred_src turns that off);
// it never advertises from a copy still on trial.
KTEST(Nd6Unnum, MessagesFromThePreferredSource)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(nd6test::add_address("2001:db8::6", 64), 0);
	struct iff_t *b = make_borrower("2001:db8::6");
	KT_ASSERT_TRUE(b != nullptr);
	struct in6_ifa *c = copy_of(b, "2001:db8::6");
	KT_ASSERT_TRUE(c != nullptr && (c->ia6_state & IN6A_TENTATIVE));
	KT_ASSERT_TRUE(b->iff_unnum != nullptr && b->iff_unnum->iff_un_pref_src != nullptr);
	const struct in6_addr pref = a6("2001:db8::6"), far = a6("2001:db8::9");
	// the source of captured frame i, against the preferred address
	auto from_pref = [&](int i) { return memcmp(W.frames[i].b + 22, &pref, 16) == 0; };
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_ns_output(b, nullptr, &far, false, nullptr), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_TRUE(from_pref(0));
	// on trial: no advertisement; then from the preferred address
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_na_output(b, &in6addr_linklocal_allnodes, &pref, 0, true, nullptr, nullptr), EADDRNOTAVAIL);
	KT_EXPECT_EQ(W.nframes, 0);
	c->ia6_state &= ~IN6A_TENTATIVE;
	KT_EXPECT_EQ(nd6_na_output(b, &in6addr_linklocal_allnodes, &pref, 0, true, nullptr, nullptr), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_TRUE(from_pref(0));
	// overridden: the family's own choice, which passes over a copy on trial
	c->ia6_state |= IN6A_TENTATIVE;
	int saved = 0, one = 1;
	size_t len = sizeof(saved);
	const char *knob = "net.inet6.ip6.nd_override_preferred_src";
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, knob, &saved, &len, &one, sizeof(one), nullptr, 0), 0);
	W.nframes = 0;
	(void)nd6_ns_output(b, nullptr, &far, false, nullptr);
	KT_EXPECT_TRUE(W.nframes == 0 || !from_pref(0));
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, knob, nullptr, nullptr, &saved, sizeof(saved), nullptr, 0), 0);
	remove_borrower(b);
}

// Without a preferred address a borrower's solicitation for a target
// beyond its link takes the donor's source (its own copies are still on
// trial); with its donor gone it sends none. A link-local target stays
// on the family.
KTEST(Nd6Unnum, WideTargetsTakeTheDonorsSource)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(nd6test::add_address("fe80::1", 64), 0);
	struct iff_t *b = make_borrower();
	KT_ASSERT_TRUE(b != nullptr);
	struct in6_ifa *c = copy_of(b, "2001:db8::1");
	KT_ASSERT_TRUE(c != nullptr && (c->ia6_state & IN6A_TENTATIVE));
	const struct in6_addr donors = a6("2001:db8::1"), far = a6("2001:db8::9");
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_ns_output(b, nullptr, &far, false, nullptr), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 22, &donors, 16), 0);
	const uint32_t donor_idx = b->iff_unnum->iff_un_donor_idx;
	b->iff_unnum->iff_un_donor_idx = 999999;
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_ns_output(b, nullptr, &far, false, nullptr), EADDRNOTAVAIL);
	KT_EXPECT_EQ(W.nframes, 0);
	b->iff_unnum->iff_un_donor_idx = donor_idx;
	remove_borrower(b);
}

namespace {

struct soln_items {
	int obj_items;
	iftlv_type_id_idx_idl_rec entries[8];
	int nentries;
	rts_msg_info_rec rec;
	alignas(8) uint8_t pool[256];
	uint32_t used;
};

rts_msg_info_rec *soln_add(void *ctx, uint32_t type)
{
	auto *s = static_cast<soln_items *>(ctx);
	if (type == IF_INFO_OBJ_INDEX)
		s->obj_items++;
	memset(&s->rec, 0, sizeof(s->rec));
	return &s->rec;
}

void *soln_alloc(void *ctx, uint32_t bytes)
{
	auto *s = static_cast<soln_items *>(ctx);
	if (s->used + bytes > sizeof(s->pool))
		return nullptr;
	void *p = s->pool + s->used;
	s->used += (bytes + 7) & ~7u;
	return p;
}

// The object-index entry {next hop, slot 22} the borrower's family
// messages carry, or 0.
uint32_t soln_reported(struct iff_t *b)
{
	static soln_items S;
	memset(&S, 0, sizeof(S));
	struct iff_info_builder bld = { IFF_INFO_ITEMS, &S, soln_add, soln_alloc };
	(void)unnum_ether_iffinfo(IF_OP_ADD, b, &bld);
	const auto *e = reinterpret_cast<const iftlv_type_id_idx_idl_rec *>(S.pool);
	for (uint32_t i = 0; S.obj_items != 0 && i < S.used / sizeof(*e); i++)
		if (e[i].type == IF_OBJ_NH && e[i].id == (uint32_t)ND6_SOLN_SLOT_IFF)
			return e[i].index;
	return 0;
}

struct rtentry *soln_route(const char *addr)
{
	struct in6_addr a = a6(addr), g;
	in6_solicited_node(&a, &g);
	return W.rtb->rtb_ops->rn_find(W.rtb, 128, g.s6_addr, RTT_IF, W.unit->ifl_index, 0, 0);
}

const struct i802_filter_entry *soln_filter(const char *addr)
{
	struct in6_addr a = a6(addr);
	const uint8_t mac[6] = { 0x33, 0x33, 0xff, a.s6_addr[13], a.s6_addr[14], a.s6_addr[15] };
	return i802_filter_find(&W.dev->ifd_filter, 48, mac);
}

} // namespace

// The solicited-node groups of the lent addresses: the borrower's link
// hears each. An Ethernet donor receives each group through its address's
// own receive next hop (slot 3 of the address's messages), so lending
// makes no shared one and the borrower's family messages name none; a
// lent address going takes its group's route and the borrower's
// membership. A borrowed address replicates after the donor's address it
// copies.
KTEST(Nd6Unnum, LentGroupsKeepTheirAddressesReceiveNextHops)
{
	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(i802_filter_init(&W.dev->ifd_filter, nd6test::our_mac, M_WAITOK), 0);
	KT_ASSERT_EQ(nd6test::add_address("2001:db8::5", 64), 0);
	const struct i802_filter_entry *f5 = soln_filter("2001:db8::5");
	uint16_t refs5 = f5 != nullptr ? f5->refcnt : 0;
	struct rtentry *r1 = soln_route("2001:db8::1"), *r5 = soln_route("2001:db8::5");
	KT_ASSERT_TRUE(r1 != nullptr && r5 != nullptr);
	struct rnh_t *n1 = r1->rt_nh, *n5 = r5->rt_nh;
	KT_EXPECT_EQ(n1->rnh_type, IN_NH_RECV);
	KT_EXPECT_TRUE(n1 != n5);
	struct in6_ifa *d = donor_addr("2001:db8::5");
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_TRUE(d->ia6_ifa.ifa_nh[IFA_NH_NET] == n5);
	struct iff_t *b = make_borrower();
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_TRUE(nd6_unnum_soln_nh(b) == nullptr);
	KT_EXPECT_TRUE(soln_route("2001:db8::1") == r1 && r1->rt_nh == n1);
	KT_EXPECT_EQ(soln_reported(b), 0u);
	// the borrower joined the group of each copy
	f5 = soln_filter("2001:db8::5");
	KT_ASSERT_TRUE(f5 != nullptr);
	KT_EXPECT_EQ(f5->refcnt, refs5 + 1);
	// a copy's parent is the donor's address; the donor's own has none
	struct in6_ifa *c = copy_of(b, "2001:db8::5");
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_TRUE(nd6_unnum_ifa_get_parent(&c->ia6_ifa) == &d->ia6_ifa);
	KT_EXPECT_TRUE(nd6_unnum_ifa_get_parent(&d->ia6_ifa) == nullptr);
	KT_EXPECT_EQ(delete_address("2001:db8::5"), 0);
	KT_EXPECT_TRUE(soln_route("2001:db8::5") == nullptr);
	KT_EXPECT_TRUE(soln_filter("2001:db8::5") == nullptr);
	remove_borrower(b);
	KT_EXPECT_TRUE(soln_route("2001:db8::1") == r1);
}

namespace {

int unnum_nbr_request(struct iff_t *b, int op, const struct in6_addr &a, uint8_t rt_type, const uint8_t *gw,
    struct rtentry **out = nullptr)
{
	struct rtentry *dummy = nullptr;
	struct rt_iff_route_args r = { W.rtb, op, 128, a.s6_addr, rt_type, b->iff_ifl->ifl_index, RNH_UNICAST, 0, gw,
		out != nullptr ? out : &dummy, 0, 0 };
	return nd6_slot_rtrequest(b, &r, 0);
}

} // namespace

// A daemon's neighbours of an unnumbered family: on a master only as
// user routes, which come with the neighbour's interface host route and
// hang off the donor's address, whatever the neighbour's subnet; a second
// user route is refused, as are deletes of user routes and requests of a
// borrower without its donor; a link-local neighbour needs the family's
// own link-local address; without a link address nothing is sent.
KTEST(Nd6Unnum, DaemonNeighboursHangOffTheDonorsAddress)
{
	KT_ASSERT_TRUE(nd6test::make());
	struct iff_t *b = make_borrower();
	KT_ASSERT_TRUE(b != nullptr);
	uint8_t gw[18] = { 18, 18 };
	gw[8] = 6;
	gw[10] = 6;
	memcpy(gw + 12, nd6test::peer_mac, 6);
	struct in6_addr far = a6("2001:db8::9");
	far.s6_addr[5] = 0x77;                                   // on none of the donor's subnets
	KT_EXPECT_EQ(unnum_nbr_request(b, RT_OP_ADD, far, RTT_IFDEST, gw), EOPNOTSUPP);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(unnum_nbr_request(b, RT_OP_ADD, far, RTT_USER, gw, &rt), 0);
	struct ndnh *nn = nd6_lookup(b, &far);
	KT_ASSERT_TRUE(nn != nullptr && rt != nullptr);
	KT_EXPECT_TRUE(rt->rt_nh == &nn->nn_rnh);
	KT_EXPECT_EQ(rt->rt_type, RTT_IFDEST);
	struct rtentry *user = W.rtb->rtb_ops->rn_find(W.rtb, 128, far.s6_addr, RTT_USER, b->iff_ifl->ifl_index, 0, 0);
	KT_ASSERT_TRUE(user != nullptr);
	KT_EXPECT_TRUE(user->rt_nh == &nn->nn_rnh);
	KT_EXPECT_EQ(unnum_nbr_request(b, RT_OP_ADD, far, RTT_USER, gw), EEXIST);
	KT_EXPECT_EQ(unnum_nbr_request(b, RT_OP_DELETE, far, RTT_USER, nullptr), EOPNOTSUPP);
	// no link address: made, and left to the traffic to ask for it
	struct in6_addr quiet = far;
	quiet.s6_addr[15] = 0x0a;
	W.nframes = 0;
	KT_EXPECT_EQ(unnum_nbr_request(b, RT_OP_ADD, quiet, RTT_USER, nullptr), 0);
	KT_EXPECT_TRUE(nd6_lookup(b, &quiet) != nullptr);
	KT_EXPECT_EQ(W.nframes, 0);
	KT_EXPECT_EQ(unnum_nbr_request(b, RT_OP_ADD, a6("fe80::9"), RTT_USER, gw), EADDRNOTAVAIL);
	uint32_t donor = b->iff_unnum->iff_un_donor_idx;
	b->iff_unnum->iff_un_donor_idx = 999999;
	struct in6_addr other = far;
	other.s6_addr[15] = 0x0b;
	KT_EXPECT_EQ(unnum_nbr_request(b, RT_OP_ADD, other, RTT_USER, gw), ENOENT);
	b->iff_unnum->iff_un_donor_idx = donor;
	rt_delete(W.rtb, user);
	KT_EXPECT_EQ(unnum_nbr_request(b, RT_OP_DELETE, far, RTT_IFDEST, nullptr), 0);
	KT_EXPECT_TRUE(nd6_lookup(b, &far) == nullptr);
	remove_borrower(b);
}
