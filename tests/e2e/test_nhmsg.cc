// Next-hop messages from a host daemon through the system-call bridge, on
// build/kernel-ktestdom (its test unit and that unit's next-hop maker are
// described in tests/sys/netrtsock/rts_nh_testmod.cc): add and get next
// hops, reports to subscribers, the dump by adder, and a slow reader of the
// ifstate stream holding a deleted next hop's index until it has read the
// delete.
#include "schema/info.h"
#include "schema/rnhmember.h"
#include "schema/rnhmsg.h"
#include "schema/rtsmsg.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/host/codec/low_arena.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

constexpr uint64_t TOPIC_NH = 1ull << RTS_TOPIC_NH;
constexpr uint8_t GW1[8] = {8, 2, 0, 0, 10, 0, 0, 1};
constexpr uint8_t GW2[8] = {8, 2, 0, 0, 10, 0, 0, 2};

class NhMsg : public RtsUnitBridgeTest {
protected:
	low_arena arena;

	// A request record in the arena, for the caller to fill.
	rnh_msg_rec *request(uint8_t op, uint32_t index, const uint8_t *gw = GW1, uint8_t type = 2)
	{
		auto *m = (rnh_msg_rec *)arena.alloc(sizeof(rnh_msg_rec));
		memset(m, 0, sizeof(*m));
		m->hdr.version = 109;
		m->hdr.type = 10;
		m->hdr.op = op;
		m->hdr.seq = 500 + op;
		m->hdr.msglen = m->hdr.recsize = 716;
		m->nh_index.index = index;
		m->ifl_index.index = ifl;
		m->af = 2;
		m->nh_type = type;
		if (gw != nullptr) {
			m->gw_addrs.ptr.set(rts_gateway_in(arena, gw));
			m->gw_addrs.count = 1;
		}
		return m;
	}
	int write(uint32_t fd, rnh_msg_rec *m) { return write_member(fd, 10, m); }
	int send_op(uint32_t fd, uint8_t op, uint32_t index, const uint8_t *gw = GW1)
	{
		return write(fd, request(op, index, gw));
	}
	// A received next-hop message decoded into the arena; null when the
	// bytes are none or not one.
	rnh_msg_rec *decode(const std::vector<uint8_t> &b)
	{
		if (b.empty())
			return nullptr;
		rts_msg_rec msg = {};
		int32_t used = idr_decode_rts_msg_0(&msg, b.data(), (uint32_t)b.size(), low_arena::alloc_cb, &arena);
		if (used <= 0 || msg.rts_msg_type != 10) {
			rts_msg_map map = {};
			used = tlv_decode_rts_msg_0(&msg, &map, b.data(), (uint32_t)b.size(), low_arena::alloc_cb, &arena);
			if (used <= 0 || msg.rts_msg_type != 10)
				return nullptr;
		}
		return (rnh_msg_rec *)msg.member.get();
	}
	rnh_msg_rec *next(uint32_t fd) { return decode(receive(fd)); }
	// net.routetable kind 6 of the adder and logical router; the messages.
	std::vector<rnh_msg_rec *> dump(uint32_t adder, uint32_t lr, int *error)
	{
		int mib[8] = {4, 17, 6, 0, 0, 0, (int)adder, (int)lr};
		std::vector<rnh_msg_rec *> out;
		for (void *m : routetable_dump(mib, 8, 1u << 18, 10, arena, error))
			out.push_back((rnh_msg_rec *)m);
		return out;
	}
};

bool has_item(const rnh_msg_rec *m, uint32_t type)
{
	for (uint32_t i = 0; i < m->hdr.info.count; i++)
		if (m->hdr.info.ptr.get()[i].get()->sel == type)
			return true;
	return false;
}

