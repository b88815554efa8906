// The generic device change: which requests it takes, what it refuses
// (encapsulations a port or card cannot carry, a port type change, an MTU
// past the multi-stream limit, schedulers, an encapsulation change under
// units), what a refusal leaves, the multi-rate SONET speed rule, the
// cookie and multicast statistics, and the change it reports.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_subifd.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/if_fixture.h"

namespace {

const struct if_pfe_driver no_tlv_driver = { nullptr, nullptr, nullptr };

struct dev {
	struct ifd_t *ifd;
	struct pic p = {};
	int fd;
	u_int seq;
	explicit dev(const char *name = "demux0", uint16_t porttype = 107, uint16_t pic_type = 0)
	{
		iftest::install_recorder();
		ifd = iftest::new_ifd(name, porttype, 255);
		ifd_attach(ifd);
		if_pfe_ifd_attach(ifd, &no_tlv_driver);
		p.pic_type_id = pic_type;
		ifd->ifd_pic = pic_type != 0 ? &p : nullptr;
		ifd->ifd_flags = 0x10;
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
	}
	~dev()
	{
		ifd->ifd_pic = nullptr;
		(void)if_pfe_free_ifc(ifd);
		fr_free_ifd_state(ifd);
		sppp_free_ifd_state(ifd);
		ifd_detach(ifd);
		kt_klog_close(fd);
	}
	int change(const struct ifd_media_blk *mb, uint32_t flags = 0x10, uint32_t cookie = 0)
	{
		attrs = {};
		attrs.blk = mb;
		struct ifd_req req = {};
		req.attrs = mb != nullptr ? &attrs : nullptr;
		req.dev_flags = flags;
		req.cookie = cookie;
		return if_pfe_ifdconfig_change(ifd, 2, &req);
	}
	bool logged(const char *text)
	{
		static char buf[8192];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
	struct ifd_attrs attrs = {};
};

struct ifd_media_blk media(uint8_t link = 0, uint32_t mtu = 0, uint16_t porttype = 0)
{
	struct ifd_media_blk m = {};
	m.link = link;
	m.mtu = mtu;
	m.porttype = porttype;
	return m;
}

} // namespace

// Encapsulations by port and card: the cross-connect Frame Relay kinds
// need a controller or serial port or an X card, the flexible kind a
// controller port or an F card; the Frame Relay kinds install the Frame
// Relay units, PPP the serial links' PPP unit, MFR the member link's
// bundle link, 57 and 58 the one unit under a dialer; the other WAN kinds have no driver in this system; any
// other kind is taken.
KTEST(IfPfeIfdCfg, EncapsulationsByPortAndCard)
{
	struct {
		uint8_t link;
		uint16_t porttype, pic;
		int err;
		const char *line;
	} cases[] = {
		{ 48, 17, 1543, EINVAL, "encap Extended FR CCC/TCC not allowed ifd(so-0/0/0)" },
		{ 49, 17, 1543, EINVAL, "encap Extended FR CCC/TCC not allowed ifd(so-0/0/0)" },
		{ 48, 17, 1542, 0, nullptr },
		{ 48, 40, 0, 0, nullptr },            // a controller port
		{ 49, 3, 0, 0, nullptr },             // a serial port
		{ 50, 1, 1543, EINVAL, "encap Flexible-frame-relay not allowed ifd(so-0/0/0)" },
		{ 50, 1, 2574, 0, nullptr },
		{ 50, 151, 0, 0, nullptr },
		{ 5, 17, 0, 0, nullptr },             // Frame Relay
		{ 4, 17, 0, 0, nullptr },             // PPP
		{ 27, 17, 0, EOPNOTSUPP, "encapsulation 27 has no driver" },   // PPP cross-connect
		{ 39, 17, 0, 0, nullptr },            // an MFR bundle's member link
		{ 57, 17, 0, 0, nullptr },            // a device under a dialer
		{ 58, 17, 0, 0, nullptr },
		{ 51, 1, 0, 0, nullptr },
		{ 14, 17, 1543, 0, nullptr },
	};
	for (const auto &c : cases) {
		dev d("so-0/0/0", c.porttype, c.pic);
		const struct ifd_media_blk m = media(c.link);
		KT_EXPECT_EQ(d.change(&m), c.err);
		KT_EXPECT_EQ(d.ifd->ifd_media.ifm_link, c.err == 0 ? c.link : 0);
		if (c.line != nullptr)
			KT_EXPECT_TRUE(d.logged(c.line));
		// Nothing is reported for a refused request.
		KT_EXPECT_EQ(iftest::rec.ifd_change, c.err == 0 ? 1 : 0);
		// A Frame Relay kind makes the device's units Frame Relay units
		// whose DLCIs take channels; the others leave the hooks alone.
		const bool sub = c.link == 57 || c.link == 58;
		const bool fr = c.err == 0 && c.link != 51 && c.link != 14 && c.link != 4 && c.link != 39 && !sub;
		KT_EXPECT_EQ(d.ifd->ifd_iflconfig == mfr_bl_iflconfig, c.link == 39);
		KT_EXPECT_EQ(d.ifd->ifd_input == mfr_bl_ifl_input, c.link == 39);
		// PPP makes them the serial links' single PPP unit.
		KT_EXPECT_EQ(d.ifd->ifd_iflconfig == sppp_iflconfig, c.err == 0 && c.link == 4);
		KT_EXPECT_EQ(d.ifd->ifd_sppp != nullptr, c.err == 0 && c.link == 4);
		// A device under a dialer carries the one sub-interface unit.
		KT_EXPECT_EQ(d.ifd->ifd_iflconfig == subifd_iflconfig, sub);
		KT_EXPECT_EQ(d.ifd->ifd_iflconfig == fr_iflconfig, fr);
		KT_EXPECT_EQ(d.ifd->ifd_fr != nullptr, fr);
		KT_EXPECT_EQ(if_pfe_ifc_of(d.ifd) != nullptr, fr);
		if (fr)
			KT_EXPECT_EQ(d.ifd->ifd_media.ifm_hdrlen, 2);
	}
}

// A device with a unit keeps its encapsulation: the change's own code,
// no line; the same encapsulation again is no change.
KTEST(IfPfeIfdCfg, EncapsulationStaysWhileUnitsExist)
{
	dev d;
	d.ifd->ifd_media.ifm_link = 14;
	struct ifl_t *l = iftest::new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d.ifd, l, 0, 0), 0);
	const struct ifd_media_blk m = media(51), same = media(14);
	KT_EXPECT_EQ(d.change(&m), EISCONN);
	KT_EXPECT_EQ(d.ifd->ifd_media.ifm_link, 14);
	KT_EXPECT_FALSE(d.logged("encap"));
	KT_EXPECT_EQ(d.change(&same), 0);
	ifl_detach(l, 0, 1);
}

