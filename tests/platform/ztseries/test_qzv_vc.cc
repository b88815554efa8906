// Stack member state: the bitmaps in both scales, members past the tables,
// the virtual management-bridge interface and the management bridge's
// callbacks.
#include "platform/ztseries/sys/qzv_vc.h"
#include "sys/mbuf.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/proc.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/nettnp/tnp_var.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/nettnp/tnp_arp.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/nettnp/tnp_fixture.h"

namespace {

// Restores the member state a test changes.
struct vc_state {
	int large = qzv_vc_enabled_large;
	uint32_t valid = qzv_vc_member_valid, presence = qzv_vc_member_presence;
	uint8_t valid_l[4], presence_l[4];
	vc_state()
	{
		memcpy(valid_l, qzv_vc_member_valid_large, 4);
		memcpy(presence_l, qzv_vc_member_presence_large, 4);
	}
	~vc_state()
	{
		qzv_vc_enabled_large = large;
		qzv_vc_member_valid = valid;
		qzv_vc_member_presence = presence;
		memcpy(qzv_vc_member_valid_large, valid_l, 4);
		memcpy(qzv_vc_member_presence_large, presence_l, 4);
	}
};

int registered, received;
int fake_register(int kind, struct ifd_t *, void *, void *, void *)
{
	registered = kind;
	return 0;
}
int fake_rx(struct mbuf *m, int port, void *)
{
	received = port + 1;
	m_freem(m);
	return 0;
}

} // namespace

KTEST(QzvVc, SingleValidMemberInBothScales)
{
	vc_state s;
	struct row {
		int large;
		uint32_t valid;
		int single;
	};
	const row rows[] = { { 0, 0x4, 1 }, { 0, 0x6, 0 }, { 0, 0, 0 }, { 1, 0x4, 1 }, { 1, 0x80000000, 1 }, { 1, 0x3, 0 } };
	for (const row &r : rows) {
		qzv_vc_enabled_large = r.large;
		qzv_vc_member_valid = 0;
		memset(qzv_vc_member_valid_large, 0, 4);
		for (uint32_t b = 0; b < 32; b++)
			if (r.valid & (1u << b))
				qzv_vc_set_member_valid(1, b);
		KT_EXPECT_EQ(qzv_vc_is_single_member_valid(), r.single);
		for (uint32_t b = 0; b < 32; b++)
			KT_EXPECT_EQ(qzv_vc_is_member_valid(b), (r.valid >> b) & 1 ? 1 : 0);
	}
}

KTEST(QzvVc, MembersPastTheTablesChangeNothing)
{
	vc_state s;
	qzv_vc_enabled_large = 1;
	memset(qzv_vc_member_presence_large, 0, 4);
	qzv_vc_set_member_presence(1, 33);
	qzv_vc_set_member_presence(1, 32);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(qzv_vc_member_presence_large[i], 0);
	KT_EXPECT_EQ(qzv_vc_is_member_valid(40), 0);
	uint32_t modes[VC_MAX_MEMBERS_LARGE];
	memcpy(modes, qzv_vc_member_modes_large, sizeof(modes));
	qzv_vc_set_member_mode(32, 7);
	KT_EXPECT_EQ(memcmp(modes, qzv_vc_member_modes_large, sizeof(modes)), 0);
	qzv_vc_enabled_large = 0;
	uint32_t small[VC_MAX_MEMBERS];
	memcpy(small, qzv_vc_member_modes, sizeof(small));
	qzv_vc_set_member_mode(10, 7);
	KT_EXPECT_EQ(memcmp(small, qzv_vc_member_modes, sizeof(small)), 0);
	qzv_vc_set_global_fpc_presence(1, 10, 0);
	qzv_vc_set_global_fpc_presence(1, 2, 40);
	qzv_vc_set_global_fpc_presence(1, 2, 3);
	KT_EXPECT_EQ(qzv_vc_global_fpc_presence[2] & 0x8u, 0x8u);
	qzv_vc_set_global_fpc_presence(0, 2, 3);
	KT_EXPECT_EQ(qzv_vc_global_fpc_presence[2] & 0x8u, 0u);
}

KTEST(QzvVc, VirtualInterfaceAndItsSysctls)
{
	uint32_t unit = 99;
	KT_EXPECT_STREQ(qzv_vc_get_virtual_interface_info(1, &unit), "bme0");
	qzv_vc_set_virtual_interface_info("bme0", 4094, 4090, 0);
	KT_EXPECT_EQ(qzv_vc_get_virtual_interface_info(1, &unit)[0], 'b');
	KT_EXPECT_EQ(unit, 4094u);
	qzv_vc_get_virtual_interface_info(2, &unit);
	KT_EXPECT_EQ(unit, 4090u);
	qzv_vc_get_virtual_interface_info(0, &unit);
	KT_EXPECT_EQ(unit, 0u);
	int v = -5;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.vc.enabled_large", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, qzv_vc_enabled_large);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "debug.vc.vcp_trace_level", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, -1);
	qzv_vc_set_virtual_interface_info("bme0", 0, 0, 0);
}

