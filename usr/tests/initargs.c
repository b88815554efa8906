// What process 1 is handed: its ids and the argument block start_init
// builds (the path it was found at and the boot's options), as
// "initargs: ..." lines for the test to compare with the boot it made.
#include "sys.h"

int main(int argc, char **argv, char **envp)
{
	int envc = 0;
	while (envp[envc] != 0)
		envc++;
	say("initargs: pid %d ppid %d uid %d argc %d envc %d", __sys_getpid(), __sys_getppid(), __sys_getuid(),
		argc, envc);
	for (int i = 0; i < argc; i++)
		say("initargs: arg %d: [%s]", i, argv[i]);
	say("initargs: arg %d: %s", argc, argv[argc] == 0 ? "null" : "not null");
	return 0;
}
