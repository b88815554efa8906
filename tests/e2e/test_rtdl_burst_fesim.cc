// A daemon's burst of route adds to four simulated forwarding engines on
// build/kernel, written back to back on one routing socket as a daemon
// writes them: every engine hears every route once, in the order written,
// and the last route of a burst reaches every engine at once, not at the
// engine proxies' idle time-out.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/tnp_pair.h"
#include "tools/rtsock/rtsock_cmd.h"
#include "tools/rtsock/rtsock_msg.h"

using libsyscall::arg;

namespace {

using namespace tnpe2e;
using namespace fesime2e;
using namespace sysabi;

constexpr int ENGINES = 4;

std::string prefix_of(uint32_t i)
{
	return "10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24";
}

struct RtdlBurst : ::testing::Test, wired_kernel {
	uint32_t fd = 0;
	RtdlBurst() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(gateway_up(), "");
		start_fesim({"--engines", std::to_string(ENGINES), "--index", "1", "--slot", "1", "--quiet"});
		ASSERT_TRUE(until_ms(15000, [&] { return fe.online() == (size_t)ENGINES; })) << fe.state() << slurp(fe.log);
		libsyscall::result r = c.call(CALL_socket,
		    {arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(0)});
		ASSERT_EQ(r.error, 0);
		fd = r.rv0;
	}
	// The add of this prefix through the gateway, as the tool builds it.
	void add(const std::string &prefix)
	{
		rts_request rq;
		rts_arena a;
		std::string why;
		std::vector<uint8_t> msg;
		ASSERT_TRUE(rts_parse_request({"route", "add", prefix, "gateway", "192.0.2.2"}, rq, why) &&
		    rts_build(rq, a, msg))
		    << why;
		ASSERT_EQ(c.call(CALL_write, {arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()),
					       arg::value_of((uint32_t)msg.size())})
			      .error,
		    0)
		    << prefix;
	}
	// What the socket holds for the writer, read and dropped.
	void drain()
	{
		std::vector<uint8_t> buf(8192);
		while (c.call(CALL_recvfrom, {arg::value_of(fd), arg::out(buf.data(), 8192), arg::value_of(8192),
					      arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)})
			   .error == 0) {
		}
	}
	// Engines whose last route is prefix.
	int engines_last(const std::string &prefix)
	{
		int n = 0;
		for (auto &m : fe.counts())
			n += m["last_route"] == prefix;
		return n;
	}
};

TEST_F(RtdlBurst, EveryEngineHearsTheBurstInOrderAndTheRouteAfterItAtOnce)
{
	constexpr uint32_t N = 600;
	for (uint32_t i = 0; i < N; i++) {
		ASSERT_NO_FATAL_FAILURE(add(prefix_of(i)));
		if (i % 64 == 63)
			drain();
	}
	drain();
	ASSERT_TRUE(until_ms(20000, [&] { return engines_last(prefix_of(N - 1)) == ENGINES; })) << fe.state();
	std::string st = fe.state();
	// The engines are numbered from the first's index, 1.
	for (int e = 1; e <= ENGINES; e++) {
		std::vector<std::string> adds = lines_with(engine_part(st, e), {"\"PREFIX ADD\"", " prefix=10."});
		ASSERT_EQ(adds.size(), N) << "engine " << e;
		for (uint32_t i = 0; i < N; i++)
			ASSERT_NE(adds[i].find(" prefix=" + prefix_of(i) + " "), std::string::npos)
			    << "engine " << e << ", add " << i << ": " << adds[i];
	}
	// The last of a short burst after a pause, with no request after it:
	// each engine has it well before a proxy's 15 s idle wait would have
	// woken it. Repeated, as the order the proxies run in differs.
	constexpr uint32_t SHORT = 20;
	for (uint32_t j = 0; j < 3; j++) {
		uint32_t first = N + SHORT * j;
		for (uint32_t i = first; i < first + SHORT; i++)
			ASSERT_NO_FATAL_FAILURE(add(prefix_of(i)));
		drain();
		std::string p = prefix_of(first + SHORT - 1);
		EXPECT_TRUE(until_ms(5000, [&] { return engines_last(p) == ENGINES; })) << p << "\n" << fe.state();
	}
}

} // namespace
