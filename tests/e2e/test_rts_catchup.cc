// A daemon that joins the ifstate stream late, on build/kernel-ktestdom
// (its next-hop unit "nh-0/0/0" is described in
// tests/sys/netrtsock/rts_nh_testmod.cc): the device, unit, family, next
// hops and routes already exist, and whatever order the daemon sets its
// asynchronous mode and its topics in, it is told of every one of them
// once, each parent before its children.
#include <map>
#include <set>
#include <tuple>

#include "schema/ifa.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifl.h"
#include "schema/rnhmsg.h"
#include "schema/rtmsg.h"
#include "schema/rtsmsg.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/host/codec/low_arena.h"

namespace {

using namespace sysabi;

constexpr uint64_t T_IFD = 1ull << RTS_TOPIC_IFD, T_IFL = 1ull << RTS_TOPIC_IFL, T_IFF = 1ull << RTS_TOPIC_IFF,
		   T_IFA = 1ull << RTS_TOPIC_IFA, T_NH = 1ull << RTS_TOPIC_NH, T_RT = 1ull << RTS_TOPIC_RT;
constexpr uint64_t T_ALL = T_IFD | T_IFL | T_IFF | T_IFA | T_NH | T_RT;
// Asynchronous modes: the stream, caught up; the same with a client number
// that can take routes and next hops later; the stream held back until a
// caught-up mode follows.
constexpr uint32_t M_RESYNC = RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC, M_RESYNC_LOW = M_RESYNC | RTS_ASYNC_LOW_NUMBER,
		   M_WAIT = RTS_ASYNC_IFSTATE | RTS_ASYNC_WAIT_TILL_RESYC;
constexpr int N_NH = 3, N_RT = 4;

// One option of a daemon's set-up: a mode, or a topic set.
struct step {
	bool mode;
	uint64_t value;
};

struct order_case {
	const char *name;
	std::vector<step> steps;
};

// A record of the stream by what it is about: message type and the
// indexes that name the object.
using key = std::tuple<uint8_t, uint32_t, uint32_t>;

class RtsCatchUp : public RtsUnitBridgeTest {
protected:
	low_arena arena;
	std::set<uint32_t> nhs;           // the next hops made here
	std::set<key> routes;             // the routes made here, by prefix

	int set_mode(uint32_t fd, uint32_t mode)
	{
		uint8_t b[4];
		le32enc(b, mode);
		return setopt(fd, ROUTE_ASYNC_MODE, b, 4);
	}
	// A unicast next hop through 10.0.0.g on the test unit; its index.
	uint32_t add_nh(uint32_t fd, uint8_t g)
	{
		auto *m = (rnh_msg_rec *)arena.alloc(sizeof(rnh_msg_rec));
		memset(m, 0, sizeof(*m));
		rts_request_hdr(&m->hdr, 109, RTS_TYPE_RNH, RTM_ADDGET, 0, sizeof(*m));   // add-and-get: the answer names the index
		m->ifl_index.index = ifl;
		m->af = 2;
		m->nh_type = 2;
		const uint8_t gw[8] = {8, 2, 0, 0, 10, 0, 0, g};
		m->gw_addrs.ptr.set(rts_gateway_in(arena, gw));
		m->gw_addrs.count = 1;
		EXPECT_EQ(write_member(fd, RTS_TYPE_RNH, m), 0);
		uint8_t type = 0;
		auto *r = (rnh_msg_rec *)decode(receive(fd), &type);
		EXPECT_EQ(type, RTS_TYPE_RNH);
		return r != nullptr && type == RTS_TYPE_RNH ? r->nh_index.index : 0;
	}
	// A route to 198.51.100.(16 n)/28 through 10.0.0.g on the test unit.
	void add_route(uint32_t fd, uint8_t n, uint8_t g)
	{
		auto *m = (rt_msg_rec *)arena.alloc(sizeof(rt_msg_rec));
		memset(m, 0, sizeof(*m));
		rts_request_hdr(&m->hdr, 104, RTS_TYPE_RT, RTM_ADD, 0, sizeof(*m));
		m->af = 2;
		m->rt_type = 1;
		m->nh_type = 2;
		m->out_idx.index.index = ifl;
		auto *p = (uint8_t *)arena.alloc(4);
		p[0] = 198, p[1] = 51, p[2] = 100, p[3] = (uint8_t)(16 * n);
		m->dest.plen = 28;
		m->dest.addr.ptr.set(p);
		m->dest.addr.len = 4;
		const uint8_t gw[8] = {8, 2, 0, 0, 10, 0, 0, g};
		m->gw_addrs.ptr.set(rts_gateway_in(arena, gw));
		m->gw_addrs.count = 1;
		ASSERT_EQ(write_member(fd, RTS_TYPE_RT, m), 0);
		routes.insert(key{RTS_TYPE_RT, le32dec(p), 28});
	}
	void *decode(const std::vector<uint8_t> &b, uint8_t *type)
	{
		*type = 0;
		if (b.empty())
			return nullptr;
		rts_msg_rec msg = {};
		if (idr_decode_rts_msg_0(&msg, b.data(), (uint32_t)b.size(), low_arena::alloc_cb, &arena) <= 0)
			return nullptr;
		*type = (uint8_t)msg.rts_msg_type;
		return msg.member.get();
	}
	void SetUp() override
	{
		RtsUnitBridgeTest::SetUp();
		uint32_t fd = route_socket();
		for (int i = 0; i < N_NH; i++)
			nhs.insert(add_nh(fd, (uint8_t)(1 + i)));
		ASSERT_EQ(nhs.size(), (size_t)N_NH);
		ASSERT_EQ(nhs.count(0), 0u);
		// Routes over the next hops made above, and over one more.
		for (int i = 0; i < N_RT; i++)
			add_route(fd, (uint8_t)i, (uint8_t)(1 + i));
	}
};

// What the late daemon read, checked as it is read: every record once,
// each after its parent.
struct reading {
	std::set<key> seen;
	std::vector<std::string> faults;

