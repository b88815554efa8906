#ifndef _SYS_KICONV_H_
#define _SYS_KICONV_H_

// Character-set conversion for file-system names (sys/libkern/kiconv.cc):
// a handle converts from one named set to another through Unicode code
// points. The sets: UTF-8, UTF-16BE (UCS-2BE), UTF-16LE (UCS-2LE),
// US-ASCII, ISO-8859-1, ISO-8859-15, CP437, CP850, CP866, CP1251, KOI8-R.
#include "sys/types.h"

// The operation table the conversion modules install for a file system
// (msdosfs_iconv, cd9660_iconv), in its fixed slot order. Each conversion
// advances the input and output pointers and lowers the counts by what it
// consumed and produced; it answers 0, or KICONV_FAILED when it stopped at
// a character it cannot read or write, or for want of room.
struct kiconv_ops {
	int (*open)(const char *to, const char *from, void **handle);
	int (*close)(void *handle);
	size_t (*conv)(void *handle, const char **in, size_t *inleft, char **out, size_t *outleft);
	int (*unused)(void);
	size_t (*convchr)(void *handle, const char **in, size_t *inleft, char **out, size_t *outleft);
	size_t (*convchr_case)(void *handle, const char **in, size_t *inleft, char **out, size_t *outleft, int c);
};

inline constexpr size_t KICONV_FAILED = (size_t)-1;
// Case flags of convchr_case.
inline constexpr int KICONV_LOWER = 0x1;        // the result in lower case
inline constexpr int KICONV_FROM_LOWER = 0x4;   // the character lower-cased first
inline constexpr int KICONV_FROM_UPPER = 0x8;   // the character upper-cased first

// 0 and a handle, or EINVAL for a set it does not know.
int kiconv_open(const char *to, const char *from, void **handle);
int kiconv_close(void *handle);
// The whole input; stops before the first character it cannot convert.
size_t kiconv_conv(void *handle, const char **in, size_t *inleft, char **out, size_t *outleft);
// One character, or nothing consumed.
size_t kiconv_convchr(void *handle, const char **in, size_t *inleft, char **out, size_t *outleft);
size_t kiconv_convchr_case(void *handle, const char **in, size_t *inleft, char **out, size_t *outleft, int c);

// The table of the functions above.
extern const struct kiconv_ops kiconv_functions;

#endif
