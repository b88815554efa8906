#ifndef _NET_MNH_H_
#define _NET_MNH_H_

// Multicast next hops (kind 10): one per (family, interface list, layer-2
// flag), forwarding to every unit of the list, always beneath an indirect
// next hop so that they can be replaced make-before-break: a standby is
// built, the engines acknowledge it, the indirect next hop is switched to
// it, the engines acknowledge that, and only then the old one goes.
//
// Locks: none of its own (routing-socket request and ifstate
// acknowledgement paths, Giant).
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/mnh_list.h"
#include "sys/net/nexthop/rnh.h"

inline constexpr uint8_t RNH_MNH_CHILD = 23;
inline constexpr int32_t MAX_MNH_CHILDREN = 128;

// State flags.
inline constexpr uint16_t MNH_ACTIVE = 0x01;
inline constexpr uint16_t MNH_CHANGE_PENDING = 0x02;
inline constexpr uint16_t MNH_CHANGE_UNDER_WAY = 0x04;
inline constexpr uint16_t MNH_ACTIVATING = 0x08;
inline constexpr uint16_t MNH_STANDBY = 0x10;
inline constexpr uint16_t MNH_ACK_EXPECTED = 0x20;
inline constexpr uint16_t MNH_L2 = 0x40;
inline constexpr uint16_t MNH_IRB_INDR_ACK = 0x80;
inline constexpr uint16_t MNH_IN_CHANGE = MNH_CHANGE_PENDING | MNH_CHANGE_UNDER_WAY | MNH_ACTIVATING;

inline constexpr uint32_t MNH_KF_NOT_FORWARDING = 0x80;   // rnh_kflags of a standby
inline constexpr uint32_t MNH_UF_L2 = 0x1;                // rnh_uflags of a layer-2 record

struct rnh_mnh_t {
	struct rnh_t mnh_nh;
	struct iflist *mnh_list;           // one reference held
	struct rnh_t *mnh_children[MAX_MNH_CHILDREN];
	int32_t mnh_nchildren;
	uint16_t mnh_state;
	struct rnh_t *mnh_linked;          // the other record of a replacement
	struct rnh_t *mnh_indr;            // the indirect next hop over this one
	uint32_t mnh_acks;
	struct rnh_t *mnh_comp;            // multicast composite of the same members
};

// The information of a request that carries a list: bit 0 of flags asks
// for the layer-2 table.
struct mnh_info {
	struct iflist *list;
	uint32_t flags;
};
inline constexpr uint32_t MNH_INFO_L2 = 0x1;

// Counters, only counted.
inline constexpr int MNH_STATS = 22;
extern uint32_t mnh_stats[MNH_STATS];
// The platform's multicast extension: children sized for it.
extern int platform_has_mcast_ext;

struct rnh_mnh_t *mnh_of(struct rnh_t *nh);
const struct rnh_mnh_t *mnh_of(const struct rnh_t *nh);

// info_kind 1: info is a struct mnh_info; 0: index names an existing one.
int mnh_mnhrequest(uint32_t index, int info_kind, void *info, struct rnh_t **out, uint8_t lr,
    rnh_output_t output, uint8_t af);
// which (IPv4): 1 the layer-2 table, 2 the plain then the layer-2 table,
// any other the plain table.
struct rnh_t *mnh_getmnh(uint32_t key, uint8_t af, int which);
struct rnh_t *mnh_getinh(uint32_t key, uint8_t af);
void mnh_mnhfree(struct rnh_t *nh);
void mnh_change(uint32_t index);
void mnh_ifstate_nh_ack(struct rnh_t *nh, int kind);
void mnh_change_ack(struct rnh_t *standby);
void mnh_indirect_ack(struct rnh_t *nh);
void mnh_set_active(struct rnh_t *nh, struct rnh_t *indr);
uint32_t mnh_minmtu(const struct rnh_t *nh);
bool mnh_is_mbb_in_progress(const struct rnh_t *nh);
const struct iflist *mnh_iflist(const struct rnh_t *nh);
// The list as far as the engines keep it for this record: null while
// another record (the one that replaced it) forwards over the same list,
// whose engine copy must outlive this record.
const struct iflist *mnh_iflist_own(const struct rnh_t *nh);
struct rnh_t *mnh_get_indr_nh(const struct rnh_t *nh);
void set_indr_mnh_ack(struct rnh_t *nh, int on);
bool is_indr_mnh_ack(const struct rnh_t *nh);
// Packet output of multicast next hops.
int mnh_output(struct rnh_t *nh, void *m, int flags);
// The output method of a family's multicast next hops (mnh_output for a
// family that registered none).
using mnh_output_t = rnh_output_t;
void mnh_output_register(uint8_t af, mnh_output_t output);
mnh_output_t mnh_family_output(uint8_t af);
// The interface-list kind of a request's list: IPv4 0 (layer-2: 5), IPv6
// 2; -1 for another family.
int mnh_iflist_kind(uint8_t af, uint32_t flags);

// ifl_kflags: the unit's replacements were started by a membership change;
// its change is reported once the last of them completes.
inline constexpr uint16_t IFL_KF_MNH_CHANGE = 0x1000;

void mnh_init(struct mnh_head *head);
// old null: add new; else replace old by new, or remove old without new.
int mnh_attach(struct mnh_head *head, struct ifl_t *unit, struct rnh_t *new_nh, struct rnh_t *old_nh);
// Every member unit's device hears of nh (replacing other), or of the
// removal of nh and other.
void mnh_inform(struct rnh_t *nh, struct rnh_t *other, int remove);
int mnh_report_membership_change(struct ifl_t *unit, struct mnh_head *head, int in_flight, uint32_t flags);
int mnh_report_membership_change_on_parent_ifl(struct ifl_t *unit);
// Replay of the membership changes a replica remembered, after it became
// master; mnh_handle_in_flight also replays the IRB acknowledgement list.
void mnh_in_flight(void);
void mnh_handle_in_flight(void);
void mnh_ifl_cleanup(struct mnh_head *head);
void mnh_dequeue_in_flight(struct mnh_head *head);
// Heads waiting in the flight list (newest first), for inspection.
uint32_t mnh_flight_count(void);

#endif
