// Filter programs a daemon attaches to its routing socket over the bridge:
// the socket reads only the notifications its program selects, a refused
// program leaves the attached one in place, and detaching restores the
// whole stream.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "schema/ifd.h"
#include "schema/ifl.h"
#include "schema/rtbmsg.h"
#include "schema/rtsmsg.h"
#include "sys/dev/sysbridge/sysbridge_wire.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/host/codec/low_arena.h"
#include "tests/sys/netrtsock/rts_filter_prog.h"

namespace {

using namespace sysabi;

// The topic, and notifications of requests of the listener's own process
// too (every socket here is the one session's).
constexpr uint64_t SUBSCRIBE = 1ull << RTS_TOPIC_RTB | RTCB_FLAG_OWN_ALL;

class RtsFilter : public RtsBridgeTest {
protected:
	low_arena arena;

	int table(uint32_t fd, uint8_t op, const char *name, uint16_t id)
	{
		return write_member(fd, 1, rts_table_request(arena, op, 700 + op, name, id, 4));
	}
	uint16_t table_id(uint32_t fd, const char *name) { return RtsBridgeTest::table_id(fd, name, arena); }
	// What key makes of every message of the type waiting on fd.
	template <typename Key> std::vector<std::pair<int, int>> notes(uint32_t fd, uint32_t type, Key key)
	{
		std::vector<std::pair<int, int>> out;
		for (std::vector<uint8_t> b = receive(fd); !b.empty(); b = receive(fd)) {
			rts_msg_rec msg = {};
			if (idr_decode_rts_msg_0(&msg, b.data(), (uint32_t)b.size(), low_arena::alloc_cb, &arena) > 0 &&
			    msg.rts_msg_type == type)
				out.push_back(key(msg.member.get()));
		}
		return out;
	}
	// The (op, id) of every table notification waiting on fd.
	std::vector<std::pair<int, int>> table_notes(uint32_t fd)
	{
		return notes(fd, 1, [](void *p) {
			auto *m = (rtb_msg_rec *)p;
			return std::pair<int, int>(m->rtbm_hdr.op, m->rtbm_id);
		});
	}
	// A port on the board, named dev; its name stays in the arena for the
	// unit requests.
	ifdev_msg_rec *device = nullptr;
	int add_device(uint32_t fd, const char *dev)
	{
		device = (ifdev_msg_rec *)arena.alloc(sizeof(ifdev_msg_rec));
		memset(device, 0, sizeof(*device));
		rts_request_hdr(&device->hdr, 106, 5, 1, 1, sizeof(*device));
		uint32_t n = (uint32_t)strlen(dev) + 1;
		auto *name = (uint8_t *)arena.alloc(n);
		memcpy(name, dev, n);
		device->name.ptr.set(name);
		device->name.len = n;
		auto *media = (ifmedia_rec *)arena.alloc(sizeof(ifmedia_rec));
		memset(media, 0, sizeof(*media));
		device->media.ptr.set(media);
		device->media.count = 1;
		return write_member(fd, 5, device);
	}
	// A request of unit u of that port.
	ifl_msg_rec *unit(uint8_t op, uint32_t u)
	{
		auto *m = (ifl_msg_rec *)arena.alloc(sizeof(ifl_msg_rec));
		memset(m, 0, sizeof(*m));
		rts_request_hdr(&m->hdr, 107, 6, op, 2, sizeof(*m));
		m->devname = device->name;
		m->subunit = u;
		m->v22 = 255;   // no logical router
		return m;
	}
	// The (op, unit) of every unit message waiting on fd.
	std::vector<std::pair<int, int>> unit_notes(uint32_t fd)
	{
		return notes(fd, 6, [](void *p) {
			auto *m = (ifl_msg_rec *)p;
			return std::pair<int, int>(m->hdr.op, (int)m->subunit);
		});
	}
	// The program subunit != u.
	static rts_fprog units_but(uint32_t u)
	{
		rts_fprog p;
		p.field_eq("ifl_t", "ifl_subunit", u, 5);   // !=
		return p;
	}
	// The filter option with the request and, when given, one program for
	// the topic: the program follows the request in the call's buffer, at
	// the user address the bridge gives it.
	int filter(uint32_t fd, uint32_t option, uint64_t flags, uint64_t install, uint64_t remove, const rts_fprog *p,
	    uint32_t topic = RTS_TOPIC_RTB)
	{
		std::vector<uint8_t> buf(sizeof(rts_filter_req) + (p != nullptr ? p->size() : 0));
		rts_filter_req req = {};
		req.fr_flags = flags;
		req.fr_install = install;
		req.fr_remove = remove;
		if (p != nullptr) {
			req.fr_prog[topic] = SB_DATA_BASE + (uint32_t)sizeof(req);
			memcpy(buf.data() + sizeof(req), p->b, p->size());
		}
		memcpy(buf.data(), &req, sizeof(req));
		using libsyscall::arg;
		return c.call(CALL_setsockopt, {arg::value_of(fd), arg::value_of(SYS_AF_ROUTE), arg::value_of(option),
			arg::in(buf.data(), (uint32_t)buf.size()), arg::value_of((uint32_t)sizeof(req))})
		    .error;
	}
};

TEST_F(RtsFilter, DaemonReadsOnlyTheTablesItsProgramSelects)
{
	uint32_t w = route_socket(), all = route_socket(), sel = route_socket();
	ASSERT_EQ(table(w, 1, "flt-a", 0xffff), 0);
	ASSERT_EQ(table(w, 1, "flt-b", 0xffff), 0);
	ASSERT_EQ(table(w, 1, "flt-c", 0xffff), 0);
	uint16_t a = table_id(w, "flt-a"), b = table_id(w, "flt-b"), cid = table_id(w, "flt-c");
	ASSERT_NE(a, 0xffff);
	ASSERT_NE(b, 0xffff);
	ASSERT_NE(cid, 0xffff);
	ASSERT_EQ(setflags(all, SUBSCRIBE), 0);

	// rtb_id == a || rtb_id == c, the first comparison skipping to the or
	// when true.
	rts_fprog p;
	p.field_eq("rtb_t", "rtb_id", a);
	uint32_t left = p.n - 1;
	p.field_eq("rtb_t", "rtb_id", cid);
	uint32_t orop = p.op(15);
	p.skip(left, orop, 1);
	ASSERT_FALSE(p.full);
	ASSERT_EQ(filter(sel, ROUTE_FILTER, SUBSCRIBE, 1ull << RTS_TOPIC_RTB, 0, &p), 0);

	// Refused programs (a field the structure lacks, a backward skip, a
	// topic whose objects carry no structure) leave the attached one.
	struct bad_case {
		const char *what;
		uint32_t topic;
		void (*build)(rts_fprog &);
	} bad[] = {
		{"unknown field", RTS_TOPIC_RTB, [](rts_fprog &q) { q.field_eq("rtb_t", "rtb_name", 1); }},
		{"backward skip", RTS_TOPIC_RTB,
		    [](rts_fprog &q) {
			    q.integer(1);
			    uint32_t i = q.integer(1);
			    q.op(14);
			    q.set_u32(i, 0, (uint32_t)(q.start[0] - q.start[i]));
		    }},
		{"topic without objects", 11, [](rts_fprog &q) { q.integer(1); }},
	};
	for (const bad_case &bc : bad) {
		SCOPED_TRACE(bc.what);
		rts_fprog q;
		bc.build(q);
		EXPECT_EQ(filter(sel, ROUTE_FILTER, SUBSCRIBE, 1ull << bc.topic, 0, &q, bc.topic), SYS_EINVAL);
	}

	ASSERT_EQ(table(w, 3, nullptr, b), 0);
	ASSERT_EQ(table(w, 3, nullptr, a), 0);
	ASSERT_EQ(table(w, 3, nullptr, cid), 0);
	const std::vector<std::pair<int, int>> every = {{3, b}, {3, a}, {3, cid}}, chosen = {{3, a}, {3, cid}};
	EXPECT_EQ(table_notes(all), every);
	EXPECT_EQ(table_notes(sel), chosen);

	// Removing the program gives the selecting socket the whole topic.
	ASSERT_EQ(filter(sel, ROUTE_FILTER, SUBSCRIBE, 0, 1ull << RTS_TOPIC_RTB, nullptr), 0);
	ASSERT_EQ(table(w, 1, "flt-d", 0xffff), 0);
	uint16_t d = table_id(w, "flt-d");
	ASSERT_EQ(table(w, 3, nullptr, d), 0);
	EXPECT_EQ(table_notes(sel), table_notes(all));
}

// A daemon reading the ifstate stream with a program for route tables is
// caught up on the tables its program selects only; another daemon on the
// stream without a program is caught up on all of them.
TEST_F(RtsFilter, StreamCatchUpTakesOnlyTheSelectedTables)
{
	uint32_t w = route_socket(), all = route_socket(), sel = route_socket();
	ASSERT_EQ(table(w, 1, "flt-s1", 0xffff), 0);
	ASSERT_EQ(table(w, 1, "flt-s2", 0xffff), 0);
	uint16_t a = table_id(w, "flt-s1"), b = table_id(w, "flt-s2");
	ASSERT_NE(a, 0xffff);
	ASSERT_NE(b, 0xffff);
	rts_fprog p;
	p.field_eq("rtb_t", "rtb_id", b);
	ASSERT_EQ(filter(sel, ROUTE_FILTER, 0, 1ull << RTS_TOPIC_RTB, 0, &p), 0);
	uint8_t mode[4];
	le32enc(mode, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC);
	for (uint32_t fd : {all, sel}) {
		ASSERT_EQ(setopt(fd, ROUTE_ASYNC_MODE, mode, 4), 0);
		ASSERT_EQ(setflags(fd, 1ull << RTS_TOPIC_RTB), 0);
	}
	auto ids = [&](uint32_t fd) {
		std::set<int> out;
		for (auto [op, id] : table_notes(fd))
			out.insert(id);
		return out;
	};
	std::set<int> every = ids(all);
	EXPECT_TRUE(every.count(a) && every.count(b) && every.count(0)) << every.size();
	const std::set<int> chosen = {b};
	EXPECT_EQ(ids(sel), chosen);

	// The deletes follow on the stream: the selecting daemon learns that
	// the table its program took is gone, and of no other.
	ASSERT_EQ(table(w, 3, nullptr, a), 0);
	ASSERT_EQ(table(w, 3, nullptr, b), 0);
	const std::vector<std::pair<int, int>> both = {{3, a}, {3, b}}, its = {{3, b}};
	EXPECT_EQ(table_notes(all), both);
	EXPECT_EQ(table_notes(sel), its);
}

// A program that reads a field of another structure than the object's, or
// compares an integer with a text, is malformed on every object: the socket
// is sent nothing of the topic, and the kernel goes on.
TEST_F(RtsFilter, MalformedOnTheObjectSkipsTheSocket)
{
	uint32_t w = route_socket(), all = route_socket(), sel = route_socket();
	ASSERT_EQ(setflags(all, SUBSCRIBE), 0);
	rts_fprog p;
	p.structure("rtb_t");
	p.field("rtb_id");
	p.op(16);
	p.string("7");
	p.op(1);
	ASSERT_EQ(filter(sel, ROUTE_FILTER, SUBSCRIBE, 1ull << RTS_TOPIC_RTB, 0, &p), 0);
	ASSERT_EQ(table(w, 1, "flt-m", 0xffff), 0);
	uint16_t id = table_id(w, "flt-m");
	ASSERT_EQ(table(w, 3, nullptr, id), 0);
	const std::vector<std::pair<int, int>> deleted = {{1, id}, {3, id}};
	EXPECT_EQ(table_notes(all), deleted);
	EXPECT_TRUE(table_notes(sel).empty());
}

// A daemon's program for units governs its own requests as well: a unit
// the program refuses is missing for its reads, walks and deletes, while
// another daemon sees and walks every unit; removing the program gives the
// unit back.
TEST_F(RtsFilter, UnitProgramGovernsTheDaemonsReadsAndWalks)
{
	uint32_t w = route_socket(), sel = route_socket();
	ASSERT_EQ(add_device(w, "ge-0/0/7"), 0);
	// The unit a read or walk answers with; -1 for no answer.
	auto answer = [&](uint32_t fd) {
		std::vector<uint8_t> b = receive(fd);
		rts_msg_rec msg = {};
		if (b.empty() || idr_decode_rts_msg_0(&msg, b.data(), (uint32_t)b.size(), low_arena::alloc_cb, &arena) <= 0 ||
		    msg.rts_msg_type != 6)
			return -1;
		return (int)((ifl_msg_rec *)msg.member.get())->subunit;
	};
	for (uint32_t u : {5u, 9u, 12u})
		ASSERT_EQ(write_member(w, 6, unit(1, u)), 0);

	rts_fprog p = units_but(9);
	ASSERT_EQ(filter(sel, ROUTE_FILTER, 0, 1ull << RTS_TOPIC_IFL, 0, &p, RTS_TOPIC_IFL), 0);

	struct step {
		const char *what;
		uint32_t fd;
		uint8_t op;
		uint32_t unit;
		int error, answer;
	} steps[] = {
		{"filtered reads 5", sel, 4, 5, 0, 5},
		{"filtered reads 9", sel, 4, 9, SYS_ENOENT, -1},
		{"filtered walks past 5", sel, 5, 5, 0, 12},
		{"other walks past 5", w, 5, 5, 0, 9},
		{"filtered deletes 9", sel, 3, 9, SYS_ENOENT, -1},
		{"other reads 9", w, 4, 9, 0, 9},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.what);
		EXPECT_EQ(write_member(s.fd, 6, unit(s.op, s.unit)), s.error);
		EXPECT_EQ(answer(s.fd), s.answer);
	}
	ASSERT_EQ(filter(sel, ROUTE_FILTER, 0, 0, 1ull << RTS_TOPIC_IFL, nullptr, RTS_TOPIC_IFL), 0);
	ASSERT_EQ(write_member(sel, 6, unit(4, 9)), 0);
	EXPECT_EQ(answer(sel), 9);
}

