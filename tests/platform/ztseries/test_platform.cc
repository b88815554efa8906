// Platform identification from "hw.board.type", the watchdog hooks and the
// platform property table.
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "machine/machdep.h"
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/qzv_vc.h"
#include "sys/dev/syspld/syspld.h"
#include "sys/malloc.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/ip_ttp.h"
#include "sys/netinet/ip_var.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/net/if/if.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socket.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/eventhandler.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/net/if/if_startup.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"

KTEST(Platform, DefaultBoardIsZt1100_24T)
{
	KT_EXPECT_EQ(assmid, 0x537u);
	KT_EXPECT_EQ(qzv_re_type, 67u);
	KT_EXPECT_STREQ(re_name, "RE-ZT1100-24T-4G");
	KT_ASSERT_TRUE(this_re != nullptr);
	KT_EXPECT_TRUE(qzv_get_re_info() == this_re);
	KT_EXPECT_EQ(this_re->name_table_id, 362);
	KT_EXPECT_TRUE(this_re->set_reboot_reason == zt1100_set_reboot_reason);
	KT_EXPECT_EQ(zt1100_cpu_init_done, 1);
	KT_EXPECT_EQ(qzv_vc_enabled, 1);
	KT_EXPECT_STREQ(qzv_mgmt_ifd_name, "me0");
	KT_EXPECT_EQ(qzv_product_type, 75u);
	KT_EXPECT_EQ(qzv_chassis_max_fpc_slots, 4);
	KT_EXPECT_TRUE(dogreset == ztseries_dogreset);
	KT_EXPECT_TRUE(ztseries_wdog == zt1100_wdog);
}

struct board_case {
	uint32_t id;
	uint32_t re_type;
	const char *name;
	int cpu_init;
	uint32_t product_type;
	int fpc_slots;
	const char *model;
};

// Each family's table, as its match routine sees it, and the product
// information that follows from the RE type.
KTEST(Platform, BoardTables)
{
	static const struct board_case cases[] = {
		{1332, 70, "RE-ZT1100-48P-4G", 1, 78, 4, "zt1100-48p-4g"},
		{1333, 69, "RE-ZT1100-48T-4G", 1, 77, 4, "zt1100-48t-4g"},
		{1334, 68, "RE-ZT1100-24P-4G", 1, 76, 4, "zt1100-24p-4g"},
		{1335, 67, "RE-ZT1100-24T-4G", 1, 75, 4, "zt1100-24t-4g"},
		{1357, 122, "RE-ZT1100-C-12T-2G", 0, 107, 4, "zt1100-c-12t-2g"},
		{1358, 123, "RE-ZT1100-C-12P-2G", 0, 119, 4, "zt1100-c-12p-2g"},
		{1360, 121, "RE-ZT1100-24T-DC-4G", 1, 109, 4, "zt1100-24t-dc-4g"},
		{2539, 118, "RE-ZT1400-48P", 0, 115, 16, "zt1400-48p"},
		{2540, 117, "RE-ZT1400-48T", 0, 114, 16, "zt1400-48t"},
		{2541, 116, "RE-ZT1400-24P", 0, 113, 16, "zt1400-24p"},
		{2542, 115, "RE-ZT1400-24T", 0, 112, 16, "zt1400-24t"},
		{2543, 120, "RE-ZT1400-48-BF", 0, 117, 16, "zt1400-48t-bf"},
		{2544, 119, "RE-ZT1400-24-DC", 0, 116, 16, "zt1400-24t-dc"},
	};
	for (const struct board_case &c : cases) {
		bool zt1100 = c.id < 2000;
		KT_EXPECT_EQ(zt1100_match(c.id), zt1100 ? 0 : 6);
		KT_EXPECT_EQ(zt1400_match(c.id), zt1100 ? 6 : 0);
		KT_EXPECT_EQ(qzv_re_type, c.re_type);
		KT_EXPECT_STREQ(re_name, c.name);
		qzv_chassis_max_fpc_slots = qzv_router_max_fpc_slots = 8;
		platform_set_prodinfo();
		KT_EXPECT_EQ(qzv_product_type, c.product_type);
		KT_EXPECT_EQ(qzv_chassis_max_fpc_slots, c.fpc_slots);
		KT_EXPECT_EQ(qzv_router_max_fpc_slots, c.fpc_slots);
		KT_EXPECT_STREQ(qzv_product_model, c.model);
	}
	KT_EXPECT_EQ(zt1100_match(2335), 6);
	KT_EXPECT_EQ(zt1400_match(2335), 6);
	// An RE type outside the product line leaves the product as it was.
	qzv_re_type = 5;
	platform_set_prodinfo();
	KT_EXPECT_EQ(qzv_product_type, 116u);
}

