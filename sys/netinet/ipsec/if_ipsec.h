#ifndef _NETINET_IPSEC_IF_IPSEC_H_
#define _NETINET_IPSEC_IF_IPSEC_H_
// IPsec tunnels: the IPsec part of the encryption-services devices ("es-",
// made by the engines' driver), their units with the outer IPv4 header and
// the decapsulation route, the units' IPsec tunnel family with its SADB
// cookies, and the encrypt and decrypt next hops the family's tunnel-mode
// SAs become.
//
// Locks: none of their own; configuration runs in routing-socket requests
// under the interface model's serialisation, output in the sending thread.
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/netinet/in.h"
#include "sys/sys/types.h"

struct ipsec_sadb_entry;
struct mbuf;
struct rtb;
struct rtentry;

// The encapsulation descriptor of a unit request: a link-level socket
// address whose bytes after the name hold the outer IPv4 header, then the
// two routing-table ids.
struct __attribute__((packed)) ipsec_encap_desc {
	uint8_t len;             // total, at least 32
	uint8_t type;            // 18
	uint8_t one;             // 1
	uint8_t spare[5];
	uint8_t kind;            // 131
	uint8_t hoff;            // the header's offset behind byte 12
	uint8_t hlen;            // 20
	uint8_t slen;            // at most 4
};
static_assert(sizeof(struct ipsec_encap_desc) == 12);
inline constexpr uint8_t IPSEC_DESC_TYPE = 18, IPSEC_DESC_KIND = 131, IPSEC_DESC_HLEN = 20;
inline constexpr uint8_t IPSEC_DESC_MIN = 32, IPSEC_DESC_SLEN_MAX = 4;
// The most bytes of a request's descriptor a unit keeps.
inline constexpr uint32_t IPSEC_EXT_MAX = 52;

inline constexpr uint32_t IPSEC_MTU_DEFAULT = 3900;   // no SA: the tunnel's path MTU
inline constexpr uint32_t IPSEC_MTU_MIN = 100;
inline constexpr uint32_t IPSEC_FAM_OVERHEAD = 100;   // family MTU = unit MTU - 100
inline constexpr uint32_t IPSEC_FAM_MTU_MIN = 68;
inline constexpr uint16_t IPSEC_COOKIE_NONE = 0xffff;
inline constexpr uint16_t IPSEC_COOKIES = 2048;

// An encryption-services device's IPsec part (the engines' driver makes
// the device, this record first).
struct ipsec_ifd {
	struct ifd_t ifd;
	// The device whose units stand in for this one's (an SA's request
	// names it): same unit numbers, statistics and sequence carried over.
	uint16_t backup_name_len;
	char backup_name[60];
};

// An IPsec tunnel unit.
struct ipsec_ifl {
	struct ifl_t ifl;
	uint8_t lrid;
	uint32_t out_kind;       // 5
	uint8_t desc[32];        // normalised: length 32, type 18, byte 8 131, header length 20, header at 12
	struct rtb *rtb;         // the table of the outer addresses
	struct rtentry *decap_rt;
	// made before the unit is attached, so that its add names the index
	// (the backup takes it); the first decapsulation route takes it
	struct rnh_t *decap_nh_new;
	uint32_t cfg_mtu;
	uint32_t path_mtu;
	uint32_t unit_mtu;
	uint8_t down;            // the tunnel destination's down code
	uint8_t reentry;         // set while the engine sends for the unit
	uint32_t seq_snapshot;
	uint32_t word32, word36, word40;
	uint8_t ext[IPSEC_EXT_MAX];   // the request's descriptor (cut to the room)
	uint64_t out_bytes, out_pkts, in_bytes, in_pkts;
};

// A cookie of an SA bound to the family.
struct ipsec_sadb_cookie {
	struct sockaddr_in dst;
	uint32_t spi;            // network order
	struct ipsec_sadb_cookie *next;
	uint16_t cookie;
	uint16_t sa_index;
	uint8_t proto;
	uint8_t is_encrypt;
};

inline constexpr uint16_t IPSEC_SEL_ENCRYPT = 1, IPSEC_SEL_DECRYPT = 2, IPSEC_SEL_NONE = 4, IPSEC_SEL_PASS = 8;
inline constexpr uint8_t IPSEC_RW_MAX = 20, IPSEC_DECAP_KEY_MAX = 17;

// An IPsec next hop (output in_ipsec_output).
struct ipsec_nh {
	struct rnh_t common;
	uint8_t gw[16];
	uint16_t plen;
	uint16_t selector;
	uint8_t rewrite[IPSEC_RW_MAX];
	uint8_t rwlen;
	uint8_t decap_key[IPSEC_DECAP_KEY_MAX];
	uint8_t decap_keylen;    // bytes
	struct ipsec_sadb_entry *sa;
	struct ipsec_ifl *unit;
};

