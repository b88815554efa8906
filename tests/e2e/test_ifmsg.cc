// Interface messages through the system-call bridge, on build/kernel-ktestdom
// (whose "ge" devices are described in tests/sys/netrtsock/ifmsg_testmod.cc):
// a daemon adds a device and a unit and gets them back; other daemons'
// subscribed sockets are told, the writer's own are not; a deleted
// device's index stays taken while a slow reader of the ifstate stream has
// not read the delete; a late reader gets device, unit and family in that
// order (the kernel tests reorder the chain behind it); a subscriber of IPv4 families sees no other family.
#include <cstring>

#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifl.h"
#include "schema/rtsmsg.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/host/codec/low_arena.h"

using libsyscall::arg;

namespace {

using namespace sysabi;


// Fixture for the interface-message tests. A builder (ifd, ifl, iff) fills a zeroed record in the
// arena and envelope() turns it into the bytes that write() sends. next() takes one record off a
// socket and decodes it. A second libsyscall::conn plays another daemon.
class IfMsgBridge : public RtsBridgeTest {
protected:
	// Holds both the records that are built and what next() decodes. Nothing is given back before
	// the fixture ends, so a got stays usable across later reads.
	low_arena arena{4u << 20};

	void *mem(uint32_t n)
	{
		void *p = arena.alloc(n);
		// Fields that a builder does not set go out as zero.
		memset(p, 0, n);
		return p;
	}
	void name(idl_bytes *b, const char *s)
	{
		// The length counts the terminating NUL, so "ge-0/0/0" is 9 bytes; the tests compare
		// returned names as C strings.
		uint32_t n = (uint32_t)strlen(s) + 1;
		uint8_t *p = (uint8_t *)mem(n);
		memcpy(p, s, n);
		b->ptr.set(p);
		b->len = n;
	}
	// The version belongs to the record type, so each builder passes its own. msglen covers the
	// fixed record only, not the names or media that its pointers lead to.
	template <typename R> R *rec(uint8_t type, uint8_t op, uint8_t version)
	{
		R *r = (R *)mem(sizeof(R));
		r->hdr.version = version;
		r->hdr.type = type;
		r->hdr.op = op;
		r->hdr.seq = 77;
		r->hdr.msglen = sizeof(R);
		return r;
	}
	std::vector<uint8_t> ifd(uint8_t op, const char *dev)
	{
		auto *r = rec<ifdev_msg_rec>(RTS_TYPE_IFD, op, 106);
		name(&r->name, dev);
		auto *media = (ifmedia_rec *)mem(sizeof(ifmedia_rec));
		r->media.ptr.set(media);
		r->media.count = 1;
		return envelope(RTS_TYPE_IFD, r);
	}
	std::vector<uint8_t> ifl(uint8_t op, const char *dev, uint32_t unit)
	{
		auto *r = rec<ifl_msg_rec>(RTS_TYPE_IFL, op, 107);
		name(&r->devname, dev);
		r->subunit = unit;
		r->v22 = 255;
		return envelope(RTS_TYPE_IFL, r);
	}
	// A family names its unit by index, not by device name, so the unit must be added first and
	// its index taken from the reply.
	std::vector<uint8_t> iff(uint8_t op, uint32_t ifl_index, uint8_t af)
	{
		auto *r = rec<iff_msg_rec>(RTS_TYPE_IFF, op, 102);
		r->ifl_index.index = ifl_index;
		r->af = af;
		return envelope(RTS_TYPE_IFF, r);
	}
	int write(libsyscall::conn &on, uint32_t fd, const std::vector<uint8_t> &m)
	{
		return on.call(CALL_write, {arg::value_of(fd), arg::in(m.data(), (uint32_t)m.size()),
					       arg::value_of((uint32_t)m.size())})
		    .error;
	}
	// The next record of fd decoded; type IDL_NO_MEMBER when there is none.
	struct got {
		uint32_t type = IDL_NO_MEMBER;
		void *member = nullptr;
		// Null unless the read gave a record, so check type first.
		const rts_hdr_rec *hdr() const { return (const rts_hdr_rec *)member; }
	};
	// Never waits: an empty socket answers EAGAIN at once, and any other error fails the test. The
	// tests call this straight after a write, without polling, so they also require a notice to be
	// queued by the time the write returns.
	got next(libsyscall::conn &on, uint32_t fd)
	{
		got g;
		std::vector<uint8_t> buf(4096);
		libsyscall::result r = on.call(CALL_recvfrom, {arg::value_of(fd), arg::out(buf.data(), 4096),
							  arg::value_of(4096), arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0),
							  arg::value_of(0)});
		if (r.error != 0) {
			EXPECT_EQ(r.error, SYS_EAGAIN);
			return g;
		}
		rts_msg_rec msg = {};
		// Only the rv0 bytes received are decoded, not the whole buffer. A record that does not
		// decode leaves type at IDL_NO_MEMBER as well.
		if (idr_decode_rts_msg_0(&msg, buf.data(), r.rv0, low_arena::alloc_cb, &arena) <= 0)
			return g;
		g.type = msg.rts_msg_type;
		g.member = msg.member.get();
		return g;
	}
	got next(uint32_t fd) { return next(c, fd); }
	int set_async(libsyscall::conn &on, uint32_t fd, uint32_t mode)
	{
		uint8_t b[4];
		le32enc(b, mode);
		return setopt(on, fd, ROUTE_ASYNC_MODE, b, 4);
	}
	uint32_t route_socket_proto(libsyscall::conn &on, uint32_t proto)
	{
		libsyscall::result r =
		    on.call(CALL_socket, {arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(proto)});
		EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
	// Adds with add-and-get; the reply's device index (0 when refused).
	uint16_t add_device(uint32_t fd, const char *dev)
	{
		if (write(c, fd, ifd(RTM_ADDGET, dev)) != 0)
			return 0;
		// The first record queued on fd is taken for the reply, so earlier ones must have been
		// read.
		got g = next(fd);
		return g.type == RTS_TYPE_IFD ? ((ifdev_msg_rec *)g.member)->devidx : 0;
	}
	void connect(libsyscall::conn &other)
	{
		std::string err;
		ASSERT_TRUE(other.connect(k.sock, err)) << err;
	}
};

TEST_F(IfMsgBridge, AddedDeviceAndUnitComeBackAndOtherDaemonsAreTold)
{
	libsyscall::conn other;
	connect(other);
	uint32_t writer = route_socket();
	uint32_t mine = route_socket();   // the writer's process
	uint32_t theirs = route_socket(other);
	ASSERT_EQ(setflags(c, mine, 0x3), 0);
	ASSERT_EQ(setflags(other, theirs, 0x3), 0);

	ASSERT_EQ(write(c, writer, ifd(RTM_ADDGET, "ge-0/0/0")), 0);
	got d = next(writer);
	ASSERT_EQ(d.type, RTS_TYPE_IFD);
	// The writer's answer is a GET carrying the request's own sequence number; other daemons see
	// the same change as an ADD.
	EXPECT_EQ(d.hdr()->op, RTM_GET);
	EXPECT_EQ(d.hdr()->seq, 77u);
	uint16_t dev = ((ifdev_msg_rec *)d.member)->devidx;
	EXPECT_NE(dev, 0);
	EXPECT_STREQ((const char *)((ifdev_msg_rec *)d.member)->name.ptr.get(), "ge-0/0/0");

	ASSERT_EQ(write(c, writer, ifl(RTM_ADDGET, "ge-0/0/0", 3)), 0);
	got u = next(writer);
	ASSERT_EQ(u.type, RTS_TYPE_IFL);
	EXPECT_EQ(u.hdr()->op, RTM_GET);
	EXPECT_EQ(((ifl_msg_rec *)u.member)->subunit, 3u);
	EXPECT_EQ(((ifl_msg_rec *)u.member)->devidx, dev);
	EXPECT_NE(((ifl_msg_rec *)u.member)->ifl_index.index, 0u);

	got n1 = next(other, theirs);
	ASSERT_EQ(n1.type, RTS_TYPE_IFD);
	EXPECT_EQ(n1.hdr()->op, RTM_ADD);
	EXPECT_EQ(((ifdev_msg_rec *)n1.member)->devidx, dev);
	got n2 = next(other, theirs);
	ASSERT_EQ(n2.type, RTS_TYPE_IFL);
	EXPECT_EQ(n2.hdr()->op, RTM_ADD);
	// Notices have a numbering of their own: both requests carried 77, so echoed numbers would be
	// equal here instead of one apart.
	EXPECT_EQ(n2.hdr()->seq, n1.hdr()->seq + 1);
	EXPECT_EQ(next(other, theirs).type, IDL_NO_MEMBER);
	// This socket subscribed just as theirs did, and stays empty only because it shares the
	// writer's connection.
	EXPECT_EQ(next(mine).type, IDL_NO_MEMBER);
	EXPECT_EQ(next(writer).type, IDL_NO_MEMBER);
}

TEST_F(IfMsgBridge, DeletedDeviceIndexStaysTakenUntilTheSlowReaderReadsTheDelete)
{
	libsyscall::conn other;
	connect(other);
	uint32_t writer = route_socket();
	uint32_t slow = route_socket(other);
	ASSERT_EQ(set_async(other, slow, RTS_ASYNC_IFSTATE), 0);
	ASSERT_EQ(setflags(other, slow, 0xf), 0);
	uint16_t dev = add_device(writer, "ge-0/0/0");
	ASSERT_NE(dev, 0);
	// Reading the add first leaves the delete as the oldest unread record when the new devices are
	// made.
	got add = next(other, slow);
	ASSERT_EQ(add.type, RTS_TYPE_IFD);
	EXPECT_EQ(add.hdr()->op, RTM_ADD);

	ASSERT_EQ(write(c, writer, ifd(RTM_DELETE, "ge-0/0/0")), 0);
	// Every new device gets another index while the delete is unread.
	for (int i = 1; i <= 3; i++) {
		char n[16];
		snprintf(n, sizeof(n), "ge-0/0/%d", i);
		uint16_t idx = add_device(writer, n);
		// Zero means the add was refused, and would pass the comparison with dev below.
		EXPECT_NE(idx, 0);
		EXPECT_NE(idx, dev);
	}
	// The delete comes ahead of the three later adds and still carries the index and name of the
	// device that is gone.
	got del = next(other, slow);
	ASSERT_EQ(del.type, RTS_TYPE_IFD);
	EXPECT_EQ(del.hdr()->op, RTM_DELETE);
	EXPECT_EQ(((ifdev_msg_rec *)del.member)->devidx, dev);
	EXPECT_STREQ((const char *)((ifdev_msg_rec *)del.member)->name.ptr.get(), "ge-0/0/0");
}

TEST_F(IfMsgBridge, LateReaderGetsDeviceUnitFamilyInOrder)
{
	uint32_t writer = route_socket();
	uint16_t dev = add_device(writer, "ge-0/0/0");
	ASSERT_NE(dev, 0);
	ASSERT_EQ(write(c, writer, ifl(RTM_ADDGET, "ge-0/0/0", 0)), 0);
	got u = next(writer);
	ASSERT_EQ(u.type, RTS_TYPE_IFL);
	uint32_t idx = ((ifl_msg_rec *)u.member)->ifl_index.index;
	ASSERT_EQ(write(c, writer, iff(RTM_ADD, idx, SYS_AF_INET)), 0);

	// The boot's own objects (the local device and its units) come too;
	// ours come in dependency order among them.
	uint32_t late = route_socket();
	ASSERT_EQ(set_async(c, late, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
	ASSERT_EQ(setflags(c, late, 0xf), 0);
	const uint8_t want[] = { RTS_TYPE_IFD, RTS_TYPE_IFL, RTS_TYPE_IFF };
	size_t seen = 0;
	// The bound ends the test if the stream never runs dry.
	for (int n = 0; n < 256; n++) {
		got g = next(late);
		if (g.type == IDL_NO_MEMBER)
			break;
		EXPECT_EQ(g.hdr()->op, RTM_ADD);
		// Each record type keeps devidx in its own place. Other types give 0, which cannot match
		// because dev was checked to be nonzero.
		uint16_t d = g.type == RTS_TYPE_IFD ? ((ifdev_msg_rec *)g.member)->devidx :
		    g.type == RTS_TYPE_IFL          ? ((ifl_msg_rec *)g.member)->devidx :
		    g.type == RTS_TYPE_IFF          ? ((iff_msg_rec *)g.member)->devidx : 0;
		if (d != dev)
			continue;
		// Must precede the lookup: a fourth record of our device would index past want. Its
		// elements are single bytes, so sizeof is their count, 3.
		ASSERT_LT(seen, sizeof(want));
		EXPECT_EQ(g.type, want[seen]);
		seen++;
	}
	// Catches a record that never came: device and unit alone would leave seen at 2.
	EXPECT_EQ(seen, sizeof(want));
}

TEST_F(IfMsgBridge, Ipv4SubscriberSeesIpv4FamiliesOnly)
{
	libsyscall::conn other;
	connect(other);
	uint32_t writer = route_socket();
	uint32_t v4 = route_socket_proto(other, 2);
	ASSERT_EQ(setflags(other, v4, 1ull << 2), 0);
	ASSERT_NE(add_device(writer, "ge-0/0/0"), 0);
	ASSERT_EQ(write(c, writer, ifl(RTM_ADDGET, "ge-0/0/0", 0)), 0);
	got u = next(writer);
	ASSERT_EQ(u.type, RTS_TYPE_IFL);
	uint32_t idx = ((ifl_msg_rec *)u.member)->ifl_index.index;
	// An unwanted family goes in on either side of the IPv4 one. The first read must therefore
	// pass over IPv6 as well as the device and unit, and the empty second read shows that family
	// 40 was held back too.
	ASSERT_EQ(write(c, writer, iff(RTM_ADD, idx, SYS_AF_INET6)), 0);
	ASSERT_EQ(write(c, writer, iff(RTM_ADD, idx, SYS_AF_INET)), 0);
	ASSERT_EQ(write(c, writer, iff(RTM_ADD, idx, 40)), 0);

	got g = next(other, v4);
	ASSERT_EQ(g.type, RTS_TYPE_IFF);
	EXPECT_EQ(((iff_msg_rec *)g.member)->af, 2);
	EXPECT_EQ(next(other, v4).type, IDL_NO_MEMBER);
}

} // namespace
