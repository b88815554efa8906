// Interfaces downloaded to forwarding engines connected to the booted
// kernel: device, unit, family and address adds made through the routing
// socket reach every engine as IF Management messages of their fixed
// sizes and in order; a link report changes the device and is not echoed
// to its reporter; a report about another slot's device is refused; and
// malformed peer messages are refused without harm.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/media/if_sul.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "schema/info.h"
#include "schema/vpls_iff.h"
#include "sys/netbridge/vpls_iff_tlv.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netpfe/pfe_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

using namespace pfet;

namespace {

struct rig {
	struct socket *so = nullptr;
	rig()
	{
		ifmsgtest::setup();
		so = kt_rts_socket();
	}
	uint16_t add_dev(const char *name)
	{
		if (ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADDGET, name)) != 0)
			return 0;
		ifmsgtest::msg r;
		if (!ifmsgtest::recv(so, &r) || r.type != RTS_TYPE_IFD)
			return 0;
		return ((ifdev_msg_rec *)r.member)->devidx;
	}
	uint32_t add_unit(const char *dev, uint32_t unit) { return ifmsgtest::add_unit(so, dev, unit); }
	// A device with one unit: the unit's index (0 when either failed), the
	// device's in *dev.
	uint32_t add_dev_unit(const char *name, uint32_t unit, uint16_t *dev)
	{
		*dev = add_dev(name);
		return *dev != 0 ? add_unit(name, unit) : 0;
	}
	int add_family(uint32_t ifl_index, uint8_t af)
	{
		return ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, ifl_index, af));
	}
	int del_family(uint32_t ifl_index, uint8_t af)
	{
		return ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, ifl_index, af));
	}
	int del_unit(const char *dev, uint32_t unit)
	{
		return ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, dev, unit));
	}
	int del_dev(const char *name)
	{
		return ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, name));
	}
};

// An IF Management message from an engine: one inner message in a frame.
int send_ifm(fe &f, uint16_t subtype, const uint8_t *body, uint32_t len, uint8_t status = 0)
{
	uint8_t out[256];
	return f.send_raw(out, frame(out, subtype, body, len, 1, IPC_MSG_TYPE_IFM, status));
}

// Waits until a type-3 message of subtype carrying `word` at body word
// `at` arrived after `from`; its index or -1.
int wait_ifm(fe &f, uint16_t subtype, int at, uint32_t word, int from = 0, int ticks_max = 200)
{
	for (int t = 0; t < ticks_max; t++) {
		f.poll();
		for (int k = from; k < f.ngot; k++)
			if (f.got[k].type == IPC_MSG_TYPE_IFM && f.got[k].subtype == subtype && f.got[k].w(at) == word)
				return k;
		run(1);
	}
	return -1;
}

int count_ifm(const fe &f, uint16_t subtype, uint32_t index, int from = 0)
{
	int n = 0;
	for (int k = from; k < f.ngot; k++)
		if (f.got[k].type == IPC_MSG_TYPE_IFM && f.got[k].subtype == subtype && f.got[k].w(0) == index)
			n++;
	return n;
}

// Engine 0 listened for and up; the kernel's record of it, or null.
struct pfe_peer_t *online_engine(fe &f)
{
	return listen() && bring_up(f, 0) ? peer_of(FPC, 0) : nullptr;
}

// Engine 0 up and a device it has been told of; the device's index or 0.
uint16_t engine_with_device(fe &f, rig &r, const char *name)
{
	if (!bring_up(f, 0))
		return 0;
	uint16_t dev = r.add_dev(name);
	return dev != 0 && wait_ifm(f, IF_MSG_IFD_MUP, 0, dev) >= 0 ? dev : 0;
}

// An engine serving FPC 0 with port ge-0/0/5 on it: the port's index, with
// its device and the engine's peer; 0 when either is missing.
uint16_t engine_port(fe &f, rig &r, struct ifd_t **ifd, struct pfe_peer_t **peer)
{
	uint16_t dev = engine_with_device(f, r, "ge-0/0/5");
	*ifd = dev != 0 ? ifd_get_by_index(dev) : nullptr;
	*peer = peer_of(FPC, 0);
	return *ifd != nullptr && *peer != nullptr ? dev : 0;
}

} // namespace

KTEST(IfPfe, AddsReachEveryEngineInOrderWithTheirSizes)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe a, b;
	KT_ASSERT_TRUE(bring_up(a, 0));
	KT_ASSERT_TRUE(bring_up(b, 1));
	fe *both[] = {&a, &b};
	uint16_t dev = r.add_dev("ge-0/0/3");
	KT_ASSERT_NE(dev, 0);
	for (fe *f : both) {
		// Device add (index at body offset 16), then its configuration
		// and its media state.
		int add = wait_ifm(*f, IF_MSG_IFD_ADD, 4, dev);
		KT_ASSERT_TRUE(add >= 0);
		KT_EXPECT_EQ(f->got[add].length, IF_MSG_IFD_ADD_LEN);
		KT_EXPECT_EQ(be16dec(f->got[add].body + 50), 8);
		KT_EXPECT_EQ(memcmp(f->got[add].body + 52, "ge-0/0/3", 8), 0);
		int cfg = wait_ifm(*f, IF_MSG_IFD_CONFIG, 0, dev, add);
		KT_ASSERT_TRUE(cfg > add);
		KT_EXPECT_EQ(f->got[cfg].length, IF_MSG_IFD_CONFIG_LEN);
		int up = wait_ifm(*f, IF_MSG_IFD_MUP, 0, dev, cfg);
		KT_ASSERT_TRUE(up > cfg);
		KT_EXPECT_EQ(f->got[up].length, 8);
	}
	uint32_t unit = r.add_unit("ge-0/0/3", 0);
	KT_ASSERT_NE(unit, 0u);
	KT_ASSERT_EQ(r.add_family(unit, 2), 0);
	struct ifl_t *ifl = ifl_get_by_index(unit);
	KT_ASSERT_TRUE(ifl != nullptr && ifl->ifl_family != nullptr);
	auto *ifa = static_cast<struct ifa_t *>(ifmsgtest::mem(sizeof(struct ifa_t)));
	ifa->ifa_iff = ifl->ifl_family;
	ifl->ifl_family->iff_addrs = ifa;
	mtx_lock(&Giant);
	ifa_attached(ifa);
	mtx_unlock(&Giant);
	for (fe *f : both) {
		int ua = wait_ifm(*f, IF_MSG_IFL_ADD, 2, unit);
		KT_ASSERT_TRUE(ua >= 0);
		KT_EXPECT_EQ(f->got[ua].length, IF_MSG_IFL_ADD_LEN);
		KT_EXPECT_EQ(f->got[ua].w(1), (uint32_t)dev);
		int fl = wait_ifm(*f, IF_MSG_IFL_CONFIG_FLAGS, 2, unit, ua);
		KT_EXPECT_TRUE(fl > ua);
		int fa = wait_ifm(*f, IF_MSG_IFL_FAMILY_ADD, 9, unit, ua);
		KT_ASSERT_TRUE(fa > ua);
		KT_EXPECT_EQ(f->got[fa].length, IF_MSG_IFF_LEN);
		KT_EXPECT_EQ(be16dec(f->got[fa].body + 48), 2);   // inet's engine code
		int aa = wait_ifm(*f, IF_MSG_IFL_ADDR_ADD, 1, unit, fa);
		KT_ASSERT_TRUE(aa > fa);
		KT_EXPECT_EQ(f->got[aa].length, IF_MSG_IFA_LEN);
		KT_EXPECT_EQ(f->got[aa].w(0), (uint32_t)dev);
	}
	// The deletes reach every engine.
	mtx_lock(&Giant);
	ifa_detaching(ifa);
	ifl->ifl_family->iff_addrs = nullptr;
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(r.del_family(unit, 2), 0);
	KT_ASSERT_EQ(r.del_unit("ge-0/0/3", 0), 0);
	KT_ASSERT_EQ(r.del_dev("ge-0/0/3"), 0);
	for (fe *f : both) {
		KT_EXPECT_TRUE(wait_ifm(*f, IF_MSG_IFL_ADDR_DELETE, 1, unit) >= 0);
		KT_EXPECT_TRUE(wait_ifm(*f, IF_MSG_IFL_FAMILY_DELETE, 9, unit) >= 0);
		int ur = wait_ifm(*f, IF_MSG_IFL_REMOVE, 0, unit);
		KT_EXPECT_TRUE(ur >= 0);
		int rm = wait_ifm(*f, IF_MSG_IFD_REMOVE, 0, dev);
		KT_ASSERT_TRUE(rm >= 0);
		KT_EXPECT_EQ(f->got[rm].length, 8);
	}
}

// A device's flags message keeps flag 0x8 only for port type 52 and for
// a device running Ethernet OAM; any other device's engines never see it.
KTEST(IfPfe, FlagsMessageKeepsBit8ForOamAndPortType52)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe f;
	struct ifd_t *ifd = nullptr;
	struct pfe_peer_t *peer = nullptr;
	uint16_t dev = engine_port(f, r, &ifd, &peer);
	KT_ASSERT_NE(dev, 0);
	const uint16_t porttype = ifd->ifd_media.ifm_porttype;
	KT_ASSERT_NE(porttype, 52);
	const uint32_t flags = ifd->ifd_flags;
	struct {
		uint32_t extra;
		uint16_t porttype;
		bool keeps;
	} cases[] = {
		{ 0x8, porttype, false },
		{ 0x8 | 0x4000000, porttype, true },
		{ 0x8, 52, true },
		{ 0x4000000, porttype, false },
	};
	for (const auto &c : cases) {
		int seen = f.ngot;
		mtx_lock(&Giant);
		ifd->ifd_flags = flags | c.extra;
		ifd->ifd_media.ifm_porttype = c.porttype;
		ifd_change(ifd, 2);
		mtx_unlock(&Giant);
		int k = wait_ifm(f, IF_MSG_IFD_FCONFIG, 0, dev, seen);
		KT_ASSERT_TRUE(k >= 0);
		KT_EXPECT_EQ((f.got[k].w(1) & 0x8) != 0, c.keeps);
		KT_EXPECT_EQ(f.got[k].w(1) & 0x4000000, c.extra & 0x4000000);
		KT_EXPECT_EQ(ethoam_enabled(ifd), (c.extra & 0x4000000) != 0);
	}
	mtx_lock(&Giant);
	ifd->ifd_flags = flags;
	ifd->ifd_media.ifm_porttype = porttype;
	mtx_unlock(&Giant);
	KT_EXPECT_FALSE(ethoam_enabled(nullptr));
}

