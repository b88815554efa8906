#ifndef _NETRTSOCK_RTSOCK_SERVICES_H_
#define _NETRTSOCK_RTSOCK_SERVICES_H_

// What the routing socket asks of its neighbours (mastership, the peer
// manager, routes, filters, the per-application policy, ifstate). Each is a
// registration point: the subsystem that provides the service installs its
// routine at start-up; a null slot means the service is absent and the
// routing socket does what it does without it. Written at start-up,
// read under Giant.
#include "sys/types.h"

struct routecb;
struct rnh_t;
struct ifd_t;
struct ifd_devinfo_req;
struct ifd_media_blk;
struct rts_hdr_rec;
struct ifl_t;
struct socket;
struct rts_ifstate_client;
struct rts_ifstate;
struct thread;

// The routing engine's state as mastership computes it (written by
// mastership under Giant); read by the permission check, the request path
// and detach. A stand-alone engine is the primary master and replicates
// nothing.
struct rts_re_state {
	uint8_t is_rep[2];        // replica of the global / the local domain
	uint8_t pmaster;          // primary of a redundant pair
	uint8_t pbackup;
	uint8_t vc;               // virtual-chassis mode
	uint32_t product_type;
	uint32_t issu_state;      // in-service upgrade state ("hw.re.issu_state")
};
extern struct rts_re_state rts_re_state;

// True in the upgrade window, where encoded version checks are skipped.
static inline bool rts_in_issu_window(void)
{
	return rts_re_state.issu_state >= 49 && rts_re_state.issu_state <= 191;
}

struct pfestats_reply;
struct rts_dwnmap_entry;
struct dfw_rt_stats;
struct iff_t;
struct rts_services {
	// Platform: implicit filters and asynchronous bulking.
	uint8_t ifilter_supported;
	uint8_t async_bulk_supported;
	// Clears *apply to exempt a process by its name from the implicit filter.
	void (*ifilter_proc_hook)(const char *comm, int *apply);

	// Peer manager.
	int (*pfe_stat_get_max_peer)(void);
	void (*peer_update_synchronous_all)(uint8_t ack_expected);
	void (*sysstats_unlink)(struct routecb *rtcb);
	// Next-hop statistics from the engines that hold the next hops: the
	// answer reaches the socket later. 0 or an errno.
	int (*nh_get_stats)(struct socket *so, uint32_t seq, uint16_t count, struct rnh_t *first,
	    const uint32_t *indexes, uint64_t total1, uint64_t total2, uint8_t flags, int op);
	// One statistics kind of one forwarding engine (struct pfestats_reply
	// handed over in *reply on 0; 35 answered later on the socket).
	int (*pfestats_request)(uint8_t op, uint32_t value, uint8_t who, uint8_t kind, uint8_t index, uint8_t type,
	    uint16_t vks, struct pfestats_reply **reply, const uint8_t *data, uint16_t length);
	void (*pfestats_reply_free)(struct pfestats_reply *reply);
	// Route-class counts of a unit's family from the engines (struct
	// dfw_rt_stats handed over in *out on 0), the clear that makes the
	// current counts the baseline, and the answer's release.
	int (*dfw_pfe_rt_stats_get)(uint16_t subtype, uint16_t table, uint32_t ifl_index, uint8_t af, uint8_t flags,
	    struct dfw_rt_stats **out, struct iff_t *iff);
	int (*dfw_pfe_rt_stats_clear)(uint16_t subtype, uint16_t table, uint32_t ifl_index, uint8_t af, struct iff_t *iff);
	void (*dfw_rt_stats_free)(struct dfw_rt_stats *s);
	// Starts (or joins) the system-statistics collection of a family; the
	// waiter is answered by rts_sysstats_reply. 0 or an errno.
	int (*sysstats_get_remotestats)(uint8_t op, uint8_t kind, uint32_t value, uint32_t val, uint32_t seq);
	// The information block of one engine (0, 2 none, 22 several), and an
	// engine taken offline (0 or 2).
	int (*pfeinfo_request)(uint8_t op, uint8_t type, uint8_t index, uint16_t selector, uint8_t *block);
	int (*pfe_peer_offline)(uint8_t type, uint8_t index);
	// The down map: a daemon's probe (its whole message, the probe's
	// length after the header and the tag echoed) to the engine at a TNP
	// address (0, 65 none, or the request's errno); one answer entry
	// from the ids of a path.
	int (*pfe_dwn_map_submit)(uint32_t tnp_addr, const uint8_t *msg, uint32_t msglen, uint32_t varlen,
	    uint32_t value);
	void (*pfe_dwn_map_fill)(const uint32_t *ids, uint8_t per_path, struct rts_dwnmap_entry *entry);
	void (*pfe_dwn_map_drop)(struct routecb *rtcb);   // a socket's pending probes, unanswered
	// The forwarding-engine addresses of a unit's device for its messages:
	// their length (0: the device has none), and the addresses (at most max,
	// 4 bytes each) with their family (2 or 38); null without engines.
	uint32_t (*ifd_pfe_addrlen)(const struct ifd_t *ifd);
	uint32_t (*ifd_pfe_addr)(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t *buf, uint32_t max, uint8_t *family);
	// Device messages: the uplink media's message hook for a device that
	// carries uplink data (0 or an errno, which fails the message), and the
	// spanning-tree information of a device (with no request its size, 0
	// for none; else it fills the request's area and format). Null: no
	// such media, no port records.
	int (*ifd_uplink_msg)(struct ifd_t *ifd, void *record, struct rts_hdr_rec *hdr, struct mbuf **chain);
	uint32_t (*ifd_stp_info)(struct ifd_t *ifd, struct ifd_devinfo_req *req);
	// The media-record fields a bundle device keeps beyond its own media
	// fields (its link flags, thresholds, card byte and configuration
	// words), at their offsets; false for a device that keeps none.
	bool (*ifd_media_kept)(const struct ifd_t *ifd, struct ifd_media_blk *out);
	// A unit's storm-control record (levels and flags) when it has one.
	// Null: no engine configuration keeps any.
	bool (*ifl_st_ctl)(const struct ifl_t *ifl, uint32_t *br_level, uint32_t *unk_level, uint8_t *flags);
	// The ifstate record of the spanning-tree record a device or a family
	// names, which goes to every reader before them. Null: none.
	struct rts_ifstate *(*ifd_get_stp_ifstate)(struct ifd_t *ifd);
	struct rts_ifstate *(*iff_get_stp_ifstate)(struct iff_t *iff);
	// The ifstate record of a kernel firewall filter by index. Null: none.
	struct rts_ifstate *(*dfw_filter_get_ifstate)(uint32_t index);

