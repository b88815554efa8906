// Mass storage: each interface of the class (or of a listed device) is a
// host adapter of the SCSI transport with one target. Command blocks go to
// the device over Bulk-Only or Control/Bulk/Interrupt, adapted to its
// command set; sense is fetched here after a failed command, and stalls and
// protocol errors end in the class's reset sequences. What the device sends
// back (status wrappers, residues, sense) is bounded before use.
#include "sys/cam/cam_periph.h"
#include "sys/cam/cam_sim.h"
#include "sys/cam/cam_xpt.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/dev/usb/umass.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// One listed device: the ids to match, with rid compared to bcdDevice, and the proto and quirks
// words that umass_match_proto copies into the softc in place of what the interface descriptor
// says.
struct umass_devdescr {
	int32_t vid, pid, rid;
	uint16_t proto, quirks;
};
// USB ids fill 0 to 0xffff, so the table fields are signed 32-bit and these negative markers can't
// collide with a real id.
constexpr int32_t WILDCARD = -1, EOT = -2;

// The search takes the first entry that fits, so an entry for one release must stand before the
// wildcard entry for the same product. Device 0x054c/0x0010 at release 0x0500 gets quirks 0x1000;
// at release 0x0450 it passes over both release entries and gets the wildcard's 0x0000. The EOT
// entry ends the search and must stay last.
const struct umass_devdescr umass_devdescrs[] = {
	{0x0a17, WILDCARD, WILDCARD, 0x0204, 0x0002}, {0x04cb, 0x0100, WILDCARD, 0x0204, 0x0002},
	{0x05e3, 0x0702, WILDCARD, 0x0101, 0x0008}, {0x05e3, 0x0701, WILDCARD, 0x0201, 0x0008},
	{0x05e3, 0x0700, WILDCARD, 0x0101, 0x0008}, {0x05e3, 0x0760, WILDCARD, 0x0101, 0x0200},
	{0x04a4, 0x001e, WILDCARD, 0x0204, 0x0400}, {0x03f0, 0x0207, WILDCARD, 0x0204, 0x0001},
	{0x149a, 0x2107, WILDCARD, 0x0101, 0x0200}, {0x05ab, 0x081a, WILDCARD, 0x0202, 0x0021},
	{0x04bb, 0x0204, WILDCARD, 0x0101, 0x0000}, {0x04bb, 0x0206, WILDCARD, 0x0101, 0x0000},
	{0x059b, 0x0001, WILDCARD, 0x0101, 0x0001}, {0x0789, 0x0033, WILDCARD, 0x0100, 0x0000},
	{0x0789, 0x00b3, WILDCARD, 0x0101, 0x0000}, {0x0411, 0x001c, WILDCARD, 0x0101, 0x0008},
	{0x07af, 0x0006, WILDCARD, 0x0102, 0x0001}, {0x22b8, 0x4810, WILDCARD, 0x0101, 0x0908},
	{0x08ec, 0x0010, WILDCARD, 0x0101, 0x0102}, {0x08ec, 0x0011, WILDCARD, 0x0201, 0x0000},
	{0x0aec, 0x3260, WILDCARD, 0x0101, 0x0008}, {0x07b4, 0x0102, WILDCARD, 0x0101, 0x0200},
	{0x07c4, 0xa400, WILDCARD, 0x0201, 0x0500}, {0x04da, 0x0d0a, WILDCARD, 0x0101, 0x0000},
	{0x04da, 0x0d0e, WILDCARD, 0x0101, 0x0000}, {0x093b, 0x0011, WILDCARD, 0x0101, 0x0001},
	{0x0d7d, 0x1300, WILDCARD, 0x0101, 0x0000}, {0x0d7d, 0x1400, WILDCARD, 0x0101, 0x0000},
	{0x0d7d, 0x1420, WILDCARD, 0x0101, 0x0000}, {0x0781, 0x7104, WILDCARD, 0x0101, 0x0000},
	{0x0781, 0x7112, WILDCARD, 0x0101, 0x0000}, {0x0781, 0x7113, WILDCARD, 0x0101, 0x0000},
	{0x0781, 0x5408, WILDCARD, 0x0101, 0x4000}, {0x0781, 0x5530, WILDCARD, 0x0101, 0x4000},
	{0x04ce, 0x0002, WILDCARD, 0x0201, 0x0400}, {0x04e6, 0x0001, WILDCARD, 0x0204, 0x0011},
	{0x066f, 0x8008, WILDCARD, 0x0101, 0x0010}, {0x07cc, 0x0330, WILDCARD, 0x0101, 0x0000},
	{0x054c, 0x0010, 0x0500, 0x0802, 0x1000}, {0x054c, 0x0010, 0x0600, 0x0802, 0x1000},
	{0x054c, 0x0010, WILDCARD, 0x0802, 0x0000}, {0x054c, 0x002e, WILDCARD, 0x0802, 0x0000},
	{0x054c, 0x0032, WILDCARD, 0x0802, 0x0000}, {0x0a16, 0x9988, WILDCARD, 0x0201, 0x0000},
	{0x090a, 0x1100, WILDCARD, 0x0402, 0x0000}, {0x126f, 0x1325, WILDCARD, 0x0101, 0x0000},
	{0x1058, 0x0400, WILDCARD, 0x0101, 0x0008}, {0x094f, 0x0101, WILDCARD, 0x0204, 0x0008},
	{0x1199, 0x0fff, WILDCARD, 0x0101, 0x0400}, {EOT, EOT, EOT, 0, 0},
};

// Vendor and product pairs refused even when their interface claims the mass storage class. They
// are looked up before umass_devdescrs, so a pair in both lists is refused.
const int32_t umass_discard_dev[][2] = {{0x1199, 0x68a3}, {0x1199, 0x6890}, {EOT, EOT}};

// The answer given for a device under QUIRK_NO_INQUIRY, which is never sent the command. Bytes
// past the listed ones are zero.
const uint8_t fake_inq_data[SHORT_INQUIRY_LENGTH] = {0x00, 0x80, 0x02, 0x02, 0x1f};

constexpr uint8_t SI_EVPD = 0x01;
constexpr uint8_t SSD_KEY = 0x0f;
// Probe results: negative values count as a match and the one nearest zero wins, so a match on
// vendor, product and release beats vendor and product, which beats the bare interface class.
constexpr int USB_MATCH_CLASS = -40, USB_MATCH_VP = -20, USB_MATCH_VPR = -10;
// Added to the timeout of the ccb, both in milliseconds. A command with 10000 runs its transfers
// with 15000, and each stage starts that time anew.
constexpr uint32_t UMASS_TIMEOUT_EXTRA = 5000;

// The ATAPI and UFI operations passed on as they are.
const uint8_t atapi_ops[] = {0x00, 0x01, 0x03, 0x1b, 0x1d, 0x1e, 0x25, 0x28, 0x2a, 0x2b, 0x35, 0x3c, 0x42,
	0x43, 0x44, 0x47, 0x48, 0x49, 0x4b, 0x51, 0x52, 0x54, 0x55, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0xa1, 0xa5, 0xa6,
	0xad, 0xbb, 0xe5};
// INQUIRY (0x12) is listed here and in rbc_ops but not in atapi_ops; for ATAPI umass_12_transform
// lets it through by its own test. REQUEST SENSE (0x03) and TEST UNIT READY (0x00) must stay in
// all three tables, because the callbacks below panic if the transform refuses them.
const uint8_t ufi_ops[] = {0x00, 0x01, 0x03, 0x04, 0x12, 0x1b, 0x1d, 0x1e, 0x23, 0x25, 0x28, 0x2a, 0x2b, 0x2e,
	0x2f, 0x55, 0x5a, 0xa8, 0xaa};
const uint8_t rbc_ops[] = {0x00, 0x03, 0x12, 0x1b, 0x1e, 0x25, 0x28, 0x2a, 0x2f, 0x35, 0x3b, 0x55, 0x5a};

bool op_in(const uint8_t *ops, size_t n, uint8_t op)
{
	for (size_t i = 0; i < n; i++)
		if (ops[i] == op)
			return true;
	return false;
}

devclass_t umass_devclass;

// The callbacks and state functions refer to each other in a ring: a state function ends a
// command, its callback may start the next one, and that one runs through the state function
// again.
void umass_cam_cb(struct umass_softc *sc, void *priv, int residue, int status);
void umass_cam_sense_cb(struct umass_softc *sc, void *priv, int residue, int status);
void umass_cam_quirk_cb(struct umass_softc *sc, void *priv, int residue, int status);
void umass_bbb_state(struct usbd_xfer *xfer, void *priv, uint32_t err);
void umass_cbi_state(struct usbd_xfer *xfer, void *priv, uint32_t err);

