// Unit point changes of the interface download: the cross-connect status
// by media, raw TLVs that are no point change; keepalive installs, the PPP
// ioctl's byte order, PPP session downs and the predicates.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/tunnel/if_services.h"
#include "schema/svcif.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifmedia/if_pfe_media.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

struct unit {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	int fd;
	explicit unit(uint8_t link, uint8_t encaps)
	{
		iftest::install_recorder();
		ifd = iftest::new_ifd("xe-0/0/2", 3, 0);
		ifd->ifd_media.ifm_type = 3;
		ifd->ifd_media.ifm_link = link;
		ifl = iftest::new_ifl(5, 3);
		ifl->ifl_dev = ifd;
		ifl->ifl_encaps = encaps;
		fd = kt_klog_open();
	}
	~unit()
	{
		(void)if_pfe_iflconfig_delete(ifl, 3, nullptr);
		if (ifd->ifd_pfe != nullptr) {
			if (ifd->ifd_pfe->ka_sdl != nullptr)
				free(ifd->ifd_pfe->ka_sdl, M_IFDEVICE);
			free(ifd->ifd_pfe, M_DEVBUF);
		}
		free(ifl, M_TEMP);
		free(ifd, M_TEMP);
		kt_klog_close(fd);
	}
	// A CCC information TLV whose one entry is the status.
	int ccc(uint16_t status)
	{
		uint8_t b[8];
		le16enc(b, IFLTLV_CCC_INFO);
		le16enc(b + 2, sizeof(b));
		le16enc(b + 4, 1);
		le16enc(b + 6, status);
		struct if_pc_req pc = {};
		pc.tlv = b;
		pc.tlv_len = sizeof(b);
		return if_pfe_iflpointchange(ifd, ifl, &pc);
	}
	void give_pfe()
	{
		ifd->ifd_pfe = static_cast<struct ifd_pfe *>(malloc(sizeof(struct ifd_pfe), M_DEVBUF, M_WAITOK | M_ZERO));
	}
};

} // namespace

// The status reaches the cross-connect units of the media the link byte
// names and sets (1) or clears (0) their cross-connect flag 0x1000; a unit
// that is none of that media's, or a link byte without a status change,
// refuses it.
KTEST(IfPfeCccStatus, ReachesTheCrossConnectUnitsOfEachMedia)
{
	struct {
		const char *name;
		uint8_t link, encaps;
		int rc;
		bool flagged;   // 0x1000 after status 1
	} cases[] = {
		{ "Ethernet cross-connect unit", 1, 27, 0, true },
		{ "Ethernet VPLS unit on link 68", 68, 51, 0, true },
		{ "plain Ethernet unit", 1, 0, EOPNOTSUPP, false },
		{ "link 90 cross-connect unit", 90, 39, 0, true },
		{ "link 90 other unit: punted", 90, 14, 0, false },
		{ "translational PPP unit", 27, 37, 0, true },
		{ "PPP unit of another kind", 27, 4, EOPNOTSUPP, false },
		{ "link byte without a status change", 2, 27, EOPNOTSUPP, false },
	};
	for (const auto &c : cases) {
		unit u(c.link, c.encaps);
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(u.ccc(1), c.rc);
		KT_EXPECT_EQ((u.ifl->ifl_flags & 0x1000) != 0, c.flagged);
		if (c.rc == EOPNOTSUPP)
			KT_EXPECT_TRUE(kt_rts_logged(seq, "IFL xe-0/0/2.5: Unexpected TLV - ifd_link"));
		if (c.flagged) {
			const int before = iftest::rec.ifl_change;
			KT_EXPECT_EQ(u.ccc(0), 0);
			KT_EXPECT_EQ(u.ifl->ifl_flags & 0x1000, 0u);
			KT_EXPECT_TRUE(iftest::rec.ifl_change > before);
		}
	}
	// A Frame Relay device takes only its cross-connect kinds.
	struct ifl_t l = {};
	for (uint8_t e : { 13, 36, 71, 75 }) {
		l.ifl_encaps = e;
		KT_EXPECT_TRUE(fr_ifl_is_ccc_tcc(&l));
	}
	l.ifl_encaps = 10;
	KT_EXPECT_FALSE(fr_ifl_is_ccc_tcc(&l));
}

