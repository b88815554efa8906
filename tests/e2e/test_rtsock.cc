// The routing socket from a host program through the system-call bridge,
// on build/kernel-ktestdom (whose test handlers are described in
// tests/sys/netrtsock/rts_testmod.cc): family 17 sequenced-packet sockets
// take plain and encoded requests; bad requests get their errors in the
// order of the checks; a handler's negative result echoes the rewritten
// message; the input listener sees every write request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rts_bridge.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

// A plain request: the 24-byte header, the word at 20 for the test
// handler, and a payload up to len bytes; the length field says hdrlen
// (0: len).
std::vector<uint8_t> plain(uint8_t type, uint8_t op, uint32_t word20 = 0, uint32_t len = 24, uint32_t hdrlen = 0)
{
	std::vector<uint8_t> m(len, 0);
	le32enc(m.data(), 0x12345678);
	m[4] = 99;   // the version of type 17
	m[5] = type;
	m[6] = op;
	le32enc(m.data() + 8, hdrlen != 0 ? hdrlen : len);
	le32enc(m.data() + 16, 3);
	le32enc(m.data() + 20, word20);
	return m;
}

// An IDR envelope of member type envtype holding the common header alone:
// [0x5022][member length][member type][the header's 28-byte image].
std::vector<uint8_t> encoded(uint8_t type, uint8_t op, uint32_t envtype = 0)
{
	std::vector<uint8_t> m(40, 0);
	le32enc(m.data(), RTS_IDL_IDR_MAGIC);
	le32enc(m.data() + 4, 28);
	le32enc(m.data() + 8, envtype);
	uint8_t *h = m.data() + 12;
	h[4] = 98;
	h[5] = type;
	h[6] = op;
	le32enc(h + 8, 40);
	le32enc(h + 16, 3);
	return m;
}

class RtsockBridge : public RtsBridgeTest {
protected:
	int send(libsyscall::conn &on, uint32_t fd, const std::vector<uint8_t> &m)
	{
		libsyscall::result r = on.call(CALL_write, {arg::value_of(fd), arg::in(m.data(), (uint32_t)m.size()),
			arg::value_of((uint32_t)m.size())});
		if (r.error == 0) {
			EXPECT_EQ(r.rv0, m.size());
		}
		return r.error;
	}
};

TEST_F(RtsockBridge, BadRequestsGetTheirErrorsInOrder)
{
	uint32_t fd = route_socket(c);
	struct bad {
		const char *what;
		std::vector<uint8_t> msg;
		int error;
	} cases[] = {
		{"length field disagrees", plain(104, 0, 0, 28, 24), SYS_EINVAL},
		{"type 104", plain(104, 0), SYS_EOPNOTSUPP},
		{"type without a handler", plain(0, 1), SYS_EOPNOTSUPP},
		{"operation 0", plain(17, 0, 0, 3000), SYS_EOPNOTSUPP},
		{"operation 10", plain(17, 10, 0, 3000), SYS_EOPNOTSUPP},
		{"too long for the type", plain(17, 1, 0, 3000), SYS_EMSGSIZE},
		{"slot of a handler not built yet", plain(80, 1), SYS_EOPNOTSUPP},
		{"the handler's own error", plain(17, 1, SYS_EEXIST), SYS_EEXIST},
		{"encoded type 104", encoded(104, 1), SYS_EINVAL},
		{"encoded member of another type", encoded(5, 1, 0), SYS_EINVAL},
		{"encoded operation 0", encoded(0, 0), SYS_EINVAL},
		{"encoded type without a member", encoded(3, 1, 3), SYS_EINVAL},
		{"not a whole envelope", std::vector<uint8_t>{0x11, 0x50, 0, 0, 200, 0, 0, 0}, SYS_EINVAL},
	};
	for (const bad &b : cases)
		EXPECT_EQ(send(c, fd, b.msg), b.error) << b.what;
	// Nothing was echoed, and good requests still work.
	EXPECT_TRUE(receive(fd).empty());
	EXPECT_EQ(send(c, fd, plain(17, 1)), 0);
	EXPECT_EQ(send(c, fd, plain(17, 4)), 0);
}

TEST_F(RtsockBridge, UnprivilegedSocketsOnlyRead)
{
	libsyscall::conn user;
	std::string err;
	ASSERT_TRUE(user.connect(k.sock, err)) << err;
	ASSERT_EQ(user.call(CALL_setuid, {arg::value_of(1000)}).error, 0);
	uint32_t fd = route_socket(user);
	EXPECT_EQ(send(user, fd, plain(17, 1)), SYS_EPERM);
	EXPECT_EQ(send(user, fd, encoded(0, 1)), SYS_EPERM);
	EXPECT_EQ(send(user, fd, plain(17, 4)), 0);
	EXPECT_EQ(send(user, fd, plain(17, 5)), 0);
	// The order holds for this socket too: a bad length comes first.
	EXPECT_EQ(send(user, fd, plain(17, 1, 0, 28, 24)), SYS_EINVAL);
}

