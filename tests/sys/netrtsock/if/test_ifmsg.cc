// Interface messages through the routing socket: device and unit
// requests with their replies, notifications to subscribers, the ifstate
// records a client reads (in dependency order, with indexes held until the
// delete is read), and the refusal of malformed requests.
#include "schema/info.h"
#include "schema/opaque.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/sysctl.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet/in_var.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "sys/netrtsock/rtsock_services.h"
#include "schema/ifvc.h"
#include "schema/ifvp.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

#include <initializer_list>

using namespace ifmsgtest;

namespace {

// Adds device name with add-and-get and returns its index (0 on failure).
uint16_t add_dev(struct socket *so, const char *name)
{
	if (send(so, RTS_TYPE_IFD, ifd_rec(RTM_ADDGET, name)) != 0)
		return 0;
	msg r;
	if (!recv(so, &r) || r.type != RTS_TYPE_IFD)
		return 0;
	return ((ifdev_msg_rec *)r.member)->devidx;
}

// The inet family of a new unit 0 of device dev, or null.
struct iff_t *inet_of(struct socket *so, const char *dev)
{
	uint32_t idx = add_unit(so, dev, 0);
	if (idx == 0 || send(so, RTS_TYPE_IFF, iff_rec(RTM_ADD, idx, 2)) != 0)
		return nullptr;
	return iff_find(ifl_get_by_index(idx), 2);
}

// An address on a family, attached as the family's address code does.
struct ifa_t *add_addr(struct iff_t *iff)
{
	auto *a = static_cast<struct ifa_t *>(mem(sizeof(struct ifa_t)));
	a->ifa_iff = iff;
	iff->iff_addrs = a;
	ifa_attached(a);
	return a;
}

// A record of an address: a next hop on the route of plen bits of addr.
struct rnh_t *prefix_record(uint16_t plen, const uint8_t *addr)
{
	auto *nh = static_cast<struct rnh_t *>(mem(sizeof(struct rnh_t)));
	nh->rnh_rt = rt_alloc(plen, addr, RTT_IF, 0, 0, nullptr, nullptr);
	return nh;
}

bool itable_holds(uint16_t index)
{
	return ifdevtable != nullptr && itable16_lookup_including_invalid(ifdevtable, &index) != nullptr;
}

} // namespace

KTEST(RtsIfMsg, AddAndGetAnswerWithGets)
{
	setup();
	struct socket *so = kt_rts_socket();
	for (int tlv = 0; tlv <= 1; tlv++) {
		const char *name = tlv ? "ge-0/0/1" : "ge-0/0/0";
		KT_ASSERT_EQ(send(so, RTS_TYPE_IFD, ifd_rec(RTM_ADDGET, name), tlv), 0);
		msg r;
		KT_ASSERT_TRUE(recv(so, &r));
		KT_EXPECT_EQ(r.type, (uint32_t)RTS_TYPE_IFD);
		auto *d = (ifdev_msg_rec *)r.member;
		KT_EXPECT_EQ(d->hdr.op, RTM_GET);
		KT_EXPECT_EQ(d->hdr.seq, 0x1234u);
		KT_EXPECT_EQ(d->hdr.version, RTS_IFD_VERSION);
		KT_EXPECT_NE(d->devidx, 0);
		KT_EXPECT_STREQ((const char *)d->name.ptr.get(), name);
		KT_EXPECT_EQ(d->name.len, (uint32_t)strlen(name) + 1);
		KT_EXPECT_EQ(ifd_get_by_index(d->devidx), ifd_find(name, (uint32_t)strlen(name)));
	}
	// A plain add answers nothing; a second add of the name is refused.
	KT_EXPECT_EQ(send(so, RTS_TYPE_IFD, ifd_rec(RTM_ADD, "xe-0/0/0")), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_EQ(send(so, RTS_TYPE_IFD, ifd_rec(RTM_ADD, "xe-0/0/0")), EEXIST);

	uint32_t idx = add_unit(so, "ge-0/0/0", 5);
	KT_ASSERT_NE(idx, 0u);
	KT_EXPECT_EQ(ifl_get_by_index(idx)->ifl_subunit, 5u);
	// Get by index and get-next (which names the unit after 5).
	add_unit(so, "ge-0/0/0", 9);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_GET, nullptr, 0, idx)), 0);
	msg g;
	KT_ASSERT_TRUE(recv(so, &g));
	auto *l = (ifl_msg_rec *)g.member;
	KT_EXPECT_EQ(l->hdr.op, RTM_GET);
	KT_EXPECT_EQ(l->subunit, 5u);
	KT_EXPECT_EQ(l->ifl_index.index, idx);
	KT_EXPECT_STREQ((const char *)l->devname.ptr.get(), "ge-0/0/0");
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_GETNEXT, "ge-0/0/0", 5)), 0);
	msg n;
	KT_ASSERT_TRUE(recv(so, &n));
	KT_EXPECT_EQ(n.hdr()->op, RTM_GETNEXT);
	KT_EXPECT_EQ(((ifl_msg_rec *)n.member)->subunit, 9u);
	KT_EXPECT_EQ(current_rtcb, nullptr);
	soclose(so);
}

KTEST(RtsIfMsg, SubscribersAreNotifiedButNotTheWriter)
{
	setup();
	struct socket *writer = kt_rts_socket();
	struct socket *other = kt_rts_socket();   // another daemon
	struct socket *same = kt_rts_socket();    // the writer's process
	struct socket *own = kt_rts_socket();     // the writer's, asking for its own
	sotortcb(other)->rtcb_pid = sotortcb(writer)->rtcb_pid + 1000;
	sotortcb(own)->rtcb_flags |= RTCB_FLAG_OWN_ALL;
	struct socket *subs[] = { other, same, own };
	for (struct socket *s : subs) {
		subscribe(s, RTS_TOPIC_IFD);
		subscribe(s, RTS_TOPIC_IFL);
	}
	uint16_t dev = add_dev(writer, "ge-0/0/0");
	KT_ASSERT_NE(dev, 0);
	KT_EXPECT_EQ(kt_rts_records(writer), 0);   // its reply only, already read
	KT_EXPECT_EQ(kt_rts_records(same), 0);
	struct socket *takers[] = { other, own };
	for (struct socket *s : takers) {
		msg m;
		KT_ASSERT_TRUE(recv(s, &m));
		KT_EXPECT_EQ(m.type, (uint32_t)RTS_TYPE_IFD);
		KT_EXPECT_EQ(m.hdr()->op, RTM_ADD);
		KT_EXPECT_EQ(m.hdr()->seq, sotortcb(s)->rtcb_seq);
		KT_EXPECT_EQ(((ifdev_msg_rec *)m.member)->devidx, dev);
	}
	KT_ASSERT_NE(add_unit(writer, "ge-0/0/0", 0), 0u);
	msg u;
	KT_ASSERT_TRUE(recv(other, &u));
	KT_EXPECT_EQ(u.type, (uint32_t)RTS_TYPE_IFL);
	KT_EXPECT_EQ(u.hdr()->op, RTM_ADD);
	KT_EXPECT_EQ(((ifl_msg_rec *)u.member)->devidx, dev);
	KT_EXPECT_EQ(kt_rts_records(same), 0);
	struct socket *all[] = { writer, other, same, own };
	for (struct socket *s : all)
		soclose(s);
}

KTEST(RtsIfMsg, FamilySubscribersTakeTheirSubtypeOnly)
{
	setup();
	struct socket *writer = kt_rts_socket();
	struct socket *v4 = kt_rts_socket(2);
	struct socket *all = kt_rts_socket();
	sotortcb(v4)->rtcb_pid = sotortcb(all)->rtcb_pid = sotortcb(writer)->rtcb_pid + 7;
	subscribe(v4, RTS_TOPIC_IFF);
	subscribe(all, RTS_TOPIC_IFF);
	KT_ASSERT_NE(add_dev(writer, "ge-0/0/0"), 0);
	uint32_t idx = add_unit(writer, "ge-0/0/0", 0);
	KT_ASSERT_NE(idx, 0u);
	KT_EXPECT_EQ(send(writer, RTS_TYPE_IFF, iff_rec(RTM_ADD, idx, 28)), 0);
	KT_EXPECT_EQ(send(writer, RTS_TYPE_IFF, iff_rec(RTM_ADD, idx, 2)), 0);
	KT_EXPECT_EQ(kt_rts_records(all), 2);
	KT_ASSERT_EQ(kt_rts_records(v4), 1);
	msg m;
	KT_ASSERT_TRUE(recv(v4, &m));
	KT_EXPECT_EQ(m.type, (uint32_t)RTS_TYPE_IFF);
	KT_EXPECT_EQ(((iff_msg_rec *)m.member)->af, 2);
	KT_EXPECT_EQ(((iff_msg_rec *)m.member)->ifl_index.index, idx);
	// Add-and-get of a family answers a get.
	KT_ASSERT_EQ(send(writer, RTS_TYPE_IFF, iff_rec(RTM_ADDGET, idx, 40)), 0);
	msg g;
	KT_ASSERT_TRUE(recv(writer, &g));
	KT_EXPECT_EQ(g.hdr()->op, RTM_GET);
	KT_EXPECT_EQ(((iff_msg_rec *)g.member)->af, 40);
	soclose(writer);
	soclose(v4);
	soclose(all);
}

