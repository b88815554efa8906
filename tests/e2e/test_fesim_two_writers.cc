// Two daemons writing routes as fast as the kernel answers, each on its own
// bridge connection and routing socket, to four simulated engines on
// build/kernel: the engine proxies look for work and go to sleep between
// the two writers' records, so a record queued between a proxy's look and
// its sleep is the one a wrong order loses. Every engine must hear every
// route once, each writer's in the order it wrote them, and all of a round
// at once when the writers stop (not at a proxy's 15 s idle wake); a third
// daemon's question to the engines is answered while both write.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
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
constexpr uint32_t ROUNDS = 10, PER_ROUND = 80, PER_WRITER = ROUNDS * PER_ROUND;

// Writer w's i-th prefix: 10.(16w + i/256).(i%256).0/24.
std::string prefix_of(int w, uint32_t i)
{
	return "10." + std::to_string(16 * w + ((i >> 8) & 15)) + "." + std::to_string(i & 255) + ".0/24";
}

// One daemon: its own connection to the bridge and its own routing socket.
struct writer {
	libsyscall::conn c;
	uint32_t fd = 0;
	std::string err;

	bool open(const std::string &sock)
	{
		if (!c.connect(sock, err))
			return false;
		libsyscall::result r =
		    c.call(CALL_socket, {arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(0)});
		fd = r.rv0;
		return r.error == 0 || (err = libsyscall::strerror(r.error)).empty();
	}
	void drain()
	{
		std::vector<uint8_t> buf(8192);
		while (c.call(CALL_recvfrom, {arg::value_of(fd), arg::out(buf.data(), 8192), arg::value_of(8192),
					      arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)})
			   .error == 0) {
		}
	}
	// Routes [from, to) of writer w back to back; err says what failed.
	void run(int w, uint32_t from, uint32_t to)
	{
		rts_request rq;
		std::string why;
		if (!rts_parse_request({"route", "add", prefix_of(w, 0), "gateway", "192.0.2.2"}, rq, why)) {
			err = why;
			return;
		}
		rts_arena a;
		std::vector<uint8_t> msg;
		for (uint32_t i = from; i < to && err.empty(); i++) {
			std::get<rts_route_req>(rq.obj).dest.bytes[1] = (uint8_t)(16 * w + ((i >> 8) & 15));
			std::get<rts_route_req>(rq.obj).dest.bytes[2] = (uint8_t)i;
			a.reset();
			if (!rts_build(rq, a, msg)) {
				err = "cannot build " + prefix_of(w, i);
				break;
			}
			int e = c.call(CALL_write, {arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()),
						   arg::value_of((uint32_t)msg.size())})
				    .error;
			if (e != 0)
				err = prefix_of(w, i) + ": " + libsyscall::strerror(e);
			if (i % 64 == 63)
				drain();
		}
		drain();
	}
};

struct two_writers : ::testing::Test, wired_kernel {
	two_writers() : wired_kernel("", KERNEL_BIN, true) {}
	void start(const std::vector<std::string> &extra)
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(gateway_up(), "");
		std::vector<std::string> a = {"--engines", std::to_string(ENGINES), "--index", "1", "--slot", "1", "--quiet"};
		a.insert(a.end(), extra.begin(), extra.end());
		start_fesim(a);
		ASSERT_TRUE(until_ms(15000, [&] { return fe.online() == (size_t)ENGINES; })) << fe.state() << slurp(fe.log);
	}
	std::vector<long> routes_held()
	{
		std::vector<long> v;
		for (auto &m : fe.counts())
			v.push_back(m.count("routes_held") ? std::stol(m["routes_held"]) : -1);
		return v;
	}
	writer w[2];
	std::vector<long> held;     // every engine's count before the first round
	void open_writers()
	{
		held = routes_held();
		ASSERT_EQ(held.size(), (size_t)ENGINES);
		for (writer &x : w)
			ASSERT_TRUE(x.open(k.sock)) << x.err;
	}
	// Round r of both writers at once; true once every engine holds what
	// both wrote up to its end.
	bool round(uint32_t r)
	{
		uint32_t from = r * PER_ROUND, to = from + PER_ROUND;
		std::thread t0([&] { w[0].run(0, from, to); }), t1([&] { w[1].run(1, from, to); });
		t0.join();
		t1.join();
		for (writer &x : w)
			if (!x.err.empty())
				return false;
		return until_ms(10000, [&] {
			std::vector<long> now = routes_held();
			int full = 0;
			for (size_t e = 0; e < now.size() && e < held.size(); e++)
				full += now[e] >= held[e] + (long)(2 * to);
			return full == ENGINES;
		});
	}
	// Every engine has each writer's routes of every round, in the
	// writer's order, the two interleaved.
	void check_orders()
	{
		std::string st = fe.state();
		for (int e = 1; e <= ENGINES; e++) {
			std::vector<std::string> adds = lines_with(engine_part(st, e), {"\"PREFIX ADD\"", " prefix=10."});
			ASSERT_EQ(adds.size(), 2 * PER_WRITER) << "engine " << e;
			uint32_t next[2] = {0, 0};
			for (const std::string &line : adds) {
				bool found = false;
				for (int x = 0; x < 2 && !found; x++)
					if (next[x] < PER_WRITER &&
					    line.find(" prefix=" + prefix_of(x, next[x]) + " ") != std::string::npos) {
						next[x]++;
						found = true;
					}
				ASSERT_TRUE(found) << "engine " << e << " out of order after " << next[0] << ", " << next[1]
						   << ": " << line;
			}
		}
	}
};

