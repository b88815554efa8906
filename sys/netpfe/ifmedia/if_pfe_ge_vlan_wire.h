#ifndef _NETPFE_IF_PFE_GE_VLAN_WIRE_H_
#define _NETPFE_IF_PFE_GE_VLAN_WIRE_H_

// The argument of the VLAN commands of an "IFD ioctl" message (the body's
// bytes from 8 on); big-endian on the wire, host order until converted.
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t IF_MSG_IFD_IOCTL_ARG_AT = 8;   // the argument's body offset
// A port's autoconfiguration ranges: a word at the argument, the entry
// count at body byte 12, the entries from 14 (two u16 and a flag byte, or
// four u16 and the flag byte for stacked ones, each padded to even).
inline constexpr uint8_t IF_MSG_IOCTL_VLAN_RANGES = 30, IF_MSG_IOCTL_SVLAN_RANGES = 31;
inline constexpr uint32_t IF_MSG_IOCTL_RANGES_COUNT_AT = 12, IF_MSG_IOCTL_RANGES_AT = 14;
inline constexpr uint32_t IF_MSG_IOCTL_VLAN_RANGE_LEN = 6, IF_MSG_IOCTL_SVLAN_RANGE_LEN = 10;
struct __attribute__((packed)) if_msg_vlan_ioctl_arg {
	uint16_t tag[3];       // the unit's tag tuple, words 0 to 2
	uint16_t pad;
	uint32_t channel;
	uint32_t zero;
	uint32_t ifl_index;    // the queued-unit commands (3, 4, 32, 33) only
	uint16_t qtag[3];      // and tuple words 3 to 5
};
static_assert(sizeof(struct if_msg_vlan_ioctl_arg) == 26 && offsetof(struct if_msg_vlan_ioctl_arg, channel) == 8 &&
    offsetof(struct if_msg_vlan_ioctl_arg, ifl_index) == 16 && offsetof(struct if_msg_vlan_ioctl_arg, qtag) == 20);

#endif