KTEST(QzvVc, BridgeCallbacksAreKeptOnce)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_EXPECT_EQ(qzv_vc_bmeb_rx_pkt(m, 1, nullptr), EINVAL);   // freed: no callbacks
	KT_EXPECT_EQ(qzv_vc_phys_ifd_register_with_bmeb(nullptr, nullptr, nullptr, nullptr), -1);
	KT_ASSERT_EQ(qzv_vc_register_bmeb_lib_funcs(fake_register, fake_rx, nullptr), 0);
	KT_EXPECT_EQ(qzv_vc_register_bmeb_lib_funcs(nullptr, nullptr, nullptr), EINVAL);
	KT_EXPECT_EQ(qzv_vc_virt_ifd_register_with_bmeb(nullptr, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(registered, 2);
	KT_EXPECT_EQ(qzv_vc_phys_ifd_register_with_bmeb(nullptr, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(registered, 3);
	m = m_gethdr(M_WAITOK, MT_DATA);
	KT_EXPECT_EQ(qzv_vc_bmeb_rx_pkt(m, -1, nullptr), EINVAL);
	KT_EXPECT_EQ(received, 0);
	m = m_gethdr(M_WAITOK, MT_DATA);
	KT_EXPECT_EQ(qzv_vc_bmeb_rx_pkt(m, 4, nullptr), 0);
	KT_EXPECT_EQ(received, 5);
	KT_EXPECT_EQ(qzv_vc_bmeb_dereg(nullptr, nullptr), 0);
}

namespace {
int cleanups;
void count_cleanup(void) { cleanups++; }
} // namespace

KTEST(QzvVc, SwitchoverTasksRunOnAStackWithItsVirtualInterface)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	void (*saved_hook)(void) = qzv_switchover_nhack_cleanup;
	uint32_t saved30 = qzv_kernel_caps[QZV_CAP_MC_VC];
	qzv_switchover_nhack_cleanup = count_cleanup;
	uint32_t snap[QZV_CAP_WORDS];
	memcpy(snap, qzv_kernel_caps, sizeof(snap));
	snap[QZV_CAP_PMASTER] ^= 1;   // the role changed since the copy
	struct row {
		const char *name;
		uint32_t stacking;
		int cleanups;
	};
	const row rows[] = { { "bme0", 1, 1 }, { "bme0", 0, 0 }, { "nosuch", 1, 0 } };
	for (const row &r : rows) {
		qzv_vc_set_virtual_interface_info(r.name, 0, 0, 0);
		qzv_kernel_caps[QZV_CAP_MC_VC] = r.stacking;
		cleanups = 0;
		qzv_vc_do_switchover_tasks(snap);
		KT_EXPECT_EQ(cleanups, r.cleanups);
	}
	qzv_kernel_caps[QZV_CAP_MC_VC] = saved30;
	qzv_switchover_nhack_cleanup = saved_hook;
	qzv_vc_set_virtual_interface_info("bme0", 0, 0, 0);
}

// The system state of a multichassis stack member by subgroup, protocol
// role and mastership.
KTEST(QzvVc, MultichassisStackSystemState)
{
	struct row {
		uint32_t subgroup;
		uint8_t mode;
		int master;
		int failover;
		// words 0, 2, 3, 4, 5, 9, 21, 22, 23, 25, 30, 31
		uint32_t w[12];
	};
	const int words[12] = { 0, 2, 3, 4, 5, 9, 21, 22, 23, 25, 30, 31 };
	const row rows[] = {
		{ 1, WHOST_MODE_MASTER, 1, 1, { 1, 1, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0 } },
		{ 1, WHOST_MODE_BACKUP, 0, 1, { 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0 } },
		{ 1, WHOST_MODE_BLANK, 0, 0, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0 } },
		{ 2, WHOST_MODE_MASTER, 1, 1, { 1, 1, 1, 1, 0, 0, 1, 0, 1, 1, 1, 1 } },
		{ 2, WHOST_MODE_BACKUP, 0, 3, { 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1 } },
		{ 2, WHOST_MODE_LCC, 0, 1, { 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1 } },
	};
	int saved_master = tnp_master_re, saved_failover = qzv_failover;
	for (const row &r : rows) {
		whost_protocol_group_setup(WHOST_KIND_MC_VC, r.subgroup, 2, 12, 8, 3);
		whost_cap_p->re_protocol_mode = r.mode;
		tnp_master_re = r.master;
		qzv_failover = r.failover;
		memset(qzv_kernel_caps, 0, sizeof(qzv_kernel_caps));
		qzv_update_system_state1("test");
		for (int i = 0; i < 12; i++) {
			if (qzv_kernel_caps[words[i]] != r.w[i])
				printf("subgroup %u mode %u: word %d\n", r.subgroup, r.mode, words[i]);
			KT_EXPECT_EQ(qzv_kernel_caps[words[i]], r.w[i]);
		}
	}
	tnp_master_re = saved_master;
	qzv_failover = saved_failover;
}

// The loader's modes count only where the function block allows them; a
// fabric stack is a large one of 32 members, and values other than 1 are off.
KTEST(QzvVc, LoaderModesFollowTheFunctionBlock)
{
	vc_state s;
	uint32_t saved_flag = wpf->funcs->mixed_mode;
	int saved_max = qzv_vc_max_members_large, saved_mixed = qzv_vc_get_mixed_mode(),
	    saved_fabric = qzv_vc_get_fabric_mode();
	struct row {
		uint32_t flag;
		const char *mixed, *fabric;
		int want_mixed, want_fabric, want_large;
	};
	const row rows[] = {
		{ 0, "1", "1", 0, 0, 0 },
		{ 1, "1", "1", 1, 1, 1 },
		{ 1, "2", "0", 0, 0, 0 },
		{ 1, "1", "2", 1, 0, 0 },
		{ 1, nullptr, nullptr, 0, 0, 0 },
	};
	for (const row &r : rows) {
		qzv_vc_enabled_large = 0;
		qzv_vc_max_members_large = 0;
		qzv_vc_set_mixed_mode(1);
		qzv_vc_set_fabric_mode(1);
		wpf->funcs->mixed_mode = r.flag;
		if (r.mixed != nullptr) {
			setenv("hw.vc.mixed_mode", r.mixed);
			setenv("hw.vc.fabric_mode", r.fabric);
		} else {
			unsetenv("hw.vc.mixed_mode");
			unsetenv("hw.vc.fabric_mode");
		}
		qzv_vc_mixed_mode_init(nullptr);
		KT_EXPECT_EQ(qzv_vc_get_mixed_mode(), r.want_mixed);
		KT_EXPECT_EQ(qzv_vc_get_fabric_mode(), r.want_fabric);
		KT_EXPECT_EQ(qzv_vc_enabled_large, r.want_large);
		KT_EXPECT_EQ(qzv_vc_max_members_large, r.want_large ? 32 : 0);
	}
	unsetenv("hw.vc.mixed_mode");
	unsetenv("hw.vc.fabric_mode");
	wpf->funcs->mixed_mode = saved_flag;
	qzv_vc_max_members_large = saved_max;
	qzv_vc_set_mixed_mode(saved_mixed);
	qzv_vc_set_fabric_mode(saved_fabric);
}

// On fresh tables a stack gets its chassis-local ranges: 8 for devices, 480
// in every family's unit table, 64 next hops; a second call finds them set.
KTEST(QzvVc, StackTablesGetTheirChassisLocalRanges)
{
	struct itable16 *saved_dev = ifdevtable;
	struct itable32 *saved_fam[IF_AF_MAX + 1];
	memcpy(saved_fam, iftable, sizeof(saved_fam));
	struct itable32 *saved_nh = rnhtable;
	struct itable_params p16 = { 16, 16, 0, 1, 0 };
	struct itable_params p32 = { 64, 64, 0, 1, 0 };
	ifdevtable = itable16_create(&p16);
	memset(iftable, 0, sizeof(saved_fam));
	iftable[0] = itable32_create(&p32);
	iftable[2] = itable32_create(&p32);
	rnhtable = itable32_create(&p32);
	KT_ASSERT_TRUE(ifdevtable != nullptr && iftable[0] != nullptr && iftable[2] != nullptr && rnhtable != nullptr);
	int first = vc_reinit_if();
	uint32_t dev = ifdevtable->ranges[0].nlocal, fam0 = iftable[0]->ranges[0].nlocal,
		 fam2 = iftable[2]->ranges[0].nlocal, nh = rnhtable->ranges[0].nlocal;
	int second = vc_reinit_if();
	itable16_destroy(ifdevtable);
	itable32_destroy(iftable[0]);
	itable32_destroy(iftable[2]);
	itable32_destroy(rnhtable);
	ifdevtable = saved_dev;
	memcpy(iftable, saved_fam, sizeof(saved_fam));
	rnhtable = saved_nh;
	KT_EXPECT_EQ(first, 0);
	KT_EXPECT_EQ(dev, 8u);
	KT_EXPECT_EQ(fam0, 480u);
	KT_EXPECT_EQ(fam2, 480u);
	KT_EXPECT_EQ(nh, 64u);
	KT_EXPECT_EQ(second, EEXIST);
}

KTEST(QzvVc, StackTransportUsesTheThirdInternalTable)
{
	uint16_t saved = tnp_arp_local_iri_id;
	qzv_vc_init(nullptr);
	KT_EXPECT_EQ(tnp_arp_local_iri_id, TNP_IRI_ID_PRIVATE3);
	KT_EXPECT_EQ(strcmp(tnp_arp_local_iri_name, "__corvant_private3__"), 0);
	tnp_arp_set_local_iri_table_id(saved);
}
