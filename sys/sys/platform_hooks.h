#ifndef _SYS_PLATFORM_HOOKS_H_
#define _SYS_PLATFORM_HOOKS_H_

// The platform's hooks: what generic code and the machine layer call on the
// board's platform (platform/<name>/sys implements them). Everything else
// of the platform stays behind its own header; generic code may also use its
// narrow headers: the property table platform_props.h and the routing
// engine's identity and system state, qzv_re.h.
#include "sys/sysctl.h"
#include "sys/types.h"

// The kernel's watchdog hook, null when the board has none: -5 each tick,
// -3 re-arm, -2 panic, -1 started, 0 stop.
extern void (*dogreset)(int time);
// Ticks left before the fairness watchdog fires, 0 when it is not armed;
// the platform arms it, the clock counts it down.
extern int wdog_countdown;
// Why the board last rebooted, kept for the next boot (hw.re.reboot_reason).
extern uint32_t qzv_reboot_reason;
// The routing engine's type, fixed by platform identification.
extern uint32_t qzv_re_type;
// Whether this member runs as part of a stack.
extern int qzv_vc_enabled;
// Stacks of up to 32 members.
extern int qzv_vc_enabled_large;
// The stack members' state the device-route kernel client keeps: present,
// valid, mode, and each member's line cards.
void qzv_vc_set_member_presence(int set, uint32_t member);
void qzv_vc_set_member_valid(int set, uint32_t member);
uint32_t qzv_vc_get_member_valid(void);   // bit n: stack member n is valid
void qzv_vc_set_member_mode(uint32_t member, uint32_t mode);
void qzv_vc_set_global_fpc_presence(int set, uint32_t member, uint32_t fpc);
void qzv_vc_set_global_fpc_presence_large(int set, uint32_t member, uint32_t fpc);
// The virtual interface of a kind (1 the stack-global unit) and its unit.
const char *qzv_vc_get_virtual_interface_info(int kind, uint32_t *unit);
// The routing engine's sysctl node, hw.re.
SYSCTL_DECL(_hw_re);

// The start-up step of the machine's initarm, before the console is final.
int platform_early_bootinit(void);
// Runs the routing engine's pre-reboot hook, when it has one.
void platform_pre_reboot(void);
// Names the current boot device, when the routing engine can tell.
void platform_determine_bootdev(void);
// Whether the routing engine may take a server TNP address (true while it
// is not yet identified).
bool platform_re_tnp_server_capable(void);
// When the routing engine keeps a boot list: true, with the boot-device
// identifier of disk unit `unit` in *id; false when there is no list or no
// identifier for that unit.
bool platform_boot_disk_id(uint32_t unit, uint32_t *id);

#endif
