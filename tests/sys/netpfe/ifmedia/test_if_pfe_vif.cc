// The filter changes of a VLAN unit as two ifstate clients read them, one
// of them held back: a change waits on the unit's record for each client,
// a filter deleted before a client read its add reaches that client as the
// deletion alone, and its index is not handed out again until every client
// has read the deletion.
#include <initializer_list>

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/media/if_vlan.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/ifmedia/if_pfe_vif.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

namespace vif_test {

const uint8_t dev_mac[6] = { 0x02, 0x5e, 0, 0, 2, 0x10 };
const uint8_t g1[6] = { 0x01, 0x00, 0x5e, 0x21, 0, 1 }, g2[6] = { 0x01, 0x00, 0x5e, 0x21, 0, 2 },
	      g3[6] = { 0x01, 0x00, 0x5e, 0x21, 0, 3 }, g4[6] = { 0x01, 0x00, 0x5e, 0x21, 0, 4 };

struct change {
	uint16_t op, index;
};

// A client whose owner field is a quiet peer's, as the client type wants.
struct reader {
	pfe_peer_t peer = {};
	struct rts_ifstate_client *&cl = peer.pfe_ifclient;
	change seen[16];
	int n = 0;
};

// Everything pending for the reader; the unit's filter changes noted.
void take(reader &r, struct ifl_t *u)
{
	for (rts_ifstate *rec = rts_ifstate_get_next(r.cl); rec != nullptr; rec = rts_ifstate_get_next(r.cl)) {
		if (rec == u->ifl_ifstate)
			(void)rts_ifstate_substruct_update(r.cl, &r, rec, VIF_FILTER_SUBS_KIND,
			    [](void *cookie, struct rts_substruct_node *node, int) {
				    auto *rd = static_cast<reader *>(cookie);
				    const auto *s = reinterpret_cast<const struct vif_filter_subs *>(node);
				    if (rd->n < 16)
					    rd->seen[rd->n++] = { s->op_code, s->filter_index };
				    return 0;
			    });
		rts_ifstate_dispose(rec, r.cl);
	}
}

int16_t index_of(struct ifl_t *u, const uint8_t *mac)
{
	const struct i802_filter_entry *e = i802_filter_find(vlan_ifl_filter(u), I802_FULL_LEN, mac);
	return e != nullptr ? e->index : (int16_t)-2;
}

// The reader heard exactly these changes, in order.
bool heard(const reader &r, std::initializer_list<change> want)
{
	if (r.n != (int)want.size())
		return false;
	int k = 0;
	for (const change &w : want) {
		if (r.seen[k].op != w.op || r.seen[k].index != w.index)
			return false;
		k++;
	}
	return true;
}

// The index a filter added to the unit holds (-3: the add failed).
int16_t added(struct ifd_t *d, struct ifl_t *u, const uint8_t *mac)
{
	return ifd_filter_add(d, u, I802_FULL_LEN, mac) == 0 ? index_of(u, mac) : (int16_t)-3;
}

// A VLAN unit 7 on a new VLAN device.
struct ifl_t *vlan_unit(struct ifd_t **dp)
{
	uint8_t sdl[18] = { 18, 18 };
	sdl[10] = 6;
	memcpy(sdl + 12, dev_mac, 6);
	struct ifd_attrs at = {};
	at.lladdr = sdl;
	struct ifd_req dr = {};
	dr.attrs = &at;
	if (vlan_ifdconf(nullptr, IFR_ADD, 4, "vlan", &dr, dp) != 0)
		return nullptr;
	struct ifl_req lr = {};
	lr.unit = 7;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	if ((*dp)->ifd_iflconfig(*dp, nullptr, IFR_ADD, &la) != 0)
		return nullptr;
	return la.result;
}

} // namespace vif_test

using namespace vif_test;

