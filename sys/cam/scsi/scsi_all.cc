#include "sys/cam/scsi/scsi_all.h"

#include "sys/cam/cam.h"
#include "sys/cam/cam_xpt.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"

const struct sense_key_table_entry sense_key_table[16] = {
	{0x0, 0x000000, "NO SENSE"},
	{0x1, 0x000800, "RECOVERED ERROR"},
	{0x2, 0x040310, "NOT READY"},
	{0x3, 0x010905, "MEDIUM ERROR"},
	{0x4, 0x010905, "HARDWARE FAILURE"},
	{0x5, 0x020816, "ILLEGAL REQUEST"},
	{0x6, 0x020806, "UNIT ATTENTION"},
	{0x7, 0x02080d, "DATA PROTECT"},
	{0x8, 0x02081c, "BLANK CHECK"},
	{0x9, 0x020805, "Vendor Specific"},
	{0xa, 0x020805, "COPY ABORTED"},
	{0xb, 0x010905, "ABORTED COMMAND"},
	{0xc, 0x000000, "EQUAL"},
	{0xd, 0x020805, "VOLUME OVERFLOW"},
	{0xe, 0x000000, "MISCOMPARE"},
	{0xf, 0x020805, "RESERVED"},
};

// Rows without a text print as the empty string.
const struct asc_table_entry asc_table[] = {
	{0x00, 0x00, 0x000000, "No additional sense information"},
	{0x00, 0x01, 0x010905, "Filemark detected"},
	{0x00, 0x02, 0x010905, nullptr},
	{0x00, 0x03, 0x010905, nullptr},
	{0x00, 0x04, 0x010905, nullptr},
	{0x00, 0x05, 0x010905, nullptr},
	{0x00, 0x06, 0x010905, nullptr},
	{0x00, 0x11, 0x020810, "Audio play operation in progress"},
	{0x00, 0x12, 0x000000, "Audio play operation paused"},
	{0x00, 0x13, 0x000000, "Audio play operation successfully completed"},
	{0x00, 0x14, 0x010905, nullptr},
	{0x00, 0x15, 0x000000, "No current audio status to return"},
	{0x00, 0x16, 0x020810, "Operation in progress"},
	{0x00, 0x17, 0x010905, nullptr},
	{0x01, 0x00, 0x010905, nullptr},
	{0x02, 0x00, 0x010905, "No seek complete"},
	{0x03, 0x00, 0x010905, "Peripheral device write fault"},
	{0x03, 0x01, 0x010905, nullptr},
	{0x03, 0x02, 0x010905, nullptr},
	{0x04, 0x00, 0x040305, "Logical unit not ready, cause not reportable"},
	{0x04, 0x01, 0x040310, "Logical unit is in process of becoming ready"},
	{0x04, 0x02, 0x030106, "Logical unit not ready, initializing cmd. required"},
	{0x04, 0x03, 0x020806, "Logical unit not ready, manual intervention required"},
	{0x04, 0x04, 0x020810, "Logical unit not ready, format in progress"},
	{0x04, 0x05, 0x020810, "Logical unit not ready, rebuild in progress"},
	{0x04, 0x06, 0x020810, "Logical unit not ready, recalculation in progress"},
	{0x04, 0x07, 0x020810, "Logical unit not ready, operation in progress"},
	{0x04, 0x08, 0x020810, "Logical unit not ready, long write in progress"},
	{0x05, 0x00, 0x010905, "Logical unit does not respond to selection"},
	{0x06, 0x00, 0x010905, nullptr},
	{0x07, 0x00, 0x010905, nullptr},
	{0x08, 0x00, 0x010905, "Logical unit communication failure"},
	{0x08, 0x01, 0x010905, nullptr},
	{0x08, 0x02, 0x010905, nullptr},
	{0x08, 0x03, 0x010905, "Logical unit communication crc error (ultra-dma/32)"},
	{0x09, 0x00, 0x010905, nullptr},
	{0x09, 0x01, 0x010905, nullptr},
	{0x09, 0x02, 0x010905, nullptr},
	{0x09, 0x03, 0x010905, nullptr},
	{0x09, 0x04, 0x010905, nullptr},
	{0x0a, 0x00, 0x02081c, "Error log overflow"},
	{0x0b, 0x00, 0x010905, nullptr},
	{0x0b, 0x01, 0x010905, nullptr},
	{0x0b, 0x02, 0x010905, nullptr},
	{0x0c, 0x00, 0x010905, "Write error"},
	{0x0c, 0x01, 0x000800, "Write error - recovered with auto reallocation"},
	{0x0c, 0x02, 0x010905, nullptr},
	{0x0c, 0x03, 0x010905, nullptr},
	{0x0c, 0x04, 0x010905, nullptr},
	{0x0c, 0x05, 0x010905, nullptr},
	{0x0c, 0x06, 0x010905, nullptr},
	{0x0c, 0x07, 0x010905, nullptr},
	{0x0c, 0x08, 0x010905, nullptr},
	{0x0c, 0x09, 0x010905, nullptr},
	{0x0c, 0x0a, 0x010905, nullptr},
	{0x10, 0x00, 0x010905, "Id CRC or ECC error"},
	{0x11, 0x00, 0x010905, "Unrecovered read error"},
	{0x11, 0x01, 0x010905, "Read retries exhausted"},
	{0x11, 0x02, 0x010905, nullptr},
	{0x11, 0x03, 0x010905, nullptr},
	{0x11, 0x04, 0x010905, nullptr},
	{0x11, 0x05, 0x010905, nullptr},
	{0x11, 0x06, 0x010905, nullptr},
	{0x11, 0x07, 0x010905, nullptr},
	{0x11, 0x08, 0x010905, nullptr},
	{0x11, 0x09, 0x010905, nullptr},
	{0x11, 0x0a, 0x010905, nullptr},
	{0x11, 0x0b, 0x010905, nullptr},
	{0x11, 0x0c, 0x010905, nullptr},
	{0x11, 0x0d, 0x010905, nullptr},
	{0x11, 0x0e, 0x010905, nullptr},
	{0x11, 0x0f, 0x010905, nullptr},
	{0x11, 0x10, 0x010905, nullptr},
	{0x11, 0x11, 0x010905, nullptr},
	{0x12, 0x00, 0x010905, nullptr},
	{0x13, 0x00, 0x010905, nullptr},
	{0x14, 0x00, 0x010905, "Recorded entity not found"},
	{0x14, 0x01, 0x010905, nullptr},
	{0x14, 0x02, 0x010905, nullptr},
	{0x14, 0x03, 0x010905, nullptr},
	{0x14, 0x04, 0x010905, nullptr},
	{0x14, 0x05, 0x010905, nullptr},
	{0x14, 0x06, 0x010905, nullptr},
	{0x15, 0x00, 0x010905, "Random positioning error"},
	{0x15, 0x01, 0x010905, nullptr},
	{0x15, 0x02, 0x010905, nullptr},
	{0x16, 0x00, 0x010905, nullptr},
	{0x16, 0x01, 0x010905, nullptr},
	{0x16, 0x02, 0x010905, nullptr},
	{0x16, 0x03, 0x000800, "Data sync error - data auto-reallocated"},
	{0x16, 0x04, 0x010905, nullptr},
	{0x17, 0x00, 0x000800, "Recovered data with no error correction applied"},
	{0x17, 0x01, 0x000800, "Recovered data with retries"},
	{0x17, 0x02, 0x000800, "Recovered data with positive head offset"},
	{0x17, 0x03, 0x000800, "Recovered data with negative head offset"},
	{0x17, 0x04, 0x000800, "Recovered data with retries and/or CIRC applied"},
	{0x17, 0x05, 0x000800, "Recovered data using previous sector id"},
	{0x17, 0x06, 0x000800, "Recovered data without ECC - data auto-reallocated"},
	{0x17, 0x07, 0x000800, "Recovered data without ECC - recommend reassignment"},
	{0x17, 0x08, 0x000800, "Recovered data without ECC - recommend rewrite"},
	{0x17, 0x09, 0x000800, "Recovered data without ECC - data rewritten"},
	{0x18, 0x00, 0x000800, "Recovered data with error correction applied"},
	{0x18, 0x01, 0x000800, "Recovered data with error corr. & retries applied"},
	{0x18, 0x02, 0x000800, "Recovered data - data auto-reallocated"},
	{0x18, 0x03, 0x000800, "Recovered data with CIRC"},
	{0x18, 0x04, 0x000800, "Recovered data with L-EC"},
	{0x18, 0x05, 0x000800, "Recovered data - recommend reassignment"},
	{0x18, 0x06, 0x000800, "Recovered data - recommend rewrite"},
	{0x18, 0x07, 0x000800, "Recovered data with ECC - data rewritten"},
	{0x19, 0x00, 0x010905, nullptr},
	{0x19, 0x01, 0x010905, nullptr},
	{0x19, 0x02, 0x010905, nullptr},
	{0x19, 0x03, 0x010905, nullptr},
	{0x1a, 0x00, 0x010905, "Parameter list length error"},
	{0x1b, 0x00, 0x010905, nullptr},
	{0x1c, 0x00, 0x010905, nullptr},
	{0x1c, 0x01, 0x010905, nullptr},
	{0x1c, 0x02, 0x010905, nullptr},
	{0x1d, 0x00, 0x020800, "Miscompare during verify operation"},
	{0x1e, 0x00, 0x000800, "Recovered id with ecc correction"},
	{0x1f, 0x00, 0x010905, nullptr},
	{0x20, 0x00, 0x020816, "Invalid command operation code"},
	{0x21, 0x00, 0x020816, "Logical block address out of range"},
	{0x21, 0x01, 0x020816, "Invalid element address"},
	{0x22, 0x00, 0x020816, "Illegal function"},
	{0x24, 0x00, 0x020816, "Invalid field in CDB"},
	{0x25, 0x00, 0x020806, "Logical unit not supported"},
	{0x26, 0x00, 0x020816, "Invalid field in parameter list"},
	{0x26, 0x01, 0x020816, "Parameter not supported"},
	{0x26, 0x02, 0x020816, "Parameter value invalid"},
	{0x26, 0x03, 0x020816, "Threshold parameters not supported"},
	{0x26, 0x04, 0x020816, "Invalid release of active persistent reservation"},
	{0x27, 0x00, 0x02080d, "Write protected"},
	{0x27, 0x01, 0x02080d, "Hardware write protected"},
	{0x27, 0x02, 0x02080d, "Logical unit software write protected"},
	{0x27, 0x03, 0x02080d, "Associated write protect"},
	{0x27, 0x04, 0x02080d, "Persistent write protect"},
	{0x27, 0x05, 0x02080d, "Permanent write protect"},
	{0x28, 0x00, 0x020806, "Not ready to ready change, medium may have changed"},
	{0x28, 0x01, 0x020806, "Import or export element accessed"},
	{0x29, 0x00, 0x020806, "Power on, reset, or bus device reset occurred"},
	{0x29, 0x01, 0x010905, "Power on occurred"},
	{0x29, 0x02, 0x010905, "SCSI bus reset occurred"},
	{0x29, 0x03, 0x010905, "Bus device reset function occurred"},
	{0x29, 0x04, 0x010905, nullptr},
	{0x29, 0x05, 0x010905, nullptr},
	{0x29, 0x06, 0x010905, nullptr},
	{0x2a, 0x00, 0x010905, "Parameters changed"},
	{0x2a, 0x01, 0x010905, nullptr},
	{0x2a, 0x02, 0x010905, nullptr},
	{0x2a, 0x03, 0x010905, nullptr},
	{0x2b, 0x00, 0x010905, nullptr},
	{0x2c, 0x00, 0x010905, nullptr},
	{0x2c, 0x01, 0x010905, nullptr},
	{0x2c, 0x02, 0x010905, nullptr},
	{0x2c, 0x03, 0x010905, nullptr},
	{0x2c, 0x04, 0x010905, nullptr},
	{0x2d, 0x00, 0x010905, nullptr},
	{0x2f, 0x00, 0x010905, "Commands cleared by another initiator"},
	{0x30, 0x00, 0x010905, "Incompatible medium installed"},
	{0x30, 0x01, 0x010905, nullptr},
	{0x30, 0x02, 0x010905, nullptr},
	{0x30, 0x03, 0x010905, nullptr},
	{0x30, 0x04, 0x010905, nullptr},
	{0x30, 0x05, 0x010905, nullptr},
	{0x30, 0x06, 0x010905, nullptr},
	{0x30, 0x07, 0x010905, nullptr},
	{0x30, 0x08, 0x010905, nullptr},
	{0x30, 0x09, 0x010905, nullptr},
	{0x31, 0x00, 0x010905, "Medium format corrupted"},
	{0x31, 0x01, 0x010905, nullptr},
	{0x32, 0x00, 0x010905, nullptr},
	{0x32, 0x01, 0x010905, nullptr},
	{0x33, 0x00, 0x010905, nullptr},
	{0x34, 0x00, 0x010905, nullptr},
	{0x35, 0x00, 0x010905, nullptr},
	{0x35, 0x01, 0x010905, nullptr},
	{0x35, 0x02, 0x010905, nullptr},
	{0x35, 0x03, 0x010905, nullptr},
	{0x35, 0x04, 0x010905, nullptr},
	{0x36, 0x00, 0x010905, nullptr},
	{0x37, 0x00, 0x010905, nullptr},
	{0x39, 0x00, 0x010905, nullptr},
	{0x3a, 0x00, 0x020806, "Medium not present"},
	{0x3a, 0x01, 0x020806, "Medium not present - tray closed"},
	{0x3a, 0x02, 0x020806, "Medium not present - tray open"},
	{0x3b, 0x00, 0x010905, nullptr},
	{0x3b, 0x01, 0x010905, nullptr},
	{0x3b, 0x02, 0x010905, nullptr},
	{0x3b, 0x03, 0x010905, nullptr},
	{0x3b, 0x04, 0x010905, nullptr},
	{0x3b, 0x05, 0x010905, nullptr},
	{0x3b, 0x06, 0x010905, nullptr},
	{0x3b, 0x07, 0x010905, nullptr},
	{0x3b, 0x08, 0x010905, nullptr},
	{0x3b, 0x09, 0x010905, nullptr},
	{0x3b, 0x0a, 0x010905, nullptr},
	{0x3b, 0x0b, 0x010905, nullptr},
	{0x3b, 0x0c, 0x010905, nullptr},
	{0x3b, 0x0d, 0x02081c, "Medium destination element full"},
	{0x3b, 0x0e, 0x010905, nullptr},
	{0x3b, 0x0f, 0x010905, nullptr},
	{0x3b, 0x11, 0x010905, nullptr},
	{0x3b, 0x12, 0x010905, nullptr},
	{0x3b, 0x13, 0x010905, nullptr},
	{0x3b, 0x14, 0x010905, nullptr},
	{0x3b, 0x15, 0x010905, nullptr},
	{0x3d, 0x00, 0x010905, "Invalid bits in identify message"},
	{0x3e, 0x00, 0x010905, "Logical unit has not self-configured yet"},
	{0x3e, 0x01, 0x010905, nullptr},
	{0x3e, 0x02, 0x010905, nullptr},
	{0x3f, 0x00, 0x010905, "Target operating conditions have changed"},
	{0x3f, 0x01, 0x010905, nullptr},
	{0x3f, 0x02, 0x010905, nullptr},
	{0x3f, 0x03, 0x010905, nullptr},
	{0x3f, 0x04, 0x010905, nullptr},
	{0x3f, 0x05, 0x010905, nullptr},
	{0x3f, 0x06, 0x010905, nullptr},
	{0x3f, 0x07, 0x010905, nullptr},
	{0x3f, 0x08, 0x010905, nullptr},
	{0x3f, 0x09, 0x010905, nullptr},
	{0x3f, 0x0a, 0x010905, nullptr},
	{0x3f, 0x0b, 0x010905, nullptr},
	{0x3f, 0x0c, 0x010905, nullptr},
	{0x3f, 0x0d, 0x010905, nullptr},
	{0x40, 0x00, 0x010905, nullptr},
	{0x40, 0x80, 0x010905, "Diagnostic failure: ASCQ = Component ID"},
	{0x40, 0xff, 0x010d05, nullptr},
	{0x41, 0x00, 0x010905, nullptr},
	{0x42, 0x00, 0x010905, nullptr},
	{0x43, 0x00, 0x010905, nullptr},
	{0x44, 0x00, 0x010905, "Internal target failure"},
	{0x45, 0x00, 0x010905, nullptr},
	{0x46, 0x00, 0x010905, nullptr},
	{0x47, 0x00, 0x010905, "SCSI parity error"},
	{0x48, 0x00, 0x010905, "Initiator detected error message received"},
	{0x49, 0x00, 0x010905, "Invalid message error"},
	{0x4a, 0x00, 0x010905, nullptr},
	{0x4b, 0x00, 0x010905, nullptr},
	{0x4c, 0x00, 0x010905, nullptr},
	{0x4d, 0x00, 0x010905, "Tagged overlapped commands: ASCQ = Queue tag ID"},
	{0x4d, 0xff, 0x010d05, nullptr},
	{0x4e, 0x00, 0x010905, "Overlapped commands attempted"},
	{0x50, 0x00, 0x010905, nullptr},
	{0x50, 0x01, 0x010905, nullptr},
	{0x50, 0x02, 0x010905, nullptr},
	{0x51, 0x00, 0x010905, nullptr},
	{0x52, 0x00, 0x010905, nullptr},
	{0x53, 0x00, 0x010905, nullptr},
	{0x53, 0x01, 0x010905, nullptr},
	{0x53, 0x02, 0x010905, nullptr},
	{0x54, 0x00, 0x010905, nullptr},
	{0x55, 0x00, 0x010905, nullptr},
	{0x55, 0x01, 0x02081c, "System buffer full"},
	{0x57, 0x00, 0x010905, nullptr},
	{0x58, 0x00, 0x010905, nullptr},
	{0x59, 0x00, 0x010905, nullptr},
	{0x5a, 0x00, 0x010905, nullptr},
	{0x5a, 0x01, 0x010905, nullptr},
	{0x5a, 0x02, 0x010905, nullptr},
	{0x5a, 0x03, 0x010905, nullptr},
	{0x5b, 0x00, 0x010905, nullptr},
	{0x5b, 0x01, 0x010905, nullptr},
	{0x5b, 0x02, 0x010905, nullptr},
	{0x5b, 0x03, 0x010905, nullptr},
	{0x5c, 0x00, 0x010905, nullptr},
	{0x5c, 0x01, 0x000800, "Spindles synchronized"},
	{0x5c, 0x02, 0x010905, nullptr},
	{0x5d, 0x00, 0x010905, "Failure prediction threshold exceeded"},
	{0x5d, 0xff, 0x010905, nullptr},
	{0x5e, 0x00, 0x010905, nullptr},
	{0x5e, 0x01, 0x010905, nullptr},
	{0x5e, 0x02, 0x010905, nullptr},
	{0x5e, 0x03, 0x010905, nullptr},
	{0x5e, 0x04, 0x010905, nullptr},
	{0x60, 0x00, 0x010905, nullptr},
	{0x61, 0x00, 0x010905, nullptr},
	{0x61, 0x01, 0x010905, nullptr},
	{0x61, 0x02, 0x010905, nullptr},
	{0x62, 0x00, 0x010905, nullptr},
	{0x63, 0x00, 0x010905, nullptr},
	{0x63, 0x01, 0x02081c, "Packet does not fit in available space"},
	{0x64, 0x00, 0x020806, "Illegal mode for this track"},
	{0x64, 0x01, 0x010905, nullptr},
	{0x65, 0x00, 0x010905, nullptr},
	{0x66, 0x00, 0x010905, nullptr},
	{0x66, 0x01, 0x010905, nullptr},
	{0x66, 0x02, 0x010905, nullptr},
	{0x66, 0x03, 0x010905, nullptr},
	{0x67, 0x00, 0x010905, nullptr},
	{0x67, 0x01, 0x010905, nullptr},
	{0x67, 0x02, 0x010905, nullptr},
	{0x67, 0x03, 0x010905, nullptr},
	{0x67, 0x04, 0x010905, nullptr},
	{0x67, 0x05, 0x010905, nullptr},
	{0x67, 0x06, 0x010905, nullptr},
	{0x67, 0x07, 0x010905, nullptr},
	{0x68, 0x00, 0x010905, nullptr},
	{0x69, 0x00, 0x010905, nullptr},
	{0x69, 0x01, 0x010905, nullptr},
	{0x69, 0x02, 0x010905, nullptr},
	{0x6a, 0x00, 0x010905, nullptr},
	{0x6b, 0x00, 0x010905, nullptr},
	{0x6b, 0x01, 0x010905, nullptr},
	{0x6b, 0x02, 0x010905, nullptr},
	{0x6c, 0x00, 0x010905, nullptr},
	{0x6d, 0x00, 0x010905, nullptr},
	{0x6e, 0x00, 0x010905, nullptr},
	{0x70, 0x00, 0x010905, "Decompression exception short: ASCQ = Algorithm ID"},
	{0x70, 0xff, 0x010d05, nullptr},
	{0x71, 0x00, 0x010905, "Decompression exception long: ASCQ = Algorithm ID"},
	{0x71, 0xff, 0x010d05, nullptr},
	{0x72, 0x00, 0x010905, nullptr},
	{0x72, 0x01, 0x010905, nullptr},
	{0x72, 0x02, 0x010905, nullptr},
	{0x72, 0x03, 0x010905, nullptr},
	{0x72, 0x04, 0x010905, nullptr},
	{0x73, 0x00, 0x010905, nullptr},
	{0x73, 0x01, 0x010905, nullptr},
	{0x73, 0x02, 0x02081c, "Power calibration area is full"},
	{0x73, 0x03, 0x010905, nullptr},
	{0x73, 0x04, 0x010905, nullptr},
	{0x73, 0x05, 0x010905, nullptr},
};
const int asc_table_size = sizeof(asc_table) / sizeof(asc_table[0]);
static_assert(sizeof(asc_table) / sizeof(asc_table[0]) == 323, "asc_table rows");

