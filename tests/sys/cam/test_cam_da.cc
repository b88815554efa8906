// The transport, the probe and the disk driver in a booted kernel, over the
// test adapter: scans find disks, disks show up in the storage graph and
// carry reads and writes, errors are recovered or reported.
#include "tests/ktest.h"
#include "tests/sys/cam/kt_scsi_sim.h"
#include "tests/sys/kern/kt_devopen.h"
#include "tests/sys/kern/kt_md.h"

#include "sys/cam/cam_periph.h"
#include "sys/cam/cam_sim.h"
#include "sys/cam/cam_xpt.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/cam/scsi/scsi_da.h"
#include "sys/errno.h"
#include "sys/disk.h"
#include "sys/file.h"
#include "sys/kerneldump.h"
#include "sys/geom/geom.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

struct g_provider *wait_provider(const char *name)
{
	for (int i = 0; i < 200; i++) {
		g_waitidle();
		g_topology_lock();
		struct g_provider *pp = g_provider_by_name(name);
		g_topology_unlock();
		if (pp != nullptr) {
			g_waitidle();
			return pp;
		}
		pause("ktcam", hz / 10);
	}
	return nullptr;
}

bool provider_gone(const char *name)
{
	for (int i = 0; i < 200; i++) {
		g_waitidle();
		g_topology_lock();
		struct g_provider *pp = g_provider_by_name(name);
		g_topology_unlock();
		if (pp == nullptr)
			return true;
		pause("ktcam", hz / 10);
	}
	return false;
}

int rw(int fd, bool write, void *buf, uint32_t len, off_t off)
{
	struct iovec iov = {buf, len};
	struct uio u = {};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = (int32_t)len;
	u.uio_segflg = UIO_SYSSPACE;
	return write ? kern_pwritev(curthread, fd, &u, off) : kern_preadv(curthread, fd, &u, off);
}

struct cam_periph *find_periph(const char *name, uint32_t unit)
{
	for (struct periph_driver *d = periph_drivers; d != nullptr; d = d->next)
		if (strcmp(d->driver_name, name) == 0)
			for (struct cam_periph *p = d->units; p != nullptr; p = p->unit_next)
				if (p->unit_number == unit)
					return p;
	return nullptr;
}

} // namespace

