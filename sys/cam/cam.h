/*
 * Declares the status table and the string and quirk helpers on top of the request block
 * definitions. Lookups return pointers into the tables themselves, or null when nothing fits.
 */
#ifndef _CAM_CAM_H_
#define _CAM_CAM_H_

// Status texts and the string helpers every quirk table uses.
#include "sys/cam/cam_ccb.h"

struct cam_status_entry {
	uint32_t status_code;
	const char *status_text;
};

extern const struct cam_status_entry cam_status_table[];
extern const int num_cam_status_entries;
const struct cam_status_entry *cam_fetch_status_entry(uint32_t status);

void cam_strvis(uint8_t *dst, const uint8_t *src, int srclen, int dstlen);
int cam_strmatch(const uint8_t *str, const uint8_t *pattern, int str_len);
using cam_quirkmatch_t = int(const void *target, const void *quirk_entry);
// comp_func returns 0 for a match, the same convention as cam_strmatch.
const void *cam_quirkmatch(const void *target, const void *quirk_table, int num_entries, int entry_size,
    cam_quirkmatch_t *comp_func);

#endif
