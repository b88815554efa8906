#ifndef _GDB_GDB_INT_H_
#define _GDB_GDB_INT_H_

// The remote stub's packet layer and its port.
#include "machine/gdb_machdep.h"
#include "sys/kdb.h"
#include "sys/types.h"

inline constexpr size_t GDB_BUFSZ = 336;
// The reply to 'g' (26 registers, 336 hex digits) must fit whole.
inline constexpr size_t GDB_TXBUFSZ = 512;

extern struct gdb_dbgport *gdb_cur;

int gdb_rx_begin(void);                 // 0, ENOSPC, or EIO when the line is gone
int gdb_rx_char(void);                  // the next payload character, -1 at its end
int gdb_rx_equal(const char *text);
int gdb_rx_varhex(uint64_t *vp);
int gdb_rx_mem(uint32_t addr, size_t size);
void gdb_tx_begin(char c);
int gdb_tx_end(void);                   // 0, or -1 when the line is gone
void gdb_tx_char(char c);
void gdb_tx_hex(uint64_t v, int digits);
void gdb_tx_str(const char *s);
int gdb_tx_mem(uint32_t addr, size_t size);
void gdb_tx_reg(int regnum);
void gdb_tx_err(int error);
void gdb_tx_empty(void);
void gdb_tx_ok(void);

int gdb_init(void);
int gdb_trap(int type, int code);

#endif
