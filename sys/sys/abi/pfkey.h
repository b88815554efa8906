/*
 * Defines the numbers and byte layouts of PF_KEY messages and of the key-chain requests that share
 * their header. A message is a sadb_msg followed by extensions; each extension starts with its
 * length and type, so a reader looks at it as a sadb_ext first and then as the structure its type
 * calls for. Several structures are just the fixed head of an extension, with addresses, key bytes
 * or arrays running on behind them. The keytype word of the header tells the two message classes
 * apart, and keychain_elem_rec_size gives the step from one key-chain element to the next.
 */
#ifndef _SYS_ABI_PFKEY_H_
#define _SYS_ABI_PFKEY_H_

// PF_KEY version 2 messages as this system writes them, for code of either
// world: the 24-byte header with its message-class word, the 144-byte SA
// extension with its name, and the other extensions. Fields are in the
// machine's byte order except SPIs and the addresses and ports inside
// socket addresses (network order); lengths in "units" count 8 bytes.
#include <cstdint>

inline constexpr uint8_t PF_KEY_V2 = 2;
// The SA extension of 144 bytes, for example, has length 18, and the 24-byte header counts 3.
inline constexpr uint32_t PFKEY_UNIT = 8;
inline constexpr uint32_t PFKEY_MSG_MAX = 2048;    // longest message a writer may send

// Message classes (sadb_msg.keytype).
inline constexpr uint32_t KEY_CLASS_PFKEY = 1;
inline constexpr uint32_t KEY_CLASS_KEYCHAIN = 2;

// Message types.
inline constexpr uint8_t SADB_RESERVED = 0;
inline constexpr uint8_t SADB_GETSPI = 1;
inline constexpr uint8_t SADB_UPDATE = 2;
inline constexpr uint8_t SADB_ADD = 3;
inline constexpr uint8_t SADB_DELETE = 4;
inline constexpr uint8_t SADB_GET = 5;
inline constexpr uint8_t SADB_ACQUIRE = 6;
inline constexpr uint8_t SADB_REGISTER = 7;
inline constexpr uint8_t SADB_EXPIRE = 8;
inline constexpr uint8_t SADB_FLUSH = 9;
inline constexpr uint8_t SADB_DUMP = 10;
inline constexpr uint8_t SADB_X_PROMISC = 11;
inline constexpr uint8_t SADB_X_PCHANGE = 12;
inline constexpr uint8_t SADB_X_SPDUPDATE = 13;
inline constexpr uint8_t SADB_X_SPDADD = 14;
inline constexpr uint8_t SADB_X_SPDDELETE = 15;
inline constexpr uint8_t SADB_X_SPDGET = 16;
inline constexpr uint8_t SADB_X_SPDACQUIRE = 17;
inline constexpr uint8_t SADB_X_SPDDUMP = 18;
inline constexpr uint8_t SADB_X_SPDFLUSH = 19;
inline constexpr uint8_t SADB_X_SPDSETIDX = 20;
inline constexpr uint8_t SADB_X_SPDEXPIRE = 21;
inline constexpr uint8_t SADB_X_SPDDELETE2 = 22;
// Equal to the highest type, not one past it: a table indexed by message type needs SADB_MAX + 1 =
// 23 entries. A new type must move it.
inline constexpr uint8_t SADB_MAX = 22;

