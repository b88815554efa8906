#ifndef _DEV_SYSPLD_SYSPLD_H_
#define _DEV_SYSPLD_SYSPLD_H_

// The board's system logic: 8-bit registers named by raw address (below
// SYSPLD_ID_BASE) or by a symbolic id the board's register list translates.
// One driver, two attachments: on I2C (zt1100) and on the internal bus
// (zt1400); other code reaches the logic only through these functions.
#include "sys/types.h"

inline constexpr uint32_t SYSPLD_ID_BASE = 0xbade;
inline constexpr uint32_t SYSPLD_LIST_END = 0xff;
inline constexpr uint8_t SYSPLD_REG_UNLOCK = 0x08;
// The reset block's unlock bytes: a constant of the logic device.
inline constexpr uint8_t SYSPLD_UNLOCK1 = 0x5a, SYSPLD_UNLOCK2 = 0xa5;

struct syspld_reg {
	uint32_t id;
	uint8_t addr;
};

extern const struct syspld_reg syspld_zt11_regs[];
extern const struct syspld_reg syspld_zt14_regs[];
extern const struct syspld_reg syspld_reg_table[];

// Hooks of the attached variant; until one attaches they fail with ENXIO.
extern int (*syspld_platform_read)(uint32_t id, uint16_t *value);
extern int (*syspld_platform_write)(uint32_t id, uint16_t value);
extern int (*syspld_platform_write_rstblk)(uint32_t id, uint16_t value);
extern const struct syspld_reg *(*syspld_platform_reglist)(void);
// The watchdog hooks the platform's watchdog routine drives.
extern void (*syspld_wdog_init)(int);
extern void (*syspld_wdog_enable)(int);
extern void (*syspld_wdog_strobe)(int);

int syspld_read_reg(uint32_t id, uint16_t *value);
int syspld_write_reg(uint32_t id, uint16_t value);
int syspld_write_rstblk_reg(uint32_t id, uint16_t value);
// The raw address of id, or -1 when the board's list lacks it.
int syspld_get_reg_addr(uint32_t id);
int syspld_set_reg_field(uint32_t id, uint32_t shift, uint32_t width, uint32_t value);
void syspld_system_off(void);
void syspld_freeze_off(void);
void syspld_overheat_off(void);
void syspld_write_rstblk_reg_timer(void);   // panics: no reset-block timer

// The two variants' shared parts.
struct cdev;
extern struct cdev *syspld_dev;
void syspld_make_node(void);
void syspld_poll_start(void);
// The zt1100 watchdog strobe's step counter (0-11).
extern int syspld_strobe_step;
extern const uint8_t syspld_strobe_pattern[12];
bool syspld_re_12p(void);

#endif