KTEST(IfPfe, LinkReportChangesTheDeviceAndIsNotEchoed)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe owner, other;
	KT_ASSERT_TRUE(bring_up(owner, 0));   // slot 0 serves FPC 0
	KT_ASSERT_TRUE(bring_up(other, 1));
	uint16_t dev = r.add_dev("ge-0/0/1");
	KT_ASSERT_NE(dev, 0);
	KT_ASSERT_TRUE(wait_ifm(owner, IF_MSG_IFD_MUP, 0, dev) >= 0);
	KT_ASSERT_TRUE(wait_ifm(other, IF_MSG_IFD_MUP, 0, dev) >= 0);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	KT_ASSERT_TRUE(ifd != nullptr);

	// A report about FPC 0's device from slot 1 changes nothing.
	uint8_t body[8] = {};
	be32enc(body, dev);
	int seen_other = other.ngot;
	KT_ASSERT_EQ(send_ifm(other, IF_MSG_IFD_MDOWN, body, sizeof(body)), 0);
	run(20);
	KT_EXPECT_EQ(ifd->ifd_flags & 0x1, 0u);
	KT_EXPECT_EQ(ifd->ifd_devflags & 0x8, 0);

	// The owner's link-down report: the device goes down, the other
	// engine hears it, the reporter does not hear its own report back.
	int seen_owner = owner.ngot;
	KT_ASSERT_EQ(send_ifm(owner, IF_MSG_IFD_MDOWN, body, sizeof(body)), 0);
	int down = wait_ifm(other, IF_MSG_IFD_MDOWN, 0, dev, seen_other);
	KT_ASSERT_TRUE(down >= 0);
	KT_EXPECT_NE(ifd->ifd_flags & 0x1, 0u);
	KT_EXPECT_NE(ifd->ifd_devflags & 0x8, 0);
	KT_EXPECT_TRUE(wait_ifm(owner, IF_MSG_IFD_FCONFIG, 0, dev, seen_owner) >= 0);
	run(20);
	owner.poll();
	KT_EXPECT_EQ(count_ifm(owner, IF_MSG_IFD_MDOWN, dev, seen_owner), 0);

	// And back up.
	seen_owner = owner.ngot;
	seen_other = other.ngot;
	KT_ASSERT_EQ(send_ifm(owner, IF_MSG_IFD_MUP, body, sizeof(body)), 0);
	KT_ASSERT_TRUE(wait_ifm(other, IF_MSG_IFD_MUP, 0, dev, seen_other) >= 0);
	KT_EXPECT_EQ(ifd->ifd_flags & 0x1, 0u);
	KT_EXPECT_EQ(ifd->ifd_devflags & 0x8, 0);
	run(20);
	owner.poll();
	KT_EXPECT_EQ(count_ifm(owner, IF_MSG_IFD_MUP, dev, seen_owner), 0);
}

// Many links in one report: each entry is applied as its single report
// would be; unknown devices are skipped, and a report from another slot's
// engine changes nothing.
KTEST(IfPfe, BulkLinkReportAppliesEachEntry)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe owner, other;
	KT_ASSERT_TRUE(bring_up(owner, 0));
	KT_ASSERT_TRUE(bring_up(other, 1));
	uint16_t a = r.add_dev("ge-0/0/6"), b = r.add_dev("ge-0/0/7");
	KT_ASSERT_TRUE(a != 0 && b != 0);
	KT_ASSERT_TRUE(wait_ifm(owner, IF_MSG_IFD_MUP, 0, b) >= 0);
	struct ifd_t *da = ifd_get_by_index(a), *db = ifd_get_by_index(b);
	// The IDR image: the count, then {index, flags, speed (8), duplex, 3 zero}.
	uint8_t body[4 + 3 * 20] = {};
	auto entry = [&](int i, uint32_t index, uint32_t flags) {
		be32enc(body + 4 + 20 * i, index);
		be32enc(body + 8 + 20 * i, flags);
	};
	be32enc(body, 3);
	entry(0, 0xfff0, 2);
	entry(1, a, 2);
	entry(2, b, 2);
	// From the other slot: refused entry by entry.
	KT_ASSERT_EQ(send_ifm(other, 90, body, sizeof(body)), 0);
	run(20);
	KT_EXPECT_EQ(da->ifd_flags & 0x1, 0u);
	KT_EXPECT_EQ(db->ifd_flags & 0x1, 0u);
	int seen = other.ngot;
	KT_ASSERT_EQ(send_ifm(owner, 90, body, sizeof(body)), 0);
	KT_ASSERT_TRUE(wait_ifm(other, IF_MSG_IFD_MDOWN, 0, b, seen) >= 0);
	KT_EXPECT_NE(da->ifd_flags & 0x1, 0u);
	KT_EXPECT_NE(db->ifd_devflags & 0x8, 0);
	// Up again, and a bad flag word changes nothing.
	be32enc(body, 2);
	entry(0, a, 1);
	entry(1, b, 4);
	seen = other.ngot;
	KT_ASSERT_EQ(send_ifm(owner, 90, body, 4 + 2 * 20), 0);
	KT_ASSERT_TRUE(wait_ifm(other, IF_MSG_IFD_MUP, 0, a, seen) >= 0);
	KT_EXPECT_EQ(da->ifd_flags & 0x1, 0u);
	KT_EXPECT_NE(db->ifd_flags & 0x1, 0u);
	// A count the image cannot hold is refused whole.
	be32enc(body, 1000);
	entry(0, b, 1);
	KT_EXPECT_EQ(send_ifm(owner, 90, body, 4 + 20), 0);
	run(20);
	KT_EXPECT_NE(db->ifd_flags & 0x1, 0u);

	// An up report of a device already up changes nothing; on products
	// 85, 90 and 165 the engines hear its state again all the same.
	be32enc(body, 1);
	entry(0, a, 1);
	static const uint32_t products[] = { 75, 90 };
	for (uint32_t product : products) {
		uint32_t was = qzv_product_type;
		qzv_product_type = product;
		seen = other.ngot;
		KT_ASSERT_EQ(send_ifm(owner, 90, body, 4 + 20), 0);
		run(50);
		other.poll();
		qzv_product_type = was;
		KT_EXPECT_EQ(da->ifd_flags & 0x1, 0u);
		KT_EXPECT_EQ(count_ifm(other, IF_MSG_IFD_MUP, a, seen), product == 90 ? 1 : 0);
	}
}

KTEST(IfPfe, MalformedPeerMessagesAreRefused)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	uint16_t dev = r.add_dev("ge-0/0/2");
	KT_ASSERT_NE(dev, 0);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	KT_ASSERT_TRUE(ifd != nullptr);
	struct pfe_peer_t *p = peer_of(FPC, 0);
	KT_ASSERT_TRUE(p != nullptr);
	int slot = peer_index(p);

	struct tlv { uint16_t type, len; };
	struct kase {
		const char *what;
		uint16_t subtype;
		uint8_t status;
		uint16_t length;                 // header's body length
		uint32_t word0;                  // 0xffffffff: the device's index
		tlv tlvs[2];
		uint16_t tlv_area;
		int expect;
		bool goes_down;
	} cases[] = {
		{"error reply", IF_MSG_IFD_CONFIG, 8, 8, 0xffffffff, {}, 0, 0, false},
		{"subtype out of range", 300, 0, 8, 0xffffffff, {}, 0, 0, false},
		{"unregistered subtype", 1, 0, 8, 0xffffffff, {}, 0, 0, false},
		{"key cut short", IF_MSG_IFD_MUP, 0, 2, 0xffffffff, {}, 0, EINVAL, false},
		{"unknown device", IF_MSG_IFD_MDOWN, 0, 8, 4000, {}, 0, EINVAL, false},
		{"TLV area past the end", IF_MSG_IFD_MDOWN, 0, 12, 0xffffffff, {{380, 8}}, 40, EINVAL, true},
		{"TLV shorter than its head", IF_MSG_IFD_MDOWN, 0, 16, 0xffffffff, {{1, 2}}, 8, EINVAL, true},
		{"TLV past its area", IF_MSG_IFD_MDOWN, 0, 16, 0xffffffff, {{1, 64}}, 8, EINVAL, true},
		{"bulk speed count beyond the body", IF_MSG_IFD_BULK_NEGO_MEDIA, 0, 24, 5, {}, 0, EINVAL, false},
		{"bulk speed without its head", IF_MSG_IFD_BULK_NEGO_MEDIA, 0, 4, 1, {}, 0, EINVAL, false},
		{"storm control cut short", IF_MSG_IFL_STORM_CONTROL, 0, 4, 1, {}, 0, EINVAL, false},
		{"unit flags reply cut short", IF_MSG_IFL_CONFIG_FLAGS, 0, 8, 0, {}, 0, EINVAL, false},
	};
	for (const kase &c : cases) {
		mtx_lock(&Giant);
		ifd->ifd_flags &= ~0x3u;
		ifd->ifd_devflags &= (uint16_t)~0x48u;
		mtx_unlock(&Giant);
		uint8_t msg[8 + 64] = {};
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
		h->type = IPC_MSG_TYPE_IFM;
		h->subtype = c.subtype;
		h->length = c.length;
		h->flags = 0xA1;
		h->status = c.status;
		be32enc(msg + 8, c.word0 == 0xffffffff ? dev : c.word0);
		be16enc(msg + 12, c.tlv_area);
		for (int i = 0; i < 2; i++) {
			be16enc(msg + 14 + 4 * i, c.tlvs[i].type);
			be16enc(msg + 16 + 4 * i, c.tlvs[i].len);
		}
		mtx_lock(&Giant);
		int got = if_pfe_ifm_msg_handler(msg, slot);
		mtx_unlock(&Giant);
		KT_EXPECT_EQ(got, c.expect);
		KT_EXPECT_EQ((ifd->ifd_flags & 0x1) != 0, c.goes_down);
		KT_EXPECT_EQ(ifd->ifd_flags & 0x2, 0u);
	}
	// An ASIC error TLV inside its area marks the ASIC error as well.
	uint8_t msg[8 + 16] = {};
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = IPC_MSG_TYPE_IFM;
	h->subtype = IF_MSG_IFD_MDOWN;
	h->length = 16;
	be32enc(msg + 8, dev);
	be16enc(msg + 12, 8);
	be16enc(msg + 14, 380);
	be16enc(msg + 16, 8);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_pfe_ifm_msg_handler(msg, slot), 0);
	mtx_unlock(&Giant);
	KT_EXPECT_NE(ifd->ifd_flags & 0x2, 0u);
	KT_EXPECT_NE(ifd->ifd_devflags & 0x40, 0);
}

// A family whose device the forwarding side lacks: its add is dropped for
// the peer, and so is its delete, each with its line.
KTEST(IfPfe, FamilyOfAnAbsentDeviceIsDroppedWithItsLines)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	int klog = kt_klog_open();
	if_pfe_assume_present = 0;
	uint16_t dev = 0;
	uint32_t unit = r.add_dev_unit("ge-0/0/4", 1, &dev);
	KT_ASSERT_NE(unit, 0u);
	run(30);
	u_int seq = msgbufp->write_seq;
	KT_ASSERT_EQ(r.add_family(unit, 2), 0);
	run(30);
	KT_ASSERT_EQ(r.del_family(unit, 2), 0);
	run(30);
	char got[2048];
	mbt::log_since(seq, got, sizeof(got));
	KT_EXPECT_TRUE(strstr(got, "iff_pfe_update: family:2 add dropped to peer:") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "op:1\n") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "iff_pfe_update: family:2 add suppressed to peer:") != nullptr);
	KT_EXPECT_TRUE(strstr(got, "op:3 dropped") != nullptr);
	f.poll();
	KT_EXPECT_EQ(wait_ifm(f, IF_MSG_IFL_FAMILY_ADD, 0, unit, 0, 5), -1);
	KT_ASSERT_EQ(r.del_unit("ge-0/0/4", 1), 0);
	KT_ASSERT_EQ(r.del_dev("ge-0/0/4"), 0);
	run(30);
	if_pfe_assume_present = 1;
	kt_klog_close(klog);
}