KTEST(CamDa, ScanFindsDisksThatCarryReadsAndWrites)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "MEMDISK", 512, 4096, false);
	s->t[0].serial = "SN0001";
	kt_target_disk(&s->t[2], "KTEST", "BIGDISK", 4096, 0x100000100ull, true);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	struct g_provider *pp = wait_provider("da0");
	KT_ASSERT_TRUE(pp != nullptr);
	KT_ASSERT_TRUE(wait_provider("da1") != nullptr);
	// Absent targets got a selection timeout and nothing more.
	KT_EXPECT_EQ(s->t[1].nlog, 0);
	// The probe's commands, in order, then the capacity.
	const uint8_t want[] = {INQUIRY, INQUIRY, TEST_UNIT_READY, READ_CAPACITY};
	for (size_t i = 0; i < sizeof(want); i++)
		KT_EXPECT_EQ(s->t[0].log_op[i], want[i]);
	KT_EXPECT_EQ(s->t[0].inquiry_lens[0], 36);
	KT_EXPECT_EQ(s->t[0].inquiry_lens[1], 255); // the serial-number page
	// The large disk needs the 16-byte capacity (at attach and at each open).
	KT_EXPECT_TRUE(kt_count_op(&s->t[2], SERVICE_ACTION_IN) >= 1);
	KT_EXPECT_EQ(kt_count_op(&s->t[2], SERVICE_ACTION_IN), kt_count_op(&s->t[2], READ_CAPACITY));

	int fd;
	KT_ASSERT_EQ(kt_devopen(curthread, "da0", FREAD | FWRITE, &fd), 0);
	KT_EXPECT_EQ(pp->mediasize, (off_t)4096 * 512);
	static uint8_t buf[65536 * 2], back[65536 * 2];
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = (uint8_t)(i * 7 + 3);
	// The disk layer splits at 64 KiB: 128 blocks, a 6-byte command each.
	KT_EXPECT_EQ(rw(fd, true, buf, sizeof(buf), 512 * 100), 0);
	KT_EXPECT_EQ(memcmp(s->t[0].mem + 512 * 100, buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(rw(fd, false, back, sizeof(back), 512 * 100), 0);
	KT_EXPECT_EQ(memcmp(back, buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(rw(fd, false, back, 4096, 0), 0);
	KT_EXPECT_TRUE(kt_count_op(&s->t[0], READ_6) >= 3);
	KT_EXPECT_TRUE(kt_count_op(&s->t[0], WRITE_6) >= 2);
	KT_EXPECT_EQ(kt_count_op(&s->t[0], WRITE_10), 0);
	KT_EXPECT_EQ(kern_close(curthread, fd), 0);
	// Close flushes the write cache; a fixed disk is never locked.
	KT_EXPECT_TRUE(s->t[0].syncs >= 1);
	KT_EXPECT_EQ(s->t[0].prevents, 0);

	// The removable one is locked while open and sized past 2 TiB.
	struct g_provider *big = wait_provider("da1");
	// (The tastes have opened and closed it already.)
	KT_EXPECT_EQ(s->t[2].prevents, s->t[2].allows);
	KT_ASSERT_EQ(kt_devopen(curthread, "da1", FREAD, &fd), 0);
	KT_EXPECT_EQ(big->mediasize, (off_t)0x100000100ull * 4096);
	KT_EXPECT_EQ(s->t[2].prevents, s->t[2].allows + 1);
	KT_EXPECT_EQ(rw(fd, false, back, 8192, 4096 * 10), 0);
	KT_EXPECT_EQ(kern_close(curthread, fd), 0);
	KT_EXPECT_EQ(s->t[2].prevents, s->t[2].allows);

	// Device data the transport kept.
	mtx_lock(&Giant);
	struct cam_periph *p = find_periph("da", 0);
	KT_ASSERT_TRUE(p != nullptr);
	union ccb cgd;
	memset(&cgd, 0, sizeof(cgd));
	xpt_setup_ccb(&cgd.ccb_h, p->path, 1);
	cgd.ccb_h.func_code = FC_GET_DEVICE;
	xpt_action(&cgd);
	KT_EXPECT_EQ(cgd.ccb_h.status, CAM_REQ_CMP);
	KT_EXPECT_EQ(cgd.cgd.serial_num_len, 6);
	KT_EXPECT_EQ(memcmp(cgd.cgd.serial_num, "SN0001", 6), 0);
	KT_EXPECT_EQ(memcmp(cgd.cgd.inq_data + 16, "MEMDISK", 7), 0);
	mtx_unlock(&Giant);

	kt_sim_destroy(s);
	KT_EXPECT_TRUE(provider_gone("da0"));
	KT_EXPECT_TRUE(provider_gone("da1"));
}

KTEST(CamDa, SixByteRefusalAndQuirkUseTenBytes)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "NO6BYTE", 512, 4096, false);
	s->t[0].reject_6byte = true;
	// A quirk row: no SYNCHRONIZE CACHE for this one.
	kt_target_disk(&s->t[1], "SanDisk", "Micro Cruzer", 512, 4096, true);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da0") != nullptr);
	KT_ASSERT_TRUE(wait_provider("da1") != nullptr);
	int fd;
	static uint8_t buf[4096];
	KT_ASSERT_EQ(kt_devopen(curthread, "da0", FREAD | FWRITE, &fd), 0);
	int reads6 = kt_count_op(&s->t[0], READ_6);
	memset(buf, 0x5a, sizeof(buf));
	memcpy(s->t[0].mem + 512 * 8, buf, sizeof(buf));
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(rw(fd, false, buf, sizeof(buf), 512 * 8), 0);
	KT_EXPECT_EQ(buf[0], 0x5a);
	KT_EXPECT_EQ(buf[4095], 0x5a);
	// One refused READ(6) at most after the taste's, then 10 bytes for good.
	int after = kt_count_op(&s->t[0], READ_6);
	KT_EXPECT_EQ(rw(fd, true, buf, sizeof(buf), 512 * 16), 0);
	KT_EXPECT_EQ(rw(fd, false, buf, sizeof(buf), 512 * 32), 0);
	KT_EXPECT_EQ(kt_count_op(&s->t[0], READ_6), after);
	KT_EXPECT_EQ(kt_count_op(&s->t[0], WRITE_6), 0);
	KT_EXPECT_TRUE(after <= reads6 + 1);
	KT_EXPECT_EQ(kern_close(curthread, fd), 0);

	int syncs = s->t[1].syncs;
	KT_ASSERT_EQ(kt_devopen(curthread, "da1", FREAD, &fd), 0);
	KT_EXPECT_EQ(kern_close(curthread, fd), 0);
	KT_EXPECT_EQ(s->t[1].syncs, syncs);
	kt_sim_destroy(s);
	KT_EXPECT_TRUE(provider_gone("da1"));
}

KTEST(CamDa, UnitAttentionAndMediumErrorsAreRetried)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "FLAKY", 512, 4096, false);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da0") != nullptr);
	int fd;
	static uint8_t buf[4096];
	KT_ASSERT_EQ(kt_devopen(curthread, "da0", FREAD | FWRITE, &fd), 0);
	// A medium changed: the unit attention is retried (retry_ua), the read works.
	s->t[0].unit_attention = true;
	KT_EXPECT_EQ(rw(fd, false, buf, 512, 0), 0);
	// Two medium errors, then success: within the retry count.
	s->t[0].inject[0] = {0xff, 0x3, 0x11, 0x00, 2, 0};
	KT_EXPECT_EQ(rw(fd, false, buf, 512, 512), 0);
	KT_EXPECT_EQ(s->t[0].inject[0].times, 0);
	// More medium errors than retries: EIO.
	s->t[0].inject[0] = {0xff, 0x3, 0x11, 0x00, 100, 0};
	KT_EXPECT_EQ(rw(fd, false, buf, 512, 1024), EIO);
	KT_EXPECT_EQ(s->t[0].inject[0].times, 100 - (da_retry_count + 1));
	s->t[0].inject[0].times = 0;
	// Write protected: fails at once, no retry.
	s->t[0].inject[0] = {0xff, 0x7, 0x27, 0x00, 5, 0};
	KT_EXPECT_EQ(rw(fd, true, buf, 512, 0), EACCES);
	KT_EXPECT_EQ(s->t[0].inject[0].times, 4);
	s->t[0].inject[0].times = 0;
	// Busy, then fine.
	s->t[0].inject[0] = {0xff, 0, 0, 0, 1, SCSI_STATUS_BUSY};
	KT_EXPECT_EQ(rw(fd, false, buf, 512, 0), 0);
	// Not ready, becoming ready: the transport polls with TEST UNIT READY.
	int turs = kt_count_op(&s->t[0], TEST_UNIT_READY);
	s->t[0].inject[0] = {READ_6, 0x2, 0x04, 0x01, 1, 0};
	KT_EXPECT_EQ(rw(fd, false, buf, 512, 0), 0);
	KT_EXPECT_EQ(kt_count_op(&s->t[0], TEST_UNIT_READY), turs + 1);
	KT_EXPECT_EQ(kern_close(curthread, fd), 0);
	kt_sim_destroy(s);
	KT_EXPECT_TRUE(provider_gone("da0"));
}