// Refusals after the flags: a port type change and an MTU past the limit
// leave the request's flags applied (and reported), the old MTU, and the
// Part of the media that comes after them untaken.
KTEST(IfPfeIfdCfg, RefusalsLeaveTheFlagsTaken)
{
	{
		dev d;
		struct ifd_media_blk m = media(0, 1600, 108);
		KT_EXPECT_EQ(d.change(&m, 0x110), EINVAL);
		KT_EXPECT_EQ(d.ifd->ifd_flags, 0x110u);
		KT_EXPECT_EQ(d.ifd->ifd_media.ifm_mtu, 0u);
		KT_EXPECT_EQ(d.ifd->ifd_media.ifm_porttype, 107);
	}
	int max = qzv_ifd_max_mtu_multi_stream();
	struct {
		uint16_t porttype;
		uint32_t mtu;
		int err;
	} mtus[] = {
		{ 8, (uint32_t)max + 1, EINVAL },
		{ 9, (uint32_t)max + 1, EINVAL },
		{ 14, (uint32_t)max + 1, EINVAL },
		{ 8, (uint32_t)max, 0 },
		{ 7, 9000, 0 },
	};
	for (const auto &c : mtus) {
		dev d("demux0", c.porttype);
		d.ifd->ifd_media.ifm_mtu = 1500;
		struct ifd_media_blk m = media(0, c.mtu);
		m.up_hold = 7;
		KT_EXPECT_EQ(d.change(&m), c.err);
		KT_EXPECT_EQ(d.ifd->ifd_media.ifm_mtu, c.err == 0 ? c.mtu : 1500u);
		KT_EXPECT_EQ(d.ifd->ifd_pfe->media_cfg.up_hold, c.err == 0 ? 7u : 0u);
		if (c.err != 0) {
			KT_EXPECT_TRUE(d.logged("exceeds the max (4500) allowed"));
			KT_EXPECT_TRUE(d.logged("Previous MTU is retained."));
		}
	}
}

