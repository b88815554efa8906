// The forwarding-engine pseudo devices: adds, the redundancy byte by
// configuration and point change, units and families with their next
// hops, and the engine-to-index table.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/ifmedia/if_pfe_fpc.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/net/kt_info_reply.h"
#include "tests/sys/netpfe/ge_fixture.h"

namespace {

struct fpc_req {
	struct ifd_attrs attrs = {};
	struct ifd_req req = {};
	struct ifd_add_arg arg = {};
	fpc_req(uint8_t fpc, uint8_t pic, uint16_t porttype, uint8_t fe)
	{
		attrs.media.ifm_fpc_slot = fpc;
		attrs.media.ifm_porttype = porttype;
		attrs.pic_slot = pic;
		attrs.loc2 = fe;
		attrs.port = 1;
		req.attrs = &attrs;
		arg.req = &req;
	}
};

// The platform's counts for the life of a test, under Giant.
struct fpc_env {
	uint32_t fpcs = platform_attributes.fpc_count, pics = platform_attributes.pics_per_fpc;
	uint8_t isrep = qzv_kernel_caps[QZV_CAP_ISREP0];
	fpc_env()
	{
		mtx_lock(&Giant);
		platform_attributes.fpc_count = 40;
		platform_attributes.pics_per_fpc = 4;
	}
	~fpc_env()
	{
		platform_attributes.fpc_count = fpcs;
		platform_attributes.pics_per_fpc = pics;
		qzv_kernel_caps[QZV_CAP_ISREP0] = isrep;
		mtx_unlock(&Giant);
	}
};

struct ifd_t *add_dev(const char *name, uint8_t fpc, uint16_t porttype, uint8_t fe)
{
	fpc_req r(fpc, 0, porttype, fe);
	if (if_pfe_fpc_ifd_add(name, (uint32_t)strlen(name), &r.arg) != 0)
		return nullptr;
	return r.arg.ifd;
}

struct ifl_t *add_unit(struct ifd_t *d, uint32_t unit)
{
	struct ifl_req lr = {};
	lr.unit = unit;
	struct ifl_config_arg la = { nullptr, &lr, nullptr };
	return d->ifd_iflconfig(d, nullptr, IFR_ADD, &la) == 0 ? la.result : nullptr;
}

int add_family(struct ifl_t *u, uint8_t af, struct iff_t **out)
{
	struct iff_req fr = {};
	fr.af = af;
	struct iff_config_arg a = { &fr, u, nullptr, nullptr };
	int e = u->ifl_dev->ifd_iffconfig(u->ifl_dev, nullptr, IFR_ADD, &a);
	*out = a.result;
	return e;
}

int del_family(struct iff_t *f)
{
	struct iff_config_arg a = { nullptr, f->iff_ifl, nullptr, nullptr };
	return f->iff_ifl->ifl_dev->ifd_iffconfig(f->iff_ifl->ifl_dev, f, IFR_DELETE, &a);
}

void del_unit(struct ifl_t *u) { KT_EXPECT_EQ(u->ifl_dev->ifd_iflconfig(u->ifl_dev, u, IFR_DELETE, nullptr), 0); }
void del_dev(struct ifd_t *d) { KT_EXPECT_EQ(d->ifd_ifdconfig(d, IFR_DELETE, nullptr), 0); }

uint32_t index_of(uint8_t fe, uint8_t af, int *err)
{
	uint32_t idx = 0xdead;
	*err = pfe_id_to_pfe_nh_index(fe, &idx, af);
	return idx;
}

} // namespace