	// Per-application policy: attach returns 0 or an errno.
	int (*policy_attach)(struct routecb *rtcb, struct thread *td);
	void (*policy_detach)(struct routecb *rtcb);

	// Filters: dropping every subscription and filter of a socket, and
	// the filter decision on an object of an ifstate type (true: pass).
	void (*filters_drop)(struct routecb *rtcb);
	bool (*filter_sync)(struct routecb *rtcb, void *object, int type);

	// Interface messages: multicast memberships.
	void (*delifmulti)(struct routecb *rtcb);

	// Ifstate: the platform asks for the notify thread; the exit point
	// after a request; the client hooks of spanning tree.
	uint8_t async_wakeup_supported;
	void (*check_exit_point_pending_ops)(void);
	void (*stp_handle_client_open)(struct rts_ifstate_client **client, uint64_t *interest);
	void (*stp_handle_client_close)(struct rts_ifstate_client **client);

	// Routes a socket resolved.
	void (*rtr_delete)(void *arg, void *route);
	void (*rtr_detach_nh_ident)(void *route);
	bool (*rt_is_private)(void *route);
};
extern struct rts_services rts_services;

// The walks of "net.routetable", registered by the subsystems whose objects
// they dump; each writes its records with SYSCTL_OUT and returns 0 or an
// errno (the routes walk ENOENT for a table that does not exist).
struct sysctl_req;
struct rts_dump_args {
	struct sysctl_req *req;
	void *work;               // 256 bytes of scratch
	int family;
	uint32_t mask;            // selection (next hops: the adder)
	uint32_t table;           // routes: table id; next hops: the index
	uint32_t lr;              // logical-router byte, 255 any
};
struct rts_dump_services {
	int (*routes)(struct rts_dump_args *a);
	int (*ifds)(struct rts_dump_args *a);
	int (*tables)(struct rts_dump_args *a);
	int (*nexthops)(struct rts_dump_args *a);
};
extern struct rts_dump_services rts_dump_services;

// Staggered wake-ups ("net.rts_delayed_wakeup").
extern int rts_delayed_wakeup;
extern int rts_ifilter_enable;
extern int rts_ifs_client_async_bulk;
extern uint32_t rts_ifilter_set, rts_ifilter_notset;

#endif
