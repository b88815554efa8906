/*
 * Defines the request block that carries every CAM operation, together with its flags and codes.
 * Each request type is a struct that begins with ccb_header, and union ccb overlays them, so the
 * header can be read before the type is known; func_code then tells which body applies. The number
 * beside a field is its byte offset from the start of the ccb, and the static_asserts hold the key
 * ones in place. Device matching adds its own patterns, results and resume position, which are
 * tagged unions and plain words in the same fixed layout.
 */
#ifndef _CAM_CAM_CCB_H_
#define _CAM_CAM_CCB_H_

// The request block: a 96-byte header and a 512-byte body whose layout
// follows the function code. Programs copy whole ccbs in and out, so the
// layout is fixed here once; pointers are 32-bit words.
#include "sys/kptr32.h"
#include "sys/types.h"

// The three macros turn each row of cam.def into a typed constant. They are undefined right after
// the include, so the same list can be expanded differently elsewhere.
#define CAM_FC(name, value) inline constexpr uint32_t name = value;
#define CAM_STATUS(name, value) inline constexpr uint32_t name = value;
#define CAM_IOCTL(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/cam.def"
#undef CAM_FC
#undef CAM_STATUS
#undef CAM_IOCTL

inline constexpr uint32_t FC_QUEUED = 0x100;
inline constexpr uint32_t FC_USER = 0x200;
inline constexpr uint32_t FC_XPT_ONLY = 0x400;
// Contains FC_QUEUED: 0x900 is 0x800 | 0x100. A test for it must compare all its bits, since a
// nonzero AND also holds for codes that are merely queued.
inline constexpr uint32_t FC_DEV_QUEUED = 0x900;

// Negative, so these states cannot be confused with a real position in a queue array.
inline constexpr int32_t CAM_UNQUEUED_INDEX = -1;
inline constexpr int32_t CAM_ACTIVE_INDEX = -2;
inline constexpr int32_t CAM_DONEQ_INDEX = -3;

inline constexpr uint32_t CAM_CDB_POINTER = 0x1;
inline constexpr uint32_t CAM_DIS_AUTOSENSE = 0x20;
// Direction is a two-bit field, not two flags. CAM_DIR_NONE has both bits set, so mask with
// CAM_DIR_MASK and compare; testing CAM_DIR_IN alone would also accept a request without data.
inline constexpr uint32_t CAM_DIR_MASK = 0xc0;
inline constexpr uint32_t CAM_DIR_IN = 0x40;
inline constexpr uint32_t CAM_DIR_OUT = 0x80;
inline constexpr uint32_t CAM_DIR_NONE = 0xc0;
inline constexpr uint32_t CAM_DEV_QFREEZE_NOSTAY = 0x400;
inline constexpr uint32_t CAM_DEV_QFREEZE = 0x800;
inline constexpr uint32_t CAM_HIGH_POWER = 0x1000;
inline constexpr uint32_t CAM_SENSE_PTR = 0x2000;
inline constexpr uint32_t CAM_SENSE_PHYS = 0x4000;
inline constexpr uint32_t CAM_TAG_ACTION_VALID = 0x8000;
inline constexpr uint32_t CAM_PASS_ERR_RECOVER = 0x10000;
inline constexpr uint32_t CAM_DATA_PHYS = 0x200000;
inline constexpr uint32_t CAM_CDB_PHYS = 0x400000;

inline constexpr uint32_t CAM_XPT_PATH_ID = 0xffffffff;
inline constexpr uint32_t CAM_TARGET_WILDCARD = 0xffffffff;
// Signed because target_lun is int32_t; the path and target wildcards are the same bit pattern in
// unsigned fields.
inline constexpr int32_t CAM_LUN_WILDCARD = -1;

inline constexpr uint32_t CAM_PRIORITY_NORMAL = 1;
inline constexpr uint32_t CAM_PRIORITY_ASYNC = 5;

inline constexpr uint8_t MSG_SIMPLE_Q_TAG = 0x20;
inline constexpr uint8_t MSG_ORDERED_Q_TAG = 0x22;

struct cam_periph;
struct cam_sim;
struct xpt_path;
union ccb;
using periph_done_t = void (*)(struct cam_periph *, union ccb *);

