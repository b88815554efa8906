#ifndef _NETRTSOCK_RTSOCK_PLAIN_H_
#define _NETRTSOCK_RTSOCK_PLAIN_H_

// What the plain statistics requests share: the fixed part read without
// reaching past the message, the length checks they start with, the reply
// header, and the request scope around the call.
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"

struct mbuf;
struct socket;

namespace rts_plain {

inline constexpr uint32_t MAX_HDR = RTS_MACSM_HDRLEN;   // the longest fixed part

inline uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

// The request's fixed part: as much of the header as the message holds,
// the rest zero, so no field is read beyond the message.
struct sm_request {
	uint8_t h[MAX_HDR];
	uint32_t total;
	uint16_t hdrlen;
	uint8_t version, op;
	uint32_t seq;
};

void sm_read(struct mbuf *m, struct sm_request *rq);
// The length checks every statistics request starts with; the version
// threshold and header size are the message's.
int sm_check(const struct sm_request *rq, uint8_t threshold, uint32_t hdr);
// The request read and checked.
int sm_take(struct mbuf *m, uint8_t threshold, uint32_t hdr, struct sm_request *rq);
void sm_header(uint8_t *h, uint32_t first_word, uint8_t version, uint8_t type, uint8_t op, uint8_t flags,
    uint32_t total, uint32_t seq, uint32_t hdrlen);

// A reply that comes later: appended to the socket as one record when its
// receive buffer has room for it, else dropped; the reader is woken.
void sm_append_later(struct socket *so, struct mbuf *m);

// The requesting socket current for the call, with the statistics record
// (if any) published; the request's fields reset and the previous socket
// current again when it ends. One record at a time per socket.
struct req_scope {
	routecb_t *rtcb, *saved;
	req_scope(routecb_t *cb, uint8_t type, uint8_t op, void *pfestati);
	~req_scope();
};

} // namespace rts_plain

#endif
