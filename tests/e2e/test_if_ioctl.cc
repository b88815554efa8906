// The classic interface ioctls on a routing socket, issued by a host
// program through the system-call bridge on build/kernel-ktestdom, whose
// interfaces build/tools/rtsock makes: the interface list in both forms
// and its buffer limits, the flag query by full name, the refused set
// commands, and requests that are short, oversized, garbage or point at
// memory the caller does not have.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sys/net/if/if_ioctl.h"
#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

// The bridge places a call's buffers from here, each on an 8-byte boundary.
constexpr uint32_t SEG0 = 0x10000000;

// One entry of an interface list: its name and socket-address bytes.
struct entry {
	std::string name;
	std::vector<uint8_t> addr;
};

class IfIoctlBridge : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_KTESTDOM_BIN };
	libsyscall::conn c;
	uint32_t fd = 0;

	void SetUp() override
	{
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
		for (std::vector<std::string> a : std::vector<std::vector<std::string>>{
			 { "device", "add", "ge-0/0/4", "link", "up" },
			 { "unit", "add", "ge-0/0/4", "0" },
			 { "family", "add", "ge-0/0/4", "0", "inet" },
			 { "address", "add", "ge-0/0/4", "0", "inet", "192.0.2.1/24" },
			 { "unit", "add", "ge-0/0/4", "5" },
			 { "device", "add", "xe-0/0/2" } }) {
			a.insert(a.begin(), { "--socket", k.sock });
			rtsock_tool::tool_run r = rtsock_tool::run(a);
			ASSERT_EQ(r.status, 0) << a[2] << " " << a[4] << ": " << r.err;
		}
		libsyscall::result r =
		    c.call(CALL_socket, { arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(0) });
		ASSERT_EQ(r.error, 0);
		fd = r.rv0;
	}

	// A request naming name (copied as it is, up to 60 bytes).
	static ifreq request(const std::string &name)
	{
		ifreq r;
		memset(&r, 0, sizeof(r));
		memcpy(r.ifr_name, name.data(), std::min(name.size(), sizeof(r.ifr_name)));
		return r;
	}
	int ioctl(uint32_t cmd, ifreq *r) { return c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(cmd), arg::inout(r, sizeof(*r)) }).error; }

	// A list into a buffer of len bytes; the length the kernel left and
	// the buffer.
	int list(uint32_t cmd, uint32_t len, uint32_t *out_len, std::vector<uint8_t> *buf)
	{
		uint8_t ifc[8];
		le32enc(ifc, len);
		le32enc(ifc + 4, SEG0 + 8);
		buf->assign(len, 0xee);
		std::vector<uint8_t> scratch(len == 0 ? 1 : len, 0xee);
		libsyscall::result r = c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(cmd), arg::inout(ifc, 8),
			arg::inout(scratch.data(), (uint32_t)scratch.size()) });
		if (len != 0)
			memcpy(buf->data(), scratch.data(), len);
		*out_len = le32dec(ifc);
		return r.error;
	}
	// The entries of a new-form list: an address of up to 16 bytes in a
	// 76-byte entry, a longer one whole behind the name.
	static std::vector<entry> entries(const std::vector<uint8_t> &b, uint32_t len, bool old)
	{
		std::vector<entry> v;
		for (uint32_t at = 0; at + 60 < len;) {
			entry e;
			e.name = std::string((const char *)&b[at], strnlen((const char *)&b[at], 60));
			uint32_t salen = old ? 16 : std::max<uint32_t>(16, b[at + 60]);
			EXPECT_LE(at + 60 + salen, len) << e.name;
			if (at + 60 + salen > len)
				break;
			e.addr.assign(b.begin() + at + 60, b.begin() + at + 60 + salen);
			v.push_back(e);
			at += 60 + salen;
		}
		return v;
	}
	std::map<std::string, std::vector<std::vector<uint8_t>>> by_name(const std::vector<entry> &v)
	{
		std::map<std::string, std::vector<std::vector<uint8_t>>> m;
		for (const entry &e : v)
			m[e.name].push_back(e.addr);
		return m;
	}
};

