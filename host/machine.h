#ifndef _HOST_MACHINE_H_
#define _HOST_MACHINE_H_

// Host-side view of the simulated machine (host world only).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

inline constexpr uintptr_t HOST_WINDOW_BASE = 0x20000000;   // the kernel's KERNBASE

// The default board's internal-bus ASIC.
inline constexpr uint16_t HOST_DEFAULT_ASIC = 0xddb4;

struct host_machine_config {
	uint32_t memory_mb;
	bool virtual_clock;
	bool halt_after_boot;
	std::string dump_path;              // empty: no dump partition
	std::string flash_path;             // empty: the boot flash is in memory
	std::string eeprom_path;            // empty: no identity EEPROM
	// Set: the board's boot entropy is this seed's fixed stream instead of
	// the host's, so that a run replays (fuzz targets, test runners).
	std::optional<uint64_t> entropy_seed;
	// The packet-processor ASIC on the internal bus (its device id; 0: none).
	uint16_t asic_device = HOST_DEFAULT_ASIC;
};

bool host_machine_init(const host_machine_config &cfg, std::string &err);
// The loader's writes into the window host_machine_init has just mapped lie
// in [lo, hi) (host addresses): everything else reads as zeros at the
// kernel's start. Until it is called no memory is known zero.
void host_window_loaded(uintptr_t lo, uintptr_t hi);
// Call first in main(): keeps the window's address free of the host heap.
void host_fix_address_space(int argc, char **argv);
// The front-panel halt button (Ctrl-C): a latched press on its GPIO pin.
void host_press_power_button(void);

