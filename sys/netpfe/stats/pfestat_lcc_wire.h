#ifndef _NETPFE_PFESTAT_LCC_WIRE_H_
#define _NETPFE_PFESTAT_LCC_WIRE_H_

// What goes between a master routing engine and a line-card chassis'
// routing engine for a relayed statistics request: the relay subtypes, the
// stamps of the copied form and the close message.
#include <cstdint>

// The close message (routing-engine message 20/7, big-endian).
inline constexpr uint16_t RE_MSG_TYPE = 20, RE_MSG_PFESTAT_CLOSE = 7;
struct __attribute__((packed)) re_msg_pfestat_close_body {
	uint16_t relay_id;                // the master's request id
	uint16_t zero;
	uint32_t type;                    // the ended request's type
};
static_assert(sizeof(struct re_msg_pfestat_close_body) == 8);

// What a relayed request is stamped with: asynchronous (0x01), relay
// request (0x02).
inline constexpr uint16_t PFESTAT_LCC_RELAY_FLAGS = 0x03;

// Relay subtypes.
inline constexpr uint16_t IF_MSG_IFVC_LCC_STATS = 140, IF_MSG_IFVP_LCC_STATS = 141;
inline constexpr uint16_t NH_MSG_RE_STATS = 38;
inline constexpr uint16_t RT_MSG_RE_PREFIX_STATS = 21;
inline constexpr uint16_t COS_MSG_TYPE = 15;
inline constexpr uint16_t COS_MSG_RE_FQSTATS = 24, COS_MSG_RE_POLICY = 28, COS_MSG_RE_RED_DROP = 30,
			  COS_MSG_RE_VOQSTATS = 32;
inline constexpr uint16_t DFW_MSG_RE_FWSTATS = 15, DFW_MSG_RE_FWLOG = 16, DFW_MSG_RE_RT_CLASS = 17;

// Where the copied form stamps the id and the flags (offsets from the
// routing-socket message's start, its plain header first; u16 each).
struct pfestat_lcc_stamp {
	uint32_t id_at, flags_at;
};
inline constexpr struct pfestat_lcc_stamp LCC_STAMP_PREFIX = { 42, 44 };
inline constexpr struct pfestat_lcc_stamp LCC_STAMP_COS_POLICY = { 148, 150 };
inline constexpr struct pfestat_lcc_stamp LCC_STAMP_COS_RED_DROP = { 38, 40 };
inline constexpr struct pfestat_lcc_stamp LCC_STAMP_RT_CLASS = { 44, 42 };
inline constexpr struct pfestat_lcc_stamp LCC_STAMP_FWLOG = { 50, 48 };
inline constexpr struct pfestat_lcc_stamp LCC_STAMP_FWSTATS = { 46, 42 };

#endif
