// The host world's names and texts of the system's numbers come from the
// kernel's own lists.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "tools/libsyscall/libsyscall.h"

TEST(SysAbi, ErrorTextsAsTheSystemPrintsThem)
{
	struct {
		int error;
		const char *text;
	} cases[] = {
		{0, "Undefined error: 0"},
		{libsyscall::SYS_EPERM, "Operation not permitted"},
		{libsyscall::SYS_EAGAIN, "Resource temporarily unavailable"},
		{libsyscall::SYS_EMSGSIZE, "Message too long"},
		{libsyscall::SYS_ENOSYS, "Function not implemented"},
		{libsyscall::SYS_EPROTO, "Protocol error"},
		{93, "Unknown error: 93"},
		{-3, "Unknown error: -3"},
		{libsyscall::ETRANSPORT, "No connection to the kernel"},
		{libsyscall::EEXITED, "The session's process exited"},
	};
	for (auto &c : cases)
		EXPECT_STREQ(libsyscall::strerror(c.error), c.text) << c.error;
}

TEST(SysAbi, ErrorNumbersAreDenseWithDistinctTexts)
{
	// Every number from 1 to the last has a text of its own.
	std::set<std::string> texts;
	int n = 1;
	for (; sysabi::errno_text(n) != nullptr; n++)
		EXPECT_TRUE(texts.insert(sysabi::errno_text(n)).second) << n;
	EXPECT_EQ(n - 1, sysabi::SYS_EPROTO);
	EXPECT_EQ(sysabi::errno_text(0), nullptr);
}

TEST(SysAbi, CallNumbersAndSysctlKinds)
{
	// Numbers the system family has always used, which tools depend on.
	EXPECT_EQ(sysabi::CALL_exit, 1u);
	EXPECT_EQ(sysabi::CALL___sysctl, 202u);
	EXPECT_EQ(sysabi::CALL_clock_settime, 233u);
	EXPECT_EQ(sysabi::CALL_kenv, 390u);
	EXPECT_EQ(sysabi::CTL_MAXNAME, 24);
	EXPECT_EQ(sysabi::CTLTYPE_ULONG & sysabi::CTLTYPE, 8u);
	EXPECT_EQ(sysabi::CTLFLAG_WR, 0x40000000u);
}

namespace {

struct listed {
	const char *name;
	long long value;
};

// Names of a kind that share a value; aliases the lists mean to have are
// passed in.
std::vector<std::string> shared_values(const std::vector<listed> &kind, std::set<std::string> aliases = {})
{
	std::vector<std::string> out;
	for (size_t i = 0; i < kind.size(); i++)
		for (size_t j = i + 1; j < kind.size(); j++)
			if (kind[i].value == kind[j].value && aliases.count(kind[j].name) == 0)
				out.push_back(std::string(kind[i].name) + "=" + kind[j].name);
	return out;
}

bool one_bit(long long v)
{
	return v > 0 && (v & (v - 1)) == 0;
}

} // namespace

TEST(SysAbi, RoutingSocketKindsHaveDistinctValuesInRange)
{
	std::vector<listed> ops, flags, types, topics, options, async;
#define RTS_OP(name, value) ops.push_back({#name, value});
#define RTS_HDRFLAG(name, value) flags.push_back({#name, value});
#define RTS_MSGTYPE(name, value) types.push_back({#name, value});
#define RTS_TOPIC(name, value) topics.push_back({#name, value});
#define RTS_SOCKOPT(name, value) options.push_back({#name, value});
#define RTS_ASYNC(name, value) async.push_back({#name, value});
#define RTS_LIMIT(name, value)
#include "sys/sys/abi/rtsock.def"
	for (auto *kind : {&ops, &flags, &types, &topics, &options, &async}) {
		EXPECT_FALSE(kind->empty());
		EXPECT_EQ(shared_values(*kind), std::vector<std::string>{});
	}
	// Operations and options are small dense numbers from 1; a message
	// type is a byte the tables index below 104; a topic is a bit of the
	// 64-bit subscription mask; header flags and modes are single bits.
	for (auto &o : ops)
		EXPECT_TRUE(o.value >= 1 && o.value <= (long long)ops.size()) << o.name;
	for (auto &o : options)
		EXPECT_TRUE(o.value >= 1 && o.value <= (long long)options.size()) << o.name;
	for (auto &t : types)
		EXPECT_TRUE(t.value >= 1 && t.value < 104) << t.name;
	for (auto &t : topics)
		EXPECT_TRUE(t.value >= 0 && t.value < 58) << t.name;
	for (auto *kind : {&flags, &async})
		for (auto &b : *kind)
			EXPECT_TRUE(one_bit(b.value)) << b.name;
	// Numbers daemons have always used.
	EXPECT_EQ(sysabi::RTM_GET, 4);
	EXPECT_EQ(sysabi::RTS_TYPE_IFD, 5);
	EXPECT_EQ(sysabi::RTS_TYPE_NHC, 83);
	EXPECT_EQ(sysabi::RTS_TOPIC_NH, 6u);
	EXPECT_EQ(sysabi::ROUTE_ASYNC_MODE, 7);
	EXPECT_EQ(sysabi::RTS_ASYNC_TLV, 0x40u);
}

