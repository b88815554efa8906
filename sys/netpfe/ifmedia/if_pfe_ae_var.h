#ifndef _NETPFE_IF_PFE_AE_VAR_H_
#define _NETPFE_IF_PFE_AE_VAR_H_

// The aggregated-Ethernet bundle device record, shared by the bundle code
// (if_pfe_ae.cc) and its link protection (if_pfe_ae_lp.cc) only.
//
// Locks: Giant.
#include "sys/net/if/if.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_bfd.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_mcae.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/sys/callout.h"

// A member's held-back link event.
struct ae_evq_link {
	uint16_t ifd_index;          // the member device, 0 a free entry
	uint8_t state;               // AE_EVQ_*
};

// A link-protection subgroup as the selection counts it.
struct lp_subgrp {
	char name[65];
	uint16_t weight;     // the counted members' weights
	uint8_t uplinks;     // counted members
	int8_t type;         // 1 primary, 2 backup
	uint8_t state;       // 0 not yet chosen, 1 active, 2 backup
	uint8_t index;       // 1 or 2
};

// A configured subgroup: its name and type.
struct lp_subgrp_cfg {
	char name[65];
	uint8_t type;
};

inline constexpr uint32_t AE_SDL_LEN = 18;

// A flavour's hooks into the aggregated-Ethernet code, by slot; an empty
// slot leaves the plain behaviour.
struct if_info_item;
struct pfe_peer_t;
struct ifd_req;
struct ae_ifd_ops {
	// 2: a bundle unit's configuration items on its add (1) and change
	// (2); an errno.
	int (*ifl_tlv_config)(struct ifd_t *bundle, struct ifl_t *unit, const struct ifd_req *req, int op);
	// 5: a device item before the plain handling; non-zero ends it.
	int (*ifdconfig_tlv)(uint32_t type, struct ifd_t *bundle, const uint8_t *tlv, const struct if_info_item *item);
	// 6: the flavour's items after the plain ones: bytes written at area,
	// or the room they need when area is null.
	uint32_t (*devinfo)(struct ifd_t *bundle, uint8_t *area);
	void (*linkstate_ifd_change)(struct ifd_t *member);            // 7
	struct ifd_t *(*get_forwarding_link)(struct ifd_t *bundle);    // 9
	int (*ifdupdate)(struct ifd_t *bundle, struct pfe_peer_t *peer);   // 11
	int (*update_child_link_active_state)(struct ifd_t *member);  // 12
	// 13: a member's record is to go; non-zero keeps it (the flavour
	// releases it later).
	int (*delete_cifd_from_pifd)(struct ifd_t *bundle, struct ae_cifd_t *port);
};

