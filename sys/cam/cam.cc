/*
 * Turns status codes into texts and provides the string handling for inquiry data. The status
 * lookup is a binary search over a fixed table. cam_strvis makes a padded device string printable,
 * while cam_strmatch compares such a string with a pattern and can serve inside the comparison
 * function that cam_quirkmatch calls for each row. Nothing here keeps state between calls.
 */
#include "sys/cam/cam.h"

#include "sys/libkern.h"

// Rows must stay in ascending order of code for the binary search. Codes may have gaps, as between
// 0x1b and 0x33, so a code is not a row index: 0x33 is row 28.
const struct cam_status_entry cam_status_table[] = {
	{0x00, "CCB request is in progress"},
	{0x01, "CCB request completed without error"},
	{0x02, "CCB request aborted by the host"},
	{0x03, "Unable to abort CCB request"},
	{0x04, "CCB request completed with an error"},
	{0x05, "CAM subsytem is busy"},
	{0x06, "CCB request was invalid"},
	{0x07, "Supplied Path ID is invalid"},
	{0x08, "Device Not Present"},
	{0x09, "Unable to terminate I/O CCB request"},
	{0x0a, "Selection Timeout"},
	{0x0b, "Command timeout"},
	{0x0c, "SCSI Status Error"},
	{0x0d, "Message Reject Reveived"},
	{0x0e, "SCSI Bus Reset Sent/Received"},
	{0x0f, "Uncorrectable parity/CRC error"},
	{0x10, "Auto-Sense Retrieval Failed"},
	{0x11, "No HBA Detected"},
	{0x12, "Data Overrun error"},
	{0x13, "Unexpected Bus Free"},
	{0x14, "Target Bus Phase Sequence Failure"},
	{0x15, "CCB length supplied is inadequate"},
	{0x16, "Unable to provide requested capability"},
	{0x17, "SCSI BDR Message Sent"},
	{0x18, "CCB request terminated by the host"},
	{0x19, "Unrecoverable Host Bus Adapter Error"},
	{0x1a, "The request was too large for this host"},
	{0x1b, "Unconditionally Re-queue Request"},
	{0x33, "Initiator Detected Error Message Received"},
	{0x34, "Resource Unavailable"},
	{0x35, "Unacknowledged Event by Host"},
	{0x36, "Message Received in Host Target Mode"},
	{0x37, "Invalid CDB received in Host Target Mode"},
	{0x38, "Invalid Lun"},
	{0x39, "Invalid Target ID"},
	{0x3a, "Function Not Available"},
	{0x3b, "Nexus Not Established"},
	{0x3c, "Invalid Initiator ID"},
	{0x3d, "CDB Received"},
	{0x3e, "LUN Already Enabled for Target Mode"},
	{0x3f, "SCSI Bus Busy"},
};
const int num_cam_status_entries = sizeof(cam_status_table) / sizeof(cam_status_table[0]);
static_assert(sizeof(cam_status_table) / sizeof(cam_status_table[0]) == 41, "cam_status_table rows");

const struct cam_status_entry *cam_fetch_status_entry(uint32_t status)
{
	// Flag bits outside the mask are dropped, so a raw header status can be passed in. A code in a
	// gap, such as 0x20, ends the search with nullptr.
	status &= CAM_STATUS_MASK;
	int lo = 0, hi = num_cam_status_entries - 1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		if (cam_status_table[mid].status_code == status)
			return &cam_status_table[mid];
		if (cam_status_table[mid].status_code < status)
			lo = mid + 1;
		else
			hi = mid - 1;
	}
	return nullptr;
}

// Strips leading blanks and trailing blanks or NULs, then copies with control bytes as octal: 0x1b
// becomes \033. dstlen counts the terminator, which is written whenever dstlen is positive.
void cam_strvis(uint8_t *dst, const uint8_t *src, int srclen, int dstlen)
{
	if (dstlen <= 0)
		return;
	while (srclen > 0 && src[0] == ' ') {
		src++;
		srclen--;
	}
	while (srclen > 0 && (src[srclen - 1] == ' ' || src[srclen - 1] == '\0'))
		srclen--;
	while (srclen > 0 && dstlen > 1) {
		uint8_t c = *src;
		if (c >= 0x20) {
			*dst++ = c;
			dstlen--;
		} else if (dstlen < 5) {
			*dst++ = '?';
			dstlen--;
		} else {
			*dst++ = '\\';
			*dst++ = (uint8_t)(((c >> 6) & 3) + '0');
			*dst++ = (uint8_t)(((c >> 3) & 7) + '0');
			*dst++ = (uint8_t)((c & 7) + '0');
			dstlen -= 4;
		}
		src++;
		srclen--;
	}
	*dst = '\0';
}

// Returns 0 for a match. '*' accepts the rest, and trailing blanks in str are ignored: "ABC  "
// matches "ABC", but "ABCD " leaves 2 bytes and so returns 2.
int cam_strmatch(const uint8_t *str, const uint8_t *pattern, int str_len)
{
	while (*pattern != '\0' && str_len > 0) {
		if (*pattern == '*')
			return 0;
		if (*pattern == '?' && *str != ' ') {
			// any byte but a blank
		} else if (*pattern != *str) {
			return 1;
		}
		pattern++;
		str++;
		str_len--;
	}
	while (str_len > 0 && *str == ' ') {
		str++;
		str_len--;
	}
	return str_len;
}

const void *cam_quirkmatch(const void *target, const void *quirk_table, int num_entries, int entry_size,
    cam_quirkmatch_t *comp_func)
{
	const char *row = (const char *)quirk_table;
	// The first matching row wins, so specific rows must precede catch-all ones. entry_size is in
	// bytes, which lets each driver use its own row type.
	for (int i = 0; i < num_entries; i++, row += entry_size)
		if (comp_func(target, row) == 0)
			return row;
	return nullptr;
}
