// Interface ioctls against the booted kernel: every input is one command
// with its argument, handed to the socket ioctl path of a routing socket
// as the system call hands it over (a kernel copy of the argument, whose
// size the command's number gives). The kernel starts each run with a few
// devices and units, one device with a link-level address longer than a
// request's address, so that names find objects and lists have entries of
// every kind. A list's buffer is user memory followed by a guard that no
// list may touch. Anything must come back as 0 or an errno; a crash, a
// panic, a write past the buffer or a sanitizer report is a finding.
//
// Input: [selector][4 bytes: raw command][4 bytes: list room][4 bytes:
//        list offset][argument bytes...]
//   selector below 0x80: the command is one of the interface commands
//   (selector modulo the table); otherwise the raw command with group 'i'.
#include <initializer_list>

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_ioctl.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "tests/native/syscall_hosted.h"
#include "sys/systm.h"
#include "tests/sys/net/if_fixture.h"

namespace {

constexpr uint32_t USER_ROOM = 8192, GUARD = 256;

struct socket *fz_so;
uvaddr_t fz_user;      // USER_ROOM bytes of list room, then the guard
bool fz_have_user;

const uint32_t commands[] = {
	SIOCGIFCONF, OSIOCGIFCONF, SIOCGIFFLAGS, SIOCSIFFLAGS, SIOCGIFMETRIC, SIOCSIFADDR, SIOCSIFNETMASK,
	SIOCGIFADDR, OSIOCGIFADDR, OSIOCGIFDSTADDR, OSIOCGIFBRDADDR, OSIOCGIFNETMASK, _IOW('i', 49, 76),
	_IOWR('i', 17, 8), _IO('i', 17), _IOWR('i', 36, 4),
};

void fz_setup(void)
{
	if (socreate(PF_ROUTE, &fz_so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("fuzz_if_ioctl: no routing socket");
	static uint8_t dl[24] = { 24, 18, 0, 0, 6, 6, 0, 0, 0x02, 0, 0, 0, 0, 1 };
	static const char *const names[] = { "ge-0/0/0", "xe-0/0/1", "ll-0/0/2" };
	for (const char *name : names) {
		struct ifd_t *d = iftest::new_ifd(name);
		if (name[0] == 'l')
			d->ifd_addr = dl;
		if (ifd_attach(d) != 0)
			panic("fuzz_if_ioctl: %s", name);
		for (uint32_t unit : { 0u, 7u })
			if (name[0] != 'x' && ifl_attach(d, iftest::new_ifl(unit), IFL_PFE_ID_UNKNOWN, 0) != 0)
				panic("fuzz_if_ioctl: %s.%u", name, unit);
	}
	fz_have_user = hosted_user_alloc(USER_ROOM + GUARD, &fz_user) == 0;
}

void fz_guard_fill(void)
{
	static uint8_t g[GUARD];
	memset(g, 0xa5, sizeof(g));
	if (copyout(g, fz_user + USER_ROOM, GUARD) != 0)
		panic("fuzz_if_ioctl: guard");
}

void fz_guard_check(void)
{
	static uint8_t g[GUARD];
	if (copyin(fz_user + USER_ROOM, g, GUARD) != 0)
		panic("fuzz_if_ioctl: guard read");
	for (uint32_t i = 0; i < GUARD; i++)
		if (g[i] != 0xa5)
			panic("fuzz_if_ioctl: list wrote past its room at %u", i);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	if (size < 13 || size > 8192)
		return 0;
	uint32_t cmd = data[0] < 0x80 ? commands[data[0] % (sizeof(commands) / sizeof(commands[0]))]
				      : (le32dec(data + 1) & ~0xff00u) | ((uint32_t)'i' << 8);
	uint32_t room = le32dec(data + 5), off = le32dec(data + 9);
	const uint8_t *arg = data + 13;
	size_t nargs = size - 13;

	// The system call's copy of the argument: its size from the command,
	// what the input does not give is zero.
	static uint8_t buf[IOCPARM_MAX];
	uint32_t len = IOCPARM_LEN(cmd);
	if (len > IOCPARM_MAX)
		return 0;
	bzero(buf, sizeof(buf));
	memcpy(buf, arg, nargs < len ? nargs : len);
	bool list = cmd == SIOCGIFCONF || cmd == OSIOCGIFCONF;
	// Mostly a buffer inside the room, behind which nothing may be
	// written; sometimes whatever came, which may cover the guard itself.
	bool guarded = list && fz_have_user && (off & 0x80000000u) == 0;
	if (guarded) {
		off %= USER_ROOM;
		room %= USER_ROOM - off + 1;
		struct ifconf ifc = { room, fz_user + off };
		memcpy(buf, &ifc, sizeof(ifc));
		fz_guard_fill();
	}
	struct ifconf before;
	memcpy(&before, buf, sizeof(before));
	int error = ifioctl(fz_so, cmd, buf, curthread);
	if (error < 0 || error > 200)
		panic("fuzz_if_ioctl: result %d", error);
	if (list && error == 0) {
		struct ifconf after;
		memcpy(&after, buf, sizeof(after));
		if (after.ifc_len > before.ifc_len)
			panic("fuzz_if_ioctl: list grew from %u to %u", before.ifc_len, after.ifc_len);
	}
	if (guarded)
		fz_guard_check();
	return 0;
}