// A stack in fabric mode counts 32 slots whatever the board; the ifstate
// trace records are bounded by the kernel's memory.
KTEST(Platform, ProductInformationOfAFabricStack)
{
	int fabric = qzv_vc_fabric_mode, members = qzv_vc_max_members_large, recmax = rts_ifstate_tracerec_max;
	int large = qzv_vc_enabled_large;
	uint32_t re = qzv_re_type;
	qzv_re_type = 117;
	qzv_vc_fabric_mode = 0;
	platform_set_prodinfo();
	KT_EXPECT_EQ(qzv_chassis_max_fpc_slots, 16);
	KT_EXPECT_EQ(rts_ifstate_tracerec_max, (int)(vm_kmem_size / 6144));
	qzv_vc_fabric_mode = 1;
	platform_set_prodinfo();
	KT_EXPECT_EQ(qzv_chassis_max_fpc_slots, 32);
	KT_EXPECT_EQ(qzv_router_max_fpc_slots, 32);
	KT_EXPECT_EQ(qzv_vc_max_members_large, VC_MAX_MEMBERS_LARGE);
	KT_EXPECT_EQ(qzv_product_type, 114u);
	KT_EXPECT_EQ(qzv_vc_enabled_large, 1);
	qzv_vc_fabric_mode = fabric;
	qzv_vc_enabled_large = large;
	qzv_vc_set_max_members(members);
	rts_ifstate_tracerec_max = recmax;
	qzv_re_type = re;
	platform_set_prodinfo();
}

KTEST_BOOT(Platform, Board534, {"534"})
{
	KT_EXPECT_EQ(assmid, 1332u);
	KT_EXPECT_EQ(qzv_re_type, 70u);
	KT_EXPECT_STREQ(re_name, "RE-ZT1100-48P-4G");
	KT_EXPECT_EQ(zt1100_cpu_init_done, 1);
}

KTEST_BOOT(Platform, Board54dSkipsCpuInit, {"54d"})
{
	KT_EXPECT_EQ(qzv_re_type, 122u);
	KT_EXPECT_EQ(zt1100_cpu_init_done, 0);
}

KTEST_BOOT(Platform, Zt1400Board, {"9eb", {"hw.lc.issuboot=0x10", "hw.board.reset=10"}})
{
	extern uint32_t hw_lc_issuboot;
	KT_EXPECT_EQ(qzv_re_type, 118u);
	KT_EXPECT_STREQ(re_name, "RE-ZT1400-48P");
	KT_EXPECT_TRUE(ztseries_wdog == zt1400_wdog);
	KT_EXPECT_EQ(hw_lc_issuboot, 0x10u);
	// The family's reboot-reason hook reads the loader's reset cause.
	qzv_reboot_reason = 0;
	this_re->set_reboot_reason();
	KT_EXPECT_EQ(qzv_reboot_reason, 1u);
}

KTEST_BOOT(Platform, NoBoardTypePanics, {"none", {}, "No board type information"}) {}
KTEST_BOOT(Platform, UnprogrammedBoardPanics, {"ffff", {}, "Invalid board type information"}) {}
KTEST_BOOT(Platform, UnknownBoardPanics, {"999", {}, "Invalid board type information"}) {}

static int wd_init, wd_enable, wd_strobe, wd_stop;
static void count_init(int) { wd_init++; }
static void count_enable(int) { wd_enable++; }
static void count_strobe(int) { wd_strobe++; }
static int count_rstblk(uint32_t id, uint16_t v)
{
	wd_stop += id == 0xbae2 && v == 0;
	return 0;
}

