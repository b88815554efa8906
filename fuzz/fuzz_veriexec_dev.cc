// The verified-execution device's commands as a loader hands them to
// /dev/veriexec: each input is a few commands, each with its whole argument
// (the kernel's copy of the record), given to the node's ioctl entry as the
// system call gives it. Whatever the record holds (paths and type names
// without an end, unknown types, any flags), the answer is 0 or an errno,
// the state word holds only its four bits and gains them only, and the
// table's entries stay within what the loads could have added. A record's
// selector may put the path of an existing file into it, so that loads get
// as far as the table. The state word is put back to 0 before each input:
// it only ever gains bits, and once active this untrusted process would be
// refused every command.
//
// Input: ([selector][argument bytes, zero-filled to the command's size])...
//   at most eight commands; the low bits of the selector pick the command,
//   bit 0x40 writes one of the known paths into an entry record (0x80 picks
//   which).
#include "security/veriexec/mac_veriexec_internal.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sys/fcntl.h"
#include "sys/systm.h"
#include "tests/sys/kern/kt_devopen.h"

namespace {

constexpr int MAX_STEPS = 8;
const uint32_t commands[] = {VEIOC_LOAD_ENTRY, VEIOC_SET_ACTIVE, VEIOC_SET_ENFORCE, VEIOC_SET_LOCKED,
    VEIOC_DEBUG_LEVEL, VEIOC_DEBUG_CLEAR, VEIOC_GET_STATE, VEIOC_LOAD_REPLACE, VEIOC_VERIFIED_IMAGE, 0x20005300u};
const char *const paths[] = {"/dev/null", "/"};

int fz_fd = -1;
int fz_loads;

int fz_ioctl(uint32_t cmd, void *data)
{
	struct thread *td = curthread;
	file_ref fp(td);
	if (fget(td, fz_fd, fp.out()) != 0)
		panic("fuzz_veriexec_dev: the device descriptor went away");
	return fo_ioctl(fp.get(), cmd, data, td->td_ucred, td);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_fd < 0 && kt_devopen(curthread, "veriexec", FREAD | FWRITE, &fz_fd) != 0)
		panic("fuzz_veriexec_dev: no /dev/veriexec");
	mac_veriexec_state = 0;
	for (int step = 0; step < MAX_STEPS && size > 0; step++) {
		uint8_t sel = data[0];
		data++, size--;
		uint32_t cmd = commands[(sel & 0x3f) % (sizeof(commands) / sizeof(commands[0]))];
		union {
			struct veriexec_entry_request req;
			int value;
		} arg;
		bzero(&arg, sizeof(arg));
		size_t need = cmd == VEIOC_LOAD_ENTRY || cmd == VEIOC_LOAD_REPLACE ? sizeof(arg.req) : sizeof(int);
		size_t take = size < need ? size : need;
		memcpy(&arg, data, take);
		data += take, size -= take;
		bool load = cmd == VEIOC_LOAD_ENTRY || cmd == VEIOC_LOAD_REPLACE;
		if (load && (sel & 0x40)) {
			bzero(arg.req.file, sizeof(arg.req.file));
			strlcpy(arg.req.file, paths[(sel >> 7) & 1], sizeof(arg.req.file));
		}
		int before = mac_veriexec_state;
		int error = fz_ioctl(cmd, &arg);
		int after = mac_veriexec_state;
		if (error < 0)
			panic("fuzz_veriexec_dev: command %x answered %d", cmd, error);
		if ((after & ~0xf) != 0 || (before & ~after) != 0)
			panic("fuzz_veriexec_dev: state %x after %x", after, before);
		if (load && error == 0)
			fz_loads++;
		if (mac_veriexec_metadata_count(nullptr) > fz_loads)
			panic("fuzz_veriexec_dev: %d entries after %d loads", mac_veriexec_metadata_count(nullptr),
			    fz_loads);
	}
	return 0;
}
