// The kernel SA database through build/tools/rtsock on a running
// build/kernel: SAs added, read back, walked and deleted with the errors a
// key daemon relies on; each SA a record of the state stream; key bytes
// never shown to anyone; an index held until its delete is consumed.
#include <csignal>

#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace rtsock_tool;

class SadbRtsock : public rtsock_tool_test {};

const std::string AUTH_KEY = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";       // 160 bits
const std::string ENC_KEY = "a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8";  // 192 bits

std::vector<std::string> sa_add(const std::string &name, const std::vector<std::string> &more)
{
	std::vector<std::string> w = { "sa", "add", name, "dir", "out", "proto", "esp", "dst", "192.0.2.2", "auth",
		"hmac-sha1:" + AUTH_KEY, "enc", "3des-cbc:" + ENC_KEY };
	w.insert(w.end(), more.begin(), more.end());
	return w;
}

TEST_F(SadbRtsock, SasAreAddedReadWalkedAndDeleted)
{
	background mon({ "--socket", k.sock, "monitor" });
	const std::string n32(32, 'n'), n33(33, 'n');
	run_steps({
		{ sa_add("east", { "index", "7", "spi", "1000", "replay", "4" }), 0, "" },
		{ { "sa", "get", "east", "spi", "1000" }, 0,
		    "get sa name east index 7 spi 1000 dir out sa-type man mode tr proto esp replay 4 unit 0 "
		    "auth hmac-sha1/160 iv-len 8 enc 3des-cbc/192 dst 192.0.2.2 length 172" },
		{ { "sa", "get", "index", "7" }, 0, "get sa name east index 7 spi 1000 " },
		// A taken index; the same name and SPI again.
		{ sa_add("west", { "index", "7", "spi", "2000" }), 1, "File exists" },
		{ sa_add("east", { "spi", "1000" }), 1, "File exists" },
		// A second SPI of the name: a second child, any free index.
		{ sa_add("east", { "spi", "1001" }), 0, "" },
		{ sa_add(n32, { "spi", "5" }), 0, "" },
		{ sa_add(n33, { "spi", "5" }), 1, "Invalid argument" },
		{ { "sa", "add", "long", "dir", "out", "spi", "6", "enc", "3des-cbc:" + ENC_KEY + "d1" }, 1, "Invalid argument" },
		{ { "sa", "add", "zero", "dir", "out", "spi", "0" }, 1, "Invalid argument" },
		{ { "sa", "add", "tun", "dir", "out", "spi", "9", "mode", "tu" }, 1, "Invalid argument" },
		{ { "sa", "get-next", "index", "7" }, 0, "get-next sa name east index " },
		// IPv6 socket addresses keep all their 28 bytes.
		{ { "sa", "add", "six", "dir", "out", "spi", "66", "src", "2001:db8::1", "dst", "2001:db8::2" }, 0, "" },
		{ { "sa", "get", "six", "dir", "out", "spi", "66" }, 0, " src 2001:db8::1 dst 2001:db8::2 length " },
		// An inbound SA's IPv4 source is an 8-byte part.
		{ { "sa", "add", "six", "dir", "in", "spi", "67", "src", "192.0.2.9", "dst", "2001:db8::2" }, 0, "" },
		{ { "sa", "get", "six", "dir", "in", "spi", "67" }, 0, " src 192.0.2.9 dst 2001:db8::2 length " },
		{ { "sa", "delete", "east", "spi", "1000" }, 0, "" },
		{ { "sa", "get", "east", "spi", "1000" }, 1, "No such file or directory" },
		{ { "sa", "delete", "east", "spi", "1000" }, 1, "No such file or directory" },
	});
	// The stream: the add whole, the delete by index, direction, SPI (as the
	// SA keeps it, in network order) and name.
	EXPECT_TRUE(mon.saw("add sa name east index 7 spi 1000 dir out sa-type man mode tr proto esp", 60000))
	    << slurp(mon.out);
	EXPECT_TRUE(mon.saw("delete sa name east index 7 spi 3892510720 dir out length 100", 60000)) << slurp(mon.out);
	// No key byte anywhere: not in the stream's messages, nor in the log.
	tool_run j = tool({ "-j", "sa", "get", "east", "spi", "1001" });
	ASSERT_EQ(j.status, 0) << j.err;
	for (const std::string &where : { slurp(mon.out), j.out, k.console() }) {
		EXPECT_EQ(where.find("0b0b0b0b"), std::string::npos) << where;
		EXPECT_EQ(where.find("a1a2a3a4"), std::string::npos) << where;
	}
}

