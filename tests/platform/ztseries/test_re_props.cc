// Routing-engine identity and system state as daemons see them through
// sysctl: kinds and initial values, the guarded identity nodes, the reboot
// reason, the system-state words and their switchover inputs.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/dev/i2c/i2c_var.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/net/media/if_atm.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "tests/ktest.h"
#include "sys/msgbuf.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_klog.h"

namespace {

int sysctl_get(const char *name, void *old, size_t *oldlen)
{
	return kernel_sysctlbyname(curthread, name, old, oldlen, nullptr, 0, oldlen, 0);
}

int sysctl_set(const char *name, const void *newp, size_t newlen)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, newp, newlen, nullptr, 0);
}

int get_int(const char *name)
{
	int v = -12345;
	size_t len = sizeof(v);
	if (sysctl_get(name, &v, &len) != 0 || len != sizeof(v))
		return -12345;
	return v;
}

int set_int(const char *name, int v) { return sysctl_set(name, &v, sizeof(v)); }

// The node's kind, from the tree's own name and format lookups.
uint32_t sysctl_kind(const char *name)
{
	int q[2] = {0, 3};
	int oid[CTL_MAXNAME + 2] = {0, 4};
	size_t len = sizeof(oid) - 2 * sizeof(int);
	if (kernel_sysctl(curthread, q, 2, oid + 2, &len, name, strlen(name), &len, 0) != 0)
		return 0;
	uint8_t fmt[64];
	size_t flen = sizeof(fmt);
	if (kernel_sysctl(curthread, oid, (u_int)(2 + len / sizeof(int)), fmt, &flen, nullptr, 0, &flen, 0) != 0)
		return 0;
	uint32_t kind;
	memcpy(&kind, fmt, 4);
	return kind;
}

struct int_node {
	const char *name;
	int value;
	bool writable;
};

struct str_node {
	const char *name;
	const char *value;
};

} // namespace

KTEST(ReProps, IntegerNodesKindsAndInitialValues)
{
	static const struct int_node nodes[] = {
		{"hw.re.type", 67, false}, {"hw.re.slotid", 0, true}, {"hw.re.series", 1, false},
		{"hw.re.mc_vc_mid", -1, false}, {"hw.re.disk_inactivity_timer", 10, true},
		{"hw.re.extended_tcp_keepcount", 50, true}, {"hw.re.vm_max_guests", 1, true},
		{"hw.re.bfd.batch", 1000, true}, {"hw.re.bfd.pps", 5000, true},
		{"hw.re.kmirrord_live_core_min_space", 0, true},
		{"hw.re.failover", 0, true}, {"hw.re.local_failover", 0, true}, {"hw.re.multichassis", 0, true},
		{"hw.re.issu_state", 0, true}, {"hw.re.vorpu", 0, true}, {"hw.re.disk_no_standby", 0, true},
		{"hw.re.vzqw_mode", 0, false}, {"hw.re.vm_mode", 0, false}, {"hw.re.bios_auto_upgrade", 0, true},
		{"hw.ore.shadow_creg", 31, true}, {"hw.lc.slotid", -1, true},
		{"hw.product.series", 1, false}, {"hw.product.chassis_max_fpc_slots", 4, true},
		{"hw.product.router_max_fpc_slots", 4, true}, {"hw.product.router_max_pfe_per_fpc", 2, false},
		{"hw.product.ports_per_lc", 0, false}, {"hw.product.lcs_per_nic", 0, false},
		{"hw.product.hw_addr_count", 0, false}, {"hw.product.revision", 0, false},
		{"hw.product.ifs_max_clients", 127, false},
	};
	for (const struct int_node &n : nodes) {
		uint32_t kind = sysctl_kind(n.name);
		KT_EXPECT_EQ(kind & CTLTYPE, CTLTYPE_INT);
		KT_EXPECT_EQ((kind & CTLFLAG_WR) != 0, n.writable);
		KT_EXPECT_EQ(get_int(n.name), n.value);
		if (!n.writable)
			KT_EXPECT_NE(set_int(n.name, 7), 0);
	}
}

