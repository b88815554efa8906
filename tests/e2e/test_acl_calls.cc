// The ACL calls on build/kernel over a UFS image: records of either layout
// are checked as they come from the caller, and a file system that keeps
// no ACLs answers EOPNOTSUPP for every file, link and descriptor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "sys/sys/abi/acl.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

// Builds a small image holding a file and a symlink, mounts it, and runs a table of calls, each
// row pairing one call with the error it must return. Two helpers issue most of the calls, one by
// path and one by descriptor. The rows tell the stages apart: a malformed record must give EINVAL
// even though the file system keeps no ACLs, while a well-formed one gets as far as EOPNOTSUPP. A
// missing name and an unopened descriptor have errors of their own.
TEST(AclCalls, RecordsAreCheckedAndUfsKeepsNoAcls)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/f", 10, 1);
	// The target is relative, so the link still leads to f once the image is mounted under ROOT.
	ASSERT_EQ(symlink("f", (src + "/l").c_str()), 0);
	std::string img = makefs(dir.path, src, 2, 8192, 1024);
	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
	ufs_client d(k);
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);

	acl good = {};
	good.max_entries = ACL_MAX_ENTRIES;
	good.entry_count = 3;
	good.entries[0] = { ACL_USER_OBJ, ACL_UNDEFINED_ID, 7, 0, 0 };
	good.entries[1] = { ACL_GROUP_OBJ, ACL_UNDEFINED_ID, 5, 0, 0 };
	good.entries[2] = { ACL_OTHER, ACL_UNDEFINED_ID, 4, 0, 0 };
	// Differs from good in max_entries alone, so an EINVAL for it can only come from that field.
	acl bad = good;
	bad.max_entries = 253;
	old_acl old = {};
	old.entry_count = 3;
	// One entry over the 32 that the old layout has room for; old, with 3, passes the same check.
	old_acl old_big = {};
	old_big.entry_count = 33;

	uint32_t fd = 0;
	ASSERT_EQ(d.open(ROOT + "/f", &fd), 0);
	// The record is copied because the argument is inout: what the kernel writes back lands in the
	// copy, and later rows can use good and bad unchanged.
	auto path_call = [&](uint32_t call, const std::string &p, int type, const void *rec, size_t len) {
		std::vector<uint8_t> b(rec != nullptr ? (const uint8_t *)rec : nullptr,
		    rec != nullptr ? (const uint8_t *)rec + len : nullptr);
		// A delete passes no record and length 0, which leaves the vector empty; growing it to 4
		// zero bytes gives inout a real buffer. Full records are longer and keep their size.
		b.resize(std::max<size_t>(len, 4));
		return d.c.call(call, { ufs_client::path_arg(p), arg::value_of((uint32_t)type), arg::inout(b.data(), (uint32_t)b.size()) })
		    .error;
	};
	// Needs a record, having no null case, so the descriptor deletes in the table make their call
	// directly.
	auto fd_call = [&](uint32_t call, int type, const void *rec, size_t len) {
		std::vector<uint8_t> b((const uint8_t *)rec, (const uint8_t *)rec + len);
		return d.c.call(call, { arg::value_of(fd), arg::value_of((uint32_t)type), arg::inout(b.data(), (uint32_t)b.size()) })
		    .error;
	};
	const std::string F = ROOT + "/f", L = ROOT + "/l", N = ROOT + "/none";
	struct {
		const char *what;
		// Runs only in the loop below; the lambdas capture by reference, so fd and the records
		// must still be valid then.
		std::function<int()> call;
		int want;
	} cases[] = {
		{ "get", [&] { return path_call(CALL___acl_get_file, F, ACL_TYPE_ACCESS, &good, sizeof(good)); }, SYS_EOPNOTSUPP },
		{ "set", [&] { return path_call(CALL___acl_set_file, F, ACL_TYPE_ACCESS, &good, sizeof(good)); }, SYS_EOPNOTSUPP },
		{ "set of a record not of 254", [&] { return path_call(CALL___acl_set_file, F, ACL_TYPE_ACCESS, &bad, sizeof(bad)); },
		    SYS_EINVAL },
		{ "check of a record not of 254",
		    [&] { return path_call(CALL___acl_aclcheck_file, F, ACL_TYPE_DEFAULT, &bad, sizeof(bad)); }, SYS_EINVAL },
		{ "old set", [&] { return path_call(CALL___acl_set_file, F, ACLTYPE_OLD_ACCESS, &old, sizeof(old)); },
		    SYS_EOPNOTSUPP },
		{ "old set of 33", [&] { return path_call(CALL___acl_set_file, F, ACLTYPE_OLD_ACCESS, &old_big, sizeof(old_big)); },
		    SYS_EINVAL },
		{ "delete", [&] { return path_call(CALL___acl_delete_file, F, ACL_TYPE_DEFAULT, nullptr, 0); }, SYS_EOPNOTSUPP },
		{ "link get", [&] { return path_call(CALL___acl_get_link, L, ACL_TYPE_ACCESS, &good, sizeof(good)); },
		    SYS_EOPNOTSUPP },
		{ "link set", [&] { return path_call(CALL___acl_set_link, L, ACL_TYPE_ACCESS, &bad, sizeof(bad)); }, SYS_EINVAL },
		{ "link delete", [&] { return path_call(CALL___acl_delete_link, L, ACL_TYPE_ACCESS, nullptr, 0); },
		    SYS_EOPNOTSUPP },
		{ "link check", [&] { return path_call(CALL___acl_aclcheck_link, L, ACL_TYPE_ACCESS, &good, sizeof(good)); },
		    SYS_EOPNOTSUPP },
		{ "a missing name", [&] { return path_call(CALL___acl_get_file, N, ACL_TYPE_ACCESS, &good, sizeof(good)); },
		    SYS_ENOENT },
		{ "fd get", [&] { return fd_call(CALL___acl_get_fd, ACL_TYPE_ACCESS, &good, sizeof(good)); }, SYS_EOPNOTSUPP },
		{ "fd set", [&] { return fd_call(CALL___acl_set_fd, ACL_TYPE_ACCESS, &bad, sizeof(bad)); }, SYS_EINVAL },
		{ "fd check", [&] { return fd_call(CALL___acl_aclcheck_fd, ACLTYPE_OLD_DEFAULT, &old, sizeof(old)); },
		    SYS_EOPNOTSUPP },
		{ "fd delete",
		    [&] { return d.c.call(CALL___acl_delete_fd, { arg::value_of(fd), arg::value_of(2u) }).error; },
		    SYS_EOPNOTSUPP },
		{ "a bad descriptor",
		    [&] { return d.c.call(CALL___acl_delete_fd, { arg::value_of(77u), arg::value_of(2u) }).error; }, SYS_EBADF },
	};
	// EXPECT lets the remaining rows run after a mismatch.
	for (auto &c : cases)
		EXPECT_EQ(c.call(), c.want) << c.what << tail_of(k.console(), 10);
	// Must follow the loop, since the descriptor rows use fd.
	d.close(fd);
}
