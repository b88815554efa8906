// Saves an executable's kernel symbol block beside it when it is linked, so
// that each of its processes reads the block instead of making it.
#include <cstdio>

#include "host/machine.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: ksyms executable output\n");
		return 2;
	}
	if (!host_kernel_symbols_save(argv[1], argv[2])) {
		fprintf(stderr, "ksyms: %s: no symbol table saved\n", argv[1]);
		return 1;
	}
	return 0;
}
