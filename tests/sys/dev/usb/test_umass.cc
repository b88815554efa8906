// Mass storage over a device of the tests' own (umass_fake.h): protocol
// matching, the Bulk-Only transport against the status wrappers and data a
// device may send (wrong signatures, tags, residues, phase errors, stalls),
// the reset sequence, Get Max LUN, and the SIM's answers that need no
// traffic.
#include "sys/cam/cam_periph.h"
#include "sys/cam/cam_sim.h"
#include "sys/cam/cam_xpt.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/dev/usb/umass_fake.h"

namespace {

struct answer {
	uint32_t status;
	uint32_t len;
	uint8_t data[64];
};

// A queue of answers in order and the transfers seen.
struct script {
	answer a[32];
	int n = 0, next = 0;
	umass_fake::xfer_seen seen[64];
	uint8_t seen_out0[64][32];   // first bytes sent
	int nseen = 0;
	void push(uint32_t status, const void *d = nullptr, uint32_t len = 0)
	{
		answer &x = a[n++];
		x.status = status;
		x.len = len;
		if (d != nullptr)
			memcpy(x.data, d, len);
	}
	void ok() { push(USBD_NORMAL_COMPLETION); }
	void csw(uint32_t sig, uint32_t tag, uint32_t residue, uint8_t status)
	{
		struct umass_bbb_csw c;
		le32enc(&c.dCSWSignature, sig);
		le32enc(&c.dCSWTag, tag);
		le32enc(&c.dCSWDataResidue, residue);
		c.bCSWStatus = status;
		push(USBD_NORMAL_COMPLETION, &c, sizeof(c));
	}
	int count_control(uint8_t type, uint8_t request) const
	{
		int c = 0;
		for (int i = 0; i < nseen; i++)
			if (seen[i].control && seen[i].type == type && seen[i].request == request)
				c++;
		return c;
	}
};

bool from_script(void *ctx, const umass_fake::xfer_seen &x, uint32_t *status, uint8_t *in, uint32_t *actlen)
{
	auto *s = static_cast<script *>(ctx);
	if (s->nseen < 64) {
		s->seen[s->nseen] = x;
		memset(s->seen_out0[s->nseen], 0, 32);
		if (x.out != nullptr)
			memcpy(s->seen_out0[s->nseen], x.out, MIN(32u, x.buflen));
		s->nseen++;
	}
	if (s->next >= s->n)
		return false;
	const answer &a = s->a[s->next++];
	*status = a.status;
	*actlen = a.len;
	if (in != nullptr)
		memcpy(in, a.data, MIN(MIN(a.len, (uint32_t)sizeof(a.data)), x.buflen));
	return true;
}

// The result the transport hands its caller.
struct outcome {
	int calls = 0, residue = -1, status = -1;
};
void record(struct umass_softc *, void *priv, int residue, int status)
{
	auto *o = static_cast<outcome *>(priv);
	o->calls++;
	o->residue = residue;
	o->status = status;
}

struct plugged {
	script s;
	umass_fake::state st{};
	struct umass_softc *sc = nullptr;
	plugged(int sub, int proto, uint16_t vendor = 0x1234, uint16_t product = 0x5679, bool lun_answer = true,
	    uint8_t maxlun = 0)
	{
		st.source = from_script;
		st.ctx = &s;
		st.sub = sub;
		st.proto = proto;
		st.vendor = vendor;
		st.product = product;
		if (lun_answer)
			s.push(USBD_NORMAL_COMPLETION, &maxlun, 1);
		else
			s.push(USBD_STALLED);
		sc = umass_fake::plug(&st);
		s.next = s.n = 0;
		s.nseen = 0;
	}
	~plugged() { umass_fake::unplug(&st); }
};

const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};

