#ifndef _NETPFE_IF_PFE_IFL_H_
#define _NETPFE_IF_PFE_IFL_H_

// The unit side of the interface download: the per-unit forwarding-engine
// record, the unit configuration TLVs a daemon's request carries, the
// change and delete of a unit's download state, and unit point changes.
//
// Locks: Giant, like the rest of the interface download.
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct if_pc_req;
struct if_info_item;
struct pfe_peer_t;
struct iff_info_builder;

// Raw unit TLV types taken here (little-endian header, length counts it).
inline constexpr uint32_t IFLTLV_OPCODE = 1;
inline constexpr uint32_t IFLTLV_OPTIONS = 4;
inline constexpr uint32_t IFLTLV_CCC_INFO = 82;
inline constexpr uint32_t IFLTLV_ACCEPT_SRC_MAC = 105;
inline constexpr uint32_t IFLTLV_DIALER = 139;
inline constexpr uint32_t IFLTLV_REDUNDANCY = 167;
inline constexpr uint32_t IFLTLV_SWITCHOVER = 175;
inline constexpr uint32_t IFLTLV_SVC_WORDS = 180;
inline constexpr uint32_t IFLTLV_OPAQUE = 256;
inline constexpr uint32_t IFLTLV_MCAST_STATS = 295;
inline constexpr uint32_t IFLTLV_IN_OVERHEAD = 345;
inline constexpr uint32_t IFLTLV_EG_OVERHEAD = 346;
inline constexpr uint32_t IFLTLV_FC_OPTIONS = 371;
// Decoded unit items taken here (low 24 bits of the item type).
inline constexpr uint32_t IFLITEM_PPPOE_OPTIONS = 132;
inline constexpr uint32_t IFLITEM_PPPOE_INFO = 134;
inline constexpr uint32_t IFLITEM_ST_CTL = 217;
inline constexpr uint32_t IFLITEM_DYNIFBW = 270;
inline constexpr uint32_t IFLITEM_PPPOE_UIFL = 285;
inline constexpr uint32_t IFLITEM_ADVISORY = 319;
inline constexpr uint32_t IFLITEM_SERVICES = 320;
inline constexpr uint32_t IFLITEM_ACI_VLAN = 325;
inline constexpr uint32_t IFLITEM_AE_INTF = 298;   // a stacked unit's member units
inline constexpr uint32_t IFLITEM_LINK_DOWN_REASON = 368;
inline constexpr uint32_t IFLITEM_ESI = 389;
inline constexpr uint32_t IFLITEM_ESI_DF = 390;

inline constexpr uint32_t IFL_PFE_NOPTS = 9;
inline constexpr uint32_t IFL_REDUNDANCY_LEN = 68;
inline constexpr uint32_t IFL_DYNIFBW_LEN = 28;
inline constexpr uint32_t IFL_ESI_DF_LEN = 16;   // identifier, mode, role, pad, label
inline constexpr uint32_t IFL_QSTAT_PER_QUEUE = 248;

// The raw TLVs a unit keeps (M_IFL_TLV_INFO; the bytes M_IFLOGICAL):
// ifi type 0 until the first TLV is stored, 1 (raw) afterwards.
struct ifl_tlv_info {
	uint8_t *data;
	uint32_t length;
	uint8_t ifi_type;
};

// The two queue sets' statistics blocks (M_IFL_QSTAT), each an
// if_pfe_q_area: its u16 queue count, then the queues. The engines' unit
// queue replies write the current blocks in place; a clear copies them
// into the snapshots.
inline constexpr int IFL_QS_EGRESS = 0, IFL_QS_EGRESS_BASE = 1, IFL_QS_INGRESS = 2, IFL_QS_INGRESS_BASE = 3;
struct ifl_pfe_qstats {
	void *block[4];
	uint32_t flags;                     // the flags of the last unit queue reply
};

// Storm control levels of a unit.
struct ifl_st_ctl {
	uint32_t br_level;
	uint32_t unk_level;
	uint8_t flags;
};

