/*
 * Turns SCSI sense, status and opcodes into retry decisions and readable text, and builds the ccbs
 * for common SCSI commands. Sense bytes pass through scsi_extract_sense, and fetchtableentries
 * then looks the codes up, with rows for particular drives ahead of the general tables;
 * scsi_error_action takes an action from the result and scsi_sense_desc takes words. The command
 * builders share csio_fill, which clears the CDB, so it has to run before any CDB byte is stored.
 * The text functions ask the transport for the device's inquiry data, because names and quirks
 * depend on the device, and gather their output in an sbuf.
 */
#include "sys/cam/scsi/scsi_all.h"
#include "sys/cam/scsi/scsi_tables.inc"

#include "sys/cam/cam.h"
#include "sys/cam/cam_xpt.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

// fetchtableentries indexes this table by sense key, so row n has to hold key n and all 16 rows
// must stay. The middle column is the action that scsi_error_action falls back on when the
// additional codes decide nothing.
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

// Range ends carry no text.
const struct asc_table_entry asc_table[] = {
	SCSI_ASC_TABLE_ROWS
};
const int asc_table_size = sizeof(asc_table) / sizeof(asc_table[0]);
// Ties the number of rows to the count declared with them, so a row added or dropped on one side
// alone stops the build.
static_assert(sizeof(asc_table) / sizeof(asc_table[0]) == SCSI_ASC_TABLE_COUNT, "asc_table rows");

