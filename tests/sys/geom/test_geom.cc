// The storage graph in a booted kernel: access rules, looping attaches,
// a disk driver that takes at most 64 KiB a request, kern.disks, device
// statistics order and the driver queue's seek order.
#include "tests/ktest.h"
#include "tests/sys/kern/kt_devopen.h"
#include "tests/sys/kern/kt_threads.h"

#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/geom/geom.h"
#include "sys/geom/geom_disk.h"
#include "sys/geom/geom_slice.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// The test geoms' providers hold nothing: the classes that taste them
// read an error.
void kt_start(struct bio *bp)
{
	g_io_deliver(bp, EIO);
}

struct g_class kt_class = {
	"KTEST", G_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	kt_start, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {},
};

void kt_load_class()
{
	static bool loaded;
	if (!loaded)
		KT_EXPECT_EQ(g_modevent(nullptr, 0, &kt_class), 0);
	loaded = true;
}

// A geom of the test class with one provider of 1 MiB and one consumer.
struct node {
	struct g_geom *gp;
	struct g_provider *pp;
	struct g_consumer *cp;
};

node kt_node(const char *name)
{
	node n;
	n.gp = g_new_geomf(&kt_class, "%s", name);
	n.pp = g_new_providerf(n.gp, "%s", name);
	n.pp->mediasize = 1 << 20;
	n.pp->sectorsize = 512;
	g_error_provider(n.pp, 0);
	n.cp = g_new_consumer(n.gp);
	return n;
}

// The test disk: its pieces as the driver saw them.
constexpr int MAXPIECES = 64;
off_t piece_off[MAXPIECES];
off_t piece_len[MAXPIECES];
int npieces;
char *backing;

void kt_strategy(struct bio *bp)
{
	if (npieces < MAXPIECES) {
		piece_off[npieces] = bp->bio_offset;
		piece_len[npieces] = bp->bio_bcount;
	}
	npieces++;
	if (bp->bio_cmd == BIO_READ)
		memcpy(bp->bio_data, backing + bp->bio_offset, bp->bio_bcount);
	bp->bio_resid = 0;
	biodone(bp);
}

struct disk *kt_disk(const char *name, int unit)
{
	// The partitioning classes taste every new disk: it has bytes at once.
	if (backing == nullptr)
		backing = (char *)malloc(4 << 20, M_TEMP, M_WAITOK | M_ZERO);
	struct disk *dp = disk_alloc();
	dp->d_name = name;
	dp->d_unit = (uint32_t)unit;
	dp->d_strategy = kt_strategy;
	dp->d_sectorsize = 512;
	dp->d_mediasize = 4 << 20;
	dp->d_maxsize = 65536;
	disk_create(dp, DISK_VERSION);
	return dp;
}

struct g_provider *wait_provider(const char *name)
{
	for (int i = 0; i < 200; i++) {
		g_waitidle();
		g_topology_lock();
		struct g_provider *pp = g_provider_by_name(name);
		g_topology_unlock();
		if (pp != nullptr) {
			// Its tastes (reads of the partitioning classes) are over.
			g_waitidle();
			return pp;
		}
		pause("ktgeom", hz / 10);
	}
	return nullptr;
}

} // namespace

