#ifndef _SYS_REBOOT_H_
#define _SYS_REBOOT_H_

// Boot and shutdown flags (boothowto, the howto of boot and reboot).
#include "sys/types.h"

inline constexpr int RB_AUTOBOOT = 0;
inline constexpr int RB_ASKNAME = 0x1;
inline constexpr int RB_SINGLE = 0x2;
inline constexpr int RB_NOSYNC = 0x4;
inline constexpr int RB_HALT = 0x8;
inline constexpr int RB_INITNAME = 0x10;
inline constexpr int RB_DFLTROOT = 0x20;
inline constexpr int RB_KDB = 0x40;
inline constexpr int RB_RDONLY = 0x80;
inline constexpr int RB_DUMP = 0x100;
inline constexpr int RB_MINIROOT = 0x200;
inline constexpr int RB_SIGALL = 0x400;
inline constexpr int RB_VERBOSE = 0x800;
inline constexpr int RB_SERIAL = 0x1000;
inline constexpr int RB_CDROM = 0x2000;
inline constexpr int RB_POWEROFF = 0x4000;
inline constexpr int RB_GDB = 0x8000;
inline constexpr int RB_MUTE = 0x10000;
inline constexpr int RB_PAUSE = 0x100000;
inline constexpr int RB_LOADERX = 0x400000;
inline constexpr int RB_UNATTENDED = 0x1000000;
inline constexpr int RB_MULTIPLE = 0x20000000;

[[noreturn]] void boot(int howto);
void shutdown_nice(int howto);
// System call reboot(howto): superuser only; never returns otherwise.
struct thread;
struct reboot_args {
	register_t opt;
};
int sys_reboot(struct thread *td, struct reboot_args *uap);

#endif
