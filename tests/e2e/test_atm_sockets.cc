// ATM sockets on build/kernel: a daemon opens the atm family's raw socket
// and writes requests for the circuit of a unit that build/tools/rtsock
// configured on an ATM port; each is checked (length, type, port, unit,
// circuit, payload) before it acts, and a frame for a port without an
// output routine is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/net/media/atm_sock.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/rtsock_tool_test.h"
#include "tools/libsyscall/libsyscall.h"

namespace {

using libsyscall::arg;
using namespace sysabi;

class AtmSocketsE2E : public rtsock_tool_test {
protected:
	libsyscall::conn c;
	uint32_t s = 0;
	void SetUp() override
	{
		ASSERT_EQ(tool({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", "8" }).status, 0);
		ASSERT_EQ(tool({ "unit", "add", "demux0", "1", "flags", "0x10", "vpci", "5.32" }).status, 0);
		ASSERT_EQ(tool({ "device", "add", "demux1", "porttype", "107", "fpc", "255" }).status, 0);
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
		libsyscall::result r = c.call(CALL_socket, { arg::value_of(SYS_AF_ATM), arg::value_of(SYS_SOCK_RAW), arg::value_of(0) });
		ASSERT_EQ(r.error, 0);
		s = r.rv0;
	}
	void TearDown() override { c.call(CALL_close, { arg::value_of(s) }); }
	static struct atm_sock_req req(uint8_t type, uint32_t vpci = 5u << 16 | 32, const char *port = "demux0",
	    uint32_t unit = 1)
	{
		struct atm_sock_req r = {};
		r.total_len = sizeof(r);
		r.type = type;
		r.unit = unit;
		r.vpci = vpci;
		r.selector = 1;
		strncpy(r.name, port, sizeof(r.name));
		r.name_len = (uint16_t)strlen(port);
		return r;
	}
	int write(const struct atm_sock_req &r, size_t extra = 0, int payload = 0)
	{
		std::vector<uint8_t> b(sizeof(r) + extra + (size_t)payload, 0x5a);
		struct atm_sock_req h = r;
		h.total_len = (uint16_t)(h.total_len + payload);
		h.payload_len = (uint16_t)payload;
		memcpy(b.data(), &h, sizeof(h));
		return c.call(CALL_write, { arg::value_of(s), arg::in(b.data(), (uint32_t)b.size()), arg::value_of((uint32_t)b.size()) })
		    .error;
	}
};

TEST_F(AtmSocketsE2E, RequestsAreCheckedBeforeTheyAct)
{
	struct {
		const char *what;
		struct atm_sock_req r;
		size_t extra;
		int payload;
		int error;
	} rows[] = {
		{ "check", req(ATM_SOCK_REQ_CHECK), 0, 0, 0 },
		{ "length one byte off", req(ATM_SOCK_REQ_CHECK), 1, 0, SYS_EINVAL },
		{ "unknown type", req(3), 0, 0, SYS_EINVAL },
		{ "unknown port", req(ATM_SOCK_REQ_CHECK, 5u << 16 | 32, "demux7"), 0, 0, SYS_ENOENT },
		{ "port of another encapsulation", req(ATM_SOCK_REQ_CHECK, 5u << 16 | 32, "demux1"), 0, 0, SYS_ENODEV },
		{ "unknown unit", req(ATM_SOCK_REQ_CHECK, 5u << 16 | 32, "demux0", 2), 0, 0, SYS_ENETUNREACH },
		{ "another circuit", req(ATM_SOCK_REQ_CHECK, 5u << 16 | 33), 0, 0, SYS_ENETUNREACH },
		{ "driver request the board's driver does not take", req(ATM_SOCK_REQ_DRIVER), 0, 0, SYS_EOPNOTSUPP },
		// the board's demux ports have no output routine
		{ "a frame", req(ATM_SOCK_REQ_SEND), 0, 48, SYS_ENXIO },
	};
	for (const auto &row : rows)
		EXPECT_EQ(write(row.r, row.extra, row.payload), row.error) << row.what;
	// shorter than the header
	uint8_t shorter[43] = {};
	EXPECT_EQ(c.call(CALL_write, { arg::value_of(s), arg::in(shorter, sizeof(shorter)), arg::value_of(43u) }).error,
	    SYS_ENOBUFS);
	// nothing to read: the port carries no cells
	uint8_t buf[64];
	libsyscall::result r = c.call(CALL_recvfrom, { arg::value_of(s), arg::out(buf, sizeof(buf)), arg::value_of(64u),
	    arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0) });
	EXPECT_EQ(r.error, SYS_EAGAIN);
	// the unit gone, its circuit is too
	ASSERT_EQ(tool({ "unit", "delete", "demux0", "1" }).status, 0);
	EXPECT_EQ(write(req(ATM_SOCK_REQ_CHECK)), SYS_ENETUNREACH);
}

} // namespace
