#ifndef _MV_MVVAR_H_
#define _MV_MVVAR_H_

// The system-on-chip layer: identity and core clock, register access, and
// the interrupt controller, timer and GPIO drivers.
#include "machine/bus.h"
#include "machine/intr.h"
#include "sys/arm/mv/mvreg.h"
#include "sys/types.h"

#include "sys/bus.h"
#include "sys/mutex.h"

struct pmap_devmap;

// A row of the internal bus's device table: its children's instance
// variables.
inline constexpr int OBIO_MAX_IRQS = 8;
inline constexpr int OBIO_MAX_GPIOS = 3;
struct obio_device {
	const char *od_name;
	uint32_t od_base;
	uint32_t od_size;
	int od_irqs[OBIO_MAX_IRQS + 1];     // ended by -1
	int od_gpios[OBIO_MAX_GPIOS + 1];   // ended by -1
	uint32_t od_pwr_mask;               // units that must be clocked; 0: always there
	uint32_t od_base2;                  // second memory window, or 0
	uint32_t od_size2;
	struct resource_list od_resources;
};
extern struct obio_device obio_devices[];
int mbus_add_obio_children(device_t dev, struct obio_device *table);
device_t mbus_attach_hosted(struct obio_device *od);

// Register access at physical addresses of the internal-register window.
uint32_t mv_reg_read(uint32_t pa);
void mv_reg_write(uint32_t pa, uint32_t value);

void soc_id(uint32_t *dev, uint32_t *rev);
uint32_t get_tclk(void);
void soc_identify(void);
uint32_t read_cpu_ctrl(uint32_t reg);
uint32_t soc_power_ctrl_get(uint32_t mask);

// Address decode windows: a row of the board's window tables.
struct decode_win {
	int32_t target;
	uint32_t attr;
	uint32_t base;
	uint32_t size;
	int32_t remap;          // -1: none
};
extern const struct decode_win *cpu_wins, *xor_wins;
extern int cpu_wins_no, xor_wins_no;
int soc_decode_win(void);
void soc_dump_decode_win(void);
int decode_win_overlap(int win, int win_no, const struct decode_win *wintab);
int decode_win_can_cover_ddr(int max);
int decode_win_cpu_set(uint32_t target, uint32_t attr, uint32_t base, uint32_t size, int32_t remap);
void decode_win_eth_setup(uint32_t base);
void decode_win_pcie_setup(uint32_t base);
void decode_win_xor_setup(void);
int ddr_is_active(int cs);
uint32_t ddr_base(int cs);
uint32_t ddr_size(int cs);
uint32_t ddr_attr(int cs);
uint32_t ddr_target(int cs);
int win_eth_can_remap(int w);
int win_xor_can_remap(int w);
void eth_bare_write(uint32_t base, int w, int bit);
void eth_epap_write(uint32_t base, int w, uint32_t prot);
void xor_set_prot(int w, int unit, uint32_t prot);
uint32_t xor_ctrl_read(int w, int channel, int unit);
void xor_ctrl_write(int w, int channel, int unit, int bit);
int decode_win_idma_valid(void);
void decode_win_idma_setup(void);
void decode_win_idma_dump(void);
void write_cpu_ctrl(uint32_t reg, uint32_t value);


// The PCI Express host bridge.
struct pcib_mbus_softc {
	device_t sc_dev;
	struct resource *sc_res[1];       // the bridge's register window
	bus_space_tag_t sc_bst;
	bus_space_handle_t sc_bsh;
	uint32_t sc_mem_base, sc_mem_size, sc_mem_alloc;   // memory window and its next free address
	uint32_t sc_io_base, sc_io_size, sc_io_alloc;
	struct rman sc_mem_rman, sc_io_rman;
	struct mtx sc_mtx;                // "pcicfg": the address and data pair
	int sc_busnr, sc_devnr;           // the bridge's own function: no cycles
	int sc_pcie;
};
extern driver_t pcib_mbus_driver;
int pcib_mbus_init(device_t dev, int bus, int maxslot);
uint32_t pcib_mbus_hw_cfgread(struct pcib_mbus_softc *sc, u_int bus, u_int slot, u_int func, u_int reg, int width);
void pcib_mbus_hw_cfgwrite(struct pcib_mbus_softc *sc, u_int bus, u_int slot, u_int func, u_int reg, uint32_t data,
    int width);

// Interrupt controller.
struct mv_ic_softc {
	struct resource *ic_res[1];
	bus_space_tag_t ic_bst;
	bus_space_handle_t ic_bsh;
	int ic_high_regs;         // interrupts 32-63 exist
	int ic_error_regs;        // interrupts 64-95 exist
	// The IRQ mask registers as last written: only this driver writes
	// them, and every interrupt dispatch would read them back twice.
	uint32_t ic_mask;
	uint32_t ic_mask_hi;
};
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
	struct resource *res[8];        // the window and up to seven interrupts
	bus_space_tag_t bst;
	bus_space_handle_t bsh;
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
int mv_gpio_teardown_intrhandler(int pin, void *cookie);
uint32_t mv_gpio_reg_read(uint32_t reg);
void mv_gpio_reg_write(uint32_t reg, uint32_t value);
void mv_gpio_reg_set(uint32_t reg, int pin);
void mv_gpio_reg_clear(uint32_t reg, int pin);

// The hosted board's front-panel halt button.
inline constexpr int MV_GPIO_HALT_BUTTON = 46;

#endif
