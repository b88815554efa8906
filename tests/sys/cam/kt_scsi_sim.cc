// The test adapter: commands answered from memory, completed at once.
#include "tests/sys/cam/kt_scsi_sim.h"

#include "sys/cam/cam_periph.h"
#include "sys/cam/cam_sim.h"
#include "sys/cam/cam_xpt.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Builds 18 bytes of fixed-format sense: byte 7 counts what follows it, so 8 + 10 = 18. A
// sense_len of 32 leaves a sense_resid of 14, and one of 18 or less leaves 0. Callers return
// straight after, so this status stands.
void sense(union ccb *ccb, uint8_t key, uint8_t asc, uint8_t ascq)
{
	struct ccb_scsi_io *csio = &ccb->csio;
	memset(csio->sense_data, 0, sizeof(csio->sense_data));
	csio->sense_data[0] = 0x70;
	csio->sense_data[2] = key;
	csio->sense_data[7] = 10;
	csio->sense_data[12] = asc;
	csio->sense_data[13] = ascq;
	csio->scsi_status = SCSI_STATUS_CHECK_COND;
	csio->sense_resid = (uint8_t)(csio->sense_len > 18 ? csio->sense_len - 18 : 0);
	// Adapters freeze the unit's queue on an error; recovery releases it.
	xpt_freeze_devq(ccb->ccb_h.path, 1);
	// CAM_DEV_QFRZN must go with the freeze above: it tells recovery that this ccb holds one to
	// release.
	ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID | CAM_DEV_QFRZN;
}

// Clips the answer to the caller's buffer and reports the shortfall: 36 bytes into a 255-byte
// buffer leave a resid of 219, while 20 bytes into 8 copy 8 and leave 0.
void copy_in(union ccb *ccb, const void *src, uint32_t len)
{
	struct ccb_scsi_io *csio = &ccb->csio;
	uint32_t n = len < csio->dxfer_len ? len : csio->dxfer_len;
	memcpy(csio->data_ptr, src, n);
	csio->resid = csio->dxfer_len - n;
}

