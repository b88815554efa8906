// A HID report descriptor as a device sends it, walked for each kind and
// for none, then sized and searched, and every located field read from a
// report buffer of the size the descriptor claims. The descriptor sits in
// a buffer of exactly its length; a read past it or past the report, a
// panic or a leak of saved states is a finding.
//
// Input: [1 byte: kind mask][the report descriptor]
#include "sys/dev/usb/hid.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return 0;
	int kinds = data[0] & 0x1f;
	int len = (int)(size - 1);
	auto *d = static_cast<uint8_t *>(malloc(len ? len : 1, M_TEMP, M_WAITOK));
	memcpy(d, data + 1, len);
	struct hid_data *s = hid_start_parse(d, len, kinds);
	struct hid_item h;
	int n = 0;
	while (hid_get_item(s, &h) && n < 100000)
		n++;
	hid_end_parse(s);
	for (int k = hid_input; k <= hid_feature; k++) {
		uint8_t id;
		int bytes = hid_report_size(d, len, (enum hid_kind)k, &id);
		s = hid_start_parse(d, len, 1 << k);
		n = 0;
		while (hid_get_item(s, &h) && n++ < 64) {
			struct hid_location loc;
			if (!hid_locate(d, len, (uint32_t)h.usage, (enum hid_kind)k, &loc, nullptr))
				continue;
			// Read only fields that the report the descriptor sizes holds.
			uint64_t last = (uint64_t)loc.pos + (loc.size > 32 ? 32 : loc.size);
			if (loc.size == 0 || bytes <= 0 || bytes > 65536 || (last + 7) / 8 > (uint64_t)bytes)
				continue;
			auto *rep = static_cast<uint8_t *>(malloc(bytes, M_TEMP, M_WAITOK));
			memset(rep, 0xa5, bytes);
			(void)hid_get_data(rep, &loc);
			free(rep, M_TEMP);
		}
		hid_end_parse(s);
	}
	(void)hid_is_collection(d, len, 0x10002);
	free(d, M_TEMP);
	return 0;
}
