// TCP's module switches on build/kernel, read and written through the
// system-call bridge: their defaults, a value shown in milliseconds, and
// the control-block count following the sockets made and closed.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

using libsyscall::arg;
using namespace sysabi;

namespace tcp_sysctl_test {

TEST(TcpSysctl, SwitchesAndTheBlockCount)
{
	kernel_session k;
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	const struct {
		const char *name;
		int32_t value;
	} defaults[] = {
		{ "net.inet.tcp.minmssoverload", 0 }, { "net.inet.tcp.rttdflt", 3 },
		{ "net.inet.tcp.do_tcpdrain", 1 }, { "net.inet.tcp.source_quench", 1 },
		{ "net.inet.tcp.inflight.debug", 0 }, { "net.inet.tcp.inflight.rttthresh", 10 },
	};
	for (const auto &d : defaults) {
		int32_t v = -1;
		EXPECT_EQ(tnpe2e::get(c, d.name, v), 0) << d.name;
		EXPECT_EQ(v, d.value) << d.name;
	}
	// Written in milliseconds, read back the same.
	ASSERT_EQ(tnpe2e::set_u32(c, "net.inet.tcp.inflight.rttthresh", 20), 0);
	int32_t v = 0;
	EXPECT_EQ(tnpe2e::get(c, "net.inet.tcp.inflight.rttthresh", v), 0);
	EXPECT_EQ(v, 20);
	uint32_t before = 0, during = 0, after = 0;
	ASSERT_EQ(tnpe2e::get(c, "net.inet.tcp.pcbcount", before), 0);
	int fds[3];
	for (int &fd : fds) {
		fd = inet_sockets::so_socket(c, SYS_SOCK_STREAM, 0);
		ASSERT_GE(fd, 0);
	}
	ASSERT_EQ(tnpe2e::get(c, "net.inet.tcp.pcbcount", during), 0);
	EXPECT_EQ(during, before + 3);
	for (int fd : fds)
		inet_sockets::so_close(c, fd);
	ASSERT_EQ(tnpe2e::get(c, "net.inet.tcp.pcbcount", after), 0);
	EXPECT_EQ(after, before);
	// Read-only.
	EXPECT_NE(tnpe2e::set_u32(c, "net.inet.tcp.pcbcount", 7), 0);
}

} // namespace tcp_sysctl_test
