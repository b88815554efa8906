#ifndef _NETPFE_IF_PFE_IFDTLV_H_
#define _NETPFE_IF_PFE_IFDTLV_H_

// Configuration TLVs of a device request for forwarding-engine media: the
// few kinds this layer keeps itself (bucket words, RED bytes, interface
// opcodes, the option block, shared uplink, flow control), every other kind
// handed to the media's driver; the device's forwarding-engine record; and
// the statistics TLV buffer guards.
//
// Locks: Giant, like the rest of the interface download.
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct if_info_item;

// Carries TLV blocks between the layers.
inline constexpr uint8_t IFI_TYPE_RAW = 1;
inline constexpr uint8_t IFI_TYPE_IFD_ITEMS = 2;
inline constexpr uint8_t IFI_TYPE_RTS_INFO = 3;
inline constexpr uint8_t IFI_TYPE_IFL_ITEMS = 4;
struct if_info_obj {
	const void *data;     // raw bytes (1) or an if_item_list (2, 4)
	uint16_t length;      // raw bytes only
	uint8_t ifi_type;     // 0 and 255: not yet chosen
};
struct if_item_list {
	const struct if_info_item *items;
	uint32_t count;
};

// Raw TLV header, host order; the length counts the header.
inline constexpr uint32_t IF_TLV_HDR = 4;
inline constexpr uint32_t IF_TLV_OBJIDX_SEQ = 104;

// Decoded item types taken here.
inline constexpr uint32_t IFTLV_RED_OPCODES = 1;
inline constexpr uint32_t IFTLV_BUCKET_OPCODES = 2;
inline constexpr uint32_t IFTLV_IF_OPCODES = 3;
inline constexpr uint32_t IFTLV_PFE_OPTIONS = 4;
inline constexpr uint32_t IFTLV_FC_OPTIONS = 370;
inline constexpr uint32_t IFTLV_GENERIC = 0x070000ff;

// The raw block a decoded list carries (its 0x070000FF item, in the
// routing socket's decoded form), or none.
void if_pfe_items_raw(const struct if_item_list *list, const uint8_t **raw, uint32_t *len);

// The value a driver's TLV method was handed: a raw TLV's bytes after its
// 4-byte header, or a decoded item's record; null and 0 for neither.
void if_pfe_tlv_value(const uint8_t *tlv, const struct if_info_item *item, const uint8_t **value, uint32_t *len);

// The device flag set when the driver accepted configuration TLVs.
inline constexpr uint32_t IFD_F_PFE_TLV = 0x4000;
// The device change that flow control causes.
inline constexpr uint32_t IFD_CHANGE_FC = 0x2000;

// Trace flags of the option block.
inline constexpr uint32_t IF_PFE_TRACE_CONFIG = 0x1;
inline constexpr uint32_t IF_PFE_TRACE_REFUSE = 0x2;
inline constexpr uint32_t IF_PFE_TRACE_PORTTYPE = 0x4;

// The 40-byte option block.
inline constexpr uint32_t PFE_OPT_BUCKETS = 6;
inline constexpr uint32_t PFE_OPT_RED = 8;
inline constexpr uint32_t PFE_OPT_LEN = 40;
struct pfe_opt_block {
	uint32_t bucket[PFE_OPT_BUCKETS];
	uint8_t red[PFE_OPT_RED];
	uint32_t trace_flags;
	uint8_t reserved[4];
};
static_assert(sizeof(struct pfe_opt_block) == PFE_OPT_LEN);

