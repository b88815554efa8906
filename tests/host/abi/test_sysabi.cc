// The host world's names and texts of the system's numbers come from the
// kernel's own lists.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "tools/libsyscall/libsyscall.h"

// Checks the system's numbers against values written out by hand and against rules the lists must
// keep. The list files are included with entry macros defined here, so each entry becomes a name
// and a value in a vector; shared_values, one_bit and kind_of then look for duplicates, single
// bits and subsets of those vectors. Other tests compare sysabi constants directly with the
// numbers that tools and daemons rely on. The tests share no state and can run in any order, but
// within a test the macros must be defined before the list is included.
TEST(SysAbi, ErrorTextsAsTheSystemPrintsThem)
{
	// The rows cover each way a text is chosen: 0 has wording of its own, 93 and -3 are outside
	// the known numbers and are printed back in the text, and the last two codes belong to
	// libsyscall itself.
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
	// The walk starts at 1 because 0 has no text in the list, and it ends at the first number
	// without one.
	int n = 1;
	// The set stores copies as strings, so two numbers with equal wording collide even when their
	// pointers differ; insert then returns false in second.
	for (; sysabi::errno_text(n) != nullptr; n++)
		EXPECT_TRUE(texts.insert(sysabi::errno_text(n)).second) << n;
	// This is what proves there is no gap: n is the first number without a text, so if 50 were
	// missing the loop would stop there and 49 would be compared with SYS_EPROTO.
	EXPECT_EQ(n - 1, sysabi::SYS_EPROTO);
	// The list has no text for 0, so the "Undefined error: 0" expected in the first test has to
	// come from strerror and not from here.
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
	// The mask strips everything but the kind from the constant, so flag bits stored beside it
	// would not disturb the comparison.
	EXPECT_EQ(sysabi::CTLTYPE_ULONG & sysabi::CTLTYPE, 8u);
	EXPECT_EQ(sysabi::CTLFLAG_WR, 0x40000000u);
}

namespace {

// An entry of any list, in one form for all the checks. The macros make name from the entry's
// token with #, so it points to a string literal and stays valid however the entry is copied.
struct listed {
	const char *name;
	long long value;
};

// Names of a kind that share a value; aliases the lists mean to have are
// passed in.
std::vector<std::string> shared_values(const std::vector<listed> &kind, std::set<std::string> aliases = {})
{
	// Every pair is compared once and reported as "earlier=later" in list order, so three names on
	// one value give three pairs. An alias is excused only when it is the later name of the pair:
	// with AF_LOCAL listed before AF_UNIX, passing AF_LOCAL would not silence the report.
	std::vector<std::string> out;
	for (size_t i = 0; i < kind.size(); i++)
		for (size_t j = i + 1; j < kind.size(); j++)
			if (kind[i].value == kind[j].value && aliases.count(kind[j].name) == 0)
				out.push_back(std::string(kind[i].name) + "=" + kind[j].name);
	return out;
}

// Subtracting 1 flips the lowest set bit and the zeros below it, so the AND is 0 only when no
// other bit is set: 0x40 & 0x3f is 0, but 6 & 5 is 4. The test for v > 0 comes first because 0
// would pass the AND, and it also refuses a value whose bit 63 is set, which is negative here.
bool one_bit(long long v)
{
	return v > 0 && (v & (v - 1)) == 0;
}

} // namespace

