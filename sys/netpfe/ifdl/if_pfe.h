#ifndef _NETPFE_IF_PFE_H_
#define _NETPFE_IF_PFE_H_

// Interface download to the forwarding engines: the IF Management
// messages (major type 3) built for devices, logical units, families and
// addresses, the update slots that choose and order them per peer, and the
// handler of the IF Management messages the peers send back.
//
// Locks: none of its own; everything runs under Giant (the peer proxy
// threads and the routing-socket writers hold it), like the peer manager.
#include "sys/netpfe/ifdl/if_pfe_ifd_wire.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct ifa_t;

inline constexpr uint16_t IPC_MSG_TYPE_IFM = 3;
inline constexpr uint32_t IF_PFE_MSG_NSUBTYPES = 266;   // subtypes 0..265

// Subtypes this code builds or handles.
inline constexpr uint16_t IF_MSG_IFD_ADD = 3;
inline constexpr uint16_t IF_MSG_IFD_MUP = 8;
inline constexpr uint16_t IF_MSG_IFD_MDOWN = 9;
inline constexpr uint16_t IF_MSG_IFD_BCONFIG = 14;
inline constexpr uint16_t IF_MSG_IFL_ADD = 23;
inline constexpr uint16_t IF_MSG_IFL_REMOVE = 24;
inline constexpr uint16_t IF_MSG_IFL_ADDR_ADD = 29;
inline constexpr uint16_t IF_MSG_IFL_ADDR_DELETE = 30;
inline constexpr uint16_t IF_MSG_IFL_MADDR_ADD = 31;
inline constexpr uint16_t IF_MSG_IFL_CONFIG_FLAGS = 33;
inline constexpr uint16_t IF_MSG_IFL_CONFIG_ENCAP = 34;
inline constexpr uint16_t IF_MSG_IFL_FAMILY_ADD = 35;
inline constexpr uint16_t IF_MSG_IFL_FAMILY_DELETE = 36;
inline constexpr uint16_t IF_MSG_IFL_FAMILY_CHANGE = 37;
inline constexpr uint16_t IF_MSG_VKB_RESTART = 39;
inline constexpr uint16_t IF_MSG_IFD_BULK_NEGO_MEDIA = 183;
inline constexpr uint16_t IF_MSG_PPPOE_CHANNEL_READY_ACK = 97;
inline constexpr uint16_t IF_MSG_IFD_DATA_IFLS_UP = 131;
inline constexpr uint16_t IF_MSG_IFD_DATA_IFLS_DOWN = 132;
inline constexpr uint16_t IF_MSG_IFD_HEALTH_STATUS = 154;
inline constexpr uint16_t IF_MSG_IFD_HA_STATUS = 211;
inline constexpr uint16_t IF_MSG_IFL_HW_TOKEN = 115;
inline constexpr uint16_t IF_MSG_IFL_ALIAS_ADD = 129;
inline constexpr uint16_t IF_MSG_IFL_DEMUX_ADD = 175;
inline constexpr uint16_t IF_MSG_IFL_DEMUX_DELETE = 176;
inline constexpr uint16_t IF_MSG_IFLSET_INDEX_CHANGE = 227;
inline constexpr uint16_t IF_MSG_IFL_SNMP = 201;
inline constexpr uint16_t IF_MSG_IFL_ACCT_OVERHEAD = 247, IF_MSG_FC_STATS_ACCT = 258;
inline constexpr uint16_t IF_MSG_IFL_STORM_CONTROL = 219;
inline constexpr uint16_t IF_MSG_IFD_HW_ACONFIG = 226;
inline constexpr uint16_t IF_MSG_IFD_SNMP = 241;
inline constexpr uint16_t IF_MSG_REDIRECT_CONTROL = 58;
inline constexpr uint16_t IF_MSG_IFL_PPP_KA_FAILURE = 242;
inline constexpr uint16_t IF_MSG_IFL_ESI_INFO = 264;
inline constexpr uint16_t IF_MSG_IFL_VADDR = 204;
inline constexpr uint16_t IF_MSG_IFF_ESI_INFO = 260;
inline constexpr uint16_t IF_MSG_IFF_ESI_LOCAL_BIAS = 265;

