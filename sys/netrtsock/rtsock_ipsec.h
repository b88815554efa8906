#ifndef _NETRTSOCK_RTSOCK_IPSEC_H_
#define _NETRTSOCK_RTSOCK_IPSEC_H_

// The SA database's messages on the routing socket (types 41 and 50) and
// its ifstate type (23): requests checked against the message and handed
// to the database, the message of an SA, and the record that replicates
// each SA to the asynchronous readers.
//
// Locks: none of their own; requests under the routing socket's
// serialisation, the ifstate glue under the chain's rules (Giant).
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_sadb_wire.h"

struct ipsec_sadb_entry;
struct rts_ifstate;

inline constexpr uint8_t IFS_TYPE_SADB = 23;

// The frozen description of a deleted or replaced SA (92 bytes).
struct __attribute__((packed)) rts_sadb_del_ident {
	uint32_t spi;              // as stored
	uint32_t aux_spi;
	uint16_t index;
	uint8_t dir;
	uint8_t proto;
	uint8_t mode;
	uint8_t satype;
	uint16_t ifd_index;
	uint8_t ifd_byte;
	uint8_t pad17[3];
	uint32_t ifl_index;
	uint8_t src[16];
	uint8_t dst[16];
	char name[32];
	uint8_t pad88[4];
};
static_assert(sizeof(struct rts_sadb_del_ident) == 92, "a delete identity is 92 bytes");
static_assert(offsetof(struct rts_sadb_del_ident, ifl_index) == 20 && offsetof(struct rts_sadb_del_ident, name) == 56);

// The info method's record (60 bytes).
struct __attribute__((packed)) rts_sadb_info {
	uint16_t ifd_index;
	uint16_t pad2;
	uint32_t ifl_index;
	uint16_t cookie;
	uint16_t pad10;
	uint32_t spi;
	uint32_t aux_spi;
	uint16_t index;
	uint8_t dir;
	uint8_t proto;
	char name[32];
	uint8_t pad56[4];
};
static_assert(sizeof(struct rts_sadb_info) == 60, "an SA's info record is 60 bytes");

int rts_sadbmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_sadbsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
uint32_t rts_sadbmlen(const struct ipsec_sadb_entry *se);
// SA changes (op 1 add, 2 change, 3 delete) to the listeners in order, up
// to the first that answers non-zero; the routing socket's reporter sends
// each as a type-41 message to the sockets subscribed to topic 26.
typedef int rts_sadb_listener_fn(void *arg, struct ipsec_sadb_entry *se, void *report_arg, int op);
extern int rts_sadblisteners;
int rts_sadbregister(int remove, rts_sadb_listener_fn *cb, void *arg);
int rts_sadbreport(struct ipsec_sadb_entry *se, void *arg, int op);
int rts_sadbreporter(void *list, struct ipsec_sadb_entry *se, void *arg, int op);
// The message of an SA shows its keys' algorithms and lengths; only the
// copy for the backup routing engine (keys) carries their bytes.
uint32_t rts_sadbmput(uint8_t op, uint32_t seq, const struct ipsec_sadb_entry *se, uint8_t *buf, bool keys = false);
uint32_t rts_sadbdelmlen(const struct rts_sadb_del_ident *d);
uint32_t rts_sadbdelmput(const struct rts_sadb_del_ident *d, uint8_t *buf);
// A copy of a request for other sockets: its key and IV bytes zeroed.
void rts_sadb_scrub(struct mbuf *m);

// PKCS requests (type 42) to the relay, its replies (type 45) to the
// sockets subscribed to topic 17 through the PKCS reply listeners.
struct pkcs_es_reply;
int rts_pkcsreqmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
typedef int rts_pkcs_listener_fn(void *arg, int op, int crypto_op, const struct pkcs_es_reply *reply);
extern int rts_pkcsreplylisteners;
int rts_pkcsreplyregister(int remove, rts_pkcs_listener_fn *cb, void *arg);
void rts_pkcsreplyreport(int op, int crypto_op, const struct pkcs_es_reply *reply);
int rts_pkcsreplyreporter(void *list, int op, int crypto_op, const struct pkcs_es_reply *reply);

void rts_sadb_ifstate_attach(struct ipsec_sadb_entry *se);
struct rts_sadb_del_ident *rts_sadb_ifstate_change(struct ipsec_sadb_entry *se, uint32_t flags);
void rts_sadb_ifstate_detach(struct ipsec_sadb_entry *se);
struct rts_sadb_del_ident *rts_sadb_alloc_del_ident(const struct ipsec_sadb_entry *se);
// The SA a type-23 record stands for (null once it is gone), and the
// description its delete names (null until it is replaced or deleted).
struct ipsec_sadb_entry *rts_sadb_ifstate_entry(struct rts_ifstate *ifs);
const struct rts_sadb_del_ident *rts_sadb_ifstate_del_ident(struct rts_ifstate *ifs);
// The forwarding-engine cookie the SA had when its record was made (0xffff
// for none, or a record of another type).
uint16_t rts_sadb_ifstate_cookie(struct rts_ifstate *ifs);
// The engines' channels of an SA, per peer (by client number, one bit of
// the mask each): the cookie of the channel added on the peer (-1 none)
// and the peers that have one. Null for a record of another type.
inline constexpr int RTS_SADB_CHAN_PEERS = 64;
struct rts_sadb_channels {
	uint64_t mask;
	int16_t cookie[RTS_SADB_CHAN_PEERS];
};
struct rts_sadb_channels *rts_sadb_ifstate_channels(struct rts_ifstate *ifs);

#endif
