#ifndef _NETPFE_IF_PFE_GE_H_
#define _NETPFE_IF_PFE_GE_H_

// The Ethernet media driver of the front-panel ports: the device types of
// the eight Ethernet name prefixes, the device record it builds and the
// small services it shares with the rest of the interface download.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"   // GE_PORTCAP_*
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_stat.h"
#include "sys/sys/types.h"

struct ifl_t;
struct pfestat_req;
struct pfe_peer_t;
struct if_pfe_ge_qbase;
struct if_pfe_autoconf_ifd_options_rec;

inline constexpr uint8_t GE_ESW_TPID_TABLE = 10;   // the switch ioctl carrying it
// The source filters a port of the card takes (UINT32_MAX: no limit).
inline uint32_t ge_sa_filter_limit(const struct attrib_pic_ether_generic *pa)
{
	return pa == nullptr || pa->sa_filter_nolimit != 0 ? UINT32_MAX : pa->sa_filter_limit;
}

// What a port type says of its ports (attribute 8).
struct attrib_port_ether_generic {
	uint64_t flags;               // bit 0 media contexts, bit 2 two of them
	uint64_t speed;               // bits per second
	uint8_t default_opt;
	uint8_t opt_clearable;
	uint8_t pad[6];
};
static_assert(sizeof(struct attrib_port_ether_generic) == 24);

inline constexpr uint64_t GE_PORT_MEDIA_LAYER = 0x1;   // port attribute: SONET/WAN framing media
inline constexpr uint32_t GE_MEDIACAP_CHAN_OPT = 0x10;
inline constexpr uint32_t GE_MEDIACAP_PRECL = 0x40000;
inline constexpr uint32_t GE_MEDIACAP_MACSEC = 0x400000;

// The port's Ethernet options: the 96-byte image of the options item
// (attributes addressed by their byte), then what other items fill.
inline constexpr uint32_t GE_OPTS_IMAGE_LEN = 96;
inline constexpr uint32_t GE_OPTS_TPID_AT = 20, GE_OPTS_TPID_LEN = 32;
inline constexpr uint32_t GE_ESI_LEN = 10;
struct if_pfe_ge_esi {
	uint8_t esi[GE_ESI_LEN];
	uint8_t mode;                 // 0 single-homed, 1 single-active, 2 all-active
};
static_assert(sizeof(struct if_pfe_ge_esi) == 11);
inline constexpr uint32_t GE_BULK_IFL_LEN = 512;   // a bit a VLAN id
struct if_pfe_ge_ifd_opts {
	alignas(4) uint8_t image[GE_OPTS_IMAGE_LEN];
	struct if_pfe_ge_esi *esi;    // none while the port is in no segment
	uint8_t dcbx_info_set;        // the DCBX value of a point change (item 314)
	uint32_t dcbx_info;
	uint8_t *bulk_ifl;            // GE_BULK_IFL_LEN bytes, on the first chunk
	uint8_t bulk_ifl_last;        // the last chunk came
	uint8_t *pm_inst;             // GE_PM_INST_LEN bytes, from item 304
	// The VLAN autoconfiguration profiles and their ranges (item 215),
	// while any of its section counts is set.
	struct if_pfe_autoconf_ifd_options_rec *autoconf;
};
inline constexpr uint32_t GE_PM_INST_LEN = 65;
// The TPID block of the image: the port's list, indexed like the system table.
inline uint16_t *if_pfe_ge_opts_tpids(struct if_pfe_ge_ifd_opts *o)
{
	return reinterpret_cast<uint16_t *>(o->image + GE_OPTS_TPID_AT);
}

inline constexpr uint32_t GE_SDL_LEN = 18;   // a link-level address with no name

// Configuration items of a port, by info type.
inline constexpr uint32_t GE_ITEM_PICSET = 277;
inline constexpr uint32_t GE_ITEM_CLKSYNC_INFO = 302;
inline constexpr uint32_t GE_ITEM_CLKSYNC_CAPAB = 317;
// The SONET J1 path, options and triggers: a port's in WAN mode only.
inline constexpr uint32_t GE_ITEM_OPTION_LIST = 32, GE_ITEM_OPTIONS = 33, GE_ITEM_ESI = 385;
inline constexpr uint32_t GE_ITEM_AGG_CHILD = 71;
inline constexpr uint32_t GE_ITEM_DCBX = 314, GE_ITEM_BULK_IFL = 342, GE_ITEM_PPFEID = 337,
			  GE_ITEM_FPC_I2C = 378;
