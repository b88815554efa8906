// The Ethernet media driver: its eight device types, the checks of a port's
// add (each refusal leaves no device and no memory behind), the port it
// builds, and the system TPID table shared by the ports.
#include "sys/net/if/if.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tree/itable.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_services.h"
#include "schema/ether_info.h"
#include "schema/ifd.h"
#include "schema/info.h"
#include "schema/primitives.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/net/if/if_stats.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netpfe/ge_fixture.h"
#include "tests/sys/netpfe/ifm_wait.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"

using namespace getest;

KTEST(EtherDriver, EightPrefixesOneCreation)
{
	const char *prefixes[] = { "ge-", "fe-", "xe-", "et-", "wl-", "fte-", "bfte-", "xle-" };
	for (const char *p : prefixes) {
		struct ifd_add_entry *e = ifd_add_find((uint32_t)strlen(p) + 1, p);
		KT_ASSERT_NE(e, nullptr);
		KT_EXPECT_STREQ(e->name, p);
		KT_EXPECT_TRUE(e->add == if_pfe_ge_ifd_add);
	}
	KT_EXPECT_EQ(ifd_add_find(3, "et-0/0/0"), &ifd_add_if_pfe_cge);
	// The module stays: unload is refused and leaves the registrations.
	KT_EXPECT_EQ(ifpfed_eth_modevent(nullptr, 1, nullptr), EINVAL);
	KT_EXPECT_EQ(ifpfed_eth_modevent(nullptr, 5, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(ifd_add_find(4, "ge-1"), &ifd_add_if_pfe_ge);
	// Its rows of the IF-management message table, keyed by device.
	const struct if_pfe_msg_desc *d = if_pfe_msg_lookup(56);
	KT_ASSERT_NE(d, nullptr);
	KT_EXPECT_STREQ(d->name, "Ether get info");
	KT_EXPECT_EQ(d->key_kind, IF_MSG_KEY_IFD);
	d = if_pfe_msg_lookup(249);
	KT_ASSERT_NE(d, nullptr);
	KT_EXPECT_STREQ(d->name, "Ether Optics Extension Info");
}

KTEST(EtherDriver, RefusedAddsLeaveNothing)
{
	su_ctx su;
	struct bad_case {
		const char *what;
		uint8_t len, family, nlen, alen;   // the link-level address; len 0: none
		uint8_t fpc, pic;
		bool no_media;
	};
	const bad_case cases[] = {
		{ "no media record", 18, 18, 0, 6, 0, 0, true },
		{ "no link-level address", 0, 0, 0, 0, 0, 0, false },
		{ "17 bytes", 17, 18, 0, 6, 0, 0, false },
		{ "an 8-byte address", 20, 18, 0, 8, 0, 0, false },
		{ "another family", 18, 2, 0, 6, 0, 0, false },
		{ "a name that runs over the address", 18, 18, 5, 6, 0, 0, false },
		{ "an FPC past the chassis", 18, 18, 0, 6, 250, 0, false },
		{ "a PIC past the FPC", 18, 18, 0, 6, 0, 4, false },
	};
	uint64_t before = malloc_type_inuse(M_DEVBUF);
	for (const bad_case &c : cases) {
		uint8_t sa[32];
		make_sdl(sa, c.len, c.family, c.nlen, c.alen);
		struct ifd_attrs a = {};
		a.media.ifm_fpc_slot = c.fpc;
		a.pic_slot = c.pic;
		a.lladdr = c.len != 0 ? sa : nullptr;
		struct ifd_req r = port_req("ge-0/0/1", c.no_media ? nullptr : &a);
		struct ifd_t *out = nullptr;
		if (ifd_request(IFR_ADD, &r, &out) != EINVAL)
			KT_EXPECT_STREQ(c.what, "refused with EINVAL");
		KT_EXPECT_EQ(ifd_find("ge-0/0/1", 8), nullptr);
	}
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), before);
}

KTEST(EtherDriver, PortTakesItsAddressAndEthernetDefaults)
{
	su_ctx su;
	uint8_t sa[32], hw[32];
	make_sdl(sa, 21, 18, 3, 6);   // a 3-byte name before the address
	make_sdl(hw, 18, 18, 0, 6);
	hw[17] = 0x99;
	struct ifd_attrs a = {};
	a.lladdr = sa;
	a.hwaddr = hw;
	struct ifd_req r = port_req("xe-0/0/2", &a);
	struct ifd_t *d = nullptr;
	uint64_t before = malloc_type_inuse(M_DEVBUF);
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &r, &d), 0);
	KT_ASSERT_NE(d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(d);
	KT_ASSERT_NE(sc, nullptr);
	KT_EXPECT_EQ(d->ifd_media.ifm_type, 3);
	KT_EXPECT_EQ(d->ifd_media.ifm_link, 1);
	KT_EXPECT_EQ(d->ifd_media.ifm_mtu, 1514u);
	KT_EXPECT_EQ(sc->default_mode, 2);
	KT_EXPECT_EQ(d->ifd_devflags, 3);
	KT_EXPECT_TRUE(d->ifd_iflconfig == ether_iflconfig);
	const uint8_t want[6] = { 0x10, 0x11, 0x12, 0x13, 0x14, 0x15 };
	KT_EXPECT_EQ(memcmp(sc->lladdr + 12, want, 6), 0);
	KT_EXPECT_EQ(sc->lladdr[0], 18);
	KT_EXPECT_EQ(sc->lladdr[9], 0);
	KT_EXPECT_EQ(sc->hwaddr[17], 0x99);
	// A 1 Gbit/s port: the host's send queue of a fast port.
	KT_EXPECT_EQ(sc->sendq_bytes, 1250000u);
	KT_EXPECT_EQ(if_pfe_ge_ifd_get_info(d, 1), &sc->info_word);
	KT_EXPECT_EQ(if_pfe_ge_ifd_get_info(d, 2), nullptr);
	// Deleting the port gives back all it took.
	struct ifd_req del = port_req("xe-0/0/2", nullptr);
	KT_EXPECT_EQ(ifd_request(IFR_DELETE, &del, nullptr), 0);
	KT_EXPECT_EQ(ifd_find("xe-0/0/2", 8), nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), before);
}

namespace {

uint8_t ge_token_pic_byte;
int ge_token_calls;

void ge_token_add(uint8_t pic_byte)
{
	ge_token_pic_byte = pic_byte;
	ge_token_calls++;
}

} // namespace

// The queue blocks of the statistics buffer are sized for the port's
// queues (eight at least), and the platform's token layer hears of every
// port made, with the request's engine byte.
KTEST(EtherDriver, QueueBlocksFollowThePortsQueuesAndTheTokenLayerHearsOfThePort)
{
	su_ctx su;
	struct hw_token_procs_t procs = {};
	procs.ge_ifd_add = ge_token_add;
	const struct hw_token_procs_t *saved = hw_token_procs;
	hw_token_procs = &procs;
	ge_token_calls = 0;
	uint32_t len[3] = {};
	const uint16_t queues[3] = { 0, 4, 16 };
	for (int i = 0; i < 3; i++) {
		uint8_t sa[32];
		make_sdl(sa, 18, 18, 0, 6);
		struct ifd_attrs a = {};
		a.lladdr = sa;
		a.media.ifm_nqueues = queues[i];
		a.loc2 = (uint8_t)(5 + i);
		struct ifd_req r = port_req("ge-0/0/7", &a);
		struct ifd_t *d = nullptr;
		KT_ASSERT_EQ(ifd_request(IFR_ADD, &r, &d), 0);
		KT_ASSERT_NE(d, nullptr);
		len[i] = d->ifd_pfe->stat_tlv_len;
		KT_EXPECT_EQ(ge_token_pic_byte, (uint8_t)(5 + i));
		struct ifd_req del = port_req("ge-0/0/7", nullptr);
		KT_EXPECT_EQ(ifd_request(IFR_DELETE, &del, nullptr), 0);
	}
	hw_token_procs = saved;
	KT_EXPECT_EQ(ge_token_calls, 3);
	// fewer than eight queues are sized as eight
	KT_EXPECT_EQ(len[1], len[0]);
	// each queue block grows by 496 bytes a queue: eight more queues
	const uint32_t grow = len[2] - len[0], per = 8 * 496;
	KT_EXPECT_GT(grow, 0u);
	KT_EXPECT_EQ(grow % per, 0u);
}

namespace {

// A port of `queues` queues and queue flags `qflags` (on parent `parent`
// when not 0): the add's result, and the port.
int queued_port(const char *name, uint16_t queues, uint16_t qflags, uint16_t parent, struct ifd_t **out)
{
	uint8_t sa[32];
	make_sdl(sa, 18, 18, 0, 6);
	struct ifd_attrs a = {};
	a.lladdr = sa;
	a.media.ifm_nqueues = queues;
	a.media.ifm_qflags = qflags;
	struct ifd_req r = port_req(name, &a);
	r.parent_index = parent;
	*out = nullptr;
	return ifd_request(IFR_ADD, &r, out);
}

int drop_port(const char *name)
{
	struct ifd_req del = port_req(name, nullptr);
	return ifd_request(IFR_DELETE, &del, nullptr);
}

} // namespace

// Each queue block the queue flags name adds itself and its baseline to
// the statistics buffer (496 bytes a queue and 40, eight queues at least;
// the output-queue pair 2,112 bytes a queue and their headers) and is set
// up; more than a read can carry is refused and leaves nothing.
KTEST(EtherDriver, QueueFlagsSizeAndSetUpTheirBlocks)
{
	su_ctx su;
	constexpr uint32_t B = 496 * 8 + 40, VOQ8 = 2 * (4 + 8 + 2112 * 8);
	struct flag_case {
		uint16_t flags;
		uint32_t more;
	};
	const flag_case cases[] = {
		{ 0x100, B }, { 0x4, B }, { 0x40, B }, { 0x44, 3 * B }, { 0x200, VOQ8 }, { 0x344, 4 * B + VOQ8 },
	};
	struct ifd_t *d = nullptr;
	KT_ASSERT_EQ(queued_port("ge-0/0/6", 8, 0, 0, &d), 0);
	const uint32_t plain = d->ifd_pfe->stat_tlv_len;
	KT_EXPECT_EQ(if_pfe_ifd_qstats_of(d)->voq, nullptr);
	KT_EXPECT_EQ(drop_port("ge-0/0/6"), 0);
	for (const flag_case &c : cases) {
		KT_ASSERT_EQ(queued_port("ge-0/0/6", 8, c.flags, 0, &d), 0);
		KT_EXPECT_EQ(d->ifd_pfe->stat_tlv_len - plain, c.more);
		const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(d);
		KT_ASSERT_NE(q, nullptr);
		KT_EXPECT_EQ(q->flags2, c.flags);
		KT_EXPECT_EQ(q->voq != nullptr, (c.flags & 0x200) != 0);
		KT_EXPECT_EQ(q->ingress != nullptr, (c.flags & 0x4) != 0);
		KT_EXPECT_EQ(q->remaining != nullptr, (c.flags & 0x40) != 0);
		KT_EXPECT_EQ(q->ingress_remaining != nullptr, (c.flags & 0x44) == 0x44);
		KT_EXPECT_EQ(drop_port("ge-0/0/6"), 0);
	}
	const uint64_t before = malloc_type_inuse(M_DEVBUF);
	KT_EXPECT_EQ(queued_port("ge-0/0/6", 0, 0x200, 0, &d), EINVAL);
	KT_EXPECT_EQ(queued_port("ge-0/0/6", 13, 0x200, 0, &d), EINVAL);
	KT_EXPECT_EQ(ifd_find("ge-0/0/6", 8), nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), before);
	KT_ASSERT_EQ(queued_port("ge-0/0/6", 12, 0x200, 0, &d), 0);
	KT_EXPECT_EQ(drop_port("ge-0/0/6"), 0);
}