const char *umass_name(struct umass_softc *sc) { return device_get_nameunit(sc->sc_dev); }

// ---- USB transfers of a stage. ----

bool umass_setup_transfer(struct umass_softc *sc, struct usbd_pipe *pipe, void *buffer, uint32_t len,
    uint16_t flags, struct usbd_xfer *xfer)
{
	// The softc goes along as the private pointer and sc->state as the completion callback, so
	// each finished stage comes back to the state function of the protocol. sc->timeout and
	// transfer_state must be set before this call.
	usbd_setup_xfer(xfer, pipe, sc, buffer, len, flags, sc->timeout, sc->state);
	uint32_t err = usbd_transfer(xfer);
	// USBD_IN_PROGRESS is the normal answer to an accepted transfer. False means it wasn't
	// accepted, and the caller has to move the state machine on itself, or the command would hang
	// with no one to end it.
	return err == USBD_NORMAL_COMPLETION || err == USBD_IN_PROGRESS;
}

bool umass_setup_ctrl_transfer(struct umass_softc *sc, const struct usb_device_request *req, void *buffer,
    uint32_t len, uint16_t flags, struct usbd_xfer *xfer)
{
	usbd_setup_default_xfer(xfer, sc->sc_udev, sc, sc->timeout, req, buffer, len, flags, sc->state);
	uint32_t err = usbd_transfer(xfer);
	return err == USBD_NORMAL_COMPLETION || err == USBD_IN_PROGRESS;
}

// Clear Feature ENDPOINT_HALT on the default pipe, the pipe's toggle reset
// first.
bool umass_clear_endpoint_stall(struct umass_softc *sc, uint8_t endpt, struct usbd_pipe *pipe,
    struct usbd_xfer *xfer)
{
	if (pipe != nullptr)
		usbd_clear_endpoint_toggle(pipe);
	// Request fields are little-endian on the wire, so they are filled with le16enc after the
	// initialiser has zeroed them.
	struct usb_device_request req = {UT_WRITE | UT_STANDARD | UT_ENDPOINT, UR_CLEAR_FEATURE, 0, 0, 0};
	le16enc(&req.wValue, UF_ENDPOINT_HALT);
	le16enc(&req.wIndex, endpt);
	return umass_setup_ctrl_transfer(sc, &req, nullptr, 0, 0, xfer);
}

void umass_finish(struct umass_softc *sc, int residue, int status)
{
	// The record has to be idle before the callback runs: umass_cam_cb may start REQUEST SENSE
	// from inside it, and umass_begin then sets a new state. Going idle afterwards would wipe out
	// that state while its transfer is under way.
	sc->transfer_state = TS_IDLE;
	transfer_cb_f cb = sc->transfer_cb;
	if (cb != nullptr)
		cb(sc, sc->transfer_priv, residue, status);
}

// A command's transfer record, both wire protocols alike.
void umass_begin(struct umass_softc *sc, int dir, void *data, int datalen, transfer_cb_f cb, void *priv, int state)
{
	sc->transfer_dir = dir;
	sc->transfer_data = data;
	sc->transfer_datalen = datalen;
	// Stays 0 for a command without a data stage, so the residue worked out from it is the whole
	// requested length.
	sc->transfer_actlen = 0;
	sc->transfer_cb = cb;
	sc->transfer_priv = priv;
	sc->transfer_status = CMD_OK;
	sc->transfer_state = state;
}

// DIR_NONE skips the data stage: the state functions then go straight from the command to the
// status, or in CBI to the end of the command.
bool umass_has_data(const struct umass_softc *sc) { return sc->transfer_dir == DIR_IN || sc->transfer_dir == DIR_OUT; }

// The data stage on the bulk pipe of the command's direction; a short
// read is no fault.
bool umass_start_data(struct umass_softc *sc)
{
	// Only reads get USBD_SHORT_XFER_OK. Without it a device that returns fewer bytes than asked,
	// as INQUIRY often does, would complete with an error and cause a reset.
	const bool in = sc->transfer_dir == DIR_IN;
	return umass_setup_transfer(sc, in ? sc->bulkin_pipe : sc->bulkout_pipe, sc->transfer_data,
	    (uint32_t)sc->transfer_datalen, in ? USBD_SHORT_XFER_OK : 0, sc->xfer[XFER_DATA]);
}

// Clears the halt on the pipe that carried the data. The completion arrives in the state the
// caller set beforehand, TS_BBB_DATA_CLEAR or TS_CBI_DATA_CLEAR.
bool umass_clear_data_stall(struct umass_softc *sc)
{
	const bool in = sc->transfer_dir == DIR_IN;
	return umass_clear_endpoint_stall(sc, in ? sc->bulkin : sc->bulkout, in ? sc->bulkin_pipe : sc->bulkout_pipe,
	    sc->xfer[XFER_DCLEAR]);
}

// After either protocol's reset request: clear bulk-in, then bulk-out,
// then end the command with the status that caused the reset. A failed
// step is only told.
struct umass_recovery {
	const char *what[3];   // the reset, the bulk-in clear, the bulk-out clear
	// States to enter before each clear, so that its completion leads to the next step.
	int state_in, state_out;
	void (*state)(struct usbd_xfer *, void *, uint32_t);
};

const struct umass_recovery bbb_recovery = { { "BBB reset", "BBB bulk-in clear stall", "BBB bulk-out clear stall" },
	TS_BBB_RESET_IN, TS_BBB_RESET_OUT, umass_bbb_state };
const struct umass_recovery cbi_recovery = { { "CBI reset", "CBI bulk-in stall clear", "CBI bulk-out stall clear" },
	TS_CBI_RESET_IN, TS_CBI_RESET_OUT, umass_cbi_state };

// Runs when a recovery stage has completed: step 0 after the reset request, 1 after the bulk-in
// clear, 2 after the bulk-out clear. err belongs to the stage just finished, which is why
// what[step] names it, and each case starts the stage that follows.
void umass_recovery_step(struct umass_softc *sc, const struct umass_recovery *r, int step, uint32_t err)
{
	if (err != USBD_NORMAL_COMPLETION)
		printf("%s: %s failed, %s\n", umass_name(sc), r->what[step], usbd_errstr(err));
	switch (step) {
	case 0:
		// If the clear can't be started, the state function is called directly with an error. It
		// finds state_in, prints the failure and goes on with step 1, so the sequence still
		// reaches umass_finish; at worst the calls nest one deep for each remaining step.
		sc->transfer_state = r->state_in;
		if (!umass_clear_endpoint_stall(sc, sc->bulkin, sc->bulkin_pipe, sc->xfer[XFER_RESET2]))
			r->state(sc->xfer[XFER_RESET2], sc, USBD_IOERROR);
		return;
	case 1:
		sc->transfer_state = r->state_out;
		if (!umass_clear_endpoint_stall(sc, sc->bulkout, sc->bulkout_pipe, sc->xfer[XFER_RESET3]))
			r->state(sc->xfer[XFER_RESET3], sc, USBD_IOERROR);
		return;
	default:
		// The whole length is reported as residue, since nothing that moved before a reset can be
		// relied on. transfer_status is what the reset function was given, so WIRE_FAILED reaches
		// the callback only after the pipes have been through recovery.
		umass_finish(sc, sc->transfer_datalen, sc->transfer_status);
		return;
	}
}

// ---- Bulk-Only. ----

void umass_bbb_reset(struct umass_softc *sc, int status)
{
	// The state changes before the request goes out, because the completion is told apart by the
	// state alone.
	sc->transfer_state = TS_BBB_RESET;
	sc->transfer_status = status;
	struct usb_device_request req = {UT_WRITE | UT_CLASS | UT_INTERFACE, UR_BBB_RESET, 0, 0, 0};
	le16enc(&req.wIndex, sc->ifaceno);
	if (!umass_setup_ctrl_transfer(sc, &req, nullptr, 0, 0, sc->xfer[XFER_RESET1]))
		umass_bbb_state(sc->xfer[XFER_RESET1], sc, USBD_IOERROR);
}