// Extension types.
inline constexpr uint16_t SADB_EXT_RESERVED = 0;
inline constexpr uint16_t SADB_EXT_SA = 1;
inline constexpr uint16_t SADB_EXT_LIFETIME_CURRENT = 2;
inline constexpr uint16_t SADB_EXT_LIFETIME_HARD = 3;
inline constexpr uint16_t SADB_EXT_LIFETIME_SOFT = 4;
inline constexpr uint16_t SADB_EXT_ADDRESS_SRC = 5;
inline constexpr uint16_t SADB_EXT_ADDRESS_DST = 6;
inline constexpr uint16_t SADB_EXT_ADDRESS_PROXY = 7;
inline constexpr uint16_t SADB_EXT_KEY_AUTH = 8;
inline constexpr uint16_t SADB_EXT_KEY_ENCRYPT = 9;
inline constexpr uint16_t SADB_EXT_IDENTITY_SRC = 10;
inline constexpr uint16_t SADB_EXT_IDENTITY_DST = 11;
inline constexpr uint16_t SADB_EXT_SENSITIVITY = 12;
inline constexpr uint16_t SADB_EXT_PROPOSAL = 13;
inline constexpr uint16_t SADB_EXT_SUPPORTED_AUTH = 14;
inline constexpr uint16_t SADB_EXT_SUPPORTED_ENCRYPT = 15;
inline constexpr uint16_t SADB_EXT_SPIRANGE = 16;
inline constexpr uint16_t SADB_X_EXT_KMPRIVATE = 17;
inline constexpr uint16_t SADB_X_EXT_POLICY = 18;
inline constexpr uint16_t SADB_X_EXT_SA2 = 19;
// The highest extension type, so a table indexed by type needs 20 entries.
inline constexpr uint16_t SADB_EXT_MAX = 19;

// SA types.
inline constexpr uint8_t SADB_SATYPE_UNSPEC = 0;
inline constexpr uint8_t SADB_SATYPE_PROMISC_ON = 1;    // with SADB_X_PROMISC only
inline constexpr uint8_t SADB_SATYPE_AH = 2;
inline constexpr uint8_t SADB_SATYPE_ESP = 3;
inline constexpr uint8_t SADB_X_SATYPE_IPCOMP = 9;
inline constexpr uint8_t SADB_X_SATYPE_TCPSIGNATURE = 11;
// An upper bound, not a named type: the names end at 11, and 4 to 8 and 10 have none. A range
// check alone does not prove that a type is one of those above.
inline constexpr uint8_t SADB_SATYPE_MAX = 12;

// SA states.
inline constexpr uint8_t SADB_SASTATE_LARVAL = 0;
inline constexpr uint8_t SADB_SASTATE_MATURE = 1;
inline constexpr uint8_t SADB_SASTATE_DYING = 2;
inline constexpr uint8_t SADB_SASTATE_DEAD = 3;

// SA flags, authentication algorithms the engine names, key kinds.
inline constexpr uint32_t SADB_X_EXT_OLD = 0x1;
inline constexpr uint32_t SADB_X_EXT_DERIV = 0x20;
inline constexpr uint32_t SADB_X_EXT_RAWCPI = 0x80;
inline constexpr uint8_t SADB_X_AALG_NULL = 251;
inline constexpr uint8_t SADB_X_AALG_TCP_MD5 = 252;
// The null algorithms differ by field: 11 belongs in an encryption field, 251 in an authentication
// field.
inline constexpr uint8_t SADB_EALG_NULL = 11;
inline constexpr uint8_t SADB_KEY_KIND_KEYCHAIN = 2;

// Policy actions, directions and request levels.
inline constexpr uint16_t IPSEC_POLICY_DISCARD = 0;
inline constexpr uint16_t IPSEC_POLICY_NONE = 1;
inline constexpr uint16_t IPSEC_POLICY_IPSEC = 2;
inline constexpr uint16_t IPSEC_POLICY_ENTRUST = 3;
inline constexpr uint16_t IPSEC_POLICY_BYPASS = 4;
inline constexpr uint8_t IPSEC_DIR_ANY = 0;
inline constexpr uint8_t IPSEC_DIR_INBOUND = 1;
inline constexpr uint8_t IPSEC_DIR_OUTBOUND = 2;
inline constexpr uint8_t IPSEC_MODE_TRANSPORT = 1;
inline constexpr uint8_t IPSEC_MODE_TUNNEL = 2;
inline constexpr uint8_t IPSEC_LEVEL_DEFAULT = 0;
inline constexpr uint8_t IPSEC_LEVEL_USE = 1;
inline constexpr uint8_t IPSEC_LEVEL_REQUIRE = 2;
inline constexpr uint8_t IPSEC_LEVEL_UNIQUE = 3;
// 16383, which fits the 16-bit reqid of an IPsec request; the SA2 extension has 32 bits for its
// reqid.
inline constexpr uint32_t IPSEC_MANUAL_REQID_MAX = 0x3fff;