KTEST(RtsIfMsg, DeletedDeviceIndexStaysTakenUntilTheClientReadsTheDelete)
{
	setup();
	struct socket *writer = kt_rts_socket();
	struct socket *slow = stream_socket();
	uint16_t dev = add_dev(writer, "ge-0/0/0");
	KT_ASSERT_NE(dev, 0);
	// The client has read the add, not yet the delete.
	msg add;
	KT_ASSERT_TRUE(recv(slow, &add));
	KT_EXPECT_EQ(add.hdr()->op, RTM_ADD);
	KT_EXPECT_EQ(send(writer, RTS_TYPE_IFD, ifd_rec(RTM_DELETE, "ge-0/0/0")), 0);
	KT_EXPECT_EQ(ifd_find("ge-0/0/0", 8), nullptr);
	KT_EXPECT_TRUE(itable_holds(dev));
	// A new device does not get the held index.
	uint16_t next = add_dev(writer, "ge-0/0/1");
	KT_EXPECT_NE(next, 0);
	KT_EXPECT_NE(next, dev);

	// The slow client reads the delete of the first device at last.
	msg del;
	KT_ASSERT_TRUE(recv(slow, &del));
	KT_EXPECT_EQ(del.type, (uint32_t)RTS_TYPE_IFD);
	KT_EXPECT_EQ(del.hdr()->op, RTM_DELETE);
	KT_EXPECT_EQ(((ifdev_msg_rec *)del.member)->devidx, dev);
	KT_EXPECT_STREQ((const char *)((ifdev_msg_rec *)del.member)->name.ptr.get(), "ge-0/0/0");
	KT_EXPECT_FALSE(itable_holds(dev));
	soclose(slow);
	soclose(writer);
}

KTEST(RtsIfMsg, UnitIndexIsFreeOnceNoClientHoldsTheDelete)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/0"), 0);
	uint32_t idx = add_unit(so, "ge-0/0/0", 3);
	KT_ASSERT_NE(idx, 0u);
	// No client: the delete is released at once and the index comes back.
	KT_EXPECT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_DELETE, nullptr, 0, idx)), 0);
	KT_EXPECT_EQ(ifl_get_by_index(idx), nullptr);
	KT_EXPECT_EQ(itable32_lookup_including_invalid(ifl_idx_mgr->ifl_store, &idx), nullptr);
	soclose(so);
}

// Whether a delivered interface message is of device dev.
static bool ours(const msg &m, uint16_t dev)
{
	switch (m.type) {
	case RTS_TYPE_IFD:
		return ((ifdev_msg_rec *)m.member)->devidx == dev;
	case RTS_TYPE_IFL:
		return ((ifl_msg_rec *)m.member)->devidx == dev;
	case RTS_TYPE_IFF:
		return ((iff_msg_rec *)m.member)->devidx == dev;
	case RTS_TYPE_IFA:
		return ((ifa_msg_rec *)m.member)->devidx == dev;
	default:
		return false;
	}
}

KTEST(RtsIfMsg, LateClientGetsDeviceUnitFamilyAddressInOrder)
{
	setup();
	struct socket *writer = kt_rts_socket();
	uint16_t dev = add_dev(writer, "ge-0/0/0");
	uint32_t idx = add_unit(writer, "ge-0/0/0", 0);
	KT_ASSERT_NE(idx, 0u);
	KT_ASSERT_EQ(send(writer, RTS_TYPE_IFF, iff_rec(RTM_ADD, idx, 2)), 0);
	struct iff_t *iff = iff_find(ifl_get_by_index(idx), 2);
	KT_ASSERT_TRUE(iff != nullptr);
	add_addr(iff);
	// Changes move the device and the unit behind the address in the chain.
	ifl_change(ifl_get_by_index(idx), 1);
	ifd_change(ifd_get_by_index(dev), 1);

	// The boot's own objects (the local device and its units) come too;
	// ours come in dependency order among them.
	struct socket *late = stream_socket(true);
	static const uint32_t want[] = { RTS_TYPE_IFD, RTS_TYPE_IFL, RTS_TYPE_IFF, RTS_TYPE_IFA };
	uint32_t seen = 0;
	for (int n = 0; n < 256; n++) {
		msg m;
		if (!recv(late, &m))
			break;
		KT_EXPECT_EQ(m.hdr()->op, RTM_ADD);
		if (!ours(m, dev))
			continue;
		KT_ASSERT_TRUE(seen < 4);
		KT_EXPECT_EQ(m.type, want[seen]);
		seen++;
	}
	KT_EXPECT_EQ(seen, 4u);
	soclose(late);
	soclose(writer);
}

KTEST(RtsIfMsg, ChangedUnitsCarryTheirChangedParts)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/0"), 0);
	uint32_t idx = add_unit(so, "ge-0/0/0", 0);
	struct ifl_t *ifl = ifl_get_by_index(idx);
	KT_ASSERT_TRUE(ifl != nullptr);
	auto *r = (struct rts_ifl_ifstate *)ifl->ifl_ifstate;
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(r->changed, RTS_IFL_NEW_MASK);
	struct socket *late = stream_socket();
	drain(late);
	ifl_change(ifl, 0x4000);
	KT_EXPECT_EQ(r->changed & 0x4000u, 0x4000u);
	msg m;
	KT_ASSERT_TRUE(recv(late, &m));
	KT_EXPECT_EQ(m.hdr()->op, RTM_CHANGE);
	KT_EXPECT_EQ(r->changed, 0u);   // no client has the change pending any more
	soclose(late);
	soclose(so);
}

KTEST(RtsIfMsg, DeleteRecordsAnswerFromTheirIdentity)
{
	setup();
	struct socket *so = kt_rts_socket();
	struct socket *reader = stream_socket();
	uint16_t dev = add_dev(so, "ge-0/0/7");
	uint32_t idx = add_unit(so, "ge-0/0/7", 4);
	struct ifl_t *ifl = ifl_get_by_index(idx);
	KT_ASSERT_TRUE(ifl != nullptr);
	auto *ifs = (struct rts_ifstate *)ifl->ifl_ifstate;
	drain(reader);
	KT_EXPECT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_DELETE, nullptr, 0, idx)), 0);
	const struct rts_ifstate_methods *m = rts_ifstate_type_methods(IFS_TYPE_IFL);
	int kind = -1;
	KT_EXPECT_EQ(m->filter_object(ifs, &kind), nullptr);
	KT_EXPECT_EQ(kind, 1);
	KT_EXPECT_EQ(*(uint8_t *)m->get_handle(ifs, IFS_HANDLE_LRID), 0);
	KT_EXPECT_EQ(m->get_suppress(&ifs->rts_ifs_ident), (struct rts_ifstate *)ifd_get_by_index(dev)->ifd_ifstate);
	char line[160];
	m->log(ifs, "t", line, sizeof(line), 0);
	char want[160];
	snprintf(want, sizeof(want), "t  IFL: idx %u devindex %d subunit 4 name ge-0/0/7 snmpid 0\n", idx, dev);
	KT_EXPECT_STREQ(line, want);
	uint8_t info[84];
	KT_EXPECT_EQ(m->ifstate_info(nullptr, &ifs->rts_ifs_ident, nullptr), 84);
	m->ifstate_info(nullptr, &ifs->rts_ifs_ident, info);
	KT_EXPECT_EQ(le32dec(info + 8), idx);
	KT_EXPECT_EQ(le16dec(info + 12), dev);
	int deletes = 0;
	for (;;) {
		msg r;
		if (!recv(reader, &r))
			break;
		if (r.hdr()->op == RTM_DELETE && r.type == RTS_TYPE_IFL) {
			deletes++;
			KT_EXPECT_EQ(((ifl_msg_rec *)r.member)->ifl_index.index, idx);
			KT_EXPECT_EQ(((ifl_msg_rec *)r.member)->subunit, 4u);
		}
	}
	KT_EXPECT_EQ(deletes, 1);
	soclose(reader);
	soclose(so);
}

