// The clock tick count.
#include "sys/kernel.h"

volatile int ticks;