// Sits first in ccb_header, so an entry's address is also the address of its ccb.
struct camq_entry_info {
	uint32_t priority;
	uint32_t generation;
	int32_t index;
};

// Two 32-bit words, 8 bytes whatever the native pointer size. The header has three such pairs, so
// a ccb can be on a list of each kind at once.
struct ccb_link {
	kptr32<union ccb> next;
	kptr32<union ccb> prev;
};

// The body of every request starts at offset 96, so adding or resizing a field here would move all
// of them.
struct ccb_header {
	camq_entry_info pinfo;             // 0
	ccb_link xpt_links;                // 12
	ccb_link sim_links;                // 20
	ccb_link periph_links;             // 28
	uint32_t retry_count;              // 36
	// Completion callback, kept as a 32-bit word like the other pointers; its signature is that of
	// periph_done_t.
	kptr32<void(struct cam_periph *, union ccb *)> cbfcnp; // 40
	uint32_t func_code;                // 44
	uint32_t status;                   // 48
	kptr32<struct xpt_path> path;      // 52
	uint32_t path_id;                  // 56
	uint32_t target_id;                // 60
	int32_t target_lun;                // 64
	uint32_t flags;                    // 68
	uint32_t periph_priv[2];           // 72
	uint32_t sim_priv[2];              // 80
	uint32_t timeout;                  // 88
	uint32_t timeout_ch;               // 92
};
static_assert(sizeof(ccb_header) == 96, "ccb_header layout");
static_assert(__builtin_offsetof(ccb_header, cbfcnp) == 40, "ccb_header layout");
static_assert(__builtin_offsetof(ccb_header, flags) == 68, "ccb_header layout");

inline constexpr size_t SSD_FULL_SIZE = 32;
inline constexpr size_t SHORT_INQUIRY_LENGTH = 36;
inline constexpr size_t INQ_DATA_SIZE = 256;
inline constexpr size_t SERIAL_NUM_SIZE = 252;

struct ccb_scsi_io {
	ccb_header ccb_h;
	// Reserved words hold the place of the layout's unused space. Removing these two would pull
	// data_ptr from 104 down to 96.
	uint32_t rsvd0[2];                 // 96
	kptr32<uint8_t> data_ptr;          // 104
	uint32_t dxfer_len;                // 108
	uint8_t sense_data[SSD_FULL_SIZE]; // 112
	uint8_t sense_len;                 // 144
	uint8_t cdb_len;                   // 145
	uint16_t rsvd1;                    // 146
	uint8_t scsi_status;               // 148
	uint8_t sense_resid;               // 149
	// Fills 150 and 151, so that resid falls on its 4-byte boundary at 152.
	uint16_t rsvd2;
	uint32_t resid;                    // 152
	// CAM_CDB_POINTER in the header flags tells which member is in use: up to 16 command bytes
	// inline, or a pointer to them. The union takes 16 bytes either way, so rsvd3 starts at 172.
	union {
		kptr32<uint8_t> cdb_ptr;
		uint8_t cdb_bytes[16];
	} cdb_io;                          // 156
	uint8_t rsvd3[6];                  // 172
	uint8_t tag_action;                // 178
	uint8_t rsvd4[9];
};
static_assert(__builtin_offsetof(ccb_scsi_io, sense_data) == 112, "ccb_scsi_io layout");
static_assert(__builtin_offsetof(ccb_scsi_io, resid) == 152, "ccb_scsi_io layout");
static_assert(__builtin_offsetof(ccb_scsi_io, cdb_io) == 156, "ccb_scsi_io layout");
static_assert(__builtin_offsetof(ccb_scsi_io, tag_action) == 178, "ccb_scsi_io layout");

// The largest body: 96 + 256 + 252 + 2 = 606 bytes, which just fits the 608-byte ccb. Neither
// array can grow by more than two bytes.
struct ccb_get_device {
	ccb_header ccb_h;
	uint8_t inq_data[INQ_DATA_SIZE];   // 96
	uint8_t serial_num[SERIAL_NUM_SIZE]; // 352
	uint8_t rsvd;                      // 604
	// One byte is enough, since SERIAL_NUM_SIZE is 252.
	uint8_t serial_num_len;            // 605
};
static_assert(__builtin_offsetof(ccb_get_device, serial_num_len) == 605, "ccb_get_device layout");