// The plain sizes of the deletes come from the identity a deleted record
// keeps (none while the object lives); the identities hold the card slot
// the adds were keyed by, and the device's no channel data when it held no
// controller channel.
KTEST(RtsIfMsg, DeleteSizesFollowTheIdentity)
{
	setup();
	struct socket *so = kt_rts_socket();
	struct socket *slow = stream_socket();
	uint16_t dev = add_dev(so, "ge-0/0/9");
	uint32_t idx = add_unit(so, "ge-0/0/9", 3);
	KT_ASSERT_NE(idx, 0u);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFF, iff_rec(RTM_ADD, idx, 2)), 0);
	struct ifd_t *ifd = ifd_get_by_index(dev);
	struct ifl_t *ifl = ifl_get_by_index(idx);
	KT_ASSERT_TRUE(ifd != nullptr && ifl != nullptr && iff_find(ifl, 2) != nullptr);
	// The card the device sits on: card peers key its adds by its number,
	// and its deletes must reach the same key.
	static struct pic card;
	card.pic_num = 2;
	card.pic_ifd_count = card.pic_top_ifd_count = 1;
	ifd->ifd_pic = &card;
	auto *d = (struct rts_ifstate *)ifd->ifd_ifstate;
	auto *l = (struct rts_ifstate *)ifl->ifl_ifstate;
	auto *f = (struct rts_ifstate *)iff_find(ifl, 2)->iff_ifstate;
	struct {
		struct rts_ifstate *ifs;
		uint32_t (*len)(struct rts_ifstate_ident *);
		uint32_t gone;
	} cases[] = {
		{ f, rts_iffdelmlen, 252 },
		{ l, rts_ifldelmlen, 188 + 4 * 3 },    // "ge-0/0/9" and its zero: three words
		{ d, rts_ifddelmlen, 8 + 152 },
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(c.len(&c.ifs->rts_ifs_ident), 0u);
	// The reader has the adds: the records wait for it to read the deletes.
	drain(slow);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFF, iff_rec(RTM_DELETE, idx, 2)), 0);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_DELETE, nullptr, 0, idx)), 0);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFD, ifd_rec(RTM_DELETE, "ge-0/0/9")), 0);
	KT_ASSERT_TRUE(itable_holds(dev));   // the device's record is kept
	for (auto &c : cases)
		KT_EXPECT_EQ(c.len(&c.ifs->rts_ifs_ident), c.gone);
	const rts_ifd_del_ident *del = ((struct rts_ifd_ifstate *)d)->del;
	KT_ASSERT_TRUE(del != nullptr);
	KT_EXPECT_EQ(del->pic_slot, 2);
	KT_EXPECT_EQ(((struct rts_ifl_ifstate *)l)->del->pic_slot, 2);
	KT_EXPECT_EQ(((struct rts_iff_ifstate *)f)->del->pic_slot, 2);
	KT_EXPECT_EQ(del->flags & RTS_IFD_DEL_CHANNEL, 0);
	KT_EXPECT_EQ(del->chan, -1);
	drain(slow);
	KT_EXPECT_FALSE(itable_holds(dev));
	soclose(slow);
	soclose(so);
}

// A record's scope: private wins over chassis-local, which alone makes
// the stack member id 1; a bridge family of the internal tables is
// private whatever its flags.
KTEST(RtsIfMsg, RecordScopeFromTheObjectsOwnFlags)
{
	struct ifd_t ifd = {};
	struct ifl_t ifl = {};
	struct iff_t iff = {};
	struct rtb rtb = {};
	struct {
		uint8_t ifd_kf;
		uint16_t ifl_kf;
		uint8_t iff_kf, af;
		uint16_t rtbid;
		int scope;
	} cases[] = {
		{ 0, 0, 0, 2, 1, 0 },
		{ IFD_KF_PRIVATE, IFL_KF_PRIVATE, IFF_KF_PRIVATE, 2, 0, 1 },
		{ IFD_KF_CHASSIS_LOCAL, IFL_KF_CHASSIS_LOCAL, IFF_KF_CHASSIS_LOCAL, 2, 0, 2 },
		{ IFD_KF_PRIVATE | IFD_KF_CHASSIS_LOCAL, IFL_KF_PRIVATE | IFL_KF_CHASSIS_LOCAL,
		    IFF_KF_PRIVATE | IFF_KF_CHASSIS_LOCAL, 2, 0, 1 },
	};
	const uint16_t bits[] = { 0, IFS_F_PRIVATE, IFS_F_CHASSIS_LOCAL };
	for (auto &c : cases) {
		ifd.ifd_kflags = c.ifd_kf;
		ifl.ifl_kflags = c.ifl_kf;
		iff.iff_kflags = c.iff_kf;
		iff.iff_af = c.af;
		iff.iff_rtbid = c.rtbid;
		uint16_t fd = 0, fl = 0, ff = 0, vd = 9, vl = 9, vf = 9;
		KT_EXPECT_EQ(set_scope_and_vksid_from_ifd(&ifd, &fd, &vd), c.scope);
		KT_EXPECT_EQ(set_scope_and_vksid_from_ifl(&ifl, &fl, &vl), c.scope);
		KT_EXPECT_EQ(set_scope_and_vksid_from_iff(&iff, &ff, &vf), c.scope);
		KT_EXPECT_EQ(fd, bits[c.scope]);
		KT_EXPECT_EQ(fl, bits[c.scope]);
		KT_EXPECT_EQ(ff, bits[c.scope]);
		KT_EXPECT_EQ(vd, c.scope == 2);
		KT_EXPECT_EQ(vl, c.scope == 2);
		KT_EXPECT_EQ(vf, c.scope == 2);
	}
	iff.iff_kflags = IFF_KF_CHASSIS_LOCAL;
	iff.iff_af = 55;
	for (uint16_t t : { 1, 2, 36735, 36736, 3 }) {
		iff.iff_rtbid = t;
		uint16_t f = 0;
		KT_EXPECT_EQ(set_scope_and_vksid_from_iff(&iff, &f, nullptr), t == 3 ? 2 : 1);
	}
	// A table is private or public only.
	uint16_t f = 0, v = 9;
	rtb.rtb_kflags = RTB_KF_PRIVATE;
	KT_EXPECT_EQ(set_scope_and_vksid_from_rtb(&rtb, &f, &v), 1);
	KT_EXPECT_EQ(f, IFS_F_PRIVATE);
	KT_EXPECT_EQ(v, 0);
	rtb.rtb_kflags = 0;
	f = 0;
	KT_EXPECT_EQ(set_scope_and_vksid_from_rtb(&rtb, &f, nullptr), 0);
	KT_EXPECT_EQ(f, 0);
}

// The information block and log line of an address give its local,
// destination and broadcast prefixes, while it lives and from its delete
// identity once it is gone.
KTEST(RtsIfMsg, AddressRecordsTellTheirPrefixesLiveAndAfterDelete)
{
	setup();
	struct socket *so = kt_rts_socket();
	struct iff_t *iff = add_dev(so, "ge-0/0/5") != 0 ? inet_of(so, "ge-0/0/5") : nullptr;
	KT_ASSERT_TRUE(iff != nullptr);
	uint32_t idx = iff->iff_ifl->ifl_index;
	static const uint8_t local[4] = { 192, 0, 2, 1 }, net[4] = { 192, 0, 2, 0 }, bcast[4] = { 192, 0, 2, 255 };
	auto *a = static_cast<struct ifa_t *>(mem(sizeof(struct ifa_t)));
	a->ifa_iff = iff;
	a->ifa_nh[IFA_NH_DEST] = prefix_record(24, net);
	a->ifa_nh[IFA_NH_LOCAL] = prefix_record(32, local);
	a->ifa_nh[IFA_NH_BCAST] = prefix_record(32, bcast);
	iff->iff_addrs = a;
	ifa_attached(a);
	auto *ifs = (struct rts_ifstate *)a->ifa_ifstate;
	KT_ASSERT_TRUE(ifs != nullptr);
	const struct rts_ifstate_methods *m = rts_ifstate_type_methods(IFS_TYPE_IFA);
	char line[160];
	m->log(ifs, "t", line, sizeof(line), 0);
	char want[160];
	snprintf(want, sizeof(want), "t  IFA: %u dev %d su 0 af 2 flg 0x0 L:c0000201/32 D:c0000200/24 B:c00002ff/32\n", idx,
	    (int)iff->iff_ifl->ifl_dev->ifd_index);
	KT_EXPECT_STREQ(line, want);
	uint8_t live[64], gone[64];
	KT_ASSERT_EQ(m->ifstate_info(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident, live), 64);
	KT_EXPECT_EQ(memcmp(live + 18, local, 4), 0);
	KT_EXPECT_EQ(memcmp(live + 38, net, 4), 0);
	KT_EXPECT_EQ(le16dec(live + 58), 32);
	KT_EXPECT_EQ(le16dec(live + 60), 24);

	// a client still to read the delete keeps the record
	rts_ifstate_increment_client_refcount(ifs);
	ifa_detaching(a);
	iff->iff_addrs = nullptr;
	m->ifstate_info(nullptr, &ifs->rts_ifs_ident, gone);
	KT_EXPECT_EQ(memcmp(live, gone, sizeof(live)), 0);
	// a word of prefix per started 32 bits: 24 and two 32-bit prefixes
	KT_EXPECT_EQ(rts_ifadelmlen(&ifs->rts_ifs_ident), 144u + 4 * 3);
	rts_ifstate_decrement_client_refcount(ifs);
	for (void *nh : a->ifa_nh)
		if (nh != nullptr) {
			rt_free(static_cast<struct rnh_t *>(nh)->rnh_rt);
			free(nh, M_TEMP);
		}
	free(a, M_TEMP);
	soclose(so);
}

KTEST(RtsIfMsg, ListenerTablesHoldEightInOrder)
{
	setup();
	// The table may already hold the reporters of subscriptions; start empty.
	while (rts_ifdlisteners > 0)
		rts_ifdregister(1, rts_ifdreporters[0].callback, rts_ifdreporters[0].arg);
	static int slot[9];
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(rts_ifdregister(0, (void *)rts_ifdreporter, &slot[i]), 1);
	KT_EXPECT_EQ(rts_ifdregister(0, (void *)rts_ifdreporter, &slot[8]), 0);
	KT_EXPECT_EQ(rts_ifdlisteners, 8);
	KT_EXPECT_EQ(rts_ifdregister(1, (void *)rts_ifdreporter, &slot[1]), 1);
	KT_EXPECT_EQ(rts_ifdregister(1, (void *)rts_ifdreporter, &slot[1]), 0);
	KT_EXPECT_EQ(rts_ifdlisteners, 7);
	KT_EXPECT_EQ(rts_ifdreporters[0].arg, &slot[0]);
	KT_EXPECT_EQ(rts_ifdreporters[1].arg, &slot[2]);
	KT_EXPECT_EQ(rts_ifdreporters[6].arg, &slot[7]);
}