// A unit's request block repeats its configuration: a raw TLV that no
// point-change handler takes changes nothing and fails nothing, one the
// generic handler takes is applied, and an item of an unknown type is
// still refused.
KTEST(IfPfeIflPointChange, RawTlvsThatAreNoPointChangeAreSkipped)
{
	unit u(1, 0);
	uint8_t b[16] = {};
	le16enc(b, IFLTLV_ACCEPT_SRC_MAC);   // 8 bytes
	le16enc(b + 2, 8);
	le16enc(b + 8, 225);                 // the hold bit: bit 3 set
	le16enc(b + 10, 6);
	b[12] = 3;
	b[13] = 1;
	struct if_pc_req pc = {};
	pc.tlv = b;
	pc.tlv_len = sizeof(b);
	KT_EXPECT_EQ(if_pfe_iflpointchange(u.ifd, u.ifl, &pc), 0);
	KT_EXPECT_EQ(u.ifl->ifl_hold_mask, 0x8);
	uint8_t v[4] = {};
	const struct if_info_item it[] = { { 999, v, sizeof(v) } };
	struct if_pc_req i = {};
	i.items = it;
	i.nitems = 1;
	KT_EXPECT_EQ(if_pfe_iflpointchange(u.ifd, u.ifl, &i), EOPNOTSUPP);
}

namespace {

int ka_calls, ka_last_min;
const uint8_t *ka_last_addr;
int ka_fn(struct ifd_t *, void *, const uint8_t *addr, uint32_t minimum)
{
	ka_calls++;
	ka_last_addr = addr;
	ka_last_min = (int)minimum;
	return 0;
}

} // namespace

// The device keeps its own copy of the keepalive record and hands the
// address after the name; a short record is refused before anything
// changes; without a record the copy goes.
KTEST(IfPfeKeepalive, TheDeviceKeepsItsRecordAndTheFunctionGetsTheAddress)
{
	unit u(10, 0);
	u.give_pfe();
	// header, the name "ka", then the 4-byte block
	uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 23, 2, 4, 0, 'k', 'a', 9, 8, 7, 6 };
	ka_calls = 0;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(if_pfe_set_ka_func(u.ifd, sdl, ka_fn, 20), EINVAL);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "xe-0/0/2: sdl_len < sizeof_ka_struct"));
	// a block of 8 does not fit behind the name
	KT_EXPECT_EQ(if_pfe_set_ka_func(u.ifd, sdl, ka_fn, 8), EINVAL);
	// a name length that runs past the record
	sdl[9] = 200;
	KT_EXPECT_EQ(if_pfe_set_ka_func(u.ifd, sdl, ka_fn, 4), EINVAL);
	sdl[9] = 2;
	KT_EXPECT_EQ(ka_calls, 0);
	KT_EXPECT_TRUE(u.ifd->ifd_pfe->ka_sdl == nullptr);
	KT_EXPECT_EQ(if_pfe_set_ka_func(u.ifd, sdl, ka_fn, 4), 0);
	KT_EXPECT_EQ(ka_calls, 1);
	const uint8_t *kept = u.ifd->ifd_pfe->ka_sdl;
	KT_ASSERT_TRUE(kept != nullptr);
	KT_EXPECT_TRUE(kept != sdl);
	KT_EXPECT_TRUE(ka_last_addr == kept + 14);
	KT_EXPECT_EQ(ka_last_addr[0], 9);
	// The same length is overwritten in place.
	sdl[14] = 1;
	KT_EXPECT_EQ(if_pfe_set_ka_func(u.ifd, sdl, ka_fn, 4), 0);
	KT_EXPECT_TRUE(u.ifd->ifd_pfe->ka_sdl == kept);
	KT_EXPECT_EQ(kept[14], 1);
	KT_EXPECT_EQ(if_pfe_set_ka_func(u.ifd, nullptr, ka_fn, 12), 0);
	KT_EXPECT_EQ(ka_calls, 3);
	KT_EXPECT_TRUE(ka_last_addr == nullptr);
	KT_EXPECT_TRUE(u.ifd->ifd_pfe->ka_sdl == nullptr);
	// A device of no Frame Relay keepalive kind has nothing to switch.
	unit e(1, 0);
	KT_EXPECT_EQ(if_pfe_ka_onoff(e.ifd), 0);
}

