// What a modem's interrupt endpoint sends: every input is a run of reads,
// each [length][bytes...], handed to the serial-state decoder as the
// driver hands it a completed read (its buffer, the count the controller
// reported). A state must come only from a whole serial-state
// notification and be its two data bytes; a read past the count, a crash
// or a sanitizer report is a finding.
#include "sys/dev/usb/umodem.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > 8192)
		return 0;
	for (size_t at = 0; at < size;) {
		size_t n = data[at++];
		if (n > size - at)
			n = size - at;
		// A buffer of exactly the count: a read past it is seen.
		auto *b = static_cast<uint8_t *>(malloc(n != 0 ? n : 1, M_TEMP, M_WAITOK));
		memcpy(b, data + at, n);
		uint16_t st = 0xbeef;
		bool ok = umodem_serial_state(b, (uint32_t)n, &st);
		bool whole = n >= 10 && b[0] == UCDC_NOTIFICATION && b[1] == UCDC_N_SERIAL_STATE && b[6] == 2 && b[7] == 0;
		if (ok != whole)
			panic("fuzz_umodem_notify: decoded %d for a %s notification", (int)ok, whole ? "whole" : "bad");
		if (ok && st != (uint16_t)(b[8] | b[9] << 8))
			panic("fuzz_umodem_notify: state %#x", st);
		if (!ok && st != 0xbeef)
			panic("fuzz_umodem_notify: a refused read set the state");
		free(b, M_TEMP);
		at += n;
	}
	return 0;
}