// Malformed and refused requests: each is answered with its error and
// changes nothing.
KTEST(RtsIfMsg, MalformedRequestsAreRefused)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/0"), 0);
	struct case_t {
		const char *what;
		uint32_t type;
		void *rec;
		int want;
	};
	auto *noterm = ifd_rec(RTM_ADD, nullptr);
	set_name(&noterm->name, "ge-0/0/5", 8);
	auto *toolong = ifd_rec(RTM_ADD, nullptr);
	char big[80];
	memset(big, 'g', sizeof(big));
	big[79] = 0;
	set_name(&toolong->name, big, 80);
	auto *unit_noterm = ifl_rec(RTM_ADD, nullptr, 1);
	set_name(&unit_noterm->devname, "ge-0/0/0", 8);
	auto *badop = ifd_rec(RTM_ADD, "ge-0/0/6");
	badop->hdr.op = 0;
	auto *badop2 = ifd_rec(RTM_ADD, "ge-0/0/6");
	badop2->hdr.op = 10;
	auto *wrongtype = ifl_rec(RTM_ADD, "ge-0/0/0", 1);
	wrongtype->hdr.type = RTS_TYPE_IFD;   // an ifl member under a device header
	auto *related = ifd_rec(RTM_ADD, "ge-0/0/7");
	related->rel_devidx = 999;
	const case_t cases[] = {
		{ "name without its terminator", RTS_TYPE_IFD, noterm, EINVAL },
		{ "name longer than a device name", RTS_TYPE_IFD, toolong, EINVAL },
		{ "unit's device name without its terminator", RTS_TYPE_IFL, unit_noterm, EINVAL },
		{ "operation 0", RTS_TYPE_IFD, badop, EINVAL },
		{ "operation beyond the last", RTS_TYPE_IFD, badop2, EINVAL },
		{ "member of another type than the header", RTS_TYPE_IFL, wrongtype, EINVAL },
		{ "unknown device", RTS_TYPE_IFD, ifd_rec(RTM_GET, "ge-9/9/9"), ENOENT },
		{ "device index beyond the table", RTS_TYPE_IFD, ifd_rec(RTM_GET, nullptr, 4000), EINVAL },
		{ "unit on an unknown device", RTS_TYPE_IFL, ifl_rec(RTM_ADD, "ge-9/9/9", 1), ENOENT },
		{ "unit index out of range", RTS_TYPE_IFL, ifl_rec(RTM_GET, nullptr, 0, 0x7fffffff), ENOENT },
		{ "family on an unknown unit", RTS_TYPE_IFF, iff_rec(RTM_ADD, 0x7fff, 2), ENOENT },
		{ "related device that does not exist", RTS_TYPE_IFD, related, EINVAL },
	};
	int devs = ifd_count, units = ifl_count;
	for (const case_t &c : cases) {
		int got = send(so, c.type, c.rec);
		if (got != c.want)
			printf("case: %s\n", c.what);
		KT_EXPECT_EQ(got, c.want);
	}
	KT_EXPECT_EQ(ifd_count, devs);
	KT_EXPECT_EQ(ifl_count, units);
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	// Short: an envelope cut anywhere is refused by the decoder.
	struct mbuf *whole = envelope(RTS_TYPE_IFD, ifd_rec(RTM_ADD, "ge-0/0/8"));
	int len = m_length(whole, nullptr);
	for (int cut = 4; cut < len; cut += 7) {
		struct mbuf *m = m_copym(whole, 0, cut, M_WAITOK);
		KT_EXPECT_EQ(kt_rts_send(so, m), EINVAL);
	}
	m_freem(whole);
	KT_EXPECT_EQ(ifd_find("ge-0/0/8", 8), nullptr);
	KT_EXPECT_EQ(current_rtcb, nullptr);
	soclose(so);
}

namespace {

// The interface branch of "net.routetable": the messages' types in order.
int dump_types(uint32_t mask, int lr, uint32_t *types, int max)
{
	int name[] = { CTL_NET, PF_ROUTE, 3, 0, 0, (int)mask, lr };
	static uint8_t out[16384];
	size_t len = sizeof(out);
	u_int n = lr < 0 ? 6 : 7;
	size_t got = 0;
	if (kernel_sysctl(curthread, name, n, out, &len, nullptr, 0, &got, 0) != 0)
		return -1;
	len = got;
	int count = 0;
	for (size_t off = 0; off < len && count < max;) {
		// An IDR envelope: magic, body length, selector, body.
		if (len - off < 12 || 12 + (size_t)le32dec(out + off + 4) > len - off)
			return -2;
		uint32_t one = 12 + le32dec(out + off + 4);
		struct mbuf *chain = nullptr;
		rts_msg_rec r = {};
		if (idr_decode_rts_msg_0(&r, out + off, one, rts_idl_alloc, &chain) <= 0)
			return -4;
		rts_hdr_rec *h = (rts_hdr_rec *)r.member.get();
		if (h == nullptr || h->op != RTM_GET || h->seq != (uint32_t)count + 1)
			return -3;
		types[count++] = r.rts_msg_type;
		m_freem(chain);
		off += one;
	}
	return count;
}

} // namespace

KTEST(RtsIfMsg, InterfaceDumpWalksDevicesUnitsFamilies)
{
	setup();
	iftest::startup_pseudo_devices_detach();   // only this test's devices
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/0"), 0);
	KT_ASSERT_NE(add_dev(so, "ge-0/0/1"), 0);
	uint32_t idx = add_unit(so, "ge-0/0/0", 0);
	KT_ASSERT_NE(idx, 0u);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFF, iff_rec(RTM_ADD, idx, 2)), 0);
	ifl_get_by_index(idx)->ifl_lrid = 7;
	uint32_t t[16];
	const uint32_t all[] = { RTS_TYPE_IFD, RTS_TYPE_IFL, RTS_TYPE_IFF, RTS_TYPE_IFD };
	KT_ASSERT_EQ(dump_types(0, -1, t, 16), 4);   // the default selection
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(t[i], all[i]);
	// Devices only; and another logical router's units are left out.
	KT_EXPECT_EQ(dump_types(1, -1, t, 16), 2);
	KT_EXPECT_EQ(dump_types(0xf, 3, t, 16), 2);
	KT_EXPECT_EQ(dump_types(0xf, 7, t, 16), 4);
	soclose(so);
}

// Every address of a family is dumped, in list order.
KTEST(RtsIfMsg, InterfaceDumpGivesEveryAddress)
{
	setup();
	iftest::startup_pseudo_devices_detach();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/0"), 0);
	uint32_t idx = add_unit(so, "ge-0/0/0", 0);
	KT_ASSERT_NE(idx, 0u);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFF, iff_rec(RTM_ADD, idx, 2)), 0);
	struct iff_t *iff = iff_find(ifl_get_by_index(idx), 2);
	KT_ASSERT_TRUE(iff != nullptr && iff->iff_addrs == nullptr);
	// inet addresses: the family's own records.
	static struct in_ifaddr a[3];
	for (int i = 0; i < 3; i++) {
		a[i] = {};
		a[i].ia_ifa.ifa_iff = iff;
		a[i].ia_ifa.ifa_next = i < 2 ? &a[i + 1].ia_ifa : nullptr;
	}
	iff->iff_addrs = &a[0].ia_ifa;
	uint32_t t[16];
	KT_EXPECT_EQ(dump_types(0x8, -1, t, 16), 3);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(t[i], RTS_TYPE_IFA);
	iff->iff_addrs = nullptr;
	soclose(so);
}

// ---- ATM paths and circuits in the chain

namespace {

// A path of VPI 5 on a device and a circuit of VPI 5, VCI 32 on its unit,
// attached as their media code attaches them.
struct vc_fixture {
	struct socket *so = kt_rts_socket();
	uint16_t dev = 0;
	struct ifl_t *ifl = nullptr;
	struct ifvp_t *vp = nullptr;
	struct ifvc_t *vc = nullptr;

	bool make(const char *name)
	{
		dev = add_dev(so, name);
		ifl = ifl_get_by_index(add_unit(so, name, 0));
		if (dev == 0 || ifl == nullptr)
			return false;
		vp = static_cast<struct ifvp_t *>(mem(sizeof(struct ifvp_t)));
		vp->ifvp_num = 5;
		vp->ifd = ifl->ifl_dev;
		vc = static_cast<struct ifvc_t *>(mem(sizeof(struct ifvc_t)));
		vc->ifvc_vcdlci = 5u << 16 | 32;
		vc->ifvc_dst = 0xc0000201;
		ifvc_add(ifl, vc, 1);
		if_rts_hooks.ifvp_ifstate_attach(vp);
		if_rts_hooks.ifvc_ifstate_attach(vc);
		ifvc_attached(vc);
		return vp->ifvp_ifstate != nullptr && vc->ifvc_ifstate != nullptr;
	}
	~vc_fixture() { soclose(so); }
};

struct ifvp_t *test_path;
struct ifvp_t *find_test_path(struct ifd_t *ifd, uint32_t vpi)
{
	return test_path && test_path->ifd == ifd && test_path->ifvp_num == vpi ? test_path : nullptr;
}

} // namespace

