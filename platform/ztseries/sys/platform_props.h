#ifndef _ZTSERIES_PLATFORM_PROPS_H_
#define _ZTSERIES_PLATFORM_PROPS_H_

// The platform property and hook table reached through wpf. Fields that a
// subsystem reads are added here by that subsystem, zero or null by default.
#include "sys/types.h"

struct bintime;
struct cpu_account;
struct platform_props;
struct mbuf;
struct ifl_t;
struct iff_procs_t;
struct rtentry;
struct rtb;
struct rnh_t;
struct in6_addr;
struct tcpcb;

struct platform_get_re_id_cb {
	uint32_t unused0;
	uint32_t unused1;
	int (*get_re_id)(void);
};

struct platform_funcs {
	uint8_t flags;                        // bit 0/1 service and multilink cards, bit 4 FE system statistics
	uint32_t bios_auto_upgrade;
	uint32_t unnamed0;
	int (*vkb_restart_fn)(void);
	int (*tvbd_nmi_fn)(void);
	void (*set_prodinfo)(void);
	int (*is_in_bootmask)(int);
	int (*cookie_read)(int area, int offset, uint8_t *buf, size_t len);
	void (*set_re_misc_properties)(void);
	// Mastership hooks: the product type first; results other than 0 are
	// the hook's refusal.
	void (*mastership_init_fn)(int prodtype);
	int (*become_master)(int prodtype);
	int (*become_backup)(int prodtype, int old_state);
	int (*sysctl_mastership_fn)(int state);
	int (*master_alive_interval)(int prodtype, int interval);
	void (*relinquish_master)(int prodtype);
	void (*boot_mastership_relinquish_fn)(int prodtype);
	void (*mastership_refresh_work_fn)(int prodtype);
	int (*get_sys_hostname)(char *, int);
	void (*cpu_time_hook)(void);
	void (*fips_error_hook)(void);
	struct platform_get_re_id_cb *get_re_id;
	uint32_t unnamed1;
	void (*update_system_state)(void);
	uint32_t ifl_personality;
	uint32_t mixed_mode;
	// Takes the chassis daemon's capability block in place of the default update.
	int (*cap_update)(const uint8_t *block, size_t len);
};

