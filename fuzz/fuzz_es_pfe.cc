// The encryption-services engines' answers against the booted kernel:
// every record is an IF Management message of the driver's subtypes
// (99..106) handed to the IF Management dispatcher as the peer dispatcher
// hands it, in a buffer of exactly its length, so a read past its end is
// a sanitizer report; a crash, a panic or a report is a finding. With bit
// 7 of the status the body's first word is the state's es-0/0/0, so the
// answers reach the driver and the PKCS reply listeners.
//
// Input: records, each [length high][length low][subtype high]
// [subtype low][status][body].
#include "fuzz/kfuzz_ipc.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "fuzz/kfuzz_state.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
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
	struct ifd_t *es = ifd_find("es-0/0/0", 8);
	while (kfuzz_next_ipc_record(&data, &size, &rec, &body)) {
		const uint16_t subtype = (uint16_t)(99 + be16dec(rec) % 8);
		uint8_t *msg = kfuzz_ipc_msg(3, subtype, rec[2], rec + 3, body);
		if ((rec[2] & 0x80) != 0 && es != nullptr && body >= 4)
			be32enc(msg + PFE_IPC_HDR_LEN, es->ifd_index);
		int error = if_pfe_ifm_msg_handler(msg, 0);
		if (error < -1 || error > 200)
			panic("fuzz_es_pfe: result %d", error);
		free(msg, M_TEMP);
	}
	mtx_unlock(&Giant);
	return 0;
}
