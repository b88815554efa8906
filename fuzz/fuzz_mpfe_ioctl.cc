// The ASIC access device's commands as the forwarding-engine manager sends
// them to /dev/mpfe0: each input is a few commands, each with its whole
// argument (the kernel's copy of the record) given to the node's ioctl
// entry as the system call gives it, or an mmap offset asked of the
// device. Whatever the records hold, the answer is 0 or one of the
// device's errors, a refused bulk record keeps its address and an accepted
// one advances it by its words, and the caller's thread keeps at most
// eight event entries. Left out: the commands that panic by design
// (PRE_RESET, PANIC), the two that sleep up to 300 seconds (RESET_WAIT,
// CM_INIT_WAIT) and the polled interrupt, whose soft reset stops the
// registered processes (this one) by signal. A cleanup entry stays until
// the process exits: one registration is made, later ones read the class.
//
// Input: ([selector][argument bytes, zero-filled to the command's size])...
//   at most eight steps; the selector picks the command (or 0xff: mmap, the
//   next four bytes the offset).
#include "sys/dev/mpfe/mpfevar.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sys/fcntl.h"
#include "sys/systm.h"
#include "tests/sys/kern/kt_devopen.h"

#define MPFE_IOCTL(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/mpfeio.def"
#undef MPFE_IOCTL

namespace {

constexpr int MAX_STEPS = 8;
const uint32_t commands[] = {MPFE_IOCTL_EVENT_REGISTER, MPFE_IOCTL_GET_MEM_ADDR, MPFE_IOCTL_GET_REG_ADDR,
    MPFE_IOCTL_SET_ADDR_COMPLETION, MPFE_IOCTL_PEEK, MPFE_IOCTL_POKE, MPFE_IOCTL_SERDES_TRAIN,
    MPFE_IOCTL_BULK_WRITE, MPFE_IOCTL_BULK_READ, MPFE_IOCTL_RESET, MPFE_IOCTL_CM_INIT_CLEAR,
    MPFE_IOCTL_CM_INIT_DONE, MPFE_IOCTL_SET_MODE, MPFE_IOCTL_DMA_STOP_ON_CLOSE, MPFE_IOCTL_PORT_ENABLE,
    MPFE_IOCTL_FABRIC_INIT_DONE, MPFE_IOCTL_REG_ACCESS, MPFE_IOCTL_TRAFFIC_STOP, MPFE_IOCTL_CRIT_IRQ_ENABLE,
    MPFE_IOCTL_USER_WORDS, MPFE_IOCTL_PHY_RECORD, MPFE_IOCTL_DEVINFO, MPFE_IOCTL_CHIP_CLASS,
    MPFE_IOCTL_CLEANUP_REGISTER, 0x20007a7fu, 0xc0047a30u};

int fz_fd = -1;
bool fz_cleanup_registered;

int fz_ioctl(uint32_t cmd, void *data)
{
	struct thread *td = curthread;
	file_ref fp(td);
	if (fget(td, fz_fd, fp.out()) != 0)
		panic("fuzz_mpfe_ioctl: the device descriptor went away");
	return fo_ioctl(fp.get(), cmd, data, td->td_ucred, td);
}

bool known_error(int e)
{
	return e == 0 || e == EINVAL || e == ENOMEM || e == ENOTTY || e == ENXIO || e == ENODEV;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_fd < 0 && kt_devopen(curthread, "mpfe0", FREAD | FWRITE, &fz_fd) != 0)
		panic("fuzz_mpfe_ioctl: no /dev/mpfe0");
	struct mpfe_softc *sc = mpfe_devs[0];
	for (int step = 0; step < MAX_STEPS && size > 0; step++) {
		uint8_t sel = data[0];
		data++, size--;
		if (sel == 0xff) {
			uint32_t off = 0;
			size_t take = size < 4 ? size : 4;
			memcpy(&off, data, take);
			data += take, size -= take;
			vm_paddr_t pa = 0;
			int error = mpfe_mmap(sc->cdev, off, &pa, 0);
			if (error != 0 && error != EINVAL && error != EFAULT)
				panic("fuzz_mpfe_ioctl: mmap of %#x answered %d", off, error);
			continue;
		}
		uint32_t cmd = commands[sel % (sizeof(commands) / sizeof(commands[0]))];
		// Each registration stays until the process exits: one is enough.
		if (cmd == MPFE_IOCTL_CLEANUP_REGISTER && fz_cleanup_registered)
			cmd = MPFE_IOCTL_CHIP_CLASS;
		fz_cleanup_registered = fz_cleanup_registered || cmd == MPFE_IOCTL_CLEANUP_REGISTER;
		union {
			struct mpfe_bulk_args bulk;
			uint8_t bytes[sizeof(struct mpfe_bulk_args)];
		} arg;
		bzero(&arg, sizeof(arg));
		size_t need = (cmd >> 16) & 0x1fff;
		if (need > sizeof(arg))
			need = sizeof(arg);
		size_t take = size < need ? size : need;
		memcpy(&arg, data, take);
		data += take, size -= take;
		bool bulk = cmd == MPFE_IOCTL_BULK_WRITE || cmd == MPFE_IOCTL_BULK_READ;
		uint32_t address = arg.bulk.address, count = arg.bulk.count;
		int error = fz_ioctl(cmd, &arg);
		if (!known_error(error))
			panic("fuzz_mpfe_ioctl: command %x answered %d", cmd, error);
		if (bulk && error != 0 && arg.bulk.address != address)
			panic("fuzz_mpfe_ioctl: a refused bulk record's address moved");
		if (bulk && error == 0 && arg.bulk.address != address + 4 * count)
			panic("fuzz_mpfe_ioctl: %u words moved the address from %#x to %#x", count, address,
			    arg.bulk.address);
		mtx_lock(&sc->mtx);
		struct mpfe_thread *mt = mpfe_find_thread(sc, curthread, nullptr);
		int n = mt != nullptr ? mt->nevents : -1;
		mtx_unlock(&sc->mtx);
		if (n < 0 || n > MPFE_NEVTYPES)
			panic("fuzz_mpfe_ioctl: %d event entries", n);
	}
	// The registration's entries are all of known types.
	mtx_lock(&sc->mtx);
	struct mpfe_thread *mt = mpfe_find_thread(sc, curthread, nullptr);
	if (mt == nullptr)
		panic("fuzz_mpfe_ioctl: the caller's record went");
	for (int i = 0; i < mt->nevents; i++)
		if (__builtin_popcount(mt->events[i].type) != 1 || mt->events[i].owner != mt)
			panic("fuzz_mpfe_ioctl: event entry %d of type %#x", i, mt->events[i].type);
	(void)mpfe_check_ev(sc, mt);
	mtx_unlock(&sc->mtx);
	sc->soft_reset_pending = 0;
	sc->reset_on_last_close = 0;
	return 0;
}