KTEST(Umass, ProtocolMatching)
{
	const struct {
		uint16_t vendor, product;
		int sub, proto;
		int result;
		uint16_t want_proto, want_quirks;
	} cases[] = {
		{0x1234, 0x5679, 6, 0x50, -40, PROTO_SCSI | PROTO_BULK_ONLY, 0},
		{0x1234, 0x5679, 6, 2, -40, PROTO_SCSI | PROTO_BULK_ONLY, 0},
		{0x1234, 0x5679, 4, 0, -40, PROTO_UFI | PROTO_CBI_INTR, 0},
		{0x1234, 0x5679, 2, 1, -40, PROTO_ATAPI | PROTO_CBI, 0},
		{0x1234, 0x5679, 1, 1, -40, PROTO_RBC | PROTO_CBI, 0},
		{0x1234, 0x5679, 7, 0x50, ENXIO, 0, 0},
		{0x1234, 0x5679, 6, 0x51, ENXIO, 0, 0},
		{0x05e3, 0x0760, 6, 0x50, -20, 0x0101, QUIRK_WRONG_CSW_SIGNATURE},
		{0x0a17, 0x7777, 6, 0x50, -20, 0x0204, QUIRK_UA_NOT_CLEARED},      // any product
		{0x1199, 0x68a3, 6, 0x50, ENXIO, 0, 0},                             // refused
		// The floppy of release 1.00: CBI without interrupt, no test unit ready.
		{0x057b, 0x0000, 6, 0x50, -20, PROTO_UFI | PROTO_CBI,
			QUIRK_NO_TEST_UNIT_READY | QUIRK_UA_NOT_CLEARED | QUIRK_FLOPPY_SPEED},
	};
	for (const auto &c : cases) {
		plugged p(c.sub, c.proto, c.vendor, c.product);
		struct umass_softc probe;
		memset(&probe, 0, sizeof(probe));
		struct usbd_device *dev = p.st.hub->ports[0].device;
		KT_ASSERT_TRUE(dev != nullptr);
		KT_EXPECT_EQ(umass_match_proto(&probe, &dev->ifaces[0], dev), c.result);
		if (c.result < 0) {
			KT_EXPECT_EQ(probe.proto, c.want_proto);
			KT_EXPECT_EQ(probe.quirks, c.want_quirks);
		}
		// Attached exactly when matched.
		KT_EXPECT_EQ(p.sc != nullptr, c.result < 0);
	}
}

KTEST(Umass, GetMaxLunAnswersAreBounded)
{
	const struct {
		bool answered;
		uint8_t lun;
		int want;
	} cases[] = {{false, 0, 0}, {true, 0, 0}, {true, 3, 3}, {true, 15, 15}, {true, 200, 0}};
	for (const auto &c : cases) {
		plugged p(6, 0x50, 0x1234, 0x5679, c.answered, c.lun);
		KT_ASSERT_TRUE(p.sc != nullptr);
		KT_EXPECT_EQ(p.sc->maxlun, c.want);
	}
}