KTEST(ReProps, StringNodesInitialValues)
{
	static const struct str_node nodes[] = {
		{"hw.re.name", "RE-ZT1100-24T-4G"}, {"hw.re.model", "CORVANT"}, {"hw.re.mgmt_ifd_name", "me0"},
		{"hw.re.loaderversion", "unknown"}, {"hw.re.biosversion", "default"},
		{"hw.product.model", "zt1100-24t-4g"}, {"kern.talvo_hostname", "unknown"},
		{"machdep.currbootdev", "nand-flash"}, {"hw.re.sd_qvx_versions",
		    " 0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0  0 "},
	};
	for (const struct str_node &n : nodes) {
		char buf[300] = {};
		size_t len = sizeof(buf);
		KT_EXPECT_EQ(sysctl_kind(n.name) & CTLTYPE, CTLTYPE_STRING);
		KT_EXPECT_EQ(sysctl_get(n.name, buf, &len), 0);
		KT_EXPECT_STREQ(buf, n.value);
	}
	// Empty identity strings and the boot devices this board keeps no
	// record of answer nothing.
	static const char *const empty[] = {"hw.re.serialid", "hw.re.uuid", "machdep.bootdevs", "machdep.nextbootdev"};
	for (const char *name : empty) {
		char buf[64];
		size_t len = sizeof(buf);
		KT_EXPECT_EQ(sysctl_get(name, buf, &len), 0);
		KT_EXPECT_EQ(len, 0u);
	}
	// The capability bits of this RE table are clear: no data.
	char buf[8];
	size_t len = sizeof(buf);
	KT_EXPECT_EQ(sysctl_get("hw.re.extended_mem_test", buf, &len), 0);
	KT_EXPECT_EQ(len, 0u);
	int32_t vc = 5;
	len = sizeof(vc);
	KT_EXPECT_EQ(sysctl_get("hw.re.mc_virtual_chassis", &vc, &len), 0);
	KT_EXPECT_EQ(vc, 0);
}

KTEST_BOOT(ReProps, SerialIdFromLoader, {nullptr, {"hw.chassis.serialid=AB1234567890"}})
{
	char buf[64] = {};
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(sysctl_get("hw.re.serialid", buf, &len), 0);
	KT_EXPECT_STREQ(buf, "AB1234567890");
}

// The identity EEPROM's cache as a read of the chip leaves it.
static void fill_eeprom(void)
{
	memset(&i2c_eeprom, 0, sizeof(i2c_eeprom));
	memcpy(i2c_eeprom.content + EEPROM_OFF_SERIAL, "EE0001ABCDEF", EEPROM_SERIAL_LEN);
	i2c_eeprom.content[EEPROM_OFF_OEM] = 9;
	i2c_eeprom.content[EEPROM_OFF_MAC_COUNT] = 0x00;
	i2c_eeprom.content[EEPROM_OFF_MAC_COUNT + 1] = 0x40;
	i2c_eeprom.content[EEPROM_OFF_MAJOR] = 3;
	const uint8_t mac[6] = {0x00, 0x0b, 0xca, 0x01, 0x02, 0x03};
	memcpy(i2c_eeprom.content + EEPROM_OFF_MAC, mac, 6);
	i2c_eeprom.valid = 1;
}

// Without a loader value the serial id, the customer id and the MAC range
// come from the identity EEPROM.
KTEST(ReProps, IdentityFromEeprom)
{
	struct i2c_eeprom_cache saved = i2c_eeprom;
	fill_eeprom();
	this_re->init_re_serialid();
	KT_EXPECT_STREQ(re_serialid_str, "EE0001ABCDEF");
	KT_EXPECT_EQ(get_int("hw.chassis.customerid"), 9);
	qzv_hw_addr_count = eeprom_get_macinfo(qzv_base_hw_addr);
	qzv_product_revision = eeprom_get_board_major_version();
	KT_EXPECT_EQ(get_int("hw.product.hw_addr_count"), 64);
	KT_EXPECT_EQ(ztseries_get_hw_board_revid(), 3);
	uint8_t mac[6];
	size_t len = sizeof(mac);
	KT_EXPECT_EQ(sysctl_get("hw.product.base_hw_addr", mac, &len), 0);
	KT_EXPECT_EQ(mac[2], 0xca);
	// The id is 12 characters and a terminator: a buffer without room for
	// both gets nothing.
	char id[13];
	KT_EXPECT_EQ(eeprom_get_serialid(id, 12), -1);
	KT_EXPECT_EQ(eeprom_get_serialid(id, 13), 0);
	KT_EXPECT_STREQ(id, "EE0001ABCDEF");
	i2c_eeprom = saved;
	this_re->init_re_serialid();
}

