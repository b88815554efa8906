// Device file-system rulesets on build/kernel, through the system-call
// bridge: a user program's ruleset commands on a directory of a device
// file system mounted on a UFS image, rules hiding, revealing and changing
// the owner, group and mode of that mount's nodes (and not another
// mount's), a ruleset in use shaping the nodes of a device made later,
// rule numbering, includes and their depth, the records' checks, and the
// superuser's monopoly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/abi/devfs_rule.h"
#include "sys/sys/abi/stat.h"
#include "sys/sys/mdioctl.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"
#include "tools/libsyscall/libsyscall.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

devfs_rule rule(uint32_t id, const char *pattern, int32_t actions)
{
	devfs_rule r = {};
	r.dr_magic = DEVFS_MAGIC;
	r.dr_id = id;
	if (pattern != nullptr) {
		r.dr_icond = DRC_PATHPTRN;
		strncpy(r.dr_pathptrn, pattern, sizeof(r.dr_pathptrn) - 1);
	}
	r.dr_iacts = actions;
	return r;
}

devfs_rule hide(uint32_t id, const char *pattern)
{
	devfs_rule r = rule(id, pattern, DRA_BACTS);
	r.dr_bacts = DRB_HIDE;
	return r;
}

devfs_rule unhide(uint32_t id, const char *pattern)
{
	devfs_rule r = rule(id, pattern, DRA_BACTS);
	r.dr_bacts = DRB_UNHIDE;
	return r;
}

devfs_rule chmod_rule(uint32_t id, const char *pattern, uint16_t mode)
{
	devfs_rule r = rule(id, pattern, DRA_MODE);
	r.dr_mode = mode;
	return r;
}

devfs_rule include(uint32_t id, uint16_t set)
{
	devfs_rule r = rule(id, nullptr, DRA_INCSET);
	r.dr_incset = set;
	return r;
}

struct rules_lab {
	temp_dir dir;
	std::string img;
	kernel_session k;
	ufs_client d;
	uint32_t mdctl = ~0u;
	std::map<std::string, uint32_t> fds;

	static std::string make_image(const std::string &path)
	{
		std::string src = path + "/tree";
		for (const char *sub : { "d", "d2" })
			stdfs::create_directories(src + "/" + sub);
		return makefs(path, src, 2, 8192, 1024);
	}
	rules_lab() : img(make_image(dir.path)), k(KERNEL_BIN, { "--md-image", img + ",shared" }), d(k)
	{
		// The control node is out of reach once the image covers "/".
		wait_until(20000, [&] { return d.open_flags("/dev/mdctl", SYS_O_RDWR, 0, &mdctl) == 0; });
		EXPECT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		for (const char *at : { "/d", "/d2" }) {
			EXPECT_EQ(d.nmount({ "fstype", "devfs", "fspath", at }, 0), 0);
			uint32_t fd;
			EXPECT_EQ(d.open(at, &fd), 0);
			fds[at] = fd;
		}
	}
	int io(const char *at, uint32_t cmd, void *arg, uint32_t len)
	{
		libsyscall::arg a = (cmd & 0x40000000) ? libsyscall::arg::inout(arg, len) : libsyscall::arg::in(arg, len);
		return d.c.call(CALL_ioctl, { arg::value_of(fds[at]), arg::value_of(cmd), a }).error;
	}
	int add(devfs_rule *r, const char *at = "/d") { return io(at, DEVFSIO_RADD, r, sizeof(*r)); }
	int add(devfs_rule r, const char *at = "/d") { return add(&r, at); }
	int apply(devfs_rule r, const char *at = "/d") { return io(at, DEVFSIO_RAPPLY, &r, sizeof(r)); }
	int del(uint32_t id, const char *at = "/d") { return io(at, DEVFSIO_RDEL, &id, 4); }
	int apply_id(uint32_t id, const char *at = "/d") { return io(at, DEVFSIO_RAPPLYID, &id, 4); }
	int use(uint16_t set, const char *at = "/d") { return io(at, DEVFSIO_SUSE, &set, 2); }
	int apply_set(uint16_t set, const char *at = "/d") { return io(at, DEVFSIO_SAPPLY, &set, 2); }
	int next_set(uint16_t *set, const char *at = "/d") { return io(at, DEVFSIO_SGETNEXT, set, 2); }
	int next_rule(devfs_rule *r, const char *at = "/d") { return io(at, DEVFSIO_RGETNEXT, r, sizeof(*r)); }
	// The rule numbers of a ruleset, in the order the kernel walks them.
	std::vector<uint16_t> numbers(uint16_t set)
	{
		std::vector<uint16_t> out;
		devfs_rule r = rule(mkrid(set, 0), nullptr, 0);
		while (next_rule(&r) == 0) {
			out.push_back(rid2rn(r.dr_id));
			r.dr_magic = DEVFS_MAGIC;
		}
		return out;
	}
	std::vector<uint16_t> sets(const char *at = "/d")
	{
		std::vector<uint16_t> out;
		uint16_t s = 0;
		while (next_set(&s, at) == 0)
			out.push_back(s);
		return out;
	}
	bool visible(const std::string &p)
	{
		ustat st;
		return d.lstat(p, &st) == 0;
	}
	bool listed(const std::string &dirp, const std::string &name)
	{
		std::map<std::string, uint32_t> m;
		EXPECT_EQ(d.list(dirp, &m), 0);
		return m.count(name) != 0;
	}
	ustat st(const std::string &p)
	{
		ustat s = {};
		EXPECT_EQ(d.lstat(p, &s), 0) << p;
		return s;
	}
};

} // namespace