TEST(SysAbi, RoutingSocketKindsHaveDistinctValuesInRange)
{
	// One vector for each kind of entry, since a value has to be unique only within its kind.
	std::vector<listed> ops, flags, types, topics, options, async, ntbl, subflags, magics;
#define RTS_OP(name, value) ops.push_back({#name, value});
#define RTS_HDRFLAG(name, value) flags.push_back({#name, value});
#define RTS_MSGTYPE(name, value) types.push_back({#name, value});
#define RTS_TOPIC(name, value) topics.push_back({#name, value});
#define RTS_SOCKOPT(name, value) options.push_back({#name, value});
#define RTS_ASYNC(name, value) async.push_back({#name, value});
// An empty body drops the entries of that kind, so limits, and likewise the RTDATA, IFDFLAG and
// DDOS entries below, take no part in the checks of this test.
#define RTS_LIMIT(name, value)
#define RTS_NTBL_KIND(name, value) ntbl.push_back({#name, value});
// Braces refuse an implicit conversion from unsigned to signed unless the value is a constant that
// fits, so the cast makes it explicit. A flag at bit 62 remains positive, as one_bit and the
// comparison with 1ll << 58 need.
#define RTS_SUBFLAG(name, value) subflags.push_back({#name, (long long)(value)});
#define RTS_MAGIC(name, value) magics.push_back({#name, value});
#define RTS_RTDATA(name, value)
#define RTS_IFDFLAG(name, value)
#define RTS_DDOS(name, value)
#include "sys/sys/abi/rtsock.def"
	for (auto *kind : {&ops, &flags, &types, &topics, &options, &async, &ntbl, &subflags, &magics}) {
		// Without this, a kind that lost all its entries would pass every loop below without a
		// single comparison.
		EXPECT_FALSE(kind->empty());
		// Comparing with an empty vector, and not just asking whether the result is empty, makes a
		// failure print the colliding names.
		EXPECT_EQ(shared_values(*kind), std::vector<std::string>{});
	}
	// Operations and options are small dense numbers from 1; a message
	// type is a byte the tables index below 104; a topic is a bit of the
	// 64-bit subscription mask; header flags and modes are single bits.
	for (auto &o : ops)
		EXPECT_TRUE(o.value >= 1 && o.value <= (long long)ops.size()) << o.name;
	// Together with the distinct values shown above, this range leaves no gap: n different numbers
	// between 1 and n must use each one. Adding an option with a number beyond the new size fails
	// here.
	for (auto &o : options)
		EXPECT_TRUE(o.value >= 1 && o.value <= (long long)options.size()) << o.name;
	for (auto &t : types)
		EXPECT_TRUE(t.value >= 1 && t.value < 104) << t.name;
	// A topic's value is the position of its bit and not the mask, so 57 is the highest allowed
	// and stands for 1ll << 57.
	for (auto &t : topics)
		EXPECT_TRUE(t.value >= 0 && t.value < 58) << t.name;
	// These values are the masks themselves, unlike the topics, so each must have exactly one bit
	// set.
	for (auto *kind : {&flags, &async, &subflags})
		for (auto &b : *kind)
			EXPECT_TRUE(one_bit(b.value)) << b.name;
	// The flags beside the topics are bits above the topics' 58.
	for (auto &b : subflags)
		EXPECT_GE(b.value, 1ll << 58) << b.name;
	// Numbers daemons have always used.
	EXPECT_EQ(sysabi::RTM_GET, 4);
	EXPECT_EQ(sysabi::RTS_TYPE_IFD, 5);
	EXPECT_EQ(sysabi::RTS_TYPE_NHC, 83);
	EXPECT_EQ(sysabi::RTS_TOPIC_NH, 6u);
	EXPECT_EQ(sysabi::ROUTE_ASYNC_MODE, 7);
	EXPECT_EQ(sysabi::RTS_ASYNC_TLV, 0x40u);
	EXPECT_EQ(sysabi::NTBL_KIND_DST_CLASS, 1);
	EXPECT_EQ(sysabi::NTBL_KIND_LR, 3);
	EXPECT_EQ(sysabi::RTCB_FLAG_OWN_ALL, 1ull << 62);
	EXPECT_EQ(sysabi::RTS_IDL_IDR_MAGIC, 0x5022u);
}

// The entries of a list whose names start with prefix, those of
// [low, high) when a range is given.
static std::vector<listed> kind_of(const std::vector<listed> &list, const char *prefix, long long low = 0,
    long long high = 1ll << 40)
{
	// Calling rfind with position 0 can match only at the start of the name, which makes it a
	// prefix test. The default range also drops negative values and those from 1ll << 40 up.
	std::vector<listed> out;
	for (auto &e : list)
		if (std::string(e.name).rfind(prefix, 0) == 0 && e.value >= low && e.value < high)
			out.push_back(e);
	return out;
}