// One command through Bulk-Only: what the caller is told.
KTEST(Umass, BulkOnlyStatusWrappers)
{
	const struct {
		const char *what;
		uint16_t vendor, product;
		uint32_t data_status, data_len;   // the data stage's answer
		uint32_t sig, tag_delta, residue;
		uint8_t csw_status;
		int want_status, want_residue;
		bool reset;
	} cases[] = {
		{"good", 0x1234, 0x5679, USBD_NORMAL_COMPLETION, 512, CSWSIGNATURE, 0, 0, 0, CMD_OK, 0, false},
		{"short data, residue 0", 0x1234, 0x5679, USBD_NORMAL_COMPLETION, 100, CSWSIGNATURE, 0, 0, 0,
			CMD_OK, 412, false},
		{"the device's residue", 0x1234, 0x5679, USBD_NORMAL_COMPLETION, 512, CSWSIGNATURE, 0, 12, 0,
			CMD_OK, 12, false},
		{"a residue past the length", 0x1234, 0x5679, USBD_NORMAL_COMPLETION, 512, CSWSIGNATURE, 0, 0x7fffffff, 0,
			CMD_OK, 512, false},
		{"failed", 0x1234, 0x5679, USBD_NORMAL_COMPLETION, 512, CSWSIGNATURE, 0, 0, 1, CMD_FAILED, 0, false},
		{"USBC without the quirk", 0x1234, 0x5679, USBD_NORMAL_COMPLETION, 512, CBWSIGNATURE, 0, 0, 0,
			WIRE_FAILED, 512, true},
		{"USBC with the quirk", 0x05e3, 0x0760, USBD_NORMAL_COMPLETION, 512, CBWSIGNATURE, 0, 0, 0, CMD_OK,
			0, false},
		{"USBU with the quirk", 0x05e3, 0x0760, USBD_NORMAL_COMPLETION, 512, CSWSIGNATURE_USBU, 0, 0, 0,
			CMD_OK, 0, false},
		{"another tag", 0x1234, 0x5679, USBD_NORMAL_COMPLETION, 512, CSWSIGNATURE, 1, 0, 0, WIRE_FAILED,
			512, true},
		{"status 3", 0x1234, 0x5679, USBD_NORMAL_COMPLETION, 512, CSWSIGNATURE, 0, 0, 3, WIRE_FAILED, 512,
			true},
		{"phase error", 0x1234, 0x5679, USBD_NORMAL_COMPLETION, 512, CSWSIGNATURE, 0, 0, 2, WIRE_FAILED,
			512, true},
		{"data stalled", 0x1234, 0x5679, USBD_STALLED, 0, CSWSIGNATURE, 0, 512, 1, CMD_FAILED, 512, false},
		{"data failed on the wire", 0x1234, 0x5679, USBD_IOERROR, 0, CSWSIGNATURE, 0, 0, 0, WIRE_FAILED,
			512, true},
	};
	for (const auto &c : cases) {
		plugged p(6, 0x50, c.vendor, c.product);
		KT_ASSERT_TRUE(p.sc != nullptr);
		uint32_t tag = p.sc->tag + 1;
		p.s.ok();   // the wrapper sent
		uint8_t data[64] = {};
		p.s.push(c.data_status, data, c.data_len > 64 ? 64 : c.data_len);
		if (c.data_len > 64)
			p.s.a[p.s.n - 1].len = c.data_len;   // counted, not copied past the answer
		if (c.data_status == USBD_STALLED)
			p.s.ok();   // the stall cleared
		if (c.data_status != USBD_IOERROR)
			p.s.csw(c.sig, tag + c.tag_delta, c.residue, c.csw_status);
		for (int i = 0; i < 3; i++)
			p.s.ok();   // a reset's three steps
		// Kernel memory the bus can map (not the image's static data).
		auto *buf = static_cast<uint8_t *>(malloc(512, M_TEMP, M_WAITOK));
		outcome o;
		p.sc->transfer(p.sc, 0, read10, sizeof(read10), buf, 512, DIR_IN, 1000, record, &o);
		free(buf, M_TEMP);
		KT_EXPECT_EQ(o.calls, 1);
		KT_EXPECT_EQ(o.status, c.want_status);
		KT_EXPECT_EQ(o.residue, c.want_residue);
		KT_EXPECT_EQ(p.sc->transfer_state, TS_IDLE);
		// The reset: the class request, then the bulk-in and bulk-out halts
		// cleared.
		KT_EXPECT_EQ(p.s.count_control(0x21, 0xff), c.reset ? 1 : 0);
		if (c.reset) {
			int last = p.s.nseen - 1;
			KT_EXPECT_EQ(p.s.seen[last].index, 0x02);
			KT_EXPECT_EQ(p.s.seen[last - 1].index, 0x81);
		}
		if (o.status != c.want_status) {
			printf("case: %s\n", c.what);
			for (int i = 0; i < p.s.nseen; i++)
				printf("  seen %d: control %d type %x req %x index %x ep %x len %u\n", i, p.s.seen[i].control,
				    p.s.seen[i].type, p.s.seen[i].request, p.s.seen[i].index, p.s.seen[i].endpoint, p.s.seen[i].buflen);
		}
	}
}

