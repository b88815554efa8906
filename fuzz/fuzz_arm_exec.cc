// ARM executables against exec's checks on the booted kernel: every input
// is one ELF image laid out by arm_exec_image into the fuzzing process's
// space, with one argument and one environment string. It must come back
// as 0 or ENOEXEC, E2BIG or ENOMEM; an image it took must have left the
// process strings record and the argument count where the program will
// look for them. A crash, a panic or a sanitizer report is a finding.
//
// Input: the image's bytes.
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	static char arg0[] = "/fuzz", env0[] = "TERM=dumb";
	char *argv[] = {arg0, nullptr}, *envv[] = {env0, nullptr};
	uint32_t entry = 0, sp = 0;
	int error = arm_exec_image(curthread, data, size, 1, argv, 1, envv, &entry, &sp);
	if (error == ENOEXEC || error == E2BIG || error == ENOMEM)
		return 0;
	if (error != 0)
		panic("fuzz_arm_exec: exec answered %d", error);
	if ((entry & 3) != 0 || sp >= USRSTACK)
		panic("fuzz_arm_exec: entry %#x, stack %#x", entry, sp);
	uint8_t ps[16], argc[4];
	if (copyin(PS_STRINGS, ps, sizeof(ps)) != 0 || copyin(sp, argc, sizeof(argc)) != 0)
		panic("fuzz_arm_exec: the new stack cannot be read");
	if (le32dec(ps + 4) != 1 || le32dec(argc) != 1 || le32dec(ps) != sp + 4 || le32dec(ps + 12) != 1)
		panic("fuzz_arm_exec: process strings %#x/%u, count %u at %#x", le32dec(ps), le32dec(ps + 4),
		    le32dec(argc), sp);
	return 0;
}