KTEST(VlanUnitFilters, AHeldBackClientHoldsTheIndexOfADeletedFilter)
{
	ifmsgtest::setup();
	constexpr uint32_t types = 1u << IFS_TYPE_IFL;
	reader a, b;
	KT_ASSERT_EQ(rts_ifstate_client_open(&a.cl, IFSTATE_CLIENT_RE_PEER, types, 0, 0, 0, 0, 0, "vif-a", 0xffff), 0);
	KT_ASSERT_EQ(rts_ifstate_client_open(&b.cl, IFSTATE_CLIENT_RE_PEER, types, 0, 0, 0, 0, 0, "vif-b", 0xffff), 0);
	uint8_t sdl[18] = { 18, 18 };
	sdl[10] = 6;
	memcpy(sdl + 12, dev_mac, 6);
	struct ifd_attrs at = {};
	at.lladdr = sdl;
	struct ifd_req dr = {};
	dr.attrs = &at;
	struct ifd_t *d = nullptr;
	KT_ASSERT_EQ(vlan_ifdconf(nullptr, IFR_ADD, 4, "vlan", &dr, &d), 0);
	struct ifl_req lr = {};
	lr.unit = 7;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	KT_ASSERT_EQ(d->ifd_iflconfig(d, nullptr, IFR_ADD, &la), 0);
	struct ifl_t *u = la.result;
	KT_ASSERT_TRUE(u != nullptr && u->ifl_ifstate != nullptr);
	take(a, u);
	take(b, u);

	const int16_t i1 = added(d, u, g1);
	KT_ASSERT_TRUE(i1 >= 0);
	take(a, u);
	KT_EXPECT_TRUE(heard(a, { { GE_FILTER_ADD_DA, (uint16_t)i1 } }));
	// Gone before b read the add; the index stays taken meanwhile.
	KT_ASSERT_EQ(ifd_filter_remove(d, u, I802_FULL_LEN, g1), 0);
	const int16_t i2 = added(d, u, g2);
	KT_EXPECT_TRUE(i2 >= 0);
	KT_EXPECT_NE(i2, i1);
	// g3 comes and goes before either client reads: each hears its
	// deletion alone.
	const int16_t i3 = added(d, u, g3);
	KT_EXPECT_TRUE(i3 >= 0);
	KT_EXPECT_NE(i3, i1);
	KT_ASSERT_EQ(ifd_filter_remove(d, u, I802_FULL_LEN, g3), 0);
	take(a, u);
	KT_EXPECT_TRUE(heard(a, { { GE_FILTER_ADD_DA, (uint16_t)i1 }, { GE_FILTER_DEL_DA, (uint16_t)i1 },
		{ GE_FILTER_ADD_DA, (uint16_t)i2 }, { GE_FILTER_DEL_DA, (uint16_t)i3 } }));
	// a has read both deletions, b neither: their indexes stay taken.
	const int16_t i4 = added(d, u, g4);
	KT_EXPECT_TRUE(i4 >= 0);
	KT_EXPECT_NE(i4, i1);
	KT_EXPECT_NE(i4, i3);
	KT_ASSERT_EQ(ifd_filter_remove(d, u, I802_FULL_LEN, g4), 0);
	// b hears g1, g3 and g4 only as their deletions, g2 as its add, in the
	// order the filters came.
	take(b, u);
	KT_EXPECT_TRUE(heard(b, { { GE_FILTER_DEL_DA, (uint16_t)i1 }, { GE_FILTER_ADD_DA, (uint16_t)i2 },
		{ GE_FILTER_DEL_DA, (uint16_t)i3 }, { GE_FILTER_DEL_DA, (uint16_t)i4 } }));
	take(a, u);
	KT_EXPECT_EQ(a.n, 5);
	KT_EXPECT_EQ(a.seen[4].op, GE_FILTER_DEL_DA);
	KT_EXPECT_EQ(a.seen[4].index, (uint16_t)i4);
	// Every client has read the deletions: the indexes are free again,
	// for other addresses too.
	KT_EXPECT_EQ(added(d, u, g4), i1);
	KT_EXPECT_EQ(added(d, u, g1), i3);
	KT_EXPECT_EQ(ifd_filter_remove(d, u, I802_FULL_LEN, g4), 0);

	// A delete with no index is refused.
	struct mfilter_request bad = { MFILTER_OP_DELETE, I802_NO_INDEX, I802_FULL_LEN, g2, nullptr, u, 0 };
	KT_EXPECT_EQ(vlan_mfilter(d, &bad, nullptr), EINVAL);

	KT_EXPECT_EQ(ifd_filter_remove(d, u, I802_FULL_LEN, g1), 0);
	KT_EXPECT_EQ(ifd_filter_remove(d, u, I802_FULL_LEN, g2), 0);
	take(a, u);
	take(b, u);
	KT_EXPECT_EQ(d->ifd_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(vlan_ifdconfig(d, IFR_DELETE, nullptr), 0);
	rts_ifstate_client_close(a.cl);
	rts_ifstate_client_close(b.cl);
}

// A client that closes with a deletion unread waits on it no longer: the
// index is free once the others have read it, and a client opened later
// under the same number is not told of it.
KTEST(VlanUnitFilters, AClosedClientHoldsNoIndex)
{
	ifmsgtest::setup();
	constexpr uint32_t types = 1u << IFS_TYPE_IFL;
	reader a, b, c;
	KT_ASSERT_EQ(rts_ifstate_client_open(&a.cl, IFSTATE_CLIENT_RE_PEER, types, 0, 0, 0, 0, 0, "vif-a", 0xffff), 0);
	KT_ASSERT_EQ(rts_ifstate_client_open(&b.cl, IFSTATE_CLIENT_RE_PEER, types, 0, 0, 0, 0, 0, "vif-b", 0xffff), 0);
	struct ifd_t *d = nullptr;
	struct ifl_t *u = vlan_unit(&d);
	KT_ASSERT_TRUE(u != nullptr && u->ifl_ifstate != nullptr);
	take(a, u);
	take(b, u);

	// b reads the add only, then goes with the deletion unread.
	const int16_t i1 = added(d, u, g1);
	KT_ASSERT_TRUE(i1 >= 0);
	take(a, u);
	take(b, u);
	KT_ASSERT_EQ(ifd_filter_remove(d, u, I802_FULL_LEN, g1), 0);
	take(a, u);
	KT_EXPECT_TRUE(heard(a, { { GE_FILTER_ADD_DA, (uint16_t)i1 }, { GE_FILTER_DEL_DA, (uint16_t)i1 } }));
	const uint32_t num = b.cl->rts_ifcl_num;
	rts_ifstate_client_close(b.cl);
	KT_EXPECT_EQ(added(d, u, g2), i1);

	// A filter added and deleted that no one but the closing client had
	// still to read: its index too comes back at the close.
	KT_ASSERT_EQ(rts_ifstate_client_open(&c.cl, IFSTATE_CLIENT_RE_PEER, types, 0, 0, 0, 0, 0, "vif-c", 0xffff), 0);
	KT_EXPECT_EQ(c.cl->rts_ifcl_num, num);
	take(a, u);
	const int16_t i3 = added(d, u, g3);
	KT_ASSERT_TRUE(i3 >= 0);
	KT_ASSERT_EQ(ifd_filter_remove(d, u, I802_FULL_LEN, g3), 0);
	take(a, u);
	rts_ifstate_client_close(c.cl);
	KT_EXPECT_EQ(c.n, 0);
	KT_EXPECT_EQ(added(d, u, g4), i3);

	// The number's next holder hears the unit's changes from its open on.
	reader e;
	KT_ASSERT_EQ(rts_ifstate_client_open(&e.cl, IFSTATE_CLIENT_RE_PEER, types, 0, 0, 0, 0, 0, "vif-e", 0xffff), 0);
	KT_EXPECT_EQ(ifd_filter_remove(d, u, I802_FULL_LEN, g4), 0);
	take(e, u);
	KT_EXPECT_TRUE(heard(e, { { GE_FILTER_DEL_DA, (uint16_t)i3 } }));

	KT_EXPECT_EQ(ifd_filter_remove(d, u, I802_FULL_LEN, g2), 0);
	take(a, u);
	take(e, u);
	KT_EXPECT_EQ(d->ifd_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(vlan_ifdconfig(d, IFR_DELETE, nullptr), 0);
	rts_ifstate_client_close(a.cl);
	rts_ifstate_client_close(e.cl);
}