// Control/Bulk/Interrupt: the command as a class request, the data stage,
// a stalled stage and the reset sequence (the class request, then the
// bulk-in and bulk-out halts cleared) with the status that caused it.
KTEST(Umass, ControlBulkTransfers)
{
	const struct {
		const char *what;
		uint32_t cmd_status, data_status, data_len;
		int want_status, want_residue;
		bool stall_clear, reset;
	} cases[] = {
		{"good", USBD_NORMAL_COMPLETION, USBD_NORMAL_COMPLETION, 512, CMD_UNKNOWN, 0, false, false},
		{"short data", USBD_NORMAL_COMPLETION, USBD_NORMAL_COMPLETION, 100, CMD_UNKNOWN, 412, false, false},
		{"command stalled", USBD_STALLED, 0, 0, CMD_FAILED, 512, false, false},
		{"command failed on the wire", USBD_IOERROR, 0, 0, WIRE_FAILED, 512, false, true},
		{"data stalled", USBD_NORMAL_COMPLETION, USBD_STALLED, 0, CMD_FAILED, 512, true, false},
		{"data failed on the wire", USBD_NORMAL_COMPLETION, USBD_IOERROR, 0, WIRE_FAILED, 512, false, true},
	};
	for (const auto &c : cases) {
		plugged p(2, 1);
		KT_ASSERT_TRUE(p.sc != nullptr);
		KT_ASSERT_TRUE((p.sc->proto & PROTO_CBI) != 0);
		p.s.push(c.cmd_status);
		if (c.cmd_status == USBD_NORMAL_COMPLETION) {
			uint8_t data[64] = {};
			p.s.push(c.data_status, data, c.data_len > 64 ? 64 : c.data_len);
			p.s.a[p.s.n - 1].len = c.data_len;
		}
		for (int i = 0; i < 3; i++)
			p.s.ok();   // a stall clear, or a reset's three steps
		auto *buf = static_cast<uint8_t *>(malloc(512, M_TEMP, M_WAITOK));
		outcome o;
		p.sc->transfer(p.sc, 0, read10, sizeof(read10), buf, 512, DIR_IN, 1000, record, &o);
		free(buf, M_TEMP);
		if (o.status != c.want_status)
			printf("case: %s\n", c.what);
		KT_EXPECT_EQ(o.calls, 1);
		KT_EXPECT_EQ(o.status, c.want_status);
		KT_EXPECT_EQ(o.residue, c.want_residue);
		KT_EXPECT_EQ(p.sc->transfer_state, TS_IDLE);
		// the command and the reset go as the class's ADSC request
		KT_EXPECT_EQ(p.s.count_control(0x21, 0x00), c.reset ? 2 : 1);
		const int last = p.s.nseen - 1;
		if (c.reset) {
			KT_EXPECT_EQ(p.s.seen[last].index, 0x02);
			KT_EXPECT_EQ(p.s.seen[last - 1].index, 0x81);
			KT_EXPECT_EQ(p.s.seen_out0[last - 2][0], 0x1d);
		}
		if (c.stall_clear) {
			KT_EXPECT_EQ(p.s.seen[last].request, UR_CLEAR_FEATURE);
			KT_EXPECT_EQ(p.s.seen[last].index, 0x81);
		}
	}
}

// The wrapper as sent: signature, a fresh tag each time, length, direction,
// unit and the command.
KTEST(Umass, CommandWrapperLayout)
{
	plugged p(6, 0x50);
	KT_ASSERT_TRUE(p.sc != nullptr);
	for (int round = 0; round < 2; round++) {
		p.s.next = p.s.n = p.s.nseen = 0;
		uint32_t tag = p.sc->tag + 1;
		p.s.ok();
		p.s.csw(CSWSIGNATURE, tag, 0, 0);
		const uint8_t tur[6] = {0};
		outcome o;
		p.sc->transfer(p.sc, 0, tur, sizeof(tur), nullptr, 0, DIR_NONE, 1000, record, &o);
		KT_EXPECT_EQ(o.status, CMD_OK);
		KT_ASSERT_EQ(p.s.nseen, 2);
		KT_EXPECT_EQ(p.s.seen[0].endpoint, 0x02);
		KT_EXPECT_EQ(p.s.seen[0].buflen, 31u);
		KT_EXPECT_EQ(le32dec(p.s.seen_out0[0]), CBWSIGNATURE);
		KT_EXPECT_EQ(le32dec(p.s.seen_out0[0] + 4), tag);
		KT_EXPECT_EQ(le32dec(p.s.seen_out0[0] + 8), 0u);
		KT_EXPECT_EQ(p.s.seen_out0[0][12], 0);
		KT_EXPECT_EQ(p.s.seen[1].endpoint, 0x81);
		KT_EXPECT_EQ(p.s.seen[1].buflen, 13u);
	}
}