// Sends the command wrapper on bulk-out; the data and status stages follow from umass_bbb_state.
// The wrapper and the command bytes are copied into sc->dma, which must not change until the
// transfer is done, so one command at a time can use it.
void umass_bbb_transfer(struct umass_softc *sc, int lun, const void *cmd, int cmdlen, void *data, int datalen,
    int dir, uint32_t timeout, transfer_cb_f cb, void *priv)
{
	sc->timeout = timeout + UMASS_TIMEOUT_EXTRA;
	if (cmdlen < 0 || cmdlen > CBWCDBLENGTH)
		cmdlen = CBWCDBLENGTH;   // the transforms never give more; the wrapper holds no more
	struct umass_bbb_cbw *cbw = &sc->dma->cbw.v;
	// A new tag for each command; the device echoes it in its status wrapper, and
	// umass_bbb_check_csw uses it to turn away a status left over from an earlier command.
	sc->tag++;
	le32enc(&cbw->dCBWSignature, CBWSIGNATURE);
	le32enc(&cbw->dCBWTag, sc->tag);
	le32enc(&cbw->dCBWDataTransferLength, (uint32_t)datalen);
	cbw->bCBWFlags = dir == DIR_IN ? CBWFLAGS_IN : 0;
	cbw->bCBWLUN = (uint8_t)lun;
	cbw->bCDBLength = (uint8_t)cmdlen;
	// The wrapper goes out at its full size whatever bCBLength says, so the tail is zeroed: after
	// a 10-byte command, a 6-byte one would otherwise carry four old bytes.
	memset(cbw->CBWCDB, 0, sizeof(cbw->CBWCDB));
	memcpy(cbw->CBWCDB, cmd, (size_t)cmdlen);
	// The record must be complete before the transfer starts, as the completion reads its state,
	// direction and lengths.
	umass_begin(sc, dir, data, datalen, cb, priv, TS_BBB_COMMAND);
	if (!umass_setup_transfer(sc, sc->bulkout_pipe, cbw, UMASS_BBB_CBW_SIZE, 0, sc->xfer[XFER_CMD]))
		umass_bbb_reset(sc, WIRE_FAILED);
}

// Starts the read of the status wrapper. Coming from TS_BBB_STATUS_CLEAR it is the second and last
// try, marked TS_BBB_STATUS_RETRY, and a failure there leads to a reset. From any other state it
// is the first try.
void umass_bbb_status(struct umass_softc *sc)
{
	int x;
	if (sc->transfer_state == TS_BBB_STATUS_CLEAR) {
		sc->transfer_state = TS_BBB_STATUS_RETRY;
		x = XFER_STATUS2;
	} else {
		sc->transfer_state = TS_BBB_STATUS;
		x = XFER_STATUS;
	}
	// The buffer still holds the previous command's wrapper, with a valid signature; clearing it
	// keeps old contents from being taken for a new answer.
	memset(&sc->dma->csw.v, 0, sizeof(sc->dma->csw.v));
	if (!umass_setup_transfer(sc, sc->bulkin_pipe, &sc->dma->csw.v, UMASS_BBB_CSW_SIZE, 0, sc->xfer[x]))
		umass_bbb_reset(sc, WIRE_FAILED);
}

// Judges the status wrapper and ends the command. The signature, tag and status value have to be
// in order before the status counts; if one is wrong, host and device no longer agree on where
// they are, and the reset sequence ends the command with WIRE_FAILED.
void umass_bbb_check_csw(struct umass_softc *sc)
{
	const char *name = umass_name(sc);
	struct umass_bbb_csw *csw = &sc->dma->csw.v;
	uint32_t sig = le32dec(&csw->dCSWSignature), tag = le32dec(&csw->dCSWTag);
	uint32_t wres = le32dec(&csw->dCSWDataResidue);
	uint8_t status = csw->bCSWStatus;
	// Devices with this quirk answer with one of two other signatures. Both are mapped to the
	// standard one, so the test below needs no exception.
	if ((sc->quirks & QUIRK_WRONG_CSW_SIGNATURE) && (sig == CBWSIGNATURE || sig == CSWSIGNATURE_USBU))
		sig = CSWSIGNATURE;
	int datalen = sc->transfer_datalen, actlen = sc->transfer_actlen;
	if (actlen < 0 || actlen > datalen) {
		// The controller never moves more than it was given.
		printf("%s: transferred %db instead of %db\n", name, actlen, datalen);
		umass_bbb_reset(sc, WIRE_FAILED);
		return;
	}
	// The device's residue never exceeds what was asked.
	int residue = wres > (uint32_t)datalen ? datalen : (int)wres;
	// A device may report no residue although fewer bytes arrived. With 512 asked, 100 moved and a
	// reported residue of 0, the caller gets 412. A reported residue of 4096 has already been cut
	// to 512, compared unsigned so that a huge value can't turn negative.
	if (residue == 0 && datalen - actlen != 0)
		residue = datalen - actlen;
	if (sig != CSWSIGNATURE) {
		printf("%s: Invalid CSW: sig 0x%08x should be 0x%08x\n", name, sig, CSWSIGNATURE);
		umass_bbb_reset(sc, WIRE_FAILED);
	} else if (tag != sc->tag) {
		printf("%s: Invalid CSW: tag %d should be %d\n", name, (int)tag, (int)sc->tag);
		umass_bbb_reset(sc, WIRE_FAILED);
	} else if (status > CSWSTATUS_PHASE) {
		printf("%s: Invalid CSW: status %d > %d\n", name, status, CSWSTATUS_PHASE);
		umass_bbb_reset(sc, WIRE_FAILED);
	} else if (status == CSWSTATUS_PHASE) {
		printf("%s: Phase Error, residue = %d\n", name, residue);
		umass_bbb_reset(sc, WIRE_FAILED);
	} else {
		// A failed command needs no reset, as the exchange itself was in order. CMD_FAILED makes
		// umass_cam_cb fetch the sense data.
		umass_finish(sc, residue, status == CSWSTATUS_FAILED ? CMD_FAILED : CMD_OK);
	}
}

// Completion callback of every Bulk-Only stage. It goes by transfer_state: command, data if there
// is any, status, with a stall clear after a stalled data stage or a failed first status read. It
// is also called directly with USBD_IOERROR when a recovery request can't be started.
void umass_bbb_state(struct usbd_xfer *xfer, void *priv, uint32_t err)
{
	auto *sc = static_cast<struct umass_softc *>(priv);
	// umass_detach sets this flag before it aborts the pipes. The aborted stages then end the
	// command here and start no new transfer on a device that is going away.
	if (sc->flags & UMASS_GONE) {
		umass_finish(sc, sc->transfer_datalen, CMD_FAILED);
		return;
	}
	const char *name = umass_name(sc);
	switch (sc->transfer_state) {
	case TS_BBB_COMMAND:
		if (err != USBD_NORMAL_COMPLETION) {
			umass_bbb_reset(sc, WIRE_FAILED);
			return;
		}
		// Set even without a data stage; umass_bbb_status then sees a state other than
		// TS_BBB_STATUS_CLEAR and takes its first try.
		sc->transfer_state = TS_BBB_DATA;
		if (umass_has_data(sc)) {
			if (!umass_start_data(sc))
				umass_bbb_reset(sc, WIRE_FAILED);
			return;
		}
		umass_bbb_status(sc);
		return;
	case TS_BBB_DATA: {
		uint32_t actlen = 0;
		usbd_get_xfer_status(xfer, nullptr, nullptr, &actlen, nullptr);
		// A count above the request is stored as one too many, so that umass_bbb_check_csw finds
		// it out of range: 600 bytes against 512 asked become 513, which fails the test there and
		// leads to a reset.
		sc->transfer_actlen = actlen > (uint32_t)sc->transfer_datalen ? sc->transfer_datalen + 1 : (int)actlen;
		// A stall here is how a device ends the data stage early, and it still owes its status
		// wrapper. So the halt is cleared and the status read; the bytes that did arrive are
		// already in transfer_actlen for the residue.
		if (err == USBD_STALLED) {
			sc->transfer_state = TS_BBB_DATA_CLEAR;
			if (!umass_clear_data_stall(sc))
				umass_bbb_reset(sc, WIRE_FAILED);
			return;
		}
		if (err != USBD_NORMAL_COMPLETION) {
			umass_bbb_reset(sc, WIRE_FAILED);
			return;
		}
		umass_bbb_status(sc);
		return;
	}
	case TS_BBB_DATA_CLEAR:
	case TS_BBB_STATUS_CLEAR:
		if (err != USBD_NORMAL_COMPLETION) {
			umass_bbb_reset(sc, WIRE_FAILED);
			return;
		}
		umass_bbb_status(sc);
		return;
	case TS_BBB_STATUS:
	case TS_BBB_STATUS_RETRY:
		if (err != USBD_NORMAL_COMPLETION) {
			// The first failed status read, whether from a stall or another error, gets one clear
			// of bulk-in and one more read. A second failure ends in the reset, so a device that
			// keeps stalling can't hold the command in a loop.
			if (sc->transfer_state == TS_BBB_STATUS) {
				sc->transfer_state = TS_BBB_STATUS_CLEAR;
				if (!umass_clear_endpoint_stall(sc, sc->bulkin, sc->bulkin_pipe, sc->xfer[XFER_SCLEAR]))
					umass_bbb_reset(sc, WIRE_FAILED);
			} else {
				umass_bbb_reset(sc, WIRE_FAILED);
			}
			return;
		}
		{
			// A short wrapper is no wrapper: its missing words stay zero.
			uint32_t got = 0;
			usbd_get_xfer_status(xfer, nullptr, nullptr, &got, nullptr);
			if (got < UMASS_BBB_CSW_SIZE)
				memset(reinterpret_cast<uint8_t *>(&sc->dma->csw.v) + got, 0, UMASS_BBB_CSW_SIZE - got);
		}
		umass_bbb_check_csw(sc);
		return;
	case TS_BBB_RESET:
	case TS_BBB_RESET_IN:
	case TS_BBB_RESET_OUT:
		// The subtraction gives step 0, 1 or 2, so TS_BBB_RESET, TS_BBB_RESET_IN and
		// TS_BBB_RESET_OUT must keep consecutive values in this order. The CBI states below need
		// the same.
		umass_recovery_step(sc, &bbb_recovery, sc->transfer_state - TS_BBB_RESET, err);
		return;
	default:
		panic("%s: Unknown state %d", name, sc->transfer_state);
	}
}

