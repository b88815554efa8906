// SCSI decoding and commands: sense data to recovery actions, the texts,
// inquiry patterns, the CDB size chosen for reads and writes; the
// transport's heaps and ccb queues.
#include "tests/ktest.h"
#include "tests/ktest_model.h"

#include "sys/cam/cam.h"
#include "sys/cam/cam_queue.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"

#include <initializer_list>

namespace {

// Clearing csio first leaves sense_resid at 0, so the full SSD_FULL_SIZE counts as received unless
// a test changes it. `extra` is the additional length in byte 7 and counts the bytes after byte 7:
// 10 reaches byte 17, 4 stops at byte 11, just short of the ASC, and 5 takes in the ASC at byte 12
// but not the ASCQ at 13.
void set_sense(struct ccb_scsi_io *csio, uint8_t code, uint8_t key, uint8_t extra, uint8_t asc, uint8_t ascq)
{
	memset(csio, 0, sizeof(*csio));
	csio->sense_len = SSD_FULL_SIZE;
	csio->sense_data[0] = code;
	csio->sense_data[2] = key;
	csio->sense_data[7] = extra;
	csio->sense_data[12] = asc;
	csio->sense_data[13] = ascq;
}

// Returns buf so that a call can stand inside another call's arguments. buf must hold
// INQ_DATA_SIZE bytes. The names go in without a terminator and without a length check, so vendor
// must fit 8 characters and product 16, or they run into the next field.
uint8_t *inquiry(uint8_t *buf, uint8_t type, bool removable, const char *vendor, const char *product)
{
	memset(buf, 0, INQ_DATA_SIZE);
	buf[0] = type;
	buf[1] = removable ? 0x80 : 0;
	buf[2] = 2;
	// Identity fields are padded with blanks, not zeros: 8 bytes of vendor, 16 of product and 4 of
	// revision make the 28. "SONY" is thus stored as "SONY" and four blanks.
	memset(buf + 8, ' ', 28);
	memcpy(buf + 8, vendor, strlen(vendor));
	memcpy(buf + 16, product, strlen(product));
	return buf;
}

} // namespace

KTEST(ScsiSense, ActionsByKeyAscAndFlags)
{
	struct row {
		uint8_t code, key, extra, asc, ascq;
		uint32_t flags;
		// The whole word is compared, so a changed flag bit fails a row just as a changed action
		// does. SF_QUIET_IR and SF_NO_PRINT, for instance, take 0x000800 out of 0x020816 and leave
		// 0x020016, while SF_PRINT_ALWAYS adds that same bit to a result of 0.
		uint32_t action;
	} rows[] = {
		{0x70, 0x0, 10, 0x00, 0x00, 0, 0x000000},
		{0x70, 0x3, 10, 0x11, 0x00, 0, 0x010905},    // unrecovered read error
		{0x70, 0x2, 10, 0x04, 0x01, 0, 0x040310},    // becoming ready
		{0x70, 0x2, 10, 0x04, 0x02, 0, 0x030106},    // needs START UNIT
		{0x70, 0x6, 10, 0x29, 0x00, 0, 0x020806},    // power on: fails
		{0x70, 0x6, 10, 0x29, 0x00, SF_RETRY_UA, 0x010906}, // unless retrying unit attentions
		{0x70, 0x6, 10, 0x28, 0x00, SF_RETRY_UA, 0x010906},
		{0x70, 0x1, 10, 0x11, 0x00, 0, 0x000800},    // recovered: nothing, whatever the ASC
		{0x70, 0x1, 10, 0x5d, 0x00, 0, 0x000800},
		{0x70, 0x5, 10, 0x24, 0x00, 0, 0x020816},
		{0x70, 0x5, 10, 0x24, 0x00, SF_QUIET_IR, 0x020016},
		{0x70, 0x5, 10, 0x24, 0x00, SF_NO_PRINT, 0x020016},
		{0x70, 0x3, 10, 0x11, 0x00, SF_NO_PRINT, 0x010105},
		{0x70, 0x0, 10, 0x00, 0x00, SF_PRINT_ALWAYS, 0x000800},
		{0x71, 0x3, 10, 0x11, 0x00, 0, 0x010900},    // deferred
		{0x70, 0x7, 10, 0x27, 0x00, 0, 0x02080d},
		{0x70, 0x3, 10, 0x40, 0x93, 0, 0x010d05},    // inside the 40/80-40/FF range
		{0x70, 0x3, 10, 0x70, 0x42, 0, 0x010d05},
		{0x70, 0x3, 4, 0x11, 0x00, 0, 0x010905},     // too short for the ASC: the key's action
		{0x70, 0x2, 4, 0x04, 0x02, 0, 0x040310},
		{0x70, 0x2, 5, 0x04, 0x02, 0, 0x040305},     // ASC counts, ASCQ 0: 04/00
		{0x70, 0x2, 10, 0x04, 0x55, 0, 0x040310},    // no row: the key's action
		{0x70, 0xb, 10, 0x47, 0x00, 0, 0x010905},
	};
	for (const auto &r : rows) {
		union ccb ccb;
		set_sense(&ccb.csio, r.code, r.key, r.extra, r.asc, r.ascq);
		// No inquiry data is given, so no row here depends on a particular device;
		// QuirkRowsComeFirst covers those.
		KT_EXPECT_EQ(scsi_error_action(&ccb.csio, nullptr, r.flags), r.action);
	}
}

