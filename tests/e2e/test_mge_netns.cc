// The management port's controller and PHY on build/kernel (me0 given the
// mge setting) against Linux
// in a namespace the test makes and removes (the fixture of inet_netns.h):
// the media the PHY negotiated reaches the device, Linux taking its side
// of the TAP down is a link loss the PHY reports (the port carries nothing
// then) and bringing it up is the link back, each counted once; without
// the setting the board has no such controller and says nothing of one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/inet_netns.h"

namespace {

using namespace inet_netns;

// The PHY's media words as the media sysctl reports them.
constexpr uint64_t ETHER = 0x20, SUB_NONE = 2, SUB_1000_T = 16, FDX = 0x00100000, SUBTYPE = 0x1f, TYPE = 0xe0;
constexpr uint64_t VALID = 0x1, ACTIVE = 0x2;

mge_media_t media(inet_peer &p)
{
	mge_media_t m = {};
	EXPECT_EQ(tnpe2e::get(p.c, "hw.mge.media", m.c), 0);
	return m;
}

// The media once its status is want (the PHY is looked at once a second).
mge_media_t media_when(inet_peer &p, uint64_t want)
{
	mge_media_t m = media(p);
	for (int i = 0; i < 200 && m.c[MGEM_STATUS] != want; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		m = media(p);
	}
	return m;
}

TEST(MgeNetns, MediaAndLinkFollowThePhy)
{
	INET_PEER_UP(p, ",mge");
	mge_media_t up = media_when(p, VALID | ACTIVE);
	ASSERT_EQ(up.c[MGEM_STATUS], VALID | ACTIVE) << slurp(p.console);
	int32_t ports = -1;
	EXPECT_EQ(tnpe2e::get(p.c, "hw.mge.count", ports), 0);
	EXPECT_EQ(ports, 1);
	EXPECT_NE(slurp(p.console).find("mge0: hardware MAC address"), std::string::npos) << slurp(p.console);
	EXPECT_EQ(up.c[MGEM_CURRENT], ETHER);                         // automatic media selected
	EXPECT_EQ(up.c[MGEM_ACTIVE] & (TYPE | SUBTYPE), ETHER | SUB_1000_T);
	EXPECT_NE(up.c[MGEM_ACTIVE] & FDX, 0u);
	EXPECT_EQ(up.c[MGEM_SPEED], 1000000000u);
	EXPECT_EQ(up.c[MGEM_DUPLEX], 2u);
	ASSERT_EQ(p.exec("ping -c 2 -i 0.2 -W 2 192.0.2.1"), 0) << slurp(p.console);
	uint64_t changes = up.c[MGEM_LINK_CHANGES];

	// Linux's side goes down: the PHY loses its link.
	ASSERT_EQ(p.exec("ip link set k4tap down"), 0);
	mge_media_t down = media_when(p, VALID);
	ASSERT_EQ(down.c[MGEM_STATUS], VALID) << slurp(p.console);
	EXPECT_EQ(down.c[MGEM_ACTIVE] & SUBTYPE, SUB_NONE);
	EXPECT_EQ(down.c[MGEM_SPEED], 0u);
	EXPECT_EQ(down.c[MGEM_LINK_CHANGES], changes + 1);

	// And up again: the link, the media and the traffic come back.
	ASSERT_EQ(p.exec("ip link set k4tap up"), 0);
	mge_media_t back = media_when(p, VALID | ACTIVE);
	ASSERT_EQ(back.c[MGEM_STATUS], VALID | ACTIVE) << slurp(p.console);
	EXPECT_EQ(back.c[MGEM_SPEED], 1000000000u);
	EXPECT_EQ(back.c[MGEM_LINK_CHANGES], changes + 2);
	EXPECT_EQ(p.exec("ping -c 2 -i 0.2 -W 2 192.0.2.1"), 0) << slurp(p.console);

	mge_stats_t st = {};
	ASSERT_EQ(tnpe2e::get(p.c, "hw.mge.stats", st.c), 0);
	EXPECT_GE(st.c[MGES_IPACKETS], 4u);
	EXPECT_GE(st.c[MGES_OPACKETS], 4u);
	EXPECT_EQ(st.c[MGES_IERRORS], 0u);
}

// me0 on a simulated controller: the management controller's unit is left
// unclocked, so no driver looks for its PHY (an ordinary boot has no error
// line).
TEST(MgeNetns, WithoutTheSettingTheBoardHasNoController)
{
	INET_PEER_UP(p);
	EXPECT_EQ(p.exec("ping -c 2 -i 0.2 -W 2 192.0.2.1"), 0) << slurp(p.console);
	int32_t ports = -1;
	EXPECT_EQ(tnpe2e::get(p.c, "hw.mge.count", ports), 0);
	EXPECT_EQ(ports, 0);
	std::string con = slurp(p.console);
	EXPECT_EQ(con.find("mge0"), std::string::npos) << con;
	EXPECT_EQ(con.find("PHY"), std::string::npos) << con;
}

} // namespace