namespace {

struct scsi_sense_quirk_entry {
	struct scsi_inquiry_pattern inq_pat;
	int num_sense_keys;
	int num_ascs;
	const struct sense_key_table_entry *sense_key_info;
	const struct asc_table_entry *asc_info;
};

const struct asc_table_entry quantum_fireball_entries[] = {
	{0x04, 0x0b, 0x030106, "Logical unit not ready, initializing cmd. required"},
};
const struct asc_table_entry sony_mo_entries[] = {
	{0x04, 0x00, 0x030106, "Logical unit not ready, cause not reportable"},
};

const struct scsi_sense_quirk_entry sense_quirk_table[] = {
	{{T_DIRECT, SIP_MEDIA_FIXED, "QUANTUM", "FIREBALL S*", "*"}, 0, 1, nullptr, quantum_fireball_entries},
	{{T_DIRECT, SIP_MEDIA_REMOVABLE, "SONY", "SMO-*", "*"}, 0, 1, nullptr, sony_mo_entries},
};

int ascentrycomp(int asc, int ascq, const asc_table_entry *e, const asc_table_entry *prev)
{
	if ((e->action & SSQ_RANGE) != 0) {
		if (asc != e->asc)
			return asc - e->asc;
		// The row before it keeps its own code: the range starts above it.
		int lo = prev != nullptr && prev->asc == e->asc ? prev->ascq + 1 : 0;
		if (ascq >= lo && ascq <= e->ascq)
			return 0;
		return ascq < lo ? -1 : 1;
	}
	if (asc != e->asc)
		return asc - e->asc;
	return ascq - e->ascq;
}

const asc_table_entry *asc_search(int asc, int ascq, const asc_table_entry *table, int n)
{
	int lo = 0, hi = n - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		int c = ascentrycomp(asc, ascq, &table[mid], mid > 0 ? &table[mid - 1] : nullptr);
		if (c == 0)
			return &table[mid];
		if (c < 0)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return nullptr;
}

} // namespace