// The bundle next hop beside the encrypt next hop.
struct ipsec_bundle_nh {
	struct rnh_t common;
	struct ipsec_nh *encrypt;
	char sa_name[32];
};

// The family's state record: the installed SA's name and counters.
struct ipsec_fam_state {
	uint8_t b0;              // 64
	uint8_t pad0[7];
	uint8_t b8;              // 1
	uint8_t pad1[3];
	char sa_name[32];
	uint8_t pad2[4];
	uint32_t c48, c52, c56, c60;   // c60: the encrypt SA's transmit sequence; c52 a snapshot of c48
};
static_assert(sizeof(struct ipsec_fam_state) == 64);

// The IPsec tunnel family (the unit's inet family).
struct ipsec_iff {
	struct iff_t iff;
	struct if_tunnel_data tun;
	struct rtentry *decrypt_rt[2];    // current, previous
	struct ipsec_nh *encrypt_nh;      // also a pass-through SA's
	struct ipsec_nh *decrypt_nh[2];   // current, previous
	struct ipsec_bundle_nh *bundle_nh;
	struct ipsec_sadb_cookie *cookies;   // by ascending cookie
	struct ipsec_fam_state *state;
};
inline constexpr uint64_t IPSEC_IFF_F_SA = 0x400;   // an SA is installed

extern const struct iff_procs_t ipsec_iffprocs;

static inline struct ipsec_ifl *ipsec_unit(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_IPSEC ? reinterpret_cast<struct ipsec_ifl *>(ifl) : nullptr;
}
static inline struct ipsec_iff *ipsec_fam(struct iff_t *iff)
{
	return iff != nullptr && iff->iff_procs == &ipsec_iffprocs ? reinterpret_cast<struct ipsec_iff *>(iff) : nullptr;
}
static inline const uint8_t *ipsec_hdr(const struct ipsec_ifl *u) { return u->desc + 12; }

// Devices and units (if_ipsec_ifl.cc).
int ipsec_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int ipsec_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
int ipsec_decaps_add(struct ipsec_ifl *u, const uint8_t *hdr);
struct iff_info_builder;
int ipsec_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);

// The family (if_ipsec.cc).
int in_ipsec_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in_ipsec_set_family_mtu(struct ipsec_ifl *u, struct iff_t *iff, uint32_t m);
uint32_t ipsec_set_mtu(struct ipsec_ifl *u, struct iff_t *skip, uint32_t c, bool notify);
int in_ipsec_output(struct rnh_t *nh, void *m, int flags);
int ipsec_getrewrite_of(const struct ipsec_nh *nh, int kind, const uint8_t **out);
int ipsec_if_set_sadb_cookie(struct iff_t *iff, const struct ipsec_sadb_entry *sa, uint8_t is_encrypt);
int ipsec_if_delete_sadb_cookie(struct iff_t *iff, const struct ipsec_sadb_entry *sa, uint8_t is_encrypt);
uint16_t ipsec_if_get_sadb_cookie_id(struct iff_t *iff, const struct ipsec_sadb_entry *sa, uint8_t is_encrypt);
int ipsec_if_get_sadb_cookie_mate(struct iff_t *iff, uint8_t is_encrypt, uint16_t *out);
struct ipsec_sadb_entry *ipsec_get_sadb_entry_from_iff(struct iff_t *iff, uint16_t cookie, uint8_t is_encrypt);
void ipsec_get_sa_index_from_iff(struct iff_t *iff, uint16_t *encrypt, uint16_t *decrypt);
struct if_tunnel_data *ipsec_get_tunnel_from_iff(struct iff_t *iff);
uint32_t ipsec_get_seq_no_snapshot(struct ipsec_ifl *u, uint32_t ifl_index);
// The engines' SA counts of a unit: the decrypt SA's failures and packets
// received, the encrypt SA's transmit sequence number.
struct ipsec_sa_counts {
	uint32_t fail_cnt, rcv_num, xmt_num;
};
inline constexpr int IPSEC_SA_INFO_STORE = 4, IPSEC_SA_INFO_STORE_RELAYED = 5, IPSEC_SA_INFO_CLEAR = 6;
// Kinds 4 and 5 store the counts on each IPv4 family of the unit whose
// encrypt or decrypt cookie they are for; kind 6 takes a snapshot of the
// failure count.
void ipsec_update_iff_sa_info(struct ifl_t *ifl, const struct ipsec_sa_counts *st, uint16_t encrypt,
    uint16_t decrypt, int kind);
