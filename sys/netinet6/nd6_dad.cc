// Duplicate address detection: every new address starts tentative and is
// probed with solicitations from the unspecified address before it may be
// used; a probe or advertisement from another node for it makes it
// duplicated. A duplicated link-local address built from the device's own
// MAC switches IPv6 off on the family.
//
// Locks: Giant, as the rest of neighbour discovery (the probe timers are
// not multiprocessor-safe).
#include "sys/mbuf.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/media/if_ether.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/callout.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IP6NDP, "ip6ndp", "IPv6 neighbour discovery");

uint32_t ip6_dad_count = 3;
int ip6_unsolicited_na = 1;
int donot_disable_ip6op_ondad = 0;
int nd6_no_dad_on_state_change = 0;

struct dad_probe {
	struct dad_probe *dad_next, **dad_prev;
	struct in6_ifa *dad_ifa;
	int dad_count;                     // probes to send
	uint32_t dad_ns_tcount;            // tried
	uint32_t dad_ns_ocount;            // sent
	uint32_t dad_ns_icount;            // solicitations from others
	uint32_t dad_na_icount;            // advertisements from others
	struct callout dad_timer;
};

namespace {

constexpr int DAD_MAXTRIES = 31;

// The probes by address: a timer finds its probe at every run, and
// thousands of addresses may be probing at once.
struct dad_probe *dadq[ND6_DAD_BUCKETS];

struct dad_probe **bucket_of(const struct in6_ifa *ia) { return &dadq[nd6_dad_bucket(ia)]; }

int retrans_ticks(void) { return hz * 3000 / 1000; }

bool complete(const struct in6_ifa *ia)
{
	return ia->ia6_ifa.ifa_iff != nullptr && ia->ia6_ifa.ifa_nh[IFA_NH_LOCAL] != nullptr &&
	    (ia->ia6_ifa.ifa_nh[IFA_NH_DEST] != nullptr || ia->ia6_dlen == 0);
}

const char *dev_name(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr ? iff->iff_ifl->ifl_dev->ifd_name
											     : "";
}

void dad_unlink(struct dad_probe *dp)
{
	*dp->dad_prev = dp->dad_next;
	if (dp->dad_next != nullptr)
		dp->dad_next->dad_prev = dp->dad_prev;
}

void dad_free(struct dad_probe *dp)
{
	callout_stop(&dp->dad_timer);
	dad_unlink(dp);
	free(dp, M_IP6NDP);
}

void dad_remove(struct dad_probe *dp)
{
	if (nd6_debug)
		log(LOG_DEBUG, "%s: removing dad entry%s\n", ip6_sprintf(&dp->dad_ifa->ia6_addr),
		    (dp->dad_ifa->ia6_state & IN6A_TENTATIVE) ? ", still tentative" : "");
	dad_free(dp);
}

void nd6_dad_timer(void *arg);

// Hard and administrative down of a unit or its device; the other down
// reasons (a VLAN unit's own 0x8 on the master) leave ND running.
constexpr uint32_t UNIT_DOWN = 0x3;

void reset_retrans(struct iff_t *iff)
{
	if (struct nd_ifinfo *ndi = nd6_ifinfo(iff))
		ndi->retrans = (uint32_t)nd6_retrans;
}

void starttimer(struct dad_probe *dp, int ticks) { callout_reset(&dp->dad_timer, ticks, nd6_dad_timer, dp->dad_ifa); }

// One probe attempt; false when the address lacks its parts.
bool nd6_dad_ns_output(struct dad_probe *dp, struct in6_ifa *ia)
{
	if (!complete(ia))
		return false;
	dp->dad_ns_tcount++;
	struct iff_t *iff = ia->ia6_ifa.ifa_iff;
	struct ifl_t *ifl = iff->iff_ifl;
	if ((iff->iff_flags & IFF_F_DOWN_BITS) || ifl == nullptr || (ifl->ifl_flags & UNIT_DOWN) ||
	    (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_flags & UNIT_DOWN))) {
		if (nd6_debug)
			log(LOG_DEBUG, "nd6_dad_ns_output: %s Interface down, discarding NS\n", dev_name(iff));
		return true;
	}
	dp->dad_ns_ocount++;
	(void)nd6_ns_output_dad(iff, &ia->ia6_addr);
	return true;
}