// A port on a parent takes the parent's queues and flags and sits one
// level below it; a parent that is not there refuses the add and leaves
// nothing.
KTEST(EtherDriver, APortOnAParentTakesItsQueues)
{
	su_ctx su;
	struct ifd_t *top = nullptr, *d = nullptr;
	KT_ASSERT_EQ(queued_port("ge-0/0/4", 4, 0x4, 0, &top), 0);
	KT_ASSERT_EQ(queued_port("ge-0/0/5", 2, 0, top->ifd_index, &d), 0);
	KT_EXPECT_EQ(d->ifd_parent, top);
	KT_EXPECT_EQ(d->ifd_level, top->ifd_level + 1);
	KT_EXPECT_EQ(d->ifd_media.ifm_nqueues, 4);
	KT_EXPECT_EQ(d->ifd_media.ifm_qflags, 0x4);
	KT_ASSERT_NE(if_pfe_ifd_qstats_of(d), nullptr);
	KT_EXPECT_NE(if_pfe_ifd_qstats_of(d)->ingress, nullptr);
	KT_EXPECT_NE(drop_port("ge-0/0/4"), 0);
	KT_EXPECT_EQ(drop_port("ge-0/0/5"), 0);
	KT_EXPECT_EQ(drop_port("ge-0/0/4"), 0);
	const uint64_t before = malloc_type_inuse(M_DEVBUF);
	KT_EXPECT_EQ(queued_port("ge-0/0/5", 0, 0, 4000, &d), EINVAL);
	KT_EXPECT_EQ(ifd_find("ge-0/0/5", 8), nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), before);
}

KTEST(EtherDriver, SystemTpidTable)
{
	memset(&system_tpid_table, 0, sizeof(system_tpid_table));
	uint16_t ports[3][16] = {};
	uint16_t list[16] = { 0x8100, 0x88a8, 0x9100 };
	for (auto &p : ports)
		if_pfe_ge_update_system_tpid_table(list, p);
	// 0x8100 takes no entry; the others one each, held by three ports.
	KT_EXPECT_EQ(system_tpid_table.tpid[0], 0x8100);
	int a = if_pfe_ge_system_get_tpid_index(0x88a8, false), b = if_pfe_ge_system_get_tpid_index(0x9100, false);
	KT_ASSERT_TRUE(a > 0 && b > 0);
	KT_EXPECT_EQ(system_tpid_table.refs[a], 3);
	KT_EXPECT_EQ(if_pfe_ge_system_get_tpid_index(0x8100, false), -1);
	// Dropped by two of three ports, the entry stays for the third.
	uint16_t fewer[16] = { 0x9100 };
	if_pfe_ge_update_system_tpid_table(fewer, ports[0]);
	if_pfe_ge_update_system_tpid_table(fewer, ports[1]);
	KT_EXPECT_EQ(system_tpid_table.tpid[a], 0x88a8);
	KT_EXPECT_EQ(system_tpid_table.refs[a], 1);
	if_pfe_ge_update_system_tpid_table(fewer, ports[2]);
	KT_EXPECT_EQ(system_tpid_table.tpid[a], 0);
	KT_EXPECT_EQ(if_pfe_ge_system_get_tpid_index(0x88a8, false), -1);
	// Fifteen entries besides 0x8100: a sixteenth distinct TPID finds none.
	uint16_t many[16] = {};
	for (int i = 0; i < 15; i++)
		many[i] = (uint16_t)(0xa000 + i);
	uint16_t big[16] = {};
	memset(&system_tpid_table, 0, sizeof(system_tpid_table));
	if_pfe_ge_update_system_tpid_table(many, big);
	for (int i = 0; i < 15; i++)
		KT_EXPECT_GT(if_pfe_ge_system_get_tpid_index((uint16_t)(0xa000 + i), false), 0);
	KT_EXPECT_EQ(if_pfe_ge_system_get_tpid_index(0xb000, true), -1);
	uint16_t other[16] = { 0xb000 }, port[16] = {};
	if_pfe_ge_update_system_tpid_table(other, port);
	KT_EXPECT_EQ(port[0], 0);
	for (int i = 0; i < 16; i++)
		KT_EXPECT_NE(port[i], 0xb000);
}

// What a change of the media record takes: a speed (none given: the port
// type's), a mode, a port option (none given: the port type's default,
// which on the board cannot clear one), an MTU up to the PIC's maximum.
KTEST(EtherDriver, ChangeTakesTheMediaFields)
{
	port_fixture p("ge-0/0/21");
	KT_ASSERT_NE(p.d, nullptr);
	const struct ifmedia_t &m = p.d->ifd_media;
	KT_EXPECT_EQ(m.ifm_speed, 1000000000ull);
	KT_EXPECT_EQ(m.ifm_hdrlen, 14);
	struct step {
		uint64_t speed;
		uint8_t mode, port_opt;
		uint32_t mtu;
		uint64_t want_speed;
		uint8_t want_mode, want_opt;
		uint32_t want_mtu;
	} steps[] = {
		{ 100000000, 0, 0, 1514, 100000000, 0, 0, 1514 },
		{ 0, 3, 5, 9192, 1000000000, 3, 5, 9192 },
		{ 0, 3, 0, 9217, 1000000000, 3, 5, 9192 },   // over the maximum: kept
		{ 0, 0, 7, 1500, 1000000000, 0, 7, 1500 },
	};
	for (const step &s : steps) {
		struct ifd_attrs a = {};
		a.media.ifm_speed = s.speed;
		a.media.ifm_mode = s.mode;
		a.media.ifm_port_opt = s.port_opt;
		a.mtu = s.mtu;
		KT_EXPECT_EQ(p.change(&a), 0);
		KT_EXPECT_EQ(m.ifm_speed, s.want_speed);
		KT_EXPECT_EQ(m.ifm_mode, s.want_mode);
		KT_EXPECT_EQ(m.ifm_port_opt, s.want_opt);
		KT_EXPECT_EQ(m.ifm_mtu, s.want_mtu);
	}
}

// A speed change gives the port's units the new bandwidth; the option
// flags of a media change are kept and read back, a per-unit scheduler the
// port cannot have refuses the change whole, and the other kinds it cannot
// have are kept with EOPNOTSUPP.
KTEST(EtherDriver, SpeedReachesTheUnitsAndOptionFlagsAreChecked)
{
	port_fixture p("ge-0/0/22");
	KT_ASSERT_NE(p.d, nullptr);
	struct ifd_req dr = {};
	dr.index = p.d->ifd_index;
	struct ifl_req lr = {};
	lr.unit = 0;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(ifl_request(IFR_ADD, &dr, &lr, &u), 0);
	KT_ASSERT_NE(u, nullptr);
	struct ifd_attrs a = {};
	a.mtu = 1514;
	a.media.ifm_speed = 100000000;
	KT_EXPECT_EQ(p.change(&a), 0);
	KT_EXPECT_EQ(u->ifl_bandwidth, 100000000ull);

	const bool per_unit = if_pfe_check_scheduler_legal(p.d) != 0;
	const bool flex = false;   // the board's card has no flexible tagging
	struct ifd_media_blk blk = {};
	a.blk = &blk;
	struct {
		uint16_t linkflags;
		int result;
		uint16_t kept;
	} cases[] = {
		{ 0x10, per_unit ? 0 : EOPNOTSUPP, (uint16_t)(per_unit ? 0x10 : 0) },
		{ 0x800, flex ? 0 : EOPNOTSUPP, 0x800 },
		{ 0, 0, 0 },
	};
	for (const auto &c : cases) {
		blk.linkflags = c.linkflags;
		a.mtu = c.result == EOPNOTSUPP && c.linkflags == 0x10 ? 1600 : 1514;
		KT_EXPECT_EQ(p.change(&a), c.result);
		KT_EXPECT_EQ(p.d->ifd_pfe->media_cfg.linkflags, c.kept);
		// A refused change takes none of its media.
		KT_EXPECT_EQ(p.d->ifd_media.ifm_mtu, 1514u);
	}
	struct ifl_req del = {};
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &dr, &del, nullptr), 0);
}

// The port's link header follows the unit added on it: 14 + 4 a tag, two
// tags' worth once the port's media flags allow flexible tagging, 14 for an
// untagged unit; the device's own unit (32767) leaves it. A refused add
// leaves it too.
KTEST(EtherDriver, APortsLinkHeaderFollowsItsUnitsTags)
{
	port_fixture p("ge-0/0/23");
	KT_ASSERT_NE(p.d, nullptr);
	struct ifd_req dr = {};
	dr.index = p.d->ifd_index;
	auto tags = [](uint16_t vid, uint16_t count) {
		struct ether_vtag v = {};
		v.len = sizeof(v);
		be16enc(v.outer_vid, vid);
		be16enc(v.inner_vid, ETHER_VID_NONE);
		be16enc(v.tag_count, count);
		return v;
	};
	auto add = [&](uint32_t unit, const struct ether_vtag *v) {
		struct ifl_req lr = {};
		lr.unit = unit;
		lr.vtag = reinterpret_cast<const uint8_t *>(v);
		struct ifl_t *u = nullptr;
		return ifl_request(IFR_ADD, &dr, &lr, &u);
	};
	auto del = [&](uint32_t unit) {
		struct ifl_req lr = {};
		lr.unit = unit;
		return ifl_request(IFR_DELETE, &dr, &lr, nullptr);
	};
	const struct ether_vtag one = tags(10, 1), none = tags(11, 0), dup = tags(10, 1), flex = tags(12, 1),
				more = tags(13, 3), bare = tags(14, 0);
	KT_ASSERT_EQ(add(1, &one), 0);
	KT_EXPECT_EQ(p.d->ifd_media.ifm_hdrlen, 18);
	KT_ASSERT_EQ(add(32767, &none), 0);
	KT_EXPECT_EQ(p.d->ifd_media.ifm_hdrlen, 18);
	KT_EXPECT_NE(add(2, &dup), 0);
	KT_EXPECT_EQ(add(4, &more), EINVAL);
	KT_EXPECT_EQ(p.d->ifd_media.ifm_hdrlen, 18);
	KT_ASSERT_EQ(add(5, &bare), 0);
	KT_EXPECT_EQ(p.d->ifd_media.ifm_hdrlen, 14);
	// Flexible tagging: kept though the card lacks it (the change says so).
	struct ifd_attrs a = {};
	a.mtu = 1514;
	struct ifd_media_blk blk = {};
	blk.linkflags = ETHER_MF_FLEX_TAGGING;
	a.blk = &blk;
	(void)p.change(&a);
	KT_ASSERT_EQ(p.d->ifd_pfe->media_cfg.linkflags, ETHER_MF_FLEX_TAGGING);
	KT_ASSERT_EQ(add(3, &flex), 0);
	KT_EXPECT_EQ(p.d->ifd_media.ifm_hdrlen, 22);
	const uint32_t made[] = { 1, 3, 5, 32767 };
	for (uint32_t unit : made)
		KT_EXPECT_EQ(del(unit), 0);
	KT_ASSERT_EQ(add(0, nullptr), 0);
	KT_EXPECT_EQ(p.d->ifd_media.ifm_hdrlen, 14);
	KT_EXPECT_EQ(del(0), 0);
}

// An SNMP index another port holds is refused, and the refused change
// takes nothing else it carried; a free one is taken and found.
KTEST(EtherDriver, ChangeToAnotherPortsSnmpIndexIsRefused)
{
	port_fixture one("ge-0/0/22", 9022), two("ge-0/0/23", 9023);
	KT_ASSERT_TRUE(one.d != nullptr && two.d != nullptr);
	uint64_t before = malloc_type_inuse(M_DEVBUF);
	struct ifd_attrs a = {};
	a.mtu = 4000;
	KT_EXPECT_EQ(two.change(&a, 9022), EEXIST);
	KT_EXPECT_EQ(two.d->ifd_snmp_id, 9023u);
	KT_EXPECT_EQ(two.d->ifd_media.ifm_mtu, 1514u);
	KT_EXPECT_EQ(itable32_lookup(ifd_snmp_table, &one.d->ifd_snmp_id), one.d);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), before);
	KT_EXPECT_EQ(two.change(&a, 9024), 0);
	KT_EXPECT_EQ(two.d->ifd_snmp_id, 9024u);
	uint32_t id = 9024, old = 9023;
	KT_EXPECT_EQ(itable32_lookup(ifd_snmp_table, &id), two.d);
	KT_EXPECT_EQ(itable32_lookup(ifd_snmp_table, &old), nullptr);
}