// Rules hide, reveal and set the owner, group and mode of one mount's
// nodes, applied one at a time, by id or as a whole ruleset; the other
// mount of the same devices keeps its own view. Hide and unhide in one
// rule leave the node visible.
TEST(DevfsRules, RulesShapeOneMountsNodes)
{
	rules_lab l;
	ASSERT_TRUE(l.visible("/d/klog"));
	ASSERT_EQ(l.apply(hide(0, "klog")), 0);
	EXPECT_FALSE(l.visible("/d/klog"));
	EXPECT_FALSE(l.listed("/d", "klog"));
	EXPECT_TRUE(l.visible("/d2/klog"));
	EXPECT_TRUE(l.listed("/d2", "klog"));
	ASSERT_EQ(l.apply(unhide(0, "kl?g")), 0);
	EXPECT_TRUE(l.visible("/d/klog"));
	devfs_rule both = hide(0, "klog");
	both.dr_bacts = DRB_HIDE | DRB_UNHIDE;
	ASSERT_EQ(l.apply(both), 0);
	EXPECT_TRUE(l.visible("/d/klog"));

	ustat before = l.st("/d/console");
	devfs_rule owner = chmod_rule(0, "cons*", 0640);
	owner.dr_iacts |= DRA_UID | DRA_GID;
	owner.dr_uid = 5;
	owner.dr_gid = 6;
	// Only the permission bits are the rule's: the type stays.
	owner.dr_mode = 0170640;
	ASSERT_EQ(l.apply(owner), 0);
	ustat after = l.st("/d/console");
	EXPECT_EQ(after.st_mode, (uint16_t)(S_IFCHR | 0640));
	EXPECT_EQ(after.st_uid, 5u);
	EXPECT_EQ(after.st_gid, 6u);
	ustat other = l.st("/d2/console");
	EXPECT_EQ(other.st_mode, before.st_mode);
	EXPECT_EQ(other.st_uid, before.st_uid);

	// Stored rules run by id and as a ruleset, in number order: the
	// later unhide wins over the earlier hide.
	ASSERT_EQ(l.add(hide(mkrid(7, 10), "klog")), 0);
	ASSERT_EQ(l.add(unhide(mkrid(7, 20), "klog")), 0);
	ASSERT_EQ(l.apply_id(mkrid(7, 10)), 0);
	EXPECT_FALSE(l.visible("/d/klog"));
	ASSERT_EQ(l.apply_set(7), 0);
	EXPECT_TRUE(l.visible("/d/klog"));
	ASSERT_EQ(l.del(mkrid(7, 20)), 0);
	ASSERT_EQ(l.apply_set(7), 0);
	EXPECT_FALSE(l.visible("/d/klog"));
	EXPECT_TRUE(l.visible("/d2/klog"));
	EXPECT_EQ(l.apply_set(8), SYS_ESRCH);
	EXPECT_EQ(l.apply_id(mkrid(7, 20)), SYS_ENOENT);
	EXPECT_EQ(l.del(mkrid(7, 20)), SYS_ENOENT);
}