// Register models of the system-on-chip (host/soc.cc): called on the
// processor's thread only, except the two inputs below marked as safe
// from any thread.
// wall_sec: the host's time of day, which the time-of-day clock starts from.
void host_soc_init(uint64_t now_ns, int64_t wall_sec, uint32_t memory_mb, uint16_t asic_device);
uint32_t host_soc_read(uint32_t pa, uint64_t now_ns);
// The configuration space behind the PCI Express bridge (host/pci.cc): its
// address register and the word that address selects.
void host_pci_init(void);
void host_pci_cfg_addr_write(uint32_t v);
uint32_t host_pci_cfg_addr_read(void);
uint32_t host_pci_cfg_read(void);
void host_pci_cfg_write(uint32_t v);
void host_soc_write(uint32_t pa, uint32_t value, uint64_t now_ns);
// The EHCI controller and its root port's device (host/ehci.cc), behind
// host_soc_read and host_soc_write; its line is interrupt 48.
void host_ehci_init(uint32_t memory_mb);
bool host_ehci_owns(uint32_t pa);
uint32_t host_ehci_read(uint32_t pa, uint64_t now_ns);
void host_ehci_write(uint32_t pa, uint32_t value, uint64_t now_ns);
bool host_ehci_line(uint64_t now_ns);
uint64_t host_ehci_next_event(uint64_t now_ns);
// The management port's Ethernet controller and PHY (host/mge.cc); its
// receive line is interrupt 12, its transmit line 13. Its registers are
// reached without the machine clock (the register path reads it for the
// other models): only a transmit ring walk that leaves its interrupt
// pending reads it, for the deadline. Whether it has a medium (an --ether
// controller given the mge setting): without one its unit is unclocked.
void host_mge_init(uint32_t memory_mb);
bool host_mge_owns(uint32_t pa);
uint32_t host_mge_read(uint32_t pa);
// host_mge_write: whether the write may have raised an interrupt line or
// brought its next event forward.
bool host_mge_write(uint32_t pa, uint32_t value);
bool host_mge_has_medium();
// Its moderated transmit interrupt: when it is due (UINT64_MAX: none), and
// raising it once due.
uint64_t host_mge_next_event();
void host_mge_update(uint64_t now_ns);
// What is on the root port from power-on (nothing unless one is called,
// before the machine starts): a mass-storage device over a copy of the
// image (whole 512-byte blocks), or the loopback device.
bool host_ehci_set_disk(const std::string &path, std::string &err);
void host_ehci_set_loopback();
// The modem on the USB port; its far end is whoever connects to the
// socket it listens on at path.
bool host_ehci_set_modem(const std::string &path, std::string &err);
// Tests only: plug or unplug the device behind the root port.
void host_ehci_set_present(bool present, uint64_t now_ns);
// The board's logic device and PoE manager (host/boardlogic.cc). The
// zt1400 boards' logic is a window on the internal bus, behind
// host_soc_read and host_soc_write.
inline constexpr uint32_t HOST_BOARDLOGIC_WINDOW = 0xf10d0000;
void host_boardlogic_init(uint32_t board_id);
bool host_boardlogic_owns(uint32_t pa);
uint32_t host_boardlogic_read(uint32_t pa, uint64_t now_ns);
void host_boardlogic_write(uint32_t pa, uint32_t value);
// The GPIO outputs changed: the zt1100 boards kick their watchdog by a pin.
void host_boardlogic_gpio(uint32_t out_lo, uint32_t out_hi);
// The logic's watchdog expired.
bool host_boardlogic_reset_pending(void);
// The front-panel push button (SIGUSR1); safe from any thread.
void host_boardlogic_press_button(void);
// The logic (0x31, on the bus itself) and the PoE manager (0x2C, behind the
// multiplexer) as slaves of the two-wire controller (host/i2c.cc): whether
// an address answers with these channels open, a transaction's start once
// its address was acknowledged, its bytes (first: the first written), and
// its stop.
bool host_boardlogic_i2c_present(uint8_t addr, uint8_t mux_channels);
void host_boardlogic_i2c_begin(uint8_t addr, bool read);
void host_boardlogic_i2c_write(uint8_t addr, uint8_t v, bool first);
uint8_t host_boardlogic_i2c_read(uint8_t addr, uint64_t now);
void host_boardlogic_i2c_end(uint8_t addr);
// The packet-processor ASIC's register window (host/mpfe.cc), offsets
// 0 to 64 MB from HOSTIF_ASIC_BASE; its line is GPIO pin 49, active low.
void host_mpfe_init(uint16_t device);   // 0: no chip answers
uint32_t host_mpfe_read(uint32_t off);
void host_mpfe_write(uint32_t off, uint32_t value);
void *host_mpfe_page(uint32_t off);
bool host_mpfe_line(void);
void host_soc_asic_changed(void);   // after a write to the ASIC: its line again
// The two-wire controller and its slaves (host/i2c.cc): the identity
// EEPROM answers only when given an image (empty path: none).
bool host_i2c_init(const std::string &eeprom_path, int64_t wall_sec, std::string &err);
bool host_i2c_owns(uint32_t pa);
uint32_t host_i2c_read(uint32_t pa, uint64_t now_ns);
void host_i2c_write(uint32_t pa, uint32_t value, uint64_t now_ns);
// The SPI controller, its boot flash and the flash's direct-read window
// (host/spi_flash.cc): in memory, or kept in the file at path.
bool host_spi_flash_init(const std::string &path, std::string &err);
bool host_spi_owns(uint32_t pa);
uint32_t host_spi_read(uint32_t pa, uint64_t now_ns);
void host_spi_write(uint32_t pa, uint32_t value, uint64_t now_ns);
// quiet_until: before this time timer 0's expiries neither raise the line
// nor wake the processor (0: no such time).
bool host_soc_line(uint64_t now_ns, uint64_t quiet_until = 0);   // an unmasked source is pending
uint64_t host_soc_next_event(uint64_t now_ns, uint64_t quiet_until = 0); // next timer expiry that wakes the processor
// The time of timer 0's nticks-th next expiry, before which the idle
// processor may let its expiries pass (they are owed and delivered back to
// back from then on); 0 when the tick cannot be skipped now.
uint64_t host_soc_tick_skip(uint64_t now_ns, uint32_t nticks);
bool host_soc_reset_pending(void);            // the watchdog or a soft reset fired
void host_soc_power_button(void);            // any thread
// The level of a host device's interrupt in the controller's low bank (any thread).
void host_soc_set_device_irq(int irq, bool level);
// The same from a device thread, waking the processor.
void host_set_device_irq(int irq, bool level);

