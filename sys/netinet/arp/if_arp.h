#ifndef _NETINET_IF_ARP_H_
#define _NETINET_IF_ARP_H_

// ARP built as next hops: every IPv4 neighbour on an Ethernet-like family
// is an arpnh (a next hop with an ARP part) owned by its /32 host route.
// Entries wait for their next deadline on one of four queues (trees keyed
// by deadline); two callouts drain them. This file also holds the ARP
// slots of the IPv4 link procedure tables.
//
// Locks: none of its own. The queues, counters and hold queues are guarded
// by Giant: the callouts are not multiprocessor-safe, and the request
// paths run under the same serialisation.
#include "sys/net/if/if.h"
#include "sys/net/tree/patricia.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/sys/types.h"

struct mbuf;
struct sysctl_req;

// Queues.
inline constexpr uint8_t ARPT_Q_PERM = 0;
inline constexpr uint8_t ARPT_Q_TIMO = 1;
inline constexpr uint8_t ARPT_Q_REARP = 2;
inline constexpr uint8_t ARPT_Q_RETRY = 3;
inline constexpr uint8_t ARPT_Q_MAX = 4;
inline constexpr uint8_t ARPT_Q_NONE = 255;
// Packets an unresolved entry holds at most, whatever holdpkts says.
inline constexpr int ARP_HOLD_MAX = 255;

// rnh_flags of an entry.
inline constexpr uint16_t ARPF_ENTRY = 0x0001;   // always set
inline constexpr uint16_t ARPF_PUBLISH = 0x0020;
inline constexpr uint16_t ARPF_PERM = 0x0040;
inline constexpr uint16_t ARPF_REQ_MASK = 0x0360; // what a request may carry in
// The 64-bit next-hop flag word: a permanent entry.
inline constexpr uint64_t ARP_FWDF_PERM = 1ull << 41;
// Family flag bits (iff_flags) ARP reads.
inline constexpr uint64_t IFF_F_NO_RESOLVE = 1ull << 47;
inline constexpr uint64_t IFF_F_NO_LEARN = 1ull << 52;
// Kernel flag of an entry whose clone owns a MAC filter.
inline constexpr uint32_t RNHKF_ARP_MACFILTER = 0x200;

// The IPv4 socket address of an entry.
struct arp_sin {
	uint8_t sin_len;                   // 16
	uint8_t sin_family;                // 2
	uint16_t sin_port;
	uint8_t sin_addr[4];               // network order
	uint8_t sin_zero[8];
};
static_assert(sizeof(struct arp_sin) == 16, "an IPv4 socket address is 16 bytes");

// The ARP next hop. The family's link-layer length (slot 21) of rewrite
// bytes follows the record. The address record of the entry (the ifa_t
// whose subnet it is on) is kept in rnh_llinfo; the underlying layer-2
// unit in rnh_sec_ifl_index.
struct arpnh {
	struct rnh_t an_rnh;
	uint8_t an_tag[RNH_TAG_SIZE];        // the label tag part (rnh_get_tag)
	struct arp_sin an_sin;
	struct patnode arp_patnode;
	uint8_t an_key[4];                 // an_expire big-endian: the tree key
	uint32_t an_expire;                // ARP time; 0 none
	struct arpnh *an_next, *an_prev;   // entries of the same deadline
	struct mbuf *an_hold, *an_hold_tail;
	struct arpnh *an_parent_nh;
	uint16_t an_retries;
	uint8_t an_vrrp_resolved;
	uint8_t an_vrrp_group;
	uint8_t an_onq;
	uint8_t an_hold_count;
	uint8_t an_l2len;
	uint8_t an_mac_offset;
	uint8_t an_l2rewrite[];
};

static inline bool RNH_IS_ARP(uint8_t type)
{
	return type == RNH_UNICAST || type == RNH_HOLD || type == RNH_DISCARD;
}
static inline struct arpnh *arpnh_of(struct rnh_t *nh) { return reinterpret_cast<struct arpnh *>(nh); }
// Bytes of rewrite room an entry was made with.
static inline uint32_t arpnh_l2cap(const struct arpnh *an)
{
	return an->an_rnh.rnh_size > sizeof(struct arpnh) ? an->an_rnh.rnh_size - (uint32_t)sizeof(struct arpnh) : 0;
}
// Whether a next hop is an entry of this layer.
bool arp_is_entry(const struct rnh_t *nh);
// The neighbour address of an entry, host order.
uint32_t arp_addr(const struct arpnh *an);

// Driver next-hop operations (slot 19).
inline constexpr int ARP_DRV_ADD = 1;
inline constexpr int ARP_DRV_CHANGE = 2;
inline constexpr int ARP_DRV_DELETE = 3;

