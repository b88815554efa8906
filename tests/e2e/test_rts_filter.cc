// Filter programs a daemon attaches to its routing socket over the bridge:
// the socket reads only the notifications its program selects, a refused
// program leaves the attached one in place, and detaching restores the
// whole stream.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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
	RtsFilter() = default;
	RtsFilter(const char *kernel, std::vector<std::string> extra) : RtsBridgeTest(kernel, std::move(extra)) {}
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

// The board's own kernel: a daemon's program selects the notifications it
// reads, one case for every operator and every entry type a daemon writes,
// and the kernel refuses each malformed program with EINVAL, leaving the
// socket's program as it was.
class RtsFilterBoard : public RtsFilter {
protected:
	RtsFilterBoard() : RtsFilter(KERNEL_BIN, {}) {}
};

// field of the object OP v
void field_op(rts_fprog &p, const char *sname, const char *field, uint32_t op, uint32_t v)
{
	p.structure(sname);
	p.field(field);
	p.op(16);
	p.integer(v);
	p.op(op);
}

// left LOGIC right, the left's last entry skipping to the logical operator
// when its truth is polarity
void logical(rts_fprog &p, const std::function<void(rts_fprog &)> &left, const std::function<void(rts_fprog &)> &right,
    uint32_t logic, uint32_t polarity)
{
	left(p);
	uint32_t l = p.n - 1;
	right(p);
	p.skip(l, p.op(logic), polarity);
}

// the listening socket's sender id == v
void sender_is(rts_fprog &p, uint32_t v)
{
	p.context();
	p.field("rtcb_sender_id");
	p.op(16);
	p.integer(v);
	p.op(0);
}

void literals(rts_fprog &p, uint16_t type, uint32_t op, uint32_t arg, bool same)
{
	uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8}, b[16] = {0x20, 0x01, 0x0d, 0xb8};
	b[type == RTS_FE_IPV4 ? 3 : 15] ^= same ? 0 : 1;
	uint32_t n = type == RTS_FE_IPV4 ? 4 : 16;
	p.entry(type, a, n);
	p.entry(type, b, n);
	p.op(op, arg);
}

void texts(rts_fprog &p, const char *a, const char *b, uint32_t op)
{
	p.string(a);
	p.string(b);
	p.op(op);
}

constexpr uint8_t SENDER = 7;

struct select_case {
	const char *what;
	std::function<void(rts_fprog &)> build;
	std::vector<int> which;   // of the three objects (0, 1, 2), the ones the socket hears of
};