// Paths (22) and circuits (24) are recorded; their blocks and lines read
// the same from the live object and, once it is gone, from the delete
// identity, which also names the parent whose delete implies theirs.
KTEST(RtsIfMsg, PathAndCircuitRecordsAnswerLiveAndAfterDelete)
{
	setup();
	vc_fixture f;
	KT_ASSERT_TRUE(f.make("ge-0/0/2"));
	// A reader of paths and circuits keeps the deletes unreleased.
	struct socket *holder = stream_socket();
	KT_ASSERT_EQ(kt_rts_setflags(holder, 0xf | 1ull << 18 | 1ull << 22), 0);
	auto *vp_ifs = static_cast<struct rts_ifstate *>(f.vp->ifvp_ifstate);
	auto *vc_ifs = static_cast<struct rts_ifstate *>(f.vc->ifvc_ifstate);
	KT_EXPECT_EQ(vp_ifs->rts_ifs_ident.ifs_type, IFS_TYPE_IFVP);
	KT_EXPECT_EQ(vc_ifs->rts_ifs_ident.ifs_type, IFS_TYPE_IFVC);
	char want_vp[80], want_vc[80];
	snprintf(want_vp, sizeof(want_vp), "t  IFVP: avpi 5, ifd index %d\n", f.dev);
	snprintf(want_vc, sizeof(want_vc), "t  IFVC: vpci %d ifv_index %u, ip_dst 0xc0000201\n", 5 << 16 | 32,
	    f.ifl->ifl_index);
	struct {
		struct rts_ifstate *ifs;
		uint8_t type;
		const char *line;
		int size;
		struct rts_ifstate *parent;   // whose delete implies this one
		bool subs;                    // carries a substructure list
	} cases[] = {
		{ vp_ifs, IFS_TYPE_IFVP, want_vp, 4, static_cast<struct rts_ifstate *>(f.ifl->ifl_dev->ifd_ifstate), false },
		{ vc_ifs, IFS_TYPE_IFVC, want_vc, 12, static_cast<struct rts_ifstate *>(f.ifl->ifl_ifstate), true },
	};
	uint8_t live[2][12], gone[2][12];
	for (int i = 0; i < 2; i++) {
		const struct rts_ifstate_methods *m = rts_ifstate_type_methods(cases[i].type);
		KT_ASSERT_TRUE(m != nullptr);
		char line[120];
		m->log(cases[i].ifs, "t", line, sizeof(line), 0);
		KT_EXPECT_STREQ(line, cases[i].line);
		KT_EXPECT_EQ(m->ifstate_info(cases[i].ifs->rts_ifs_ptr, &cases[i].ifs->rts_ifs_ident, nullptr), cases[i].size);
		m->ifstate_info(cases[i].ifs->rts_ifs_ptr, &cases[i].ifs->rts_ifs_ident, live[i]);
		KT_EXPECT_EQ(m->get_suppress(&cases[i].ifs->rts_ifs_ident), nullptr);   // not detached yet
	}
	KT_EXPECT_EQ(le16dec(live[0]), 5);
	KT_EXPECT_EQ(le16dec(live[0] + 2), f.dev);
	KT_EXPECT_EQ(le32dec(live[1]), 5u << 16 | 32);
	KT_EXPECT_EQ(le32dec(live[1] + 4), f.ifl->ifl_index);
	KT_EXPECT_EQ(le32dec(live[1] + 8), 0xc0000201u);

	ifvc_detaching(f.vc);
	ifvc_remove(f.vc);
	if_rts_hooks.ifvp_ifstate_detach(f.vp);
	KT_EXPECT_EQ(f.vc->ifvc_ifstate, nullptr);
	KT_EXPECT_EQ(f.vp->ifvp_ifstate, nullptr);
	for (int i = 0; i < 2; i++) {
		const struct rts_ifstate_methods *m = rts_ifstate_type_methods(cases[i].type);
		struct rts_ifstate *ifs = cases[i].ifs;
		KT_EXPECT_EQ(ifs->rts_ifs_ptr, nullptr);
		char line[120];
		m->log(ifs, "t", line, sizeof(line), 0);
		KT_EXPECT_STREQ(line, cases[i].line);
		m->ifstate_info(nullptr, &ifs->rts_ifs_ident, gone[i]);
		KT_EXPECT_EQ(memcmp(live[i], gone[i], (size_t)cases[i].size), 0);
		KT_EXPECT_EQ(m->get_suppress(&ifs->rts_ifs_ident), cases[i].parent);
		KT_EXPECT_EQ(m->filter_object, nullptr);
		KT_EXPECT_EQ(m->retrospect, nullptr);
		KT_EXPECT_NE(m->get_handle(ifs, IFS_HANDLE_ACKMASK), nullptr);
		KT_EXPECT_EQ(m->get_handle(ifs, IFS_HANDLE_SUBSTRUCT) != nullptr, cases[i].subs);
		KT_EXPECT_EQ(m->get_handle(ifs, IFS_HANDLE_LRID), nullptr);
	}
	// The circuit's delete reaches the socket as a circuit message naming
	// its unit, key and far end, the path's as a path message naming the
	// path and its device; once the reader has passed them, the deleted
	// records and their identities are released.
	const uint64_t held = malloc_type_inuse(M_IFSTATE);
	{
		msg r;
		KT_ASSERT_TRUE(recv(holder, &r));
		KT_EXPECT_EQ(r.type, RTS_TYPE_IFVC);
		auto *d = static_cast<ifvc_msg_rec *>(r.member);
		KT_EXPECT_EQ(d->hdr.op, IF_OP_DELETE);
		KT_EXPECT_EQ(d->vpci, 5u << 16 | 32);
		KT_EXPECT_EQ(d->ifl_index.value, f.ifl->ifl_index);
		KT_EXPECT_EQ(d->ip_dst, 0xc0000201u);
	}
	{
		msg r;
		KT_ASSERT_TRUE(recv(holder, &r));
		KT_EXPECT_EQ(r.type, RTS_TYPE_IFVP);
		auto *d = static_cast<ifvp_msg_rec *>(r.member);
		KT_EXPECT_EQ(d->hdr.op, IF_OP_DELETE);
		KT_EXPECT_EQ(d->vpi, 5);
		KT_EXPECT_EQ(d->ifd_index, f.dev);
	}
	msg none;
	KT_EXPECT_FALSE(recv(holder, &none));
	KT_EXPECT_LT(malloc_type_inuse(M_IFSTATE), held);
	soclose(holder);
}

// A client takes a circuit only after its unit (and what the unit waits
// for) and, on an ATM unit, after its path; a path only after its device's
// add.
KTEST(RtsIfMsg, CircuitsWaitForTheirUnitAndPath)
{
	setup();
	vc_fixture f;
	KT_ASSERT_TRUE(f.make("ge-0/0/3"));
	struct socket *late = stream_socket(true);
	KT_ASSERT_EQ(kt_rts_setflags(late, 0xf | 1ull << 18 | 1ull << 22), 0);
	struct rts_ifstate_client *cl = sotortcb(late)->rtcb_client;
	KT_ASSERT_TRUE(cl != nullptr);
	auto *field_vc = reinterpret_cast<struct rts_ifstate **>(&f.vc->ifvc_ifstate);
	auto *field_vp = reinterpret_cast<struct rts_ifstate **>(&f.vp->ifvp_ifstate);
	auto *field_ifl = reinterpret_cast<struct rts_ifstate **>(&f.ifl->ifl_ifstate);
	auto *ifd_ifs = static_cast<struct rts_ifstate *>(f.ifl->ifl_dev->ifd_ifstate);
	// Everything is still to come: the unit's first pending ancestor first.
	struct rts_ifstate *unit_first = rts_ifl_get_parent(cl, field_ifl);
	if (unit_first == nullptr)
		unit_first = *field_ifl;
	KT_EXPECT_EQ(rts_ifvc_get_parent(cl, field_vc), unit_first);
	KT_EXPECT_EQ(rts_ifvp_get_parent(cl, field_vp), ifd_ifs);
	drain(late);
	KT_EXPECT_EQ(rts_ifvc_get_parent(cl, field_vc), nullptr);
	KT_EXPECT_EQ(rts_ifvp_get_parent(cl, field_vp), nullptr);

	// A changed path comes before the circuits of an ATM unit only; a
	// changed device does not hold its paths back.
	test_path = f.vp;
	struct ifvp_t *(*saved_atmvp_find)(struct ifd_t *, uint32_t) = if_svc_hooks.atmvp_find;
	if_svc_hooks.atmvp_find = find_test_path;
	rts_ifvp_ifstate_change(f.vp);
	ifd_change(f.ifl->ifl_dev, 1);
	KT_EXPECT_EQ(rts_ifvp_get_parent(cl, field_vp), nullptr);
	f.ifl->ifl_linktype = 0;
	KT_EXPECT_EQ(rts_ifvc_get_parent(cl, field_vc), ifd_ifs);
	f.ifl->ifl_linktype = 1;
	KT_EXPECT_EQ(rts_ifvc_get_parent(cl, field_vc), *field_vp);
	if_svc_hooks.atmvp_find = saved_atmvp_find;
	test_path = nullptr;
	soclose(late);
}

