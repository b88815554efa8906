/*
 * Ties one ASIC device's registers, locks, waiting threads and counters into a single mpfe_softc,
 * reachable by unit through mpfe_devs. Opening processes hang off the softc with their thread
 * records, and events wait on one list per type. On an interrupt, the fast handler gathers bits in
 * acc_cause, narrows mask_shadow and queues intr_task, which calls the installed handler to wake
 * waiters or reset the chip. Chip differences are kept in the method table and the family tests on
 * devid.
 */
#ifndef _SYS_DEV_MPFE_MPFEVAR_H_
#define _SYS_DEV_MPFE_MPFEVAR_H_

// The packet-processor ASIC access devices: the device record shared by
// the character device (mpfe.cc), the interrupt and soft-reset paths
// (mpfe_intr.cc) and the chip attachment and bring-up (mpfe_chips.cc).
#include <initializer_list>

#include "machine/bus.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/sys/abi/mpfeio.h"
#include "sys/taskqueue.h"

struct mpfe_softc;
struct proc;
struct thread;

// Indexes of the register offset table.
enum mpfe_reg_index {
	MPFE_R_MEM_RID = 0,
	MPFE_R_REG_RID = 1,
	MPFE_R_ACR = 2,
	MPFE_R_CAUSE = 3,
	MPFE_R_MASK = 4,
	MPFE_R_CHIP5 = 5,
	MPFE_R_CHIP6 = 6,
	MPFE_R_GCTL = 7,
	MPFE_R_CHIP8 = 8,
	MPFE_R_CHIP9 = 9,
	MPFE_R_DMA = 10,
	MPFE_R_DMA_CLR0 = 11,
	MPFE_R_DMA_CLR1 = 12,
	MPFE_R_DMAQ_A = 13,
	MPFE_R_DMAQ_B = 14,
	// Takes eight consecutive slots, the last being 15 + 7 = 22, which is why MPFE_NREGS is 23.
	MPFE_R_DMA_CUR = 15,     // 15-22
	MPFE_NREGS = 23,
};
inline constexpr uint32_t MPFE_REG_NONE = 0xffffffff;
// Summary numbers run from 0 to 10; they are chip-independent and become a cause bit through
// mpfe_bit.
inline constexpr int MPFE_NSUMMARY = 11;
inline constexpr int MPFE_NEVTYPES = 8;

struct mpfe_reg_offsets {
	uint32_t r[MPFE_NREGS];
};

struct mpfe_dev_method {
	const char *name;
	int (*dev_init)(struct mpfe_softc *sc);
	int (*dev_reset)(struct mpfe_softc *sc);
	const struct mpfe_reg_offsets *regs;
	const uint8_t *bitpos;       // MPFE_NSUMMARY bytes
	void *reserved;
	// May be null, as may serdes_train_device; the reset code tests both before calling. port_code
	// is the port number shifted left by four.
	void (*serdes_train)(struct mpfe_softc *sc, const struct mpfe_serdes_params *params, uint32_t port_code,
	    void *reserved);
	void (*serdes_train_device)(struct mpfe_softc *sc);
};

struct mpfe_thread;

struct mpfe_event {
	TAILQ_ENTRY(mpfe_event) link;    // on its type's wait list
	struct mpfe_thread *owner;
	uint8_t linked;
	uint8_t type;
};
TAILQ_HEAD(mpfe_evlist, mpfe_event);

// The reset code uses the first record of a process's list as the thread on whose behalf traffic
// is stopped and restarted.
struct mpfe_thread {
	TAILQ_ENTRY(mpfe_thread) link;
	struct thread *td;
	int32_t opens;
	struct mpfe_event *events;
	uint8_t nevents;
	struct selinfo sel;              // its notes' list is locked by the device mutex
	uint8_t dma_stop_on_close;
	uint8_t traffic_stopped;
};
TAILQ_HEAD(mpfe_threadlist, mpfe_thread);

struct mpfe_proc {
	TAILQ_ENTRY(mpfe_proc) link;
	struct proc *p;
	int32_t opens;
	struct mpfe_threadlist threads;
};
TAILQ_HEAD(mpfe_proclist, mpfe_proc);

struct mpfe_kqpriv {
	struct mpfe_softc *sc;
	struct mpfe_thread *mt;
};

struct mpfe_cleanup_entry {
	struct proc *p;
	uint32_t action;
	struct mpfe_cleanup_entry *next;
};