KTEST(CamDa, LostUnitInvalidatesThePack)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "GONE", 512, 4096, false);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da0") != nullptr);
	int fd;
	static uint8_t buf[512];
	KT_ASSERT_EQ(kt_devopen(curthread, "da0", FREAD, &fd), 0);
	// The unit stops answering: selection timeouts, error 6, pack invalid.
	s->t[0].present = false;
	KT_EXPECT_EQ(rw(fd, false, buf, 512, 0), ENXIO);
	KT_EXPECT_NE(rw(fd, false, buf, 512, 512), 0);
	// The node is gone under the descriptor; closing it frees the unit.
	(void)kern_close(curthread, fd);
	KT_EXPECT_TRUE(provider_gone("da0"));
	g_waitidle();
	mtx_lock(&Giant);
	KT_EXPECT_TRUE(find_periph("da", 0) == nullptr);
	mtx_unlock(&Giant);
	kt_sim_destroy(s);
}

KTEST(CamDa, RescanOfAnUnchangedUnitPostsNothing)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "SAME", 512, 4096, false);
	s->t[0].serial = "A1";
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da0") != nullptr);
	KT_EXPECT_EQ(kt_sim_scan_lun(s, 0, 0) & CAM_STATUS_MASK, CAM_REQ_CMP);
	g_waitidle();
	mtx_lock(&Giant);
	KT_EXPECT_TRUE(find_periph("da", 0) != nullptr);
	KT_EXPECT_TRUE(find_periph("da", 1) == nullptr);
	mtx_unlock(&Giant);
	// A changed serial number: the old unit goes, a new one comes.
	s->t[0].serial = "B2";
	KT_EXPECT_EQ(kt_sim_scan_lun(s, 0, 0) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_EXPECT_TRUE(wait_provider("da0") != nullptr);
	mtx_lock(&Giant);
	struct cam_periph *p = find_periph("da", 0);
	KT_EXPECT_TRUE(p != nullptr && (p->flags & CAM_PERIPH_INVALID) == 0);
	mtx_unlock(&Giant);
	kt_sim_destroy(s);
	KT_EXPECT_TRUE(provider_gone("da0"));
}

