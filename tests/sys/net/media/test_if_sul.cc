// Shared uplinks: the device and unit records, ownership, a non-owner's
// per-second output counts, the QVX filter tables and a filter's move
// between hardware indexes.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/sul.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace {

constexpr uint8_t ETHER_MEDIA = 3;

struct sul_item {
	if_pfe_sul_info_rec rec;
	struct if_info_item it;
	explicit sul_item(uint8_t owner, uint16_t value) : rec{ owner, value }, it{ IFTLV_SUL_INFO, &rec, 4, sizeof(rec) } {}
};

// An attached Ethernet device with the role the item gives (none: a plain
// device), freed with its records.
struct sul_dev {
	struct ifd_t *d;
	sul_dev(const char *name, int owner, uint8_t media = ETHER_MEDIA)
	{
		d = iftest::new_ifd(name, 0, 1);
		d->ifd_media.ifm_type = media;
		if (owner >= 0) {
			sul_item i((uint8_t)owner, 77);
			KT_EXPECT_EQ(sul_ifd_info_setup(d, &i.it, 1), 0);
		}
		KT_EXPECT_EQ(ifd_attach(d), 0);
	}
	~sul_dev()
	{
		sul_ifd_free(d);
		ifd_detach(d);
		free(d, M_TEMP);
	}
};

struct sul_unit {
	struct ifl_t *l;
	sul_unit(struct ifd_t *d, uint32_t unit)
	{
		l = iftest::new_ifl(unit);
		KT_EXPECT_EQ(ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0), 0);
	}
	~sul_unit()
	{
		sul_rx_tunnel_token_free(l);
		sul_ifl_free(l);
		ifl_detach(l, IFL_PFE_ID_UNKNOWN, 0);
		free(l, M_TEMP);
	}
};

// A unit's shared-uplink item: peer device name (empty: none), unit, owner.
struct params_item {
	char pbuf[64] = {}, obuf[80] = {};
	if_pfe_sul_params_rec rec = {};
	struct if_info_item it;
	params_item(const char *p, uint32_t unit, const char *o) : it{ IFTLV_SUL_PARAMS, &rec, 4, sizeof(rec) }
	{
		size_t pl = strlen(p), ol = strlen(o);
		memcpy(pbuf, p, pl);
		memcpy(obuf, o, ol);
		if (pl != 0) {
			rec.peer_intf_name.ptr.set(reinterpret_cast<uint8_t *>(pbuf));
			rec.peer_intf_name.len = (uint32_t)pl + 1;
		}
		rec.peer_unit = unit;
		if (ol != 0) {
			rec.owner_name.ptr.set(reinterpret_cast<uint8_t *>(obuf));
			rec.owner_name.len = (uint32_t)ol + 1;
		}
	}
};

} // namespace

KTEST(SharedUplink, OwnershipFollowsTheDeviceRecord)
{
	sul_dev owner("ge-1/0/1", 1), other("ge-1/0/2", 0), plain("ge-1/0/3", -1);
	sul_unit uo(owner.d, 0), ut(other.d, 0);
	KT_EXPECT_EQ(sul_is_ifd_owner(owner.d), 1);
	KT_EXPECT_EQ(sul_is_ifd_owner(other.d), 0);
	KT_EXPECT_EQ(sul_is_ifd_owner(plain.d), 0);
	KT_EXPECT_EQ(sul_is_ifd_owner(nullptr), 0);
	// A shared device's units are the system's that does not own the port.
	KT_EXPECT_EQ(sul_is_ifl_owner(uo.l), 0);
	KT_EXPECT_EQ(sul_is_ifl_owner(ut.l), 1);
	const struct {
		int type, subtype, bcast;
	} msgs[] = { { 3, 5, 1 }, { 3, 4, 0 }, { 4, 5, 0 }, { 0, 0, 0 } };
	for (auto &m : msgs)
		KT_EXPECT_EQ(sul_non_ifd_owner_msg_bcast(m.type, m.subtype), m.bcast);
}

