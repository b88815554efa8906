/*
 * Declares the wire constants, packed layouts and routines for composing a SCSI command and
 * judging its outcome. A builder fills a caller's ccb_scsi_io together with its retry count,
 * completion callback and timeout. After a failure, raw sense bytes become a scsi_sense_fields,
 * whose key, asc and ascq select table entries, and scsi_error_action yields one packed action
 * word. Inquiry data is passed alongside because a device's identity can influence these lookups.
 * The packed structs mirror device bytes by offset, so reordering or resizing a field breaks
 * decoding even where the code still compiles.
 */
#ifndef _CAM_SCSI_SCSI_ALL_H_
#define _CAM_SCSI_SCSI_ALL_H_

// SCSI commands, sense and inquiry data: builders of every CDB the system
// sends, the tables that turn a failure into a recovery action, and the
// inquiry-pattern matching of quirk tables. Multi-byte CDB fields are
// big-endian.
#include "sys/cam/cam_ccb.h"

inline constexpr uint8_t TEST_UNIT_READY = 0x00;
inline constexpr uint8_t REQUEST_SENSE = 0x03;
inline constexpr uint8_t READ_6 = 0x08;
inline constexpr uint8_t WRITE_6 = 0x0a;
inline constexpr uint8_t INQUIRY = 0x12;
inline constexpr uint8_t MODE_SENSE_6 = 0x1a;
inline constexpr uint8_t START_STOP_UNIT = 0x1b;
inline constexpr uint8_t PREVENT_ALLOW = 0x1e;
inline constexpr uint8_t READ_CAPACITY = 0x25;
inline constexpr uint8_t READ_10 = 0x28;
inline constexpr uint8_t WRITE_10 = 0x2a;
inline constexpr uint8_t SYNCHRONIZE_CACHE = 0x35;
inline constexpr uint8_t READ_12 = 0xa8;
inline constexpr uint8_t WRITE_12 = 0xaa;
inline constexpr uint8_t READ_16 = 0x88;
inline constexpr uint8_t WRITE_16 = 0x8a;
inline constexpr uint8_t SERVICE_ACTION_IN = 0x9e;
// Goes in the CDB's service action field, not the opcode: SERVICE_ACTION_IN is shared by several
// commands, and this value selects the 16-byte read capacity.
inline constexpr uint8_t SRC16_SERVICE_ACTION = 0x10;

inline constexpr uint8_t SCSI_STATUS_OK = 0x00;
inline constexpr uint8_t SCSI_STATUS_CHECK_COND = 0x02;
inline constexpr uint8_t SCSI_STATUS_COND_MET = 0x04;
inline constexpr uint8_t SCSI_STATUS_BUSY = 0x08;
inline constexpr uint8_t SCSI_STATUS_INTERMED = 0x10;
inline constexpr uint8_t SCSI_STATUS_INTERMED_COND_MET = 0x14;
inline constexpr uint8_t SCSI_STATUS_RESERV_CONFLICT = 0x18;
inline constexpr uint8_t SCSI_STATUS_CMD_TERMINATED = 0x22;
inline constexpr uint8_t SCSI_STATUS_QUEUE_FULL = 0x28;

