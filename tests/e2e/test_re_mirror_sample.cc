// The backup routing engine mirrors the master's sampling instances: an
// add, a change and a delete a daemon makes on the master are made on the
// backup too, as the master's type-40 messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_sample {

using namespace mirrore2e;

std::string sample_get(MirrorPairOn &t, int i)
{
	program_run r = mirror_rtsock(t.p.n[i], {"sample", "get", "1", "2", "0"});
	return r.status == 0 ? r.out : "";
}

TEST_F(MirrorBoardPair, SamplingInstancesReachTheBackup)
{
	ASSERT_EQ(mirror_rtsock(p.n[0], {"sample", "add", "1", "2", "0", "rate", "100", "in-unit", "70"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return sample_get(*this, 1).find(" rate 100 ") != std::string::npos; }))
	    << sample_get(*this, 1) << refused_lines() << messages(1);
	ASSERT_EQ(mirror_rtsock(p.n[0], {"sample", "change", "1", "2", "0", "rate", "300"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] {
		std::string b = sample_get(*this, 1);
		return b.find(" rate 300 ") != std::string::npos && b.find(" in-units 0 ") != std::string::npos;
	})) << sample_get(*this, 1) << refused_lines();
	ASSERT_EQ(mirror_rtsock(p.n[0], {"sample", "delete", "1", "2", "0"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return sample_get(*this, 1).empty(); })) << sample_get(*this, 1);
	EXPECT_EQ(refusals("13/"), 0) << refused_lines();
}

} // namespace mirror_sample
