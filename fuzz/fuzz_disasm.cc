// The instruction printer on any word, as the debugger's examine reads them
// from memory: the input's first four bytes are the location, the rest the
// words there. Each word must give one line, ended by its only newline,
// within a bounded length, and the next location. A crash, a sanitizer
// report or a panic is a finding.
#include <cstdarg>

#include "machine/disassem.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

const uint8_t *in;
size_t in_words;
u_int base;
char line[256];
size_t len;

u_int read_word(u_int loc)
{
	size_t i = (size_t)((loc - base) / 4);
	if (i >= in_words)
		panic("fuzz_disasm: read outside the input at %#x", loc);
	const uint8_t *p = in + 4 + 4 * i;
	return (u_int)p[0] | (u_int)p[1] << 8 | (u_int)p[2] << 16 | (u_int)p[3] << 24;
}

int print(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line + len, sizeof(line) - len, fmt, ap);
	va_end(ap);
	if (n < 0 || len + (size_t)n >= sizeof(line))
		panic("fuzz_disasm: line too long");
	len += (size_t)n;
	return n;
}

void print_addr(u_int addr) { print("0x%08x", addr); }

const struct disasm_interface fuzz_di = {read_word, print_addr, print};

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 8)
		return 0;
	in = data;
	in_words = (size - 4) / 4;
	base = (u_int)data[0] | (u_int)data[1] << 8 | (u_int)data[2] << 16 | (u_int)data[3] << 24;
	base &= ~3u;
	for (size_t i = 0; i < in_words; i++) {
		len = 0;
		u_int loc = base + 4 * (u_int)i;
		if (disasm(&fuzz_di, loc, (int)(i & 1)) != loc + 4)
			panic("fuzz_disasm: wrong next location");
		if (len < 2 || line[len - 1] != '\n' || memchr(line, '\n', len - 1) != nullptr)
			panic("fuzz_disasm: not one line: %s", line);
		if (strstr(line, "unknown]") != nullptr)
			panic("fuzz_disasm: a format letter without a printer: %s", line);
	}
	return 0;
}