// The ruleset a mount uses runs on each node as it is made: a unit
// attached later comes hidden on that mount (its directory too), with its
// mode set on the other; unused by the mount, it runs no more.
TEST(DevfsRules, TheMountsRulesetRunsOnNewNodes)
{
	rules_lab l;
	ASSERT_EQ(l.use(3), 0);
	ASSERT_EQ(l.add(hide(0, "md9*")), 0);
	ASSERT_EQ(l.use(4, "/d2"), 0);
	ASSERT_EQ(l.add(chmod_rule(0, "md9", 0604), "/d2"), 0);
	md_control_request m = {};
	m.md_type = MD_TYPE_MALLOC;
	m.md_unit = 9;
	m.md_mediasize = 1 << 20;
	ASSERT_EQ(l.d.c.call(CALL_ioctl, { arg::value_of(l.mdctl), arg::value_of(SYS_MD_IOC_ATTACH), arg::inout(&m, sizeof(m)) }).error, 0);
	ASSERT_TRUE(wait_until(20000, [&] { return l.visible("/d2/md9"); }));
	EXPECT_FALSE(l.visible("/d/md9"));
	EXPECT_FALSE(l.listed("/d", "md9"));
	EXPECT_EQ(l.st("/d2/md9").st_mode & 07777, 0604);
	// Revealed by a rule run once, the node stays; the ruleset does not
	// run again on nodes that exist.
	ASSERT_EQ(l.apply(unhide(0, "md9")), 0);
	EXPECT_TRUE(l.visible("/d/md9"));
	EXPECT_TRUE(l.visible("/d/klog"));
	// Both rulesets are held by their mounts and their rules.
	EXPECT_EQ(l.sets(), (std::vector<uint16_t>{ 3, 4 }));
	ASSERT_EQ(l.use(0, "/d2"), 0);
	EXPECT_EQ(l.sets(), (std::vector<uint16_t>{ 3, 4 }));
	ASSERT_EQ(l.del(mkrid(4, 100), "/d2"), 0);
	EXPECT_EQ(l.sets(), (std::vector<uint16_t>{ 3 }));
	md_control_request q = {};
	q.md_unit = 9;
	EXPECT_EQ(l.d.c.call(CALL_ioctl, { arg::value_of(l.mdctl), arg::value_of(SYS_MD_IOC_DETACH), arg::inout(&q, sizeof(q)) }).error, 0);
	// Unmounted, the mount lets go of its ruleset.
	ASSERT_EQ(l.del(mkrid(3, 100)), 0);
	EXPECT_EQ(l.sets(), (std::vector<uint16_t>{ 3 }));
	l.d.close(l.fds["/d"]);
	EXPECT_EQ(l.d.c.call(CALL_unmount, { ufs_client::path_arg("/d"), arg::value_of(0) }).error, 0) << tail_of(l.k.console(), 10);
	EXPECT_TRUE(l.sets("/d2").empty());
}