void scsi_extract_sense(const struct scsi_sense_data *sense, uint32_t sense_len, struct scsi_sense_fields *out)
{
	const uint8_t *b = (const uint8_t *)sense;
	if (sense_len > SSD_FULL_SIZE)
		sense_len = SSD_FULL_SIZE;
	out->error_code = sense_len > 0 ? (uint8_t)(b[0] & 0x7f) : 0;
	out->sense_key = sense_len > 2 ? (uint8_t)(b[2] & 0x0f) : 0;
	// The additional length counts only as far as the bytes that came.
	uint32_t extra = sense_len > 7 ? b[7] : 0;
	if (extra > sense_len - 8 && sense_len >= 8)
		extra = sense_len - 8;
	out->asc = extra >= 5 ? b[12] : 0;
	out->ascq = extra >= 6 ? b[13] : 0;
}

void fetchtableentries(int sense_key, int asc, int ascq, const struct scsi_inquiry_data *inq_data,
    const struct sense_key_table_entry **sense_entry, const struct asc_table_entry **asc_entry)
{
	const scsi_sense_quirk_entry *q = nullptr;
	if (inq_data != nullptr)
		q = (const scsi_sense_quirk_entry *)cam_quirkmatch(inq_data, sense_quirk_table,
		    sizeof(sense_quirk_table) / sizeof(sense_quirk_table[0]), sizeof(sense_quirk_table[0]),
		    scsi_inquiry_match);
	*asc_entry = nullptr;
	*sense_entry = nullptr;
	if (q != nullptr) {
		*asc_entry = asc_search(asc, ascq, q->asc_info, q->num_ascs);
		for (int i = 0; i < q->num_sense_keys; i++)
			if (q->sense_key_info[i].sense_key == sense_key)
				*sense_entry = &q->sense_key_info[i];
	}
	if (*asc_entry == nullptr)
		*asc_entry = asc_search(asc, ascq, asc_table, asc_table_size);
	if (*sense_entry == nullptr && sense_key >= 0 && sense_key < 16)
		*sense_entry = &sense_key_table[sense_key];
}