// Route tables t0 < t1 < t2 (by id): what a daemon whose program is the
// case's hears of their deletes.
TEST_F(RtsFilterBoard, EachOperatorAndEntryTypeSelectsTheTables)
{
	uint32_t w = route_socket();
	uint16_t t[3];
	for (int i = 0; i < 3; i++) {
		std::string name = "sel-" + std::to_string(i);
		ASSERT_EQ(table(w, 1, name.c_str(), 0xffff), 0);
		t[i] = table_id(w, name.c_str());
		ASSERT_NE(t[i], 0xffff);
	}
	ASSERT_TRUE(t[0] < t[1] && t[1] < t[2]);
	const uint32_t t0 = t[0], t1 = t[1], t2 = t[2];
	auto id = [](uint32_t op, uint32_t v) { return [=](rts_fprog &p) { field_op(p, "rtb_t", "rtb_id", op, v); }; };
	const std::vector<int> all = {0, 1, 2}, none = {};
	std::vector<int> shares_bits;   // the tables whose id has a bit of t1's
	for (int i = 0; i < 3; i++)
		if (t[i] & t1)
			shares_bits.push_back(i);
	const select_case cases[] = {
		{"==", id(0, t1), {1}},
		{">", id(1, t0), {1, 2}},
		{"<", id(2, t1), {0}},
		{">=", id(3, t1), {1, 2}},
		{"<=", id(4, t1), {0, 1}},
		{"!=", id(5, t1), {0, 2}},
		{"+",
		    [=](rts_fprog &p) {
			    field_op(p, "rtb_t", "rtb_id", 6, 1);
			    p.integer(t2);
			    p.op(0);
		    },
		    {1}},
		{"- (a non-zero result passes)", id(7, t0), {1, 2}},
		{"&", [=](rts_fprog &p) { field_op(p, "rtb_t", "rtb_id", 19, 0); }, none},
		{"& with the id's own bits", id(19, t1), shares_bits},
		{"the family, an 8-bit field", [](rts_fprog &p) { field_op(p, "rtb_t", "rtb_af", 0, SYS_AF_INET); }, all},
		{"&& with its short-circuit", [=](rts_fprog &p) { logical(p, id(1, t0), id(2, t2), 14, 0); }, {1}},
		{"&& whose false left skips a right that would fail",
		    [=](rts_fprog &p) {
			    logical(p, id(0, t1), [](rts_fprog &q) { q.string("x"); q.integer(1); q.op(6); }, 14, 0);
		    },
		    none},
		{"|| with its short-circuit", [=](rts_fprog &p) { logical(p, id(0, t0), id(0, t2), 15, 1); }, {0, 2}},
		{"context: the listener's sender id",
		    [=](rts_fprog &p) { logical(p, [](rts_fprog &q) { sender_is(q, SENDER); }, id(0, t2), 14, 0); }, {2}},
		{"context: another sender id", [](rts_fprog &p) { sender_is(p, SENDER + 1); }, none},
		{"texts equal", [](rts_fprog &p) { texts(p, "ge-0/0/7", "ge-0/0/7", 0); }, all},
		{"texts not equal", [](rts_fprog &p) { texts(p, "ge-0/0/7", "ge-0/0/8", 0); }, none},
		{"texts differ", [](rts_fprog &p) { texts(p, "ge-0/0/7", "ge-0/0/8", 5); }, all},
		{"~ a prefix", [](rts_fprog &p) { texts(p, "ge-0/0/7", "ge-", 18); }, all},
		{"~ a longer text", [](rts_fprog &p) { texts(p, "ge-", "ge-0/0/7", 18); }, none},
		{"IPv4 literals equal", [](rts_fprog &p) { literals(p, RTS_FE_IPV4, 10, 1, true); }, all},
		{"IPv4 literals differ", [](rts_fprog &p) { literals(p, RTS_FE_IPV4, 11, 1, false); }, all},
		{"IPv4 literals that do not differ", [](rts_fprog &p) { literals(p, RTS_FE_IPV4, 11, 1, true); }, none},
		{"IPv6 literals equal", [](rts_fprog &p) { literals(p, RTS_FE_IPV6, 12, 4, true); }, all},
		{"IPv6 literals, their first word", [](rts_fprog &p) { literals(p, RTS_FE_IPV6, 12, 1, false); }, all},
		{"IPv6 literals differ", [](rts_fprog &p) { literals(p, RTS_FE_IPV6, 13, 4, false); }, all},
		{"an address compare of no words fails", [](rts_fprog &p) { literals(p, RTS_FE_IPV6, 12, 0, true); }, none},
		{"a text is true by its first byte", [](rts_fprog &p) { p.string("x"); }, all},
		{"an empty text is false", [](rts_fprog &p) { p.string(""); }, none},
		{"an integer alone", [](rts_fprog &p) { p.integer(0); }, none},
		{"two results left fail", [](rts_fprog &p) { p.integer(1); p.integer(1); }, none},
	};
	std::vector<uint32_t> socks;
	for (const select_case &sc : cases) {
		uint32_t sel = route_socket();
		uint8_t sender = SENDER;
		ASSERT_EQ(setopt(sel, ROUTE_SENDER_ID, &sender, 1), 0);
		rts_fprog p;
		sc.build(p);
		ASSERT_FALSE(p.full) << sc.what;
		ASSERT_EQ(filter(sel, ROUTE_FILTER, SUBSCRIBE, 1ull << RTS_TOPIC_RTB, 0, &p), 0) << sc.what;
		socks.push_back(sel);
	}
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(table(w, 3, nullptr, t[i]), 0);
	for (size_t k = 0; k < socks.size(); k++) {
		SCOPED_TRACE(cases[k].what);
		std::vector<std::pair<int, int>> want;
		for (int i : cases[k].which)
			want.push_back({3, t[i]});
		EXPECT_EQ(table_notes(socks[k]), want);
	}
}

// The device's name, a text array reached through the unit's device, by
// each text operator and through lvalues.
TEST_F(RtsFilter, TextOperatorsOnTheDeviceName)
{
	uint32_t w = route_socket();
	ASSERT_EQ(add_device(w, "ge-0/0/7"), 0);
	auto name = [](uint32_t read, const char *text, uint32_t op) {
		return [=](rts_fprog &p) {
			p.structure("ifl_t");
			p.field("ifl_dev");
			p.op(16);
			p.field("ifd_name");
			p.op(read);
			p.string(text);
			p.op(op);
		};
	};
	const select_case cases[] = {
		{"equal", name(16, "ge-0/0/7", 0), {0, 1}},
		{"another name", name(16, "ge-0/0/8", 0), {}},
		{"differ", name(16, "ge-0/0/8", 5), {0, 1}},
		{"~ a prefix", name(16, "ge-0/", 18), {0, 1}},
		{"~ another prefix", name(16, "xe-", 18), {}},
		{"through lvalues", name(17, "ge-0/0/7", 0), {0, 1}},
		{"its unit's number too",
		    [=](rts_fprog &p) {
			    logical(p, name(16, "ge-0/0/7", 0),
				[](rts_fprog &q) { field_op(q, "ifl_t", "ifl_subunit", 0, 9); }, 14, 0);
		    },
		    {1}},
	};
	std::vector<uint32_t> socks;
	for (const select_case &sc : cases) {
		uint32_t sel = route_socket();
		rts_fprog p;
		sc.build(p);
		ASSERT_EQ(filter(sel, ROUTE_FILTER, 0, 1ull << RTS_TOPIC_IFL, 0, &p, RTS_TOPIC_IFL), 0) << sc.what;
		uint8_t mode[4];
		le32enc(mode, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC);
		ASSERT_EQ(setopt(sel, ROUTE_ASYNC_MODE, mode, 4), 0);
		ASSERT_EQ(setflags(sel, 1ull << RTS_TOPIC_IFL), 0);
		unit_notes(sel);
		socks.push_back(sel);
	}
	const uint32_t units[2] = {5, 9};
	for (uint32_t u : units)
		ASSERT_EQ(write_member(w, 6, unit(1, u)), 0);
	for (size_t k = 0; k < socks.size(); k++) {
		SCOPED_TRACE(cases[k].what);
		std::vector<std::pair<int, int>> want;
		for (int i : cases[k].which)
			want.push_back({1, (int)units[i]});
		EXPECT_EQ(unit_notes(socks[k]), want);
	}
}

