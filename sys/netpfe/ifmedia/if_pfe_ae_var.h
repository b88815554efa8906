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
	uint8_t aeifd_flags;
	uint8_t aeifd_lp_state;          // LINK_PROT_STATE_*
	uint8_t link_protect;            // static link protection (options item), told to members' engines
	uint8_t lp_backup_state;         // a member not active: 0 accept data, 1 discard data, 2 down
	struct lp_subgrp_cfg lp_cfg[2];  // a non-empty first name: subgroup protection
	struct lp_subgrp *aeifd_lp_subgroups[2];   // both null unless subgroups are active
	struct callout_handle aeifd_lp_timer;
	bool aeifd_lp_timer_armed;
	uint8_t aeifd_oldest_link;
	const struct lag_ifd_ops *ops;   // the flavour's answers to the generic aggregate code
	uint8_t frr_optimize;            // link reports of members are held back (the event queue)
	struct ae_ifd *evq_next;         // in the event queue
	bool evq_queued;
	uint32_t evq_hold;               // ticks left before the bundle is processed
	struct ae_evq_link evq_link[AGG_MAX_LINKS];
	struct lacp_aggr lacp;           // LACP of the members, by link index
	struct ae_bfd *aeifd_bfd;        // micro-BFD configuration, null while off
	struct mcae_info *mcae;          // multichassis record (M_IFDEVICE), null until its first item
};

inline constexpr uint8_t AE_FLAVOUR_MCAE = 0x01;   // aeifd_flags: a multichassis bundle
// A bundle that took the multichassis options.
bool if_pfe_mcae_is_mcae_ifd(struct ifd_t *ifd);
int mcae_init(struct ifd_t *bundle);

// The bundle record of an aggregated-Ethernet bundle device, or null.
struct ae_ifd *ae_ifd_of(struct ifd_t *ifd);
bool ae_subgroups_active(const struct ae_ifd *d);
// The bundle and its units after link protection moved its members.
void ae_lp_reevaluate(struct ifd_t *bundle);

#endif
