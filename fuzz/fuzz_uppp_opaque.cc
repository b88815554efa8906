// The PPP daemon's opaque state records: every input is a run of records
// [op][length][bytes...] handed to a unit's 2-slot store or a family's
// 12-slot store (op bit 0) as they came, with the length the message gave
// them (the bytes that follow); op bit 1 clears the slot the first byte
// names, bit 2 frees the store. A stored copy must be exactly the record's
// first len bytes; a refused record must leave the slot as it was.
#include "fuzz/kfuzz_op_records.h"
#include "sys/mutex.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/errno.h"
#include "sys/systm.h"

namespace {

void **fz_store[2];
const int fz_slots[2] = { UPPP_IFL_OPAQUE_SLOTS, UPPP_IFF_OPAQUE_SLOTS };

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	mtx_lock(&Giant);
	kfuzz_op_records(data, size, 8192, [](uint8_t op, const uint8_t *p, size_t n) {
		const int k = op & 1, slots = fz_slots[k];
		if (op & 4) {
			uppp_opaque_free(&fz_store[k], slots);
			return;
		}
		if (op & 2) {
			int type = n > 0 ? p[0] : 0;
			int err = uppp_opaque_clear_tlv(fz_store[k], type, slots);
			if (err != 0 && err != EINVAL)
				panic("fuzz_uppp_opaque: clear result");
			return;
		}
		struct uppp_opaque_hdr h = {};
		if (n >= sizeof(h))
			memcpy(&h, p, sizeof(h));
		const struct uppp_opaque_hdr *before =
		    h.type > 0 && h.type <= slots ? uppp_opaque_get(fz_store[k], h.type, slots) : nullptr;
		int err = uppp_opaque_set_tlv(&fz_store[k], p, n, slots);
		if (err == 0) {
			const struct uppp_opaque_hdr *got = uppp_opaque_get(fz_store[k], h.type, slots);
			if (got == nullptr || got->len != h.len || h.len > n || memcmp(got, p, h.len) != 0)
				panic("fuzz_uppp_opaque: stored copy");
		} else if (err == EINVAL) {
			if (n >= sizeof(h) && h.type > 0 && h.type <= slots &&
			    uppp_opaque_get(fz_store[k], h.type, slots) != before)
				panic("fuzz_uppp_opaque: refused record changed its slot");
		} else if (err != ENOMEM)
			panic("fuzz_uppp_opaque: set result");
	});
	mtx_unlock(&Giant);
	return 0;
}