// The logic's hooks of the running board, put back after a test's fakes.
struct syspld_hooks_saved {
	void (*init)(int) = syspld_wdog_init, (*enable)(int) = syspld_wdog_enable, (*strobe)(int) = syspld_wdog_strobe;
	int (*write)(uint32_t, uint16_t) = syspld_platform_write;
	int (*rstblk)(uint32_t, uint16_t) = syspld_platform_write_rstblk;
	~syspld_hooks_saved()
	{
		syspld_wdog_init = init;
		syspld_wdog_enable = enable;
		syspld_wdog_strobe = strobe;
		syspld_platform_write = write;
		syspld_platform_write_rstblk = rstblk;
	}
};

KTEST(Platform, WatchdogStates)
{
	syspld_hooks_saved saved;
	int state = watchdog_state;
	syspld_wdog_init = count_init;
	syspld_wdog_enable = count_enable;
	syspld_wdog_strobe = count_strobe;
	syspld_platform_write_rstblk = count_rstblk;
	// The end of configuration started the watchdog.
	KT_EXPECT_EQ(watchdog_state, 2);
	watchdog_state = 0;
	ztseries_dogreset(0);              // never ran: nothing
	KT_EXPECT_EQ(wd_stop, 0);
	ztseries_dogreset(5);              // init, enable, strobe
	KT_EXPECT_EQ(wd_init, 1);
	KT_EXPECT_EQ(wd_enable, 1);
	KT_EXPECT_EQ(wd_strobe, 1);
	ztseries_dogreset(5);              // only strobes
	KT_EXPECT_EQ(wd_init, 1);
	KT_EXPECT_EQ(wd_enable, 1);
	KT_EXPECT_EQ(wd_strobe, 2);
	ztseries_dogreset(0);              // stop
	KT_EXPECT_EQ(wd_stop, 1);
	KT_EXPECT_EQ(watchdog_state, 1);
	ztseries_dogreset(5);              // stopped: enable and strobe
	KT_EXPECT_EQ(wd_init, 1);
	KT_EXPECT_EQ(wd_enable, 2);
	KT_EXPECT_EQ(wd_strobe, 3);
	watchdog_state = state;
}

KTEST(Platform, BootDeviceDefault)
{
	KT_EXPECT_STREQ(currbootdev, "nand-flash");
}

KTEST_BOOT(Platform, BootDeviceUsb, {nullptr, {"currdev=disk1s1a:"}})
{
	KT_EXPECT_STREQ(currbootdev, "usb");
}

// What the product line's module and property step leave in the table.
KTEST(Platform, PropertyProductLineValues)
{
	KT_ASSERT_TRUE(wpf != nullptr);
	const struct platform_props *p = wpf->props;
	KT_EXPECT_EQ(p->arp_request_value, 112);
	KT_EXPECT_EQ(p->reserved_nh_area, 960u);
	static const uint8_t flags[9] = {0x80, 0x83, 0x88, 0x00, 0x80, 0x01, 0x00, 0x28, 0x00};
	for (int i = 0; i < 9; i++)
		KT_EXPECT_EQ(p->flags[i], flags[i]);
	KT_EXPECT_EQ(p->ifmsg_byte, 1);
	KT_EXPECT_EQ(p->local_if_byte, 0);
	KT_EXPECT_EQ(p->rtsock_byte, 0x03);
	KT_EXPECT_EQ(p->route_byte, 0xe4);
	KT_EXPECT_EQ(p->route_byte2, 1);
	KT_EXPECT_EQ(p->bridge_byte, 0x04);
	KT_EXPECT_EQ(p->vc_tnp_mode, 0);
	KT_EXPECT_EQ(wpf->funcs->flags, 0x10);
	KT_EXPECT_TRUE(wpf->funcs->set_prodinfo == platform_set_prodinfo);
	KT_EXPECT_EQ(platform_modevent(nullptr, 1, nullptr), 0);
	KT_EXPECT_EQ(platform_modevent(nullptr, 7, nullptr), 45);
}