// ---- Control/Bulk/Interrupt. ----

bool umass_cbi_adsc(struct umass_softc *sc, void *buffer, int len, struct usbd_xfer *xfer)
{
	struct usb_device_request req = {UT_WRITE | UT_CLASS | UT_INTERFACE, UR_CBI_ADSC, 0, 0, 0};
	le16enc(&req.wIndex, sc->ifaceno);
	le16enc(&req.wLength, (uint16_t)len);
	return umass_setup_ctrl_transfer(sc, &req, buffer, (uint32_t)len, 0, xfer);
}

// CBI has no reset request of its own: the reset is a command block too, with 0x1d, 0x04 and then
// 0xff up to the full size. It overwrites the command in cbicmd, which is finished by then.
void umass_cbi_reset(struct umass_softc *sc, int status)
{
	sc->transfer_state = TS_CBI_RESET;
	sc->transfer_status = status;
	uint8_t *cmd = sc->dma->cbicmd.v;
	memset(cmd, 0xff, UMASS_CBI_CMD_SIZE);
	cmd[0] = 0x1d;
	cmd[1] = 0x04;
	if (!umass_cbi_adsc(sc, cmd, UMASS_CBI_CMD_SIZE, sc->xfer[XFER_RESET1]))
		umass_cbi_state(sc->xfer[XFER_RESET1], sc, USBD_IOERROR);
}

// The unnamed argument is the unit number. The CBI request has no field for it, but the signature
// has to match umass_bbb_transfer because both are called through sc->transfer.
void umass_cbi_transfer(struct umass_softc *sc, int, const void *cmd, int cmdlen, void *data, int datalen,
    int dir, uint32_t timeout, transfer_cb_f cb, void *priv)
{
	sc->timeout = timeout + UMASS_TIMEOUT_EXTRA;
	if (cmdlen < 0 || cmdlen > UMASS_CBI_CMD_SIZE)
		cmdlen = UMASS_CBI_CMD_SIZE;
	memcpy(sc->dma->cbicmd.v, cmd, (size_t)cmdlen);
	umass_begin(sc, dir, data, datalen, cb, priv, TS_CBI_COMMAND);
	if (!umass_cbi_adsc(sc, sc->dma->cbicmd.v, cmdlen, sc->xfer[XFER_CMD]))
		umass_cbi_reset(sc, WIRE_FAILED);
}

// Completion callback of every CBI stage. No status stage follows the data, so a command that went
// through ends as CMD_UNKNOWN, and umass_cam_cb asks for sense data to learn how it really ended.
// Sense key NO SENSE then turns it into success.
void umass_cbi_state(struct usbd_xfer *xfer, void *priv, uint32_t err)
{
	auto *sc = static_cast<struct umass_softc *>(priv);
	if (sc->flags & UMASS_GONE) {
		umass_finish(sc, sc->transfer_datalen, CMD_FAILED);
		return;
	}
	const char *name = umass_name(sc);
	switch (sc->transfer_state) {
	case TS_CBI_COMMAND:
		if (err == USBD_STALLED) {
			umass_finish(sc, sc->transfer_datalen, CMD_FAILED);   // the device rejected it
			return;
		}
		if (err != USBD_NORMAL_COMPLETION) {
			umass_cbi_reset(sc, WIRE_FAILED);
			return;
		}
		sc->transfer_state = TS_CBI_DATA;
		if (umass_has_data(sc)) {
			if (!umass_start_data(sc))
				umass_cbi_reset(sc, WIRE_FAILED);
			return;
		}
		// Without a data stage nothing can be left over, hence residue 0.
		umass_finish(sc, 0, CMD_UNKNOWN);
		return;
	case TS_CBI_DATA: {
		uint32_t actlen = 0;
		usbd_get_xfer_status(xfer, nullptr, nullptr, &actlen, nullptr);
		// The count is cut to the request, so the residue below can't go negative: 600 reported
		// against 512 asked gives residue 0.
		if (actlen > (uint32_t)sc->transfer_datalen)
			actlen = (uint32_t)sc->transfer_datalen;
		sc->transfer_actlen = (int)actlen;
		if (err == USBD_STALLED) {
			sc->transfer_state = TS_CBI_DATA_CLEAR;
			// If the clear can't be started, the call with an error lands in TS_CBI_DATA_CLEAR,
			// which prints the failure and resets.
			if (!umass_clear_data_stall(sc))
				umass_cbi_state(sc->xfer[XFER_DCLEAR], sc, USBD_IOERROR);
			return;
		}
		if (err != USBD_NORMAL_COMPLETION) {
			umass_cbi_reset(sc, WIRE_FAILED);
			return;
		}
		umass_finish(sc, sc->transfer_datalen - sc->transfer_actlen, CMD_UNKNOWN);
		return;
	}
	case TS_CBI_DATA_CLEAR:
		if (err != USBD_NORMAL_COMPLETION) {
			printf("%s: CBI bulk-%s stall clear failed, %s\n", name, sc->transfer_dir == DIR_IN ? "in" : "out",
			    usbd_errstr(err));
			umass_cbi_reset(sc, WIRE_FAILED);
			return;
		}
		// The stall itself is the device's report of failure, so once the pipe is usable again the
		// command ends as failed, with the whole length as residue, and its sense data is fetched.
		umass_finish(sc, sc->transfer_datalen, CMD_FAILED);
		return;
	case TS_CBI_RESET:
	case TS_CBI_RESET_IN:
	case TS_CBI_RESET_OUT:
		umass_recovery_step(sc, &cbi_recovery, sc->transfer_state - TS_CBI_RESET, err);
		return;
	default:
		panic("%s: Unknown state %d", name, sc->transfer_state);
	}
}

// ---- Command transforms: 1 send, -1 done without sending, 0 refused. ----

int umass_scsi_transform(struct umass_softc *sc, const uint8_t *cmd, int cmdlen, uint8_t **rcmd, int *rcmdlen)
{
	if (cmdlen <= 0 || cmdlen > UMASS_CMD_BUF)
		return 0;
	uint8_t *out = *rcmd;
	*rcmdlen = cmdlen;
	// A device that can't take TEST UNIT READY gets START STOP UNIT with the start bit in byte 4.
	// The length stays that of the original, as both are 6-byte commands.
	if (cmd[0] == TEST_UNIT_READY && (sc->quirks & QUIRK_NO_TEST_UNIT_READY)) {
		memset(out, 0, UMASS_CMD_BUF);
		out[0] = START_STOP_UNIT;
		out[4] = 1;
		return 1;
	}
	// Byte 4 is the allocation length. umass_cam_scsi_io cuts the data stage to the same size, so
	// the device and the host expect the same number of bytes.
	if (cmd[0] == INQUIRY && (sc->quirks & QUIRK_SHORT_INQUIRY)) {
		memcpy(out, cmd, (size_t)cmdlen);
		if (cmdlen > 4)
			out[4] = SHORT_INQUIRY_LENGTH;
		return 1;
	}
	// Reported to the caller as completed without error; the device never sees these two.
	if (cmd[0] == PREVENT_ALLOW || cmd[0] == SYNCHRONIZE_CACHE)
		return -1;
	memcpy(out, cmd, (size_t)cmdlen);
	return 1;
}

