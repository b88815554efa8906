#ifndef _SYS_LIBKERN_H_
#define _SYS_LIBKERN_H_

// The kernel's own string and arithmetic helpers.
#include "sys/types.h"

static inline int imax(int a, int b) { return a > b ? a : b; }
static inline int imin(int a, int b) { return a < b ? a : b; }
static inline long lmax(long a, long b) { return a > b ? a : b; }
static inline long lmin(long a, long b) { return a < b ? a : b; }
static inline u_int max(u_int a, u_int b) { return a > b ? a : b; }
static inline u_int min(u_int a, u_int b) { return a < b ? a : b; }
static inline u_long ulmax(u_long a, u_long b) { return a > b ? a : b; }
static inline u_long ulmin(u_long a, u_long b) { return a < b ? a : b; }
static inline uint64_t qmax(uint64_t a, uint64_t b) { return a > b ? a : b; }
static inline uint64_t qmin(uint64_t a, uint64_t b) { return a < b ? a : b; }

extern const char hex2ascii_data[];
#define hex2ascii(hex) (hex2ascii_data[hex])

int ffs(int mask);
int ffsl(long mask);
int fls(int mask);
int flsl(long mask);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
char *strcat(char *dst, const char *src);
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *s, const char *find);
char *strsep(char **stringp, const char *delim);
char *index(const char *s, int c);
char *rindex(const char *s, int c);

// Shell patterns: 0 when the string matches, FNM_NOMATCH otherwise.
inline constexpr int FNM_NOMATCH = 1;
int fnmatch(const char *pattern, const char *string, int flags);

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *b, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
void bcopy(const void *src, void *dst, size_t n);
void bzero(void *b, size_t n);
void explicit_bzero(void *b, size_t n);
int bcmp(const void *a, const void *b, size_t n);

int isspace(int c);
int isdigit(int c);
int isxdigit(int c);
int isalpha(int c);
int isupper(int c);
int islower(int c);
int isprint(int c);
int toupper(int c);
int tolower(int c);

long strtol(const char *nptr, char **endptr, int base);
unsigned long strtoul(const char *nptr, char **endptr, int base);
quad_t strtoq(const char *nptr, char **endptr, int base);
u_quad_t strtouq(const char *nptr, char **endptr, int base);
// "%x:%x:%x:%x:%x:%x" into out; false (out unchanged) for anything else.
bool mac_addr_parse(const char *s, uint8_t out[6]);

u_long random(void);
void srandom(u_long seed);
// The kernel's RC4 generator, keyed from read_random: reseed non-zero
// rekeys first.
void arc4rand(void *ptr, u_int len, int reseed);
uint32_t arc4random(void);

uint32_t crc32(const void *buf, size_t size);

#endif
