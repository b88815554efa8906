// The socket system calls from a host program through the system-call
// bridge, on a kernel built with the test protocol family
// (build/kernel-ktestdom): datagrams with socket/bind/sendto/recvfrom, a
// socketpair, message headers with sendmsg/recvmsg, and bad addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"
#include "sys/sys/endian.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

// The test domain's numbers.
constexpr uint32_t KT_FAMILY = 96, KT_DGRAM_PROTO = 1;
// A call's first segment starts the session's segment area.
constexpr uint32_t SEG0 = 0x10000000;

// A test-family address: length, family, 16-bit port low byte first.
std::vector<uint8_t> kt_addr(uint16_t port)
{
	std::vector<uint8_t> a(16, 0);
	a[0] = 16;
	a[1] = KT_FAMILY;
	a[2] = (uint8_t)port;
	a[3] = (uint8_t)(port >> 8);
	return a;
}

class SocketCallsBridge : public ::testing::Test {
protected:
	kernel_session k{KERNEL_KTESTDOM_BIN};
	libsyscall::conn c;
	void SetUp() override
	{
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
	}
	uint32_t dgram_socket()
	{
		libsyscall::result r =
		    c.call(CALL_socket, {arg::value_of(KT_FAMILY), arg::value_of(SYS_SOCK_DGRAM), arg::value_of(KT_DGRAM_PROTO)});
		EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
	int bind(uint32_t s, uint16_t port)
	{
		auto a = kt_addr(port);
		return c.call(CALL_bind, {arg::value_of(s), arg::in(a.data(), 16), arg::value_of(16)}).error;
	}
};

TEST_F(SocketCallsBridge, DatagramsBetweenTwoSockets)
{
	uint32_t r = dgram_socket(), s = dgram_socket();
	ASSERT_EQ(bind(r, 4100), 0);
	ASSERT_EQ(bind(s, 4101), 0);
	auto to = kt_addr(4100);
	libsyscall::result res = c.call(CALL_sendto, {arg::value_of(s), arg::in("datagram", 8), arg::value_of(8),
		arg::value_of(0), arg::in(to.data(), 16), arg::value_of(16)});
	ASSERT_EQ(res.error, 0);
	EXPECT_EQ(res.rv0, 8u);

	char buf[32] = {};
	uint8_t from[16] = {}, fromlen[4] = {16, 0, 0, 0};
	res = c.call(CALL_recvfrom, {arg::value_of(r), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)),
		arg::value_of(0), arg::out(from, 16), arg::inout(fromlen, 4)});
	ASSERT_EQ(res.error, 0);
	EXPECT_EQ(res.rv0, 8u);
	EXPECT_EQ(std::string(buf, 8), "datagram");
	EXPECT_EQ(le32dec(fromlen), 16u);
	EXPECT_EQ(from[1], KT_FAMILY);
	EXPECT_EQ(from[2] | from[3] << 8, 4101);

	uint8_t name[16] = {}, len[4] = {16, 0, 0, 0};
	res = c.call(CALL_getsockname, {arg::value_of(r), arg::out(name, 16), arg::inout(len, 4)});
	ASSERT_EQ(res.error, 0);
	EXPECT_EQ(name[2] | name[3] << 8, 4100);

	// Bad addresses and numbers.
	EXPECT_EQ(c.call(CALL_sendto, {arg::value_of(s), arg::value_of(0xdeadbeef), arg::value_of(8), arg::value_of(0),
			     arg::in(to.data(), 16), arg::value_of(16)})
		      .error,
	    SYS_EFAULT);
	EXPECT_EQ(c.call(CALL_bind, {arg::value_of(s), arg::value_of(0xdeadbeef), arg::value_of(16)}).error,
	    SYS_EFAULT);
	std::vector<uint8_t> big(256, 0);
	EXPECT_EQ(c.call(CALL_bind, {arg::value_of(s), arg::in(big.data(), 256), arg::value_of(256)}).error,
	    SYS_ENAMETOOLONG);
	EXPECT_EQ(c.call(CALL_sendto, {arg::value_of(1000), arg::in("x", 1), arg::value_of(1), arg::value_of(0),
			     arg::value_of(0), arg::value_of(0)})
		      .error,
	    SYS_EBADF);
	EXPECT_EQ(c.call(CALL_close, {arg::value_of(r)}).error, 0);
	EXPECT_EQ(c.call(CALL_bind, {arg::value_of(r), arg::in(to.data(), 16), arg::value_of(16)}).error, SYS_EBADF);
}