// The PPP ioctl's fields sit at the body offsets the kind-8 conversion
// turns to network order.
KTEST(IfPfeIoctl, ThePppIoctlPayloadLeavesInNetworkOrder)
{
	struct if_msg_ifd_ioctl_body b = {};
	b.kind = IF_PFE_IOCTL_PPP;
	struct if_pfe_ppp_ioctl p = { 0x01020304, 0x0506, 12, 0x0708, 0x0003 };
	memcpy(b.payload, &p, sizeof(p));
	if_msg_ifd_ioctl_hton(&b);
	const uint8_t *raw = reinterpret_cast<const uint8_t *>(&b);
	KT_EXPECT_EQ(be32dec(raw + 8), 0x01020304u);
	KT_EXPECT_EQ(be16dec(raw + 12), 0x0506);
	KT_EXPECT_EQ(be16dec(raw + 14), 12);
	KT_EXPECT_EQ(be16dec(raw + 16), 0x0708);
	KT_EXPECT_EQ(be16dec(raw + 18), 0x0003);
	// Without unit, device or peer there is nothing to build.
	unit u(4, 0);
	KT_EXPECT_EQ(if_msg_ifd_ppp_ioctl_update(nullptr, 1, nullptr), EINVAL);
	KT_EXPECT_EQ(if_msg_ifd_ppp_ioctl_update(u.ifl, 1, nullptr), EINVAL);
	KT_EXPECT_EQ(if_pfe_chan_ifd_ifl_pfe_update(u.ifl, nullptr, 1), EINVAL);
}

// A session-down report for a unit that is no PPP unit changes nothing.
KTEST(IfPfeSessionDown, AUnitThatIsNoPppUnitIsLeftAlone)
{
	unit u(1, 0);
	u_int seq = msgbufp->write_seq;
	const uint32_t flags = u.ifl->ifl_flags;
	u.ifl->ifl_index = 77;
	if_pfe_ppp_session_down(u.ifl);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "if_pfe_ppp_session_down: ifl 77 is not ppp interface"));
	KT_EXPECT_EQ(u.ifl->ifl_flags, flags);
	seq = msgbufp->write_seq;
	if_pfe_services_lns_ppp_session_down(nullptr);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "if_pfe_services_lns_ppp_session_down: ifl not found"));
}

// The predicates of the media and statistics code.
KTEST(IfPfePredicates, BundlingApsPreservationAndPolicies)
{
	unit u(1, 0);
	u.ifd->ifd_media.ifm_fpc_slot = 1;
	KT_EXPECT_FALSE(ifd_is_np_bundled(u.ifd));   // no media block
	u.give_pfe();
	struct if_pfe_media_list list = {};
	u.ifd->ifd_pfe->media = &list;
	KT_EXPECT_FALSE(ifd_is_np_bundled(u.ifd));
	list.np_bundle[1] = 4;
	KT_EXPECT_TRUE(ifd_is_np_bundled(u.ifd));
	u.ifd->ifd_media.ifm_fpc_slot = 255;
	KT_EXPECT_FALSE(ifd_is_np_bundled(u.ifd));
	u.ifd->ifd_media.ifm_fpc_slot = 1;
	u.ifd->ifd_media.ifm_type = 9;
	KT_EXPECT_FALSE(ifd_is_np_bundled(u.ifd));

	// An APS controller with a media plug-in keeps its interface; a
	// channel of one, or one without plug-ins, does not.
	u.ifd->ifd_media.ifm_link = IFD_LINK_APS_CONTROLLER;
	KT_EXPECT_FALSE(ifd_supports_aps_preserve_interface(u.ifd));
	list.entry[0].media = 3;
	list.count = 1;
	KT_EXPECT_TRUE(ifd_supports_aps_preserve_interface(u.ifd));
	u.ifd->ifd_level = 1;
	KT_EXPECT_FALSE(ifd_supports_aps_preserve_interface(u.ifd));
	u.ifd->ifd_level = 0;
	u.ifd->ifd_media.ifm_link = 1;
	KT_EXPECT_FALSE(ifd_supports_aps_preserve_interface(u.ifd));
	u.ifd->ifd_pfe->media = nullptr;

	KT_EXPECT_EQ(if_pfe_ifd_needs_ifl_update(u.ifd), 0);   // no PIC
	KT_EXPECT_EQ(if_pfe_get_stackifl_state(u.ifl), 1);     // no driver below says otherwise
	u.ifl->ifl_index = 3;
	KT_EXPECT_FALSE(ifl_is_cos_policy_attached(u.ifl));   // no blob for the unit
}