// Recording the chassis serial id takes privilege; the writer's name does
// not matter.
KTEST(ReProps, ChassisSerialIdNeedsPrivilege)
{
	char buf[64];
	size_t len = sizeof(buf);
	KT_EXPECT_EQ(sysctl_get("hw.chassis.serialid", buf, &len), ENOENT);
	{
		kt_as_cred user(1000);
		strlcpy(curthread->td_proc->p_comm, "kasmgrd", sizeof(curthread->td_proc->p_comm));
		KT_EXPECT_EQ(sysctl_set("hw.chassis.serialid", "FAKE", 4), EPERM);
	}
	{
		// A jailed superuser does not hold it either.
		struct ucred *cr = kt_cred(0);
		KT_ASSERT_EQ(prison_create("/jail", "jail", 0x0a000001, &cr->cr_prison), 0);
		kt_as_cred jailed(cr);
		KT_EXPECT_EQ(sysctl_set("hw.chassis.serialid", "FAKE", 4), EPERM);
	}
	KT_EXPECT_EQ(sysctl_get("hw.chassis.serialid", buf, &len), ENOENT);
	strlcpy(curthread->td_proc->p_comm, "anyname", sizeof(curthread->td_proc->p_comm));
	KT_ASSERT_EQ(sysctl_set("hw.chassis.serialid", "CH0042", 6), 0);
	len = sizeof(buf);
	KT_ASSERT_EQ(sysctl_get("hw.chassis.serialid", buf, &len), 0);
	KT_EXPECT_STREQ(buf, "CH0042");
	// 40 bytes leave no room for the terminator: refused, old value kept.
	char longer[40];
	memset(longer, 'Z', sizeof(longer));
	KT_EXPECT_EQ(sysctl_set("hw.chassis.serialid", longer, sizeof(longer)), EINVAL);
	len = sizeof(buf);
	KT_ASSERT_EQ(sysctl_get("hw.chassis.serialid", buf, &len), 0);
	KT_EXPECT_STREQ(buf, "CH0042");
}

KTEST(ReProps, ChassisMacAddresses)
{
	uint8_t macs[16];
	size_t len = sizeof(macs);
	KT_EXPECT_EQ(sysctl_get("hw.chassis.macaddrs", macs, &len), ENOENT);
	KT_EXPECT_EQ(sysctl_set("hw.chassis.macaddrs", macs, 15), EINVAL);
	for (int i = 0; i < 16; i++)
		macs[i] = (uint8_t)(0x10 + i);
	KT_ASSERT_EQ(sysctl_set("hw.chassis.macaddrs", macs, sizeof(macs)), 0);
	uint8_t back[16] = {};
	len = sizeof(back);
	KT_ASSERT_EQ(sysctl_get("hw.chassis.macaddrs", back, &len), 0);
	KT_EXPECT_EQ(memcmp(back, macs, 16), 0);
}

KTEST(ReProps, RebootReasonString)
{
	static const struct {
		uint32_t reason;
		const char *text;
	} cases[] = {
		{0x1200, "0x1200:normal shutdown"}, {0x8000, "0x8000:Unknown reboot_reason value"},
		{0x0, "0x0:Unknown reboot_reason value"}, {0x3, "0x3:power cycle/failure"},
		{0x4000, "0x4000:VTALVO reboot"},
	};
	for (const auto &c : cases) {
		qzv_reboot_reason = c.reason;
		qzv_set_reboot_reason_string();
		char buf[100] = {};
		size_t len = sizeof(buf);
		KT_ASSERT_EQ(sysctl_get("hw.re.reboot_reason_string", buf, &len), 0);
		KT_EXPECT_STREQ(buf, c.text);
		KT_EXPECT_EQ((uint32_t)get_int("hw.re.reboot_reason"), c.reason);
	}
}