// A new port asking for an SNMP index another port holds is refused and
// leaves the holder's entry: a later delete of the newcomer used to take
// the holder's index out of the table with it.
KTEST(EtherDriver, AddWithAnotherPortsSnmpIndexIsRefused)
{
	port_fixture one("ge-0/0/25", 9025);
	KT_ASSERT_NE(one.d, nullptr);
	uint64_t before = malloc_type_inuse(M_DEVBUF);
	{
		port_fixture two("ge-0/0/26", 9025);
		KT_EXPECT_EQ(two.error, EEXIST);
		KT_EXPECT_EQ(two.d, nullptr);
		KT_EXPECT_EQ(ifd_find("ge-0/0/26", 9), nullptr);
	}
	uint32_t id = 9025;
	KT_EXPECT_EQ(itable32_lookup(ifd_snmp_table, &id), one.d);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), before);
	port_fixture three("ge-0/0/27", 9027);
	KT_EXPECT_EQ(three.error, 0);
	KT_EXPECT_NE(three.d, nullptr);
}

// The configuration items a port keeps: the clock synchronisation bytes
// and the PIC-set words; a short item is refused.
KTEST(EtherDriver, ChangeKeepsTheConfigurationItems)
{
	port_fixture p("ge-0/0/24");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	const uint8_t info = 2, capab = 0x81, picset[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	const struct if_info_item items[] = {
		{ GE_ITEM_CLKSYNC_INFO, &info, 1 },
		{ GE_ITEM_CLKSYNC_CAPAB, &capab, 1 },
		{ GE_ITEM_PICSET, picset, 8 },
	};
	KT_EXPECT_EQ(p.change(nullptr, 0, items, 3), 0);
	KT_EXPECT_EQ(sc->cfg_items.clksync_info, 2);
	KT_EXPECT_EQ(sc->cfg_items.clksync_capab, 0x81);
	KT_EXPECT_EQ(sc->cfg_items.has_picset, 1);
	KT_EXPECT_EQ(memcmp(sc->cfg_items.picset, picset, 8), 0);
	const struct if_info_item short_set = { GE_ITEM_PICSET, picset, 7 };
	KT_EXPECT_EQ(p.change(nullptr, 0, &short_set, 1), EINVAL);
}

// The SONET items are a WAN-mode port's: on a port not in WAN mode they are
// logged and left alone, and the rest of the request goes through.
KTEST(EtherDriver, SonetItemsNeedWanMode)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	const uint8_t j1[64] = { 'j', '1' }, opts[320] = {}, trig[128] = {}, info = 3;
	const uint32_t types[] = { GE_ITEM_SONET_J1_PATH, GE_ITEM_SONET_OPTIONS, GE_ITEM_SONET_TRIG };
	const uint8_t *data[] = { j1, opts, trig };
	const uint32_t lens[] = { sizeof(j1), sizeof(opts), sizeof(trig) };
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	for (int i = 0; i < 3; i++) {
		u_int seq = msgbufp->write_seq;
		const struct if_info_item items[] = {
			{ types[i], data[i], lens[i] },
			{ GE_ITEM_CLKSYNC_INFO, &info, 1 },
		};
		KT_EXPECT_EQ(p.change(nullptr, 0, items, 2), 0);
		KT_EXPECT_EQ(sc->cfg_items.clksync_info, 3);
		static char buf[8192];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		KT_EXPECT_NE(strstr(buf, "<3>if_pfe_ge_ifdconfig_tlv SONET config valid only in WAN mode"), nullptr);
	}
	kt_klog_close(fd);
}

namespace {

uint32_t opt_u32(const struct if_pfe_ge_softc *sc, uint32_t at, uint32_t width)
{
	uint32_t v = 0;
	memcpy(&v, sc->opts.image + at, width);
	return v;
}


const struct if_pfe_pass_thru *pass_thru_of(struct ifd_t *d, uint32_t attribute)
{
	const struct ifd_pfe *rec = d->ifd_pfe;
	for (uint32_t i = 0; rec->pass_thru != nullptr && i < rec->pass_thru_count; i++)
		if (rec->pass_thru[i].attribute == attribute)
			return &rec->pass_thru[i];
	return nullptr;
}

} // namespace

// Options 103 and 204 as the device's capability word lets them be: once
// the word is valid, an option without its bit is kept as 0, in an option
// list and in a whole image alike; on a card that says so, a 10-gigabit
// port of kind 2 keeps 204 of a list as 0 whatever the word.
KTEST(EtherDriver, CapabilityWordGatesOptions103And204)
{
	su_ctx su;
	const uint16_t CARD = 0x7d8, PORTTYPE = 80;
	struct attrib_pic_ether_generic pa = {};
	pa.filter_slots = 4;
	pa.max_mtu = 9216;
	pa.media_caps = 0x4000;
	KT_ASSERT_EQ(getest::card_add(CARD, 2, PORTTYPE, pa), 0);
	constexpr uint64_t G1 = 1000000000ull, G10 = 10000000000ull;
	const struct {
		uint16_t capab;
		uint8_t kind;
		uint64_t speed;
		uint8_t want103, want204;
	} rows[] = {
		{ 0, 0, G1, 1, 1 },
		{ IFD_CAPAB_VALID, 0, G1, 0, 0 },
		{ IFD_CAPAB_VALID | IFD_CAPAB_OPT103, 0, G1, 1, 0 },
		{ IFD_CAPAB_VALID | IFD_CAPAB_OPT204, 0, G1, 0, 1 },
		{ IFD_CAPAB_VALID | IFD_CAPAB_OPT103 | IFD_CAPAB_OPT204, 0, G1, 1, 1 },
		{ IFD_CAPAB_OPT103 | IFD_CAPAB_OPT204, 0, G1, 1, 1 },   // not valid: nothing gated
		{ 0, 2, G10, 1, 0 },
		{ 0, 1, G10, 1, 1 },
		{ 0, 2, G1, 1, 1 },
	};
	for (const auto &row : rows) {
		port_fixture p("ge-1/2/0", 0, { 1, PORTTYPE, 2 });
		KT_ASSERT_NE(p.d, nullptr);
		struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
		p.d->ifd_capab = row.capab;
		p.d->ifd_port_kind = row.kind;
		p.d->ifd_media.ifm_speed = row.speed;
		const uint16_t list[][2] = { { 103, 1 }, { 204, 1 } };
		const struct if_info_item raw = { GE_ITEM_OPTION_LIST, list, sizeof(list) };
		KT_ASSERT_EQ(p.change(nullptr, 0, &raw, 1), 0);
		KT_EXPECT_EQ(sc->opts.image[6], row.want103);
		KT_EXPECT_EQ(sc->opts.image[7], row.want204);
		// A whole image follows the word alone.
		uint8_t image[GE_OPTS_IMAGE_LEN] = {};
		image[6] = image[7] = 1;
		const struct if_info_item whole = { GE_ITEM_OPTIONS, image, sizeof(image) };
		KT_ASSERT_EQ(p.change(nullptr, 0, &whole, 1), 0);
		const bool valid = (row.capab & IFD_CAPAB_VALID) != 0;
		KT_EXPECT_EQ(sc->opts.image[6], !valid || (row.capab & IFD_CAPAB_OPT103) ? 1 : 0);
		KT_EXPECT_EQ(sc->opts.image[7], !valid || (row.capab & IFD_CAPAB_OPT204) ? 1 : 0);
	}
	struct pic *pc = pic_find(1, 2);
	KT_ASSERT_TRUE(pc != nullptr);
	KT_EXPECT_EQ(pc->pic_config(3, pc, nullptr), 0);
}

// The option list: kept attributes land at their byte of the option image
// in their width, the engines' own go out as pass-through booleans, an
// unknown one is logged and the list goes on; the flag option turns the
// device flag 0x2000 on and off. The list comes raw or as the routing
// socket decodes it.
KTEST(EtherDriver, OptionListFillsTheOptionImage)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	const uint16_t list[][2] = { { 101, 1 }, { 101, 1 }, { 302, 0x1234 }, { 999, 5 }, { 304, 7 }, { 205, 2 },
		{ 308, 9 }, { 111, 1 }, { 301, 3 }, { 201, 0x44 } };
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	u_int seq = msgbufp->write_seq;
	const struct if_info_item raw = { GE_ITEM_OPTION_LIST, list, sizeof(list) };
	KT_ASSERT_EQ(p.change(nullptr, 0, &raw, 1), 0);
	static char buf[8192];
	kt_msgbuf_since(seq, buf, sizeof(buf));
	kt_klog_close(fd);
	KT_EXPECT_NE(strstr(buf, "<4>ge-0/0/25: Unknown GE TLV opcode 999"), nullptr);
	KT_EXPECT_EQ(strstr(buf, "opcode 301"), nullptr);
	KT_EXPECT_TRUE((p.d->ifd_devflags & 0x2000) != 0);
	const struct {
		uint32_t at, width, value;
	} want[] = { { 3, 1, 1 }, { 52, 2, 0x1234 }, { 68, 4, 7 }, { 76, 1, 2 }, { 86, 1, 9 }, { 0, 1, 0x44 }, { 15, 1, 0 } };
	for (const auto &w : want)
		KT_EXPECT_EQ(opt_u32(sc, w.at, w.width), w.value);
	const struct if_pfe_pass_thru *pt = pass_thru_of(p.d, 111);
	KT_ASSERT_NE(pt, nullptr);
	KT_EXPECT_EQ(pt->value, 1);
	KT_EXPECT_EQ(pt->subtype, 55);
	KT_EXPECT_EQ(pt->kind, 8);
	KT_EXPECT_EQ(pass_thru_of(p.d, 302), nullptr);

	// The decoded form: the flag option back to zero clears the flag.
	iftlv_opcode_rec e[2] = { { 101, 0 }, { 202, 7 } };
	if_opcode_rec rec = {};
	KT_ASSERT_TRUE(rec.entries.ptr.set(e));
	rec.entries.count = 2;
	const struct if_info_item decoded = { GE_ITEM_OPTION_LIST, &rec, 4, sizeof(rec) };
	KT_ASSERT_EQ(p.change(nullptr, 0, &decoded, 1), 0);
	KT_EXPECT_EQ(p.d->ifd_devflags & 0x2000, 0);
	KT_EXPECT_EQ(sc->opts.image[3], 0);
	KT_EXPECT_EQ(sc->opts.image[1], 7);
}

// Options the board's card announces no support for are stored with a
// warning each; the "none" priority map and the default MAC mode are not.
KTEST(EtherDriver, UnsupportedOptionsAreStoredWithAWarning)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	const uint16_t list[][2] = { { 105, 1 }, { 123, 1 }, { 124, 2 }, { 201, 5 }, { 202, 7 }, { 203, 255 }, { 205, 2 },
		{ 107, 1 } };
	const struct if_info_item raw = { GE_ITEM_OPTION_LIST, list, sizeof(list) };
	const char *buf = logged([&] { KT_EXPECT_EQ(p.change(nullptr, 0, &raw, 1), 0); });
	const char *warned[] = { "<4>ge-0/0/25:MAC learning not supported for this interface",
		"<4>ge-0/0/25:Auto Speed not supported for this interface",
		"<4>ge-0/0/25:Auto MDIX disable not supported for this interface",
		"<4>ge-0/0/25: Ingress Rate (5) limiting not supported for this interface",
		"<4>ge-0/0/25: Priority Map (7) not supported for this interface",
		"<4>ge-0/0/25: Configurable mac mode not supported for this interface",
		"<4>ge-0/0/25:ENABLE_ALARM not supported for this interface" };
	for (const char *w : warned)
		KT_EXPECT_NE(strstr(buf, w), nullptr);
	KT_EXPECT_EQ(strstr(buf, "Priority Map (255)"), nullptr);
	const struct {
		uint32_t at, value;
	} stored[] = { { 9, 1 }, { 62, 1 }, { 63, 2 }, { 0, 5 }, { 1, 7 }, { 2, 255 }, { 76, 2 }, { 10, 1 } };
	for (const auto &w : stored)
		KT_EXPECT_EQ(sc->opts.image[w.at], w.value);
}