namespace {

// Overrides for one family of drives. inq_pat has to stay first, because scsi_inquiry_match reads
// the start of the row as a scsi_inquiry_pattern.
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

// Both rows replace one additional code and no sense keys; with a key count of 0 the null pointer
// beside it is not followed.
const struct scsi_sense_quirk_entry sense_quirk_table[] = {
	{{T_DIRECT, SIP_MEDIA_FIXED, "QUANTUM", "FIREBALL S*", "*"}, 0, 1, nullptr, quantum_fireball_entries},
	{{T_DIRECT, SIP_MEDIA_REMOVABLE, "SONY", "SMO-*", "*"}, 0, 1, nullptr, sony_mo_entries},
};

// Orders a code against a row, by asc first and ascq second, with the sign telling asc_search
// which way to go. A range row stores the top of its range and takes the bottom from the row
// before it. If that row has the same asc and ascq 0x00, and the range ends at 0xff, then ascq
// 0x80 gives 0, while ascq 0x00 gives -1 and the search moves down to the earlier row.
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

// Binary search, so the table must ascend by asc and then ascq, with a range row directly after
// the row it extends. An empty table sets hi to -1 and answers null.
const asc_table_entry *asc_search(int asc, int ascq, const asc_table_entry *table, int n)
{
	int lo = 0, hi = n - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		// The first row has no predecessor, so a range there would start at ascq 0.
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

// Reads fixed-format sense, and a field whose byte did not arrive comes out as 0. With sense_len
// 13 and an additional length of 10, extra is cut to 5: that reaches asc in byte 12 but not ascq
// in byte 13.
void scsi_extract_sense(const struct scsi_sense_data *sense, uint32_t sense_len, struct scsi_sense_fields *out)
{
	const uint8_t *b = (const uint8_t *)sense;
	if (sense_len > SSD_FULL_SIZE)
		sense_len = SSD_FULL_SIZE;
	// The mask drops the top bit, which is the valid flag for the information bytes and not part
	// of the code.
	out->error_code = sense_len > 0 ? (uint8_t)(b[0] & 0x7f) : 0;
	out->sense_key = sense_len > 2 ? (uint8_t)(b[2] & 0x0f) : 0;
	// The additional length counts only as far as the bytes that came.
	uint32_t extra = sense_len > 7 ? b[7] : 0;
	// Below 8 bytes the unsigned subtraction wraps, but extra is already 0 then and the second
	// test keeps it so.
	if (extra > sense_len - 8 && sense_len >= 8)
		extra = sense_len - 8;
	out->asc = extra >= 5 ? b[12] : 0;
	out->ascq = extra >= 6 ? b[13] : 0;
}

// Looks in the drive's own rows first and fills whatever is still missing from the general tables.
// Both outputs are written on each call. *asc_entry is null for an unlisted code, and *sense_entry
// is null when no row fits a key outside 0 to 15. A null inq_data skips the drive rows.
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

// Both strings are set to something printable, whatever the codes. An unlisted code is named by
// its upper half: asc from 0x80 up is tested first, then ascq from 0x80 up, and the rest count as
// reserved.
void scsi_sense_desc(int sense_key, int asc, int ascq, const struct scsi_inquiry_data *inq_data,
    const char **sense_key_desc, const char **asc_desc)
{
	const sense_key_table_entry *se;
	const asc_table_entry *ae;
	fetchtableentries(sense_key, asc, ascq, inq_data, &se, &ae);
	*sense_key_desc = se != nullptr ? se->desc : "Invalid Sense Key";
	// A code inside a range reads as the row the range starts from.
	if (ae != nullptr && ae->desc == nullptr && (ae->action & SSQ_RANGE) != 0 && ae > asc_table &&
	    ae < asc_table + asc_table_size && ae[-1].asc == ae->asc)
		ae = &ae[-1];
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
static uint32_t csio_sense_len(const struct ccb_scsi_io *csio)
{
	// A residual is the part that was not delivered: sense_len 18 with sense_resid 4 leaves 14
	// bytes. A residual larger than the length gives 0 instead of wrapping.
	uint32_t len = csio->sense_len;
	if (len > SSD_FULL_SIZE)
		len = SSD_FULL_SIZE;
	return csio->sense_resid <= len ? len - csio->sense_resid : 0;
}

// Picks the recovery action from the tables and then adjusts it by sense key and by the caller's
// flags. The order matters, since the printing flags at the end override what the earlier steps
// chose.
uint32_t scsi_error_action(struct ccb_scsi_io *csio, const struct scsi_inquiry_data *inq_data, uint32_t sense_flags)
{
	scsi_sense_fields f;
	scsi_extract_sense((const scsi_sense_data *)csio->sense_data, csio_sense_len(csio), &f);
	// A deferred error reports trouble with an earlier command, so its codes say nothing about
	// this one, which is simply retried against its count.
	if (f.error_code == SSD_DEFERRED_ERROR)
		return SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE;
	const sense_key_table_entry *se;
	const asc_table_entry *ae;
	fetchtableentries(f.sense_key, f.asc, f.ascq, inq_data, &se, &ae);
	uint32_t action;
	// Codes 0/0 add no information, so the sense key decides. se cannot be null here: the
	// extracted key is masked to four bits, and the general table covers 0 to 15.
	if (ae != nullptr && (f.asc != 0 || f.ascq != 0))
		action = ae->action;
	else
		action = se->action;
	if (f.sense_key == 0x1) {
		// The device completed the command after recovering, so the table's action is dropped and
		// the event is just printed.
		action = SS_NOP | SSQ_PRINT_SENSE;
	} else if (f.sense_key == SSD_KEY_ILLEGAL_REQUEST) {
		if ((sense_flags & SF_QUIET_IR) != 0)
			action &= ~SSQ_PRINT_SENSE;
	} else if (f.sense_key == SSD_KEY_UNIT_ATTENTION) {
		// Only a plain failure becomes a retry; any other recovery step from the table stands. The
		// error bits survive the change, and the retry uses up the count, so repeated attentions
		// cannot loop forever.
		if ((sense_flags & SF_RETRY_UA) != 0 && (action & SS_MASK) == SS_FAIL)
			action = (action & SS_ERRMASK) | SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE;
	}
	// SF_PRINT_ALWAYS is tested first, so it beats SF_NO_PRINT, and it also undoes the silence
	// that SF_QUIET_IR asked for above.
	if ((sense_flags & SF_PRINT_ALWAYS) != 0)
		action |= SSQ_PRINT_SENSE;
	else if ((sense_flags & SF_NO_PRINT) != 0)
		action &= ~SSQ_PRINT_SENSE;
	return action;
}

// Answers 0 for a match and -1 otherwise. media_type is a mask, so one pattern can accept both
// fixed and removable media. The field sizes are passed along because inquiry strings are padded
// to a fixed width and have no terminator.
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

// Converts a pattern with inline character arrays into the pointer form and leaves the comparison
// to scsi_inquiry_match.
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
	// pat points at the local copies, so it is valid only until this function returns.
	scsi_inquiry_pattern pat = {e->type, e->media_type, v, p, r};
	return scsi_inquiry_match(inqbuffer, &pat);
}

// Keeps at most INQ_DATA_SIZE bytes. Clearing first makes the fields beyond a short answer read as
// 0 instead of keeping earlier contents. The two buffers must not overlap.
void scsi_inquiry_copy(const uint8_t *answer, uint32_t len, uint8_t out[INQ_DATA_SIZE])
{
	if (len > INQ_DATA_SIZE)
		len = INQ_DATA_SIZE;
	memset(out, 0, INQ_DATA_SIZE);
	memcpy(out, answer, len);
}

namespace {

// Bit n of opmask means the name applies to device type n, because one opcode can mean different
// things on different types.
struct op_table_entry {
	uint8_t opcode;
	uint16_t opmask;
	const char *desc;
};

const op_table_entry scsi_op_codes[] = {
	SCSI_OP_TABLE_ROWS
};
static_assert(sizeof(scsi_op_codes) / sizeof(scsi_op_codes[0]) == SCSI_OP_TABLE_COUNT, "scsi_op_codes rows");

struct scsi_op_quirk_entry {
	struct scsi_inquiry_pattern inq_pat;
	int num_ops;
	const op_table_entry *op_table;
};

// 0x0020 is bit 5, the CD-ROM device type, which is also the type that the quirk row below
// requires.
const op_table_entry plextor_cd_ops[] = {
	{0xd8, 0x0020, "CD-DA READ"},
};

const scsi_op_quirk_entry scsi_op_quirk_table[] = {
	{{T_CDROM, SIP_MEDIA_REMOVABLE, "PLEXTOR", "CD-ROM PX*", "*"}, 1, plextor_cd_ops},
};

} // namespace

// Without inquiry data the device is taken as direct access. The answer is a constant string in
// every case, so the caller neither frees it nor checks for null.
const char *scsi_op_desc(uint8_t opcode, const struct scsi_inquiry_data *inq_data)
{
	const scsi_op_quirk_entry *q = nullptr;
	if (inq_data != nullptr)
		q = (const scsi_op_quirk_entry *)cam_quirkmatch(inq_data, scsi_op_quirk_table,
		    sizeof(scsi_op_quirk_table) / sizeof(scsi_op_quirk_table[0]), sizeof(scsi_op_quirk_table[0]),
		    scsi_inquiry_match);
	// These ranges belong to the vendor, so a name exists only if a quirk row supplies one: 0xd8
	// on a matching drive gets past this test and is found in its own table.
	if (q == nullptr && ((opcode >= 0x60 && opcode <= 0x7f) || opcode > 0xbf))
		return "Vendor Specific Command";
	int type = inq_data != nullptr ? SID_TYPE(inq_data) : T_DIRECT;
	// Reduced block devices share the direct-access names.
	if (type == T_RBC)
		type = T_DIRECT;
	// opmask has 16 bits, so a higher type could match no row.
	if (type >= 16)
		return "Vendor Specific Command";
	// The drive's own table comes first, so its names win over the general ones for the same
	// opcode.
	const op_table_entry *tables[2] = {q != nullptr ? q->op_table : nullptr, scsi_op_codes};
	const int sizes[2] = {q != nullptr ? q->num_ops : 0, SCSI_OP_TABLE_COUNT};
	for (int t = 0; t < 2; t++)
		for (int i = 0; i < sizes[t]; i++)
			if (tables[t][i].opcode == opcode && (tables[t][i].opmask & (1u << type)) != 0)
				return tables[t][i].desc;
	return "Vendor Specific Command";
}

namespace {

// The rows ascend by period, and scsi_calc_syncparam relies on that because it takes the first row
// that is long enough.
const struct {
	uint32_t factor;
	uint32_t period; // in 100ths of ns
} scsi_syncrates[] = {
	{0x08, 625}, {0x09, 1250}, {0x0a, 2500}, {0x0b, 3030}, {0x0c, 5000},
};

} // namespace

// Answers the rate in kHz. Factor 0x0a has a period of 2500, or 25 ns, and 100000000 / 2500 =
// 40000. Outside the table a factor counts units of 4 ns: 25 means 100 ns, and 10000000 / 1000 =
// 10000.
int scsi_calc_syncsrate(uint32_t period_factor)
{
	// Also keeps a zero factor out of the division below.
	if (period_factor == 0)
		return 3300;
	for (const auto &r : scsi_syncrates)
		if (r.factor == period_factor)
			return (int)(100000000 / r.period);
	return (int)(10000000 / (period_factor * 4 * 10));
}

// The inverse lookup, rounding up to the next slower table entry: period 250 becomes 2500 and
// gives 0x0a, while 260 becomes 2600 and gives 0x0b. Past the table, 1000 becomes 10000, and 10000
// / 400 = 25.
int scsi_calc_syncparam(uint32_t period)
{
	// Zero would otherwise match the first row and read as the fastest rate; the caller gets -1
	// instead.
	if (period == 0)
		return (int)0xffffffff;
	// The period comes in tenths of a nanosecond, the table in hundredths.
	uint32_t p = period * 10;
	for (const auto &r : scsi_syncrates)
		if (p <= r.period)
			return (int)r.factor;
	return (int)(p / 400);
}

namespace {

// Sets the fields that the builders have in common. It leaves the path alone, and it assigns the
// flags outright, so flags the ccb held before are lost.
void csio_fill(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint32_t flags, uint8_t tag_action,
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
	// The builders store only the bytes they need and OR bits into others, which works because the
	// rest are 0 from here on.
	memset(csio->cdb_io.cdb_bytes, 0, sizeof(csio->cdb_io.cdb_bytes));
}

} // namespace

void scsi_test_unit_ready(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 6, timeout);
	csio->cdb_io.cdb_bytes[0] = TEST_UNIT_READY;
}

// The length is one byte in both the argument and the CDB, so at most 255 bytes can be asked for.
void scsi_request_sense(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, void *data_ptr,
    uint8_t dxfer_len, uint8_t tag_action, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, (uint8_t *)data_ptr, dxfer_len & 0xff, sense_len,
	    6, timeout);
	csio->cdb_io.cdb_bytes[0] = REQUEST_SENSE;
	csio->cdb_io.cdb_bytes[4] = dxfer_len;
}