// One byte short of its header and parts: refused, and the reason logged.
// Each authentication algorithm's name installs the kernel's algorithm of
// that name: the reply's number is the kernel table's (-n prints it).
TEST_F(SadbRtsock, AlgorithmNamesAreTheKernelsNumbers)
{
	const struct {
		const char *name;
		int number, bits;
	} cases[] = { { "hmac-md5", 2, 128 }, { "hmac-sha1", 3, 160 }, { "hmac-sha256", 5, 256 },
		{ "hmac-sha384", 6, 384 }, { "hmac-sha512", 7, 512 }, { "hmac-ripemd160", 8, 160 },
		{ "aes-xcbc-mac", 9, 128 }, { "keyed-md5", 249, 128 }, { "keyed-sha1", 250, 160 } };
	uint32_t spi = 100;
	for (const auto &c : cases) {
		const std::string s = std::to_string(spi++);
		tool_run r = tool({ "sa", "add", "alg", "dir", "out", "spi", s, "proto", "ah", "dst", "192.0.2.2", "auth",
		    std::string(c.name) + ":" + std::string((size_t)c.bits / 4, 'c') });
		ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
		r = tool({ "-n", "sa", "get", "alg", "spi", s });
		EXPECT_NE(r.out.find(" auth " + std::to_string(c.number) + "/" + std::to_string(c.bits) + " "),
		    std::string::npos)
		    << c.name << ": " << r.out << r.err;
	}
}

TEST_F(SadbRtsock, AMessageShortOfItsPartsIsRefusedAndLogged)
{
	std::vector<uint8_t> m = dumped(sa_add("east", { "spi", "1000" }));
	ASSERT_GT(m.size(), 92u);
	m.pop_back();
	le32enc(&m[8], (uint32_t)m.size());
	tool_run r = raw(m);
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("Message too long"), std::string::npos) << r.err;
	EXPECT_TRUE(wait_until(10000, [&] {
		return k.console().find("SADB Msg len is not equal to the lengths of the fields combined") !=
		    std::string::npos;
	})) << tail_of(k.console(), 20);
	// A key part shorter than its own length says.
	m = dumped(sa_add("east", { "spi", "1000" }));
	le16enc(&m[74], (uint16_t)(le16dec(&m[74]) - 1));
	EXPECT_NE(raw(m).err.find("Message too long"), std::string::npos);
	EXPECT_EQ(tool({ "sa", "get", "east", "spi", "1000" }).status, 1);
}

// The counters of three units, one of them none: three counters back.
TEST_F(SadbRtsock, StatisticsAnswerACounterPerUnit)
{
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" }).status, 0);
	ASSERT_EQ(tool({ "unit", "add", "ge-0/0/0", "0" }).status, 0);
	const std::string ifl = word_after(tool({ "unit", "get", "ge-0/0/0", "0" }).out, "index");
	ASSERT_FALSE(ifl.empty());
	tool_run r = tool({ "sa", "stats", ifl + ",999999," + ifl });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("get sa-stats count 3 units " + ifl + ",999999," + ifl + " counters ", 0), 0u) << r.out;
	EXPECT_NE(r.out.find(",0,"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" length 68"), std::string::npos) << r.out;
}

// A reader that has not taken an SA's delete holds its index: an add at
// that index is refused until the reader catches up.
TEST_F(SadbRtsock, AnIndexIsHeldUntilItsDeleteIsConsumed)
{
	background mon({ "--socket", k.sock, "monitor" });
	ASSERT_EQ(tool(sa_add("held", { "index", "40", "spi", "40" })).status, 0);
	ASSERT_TRUE(mon.saw("add sa name held index 40", 60000)) << slurp(mon.out);
	kill(mon.pid, SIGSTOP);
	// Enough adds to fill the stopped reader's socket.
	std::vector<std::vector<std::string>> fill;
	for (int i = 0; i < 400; i++)
		fill.push_back(sa_add("f" + std::to_string(i), { "spi", std::to_string(100 + i) }));
	std::string path = dir + "/fill.txt";
	ASSERT_TRUE(write_batch(path, fill));
	ASSERT_EQ(tool({ "--batch", path }).status, 0);
	ASSERT_EQ(tool({ "sa", "delete", "held", "spi", "40" }).status, 0);
	tool_run again = tool(sa_add("next", { "index", "40", "spi", "41" }));
	EXPECT_EQ(again.status, 1);
	EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
	kill(mon.pid, SIGCONT);
	ASSERT_TRUE(mon.saw("delete sa name held index 40", 60000));
	EXPECT_TRUE(wait_until(30000, [&] { return tool(sa_add("next", { "index", "40", "spi", "41" })).status == 0; }));
}

} // namespace
