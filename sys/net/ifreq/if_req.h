#ifndef _NET_IF_REQ_H_
#define _NET_IF_REQ_H_

// Interface requests: the decoded routing-socket requests on devices,
// units, families, addresses, circuits and ATM paths, the request context
// they run in, and the request functions the message handlers call.
//
// Locks: none of its own. Requests run one at a time under the routing
// socket's request serialisation; the current context and everything it
// points to belong to the request being served.
#include "sys/net/if/if.h"
#include "sys/sys/types.h"

struct ucred;

MALLOC_DECLARE(M_IFLPOLSTAT);
MALLOC_DECLARE(M_IFFCLASSSTAT);
MALLOC_DECLARE(M_IFFRSTAT);
MALLOC_DECLARE(M_OPAQUE_TLV);

// Routing-socket operations.
inline constexpr int IFR_ADD = 1;
inline constexpr int IFR_CHANGE = 2;
inline constexpr int IFR_DELETE = 3;
inline constexpr int IFR_GET = 4;
inline constexpr int IFR_GETNEXT = 5;
inline constexpr int IFR_CLEAR = 6;
inline constexpr int IFR_DELETE_ALL = 7;

// Object-index entry: {object type, entry id, value}; all three 0 is empty.
struct if_obj_entry {
	uint32_t type;
	uint32_t id;
	uint32_t value;
};
inline constexpr uint32_t IF_OBJ_ENTRY_SIZE = 12;
inline constexpr uint32_t IF_INFO_OBJ_INDEX = 104;

// Object types of the request information.
inline constexpr uint32_t IF_OBJ_NH = 1;
inline constexpr uint32_t IF_OBJ_IFD = 5;
inline constexpr uint32_t IF_OBJ_IFL = 6;
inline constexpr uint32_t IF_OBJ_IFF = 7;
inline constexpr uint32_t IF_OBJ_IFA = 8;

// Sizes of the request-information arrays (entries).
inline constexpr uint32_t IFD_ADDI_N = 6;
inline constexpr uint32_t IFL_ADDI_N = 108;
inline constexpr uint32_t IFF_ADDI_N = 24;
inline constexpr uint32_t IFA_ADDI_N = 12;
inline constexpr uint32_t IFVC_ADDI_N = 1;
inline constexpr uint32_t IFVP_ADDI_N = 4;

// The next hops of an address as object-index entries {IF_OBJ_NH, slot,
// index} for its four slots (IFA_NH_*); absent ones stay zero.
void ifa_get_iff_nhs(const struct ifa_t *ifa, struct if_obj_entry *array, uint32_t n);
// Next hops an address's family makes beside the four (an IPv6 subnet's
// anycast receive next hop, slot 6): the family reports them through the
// hook, so that a mirroring engine numbers them alike.
inline constexpr int IFA_NH_ANYCAST = 6;
extern void (*ifa_family_nhs)(const struct ifa_t *ifa, struct if_obj_entry *array, uint32_t n);
// On a mirroring engine, inside an address request that carries the
// master's next hops: the master's index for the address's next hop of
// that slot, so that this engine numbers it alike; 0 otherwise.
uint32_t ifa_addi_nhindex(int slot);
// The same for the request of object type obj_type (IF_OBJ_IFF, IF_OBJ_IFA)
// being handled: 0 on a master, for a request of another type, or where
// the slot names no next hop.
uint32_t if_addi_nhindex(uint32_t obj_type, int slot);

