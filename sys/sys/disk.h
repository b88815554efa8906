#ifndef _SYS_DISK_H_
#define _SYS_DISK_H_

// The ioctls every disk node answers.
#include "sys/sys/ioccom.h"

#define DISK_IOCTL(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/disk.def"
#undef DISK_IOCTL

// Returns once the storage graph has no event pending (the root mount
// waits for disks to be found).
void g_waitidle(void);
// The disks the storage layer has, on one console line.
void g_dev_print(void);

static_assert(DIOCGSECTORSIZE == _IOR('d', 128, 4) && DIOCGMEDIASIZE == _IOR('d', 129, 8));
static_assert(DIOCGDINFO == _IOR('d', 101, 276) && DIOCSDINFO == _IOW('d', 102, 276) &&
    DIOCWDINFO == _IOW('d', 103, 276) && DIOCBSDBB == _IOW('d', 110, 4) && DIOCSMBR == _IOW('M', 129, 512));

#endif