KTEST(IfPfe, AbsentDeviceIsHeldBackPerPeer)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	if_pfe_assume_present = 0;
	uint16_t dev = r.add_dev("ge-0/0/5");
	KT_ASSERT_NE(dev, 0);
	uint32_t unit = r.add_unit("ge-0/0/5", 1);
	KT_ASSERT_NE(unit, 0u);
	// A device the forwarding side does not have is not sent, nor its unit;
	// the peer's bit is kept on the record.
	run(30);
	f.poll();
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_IFD_ADD, 0, 0), 0);
	KT_EXPECT_EQ(wait_ifm(f, IF_MSG_IFL_ADD, 2, unit, 0, 10), -1);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	KT_ASSERT_TRUE(ifd != nullptr);
	auto *rec = static_cast<struct rts_ifd_ifstate *>(ifd->ifd_ifstate);
	KT_ASSERT_TRUE(rec != nullptr);
	KT_EXPECT_TRUE(if_pfe_suppressed(&rec->add_suppressed, peer_of(FPC, 0)));
	// Nor its later changes or its delete.
	int seen = f.ngot;
	mtx_lock(&Giant);
	ifd_change(ifd, 2);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(r.del_unit("ge-0/0/5", 1), 0);
	KT_ASSERT_EQ(r.del_dev("ge-0/0/5"), 0);
	run(30);
	f.poll();
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_IFD_FCONFIG, dev, seen), 0);
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_IFD_REMOVE, dev, seen), 0);
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_IFL_REMOVE, unit, seen), 0);
	if_pfe_assume_present = 1;
}

// A device's dropped updates to a peer that lacks it are said while the
// device's engine record traces its configuration, and only then.
KTEST(IfPfe, ATracedDevicesDroppedUpdatesAreLogged)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	int klog = kt_klog_open();
	if_pfe_assume_present = 0;
	uint16_t dev = r.add_dev("ge-0/0/6");
	KT_ASSERT_NE(dev, 0);
	run(30);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	KT_ASSERT_TRUE(ifd != nullptr);
	// A driverless device gets an engine record for its trace flags.
	const bool own_rec = ifd->ifd_pfe == nullptr;
	mtx_lock(&Giant);
	KT_ASSERT_EQ(if_pfe_ifd_attach(ifd, ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->driver : nullptr), 0);
	mtx_unlock(&Giant);
	const char *line = "ifd_pfe_update_ifstate: operation 2 suppressedpeer:";
	const uint32_t traces[] = { 0, IF_PFE_TRACE_CONFIG };
	for (uint32_t trace : traces) {
		ifd->ifd_pfe->opts.trace_flags = trace;
		u_int seq = msgbufp->write_seq;
		mtx_lock(&Giant);
		ifd_change(ifd, 2);
		mtx_unlock(&Giant);
		run(30);
		char got[2048];
		mbt::log_since(seq, got, sizeof(got));
		KT_EXPECT_EQ(strstr(got, line) != nullptr, trace != 0);
		if (trace != 0)
			KT_EXPECT_TRUE(strstr(got, "ifd name ge-0/0/6 index ") != nullptr);
	}
	ifd->ifd_pfe->opts.trace_flags = 0;
	if (own_rec) {
		mtx_lock(&Giant);
		free(ifd->ifd_pfe, M_DEVBUF);
		ifd->ifd_pfe = nullptr;
		mtx_unlock(&Giant);
	}
	KT_ASSERT_EQ(r.del_dev("ge-0/0/6"), 0);
	run(30);
	if_pfe_assume_present = 1;
	kt_klog_close(klog);
}

KTEST(IfPfe, SubtypeTableKeepsTheFirstRegistration)
{
	// The generic rows are in from start-up.
	KT_ASSERT_TRUE(if_pfe_msg_lookup(IF_MSG_IFD_MUP) != nullptr);
	KT_EXPECT_STREQ(if_pfe_msg_lookup(IF_MSG_IFD_MUP)->name, "IFD mup");
	KT_EXPECT_EQ(if_pfe_msg_lookup(IF_MSG_IFD_MUP)->key_kind, IF_MSG_KEY_IFD);
	static const struct if_pfe_msg_desc late[] = {
		{8, IF_MSG_KEY_NONE, "late mup"}, {174, IF_MSG_KEY_IFD, "Fab set remote chassis info"}, {0, 0, nullptr}};
	static const struct if_pfe_msg_desc empty[] = {{0, 0, nullptr}, {175, IF_MSG_KEY_NONE, "never"}};
	if_pfe_msg_register(late);
	if_pfe_msg_register(empty);
	if_pfe_msg_register(nullptr);
	KT_EXPECT_STREQ(if_pfe_msg_lookup(8)->name, "IFD mup");
	KT_ASSERT_TRUE(if_pfe_msg_lookup(174) != nullptr);
	KT_EXPECT_STREQ(if_pfe_msg_lookup(174)->name, "Fab set remote chassis info");
	KT_EXPECT_STREQ(if_pfe_msg_lookup(175)->name, "IFL demux add");
	KT_EXPECT_TRUE(if_pfe_msg_lookup(0) == nullptr);
	KT_EXPECT_TRUE(if_pfe_msg_lookup(266) == nullptr);
}

KTEST(IfPfe, DispatcherFiltersInterfaceCardsAndRefusesUnknownTypes)
{
	KT_ASSERT_TRUE(listen());
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	struct pfe_peer_t *p = peer_of(FPC, 0);
	KT_ASSERT_TRUE(p != nullptr);
	uint8_t msg[16] = {};
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->length = 8;
	auto rx = [&](uint16_t type) { return p->pfe_ipc_stats[type] ? p->pfe_ipc_stats[type][0].rx : 0u; };
	mtx_lock(&Giant);
	// Type 4 from a forwarding engine: counted, refused.
	h->type = 4;
	uint32_t before = rx(4);
	KT_EXPECT_EQ(pfe_peer_msg_handler(p, msg), EINVAL);
	KT_EXPECT_EQ(rx(4), before + 1);
	// Type 6 from an interface card: dropped before it is counted.
	uint32_t cls = p->pfe_class;
	p->pfe_class = PFE_PEER_CLASS_PIC;
	h->type = 6;
	before = rx(6);
	KT_EXPECT_EQ(pfe_peer_msg_handler(p, msg), 0);
	KT_EXPECT_EQ(rx(6), before);
	// Type 3 from an interface card goes on (subtype 0 is never registered).
	h->type = IPC_MSG_TYPE_IFM;
	KT_EXPECT_EQ(pfe_peer_msg_handler(p, msg), 0);
	KT_EXPECT_EQ(rx(IPC_MSG_TYPE_IFM), 1u);
	p->pfe_class = cls;
	KT_EXPECT_EQ(pfe_peer_msg_handler(nullptr, msg), 0);
	// A peer-control message has what it changed pushed to the backup at
	// once; an IF Management or a refused one pushes nothing of its own.
	static int pushes;
	auto push = slave_update_synchronous;
	slave_update_synchronous = [] { pushes++; };
	pushes = 0;
	h->type = IPC_MSG_TYPE_PEER_CTL;
	h->subtype = 0;
	pfe_peer_msg_handler(p, msg);
	KT_EXPECT_EQ(pushes, 1);
	h->type = IPC_MSG_TYPE_IFM;
	KT_EXPECT_EQ(pfe_peer_msg_handler(p, msg), 0);
	h->type = 4;
	KT_EXPECT_EQ(pfe_peer_msg_handler(p, msg), EINVAL);
	KT_EXPECT_EQ(pushes, 1);
	slave_update_synchronous = push;
	mtx_unlock(&Giant);
}

// The answer of net.kern_resource_key_ifdslot for one key: 0 or its error.
int resource_key(uint8_t type, uint32_t key, uint32_t *slot, uint8_t *mask, uint16_t *porttype)
{
	uint8_t in[KRESOURCE_KEY_LEN] = {}, out[KRESOURCE_KEY_LEN] = {};
	in[7] = type;
	if (type == KRESOURCE_KEY_IFD) {
		uint16_t i = (uint16_t)key;
		memcpy(in + 8, &i, 2);
	} else {
		memcpy(in + 8, &key, 4);
	}
	size_t len = sizeof(out), got = 0;
	int e = kernel_sysctlbyname(curthread, "net.kern_resource_key_ifdslot", out, &len, in, sizeof(in), &got, 0);
	memcpy(slot, out, 4);
	memcpy(porttype, out + 4, 2);
	*mask = out[6];
	return e;
}

KTEST(IfPfe, ResourceKeyNamesTheServingSlot)
{
	rig r;
	uint16_t dev = 0;
	uint32_t unit = r.add_dev_unit("ge-0/0/6", 2, &dev);
	KT_ASSERT_NE(unit, 0u);
	struct kase {
		uint8_t type;
		uint32_t key;
		int error;
		uint32_t slot;
		uint8_t mask;
	} cases[] = {
		{KRESOURCE_KEY_IFD, dev, 0, 0, 1},
		{KRESOURCE_KEY_IFL, unit, 0, 0, 1},
		{KRESOURCE_KEY_IFD, 0, ENOENT, 0, 0},
		{KRESOURCE_KEY_IFD, 4000, ENOENT, 0, 0},
		{KRESOURCE_KEY_IFL, 999999, ENOENT, 0, 0},
		{10, 0, 0, 255, 1},
		{14, 0, 0, 255, 1},
		{7, 0, EOPNOTSUPP, 0, 0},
	};
	for (const kase &c : cases) {
		uint32_t slot = 0;
		uint16_t porttype = 0;
		uint8_t mask = 0;
		KT_EXPECT_EQ(resource_key(c.type, c.key, &slot, &mask, &porttype), c.error);
		if (c.error != 0)
			continue;
		KT_EXPECT_EQ(slot, c.slot);
		KT_EXPECT_EQ(mask, c.mask);
	}
	KT_EXPECT_EQ(kresource_key_get_ifdslot(nullptr), EINVAL);
	// A read without a key answers an empty record (the sysctl walk reads it).
	uint8_t out[KRESOURCE_KEY_LEN] = {1};
	size_t len = sizeof(out), got = 0;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.kern_resource_key_ifdslot", out, &len, nullptr, 0, &got, 0), 0);
	KT_EXPECT_EQ(got, (size_t)KRESOURCE_KEY_LEN);
	KT_EXPECT_EQ(out[0], 0);
}

