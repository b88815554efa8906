// The network stack's locks: its entries refuse a caller without Giant, and
// its own locks carry their ranks (a renamed lock would silently fall out of
// the order).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/lock_rank.h"
#include "sys/mutex.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/irb.h"
#include "sys/neteio/eio.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/nettag/tag.h"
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
		{&tnpintrq.ifq_mtx.lock_object, LR_IFQ},
		{&tnplocalq.ifq_mtx.lock_object, LR_IFQ},
		{&client->rts_ifcl_walk_lock.lock_object, LR_IFSTATE_WALK},
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(c.lock->lo_rank, (uint16_t)c.rank);
	rts_ifstate_client_close(client);
}

// The pcb lists, pcbs, reassembly and serializers, packet taps, packet
// queues and the leaf locks of the stack, each by a lock the boot made.
KTEST(NetLocks, ProtocolLocksCarryTheirRanks)
{
	struct {
		const char *what;
		const struct lock_object *lock;
		enum lock_rank rank;
	} cases[] = {
		{"tcp pcb list", &tcbinfo.ipi_lock.lock_object, LR_PCBLIST},
		{"udp pcb list", &udbinfo.ipi_lock.lock_object, LR_PCBLIST},
		{"raw IP pcb list", &ripcbinfo.ipi_lock.lock_object, LR_PCBLIST},
		{"EIO pcb list", &eio_pcb_listlock.lock_object, LR_PCBLIST},
		{"IPv4 reassembly", &ipqlock.lock_object, LR_NET_SERIAL},
		{"IRB serializer", &irb_mtx.lock_object, LR_NET_SERIAL},
		{"bpf", &bpf_mtx.lock_object, LR_BPF},
		{"ARP input queue", &arpintrq.ifq_mtx.lock_object, LR_IFQ},
		{"IP options queue", &option_Q.ifq_mtx.lock_object, LR_IFQ},
		{"IPv6 options queue", &ip6_optionsQ.ifq_mtx.lock_object, LR_IFQ},
		{"label input queue", &tagintrQ.ifq_mtx.lock_object, LR_IFQ},
		{"bridge input queue", &bridge_intrq.q.ifq_mtx.lock_object, LR_IFQ},
		{"IP ids", &ip_id_mtx.lock_object, LR_NET_LEAF},
		{"route metrics", &rmx_mtx.lock_object, LR_NET_LEAF},
	};
	for (auto &c : cases) {
		if (c.lock->lo_rank != c.rank)
			printf("%s (\"%s\") is not ranked %u\n", c.what, c.lock->lo_name, (unsigned)c.rank);
		KT_EXPECT_EQ(c.lock->lo_rank, (uint16_t)c.rank);
	}
}

// A lock named for its instance (a bpf descriptor's, by its device) takes
// the rank of its type.
KTEST(NetLocks, InstanceNamedLockTakesItsTypesRank)
{
	struct mtx d;
	mtx_init(&d, "bpf3", "bpf cdev lock", MTX_DEF);
	KT_EXPECT_EQ(d.lock_object.lo_rank, (uint16_t)LR_BPF_D);
	mtx_destroy(&d);
}
