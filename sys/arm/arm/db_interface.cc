// The debugger's memory access: any address can be typed, so the copy is
// the host's, which answers a fault instead of taking it. The text is
// written through its own path (a breakpoint's trap instruction): its
// pages are opened for the copy and the instruction cache synchronised.
#include "host/hostif.h"
#include "sys/types.h"

int db_read_bytes(uint32_t addr, size_t size, char *data) { return hostif_mem_read(addr, data, size); }

int db_write_bytes(uint32_t addr, size_t size, const char *data)
{
	if (hostif_in_text(addr, size))
		return hostif_text_write(addr, data, size);
	return hostif_mem_write(addr, data, size);
}

// On a host of another processor the kernel's own code is the host's:
// only what lies outside it (the ARM code the kernel carries) is ARM.
int db_md_arm_code(uint32_t addr)
{
#if defined(__arm__)
	(void)addr;
	return 1;
#else
	return !hostif_in_code(addr);
#endif
}