KTEST(ScsiSense, ExtractIsBoundedByWhatCame)
{
	union ccb ccb;
	set_sense(&ccb.csio, 0x70, 0x2, 10, 0x04, 0x02);
	scsi_sense_fields f;
	// The device gave 12 bytes: the ASC is not among them.
	ccb.csio.sense_resid = SSD_FULL_SIZE - 12;
	// What arrived is sense_len less sense_resid, here 12 bytes, although byte 7 still promises
	// more. With all the bytes present 04/02 gives 0x030106; without the ASC the answer falls back
	// to the one for the NOT READY key.
	KT_EXPECT_EQ(scsi_error_action(&ccb.csio, nullptr, 0), 0x040310u);
	// The lengths 12, 13 and 14 step over the boundary one byte at a time: neither code, then the
	// ASC in byte 12 alone, then the ASCQ in byte 13 as well. A field out of reach must read as 0,
	// not keep its earlier value, since f is reused.
	scsi_extract_sense((const scsi_sense_data *)ccb.csio.sense_data, 12, &f);
	KT_EXPECT_EQ(f.asc, 0);
	scsi_extract_sense((const scsi_sense_data *)ccb.csio.sense_data, 13, &f);
	KT_EXPECT_EQ(f.asc, 4);
	KT_EXPECT_EQ(f.ascq, 0);
	scsi_extract_sense((const scsi_sense_data *)ccb.csio.sense_data, 14, &f);
	KT_EXPECT_EQ(f.asc, 4);
	KT_EXPECT_EQ(f.ascq, 2);
	// A residual above the length leaves nothing.
	ccb.csio.sense_resid = 200;
	// Subtracting the residual unchecked would go below zero, or wrap to a huge length. The
	// expected result is the one for no sense at all, although the buffer still holds key 2.
	KT_EXPECT_EQ(scsi_error_action(&ccb.csio, nullptr, 0), 0x000000u);
	scsi_extract_sense((const scsi_sense_data *)ccb.csio.sense_data, 0, &f);
	KT_EXPECT_EQ(f.sense_key, 0);
}

KTEST(ScsiSense, QuirkRowsComeFirst)
{
	uint8_t inq[INQ_DATA_SIZE];
	union ccb ccb;
	set_sense(&ccb.csio, 0x70, 0x2, 10, 0x04, 0x0b);
	// This call and the next differ only in the removable bit. The fixed disk gets the device's
	// own action, the same value as for 04/02, and the removable one gets the action of the NOT
	// READY key.
	KT_EXPECT_EQ(scsi_error_action(&ccb.csio, (const scsi_inquiry_data *)inquiry(inq, 0, false, "QUANTUM", "FIREBALL ST3"), 0), 0x030106u);
	KT_EXPECT_EQ(scsi_error_action(&ccb.csio, (const scsi_inquiry_data *)inquiry(inq, 0, true, "QUANTUM", "FIREBALL ST3"), 0), 0x040310u);
	set_sense(&ccb.csio, 0x70, 0x2, 10, 0x04, 0x00);
	// Here vendor and media type agree in both calls and the product decides: the second SONY
	// device gets the general action for 04/00.
	KT_EXPECT_EQ(scsi_error_action(&ccb.csio, (const scsi_inquiry_data *)inquiry(inq, 0, true, "SONY", "SMO-F541"), 0), 0x030106u);
	KT_EXPECT_EQ(scsi_error_action(&ccb.csio, (const scsi_inquiry_data *)inquiry(inq, 0, true, "SONY", "CD-ROM"), 0), 0x040305u);
}

KTEST(ScsiSense, Texts)
{
	const char *k, *a;
	scsi_sense_desc(0x3, 0x11, 0x00, nullptr, &k, &a);
	KT_EXPECT_STREQ(k, "MEDIUM ERROR");
	KT_EXPECT_STREQ(a, "Unrecovered read error");
	scsi_sense_desc(0x6, 0x29, 0x01, nullptr, &k, &a);
	KT_EXPECT_STREQ(a, "Power on occurred");
	scsi_sense_desc(0x3, 0x08, 0x03, nullptr, &k, &a);
	KT_EXPECT_STREQ(a, "Logical unit communication crc error (ultra-dma/32)");
	// Codes without a row are still told apart. SCSI leaves 0x80 to 0xff to vendors in either
	// byte, so ASC 0x90 and ASCQ 0x90 each get a vendor text, while 04/55 lies below that and is
	// called reserved.
	scsi_sense_desc(0x3, 0x90, 0x00, nullptr, &k, &a);
	KT_EXPECT_STREQ(a, "Vendor Specific ASC");
	scsi_sense_desc(0x3, 0x04, 0x90, nullptr, &k, &a);
	KT_EXPECT_STREQ(a, "Vendor Specific ASCQ");
	scsi_sense_desc(0x3, 0x04, 0x55, nullptr, &k, &a);
	KT_EXPECT_STREQ(a, "Reserved ASC/ASCQ pair");
	uint8_t inq[INQ_DATA_SIZE];
	KT_EXPECT_STREQ(scsi_op_desc(0x28, (scsi_inquiry_data *)inquiry(inq, 0, false, "A", "B")), "READ(10)");
	// An opcode's name depends on the device type: 0x28 has no name for type 1, a tape. Type 14,
	// the simplified disk, is expected to share the names of type 0.
	KT_EXPECT_STREQ(scsi_op_desc(0x28, (scsi_inquiry_data *)inquiry(inq, 1, false, "A", "B")),
	    "Vendor Specific Command");
	KT_EXPECT_STREQ(scsi_op_desc(0x28, (scsi_inquiry_data *)inquiry(inq, 14, false, "A", "B")), "READ(10)");
	KT_EXPECT_STREQ(cam_fetch_status_entry(0x1b)->status_text, "Unconditionally Re-queue Request");
	// Flag bits can be set above the status code, so 0x40 has to be dropped before the lookup. A
	// code with no entry, such as 0x20, gives a null pointer, which a caller must test before it
	// reads status_text.
	KT_EXPECT_STREQ(cam_fetch_status_entry(0x40 | 0x0c)->status_text, "SCSI Status Error");
	KT_EXPECT_TRUE(cam_fetch_status_entry(0x20) == nullptr);
}

KTEST(ScsiSense, TableIsSortedForTheSearch)
{
	for (int i = 1; i < asc_table_size; i++) {
		// Both codes form one number, ASC in the high byte, so 04/02 becomes 0x0402. The
		// comparison is strict, which rules out duplicates as well as disorder; a new row must go
		// in at its sorted place.
		int prev = asc_table[i - 1].asc << 8 | asc_table[i - 1].ascq;
		int cur = asc_table[i].asc << 8 | asc_table[i].ascq;
		KT_EXPECT_LT(prev, cur);
	}
	// Every row is found by its own codes.
	for (int i = 0; i < asc_table_size; i++) {
		const sense_key_table_entry *se;
		const asc_table_entry *ae;
		fetchtableentries(3, asc_table[i].asc, asc_table[i].ascq, nullptr, &se, &ae);
		// The address is compared, not the contents, so landing on a neighbour with the same text
		// or action still fails. This takes in the rows that close a range, which must be found as
		// themselves when their exact code is asked for.
		KT_EXPECT_TRUE(ae == &asc_table[i]);
	}
}