// Sense keys occupy the low four bits of sense byte 2, so mask before comparing: 0x23 is SSD_ILI
// plus key 0x3, a medium error.
inline constexpr uint8_t SSD_KEY_NO_SENSE = 0x0;
inline constexpr uint8_t SSD_KEY_RECOVERED_ERROR = 0x1;
inline constexpr uint8_t SSD_KEY_HARDWARE_ERROR = 0x4;
inline constexpr uint8_t SSD_KEY_DATA_PROTECT = 0x7;
inline constexpr uint8_t SSD_KEY_BLANK_CHECK = 0x8;
// Shares its byte with the error code: 0xf0 is SSD_CURRENT_ERROR with this bit set, and comparing
// it unmasked against 0x70 would miss.
inline constexpr uint8_t SSD_ERRCODE_VALID = 0x80; // byte 0: information field valid
inline constexpr uint8_t SSD_ILI = 0x20;           // byte 2
inline constexpr uint8_t SSD_SCS_VALID = 0x80;     // byte 15
// The FIELDPTR bits describe the first sense_key_spec byte of an illegal request. CD set places
// the fault in the CDB, clear in the parameter data, and BPV says the low three bits hold a bit
// number. For example 0xcd is SSD_SCS_VALID, CD, BPV and bit 5.
inline constexpr uint8_t SSD_FIELDPTR_CD = 0x40;
inline constexpr uint8_t SSD_FIELDPTR_BPV = 0x08;
inline constexpr uint8_t SSD_FIELDPTR_BIT = 0x07;
inline constexpr uint8_t SSD_KEY_NOT_READY = 0x2;
inline constexpr uint8_t SSD_KEY_MEDIUM_ERROR = 0x3;
inline constexpr uint8_t SSD_KEY_ILLEGAL_REQUEST = 0x5;
inline constexpr uint8_t SSD_KEY_UNIT_ATTENTION = 0x6;
inline constexpr uint8_t SSD_CURRENT_ERROR = 0x70;
// A deferred error belongs to an earlier command, so the command that returned it is not the one
// that failed.
inline constexpr uint8_t SSD_DEFERRED_ERROR = 0x71;

// Fixed-format sense data (32 bytes).
struct __attribute__((packed)) scsi_sense_data {
	uint8_t error_code;
	uint8_t segment;
	uint8_t flags;
	// Big-endian, and meaningful only while SSD_ERRCODE_VALID is set in error_code.
	uint8_t info[4];
	// Counts the bytes after this one, so a device filling the whole structure reports 24, which
	// is 32 less the first 8.
	uint8_t extra_len;
	uint8_t cmd_spec_info[4];
	uint8_t add_sense_code;
	uint8_t add_sense_code_qual;
	uint8_t fru;
	uint8_t sense_key_spec[3];
	uint8_t extra_bytes[14];
};
static_assert(sizeof(scsi_sense_data) == SSD_FULL_SIZE, "sense layout");

// Standard inquiry data as stored per device (256 bytes).
struct __attribute__((packed)) scsi_inquiry_data {
	uint8_t device;
	uint8_t dev_qual2;
	uint8_t version;
	uint8_t response_format;
	// Counts the bytes after this one: 31 means 36 in total. The largest value, 255, describes 260
	// bytes, more than this structure holds, so it cannot serve as a bound by itself.
	uint8_t additional_length;
	uint8_t reserved;
	uint8_t flags1;
	uint8_t flags;
	// The three text fields are space-padded and have no terminating NUL. A C string function
	// started on vendor would run on into product and revision.
	char vendor[8];
	char product[16];
	char revision[4];
	uint8_t vendor_specific0[20];
	uint8_t spi3data;
	uint8_t reserved2[199];
};
static_assert(sizeof(scsi_inquiry_data) == INQ_DATA_SIZE, "inquiry layout");
static_assert(__builtin_offsetof(scsi_inquiry_data, spi3data) == 56, "inquiry layout");

// The top three bits are the qualifier and the low five the type: 0x7f gives qualifier 3 and type
// 0x1f, the answer for a unit number with no device.
inline constexpr uint8_t SID_QUAL(const scsi_inquiry_data *i) { return (uint8_t)((i->device & 0xe0) >> 5); }
inline constexpr uint8_t SID_TYPE(const scsi_inquiry_data *i) { return (uint8_t)(i->device & 0x1f); }
inline constexpr bool SID_IS_REMOVABLE(const scsi_inquiry_data *i) { return (i->dev_qual2 & 0x80) != 0; }
inline constexpr uint8_t SID_ANSI_REV(const scsi_inquiry_data *i) { return (uint8_t)(i->version & 0x07); }
// These four bits belong to byte 7, the field named flags, not to flags1.
inline constexpr uint8_t SID_CmdQue = 0x02;
inline constexpr uint8_t SID_Sync = 0x10;
inline constexpr uint8_t SID_WBus16 = 0x20;
inline constexpr uint8_t SID_WBus32 = 0x40;
inline constexpr uint8_t SID_SPI_CLOCK_DT = 0x04; // byte 56