// The board's reset register, as the loader saw it, lands in the reason.
KTEST_BOOT(ReProps, RebootReasonFromResetButton, {nullptr, {"hw.board.reset=c"}})
{
	KT_EXPECT_EQ(get_int("hw.re.reboot_reason"), 2);
}

KTEST_BOOT(ReProps, RebootReasonFromPowerCycle, {nullptr, {"hw.board.reset=0x1c"}})
{
	KT_EXPECT_EQ(get_int("hw.re.reboot_reason"), 1);
}

KTEST_BOOT(ReProps, StackMemberIdFromLoader, {nullptr, {"hw.re.mc_vc_mid=3"}})
{
	KT_EXPECT_EQ(get_int("hw.re.mc_vc_mid"), 3);
}

KTEST(ReProps, ProtectedDomainVersions)
{
	auto write = [](uint32_t index, uint32_t version, int *old) {
		uint32_t w = version << 16 | index;
		size_t len = sizeof(*old);
		return kernel_sysctlbyname(curthread, "hw.re.sd_qvx_version", old, &len, &w, sizeof(w), nullptr, 0);
	};
	int old = -1;
	KT_ASSERT_EQ(write(3, 7, &old), 0);
	KT_EXPECT_EQ(old, 0);
	KT_ASSERT_EQ(write(3, 9, &old), 0);
	KT_EXPECT_EQ(old, 7);
	KT_ASSERT_EQ(write(12, 1, &old), 0);
	KT_EXPECT_EQ(write(13, 5, &old), ENOENT);
	KT_EXPECT_EQ(write(0, 5, &old), ENOENT);
	char buf[300] = {};
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(sysctl_get("hw.re.sd_qvx_versions", buf, &len), 0);
	KT_EXPECT_EQ(strncmp(buf, " 0  0  0  9  0  0  0  0  0  0  0  0  1  0 ", 42), 0);
}

KTEST(ReProps, SlotIdAndDiskStandby)
{
	KT_ASSERT_EQ(set_int("hw.re.slotid", 1), 0);
	KT_EXPECT_EQ(qzv_get_re_slotid(), 1);
	KT_ASSERT_EQ(set_int("hw.re.disk_no_standby", 1), 0);
	KT_EXPECT_EQ(get_int("hw.re.disk_no_standby"), 1);
	// A board whose disk flag fixes the value ignores writes.
	this_re->disk_flags = 1;
	KT_ASSERT_EQ(set_int("hw.re.disk_no_standby", 0), 0);
	KT_EXPECT_EQ(get_int("hw.re.disk_no_standby"), 1);
	this_re->disk_flags = 0;
}

struct state_case {
	int master;         // tnp_master_re
	uint8_t chassis;    // TNP chassis id
	int failover;
	int multichassis;
	// Words 0, 2, 3, 4, 5, 7, 9, 16, 17, 21, 22.
	uint32_t w[11];
};

// The default computation for a table of mastership states, chassis ids
// and daemon settings, driven through the sysctls that recompute it.
KTEST(ReProps, SystemStateWords)
{
	static const int words[11] = {0, 2, 3, 4, 5, 7, 9, 16, 17, 21, 22};
	static const struct state_case cases[] = {
		{2, 0, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},   // neither master nor backup
		{1, 0, 0, 0, {1, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0}},   // master of a global chassis
		{0, 0, 1, 0, {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1}},   // replicating backup
		{0, 0, 2, 0, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},   // failover 2 does not replicate
		{1, 3, 0, 1, {0, 0, 1, 1, 0, 1, 1, 0, 1, 0, 0}},   // master of a member chassis
		{0, 3, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}},   // backup of a member chassis
		{-1, 0, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},  // before mastership is known
	};
	for (const struct state_case &c : cases) {
		tnp_set_master_re(c.master);
		tnp_chassis_id = c.chassis;
		KT_ASSERT_EQ(set_int("hw.re.multichassis", c.multichassis), 0);
		KT_ASSERT_EQ(set_int("hw.re.failover", c.failover), 0);
		for (int i = 0; i < 11; i++)
			KT_EXPECT_EQ(qzv_cap_p[words[i]], c.w[i]);
		KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_ALWAYS], 1u);
		KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_SLAVE_ZVLT_R0], 0u);
	}
	// A protected-domain id makes the chassis global whatever its id.
	tnp_set_master_re(1);
	tnp_chassis_id = 3;
	qzv_sd_qvx_id = 5;
	qzv_update_system_state1("test");
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_GLOB_CHAS], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_PMASTER], 1u);
}

