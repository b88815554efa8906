// Prints its real and effective user ids ("euid: uid N euid N"), and
// writes them as two words to descriptor 3 when that is open (the
// setuid program reads them there); the root image installs it
// set-user-id.
#include "sys.h"

int main(void)
{
	int ids[2] = {__sys_getuid(), __sys_geteuid()};
	say("euid: uid %d euid %d", ids[0], ids[1]);
	__sys_write(3, ids, sizeof(ids));
	return 0;
}