// A daemon on the ifstate stream that attaches a unit program once it was
// told of some units still hears of those units' deletes, the ones its
// program refuses included: it knows of them. Units added after the
// program are judged by it.
TEST_F(RtsFilter, ProgramAttachedLateStillHearsTheDeletesOfWhatTheDaemonWasTold)
{
	uint32_t w = route_socket(), all = route_socket(), sel = route_socket();
	ASSERT_EQ(add_device(w, "ge-0/0/6"), 0);
	uint8_t mode[4];
	le32enc(mode, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC);
	for (uint32_t fd : {all, sel}) {
		ASSERT_EQ(setopt(fd, ROUTE_ASYNC_MODE, mode, 4), 0);
		ASSERT_EQ(setflags(fd, 1ull << RTS_TOPIC_IFL), 0);
		unit_notes(fd);   // the catch-up: the kernel's own units
	}
	for (uint32_t u : {5u, 9u})
		ASSERT_EQ(write_member(w, 6, unit(1, u)), 0);
	const std::vector<std::pair<int, int>> added = {{1, 5}, {1, 9}};
	EXPECT_EQ(unit_notes(all), added);
	EXPECT_EQ(unit_notes(sel), added);

	rts_fprog p = units_but(9);
	ASSERT_EQ(filter(sel, ROUTE_FILTER, 1ull << RTS_TOPIC_IFL, 1ull << RTS_TOPIC_IFL, 0, &p, RTS_TOPIC_IFL), 0);
	for (uint32_t u : {5u, 9u})
		ASSERT_EQ(write_member(w, 6, unit(3, u)), 0);
	const std::vector<std::pair<int, int>> deleted = {{3, 5}, {3, 9}};
	EXPECT_EQ(unit_notes(all), deleted);
	EXPECT_EQ(unit_notes(sel), deleted);

	for (uint32_t u : {9u, 12u})
		ASSERT_EQ(write_member(w, 6, unit(1, u)), 0);
	const std::vector<std::pair<int, int>> again = {{1, 9}, {1, 12}}, judged = {{1, 12}};
	EXPECT_EQ(unit_notes(all), again);
	EXPECT_EQ(unit_notes(sel), judged);
	ASSERT_EQ(write_member(w, 6, unit(3, 9)), 0);
	const std::vector<std::pair<int, int>> gone = {{3, 9}};
	EXPECT_EQ(unit_notes(all), gone);
	EXPECT_TRUE(unit_notes(sel).empty());
}

} // namespace