void scsi_sense_desc(int sense_key, int asc, int ascq, const struct scsi_inquiry_data *inq_data,
    const char **sense_key_desc, const char **asc_desc)
{
	const sense_key_table_entry *se;
	const asc_table_entry *ae;
	fetchtableentries(sense_key, asc, ascq, inq_data, &se, &ae);
	*sense_key_desc = se != nullptr ? se->desc : "Invalid Sense Key";
	if (ae != nullptr)
		*asc_desc = ae->desc != nullptr ? ae->desc : "";
	else if (asc >= 0x80)
		*asc_desc = "Vendor Specific ASC";
	else if (ascq >= 0x80)
		*asc_desc = "Vendor Specific ASCQ";
	else
		*asc_desc = "Reserved ASC/ASCQ pair";
}

// The sense bytes a ccb actually holds.
static uint32_t csio_sense_len(const struct ccb_scsiio *csio)
{
	uint32_t len = csio->sense_len;
	if (len > SSD_FULL_SIZE)
		len = SSD_FULL_SIZE;
	return csio->sense_resid <= len ? len - csio->sense_resid : 0;
}

uint32_t scsi_error_action(struct ccb_scsiio *csio, const struct scsi_inquiry_data *inq_data, uint32_t sense_flags)
{
	scsi_sense_fields f;
	scsi_extract_sense((const scsi_sense_data *)csio->sense_data, csio_sense_len(csio), &f);
	if (f.error_code == SSD_DEFERRED_ERROR)
		return SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE;
	const sense_key_table_entry *se;
	const asc_table_entry *ae;
	fetchtableentries(f.sense_key, f.asc, f.ascq, inq_data, &se, &ae);
	uint32_t action;
	if (ae != nullptr && (f.asc != 0 || f.ascq != 0))
		action = ae->action;
	else
		action = se->action;
	if (f.sense_key == 0x1) {
		action = SS_NOP | SSQ_PRINT_SENSE;
	} else if (f.sense_key == SSD_KEY_ILLEGAL_REQUEST) {
		if ((sense_flags & SF_QUIET_IR) != 0)
			action &= ~SSQ_PRINT_SENSE;
	} else if (f.sense_key == SSD_KEY_UNIT_ATTENTION) {
		if ((sense_flags & SF_RETRY_UA) != 0 && (action & SS_MASK) == SS_FAIL)
			action = (action & SS_ERRMASK) | SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE;
	}
	if ((sense_flags & SF_PRINT_ALWAYS) != 0)
		action |= SSQ_PRINT_SENSE;
	else if ((sense_flags & SF_NO_PRINT) != 0)
		action &= ~SSQ_PRINT_SENSE;
	return action;
}