// ATAPI and UFI: 12 bytes, zero-padded.
int umass_12_transform(struct umass_softc *sc, const uint8_t *cmd, int cmdlen, uint8_t **rcmd, int *rcmdlen,
    const uint8_t *ops, size_t nops, bool inquiry_short, const char *what)
{
	if (cmdlen <= 0 || cmdlen > UMASS_CMD_BUF)
		return 0;
	uint8_t *out = *rcmd;
	*rcmdlen = UMASS_ATAPI_CMD_LEN;
	// Clearing first supplies the padding: a 10-byte READ goes out as 12 bytes, the last two zero.
	memset(out, 0, UMASS_ATAPI_CMD_LEN);
	if (cmd[0] == TEST_UNIT_READY && (sc->quirks & QUIRK_NO_TEST_UNIT_READY)) {
		out[0] = START_STOP_UNIT;
		out[4] = 1;
		return 1;
	}
	// Operations outside the table are refused before anything goes out, and umass_cam_scsi_io
	// fails the ccb with CAM_REQ_INVALID. inquiry_short is set for ATAPI, whose table lacks
	// INQUIRY.
	if (!op_in(ops, nops, cmd[0]) && !(inquiry_short && cmd[0] == INQUIRY)) {
		printf("%s: Unsupported %s command 0x%02x\n", umass_name(sc), what, cmd[0]);
		return 0;
	}
	memcpy(out, cmd, (size_t)(cmdlen < UMASS_ATAPI_CMD_LEN ? cmdlen : UMASS_ATAPI_CMD_LEN));
	if (inquiry_short && cmd[0] == INQUIRY && (sc->quirks & QUIRK_SHORT_INQUIRY))
		out[4] = SHORT_INQUIRY_LENGTH;
	return 1;
}

int umass_atapi_transform(struct umass_softc *sc, const uint8_t *cmd, int cmdlen, uint8_t **rcmd, int *rcmdlen)
{
	return umass_12_transform(sc, cmd, cmdlen, rcmd, rcmdlen, atapi_ops, sizeof(atapi_ops), true, "ATAPI");
}

int umass_ufi_transform(struct umass_softc *sc, const uint8_t *cmd, int cmdlen, uint8_t **rcmd, int *rcmdlen)
{
	return umass_12_transform(sc, cmd, cmdlen, rcmd, rcmdlen, ufi_ops, sizeof(ufi_ops), false, "UFI");
}

// Like the others, refuses operations outside its table. The length is kept unless the quirk asks
// for padding: a 6-byte command then goes out as 12, the last six zero, while a command of 12 or
// more is left alone.
int umass_rbc_transform(struct umass_softc *sc, const uint8_t *cmd, int cmdlen, uint8_t **rcmd, int *rcmdlen)
{
	if (cmdlen <= 0 || cmdlen > UMASS_CMD_BUF)
		return 0;
	if (!op_in(rbc_ops, sizeof(rbc_ops), cmd[0])) {
		printf("%s: Unsupported RBC command 0x%02x\n", umass_name(sc), cmd[0]);
		return 0;
	}
	uint8_t *out = *rcmd;
	if ((sc->quirks & QUIRK_RBC_PAD_TO_12) && cmdlen < UMASS_ATAPI_CMD_LEN) {
		memset(out, 0, UMASS_ATAPI_CMD_LEN);
		memcpy(out, cmd, (size_t)cmdlen);
		*rcmdlen = UMASS_ATAPI_CMD_LEN;
	} else {
		memcpy(out, cmd, (size_t)cmdlen);
		*rcmdlen = cmdlen;
	}
	return 1;
}

// ---- The SIM. ----

void umass_cam_rescan_callback(struct cam_periph *, union ccb *ccb)
{
	xpt_free_path(ccb->ccb_h.path.get());
	xpt_free_ccb(ccb);
}

// Timer handler that asks CAM to scan the new bus for units. Nothing here may sleep, hence the
// nowait allocation; without memory the scan is simply dropped.
void umass_cam_rescan(void *arg)
{
	auto *sc = static_cast<struct umass_softc *>(arg);
	if (sc->flags & UMASS_GONE)
		return;
	union ccb *ccb = xpt_alloc_ccb_nowait();
	if (ccb == nullptr)
		return;
	struct xpt_path *path;
	if (xpt_create_path(&path, xpt_periph, sc->sim->path_id, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) !=
	    CAM_REQ_CMP) {
		xpt_free_ccb(ccb);
		return;
	}
	xpt_setup_ccb(&ccb->ccb_h, path, CAM_PRIORITY_ASYNC);
	ccb->ccb_h.func_code = FC_SCAN_BUS;
	ccb->ccb_h.cbfcnp = umass_cam_rescan_callback;
	ccb->crcn.flags = 0;
	// From here the ccb and path belong to the scan, and umass_cam_rescan_callback frees them.
	xpt_action(ccb);
}

// Builds the sense data a device would return for an INQUIRY page it doesn't support: fixed format
// (0x70), the key in byte 2, 10 more bytes after byte 7, which makes 18 in all, and code 0x24 in
// byte 12 for an invalid field in the command. CAM_AUTOSNS_VALID tells the caller not to fetch
// sense itself.
void umass_sense_illegal(union ccb *ccb)
{
	struct ccb_scsi_io *csio = &ccb->csio;
	memset(csio->sense_data, 0, sizeof(csio->sense_data));
	csio->sense_data[0] = 0x70;
	csio->sense_data[2] = SSD_KEY_ILLEGAL_REQUEST;
	csio->sense_data[7] = 10;
	csio->sense_data[12] = 0x24;
	csio->scsi_status = SCSI_STATUS_CHECK_COND;
	ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
}

// Turns a SCSI ccb into one transfer. Refused, skipped and emulated commands are completed here
// with xpt_done; one that is sent is completed later by umass_cam_cb or the callbacks it starts,
// so each ccb is completed on just one path.
void umass_cam_scsi_io(struct umass_softc *sc, union ccb *ccb)
{
	struct ccb_scsi_io *csio = &ccb->csio;
	// The softc has room for one command record, so a second command must wait until umass_finish
	// has made it idle.
	if (sc->transfer_state != TS_IDLE) {
		ccb->ccb_h.status = CAM_SCSI_BUSY;
		xpt_done(ccb);
		return;
	}
	uint32_t f = ccb->ccb_h.flags & CAM_DIR_MASK;
	int dir = f == CAM_DIR_IN ? DIR_IN : f == CAM_DIR_OUT ? DIR_OUT : DIR_NONE;
	ccb->ccb_h.status = CAM_SIM_QUEUED;
	// The command bytes lie either in the ccb or behind a pointer, as the flag says. A null
	// pointer is refused like an unknown command.
	const uint8_t *cmd = (ccb->ccb_h.flags & CAM_CDB_POINTER) ? csio->cdb_io.cdb_ptr.get() : csio->cdb_io.cdb_bytes;
	int cmdlen = csio->cdb_len;
	uint8_t *rcmd = sc->cam_scsi_command;
	int rcmdlen = 0;
	int t = cmd == nullptr ? 0 : sc->transform(sc, cmd, cmdlen, &rcmd, &rcmdlen);
	if (t == 0) {
		ccb->ccb_h.status = CAM_REQ_INVALID;
		xpt_done(ccb);
		return;
	}
	if (t < 0) {
		ccb->ccb_h.status = CAM_REQ_CMP;
		xpt_done(ccb);
		return;
	}
	int datalen = (int)csio->dxfer_len;
	if (rcmd[0] == INQUIRY) {
		// Product data pages are answered here for devices that can't handle them, before the
		// plain INQUIRY case: under QUIRK_NO_INQUIRY a page request must not get the made-up
		// standard data.
		if ((rcmd[1] & SI_EVPD) && (sc->quirks & (QUIRK_NO_INQUIRY | QUIRK_NO_INQUIRY_EVPD))) {
			umass_sense_illegal(ccb);
			xpt_done(ccb);
			return;
		}
		if (sc->quirks & QUIRK_NO_INQUIRY) {
			// The copy is limited by the caller's buffer as well as by the table; what the buffer
			// holds beyond it is reported as resid.
			uint32_t n = csio->dxfer_len < sizeof(fake_inq_data) ? csio->dxfer_len : sizeof(fake_inq_data);
			if (csio->data_ptr.get() != nullptr)
				memcpy(csio->data_ptr.get(), fake_inq_data, n);
			csio->resid = csio->dxfer_len - n;
			csio->scsi_status = SCSI_STATUS_OK;
			ccb->ccb_h.status = CAM_REQ_CMP;
			xpt_done(ccb);
			return;
		}
		if ((sc->quirks & QUIRK_SHORT_INQUIRY) && datalen > (int)SHORT_INQUIRY_LENGTH)
			datalen = SHORT_INQUIRY_LENGTH;
	}
	sc->transfer(sc, ccb->ccb_h.target_lun, rcmd, rcmdlen, csio->data_ptr.get(), datalen, dir,
	    ccb->ccb_h.timeout, umass_cam_cb, ccb);
}

