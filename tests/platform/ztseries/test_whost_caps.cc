// Chassis capabilities, slot mapping, internal addresses and the system
// host name.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/errno.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sys/endian.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace {

uint32_t ip(int a, int b, int c, int d)
{
	return (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | (uint32_t)d;
}

int tnp_of(uint32_t addr, uint32_t *tnp)
{
	uint8_t b[4];
	be32enc(b, addr);
	return iri_tnp_addr_from_ipaddr(b, AF_INET, tnp);
}

int sysctl_str(const char *name, char *buf, size_t size)
{
	size_t len = size;
	return kernel_sysctlbyname(curthread, name, buf, &len, nullptr, 0, nullptr, 0);
}

} // namespace

KTEST(WhostCaps, DefaultsAfterProductInformation)
{
	KT_ASSERT_TRUE(whost_cap_p == &whost_capabilities);
	KT_EXPECT_EQ(whost_cap_p->fpc_slots_per_chassis, 8u);
	KT_EXPECT_EQ(whost_cap_p->max_fpc_slot, 8u);
	KT_EXPECT_EQ(whost_cap_p->chassis_count, 1u);
	KT_EXPECT_EQ(whost_cap_p->chassis_detail[4], 1u);
	KT_EXPECT_EQ(whost_cap_p->chassis_detail[5], 16u);
	KT_EXPECT_EQ(nmchassis_get_max_chassis(), 1);
	KT_EXPECT_EQ(nmchassis_get_local_chassis_slot_number(), 0);
	KT_EXPECT_EQ(nmchassis_is_re_protocol_blank(), 1);
	// Stacking is enabled by the board's init.
	KT_EXPECT_EQ(nmchassis_is_virtual_chassis(), 1);
	// A second set-up keeps what is there.
	whost_cap_p->cluster_id = 3;
	whost_default_capabilities_setup();
	KT_EXPECT_EQ(nmchassis_get_cluster_id(), 3);
}

KTEST(WhostCaps, FallbacksWithoutBlock)
{
	whost_cap_p = nullptr;
	int index = 9, slot = 9;
	KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_info(5, &index, &slot), 0);
	KT_EXPECT_EQ(index, 0);
	KT_EXPECT_EQ(slot, 5);
	nmchassis_global_fpc_slot_to_chassis_info(8, &index, &slot);
	KT_EXPECT_EQ(slot, -1);
	KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(7), 7);
	KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(8), -1);
	KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(30), 0);
	KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(30), 0);
	KT_EXPECT_EQ(nmchassis_local_fpc_slot_to_global_fpc_slot(3, 2), 3);
	KT_EXPECT_EQ(nmchassis_get_max_fpc_slot(), 8);
	KT_EXPECT_EQ(nmchassis_get_max_chassis(), 1);
	KT_EXPECT_EQ(nmchassis_get_vc_member_id(), 62);
	KT_EXPECT_EQ(nmchassis_is_local_fpc_slot(7), 1);
	KT_EXPECT_EQ(nmchassis_is_local_fpc_slot(8), 0);
	KT_EXPECT_EQ(nmchassis_get_chassis_presence_mask(), 0u);
	whost_cap_p = &whost_capabilities;
}

// Multichassis stacking with logical slot numbering.
KTEST(WhostCaps, SlotMapping)
{
	whost_protocol_group_setup(WHOST_KIND_MC_VC, 2, 2, 12, 8, 3);
	KT_EXPECT_EQ(nmchassis_get_max_fpc_slot(), 24);
	KT_EXPECT_EQ(nmchassis_get_protocol_group(), 5u);
	KT_EXPECT_EQ(nmchassis_get_protocol_subgroup(), 2u);
	KT_EXPECT_EQ(nmchassis_is_lcc(), 1);
	KT_EXPECT_EQ(nmchassis_get_chassis_presence_mask(), 1ull << 2);
	KT_EXPECT_EQ(nmchassis_get_max_chassis_id(), 3);
	KT_EXPECT_EQ(qzv_is_chassis_zq_mc_vc(), 1);
	static const struct {
		int global, index, slot, chassis_id;
	} cases[] = {{20, 2, 4, 3}, {0, 0, 0, 1}, {7, 0, 7, 1}, {8, 1, 0, 2}, {23, 2, 7, 3}, {24, -1, -1, -1},
	    {-1, -1, -1, -1}};
	for (const auto &c : cases) {
		int index, slot;
		KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_info(c.global, &index, &slot), 0);
		KT_EXPECT_EQ(index, c.index);
		KT_EXPECT_EQ(slot, c.slot);
		KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(c.global), c.slot);
		KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_slot(c.global), c.index);
		KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(c.global), c.chassis_id);
	}
	// Local chassis id 2 is chassis index 1.
	KT_EXPECT_EQ(nmchassis_is_local_fpc_slot(9), 1);
	KT_EXPECT_EQ(nmchassis_is_local_fpc_slot(20), 0);
	// Without logical numbering the per-chassis count is the physical one.
	nmchassis_set_protocol_subgroup(1);
	KT_EXPECT_EQ(nmchassis_get_protocol_subgroup(), 1u);
	KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_local_fpc_slot(20), 8);
	nmchassis_set_protocol_subgroup(5);   // ignored
	KT_EXPECT_EQ(nmchassis_get_protocol_subgroup(), 1u);
	// A block that gives no slots per chassis places no slot.
	whost_cap_p->fpc_slots_per_chassis = 0;
	KT_EXPECT_EQ(nmchassis_global_fpc_slot_to_chassis_id(3), -1);
}

