// The storage graph's control device on build/kernel through the
// system-call bridge: a request and its parameter table laid out in the
// call's segment as a program lays them out, and the answers the control
// device gives before and at the dispatch to a class.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "sys/sys/gctl.h"
#include "tests/e2e/bridge_device.h"
#include "tests/e2e/gctl_request.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

using namespace gctl_test;

// Fixture that opens geom.ctl before each test. The tests build a request, pass it through send()
// on that one open descriptor, and compare two separate results: the ioctl's error and the text
// left in the request's error buffer.
class GeomCtl : public BridgeDeviceTest {
protected:
	void SetUp() override { connect_and_open("geom.ctl"); }

	// The ioctl's error; the error text the kernel left in *text.
	int send(const request &rq, std::string *text)
	{
		// The qualified name is needed: inside the class, this member hides the namespace's
		// send().
		answer a = gctl_test::send(c, ctl, rq);
		*text = a.text;
		return a.error;
	}
};

TEST_F(GeomCtl, RequestsAreCheckedBeforeAnyClassSeesThem)
{
	// 63 letters and the NUL make 64, one byte more than the longest name the second test shows
	// being taken.
	param long_name = text(std::string(63, 'n'), "x");
	param unterminated_name = text("class", "MBR");
	unterminated_name.name_nul = false;
	param empty = text("verb", "");
	empty.len = 0;
	param raw_text = text("verb", "list");
	// Counts only the four letters of "list", so the NUL falls outside the stated length.
	raw_text.len = 4;
	request one_byte;
	one_byte.params = { text("class", "MBR") };
	one_byte.lerror = 1;
	request unwritable = one_byte;
	// A usable length again, so that the unmapped address alone is what gets this copy of one_byte
	// refused.
	unwritable.lerror = 64;
	unwritable.error = 0xdeadbe00;
	request old;
	old.version = 1;
	request unreadable_table;
	unreadable_table.params = { text("class", "MBR") };
	unreadable_table.table = 0xdeadbe00;
	request too_many;
	too_many.narg = SYS_GCTL_MAXARGS + 1;

	struct row {
		const char *what;
		request rq;
		int error;
		const char *text;
	};
	auto req = [](std::vector<param> p) {
		request r;
		r.params = std::move(p);
		return r;
	};
	// A row expects either an error text with the ioctl returning 0, or an errno with the text
	// left empty. In "wrong param name length 1: 64" the 1 is the parameter's index, counted from
	// 0, and the 64 its length.
	const row rows[] = {
		{ "no class", req({ text("verb", "list") }), 0, "Class not found" },
		{ "no parameters", req({}), 0, "Class not found" },
		{ "a class of no such name", req({ text("class", "NOSUCH") }), 0, "Class not found" },
		{ "a 64-byte name", req({ text("class", "MBR"), long_name }), 0, "wrong param name length 1: 64" },
		{ "a name without its NUL", req({ unterminated_name }), 0, "unterminated param name" },
		{ "a value of no length", req({ text("class", "MBR"), empty }), 0, "negative param length" },
		{ "text without its NUL", req({ text("class", "MBR"), raw_text }), 0, "unterminated param value" },
		{ "a 1-byte error buffer", one_byte, SYS_EINVAL, "" },
		{ "an error buffer not mapped", unwritable, SYS_EINVAL, "" },
		{ "another version", old, SYS_EINVAL, "" },
		{ "a table not mapped", unreadable_table, SYS_ENOMEM, "" },
		{ "more records than are taken", too_many, SYS_ENOMEM, "" },
	};
	for (const row &r : rows) {
		std::string got;
		EXPECT_EQ(send(r.rq, &got), r.error) << r.what;
		EXPECT_EQ(got, r.text) << r.what;
	}
}

TEST_F(GeomCtl, TheErrorTextIsCutToItsBufferAndA63ByteNameIsTaken)
{
	request rq;
	rq.params = { text("class", "NOSUCH") };
	// Six bytes hold the five letters of "Class" and the NUL.
	rq.lerror = 6;
	std::string got;
	EXPECT_EQ(send(rq, &got), 0);
	EXPECT_EQ(got, "Class") << "the text cut to the buffer, its NUL kept";
	// A name of 63 bytes with its NUL is still taken.
	param name63 = text(std::string(62, 'n'), "x");
	// The long name goes first, so reaching the class lookup's own error shows that it passed the
	// name check.
	rq.params = { name63, text("class", "NOSUCH") };
	rq.lerror = 256;
	EXPECT_EQ(send(rq, &got), 0);
	EXPECT_EQ(got, "Class not found");
}

TEST_F(GeomCtl, DebugBit0x80DumpsEachRequest)
{
	// 128 is bit 0x80; it must be set before the request is sent for the dump to appear.
	program_run r = run_program(BUILD_DIR "/tools/sysctl", { "--socket", k.sock, "kern.geom.debugflags=128" });
	ASSERT_EQ(r.status, 0) << r.err;
	request rq;
	param data;
	data.name = "data";
	data.value = std::string("\x01\xab", 2);
	// Only the access flags are set, so the dump shows this value as hex bytes rather than as
	// quoted text.
	data.flag = SYS_GCTL_PARAM_RD | SYS_GCTL_PARAM_WR;
	rq.params = { text("class", "NOSUCH"), data };
	std::string got;
	EXPECT_EQ(send(rq, &got), 0);
	EXPECT_EQ(got, "Class not found");
	std::string con;
	// Console output may arrive after the ioctl has returned, so poll for it. The checks below
	// search this same capture, which relies on the rest of the dump being there once the error
	// line is.
	EXPECT_TRUE(wait_until(20000, [&] {
		con = k.console();
		return con.find("error \"Class not found\"") != std::string::npos;
	}));
	EXPECT_NE(con.find("Dump of gctl request at "), std::string::npos) << tail_of(con, 20);
	// The brackets hold access and length: "NOSUCH" is six letters plus its NUL, hence R7, while
	// the two raw bytes give RW2.
	EXPECT_NE(con.find("  param:\t\"class\" [R7] = \"NOSUCH\"\n"), std::string::npos) << tail_of(con, 20);
	EXPECT_NE(con.find("  param:\t\"data\" [RW2] =  01 ab\n"), std::string::npos) << tail_of(con, 20);
	EXPECT_NE(con.find("gctl 0x"), std::string::npos) << tail_of(con, 20);
}

} // namespace