struct platform_props {
	uint8_t flags[9];
	uint8_t arp_request_value;
	uint32_t ifl_index_limit;
	uint32_t nh_index_limit;
	uint8_t family_scope[3];
	uint32_t if_startup_sizes[4];
	uint32_t reserved_nh_area;
	uint32_t reserved_nh_block;
	const uint8_t *reserved_nh_families;
	uint32_t n_reserved_nh_families;
	uint8_t ext_reserved_table_ids;
	uint8_t reserved_table_ids;
	uint8_t ifmsg_byte;
	uint8_t local_if_byte;
	uint8_t nh_token_byte;
	uint8_t rtsock_byte;
	void (*rtsock_attach_hook)(void);
	uint8_t route_byte;
	uint8_t ipv4_output_byte;
	uint8_t route_byte2;
	uint8_t bridge_byte;
	uint32_t vpls_instance_limit;
	uint32_t vpls_token_base;
	void (*af_proc_hook)(void);
	void (*peer_type_hook)(void);
	uint8_t vc_tnp_mode;
	// Run-time accounting: (record, uptime, 0) for each running thread when
	// usage is computed, (record, uptime, 1) at a context switch. May be null.
	void (*cpu_account_hook)(struct cpu_account *, const struct bintime *, int);
	// Hold next hops at which all new ones are refused; 0: the kernel's default.
	uint32_t hold_nh_threshold;
	// Next hops and routes may be bound to OAM sessions.
	uint8_t oam_session_ids;
	uint32_t feature_word;                // bit 0x4: no FIB localisation
	// Hop count of a TNP unit's local entries on the chassis types that
	// number them by internal device (get_hopcount_for_zt_chassis); null:
	// the unit's primary flag decides.
	uint8_t (*chassis_hopcount_hook)(struct ifl_t *ifl);
	// The management bridge's TNP hook (unit or none, operation, node),
	// called at a mastership change when bme_tnp is set; null on these
	// boards.
	void (*bme_tnp_hook)(struct ifl_t *ifl, int op, uint32_t node);
	// Polices a host-bound frame of the management path: 0 pass, 69 drop,
	// 55 already consumed; null: nothing is limited.
	int (*bme_rlim_hook)(struct mbuf **m, void *spare, uint8_t *queue);
	// The primary master closes the engine peers of a member that leaves
	// the stack.
	uint8_t vc_close_removed_member_peers;
	// Engine peers must name a valid stack member (checked again after
	// an internal address change).
	uint8_t vc_check_stack_members;
	// Device routes have a route-table family of their own.
	uint8_t vc_devrt_table_family;
	// Withholds the kernel device-route thread (nothing sets it).
	uint8_t devrt_thread_withheld;
	// The procedures of a family on a unit when the platform has its own
	// (null: the medium's), and the operation that keeps the management
	// bridge's entries of the addresses on them (op 1 add, 3 delete).
	const struct iff_procs_t *(*iff_procs_hook)(struct ifl_t *ifl, uint8_t af, const void *arg);
	int (*mac_op_hook)(int op, const void *addr, int len);
	// bme0 keeps the medium's IPv4 procedures.
	uint8_t bme_no_ipv4_procs;
	// Unit messages of routed VLAN devices carry their layer-3 multicast mark.
	uint8_t l3mcast_ifl_status;
	// ARP: bit 0x4 IRB MAC-route validation, 0x10 a fabric platform.
	uint8_t arp_byte;
	// DDoS protection: 0x2 present, 0x4 one peer slot serves every FPC;
	// the platform's start-up hook runs before the catalogue is read.
	uint8_t ddos_flags;
	void (*ddos_init_hook)(void);
	// Ethernet receive: WPF_ETHER_IN_* bits.
	uint8_t ether_in_byte;
	// The interface download's statistics slots: how many peers keep
	// per-peer counters, and which of them.
	uint32_t nstats_peers;
	uint32_t stats_peer_bitset;
	// A further index limit some products set beside the next hops'.
	uint32_t ext_index_limit;
	// The forwarding-board type may be switched at run time.
	uint32_t board_switch_allowed;
	// Run after the index limits are set; may be null.
	void (*reinit_hook)(void);
	// A control message of an IPv4 send that neither IPv4 nor a transport
	// tag handler takes (message, unused, packet); may be null.
	void (*cmsg_tag_hook)(const void *cmsg, const void *arg, struct mbuf *m);
	// Control-frame output: WPF_L2OUT_* bits.
	uint8_t l2out_byte;
	// The management bridge's station address (fills 6 bytes), the virtual
	// bridge interface's MTU and the MTU given to the bridge; 0 on success.
	int (*bme_mac_hook)(uint8_t *mac);
	int (*bme_virtual_mtu_hook)(uint32_t *mtu);
	int (*bme_mtu_hook)(uint32_t *mtu);
	// The TNP source address of this engine (no caller: TNP output picks
	// its own), and whether host-bound packets of a kind are rate limited:
	// a TNP packet by its header, IPv4, ARP and bridge packets (1 limited).
	uint32_t (*tnp_src_addr_hook)(void);
	int (*tnp_ratelimit_hook)(const uint8_t *tnp_hdr);
	int (*ipv4_ratelimit_hook)(const struct mbuf *m);
	int (*arp_ratelimit_hook)(const struct mbuf *m);
	int (*bridge_ratelimit_hook)(const struct mbuf *m);
	// 1: a multiservice device's configuration command may carry its
	// service flag (with the product and the card's option byte 16).
	uint32_t ms_service_word;
	// The internal routing interface's IPv4 addresses of this engine and of
	// the chassis server (network byte order); null: the chassis
	// transport's own.
	uint32_t (*iri_local_addr_hook)(void);
	uint32_t (*iri_chassis_server_hook)(void);
	// Where Ethernet unit records come from and go back to: 0 and the
	// zeroed record, or 12; null: the Ethernet code's own allocator.
	int (*ifl_alloc_hook)(struct ifl_t **out);
	void (*ifl_free_hook)(struct ifl_t *ifl);
};
// l2out_byte: spanning-tree and stacking control frames carry the
// platform's control mark (packet tag 99).
inline constexpr uint8_t WPF_L2OUT_CTL_MARK = 0x01;
// l2out_byte: the forwarding engines flood CFM frames of VPLS units
// themselves and take a DHCP flood id.
inline constexpr uint8_t WPF_L2OUT_HW_FLOOD = 0x02;
// ether_in_byte: layer-2 bridging runs in the kernel; host frames of the
// filtered tags are refused; bridge domains are looked up per unit (and
// the management device joins VPLS).
inline constexpr uint8_t WPF_ETHER_IN_KERNEL_BRIDGING = 0x01;
inline constexpr uint8_t WPF_ETHER_IN_HOST_TAG_FILTER = 0x02;
inline constexpr uint8_t WPF_ETHER_IN_PER_UNIT_BD = 0x04;
inline constexpr uint8_t WPF_ARP_FABRIC = 0x10;
// rtsock_byte: the ifstate notification thread and the kernel device-route
// thread run.
inline constexpr uint8_t WPF_RTSOCK_DEVRT_THREAD = 0x02;