// Statistics (the arp_stats block; counters in this order).
#include "sys/sys/abi/arpstat.def"
extern struct arp_stats_t arp_stats;

// Cache state and knobs (net.link.ether.inet).
extern uint32_t arpt_timeouts[ARPT_Q_MAX];
extern int arp_maxtries, arp_holdpkts, arp_timer_maxexetime, arp_cache_size_threshold, arp_purging;
extern int arp_cache_size, arp_cache_qsize[ARPT_Q_MAX];
extern int arp_same_expire, arp_bad_remove, arp_sibling_remove_fail, arp_sibling_add_fail;
extern uint32_t arpt_expire_time, arpt_retry_time;
extern struct patroot arpnh_roots[ARPT_Q_MAX];
extern int zvf_arp_debug;

// ARP time: tenths of a second of uptime.
uint32_t arp_time(void);
// The jittered deadline offset of a timeout t.
uint32_t arp_jitter(uint32_t t);
// Creates the queues and callouts (done when the first family attaches;
// later calls do nothing).
void arp_init(void);

// Queue primitives.
void arp_node_insert(struct patroot *root, struct arpnh *an);
void arp_node_remove(struct patroot *root, struct arpnh *an);
void arp_q_remove(struct arpnh *an);
void arp_nh_remove_from_q(struct arpnh *an);
void arp_nh_insert_to_specific_q(struct arpnh *an, uint8_t q);
void arp_nh_remove_from_specific_q(struct arpnh *an, uint8_t q);
void arp_expire(struct arpnh *an, uint8_t q);
uint32_t arp_get_timeout(struct arpnh *an, uint8_t q);
struct arpnh *arp_node_get_next_expiry_node(struct patroot *root, struct arpnh *an);
int arpnh_find_in_arp_q(struct arpnh *an);

// Entry operations.
int arp_mark(struct arpnh *an);
int an_hold_chg_allowed(struct arpnh *an);
int arp_wait_output(struct arpnh *an, struct mbuf *m, int flags);
int arp_wait_nh_output(struct rnh_t *nh, void *m, int flags);   // the next hop's routine
void arp_flush(struct arpnh *an, int drop);
// The layer-2 unit an IRB neighbour was heard behind, as irb_nh_set_l2ifl
// records it (an entry with a valid label tag only stores it): 0, 2 or 4.
int arp_set_underlying_iflindex(struct arpnh *an, uint32_t l2ifl);
void arp_reset_underlying_iflindex(struct arpnh *an);

// Allocation and release.
struct arpnh *arp_nh_alloc(uint32_t size, uint32_t index_hint, int scope);
void arp_nh_free(struct rnh_t *nh);
int arp_free(struct arpnh *an, int delete_route, int notify_driver);
int arp_drop(struct arpnh *an, int reason, int notify_driver);
void arp_rnh_cleanup(struct arpnh *an);
void arp_rtdelete(void *arg, struct rtentry *rt);
void arp_purge(struct iff_t *iff);
void arp_purge_one(void *arg, struct rtentry *rt);
// Frees every entry of a family that goes, with its host route; routes of
// daemons over an entry keep it as a discard next hop.
void arp_flush_family(struct iff_t *iff);
void arp_change_state(int state, struct rtentry *rt);

// Layer-2 events of IRB units: 1 for a permanent entry, which the IRB
// layer leaves alone. Down resets the entry's layer-2 unit and pulls a
// TIMO deadline in to 0.3 or 0.4 s; the caller then re-arms the expire
// callout once for all entries.
int arp_process_l2ifl_up(struct arpnh *an);
int arp_process_l2ifl_down(struct arpnh *an, int report);
// A MAC move: a TIMO entry's deadline is pulled in as for a member down.
int arp_process_mac_move(struct arpnh *an);
void arp_l2ifl_down_post_process(void);

// Timers and dumps.
void arp_expire_timer(void);
void arp_retry_timer(void);
void arp_log(const char *text);
int sysctl_arp_dump(struct sysctl_req *req);

// Sends one broadcast request for the entry's address on the family.
void arprequest(struct arpnh *an, struct iff_t *iff);

// Sends one broadcast request from sha/spa for tpa (4-byte addresses,
// network order); a gratuitous one when spa is tpa. 0 or why none went.
int arp_send_request(struct iff_t *iff, const uint8_t *sha, const uint8_t *spa, const uint8_t *tpa);