// The unit of the device's backup device with the same unit number, or
// null.
struct ipsec_ifl *ipsec_backup_unit(struct ipsec_ifl *u);
// A device named by an SA's request takes the request's backup name.
void ipsec_set_backup_name(const char *ifd_name, uint16_t ifd_len, const char *bkp, uint16_t bkp_len);

// Encrypt and decrypt next hops (if_ipsec_nh.cc).
int ipsec_handle_sa_db_op(struct ipsec_sadb_entry *sa, int op);
int ipsec_encrypt_nh_op(struct ipsec_sadb_entry *sa, struct ipsec_iff *f, uint16_t cookie, int op);
int ipsec_decrypt_nh_op(struct ipsec_sadb_entry *sa, struct ipsec_iff *f, uint16_t cookie, int op);
// Op 1 (an encrypt SA installed) makes the family's address and label next
// hops unicast, op 3 (none) discard; each change is announced.
void ipsec_update_ifa_nh(struct ipsec_iff *f, int op);
// A new address or label next hop's type: discard while the family has no
// encrypt next hop.
void ipsec_nh_initial_type(struct rnh_t *nh);
void ipsec_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state);
// The object-index information the SA's messages to the backup routing
// engine carry: items {3, slot, value} of its next hops' indexes (slots of
// ipsec_sadb.h) and its cookie; its length (0: none, for an SA outside a
// tunnel family). Null buf: the length only.
inline constexpr uint32_t IPSEC_REP_OBJ = 3;
uint32_t ipsec_sadb_rep_info(const struct ipsec_sadb_entry *sa, uint8_t *buf, uint32_t room);
// The transform code of an SA for the direction (0: none usable).
uint8_t ipsec_transform_code(const struct ipsec_sadb_entry *sa, bool encrypt);
// The encrypt rewrite of an SA (16 or 20 bytes); its length.
uint8_t ipsec_encrypt_rewrite(const struct ipsec_sadb_entry *sa, uint16_t cookie, uint8_t out[IPSEC_RW_MAX]);
// The decapsulation route key of an inbound SA; its length in bits.
uint16_t ipsec_decrypt_key(const struct ipsec_sadb_entry *sa, uint8_t key[IPSEC_DECAP_KEY_MAX]);

// An inbound tunnel-mode SA's inner packet, taken apart: true when a
// decrypt next hop of a tunnel unit's family has the SA (the packet then
// arrives on that unit), else false (nothing done).
bool ipsec_tunnel_take(struct mbuf *m, const struct ipsec_sadb_entry *sa);

// The engines' cookies of tunnel-mode SAs on IPsec tunnel families: on add
// (1) a cookie recorded in the family, on delete (3) given back.
int ipsec_es_sadb_config(struct ipsec_sadb_entry *sa, int op);
// What the engines' driver does for a tunnel: record the unit its outer
// packets leave through and want the encrypt SA's channel (op 1, 2) or
// give both up (3); drop the channel of the SA of a cookie. Empty until
// the driver fills them.
struct ipsec_es_ops {
	void (*set_encap_ifl)(struct if_tunnel_data *tun, int op, struct ifl_t *target);
	void (*remove_channel)(struct ifl_t *ifl, uint16_t cookie, uint8_t is_encrypt);
	// Counters (input bytes, output bytes, input packets, output packets)
	// into the residual of a unit's engine statistics: false when it keeps
	// none.
	bool (*add_residual)(struct ifl_t *ifl, const uint64_t counters[4]);
	// The engine cookie of a tunnel-mode SA: taken (1) or given back (3)
	// by the SA database; given back when its family lets the SA go.
	int (*sadb_config)(struct ipsec_sadb_entry *sa, int op);
	int (*remove_cookie)(struct ipsec_sadb_entry *sa);
};
// An encryption-services device's record, null for another device.
struct ipsec_ifd *ipsec_ifd_of(struct ifd_t *ifd);
extern struct ipsec_es_ops ipsec_es_hooks;
// The MPLS family of IPsec tunnel units and the label next hops over the
// inet family's next hops, filled by the label layer at start-up; null:
// the family and label requests are refused (EOPNOTSUPP).
struct ipsec_tag_hooks_t {
	int (*iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
	int (*nhresolve)(struct iff_t *iff, void *args, uint32_t v);
	int (*nhrequest)(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out);
	void (*nhfree)(struct rnh_t *nh);
	// the label next hops over the next hop of this index take its new type
	void (*update_rnh)(uint32_t index, uint8_t type);
	// those made over a family that goes
	void (*nhdelete)(struct iff_t *iff);
};
extern struct ipsec_tag_hooks_t ipsec_tag_hooks;

#endif