// A unit reply tells whether the unit's statistics are enabled, as the
// creating request's item set it.
KTEST(RtsIfMsg, UnitRepliesCarryTheStatisticsEnabledItem)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/4"), 0);
	static const struct {
		int item;   // -1: the request carries none
		uint32_t want;
	} cases[] = { { -1, 0 }, { 1, 1 }, { 0, 0 } };
	for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		ifl_msg_rec *r = ifl_rec(RTM_ADDGET, "ge-0/0/4", 10 + i);
		if (cases[i].item >= 0) {
			auto *item = static_cast<rts_msg_info_rec *>(mem(sizeof(rts_msg_info_rec)));
			item->sel = IF_INFO_IFL_STATS_EN;
			item->u.ifl_statistics_en.enabled = (uint32_t)cases[i].item;
			auto *items = static_cast<idl_ptr<rts_msg_info_rec> *>(mem(sizeof(idl_ptr<rts_msg_info_rec>)));
			KT_ASSERT_TRUE(items[0].set(item));
			KT_ASSERT_TRUE(r->hdr.info.ptr.set(items));
			r->hdr.info.count = 1;
		}
		KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, r), 0);
		msg g;
		KT_ASSERT_TRUE(recv(so, &g));
		KT_ASSERT_EQ(g.type, (uint32_t)RTS_TYPE_IFL);
		int found = 0;
		const idl_ptr<rts_msg_info_rec> *list = g.hdr()->info.ptr.get();
		for (uint32_t j = 0; list != nullptr && j < g.hdr()->info.count; j++) {
			const rts_msg_info_rec *it = list[j].get();
			if (it != nullptr && it->sel == IF_INFO_IFL_STATS_EN) {
				found++;
				KT_EXPECT_EQ(it->u.ifl_statistics_en.enabled, cases[i].want);
			}
		}
		KT_EXPECT_EQ(found, 1);
	}
	soclose(so);
}

// A unit reply carries the unit's object-index entries (kind 6, keys 26 to
// 28) in one generic item, in the form the request side parses.
KTEST(RtsIfMsg, UnitRepliesCarryTheirObjectIndexEntries)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/6"), 0);
	struct ifl_t *ifl = ifl_get_by_index(add_unit(so, "ge-0/0/6", 2));
	KT_ASSERT_TRUE(ifl != nullptr);
	ifl->ifl_channel = 7;
	ifl->ifl_svc_channel = 9;
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_GET, nullptr, 0, ifl->ifl_index)), 0);
	msg g;
	KT_ASSERT_TRUE(recv(so, &g));
	KT_ASSERT_EQ(g.type, (uint32_t)RTS_TYPE_IFL);
	KT_EXPECT_EQ(((ifl_msg_rec *)g.member)->info_fmt, 1);
	const rts_msg_info_rec *generic = nullptr;
	const idl_ptr<rts_msg_info_rec> *list = g.hdr()->info.ptr.get();
	for (uint32_t j = 0; list != nullptr && j < g.hdr()->info.count; j++)
		if (list[j].get() != nullptr && list[j].get()->sel == RTS_INFO_GENERIC)
			generic = list[j].get();
	KT_ASSERT_TRUE(generic != nullptr);
	KT_ASSERT_EQ(generic->u.iftlv_generic.block.len, 40u);
	struct ifinfo info = { IFINFO_TLVS, 40, 40, (uint8_t *)generic->u.iftlv_generic.block.ptr.get() };
	struct if_obj_entry got[29] = {};   // by id
	KT_ASSERT_EQ(if_process_obj_index(&info, if_fill_obj_array, got, sizeof(got)), 0);
	KT_EXPECT_EQ(got[26].type, 6u);
	KT_EXPECT_EQ(got[26].value, 7u);
	KT_EXPECT_EQ(got[28].type, 6u);
	KT_EXPECT_EQ(got[28].value, 9u);
	// Key 27 is written with value 0 (no services driver).
	const uint8_t *e27 = info.buf + 4 + IF_OBJ_ENTRY_SIZE;
	KT_EXPECT_EQ(le32dec(e27), 6u);
	KT_EXPECT_EQ(le32dec(e27 + 4), 27u);
	KT_EXPECT_EQ(le32dec(e27 + 8), 0u);
	soclose(so);
}

namespace {

// A unit-info producer of six bytes and one item of its own.
uint32_t six_byte_info(int, struct ifl_t *, uint8_t *buf, uint32_t room)
{
	static const uint8_t tlv[6] = { 0xc9, 0, 2, 0, 0xaa, 0xbb };
	if (buf != nullptr && room >= sizeof(tlv))
		memcpy(buf, tlv, sizeof(tlv));
	return sizeof(tlv);
}
int one_item(int, struct ifl_t *, struct iff_info_builder *b)
{
	rts_msg_info_rec *it = b->add(b->ctx, IF_INFO_IFL_STATS_EN);
	if (it == nullptr)
		return ENOMEM;
	it->u.ifl_statistics_en.enabled = 7;
	return 0;
}

} // namespace

// A unit's information object comes with content bit 4 only: the media's
// object part first, then the three object-index entries, format 1, and the
// media's own items; without the bit no generic item and no media items.
KTEST(RtsIfMsg, UnitInformationObjectOnlyWithItsContentBit)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/8"), 0);
	struct ifl_t *ifl = ifl_get_by_index(add_unit(so, "ge-0/0/8", 1));
	KT_ASSERT_TRUE(ifl != nullptr);
	ifl->ifl_channel = 3;
	ifl->ifl_dev->ifd_iflinfo = six_byte_info;
	ifl->ifl_dev->ifd_iflitems = one_item;
	const uint32_t masks[] = { 0x10u, 0x747fu, 0x0u, 0x346bu };
	for (uint32_t mask : masks) {
		struct mbuf *list = nullptr;
		KT_ASSERT_EQ(rts_iflmput(RTM_GET, 0, ifl, mask, &list, nullptr), 0);
		auto *m = static_cast<ifl_msg_rec *>(rts_idl_head(list)->msg.member.get());
		const rts_msg_info_rec *generic = nullptr;
		int media_items = 0;
		const idl_ptr<rts_msg_info_rec> *l = m->hdr.info.ptr.get();
		for (uint32_t j = 0; l != nullptr && j < m->hdr.info.count; j++) {
			const rts_msg_info_rec *it = l[j].get();
			if (it != nullptr && it->sel == RTS_INFO_GENERIC)
				generic = it;
			if (it != nullptr && it->sel == IF_INFO_IFL_STATS_EN && it->u.ifl_statistics_en.enabled == 7)
				media_items++;
		}
		if (!(mask & 0x10)) {
			KT_EXPECT_EQ(generic, nullptr);
			KT_EXPECT_EQ(media_items, 0);
			KT_EXPECT_EQ(m->info_fmt, 0);
		} else {
			KT_ASSERT_TRUE(generic != nullptr);
			KT_EXPECT_EQ(media_items, 1);
			KT_EXPECT_EQ(m->info_fmt, 1);
			const uint8_t *p = generic->u.iftlv_generic.block.ptr.get();
			KT_ASSERT_EQ(generic->u.iftlv_generic.block.len, 6u + 40u);
			KT_EXPECT_EQ(p[0], 0xc9);
			KT_EXPECT_EQ(p[5], 0xbb);
			struct ifinfo info = { IFINFO_TLVS, 40, 40, (uint8_t *)p + 6 };
			struct if_obj_entry got[29] = {};
			KT_ASSERT_EQ(if_process_obj_index(&info, if_fill_obj_array, got, sizeof(got)), 0);
			KT_EXPECT_EQ(got[26].value, 3u);
		}
		m_freem(list);
	}
	ifl->ifl_dev->ifd_iflinfo = nullptr;
	ifl->ifl_dev->ifd_iflitems = nullptr;
	soclose(so);
}

// A family's opaque list from the routing socket: its entries are stored
// keyed by both identifiers; a change merges (an entry of the same two
// identifiers replaced, the others kept); more entries than a request may
// carry are refused with E2BIG and change nothing.
namespace {

struct opaque_entry {
	uint32_t key;   // the two identifiers, first in the high half
	const char *text;
};

int opaque_change(struct socket *so, uint32_t unit, const opaque_entry *entries, uint32_t count, uint32_t pad)
{
	iff_msg_rec *r = iff_rec(RTM_CHANGE, unit, 2);
	auto *item = static_cast<rts_msg_info_rec *>(mem(sizeof(rts_msg_info_rec)));
	item->sel = IF_INFO_OPAQUE;
	uint32_t n = count + pad;
	auto *e = static_cast<rts_opaque_info_rec *>(mem(n * sizeof(rts_opaque_info_rec)));
	for (uint32_t i = 0; i < n; i++) {
		const char *text = i < count ? entries[i].text : "z";
		e[i].id1 = i < count ? (uint16_t)(entries[i].key >> 16) : 9;
		e[i].id2 = i < count ? (uint16_t)entries[i].key : (uint16_t)i;
		e[i].data.ptr.set((uint8_t *)text);
		e[i].data.len = (uint32_t)strlen(text);
	}
	item->u.opaquetlv_block.entries.ptr.set(e);
	item->u.opaquetlv_block.entries.count = n;
	auto *items = static_cast<idl_ptr<rts_msg_info_rec> *>(mem(sizeof(idl_ptr<rts_msg_info_rec>)));
	items[0].set(item);
	r->hdr.info.ptr.set(items);
	r->hdr.info.count = 1;
	return send(so, RTS_TYPE_IFF, r);
}

bool stored(const struct iff_t *iff, uint32_t key, const char *text)
{
	const struct iff_opaque *o = iff->iff_opaque;
	for (uint32_t i = 0; o != nullptr && i < o->count; i++)
		if (o->items[i].type == key)
			return o->items[i].len == strlen(text) && memcmp(o->items[i].data, text, o->items[i].len) == 0;
	return false;
}

} // namespace