TEST_F(IfIoctlBridge, ListNamesUnitsWithTheirAddressesInBothForms)
{
	std::vector<uint8_t> b;
	uint32_t len = 0;
	ASSERT_EQ(list(SIOCGIFCONF, 4000, &len, &b), 0);
	ASSERT_GT(len, 0u);
	ASSERT_LT(len, 4000u);
	auto m = by_name(entries(b, len, false));
	// The unit with an address: one entry holding it, the length byte 16.
	ASSERT_EQ(m["ge-0/0/4.0"].size(), 1u);
	const std::vector<uint8_t> &a = m["ge-0/0/4.0"][0];
	EXPECT_EQ(a[0], 16);
	EXPECT_EQ(a[1], 2);
	EXPECT_EQ(std::vector<uint8_t>(a.begin() + 4, a.begin() + 8), (std::vector<uint8_t>{ 192, 0, 2, 1 }));
	// A unit without addresses: one empty entry.
	ASSERT_EQ(m["ge-0/0/4.5"].size(), 1u);
	EXPECT_EQ(m["ge-0/0/4.5"][0][0], 16);
	EXPECT_EQ(m["ge-0/0/4.5"][0][1], 0);
	// A device without units or link-level address, and the local device,
	// give nothing.
	for (const auto &[name, addrs] : m) {
		EXPECT_EQ(name.rfind("xe-0/0/2", 0), std::string::npos) << name;
		EXPECT_EQ(name.rfind(".local.", 0), std::string::npos) << name;
	}
	// Nothing is written past the length given back.
	for (uint32_t i = len; i < b.size(); i++)
		ASSERT_EQ(b[i], 0xee) << i;

	// The old form: 76-byte entries, the family a 16-bit word.
	uint32_t olen = 0;
	ASSERT_EQ(list(OSIOCGIFCONF, 4000, &olen, &b), 0);
	EXPECT_EQ(olen % 76, 0u);
	auto om = by_name(entries(b, olen, true));
	ASSERT_EQ(om["ge-0/0/4.0"].size(), 1u);
	EXPECT_EQ(le16dec(om["ge-0/0/4.0"][0].data()), 2u);
	EXPECT_EQ(om["ge-0/0/4.0"][0][4], 192);
	ASSERT_EQ(om["ge-0/0/4.5"].size(), 1u);
	EXPECT_EQ(om.size(), m.size());
}

TEST_F(IfIoctlBridge, ListStopsAtItsBuffer)
{
	std::vector<uint8_t> b, whole;
	uint32_t full = 0, len = 0;
	ASSERT_EQ(list(SIOCGIFCONF, 4000, &full, &whole), 0);
	ASSERT_GE(full, 2u * 76);
	// Fewer than 77 bytes start nothing; the exact room (plus the one byte
	// the walk needs to go on) gives the whole list; a smaller room a
	// prefix of it, never past the buffer.
	struct {
		uint32_t room;
		bool whole;
	} cases[] = { { 0, false }, { 76, false }, { 77, false }, { full + 1, true }, { full - 1, false } };
	for (const auto &t : cases) {
		ASSERT_EQ(list(SIOCGIFCONF, t.room, &len, &b), 0) << t.room;
		EXPECT_LE(len, t.room);
		if (t.room <= 76) {
			EXPECT_EQ(len, 0u) << t.room;
		}
		if (t.whole)
			EXPECT_EQ(len, full) << t.room;
		else
			EXPECT_LT(len, full) << t.room;
		EXPECT_TRUE(std::equal(b.begin(), b.begin() + len, whole.begin())) << t.room;
		for (uint32_t i = len; i < t.room; i++)
			ASSERT_EQ(b[i], 0xee) << t.room << " at " << i;
	}
	// A buffer the caller does not have.
	uint8_t ifc[8];
	le32enc(ifc, 1000);
	le32enc(ifc + 4, 0xdeadbe00);
	EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(SIOCGIFCONF), arg::inout(ifc, 8) }).error,
	    SYS_EFAULT);
}

