// The raw backend of the simulated Ethernet controllers: a packet socket
// bound to an existing Linux interface (one end of a veth pair, say), so a
// controller sends and receives whole frames on that interface. Frames the
// interface itself sends are seen by the socket too and are skipped, or a
// kernel would hear its own hellos.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/ether_backend.h"

bool ether_raw_open(const std::string &ifname, int &fd, std::string &err)
{
	if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
		err = "raw: bad interface name: " + ifname;
		return false;
	}
	unsigned idx = if_nametoindex(ifname.c_str());
	if (idx == 0) {
		err = "raw " + ifname + ": no such interface";
		return false;
	}
	int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
	if (s < 0) {
		err = std::string("raw " + ifname + ": ") + strerror(errno);
		return false;
	}
	sockaddr_ll sl = {};
	sl.sll_family = AF_PACKET;
	sl.sll_protocol = htons(ETH_P_ALL);
	sl.sll_ifindex = (int)idx;
	if (bind(s, (const sockaddr *)&sl, sizeof(sl)) != 0) {
		err = std::string("raw " + ifname + ": ") + strerror(errno);
		close(s);
		return false;
	}
	int one = 1;
	// Older kernels lack the option; ether_raw_recv filters as well.
	(void)setsockopt(s, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
	int sz = 4 << 20;
	setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
	setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
	fd = s;
	return true;
}

long ether_raw_recv(int fd, void *buf, size_t len)
{
	for (;;) {
		sockaddr_ll from = {};
		socklen_t flen = sizeof(from);
		ssize_t n = recvfrom(fd, buf, len, MSG_TRUNC, (sockaddr *)&from, &flen);
		if (n < 0)
			return -1;
		if (from.sll_pkttype == PACKET_OUTGOING)
			continue;
		return (long)n;
	}
}

long ether_raw_send(int fd, const void *buf, size_t len)
{
	return (long)send(fd, buf, len, MSG_NOSIGNAL);
}

int ether_raw_rebind(int fd, const std::string &ifname)
{
	sockaddr_ll sl = {};
	socklen_t len = sizeof(sl);
	if (getsockname(fd, (sockaddr *)&sl, &len) != 0)
		return 0;
	unsigned idx = if_nametoindex(ifname.c_str());
	if (idx == 0)
		return 0;
	// Bound while down, Linux reports the interface down on the socket.
	ifreq ifr = {};
	memcpy(ifr.ifr_name, ifname.data(), ifname.size());
	if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags & IFF_UP) == 0)
		return 0;
	if (sl.sll_ifindex > 0 && (unsigned)sl.sll_ifindex == idx)
		return -1;
	sockaddr_ll to = {};
	to.sll_family = AF_PACKET;
	to.sll_protocol = htons(ETH_P_ALL);
	to.sll_ifindex = (int)idx;
	if (bind(fd, (const sockaddr *)&to, sizeof(to)) != 0)
		return 0;
	return (int)idx;
}
