#ifndef _NET_IF_PIMD_H_
#define _NET_IF_PIMD_H_
// PIM decapsulation devices ("pimd", "ppd") and units: at a unit, PIM
// Register packets addressed to this router as rendezvous point are taken
// apart (the outer IPv4 or IPv6 header and the Register header go) and the
// inner multicast packet re-enters IP input as received on the unit. A
// routing daemon selects the Registers with long routes through the
// unit's family, each pointing at the unit's one decapsulation next hop.
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/tree/patricia.h"
#include "sys/net/route/route.h"

struct mbuf;
struct rnh_t;

inline constexpr uint16_t PIMD_RT_KIND = 6;
inline constexpr uint32_t PIMD_V4_KEY_MIN = 80, PIMD_V4_KEY_MAX = 104, PIMD_V6_KEY = 296;

// A decapsulation route's record: the route's qualifier (kind 6) and the
// links of its unit's list.
struct pimd_rt {
	struct rt_qual q;
	struct pimd_rt *next;
	struct pimd_rt **prev;
	uint8_t af;
	uint16_t rtbid;
};

struct pimd_stats {
	uint64_t in_bytes, in_pkts, unhandled;
};

struct pimd_ifl {
	struct ifl_t ifl;
	struct if_tunnel_data tun;   // cookies only
	struct pimd_rt *rt_head;
	struct pimd_rt **rt_tail;
	struct pimd_stats stats;
	struct rnh_t *decap_nh;
	struct patnode node;         // in the device's unit tree
	uint16_t unit_key;           // the unit number
	uint8_t *lladdr;             // the request's link-level address, copied
};

struct pimd_ifd {
	struct ifd_t ifd;
	struct patroot units;
	uint16_t pfe_index;
	uint64_t ierr_hdr;           // input header errors
};

static inline struct pimd_ifl *pimd_unit(struct ifl_t *ifl)
{
	return ifl != nullptr && (ifl->ifl_linktype == IFL_LT_PIMD || ifl->ifl_linktype == IFL_LT_PIMD6)
	    ? reinterpret_cast<struct pimd_ifl *>(ifl)
	    : nullptr;
}

int pimd_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int pimd_ifdconfig(struct ifd_t *ifd, int op, void *req);
int pimd_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int pimd_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
uint32_t pimd_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room);
// A family names its unit's decapsulation next hop ({5, 0, index}), which
// a backup makes under the same index.
struct iff_info_builder;
inline constexpr uint32_t PIMD_OBJ_FAMILY = 5, PIMD_OBJ_DECAP = 0;
int pimd_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int pimd_nhinput_v4(struct rnh_t *nh, void *m, int flags);
int pimd_nhinput_v6(struct rnh_t *nh, void *m, int flags);
// Removes every decapsulation route of the unit.
void pimd_remove_rts(struct pimd_ifl *u);
// The routes of a list like a unit's (head, tail link): each removed from
// the table of its family (none: the system stops with missing).
void pimd_rts_drop(struct pimd_rt **head, struct pimd_rt ***tail, const char *missing);
// A route request's find, delete and add of a long decapsulation route of
// the unit (kind-6 records appended at the list's tail link, pointing at nh; announce: tell the
// ifstate clients of an added one). The request's checks are the caller's.
struct rt_iff_route_args;
int pimd_rt_request(struct rt_iff_route_args *a, uint8_t af, struct rnh_t *nh, struct pimd_rt ***tail, bool announce);
struct ifd_t *pimd_default_device(void);

// The families' procedure tables (sys/netinet/if_pimd.cc).
extern const struct iff_procs_t pimd_iffprocs_v4;
extern const struct iff_procs_t pimd_iffprocs_v6;

#endif
