// The tunnel cookie database: forwarding-engine slots of tunnel devices,
// the cookies of their units by link type, the refusal of a full table
// with EBUSY while deletions are pending, and the release of a deleted
// unit's indexes once its deletion is consumed.
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"

#include <initializer_list>

namespace {

// A tunnel unit as the kinds lay it out: the unit, then its record.
struct kt_tun_ifl {
	struct ifl_t ifl;
	struct if_tunnel_data tun;
};

struct ifd_t kt_dev(uint8_t fpc, uint8_t pic, uint16_t porttype = 13, uint8_t type = 131)
{
	struct ifd_t d = {};
	d.ifd_media.ifm_fpc_slot = fpc;
	d.ifd_media.ifm_pic_slot = pic;
	d.ifd_media.ifm_porttype = porttype;
	d.ifd_media.ifm_type = type;
	return d;
}

void kt_unit(struct kt_tun_ifl *u, struct ifd_t *d, uint8_t lt)
{
	*u = {};
	u->ifl.ifl_dev = d;
	u->ifl.ifl_linktype = lt;
	u->tun.iftun_ifl = &u->ifl;
	u->tun.iftun_cookie_base = d->ifd_media.ifm_type == 108 ? 0x400 : 0;
}

// A (FPC, PIC) pair no earlier test of this boot used.
uint8_t kt_fpc = 100;

} // namespace

// Slots 1 to 63 are usable: devices of 63 - used distinct pairs fit, the
// next pair is refused with ETOOMANYREFS; a second device of a pair shares
// its slot, which stays while either is there; a new pair then takes the
// lowest free slot before the table grows.
KTEST(TunnelCookie, SlotsPerForwardingEngine)
{
	struct ifd_t first = kt_dev(kt_fpc, 0), twin = kt_dev(kt_fpc, 0);
	uint16_t s1 = 0, s2 = 0;
	KT_ASSERT_EQ(if_tunnel_cookie_init(&first, &s1), 0);
	KT_ASSERT_EQ(if_tunnel_cookie_init(&twin, &s2), 0);
	KT_EXPECT_EQ(s1, s2);
	KT_EXPECT_EQ(ift_pfe_db[s1].references, 2u);
	static struct ifd_t more[64];
	uint16_t slots[64] = {};
	int made = 0, refused = 0;
	for (int i = 0; i < 64; i++) {
		more[i] = kt_dev(kt_fpc, (uint8_t)(i + 1));
		int e = if_tunnel_cookie_init(&more[i], &slots[i]);
		if (e == 0)
			made++;
		else if (e == ETOOMANYREFS)
			refused++;
		KT_EXPECT_TRUE(e == 0 || e == ETOOMANYREFS);
	}
	KT_EXPECT_GE(refused, 1);
	KT_EXPECT_EQ(ift_pfe_maxused, 64u);
	// the twin goes: the pair keeps its slot
	if_tunnel_cookie_release(kt_fpc, 0, s1);
	KT_EXPECT_EQ(ift_pfe_db[s1].references, 1u);
	// another pair's slot freed is taken by the next new pair
	if_tunnel_cookie_release(kt_fpc, 1, slots[0]);
	struct ifd_t next = kt_dev((uint8_t)(kt_fpc + 1), 9);
	uint16_t s3 = 0;
	KT_ASSERT_EQ(if_tunnel_cookie_init(&next, &s3), 0);
	KT_EXPECT_EQ(s3, slots[0]);
	// every slot goes again
	if_tunnel_cookie_release((uint8_t)(kt_fpc + 1), 9, s3);
	if_tunnel_cookie_release(kt_fpc, 0, s1);
	for (int i = 1; i < 64; i++)
		if (slots[i] != 0 && ift_pfe_db[slots[i]].references != 0 && ift_pfe_db[slots[i]].pic == (uint8_t)(i + 1))
			if_tunnel_cookie_release(kt_fpc, (uint8_t)(i + 1), slots[i]);
	kt_fpc += 2;
}