// Gratuitous announcements of the family's own addresses. Without a delay
// configured (net.link.ether.inet.grat_arp_delay) a new address is
// announced at once; with one, announcements wait the delay and follow
// each other 5 ticks apart.
extern int grat_arp_delay, grat_arp_delay_ticks, grat_arp_delay_adjusted, grat_arp_count, grat_arp_on_ifup;
// Announces the address of one local next hop on the family.
void arp_announce_nh(struct rnh_t *local_nh, struct iff_t *iff);
// Cancels the family's pending announcement of a local next hop.
void arp_cancel_announce(struct rnh_t *local_nh, struct iff_t *iff);
void arp_announce(struct iff_t *iff);
void arp_stop_announce(struct iff_t *iff);
// After an address or MAC change: resolved entries take the family's
// source MAC again and its addresses are announced.
void arp_ifaddrchange(struct iff_t *iff);
void arp_newaddr(struct iff_t *iff, struct rtentry *rt);
// VRRP: with net.link.ether.inet.vrrp_vmac_in_frame on, neighbours
// resolved through a VRRP master address are sent to from the group's
// virtual MAC 00:00:5e:00:01:group, else from the family's own. A change
// of the setting revisits every Ethernet-like device.
extern int arp_vrrp_aware;
int arp_get_vrrp_aware(void);
void arp_vrrp_update_ifd(struct ifd_t *ifd);
void arp_vrrp_update_ifl(struct ifl_t *ifl);
void arp_vrrp_update_nh(struct rtentry *rt);
// An address's VRRP state from the request being handled (0, or EINVAL
// without its item): kept with the address, the neighbours of its subnet
// sent to as the state says, the family's group recorded.
struct ifa_t;
struct arp_vrrp_info {
	uint8_t group;
	uint8_t active;
};
int ifa_pointchange_vrrp_state(struct ifa_t *ifa);
// One neighbour route after a VRRP change (info null: the VRRP state went).
void arp_rtchangevrrp(const struct arp_vrrp_info *info, struct rtentry *rt);
// Applies a family change (the new MTU and 64-bit flag word): a family
// going down or up retypes its interface and ARP host routes.
int arp_iffchange(struct iff_t *iff, uint32_t mtu, uint64_t flags);

// The family's attach and detach (detach takes it off its unit too): the
// device accepts the all-hosts group (and the IPv4 multicast range when
// the unit has multicast users) while the family is attached. Filter and
// hardware errors refuse the family.
extern const uint8_t arp_all_hosts[6];
int arp_iffattach(struct ifl_t *ifl, struct iff_t *iff);
int arp_iffdetach(struct iff_t *iff);
// The unit's ARP options as information items of its message: its
// proxy-ARP mode (item 269) while proxy ARP is on, the ARP-response
// option (item 301) when set. Nothing for a delete; an unset or "any"
// kind becomes the TLV kind, which carries none; EINVAL for an items
// builder without its message, ENOMEM when an item finds no memory,
// EOPNOTSUPP (logged) for any other kind.
int arp_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);
// The family's ARP settings as information items of its message (the
// aging time, item 0x2000002, when one is set); 0.
int arp_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// The multicast-filter slot: op IF_OP_ADD or IF_OP_DELETE of the Ethernet
// prefix of an IPv4 group prefix (plen 4 to 32, the group 224 to 239).
int arp_mfilter(struct iff_t *iff, int op, uint16_t plen, const uint8_t *group);
int arp_slot_mfilter(struct iff_t *iff, void *args, uint32_t op);
// The MAC filter of an entry the system owns; nothing on devices ARP
// leaves alone.
int arp_add_mac(struct ifd_t *ifd, const uint8_t *mac, struct ifl_t *ifl);
void arp_delete_mac(struct ifd_t *ifd, const uint8_t *mac, struct ifl_t *ifl);

// The family's ARP aging time (tenths of a second) from item type 2 of
// its configuration; *changed is set when it differs from the stored one.
inline constexpr uint32_t ARP_TLV_AGING = 2;
inline constexpr uint32_t ARP_TLV_AGING_ITEM = 0x2000002;   // the same as a message item
struct if_info_item;
void arp_iff_tlv_config(struct iff_t *iff, int op, const struct if_info_item *items, uint32_t nitems, bool *changed);
// The unit's proxy-ARP mode (item 269, taken while flags, the unit's flag
// word of the request, has IFL_F_PROXY_ARP) and ARP-response option (item
// 301) from a unit request; bit 0x10 in *changed when they changed. 0.
int arp_ifl_ifinfo_process(struct ifl_t *ifl, const struct if_info_item *items, uint32_t nitems, uint32_t flags,
    int op, uint32_t *changed);
extern int arp_proxyall;
extern int arp_proxy_arp_reply_for_default;
extern int arp_no_proxy_arp_overwrite;
// Requests leave at the platform's high priority (M_CONTROL).
extern int arp_request_bump_priority;

