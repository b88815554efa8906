// Next-hop statistics from simulated forwarding engines: a daemon's
// next-hop statistics message (type 21) on build/kernel-ktestdom asks both
// Online fesim engines, which answer with counters derived from each next
// hop's index and their engine number (tools/fesim/fesim_peer.h), and the
// one reply the daemon gets holds the sums over both engines; with detail
// the per-next-hop counters come as opaque data. Silent engines give the
// time-out answer, and a clear reaches the engines with its flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "schema/info.h"
#include "schema/nhcomp.h"
#include "schema/rnhmember.h"
#include "schema/rnhmsg.h"
#include "schema/rtsmsg.h"
#include "sys/sys/endian.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"
#include "tests/host/codec/low_arena.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;
using libsyscall::arg;

// The counters a fesim engine reports for next hop i (engines 0 and 1).
uint64_t sum_a(uint64_t i) { return (i * 16 + 1) + (i * 16 + 2); }
// For index 600 the sums are 9601 + 9602 = 19203 and 1600 + 2600 = 4200. The two engines' terms
// differ, so a reply that counted one engine twice would miss these values.
uint64_t sum_b(uint64_t i) { return (i + 1000) + (i + 2000); }

// Tests call engines_online() first, because it opens the socket that send() and answer() use,
// then daemon_nh() for a next hop both engines hold, then request(), send() and answer().
// bulk_requests() afterwards shows what the engines were asked.
struct NhStatsFesim : ::testing::Test, wired_kernel {
	// Holds the request records, their list entries and the decoded replies, so the pointers that
	// request() and answer() return stay usable after those calls.
	low_arena arena;
	// A descriptor of the kernel under test, not of the host, as it comes from a bridged socket
	// call. It is -1 until engines_online() sets it.
	int fd = -1;

	// A fatal failure here makes googletest skip the test body, so no test runs against a kernel
	// that did not come up.
	void SetUp() override { ASSERT_EQ(up(), ""); }