KTEST(CamXpt, PathsDeviceListAndAbort)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[1], "KTEST", "LIST", 512, 4096, false);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da0") != nullptr);
	mtx_lock(&Giant);
	struct xpt_path *wild, *unit, *again;
	uint32_t pid = s->sim->path_id;
	KT_ASSERT_EQ(xpt_create_path(&wild, nullptr, pid, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD), CAM_REQ_CMP);
	KT_ASSERT_EQ(xpt_create_path(&unit, nullptr, pid, 1, 0), CAM_REQ_CMP);
	uint32_t refs = unit->device->refcount;
	KT_ASSERT_EQ(xpt_create_path(&again, nullptr, pid, 1, 0), CAM_REQ_CMP);
	KT_EXPECT_TRUE(again->device == unit->device);
	KT_EXPECT_EQ(unit->device->refcount, refs + 1);
	KT_EXPECT_EQ(xpt_path_comp(wild, unit), 1);
	KT_EXPECT_EQ(xpt_path_comp(unit, wild), 2);
	KT_EXPECT_EQ(xpt_path_comp(unit, again), 0);
	struct xpt_path *none;
	KT_EXPECT_EQ(xpt_create_path(&none, nullptr, 77, 0, 0), CAM_PATH_INVALID);

	// The unit's peripherals: "da" and "pass", one a call, and nothing past them.
	union ccb c;
	memset(&c, 0, sizeof(c));
	xpt_setup_ccb(&c.ccb_h, unit, 1);
	c.ccb_h.func_code = FC_DEVICE_LIST;
	xpt_action(&c);
	KT_EXPECT_EQ(c.ccb_h.status, CAM_REQ_CMP);
	KT_EXPECT_EQ(c.cdl.status, 2u);
	char first[16];
	strlcpy(first, c.cdl.periph_name, sizeof(first));
	xpt_action(&c);
	KT_EXPECT_EQ(c.ccb_h.status, CAM_REQ_CMP);
	KT_EXPECT_EQ(c.cdl.status, 0u);
	KT_EXPECT_EQ(c.cdl.index, 2u);
	KT_EXPECT_TRUE((strcmp(first, "da") == 0 && strcmp(c.cdl.periph_name, "pass") == 0) ||
	    (strcmp(first, "pass") == 0 && strcmp(c.cdl.periph_name, "da") == 0));
	// A generation that moved on since the first call: the list changed.
	c.cdl.generation--;
	xpt_action(&c);
	KT_EXPECT_EQ(c.cdl.status, 1u);
	c.cdl.generation++;
	c.cdl.index = 2;
	xpt_action(&c);
	KT_EXPECT_EQ(c.cdl.status, 3u);
	KT_EXPECT_EQ(c.ccb_h.status, CAM_REQ_INPROG);

	// An abort of a ccb on the done queue is too late.
	union ccb done, ab;
	memset(&done, 0, sizeof(done));
	memset(&ab, 0, sizeof(ab));
	xpt_setup_ccb(&done.ccb_h, unit, 1);
	done.ccb_h.func_code = FC_SCSI_IO;
	done.ccb_h.pinfo.index = CAM_DONEQ_INDEX;
	xpt_setup_ccb(&ab.ccb_h, unit, 1);
	ab.ccb_h.func_code = FC_ABORT;
	ab.cab.abort_ccb = &done;
	xpt_action(&ab);
	KT_EXPECT_EQ(ab.ccb_h.status, CAM_UA_ABORT);

	// Unimplemented codes.
	c.ccb_h.func_code = FC_SET_DEVICE_TYPE;
	xpt_action(&c);
	KT_EXPECT_EQ(c.ccb_h.status, CAM_PROVIDE_FAIL);
	c.ccb_h.func_code = FC_DEBUG;
	xpt_action(&c);
	KT_EXPECT_EQ(c.ccb_h.status, CAM_FUNC_NOTAVAIL);

	// Geometry: the extended translation above 1 GiB.
	memset(&c, 0, sizeof(c));
	xpt_setup_ccb(&c.ccb_h, unit, 1);
	c.ccb_h.func_code = FC_CALC_GEOMETRY;
	c.ccg.block_size = 512;
	c.ccg.volume_size = 4ull << 21;
	xpt_action(&c);
	KT_EXPECT_EQ(c.ccg.heads, 255);
	KT_EXPECT_EQ(c.ccg.secs_per_track, 63);
	KT_EXPECT_EQ(c.ccg.cylinders, (uint32_t)((4ull << 21) / (255 * 63)));

	xpt_free_path(again);
	xpt_free_path(unit);
	xpt_free_path(wild);
	mtx_unlock(&Giant);
	kt_sim_destroy(s);
	KT_EXPECT_TRUE(provider_gone("da0"));
}

KTEST(CamDa, CommandSizeSetting)
{
	const int in[] = {0, 5, 6, 7, 8, 10, 11, 12, 13, 16, 40};
	const int out[] = {6, 6, 6, 10, 10, 10, 12, 12, 16, 16, 16};
	for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); i++)
		KT_EXPECT_EQ(da_normalize_cmd_size(in[i]), out[i]);
}