KTEST(WhostCaps, ChassisQuestions)
{
	static const struct {
		uint32_t role;
		int scc, sfc, lcc, sw;
	} roles[] = {{0, 0, 0, 0, 0}, {1, 1, 0, 0, 1}, {2, 0, 1, 0, 1}, {3, 0, 0, 1, 0}};
	for (const auto &r : roles) {
		whost_cap_p->role = r.role;
		KT_EXPECT_EQ(nmchassis_is_scc(), r.scc);
		KT_EXPECT_EQ(nmchassis_is_sfc(), r.sfc);
		KT_EXPECT_EQ(nmchassis_is_lcc(), r.lcc);
		KT_EXPECT_EQ(nmchassis_is_switch_chassis(), r.sw);
	}
	nmchassis_set_protocol_group(8);       // out of range: ignored
	KT_EXPECT_EQ(nmchassis_get_protocol_group(), 0u);
	nmchassis_set_protocol_group(3);
	KT_EXPECT_EQ(nmchassis_cluster_is_enabled(), 1);
	nmchassis_set_protocol_group(2);
	KT_EXPECT_EQ(nmchassis_is_quandel(), 1);
	nmchassis_set_protocol_group(6);
	KT_EXPECT_EQ(nmchassis_is_vqz_sfc(), 1);
	KT_EXPECT_EQ(nmchassis_is_chassis_slot_number_valid(2, 1), 0);
	KT_EXPECT_EQ(nmchassis_is_chassis_slot_number_valid(2, 0), 1);
	KT_EXPECT_EQ(nmchassis_is_chassis_slot_number_valid(5, 7), 1);
	KT_EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(2, 3), 37);
	KT_EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(2, 0), 63);
	KT_EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(0, 3), 63);
	KT_EXPECT_EQ(nmchassis_logical_id_to_chassis_id(4), 5);
	KT_EXPECT_EQ(nmchassis_chassis_id_to_logical_id(5), 4);
	whost_cap_p->cluster_id = 0x13;        // only four bits reach the address
	KT_EXPECT_EQ(nmchassis_make_chassis_tnp_addr(0x41, 0x45), 0x01300005u);
	KT_EXPECT_EQ(nmchassis_make_primary_tnp_addr(1), 0x0f300001u);
	nmchassis_set_vc_member_id(3);
	KT_EXPECT_EQ(nmchassis_get_local_chassis_id(), 4);
	KT_EXPECT_EQ(nmchassis_get_vc_member_id(), 3);
	KT_EXPECT_EQ(tnp_chassis_id, 4);
	KT_EXPECT_EQ(nmchassis_make_local_tnp_addr(2), 0x04300002u);
	whost_cap_p->re_protocol_mode = WHOST_MODE_BACKUP;
	KT_EXPECT_EQ(nmchassis_is_vc_backup(), 1);
	KT_EXPECT_EQ(nmchassis_is_vc_master(), 0);
}