KTEST(ScsiCommands, ReadWriteCdbSize)
{
	struct row {
		// `min` is the smallest CDB the caller accepts; the address, the count and byte2 can only
		// push the size up. Each limit is tried at its edge: 0x1fffff is the last address that
		// fits 21 bits, 0x10000 blocks need more than a 16-bit count, and 0x100000000 needs more
		// than a 32-bit address.
		int readop, min;
		uint64_t lba;
		uint32_t count;
		uint8_t byte2;
		uint8_t len, opcode;
	} rows[] = {
		{1, 6, 0x1000, 8, 0, 6, READ_6},
		{0, 6, 0x1fffff, 255, 0, 6, WRITE_6},
		{1, 6, 0x200000, 8, 0, 10, READ_10},
		{1, 6, 0, 256, 0, 10, READ_10},
		{1, 6, 0, 0, 0, 10, READ_10},       // no blocks: READ(6) would read 256
		{1, 6, 0, 8, 0x10, 10, READ_10},
		{0, 10, 0, 8, 0, 10, WRITE_10},
		{1, 12, 0, 8, 0, 12, READ_12},
		{1, 6, 0, 0x10000, 0, 12, READ_12},
		{1, 6, 0x100000000ull, 8, 0, 16, READ_16},
		{0, 16, 0, 1, 0, 16, WRITE_16},
	};
	for (const auto &r : rows) {
		union ccb ccb;
		memset(&ccb, 0, sizeof(ccb));
		// The command is built but never sent, so one byte will do although a row may describe
		// 65536 blocks.
		uint8_t buf[1];
		scsi_read_write(&ccb.csio, 4, nullptr, MSG_SIMPLE_Q_TAG, r.readop, r.byte2, r.min, r.lba, r.count, buf,
		    512, 32, 60000);
		KT_EXPECT_EQ(ccb.csio.cdb_len, r.len);
		KT_EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[0], r.opcode);
		KT_EXPECT_EQ(ccb.ccb_h.flags & CAM_DIR_MASK, r.readop ? CAM_DIR_IN : CAM_DIR_OUT);
		const uint8_t *c = ccb.csio.cdb_io.cdb_bytes;
		switch (r.len) {
		case 6:
			// The address has 21 bits: five in byte 1, then bytes 2 and 3. The mask drops the top
			// three bits of byte 1, which are not part of it. For 0x1fffff the bytes are 1f, ff,
			// ff.
			KT_EXPECT_EQ((uint64_t)((c[1] & 0x1f) << 16 | c[2] << 8 | c[3]), r.lba);
			KT_EXPECT_EQ(c[4], r.count);
			break;
		case 10:
			// The 10-byte form keeps a 32-bit address in bytes 2 to 5 and a 16-bit count in bytes
			// 7 and 8; byte 6 between them belongs to neither. It is also the form that has room
			// for byte2, so 0x10 there rules out the 6-byte one.
			KT_EXPECT_EQ(scsi_4btoul(c + 2), r.lba);
			KT_EXPECT_EQ(scsi_2btoul(c + 7), r.count);
			KT_EXPECT_EQ(c[1], r.byte2);
			break;
		case 12:
			KT_EXPECT_EQ(scsi_4btoul(c + 2), r.lba);
			KT_EXPECT_EQ(scsi_4btoul(c + 6), r.count);
			break;
		// The rows use just 6, 10, 12 and 16, so this is the 16-byte form: the address takes eight
		// bytes from byte 2 and the count four from byte 10. 0x100000000 puts a 1 in byte 5.
		default:
			KT_EXPECT_EQ(scsi_8btou64(c + 2), r.lba);
			KT_EXPECT_EQ(scsi_4btoul(c + 10), r.count);
		}
	}
	union ccb ccb;
	scsi_read_capacity_16(&ccb.csio, 4, nullptr, MSG_SIMPLE_Q_TAG, 0, nullptr, 12, 32, 60000);
	KT_EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[0], SERVICE_ACTION_IN);
	KT_EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[1], SRC16_SERVICE_ACTION);
	KT_EXPECT_EQ(scsi_4btoul(ccb.csio.cdb_io.cdb_bytes + 10), 12u);
	scsi_start_stop(&ccb.csio, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 1, 0, 32, 50000);
	// Start and load/eject are both asked for, bits 0x01 and 0x02 of byte 4, hence 0x03.
	KT_EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[4], 0x03);
	KT_EXPECT_TRUE((ccb.ccb_h.flags & CAM_HIGH_POWER) != 0);
	// A delay of 50 is refused as too small, while 0 is not taken literally but selects the
	// minimum, which the next check shows to be 100.
	KT_EXPECT_EQ(set_scsi_delay(50), EINVAL);
	KT_EXPECT_EQ(set_scsi_delay(0), 0);
	KT_EXPECT_EQ(scsi_delay, 100);
	// scsi_delay is global, so it is left at 2000 rather than at the minimum for whatever runs
	// next.
	KT_EXPECT_EQ(set_scsi_delay(2000), 0);
}

