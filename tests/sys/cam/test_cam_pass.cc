// The pass-through nodes and "xpt0" through the system calls, with the ccb
// and its buffers in the caller's user memory.
#include "sys/cam/cam_ccb.h"
#include "sys/cam/cam_periph.h"
#include "sys/cam/cam_sim.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/geom/geom.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "tests/ktest.h"
#include "tests/sys/cam/kt_scsi_sim.h"
#include "tests/sys/kern/kt_user.h"

namespace {

// Returns the descriptor, or the errno negated, so a test can compare one value with, say, -EPERM.
// The path is first copied to user memory, because the system call takes a user address.
int uopen(const char *path, int flags)
{
	uvaddr_t um = kt_umem(64);
	// The extra byte carries the terminating NUL, so a path may have at most 63 characters in this
	// 64-byte buffer.
	copyout(path, um, strlen(path) + 1);
	register_t r = -1;
	int e = kt_sc(SYS_open, {(register_t)um, flags}, &r);
	return e != 0 ? -e : (int)r;
}

// One ccb in user memory: sent, then read back.
struct uccb {
	// Allocated once per uccb, so repeated sends reuse the same user address.
	uvaddr_t at = kt_umem(sizeof(union ccb));
	union ccb c;
	uccb() { memset(&c, 0, sizeof(c)); }
	// Two results come out of a send: the return value is the errno of the ioctl, while the
	// outcome of the command itself is in c. The copy back happens after a failure too, and it
	// overwrites c, so the next request starts from whatever the last one left there.
	int send(int fd, uint32_t cmd)
	{
		copyout(&c, at, sizeof(c));
		int e = kt_sc(SYS_ioctl, {fd, (register_t)cmd, (register_t)at});
		copyin(at, &c, sizeof(c));
		return e;
	}
};

bool wait_pass(const char *name)
{
	// The node may appear some time after the scan has returned, so the open is retried for about
	// ten seconds: 100 tries, a tenth of a second apart.
	for (int i = 0; i < 100; i++) {
		int fd = uopen(name, O_RDWR);
		if (fd >= 0) {
			kt_sc(SYS_close, {fd});
			return true;
		}
		pause("ktpass", hz / 10);
	}
	return false;
}

} // namespace

