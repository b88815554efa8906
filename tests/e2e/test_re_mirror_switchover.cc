// The master's view of its backup routing engine: the switchover knobs
// follow the backup's connection, and each refuses where it does not apply.
#include <gtest/gtest.h>

#include "sys/sys/abi/sysabi.h"
#include "tests/e2e/re_mirror_pair.h"

namespace {

using namespace mirrore2e;
using sysabi::SYS_EINVAL;
using sysabi::SYS_ENOENT;
using sysabi::SYS_EPERM;

struct MirrorSwitchover : MirrorPair {
	int read_int(int k, const char *name, int *error = nullptr)
	{
		int v = -9;
		int e = get(p.n[k].c, name, v);
		if (error != nullptr)
			*error = e;
		return v;
	}
	int set_int(int k, const char *name, int v) { return sysctl_io(p.n[k].c, name, nullptr, nullptr, &v, 4); }
};

TEST_F(MirrorSwitchover, TheMastersKnobsFollowItsBackupAndRefuseWhereTheyDoNotApply)
{
	const int master = 0, backup = 1;
	ASSERT_EQ(set_u32(p.n[master].c, "kern.configured_log_level", 6), 0);
	// The backup has its download: the master sees it Online.
	ASSERT_TRUE(wait_until(60000, [&] { return read_int(master, "net.pfe.slave_re_switchover_ready") == 1; }))
	    << messages(master);
	int error = -1;
	int barrier = read_int(master, "net.pfe.slave_re_barrier_complete", &error);
	EXPECT_EQ(error, 0);
	EXPECT_TRUE(barrier == 0 || barrier == 1) << barrier;
	// Its next record as the master's chain has it; no backup of VKS 1.
	uint64_t next = 0;
	EXPECT_EQ(get(p.n[master].c, "hw.re.slave_peer_next_ifs_vks_global", next), 0);
	EXPECT_EQ(get(p.n[master].c, "hw.re.slave_peer_next_ifs_vks_local", next), SYS_EPERM);
	// The backup is no engines' master: its own knob refuses.
	EXPECT_EQ(get(p.n[backup].c, "hw.re.slave_peer_next_ifs_vks_global", next), SYS_EPERM);
	EXPECT_EQ(read_int(backup, "net.pfe.slave_re_switchover_ready"), 0);
	EXPECT_EQ(read_int(backup, "net.pfe.slave_re_barrier_complete"), 1);

	// Readiness is set by hand only where this engine replicates.
	EXPECT_EQ(set_int(master, "hw.re.is_slave_peer_zvlt_ready", 1), SYS_EPERM);
	EXPECT_EQ(set_int(master, "hw.re.is_local_slave_peer_zvlt_ready", 1), SYS_EPERM);
	EXPECT_EQ(set_int(backup, "hw.re.is_local_slave_peer_zvlt_ready", 1), SYS_EPERM);
	EXPECT_EQ(set_int(backup, "hw.re.is_slave_peer_zvlt_ready", 1), 0);
	EXPECT_EQ(read_int(backup, "hw.re.is_slave_peer_zvlt_ready"), 1);
	EXPECT_EQ(set_int(backup, "hw.re.is_slave_peer_zvlt_ready", 0), 0);
	EXPECT_EQ(read_int(backup, "hw.re.is_slave_peer_zvlt_ready"), 0);

	// The sizing knobs take no negative size; the synchronous-update flag
	// is 0 or 1.
	struct {
		const char *name;
		int value, error;
	} writes[] = {
		{"net.pfe.slave_rdp_win_size", -1, SYS_EINVAL}, {"net.pfe.slave_rdp_win_size", 4096, 0},
		{"net.pfe.slave_tcp_buf_size", -5, SYS_EINVAL}, {"net.pfe.slave_tcp_buf_size", 65536, 0},
		{"net.pfe.slave_sync_update", 2, SYS_EINVAL}, {"net.pfe.slave_sync_update", 1, 0},
		{"net.pfe.slave_sync_update", 0, 0},
	};
	for (const auto &w : writes)
		EXPECT_EQ(set_int(master, w.name, w.value), w.error) << w.name << " " << w.value;
	EXPECT_EQ(read_int(master, "net.pfe.slave_rdp_win_size"), 4096);
	EXPECT_EQ(read_int(master, "net.pfe.slave_tcp_buf_size"), 65536);
	EXPECT_EQ(set_int(master, "hw.re.issu_switchover_ready", 0), 0);
	EXPECT_EQ(read_int(master, "hw.re.issu_switchover_ready"), 0);

	// The backup goes: once its reconnect time (seconds) has passed, the
	// master gives its record up, and takes it again when it comes back.
	ASSERT_EQ(set_u32(p.n[master].c, "net.pfe.pfe_reconnect_hz", 2), 0);
	ASSERT_EQ(set_u32(p.n[backup].c, "net.pfe.re_mirror", 0), 0);
	EXPECT_TRUE(wait_until(60000, [&] { return read_int(master, "net.pfe.slave_re_switchover_ready") == 0; }));
	EXPECT_TRUE(wait_until(60000, [&] { return read_text(p.n[master].console).find("clearing slave peer for vksid 0") != std::string::npos; }))
	    << tail_of(read_text(p.n[master].console), 40);
	EXPECT_TRUE(wait_until(60000, [&] {
		return get(p.n[master].c, "hw.re.slave_peer_next_ifs_vks_global", next) == SYS_ENOENT;
	}));
	EXPECT_EQ(read_int(master, "hw.re.is_slave_peer_zvlt_ready"), 0);
	uint32_t resyncs = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[backup].c, "net.pfe.re_mirror", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	EXPECT_TRUE(wait_until(60000, [&] { return read_int(master, "net.pfe.slave_re_switchover_ready") == 1; }));
	EXPECT_EQ(get(p.n[master].c, "hw.re.slave_peer_next_ifs_vks_global", next), 0);
}

} // namespace
