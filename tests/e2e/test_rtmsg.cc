// Route messages from a host daemon through the system-call bridge, on
// build/kernel-ktestdom (its test unit, the unit's next-hop maker and the
// resolve request are described in tests/sys/netrtsock/rts_nh_testmod.cc):
// add, get and delete routes over next hops the kernel makes, route tables
// by name, reports to
// route subscribers, the route dump, the resolve message of a 21-bit
// prefix, and a slow reader of the ifstate stream that sees a route's next
// hop before the route and keeps a changed route's old next hop alive
// until it has read the change.
#include <functional>

#include "schema/info.h"
#include "schema/rnhmsg.h"
#include "schema/rtbmsg.h"
#include "schema/rtmsg.h"
#include "schema/rtsmsg.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/host/codec/low_arena.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

constexpr uint64_t TOPIC_NH = 1ull << RTS_TOPIC_NH, TOPIC_RT = 1ull << RTS_TOPIC_RT;
constexpr uint8_t GW1[8] = {8, 2, 0, 0, 10, 0, 0, 1};
constexpr uint8_t GW2[8] = {8, 2, 0, 0, 10, 0, 0, 2};
constexpr uint32_t NET10_1 = 0x0a010000, NET10_2 = 0x0a020000;

class RtMsg : public RtsUnitBridgeTest {
protected:
	low_arena arena;

	// A unicast route to a/plen through gw on the test unit.
	rt_msg_rec *request(uint8_t op, uint32_t a, uint16_t plen, const uint8_t *gw = GW1)
	{
		auto *m = (rt_msg_rec *)arena.alloc(sizeof(rt_msg_rec));
		memset(m, 0, sizeof(*m));
		m->hdr.version = 104;
		m->hdr.type = 2;
		m->hdr.op = op;
		m->hdr.seq = 700 + op;
		m->hdr.msglen = m->hdr.recsize = 228;
		m->af = 2;
		m->rt_type = 1;
		m->nh_type = 2;
		m->out_idx.index.index = ifl;
		auto *p = (uint8_t *)arena.alloc(4);
		p[0] = (uint8_t)(a >> 24);
		p[1] = (uint8_t)(a >> 16);
		p[2] = (uint8_t)(a >> 8);
		p[3] = (uint8_t)a;
		m->dest.plen = plen;
		m->dest.addr.ptr.set(p);
		m->dest.addr.len = 4;
		m->gw_addrs.ptr.set(rts_gateway_in(arena, gw));
		m->gw_addrs.count = 1;
		return m;
	}
	int write(uint32_t fd, rt_msg_rec *m) { return write_member(fd, 2, m); }
	int send_op(uint32_t fd, uint8_t op, uint32_t a, uint16_t plen, const uint8_t *gw = GW1)
	{
		return write(fd, request(op, a, plen, gw));
	}
	// A received message decoded into the arena, with its member type.
	void *decode(const std::vector<uint8_t> &b, uint32_t *type)
	{
		*type = 0;
		if (b.empty())
			return nullptr;
		rts_msg_rec msg = {};
		int32_t used = idr_decode_rts_msg_0(&msg, b.data(), (uint32_t)b.size(), low_arena::alloc_cb, &arena);
		if (used <= 0)
			return nullptr;
		*type = msg.rts_msg_type;
		return msg.member.get();
	}
	rt_msg_rec *next_route(uint32_t fd)
	{
		uint32_t type;
		void *m = decode(receive(fd), &type);
		return type == 2 ? (rt_msg_rec *)m : nullptr;
	}
	rnh_msg_rec *next_nh(uint32_t fd)
	{
		uint32_t type;
		void *m = decode(receive(fd), &type);
		return type == 10 ? (rnh_msg_rec *)m : nullptr;
	}
	// net.routetable kind 1 of IPv4 table 0 with the selection mask.
	std::vector<rt_msg_rec *> dump(uint32_t mask, int *error)
	{
		int mib[7] = {4, 17, 1, 2, 0, (int)mask, 0};
		std::vector<rt_msg_rec *> out;
		for (void *m : routetable_dump(mib, 7, 1u << 16, 2, arena, error))
			out.push_back((rt_msg_rec *)m);
		return out;
	}
};