void unique(struct dad_probe *dp, struct in6_ifa *ia)
{
	struct iff_t *iff = ia->ia6_ifa.ifa_iff;
	ia->collision_cnt &= 0xf0;
	ia->ia6_state &= ~IN6A_TENTATIVE;
	reset_retrans(iff);
	dad_free(dp);
	if (ip6_unsolicited_na)
		(void)nd6_na_output(iff, &in6addr_linklocal_allnodes, &ia->ia6_addr,
		    (uint8_t)(ND_NA_FLAG_OVERRIDE | (ip6_forwarding ? ND_NA_FLAG_ROUTER : 0)), true, nullptr, nullptr);
	ifa_changed(&ia->ia6_ifa);
}

void nd6_dad_timer(void *arg)
{
	auto *ia = static_cast<struct in6_ifa *>(arg);
	if (ia == nullptr) {
		log(LOG_ERR, "nd6_dad_timer: called with null parameter\n");
		return;
	}
	struct dad_probe *dp = nd6_dad_find(ia);
	if (dp == nullptr) {
		log(LOG_ERR, "nd6_dad_timer: DAD structure not found\n");
		return;
	}
	if (ia->ia6_state & IN6A_DUPLICATED) {
		log(LOG_ERR, "nd6_dad_timer: called with duplicated address\n");
		return;
	}
	if (!(ia->ia6_state & IN6A_TENTATIVE)) {
		log(LOG_ERR, "nd6_dad_timer: called with non-tentative address\n");
		return;
	}
	if (!complete(ia)) {
		dad_remove(dp);
		return;
	}
	if (dp->dad_ns_tcount >= DAD_MAXTRIES) {
		if (nd6_debug)
			log(LOG_INFO, "%s: could not run DAD, driver problem?%s\n", dev_name(ia->ia6_ifa.ifa_iff),
			    " (address is still tentative)");
		dad_free(dp);
		return;
	}
	if ((int)dp->dad_ns_ocount < dp->dad_count) {
		if (nd6_dad_ns_output(dp, ia))
			starttimer(dp, retrans_ticks());
		else
			dad_remove(dp);
		return;
	}
	if (dp->dad_ns_icount != 0 || dp->dad_na_icount != 0) {
		nd6_dad_duplicated(ia);
		return;
	}
	unique(dp, ia);
}

bool eui64_media(const struct ifd_t *dev)
{
	uint8_t t = dev->ifd_media.ifm_type;
	return t == 3 || t == 4 || t == 5 || t == 9 || t == 45;
}

} // namespace

// The records come from one malloc size, a power of two apart: the low
// bits of their addresses are all alike, so the address is mixed first
// (taken as it is, 4,000 addresses filled 8 of the buckets).
uint32_t nd6_dad_bucket(const struct in6_ifa *ia)
{
	static_assert((ND6_DAD_BUCKETS & (ND6_DAD_BUCKETS - 1)) == 0, "a power of two");
	// A full mix: records come from slabs at strides a plain multiply can
	// fold onto a fraction of the buckets.
	uint64_t h = (uint64_t)reinterpret_cast<uintptr_t>(ia);
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdull;
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53ull;
	h ^= h >> 33;
	return (uint32_t)(h & (ND6_DAD_BUCKETS - 1));
}

struct dad_probe *nd6_dad_find(const struct in6_ifa *ia)
{
	for (struct dad_probe *dp = *bucket_of(ia); dp != nullptr; dp = dp->dad_next)
		if (dp->dad_ifa == ia)
			return dp;
	return nullptr;
}