KTEST(CamXpt, SettleDelayAndLunSearchSettings)
{
	int v = 50;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.cam.scsi_delay", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    EINVAL);
	v = 0;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.cam.scsi_delay", nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
	v = -1;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.cam.scsi_delay", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 100);
	v = 2;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.cam.cam_srch_hi", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    EINVAL);
	v = 1;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.cam.cam_srch_hi", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    0);
	len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.cam.da.retry_count", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 4);
}

// Unit 2 wired to bus 0 target 1; unit 1 held for a target that is not
// there; the others numbered around them.
KTEST_BOOT(CamDa, HintsWireUnitNumbers, {nullptr, {"hint.da.2.at=scbus0", "hint.da.2.target=1", "hint.da.1.target=9"}})
{
	kt_sim *s = kt_sim_create("ktsim");
	for (int t = 0; t < KT_TARGETS; t++)
		kt_target_disk(&s->t[t], "KTEST", "WIRED", 512, 1024, false);
	KT_ASSERT_EQ(s->sim->path_id, 0u);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da2") != nullptr);
	g_waitidle();
	mtx_lock(&Giant);
	uint32_t unit_of[KT_TARGETS];
	for (auto &u : unit_of)
		u = 99;
	for (uint32_t u = 0; u < 8; u++) {
		struct cam_periph *p = find_periph("da", u);
		if (p != nullptr && xpt_path_target_id(p->path) < KT_TARGETS)
			unit_of[xpt_path_target_id(p->path)] = u;
	}
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(unit_of[1], 2u);
	uint32_t seen = 0;
	const int others[] = {0, 2, 3};
	for (int t : others)
		seen |= 1u << unit_of[t];
	KT_EXPECT_EQ(seen, (1u << 0) | (1u << 3) | (1u << 4));
	kt_sim_destroy(s);
	KT_EXPECT_TRUE(provider_gone("da2"));
}

// Shutdown flushes every open unit's cache before it stops any; units not
// open get neither.
KTEST(CamDa, ShutdownFlushesThenStopsOpenUnits)
{
	kt_sim *s = kt_sim_create("ktsim");
	for (int t = 0; t < 3; t++)
		kt_target_disk(&s->t[t], "KTEST", "MEMDISK", 512, 1024, false);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da2") != nullptr);
	int fd0, fd2;
	KT_ASSERT_EQ(kt_devopen(curthread, "da0", FREAD | FWRITE, &fd0), 0);
	KT_ASSERT_EQ(kt_devopen(curthread, "da2", FREAD, &fd2), 0);
	int syncs[3], nlog[3];
	for (int t = 0; t < 3; t++) {
		syncs[t] = s->t[t].syncs;
		nlog[t] = s->t[t].nlog;
	}
	mtx_lock(&Giant);
	dashutdown(nullptr, 0);
	mtx_unlock(&Giant);
	// Which target is which unit does not matter: two open, one not.
	int flushed = 0, stopped = 0;
	for (int t = 0; t < 3; t++) {
		flushed += s->t[t].syncs - syncs[t];
		stopped += s->t[t].ejects;
		if (s->t[t].ejects == 1) {
			KT_EXPECT_EQ(s->t[t].nlog - nlog[t], 2);
			KT_EXPECT_EQ(s->t[t].log_op[s->t[t].nlog - 2], SYNCHRONIZE_CACHE);
			KT_EXPECT_EQ(s->t[t].log_op[s->t[t].nlog - 1], START_STOP_UNIT);
		} else {
			KT_EXPECT_EQ(s->t[t].nlog, nlog[t]);
		}
	}
	KT_EXPECT_EQ(flushed, 2);
	KT_EXPECT_EQ(stopped, 2);
	KT_EXPECT_EQ(kern_close(curthread, fd0), 0);
	KT_EXPECT_EQ(kern_close(curthread, fd2), 0);
	kt_sim_destroy(s);
}

