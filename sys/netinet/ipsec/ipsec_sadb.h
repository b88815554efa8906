#ifndef _NETINET_IPSEC_IPSEC_SADB_H_
#define _NETINET_IPSEC_IPSEC_SADB_H_

// The kernel SA database: SAs a daemon installs through the routing socket
// (message 41), a head per name with a child per SPI. AH and ESP input
// find inbound children by SPI; sockets' bindings find a name's oldest
// outbound child. Every child is replicated as an ifstate record through
// the hooks the routing socket fills.
//
// Locks: none of its own; changed only by routing-socket requests in the
// writing thread, read by the packet paths under the stack's serialisation.
#include "sys/net/ipsec_sadb.h"
#include "sys/sys/malloc.h"

MALLOC_DECLARE(M_SECA);

inline constexpr uint8_t IPSEC_SADB_OP_ADD = 1;
inline constexpr uint8_t IPSEC_SADB_OP_DELETE = 3;
inline constexpr uint8_t IPSEC_SADB_OP_GET = 4;
inline constexpr uint8_t IPSEC_SADB_OP_GETNEXT = 5;

inline constexpr uint8_t IPSEC_SADB_TYPE_PRIVATE = 4;
inline constexpr uint8_t IPSEC_SADB_MODE_TRANSPORT = 1;
inline constexpr uint8_t IPSEC_SADB_MODE_TUNNEL = 2;
inline constexpr uint8_t IPSEC_SADB_DIR_IN = 1;
inline constexpr uint8_t IPSEC_SADB_DIR_OUT = 2;
// The most bytes an encryption key may have.
inline constexpr uint32_t IPSEC_SADB_ENC_KEY_MAX = 24;

// A request as the routing socket hands it over. Every pointer lies in a
// part the handler has checked against the message.
struct ipsec_sadb_req {
	uint16_t index;
	uint16_t ifd_name_len;          // without the terminator
	uint16_t bkp_name_len;
	uint32_t ifl_index;
	uint32_t opaque;
	uint32_t subunit;
	uint8_t af;
	uint8_t ttl;
	uint8_t seq_snapshot;
	uint16_t satype;
	uint16_t mode;
	uint16_t dir;
	uint16_t proto;
	uint32_t spi;                   // host order
	uint32_t aux_spi;
	uint32_t replay;                // window, bytes of bitmap
	const struct ipsec_sadb_key *auth_key;
	const struct ipsec_sadb_key *enc_key;
	const uint8_t *src, *dst;       // IPv4 socket addresses, their first byte their length
	const uint8_t *src6, *dst6;     // IPv6 socket addresses
	const char *ifd_name;
	const char *bkp_name;
	const void *info;               // interface-information TLVs
	uint16_t info_len;
	uint8_t info_kind;
	// The requester's permission for (scope, op): 0 public, 1 private.
	bool (*op_ok)(void *arg, int scope, int op);
	void *op_ok_arg;
};

// What the routing socket does for the database: the SA listeners'
// report and the ifstate record of a child (type 23). Empty until it
// fills them.
struct ipsec_sadb_ifstate_ops {
	int (*report)(struct ipsec_sadb_entry *se, int op);
	void (*attach)(struct ipsec_sadb_entry *se);
	void (*change)(struct ipsec_sadb_entry *se, uint32_t flags);
	void (*detach)(struct ipsec_sadb_entry *se);
};
extern struct ipsec_sadb_ifstate_ops ipsec_sadb_ifstate_hooks;
// Bytes the database holds (entries, keys, IVs and windows).
extern size_t ipsec_sadb_bytes;

int ipsec_sadb_request(uint8_t op, uint16_t index, uint16_t name_len, const char *name,
    const struct ipsec_sadb_req *req, struct ipsec_sadb_entry **out);
struct ipsec_sadb_entry *ipsec_sadb_inbound_lookup(uint32_t spi, uint8_t proto);
struct ipsec_sadb_entry *ipsec6_sadb_inbound_lookup(uint32_t spi, uint8_t proto);
struct ipsec_sadb_entry *ipsec_getnext_sadb(uint16_t index);
// The child of an index, or null.
struct ipsec_sadb_entry *ipsec_sadb_by_index(uint16_t index);
struct ipsec_sadb_entry *ipsec_sadb_alloc_entry(const char *name, uint16_t len);
void ipsec_sadb_delete_entry(struct ipsec_sadb_entry *se, int release);
void sadb_attach(struct ipsec_sadb_entry *se);
void sadb_change(struct ipsec_sadb_entry *se, uint32_t flags);
// Whether a replicated delete was queued (the index then waits for it).
bool sadb_detach(struct ipsec_sadb_entry *se);
void ipsec_sadb_dump_sa_entry(const struct ipsec_sadb_entry *se);
void ipsec_sadb_init(void *);
// The head of a name in the outbound tree, and its oldest child.
struct ipsec_sadb_entry *ipsec_sadb_outbound_head(const char *name);
struct ipsec_sadb_entry *ipsec_sadb_first_child(const struct ipsec_sadb_entry *head);
// Frees a deleted child's index once its replicated delete is consumed.
void ipsec_sadb_index_release(uint16_t index);

// The master's numbers in the SA request being applied on the backup
// routing engine, by slot of its object-index information: false when the
// request carries no value there.
inline constexpr uint32_t IPSEC_REP_ENCRYPT = 0, IPSEC_REP_DECRYPT = 1, IPSEC_REP_PASS = 2, IPSEC_REP_BUNDLE = 3,
			  IPSEC_REP_COOKIE = 4, IPSEC_REP_SLOTS = 5;
bool ipsec_sadb_rep_index(uint32_t slot, uint32_t *value);

#endif