// A unit's redundancy: the daemon's 68-byte value, then the states.
struct ifl_pfe_redundancy {
	uint8_t conf[IFL_REDUNDANCY_LEN];   // name[60], u32 unit, u32 configured status
	uint32_t working;
	uint32_t switchover;
};

// Per-unit forwarding-engine record (M_DEVBUF), on the unit's ifl_pfe.
struct ifl_pfe {
	uint16_t opts[IFL_PFE_NOPTS];       // opcodes 8 and 11..18
	uint32_t stat_tlv_len;
	struct ifl_pfe_qstats *qstats;      // M_IFLOGICAL
	struct ifl_tlv_info *tlv_info;
	uint8_t *dynbw;                     // IFL_DYNIFBW_LEN bytes, M_IFSTAT
	uint8_t *fc_config;                 // IFD_FC_CONFIG_LEN bytes, M_DEVBUF
	void *mcast_stats;                  // M_IFSTAT
	struct ifl_pfe_redundancy *redundancy;   // M_DEVBUF
	struct ifl_st_ctl *st_ctl;          // M_DEVBUF, null: none configured
	uint32_t svc_words[3];
	int8_t in_overhead, eg_overhead;
	uint8_t link_down_reason;           // bit 0x4
	uint8_t link_error;                 // bits 0x1, 0x2, 0x4 of a point change
	uint32_t ka_failures;               // PPP sessions the engines took down
	void *media;                        // the media's own unit record
};

// The Ethernet driver interface (if_pfe_ether_drv_apis, registered by the
// Ethernet media), its eleven slots in order.
struct ge_safilter;
struct ge_eafilter;
struct rts_substruct_node;
struct if_pfe_drv_apis {
	uint32_t (*sa_cntlen)(struct ifd_t *ifd, uint32_t *count);                                        // 0
	void (*iftlv_sa_putblk)(struct ifd_t *ifd, struct ge_safilter *item);                             // 1
	int (*emac_filter_ifs_update)(struct pfe_peer_t *peer, struct rts_substruct_node *node);          // 2
	int (*if_pfe_emac_filters_proc)(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *list, uint32_t len); // 3
	uint32_t *(*if_pfe_ge_ifd_get_info)(struct ifd_t *ifd, int kind);                                 // 4
	int (*if_msg_emac_filter_send)(struct ifl_t *ifl, struct pfe_peer_t *peer);                       // 5
	int (*if_pfe_ge_vlan_ifd_update)(int op, struct ifd_t *phy, struct ifl_t *ifl, struct pfe_peer_t *peer,
	    void *ifs);                                                                                   // 6
	int (*if_pfe_ge_iflconfig_tlv)(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_item *item); // 7
	void (*iftlv_ea_putblk)(struct ifd_t *ifd, struct ge_eafilter *item, uint32_t first_plain);       // 8
	uint32_t (*ea_cntlen)(struct ifd_t *ifd, uint16_t *sa_count, uint16_t *plain_count);              // 9
	int (*if_pfe_ge_ea_proc)(struct ifd_t *ifd, const struct ge_eafilter *item);                       // 10
};

struct ifl_pfe *if_pfe_ifl_get(const struct ifl_t *ifl);
// The unit's storm-control levels and flags, false when none is kept or
// the platform has no storm control.
bool if_pfe_ifl_st_ctl_get(const struct ifl_t *ifl, uint32_t *br_level, uint32_t *unk_level, uint8_t *flags);
// Hangs a zeroed record on the unit: 0, 22 (already has one) or 12.
int if_pfe_ifl_add(struct ifl_t *ifl);

// Stores one raw TLV (header included) in the unit's block: 0, 12 or 22.
int if_pfe_ifl_tlv_store(struct ifl_tlv_info *info, const uint8_t *tlv);
// The first stored TLV of a type, or null.
const uint8_t *if_pfe_ifl_tlv_find(const struct ifl_tlv_info *info, uint32_t type);