KTEST(SharedUplink, DeviceRecordsByRoleAndMedia)
{
	const struct {
		int owner;          // -1: no item
		uint8_t media;
		bool record, root, stats;
	} cases[] = {
		{ -1, ETHER_MEDIA, false, false, false },
		{ 1, ETHER_MEDIA, true, true, false },
		{ 1, 24, true, false, false },
		{ 0, ETHER_MEDIA, true, false, true },
		{ 0, 24, true, false, true },
	};
	for (auto &c : cases) {
		sul_dev d("ge-1/0/4", c.owner, c.media);
		struct sul_ifd_info *s = d.d->ifd_shared;
		KT_EXPECT_EQ(s != nullptr, c.record);
		if (s == nullptr)
			continue;
		KT_EXPECT_EQ(s->qvx_root != nullptr, c.root);
		KT_EXPECT_EQ(s->stats != nullptr, c.stats);
		KT_EXPECT_EQ(s->uplink_value, 77u);
		// A later item flips the bit and keeps what the add made.
		sul_item flip(c.owner ? 0 : 1, 9);
		sul_ifd_info_update(d.d, &flip.it);
		KT_EXPECT_EQ(sul_is_ifd_owner(d.d), c.owner ? 0 : 1);
		KT_EXPECT_EQ(s->uplink_value, 9u);
		KT_EXPECT_EQ(s->qvx_root != nullptr, c.root);
		KT_EXPECT_EQ(s->stats != nullptr, c.stats);
	}
	// No item in the list: an ordinary device.
	struct ifd_t *d = iftest::new_ifd("ge-1/0/5");
	KT_EXPECT_EQ(sul_ifd_info_setup(d, nullptr, 0), 0);
	KT_EXPECT_EQ(d->ifd_shared, nullptr);
	sul_ifd_free(d);   // nothing to free
	free(d, M_TEMP);
}

KTEST(SharedUplink, UnitSetUpAndItsReceiveToken)
{
	sul_dev owner("ge-1/0/6", 1), other("ge-1/0/7", 0), plain("ge-1/0/8", -1);
	params_item none("", 0, "re0");
	// Refusals: no device, no shared-uplink record, no item 238.
	struct ifl_t *loose = iftest::new_ifl(0);
	KT_EXPECT_EQ(sul_ifl_init(loose, &none.it, 1), EINVAL);
	free(loose, M_TEMP);
	sul_unit up(plain.d, 0);
	KT_EXPECT_EQ(sul_ifl_init(up.l, &none.it, 1), EINVAL);
	KT_EXPECT_EQ(up.l->ifl_shared, nullptr);
	sul_unit uo(owner.d, 0);
	KT_EXPECT_EQ(sul_ifl_init(uo.l, nullptr, 0), ENOENT);
	KT_EXPECT_EQ(uo.l->ifl_shared, nullptr);

	// The owner's unit has its receive token at once: one next hop, the
	// device's engine, valid.
	KT_ASSERT_EQ(sul_ifl_init(uo.l, &none.it, 1), 0);
	struct sul_ifl_info *r = uo.l->ifl_shared;
	KT_ASSERT_NE(r, nullptr);
	KT_EXPECT_EQ(r->rx_valid, 1);
	KT_EXPECT_NE(r->rx_nh, nullptr);
	KT_EXPECT_EQ(r->rx_pfe_id, 256u);
	KT_EXPECT_EQ(r->peer_ifl, nullptr);
	KT_EXPECT_EQ(r->owner_namelen, 3u);
	KT_EXPECT_EQ(memcmp(r->owner_name, "re0", 4), 0);

	// The other system's unit is bound to its peer and has no token; its
	// own allocation needs that peer.
	params_item peer("ge-1/0/6", 0, "re0");
	sul_unit ut(other.d, 0);
	KT_ASSERT_EQ(sul_ifl_init(ut.l, &peer.it, 1), 0);
	KT_EXPECT_EQ(ut.l->ifl_shared->peer_ifl, uo.l);
	KT_EXPECT_EQ(ut.l->ifl_under, uo.l->ifl_index);
	KT_EXPECT_EQ(ut.l->ifl_shared->rx_valid, 0);
	KT_EXPECT_EQ(sul_rx_tunnel_token_alloc(ut.l, nullptr, 0), 0);
	KT_EXPECT_EQ(ut.l->ifl_shared->rx_pfe_id, 256u);
	sul_rx_tunnel_token_free(ut.l);
	KT_EXPECT_EQ(ut.l->ifl_shared->rx_valid, 0);
	KT_EXPECT_EQ(ut.l->ifl_shared->rx_nh, nullptr);
	// A peer that is not there: unbound, and no token can be had.
	params_item gone("ge-1/0/99", 0, "");
	sul_unit ug(other.d, 1);
	KT_ASSERT_EQ(sul_ifl_init(ug.l, &gone.it, 1), 0);
	KT_EXPECT_EQ(ug.l->ifl_shared->peer_ifl, nullptr);
	KT_EXPECT_EQ(sul_rx_tunnel_token_alloc(ug.l, nullptr, 0), ENODEV);

	// A replica takes the master's token from item 239, and needs it.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	if_pfe_sul_tunnel_token_rec tok = {};
	tok.attr4 = 1;
	tok.rx_token.value = 0x2345;
	tok.attr6 = 0x300;
	const struct if_info_item items[] = { none.it, { IFTLV_SUL_TUNNEL_TOKEN, &tok, 4, sizeof(tok) } };
	sul_unit ur(owner.d, 2);
	KT_EXPECT_EQ(sul_ifl_init(ur.l, &none.it, 1), ENOENT);
	KT_EXPECT_EQ(ur.l->ifl_shared, nullptr);
	int e = sul_ifl_init(ur.l, items, 2);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_ASSERT_EQ(e, 0);
	KT_EXPECT_EQ(ur.l->ifl_shared->rx_valid, 1);
	KT_EXPECT_EQ(ur.l->ifl_shared->rx_pfe_id, 0x300u);
	KT_ASSERT_NE(ur.l->ifl_shared->rx_nh, nullptr);
	KT_EXPECT_EQ(ur.l->ifl_shared->rx_nh->rnh_index, 0x2345u);
}