int scsi_inquiry_match(const void *inqbuffer, const void *table_entry)
{
	const scsi_inquiry_pattern *e = (const scsi_inquiry_pattern *)table_entry;
	const scsi_inquiry_data *inq = (const scsi_inquiry_data *)inqbuffer;
	if ((e->type == SID_TYPE(inq) || e->type == T_ANY) &&
	    (SID_IS_REMOVABLE(inq) ? (e->media_type & SIP_MEDIA_REMOVABLE) : (e->media_type & SIP_MEDIA_FIXED)) &&
	    cam_strmatch((const uint8_t *)inq->vendor, (const uint8_t *)e->vendor, sizeof(inq->vendor)) == 0 &&
	    cam_strmatch((const uint8_t *)inq->product, (const uint8_t *)e->product, sizeof(inq->product)) == 0 &&
	    cam_strmatch((const uint8_t *)inq->revision, (const uint8_t *)e->revision, sizeof(inq->revision)) == 0)
		return 0;
	return -1;
}

int scsi_static_inquiry_match(const void *inqbuffer, const void *table_entry)
{
	const scsi_static_inquiry_pattern *e = (const scsi_static_inquiry_pattern *)table_entry;
	// The patterns come from programs: bound them to their fields.
	char v[9], p[17], r[5];
	memcpy(v, e->vendor, 8);
	v[8] = 0;
	memcpy(p, e->product, 16);
	p[16] = 0;
	memcpy(r, e->revision, 4);
	r[4] = 0;
	scsi_inquiry_pattern pat = {e->type, e->media_type, v, p, r};
	return scsi_inquiry_match(inqbuffer, &pat);
}

