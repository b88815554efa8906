#ifndef _TESTS_E2E_RTS_BRIDGE_H_
#define _TESTS_E2E_RTS_BRIDGE_H_

// A host program's routing sockets on build/kernel-ktestdom through the
// system-call bridge: sockets, receives without waiting, socket options
// at level 17 and sysctls by name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "schema/rtbmsg.h"
#include "schema/rtsmsg.h"
#include "schema/sockaddr_adapter.h"
#include "sys/sys/endian.h"
#include "tests/host/codec/low_arena.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

// A one-entry gateway list in the arena: the socket address sa, whose first
// byte is its length.
inline sockaddr_idl_rec *rts_gateway_in(low_arena &arena, const uint8_t *sa)
{
	auto *e = (sockaddr_idl_rec *)arena.alloc(sizeof(sockaddr_idl_rec));
	memset(e, 0, sizeof(*e));
	auto *b = (uint8_t *)arena.alloc(sa[0]);
	memcpy(b, sa, sa[0]);
	e->sa.set(b);
	return e;
}

// The header of a request: its version, member type, op and sequence
// number; size is the member record's.
inline void rts_request_hdr(rts_hdr_rec *h, uint8_t version, uint8_t type, uint8_t op, uint32_t seq, uint32_t size)
{
	h->version = version;
	h->type = type;
	h->op = op;
	h->seq = seq;
	h->msglen = h->recsize = size;
}

// A route-table request of an IPv4 table in the arena: by name (null for
// none) or id, of the given kind; the other fields zero.
inline rtb_msg_rec *rts_table_request(low_arena &arena, uint8_t op, uint32_t seq, const char *name, uint16_t id,
    uint8_t kind)
{
	auto *m = (rtb_msg_rec *)arena.alloc(sizeof(rtb_msg_rec));
	memset(m, 0, sizeof(*m));
	rts_request_hdr(&m->rtbm_hdr, 98, 1, op, seq, 184);
	m->rtbm_id = id;
	m->rtbm_af = 2;
	m->rtbm_kind = kind;
	if (name != nullptr) {
		uint32_t n = (uint32_t)strlen(name) + 1;
		auto *b = (uint8_t *)arena.alloc(n);
		memcpy(b, name, n);
		m->rtbm_name.ptr.set(b);
		m->rtbm_name.len = n;
	}
	return m;
}