// Board profiles the loader knows.
struct host_board {
	uint32_t id;
	const char *name;
	uint32_t memory_mb;
	uint16_t asic_device;    // the ASIC on the internal bus; 0: none there (the larger boards' are on PCI)
};
const host_board *host_board_find(uint32_t id);
inline constexpr uint32_t HOST_DEFAULT_BOARD = 0x537;
inline constexpr uint32_t HOST_DEFAULT_MEMORY_MB = 512;

// A disk image the loader hands over as a preloaded module.
struct host_md_image {
	std::string path;
	std::string type = "md_image";      // or "mfs_root"
	bool shared = false;                // the file's own pages, not a copy
};

// What the loader hands the kernel.
struct host_boot_options {
	bool board_present = true;          // false: no "hw.board.type" at all
	std::string board_text = "537";     // the variable's value as given
	std::vector<std::string> env;       // further NAME=VALUE variables
	uint32_t memory_mb = 0;             // 0: the board's default
	bool virtual_clock = false;
	bool halt_after_boot = false;
	uint32_t howto = 0;
	std::string dump_path;              // --dump FILE
	std::string flash_path;             // --flash FILE; empty: the boot flash is in memory
	std::string eeprom_path;            // --eeprom FILE; empty: no identity EEPROM answers
	std::string syscall_socket;         // --syscall-socket PATH; empty: the default, "none": off
	std::string syscall_socket_group;   // --syscall-socket-group GROUP; empty: the kernel's own group
	std::vector<std::string> ether;     // --ether NAME=BACKEND values, in order
	std::vector<host_md_image> md_images;  // --md-image, in order
	std::string root_image;             // --root-image FILE; empty: the default, "none": none
	std::string console_input;          // --console-input FILE
	std::string usb_disk;               // --usb-disk FILE: the USB device is a disk over a copy of it
	bool usb_loopback = false;          // --usb-loopback: the loopback device is on the USB port
	std::string usb_modem;              // --usb-modem SOCKET: a modem on the USB port, its line a socket
	std::optional<uint64_t> entropy_seed;   // see host_machine_config
};

// The entropy seed of the runs that must replay the same way for the same
// input: the kernel-booted fuzz targets and the kernel-test runner.
inline constexpr uint64_t HOST_REPLAY_ENTROPY_SEED = 0x5eed;

// The root image: the named one or root.img beside the executable, appended
// to the preloaded images with "vfs.root.mountfrom" naming its unit.
bool host_add_root_image(host_boot_options &opts, std::string &err);
// Console input from a file (at its end the console has none).
bool host_console_input(const std::string &path, std::string &err);

// The kernel's symbols in the system's 32-bit format, for a block placed at
// base_kva (host/ksyms.cc), kept for the process: null when the executable has
// no symbol table.
struct host_kernel_symtab {
	uint32_t dynamic;                   // kernel addresses of the dynamic section,
	uint32_t ssym, esym;                // and of the symbol block's start and end
};
struct host_kernel_symblock {
	const unsigned char *data;
	size_t size;
};
const host_kernel_symblock *host_kernel_symbols(uint32_t base_kva, host_kernel_symtab &where);
// Saves the block for the executable exe beside it (out_path), which the
// executable then reads instead of its own table (tools/ksyms).
bool host_kernel_symbols_save(const char *exe, const char *out_path);
// Reads the symbols for the loader now, so that processes forked to boot a
// kernel each (the kernel tests) inherit them instead of reading them again.
void host_loader_prepare();

// Builds the loader hand-off in the window and jumps into the kernel.
[[noreturn]] void host_boot(const host_boot_options &opts);

// Parses the kernel's command line; returns false with a message on error.
bool host_parse_options(int argc, char **argv, host_boot_options &opts, std::string &err, bool &help);
void host_usage(FILE *f);

#endif