inline constexpr uint8_t T_DIRECT = 0x00;
inline constexpr uint8_t T_CDROM = 0x05;
inline constexpr uint8_t T_OPTICAL = 0x07;
inline constexpr uint8_t T_RBC = 0x0e;
// Works as a wildcard in patterns because SID_TYPE yields at most 0x1f, so no real device type can
// equal it.
inline constexpr uint8_t T_ANY = 0xff;
// The media values are single bits, so a pattern can carry both as 0x3 to cover removable and
// fixed media.
inline constexpr uint8_t SIP_MEDIA_REMOVABLE = 0x1;
inline constexpr uint8_t SIP_MEDIA_FIXED = 0x2;

struct scsi_inquiry_pattern {
	uint8_t type;
	uint8_t media_type;
	const char *vendor;
	const char *product;
	const char *revision;
};

// Holds its text inline, with each array one byte longer than the inquiry field for a terminator.
// Packing keeps the size at 2 + 9 + 17 + 5 = 33 bytes.
struct __attribute__((packed)) scsi_static_inquiry_pattern {
	uint8_t type;
	uint8_t media_type;
	char vendor[9];
	char product[17];
	char revision[5];
};
static_assert(sizeof(scsi_static_inquiry_pattern) == 33, "static inquiry pattern layout");

// Recovery action word.
inline constexpr uint32_t SS_NOP = 0x000000;
// Actions are numbers within SS_MASK, not separate bits: SS_RETRY | SS_FAIL equals SS_START. Mask
// first, then compare for equality. A word of 0x010105 splits into SS_RETRY, SSQ_DECREMENT_COUNT
// and error number 5.
inline constexpr uint32_t SS_RETRY = 0x010000;
inline constexpr uint32_t SS_FAIL = 0x020000;
inline constexpr uint32_t SS_START = 0x030000;
inline constexpr uint32_t SS_TUR = 0x040000;
inline constexpr uint32_t SS_REQSENSE = 0x050000;
inline constexpr uint32_t SS_MASK = 0xff0000;
inline constexpr uint32_t SSQ_DECREMENT_COUNT = 0x100;
inline constexpr uint32_t SSQ_MANY = 0x200;
inline constexpr uint32_t SSQ_RANGE = 0x400;
inline constexpr uint32_t SSQ_PRINT_SENSE = 0x800;
inline constexpr uint32_t SS_ERRMASK = 0xff;

// Sense flags of scsi_error_action and of peripheral error recovery.
inline constexpr uint32_t SF_RETRY_UA = 0x01;
inline constexpr uint32_t SF_NO_PRINT = 0x02;
inline constexpr uint32_t SF_QUIET_IR = 0x04;
inline constexpr uint32_t SF_PRINT_ALWAYS = 0x08;

struct sense_key_table_entry {
	uint8_t sense_key;
	uint32_t action;
	const char *desc;
};

struct asc_table_entry {
	uint8_t asc;
	uint8_t ascq;
	uint32_t action;
	const char *desc;
};

// Sixteen entries cover each value a four-bit sense key can take.
extern const struct sense_key_table_entry sense_key_table[16];
extern const struct asc_table_entry asc_table[];
// The entry count travels separately because asc_table is declared without a bound, so sizeof
// cannot be applied to it here.
extern const int asc_table_size;

// Decoding: every field is read only within the bytes the device gave.
struct scsi_sense_fields {
	uint8_t error_code; // low seven bits of byte 0
	uint8_t sense_key;
	int asc;
	int ascq;
};
// sense_len is the number of bytes that really arrived. The additional code sits at byte 12 and
// its qualifier at byte 13, so an 8-byte answer has the key but neither of those.
void scsi_extract_sense(const struct scsi_sense_data *sense, uint32_t sense_len, struct scsi_sense_fields *out);
void fetchtableentries(int sense_key, int asc, int ascq, const struct scsi_inquiry_data *inq_data,
    const struct sense_key_table_entry **sense_entry, const struct asc_table_entry **asc_entry);
void scsi_sense_desc(int sense_key, int asc, int ascq, const struct scsi_inquiry_data *inq_data,
    const char **sense_key_desc, const char **asc_desc);