	// The extra words go at the end of the simulator's command line; the time-out tests pass
	// --no-stats this way.
	void engines_online(std::vector<std::string> extra = {})
	{
		std::vector<std::string> a = {"--engines", "2", "--index", "0", "--slot", "0"};
		a.insert(a.end(), extra.begin(), extra.end());
		start_fesim(a);
		std::string s;
		// The count starts again at each poll, and the state text is kept outside the lambda so
		// that a failure can print the last one seen.
		ASSERT_TRUE(until_ms(15000, [&] {
			s = fe.state();
			size_t n = 0;
			for (size_t at = s.find("peer_state: Online"); at != std::string::npos;
			     at = s.find("peer_state: Online", at + 1))
				n++;
			return n == 2;
		})) << s << slurp(fe.log);
		// A SEQPACKET socket keeps record boundaries, so one write carries one message and one
		// read returns one.
		libsyscall::result r = c.call(sysabi::CALL_socket, {arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(0)});
		ASSERT_EQ(r.error, 0);
		fd = (int)r.rv0;
	}
	// A daemon's unicast next hop over the test unit, once both engines
	// hold it; its index.
	uint32_t daemon_nh(const std::string &gateway)
	{
		// The tool needs the interface number this kernel gave the test unit, so it is read from
		// the kernel and not fixed here.
		uint32_t ifl = 0, len = 4;
		EXPECT_EQ(sysctl_io(c, "debug.rtsnh.ifl", &ifl, &len, nullptr, 0), 0);
		EXPECT_EQ(run_tool(RTSOCK, k.sock,
			      {"nexthop", "add", "type", "unicast", "family", "inet", "ifl", std::to_string(ifl), "gateway",
				  gateway},
			      wires.path + "/tool.out"),
		    0);
		uint32_t index = 0;
		// The poll succeeds only when both engines list the gateway. The index kept is the one
		// read from the engine looked at last.
		until_ms(10000, [&] {
			std::string s = fe.state();
			for (int e = 0; e < 2; e++) {
				std::string part = engine_part(s, e);
				size_t at = part.find("gateway=" + gateway + "/32");
				if (at == std::string::npos)
					return false;
				// The index stands before the gateway on the same line, so the search starts at
				// that line's beginning. A hit beyond the gateway belongs to another line, and a
				// miss gives npos, which is larger than any position; both yield 0 and the poll
				// goes on. The 7 skips " index=".
				size_t bol = part.rfind('\n', at);
				size_t ix = part.find(" index=", bol == std::string::npos ? 0 : bol);
				index = ix < at ? (uint32_t)std::stoul(part.substr(ix + 7)) : 0;
			}
			return index != 0;
		});
		return index;
	}
	// Builds a request that is valid for a single next hop once the caller sets nh_index. Fields
	// not set here stay zero, which BadRequestsAreRefusedAndAskNoEngine relies on when it changes
	// one thing at a time.
	rnhs_msg_rec *request(uint8_t op, uint8_t type, uint8_t flags)
	{
		auto *m = (rnhs_msg_rec *)arena.alloc(sizeof(rnhs_msg_rec));
		memset(m, 0, sizeof(*m));
		m->hdr.version = 101;
		m->hdr.type = 21;
		m->hdr.op = op;
		// The reply carries the same number back, so a test can tie it to its request.
		m->hdr.seq = 7000 + op;
		m->hdr.msglen = m->hdr.recsize = 216;
		m->af = 2;
		m->nh_type = type;
		m->stat_flags = flags;
		// This value stands for a request without a list; list() replaces it with 3.
		m->nh_info.sel = 0xffffffff;
		return m;
	}
	// A list of unicast entries by index.
	void list(rnhs_msg_rec *m, const std::vector<uint32_t> &idx)
	{
		// With an empty idx the record still gets selector 3 but a count of 0, which is the "empty
		// unilist" case further down.
		auto *e = (rnhlist_info_rec *)arena.alloc(sizeof(rnhlist_info_rec) * idx.size());
		memset(e, 0, sizeof(rnhlist_info_rec) * idx.size());
		for (size_t i = 0; i < idx.size(); i++) {
			e[i].rnhi_len = 196;
			e[i].rnhi_nh_type = sysabi::RNH_UNICAST;
			e[i].rnhi_nh_index.index = idx[i];
		}
		// The same union arm serves every list here, for composite requests as well as unilists;
		// only nh_type tells them apart.
		m->nh_info.sel = 3;
		m->nh_info.u.rnh_info_unilist.members.ptr.set(e);
		m->nh_info.u.rnh_info_unilist.members.count = (uint32_t)idx.size();
		// The length field has 16 bits: 65 entries take 12740 bytes, and 334 entries are the most
		// that fit.
		m->nh_info_len = (uint16_t)(196 * idx.size());
	}
	// Returns the error of the write itself, 0 when the kernel took the request. A refusal is
	// therefore seen here at once and not as a reply message.
	int send(rnhs_msg_rec *m)
	{
		rts_msg_rec msg = {};
		msg.rts_msg_type = 21;
		msg.member.set(m);
		std::vector<uint8_t> buf(32768);
		uint32_t n = idr_encode_rts_msg_0(&msg, buf.data(), (uint32_t)buf.size());
		EXPECT_TRUE(n > 0 && n <= buf.size()) << "encoding";
		buf.resize(n);
		return write_record(fd, buf);
	}
	// The next statistics reply within ms, or null.
	rnhs_msg_rec *answer(int ms)
	{
		rnhs_msg_rec *got = nullptr;
		// Messages of other types are read and dropped while polling, and a read error counts as
		// "not yet". Null after the full wait is what tests use to show that no reply came.
		until_ms(ms, [&] {
			std::vector<uint8_t> b(8192);
			libsyscall::result r = read_nowait(fd, b);
			if (r.error != 0)
				return false;
			b.resize(r.rv0);
			rts_msg_rec msg = {};
			int32_t used = idr_decode_rts_msg_0(&msg, b.data(), (uint32_t)b.size(), low_arena::alloc_cb, &arena);
			if (used <= 0 || msg.rts_msg_type != 21) {
				// A record that does not decode as a type 21 message in the IDR form is tried
				// again in the TLV form, so the tests do not depend on which encoding the kernel
				// picks.
				rts_msg_map map = {};
				used = tlv_decode_rts_msg_0(&msg, &map, b.data(), (uint32_t)b.size(), low_arena::alloc_cb, &arena);
			}
			if (used > 0 && msg.rts_msg_type == 21)
				got = (rnhs_msg_rec *)msg.member.get();
			return got != nullptr;
		});
		return got;
	}
	// The opaque per-next-hop data of a reply.
	static std::vector<uint8_t> detail(const rnhs_msg_rec *m)
	{
		// The info items are an array of pointers. The first one with the opaque-data selector is
		// copied out, and a reply without any gives an empty vector.
		auto *list = m->hdr.info.ptr.get();
		for (uint32_t i = 0; list != nullptr && i < m->hdr.info.count; i++) {
			const rts_msg_info_rec *it = list[i].get();
			if (it != nullptr && it->sel == 0x4000004) {
				const auto &d = it->u.nh_comp_opaque_data_idl.data;
				return std::vector<uint8_t>(d.ptr.get(), d.ptr.get() + d.len);
			}
		}
		return {};
	}
	// The bulk-statistics requests an engine got: their bodies as hex.
	std::vector<std::string> bulk_requests(int e)
	{
		std::vector<std::string> v;
		std::string part = engine_part(fe.state(), e);
		for (size_t at = part.find("\"GET NH BULK STATS\""); at != std::string::npos;
		     at = part.find("\"GET NH BULK STATS\"", at + 1)) {
			// The hex field counts only if it is on the same line. On a last line without a
			// newline eol is npos, and substr then stops at the end of the text.
			size_t eol = part.find('\n', at), h = part.find(" hex=", at);
			if (h < eol)
				v.push_back(part.substr(h + 5, eol - h - 5));
		}
		return v;
	}
};