// A da node made the dump device takes the dump's writes by polling, with
// ordered tags, and a cache flush at its end; clearing gives it back.
KTEST(CamDa, CrashDumpThroughTheDumpDevice)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "MEMDISK", 512, 4096, false);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da0") != nullptr);
	int fd;
	KT_ASSERT_EQ(kt_devopen(curthread, "da0", FREAD | FWRITE, &fd), 0);
	uint32_t on = 1;
	KT_ASSERT_EQ(kt_fd_ioctl(fd, DIOCSKERNELDUMP, &on), 0);
	struct dumperinfo *di = get_dumper();
	KT_ASSERT_TRUE(di->dumper != nullptr);
	KT_EXPECT_EQ(di->blocksize, 512u);
	KT_EXPECT_EQ(di->mediaoffset, (off_t)0);
	KT_EXPECT_EQ(di->mediasize, (off_t)4096 * 512);
	// A second device is refused while one is set.
	KT_EXPECT_EQ(kt_fd_ioctl(fd, DIOCSKERNELDUMP, &on), EBUSY);

	static uint8_t page[4096];
	for (size_t i = 0; i < sizeof(page); i++)
		page[i] = (uint8_t)(i ^ 0x5a);
	int syncs = s->t[0].syncs;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(dump_write(di, page, 0, 512 * 1000, sizeof(page)), 0);
	int last = s->t[0].nlog - 1;
	KT_EXPECT_EQ(s->t[0].log_op[last], WRITE_6);
	KT_EXPECT_EQ(s->t[0].log_tag[last], MSG_ORDERED_Q_TAG);
	// Past the media: refused before the disk is asked.
	KT_EXPECT_EQ(dump_write(di, page, 0, 512 * 4095, sizeof(page)), ENXIO);
	KT_EXPECT_EQ(dump_write(di, nullptr, 0, 0, 0), 0);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(memcmp(s->t[0].mem + 512 * 1000, page, sizeof(page)), 0);
	KT_EXPECT_EQ(s->t[0].syncs, syncs + 1);

	// A failed write aborts the dump with EIO.
	s->t[0].inject[0] = {WRITE_6, 0x3, 0x0c, 0x00, 1, 0};
	mtx_lock(&Giant);
	KT_EXPECT_EQ(dump_write(di, page, 0, 0, sizeof(page)), EIO);
	mtx_unlock(&Giant);

	uint32_t off = 0;
	KT_EXPECT_EQ(kt_fd_ioctl(fd, DIOCSKERNELDUMP, &off), 0);
	KT_EXPECT_TRUE(get_dumper()->dumper == nullptr);
	KT_EXPECT_EQ(kern_close(curthread, fd), 0);
	kt_sim_destroy(s);
}

// The timer asks for an ordered tag once per interval unless the unit went
// idle in it.
KTEST(CamDa, OrderedTagTimer)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "MEMDISK", 512, 4096, false);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da0") != nullptr);
	int fd;
	KT_ASSERT_EQ(kt_devopen(curthread, "da0", FREAD, &fd), 0);
	static uint8_t buf[512];
	auto read_tag = [&]() -> int {
		KT_EXPECT_EQ(rw(fd, false, buf, sizeof(buf), 0), 0);
		for (int i = s->t[0].nlog - 1; i >= 0; i--)
			if (s->t[0].log_op[i] == READ_6)
				return s->t[0].log_tag[i];
		return -1;
	};
	// The tastes have read already, and every read completed: idle.
	mtx_lock(&Giant);
	dasendorderedtag(nullptr);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(read_tag(), MSG_SIMPLE_Q_TAG);
	// Two intervals end while a read is at the device: the first sees it
	// busy, the second finds no ordered tag sent in a busy interval.
	s->on_command = [](kt_sim *, int, union ccb *ccb) {
		if (ccb->csio.cdb_io.cdb_bytes[0] == READ_6) {
			dasendorderedtag(nullptr);
			dasendorderedtag(nullptr);
		}
	};
	KT_EXPECT_EQ(read_tag(), MSG_SIMPLE_Q_TAG);
	s->on_command = nullptr;
	KT_EXPECT_EQ(read_tag(), MSG_ORDERED_Q_TAG);
	KT_EXPECT_EQ(read_tag(), MSG_SIMPLE_Q_TAG);
	KT_EXPECT_EQ(kern_close(curthread, fd), 0);
	kt_sim_destroy(s);
}

// The unit's own sysctl node and its CDB-size rule.
KTEST(CamDa, PerUnitMinimumCommandSize)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "MEMDISK", 512, 4096, false);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da0") != nullptr);
	const char *name = "kern.cam.da.0.minimum_cmd_size";
	int v = 0;
	size_t len = sizeof(v);
	int error = ENOENT;
	// The node comes from a task queued at attach.
	for (int i = 0; i < 200 && error != 0; i++) {
		len = sizeof(v);
		error = kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0);
		if (error != 0)
			pause("ktda", hz / 20);
	}
	KT_ASSERT_EQ(error, 0);
	KT_EXPECT_EQ(v, 6);
	struct { int in, out; } rows[] = {{8, 10}, {13, 16}, {0, 6}, {11, 12}, {10, 10}, {-5, 6}};
	for (const auto &r : rows) {
		v = r.in;
		KT_EXPECT_EQ(kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
		len = sizeof(v);
		KT_EXPECT_EQ(kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0), 0);
		KT_EXPECT_EQ(v, r.out);
	}
	// The next I/O honours it.
	v = 16;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
	int fd;
	KT_ASSERT_EQ(kt_devopen(curthread, "da0", FREAD, &fd), 0);
	static uint8_t buf[512];
	KT_EXPECT_EQ(rw(fd, false, buf, sizeof(buf), 512 * 7), 0);
	KT_EXPECT_EQ(s->t[0].log_op[s->t[0].nlog - 1], READ_16);
	KT_EXPECT_EQ(kern_close(curthread, fd), 0);
	kt_sim_destroy(s);
	// The node goes with the unit.
	KT_EXPECT_TRUE(provider_gone("da0"));
	len = sizeof(v);
	for (int i = 0; i < 200 && kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0) == 0; i++) {
		pause("ktda", hz / 20);
		len = sizeof(v);
	}
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0), ENOENT);
}