// Decides the outcome by setting the status and returning; kt_sim_action does the completing. The
// order of the checks matters: presence, log, hook, LUN, injection, unit attention, then the
// opcode itself.
void scsi_cmd(kt_sim *s, union ccb *ccb)
{
	struct ccb_scsi_io *csio = &ccb->csio;
	uint32_t tid = ccb->ccb_h.target_id;
	// Returning before the log keeps an absent target's nlog unchanged. Clearing present in the
	// middle of a test makes a found disk stop answering.
	if (tid >= KT_TARGETS || !s->t[tid].present) {
		ccb->ccb_h.status = CAM_SEL_TIMEOUT;
		return;
	}
	kt_target *t = &s->t[tid];
	const uint8_t *c = csio->cdb_io.cdb_bytes;
	uint8_t op = c[0];
	// Once KT_LOG entries are in, later commands are still answered but leave no trace in the log.
	if (t->nlog < KT_LOG) {
		t->log_op[t->nlog] = op;
		t->log_len[t->nlog] = csio->cdb_len;
		t->log_tag[t->nlog] = csio->tag_action;
		t->nlog++;
	}
	// The hook finds the command already logged, and an injection it sets up applies to this same
	// command. A status it writes is lost to the next line.
	if (s->on_command != nullptr)
		s->on_command(s, (int)tid, ccb);
	// Success is the default; the cases below that merely return rely on it.
	ccb->ccb_h.status = CAM_REQ_CMP;
	// This comes before the injections, so probing other LUNs uses none of them up.
	if (ccb->ccb_h.target_lun != 0) {
		if (op == INQUIRY) {
			uint8_t inq[36] = {};
			inq[0] = 0x7f; // no unit here
			copy_in(ccb, inq, sizeof(inq));
		} else {
			sense(ccb, SSD_KEY_ILLEGAL_REQUEST, 0x25, 0);
		}
		return;
	}
	// The first matching slot with uses left wins and spends one. With times at 2, two commands
	// fail and the third falls through. A pending unit attention outlives an injected error, since
	// it is looked at only afterwards.
	for (auto &in : t->inject) {
		if (in.times > 0 && (in.opcode == 0xff || in.opcode == op)) {
			in.times--;
			// A bare status such as busy carries no sense, so CAM_AUTOSNS_VALID stays out, but the
			// queue is frozen just as in sense().
			if (in.scsi_status != 0) {
				csio->scsi_status = in.scsi_status;
				xpt_freeze_devq(ccb->ccb_h.path, 1);
				ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_DEV_QFRZN;
			} else {
				sense(ccb, in.key, in.asc, in.ascq);
			}
			return;
		}
	}
	if (t->unit_attention && op != INQUIRY && op != REQUEST_SENSE) {
		t->unit_attention = false;
		sense(ccb, SSD_KEY_UNIT_ATTENTION, 0x28, 0);
		return;
	}
	uint64_t lba = 0;
	uint32_t count = 0;
	bool rw = false, write = false;
	switch (op) {
	case TEST_UNIT_READY:
		return;
	case START_STOP_UNIT:
		// Counts only load/eject with the start bit clear; a start or a plain stop succeeds
		// uncounted.
		if ((c[4] & 0x03) == 0x02)
			t->ejects++;
		return;
	case PREVENT_ALLOW:
		if (c[4] & 1)
			t->prevents++;
		else
			t->allows++;
		return;
	case SYNCHRONIZE_CACHE:
		t->syncs++;
		return;
	case REQUEST_SENSE: {
		uint8_t sd[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
		copy_in(ccb, sd, sizeof(sd));
		return;
	}
	case INQUIRY: {
		if (t->ninquiry < 8)
			t->inquiry_lens[t->ninquiry++] = c[4];
		uint8_t inq[255] = {};
		if (c[1] & 1) {
			if (c[2] != 0x80 || t->serial == nullptr) {
				sense(ccb, SSD_KEY_ILLEGAL_REQUEST, 0x24, 0);
				return;
			}
			// The page is a 4-byte header and then the serial without its terminator: "SN0001"
			// gives 10 bytes.
			inq[1] = 0x80;
			inq[3] = (uint8_t)strlen(t->serial);
			memcpy(inq + 4, t->serial, inq[3]);
			copy_in(ccb, inq, 4u + inq[3]);
			return;
		}
		inq[0] = t->type;
		inq[1] = t->removable ? 0x80 : 0;
		inq[2] = t->ansi;
		inq[4] = t->extra_len;
		inq[7] = (uint8_t)((t->cmdque ? SID_CmdQue : 0) | t->inq_caps);
		// Inquiry strings are padded with blanks, not terminated, so all 8 + 16 + 4 bytes are
		// blanked before the text goes over them.
		memset(inq + 8, ' ', 28);
		memcpy(inq + 8, t->vendor, strlen(t->vendor));
		memcpy(inq + 16, t->product, strlen(t->product));
		memcpy(inq + 32, t->revision, strlen(t->revision));
		// The command's allocation length caps the answer. With extra_len 31 there are 36 bytes,
		// so a request for 255 gets 36 and one for 5 gets 5.
		uint32_t len = c[4] < 5u + t->extra_len ? c[4] : 5u + t->extra_len;
		copy_in(ccb, inq, len);
		return;
	}
	case MODE_SENSE_6: {
		uint8_t ms[20] = {19, 0, 0, 0, 0x0a, 10, 0, 0x10};
		copy_in(ccb, ms, sizeof(ms));
		return;
	}
	case READ_CAPACITY: {
		uint8_t rc[8];
		uint64_t last = t->blocks - 1;
		// The answer is the last block's address, not the count: 4096 blocks give 4095. One that
		// needs more than 32 bits becomes 0xffffffff, which sends the driver to the 16-byte form.
		scsi_ulto4b(last > 0xffffffffull ? 0xffffffffu : (uint32_t)last, rc);
		scsi_ulto4b(t->block_size, rc + 4);
		copy_in(ccb, rc, sizeof(rc));
		return;
	}
	case SERVICE_ACTION_IN: {
		if ((c[1] & 0x1f) != SRC16_SERVICE_ACTION) {
			sense(ccb, SSD_KEY_ILLEGAL_REQUEST, 0x24, 0);
			return;
		}
		uint8_t rc[12];
		scsi_u64to8b(t->blocks - 1, rc);
		scsi_ulto4b(t->block_size, rc + 8);
		copy_in(ccb, rc, sizeof(rc));
		return;
	}
	case READ_6:
	case WRITE_6:
		if (t->reject_6byte) {
			sense(ccb, SSD_KEY_ILLEGAL_REQUEST, 0x20, 0);
			return;
		}
		lba = (uint32_t)(c[1] & 0x1f) << 16 | (uint32_t)c[2] << 8 | c[3];
		// Only the 6-byte commands read a count of 0 as 256 blocks; in the longer forms below 0
		// means none.
		count = c[4] == 0 ? 256 : c[4];
		rw = true;
		write = op == WRITE_6;
		break;
	case READ_10:
	case WRITE_10:
		lba = scsi_4btoul(c + 2);
		count = scsi_2btoul(c + 7);
		rw = true;
		write = op == WRITE_10;
		break;
	case READ_12:
	case WRITE_12:
		lba = scsi_4btoul(c + 2);
		count = scsi_4btoul(c + 6);
		rw = true;
		write = op == WRITE_12;
		break;
	case READ_16:
	case WRITE_16:
		lba = scsi_8btou64(c + 2);
		count = scsi_4btoul(c + 10);
		rw = true;
		write = op == WRITE_16;
		break;
	default:
		sense(ccb, SSD_KEY_ILLEGAL_REQUEST, 0x20, 0);
		return;
	}
	if (rw) {
		// The memory holds the first blocks of a disk that may claim more.
		uint64_t held = t->blocks < 8192 ? t->blocks : 8192;
		// Both tests guard the copies below. On a 4096-block disk, 8 blocks at 4090 end at 4098
		// and are refused. The count in the command must also match the buffer: 128 blocks of 512
		// need exactly 65536 bytes.
		if (lba + count > held || (uint64_t)count * t->block_size != csio->dxfer_len) {
			sense(ccb, SSD_KEY_ILLEGAL_REQUEST, 0x21, 0);
			return;
		}
		uint8_t *at = t->mem + lba * t->block_size;
		if (write)
			memcpy(at, csio->data_ptr, csio->dxfer_len);
		else
			memcpy(csio->data_ptr, at, csio->dxfer_len);
		csio->resid = 0;
	}
}

// Each case breaks rather than returns, so that every ccb reaches the single xpt_done at the end.
void kt_sim_action(struct cam_sim *sim, union ccb *ccb)
{
	kt_sim *s = (kt_sim *)sim->softc;
	switch (ccb->ccb_h.func_code) {
	case FC_SCSI_IO:
		scsi_cmd(s, ccb);
		break;
	case FC_PATH_INQUIRY: {
		struct ccb_path_inquiry *cpi = &ccb->cpi;
		cpi->version_num = 1;
		cpi->hba_inquiry = s->hba_inquiry;
		cpi->hba_misc = s->hba_misc;
		cpi->max_target = KT_TARGETS - 1;
		cpi->max_lun = s->max_lun;
		// One past max_target, so the adapter's own id never falls on a target.
		cpi->initiator_id = KT_TARGETS;
		strlcpy(cpi->sim_vid, "KTEST", sizeof(cpi->sim_vid));
		strlcpy(cpi->dev_name, sim->sim_name, sizeof(cpi->dev_name));
		cpi->unit_number = sim->unit_number;
		cpi->bus_id = sim->bus_id;
		cpi->base_transfer_speed = 40000;
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	}
	case FC_GET_TRANSFER:
	case FC_SET_TRANSFER: {
		uint32_t tid = ccb->ccb_h.target_id;
		if (tid >= KT_TARGETS || !s->t[tid].present) {
			ccb->ccb_h.status = CAM_SEL_TIMEOUT;
			break;
		}
		kt_target *t = &s->t[tid];
		struct ccb_transfer_settings *cts = &ccb->cts;
		if (ccb->ccb_h.func_code == FC_SET_TRANSFER) {
			t->current.valid = cts->valid;
			t->current.flags = cts->flags;
			t->current.sync_period = cts->sync_period;
			t->current.sync_offset = cts->sync_offset;
			t->current.bus_width = cts->bus_width;
			t->settings_set++;
		} else {
			// The caller's flag picks the set to report. Setting changes only current, so the user
			// settings stay as the test wrote them.
			const ccb_transfer_settings &from = (cts->flags & CCB_TRANS_USER_SETTINGS) != 0 ? t->user : t->current;
			cts->valid = CCB_TRANS_SYNC_RATE_VALID | CCB_TRANS_SYNC_OFFSET_VALID | CCB_TRANS_BUS_WIDTH_VALID |
			    CCB_TRANS_DISC_VALID | CCB_TRANS_TQ_VALID;
			// Keeps the caller's choice of set and takes only the disconnect and tag bits from the
			// stored flags.
			cts->flags = (cts->flags & (CCB_TRANS_USER_SETTINGS | CCB_TRANS_CURRENT_SETTINGS)) |
			    (from.flags & (CCB_TRANS_DISC_ENB | CCB_TRANS_TAG_ENB));
			cts->sync_period = from.sync_period;
			cts->sync_offset = from.sync_offset;
			cts->bus_width = from.bus_width;
		}
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	}
	case FC_CALC_GEOMETRY:
		cam_calc_geometry(&ccb->ccg, 1);
		break;
	case FC_RESET_BUS:
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	default:
		ccb->ccb_h.status = CAM_REQ_INVALID;
		break;
	}
	xpt_done(ccb);
}

// Nothing is ever outstanding to poll for: kt_sim_action finishes each ccb before it returns.
void kt_sim_poll(struct cam_sim *) {}

void kt_scan_done(struct cam_periph *, union ccb *ccb)
{
	wakeup(&ccb->ccb_h.cbfcnp);
}

// Sleeps until the scan completes, so it needs a thread that may sleep; its callers hold Giant.
// The status comes back unmasked.
uint32_t kt_scan(kt_sim *s, uint32_t fc, uint32_t target, int32_t lun)
{
	union ccb *ccb = xpt_alloc_ccb();
	struct xpt_path *path;
	uint32_t st = xpt_create_path(&path, xpt_periph, s->sim->path_id, target, lun);
	if (st != CAM_REQ_CMP) {
		xpt_free_ccb(ccb);
		return st;
	}
	xpt_setup_ccb(&ccb->ccb_h, path, 1);
	ccb->ccb_h.func_code = fc;
	ccb->ccb_h.cbfcnp = kt_scan_done;
	xpt_action(ccb);
	cam_periph_ccbwait(ccb);
	// Read before the ccb is freed.
	st = ccb->ccb_h.status;
	xpt_free_path(path);
	xpt_free_ccb(ccb);
	return st;
}

} // namespace

