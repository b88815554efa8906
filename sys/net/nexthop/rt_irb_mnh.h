#ifndef _NET_RT_IRB_MNH_H_
#define _NET_RT_IRB_MNH_H_

// IRB multicast expansion: a layer-3 multicast route whose outgoing units
// include IRB units forwards through a second, kernel-made indirect next
// hop over a multicast composite with a paired list (each outgoing next
// hop beside its bridge domain's composite for the same group). The route
// switches to a new one only once every peer acknowledged it; until then
// the route waits on the new indirect next hop's acknowledgement list and
// keeps forwarding through the old one.
//
// Locks: none of its own (routing-socket request, ifstate acknowledgement
// and delayed-work paths, Giant).
#include "sys/sys/types.h"

struct rnh_t;
struct rtb;
struct rtentry;
struct ifl_t;

// rnh_kflags: a next hop the kernel made for a route, holding one
// reference of its own.
inline constexpr uint32_t RNHKF_KERNEL_ALLOC = 0x8000;
// rnh_kflags: the forwarding engines want its changes.
inline constexpr uint32_t RNHKF_PFE_INTEREST = 0x4000;
// rnh_uflags of a final next hop that is never expanded.
inline constexpr uint32_t RNHUF_NO_IRB_EXPAND = 0x800;
// rnh_uflags of a kernel-made indirect next hop over a composite.
inline constexpr uint32_t RNHUF_IRB_COMP = 0x20;
inline constexpr uint16_t RTB_OPT_BRIDGE = 0x2;   // rtb_options: a bridge domain's multicast table
// An IPv4 bridge route's key: domain (16 bits), 1 (16 bits), 16 zero bits,
// then group and source.
inline constexpr uint32_t RTB_BRIDGE_KEY_PLEN = 48 + 64;
// An IPv6 bridge route's key: the same head, then group and source.
inline constexpr uint32_t RTB_BRIDGE6_KEY_PLEN = 48 + 256;
inline constexpr uint8_t RNH_MCAST_EMPTY = 14;    // a multicast route without outgoing units yet
inline constexpr uint8_t RT_EXPAND_EXTRA = 12;    // re-expansion with extra next hops

// A route waiting on an indirect next hop's acknowledgement.
struct rt_irb_mcrt {
	struct rtentry *rt;
	struct rt_irb_mcrt *next;
	struct rt_irb_mcrt **prevp;
};

// Extra next hops of a re-expansion: pairs (unit index, next-hop index).
struct rt_irb_extra {
	const uint32_t *ifls;
	uint32_t nifls;
	const uint32_t *nhs;
	uint32_t nnhs;
};

extern int debug_irb_rt;
extern int debug_irb_rt_panic;
// The platform asks for the expansion (with or without a token table).
extern int rt_irb_platform_expand;
// The bridge-domain composite of a member on an IRB unit; the platform may
// replace it (get_irb_bridge_comp_nh by default). EOPNOTSUPP abandons the
// expansion, another error skips the member.
extern int (*rt_irb_bridge_comp_hook)(uint16_t table_id, struct rtentry *rt, struct rnh_t *member, uint32_t *out,
    bool *found);
// The routing socket's part: a route reported changed to one peer type,
// and a replaced next hop kept until the route's change has been read
// (the hook takes a reference of its own; null: nothing is kept).
extern int (*rt_irb_change_for_type_hook)(struct rtentry *rt, uint32_t type);
extern void (*rt_irb_delay_unref_hook)(struct rtentry *rt, struct rnh_t *nh);

bool rt_irb_expansion_enabled(void);
bool ifl_is_irb(const struct ifl_t *ifl);
bool rtb_is_bridge(const struct rtb *rtb);
// An indirect next hop over a multicast or multicast composite next hop.
bool rnh_is_indr_multirt(const struct rnh_t *nh);
// A route whose next hop the expansion concerns.
bool rt_irb_nh_expands(const struct rnh_t *nh);

int rt_expand_comp_oif(int op, struct rtb *rtb, struct rtentry *rt, uint32_t fwd_index, uint8_t kind,
    const struct rt_irb_extra *extra, struct rtentry *old_rt, uint32_t iflist_index);
int rt_expand_comp_change(struct rtb *rtb, struct rtentry *rt, uint32_t fwd_index, uint8_t kind,
    const struct rt_irb_extra *extra, uint32_t iflist_index);
int rt_expand_bridge(int op, struct rtb *brtb, struct rtentry *brt);
struct rnh_t *rt_comp_get_new_fwdnh(struct rtb *rtb, struct rtentry *rt, int *err, bool paired, uint8_t subtype,
    const uint32_t *list, uint32_t n);
int get_irb_bridge_comp_nh(uint16_t table_id, struct rtentry *rt, struct rnh_t *member, uint32_t *out, bool *found);

int rt_irb_indr_set_mcrt(struct rnh_t *indr, struct rtentry *rt, int reg);
void rt_irb_indr_ack(struct rnh_t *indr);
void indr_ack_enqueue_in_flight(struct rnh_t *indr, int enqueue);
void rt_irb_ack_in_flight(void);
void rt_irb_mcrt_info_free(struct rnh_t *indr);
void rt_irb_change_rt_deref_oldnh(struct rtentry *rt, struct rnh_t *old);
void rnh_indr_delay_unref_op_done(struct rnh_t *nh);
void rnh_chk_unref_kernel_alloc_nh(uint32_t prev_count, struct rnh_t *nh);
// 0 when consistent, else EINVAL (logged and dumped; a panic with
// net.debug_irb_rt_panic).
int rt_irb_check_indr_mcrt(struct rtentry *rt);
void rt_irb_dump_indr_mcrt_info(struct rtentry *rt, int level);
// The routes waiting on an indirect next hop, and how many indirect next
// hops a replica keeps in flight.
uint32_t rt_irb_mcrt_count(const struct rnh_t *indr);
uint32_t rt_irb_flight_count(void);

#endif