// 1 && 1, entry `from` of the three skipping by distance bytes
void and_skipping(rts_fprog &p, uint32_t from, int32_t distance)
{
	p.integer(1);
	p.integer(1);
	p.op(14);
	p.set_u32(from, 0, (uint32_t)distance);
}

struct refuse_case {
	const char *what;
	void (*build)(rts_fprog &);
};

TEST_F(RtsFilterBoard, MalformedProgramsAreRefusedWithEinval)
{
	uint32_t w = route_socket(), sel = route_socket();
	ASSERT_EQ(table(w, 1, "bad-a", 0xffff), 0);
	ASSERT_EQ(table(w, 1, "bad-b", 0xffff), 0);
	uint16_t a = table_id(w, "bad-a"), b = table_id(w, "bad-b");
	rts_fprog good;
	field_op(good, "rtb_t", "rtb_id", 0, b);
	ASSERT_EQ(filter(sel, ROUTE_FILTER, SUBSCRIBE, 1ull << RTS_TOPIC_RTB, 0, &good), 0);
	const refuse_case cases[] = {
		{"a field the structure lacks", [](rts_fprog &p) { p.field_eq("rtb_t", "rtb_nosuch", 1); }},
		{"a field of another structure", [](rts_fprog &p) { p.field_eq("rtb_t", "ifl_index", 1); }},
		{"a field without a structure",
		    [](rts_fprog &p) {
			    p.field("rtb_id");
			    p.op(16);
		    }},
		{"a field looked up in the integer field before it",
		    [](rts_fprog &p) {
			    p.structure("rtb_t");
			    p.field("rtb_id");
			    p.field("rtb_af");
		    }},
		{"one text operand",
		    [](rts_fprog &p) {
			    p.integer(9);
			    p.string("9");
			    p.op(0);
		    }},
		{"a regex without texts",
		    [](rts_fprog &p) {
			    p.integer(1);
			    p.integer(1);
			    p.op(18);
		    }},
		{"operator 20",
		    [](rts_fprog &p) {
			    p.integer(1);
			    p.integer(1);
			    p.op(20);
		    }},
		{"a resolved field given by position", [](rts_fprog &p) { p.word(RTS_FE_U16, 8); }},
		{"a text-pointer field given by position", [](rts_fprog &p) { p.word(RTS_FE_TEXTPTR, 0); }},
		{"entry type 16", [](rts_fprog &p) { p.word(16, 0); }},
		{"entry type 0", [](rts_fprog &p) { p.word(0, 0); }},
		{"a skip backwards, to the entry before", [](rts_fprog &p) { and_skipping(p, 1, -32); }},
		{"a skip into an entry", [](rts_fprog &p) { and_skipping(p, 0, 8); }},
		{"a skip past the end", [](rts_fprog &p) { and_skipping(p, 0, 4096); }},
		{"an entry of length 0",
		    [](rts_fprog &p) {
			    p.integer(1);
			    p.set_len(p.integer(2), 0);
		    }},
		{"an entry longer than the program", [](rts_fprog &p) { p.set_len(p.integer(2), 200); }},
		{"a name without its NUL",
		    [](rts_fprog &p) {
			    p.structure("rtb_t");
			    p.set_len(p.field("rtb_id"), 16 + 6);
		    }},
		{"an integer without its word", [](rts_fprog &p) { p.set_len(p.integer(1), 18); }},
		{"an IPv6 literal of 4 bytes",
		    [](rts_fprog &p) {
			    uint8_t a[4] = {};
			    p.entry(RTS_FE_IPV6, a, 4);
		    }},
		{"no entries", [](rts_fprog &) {}},
	};
	for (const refuse_case &rc : cases) {
		SCOPED_TRACE(rc.what);
		rts_fprog p;
		rc.build(p);
		EXPECT_EQ(filter(sel, ROUTE_FILTER, SUBSCRIBE, 1ull << RTS_TOPIC_RTB, 0, &p), SYS_EINVAL);
	}
	// The program installed first still decides.
	ASSERT_EQ(table(w, 3, nullptr, a), 0);
	ASSERT_EQ(table(w, 3, nullptr, b), 0);
	const std::vector<std::pair<int, int>> only_b = {{3, b}};
	EXPECT_EQ(table_notes(sel), only_b);
}

} // namespace