struct ccb_device_list {
	ccb_header ccb_h;
	char periph_name[16];              // 96
	uint32_t unit_number;              // 112
	uint32_t generation;               // 116
	uint32_t index;                    // 120
	// Separate from ccb_h.status, which stays at offset 48.
	uint32_t status;                   // 124
};

inline constexpr uint8_t PIM_SEQSCAN = 0x04;
inline constexpr uint8_t PIM_NO_6_BYTE = 0x08;
inline constexpr uint8_t PIM_NOBUSRESET = 0x10;
inline constexpr uint8_t PIM_NOINITIATOR = 0x20;

struct ccb_path_inquiry {
	ccb_header ccb_h;
	uint8_t version_num;               // 96
	uint8_t hba_inquiry;               // 97
	uint8_t target_sprt;               // 98
	uint8_t hba_misc;                  // 99
	uint16_t hba_eng_cnt;              // 100
	// 14 bytes from 102 bring max_target to 116.
	uint8_t rsvd0[14];                 // 102
	uint32_t max_target;               // 116
	uint32_t max_lun;                  // 120
	uint8_t rsvd1[8];                  // 124
	uint32_t initiator_id;             // 132
	char sim_vid[16];                  // 136
	char hba_vid[16];                  // 152
	char dev_name[16];                 // 168
	uint32_t unit_number;              // 184
	uint32_t bus_id;                   // 188
	uint32_t base_transfer_speed;      // 192
};
static_assert(__builtin_offsetof(ccb_path_inquiry, base_transfer_speed) == 192, "ccb_path_inquiry layout");

// Independent bits that may be combined. They tell which of the fields below apply: openings goes
// with the adjust bit, release_timeout with the timeout bit.
inline constexpr uint32_t RELSIM_ADJUST_OPENINGS = 0x1;
inline constexpr uint32_t RELSIM_RELEASE_AFTER_TIMEOUT = 0x2;
inline constexpr uint32_t RELSIM_RELEASE_AFTER_CMDCMPLT = 0x4;
inline constexpr uint32_t RELSIM_RELEASE_AFTER_QEMPTY = 0x8;

struct ccb_release_queue {
	ccb_header ccb_h;
	uint32_t release_flags;            // 96
	uint32_t openings;                 // 100
	uint32_t release_timeout;          // 104
	uint32_t qfrozen_cnt;              // 108
};

using ac_callback_t = void(void *arg, uint32_t code, struct xpt_path *path, void *args);

struct ccb_set_async {
	ccb_header ccb_h;
	uint32_t event_enable;             // 96
	kptr32<ac_callback_t> callback;    // 100
	kptr32<void> callback_arg;         // 104
};

struct ccb_abort {
	ccb_header ccb_h;
	kptr32<union ccb> abort_ccb;       // 96
};

struct ccb_geometry {
	ccb_header ccb_h;
	uint32_t block_size;               // 96
	uint32_t cylinders;                // 100
	// Offset 104 is a multiple of 8, so no padding goes before it. This field gives the whole
	// union 8-byte alignment where uint64_t has it, and 608 is a multiple of 8 as well.
	uint64_t volume_size;              // 104
	uint8_t heads;                     // 112
	uint8_t secs_per_track;            // 113
};
static_assert(__builtin_offsetof(ccb_geometry, heads) == 112, "ccb_geometry layout");

// Fixed 32-bit fields in place of the native timeval, whose size depends on the platform.
struct cam_timeval {
	uint32_t tv_sec;
	uint32_t tv_usec;
};

struct ccb_device_stats {
	ccb_header ccb_h;
	int32_t dev_openings;              // 96
	int32_t dev_active;                // 100
	int32_t devq_openings;             // 104
	int32_t devq_queued;               // 108
	int32_t held;                      // 112
	int32_t maxtags;                   // 116
	int32_t mintags;                   // 120
	cam_timeval last_reset;            // 124
};

struct ccb_path_stats {
	ccb_header ccb_h;
	cam_timeval last_reset;            // 96
};