TEST_F(IfIoctlBridge, FlagQueryByFullName)
{
	struct {
		const char *name;
		int error;
		bool up;
	} cases[] = {
		{ "ge-0/0/4.0", 0, true },
		{ "ge-0/0/4", 0, true },          // no dot: the first unit
		{ "ge-0/0/4.", 0, true },         // a trailing dot: unit 0
		{ "ge-0/0/4.7", 0, false },       // no such unit: flags without up
		{ "xe-0/0/2", 0, false },         // no units at all
		{ "ge-0/0/4.x", SYS_EINVAL, false },
		{ "ge-0/0/4.0x", SYS_EINVAL, false },
		{ ".ge-0/0/4", SYS_EINVAL, false },
		{ "", SYS_EINVAL, false },
		{ "ge-0/0/4.99999999999", SYS_EINVAL, false },
		{ "nosuch-0/0/0.0", SYS_ENXIO, false },
	};
	for (const auto &t : cases) {
		ifreq r = request(t.name);
		r.ifr_ifru.ifru_flags = 0xffff;
		EXPECT_EQ(ioctl(SIOCGIFFLAGS, &r), t.error) << t.name;
		if (t.error != 0)
			continue;
		uint16_t f = r.ifr_ifru.ifru_flags;
		EXPECT_EQ((f & IFF_UP) != 0, t.up) << t.name << " " << std::hex << f;
		// An Ethernet port: broadcast, multicast, simplex; not loopback.
		EXPECT_EQ(f & (IFF_BROADCAST | IFF_MULTICAST | IFF_SIMPLEX | IFF_LOOPBACK | IFF_POINTOPOINT),
		    IFF_BROADCAST | IFF_MULTICAST | IFF_SIMPLEX)
		    << t.name << " " << std::hex << f;
	}
	// A name of 60 bytes with no terminator is a device part of 60.
	ifreq r = request(std::string(60, 'q'));
	EXPECT_EQ(ioctl(SIOCGIFFLAGS, &r), SYS_ENXIO);
}

TEST_F(IfIoctlBridge, SetCommandsAreRefusedAfterTheirChecks)
{
	constexpr uint32_t other_early = _IOW('i', 49, 76), other_late_free = _IOWR('i', 33, 76);
	struct {
		uint32_t cmd;
		const char *name;
		int error;
	} cases[] = {
		{ SIOCSIFFLAGS, "ge-0/0/4.0", SYS_EOPNOTSUPP },
		{ SIOCSIFFLAGS, "nosuch.0", SYS_ENXIO },
		{ SIOCSIFFLAGS, "ge-0/0/4.7", SYS_EOPNOTSUPP },   // refused before the unit matters
		{ SIOCGIFMETRIC, "ge-0/0/4.0", SYS_EOPNOTSUPP },
		{ other_early, "ge-0/0/4.0", SYS_EOPNOTSUPP },
		{ SIOCSIFADDR, "ge-0/0/4.0", SYS_EOPNOTSUPP },
		{ SIOCSIFADDR, "ge-0/0/4.7", SYS_ENXIO },        // the unit is looked for first
		{ SIOCSIFNETMASK, "bad.name.x", SYS_EINVAL },
		// Address queries go to the socket's protocol, which for a
		// routing socket answers none.
		{ other_late_free, "ge-0/0/4.0", SYS_EOPNOTSUPP },
		{ OSIOCGIFADDR, "ge-0/0/4.0", SYS_EOPNOTSUPP },
		{ OSIOCGIFADDR, "ge-0/0/4.7", SYS_ENXIO },
	};
	for (const auto &t : cases) {
		ifreq r = request(t.name);
		EXPECT_EQ(ioctl(t.cmd, &r), t.error) << std::hex << t.cmd << " " << t.name;
	}
}