void scsi_inquiry(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t *inq_buf, uint32_t inq_len, int evpd, uint8_t page_code, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, inq_buf, inq_len, sense_len, 6, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = INQUIRY;
	// The page code has meaning only together with the vital product data bit, so without evpd it
	// is ignored and byte 2 stays 0.
	if (evpd) {
		c[1] |= 0x01;
		c[2] = page_code;
	}
	c[4] = (uint8_t)inq_len;
}

void scsi_mode_sense(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int dbd, uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
    uint32_t timeout)
{
	// A minimum size of 0 leaves the choice of CDB form to param_len alone.
	scsi_mode_sense_len(csio, retries, cbfcnp, tag_action, dbd, page_code, page, param_buf, param_len, 0,
	    sense_len, timeout);
}

void scsi_mode_sense_len(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int dbd, uint8_t page_code, uint8_t page, uint8_t *param_buf, uint32_t param_len, int minimum_cmd_size,
    uint8_t sense_len, uint32_t timeout)
{
	uint8_t *c = csio->cdb_io.cdb_bytes;
	// The short form has a single length byte: 255 still fits, while 256 needs the 10-byte form
	// and its two-byte length. Passing a minimum_cmd_size of 10 forces the long form for any
	// length.
	if (param_len < 256 && minimum_cmd_size < 10) {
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
	// The two values are ORed without a shift, so page_code must arrive already placed in the top
	// two bits, above the six-bit page number.
	c[2] = (uint8_t)(page_code | page);
}

void scsi_mode_select(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int scsi_page_fmt, int save_pages, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len, uint32_t timeout)
{
	scsi_mode_select_len(csio, retries, cbfcnp, tag_action, scsi_page_fmt, save_pages, param_buf, param_len, 0,
	    sense_len, timeout);
}

// Chooses between the 6-byte and 10-byte forms by the same limits as scsi_mode_sense_len, but the
// data goes out to the device.
void scsi_mode_select_len(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int scsi_page_fmt, int save_pages, uint8_t *param_buf, uint32_t param_len, int minimum_cmd_size,
    uint8_t sense_len, uint32_t timeout)
{
	uint8_t *c = csio->cdb_io.cdb_bytes;
	if (param_len < 256 && minimum_cmd_size < 10) {
		csio_fill(csio, retries, cbfcnp, CAM_DIR_OUT, tag_action, param_buf, param_len, sense_len, 6, timeout);
		c[0] = 0x15;
		c[4] = (uint8_t)param_len;
	} else {
		csio_fill(csio, retries, cbfcnp, CAM_DIR_OUT, tag_action, param_buf, param_len, sense_len, 10, timeout);
		c[0] = 0x55;
		scsi_ulto2b(param_len, &c[7]);
	}
	if (scsi_page_fmt)
		c[1] |= 0x10;
	if (save_pages)
		c[1] |= 0x01;
}

void scsi_log_select(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t page_code, int save_pages, int pc_reset, uint8_t *param_buf, uint32_t param_len, uint8_t sense_len,
    uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_OUT, tag_action, param_buf, param_len, sense_len, 10, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = 0x4c;
	if (save_pages)
		c[1] |= 0x01;
	if (pc_reset)
		c[1] |= 0x02;
	// Only the six-bit page number is kept, so the two control bits above it are sent as 0.
	c[2] = page_code & 0x3f;
	scsi_ulto2b(param_len, &c[7]);
}

void scsi_log_sense(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t page_code, uint8_t page, int save_pages, int ppc, uint32_t paramptr, uint8_t *param_buf,
    uint32_t param_len, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, param_buf, param_len, sense_len, 10, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = 0x4d;
	if (save_pages)
		c[1] |= 0x01;
	if (ppc)
		c[1] |= 0x02;
	// Unlike scsi_log_select, the control bits pass through here, and page_code must hold them in
	// its top two bits.
	c[2] = (uint8_t)(page_code | page);
	scsi_ulto2b(paramptr, &c[5]);
	scsi_ulto2b(param_len, &c[7]);
}

// alloc_len is stored as four bytes, so the list of units is not bound to the 64 KB limit of the
// 10-byte commands.
void scsi_report_luns(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t select_report, uint8_t *rpl_buf, uint32_t alloc_len, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rpl_buf, alloc_len, sense_len, 12, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = 0xa0;
	c[2] = select_report;
	scsi_ulto4b(alloc_len, &c[6]);
}

void scsi_start_stop(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    int start, int load_eject, int immediate, uint8_t sense_len, uint32_t timeout)
{
	// Only a start is marked as high power, since spinning up is the step that draws the extra
	// current.
	uint32_t extra = start ? CAM_HIGH_POWER : 0;
	csio_fill(csio, retries, cbfcnp, CAM_DIR_NONE | extra, tag_action, nullptr, 0, sense_len, 6, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = START_STOP_UNIT;
	if (immediate)
		c[1] |= 0x01;
	// The two bits combine: load_eject with start gives 0x03 and loads the medium, while
	// load_eject alone gives 0x02 and ejects it.
	if (start)
		c[4] |= 0x01;
	if (load_eject)
		c[4] |= 0x02;
}

void scsi_prevent(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t action, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 6, timeout);
	csio->cdb_io.cdb_bytes[0] = PREVENT_ALLOW;
	csio->cdb_io.cdb_bytes[4] = action;
}

void scsi_read_capacity(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint8_t *rcap_buf, uint8_t sense_len, uint32_t timeout)
{
	// The answer is two four-byte numbers, the last block address and the block length, so
	// rcap_buf must hold at least 8 bytes.
	csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rcap_buf, 8, sense_len, 10, timeout);
	csio->cdb_io.cdb_bytes[0] = READ_CAPACITY;
}

