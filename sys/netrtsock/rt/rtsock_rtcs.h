#ifndef _NETRTSOCK_RTSOCK_RTCS_H_
#define _NETRTSOCK_RTSOCK_RTCS_H_

// What the route-class statistics handler and the engines' statistics
// service share: the kinds of counts asked, and the engines' summed answer.
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct rts_ifstate;

inline constexpr uint16_t DFW_RT_STATS_DST = 9;      // destination classes
inline constexpr uint16_t DFW_RT_STATS_SRC = 10;     // source classes
inline constexpr uint16_t DFW_RT_STATS_RPF = 11;     // the third counter

// One class's record (172 bytes); counts big-endian on the wire, host
// order once merged.
inline constexpr uint32_t DFW_RT_REC = 172;
inline constexpr uint32_t DFW_RT_REC_WORD = 0;       // u32
inline constexpr uint32_t DFW_RT_REC_CLASS = 4;      // u16
inline constexpr uint32_t DFW_RT_REC_PACKETS = 142;  // u64
inline constexpr uint32_t DFW_RT_REC_BYTES = 150;    // u64
inline constexpr uint32_t DFW_RT_REC_COUNT32 = 158;  // u32
inline constexpr uint32_t DFW_RT_REC_COUNT64 = 162;  // u64
inline constexpr uint32_t DFW_RT_REC_COUNTERS = 142; // the 28 bytes a daemon sees
inline constexpr uint32_t DFW_RT_COUNTERS = 28;

// Route-class flag bits of a get: take the counts as the new baseline,
// report counts less the baseline.
inline constexpr uint8_t DFW_RT_F_BASELINE = 0x01;
inline constexpr uint8_t DFW_RT_F_SINCE = 0x02;

// The merged answer (M_TEMP): count records of DFW_RT_REC bytes.
struct dfw_rt_stats {
	uint32_t count;
	uint8_t rec[];
};
void dfw_rt_stats_free(struct dfw_rt_stats *s);

int rts_rtcsmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
struct rts_ifstate *rtcs_get_ifs_for_stats_request(uint16_t subtype, uint16_t table);

#endif