KTEST(ScsiInquiry, PatternsAndStrings)
{
	uint8_t inq[INQ_DATA_SIZE];
	inquiry(inq, 0, true, "SanDisk", "Micro Cruzer");
	struct scsi_inquiry_pattern p = {T_DIRECT, SIP_MEDIA_REMOVABLE, "SanDisk", "Micro Cruzer", "*"};
	// A match returns 0 and a mismatch -1, so the result must not be read as a truth value. Type,
	// media, vendor, product and revision must all agree; changing the media type alone is enough
	// to fail below.
	KT_EXPECT_EQ(scsi_inquiry_match(inq, &p), 0);
	p.media_type = SIP_MEDIA_FIXED;
	KT_EXPECT_EQ(scsi_inquiry_match(inq, &p), -1);
	p = {T_ANY, 3, "San*", "Micr? Cruzer", "*"};
	KT_EXPECT_EQ(scsi_inquiry_match(inq, &p), 0);
	p = {T_ANY, 3, "SanDisk", "Micro", "*"};  // the rest of the field is not blank
	KT_EXPECT_EQ(scsi_inquiry_match(inq, &p), -1);
	// A program's pattern with no terminator is read only within its fields.
	struct scsi_static_inquiry_pattern sp;
	// With 'X' in each byte no string ends inside its field, so a comparison that waited for a NUL
	// would run on past the structure.
	memset(&sp, 'X', sizeof(sp));
	sp.type = T_ANY;
	sp.media_type = 3;
	KT_EXPECT_EQ(scsi_static_inquiry_match(inq, &sp), -1);
	// The explicit NULs end the strings early, and the product field still holds 'X' after its
	// "*". The match shows that bytes after the terminator are ignored.
	memcpy(sp.vendor, "SanDisk\0", 8);
	memcpy(sp.product, "*\0", 2);
	memcpy(sp.revision, "*\0", 2);
	KT_EXPECT_EQ(scsi_static_inquiry_match(inq, &sp), 0);

	uint8_t out[16];
	// Leading blanks and the blanks and NULs at the end are dropped, and the unprintable byte
	// becomes a backslash with three octal digits.
	cam_strvis(out, (const uint8_t *)"  ab\001c  \0", 10, sizeof(out));
	KT_EXPECT_STREQ((char *)out, "ab\\001c");
	// Five bytes cannot hold the four-character escape together with the rest, so the byte turns
	// into '?'. "ab?c" and its terminator then fill the buffer exactly.
	cam_strvis(out, (const uint8_t *)"ab\001c", 4, 5);
	KT_EXPECT_STREQ((char *)out, "ab?c");
	// The length 4 is the width of a blank-padded field. Blanks after the pattern's end are
	// accepted, but '?' needs a real character, so "a" followed by padding does not match "a?". A
	// mismatch gives 1 here.
	KT_EXPECT_EQ(cam_strmatch((const uint8_t *)"ab  ", (const uint8_t *)"a?", 4), 0);
	KT_EXPECT_EQ(cam_strmatch((const uint8_t *)"a   ", (const uint8_t *)"a?", 4), 1);

	// A short answer leaves no stale bytes behind it.
	uint8_t answer[36];
	memset(answer, 0xee, sizeof(answer));
	memset(out, 0, sizeof(out));
	// The old contents differ from both the answer's 0xee and the expected 0, so a byte that was
	// neither copied nor cleared would show up.
	memset(inq, 0xaa, sizeof(inq));
	scsi_inquiry_copy(answer, 36, inq);
	KT_EXPECT_EQ(inq[35], 0xee);
	KT_EXPECT_EQ(inq[36], 0);
	KT_EXPECT_EQ(inq[255], 0);
	scsi_inquiry_copy(answer, 100000, inq);
}

namespace {

// pinfo must stay the first member: the queue hands back camq_entry_info pointers, and the test
// casts them straight to qent.
struct qent {
	camq_entry_info pinfo;
	int id;
};

} // namespace

KTEST(CamQueue, HeapOrderAndRemoval)
{
	struct camq q;
	KT_ASSERT_EQ(camq_init(&q, 64), 0);
	qent e[64];
	for (int i = 0; i < 3; i++) {
		e[i].id = i;
		e[i].pinfo.priority = i == 2 ? 0 : 1;
		// The caller stamps the generation, and it settles ties between equal priorities. An entry
		// inserted without a fresh number could overtake older ones.
		e[i].pinfo.generation = ++q.generation;
		camq_insert(&q, &e[i].pinfo);
	}
	// Priority 0 overtakes; equals leave in submission order.
	KT_EXPECT_EQ(((qent *)camq_remove(&q, 1))->id, 2);
	// The heap counts from 1, so index 1 is the entry to run next. Index 0 is no entry and gives
	// null, as does an empty queue.
	KT_EXPECT_EQ(((qent *)camq_remove(&q, 1))->id, 0);
	KT_EXPECT_EQ(((qent *)camq_remove(&q, 1))->id, 1);
	KT_EXPECT_TRUE(camq_remove(&q, 1) == nullptr);
	KT_EXPECT_TRUE(camq_remove(&q, 0) == nullptr);

	// Random inserts, removals from the middle and priority changes against
	// a sorted model; generations across the wrap.
	rng r = {29};
	// An index of -1 marks a slot as free. It must be set before the loop, since most of the array
	// has not been written yet and the search for a slot reads it.
	for (auto &x : e)
		x.pinfo.index = -1;
	// Fifteen inserts bring the counter to 0xffffffff and the sixteenth to 0, so the wrap comes
	// early, while old and new generations share the heap.
	q.generation = 0xfffffff0u;
	int n = 0;
	for (int step = 0; step < 2000; step++) {
		uint32_t op = r.next() % 4;
		// About half the steps insert, a quarter change a priority and a quarter remove. A full
		// heap turns an insert into a removal, and an empty one lets the other steps pass without
		// effect. With n below 64 a free slot surely exists, so `slot` is not -1 when it is used.
		if (n < 64 && op < 2) {
			int slot = -1;
			for (int i = 0; i < 64 && slot < 0; i++)
				if (e[i].pinfo.index == -1)
					slot = i;
			e[slot].id = slot;
			e[slot].pinfo.priority = r.next() % 4;
			e[slot].pinfo.generation = ++q.generation;
			camq_insert(&q, &e[slot].pinfo);
			n++;
		} else if (n > 0 && op == 2) {
			// Indexes run from 1 to entries, so the root, inner nodes and leaves all come up, and
			// the new priority may move an entry either way or not at all.
			camq_change_priority(&q, (int)(1 + r.next() % q.entries), r.next() % 4);
		} else if (n > 0) {
			int idx = (int)(1 + r.next() % q.entries);
			camq_entry_info *gone = camq_remove(&q, idx);
			KT_ASSERT_TRUE(gone != nullptr);
			// Removal has to reset the index: the slot search above relies on it to see the entry
			// as free again.
			KT_EXPECT_EQ(gone->index, -1);
			n--;
		}
		KT_ASSERT_EQ(q.entries, (uint32_t)n);
		for (uint32_t i = 1; i <= q.entries; i++) {
			// Each entry records its own position, and it must follow the entry through every
			// swap; otherwise a later removal by that index would take out another entry.
			KT_ASSERT_EQ(q.queue_array[i]->index, (int32_t)i);
			if (i > 1) {
				camq_entry_info *p = q.queue_array[i / 2], *c = q.queue_array[i];
				// The differences are taken as signed 32-bit numbers so that order survives the
				// wrap: a parent of generation 0xffffffff and a child of 0 differ by -1, so the
				// parent is older. This holds as long as the two are less than 2^31 apart.
				bool after = (int32_t)(p->priority - c->priority) > 0 ||
				    (p->priority == c->priority && (int32_t)(p->generation - c->generation) > 0);
				KT_ASSERT_TRUE(!after);
			}
		}
	}
	camq_fini(&q);
}