bool is_prefix(const rt_msg_rec *m, uint32_t a, uint16_t plen)
{
	if (m->dest.plen != plen || m->dest.addr.len < 4)
		return false;
	const uint8_t *p = m->dest.addr.ptr.get();
	return p[0] == (uint8_t)(a >> 24) && p[1] == (uint8_t)(a >> 16);
}

TEST_F(RtMsg, AddGetChangeAndDeleteRoutes)
{
	uint32_t fd = route_socket();
	ASSERT_EQ(send_op(fd, 1, NET10_1, 16), 0);
	EXPECT_TRUE(receive(fd).empty());
	ASSERT_EQ(send_op(fd, 4, NET10_1, 16), 0);
	rt_msg_rec *m = next_route(fd);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, 4);
	EXPECT_EQ(m->hdr.seq, 704u);
	EXPECT_EQ(m->hdr.version, 104);
	EXPECT_TRUE(is_prefix(m, NET10_1, 16));
	EXPECT_EQ(m->nh_type, 2);
	EXPECT_EQ(m->out_idx.index.index, ifl);
	ASSERT_EQ(m->gw_addrs.count, 1u);
	EXPECT_EQ(memcmp(m->gw_addrs.ptr.get()[0].sa.get(), GW1, 8), 0);
	uint32_t nh1 = m->nh_index.index;
	EXPECT_NE(nh1, 0u);
	// Change-and-get to another gateway answers as a get, with another next hop.
	ASSERT_EQ(send_op(fd, 9, NET10_1, 16, GW2), 0);
	m = next_route(fd);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, 4);
	EXPECT_NE(m->nh_index.index, nh1);
	EXPECT_EQ(memcmp(m->gw_addrs.ptr.get()[0].sa.get(), GW2, 8), 0);
	ASSERT_EQ(send_op(fd, 3, NET10_1, 16), 0);
	EXPECT_TRUE(receive(fd).empty());
	EXPECT_EQ(send_op(fd, 4, NET10_1, 16), SYS_ENOENT);
	// Refused before anything is made: a family out of range.
	rt_msg_rec *bad = request(1, NET10_1, 16);
	bad->af = 81;
	EXPECT_EQ(write(fd, bad), SYS_ENOPROTOOPT);
}

TEST_F(RtMsg, SubscribersGetReportsAndTheDumpListsRoutes)
{
	uint32_t fd = route_socket(), sub = route_socket(), other = route_socket();
	ASSERT_EQ(setflags(sub, TOPIC_RT | RTCB_FLAG_OWN_ALL), 0);
	ASSERT_EQ(setflags(other, 1ull << RTS_TOPIC_RTC | RTCB_FLAG_OWN_ALL), 0);
	ASSERT_EQ(send_op(fd, 1, NET10_1, 16), 0);
	ASSERT_EQ(send_op(fd, 1, NET10_2, 16, GW2), 0);
	rt_msg_rec *m = next_route(sub);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, 1);
	EXPECT_EQ(m->hdr.seq, 1u);
	EXPECT_TRUE(is_prefix(m, NET10_1, 16));
	m = next_route(sub);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(is_prefix(m, NET10_2, 16));
	EXPECT_TRUE(receive(other).empty());
	EXPECT_TRUE(receive(fd).empty());

	int error = 0;
	std::vector<rt_msg_rec *> all = dump(0x80, &error);
	EXPECT_EQ(error, 0);
	int ours = 0;
	for (rt_msg_rec *d : all) {
		EXPECT_EQ(d->hdr.op, 4);
		ours += is_prefix(d, NET10_1, 16) || is_prefix(d, NET10_2, 16);
	}
	EXPECT_EQ(ours, 2);
	// Cloned routes only: none of ours.
	all = dump(0x200, &error);
	EXPECT_EQ(error, 0);
	for (rt_msg_rec *d : all)
		EXPECT_FALSE(is_prefix(d, NET10_1, 16) || is_prefix(d, NET10_2, 16));
}

