/*
 * Declares the table through which next-hop and address code asks the forwarding-device type for
 * hardware tokens, without knowing which engine is below. A caller fills a request or passes the
 * object concerned, tests the slot in the installed table and calls it; allocating slots mostly
 * hand the token back through a pointer, and freeing slots mostly take it by value. Requests
 * travel as void pointers, so caller and slot must agree on the structure behind them. The table
 * is shared by all its readers and has to be in place before the first of them looks at it.
 */
#ifndef _NET_HW_TOKEN_H_
#define _NET_HW_TOKEN_H_

// The method table of the forwarding-device type that picks hardware
// tokens. The next-hop and address code below the engines call through
// it; the engine layer (sys/netpfe/dev/pfe_device.cc) installs it.
#include "sys/sys/types.h"

struct rnh_t;
struct ifl_t;
struct iff_t;

// The VLAN request the VLAN slots (0 to 3) receive.
struct hw_vlan_req {
	uint64_t flags;        // HW_VLAN_F_*
	// The value 0 means that no token was asked for; a VLAN that is really to have token 0 says so
	// with HW_VLAN_F_TOKEN_ZERO.
	uint32_t token;        // requested by the application, 0 none
	uint16_t key_word;
	uint16_t vidx;         // VLAN index
	uint16_t vlan_id;      // 802.1Q id
	// The terminator takes one byte, which leaves 63 for the name itself.
	char name[64];         // NUL-terminated
};
// These are bits in the 64-bit flags word, to be tested with a mask, as other bits may be set
// beside them.
inline constexpr uint64_t HW_VLAN_F_TOKEN_ZERO = 0x20;   // takes token 0
inline constexpr uint64_t HW_VLAN_F_NO_TOKEN = 0x40;     // takes no token
inline constexpr uint32_t HW_VLAN_KEY_LEN = 136;
// Offset 132 leaves 4 bytes up to the key's end at 136, the width of a uint32_t token.
inline constexpr uint32_t HW_VLAN_KEY_TOKEN_OFF = 132;

// The part of a next-hop request the multicast slot (24) reads.
struct hw_mc_req {
	uint16_t flags;        // HW_MC_F_TOKEN: the next hop takes a multicast token
	// Meaningful on a replica only, where the token comes from the master instead of being picked
	// locally.
	uint32_t mc_token;     // the master's token, on a replica
};
inline constexpr uint16_t HW_MC_F_TOKEN = 0x40;