KTEST(SharedUplink, OwnerNameIsBoundedByItsRecord)
{
	sul_dev owner("ge-1/0/9", 1);
	sul_unit u(owner.d, 0);
	char longname[71];
	memset(longname, 'r', 70);
	longname[70] = 0;
	params_item p("", 0, longname);
	KT_ASSERT_EQ(sul_ifl_init(u.l, &p.it, 1), 0);
	KT_EXPECT_EQ(u.l->ifl_shared->owner_namelen, SUL_OWNER_NAMELEN);
	KT_EXPECT_EQ(memcmp(u.l->ifl_shared->owner_name, longname, SUL_OWNER_NAMELEN), 0);
}

KTEST(SharedUplink, LocalOutputCountsBySecond)
{
	sul_dev other("ge-1/0/10", 0), owner("ge-1/0/11", 1);
	struct sul_ifd_info *s = other.d->ifd_shared;
	struct sul_local_stats *st = s->stats;
	// Each case starts from a current second `ago` seconds back holding 5
	// packets and 500 bytes; a case the clock ticked through is run again.
	const struct {
		int ago;
		int32_t cur_pkts, prev_pkts;
		int64_t cur_bytes, prev_bytes;
	} cases[] = {
		{ 0, 7, 0, 700, 0 },     // the same second: added
		{ 1, 2, 5, 200, 500 },   // the next: the old counts are the previous second's
		{ 3, 2, 0, 200, 0 },     // later: no previous second
	};
	for (auto &c : cases) {
		for (int tries = 0; tries < 10; tries++) {
			memset(st, 0, sizeof(*st));
			time_t t = time_uptime;
			s->cur_second = (int32_t)t - c.ago;
			st->cur_packets = 5;
			st->cur_bytes = 500;
			sul_incr_local_output_stats(other.d, 200, 2);
			if (time_uptime == t)
				break;
		}
		KT_EXPECT_EQ(st->cur_packets, c.cur_pkts);
		KT_EXPECT_EQ(st->prev_packets, c.prev_pkts);
		KT_EXPECT_EQ(st->cur_bytes, c.cur_bytes);
		KT_EXPECT_EQ(st->prev_bytes, c.prev_bytes);
		KT_EXPECT_EQ(st->opackets, 2u);
		KT_EXPECT_EQ(st->obytes, 200u);
	}
	// The output paths count only on a device owned elsewhere.
	memset(st, 0, sizeof(*st));
	sul_output_done(other.d, 60, 1);
	sul_output_done(owner.d, 60, 1);
	KT_EXPECT_EQ(st->opackets, 1u);
	KT_EXPECT_EQ(owner.d->ifd_shared->stats, nullptr);
}

