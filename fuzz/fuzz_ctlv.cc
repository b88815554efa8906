// Compact-form decoders of every configuration blob. Input: [u16 schema
// index][flags][bytes]; flags bit 0: decode with a presence map; bits 4-7:
// refuse that allocation. A device-route record is also read by the
// device-route library's own decoder: both must give the same result and,
// when it decoded, the same record.
#include "fuzz/fuzz_common.h"
#include "schema/devrt.h"
#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_records.h"

namespace {

template <typename H> int32_t hand_dec(int32_t (*dec)(H *, const void *, uint32_t, idl_alloc_fn, void *),
    void *rec, const uint8_t *in, size_t size)
{
	return dec(static_cast<H *>(rec), in, (uint32_t)size, nullptr, nullptr);
}

struct hand_codec {
	const idl_schema *s;
	int32_t (*dec)(void *rec, const uint8_t *in, size_t size);
};

#define HAND(n) { &idl_schema_##n, [](void *r, const uint8_t *in, size_t size) { \
	return hand_dec<struct n>(tlv_decode_##n##_0, r, in, size); } }
const hand_codec hand_codecs[] = { HAND(devrt_sysid), HAND(vc_port), HAND(weighted_vc_port),
	HAND(iri_addr_map), HAND(vc_route), HAND(vc_egress_filter), HAND(unicast_trunk_mp),
	HAND(multicast_ports_mp), HAND(devrt_info) };
#undef HAND

void against_library(const idl_schema *s, const uint8_t *in, size_t size)
{
	for (const hand_codec &h : hand_codecs) {
		if (h.s != s)
			continue;
		static uint64_t hrec[sizeof(struct devrt_info) / 8 + 1], grec[sizeof(struct devrt_info) / 8 + 1];
		int32_t hr = h.dec(hrec, in, size);
		int32_t gr = idl_ctlv_decode(s, grec, nullptr, in, (uint32_t)size, nullptr, nullptr);
		if (hr != gr)
			fuzz_fail("the library's decoder gives another result", s);
		if (hr >= 0 && memcmp(hrec, grec, s->rec_size) != 0)
			fuzz_fail("the library's decoder gives another record", s);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || idl_compact_registry_count == 0)
		return 0;
	const idl_schema *s = idl_compact_registry[(data[0] | data[1] << 8) % idl_compact_registry_count].schema;
	fuzz_one(s, FUZZ_CTLV, data[2] & 1, data[2] >> 4, data + 3, size - 3);
	if (size - 3 <= 0xFFFFu * 4)
		against_library(s, data + 3, size - 3);
	return 0;
}