struct FesimTwoWriters : two_writers {
	void SetUp() override { start({"--no-ack", "--no-stats"}); }
};

// Engines that acknowledge what they are asked to and answer the
// class-of-service capability query.
struct FesimTwoWritersAsked : two_writers {
	void SetUp() override { start({"--cos-capability", "40,12,64,30"}); }
};

TEST_F(FesimTwoWriters, EveryEngineHearsBothWritersRoutesInEachWritersOrder)
{
	ASSERT_NO_FATAL_FAILURE(open_writers());
	// Rounds of both at once, then both idle: every engine has all of the
	// round while the proxies' idle wait has long to run. With no
	// acknowledgements or statistics from the engines to wake a proxy, a
	// record a proxy missed waits for that wait.
	for (uint32_t r = 0; r < ROUNDS; r++) {
		ASSERT_TRUE(round(r)) << "round " << r << ": " << w[0].err << w[1].err << "\n" << fe.state();
	}
	check_orders();
}

// The proxies' chunk of updates between looks at their input: a chunk of
// several goes back to the input and on while records are left, and one of
// none still delivers (it would have gone round for ever, nothing sent).
TEST_F(FesimTwoWriters, EveryChunkSizeDeliversEveryRouteInOrder)
{
	ASSERT_NO_FATAL_FAILURE(open_writers());
	const uint32_t chunks[] = {0, 4, 1, 64, 0, 2, 1, 16, 3, 1};
	static_assert(sizeof(chunks) / sizeof(chunks[0]) == ROUNDS);
	for (uint32_t r = 0; r < ROUNDS; r++) {
		ASSERT_EQ(tnpe2e::set_u32(c, "net.pfe.ifs_upd_chunk_sz", chunks[r]), 0);
		ASSERT_TRUE(round(r)) << "round " << r << ", chunk " << chunks[r] << ": " << w[0].err << w[1].err
					       << "\n" << fe.state();
	}
	check_orders();
}

// While both write as fast as the kernel answers, a third daemon asks the
// engines a question and waits for their answer, which the engines' proxies
// must carry while the writers keep the processor busy: it comes in every
// round, and the routes still reach every engine in each writer's order.
TEST_F(FesimTwoWritersAsked, AnAnswerTheEnginesOweComesWhileBothWrite)
{
	ASSERT_NO_FATAL_FAILURE(open_writers());
	for (uint32_t r = 0; r < ROUNDS; r++) {
		auto asked = std::make_shared<std::atomic<int>>(-1);
		auto out = std::make_shared<std::string>();
		// Its own copies: on a time-out it outlives the test.
		std::thread q([bin = std::string(BUILD_DIR) + "/tools/rtsock", sock = k.sock,
				      file = wires.path + "/ask" + std::to_string(r) + ".out", asked, out] {
			std::string o;
			int st = run_tool(bin, sock, {"cos", "info", "get", "kind", "0", "value", "0"}, file, &o);
			*out = o;
			asked->store(st);
		});
		bool held_all = round(r);
		bool answered = until_ms(20000, [&] { return asked->load() != -1; });
		if (!answered)
			q.detach();         // the kernel's stop ends the tool
		else
			q.join();
		ASSERT_TRUE(answered) << "round " << r << ": no answer\n" << fe.state();
		ASSERT_EQ(asked->load(), 0) << *out;
		EXPECT_NE(out->find("value 12"), std::string::npos) << *out;
		ASSERT_TRUE(held_all) << "round " << r << ": " << w[0].err << w[1].err << "\n" << fe.state();
	}
	check_orders();
}

} // namespace
