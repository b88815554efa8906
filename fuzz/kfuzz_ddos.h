#ifndef _FUZZ_KFUZZ_DDOS_H_
#define _FUZZ_KFUZZ_DDOS_H_

// The DDoS targets' inputs: the IDR image of a DDoS message made into the
// encoded routing-socket message a daemon (or the master) writes.
#include "schema/ddos.h"
#include "schema/rtsmsg.h"
#include "sys/malloc.h"
#include "sys/netddos/ddos.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/systm.h"

// A bump arena for the decoded record's arrays (below 4 GiB: the records
// hold pointers in 32-bit words), reset per input.
inline constexpr uint32_t KFUZZ_DDOS_ARENA = 256 * 1024;
inline uint8_t *kfuzz_ddos_arena;
inline uint32_t kfuzz_ddos_used;

inline void *kfuzz_ddos_alloc(uint32_t n, void *)
{
	if (kfuzz_ddos_arena == nullptr)
		kfuzz_ddos_arena = (uint8_t *)malloc(KFUZZ_DDOS_ARENA, M_TEMP, M_WAITOK | M_ZERO);
	n = (n + 7) & ~7u;
	if (n > KFUZZ_DDOS_ARENA - kfuzz_ddos_used)
		return nullptr;
	void *p = kfuzz_ddos_arena + kfuzz_ddos_used;
	kfuzz_ddos_used += n;
	memset(p, 0, n);
	return p;
}

// The message of operation op for the image, in out: its length, or 0 when
// the image does not decode or the message does not fit.
inline uint32_t kfuzz_ddos_encode(uint8_t op, const uint8_t *image, uint32_t len, uint8_t *out, uint32_t room)
{
	kfuzz_ddos_used = 0;
	ddos_msg_rec rec = {};
	if (idr_decode_ddos_msg_0(&rec, image, len, kfuzz_ddos_alloc, nullptr) < 0)
		return 0;
	rec.hdr.version = (uint8_t)RTS_DDOS_VERSION;
	rec.hdr.type = RTS_TYPE_DDOS;
	rec.hdr.op = op;
	rec.hdr.info = {};
	// A refresh waits up to its time-out for the start-up state's engine.
	rec.req_flags &= (uint8_t)~DDOS_RF_REFRESH;
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_DDOS;
	msg.member.set(&rec);
	uint32_t n = idr_encode_rts_msg_0(&msg, out, room);
	return n <= room ? n : 0;
}

#endif