// Transfer settings: valid bits and flags.
inline constexpr uint32_t CCB_TRANS_SYNC_RATE_VALID = 0x01;
inline constexpr uint32_t CCB_TRANS_SYNC_OFFSET_VALID = 0x02;
inline constexpr uint32_t CCB_TRANS_BUS_WIDTH_VALID = 0x04;
inline constexpr uint32_t CCB_TRANS_DISC_VALID = 0x08;
inline constexpr uint32_t CCB_TRANS_TQ_VALID = 0x10;
// These belong in flags, while the _VALID bits above belong in valid. The values overlap: 0x04
// means bus width in valid but disconnection enabled in flags.
inline constexpr uint32_t CCB_TRANS_CURRENT_SETTINGS = 0x01;
inline constexpr uint32_t CCB_TRANS_USER_SETTINGS = 0x02;
inline constexpr uint32_t CCB_TRANS_DISC_ENB = 0x04;
inline constexpr uint32_t CCB_TRANS_TAG_ENB = 0x08;
// Width codes, not bit counts: the width is 8 << code, so 2 means 32 bits.
inline constexpr uint32_t MSG_EXT_WDTR_BUS_8_BIT = 0;
inline constexpr uint32_t MSG_EXT_WDTR_BUS_16_BIT = 1;
inline constexpr uint32_t MSG_EXT_WDTR_BUS_32_BIT = 2;
// Path inquiry capability bits.
inline constexpr uint8_t PI_WIDE_32 = 0x40;
inline constexpr uint8_t PI_WIDE_16 = 0x20;
inline constexpr uint8_t PI_SDTR_ABLE = 0x10;
inline constexpr uint8_t PI_TAG_ABLE = 0x02;

// A setting counts only if its bit is set in valid, which lets a request change one setting and
// leave the others alone.
struct ccb_transfer_settings {
	ccb_header ccb_h;
	uint32_t valid;                    // 96
	uint32_t flags;                    // 100
	uint32_t sync_period;              // 104
	uint32_t sync_offset;              // 108
	uint32_t bus_width;                // 112
};

struct ccb_rescan {
	ccb_header ccb_h;
	uint32_t flags;                    // 96
};

// Device matching: patterns and results in the program's buffers, a
// position to resume from across calls.
enum : uint32_t { DEV_MATCH_PERIPH = 0, DEV_MATCH_DEVICE = 1, DEV_MATCH_BUS = 2 };
// Outcomes stored in the status field of ccb_dev_match, not in the header's status.
enum : uint32_t {
	CAM_DEV_MATCH_LAST = 0,
	CAM_DEV_MATCH_MORE = 1,
	CAM_DEV_MATCH_LIST_CHANGED = 2,
	CAM_DEV_MATCH_SIZE_ERROR = 3,
	CAM_DEV_MATCH_ERROR = 4,
};
inline constexpr uint32_t CAM_DEV_POS_NONE = 0;
inline constexpr uint32_t CAM_DEV_POS_BUS = 0x001;
inline constexpr uint32_t CAM_DEV_POS_TARGET = 0x002;
inline constexpr uint32_t CAM_DEV_POS_DEVICE = 0x004;
inline constexpr uint32_t CAM_DEV_POS_PERIPH = 0x008;
inline constexpr uint32_t CAM_DEV_POS_PDPTR = 0x010;
// Separates the kind of list walked from the depth bits below it. A position of 0x103 is
// CAM_DEV_POS_EDT with the bus and target bits: 0x103 & 0xf00 = 0x100.
inline constexpr uint32_t CAM_DEV_POS_TYPEMASK = 0xf00;
inline constexpr uint32_t CAM_DEV_POS_EDT = 0x100;
inline constexpr uint32_t CAM_DEV_POS_PDRV = 0x200;

struct periph_match_pattern {
	char periph_name[16];
	uint32_t unit_number;
	uint32_t path_id;
	uint32_t target_id;
	int32_t target_lun;
	// Bits choose which fields take part in the match. Their meaning differs between the pattern
	// types: 0x02 is the target here but the name in a bus pattern.
	uint32_t flags; // 0x01 path, 0x02 target, 0x04 lun, 0x08 name, 0x10 unit
};