KTEST(RtsIfMsg, FamilyOpaqueEntriesAreKeptByTheirTwoIdentifiers)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/7"), 0);
	struct iff_t *iff = inet_of(so, "ge-0/0/7");
	KT_ASSERT_TRUE(iff != nullptr);
	uint32_t unit = iff->iff_ifl->ifl_index;
	const opaque_entry first[] = { { 0x10002, "ab" }, { 0x10003, "cd" } };
	KT_ASSERT_EQ(opaque_change(so, unit, first, 2, 0), 0);
	KT_ASSERT_TRUE(iff->iff_opaque != nullptr);
	KT_EXPECT_EQ(iff->iff_opaque->count, 2u);
	KT_EXPECT_TRUE(stored(iff, 0x10002, "ab"));
	KT_EXPECT_TRUE(stored(iff, 0x10003, "cd"));
	const opaque_entry second[] = { { 0x10002, "xy" }, { 0x20002, "ef" } };
	KT_ASSERT_EQ(opaque_change(so, unit, second, 2, 0), 0);
	KT_EXPECT_EQ(iff->iff_opaque->count, 3u);
	KT_EXPECT_TRUE(stored(iff, 0x10002, "xy"));
	KT_EXPECT_TRUE(stored(iff, 0x10003, "cd"));
	KT_EXPECT_TRUE(stored(iff, 0x20002, "ef"));
	KT_EXPECT_EQ(opaque_change(so, unit, nullptr, 0, 65), E2BIG);
	KT_EXPECT_EQ(iff->iff_opaque->count, 3u);
	soclose(so);
}

// A tagged unit's link-level address (its tag record, as a request gave it)
// comes back in its unit message with every byte of the record; a unit
// without one has no address list.
KTEST(RtsIfMsg, AUnitMessageCarriesItsTagRecord)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/3"), 0);
	uint32_t idx = add_unit(so, "ge-0/0/3", 100);
	KT_ASSERT_NE(idx, 0u);
	struct ifl_t *ifl = ifl_get_by_index(idx);
	KT_ASSERT_TRUE(ifl != nullptr && ifl->ifl_vtag == nullptr);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_GET, nullptr, 0, idx)), 0);
	msg plain;
	KT_ASSERT_TRUE(recv(so, &plain));
	KT_EXPECT_EQ(((ifl_msg_rec *)plain.member)->lladdr.count, 0u);

	// 802.1ad 100 outside 802.1Q 7, two tags
	uint8_t tags[28] = { 28, 18, 6, 0, 0xff, 0xff, 0xff, 0xff, 135, 0, 16, 0,
		0x00, 0x64, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0x88, 0xa8, 0x81, 0x00, 0x00, 0x02 };
	ifl->ifl_vtag = tags;
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_GET, nullptr, 0, idx)), 0);
	msg g;
	bool got = recv(so, &g);
	ifl->ifl_vtag = nullptr;
	KT_ASSERT_TRUE(got);
	auto *l = (ifl_msg_rec *)g.member;
	KT_ASSERT_EQ(l->lladdr.count, 1u);
	const uint8_t *sa = l->lladdr.ptr.get()[0].sa.get();
	KT_ASSERT_TRUE(sa != nullptr);
	// the kernel form of a VLAN address is at least 60 bytes long
	KT_EXPECT_TRUE(sa[0] >= sizeof(tags));
	KT_EXPECT_EQ(memcmp(sa + 1, tags + 1, sizeof(tags) - 1), 0);
	soclose(so);
}