// Each recomputation leaves one trace line with the watched words that
// changed; while the kernel panics nothing is recomputed.
KTEST(ReProps, SystemStateTraceAndPanicSkip)
{
	int klogfd = kt_klog_open();
	KT_ASSERT_TRUE(klogfd >= 0);
	tnp_set_master_re(0);   // from backup (a lone kernel boots declared master)
	u_int seq = msgbufp->write_seq;
	tnp_set_master_re(1);
	KT_ASSERT_EQ(set_int("hw.re.failover", 0), 0);
	char got[1024];
	int n = 0, r;
	while (n < (int)sizeof(got) - 1 && (r = msgbuf_peekbytes(msgbufp, got + n, (int)sizeof(got) - 1 - n, &seq)) > 0)
		n += r;
	got[n] = '\0';
	// The mastership setter recomputes the block itself.
	KT_EXPECT_TRUE(strstr(got, "ZozUpdSysState(tnp_set_master_re): Master(0,1) PMaster(0,1) PBackup(1,0)"
				   " FeMaster[0](0,1)\n") != nullptr);
	kt_klog_close(klogfd);
	if (ktest_failures)
		printf("got: %s\n", got);

	const char *saved = panicstr;
	panicstr = "test";
	tnp_set_master_re(0);
	qzv_update_system_state1("test");
	panicstr = saved;
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_MASTER], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_PMASTER], 1u);
}

// Words owned by single setters survive recomputation.
KTEST(ReProps, SystemStateSetterWordsKept)
{
	qzv_set_user_fwd_stats(1);
	qzv_set_priv_ifstate_blocked(1);
	qzv_set_stats_overhead(1);
	qzv_set_flow_ctl_stats(1);
	qzv_kernel_caps[QZV_CAP_MC_VC] = 1;
	tnp_set_master_re(1);
	KT_ASSERT_EQ(set_int("hw.re.local_failover", 3), 0);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_USER_FWD_STATS], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_PRIV_IFSTATE_BLOCKED], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_STATS_OVERHEAD], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_FLOW_CTL_STATS], 1u);
	KT_EXPECT_EQ(get_int("hw.re.mc_virtual_chassis"), 1);
	// Local failover replicates only on a non-master.
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_ISREP1], 0u);
	tnp_set_master_re(0);
	KT_ASSERT_EQ(set_int("hw.re.local_failover", 1), 0);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_ISREP1], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_LOCAL_FAILOVER], 1u);
}

KTEST(ReProps, SystemStateCluster)
{
	tnp_set_master_re(0);
	qzv_mcluster_context[0] = 1;
	qzv_mcluster_context[2] = 2;       // cluster backup
	qzv_update_system_state1("test");
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_PBACKUP], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_ISREP0], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_PMASTER], 0u);
	qzv_mcluster_context[2] = 1;       // cluster master
	qzv_update_system_state1("test");
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_PMASTER], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_FE_MASTER0], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_PBACKUP], 0u);
	qzv_mcluster_context[2] = 9;       // not a state: neither, so PBackup
	qzv_update_system_state1("test");
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_PMASTER], 0u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_PBACKUP], 1u);
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_ISREP0], 0u);
	qzv_mcluster_context[0] = 0;
}

// The component-server word follows the RE slot on a plain chassis and
// primary mastership otherwise.
KTEST(ReProps, ComponentServerWord)
{
	qzv_vc_enabled = 0;
	qzv_re_slotid = 0;
	qzv_setup_vkcm_server_cap();
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_VKCM_SERVER], 1u);
	qzv_re_slotid = 1;
	qzv_setup_vkcm_server_cap();
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_VKCM_SERVER], 0u);
	qzv_vc_enabled = 1;
	tnp_set_master_re(1);
	tnp_chassis_id = 0;
	qzv_update_system_state1("test");
	qzv_setup_vkcm_server_cap();
	KT_EXPECT_EQ(qzv_cap_p[QZV_CAP_VKCM_SERVER], 1u);
}

