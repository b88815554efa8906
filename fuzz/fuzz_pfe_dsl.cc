// A DSL port's outside input, in a buffer of exactly its length: the first
// byte picks an ADSL or SHDSL line information reply body, or a
// configuration TLV (type 121 or 122, or another) for a PIC type; the rest
// is the input. A reply the decoder takes must be whole, and the same bytes
// turned twice must give the wire back; a TLV may store only a mode the
// PIC type accepts. Any breach aborts; a read past the input is the
// sanitizer's report.
//
// The decoders are kernel code: their types are the kernel's, so no host
// header comes in beside them.
#include "sys/netpfe/ifmedia/if_pfe_dsl.h"

namespace {

[[noreturn]] void fail(const char *) { __builtin_trap(); }

volatile uint8_t sink;

void no_report(void *arg, enum dsl_tlv_event, uint32_t) { ++*static_cast<unsigned *>(arg); }

template <typename Reply, typename C, typename S>
void reply(const uint8_t *v, uint32_t len, int (*ntoh)(const uint8_t *, uint32_t, Reply *),
    void (*store)(const Reply *, C *, S *))
{
	Reply r;
	if (ntoh(v, len, &r) != 0) {
		if (len >= sizeof(Reply))
			fail("refused a whole reply");
		return;
	}
	if (len < sizeof(Reply))
		fail("accepted a short reply");
	// Every field is turned by its own width: twice gives the wire back.
	Reply back;
	if (ntoh(reinterpret_cast<const uint8_t *>(&r), sizeof(r), &back) != 0 ||
	    __builtin_memcmp(&back, v, sizeof(back)) != 0)
		fail("a field turned twice is not the wire");
	C c;
	S s;
	store(&r, &c, &s);
	sink = reinterpret_cast<const uint8_t *>(&c)[sizeof(c) - 1] ^ reinterpret_cast<const uint8_t *>(&s)[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, decltype(sizeof(0)) size)
{
	if (size < 1 || size > 1 << 12)
		return 0;
	const uint8_t pick = data[0];
	const uint32_t len = (uint32_t)size - 1;
	uint8_t *v = new uint8_t[len ? len : 1];
	__builtin_memcpy(v, data + 1, len);
	switch (pick & 3) {
	case 0:
		reply(v, len, dsl_info_reply_ntoh, dsl_info_reply_store);
		break;
	case 1:
		reply(v, len, shdsl_info_reply_ntoh, shdsl_info_reply_store);
		break;
	default: {
		// The PIC type from the input's head: the table's types are near 1600.
		const uint32_t types[] = { DSL_TLV_RECORDS, DSL_TLV_CONFIG, (uint32_t)(pick >> 2) };
		const uint32_t type = types[(pick >> 2) % 3];
		const uint32_t pic = len >= 2 ? 1540u + v[0] % 120u : 0;
		struct dsl_config cfg = { 0xffff, 0, 0 };
		unsigned reports = 0;
		const int e = dsl_config_tlv_apply(type, v, len, pic, &cfg, no_report, &reports);
		if (e != 0 && e != 22)
			fail("a result other than 0 or 22");
		if (type == DSL_TLV_RECORDS && cfg.mode != 0xffff && !dsl_mode_pic_ok(cfg.mode, pic))
			fail("stored a mode the PIC type refuses");
		if (e == 0 && reports != 0)
			fail("a report with success");
		break;
	}
	}
	delete[] v;
	return 0;
}