// The daemon's block: only presence, protocol mode, chassis area and
// chassis detail are taken.
KTEST(WhostCaps, CapabilityUpdateSysctl)
{
	uint8_t b[WHOST_CAP_SIZE] = {};
	le32enc(b + 0, WHOST_KIND_CLUSTER);
	le32enc(b + 4, WHOST_ROLE_SCC);
	le32enc(b + 12, 99);
	b[20 + 8] = 0xaa;
	b[216] = WHOST_MODE_MASTER;
	le64enc(b + 220, 0x0000000500000003ull);
	le32enc(b + 236, 7);
	le32enc(b + 240, 0x11);
	le32enc(b + 244, 0x22);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.whost_capabilities_update", nullptr, nullptr, b, sizeof(b),
	    nullptr, 0), 0);
	KT_EXPECT_EQ(nmchassis_get_chassis_presence_mask(), 0x0000000500000003ull);
	KT_EXPECT_EQ(nmchassis_get_re_protocol_mode(), 1);
	KT_EXPECT_EQ(whost_cap_p->chassis_area[8], 0xaa);
	KT_EXPECT_EQ(whost_cap_p->chassis_detail[0], 0x11u);
	KT_EXPECT_EQ(nmchassis_get_protocol_group(), 0u);
	KT_EXPECT_EQ(nmchassis_is_scc(), 0);
	KT_EXPECT_EQ(whost_cap_p->fpc_slots_per_chassis, 8u);
	KT_EXPECT_EQ(nmchassis_get_local_chassis_id(), 0);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.re.whost_capabilities_update", nullptr, nullptr, b, 311,
	    nullptr, 0), EINVAL);
	// The cluster context is taken from the block.
	whost_cap_p->cluster_id = 2;
	qzv_map_nmchassis_cap_to_mcluster_context();
	uint8_t ctx[MCLUSTER_CONTEXT_SIZE];
	size_t len = sizeof(ctx);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.mcluster_context", ctx, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(len, MCLUSTER_CONTEXT_SIZE);
	KT_EXPECT_EQ(ctx[0], 2);
	KT_EXPECT_EQ(ctx[2], 1);
	KT_EXPECT_EQ(ctx[3], 0x11);
	KT_EXPECT_EQ(ctx[7], 0xaa);
	KT_EXPECT_EQ(le32dec(ctx + 9), 3u);
	KT_EXPECT_EQ(ctx[13], 0x22);
	uint8_t status = 0;
	len = 1;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.mcluster_status", &status, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(status, 1);
	qzv_mcluster_context[0] = 0;
}

static int switchovers[2];
static void count_switchover(int master) { switchovers[master]++; }

KTEST(WhostCaps, StackingCapabilityUpdate)
{
	extern void (*wsr_switchover_callback)(int);
	wsr_switchover_callback = count_switchover;
	uint8_t b[WHOST_CAP_SIZE] = {};
	b[216] = WHOST_MODE_MASTER;
	KT_ASSERT_EQ(whost_mc_vc_cap_update(b, sizeof(b)), 0);
	KT_EXPECT_EQ(switchovers[1], 1);
	KT_ASSERT_EQ(whost_mc_vc_cap_update(b, sizeof(b)), 0);    // no change: no callback
	KT_EXPECT_EQ(switchovers[1], 1);
	b[216] = WHOST_MODE_BACKUP;
	KT_ASSERT_EQ(whost_mc_vc_cap_update(b, sizeof(b)), 0);
	KT_EXPECT_EQ(switchovers[0], 1);
	wsr_switchover_callback = nullptr;
}

KTEST(WhostCaps, InternalAddressesFromTnp)
{
	uint8_t v4[8], v6[16];
	KT_ASSERT_EQ(iri_ipaddr_from_tnp(0x01000004, AF_INET, v4), 1);
	KT_EXPECT_EQ(be32dec(v4), ip(10, 1, 0, 4));
	KT_EXPECT_EQ(be32dec(v4 + 4), ip(129, 0, 0, 4));
	KT_ASSERT_EQ(iri_ipaddr_from_tnp(0x01000004, AF_INET6, v6), 1);
	const uint8_t want6[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0xa, 0, 1, 0, 0, 0, 4};
	KT_EXPECT_EQ(memcmp(v6, want6, 16), 0);
	// Chassis 31 and 62 carry the extension field.
	KT_ASSERT_EQ(iri_ipaddr_from_tnp(0x3e000702, AF_INET, v4), 1);
	KT_EXPECT_EQ(be32dec(v4), ip(62, 62, 7, 2));
	KT_ASSERT_EQ(iri_ipaddr_from_tnp(0x1f000302, AF_INET6, v6), 1);
	KT_EXPECT_EQ(be16dec(v6 + 10), 31);
	KT_EXPECT_EQ(be16dec(v6 + 12), 3);
	KT_EXPECT_EQ(be16dec(v6 + 14), 2);
	KT_EXPECT_EQ(iri_ipaddr_from_tnp(0x01000004, 7, v4), 0);
}

KTEST(WhostCaps, TnpFromInternalAddresses)
{
	static const struct {
		uint32_t addr;
		int result;
		uint32_t tnp;
	} cases[] = {
		{ip(10, 1, 0, 84), 0, 0x01000404},  // chassis 1, sub-domain 4, node 4
		{ip(129, 0, 0, 5), 0, 0x01000005},
		{ip(191, 255, 0, 1), 0, 0x3fff0001},
		{ip(200, 1, 1, 1), EINVAL, 0},
		{ip(128, 0, 0, 0), EINVAL, 0},      // TNP address 0
		{ip(64, 0, 0, 1), EINVAL, 0},
	};
	for (const auto &c : cases) {
		uint32_t tnp = 0xdeadbeef;
		KT_EXPECT_EQ(tnp_of(c.addr, &tnp), c.result);
		KT_EXPECT_EQ(tnp, c.result == 0 ? c.tnp : 0xdeadbeefu);
	}
	uint8_t b[16] = {};
	uint32_t tnp;
	KT_EXPECT_EQ(iri_tnp_addr_from_ipaddr(b, AF_INET6, &tnp), EINVAL);
}