KTEST(SharedUplink, QvxTablesOfIdsOneTo32)
{
	sul_dev owner("ge-1/0/12", 1), other("ge-1/0/13", 0);
	KT_EXPECT_EQ(sul_qvx_ea_ftable_root_get(other.d), nullptr);
	struct itable16 **root = sul_qvx_ea_ftable_root_get(owner.d);
	KT_ASSERT_NE(root, nullptr);
	const struct {
		int id;
		bool ok;
	} ids[] = { { 0, false }, { 1, true }, { 32, true }, { 33, false }, { -1, false } };
	for (auto &c : ids) {
		struct itable16 *t = sul_qvx_ea_ftable_add(root, c.id);
		KT_EXPECT_EQ(t != nullptr, c.ok);
		KT_EXPECT_EQ(sul_qvx_ea_ftable_get(root, c.id), t);
		// A second add of a live table is refused and keeps it.
		KT_EXPECT_EQ(sul_qvx_ea_ftable_add(root, c.id), nullptr);
		KT_EXPECT_EQ(sul_qvx_ea_ftable_get(root, c.id), t);
	}
	KT_EXPECT_EQ(sul_qvx_ea_ftable_add(nullptr, 1), nullptr);
	struct itable16 *t = sul_qvx_ea_ftable_get(root, 32);
	struct i802_filter_entry a = {}, b = {};
	KT_EXPECT_EQ(sul_qvx_ea_filter_add(t, 5, &a), 0);
	KT_EXPECT_EQ(sul_qvx_ea_filter_add(t, 9, &b), 0);
	KT_EXPECT_EQ(sul_qvx_ea_filter_add(t, 10, nullptr), EINVAL);
	KT_EXPECT_EQ(sul_qvx_ea_filter_add(nullptr, 10, &a), EINVAL);
	KT_EXPECT_EQ(sul_qvx_ea_filter_get(t, 5), &a);
	uint16_t at = 0;
	KT_EXPECT_EQ(sul_qvx_ea_filter_getnext(t, nullptr, &at), &a);
	KT_EXPECT_EQ(at, 5u);
	KT_EXPECT_EQ(sul_qvx_ea_filter_getnext(t, &at, &at), &b);
	KT_EXPECT_EQ(at, 9u);
	KT_EXPECT_EQ(sul_qvx_ea_filter_getnext(t, &at, &at), nullptr);
	KT_EXPECT_EQ(sul_qvx_ea_filter_getnext(t, nullptr, nullptr), nullptr);
	KT_EXPECT_EQ(sul_qvx_ea_filter_replace(t, 5, &b), 0);
	KT_EXPECT_EQ(sul_qvx_ea_filter_get(t, 5), &b);
	sul_qvx_ea_filter_del(t, 5);
	KT_EXPECT_EQ(sul_qvx_ea_filter_get(t, 5), nullptr);
	sul_qvx_ea_ftable_del(root, 32);
	KT_EXPECT_EQ(sul_qvx_ea_ftable_get(root, 32), nullptr);
	// The device's free destroys the tables left (table 1).
}