uint32_t scsi_error_action(struct ccb_scsi_io *csio, const struct scsi_inquiry_data *inq_data, uint32_t sense_flags);
// Both matchers take void pointers, so the compiler cannot catch a mixed-up table. This one goes
// with scsi_inquiry_pattern and the next with scsi_static_inquiry_pattern; swapping them would
// treat inline characters as string pointers.
int scsi_inquiry_match(const void *inqbuffer, const void *table_entry);
int scsi_static_inquiry_match(const void *inqbuffer, const void *table_entry);
// Bounds an inquiry answer of `len` bytes into `out` (256 bytes, zero-filled
// past what came): the stored additional length never claims more than arrived.
void scsi_inquiry_copy(const uint8_t *answer, uint32_t len, uint8_t out[INQ_DATA_SIZE]);
const char *scsi_op_desc(uint8_t opcode, const struct scsi_inquiry_data *inq_data);
int scsi_calc_syncsrate(uint32_t period_factor);
// Period in tenths of a nanosecond.
int scsi_calc_syncparam(uint32_t period);

// Texts. The sense printers read only the sense bytes that arrived.
struct sbuf;
inline constexpr int SSS_FLAG_PRINT_COMMAND = 0x01;
const char *scsi_cdb_string(const uint8_t *cdb_ptr, char *cdb_string, size_t len);
int scsi_command_string(struct ccb_scsi_io *csio, struct sbuf *sb);
const char *scsi_status_string(struct ccb_scsi_io *csio);
int scsi_sense_sbuf(struct ccb_scsi_io *csio, struct sbuf *sb, int flags);
char *scsi_sense_string(struct ccb_scsi_io *csio, char *str, int str_len);
void scsi_sense_print(struct ccb_scsi_io *csio);
void scsi_print_inquiry(const struct scsi_inquiry_data *inq);

// cam_error_string parts and protocol levels.
inline constexpr uint32_t CAM_ESF_COMMAND = 0x01;
inline constexpr uint32_t CAM_ESF_CAM_STATUS = 0x02;
inline constexpr uint32_t CAM_ESF_PROTO_STATUS = 0x04;
inline constexpr uint32_t CAM_ESF_ALL = 0xff;
// The low four bits hold a level, compared as a number after CAM_EPF_LEVEL_MASK, and the bits
// above are independent options. 0x32 means level NORMAL with both status and sense printing.
inline constexpr uint32_t CAM_EPF_NONE = 0x00;
inline constexpr uint32_t CAM_EPF_MINIMAL = 0x01;
inline constexpr uint32_t CAM_EPF_NORMAL = 0x02;
inline constexpr uint32_t CAM_EPF_ALL = 0x03;
inline constexpr uint32_t CAM_EPF_LEVEL_MASK = 0x0f;
inline constexpr uint32_t CAM_EPF_PRINT_STATUS = 0x10;
inline constexpr uint32_t CAM_EPF_PRINT_SENSE = 0x20;
char *cam_error_string(union ccb *ccb, char *str, int str_len, uint32_t flags, uint32_t proto_flags);
void cam_error_print(union ccb *ccb, uint32_t flags, uint32_t proto_flags);

// Builders.
void scsi_test_unit_ready(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t sense_len, uint32_t timeout);
void scsi_request_sense(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, void *data_ptr,
    uint8_t dxfer_len, uint8_t tag_action, uint8_t sense_len, uint32_t timeout);
void scsi_inquiry(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t *inq_buf, uint32_t inq_len, int evpd, uint8_t page_code, uint8_t sense_len, uint32_t timeout);
void scsi_mode_sense(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int dbd, uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
    uint32_t timeout);
// minimum_cmd_size can ask for the 10-byte form. The 6-byte CDB has a one-byte allocation length,
// so it cannot express a param_len above 255. The answer's header is 4 bytes in the short form and
// 8 in the long one, so parse according to the opcode actually built.
void scsi_mode_sense_len(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int dbd, uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len, int minimum_cmd_size,
    uint8_t sense_len, uint32_t timeout);
void scsi_mode_select(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int scsi_page_fmt, int save_pages, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len, uint32_t timeout);
// The parameter data must already begin with the header of the form being sent, 4 bytes for the
// 6-byte command and 8 for the 10-byte one.
void scsi_mode_select_len(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int scsi_page_fmt, int save_pages, uint8_t *param_buf, uint32_t param_len, int minimum_cmd_size,
    uint8_t sense_len, uint32_t timeout);
