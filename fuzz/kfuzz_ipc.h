#ifndef _FUZZ_KFUZZ_IPC_H_
#define _FUZZ_KFUZZ_IPC_H_

// An inner message of a peer as the dispatcher hands it to a handler: the
// header in host order, then the body, in a buffer of exactly its length
// so that a read past its end is a sanitizer report (M_TEMP; the caller
// frees it).
#include "fuzz/kfuzz_records.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"

static inline uint8_t *kfuzz_ipc_msg(uint16_t type, uint16_t subtype, uint8_t status, const uint8_t *body,
    uint32_t len)
{
	auto *msg = (uint8_t *)malloc(PFE_IPC_HDR_LEN + len, M_TEMP, M_WAITOK);
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = type;
	h->subtype = subtype;
	h->length = (uint16_t)len;
	h->flags = 0;
	h->status = status;
	memcpy(msg + PFE_IPC_HDR_LEN, body, len);
	return msg;
}

// The next record of at least three bytes (two of a subtype or more, the
// status, the body); *body the body's length.
static inline bool kfuzz_next_ipc_record(const uint8_t **data, size_t *size, const uint8_t **rec, uint32_t *body)
{
	size_t len;
	while (kfuzz_next_record(data, size, rec, &len))
		if (len >= 3 && len - 3 <= 0xffff) {
			*body = (uint32_t)(len - 3);
			return true;
		}
	return false;
}

#endif
