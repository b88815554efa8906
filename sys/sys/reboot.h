#ifndef _SYS_REBOOT_H_
#define _SYS_REBOOT_H_

// Boot and shutdown flags (boothowto, the howto of boot and reboot).
#include "sys/types.h"

#define RB_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/reboot.def"
#undef RB_CONST

[[noreturn]] void boot(int howto);
void shutdown_nice(int howto);
// System call reboot(howto): superuser only; never returns otherwise.
struct thread;
struct reboot_args {
	register_t opt;
};
int sys_reboot(struct thread *td, struct reboot_args *uap);

#endif
