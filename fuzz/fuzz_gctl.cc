// The storage graph's control request as a program hands it to geom.ctl:
// each input is the program's memory, the 36-byte request at its start,
// and the request is decoded as the ioctl decodes it (the table, each name
// and value copied and checked, the dispatch to the named class). The
// addresses in the request and its table are taken inside that memory
// unless their top bit is set, when they are kept as given (faults). The
// answer is 0 or an errno, and nothing past the error buffer's room, nor
// any value not marked writable, is written.
//
// Input: the memory's bytes (at most 8 KiB): [request 36][anything...]
#include "sys/errno.h"
#include "sys/geom/geom.h"
#include "sys/geom/geom_ctl.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "tests/native/syscall_hosted.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t ROOM = 8192, GUARD = 256;
uvaddr_t fz_user;      // ROOM bytes of program memory, then a guard
bool fz_have_user;
uint8_t *mem, *back;

uint32_t fz_addr(uint32_t a)
{
	return (a & 0x80000000u) ? a : fz_user + a % ROOM;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (mem == nullptr) {
		g_waitidle();
		fz_have_user = hosted_user_alloc(ROOM + GUARD, &fz_user) == 0;
		if (!fz_have_user)
			panic("fuzz_gctl: no user memory");
		mem = (uint8_t *)malloc(ROOM + GUARD, M_TEMP, M_WAITOK);
		back = (uint8_t *)malloc(ROOM + GUARD, M_TEMP, M_WAITOK);
	}
	if (size < sizeof(struct gctl_ureq))
		return 0;
	if (size > ROOM)
		size = ROOM;
	memset(mem, 0xa5, ROOM + GUARD);
	memcpy(mem, data, size);
	struct gctl_ureq u;
	memcpy(&u, mem, sizeof(u));
	u.arg = fz_addr(u.arg);
	u.error = fz_addr(u.error);
	// Tables that fit the memory are what a program makes; bigger ones
	// are the bound's and the faults' business.
	uint32_t narg = u.narg % 64;
	if (!(u.narg & 0x80000000u))
		u.narg = narg;
	bool inside = (u.arg & 0x80000000u) == 0 && u.narg * sizeof(struct gctl_uarg) <= ROOM - (u.arg - fz_user);
	if (inside)
		for (uint32_t i = 0; i < u.narg; i++) {
			struct gctl_uarg a;
			uint8_t *at = mem + (u.arg - fz_user) + i * sizeof(a);
			memcpy(&a, at, sizeof(a));
			a.name = fz_addr(a.name);
			a.value = fz_addr(a.value);
			memcpy(at, &a, sizeof(a));
		}
	if (copyout(mem, fz_user, ROOM + GUARD) != 0)
		panic("fuzz_gctl: user memory");
	int error = g_ctl_ioctl(&u, 0);
	if (error < 0)
		panic("fuzz_gctl: answered %d", error);
	if (copyin(fz_user, back, ROOM + GUARD) != 0)
		panic("fuzz_gctl: user memory read");
	// Only the error buffer's room may change: no class takes writable
	// values yet.
	uint32_t eoff = (u.error & 0x80000000u) ? ROOM + GUARD : u.error - fz_user;
	for (uint32_t i = 0; i < ROOM + GUARD; i++) {
		if (i >= eoff && i - eoff < u.lerror)
			continue;
		if (back[i] != mem[i])
			panic("fuzz_gctl: byte %u of the program's memory written (error buffer at %u, %u bytes)", i, eoff,
			    u.lerror);
	}
	return 0;
}