// Schedulers: no card here gives a port scheduler resources.
KTEST(IfPfeIfdCfg, SchedulersAreRefused)
{
	struct {
		uint16_t linkflags;
		const char *line;
	} cases[] = {
		{ 0x10, "demux0 (porttype 107) doesn't support per-unit-scheduler" },
		{ 0x400, "demux0 (porttype 107) doesn't support shared-scheduler" },
		{ 0x4000, "demux0 (porttype 107) doesn't support hierarchical-scheduler" },
	};
	for (const auto &c : cases) {
		dev d;
		struct ifd_media_blk m = media(0, 1600);
		m.linkflags = c.linkflags;
		KT_EXPECT_EQ(d.change(&m, 0x110), EINVAL);
		KT_EXPECT_TRUE(d.logged(c.line));
		// Checked before anything is taken.
		KT_EXPECT_EQ(d.ifd->ifd_flags, 0x10u);
		KT_EXPECT_EQ(d.ifd->ifd_media.ifm_mtu, 0u);
	}
	dev d;
	struct ifd_media_blk m = media();
	m.linkflags = 0x181;
	KT_EXPECT_EQ(d.change(&m), 0);
	KT_EXPECT_EQ(d.ifd->ifd_pfe->media_cfg.linkflags, 0x181);
}

// What a change reports: flags 0x2, media 0x4, a new cookie 0x20, and
// nothing for the same cookie or flags outside the settable set.
KTEST(IfPfeIfdCfg, TheChangeReportsWhatItTook)
{
	dev d;
	const struct ifd_media_blk m = media(0, 1600);
	struct {
		const struct ifd_media_blk *mb;
		uint32_t flags, cookie;
		int changes;
		uint32_t mask;
	} cases[] = {
		{ nullptr, 0x10, 77, 1, 0x20 },
		{ nullptr, 0x10, 77, 0, 0 },      // the same cookie
		{ nullptr, 0x11, 0, 0, 0 },       // 0x1 is not settable
		{ nullptr, 0x2110, 0, 1, 0x2 },
		{ &m, 0x2110, 0, 1, 0x4 },
		{ &m, 0x10, 78, 1, 0x26 },
	};
	for (const auto &c : cases) {
		int before = iftest::rec.ifd_change;
		KT_EXPECT_EQ(d.change(c.mb, c.flags, c.cookie), 0);
		KT_EXPECT_EQ(iftest::rec.ifd_change - before, c.changes);
		if (c.changes)
			KT_EXPECT_EQ(iftest::rec.last_mask, c.mask);
	}
	KT_EXPECT_EQ(d.ifd->ifd_pfe->cookie, 78u);
	KT_EXPECT_EQ(d.ifd->ifd_flags, 0x10u);
}

