// The ISO family of GRE units: its MTU under the tunnel's and its one next
// hop (the inet family's rules), the output that puts the unit's outer
// header in front of an ISO PDU (a CLNP datagram longer than the family
// MTU segmented first, an ES-IS or IS-IS PDU left to the IPv4 layer to
// fragment) and hands it to the tunnel with protocol type 0x00FE, and the
// input of decapsulated ISO PDUs into the ES-IS queue.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso_var.h"
#include "sys/nettag/tag.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t IPV4_DF = 0x40;
constexpr int IPV4_FLAGS_OFF = 6;

struct gre_ifl *unit_of(const struct iff_t *iff) { return iff != nullptr ? gre_unit(iff->iff_ifl) : nullptr; }

bool prepend_outer(struct gre_ifl *u, struct mbuf **mp)
{
	struct mbuf *m = *mp;
	const int len = m->m_pkthdr.len;
	if (m_leadingspace(m) >= u->hdrlen) {
		m->m_data -= u->hdrlen;
		m->m_len += u->hdrlen;
	} else if ((m = m_prepend(m, u->hdrlen, M_NOWAIT)) == nullptr) {
		*mp = nullptr;
		return false;
	}
	m->m_pkthdr.len = len + u->hdrlen;
	memcpy(mtod(m, uint8_t *), u->hdr, u->hdrlen);
	*mp = m;
	return true;
}

int iso_gre_send(struct iff_t *iff, struct gre_ifl *u, struct mbuf *m)
{
	if (u == nullptr || iff == nullptr) {
		m_freem(m);
		return EHOSTDOWN;
	}
	if (int e = gre_fam_refuse(u, m))
		return e;
	if (u->hdrlen == 0 || u->hdr == nullptr || m->m_pkthdr.len < 1) {
		m_freem(m);
		return EHOSTDOWN;
	}
	const uint8_t id = mtod(m, const uint8_t *)[0];
	const bool big = (uint32_t)m->m_pkthdr.len > iff->iff_mtu;
	m->m_pkthdr.rcvidx = iff->iff_ifl->ifl_index;
	if (id == CLNP_NLPID && big) {
		struct mbuf *frames = nullptr;
		if (int e = clnp_fragment(m, 0, (int)iff->iff_mtu, u->hdrlen, u->hdr, &frames))
			return e;
		return gre_ifoutput(u, frames, GRE_PROTO_ISO, 7, 0);
	}
	if (!prepend_outer(u, &m))
		return ENOBUFS;
	// the IPv4 layer may cut a daemon's PDU that does not fit
	if ((id == ESIS_NLPID || id == ISIS_NLPID) && big && (u->hdr[0] >> 4) == 4)
		mtod(m, uint8_t *)[IPV4_FLAGS_OFF] &= (uint8_t)~IPV4_DF;
	return gre_ifoutput(u, m, GRE_PROTO_ISO, 7, 0);
}

int isogre_rnhoutput(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if ((flags & RNH_OUT_FORWARD) && clnp_forward(nh, m) == 0)
		return 0;
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	return iso_gre_send(iff, unit_of(iff), m);
}

const struct in_tun_ops iso_gre_ops = { isogre_rnhoutput, gre_rnh_set_forwarding_flags, false, AF_ISO_FAMILY };

// The family's one next hop, or a label next hop over it.
int isogre_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	return unit_of(iff) != nullptr ? iso_unit_nhrequest(iff, args, &iso_gre_ops) : EINVAL;
}

int isogre_nhfree(struct iff_t *iff, void *nhp, uint32_t v)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh != nullptr && rnh_has_valid_tag(nh))
		return iso_unit_nhfree(iff, nhp, v);
	// the label next hops made over it go with it
	if (nh != nullptr)
		tag_rnh_detach(nh->rnh_index);
	return gre_fam_nhfree(iff, nhp, v);
}

int isogre_getrewrite(struct iff_t *, void *args, uint32_t kind) { return gre_fam_getrewrite(args, kind, GRE_PROTO_ISO); }

// A unit change of the tunnel's MTU (0x8000) sets the family's under the
// outer header.
int iso_gre_ifchange(struct iff_t *iff, void *args, uint32_t bits) { return gre_fam_ifchange(iff, args, bits); }

int iso_gre_output(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct iso_output_args *>(varg);
	return iso_gre_send(iff, unit_of(iff), a->m);
}

constinit const struct iff_procs_t iso_gre_linkprocs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, isogre_nhrequest }, { IFFP_RTREQUEST, iso_rtrequest }, { IFFP_IFAREQUEST, iso_ifarequest },
	{ IFFP_NHFREE, isogre_nhfree }, { IFFP_GETREWRITE, isogre_getrewrite }, { IFFP_IFCHANGE, iso_gre_ifchange },
	{ ISOFP_OUTPUT, iso_gre_output },
});

int iso_gre_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (op == IFR_DELETE && iff != nullptr)
		tag_iff_nhdelete(iff);
	return gre_fam_config(ifl, iff, op, varg, AF_ISO_FAMILY, &iso_gre_linkprocs);
}

// CLNP, ES-IS and IS-IS PDUs go to the ES-IS queue as the unit's; the
// rest were not ISO and are counted as the tunnel's unknown protocols.
int iso_gre_input(struct iff_t *iff, struct mbuf *m)
{
	struct gre_ifl *u = unit_of(iff);
	const uint8_t id = m->m_len >= 1 ? mtod(m, const uint8_t *)[0] : 0;
	if (u == nullptr || (id != CLNP_NLPID && id != ESIS_NLPID && id != ISIS_NLPID)) {
		if (u != nullptr)
			u->unhandled++;
		m_freem(m);
		return EPROTONOSUPPORT;
	}
	m->m_pkthdr.rcvidx = iff->iff_ifl->ifl_index;
	esis_enqueue(m);
	return 0;
}

} // namespace

void iso_gre_init(void)
{
	gre_iso_hooks.iffconfig = iso_gre_iffconfig;
	gre_iso_hooks.input = iso_gre_input;
}
