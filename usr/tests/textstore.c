// Stores into its own text: the page is read-only, the program dies of
// SIGSEGV.
#include "sys.h"

int main(void)
{
	*(volatile unsigned *)(void *)main = 0;
	return 0;
}