// A family's services item takes only the hard-down bit of its
// family-flags entries; entries of other selectors are passed over.
KTEST(IfPfeIffPointChange, AServicesItemTakesOnlyTheHardDownBit)
{
	unit u(1, 0);
	struct iff_t *iff = iftest::new_iff(2);
	iff->iff_ifl = u.ifl;
	iff->iff_flags = 0x10;
	services_config_info_rec flags = {};
	flags.sel = SVC_CFG_IFF_FLAGS;
	flags.u.services_iff_flags.mask = 0x4 | 0x10;
	flags.u.services_iff_flags.value = 0x4;
	services_config_info_rec magic = {};
	magic.sel = 3;
	idl_ptr<services_config_info_rec> list[2];
	list[0].set(&magic);
	list[1].set(&flags);
	if_services_tlv_rec t = {};
	t.configs.ptr.set(list);
	t.configs.count = 2;
	const struct if_info_item it = { IFLITEM_SERVICES, &t, 4, sizeof(t) };
	uint32_t changes = 0;
	KT_EXPECT_EQ(services_iff_pointchange_tlv(u.ifl, iff, &it, &changes), 0);
	KT_EXPECT_EQ(iff->iff_flags, 0x14u);
	KT_EXPECT_EQ(changes, 0x2u);
	// The same again changes nothing.
	changes = 0;
	KT_EXPECT_EQ(services_iff_pointchange_tlv(u.ifl, iff, &it, &changes), 0);
	KT_EXPECT_EQ(changes, 0u);
	free(iff, M_TEMP);
}

namespace {

// An ATM port's driver: the forwarding-side state it hears of each unit.
int atm_heard[4];
int atm_unit_state(struct ifd_t *, struct ifl_t *ifl, int down)
{
	if (ifl->ifl_subunit < 4)
		atm_heard[ifl->ifl_subunit] = down ? 1 : 2;
	return 0;
}

} // namespace

// An ATM port taken down and up on the forwarding side tells its driver of
// every unit with the device's state and marks the device changed; a port
// whose driver has no unit operation is only marked.
KTEST(IfPfeIffDown, AnAtmPortsUnitsHearTheDevicesForwardingSideState)
{
	static struct atm_drv_ops ops;
	bzero(&ops, sizeof(ops));
	ops.aifd_ifl_state = atm_unit_state;
	struct ifd_t *ifd = iftest::new_ifd("at-0/0/1", 9, 0);
	ifd->ifd_media.ifm_type = 9;
	ifd->ifd_media.ifm_link = 8;
	KT_ASSERT_EQ(ifd_attach(ifd), 0);
	KT_ASSERT_EQ(atm_alloc_ifd_state(ifd, &ops), 0);
	struct ifl_t *units[2] = { iftest::new_ifl(0), iftest::new_ifl(3) };
	for (struct ifl_t *l : units) {
		l->ifl_dev = ifd;
		KT_EXPECT_EQ(ifl_attach(ifd, l, 0xffff, 0), 0);
	}
	bzero(atm_heard, sizeof(atm_heard));
	KT_EXPECT_EQ(if_pfe_ifd_iffdown(ifd, 0), 0);
	KT_EXPECT_NE(ifd->ifd_flags & IFD_F_IFFDOWN, 0u);
	KT_EXPECT_EQ(atm_heard[0], 1);
	KT_EXPECT_EQ(atm_heard[3], 1);
	KT_EXPECT_EQ(atm_heard[1], 0);
	KT_EXPECT_EQ(if_pfe_ifd_iffdown(ifd, 1), 0);
	KT_EXPECT_EQ(ifd->ifd_flags & IFD_F_IFFDOWN, 0u);
	KT_EXPECT_EQ(atm_heard[0], 2);
	KT_EXPECT_EQ(atm_heard[3], 2);
	ops.aifd_ifl_state = nullptr;
	bzero(atm_heard, sizeof(atm_heard));
	KT_EXPECT_EQ(if_pfe_ifd_iffdown(ifd, 0), 0);
	KT_EXPECT_NE(ifd->ifd_flags & IFD_F_IFFDOWN, 0u);
	KT_EXPECT_EQ(atm_heard[0] + atm_heard[3], 0);
	for (struct ifl_t *l : units) {
		ifl_detach(l, 0xffff, 0);
		free(l, M_TEMP);
	}
	atm_free_ifd_state(ifd);
	ifd_detach(ifd);
	free(ifd, M_TEMP);
}