TEST_F(NhStatsFesim, OneNextHopIsSummedOverBothEngines)
{
	engines_online();
	uint32_t nh = daemon_nh("10.0.1.1");
	ASSERT_NE(nh, 0u) << fe.state();
	rnhs_msg_rec *m = request(sysabi::RTM_GET, sysabi::RNH_UNICAST, sysabi::RNHS_F_PFE);
	m->nh_index.index = nh;
	ASSERT_EQ(send(m), 0);
	rnhs_msg_rec *r = answer(10000);
	ASSERT_NE(r, nullptr) << fe.state();
	EXPECT_EQ(r->hdr.version, 101);
	EXPECT_EQ(r->hdr.op, sysabi::RTM_GET);
	EXPECT_EQ(r->hdr.seq, 7000u + sysabi::RTM_GET);
	EXPECT_EQ(r->nh_index.index, nh);
	EXPECT_EQ(r->nh_type, sysabi::RNH_UNICAST);
	EXPECT_EQ(r->af, 2);
	EXPECT_EQ((uint64_t)r->stats_a, sum_a(nh));
	EXPECT_EQ((uint64_t)r->stats_b, sum_b(nh));
	EXPECT_EQ(r->stat_errno, 0);
	EXPECT_TRUE(detail(r).empty());
	// Each engine was asked once, for the totals only.
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> q = bulk_requests(e);
		ASSERT_EQ(q.size(), 1u) << engine_part(fe.state(), e);
		// count 1, flags 0x1, fragment 1, the id, 0, the index
		EXPECT_EQ(q[0].substr(0, 16), "0001000100000001") << q[0];
		// Digits 16 to 23 hold the id and the zero, which are not compared; the index starts at
		// digit 24, byte 12 of the body.
		EXPECT_EQ(q[0].substr(24, 8), hex32(nh));
	}
	EXPECT_EQ(answer(300), nullptr);   // one answer only
}

