// The media drivers' statistics sleeps: woken early they answer 0, left
// alone they time out after 100 ticks, and whatever happened to the object
// meanwhile (deleted, its generation moved, a family or circuit replaced)
// makes them answer ENOENT.
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/net/if_fixture.h"

namespace {

// What a thread does to an object 5 ticks into the sleep.
struct later {
	void (*act)(void *);
	void *arg;
};

void run_later(void *arg)
{
	auto *l = static_cast<struct later *>(arg);
	pause("later", 5);
	mtx_lock(&Giant);
	l->act(l->arg);
	mtx_unlock(&Giant);
	kthread_exit(0);
}

void spawn(struct later *l) { kt_spawn(run_later, l, 100, "later"); }

} // namespace

KTEST(IfPfeStatsWait, SleepsWakeTimeOutAndNoticeAnObjectThatChanged)
{
	mtx_lock(&Giant);
	struct ifd_t *ifd = iftest::new_ifd("ge-0/0/2");
	KT_ASSERT_EQ(ifd_attach(ifd), 0);
	struct ifl_t *ifl = iftest::new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct iff_t *iff = iftest::new_iff(2);
	KT_ASSERT_EQ(iff_attach(ifl, iff), 0);
	int chan;

	// Left alone: the time-out, the object unchanged.
	int t0 = ticks;
	KT_EXPECT_EQ(if_pfe_ifd_tsleep(ifd, "ifdstat"), EWOULDBLOCK);
	KT_EXPECT_EQ(ticks - t0, 100);
	KT_EXPECT_EQ(if_pfe_iff_tsleep(iff, "iffstat"), EWOULDBLOCK);

	// Woken by its wake-up.
	struct later wake[] = {
		{ [](void *a) { if_pfe_ifd_wakeup(static_cast<struct ifd_t *>(a)); }, ifd },
		{ [](void *a) { if_pfe_ifd_qs_wakeup(a); }, &chan },
		{ [](void *a) { if_pfe_ifd_generic_wakeup(a); }, &chan },
		{ [](void *a) { if_pfe_ifl_wakeup(static_cast<struct ifl_t *>(a)); }, ifl },
		{ [](void *a) { if_pfe_iff_wakeup(static_cast<struct iff_t *>(a)); }, iff },
	};
	int (*const sleeps[])(struct ifd_t *, struct ifl_t *, struct iff_t *, void *) = {
		[](struct ifd_t *d, struct ifl_t *, struct iff_t *, void *) { return if_pfe_ifd_tsleep(d, "ifdstat"); },
		[](struct ifd_t *d, struct ifl_t *, struct iff_t *, void *c) { return if_pfe_ifd_qs_tsleep(c, d, "qstat"); },
		[](struct ifd_t *d, struct ifl_t *, struct iff_t *, void *c) {
			return if_pfe_ifd_generic_tsleep(d, c, "gstat");
		},
		[](struct ifd_t *, struct ifl_t *l, struct iff_t *, void *) { return if_pfe_ifl_tsleep(l, "iflstat"); },
		[](struct ifd_t *, struct ifl_t *, struct iff_t *f, void *) { return if_pfe_iff_tsleep(f, "iffstat"); },
	};
	for (size_t i = 0; i < sizeof(wake) / sizeof(wake[0]); i++) {
		spawn(&wake[i]);
		t0 = ticks;
		KT_EXPECT_EQ(sleeps[i](ifd, ifl, iff, &chan), 0);
		KT_EXPECT_LT(ticks - t0, 100);
	}

	// The generation moved while they slept: ENOENT, for the device, the
	// unit and the family (whose own generation counts too).
	struct later bump_ifd = { [](void *a) { static_cast<struct ifd_t *>(a)->ifd_gen++; }, ifd };
	spawn(&bump_ifd);
	KT_EXPECT_EQ(if_pfe_ifd_tsleep(ifd, "ifdstat"), ENOENT);
	struct later bump_ifl = { [](void *a) { static_cast<struct ifl_t *>(a)->ifl_gen++; }, ifl };
	spawn(&bump_ifl);
	KT_EXPECT_EQ(if_pfe_iff_tsleep(iff, "iffstat"), ENOENT);
	struct later bump_iff = { [](void *a) { static_cast<struct iff_t *>(a)->iff_gen++; }, iff };
	spawn(&bump_iff);
	KT_EXPECT_EQ(if_pfe_iff_tsleep(iff, "iffstat"), ENOENT);
	KT_EXPECT_EQ(if_pfe_iff_tsleep(iff, "iffstat"), EWOULDBLOCK);
	// A unit deleted during the sleep.
	struct ifl_t *other = iftest::new_ifl(1);
	KT_ASSERT_EQ(ifl_attach(ifd, other, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct later gone = { [](void *a) { ifl_detach(static_cast<struct ifl_t *>(a), IFL_PFE_ID_UNKNOWN, 0); }, other };
	spawn(&gone);
	KT_EXPECT_EQ(if_pfe_ifl_tsleep(other, "iflstat"), ENOENT);

	// No channel, no object: EINVAL at once.
	KT_EXPECT_EQ(if_pfe_ifd_qs_tsleep(nullptr, ifd, "qstat"), EINVAL);
	KT_EXPECT_EQ(if_pfe_ifd_tsleep(nullptr, "ifdstat"), EINVAL);
	KT_EXPECT_EQ(if_pfe_ifvc_tsleep(nullptr, nullptr, "vcstat"), EINVAL);
	mtx_unlock(&Giant);
}

namespace {

struct pfestat_req *other_req;

void take_over(void *arg)
{
	pause("later", 5);
	*static_cast<struct pfestat_req **>(arg) = other_req;
	kthread_exit(0);
}

} // namespace

// A MAC get waits as the port's pending request and clears it after; a
// newer request taking the port's place meanwhile, or the port going,
// makes the first one's wait ENOENT and leaves the newer one pending.
KTEST(IfPfeStatsWait, AMacGetIsThePortsPendingRequestWhileItWaits)
{
	mtx_lock(&Giant);
	struct ifd_t *ifd = iftest::new_ifd("ge-0/0/4");
	KT_ASSERT_EQ(ifd_attach(ifd), 0);
	const int lifetime = pfestat_timo_lifetime;
	pfestat_timo_lifetime = 1;
	struct pfestat_req *pending = nullptr, *req = nullptr, *found = nullptr;
	KT_EXPECT_EQ(ifd_ge_macstat_req_alloc(&req, IFD_MACSTAT_REQ_MIN - 1, ifd, RTS_TYPE_MACSM, 0), EINVAL);
	KT_EXPECT_TRUE(req == nullptr);
	struct pfestat_mask owed = pfestat_mask_for_peers();
	pfestat_mask_set(&owed, 0);
	auto waited = [&](void (*meanwhile)(void *)) -> int {
		if (ifd_ge_macstat_req_alloc(&req, IFD_MACSTAT_REQ_MIN, ifd, RTS_TYPE_MACSM, 0) != 0 ||
		    pfestat_req_expect(req, IPC_MSG_TYPE_IFM, IF_MSG_GE_MAC_STATS, 0, owed) != 0)
			return -1;
		if (meanwhile != nullptr)
			kt_spawn(meanwhile, &pending, 100, "later");
		return ifd_ge_macstat_req_wait(ifd, req, &pending);
	};
	// Nobody answers: timed out, and no longer pending.
	KT_EXPECT_EQ(waited(nullptr), ETIMEDOUT);
	KT_EXPECT_TRUE(pending == nullptr);
	KT_EXPECT_EQ(ifd_ge_macstat_req_pending(ifd, &found, pending), 0);
	// A newer one took its place: ENOENT, the newer one stays.
	static struct pfestat_req newer;
	other_req = &newer;
	KT_EXPECT_EQ(waited(take_over), ENOENT);
	KT_EXPECT_TRUE(pending == &newer);
	KT_EXPECT_EQ(ifd_ge_macstat_req_pending(ifd, &found, pending), 1);
	KT_EXPECT_TRUE(found == &newer);
	pending = nullptr;
	// The port's generation moved (it was replaced): ENOENT.
	struct later bump = { [](void *a) { static_cast<struct ifd_t *>(a)->ifd_gen++; }, ifd };
	KT_ASSERT_EQ(ifd_ge_macstat_req_alloc(&req, IFD_MACSTAT_REQ_MIN, ifd, RTS_TYPE_MACSM, 0), 0);
	KT_ASSERT_EQ(pfestat_req_expect(req, IPC_MSG_TYPE_IFM, IF_MSG_GE_MAC_STATS, 0, owed), 0);
	spawn(&bump);
	KT_EXPECT_EQ(ifd_ge_macstat_req_wait(ifd, req, &pending), ENOENT);
	pfestat_timo_lifetime = lifetime;
	mtx_unlock(&Giant);
}
