// The engines' class-of-service replies (type 15) against the booted
// kernel: every input is a run of messages handed to the reply handler as
// the peer dispatcher hands them (header in host order, the body as
// received), each in a buffer of exactly its length, so a read past its end
// is a sanitizer report; a crash, a panic or a report is a finding.
//
// Input: records, each [length high][length low][subtype high][subtype low]
// [status][body]
#include "fuzz/kfuzz_ipc.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/netcos/cos_pfe_wire.h"
#include "sys/netpfe/ifdl/if_pfe_cos_dl.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	const uint8_t *rec;
	uint32_t body;
	int slot = 0;
	while (kfuzz_next_ipc_record(&data, &size, &rec, &body)) {
		uint8_t *msg = kfuzz_ipc_msg(COS_IPC_TYPE, be16dec(rec), rec[2], rec + 3, body);
		int error = rt_pfe_cos_msg_handler(msg, slot);
		if (error < 0 || error > 200)
			panic("fuzz_cos_pfe: result %d", error);
		free(msg, M_TEMP);
		slot = (slot + 1) % 3;
	}
	return 0;
}