// A bulk-unit chunk: 200 bitmap bytes, then the chunk's first VLAN id.
inline constexpr uint32_t GE_BULK_CHUNK_LEN = 200;
struct __attribute__((packed)) if_pfe_ge_bulk_ifl_chunk {
	uint8_t bitmap[GE_BULK_CHUNK_LEN];
	uint16_t start_vlan;
};
static_assert(sizeof(struct if_pfe_ge_bulk_ifl_chunk) == 202);
// The VLAN autoconfiguration block: its profiles of single and of stacked
// VLAN ranges, sent to each engine as one IFD ioctl of each kind, at most
// 32 ranges in all.
inline constexpr uint32_t GE_ITEM_AUTOCONF = 215;
inline constexpr uint32_t GE_AUTOCONF_PROFILES = 16, GE_AUTOCONF_RANGES = 32;
// Item 215 in either form (the routing socket's record, or a raw TLV of
// the record's bytes): kept, or a block with both profile counts zero
// clears the kept one. 0, EINVAL (short, or more profiles or ranges than
// the block holds: nothing changes) or ENOMEM.
int if_pfe_ge_autoconf_item(struct ifd_t *ifd, const uint8_t *v, uint32_t len, bool by_ref);
// The port's autoconfiguration ranges to one engine: the VLAN ranges, then
// the stacked ones, when it keeps a block and the device is present. 0 or
// the first send error.
int if_pfe_ge_autoconf_update(struct ifd_t *ifd, struct pfe_peer_t *peer);
inline constexpr uint32_t GE_ITEM_LACP_OPTS = 112, GE_ITEM_BFD_STATE = 367, GE_ITEM_PM_INST = 304,
			  GE_ITEM_TPIDS = 106;
// The IPv6 all-multicast filter, a raw TLV of a point change: one value
// byte, 1 on.
inline constexpr uint32_t GE_PC_V6_ALLMCAST = 207;
inline constexpr uint32_t GE_ITEM_SONET_J1_PATH = 9, GE_ITEM_SONET_OPTIONS = 10, GE_ITEM_SONET_TRIG = 118;
// A shared uplink's remote filters (configuration) and remote filter
// operation (point change): the shared-uplink driver's to apply.
inline constexpr uint32_t GE_ITEM_REMOTE_FILTERS = 254, GE_PC_REMOTE_FILTER_OP = 253;
// The name of the bundle a member port belongs to, on the products that
// send it.
inline constexpr uint32_t GE_ITEM_AGG_PARENT = 332;
// True for the items of an OTN port's framing (its media layer's).
inline constexpr bool ge_item_is_otn(uint32_t t)
{
	return (t >= 228 && t <= 231) || (t >= 353 && t <= 355) || t == 363 || t == 369 || t == 392;
}

// What the port keeps of its configuration items (clock synchronisation
// bytes and the PIC-set words), reported back with its device information.
struct if_pfe_ge_cfg_items {
	uint8_t clksync_info;
	uint8_t clksync_capab;
	uint8_t has_picset;
	uint8_t picset[8];
};

inline constexpr uint32_t GE_CFG_BLOCK_LEN = 384;
inline constexpr uint32_t GE_CFG_BLOCK2_LEN = 60;
inline constexpr uint32_t GE_LACP_OPTS_LEN = 92;
inline constexpr uint32_t GE_LACP_FIXED_LEN = 84;   // before the trailing byte string

