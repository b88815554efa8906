// Interface redundancy groups inside the kernel, over member devices made
// here (no driver of this board makes the type-144 member devices): the
// members' states from the configuration, failover when the active
// member's link goes, the switch command, members moving between groups or
// going with their devices, and the group's device information.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "schema/rdgroup.h"
#include "schema/rtsmsg.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifmedia/if_pfe_group.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include <initializer_list>

namespace {

struct ifd_t *member_dev(const char *name, uint8_t nic, uint8_t pic, bool up)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_DEVBUF, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	d->ifd_media.ifm_porttype = 144;
	d->ifd_media.ifm_fpc_slot = nic;
	d->ifd_media.ifm_pic_slot = pic;
	d->ifd_flags = up ? 0 : 0x4;
	if (ifd_attach(d) != 0)
		panic("member_dev: attach");
	return d;
}

void set_link(struct ifd_t *d, bool up)
{
	d->ifd_flags = up ? d->ifd_flags & ~0x4u : d->ifd_flags | 0x4u;
	ifd_change(d, 0x2);
}

void drop_dev(struct ifd_t *d)
{
	ifd_detach(d);
	free(d, M_DEVBUF);
}

// A card has at least one engine: this board gives no count, and cards
// must not share records.
struct pfe_member &rec(uint8_t nic, uint8_t pic)
{
	int fes = qzv_max_fes_per_nic() > 0 ? qzv_max_fes_per_nic() : 1;
	return pfe_member_info[(nic * fes + pic) % 256];
}

struct if_pfe_group *make_group(const char *name)
{
	struct ifd_attrs a = {};
	a.media.ifm_fpc_slot = 255;
	a.media.ifm_porttype = 164;
	struct ifd_req r = {};
	r.attrs = &a;
	struct ifd_add_arg arg = { &r, nullptr };
	if (if_pfe_group_ifd_add(name, (uint32_t)strlen(name), &arg) != 0)
		return nullptr;
	return reinterpret_cast<struct if_pfe_group *>(arg.ifd);
}

struct entry {
	const char *name;
	uint8_t role;
};

// Item 322 as the routing socket decodes it.
int configure(struct if_pfe_group *g, std::initializer_list<entry> es, const char *protect = nullptr)
{
	static rd_group_member_rec members[8];
	memset(members, 0, sizeof(members));
	uint32_t n = 0;
	for (const entry &e : es) {
		strlcpy(reinterpret_cast<char *>(members[n].member_name), e.name, sizeof(members[n].member_name));
		members[n].cfg_state = e.role;
		n++;
	}
	rd_group_redun_info_rec info = {};
	strlcpy(reinterpret_cast<char *>(info.group_name), "g", sizeof(info.group_name));
	if (protect != nullptr) {
		info.cmd = 1;
		strlcpy(reinterpret_cast<char *>(&info) + 56, protect, 40);
	}
	info.members.ptr.set(members);
	info.members.count = n;
	struct if_info_item item = { 322, &info, sizeof(info), sizeof(info) };
	struct ifd_req r = {};
	r.items = &item;
	r.nitems = 1;
	return g->ifd.ifd_ifdconfig(&g->ifd, IFR_CHANGE, &r);
}

int delete_group(struct if_pfe_group *g) { return g->ifd.ifd_ifdconfig(&g->ifd, IFR_DELETE, nullptr); }

// Attribute changes (mask bit 0) the routing socket's listeners hear of a
// device.
struct change_count {
	struct ifd_t *of;
	int n;
	static void heard(void *arg, int op, struct ifd_t *ifd, uint32_t mask)
	{
		auto *c = static_cast<change_count *>(arg);
		if (op == IF_OP_CHANGE && ifd == c->of && (mask & 0x1))
			c->n++;
	}
	explicit change_count(struct ifd_t *d) : of(d), n(0) { rts_ifdregister(0, (void *)heard, this); }
	~change_count() { rts_ifdregister(1, (void *)heard, this); }
};

struct states {
	uint8_t cfg, redun, op;
};

bool is(const struct pfe_member &m, states s)
{
	if (m.cfg_state == s.cfg && m.redun_state == s.redun && m.op_state == s.op)
		return true;
	printf("    member %s: cfg %d redun %d op %d, expected %d %d %d\n", m.name, m.cfg_state, m.redun_state,
	    m.op_state, s.cfg, s.redun, s.op);
	return false;
}

constexpr states PRIMARY_ACTIVE = { 1, 1, 1 }, PRIMARY_INACTIVE = { 1, 0, 2 }, SECONDARY_ACTIVE = { 2, 2, 3 },
		 SECONDARY_INACTIVE = { 2, 0, 4 };

} // namespace