TEST_F(NhStatsFesim, AListWithDetailHasEveryNextHopsCountersOnce)
{
	engines_online();
	std::vector<uint32_t> nhs;
	for (const char *gw : {"10.0.2.1", "10.0.2.2", "10.0.2.3"}) {
		nhs.push_back(daemon_nh(gw));
		ASSERT_NE(nhs.back(), 0u) << fe.state();
	}
	// Out of order and one twice: the answer has each once, by index.
	rnhs_msg_rec *m = request(sysabi::RTM_GET, sysabi::RNH_UNILIST, sysabi::RNHS_F_PFE | sysabi::RNHS_F_COMPOSITES);
	list(m, {nhs[2], nhs[0], nhs[1], nhs[0]});
	ASSERT_EQ(send(m), 0);
	rnhs_msg_rec *r = answer(10000);
	ASSERT_NE(r, nullptr) << fe.state();
	std::vector<uint32_t> sorted = nhs;
	std::sort(sorted.begin(), sorted.end());
	// Each index adds to the totals once. For 600, 601 and 602 ta is 57705; counting 600 twice
	// would give 76908.
	uint64_t ta = 0, tb = 0;
	for (uint32_t i : sorted)
		ta += sum_a(i), tb += sum_b(i);
	EXPECT_EQ(r->nh_index.index, sorted[0]);
	EXPECT_EQ((uint64_t)r->stats_a, ta);
	EXPECT_EQ((uint64_t)r->stats_b, tb);
	std::vector<uint8_t> d = detail(r);
	// Each entry is 24 big-endian bytes: the index at 0, a 16-bit field at 4, and the two counters
	// at 8 and 16. Keeping the duplicate would make 96 bytes instead of 72.
	ASSERT_EQ(d.size(), 3u * 24) << "opaque bytes";
	for (size_t k = 0; k < 3; k++) {
		const uint8_t *e = d.data() + 24 * k;
		EXPECT_EQ(be32dec(e), sorted[k]);
		uint16_t v = be16dec(e + 4);
		EXPECT_TRUE(v == 1 || v == 2) << v;
		EXPECT_EQ(be64dec(e + 8), sum_a(sorted[k]));
		EXPECT_EQ(be64dec(e + 16), sum_b(sorted[k]));
	}
	// Four entries were sent but the engines see a count of 3, so the kernel drops duplicates
	// before it asks.
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> q = bulk_requests(e);
		ASSERT_EQ(q.size(), 1u);
		EXPECT_EQ(q[0].substr(0, 8), "00030000") << q[0];   // three next hops, per next hop
	}
}

TEST_F(NhStatsFesim, SilentEnginesGiveTheTimeOutAnswer)
{
	engines_online({"--no-stats"});
	// The lifetime is in seconds and has to be set before the request is sent for the waits below
	// to hold.
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
	uint32_t nh = daemon_nh("10.0.3.1");
	ASSERT_NE(nh, 0u) << fe.state();
	rnhs_msg_rec *m = request(sysabi::RTM_GET, sysabi::RNH_UNICAST, sysabi::RNHS_F_PFE);
	m->nh_index.index = nh;
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(send(m), 0);
	EXPECT_EQ(answer(1000), nullptr);
	rnhs_msg_rec *r = answer(10000);
	ASSERT_NE(r, nullptr);
	auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
	// The bound is a little under the two seconds, leaving room for timer granularity.
	EXPECT_GE(waited.count(), 1800);
	EXPECT_EQ(r->stat_errno, sysabi::SYS_ETIMEDOUT);
	EXPECT_EQ(r->nh_index.index, nh);
	uint32_t n = 0, len = 4;
	ASSERT_EQ(sysctl_io(c, "net.pfe.pfestat_num_nonblocking_timeo", &n, &len, nullptr, 0), 0);
	EXPECT_EQ(n, 1u);
}