// Path ids wired to adapters by "scbus" hints; the others take the lowest
// id no hint wires.
KTEST_BOOT(CamXpt, HintsWirePathIds,
    {nullptr, {"hint.scbus.3.at=ktsim0", "hint.scbus.0.at=elsewhere0", "hint.scbus.5.at=kd0",
                  "hint.scbus.6.at=ke0", "hint.scbus.6.bus=1", "hint.scbus.7.at=kf0"}})
{
	struct row {
		const char *name;
		uint32_t bus, path_id;
	} rows[] = {
		{"ktsim", 0, 3},
		{"kb", 0, 1},  // 0 is wired elsewhere
		{"kd", 1, 2},  // the hint names no bus: ambiguous, dynamic
		{"ke", 1, 6},
		{"ke", 0, 4},  // bus 0 of the same adapter: the hint wants bus 1
		{"ktsim", 0, 8}, // a second adapter of the same name does not take 3 again
		{"kf", 0, 7},
	};
	kt_sim *sims[sizeof(rows) / sizeof(rows[0])];
	int i = 0;
	for (const auto &r : rows) {
		sims[i] = kt_sim_create(r.name, r.bus);
		KT_EXPECT_EQ(sims[i]->sim->path_id, r.path_id);
		i++;
	}
	while (i > 0)
		kt_sim_destroy(sims[--i]);
}

// The settings a probe makes current pass the filter: what the unit and
// the adapter cannot do is taken out. Tags go off at a reset and come back
// after five completions.
KTEST(CamXpt, TransferSettingsAndTagsAcrossResets)
{
	kt_sim *s = kt_sim_create("ktsim");
	s->hba_inquiry = PI_SDTR_ABLE | PI_WIDE_16 | PI_TAG_ABLE;
	for (int t = 0; t < 2; t++) {
		kt_target_disk(&s->t[t], "KTEST", "MEMDISK", 512, 1024, false);
		s->t[t].user = {};
		s->t[t].user.flags = CCB_TRANS_DISC_ENB | CCB_TRANS_TAG_ENB;
		s->t[t].user.sync_period = 0x08;
		s->t[t].user.sync_offset = 15;
		s->t[t].user.bus_width = MSG_EXT_WDTR_BUS_32_BIT;
	}
	s->t[0].cmdque = true;
	s->t[0].inq_caps = SID_Sync | SID_WBus16 | SID_WBus32;
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da1") != nullptr);
	struct row {
		uint32_t period, offset, width, tags;
	} want[] = {
		{0x0a, 15, MSG_EXT_WDTR_BUS_16_BIT, CCB_TRANS_TAG_ENB}, // no DT clocking; the adapter stops at 16 bits
		{0, 0, MSG_EXT_WDTR_BUS_8_BIT, 0},                      // neither synchronous, wide nor tagged
	};
	for (int t = 0; t < 2; t++) {
		KT_EXPECT_TRUE(s->t[t].settings_set >= 1);
		KT_EXPECT_EQ(s->t[t].current.sync_period, want[t].period);
		KT_EXPECT_EQ(s->t[t].current.sync_offset, want[t].offset);
		KT_EXPECT_EQ(s->t[t].current.bus_width, want[t].width);
		KT_EXPECT_EQ(s->t[t].current.flags & CCB_TRANS_TAG_ENB, want[t].tags);
	}

	mtx_lock(&Giant);
	struct xpt_device *dev = nullptr;
	struct xpt_path *path = nullptr;
	char name[8] = "";
	for (uint32_t u = 0; u < 2; u++) {
		struct cam_periph *p = find_periph("da", u);
		if (p != nullptr && xpt_path_target_id(p->path) == 0) {
			dev = p->path->device;
			path = p->path;
			snprintf(name, sizeof(name), "da%u", u);
		}
	}
	mtx_unlock(&Giant);
	KT_ASSERT_TRUE(dev != nullptr);
	int fd;
	KT_ASSERT_EQ(kt_devopen(curthread, name, FREAD, &fd), 0);
	static uint8_t buf[512];
	for (int i = 0; i < 6; i++)
		KT_EXPECT_EQ(rw(fd, false, buf, sizeof(buf), 512 * i), 0);
	KT_EXPECT_TRUE((dev->inq_flags & SID_CmdQue) != 0);
	KT_EXPECT_EQ(dev->flags & CAM_DEV_TAG_AFTER_COUNT, 0u);

	mtx_lock(&Giant);
	xpt_async(AC_BUS_RESET, path, nullptr);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(dev->inq_flags & SID_CmdQue, 0);
	KT_EXPECT_EQ(dev->flags & CAM_DEV_TAG_AFTER_COUNT, CAM_DEV_TAG_AFTER_COUNT);
	KT_EXPECT_EQ(dev->tag_delay_count, 5u);
	// The queue the reset froze is released once it drained: I/O goes on.
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(rw(fd, false, buf, sizeof(buf), 512 * i), 0);
	KT_EXPECT_EQ(dev->inq_flags & SID_CmdQue, 0);
	for (int i = 0; i < 2; i++)
		KT_EXPECT_EQ(rw(fd, false, buf, sizeof(buf), 512 * i), 0);
	KT_EXPECT_TRUE((dev->inq_flags & SID_CmdQue) != 0);
	KT_EXPECT_EQ(kern_close(curthread, fd), 0);
	kt_sim_destroy(s);
}

