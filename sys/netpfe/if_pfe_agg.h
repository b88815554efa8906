#ifndef _NETPFE_IF_PFE_AGG_H_
#define _NETPFE_IF_PFE_AGG_H_

// Bundles as the next-hop download sees them: per bundle unit, the member
// table by link index and the container information (the bundle's list of
// container next-hop records). The bundle configuration that fills them
// calls the join and leave entry points of the container next hops.
//
// Locks: Giant for everything; the bundle's list of container records is
// changed under the container-interface lock as well.
#include "sys/sys/types.h"

struct ifl_t;
struct ifd_t;
struct iff_t;
struct bit_vector;
struct pfe_peer_t;
struct cont_nh_info;
struct avlt_desc;

inline constexpr uint32_t AGG_MAX_LINKS = 64;
extern uint32_t agg_max_links;   // net.link.agg.agg_max_links
inline constexpr uint32_t AE_MAX_LINKS_DEFAULT = 8;
extern uint32_t ae_max_links;    // net.link.agg.ae_max_links: members of one aggregated-Ethernet bundle unit

// A member link's state kept for the container next hops: the parents
// whose child on the link no engine has acknowledged yet, and whether the
// link may carry traffic.
struct agg_member {
	struct ifl_t *ifl;
	struct bit_vector *peers;   // peers told of the member's family
	uint32_t pending_nh;
	uint8_t ready;
	uint8_t select;     // container-selection byte: a preferred member
};

struct cont_info {
	struct cont_nh_info *head;      // ci_lock
};

struct agg_info;
struct agg_bundle {
	struct agg_bundle *next;
	struct ifl_t *ifl;
	struct bit_vector *peers;   // peers sent the bundle unit
	struct agg_member link[AGG_MAX_LINKS];
	struct cont_info cont;
	struct agg_info *agg;       // aggregate next hops of the bundle, or null
	uint8_t lb_flags;           // load balancing: 0x10 by member speed
	uint32_t lb_mode;           // balancing mode: bit 0 by member speed
	struct avlt_desc *stats;    // the bundle unit's counters by engine, or null
};

struct agg_bundle *if_pfe_agg_get_bundle(struct ifl_t *unit);
struct cont_info *if_pfe_lag_get_cont_info(struct ifl_t *unit);
// The bundle of a bundle unit, made when missing (null: no memory).
struct agg_bundle *if_pfe_agg_bundle_create(struct ifl_t *unit);
// Only a bundle with no member and no container record goes: EBUSY else.
int if_pfe_agg_bundle_destroy(struct ifl_t *unit);
struct ifl_t *agg_get_member(const struct agg_bundle *b, uint32_t link);
struct agg_member *agg_get_member_state(struct ifl_t *unit, struct ifl_t *member);
// The member's link index, or agg_max_links when it is not in the bundle.
uint32_t agg_get_ifl_link_index(struct ifl_t *unit, struct ifl_t *member);

// A member link joins at a link index (EINVAL past the table or for a
// unit that is no bundle, EEXIST for a taken index or a member already
// in); its container children are made at once.
int if_pfe_agg_link_add(struct ifl_t *unit, uint32_t link, struct ifl_t *member);
// A member link leaves: its children are taken out of every parent and
// handed back in *list (null when there were none) for
// rt_pfe_nh_container_cifl_remove_done once the leave is delivered.
int if_pfe_agg_link_remove(struct ifl_t *unit, struct ifl_t *member, uint32_t **list);

// A peer's bit in a bundle's or member's vector (made on first use):
// set gives 0 or ENOMEM, a vector not yet made holds no bit.
int agg_peer_set(struct bit_vector **v, uint32_t slot);
bool agg_peer_isset(const struct bit_vector *v, uint32_t slot);
void agg_peer_reset(struct bit_vector **v, uint32_t slot);

// The number of member links of a bundle unit (0 for a unit without bundle).
uint32_t agg_num_child_links(struct ifl_t *unit);

// The bundle that has this member, or null.
struct agg_bundle *if_pfe_agg_bundle_of_member(struct ifl_t *member, uint32_t *link);

// Membership messages to the peers (IF management 87 and 88): a member is
// announced to a peer once the peer holds both the bundle unit and the
// member's family, whichever comes second.
inline constexpr uint16_t IF_MSG_IFL_AGG_ADD = 87;
inline constexpr uint16_t IF_MSG_IFL_AGG_REMOVE = 88;
struct __attribute__((packed)) if_msg_agg_body {
	uint8_t bundle[4];
	uint8_t member[4];
	uint8_t pad[2];
	uint8_t ima_weight[2];     // add only; 0xffff: none
};
static_assert(sizeof(struct if_msg_agg_body) == 12);
int if_msg_agg_add(struct ifl_t *bundle, struct ifl_t *member, struct pfe_peer_t *peer);
int if_msg_agg_remove(struct ifl_t *bundle, struct ifl_t *member, struct pfe_peer_t *peer, uint32_t bundle_index,
    uint32_t member_index);
// The bundle unit reached the peer; a member family reached the peer.
int rt_pfe_agg_join(struct pfe_peer_t *peer, struct ifl_t *bundle);
int rt_pfe_agg_add(struct iff_t *member_family, struct pfe_peer_t *peer);
// Whether a member is announced at all (a family may ask not to be).
bool rt_pfe_agg_announced(struct ifl_t *bundle, const struct agg_member *m);
// After a relay-group split: the new peer index takes the old one's bit
// (a member family's record; a bundle unit, live, or null once deleted).
struct rts_ifstate_ident;
void iff_fixup_post_relayg_split(struct rts_ifstate_ident *ident, uint32_t old_index, uint32_t new_index);
void if_pfe_agg_fixup_post_relayg_split(void *del_part, struct ifl_t *unit, uint32_t old_index, uint32_t new_index);
// Whether a family takes part in a bundle's membership.
bool rt_pfe_agg_member_family(uint8_t af);

// Aggregated-Ethernet bundle devices: whether a device is one, and its
// state once its members changed (up while enough members are).
bool ifd_is_ae_bundle(const struct ifd_t *ifd);
void ae_bundlestate_ifd_change(struct ifd_t *bundle);
// Host packets of a bundle: the member that carries them (the oldest up
// member), the member of the lowest link index, and the output that sends
// a packet of a bundle unit on a member as TTP (0 or an errno; the packet
// is consumed on success and on ENETDOWN only).
struct ifd_t *ae_get_forwarding_link(struct ifd_t *bundle);
struct ifd_t *lag_get_first_link(struct ifd_t *bundle);
struct mbuf;
int if_pfe_ae_ttp_output(struct ifd_t *bundle, struct mbuf *m);
// The unit a frame received on rcv is for: a member's bundle unit, else rcv.
struct ifl_t *if_pfe_ae_input_unit(struct ifl_t *rcv);

void ci_lock(void);
void ci_unlock(void);
void rt_pfe_nh_cont_info_remove(struct cont_info *ci, struct cont_nh_info *rec);

#endif