KTEST(Umass, CommandTransforms)
{
	plugged p(6, 0x50);
	KT_ASSERT_TRUE(p.sc != nullptr);
	uint8_t out[UMASS_CMD_BUF];
	uint8_t *r = out;
	int rlen = 0;
	const uint8_t sync[10] = {SYNCHRONIZE_CACHE}, prevent[6] = {PREVENT_ALLOW, 0, 0, 0, 1, 0};
	KT_EXPECT_EQ(p.sc->transform(p.sc, sync, 10, &r, &rlen), -1);
	KT_EXPECT_EQ(p.sc->transform(p.sc, prevent, 6, &r, &rlen), -1);
	KT_EXPECT_EQ(p.sc->transform(p.sc, read10, 10, &r, &rlen), 1);
	KT_EXPECT_EQ(rlen, 10);
	uint8_t big[17] = {0x28};
	KT_EXPECT_EQ(p.sc->transform(p.sc, big, 17, &r, &rlen), 0);   // more than a wrapper holds
	// With no test unit ready, a start unit goes instead.
	p.sc->quirks |= QUIRK_NO_TEST_UNIT_READY;
	const uint8_t tur[6] = {TEST_UNIT_READY};
	KT_EXPECT_EQ(p.sc->transform(p.sc, tur, 6, &r, &rlen), 1);
	KT_EXPECT_EQ(r[0], START_STOP_UNIT);
	KT_EXPECT_EQ(r[4], 1);
	p.sc->quirks = 0;
}

// The SIM's answers that move nothing: SYNCHRONIZE CACHE through the
// transport completes with no transfer; path inquiry and the floppy's
// geometry.
void kt_ccb_done(struct cam_periph *, union ccb *ccb) { wakeup(&ccb->ccb_h.cbfcnp); }