// The download's opcode items as the routing socket decodes them: the
// entries of the list are read, not the list's own head.
KTEST(EtherDriver, DecodedOpcodeItemsAreReadByTheirEntries)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	iftlv_opcode_rec trace[1] = { { 1, 5 } }, bucket[1] = { { 0, 0x77 } };
	if_opcode_rec t = {}, b = {};
	KT_ASSERT_TRUE(t.entries.ptr.set(trace));
	t.entries.count = 1;
	KT_ASSERT_TRUE(b.entries.ptr.set(bucket));
	b.entries.count = 1;
	const struct if_info_item items[] = {
		{ IFTLV_IF_OPCODES, &t, 4, sizeof(t) },
		{ IFTLV_BUCKET_OPCODES, &b, 4, sizeof(b) },
	};
	KT_ASSERT_EQ(p.change(nullptr, 0, items, 2), 0);
	KT_EXPECT_EQ(if_pfe_trace_flags(p.d), 5u);
	KT_EXPECT_EQ(p.d->ifd_pfe->opts.bucket[0], 0x77u);
	KT_EXPECT_EQ(ifd_find("ge-0/0/25", 9), p.d);
}

// The whole option image replaces the kept one in the bytes it names
// (0-15, 18, the TPID table 20-51, 52-55, 57-65, 68-76, 78-83, 85, 86 and
// 92); the bytes the engines' own attributes hold, byte 56 and the
// padding stay as they were; a short image is refused.
KTEST(EtherDriver, OptionImageKeepsTheEnginesBytes)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	const uint8_t own[] = { 16, 17, 19, 56, 66, 67, 77, 84, 87, 88, 89, 90, 91, 93, 94, 95 };
	for (uint8_t at : own)
		sc->opts.image[at] = 0x5a;
	uint8_t image[GE_OPTS_IMAGE_LEN];
	memset(image, 0xab, sizeof(image));
	const struct if_info_item item = { GE_ITEM_OPTIONS, image, sizeof(image) };
	KT_ASSERT_EQ(p.change(nullptr, 0, &item, 1), 0);
	KT_EXPECT_TRUE((p.d->ifd_devflags & 0x2000) != 0);
	for (uint32_t i = 0; i < GE_OPTS_IMAGE_LEN; i++) {
		bool kept = memchr(own, (int)i, sizeof(own)) != nullptr;
		KT_EXPECT_EQ(sc->opts.image[i], kept ? 0x5a : 0xab);
	}
	const struct if_info_item short_one = { GE_ITEM_OPTIONS, image, GE_OPTS_IMAGE_LEN - 1 };
	KT_EXPECT_EQ(p.change(nullptr, 0, &short_one, 1), EINVAL);
	// As the routing socket hands it on: the decoded record, measured as such.
	memset(image, 0, sizeof(image));
	const struct if_info_item decoded = { GE_ITEM_OPTIONS, image, 4, GE_OPTS_IMAGE_LEN };
	KT_ASSERT_EQ(p.change(nullptr, 0, &decoded, 1), 0);
	KT_EXPECT_EQ(p.d->ifd_devflags & 0x2000, 0);
	KT_EXPECT_EQ(sc->opts.image[0], 0);
	KT_EXPECT_EQ(sc->opts.image[16], 0x5a);
}

// The configuration blocks, the engine id and the card's I2C id are kept
// from their items; short blocks are refused, a missing id only logged.
KTEST(EtherDriver, ConfigurationBlocksAndIdsAreKept)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	static uint8_t block[GE_CFG_BLOCK_LEN], block2[GE_CFG_BLOCK2_LEN];
	memset(block, 0x31, sizeof(block));
	memset(block2, 0x32, sizeof(block2));
	const uint16_t ppfeid = 0x1234, i2c = 0x0abc, agg = 0x21;
	const struct if_info_item items[] = {
		{ GE_DEVINFO_CFG_BLOCK, block, sizeof(block) },
		{ GE_DEVINFO_CFG_BLOCK2, block2, sizeof(block2) },
		{ GE_ITEM_PPFEID, &ppfeid, 4, sizeof(ppfeid) },
		{ GE_ITEM_FPC_I2C, &i2c, sizeof(i2c) },
		{ GE_ITEM_AGG_CHILD, &agg, 4, sizeof(agg) },
	};
	KT_ASSERT_EQ(p.change(nullptr, 0, items, 5), 0);
	KT_EXPECT_EQ(sc->agg_child_opts, 0x21);
	KT_EXPECT_EQ(memcmp(sc->cfg_block, block, sizeof(block)), 0);
	KT_EXPECT_EQ(memcmp(sc->cfg_block2, block2, sizeof(block2)), 0);
	KT_EXPECT_EQ(sc->vnode_ppfeid, 0x1234);
	KT_EXPECT_EQ(p.d->ifd_media.ifm_card_id, 0x0abc);
	const struct if_info_item short_block = { GE_DEVINFO_CFG_BLOCK, block, sizeof(block) - 1 };
	KT_EXPECT_EQ(p.change(nullptr, 0, &short_block, 1), EINVAL);
	const struct if_info_item no_id = { GE_ITEM_PPFEID, nullptr, 0 };
	KT_EXPECT_EQ(p.change(nullptr, 0, &no_id, 1), 0);
	KT_EXPECT_EQ(sc->vnode_ppfeid, 0x1234);
}

// The Ethernet segment: taken, replaced, and left with an all-zero
// identifier (its block given back); a short item changes nothing.
KTEST(EtherDriver, EthernetSegmentIsKeptAndLeft)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	const uint64_t before = malloc_type_inuse(M_IFDEVICE);
	const uint8_t esi[11] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2 };
	const struct if_info_item item = { GE_ITEM_ESI, esi, sizeof(esi) };
	KT_ASSERT_EQ(p.change(nullptr, 0, &item, 1), 0);
	KT_ASSERT_NE(sc->opts.esi, nullptr);
	KT_EXPECT_EQ(memcmp(sc->opts.esi->esi, esi, 10), 0);
	KT_EXPECT_EQ(sc->opts.esi->mode, 2);
	const uint8_t shorter[10] = { 9 };
	const struct if_info_item short_one = { GE_ITEM_ESI, shorter, sizeof(shorter) };
	KT_EXPECT_EQ(p.change(nullptr, 0, &short_one, 1), 0);
	KT_EXPECT_EQ(memcmp(sc->opts.esi->esi, esi, 10), 0);
	const uint8_t none[11] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
	const struct if_info_item leave = { GE_ITEM_ESI, none, sizeof(none) };
	KT_ASSERT_EQ(p.change(nullptr, 0, &leave, 1), 0);
	KT_EXPECT_EQ(sc->opts.esi, nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_IFDEVICE), before);
}

namespace {

int port_pointchange(const char *name, const struct if_info_item *items, uint32_t n)
{
	struct ifd_req r = port_req(name, nullptr);
	r.flags = IFDR_F_POINTCHANGE;
	r.pc.items = items;
	r.pc.nitems = n;
	return ifd_request(IFR_CHANGE, &r, nullptr);
}

} // namespace

namespace {

int remote_seen;
uint32_t remote_type;
int remote_filter(struct ifd_t *, uint32_t type, const uint8_t *, uint32_t)
{
	remote_seen++;
	remote_type = type;
	return EBUSY;
}

} // namespace

// A shared uplink's remote filters and filter operations reach its driver,
// whose error is the request's; without a driver slot for them they are
// refused with EOPNOTSUPP and its log. An OTN framing's items on a port
// without one are taken silently, by a change and by a point change.
KTEST(EtherDriver, RemoteFiltersAndOtnItems)
{
	port_fixture p("ge-0/0/26");
	KT_ASSERT_NE(p.d, nullptr);
	const uint8_t v[24] = { 1, 0, 0, 7 };
	const struct if_info_item filters = { GE_ITEM_REMOTE_FILTERS, v, sizeof(v) };
	const struct if_info_item op = { GE_PC_REMOTE_FILTER_OP, v, sizeof(v) };
	const char *log = logged([&] {
		KT_EXPECT_EQ(p.change(nullptr, 0, &filters, 1), EOPNOTSUPP);
		KT_EXPECT_EQ(port_pointchange("ge-0/0/26", &op, 1), EOPNOTSUPP);
	});
	KT_EXPECT_NE(strstr(log, "ge-0/0/26 can't process remote ea filter - shared uplink driver api's NULL"), nullptr);
	const struct if_pfe_sul_drv_apis *was = if_pfe_drv_sul_get_apis();
	struct if_pfe_sul_drv_apis mine = was != nullptr ? *was : if_pfe_sul_drv_apis{};
	mine.remote_filter = remote_filter;
	(void)if_pfe_drv_sul_set_apis(&mine);
	remote_seen = 0;
	KT_EXPECT_EQ(p.change(nullptr, 0, &filters, 1), EBUSY);
	KT_EXPECT_EQ(remote_type, GE_ITEM_REMOTE_FILTERS);
	KT_EXPECT_EQ(port_pointchange("ge-0/0/26", &op, 1), EBUSY);
	KT_EXPECT_EQ(remote_type, GE_PC_REMOTE_FILTER_OP);
	KT_EXPECT_EQ(remote_seen, 2);
	(void)if_pfe_drv_sul_set_apis(was);
	static const uint32_t otn[] = { 228, 231, 353, 355, 363, 369, 392 };
	for (uint32_t t : otn) {
		const struct if_info_item it = { t, v, sizeof(v) };
		log = logged([&] {
			KT_EXPECT_EQ(p.change(nullptr, 0, &it, 1), 0);
			KT_EXPECT_EQ(port_pointchange("ge-0/0/26", &it, 1), 0);
		});
		KT_EXPECT_EQ(strstr(log, "Unknown TLV type"), nullptr);
		KT_EXPECT_EQ(strstr(log, "not supported"), nullptr);
	}
}

