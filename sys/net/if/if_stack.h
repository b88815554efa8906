#ifndef _NET_IF_STACK_H_
#define _NET_IF_STACK_H_

// What the rest of the system asks of a unit or device beyond its
// identity: the interface stack kept inside a stacked unit's record, the
// units stacked on each unit, the per-category unit accounting, and the
// predicates and walkers that classify devices and units.
//
// Locks: none; the interface model's serialisation guards every field and
// counter here.
#include "sys/net/if/if.h"
#include "sys/sys/types.h"

struct mbuf;

inline constexpr uint32_t IFL_STACK_ID_LAST_ENTRY = 0xffff;
inline constexpr uint32_t IFL_STACK_ID_AGGREGATE = 1;
inline constexpr uint32_t IFL_STACK_HDR = 8;
inline constexpr uint32_t IFL_STACK_AGG_TARGETED = 60;   // data byte of the aggregate entry
inline constexpr uint32_t IFL_STACK_MAX_WALK = 5;
inline constexpr int MTAG_STACKIFL = 94;

// ifl_acnt_flags
inline constexpr uint8_t IFL_ACNT_UP = 0x01;
inline constexpr uint8_t IFL_ACNT_VLAN = 0x02;
inline constexpr uint8_t IFL_ACNT_UNTAGGED = 0x04;
inline constexpr uint32_t IFL_INTERNAL_UNIT = 0x40000000;

// global_ifl_acnt pairs {configured, up}.
enum ifl_acnt_pair { IFL_ACNT_LT17 = 0, IFL_ACNT_VLANS = 1, IFL_ACNT_UNTAGS = 2, IFL_ACNT_OTHERS = 3 };
extern uint32_t global_ifl_acnt[8];

extern struct itable32 *ifl_uifl_count_table;
extern int netsvc_enable;
extern int use_agg_nh;

// Interface stacks.
int ifl_stack_init(struct ifl_t *ifl, uint32_t offset, uint32_t size);
void *ifl_get_stack_entry(struct ifl_t *ifl, uint32_t id);
int ifl_stack_add_entry(struct ifl_t *ifl, uint32_t id, uint32_t size);
int ifl_stack_delete_entry(struct ifl_t *ifl, uint32_t id);
int ifl_get_stack_size(struct ifl_t *ifl, struct ifd_t *ifd, uint32_t *size);
int ifl_store_stackifl_in_mbuf(struct mbuf *m, uint32_t index);
struct ifl_t *ifl_get_stackifl_from_mbuf(struct mbuf *m);

// Stacked-unit counts.
void ifl_increment_uifl_count(struct ifl_t *ifl);
void ifl_decrement_uifl_count(struct ifl_t *ifl);
uint32_t ifl_get_uifl_count(struct ifl_t *ifl);

// Accounting.
void ifl_account_add(struct ifl_t *ifl);
void ifl_account_change(uint32_t what, struct ifl_t *ifl);
void ifl_account_remove(struct ifl_t *ifl);
void ether_iflchange(struct ifl_t *ifl, uint32_t what);

// Walking down a stack.
struct ifl_t *ifl_get_uifl(struct ifl_t *ifl);
struct ifl_t *ifl_get_phy_ifl(struct ifl_t *ifl);
struct ifd_t *ifl_get_phy_ifd(struct ifl_t *ifl);
struct ifl_t *ifl_get_l2ifl(struct ifl_t *ifl);
struct ifl_t *ifl_get_aeifl(struct ifl_t *ifl);
struct ifd_t *ifl_get_uifd(struct ifl_t *ifl);
struct ifd_t *ifl_get_l2ifd(struct ifl_t *ifl);

// Predicates.
bool netsvc_enhanced_ip(void);
bool is_aggregate_ifd(const struct ifd_t *ifd);
bool is_container_ifd(const struct ifd_t *ifd);
bool ifd_is_demux(const struct ifd_t *ifd);
bool ifd_is_cvzm_vosa_tdm(const struct ifd_t *ifd);
bool ifd_is_ps(const struct ifd_t *ifd);
bool ifd_is_unidirectional_parent(const struct ifd_t *ifd);
bool ifd_is_unidirectional_tx(const struct ifd_t *ifd);
bool ifd_is_unidirectional_rx(const struct ifd_t *ifd);
bool is_802_filter_attached_to_ifd(const struct ifd_t *ifd);
int ifd_get_scope_from_name(const char *name);
bool is_internal_link(const struct ifd_t *ifd);
uint32_t ifd_canset_flags_get(const struct ifd_t *ifd);
bool ifl_is_demux(const struct ifl_t *ifl);
bool ifl_is_ether_vlan(const struct ifl_t *ifl);
bool ifl_is_ether_vlan_untagged(const struct ifl_t *ifl);
bool ifl_is_stacked(const struct ifl_t *ifl);
bool ifl_is_stacked_vlan(const struct ifl_t *ifl);
bool ifl_has_underlying_ifl(const struct ifl_t *ifl);
bool ifl_is_targeted(struct ifl_t *ifl);
bool ifl_has_aggregate_bundle(struct ifl_t *ifl);
bool is_pseudo_ifl(const struct ifl_t *ifl);
bool ifl_is_ps(const struct ifl_t *ifl);
bool ifl_is_ps_transport(const struct ifl_t *ifl);
bool ifl_is_ps_service(const struct ifl_t *ifl);
bool ifl_is_rtg(const struct ifl_t *ifl);
bool ifl_supports_storm_control(const struct ifl_t *ifl);
uint8_t get_container_ifl_af(struct ifl_t *ifl);
bool is_container_ifl(struct ifl_t *ifl);
bool is_aggregate_ifl(struct ifl_t *ifl);
bool is_aggregate_ether_ifl(struct ifl_t *ifl);
struct rnh_t;
// Whether the next hop is on an IRB device (port type 80) and the layer-2
// unit it was last heard behind is an aggregated-Ethernet unit.
bool is_irb_l2_intf_aggregate_ifl(const struct rnh_t *nh);
bool is_lag_enhanced_ifl(struct ifl_t *ifl);
bool ifl_can_span_fes(struct ifl_t *ifl);
bool is_ifl_supports_local_cont_nhs(struct ifl_t *ifl);
bool is_ether_ifd_from_iff(struct iff_t *iff);
bool is_mt_interface(uint32_t index);
bool iff_af_is_container_link(uint8_t af);
bool is_pime_interface(const struct iff_t *iff);
int ifd_tag_iffinfo(void *a, struct iff_t *iff, void *info);
void ifget_pkt_counts_from_mbuf(struct mbuf *m, uint32_t *bytes, uint32_t *count);
struct ifl_t *ifd_get_untagged_parent_ifl(uint16_t index, uint8_t af);

#endif
