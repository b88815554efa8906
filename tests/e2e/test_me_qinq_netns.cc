// Service-tagged units of the management port, with Linux on its TAP
// backend: a unit of me0 with the 802.1ad tag 100 answers ARP requests
// that carry the tag, with the tag (tshark decodes it), and nothing else
// reaches it: not an 802.1Q tag of the same id, not another service tag;
// the untagged unit answers as before.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/e2e/inet_netns.h"

using namespace inet_netns;

namespace me_qinq_test {

TEST(MeQinqNetns, AServiceTaggedUnitAnswersWithItsTagAndOnlyItsTag)
{
	INET_PEER_UP(p);
	std::string mac = p.resolved_kernel_mac();
	ASSERT_FALSE(mac.empty()) << slurp(p.console);
	ASSERT_EQ(p.rtsock("unit add me0 100 vlan 100 tpid 34984"), 0);
	ASSERT_EQ(p.rtsock("family add me0 100 inet"), 0);
	ASSERT_EQ(p.rtsock("address add me0 100 inet 198.51.100.1/24"), 0);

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

} // namespace me_qinq_test
