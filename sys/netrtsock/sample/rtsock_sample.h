#ifndef _NETRTSOCK_SAMPLE_RTSOCK_SAMPLE_H_
#define _NETRTSOCK_SAMPLE_RTSOCK_SAMPLE_H_

// Sampling instances through the routing socket (message type 40, topic
// 19, ifstate type 18). The records are the engine relay's
// (sys/netpfe/feat/sample_pfe.cc), which installs its request and fill
// routines here at start-up; this side validates the daemons' messages,
// builds the replies and notifications and keeps the chain's records.
#include "schema/info.h"
#include "schema/sample.h"
#include "schema/vlan.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/sample/rtsock_sample_wire.h"
#include "sys/sys/types.h"

struct mbuf;
struct rts_ifstate;

inline constexpr uint8_t RTS_SAMPLE_VERSION = 99;
inline constexpr uint32_t RTS_SAMPLE_RECSIZE = 256;
inline constexpr uint8_t IFS_TYPE_SAMPLE = 18;
inline constexpr uint32_t SAMPLE_MAX_CLASS = 9;
inline constexpr uint32_t SAMPLE_MAX_PROTO = 5;
inline constexpr uint32_t SAMPLE_NAME_LEN = 64;
inline constexpr uint32_t SAMPLE_ERSPAN_INFO = 0x07000002;
inline constexpr uint16_t SAMPLE_GLOBAL_INSTANCE = 1;

struct sample_inline_store {
	uint16_t ncoll, ntmpl;
	struct sample_tmpl_entry *tmpl;     // room for the add's count
	struct sample_coll_entry *coll;
	uint16_t tmpl_room, coll_room;
};

struct sample_list {
	uint32_t count;
	uint32_t *v;
};

// A sampling configuration, keyed by (instance, class, protocol).
struct pfe_conf {
	uint32_t nh_id;
	uint32_t clip_size;
	uint16_t rate, rate_aux, pps, proto;
	uint16_t ifd_id, inst_id;
	uint8_t class_id, run_len, pkt_cap, inline_flag;
	char name_a[SAMPLE_NAME_LEN];
	struct sample_inline_store *inl;
	uint16_t opt16_b;
	uint32_t opt32;
	struct sample_list lists[SAMPLE_NLISTS];
	uint16_t opt16_c;
	char name_b[SAMPLE_NAME_LEN];
	uint16_t last_subtype;     // the engines' subtype of the last operation
	uint8_t active;
	struct rts_ifstate *ifstate;
	uint32_t erspan_dest, erspan_src;
};

// What the relay installs: the request (0 or an errno; a get fills the
// message's scalars), and the fill of a message from the stored
// configuration its key names (lists, inline items and the ERSPAN item
// carved from chain) or, for a delete, from a frozen copy.
struct sample_relay_ops {
	int (*request)(sample_msg_rec *m);
	int (*get)(sample_msg_rec *m, struct mbuf **chain);
	int (*get_from_ident)(sample_msg_rec *m, const struct pfe_conf *frozen);
};
void rts_sample_relay_register(const struct sample_relay_ops *ops);

// Builders: a 256-byte sampling message appended to list (0 or an errno).
int rts_sample_mput(int op, uint32_t seq, uint16_t cls, uint8_t proto, uint16_t inst, struct mbuf **list);
int rts_sample_delmput(const struct pfe_conf *frozen, struct mbuf **list);
uint32_t rts_sample_mlen(void);
uint32_t rts_sample_delmlen(void);

int rts_samplemproc(void *member, struct mbuf **replies, routecb_t *rtcb);

// The listeners of topic 19, every operation.
int rts_samp_report(int op, struct pfe_conf *c);
int rts_samp_register(int remove, int (*cb)(void *, int, struct pfe_conf *), void *arg);
extern int rts_samp_listeners;

// The chain's records of type 18.
void rts_sample_ifstate_attach(struct pfe_conf *c);
void rts_sample_ifstate_change(struct pfe_conf *c);
void rts_sample_ifstate_detach(struct pfe_conf *c);
// What a record of type 18 stands for: the live configuration (null once
// deleted) and the frozen copy (null while live). False for another type.
bool rts_sample_ifstate_parts(struct rts_ifstate *record, struct pfe_conf **live, const struct pfe_conf **frozen);

#endif
