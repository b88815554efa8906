// The mge setting of --ether: the management port's medium goes to the
// on-chip controller's model, only on me0, and the simulated controllers
// leave that port alone.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "host/ether.h"
#include "host/hostif.h"

namespace {

TEST(EtherSettings, OnlyMe0TakesTheManagementController)
{
	char dir[] = "/tmp/ether-settings-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string d = dir, err;
	EXPECT_FALSE(host_ether_add("bme0=wire:" + d + "/a,mge", err));
	EXPECT_NE(err.find("only me0"), std::string::npos) << err;
	EXPECT_EQ(host_ether_mge_unit(), -1);

	ASSERT_TRUE(host_ether_add("bme0=wire:" + d + "/b", err)) << err;
	ASSERT_TRUE(host_ether_add("me0=wire:" + d + "/c,mge", err)) << err;
	EXPECT_EQ(host_ether_mge_unit(), 1);
	EXPECT_EQ(hostif_ether_on_mge(0), 0);
	EXPECT_EQ(hostif_ether_on_mge(1), 1);
	EXPECT_EQ(hostif_ether_on_mge(2), 0);   // no such unit
	for (const char *f : {"/b", "/b.ring", "/c", "/c.ring"})
		unlink((d + f).c_str());
	rmdir(dir);
}

} // namespace
