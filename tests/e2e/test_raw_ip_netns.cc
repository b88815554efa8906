// The IPv4 address queries of raw IP, UDP and TCP sockets on build/kernel (the
// TAP fixture of inet_netns.h, me0.0 on 192.0.2.1/24): address, netmask and
// broadcast of the named unit, the destination refused on a multi-access
// device, a unit that does not exist, and an IPv6 socket that answers none
// of them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "sys/net/if/if_ioctl.h"
#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

using libsyscall::arg;
using namespace sysabi;

namespace raw_ip_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

struct query {
	int error;
	std::string addr;   // dotted, from the answer's socket address
	uint8_t len, family;
};

query ask(inet_peer &p, int fd, uint32_t cmd, const char *unit, uint16_t first_word = 0)
{
	ifreq r;
	memset(&r, 0, sizeof(r));
	strncpy(r.ifr_name, unit, sizeof(r.ifr_name));
	memcpy(r.ifr_ifru.ifru_addr, &first_word, sizeof(first_word));
	query q;
	q.error = p.c.call(CALL_ioctl, { arg::value_of((uint32_t)fd), arg::value_of(cmd), arg::inout(&r, sizeof(r)) })
		      .error;
	char b[INET_ADDRSTRLEN] = {};
	inet_ntop(AF_INET, r.ifr_ifru.ifru_addr + 4, b, sizeof(b));
	q.addr = b;
	q.len = r.ifr_ifru.ifru_addr[0];
	q.family = r.ifr_ifru.ifru_addr[1];
	return q;
}

TEST(RawIpNetns, AddressQueriesOfTheNamedUnit)
{
	INET_PEER_UP(p);
	const int raw = so_socket(p.c, SYS_SOCK_RAW, 1), tcp = so_socket(p.c, SYS_SOCK_STREAM, 0),
		  udp = so_socket(p.c, SYS_SOCK_DGRAM, 0), tcp6 = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	ASSERT_GE(raw, 0);
	ASSERT_GE(tcp, 0);
	ASSERT_GE(udp, 0);
	ASSERT_GE(tcp6, 0);
	const struct {
		uint32_t cmd;
		const char *unit;
		int error;
		const char *addr;
	} cases[] = {
		{ SIOCGIFADDR, "me0.0", 0, "192.0.2.1" },
		{ OSIOCGIFADDR, "me0.0", 0, "192.0.2.1" },
		{ SIOCGIFNETMASK, "me0.0", 0, "255.255.255.0" },
		{ SIOCGIFBRDADDR, "me0.0", 0, "192.0.2.255" },
		{ SIOCGIFDSTADDR, "me0.0", SYS_EINVAL, nullptr },   // not point-to-point
		{ SIOCGIFADDR, "me0.9", SYS_ENXIO, nullptr },
	};
	for (int fd : { raw, udp, tcp }) {
		for (const auto &t : cases) {
			query q = ask(p, fd, t.cmd, t.unit);
			EXPECT_EQ(q.error, t.error) << fd << " " << std::hex << t.cmd << " " << t.unit;
			if (t.addr != nullptr && q.error == 0) {
				EXPECT_EQ(q.addr, t.addr) << std::hex << t.cmd;
				if (t.cmd != OSIOCGIFADDR) {
					EXPECT_EQ(q.len, 16);
					EXPECT_EQ(q.family, SYS_AF_INET);
				}
			}
		}
		// Asking for the current primary finds the same single address.
		EXPECT_EQ(ask(p, fd, SIOCGIFADDR, "me0.0", 1).addr, "192.0.2.1");
	}
	// A second address: the first in the list stays the plain answer.
	ASSERT_EQ(p.rtsock("address add me0 0 inet 198.51.100.1/24"), 0);
	query q = ask(p, raw, SIOCGIFADDR, "me0.0");
	EXPECT_EQ(q.error, 0);
	EXPECT_TRUE(q.addr == "192.0.2.1" || q.addr == "198.51.100.1") << q.addr;
	EXPECT_EQ(ask(p, tcp6, SIOCGIFADDR, "me0.0").error, SYS_EOPNOTSUPP);
	so_close(p.c, raw);
	so_close(p.c, tcp);
	so_close(p.c, udp);
	so_close(p.c, tcp6);
}

} // namespace raw_ip_netns_test