void scsi_inquiry_copy(const uint8_t *answer, uint32_t len, uint8_t out[INQ_DATA_SIZE])
{
	if (len > INQ_DATA_SIZE)
		len = INQ_DATA_SIZE;
	memset(out, 0, INQ_DATA_SIZE);
	memcpy(out, answer, len);
}

namespace {

struct op_table_entry {
	uint8_t opcode;
	uint16_t opmask;
	const char *desc;
};

// The commands this system sends; the rest read as vendor specific.
const op_table_entry scsi_op_codes[] = {
	{0x00, 0x0fff, "TEST UNIT READY"},
	{0x03, 0x0fff, "REQUEST SENSE"},
	{0x08, 0x00b3, "READ(06)"},
	{0x0a, 0x0093, "WRITE(06)"},
	{0x12, 0x0fff, "INQUIRY"},
	{0x1a, 0x0ff7, "MODE SENSE(06)"},
	{0x1b, 0x00b1, "STOP START UNIT"},
	{0x1e, 0x01b3, "PREVENT ALLOW MEDIUM REMOVAL"},
	{0x25, 0x0091, "READ CAPACITY"},
	{0x28, 0x00f1, "READ(10)"},
	{0x2a, 0x00b1, "WRITE(10)"},
	{0x35, 0x00b1, "SYNCHRONIZE CACHE"},
	{0x88, 0x00b3, "READ(16)"},
	{0x8a, 0x00b3, "WRITE(16)"},
	{0x9e, 0x0fff, "SERVICE ACTION IN(16)"},
	{0xa8, 0x00b1, "READ(12)"},
	{0xaa, 0x0091, "WRITE(12)"},
};

} // namespace