namespace {

int kt_done_count;

void kt_count_done(struct cam_periph *, union ccb *)
{
	kt_done_count++;
	wakeup(&kt_done_count);
}

} // namespace

// At most four high-power commands are at the adapters at once; the rest
// wait their turn and go as those complete. A polled command runs without
// the completion thread, and gives up when the unit has no opening.
KTEST(CamXpt, HighPowerQueueAndPolledAction)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "MEMDISK", 512, 1024, false);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_provider("da0") != nullptr);
	mtx_lock(&Giant);
	struct xpt_path *path;
	KT_ASSERT_EQ(xpt_create_path(&path, nullptr, s->sim->path_id, 0, 0), CAM_REQ_CMP);
	const int before = kt_count_op(&s->t[0], START_STOP_UNIT);
	KT_EXPECT_EQ(num_highpower, 4);
	union ccb *ccbs[6];
	kt_done_count = 0;
	// The completion thread needs the lock this thread holds: nothing
	// completes until it is let go.
	for (auto &c : ccbs) {
		c = xpt_alloc_ccb();
		xpt_setup_ccb(&c->ccb_h, path, 1);
		scsi_start_stop(&c->csio, 0, kt_count_done, MSG_SIMPLE_Q_TAG, 1, 0, 0, SSD_FULL_SIZE, 5000);
		xpt_action(c);
	}
	KT_EXPECT_EQ(kt_count_op(&s->t[0], START_STOP_UNIT) - before, 4);
	KT_EXPECT_EQ(num_highpower, 0);
	for (int i = 0; i < 200 && kt_done_count < 6; i++)
		msleep(&kt_done_count, &Giant, 0, "kthp", hz / 10);
	KT_EXPECT_EQ(kt_done_count, 6);
	KT_EXPECT_EQ(kt_count_op(&s->t[0], START_STOP_UNIT) - before, 6);
	KT_EXPECT_EQ(num_highpower, 4);
	for (auto c : ccbs) {
		KT_EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
		xpt_free_ccb(c);
	}

	// Polled: done when this returns, its completion run here.
	union ccb *c = xpt_alloc_ccb();
	kt_done_count = 0;
	xpt_setup_ccb(&c->ccb_h, path, 1);
	scsi_test_unit_ready(&c->csio, 0, kt_count_done, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 5000);
	int turs = kt_count_op(&s->t[0], TEST_UNIT_READY);
	xpt_polled_action(c);
	KT_EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_EXPECT_EQ(kt_done_count, 1);
	KT_EXPECT_EQ(kt_count_op(&s->t[0], TEST_UNIT_READY), turs + 1);
	// No opening at the unit for the whole timeout: refused, never sent.
	struct xpt_device *dev = path->device;
	int openings = dev->ccbq.dev_openings;
	dev->ccbq.dev_openings = 0;
	xpt_setup_ccb(&c->ccb_h, path, 1);
	scsi_test_unit_ready(&c->csio, 0, kt_count_done, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 5);
	xpt_polled_action(c);
	KT_EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, CAM_RESRC_UNAVAIL);
	KT_EXPECT_EQ(dev->ccbq.dev_openings, 0);
	KT_EXPECT_EQ(kt_count_op(&s->t[0], TEST_UNIT_READY), turs + 1);
	dev->ccbq.dev_openings = openings;
	xpt_free_ccb(c);
	xpt_free_path(path);
	mtx_unlock(&Giant);
	kt_sim_destroy(s);
}