KTEST(CamPass, CommandsThroughThePassThroughNode)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "PASSDISK", 512, 4096, false);
	// A period of 251 does not divide the sector size, so neighbouring sectors differ: sector 0
	// starts with 0, sector 1 with 512 % 251 = 10. A read from the wrong block within the range
	// tested below would show up.
	for (int i = 0; i < 512 * 256; i++)
		s->t[0].mem[i] = (uint8_t)(i % 251);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_pass("/dev/pass0"));
	KT_EXPECT_EQ(uopen("/dev/pass0", O_RDONLY), -EPERM);
	KT_EXPECT_EQ(uopen("/dev/pass0", O_RDWR | O_NONBLOCK), -EINVAL);
	int fd = uopen("/dev/pass0", O_RDWR);
	KT_ASSERT_TRUE(fd >= 0);

	// TEST UNIT READY: no data, the program's private words come back.
	uccb u;
	u.c.ccb_h.pinfo.priority = 1;
	scsi_test_unit_ready(&u.c.csio, 1, nullptr, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 5000);
	u.c.ccb_h.periph_priv[0] = 0x11111111;
	u.c.ccb_h.periph_priv[1] = 0x22222222;
	KT_EXPECT_EQ(u.send(fd, CAMIOCOMMAND), 0);
	KT_EXPECT_EQ(u.c.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_EXPECT_EQ(u.c.ccb_h.periph_priv[0], 0x11111111u);
	KT_EXPECT_EQ(u.c.ccb_h.periph_priv[1], 0x22222222u);

	// INQUIRY into the program's buffer.
	uvaddr_t data = kt_umem(2 * PAGE_SIZE + 65536);
	// Rounds up to a page start; with 4096-byte pages 0x5010 becomes 0x6000. Rounding skips less
	// than one page, so the two spare pages leave room for 65536 bytes even from page + 1.
	uvaddr_t page = (data + PAGE_MASK) & ~(uvaddr_t)PAGE_MASK;
	scsi_inquiry(&u.c.csio, 1, nullptr, MSG_SIMPLE_Q_TAG, nullptr, 36, 0, 0, 18, 5000);
	// Set after the helper, which was given a null buffer and would otherwise overwrite the
	// address.
	u.c.csio.data_ptr.addr = (uint32_t)page;
	KT_EXPECT_EQ(u.send(fd, CAMIOCOMMAND), 0);
	KT_EXPECT_EQ(u.c.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	// The program must get its own address back, not one the kernel used for the transfer.
	KT_EXPECT_EQ(u.c.csio.data_ptr.addr, (uint32_t)page);
	char inq[36];
	copyin(page, inq, sizeof(inq));
	// Bytes 16 to 31 of standard INQUIRY data hold the product name.
	KT_EXPECT_EQ(memcmp(inq + 16, "PASSDISK", 8), 0);

	// 65536 bytes from a page start are mapped; one byte in, refused.
	scsi_read_write(&u.c.csio, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 0, 10, 0, 128, nullptr, 65536, SSD_FULL_SIZE, 5000);
	u.c.csio.data_ptr.addr = (uint32_t)page;
	KT_EXPECT_EQ(u.send(fd, CAMIOCOMMAND), 0);
	KT_EXPECT_EQ(u.c.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	// Static, to keep 64 KB off the stack.
	static uint8_t back[65536];
	copyin(page, back, sizeof(back));
	KT_EXPECT_EQ(memcmp(back, s->t[0].mem, sizeof(back)), 0);
	scsi_read_write(&u.c.csio, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 0, 10, 0, 128, nullptr, 65536, SSD_FULL_SIZE, 5000);
	u.c.csio.data_ptr.addr = (uint32_t)page + 1;
	// With 4096-byte pages, 65536 bytes from a page start touch 16 pages; shifted by one byte they
	// touch 17.
	KT_EXPECT_EQ(u.send(fd, CAMIOCOMMAND), E2BIG);

	// The device's own status comes back without recovery...
	s->t[0].inject[0] = {READ_10, 0x3, 0x11, 0x00, 1, 0};
	// The 10 selects the ten-byte CDB, so the command's opcode is the READ_10 named in the
	// injection. The retry count of 4 is the same in both halves; only the recovery flag differs.
	scsi_read_write(&u.c.csio, 4, nullptr, MSG_SIMPLE_Q_TAG, 1, 0, 10, 0, 1, nullptr, 512, SSD_FULL_SIZE, 5000);
	u.c.csio.data_ptr.addr = (uint32_t)page;
	// The ioctl succeeds although the command failed: the device's error is reported in the ccb
	// alone.
	KT_EXPECT_EQ(u.send(fd, CAMIOCOMMAND), 0);
	KT_EXPECT_EQ(u.c.ccb_h.status & CAM_STATUS_MASK, CAM_SCSI_STATUS_ERROR);
	KT_EXPECT_EQ(u.c.csio.scsi_status, SCSI_STATUS_CHECK_COND);
	// In fixed-format sense data byte 12 is the additional sense code, here the injected 0x11.
	KT_EXPECT_EQ(u.c.csio.sense_data[12], 0x11);
	// ...and is retried when the program asks for recovery.
	s->t[0].inject[0] = {READ_10, 0x3, 0x11, 0x00, 1, 0};
	scsi_read_write(&u.c.csio, 4, nullptr, MSG_SIMPLE_Q_TAG, 1, 0, 10, 0, 1, nullptr, 512, SSD_FULL_SIZE, 5000);
	u.c.csio.data_ptr.addr = (uint32_t)page;
	// Added after the helper, since filling the ccb sets the flags afresh.
	u.c.ccb_h.flags |= CAM_PASS_ERR_RECOVER;
	KT_EXPECT_EQ(u.send(fd, CAMIOCOMMAND), 0);
	KT_EXPECT_EQ(u.c.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);

	// A CDB by pointer is not followed; transport-only codes are refused.
	scsi_test_unit_ready(&u.c.csio, 1, nullptr, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 5000);
	u.c.ccb_h.flags |= CAM_CDB_POINTER;
	KT_EXPECT_EQ(u.send(fd, CAMIOCOMMAND), EINVAL);
	// Nor a data pointer the program calls physical: the SIM would write
	// where it points.
	scsi_read_write(&u.c.csio, 4, nullptr, MSG_SIMPLE_Q_TAG, 1, 0, 10, 0, 1, nullptr, 512, SSD_FULL_SIZE, 5000);
	u.c.csio.data_ptr.addr = 0x1000;
	u.c.ccb_h.flags |= CAM_DATA_PHYS;
	KT_EXPECT_EQ(u.send(fd, CAMIOCOMMAND), EINVAL);
	// Clears the flags left by the previous request, so the refusal below is due to the function
	// code.
	memset(&u.c, 0, sizeof(u.c));
	u.c.ccb_h.func_code = FC_SCAN_BUS;
	KT_EXPECT_EQ(u.send(fd, CAMIOCOMMAND), ENODEV);
	// Codes whose bodies hold kernel addresses (a callback the transport
	// would call, a ccb it would change) are refused before any is used.
	for (uint32_t fc : {FC_SET_ASYNC, FC_ABORT}) {
		memset(&u.c, 0, sizeof(u.c));
		u.c.ccb_h.func_code = fc;
		// The ccb is a union, so these words also fill the body that FC_ABORT would read.
		u.c.csa.event_enable = AC_FOUND_DEVICE | AC_LOST_DEVICE;
		u.c.csa.callback.addr = 0x41414141;
		u.c.csa.callback_arg.addr = 0x1234;
		KT_EXPECT_EQ(u.send(fd, CAMIOCOMMAND), EINVAL);
	}

	// The sibling lookup from the pass-through node finds itself.
	memset(&u.c, 0, sizeof(u.c));
	// The request is all zeroes: the open node alone decides the answer. On xpt0 below, the same
	// empty request fails with EINVAL.
	KT_EXPECT_EQ(u.send(fd, CAMGETPASSTHRU), 0);
	KT_EXPECT_STREQ(u.c.cdl.periph_name, "pass");
	KT_EXPECT_EQ(kt_sc(SYS_close, {fd}), 0);

	// The transport device.
	KT_EXPECT_EQ(uopen("/dev/xpt0", O_RDONLY), -EPERM);
	int x = uopen("/dev/xpt0", O_RDWR);
	KT_ASSERT_TRUE(x >= 0);
	memset(&u.c, 0, sizeof(u.c));
	u.c.ccb_h.func_code = FC_PATH_INQUIRY;
	u.c.ccb_h.path_id = s->sim->path_id;
	// The transport device stands for no single unit, so the header chooses the path; wildcards
	// for target and lun address the bus itself.
	u.c.ccb_h.target_id = CAM_TARGET_WILDCARD;
	u.c.ccb_h.target_lun = CAM_LUN_WILDCARD;
	u.c.ccb_h.pinfo.priority = 1;
	KT_EXPECT_EQ(u.send(x, CAMIOCOMMAND), 0);
	// Compared without the mask, so no flag bits may be set beside the status.
	KT_EXPECT_EQ(u.c.ccb_h.status, CAM_REQ_CMP);
	KT_EXPECT_EQ(u.c.cpi.max_target, (uint32_t)(KT_TARGETS - 1));
	KT_EXPECT_STREQ(u.c.cpi.dev_name, "ktsim");
	u.c.ccb_h.func_code = FC_SCAN_BUS;
	// Replaces the wildcard target still in the ccb from the path inquiry; the lun stays a
	// wildcard.
	u.c.ccb_h.target_id = 0;
	KT_EXPECT_EQ(u.send(x, CAMIOCOMMAND), EINVAL);
	u.c.ccb_h.func_code = FC_NOOP;
	KT_EXPECT_EQ(u.send(x, CAMIOCOMMAND), EOPNOTSUPP);
	memset(&u.c, 0, sizeof(u.c));
	// The name and unit are both input and output: da0 goes in and pass0 comes back. The name
	// therefore has to be written again before the next lookup.
	strlcpy(u.c.cdl.periph_name, "da", sizeof(u.c.cdl.periph_name));
	u.c.cdl.unit_number = 0;
	KT_EXPECT_EQ(u.send(x, CAMGETPASSTHRU), 0);
	KT_EXPECT_STREQ(u.c.cdl.periph_name, "pass");
	KT_EXPECT_EQ(u.c.cdl.unit_number, 0u);
	KT_EXPECT_EQ(u.c.ccb_h.target_id, 0u);
	strlcpy(u.c.cdl.periph_name, "da", sizeof(u.c.cdl.periph_name));
	u.c.cdl.unit_number = 7;
	KT_EXPECT_EQ(u.send(x, CAMGETPASSTHRU), ENOENT);
	memset(&u.c, 0, sizeof(u.c));
	KT_EXPECT_EQ(u.send(x, CAMGETPASSTHRU), EINVAL);
	KT_EXPECT_EQ(kt_sc(SYS_close, {x}), 0);

	kt_sim_destroy(s);
	// Lets queued GEOM events drain before the test looks for the node to vanish.
	g_waitidle();
	for (int i = 0; i < 100 && uopen("/dev/pass0", O_RDWR) >= 0; i++)
		pause("ktpass", hz / 10);
	KT_EXPECT_TRUE(uopen("/dev/pass0", O_RDWR) < 0);
}

namespace {

// A device match request with its user buffers. The ccb keeps the position returned by the kernel,
// so each further call continues the walk, and a new matcher starts from the beginning.
struct matcher {
	uccb u;
	uvaddr_t res;
	uvaddr_t pats = kt_umem(4 * sizeof(dev_match_pattern));
	// Counted in results, not bytes; it keeps a too large match count from making call() read past
	// res.
	uint32_t cap;
	explicit matcher(uint32_t results) : res(kt_umem(results * sizeof(dev_match_result))), cap(results)
	{
		u.c.ccb_h.func_code = FC_DEVICE_MATCH;
		u.c.cdm.match_buf_len = results * (uint32_t)sizeof(dev_match_result);
		u.c.cdm.matches.addr = (uint32_t)res;
	}
	// Takes at most four patterns, the size of pats. Without this call the pattern count stays
	// zero and everything matches.
	void patterns(const dev_match_pattern *p, uint32_t n)
	{
		copyout(p, pats, n * sizeof(*p));
		u.c.cdm.num_patterns = n;
		u.c.cdm.pattern_buf_len = n * (uint32_t)sizeof(*p);
		u.c.cdm.patterns.addr = (uint32_t)pats;
	}
	// The results of one call appended to out.
	int call(int fd, dev_match_result *out, uint32_t *nout)
	{
		int e = u.send(fd, CAMIOCOMMAND);
		// Matching errors can arrive with e == 0 and show only in cdm.status, so callers check
		// both. The caller's array must have room for what is appended.
		if (e == 0)
			for (uint32_t i = 0; i < u.c.cdm.num_matches && i < cap; i++)
				copyin(res + i * sizeof(dev_match_result), &out[(*nout)++], sizeof(dev_match_result));
		return e;
	}
};

} // namespace

KTEST(CamPass, DeviceMatchingWalksAndResumes)
{
	kt_sim *s = kt_sim_create("ktsim");
	kt_target_disk(&s->t[0], "KTEST", "M0", 512, 1024, false);
	kt_target_disk(&s->t[1], "KTEST", "M1", 512, 1024, false);
	KT_ASSERT_EQ(kt_sim_scan(s) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_ASSERT_TRUE(wait_pass("/dev/pass1"));
	int x = uopen("/dev/xpt0", O_RDWR);
	KT_ASSERT_TRUE(x >= 0);
	static dev_match_result all[64], paged[64];
	uint32_t nall = 0, npaged = 0;

	// Everything, in tree order.
	matcher m(64);
	KT_ASSERT_EQ(m.call(x, all, &nall), 0);
	KT_EXPECT_EQ(m.u.c.cdm.status, CAM_DEV_MATCH_LAST);
	// At least one bus, two devices, two da and two pass units: 1 + 2 + 2 + 2 = 7.
	KT_ASSERT_TRUE(nall >= 7);
	KT_EXPECT_EQ(all[0].type, DEV_MATCH_BUS);
	KT_EXPECT_STREQ(all[0].result.bus_result.dev_name, "ktsim");
	int das = 0, passes = 0, configured = 0;
	for (uint32_t i = 0; i < nall; i++) {
		if (all[i].type == DEV_MATCH_PERIPH) {
			das += strcmp(all[i].result.periph_result.periph_name, "da") == 0;
			passes += strcmp(all[i].result.periph_result.periph_name, "pass") == 0;
		}
		// Entries with bit 0 set are not counted as configured, and their inquiry data is not
		// checked.
		if (all[i].type == DEV_MATCH_DEVICE && (all[i].result.device_result.flags & 1) == 0) {
			configured++;
			KT_EXPECT_EQ(memcmp(all[i].result.device_result.inq_data + 8, "KTEST", 5), 0);
		}
	}
	KT_EXPECT_EQ(das, 2);
	KT_EXPECT_EQ(passes, 2);
	KT_EXPECT_EQ(configured, 2);

	// Three at a time: the same list, resumed from the position.
	matcher p3(3);
	// The bound ends a walk that never finishes. Seven entries, for example, would arrive as 3, 3
	// and 1.
	for (int i = 0; i < 40; i++) {
		KT_ASSERT_EQ(p3.call(x, paged, &npaged), 0);
		if (p3.u.c.cdm.status != CAM_DEV_MATCH_MORE)
			break;
		KT_EXPECT_EQ(p3.u.c.cdm.num_matches, 3u);
	}
	KT_EXPECT_EQ(p3.u.c.cdm.status, CAM_DEV_MATCH_LAST);
	KT_ASSERT_EQ(npaged, nall);
	// Whole structures are compared, so unused bytes in the results must match as well.
	KT_EXPECT_EQ(memcmp(paged, all, nall * sizeof(all[0])), 0);

	// A unit added between two calls: the list changed.
	matcher c3(3);
	npaged = 0;
	KT_ASSERT_EQ(c3.call(x, paged, &npaged), 0);
	KT_ASSERT_EQ(c3.u.c.cdm.status, CAM_DEV_MATCH_MORE);
	kt_target_disk(&s->t[3], "KTEST", "M3", 512, 1024, false);
	KT_EXPECT_EQ(kt_sim_scan_lun(s, 3, 0) & CAM_STATUS_MASK, CAM_REQ_CMP);
	// Sends back the position saved before the new unit was scanned, which is now out of date.
	KT_ASSERT_EQ(c3.call(x, paged, &npaged), 0);
	KT_EXPECT_EQ(c3.u.c.cdm.status, CAM_DEV_MATCH_LIST_CHANGED);
	// A position naming nothing in the tree is not followed.
	c3.u.c.cdm.pos.position_type = CAM_DEV_POS_EDT | CAM_DEV_POS_BUS;
	c3.u.c.cdm.pos.generations[0] = 0;
	c3.u.c.cdm.pos.cookie.bus.addr = 0x1234;
	KT_ASSERT_EQ(c3.call(x, paged, &npaged), 0);
	KT_EXPECT_EQ(c3.u.c.cdm.status, CAM_DEV_MATCH_LIST_CHANGED);

	// Only disk units: the drivers' lists.
	matcher d(64);
	dev_match_pattern pat;
	memset(&pat, 0, sizeof(pat));
	pat.type = DEV_MATCH_PERIPH;
	// Only the name is filled in; disks on different targets all match, so the zeroed fields do
	// not restrict the search.
	strlcpy(pat.pattern.periph_pattern.periph_name, "da", sizeof(pat.pattern.periph_pattern.periph_name));
	pat.pattern.periph_pattern.flags = 0x08;
	d.patterns(&pat, 1);
	uint32_t nd = 0;
	KT_ASSERT_EQ(d.call(x, paged, &nd), 0);
	KT_EXPECT_EQ(d.u.c.cdm.status, CAM_DEV_MATCH_LAST);
	// Targets 0 and 1, plus target 3 added above.
	KT_EXPECT_EQ(nd, 3u);
	for (uint32_t i = 0; i < nd; i++) {
		KT_EXPECT_EQ(paged[i].type, DEV_MATCH_PERIPH);
		KT_EXPECT_STREQ(paged[i].result.periph_result.periph_name, "da");
	}
	// More patterns than the pattern buffer holds: an error, nothing read past it.
	d.u.c.cdm.num_patterns = 100;
	nd = 0;
	KT_ASSERT_EQ(d.call(x, paged, &nd), 0);
	KT_EXPECT_EQ(d.u.c.cdm.status, CAM_DEV_MATCH_ERROR);
	// No result buffer at all.
	d.u.c.cdm.match_buf_len = 0;
	// Here the ioctl itself fails, unlike the bad pattern count, which returned 0 and an error
	// status.
	KT_EXPECT_EQ(d.call(x, paged, &nd), EINVAL);

	KT_EXPECT_EQ(kt_sc(SYS_close, {x}), 0);
	kt_sim_destroy(s);
	g_waitidle();
}
