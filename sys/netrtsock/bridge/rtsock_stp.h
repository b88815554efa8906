#ifndef _NETBRIDGE_RTSOCK_STP_H_
#define _NETBRIDGE_RTSOCK_STP_H_

// Spanning-tree index messages (routing-socket type 82) and their ifstate
// type 41, which carries every STP record to daemons, forwarding engines
// and the backup routing engine ahead of the objects that use it.
//
// Locks: none of their own; requests and ifstate changes run under the
// routing socket's serialisation (Giant).
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct rts_ifstate_client;
struct stp_forw_state;

inline constexpr uint8_t IFS_TYPE_STP = 41;
inline constexpr uint8_t RTS_STP_VERSION = 98;
inline constexpr uint32_t RTS_STP_RECSIZE = 92;
inline constexpr uint16_t RTS_STP_IF_INST_LEN = 20;
// The identity the layer-2 learning daemon gives its routing socket.
inline constexpr uint8_t RTS_STP_L2LRND_ID = 26;

typedef void rts_stp_listener_fn(void *arg, int op, struct stp_forw_state *s);

int rts_stpmproc(void *member, struct mbuf **replies, struct routecb *rtcb);
int rts_stpmput(int op, uint32_t seq, const struct stp_forw_state *s, int with_inst, struct mbuf **list);
int rts_stpdelmput(uint16_t index, struct mbuf **list);
uint32_t rts_stpdelmlen(void);
// The message that carries an ifstate change of type 41 (op 1 to 3) to a
// daemon or, with to_backup, to the backup routing engine: 0 with the
// message on list, or with nothing on it when there is nothing to send;
// ENOENT when the record is gone; else the builder's error.
struct rts_ifstate;
int rts_stp_ifstate_mput(struct rts_ifstate *ifs, int op, int to_backup, struct mbuf **list);
// The record behind a type-41 ifstate (none once deleted), and the
// deleted record's index (none while it lives).
struct stp_forw_state *rts_stp_of(struct rts_ifstate *ifs);
const uint16_t *rts_stp_deleted_index(struct rts_ifstate *ifs);

// Listeners: 1 when added or removed, 0 when full or not found.
int rts_stp_register(int unregister, rts_stp_listener_fn *cb, void *arg);
void rts_stp_report(int op, struct stp_forw_state *s);
void rts_stp_reporter(void *list, int op, struct stp_forw_state *s);

void rts_stp_ifstate_attach(struct stp_forw_state *s);
void rts_stp_ifstate_change(struct stp_forw_state *s);
void rts_stp_ifstate_selective_change(struct stp_forw_state *s, uint32_t typemask);
void rts_stp_ifstate_detach(struct stp_forw_state *s);

// The ifstate client number behind a descriptor of the calling process
// that is a routing socket reading the ifstate stream.
bool rts_stp_descriptor_client(uint32_t fd, uint32_t *client);
bool rts_stp_client_is_l2_learning(const struct rts_ifstate_client *c);

#endif
