// Disk quotas on build/kernel: quotactl turns them on over quota files of a
// makefs image, a user's writes and creates are charged and refused past the
// limits, removals, truncations and chown give the space back or move it,
// and the counts are in the quota file (32 bytes at id x 32) across an
// unmount, a new mount and the halt.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "sys/sys/abi/quota.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

constexpr uint32_t QUSER = 1001, QGROUP = 1001;
constexpr int USRQ = 0, GRPQ = 1;

uint32_t quota_cmd(int cmd, int type) { return (uint32_t)(cmd << SYS_Q_SUBCMDSHIFT) | (uint32_t)type; }

int quota_call(ufs_client &c, int cmd, int type, uint32_t id, arg a)
{
	return c.c.call(CALL_quotactl, { ufs_client::path_arg(ROOT), arg::value_of(quota_cmd(cmd, type)), arg::value_of(id), a })
	    .error;
}

int quota_on(ufs_client &c, int type, const std::string &file)
{
	return quota_call(c, SYS_Q_QUOTAON, type, 0, ufs_client::path_arg(file));
}

int quota_get(ufs_client &c, int type, uint32_t id, quota_record *r)
{
	*r = {};
	return quota_call(c, SYS_Q_GETQUOTA, type, id, arg::out(r, sizeof(*r)));
}

int quota_set(ufs_client &c, int type, uint32_t id, const quota_record &r)
{
	return quota_call(c, SYS_Q_SETQUOTA, type, id, arg::in(&r, sizeof(r)));
}

int64_t quota_blocks_of(ufs_client &c, const std::string &p)
{
	ustat st = {};
	EXPECT_EQ(c.lstat(p, &st), 0) << p;
	return st.st_blocks;
}

// An image with empty quota files and a home owned by the user.
struct quota_img {
	temp_dir dir;
	std::string img;
	explicit quota_img(int version, bool softdep = false)
	{
		std::string src = dir.path + "/src";
		stdfs::create_directories(src + "/home");
		write_file(src + "/quota.user", 0, 1);
		write_file(src + "/quota.group", 0, 1);
		write_file(src + "/rootfile", 300000, 5);
		img = makefs(dir.path, src, version, 8192, 1024);
		if (softdep)
			ufs_set_softdep(img);
	}
	std::string shared() const { return img + ",shared"; }
};

// The record of id in a quota file read off the halted image.
quota_record quota_record_on_image(const std::string &img, const char *name, uint32_t id)
{
	quota_record r = {};
	program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", name, img });
	if (f.status != 0 || atoi(f.out.c_str()) <= 0)
		return r;
	std::string bytes = run_program("/usr/bin/icat", { "-f", "ufs1", img, std::to_string(atoi(f.out.c_str())) }).out;
	if (bytes.size() >= ((size_t)id + 1) * sizeof(r))
		memcpy(&r, bytes.data() + (size_t)id * sizeof(r), sizeof(r));
	return r;
}

void quota_user(ufs_client &u) { ASSERT_EQ(u.c.call(CALL_setuid, { arg::value_of(QUSER) }).error, 0); }

} // namespace