// Every refusal of the add with its errno and line.
KTEST(IfPfeFpc, AddsRefuseBadLocationsAndPortTypes)
{
	fpc_env env;
	const struct {
		uint8_t fpc, pic;
		uint16_t porttype;
		const char *log;
	} cases[] = {
		{ 40, 0, 144, "if_pfe_fpc: Add attempted with bad nic 40/n" },
		{ 1, 4, 144, "if_pfe_fpc: Add attempted with bad pic 4/n" },
		{ 1, 0, 1, "if_pfe_fpc: Add attempted with unknown port type 0x1" },
	};
	for (const auto &c : cases) {
		fpc_req r(c.fpc, c.pic, c.porttype, 3);
		int err = -1;
		const char *log = getest::logged([&] { err = if_pfe_fpc_ifd_add("pfe-1/0/0", 9, &r.arg); });
		KT_EXPECT_EQ(err, EINVAL);
		KT_EXPECT_TRUE(strstr(log, c.log) != nullptr);
		KT_EXPECT_TRUE(r.arg.ifd == nullptr);
	}
	fpc_req none(1, 0, 144, 3);
	none.req.attrs = nullptr;
	KT_EXPECT_EQ(if_pfe_fpc_ifd_add("pfe-1/0/0", 9, &none.arg), EINVAL);
	KT_EXPECT_TRUE(ifd_find("pfe-1/0/0", 9) == nullptr);
}

// The device as added: media, hooks, the peer mask (none past slot 31),
// the driver; the configuration hook's operations.
KTEST(IfPfeFpc, TheDeviceAndItsPeerMask)
{
	fpc_env env;
	const struct {
		uint8_t fpc;
		uint32_t mask;
	} cases[] = { { 0, 1 }, { 5, 0x20 }, { 31, 0x80000000u }, { 32, 0 }, { 39, 0 } };
	for (const auto &c : cases) {
		struct ifd_t *d = add_dev("pfe-9/0/0", c.fpc, 144, 9);
		KT_ASSERT_TRUE(d != nullptr);
		struct if_pfe_fpc_ctx *x = if_pfe_fpc_ctx_of(d);
		KT_ASSERT_TRUE(x != nullptr);
		KT_EXPECT_EQ(be32dec(x->peer_mask), c.mask);
		KT_EXPECT_EQ(x->fe, 9);
		KT_EXPECT_EQ(d->ifd_media.ifm_type, 40);
		KT_EXPECT_EQ(d->ifd_media.ifm_link, 82);
		KT_EXPECT_EQ(d->ifd_devflags, 3);
		KT_EXPECT_TRUE(d->ifd_devinfo == if_pfe_fpc_devinfo);
		KT_EXPECT_TRUE(d->ifd_ifdpointchange == if_pfe_fpc_ifdpointchange);
		KT_EXPECT_TRUE(ifd_find("pfe-9/0/0", 9) == d);
		KT_EXPECT_EQ(d->ifd_ifdconfig(d, IFR_ADD, nullptr), EINVAL);
		KT_EXPECT_EQ(d->ifd_ifdconfig(d, IFR_GET, nullptr), 0);
		KT_EXPECT_EQ(d->ifd_ifdconfig(d, 9, nullptr), EOPNOTSUPP);
		KT_EXPECT_EQ(d->ifd_ifdconfig(d, IFR_CHANGE, nullptr), EINVAL);
		del_dev(d);
		KT_EXPECT_TRUE(ifd_find("pfe-9/0/0", 9) == nullptr);
	}
}