KTEST(ReProps, SwitchoverHistory)
{
	KT_EXPECT_TRUE(zvlt_state_var_history == nullptr);
	strlcpy(curthread->td_proc->p_comm, "chassisd", sizeof(curthread->td_proc->p_comm));
	KT_ASSERT_EQ(set_int("hw.re.failover", 3), 0);
	KT_ASSERT_EQ(set_int("hw.re.failover_error", 4), 0);
	KT_ASSERT_EQ(set_int("hw.re.local_failover_error", 5), 0);
	KT_ASSERT_EQ(set_int("hw.re.issu_error", 6), 0);
	KT_ASSERT_TRUE(zvlt_state_var_history != nullptr);
	KT_EXPECT_EQ(zvlt_state_var_index, 4);
	static const uint8_t vars[4][2] = {{1, 3}, {2, 4}, {4, 5}, {7, 6}};
	for (int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(zvlt_state_var_history[i].variable, vars[i][0]);
		KT_EXPECT_EQ(zvlt_state_var_history[i].value, vars[i][1]);
		KT_EXPECT_EQ(zvlt_state_var_history[i].pid, curthread->td_proc->p_pid);
		KT_EXPECT_STREQ(zvlt_state_var_history[i].comm, "chassisd");
	}
	// The ring wraps.
	for (int i = 0; i < ZVLT_HISTORY_SIZE - 4; i++)
		debug_update_zvlt_state_var_history(9, 1);
	KT_EXPECT_EQ(zvlt_state_var_index, 0);
}

static int peer_closes;
static void count_close(void) { peer_closes++; }

static int token_removals;
static void count_token_removal(void) { token_removals++; }

// Failover going off on a non-master drops the forwarding-location tokens.
KTEST(ReProps, FailoverOffRemovesTokens)
{
	qzv_fwd_location_tokens_remove = count_token_removal;
	static const struct {
		int master, from, to, removals;
	} cases[] = {{0, 1, 0, 1}, {2, 3, 0, 1}, {1, 1, 0, 0}, {0, 0, 0, 0}, {0, 1, 2, 0}};
	for (const auto &c : cases) {
		tnp_set_master_re(c.master);
		qzv_failover = c.from;
		token_removals = 0;
		KT_ASSERT_EQ(set_int("hw.re.failover", c.to), 0);
		KT_EXPECT_EQ(token_removals, c.removals);
	}
	qzv_fwd_location_tokens_remove = nullptr;
}

KTEST(ReProps, IssuStateClosesBackupPeer)
{
	qzv_issu_close_backup_peer = count_close;
	tnp_set_master_re(1);
	static const struct {
		int from, to, closes;
	} cases[] = {
		{0, 112, 1}, {100, 16, 1}, {100, 0, 1},   // 0 after an upgrade: first family only
		{0, 16, 0}, {200, 16, 0}, {64, 50, 0},
	};
	for (const auto &c : cases) {
		qzv_issu_state = c.from;
		peer_closes = 0;
		KT_ASSERT_EQ(set_int("hw.re.issu_state", c.to), 0);
		KT_EXPECT_EQ(peer_closes, c.closes);
		KT_EXPECT_EQ(get_int("hw.re.issu_state"), c.to);
	}
	KT_EXPECT_EQ(zvlt_state_var_history[zvlt_state_var_index - 1].variable, 8);
	// A replicating backup keeps its peer.
	tnp_set_master_re(0);
	KT_ASSERT_EQ(set_int("hw.re.failover", 1), 0);
	KT_ASSERT_EQ(qzv_cap_p[QZV_CAP_ISREP0], 1u);
	peer_closes = 0;
	KT_ASSERT_EQ(set_int("hw.re.issu_state", 112), 0);
	KT_EXPECT_EQ(peer_closes, 0);
	qzv_issu_close_backup_peer = nullptr;
}