// A unit message names the device at the bottom of the unit's stack as its
// physical device: a VLAN unit on a bundle over a port names the port, a
// unit of a kind that is its own physical unit names its own device.
KTEST(RtsIfMsg, AUnitMessageNamesThePhysicalDeviceUnderIt)
{
	setup();
	struct ifd_t *ge = iftest::new_ifd("ge-0/0/30"), *ae = iftest::new_ifd("ae3", 29, 255);
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	KT_ASSERT_EQ(ifd_attach(ae), 0);
	struct ifl_t *phy = iftest::new_ifl(0), *agg = iftest::new_ifl(1), *vlan = iftest::new_ifl(2, 13);
	KT_ASSERT_EQ(ifl_stack_init(agg, sizeof(struct ifl_t), iftest::IFL_EXTRA), 0);
	KT_ASSERT_EQ(ifl_stack_init(vlan, sizeof(struct ifl_t), iftest::IFL_EXTRA), 0);
	KT_ASSERT_EQ(ifl_attach(ge, phy, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(ae, agg, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(ae, vlan, IFL_PFE_ID_UNKNOWN, 0), 0);
	agg->ifl_under = phy->ifl_index;
	vlan->ifl_under = agg->ifl_index;
	auto phys_of = [](struct ifl_t *l, uint16_t *dev) {
		struct mbuf *list = nullptr;
		if (rts_iflmput(RTM_GET, 0, l, 0, &list, nullptr) != 0 || list == nullptr)
			return -1;
		auto *m = static_cast<ifl_msg_rec *>(rts_idl_head(list)->msg.member.get());
		*dev = m->devidx;
		int phys = m->phys_devidx;
		m_freem(list);
		return phys;
	};
	uint16_t dev = 0;
	KT_EXPECT_EQ(phys_of(vlan, &dev), (int)ge->ifd_index);
	KT_EXPECT_EQ(dev, ae->ifd_index);
	KT_EXPECT_EQ(phys_of(phy, &dev), (int)ge->ifd_index);
	vlan->ifl_linktype = 41;
	KT_EXPECT_EQ(phys_of(vlan, &dev), (int)ae->ifd_index);
	vlan->ifl_linktype = 13;
	vlan->ifl_encaps = 63;
	KT_EXPECT_EQ(phys_of(vlan, &dev), (int)ae->ifd_index);
}

// A stacked unit's delete goes to the card slots its add was keyed by,
// those of its layer-2 device, not of the bundle it is a unit of.
KTEST(RtsIfMsg, AStackedUnitsDeleteKeepsItsLayer2Slots)
{
	setup();
	struct socket *slow = stream_socket();
	struct ifd_t *ge = iftest::new_ifd("ge-1/0/31"), *ae = iftest::new_ifd("ae4", 29, 255);
	ge->ifd_media.ifm_fpc_slot = 1;
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	KT_ASSERT_EQ(ifd_attach(ae), 0);
	struct ifl_t *phy = iftest::new_ifl(0), *agg = iftest::new_ifl(1), *vlan = iftest::new_ifl(2, 13);
	KT_ASSERT_EQ(ifl_stack_init(agg, sizeof(struct ifl_t), iftest::IFL_EXTRA), 0);
	KT_ASSERT_EQ(ifl_stack_init(vlan, sizeof(struct ifl_t), iftest::IFL_EXTRA), 0);
	KT_ASSERT_EQ(ifl_attach(ge, phy, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(ae, agg, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(ae, vlan, IFL_PFE_ID_UNKNOWN, 0), 0);
	agg->ifl_under = phy->ifl_index;
	vlan->ifl_under = agg->ifl_index;
	KT_ASSERT_TRUE(ifl_get_l2ifd(vlan) == ge);
	drain(slow);
	auto *r = (struct rts_ifl_ifstate *)vlan->ifl_ifstate;
	KT_ASSERT_TRUE(r != nullptr);
	ifl_detach(vlan, IFL_PFE_ID_UNKNOWN, 0);
	KT_ASSERT_TRUE(r->del != nullptr);
	KT_EXPECT_EQ(r->del->fpc_slot, 1);
	KT_EXPECT_EQ(r->del->devidx, ae->ifd_index);
	drain(slow);
	soclose(slow);
}

// An address of an IPv6 donor that lends to another unit reaches a client
// only after the borrowing unit's pending record; an IPv4 donor's does not
// wait for its borrowers.
KTEST(RtsIfMsg, AnIpv6DonorsAddressWaitsForItsBorrowers)
{
	setup();
	nd6_init();   // the IPv6 unnumbered callbacks, as the first IPv6 family does
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add_dev(so, "ge-0/0/5"), 0);
	struct ifl_t *du = nullptr, *bu = nullptr;
	struct iff_t *d[2] = {}, *b[2] = {};
	const uint8_t afs[2] = { AF_INET6, AF_INET };
	uint32_t di = add_unit(so, "ge-0/0/5", 0), bi = add_unit(so, "ge-0/0/5", 1);
	du = ifl_get_by_index(di);
	bu = ifl_get_by_index(bi);
	KT_ASSERT_TRUE(du != nullptr && bu != nullptr);
	for (int i = 0; i < 2; i++) {
		KT_ASSERT_EQ(send(so, RTS_TYPE_IFF, iff_rec(RTM_ADD, di, afs[i])), 0);
		KT_ASSERT_EQ(send(so, RTS_TYPE_IFF, iff_rec(RTM_ADD, bi, afs[i])), 0);
		d[i] = iff_find(du, afs[i]);
		b[i] = iff_find(bu, afs[i]);
		KT_ASSERT_TRUE(d[i] != nullptr && b[i] != nullptr);
		auto *un = static_cast<struct iff_un *>(mem(sizeof(struct iff_un)));
		un->iff_un_donor_idx = di;
		b[i]->iff_unnum = un;
		b[i]->iff_flags |= IFF_F_UNNUMBERED;
		KT_ASSERT_EQ(iff_unnum_attach(b[i], iff_unnum_handle_donor_ifa_update), 0);
		KT_EXPECT_EQ(d[i]->iff_kflags & 0x7, IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_OTHER);
	}
	struct ifa_t *a6 = add_addr(d[0]), *a4 = add_addr(d[1]);
	struct socket *late = stream_socket(true);
	struct rts_ifstate_client *cl = sotortcb(late)->rtcb_client;
	KT_ASSERT_TRUE(cl != nullptr);
	// Nothing read yet: the borrower's device comes first.
	KT_EXPECT_EQ(unnum_donor_ifa_get_parent(a6, cl), static_cast<struct rts_ifstate *>(du->ifl_dev->ifd_ifstate));
	KT_EXPECT_EQ(unnum_donor_ifa_get_parent(a4, cl), nullptr);   // IPv6 only
	drain(late);
	KT_EXPECT_EQ(unnum_donor_ifa_get_parent(a6, cl), nullptr);
	auto *f6 = reinterpret_cast<struct rts_ifstate **>(&a6->ifa_ifstate);
	auto *f4 = reinterpret_cast<struct rts_ifstate **>(&a4->ifa_ifstate);
	ifl_change(bu, 1);
	auto *borrower_ifs = static_cast<struct rts_ifstate *>(bu->ifl_ifstate);
	KT_EXPECT_EQ(unnum_donor_ifa_get_parent(a6, cl), borrower_ifs);
	KT_EXPECT_EQ(rts_ifa_get_parent(cl, f6), borrower_ifs);
	KT_EXPECT_EQ(rts_ifa_get_parent(cl, f4), nullptr);
	drain(late);
	// Each family's dump names its donor and the borrowers; an index that
	// is no donor logs nothing.
	int fd = kt_klog_open();
	const char *dumps[2] = { "net.inet6.dump_unnum_table", "net.inet.dump_unnum_table" };
	for (const char *name : dumps) {
		static char got[1024];
		const int writes[2] = { (int)bi, 0 };
		for (int v : writes) {
			u_int seq = msgbufp->write_seq;
			KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
			mbt::log_since(seq, got, sizeof(got));
			if (v != 0) {
				KT_EXPECT_STREQ(got, "");
			} else {
				char want[64];
				snprintf(want, sizeof(want), "Donor index %u, count 1\n", di);
				KT_EXPECT_TRUE(strstr(got, want) != nullptr);
				KT_EXPECT_TRUE(strstr(got, "ge-0/0/5.1 ") != nullptr);
			}
		}
	}
	if (fd >= 0)
		kt_klog_close(fd);
	// Once the borrower leaves, the donor lends to nobody.
	KT_EXPECT_EQ(iff_unnum_detach(b[0]), 0);
	KT_EXPECT_EQ(d[0]->iff_kflags & 0x7, 0);
	ifl_change(bu, 1);
	KT_EXPECT_EQ(rts_ifa_get_parent(cl, f6), nullptr);
	KT_EXPECT_EQ(iff_unnum_detach(b[1]), 0);
	soclose(late);
	soclose(so);
}

MALLOC_DECLARE(M_IDLDEC);

// Stand-ins for the kernel filter table: filter 5 and filter 9 are the
// records of two devices added after the reader caught up.
struct rts_ifstate *test_filters[16];
struct rts_ifstate *test_filter_ifstate(uint32_t index)
{
	return index < 16 ? test_filters[index] : nullptr;
}

// A family waits for the filters its filter-apply blob names, the first
// list before the second; the decoded lists go back to the kernel.
KTEST(RtsIfMsg, FamilyWaitsForTheFiltersOfItsApplyBlob)
{
	setup();
	struct socket *so = kt_rts_socket();
	struct iff_t *iff = add_dev(so, "ge-0/0/8") != 0 ? inet_of(so, "ge-0/0/8") : nullptr;
	KT_ASSERT_TRUE(iff != nullptr);
	struct socket *late = stream_socket(true);
	KT_ASSERT_EQ(kt_rts_setflags(late, 0xf | 1ull << 18 | 1ull << 22), 0);
	struct rts_ifstate_client *cl = sotortcb(late)->rtcb_client;
	KT_ASSERT_TRUE(cl != nullptr);
	drain(late);
	auto *field = reinterpret_cast<struct rts_ifstate **>(&iff->iff_ifstate);
	KT_EXPECT_EQ(rts_iff_get_parent(cl, field), nullptr);

	uint16_t a = add_dev(so, "ge-0/0/9"), b = add_dev(so, "ge-0/0/10");
	KT_ASSERT_TRUE(a != 0 && b != 0);
	test_filters[5] = static_cast<struct rts_ifstate *>(ifd_get_by_index(a)->ifd_ifstate);
	test_filters[9] = static_cast<struct rts_ifstate *>(ifd_get_by_index(b)->ifd_ifstate);
	// attr1 {0, 5}, attr3 {9}, and a byte string the kernel does not read
	static uint8_t blob[] = { 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 5, 0, 3, 0, 4, 0, 0, 0, 9, 0, 5, 0, 2, 'x', 'y', 0, 0 };
	uint8_t *saved = iff->iff_fblob;
	uint32_t saved_len = iff->iff_fblob_len;
	iff->iff_fblob = blob;
	iff->iff_fblob_len = sizeof(blob);
	auto *saved_hook = rts_services.dfw_filter_get_ifstate;
	rts_services.dfw_filter_get_ifstate = test_filter_ifstate;
	const uint64_t held = malloc_type_inuse(M_IDLDEC);
	KT_EXPECT_EQ(rts_iff_get_parent(cl, field), test_filters[5]);
	KT_EXPECT_EQ(malloc_type_inuse(M_IDLDEC), held);
	// With filter 5 taken, filter 9 of the second list.
	test_filters[5] = nullptr;
	KT_EXPECT_EQ(rts_iff_get_parent(cl, field), test_filters[9]);
	KT_EXPECT_EQ(malloc_type_inuse(M_IDLDEC), held);
	drain(late);
	KT_EXPECT_EQ(rts_iff_get_parent(cl, field), nullptr);
	// A blob that does not decode names nothing and keeps nothing.
	static uint8_t bad[] = { 0, 1, 0, 4, 0, 0, 0, 5, 0, 1, 0, 4, 0, 0, 0, 9 };
	iff->iff_fblob = bad;
	iff->iff_fblob_len = sizeof(bad);
	uint16_t c = add_dev(so, "ge-0/0/11");
	KT_ASSERT_TRUE(c != 0);
	test_filters[5] = static_cast<struct rts_ifstate *>(ifd_get_by_index(c)->ifd_ifstate);
	KT_EXPECT_EQ(rts_iff_get_parent(cl, field), nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_IDLDEC), held);
	rts_services.dfw_filter_get_ifstate = saved_hook;
	test_filters[5] = test_filters[9] = nullptr;
	iff->iff_fblob = saved;
	iff->iff_fblob_len = saved_len;
	soclose(late);
	soclose(so);
}

// A device message carries the device's attribute word in its own field,
// the master adding 0x200 while the next-hop optimisation mode is on (a
// backup's device request reads it there); the device flags stay the
// device's.
KTEST(RtsIfMsg, TheOptimisationModeRidesInTheAttributeWord)
{
	struct ifd_t *lo = ifd_find("lo0", 3);
	KT_ASSERT_TRUE(lo != nullptr);
	KT_EXPECT_EQ(lo->ifd_attr, 3);
	const int was = vexa_nh_optimizations_enabled;
	for (int mode : { 0, 1 }) {
		vexa_nh_optimizations_enabled = mode;
		struct mbuf *list = nullptr;
		KT_ASSERT_EQ(rts_ifdmput(RTM_GET, 0, lo, 0, &list), 0);
		KT_ASSERT_TRUE(list != nullptr);
		const auto *m = static_cast<const ifdev_msg_rec *>(rts_idl_head(list)->msg.member.get());
		KT_EXPECT_EQ(m->attr, mode ? 0x203u : 0x3u);
		KT_EXPECT_EQ(m->flags, lo->ifd_flags);
		m_freem(list);
	}
	vexa_nh_optimizations_enabled = was;
}