// The unnamed length argument is ignored. The request is for exactly 12 bytes, an eight-byte last
// address and a four-byte block length, so rcap_buf must have room for those.
void scsi_read_capacity_16(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint64_t lba, uint8_t *rcap_buf, uint32_t, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_IN, tag_action, rcap_buf, 12, sense_len, 16, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = SERVICE_ACTION_IN;
	c[1] = SRC16_SERVICE_ACTION;
	scsi_u64to8b(lba, &c[2]);
	scsi_ulto4b(12, &c[10]);
}

// A begin_lba and lb_count of 0 ask for the whole medium, as a zero count means everything from
// the address on.
void scsi_synchronize_cache(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
    uint32_t begin_lba, uint16_t lb_count, uint8_t sense_len, uint32_t timeout)
{
	csio_fill(csio, retries, cbfcnp, CAM_DIR_NONE, tag_action, nullptr, 0, sense_len, 10, timeout);
	uint8_t *c = csio->cdb_io.cdb_bytes;
	c[0] = SYNCHRONIZE_CACHE;
	scsi_ulto4b(begin_lba, &c[2]);
	scsi_ulto2b(lb_count, &c[7]);
}

// Takes the shortest CDB that can hold the request and is no shorter than minimum_cmd_size.
// dxfer_len is not derived from block_count, so the caller has to keep the two in step.
void scsi_read_write(struct ccb_scsi_io *csio, uint32_t retries, periph_done_t cbfcnp, uint8_t tag_action,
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
		// This form carries a 21-bit address and has no room for byte2. A read of 16 blocks at
		// 0x1234 becomes 08 00 12 34 10 00, while address 0x200000 is one too high and goes to the
		// 10-byte form.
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
		// Reached when the count does not fit 16 bits, such as 70000 blocks, or when the caller
		// demands a longer form.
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
	// The CDB is built in a local array because csio_fill needs its length and also clears the
	// ccb's bytes; the copy has to come after that call.
	memcpy(c, cdb, sizeof(cdb));
}

