#ifndef _NETBRIDGE_VPLS_MEDIA_H_
#define _NETBRIDGE_VPLS_MEDIA_H_

// VPLS families on WAN units (ATM, PPP, Frame Relay): their procedure
// tables, configuration, output and input. They share the Ethernet
// family's next-hop slot and aux record; what differs per medium is the
// family MTU, the flag words and the PPP state.
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/types.h"

struct ifl_t;
struct iff_t;
struct iff_req;
struct iff_info_builder;
struct iff_procs_t;

// The family's next hop kept in *slot: made again for another output or
// tag (plain without a tag, tagged with one); nh_flags go on a new one.
int vpls_slot_nhrequest(struct iff_t *iff, struct rnh_t **slot, uint16_t nh_flags, uint32_t index,
    const uint8_t *tag, struct rnh_t **out, rnh_output_t plain, rnh_output_t tagged);
bool vpls_nh_kind_ok(const struct iff_t *iff, uint8_t type, uint8_t addr_kind);

// Family flag words (the low and high halves of iff_flags): what a
// request sets on a master and on a replica, and what a change keeps.
inline constexpr uint32_t VPLS_IFF_W0_MASK = 0x29fff93b, VPLS_IFF_W0_MASK_REP = 0x29fff93f;
inline constexpr uint32_t VPLS_IFF_W1_MASK = 0xd17e41fe;
inline constexpr uint32_t VPLS_IFF_PPP_W0 = 0x4;      // a PPP unit's family on the master
// Frame Relay unit flags that shorten the family's MTU (10 or 11 bytes of
// header instead of 12).
inline constexpr uint32_t FR_IFL_VPLS_HDR10 = 0x100, FR_IFL_VPLS_HDR11 = 0x10000;

extern const struct iff_procs_t vpls_atm_procs;
extern const struct iff_procs_t vpls_ppp_procs;
extern const struct iff_procs_t vpls_fr_procs;

// The media's family dispatchers call these for family 50: op 1 add, 2
// change, 3 delete (EOPNOTSUPP otherwise). Add needs a table id (EINVAL);
// PPP and Frame Relay also need the instance (ENOENT).
int vpls_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req,
    struct iff_t **out);
int vpls_ppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req,
    struct iff_t **out);
int vpls_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req,
    struct iff_t **out);
// A PPP unit's VPLS family in a reply: its next hop and its attributes.
int vpls_ppp_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);

// Next-hop outputs: out of the unit's device (ENETDOWN, the frame freed,
// when it is down); the tag forms first drop the 4-byte label entry.
// The tables' slots: the family's one next hop, its release, no rewrite
// of their own, and a unit change (0x2) telling the next hop again.
int vpls_atm_nhrequest(struct iff_t *iff, void *args, uint32_t);
int vpls_ppp_nhrequest(struct iff_t *iff, void *args, uint32_t);
int vpls_fr_nhrequest(struct iff_t *iff, void *args, uint32_t);
int vpls_atm_nh_free(struct iff_t *iff, void *nh, uint32_t);
int vpls_ppp_nh_free(struct iff_t *iff, void *nh, uint32_t);
int vpls_fr_nh_free(struct iff_t *iff, void *nh, uint32_t);
int vpls_atm_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int vpls_ppp_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int vpls_fr_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int vpls_atm_ifchange(struct iff_t *iff, void *args, uint32_t bits);
int vpls_ppp_ifchange(struct iff_t *iff, void *args, uint32_t bits);
int vpls_fr_ifchange(struct iff_t *iff, void *args, uint32_t bits);
int vpls_atm_output(struct rnh_t *nh, void *m, int flags);
int vpls_atm_tag_output(struct rnh_t *nh, void *m, int flags);
int vpls_ppp_output(struct rnh_t *nh, void *m, int flags);
int vpls_ppp_tag_output(struct rnh_t *nh, void *m, int flags);
int vpls_fr_output(struct rnh_t *nh, void *m, int flags);
int vpls_fr_tag_output(struct rnh_t *nh, void *m, int flags);
// Received frames of these units are not bridged here: freed, 0.
struct mbuf;
int vpls_atm_input(struct ifl_t *ifl, struct mbuf **mp, int copy);
int vpls_ppp_input(struct ifl_t *ifl, struct mbuf **mp, int copy);
int vpls_fr_input(struct ifl_t *ifl, struct mbuf **mp, int copy);

// The media's family hooks for family 50 (start-up).
void vpls_media_init(void);

#endif