TEST_F(RtsockBridge, NegativeResultsEchoTheRewrittenMessage)
{
	uint32_t fd = route_socket(c);
	EXPECT_EQ(send(c, fd, plain(17, 1, 0xec40, 64)), 0);
	std::vector<uint8_t> r = receive(fd);
	ASSERT_EQ(r.size(), 64u);
	EXPECT_EQ(le32dec(r.data()), 0u);
	EXPECT_EQ(le32dec(r.data() + 20), 0x600du);
	EXPECT_EQ(r[5], 17);
	EXPECT_EQ(r[6], 1);
	EXPECT_TRUE(receive(fd).empty());

	// Encoded: the handler's two replies, encoded as IDR.
	EXPECT_EQ(send(c, fd, encoded(0, 1)), 0);
	for (int i = 0; i < 2; i++) {
		r = receive(fd);
		ASSERT_GE(r.size(), 40u) << i;
		EXPECT_EQ(le32dec(r.data()), 0x5022u);
		EXPECT_EQ(le32dec(r.data() + 8), 0u);
		EXPECT_EQ(r[12 + 5], 0);
		EXPECT_EQ(r[12 + 6], 4);
		EXPECT_EQ(le32dec(r.data() + 12), 0u);
	}
	EXPECT_TRUE(receive(fd).empty());
}

TEST_F(RtsockBridge, InputListenerSeesWriteRequests)
{
	uint32_t fd = route_socket(c);
	int32_t before = sysctl_int("debug.rtstest.inputs");
	EXPECT_EQ(send(c, fd, plain(17, 2)), 0);
	EXPECT_EQ(sysctl_int("debug.rtstest.inputs"), before + 1);
	EXPECT_EQ(sysctl_int("debug.rtstest.last"), 17 << 8 | 2);
	EXPECT_EQ(send(c, fd, plain(17, 3)), 0);
	EXPECT_EQ(sysctl_int("debug.rtstest.inputs"), before + 2);
	EXPECT_EQ(sysctl_int("debug.rtstest.last"), 17 << 8 | 3);
	// Reads and refused requests are not shown.
	EXPECT_EQ(send(c, fd, plain(17, 3, 0, 3000)), SYS_EMSGSIZE);
	EXPECT_EQ(send(c, fd, plain(17, 4)), 0);
	EXPECT_EQ(send(c, fd, plain(17, 0)), SYS_EOPNOTSUPP);
	EXPECT_EQ(sysctl_int("debug.rtstest.inputs"), before + 2);
	// Encoded requests are shown decoded.
	EXPECT_EQ(send(c, fd, encoded(0, 7)), 0);
	EXPECT_EQ(sysctl_int("debug.rtstest.inputs"), before + 3);
	EXPECT_EQ(sysctl_int("debug.rtstest.last"), 1 << 16 | 0 << 8 | 7);
}

// The board's own kernel has the family too, with every handler slot
// still empty.
TEST(RtsockKernel, FamilyIsRegistered)
{
	kernel_session k{KERNEL_BIN};
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	libsyscall::result r =
	    c.call(CALL_socket, {arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(0)});
	ASSERT_EQ(r.error, 0);
	uint32_t fd = r.rv0;
	uint8_t name[16] = {}, len[4] = {16, 0, 0, 0};
	r = c.call(CALL_getsockname, {arg::value_of(fd), arg::out(name, 16), arg::inout(len, 4)});
	ASSERT_EQ(r.error, 0);
	EXPECT_EQ(le32dec(len), 2u);
	EXPECT_EQ(name[0], 2);
	EXPECT_EQ(name[1], SYS_AF_ROUTE);
	// A write reaches the dispatcher: a type whose handler the board does
	// not have is refused as such.
	std::vector<uint8_t> m = plain(80, 1);
	EXPECT_EQ(c.call(CALL_write, {arg::value_of(fd), arg::in(m.data(), 24), arg::value_of(24)}).error,
	    SYS_EOPNOTSUPP);
	EXPECT_EQ(c.call(CALL_socket, {arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_DGRAM), arg::value_of(0)}).error,
	    SYS_EPROTONOSUPPORT);
}

} // namespace
