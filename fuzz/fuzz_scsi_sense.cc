// Sense and inquiry data as devices answer them: each input is one
// answer, decoded into a recovery action, its texts, and the quirk
// matching of the inquiry tables. The action must be one of the classes
// and its error a small errno; a crash or a sanitizer report is a finding.
//
// Input: [1 byte: sense length][1 byte: sense residual][1 byte: sense flags,
//        high four bits the text buffer size]
//        [32 bytes: sense data][rest: inquiry answer, then a static pattern]
#include "sys/cam/cam.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 3 + SSD_FULL_SIZE)
		return 0;
	union ccb ccb;
	memset(&ccb, 0, sizeof(ccb));
	ccb.csio.sense_len = data[0];
	ccb.csio.sense_resid = data[1];
	uint32_t sense_flags = data[2] & 0x0f;
	memcpy(ccb.csio.sense_data, data + 3, SSD_FULL_SIZE);
	data += 3 + SSD_FULL_SIZE;
	size -= 3 + SSD_FULL_SIZE;

	uint8_t inq[INQ_DATA_SIZE];
	scsi_inquiry_copy(data, (uint32_t)size, inq);
	const scsi_inquiry_data *id = (const scsi_inquiry_data *)inq;
	uint32_t action = scsi_error_action(&ccb.csio, id, sense_flags);
	if ((action & SS_MASK) > SS_REQSENSE || (action & SS_ERRMASK) > 0x1c)
		panic("fuzz_scsi_sense: action %#x", action);
	scsi_sense_fields f;
	scsi_extract_sense((const scsi_sense_data *)ccb.csio.sense_data, ccb.csio.sense_len, &f);
	const char *kd, *ad;
	scsi_sense_desc(f.sense_key, f.asc, f.ascq, id, &kd, &ad);
	if (kd == nullptr || ad == nullptr || strlen(kd) > 64 || strlen(ad) > 128)
		panic("fuzz_scsi_sense: texts");
	(void)scsi_op_desc(inq[0], id);
	// The printers, as an error report would run them, into buffers of
	// any size; each text stays inside its buffer and terminated.
	ccb.ccb_h.func_code = FC_SCSI_IO;
	ccb.ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
	ccb.csio.scsi_status = SCSI_STATUS_CHECK_COND;
	memcpy(ccb.csio.cdb_io.cdb_bytes, inq, sizeof(ccb.csio.cdb_io.cdb_bytes));
	char text[512];
	int text_len = 16 + (data[-SSD_FULL_SIZE - 1] >> 4) * 31;
	if (cam_error_string(&ccb, text, text_len, CAM_ESF_ALL, CAM_EPF_ALL) == nullptr ||
	    strlen(text) >= (size_t)text_len)
		panic("fuzz_scsi_sense: error text");
	if (strlen(scsi_sense_string(&ccb.csio, text, text_len)) >= (size_t)text_len)
		panic("fuzz_scsi_sense: sense text");
	uint8_t vis[64];
	cam_strvis(vis, (const uint8_t *)id->product, sizeof(id->product), sizeof(vis));
	// A program's static pattern, unterminated as it may come.
	if (size >= INQ_DATA_SIZE + sizeof(scsi_static_inquiry_pattern)) {
		scsi_static_inquiry_pattern pat;
		memcpy(&pat, data + INQ_DATA_SIZE, sizeof(pat));
		(void)scsi_static_inquiry_match(inq, &pat);
	}
	return 0;
}