KTEST(CamQueue, CcbQueueShrinkWhileBusy)
{
	struct cam_ccbq cq;
	KT_ASSERT_EQ(cam_ccbq_init(&cq, 4), 0);
	union ccb c[3];
	memset(c, 0, sizeof(c));
	for (auto &x : c) {
		// The four calls follow a ccb's life, and the order matters: reserve an opening, queue it,
		// take it off the queue, then count it as active. Three rounds on a size of 4 leave one
		// opening.
		cam_ccbq_take_opening(&cq);
		cam_ccbq_insert_ccb(&cq, &x);
		cam_ccbq_remove_ccb(&cq, &x);
		cam_ccbq_send_ccb(&cq, &x);
	}
	KT_EXPECT_EQ(cq.dev_active, 3);
	KT_EXPECT_EQ(cq.dev_openings, 1);
	KT_EXPECT_EQ(cq.devq_openings, 1);
	// Three active and a size of 2: no room left, the heap keeps its size
	// and both opening counts go down by two.
	KT_EXPECT_EQ(cam_ccbq_resize(&cq, 2), CAM_REQ_CMP);
	KT_EXPECT_EQ(cq.queue.array_size, 4u);
	// A negative count is a debt that completions pay off: 1 less 2 gives -1, and the three
	// completions below bring it to 2, the new size.
	KT_EXPECT_EQ(cq.dev_openings, -1);
	KT_EXPECT_EQ(cq.devq_openings, -1);
	// Completions come out of the middle of the active list.
	cam_ccbq_ccb_done(&cq, &c[1]);
	KT_EXPECT_TRUE(cq.active_head == &c[0]);
	KT_EXPECT_TRUE(c[0].ccb_h.xpt_links.next == &c[2]);
	// The middle entry went first; now the tail goes, and then the last one left, so each kind of
	// unlinking is used, and both ends of the list must finish as null.
	cam_ccbq_ccb_done(&cq, &c[2]);
	cam_ccbq_ccb_done(&cq, &c[0]);
	KT_EXPECT_TRUE(cq.active_head == nullptr && cq.active_tail == nullptr);
	KT_EXPECT_EQ(cq.dev_active, 0);
	KT_EXPECT_EQ(cq.dev_openings, 2);
	cam_ccbq_fini(&cq);
}

namespace {

// A check condition with fixed-format sense; the ccb has no path.
struct sense_byte {
	int at;
	uint8_t v;
};

// `got` is how many sense bytes the device is said to have sent; it must not exceed SSD_FULL_SIZE.
// Bytes listed beyond it are still stored, which lets a test prove that they are not read. Each
// `at` must lie inside sense_data, as nothing checks it.
void sense_ccb(union ccb *ccb, std::initializer_list<sense_byte> bytes, uint8_t got = SSD_FULL_SIZE)
{
	memset(ccb, 0, sizeof(*ccb));
	ccb->ccb_h.func_code = FC_SCSI_IO;
	ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
	ccb->csio.scsi_status = SCSI_STATUS_CHECK_COND;
	ccb->csio.sense_len = SSD_FULL_SIZE;
	ccb->csio.sense_resid = (uint8_t)(SSD_FULL_SIZE - got);
	ccb->csio.cdb_len = 10;
	ccb->csio.cdb_io.cdb_bytes[0] = READ_10;
	// The CDB is a READ(10) of 8 blocks at block 0x20; bytes 5 and 8 are the low ends of the
	// address and the count. It prints as "28 0 0 0 0 20 0 0 8 0".
	ccb->csio.cdb_io.cdb_bytes[5] = 0x20;
	ccb->csio.cdb_io.cdb_bytes[8] = 8;
	for (auto [at, v] : bytes)
		ccb->csio.sense_data[at] = v;
}

} // namespace

