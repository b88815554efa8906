#ifndef _SYS_IOCCOM_H_
#define _SYS_IOCCOM_H_

// The encoding of ioctl commands: direction bits, a 13-bit argument size,
// a group letter and a number.
#include <cstdint>

inline constexpr uint32_t IOCPARM_MASK = 0x1fff;
inline constexpr uint32_t IOCPARM_MAX = 4096;     // largest argument copied
#define IOC_DIR(name, value) inline constexpr uint32_t name = value;
#include "abi/ioccom.def"
#undef IOC_DIR
inline constexpr uint32_t IOC_INOUT = IOC_IN | IOC_OUT;
inline constexpr uint32_t IOC_DIRMASK = IOC_VOID | IOC_OUT | IOC_IN;

static inline constexpr uint32_t IOCPARM_LEN(uint32_t cmd) { return (cmd >> 16) & IOCPARM_MASK; }
static inline constexpr uint32_t IOCBASECMD(uint32_t cmd) { return cmd & ~(IOCPARM_MASK << 16); }
static inline constexpr uint32_t IOCGROUP(uint32_t cmd) { return (cmd >> 8) & 0xff; }

static inline constexpr uint32_t _IOC(uint32_t inout, uint32_t group, uint32_t num, uint32_t len)
{
	return inout | ((len & IOCPARM_MASK) << 16) | (group << 8) | num;
}
static inline constexpr uint32_t _IO(uint32_t g, uint32_t n) { return _IOC(IOC_VOID, g, n, 0); }
static inline constexpr uint32_t _IOR(uint32_t g, uint32_t n, uint32_t len) { return _IOC(IOC_OUT, g, n, len); }
static inline constexpr uint32_t _IOW(uint32_t g, uint32_t n, uint32_t len) { return _IOC(IOC_IN, g, n, len); }
static inline constexpr uint32_t _IOWR(uint32_t g, uint32_t n, uint32_t len) { return _IOC(IOC_INOUT, g, n, len); }

#endif
