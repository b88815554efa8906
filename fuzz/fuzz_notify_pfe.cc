// The engines' broadcast notifications (type 45) against the booted kernel:
// every record is handed to the notification handler as the peer
// dispatcher hands it (header in host order, the body as received), in a
// buffer of exactly its length, so a read past its end is a sanitizer
// report; a crash, a panic or a report is a finding. A broadcast the
// handler takes becomes a notify record for the engines, which the online
// engine of the fuzzing state then takes.
//
// Input: records, each [length high][length low][subtype high]
// [subtype low][status][body].
#include "fuzz/kfuzz_ipc.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "fuzz/kfuzz_state.h"
#include "sys/netpfe/feat/notify_pfe.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/systm.h"

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	const uint8_t *rec;
	uint32_t body;
	mtx_lock(&Giant);
	while (kfuzz_next_ipc_record(&data, &size, &rec, &body)) {
		uint8_t *msg = kfuzz_ipc_msg(NOTIFY_PFE_MSG_TYPE, be16dec(rec), rec[2], rec + 3, body);
		int error = notify_pfe_msg_handler(msg, 0);
		if (error < 0 || error > 200)
			panic("fuzz_notify_pfe: result %d", error);
		if (error == 0)
			kfuzz_changed = 1;
		free(msg, M_TEMP);
	}
	mtx_unlock(&Giant);
	return 0;
}
