// The engines' DDoS messages (type 44) against the booted kernel: every
// input is a run of messages handed to the DDoS handler as the peer
// dispatcher hands them (header in host order, the body as received), each
// in a buffer of exactly its length, so a read past its end is a sanitizer
// report. Records merge into the protocols' per-FPC statistics and raise or
// end violations; a crash, a panic or a report is a finding.
//
// Input: records, each [length high][length low][subtype high][subtype low]
// [status][body]
#include "fuzz/kfuzz_ipc.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/netddos/ddos.h"
#include "sys/netddos/ddos_wire.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	const uint8_t *rec;
	uint32_t body;
	while (kfuzz_next_ipc_record(&data, &size, &rec, &body)) {
		uint8_t *msg = kfuzz_ipc_msg(DDOS_PFE_MSG_TYPE, be16dec(rec), rec[2], rec + 3, body);
		int error = rt_pfe_ddos_msg_handler(msg, 0);
		if (error < 0 || error > 200)
			panic("fuzz_ddos_pfe: result %d", error);
		free(msg, M_TEMP);
	}
	return 0;
}