void nd6_dad_start(struct in6_ifa *ia, int delay)
{
	if (!complete(ia))
		return;
	if (!(ia->ia6_state & IN6A_TENTATIVE)) {
		log(LOG_DEBUG, "nd6_dad_start: called with non-tentative address\n");
		return;
	}
	if (ia->ia6_state & IN6A_ANYCAST) {
		ia->ia6_state &= ~IN6A_TENTATIVE;
		log(LOG_DEBUG, "nd6_dad_start: called with anycast address\n");
		return;
	}
	if (ip6_dad_count == 0) {
		ia->ia6_state &= ~IN6A_TENTATIVE;
		log(LOG_INFO, "nd6_dad_start: duplicate address detection disabled\n");
		return;
	}
	if (struct dad_probe *dp = nd6_dad_find(ia)) {
		dp->dad_count = (int)ip6_dad_count;
		dp->dad_ns_tcount = dp->dad_ns_ocount = 0;
		log(LOG_DEBUG, "nd6_dad_start: DAD didn't start as it is already in progress %s\n",
		    ip6_sprintf(&ia->ia6_addr));
		return;
	}
	auto *dp = static_cast<struct dad_probe *>(malloc(sizeof(struct dad_probe), M_IP6NDP, M_NOWAIT | M_ZERO));
	if (dp == nullptr) {
		log(LOG_ERR, "nd6_dad_start: memory allocation failed\n");
		return;
	}
	wcallout_init(&dp->dad_timer);
	struct dad_probe **head = bucket_of(ia);
	dp->dad_next = *head;
	if (*head != nullptr)
		(*head)->dad_prev = &dp->dad_next;
	*head = dp;
	dp->dad_prev = head;
	dp->dad_ifa = ia;
	if (nd6_debug)
		log(LOG_DEBUG, "%s: starting DAD for %s\n", dev_name(ia->ia6_ifa.ifa_iff), ip6_sprintf(&ia->ia6_addr));
	dp->dad_count = (int)ip6_dad_count;
	if (delay != 0) {
		starttimer(dp, delay);
		return;
	}
	(void)nd6_dad_ns_output(dp, ia);
	starttimer(dp, retrans_ticks());
}

void nd6_dad_delete(struct in6_ifa *ia)
{
	struct dad_probe *dp = nd6_dad_find(ia);
	if (dp == nullptr) {
		log(LOG_DEBUG, "nd6_dad_delete: DAD structure not found\n");
		return;
	}
	dad_free(dp);
}

void nd6_dad_ns_input(struct in6_ifa *ia)
{
	if (struct dad_probe *dp = nd6_dad_find(ia))
		dp->dad_ns_icount++;
	nd6_dad_duplicated(ia);
}

void nd6_dad_na_input(struct in6_ifa *ia)
{
	if (struct dad_probe *dp = nd6_dad_find(ia))
		dp->dad_na_icount++;
	nd6_dad_duplicated(ia);
}

void nd6_dad_duplicated(struct in6_ifa *ia)
{
	struct dad_probe *dp = nd6_dad_find(ia);
	if (dp == nullptr) {
		log(LOG_ERR, "nd6_dad_duplicated: DAD structure not found\n");
		return;
	}
	struct iff_t *iff = ia->ia6_ifa.ifa_iff;
	log(LOG_ERR,
	    "%s: DAD detected duplicate IPv6 address %s: NS in/out=%d/%d, NA in=%d, manual intervention required.\n",
	    dev_name(iff), ip6_sprintf(&ia->ia6_addr), (int)dp->dad_ns_icount, (int)dp->dad_ns_ocount,
	    (int)dp->dad_na_icount);
	ia->ia6_state = (ia->ia6_state & ~IN6A_TENTATIVE) | IN6A_DUPLICATED;
	ia->ia6_ifa.ifa_flags |= IFAF_DUPLICATE;
	reset_retrans(iff);
	bool disabled = false;
	if (!donot_disable_ip6op_ondad && in6_is_linklocal(&ia->ia6_addr) && iff != nullptr && iff->iff_ifl != nullptr &&
	    iff->iff_ifl->ifl_dev != nullptr) {
		struct ifd_t *dev = iff->iff_ifl->ifl_dev;
		if (nd6_debug)
			log(LOG_ERR, "DAD on LINK LOCAL ADDR FAILED WITH MEDIA TYPE=%d\n", dev->ifd_media.ifm_type);
		struct in6_addr own = ia->ia6_addr;
		if (eui64_media(dev) && in6_get_EUI64_ifid(dev, &own) == 0 && in6_equal(&own, &ia->ia6_addr)) {
			iff->iff_flags |= IFF_F_DOWN_BITS;
			if (struct nd_ifinfo *ndi = nd6_ifinfo(iff))
				ndi->dad_disabled = 1;
			disabled = true;
			log(LOG_ERR,
			    "%s: with possible hardware address duplication detected, disable IPv6 Family, recover with "
			    "interface flap or new config\n",
			    dev->ifd_name);
		}
	}
	dad_free(dp);
	ifa_changed(&ia->ia6_ifa);
	if (disabled)
		iff_change(iff);
}