// A point change of a port: the attributes a point change may set are
// taken (one it may not is logged and the list goes on), the LLDP bit, the
// port state, and the bulk-unit bitmap chunk by chunk, the chunk reaching
// the last VLAN id marking the end; a chunk past the VLAN ids and an
// unknown item are refused.
KTEST(EtherDriver, PointChangeTakesTheOptionsAndBulkUnits)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	const uint16_t list[][2] = { { 116, 3 }, { 101, 1 }, { 302, 0x55 }, { 125, 3 } };
	const uint32_t state = 7;
	static struct if_pfe_ge_bulk_ifl_chunk chunk;
	memset(chunk.bitmap, 0xff, sizeof(chunk.bitmap));
	chunk.start_vlan = 2496;
	const struct if_info_item items[] = {
		{ GE_ITEM_OPTION_LIST, list, sizeof(list) },
		{ GE_ITEM_DCBX, &state, sizeof(state) },
		{ GE_ITEM_BULK_IFL, &chunk, sizeof(chunk) },
	};
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	u_int seq = msgbufp->write_seq;
	KT_ASSERT_EQ(port_pointchange("ge-0/0/25", items, 3), 0);
	static char buf[8192];
	kt_msgbuf_since(seq, buf, sizeof(buf));
	kt_klog_close(fd);
	KT_EXPECT_NE(strstr(buf, "pointchange for TLV type 00000020 opcode 00000065 not supported on IFD ge-0/0/25"),
	    nullptr);
	KT_EXPECT_EQ(sc->opts.image[13], 3);
	KT_EXPECT_EQ(opt_u32(sc, 52, 2), 0x55u);
	KT_EXPECT_EQ(sc->opts.image[61], 1);
	KT_EXPECT_EQ(sc->opts.image[3], 0);
	KT_EXPECT_EQ(p.d->ifd_devflags & 0x2000, 0);
	KT_EXPECT_EQ(sc->opts.dcbx_info_set, 1);
	KT_EXPECT_EQ(sc->opts.dcbx_info, 7u);
	KT_ASSERT_NE(sc->opts.bulk_ifl, nullptr);
	KT_EXPECT_EQ(sc->opts.bulk_ifl_last, 1);
	KT_EXPECT_EQ(sc->opts.bulk_ifl[311], 0);
	KT_EXPECT_EQ(sc->opts.bulk_ifl[312], 0xff);
	KT_EXPECT_EQ(sc->opts.bulk_ifl[511], 0xff);

	const struct {
		uint16_t start;
		int result;
		uint8_t last;
		uint32_t at;       // a byte the chunk reaches
		uint8_t value;
	} chunks[] = {
		{ 4096, 0, 0, 511, 0 },       // the whole bitmap cleared
		{ 2495, 0, 0, 311, 0xff },    // 200 bytes from byte 311, not the last
		{ 4097, EINVAL, 0, 311, 0xff },
	};
	for (const auto &c : chunks) {
		chunk.start_vlan = c.start;
		const struct if_info_item one = { GE_ITEM_BULK_IFL, &chunk, sizeof(chunk) };
		KT_EXPECT_EQ(port_pointchange("ge-0/0/25", &one, 1), c.result);
		KT_EXPECT_EQ(sc->opts.bulk_ifl_last, c.last);
		KT_EXPECT_EQ(sc->opts.bulk_ifl[c.at], c.value);
	}
	const struct if_info_item short_chunk = { GE_ITEM_BULK_IFL, &chunk, sizeof(chunk) - 1 };
	KT_EXPECT_EQ(port_pointchange("ge-0/0/25", &short_chunk, 1), EINVAL);
	const uint8_t junk[4] = {};
	const struct if_info_item unknown = { 999, junk, sizeof(junk) };
	KT_EXPECT_EQ(port_pointchange("ge-0/0/25", &unknown, 1), EOPNOTSUPP);
}

// The LACP options (item 112) in both forms: the raw 92-byte record is kept
// whole; the routing socket's decoded record gives its fixed fields, never
// the reference its byte string holds; a short one is refused. Read back
// with the port's items.
KTEST(EtherDriver, LacpOptionsAreTakenRawOrDecoded)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	static uint8_t tail[4] = { 1, 2, 3, 4 };
	lacp_port_options_rec rec = {};
	rec.actor_port = 7;
	rec.actor_port_priority = 0x80;
	rec.actor_key = 0x21;
	rec.port_flags = 0x10;
	rec.system_priority = 0x100;
	rec.partner_key = 0x33;
	KT_ASSERT_TRUE(rec.lacp_port_opt36.ptr.set(tail));
	rec.lacp_port_opt36.len = sizeof(tail);
	const struct if_info_item decoded = { GE_ITEM_LACP_OPTS, &rec, 4, sizeof(rec) };
	const char *buf = logged([&] { KT_EXPECT_EQ(p.change(nullptr, 0, &decoded, 1), 0); });
	KT_EXPECT_EQ(strstr(buf, "Unknown TLV type"), nullptr);
	KT_EXPECT_EQ(memcmp(sc->lacp_opts, &rec, GE_LACP_FIXED_LEN), 0);
	for (uint32_t i = GE_LACP_FIXED_LEN; i < GE_LACP_OPTS_LEN; i++)
		KT_EXPECT_EQ(sc->lacp_opts[i], 0);

	uint8_t raw[GE_LACP_OPTS_LEN];
	memset(raw, 0x5a, sizeof(raw));
	const struct if_info_item whole = { GE_ITEM_LACP_OPTS, raw, sizeof(raw) };
	KT_ASSERT_EQ(p.change(nullptr, 0, &whole, 1), 0);
	KT_EXPECT_EQ(memcmp(sc->lacp_opts, raw, sizeof(raw)), 0);
	const struct if_info_item short_raw = { GE_ITEM_LACP_OPTS, raw, sizeof(raw) - 1 };
	KT_EXPECT_EQ(p.change(nullptr, 0, &short_raw, 1), EINVAL);
	// A point change takes them as a configuration does.
	KT_ASSERT_EQ(port_pointchange("ge-0/0/25", &decoded, 1), 0);
	KT_EXPECT_EQ(memcmp(sc->lacp_opts, &rec, GE_LACP_FIXED_LEN), 0);
	KT_EXPECT_EQ(sc->lacp_opts[GE_LACP_FIXED_LEN], 0);
}

// The filter lists (items 37 and 109) are the routing socket's decoded
// records: bytes handed as the raw form are refused, never read as one
// (their first word would be taken for the list's address).
KTEST(EtherDriver, FilterListsComeOnlyAsDecodedRecords)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	const uint32_t bogus[2] = { 0x50001, 1 };
	const uint32_t types[] = { 37, 109 };
	for (uint32_t t : types) {
		const struct if_info_item raw = { t, bogus, sizeof(bogus) };
		KT_EXPECT_EQ(p.change(nullptr, 0, &raw, 1), EINVAL);
	}
	KT_EXPECT_EQ(ifd_find("ge-0/0/25", 9), p.d);
}

// The TPID table (item 106): kept in the port's option image; a card
// without a TPID table takes only the default TPID and says so; a card
// with one has the table checked against its limit (and queued for the
// engines as the switch's TPID ioctl, which no peer here waits for).
KTEST(EtherDriver, TpidTableIsKeptAndGoesToASwitchCard)
{
	port_fixture board("ge-0/0/25");
	KT_ASSERT_NE(board.d, nullptr);
	uint16_t tpids[16] = { 0x88a8, 0x9100, 0x9200 };
	const struct if_info_item item = { GE_ITEM_TPIDS, tpids, 4, sizeof(tpids) };
	const char *buf = logged([&] { KT_EXPECT_EQ(board.change(nullptr, 0, &item, 1), 0); });
	KT_EXPECT_NE(strstr(buf, "<4>ge-0/0/25:tag-protocol-id not configurable on this interface"), nullptr);
	KT_EXPECT_EQ(memcmp(if_pfe_ge_opts_tpids(&if_pfe_ge_softc_of(board.d)->opts), tpids, 32), 0);

	const uint16_t PORTTYPE = 79, CARD = 0x7d4;   // a switch card of this test's own, allowing 2 TPIDs
	struct pic *card = pic_alloc(2, 2, sizeof(struct pic));
	KT_ASSERT_TRUE(card != nullptr);
	card->flags |= PIC_F_PRESENT;
	card->fpc = 2;
	card->pic_num = 2;
	card->pic_type_id = CARD;
	const struct attrib_pic_ether_generic pa = { .filter_slots = 4, .max_mtu = 9216, .tpid_limit = 2, .switch_caps = GE_SWITCHCAP_TPIDS };
	const struct attrib_port_ether_generic pt = { 0, 1000000000ull, 0, 0, {} };
	KT_ASSERT_EQ(attrib_pic_store(CARD, ATTRIB_PIC_ETHER_GENERIC, sizeof(pa), &pa), 0);
	KT_ASSERT_EQ(attrib_port_store(CARD, PORTTYPE, ATTRIB_PORT_ETHER_GENERIC, sizeof(pt), &pt), 0);
	port_fixture p("ge-2/2/0", 0, { 2, PORTTYPE, 2 });
	KT_ASSERT_NE(p.d, nullptr);
	buf = logged([&] { KT_EXPECT_EQ(p.change(nullptr, 0, &item, 1), 0); });
	KT_EXPECT_NE(strstr(buf, "check_configured_tpids: default tpid (0x8100) not configured. pic allows maximum of 2 tpids"),
	    nullptr);
	KT_EXPECT_NE(strstr(buf, "check_configured_tpids: number of configured tpids exceeds the limit(2)"), nullptr);
	KT_EXPECT_EQ(memcmp(if_pfe_ge_opts_tpids(&if_pfe_ge_softc_of(p.d)->opts), tpids, 32), 0);
}

// The TPID table of a switch card's port reaches every engine once: one
// that serves the port when the table changes by the queued switch ioctl,
// one that comes later (or hears of the port later) with the port's
// download, in network order; an engine that has the table already does
// not get it again with a later change of the port. An Ethernet-switch
// card's port gives a later engine its current table alone; another card
// with a TPID table gives it the queued changes, in order.
KTEST(EtherDriver, TpidTableReachesEnginesThatComeLater)
{
	KT_ASSERT_TRUE(pfet::listen());
	// The device records the engines follow (not the test media).
	if (rts_ifstate_type_methods(IFS_TYPE_IFD) == nullptr)
		rts_if_ifstate_init(nullptr);
	rts_if_msg_init(nullptr);
	pfet::fe a;
	KT_ASSERT_TRUE(pfet::bring_up(a, 0));
	su_ctx su;
	const uint16_t PORTTYPE = 79;
	const struct {
		uint16_t card;
		uint32_t switch_caps;
		uint32_t engine;   // the later engine
		int later;         // TPID ioctls it gets
	} rows[] = {
		{ 0x7d6, GE_SWITCHCAP_TPIDS | GE_SWITCHCAP_ESW, 1, 1 },
		{ 0x7d7, GE_SWITCHCAP_TPIDS, 2, 2 },
	};
	for (const auto &row : rows) {
		struct attrib_pic_ether_generic pa = {};
		pa.filter_slots = 4;
		pa.max_mtu = 9216;
		pa.tpid_limit = 4;
		pa.switch_caps = row.switch_caps;
		// On the engines' own FPC, so that both serve the port.
		const struct attrib_port_ether_generic pt = { 0, 1000000000ull, 0, 0, {} };
		KT_ASSERT_EQ(attrib_pic_store(row.card, ATTRIB_PIC_ETHER_GENERIC, sizeof(pa), &pa), 0);
		KT_ASSERT_EQ(attrib_port_store(row.card, PORTTYPE, ATTRIB_PORT_ETHER_GENERIC, sizeof(pt), &pt), 0);
		struct pic_req req = {};
		req.fpc_slot = 0;
		req.pic_slot = 3;
		req.type = row.card;
		KT_ASSERT_EQ(pic_pfe_add(&req, nullptr), 0);
		{
			port_fixture p("ge-0/3/0", 0, { 0, PORTTYPE, 3 });
			KT_ASSERT_EQ(p.error, 0);
			const uint32_t dev = p.d->ifd_index;
			// The first engine has the port before its table changes.
			KT_ASSERT_TRUE(pfet::ifm_wait(a, IF_MSG_IFD_CONFIG, dev) >= 0);
			uint16_t first[16] = { 0x8100, 0x88a8 };
			const struct if_info_item before = { GE_ITEM_TPIDS, first, 4, sizeof(first) };
			KT_ASSERT_EQ(p.change(nullptr, 0, &before, 1), 0);
			uint16_t tpids[16] = { 0x8100, 0x88a8, 0x9100 };
			const struct if_info_item item = { GE_ITEM_TPIDS, tpids, 4, sizeof(tpids) };
			KT_ASSERT_EQ(p.change(nullptr, 0, &item, 1), 0);
			auto table_of = [&](pfet::fe &f) {
				int k = pfet::ifm_wait(f, IF_MSG_IFD_IOCTL, dev);
				pfet::run(20);
				f.poll();
				for (int n = k + 1; k >= 0 && (n = pfet::ifm_wait(f, IF_MSG_IFD_IOCTL, dev, n, IPC_MSG_TYPE_IFM)) > k; n++)
					k = n;
				if (k < 0 || f.got[k].length != IF_MSG_IFD_IOCTL_LEN || f.got[k].body[4] != GE_ESW_TPID_TABLE ||
				    f.got[k].body[5] != 4)
					return false;
				for (uint32_t i = 0; i < 16; i++)
					if (be16dec(f.got[k].body + 8 + 2 * i) != tpids[i])
						return false;
				return true;
			};
			KT_EXPECT_TRUE(table_of(a));
			pfet::fe b;
			KT_ASSERT_TRUE(pfet::bring_up(b, row.engine));
			KT_EXPECT_TRUE(table_of(b));
			struct ifd_attrs mtu = {};
			mtu.mtu = 1600;
			KT_EXPECT_EQ(p.change(&mtu), 0);
			pfet::run(20);
			a.poll();
			b.poll();
			KT_EXPECT_EQ(pfet::ifm_count(a, IF_MSG_IFD_IOCTL, dev), 2);
			KT_EXPECT_EQ(pfet::ifm_count(b, IF_MSG_IFD_IOCTL, dev), row.later);
			KT_EXPECT_EQ(p.remove(), 0);
		}
		struct pic *pc = pic_find(0, 3);
		KT_ASSERT_TRUE(pc != nullptr);
		KT_EXPECT_EQ(pc->pic_config(3, pc, nullptr), 0);
	}
}