// A media's driver methods. The TLV method gets either a raw TLV or a
// decoded item (the other null).
struct if_pfe_driver {
	int (*ifdconfig_tlv)(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item);
	int (*ifdstat_ipc)(struct ifd_t *ifd, const uint8_t *msg, int slot);
	int (*iflstat_ipc)(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *msg, int slot);
	// An engine's health report of a device of type 64 or 73: the first
	// for a device of any link but MFR's (39), the second for MFR links.
	void (*status)(struct ifd_t *ifd);
	void (*mfr_status)(struct ifd_t *ifd);
	// A bundle device's new current link-level address (6 bytes).
	void (*lladdr)(struct ifd_t *ifd, const uint8_t *mac);
	// The bytes an engine's host frame of the device carries beyond the
	// frame (kind 1: layer 2): n > 0 at its front, -n at its end.
	int (*input_trim)(struct ifd_t *ifd, int kind);
};

inline constexpr uint32_t IFD_FC_CONFIG_LEN = 5;

// A pass-through request raised on a device: the attribute, the media's
// message subtype and the value. The device keeps the latest value of each
// attribute and subtype, which every peer gets with the device's update.
struct if_pfe_pass_thru {
	uint32_t attribute;
	uint16_t subtype;
	uint8_t value;
	uint8_t kind;                     // IF_PFE_PASS_THRU_DEVICE or _MEDIA
};
inline constexpr uint32_t IF_PFE_PASS_THRU_MAX = 64;
inline constexpr uint8_t IF_PFE_PASS_THRU_DEVICE = 8, IF_PFE_PASS_THRU_MEDIA = 24;

struct if_pfe_ifc;
struct if_pfe_precl_stats;
struct if_pfe_macsec_stats;

// Device forwarding-engine record (M_DEVBUF), on ifd->ifd_pfe.
struct ifd_pfe {
	const struct if_pfe_driver *driver;
	uint32_t stat_tlv_len;            // statistics TLV bytes the media writes
	struct pfe_opt_block opts;
	uint8_t chan_cookie[3];
	void *fc_stats;                   // flow-control statistics, M_IFSTAT
	uint8_t *fc_config;               // 5 bytes, M_DEVBUF, on first use
	void *mcast_stats;                // multicast statistics, M_IFSTAT
	void *mcast_base;                 // and as they stood at the last clear, M_IFSTAT
	uint8_t mcast_halves;             // 1 or 2 halves of 132 bytes (2: with the clear's copy)
	struct if_pfe_precl_stats *precl_stats;     // Ethernet cards that count them, M_IFSTAT
	struct if_pfe_macsec_stats *macsec_stats;   // M_IFSTAT
	// The device-specific flags: bit 0 multicast statistics wanted (bits
	// 0 and 2 a daemon sets), bit 8 the state the engines' statistics
	// replies report (IFD_SPEC_STATS_STATE).
	uint32_t mcast_flags;
	uint8_t in_bundle;                // the device belongs to an aggregate
	struct if_pfe_pass_thru *pass_thru;   // IF_PFE_PASS_THRU_MAX, M_DEVBUF, on first use
	uint32_t pass_thru_count;
	// What the generic device change keeps of the media record beyond
	// the device's own media fields (if_pfe_ifdcfg.cc).
	// (w54 and w56: a SONET channel's first and last STS-1; bit 0 of b52:
	// a channelised path.)
	struct ifd_media_blk media_cfg;
	// A SONET channel device's own channel number and a sub-rate channel's
	// number inside its parent (1-based), set by the controller code.
	uint16_t sonet_chan;
	uint8_t sonet_subchan;
	uint32_t cookie;
	struct if_pfe_ifc *ifc;           // channel context (if_pfe_chan.h), M_DEVBUF
	struct if_pfe_media_list *media;  // the device's media plug-ins (if_pfe_media.h), or null
	// The keepalive's link-level address record as last installed
	// (if_pfe_set_ka_func), M_IFDEVICE, or null.
	uint8_t *ka_sdl;
	uint32_t ka_sdl_len;
};

inline constexpr uint32_t IFD_SPEC_STATS_STATE = 0x100;

// Allocates the record a media hangs on its device; 0 or 12.
int if_pfe_ifd_attach(struct ifd_t *ifd, const struct if_pfe_driver *driver);