// Information item of an encoded request: type in the low 24 bits.
struct if_info_item {
	uint32_t type;
	const void *data;
	uint32_t len;            // bytes; for type 104, entries
	// Bytes of the record the routing socket decoded the item into (data
	// points at it), 0 when the item is no such record.
	uint32_t rec_len;
	// The routing socket holds the item's record by reference: data points
	// at its pointer to the record. Any other item's data is its value.
	bool by_ref = false;
};
inline constexpr uint32_t IF_INFO_SKIP = 0x70000ff;
inline constexpr uint32_t IF_INFO_OPAQUE = 0x7000001;
inline constexpr uint32_t IF_INFO_NOTIFY = 112;
inline constexpr uint32_t IF_INFO_DFW_APPLY = 245;   // filter apply information
// The length a point change hands its handler with an item's data: a
// filter apply item is its decoded record, measured as such.
inline uint32_t if_pc_item_len(const struct if_info_item *it)
{
	return it->data == nullptr ? 0 : (it->type & 0xffffff) == IF_INFO_DFW_APPLY ? it->rec_len : it->len;
}
inline constexpr uint32_t IF_INFO_UPPP = 147;              // the PPP daemon's state records
inline constexpr uint32_t IF_INFO_PPP_CHAP = 143;          // a PPP unit's CHAP options
inline constexpr uint32_t IF_INFO_PPP_OPTIONS = 185;       // a PPP unit's configured options
inline constexpr uint32_t IF_INFO_IFL_STATS_EN = 338;
inline constexpr uint32_t IF_INFO_APS_FAST_SWITCH = 331;   // fast_switch_flags first
inline constexpr uint32_t IF_INFO_ST_CTL = 217;            // storm control of a unit
inline constexpr uint32_t IF_INFO_VRRP_STATE = 227;
inline constexpr uint32_t IF_INFO_IN6_ADDR_FLAGS = 243;
inline constexpr uint32_t IF_INFO_IRB_MCAE_STATUS = 308;
inline constexpr uint32_t IF_INFO_PROXY_ARP = 269;        // a unit's proxy-ARP mode
inline constexpr uint32_t IF_INFO_ARP_RESPONSE = 301;     // a unit's ARP-response option
inline constexpr uint32_t IF_INFO_L3MCAST_STATUS = 360;

// Information area of a plain message.
inline constexpr uint8_t IFINFO_EMPTY = 0;
inline constexpr uint8_t IFINFO_TLVS = 1;
inline constexpr uint8_t IFINFO_IDL = 3;
inline constexpr uint8_t IFINFO_NONE = 255;
struct ifinfo {
	uint8_t kind;
	uint16_t len;            // bytes used in buf
	uint16_t size;           // bytes of buf
	uint8_t *buf;
};

// Point change carried by a device, unit or family request.
struct if_pc_req {
	uint32_t fields;         // 0x1 flags, other bits name fields
	uint64_t changed_flags;
	uint64_t flags;
	uint32_t snmp_id;        // field 0x20
	void *filter;            // family field 0x2
	const uint8_t *tlv;      // TLV area
	uint32_t tlv_len;
	const struct if_info_item *items;
	uint32_t nitems;
	const uint8_t *lladdr;   // device field 0x8: the new link-level address record, null none
};

// The fixed device fields a daemon's media record carries, at its
// offsets (host order); the generic device change takes them from here.
struct __attribute__((packed)) ifd_media_blk {
	uint64_t speed;          // 0
	uint32_t mtu;            // 8
	uint8_t physsel;         // 12
	uint8_t clocksel;
	uint8_t linksel;
	uint8_t sel4;            // 15
	uint8_t type;            // 16
	uint8_t link;            // 17: encapsulation
	uint8_t hdrlen;          // 18
	uint8_t pad19;
	uint16_t linkflags;      // 20
	// A bundle's thresholds (0: none given).
	uint8_t min_links;       // 22
	uint8_t pad23;
	uint64_t min_bandwidth;  // 24: bits per second
	uint8_t pad32[6];
	uint16_t porttype;       // 38
	uint8_t pad40[4];
	uint32_t up_hold;        // 44
	uint32_t down_hold;      // 48
	uint8_t b52;
	uint8_t pad53;
	uint16_t w54;
	uint16_t w56;
	uint8_t pad58[2];
	uint8_t b60;
	uint8_t pad61[3];
	uint32_t w64;
	uint8_t b68;
	uint8_t pad69[3];
	uint8_t card_assoc;      // 72: a bundle's card-association byte
	uint8_t pad73[17];
	uint8_t b90;
	uint8_t pad91[3];
	uint8_t b94;
	uint8_t pad95[5];
	uint64_t w100;
	uint8_t b108;
	uint8_t pad109[12];
	uint8_t b121;
	uint8_t damp_half_life;  // 122
	uint8_t damp_enable;
	uint16_t damp_max_suppress;
	uint16_t damp_reuse;
	uint16_t damp_suppress;  // 128
};
static_assert(sizeof(struct ifd_media_blk) == 130);
static_assert(offsetof(struct ifd_media_blk, min_bandwidth) == 24 && offsetof(struct ifd_media_blk, card_assoc) == 72 &&
    offsetof(struct ifd_media_blk, b68) == 68 && offsetof(struct ifd_media_blk, w100) == 100);