// Every per-interface command, each with a unit, a missing unit, a
// missing device and a bad name; then the same number with an argument
// too short, one oversized, and garbage bytes.
TEST_F(IfIoctlBridge, EveryCommandAnswersItsErrnoForEveryKindOfRequest)
{
	enum kind { FLAGS, EARLY, LATE, PROTO };
	const struct {
		uint32_t cmd;
		kind k;
	} cmds[] = {
		{ SIOCGIFFLAGS, FLAGS },
		{ 0x804c6910, EARLY }, { 0x804c6918, EARLY }, { 0x804c6931, EARLY }, { 0x804c6932, EARLY },
		{ 0x804c6934, EARLY }, { 0x804c6936, EARLY }, { 0xc04c6917, EARLY }, { 0xc04c6933, EARLY },
		{ 0xc04c6935, EARLY },
		{ 0x804c690c, LATE }, { 0x804c690e, LATE }, { 0x804c6913, LATE }, { 0x804c6916, LATE },
		{ OSIOCGIFADDR, PROTO }, { OSIOCGIFDSTADDR, PROTO }, { OSIOCGIFBRDADDR, PROTO }, { OSIOCGIFNETMASK, PROTO },
		{ SIOCGIFADDR, PROTO }, { SIOCGIFDSTADDR, PROTO }, { SIOCGIFBRDADDR, PROTO }, { SIOCGIFNETMASK, PROTO },
		{ _IOWR('i', 200, 76), PROTO },   // unknown: the protocol's
	};
	// Per kind: a unit, a missing unit, a missing device, a bad name. A
	// routing socket's protocol answers no address query.
	const int want[4][4] = {
		{ 0, 0, SYS_ENXIO, SYS_EINVAL },
		{ SYS_EOPNOTSUPP, SYS_EOPNOTSUPP, SYS_ENXIO, SYS_EINVAL },
		{ SYS_EOPNOTSUPP, SYS_ENXIO, SYS_ENXIO, SYS_EINVAL },
		{ SYS_EOPNOTSUPP, SYS_ENXIO, SYS_ENXIO, SYS_EINVAL },
	};
	const char *names[4] = { "ge-0/0/4.0", "ge-0/0/4.7", "nosuch-0/0/0.0", "ge-0/0/4.0x" };
	uint32_t seed = 777;
	for (const auto &cm : cmds) {
		for (int n = 0; n < 4; n++) {
			ifreq r = request(names[n]);
			EXPECT_EQ(ioctl(cm.cmd, &r), want[cm.k][n]) << std::hex << cm.cmd << " " << names[n];
		}
		// The same number with room for less than a request.
		uint32_t nr = cm.cmd & ~(IOCPARM_MASK << 16);
		std::vector<uint8_t> small(75, 0);
		memcpy(small.data(), "ge-0/0/4.0", 10);
		for (uint32_t len : { 8u, 60u, 75u })
			EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(nr | len << 16),
					     arg::inout(small.data(), len) })
				      .error,
			    SYS_EINVAL)
			    << std::hex << cm.cmd << " " << std::dec << len;
		// Oversized: a request at its start, but no longer this command.
		std::vector<uint8_t> big(600, 0);
		memcpy(big.data(), "ge-0/0/4.0", 10);
		EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(nr | 600u << 16), arg::inout(big.data(), 600) })
			      .error,
		    SYS_EOPNOTSUPP)
		    << std::hex << cm.cmd;
		// Garbage: one of this command's answers, nothing else.
		for (int i = 0; i < 20; i++) {
			ifreq g;
			uint8_t *p = (uint8_t *)&g;
			for (size_t j = 0; j < sizeof(g); j++) {
				seed = seed * 1103515245 + 12345;
				p[j] = (uint8_t)(seed >> 16);
			}
			if (i % 2 == 0)
				memcpy(g.ifr_name, i % 4 == 0 ? "ge-0/0/4.0" : "ge-0/0/4.", i % 4 == 0 ? 11 : 9);
			int e = ioctl(cm.cmd, &g);
			EXPECT_TRUE(e == want[cm.k][0] || e == want[cm.k][1] || e == SYS_ENXIO || e == SYS_EINVAL)
			    << std::hex << cm.cmd << " " << std::dec << e;
		}
	}
	// The two list commands: short, oversized and garbage lists.
	for (uint32_t cmd : { SIOCGIFCONF, OSIOCGIFCONF }) {
		uint32_t nr = cmd & ~(IOCPARM_MASK << 16);
		uint8_t ifc[16] = {};
		for (uint32_t len : { 4u, 16u })
			EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(nr | len << 16), arg::inout(ifc, len) })
				      .error,
			    SYS_EINVAL)
			    << std::hex << cmd << " " << len;
		for (uint32_t bad : { 0xdeadbe00u, 0xfffffff0u, 0u }) {
			le32enc(ifc, 0x7fffffff);
			le32enc(ifc + 4, bad);
			EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(cmd), arg::inout(ifc, 8) }).error,
			    SYS_EFAULT)
			    << std::hex << cmd << " " << bad;
		}
	}
	ifreq r = request("ge-0/0/4.0");
	EXPECT_EQ(ioctl(SIOCGIFFLAGS, &r), 0);
}