// The bundle's option block (reported as item 69): the option opcodes'
// bytes, the tag protocol identifiers at 8.
inline constexpr uint32_t AE_OPTIONS_LEN = 48, AE_OPT_TPID_AT = 8, AE_OPT_TPID_LEN = 32;
inline constexpr uint32_t AE_ESI_ID_LEN = 10, AE_ESI_LEN = 11;   // the identifier, then the mode byte
inline constexpr uint32_t AE_AUTOCONF_LEN = 9432;
inline constexpr uint32_t AE_FILTER_MAX = 1024;   // filter indexes of a bundle (20 below 1 Gbit/s)
inline constexpr uint32_t AE_PARENT_OPTIONS_LEN = 168;
struct ae_ifd {
	struct ifd_t ifd;
	struct ether_dev ed;        // host packets leave through a member link
	uint8_t lladdr[AE_SDL_LEN];
	uint8_t hwaddr[AE_SDL_LEN];
	uint8_t min_links;
	uint64_t min_bandwidth;
	// What a change keeps of the request's media settings.
	uint8_t link_word;
	uint16_t media_flags;
	uint8_t card_assoc;              // card associations of members wanted
	uint32_t cfg_word0;              // three configuration words, stored and compared only
	uint8_t cfg_word1;
	uint64_t cfg_word2;
	uint32_t lacp_actor_key;         // the device's LACP id (its SNMP index)
	uint8_t aeifd_flags;             // AEIFD_*
	uint8_t aeifd_flavour;           // AE_FLAVOUR_*, 0 a plain bundle
	uint8_t aeifd_lp_state;          // LINK_PROT_STATE_*
	uint8_t link_protect;            // static link protection (options item), told to members' engines
	uint8_t lp_backup_state;         // a member not active: 0 accept data, 1 discard data, 2 down
	struct lp_subgrp_cfg lp_cfg[2];  // a non-empty first name: subgroup protection
	struct lp_subgrp *aeifd_lp_subgroups[2];   // both null unless subgroups are active
	struct callout_handle aeifd_lp_timer;
	bool aeifd_lp_timer_armed;
	uint8_t aeifd_oldest_link;
	const struct ae_ifd_ops *aeops;  // the flavour's hooks here, null for a plain bundle
	uint8_t frr_optimize;            // link reports of members are held back (the event queue)
	struct ae_ifd *evq_next;         // in the event queue
	bool evq_queued;
	uint32_t evq_hold;               // ticks left before the bundle is processed
	struct ae_evq_link evq_link[AGG_MAX_LINKS];
	struct lacp_aggr lacp;           // LACP of the members, by link index
	struct ae_bfd *aeifd_bfd;        // micro-BFD configuration, null while off
	struct mcae_info *mcae;          // multichassis record (M_IFDEVICE), null until its first item
	uint64_t aeifd_filter_bits[AE_FILTER_MAX / 64];   // filter indexes the bundle's list holds
	uint8_t aeifd_parent_options[AE_PARENT_OPTIONS_LEN];   // item 70 as last given, reported back
	uint8_t aeifd_options[AE_OPTIONS_LEN];
	uint8_t *aeifd_esi;              // AE_ESI_LEN bytes (M_DEVBUF), null outside a segment
	uint8_t *aeifd_autoconf;         // AE_AUTOCONF_LEN bytes (M_DEVBUF), null until the first block
};

