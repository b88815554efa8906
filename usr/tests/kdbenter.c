// Stops the kernel in its debugger twice: through debug.kdb.enter, and,
// with debugger_on_panic set, through debug.kdb.panic. The commands come
// from the console's input; each stop ends at "continue".
#include "sys.h"

int main(void)
{
	int one = 1;
	say("kdbenter: entering");
	int r = sysctl_name("debug.kdb.enter", 0, 0, &one, sizeof(one));
	say("kdbenter: back from the debugger: %s", r == 0 ? "ok" : "FAILED");
	sysctl_name("debug.debugger_on_panic", 0, 0, &one, sizeof(one));
	sysctl_name("debug.kdb.panic", 0, 0, &one, sizeof(one));
	say("kdbenter: FAILED: no panic");
	return 1;
}