KTEST(Geom, ExclusiveBesideAWriterIsRefused)
{
	kt_load_class();
	g_topology_lock();
	node low = kt_node("ktlow");
	node a = kt_node("kta");
	node b = kt_node("ktb");
	KT_EXPECT_EQ(g_attach(a.cp, low.pp), 0);
	KT_EXPECT_EQ(g_attach(b.cp, low.pp), 0);
	KT_EXPECT_EQ(g_access(a.cp, 0, 1, 0), 0);
	KT_EXPECT_EQ(g_access(b.cp, 1, 0, 1), EPERM);
	KT_EXPECT_EQ(b.cp->acc_r, 0); // a refused change leaves the counts
	KT_EXPECT_EQ(low.pp->acc_r, 0);
	KT_EXPECT_EQ(g_access(b.cp, 1, 0, 0), 0);
	KT_EXPECT_EQ(g_access(a.cp, 0, -1, 0), 0);
	KT_EXPECT_EQ(g_access(b.cp, 0, 0, 1), 0);
	KT_EXPECT_EQ(g_access(a.cp, 0, 1, 0), EPERM); // a writer beside an exclusive holder
	KT_EXPECT_EQ(g_access(a.cp, -1, 0, 0), EINVAL); // no count below zero
	KT_EXPECT_EQ(low.pp->acc_r, 1);
	KT_EXPECT_EQ(low.pp->acc_e, 1);
	// The debug bit lifts the rule on a rank-1 provider.
	g_debugflags = G_F_FOOTSHOOTING;
	KT_EXPECT_EQ(low.gp->rank, 1);
	KT_EXPECT_EQ(g_access(a.cp, 0, 1, 0), 0);
	g_debugflags = 0;
	KT_EXPECT_EQ(g_access(a.cp, 0, -1, 0), 0);
	KT_EXPECT_EQ(g_access(b.cp, -1, 0, -1), 0);
	g_topology_unlock();
}

KTEST(Geom, ALoopingAttachIsRefused)
{
	kt_load_class();
	g_topology_lock();
	node a = kt_node("ktloopa");
	node b = kt_node("ktloopb");
	node c = kt_node("ktloopc");
	KT_EXPECT_EQ(g_attach(b.cp, a.pp), 0);
	KT_EXPECT_EQ(g_attach(c.cp, b.pp), 0);
	KT_EXPECT_EQ(a.gp->rank, 1);
	KT_EXPECT_EQ(b.gp->rank, 2);
	KT_EXPECT_EQ(c.gp->rank, 3);
	KT_EXPECT_EQ(g_attach(a.cp, c.pp), ELOOP);
	KT_EXPECT_TRUE(a.cp->provider == nullptr);
	KT_EXPECT_TRUE(LIST_FIRST(&c.pp->consumers) == nullptr);
	node self = kt_node("ktself");
	KT_EXPECT_EQ(g_attach(self.cp, self.pp), ELOOP);
	KT_EXPECT_TRUE(self.cp->provider == nullptr);
	KT_EXPECT_EQ(a.gp->rank, 1); // ranks put back
	KT_EXPECT_EQ(b.gp->rank, 2);
	KT_EXPECT_EQ(c.gp->rank, 3);
	// Nothing looped: a fourth geom on top ranks 4.
	node d = kt_node("ktloopd");
	KT_EXPECT_EQ(g_attach(d.cp, c.pp), 0);
	KT_EXPECT_EQ(d.gp->rank, 4);
	g_topology_unlock();
}

KTEST(Geom, AMebibyteReadReachesTheDriverInSixteenPieces)
{
	kt_load_class();
	if (backing == nullptr)
		backing = (char *)malloc(4 << 20, M_TEMP, M_WAITOK);
	for (int i = 0; i < (4 << 20); i++)
		backing[i] = (char)(i * 13 + (i >> 9));
	kt_disk("ktd", 0);
	struct g_provider *pp = wait_provider("ktd0");
	KT_ASSERT_TRUE(pp != nullptr);
	g_topology_lock();
	node up = kt_node("ktreader");
	KT_ASSERT_EQ(g_attach(up.cp, pp), 0);
	KT_ASSERT_EQ(g_access(up.cp, 1, 0, 0), 0);
	g_topology_unlock();
	npieces = 0;
	int error = -1;
	char *data = (char *)g_read_data(up.cp, 512 * 1024, 1 << 20, &error);
	KT_ASSERT_EQ(error, 0);
	KT_ASSERT_TRUE(data != nullptr);
	KT_EXPECT_EQ(npieces, 16);
	for (int i = 0; i < 16 && i < npieces; i++) {
		KT_EXPECT_EQ(piece_off[i], 512 * 1024 + (off_t)i * 65536);
		KT_EXPECT_EQ(piece_len[i], 65536);
	}
	KT_EXPECT_EQ(memcmp(data, backing + 512 * 1024, 1 << 20), 0);
	free(data, M_GEOM);

	// A request past the end is cut there; one at the end moves nothing.
	npieces = 0;
	data = (char *)g_read_data(up.cp, (4 << 20) - 4096, 8192, &error);
	KT_EXPECT_EQ(error, 0);
	KT_EXPECT_EQ(npieces, 1);
	KT_EXPECT_EQ(piece_len[0], 4096);
	free(data, M_GEOM);
	KT_EXPECT_EQ(g_write_data(up.cp, 0, backing, 512), EPERM); // opened for reading only
	data = (char *)g_read_data(up.cp, 100, 512, &error);
	KT_EXPECT_EQ(error, EINVAL);
	KT_EXPECT_TRUE(data == nullptr);
	g_topology_lock();
	g_access(up.cp, -1, 0, 0);
	g_topology_unlock();
}