// aeifd_flavour: a multichassis bundle (set by its first multichassis
// item), a redundant-Ethernet, fabric or ats one (set by its device add).
inline constexpr uint8_t AE_FLAVOUR_MCAE = 0x01;
inline constexpr uint8_t AE_FLAVOUR_RETH = 0x02, AE_FLAVOUR_FAB = 0x04, AE_FLAVOUR_ATS = 0x10;
// aeifd_flags: the bundle's link speed is its first member's; the bundle
// is LAG-enhanced.
inline constexpr uint8_t AEIFD_SPEED_FROM_LINK = 0x01, AEIFD_LAG_ENHANCED = 0x02;
// The bundle's link speed (its options item's first word), 0 while unknown.
uint64_t ae_link_speed(struct ifd_t *bundle);
// A member unit joining an unstacked bundle unit: a bundle without a link
// speed takes the member's (a mixed-rate one keeps none), and a member of
// another speed on a platform that wants one speed is refused with
// E_AGG_SPEED_MISMATCH, its families marked IFFF_AGG_NOT_IN_BUNDLE (the
// mark goes when it is taken).
int ae_link_speed_join(struct ifl_t *unit, struct ifl_t *member);
// The bundle's last member device left: a link speed taken from a member
// goes with it.
void ae_link_speed_last_left(struct ifd_t *bundle);
// The shared device add of the flavours: the caller allocated the record
// zeroed (at least an ae_ifd) and set its device's ifd_lag_ops and aeops.
// On failure the record is released here.
int ae_generic_ifd_add(struct ae_ifd *d, const char *name, uint32_t len, void *arg);
// Redundant Ethernet: whether only active members count, and the hold
// timer stopped as the bundle goes.
bool if_pfe_reth_counts_active_only(struct ifd_t *bundle);
void if_pfe_reth_stop_hold_timer(struct ifd_t *bundle);
// The daemon reports a member detached: true when its redundant-Ethernet
// bundle (with a state) has taken it: the member is down, or its loss
// holds the bundle.
bool if_pfe_reth_lacp_detached(struct ifd_t *member);
// Slots 24 and 20 of the aggregated-Ethernet flavours, as a member
// device's last unit leaves: its LACP stops with the port's own values
// (kernel LACP only), then its record goes, or stays parked naming no
// device while the flavour's hook keeps it.
void ae_cleanup_lacp(struct ifd_t *bundle, uint32_t link);
void ae_delete_cifd_from_pifd(struct ifd_t *bundle, struct ifd_t *member, uint32_t link);
// Slot 19 of the redundant-Ethernet table: the aggregated-Ethernet
// record, then the member's first activity.
int reth_add_cifd_to_pifd(struct ifd_t *bundle, struct ifd_t *member, struct ifl_t *member_unit);
// Slots 14, 15 and 26: the redundant-Ethernet unit record (its group and
// state) and its items in the unit's information.
void if_pfe_reth_ifl_config_add(struct ifl_t *unit);
uint32_t reth_ifl_config_alloc_add(struct ifd_t *bundle);
int reth_agg_iflinfo(struct ifd_t *bundle, struct ifl_t *unit, struct iff_info_builder *b);
// A member unit after its bundle's hold ended: out of the aggregate next
// hops when it cannot carry.
void ae_linkstate_nh_delete(struct ifl_t *member);
// Every member unit of a bundle re-checked against the next hops.
void ae_linkstate_ifd_change_status(struct ifd_t *bundle, struct ifd_t *member);
// lagc_link_flags: the member's next-hop weights are to be sent again.
inline constexpr uint8_t LAGC_RESEND_WEIGHTS = 0x80;
// Whether a member record is active (link protection, redundant Ethernet).
bool ae_cifd_active(const struct ae_cifd_t *port);
// A bundle that took the multichassis options.
bool if_pfe_mcae_is_mcae_ifd(struct ifd_t *ifd);
// A multichassis bundle unit's colour to an engine with each update of the
// unit (IF management 230): the unit's index, then the colour octet (type
// 1: its low four bits, type 2: shifted up by four). An add of a unit
// without colour sends none. 0 or an errno.
inline constexpr uint16_t IF_MSG_MCAE_COLOR = 230;
struct __attribute__((packed)) if_msg_mcae_color_body {
	uint8_t ifl[4];
	uint8_t color;
	uint8_t pad[3];
};
static_assert(sizeof(struct if_msg_mcae_color_body) == 8);
uint8_t mcae_color_octet(uint8_t type, uint8_t color);
int mcae_ifl_pfe_update(struct ifl_t *unit, int op, struct pfe_peer_t *peer);
// A member unit of a multichassis bundle unit takes the unit's colour
// (an Ethernet member, its engines' record); a joining member takes it
// while the unit has one.
int propagate_mcae_color_to_ifl(struct ifl_t *unit, struct ifl_t *member);
void ae_mcae_member_join(struct ifl_t *unit, struct ifl_t *member);
int mcae_init(struct ifd_t *bundle);
// A multichassis device item (280, 283, 284) by configuration or by point
// change (where the options are EOPNOTSUPP): 0 or an errno.
int mcae_ifdconfig_tlv(uint32_t type, struct ifd_t *bundle, const uint8_t *v, uint32_t len, bool pointchange);

// 0 when a bundle's link-level record is usable: family AF_LINK, a
// 6-byte address that fits, nothing past it; else logged, EINVAL.
int ae_validate_sdl(const uint8_t *sdl, const char *name, uint32_t nlen);
// The bundle record of an aggregated-Ethernet bundle device, or null.
struct ae_ifd *ae_ifd_of(struct ifd_t *ifd);
bool ae_subgroups_active(const struct ae_ifd *d);
// The bundle and its units after link protection moved its members.
void ae_lp_reevaluate(struct ifd_t *bundle);