KTEST(Platform, PropertyDefaults)
{
	KT_ASSERT_TRUE(wpf != nullptr);
	platform_properties_defaults();
	KT_EXPECT_EQ(wpf->lr_id_limit, 15u);
	KT_EXPECT_EQ(wpf->props->arp_request_value, 48);
	KT_EXPECT_EQ(wpf->props->reserved_nh_block, 320u);
	KT_EXPECT_EQ(wpf->props->ifl_index_limit, 16382u);
	KT_EXPECT_EQ(wpf->props->nh_index_limit, 131070u);
	KT_EXPECT_EQ(rt_table_af_reserved_nh_offset(63), -1);
	KT_EXPECT_EQ(rt_table_af_reserved_nh_offset(50), 9);
	KT_EXPECT_EQ(rt_table_af_reserved_nh_offset(2), 0);
	KT_EXPECT_EQ(rt_table_max_af_with_reserved_nexthops(), 10);
	KT_EXPECT_EQ(wpf->funcs->get_re_id->get_re_id(), -1);
	// Without a property-init hook the block comes back unchanged.
	struct platform_props *p = wpf->props;
	wpf->prop_init = nullptr;
	KT_EXPECT_TRUE(platf_prop_init(p) == p);
	struct platform_func_table *save = wpf;
	wpf = nullptr;
	KT_EXPECT_TRUE(platf_prop_init(p) == p);
	wpf = save;
}

KTEST(Platform, InstalledMemoryFromPages)
{
	KT_EXPECT_EQ(hw_512binstalledmem, (uint64_t)Maxmem * 8);
}

KTEST_BOOT(Platform, InstalledMemoryFromFirmware, {nullptr, {"smbios.memory.enabled=1048576"}})
{
	KT_EXPECT_EQ(hw_512binstalledmem, 1048576ull * 1024 / 512);
}

// The logic writes of a power-off: reset-block ones and plain ones.
static uint32_t off_writes[8][3];
static int off_nwrites;
static int record_write(uint32_t id, uint16_t v, uint32_t rstblk)
{
	if (off_nwrites < 8) {
		off_writes[off_nwrites][0] = id;
		off_writes[off_nwrites][1] = v;
		off_writes[off_nwrites][2] = rstblk;
	}
	off_nwrites++;
	return 0;
}
static int record_rstblk(uint32_t id, uint16_t v) { return record_write(id, v, 1); }
static int record_plain(uint32_t id, uint16_t v) { return record_write(id, v, 0); }

// The final shutdown handler switches an overheated or frozen board off:
// the power-off pulse through the reset block, once for each cause.
KTEST(Platform, OverheatPowerOff)
{
	syspld_hooks_saved saved;
	syspld_platform_write_rstblk = record_rstblk;
	syspld_platform_write = record_plain;
	static const struct {
		int howto, pulses;
	} cases[] = {{0x400, 1}, {0x2000000, 1}, {0x2000400, 2}, {0x8, 0}};
	for (const auto &c : cases) {
		off_nwrites = 0;
		overheat_off(nullptr, c.howto);
		KT_EXPECT_EQ(off_nwrites, 3 * c.pulses);
		for (int i = 0; i < off_nwrites && i < 8; i++) {
			KT_EXPECT_EQ(off_writes[i][0], 0xbae0u);
			KT_EXPECT_EQ(off_writes[i][1], i % 3 == 1 ? 0u : 4u);
			KT_EXPECT_EQ(off_writes[i][2], 1u);
		}
	}
	// Registered on the final shutdown event.
	KT_EXPECT_TRUE(eventhandler_find_list("shutdown_final") != nullptr);
}

// The next-hop index space is sized by the platform table: the reserved
// block, then this product line's private area of 960, so public next
// hops begin at 1280.
KTEST(Platform, NextHopIndexSpaceFollowsThePlatformTable)
{
	struct rnh_platform_t *pf = rnh_platform();
	KT_EXPECT_EQ(pf->nres, wpf->props->reserved_nh_block);
	KT_EXPECT_EQ(pf->npriv, 960u);
	KT_EXPECT_EQ(pf->maxidx, 131070u);
	KT_EXPECT_EQ(nhid_get_public_base(), 320u + 960u);
	KT_EXPECT_EQ(rnhtable_public_entry_start, 1280u);
}