	void add(const key &k, const std::string &what)
	{
		if (!seen.insert(k).second)
			faults.push_back(what + " twice");
	}
	void after(const key &parent, const std::string &what)
	{
		if (seen.count(parent) == 0)
			faults.push_back(what + " before its parent");
	}
	// Next hops on units the stream has not told yet: the tables' built-in
	// next hops stand on the internal units, which daemons are never told
	// of; any other unit's family told after its next hop is a fault.
	std::map<key, std::string> waiting;
	void after_family(const key &family, const std::string &what)
	{
		if (seen.count(family) == 0)
			waiting.emplace(family, what);
	}
	void family_told(const key &family)
	{
		auto it = waiting.find(family);
		if (it != waiting.end())
			faults.push_back(it->second + " before its parent");
	}
};

TEST_F(RtsCatchUp, LateDaemonGetsEveryRecordParentsFirstWhateverItsOrder)
{
	const order_case cases[] = {
		{"mode, then topics", {{true, M_RESYNC}, {false, T_ALL}}},
		{"topics, then mode", {{false, T_ALL}, {true, M_RESYNC}}},
		{"held mode, topics, caught-up mode", {{true, M_WAIT}, {false, T_ALL}, {true, M_RESYNC}}},
		{"mode, interfaces, then all topics",
		    {{true, M_RESYNC_LOW}, {false, T_IFD | T_IFL | T_IFF}, {false, T_ALL}}},
		{"interfaces, mode, then all topics",
		    {{false, T_IFD | T_IFL | T_IFF}, {true, M_RESYNC_LOW}, {false, T_ALL}}},
		{"routes, mode, then all topics", {{false, T_RT}, {true, M_RESYNC}, {false, T_ALL}}},
	};
	for (const order_case &c : cases) {
		SCOPED_TRACE(c.name);
		uint32_t fd = route_socket();
		for (const step &s : c.steps)
			ASSERT_EQ(s.mode ? set_mode(fd, (uint32_t)s.value) : setflags(fd, s.value), 0);
		reading r;
		std::vector<uint8_t> b;
		for (int n = 0; !(b = receive(fd)).empty(); n++) {
			ASSERT_LT(n, 10000);
			uint8_t type;
			void *m = decode(b, &type);
			ASSERT_NE(m, nullptr);
			switch (type) {
			case RTS_TYPE_IFD:
				r.add(key{RTS_TYPE_IFD, ((ifdev_msg_rec *)m)->devidx, 0}, "device");
				break;
			case RTS_TYPE_IFL: {
				auto *l = (ifl_msg_rec *)m;
				r.after(key{RTS_TYPE_IFD, l->devidx, 0}, "unit");
				r.add(key{RTS_TYPE_IFL, l->ifl_index.index, 0}, "unit");
				break;
			}
			case RTS_TYPE_IFF: {
				auto *f = (iff_msg_rec *)m;
				r.after(key{RTS_TYPE_IFL, f->ifl_index.index, 0}, "family");
				r.family_told(key{RTS_TYPE_IFF, f->ifl_index.index, f->af});
				r.add(key{RTS_TYPE_IFF, f->ifl_index.index, f->af}, "family");
				break;
			}
			case RTS_TYPE_IFA: {
				auto *a = (ifa_msg_rec *)m;
				r.after(key{RTS_TYPE_IFF, a->ifl_index.index, a->af}, "address");
				break;
			}
			case RTS_TYPE_RNH: {
				auto *h = (rnh_msg_rec *)m;
				EXPECT_EQ(h->hdr.op, 1);
				if (h->ifl_index.index != 0)
					r.after_family(key{RTS_TYPE_IFF, h->ifl_index.index, h->af},
					    "next hop " + std::to_string(h->nh_index.index) + " (unit " +
					        std::to_string(h->ifl_index.index) + ", family " + std::to_string(h->af) + ")");
				r.add(key{RTS_TYPE_RNH, h->nh_index.index, 0}, "next hop " + std::to_string(h->nh_index.index));
				break;
			}
			case RTS_TYPE_RT: {
				auto *t = (rt_msg_rec *)m;
				EXPECT_EQ(t->hdr.op, 1);
				const uint8_t *p = t->dest.addr.ptr.get();
				key k{RTS_TYPE_RT, t->dest.addr.len >= 4 ? le32dec(p) : 0, t->dest.plen};
				if (routes.count(k) != 0)
					r.after(key{RTS_TYPE_RNH, t->nh_index.index, 0}, "route");
				if (t->af == 2 && t->table_id == 0)
					r.add(k, "route");
				break;
			}
			default:
				break;
			}
		}
		for (const auto &[family, what] : r.waiting)
			if (std::get<1>(family) == ifl)
				ADD_FAILURE() << what << " without its parent";
		for (const std::string &f : r.faults)
			ADD_FAILURE() << f;
		EXPECT_EQ(r.seen.count(key{RTS_TYPE_IFL, ifl, 0}), 1u);
		EXPECT_EQ(r.seen.count(key{RTS_TYPE_IFF, ifl, 2}), 1u);
		for (uint32_t nh : nhs)
			EXPECT_EQ(r.seen.count(key{RTS_TYPE_RNH, nh, 0}), 1u) << "next hop " << nh;
		for (const key &k : routes)
			EXPECT_EQ(r.seen.count(k), 1u) << "route " << std::get<1>(k);
		// Nothing more comes once the state is told.
		EXPECT_TRUE(receive(fd).empty());
	}
}

} // namespace
