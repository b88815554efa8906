// Cell-relay ports and paths and VLAN cross-connect circuits: a driver
// that enters its own nodes (feature 0x40) gets them finished and torn
// down; one without the feature keeps them; refusals leave nothing.
#include "sys/net/if/if.h"
#include "sys/net/media/if_atm.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/net/media/atm_oam_fixture.h"

MALLOC_DECLARE(M_RNODE);

namespace {

using namespace atmoamfix;

struct {
	int result;       // what the driver answers an add
	int calls[32];
	bool enter;       // the driver enters a node
} D;

int cr_action(struct ifl_t *ifl, struct ifd_t *, uint32_t nvpci, uint32_t *cookie, const vpci_info *,
    struct vpci_node *, int action)
{
	D.calls[action & 31]++;
	if (action == VPCI_CRPORT_ADD || action == VPCI_CRPATH_ADD || action == VPCI_VLAN_ADD) {
		*cookie = nvpci != 0 ? nvpci : htobe32_k(0x10001);
		if (D.enter) {
			auto *n = static_cast<struct vpci_node *>(malloc(sizeof(struct vpci_node), M_RNODE, M_WAITOK | M_ZERO));
			if (atm_add_vci_to_ifd(n, ifl, be32toh_k(*cookie), cookie) != 0)
				free(n, M_RNODE);
		}
		return D.result;
	}
	return 0;
}

struct atm_drv_ops cr_ops;

struct ifd_t *port(bool xc)
{
	struct ifd_t *d = make_port(xc ? "at-3/0/0" : "at-3/0/1", M_TEMP);
	cr_ops = atmoamfix::ops;
	cr_ops.vpci_action = cr_action;
	d->ifd_atm->ops = &cr_ops;
	if (xc)
		d->ifd_atm->aifd_features |= ATM_FEAT_DRV_XC;
	d->ifd_atm->aifd_availbw = 100;
	return d;
}

void done(struct ifd_t *d)
{
	d->ifd_atm->ops = &atmoamfix::ops;
	atm_free_ifd_state(d);
	ifd_detach(d);
}

} // namespace

// A path whose driver answers 9999 is entered open pending; its shaped
// rate is booked and given back at delete; a port answers the same.
KTEST(AtmCellRelay, PathsAndPortsOnADriverThatEntersNodes)
{
	mtx_lock(&Giant);
	memset(&D, 0, sizeof(D));
	D.enter = true;
	struct ifd_t *d = port(true);
	struct ifl_t *u = make_unit(d, 1, ATM_ENCAPS_CCC_CELL, M_TEMP);
	vpci_info info = {};
	info.shape.tos = 2;
	info.shape.sustain = 40;
	D.result = VPCI_ACTION_PENDING;
	uint32_t cookie = 0;
	struct vpci_node *n = nullptr;
	KT_EXPECT_EQ(atm_crvpi_add(u, &n, htobe32_k(7u << 16), &cookie, &info), 0);
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_TRUE((n->dn_vc.ifvc_flags & VC_OPEN_PENDING) != 0);
	KT_EXPECT_TRUE(n->dn_info != nullptr && (n->dn_vc.ifvc_flags & VC_SUBSCRIBED) != 0);
	KT_EXPECT_EQ(d->ifd_atm->aifd_subscrbw, 40u);
	KT_EXPECT_TRUE(ifvc_findnext(u, nullptr) == &n->dn_vc);
	atm_unit(u)->chan_handle = cookie;
	KT_EXPECT_EQ(atm_crvpi_delete(u, htobe32_k(7u << 16), &cookie), 0);
	KT_EXPECT_EQ(D.calls[VPCI_CRPATH_DELETE], 1);
	KT_EXPECT_EQ(d->ifd_atm->aifd_subscrbw, 0u);
	KT_EXPECT_TRUE(ifvc_findnext(u, nullptr) == nullptr && vpci_node_from_vpci_tree(u, cookie) == nullptr);
	// a path needs its information; a refused action leaves nothing
	KT_EXPECT_EQ(atm_crvpi_add(u, &n, htobe32_k(8u << 16), &cookie, nullptr), -1);
	D.result = EIO;
	D.enter = false;
	KT_EXPECT_EQ(atm_crport_add(u, &cookie), EIO);
	KT_EXPECT_TRUE(ifvc_findnext(u, nullptr) == nullptr);
	// the driver entered no node
	D.result = 0;
	KT_EXPECT_EQ(atm_crport_add(u, &cookie), -1);
	ifl_detach(u, 0, 0);
	done(d);
	mtx_unlock(&Giant);
}