KTEST(WhostCaps, ArpAddressesOfInterest)
{
	static const struct {
		uint8_t a[4];
		int interesting;
	} cases[] = {{{128, 32, 0, 1}, 1}, {{128, 1, 0, 1}, 0}, {{10, 0, 0, 1}, 0}, {{191, 0, 1, 1}, 1},
	    {{192, 0, 0, 1}, 0}, {{127, 0, 0, 1}, 0}};
	for (const auto &c : cases)
		KT_EXPECT_EQ(iri_arp_addr_is_interesting_for_tnp(c.a), c.interesting);
}

KTEST(WhostCaps, ReplicationServerAddress)
{
	auto addr = [](int form) {
		uint32_t a = qzv_get_wsr_server_ipv4addr(form);
		return be32dec(&a);
	};
	tnp_chassis_id = 2;
	// Stacking (enabled on these boards).
	KT_EXPECT_EQ(addr(0), ip(10, 2, 0, 1));
	KT_EXPECT_EQ(addr(1), 0x82000001u);
	qzv_sd_qvx_id = 5;
	KT_EXPECT_EQ(addr(0), ip(190, 0, 5, 1));
	qzv_sd_qvx_id = 0;
	// A plain chassis: the address ends in 5 on RE slot 0, 4 on slot 1.
	qzv_vc_enabled = 0;
	KT_EXPECT_EQ(addr(0), ip(10, 2, 0, 5));
	qzv_re_slotid = 1;
	KT_EXPECT_EQ(addr(0), ip(10, 2, 0, 4));
	KT_EXPECT_EQ(addr(1), 0x82000004u);
	nmchassis_set_protocol_group(WHOST_KIND_MC_VC);
	KT_EXPECT_EQ(addr(0), ip(161, 0, 0, 1));
	nmchassis_set_protocol_group(WHOST_KIND_CLUSTER);
	qzv_mcl_primary_nsr_ipv4addr = ip(10, 9, 9, 9);
	KT_EXPECT_EQ(addr(0), ip(10, 9, 9, 9));
}

KTEST(WhostCaps, HostNameForms)
{
	char buf[32];
	KT_EXPECT_EQ(whost_sys_hostname_form(buf, sizeof(buf), 0, 1), 0);
	KT_EXPECT_STREQ(buf, "fpc1");
	nmchassis_set_vc_member_id(1);
	KT_EXPECT_EQ(whost_sys_hostname_form(buf, sizeof(buf), 2, 0), EINVAL);   // word 30 clear
	qzv_kernel_caps[QZV_CAP_MC_VC] = 1;
	KT_EXPECT_EQ(whost_sys_hostname_form(buf, sizeof(buf), 2, 0), 0);
	KT_EXPECT_STREQ(buf, "member1-re0");
	KT_EXPECT_EQ(whost_sys_hostname_form(buf, sizeof(buf), 62, 1), EINVAL);  // no protected domain
	qzv_sd_qvx_id = 7;
	KT_EXPECT_EQ(whost_sys_hostname_form(buf, sizeof(buf), 62, 1), 0);
	KT_EXPECT_STREQ(buf, "qvx7-re1");
	KT_EXPECT_EQ(whost_sys_hostname_form(buf, 5, 62, 1), ENOMEM);
	KT_EXPECT_STREQ(buf, "qvx7");
	KT_EXPECT_EQ(whost_sys_hostname_form(nullptr, 5, 0, 1), EINVAL);
	KT_EXPECT_EQ(whost_sys_hostname_form(buf, 0, 0, 1), EINVAL);
}

KTEST(WhostCaps, HostNameChangeSysctl)
{
	int one = 1;
	tnp_chassis_id = 0;
	qzv_re_slotid = 1;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.talvo_hostname_change", nullptr, nullptr, &one, sizeof(one),
	    nullptr, 0), 0);
	char buf[64] = {};
	KT_ASSERT_EQ(sysctl_str("kern.talvo_hostname", buf, sizeof(buf)), 0);
	KT_EXPECT_STREQ(buf, "fpc1");
	// A chassis id the system cannot name is refused; the old name stays.
	tnp_chassis_id = 5;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.talvo_hostname_change", nullptr, nullptr, &one, sizeof(one),
	    nullptr, 0), EINVAL);
	KT_ASSERT_EQ(sysctl_str("kern.talvo_hostname", buf, sizeof(buf)), 0);
	KT_EXPECT_STREQ(buf, "fpc1");
}
