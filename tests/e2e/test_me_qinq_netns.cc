// Service-tagged units of the management port, with Linux on its TAP
// backend: a unit of me0 with the 802.1ad tag 100 answers ARP requests
// that carry the tag, with the tag (tshark decodes it), and nothing else
// reaches it: not an 802.1Q tag of the same id, not another service tag;
// the untagged unit answers as before.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

using namespace inet_netns;

namespace me_qinq_test {

// me0.100 with the service tag 100 and 198.51.100.1/24; *mac the kernel's
// MAC as Linux resolved it.
void tagged_unit_up(inet_peer &p, std::string *mac)
{
	*mac = p.resolved_kernel_mac();
	ASSERT_FALSE(mac->empty()) << slurp(p.console);
	ASSERT_EQ(p.rtsock("unit add me0 100 vlan 100 tpid 34984"), 0);
	ASSERT_EQ(p.rtsock("family add me0 100 inet"), 0);
	ASSERT_EQ(p.rtsock("address add me0 100 inet 198.51.100.1/24"), 0);
}

TEST(MeQinqNetns, AServiceTaggedUnitAnswersWithItsTagAndOnlyItsTag)
{
	INET_PEER_UP(p);
	std::string mac;
	ASSERT_NO_FATAL_FAILURE(tagged_unit_up(p, &mac));

	tshark_capture shark(p.ns, "k4tap", "-Y arp -T fields -e ieee8021ad.id -e arp.opcode", p.tmp.path + "/tags");
	std::string got = p.peer_script("qinq_peer.py", "arp k4tap 88a8 100 198.51.100.2 198.51.100.1");
	EXPECT_EQ(got, "is-at " + mac + " tag 88a8 100") << slurp(p.console);
	if (shark.on()) {
		std::string tags = shark.wait_for("100\t2");
		EXPECT_NE(tags.find("100\t1"), std::string::npos) << "[" << tags << "]";
		EXPECT_NE(tags.find("100\t2"), std::string::npos) << "[" << tags << "]";
	}

	EXPECT_EQ(p.peer_script("qinq_peer.py", "arp k4tap 8100 100 198.51.100.2 198.51.100.1"), "is-at none");
	EXPECT_EQ(p.peer_script("qinq_peer.py", "arp k4tap 88a8 200 198.51.100.2 198.51.100.1"), "is-at none");
	EXPECT_EQ(p.arp_kernel_mac("192.0.2.2"), mac);

	// A unit with an 802.1Q tag or two tags is refused on this port.
	EXPECT_NE(p.rtsock("unit add me0 101 vlan 101"), 0);
	EXPECT_NE(p.rtsock("unit add me0 102 vlan 102,7 tpid 34984,33024"), 0);
}

// Host packets of a service-tagged unit carry in the tag the priority
// their payload asks for: an IPv4 datagram its precedence, a UDP socket's
// TOS of 0xa0 giving 5; an ARP answer, which asks for none, leaves it 0.
TEST(MeQinqNetns, HostPacketsMarkTheirPriority)
{
	INET_PEER_UP(p);
	std::string mac;
	ASSERT_NO_FATAL_FAILURE(tagged_unit_up(p, &mac));
	// priority@id@ARP opcode@TOS@UDP port of each ARP frame and datagram
	const std::string fields = "-e ieee8021ad.priority -e ieee8021ad.id -e arp.opcode -e ip.dsfield -e udp.dstport";
	tshark_capture shark(p.ns, "k4tap", "-n -Y 'udp.dstport == 6040 || arp' -T fields -E separator=@ " + fields,
	    p.tmp.path + "/prio");
	if (!shark.on())
		GTEST_SKIP() << "no tshark";
	// Linux's tagged request makes the kernel learn it on the unit.
	ASSERT_EQ(p.peer_script("qinq_peer.py", "arp k4tap 88a8 100 198.51.100.2 198.51.100.1"), "is-at " + mac + " tag 88a8 100");
	int fd = inet_sockets::so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(inet_sockets::so_setint(p.c, fd, SYS_IPPROTO_IP, SYS_IP_TOS, 0xa0), 0);
	inet_sockets::sin4 to = inet_sockets::sin_of("198.51.100.2", 6040);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(inet_sockets::so_sendto(p.c, fd, "prio", &to), 0) << slurp(p.console);
	auto seen = shark.lines_when([](const std::vector<std::string> &l) {
		return std::any_of(l.begin(), l.end(), [](const std::string &x) { return x.find("@6040") != std::string::npos; });
	});
	bool arp = false, udp = false;
	for (const std::string &l : seen) {
		if (l.find("@6040") != std::string::npos) {
			EXPECT_EQ(l, "5@100@@0xa0@6040");
			udp = true;
		} else if (l.find("@100@1@") != std::string::npos || l.find("@100@2@") != std::string::npos) {
			EXPECT_EQ(l.substr(0, 2), "0@") << l;
			arp = true;
		}
	}
	EXPECT_TRUE(udp) << shark.text() << slurp(p.console);
	EXPECT_TRUE(arp) << shark.text();
	inet_sockets::so_close(p.c, fd);
}

} // namespace me_qinq_test
