// Loads from an address nothing maps: the program dies of SIGSEGV.
#include "sys.h"

int main(void)
{
	volatile unsigned *p = (volatile unsigned *)0x00300000;
	return (int)*p;
}
