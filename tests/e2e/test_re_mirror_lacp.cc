// Two routing engines on the board's kernel, the backup mirroring the
// master: the bundle's LACP options the master's daemon gave (mode,
// periodic rate, fast failover) reach the backup's bundle, which reports
// them as its own, through a later change of them too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace {

using namespace mirrore2e;

// A bundle option item 113: mode and periodic rate (host order), the
// fast-failover byte (12), the rest 0.
std::string lacp_item(int mode, int periodic, int fast_failover)
{
	char head[9], ff[3];
	snprintf(head, sizeof(head), "%02x00%02x00", mode, periodic);
	snprintf(ff, sizeof(ff), "%02x", fast_failover);
	return std::string("113:") + head + std::string(2 * 8, '0') + ff + std::string(2 * 35, '0');
}

struct MirrorLacp : MirrorBoardPair {
	void rt(std::vector<std::string> args)
	{
		program_run r = mirror_rtsock(p.n[0], args);
		ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << " " << args[2] << ": " << r.err;
	}
	// The bundle's LACP options as kernel k reports them: MODE/PERIODIC/FF.
	std::string options(int k)
	{
		std::string j = read_object(p.n[k], {"device", "get", "ae0"});
		return field(j, "lacp-mode") + "/" + field(j, "lacp-periodic") + "/" + field(j, "lacp-fast-failover");
	}
};

TEST_F(MirrorLacp, TheBackupsBundleHasTheMastersLacpOptions)
{
	rt({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:20"});
	rt({"unit", "add", "ae0", "0"});
	rt({"family", "add", "ae0", "0", "inet"});
	struct {
		int mode, periodic, ff;
		const char *want;
	} cases[] = {
		{2, 2, 1, "2/2/1"},   // active, slow, fast failover
		{2, 1, 0, "2/1/0"},   // fast failover off, fast rate
		{1, 1, 0, "1/1/0"},   // LACP off
	};
	for (const auto &c : cases) {
		rt({"device", "change", "ae0", "tlv", lacp_item(c.mode, c.periodic, c.ff)});
		EXPECT_EQ(options(0), c.want);
		EXPECT_TRUE(wait_until(60000, [&] { return options(1) == c.want; }))
		    << "master " << options(0) << " backup " << options(1) << "\n" << messages(1);
	}
}

} // namespace
