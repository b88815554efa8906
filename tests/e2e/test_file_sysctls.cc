// The open-file sysctls as a reader sees them on build/kernel: kern.file's
// size probe and whole 52-byte records (a buffer too small for the next
// record gets none of it), and kern.proc.filedesc of a live and of an
// absent process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

struct read_result {
	int error;
	uint32_t len;
};

// A read of the numbers oid into buf of size bytes (null: a size probe).
read_result read_oid(libsyscall::conn &c, const std::vector<uint8_t> &oid, uint8_t *buf, uint32_t size)
{
	uint8_t vlen[4];
	le32enc(vlen, size);
	libsyscall::result r = c.call(CALL___sysctl, {arg::in(oid.data(), (uint32_t)oid.size()),
		arg::value_of((uint32_t)oid.size() / 4u), buf != nullptr ? arg::inout(buf, size) : arg::value_of(0),
		arg::inout(vlen, 4), arg::value_of(0), arg::value_of(0)});
	return {r.error, le32dec(vlen)};
}

std::vector<uint8_t> oid_of(libsyscall::conn &c, const char *name)
{
	int error;
	std::vector<uint8_t> oid = bridge_sysctl_oid(c, name, &error);
	EXPECT_EQ(error, 0) << name;
	return oid;
}

struct file_kernel : kernel_session {
	file_kernel() : kernel_session(KERNEL_BIN) {}
	void connect(libsyscall::conn &c)
	{
		std::string err;
		ASSERT_TRUE(c.connect(sock, err)) << err;
	}
};

} // namespace

TEST(FileSysctls, FileTableGivesWholeRecordsOnly)
{
	file_kernel k;
	libsyscall::conn c;
	k.connect(c);
	for (int i = 0; i < 5; i++)
		ASSERT_EQ(c.call(CALL_socket, {arg::value_of(SYS_AF_INET), arg::value_of(SYS_SOCK_DGRAM), arg::value_of(0)}).error, 0);
	std::vector<uint8_t> oid = oid_of(c, "kern.file");
	ASSERT_EQ(oid.size(), 8u);
	EXPECT_EQ(le32dec(oid.data() + 4), (uint32_t)SYS_KERN_FILE);
	read_result probe = read_oid(c, oid, nullptr, 0);
	EXPECT_EQ(probe.error, 0);
	EXPECT_EQ(probe.len % SYS_XFILE_SIZE, 0u);
	EXPECT_GE(probe.len, (16u + 5u) * SYS_XFILE_SIZE);
	// The whole table: records of 52 bytes, the session's sockets among them.
	std::vector<uint8_t> all(probe.len);
	read_result r = read_oid(c, oid, all.data(), (uint32_t)all.size());
	ASSERT_EQ(r.error, 0);
	ASSERT_EQ(r.len % SYS_XFILE_SIZE, 0u);
	ASSERT_GE(r.len, 5u * SYS_XFILE_SIZE);
	uint32_t pid = c.call(CALL_getpid, {}).rv0, mine = 0;
	for (uint32_t at = 0; at < r.len; at += SYS_XFILE_SIZE) {
		EXPECT_EQ(le32dec(all.data() + at), (uint32_t)SYS_XFILE_SIZE);
		if (le32dec(all.data() + at + SYS_XFILE_PID_OFF) == pid && le16dec(all.data() + at + SYS_XFILE_TYPE_OFF) == 2)
			mine++;
	}
	EXPECT_EQ(mine, 5u);
	// Room for three records and a half: three whole records, and nothing
	// of the fourth.
	const uint32_t room = 3 * SYS_XFILE_SIZE + SYS_XFILE_SIZE / 2;
	std::vector<uint8_t> part(room, 0xee);
	r = read_oid(c, oid, part.data(), room);
	EXPECT_EQ(r.error, SYS_ENOMEM);
	EXPECT_EQ(r.len, 3u * SYS_XFILE_SIZE);
	for (uint32_t i = 3 * SYS_XFILE_SIZE; i < room; i++)
		ASSERT_EQ(part[i], 0xee) << "byte " << i << " of a partial record";
	EXPECT_EQ(memcmp(part.data(), all.data(), 3 * SYS_XFILE_SIZE), 0);
}

TEST(FileSysctls, ProcessDescriptors)
{
	file_kernel k;
	libsyscall::conn c;
	k.connect(c);
	std::vector<uint8_t> oid = oid_of(c, "kern.proc.filedesc");
	ASSERT_EQ(oid.size(), 12u);
	EXPECT_EQ(le32dec(oid.data() + 4), (uint32_t)SYS_KERN_PROC);
	EXPECT_EQ(le32dec(oid.data() + 8), (uint32_t)SYS_KERN_PROC_FILEDESC);
	// An absent process: ESRCH.
	std::vector<uint8_t> absent = oid;
	absent.resize(16);
	le32enc(absent.data() + 12, 99999);
	std::vector<uint8_t> buf(8 * SYS_KINFO_DESC_MAX);
	EXPECT_EQ(read_oid(c, absent, buf.data(), (uint32_t)buf.size()).error, SYS_ESRCH);
	// A session runs in a kernel process, which nobody may debug: the
	// debug check refuses it.
	std::vector<uint8_t> own = absent;
	le32enc(own.data() + 12, c.call(CALL_getpid, {}).rv0);
	EXPECT_EQ(read_oid(c, own, buf.data(), (uint32_t)buf.size()).error, SYS_EPERM);
	// init: whole records, each a multiple of 8 bytes and at least its head.
	std::vector<uint8_t> init = own;
	le32enc(init.data() + 12, 1);
	read_result r = read_oid(c, init, buf.data(), (uint32_t)buf.size());
	ASSERT_EQ(r.error, 0);
	for (uint32_t at = 0; at < r.len;) {
		uint32_t size = le32dec(buf.data() + at);
		ASSERT_GE(size, (uint32_t)SYS_KINFO_DESC_HEAD);
		ASSERT_EQ(size % 8, 0u);
		at += size;
	}
}
