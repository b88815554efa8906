#ifndef _SYS_ABI_MPFEIO_H_
#define _SYS_ABI_MPFEIO_H_

// The records of the ASIC access devices /dev/mpfeN, for code of either
// world: little-endian, fixed-width. The command words are in mpfeio.def.
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

#define MPFE_VENDOR 0x11ab
#define MPFE_BULK_MAX 64
#define MPFE_NPORTS 28
#define MPFE_MAXUNITS 128

// Chip classes of MPFE_IOCTL_CHIP_CLASS.
#define MPFE_CLASS_NONE 0
#define MPFE_CLASS_VARNEL 1
#define MPFE_CLASS_ZELM 2

// Event types: one bit each, registered as a mask.
#define MPFE_EV_TX 0x01
#define MPFE_EV_RX 0x02
#define MPFE_EV_MISC 0x04
#define MPFE_EV_CAUSE2 0x08
#define MPFE_EV_CAUSE1 0x10
#define MPFE_EV_CAUSE0 0x20
#define MPFE_EV_SOFT_RESET 0x40
#define MPFE_EV_CAUSE7 0x80

// Bulk operations and the register-access and user-word operations.
#define MPFE_OP_READ 1
#define MPFE_OP_WRITE 2
#define MPFE_PHY_STORE 1

// mmap regions: bits 28-29 of the offset.
#define MPFE_MMAP_IOMEM 0
#define MPFE_MMAP_REGS 1
#define MPFE_MMAP_MEM 2
#define MPFE_MMAP_SOCREGS 3
#define MPFE_MMAP_REGION(r) ((uint32_t)(r) << 28)
#define MPFE_MMAP_LIMIT 0x40000000u

// The simulated chip's raise register: a write ORs the value into the
// global interrupt cause register (the board model's, for tests).
#define MPFE_SIM_RAISE 0xffffff00u

struct mpfe_bulk_args {
	uint32_t op;
	uint32_t count;
	uint32_t address;
	uint32_t data[MPFE_BULK_MAX];
};
static_assert(sizeof(struct mpfe_bulk_args) == 268, "mpfe_bulk_args");

struct mpfe_phy_record {
	uint32_t op;
	uint32_t phy_type;
	uint32_t reserved;
	uint32_t port;
	uint32_t smi_addr;
};
static_assert(sizeof(struct mpfe_phy_record) == 20, "mpfe_phy_record");

struct mpfe_serdes_params {
	uint32_t port;
	uint32_t option;
	uint32_t mode;
	uint32_t sub_mode;
};
static_assert(sizeof(struct mpfe_serdes_params) == 16, "mpfe_serdes_params");

struct mpfe_addr_completion {
	uint8_t id;
	uint8_t value;
	uint8_t lane;
};
static_assert(sizeof(struct mpfe_addr_completion) == 3, "mpfe_addr_completion");

struct mpfe_peek_poke {
	uint32_t addr;
	uint32_t value;
};
static_assert(sizeof(struct mpfe_peek_poke) == 8, "mpfe_peek_poke");

struct mpfe_reg_access {
	uint32_t op;
	uint32_t addr;
	uint32_t value;
};
static_assert(sizeof(struct mpfe_reg_access) == 12, "mpfe_reg_access");

struct mpfe_port_enable {
	uint32_t enable;
	uint32_t port;
	uint32_t group;
};
static_assert(sizeof(struct mpfe_port_enable) == 12, "mpfe_port_enable");

struct mpfe_user_words {
	uint32_t op;
	uint32_t a;
	uint32_t b;
};
static_assert(sizeof(struct mpfe_user_words) == 12, "mpfe_user_words");

struct __attribute__((packed)) mpfe_devinfo {
	uint8_t unit;
	uint8_t core;
	uint16_t devnum;
	uint16_t generation;
};
static_assert(sizeof(struct mpfe_devinfo) == 6, "mpfe_devinfo");

#define MPFE_PANIC_TEXT 256

#endif