// Cookies by link type: a GRE unit takes two indexes tagged 0xe000 (plus
// 0x400 on a device of type 108) and reports them untagged; a PIM unit
// uses one for both; a device without a port type gives cookies 0 and
// touches no table.
KTEST(TunnelCookie, CookiesByLinkType)
{
	struct ifd_t d = kt_dev(kt_fpc++, 0, 13, 108);
	uint16_t slot = 0;
	KT_ASSERT_EQ(if_tunnel_cookie_init(&d, &slot), 0);
	struct kt_tun_ifl g, pim;
	kt_unit(&g, &d, IFL_LT_GRE);
	KT_ASSERT_EQ(if_tunnel_cookie_get(&g.tun, slot), 0);
	const uint16_t di = (uint16_t)((g.tun.iftun_decap_cookie - 0x400) & 0x1fff);
	const uint16_t ei = (uint16_t)((g.tun.iftun_encap_cookie - 0x400) & 0x1fff);
	KT_EXPECT_EQ(g.tun.iftun_decap_cookie, (uint16_t)(0xe000 + 0x400 + di));
	KT_EXPECT_EQ(g.tun.iftun_encap_cookie, (uint16_t)(0xe000 + 0x400 + ei));
	KT_EXPECT_NE(di, ei);
	struct if_obj_entry items[2] = {};
	KT_EXPECT_EQ(if_tunnel_iflinfo(nullptr, &g.ifl, items, 0), 2u);
	KT_EXPECT_EQ(items[0].value, (uint32_t)ei);
	KT_EXPECT_EQ(items[1].value, (uint32_t)di);
	kt_unit(&pim, &d, IFL_LT_PIME);
	KT_ASSERT_EQ(if_tunnel_cookie_get(&pim.tun, slot), 0);
	KT_EXPECT_EQ(pim.tun.iftun_decap_cookie, pim.tun.iftun_encap_cookie);
	KT_EXPECT_EQ(pim.tun.iftun_decap_cookie & 0xe000, 0xc000);

	struct ifd_t plain = kt_dev(kt_fpc++, 0, 0);
	uint16_t none = 7;
	KT_EXPECT_EQ(if_tunnel_cookie_init(&plain, &none), 0);
	KT_EXPECT_EQ(none, 0u);
	struct kt_tun_ifl p;
	kt_unit(&p, &plain, IFL_LT_GRE);
	KT_EXPECT_EQ(if_tunnel_cookie_get(&p.tun, 0), 0);
	KT_EXPECT_EQ(p.tun.iftun_decap_cookie, IFTUN_PFE_NO_COOKIE);
	KT_EXPECT_EQ(p.tun.iftun_encap_cookie, IFTUN_PFE_NO_COOKIE);

	for (struct kt_tun_ifl *u : { &g, &pim }) {
		struct tifl_ident id;
		(void)if_tunnel_cookies(&u->ifl, &id);
		if_tunnel_cookie_free(&u->tun);
		KT_EXPECT_EQ(u->tun.iftun_decap_cookie, 0u);
		if_tunnel_cookie_remove(&id);
	}
	if_tunnel_cookie_release(d.ifd_media.ifm_fpc_slot, 0, slot);
}

// A full table answers EBUSY while a deleted unit's indexes are still
// held, ENOSPC once nothing is pending; when the deletion is consumed the
// next unit gets the freed indexes.
KTEST(TunnelCookie, FullTableWithPendingDeletion)
{
	struct ifd_t d = kt_dev(kt_fpc++, 0);
	uint16_t slot = 0;
	KT_ASSERT_EQ(if_tunnel_cookie_init(&d, &slot), 0);
	static struct kt_tun_ifl units[IFT_COOKIE_LIMIT / 2];
	uint32_t n = 0;
	int last = 0;
	for (; n < IFT_COOKIE_LIMIT / 2; n++) {
		kt_unit(&units[n], &d, IFL_LT_GRE);
		if ((last = if_tunnel_cookie_get(&units[n].tun, slot)) != 0)
			break;
	}
	KT_ASSERT_EQ(last, ENOSPC);
	KT_ASSERT_TRUE(n >= 2u);
	// one unit deleted, its deletion not yet consumed
	struct tifl_ident id;
	struct kt_tun_ifl *gone = &units[0];
	(void)if_tunnel_cookies(&gone->ifl, &id);
	const uint16_t freed = id.decap_cookie;
	if_tunnel_cookie_free(&gone->tun);
	if_tunnel_update_pending_del_count(&id, 1);
	struct kt_tun_ifl extra;
	kt_unit(&extra, &d, IFL_LT_GRE);
	KT_EXPECT_EQ(if_tunnel_cookie_get(&extra.tun, slot), EBUSY);
	if_tunnel_update_pending_del_count(&id, 0);
	if_tunnel_cookie_remove(&id);
	KT_EXPECT_EQ(ift_pfe_db[slot].pending_del, 0u);
	kt_unit(&extra, &d, IFL_LT_GRE);
	KT_ASSERT_EQ(if_tunnel_cookie_get(&extra.tun, slot), 0);
	KT_EXPECT_EQ(extra.tun.iftun_decap_cookie, freed);
	// a count taken down below zero stays zero
	if_tunnel_update_pending_del_count(&id, 0);
	KT_EXPECT_EQ(ift_pfe_db[slot].pending_del, 0u);
	for (uint32_t i = 1; i < n; i++) {
		(void)if_tunnel_cookies(&units[i].ifl, &id);
		if_tunnel_cookie_free(&units[i].tun);
		if_tunnel_cookie_remove(&id);
	}
	(void)if_tunnel_cookies(&extra.ifl, &id);
	if_tunnel_cookie_free(&extra.tun);
	if_tunnel_cookie_remove(&id);
	if_tunnel_cookie_release(d.ifd_media.ifm_fpc_slot, 0, slot);
}