// Shared uplinks, demultiplexed units and units that may span engines:
// a shared device another member owns goes to every slot; a shared
// device's unit and a demultiplexed unit to their FPC's engine only; a
// unit of an aggregate to every slot; any other unit where its device is.
KTEST(IfPfe, ResourceKeyOfSharedDemuxAndSpanningUnits)
{
	rig r;
	uint16_t dev = 0;
	uint32_t unit = r.add_dev_unit("ge-0/0/7", 2, &dev);
	KT_ASSERT_NE(unit, 0u);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	KT_ASSERT_TRUE(ifd != nullptr);
	const uint16_t porttype = ifd->ifd_media.ifm_porttype;
	const uint8_t fpc = ifd->ifd_media.ifm_fpc_slot;
	const uint32_t pic_slot = (uint32_t)(3 << 2 | if_pfe_ifd_pic_slot(ifd));
	struct sul_ifd_info shared = {};
	struct {
		uint8_t type;
		bool shared, owner;
		uint16_t porttype;
		uint32_t slot;
		uint8_t mask;
	} cases[] = {
		{ KRESOURCE_KEY_IFD, true, false, 0, 255, 1 },
		{ KRESOURCE_KEY_IFD, true, true, 77, pic_slot, 4 },
		{ KRESOURCE_KEY_IFL, true, true, 77, 3, 1 },
		{ KRESOURCE_KEY_IFL, false, false, 77, pic_slot, 4 },
		{ KRESOURCE_KEY_IFL, false, false, 107, 3, 1 },
		{ KRESOURCE_KEY_IFL, false, false, 187, 255, 1 },
	};
	for (const auto &c : cases) {
		ifd->ifd_shared = c.shared ? &shared : nullptr;
		shared.owner_flags = c.owner ? SUL_IFD_OWNER : 0;
		ifd->ifd_media.ifm_porttype = c.porttype != 0 ? c.porttype : porttype;
		ifd->ifd_media.ifm_fpc_slot = 3;
		uint32_t slot = 0;
		uint16_t pt = 0;
		uint8_t mask = 0;
		KT_EXPECT_EQ(resource_key(c.type, c.type == KRESOURCE_KEY_IFD ? dev : unit, &slot, &mask, &pt), 0);
		KT_EXPECT_EQ(slot, c.slot);
		KT_EXPECT_EQ(mask, c.mask);
		KT_EXPECT_EQ(pt, ifd->ifd_media.ifm_porttype);
	}
	ifd->ifd_shared = nullptr;
	ifd->ifd_media.ifm_porttype = porttype;
	ifd->ifd_media.ifm_fpc_slot = fpc;
}

// Bandwidth configuration reaches the engine that serves the FPC with its
// six words in order.
KTEST(IfPfe, BandwidthConfigCarriesItsSixWords)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe f;
	struct ifd_t *ifd = nullptr;
	struct pfe_peer_t *peer = nullptr;
	uint16_t dev = engine_port(f, r, &ifd, &peer);
	KT_ASSERT_NE(dev, 0);
	int from = f.ngot;
	mtx_lock(&Giant);
	int e = if_msg_ifd_bconfig(ifd, 0x3, 1000, 10, 0x5, 2000, 20, peer);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(e, 0);
	int k = wait_ifm(f, IF_MSG_IFD_BCONFIG, 0, dev, from);
	KT_ASSERT_TRUE(k >= 0);
	KT_EXPECT_EQ(f.got[k].length, IF_MSG_IFD_BCONFIG_LEN);
	const uint32_t words[] = { 0x3, 1000, 10, 0x5, 2000, 20 };
	for (int i = 0; i < 6; i++)
		KT_EXPECT_EQ(f.got[k].w(i + 1), words[i]);
}

// The Ethernet set messages, byte for byte: the device index, the
// attribute number and the value, all big-endian; a byte value is padded.
KTEST(IfPfe, EtherSetMessagesCarryTheAttribute)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe f;
	struct ifd_t *ifd = nullptr;
	struct pfe_peer_t *peer = nullptr;
	uint16_t dev = engine_port(f, r, &ifd, &peer);
	KT_ASSERT_NE(dev, 0);
	struct {
		uint16_t subtype;
		uint32_t attribute, value;
		bool wide;
	} cases[] = {
		{ IF_MSG_GE_SET_BOOLEAN, 120, 1, false },
		{ IF_MSG_GE_SET_BYTE, 0x01020304, 0xab, false },
		{ IF_MSG_GE_SET_U32, 7, 0xdeadbeef, true },
	};
	for (const auto &c : cases) {
		int from = f.ngot;
		mtx_lock(&Giant);
		int e = c.subtype == IF_MSG_GE_SET_BOOLEAN ? if_msg_ge_set_boolean(ifd, c.attribute, (uint8_t)c.value, peer)
		    : c.subtype == IF_MSG_GE_SET_BYTE      ? if_msg_ge_set_byte(ifd, c.attribute, (uint8_t)c.value, peer)
							   : if_msg_ge_set_u32(ifd, c.attribute, c.value, peer);
		mtx_unlock(&Giant);
		KT_ASSERT_EQ(e, 0);
		int k = wait_ifm(f, c.subtype, 0, dev, from);
		KT_ASSERT_TRUE(k >= 0);
		KT_EXPECT_EQ(f.got[k].length, 12);
		uint8_t want[12] = {};
		be32enc(want, dev);
		be32enc(want + 4, c.attribute);
		if (c.wide)
			be32enc(want + 8, c.value);
		else
			want[8] = (uint8_t)c.value;
		KT_EXPECT_EQ(memcmp(f.got[k].body, want, sizeof(want)), 0);
	}
	// A pass-through request goes out only as a boolean.
	struct if_msg_ge_pass_thru pt = { ifd, 121, IF_MSG_GE_SET_BOOLEAN, 0 };
	struct if_msg_ge_pass_thru other = { ifd, 122, IF_MSG_GE_SET_BYTE, 1 };
	int from = f.ngot;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_msg_send_ge_pass_thru(peer, &other), 0);
	KT_EXPECT_EQ(if_msg_send_ge_pass_thru(peer, &pt), 0);
	mtx_unlock(&Giant);
	int k = wait_ifm(f, IF_MSG_GE_SET_BOOLEAN, 0, dev, from);
	KT_ASSERT_TRUE(k >= 0);
	KT_EXPECT_EQ(f.got[k].w(1), 121u);
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_GE_SET_BYTE, dev, from), 0);
	// A device the forwarding side does not have is sent nothing.
	if_pfe_assume_present = 0;
	uint16_t flags = ifd->ifd_devflags;
	ifd->ifd_devflags = (uint16_t)(flags & ~0x1);
	from = f.ngot;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_msg_ge_set_u32(ifd, 9, 9, peer), 0);
	mtx_unlock(&Giant);
	ifd->ifd_devflags = flags;
	if_pfe_assume_present = 1;
	run(10);
	f.poll();
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_GE_SET_U32, dev, from), 0);
}

// Whether a PIC's message may go to a peer: by the peer class its
// attribute names, or by the device's port type without one.
KTEST(IfPfe, PicMessageCheckFollowsThePeerClassAttribute)
{
	fe f;
	struct pfe_peer_t *peer = online_engine(f);
	KT_ASSERT_TRUE(peer != nullptr);
	KT_EXPECT_EQ(if_pfe_check_ok_to_send_msg(nullptr, 0, 0, nullptr), 0);
	KT_EXPECT_EQ(if_pfe_check_ok_to_send_msg(nullptr, 9, 3, peer), 0);   // no such PIC
	mtx_lock(&Giant);
	struct pic *p = pic_find(0, 0);
	if (p == nullptr)
		p = pic_alloc(0, 0, sizeof(struct pic));
	mtx_unlock(&Giant);
	KT_ASSERT_TRUE(p != nullptr);
	uint32_t cls = peer->pfe_class;
	struct case_ {
		int attr;       // -1: none
		uint32_t peer_class;
		uint16_t porttype;
		int ok;
	} cases[] = {
		{ -1, PFE_PEER_CLASS_PFE, 3, 1 },
		{ -1, PFE_PEER_CLASS_PIC, 3, 0 },
		{ -1, PFE_PEER_CLASS_PIC, 88, 1 },
		{ -1, PFE_PEER_CLASS_PFE, 88, 0 },
		{ 0, PFE_PEER_CLASS_PFE, 88, 1 },
		{ 1, PFE_PEER_CLASS_PFE, 3, 0 },
		{ 2, PFE_PEER_CLASS_PIC, 3, 1 },
		{ 2, PFE_PEER_CLASS_PFE, 3, 0 },
		{ 7, PFE_PEER_CLASS_RE, 3, 1 },
	};
	struct ifd_t dev = {};
	const uint32_t pic = IF_PFE_PIC_ATTRIB_ID(0, 0);
	for (const case_ &c : cases) {
		mtx_lock(&Giant);
		while (attrib_pic_delete(pic, ATTRIB_PIC_PEER_CLASS) == 0) {
		}
		static uint8_t val[1];
		if (c.attr >= 0) {
			val[0] = (uint8_t)c.attr;
			attrib_pic_store(pic, ATTRIB_PIC_PEER_CLASS, 1, val);
		}
		dev.ifd_media.ifm_porttype = c.porttype;
		peer->pfe_class = c.peer_class;
		int ok = if_pfe_check_ok_to_send_msg(&dev, 0, 0, peer);
		mtx_unlock(&Giant);
		KT_EXPECT_EQ(ok, c.ok);
	}
	mtx_lock(&Giant);
	peer->pfe_class = cls;
	while (attrib_pic_delete(pic, ATTRIB_PIC_PEER_CLASS) == 0) {
	}
	mtx_unlock(&Giant);
}

// A peer that floods error replies does not flood the log: within one
// second only the first few are logged.
KTEST(IfPfe, ErrorRepliesAreLoggedAtALimitedRate)
{
	fe f;
	struct pfe_peer_t *p = online_engine(f);
	KT_ASSERT_TRUE(p != nullptr);
	int slot = peer_index(p);
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	for (int i = 0; i < 50; i++) {
		uint8_t msg[8 + 8] = {};
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
		h->type = IPC_MSG_TYPE_IFM;
		h->subtype = IF_MSG_IFD_CONFIG;
		h->length = 8;
		h->status = 8;
		mtx_lock(&Giant);
		KT_EXPECT_EQ(if_pfe_ifm_msg_handler(msg, slot), 0);
		mtx_unlock(&Giant);
	}
	static char got[16384];
	int n = msgbuf_peekbytes(msgbufp, got, sizeof(got) - 1, &seq);
	got[n > 0 ? n : 0] = '\0';
	int lines = 0;
	for (const char *at = strstr(got, "on IF command 11"); at != nullptr; at = strstr(at + 1, "on IF command 11"))
		lines++;
	KT_EXPECT_TRUE(lines >= 1);
	KT_EXPECT_TRUE(lines <= 10);
	kt_klog_close(fd);
}

