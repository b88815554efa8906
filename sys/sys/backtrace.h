#ifndef _SYS_BACKTRACE_H_
#define _SYS_BACKTRACE_H_

// Return-address chains of the running kernel code, and the one-shot
// backtrace capture behind debug.kern_backtrace_state.
#include "sys/types.h"

inline constexpr int KERN_BACKTRACE_DEPTH = 10;
inline constexpr int KERN_BACKTRACE_NAME = 52;
inline constexpr int KERN_BACKTRACE_NAME_MAX = 49;
inline constexpr size_t KERN_BACKTRACE_INFO_SIZE = 96;

// Bit 0 armed, bit 1 also log.
inline constexpr int KBT_ARMED = 0x1;
inline constexpr int KBT_LOG = 0x2;
extern int kern_backtrace_state;

void get_stack_trace(int count, uint32_t *array);
uintptr_t get_caller(void);
void stack_trace_printable(char *buf, int len, int count, const uint32_t *array);
void kern_backtrace(const char *name, int line);
void kdb_backtrace(void);
// The state sysctl's write and the info sysctl's read: errno results;
// the read fills 96 bytes (ten addresses, the line, the name; every word
// little-endian as the processor stores it) and clears the record.
int kern_backtrace_set_state(int state);
int kern_backtrace_get_info(uint8_t out[KERN_BACKTRACE_INFO_SIZE]);

#endif
