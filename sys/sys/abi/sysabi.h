/*
 * Turns the shared .def lists into typed constants inside namespace sysabi. Ahead of a list, the
 * macros its entries call are defined so that an entry becomes one inline constexpr declaration;
 * including the list then declares the constants. The errno list is read three times, for the
 * numbers and for the bodies of errno_text and errno_name, so the three cannot drift apart. The
 * lists are included inside the namespace, which is why <cstdint> has to come before it.
 */
#ifndef _SYS_ABI_SYSABI_H_
#define _SYS_ABI_SYSABI_H_

// The system's numbers for code of either world, from the same lists as the
// kernel's own headers. Names carry a prefix where the host's headers have
// macros of the plain ones: SYS_EPERM for EPERM, CALL_getpid for SYS_getpid,
// SYS_AF_ROUTE for AF_ROUTE, SYS_O_NONBLOCK for O_NONBLOCK, SYS_FIONREAD for
// FIONREAD, SYS_IPPROTO_TCP for IPPROTO_TCP, SYS_TCP_NODELAY for
// TCP_NODELAY; the sysctl, routing-socket and statistics names are the
// kernel's, as are the statistics records (sysabi::tcpstat_t).
#include <cstdint>

namespace sysabi {

// Pasting with ## keeps the argument from being macro-expanded, so this works even where the
// host's <errno.h> has already made EPERM a macro. The text is dropped here and used by errno_text
// below.
#define ERRNO(name, number, text) inline constexpr int SYS_##name = number;
#include "sys/sys/abi/errno.def"
#undef ERRNO

#define SYSCALL(name, number) inline constexpr uint32_t CALL_##name = number;
#include "sys/sys/abi/syscalls.def"
#undef SYSCALL

// These names are not pasted to a prefix, so a host macro of the same name, if defined earlier,
// would be expanded first and spoil the declaration.
#define CTL_INT(name, value) inline constexpr int name = value;
#define CTL_BITS(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/sysctl.def"
#undef CTL_INT
#undef CTL_BITS

#define SOCK_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/socket.def"
#undef SOCK_CONST

#define FCNTL_CONST(name, value) inline constexpr int SYS_##name = value;
// Command words are unsigned: one with bit 31 set would be negative as an int and would be
// sign-extended when widened to 64 bits.
#define FILE_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/fcntl.def"
#undef FCNTL_CONST
#undef FILE_IOCTL

// The prefixed lists share one namespace, so a name that occurs in two of them stops the build as
// a redefinition.
#define VFS_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/vfs.def"
#undef VFS_CONST

#define RES_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/resource.def"
#undef RES_CONST

#define RB_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/reboot.def"
#undef RB_CONST

#define IPC_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/ipc.def"
#undef IPC_CONST

#define FILE_SYSCTL_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/filesysctl.def"
#undef FILE_SYSCTL_CONST

#define TTY_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#define TTY_MODE(name, value) inline constexpr uint32_t SYS_##name = value;
// The value is a place in the array of control characters, not a character.
#define TTY_CC(name, index) inline constexpr int SYS_##name = index;
#define TTY_STATE(name, value) inline constexpr uint32_t SYS_##name = value;
#define TTY_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/tty.def"
#undef TTY_IOCTL
#undef TTY_MODE
#undef TTY_CC
#undef TTY_STATE
#undef TTY_CONST

#define POLL_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/poll.def"
#undef POLL_CONST

#define SIG_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/signal.def"
#undef SIG_CONST

// The types follow the fields of a kevent: a signed 16-bit filter, as BSD filters are negative
// numbers, 16-bit flags and 32-bit filter notes.
#define EVENT_FILTER(name, value) inline constexpr int16_t SYS_##name = value;
#define EVENT_FLAG(name, value) inline constexpr uint16_t SYS_##name = value;
#define EVENT_NOTE(name, value) inline constexpr uint32_t SYS_##name = value;
#define EVENT_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/event.def"
#undef EVENT_FILTER
#undef EVENT_FLAG
#undef EVENT_NOTE
#undef EVENT_CONST

#include "sys/sys/abi/rtsock.def"

#define DISK_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#define MD_CONST(name, value) inline constexpr int SYS_##name = value;
#define GCTL_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/disk.def"
#undef DISK_IOCTL
#undef MD_CONST
#undef GCTL_CONST

#define WD_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#define WD_CONST(name, value) inline constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/watchdog.def"
#undef WD_IOCTL
#undef WD_CONST

#define BOARD_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#define BOARD_CONST(name, value) inline constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/boarddev.def"
#undef BOARD_IOCTL
#undef BOARD_CONST

// The commands that take the records of sys/sys/abi/pciio.h.
#define PCI_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/pciio.def"
#undef PCI_IOCTL

#define MPFE_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/mpfeio.def"
#undef MPFE_IOCTL

#define USB_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#define USB_GIOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/usb.def"
#undef USB_IOCTL
#undef USB_GIOCTL

#define I2C_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/i2c.def"
#undef I2C_IOCTL

#define CFI_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#include "sys/sys/abi/cfi.def"
#undef CFI_IOCTL

// Socket-option levels and names are int arguments of setsockopt(2), hence int for these kinds.
#define INET_PROTO(name, value) inline constexpr int SYS_##name = value;
#define INET6_PROTO(name, value) inline constexpr int SYS_##name = value;
#define IP_SOCKOPT(name, value) inline constexpr int SYS_##name = value;
#define IP_CMSG(name, value) inline constexpr int SYS_##name = value;
#define UDP_SOCKOPT(name, value) inline constexpr int SYS_##name = value;
#define TCP_SOCKOPT(name, value) inline constexpr int SYS_##name = value;
#define TCP_FSM(name, value) inline constexpr int SYS_##name = value;
#define IP6_SOCKOPT(name, value) inline constexpr int SYS_##name = value;
#define RAW_SOCKOPT(name, value) inline constexpr int SYS_##name = value;
#define RAW6_SOCKOPT(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/inet.def"

#define ISO_PROTO(name, value) inline constexpr int SYS_##name = value;
#define ISO_IOCTL(name, value) inline constexpr uint32_t SYS_##name = value;
#define ISO_CONST(name, value) inline constexpr int SYS_##name = value;
#include "sys/sys/abi/iso.def"

// An entry's value must fit 8 bits: this form of initialization does not reject a larger one but
// cuts it down, with a compiler warning at most.
#define NH_KIND(name, value) inline constexpr uint8_t name = value;
#define RNHS_FLAG(name, value) inline constexpr uint8_t name = value;
#include "sys/sys/abi/nexthop.def"

#define WAN_LINK(name, value) inline constexpr uint8_t name = value;
#define WAN_FLAG(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/wanlink.def"

#define STAT_LIST_RECORD STAT_RECORD_DEFAULT
#define STAT_LIST_WORD STAT_WORD_DEFAULT
#include "sys/sys/abi/stat_lists.h"
#include "sys/sys/abi/mgestat.def"

// Text of a system error number, as the system's own tools print it;
// nullptr for a number the system does not have.
constexpr const char *errno_text(int error)
{
	// Each entry becomes a case label, so two entries with the same number would not compile: a
	// second name for an existing error cannot go into the list.
	switch (error) {
#define ERRNO(name, number, text) \
	case number:              \
		return text;
#include "sys/sys/abi/errno.def"
#undef ERRNO
	default:
		// Callers must test for this before they print the result as a string.
		return nullptr;
	}
}

// The name of a system error number ("EEXIST"); nullptr for a number the
// system does not have.
constexpr const char *errno_name(int error)
{
	switch (error) {
// #name turns the argument into text without expanding it, so the result is "EEXIST" even where a
// host header defines EEXIST as a number.
#define ERRNO(name, number, text) \
	case number:              \
		return #name;
#include "sys/sys/abi/errno.def"
#undef ERRNO
	default:
		return nullptr;
	}
}

} // namespace sysabi

#endif
