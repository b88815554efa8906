#ifndef _TESTS_SYS_NET_IF_FIXTURE_H_
#define _TESTS_SYS_NET_IF_FIXTURE_H_

// Interface-object test helpers: records from the kernel heap (their
// addresses go into the index tables), and a recorder registered as the
// routing-socket layer that counts what the interface model hands it.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"

namespace iftest {

// The family's unicast next hop, through its next-hop request (null when
// it refuses).
inline struct rnh_t *family_nh(struct iff_t *f)
{
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args args = {};
	args.type = RNH_UNICAST;
	args.out = &nh;
	iff_proc_t rq = iffp_slot(f, IFFP_NHREQUEST);
	return rq != nullptr && rq(f, &args, 0) == 0 ? nh : nullptr;
}

// Takes the start-up's discard, GRE, IP-IP and loopback devices (which have no units)
// out of the interface model, for tests that count every device.
// The pseudo devices the start-up attaches.
inline constexpr const char *startup_pseudo_names[] = { "dsc", "gre", "ipip", "lo0", "lsi", "mtun", "pime", "pimd",
	"tap" };

inline bool startup_pseudo_device(const char *name)
{
	for (const char *n : startup_pseudo_names)
		if (strcmp(n, name) == 0)
			return true;
	return false;
}

inline void startup_pseudo_devices_detach()
{
	for (const char *name : startup_pseudo_names)
		if (struct ifd_t *d = ifd_find(name, (uint32_t)strlen(name)))
			ifd_detach(d);
}

inline struct ifd_t *new_ifd(const char *name, uint16_t porttype = 0, uint8_t slot = 0)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	d->ifd_media.ifm_porttype = porttype;
	d->ifd_media.ifm_fpc_slot = slot;
	return d;
}

// A unit record with room for an interface-stack area behind it.
inline constexpr uint32_t IFL_EXTRA = 128;
inline struct ifl_t *new_ifl(uint32_t unit, uint8_t linktype = 0)
{
	auto *l = static_cast<struct ifl_t *>(
	    malloc(sizeof(struct ifl_t) + IFL_EXTRA, M_TEMP, M_WAITOK | M_ZERO));
	l->ifl_subunit = unit;
	l->ifl_linktype = linktype;
	return l;
}

inline struct iff_t *new_iff(uint8_t af)
{
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_TEMP, M_WAITOK | M_ZERO));
	f->iff_af = af;
	return f;
}

// What the routing-socket layer was told.
struct recorder {
	int ifd_attach, ifl_attach, iff_attach, ifa_attach;
	int ifd_detach, ifl_detach, iff_detach, ifa_detach;
	int ifd_change, ifl_change, iff_change, ifa_change;
	int ifd_reports, ifl_reports, ifa_reports, ifal_reports;
	int last_op;
	uint32_t last_mask;
	int ifl_attach_error;       // returned by the unit ifstate attach
	int repl_result;            // IF_REPL_*
	uint32_t repl_value;
	uint8_t repl_type;
};

inline recorder rec;

inline void install_recorder()
{
	memset(&rec, 0, sizeof(rec));
	rec.repl_result = IF_REPL_NONE;
	static const struct if_rts_ops ops = {
		.ifd_ifstate_attach = [](struct ifd_t *) { rec.ifd_attach++; return 0; },
		.ifl_ifstate_attach = [](struct ifd_t *, struct ifl_t *) {
			rec.ifl_attach++;
			return rec.ifl_attach_error;
		},
		.iff_ifstate_attach = [](struct ifl_t *, struct iff_t *) { rec.iff_attach++; return 0; },
		.ifa_ifstate_attach = [](struct ifa_t *) { rec.ifa_attach++; return 0; },
		.ifd_ifstate_change = [](struct ifd_t *, uint32_t m, const struct ifd_alarm_info *) {
			rec.ifd_change++;
			rec.last_mask = m;
		},
		.ifl_ifstate_change = [](struct ifl_t *, uint32_t m) {
			rec.ifl_change++;
			rec.last_mask = m;
		},
		.iff_ifstate_change = [](struct iff_t *) { rec.iff_change++; },
		.ifa_ifstate_change = [](struct ifa_t *, uint32_t m) {
			rec.ifa_change++;
			rec.last_mask = m;
		},
		.ifvc_ifstate_change = nullptr,
		.ifvp_ifstate_change = nullptr,
		.ifd_ifstate_detach = [](struct ifd_t *) { rec.ifd_detach++; },
		.ifl_ifstate_detach = [](struct ifl_t *, uint16_t, uint8_t) { rec.ifl_detach++; },
		.iff_ifstate_detach = [](struct iff_t *) { rec.iff_detach++; },
		.ifa_ifstate_detach = [](struct ifa_t *) { rec.ifa_detach++; },
		.ifvc_ifstate_detach = nullptr,
		.ifdreport = [](int op, struct ifd_t *, uint32_t m) {
			rec.ifd_reports++;
			rec.last_op = op;
			rec.last_mask = m;
		},
		.iflreport = [](int op, struct ifl_t *, uint32_t m) {
			rec.ifl_reports++;
			rec.last_op = op;
			rec.last_mask = m;
		},
		.ifl_kern_report = nullptr,
		.iffreport = nullptr,
		.iff_kern_report = nullptr,
		.ifareport = [](int op, struct ifa_t *) {
			rec.ifa_reports++;
			rec.last_op = op;
		},
		.ifalreport = [](int op, struct ifa_t *) {
			rec.ifal_reports++;
			rec.last_op = op;
		},
		.ifvcreport = nullptr,
		.ifvpreport = nullptr,
		.unconsumed_obj_add = nullptr,
		.repl_gen = [](uint8_t type, uint32_t *gen) {
			rec.repl_type = type;
			*gen = rec.repl_value;
			return rec.repl_result;
		},
	};
	if_rts_ops_register(&ops);
}

} // namespace iftest

#endif
