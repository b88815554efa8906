#ifndef _NETPFE_RE_MIRROR_H_
#define _NETPFE_RE_MIRROR_H_

// The backup routing engine's mirror of the master's state (re_mirror.cc).
#include <cstdint>

struct re_mirror_stats {
	uint32_t connects, connect_failures;
	uint32_t applied;     // object messages the routing socket took
	uint32_t refused;     // object messages it refused
	uint32_t ignored;     // messages the mirror has no use for
	uint32_t malformed;   // framing or proposals that do not hold together
	uint32_t acks;        // acknowledgements of its own proposals sent
	uint32_t resyncs;     // state downloads completed
	uint32_t flushed;     // mirrored objects deleted before a new connection's download
	uint32_t held_waits;  // adds that waited for an index this engine held for a reader
};
extern struct re_mirror_stats re_mirror_stats;
extern int re_mirror_enable;
extern uint32_t re_mirror_index, re_mirror_master_addr;

// The routing-engine header as it travels (big-endian): length counts
// what follows the peer header's first 8 bytes, total the whole body.
struct __attribute__((packed)) re_wire_hdr {
	uint16_t type, subtype, length;
	uint8_t flags, status;
	uint16_t format, more;
	uint32_t total, frag_len, offset;
};
static_assert(sizeof(re_wire_hdr) == 24, "the routing-engine header is 24 bytes");

// Bytes one message takes in a record: a message sent whole carries its
// unpadded body (total), a fragment what its length field says.
inline uint64_t re_wire_msg_len(uint16_t length, uint16_t more, uint32_t offset, uint32_t total)
{
	return more == 0 && offset == 0 ? (uint64_t)sizeof(re_wire_hdr) + total : 8u + (uint64_t)length;
}

// The input side of one connection: a message cut into fragments is put
// together here; apply writes one encoded routing-socket message into this
// kernel, send writes one peer record to the master.
struct re_mirror_state {
	uint32_t index;
	int resynced;
	uint8_t *frag;
	uint32_t frag_total, frag_have;
	uint16_t frag_type, frag_subtype;
	int (*apply)(void *arg, const uint8_t *body, uint32_t len);
	int (*send)(void *arg, const uint8_t *rec, uint32_t len);
	void *arg;
};

// One record from the master, checked before anything is acted on: 0, or
// EINVAL for framing that does not hold together (the caller drops the
// connection), or the error of an acknowledgement's send.
int re_mirror_input(struct re_mirror_state *st, const uint8_t *rec, uint32_t len);
// Forgets a half-received message (at connection loss).
void re_mirror_reset(struct re_mirror_state *st);
// Deletes everything the mirror made (before a new connection's download).
void re_mirror_flush(struct re_mirror_state *st);
// Forgets what the mirror made (the objects stay).
void re_mirror_forget_all(void);

#endif
