/*
 * Keeps what a USB mass-storage interface needs to carry SCSI commands: the protocol word, the
 * open pipes and the command in progress, all in one softc. Function pointers for transfer, reset
 * and command transform let callers work without knowing which wire protocol is beneath them. A
 * wire transfer returns nothing; its outcome reaches the caller through the callback passed in, as
 * a residue and a status.
 */
#ifndef _DEV_USB_UMASS_H_
#define _DEV_USB_UMASS_H_

// The mass-storage driver's state, for the driver and its tests: one per
// attached interface, a SIM of the SCSI transport with one target.
#include "sys/callout.h"
#include "sys/dev/usb/usbdi.h"

struct cam_sim;

// Protocol word: the wire part and the command-set part.
inline constexpr uint16_t PROTO_BULK_ONLY = 0x0001, PROTO_CBI = 0x0002, PROTO_CBI_INTR = 0x0004;
// The wire bits sit in the low byte and the command sets in the high one, so one of each can be
// or-ed together: SCSI over bulk-only is 0x0100 | 0x0001 = 0x0101.
inline constexpr uint16_t PROTO_SCSI = 0x0100, PROTO_ATAPI = 0x0200, PROTO_UFI = 0x0400, PROTO_RBC = 0x0800;

inline constexpr uint16_t QUIRK_NO_TEST_UNIT_READY = 0x0001, QUIRK_UA_NOT_CLEARED = 0x0002,
			  QUIRK_SHORT_INQUIRY = 0x0008, QUIRK_SHUTTLE_INIT = 0x0010, QUIRK_ALT_INTERFACE = 0x0020,
			  QUIRK_FLOPPY_SPEED = 0x0040, QUIRK_NO_GET_MAX_LUN = 0x0100,
			  QUIRK_WRONG_CSW_SIGNATURE = 0x0200, QUIRK_NO_INQUIRY = 0x0400,
			  QUIRK_NO_INQUIRY_EVPD = 0x0800, QUIRK_RBC_PAD_TO_12 = 0x1000, QUIRK_SLOW_RESCAN = 0x4000;

inline constexpr uint8_t UMASS_GONE = 0x1;

enum : int { DIR_NONE = 0, DIR_IN = 1, DIR_OUT = 2 };

// The bulk-only states count up from 2, so TS_BBB_RESET_OUT is 10 and the CBI states follow at 11.
// One more bulk-only state would take the value of TS_CBI_COMMAND unless the CBI ones move up.
enum : int {
	TS_IDLE = 1,
	TS_BBB_COMMAND = 2, TS_BBB_DATA, TS_BBB_DATA_CLEAR, TS_BBB_STATUS, TS_BBB_STATUS_CLEAR, TS_BBB_STATUS_RETRY,
	TS_BBB_RESET, TS_BBB_RESET_IN, TS_BBB_RESET_OUT,
	TS_CBI_COMMAND = 11, TS_CBI_DATA = 12, TS_CBI_DATA_CLEAR = 14, TS_CBI_RESET = 16, TS_CBI_RESET_IN = 17,
	TS_CBI_RESET_OUT = 18,
};

enum : int { CMD_OK = 0, CMD_UNKNOWN = 1, CMD_FAILED = 2, WIRE_FAILED = 3 };

// One transfer handle a stage, shared by the two wire protocols.
enum : int { XFER_CMD, XFER_DATA, XFER_DCLEAR, XFER_STATUS, XFER_STATUS2, XFER_SCLEAR, XFER_RESET1, XFER_RESET2,
	// XFER_NR sizes the softc's xfer array, so it has to stay last.
	XFER_RESET3, XFER_NR };

// Sizes on the wire, without padding: a CBW is 15 bytes of header and a 16-byte command block, a
// CSW three 4-byte words and a status byte.
inline constexpr int UMASS_BBB_CBW_SIZE = 31, UMASS_BBB_CSW_SIZE = 13, UMASS_CBI_CMD_SIZE = 12;
inline constexpr int UMASS_CMD_BUF = 16, UMASS_ATAPI_CMD_LEN = 12, UMASS_SENSE_CMD_LEN = 6, UMASS_TUR_CMD_LEN = 6;
// The highest unit number, not a count: the CBW's LUN field has four bits, 0 to 15.
inline constexpr int UMASS_MAX_LUN = 15;
inline constexpr uint32_t UMASS_SCSIID_DEVICE = 1, UMASS_SCSIID_HOST = 1;
inline constexpr uint32_t UMASS_FLOPPY_TRANSFER_SPEED = 20, UMASS_HIGH_TRANSFER_SPEED = 40000,
			  UMASS_FULL_TRANSFER_SPEED = 1000;
inline constexpr const char *UMASS_SIM_NAME = "umass-sim";

struct umass_softc;
using transfer_cb_f = void (*)(struct umass_softc *sc, void *priv, int residue, int status);
using wire_reset_f = void (*)(struct umass_softc *sc, int status);
using wire_transfer_f = void (*)(struct umass_softc *sc, int lun, const void *cmd, int cmdlen, void *data,
    int datalen, int dir, uint32_t timeout, transfer_cb_f cb, void *priv);
using command_transform_f = int (*)(struct umass_softc *sc, const uint8_t *cmd, int cmdlen, uint8_t **rcmd,
    int *rcmdlen);

// What the device reads or writes by DMA, each in cache lines of its own.
struct umass_dma {
	usb_dma_stackbuf<struct umass_bbb_cbw> cbw;
	usb_dma_stackbuf<struct umass_bbb_csw> csw;
	usb_dma_stackbuf<uint8_t[UMASS_CBI_CMD_SIZE]> cbicmd;
	usb_dma_stackbuf<uint8_t[2]> cbistatus;
};

struct umass_softc {
	device_t sc_dev;
	struct usbd_device *sc_udev;
	struct cam_sim *sim;
	uint8_t flags;
	uint16_t proto;
	uint16_t quirks;
	struct usbd_interface *iface;
	uint8_t ifaceno;
	uint8_t bulkin, bulkout, intrin;
	struct usbd_pipe *bulkin_pipe, *bulkout_pipe, *intrin_pipe;
	wire_reset_f reset;
	wire_transfer_f transfer;
	usbd_callback state;
	command_transform_f transform;
	struct umass_dma *dma;
	uint32_t tag;
	struct usbd_xfer *xfer[XFER_NR];
	// There is one set of these transfer fields for each softc, so it can describe a single
	// command at a time.
	int transfer_dir;
	void *transfer_data;
	int transfer_datalen;
	int transfer_actlen;
	transfer_cb_f transfer_cb;
	void *transfer_priv;
	int transfer_status;
	int transfer_state;
	uint32_t timeout;
	uint8_t cam_scsi_command[UMASS_CMD_BUF];
	uint8_t cam_scsi_command2[UMASS_CMD_BUF];
	uint8_t cam_scsi_sense[UMASS_SENSE_CMD_LEN];
	uint8_t cam_scsi_test_unit_ready[UMASS_TUR_CMD_LEN];
	struct callout rescan_timer;
	int maxlun;
};

// The protocol and quirks of an interface (into sc) and the match result.
int umass_match_proto(struct umass_softc *sc, struct usbd_interface *iface, struct usbd_device *udev);
int umass_detach(device_t self);

#endif