// One table per device type: 50 method words (39 and 40 are flags), then
// six sizes. Every slot may be null; callers test before calling.
struct hw_token_procs_t {
	// The type of vreq is not checked by the compiler: slots 0 to 3 must be given a struct
	// hw_vlan_req.
	int (*vlan_alloc_hw_token)(void *vreq, uint32_t *token);                          // 0
	int (*vlan_change_hw_token)(void *vreq, uint16_t vidx, uint32_t *token);          // 1
	int (*vlan_free_hw_token)(void *vreq, uint32_t token);                            // 2
	int (*vlan_keyinit)(void *vreq, uint8_t *key, uint32_t namelen);                  // 3
	// The flags come by pointer, so the slot can alter the caller's word as well as write the
	// token.
	int (*bd_vlan_alloc_hw_token)(uint32_t *bd_flags, uint32_t *token);               // 4
	int (*bd_vlan_free_hw_token)(uint32_t token);                                     // 5
	int (*vxlan_alloc_hw_token)(uint32_t *token);                                     // 6
	int (*vxlan_free_hw_token)(uint32_t token);                                       // 7
	int (*ifbd_vxlan_alloc_hw_token)(uint32_t *token);                                // 8
	int (*ifbd_vxlan_free_hw_token)(uint32_t token);                                  // 9
	int (*ifl_alloc_hw_token)(struct ifl_t *ifl, uint32_t *token);                    // 10
	int (*ifl_free_hw_token)(struct ifl_t *ifl, uint32_t token);                      // 11
	int (*is_ts_supported_for_tunneltype)(const struct ifl_t *ifl);                   // 12
	// Takes the unit, the family number and a place for the token, but no iff_t, unlike the lookup
	// in slot 14, which takes the family object.
	int (*iff_alloc_ts_hw_token)(struct ifl_t *ifl, uint32_t family, uint32_t *token); // 13
	int (*iff_get_ts_hw_token)(const struct ifl_t *ifl, const struct iff_t *iff, uint32_t *token); // 14
	// Works from plain numbers rather than objects, so it can be called without a unit or family
	// record at hand.
	int (*iff_free_ts_hw_token)(uint32_t ifl_index, uint32_t family, uint32_t token); // 15
	void (*ge_ifd_add)(uint8_t pic_byte);                                             // 16
	int (*rnh_uc_alloc_hw_token)(struct rnh_t *nh, uint32_t *token, int flag);        // 17
	int (*rnh_bcast_alloc_hw_token)(struct rnh_t *nh, uint32_t *token, int flag);     // 18
	int (*rnh_uc_change_hw_token)(struct rnh_t *nh, uint32_t *token, int flag);       // 19
	int (*rnh_bcast_change_hw_token)(struct rnh_t *nh, uint32_t *token, int flag);    // 20
	// No token is passed here, in contrast to slot 37, which gets the next hop's index and the
	// token as numbers.
	int (*rnh_uc_free_hw_token)(struct rnh_t *nh);                                    // 21
	int (*rnh_bcast_free_hw_token)(struct rnh_t *nh, int op, uint32_t fam_flags);     // 22
	int (*rnh_needs_hw_token)(struct rnh_t *nh);                                      // 23
	// There is no token pointer: the result has to travel through the request or the next hop.
	int (*mc_alloc_hw_token)(void *nhreq, struct rnh_t *nh);                          // 24
	int (*mc_change_hw_token)(void *nhreq, struct rnh_t *nh);                         // 25
	int (*mc_free_hw_token)(uint32_t nh_index, uint16_t value, uint32_t token);       // 26
	int (*fabric_mc_grp_alloc)(void *rt, struct rnh_t *nh);                           // 27
	// Takes the new route first and the old one second; both are void pointers, so swapped
	// arguments would compile without a warning.
	int (*fabric_mc_grp_change)(void *rt_new, void *rt_old);                          // 28
	int (*fabric_mc_grp_free)(void *rt, struct rnh_t *nh);                            // 29
	int (*fabric_mc_grp_recalc)(void *ignored, struct rnh_t *cnh);                    // 30
	void *(*fabric_mc_grp_get)(struct rnh_t *nh);                                     // 31
	int (*fmgrp_ifstate_free)(uint32_t grp_index, void *grp);                         // 32
	// Has a second result besides its return value, written through changed.
	int (*fmgrp_changing)(void *rt, struct rnh_t *cnh, int *changed);                 // 33
	int (*ifl_proc)(void *ignored, struct ifl_t *member);                             // 34
	int (*rnh_subnh_change)(struct rnh_t *nh, void *req);                             // 35
	int (*rnh_subnh_hw_token_change)(struct rnh_t *nh, struct rnh_t *sub, uint32_t *token, int flag); // 36
	int (*rnh_release_hw_token)(uint32_t nh_index, uint32_t token, int tunnel);       // 37
	int (*rnh_ifstate_process_ack)(struct rnh_t *nh);                                 // 38
	// This and the next word are plain numbers amid the function pointers. Code that treats the
	// table as an array of methods must leave them out.
	uint32_t irb_vlan_iif_nhs;                                                        // 39
	uint32_t irb_extra_nhs;                                                           // 40
	int (*l3mc_uc_hw_token_alloc)(struct rnh_t *nh, uint32_t *token);                 // 41
	void (*switch2master_proc)(void);                                                 // 42
	void (*switch2backup_proc)(void);                                                 // 43
	int (*span_add)(void *, void *, void *rec);                                       // 44
	// The new record comes before the old one, as in slot 28.
	int (*span_change)(void *, void *, void *rec_new, void *rec_old);                 // 45
	int (*span_delete)(void *, void *rec);                                            // 46
	int (*is_ifl_non_pfe)(struct ifl_t *ifl);                                         // 47
	int (*add_active_pfe)(void *pfe, void *arg2, void *arg3);                         // 48
	int (*del_active_pfe)(void *pfe, void *arg2, void *arg3);                         // 49
	// From here on the table holds sizes and limits, not methods. They are read directly, with no
	// call and no null test.
	uint32_t vlan_hw_token_size;                                                      // 50
	uint32_t ifl_hw_token_top;                                                        // 51
	uint32_t rnh_hw_token_size;                                                       // 52
	uint32_t mc_hw_token_size;                                                        // 53
	uint32_t vxlan_hw_token_size;                                                     // 54
	uint32_t ifbd_vxlan_hw_token_size;                                                // 55
};

// Installed once at CONFIGURE and never changed; read without a lock.
extern const struct hw_token_procs_t *hw_token_procs;

#endif