KTEST(SharedUplink, AFilterMovesInEveryTableThatUsedIt)
{
	sul_dev owner("ge-1/0/14", 1);
	struct ifd_t *d = owner.d;
	const uint8_t dev_mac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x20 };
	const uint8_t m1[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 }, m2[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x02 },
		      m3[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x03 };
	KT_ASSERT_EQ(i802_filter_init(&d->ifd_filter, dev_mac, M_NOWAIT), 0);
	struct i802_filter_entry *e1, *e2, *e3;
	KT_ASSERT_EQ(i802_filter_add(&d->ifd_filter, 48, m1, 0, M_NOWAIT, nullptr, &e1, nullptr), 0);
	KT_ASSERT_EQ(i802_filter_add(&d->ifd_filter, 48, m2, 0, M_NOWAIT, nullptr, &e2, nullptr), 0);
	KT_ASSERT_EQ(i802_filter_add(&d->ifd_filter, 48, m3, 0, M_NOWAIT, nullptr, &e3, nullptr), 0);
	KT_ASSERT_EQ(i802_filter_add(&d->ifd_filter, 48, m3, 0, M_NOWAIT, nullptr, nullptr, nullptr), 0);   // held twice
	KT_ASSERT_EQ(e3->refcnt, 2u);
	struct itable16 **root = sul_qvx_ea_ftable_root_get(d);
	struct itable16 *t1 = sul_qvx_ea_ftable_add(root, 1), *t2 = sul_qvx_ea_ftable_add(root, 2),
			*t3 = sul_qvx_ea_ftable_add(root, 3);
	KT_ASSERT_NE(t3, nullptr);
	// m1 moves from index 4 to 7: table 1 used it; table 2 holds m2 at 7;
	// table 3 holds the twice-held m3 at 7.
	KT_EXPECT_EQ(sul_qvx_ea_filter_add(t1, 4, e1), 0);
	KT_EXPECT_EQ(sul_qvx_ea_filter_add(t2, 7, e2), 0);
	KT_EXPECT_EQ(sul_qvx_ea_filter_add(t3, 7, e3), 0);
	KT_EXPECT_EQ(sul_qvx_ea_filter_update_all_qvx(d, 0, e1, 4, e1, 7), 0);
	KT_EXPECT_EQ(sul_qvx_ea_filter_get(t1, 4), nullptr);
	KT_EXPECT_EQ(sul_qvx_ea_filter_get(t1, 7), e1);
	// The filters found at the new index leave the device's list: m2 is
	// gone and so is table 2's pointer to it; m3 is held once more and
	// table 3 keeps it.
	KT_EXPECT_EQ(i802_filter_find(&d->ifd_filter, 48, m2), nullptr);
	KT_EXPECT_EQ(sul_qvx_ea_filter_get(t2, 7), nullptr);
	KT_EXPECT_EQ(i802_filter_find(&d->ifd_filter, 48, m3), e3);
	KT_EXPECT_EQ(e3->refcnt, 1u);
	KT_EXPECT_EQ(sul_qvx_ea_filter_get(t3, 7), e3);
	KT_EXPECT_EQ(i802_filter_find(&d->ifd_filter, 48, m1), e1);

	// A filter no table holds at its old index changes no table; a filter
	// at the new index still leaves the device's list.
	KT_EXPECT_EQ(sul_qvx_ea_filter_update_all_qvx(d, 0, e1, 12, e1, 7), 0);
	KT_EXPECT_EQ(i802_filter_find(&d->ifd_filter, 48, m1), nullptr);
	KT_EXPECT_EQ(i802_filter_find(&d->ifd_filter, 48, m3), nullptr);
	KT_EXPECT_EQ(sul_qvx_ea_filter_get(t1, 7), nullptr);
	KT_EXPECT_EQ(sul_qvx_ea_filter_get(t3, 7), nullptr);
	i802_filter_free(&d->ifd_filter);

	// Without tables there is nothing to move.
	sul_dev other("ge-1/0/15", 0);
	KT_EXPECT_EQ(sul_qvx_ea_filter_update_all_qvx(other.d, 0, e1, 4, e1, 7), ENOENT);
}