static_assert(offsetof(struct ifd_media_blk, porttype) == 38 && offsetof(struct ifd_media_blk, up_hold) == 44 &&
    offsetof(struct ifd_media_blk, w64) == 64 && offsetof(struct ifd_media_blk, b94) == 94 &&
    offsetof(struct ifd_media_blk, b108) == 108 && offsetof(struct ifd_media_blk, damp_half_life) == 122);

// Media attributes of a device add.
struct ifd_attrs {
	struct ifmedia_t media;
	uint8_t pic_slot;
	uint8_t pfe_based;       // the attributes belong to a forwarding engine
	uint8_t pic_attr;        // a PIC attribute for the card's I2C id is present
	// The device's link-level address as the request gives it (sockaddr_dl
	// bytes, its first byte the length), null when none.
	const uint8_t *lladdr;
	const uint8_t *hwaddr;   // the hardware address, null when none
	uint32_t mtu;            // 0: none given
	const uint8_t *altaddr;  // alternate-address block (first byte its length), null when none
	const struct ifd_media_blk *blk;   // the whole media record, null when none
	// The rest of the location block: the second location byte, the port
	// and the channel.
	uint8_t loc2;
	uint16_t port, channel;
};

// Device request.
inline constexpr uint32_t IFDR_F_GEN = 0x08;
inline constexpr uint32_t IFDR_F_VEXA = 0x200;
inline constexpr uint32_t IFDR_F_POINTCHANGE = 0x2000;
struct ifd_req {
	uint16_t index;
	uint32_t namelen;
	char name[IFD_NAMELEN];
	uint32_t snmp_id;
	uint32_t gen;
	uint32_t flags;
	uint32_t change_flags;   // 0x20: the SNMP id changes
	const struct ifd_attrs *attrs;
	struct if_time change_time, repl_time;
	const struct if_info_item *items;
	uint32_t nitems;
	struct if_pc_req pc;
	uint32_t dev_flags;      // the device flags asked for
	uint32_t cookie;         // 0: none
	uint8_t spec_flags;      // device-specific flags asked for, when spec_given
	uint8_t spec_given;
	const void *ka_cfg;      // keepalive configuration, null when none
	uint16_t parent_index;   // the related device the message names, 0 none
};

// Unit request (the device part travels in an ifd_req).
inline constexpr uint32_t IFLR_F_GEN = 0x08;
inline constexpr uint32_t IFLR_F_POINTCHANGE = 0x10;
struct ifl_req {
	uint32_t unit;
	uint32_t index;          // 0: none
	uint32_t snmp_id;
	uint32_t gen;
	uint32_t lrid;
	uint32_t flags;          // low 4 bits: down reasons
	uint32_t ifl_flags;      // the master's ifl_flags
	uint16_t aux_id;
	struct if_time flap_time;
	uint16_t flap_count;
	uint32_t lock_count;
	const struct ifinfo *info;   // the unit's own object-index information
	const uint8_t *vtag;     // VLAN tags (struct ether_vtag), or null
	uint32_t label;          // the MPLS label of a label-switched unit
	// The unit's link-level address as the request gives it (sockaddr_dl
	// bytes, the first its length), null when none.
	const uint8_t *lladdr;
	// The unit's link parameters: link MTU (host order), link type,
	// encapsulation, two more bytes; null when none.
	const uint8_t *linkparams;
	uint32_t linkparams_len;
	uint32_t options;        // a second option word (the loopback unit's)
	uint64_t rate;           // bit/s, 0: the device's
};

