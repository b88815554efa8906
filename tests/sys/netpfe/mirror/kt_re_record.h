// One peer record from the master holding one whole message of a type and
// subtype, framed as the master frames it: its length. A null body means the
// n bytes are already in place after the headers.
#pragma once

#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"

inline uint32_t kt_re_record(uint8_t *rec, uint16_t type, uint16_t subtype, const uint8_t *body, uint32_t n)
{
	bzero(rec, PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN);
	be16enc(rec, IPC_MSG_TYPE_HEADER);
	be16enc(rec + 4, (uint16_t)(RE_IPC_HDR_LEN + n));
	uint8_t *h = rec + PFE_IPC_FRAME_HDR_LEN;
	be16enc(h + offsetof(re_wire_hdr, type), type);
	be16enc(h + offsetof(re_wire_hdr, subtype), subtype);
	be16enc(h + offsetof(re_wire_hdr, length), (uint16_t)(RE_IPC_HDR_LEN - PFE_IPC_HDR_LEN + n));
	be32enc(h + offsetof(re_wire_hdr, total), n);
	be32enc(h + offsetof(re_wire_hdr, frag_len), n);
	if (body != nullptr)
		memmove(h + RE_IPC_HDR_LEN, body, n);
	return PFE_IPC_FRAME_HDR_LEN + RE_IPC_HDR_LEN + n;
}
