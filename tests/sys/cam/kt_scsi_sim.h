#ifndef _TESTS_SYS_CAM_KT_SCSI_SIM_H_
#define _TESTS_SYS_CAM_KT_SCSI_SIM_H_

// A SCSI host adapter for kernel tests: up to KT_TARGETS targets, each a
// disk in memory at LUN 0, answering the commands the disk driver and the
// probe send; check conditions and unit attentions can be injected, and
// every command is logged.
#include "sys/cam/cam_ccb.h"

struct cam_sim;

inline constexpr int KT_TARGETS = 4;
inline constexpr int KT_LOG = 256;

struct kt_inject {
	uint8_t opcode;      // 0xff: any command
	uint8_t key, asc, ascq;
	int times;           // how many commands get it
	uint8_t scsi_status; // 0: check condition with the sense above
};

struct kt_target {
	bool present;
	uint8_t type;
	bool removable;
	uint8_t ansi;
	bool cmdque;
	uint8_t extra_len; // inquiry additional length
	char vendor[9], product[17], revision[5];
	const char *serial;
	uint32_t block_size;
	uint64_t blocks;
	uint8_t *mem;
	bool reject_6byte;
	bool unit_attention;  // the next command but INQUIRY and REQUEST SENSE
	kt_inject inject[4];
	// What came.
	uint8_t log_op[KT_LOG];
	uint8_t log_len[KT_LOG];
	uint8_t log_tag[KT_LOG];
	int nlog;
	int syncs, prevents, allows, ejects;
	int inquiry_lens[8];
	int ninquiry;
	// Transfer settings: inquiry byte 7 bits beyond tagged queueing, the
	// user settings answered, the current ones as last set.
	uint8_t inq_caps;
	struct ccb_transfer_settings user, current;
	int settings_set;
};

struct kt_sim {
	struct cam_sim *sim;
	// Called with each SCSI command as it arrives, before it is answered.
	void (*on_command)(struct kt_sim *s, int target, union ccb *ccb);
	uint8_t hba_misc;
	uint8_t hba_inquiry;
	uint32_t max_lun;
	kt_target t[KT_TARGETS];
};

// Registers the adapter's bus; targets are set up before the scan.
struct kt_sim *kt_sim_create(const char *name, uint32_t bus = 0);
void kt_target_disk(kt_target *t, const char *vendor, const char *product, uint32_t block_size,
    uint64_t blocks, bool removable);
// Scans the bus (or one unit) and waits for the scan to finish.
uint32_t kt_sim_scan(struct kt_sim *s);
uint32_t kt_sim_scan_lun(struct kt_sim *s, uint32_t target, int32_t lun);
void kt_sim_destroy(struct kt_sim *s);
int kt_count_op(const kt_target *t, uint8_t op);

#endif