const char *scsi_op_desc(uint8_t opcode, const struct scsi_inquiry_data *inq_data)
{
	if ((opcode >= 0x60 && opcode <= 0x7f) || opcode > 0xbf)
		return "Vendor Specific Command";
	int type = inq_data != nullptr ? SID_TYPE(inq_data) : T_DIRECT;
	if (type == T_RBC)
		type = T_DIRECT;
	for (const auto &e : scsi_op_codes)
		if (e.opcode == opcode && type < 16 && (e.opmask & (1u << type)) != 0)
			return e.desc;
	return "Vendor Specific Command";
}

int scsi_calc_syncsrate(uint32_t period_factor)
{
	static const struct {
		uint32_t factor;
		uint32_t period; // in 100ths of ns
	} scsi_syncrates[] = {
		{0x08, 625}, {0x09, 1250}, {0x0a, 2500}, {0x0b, 3030}, {0x0c, 5000},
	};
	if (period_factor == 0)
		return 3300;
	for (const auto &r : scsi_syncrates)
		if (r.factor == period_factor)
			return (int)(100000000 / r.period);
	return (int)(10000000 / (period_factor * 4 * 10));
}

namespace {

void csio_fill(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, uint32_t flags, uint8_t tag_action,
    uint8_t *data_ptr, uint32_t dxfer_len, uint8_t sense_len, uint8_t cdb_len, uint32_t timeout)
{
	csio->ccb_h.func_code = FC_SCSI_IO;
	csio->ccb_h.flags = flags;
	csio->ccb_h.retry_count = retries;
	csio->ccb_h.cbfcnp = cbfcnp;
	csio->ccb_h.timeout = timeout;
	csio->data_ptr = data_ptr;
	csio->dxfer_len = dxfer_len;
	csio->sense_len = sense_len;
	csio->cdb_len = cdb_len;
	csio->tag_action = tag_action;
	memset(csio->cdb_io.cdb_bytes, 0, sizeof(csio->cdb_io.cdb_bytes));
}

} // namespace

void scsi_test_unit_ready(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 6, timeout);
	csio->cdb_io.cdb_bytes[0] = TEST_UNIT_READY;
}

void scsi_request_sense(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, void *data_ptr,
    uint8_t dxfer_len, uint8_t tag_action, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, (uint8_t *)data_ptr, dxfer_len & 0xff, sense_len,
	    6, timeout);
	csio->cdb_io.cdb_bytes[0] = REQUEST_SENSE;
	csio->cdb_io.cdb_bytes[4] = dxfer_len;
}

void scsi_inquiry(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t *inq_buf, uint32_t inq_len, int evpd, uint8_t page_code, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, inq_buf, inq_len, sense_len, 6, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = INQUIRY;
	if (evpd) {
		c[1] |= 0x01;
		c[2] = page_code;
	}
	c[4] = (uint8_t)inq_len;
}

void scsi_mode_sense(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int dbd, uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
    uint32_t timeout)
{
	uint8_t *c = csio->cdb_io.cdb_bytes;
	if (param_len < 256) {
		csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, param_buf, param_len, sense_len, 6, timeout);
		c[0] = MODE_SENSE_6;
		c[4] = (uint8_t)param_len;
	} else {
		csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, param_buf, param_len, sense_len, 10, timeout);
		c[0] = 0x5a;
		scsi_ulto2b(param_len, &c[7]);
	}
	if (dbd)
		c[1] |= 0x08;
	c[2] = (uint8_t)(page_code | page);
}

void scsi_start_stop(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int start, int load_eject, int immediate, uint8_t sense_len, uint32_t timeout)
{
	uint32_t extra = start ? CAM_HIGH_POWER : 0;
	csio_fill(csio, retries, cbfcnp, CAM_DIR_NONE | extra, tag_action, nullptr, 0, sense_len, 6, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = START_STOP_UNIT;
	if (immediate)
		c[1] |= 0x01;
	if (start)
		c[4] |= 0x01;
	if (load_eject)
		c[4] |= 0x02;
}

void scsi_prevent(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t action, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 6, timeout);
	csio->cdb_io.cdb_bytes[0] = PREVENT_ALLOW;
	csio->cdb_io.cdb_bytes[4] = action;
}

void scsi_read_capacity(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t *rcap_buf, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rcap_buf, 8, sense_len, 10, timeout);
	csio->cdb_io.cdb_bytes[0] = READ_CAPACITY;
}

void scsi_read_capacity_16(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint64_t lba, uint8_t *rcap_buf, uint32_t, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rcap_buf, 12, sense_len, 16, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = SERVICE_ACTION_IN;
	c[1] = SRC16_SERVICE_ACTION;
	scsi_u64to8b(lba, &c[2]);
	scsi_ulto4b(12, &c[10]);
}