// CAM's entry point. Cases that break are answered at once by the xpt_done at the end; cases that
// return have handed the ccb to other code that completes it, and completing it here as well would
// finish it twice.
void umass_cam_action(struct cam_sim *sim, union ccb *ccb)
{
	auto *sc = static_cast<struct umass_softc *>(sim->softc);
	if (sc == nullptr || (sc->flags & UMASS_GONE)) {
		ccb->ccb_h.status = CAM_TID_INVALID;
		xpt_done(ccb);
		return;
	}
	switch (ccb->ccb_h.func_code) {
	case FC_NOOP:
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case FC_SCSI_IO:
		umass_cam_scsi_io(sc, ccb);
		return;
	case FC_PATH_INQUIRY: {
		struct ccb_path_inquiry *cpi = &ccb->cpi;
		cpi->version_num = 1;
		cpi->hba_inquiry = 0;
		cpi->target_sprt = 0;
		// Asks CAM not to use 6-byte reads and writes. READ(6) (0x08) and WRITE(6) (0x0a) are in
		// none of the operation tables, so the transforms that use those tables would refuse them.
		cpi->hba_misc = PIM_NO_6_BYTE;
		cpi->hba_eng_cnt = 0;
		cpi->max_target = UMASS_SCSIID_DEVICE;
		// The highest unit number, not a count: 0 means one unit.
		cpi->max_lun = (uint32_t)sc->maxlun;
		cpi->initiator_id = UMASS_SCSIID_HOST;
		strlcpy(cpi->sim_vid, "Velmora", sizeof(cpi->sim_vid));
		strlcpy(cpi->hba_vid, "USB SCSI", sizeof(cpi->hba_vid));
		strlcpy(cpi->dev_name, sim->sim_name, sizeof(cpi->dev_name));
		cpi->unit_number = sim->unit_number;
		cpi->bus_id = (uint32_t)device_get_unit(sc->sc_dev);
		if (sc->quirks & QUIRK_FLOPPY_SPEED)
			cpi->base_transfer_speed = UMASS_FLOPPY_TRANSFER_SPEED;
		else if (usbd_get_speed(sc->sc_udev) == USB_SPEED_HIGH)
			cpi->base_transfer_speed = UMASS_HIGH_TRANSFER_SPEED;
		else
			cpi->base_transfer_speed = UMASS_FULL_TRANSFER_SPEED;
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	}
	case FC_GET_TRANSFER:
		ccb->cts.valid = 0;
		ccb->cts.flags = 0;
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case FC_CALC_GEOMETRY: {
		struct ccb_geometry *ccg = &ccb->ccg;
		// Floppies get a fixed geometry. 2 heads, 18 sectors and 80 cylinders make the 2880
		// sectors of a high-density disk; any other size is taken as 9 sectors a track, 1440 in
		// all.
		if (sc->proto & PROTO_UFI) {
			ccg->heads = 2;
			ccg->secs_per_track = ccg->volume_size == 2880 ? 18 : 9;
			ccg->cylinders = 80;
			ccb->ccb_h.status = CAM_REQ_CMP;
		} else {
			cam_calc_geometry(ccg, 1);
		}
		break;
	}
	case FC_RESET_DEVICE:
		ccb->ccb_h.status = CAM_REQ_INPROG;
		sc->transfer_cb = umass_cam_cb;
		sc->transfer_priv = ccb;
		sc->transfer_datalen = 0;
		sc->reset(sc, CMD_OK);
		return;
	default:
		ccb->ccb_h.status = CAM_FUNC_NOTAVAIL;
		break;
	}
	xpt_done(ccb);
}

// Ends the ccb of a finished command, or keeps it open and sends REQUEST SENSE when the command
// failed or its result is unknown. The sense command uses the same record and command buffer,
// which is possible because umass_finish has already made the record idle.
void umass_cam_cb(struct umass_softc *sc, void *priv, int residue, int status)
{
	auto *ccb = static_cast<union ccb *>(priv);
	struct ccb_scsi_io *csio = &ccb->csio;
	if (sc->flags & UMASS_GONE) {
		ccb->ccb_h.status = CAM_TID_INVALID;
		xpt_done(ccb);
		return;
	}
	// Set before any sense fetch: this is the residue of the command itself, and
	// umass_cam_sense_cb leaves it alone.
	csio->resid = (uint32_t)residue;
	switch (status) {
	case CMD_OK:
		ccb->ccb_h.status = CAM_REQ_CMP;
		xpt_done(ccb);
		return;
	case CMD_UNKNOWN:
	case CMD_FAILED:
		if (ccb->ccb_h.func_code == FC_SCSI_IO) {
			// A pass-through ccb may ask for more sense than the ccb holds.
			uint8_t slen = csio->sense_len < sizeof(csio->sense_data) ? csio->sense_len
										 : (uint8_t)sizeof(csio->sense_data);
			// Byte 4 of the prepared REQUEST SENSE is its allocation length. It has to agree with
			// the length of the data stage below, both cut to the space in the ccb.
			sc->cam_scsi_sense[4] = slen;
			uint8_t *rcmd = sc->cam_scsi_command;
			int rcmdlen = 0;
			if (sc->transform(sc, sc->cam_scsi_sense, UMASS_SENSE_CMD_LEN, &rcmd, &rcmdlen) != 1)
				panic("transform(REQUEST_SENSE) failed");
			sc->transfer(sc, ccb->ccb_h.target_lun, rcmd, rcmdlen, csio->sense_data, slen, DIR_IN,
			    ccb->ccb_h.timeout, umass_cam_sense_cb, ccb);
			return;
		}
		if (ccb->ccb_h.func_code == FC_RESET_DEVICE) {
			ccb->ccb_h.status = CAM_REQ_CMP_ERR;
			xpt_done(ccb);
			return;
		}
		panic("umass_cam_cb called for func_code %d", (int)ccb->ccb_h.func_code);
	// The reset sequence has already run, and the command's outcome can't be learned any more, so
	// no sense is asked for.
	case WIRE_FAILED:
		ccb->ccb_h.status = CAM_REQ_CMP_ERR;
		xpt_done(ccb);
		return;
	default:
		panic("%s: Unknown status %d in umass_cam_cb", umass_name(sc), status);
	}
}

// Decides the ccb's final status from the sense key. This is the usual way for a CBI command to
// succeed, since its own result is unknown. Other than WIRE_FAILED, the status of the sense
// command isn't looked at, because under CBI that is unknown as well.
void umass_cam_sense_cb(struct umass_softc *sc, void *priv, int residue, int status)
{
	auto *ccb = static_cast<union ccb *>(priv);
	struct ccb_scsi_io *csio = &ccb->csio;
	if ((sc->flags & UMASS_GONE) || status == WIRE_FAILED) {
		ccb->ccb_h.status = CAM_AUTOSENSE_FAIL;
		xpt_done(ccb);
		return;
	}
	csio->sense_resid = (uint8_t)(residue < 0 ? 0 : residue > csio->sense_len ? csio->sense_len : residue);
	// The quirk tests need the operation the caller asked for, so it is read from the ccb and not
	// from the transformed copy, which by now holds REQUEST SENSE.
	const uint8_t *cmd = (ccb->ccb_h.flags & CAM_CDB_POINTER) ? csio->cdb_io.cdb_ptr.get() : csio->cdb_io.cdb_bytes;
	uint8_t op = cmd != nullptr ? cmd[0] : 0;
	uint8_t key = csio->sense_data[2] & SSD_KEY;
	bool ua_quirk = (sc->quirks & QUIRK_UA_NOT_CLEARED) != 0;
	// A device with this quirk keeps raising unit attention; for INQUIRY that is no failure, so
	// the command counts as done.
	if (ua_quirk && op == INQUIRY && key == SSD_KEY_UNIT_ATTENTION) {
		ccb->ccb_h.status = CAM_REQ_CMP;
	} else if (key == SSD_KEY_NO_SENSE) {
		ccb->ccb_h.status = CAM_REQ_CMP;
	} else if (ua_quirk && op == READ_CAPACITY && key == SSD_KEY_UNIT_ATTENTION) {
		ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
		csio->scsi_status = SCSI_STATUS_CHECK_COND;
		// The transformed command goes into the second buffer, apart from the one used for the
		// command and its sense request.
		uint8_t *rcmd = sc->cam_scsi_command2;
		int rcmdlen = 0;
		if (sc->transform(sc, sc->cam_scsi_test_unit_ready, UMASS_TUR_CMD_LEN, &rcmd, &rcmdlen) != 1)
			panic("transform(TEST_UNIT_READY) failed");
		sc->transfer(sc, ccb->ccb_h.target_lun, rcmd, rcmdlen, nullptr, 0, DIR_NONE, ccb->ccb_h.timeout,
		    umass_cam_quirk_cb, ccb);
		return;
	} else {
		ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
		csio->scsi_status = SCSI_STATUS_CHECK_COND;
	}
	xpt_done(ccb);
}

