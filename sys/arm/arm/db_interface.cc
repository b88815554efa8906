// The debugger's memory access: any address can be typed, so the copy is
// the host's, which answers a fault instead of taking it.
#include "host/hostif.h"
#include "sys/types.h"

int db_read_bytes(uint32_t addr, size_t size, char *data) { return hostif_mem_read(addr, data, size); }

int db_write_bytes(uint32_t addr, size_t size, const char *data) { return hostif_mem_write(addr, data, size); }