KTEST(ScsiSense, PrinterFields)
{
	struct row {
		// The bytes behind each list live as long as `rows` because the lists are initialised in
		// place. A list copied out of a shorter-lived row would point at dead storage.
		std::initializer_list<sense_byte> bytes;
		uint8_t got;
		// For an illegal request, byte 15 says how to read the pointer in bytes 16 and 17. 0xcb is
		// 0x80 (valid), 0x40 (in the command), 0x08 (bit number valid) and 3, so with pointer 2 it
		// reads "Command byte 2 bit 3". 0x80 alone with bytes 1 and 4 means data byte 0x0104, 260.
		// Likewise 0x80 in byte 0 vouches for the information in bytes 3 to 6; without it a
		// nonzero value is printed as "info?".
		const char *text;
	} rows[] = {
		{{{0, 0x70}, {2, 0x3}, {7, 10}, {12, 0x11}}, 32, "(nopath): MEDIUM ERROR asc:11,0\n(nopath): Unrecovered read error\n"},
		// Information valid: a medium error gives it, a unit attention does not.
		{{{0, 0xf0}, {2, 0x3}, {3, 0}, {4, 0}, {5, 0x12}, {6, 0x34}, {7, 10}, {12, 0x11}}, 32,
		    "(nopath): MEDIUM ERROR info:1234 asc:11,0\n(nopath): Unrecovered read error\n"},
		{{{0, 0xf0}, {2, 0x6}, {6, 0x34}, {7, 10}, {12, 0x29}}, 32,
		    "(nopath): UNIT ATTENTION asc:29,0\n(nopath): Power on, reset, or bus device reset occurred\n"},
		{{{0, 0xf0}, {2, 0x8}, {6, 9}, {7, 10}}, 32,
		    "(nopath): BLANK CHECK req sz: 9 (decimal) asc:0,0\n(nopath): No additional sense information\n"},
		{{{0, 0xf0}, {2, 0x24}, {6, 7}, {7, 10}}, 32,
		    "(nopath): HARDWARE FAILURE ILI (length mismatch): 7 asc:0,0\n(nopath): No additional sense information\n"},
		{{{0, 0x70}, {2, 0x3}, {6, 5}, {7, 10}, {12, 0x11}}, 32,
		    "(nopath): MEDIUM ERROR info?:5 asc:11,0\n(nopath): Unrecovered read error\n"},
		// Command-specific bytes, the replaceable unit, key-specific fields.
		{{{0, 0x70}, {2, 0x4}, {7, 10}, {9, 0xab}, {12, 0x44}, {14, 0x3c}}, 32,
		    "(nopath): HARDWARE FAILURE csi:0,ab,0,0 asc:44,0\n(nopath): Internal target failure field replaceable unit: 3c\n"},
		{{{0, 0x70}, {2, 0x5}, {7, 10}, {12, 0x24}, {15, 0xcb}, {17, 2}}, 32,
		    "(nopath): ILLEGAL REQUEST asc:24,0\n(nopath): Invalid field in CDB: Command byte 2 bit 3 is invalid\n"},
		{{{0, 0x70}, {2, 0x5}, {7, 10}, {12, 0x26}, {15, 0x80}, {16, 1}, {17, 4}}, 32,
		    "(nopath): ILLEGAL REQUEST asc:26,0\n(nopath): Invalid field in parameter list: Data byte 260 is invalid\n"},
		{{{0, 0x70}, {2, 0x1}, {7, 10}, {12, 0x17}, {13, 1}, {15, 0x80}, {17, 3}}, 32,
		    "(nopath): RECOVERED ERROR asc:17,1\n(nopath): Recovered data with retries actual retry count: 3\n"},
		{{{0, 0x70}, {2, 0x2}, {7, 10}, {12, 0x04}, {13, 0x04}, {15, 0x80}, {16, 0x40}}, 32,
		    "(nopath): NOT READY asc:4,4\n(nopath): Logical unit not ready, format in progress sks:0x80,0x4000\n"},
		// Deferred errors and other response codes.
		{{{0, 0x71}, {2, 0x3}, {7, 10}, {12, 0x0c}}, 32, "(nopath): Deferred Error: MEDIUM ERROR asc:c,0\n(nopath): Write error\n"},
		{{{0, 0xf2}, {6, 0x10}}, 32, "(nopath): Sense Error Code 0xf2 at block no. 16 (decimal)\n"},
		// A short answer: an additional length past what came is not believed,
		// and the fields beyond it are not read.
		{{{0, 0x70}, {2, 0x5}, {7, 0xff}, {12, 0x24}, {14, 0x11}, {15, 0xc0}}, 14,
		    "(nopath): ILLEGAL REQUEST asc:24,0\n(nopath): Invalid field in CDB\n"},
		{{{0, 0x70}, {2, 0x5}, {7, 0xff}, {12, 0x24}}, 12, "(nopath): ILLEGAL REQUEST asc:0,0\n(nopath): No additional sense information\n"},
		// Inside a range: the text of the row it starts from.
		{{{0, 0x70}, {2, 0x4}, {7, 10}, {12, 0x40}, {13, 0x91}}, 32,
		    "(nopath): HARDWARE FAILURE asc:40,91\n(nopath): Diagnostic failure: ASCQ = Component ID\n"},
		{{{0, 0x70}, {2, 0x4}, {7, 10}, {12, 0x71}, {13, 0x01}}, 32,
		    "(nopath): HARDWARE FAILURE asc:71,1\n(nopath): Decompression exception long: ASCQ = Algorithm ID\n"},
	};
	for (const auto &r : rows) {
		union ccb ccb;
		sense_ccb(&ccb, r.bytes, r.got);
		char buf[512];
		struct sbuf sb;
		sbuf_new(&sb, buf, sizeof(buf), SBUF_FIXEDLEN);
		KT_EXPECT_EQ(scsi_sense_sbuf(&ccb.csio, &sb, 0), 0);
		// The sbuf must be finished before its data is read, as this adds the terminator.
		// SBUF_FIXEDLEN keeps it inside buf.
		sbuf_finish(&sb);
		KT_EXPECT_STREQ(sbuf_data(&sb), r.text);
	}
	union ccb ccb;
	sense_ccb(&ccb, {{0, 0x70}, {2, 0x3}, {7, 10}, {12, 0x11}});
	char buf[512];
	// The string form puts the command line ahead of the text that scsi_sense_sbuf produces alone.
	KT_EXPECT_STREQ(scsi_sense_string(&ccb.csio, buf, sizeof(buf)),
	    "(nopath): READ(10). CDB: 28 0 0 0 0 20 0 0 8 0 \n(nopath): MEDIUM ERROR asc:11,0\n"
	    "(nopath): Unrecovered read error\n");
	// A small buffer cuts the text short and stays terminated.
	KT_EXPECT_STREQ(scsi_sense_string(&ccb.csio, buf, 12), "(nopath): R");
	KT_EXPECT_EQ(scsi_sense_sbuf(nullptr, nullptr, 0), -1);
	// With this flag the sense area holds a physical address rather than the bytes themselves, so
	// there is nothing to decode and the call must fail.
	ccb.ccb_h.flags |= CAM_SENSE_PHYS;
	struct sbuf sb;
	sbuf_new(&sb, buf, sizeof(buf), SBUF_FIXEDLEN);
	KT_EXPECT_EQ(scsi_sense_sbuf(&ccb.csio, &sb, 0), -1);
	sbuf_delete(&sb);
}