// The family's route table; the host route of addr (types 9 and 12) on a
// unit; the longest match of addr on a unit.
struct rtb *arp_iff_rtb(struct iff_t *iff);
struct rtentry *arp_host_route(struct rtb *rtb, uint32_t addr, uint32_t ifl_index);

// Requests (the ARP slots of the link tables).
// rt_type 1, 9 or 12; nhtype RNH_UNICAST or RNH_DISCARD; l2addr a link-level
// socket address or null.
int arp_rtrequest(struct rtb *rtb, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type,
    uint32_t ifl_index, uint8_t nhtype, uint16_t nhflags, const uint8_t *l2addr, struct rtentry **out_rt);
inline constexpr int ARP_RTCLONE_ADD_ROUTE = 0x1;
inline constexpr int ARP_RTCLONE_ADD_DEST_ROUTE = 0x2;
int arp_rtclone(struct rnh_t *base_nh, struct iff_t *iff, struct ifa_t *ifa, const uint8_t *addr,
    uint16_t nhflags, const uint8_t *mac, int discard, int addroute, uint32_t l2ifl, uint8_t rt_type,
    struct rtentry **out_rt, struct arpnh **out_nh, uint32_t index = 0);
// index: on a replica, the master's index of the neighbour's next hop.
int arp_nhresolve(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr,
    struct rnh_t **out_nh, const uint8_t *tag, uint32_t index = 0);
int arp_resolve(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr,
    struct rtentry **out_rt);
// The label layer's part: a resolve with a label request makes a label next
// hop over the neighbour's entry, and the layer hears when an entry is
// resolved, falls back to waiting, or goes (by the entry's index).
inline constexpr int ARP_TAG_RESOLVED = 1;
inline constexpr int ARP_TAG_TIMEOUT = 2;
inline constexpr int ARP_TAG_FREED = 3;
extern int (*arp_tag_nhresolve)(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr,
    struct rnh_t **out_nh, const uint8_t *tag, uint32_t index);
extern void (*arp_tag_event)(int ev, uint32_t index);
int arp_nhrequest(struct rtb *rtb, struct iff_t *iff, uint8_t nhtype, uint16_t flags, const uint8_t *gateway,
    uint32_t index, struct rnh_t **out_nh);
void arp_nhfree(struct rnh_t *nh);
void arp_rtchange(struct ifa_t *ifa, struct rtentry *rt);
// No next hop names ifa once it returns: the record is about to be freed.
void arp_ifa_gone(struct iff_t *iff, struct ifa_t *ifa);
// kind 0 whole rewrite, 2 the neighbour part, 3 replication.
int arp_getrewrite(struct rnh_t *nh, int kind, const uint8_t **out, void *arg);

// Fabric-learned neighbours. A fabric platform (WPF_ARP_FABRIC) learns
// neighbours on other members over the fabric unit "torlix" (unit 0);
// one that turns up local takes the place of the fabric's route for it.
bool arp_fabric_platform(void);
struct ifl_t *arp_get_torlix_ifl(void);
const struct iff_procs_t *arp_get_torlix_iffprocs(void);
// The host route (types 9 and 12) of addr (host order) on the fabric unit.
struct rtentry *arp_find_remote_route(uint32_t addr, struct rtb *rtb);
// The value a request passes to the platform and keeps in the route data
// of a fabric neighbour: 1 outside a replicated route request, else the
// request's entry 75 (0 from an interrupt or a thread with flag 0x400).
uint32_t arp_request_hint(void);
// The route data a fabric neighbour's host route carries.
inline constexpr uint16_t ARP_RTDATA_KIND = 0x1000 | RT_QUAL_STATIC_NBR;
inline constexpr uint16_t ARP_RTDATA_LEN = 16;
struct arp_rtdata {
	struct rt_qual_opaque rd_q;
	uint8_t rd_value[4];            // the request hint value, big-endian
	uint8_t rd_spare[ARP_RTDATA_LEN - 4];
};
static_assert(__builtin_offsetof(struct arp_rtdata, rd_value) == sizeof(struct rt_qual_opaque),
    "the value opens the data");
static_assert(sizeof(struct arp_rtdata) == sizeof(struct rt_qual_opaque) + ARP_RTDATA_LEN, "16 data bytes");

// The route layer's view of slots 1, 2, 3 and 7 (called as slot(iff, &args, 0)).
int arp_slot_nhresolve(struct iff_t *iff, void *args, uint32_t);
int arp_slot_nhrequest(struct iff_t *iff, void *args, uint32_t);
int arp_slot_rtrequest(struct iff_t *iff, void *args, uint32_t);
int arp_slot_nhfree(struct iff_t *iff, void *nh, uint32_t);

#endif