// Numbering: automatic numbers go by hundreds after the last rule, an
// explicit one takes its place, a taken one is EEXIST, and past 65535 the
// automatic number is ERANGE (and a ruleset made for it goes again). The
// record back carries the ruleset, and the number as sent.
TEST(DevfsRules, RuleNumbersAndRulesetsComeInOrder)
{
	rules_lab l;
	devfs_rule r = hide(0, "nothing");
	EXPECT_EQ(l.add(&r), SYS_EIO) << "no ruleset in use";
	ASSERT_EQ(l.use(12), 0);
	for (int i = 0; i < 3; i++) {
		r = hide(0, "nothing");
		ASSERT_EQ(l.add(&r), 0);
		EXPECT_EQ(r.dr_id, mkrid(12, 0));
	}
	ASSERT_EQ(l.add(hide(mkrid(12, 150), "nothing")), 0);
	EXPECT_EQ(l.numbers(12), (std::vector<uint16_t>{ 100, 150, 200, 300 }));
	EXPECT_EQ(l.add(hide(mkrid(0, 150), "nothing")), SYS_EEXIST);
	ASSERT_EQ(l.add(hide(mkrid(13, 65500), "nothing")), 0);
	EXPECT_EQ(l.add(hide(mkrid(13, 0), "nothing")), SYS_ERANGE);
	EXPECT_EQ(l.add(hide(mkrid(14, 0), "nothing")), 0);
	EXPECT_EQ(l.numbers(14), (std::vector<uint16_t>{ 100 }));
	EXPECT_EQ(l.sets(), (std::vector<uint16_t>{ 12, 13, 14 }));
	// The last rule of a ruleset nothing uses takes the ruleset with it.
	ASSERT_EQ(l.del(mkrid(13, 65500)), 0);
	EXPECT_EQ(l.sets(), (std::vector<uint16_t>{ 12, 14 }));
	uint16_t s = 12;
	ASSERT_EQ(l.next_set(&s), 0);
	EXPECT_EQ(s, 14);
	s = 14;
	EXPECT_EQ(l.next_set(&s), SYS_ENOENT);
	devfs_rule n = rule(mkrid(12, 300), nullptr, 0);
	EXPECT_EQ(l.next_rule(&n), SYS_ENOENT);
	n = rule(mkrid(99, 0), nullptr, 0);
	EXPECT_EQ(l.next_rule(&n), SYS_ENOENT);
}

// An include runs the included ruleset's rules once deep by default: a
// rule of that ruleset including a third runs nothing; with the depth
// raised it does. A missing ruleset cannot be included, and an included
// one stays while a rule includes it.
TEST(DevfsRules, IncludesFollowTheConfiguredDepth)
{
	rules_lab l;
	ASSERT_EQ(l.add(hide(mkrid(22, 0), "console")), 0);
	ASSERT_EQ(l.add(chmod_rule(mkrid(21, 0), "klog", 0640)), 0);
	ASSERT_EQ(l.add(include(mkrid(21, 0), 22)), 0);
	ASSERT_EQ(l.add(include(mkrid(20, 0), 21)), 0);
	EXPECT_EQ(l.add(include(mkrid(20, 0), 23)), SYS_ESRCH);
	EXPECT_EQ(l.apply(include(0, 23)), SYS_ESRCH);
	ASSERT_EQ(l.apply_set(20), 0);
	EXPECT_EQ(l.st("/d/klog").st_mode & 07777, 0640);
	EXPECT_TRUE(l.visible("/d/console"));
	ASSERT_EQ(bridge_sysctl_set(l.d.c, "vfs.devfs.rule_depth", 2), 0);
	ASSERT_EQ(l.apply_set(20), 0);
	EXPECT_FALSE(l.visible("/d/console"));
	// Included, ruleset 22 outlives its last rule.
	ASSERT_EQ(l.del(mkrid(22, 100)), 0);
	EXPECT_EQ(l.sets(), (std::vector<uint16_t>{ 20, 21, 22 }));
	ASSERT_EQ(l.del(mkrid(21, 200)), 0);
	EXPECT_EQ(l.sets(), (std::vector<uint16_t>{ 20, 21 }));
	// A ruleset including itself, however deep the setting, ends.
	ASSERT_EQ(l.add(include(mkrid(21, 0), 21)), 0);
	ASSERT_EQ(bridge_sysctl_set(l.d.c, "vfs.devfs.rule_depth", 1000000), 0);
	ASSERT_EQ(l.apply_set(20), 0);
	EXPECT_EQ(l.k.console().find("panic"), std::string::npos) << tail_of(l.k.console(), 10);
}

