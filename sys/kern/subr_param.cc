// Boot-time sizing parameters.
#include "sys/kernel.h"

int hz = 1000;
int tick = 1000000 / 1000;