TEST_F(NhStatsFesim, ASocketClosedBeforeTheAnswerIsLeftAlone)
{
	engines_online({"--no-stats"});
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 1), 0);
	uint32_t nh = daemon_nh("10.0.6.1");
	ASSERT_NE(nh, 0u) << fe.state();
	rnhs_msg_rec *m = request(sysabi::RTM_GET, sysabi::RNH_UNICAST, sysabi::RNHS_F_PFE);
	m->nh_index.index = nh;
	ASSERT_EQ(send(m), 0);
	// Closing right after the send leaves the request pending with its asker gone; the sleep then
	// outlasts the one-second lifetime, so the time-out runs without a socket to answer.
	close_fd(fd);
	std::this_thread::sleep_for(std::chrono::milliseconds(2000));
	uint32_t n = 0, len = 4;
	ASSERT_EQ(sysctl_io(c, "net.pfe.pfestat_num_nonblocking_timeo", &n, &len, nullptr, 0), 0);
	EXPECT_EQ(n, 1u);
	// The kernel goes on answering on a new socket.
	libsyscall::result r = c.call(sysabi::CALL_socket, {arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(0)});
	ASSERT_EQ(r.error, 0);
	// send() and answer() work on fd, so the new socket must replace the closed one.
	fd = (int)r.rv0;
	rnhs_msg_rec *again = request(sysabi::RTM_GET, sysabi::RNH_UNICAST, sysabi::RNHS_F_PFE);
	again->nh_index.index = nh;
	ASSERT_EQ(send(again), 0);
	rnhs_msg_rec *a = answer(5000);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->stat_errno, sysabi::SYS_ETIMEDOUT);
}

TEST_F(NhStatsFesim, AClearSetsTheClearFlagAtTheEngines)
{
	engines_online();
	uint32_t a = daemon_nh("10.0.4.1"), b = daemon_nh("10.0.4.2");
	ASSERT_TRUE(a != 0 && b != 0) << fe.state();
	rnhs_msg_rec *m = request(sysabi::RTM_CLEAR, sysabi::RNH_COMPOSITE, sysabi::RNHS_F_PFE | sysabi::RNHS_F_COMPOSITES);
	list(m, {a, b});
	ASSERT_EQ(send(m), 0);
	rnhs_msg_rec *r = answer(10000);
	ASSERT_NE(r, nullptr) << fe.state();
	EXPECT_EQ(r->stat_errno, 0);
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> q = bulk_requests(e);
		ASSERT_EQ(q.size(), 1u) << engine_part(fe.state(), e);
		EXPECT_EQ(q[0].substr(0, 8), "00020002") << q[0];   // two next hops, clear
	}
	// A clear of anything but a composite request is not offered.
	rnhs_msg_rec *bad = request(sysabi::RTM_CLEAR, sysabi::RNH_UNICAST, sysabi::RNHS_F_PFE);
	bad->nh_index.index = a;
	EXPECT_EQ(send(bad), 45);   // EOPNOTSUPP
}

