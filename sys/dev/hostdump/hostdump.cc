// The hosted board's dump partition: the host file named by --dump,
// registered as the dump device when it is there.
#include "host/hostif.h"
#include "machine/vmparam.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/systm.h"

static int hostdump_write(void *, void *virtual_addr, vm_paddr_t physical, off_t offset, size_t length)
{
	if (virtual_addr == nullptr && physical == 0 && offset == 0 && length == 0) {
		hostif_dump_sync();
		return 0;
	}
	const void *src = virtual_addr != nullptr ? virtual_addr : (const void *)phystov_direct(physical);
	return hostif_dump_write((uint64_t)offset, src, length) == 0 ? 0 : EIO;
}

static struct dumperinfo hostdump_info;

static void hostdump_attach(void *)
{
	uint64_t size = hostif_dump_size();
	if (size == 0)
		return;
	hostdump_info = {hostdump_write, nullptr, 512, 0, (off_t)size};
	if (set_dumper(&hostdump_info) != 0)
		printf("hostdump: a dump device is already set\n");
}
SYSINIT(hostdump, SI_SUB_DRIVERS, SI_ORDER_ANY, hostdump_attach, nullptr);
