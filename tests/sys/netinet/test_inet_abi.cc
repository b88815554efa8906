// The kernel's socket and Internet numbers, statistics records and
// next-hop numbers are the ones the host world's tools and tests read:
// each name the lists give the kernel has the same value, and each record
// the same size, in sys/abi/sysabi.h.
#include "sys/net/nexthop/rnh.h"
#include "sys/netbridge/vpls.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/ipsec/ipsec_stat.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/netinet/tcp/tcp.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/raw_ip6.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/nh/rtsock_rnhs.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/nettnp/rdp.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/socket.h"
#include "tests/ktest.h"

namespace {

struct pair_of {
	const char *name;
	long long kernel, host;
};

// Socket and Internet numbers: the host's are SYS_-prefixed.
constexpr pair_of inet_numbers[] = {
#define SOCK_CONST(name, value) {#name, name, sysabi::SYS_##name},
#include "sys/sys/abi/socket.def"
#undef SOCK_CONST
#define INET_PROTO(name, value) {#name, name, sysabi::SYS_##name},
#define INET6_PROTO(name, value) {#name, name, sysabi::SYS_##name},
#define IP_SOCKOPT(name, value) {#name, name, sysabi::SYS_##name},
#define UDP_SOCKOPT(name, value) {#name, name, sysabi::SYS_##name},
#define TCP_SOCKOPT(name, value) {#name, name, sysabi::SYS_##name},
#define TCP_FSM(name, value) {#name, name, sysabi::SYS_##name},
#define IP6_SOCKOPT(name, value) {#name, name, sysabi::SYS_##name},
#define RAW_SOCKOPT(name, value) {#name, name, sysabi::SYS_##name},
#define RAW6_SOCKOPT(name, value) {#name, name, sysabi::SYS_##name},
#include "sys/sys/abi/inet.def"
};

// Statistics: a record's size and count, and each word's place.
#define RECORD_ROW(record, type, count_name, count)                                  \
	{#record, (long long)sizeof(::record), (long long)sizeof(sysabi::record)}, \
	    {#count_name, count_name, sysabi::count_name},
#define WORD_ROW(name, index) {#name, name, sysabi::name},
constexpr pair_of stat_numbers[] = {
#define STAT_LIST_RECORD RECORD_ROW
#define STAT_LIST_WORD WORD_ROW
#include "sys/sys/abi/stat_lists.h"
};

// Next hops and the routing socket's name tables and flags.
constexpr pair_of rts_numbers[] = {
#define NH_KIND(name, value) {#name, name, sysabi::name},
#define RNHS_FLAG(name, value) {#name, name, sysabi::name},
#include "sys/sys/abi/nexthop.def"
#define RTS_OP(name, value)
#define RTS_HDRFLAG(name, value)
#define RTS_MSGTYPE(name, value)
#define RTS_TOPIC(name, value)
#define RTS_SOCKOPT(name, value)
#define RTS_ASYNC(name, value)
#define RTS_LIMIT(name, value)
#define RTS_NTBL_KIND(name, value) {#name, name, sysabi::name},
#define RTS_SUBFLAG(name, value) {#name, (long long)name, (long long)sysabi::name},
#define RTS_MAGIC(name, value) {#name, name, sysabi::name},
#define RTS_RTDATA(name, value) {#name, name, sysabi::name},
#define RTS_IFDFLAG(name, value) {#name, name, sysabi::name},
#define RTS_DDOS(name, value) {#name, name, sysabi::name},
#include "sys/sys/abi/rtsock.def"
};

int differing(const pair_of *p, size_t n)
{
	int bad = 0;
	for (size_t i = 0; i < n; i++)
		if (p[i].kernel != p[i].host) {
			printf("%s: kernel %lld, host %lld\n", p[i].name, p[i].kernel, p[i].host);
			bad++;
		}
	return bad;
}

} // namespace

KTEST(inet_abi, kernel_and_host_numbers_agree)
{
	KT_EXPECT_EQ(differing(inet_numbers, sizeof(inet_numbers) / sizeof(inet_numbers[0])), 0);
	KT_EXPECT_EQ(differing(stat_numbers, sizeof(stat_numbers) / sizeof(stat_numbers[0])), 0);
	KT_EXPECT_EQ(differing(rts_numbers, sizeof(rts_numbers) / sizeof(rts_numbers[0])), 0);
	// The records the kernel exports are the size the host reads.
	KT_EXPECT_EQ(sizeof(sysabi::ipstat_t), sizeof(ipstat));
	KT_EXPECT_EQ(sizeof(sysabi::tcpstat_t), sizeof(tcpstat));
	KT_EXPECT_EQ(sizeof(sysabi::ip6stat_t), sizeof(ip6stat));
	KT_EXPECT_EQ(sizeof(sysabi::icmp6stat_t), sizeof(icmp6stat));
}