// The outcome of the extra TEST UNIT READY is ignored; it was sent for its effect on the device.
// The ccb reports the failure of the READ CAPACITY before it.
void umass_cam_quirk_cb(struct umass_softc *sc, void *priv, int, int)
{
	auto *ccb = static_cast<union ccb *>(priv);
	if (sc->flags & UMASS_GONE) {
		ccb->ccb_h.status = CAM_TID_INVALID;
	} else {
		ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
		ccb->csio.scsi_status = SCSI_STATUS_CHECK_COND;
	}
	xpt_done(ccb);
}

void umass_cam_poll(struct cam_sim *)
{
	device_t dv = devclass_get_device(umass_devclass, 0);
	if (dv == nullptr)
		return;
	auto *sc = static_cast<struct umass_softc *>(device_get_softc(dv));
	if (sc != nullptr && sc->iface != nullptr)
		usbd_dopoll(sc->iface);
}

// ---- Probe, attach, detach. ----

int umass_match(device_t self)
{
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	if (uaa == nullptr || uaa->iface == nullptr)
		return ENXIO;
	struct umass_softc scratch;
	memset(&scratch, 0, sizeof(scratch));
	return umass_match_proto(&scratch, uaa->iface, uaa->device);
}

// If the second open fails, the first pipe stays in the softc and the umass_detach call in
// umass_attach closes it.
uint32_t umass_open_pipes(struct umass_softc *sc)
{
	uint32_t err = usbd_open_pipe(sc->iface, sc->bulkout, USBD_EXCLUSIVE_USE, &sc->bulkout_pipe);
	if (err == USBD_NORMAL_COMPLETION)
		err = usbd_open_pipe(sc->iface, sc->bulkin, USBD_EXCLUSIVE_USE, &sc->bulkin_pipe);
	return err;
}

// Brings an interface up in order: protocol and quirks, endpoints and pipes, transfers, function
// pointers, then the SIM. A failure on the way calls umass_detach, which frees what is set and
// skips null pointers, so each resource has to be stored in the softc as soon as it is obtained.
int umass_attach(device_t self)
{
	auto *sc = static_cast<struct umass_softc *>(device_get_softc(self));
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	sc->sc_dev = self;
	sc->sc_udev = uaa->device;
	char *devinfo = static_cast<char *>(malloc(USBD_DEVINFO_SIZE, M_TEMP, M_WAITOK));
	usbd_devinfo(uaa->device, 0, devinfo);
	device_set_desc_copy(self, devinfo);
	device_printf(self, "%s\n", devinfo);
	free(devinfo, M_TEMP);
	const char *name = device_get_nameunit(self);
	sc->iface = uaa->iface;
	sc->ifaceno = (uint8_t)uaa->ifaceno;
	// Must come before the first possible umass_detach call, which drains this timer.
	callout_init(&sc->rescan_timer, 0);
	// The wrappers and the CBI command block live in their own allocation because the controller
	// transfers to and from them.
	sc->dma = static_cast<struct umass_dma *>(malloc(sizeof(struct umass_dma), M_USBDEV, M_WAITOK | M_ZERO));
	(void)umass_match_proto(sc, sc->iface, sc->sc_udev);
	// CBI with interrupt is driven as plain CBI.
	if (sc->proto & PROTO_CBI_INTR)
		sc->proto = (uint16_t)((sc->proto & ~PROTO_CBI_INTR) | PROTO_CBI);
	// The alternate setting has to be chosen before the endpoints are read, as each setting has
	// its own set.
	if (sc->quirks & QUIRK_ALT_INTERFACE) {
		if (usbd_set_interface(sc->iface, 1) != USBD_NORMAL_COMPLETION) {
			umass_detach(self);
			return ENXIO;
		}
	}
	struct usb_interface_descriptor *id = usbd_get_interface_descriptor(sc->iface);
	for (int i = 0; id != nullptr && i < id->bNumEndpoints; i++) {
		struct usb_endpoint_descriptor *ed = usbd_interface2endpoint_descriptor(sc->iface, (uint8_t)i);
		if (ed == nullptr) {
			printf("%s: could not read endpoint descriptor\n", name);
			umass_detach(self);
			return ENXIO;
		}
		// Interrupt and other endpoints are passed over. If there are several bulk endpoints in
		// one direction, the last one listed is used.
		if ((ed->bmAttributes & UE_XFERTYPE) != UE_BULK)
			continue;
		if (ed->bEndpointAddress & UE_DIR_IN)
			sc->bulkin = ed->bEndpointAddress;
		else
			sc->bulkout = ed->bEndpointAddress;
	}
	// 0 stands for not found: endpoint 0 is the control pipe and can't be a bulk endpoint.
	if (sc->bulkin == 0 || sc->bulkout == 0 || umass_open_pipes(sc) != USBD_NORMAL_COMPLETION) {
		umass_detach(self);
		return ENXIO;
	}
	// One transfer for each stage, recovery included, is allocated up front, so a completion or a
	// reset never depends on getting memory.
	for (int i = 0; i < XFER_NR; i++) {
		sc->xfer[i] = usbd_alloc_xfer(sc->sc_udev);
		if (sc->xfer[i] == nullptr) {
			umass_detach(self);
			return ENXIO;
		}
	}
	if (sc->proto & PROTO_BULK_ONLY) {
		sc->reset = umass_bbb_reset;
		sc->transfer = umass_bbb_transfer;
		sc->state = umass_bbb_state;
	} else if (sc->proto & PROTO_CBI) {
		sc->reset = umass_cbi_reset;
		sc->transfer = umass_cbi_transfer;
		sc->state = umass_cbi_state;
	} else {
		umass_detach(self);
		return ENXIO;
	}
	// The first command-set bit found in this order decides. umass_match_proto sets one from the
	// subclass or the device table; without any, no command could be sent, hence the panic.
	if (sc->proto & PROTO_SCSI)
		sc->transform = umass_scsi_transform;
	else if (sc->proto & PROTO_UFI)
		sc->transform = umass_ufi_transform;
	else if (sc->proto & PROTO_ATAPI)
		sc->transform = umass_atapi_transform;
	else if (sc->proto & PROTO_RBC)
		sc->transform = umass_rbc_transform;
	else
		panic("%s:%d: Unknown proto 0x%02x", "sys/dev/usb/umass", __LINE__, sc->proto);
	if (sc->quirks & QUIRK_SHUTTLE_INIT) {
		struct usb_device_request req = {UT_READ | 0x40 | UT_DEVICE, 1, 0, 0, 0};
		le16enc(&req.wIndex, sc->ifaceno);
		le16enc(&req.wLength, 2);
		usb_dma_stackbuf<uint8_t[2]> st;
		(void)usbd_do_request(sc->sc_udev, &req, st.v);
	}
	sc->maxlun = 0;
	// CBI has no such request. If the device doesn't answer, maxlun stays 0 and only the first
	// unit is used.
	if ((sc->proto & PROTO_BULK_ONLY) && !(sc->quirks & QUIRK_NO_GET_MAX_LUN)) {
		struct usb_device_request req = {UT_READ | UT_CLASS | UT_INTERFACE, UR_BBB_GET_MAX_LUN, 0, 0, 0};
		le16enc(&req.wIndex, sc->ifaceno);
		le16enc(&req.wLength, 1);
		usb_dma_stackbuf<uint8_t> lun;
		lun.v = 0;
		uint32_t err = usbd_do_request(sc->sc_udev, &req, &lun.v);
		if (err == USBD_NORMAL_COMPLETION) {
			// The class allows at most 16 units; a larger answer is noise.
			sc->maxlun = lun.v <= UMASS_MAX_LUN ? lun.v : 0;
		} else {
			log(LOG_DEBUG, "%s: Get Max Lun not supported (%s)\n", name, usbd_errstr(err));
		}
	}
	// Templates that the callbacks pass through sc->transform. Apart from byte 4 of the sense
	// command, which umass_cam_cb sets each time, they don't change after this.
	memset(sc->cam_scsi_sense, 0, sizeof(sc->cam_scsi_sense));
	sc->cam_scsi_sense[0] = REQUEST_SENSE;
	memset(sc->cam_scsi_test_unit_ready, 0, sizeof(sc->cam_scsi_test_unit_ready));
	sc->cam_scsi_test_unit_ready[0] = TEST_UNIT_READY;
	// One queue slot, to match the single command record in the softc.
	struct cam_devq *devq = cam_simq_alloc(1);
	if (devq == nullptr) {
		umass_detach(self);
		return ENXIO;
	}
	sc->sim = cam_sim_alloc(umass_cam_action, umass_cam_poll, UMASS_SIM_NAME, sc,
	    (uint32_t)device_get_unit(self), 1, 0, devq);
	if (sc->sim == nullptr) {
		// No SIM owns the queue yet, so it is freed by hand. Later on, cam_sim_free with 1 as
		// second argument frees both.
		cam_simq_free(devq);
		umass_detach(self);
		return ENXIO;
	}
	if (xpt_bus_register(sc->sim, (uint32_t)device_get_unit(self)) != 0) {
		cam_sim_free(sc->sim, 1);
		// Cleared before umass_detach, which would otherwise deregister a bus that was never
		// registered and free the SIM again.
		sc->sim = nullptr;
		umass_detach(self);
		return ENXIO;
	}
	if (bootverbose)
		printf("%s:%d:%d:%d: Attached to scbus%d\n", name, (int)sc->sim->path_id, device_get_unit(self), -1,
		    (int)sc->sim->path_id);
	// The scan waits 200 ms, or 2000 ms for slow devices. At hz = 100 that is 200 * 100 / 1000 + 1
	// = 21 ticks; the extra tick keeps the wait from coming out short. During boot (cold) no timer
	// is set.
	if (!cold)
		callout_reset(&sc->rescan_timer, (sc->quirks & QUIRK_SLOW_RESCAN ? 2000 : 200) * hz / 1000 + 1,
		    umass_cam_rescan, sc);
	sc->transfer_state = TS_IDLE;
	return 0;
}

