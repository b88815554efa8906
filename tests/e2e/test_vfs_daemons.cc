// The file systems' daemons on build/kernel: the syncer and the two
// reclamation processes run beside the buffer daemon and stop at the halt;
// vfs.vnlrumem_disable takes 1 and 0 and nothing else.
#include <gtest/gtest.h>
#include <string>

#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

TEST(VfsDaemons, TheyRunAndStopAtTheHalt)
{
	kernel_session k;
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	// The switch: 1 parks vnlru_mem, 2 changes nothing, 0 lets it go on.
	EXPECT_EQ(sysctl_int(c, "vfs.vnlrumem_disable"), 0);
	EXPECT_EQ(sysctl_int(c, "vfs.vnlrumem_intvl"), 15);
	EXPECT_EQ(bridge_sysctl_set(c, "vfs.vnlrumem_disable", 1), 0);
	EXPECT_EQ(sysctl_int(c, "vfs.vnlrumem_disable"), 1);
	EXPECT_EQ(bridge_sysctl_set(c, "vfs.vnlrumem_disable", 2), 0);
	EXPECT_EQ(sysctl_int(c, "vfs.vnlrumem_disable"), 1);
	EXPECT_EQ(bridge_sysctl_set(c, "vfs.vnlrumem_disable", 0), 0);
	EXPECT_EQ(sysctl_int(c, "vfs.vnlrumem_disable"), 0);
	EXPECT_EQ(bridge_sysctl_set(c, "vfs.vnlrumem_disable", 2), 0);
	EXPECT_EQ(sysctl_int(c, "vfs.vnlrumem_disable"), 0);
	// Parked at the halt, it is stopped all the same.
	EXPECT_EQ(bridge_sysctl_set(c, "vfs.vnlrumem_disable", 1), 0);
	EXPECT_GE(sysctl_int(c, "vfs.worklist_len"), 0);
	EXPECT_EQ(k.stop(), 0);
	std::string console = k.console();
	for (const char *name : {"vnlru", "vnlru_mem", "bufdaemon"}) {
		std::string line = std::string("Waiting (max 60 seconds) for system process `") + name + "' to stop...done\n";
		EXPECT_NE(console.find(line), std::string::npos) << name << "\n" << tail_of(console, 30);
	}
	// The syncer stops once its wheel has turned with nothing to write
	// (counting what is left each second it takes), before the disk sync.
	size_t sync = console.find("Waiting (max 60 seconds) for system process `syncer' to stop...");
	ASSERT_NE(sync, std::string::npos) << tail_of(console, 30);
	size_t done = console.find("done\n", sync);
	EXPECT_LT(done, console.find("\nsyncing disks... \n", sync)) << tail_of(console, 30);
	// The reclamation daemons go first, the syncer after the buffer daemon.
	size_t vnlru = console.find("process `vnlru' to stop");
	size_t buf = console.find("process `bufdaemon' to stop");
	size_t syncer = console.find("process `syncer' to stop");
	EXPECT_LT(vnlru, buf);
	EXPECT_LT(buf, syncer);
}