// The device items the plain bundle code leaves to this one (the option
// opcodes, the backup's option block, the tag protocol identifiers, the
// backup's extended filters, autoconfiguration, the segment identifier);
// others are logged and accepted. 0 or an errno.
struct if_info_item;
int ae_ifdconfig_item(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item);
// A member's STP-enabled option byte follows the bundle's.
void propagate_stp_enable_to_children(struct ifd_t *bundle, uint8_t value);
// A member's copy of the bundle's autoconfiguration block (null zeroes it).
int add_autoconf_to_cifd(struct ifd_t *member, const uint8_t *block);
// The segment identifier and mode; an all-zero identifier removes it.
int if_pfe_ae_esi_info(struct ifd_t *bundle, const uint8_t *esi);
// A joining member takes the bundle's options and autoconfiguration; a
// leaving one's bundle option bytes are cleared (slot 25).
void ae_member_options_join(struct ifd_t *bundle, struct ifd_t *member);
void ae_cleanup_ge_config(struct ifd_t *member);
// The bundle's replication descriptor {AE_REP_INFO_TYPE,
// AE_ADDI_NH_VERSION, version}: version 0 the aggregate next hops, 1 the
// container ones. A backup's add that carries object-index entries takes
// the master's version from it (EINVAL for a missing or unknown one).
inline constexpr uint32_t AE_REP_INFO_TYPE = 8, AE_ADDI_NH_VERSION = 5;
struct if_obj_entry;
int if_pfe_ae_ifd_rep_info(struct ifd_t *ifd, struct if_obj_entry *out);
int ae_nh_version_from_master(const char *name, uint32_t nlen, const struct ifd_req *req);
// The report's parts of this code: whether the product reports a
// segment identifier, and the report's own items (the descriptor as an
// object-index item, the autoconfiguration block while any of its sections
// is marked); 0 or ENOMEM.
bool ae_esi_reported(void);
// The bundle's point change: its flags and fields, then its own items
// (link protection's LACP switch, the segment identifier, the opcodes a
// point change may set), the rest as every device's. 0 or the first error.
int if_pfe_ae_ifdpointchange(struct ifd_t *ifd, int op, void *request);
// Bundle units' own items on their add and change (unstacked units):
// the forwarding options (item 352) of an aggregated-Ethernet unit, and a
// multichassis unit's colour (item 306, a backup's) and inter-chassis
// links (item 307). 0 or an errno.
int ae_ifl_items(struct ifd_t *ifd, struct ifl_t *unit, const struct ifd_req *req);
// The forwarding options of a unit of an aggregated-Ethernet device,
// made when asked (null: no memory, or not such a unit); an item's body
// taken (EINVAL without item or unit; the unit reported when they change).
struct agg_fwd_options *agg_pfe_get_fwd_options(struct ifl_t *unit, int create);
int agg_pfe_fwd_options_proc(struct ifd_t *ifd, struct ifl_t *unit, const uint8_t *v, uint32_t len);
// IF management 248: a unit's forwarding options to an engine, with every
// update of a multichassis unit (after its colour). 0 or an errno.
inline constexpr uint16_t IF_MSG_AGG_FWD_OPTIONS = 248;
struct __attribute__((packed)) if_msg_agg_fwd_body {
	uint8_t ifl[4];
	uint8_t stateful;
	uint8_t lb;
	uint8_t rebalance[2];
};
int ae_ifl_pfe_fwd_update(struct ifl_t *unit, int op, struct pfe_peer_t *peer);
// A unit's information: its forwarding options item; a multichassis
// unit's inter-chassis links (mode 2 only). 0 or ENOMEM.
struct iff_info_builder;
int ae_agg_iflinfo(struct ifd_t *bundle, struct ifl_t *unit, struct iff_info_builder *b);
int mcae_icl_iflinfo(struct ifd_t *bundle, struct ifl_t *unit, struct iff_info_builder *b);
// Slot 17 of the multichassis table: the unit's inter-chassis links go.
void mcae_iflconfig_delete(struct ifl_t *unit);
extern int debug_aggr;
struct ifd_devinfo_req;
int ae_devinfo_items(struct ifd_t *ifd, struct ifd_devinfo_req *req);

#endif