KTEST(Geom, DisksAreListedNewestFirst)
{
	kt_disk("da", 0);
	KT_ASSERT_TRUE(wait_provider("da0") != nullptr);
	kt_disk("da", 1);
	KT_ASSERT_TRUE(wait_provider("da1") != nullptr);
	char buf[64] = {};
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.disks", buf, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_STREQ(buf, "da1 da0");
}

KTEST(Geom, StatisticsListByPriorityThenOrderOfAddition)
{
	int before = devstat_num_devs;
	struct devstat *a = devstat_new_entry("kta", 0, 512, 0, 0, 0x100);
	struct devstat *b = devstat_new_entry("ktb", 0, 512, 0, 0, 0x200);
	struct devstat *c = devstat_new_entry("ktc", 0, 512, 0, 0, 0x100);
	KT_EXPECT_EQ(devstat_num_devs, before + 3);
	KT_EXPECT_TRUE(a->next.get() == c); // equal priorities in order of addition
	KT_EXPECT_TRUE(b->next.get() == a);
	struct devstat *slot = a;
	devstat_remove_entry(a);
	KT_EXPECT_EQ(slot->allocated, 0); // zeroed in place
	KT_EXPECT_TRUE(b->next.get() == c);
	struct devstat *d = devstat_new_entry("ktd", 0, 512, 0, 0, 0x50);
	KT_EXPECT_TRUE(d == slot); // the slot is reused
	devstat_remove_entry(b);
	devstat_remove_entry(c);
	devstat_remove_entry(d);
	KT_EXPECT_EQ(devstat_num_devs, before);
}

KTEST(Geom, DriverQueueKeepsOneAscendingPass)
{
	struct bio bios[5] = {};
	off_t offs[5] = { 100, 50, 200, 10, 5 };
	for (int i = 0; i < 5; i++)
		bios[i].bio_offset = offs[i];
	struct bio_queue_head q;
	bioq_init(&q);
	for (int i = 0; i < 4; i++)
		bioq_disksort(&q, &bios[i]);
	off_t want[4] = { 10, 50, 100, 200 };
	int n = 0;
	struct bio *bp;
	TAILQ_FOREACH(bp, &q.queue, bio_queue) {
		if (n < 4)
			KT_EXPECT_EQ(bp->bio_offset, want[n]);
		n++;
	}
	KT_EXPECT_EQ(n, 4);
	bp = bioq_takefirst(&q);
	KT_EXPECT_EQ(bp->bio_offset, 10);
	bioq_disksort(&q, &bios[4]);
	KT_EXPECT_EQ(bioq_first(&q)->bio_offset, 5); // below the pass: at the head
	KT_EXPECT_EQ(TAILQ_NEXT(bioq_first(&q), bio_queue)->bio_offset, 50);
}

