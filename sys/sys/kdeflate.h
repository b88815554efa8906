// Raw deflate for the kernel's gzip writer, on the host's zlib
// (host/kdeflate.cc). The state is the library's and stays behind the
// handle; a build without the library makes kdeflate_init fail.
#pragma once

#include <cstddef>
#include <cstdint>

struct kdeflate;

inline constexpr int KZ_OK = 0;
inline constexpr int KZ_STREAM_END = 1;
inline constexpr int KZ_BUF_ERROR = -5;
inline constexpr int KZ_NO_FLUSH = 0;
inline constexpr int KZ_FINISH = 4;
inline constexpr int KZ_DEFAULT_LEVEL = -1;

// The input and output windows deflate works through, and its totals.
struct kdeflate_io {
	const uint8_t *next_in;
	uint32_t avail_in;
	uint8_t *next_out;
	uint32_t avail_out;
	uint64_t total_in;
	uint64_t total_out;
	uint32_t adler;                             // the input's CRC-32, when offload hardware keeps it
};

// Raw deflate (no zlib wrapper): method 8, window bits -15, memory level 8.
// Null when the library is missing or refuses.
struct kdeflate *kdeflate_init(int level, int strategy);
int kdeflate_run(struct kdeflate *z, struct kdeflate_io *io, int flush);
int kdeflate_end(struct kdeflate *z);
// The gzip CRC-32 (RFC 1952) of len more bytes after crc.
uint32_t kdeflate_crc32(uint32_t crc, const void *buf, size_t len);