// Family request.
inline constexpr uint32_t IFFR_F_POINTCHANGE = 0x01;
inline constexpr uint32_t IFFR_F_GEN = 0x08;
struct iff_req {
	uint8_t af;
	uint16_t rtbid;
	uint32_t flags;          // of the request (IFFR_F_*)
	uint64_t iff_flags;      // the family's flag set asked for
	uint32_t mtu;            // 0: derived from the device
	uint32_t gen;
	const struct if_info_item *items;
	uint32_t nitems;
	struct if_pc_req pc;
	const uint8_t *lladdr;   // the family's link-level record (first byte its length), or null
};

// Address request.
inline constexpr uint32_t IFAR_F_REPL = 0x0010;
struct ifa_req {
	uint32_t ifl_index;
	uint16_t dev_index;
	uint32_t namelen;
	char name[IFD_NAMELEN];
	uint32_t unit;
	uint8_t af;
	uint32_t flags;
	uint32_t gen;
	void *addr;              // the family's address fields
	const struct if_info_item *items;
	uint32_t nitems;
};

// Circuit and path requests.
struct ifvc_req {
	uint32_t ifl_index;
	uint16_t dev_index;
	uint32_t unit;
	int32_t selector;        // -1: none
	uint32_t kind;
	const struct if_info_item *items;
	uint32_t nitems;
};
struct ifvp_req {
	uint16_t dev_index;
	int32_t selector;
	const struct if_info_item *items;
	uint32_t nitems;
};

// What a daemon's path request hands the device (ifd_vpconfig's argument):
// the path's flag word and VPI, and its shaping (24 bytes) and OAM
// settings (4 bytes) when the message carries them, else null.
struct ifvp_msg_args {
	uint16_t vp_flags;
	uint16_t vpi;
	uint8_t query_mode;
	const void *shape;
	const void *oam;
};

// What a device type's add operation gets (ifd_add_entry.add's argument).
struct ifd_add_arg {
	const struct ifd_req *req;
	struct ifd_t *ifd;       // out: the new device
};

// What the device type's unit and family operations get as their request
// (ifd_iflconfig, ifd_iflpostconfig, ifd_iffconfig); result is the new
// object of an add.
struct ifl_config_arg {
	struct ifd_req *req;
	struct ifl_req *lreq;
	struct ifl_t *result;
};
struct iff_config_arg {
	struct iff_req *freq;
	struct ifl_t *ifl;
	void *arg;
	struct iff_t *result;
};
// The address operation of a family (iff_procs slot 6) gets this.
inline constexpr int IFF_PROC_IFA = IFFP_IFAREQUEST;
struct ifa_op_arg {
	struct ifa_req *req;
	struct ifa_t *result;
};

// Request context: who asks, and the request information hung on it for
// the time of one request. The routing socket makes one per request.
struct if_req_ctx {
	struct ucred *cred;      // credentials of the requesting socket
	uint32_t sender;         // the sender's routing-socket id
	uint8_t scope_mask;      // scopes the socket may write: 1 public, 2 private, 4 chassis-local
	struct if_obj_entry *addi;
	uint32_t addi_count;
	uint8_t addi_valid;
	uint8_t addi_type;       // IF_OBJ_* of the request the information belongs to
};

// The routing-socket layer's side of a request. Every slot may be empty;
// the defaults are described at each.
struct if_req_ops {
	// Rights: 0 refuses. Default: a writer needs network-control privilege
	// and the scope in the context's mask; reads pass.
	int (*op_ok)(struct if_req_ctx *, int scope, int op);
	int (*sync_op_ok)(struct if_req_ctx *, int scope, int op, void *obj, int type);
	int (*filter_sync)(struct if_req_ctx *, void *obj, int type);
	// Unconsumed deletes (kind 0 device, 1 unit, 2 family). find gives the
	// pending entry or null; action its error (0: go on; it may sleep and
	// looks the key up again after); update hands the new ifstate record
	// over (0 on success); reset clears its pointer.
	void *(*unconsumed_find)(int kind, const char *name, uint32_t unit, uint8_t af);
	int (*unconsumed_action)(void *entry, int kind, const char *name, uint32_t unit, uint8_t af,
	    int *retry);
	int (*unconsumed_update)(int kind, const char *name, uint32_t unit, uint8_t af, void *ifstate);
	int (*unconsumed_reset)(int kind, const char *name, uint32_t unit, uint8_t af);
	// Marks an ifstate record pending-delete (0, or an errno: not marked).
	int (*ifstate_pending_del)(void *ifstate);
	// ifstate change of a device carrying the request information.
	void (*ifd_ifstate_change)(struct ifd_t *, uint32_t mask);
	// Getnext over what the caller may see; null: plain order.
	struct ifd_t *(*getnext_ifd)(struct if_req_ctx *, const struct ifd_req *);
	struct ifl_t *(*getnext_ifl)(struct if_req_ctx *, const struct ifd_req *, const struct ifl_req *);
};