class RtsBridgeTest : public ::testing::Test {
protected:
	kernel_session k;
	libsyscall::conn c;
	RtsBridgeTest() : k{KERNEL_KTESTDOM_BIN} {}
	explicit RtsBridgeTest(const char *kernel, std::vector<std::string> extra = {}) : k{kernel, std::move(extra)} {}
	void SetUp() override
	{
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
	}
	uint32_t route_socket(libsyscall::conn &on)
	{
		using libsyscall::arg;
		libsyscall::result r = on.call(sysabi::CALL_socket,
		    {arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(0)});
		EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
	uint32_t route_socket() { return route_socket(c); }
	// An encoded request: the envelope around one member record.
	static std::vector<uint8_t> envelope(uint32_t type, void *member)
	{
		rts_msg_rec msg = {};
		msg.rts_msg_type = type;
		msg.member.set(member);
		std::vector<uint8_t> buf(4096);
		uint32_t n = idr_encode_rts_msg_0(&msg, buf.data(), (uint32_t)buf.size());
		EXPECT_TRUE(n > 0 && n <= buf.size());
		buf.resize(n);
		return buf;
	}
	// Writes one encoded request; 0 or the error.
	int write_member(uint32_t fd, uint32_t type, void *member)
	{
		using libsyscall::arg;
		std::vector<uint8_t> buf = envelope(type, member);
		return c.call(sysabi::CALL_write, {arg::value_of(fd), arg::in(buf.data(), (uint32_t)buf.size()),
			arg::value_of((uint32_t)buf.size())})
		    .error;
	}
	// One record without waiting; empty when there is none.
	std::vector<uint8_t> receive(uint32_t fd)
	{
		using libsyscall::arg;
		std::vector<uint8_t> buf(4096);
		libsyscall::result r = c.call(sysabi::CALL_recvfrom, {arg::value_of(fd), arg::out(buf.data(), 4096),
			arg::value_of(4096), arg::value_of(sysabi::SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)});
		if (r.error != 0) {
			EXPECT_EQ(r.error, sysabi::SYS_EAGAIN);
			return {};
		}
		buf.resize(r.rv0);
		return buf;
	}
	// The id of the IPv4 table a get by name answers with; 0xffff for none.
	uint16_t table_id(uint32_t fd, const char *name, low_arena &arena)
	{
		if (write_member(fd, 1, rts_table_request(arena, 4, 304, name, 0xffff, 4)) != 0)
			return 0xffff;
		rts_msg_rec msg = {};
		std::vector<uint8_t> b = receive(fd);
		if (b.empty() || idr_decode_rts_msg_0(&msg, b.data(), (uint32_t)b.size(), low_arena::alloc_cb, &arena) <= 0 ||
		    msg.rts_msg_type != 1)
			return 0xffff;
		return ((rtb_msg_rec *)msg.member.get())->rtbm_id;
	}
	int setopt(uint32_t fd, uint32_t name, const void *val, uint32_t len) { return setopt(c, fd, name, val, len); }
	int setopt(libsyscall::conn &on, uint32_t fd, uint32_t name, const void *val, uint32_t len)
	{
		using libsyscall::arg;
		return on.call(sysabi::CALL_setsockopt, {arg::value_of(fd), arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(name),
			arg::in(val, len), arg::value_of(len)})
		    .error;
	}
	// The socket's flag word (topics and ownership bits).
	int setflags(libsyscall::conn &on, uint32_t fd, uint64_t flags)
	{
		uint8_t b[8];
		le64enc(b, flags);
		return setopt(on, fd, sysabi::ROUTE_FLAGS, b, 8);
	}
	int setflags(uint32_t fd, uint64_t flags) { return setflags(c, fd, flags); }
	std::vector<uint8_t> oid_of(const char *name)
	{
		int error;
		std::vector<uint8_t> oid = bridge_sysctl_oid(c, name, &error);
		EXPECT_EQ(error, 0) << name;
		return oid;
	}
	// The value of a sysctl by name into buf; its length.
	uint32_t sysctl_get(const char *name, void *buf, uint32_t size)
	{
		int error;
		uint32_t len = bridge_sysctl_get(c, name, buf, size, &error);
		EXPECT_EQ(error, 0) << name << (error == libsyscall::ETRANSPORT ? ": " + c.transport_error() : "");
		return len;
	}
	int32_t sysctl_int(const char *name)
	{
		uint8_t v[4] = {};
		sysctl_get(name, v, 4);
		return (int32_t)le32dec(v);
	}
	std::string sysctl_string(const char *name)
	{
		std::vector<char> v(1024, 0);
		sysctl_get(name, v.data(), (uint32_t)v.size() - 1);
		return std::string(v.data());
	}
	void sysctl_set(const char *name, int32_t value) { EXPECT_EQ(bridge_sysctl_set(c, name, value), 0) << name; }
	// A net.routetable dump by its numeric name: the encoded messages of the
	// answer, decoded into the arena, those of member type `type` only.
	std::vector<void *> routetable_dump(const int *mib, uint32_t n, uint32_t bufsize, uint32_t type, low_arena &arena,
	    int *error)
	{
		using libsyscall::arg;
		std::vector<uint8_t> buf(bufsize);
		uint8_t vlen[4];
		le32enc(vlen, bufsize);
		libsyscall::result r = c.call(sysabi::CALL___sysctl, {arg::in(mib, n * 4u), arg::value_of(n),
			arg::out(buf.data(), bufsize), arg::inout(vlen, 4), arg::value_of(0), arg::value_of(0)});
		*error = r.error;
		std::vector<void *> out;
		uint32_t len = le32dec(vlen);
		for (uint32_t off = 0; r.error == 0 && off < len;) {
			rts_msg_rec msg = {};
			int32_t used = idr_decode_rts_msg_0(&msg, buf.data() + off, len - off, low_arena::alloc_cb, &arena);
			if (used <= 0)
				break;
			if (msg.rts_msg_type == type)
				out.push_back(msg.member.get());
			off += (uint32_t)used;
		}
		return out;
	}
};

// The same, with the test kernel's unit for next hops ("debug.rtsnh.ifl").
class RtsUnitBridgeTest : public RtsBridgeTest {
protected:
	uint32_t ifl = 0;
	void SetUp() override
	{
		RtsBridgeTest::SetUp();
		ifl = (uint32_t)sysctl_int("debug.rtsnh.ifl");
		ASSERT_NE(ifl, 0u);
	}
};

#endif
