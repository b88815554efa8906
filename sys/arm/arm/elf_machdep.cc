// The machine's part of linking a kernel file. The hosted processor
// fetches through the host's coherent caches: nothing to flush.
#include "sys/linker.h"

int elf_cpu_load_file(linker_file_t) { return 0; }

int elf_cpu_unload_file(linker_file_t) { return 0; }