// The standard header ends after the pid at 16 bytes; the two words behind it make 24 here. Code
// that assumes 16 would look for the first extension 8 bytes too early.
struct sadb_msg {
	uint8_t sadb_msg_version;
	uint8_t sadb_msg_type;
	uint8_t sadb_msg_errno;
	uint8_t sadb_msg_satype;
	// Counts the header too: a header and one SA extension make 3 + 18 = 21 units.
	uint16_t sadb_msg_len;
	uint16_t sadb_msg_reserved;
	uint32_t sadb_msg_seq;
	uint32_t sadb_msg_pid;
	uint32_t keytype;
	uint32_t key_kind;
};
static_assert(sizeof(struct sadb_msg) == 24, "PF_KEY header");

// The common head of the extensions. A walk steps ahead by the length, so a length of 0 has to end
// it as an error, or it would stay on the same extension for good; a length past the end of the
// message is just as invalid.
struct sadb_ext {
	uint16_t sadb_ext_len;
	uint16_t sadb_ext_type;
};
static_assert(sizeof(struct sadb_ext) == 4, "extension header");

inline constexpr int SADB_SA_NAMELEN = 128;
struct sadb_sa {
	uint16_t sadb_sa_len;
	uint16_t sadb_sa_exttype;
	// In network order, unlike the flags below: SPI 256 is stored as the bytes 00 00 01 00, which
	// a little-endian machine reads as 65536 unless it converts them.
	uint32_t sadb_sa_spi;
	uint8_t sadb_sa_replay;
	uint8_t sadb_sa_state;
	uint8_t sadb_sa_auth;
	uint8_t sadb_sa_encrypt;
	uint32_t sadb_sa_flags;
	// The standard extension stops before this field, at 16 bytes or 2 units; the name raises it
	// to 18 units.
	char sadb_sa_name[SADB_SA_NAMELEN];
};
static_assert(sizeof(struct sadb_sa) == 144, "SA extension");

struct sadb_lifetime {
	uint16_t sadb_lifetime_len;
	uint16_t sadb_lifetime_exttype;
	uint32_t sadb_lifetime_allocations;
	uint64_t sadb_lifetime_bytes;
	uint64_t sadb_lifetime_addtime;
	uint64_t sadb_lifetime_usetime;
};
static_assert(sizeof(struct sadb_lifetime) == 32, "lifetime extension");

// The socket address follows, padded to a whole unit: 8 + 16 bytes for IPv4 make 3 units, and 8 +
// 28 = 36 for IPv6 are padded to 40, or 5 units.
struct sadb_address {
	uint16_t sadb_address_len;
	uint16_t sadb_address_exttype;
	uint8_t sadb_address_proto;
	uint8_t sadb_address_prefixlen;
	uint16_t sadb_address_reserved;
};
static_assert(sizeof(struct sadb_address) == 8, "address extension header");

struct sadb_key {
	uint16_t sadb_key_len;
	uint16_t sadb_key_exttype;
	// The key's true length, which the padded extension length cannot give: a 160-bit key takes 8
	// + 20 = 28 bytes and is sent as 32, or 4 units.
	uint16_t sadb_key_bits;
	uint16_t sadb_key_reserved;
};
static_assert(sizeof(struct sadb_key) == 8, "key extension header");