// Block and inode limits of a user: refused with EDQUOT at the hard limit
// (a charge reaching it is refused),
// the usage what the user's files hold; a removal gives the space and the
// inode back; the counts are the same after an unmount and a new quota_on,
// and in the quota file on the image after the halt, which checks whole;
// with soft updates too (space given back by the deferred release).
TEST(UfsQuotaCalls, AUserPastItsLimitsGetsEdquotAndTheCountsSurviveARemount)
{
	for (ufs_case uc : { ufs_case{ 1, false }, ufs_case{ 2, false }, ufs_case{ 1, true } }) {
		SCOPED_TRACE(uc.name());
		int version = uc.version;
		quota_img qi(version, uc.softdep);
		quota_record kept = {};
		{
			kernel_session k(KERNEL_BIN, { "--md-image", qi.shared() });
			ufs_client root(k), user(k);
			ASSERT_EQ(root.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(root.c.call(CALL_chown, { ufs_client::path_arg(ROOT + "/home"), arg::value_of(QUSER), arg::value_of(QGROUP) }).error, 0);
			ASSERT_EQ(quota_on(root, USRQ, ROOT + "/quota.user"), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(quota_on(root, GRPQ, ROOT + "/quota.group"), 0);
			quota_record lim = {};
			lim.qr_blk_hard = 2048; // 1 MiB
			lim.qr_ino_hard = 5;
			ASSERT_EQ(quota_set(root, USRQ, QUSER, lim), 0);
			quota_user(user);

			uint32_t fd;
			ASSERT_EQ(user.open_flags(ROOT + "/home/big", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
			int error = 0;
			int64_t written = 0;
			for (int i = 0; i < 40 && error == 0; i++) {
				error = user.write(fd, std::string(65536, 'b'));
				if (error == 0)
					written += 65536;
			}
			user.close(fd);
			EXPECT_EQ(error, SYS_EDQUOT);
			EXPECT_GE(written, 1 << 19);
			EXPECT_LT(written, 1 << 20);
			quota_record q;
			ASSERT_EQ(quota_get(user, USRQ, QUSER, &q), 0);
			EXPECT_EQ(q.qr_blk_hard, 2048u);
			EXPECT_LE(q.qr_blk_used, 2048u);
			EXPECT_EQ((int64_t)q.qr_blk_used, quota_blocks_of(root, ROOT + "/home/big"));
			EXPECT_EQ(q.qr_ino_used, 1u);
			// The group has no limits but counts the same.
			quota_record g;
			ASSERT_EQ(quota_get(root, GRPQ, QGROUP, &g), 0);
			EXPECT_EQ(g.qr_blk_used, q.qr_blk_used);

			// Inodes: the limit is never reached (a charge to it is
			// refused), so three more.
			int made = 0;
			for (int i = 0; i < 8; i++) {
				error = user.open_flags(ROOT + "/home/f" + std::to_string(i), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd);
				if (error != 0)
					break;
				user.close(fd);
				made++;
			}
			EXPECT_EQ(made, 3);
			EXPECT_EQ(error, SYS_EDQUOT);
			ustat st = {};
			EXPECT_EQ(root.lstat(ROOT + "/home/f3", &st), SYS_ENOENT) << "a refused create leaves no name";
			EXPECT_EQ(pcall1(user, CALL_mkdir, ROOT + "/home/d", 0755), SYS_EDQUOT);
			ASSERT_EQ(quota_get(user, USRQ, QUSER, &q), 0);
			EXPECT_EQ(q.qr_ino_used, 4u);

			// Removal and truncation give back.
			ASSERT_EQ(pcall1(user, CALL_unlink, ROOT + "/home/big"), 0);
			ASSERT_EQ(pcall1(user, CALL_unlink, ROOT + "/home/f0"), 0);
			// Under soft updates the inode goes once the block without
			// its name is on disk.
			wait_until(30000, [&] {
				root.c.call(CALL_sync, {});
				return quota_get(user, USRQ, QUSER, &q) == 0 && q.qr_ino_used == 2;
			});
			ASSERT_EQ(quota_get(user, USRQ, QUSER, &q), 0);
			EXPECT_EQ(q.qr_blk_used, 0u);
			EXPECT_EQ(q.qr_ino_used, 2u);
			ASSERT_EQ(user.open_flags(ROOT + "/home/f1", SYS_O_WRONLY, 0, &fd), 0);
			ASSERT_EQ(user.write(fd, std::string(300000, 'c')), 0);
			int64_t full = quota_blocks_of(root, ROOT + "/home/f1");
			ASSERT_EQ(user.ftruncate(fd, 10000), 0);
			user.close(fd);
			ASSERT_EQ(quota_get(user, USRQ, QUSER, &q), 0);
			EXPECT_LT((int64_t)q.qr_blk_used, full);
			EXPECT_EQ((int64_t)q.qr_blk_used, quota_blocks_of(root, ROOT + "/home/f1"));
			kept = q;

			// A new mount reads the counts back from the file.
			ASSERT_EQ(root.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
			    << tail_of(k.console(), 10);
			ASSERT_EQ(root.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(quota_get(root, USRQ, QUSER, &q), SYS_EINVAL) << "off until turned on";
			ASSERT_EQ(quota_on(root, USRQ, ROOT + "/quota.user"), 0);
			ASSERT_EQ(quota_get(root, USRQ, QUSER, &q), 0);
			EXPECT_EQ(q.qr_blk_used, kept.qr_blk_used);
			EXPECT_EQ(q.qr_ino_used, kept.qr_ino_used);
			EXPECT_EQ(q.qr_blk_hard, 2048u);
			// Still held to them.
			ufs_client again(k);
			quota_user(again);
			ASSERT_EQ(again.open_flags(ROOT + "/home/f2", SYS_O_WRONLY, 0, &fd), 0);
			error = 0;
			for (int i = 0; i < 40 && error == 0; i++)
				error = again.write(fd, std::string(65536, 'd'));
			again.close(fd);
			EXPECT_EQ(error, SYS_EDQUOT);
			ASSERT_EQ(quota_get(root, USRQ, QUSER, &kept), 0);
			EXPECT_EQ((int64_t)kept.qr_blk_used,
			    quota_blocks_of(root, ROOT + "/home/f1") + quota_blocks_of(root, ROOT + "/home/f2"));
			EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
		}
		ufs_image im(qi.img);
		std::vector<std::string> damage = image_damage(im);
		EXPECT_TRUE(damage.empty()) << damage.front();
		if (version == 1) {
			quota_record onimg = quota_record_on_image(qi.img, "quota.user", QUSER);
			EXPECT_EQ(onimg.qr_blk_used, kept.qr_blk_used);
			EXPECT_EQ(onimg.qr_ino_used, kept.qr_ino_used);
			EXPECT_EQ(onimg.qr_blk_hard, 2048u);
			EXPECT_EQ(onimg.qr_ino_hard, 5u);
		}
	}
}

// chown and chgrp move a file's blocks and inode between the records; the
// quota calls' refusals.
TEST(UfsQuotaCalls, ChownMovesTheUsageAndTheCallsCheckWhoAsks)
{
	quota_img qi(2);
	kernel_session k(KERNEL_BIN, { "--md-image", qi.img });
	ufs_client root(k), user(k);
	ASSERT_EQ(root.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	quota_user(user);
	// Only the superuser turns quotas on, and only onto a regular file.
	EXPECT_EQ(quota_on(user, USRQ, ROOT + "/quota.user"), SYS_EPERM);
	EXPECT_EQ(quota_on(root, USRQ, ROOT + "/home"), SYS_EACCES);
	EXPECT_EQ(quota_on(root, 2, ROOT + "/quota.user"), SYS_EINVAL);
	EXPECT_EQ(quota_call(root, 0x0700, USRQ, 0, arg::value_of(0)), SYS_EINVAL);
	ASSERT_EQ(quota_on(root, USRQ, ROOT + "/quota.user"), 0);
	ASSERT_EQ(quota_on(root, GRPQ, ROOT + "/quota.group"), 0);
	quota_record q;
	EXPECT_EQ(quota_get(user, USRQ, 0, &q), SYS_EPERM) << "another user's record";
	EXPECT_EQ(quota_get(user, GRPQ, 4242, &q), SYS_EPERM) << "a group the user is not in";
	EXPECT_EQ(quota_set(user, USRQ, QUSER, quota_record{}), SYS_EPERM);

	int64_t b = quota_blocks_of(root, ROOT + "/rootfile");
	ASSERT_GT(b, 0);
	ASSERT_EQ(quota_get(root, USRQ, QUSER, &q), 0);
	EXPECT_EQ(q.qr_blk_used, 0u);
	ASSERT_EQ(root.c.call(CALL_chown, { ufs_client::path_arg(ROOT + "/rootfile"), arg::value_of(QUSER), arg::value_of(QGROUP) }).error, 0);
	ASSERT_EQ(quota_get(root, USRQ, QUSER, &q), 0);
	EXPECT_EQ((int64_t)q.qr_blk_used, b);
	EXPECT_EQ(q.qr_ino_used, 1u);
	ASSERT_EQ(quota_get(root, GRPQ, QGROUP, &q), 0);
	EXPECT_EQ((int64_t)q.qr_blk_used, b);
	// The group alone goes back.
	ASSERT_EQ(root.c.call(CALL_chown, { ufs_client::path_arg(ROOT + "/rootfile"), arg::value_of(UINT32_MAX), arg::value_of(0) }).error, 0);
	ASSERT_EQ(quota_get(root, GRPQ, QGROUP, &q), 0);
	EXPECT_EQ(q.qr_blk_used, 0u);
	EXPECT_EQ(q.qr_ino_used, 0u);
	ASSERT_EQ(quota_get(root, USRQ, QUSER, &q), 0);
	EXPECT_EQ((int64_t)q.qr_blk_used, b) << "the owner kept it";
	// Over the user's limit the owner keeps it: the user's own chgrp of a
	// file into a group over its limit is refused.
	quota_record lim = {};
	lim.qr_blk_hard = 8;
	ASSERT_EQ(quota_set(root, GRPQ, QGROUP, lim), 0);
	ufs_client member(k);
	ASSERT_EQ(member.c.call(CALL_setgroups, { arg::value_of(1), arg::in(&QGROUP, sizeof(QGROUP)) }).error, 0);
	ASSERT_EQ(member.c.call(CALL_setuid, { arg::value_of(QUSER) }).error, 0);
	EXPECT_EQ(member.c.call(CALL_chown, { ufs_client::path_arg(ROOT + "/rootfile"), arg::value_of(UINT32_MAX), arg::value_of(QGROUP) }).error,
	    SYS_EDQUOT);
	ustat st = {};
	ASSERT_EQ(root.lstat(ROOT + "/rootfile", &st), 0);
	EXPECT_EQ(st.st_gid, 0u) << "the refused chgrp left the group";
	ASSERT_EQ(quota_get(root, GRPQ, QGROUP, &q), 0);
	EXPECT_EQ(q.qr_blk_used, 0u);
	ASSERT_EQ(quota_get(root, USRQ, QUSER, &q), 0);
	EXPECT_EQ((int64_t)q.qr_blk_used, b);
	EXPECT_EQ(q.qr_ino_used, 1u);
	// Off: the records go; the unmount after it has nothing held open.
	EXPECT_EQ(quota_call(root, SYS_Q_QUOTAOFF, USRQ, 0, arg::value_of(0)), 0);
	EXPECT_EQ(quota_get(root, USRQ, QUSER, &q), SYS_EINVAL);
	EXPECT_EQ(quota_call(root, SYS_Q_SYNC, GRPQ, 0, arg::value_of(0)), 0);
	EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
}