KTEST(ScsiSense, ErrorStringPartsAndLevels)
{
	union ccb ccb;
	sense_ccb(&ccb, {{0, 0x70}, {2, 0x6}, {7, 10}, {12, 0x28}});
	const char *cmd = "(nopath): READ(10). CDB: 28 0 0 0 0 20 0 0 8 0 \n";
	const char *cam = "(nopath): CAM Status: SCSI Status Error\n";
	const char *st = "(nopath): SCSI Status: Check Condition\n";
	const char *sense = "(nopath): UNIT ATTENTION asc:28,0\n(nopath): Not ready to ready change, medium may have changed\n";
	struct row {
		// `parts` selects the layers to report and `level` how much to say about them.
		// CAM_EPF_MINIMAL keeps the SCSI status but drops the sense, CAM_EPF_NONE drops both, and
		// CAM_EPF_PRINT_SENSE brings back the sense alone. The command and the CAM status appear
		// at each level used here.
		uint32_t parts, level;
		// Unused places are null through aggregate initialisation, and the loop that joins the
		// expected text skips them.
		const char *pieces[4];
	} rows[] = {
		{CAM_ESF_ALL, CAM_EPF_ALL, {cmd, cam, st, sense}},
		{CAM_ESF_ALL, CAM_EPF_NORMAL, {cmd, cam, st, sense}},
		{CAM_ESF_ALL, CAM_EPF_MINIMAL, {cmd, cam, st}},
		{CAM_ESF_ALL, CAM_EPF_NONE, {cmd, cam}},
		{CAM_ESF_ALL, CAM_EPF_NONE | CAM_EPF_PRINT_SENSE, {cmd, cam, sense}},
		{CAM_ESF_COMMAND, CAM_EPF_ALL, {cmd}},
		{CAM_ESF_CAM_STATUS | CAM_ESF_PROTO_STATUS, CAM_EPF_MINIMAL, {cam, st}},
		{CAM_ESF_PROTO_STATUS, CAM_EPF_ALL, {st, sense}},
	};
	for (const auto &r : rows) {
		char want[512] = "";
		for (const char *p : r.pieces)
			if (p != nullptr)
				strlcat(want, p, sizeof(want));
		char buf[512];
		KT_EXPECT_STREQ(cam_error_string(&ccb, buf, sizeof(buf), r.parts, r.level), want);
	}
	char buf[512];
	// No parts, no room and no ccb each give null instead of an empty string, so the result needs
	// a test before it is printed.
	KT_EXPECT_TRUE(cam_error_string(&ccb, buf, sizeof(buf), 0, CAM_EPF_ALL) == nullptr);
	KT_EXPECT_TRUE(cam_error_string(&ccb, buf, 0, CAM_ESF_ALL, CAM_EPF_ALL) == nullptr);
	KT_EXPECT_TRUE(cam_error_string(nullptr, buf, sizeof(buf), CAM_ESF_ALL, CAM_EPF_ALL) == nullptr);
	// Without valid sense only the status is told.
	ccb.ccb_h.status &= ~CAM_AUTOSNS_VALID;
	KT_EXPECT_STREQ(cam_error_string(&ccb, buf, sizeof(buf), CAM_ESF_PROTO_STATUS, CAM_EPF_ALL), st);
	ccb.ccb_h.status = CAM_REQ_CMP;
	// scsi_status still says check condition here, but it is not reported because the CAM status
	// is no longer a SCSI status error.
	KT_EXPECT_STREQ(cam_error_string(&ccb, buf, sizeof(buf), CAM_ESF_ALL, CAM_EPF_ALL),
	    "(nopath): READ(10). CDB: 28 0 0 0 0 20 0 0 8 0 \n(nopath): CAM Status: CCB request completed without error\n");
	ccb.ccb_h.status = 0x2f;
	KT_EXPECT_STREQ(cam_error_string(&ccb, buf, sizeof(buf), CAM_ESF_CAM_STATUS, 0),
	    "(nopath): CAM Status: Unknown (0x2f)\n");
	// Not a SCSI command: no command line, no protocol status.
	ccb.ccb_h.func_code = FC_GET_DEVICE;
	ccb.ccb_h.status = CAM_DEV_NOT_THERE;
	KT_EXPECT_STREQ(cam_error_string(&ccb, buf, sizeof(buf), CAM_ESF_ALL, CAM_EPF_ALL),
	    "(nopath): (nopath): CAM Status: Device Not Present\n");
}

