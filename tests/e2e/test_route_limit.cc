// The route limit of a kernel booted with its defaults: daemon route adds
// through a routing socket are taken until the live routes pass
// net.rt_pfe_veto_max_routes (sized at start-up from the kernel map), and
// the next add is refused with ENOMEM as "Routes maxed out", not because
// the kernel map filled first: a route must cost less of the map than the
// limit allows for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/tnp_pair.h"
#include "tools/rtsock/rtsock_msg.h"

using libsyscall::arg;

namespace route_limit_e2e {

using namespace sysabi;

constexpr uint32_t READ_MAX = 64 * 1024;

// 10.x.y.0/24, then 11.x.y.0/24 and on.
std::string prefix_of(uint32_t i)
{
	return std::to_string(10 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
	    ".0/24";
}

unsigned long kernel_ulong(libsyscall::conn &c, const char *name)
{
	uint64_t v = 0;
	uint32_t len = sizeof(v);
	if (tnpe2e::sysctl_io(c, name, &v, &len, nullptr, 0) != 0)
		return 0;
	return len == 4 ? (uint32_t)v : v;
}

// Board memory in MB ("" for the board's own) and nothing else changed.
class RouteLimit : public ::testing::TestWithParam<const char *> {};

TEST_P(RouteLimit, DefaultKernelTakesRoutesUpToItsLimitAndRefusesTheNextWithEnomem)
{
	std::vector<std::string> more;
	if (*GetParam() != '\0')
		more = {"--memory", GetParam()};
	fesime2e::wired_kernel w{"", KERNEL_BIN, true, more};
	ASSERT_EQ(w.up(), "");
	for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
		 {"device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up"},
		 {"unit", "add", "ge-0/0/0", "0"}, {"family", "add", "ge-0/0/0", "0", "inet"},
		 {"address", "add", "ge-0/0/0", "0", "inet", "192.0.2.1/24"}}) {
		std::string out;
		ASSERT_EQ(fesime2e::run_tool(std::string(BUILD_DIR) + "/tools/rtsock", w.k.sock, cmd,
			      w.wires.path + "/setup.out", &out),
		    0)
		    << cmd[0] << " " << cmd[1] << ": " << out;
	}
	const unsigned long max = kernel_ulong(w.c, "net.rt_pfe_veto_max_routes");
	const unsigned long kmem = kernel_ulong(w.c, "vm.kmem_size");
	ASSERT_GT(max, 0ul);
	// The limit is the map less an eighth over the cost of a route.
	EXPECT_EQ(max, (kmem - kmem / 8) / 256);

	uint32_t fd = w.c.call(CALL_socket, {arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET),
		arg::value_of(0)}).rv0;
	rts_arena a;
	std::vector<uint8_t> msg, reply(READ_MAX);
	int refused = 0;
	uint32_t added = 0;
	auto read_one = [&] {
		return w.c.call(CALL_recvfrom, {arg::value_of(fd), arg::out(reply.data(), READ_MAX),
			arg::value_of(READ_MAX), arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)})
		           .error == 0;
	};
	// The live routes include the kernel's own, so fewer adds than the
	// limit reach it; twice the limit is a bound that is never reached.
	// An add is answered by one message: it is read after each add, and
	// whatever else came is read to the end every few adds (a read that
	// finds nothing was a third of the run's calls).
	for (uint32_t i = 0; i < 2 * max && refused == 0; i++) {
		rts_request rq;
		std::string why;
		a.reset();
		ASSERT_TRUE(rts_parse_request({"route", "add", prefix_of(i), "gateway", "192.0.2.2"}, rq, why) &&
		    rts_build(rq, a, msg))
		    << why;
		refused = w.c.call(CALL_write, {arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()),
			arg::value_of((uint32_t)msg.size())}).error;
		if (refused == 0)
			added++;
		if (read_one() && (i % 16 == 15 || refused != 0))
			while (read_one())
				;
	}
	ASSERT_EQ(refused, SYS_ENOMEM) << added << " routes added";
	// The veto said why, with the count of live routes: one past the limit.
	std::string con;
	ASSERT_TRUE(wait_until(5000, [&] {
		return (con = w.k.console()).find("Max route supported on this platform") != std::string::npos;
	})) << con.substr(con.size() > 4000 ? con.size() - 4000 : 0);
	EXPECT_NE(con.find("rt_pfe_veto: Routes maxed out. Op 1 err 12"), std::string::npos);
	EXPECT_NE(con.find("IFSTATE_ROUTE = (" + std::to_string(max + 1) + ") Max route supported on this platform = (" +
		      std::to_string(max) + ")"),
	    std::string::npos)
	    << con.substr(con.size() > 4000 ? con.size() - 4000 : 0);
	EXPECT_EQ(con.find("Memory over consumed"), std::string::npos);
	EXPECT_LE(added, max + 1);
	EXPECT_GT(added + 100, max);
}

INSTANTIATE_TEST_SUITE_P(Boards, RouteLimit, ::testing::Values("64", ""),
    [](const ::testing::TestParamInfo<const char *> &i) {
	    return std::string(*i.param != '\0' ? std::string("Memory") + i.param + "MB" : "BoardMemory");
    });

} // namespace route_limit_e2e