// A member port's micro-BFD state: a configuration keeps it for the bundle
// the port joins; a point change of it on a port in no bundle is refused
// and logged.
KTEST(EtherDriver, MicroBfdStateIsKeptUntilABundleTakesIt)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	const uint8_t state = BFD_STATE_INIT_UP;
	const struct if_info_item item = { GE_ITEM_BFD_STATE, &state, 4, 1 };
	KT_ASSERT_EQ(p.change(nullptr, 0, &item, 1), 0);
	KT_EXPECT_EQ(sc->bfd_state, BFD_STATE_INIT_UP);
	const uint8_t up = BFD_STATE_UP;
	const struct if_info_item pc = { GE_ITEM_BFD_STATE, &up, 4, 1 };
	const char *buf = logged([&] { KT_EXPECT_EQ(port_pointchange("ge-0/0/25", &pc, 1), EINVAL); });
	KT_EXPECT_NE(strstr(buf, "<3>if_pfe_ge_ifdpointchange_tlv: MBFD-STATE: pifd(null) cifd(ge-0/0/25)"), nullptr);
	KT_EXPECT_EQ(sc->bfd_state, BFD_STATE_INIT_UP);
	const struct {
		uint8_t state;
		const char *name;
	} names[] = { { 1, "UP" }, { 2, "DOWN" }, { 16, "INIT_UP" }, { 17, "INIT_DOWN" }, { 3, "INVALID_STATE" } };
	for (const auto &n : names)
		KT_EXPECT_STREQ(bfd_state_to_string(n.state), n.name);
}

