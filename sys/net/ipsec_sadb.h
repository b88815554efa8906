#ifndef _NET_IPSEC_SADB_H_
#define _NET_IPSEC_SADB_H_

// The records of the kernel SA database: an SA entry (a head per name, a
// child per SPI), its key and IV records. AH, ESP and their algorithm
// tables read the children.
#include "sys/net/tree/patricia.h"
#include "sys/netinet/in.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/types.h"

struct iff_t;
struct rts_ifstate;

inline constexpr int IPSEC_SADB_NAME_MAX = 32;

// A key as the daemon sends it: sadbk_bits / 8 key bytes follow the head.
struct ipsec_sadb_key {
	uint16_t sadbk_alg;        // PF_KEY algorithm number
	uint16_t sadbk_bits;       // key length in bits
	uint8_t sadbk_key[0];       // a record on the stack puts its bytes behind
};
static_assert(sizeof(struct ipsec_sadb_key) == 4, "a key record's head is 4 bytes");
static inline size_t ipsec_sadb_key_size(const struct ipsec_sadb_key *k) { return 4 + k->sadbk_bits / 8; }

struct ipsec_sadb_iv {
	uint32_t sadbiv_len;
	uint8_t sadbiv_iv[0];
};
static_assert(sizeof(struct ipsec_sadb_iv) == 4, "an IV record's head is 4 bytes");

// The anti-replay block: six words.
struct ipsec_sadb_replay {
	uint32_t count;
	uint32_t wsize;            // window in bytes of bitmap
	uint32_t seq;
	uint32_t lastseq;
	uint8_t *bitmap;
	uint32_t overflow;
};

struct ipsec_sadb_entry {
	struct patnode sadbe_node;
	char sadbe_name[IPSEC_SADB_NAME_MAX];   // the node's key; not terminated at 32 bytes
	struct {
		struct ipsec_sadb_entry *le_next;
		struct ipsec_sadb_entry **le_prev;
	} sadbe_hash_link;
	struct iff_t *sadbe_iff;
	uint16_t sadbe_index;
	uint16_t sadbe_cookie;                  // 0xffff: none
	uint32_t sadbe_ifl_index;
	uint32_t sadbe_opaque;
	uint8_t sadbe_ttl;
	uint8_t sadbe_af;
	uint32_t sadbe_subunit;
	uint16_t sadbe_ifd_name_len;
	char sadbe_ifd_name[60];
	uint16_t sadbe_backup_ifd_name_len;
	char sadbe_backup_ifd_name[60];
	uint8_t sadbe_seq_snapshot_wanted;
	uint8_t sadbe_proto;                    // 50 ESP, 51 AH
	uint8_t sadbe_type;
	uint8_t sadbe_mode;
	uint8_t sadbe_dir;
	uint32_t sadbe_spi;                     // network byte order
	uint32_t sadbe_aux_spi;
	struct ipsec_sadb_key *sadbe_auth_key;
	struct ipsec_sadb_key *sadbe_enc_key;
	struct ipsec_sadb_iv *sadbe_iv;
	struct ipsec_sadb_replay sadbe_replay;
	struct sockaddr_in sadbe_src;
	struct sockaddr_in sadbe_dst;
	struct sockaddr_in6 sadbe_src6;
	struct sockaddr_in6 sadbe_dst6;
	uint32_t sadbe_seq_snapshot;
	struct {
		struct ipsec_sadb_entry *le_next;
		struct ipsec_sadb_entry **le_prev;
	} sadbe_siblings;
	struct {
		struct ipsec_sadb_entry *tqh_first;
		struct ipsec_sadb_entry **tqh_last;
	} sadbe_children;
	struct ipsec_sadb_entry *sadbe_parent;
	struct rts_ifstate *sadbe_ifstate;
	uint32_t sadbe_gen;                     // made-order number: a packet's tag names one entry
	uint8_t sadbe_channel;                  // the SA wants a channel on the engines
};

#endif
