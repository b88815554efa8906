#ifndef _SYS_SBUF_H_
#define _SYS_SBUF_H_

// Safe string buffers: text of unknown length, either in fixed storage that
// marks itself overflowed when text does not fit, or in storage that grows.
#include <cstdarg>

#include "sys/malloc.h"
#include "sys/types.h"

struct sbuf {
	char *s_buf;              // storage
	void *s_unused;
	int32_t s_size;           // bytes of storage
	int32_t s_len;            // characters held, the NUL not counted
	uint32_t s_flags;
};

// Caller's flags (the low 16 bits).
inline constexpr uint32_t SBUF_FIXEDLEN = 0x00000000;
inline constexpr uint32_t SBUF_AUTOEXTEND = 0x00000001;
inline constexpr uint32_t SBUF_USRFLAGMSK = 0x0000ffff;
// Internal flags.
inline constexpr uint32_t SBUF_DYNAMIC = 0x00010000;     // storage allocated here
inline constexpr uint32_t SBUF_FINISHED = 0x00020000;
inline constexpr uint32_t SBUF_OVERFLOWED = 0x00040000;
inline constexpr uint32_t SBUF_DYNSTRUCT = 0x00080000;   // record allocated here

inline constexpr int SBUF_MINEXTENDSIZE = 16;
inline constexpr int SBUF_MAXEXTENDSIZE = 4096;
inline constexpr int SBUF_MAXEXTENDINCR = 4096;

MALLOC_DECLARE(M_SBUF);

struct uio;

int sbuf_extendsize(int size);
struct sbuf *sbuf_new(struct sbuf *s, char *buf, int length, int flags);
void sbuf_clear(struct sbuf *s);
int sbuf_setpos(struct sbuf *s, int pos);
int sbuf_bcat(struct sbuf *s, const void *buf, size_t len);
int sbuf_bcpy(struct sbuf *s, const void *buf, size_t len);
// Little-endian words of the binary statistics streams.
int sbuf_le32(struct sbuf *s, uint32_t v);
int sbuf_le64(struct sbuf *s, uint64_t v);
int sbuf_cat(struct sbuf *s, const char *str);
int sbuf_cpy(struct sbuf *s, const char *str);
int sbuf_putc(struct sbuf *s, int c);
int sbuf_printf(struct sbuf *s, const char *fmt, ...);
int sbuf_vprintf(struct sbuf *s, const char *fmt, va_list ap);
int sbuf_trim(struct sbuf *s);
int sbuf_overflowed(struct sbuf *s);
void sbuf_finish(struct sbuf *s);
char *sbuf_data(struct sbuf *s);
int sbuf_len(struct sbuf *s);
int sbuf_done(struct sbuf *s);
void sbuf_delete(struct sbuf *s);

// Fillers from user space; they come with copyin and I/O descriptions.
int sbuf_copyin(struct sbuf *s, uvaddr_t uaddr, size_t len);
int sbuf_bcopyin(struct sbuf *s, uvaddr_t uaddr, size_t len);
struct sbuf *sbuf_uionew(struct sbuf *s, struct uio *uio, int *error);

#endif
