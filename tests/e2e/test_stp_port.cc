// Spanning-tree records of ports and the life of an index, on build/kernel
// through build/tools/rtsock: a port's own record reaches readers before
// the port, its index is item 181 of the device's messages, and it goes
// with the port; a deleted record's index is not handed out again while a
// reader of the ifstate stream has not taken the delete.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

using namespace rtsock_tool;

class StpPorts : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_BIN };
	tool_run tool(std::vector<std::string> args, int timeout_ms = 30000)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args, timeout_ms);
	}
	static long number_after(const std::string &text, const std::string &key)
	{
		size_t at = text.find(key);
		return at == std::string::npos ? -1 : strtol(text.c_str() + at + key.size(), nullptr, 10);
	}
	// The monitor's first line that begins with start.
	static std::string line_of(const std::string &text, const std::string &start)
	{
		for (size_t at = 0; at < text.size();) {
			size_t eol = text.find('\n', at);
			std::string l = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
			if (l.rfind(start, 0) == 0)
				return l;
			if (eol == std::string::npos)
				break;
			at = eol + 1;
		}
		return "";
	}
};

TEST_F(StpPorts, APortsRecordGoesBeforeItAndLeavesWithIt)
{
	background mon({ "--socket", k.sock, "monitor" });
	ASSERT_TRUE(mon.saw("add stp index 1 state discarding", 60000)) << slurp(mon.out);
	ASSERT_EQ(tool({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10" }).status,
	    0);
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/3", "lladdr", "00:00:5e:00:53:03" }).status, 0);

	// The records are the ports': port-wide, Discarding.
	tool_run s = tool({ "stp", "get", "ae0" });
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_NE(s.out.find("get stp ae0 instance 65535 index "), std::string::npos) << s.out;
	EXPECT_NE(s.out.find(" state discarding epoch 0 "), std::string::npos) << s.out;
	const long ae = number_after(s.out, " index ");
	s = tool({ "stp", "get", "ge-0/0/3" });
	ASSERT_EQ(s.status, 0) << s.err;
	const long ge = number_after(s.out, " index ");
	ASSERT_GT(ae, 1);
	ASSERT_GT(ge, 1);
	EXPECT_NE(ae, ge);

	// The bundle's reply carries its index (it has no information object
	// of its own to stand in its place).
	tool_run d = tool({ "device", "get", "ae0" });
	ASSERT_EQ(d.status, 0) << d.err;
	EXPECT_NE(d.out.find(" stp-index " + std::to_string(ae) + " "), std::string::npos) << d.out;
	// A daemon cannot take a port's name and instance.
	tool_run dup = tool({ "stp", "add", "ge-0/0/3" });
	EXPECT_EQ(dup.status, 1);
	EXPECT_EQ(dup.err, "rtsock: stp add: EINVAL (Invalid argument)\n");

	// Readers get each record before its port, and the port's message
	// names it.
	ASSERT_TRUE(mon.saw("add device ge-0/0/3 ", 60000)) << slurp(mon.out);
	std::string m = slurp(mon.out);
	for (auto [name, idx] : { std::pair<std::string, long>{ "ae0", ae }, { "ge-0/0/3", ge } }) {
		size_t rec = m.find("add stp index " + std::to_string(idx) + " state discarding");
		size_t dev = m.find("add device " + name + " ");
		ASSERT_NE(rec, std::string::npos) << m;
		ASSERT_NE(dev, std::string::npos) << m;
		EXPECT_LT(rec, dev) << name;
		std::string line = line_of(m.substr(dev), "add device " + name + " ");
		size_t at = line.find(" stp-index " + std::to_string(idx) + " ");
		EXPECT_NE(at, std::string::npos) << m;
		// once, though a port's information object names it too
		EXPECT_EQ(line.find(" stp-index ", at + 1), std::string::npos) << line;
	}

	// The port's delete takes its record.
	ASSERT_EQ(tool({ "device", "delete", "ge-0/0/3" }).status, 0);
	tool_run gone = tool({ "stp", "get", "ge-0/0/3" });
	EXPECT_EQ(gone.status, 1);
	EXPECT_EQ(gone.err, "rtsock: stp get: ENOENT (No such file or directory)\n");
	ASSERT_TRUE(mon.saw("delete stp index " + std::to_string(ge) + " ", 60000)) << slurp(mon.out);
	EXPECT_NE(slurp(mon.out).find("delete device ge-0/0/3 "), std::string::npos) << slurp(mon.out);
	EXPECT_EQ(tool({ "stp", "get", "ae0" }).status, 0);
}

// Every index taken and one deleted: the next add finds none free while
// the stopped monitor has not read the delete, and gets that index once it
// has.
TEST_F(StpPorts, AnIndexIsFreedOnlyOnceEveryReaderHasTheDelete)
{
	background mon({ "--socket", k.sock, "monitor" });
	tool_run a = tool({ "stp", "add-and-get", "held", "instance", "5" });
	ASSERT_EQ(a.status, 0) << a.err;
	const long held = number_after(a.out, " index ");
	ASSERT_GT(held, 1);
	// The monitor has the record, so it is owed the delete; stopped, it
	// takes nothing more once its socket is full.
	ASSERT_TRUE(mon.saw("add stp index " + std::to_string(held) + " ", 60000)) << slurp(mon.out);
	ASSERT_EQ(kill(mon.pid, SIGSTOP), 0);

	// Indexes run up to 8190; then the table is full.
	const std::string file = k.dir + "/fill";
	std::vector<std::vector<std::string>> adds;
	const long room = 8190 - held;
	for (long i = 0; i < room + 2; i++)
		adds.push_back({ "stp", "add", "f" + std::to_string(i), "instance", "1" });
	ASSERT_TRUE(write_batch(file, adds));
	tool_run fill = tool({ "--batch", file }, 600000);
	std::vector<batch_answer> ans = batch_answers(fill.out);
	ASSERT_EQ(ans.size(), adds.size()) << fill.err;
	long ok = 0;
	for (const batch_answer &b : ans)
		ok += b.status == 0;
	EXPECT_EQ(ok, room);
	EXPECT_EQ(ans.back().status, 1);
	EXPECT_NE(fill.err.find("rtsock: stp add: ENOMEM (Cannot allocate memory)\n"), std::string::npos);

	ASSERT_EQ(tool({ "stp", "delete", "index", std::to_string(held) }).status, 0);
	tool_run none = tool({ "stp", "add", "next", "instance", "1" });
	EXPECT_EQ(none.status, 1);
	EXPECT_EQ(none.err, "rtsock: stp add: ENOMEM (Cannot allocate memory)\n");

	ASSERT_EQ(kill(mon.pid, SIGCONT), 0);
	ASSERT_TRUE(mon.saw("delete stp index " + std::to_string(held) + " ", 600000)) << tail_of(slurp(mon.out), 5);
	tool_run again;
	// The index comes back when the reader's record of it is freed, which
	// follows the read.
	for (int i = 0; i < 600; i++) {
		again = tool({ "stp", "add-and-get", "next", "instance", "1" });
		if (again.status == 0)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	ASSERT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(number_after(again.out, " index "), held) << again.out;
	kill(mon.pid, SIGKILL);
}

} // namespace