KTEST_BOOT(ReProps, IssuStateZt1400NoCloseOnZero, {"9eb"})
{
	qzv_issu_close_backup_peer = count_close;
	tnp_set_master_re(1);
	qzv_issu_state = 100;
	peer_closes = 0;
	KT_ASSERT_EQ(set_int("hw.re.issu_state", 0), 0);
	KT_EXPECT_EQ(peer_closes, 0);
	qzv_issu_close_backup_peer = nullptr;
}

KTEST(ReProps, ReMacAddresses)
{
	uint8_t mac[6] = {};
	KT_EXPECT_EQ(qzv_form_re_mac_addr("bme0", mac), 0);
	qzv_form_re_mac_name("em", 0, 0);
	qzv_form_re_mac_name("em", 1, 1);
	char buf[64] = {};
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(sysctl_get("hw.re.to_pfe_ifd_name", buf, &len), 0);
	KT_EXPECT_STREQ(buf, "em0");
	tnp_chassis_id = 2;
	qzv_re_slotid = 1;
	KT_EXPECT_EQ(qzv_form_re_mac_addr("em0", mac), 1);
	const uint8_t pfe[6] = {0x02, 1, 0, 2, 0, 5};
	KT_EXPECT_EQ(memcmp(mac, pfe, 6), 0);
	qzv_re_slotid = 0;
	KT_EXPECT_EQ(qzv_form_re_mac_addr("em1", mac), 1);
	const uint8_t ore[6] = {0x02, 0, 1, 2, 0, 4};
	KT_EXPECT_EQ(memcmp(mac, ore, 6), 0);
	KT_EXPECT_EQ(qzv_form_re_mac_addr("fxp0", mac), 0);
}

KTEST_BOOT(ReProps, ReMacAddressNamesBothPanics, {nullptr, {}, "qzv_form_re_mac_addr: IFD em0 name matches both*"})
{
	qzv_form_re_mac_name("em", 0, 0);
	qzv_form_re_mac_name("em", 0, 1);
	uint8_t mac[6];
	(void)qzv_form_re_mac_addr("em0", mac);
}

KTEST(ReProps, ReMacMaps)
{
	// This product line's table has none.
	KT_EXPECT_EQ(qzv_re_set_ifd_mac(0, 2, 0), -1);
	static struct re_mac_map map[] = {{1, 0, 3}, {1, 0, 4}, {2, 0, 0}, {255, 0, 0}};
	this_re->mac_maps[2] = map;
	KT_ASSERT_EQ(qzv_re_set_ifd_mac(1, 2, 0), 0);
	KT_EXPECT_STREQ(qzv_to_pfe_ifd_name, "em3");
	KT_ASSERT_EQ(qzv_re_set_ifd_mac(1, 2, 1), 0);
	KT_EXPECT_STREQ(qzv_to_ore_ifd_name, "em4");
	KT_EXPECT_EQ(qzv_re_set_ifd_mac(1, 2, 1), -1);     // both taken
	qzv_re_mac_lun_incr(2, 2);
	KT_EXPECT_EQ(map[2].unit, 1);
	KT_EXPECT_EQ(map[0].unit, 3);
	this_re->mac_maps[2] = nullptr;
}

KTEST_BOOT(ReProps, ReMacBadLocationPanics, {nullptr, {}, "qzv_re_set_ifd_mac: invoked with invalid arguments*"})
{
	(void)qzv_re_set_ifd_mac(8, 0, 0);
}

static uint32_t bootdevs_set;
static int bootdevs_calls;
static void record_bootdevs(uint32_t mask)
{
	bootdevs_set = mask;
	bootdevs_calls++;
}

