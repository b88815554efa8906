#ifndef _SYS_ABI_I2C_H_
#define _SYS_ABI_I2C_H_

// The records of /dev/i2c, for code of either world: little-endian, the
// addresses in them 32-bit user addresses. The command words are in
// i2c.def.
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

// A device of the board's list, named by its logical id.
struct i2c_dev {
	uint32_t logical_addr;      // I2C_DEV_LIST_END ends a list
	uint32_t physical_addr;     // 7-bit bus address
	uint32_t flags;             // I2C_DEV_F_*
	uint8_t num_mux;            // multiplexers on the path
	uint8_t mux_addr[3];        // nearest first; the byte after the last is the write fixed byte
	uint32_t mux_channel[3];    // 0..7, I2C_MUX_NONE; the word after the last is the read fixed byte
	uint32_t bus_unit;
	uint32_t speed;
};
static_assert(sizeof(struct i2c_dev) == 36, "i2c_dev is 36 bytes");

#define I2C_DEV_LIST_END 0xFFFFu
#define I2C_MUX_NONE 0xFFFFFFFFu
#define I2C_DEV_F_MUX 0x01u         // reached through multiplexers
#define I2C_DEV_F_FIXED 0x02u       // a fixed first byte from the entry
#define I2C_DEV_F_ENABLE 0x10u      // the enable hook around the transfer

// Flags of a process's slot.
#define I2C_SLOT_HOLDS_BUS 0x01u
#define I2C_SLOT_NOWAIT 0x02u
#define I2C_SLOT_NO_OFFSET 0x04u
#define I2C_SLOT_PREFIX 0x08u
#define I2C_SLOT_RSTART 0x80u
#define I2C_SLOT_OFFSET2 0x2000000u
#define I2C_SLOT_OFFSET4 0x4000000u
#define I2C_SLOT_NO_ADDR 0x10000000u

// A transfer through the device's bus (I2C_IOC_XFER).
struct i2c_xfer_req {
	uint32_t logical_addr;
	uint32_t flags;             // the slot's flags for this transfer
	uint32_t buf;               // user address
	uint32_t offset;
	uint32_t len;
	uint32_t op;                // I2C_OP_WRITE or I2C_OP_READ
};
static_assert(sizeof(struct i2c_xfer_req) == 24, "i2c_xfer_req is 24 bytes");
#define I2C_OP_WRITE 0u
#define I2C_OP_READ 1u

// A list entry or the identity EEPROM's cached content, copied out.
struct i2c_copy_req {
	uint32_t arg;               // the logical id (I2C_IOC_GET_DEV); not used by I2C_IOC_EEPROM
	uint32_t ptr;               // user address of 36 (or 256) bytes
};
static_assert(sizeof(struct i2c_copy_req) == 8, "i2c_copy_req is 8 bytes");

#define I2C_EEPROM_SIZE 256

// The identity EEPROM's fields.
#define EEPROM_OFF_ASSMID 4         // u16, most significant first
#define EEPROM_OFF_MAJOR 6
#define EEPROM_OFF_SERIAL 32
#define EEPROM_SERIAL_LEN 12
#define EEPROM_OFF_OEM 51
#define EEPROM_OFF_MAC_COUNT 54     // u16, most significant first
#define EEPROM_OFF_MAC 56
#define EEPROM_OFF_IDENT 116
#define EEPROM_IDENT_LEN 12
// The serial-id EEPROM's stacking record.
#define EEPROM_VC_OFF_MAGIC 53      // 0xAF, then 0x01
#define EEPROM_VC_OFF_MEMBER 55
#define EEPROM_VC_OFF_ID 56
#define EEPROM_VC_ID_LEN 12

#endif
