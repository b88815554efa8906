// The system's name, release and banner texts.
#include "sys/systm.h"

#ifndef KERNEL_BUILD_DIR
// Used when the build defines no directory itself; any replacement must also be a string literal,
// because version joins it to its neighbours at compile time.
#define KERNEL_BUILD_DIR "/build/obj/sys/CORVANT-ZT"
#endif

const char ostype[] = "TALVO";
const char osrelease[] = "6.1R1";
char copyright[] = "Copyright (c) 1996-2026, Corvant Networks, Inc.\n"
		   "All rights reserved.\n";
char trademark[] = "TALVO is a registered trademark of Corvant Networks, Inc.\n";
char version[] = "TALVO 6.1R1 #0: " __DATE__ " " __TIME__ "\n"
		 "    builder@corvant:" KERNEL_BUILD_DIR "\n";