void nd6_if_change(struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_af != AF_INET6_FAMILY || iff->iff_ifl == nullptr)
		return;
	// a multi-chassis IRB unit's addresses follow its state alone
	if (irb_family_hooks.mcae_enabled(iff->iff_ifl))
		return;
	struct ifl_t *ifl = iff->iff_ifl;
	bool down = (ifl->ifl_flags & UNIT_DOWN) ||
	    (ifl->ifl_dev != nullptr && (ifl->ifl_dev->ifd_flags & UNIT_DOWN));
	bool dad = !(iff->iff_flags & IFF_F_NO_DAD) && !nd6_no_dad_on_state_change && ip6_dad_count != 0 &&
	    nd6_runs_on(ifl);
	if (down) {
		struct nd_ifinfo *ndi = nd6_ifinfo(iff);
		if (ndi != nullptr && ndi->dad_disabled) {
			ndi->dad_disabled = 0;
			iff->iff_flags &= ~IFF_F_DOWN_BITS;
			iff_change(iff);
		}
		for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
			struct in6_ifa *ia = ifatoia6(e);
			if (nd6_debug)
				log(LOG_DEBUG, "Marking interface %s for address %s to be                                tentative\n",
				    dev_name(iff), ip6_sprintf(&ia->ia6_addr));
			ia->ia6_state = (ia->ia6_state & ~IN6A_DUPLICATED) | IN6A_TENTATIVE;
			e->ifa_flags &= (uint16_t)~IFAF_DUPLICATE;
			ifa_changed(e);
		}
		return;
	}
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		struct in6_ifa *ia = ifatoia6(e);
		if (!(ia->ia6_state & IN6A_TENTATIVE))
			continue;
		// a virtual router's address is never probed, as at its add
		if (dad && !(e->ifa_flags & IFAF_VIRTUAL)) {
			if (nd6_debug)
				log(LOG_NOTICE, "Restarting DAD on interface %s for address %s\n", dev_name(iff),
				    ip6_sprintf(&ia->ia6_addr));
			nd6_dad_start(ia, 2 * hz);
			if (!(ia->ia6_state & IN6A_TENTATIVE))
				ifa_changed(e);
		} else if (nd6_dad_find(ia) == nullptr) {
			ia->ia6_state &= ~IN6A_TENTATIVE;
			ifa_changed(e);
		}
	}
}

namespace {

bool clear_dad_marks(struct in6_ifa *ia)
{
	bool had = (ia->ia6_state & (IN6A_TENTATIVE | IN6A_DUPLICATED)) || (ia->ia6_ifa.ifa_flags & IFAF_DUPLICATE);
	ia->ia6_state &= ~(IN6A_TENTATIVE | IN6A_DUPLICATED);
	ia->ia6_ifa.ifa_flags &= (uint16_t)~IFAF_DUPLICATE;
	return had;
}

} // namespace

