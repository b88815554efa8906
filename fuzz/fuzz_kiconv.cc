// Names in any character set to any other, as a disc's or a caller's bytes
// reach the file systems' conversion handles: the whole input, then one
// character at a time with each case flag, into an output of any room.
// Every call must account for exactly what it consumed and produced, stay
// inside its buffers and leave nothing allocated; a crash, a sanitizer
// report or a panic is a finding.
//
// Input: [1 byte: source set][1 byte: target set][1 byte: case flags]
//        [1 byte: output room][rest: the name]
#include "sys/errno.h"
#include "sys/kiconv.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// The module's sets by their names and aliases, and one it does not know.
const char *const fz_sets[] = {"UTF-8", "utf8", "UTF-16BE", "UCS-2", "UTF-16LE", "US-ASCII", "ISO-8859-1", "latin1",
	"ISO-8859-15", "CP437", "IBM850", "CP866", "WINDOWS-1251", "KOI8-R", "EBCDIC"};
constexpr size_t fz_nsets = sizeof(fz_sets) / sizeof(fz_sets[0]);

void fz_check(bool ok, const char *what)
{
	if (!ok)
		panic("fuzz_kiconv: %s", what);
}

// One call's accounting: the pointers moved by what the counts lost.
void fz_moved(const char *in0, size_t inleft0, const char *in, size_t inleft, const char *out0, size_t outleft0,
    const char *out, size_t outleft)
{
	fz_check(inleft <= inleft0 && in == in0 + (inleft0 - inleft), "input not accounted for");
	fz_check(outleft <= outleft0 && out == out0 + (outleft0 - outleft), "output not accounted for");
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	const char *from = fz_sets[data[0] % fz_nsets], *to = fz_sets[data[1] % fz_nsets];
	int casing = data[2] & (KICONV_LOWER | KICONV_FROM_LOWER | KICONV_FROM_UPPER);
	size_t room = data[3];
	const char *name = (const char *)data + 4;
	size_t len = size - 4;
	void *h;
	int error = kiconv_open(to, from, &h);
	bool known = strcmp(from, "EBCDIC") != 0 && strcmp(to, "EBCDIC") != 0;
	fz_check(known ? error == 0 && h != nullptr : error == EINVAL && h == nullptr, "open");
	if (error != 0)
		return 0;
	char *buf = (char *)malloc(room + 1, M_TEMP, M_WAITOK);

	const char *in = name;
	size_t inleft = len;
	char *out = buf;
	size_t outleft = room;
	size_t r = kiconv_conv(h, &in, &inleft, &out, &outleft);
	fz_moved(name, len, in, inleft, buf, room, out, outleft);
	fz_check(r == 0 ? inleft == 0 : r == KICONV_FAILED, "conv result");

	// Character by character: each call takes a whole character or none.
	in = name;
	inleft = len;
	while (inleft > 0) {
		char one[8];
		char *o = one;
		size_t ol = sizeof(one) < room ? sizeof(one) : room;
		const char *i0 = in;
		size_t il0 = inleft, ol0 = ol;
		r = casing != 0 ? kiconv_convchr_case(h, &in, &inleft, &o, &ol, casing) : kiconv_convchr(h, &in, &inleft, &o, &ol);
		fz_moved(i0, il0, in, inleft, one, ol0, o, ol);
		if (r != 0) {
			fz_check(r == KICONV_FAILED && in == i0 && ol == ol0, "a failed character moved");
			in++;
			inleft--;
		} else
			fz_check(in > i0 && ol < ol0, "a character moved nothing");
	}
	// No input: the start state, nothing moved.
	out = buf;
	outleft = room;
	fz_check(kiconv_conv(h, nullptr, nullptr, &out, &outleft) == 0 && out == buf && outleft == room, "reset");
	free(buf, M_TEMP);
	kiconv_close(h);
	return 0;
}