// A pass-through request raised on an Ethernet port reaches the engine as
// an Ethernet set message with the port's update, byte for byte; the port
// keeps one value per attribute, and only so many attributes.
KTEST(IfPfe, PassThroughRequestsReachTheEngineAsEtherSetMessages)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	if (ifd_add_find(4, "et-0") != &ifd_add_if_pfe_cge)
		ifd_add_register(&ifd_add_if_pfe_cge);
	uint8_t sa[18] = { 18, 18, 0, 0, 0xff, 0xff, 0xff, 0xff, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x21 };
	struct ifd_attrs a = {};
	a.lladdr = sa;
	struct ifd_req req = {};
	strlcpy(req.name, "et-0/0/6", sizeof(req.name));
	req.namelen = 8;
	req.attrs = &a;
	struct if_req_ctx ctx = {};
	ctx.cred = kt_cred(0);
	ctx.scope_mask = 7;
	struct ifd_t *ifd = nullptr;
	mtx_lock(&Giant);
	if_req_enter(&ctx);
	int err = ifd_request(IFR_ADD, &req, &ifd);
	if_req_leave();
	mtx_unlock(&Giant);
	crfree(ctx.cred);
	KT_ASSERT_EQ(err, 0);
	uint16_t dev = ifd->ifd_index;
	KT_ASSERT_TRUE(wait_ifm(f, IF_MSG_IFD_MUP, 0, dev) >= 0 || wait_ifm(f, IF_MSG_IFD_MDOWN, 0, dev) >= 0);

	int from = f.ngot;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_msg_set_pass_thru(ifd, 121, 1, IF_MSG_GE_SET_BOOLEAN), 0);
	KT_EXPECT_EQ(if_msg_set_pass_thru(ifd, 122, 1, IF_MSG_GE_SET_BYTE), 0);   // kept, never sent
	mtx_unlock(&Giant);
	int k = wait_ifm(f, IF_MSG_GE_SET_BOOLEAN, 1, 121, from);
	KT_ASSERT_TRUE(k >= 0);
	uint8_t want[12] = {};
	be32enc(want, dev);
	be32enc(want + 4, 121);
	want[8] = 1;
	KT_EXPECT_EQ(f.got[k].length, 12);
	KT_EXPECT_EQ(memcmp(f.got[k].body, want, sizeof(want)), 0);
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_GE_SET_BYTE, dev, from), 0);

	// A new value of the attribute replaces the old one.
	from = f.ngot;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_msg_set_pass_thru(ifd, 121, 0, IF_MSG_GE_SET_BOOLEAN), 0);
	mtx_unlock(&Giant);
	k = wait_ifm(f, IF_MSG_GE_SET_BOOLEAN, 1, 121, from);
	KT_ASSERT_TRUE(k >= 0);
	KT_EXPECT_EQ(f.got[k].body[8], 0);
	KT_EXPECT_EQ(ifd->ifd_pfe->pass_thru_count, 2u);
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_GE_SET_BOOLEAN, dev, from), 1);

	// The port keeps a bounded number of attributes.
	mtx_lock(&Giant);
	for (uint32_t i = 2; i < IF_PFE_PASS_THRU_MAX; i++)
		KT_EXPECT_EQ(if_msg_set_pass_thru(ifd, 1000 + i, 1, IF_MSG_GE_SET_BYTE), 0);
	KT_EXPECT_EQ(if_msg_set_pass_thru(ifd, 5000, 1, IF_MSG_GE_SET_BOOLEAN), ENOSPC);
	KT_EXPECT_EQ(if_msg_set_pass_thru(ifd, 121, 1, IF_MSG_GE_SET_BOOLEAN), 0);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(if_msg_set_pass_thru(nullptr, 1, 1, IF_MSG_GE_SET_BOOLEAN), EINVAL);
}

namespace {

// A unit request's info items: a raw block (0x070000FF) and storm control.
struct unit_items {
	rts_msg_info_rec raw_item, st_item, esi_item;
	idl_ptr<rts_msg_info_rec> list[3];
	uint8_t raw[32];
	uint32_t n = 0;
	void add_raw(const uint8_t *tlvs, uint32_t len)
	{
		memset(&raw_item, 0, sizeof(raw_item));
		memcpy(raw, tlvs, len);
		raw_item.sel = 0x070000ff;
		raw_item.u.iftlv_generic.block.ptr.set(raw);
		raw_item.u.iftlv_generic.block.len = len;
		list[n++].set(&raw_item);
	}
	void add_st_ctl(uint32_t br, uint32_t unk, uint8_t flags)
	{
		memset(&st_item, 0, sizeof(st_item));
		st_item.sel = 217;
		st_item.u.ifl_st_ctl_struct = { br, unk, flags };
		list[n++].set(&st_item);
	}
	void add_esi_df(const uint8_t *esi, uint8_t mode, uint8_t role, uint32_t label)
	{
		memset(&esi_item, 0, sizeof(esi_item));
		esi_item.sel = IFLITEM_ESI_DF;
		memcpy(esi_item.u.if_ifl_esi_df_info.esi, esi, IF_ESI_LEN);
		esi_item.u.if_ifl_esi_df_info.mode = mode;
		esi_item.u.if_ifl_esi_df_info.df_role = role;
		esi_item.u.if_ifl_esi_df_info.sh_label = label;
		list[n++].set(&esi_item);
	}
	ifl_msg_rec *rec(uint8_t op, const char *dev, uint32_t unit)
	{
		ifl_msg_rec *r = ifmsgtest::ifl_rec(op, dev, unit);
		r->hdr.info.ptr.set(list);
		r->hdr.info.count = n;
		return r;
	}
};

// A raw unit TLV in the board's order.
uint32_t put_unit_tlv(uint8_t *p, uint16_t type, uint16_t len, uint8_t v)
{
	le16enc(p, type);
	le16enc(p + 2, len);
	for (uint32_t i = 4; i < len; i++)
		p[i] = v;
	return (len + 3u) & ~3u;
}

// An Ethernet port made through the routing socket, once the engine has
// heard of it: its device index, or 0.
uint16_t ge_port(struct socket *so, fe &f, const char *name)
{
	// A device add with its link-level address.
	ifdev_msg_rec *dr = ifmsgtest::ifd_rec(RTM_ADDGET, name);
	auto *sa = static_cast<uint8_t *>(ifmsgtest::mem(18));
	sa[0] = 18;
	sa[1] = 18;
	sa[8] = 6;
	sa[10] = 6;
	sa[12] = 0x02;
	auto *e = static_cast<sockaddr_idl_rec *>(ifmsgtest::mem(sizeof(sockaddr_idl_rec)));
	e->su.sel = IDL_NO_MEMBER;
	e->sa.set(sa);
	dr->lladdr1.ptr.set(e);
	dr->lladdr1.count = 1;
	ifmsgtest::msg reply;
	if (ifmsgtest::send(so, RTS_TYPE_IFD, dr) != 0 || !ifmsgtest::recv(so, &reply) || reply.type != RTS_TYPE_IFD)
		return 0;
	uint16_t dev = ((ifdev_msg_rec *)reply.member)->devidx;
	struct ifd_t *ifd = dev != 0 ? ifd_get_by_index(dev) : nullptr;
	if (ifd == nullptr || if_pfe_ge_softc_of(ifd) == nullptr || wait_ifm(f, IF_MSG_IFD_ADD, 4, dev) < 0)
		return 0;
	return dev;
}

} // namespace

KTEST(IfPfe, UnitConfigurationReachesTheEngineInOrder)
{
	KT_ASSERT_TRUE(listen());
	// The board's own Ethernet media, not the request tests' stand-ins.
	struct {
		struct socket *so;
		int del_unit(const char *dev, uint32_t unit)
		{
			return ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, dev, unit));
		}
	} r = { kt_rts_socket() };
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	uint16_t dev = ge_port(r.so, f, "ge-0/0/5");
	KT_ASSERT_NE(dev, 0);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	// The ingress overhead (-3) and storm control ride on the unit's add.
	unit_items items;
	uint8_t tlv[8];
	items.add_raw(tlv, put_unit_tlv(tlv, 345, 5, 0xfd));
	items.add_st_ctl(1000, 2000, 2);
	int from = f.ngot;
	KT_ASSERT_EQ(ifmsgtest::send(r.so, RTS_TYPE_IFL, items.rec(RTM_ADD, "ge-0/0/5", 0)), 0);
	struct ifl_t *ifl = nullptr;
	for (int t = 0; t < 100 && (ifl = ifl_find(ifd, 0)) == nullptr; t++)
		run(1);
	KT_ASSERT_TRUE(ifl != nullptr && ifl->ifl_pfe != nullptr);
	KT_EXPECT_EQ(ifl->ifl_pfe->in_overhead, -3);
	uint32_t unit = ifl->ifl_index;

	int add = wait_ifm(f, IF_MSG_IFL_ADD, 2, unit, from);
	KT_ASSERT_TRUE(add >= 0);
	const auto &a = f.got[add];
	KT_EXPECT_EQ(a.length, IF_MSG_IFL_ADD_LEN);
	KT_EXPECT_EQ(a.w(1), (uint32_t)dev);
	KT_EXPECT_EQ(a.w(3), 0u);
	KT_EXPECT_EQ(a.w(7), 0xffffu);                 // no VLAN
	KT_EXPECT_EQ(be32dec(a.body + 44), ifl->ifl_flags);
	KT_EXPECT_EQ(be16dec(a.body + 48), 0xffff);    // no tunnel table

	// Then the encapsulation, the flags and the storm control levels.
	int enc = wait_ifm(f, IF_MSG_IFL_CONFIG_ENCAP, 0, unit, add);
	KT_ASSERT_TRUE(enc > add);
	uint8_t want_enc[12] = {};
	be32enc(want_enc, unit);
	want_enc[10] = ifl->ifl_linktype;
	want_enc[11] = 14;
	KT_EXPECT_EQ(f.got[enc].length, 12);
	KT_EXPECT_EQ(memcmp(f.got[enc].body, want_enc, sizeof(want_enc)), 0);
	int fl = wait_ifm(f, IF_MSG_IFL_CONFIG_FLAGS, 2, unit, enc);
	KT_ASSERT_TRUE(fl > enc);
	KT_EXPECT_EQ(f.got[fl].length, 16);
	KT_EXPECT_EQ(be64dec(f.got[fl].body), (uint64_t)ifl->ifl_flags);
	int st = wait_ifm(f, IF_MSG_IFL_HW_TOKEN, 0, unit, fl);
	KT_ASSERT_TRUE(st > fl);
	uint8_t want_st[36] = {};
	be32enc(want_st, unit);
	be32enc(want_st + 8, 1000);
	be32enc(want_st + 12, 2000);
	be32enc(want_st + 16, 255);
	be16enc(want_st + 20, 0xffff);
	want_st[22] = 2;
	KT_EXPECT_EQ(f.got[st].length, 36);
	KT_EXPECT_EQ(memcmp(f.got[st].body, want_st, sizeof(want_st)), 0);

	// A change the walk refuses takes nothing of its TLVs.
	unit_items bad;
	uint8_t btlv[16];
	uint32_t o = put_unit_tlv(btlv, 999, 4, 0);
	o += put_unit_tlv(btlv + o, 346, 5, 0x01);
	bad.add_raw(btlv, o);
	(void)ifmsgtest::send(r.so, RTS_TYPE_IFL, bad.rec(RTM_CHANGE, "ge-0/0/5", 0));
	run(20);
	f.poll();
	KT_EXPECT_EQ(ifl->ifl_pfe->in_overhead, -3);
	KT_EXPECT_EQ(ifl->ifl_pfe->eg_overhead, 0);

	// A refused add leaves no unit and no record behind.
	KT_ASSERT_EQ(r.del_unit("ge-0/0/5", 0), 0);
	for (int t = 0; t < 100 && ifl_find(ifd, 0) != nullptr; t++)
		run(1);
	KT_EXPECT_TRUE(ifl_find(ifd, 0) == nullptr);
	run(20);
	from = f.ngot;
	uint64_t devbuf = malloc_type_inuse(M_DEVBUF);
	(void)ifmsgtest::send(r.so, RTS_TYPE_IFL, bad.rec(RTM_ADD, "ge-0/0/5", 0));
	run(20);
	f.poll();
	KT_EXPECT_TRUE(ifl_find(ifd, 0) == nullptr);
	int adds = 0;
	for (int k = from; k < f.ngot; k++)
		adds += f.got[k].type == IPC_MSG_TYPE_IFM && f.got[k].subtype == IF_MSG_IFL_ADD;
	KT_EXPECT_EQ(adds, 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), devbuf);
}