KTEST(ScsiText, OpcodesStatusesCdbsAndRates)
{
	uint8_t inq[INQ_DATA_SIZE];
	struct row {
		// The same opcode is tried under different types: 0x01 is REZERO UNIT for type 0 and
		// REWIND for type 1. 0xd8 gets its name from the device's identity, so PLEXTOR has one and
		// TOSHIBA does not, while PLEXTOR's 0x28 still finds the general name.
		uint8_t op, type;
		bool removable;
		const char *vendor, *product, *text;
	} rows[] = {
		{0x01, 0, false, "A", "B", "REZERO UNIT"},
		{0x01, 1, true, "A", "B", "REWIND"},
		{0x1b, 1, true, "A", "B", "LOAD UNLOAD"},
		{0x1b, 6, false, "A", "B", "SCAN"},
		{0x32, 0, false, "A", "B", "SEARCH DATA LOW(10"},
		{0x57, 0, false, "A", "B", "RELEASE(10"},
		{0x43, 5, true, "A", "B", "READ TOC/PMA/ATIP {MMC Proposed}"},
		{0xa0, 0, false, "A", "B", "REPORT LUNS"},
		{0xbf, 10, false, "A", "B", "VOLUME SET (OUT)"},
		{0xd8, 5, true, "PLEXTOR", "CD-ROM PX-40TS", "CD-DA READ"},
		{0xd8, 5, true, "TOSHIBA", "CD-ROM XM", "Vendor Specific Command"},
		{0x28, 5, true, "PLEXTOR", "CD-ROM PX-40TS", "READ(10)"},
		{0x70, 0, false, "A", "B", "Vendor Specific Command"},
		{0x46, 0, false, "A", "B", "Vendor Specific Command"},   // no row
		{0x2a, 0x1f, false, "A", "B", "Vendor Specific Command"}, // no such type
	};
	for (const auto &r : rows)
		KT_EXPECT_STREQ(scsi_op_desc(r.op, (scsi_inquiry_data *)inquiry(inq, r.type, r.removable, r.vendor,
		    r.product)), r.text);
	// Every row but a range end has its text.
	for (int i = 0; i < asc_table_size; i++)
		KT_EXPECT_EQ(asc_table[i].desc == nullptr, (asc_table[i].action & SSQ_RANGE) != 0);

	struct ccb_scsi_io csio;
	memset(&csio, 0, sizeof(csio));
	struct { uint8_t status; const char *text; } st[] = {
		{0x00, "OK"}, {0x02, "Check Condition"}, {0x08, "Busy"}, {0x10, "Intermediate"},
		{0x14, "Intermediate-Condition Met"}, {0x18, "Reservation Conflict"}, {0x22, "Command Terminated"},
		{0x28, "Queue Full"}, {0x30, "ACA Active"}, {0x40, "Task Aborted"}, {0x04, "Unknown 0x4"},
		{0xfe, "Unknown 0xfe"},
	};
	for (const auto &s : st) {
		csio.scsi_status = s.status;
		KT_EXPECT_STREQ(scsi_status_string(&csio), s.text);
	}
	// The CDB's length comes from its group; the text is bounded by the buffer.
	char cdb_str[49];
	// The top three bits of the opcode give the length: 0x88 is group 4, 16 bytes, and 0xa8 is
	// group 5, 12 bytes. 0xc0 is group 6, whose length is up to the vendor, so just the opcode is
	// printed. A byte takes at most three characters, so 16 of them and a terminator need 49.
	const uint8_t read16[16] = {0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
	KT_EXPECT_STREQ(scsi_cdb_string(read16, cdb_str, sizeof(cdb_str)), "88 1 2 3 4 5 6 7 8 9 a b c d e f ");
	const uint8_t vendor[16] = {0xc0, 0xff};
	KT_EXPECT_STREQ(scsi_cdb_string(vendor, cdb_str, sizeof(cdb_str)), "c0 ");
	const uint8_t wide[16] = {0xa8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	// Three bytes take nine characters and the terminator the tenth; a byte that does not fit
	// whole is left out.
	KT_EXPECT_STREQ(scsi_cdb_string(wide, cdb_str, 10), "a8 ff ff ");

	KT_EXPECT_EQ(scsi_calc_syncsrate(0), 3300);
	// Rates are in kHz. Factor 0x0a is a special case: the usual 4 ns per step would give 40 ns
	// and 25000, but it stands for 25 ns. 0x19 follows the rule: 25 x 4 is 100 ns, so 10000.
	KT_EXPECT_EQ(scsi_calc_syncsrate(0x0a), 40000);
	KT_EXPECT_EQ(scsi_calc_syncsrate(0x19), 10000);
	KT_EXPECT_EQ(scsi_calc_syncparam(0), (int)0xffffffff);
	// The argument is in tenths of a nanosecond, so 250 maps back to the special factor 0x0a, the
	// inverse of the rate check above.
	KT_EXPECT_EQ(scsi_calc_syncparam(250), 0x0a);  // 25 ns
	KT_EXPECT_EQ(scsi_calc_syncparam(500), 0x0c);
	KT_EXPECT_EQ(scsi_calc_syncparam(1000), 0x19); // 100 ns: factor x 4 ns
}

KTEST(ScsiCommands, ModeLogAndReportLunsBuilders)
{
	uint8_t buf[600];
	struct row {
		const char *what;
		// The lambdas capture nothing and so convert to a plain function pointer, which lets
		// builders with different parameters share one loop.
		void (*build)(struct ccb_scsi_io *, uint8_t *);
		uint8_t len;
		uint32_t dir, dxfer;
		// Arguments are merged into shared bytes: in the log sense row 0x40 and page 0x0d give
		// 0x4d, and the pointer 0x0102 is split over bytes 5 and 6. Mode sense goes to 10 bytes at
		// 0x100 because a single byte cannot hold that length.
		uint8_t cdb[12];
	} rows[] = {
		{"mode sense 6", [](ccb_scsi_io *c, uint8_t *b) { scsi_mode_sense_len(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 0x40, 0x0a, b, 0xfc, 6, 32, 1000); },
		    6, CAM_DIR_IN, 0xfc, {0x1a, 0x08, 0x4a, 0, 0xfc, 0}},
		{"mode sense 10 by size", [](ccb_scsi_io *c, uint8_t *b) { scsi_mode_sense_len(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 0, 0, 0x3f, b, 0x100, 6, 32, 1000); },
		    10, CAM_DIR_IN, 0x100, {0x5a, 0, 0x3f, 0, 0, 0, 0, 0x01, 0x00, 0}},
		{"mode sense 10 by minimum", [](ccb_scsi_io *c, uint8_t *b) { scsi_mode_sense_len(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 0, 0x08, b, 20, 10, 32, 1000); },
		    10, CAM_DIR_IN, 20, {0x5a, 0x08, 0x08, 0, 0, 0, 0, 0, 20, 0}},
		{"mode select 6", [](ccb_scsi_io *c, uint8_t *b) { scsi_mode_select(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 1, b, 24, 32, 1000); },
		    6, CAM_DIR_OUT, 24, {0x15, 0x11, 0, 0, 24, 0}},
		{"mode select 10", [](ccb_scsi_io *c, uint8_t *b) { scsi_mode_select_len(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 0, b, 24, 10, 32, 1000); },
		    10, CAM_DIR_OUT, 24, {0x55, 0x10, 0, 0, 0, 0, 0, 0, 24, 0}},
		{"log select", [](ccb_scsi_io *c, uint8_t *b) { scsi_log_select(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 0xff, 1, 1, b, 0x123, 32, 1000); },
		    10, CAM_DIR_OUT, 0x123, {0x4c, 0x03, 0x3f, 0, 0, 0, 0, 0x01, 0x23, 0}},
		{"log sense", [](ccb_scsi_io *c, uint8_t *b) { scsi_log_sense(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 0x40, 0x0d, 0, 1, 0x0102, b, 0x200, 32, 1000); },
		    10, CAM_DIR_IN, 0x200, {0x4d, 0x02, 0x4d, 0, 0, 0x01, 0x02, 0x02, 0x00, 0}},
		{"report luns", [](ccb_scsi_io *c, uint8_t *b) { scsi_report_luns(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 2, b, 0x10008, 32, 1000); },
		    12, CAM_DIR_IN, 0x10008, {0xa0, 0, 2, 0, 0, 0, 0x00, 0x01, 0x00, 0x08, 0, 0}},
	};
	for (const auto &r : rows) {
		union ccb ccb;
		// Filled with 0xee rather than zeros, so a CDB byte or a field that a builder forgets to
		// set is seen.
		memset(&ccb, 0xee, sizeof(ccb));
		r.build(&ccb.csio, buf);
		KT_EXPECT_EQ(ccb.csio.cdb_len, r.len);
		KT_EXPECT_EQ(ccb.ccb_h.flags & CAM_DIR_MASK, r.dir);
		KT_EXPECT_EQ(ccb.csio.dxfer_len, r.dxfer);
		KT_EXPECT_EQ(ccb.ccb_h.func_code, FC_SCSI_IO);
		// Every byte not named is 0, the rest of the 16 as well.
		for (int i = 0; i < 16; i++)
			KT_EXPECT_EQ(ccb.csio.cdb_io.cdb_bytes[i], i < 12 ? r.cdb[i] : 0);
	}
}