// Multicast statistics follow bit 0 of the device-specific flags.
KTEST(IfPfeIfdCfg, MulticastStatisticsFollowTheSpecificFlag)
{
	dev d;
	struct ifd_req req = {};
	req.dev_flags = 0x10;
	req.spec_given = 1;
	req.spec_flags = 0x5;
	KT_EXPECT_EQ(if_pfe_ifdconfig_change(d.ifd, 2, &req), 0);
	KT_EXPECT_TRUE(d.ifd->ifd_pfe->mcast_stats != nullptr);
	KT_EXPECT_EQ(d.ifd->ifd_pfe->mcast_flags, 0x5u);
	KT_EXPECT_EQ(iftest::rec.last_mask, 0x2u);
	req.spec_flags = 0x4;
	KT_EXPECT_EQ(if_pfe_ifdconfig_change(d.ifd, 2, &req), 0);
	KT_EXPECT_TRUE(d.ifd->ifd_pfe->mcast_stats == nullptr);
	KT_EXPECT_EQ(d.ifd->ifd_pfe->mcast_flags, 0x4u);
	// A bundle member's block stays when the flag goes.
	req.spec_flags = 0x1;
	KT_EXPECT_EQ(if_pfe_ifdconfig_change(d.ifd, 2, &req), 0);
	d.ifd->ifd_pfe->in_bundle = 1;
	req.spec_flags = 0;
	KT_EXPECT_EQ(if_pfe_ifdconfig_change(d.ifd, 2, &req), 0);
	KT_EXPECT_TRUE(d.ifd->ifd_pfe->mcast_stats != nullptr);
	d.ifd->ifd_pfe->in_bundle = 0;
	KT_EXPECT_EQ(if_pfe_ifdconfig_delete(d.ifd), 0);
	// (the delete detached and freed the record)
	d.ifd->ifd_pfe = nullptr;
	ifd_attach(d.ifd);
}

// The multi-rate SONET speed rule, and speeds of serial ports on other
// cards.
KTEST(IfPfeIfdCfg, SpeedsOfSerialPortsByCard)
{
	constexpr uint64_t OC3 = 155520000ull, OC12 = 622080000ull;
	struct {
		const char *name;
		uint16_t porttype, pic;
		uint64_t want, got;
		const char *line;
	} cases[] = {
		{ "so-0/0/1", 3, 686, OC12, OC3, "invalid speed setting. Discard the change." },
		{ "so-0/0/0", 3, 686, OC12, OC12, nullptr },
		{ "so-0/0/0:1", 3, 686, OC12, OC3, "invalid speed setting. Discard the change." },
		{ "so-0/0/0", 3, 685, 1000, OC12, "invalid speed setting, reset it to 622080000." },
		{ "so-0/0/2", 3, 687, 1000, OC3, "invalid speed setting. Discard the change." },
		{ "so-0/0/0", 3, 686, OC3, OC3, nullptr },
		{ "so-0/0/0", 3, 688, OC12, OC3, "invalid speed setting. Discard the change." },
		{ "so-0/0/0", 3, 683, 1000, 1000, nullptr },
		{ "so-0/0/0", 3, 0, 1000, 5, nullptr },        // no card: kept
		{ "so-0/0/0", 3, 1543, 1000, 5, "speed is not configurable for this pic." },
		{ "so-0/0/0", 17, 1543, 1000, 1000, nullptr },  // not serial
	};
	for (const auto &c : cases) {
		dev d(c.name, c.porttype, c.pic);
		d.ifd->ifd_media.ifm_speed = 5;
		struct ifd_media_blk m = media();
		m.speed = c.want;
		KT_EXPECT_EQ(d.change(&m), 0);
		KT_EXPECT_EQ(d.ifd->ifd_media.ifm_speed, c.got);
		if (c.line != nullptr)
			KT_EXPECT_TRUE(d.logged(c.line));
	}
}