// The entries of a list whose names start with prefix, those of
// [low, high) when a range is given.
static std::vector<listed> kind_of(const std::vector<listed> &list, const char *prefix, long long low = 0,
    long long high = 1ll << 40)
{
	std::vector<listed> out;
	for (auto &e : list)
		if (std::string(e.name).rfind(prefix, 0) == 0 && e.value >= low && e.value < high)
			out.push_back(e);
	return out;
}

TEST(SysAbi, SocketAndFileNumbers)
{
	std::vector<listed> sock, file, ioctls;
#define SOCK_CONST(name, value) sock.push_back({#name, value});
#define FCNTL_CONST(name, value) file.push_back({#name, value});
#define FILE_IOCTL(name, value) ioctls.push_back({#name, value});
#include "sys/sys/abi/socket.def"
#include "sys/sys/abi/fcntl.def"
#undef SOCK_CONST
#undef FCNTL_CONST
#undef FILE_IOCTL
	// A protocol family is its address family's number; AF_UNIX is AF_LOCAL.
	std::vector<listed> af = kind_of(sock, "AF_"), pf = kind_of(sock, "PF_");
	EXPECT_FALSE(pf.empty());
	for (auto &p : pf) {
		bool found = false;
		for (auto &a : af)
			found |= std::string(a.name + 3) == p.name + 3 && a.value == p.value;
		EXPECT_TRUE(found) << p.name;
	}
	EXPECT_EQ(shared_values(af), std::vector<std::string>{"AF_LOCAL=AF_UNIX"});
	// Options with values are 0x1001 and up; the rest are so_options bits.
	std::vector<listed> so = kind_of(sock, "SO_"), valued = kind_of(sock, "SO_", 0x1001, 0x2000);
	std::vector<listed> flag_options;
	for (auto &o : so)
		if (o.value < 0x1001 || o.value >= 0x2000)
			flag_options.push_back(o);
	for (auto kind : {kind_of(sock, "SOCK_"), kind_of(sock, "TNP_PROTO_"), valued, flag_options, kind_of(sock, "MSG_"),
		 kind_of(file, "F_", 0, 10), kind_of(file, "LOCK_"), kind_of(file, "SEEK_"), ioctls}) {
		EXPECT_FALSE(kind.empty());
		EXPECT_EQ(shared_values(kind, {"F_RDLCK", "F_UNLCK", "F_WRLCK"}), std::vector<std::string>{});
	}
	for (auto kind : {flag_options, kind_of(sock, "MSG_"), kind_of(file, "LOCK_")})
		for (auto &b : kind)
			EXPECT_TRUE(one_bit(b.value)) << b.name;
	// Numbers the host tools and tests depend on (the host's own differ).
	EXPECT_EQ(sysabi::SYS_AF_ROUTE, 17);
	EXPECT_EQ(sysabi::SYS_AF_TNP, 38);
	EXPECT_EQ(sysabi::SYS_SOCK_SEQPACKET, 5);
	EXPECT_EQ(sysabi::SYS_MSG_DONTWAIT, 0x80);
	EXPECT_EQ(sysabi::SYS_SOL_SOCKET, 0xffff);
	EXPECT_EQ(sysabi::SYS_O_NONBLOCK, 4);
	EXPECT_EQ(sysabi::SYS_F_SETFL, 4);
	EXPECT_EQ(sysabi::SYS_FIONREAD, 0x4004667fu);
}