// Body sizes (after the 8-byte inner header).
inline constexpr uint32_t IF_MSG_IFD_ADD_LEN = 136;
inline constexpr uint32_t IF_MSG_IFD_BCONFIG_LEN = 28;
inline constexpr uint32_t IF_MSG_IFL_ADD_LEN = 152;
inline constexpr uint32_t IF_MSG_IFF_LEN = 216;
inline constexpr uint32_t IF_MSG_IFL_HW_TOKEN_LEN = 36;
inline constexpr uint32_t IF_MSG_IFA_LEN = 56;
inline constexpr uint32_t IF_MSG_ESI_LEN = 20;
inline constexpr uint32_t IF_MSG_ESI_BIAS_LEN = 264;
inline constexpr uint32_t IF_ESI_LEN = 10;           // an Ethernet-segment identifier

// Key kinds of a subtype row: what the body begins with.
inline constexpr uint32_t IF_MSG_KEY_NONE = 0;
inline constexpr uint32_t IF_MSG_KEY_IFD = 1;
inline constexpr uint32_t IF_MSG_KEY_IFL = 2;

struct if_pfe_msg_desc {
	uint32_t subtype;       // 1..265; anything else ends a row array
	uint32_t key_kind;
	const char *name;
};

// Subtype table (Giant): the first registration of a subtype wins.
extern const struct if_pfe_msg_desc *if_pfe_msg_block[IF_PFE_MSG_NSUBTYPES];
void if_pfe_msg_register(const struct if_pfe_msg_desc *rows);

// A message (its inner header in host order, then its body) forwarded
// unchanged to the master routing engine over the replication socket; the
// header is turned to network order in place. 0, EINVAL without a
// replication socket, ENOBUFS, or the send's error; failures are counted
// on the peer when one is given.
int if_pfe_message_forward_to_master(struct pfe_peer_t *peer, uint8_t *message);
int if_pfe_message_forward_to_scc(struct pfe_peer_t *peer, uint8_t *message);
// Inside an upgrade: the resolve request and the bulk link and alarm
// reports go re-encoded in TLV form (the master may read another layout),
// the rest unchanged; what cannot be decoded or copied is dropped, logged.
void if_pfe_message_issu_forward_to_master(struct pfe_peer_t *peer, uint8_t *message);
// The same for a caller holding the body (the header is the 8 bytes before).
int if_pfe_message_forward_ipc_data_to_scc(struct pfe_peer_t *peer, uint8_t *body);
void if_pfe_msg_init(void);
const struct if_pfe_msg_desc *if_pfe_msg_lookup(uint32_t subtype);

// A link-level address as the builders take it: length, family, bytes.
struct if_pfe_lladdr {
	uint8_t len;
	uint8_t family;
	uint8_t bytes[IF_PFE_ADDR_MAX];
};

// Addressing a peer.
uint32_t get_peer_index_by_pic_type(struct ifd_t *ifd);
// A unit-walk step: the unit's bandwidth follows its device's speed.
void if_pfe_change_ifl_bandwidth(void *arg, struct ifl_t *ifl);
uint32_t if_pfe_slot_key(uint16_t fpc, uint16_t pic, const struct pfe_peer_t *peer);
uint16_t if_pfe_ifd_pic_slot(const struct ifd_t *ifd);
int if_pfe_msg_ifd_present(struct ifd_t *ifd);
// The current (hardware) link-level address of a device; false when none.
bool if_pfe_ifd_lladdr(struct ifd_t *ifd, struct if_pfe_lladdr *out);
// The hardware link-level address, or the current one when none is kept.
bool if_pfe_ifd_hw_lladdr(struct ifd_t *ifd, struct if_pfe_lladdr *out);