KTEST(ReProps, BootDevices)
{
	this_re->set_bootdevs = record_bootdevs;
	KT_EXPECT_EQ(whost_is_in_bootmask(3), 1);
	qzv_set_bootdevs(0);                  // zero mask flag clear: not passed on
	KT_EXPECT_EQ(bootdevs_calls, 0);
	KT_ASSERT_EQ(sysctl_set("machdep.bootdevs", "0x5", 3), 0);
	KT_EXPECT_EQ(bootdevs_set, 5u);
	KT_EXPECT_EQ(whost_is_in_bootmask(2), 1);
	KT_EXPECT_EQ(whost_is_in_bootmask(1), 0);
	KT_EXPECT_EQ(sysctl_set("machdep.bootdevs", "zz", 2), EINVAL);
	this_re->zero_mask_flag = 1;
	qzv_set_bootdevs(0);
	KT_EXPECT_EQ(bootdevs_calls, 2);
	// Disks leave the boot mask only when the RE table allows it.
	whost_remove_from_bootmask(0);
	KT_EXPECT_EQ(bootdevs_calls, 2);
	this_re->zero_mask_flag = 0;
	KT_EXPECT_EQ(whost_get_router_model(), 0);
}

KTEST(ReProps, ManagementNames)
{
	qzv_re_set_mgmt_ifd_name("fxp", 255);
	KT_EXPECT_STREQ(qzv_re_get_mgmt_ifd_name(), "fxp");
	qzv_re_set_mgmt_ifd_name("me", 1);
	KT_EXPECT_STREQ(qzv_re_get_mgmt_ifd_name(), "me1");
	KT_EXPECT_EQ(qzv_re_set_mgmt_ctrlr_nameunit("bmc", 2), 0);
	KT_EXPECT_STREQ(qzv_re_get_mgmt_ctrlr_nameunit(), "bmc2");
	char longname[80];
	memset(longname, 'n', sizeof(longname) - 1);
	longname[79] = '\0';
	KT_EXPECT_EQ(qzv_re_set_mgmt_ctrlr_nameunit(longname, 0), -1);
	qzv_sysctl_set_vorpu(2);
	KT_EXPECT_TRUE(qzv_sysctl_vorpu_backup() && qzv_sysctl_vorpu_in_progress() && !qzv_sysctl_vorpu_master());
	KT_EXPECT_EQ(get_int("hw.re.vorpu"), 2);
	qzv_update_max_ifstate_clients(12);
	KT_EXPECT_EQ(get_int("hw.product.ifs_max_clients"), 12);
}

KTEST(ReProps, PlatformPredicates)
{
	KT_EXPECT_EQ(qzv_lcs_per_nic(), 0);
	KT_EXPECT_EQ(qzv_ports_per_lc(), 0);
	KT_EXPECT_EQ(qzv_max_fes_per_nic(), 0);
	KT_EXPECT_EQ(qzv_ifd_max_mtu_multi_stream(), 9192);
	KT_EXPECT_EQ(qzv_product_has_lc(), 0);
	KT_EXPECT_EQ(qzv_is_chassis_scc() + qzv_is_chassis_sfc() + qzv_is_pemra_solvane(), 0);
	KT_EXPECT_EQ(qzv_is_chassis_mc_vc() + qzv_is_chassis_lcc(), 0);
	KT_ASSERT_EQ(set_int("hw.product.qzv_override_ports_per_lc", 24), 0);
	KT_EXPECT_EQ(get_int("hw.product.ports_per_lc"), 24);
	KT_ASSERT_EQ(set_int("hw.product.yseries_simulation", 1), 0);
	KT_EXPECT_EQ(qzv_max_fes_per_nic(), 4);
}

// The upgrade window the routing socket's ifstate, marker and peer code
// test follows the state the daemons write.
KTEST(ReProps, IssuStateOpensTheRoutingSocketsUpgradeWindow)
{
	tnp_set_master_re(1);
	const struct rts_re_roles_t roles = rts_re_roles;
	rts_re_roles.master = 0;
	KT_ASSERT_EQ(set_int("hw.re.issu_state", 100), 0);
	KT_EXPECT_EQ(rts_upgrade_state, 100);
	KT_EXPECT_EQ(atm_issu_state, 100);
	KT_EXPECT_EQ(rts_marker_insert_allowed(), 1);
	KT_ASSERT_EQ(set_int("hw.re.issu_state", 0), 0);
	KT_EXPECT_EQ(rts_upgrade_state, 0);
	KT_EXPECT_EQ(rts_marker_insert_allowed(), 0);
	rts_re_roles = roles;
}