void scsi_log_select(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t page_code, int save_pages, int pc_reset, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
    uint32_t timeout);
// In the CDB both the parameter pointer and the allocation length are two bytes wide, so values
// above 65535 do not fit despite the 32-bit arguments.
void scsi_log_sense(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t page_code, uint8_t page, int save_pages, int ppc, uint32_t paramptr, uint8_t *param_buf,
    uint32_t param_len, uint8_t sense_len, uint32_t timeout);
// The answer is an 8-byte header plus 8 bytes per unit, so room for 16 units takes 136 bytes.
void scsi_report_luns(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t select_report, uint8_t *rpl_buf, uint32_t alloc_len, uint8_t sense_len, uint32_t timeout);
void scsi_start_stop(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int start, int load_eject, int immediate, uint8_t sense_len, uint32_t timeout);
void scsi_prevent(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t action, uint8_t sense_len, uint32_t timeout);
// No length is passed because the answer is always 8 bytes, and rcap_buf must hold them. It gives
// the last block address, so the block count is one more; an address of 0xffffffff means the
// 16-byte command is needed.
void scsi_read_capacity(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t *rcap_buf, uint8_t sense_len, uint32_t timeout);
void scsi_read_capacity_16(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint64_t lba, uint8_t *rcap_buf, uint32_t rcap_len, uint8_t sense_len, uint32_t timeout);
// An lb_count of 0 covers everything from begin_lba to the end of the medium.
void scsi_synchronize_cache(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint32_t begin_lba, uint16_t lb_count, uint8_t sense_len, uint32_t timeout);
// The CDB forms differ in reach: 6 bytes carry a 21-bit address and a one-byte count, 10 bytes a
// 32-bit address and 16-bit count, 12 bytes a 32-bit count, and 16 bytes a 64-bit address. Block
// 0x200000 is thus the first beyond the 6-byte form. block_count is in blocks and dxfer_len in
// bytes, and they must agree: 8 blocks of 512 are 4096.
void scsi_read_write(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int readop, uint8_t byte2, int minimum_cmd_size, uint64_t lba, uint32_t block_count, uint8_t *data_ptr,
    uint32_t dxfer_len, uint8_t sense_len, uint32_t timeout);

inline constexpr uint32_t scsi_2btoul(const uint8_t *b) { return (uint32_t)(b[0] << 8 | b[1]); }
inline constexpr uint32_t scsi_4btoul(const uint8_t *b)
{
	// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
	// shifted into the sign bit.
	return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
inline constexpr uint64_t scsi_8btou64(const uint8_t *b)
{
	// The cast must come before the shift, since shifting a 32-bit value by 32 is undefined.
	return (uint64_t)scsi_4btoul(b) << 32 | scsi_4btoul(b + 4);
}
// Bits above the low 16 are dropped silently: 0x12345 is stored as 23 45. Callers must check the
// range first.
inline void scsi_ulto2b(uint32_t v, uint8_t *b)
{
	b[0] = (uint8_t)(v >> 8);
	b[1] = (uint8_t)v;
}
inline void scsi_ulto3b(uint32_t v, uint8_t *b)
{
	b[0] = (uint8_t)(v >> 16);
	b[1] = (uint8_t)(v >> 8);
	b[2] = (uint8_t)v;
}
// Storing byte by byte makes the result independent of host byte order and of the alignment of b,
// which matters for fields at odd CDB offsets.
inline void scsi_ulto4b(uint32_t v, uint8_t *b)
{
	b[0] = (uint8_t)(v >> 24);
	b[1] = (uint8_t)(v >> 16);
	b[2] = (uint8_t)(v >> 8);
	b[3] = (uint8_t)v;
}
inline void scsi_u64to8b(uint64_t v, uint8_t *b)
{
	// The high half goes first to keep the whole value big-endian, matching what scsi_8btou64
	// reads back.
	scsi_ulto4b((uint32_t)(v >> 32), b);
	scsi_ulto4b((uint32_t)v, b + 4);
}

// A writable global visible to every includer; assigning it directly bypasses whatever
// set_scsi_delay does with a new value.
extern int scsi_delay;
int set_scsi_delay(int delay);

#endif
