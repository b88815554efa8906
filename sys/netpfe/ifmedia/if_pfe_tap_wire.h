#ifndef _NETPFE_IFMEDIA_IF_PFE_TAP_WIRE_H_
#define _NETPFE_IFMEDIA_IF_PFE_TAP_WIRE_H_

// The discard-sample message (routing engine to forwarding engine, major
// type 9): byte 0 the mode, bytes 1 to 3 zero. Shared with the engine
// simulator.
#include <cstdint>

inline constexpr uint16_t PFE_RT_MSG_DISCARD_SAMPLE = 6;
inline constexpr uint32_t TAP_DISCARD_SAMPLE_MSG_LEN = 4;

#endif