// Neighbouring subsystems a request calls (empty slots do nothing and
// succeed unless said otherwise).
struct if_req_svc {
	// route tables: find by (family, id); flags 0x2 deleting, 0x4 held
	void *(*rtb_find)(uint8_t af, uint16_t id);
	uint16_t (*rtb_flags)(void *rtb);
	int (*rtb_ref)(void *rtb, int delta);        // the new count
	void (*rtb_unref)(void *rtb);
	int (*lr_exists)(uint32_t lrid);             // logical router of kind 3
	void (*gencfg_mark_delete)(int kind, void *obj);
	void (*cos_ifd_clean)(struct ifd_t *);
	void (*cos_ifl_clean)(struct ifl_t *);
	// service driver; svc_drv_present: the platform promises one
	int svc_drv_present;
	int (*svc_drv_ifl)(struct ifl_t *, int op);  // op 0 add/change, 1 delete; null: none
	int (*tunnel_token_free)(struct ifl_t *);    // unit with a tunnel token
	int (*iff_copy_filter)(struct iff_t *, void **copy);
	void (*iff_free_filter)(void *copy);
	void (*iff_config_change)(struct iff_t *, int op, struct ifl_t *, uint64_t old_flags);
	void (*iff_rpfcheck)(struct iff_t *, int event);
	int (*iff_unnum_repl_only)(struct iff_t *);
	void (*rnh_comp_derived_set_pdk)(int enabled);   // re-derives composite next hops
	// point changes: unit link status, the unit's forwarding-engine
	// configuration, family filters
	int (*ifl_link_status_tlv)(struct ifl_t *, const uint8_t *data, uint32_t len);
	int (*pfe_iflconfig_tlv)(struct ifl_t *, uint32_t type, uint32_t value);
	// the interface download's store of a unit's items of one type (op 1
	// or 2 stores, 3 releases the unit's record) and what it stored: the
	// TLV (16-bit type, 16-bit length, value), null when none
	int (*pfe_ifl_tlv_items)(struct ifd_t *, struct ifl_t *, const struct if_info_item *items, uint32_t n,
	    uint32_t type, int op);
	const uint8_t *(*pfe_ifl_tlv_find)(const struct ifl_t *, uint32_t type);
	int (*iff_copy_filter_pc)(struct iff_t *, void *filter, int *changed);
	int enhanced_ip;
	int issu_state;
};

extern struct if_req_ops if_req_hooks;
extern struct if_req_svc if_req_svcs;
void if_req_ops_register(const struct if_req_ops *ops);

// What the routing socket tells every request, filled where the socket
// defines it (sys/netrtsock/rtsock_net_hooks.cc): the sender of the message
// being served, for requests made outside a request context.
struct if_req_rts_ops {
	uint32_t (*sender)(void);
};
extern const struct if_req_rts_ops if_req_rts_hooks;
void if_req_svc_register(const struct if_req_svc *svc);

// The context of the request being served (null outside one).
void if_req_enter(struct if_req_ctx *ctx);
void if_req_leave(void);
struct if_req_ctx *if_req_current(void);

// The master's generation for message type 5, 6, 7 or 8 from the hooked
// request information, as if_rts_ops.repl_gen answers it.
int if_req_addi_gen(uint8_t type, uint32_t *gen);
// The enhanced next-hop mode.
extern int vexa_nh_optimizations_enabled;

// Request functions: 0 or an errno; the object found or made in result.
int ifd_request(int op, struct ifd_req *req, struct ifd_t **result);
int ifl_request(int op, struct ifd_req *req, struct ifl_req *lreq, struct ifl_t **result);
int iff_request(int op, uint32_t ifl_index, uint16_t dev_index, uint32_t namelen, const char *name,
    uint32_t unit, void *arg, struct iff_req *freq, struct iff_t **result);
