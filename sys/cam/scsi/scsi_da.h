#ifndef _CAM_SCSI_SCSI_DA_H_
#define _CAM_SCSI_SCSI_DA_H_

// The direct-access disk driver's settings and its CDB-size rule.
extern int da_retry_count;
extern int da_default_timeout;

// 6, 10, 12 or 16: the smallest READ/WRITE form at least `size`.
int da_normalize_cmd_size(int size);

// "shutdown_final": flush every open unit's cache, then stop them all.
void dashutdown(void *arg, int howto);
// The ordered-tag timer's round over the units.
void dasendorderedtag(void *arg);

#endif
