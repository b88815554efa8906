// Linux's TCP runs that the kernel forwards: the TAP hands them over as
// large frames, and a frame not for the kernel's own address goes on cut
// into segments of the medium's size (a large one would not leave the
// outgoing port), the stream whole at the far end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/e2e/forward_lab.h"
#include "tests/e2e/inet_netns.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using netns_util::run_out;
using netns_util::sh;

constexpr size_t FORWARDED_STREAM = 8u << 20;

// Frames the two controllers dropped on the way out, and their bad frames
// in (hw.simeth.stats: per controller in, dropped in, bad in, out, dropped
// out).
struct forward_port_faults {
	uint64_t bad_in = 0, out_dropped = 0;
};

forward_port_faults forward_faults(libsyscall::conn &c)
{
	uint64_t v[2 * 5] = {};
	EXPECT_EQ(tnpe2e::get(c, "hw.simeth.stats", v), 0);
	forward_port_faults f;
	for (int i = 0; i < 2; i++) {
		f.bad_in += v[i * 5 + 2];
		f.out_dropped += v[i * 5 + 4];
	}
	return f;
}

void write_script(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

TEST(TcpForwardNetns, LinuxRunsThroughTheKernelAreCutToTheMedium)
{
	forward_lab::kernel_router lab("tfw");
	if (!lab.up()) {
		if (lab.why == "no network namespace here")
			GTEST_SKIP() << lab.why;
		FAIL() << lab.why;
	}
	ASSERT_FALSE(lab.router_mac().empty()) << slurp(lab.console);
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(lab.sock, err)) << err;
	char dir_tmpl[] = "/tmp/tcpfwdXXXXXX";
	ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
	std::string dir = dir_tmpl;
	write_script(dir + "/sink.py", "import socket\n"
	                             "s = socket.socket()\n"
	                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
	                             "s.bind(('198.51.100.2', 7030))\n"
	                             "s.listen(1)\n"
	                             "open('" + dir + "/ready', 'w').close()\n"
	                             "c, _ = s.accept()\n"
	                             "n = 0\n"
	                             "while True:\n"
	                             "    b = c.recv(1 << 16)\n"
	                             "    if not b:\n"
	                             "        break\n"
	                             "    n += len(b)\n"
	                             "open('" + dir + "/got', 'w').write(str(n))\n");
	write_script(dir + "/send.py", "import socket\n"
	                             "s = socket.create_connection(('198.51.100.2', 7030), timeout=60)\n"
	                             "b = b'k' * 65536\n"
	                             "for i in range(" + std::to_string(FORWARDED_STREAM / 65536) + "):\n"
	                             "    s.sendall(b)\n"
	                             "s.close()\n");
	sysabi::ipstat_t before_ip = {};
	ASSERT_EQ(tnpe2e::get(c, "net.inet.ip.stats", before_ip.c), 0);
	forward_port_faults before = forward_faults(c);
	ASSERT_EQ(sh(lab.in_b("timeout 120 python3 " + dir + "/sink.py >/dev/null 2>&1 &")), 0);
	ASSERT_TRUE(wait_until(20000, [&] { return access((dir + "/ready").c_str(), F_OK) == 0; }));
	EXPECT_EQ(sh(lab.in_a("timeout 120 python3 " + dir + "/send.py")), 0) << slurp(lab.console);
	EXPECT_TRUE(wait_until(60000, [&] { return access((dir + "/got").c_str(), F_OK) == 0; }));
	std::ifstream got(dir + "/got");
	size_t n = 0;
	got >> n;
	EXPECT_EQ(n, FORWARDED_STREAM);
	sysabi::ipstat_t after_ip = {};
	ASSERT_EQ(tnpe2e::get(c, "net.inet.ip.stats", after_ip.c), 0);
	forward_port_faults after = forward_faults(c);
	EXPECT_EQ(after.out_dropped, before.out_dropped) << "a frame too large for the outgoing port";
	EXPECT_EQ(after.bad_in, before.bad_in);
	// Forwarded as the medium's segments: at least one a full segment's data.
	EXPECT_GE(after_ip.c[sysabi::IPS_FORWARD] - before_ip.c[sysabi::IPS_FORWARD], (uint32_t)(FORWARDED_STREAM / 1460));
	sh("rm -rf " + dir);
}

} // namespace