int ifa_request(int op, struct ifa_req *req, struct ifa_t **result);
int ifvc_request(int op, struct ifvc_req *req, uint32_t namelen, const char *name, void *arg,
    struct ifvc_t **result);
int ifvp_request(int op, struct ifvp_req *req, uint32_t namelen, const char *name, void *arg,
    struct ifvp_t **result);
int ifd_add_request(int op, uint32_t namelen, const char *name, struct ifd_add_entry **result);

// Point changes, their TLVs and senders. The generic handlers (if.h) take
// a struct if_pc_req as their request.
int ifd_ifd_pointchange_flag(struct ifd_t *, uint64_t flag, const struct if_pc_req *, uint32_t *mask);
int ifd_ifd_pointchange_field(struct ifd_t *, uint32_t field, const struct if_pc_req *, uint32_t *mask);
int ifd_ifd_pointchange_tlv(struct ifd_t *, uint32_t type, const uint8_t *val, uint32_t len, bool item,
    uint32_t *mask);
int ifd_ifl_pointchange_flag(struct ifl_t *, uint64_t flag, const struct if_pc_req *, uint32_t *mask);
int ifd_ifl_pointchange_field(struct ifl_t *, uint32_t field, const struct if_pc_req *, uint32_t *mask);
int ifd_ifl_pointchange_tlv(struct ifl_t *, uint32_t type, const uint8_t *val, uint32_t len, bool item,
    uint32_t *mask);
int ifd_iff_pointchange_flag(struct iff_t *, uint64_t flag, const struct if_pc_req *, uint32_t *mask);
int ifd_iff_pointchange_field(struct iff_t *, uint32_t field, const struct if_pc_req *, uint32_t *mask);
int ifd_iff_pointchange_tlv(struct iff_t *, uint32_t type, const uint8_t *val, uint32_t len, bool item,
    uint32_t *mask);
const uint8_t *iftlv_getnext(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t **cursor,
    uint32_t *remaining);
int if_change_validate_user(const char *name);
// The sender of the request being worked: the context's, else the routing
// socket's.
uint32_t if_req_sender(void);

// Object-index information.
// The entries as an object-index item of a family-information reply.
struct iff_info_builder;
int if_obj_index_item(struct iff_info_builder *b, const struct if_obj_entry *e, uint32_t n);
uint32_t if_info_obj_index(struct ifinfo *info, uint32_t count, const struct if_obj_entry *entries,
    uint32_t offset);
using if_obj_fill_t = void (*)(uint32_t type, uint32_t id, uint32_t value, struct if_obj_entry *,
    uint32_t size);
int if_process_obj_index(const struct ifinfo *info, if_obj_fill_t fill, struct if_obj_entry *array,
    uint32_t size);
void if_fill_obj_array(uint32_t type, uint32_t id, uint32_t value, struct if_obj_entry *array,
    uint32_t size);
void if_fill_obj_array_idl(struct if_obj_entry *array, uint32_t size, const struct if_info_item *item);
void if_fill_single_obj_entry(uint32_t type, uint32_t id, uint32_t value, struct if_obj_entry *entry,
    uint32_t size);
void if_fill_single_obj_idl(struct if_obj_entry *entry, uint32_t, const struct if_info_item *item);

// Opaque information of a family.
// An opaque item's type is its two 16-bit identifiers, first in the high half.
struct iff_opaque_item {
	uint32_t type;
	uint8_t *data;
	uint32_t len;
};
struct iff_opaque {
	struct iff_opaque_item *items;
	uint32_t count;
};
inline constexpr uint32_t IFF_OPAQUE_MAX_LEN = 0xffff;   // one item's data
struct if_opaque_in {
	uint32_t type;
	const void *data;
	uint32_t len;
};
int rts_opaque_info_add(struct iff_opaque **info, const struct if_opaque_in *items, uint32_t count);
int rts_opaque_info_change(struct iff_opaque **info, const struct if_opaque_in *items, uint32_t count);
int rts_opaque_info_delete(struct iff_opaque **info);
int iff_common_idltlv_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *req);

#endif