// Unit 0 of a new port, once the engine has heard of it; null otherwise.
struct ifl_t *engine_unit(struct socket *so, fe &f, const char *port)
{
	uint16_t dev = ge_port(so, f, port);
	unit_items none;
	if (dev == 0 || ifmsgtest::send(so, RTS_TYPE_IFL, none.rec(RTM_ADD, port, 0)) != 0)
		return nullptr;
	struct ifl_t *ifl = nullptr;
	for (int t = 0; t < 100 && (ifl = ifl_find(ifd_get_by_index(dev), 0)) == nullptr; t++)
		run(1);
	return ifl != nullptr && wait_ifm(f, IF_MSG_IFL_ADD, 2, ifl->ifl_index) >= 0 ? ifl : nullptr;
}

// A unit's Ethernet segment reaches the engine with the unit's updates on
// the products that have segments: the identifier, mode, role and label of
// its stored designated-forwarder TLV, in network order; elsewhere, and for
// a unit without one, nothing is sent.
KTEST(IfPfe, UnitEthernetSegmentReachesTheEngine)
{
	KT_ASSERT_TRUE(listen());
	struct socket *so = kt_rts_socket();
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	struct ifl_t *ifl = engine_unit(so, f, "ge-0/0/6");
	KT_ASSERT_TRUE(ifl != nullptr);
	const uint32_t unit = ifl->ifl_index;
	struct pfe_peer_t *peer = peer_of(FPC, 0);
	KT_ASSERT_TRUE(peer != nullptr);
	KT_EXPECT_EQ(if_msg_ifl_send_esi_info_to_peer(ifl, peer), ENOENT);
	KT_EXPECT_EQ(if_msg_ifl_send_esi_info_to_peer(nullptr, peer), EINVAL);
	KT_EXPECT_EQ(if_msg_ifl_send_esi_info_to_peer(ifl, nullptr), EINVAL);

	// A daemon's change with the segment (identifier 00:11:..:99,
	// all-active, forwarder, label 0x12345) and an overhead, which marks
	// the unit changed.
	uint8_t esi[IF_ESI_LEN];
	for (uint32_t i = 0; i < IF_ESI_LEN; i++)
		esi[i] = (uint8_t)(0x11 * i);
	unit_items items;
	uint8_t tlv[8];
	items.add_raw(tlv, put_unit_tlv(tlv, 345, 5, 0xfd));
	items.add_esi_df(esi, 2, 1, 0x12345);
	uint8_t want[IF_MSG_ESI_LEN];
	be32enc(want, unit);
	memcpy(want + 4, esi, IF_ESI_LEN);
	want[14] = 2;
	want[15] = 1;
	be32enc(want + 16, 0x12345);

	const uint32_t product = qzv_product_type;
	struct {
		uint32_t product;
		int sent;
	} cases[] = { { 152, 1 }, { product, 0 } };
	bool first = true;
	for (const auto &c : cases) {
		qzv_product_type = c.product;
		int from = f.ngot;
		if (first)
			KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFL, items.rec(RTM_CHANGE, "ge-0/0/6", 0)), 0);
		else
			ifl_change(ifl, 0x10);
		first = false;
		int fl = wait_ifm(f, IF_MSG_IFL_CONFIG_FLAGS, 2, unit, from);
		int esi = wait_ifm(f, IF_MSG_IFL_ESI_INFO, 0, unit, from, c.sent ? 200 : 20);
		qzv_product_type = product;
		KT_EXPECT_TRUE(fl >= 0);
		KT_EXPECT_EQ(count_ifm(f, IF_MSG_IFL_ESI_INFO, unit, from), c.sent);
		if (c.sent) {
			KT_ASSERT_TRUE(esi > fl);
			KT_EXPECT_EQ(f.got[esi].length, IF_MSG_ESI_LEN);
			KT_EXPECT_EQ(memcmp(f.got[esi].body, want, sizeof(want)), 0);
		}
	}
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "ge-0/0/6", 0)), 0);
}

// While the system asks for it, the engines are told how to account a
// unit's statistics with its add and changes: its ingress and egress
// account overhead (247) and its forwarding-class accounting settings
// (258, kind 2); a device's settings go with its changes (258, kind 1).
// Without the words nothing of this is sent.
KTEST(IfPfe, StatisticsAccountingFollowsTheSystemState)
{
	KT_ASSERT_TRUE(listen());
	struct socket *so = kt_rts_socket();
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	const uint32_t overhead = qzv_kernel_caps[QZV_CAP_STATS_OVERHEAD], fc = qzv_kernel_caps[QZV_CAP_FLOW_CTL_STATS];
	qzv_kernel_caps[QZV_CAP_STATS_OVERHEAD] = 1;
	qzv_kernel_caps[QZV_CAP_FLOW_CTL_STATS] = 1;
	uint16_t dev = ge_port(so, f, "ge-0/0/8");
	KT_ASSERT_NE(dev, 0);
	unit_items items;
	uint8_t tlv[32];
	uint32_t o = put_unit_tlv(tlv, 345, 5, 0xfd);
	o += put_unit_tlv(tlv + o, 346, 5, 0x02);
	o += put_unit_tlv(tlv + o, 371, 9, 0x03);
	items.add_raw(tlv, o);
	int from = f.ngot;
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFL, items.rec(RTM_ADD, "ge-0/0/8", 0)), 0);
	struct ifl_t *ifl = nullptr;
	for (int t = 0; t < 100 && (ifl = ifl_find(ifd_get_by_index(dev), 0)) == nullptr; t++)
		run(1);
	KT_ASSERT_TRUE(ifl != nullptr);
	const uint32_t unit = ifl->ifl_index;
	int ov = wait_ifm(f, IF_MSG_IFL_ACCT_OVERHEAD, 0, unit, from);
	int fa = wait_ifm(f, IF_MSG_FC_STATS_ACCT, 0, unit, from);
	KT_ASSERT_TRUE(ov >= 0 && fa >= 0);
	uint8_t want_ov[8] = {};
	be32enc(want_ov, unit);
	want_ov[4] = 0xfd;
	want_ov[5] = 0x02;
	KT_EXPECT_EQ(f.got[ov].length, 8);
	KT_EXPECT_EQ(memcmp(f.got[ov].body, want_ov, sizeof(want_ov)), 0);
	uint8_t want_fa[12] = {};
	be32enc(want_fa, unit);
	want_fa[6] = 2;
	memset(want_fa + 7, 0x03, 5);
	KT_EXPECT_EQ(f.got[fa].length, 12);
	KT_EXPECT_EQ(memcmp(f.got[fa].body, want_fa, sizeof(want_fa)), 0);

	// The device's settings (none configured: zero) with a change of it.
	from = f.ngot;
	ifd_change(ifd_get_by_index(dev), 0x1);
	int dfa = -1;
	for (int t = 0; t < 200 && dfa < 0; t++) {
		f.poll();
		for (int k = from; k < f.ngot && dfa < 0; k++)
			if (f.got[k].type == IPC_MSG_TYPE_IFM && f.got[k].subtype == IF_MSG_FC_STATS_ACCT &&
			    f.got[k].length == 12 && be16dec(f.got[k].body + 4) == dev)
				dfa = k;
		if (dfa < 0)
			run(1);
	}
	KT_ASSERT_TRUE(dfa >= 0);
	KT_EXPECT_EQ(f.got[dfa].w(0), 0u);
	KT_EXPECT_EQ(f.got[dfa].body[6], 1);

	// Without the words a change of the unit says nothing of accounting.
	qzv_kernel_caps[QZV_CAP_STATS_OVERHEAD] = 0;
	qzv_kernel_caps[QZV_CAP_FLOW_CTL_STATS] = 0;
	from = f.ngot;
	ifl_change(ifl, 0x10);
	KT_EXPECT_TRUE(wait_ifm(f, IF_MSG_IFL_CONFIG_FLAGS, 2, unit, from) >= 0);
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_IFL_ACCT_OVERHEAD, unit, from), 0);
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_FC_STATS_ACCT, unit, from), 0);
	qzv_kernel_caps[QZV_CAP_STATS_OVERHEAD] = overhead;
	qzv_kernel_caps[QZV_CAP_FLOW_CTL_STATS] = fc;
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "ge-0/0/8", 0)), 0);
}