int nd6_if_mcae_cfg_change(struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_af != AF_INET6_FAMILY) {
		log(LOG_INFO, "%s: WARN: %d ", "nd6_if_mcae_cfg_change", __LINE__);
		return -1;
	}
	if (!irb_family_hooks.mcae_enabled(iff->iff_ifl)) {
		log(LOG_INFO, "%s: MCAE Disable \n", "nd6_if_mcae_cfg_change");
		return 1;
	}
	log(LOG_INFO, "%s: MCAE State is Enabled \n", "nd6_if_mcae_cfg_change");
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		struct in6_ifa *ia = ifatoia6(e);
		nd6_dad_delete(ia);
		// the table's local copy of the address is usable too
		struct ifl_t *local = ifl_local_find(e->ifa_rtbid);
		struct iff_t *liff = local != nullptr ? iff_find(local, AF_INET6_FAMILY) : nullptr;
		struct in6_ifa *lia = liff != nullptr ? in6_ifa_of(liff, &ia->ia6_addr) : nullptr;
		if (liff == nullptr)
			log(LOG_ERR, "nd6_if_mcae_cfg_change(): %s Error Local IFF is NULL \n", ip6_sprintf(&ia->ia6_addr));
		else if (lia == nullptr)
			log(LOG_INFO, "nd6_if_mcae_cfg_change(): %s Error Local IA is NULL\n", ip6_sprintf(&ia->ia6_addr));
		else
			(void)clear_dad_marks(lia);
		if (clear_dad_marks(ia))
			ifa_changed(e);
	}
	return 1;
}

bool in6_addr_is_ready(struct iff_t *iff, const struct in6_addr *a)
{
	// Addresses of other families (the table's local ones) are ready
	// as far as this one knows.
	struct in6_ifa *ia = iff != nullptr ? in6_ifa_of(iff, a) : nullptr;
	return ia == nullptr || !(ia->ia6_state & (IN6A_TENTATIVE | IN6A_DUPLICATED));
}

int in6_get_EUI64_ifid(struct ifd_t *dev, struct in6_addr *a)
{
	const struct ether_dev *ed = dev != nullptr ? ether_dev_of(dev) : nullptr;
	if (ed == nullptr) {
		log(LOG_ERR, "in6_get_EUI64_ifid: Interface does not have h/w mac address\n");
		return -1;
	}
	if (!eui64_media(dev))
		return -1;
	const uint8_t *mac = ed->ed_mac;
	bool zero = true, ones = true;
	for (int i = 0; i < 6; i++) {
		zero = zero && mac[i] == 0;
		ones = ones && mac[i] == 0xff;
	}
	if (zero || ones || (mac[0] & 0x01))
		return -1;
	uint8_t *id = a->s6_addr + 8;
	id[0] = mac[0] ^ 0x02;
	id[1] = mac[1];
	id[2] = mac[2];
	id[3] = 0xff;
	id[4] = 0xfe;
	id[5] = mac[3];
	id[6] = mac[4];
	id[7] = mac[5];
	return 0;
}

// A count above 20 is neither taken nor reported back, and the request
// still succeeds; one taken is reported as the old value.
int sysctl_handle_ip6_dad_count(SYSCTL_HANDLER_ARGS)
{
	uint32_t v = ip6_dad_count;
	if (req->newptr != nullptr)
		if (int e = SYSCTL_IN(req, &v, sizeof(v)))
			return e;
	if (v <= 20) {
		ip6_dad_count = v;
		(void)SYSCTL_OUT(req, &v, sizeof(v));
	}
	return 0;
}

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_DECL(_net_inet6_icmp6);
SYSCTL_PROC(_net_inet6_ip6, OID_AUTO, dad_count, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_handle_ip6_dad_count, "I",
    "ipv6 dad count 0 .. 20");
SYSCTL_DECL(_net_inet6);
SYSCTL_INT(_net_inet6, OID_AUTO, nd6_no_dad_on_state_change, CTLFLAG_RW, &nd6_no_dad_on_state_change, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, unsolicited_na, CTLFLAG_RW, &ip6_unsolicited_na, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, donot_disable_ip6op_ondad, CTLFLAG_RW, &donot_disable_ip6op_ondad, 0,
    "Do Not Disable IPV6 operation on interface, if DAD fails on EUI-64 link local address");
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, nd6_retrans, CTLFLAG_RW, &nd6_retrans, 0, "");
