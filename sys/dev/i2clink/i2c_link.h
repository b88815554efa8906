#ifndef _DEV_I2CLINK_I2C_LINK_H_
#define _DEV_I2CLINK_I2C_LINK_H_

// What the system logic and the PoE manager need of the I2C layer: a
// transfer to a device named by its logical id in the board's I2C list, and
// a bus whose children carry their device kind in instance variable 0.
#include "sys/types.h"

// The bus the I2C children's drivers attach to.
#define I2C_LINK_BUS "i2clink"

inline constexpr int I2C_LINK_WRITE = 0, I2C_LINK_READ = 1;
// Child kinds (instance variable 0).
inline constexpr uintptr_t I2C_KIND_POE = 3, I2C_KIND_SYSPLD = 4;

// operation I2C_LINK_WRITE or I2C_LINK_READ of len bytes with the device
// of logical id; 0 or an errno.
extern int (*i2c_link_access)(int op, uint32_t logical_id, uint8_t *buf, uint32_t len);

#endif