KTEST(ApfeGroup, PrimaryFailsOverToTheActiveSecondaryAndSwitchesBack)
{
	struct ifd_t *a = member_dev("fe-1/0", 1, 0, true), *b = member_dev("fe-2/0", 2, 0, true);
	struct if_pfe_group *g = make_group("apfe0");
	KT_ASSERT_TRUE(g != nullptr);
	KT_ASSERT_EQ(configure(g, { { "fe-1/0", 1 }, { "fe-2/0", 2 } }), 0);
	KT_EXPECT_EQ(g->count, 2u);
	KT_EXPECT_EQ(g->info.group_id, (uint32_t)g->ifd.ifd_index);
	KT_EXPECT_TRUE(is(rec(1, 0), PRIMARY_ACTIVE));
	KT_EXPECT_TRUE(is(rec(2, 0), SECONDARY_ACTIVE));
	KT_EXPECT_EQ(rec(1, 0).ifd_index, a->ifd_index);

	{
		change_count heard(&g->ifd);
		set_link(a, false);
		KT_EXPECT_TRUE(is(rec(2, 0), states{ 2, 1, 1 }));
		KT_EXPECT_TRUE(is(rec(1, 0), states{ 1, 0, 4 }));
		KT_EXPECT_EQ(heard.n, 1);
	}
	KT_EXPECT_STREQ(g->active_name, "fe-2/0");
	KT_EXPECT_STREQ(g->previous_name, "fe-1/0");
	KT_EXPECT_TRUE(g->switch_time.tv_sec != 0);

	// The old primary comes back as the active standby.
	set_link(a, true);
	KT_EXPECT_TRUE(is(rec(1, 0), states{ 1, 2, 3 }));
	// A switch away from a member that is not the primary one is refused
	// and changes nothing.
	KT_EXPECT_EQ(configure(g, {}, "fe-1/0"), EINVAL);
	KT_EXPECT_TRUE(is(rec(1, 0), states{ 1, 2, 3 }));
	KT_EXPECT_TRUE(is(rec(2, 0), states{ 2, 1, 1 }));
	// The switch away from the active one hands back.
	KT_EXPECT_EQ(configure(g, {}, "fe-2/0"), 0);
	KT_EXPECT_TRUE(is(rec(1, 0), states{ 1, 1, 1 }));
	KT_EXPECT_TRUE(is(rec(2, 0), states{ 2, 2, 3 }));
	KT_EXPECT_STREQ(g->active_name, "fe-1/0");
	// A switch naming no device.
	KT_EXPECT_EQ(configure(g, {}, "fe-9/9"), ENOENT);

	KT_EXPECT_EQ(delete_group(g), 0);
	KT_EXPECT_TRUE(rec(1, 0).group == nullptr);
	KT_EXPECT_TRUE(is(rec(2, 0), states{ 0, 0, 0 }));
	drop_dev(a);
	drop_dev(b);
}

KTEST(ApfeGroup, PrimaryDownWithoutActiveSecondaryGoesInactive)
{
	struct ifd_t *a = member_dev("fe-1/0", 1, 0, true), *b = member_dev("fe-2/0", 2, 0, false);
	struct if_pfe_group *g = make_group("apfe0");
	KT_ASSERT_TRUE(g != nullptr);
	KT_ASSERT_EQ(configure(g, { { "fe-1/0", 1 }, { "fe-2/0", 2 } }), 0);
	KT_EXPECT_TRUE(is(rec(2, 0), SECONDARY_INACTIVE));
	{
		change_count heard(&g->ifd);
		set_link(a, false);
		KT_EXPECT_TRUE(is(rec(1, 0), PRIMARY_INACTIVE));
		KT_EXPECT_TRUE(is(rec(2, 0), SECONDARY_INACTIVE));
		KT_EXPECT_EQ(heard.n, 1);
		// The secondary's link: the group hears of it whether or not its
		// state moves.
		set_link(b, true);
		KT_EXPECT_TRUE(is(rec(2, 0), SECONDARY_ACTIVE));
		KT_EXPECT_EQ(heard.n, 2);
	}
	// The primary back up is active again.
	set_link(a, true);
	KT_EXPECT_TRUE(is(rec(1, 0), PRIMARY_ACTIVE));
	KT_EXPECT_EQ(delete_group(g), 0);
	drop_dev(a);
	drop_dev(b);
}

