#ifndef _TESTS_SYS_NET_IFREQ_FIXTURE_H_
#define _TESTS_SYS_NET_IFREQ_FIXTURE_H_

// Interface-request test helpers: a device type ("ge", "xe", "lc") whose
// media operations build and tear down real objects, a superuser request
// context, and the calls the media saw.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/net/if_fixture.h"

namespace ifreqtest {

struct media_calls {
	int ifd_change, ifd_delete, ifl_change, ifl_delete, ifl_delete_all, ifl_post;
	int iff_change, iff_delete;
	int post_error;                 // returned by the unit post-configuration on add
	int path_count;                 // an ATM path reported by the path operation
	int last_change_mask;
};
inline media_calls mc;

inline int ifdconfig(struct ifd_t *ifd, int op, void *)
{
	if (op == IFR_CHANGE)
		mc.ifd_change++;
	if (op == IFR_DELETE) {
		mc.ifd_delete++;
		ifd_detach(ifd);
	}
	return 0;
}

inline int iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *a)
{
	auto *arg = static_cast<struct ifl_config_arg *>(a);
	switch (op) {
	case IFR_ADD: {
		struct ifl_t *u = iftest::new_ifl(arg->lreq->unit);
		u->ifl_snmp_id = arg->lreq->snmp_id;
		// The master's index on a mirroring engine, as for devices.
		if (if_platform()->is_rep)
			u->ifl_index = arg->lreq->index;
		int err = ifl_attach(ifd, u, IFL_PFE_ID_UNKNOWN, 0);
		if (err)
			return err;
		arg->result = u;
		return 0;
	}
	case IFR_CHANGE: mc.ifl_change++; return 0;
	case IFR_DELETE: mc.ifl_delete++; ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0); return 0;
	case IFR_DELETE_ALL: mc.ifl_delete_all++; return 0;
	default: return EINVAL;
	}
}

inline int iflpost(struct ifd_t *, struct ifl_t *, int op, void *)
{
	mc.ifl_post++;
	return op == IFR_ADD ? mc.post_error : 0;
}

inline int iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *a)
{
	auto *arg = static_cast<struct iff_config_arg *>(a);
	switch (op) {
	case IFR_ADD: {
		struct iff_t *f = iftest::new_iff(arg->freq->af);
		f->iff_rtbid = arg->freq->rtbid;
		int err = iff_attach(arg->ifl, f);
		if (err)
			return err;
		arg->result = f;
		return 0;
	}
	case IFR_CHANGE: mc.iff_change++; return 0;
	case IFR_DELETE: mc.iff_delete++; iff_remove(iff); iff_detach(iff); return 0;
	default: return EINVAL;
	}
}

inline int vpconfig(struct ifd_t *ifd, struct ifvp_t **out, void *, int op, int32_t, int *count, int *)
{
	static struct ifvp_t path;
	*count = 0;
	if (mc.path_count && op == IFR_GETNEXT) {
		path.ifd = ifd;
		*out = &path;
	} else if (mc.path_count) {
		*count = 2;
	}
	return 0;
}

// The device type's add: the master's index on a mirroring engine.
inline int media_add(const char *name, uint32_t len, void *a)
{
	auto *arg = static_cast<struct ifd_add_arg *>(a);
	char n[IFD_NAMELEN + 1] = {};
	memcpy(n, name, len);
	struct ifd_t *d = iftest::new_ifd(n, 0, 255);
	if (arg->req->attrs)
		d->ifd_media = arg->req->attrs->media;
	d->ifd_snmp_id = arg->req->snmp_id;
	if (if_platform()->is_rep)
		d->ifd_index = arg->req->index;
	d->ifd_ifdconfig = ifdconfig;
	d->ifd_iflconfig = iflconfig;
	d->ifd_iffconfig = iffconfig;
	d->ifd_vpconfig = vpconfig;
	int err = ifd_attach(d);
	if (err)
		return err;
	arg->ifd = d;
	return 0;
}

// The registry with none of the media drivers' device types: the stand-ins
// below stand for every port of the tests, the Ethernet prefixes among them.
inline void without_media_drivers()
{
	struct ifd_add_entry *const drivers[] = { &ifd_add_if_pfe_ge, &ifd_add_if_pfe_fe, &ifd_add_if_pfe_xge,
		&ifd_add_if_pfe_cge, &ifd_add_if_pfe_wl, &ifd_add_if_pfe_fte, &ifd_add_if_pfe_bfte, &ifd_add_if_pfe_xle };
	for (struct ifd_add_entry *e : drivers)
		if (e->name[0] != 0 && ifd_add_find((uint32_t)strlen(e->name) + 1, e->name) == e)
			ifd_add_unregister(e);
}

// The "ge", "xe" and "lc" types, made by `add` (a kernel that wants more of
// its test devices wraps media_add).
inline void register_types(int (*add)(const char *, uint32_t, void *) = media_add)
{
	static struct ifd_add_entry ge = {}, xe = {}, lc = {};
	strlcpy(ge.name, "ge", sizeof(ge.name));
	strlcpy(xe.name, "xe", sizeof(xe.name));
	strlcpy(lc.name, "lc", sizeof(lc.name));
	ge.add = xe.add = lc.add = add;
	without_media_drivers();
	ifd_add_register(&ge);
	ifd_add_register(&xe);
	ifd_add_register(&lc);
}

// A request context of the superuser, allowed every scope, from sender 0.
struct ctx_fixture {
	struct if_req_ctx ctx = {};
	struct ifd_attrs attrs = {};
	ctx_fixture()
	{
		memset(&mc, 0, sizeof(mc));
		iftest::install_recorder();
		register_types();
		ctx.cred = kt_cred(0);
		ctx.scope_mask = 7;
		if_req_enter(&ctx);
		attrs.media.ifm_fpc_slot = 0;   // port type 0: no PIC needed
	}
	~ctx_fixture()
	{
		if_req_leave();
		crfree(ctx.cred);
	}
	struct ifd_req dev(const char *name, uint16_t index = 0)
	{
		struct ifd_req r = {};
		r.index = index;
		if (name) {
			strlcpy(r.name, name, sizeof(r.name));
			r.namelen = (uint32_t)strlen(name);
		}
		r.attrs = &attrs;
		return r;
	}
	struct ifd_t *add_dev(const char *name)
	{
		struct ifd_req r = dev(name);
		struct ifd_t *d = nullptr;
		return ifd_request(IFR_ADD, &r, &d) == 0 ? d : nullptr;
	}
	struct ifl_t *add_unit(struct ifd_t *d, uint32_t unit)
	{
		struct ifd_req r = dev(nullptr, d->ifd_index);
		struct ifl_req l = {};
		l.unit = unit;
		struct ifl_t *u = nullptr;
		return ifl_request(IFR_ADD, &r, &l, &u) == 0 ? u : nullptr;
	}
	struct iff_t *add_family(struct ifl_t *u, uint8_t af, uint16_t rtbid = 0)
	{
		struct iff_req f = {};
		f.af = af;
		f.rtbid = rtbid;
		struct iff_t *out = nullptr;
		return iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &f, &out) == 0 ? out
													  : nullptr;
	}
};

} // namespace ifreqtest

#endif
