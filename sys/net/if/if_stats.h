#ifndef _NET_IF_STATS_H_
#define _NET_IF_STATS_H_

// Statistics of devices, units and families, MAC statistics and MAC
// databases, and device alarms. Counters are never zeroed: a clear copies
// the current counters into a baseline stamped with the wall-clock time,
// and readers report the difference. The blocks are the media's and the
// forwarding engines'; this layer copies them as opaque blocks and reads
// only the flag word and the time stamps below.
#include "sys/net/if/if.h"

MALLOC_DECLARE(M_IFSTAT);

inline constexpr uint32_t IFD_COUNTERS_BYTES = 124;
inline constexpr uint32_t IFD_COUNTERS2_BYTES = 104;
inline constexpr uint32_t IFD_COUNTERS3_BYTES = 24;
inline constexpr uint32_t IFD_STATS_BYTES = IFD_COUNTERS_BYTES + IFD_COUNTERS2_BYTES + IFD_COUNTERS3_BYTES;
inline constexpr uint32_t IFL_STATS_BYTES = 124;
inline constexpr uint32_t IFL_POL_STATS_BYTES = 248;
inline constexpr uint32_t IFF_COUNTERS_BYTES = 68;
static_assert(sizeof(((struct ifd_t *)nullptr)->ifd_counters) == IFD_COUNTERS_BYTES);
static_assert(sizeof(((struct ifd_t *)nullptr)->ifd_counters2) == IFD_COUNTERS2_BYTES);
static_assert(sizeof(((struct ifd_t *)nullptr)->ifd_counters3) == IFD_COUNTERS3_BYTES);
static_assert(IFD_STATS_BYTES == 252);

// A 124-byte block ends with its time stamp (struct if_time, wall clock);
// the device's first block has a flag word before it.
inline constexpr uint32_t IFSTAT_TIME_OFF = IFL_STATS_BYTES - sizeof(struct if_time);
inline constexpr uint32_t IFD_COUNTERS_FLAGS_OFF = IFSTAT_TIME_OFF - 4;
inline constexpr uint32_t IFD_CF_NOT_FOR_UNITS = 0x10;   // the device's counters do not stand for its units

// Slots of ifl_stats.
inline constexpr int IFL_ST_CUR = 0;          // type-1 counters
inline constexpr int IFL_ST_BASE = 1;
inline constexpr int IFL_ST_PFE = 2;          // forwarding-engine counters
inline constexpr int IFL_ST_PFE_BASE = 3;
inline constexpr int IFL_ST_POL = 5;          // policer counters
inline constexpr int IFL_ST_POL_BASE = 6;     // M_IFLPOLSTAT

// A unit's own traffic, counted in its type-1 block when it keeps one
// (a unit without one is read through its device's counters).
void ifl_count_traffic(struct ifl_t *ifl, bool output, uint32_t bytes);

// Statistics kinds.
inline constexpr uint8_t IFSTAT_ALL = 0;
inline constexpr uint8_t IFSTAT_TYPE1 = 1;
inline constexpr uint8_t IFSTAT_PFE = 2;
inline constexpr uint8_t IFSTAT_TRAFFIC = 3;

inline constexpr uint32_t IFL_F_NO_DEVICE_STATS = 0x2;   // ifl_flags: not asked of the device type
inline constexpr uint16_t IFL_KF_KERNEL_STATS = 0x40;    // ifl_kflags: counters read by the kernel

// What a statistics read points the caller at. Zeroed first; the TLV
// buffer is released with ifd_release_ifallstats / ifl_release_ifallstats.
struct ifallstats {
	uint8_t kernel_copy;           // the device type keeps no statistics: the kernel's copy
	const uint8_t *cur[3];         // the three counter blocks (a unit: cur[0] only)
	const uint8_t *base[3];        // their baselines, or null
	uint8_t *tlv;                  // forwarding-engine statistics TLVs
	uint32_t tlv_len;
	bool tlv_is_ifd;               // the buffer is the device's
	const uint8_t *pol[2];         // a unit's policer counters and their baseline, or null
	uint32_t words[2];             // the asking daemon's two words, returned in its reply
};

// What a family's statistics slot fills: the counter block and the
// family's variable block (the slot's own memory, read under Giant at once).
struct iff_allstats {
	uint8_t counters[IFF_COUNTERS_BYTES];
	const uint8_t *var;
	uint16_t var_len;
};

// The forwarding-engine layer's statistics buffers; empty slots: no buffer.
struct if_stats_ops {
	uint8_t *(*alloc_tlv_stat)(struct ifd_t *, uint32_t *len);
	uint8_t *(*alloc_l_tlv_stat)(struct ifl_t *, uint32_t *len);
	void (*free_tlv_stat)(uint8_t *);
	void (*free_l_tlv_stat)(uint8_t *);
	void (*stp_traffic_stats_update)(struct ifd_t *);
};
extern struct if_stats_ops if_stats_hooks;
void if_stats_ops_register(const struct if_stats_ops *ops);

void ifd_release_ifallstats(struct ifallstats *st);
void ifl_release_ifallstats(struct ifallstats *st);

int ifd_getstats(int op, uint16_t index, uint32_t namelen, const char *name, uint8_t kind,
    struct ifallstats *st, struct ifd_t **out);
int ifl_getstats(int op, uint32_t ifl_index, uint16_t dev_index, uint32_t namelen, const char *name,
    uint32_t unit, uint8_t kind, struct ifallstats *st, struct ifl_t **out);
int iff_getstats(int op, uint32_t ifl_index, uint8_t kind, void *buf, uint8_t af, struct iff_t **out);
int ifl_clearstats(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind);
int ifd_getmacstats(int op, uint32_t ifl_index, uint8_t kind, void *buf, struct ifd_t **out);
int ifd_clearmacstats(uint16_t dev_index, uint32_t ifl_index, uint32_t namelen, const char *name, uint32_t unit,
    int whole);
// The query's flags word (its first 32 bits) with 0x2000 names a unit.
inline constexpr uint32_t IFD_MACDB_Q_UNIT = 0x2000;
int ifd_getmacdb(int op, uint16_t index, uint32_t ifl_index, uint32_t namelen, const char *name, uint8_t kind,
    void *query, struct ifd_t **out);
int ifd_clearmacdb(uint16_t dev_index, uint32_t ifl_index, uint32_t namelen, const char *name, uint32_t unit,
    uint32_t a, uint32_t b, uint32_t c, int whole);

// Device alarms: the first alarm TLV of the device's statistics buffer.
int ifdalarm_request(int op, uint16_t index, uint32_t namelen, const char *name, uint32_t *kind, uint32_t *value,
    struct ifd_t **out);
// The scan itself, over a TLV buffer.
void ifdalarm_scan(const uint8_t *tlv, uint32_t len, uint32_t *kind, uint32_t *value);
void ifdalarm_change(struct ifd_t *ifd, uint32_t kind, uint32_t value, uint32_t extra);
inline constexpr uint32_t IFD_CHANGE_ALARM = 64;
struct ifd_alarm_info {
	uint32_t kind, value;
};

bool ifl_bypass_userspace_stats(const struct ifl_t *ifl);

#endif