// A VPLS family's Ethernet segment and local-bias list follow its add and
// each change on the products that have segments, in that order: the
// segment of the family's items (zero without one), then, when it has
// one, the list (count and 64 endpoint slots); elsewhere nothing.
KTEST(IfPfe, VplsFamilySegmentAndLocalBiasFollowTheFamily)
{
	KT_ASSERT_TRUE(listen());
	struct socket *so = kt_rts_socket();
	fe f;
	KT_ASSERT_TRUE(bring_up(f, 0));
	struct ifl_t *ifl = engine_unit(so, f, "ge-0/0/7");
	KT_ASSERT_TRUE(ifl != nullptr);
	const uint32_t unit = ifl->ifl_index;
	struct pfe_peer_t *peer = peer_of(FPC, 0);
	KT_ASSERT_TRUE(peer != nullptr);
	KT_EXPECT_EQ(if_msg_iff_send_esi_info_to_peer(nullptr, peer), EINVAL);
	KT_EXPECT_EQ(if_msg_iff_send_esi_local_bias_to_peer(nullptr, peer), EINVAL);

	const uint32_t product = qzv_product_type;
	qzv_product_type = 152;
	int from = f.ngot;
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, unit, 50)), 0);
	int add = wait_ifm(f, IF_MSG_IFL_FAMILY_ADD, 9, unit, from);
	int seg = wait_ifm(f, IF_MSG_IFF_ESI_INFO, 0, unit, from);
	qzv_product_type = product;
	KT_ASSERT_TRUE(add >= 0 && seg > add);
	KT_EXPECT_EQ(f.got[seg].length, IF_MSG_ESI_LEN);
	uint8_t want[IF_MSG_ESI_LEN] = {};
	be32enc(want, unit);
	KT_EXPECT_EQ(memcmp(f.got[seg].body, want, sizeof(want)), 0);   // no segment yet: zeros
	KT_EXPECT_EQ(count_ifm(f, IF_MSG_IFF_ESI_LOCAL_BIAS, unit, from), 0);

	// the daemon's segment (all-active, not forwarder, label 0x4567) and
	// three endpoints
	struct iff_t *iff = iff_find(ifl, 50);
	KT_ASSERT_TRUE(iff != nullptr);
	ifftlv_viff_esi_info_rec esi = {};
	for (uint32_t i = 0; i < IF_ESI_LEN; i++)
		esi.esi_value[i] = (uint8_t)(0x10 + i);
	esi.mode = 2;
	esi.sh_label = 0x4567;
	auto *ends = static_cast<uint32_rec_rec *>(malloc(3 * sizeof(uint32_rec_rec), M_TEMP, M_WAITOK));
	KT_ASSERT_TRUE(ends != nullptr);
	for (uint32_t i = 0; i < 3; i++)
		ends[i].value = 700 + i;
	ifftlv_viff_esi_local_bias_rec lb = {};
	lb.rvtep_ifls.ptr.set(ends);
	lb.rvtep_ifls.count = 3;
	const struct if_info_item items[] = { { 386, &esi, 4, (uint32_t)sizeof(esi) },
		{ 407, &lb, 4, (uint32_t)sizeof(lb) } };
	int changed = 0;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(vpls_set_iff_tlv_info(iff, items, 2, &changed), 0);
	mtx_unlock(&Giant);
	free(ends, M_TEMP);
	KT_EXPECT_EQ(changed, 1);
	memcpy(want + 4, esi.esi_value, IF_ESI_LEN);
	want[14] = 2;
	be32enc(want + 16, 0x4567);
	uint8_t bias[IF_MSG_ESI_BIAS_LEN] = {};
	be32enc(bias, unit);
	be32enc(bias + 4, 3);
	for (uint32_t i = 0; i < 3; i++)
		be32enc(bias + 8 + 4 * i, 700 + i);

	struct {
		uint32_t product;
		int sent;
	} cases[] = { { 152, 1 }, { product, 0 } };
	for (const auto &c : cases) {
		qzv_product_type = c.product;
		from = f.ngot;
		iff_change(iff);
		int chg = wait_ifm(f, IF_MSG_IFL_FAMILY_CHANGE, 9, unit, from);
		int s2 = wait_ifm(f, IF_MSG_IFF_ESI_INFO, 0, unit, from, c.sent ? 200 : 20);
		int lb2 = wait_ifm(f, IF_MSG_IFF_ESI_LOCAL_BIAS, 0, unit, from, c.sent ? 200 : 20);
		qzv_product_type = product;
		KT_EXPECT_TRUE(chg >= 0);
		KT_EXPECT_EQ(count_ifm(f, IF_MSG_IFF_ESI_INFO, unit, from), c.sent);
		KT_EXPECT_EQ(count_ifm(f, IF_MSG_IFF_ESI_LOCAL_BIAS, unit, from), c.sent);
		if (!c.sent)
			continue;
		KT_ASSERT_TRUE(s2 > chg && lb2 > s2);
		KT_EXPECT_EQ(memcmp(f.got[s2].body, want, sizeof(want)), 0);
		KT_EXPECT_EQ(f.got[lb2].length, IF_MSG_ESI_BIAS_LEN);
		KT_EXPECT_EQ(memcmp(f.got[lb2].body, bias, sizeof(f.got[lb2].body)), 0);   // what the engine keeps of it
	}
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, unit, 50)), 0);
	run(5);
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "ge-0/0/7", 0)), 0);
}

namespace {

struct svcs_calls {
	int data_up, data_down, health, ha;
	uint32_t health_status;
} svcs;

const struct if_pfe_svcs_drv_apis svcs_test_apis = {
	[](struct ifl_t *, int up) { (up ? svcs.data_up : svcs.data_down)++; },
	[](struct ifd_t *, const uint8_t *body) {
		svcs.health++;
		svcs.health_status = be32dec(body + 4);
	},
	[](struct ifd_t *, const uint8_t *) { svcs.ha++; },
	nullptr,
	nullptr,
};

// One IF Management report straight to the dispatcher: its result.
int report(int slot, uint16_t subtype, uint32_t index, uint32_t word1, uint16_t length = 8)
{
	uint8_t msg[8 + 8] = {};
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = IPC_MSG_TYPE_IFM;
	h->subtype = subtype;
	h->length = length;
	h->flags = 0xA1;
	be32enc(msg + 8, index);
	be32enc(msg + 12, word1);
	mtx_lock(&Giant);
	int got = if_pfe_ifm_msg_handler(msg, slot);
	mtx_unlock(&Giant);
	return got;
}

} // namespace

// Data units down and up, health and HA switches of a services device
// reach the services driver of a platform that has one; the state bit
// follows the data reports; other devices' health and HA reports change
// nothing; another slot's engine is refused; a platform whose services
// driver is missing logs it and goes on.
KTEST(IfPfe, ServicesReportsReachTheServicesDriver)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe owner, other;
	KT_ASSERT_TRUE(bring_up(owner, 0));
	KT_ASSERT_TRUE(bring_up(other, 1));
	uint16_t dev = r.add_dev("ge-0/0/3");
	KT_ASSERT_NE(dev, 0);
	KT_ASSERT_NE(r.add_unit("ge-0/0/3", 0), 0u);
	KT_ASSERT_NE(r.add_unit("ge-0/0/3", 1), 0u);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	KT_ASSERT_TRUE(ifd != nullptr && wpf != nullptr && wpf->funcs != nullptr);
	int slot = peer_index(peer_of(FPC, 0)), other_slot = peer_index(peer_of(FPC, 1));
	uint8_t flags = wpf->funcs->flags;
	mtx_lock(&Giant);
	wpf->funcs->flags |= 0x2;   // a services platform
	mtx_unlock(&Giant);
	(void)if_pfe_drv_svcs_set_apis(&svcs_test_apis);
	bzero(&svcs, sizeof(svcs));

	KT_EXPECT_EQ(report(other_slot, IF_MSG_IFD_DATA_IFLS_DOWN, dev, 0), 0);
	KT_EXPECT_EQ(ifd->ifd_flags & 0x20000, 0u);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_DATA_IFLS_DOWN, dev, 0), 0);
	KT_EXPECT_NE(ifd->ifd_flags & 0x20000, 0u);
	KT_EXPECT_EQ(svcs.data_down, 2);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_DATA_IFLS_UP, dev, 0), 0);
	KT_EXPECT_EQ(ifd->ifd_flags & 0x20000, 0u);
	KT_EXPECT_EQ(svcs.data_up, 2);

	// An Ethernet device has no health or HA of its own.
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_HEALTH_STATUS, dev, 1), 0);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_HA_STATUS, dev, 1), 0);
	KT_EXPECT_EQ(svcs.health + svcs.ha, 0);
	uint8_t type = ifd->ifd_media.ifm_type;
	mtx_lock(&Giant);
	ifd->ifd_media.ifm_type = 102;
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_HEALTH_STATUS, dev, 1), 0);
	KT_EXPECT_EQ(svcs.health, 1);
	KT_EXPECT_EQ(svcs.health_status, 1u);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_HA_STATUS, dev, 0), 0);
	KT_EXPECT_EQ(svcs.ha, 1);
	KT_EXPECT_EQ(report(other_slot, IF_MSG_IFD_HA_STATUS, dev, 0), 0);
	KT_EXPECT_EQ(svcs.ha, 1);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_HEALTH_STATUS, dev, 1, 4), EINVAL);
	KT_EXPECT_EQ(svcs.health, 1);

	// The platform says it has services cards but no driver came.
	(void)if_pfe_drv_svcs_set_apis(nullptr);
	int klog = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_DATA_IFLS_DOWN, dev, 0), 0);
	KT_EXPECT_NE(ifd->ifd_flags & 0x20000, 0u);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_HA_STATUS, dev, 0), 0);
	static char got[2048];
	int n = msgbuf_peekbytes(msgbufp, got, sizeof(got) - 1, &seq);
	got[n > 0 ? n : 0] = '\0';
	KT_EXPECT_TRUE(strstr(got, "if_msg_ifd_ha_status_handler Failed to services driver apis") != nullptr);
	if (klog >= 0)
		kt_klog_close(klog);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_DATA_IFLS_UP, dev, 0), 0);
	// The channel acknowledgement is registered by no block of this kernel.
	KT_EXPECT_EQ(report(slot, IF_MSG_PPPOE_CHANNEL_READY_ACK, dev, 0), 0);
	mtx_lock(&Giant);
	ifd->ifd_media.ifm_type = type;
	wpf->funcs->flags = flags;
	mtx_unlock(&Giant);
}

namespace {
int status_calls, mfr_status_calls;
const struct if_pfe_driver status_driver = { nullptr, nullptr, nullptr, [](struct ifd_t *) { status_calls++; },
	[](struct ifd_t *) { mfr_status_calls++; } };
} // namespace

// A health report of a device of type 64 or 73 reaches its media driver's
// own status hook, the MFR one for an MFR link; other types' reports and
// another slot's engine reach neither.
KTEST(IfPfe, HealthOfDeviceTypes64And73ReachesTheMediaDriver)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe owner, other;
	KT_ASSERT_TRUE(bring_up(owner, 0));
	KT_ASSERT_TRUE(bring_up(other, 1));
	uint16_t dev = r.add_dev("ge-0/0/3");
	KT_ASSERT_NE(dev, 0);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	KT_ASSERT_TRUE(ifd != nullptr);
	int slot = peer_index(peer_of(FPC, 0)), other_slot = peer_index(peer_of(FPC, 1));
	// The device's forwarding-engine record, as its media driver keeps it.
	struct ifd_pfe *const kept = ifd->ifd_pfe;
	auto *rec = static_cast<struct ifd_pfe *>(malloc(sizeof(struct ifd_pfe), M_TEMP, M_WAITOK | M_ZERO));
	mtx_lock(&Giant);
	if (kept != nullptr)
		*rec = *kept;
	ifd->ifd_pfe = rec;
	mtx_unlock(&Giant);
	const struct if_pfe_driver *drv = rec->driver;
	const struct ifmedia_t media = ifd->ifd_media;
	struct row {
		uint8_t type, link;
		int slot;
		int status, mfr_status;
	};
	const row rows[] = {
		{ 64, 1, slot, 1, 0 }, { 73, 1, slot, 1, 0 }, { 64, 39, slot, 0, 1 }, { 73, 39, slot, 0, 1 },
		{ 65, 1, slot, 0, 0 }, { 3, 39, slot, 0, 0 }, { 64, 1, other_slot, 0, 0 },
	};
	for (const row &c : rows) {
		mtx_lock(&Giant);
		ifd->ifd_pfe->driver = &status_driver;
		ifd->ifd_media.ifm_type = c.type;
		ifd->ifd_media.ifm_link = c.link;
		mtx_unlock(&Giant);
		status_calls = mfr_status_calls = 0;
		KT_EXPECT_EQ(report(c.slot, IF_MSG_IFD_HEALTH_STATUS, dev, 1), 0);
		KT_EXPECT_EQ(status_calls, c.status);
		KT_EXPECT_EQ(mfr_status_calls, c.mfr_status);
	}
	// A driver without the hooks: nothing to call.
	mtx_lock(&Giant);
	ifd->ifd_pfe->driver = drv;
	ifd->ifd_media.ifm_type = 64;
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_HEALTH_STATUS, dev, 1), 0);
	mtx_lock(&Giant);
	ifd->ifd_media = media;
	ifd->ifd_pfe = kept;
	mtx_unlock(&Giant);
	free(rec, M_TEMP);
}