// The resolve message of 10.1.15.0/21: prefix length 21 and the bytes
// 10, 1, 8, 0 (the last partial byte keeps its top five bits).
TEST_F(RtMsg, ResolveMessageOfATwentyOneBitPrefix)
{
	uint32_t fd = route_socket();
	sysctl_set("debug.rtsnh.resolve", (int32_t)fd);
	std::vector<uint8_t> b = receive(fd);
	ASSERT_EQ(b.size(), 44u);
	EXPECT_EQ(b[4], 99);
	EXPECT_EQ(b[5], 11);
	EXPECT_EQ(b[6], 1);
	EXPECT_EQ(le32dec(&b[8]), 44u);
	EXPECT_EQ(le32dec(&b[16]), 1u);
	EXPECT_EQ(le16dec(&b[20]), 40);
	EXPECT_EQ(le32dec(&b[28]), 77u);
	EXPECT_EQ(le32dec(&b[32]), 0x1234u);
	EXPECT_EQ(le16dec(&b[38]), 21);
	const uint8_t want[4] = {10, 1, 8, 0};
	EXPECT_EQ(memcmp(&b[40], want, 4), 0);
}

// A slow reader of the ifstate stream: it gets a route's next hop before
// the route; when the route moves to another next hop, the old next hop
// stays (a get by its index finds it) until the reader has read the change.
TEST_F(RtMsg, SlowReaderKeepsTheOldNextHopUntilItReadsTheChange)
{
	uint32_t fd = route_socket(), reader = route_socket();
	uint8_t mode[4];
	le32enc(mode, 1);
	ASSERT_EQ(setopt(reader, ROUTE_ASYNC_MODE, mode, 4), 0);
	ASSERT_EQ(setflags(reader, TOPIC_NH | TOPIC_RT), 0);
	ASSERT_EQ(send_op(fd, 8, NET10_1, 16), 0);
	rt_msg_rec *m = next_route(fd);
	ASSERT_NE(m, nullptr);
	uint32_t old_nh = m->nh_index.index;
	// Next hop first, then the route.
	rnh_msg_rec *n = next_nh(reader);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->hdr.op, 1);
	EXPECT_EQ(n->nh_index.index, old_nh);
	m = next_route(reader);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, 1);
	EXPECT_EQ(m->nh_index.index, old_nh);
	EXPECT_TRUE(receive(reader).empty());

	ASSERT_EQ(send_op(fd, 2, NET10_1, 16, GW2), 0);
	// The reader is behind: the old next hop is still there.
	rnh_msg_rec *q = (rnh_msg_rec *)arena.alloc(sizeof(rnh_msg_rec));
	memset(q, 0, sizeof(*q));
	q->hdr.version = 109;
	q->hdr.type = 10;
	q->hdr.op = 4;
	q->hdr.msglen = q->hdr.recsize = 716;
	q->nh_index.index = old_nh;
	q->af = 2;
	q->nh_type = 2;
	auto get_nh = [&]() { return write_member(fd, 10, q); };
	ASSERT_EQ(get_nh(), 0);
	n = next_nh(fd);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->nh_index.index, old_nh);

	// The new next hop, then the change; once read, the old one is gone.
	n = next_nh(reader);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->hdr.op, 1);
	EXPECT_NE(n->nh_index.index, old_nh);
	m = next_route(reader);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, 2);
	EXPECT_EQ(m->nh_index.index, n->nh_index.index);
	EXPECT_EQ(get_nh(), SYS_ENOENT);
	n = next_nh(reader);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->hdr.op, 3);
	EXPECT_EQ(n->nh_index.index, old_nh);
}

