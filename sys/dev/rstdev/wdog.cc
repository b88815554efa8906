// The kernel's watchdog hook and its knobs: the software countdown before
// the platform takes the hook over, machdep.watchdog, and a simulated hang
// for the hardware watchdog.
#include "machine/cpufunc.h"
#include "sys/dev/rstdev/rstdev.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/platform_hooks.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

// Turns a period in seconds into wdog_countdown, and lets two sysctls drive the dogreset hook.
// soft_dog_last keeps the last period given outright, so that -1 or -2 can ask for it again; a 0
// stops the countdown and leaves it alone.
static uint32_t soft_dog_last;

int soft_dogreset(uint32_t seconds)
{
	if (seconds == 0) {
		wdog_countdown = 0;
		return 0;
	}
	if (seconds == 0xfffffffeu || seconds == 0xffffffffu)
		seconds = soft_dog_last;
	else
		soft_dog_last = seconds;
	// 30 seconds at a stathz of 128 make 3840; hz serves when stathz is not positive.
	wdog_countdown = (int)(seconds * (uint32_t)(stathz > 0 ? stathz : hz));
	return (int)seconds;
}

void no_dogreset(int seconds)
{
	printf("dog: ERROR - reset of uninitialized watchdog\n");
	soft_dogreset((uint32_t)seconds);
}

static int machdep_watchdog;

static int sysctl_machdep_watchdog(SYSCTL_HANDLER_ARGS)
{
	int v = machdep_watchdog;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Refused while the hook is unset or the placeholder, and the stored value stays as it was.
	if (dogreset == nullptr || dogreset == no_dogreset)
		return ENXIO;
	dogreset(v);
	machdep_watchdog = ((uint32_t)v == 0xfffffffeu || (uint32_t)v == 0xffffffffu) ? (int)soft_dog_last : v;
	return 0;
}
SYSCTL_PROC(_machdep, OID_AUTO, watchdog, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_machdep_watchdog, "I",
    "Watchdog");

int induce_watchdog_timeout;

static int sysctl_induce_watchdog_timeout(SYSCTL_HANDLER_ARGS)
{
	int v = induce_watchdog_timeout;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	induce_watchdog_timeout = v;
	if (v == 0)
		return 0;
	// The hook is called before interrupts go off, since the loop below never ends and the write
	// never returns.
	if (dogreset != nullptr)
		dogreset(15);
	disable_interrupts(I32_bit | F32_bit);
	// The hang: nothing strobes the watchdog any more.
	for (;;)
		DELAY(1000);
}
SYSCTL_PROC(_debug, OID_AUTO, induce_watchdog_timeout, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_induce_watchdog_timeout, "I", "Simulate a kernel hang for generating h/w watchdog timeout");