// The Ethernet part of a port.
struct if_pfe_ge_softc {
	struct if_pfe_ge_ifd_opts opts;
	uint8_t *filter_slots;        // slot bitmap: the port's own, or the PIC's shared one
	uint32_t filter_slots_used;
	uint32_t info_word;           // the caller's (if_pfe_ge_ifd_get_info)
	const struct attrib_pic_ether_generic *pic_attr;
	const struct attrib_port_ether_generic *port_attr;
	uint32_t cfg_flags;
	uint32_t sendq_bytes, sendq_pkts;
	uint8_t default_mode;         // 2
	uint8_t pic_slot;
	uint8_t lladdr[GE_SDL_LEN];   // current link-level address
	uint8_t hwaddr[GE_SDL_LEN];   // hardware link-level address
	struct if_pfe_ge_cfg_items cfg_items;
	uint8_t cfg_block[GE_CFG_BLOCK_LEN];     // reported as device information
	uint8_t cfg_block2[GE_CFG_BLOCK2_LEN];
	uint8_t lacp_opts[GE_LACP_OPTS_LEN];     // kept until the port joins a bundle
	uint16_t agg_child_opts;                 // 16 at creation
	uint16_t vnode_ppfeid;
	uint16_t agg_parent_index;               // item 332: the named bundle's index, 0 none
	struct if_pfe_ge_stats stats;            // what the engines report of the port
	uint32_t cfp_alarm[2];                   // the optics module's alarms: kind 30, kind 29
	uint8_t da_filters;                      // GE_DA_*: destination filters the options turned on
	uint8_t bfd_state;                       // micro-BFD state kept until a bundle takes it
	uint8_t lp_rcv_discard;                  // a link-protection backup whose received traffic is dropped
	struct pfestat_req *mac_pending;         // the MAC statistics or database get being asked
	struct if_pfe_ge_qbase *qbase;           // queue counters at the last clear
};

// An Ethernet port: the device, then its Ethernet part, freed as one.
struct if_pfe_ge_ifd {
	struct ifd_t ifd;
	struct if_pfe_ge_softc sc;
};

extern struct ifd_add_entry ifd_add_if_pfe_ge, ifd_add_if_pfe_fe, ifd_add_if_pfe_xge, ifd_add_if_pfe_cge,
    ifd_add_if_pfe_wl, ifd_add_if_pfe_fte, ifd_add_if_pfe_bfte, ifd_add_if_pfe_xle;

struct module;
int ifpfed_eth_modevent(struct module *module, int event, void *argument);
int if_pfe_ge_attach(void);
int if_pfe_ge_ifd_add(const char *name, uint32_t len, void *arg);
// Whether the port's channel record takes the alarm context (its engines
// act on attribute 107).
bool if_pfe_ge_alarm_capable(const struct ifd_t *ifd);
// The Ethernet part of an Ethernet port, null for any other device.
struct if_pfe_ge_softc *if_pfe_ge_softc_of(struct ifd_t *ifd);
uint32_t *if_pfe_ge_ifd_get_info(struct ifd_t *ifd, int kind);
// A sound Ethernet link-level address (at least 18 bytes, family link, 6
// address bytes after the name, all inside its length), and our own
// 18-byte record of a 6-byte address.
bool if_pfe_ge_sdl_ok(const uint8_t *sdl);
void if_pfe_ge_sdl_fill(uint8_t out[GE_SDL_LEN], const uint8_t *mac);
// Frees a port that is no longer attached, with what its Ethernet part owns.
void if_pfe_ge_ifd_free(struct if_pfe_ge_ifd *g);

// The port's alternate-address block: none frees a kept one; a block is
// taken only with at least 100 bytes, family link at byte 1 and 0xA1 at
// byte 8. 0 (mask bit 0x200 when it changed), EINVAL or ENOMEM.
inline constexpr uint32_t GE_CHG_ALTADDR = 0x200;
int if_pfe_ge_ifd_altaddr_update(struct ifd_t *ifd, const uint8_t *block, uint32_t *mask);
bool if_pfe_ge_altaddr_ok(const uint8_t *block);

// The device configuration hook (op 1 add, 2 change, 3 delete, 4 nothing)
// and the driver's configuration TLVs.
struct if_info_item;
int if_pfe_ge_ifdconfig(struct ifd_t *ifd, int op, void *request);
int if_pfe_ge_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item);
// The port's Ethernet segment: a 10-byte identifier and its mode byte; an
// all-zero identifier leaves the segment. 0 or ENOMEM.
int if_pfe_ge_esi_info(struct ifd_t *ifd, struct if_pfe_ge_ifd_opts *opts, const uint8_t value[11]);
// Where option attribute attr lives in the image: its byte and width
// (1, 2 or 4); false for an attribute the image does not keep.
bool if_pfe_ge_opt_field(uint16_t attr, uint32_t *at, uint32_t *width);
// A point change of a port (the ifd_ifdpointchange hook): the generic
// fields and flags, then the port's TLVs; the gathered change reported.
int if_pfe_ge_ifdpointchange(struct ifd_t *ifd, int op, void *request);
struct if_pc_req;
int if_pfe_ge_ifdpointchange_tlv(const uint8_t *tlv, uint32_t type, struct ifd_t *ifd, const struct if_pc_req *pc,
    const struct if_info_item *item, uint32_t *mask);
