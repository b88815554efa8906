// The power-management back end and the power profile.
#include "sys/eventhandler.h"
#include "sys/errno.h"
#include "sys/power.h"
#include "sys/systm.h"

// Holds one power-management back end and passes suspend requests to it; separately keeps the
// power profile and announces its changes through an event.
static u_int power_pm_type = POWER_PM_TYPE_NONE;
static power_pm_fn_t power_pm_fn;
static void *power_pm_arg;
static int power_profile_state = POWER_PROFILE_PERFORMANCE;

int power_pm_register(u_int pm_type, power_pm_fn_t pm_fn, void *pm_arg)
{
	// Once a type other than POWER_PM_TYPE_NONE is stored, that type alone may register again,
	// replacing function and argument.
	if (power_pm_type != POWER_PM_TYPE_NONE && power_pm_type != pm_type)
		return ENXIO;
	power_pm_type = pm_type;
	power_pm_fn = pm_fn;
	power_pm_arg = pm_arg;
	return 0;
}

u_int power_pm_get_type(void) { return power_pm_type; }

void power_pm_suspend(int state)
{
	if (power_pm_fn == nullptr)
		return;
	if (state != POWER_SLEEP_STATE_STANDBY && state != POWER_SLEEP_STATE_SUSPEND &&
	    state != POWER_SLEEP_STATE_HIBERNATE)
		return;
	power_pm_fn(POWER_CMD_SUSPEND, power_pm_arg, state);
}

int power_profile_get_state(void) { return power_profile_state; }

void power_profile_set_state(int state)
{
	if (state == power_profile_state)
		return;
	// Stored before the event fires, so a handler calling power_profile_get_state sees the new
	// profile.
	power_profile_state = state;
	if (bootverbose)
		printf("system power profile changed to '%s'\n", state ? "economy" : "performance");
	EVENTHANDLER_INVOKE(power_profile_change);
}