int scsi_delay = 2000;

// The delay is in milliseconds. 0 selects the minimum of 100, while 1 to 99 and negative values
// return EINVAL and leave the old delay in place.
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

namespace {

// The device's inquiry data, or null when the path has no configured device.
bool fetch_inquiry(struct xpt_path *path, union ccb *cgd)
{
	if (path == nullptr || path->device == nullptr)
		return false;
	// The ccb lives on the caller's stack, so it is cleared before use. The result is read as soon
	// as xpt_action returns, and the status is masked because flag bits share its word.
	memset(cgd, 0, sizeof(*cgd));
	xpt_setup_ccb(&cgd->ccb_h, path, 1);
	cgd->ccb_h.func_code = FC_GET_DEVICE;
	xpt_action(cgd);
	return (cgd->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP;
}

// The CDB is either stored in the ccb or reached through a pointer, and in the second case the
// answer can be null.
const uint8_t *csio_cdb(const struct ccb_scsi_io *csio)
{
	return (csio->ccb_h.flags & CAM_CDB_POINTER) != 0 ? csio->cdb_io.cdb_ptr.get() : csio->cdb_io.cdb_bytes;
}

} // namespace

// Writes the bytes in hex, each followed by a space. The result is terminated unless len is 0,
// when the buffer is left untouched.
const char *scsi_cdb_string(const uint8_t *cdb_ptr, char *cdb_string, size_t len)
{
	if (len == 0)
		return cdb_string;
	cdb_string[0] = '\0';
	if (cdb_ptr == nullptr)
		return cdb_string;
	int cdb_len;
	// The top three bits of the opcode give the command group and so the length: 0x28 >> 5 is 1,
	// for 10 bytes, and 0x88 >> 5 is 4, for 16. The remaining groups have no fixed length here, so
	// just the opcode is shown.
	switch ((cdb_ptr[0] >> 5) & 0x7) {
	case 0: cdb_len = 6; break;
	case 1:
	case 2: cdb_len = 10; break;
	case 4: cdb_len = 16; break;
	case 5: cdb_len = 12; break;
	default: cdb_len = 1; break;
	}
	size_t used = 0;
	for (int i = 0; i < cdb_len && used + 1 < len; i++) {
		int n = snprintf(cdb_string + used, len - used, "%x ", cdb_ptr[i]);
		if (n < 0)
			break;
		// snprintf reports the length it wanted, so used can pass len after a cut; the loop
		// condition then ends the loop.
		used += (size_t)n;
	}
	return cdb_string;
}

int scsi_command_string(struct ccb_scsi_io *csio, struct sbuf *sb)
{
	// inq points into cgd, so cgd has to live until the text has been written.
	union ccb cgd;
	const scsi_inquiry_data *inq =
	    fetch_inquiry(csio->ccb_h.path, &cgd) ? (const scsi_inquiry_data *)cgd.cgd.inq_data : nullptr;
	const uint8_t *cdb = csio_cdb(csio);
	if (cdb == nullptr)
		return -1;
	// Sixteen bytes at up to three characters each, plus the terminator, make 49.
	char cdb_str[49];
	sbuf_printf(sb, "%s. CDB: %s", scsi_op_desc(cdb[0], inq), scsi_cdb_string(cdb, cdb_str, sizeof(cdb_str)));
	return 0;
}

const char *scsi_status_string(struct ccb_scsi_io *csio)
{
	switch (csio->scsi_status) {
	case SCSI_STATUS_OK: return "OK";
	case SCSI_STATUS_CHECK_COND: return "Check Condition";
	case SCSI_STATUS_BUSY: return "Busy";
	case SCSI_STATUS_INTERMED: return "Intermediate";
	case SCSI_STATUS_INTERMED_COND_MET: return "Intermediate-Condition Met";
	case SCSI_STATUS_RESERV_CONFLICT: return "Reservation Conflict";
	case SCSI_STATUS_CMD_TERMINATED: return "Command Terminated";
	case SCSI_STATUS_QUEUE_FULL: return "Queue Full";
	case 0x30: return "ACA Active";
	case 0x40: return "Task Aborted";
	default: {
		// One buffer serves all unknown codes, so the next unknown status overwrites the text
		// returned here.
		static char unkstr[64];
		snprintf(unkstr, sizeof(unkstr), "Unknown %#x", csio->scsi_status);
		return unkstr;
	}
	}
}

// Answers 0 once the sense has been described and -1 when it cannot be read. On -1 the sbuf may
// already hold the command line.
int scsi_sense_sbuf(struct ccb_scsi_io *csio, struct sbuf *sb, int flags)
{
	if (csio == nullptr || sb == nullptr)
		return -1;
	char path_str[64];
	xpt_path_string(csio->ccb_h.path, path_str, sizeof(path_str));
	union ccb cgd;
	const scsi_inquiry_data *inq =
	    fetch_inquiry(csio->ccb_h.path, &cgd) ? (const scsi_inquiry_data *)cgd.cgd.inq_data : nullptr;
	if ((flags & SSS_FLAG_PRINT_COMMAND) != 0 && (csio->ccb_h.flags & CAM_CDB_PHYS) == 0) {
		sbuf_cat(sb, path_str);
		scsi_command_string(csio, sb);
		sbuf_printf(sb, "\n");
	}
	if ((csio->ccb_h.flags & CAM_SENSE_PHYS) != 0)
		return -1;
	// Only the bytes that arrived count; the rest read as zero.
	uint8_t b[SSD_FULL_SIZE] = {};
	// The length is capped at SSD_FULL_SIZE, so neither copy below can overrun b.
	uint32_t got = csio_sense_len(csio);
	if ((csio->ccb_h.flags & CAM_SENSE_PTR) != 0) {
		// With this flag the sense_data bytes hold a pointer to the sense and not the sense
		// itself.
		kptr32<uint8_t> p;
		memcpy(&p, csio->sense_data, sizeof(p));
		if (p.get() == nullptr)
			return -1;
		memcpy(b, p.get(), got);
	} else {
		memcpy(b, csio->sense_data, got);
	}
	// The same cut as in scsi_extract_sense. Byte 8 + n may be used only if extra is above n, so
	// 14 needs 7 and 17 needs 10.
	uint32_t extra = got >= 8 ? b[7] : 0;
	if (got >= 8 && extra > got - 8)
		extra = got - 8;
	scsi_sense_fields f;
	scsi_extract_sense((const scsi_sense_data *)b, got, &f);
	const bool info_valid = (b[0] & SSD_ERRCODE_VALID) != 0;
	const int32_t info = (int32_t)scsi_4btoul(&b[3]);

	sbuf_cat(sb, path_str);
	// Other codes do not use the layout decoded below, so the raw first byte is printed and the
	// work ends there.
	if (f.error_code != SSD_CURRENT_ERROR && f.error_code != SSD_DEFERRED_ERROR) {
		sbuf_printf(sb, "Sense Error Code 0x%x", b[0]);
		if (info_valid)
			sbuf_printf(sb, " at block no. %d (decimal)", info);
		sbuf_printf(sb, "\n");
		return 0;
	}
	if (f.error_code == SSD_DEFERRED_ERROR)
		sbuf_printf(sb, "Deferred Error: ");
	const char *kd, *ad;
	scsi_sense_desc(f.sense_key, f.asc, f.ascq, inq, &kd, &ad);
	sbuf_cat(sb, kd);
	if (info_valid) {
		// For the first four keys the information bytes are left out of the text; for a blank
		// check they are printed as a size.
		switch (f.sense_key) {
		case SSD_KEY_NOT_READY:
		case SSD_KEY_ILLEGAL_REQUEST:
		case SSD_KEY_UNIT_ATTENTION:
		case SSD_KEY_DATA_PROTECT:
			break;
		case SSD_KEY_BLANK_CHECK:
			sbuf_printf(sb, " req sz: %d (decimal)", info);
			break;
		default:
			if (info != 0) {
				if ((b[2] & SSD_ILI) != 0)
					sbuf_printf(sb, " ILI (length mismatch): %d", info);
				else
					sbuf_printf(sb, " info:%x", info);
			}
		}
	} else if (info != 0) {
		// The question mark shows that the device sent a value without setting the valid bit.
		sbuf_printf(sb, " info?:%x", info);
	}
	if (extra >= 4 && (b[8] | b[9] | b[10] | b[11]) != 0)
		sbuf_printf(sb, " csi:%x,%x,%x,%x", b[8], b[9], b[10], b[11]);
	sbuf_printf(sb, " asc:%x,%x\n", f.asc, f.ascq);
	sbuf_cat(sb, path_str);
	sbuf_cat(sb, ad);
	if (extra >= 7 && b[14] != 0)
		sbuf_printf(sb, " field replaceable unit: %x", b[14]);
	// The three bytes from 15 on depend on the sense key: for an illegal request they point at the
	// faulty byte, and for the recovered, medium and hardware errors they hold a retry count.
	if (extra >= 10 && (b[15] & SSD_SCS_VALID) != 0) {
		const uint32_t field = scsi_2btoul(&b[16]);
		switch (f.sense_key) {
		case SSD_KEY_ILLEGAL_REQUEST: {
			// The longest text, "bit 7 ", takes 7 bytes with its terminator.
			char bit_str[8] = "";
			if ((b[15] & SSD_FIELDPTR_BPV) != 0)
				snprintf(bit_str, sizeof(bit_str), "bit %d ", b[15] & SSD_FIELDPTR_BIT);
			sbuf_printf(sb, ": %s byte %d %sis invalid", (b[15] & SSD_FIELDPTR_CD) != 0 ? "Command" : "Data",
			    field, bit_str);
			break;
		}
		case SSD_KEY_RECOVERED_ERROR:
		case SSD_KEY_MEDIUM_ERROR:
		case SSD_KEY_HARDWARE_ERROR:
			sbuf_printf(sb, " actual retry count: %d", field);
			break;
		default:
			sbuf_printf(sb, " sks:%#x,%#x", b[15], field);
		}
	}
	sbuf_printf(sb, "\n");
	return 0;
}

// The text is built in the caller's buffer, so it lives as long as str does and is cut off when
// str_len is too small.
char *scsi_sense_string(struct ccb_scsi_io *csio, char *str, int str_len)
{
	struct sbuf sb;
	sbuf_new(&sb, str, str_len, SBUF_FIXEDLEN);
	scsi_sense_sbuf(csio, &sb, SSS_FLAG_PRINT_COMMAND);
	sbuf_finish(&sb);
	return sbuf_data(&sb);
}

void scsi_sense_print(struct ccb_scsi_io *csio)
{
	char str[512];
	struct sbuf sb;
	sbuf_new(&sb, str, sizeof(str), SBUF_FIXEDLEN);
	scsi_sense_sbuf(csio, &sb, SSS_FLAG_PRINT_COMMAND);
	sbuf_finish(&sb);
	// The text goes through "%s" so that a percent sign in it is not taken as a format.
	printf("%s", sbuf_data(&sb));
}

// Builds up to three parts, chosen by flags: the command, the CAM status and the SCSI status with
// its sense. It answers null when there is nothing to write to or flags is 0.
char *cam_error_string(union ccb *ccb, char *str, int str_len, uint32_t flags, uint32_t proto_flags)
{
	if (ccb == nullptr || str == nullptr || str_len <= 0 || flags == 0)
		return nullptr;
	const bool scsi = ccb->ccb_h.func_code == FC_SCSI_IO;
	if (scsi) {
		// A level is widened into the individual print bits, which are what the code below tests.
		// Bits that the caller set directly are kept.
		switch (proto_flags & CAM_EPF_LEVEL_MASK) {
		case CAM_EPF_MINIMAL: proto_flags |= CAM_EPF_PRINT_STATUS; break;
		case CAM_EPF_NORMAL:
		case CAM_EPF_ALL: proto_flags |= CAM_EPF_PRINT_STATUS | CAM_EPF_PRINT_SENSE; break;
		default: break;
		}
	}
	char path_str[64];
	xpt_path_string(ccb->ccb_h.path, path_str, sizeof(path_str));
	struct sbuf sb;
	sbuf_new(&sb, str, str_len, SBUF_FIXEDLEN);
	if ((flags & CAM_ESF_COMMAND) != 0) {
		sbuf_cat(&sb, path_str);
		if (scsi) {
			scsi_command_string(&ccb->csio, &sb);
			sbuf_printf(&sb, "\n");
		}
	}
	if ((flags & CAM_ESF_CAM_STATUS) != 0) {
		const cam_status_entry *e = cam_fetch_status_entry(ccb->ccb_h.status);
		sbuf_cat(&sb, path_str);
		if (e != nullptr)
			sbuf_printf(&sb, "CAM Status: %s\n", e->status_text);
		else
			sbuf_printf(&sb, "CAM Status: Unknown (%#x)\n", ccb->ccb_h.status);
	}
	if ((flags & CAM_ESF_PROTO_STATUS) != 0 && scsi &&
	    (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR) {
		if ((proto_flags & CAM_EPF_PRINT_STATUS) != 0) {
			sbuf_cat(&sb, path_str);
			sbuf_printf(&sb, "SCSI Status: %s\n", scsi_status_string(&ccb->csio));
		}
		// Sense bytes mean something only after a check condition whose automatic sense fetch
		// succeeded; otherwise the buffer holds nothing from this command. The 0 leaves out the
		// command line, which has its own flag above.
		if ((proto_flags & CAM_EPF_PRINT_SENSE) != 0 && ccb->csio.scsi_status == SCSI_STATUS_CHECK_COND &&
		    (ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0)
			scsi_sense_sbuf(&ccb->csio, &sb, 0);
	}
	sbuf_finish(&sb);
	return sbuf_data(&sb);
}

void cam_error_print(union ccb *ccb, uint32_t flags, uint32_t proto_flags)
{
	char str[512];
	// A null answer means there is nothing to print, so the uninitialised buffer is not touched.
	if (cam_error_string(ccb, str, sizeof(str), flags, proto_flags) != nullptr)
		printf("%s", str);
}