TEST(SysAbi, SocketAndFileNumbers)
{
	// Both lists below are expanded with the same three macros, and the entries land in these
	// vectors in list order.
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
		// Adding 3 to each name skips "AF_" or "PF_", so the rest is compared as text. PF_ROUTE,
		// for example, needs an AF_ROUTE with the same value; a match in name alone is not enough.
		bool found = false;
		for (auto &a : af)
			found |= std::string(a.name + 3) == p.name + 3 && a.value == p.value;
		EXPECT_TRUE(found) << p.name;
	}
	// Exactly one pair is expected, in this order. A second shared value fails, and so would
	// listing AF_UNIX ahead of AF_LOCAL.
	EXPECT_EQ(shared_values(af), std::vector<std::string>{"AF_LOCAL=AF_UNIX"});
	// Options with values are 0x1001 and up; the rest are so_options bits.
	std::vector<listed> so = kind_of(sock, "SO_"), valued = kind_of(sock, "SO_", 0x1001, 0x2000);
	// The complement of the valued range within the SO_ names: 0x1000 and 0x2000 both count as
	// flags, while 0x1001 to 0x1fff do not.
	std::vector<listed> flag_options;
	for (auto &o : so)
		if (o.value < 0x1001 || o.value >= 0x2000)
			flag_options.push_back(o);
	// Each kind is a number space of its own, so values may repeat between them. The F_ names are
	// cut to 0 through 9 before they are compared.
	for (auto kind : {kind_of(sock, "SOCK_"), kind_of(sock, "TNP_PROTO_"), kind_of(sock, "RDP_OPT_"),
		 kind_of(sock, "RAWIF_PROTO_"), valued, flag_options, kind_of(sock, "MSG_"),
		 kind_of(file, "F_", 0, 10), kind_of(file, "LOCK_"), kind_of(file, "SEEK_"), ioctls}) {
		EXPECT_FALSE(kind.empty());
		// The lock types share the F_ prefix with the fcntl commands but are numbered separately,
		// so their overlap is excused. The same alias set goes to every kind; a name that does not
		// occur in a kind has no effect there.
		EXPECT_EQ(shared_values(kind, {"F_RDLCK", "F_UNLCK", "F_WRLCK", "RAWIF_PROTO_LFM_CFM", "RAWIF_PROTO_SND"}),
		    std::vector<std::string>{});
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

namespace {

// The entries of inet.def, by kind.
struct inet_kinds {
	// Entries stay in the order of the list, which the check of the connection states relies on.
	std::vector<listed> proto, proto6, ip, cmsg, raw, udp, tcp, fsm, ip6, raw6;
	inet_kinds()
	{
#define INET_PROTO(name, value) proto.push_back({#name, value});
#define INET6_PROTO(name, value) proto6.push_back({#name, value});
#define IP_SOCKOPT(name, value) ip.push_back({#name, value});
#define IP_CMSG(name, value) cmsg.push_back({#name, value});
#define RAW_SOCKOPT(name, value) raw.push_back({#name, value});
#define UDP_SOCKOPT(name, value) udp.push_back({#name, value});
#define TCP_SOCKOPT(name, value) tcp.push_back({#name, value});
#define TCP_FSM(name, value) fsm.push_back({#name, value});
#define IP6_SOCKOPT(name, value) ip6.push_back({#name, value});
#define RAW6_SOCKOPT(name, value) raw6.push_back({#name, value});
#include "sys/sys/abi/inet.def"
	}
};

} // namespace

TEST(SysAbi, InternetNumbersHaveDistinctValues)
{
	inet_kinds k;
	// The control messages are left out of this loop because some of them share values on purpose;
	// they get their own check with aliases.
	for (auto *kind : {&k.proto, &k.proto6, &k.ip, &k.raw, &k.udp, &k.tcp, &k.fsm, &k.ip6, &k.raw6}) {
		EXPECT_FALSE(kind->empty());
		EXPECT_EQ(shared_values(*kind), std::vector<std::string>{});
	}
	// A send's source-address message is the receive side's destination;
	// the send's table message is the receive side's table.
	EXPECT_EQ(shared_values(k.cmsg, {"CM_SRCADDR", "CM_TABLE"}), std::vector<std::string>{});
	// The level-0 options of raw sockets are not those of every IPv4 socket.
	std::vector<listed> level0 = k.ip;
	// Both lists have already been found free of duplicates, so a pair reported for the joined
	// list must consist of one option from each.
	level0.insert(level0.end(), k.raw.begin(), k.raw.end());
	EXPECT_EQ(shared_values(level0), std::vector<std::string>{});
	// Protocol numbers are a byte; TCP's options are single bits; the
	// connection states run from 0 without a gap.
	for (auto *kind : {&k.proto, &k.proto6})
		for (auto &p : *kind)
			EXPECT_TRUE(p.value >= 0 && p.value <= 255) << p.name;
	for (auto &o : k.tcp)
		EXPECT_TRUE(one_bit(o.value)) << o.name;
	// The position in the list has to equal the value, which checks order as well as density: the
	// fifth entry must be 4, the value expected of TCPS_ESTABLISHED.
	for (size_t i = 0; i < k.fsm.size(); i++)
		EXPECT_EQ(k.fsm[i].value, (long long)i) << k.fsm[i].name;
}

TEST(SysAbi, InternetNumbersAsTheProtocolsFixThem)
{
	// The values come from the sysabi constants and not from the list macros, so this covers what
	// including code sees, and the wanted numbers are typed in independently.
	struct {
		const char *name;
		int value, want;
	} cases[] = {
		{"IPPROTO_ICMP", sysabi::SYS_IPPROTO_ICMP, 1},
		{"IPPROTO_TCP", sysabi::SYS_IPPROTO_TCP, 6},
		{"IPPROTO_UDP", sysabi::SYS_IPPROTO_UDP, 17},
		{"IPPROTO_IPV6", sysabi::SYS_IPPROTO_IPV6, 41},
		{"IPPROTO_ICMPV6", sysabi::SYS_IPPROTO_ICMPV6, 58},
		{"IPPROTO_TTP", sysabi::SYS_IPPROTO_TTP, 84},
		{"IP_OPTIONS", sysabi::SYS_IP_OPTIONS, 1},
		{"IP_TTL", sysabi::SYS_IP_TTL, 4},
		{"IP_RECVDSTADDR", sysabi::SYS_IP_RECVDSTADDR, 7},
		{"IP_ADD_MEMBERSHIP", sysabi::SYS_IP_ADD_MEMBERSHIP, 12},
		{"IP_RECVIF", sysabi::SYS_IP_RECVIF, 20},
		{"IP_DONTFRAG", sysabi::SYS_IP_DONTFRAG, 67},
		{"IP_MULTICAST_UNIT", sysabi::SYS_IP_MULTICAST_UNIT, 107},
		{"IP_RECVRTBL", sysabi::SYS_IP_RECVRTBL, 110},
		{"IP_IIF_CHECK", sysabi::SYS_IP_IIF_CHECK, 113},
		{"IP_RECVTAG107", sysabi::SYS_IP_RECVTAG107, 130},
		{"CM_RTBL", sysabi::SYS_CM_RTBL, 109},
		{"CM_SRCADDR_STRICT", sysabi::SYS_CM_SRCADDR_STRICT, 24},
		{"TCP_NODELAY", sysabi::SYS_TCP_NODELAY, 1},
		{"TCP_INFO", sysabi::SYS_TCP_INFO, 32},
		{"TCP_RTB_MSS", sysabi::SYS_TCP_RTB_MSS, 512},
		{"TCP_STATE", sysabi::SYS_TCP_STATE, 1024},
		{"TCP_KEEPCNT", sysabi::SYS_TCP_KEEPCNT, 8192},
		{"TCP_REPL_SOCK", sysabi::SYS_TCP_REPL_SOCK, 0x40000},
		{"TCPS_ESTABLISHED", sysabi::SYS_TCPS_ESTABLISHED, 4},
		{"TCPS_TIME_WAIT", sysabi::SYS_TCPS_TIME_WAIT, 10},
		{"IPV6_UNICAST_HOPS", sysabi::SYS_IPV6_UNICAST_HOPS, 4},
		{"IPV6_JOIN_GROUP", sysabi::SYS_IPV6_JOIN_GROUP, 12},
		{"IPV6_2292PKTINFO", sysabi::SYS_IPV6_2292PKTINFO, 19},
		{"IPV6_V6ONLY", sysabi::SYS_IPV6_V6ONLY, 27},
		{"IPV6_RECVPKTINFO", sysabi::SYS_IPV6_RECVPKTINFO, 36},
		{"IPV6_PKTINFO", sysabi::SYS_IPV6_PKTINFO, 46},
		{"IPV6_TCLASS", sysabi::SYS_IPV6_TCLASS, 61},
		{"IPV6_RTBL_INDEX", sysabi::SYS_IPV6_RTBL_INDEX, 67},
		{"IPV6_RECVTAG107", sysabi::SYS_IPV6_RECVTAG107, 81},
		{"ICMP6_FILTER", sysabi::SYS_ICMP6_FILTER, 18},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.value, c.want) << c.name;
}

namespace {

// One statistics list: its record and its words.
struct stat_list {
	const char *record = nullptr;
	// count is a number of counters; the two sizes are in bytes.
	long long count = 0, counter_size = 0, record_size = 0;
	std::vector<listed> words;
};

// Every statistics list, with the size the host's record has.
std::vector<stat_list> stat_lists()
{
	std::vector<stat_list> out;
// Each record row opens a new list, and the word rows that follow attach to it through out.back().
// A word row ahead of the first record row would call back() on an empty vector, which is
// undefined.
#define RECORD_ROW(rec, type, count_name, n)                                                          \
	out.push_back({});                                                                            \
	out.back().record = #rec;                                                                     \
	out.back().count = n;                                                                         \
	out.back().counter_size = sizeof(type);                                                       \
	out.back().record_size = sizeof(sysabi::rec);
#define WORD_ROW(name, index) out.back().words.push_back({#name, index});
// The header uses these two names, which expand to the row macros above and then take the
// arguments given in the list.
#define STAT_LIST_RECORD RECORD_ROW
#define STAT_LIST_WORD WORD_ROW
#include "sys/sys/abi/stat_lists.h"
#undef RECORD_ROW
#undef WORD_ROW
	return out;
}

} // namespace

TEST(SysAbi, StatisticsRecordsAreExportedWhole)
{
	// The sizes the sysctl nodes export.
	std::set<std::string> seen;
	// Sizes in bytes, kept by hand so that a counter added to a record shows up as a changed
	// export and has to be entered here too.
	struct {
		const char *record;
		long long bytes;
	} sizes[] = {
		{"ipstat_t", 208}, {"icmpstat_t", 388}, {"igmpstat_t", 40}, {"arp_stats_t", 204}, {"udpstat_t", 48},
		{"tcpstat_t", 384}, {"ip6stat_t", 3136}, {"icmp6stat_t", 4328}, {"rip6stat_t", 56}, {"rdpstat_t", 120},
		{"vpls_stat_block", 304}, {"ipsecstat_t", 12448},
	};
	for (const stat_list &l : stat_lists()) {
		seen.insert(l.record);
		// The record must be nothing but its counters: padding or an extra field would make sizeof
		// larger than the product.
		EXPECT_EQ(l.record_size, l.count * l.counter_size) << l.record;
		bool sized = false;
		for (auto &s : sizes)
			if (std::string(s.record) == l.record) {
				EXPECT_EQ(l.record_size, s.bytes) << l.record;
				sized = true;
			}
		// A record that the lists have but the table lacks fails here, so a new record needs a row
		// in sizes.
		EXPECT_TRUE(sized) << l.record;
		// Each word is a place of its own inside the record.
		EXPECT_EQ(shared_values(l.words), std::vector<std::string>{}) << l.record;
		// Word indexes start at 0, so the last place is count - 1. Places without a name are
		// allowed.
		for (auto &w : l.words)
			EXPECT_TRUE(w.value >= 0 && w.value < l.count) << l.record << " " << w.name;
	}
	// The opposite direction of the sized check: a row whose record is no longer listed leaves
	// seen smaller than the table's 12 rows.
	EXPECT_EQ(seen.size(), sizeof(sizes) / sizeof(sizes[0]));
}

TEST(SysAbi, StatisticsWordsInTheirExportedOrder)
{
	// The wanted values are word indexes, except in the two IP6S rows, which multiply by 8 to
	// compare byte offsets: 2232 is word 279 and 3104 is word 388.
	struct {
		const char *name;
		int value, want;
	} cases[] = {
		{"IPS_TOTAL", sysabi::IPS_TOTAL, 0},
		{"IPS_FRAGMENTS", sysabi::IPS_FRAGMENTS, 6},
		{"IPS_FRAGTIMEOUT", sysabi::IPS_FRAGTIMEOUT, 8},
		{"IPS_DELIVERED", sysabi::IPS_DELIVERED, 13},
		{"IPS_REASSEMBLED", sysabi::IPS_REASSEMBLED, 16},
		{"IPS_BADVERS", sysabi::IPS_BADVERS, 22},
		{"IPS_FRAGMAKEROOM", sysabi::IPS_FRAGMAKEROOM, 37},
		{"IPS_TTP_IN", sysabi::IPS_TTP_IN, 43},
		{"IPS_TTP_OUT_FAILED", sysabi::IPS_TTP_OUT_FAILED, 46},
		{"UDPS_IPACKETS", sysabi::UDPS_IPACKETS, 0},
		{"UDPS_NOPORT", sysabi::UDPS_NOPORT, 5},
		{"UDPS_FULLSOCK", sysabi::UDPS_FULLSOCK, 7},
		{"UDPS_OPACKETS", sysabi::UDPS_OPACKETS, 10},
		{"UDPS_NOPORTMCAST", sysabi::UDPS_NOPORTMCAST, 11},
		{"TCPS_SEGSTIMED", sysabi::TCPS_SEGSTIMED, 7},
		{"TCPS_SNDPACK", sysabi::TCPS_SNDPACK, 17},
		{"TCPS_RCVMEMDROP", sysabi::TCPS_RCVMEMDROP, 32},
		{"TCPS_RCVDUPPACK", sysabi::TCPS_RCVDUPPACK, 34},
		{"TCPS_SC_ADDED", sysabi::TCPS_SC_ADDED, 64},
		{"TCPS_SC_COMPLETED", sysabi::TCPS_SC_COMPLETED, 68},
		{"IGPS_RCV_QUERIES", sysabi::IGPS_RCV_QUERIES, 3},
		{"IGPS_SND_REPORTS", sysabi::IGPS_SND_REPORTS, 8},
		{"ICMP6S_ERR_CALLS", sysabi::ICMP6S_ERR_CALLS, 0},
		{"ICMP6S_OUT", sysabi::ICMP6S_OUT, 3},
		{"ICMP6S_BAD_CODE", sysabi::ICMP6S_BAD_CODE, 259},
		{"ICMP6S_IN", sysabi::ICMP6S_IN, 264},
		{"ICMP6S_ND_TOOMANYOPT", sysabi::ICMP6S_ND_TOOMANYOPT, 520},
		{"ICMP6S_OUT_ERR", sysabi::ICMP6S_OUT_ERR, 521},
		{"ICMP6S_PMTU_CHANGES", sysabi::ICMP6S_PMTU_CHANGES, 534},
		{"ICMP6S_BAD_RA", sysabi::ICMP6S_BAD_RA, 539},
		{"IP6S_EXTHDRTOOLONG", sysabi::IP6S_EXTHDRTOOLONG * 8, 2232},
		{"IP6S_NOUPPER", sysabi::IP6S_NOUPPER * 8, 3104},
		{"RIP6S_IPACKETS", sysabi::RIP6S_IPACKETS, 0},
		{"RIP6S_NOSOCKMCAST", sysabi::RIP6S_NOSOCKMCAST, 4},
		{"RIP6S_OPACKETS", sysabi::RIP6S_OPACKETS, 6},
		{"RDPS_SNDREXMT", sysabi::RDPS_SNDREXMT, 8},
		{"RDPS_SNDKEEPALIVE", sysabi::RDPS_SNDKEEPALIVE, 14},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.value, c.want) << c.name;
}

TEST(SysAbi, NextHopNumbers)
{
	std::vector<listed> kinds, flags;
#define NH_KIND(name, value) kinds.push_back({#name, value});
#define RNHS_FLAG(name, value) flags.push_back({#name, value});
#include "sys/sys/abi/nexthop.def"
	EXPECT_EQ(shared_values(kinds), std::vector<std::string>{});
	// Every named flag is one the request may carry.
	for (auto &f : flags)
		EXPECT_EQ(f.value & ~(long long)sysabi::RNHS_F_VALID, 0) << f.name;
	EXPECT_EQ(sysabi::RNH_UNICAST, 2);
	EXPECT_EQ(sysabi::RNH_UNILIST, 3);
	EXPECT_EQ(sysabi::RNH_COMPOSITE, 24);
	EXPECT_EQ(sysabi::RNHS_F_LOCAL, 0x1);
	EXPECT_EQ(sysabi::RNHS_F_PFE, 0x2);
	EXPECT_EQ(sysabi::RNHS_F_COMPOSITES, 0x40);
	// 0x73 has bits 0, 1, 4, 5 and 6 set. A flag of 0x8 added to the list would leave a bit
	// outside this mask and fail the loop above until the mask includes it.
	EXPECT_EQ(sysabi::RNHS_F_VALID, 0x73);
}