struct platform_func_table {
	uint32_t words[3];                    // not read by the kernel
	uint8_t counts[4];                    // ports per line card, line cards per NIC, has line cards
	uint32_t lr_id_limit;                 // logical-router ids (low 16 bits)
	uint32_t unused5;
	struct platform_props *(*prop_init)(struct platform_props *);
	struct platform_props *props;
	struct platform_funcs *funcs;
	int (*ratelimit_prio)(void);          // lowest protocol the network daemon rate limits; null: 2
	// Forwarding-label space: 2 exhausted, 1 past its low mark, else fine. May be null.
	int (*flabel_state)(void);
	// IPv6 source selection: given the route (or none), table, next hop
	// and destination, may replace the chosen source (none: no source).
	// May be null.
	int (*in6_src_select)(struct rtentry *rt, struct rtb *rtb, struct rnh_t *nh, const struct in6_addr *dst,
	    const struct in6_addr **src);
	// Sees every TCP segment before the network layer (may be null).
	void (*tcp_output)(struct tcpcb *tp, struct mbuf *m);
	// Neighbour discovery. The offload query: non-zero when the platform
	// handles secure ND and host learning itself. The host-packet
	// diversion: -1 not taken, 0 taken (the hook owns the packet), other:
	// the packet is dropped. The route substitution: another route for an
	// advertisement's target, or null. Each may be null. nd_flags bit 0x20
	// marks fabric mode.
	int (*nd_offload)(void);
	int (*host_pkt_divert)(struct mbuf *m);
	struct rtentry *(*nd_route_subst)(struct rtb *rtb, struct rnh_t *nh, uint32_t ifl_index,
	    const struct in6_addr *target);
	uint8_t nd_flags;
	// Board hooks of the multiplexed call: restart the control board,
	// interrupt the forwarding board, and hear of a FIPS error before the
	// panic. Each may be null.
	void (*vkb_restart)(void);
	void (*tvbd_nmi)(void);
	void (*fips_error)(int code, const char *text);
};
inline constexpr uint8_t WPF_ND_FABRIC = 0x20;

extern struct platform_func_table *wpf;
inline bool wpf_hw_flooding()
{
	return wpf != nullptr && wpf->props != nullptr && (wpf->props->l2out_byte & WPF_L2OUT_HW_FLOOD) != 0;
}

void platform_properties_defaults(void);
void platform_set_properties(void);
struct platform_props *platf_prop_init(struct platform_props *block);
int rt_table_af_reserved_nh_offset(int family);
int rt_table_max_af_with_reserved_nexthops(void);

#endif