// Training parameters kept per port so that a soft reset can replay them; params count only while
// valid is nonzero.
struct mpfe_serdes_saved {
	uint8_t valid;
	struct mpfe_serdes_params params;
};

struct mpfe_softc {
	device_t dev;
	struct cdev *cdev;
	struct mtx mtx;                  // the device: recursive
	struct mtx adcr_mtx;             // "mpfe_adcr": the address completion register
	char mtx_name[16];
	// On tarq chips core must be below 4, since it indexes the per-core arrays of the reset.
	uint8_t unit, core;
	// Tarq devices with the same number are cores of one chip and are reset together.
	uint16_t devnum;
	uint8_t reset_on_last_close;

	int mem_rid, reg_rid;
	struct resource *mem_res, *reg_res;
	bus_space_handle_t bsh;
	bus_space_tag_t bst;
	bus_space_handle_t mem_bsh;
	vm_paddr_t mem_pa, reg_pa;
	uint32_t mem_size, reg_size;

	int irq_rid;
	struct resource *irq_res;
	void *intr_cookie;

	struct mpfe_proclist procs;
	struct mpfe_evlist waits[MPFE_NEVTYPES];

	uint8_t reset_in_progress;
	uint8_t cm_init_done;
	uint32_t mode;
	// The enables that should be in force. The hardware mask may be 0 while a critical cause waits
	// for the task, and is rebuilt from this value.
	uint32_t mask_shadow;
	volatile uint32_t acc_cause;     // the fast handler's cause bits
	uint8_t fabric_init_done;
	uint8_t traffic_stopped;
	uint32_t port_ctl[MPFE_NPORTS];
	// Nonzero makes the task run a soft reset on varnel and tarq chips even without an error
	// cause.
	uint8_t polled_intr;
	uint32_t user_words[2];
	struct mpfe_phy_record *phys[MPFE_NPORTS];
	uint32_t chip_rev;

	uint32_t rx_intr_cnt, tx_intr_cnt, misc_intr_cnt;
	uint32_t soft_reset_cnt;
	// In CPU ticks. An average of 0 means no sample yet, so the first one sets all three.
	uint32_t reset_min, reset_max, reset_avg;
	uint32_t crit6_cnt, crit8_cnt, bmem_intr_cnt;
	// Indexed by the bit number in the error register, as are the next three arrays.
	uint32_t bm_cnt[32];
	uint32_t txq_cnt[32];
	uint32_t txq_wd_cnt[32];
	uint32_t txfifo_or_cnt[32];
	uint32_t uplink_oir_cnt;
	uint32_t tarq_or_cnt[32];
	uint32_t tarq_reset_cnt;

	uint16_t generation;
	uint16_t devid;
	uint32_t devid32;
	const struct mpfe_dev_method *method;

	// Cleared at the start of a varnel soft reset.
	uint32_t global_cfg_done;
	// While set, each pass of the task that reaches event delivery also wakes the soft-reset
	// waiters.
	uint8_t soft_reset_pending;
	uint32_t halt_timer_sec;
	// Number of parity resets within halt_timer_sec seconds that halts the system.
	uint32_t halt_cnt_lim;
	uint32_t halt_window_cnt;
	struct callout halt_callout;

	struct task intr_task;
	// Called by mpfe_sw_intr with this softc; null makes the task do nothing.
	void (*handler)(struct mpfe_softc *sc);
	// Bit 0 is latched by the fast handler and cleared on the chip's cores once the reset has
	// finished.
	uint8_t tarq_overrun;

	struct mpfe_serdes_saved serdes[MPFE_NPORTS];
	// The DMA masking loop and the tarq core search skip devices where this is zero.
	uint8_t attached;
};

extern struct mpfe_softc *mpfe_devs[MPFE_MAXUNITS];
extern struct mpfe_softc *sc0;
extern struct taskqueue *taskqueue_mpfe;
// Slot 1 fills in the interrupt status byte and slot 0 is called with null once the units have
// been serviced; tolvarin_intr allows either to be null.
extern void (*ctlpld_vector[3])(void *);

// Families by 16-bit device id.
bool mpfe_is_varnel1(uint16_t id);   // 0xD91C, 0xDB00, 0xDB01
bool mpfe_is_varnel2(uint16_t id);   // 0xDD54, 0xDDB4, 0xDDB6
bool mpfe_is_zelm(uint16_t id);
bool mpfe_is_tarq(uint16_t id);
uint32_t mpfe_chip_class(uint16_t id);
// The board's RE type within one of a set of ranges {first, last}.
struct mpfe_re_range {
	uint16_t lo, hi;
};
bool mpfe_re_in(std::initializer_list<mpfe_re_range> set);