// The internal addresses come from the platform's hooks: 128/2 with the
// TNP address, for this engine and for the chassis server.
KTEST(Platform, TheInternalAddressesAreTheTnpAddressesIn128Slash2)
{
	const struct platform_props *p = wpf->props;
	KT_ASSERT_TRUE(p->iri_local_addr_hook == platform_get_iri_ipv4_local_addr);
	KT_ASSERT_TRUE(p->iri_chassis_server_hook == platform_get_iri_ipv4_chassis_server);
	uint32_t own = tnp_local_addr, srv = tnp_addr_chassis_server;
	tnp_local_addr = 0x0102a3;
	tnp_addr_chassis_server = 0x1;
	uint8_t b[4];
	uint32_t v = platform_get_iri_ipv4_local_addr();
	memcpy(b, &v, 4);
	KT_EXPECT_EQ(b[0], 0x80);
	KT_EXPECT_EQ(b[1], 0x01);
	KT_EXPECT_EQ(b[2], 0x02);
	KT_EXPECT_EQ(b[3], 0xa3);
	KT_EXPECT_EQ(get_iri_ipv4_local_addr(1), 0x800102a3u);
	KT_EXPECT_EQ(get_iri_ipv4_chassis_server(1), 0x80000001u);
	tnp_local_addr = own;
	tnp_addr_chassis_server = srv;
}

// The platform's unit records: installed as the Ethernet units'
// allocator; each has its zeroed statistics-control block, and its
// link-fault-management word only where the platform records one.
KTEST(Platform, UnitRecordsCarryTheirBlocksAsThePlatformKeepsThem)
{
	struct platform_props *p = wpf->props;
	KT_ASSERT_TRUE(p->ifl_alloc_hook == platform_ifl_alloc);
	KT_ASSERT_TRUE(p->ifl_free_hook == platform_ifl_free);
	const uint8_t saved = p->flags[2];
	const struct {
		uint8_t flags2;
		bool lfm;
	} cases[] = { { (uint8_t)(saved | 0x08), true }, { (uint8_t)(saved & ~0x08), false } };
	for (const auto &c : cases) {
		p->flags[2] = c.flags2;
		struct ifl_t *ifl = nullptr;
		KT_ASSERT_EQ(platform_ifl_alloc(&ifl), 0);
		KT_ASSERT_TRUE(ifl != nullptr);
		KT_ASSERT_TRUE(ifl->ifl_st_ctl != nullptr);
		const uint8_t *st = static_cast<const uint8_t *>(ifl->ifl_st_ctl);
		for (int i = 0; i < 12; i++)
			KT_EXPECT_EQ(st[i], 0);
		KT_EXPECT_EQ(ifl->ifl_eth_lfm != nullptr, c.lfm);
		if (c.lfm)
			KT_EXPECT_EQ(*ifl->ifl_eth_lfm, 0u);
		KT_EXPECT_EQ(ifl->ifl_index, 0u);
		platform_ifl_free(ifl);
	}
	p->flags[2] = saved;
}

// The chassis server's internal address is this engine's while it is
// master or backup, not while it is neither; its own always is.
KTEST(Platform, TheServersInternalAddressIsLocalOnlyToAMasterOrBackup)
{
	KT_ASSERT_TRUE(ip_ttp_iri_is_local_hook == platform_iri_ipv4_addr_is_local);
	uint32_t own = tnp_local_addr, srv = tnp_addr_chassis_server;
	tnp_local_addr = 0x14;
	tnp_addr_chassis_server = 0x1;
	uint32_t local = get_iri_ipv4_local_addr(1), server = get_iri_ipv4_chassis_server(1);
	KT_ASSERT_TRUE(local != 0 && server != 0 && local != server);
	int saved = tnp_master_re;
	const struct {
		int state;
		bool server_local;
	} cases[] = { { 1, true }, { 0, true }, { 2, false }, { -1, false } };
	for (const auto &c : cases) {
		tnp_master_re = c.state;
		KT_EXPECT_TRUE(iri_ipv4_addr_is_local(local, nullptr, 1));
		KT_EXPECT_EQ(iri_ipv4_addr_is_local(server, nullptr, 1), c.server_local);
	}
	tnp_master_re = saved;
	KT_EXPECT_FALSE(iri_ipv4_addr_is_local(local + 1 == server ? local + 2 : local + 1, nullptr, 1));
	tnp_local_addr = own;
	tnp_addr_chassis_server = srv;
}