// Platform: whether adds of devices absent from the forwarding side go out
// anyway, and whether a device without a presence report counts as present
// (a hosted board has no forwarding hardware to report presence).
extern int if_pfe_send_absent_adds;
extern int if_pfe_assume_present;

// Add-suppression maps (a bit per peer index on an ifstate record).
bool if_pfe_suppressed(void *const *map, const struct pfe_peer_t *peer);
void if_pfe_suppress(void **map, const struct pfe_peer_t *peer);
// The peer's bit in a device's (unit's) ifstate record: false without a
// record, map or peer.
struct rts_ifstate;
bool if_pfe_msg_ifd_is_suppressed(const struct rts_ifstate *ifs, const struct pfe_peer_t *peer);
bool if_pfe_msg_ifl_is_suppressed(const struct rts_ifstate *ifs, const struct pfe_peer_t *peer);

// Device builders: 0 (sent or nothing to send), 12, 22 or peer_send's error.
int if_msg_ifd_add(struct ifd_t *ifd, struct pfe_peer_t *peer, uint32_t options, void **suppress_map);
int if_msg_ifd_remove_peer_slot(struct pfe_peer_t *peer, uint32_t ifd_index, uint32_t slot);
int if_msg_ifd_mup_resync(struct ifd_t *ifd, int unused, struct pfe_peer_t *peer);
int if_msg_ifd_mdown_resync(struct ifd_t *ifd, int unused, struct pfe_peer_t *peer);
int if_msg_ifd_config(struct ifd_t *ifd, uint32_t flags, const struct if_pfe_lladdr *addr, struct pfe_peer_t *peer);
int if_msg_ifd_fconfig(struct ifd_t *ifd, uint32_t flags, struct pfe_peer_t *peer);
int if_msg_ifd_mconfig(struct ifd_t *ifd, struct pfe_peer_t *peer);
int if_msg_ifd_aconfig(struct ifd_t *ifd, const struct if_pfe_lladdr *addr, struct pfe_peer_t *peer);
int if_msg_ifd_hw_aconfig(struct ifd_t *ifd, const struct if_pfe_lladdr *addr, struct pfe_peer_t *peer);
int if_msg_ifd_snmp_update(struct ifd_t *ifd, struct pfe_peer_t *peer);
// The IPv4 send-redirects setting (the first system-configuration item).
int if_msg_redirect_control(struct pfe_peer_t *peer);
int if_msg_ifd_bconfig(struct ifd_t *ifd, uint32_t rcv_flags, uint32_t rcv_rate, uint32_t rcv_thresh,
    uint32_t tx_flags, uint32_t tx_rate, uint32_t tx_thresh, struct pfe_peer_t *peer);
// Whether a message about the PIC (fpc, pic_slot) may go to `peer`, by the
// peer class its attribute names (1) or not (0); for modules.
int if_pfe_check_ok_to_send_msg(struct ifd_t *ifd, uint16_t fpc, uint16_t pic_slot, struct pfe_peer_t *peer);
// The attribute-store id of a PIC.
constexpr uint32_t IF_PFE_PIC_ATTRIB_ID(uint16_t fpc, uint16_t pic) { return (uint32_t)fpc << 2 | pic; }

// Pass-through requests of a media driver (kind 8 of the device, 24 of
// its media): the device keeps the value and tells every peer through its
// update (change bit 0x10). 0, ENOMEM, ENOSPC when the device keeps as
// many attributes as it can, EINVAL without a forwarding-engine record.
int if_msg_set_pass_thru(struct ifd_t *ifd, uint32_t value, uint8_t byte, uint16_t word);
int if_msg_media_set_pass_thru(struct ifd_t *ifd, uint32_t value, uint8_t byte, uint16_t word);

// Unit builders.
int if_msg_ifl_add(struct ifl_t *ifl, struct pfe_peer_t *peer, void **suppress_map);
int if_msg_ifl_remove(uint32_t ifl_index, uint16_t fpc, uint16_t pic, struct pfe_peer_t *peer);
int if_msg_ifl_config_flags(struct ifl_t *ifl, uint32_t flags, uint32_t ext_flags, struct pfe_peer_t *peer);
int if_msg_ifl_config_encap(struct ifl_t *ifl, uint32_t mtu, uint16_t flags, uint8_t type, uint8_t encaps,
    struct pfe_peer_t *peer);