// Rulesets that include themselves and each other twice over would run
// their rules a number of times exponential in the depth; the walk is
// bounded, so applying them ends, what their own rules do is done, and a
// sound chain of includes still reaches its end at the raised depth.
TEST(DevfsRules, RulesetsIncludingEachOtherTwiceOverEnd)
{
	rules_lab l;
	ASSERT_EQ(l.add(chmod_rule(mkrid(30, 0), "klog", 0604)), 0);
	ASSERT_EQ(l.add(include(mkrid(30, 0), 30)), 0);
	ASSERT_EQ(l.add(include(mkrid(30, 0), 30)), 0);
	ASSERT_EQ(l.add(include(mkrid(31, 0), 30)), 0);
	ASSERT_EQ(l.add(include(mkrid(31, 0), 31)), 0);
	ASSERT_EQ(l.add(include(mkrid(30, 0), 31)), 0);
	ASSERT_EQ(l.add(hide(mkrid(45, 0), "console")), 0);
	for (uint16_t set = 44; set >= 40; set--)
		ASSERT_EQ(l.add(include(mkrid(set, 0), (uint16_t)(set + 1))), 0);
	ASSERT_EQ(bridge_sysctl_set(l.d.c, "vfs.devfs.rule_depth", 200), 0);
	ASSERT_EQ(l.apply_set(31), 0);
	EXPECT_EQ(l.st("/d/klog").st_mode & 07777, 0604);
	ASSERT_EQ(l.apply(include(0, 31)), 0);
	ASSERT_EQ(l.use(31), 0);
	ASSERT_EQ(l.apply_set(0), 0);
	EXPECT_TRUE(l.visible("/d/console"));
	ASSERT_EQ(l.apply_set(40), 0);
	EXPECT_FALSE(l.visible("/d/console"));
	EXPECT_EQ(l.k.console().find("panic"), std::string::npos) << tail_of(l.k.console(), 10);
}