KTEST(Platform, APeerMayReconnectUnlessAnUpgradeStepForbidsIt)
{
	KT_ASSERT_TRUE(pfe_platform_reconnect_ok == zt_pfepeer_reconn_allowed);
	uint32_t re = qzv_re_type;
	int issu = qzv_issu_state, master = tnp_master_re;
	struct pfe_peer_t peer;
	memset(&peer, 0, sizeof(peer));
	const struct {
		uint32_t re_type;
		int issu, master;
		uint32_t peer_type;
		bool ok;
	} cases[] = {
		{ 117, 100, 1, 17, false }, { 117, 100, 1, 16, true }, { 117, 144, 1, 17, true }, { 117, 49, 0, 30, false },
		{ 67, 128, 1, 25, false }, { 67, 128, 1, 26, true }, { 67, 128, 0, 25, true }, { 67, 100, 1, 25, true },
	};
	for (const auto &c : cases) {
		qzv_re_type = c.re_type;
		qzv_issu_state = c.issu;
		tnp_master_re = c.master;
		pfe_peer_set_type(&peer, c.peer_type);
		if (zt_pfepeer_reconn_allowed(&peer) != c.ok)
			printf("re %u issu %d master %d peer %u\n", c.re_type, c.issu, c.master, c.peer_type);
		KT_EXPECT_EQ(zt_pfepeer_reconn_allowed(&peer), c.ok);
	}
	qzv_re_type = re;
	qzv_issu_state = issu;
	tnp_master_re = master;
}

namespace {

// One control message (level, type, data) in a control buffer.
struct mbuf *one_cmsg(int32_t level, int32_t type, const uint8_t *data, int32_t len)
{
	struct mbuf *c = m_get(M_WAITOK, MT_CONTROL);
	struct cmsghdr h = { (int32_t)sizeof(h) + len, level, type };
	memcpy(mtod(c, uint8_t *), &h, sizeof(h));
	memcpy(mtod(c, uint8_t *) + sizeof(h), data, (size_t)len);
	c->m_len = (int)sizeof(h) + len;
	return c;
}

} // namespace

// Without a transport's tag handler a level-0 message of type 122 gives
// the packet tag 61 with its first four bytes, at the head of the list.
KTEST(Platform, ControlMessage122BecomesPacketTag61)
{
	KT_ASSERT_TRUE(wpf->props->cmsg_tag_hook == zt_parse_cmsg_to_packet_tag);
	auto saved = ip_cmsg_platform_dependent_pfe_tag_handler;
	ip_cmsg_platform_dependent_pfe_tag_handler = nullptr;
	const uint8_t data[6] = { 0xde, 0xad, 0xbe, 0xef, 1, 2 };
	const struct {
		int32_t level, type, len;
		bool tagged;
	} cases[] = { { 0, 122, 6, true }, { 0, 122, 4, true }, { 0, 122, 3, false }, { 0, 123, 4, false },
		{ 1, 122, 4, false } };
	for (const auto &c : cases) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		struct m_tag *other = m_tag_alloc(MTAG_ABI_COMPAT, 7, 0, M_WAITOK);
		m_tag_prepend(m, other);
		struct mbuf *ctl = one_cmsg(c.level, c.type, data, c.len);
		(void)parse_cmsg_to_mtag(ctl, m, nullptr, 0);
		struct m_tag *t = m_tag_find(m, 61, nullptr);
		KT_EXPECT_EQ(t != nullptr, c.tagged);
		if (t != nullptr) {
			KT_EXPECT_EQ(t->m_tag_len, 4);
			KT_EXPECT_EQ(memcmp(m_tag_data(t), data, 4), 0);
			KT_EXPECT_TRUE(m_tag_first(m) == t);
		}
		m_freem(ctl);
		m_freem(m);
	}
	ip_cmsg_platform_dependent_pfe_tag_handler = saved;
}