void scsi_synchronize_cache(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint32_t begin_lba, uint16_t lb_count, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 10, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = SYNCHRONIZE_CACHE;
	scsi_ulto4b(begin_lba, &c[2]);
	scsi_ulto2b(lb_count, &c[7]);
}

void scsi_read_write(struct ccb_scsiio *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int readop, uint8_t byte2, int minimum_cmd_size, uint64_t lba, uint32_t block_count, uint8_t *data_ptr,
    uint32_t dxfer_len, uint8_t sense_len, uint32_t timeout)
{
	uint8_t *c = csio->cdb_io.cdb_bytes;
	uint8_t len;
	uint8_t cdb[16] = {};
	// A count of 0 in the 6-byte form means 256 blocks: a transfer of none
	// takes the 10-byte form.
	if (minimum_cmd_size < 10 && (lba & 0x1fffff) == lba && (block_count & 0xff) == block_count &&
	    block_count != 0 && byte2 == 0) {
		cdb[0] = readop ? READ_6 : WRITE_6;
		scsi_ulto3b((uint32_t)lba, &cdb[1]);
		cdb[1] &= 0x1f;
		cdb[4] = (uint8_t)block_count;
		len = 6;
	} else if (minimum_cmd_size < 12 && (block_count & 0xffff) == block_count && (lba & 0xffffffff) == lba) {
		cdb[0] = readop ? READ_10 : WRITE_10;
		cdb[1] = byte2;
		scsi_ulto4b((uint32_t)lba, &cdb[2]);
		scsi_ulto2b(block_count, &cdb[7]);
		len = 10;
	} else if (minimum_cmd_size < 16 && (lba & 0xffffffff) == lba) {
		cdb[0] = readop ? READ_12 : WRITE_12;
		cdb[1] = byte2;
		scsi_ulto4b((uint32_t)lba, &cdb[2]);
		scsi_ulto4b(block_count, &cdb[6]);
		len = 12;
	} else {
		cdb[0] = readop ? READ_16 : WRITE_16;
		cdb[1] = byte2;
		scsi_u64to8b(lba, &cdb[2]);
		scsi_ulto4b(block_count, &cdb[10]);
		len = 16;
	}
	csio_fill(csio, retries, cbfcnp, readop ? CAM_DIR_IN : CAM_DIR_OUT, tag_action, data_ptr, dxfer_len,
	    sense_len, len, timeout);
	memcpy(c, cdb, sizeof(cdb));
}

int scsi_delay = 2000;

int set_scsi_delay(int delay)
{
	if (delay == 0) {
		printf("cam: using minimum scsi_delay (%dms)\n", 100);
		delay = 100;
	} else if (delay < 100) {
		return EINVAL;
	}
	scsi_delay = delay;
	return 0;
}

void scsi_sense_print(struct ccb_scsiio *csio)
{
	scsi_sense_fields f;
	const uint8_t *b = csio->sense_data;
	scsi_extract_sense((const scsi_sense_data *)b, csio_sense_len(csio), &f);
	union ccb cgd;
	memset(&cgd, 0, sizeof(cgd));
	const scsi_inquiry_data *inq = nullptr;
	struct xpt_path *path = csio->ccb_h.path;
	if (path != nullptr) {
		xpt_setup_ccb(&cgd.ccb_h, path, 1);
		cgd.ccb_h.func_code = FC_GET_DEVICE;
		xpt_action(&cgd);
		if ((cgd.ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP)
			inq = (const scsi_inquiry_data *)cgd.cgd.inq_data;
	}
	const char *kd, *ad;
	scsi_sense_desc(f.sense_key, f.asc, f.ascq, inq, &kd, &ad);
	xpt_print_path(path);
	if (f.error_code != SSD_CURRENT_ERROR && f.error_code != SSD_DEFERRED_ERROR) {
		printf("Sense Error Code 0x%x\n", b[0]);
		return;
	}
	printf("%s%s asc:%x,%x\n", f.error_code == SSD_DEFERRED_ERROR ? "Deferred Error: " : "", kd, f.asc, f.ascq);
	xpt_print_path(path);
	printf("%s\n", ad);
}

void cam_error_print(union ccb *ccb)
{
	if (ccb == nullptr)
		return;
	struct xpt_path *path = ccb->ccb_h.path;
	if (ccb->ccb_h.func_code == FC_SCSI_IO && (ccb->ccb_h.flags & (CAM_CDB_POINTER | CAM_CDB_PHYS)) == 0) {
		xpt_print_path(path);
		printf("%s. CDB:", scsi_op_desc(ccb->csio.cdb_io.cdb_bytes[0], nullptr));
		for (int i = 0; i < ccb->csio.cdb_len && i < 16; i++)
			printf(" %x", ccb->csio.cdb_io.cdb_bytes[i]);
		printf("\n");
	}
	const cam_status_entry *e = cam_fetch_status_entry(ccb->ccb_h.status);
	xpt_print_path(path);
	if (e != nullptr)
		printf("CAM Status: %s\n", e->status_text);
	else
		printf("CAM Status: Unknown (%#x)\n", ccb->ccb_h.status);
	if (ccb->ccb_h.func_code == FC_SCSI_IO && (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR &&
	    ccb->csio.scsi_status == SCSI_STATUS_CHECK_COND && (ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0 &&
	    (ccb->ccb_h.flags & (CAM_SENSE_PTR | CAM_SENSE_PHYS)) == 0)
		scsi_sense_print(&ccb->csio);
}