int if_msg_ifl_snmp_update(struct ifl_t *ifl, struct pfe_peer_t *peer);
// How the engines account a unit's or device's statistics, sent while the
// system-state block asks for it: a unit's ingress and egress account
// overhead (247), a unit's or device's forwarding-class accounting
// settings (258). 0, ENOMEM, or ENODEV for an object not at the engines.
int if_msg_ifl_add_stats_acct_overhead(struct ifl_t *ifl, struct pfe_peer_t *peer);
int if_msg_ifl_add_fc_stats_accounting(struct ifl_t *ifl, struct pfe_peer_t *peer);
int if_msg_ifd_add_fc_stats_accounting(struct ifd_t *ifd, struct pfe_peer_t *peer);
// Subtype 129 (alias add) or 130 (alias delete).
int if_msg_ifl_alias_update(uint32_t ifl_index, uint32_t alias_index, uint16_t fpc, uint16_t pic, uint16_t subtype,
    struct pfe_peer_t *peer);

// Subtype 115 (the hardware token, or storm control), 227, and 175/176
// for IPv4 then IPv6 (op 1 add, 2 change with the unit's change bits).
int if_msg_ifl_hw_token(struct ifl_t *ifl, struct pfe_peer_t *peer);
// The unit's stored Ethernet-segment and designated-forwarder TLV (390) as
// subtype 264: 0, ENOENT without one, EINVAL without unit or peer.
int if_msg_ifl_send_esi_info_to_peer(struct ifl_t *ifl, struct pfe_peer_t *peer);
int if_msg_iff_send_esi_info_to_peer(struct iff_t *iff, struct pfe_peer_t *peer);
int if_msg_iff_send_esi_local_bias_to_peer(struct iff_t *iff, struct pfe_peer_t *peer);
int iff_pfe_esi_update(struct iff_t *iff, struct pfe_peer_t *peer);
// Products whose units take part in Ethernet segments.
bool if_pfe_esi_product(uint32_t product);
int if_msg_ifl_st_ctl(struct ifl_t *ifl, struct pfe_peer_t *peer);
int if_msg_ifl_iflset_index_change(struct ifl_t *ifl, struct pfe_peer_t *peer);
int if_msg_ifl_demux_enable(struct ifl_t *ifl, struct pfe_peer_t *peer, int op, uint32_t changes);

// Family and address builders.
uint16_t if_pfe_family_code(uint8_t af);
int if_msg_ifl_family_add(struct iff_t *iff, struct pfe_peer_t *peer, void **suppress_map);
int if_msg_ifl_family_change(struct iff_t *iff, struct pfe_peer_t *peer);
int if_msg_ifl_family_delete(uint32_t ifl_index, uint16_t fpc, uint16_t pic, struct pfe_peer_t *peer, uint8_t af,
    uint16_t halfword);
int if_msg_ifl_addr_add(struct ifl_t *ifl, uint8_t af, const uint8_t *local, uint16_t local_plen, const uint8_t *dst,
    uint16_t dst_plen, uint16_t flags, struct pfe_peer_t *peer, void **suppress_map);
int if_msg_ifl_addr_delete(uint32_t ifl_index, uint16_t fpc, uint16_t pic, uint8_t af, const uint8_t *local,
    uint16_t local_plen, const uint8_t *dst, uint16_t dst_plen, uint16_t flags, struct pfe_peer_t *peer);
// A unit's link-level address of len bytes (at most 64) in family.
int if_msg_ifl_maddr_add(struct ifl_t *ifl, uint8_t family, uint32_t len, uint16_t word, const uint8_t *bytes,
    struct pfe_peer_t *peer);

