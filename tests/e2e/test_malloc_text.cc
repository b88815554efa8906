// kern.malloc's text as the host tools, tests and benchmarks read it: every
// row whatever its widths or the blanks in its name, and on a booted kernel
// exactly the types the binary statistics say have allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/malloc_text.h"
#include "tests/e2e/tnp_pair.h"

namespace {

TEST(MallocText, RowsOfEveryWidth)
{
	struct {
		const char *line, *name;
		long inuse, kib, requests;
	} rows[] = {
		{ "     ktestmem     3     1K       -        4  120,4096", "ktestmem", 3, 1, 4 },
		{ "ktestwidetype 100021  1563K       -   100021  16", "ktestwidetype", 100021, 1563, 100021 },
		{ "       rtable 1000001 1000000K       - 123456789012  64,128", "rtable", 1000001, 1000000, 123456789012 },
		{ "     key mgmt     2     1K       -        9  64", "key mgmt", 2, 1, 9 },
		{ "a-very-long-type-name     7     2K       -        7  256", "a-very-long-type-name", 7, 2, 7 },
	};
	std::string text = "\n        Type  InUse MemUse HighUse Requests  Size(s)\n";
	for (const auto &r : rows)
		text += std::string(r.line) + "\n";
	std::map<std::string, malloc_row> m = malloc_rows(text);
	EXPECT_EQ(m.size(), sizeof(rows) / sizeof(rows[0]));
	for (const auto &r : rows) {
		SCOPED_TRACE(r.line);
		auto it = m.find(r.name);
		ASSERT_NE(it, m.end());
		EXPECT_EQ(it->second.inuse, r.inuse);
		EXPECT_EQ(it->second.kib, r.kib);
		EXPECT_EQ(it->second.requests, r.requests);
	}
}

// The names of the types that have allocated, from kern.malloc_stats:
// {version, processors, count, 0} and per type a 32-byte name and, per
// processor, eight 64-bit counters of which the third is the allocations.
std::set<std::string> allocated_types(libsyscall::conn &c)
{
	std::vector<uint8_t> buf(256 * 1024);
	uint32_t len = (uint32_t)buf.size();
	std::set<std::string> names;
	int e = tnpe2e::sysctl_io(c, "kern.malloc_stats", buf.data(), &len, nullptr, 0);
	EXPECT_EQ(e, 0);
	EXPECT_GE(len, 16u);
	if (e != 0 || len < 16)
		return names;
	uint32_t cpus = le32dec(&buf[4]), count = le32dec(&buf[8]);
	size_t rec = 32 + (size_t)cpus * 64, at = 16;
	for (uint32_t i = 0; i < count && at + rec <= len; i++, at += rec) {
		uint64_t allocs = 0;
		for (uint32_t cpu = 0; cpu < cpus; cpu++)
			allocs += le64dec(&buf[at + 32 + cpu * 64 + 16]);
		if (allocs != 0)
			names.insert(std::string((const char *)&buf[at], strnlen((const char *)&buf[at], 32)));
	}
	return names;
}

TEST(MallocTextBoard, EveryTypeThatAllocatedIsARow)
{
	kernel_session k{ KERNEL_BIN };
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	std::set<std::string> before = allocated_types(c);
	ASSERT_FALSE(before.empty());
	std::vector<char> buf(256 * 1024);
	uint32_t len = (uint32_t)buf.size();
	ASSERT_EQ(tnpe2e::sysctl_io(c, "kern.malloc", buf.data(), &len, nullptr, 0), 0);
	std::string text(buf.data(), strnlen(buf.data(), len));
	std::set<std::string> after = allocated_types(c);
	std::map<std::string, malloc_row> rows = malloc_rows(text);
	// Types allocate between the reads, never the other way round.
	for (const std::string &name : before)
		EXPECT_TRUE(rows.count(name)) << name << " has no row in\n" << text;
	for (const auto &kv : rows) {
		EXPECT_TRUE(after.count(kv.first)) << kv.first << " is no type that allocated";
		EXPECT_GT(kv.second.requests, 0) << kv.first;
	}
	// Every line past the header is a row.
	size_t lines = 0;
	for (size_t at = text.find('\n', 1); at != std::string::npos && at + 1 < text.size();
	     at = text.find('\n', at + 1))
		lines++;
	EXPECT_EQ(lines, rows.size()) << text;
}

} // namespace