bool if_pfe_is_ifl_8021q_tagged(const struct ifl_t *ifl);
// An optics module's alarm bits (kind 30: 23 bits, reported as class 23;
// kind 29: 22 bits, class 22) set or removed in the port's words; a change
// is reported to the daemons. Other kinds are ignored.
void if_pfe_ge_adjust_cfp_alarms(struct ifd_t *ifd, uint32_t words[2], uint32_t kind, uint32_t bits, bool assert,
    const char *caller);
// The port's hold times (the media words after the I2C id) go to the
// engines with its media configuration.
void if_pfe_ge_hold_keep(struct ifd_t *ifd);

// The Ethernet set messages (IF management, keyed by device): one
// attribute of a port, all fields big-endian.
inline constexpr uint16_t IF_MSG_GE_SET_BYTE = 54;
inline constexpr uint16_t IF_MSG_GE_SET_BOOLEAN = 55;
inline constexpr uint16_t IF_MSG_GE_SET_U32 = 151;
struct if_msg_ge_set_body {
	uint8_t ifd_index[4];
	uint8_t attribute[4];
	uint8_t value[4];             // a u32, or one byte and padding
};
static_assert(sizeof(struct if_msg_ge_set_body) == 12);

// The pass-through subtype of a boolean attribute ("Ether set boolean").
inline constexpr uint16_t GE_PASS_THRU_BOOLEAN = 55;

// A pass-through request raised on a device: the attribute and the value.
struct if_msg_ge_pass_thru {
	struct ifd_t *ifd;
	uint32_t attribute;
	uint16_t subtype;
	uint8_t value;
};

struct pfe_peer_t;
struct if_pfe_ge_qbase;
int if_msg_ge_set_boolean(struct ifd_t *ifd, uint32_t attribute, uint8_t value, struct pfe_peer_t *peer);
int if_msg_ge_set_byte(struct ifd_t *ifd, uint32_t attribute, uint8_t value, struct pfe_peer_t *peer);
int if_msg_ge_set_u32(struct ifd_t *ifd, uint32_t attribute, uint32_t value, struct pfe_peer_t *peer);
int if_msg_send_ge_pass_thru(struct pfe_peer_t *peer, const struct if_msg_ge_pass_thru *request);
// The port's part of a device update to one peer (the ifd_update hook):
// once its configuration items are in, its attributes in ascending order
// and its PIC-set, performance-monitoring and bulk-unit blocks; then its
// device information, its pass-through requests and, on a card with a
// TPID table, the table to a peer new to the port (op 1). 0 or the first
// error.
int if_pfe_ge_ifdupdate(struct ifd_t *ifd, void *peer, int op);
// Whether the port's card context keeps the peer from the port (it then
// gets only the link-protection attributes).
bool if_pfe_ge_peer_refused(struct ifd_t *ifd, struct pfe_peer_t *peer);
// Messages of the port download (IF management, bodies big-endian).
inline constexpr uint16_t IF_MSG_GE_DEVINFO = 163, IF_MSG_GE_PICSET = 218, IF_MSG_GE_PM_INST = 229,
			  IF_MSG_GE_BULK_IFL = 246;
struct __attribute__((packed)) if_msg_ge_devinfo_body {
	uint8_t speed[8];
	uint8_t ifd_index[4];
	uint8_t opt204, opt109, opt103;   // option bytes 7, 8 and 6
	uint8_t mode;
	uint8_t auto_speed;
	uint8_t auto_mdix;                // 1 when option byte 63 is 1
	uint8_t opt206, opt207;
	uint8_t zero[4];
};
static_assert(sizeof(struct if_msg_ge_devinfo_body) == 24);
struct __attribute__((packed)) if_msg_ge_picset_body {
	uint8_t ifd_index[4];
	uint8_t words[2][4];
};
static_assert(sizeof(struct if_msg_ge_picset_body) == 12);
struct __attribute__((packed)) if_msg_ge_pm_inst_body {
	uint8_t ifd_index[4];
	uint8_t block[GE_PM_INST_LEN];
	uint8_t zero[3];
};
static_assert(sizeof(struct if_msg_ge_pm_inst_body) == 72);
struct __attribute__((packed)) if_msg_ge_bulk_ifl_body {
	uint8_t ifd_index[4];
	uint8_t bitmap[GE_BULK_IFL_LEN];
};
static_assert(sizeof(struct if_msg_ge_bulk_ifl_body) == 516);