// A controller's link reports move its channels: down takes them down,
// a channel's own up report waits while the controller is hard down, the
// controller's up raises them; a bulk report does the same.
KTEST(IfPfe, ControllerReportsMoveItsChannels)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe owner;
	KT_ASSERT_TRUE(bring_up(owner, 0));
	int slot = peer_index(peer_of(FPC, 0));
	auto attach = [](const char *name, struct ifd_t *parent, uint8_t link) {
		struct ifd_t *d = iftest::new_ifd(name);
		d->ifd_parent = parent;
		d->ifd_level = parent != nullptr ? (uint8_t)(parent->ifd_level + 1) : 0;
		d->ifd_media.ifm_link = link;
		mtx_lock(&Giant);
		int error = ifd_attach(d);
		mtx_unlock(&Giant);
		return error == 0 ? d : nullptr;
	};
	struct ifd_t *ctl = attach("ct-0/0/0", nullptr, 38);
	KT_ASSERT_TRUE(ctl != nullptr);
	struct ifd_t *ch = attach("ct-0/0/0:1", ctl, 0);
	KT_ASSERT_TRUE(ch != nullptr);
	auto down = [](const struct ifd_t *d) { return (d->ifd_flags & 0x1) != 0 && (d->ifd_devflags & 0x8) != 0; };
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_MUP, ctl->ifd_index, 0), 0);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_MUP, ch->ifd_index, 0), 0);
	KT_ASSERT_TRUE(!down(ctl) && !down(ch));

	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_MDOWN, ctl->ifd_index, 0), 0);
	KT_EXPECT_TRUE(down(ctl));
	KT_EXPECT_TRUE(down(ch));
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_MUP, ch->ifd_index, 0), 0);
	KT_EXPECT_TRUE(down(ch));   // its controller is still hard down
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_MUP, ctl->ifd_index, 0), 0);
	KT_EXPECT_FALSE(down(ch));

	// The channel's own down outlives the controller's flap.
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_MDOWN, ch->ifd_index, 0), 0);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_MDOWN, ctl->ifd_index, 0), 0);
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_MUP, ctl->ifd_index, 0), 0);
	KT_EXPECT_TRUE(down(ch));
	KT_EXPECT_EQ(report(slot, IF_MSG_IFD_MUP, ch->ifd_index, 0), 0);
	KT_EXPECT_FALSE(down(ch));

	// In bulk: the controller down, then up with the channel's own up in
	// the same report before it (held) and so raised by the controller.
	uint8_t body[4 + 2 * 20] = {};
	auto entry = [&](int i, uint32_t index, uint32_t flags) {
		be32enc(body + 4 + 20 * i, index);
		be32enc(body + 8 + 20 * i, flags);
	};
	auto wait_until = [](auto cond) {
		for (int i = 0; i < 1000 && !cond(); i++)
			run(5);
		return cond();
	};
	be32enc(body, 1);
	entry(0, ctl->ifd_index, 2);
	KT_ASSERT_EQ(send_ifm(owner, 90, body, 4 + 20), 0);
	KT_EXPECT_TRUE(wait_until([&] { return down(ctl) && down(ch); }));
	be32enc(body, 2);
	entry(0, ch->ifd_index, 1);
	entry(1, ctl->ifd_index, 1);
	KT_ASSERT_EQ(send_ifm(owner, 90, body, sizeof(body)), 0);
	KT_EXPECT_TRUE(wait_until([&] { return !down(ctl) && !down(ch); }));
}

// A bulk up report of an MFR link device clears its hard down through the
// bundle link; an MFR bundle device keeps its hard down (only its link
// down goes).
KTEST(IfPfe, BulkUpOfMfrDevices)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe owner;
	KT_ASSERT_TRUE(bring_up(owner, 0));
	uint16_t a = r.add_dev("ge-0/0/1"), b = r.add_dev("ge-0/0/2");
	KT_ASSERT_TRUE(a != 0 && b != 0);
	struct ifd_t *link = ifd_get_by_index(a), *bundle = ifd_get_by_index(b);
	mtx_lock(&Giant);
	struct ifd_t *both[] = { link, bundle };
	for (struct ifd_t *d : both) {
		d->ifd_media.ifm_link = 39;
		d->ifd_flags |= 0x3;
		d->ifd_devflags |= 0x8;
	}
	bundle->ifd_media.ifm_type = 108;
	mtx_unlock(&Giant);
	uint8_t body[4 + 2 * 20] = {};
	be32enc(body, 2);
	be32enc(body + 4, a);
	be32enc(body + 8, 1);
	be32enc(body + 24, b);
	be32enc(body + 28, 1);
	KT_ASSERT_EQ(send_ifm(owner, 90, body, sizeof(body)), 0);
	for (int i = 0; i < 1000 && (link->ifd_flags & 0x3) != 0; i++)
		run(5);
	KT_EXPECT_EQ(link->ifd_flags & 0x3, 0u);
	KT_EXPECT_EQ(link->ifd_devflags & 0x8, 0);
	KT_EXPECT_EQ(bundle->ifd_flags & 0x3, 0x1u);
	KT_EXPECT_EQ(bundle->ifd_devflags & 0x8, 0);
}

// A negotiated speed becomes the device's speed; an unknown device's entry
// is skipped, and another slot's engine changes nothing.
KTEST(IfPfe, NegotiatedSpeedIsTheDevicesSpeed)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe owner, other;
	KT_ASSERT_TRUE(bring_up(owner, 0));
	KT_ASSERT_TRUE(bring_up(other, 1));
	uint16_t dev = r.add_dev("ge-0/0/4");
	KT_ASSERT_NE(dev, 0);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	KT_ASSERT_TRUE(ifd != nullptr);
	uint32_t unit = r.add_unit("ge-0/0/4", 0);
	KT_ASSERT_NE(unit, 0u);
	struct ifl_t *ifl = ifl_get_by_index(unit);
	KT_ASSERT_TRUE(ifl != nullptr);
	uint64_t was = ifd->ifd_media.ifm_speed;
	uint8_t msg[8 + 8 + 2 * 16] = {};
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = IPC_MSG_TYPE_IFM;
	h->subtype = IF_MSG_IFD_BULK_NEGO_MEDIA;
	h->length = sizeof(msg) - 8;
	be32enc(msg + 8, 2);
	be32enc(msg + 16, 0xfff1);
	be64enc(msg + 24, 1);
	be32enc(msg + 32, dev);
	be64enc(msg + 40, 2500000000ull);
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_pfe_ifm_msg_handler(msg, peer_index(peer_of(FPC, 1))), 0);
	KT_EXPECT_EQ(ifd->ifd_media.ifm_speed, was);
	KT_EXPECT_EQ(if_pfe_ifm_msg_handler(msg, peer_index(peer_of(FPC, 0))), 0);
	KT_EXPECT_EQ(ifd->ifd_media.ifm_speed, 2500000000ull);
	// The device's units take the speed as their bandwidth; a speed of 0
	// clears it.
	KT_EXPECT_EQ(ifl->ifl_bandwidth, 2500000000ull);
	be64enc(msg + 40, 0);
	KT_EXPECT_EQ(if_pfe_ifm_msg_handler(msg, peer_index(peer_of(FPC, 0))), 0);
	KT_EXPECT_EQ(ifl->ifl_bandwidth, 0ull);
	ifd->ifd_media.ifm_speed = was;
	mtx_unlock(&Giant);
}

namespace {

// What the unit slot was handed with a delete: the record's card slot and
// encapsulation.
struct unit_delete_seen {
	bool seen;
	uint16_t pic_slot;
	uint8_t encaps;
} unit_deleted;
peer_update_slot_t unit_slot_before;

int recording_unit_slot(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *r = static_cast<struct rts_ifl_ifstate *>(object);
	if (op == 3 && r != nullptr && r->del != nullptr) {
		unit_deleted.seen = true;
		unit_deleted.pic_slot = r->del->pic_slot;
		unit_deleted.encaps = r->del->encaps;
	}
	return unit_slot_before(peer, op, ident, object);
}

} // namespace

// A unit's delete keeps the card slot its add was keyed by (a card peer's
// remove goes to the same card) and its encapsulation (an Ethernet service
// unit's filters go before it).
KTEST(IfPfe, AUnitsDeleteKeepsItsCardSlotAndEncapsulation)
{
	KT_ASSERT_TRUE(listen());
	rig r;
	fe f;
	uint16_t dev = engine_with_device(f, r, "ge-0/2/3");
	KT_ASSERT_NE(dev, 0);
	uint32_t unit = r.add_unit("ge-0/2/3", 0);
	KT_ASSERT_NE(unit, 0u);
	KT_ASSERT_TRUE(wait_ifm(f, IF_MSG_IFL_ADD, 2, unit) >= 0);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	struct ifl_t *ifl = ifl_get_by_index(unit);
	KT_ASSERT_TRUE(ifd != nullptr && ifl != nullptr);
	static struct pic card;
	bzero(&card, sizeof(card));
	card.pic_num = 2;
	mtx_lock(&Giant);
	struct pic *was = ifd->ifd_pic;
	ifd->ifd_pic = &card;
	ifl->ifl_encaps = 15;
	unit_slot_before = pfe_peer_update_vector[1];
	pfe_peer_update_vector[1] = recording_unit_slot;
	mtx_unlock(&Giant);
	unit_deleted = {};
	KT_EXPECT_EQ(r.del_unit("ge-0/2/3", 0), 0);
	KT_EXPECT_TRUE(wait_ifm(f, IF_MSG_IFL_REMOVE, 0, unit) >= 0);
	mtx_lock(&Giant);
	pfe_peer_update_vector[1] = unit_slot_before;
	ifd->ifd_pic = was;
	mtx_unlock(&Giant);
	KT_EXPECT_TRUE(unit_deleted.seen);
	KT_EXPECT_EQ(unit_deleted.pic_slot, 2);
	KT_EXPECT_EQ(unit_deleted.encaps, 15);
	KT_EXPECT_EQ(r.del_dev("ge-0/2/3"), 0);
}