struct device_match_pattern {
	uint32_t path_id;
	uint32_t target_id;
	int32_t target_lun;
	uint8_t inq_pat[33]; // a static inquiry pattern
	// Rounds the 33 pattern bytes up to 36, which puts flags at 48 without hidden padding.
	uint8_t pad[3];
	uint32_t flags; // 0x1 path, 0x2 target, 0x4 lun, 0x8 inquiry
};

struct bus_match_pattern {
	uint32_t path_id;
	char dev_name[16];
	uint32_t unit_number;
	uint32_t bus_id;
	uint32_t flags; // 0x1 path, 0x2 name, 0x4 unit, 0x8 bus id
};

// type is a DEV_MATCH_ value and selects the union member. The device pattern is the largest at 52
// bytes, so with the tag each array element takes 56.
struct dev_match_pattern {
	uint32_t type;
	union {
		periph_match_pattern periph_pattern;
		device_match_pattern device_pattern;
		bus_match_pattern bus_pattern;
	} pattern;
};
static_assert(sizeof(dev_match_pattern) == 56, "dev_match_pattern layout");

struct periph_match_result {
	char periph_name[16];
	uint32_t unit_number;
	uint32_t path_id;
	uint32_t target_id;
	int32_t target_lun;
};

struct device_match_result {
	uint32_t path_id;
	uint32_t target_id;
	int32_t target_lun;
	uint8_t inq_data[INQ_DATA_SIZE];
	uint32_t flags; // 0x1 unconfigured
};

struct bus_match_result {
	uint32_t path_id;
	char dev_name[16];
	uint32_t unit_number;
	uint32_t bus_id;
};

// Tagged like the pattern. The size follows the device result: 4 + 12 + 256 + 4 = 276 bytes,
// whichever kind of match is stored.
struct dev_match_result {
	uint32_t type;
	union {
		periph_match_result periph_result;
		device_match_result device_result;
		bus_match_result bus_result;
	} result;
};
static_assert(sizeof(dev_match_result) == 276, "dev_match_result layout");

// Five 32-bit words marking where a walk stopped. They go out to the program and come back with
// the next call.
struct ccb_dm_cookie {
	kptr32<void> bus;
	kptr32<void> target;
	kptr32<void> device;
	kptr32<void> periph;
	kptr32<void> pdrv;
};

struct ccb_dev_position {
	// List generations noted with the position, so that a resumed walk can notice a changed list
	// and report CAM_DEV_MATCH_LIST_CHANGED.
	uint32_t generations[4]; // bus list, target list, device list, peripheral list
	uint32_t position_type;
	ccb_dm_cookie cookie;
};

struct ccb_dev_match {
	ccb_header ccb_h;
	uint32_t status;                       // 96
	uint32_t num_patterns;                 // 100
	// Lengths of the two buffers are in bytes, while num_patterns and num_matches count elements.
	// A 2760-byte match buffer holds 10 results.
	uint32_t pattern_buf_len;              // 104
	kptr32<dev_match_pattern> patterns;    // 108
	uint32_t num_matches;                  // 112
	uint32_t match_buf_len;                // 116
	kptr32<dev_match_result> matches;      // 120
	ccb_dev_position pos;                  // 124
};
static_assert(__builtin_offsetof(ccb_dev_match, pos) == 124, "ccb_dev_match layout");
static_assert(__builtin_offsetof(ccb_dev_match, pos.position_type) == 140, "ccb_dev_match layout");
static_assert(__builtin_offsetof(ccb_dev_match, pos.cookie) == 144, "ccb_dev_match layout");

// All the structs here share ccb_header as their first member, so ccb_h is valid for any request.
union ccb {
	ccb_header ccb_h;
	ccb_scsi_io csio;
	ccb_get_device cgd;
	ccb_device_list cdl;
	ccb_path_inquiry cpi;
	ccb_release_queue crs;
	ccb_set_async csa;
	ccb_abort cab;
	ccb_geometry ccg;
	ccb_device_stats cgds;
	ccb_path_stats cpis;
	ccb_transfer_settings cts;
	ccb_rescan crcn;
	ccb_dev_match cdm;
	// Sets the size at 96 + 512 = 608. A new body may use up to 512 bytes; a larger one would trip
	// the assertion below.
	uint8_t bytes[608];
};
static_assert(sizeof(union ccb) == 608, "ccb layout");

#endif