// The TPIDs shared by all ports: entry 0 is always 0x8100.
struct system_tpid_table_t {
	uint16_t tpid[16];
	uint16_t refs[16];
	uint8_t count;
	uint8_t inited;
};
extern struct system_tpid_table_t system_tpid_table;
extern bool system_tpid_table_inited;
int if_pfe_ge_system_get_tpid_index(uint16_t tpid, bool allocate);
void if_pfe_ge_update_system_tpid_table(const uint16_t new_list[16], uint16_t port_list[16]);

// The LACP port options of a port not (yet) in a bundle: 0, or EINVAL for
// a device without an Ethernet part. A replica also takes the LACP system
// address (bytes 16-21) and priority (bytes 14-15) from them.
int if_pfe_ge_ifd_lacp_portoptions_tlv(struct ifd_t *ifd, const uint8_t options[GE_LACP_OPTS_LEN]);
extern uint8_t lacp_system_mac[6];
extern uint16_t lacp_system_priority;
// Item 112 in either form: the raw 92-byte record, or the routing
// socket's decoded one, whose trailing byte string is no part of the
// record kept. 0 or EINVAL (too short, or no Ethernet part).
int if_pfe_ge_lacp_item(struct ifd_t *ifd, const uint8_t *v, uint32_t len, bool decoded);

// A member link's micro-BFD state (1 UP, 2 DOWN, 16 INIT_UP, 17 INIT_DOWN).
// No bundle here runs micro-BFD, so the port keeps the state for the
// bundle it joins. 0, or EINVAL without an Ethernet part.
inline constexpr uint8_t BFD_STATE_UP = 1, BFD_STATE_DOWN = 2, BFD_STATE_INIT_UP = 16, BFD_STATE_INIT_DOWN = 17;
const char *bfd_state_to_string(uint8_t state);
int if_pfe_ge_update_bfd_port_state(struct ifd_t *ifd, void *member, struct ifd_t *bundle, uint8_t state,
    uint32_t *mask);

// Destination-MAC filters of a port: one prefix (length 0 meaning 48) added
// or removed on its 802 list and programmed through its filter hook; the
// three LLDP addresses (the last result); the sixteen OAM CFM addresses
// (stopping at the first error).
inline constexpr uint8_t GE_DA_LLDP = 0x1, GE_DA_CFM = 0x2, GE_DA_V6_ALLMCAST = 0x4;
int if_pfe_ge_set_ifd_da_mac_filter(struct ifd_t *ifd, const uint8_t mac[6], uint32_t plen, bool add);
int if_pfe_ge_set_lldp_filter(struct ifd_t *ifd, bool add);
int if_pfe_ge_set_oam_cfm_filters(struct ifd_t *ifd, bool add);
// A filter group turned on or off by a point change: programmed only when
// its state changes, so that a repeated "on" holds no second reference an
// "off" would leave behind. The group's result.
int if_pfe_ge_da_group(struct ifd_t *ifd, uint8_t group, bool on);

// The port's Ethernet state as device information (the ifd_devinfo hook):
// with no request the bytes a plain TLV area needs; else 0, EINVAL (no
// Ethernet part), ENOMEM, EMSGSIZE (area too small) or EOPNOTSUPP (format).
int if_pfe_ge_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req);
// Plain TLV types of the area.
inline constexpr uint16_t GE_DEVINFO_CFG_BLOCK = 201;
inline constexpr uint16_t GE_DEVINFO_CFG_BLOCK2 = 203;

// The source-address filters of a port, for its device information: calls
// fn with each address; 0, or ENOENT while the port has no filter list.
int if_pfe_ge_mac_filter_foreach(struct ifd_t *ifd, void (*fn)(void *arg, const uint8_t mac[6]), void *arg);

#endif