KTEST(Umass, SimAnswersWithoutTraffic)
{
	plugged p(6, 0x50);
	KT_ASSERT_TRUE(p.sc != nullptr);
	union ccb *ccb = xpt_alloc_ccb();
	struct xpt_path *path;
	KT_ASSERT_EQ(xpt_create_path(&path, nullptr, p.sc->sim->path_id, 0, 0), CAM_REQ_CMP);
	int before = p.st.transfers;
	mtx_lock(&Giant);
	xpt_setup_ccb(&ccb->ccb_h, path, 1);
	ccb->ccb_h.func_code = FC_SCSI_IO;
	ccb->ccb_h.flags = CAM_DIR_NONE;
	ccb->ccb_h.cbfcnp = kt_ccb_done;
	ccb->ccb_h.timeout = 1000;
	ccb->csio.cdb_len = 10;
	ccb->csio.cdb_io.cdb_bytes[0] = SYNCHRONIZE_CACHE;
	cam_periph_runccb(ccb, nullptr, 0, 0, nullptr);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(ccb->ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_EXPECT_EQ(p.st.transfers, before);
	// Path inquiry of a high-speed device.
	xpt_setup_ccb(&ccb->ccb_h, path, 1);
	ccb->ccb_h.func_code = FC_PATH_INQUIRY;
	p.sc->sim->sim_action(p.sc->sim, ccb);
	KT_EXPECT_EQ(ccb->ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_EXPECT_EQ(ccb->cpi.hba_misc, PIM_NO_6_BYTE);
	KT_EXPECT_EQ(ccb->cpi.max_target, 1u);
	KT_EXPECT_EQ(ccb->cpi.base_transfer_speed, 40000u);
	KT_EXPECT_STREQ(ccb->cpi.dev_name, "umass-sim");
	// UFI's geometry.
	p.sc->proto = PROTO_UFI | PROTO_CBI;
	ccb->ccb_h.func_code = FC_CALC_GEOMETRY;
	ccb->ccg.volume_size = 2880;
	ccb->ccg.block_size = 512;
	p.sc->sim->sim_action(p.sc->sim, ccb);
	KT_EXPECT_EQ(ccb->ccg.cylinders, 80u);
	KT_EXPECT_EQ(ccb->ccg.heads, 2);
	KT_EXPECT_EQ(ccb->ccg.secs_per_track, 18);
	ccb->ccg.volume_size = 1440;
	p.sc->sim->sim_action(p.sc->sim, ccb);
	KT_EXPECT_EQ(ccb->ccg.secs_per_track, 9);
	p.sc->proto = PROTO_SCSI | PROTO_BULK_ONLY;
	ccb->ccb_h.func_code = FC_SET_TRANSFER;
	p.sc->sim->sim_action(p.sc->sim, ccb);
	KT_EXPECT_EQ(ccb->ccb_h.status & CAM_STATUS_MASK, CAM_FUNC_NOTAVAIL);
	KT_EXPECT_EQ(p.st.transfers, before);
	xpt_free_path(path);
	xpt_free_ccb(ccb);
}

// A failed command fetches sense itself, into the ccb's sense buffer and
// never more than it holds, whatever sense length the caller asked for;
// the sense key decides the status.
KTEST(Umass, AutosenseIsBoundedByTheCcb)
{
	const struct {
		uint8_t key;
		uint32_t want;
	} cases[] = {{5, CAM_SCSI_STATUS_ERROR}, {0, CAM_REQ_CMP}};
	for (const auto &c : cases) {
		plugged p(6, 0x50);
		KT_ASSERT_TRUE(p.sc != nullptr);
		uint32_t tag = p.sc->tag + 1;
		p.s.ok();
		p.s.csw(CSWSIGNATURE, tag, 0, 1);   // the command failed
		p.s.ok();                            // the sense request's wrapper
		uint8_t sense[18] = {0x70, 0, c.key, 0, 0, 0, 0, 10};
		sense[12] = 0x24;
		p.s.push(USBD_NORMAL_COMPLETION, sense, sizeof(sense));
		p.s.csw(CSWSIGNATURE, tag + 1, 32 - 18, 0);
		union ccb *ccb = xpt_alloc_ccb();
		struct xpt_path *path;
		KT_ASSERT_EQ(xpt_create_path(&path, nullptr, p.sc->sim->path_id, 0, 0), CAM_REQ_CMP);
		mtx_lock(&Giant);
		xpt_setup_ccb(&ccb->ccb_h, path, 1);
		ccb->ccb_h.func_code = FC_SCSI_IO;
		ccb->ccb_h.flags = CAM_DIR_NONE;
		ccb->ccb_h.cbfcnp = kt_ccb_done;
		ccb->ccb_h.timeout = 1000;
		ccb->csio.cdb_len = 6;
		ccb->csio.cdb_io.cdb_bytes[0] = TEST_UNIT_READY;
		ccb->csio.sense_len = 255;   // a pass-through caller's
		cam_periph_runccb(ccb, nullptr, 0, 0, nullptr);
		mtx_unlock(&Giant);
		KT_EXPECT_EQ(ccb->ccb_h.status & CAM_STATUS_MASK, c.want);
		KT_ASSERT_EQ(p.s.nseen, 5);
		// The sense request: 32 bytes asked in the wrapper and the command.
		KT_EXPECT_EQ(le32dec(p.s.seen_out0[2] + 8), 32u);
		KT_EXPECT_EQ(p.s.seen_out0[2][15], REQUEST_SENSE);
		KT_EXPECT_EQ(p.s.seen_out0[2][15 + 4], 32);
		KT_EXPECT_EQ(p.s.seen[3].buflen, 32u);
		KT_EXPECT_EQ(ccb->csio.sense_data[2], c.key);
		if ((ccb->ccb_h.status & CAM_DEV_QFRZN) != 0)
			cam_release_devq(path, 0, 0, 0, 0);
		xpt_free_path(path);
		xpt_free_ccb(ccb);
	}
}

} // namespace