struct sadb_ident {
	uint16_t sadb_ident_len;
	uint16_t sadb_ident_exttype;
	uint16_t sadb_ident_type;
	uint16_t sadb_ident_reserved;
	uint64_t sadb_ident_id;
};
static_assert(sizeof(struct sadb_ident) == 16, "identity extension header");
inline constexpr uint16_t SADB_IDENTTYPE_ADDR = 4;

struct sadb_spirange {
	uint16_t sadb_spirange_len;
	uint16_t sadb_spirange_exttype;
	uint32_t sadb_spirange_min;
	uint32_t sadb_spirange_max;
	uint32_t sadb_spirange_reserved;
};
static_assert(sizeof(struct sadb_spirange) == 16, "SPI range extension");

// The IPsec requests of the policy follow this head, and the extension's length covers them.
struct sadb_x_policy {
	uint16_t sadb_x_policy_len;
	uint16_t sadb_x_policy_exttype;
	uint16_t sadb_x_policy_type;
	uint8_t sadb_x_policy_dir;
	uint8_t sadb_x_policy_reserved;
	uint32_t sadb_x_policy_id;
	uint32_t sadb_x_policy_reserved2;
};
static_assert(sizeof(struct sadb_x_policy) == 16, "policy extension header");

// One IPsec request of a policy extension; its length counts bytes and the
// source and destination socket addresses may follow.
struct sadb_x_ipsecrequest {
	// In bytes, unlike the extension around it. A request with two IPv4 socket addresses has 8 +
	// 16 + 16 = 40 here, and the policy that holds just this request has (16 + 40) / 8 = 7 units.
	uint16_t sadb_x_ipsecrequest_len;
	uint16_t sadb_x_ipsecrequest_proto;
	uint8_t sadb_x_ipsecrequest_mode;
	uint8_t sadb_x_ipsecrequest_level;
	uint16_t sadb_x_ipsecrequest_reqid;
};
static_assert(sizeof(struct sadb_x_ipsecrequest) == 8, "IPsec request header");

struct sadb_x_sa2 {
	uint16_t sadb_x_sa2_len;
	uint16_t sadb_x_sa2_exttype;
	uint8_t sadb_x_sa2_mode;
	uint8_t sadb_x_sa2_reserved1;
	uint16_t sadb_x_sa2_reserved2;
	uint32_t sadb_x_sa2_sequence;
	uint32_t sadb_x_sa2_reqid;
};
static_assert(sizeof(struct sadb_x_sa2) == 16, "SA2 extension");

// Followed by an array of sadb_comb, 9 units each, so two combinations give a length of 1 + 2 * 9
// = 19. The number of combinations is known from the length alone.
struct sadb_prop {
	uint16_t sadb_prop_len;
	uint16_t sadb_prop_exttype;
	uint8_t sadb_prop_replay;
	uint8_t sadb_prop_reserved[3];
};
static_assert(sizeof(struct sadb_prop) == 8, "proposal extension header");

struct sadb_comb {
	uint8_t sadb_comb_auth;
	uint8_t sadb_comb_encrypt;
	uint16_t sadb_comb_flags;
	uint16_t sadb_comb_auth_minbits;
	uint16_t sadb_comb_auth_maxbits;
	uint16_t sadb_comb_encrypt_minbits;
	uint16_t sadb_comb_encrypt_maxbits;
	// Fills bytes 12 to 15, so that the 64-bit limits start at offset 24 without hidden padding.
	uint32_t sadb_comb_reserved;
	uint32_t sadb_comb_soft_allocations;
	uint32_t sadb_comb_hard_allocations;
	uint64_t sadb_comb_soft_bytes;
	uint64_t sadb_comb_hard_bytes;
	uint64_t sadb_comb_soft_addtime;
	uint64_t sadb_comb_hard_addtime;
	uint64_t sadb_comb_soft_usetime;
	uint64_t sadb_comb_hard_usetime;
};
static_assert(sizeof(struct sadb_comb) == 72, "proposal combination");