// VLAN circuits: the driver and the information are required, and the
// node is looked up whatever the port's features; a delete while the port
// is down skips the driver and still removes the node.
KTEST(AtmCellRelay, VlanCircuits)
{
	mtx_lock(&Giant);
	memset(&D, 0, sizeof(D));
	struct ifd_t *d = port(false);
	struct ifl_t *u = make_unit(d, 1, ATM_ENCAPS_VLAN_CCC, M_TEMP);
	vpci_info info = {};
	uint32_t cookie = 0;
	struct vpci_node *n = nullptr;
	KT_EXPECT_EQ(atm_vlan_vci_ccc_ifl_add(u, &n, htobe32_k(5u << 16 | 9), &cookie, nullptr), EINVAL);
	KT_EXPECT_EQ(atm_vlan_vci_ccc_ifl_add(u, &n, htobe32_k(5u << 16 | 9), &cookie, &info), ENOENT);
	D.enter = true;
	KT_EXPECT_EQ(atm_vlan_vci_ccc_ifl_add(u, &n, htobe32_k(5u << 16 | 9), &cookie, &info), 0);
	KT_ASSERT_TRUE(n != nullptr);
	atm_unit(u)->chan_handle = cookie;
	d->ifd_flags |= 0x2;
	KT_EXPECT_EQ(atm_vlan_vci_ccc_ifl_delete(u, htobe32_k(5u << 16 | 9), &cookie), 0);
	KT_EXPECT_EQ(D.calls[VPCI_VLAN_DELETE], 0);
	KT_EXPECT_TRUE(vpci_node_from_vpci_tree(u, cookie) == nullptr && ifvc_findnext(u, nullptr) == nullptr);
	d->ifd_flags &= ~0x2u;
	d->ifd_atm->ops = &atmoamfix::ops;
	struct atm_drv_ops none = atmoamfix::ops;
	none.vpci_action = nullptr;
	d->ifd_atm->ops = &none;
	KT_EXPECT_EQ(atm_vlan_vci_ccc_ifl_add(u, &n, htobe32_k(5u << 16 | 9), &cookie, &info), EINVAL);
	KT_EXPECT_EQ(atm_vlan_vci_ccc_ifl_delete(u, htobe32_k(5u << 16 | 9), &cookie), EINVAL);
	KT_EXPECT_EQ(atm_crport_add(u, &cookie), -1);
	ifl_detach(u, 0, 0);
	done(d);
	mtx_unlock(&Giant);
}

// A port that keeps its cell-relay circuits: the driver's answer alone.
KTEST(AtmCellRelay, APortWithoutTheFeatureKeepsItsCircuits)
{
	mtx_lock(&Giant);
	memset(&D, 0, sizeof(D));
	struct ifd_t *d = port(false);
	struct ifl_t *u = make_unit(d, 1, ATM_ENCAPS_CCC_CELL, M_TEMP);
	uint32_t cookie = 0;
	D.result = VPCI_ACTION_PENDING;
	KT_EXPECT_EQ(atm_crport_add(u, &cookie), 0);
	KT_EXPECT_EQ(D.calls[VPCI_CRPORT_ADD], 1);
	KT_EXPECT_TRUE(ifvc_findnext(u, nullptr) == nullptr);
	KT_EXPECT_EQ(atm_crport_delete(u, &cookie), 0);
	KT_EXPECT_EQ(D.calls[VPCI_CRPORT_DELETE], 1);
	ifl_detach(u, 0, 0);
	done(d);
	mtx_unlock(&Giant);
}