// A device whose APS is disabled keeps its forwarding-side down bit
// through a flags change unless fast APS switching is configured: the
// fast_switch_flags of the request's own item 331 on a root device.
KTEST(IfPfeIfdCfg, ApsDisabledDeviceKeepsItsDownBitWithoutFastSwitching)
{
	struct {
		bool aps_disabled;
		bool item;
		uint8_t fast_switch_flags;
		uint32_t item_len;
		bool applied;
	} cases[] = {
		{ true, false, 0, 0, false },
		{ true, true, 0, 61, false },
		{ true, true, 2, 61, true },
		{ true, true, 1, 61, true },
		{ true, true, 2, 0, false },     // an empty item names no setting
		{ false, false, 0, 0, true },
	};
	for (const auto &c : cases) {
		dev d("so-0/0/0", 17);
		const uint32_t base = 0x10 | (c.aps_disabled ? IFD_F_APS_DISABLED : 0);
		d.ifd->ifd_flags = base;
		uint8_t value[61] = {};
		value[0] = c.fast_switch_flags;
		const struct if_info_item it = { IF_INFO_APS_FAST_SWITCH, value, c.item_len, 0 };
		struct ifd_req req = {};
		req.dev_flags = 0x10 | IFD_F_IFFDOWN;
		req.items = c.item ? &it : nullptr;
		req.nitems = c.item ? 1 : 0;
		// (the fixture's driver takes no items: a request with one ends
		// in EINVAL once the flags are taken)
		KT_EXPECT_EQ(if_pfe_ifdconfig_change(d.ifd, 2, &req), c.item ? EINVAL : 0);
		KT_EXPECT_EQ((d.ifd->ifd_flags & IFD_F_IFFDOWN) != 0, c.applied);
		KT_EXPECT_EQ(d.ifd->ifd_flags & IFD_F_APS_DISABLED, base & IFD_F_APS_DISABLED);
	}
}

// A PPP device's change carries its keepalive block behind the name of
// its link-level address: the unit's keepalive record takes it, and a
// record too short for the block refuses the change.
KTEST(IfPfeIfdCfg, KeepaliveSettingsReachThePppUnit)
{
	mtx_lock(&Giant);
	{
		dev d("so-0/1/0", 2);
		d.ifd->ifd_media.ifm_mtu = 1500;
		const struct ifd_media_blk ppp = media(IFML_PPP);
		KT_ASSERT_EQ(d.change(&ppp), 0);
		struct ifd_req dreq = {};
		struct ifl_req lr = {};
		struct ifl_config_arg arg = { &dreq, &lr, nullptr };
		KT_ASSERT_EQ(sppp_iflconfig(d.ifd, nullptr, IFR_ADD, &arg), 0);
		struct sppp *sp = sppp_of(arg.result);
		KT_ASSERT_TRUE(sp != nullptr);
		// interval 30, up count 2, down count 5
		const uint16_t ival = 30;
		uint8_t sdl[20] = { 20, 18, 0, 0, 0, 0, 0, 0, 23, 4, 0, 0, 's', 'o', '-', '0' };
		memcpy(sdl + 16, &ival, 2);
		sdl[18] = 2;
		sdl[19] = 5;
		const struct ifd_media_blk same = media(0);
		d.attrs = {};
		d.attrs.blk = &same;
		struct ifd_req req = {};
		req.attrs = &d.attrs;
		req.dev_flags = 0x10;
		req.ka_cfg = sdl;
		// A unit the daemon runs keeps its keepalives in its PPP record.
		struct ka_values {
			unsigned v[3];
			unsigned operator[](int i) const { return v[i]; }
		};
		auto ka = [&]() -> ka_values {
			if (const struct uppp_ifl *u = arg.result->ifl_uppp)
				return { { u->ka_interval, u->ka_up_count, u->ka_down_count } };
			return { { sp->pp_interval, sp->pp_upcnt, sp->pp_downcnt } };
		};
		KT_EXPECT_EQ(if_pfe_ifdconfig_change(d.ifd, 2, &req), 0);
		KT_EXPECT_EQ(ka()[0], 30u);
		KT_EXPECT_EQ(ka()[1], 2u);
		KT_EXPECT_EQ(ka()[2], 5u);
		KT_EXPECT_TRUE(d.ifd->ifd_pfe->ka_sdl != nullptr);
		sdl[0] = 18;   // two bytes of the block missing
		KT_EXPECT_EQ(if_pfe_ifdconfig_change(d.ifd, 2, &req), EINVAL);
		KT_EXPECT_TRUE(d.logged("so-0/1/0: sdl_len < sizeof_ka_struct"));
		KT_EXPECT_EQ(ka()[0], 30u);
		KT_EXPECT_EQ(sppp_iflconfig(d.ifd, arg.result, IFR_DELETE, nullptr), 0);
	}
	mtx_unlock(&Giant);
}