// Register access: direct (window offsets below 16 MB) and completed
// (any ASIC address, through quarter 3).
uint32_t mpfe_rd(struct mpfe_softc *sc, uint32_t off);
void mpfe_wr(struct mpfe_softc *sc, uint32_t off, uint32_t v);
uint32_t mpfe_reg_read(struct mpfe_softc *sc, uint32_t addr);
void mpfe_reg_write(struct mpfe_softc *sc, uint32_t addr, uint32_t v);
uint32_t mpfe_peek(struct mpfe_softc *sc, uint32_t addr);
void mpfe_poke(struct mpfe_softc *sc, uint32_t addr, uint32_t v);
uint32_t mpfe_reg(struct mpfe_softc *sc, int index);
void mpfe_write_mask(struct mpfe_softc *sc, uint32_t mask);
uint32_t mpfe_bit(struct mpfe_softc *sc, int summary);
void mpfe_acr_set(struct mpfe_softc *sc, uint32_t v);
int VeltrPhyPort10GSmiRegisterRead(struct mpfe_softc *sc, uint32_t port_addr, uint32_t reg, uint32_t dev,
    uint32_t *value);
int VeltrPhyPort10GSmiRegisterWrite(struct mpfe_softc *sc, uint32_t port_addr, uint32_t reg, uint32_t dev,
    uint32_t value);

int mpfe_attach(device_t dev);
int mpfe_detach(device_t dev);
int mpfe_reset(struct mpfe_softc *sc);
void mpfe_psignal(struct proc *p, int sig);
void mpfe_get_deviceinfo(struct mpfe_softc *sc);
void mpfe_dma_stop(struct mpfe_softc *sc);
void mpfe_traffic_start(struct mpfe_softc *sc);
// A stop of 1 halts traffic and 0 lets it run again; the reset code issues the two as a pair
// around a reset.
int mpfe_traffic_cmd(struct mpfe_softc *sc, struct mpfe_thread *mt, uint32_t stop);
int mpfe_check_ev(struct mpfe_softc *sc, struct mpfe_thread *mt);
void mpfe_insert_evq(struct mpfe_softc *sc, struct mpfe_thread *mt);
// The soft-reset event passes a bit of 0, as it has no cause bit.
void mpfe_process_evq(struct mpfe_softc *sc, int type, uint32_t bit);
struct mpfe_thread *mpfe_find_thread(struct mpfe_softc *sc, struct thread *td, struct mpfe_proc **mpp);
void mpfe_cleanup(void *arg, struct proc *p);
int mpfe_ioctl(struct cdev *dev, u_long cmd, void *data, int fflag, struct thread *td);
int mpfe_open(struct cdev *dev, int flags, int type, struct thread *td);
int mpfe_close(struct cdev *dev, int flags, int type, struct thread *td);
int mpfe_poll(struct cdev *dev, int events, struct thread *td);
int mpfe_mmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int prot);
int mpfe_kqfilter(struct cdev *dev, struct knote *kn);
void mpfe_sysctl_attach(struct mpfe_softc *sc);
void mpfe_network_traffic_stop(struct mpfe_softc *sc);

// Interrupts and soft resets (mpfe_intr.cc).
void mpfe_fast_intr(void *arg);
void mpfe_sw_intr(void *arg, int pending);
void mpfe_intr(struct mpfe_softc *sc);
void tolvarin_intr(struct mpfe_softc *sc);
void mpfe_do_soft_reset(struct mpfe_softc *sc, int oir);
void mpfe_do_tarq_soft_reset(struct mpfe_softc *sc, uint32_t cause);
int mpfe_is_txdma_fifo_overrun(struct mpfe_softc *sc);
int mpfe_pj_clear_and_get_critical_irq(struct mpfe_softc *sc, uint32_t cause, uint32_t *report);
void mpfe_pj_critical_irq_enable(struct mpfe_softc *sc, int enable);
void mpfe_reset_count_timeout(void *arg);
void mpfe_deliver_events(struct mpfe_softc *sc, uint32_t cause, uint32_t *mask);
extern uint8_t tolvarin_tarq_intr_bit_pos[12];
// debug.mpfe: the zelm CSU cause recorded by the interrupt path.
extern int mpfe_csu1_flag, mpfe_csu1_unit, mpfe_csu1_device;

#endif
