// The forwarding-engine addresses a unit message reports: which devices
// an engine serves at all, the address the plane selection gives for the
// port's slot, one per member of a bundle, and the unit message's fields
// that carry them.
#include "platform/ztseries/sys/platform_props.h"
#include "schema/ifl.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"

namespace {

constexpr uint8_t SLOT_RE = 255;

struct pfe_peer_t *engine_at(uint32_t slot, uint32_t addr)
{
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, 5, slot, addr, 1, 0, 0, 0);
	if (p == nullptr)
		return nullptr;
	p->pfe_class = PFE_PEER_CLASS_PFE;
	if (pfe_peer_attach(p, 5, slot) != 0)
		return nullptr;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	return p;
}

void make_dev(struct ifd_t *d, struct ifd_pfe *rec, const char *name, uint16_t porttype, uint8_t slot)
{
	bzero(d, sizeof(*d));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	d->ifd_index = 40;
	d->ifd_media.ifm_porttype = porttype;
	d->ifd_media.ifm_fpc_slot = slot;
	d->ifd_media.ifm_link = 1;
	d->ifd_pfe = rec;
}

uint32_t word_at(const uint8_t *p)
{
	uint32_t w;
	memcpy(&w, p, 4);
	return w;
}

} // namespace

KTEST(IfPfePlatform, OnlyDevicesAnEngineServesHaveAnAddress)
{
	static struct ifd_pfe rec;
	struct dev_case {
		const char *what;
		uint16_t porttype;
		uint8_t slot, link;
		bool record;
		uint32_t len;
	};
	const dev_case cases[] = {
		{ "a port on a line card", 5, 0, 1, true, 4 },
		{ "no port type", 0, 0, 1, true, 0 },
		{ "port type 37", 37, 0, 1, true, 0 },
		{ "a port of the routing engine", 5, SLOT_RE, 1, true, 0 },
		{ "a virtual port of the routing engine", 187, SLOT_RE, 1, true, 4 },
		{ "a port type the engines never serve", 107, 0, 1, true, 0 },
		{ "the same on the routing engine", 184, SLOT_RE, 1, true, 0 },
		{ "no forwarding-engine record", 5, 0, 1, false, 0 },
		{ "link byte 70", 5, 0, 70, true, 0 },
	};
	struct ifd_t d;
	for (const dev_case &c : cases) {
		make_dev(&d, c.record ? &rec : nullptr, "ge-0/0/1", c.porttype, c.slot);
		d.ifd_media.ifm_link = c.link;
		KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addrlen(&d), c.len);
		if (if_pfe_get_ifd_pfe_addrlen(&d) != c.len)
			printf("case: %s\n", c.what);
	}
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addrlen(nullptr), 0u);
}

KTEST(IfPfePlatform, AddressesComeFromTheEngineAtEachPortsSlot)
{
	pfe_listener_init();
	pfe_peer_init();
	KT_ASSERT_TRUE(engine_at(0, 0x10) != nullptr);
	KT_ASSERT_TRUE(engine_at(2, 0x12) != nullptr);
	static struct ifd_pfe rec;
	static struct ifd_t d;
	static struct ifl_t u;
	make_dev(&d, &rec, "ge-0/0/1", 5, 0);
	bzero(&u, sizeof(u));
	u.ifl_dev = &d;
	uint8_t buf[16] = {};
	uint8_t family = 99;
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&d, &u, buf, 4, &family), 1u);
	KT_EXPECT_EQ(word_at(buf), 0x10u);
	KT_EXPECT_EQ(family, 2);   // the board addresses its engines by IPv4
	// A platform that gives chassis-transport addresses instead.
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	const uint8_t saved = wpf->props->flags[0];
	wpf->props->flags[0] &= (uint8_t)~0x80;
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&d, &u, buf, 4, &family), 1u);
	KT_EXPECT_EQ(family, 38);
	// No engine at the port's slot: none, and no family.
	d.ifd_media.ifm_fpc_slot = 3;
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&d, &u, buf, 4, &family), 0u);
	KT_EXPECT_EQ(family, 0);
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&d, &u, nullptr, 4, &family), 0u);
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&d, &u, buf, 4, nullptr), 0u);

	// A bundle unit: one address per member that has an engine, in link
	// order; the member at the slot without an engine is left out.
	static struct ifd_pfe brec;
	static struct ifd_t bdev, mdev[3];
	static struct ifl_t bundle, member[3];
	make_dev(&bdev, &brec, "ae0", 29, 0);
	bzero(&bundle, sizeof(bundle));
	bundle.ifl_dev = &bdev;
	bundle.ifl_index = 300;
	const uint8_t slots[3] = { 2, 3, 0 };
	struct agg_bundle *b = if_pfe_agg_bundle_create(&bundle);
	KT_ASSERT_TRUE(b != nullptr);
	for (int i = 0; i < 3; i++) {
		make_dev(&mdev[i], &rec, "ge-0/0/2", 5, slots[i]);
		bzero(&member[i], sizeof(member[i]));
		member[i].ifl_dev = &mdev[i];
		b->link[i].ifl = &member[i];
	}
	bzero(buf, sizeof(buf));
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&bdev, &bundle, buf, 4, &family), 2u);
	KT_EXPECT_EQ(word_at(buf), 0x12u);
	KT_EXPECT_EQ(word_at(buf + 4), 0x10u);
	KT_EXPECT_EQ(family, 38);
	// Never more than the caller's room.
	KT_EXPECT_EQ(if_pfe_get_ifd_pfe_addr(&bdev, &bundle, buf, 1, &family), 1u);

	// The bundle unit's message: the first address, the kind byte of a
	// chassis-transport address, and both in the list.
	struct mbuf *list = nullptr;
	KT_ASSERT_EQ(rts_iflmput(RTM_GET, 0, &bundle, 0, &list, nullptr), 0);
	KT_ASSERT_TRUE(list != nullptr);
	auto *m = static_cast<ifl_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_EXPECT_EQ(m->pfe_kind, 1);
	KT_ASSERT_EQ(m->pfe_addr.len, 4u);
	KT_EXPECT_EQ(word_at(m->pfe_addr.ptr.get()), 0x12u);
	KT_ASSERT_EQ(m->pfe_addrs.count, 2u);
	KT_EXPECT_EQ(m->pfe_addrs.ptr.get()[0].addr, 0x12u);
	KT_EXPECT_EQ(m->pfe_addrs.ptr.get()[1].addr, 0x10u);
	m_freem(list);
	// With the board's IPv4 addresses the kind byte says so.
	wpf->props->flags[0] = saved;
	list = nullptr;
	KT_ASSERT_EQ(rts_iflmput(RTM_GET, 0, &bundle, 0, &list, nullptr), 0);
	m = static_cast<ifl_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_EXPECT_EQ(m->pfe_kind, 2);
	m_freem(list);
	// A unit on a port type whose units are never reported with engines.
	bdev.ifd_media.ifm_porttype = 160;
	list = nullptr;
	KT_ASSERT_EQ(rts_iflmput(RTM_GET, 0, &bundle, 0, &list, nullptr), 0);
	m = static_cast<ifl_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_EXPECT_EQ(m->pfe_kind, 0);
	KT_EXPECT_EQ(m->pfe_addr.len, 0u);
	KT_EXPECT_EQ(m->pfe_addrs.count, 0u);
	m_freem(list);
	for (int i = 0; i < 3; i++)
		b->link[i].ifl = nullptr;
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&bundle), 0);
}