// Followed by one sadb_alg of 8 bytes for each algorithm, so the length less 1 is their number.
// The extension type tells whether they are for authentication (14) or encryption (15).
struct sadb_supported {
	uint16_t sadb_supported_len;
	uint16_t sadb_supported_exttype;
	uint32_t sadb_supported_reserved;
};
static_assert(sizeof(struct sadb_supported) == 8, "supported list header");

struct sadb_alg {
	uint8_t sadb_alg_id;
	uint8_t sadb_alg_ivlen;
	uint16_t sadb_alg_minbits;
	uint16_t sadb_alg_maxbits;
	uint16_t sadb_alg_reserved;
};
static_assert(sizeof(struct sadb_alg) == 8, "supported algorithm");

// Key-chain requests (message class 2): the PF_KEY header, then the
// request; the header's length counts bytes while the kernel handles it.
inline constexpr uint32_t KEYCHAIN_OP_ADD = 1;
inline constexpr uint32_t KEYCHAIN_OP_DELETE = 2;
inline constexpr uint32_t KEYCHAIN_OP_UPDATE = 3;
inline constexpr uint32_t KEYCHAIN_OP_GET_ENTRIES = 4;
// The number 5 has no operation, so the codes do not form an unbroken range.
inline constexpr uint32_t KEYCHAIN_OP_DELETE_ALL = 6;
inline constexpr uint32_t KEYCHAIN_OP_ELEM_ADD = 7;
inline constexpr uint32_t KEYCHAIN_OP_ELEM_DELETE = 8;
inline constexpr uint32_t KEYCHAIN_OP_ELEM_GET = 9;
inline constexpr uint32_t KEYCHAIN_OP_ELEM_FLUSH = 10;
inline constexpr uint32_t KEYCHAIN_OP_GET_NEXT = 11;
inline constexpr int KEYCHAIN_NAME_FIELD = 42;

struct keychain_msghdr {
	struct sadb_msg kc_msg;
	uint32_t kc_op;
	uint8_t kc_errorid;              // the key id a failing request stopped at
	uint8_t kc_state;                // 16: deleted while still referenced
	uint16_t kc_count;               // elements or key ids that follow
	uint32_t kc_tolerance;           // seconds
	// Starts at offset 36 and ends at 77, which leaves the last two bytes of the 80 for key ids.
	char kc_name[KEYCHAIN_NAME_FIELD];
	uint8_t kc_keyid;                // get element; the first id of a delete
	// The header has room for two ids, at offsets 78 and 79. A delete of n ids ends at byte 78 +
	// n, so three ids run one byte past the structure.
	uint8_t kc_keyids_more;          // further ids of a delete run on from here
};
static_assert(sizeof(struct keychain_msghdr) == 80, "key-chain request header");

// One element in requests and replies: 32 + key bytes rounded up to 8
// (40 without key bytes).
struct keychain_elem_rec {
	uint32_t start;
	uint32_t zero;
	uint8_t keyid;
	uint8_t pad[3];
	uint32_t attr1;
	uint32_t attr2;
	uint32_t attr3;
	uint8_t keylen;
	uint8_t key[3];                  // keylen bytes run on from here
};
// Not the distance between elements: key[3] is just the start of the key, and a reader must step
// by keychain_elem_rec_size.
static_assert(sizeof(struct keychain_elem_rec) == 28, "key-chain element record");
static_assert(__builtin_offsetof(struct keychain_elem_rec, key) == 25, "key bytes at 25");

static inline uint32_t keychain_elem_rec_size(uint32_t keylen)
{
	// Rounds up to a multiple of 8: 8 key bytes give 47 & ~7 = 40, and 9 give 48. Without its own
	// case a length of 0 would give 39 & ~7 = 32, not the 40 that an element without a key takes.
	// The largest keylen a record can hold, 255, gives 288.
	return keylen == 0 ? 40 : (32 + keylen + 7) & ~7u;
}

#endif