TEST_F(SocketCallsBridge, SocketpairAndMessageHeaders)
{
	uint8_t sv[8] = {};
	libsyscall::result res = c.call(CALL_socketpair,
	    {arg::value_of(KT_FAMILY), arg::value_of(SYS_SOCK_DGRAM), arg::value_of(0), arg::out(sv, 8)});
	ASSERT_EQ(res.error, 0);
	uint32_t a = le32dec(sv), b = le32dec(sv + 4);
	EXPECT_NE(a, b);
	EXPECT_EQ(c.call(CALL_socketpair, {arg::value_of(KT_FAMILY), arg::value_of(SYS_SOCK_DGRAM), arg::value_of(0),
			     arg::value_of(0xdeadbeef)})
		      .error,
	    SYS_EFAULT);

	// sendmsg: a 28-byte header pointing at two 8-byte iovecs, all in
	// one segment whose user address is known.
	uint8_t out[128] = {};
	le32enc(out + 0, 0);              // no name: the pair is connected
	le32enc(out + 8, SEG0 + 32);      // iovecs
	le32enc(out + 12, 2);
	le32enc(out + 32, SEG0 + 64);
	le32enc(out + 36, 3);
	le32enc(out + 40, SEG0 + 80);
	le32enc(out + 44, 4);
	memcpy(out + 64, "one", 3);
	memcpy(out + 80, "twos", 4);
	res = c.call(CALL_sendmsg, {arg::value_of(a), arg::in(out, sizeof(out)), arg::value_of(0)});
	ASSERT_EQ(res.error, 0);
	EXPECT_EQ(res.rv0, 7u);

	// recvmsg: a name buffer, one iovec; the header comes back.
	uint8_t in[128] = {};
	le32enc(in + 0, SEG0 + 64);       // name
	le32enc(in + 4, 16);
	le32enc(in + 8, SEG0 + 32);
	le32enc(in + 12, 1);
	le32enc(in + 32, SEG0 + 96);
	le32enc(in + 36, 32);
	res = c.call(CALL_recvmsg, {arg::value_of(b), arg::inout(in, sizeof(in)), arg::value_of(0)});
	ASSERT_EQ(res.error, 0);
	EXPECT_EQ(res.rv0, 7u);
	EXPECT_EQ(std::string((char *)in + 96, 7), "onetwos");
	EXPECT_EQ(le32dec(in + 4), 16u);            // name length
	EXPECT_EQ(le32dec(in + 8), SEG0 + 32);      // the caller's iovec pointer
	EXPECT_EQ(le32dec(in + 24), 0u);            // flags
	EXPECT_EQ(in[64 + 1], KT_FAMILY);

	// Faults and limits of the header.
	EXPECT_EQ(c.call(CALL_recvmsg, {arg::value_of(b), arg::value_of(0xdeadbeef), arg::value_of(0)}).error,
	    SYS_EFAULT);
	le32enc(out + 8, 0xdeadbeef);
	EXPECT_EQ(c.call(CALL_sendmsg, {arg::value_of(a), arg::in(out, sizeof(out)), arg::value_of(0)}).error,
	    SYS_EFAULT);
	le32enc(out + 8, SEG0 + 32);
	le32enc(out + 12, 1025);
	EXPECT_EQ(c.call(CALL_sendmsg, {arg::value_of(a), arg::in(out, sizeof(out)), arg::value_of(0)}).error,
	    SYS_EMSGSIZE);
	le32enc(out + 12, 1);
	le32enc(out + 16, SEG0 + 64);    // an 11-byte control block
	le32enc(out + 20, 11);
	EXPECT_EQ(c.call(CALL_sendmsg, {arg::value_of(a), arg::in(out, sizeof(out)), arg::value_of(0)}).error,
	    SYS_EINVAL);
}

} // namespace

namespace {

// build/tools/sysctl against the kernel's socket with one operand: its
// exit code, out and err.
int sysctl_tool(const std::string &sock, const std::string &operand, std::string &out, std::string &err)
{
	program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", {"--socket", sock, operand}, -1, 0, 60000);
	out = r.out;
	err = r.err;
	return r.status;
}

} // namespace

// A string node prints whole, its text after leading NUL bytes; -a reports a
// node it could not read on stderr and goes on with the rest.
TEST(SysctlTool, StringsWholeAndUnreadableNodesReported)
{
	kernel_session k{KERNEL_KTESTDOM_BIN};
	std::string out, err;
	ASSERT_EQ(sysctl_tool(k.sock, "debug.ktproto.text", out, err), 0) << err;
	EXPECT_EQ(out, "debug.ktproto.text: late text\n");
	ASSERT_EQ(sysctl_tool(k.sock, "-a", out, err), 0) << err;
	EXPECT_NE(out.find("\ndebug.ktproto.text: late text\n"), std::string::npos);
	EXPECT_EQ(out.find("debug.ktproto.unreadable"), std::string::npos);
	EXPECT_EQ(err, "sysctl: debug.ktproto.unreadable: Input/output error\n"
		       "sysctl: hw.re.slave_peer_next_ifs_vks_local: Operation not permitted\n");
	EXPECT_NE(("\n" + out).find("\nkern.ostype: TALVO\n"), std::string::npos);
}

// The bridge's idle time-out frees slots of clients that hold nothing, but
// a session that keeps a socket open (a daemon's) is state it must not
// throw away.
TEST_F(SocketCallsBridge, IdleTimeOutSparesSessionsWithOpenDescriptors)
{
	libsyscall::conn bare;
	std::string err, out;
	ASSERT_TRUE(bare.connect(k.sock, err)) << err;
	ASSERT_EQ(bare.call(CALL_getpid, {}).error, 0);
	uint32_t s = dgram_socket();
	ASSERT_EQ(sysctl_tool(k.sock, "debug.sysbridge.idle_timeout=1", out, err), 0) << err;
	std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	EXPECT_EQ(bare.call(CALL_getpid, {}).error, libsyscall::ETRANSPORT);
	EXPECT_EQ(bare.close_error(), SYS_ETIMEDOUT);
	// The session with the socket is still there, and so is its socket.
	EXPECT_EQ(bind(s, 4200), 0);
	// Without it, the same session times out like any other.
	ASSERT_EQ(c.call(CALL_close, {arg::value_of(s)}).error, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	EXPECT_EQ(c.call(CALL_getpid, {}).error, libsyscall::ETRANSPORT);
	EXPECT_EQ(c.close_error(), SYS_ETIMEDOUT);
}