// A class's own hold on its slicer's consumer (a verb's write, given back
// in a later event) must not change the slices' rule: the last slice to
// close still gives back the exclusive count the first one took.
KTEST(Geom, ASliceClosedWhileTheClassHoldsItsConsumerGivesBackItsCount)
{
	kt_load_class();
	static struct g_class kt_slice_class = {
		"KTSLICE", G_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
		nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {},
	};
	KT_EXPECT_EQ(g_modevent(nullptr, 0, &kt_slice_class), 0);
	g_topology_lock();
	node low = kt_node("ktslow");
	struct g_consumer *cp = nullptr;
	struct g_geom *gp = g_slice_new(&kt_slice_class, 2, low.pp, &cp, nullptr, 0, nullptr);
	KT_ASSERT_TRUE(gp != nullptr);
	KT_EXPECT_EQ(g_access(cp, -1, 0, 0), 0);
	KT_EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_SET, 0, 65536, 512, "ktsl0"), 0);
	struct g_slicer *gsp = (struct g_slicer *)gp->softc;
	node up = kt_node("ktslup");
	KT_ASSERT_EQ(g_attach(up.cp, gsp->slices[0].provider), 0);
	KT_EXPECT_EQ(g_access(up.cp, 1, 0, 0), 0);
	KT_EXPECT_EQ(cp->acc_e, 1);
	KT_EXPECT_EQ(g_slice_hold(cp, 1, 1, 1), 0);
	KT_EXPECT_EQ(g_access(up.cp, -1, 0, 0), 0);
	g_slice_release(cp, -1, -1, -1);
	KT_EXPECT_EQ(cp->acc_r, 0);
	KT_EXPECT_EQ(cp->acc_w, 0);
	KT_EXPECT_EQ(cp->acc_e, 0);
	KT_EXPECT_EQ(low.pp->acc_e, 0);
	// And the other way: the hold given back while the slice is open.
	KT_EXPECT_EQ(g_slice_hold(cp, 1, 1, 1), 0);
	KT_EXPECT_EQ(g_access(up.cp, 1, 0, 0), 0);
	g_slice_release(cp, -1, -1, -1);
	KT_EXPECT_EQ(cp->acc_e, 1);
	KT_EXPECT_EQ(g_access(up.cp, -1, 0, 0), 0);
	KT_EXPECT_EQ(cp->acc_r + cp->acc_w + cp->acc_e, 0);
	g_topology_unlock();
}

namespace {

struct kt_closer {
	const char *name;
	bool opened = false, go = false, done = false;
	int error = -1;
};

void kt_close_thread(void *arg)
{
	kt_closer *c = (kt_closer *)arg;
	int fd;
	c->error = kt_devopen(curthread, c->name, FREAD, &fd);
	c->opened = true;
	if (c->error == 0) {
		while (!c->go)
			pause("ktgo", 1);
		c->error = kern_close(curthread, fd);
	}
	c->done = true;
	kthread_exit(0);
}

} // namespace

// A disk's node goes while its last close waits inside the driver for the
// topology: the orphan waits for that thread, so it must not hold the lock
// the thread waits for.
KTEST(Geom, ANodeGoesWhileItsCloseWaitsForTheTopology)
{
	struct thread *td = curthread;
	struct disk *dp = kt_disk("ktorph", 0);
	KT_ASSERT_TRUE(wait_provider("ktorph0") != nullptr);
	kt_closer c;
	c.name = "ktorph0";
	kt_spawn(kt_close_thread, &c, td->td_priority, "ktcloser");
	for (int i = 0; i < 1000 && !c.opened; i++)
		kt_settle();
	KT_ASSERT_TRUE(c.opened);
	KT_ASSERT_EQ(c.error, 0);
	g_topology_lock();
	struct g_provider *pp = g_provider_by_name("ktorph0");
	KT_ASSERT_TRUE(pp != nullptr);
	struct g_consumer *cp, *devcp = nullptr;
	LIST_FOREACH(cp, &pp->consumers, consumers)
		if (strcmp(cp->geom->class_->name, "DEV") == 0)
			devcp = cp;
	KT_ASSERT_TRUE(devcp != nullptr);
	struct cdev *dev = (struct cdev *)devcp->geom->softc;
	KT_ASSERT_TRUE(dev != nullptr);
	c.go = true;
	for (int i = 0; i < 1000 && dev->si_threadcount == 0; i++)
		kt_settle();
	KT_EXPECT_EQ(dev->si_threadcount, 1);
	devcp->geom->orphan(devcp);
	g_topology_unlock();
	for (int i = 0; i < 1000 && !c.done; i++)
		kt_settle();
	KT_EXPECT_TRUE(c.done);
	KT_EXPECT_EQ(c.error, 0);
	disk_destroy(dp);
	g_waitidle();
}
