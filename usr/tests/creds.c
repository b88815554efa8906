// The identity calls as a program sees them: the supplementary groups
// (the count alone, the first group the effective gid, the set-id mark,
// the limits and the superuser's right), the login name (64 characters
// and its terminator, what a long or short buffer gets back, and the
// superuser's right), getres[ug]id with null and bad addresses, and the
// absent __setugid. Each part runs in a child, which starts as init's
// copy: the superuser, not marked set-id. "creds: ok" at the end.
#include <string.h>

#include "checks.h"

int __sys_setuid(int uid);
int __sys_setresuid(int r, int e, int s);
int __sys_setresgid(int r, int e, int s);
int __sys_getresuid(uint32_t *r, uint32_t *e, uint32_t *s);
int __sys_getresgid(uint32_t *r, uint32_t *e, uint32_t *s);
int __sys_getgroups(int n, uint32_t *list);
int __sys_setgroups(int n, const uint32_t *list);
int __sys_getegid(void);
int __sys_issetugid(void);
int __sys_getlogin(char *buf, unsigned len);
int __sys_setlogin(const char *name);
int __sys___setugid(int flag);
int __sys_setsid(void);

// An address no mapping covers.
#define UNMAPPED ((void *)0x00e00000)

static int fails(int rc, int error) { return rc == -1 && errno == error; }

static void groups(void)
{
	check(__sys_getgroups(0, NULL) == 1, "a count of 0 asks the number: 1");
	check(__sys_issetugid() == 0, "not set-id at first");
	static const uint32_t list[3] = {5, 0x106, 0x80000007};
	check(__sys_setgroups(3, list) == 0, "three groups set");
	check(__sys_issetugid() == 1, "that marks the process set-id");
	check(__sys_getegid() == 5, "the first is the effective gid");
	uint32_t got[16];
	memset(got, 0, sizeof(got));
	check(fails(__sys_getgroups(2, got), EINVAL), "a list of two for three: EINVAL");
	check(__sys_getgroups(16, got) == 3 && got[0] == 5 && got[1] == 0x106 && got[2] == 0x80000007,
		"the three read back");
	check(__sys_setgroups(0, NULL) == 0 && __sys_getgroups(0, NULL) == 1 && __sys_getgroups(1, got) == 1 &&
		got[0] == 5, "zero groups leave the effective gid alone");
	check(fails(__sys_setgroups(17, list), EINVAL), "17 groups: EINVAL");
	check(fails(__sys_setgroups(2, UNMAPPED), EFAULT), "an unmapped list: EFAULT");
	check(__sys_setuid(1000) == 0 && fails(__sys_setgroups(1, list), EPERM), "user 1000: EPERM");
}

static void login_name(void)
{
	// A session of its own: the name is the session's.
	check(__sys_setsid() > 0, "a session of its own");
	char name[70];
	memset(name, 'a', sizeof(name));
	name[64] = '\0';
	check(__sys_setlogin(name) == 0, "a name of 64 characters");
	name[64] = 'b';
	name[65] = '\0';
	check(fails(__sys_setlogin(name), EINVAL), "65 do not fit with the terminator: EINVAL");
	check(fails(__sys_setlogin(UNMAPPED), EFAULT), "an unmapped name: EFAULT");
	char got[100];
	memset(got, 0xee, sizeof(got));
	check(__sys_getlogin(got, sizeof(got)) == 0 && strlen(got) == 64 && (uint8_t)got[65] == 0xee,
		"a long buffer gets the 64 and the terminator, the rest as it was");
	check(__sys_getlogin(got, 3) == 0, "a short buffer: 0");
	check(__sys_setuid(1000) == 0 && fails(__sys_setlogin(name), EPERM), "user 1000 may not set it: EPERM");
}

static void resids(void)
{
	check(fails(__sys___setugid(1), ENOSYS), "__setugid: ENOSYS");
	check(__sys_setresgid(8, 8, 8) == 0 && __sys_setresuid(5, 6, 7) == 0 && __sys_geteuid() == 6,
		"ids 5, 6 and 7");
	uint32_t r = 0, s = 0;
	check(fails(__sys_getresuid(&r, UNMAPPED, &s), EFAULT) && r == 5 && s == 7,
		"getresuid with an unmapped address: EFAULT, the others filled");
	check(__sys_getresgid(NULL, NULL, NULL) == 0, "null addresses are skipped");
}

int main(void)
{
	checks_in_child(groups);
	checks_in_child(login_name);
	checks_in_child(resids);
	return checks_done("creds");
}
