#ifndef _NETRTSOCK_RTSOCK_POLICY_H_
#define _NETRTSOCK_RTSOCK_POLICY_H_

// Per-application routing-socket policy: filter programs, one per message
// type, attached to a program file under the "rtsock" association. Every
// routing socket its processes open is bound to the policy and sees, and
// hears of, only the objects the programs accept.
#include "sys/netrtsock/rtsock_filter.h"

struct thread;

// Programs per message type, installed and removed by masks.
struct rts_msg_filter_block {
	uint8_t mf_install[RTS_FILTER_MSG_TYPES / 8];
	uint8_t mf_remove[RTS_FILTER_MSG_TYPES / 8];
	uint8_t mf_reserved[2];
	struct rts_filter_prog *mf_prog[RTS_FILTER_MSG_TYPES];
};

// One executable's policy, shared by the sockets bound to it.
struct rts_policy_rec {
	uint32_t pr_use;            // sockets bound; changed with interrupts off
	struct rts_msg_filter_block pr_msg;
	uint64_t pr_topics;         // topics with a program
	uint8_t pr_reserved[8];
	struct rts_filter_prog *pr_topic[RTS_N_TOPICS];   // the program of the type that feeds the topic
};

extern int rts_fileassoc_handle;

// The message type that feeds a topic; 0 for none.
uint8_t rts_obj2msg(uint32_t topic);
// The structure of a message type's objects; null for none.
const char *rts_msg_struct_name(uint32_t type);

void rts_filter_msg_free(struct rts_msg_filter_block *b, const uint8_t *mask);
void rts_install_msg_filters(struct rts_msg_filter_block *b, struct rts_msg_filter_block *src);
// Copies and resolves the programs of the request's install mask into out;
// EINVAL (none kept) when one is invalid or its type has no structure.
int rts_set_filter_msg_flags(struct rts_msg_filter_block *out, const struct rts_msg_filter_req *req);

int rts_policy_register(void);
int rts_app_policy_add_cb(void **data, size_t *size, int op, void **old);
int rts_app_policy_cleanup_cb(void *data, size_t size, int op);
int rts_policy_attach(routecb_t *rtcb, struct thread *td);
void rts_policy_detach(routecb_t *rtcb);

// 1, or the filter decision on the object of a message type (non-zero:
// allowed).
int rts_filter_sync(routecb_t *rtcb, void *object, int type);
// The filter decision of interface requests (devices, units, families,
// addresses) for the socket whose request is being served.
struct if_req_ctx;
int rts_if_filter_sync(struct if_req_ctx *ctx, void *object, int type);
// Whether a listener's policy lets a notification of the topic about the
// object reach it (true without a policy).
bool rts_policy_topic_pass(routecb_t *rtcb, const void *object, uint32_t topic, const char *who);

#endif
