#ifndef _MV_MVVAR_H_
#define _MV_MVVAR_H_

// The system-on-chip layer: identity and core clock, register access, and
// the interrupt controller, timer and GPIO drivers.
#include "machine/intr.h"
#include "sys/arm/mv/mvreg.h"
#include "sys/types.h"

// Register access at physical addresses of the internal-register window.
uint32_t mv_reg_read(uint32_t pa);
void mv_reg_write(uint32_t pa, uint32_t value);

void soc_id(uint32_t *dev, uint32_t *rev);
uint32_t get_tclk(void);
void soc_identify(void);
uint32_t read_cpu_ctrl(uint32_t reg);
void write_cpu_ctrl(uint32_t reg, uint32_t value);

// Attaches a handler to a controller vector and unmasks it, as the internal
// bus does for its children.
int mv_setup_intr(const char *name, driver_intr_t *handler, void *arg, int irq, int flags, void **cookiep);

// Interrupt controller.
struct mv_ic_softc {
	uint32_t ic_base;
	int ic_high_regs;         // interrupts 32-63 exist
	int ic_error_regs;        // interrupts 64-95 exist
	// The IRQ mask registers as last written: only this driver writes
	// them, and every interrupt dispatch would read them back twice.
	uint32_t ic_mask;
	uint32_t ic_mask_hi;
};
int mv_ic_probe(void);
int mv_ic_attach(void);
uint32_t mv_ic_get_cause(void);
uint32_t mv_ic_get_mask(void);
void mv_ic_set_mask(uint32_t mask);
uint32_t mv_ic_get_cause_hi(void);
uint32_t mv_ic_get_mask_hi(void);
void mv_ic_set_mask_hi(uint32_t mask);
uint32_t mv_ic_get_cause_error(void);
uint32_t mv_ic_get_mask_error(void);
void mv_ic_set_mask_error(uint32_t mask);

// CPU timers.
int mv_timer_probe(void);
int mv_timer_attach(void);
uint32_t mv_get_timer(int n);
void mv_set_timer(int n, uint32_t value);
void mv_set_timer_rel(int n, uint32_t reload);
uint32_t mv_get_timer_control(void);
void mv_set_timer_control(uint32_t value);
void mv_hardclock(void *frame);
uint64_t get_cyclecount(void);
void mv_watchdog_event(void *arg, unsigned int cmd, int *error);
void mv_watchdog_disable(void);
extern int timers_initialized;

// GPIO.
inline constexpr int MV_GPIO_MAX_NPINS = 64;
struct mv_gpio_softc {
	uint32_t base;
	int pin_num;
	int irq_num;
	int use_high;
};
struct mv_gpio_pindev {
	int pin;
	uint32_t flags;
	int output;               // -1: an input
};
extern const struct mv_gpio_pindev mv_gpio_config[];
extern uint32_t gpio_setup[MV_GPIO_MAX_NPINS];
extern uint32_t gpio_int_cause_errors, gpio_int_cause_hi_errors;
int mv_gpio_probe(void);
int mv_gpio_attach(void);
int mv_gpio_in(int pin);
void mv_gpio_out(int pin, uint32_t value, int enable);
void mv_gpio_out_en(int pin, int enable);
int mv_gpio_configure(int pin, uint32_t flags, uint32_t mask);
void mv_gpio_edge(int pin, int enable);
void mv_gpio_level(int pin, int enable);
void mv_gpio_intr_mask(int pin);
void mv_gpio_intr_unmask(int pin);
int mv_gpio_setup_intrhandler(const char *name, driver_intr_t *filter, driver_intr_t *handler,
    void *arg, int pin, int flags, void **cookiep);
uint32_t mv_gpio_reg_read(uint32_t reg);
void mv_gpio_reg_write(uint32_t reg, uint32_t value);
void mv_gpio_reg_set(uint32_t reg, int pin);
void mv_gpio_reg_clear(uint32_t reg, int pin);

// The hosted board's front-panel halt button.
inline constexpr int MV_GPIO_HALT_BUTTON = 46;

#endif
