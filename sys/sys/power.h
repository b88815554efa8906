/*
 * Connects a registered power-management back end with callers that request sleep, and lets
 * listeners follow profile changes.
 */
#ifndef _SYS_POWER_H_
#define _SYS_POWER_H_

// The power-management back end and the system's power profile; profile
// changes are announced on "power_profile_change".
#include "sys/eventhandler.h"
#include "sys/types.h"

inline constexpr u_int POWER_PM_TYPE_NONE = 255;
// Commands and sleep states are numbered separately: 0 is the suspend command and also the standby
// state.
inline constexpr int POWER_CMD_SUSPEND = 0;
inline constexpr int POWER_SLEEP_STATE_STANDBY = 0;
inline constexpr int POWER_SLEEP_STATE_SUSPEND = 1;
inline constexpr int POWER_SLEEP_STATE_HIBERNATE = 2;
inline constexpr int POWER_PROFILE_PERFORMANCE = 0;
inline constexpr int POWER_PROFILE_ECONOMY = 1;

typedef int (*power_pm_fn_t)(u_long cmd, void *arg, ...);
int power_pm_register(u_int pm_type, power_pm_fn_t pm_fn, void *pm_arg);
u_int power_pm_get_type(void);
void power_pm_suspend(int state);
int power_profile_get_state(void);
void power_profile_set_state(int state);

// The pointer is the listener's own registered argument; the new profile comes from
// power_profile_get_state.
typedef void (*power_profile_change_hook)(void *);
EVENTHANDLER_DECLARE(power_profile_change, power_profile_change_hook);

#endif