// Item 321 by configuration and by point change, on a "pfh" and a "pfe"
// device, on the master and on a replica.
KTEST(IfPfeFpc, TheRedundancyByte)
{
	fpc_env env;
	struct ifd_t *pfe = add_dev("pfe-2/0/0", 2, 144, 2);
	struct ifd_t *pfh = add_dev("pfh-2/0/0", 2, 143, 2);
	KT_ASSERT_TRUE(pfe != nullptr && pfh != nullptr);
	uint8_t v = 7;
	struct if_info_item item = {};
	item.type = 321;
	item.data = &v;
	item.len = 1;
	// Configuration: the master ignores it on "pfh", a replica takes it.
	for (int replica = 0; replica < 2; replica++) {
		qzv_kernel_caps[QZV_CAP_ISREP0] = (uint8_t)replica;
		if_pfe_fpc_ctx_of(pfe)->redun = 0;
		if_pfe_fpc_ctx_of(pfh)->redun = 0;
		KT_EXPECT_EQ(if_pfe_fpc_ifdconfig_tlv(321, pfe, nullptr, &item), 0);
		KT_EXPECT_EQ(if_pfe_fpc_ifdconfig_tlv(321, pfh, nullptr, &item), 0);
		KT_EXPECT_EQ(if_pfe_fpc_ctx_of(pfe)->redun, 7);
		KT_EXPECT_EQ(if_pfe_fpc_ctx_of(pfh)->redun, replica ? 7 : 0);
		KT_EXPECT_EQ(if_pfe_fpc_ifdconfig_tlv(99, pfe, nullptr, &item), EOPNOTSUPP);
	}
	// Point changes: the master takes it on "pfh", a replica skips it.
	for (int replica = 0; replica < 2; replica++) {
		qzv_kernel_caps[QZV_CAP_ISREP0] = (uint8_t)replica;
		if_pfe_fpc_ctx_of(pfh)->redun = 0;
		v = 5;
		struct if_pc_req pc = {};
		pc.items = &item;
		pc.nitems = 1;
		KT_EXPECT_EQ(if_pfe_fpc_ifdpointchange(pfh, IFR_CHANGE, &pc), 0);
		KT_EXPECT_EQ(if_pfe_fpc_ctx_of(pfh)->redun, replica ? 0 : 5);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	// Another item ends the change before the common handler.
	struct if_info_item other = item;
	other.type = 322;
	struct if_pc_req pc = {};
	pc.items = &other;
	pc.nitems = 1;
	KT_EXPECT_EQ(if_pfe_fpc_ifdpointchange(pfe, IFR_CHANGE, &pc), EOPNOTSUPP);
	// A short item is refused, nothing stored.
	struct if_info_item empty = item;
	empty.data = nullptr;
	empty.len = 0;
	KT_EXPECT_EQ(if_pfe_fpc_ifdconfig_tlv(321, pfe, nullptr, &empty), EINVAL);
	// The device reply's plain area: type 321 and the byte.
	uint8_t area[8] = {};
	struct ifd_devinfo_req di = {};
	di.area = area;
	di.area_len = sizeof(area);
	KT_EXPECT_EQ(if_pfe_fpc_devinfo(pfe, &di), 0);
	KT_EXPECT_EQ(be32dec(area), 321u);
	KT_EXPECT_EQ(area[4], 7);
	KT_EXPECT_EQ(if_pfe_fpc_devinfo(pfh, &di), 0);   // "pfh" devices report nothing
	di.format = 2;
	KT_EXPECT_EQ(if_pfe_fpc_devinfo(pfe, &di), EOPNOTSUPP);
	del_dev(pfe);
	del_dev(pfh);
}

// The families' next hops and the table: a "pfh" device makes no entry;
// inet and inet6 of a "pfe" device fill the two indexes, a delete clears
// its own, the last one takes the entry away.
KTEST(IfPfeFpc, FamiliesNextHopsAndTheEngineTable)
{
	fpc_env env;
	int err = 0;
	struct ifd_t *pfh = add_dev("pfh-6/0/0", 6, 143, 6);
	struct ifd_t *pfe = add_dev("pfe-6/0/0", 6, 144, 6);
	KT_ASSERT_TRUE(pfh != nullptr && pfe != nullptr);
	struct ifl_t *hu = add_unit(pfh, 0), *eu = add_unit(pfe, 0);
	KT_ASSERT_TRUE(hu != nullptr && eu != nullptr);
	KT_EXPECT_EQ(eu->ifl_linktype, 3);
	KT_EXPECT_EQ(eu->ifl_encaps, 14);
	struct iff_t *h4 = nullptr, *e4 = nullptr, *e6 = nullptr, *bad = nullptr;
	KT_ASSERT_EQ(add_family(hu, 2, &h4), 0);
	KT_ASSERT_TRUE(h4 != nullptr && reinterpret_cast<struct iff_fpc *>(h4)->fpc_rnh != nullptr);
	(void)index_of(6, 2, &err);
	KT_EXPECT_EQ(err, ENOENT);
	KT_EXPECT_EQ(add_family(eu, 7, &bad), EPROTONOSUPPORT);
	KT_ASSERT_EQ(add_family(eu, 2, &e4), 0);
	KT_ASSERT_EQ(add_family(eu, 28, &e6), 0);
	struct rnh_t *n4 = reinterpret_cast<struct iff_fpc *>(e4)->fpc_rnh;
	struct rnh_t *n6 = reinterpret_cast<struct iff_fpc *>(e6)->fpc_rnh;
	KT_ASSERT_TRUE(n4 != nullptr && n6 != nullptr);
	KT_EXPECT_EQ(n4->rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(n4->rnh_kflags & 0x8u, 0x8u);
	KT_EXPECT_TRUE(n4->rnh_iff == e4);
	KT_EXPECT_EQ(index_of(6, 2, &err), n4->rnh_index);
	KT_EXPECT_EQ(err, 0);
	KT_EXPECT_EQ(index_of(6, 28, &err), n6->rnh_index);
	(void)index_of(6, 7, &err);
	KT_EXPECT_EQ(err, EINVAL);
	// The family's next hop is the one asked again, of unicast only.
	struct rnh_t *again = nullptr;
	KT_EXPECT_EQ(fpc_nhrequest(e4, RNH_UNICAST, 0, 0, &again), 0);
	KT_EXPECT_TRUE(again == n4);
	KT_EXPECT_EQ(fpc_nhrequest(e4, RNH_UNICAST, 0, 1, &again), EINVAL);
	KT_EXPECT_TRUE(again == nullptr);
	KT_EXPECT_EQ(fpc_nhrequest(e4, 3, 0, 0, &again), EINVAL);
	// The family reply names its next hop among its object indexes; a
	// delete's names nothing.
	static kt_info_reply reply;
	reply = {};
	struct iff_info_builder b = reply.builder();
	KT_EXPECT_EQ(if_pfe_fpc_iffinfo(IFR_GET, e4, &b), 0);
	const rts_msg_info_rec *it = reply.find(IF_INFO_OBJ_INDEX);
	KT_ASSERT_TRUE(it != nullptr);
	KT_ASSERT_EQ(it->u.iftlv_type_id_idx_seq.entries.count, 1u);
	const auto *ent = it->u.iftlv_type_id_idx_seq.entries.ptr.get();
	KT_EXPECT_EQ(ent[0].type, IF_OBJ_NH);
	KT_EXPECT_EQ(ent[0].id, PSEUDO_IFF_NH_SLOT);
	KT_EXPECT_EQ(ent[0].index, n4->rnh_index);
	reply = {};
	b = reply.builder();
	KT_EXPECT_EQ(if_pfe_fpc_iffinfo(IFR_DELETE, e4, &b), 0);
	KT_EXPECT_EQ(reply.n, 0u);
	// A pseudo device has no engine of its own for the next-hop lists.
	uint32_t ids[4], n = 0;
	KT_EXPECT_EQ(rnh_get_pfe_id(n4, 4, ids, &n), EOPNOTSUPP);
	KT_EXPECT_EQ(rnh_get_pfe_nh_idx(n4, 4, ids, &n), EOPNOTSUPP);
	// inet6 goes: its index only; then inet: the entry.
	KT_EXPECT_EQ(del_family(e6), 0);
	KT_EXPECT_EQ(index_of(6, 28, &err), 0u);
	KT_EXPECT_EQ(err, 0);
	KT_EXPECT_EQ(index_of(6, 2, &err), n4->rnh_index);
	KT_EXPECT_EQ(del_family(e4), 0);
	(void)index_of(6, 2, &err);
	KT_EXPECT_EQ(err, ENOENT);
	KT_EXPECT_EQ(del_family(h4), 0);
	del_unit(hu);
	del_unit(eu);
	del_dev(pfh);
	del_dev(pfe);
}

// The module loads once and refuses to unload.
KTEST(IfPfeFpc, TheModuleCannotUnload)
{
	KT_EXPECT_TRUE(ifd_add_if_pfe_pfe.add == if_pfe_fpc_ifd_add);
	KT_EXPECT_TRUE(ifd_add_if_pfe_fpc.add == if_pfe_fpc_ifd_add);
	KT_EXPECT_EQ(strcmp(ifd_add_if_pfe_fpc.name, "pfh"), 0);
	int err = 0;
	const char *log = getest::logged([&] { err = if_pfe_fpc_modevent(nullptr, 1, nullptr); });
	KT_EXPECT_EQ(err, EINVAL);
	KT_EXPECT_TRUE(strstr(log, "if_pfe_fpc module unload - not possible for this module type") != nullptr);
	KT_EXPECT_EQ(if_pfe_fpc_modevent(nullptr, 5, nullptr), EOPNOTSUPP);
}
