// The kernel SA database on the backup routing engine: each SA a daemon
// installs on the master reaches the backup under the same index, name,
// SPI and parts, goes with its delete, is made again from the master's
// after a new connection, and no key byte shows in either kernel's log or
// in a read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_sadb {

using namespace mirrore2e;

const std::string AUTH_KEY = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";       // 160 bits
const std::string ENC_KEY = "a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8";  // 192 bits

TEST_F(MirrorBoardPair, SasReachTheBackupUnderTheirIndexesAndGoWithTheirDeletes)
{
	struct sa_case {
		std::vector<std::string> add, get;
	};
	const sa_case cases[] = {
		{ { "sa", "add", "east", "index", "7", "dir", "out", "spi", "1000", "proto", "esp", "replay", "4", "dst",
		      "192.0.2.2", "auth", "hmac-sha1:" + AUTH_KEY, "enc", "3des-cbc:" + ENC_KEY },
		    { "sa", "get", "east", "dir", "out", "spi", "1000" } },
		{ { "sa", "add", "east", "index", "8", "dir", "in", "spi", "1001", "proto", "esp", "src", "192.0.2.2", "auth",
		      "hmac-sha1:" + AUTH_KEY, "enc", "3des-cbc:" + ENC_KEY },
		    { "sa", "get", "east", "dir", "in", "spi", "1001" } },
		{ { "sa", "add", "six", "dir", "out", "spi", "66", "proto", "ah", "src", "2001:db8::1", "dst", "2001:db8::2",
		      "auth", "hmac-md5:" + AUTH_KEY.substr(0, 32) },
		    { "sa", "get", "six", "dir", "out", "spi", "66" } },
	};
	for (const sa_case &c : cases) {
		program_run r = mirror_rtsock(p.n[0], c.add);
		ASSERT_EQ(r.status, 0) << r.err;
	}
	for (const sa_case &c : cases) {
		SCOPED_TRACE(c.get[2] + " " + c.get[6]);
		EXPECT_TRUE(wait_same(c.get)) << both(c.get) << messages(1);
		// The index the master gave, not one of the backup's choosing.
		EXPECT_EQ(field(read_object(p.n[1], c.get), "index"), field(read_object(p.n[0], c.get), "index"));
	}
	ASSERT_EQ(mirror_rtsock(p.n[0], { "sa", "delete", "east", "dir", "out", "spi", "1000" }).status, 0);
	EXPECT_TRUE(wait_until(30000, [&] { return absent_on_backup(cases[0].get); })) << both(cases[0].get);
	EXPECT_TRUE(same(cases[1].get));
	// The index is free on the backup once its delete is applied there:
	// the master's next SA at it follows.
	ASSERT_EQ(mirror_rtsock(p.n[0], { "sa", "add", "west", "index", "7", "dir", "out", "spi", "2000", "proto", "esp",
		"dst", "192.0.2.3", "auth", "hmac-sha1:" + AUTH_KEY, "enc", "3des-cbc:" + ENC_KEY }).status, 0);
	EXPECT_TRUE(wait_same({ "sa", "get", "index", "7" })) << both({ "sa", "get", "index", "7" });

	// A new connection: the backup's SAs are made again from the master's.
	ASSERT_EQ(mirror_rtsock(p.n[0], { "sa", "delete", "six", "dir", "out", "spi", "66" }).status, 0);
	const uint32_t resyncs = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	EXPECT_TRUE(wait_same(cases[1].get)) << both(cases[1].get);
	EXPECT_TRUE(wait_same({ "sa", "get", "index", "7" })) << both({ "sa", "get", "index", "7" });
	EXPECT_TRUE(wait_until(30000, [&] { return absent_on_backup(cases[2].get); })) << both(cases[2].get);
	EXPECT_TRUE(absent_on_backup(cases[0].get));
	EXPECT_EQ(refusals("15/41"), 0) << refused_lines();
	EXPECT_EQ(stats().malformed, 0u);

	// The keys went to the backup's database; no log line or read on
	// either kernel shows a byte of them.
	for (int i = 0; i < 2; i++) {
		const std::string text = read_text(p.n[i].console) + read_object(p.n[i], cases[1].get);
		EXPECT_EQ(text.find("0b0b0b0b"), std::string::npos) << i;
		EXPECT_EQ(text.find("a1a2a3a4"), std::string::npos) << i;
	}
}

} // namespace mirror_sadb
