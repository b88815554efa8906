// The file-association device's commands as a loader hands them to
// /dev/fileassoc: each input is a few commands, each with its whole
// argument (the kernel's copy of the record), given to the node's ioctl
// entry as the system call gives it. Names and paths may lack their end,
// lengths may exceed the value field, and values reach the convert
// functions of every registered association (the policy engine's lists,
// the identities' lengths). Every answer is 0 or an errno, and a value read
// back reports a length the add could have stored.
//
// Input: ([selector][argument bytes, zero-filled to the command's size])...
//   at most eight commands; the low bits of the selector pick the command,
//   bit 0x40 writes a known path and a registered name into the record
//   (0x80 and the next byte pick which).
#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/file.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sys/fcntl.h"
#include "sys/systm.h"
#include "tests/sys/kern/kt_devopen.h"

namespace {

constexpr int MAX_STEPS = 8;
const uint32_t commands[] = {FAIOC_ADD_LOCKED, FAIOC_GET, FAIOC_DEBUG_LEVEL, FAIOC_DEBUG_CLEAR, FAIOC_ADD,
    FAIOC_TABLE_ADD, FAIOC_DELETE, FAIOC_REPLACE, 0x20005300u};
const char *const paths[] = {"/dev/null", "/dev/zero"};
const char *const names[] = {"capability", "resource", "role", "namespace", "provider-id", "provider-prefix",
    "origin-id", "dev-id", "rtsock"};

int fz_fd = -1;

int fz_ioctl(uint32_t cmd, void *data)
{
	struct thread *td = curthread;
	file_ref fp(td);
	if (fget(td, fz_fd, fp.out()) != 0)
		panic("fuzz_fileassoc_dev: the device descriptor went away");
	return fo_ioctl(fp.get(), cmd, data, td->td_ucred, td);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_fd < 0 && kt_devopen(curthread, "fileassoc", FREAD | FWRITE, &fz_fd) != 0)
		panic("fuzz_fileassoc_dev: no /dev/fileassoc");
	for (int step = 0; step < MAX_STEPS && size > 0; step++) {
		uint8_t sel = data[0];
		data++, size--;
		uint8_t pick = 0;
		if ((sel & 0x40) && size > 0) {
			pick = data[0];
			data++, size--;
		}
		uint32_t cmd = commands[(sel & 0x3f) % (sizeof(commands) / sizeof(commands[0]))];
		static union {
			struct fileassoc_request req;
			struct fileassoc_table_request table;
			int value;
		} arg;
		bzero(&arg, sizeof(arg));
		size_t need = cmd == FAIOC_TABLE_ADD ? sizeof(arg.table)
		    : cmd == FAIOC_DEBUG_LEVEL	     ? sizeof(int)
		    : cmd == FAIOC_DEBUG_CLEAR || cmd == 0x20005300u ? 0
							      : sizeof(arg.req);
		size_t take = size < need ? size : need;
		memcpy(&arg, data, take);
		data += take, size -= take;
		if (sel & 0x40) {
			const char *path = paths[(sel >> 7) & 1];
			if (cmd == FAIOC_TABLE_ADD) {
				bzero(arg.table.path, sizeof(arg.table.path));
				strlcpy(arg.table.path, path, sizeof(arg.table.path));
			} else if (need == sizeof(arg.req)) {
				bzero(arg.req.path, sizeof(arg.req.path));
				strlcpy(arg.req.path, path, sizeof(arg.req.path));
				bzero(arg.req.name, sizeof(arg.req.name));
				strlcpy(arg.req.name, names[pick % (sizeof(names) / sizeof(names[0]))], sizeof(arg.req.name));
			}
		}
		uint32_t asked = arg.req.length;
		int error = fz_ioctl(cmd, &arg);
		if (error < 0)
			panic("fuzz_fileassoc_dev: command %x answered %d", cmd, error);
		if ((cmd == FAIOC_ADD || cmd == FAIOC_REPLACE) && error == 0 && asked > FILEASSOC_VALUELEN)
			panic("fuzz_fileassoc_dev: a value of %u bytes taken", asked);
		if (cmd == FAIOC_GET && error == 0 && (arg.req.length == 0 || arg.req.length > FILEASSOC_VALUELEN))
			panic("fuzz_fileassoc_dev: a value of %u bytes read back", arg.req.length);
	}
	return 0;
}
