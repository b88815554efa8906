#ifndef _NETRTSOCK_RTSOCK_REQUEST_H_
#define _NETRTSOCK_RTSOCK_REQUEST_H_

// What the plain and the encoded request paths share.
#include "sys/netrtsock/rtsock.h"

void rts_peer_set_clear(routecb_t *rtcb);
// Clears the per-request fields of the control block.
void rts_request_reset(routecb_t *rtcb);
// The same, and the acknowledgement the request asked for.
void rts_request_clear_ack(routecb_t *rtcb);
// After a handler that did not fail: the synchronous peer update and the
// reset of the request's fields.
void rts_request_finish(routecb_t *rtcb);
// Around the handler: the kept buffer's release, the request pointer and
// the thread's synchronous-update flag; after it, the peer update (unless
// the handler failed) and the reset of the request's fields.
void rts_request_begin(routecb_t *rtcb, uint8_t type, uint8_t op, struct mbuf *request);
void rts_request_end(routecb_t *rtcb, int result);
// Operations after which peers are updated in the writer's thread.
bool rts_op_syncs_peers(uint8_t op);
void rts_keep_buf_release(routecb_t *rtcb);
// The veto hook with its accounting: 0 to go on, else the result.
int rts_run_veto(const void *hdr, struct socket *so, routecb_t *rtcb, uint8_t type, uint8_t op, uint32_t len);
// Whether a listen entry takes a notification of the given protocol,
// type, logical router and scope while requester's request is under way.
bool rts_listener_takes(rtcb_listen_t *rl, int proto, routecb_t *requester, uint8_t type, uint16_t lr, int scope);

#endif