// The zeroed memory means no target present, no hook and no injections until the test fills them
// in.
struct kt_sim *kt_sim_create(const char *name, uint32_t bus)
{
	kt_sim *s = (kt_sim *)malloc(sizeof(*s), M_TEMP, M_WAITOK | M_ZERO);
	mtx_lock(&Giant);
	struct cam_devq *devq = cam_simq_alloc(8);
	s->sim = cam_sim_alloc(kt_sim_action, kt_sim_poll, name, s, 0, 4, 4, devq);
	xpt_bus_register(s->sim, bus);
	mtx_unlock(&Giant);
	return s;
}

void kt_target_disk(kt_target *t, const char *vendor, const char *product, uint32_t block_size,
    uint64_t blocks, bool removable)
{
	t->present = true;
	t->type = T_DIRECT;
	t->removable = removable;
	t->ansi = 2;
	t->extra_len = 31;
	strlcpy(t->vendor, vendor, sizeof(t->vendor));
	strlcpy(t->product, product, sizeof(t->product));
	strlcpy(t->revision, "1.0", sizeof(t->revision));
	t->block_size = block_size;
	t->blocks = blocks;
	// This limit must equal the one in scsi_cmd, whose bounds check trusts it. A disk claiming
	// 0x100000100 blocks of 4096 bytes gets 8192 of them, 32 MiB.
	uint64_t held = blocks < 8192 ? blocks : 8192;
	t->mem = (uint8_t *)malloc(held * block_size, M_TEMP, M_WAITOK | M_ZERO);
}

uint32_t kt_sim_scan(struct kt_sim *s)
{
	mtx_lock(&Giant);
	uint32_t st = kt_scan(s, FC_SCAN_BUS, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
	mtx_unlock(&Giant);
	return st;
}

uint32_t kt_sim_scan_lun(struct kt_sim *s, uint32_t target, int32_t lun)
{
	mtx_lock(&Giant);
	uint32_t st = kt_scan(s, FC_SCAN_LUN, target, lun);
	mtx_unlock(&Giant);
	return st;
}

void kt_sim_destroy(struct kt_sim *s)
{
	mtx_lock(&Giant);
	xpt_bus_deregister(s->sim->path_id);
	mtx_unlock(&Giant);
}

int kt_count_op(const kt_target *t, uint8_t op)
{
	int n = 0;
	for (int i = 0; i < t->nlog; i++)
		n += t->log_op[i] == op;
	return n;
}