int if_pfe_ifdconfig_tlv(struct ifd_t *ifd, int op, const struct if_info_obj *info);
// A device query of a media whose information is a 40-byte option block:
// no plain TLV area, the block as item 4 (block null: EINVAL).
struct ifd_devinfo_req;
int if_pfe_devinfo_opt_block(struct ifd_devinfo_req *req, const void *block);
// The format step of a device query: 0 with *out null where it is answered
// without items; else one zeroed item in the answer's chain (have false:
// EINVAL).
struct rts_msg_info_rec;
int if_pfe_devinfo_item(struct ifd_devinfo_req *req, bool have, struct rts_msg_info_rec **out);
int if_pfe_driver_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv,
    const struct if_info_item *item);
uint8_t *pfe_option_field(struct pfe_opt_block *opts, uint32_t index);
uint16_t *pfe_l_option_field(uint16_t *block, uint32_t opcode);

// The {u16 opcode, u16 value} entries of an item: the list the routing
// socket decoded the item into, or raw pairs in the board's order.
struct if_pfe_opcodes {
	const uint8_t *raw;
	const void *decoded;      // iftlv_opcode_rec
	uint32_t n;
};
struct if_pfe_opcodes if_pfe_item_opcodes(const struct if_info_item *it);
void if_pfe_opcode_at(const struct if_pfe_opcodes *w, uint32_t i, uint16_t *op, uint16_t *value);
int if_pfe_ifdconfig_delete(struct ifd_t *ifd);
// A port's own spanning-tree record (port-wide, Discarding), made on a
// routing engine that does not replicate the master (replicated: this
// one does); 0 or an errno. The release deletes it once, whichever path
// the device leaves by.
int if_pfe_ifd_stp_alloc(struct ifd_t *ifd, const char *name, uint32_t len, bool replicated);
void if_pfe_ifd_stp_release(struct ifd_t *ifd);
// Item 181 of a port's message: the master's STP index of the port. A
// replica makes no record of its own, so its port takes the master's;
// elsewhere the item is ignored. fmt logs (function, port, index) with
// the STP debug switch on. 0, or 22 for a value shorter than 16 bits.
inline constexpr uint32_t IFTLV_STP_INFO = 181;
int if_pfe_ifd_stp_tlv(struct ifd_t *ifd, const uint8_t *value, uint32_t len, const char *fn, const char *fmt);
// The raw TLVs of a request's items through the port's driver method.
int if_pfe_ifd_raw_items(struct ifd_t *ifd, const struct if_info_item *items, uint32_t nitems);
// The generic device change (media without a change of their own):
// flags, encapsulation, media fields and TLVs of a daemon's request; 0 or
// an errno. op is only handed on.
int if_pfe_ifdconfig_change(struct ifd_t *ifd, int op, const struct ifd_req *req);
// The device's multicast statistics block: made when on, else freed; 0 or
// ENOMEM.
int if_pfe_ifs_mcast_stats_alloc_dealloc(struct ifd_pfe *rec, bool on);
// A device change turned its multicast statistics bit over: the block is
// made (kept for a bundle member) or freed, traced and failures logged as
// fn's ("Failed to <verb> ..."); 0 or ENOMEM.
int if_pfe_ifd_mcast_stats_toggle(struct ifd_t *ifd, const char *fn, const char *verb);
// The speed of a multi-rate SONET card's port (PIC types 685 to 688).
void if_pfe_ifdconfig_ngs_speed(struct ifd_t *ifd, const struct ifd_media_blk *media);

// Statistics TLV buffer guards: panic when `length` overran the buffer.
void if_pfe_check_tlv_buffer_overflow(const char *name, const struct ifd_pfe *rec, uint32_t length);
void if_pfe_ifd_check_tlv_overflow(struct ifd_t *ifd, const char *name, uint32_t length);
uint32_t if_pfe_ifd_stat_buffer_len(const struct ifd_t *ifd);

// The device's trace flags (0 without a record).
uint32_t if_pfe_trace_flags(const struct ifd_t *ifd);

#endif