// The board step keeps trunk ids 0 to 15 for itself and makes this engine
// a transit host; the Zt1400 boards likewise.
KTEST_BOOT(Platform, TheBoardStepKeepsTrunkIdsAndMakesATransitHost, {nullptr, {}})
{
	KT_ASSERT_TRUE(zt_trunk_id_bitmap != nullptr);
	static const struct {
		uint32_t id;
		bool used;
	} ids[] = { { 0, true }, { 7, true }, { 15, true }, { 16, false }, { 127, false }, { 128, false } };
	for (const auto &c : ids)
		KT_EXPECT_EQ(zt_trunk_id_in_use(c.id), c.used);
	KT_EXPECT_EQ(rt_pfe_transit_host, 1);
	int v = -1;
	size_t len = sizeof(v);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.transit_re", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 1);
}

KTEST_BOOT(Platform, AZt1400BoardIsATransitHostToo, {"9eb"})
{
	KT_EXPECT_EQ(qzv_product_type, 115u);
	KT_EXPECT_EQ(rt_pfe_transit_host, 1);
	KT_EXPECT_TRUE(zt_trunk_id_in_use(15) && !zt_trunk_id_in_use(16));
}

// The management bridge's hooks: its station address by RE slot, the
// virtual interface's MTU, and the bridge's, which counts the TNP header
// only while TNP runs over the bridge.
KTEST(Platform, TheManagementBridgeHooksGiveItsAddressAndMtus)
{
	struct platform_props *p = wpf->props;
	KT_ASSERT_TRUE(p->bme_mac_hook == zt_virtual_bme_extract_mac_addr);
	KT_ASSERT_TRUE(p->bme_virtual_mtu_hook == zt_virtual_bme_extract_mtu);
	KT_ASSERT_TRUE(p->bme_mtu_hook == zt_bme_extract_mtu);
	int slot = qzv_re_slotid;
	qzv_re_slotid = 1;
	uint8_t mac[6] = {};
	KT_EXPECT_EQ(p->bme_mac_hook(mac), 0);
	static const uint8_t want[6] = { 0x00, 0x0b, 0xca, 0xfe, 0x00, 0x01 };
	KT_EXPECT_EQ(memcmp(mac, want, sizeof(want)), 0);
	qzv_re_slotid = slot;
	uint32_t mtu = 0;
	KT_EXPECT_EQ(p->bme_virtual_mtu_hook(&mtu), 0);
	KT_EXPECT_EQ(mtu, 10240u);
	uint8_t f2 = p->flags[2];
	p->flags[2] |= 0x80;
	KT_EXPECT_EQ(p->bme_mtu_hook(&mtu), 0);
	KT_EXPECT_EQ(mtu, 1576u);
	p->flags[2] &= (uint8_t)~0x80;
	KT_EXPECT_EQ(p->bme_mtu_hook(&mtu), 0);
	KT_EXPECT_EQ(mtu, 1572u);
	p->flags[2] = f2;
}

// Host-bound TNP packets are rate limited except hello and RDP, named by
// the low nibble of the first byte whatever the version; the other kinds
// always are. The TNP source address is the engine's own.
KTEST(Platform, HostPacketsAreRateLimitedExceptTnpHelloAndRdp)
{
	const struct platform_props *p = wpf->props;
	KT_ASSERT_TRUE(p->tnp_ratelimit_hook == zt_platform_is_tnp_ratelimit);
	static const struct {
		uint8_t first;
		int limited;
	} cases[] = { { 0x21, 0 }, { 0x23, 0 }, { 0x31, 0 }, { 0x25, 1 }, { 0x22, 1 }, { 0x20, 1 }, { 0x2f, 1 } };
	for (const auto &c : cases) {
		uint8_t hdr[8] = { c.first };
		KT_EXPECT_EQ(p->tnp_ratelimit_hook(hdr), c.limited);
	}
	KT_EXPECT_EQ(p->ipv4_ratelimit_hook(nullptr), 1);
	KT_EXPECT_EQ(p->arp_ratelimit_hook(nullptr), 1);
	KT_EXPECT_EQ(p->bridge_ratelimit_hook(nullptr), 1);
	uint32_t own = tnp_local_addr;
	tnp_local_addr = 0x2a;
	KT_EXPECT_EQ(p->tnp_src_addr_hook(), 0x2au);
	tnp_local_addr = own;
}