// A route table made by name is read back by name, and is gone after its
// delete.
TEST_F(RtMsg, RouteTablesByName)
{
	uint32_t fd = route_socket();
	auto table = [&](uint8_t op, const char *name, uint16_t id) {
		return write_member(fd, 1, rts_table_request(arena, op, 900 + op, name, id, 4));
	};
	ASSERT_EQ(table(1, "e2e-blue", 0xffff), 0);
	EXPECT_TRUE(receive(fd).empty());
	ASSERT_EQ(table(4, "e2e-blue", 0xffff), 0);
	uint32_t type;
	auto *m = (rtb_msg_rec *)decode(receive(fd), &type);
	ASSERT_EQ(type, 1u);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->rtbm_hdr.op, 4);
	EXPECT_EQ(m->rtbm_hdr.seq, 904u);
	EXPECT_EQ(m->rtbm_af, 2);
	ASSERT_EQ(m->rtbm_name.len, 9u);
	EXPECT_EQ(memcmp(m->rtbm_name.ptr.get(), "e2e-blue", 9), 0);
	uint16_t id = m->rtbm_id;
	ASSERT_EQ(table(3, nullptr, id), 0);
	EXPECT_EQ(table(4, "e2e-blue", 0xffff), SYS_ENOENT);
}

// Every reply names its header's items as the route's (has_info 1), on the
// wire: the reply decodes and encodes back to the bytes received, and the
// same reply with has_info 0 differs from them in that one byte.
TEST_F(RtMsg, RepliesMarkTheirItemsAsTheRoutes)
{
	uint32_t fd = route_socket();
	ASSERT_EQ(send_op(fd, 1, NET10_2, 16, GW2), 0);
	auto match = [&]() {
		auto *q = (rtm_msg_rec *)arena.alloc(sizeof(rtm_msg_rec));
		memset(q, 0, sizeof(*q));
		rts_request_hdr(&q->hdr, 99, 12, 4, 12, sizeof(*q));
		q->af = 2;
		auto *host = (uint8_t *)arena.alloc(4);
		host[0] = 10, host[1] = 2, host[2] = 7, host[3] = 9;
		q->dest.plen = 32;
		q->dest.addr.ptr.set(host);
		q->dest.addr.len = 4;
		return write_member(fd, 12, q);
	};
	struct reply_case {
		const char *what;
		uint8_t op;   // of the reply
		std::function<int()> ask;
	} cases[] = {
		{"add-and-get", 4, [&] { return send_op(fd, 8, NET10_1, 16); }},
		{"get", 4, [&] { return send_op(fd, 4, NET10_1, 16); }},
		{"change-and-get", 4, [&] { return send_op(fd, 9, NET10_1, 16, GW2); }},
		{"get-next", 5, [&] { return send_op(fd, 5, NET10_1, 16); }},
		{"route match", 4, match},
	};
	for (const reply_case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(c.ask(), 0);
		std::vector<uint8_t> b = receive(fd);
		ASSERT_FALSE(b.empty());
		rts_msg_rec msg = {};
		ASSERT_EQ(idr_decode_rts_msg_0(&msg, b.data(), (uint32_t)b.size(), low_arena::alloc_cb, &arena),
		    (int32_t)b.size());
		ASSERT_EQ(msg.rts_msg_type, 2u);
		auto *m = (rt_msg_rec *)msg.member.get();
		EXPECT_EQ(m->hdr.op, c.op);
		EXPECT_EQ(m->has_info, 1);
		std::vector<uint8_t> again(b.size());
		ASSERT_EQ(idr_encode_rts_msg_0(&msg, again.data(), (uint32_t)again.size()), (uint32_t)b.size());
		EXPECT_EQ(again, b);
		m->has_info = 0;
		ASSERT_EQ(idr_encode_rts_msg_0(&msg, again.data(), (uint32_t)again.size()), (uint32_t)b.size());
		size_t differ = 0;
		for (size_t i = 0; i < b.size(); i++)
			if (again[i] != b[i]) {
				differ++;
				EXPECT_EQ(b[i], 1) << "at " << i;
			}
		EXPECT_EQ(differ, 1u);
		EXPECT_TRUE(receive(fd).empty());
	}
}

} // namespace
