#ifndef _SYS_UUID_H_
#define _SYS_UUID_H_

// Time-based UUIDs as exchanged: the multi-byte fields in host order here,
// and their byte-order codecs for the 16 bytes on a wire or a disk.
#include "sys/types.h"

struct uuid {
	uint32_t time_low;
	uint16_t time_mid;
	uint16_t time_hi_and_version;
	uint8_t clock_seq_hi_and_reserved;
	uint8_t clock_seq_low;
	uint8_t node[6];
};
static_assert(sizeof(struct uuid) == 16, "uuid layout");

// The text form needs 36 characters and the NUL.
inline constexpr size_t UUID_TEXT_SIZE = 38;

struct sbuf;
// The text form into buf: the characters it needs, as snprintf counts.
int snprintf_uuid(char *buf, size_t sz, const struct uuid *uuid);
int sbuf_printf_uuid(struct sbuf *sb, const struct uuid *uuid);
int printf_uuid(const struct uuid *uuid);

// 16 bytes out of a UUID and back, its time fields least or most
// significant byte first; clock sequence and node go as they are.
void le_uuid_enc(void *buf, const struct uuid *uuid);
void le_uuid_dec(const void *buf, struct uuid *uuid);
void be_uuid_enc(void *buf, const struct uuid *uuid);
void be_uuid_dec(const void *buf, struct uuid *uuid);

#endif