// Update slots of the forwarding-engine vector (1 handled, 0 failed).
int ifd_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ifd_pfe_update_ifstate(struct pfe_peer_t *peer, int op, struct rts_ifstate *ifs);
// Ethernet OAM runs on the device (its flags message keeps flag 0x8).
bool ethoam_enabled(const struct ifd_t *ifd);
int ifl_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// A unit's encapsulation, flags and SNMP data as `mask` selects (0x8, 0x1,
// 0x20), all with `force`; the last message's status.
int if_pfe_ifl_addr_add(struct ifl_t *ifl, uint32_t mask, struct pfe_peer_t *peer, int force);
int if_pfe_ifl_st_ctl_change(struct ifl_t *ifl, struct pfe_peer_t *peer);
int iff_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ifa_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int if_pfe_ifd_mstate_update(struct ifd_t *ifd, struct pfe_peer_t *peer, uint32_t reporter_type,
    uint32_t reporter_index, bool force);
void if_pfe_update_init(void);
// Installs the forwarding-engine tag routines as the host path's platform
// hooks on the products that carry such tags, clears them on others.
void if_pfe_ttp_tag_hooks_init(uint32_t product);

// Which peer slot serves a device (key type 5) or unit (type 6).
inline constexpr uint32_t KRESOURCE_KEY_LEN = 12;
inline constexpr uint8_t KRESOURCE_KEY_IFD = 5;
inline constexpr uint8_t KRESOURCE_KEY_IFL = 6;
struct kresource_key {
	uint32_t slot;         // result; 255: no single slot
	uint16_t porttype;     // result
	uint8_t class_mask;    // result
	uint8_t type;
	uint16_t ifd_index;
	uint32_t ifl_index;
};
int kresource_key_get_ifdslot(struct kresource_key *key);   // 0, 2, 22 or 45

// The IF Management messages peers send (major type 3): 0 consumed or
// dropped, else an errno. `len` bounds every read of the body.
int if_pfe_ifm_msg_handler(const uint8_t *msg, int slot);
// The media driver's hand-off of device-keyed subtypes the dispatcher does
// not read itself. The Ethernet driver registers its reader; until then the
// default entry drops them.
struct if_pfe_driver_ipc_hooks {
	int (*ifdstat_ipc)(struct ifd_t *ifd, const uint8_t *msg, int slot);
};
void if_pfe_driver_ipc_register(const struct if_pfe_driver_ipc_hooks *hooks);
int if_pfe_driver_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot);
// The unit-keyed hand-off (null: dropped).
extern int (*if_pfe_driver_iflstat_ipc)(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *msg, int slot);
// What a loadable services driver does when its engines report the data
// units of a device up or down, the device's health or an HA switch.
struct if_pfe_svcs_drv_apis {
	void (*data_state)(struct ifl_t *ifl, int up);
	void (*health)(struct ifd_t *ifd, const uint8_t *body);
	void (*ha)(struct ifd_t *ifd, const uint8_t *body);
	// The add of a monitoring device on the module's own cards (the
	// ifd-add entry's arguments), and a device of its port types gone.
	int (*ifd_add)(const char *name, uint32_t len, void *arg);
	void (*ifd_gone)(uint32_t ifd_index, uint16_t porttype);
};
const struct if_pfe_svcs_drv_apis *if_pfe_drv_svcs_set_apis(const struct if_pfe_svcs_drv_apis *apis);
const struct if_pfe_svcs_drv_apis *if_pfe_drv_svcs_get_apis(void);
// The shared-uplink driver's vector: the output of a device owned
// elsewhere (null: the device sends nothing), and the builder of a shared
// device's items in its messages (0 or an errno, which fails the message).
struct rts_hdr_rec;
struct if_pfe_sul_drv_apis {
	int (*tx_token_add)(struct ifl_t *ifl);     // the unit's transmit token, now held
	int (*tx_token_del)(struct ifl_t *ifl);     // withdrawn, or before another replaces it
	int (*output)(struct ifd_t *ifd, struct mbuf *m);
	int (*ifd_items)(struct ifd_t *ifd, struct rts_hdr_rec *hdr, struct mbuf **chain);
	int (*ifl_servno)(struct ifl_t *ifl, uint32_t servno);   // a unit of this system's, card permitting
	// An uplink tunnel's shared-uplink unit goes up (1) or down (2) with it.
	void (*link_state)(struct ifl_t *uplink, int state);
	// A port's remote filters (item 254) or remote filter operation (253).
	int (*remote_filter)(struct ifd_t *ifd, uint32_t type, const uint8_t *v, uint32_t len);
};
const struct if_pfe_sul_drv_apis *if_pfe_drv_sul_set_apis(const struct if_pfe_sul_drv_apis *apis);
const struct if_pfe_sul_drv_apis *if_pfe_drv_sul_get_apis(void);
// A shared-uplink unit's items 239 (tunnel token), 240 (status), 241
// (circuit status) and 292 (service number): 0 or an errno.
struct if_info_item;
int if_pfe_sul_iflconfig_tlv(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_item *it);
// The PPPoE layer's completion of a channel the engines made ready.
extern void (*pfe_pppoe_channel_add_done)(struct ifl_t *ifl);
// Withdraws a device from the forwarding side (present cleared, down set,
// every client told); virtual port types only with `force`.
void if_pfe_ifd_remove(struct ifd_t *ifd, int force);
// Device walks: the devices of one FPC slot (`arg` points to the u8 slot),
// or every device, as when the engines disconnect.
void if_pfe_disconnect_fpc(void *arg, struct ifd_t *ifd);
void if_pfe_disconnect_walker(void *arg, struct ifd_t *ifd);
void if_pfe_disconnect_all(void);
// Point changes of devices and families: 0 or the first errno; the
// accumulated change bits go to ifd_change / iff_change.
struct if_pc_req;
struct if_info_item;
int if_pfe_ifdpointchange(struct ifd_t *ifd, const struct if_pc_req *pc);
int if_pfe_ifdpointchange_tlv(const uint8_t *tlv, uint32_t type, struct ifd_t *ifd, const struct if_pc_req *pc,
    const struct if_info_item *item, uint32_t *changes);