// Records are checked: a wrong magic is refused by every command that
// takes one; a pattern without its NUL is read only to the record's end.
// Any other command on the directory is not the ruleset code's.
TEST(DevfsRules, RecordsAreChecked)
{
	rules_lab l;
	devfs_rule bad = hide(mkrid(5, 0), "klog");
	bad.dr_magic ^= 1;
	EXPECT_EQ(l.add(&bad), SYS_ERPCMISMATCH);
	EXPECT_EQ(l.apply(bad), SYS_ERPCMISMATCH);
	EXPECT_EQ(l.next_rule(&bad), SYS_ERPCMISMATCH);
	EXPECT_TRUE(l.sets().empty());
	devfs_rule full = hide(0, nullptr);
	full.dr_icond = DRC_PATHPTRN;
	memset(full.dr_pathptrn, '*', sizeof(full.dr_pathptrn));
	full.dr_iacts = DRA_MODE;
	full.dr_mode = 0600;
	ASSERT_EQ(l.apply(full), 0);
	EXPECT_EQ(l.st("/d/klog").st_mode & 07777, 0600);
	// Patterns that backtrack a great deal still end.
	devfs_rule slow = chmod_rule(0, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", 0644);
	ASSERT_EQ(l.apply(slow), 0);
	uint32_t v = 0;
	EXPECT_EQ(l.io("/d", 0x40044499, &v, 4), SYS_ENOTTY);
}

// Only the superuser uses the ruleset commands: each one is EPERM for
// another user and changes nothing.
TEST(DevfsRules, OnlyTheSuperuserUsesThem)
{
	rules_lab l;
	ASSERT_EQ(l.add(hide(mkrid(2, 0), "klog")), 0);
	ASSERT_EQ(l.d.c.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
	devfs_rule r = hide(mkrid(2, 0), "klog");
	uint32_t id = mkrid(2, 100);
	uint16_t set = 2;
	struct command {
		uint32_t cmd;
		void *arg;
		uint32_t len;
	};
	for (command c : std::vector<command>{ { DEVFSIO_RADD, &r, sizeof(r) }, { DEVFSIO_RDEL, &id, 4 },
		     { DEVFSIO_RAPPLY, &r, sizeof(r) }, { DEVFSIO_RAPPLYID, &id, 4 }, { DEVFSIO_RGETNEXT, &r, sizeof(r) },
		     { DEVFSIO_SUSE, &set, 2 }, { DEVFSIO_SAPPLY, &set, 2 }, { DEVFSIO_SGETNEXT, &set, 2 } }) {
		SCOPED_TRACE(c.cmd);
		EXPECT_EQ(l.io("/d", c.cmd, c.arg, c.len), SYS_EPERM);
	}
	EXPECT_TRUE(l.visible("/d/klog"));
}

// One device under two mounts: forcing one mount off takes its names away
// but leaves the device open under the other. A terminal line open in both
// stays open: what the master writes, the other mount's slave still reads.
TEST(DevfsMounts, AForcedUnmountLeavesTheLineOpenUnderTheOther)
{
	rules_lab l;
	uint32_t master, s1, s2;
	ASSERT_EQ(l.d.open_flags("/d2/ptyp0", SYS_O_RDWR | SYS_O_NONBLOCK, 0, &master), 0) << tail_of(l.k.console(), 10);
	ASSERT_EQ(l.d.open_flags("/d/ttyp0", SYS_O_RDWR | SYS_O_NONBLOCK, 0, &s1), 0) << tail_of(l.k.console(), 10);
	ASSERT_EQ(l.d.open_flags("/d2/ttyp0", SYS_O_RDWR | SYS_O_NONBLOCK, 0, &s2), 0) << tail_of(l.k.console(), 10);
	auto exchange = [&](uint32_t slave, const std::string &text) {
		libsyscall::result w = l.d.c.call(CALL_write, { arg::value_of(master), arg::in(text.data(), (uint32_t)text.size()),
								  arg::value_of((uint32_t)text.size()) });
		if (w.error != 0)
			return "write " + std::to_string(w.error);
		char buf[64] = {};
		libsyscall::result r;
		wait_until(5000, [&] {
			r = l.d.c.call(CALL_read, { arg::value_of(slave), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)) });
			return r.error != SYS_EAGAIN;
		});
		if (r.error != 0)
			return "read " + std::to_string(r.error);
		return std::string(buf, r.rv0);
	};
	ASSERT_EQ(exchange(s2, "before\n"), "before\n");
	constexpr uint32_t MF_FORCE = 0x80000;
	l.d.close(l.fds["/d"]);
	ASSERT_EQ(l.d.c.call(CALL_unmount, { ufs_client::path_arg("/d"), arg::value_of(MF_FORCE) }).error, 0)
	    << tail_of(l.k.console(), 10);
	EXPECT_FALSE(l.visible("/d/ttyp0"));
	char c;
	EXPECT_NE(l.d.c.call(CALL_read, { arg::value_of(s1), arg::out(&c, 1), arg::value_of(1) }).error, 0)
	    << "the forced-off name reads nothing";
	EXPECT_EQ(exchange(s2, "after\n"), "after\n") << tail_of(l.k.console(), 10);
	l.d.close(s1);
	EXPECT_EQ(exchange(s2, "closed\n"), "closed\n") << "the dead name's close is not the line's";
	l.d.close(s2);
	l.d.close(master);
}