struct kobj_method_entry umass_methods[] = {
	KOBJMETHOD(device_probe, umass_match),
	KOBJMETHOD(device_attach, umass_attach),
	KOBJMETHOD(device_detach, umass_detach),
	KOBJMETHOD_END,
};

driver_t umass_driver = {"umass", umass_methods, sizeof(struct umass_softc), nullptr, 0, nullptr};

} // namespace

// Finds the protocol and quirks of a device and returns a probe priority, or ENXIO if it isn't
// handled. proto and quirks start from zero and are filled in as a side effect, which both
// umass_match and umass_attach depend on. The order is the special case, the refused devices, the
// table, then the interface class.
int umass_match_proto(struct umass_softc *sc, struct usbd_interface *iface, struct usbd_device *udev)
{
	struct usb_device_descriptor *dd = usbd_get_device_descriptor(udev);
	int vendor = le16dec(&dd->idVendor), product = le16dec(&dd->idProduct), release = le16dec(&dd->bcdDevice);
	sc->sc_udev = udev;
	sc->proto = 0;
	sc->quirks = 0;
	if (vendor == 0x057b && product == 0x0000) {
		// Release 0x127 gets plain CBI and no TEST UNIT READY; 0x128 gets CBI with interrupt and
		// still no TEST UNIT READY; 0x129 gets CBI with interrupt and does receive it.
		sc->proto = release < 0x128 ? (PROTO_UFI | PROTO_CBI) : (PROTO_UFI | PROTO_CBI_INTR);
		if (release <= 0x128)
			sc->quirks |= QUIRK_NO_TEST_UNIT_READY;
		sc->quirks |= QUIRK_UA_NOT_CLEARED | QUIRK_FLOPPY_SPEED;
		return USB_MATCH_VP;
	}
	for (int i = 0; umass_discard_dev[i][0] != EOT; i++)
		if (umass_discard_dev[i][0] == vendor && umass_discard_dev[i][1] == product)
			return ENXIO;
	for (int i = 0; umass_devdescrs[i].vid != EOT; i++) {
		const struct umass_devdescr &d = umass_devdescrs[i];
		// Such an entry would claim every USB device, since the table is searched before the
		// interface class is checked.
		if (d.vid == WILDCARD && d.pid == WILDCARD && d.rid == WILDCARD) {
			printf("umass: ignoring invalid wildcard quirk\n");
			continue;
		}
		if ((d.vid == WILDCARD || d.vid == vendor) && (d.pid == WILDCARD || d.pid == product)) {
			if (d.rid == WILDCARD) {
				sc->proto = d.proto;
				sc->quirks = d.quirks;
				return USB_MATCH_VP;
			}
			// If the release differs, the search goes on, so a later wildcard entry can still
			// match.
			if (d.rid == release) {
				sc->proto = d.proto;
				sc->quirks = d.quirks;
				return USB_MATCH_VPR;
			}
		}
	}
	// Reached by unlisted devices. A listed one is accepted whatever class its interface reports.
	struct usb_interface_descriptor *id = iface != nullptr ? usbd_get_interface_descriptor(iface) : nullptr;
	if (id == nullptr || id->bInterfaceClass != UICLASS_MASS)
		return ENXIO;
	// The subclass gives the command set and the protocol below gives the transport. Each adds its
	// own bit to proto, and umass_attach picks the transform from one and the transfer functions
	// from the other.
	switch (id->bInterfaceSubClass) {
	case 1: sc->proto |= PROTO_RBC; break;
	case 2:
	case 5: sc->proto |= PROTO_ATAPI; break;
	case 4: sc->proto |= PROTO_UFI; break;
	case 6: sc->proto |= PROTO_SCSI; break;
	default: return ENXIO;
	}
	switch (id->bInterfaceProtocol) {
	case 0: sc->proto |= PROTO_CBI_INTR; break;
	case 1: sc->proto |= PROTO_CBI; break;
	case 2:
	case 0x50: sc->proto |= PROTO_BULK_ONLY; break;
	default: return ENXIO;
	}
	return USB_MATCH_CLASS;
}

// Takes the device down and doubles as the error path of umass_attach, so it must cope with a
// softc that is only partly set up. Work is stopped first, then the SIM goes, and the transfers,
// pipes and buffers last, when nothing uses them any more.
int umass_detach(device_t self)
{
	auto *sc = static_cast<struct umass_softc *>(device_get_softc(self));
	// Set before the aborts: the callbacks they trigger see it and end their command instead of
	// starting a reset or another stage.
	sc->flags |= UMASS_GONE;
	if (sc->sc_udev != nullptr)
		usbd_abort_default_pipe(sc->sc_udev);
	if (sc->bulkout_pipe != nullptr)
		usbd_abort_pipe(sc->bulkout_pipe);
	if (sc->bulkin_pipe != nullptr)
		usbd_abort_pipe(sc->bulkin_pipe);
	// Waits for a running umass_cam_rescan, which uses sc->sim, before the SIM is freed.
	callout_drain(&sc->rescan_timer);
	if (sc->sim != nullptr && sc->transform != nullptr) {
		// If CAM won't let go of the bus, the SIM, transfers and pipes are kept, as CAM may still
		// call in. UMASS_GONE stays set, so umass_cam_action answers such calls with
		// CAM_TID_INVALID.
		if (xpt_bus_deregister(sc->sim->path_id) != CAM_REQ_CMP)
			return EBUSY;
		cam_sim_free(sc->sim, 1);
		sc->sim = nullptr;
	}
	for (int i = 0; i < XFER_NR; i++)
		if (sc->xfer[i] != nullptr) {
			usbd_free_xfer(sc->xfer[i]);
			sc->xfer[i] = nullptr;
		}
	if (sc->bulkout_pipe != nullptr) {
		usbd_close_pipe(sc->bulkout_pipe);
		sc->bulkout_pipe = nullptr;
	}
	if (sc->bulkin_pipe != nullptr) {
		usbd_close_pipe(sc->bulkin_pipe);
		sc->bulkin_pipe = nullptr;
	}
	free(sc->dma, M_USBDEV);
	sc->dma = nullptr;
	return 0;
}

DRIVER_MODULE(umass, uhub, umass_driver, umass_devclass, usbd_driver_load, nullptr);
