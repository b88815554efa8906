// Protocol domains: the list of socket families built at start-up, the
// lookups of protocol switch entries, run-time registration into spare
// slots, control-event broadcast, the protocols' timers and their drain.
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"

// Start-up creates the socket zone and both timers, then net_add_domain links each family and
// initialises its protocols, and domainfinalize sets the timers going. From then on lookups,
// timers and control events walk the same structure: the domains list, and in each domain the
// array from dom_protosw up to dom_protoswNPROTOSW. Run-time registration does not lengthen that
// array; it overwrites a slot whose protocol is PROTO_SPACER, and unregistering turns the slot
// back into one. dom_mtx covers list insertion and the init status, Giant covers slot changes.
struct domain *domains;
struct mtx dom_mtx;
int domain_init_status;
uma_zone_t socket_zone;
int maxsockets;
struct callout pffast_callout;
struct callout pfslow_callout;

// Requests a protocol refuses.
int pru_accept_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_attach_notsupp(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int pru_bind_notsupp(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int pru_connect_notsupp(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int pru_connect2_notsupp(struct socket *, struct socket *) { return EOPNOTSUPP; }
int pru_control_notsupp(struct socket *, uint32_t, caddr_t, struct ifl_t *, struct thread *) { return EOPNOTSUPP; }
int pru_disconnect_notsupp(struct socket *) { return EOPNOTSUPP; }
int pru_listen_notsupp(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int pru_peeraddr_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_rcvd_notsupp(struct socket *, int) { return EOPNOTSUPP; }
int pru_rcvoob_notsupp(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int pru_send_notsupp(struct socket *, int, struct mbuf *, struct sockaddr *, struct mbuf *, struct thread *)
{
	return EOPNOTSUPP;
}
int pru_shutdown_notsupp(struct socket *) { return EOPNOTSUPP; }
int pru_sockaddr_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_sosend_notsupp(struct socket *, struct sockaddr *, struct uio *, struct mbuf *, struct mbuf *, int,
    struct thread *)
{
	return EOPNOTSUPP;
}
int pru_soreceive_notsupp(struct socket *, struct sockaddr **, struct uio *, struct mbuf **, struct mbuf **, int *)
{
	return EOPNOTSUPP;
}
int pru_sopoll_notsupp(struct socket *, int, struct ucred *, struct thread *) { return EOPNOTSUPP; }

// protosw_init reads its defaults for these four requests from here, so a changed field affects
// the protocols initialised afterwards, not those already filled in.
struct pru_generic_ops pru_generic = {
	sosend,
	soreceive,
	sopoll,
	pru_sense_null,
};

// Installed by pf_proto_unregister in a vacated slot. The initialisers are positional and must
// follow the member order of struct pr_usrreqs.
struct pr_usrreqs nousrreqs = {
	{ 0, 0 },
	nullptr,                  // abort
	pru_accept_notsupp,
	pru_attach_notsupp,
	pru_bind_notsupp,
	pru_connect_notsupp,
	pru_connect2_notsupp,
	pru_control_notsupp,
	nullptr,                  // detach
	pru_disconnect_notsupp,
	pru_listen_notsupp,
	pru_peeraddr_notsupp,
	pru_rcvd_notsupp,
	pru_rcvoob_notsupp,
	pru_send_notsupp,
	pru_sense_null,
	pru_shutdown_notsupp,
	pru_sockaddr_notsupp,
	pru_sosend_notsupp,
	pru_soreceive_notsupp,
	pru_sopoll_notsupp,
	nullptr,                  // sosetlabel
	nullptr,                  // close
};

static void dom_mtx_init(void *)
{
	mtx_init(&dom_mtx, "domain list", nullptr, MTX_DEF);
}
SYSINIT(domain_list, SI_SUB_LOCK, SI_ORDER_FIRST, dom_mtx_init, nullptr);

// Fills null request slots in place, so protocols that share one pr_usrreqs table share the
// result, and a second pass changes nothing. The table is completed before pr_init runs.
void protosw_init(struct protosw *pr)
{
	struct pr_usrreqs *pu = pr->pr_usrreqs;

	KASSERT(pu != nullptr, ("protosw_init: %s type %d protocol %d has no user requests",
	    pr->pr_domain != nullptr ? pr->pr_domain->dom_name : "?", pr->pr_type, pr->pr_protocol));
#define DEFAULT(slot, fn)                                                      \
	do {                                                                   \
		if ((slot) == nullptr)                                         \
			(slot) = (fn);                                         \
	} while (0)
	DEFAULT(pu->pru_accept, pru_accept_notsupp);
	DEFAULT(pu->pru_bind, pru_bind_notsupp);
	DEFAULT(pu->pru_connect, pru_connect_notsupp);
	DEFAULT(pu->pru_connect2, pru_connect2_notsupp);
	DEFAULT(pu->pru_control, pru_control_notsupp);
	DEFAULT(pu->pru_disconnect, pru_disconnect_notsupp);
	DEFAULT(pu->pru_listen, pru_listen_notsupp);
	DEFAULT(pu->pru_peeraddr, pru_peeraddr_notsupp);
	DEFAULT(pu->pru_rcvd, pru_rcvd_notsupp);
	DEFAULT(pu->pru_rcvoob, pru_rcvoob_notsupp);
	DEFAULT(pu->pru_sense, pru_generic.sense);
	DEFAULT(pu->pru_shutdown, pru_shutdown_notsupp);
	DEFAULT(pu->pru_sockaddr, pru_sockaddr_notsupp);
	DEFAULT(pu->pru_sosend, pru_generic.sosend);
	DEFAULT(pu->pru_soreceive, pru_generic.soreceive);
	DEFAULT(pu->pru_sopoll, pru_generic.sopoll);
#undef DEFAULT
	if (pr->pr_init != nullptr)
		pr->pr_init();
}

void socket_zone_change(void *)
{
	// Without a zone there is nothing to resize; domaininit applies the current maxsockets itself
	// when it creates the zone.
	if (socket_zone != nullptr)
		uma_zone_set_max(socket_zone, maxsockets);
}

void domaininit(void *)
{
	socket_zone = uma_zcreate("socket", sizeof(struct socket), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
	    UMAZ_NOFREE);
	uma_zone_set_max(socket_zone, maxsockets);
	EVENTHANDLER_REGISTER(maxsockets_change, socket_zone_change, nullptr, EVENTHANDLER_PRI_FIRST);
	// This minimum has to be set before domains are added, because net_add_domain derives max_hdr
	// from it.
	if (max_linkhdr < 16)
		max_linkhdr = 16;
	// The network stack runs under the big lock: so do its timers.
	callout_init(&pffast_callout, 0);
	callout_init(&pfslow_callout, 0);
	mtx_lock(&dom_mtx);
	// The status goes from 0 to 1 here and to 2 in domainfinalize.
	domain_init_status = 1;
	mtx_unlock(&dom_mtx);
}
SYSINIT(domain, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, domaininit, nullptr);

void net_add_domain(void *data)
{
	struct domain *dp = (struct domain *)data;

	mtx_lock(&dom_mtx);
	// New domains go to the head, so if a family were added twice, pffinddomain would return the
	// later one.
	dp->dom_next = domains;
	domains = dp;
	// Only a warning: the domain is linked and its protocols are initialised all the same.
	if (domain_init_status < 1)
		printf("WARNING: attempt to net_add_domain(%s) before domaininit()\n", dp->dom_name);
	mtx_unlock(&dom_mtx);

	if (dp->dom_init != nullptr)
		dp->dom_init();
	for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
		// Set before protosw_init, whose assertion message names the domain.
		pr->pr_domain = dp;
		protosw_init(pr);
	}
	// Computed after the init hooks, so any header size they raise is counted. With max_linkhdr 16
	// and max_protohdr 40, max_hdr is 56 and max_datalen is MHLEN - 56; a header mbuf must keep at
	// least one byte for data.
	max_hdr = max_linkhdr + max_protohdr;
	max_datalen = MHLEN - max_hdr;
	if (max_datalen < 1)
		panic("%s: max_datalen < 1", "net_init_domain");
}

void domainfinalize(void *)
{
	mtx_lock(&dom_mtx);
	domain_init_status = 2;
	mtx_unlock(&dom_mtx);
	// Both timers first fire one tick from now, after which each handler sets its own interval.
	callout_reset(&pffast_callout, 1, pffasttimo, nullptr);
	callout_reset(&pfslow_callout, 1, pfslowtimo, nullptr);
}
SYSINIT(domainfin, SI_SUB_PROTO_END, SI_ORDER_FIRST, domainfinalize, nullptr);

void pffasttimo(void *)
{
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
			if (pr->pr_fasttimo != nullptr)
				pr->pr_fasttimo();
	// Rearmed after the walk, so the hooks' running time adds to the period. With hz = 1000 this
	// is 200 ticks, about five rounds a second.
	callout_reset(&pffast_callout, hz / 5, pffasttimo, nullptr);
}

void pfslowtimo(void *)
{
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
			if (pr->pr_slowtimo != nullptr)
				pr->pr_slowtimo();
	// Half a second between rounds: 500 ticks with hz = 1000.
	callout_reset(&pfslow_callout, hz / 2, pfslowtimo, nullptr);
}

static struct domain *pffinddomain(int family)
{
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		if (dp->dom_family == family)
			return dp;
	return nullptr;
}

// Returns the first entry of that type, so table order decides the default protocol. Type 0 never
// matches, which also hides the slots that pf_proto_unregister has vacated.
struct protosw *pffindtype(int family, int type)
{
	struct domain *dp = pffinddomain(family);
	if (dp == nullptr)
		return nullptr;
	for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
		if (pr->pr_type != 0 && pr->pr_type == type)
			return pr;
	return nullptr;
}

// An exact match wins wherever it stands in the table, so the fallback is only remembered and the
// scan goes on. For example, a SOCK_RAW request for an unlisted protocol 99 gets the first raw
// protocol-0 entry, while a SOCK_STREAM request for 99 gets null, except in the routing family.
struct protosw *pffindproto(int family, int protocol, int type)
{
	struct protosw *maybe = nullptr;

	if (family == 0)
		return nullptr;
	struct domain *dp = pffinddomain(family);
	if (dp == nullptr)
		return nullptr;
	for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
		if (pr->pr_protocol == protocol && pr->pr_type == type)
			return pr;
		// The routing family takes any request on its protocol-0 entry;
		// elsewhere a raw request falls back to a raw protocol-0 entry.
		if (maybe == nullptr && pr->pr_protocol == 0) {
			if (family == AF_ROUTE || (type == SOCK_RAW && pr->pr_type == SOCK_RAW))
				maybe = pr;
		}
	}
	return maybe;
}

// Copies npr into the family's first spacer slot. Zero type or protocol is refused: pffindtype
// skips type 0, and pffindproto treats protocol 0 as a fallback entry.
int pf_proto_register(int family, struct protosw *npr)
{
	struct protosw *fpr = nullptr;

	if (family == 0)
		return EPFNOSUPPORT;
	if (npr->pr_type == 0)
		return EPROTOTYPE;
	if (npr->pr_protocol == 0)
		return EPROTONOSUPPORT;
	if (npr->pr_usrreqs == nullptr)
		return ENXIO;
	struct domain *dp = pffinddomain(family);
	if (dp == nullptr)
		return EPFNOSUPPORT;
	// Written into the caller's record so that the structure copy below carries it into the slot.
	npr->pr_domain = dp;

	// The timer callouts run under Giant too, so they cannot meet a half-copied slot.
	mtx_lock(&Giant);
	for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
		if (pr->pr_type == npr->pr_type && pr->pr_protocol == npr->pr_protocol) {
			mtx_unlock(&Giant);
			return EEXIST;
		}
		// The first spacer is noted but the scan continues, since a duplicate may stand after it.
		if (fpr == nullptr && pr->pr_protocol == PROTO_SPACER)
			fpr = pr;
	}
	if (fpr == nullptr) {
		mtx_unlock(&Giant);
		return ENOMEM;
	}
	*fpr = *npr;
	mtx_unlock(&Giant);
	// Works on the slot, not on npr, though both point to the same request table. It runs after
	// the unlock, so pr_init is called without the Giant hold taken above.
	protosw_init(fpr);
	return 0;
}

int pf_proto_unregister(int family, int protocol, int type)
{
	struct protosw *dpr = nullptr;

	if (family == 0)
		return EPFNOSUPPORT;
	if (protocol == 0)
		return EPROTONOSUPPORT;
	if (type == 0)
		return EPROTOTYPE;
	struct domain *dp = pffinddomain(family);
	if (dp == nullptr)
		return EPFNOSUPPORT;

	mtx_lock(&Giant);
	for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
		if (pr->pr_type == type && pr->pr_protocol == protocol) {
			// A second match makes the request ambiguous; nothing has been modified at this point.
			if (dpr != nullptr) {
				mtx_unlock(&Giant);
				return EMLINK;
			}
			dpr = pr;
		}
	}
	if (dpr == nullptr) {
		mtx_unlock(&Giant);
		return EPROTONOSUPPORT;
	}
	// The slot becomes a spacer that pf_proto_register can fill again. Null hooks make the timers
	// and control broadcasts pass over it, and pr_domain stays, as the slot still belongs to this
	// domain.
	dpr->pr_type = 0;
	dpr->pr_protocol = PROTO_SPACER;
	dpr->pr_flags = 0;
	dpr->pr_input = nullptr;
	dpr->pr_output = nullptr;
	dpr->pr_ctlinput = nullptr;
	dpr->pr_ctloutput = nullptr;
	dpr->pr_ousrreq = nullptr;
	dpr->pr_init = nullptr;
	dpr->pr_fasttimo = nullptr;
	dpr->pr_slowtimo = nullptr;
	dpr->pr_drain = nullptr;
	// The pointer is replaced rather than nulled, so requests that still come through this slot
	// find a table.
	dpr->pr_usrreqs = &nousrreqs;
	mtx_unlock(&Giant);
	return 0;
}

// Reaches every domain whatever the family of sa, so each handler has to judge the address itself;
// the third argument is null here.
void pfctlinput(int cmd, struct sockaddr *sa)
{
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
			if (pr->pr_ctlinput != nullptr)
				pr->pr_ctlinput(cmd, sa, nullptr);
}

// Unlike pfctlinput, delivers only to domains of the address's family and passes ctlparam on. A
// null address is ignored, as there is no family to select by.
void pfctlinput2(int cmd, struct sockaddr *sa, void *ctlparam)
{
	if (sa == nullptr)
		return;
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next) {
		if (dp->dom_family != sa->sa_family)
			continue;
		for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
			if (pr->pr_ctlinput != nullptr)
				pr->pr_ctlinput(cmd, sa, ctlparam);
	}
}
