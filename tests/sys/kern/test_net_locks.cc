// The network stack's locks: its entries refuse a caller without Giant, and
// its own locks carry their ranks (a renamed lock would silently fall out of
// the order).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/lock_rank.h"
#include "sys/mutex.h"
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/nettnp/tnp.h"
#include "tests/ktest.h"

KTEST_BOOT(NetGiant, RoutingSocketWriteWithoutGiantPanics, {nullptr, {}, "mutex Giant not owned at *"})
{
	kt_without_giant bare;
	rts_output(nullptr, nullptr);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

KTEST_BOOT(NetGiant, RouteRequestWithoutGiantPanics, {nullptr, {}, "mutex Giant not owned at *"})
{
	kt_without_giant bare;
	rt_request(nullptr, RTM_ADD, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

KTEST_BOOT(NetGiant, IfstateWalkWithoutGiantPanics, {nullptr, {}, "mutex Giant not owned at *"})
{
	kt_without_giant bare;
	rts_ifstate_walk_init(nullptr, nullptr);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

KTEST(NetLocks, StackLocksCarryTheirRanks)
{
	struct rts_ifstate_client *client = nullptr;
	KT_ASSERT_EQ(rts_ifstate_client_open(&client, IFSTATE_CLIENT_RE_PEER, 0, 0, 0, 0, 0, 0, "ranks", 0xffff), 0);
	struct {
		const struct lock_object *lock;
		enum lock_rank rank;
	} cases[] = {
		{&nws[0].nws_mtx.lock_object, LR_NETISR},
		{&tnpintrq.ifq_mtx.lock_object, LR_TNPQ},
		{&tnplocalq.ifq_mtx.lock_object, LR_TNPQ},
		{&client->rts_ifcl_walk_lock.lock_object, LR_IFSTATE_WALK},
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(c.lock->lo_rank, (uint16_t)c.rank);
	rts_ifstate_client_close(client);
}