// The configuration walk: every TLV, one type, or a query (1 present).
int if_pfe_iflconfig_tlv(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_obj *info);
int if_pfe_iflconfig_tlv_type(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_obj *info, uint32_t type);
int if_pfe_iflconfig_tlv_type_present(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_obj *info,
    uint32_t type);
int if_pfe_iflconfig_tlv_helper(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_info_obj *info, int32_t type,
    int query);
int if_pfe_ifl_switchover_status_tlv(struct ifl_t *ifl, const uint8_t *tlv);
int if_pfe_dynifbw_update(struct ifl_t *ifl, const uint8_t *record);

// A unit change request as the media unit hooks hand it over.
struct ifl_cfg_req {
	const struct if_info_obj *raw;      // may be null
	const struct if_item_list *list;    // may be null
};
int if_pfe_iflconfig_change(struct ifl_t *ifl, int op, const struct ifl_cfg_req *req);
int if_pfe_iflconfig_delete(struct ifl_t *ifl, int op, const struct ifl_cfg_req *req);
// Offers the unit TLV store to the interface model (if_req_svcs).
void if_pfe_ifl_svc_init(void);

// The unit flag a point change's item 300 sets and clears.
inline constexpr uint16_t IFL_KF_PC_OPTION = 0x080;

// Unit point changes: 0 or the first errno; change bits accumulate.
int if_pfe_iflpointchange(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_pc_req *pc);
int if_pfe_iflpointchange_field(uint32_t field, struct ifl_t *ifl, const struct if_pc_req *pc, uint32_t *changes);
int if_pfe_iflpointchange_tlv(const uint8_t *tlv, uint32_t type, struct ifd_t *ifd, struct ifl_t *ifl,
    const struct if_pc_req *pc, const struct if_info_item *item, uint32_t *changes);
// The walk behind a unit point change: a media's item hook takes an item
// first (its result, or -1 to leave it to the common handler).
using if_pfe_ifl_pc_item_t = int (*)(struct ifl_t *ifl, const struct if_info_item *item, uint32_t *changes);
int if_pfe_iflpointchange_apply(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_pc_req *pc, uint32_t *changes,
    if_pfe_ifl_pc_item_t item_hook);
int if_ifl_link_status_pointchange_tlv(struct ifl_t *ifl, const struct if_info_item *item, uint32_t *changes);

// The unit's kept configuration as raw TLVs for its routing-socket
// messages (a device's unit information hook): the bytes it may write
// without a buffer, else the bytes written (never more than room).
uint32_t if_pfe_linfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room);

// The unit's kept configuration as information items of its encoded
// routing-socket message: its dynamic bandwidth and link-down reason
// (none for a delete); 0 or an errno (12 when an item finds no room).
int if_pfe_linfo_items(int op, struct ifl_t *ifl, struct iff_info_builder *b);

// Per-unit option tables keyed by the unit index: ACI VLAN options (the
// dynamic profile's name, 65 bytes) and advisory speeds (upstream, then
// downstream). Only some products keep them; elsewhere the options are
// ignored. A null value removes the unit's entry.
inline constexpr uint32_t IFL_ACI_VLAN_LEN = 65;
inline constexpr uint32_t IFL_ADVISORY_LEN = 8;
void if_pfe_aci_vlan_init(void);
void if_pfe_advisory_options_init(void);
int if_pfe_aci_vlan_options_proc(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *value);
int if_pfe_advisory_options_proc(struct ifl_t *ifl, const uint8_t *value);
// The unit's entry, or null.
const uint8_t *if_pfe_aci_vlan_options_get(const struct ifl_t *ifl);
const uint8_t *if_pfe_advisory_options_get(const struct ifl_t *ifl);
// Add the unit's entry as an information item; 0, or 12 without room.
int if_pfe_aci_vlan_options_linfo(struct ifl_t *ifl, struct iff_info_builder *b);
int if_pfe_advisory_options_linfo(struct ifl_t *ifl, struct iff_info_builder *b);

// Platform: storm control is offered.
extern int if_pfe_storm_control_platform;

#endif
