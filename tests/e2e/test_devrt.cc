// Device routes from a host producer on its routing socket, through the
// system-call bridge to build/kernel: routes of family 57 whose data is a
// device route go into the family's table, the kernel's device-route
// thread reads them back on its own socket, and once the marker commits
// them they show in the stack role this member reads back; malformed ones
// are logged and left out.
#include "schema/gencfg.h"
#include "schema/ifd.h"
#include "schema/ifl.h"
#include "schema/rtmsg.h"
#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_records.h"
#include "tests/e2e/devrt_producer.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/host/codec/low_arena.h"

namespace {

class DevrtProducer : public RtsBridgeTest {
protected:
	low_arena arena;
	DevrtProducer() : RtsBridgeTest(KERNEL_BIN) {}

	rt_msg_rec *route(uint8_t op, uint8_t local, uint8_t remote, const devrt_info *info, uint16_t prefix_bits = 16)
	{
		return devrt_route_msg(arena, op, local, remote, info, prefix_bits);
	}
	static devrt_info member(uint32_t id, int32_t mode, uint8_t global)
	{
		devrt_info i = {};
		i.member_id = id;
		i.member_mode = mode;
		i.global_id = global;
		i.remote_sysid.id[0] = 2;
		i.remote_sysid.id[5] = (uint8_t)id;
		return i;
	}
	static devrt_info marker()
	{
		devrt_info i = {};
		i.is_marker = 1;
		memset(i.remote_sysid.id, 0xff, 6);
		return i;
	}
	// A route message far larger than the fixed envelope buffer needs.
	int write(uint32_t fd, rt_msg_rec *m)
	{
		using libsyscall::arg;
		rts_msg_rec msg = {};
		msg.rts_msg_type = sysabi::RTS_TYPE_RT;
		msg.member.set(m);
		std::vector<uint8_t> buf(16384);
		uint32_t n = idr_encode_rts_msg_0(&msg, buf.data(), (uint32_t)buf.size());
		EXPECT_TRUE(n > 0 && n <= buf.size());
		return c.call(sysabi::CALL_write, {arg::value_of(fd), arg::in(buf.data(), n), arg::value_of(n)}).error;
	}
};

TEST_F(DevrtProducer, CommittedRoutesSetThisMembersRole)
{
	uint32_t fd = route_socket();
	devrt_info self = member(0, 2, 0), master = member(1, 1, 0), mk = marker();
	auto role_is = [&](int32_t want) { return wait_until(20000, [&] { return sysctl_int("hw.vc.chassis_role") == want; }); };
	// Pending until the marker comes: the role stays unknown.
	EXPECT_EQ(write(fd, route(1, 0, 0, &self)), 0);
	EXPECT_EQ(write(fd, route(1, 0, 1, &master)), 0);
	EXPECT_EQ(sysctl_int("hw.vc.chassis_role"), 0);
	EXPECT_EQ(write(fd, route(1, 0, 255, &mk)), 0);
	EXPECT_TRUE(role_is(2));
	// While the marker stays, every message commits on its own.
	self.member_mode = 3;
	EXPECT_EQ(write(fd, route(2, 0, 0, &self)), 0);
	EXPECT_TRUE(role_is(3));
	// This member as a second master is never committed.
	self.member_mode = 1;
	EXPECT_EQ(write(fd, route(2, 0, 0, &self)), 0);
	// The old master leaves: the table is whole again.
	EXPECT_EQ(write(fd, route(3, 0, 1, nullptr)), 0);
	EXPECT_TRUE(role_is(1)) << tail_of(k.console(), 20);
}

// The stack state follows the members the producer's routes describe: a
// member that leaves is no longer present or valid.
TEST_F(DevrtProducer, CommittedRoutesSetMemberPresence)
{
	uint32_t fd = route_socket();
	devrt_info self = member(0, 1, 0), m2 = member(2, 3, 0), m4 = member(4, 4, 0), mk = marker();
	auto presence_is = [&](int32_t want) {
		return wait_until(20000, [&] { return sysctl_int("hw.vc.member_presence_bitmap") == want; });
	};
	EXPECT_EQ(write(fd, route(1, 0, 0, &self)), 0);
	EXPECT_EQ(write(fd, route(1, 0, 6, &m2)), 0);
	EXPECT_EQ(write(fd, route(1, 0, 12, &m4)), 0);
	EXPECT_EQ(sysctl_int("hw.vc.member_presence_bitmap"), 0);
	EXPECT_EQ(write(fd, route(1, 0, 255, &mk)), 0);
	EXPECT_TRUE(presence_is(0x15));
	EXPECT_EQ(sysctl_int("hw.vc.member_valid_bitmap"), 0x05);   // member 4 is not part of the stack
	EXPECT_EQ(write(fd, route(3, 0, 6, nullptr)), 0);
	EXPECT_TRUE(presence_is(0x11));
	EXPECT_EQ(sysctl_int("hw.vc.member_valid_bitmap"), 0x01);
}

// A malformed device route is the table's like any route, but the thread
// logs why the library cannot take it and leaves it out; data claiming
// more than the message holds is refused at the write.
TEST_F(DevrtProducer, MalformedRoutesAreLoggedAndLeftOut)
{
	uint32_t fd = route_socket();
	devrt_info ok = member(0, 1, 0), mk = marker();
	devrt_info many = ok;
	many.vc_route_count = 9;
	devrt_info bad_marker = mk;
	bad_marker.remote_sysid.id[0] = 0;
	struct {
		const char *what;
		rt_msg_rec *m;
		const char *logged;
	} cases[] = {
		{ "three prefix bytes", route(1, 0, 0, &ok, 24), "devrt_entry_rtsock_msg_handler Prefix decode failed" },
		{ "local device 8", route(1, 8, 0, &ok), nullptr },
		{ "nine routes", route(1, 0, 2, &many), nullptr },
		{ "marker without the marker id", route(1, 0, 254, &bad_marker), nullptr },
		{ "no data", route(1, 0, 3, nullptr), "devrt_entry_rtsock_msg_handler:Invalid tlv sub-type" },
	};
	for (auto &c : cases)
		EXPECT_EQ(write(fd, c.m), 0) << c.what;
	for (auto &c : cases) {
		if (c.logged != nullptr) {
			EXPECT_TRUE(wait_until(20000, [&] { return k.console().find(c.logged) != std::string::npos; }))
			    << c.what << tail_of(k.console(), 20);
		}
	}
	EXPECT_EQ(write(fd, route(3, 0, 7, nullptr)), sysabi::SYS_ENOENT);   // no such route
	rt_msg_rec *cut = route(1, 0, 5, &ok);
	cut->attr_data.len = 40;
	EXPECT_EQ(write(fd, cut), sysabi::SYS_EINVAL);
	// Nothing of them reached the library: the good route and the marker
	// commit as if alone.
	EXPECT_EQ(write(fd, route(1, 0, 0, &ok)), 0);
	EXPECT_EQ(write(fd, route(1, 0, 255, &mk)), 0);
	EXPECT_TRUE(wait_until(20000, [&] { return sysctl_int("hw.vc.chassis_role") == 1; })) << tail_of(k.console(), 30);
}

// The stack's own ports, their units and the stacking blob are the
// library's: the interface model, which has no "vcp-" devices, never sees
// them; a read of one is refused (it would make an ifd), and so is a port
// without its media record or one the library does not know.
TEST_F(DevrtProducer, StackPortsUnitsAndBlobsGoToTheLibrary)
{
	uint32_t fd = route_socket();
	auto zeroed = [&](uint32_t n) {
		void *p = arena.alloc(n);
		memset(p, 0, n);
		return p;
	};
	auto text = [&](idl_bytes *b, const char *t) {
		uint32_t n = (uint32_t)strlen(t) + 1;
		auto *p = (uint8_t *)zeroed(n);
		memcpy(p, t, n);
		b->ptr.set(p);
		b->len = n;
	};
	auto port = [&](uint8_t op, const char *name, uint16_t index, bool media = true) {
		auto *r = (ifdev_msg_rec *)zeroed(sizeof(ifdev_msg_rec));
		rts_request_hdr(&r->hdr, 106, 5, op, 0, sizeof(ifdev_msg_rec));
		text(&r->name, name);
		r->devidx = index;
		if (media) {
			auto *md = (ifmedia_rec *)zeroed(sizeof(ifmedia_rec));
			md->m12 = 3ull << 40;
			r->media.ptr.set(md);
			r->media.count = 1;
		}
		return r;
	};
	auto unit = [&](uint8_t op, const char *dev, uint32_t index) {
		auto *r = (ifl_msg_rec *)zeroed(sizeof(ifl_msg_rec));
		rts_request_hdr(&r->hdr, 107, 6, op, 0, sizeof(ifl_msg_rec));
		text(&r->devname, dev);
		r->ifl_index.index = index;
		return r;
	};
	auto blob = [&](uint16_t major) {
		auto *r = (gencfg_msg_rec *)zeroed(sizeof(gencfg_msg_rec));
		rts_request_hdr(&r->hdr, 105, 72, 1, 0, sizeof(gencfg_msg_rec));
		r->gm_major = major;
		r->gm_flags = 0x2;   // keyed
		text(&r->gm_key, "stack");
		return r;
	};
	EXPECT_EQ(write_member(fd, 5, port(1, "vcp-255/1/0", 300)), 0);
	EXPECT_EQ(write_member(fd, 6, unit(1, "vcp-255/1/0", 77)), 0);
	EXPECT_EQ(write_member(fd, 72, blob(35)), 0);
	// Other blobs are the blob store's alone.
	EXPECT_EQ(write_member(fd, 72, blob(34)), 0);
	EXPECT_EQ(write_member(fd, 5, port(4, "vcp-255/1/0", 300)), sysabi::SYS_EOPNOTSUPP);
	EXPECT_EQ(write_member(fd, 5, port(1, "vcp-255/1/1", 301, false)), sysabi::SYS_EINVAL);
	EXPECT_EQ(write_member(fd, 5, port(3, "vcp-255/1/2", 302)), sysabi::SYS_ESRCH);
	EXPECT_EQ(write_member(fd, 6, unit(3, "vcp-255/1/0", 77)), 0);
	EXPECT_EQ(write_member(fd, 5, port(3, "vcp-255/1/0", 300)), 0);
	// Gone: a second delete finds nothing.
	EXPECT_EQ(write_member(fd, 5, port(3, "vcp-255/1/0", 300)), sysabi::SYS_ESRCH);
}

} // namespace