// Each TLV of a device's point change, the TLV area then the items, to fn
// until an error.
using if_pfe_pc_tlv_t = int (*)(const uint8_t *tlv, uint32_t type, struct ifd_t *ifd, const struct if_pc_req *pc,
    const struct if_info_item *item, uint32_t *changes);
int if_pfe_pc_each_tlv(struct ifd_t *ifd, const struct if_pc_req *pc, uint32_t *changes, if_pfe_pc_tlv_t fn);
// A device point change's flags and fields alone, through flag: its TLVs and
// items are the driver's to walk after.
int if_pfe_pc_flags_only(struct ifd_t *ifd, const struct if_pc_req *pc,
    int (*flag)(struct ifd_t *, uint64_t, const struct if_pc_req *, uint32_t *));
int if_pfe_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, const struct if_pc_req *pc);
// The same as a device's family point-change hook.
int if_pfe_iffpointchange_hook(struct ifd_t *ifd, struct iff_t *iff, int op, void *req);
// Presence (status bit 0x1) of the device's top-most parent.
int if_pfe_if_hw_present(const struct ifd_t *ifd);
// Records which peer reported a device's media state.
void peer_set_ifd_mstate_peer(struct ifd_t *ifd, struct pfe_peer_t *sender, int unused);
// The Frame Relay step after a device change (changes: its change bits),
// for the Frame Relay link bytes; the media install the step.
extern void (*fr_ifd_post_change_callback)(struct ifd_t *ifd, uint32_t changes);
void if_pfe_ifd_change_post_callback(struct ifd_t *ifd, uint32_t changes);
// A bundle member's link report (flags 0x1 up, 0x2 down; remove: the
// device is withdrawn) taken over by its bundle's fast-reroute hold
// queue: 1, or 0 when the caller applies it itself.
int if_pfe_process_ifd_event(struct ifd_t *ifd, uint32_t flags, int remove);

#endif