// Device information, plain TLV area: the format byte 0 is taken as 1, the
// two configuration blocks follow each other as TLVs 201 (388 bytes) and
// 203 (64 bytes), then the port's STP index as TLV 181 (8 bytes) where
// the port has one, and the size a caller asks for is theirs; another format
// is refused, and so is an area too small.
KTEST(EtherDriver, DeviceInformationAsTlvArea)
{
	port_fixture p("ge-0/0/25");
	KT_ASSERT_NE(p.d, nullptr);
	KT_ASSERT_TRUE(p.d->ifd_devinfo != nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	for (uint32_t i = 0; i < GE_CFG_BLOCK_LEN; i++)
		sc->cfg_block[i] = (uint8_t)i;
	memset(sc->cfg_block2, 0xc3, GE_CFG_BLOCK2_LEN);
	// The port's STP index closes the area where the table is kept.
	const uint32_t stp = p.d->ifd_stp_index != 0 ? 8 : 0;
	const uint32_t whole = 452 + stp;
	KT_EXPECT_EQ(p.d->ifd_devinfo(p.d, nullptr), (int)whole);
	static uint8_t area[600];
	memset(area, 0xee, sizeof(area));
	struct ifd_devinfo_req r = { 0, area, whole, nullptr, nullptr };
	KT_ASSERT_EQ(p.d->ifd_devinfo(p.d, &r), 0);
	KT_EXPECT_EQ(r.format, 1);
	const uint16_t idx = p.d->ifd_stp_index;
	struct {
		uint32_t at;
		uint16_t type, len;
		const uint8_t *value;
		uint32_t value_len;
	} tlvs[] = {
		{ 0, 201, 388, sc->cfg_block, GE_CFG_BLOCK_LEN },
		{ 388, 203, 64, sc->cfg_block2, GE_CFG_BLOCK2_LEN },
		{ 452, 181, 6, reinterpret_cast<const uint8_t *>(&idx), 2 },
	};
	for (const auto &t : tlvs) {
		if (t.at >= whole)
			continue;
		uint16_t type, len;
		memcpy(&type, area + t.at, 2);
		memcpy(&len, area + t.at + 2, 2);
		KT_EXPECT_EQ(type, t.type);
		KT_EXPECT_EQ(len, t.len);
		KT_EXPECT_EQ(memcmp(area + t.at + 4, t.value, t.value_len), 0);
	}
	KT_EXPECT_EQ(area[whole], 0xee);   // nothing past the area
	struct ifd_devinfo_req two = { 2, area, sizeof(area), nullptr, nullptr };
	KT_EXPECT_EQ(p.d->ifd_devinfo(p.d, &two), EOPNOTSUPP);
	struct ifd_devinfo_req small = { 1, area, whole - 1, nullptr, nullptr };
	KT_EXPECT_EQ(p.d->ifd_devinfo(p.d, &small), EMSGSIZE);
}

// A port's messages carry its information object: the TLV area in a
// generic item with the format the port chose, then its own items; a
// delete carries none unless its content asks, and a device whose name is
// not one of the Ethernet families' only when the content asks. Without
// content bit 0 the port's own spanning-tree index follows in item 181.
KTEST(EtherDriver, DeviceMessagesCarryTheInformationObject)
{
	struct msg_case {
		const char *name;
		int op;
		uint32_t mask;
		bool object;
	};
	const msg_case cases[] = {
		{ "et-0/0/27", RTM_CHANGE, 0, true },
		{ "et-0/0/27", RTM_DELETE, 0, false },
		{ "et-0/0/27", RTM_DELETE, 1, true },
		{ "fe-0/0/27", RTM_CHANGE, 0, false },
		{ "fe-0/0/27", RTM_CHANGE, 1, true },
	};
	for (const msg_case &c : cases) {
		port_fixture p(c.name);
		KT_ASSERT_NE(p.d, nullptr);
		struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
		sc->cfg_block[0] = 0x5a;
		struct mbuf *list = nullptr;
		KT_ASSERT_EQ(rts_ifdmput(c.op, 0, p.d, c.mask, &list), 0);
		KT_ASSERT_TRUE(list != nullptr);
		const rts_hdr_rec *h = rts_idl_hdr(list);
		const auto *m = static_cast<const ifdev_msg_rec *>(rts_idl_head(list)->msg.member.get());
		const bool stp = !(c.mask & 1) && p.d->ifd_stp_index != 0;
		if (stp) {
			KT_ASSERT_TRUE(h->info.count >= 1);
			const rts_msg_info_rec *last = h->info.ptr.get()[h->info.count - 1].get();
			KT_ASSERT_EQ(last->sel, RTS_INFO_GENERIC);
			KT_ASSERT_EQ(last->u.iftlv_generic.block.len, 8u);
			const uint8_t *b = last->u.iftlv_generic.block.ptr.get();
			uint16_t tlv[3];
			memcpy(tlv, b, sizeof(tlv));
			KT_EXPECT_EQ(tlv[0], 181);
			KT_EXPECT_EQ(tlv[1], 6);
			KT_EXPECT_EQ(tlv[2], p.d->ifd_stp_index);
		}
		if (!c.object) {
			KT_EXPECT_EQ(h->info.count, stp ? 1u : 0u);
			KT_EXPECT_EQ(m->info_fmt, stp ? 1 : 0);
		} else {
			KT_ASSERT_EQ(h->info.count, stp ? 10u : 9u);
			const rts_msg_info_rec *g = h->info.ptr.get()[0].get();
			KT_ASSERT_EQ(g->sel, RTS_INFO_GENERIC);
			KT_ASSERT_EQ(g->u.iftlv_generic.block.len, p.d->ifd_stp_index != 0 ? 460u : 452u);
			const uint8_t *area = g->u.iftlv_generic.block.ptr.get();
			uint16_t type;
			memcpy(&type, area, 2);
			KT_EXPECT_EQ(type, 201);
			KT_EXPECT_EQ(area[4], 0x5a);
			KT_EXPECT_EQ(m->info_fmt, 1);
			KT_EXPECT_EQ(h->info.ptr.get()[1].get()->sel, 4u);
		}
		rts_free_mbuf_pktlist(list);
	}
}

namespace {

int uplink_calls, uplink_result;
int uplink_msg(struct ifd_t *, void *, struct rts_hdr_rec *, struct mbuf **)
{
	uplink_calls++;
	return uplink_result;
}
// Six bytes of spanning-tree information: item 181 holding index 0x0102.
uint32_t stp_info(struct ifd_t *, struct ifd_devinfo_req *req)
{
	if (req == nullptr)
		return 6;
	const uint8_t tlv[6] = { 181, 0, 6, 0, 0x02, 0x01 };
	memcpy(req->area, tlv, sizeof(tlv));
	req->format = 3;
	return 6;
}

} // namespace

// After the information object: a pseudo-service device carries it like an
// Ethernet port; the uplink media's hook runs for a device with uplink data
// unless the content has bit 0, and its error fails the message with
// nothing linked; the spanning-tree information follows in its own generic
// item with its format, unless the content has bit 0 and the object's items
// are there already.
KTEST(EtherDriver, DeviceMessagesUplinkAndSpanningTreeParts)
{
	struct msg_case {
		const char *name;
		bool ps;           // pseudo-service port type and link byte
		bool shared;       // the device carries uplink data
		uint32_t mask;
		int hook_result;
		int want;
		bool object;       // the information object first
		int hook_calls;
		bool stp;          // the spanning-tree item last
	};
	const msg_case cases[] = {
		{ "fe-0/0/27", true, false, 0, 0, 0, true, 0, true },
		{ "fe-0/0/28", false, false, 0, 0, 0, false, 0, true },
		{ "ge-0/0/27", false, true, 0, 0, 0, true, 1, true },
		{ "ge-0/0/28", false, true, 0, EIO, EIO, true, 1, false },
		{ "ge-0/0/29", false, true, 1, EIO, 0, true, 0, false },
	};
	rts_services.ifd_uplink_msg = uplink_msg;
	rts_services.ifd_stp_info = stp_info;
	for (const msg_case &c : cases) {
		port_fixture p(c.name);
		KT_ASSERT_NE(p.d, nullptr);
		if (c.ps) {
			p.d->ifd_media.ifm_porttype = 13;
			p.d->ifd_media.ifm_link = 90;
		}
		static struct sul_ifd_info shared_mark;
		p.d->ifd_shared = c.shared ? &shared_mark : nullptr;
		uplink_calls = 0;
		uplink_result = c.hook_result;
		struct mbuf *list = nullptr;
		KT_EXPECT_EQ(rts_ifdmput(RTM_CHANGE, 0, p.d, c.mask, &list), c.want);
		KT_EXPECT_EQ(uplink_calls, c.hook_calls);
		p.d->ifd_shared = nullptr;
		if (c.want != 0) {
			KT_EXPECT_EQ(list, nullptr);
			continue;
		}
		KT_ASSERT_TRUE(list != nullptr);
		const rts_hdr_rec *h = rts_idl_hdr(list);
		const auto *m = static_cast<const ifdev_msg_rec *>(rts_idl_head(list)->msg.member.get());
		KT_ASSERT_TRUE(h->info.count >= 1);
		const rts_msg_info_rec *first = h->info.ptr.get()[0].get();
		const rts_msg_info_rec *last = h->info.ptr.get()[h->info.count - 1].get();
		const uint32_t area_len = p.d->ifd_stp_index != 0 ? 460u : 452u;
		KT_EXPECT_EQ(first->sel == RTS_INFO_GENERIC && first->u.iftlv_generic.block.len == area_len, c.object);
		bool stp = last->sel == RTS_INFO_GENERIC && last->u.iftlv_generic.block.len == 6u &&
		    last->u.iftlv_generic.block.ptr.get()[0] == 181;
		KT_EXPECT_EQ(stp, c.stp);
		KT_EXPECT_EQ(m->info_fmt, c.stp ? 3 : 1);
		rts_free_mbuf_pktlist(list);
	}
	rts_services.ifd_uplink_msg = nullptr;
	rts_services.ifd_stp_info = nullptr;
}

// Device information as info items, in the reply of a query: each item
// decoded field by field, in their order; the PIC-set and clock capability
// items only once the port has them.
KTEST(EtherDriver, DeviceInformationAsInfoItems)
{
	port_fixture p("ge-0/0/26");
	KT_ASSERT_NE(p.d, nullptr);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(p.d);
	auto items_of = [&](struct mbuf **list) -> const rts_hdr_rec * {
		*list = nullptr;
		if (rts_ifdmput(RTM_GET, 1, p.d, RTS_IFD_REPLY_MASK, list) != 0 || *list == nullptr)
			return nullptr;
		return rts_idl_hdr(*list);
	};
	struct mbuf *list;
	const rts_hdr_rec *h = items_of(&list);
	KT_ASSERT_NE(h, nullptr);
	// The information object's TLV area comes first.
	const uint32_t plain[] = { RTS_INFO_GENERIC, 4, 33, 71, 109, 112, 337, 378, 302 };
	KT_ASSERT_EQ(h->info.count, 9u);
	for (uint32_t i = 0; i < 9; i++)
		KT_EXPECT_EQ(h->info.ptr.get()[i].get()->sel, plain[i]);
	rts_free_mbuf_pktlist(list);

	// What the port is given: download options, clock items, a PIC set,
	// TPIDs and LACP options.
	struct pfe_opt_block opts = {};
	opts.bucket[0] = 0x01020304;
	opts.red[3] = 9;
	const uint8_t info = 2, capab = 0x81, picset[8] = { 8, 7, 6, 5, 4, 3, 2, 1 };
	uint8_t pm[GE_PM_INST_LEN];
	for (uint32_t i = 0; i < sizeof(pm); i++)
		pm[i] = (uint8_t)(0x40 + i);
	const struct if_info_item given[] = {
		{ IFTLV_PFE_OPTIONS, &opts, sizeof(opts) },
		{ GE_ITEM_CLKSYNC_INFO, &info, 1 },
		{ GE_ITEM_CLKSYNC_CAPAB, &capab, 1 },
		{ GE_ITEM_PICSET, picset, 8 },
		{ GE_ITEM_PM_INST, pm, sizeof(pm) },
	};
	KT_ASSERT_EQ(p.change(nullptr, 0, given, 5), 0);
	uint16_t tpids[16] = { 0x88a8 };
	if_pfe_ge_update_system_tpid_table(tpids, if_pfe_ge_opts_tpids(&sc->opts));
	uint8_t lacp[GE_LACP_OPTS_LEN] = {};
	lacp[0] = 0x55;
	lacp[80] = 0xaa;
	// The daemon's string words: not a string the kernel holds.
	lacp[84] = 0x11;
	lacp[91] = 0x7f;
	KT_ASSERT_EQ(if_pfe_ge_ifd_lacp_portoptions_tlv(p.d, lacp), 0);

	h = items_of(&list);
	KT_ASSERT_NE(h, nullptr);
	const uint32_t all[] = { RTS_INFO_GENERIC, 4, 33, 71, 109, 112, 277, 304, 317, 337, 378, 302 };
	KT_ASSERT_EQ(h->info.count, 12u);
	for (uint32_t i = 0; i < 12; i++) {
		const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
		KT_ASSERT_EQ(it->sel, all[i]);
		switch (it->sel) {
		case 4:
			KT_EXPECT_EQ(memcmp(&it->u.if_pfe_options, &opts, sizeof(opts)), 0);
			break;
		case 33: {
			uint16_t tpid[16];
			memcpy(tpid, &it->u.if_pfe_ge_options.tpid_data, sizeof(tpid));
			int at = if_pfe_ge_system_get_tpid_index(0x88a8, false);
			KT_ASSERT_TRUE(at > 0);
			KT_EXPECT_EQ(tpid[at], 0x88a8);
			break;
		}
		case 71:
			KT_EXPECT_EQ(it->u.agg_child_options.options, 16);
			break;
		case 109:   // no group joined, no source filter: no entry
			KT_EXPECT_EQ(it->u.ge_eafilter.count1 + it->u.ge_eafilter.count2, 0);
			KT_EXPECT_EQ(it->u.ge_eafilter.filters.count, 0u);
			break;
		case 112:
			KT_EXPECT_EQ(it->u.lacp_port_options.actor_port, 0x55);
			KT_EXPECT_EQ(it->u.lacp_port_options.stats2, 0xaau);
			KT_EXPECT_EQ(it->u.lacp_port_options.lacp_port_opt36.len, 0u);
			KT_EXPECT_EQ(it->u.lacp_port_options.lacp_port_opt5, 1);
			KT_EXPECT_EQ(it->u.lacp_port_options.lacp_port_opt6, 0);
			break;
		case 277:
			KT_EXPECT_EQ(memcmp(&it->u.if_pfe_picset_info, picset, 8), 0);
			break;
		case 304:
			KT_EXPECT_EQ(memcmp(it->u.if_pfe_pm_inst_info.pm_inst_data, pm, 64), 0);
			KT_EXPECT_EQ(it->u.if_pfe_pm_inst_info.pm_inst_value, pm[64]);
			break;
		case 317:
			KT_EXPECT_EQ(it->u.clksync_capab_tlv.capab, 0x81);
			break;
		case 378:
			KT_EXPECT_EQ(it->u.ifd_fpc_i2c_id.i2c_id, p.d->ifd_media.ifm_card_id);
			break;
		case 302:
			KT_EXPECT_EQ(it->u.clksync_info_tlv.info, 2);
			break;
		default:
			break;
		}
	}
	rts_free_mbuf_pktlist(list);
	// A change whose content asks for the object carries them as well.
	list = nullptr;
	KT_ASSERT_EQ(rts_ifdmput(RTM_CHANGE, 1, p.d, RTS_IFD_REPLY_MASK, &list), 0);
	KT_EXPECT_EQ(rts_idl_hdr(list)->info.count, 12u);
	rts_free_mbuf_pktlist(list);
	// The TPID goes back to the system table.
	const uint16_t none[16] = {};
	if_pfe_ge_update_system_tpid_table(none, if_pfe_ge_opts_tpids(&sc->opts));
}

// The alternate-address block of a port: a malformed one is refused with
// nothing else of the change taken; an equal one changes nothing; a
// shorter one reuses the kept block, a longer one replaces it, none frees
// it, and the port's delete gives back what is left.
KTEST(EtherDriver, AlternateAddressBlock)
{
	su_ctx su;
	uint64_t dev_before = malloc_type_inuse(M_IFDEVICE);
	{
		port_fixture p("ge-0/0/27");
		KT_ASSERT_NE(p.d, nullptr);
		auto block = [](uint8_t *b, uint8_t len, uint8_t family, uint8_t mark, uint8_t fill) {
			memset(b, fill, 200);
			b[0] = len;
			b[1] = family;
			b[8] = mark;
		};
		struct bad {
			const char *what;
			uint8_t len, family, mark;
		} bads[] = {
			{ "99 bytes", 99, 18, 0xa1, },
			{ "another family", 100, 2, 0xa1 },
			{ "no mark", 100, 18, 0xa0 },
		};
		static uint8_t b[200];
		struct ifd_attrs a = {};
		a.mtu = 3000;
		a.altaddr = b;
		for (const bad &c : bads) {
			block(b, c.len, c.family, c.mark, 0x11);
			if (p.change(&a) != EINVAL)
				KT_EXPECT_STREQ(c.what, "refused with EINVAL");
			KT_EXPECT_EQ(p.d->ifd_altaddr, nullptr);
			KT_EXPECT_EQ(p.d->ifd_media.ifm_mtu, 1514u);
		}
		block(b, 120, 18, 0xa1, 0x22);
		KT_ASSERT_EQ(p.change(&a), 0);
		uint8_t *kept = p.d->ifd_altaddr;
		KT_ASSERT_NE(kept, nullptr);
		KT_EXPECT_EQ(memcmp(kept, b, 120), 0);
		KT_EXPECT_EQ(p.change(&a), 0);
		KT_EXPECT_EQ(p.d->ifd_altaddr, kept);
		block(b, 100, 18, 0xa1, 0x33);
		KT_ASSERT_EQ(p.change(&a), 0);
		KT_EXPECT_EQ(p.d->ifd_altaddr, kept);
		KT_EXPECT_EQ(memcmp(p.d->ifd_altaddr, b, 100), 0);
		block(b, 180, 18, 0xa1, 0x44);
		KT_ASSERT_EQ(p.change(&a), 0);
		KT_ASSERT_NE(p.d->ifd_altaddr, nullptr);
		KT_EXPECT_EQ(memcmp(p.d->ifd_altaddr, b, 180), 0);
		a.altaddr = nullptr;
		KT_ASSERT_EQ(p.change(&a), 0);
		KT_EXPECT_EQ(p.d->ifd_altaddr, nullptr);
		KT_EXPECT_EQ(malloc_type_inuse(M_IFDEVICE), dev_before);
		a.altaddr = b;
		KT_ASSERT_EQ(p.change(&a), 0);
		KT_EXPECT_GT(malloc_type_inuse(M_IFDEVICE), dev_before);
	}
	KT_EXPECT_EQ(malloc_type_inuse(M_IFDEVICE), dev_before);
}

// Attribute 107 (alarms enabled) is for a port whose channel record takes
// the alarm context: such a port takes it without a warning (the download
// sends it), another port is warned of it.
KTEST(EtherDriver, EnableAlarmNeedsTheAlarmContext)
{
	su_ctx su;
	const uint16_t PORTTYPE = 79;
	const struct {
		uint16_t type;
		uint8_t pic;
		uint32_t media_caps;
		bool capable;
	} cards[] = { { 0x7e5, 1, GE_MEDIACAP_CHAN_OPT, true }, { 0x7e6, 2, 0, false } };
	for (const auto &c : cards) {
		struct attrib_pic_ether_generic pa = { .max_mtu = 9216, .media_caps = c.media_caps };
		KT_ASSERT_EQ(card_add(c.type, c.pic, PORTTYPE, pa), 0);
		char name[16];
		snprintf(name, sizeof(name), "ge-1/%u/0", (unsigned)c.pic);
		{
			port_fixture p(name, 0, { 1, PORTTYPE, c.pic });
			KT_ASSERT_EQ(p.error, 0);
			KT_EXPECT_EQ(if_pfe_ge_alarm_capable(p.d), c.capable);
			const uint16_t list[][2] = { { 107, 1 } };
			const struct if_info_item raw = { GE_ITEM_OPTION_LIST, list, sizeof(list) };
			const char *log = logged([&] { KT_EXPECT_EQ(p.change(nullptr, 0, &raw, 1), 0); });
			KT_EXPECT_EQ(strstr(log, "ENABLE_ALARM not supported") == nullptr, c.capable);
			KT_EXPECT_EQ(if_pfe_ge_softc_of(p.d)->opts.image[10], 1);
			KT_EXPECT_EQ(p.remove(), 0);
		}
		struct pic *pc = pic_find(1, c.pic);
		KT_ASSERT_TRUE(pc != nullptr);
		KT_EXPECT_EQ(pc->pic_config(3, pc, nullptr), 0);
	}
}

// A port of a card that counts pre-classifier or MACsec traffic gets the
// records those counters are kept in with its first configuration, and its
// statistics area has room for their TLVs; a port of a card that does not
// has neither. The records go with the port.
KTEST(EtherDriver, CardsCountersGetTheirRecords)
{
	su_ctx su;
	const uint16_t PORTTYPE = 79;
	const struct {
		uint16_t type;
		uint8_t pic;
		uint32_t caps;
	} cards[] = { { 0x7e1, 1, GE_MEDIACAP_PRECL | GE_MEDIACAP_MACSEC }, { 0x7e2, 2, GE_MEDIACAP_PRECL },
		{ 0x7e3, 3, 0 } };
	for (const auto &c : cards) {
		struct attrib_pic_ether_generic pa = { .max_mtu = 9216, .media_caps = c.caps };
		KT_ASSERT_EQ(card_add(c.type, c.pic, PORTTYPE, pa), 0);
		uint64_t before = malloc_type_inuse(M_IFSTAT);
		char name[16];
		snprintf(name, sizeof(name), "ge-1/%u/0", (unsigned)c.pic);
		{
			port_fixture p(name, 0, { 1, PORTTYPE, c.pic });
			KT_ASSERT_EQ(p.error, 0);
			const struct ifd_pfe *rec = p.d->ifd_pfe;
			KT_EXPECT_EQ(rec->precl_stats != nullptr, (c.caps & GE_MEDIACAP_PRECL) != 0);
			KT_EXPECT_EQ(rec->macsec_stats != nullptr, (c.caps & GE_MEDIACAP_MACSEC) != 0);
			if (rec->precl_stats != nullptr)
				for (uint8_t cls : rec->precl_stats->classes)
					KT_EXPECT_EQ(cls, 255);   // no slot in use until an engine says so
			uint32_t want = ((c.caps & GE_MEDIACAP_PRECL) ? PRECL_TLVS_LEN : 0) +
			    ((c.caps & GE_MEDIACAP_MACSEC) ? MACSEC_TLVS_LEN : 0);
			KT_EXPECT_EQ(if_pfe_ifd_precl_macsec_tlv_len(rec), want);
			// A change keeps the records it found.
			const void *had = rec->precl_stats;
			struct ifd_attrs a = {};
			a.mtu = 1600;
			KT_EXPECT_EQ(p.change(&a), 0);
			KT_EXPECT_TRUE(p.d->ifd_pfe->precl_stats == had);
			KT_EXPECT_EQ(p.remove(), 0);
		}
		KT_EXPECT_EQ(malloc_type_inuse(M_IFSTAT), before);
		struct pic *pc = pic_find(1, c.pic);
		KT_ASSERT_TRUE(pc != nullptr);
		KT_EXPECT_EQ(pc->pic_config(3, pc, nullptr), 0);
	}
}

namespace {

int oam_hook_calls, oam_hook_error;
int oam_hook(struct ifd_t *, struct mfilter_request *, struct i802_filter_entry *)
{
	oam_hook_calls++;
	return oam_hook_error;
}

int flag_change(struct ifd_t *d, uint64_t flag, bool on)
{
	struct if_pc_req pc = {};
	pc.fields = 0x1;
	pc.changed_flags = flag;
	pc.flags = on ? flag : 0;
	return d->ifd_ifdpointchange(d, IFR_CHANGE, &pc);
}

} // namespace

// The engines' point changes of a port's flags: the link bit is taken as
// it comes; the OAM bit comes with the OAM group address on the port's
// filter list, programmed through the port's filter hook, and a refused
// filter leaves bit and list as they were; an unknown flag is refused.
KTEST(EtherDriver, PointChangedFlagsAndOam)
{
	su_ctx su;
	uint8_t sa[32];
	make_sdl(sa, 18, 18, 0, 6);
	struct ifd_attrs a = {};
	a.lladdr = sa;
	struct ifd_req r = port_req("ge-0/0/3", &a);
	struct ifd_t *d = nullptr;
	KT_ASSERT_EQ(ifd_request(IFR_ADD, &r, &d), 0);
	const uint8_t oam[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x02 };
	struct i802_filter *list = ifd_i802_filter_list(d, nullptr);
	KT_ASSERT_TRUE(list != nullptr);
	const ifd_mfilter_t saved = d->ifd_mfilter;
	d->ifd_mfilter = oam_hook;
	oam_hook_calls = oam_hook_error = 0;

	KT_EXPECT_EQ(flag_change(d, ETHER_PC_LINK, true), 0);
	KT_EXPECT_TRUE(d->ifd_flags & ETHER_PC_LINK);
	KT_EXPECT_EQ(flag_change(d, ETHER_PC_LINK, false), 0);
	KT_EXPECT_FALSE(d->ifd_flags & ETHER_PC_LINK);

	oam_hook_error = EIO;
	KT_EXPECT_EQ(flag_change(d, ETHER_PC_OAM, true), EIO);
	KT_EXPECT_FALSE(d->ifd_flags & ETHER_PC_OAM);
	KT_EXPECT_TRUE(i802_filter_find(list, I802_FULL_LEN, oam) == nullptr);
	oam_hook_error = 0;
	KT_EXPECT_EQ(flag_change(d, ETHER_PC_OAM, true), 0);
	KT_EXPECT_TRUE(d->ifd_flags & ETHER_PC_OAM);
	KT_EXPECT_TRUE(i802_filter_find(list, I802_FULL_LEN, oam) != nullptr);
	// again: the entry is not taken twice, so one clear takes it off
	KT_EXPECT_EQ(flag_change(d, ETHER_PC_OAM, true), 0);
	KT_EXPECT_EQ(flag_change(d, ETHER_PC_OAM, false), 0);
	KT_EXPECT_FALSE(d->ifd_flags & ETHER_PC_OAM);
	KT_EXPECT_TRUE(i802_filter_find(list, I802_FULL_LEN, oam) == nullptr);
	KT_EXPECT_GE(oam_hook_calls, 2);

	KT_EXPECT_EQ(flag_change(d, 0x40, true), EOPNOTSUPP);
	d->ifd_mfilter = saved;
	struct ifd_req del = port_req("ge-0/0/3", nullptr);
	KT_EXPECT_EQ(ifd_request(IFR_DELETE, &del, nullptr), 0);
}

namespace {

// A card context of the test's own: it keeps one engine from its ports and
// counts the per-peer hook's calls by engine.
struct pfe_peer_t *kt_refused_peer;
struct pfe_peer_t *kt_hooked[4];
int kt_nhooked;
int kt_peer_filter(struct pfe_peer_t *peer) { return peer != kt_refused_peer; }
int kt_ifd_peer_update(struct ifd_t *, struct pfe_peer_t *peer)
{
	if (kt_nhooked < 4)
		kt_hooked[kt_nhooked++] = peer;
	return 0;
}
const struct if_pfe_pic_context kt_card_ctx = { nullptr, kt_ifd_peer_update, kt_peer_filter };

} // namespace

// An engine the port's card context refuses hears of the port no more than
// its link-protection attributes: no other attribute, no device
// information; the engine it allows gets the whole download and the card's
// per-peer hook runs for it alone.
KTEST(EtherDriver, CardContextKeepsAnEngineFromThePort)
{
	KT_ASSERT_TRUE(pfet::listen());
	if (rts_ifstate_type_methods(IFS_TYPE_IFD) == nullptr)
		rts_if_ifstate_init(nullptr);
	rts_if_msg_init(nullptr);
	pfet::fe a, b;
	KT_ASSERT_TRUE(pfet::bring_up(a, 0));
	KT_ASSERT_TRUE(pfet::bring_up(b, 1));
	kt_refused_peer = pfet::peer_of(pfet::FPC, 1);
	KT_ASSERT_TRUE(kt_refused_peer != nullptr);
	kt_nhooked = 0;
	su_ctx su;
	const uint16_t PORTTYPE = 79, CARD = 0x7d7;
	const struct attrib_pic_ether_generic pa = { .filter_slots = 4, .max_mtu = 9216 };
	const struct attrib_port_ether_generic pt = { 0, 1000000000ull, 0, 0, {} };
	KT_ASSERT_EQ(attrib_pic_store(CARD, ATTRIB_PIC_ETHER_GENERIC, sizeof(pa), &pa), 0);
	KT_ASSERT_EQ(attrib_port_store(CARD, PORTTYPE, ATTRIB_PORT_ETHER_GENERIC, sizeof(pt), &pt), 0);
	struct pic_req req = {};
	req.fpc_slot = 0;
	req.pic_slot = 1;
	req.type = CARD;
	KT_ASSERT_EQ(pic_pfe_add(&req, nullptr), 0);
	struct pic *card = pic_find(0, 1);
	KT_ASSERT_TRUE(card != nullptr);
	static const struct if_pfe_pic_ctx ctxs[] = { { PORTTYPE, const_cast<struct if_pfe_pic_context *>(&kt_card_ctx) },
		{ 0, nullptr } };
	card->pic_ctx_list = ctxs;
	pfet::run(20);
	pfet::fe *both[] = { &a, &b };
	for (pfet::fe *f : both) {
		f->poll();
		f->ngot = 0;   // what the port brings, only
	}
	{
		port_fixture p("ge-0/1/0", 0, { 0, PORTTYPE, 1 });
		KT_ASSERT_EQ(p.error, 0);
		const uint32_t dev = p.d->ifd_index;
		uint16_t tpids[16] = { 0x8100 };
		const struct if_info_item item = { GE_ITEM_TPIDS, tpids, 4, sizeof(tpids) };
		KT_ASSERT_EQ(p.change(nullptr, 0, &item, 1), 0);
		KT_EXPECT_TRUE(p.d->ifd_flags & IFD_F_PFE_TLV);
		// The device information carries the index after the speed.
		auto infos = [&](pfet::fe &f) {
			int n = 0;
			for (int k = 0; k < f.ngot; k++)
				n += f.got[k].type == IPC_MSG_TYPE_IFM && f.got[k].subtype == IF_MSG_GE_DEVINFO && f.got[k].w(2) == dev;
			return n;
		};
		for (int t = 0; t < 200 && infos(a) == 0; t++) {
			pfet::run(1);
			a.poll();
		}
		KT_ASSERT_EQ(infos(a), 1);
		bool a101 = false;
		for (int k = 0; k < a.ngot; k++)
			if (a.got[k].type == IPC_MSG_TYPE_IFM && a.got[k].subtype == IF_MSG_GE_SET_BOOLEAN && a.got[k].w(0) == dev &&
			    a.got[k].w(1) == 101)
				a101 = true;
		KT_EXPECT_TRUE(a101);
		pfet::run(20);
		b.poll();
		KT_EXPECT_EQ(infos(b), 0);
		for (int k = 0; k < b.ngot; k++)
			if (b.got[k].type == IPC_MSG_TYPE_IFM && b.got[k].subtype == IF_MSG_GE_SET_BOOLEAN && b.got[k].w(0) == dev)
				KT_EXPECT_EQ(b.got[k].w(1), 120u);
		KT_EXPECT_TRUE(kt_nhooked >= 1);
		for (int i = 0; i < kt_nhooked; i++)
			KT_EXPECT_TRUE(kt_hooked[i] == pfet::peer_of(pfet::FPC, 0));
		KT_EXPECT_EQ(p.remove(), 0);
	}
	card->pic_ctx_list = nullptr;
	KT_EXPECT_EQ(card->pic_config(3, card, nullptr), 0);
}