TEST_F(NhMsg, AddGetAndDeleteNextHops)
{
	uint32_t fd = route_socket();
	// Add-and-get answers with the next hop as a get.
	ASSERT_EQ(send_op(fd, 8, 0), 0);
	rnh_msg_rec *m = next(fd);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, 4);
	EXPECT_EQ(m->hdr.seq, 508u);
	EXPECT_EQ(m->nh_type, 2);
	EXPECT_EQ(m->af, 2);
	EXPECT_EQ(m->ifl_index.index, ifl);
	ASSERT_EQ(m->gw_addrs.count, 1u);
	EXPECT_EQ(memcmp(m->gw_addrs.ptr.get()[0].sa.get(), GW1, 8), 0);
	EXPECT_TRUE(has_item(m, 0x200000c));
	uint32_t index = m->nh_index.index;
	ASSERT_NE(index, 0u);
	// A plain add of what this adder holds: 13, no reply.
	EXPECT_EQ(send_op(fd, 1, 0), SYS_EACCES);
	EXPECT_TRUE(receive(fd).empty());
	// Get by index, and get-next from the index before, find it.
	ASSERT_EQ(send_op(fd, 4, index), 0);
	m = next(fd);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->nh_index.index, index);
	ASSERT_EQ(send_op(fd, 5, index - 1), 0);
	m = next(fd);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, 5);
	EXPECT_EQ(m->nh_index.index, index);
	// Deleted by its adder, it is gone.
	ASSERT_EQ(send_op(fd, 3, index), 0);
	EXPECT_EQ(send_op(fd, 4, index), SYS_ENOENT);
	// A unilist whose member length does not fit its members.
	rnh_msg_rec *bad = request(1, 0, nullptr, 3);
	auto *members = (rnhlist_info_rec *)arena.alloc(2 * sizeof(rnhlist_info_rec));
	memset(members, 0, 2 * sizeof(rnhlist_info_rec));
	members[0].rnhi_len = members[1].rnhi_len = 196;
	bad->nh_info.sel = 3;
	bad->nh_info.u.rnh_info_unilist.members.ptr.set(members);
	bad->nh_info.u.rnh_info_unilist.members.count = 2;
	bad->nh_info_len = 3 * 196;
	EXPECT_EQ(write(fd, bad), SYS_EINVAL);
}

TEST_F(NhMsg, SubscribersGetReportsAndTheDumpListsByAdder)
{
	uint32_t fd = route_socket(), sub = route_socket(), other = route_socket();
	ASSERT_EQ(setflags(sub, TOPIC_NH | RTCB_FLAG_OWN_ALL), 0);
	ASSERT_EQ(setflags(other, 1ull << RTS_TOPIC_RT | RTCB_FLAG_OWN_ALL), 0);
	ASSERT_EQ(send_op(fd, 1, 0, GW1), 0);
	ASSERT_EQ(send_op(fd, 1, 0, GW2), 0);
	rnh_msg_rec *m = next(sub);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, 1);
	EXPECT_EQ(m->hdr.seq, 1u);
	EXPECT_EQ(m->nh_type, 2);
	EXPECT_TRUE(receive(other).empty());

	int error = 0;
	// Every adder: the two, among the kernel's own next hops.
	EXPECT_GE(dump(0, 255, &error).size(), 2u);
	EXPECT_EQ(error, 0);
	// The sockets' adder id is the default sender id, 3.
	EXPECT_EQ(dump(3, 255, &error).size(), 2u);
	EXPECT_EQ(dump(4, 255, &error).size(), 0u);
	EXPECT_EQ(dump(0, 7, &error).size(), 0u);
	dump(128, 255, &error);
	EXPECT_EQ(error, SYS_EINVAL);
	std::vector<rnh_msg_rec *> all = dump(3, 255, &error);
	for (rnh_msg_rec *d : all) {
		EXPECT_EQ(d->hdr.op, 4);
		EXPECT_EQ(d->nh_type, 2);
	}
}

// A slow reader of the ifstate stream that has read a next hop's add: the
// deleted next hop's index cannot be had again until it has read the delete.
TEST_F(NhMsg, SlowReaderHoldsADeletedIndex)
{
	uint32_t fd = route_socket(), reader = route_socket();
	uint8_t mode[4];
	le32enc(mode, 1);
	ASSERT_EQ(setopt(reader, ROUTE_ASYNC_MODE, mode, 4), 0);
	ASSERT_EQ(setflags(reader, TOPIC_NH), 0);
	ASSERT_EQ(send_op(fd, 8, 0), 0);
	rnh_msg_rec *m = next(fd);
	ASSERT_NE(m, nullptr);
	uint32_t index = m->nh_index.index;
	// The reader reads the add, then falls behind.
	m = next(reader);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, 1);
	EXPECT_EQ(m->nh_index.index, index);
	ASSERT_EQ(send_op(fd, 3, index), 0);
	EXPECT_EQ(send_op(fd, 1, index, GW2), SYS_ENOMEM);
	EXPECT_EQ(send_op(fd, 1, index, GW2), SYS_ENOMEM);
	// It catches up: the delete.
	m = next(reader);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->hdr.op, 3);
	EXPECT_EQ(m->nh_index.index, index);
	EXPECT_TRUE(has_item(m, 0x200000c));
	EXPECT_TRUE(receive(reader).empty());
	// Now the index is free.
	ASSERT_EQ(send_op(fd, 8, index, GW2), 0);
	m = next(fd);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->nh_index.index, index);
	EXPECT_EQ(memcmp(m->gw_addrs.ptr.get()[0].sa.get(), GW2, 8), 0);
}

} // namespace
