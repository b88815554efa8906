// A Frame Relay device's LMI counters: read in place, zeroed by a clear,
// none without keepalives or on a device of link 38.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/netpfe/stats/if_pfe_vcstats.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"

KTEST(IfPfeVcStats, LmiCountersAreTheKeepalivesAndAClearZeroesThem)
{
	static struct ifd_t ifd;
	static struct fr_ifd fr;
	static struct fr_ifd_state ka;
	bzero(&ifd, sizeof(ifd));
	bzero(&fr, sizeof(fr));
	bzero(&ka, sizeof(ka));
	KT_EXPECT_TRUE(if_pfe_lmi_stats(&ifd, IFR_GET) == nullptr);
	ifd.ifd_fr = &fr;
	KT_EXPECT_TRUE(if_pfe_lmi_stats(&ifd, IFR_GET) == nullptr);   // no keepalives
	fr.ka = &ka;
	ka.c.full_enq_sent = 7;
	ka.c.lmi_down = 2;
	struct fr_lmi_counters *c = if_pfe_lmi_stats(&ifd, IFR_GET);
	KT_ASSERT_TRUE(c == &ka.c);
	KT_EXPECT_EQ(c->full_enq_sent, 7u);
	KT_EXPECT_TRUE(if_pfe_lmi_stats(&ifd, IFR_CLEAR) == nullptr);
	KT_EXPECT_EQ(ka.c.full_enq_sent, 0u);
	KT_EXPECT_EQ(ka.c.lmi_down, 0u);
	ka.c.invalid = 3;
	ifd.ifd_media.ifm_link = IF_LINK_NO_LMI;
	KT_EXPECT_TRUE(if_pfe_lmi_stats(&ifd, IFR_GET) == nullptr);
	KT_EXPECT_TRUE(if_pfe_lmi_stats(&ifd, IFR_CLEAR) == nullptr);
	KT_EXPECT_EQ(ka.c.invalid, 3u);
	KT_EXPECT_TRUE(if_pfe_lmi_stats(nullptr, IFR_GET) == nullptr);
}