TEST_F(IfIoctlBridge, ShortOversizedAndGarbageRequestsGetErrors)
{
	// Arguments too short for an interface request, none at all, or over
	// the largest argument.
	// (room for the longest argument given; only its first bytes are sent)
	uint8_t small[76] = { 'g', 'e', 0 };
	for (uint32_t cmd : { _IOWR('i', 17, 8), _IOW('i', 33, 4), _IOR('i', 200, 75) })
		EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(cmd), arg::inout(small, IOCPARM_LEN(cmd)) })
			      .error,
		    SYS_EINVAL)
		    << std::hex << cmd;
	EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(_IO('i', 17)), arg::value_of(0) }).error,
	    SYS_EINVAL);
	EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(_IOC(IOC_INOUT, 'i', 17, 5000)),
			     arg::value_of(SEG0) })
		      .error,
	    SYS_ENOTTY);
	// A longer argument still holds a request at its start.
	std::vector<uint8_t> big(1000, 0);
	memcpy(big.data(), "ge-0/0/4.0", 10);
	EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(_IOWR('i', 17, 1000)),
			     arg::inout(big.data(), 1000) })
		      .error,
	    SYS_EOPNOTSUPP);
	// A request the caller does not have.
	EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(SIOCGIFFLAGS), arg::value_of(0xdeadbe00) }).error,
	    SYS_EFAULT);

	// Garbage names: every byte value in every place answers with an error
	// or flags, never more.
	uint32_t seed = 12345;
	for (int i = 0; i < 300; i++) {
		ifreq r;
		uint8_t *p = (uint8_t *)&r;
		for (size_t j = 0; j < sizeof(r); j++) {
			seed = seed * 1103515245 + 12345;
			p[j] = (uint8_t)(seed >> 16);
		}
		// Some of them start like the port's name.
		if (i % 3 == 0)
			memcpy(r.ifr_name, "ge-0/0/4.", 9);
		int e = ioctl(i % 2 ? SIOCGIFFLAGS : OSIOCGIFNETMASK, &r);
		EXPECT_TRUE(e == 0 || e == SYS_EINVAL || e == SYS_ENXIO || e == SYS_EOPNOTSUPP) << e;
	}
	// The kernel still answers.
	ifreq r = request("ge-0/0/4.0");
	EXPECT_EQ(ioctl(SIOCGIFFLAGS, &r), 0);
	EXPECT_NE(r.ifr_ifru.ifru_flags & IFF_UP, 0);
}

} // namespace
