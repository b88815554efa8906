#ifndef _NETPFE_PIC_WIRE_H_
#define _NETPFE_PIC_WIRE_H_

// The PIC commit message (major type 21, subtype 13): what a card is asked
// to acknowledge, a commit proposal or a marker.
#include <cstdint>

inline constexpr uint16_t IPC_MSG_TYPE_PIC = 21;
inline constexpr uint16_t PIC_MSG_COMMIT = 13;
inline constexpr uint32_t PIC_COMMIT_MSG_LEN = 24;
struct __attribute__((packed)) pic_commit_msg {   // big-endian
	uint32_t handle;          // the proposal's or marker's record
	uint32_t extra;
	uint32_t seq;
	uint32_t zero;
	uint32_t handle64_high;
	uint32_t handle64_low;    // the handle again
};
static_assert(sizeof(struct pic_commit_msg) == PIC_COMMIT_MSG_LEN);

#endif
