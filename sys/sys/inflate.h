#ifndef _SYS_INFLATE_H_
#define _SYS_INFLATE_H_

// Raw deflate decoding (no zlib or gzip wrapper) for modules and the
// memory disk's compressed images.
#include "sys/types.h"

struct huft;

inline constexpr unsigned GZ_WSIZE = 32768;

// One record per call, owned by the caller; everything after the
// callbacks is the decoder's.
struct inflate {
	void *gz_private;
	// The next input byte 0..255, or -1 when the input is exhausted.
	int (*gz_input)(void *priv);
	// Consumes decoded bytes; non-zero ends the decoding with that result.
	int (*gz_output)(void *priv, u_char *data, u_long len);

	uint32_t gz_bb;           // bit buffer
	unsigned gz_bk;           // bits in it
	unsigned gz_hufts;        // live Huffman tables
	struct huft *gz_fixed_tl; // the fixed codes, built at their first block
	struct huft *gz_fixed_td;
	int gz_fixed_bl;
	int gz_fixed_bd;
	u_char *gz_slide;         // GZ_WSIZE-byte window; null: allocated for the call
	unsigned gz_wp;           // window position
	uint64_t gz_total;        // bytes decoded so far: no distance reaches before them
};

// Where a decoder's Huffman tables come from: alloc returns null when table
// memory has run out.
struct inflate_tables {
	void *(*alloc)(void *arg, size_t size);
	void (*release)(void *arg, void *table);
	void *arg;
};

// Results of a decode.
inline constexpr int GZ_OK = 0;
inline constexpr int GZ_BADDATA = 1;    // the input ends early or a code is invalid
inline constexpr int GZ_BADBLOCK = 2;   // block type 3
inline constexpr int GZ_NOMEM = 3;      // no room for a Huffman table

// 0, a GZ_ result, ENOMEM without a window, or the output's first non-zero
// result. Tables and an allocated window come from M_GZIP.
int inflate(struct inflate *gz);

// The decoder itself, with the caller's table memory; the window must be
// set. The memory disk runs it on its static storage.
int inflate_run(struct inflate *gz, const struct inflate_tables *tables);

#endif