TEST_F(NhStatsFesim, BadRequestsAreRefusedAndAskNoEngine)
{
	engines_online();
	uint32_t nh = daemon_nh("10.0.5.1");
	ASSERT_NE(nh, 0u) << fe.state();
	// All 65 entries name one existing next hop, so the refusal can only come from the number of
	// entries, not from a missing index or the count of distinct ones.
	std::vector<uint32_t> many(65, nh);
	struct {
		const char *what;
		// Lambdas without captures convert to this plain function pointer, so whatever an edit
		// needs is passed in; the fixture pointer gives access to list().
		void (*edit)(rnhs_msg_rec *m, NhStatsFesim *t, uint32_t nh, const std::vector<uint32_t> &many);
		int error;
	} cases[] = {
		{"family 0", [](rnhs_msg_rec *m, NhStatsFesim *, uint32_t, const std::vector<uint32_t> &) { m->af = 0; },
		    sysabi::SYS_ENOPROTOOPT},
		{"family 81", [](rnhs_msg_rec *m, NhStatsFesim *, uint32_t, const std::vector<uint32_t> &) { m->af = 81; },
		    sysabi::SYS_ENOPROTOOPT},
		{"get-next", [](rnhs_msg_rec *m, NhStatsFesim *, uint32_t, const std::vector<uint32_t> &) { m->hdr.op = sysabi::RTM_GETNEXT; },
		    sysabi::SYS_EOPNOTSUPP},
		{"selector 5",
		    [](rnhs_msg_rec *m, NhStatsFesim *, uint32_t, const std::vector<uint32_t> &) { m->nh_info.sel = 5; },
		    sysabi::SYS_EINVAL},
		{"flag 0x04",
		    [](rnhs_msg_rec *m, NhStatsFesim *, uint32_t, const std::vector<uint32_t> &) { m->stat_flags |= 0x04; },
		    sysabi::SYS_EINVAL},
		{"flag 0x80",
		    [](rnhs_msg_rec *m, NhStatsFesim *, uint32_t, const std::vector<uint32_t> &) { m->stat_flags |= 0x80; },
		    sysabi::SYS_EINVAL},
		{"relay flag without a relay id",
		    [](rnhs_msg_rec *m, NhStatsFesim *, uint32_t, const std::vector<uint32_t> &) { m->stat_cflags = 2; },
		    sysabi::SYS_EINVAL},
		{"a next hop that is not there",
		    [](rnhs_msg_rec *m, NhStatsFesim *, uint32_t nh, const std::vector<uint32_t> &) {
			    m->nh_index.index = nh + 1000;
		    },
		    sysabi::SYS_ENOENT},
		{"a kind without statistics",
		    [](rnhs_msg_rec *m, NhStatsFesim *, uint32_t, const std::vector<uint32_t> &) { m->nh_type = sysabi::RNH_RESOLVE; },
		    sysabi::SYS_EINVAL},
		{"a list of a kind that has none",
		    [](rnhs_msg_rec *m, NhStatsFesim *t, uint32_t nh, const std::vector<uint32_t> &) { t->list(m, {nh}); },
		    sysabi::SYS_EINVAL},
		{"a unilist of 65",
		    [](rnhs_msg_rec *m, NhStatsFesim *t, uint32_t, const std::vector<uint32_t> &many) {
			    // The base request is of the unicast kind, so the kind must change along with the
			    // list. The case "a list of a kind that has none" leaves it alone on purpose.
			    m->nh_type = sysabi::RNH_UNILIST;
			    t->list(m, many);
		    },
		    sysabi::SYS_EINVAL},
		{"an empty unilist",
		    [](rnhs_msg_rec *m, NhStatsFesim *t, uint32_t, const std::vector<uint32_t> &) {
			    m->nh_type = sysabi::RNH_UNILIST;
			    t->list(m, {});
		    },
		    sysabi::SYS_ENOENT},
	};
	// Every case starts from a fresh valid request, so the error comes from its edit alone.
	for (auto &cs : cases) {
		rnhs_msg_rec *m = request(sysabi::RTM_GET, sysabi::RNH_UNICAST, sysabi::RNHS_F_PFE);
		m->nh_index.index = nh;
		cs.edit(m, this, nh, many);
		EXPECT_EQ(send(m), cs.error) << cs.what;
	}
	EXPECT_EQ(answer(300), nullptr);
	// A unilist of 64 is taken (one next hop named 64 times: asked once).
	rnhs_msg_rec *m = request(sysabi::RTM_GET, sysabi::RNH_UNILIST, sysabi::RNHS_F_PFE);
	list(m, std::vector<uint32_t>(64, nh));
	ASSERT_EQ(send(m), 0);
	rnhs_msg_rec *r = answer(10000);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ((uint64_t)r->stats_a, sum_a(nh));
	// The kernel's own counters only: answered at once, no engine asked.
	rnhs_msg_rec *local = request(sysabi::RTM_GET, sysabi::RNH_UNICAST, sysabi::RNHS_F_LOCAL);
	local->nh_index.index = nh;
	ASSERT_EQ(send(local), 0);
	r = answer(2000);
	ASSERT_NE(r, nullptr);
	// No engine counter may leak in: the engines' sum would be at least 35 for any index from 1
	// up.
	EXPECT_EQ((uint64_t)r->stats_a, 0u);
	EXPECT_EQ(r->stat_errno, 0);
	// The one request is that of the 64-entry unilist, so neither the refused requests nor the
	// local one reached an engine.
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(bulk_requests(e).size(), 1u) << engine_part(fe.state(), e);
}

} // namespace