KTEST(ApfeGroup, MembersMoveBetweenGroupsAndGoWithTheirDevices)
{
	struct ifd_t *a = member_dev("fe-1/0", 1, 0, true), *b = member_dev("fe-2/0", 2, 0, true),
		     *c = member_dev("fe-3/0", 3, 0, true);
	struct if_pfe_group *g1 = make_group("apfe0"), *g2 = make_group("apfe1");
	KT_ASSERT_TRUE(g1 != nullptr && g2 != nullptr);
	KT_ASSERT_EQ(configure(g1, { { "fe-1/0", 1 }, { "fe-2/0", 2 } }), 0);
	// g2 takes fe-2/0: it leaves g1 first.
	KT_ASSERT_EQ(configure(g2, { { "fe-3/0", 1 }, { "fe-2/0", 2 } }), 0);
	KT_EXPECT_EQ(g1->count, 1u);
	KT_EXPECT_TRUE(g1->head == &rec(1, 0) && g1->tail == &rec(1, 0));
	KT_EXPECT_EQ(g1->secondary, PFE_GROUP_NO_MEMBER);
	KT_EXPECT_EQ(g2->count, 2u);
	KT_EXPECT_TRUE(rec(2, 0).group == g2);
	KT_EXPECT_TRUE(is(rec(2, 0), SECONDARY_ACTIVE));
	// An entry left out of the configuration leaves the group.
	KT_ASSERT_EQ(configure(g2, { { "fe-3/0", 1 } }), 0);
	KT_EXPECT_EQ(g2->count, 1u);
	KT_EXPECT_TRUE(rec(2, 0).group == nullptr);
	KT_EXPECT_TRUE(is(rec(2, 0), states{ 0, 0, 0 }));
	// A member whose device goes leaves its group; the record is free for
	// the next device at its slot.
	drop_dev(c);
	KT_EXPECT_EQ(g2->count, 0u);
	KT_EXPECT_TRUE(g2->head == nullptr && g2->tail == nullptr);
	KT_EXPECT_EQ(rec(3, 0).flags & (PFE_MEMBER_PRESENT | PFE_MEMBER_LINK_UP), 0u);
	KT_EXPECT_EQ(delete_group(g1), 0);
	KT_EXPECT_EQ(delete_group(g2), 0);
	drop_dev(a);
	drop_dev(b);
}

KTEST(ApfeGroup, DeviceInformationCarriesTheGroupAndItsMembers)
{
	struct if_pfe_group *g = make_group("apfe0");
	KT_ASSERT_TRUE(g != nullptr);
	auto get = [&](rts_hdr_rec &hdr, struct mbuf **chain) {
		struct ifd_devinfo_req req = { IFD_DEVINFO_ITEMS, nullptr, 0, &hdr, chain };
		return g->ifd.ifd_devinfo(&g->ifd, &req);
	};
	struct {
		uint8_t format, becomes;
		int want;
	} levels[] = { { 0, IFD_DEVINFO_TLV, 0 }, { 255, IFD_DEVINFO_TLV, 0 }, { IFD_DEVINFO_TLV, 1, 0 }, { 7, 7, EOPNOTSUPP } };
	for (auto &l : levels) {
		struct ifd_devinfo_req req = { l.format, nullptr, 0, nullptr, nullptr };
		KT_EXPECT_EQ(g->ifd.ifd_devinfo(&g->ifd, &req), l.want);
		KT_EXPECT_EQ(req.format, l.becomes);
	}
	struct ifd_devinfo_req noreply = { IFD_DEVINFO_ITEMS, nullptr, 0, nullptr, nullptr };
	KT_EXPECT_EQ(g->ifd.ifd_devinfo(&g->ifd, &noreply), EINVAL);

	struct mbuf *chain = nullptr;
	KT_ASSERT_TRUE(rtsm_mbuf_alloc(&chain, 64, RTSM_PKTHDR, 1) != nullptr);
	rts_hdr_rec hdr = {};
	KT_ASSERT_EQ(get(hdr, &chain), 0);
	KT_ASSERT_EQ(hdr.info.count, 1u);
	const rts_msg_info_rec *it = hdr.info.ptr.get()[0].get();
	KT_ASSERT_TRUE(it != nullptr);
	KT_EXPECT_EQ(it->sel, 322u);
	KT_EXPECT_EQ(it->u.rd_group_redun_info.members.count, 0u);
	KT_EXPECT_TRUE(!it->u.rd_group_redun_info.members.ptr);
	rtsm_mbuf_free(chain);

	struct ifd_t *a = member_dev("fe-1/0", 1, 0, true), *b = member_dev("fe-2/0", 2, 0, false);
	KT_ASSERT_EQ(configure(g, { { "fe-1/0", 1 }, { "fe-2/0", 2 } }), 0);
	chain = nullptr;
	KT_ASSERT_TRUE(rtsm_mbuf_alloc(&chain, 64, RTSM_PKTHDR, 1) != nullptr);
	hdr = {};
	KT_ASSERT_EQ(get(hdr, &chain), 0);
	KT_ASSERT_EQ(hdr.info.count, 1u);
	it = hdr.info.ptr.get()[0].get();
	const auto &r = it->u.rd_group_redun_info;
	KT_EXPECT_EQ(r.group_id, (uint32_t)g->ifd.ifd_index);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(r.group_name), "g");
	KT_ASSERT_EQ(r.members.count, 2u);
	const rd_group_member_rec *e = r.members.ptr.get();
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(e[0].member_name), "fe-1/0");
	KT_EXPECT_EQ(e[0].ifd_index, a->ifd_index);
	KT_EXPECT_EQ(e[0].cfg_state, 1);
	KT_EXPECT_EQ(e[0].redun_state, 1);
	KT_EXPECT_EQ(e[0].op_state, 1);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(e[1].member_name), "fe-2/0");
	KT_EXPECT_EQ(e[1].op_state, 4);
	rtsm_mbuf_free(chain);

	KT_EXPECT_EQ(delete_group(g), 0);
	drop_dev(a);
	drop_dev(b);
}
