// TCP-level socket options of build/kernel's TCP sockets through the
// system-call bridge: what is set reads back, what is refused is refused
// with the error the option's rules give.
#include <gtest/gtest.h>

#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"

namespace tcp_sockets_test {

using namespace inet_sockets;

struct session {
	kernel_session k;
	libsyscall::conn c;
	session()
	{
		std::string err;
		c.connect(k.sock, err);
	}
};

TEST(TcpSockets, OptionsSetReadBackOrRefuse)
{
	session s;
	ASSERT_TRUE(s.c.connected()) << s.k.console();
	int fd = so_socket(s.c, SYS_SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	struct option_case {
		int name;
		int32_t set;
		int set_error;
		int32_t reads;   // what a get then gives (when set_error is 0)
	} cases[] = {
		{ SYS_TCP_NODELAY, 1, 0, 4 },
		{ SYS_TCP_NODELAY, 0, 0, 0 },
		{ SYS_TCP_NOPUSH, 7, 0, 0x1000 },
		{ SYS_TCP_MAXSEG, 1000, 0, 1000 },
		{ SYS_TCP_MAXSEG, 0, 0, 0 },
		{ SYS_TCP_MAXSEG, -1, SYS_EINVAL, 0 },
		{ SYS_TCP_KEEPIDLE, 5000, 0, 5000 },
		{ SYS_TCP_KEEPCNT, 0, SYS_EINVAL, 0 },
		{ SYS_TCP_KEEPCNT, 3, 0, 3 },
		{ SYS_TCP_STATE, SYS_TCPS_ESTABLISHED, SYS_ENOPROTOOPT, 0 },
		{ SYS_TCP_IFL_INDEX, 1, SYS_ENOPROTOOPT, 0 },
		{ SYS_TCP_INFO, 1, SYS_EINVAL, 0 },
		{ 0x7000, 1, SYS_ENOPROTOOPT, 0 },
	};
	for (const option_case &oc : cases) {
		EXPECT_EQ(so_setint(s.c, fd, SYS_IPPROTO_TCP, oc.name, oc.set), oc.set_error) << oc.name << " = " << oc.set;
		if (oc.set_error != 0)
			continue;
		int32_t v = -1;
		ASSERT_EQ(so_getint(s.c, fd, SYS_IPPROTO_TCP, oc.name, &v), 0) << oc.name;
		EXPECT_EQ(v, oc.reads) << oc.name;
	}
	int32_t state = -1;
	ASSERT_EQ(so_getint(s.c, fd, SYS_IPPROTO_TCP, SYS_TCP_STATE, &state), 0);
	EXPECT_EQ(state, SYS_TCPS_CLOSED);
	EXPECT_EQ(so_getint(s.c, fd, SYS_IPPROTO_TCP, SYS_TCP_RTB_MSS, &state), SYS_ENOPROTOOPT);
	so_close(s.c, fd);
}

} // namespace tcp_sockets_test
