#ifndef _NET_IF_UPPP_FAM_H_
#define _NET_IF_UPPP_FAM_H_

// The add, change and delete of a family on a PPP, Cisco HDLC or multilink
// bundle unit, shared by the inet, inet6, ISO and MPLS families. The steps
// every kind takes (the record, its filters, the user-space PPP options on
// add, the point-change rule on change, the PPP state on delete) are here;
// each family's own steps come from its table.
#include "sys/sys/types.h"

struct ifl_t;
struct iff_t;
struct iff_req;
struct iff_procs_t;
struct iffilter_rec;

struct uppp_fam_ops {
	uint8_t af;
	// an MTU of 1 up to this less one is refused on add and change (0: no floor)
	uint32_t mtu_floor;
	// the family waits down, where no replica, until the PPP support opens its protocol
	bool starts_down;
	// ... unless the unit is a dialer's
	bool dialer_starts_up;
	// a delete while the family has addresses is refused with EISCONN
	bool delete_needs_no_addrs;
	// a change's indicator starts with the request's flags (else 0)
	bool indicator_from_request;
	// whether the unit's PPP the user-space support negotiates
	bool (*ppp_unit)(struct ifl_t *ifl);
	// whether an add hands the request's PPP options on (null: ppp_unit)
	bool (*options_unit)(struct ifl_t *ifl);
	// refuses an add before anything is made (null: none)
	int (*add_check)(struct ifl_t *ifl, const struct iff_req *r);
	// the family's own media state of a new record (null: none)
	int (*media_alloc)(struct iff_t *f, const struct iff_req *r);
	const struct iff_procs_t *(*procs)(struct ifl_t *ifl);
	uint64_t (*add_flags)(uint64_t requested);
	// the new record's MTU, after its flags
	void (*add_mtu)(struct iff_t *f, struct ifl_t *ifl, uint32_t requested);
	// the rest of a change that is not a point change
	int (*change)(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
	    uint32_t indicator);
	// the family's next hops, before the record goes
	void (*release)(struct iff_t *iff);
	void (*free)(struct iff_t *f);
};

// A unit of a dialer device (media type 27).
bool ifl_is_dialer(const struct ifl_t *ifl);
// Whether the unit can run PPP: it and its device exist.
bool is_ppp_runnable(const struct ifl_t *ifl);

// op is IFR_ADD, IFR_CHANGE or IFR_DELETE; varg the iff_config_arg.
int uppp_fam_config(const struct uppp_fam_ops *ops, struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);

#endif
