// Prints its real and effective user ids ("euid: uid N euid N"); the root
// image installs it set-user-id.
#include "sys.h"

int main(void)
{
	say("euid: uid %d euid %d", __sys_getuid(), __sys_geteuid());
	return 0;
}
