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
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

// A call's first segment starts the session's segment area.
constexpr uint32_t SEG0 = 0x10000000;
// [request 36][table at 64][names and values from 1024][error buffer at 3072]
constexpr uint32_t TABLE_OFF = 64, DATA_OFF = 1024, ERROR_OFF = 3072, SEG_LEN = 4096;

struct param {
	std::string name;       // the name's bytes; nlen is their count plus a NUL unless given
	std::string value;
	int flag = SYS_GCTL_PARAM_RD | SYS_GCTL_PARAM_ASCII;
	int32_t len = -1;       // -1: the value's bytes plus its NUL when it is text
	int32_t nlen = -1;
	bool name_nul = true;
};

struct request {
	std::vector<param> params;
	uint32_t version = SYS_GCTL_VERSION;
	uint32_t lerror = 256;
	uint32_t error = SEG0 + ERROR_OFF;
	uint32_t table = SEG0 + TABLE_OFF;
	int32_t narg = -1;      // -1: the table's length
};

class GeomCtl : public BridgeDeviceTest {
protected:
	void SetUp() override { connect_and_open("geom.ctl"); }

	// The ioctl's error; the error text the kernel left in *text.
	int send(const request &rq, std::string *text)
	{
		std::vector<uint8_t> seg(SEG_LEN, 0);
		gctl_ureq u = {};
		u.version = rq.version;
		u.narg = rq.narg >= 0 ? (uint32_t)rq.narg : (uint32_t)rq.params.size();
		u.arg = rq.table;
		u.lerror = rq.lerror;
		u.error = rq.error;
		memcpy(seg.data(), &u, sizeof(u));
		uint32_t at = DATA_OFF;
		for (size_t i = 0; i < rq.params.size(); i++) {
			const param &p = rq.params[i];
			gctl_uarg a = {};
			std::string name = p.name + (p.name_nul ? std::string(1, '\0') : std::string());
			a.nlen = p.nlen >= 0 ? (uint32_t)p.nlen : (uint32_t)name.size();
			a.name = SEG0 + at;
			memcpy(seg.data() + at, name.data(), name.size());
			at += (uint32_t)name.size() + 1;
			bool text = p.flag & SYS_GCTL_PARAM_ASCII;
			a.len = p.len >= 0 ? p.len : (int32_t)(p.value.size() + (text ? 1 : 0));
			a.value = SEG0 + at;
			a.flag = p.flag;
			memcpy(seg.data() + at, p.value.data(), p.value.size());
			at += (uint32_t)p.value.size() + 1;
			memcpy(seg.data() + TABLE_OFF + i * sizeof(a), &a, sizeof(a));
		}
		int error =
		    c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of(SYS_GEOM_CTL), arg::inout(seg.data(), SEG_LEN) })
			.error;
		*text = std::string((char *)seg.data() + ERROR_OFF, strnlen((char *)seg.data() + ERROR_OFF, 256));
		return error;
	}
};

param text(const std::string &name, const std::string &value)
{
	param p;
	p.name = name;
	p.value = value;
	return p;
}

TEST_F(GeomCtl, RequestsAreCheckedBeforeAnyClassSeesThem)
{
	param long_name = text(std::string(63, 'n'), "x");
	param unterminated_name = text("class", "MBR");
	unterminated_name.name_nul = false;
	param empty = text("verb", "");
	empty.len = 0;
	param raw_text = text("verb", "list");
	raw_text.len = 4;
	request one_byte;
	one_byte.params = { text("class", "MBR") };
	one_byte.lerror = 1;
	request unwritable = one_byte;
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
	rq.lerror = 6;
	std::string got;
	EXPECT_EQ(send(rq, &got), 0);
	EXPECT_EQ(got, "Class") << "the text cut to the buffer, its NUL kept";
	// A name of 63 bytes with its NUL is still taken.
	param name63 = text(std::string(62, 'n'), "x");
	rq.params = { name63, text("class", "NOSUCH") };
	rq.lerror = 256;
	EXPECT_EQ(send(rq, &got), 0);
	EXPECT_EQ(got, "Class not found");
}

} // namespace
