// Bundle records of the next-hop download: the member table of each
// bundle unit and its container information.
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_lp.h"
#include "sys/netpfe/ifmedia/if_pfe_reth.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/time.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/netpfe/stats/if_pfe_ae_stats.h"
#include "sys/netpfe/stats/if_pfe_agg_stats.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_ioctl.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_ptree.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/nexthop/rnh_table.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/syslog.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_AGGBUNDLE, "aggbundle", "bundle member tables");
MALLOC_DECLARE(M_IFLOGICAL);

uint32_t agg_max_links = AGG_MAX_LINKS;

namespace {

struct agg_bundle *bundles;   // Giant
struct mtx ci_mtx;            // the container-interface lock
bool ci_mtx_ready;

// The unit whose bundle record a unit uses: a stacked unit's bundle is
// the one under its stack.
struct ifl_t *bundle_unit(struct ifl_t *unit)
{
	struct ifl_t *ae = unit != nullptr ? ifl_get_aeifl(unit) : nullptr;
	return ae != nullptr ? ae : unit;
}

} // namespace

void ci_lock(void)
{
	if (!ci_mtx_ready) {
		mtx_init(&ci_mtx, "ci_lock", nullptr, MTX_DEF);
		ci_mtx_ready = true;
	}
	mtx_lock(&ci_mtx);
}

void ci_unlock(void) { mtx_unlock(&ci_mtx); }

void rt_pfe_nh_cont_info_remove(struct cont_info *, struct cont_nh_info *rec)
{
	ci_lock();
	if (rec->prevp != nullptr) {
		*rec->prevp = rec->next;
		if (rec->next != nullptr)
			rec->next->prevp = rec->prevp;
	}
	rec->next = nullptr;
	rec->prevp = nullptr;
	rec->owner = nullptr;
	ci_unlock();
}

struct agg_bundle *if_pfe_agg_get_bundle(struct ifl_t *unit)
{
	struct ifl_t *u = bundle_unit(unit);
	for (struct agg_bundle *b = bundles; u != nullptr && b != nullptr; b = b->next)
		if (b->ifl == u)
			return b;
	return nullptr;
}

bool if_pfe_agg_any_bundle(void) { return bundles != nullptr; }

struct cont_info *if_pfe_lag_get_cont_info(struct ifl_t *unit)
{
	struct agg_bundle *b = is_container_ifl(unit) ? if_pfe_agg_get_bundle(unit) : nullptr;
	return b != nullptr ? &b->cont : nullptr;
}

struct agg_bundle *if_pfe_agg_bundle_create(struct ifl_t *unit, uint32_t len)
{
	if (unit == nullptr)
		return nullptr;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b != nullptr)
		return b;
	if (len < sizeof(*b))
		len = sizeof(*b);
	b = static_cast<struct agg_bundle *>(malloc(len, M_AGGBUNDLE, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return nullptr;
	b->ifl = unit;
	b->rec_len = len;
	mnh_init(&b->cont.mnh);
	b->next = bundles;
	bundles = b;
	return b;
}

int if_pfe_agg_bundle_destroy(struct ifl_t *unit)
{
	for (struct agg_bundle **pp = &bundles; *pp != nullptr; pp = &(*pp)->next) {
		struct agg_bundle *b = *pp;
		if (b->ifl != unit)
			continue;
		if (b->cont.head != nullptr || b->stack_list != nullptr)
			return EBUSY;
		for (const struct agg_member &m : b->link)
			if (m.ifl != nullptr)
				return EBUSY;
		if (rt_pfe_nh_agg_info_free(b->agg) != 0)
			return EBUSY;
		mnh_ifl_cleanup(&b->cont.mnh);
		*pp = b->next;
		bit_vector_free(b->peers);
		if_pfe_agg_stats_free(&b->stats);
		if_pfe_ae_abs_free(&b->abs);
		free(b->icl_list, M_IFLOGICAL);
		free(b->fwd, M_IFLOGICAL);
		free(b, M_AGGBUNDLE);
		return 0;
	}
	return ENOENT;
}

struct ifl_t *agg_get_member(const struct agg_bundle *b, uint32_t link)
{
	return b != nullptr && link < AGG_MAX_LINKS ? b->link[link].ifl : nullptr;
}

uint32_t agg_get_ifl_link_index(struct ifl_t *unit, struct ifl_t *member)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	for (uint32_t i = 0; b != nullptr && member != nullptr && i < AGG_MAX_LINKS; i++)
		if (b->link[i].ifl == member)
			return i;
	return agg_max_links;
}

int agg_peer_set(struct bit_vector **v, uint32_t slot)
{
	if (*v == nullptr && (*v = bit_vector_init(0)) == nullptr)
		return ENOMEM;
	return bit_vector_set(v, slot) == 0 ? 0 : ENOMEM;
}

bool agg_peer_isset(const struct bit_vector *v, uint32_t slot) { return v != nullptr && bit_vector_isset(v, slot); }

void agg_peer_reset(struct bit_vector **v, uint32_t slot)
{
	if (*v != nullptr)
		bit_vector_reset(v, slot);
}

struct agg_bundle *if_pfe_agg_bundle_of_member(struct ifl_t *member, uint32_t *link)
{
	for (struct agg_bundle *b = bundles; member != nullptr && b != nullptr; b = b->next)
		for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
			if (b->link[i].ifl == member) {
				*link = i;
				return b;
			}
	return nullptr;
}

struct agg_member *agg_get_member_state(struct ifl_t *unit, struct ifl_t *member)
{
	uint32_t i = agg_get_ifl_link_index(unit, member);
	return i < AGG_MAX_LINKS ? &if_pfe_agg_get_bundle(unit)->link[i] : nullptr;
}

namespace {

// The bundle number of a member's bundle device: the flavour's text after
// its prefix, else its number text, else the name past two characters.
uint16_t agg_number(struct ifd_t *bundle)
{
	const struct lag_ifd_ops *ops = agg_lag_ops_of(bundle);
	const char *text = nullptr;
	if (ops != nullptr && ops->add_cifd_to_pifd_name != nullptr)
		text = ops->add_cifd_to_pifd_name(bundle);
	else if (ops != nullptr && ops->agg_num != nullptr)
		text = ops->agg_num(bundle);
	else if (strnlen(bundle->ifd_name, sizeof(bundle->ifd_name)) > 2)
		text = bundle->ifd_name + 2;
	return text != nullptr ? (uint16_t)strtoul(text, nullptr, 10) : 0;
}

// Whether the member device has a unit in the bundle device's units.
bool in_bundle(struct ifd_t *bundle, struct ifd_t *md)
{
	bool in = false;
	agg_walk_member_ifds(bundle, [&](struct ifd_t *x) { in = in || x == md; });
	return in;
}

// The member device serves the bundle: its parent, the lowest link index
// no other device serving it has, the bundle's number.
void cifd_bind(struct ifd_t *bundle, struct ifd_t *md)
{
	uint64_t used = 0;
	agg_walk_member_ifds(bundle, [&](struct ifd_t *x) {
		if (x != md && x->ifd_agg_parent == bundle && x->ifd_agg_link_index < AGG_MAX_LINKS)
			used |= 1ull << x->ifd_agg_link_index;
	});
	uint32_t i = 0;
	while (i < AGG_MAX_LINKS && (used & (1ull << i)) != 0)
		i++;
	if (i == AGG_MAX_LINKS)
		panic("Maximum number of physical links in a bundle exceeded");
	md->ifd_agg_parent = bundle;
	md->ifd_agg_link_index = (uint8_t)i;
	md->ifd_agg_num = agg_number(bundle);
}

// A member device's first unit in a bundle device makes it a member there,
// serving that bundle from now on; a later unit of it adds nothing.
void cifd_attach(struct ifd_t *bundle, struct ifl_t *member)
{
	struct ifd_t *md = member->ifl_dev;
	if (bundle == nullptr || md == nullptr)
		return;
	uint32_t n = 0;
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u)) {
		struct agg_bundle *b = if_pfe_agg_get_bundle(u);
		for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++)
			n += b->link[i].ifl != nullptr && b->link[i].ifl->ifl_dev == md ? 1 : 0;
	}
	if (n != 1)
		return;
	cifd_bind(bundle, md);
	bundle->ifd_agg_nlinks++;
	if (const struct lag_ifd_ops *ops = agg_lag_ops_of(bundle); ops != nullptr && ops->add_cifd != nullptr)
		ops->add_cifd(md, bundle);
}

constexpr uint8_t MEDIA_AGG_NUM_NONE = 44;   // its members keep no bundle number once out

// Its last unit of the bundle left: the device leaves it, and serves
// another bundle one of its units is still in, if any.
void cifd_detach(struct ifd_t *bundle, struct ifd_t *md)
{
	if (bundle == nullptr || md == nullptr || in_bundle(bundle, md))
		return;
	if (bundle->ifd_agg_nlinks > 0)
		bundle->ifd_agg_nlinks--;
	ae_link_speed_last_left(bundle);
	if (const struct lag_ifd_ops *ops = agg_lag_ops_of(bundle); ops != nullptr && ops->del_cifd != nullptr)
		ops->del_cifd(md, bundle);
	if (md->ifd_agg_parent != bundle)
		return;
	md->ifd_agg_parent = nullptr;
	md->ifd_agg_link_index = AGG_MAX_LINKS;
	md->ifd_agg_num = md->ifd_media.ifm_type == MEDIA_AGG_NUM_NONE ? 0xffff : 16;
	for (struct ifl_t *u = ifl_findnext(md, nullptr); u != nullptr; u = ifl_findnext(md, u)) {
		uint32_t link = 0;
		struct agg_bundle *ob = if_pfe_agg_bundle_of_member(u, &link);
		if (ob != nullptr && ob->ifl != nullptr) {
			cifd_bind(ob->ifl->ifl_dev, md);
			return;
		}
	}
}

} // namespace

int if_pfe_agg_link_add(struct ifl_t *unit, uint32_t link, struct ifl_t *member, bool with_nh)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr || member == nullptr || link >= AGG_MAX_LINKS || member == unit)
		return EINVAL;
	if (b->link[link].ifl != nullptr || agg_get_ifl_link_index(unit, member) != agg_max_links)
		return EEXIST;
	bzero(&b->link[link], sizeof(b->link[link]));
	b->link[link].ifl = member;
	int error = with_nh ? rt_pfe_nh_agg_add_ifl(unit, member) : 0;
	if (error != 0)
		bzero(&b->link[link], sizeof(b->link[link]));
	else {
		// The member's past leaves the bundle device's totals.
		lag_cifd_stats_carry(unit, member, true);
		rnh_table_loc_vpn_handle_agg_member_add(member, b->ifl);
		ifl_assoc_member_change(b->ifl);
		cifd_attach(unit->ifl_dev, member);
	}
	return error;
}

namespace {

// What the peers had been told of a member that left its bundle, kept
// until its family's record goes (Giant).
struct agg_departed {
	struct agg_departed *next;
	const struct iff_t *iff;
	uint32_t bundle_index;
	struct bit_vector *bundle_peers, *member_peers;
};
struct agg_departed *departed;

bool agg_park(struct ifl_t *member, struct ifl_t *unit, struct agg_bundle *b, struct agg_member *m)
{
	struct iff_t *f = member->ifl_family;
	if (f == nullptr || f->iff_ifstate == nullptr || !rt_pfe_agg_member_family(f->iff_af))
		return false;
	auto *d = static_cast<struct agg_departed *>(malloc(sizeof(struct agg_departed), M_AGGBUNDLE, M_WAITOK | M_ZERO));
	d->iff = f;
	d->bundle_index = unit->ifl_index;
	if (rt_pfe_agg_announced(unit, m)) {
		d->member_peers = m->peers;
		m->peers = nullptr;
	}
	if (b->peers != nullptr && bit_vector_copy(b->peers, &d->bundle_peers) != 0)
		d->bundle_peers = nullptr;
	bit_vector_free(m->peers);
	d->next = departed;
	departed = d;
	return true;
}

} // namespace

void rt_pfe_get_node_data(struct iff_t *iff, struct bit_vector **bundle_peers, struct bit_vector **member_peers,
    uint32_t *bundle_index)
{
	*bundle_peers = *member_peers = nullptr;
	*bundle_index = 0;
	if (iff == nullptr || !rt_pfe_agg_member_family(iff->iff_af))
		return;
	for (struct agg_departed **pp = &departed; *pp != nullptr; pp = &(*pp)->next) {
		struct agg_departed *d = *pp;
		if (d->iff != iff)
			continue;
		*bundle_peers = d->bundle_peers;
		*member_peers = d->member_peers;
		*bundle_index = d->bundle_index;
		*pp = d->next;
		free(d, M_AGGBUNDLE);
		return;
	}
	// Still in its bundle: the member's bits go with the family.
	uint32_t link;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(iff->iff_ifl, &link);
	if (b == nullptr)
		return;
	struct agg_member *m = &b->link[link];
	*bundle_index = b->ifl->ifl_index;
	if (b->peers != nullptr && bit_vector_copy(b->peers, bundle_peers) != 0)
		*bundle_peers = nullptr;
	if (rt_pfe_agg_announced(b->ifl, m))
		*member_peers = m->peers;
	else
		bit_vector_free(m->peers);
	m->peers = nullptr;
}

int if_pfe_agg_link_remove(struct ifl_t *unit, struct ifl_t *member, uint32_t **list, bool park)
{
	*list = nullptr;
	uint32_t link = agg_get_ifl_link_index(unit, member);
	if (link >= AGG_MAX_LINKS)
		return ENOENT;
	rt_pfe_nh_container_cifl_remove(unit, link, list);
	rt_pfe_nh_agg_remove_ifl(unit, member);
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	struct agg_member *m = &b->link[link];
	// A member family with a record of its own tells the peers of the
	// leave when its delete reaches them: what they were told goes with it.
	if (park && agg_park(member, unit, b, m)) {
		bzero(m, sizeof(*m));
		rnh_table_loc_vpn_handle_agg_member_delete(member, b->ifl);
		ifl_assoc_member_change(b->ifl);
		cifd_detach(unit->ifl_dev, member->ifl_dev);
		return 0;
	}
	// Every peer told of both the bundle and the member hears it leave.
	for (uint32_t s = 0; m->peers != nullptr && s < max_listeners; s++) {
		struct pfe_peer_t *peer = pfe_listeners[s];
		if (peer == nullptr || !rt_pfe_agg_announced(unit, m) || !agg_peer_isset(m->peers, s) ||
		    !agg_peer_isset(b->peers, s))
			continue;
		int error = if_msg_agg_remove(unit, member, peer, unit->ifl_index, member->ifl_index);
		if (error != 0)
			log(LOG_CRIT, "Deletion of child ifl %d from bundle ifl %u failedwith error %d on peer %d\n",
			    (int)member->ifl_index, unit->ifl_index, error, (int)s);
	}
	bit_vector_free(m->peers);
	bzero(m, sizeof(*m));
	// What the member carried stays in the bundle device's totals.
	lag_cifd_stats_carry(unit, member, false);
	rnh_table_loc_vpn_handle_agg_member_delete(member, b->ifl);
	ifl_assoc_member_change(b->ifl);
	cifd_detach(unit->ifl_dev, member->ifl_dev);
	return 0;
}

void if_pfe_agg_member_announce(struct ifl_t *member)
{
	uint32_t link;
	if (if_pfe_agg_bundle_of_member(member, &link) == nullptr)
		return;
	for (struct iff_t *f = member->ifl_family; f != nullptr; f = f->iff_next) {
		if (!rt_pfe_agg_member_family(f->iff_af) || f->iff_ifstate == nullptr)
			continue;
		for (uint32_t s = 0; s < max_listeners; s++) {
			struct pfe_peer_t *peer = pfe_listeners[s];
			if (peer != nullptr && peer->pfe_ifclient != nullptr &&
			    rts_ifstate_client_seen_add(static_cast<struct rts_ifstate *>(f->iff_ifstate), peer->pfe_ifclient) == 1)
				(void)rt_pfe_agg_add(f, peer);
		}
		return;
	}
}

namespace {

// The member links of a bundle for the localized VPN tables.
uint32_t agg_links(struct ifl_t *agg, struct ifl_t **out, uint32_t max)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(agg);
	uint32_t n = 0;
	for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++) {
		if (b->link[i].ifl == nullptr)
			continue;
		if (n < max)
			out[n] = b->link[i].ifl;
		n++;
	}
	return n;
}

// ---- The aggregated-Ethernet member family ----
//
// A family-45 request on an Ethernet unit names the bundle unit in the
// bundle options of its link-level record; the unit joins that bundle at
// its first free link and leaves it with the family.

const struct iff_procs_t ae_ether_procs = {};
constexpr uint8_t AE_SDL_TYPE = 161;          // IEEE 802.3ad link aggregate
constexpr uint32_t AE_SDL_MIN = 180;
constexpr uint32_t AGG_OPT_LEN = 88, AGG_NAME_MAX = 18;

const char *port_name(const struct ifl_t *ifl)
{
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

// The bundle unit the record names ("ae0.0"): EINVAL for a bad record,
// else 0 with *bundle the unit, or null when it does not exist yet.
int ae_bundle_of(const struct ifl_t *ifl, const uint8_t *sa, struct ifl_t **bundle)
{
	*bundle = nullptr;
	if (sa == nullptr)
		return EINVAL;
	uint32_t len = sa[0];
	if (len < AE_SDL_MIN) {
		log(LOG_WARNING, "%s: sdl address length %d is invalid", port_name(ifl), (int)len);
		return EINVAL;
	}
	if (sa[8] != AE_SDL_TYPE) {
		log(LOG_WARNING, "%s: sdl type %d is invalid", port_name(ifl), (int)sa[8]);
		return EINVAL;
	}
	uint32_t opt = 12 + sa[9];
	if (opt + AGG_OPT_LEN > len) {
		log(LOG_WARNING, "%s: sdl address length %d is invalid", port_name(ifl), (int)len);
		return EINVAL;
	}
	uint32_t nlen = sa[opt + AGG_NAME_MAX];
	if (nlen == 0 || nlen > AGG_NAME_MAX)
		return EINVAL;
	char name[AGG_NAME_MAX + 1];
	memcpy(name, sa + opt, nlen);
	name[nlen] = 0;
	char *dot = strrchr(name, '.');
	if (dot == nullptr || dot == name || dot[1] == 0)
		return EINVAL;
	char *end = nullptr;
	unsigned long unit = strtoul(dot + 1, &end, 10);
	if (*end != 0)
		return EINVAL;
	struct ifd_t *d = ifd_find(name, (uint32_t)(dot - name));
	*bundle = d != nullptr ? ifl_find(d, (uint32_t)unit) : nullptr;
	if (*bundle == nullptr)
		log(LOG_WARNING, "%s: %s not found!", "ae_ether_iffconfig", name);
	return 0;
}

} // namespace

struct iff_t *ae_member_family(struct ifl_t *unit)
{
	struct iff_t *f = unit != nullptr ? unit->ifl_family : nullptr;
	while (f != nullptr && f->iff_af != AF_AE_MEMBER)
		f = f->iff_next;
	return f;
}

const uint8_t *ae_member_agg_opt(struct ifl_t *unit)
{
	struct iff_t *f = ae_member_family(unit);
	const uint8_t *sa = f != nullptr ? f->iff_lladdr : nullptr;
	// The family was made from a record ae_bundle_of accepted.
	if (sa == nullptr || sa[0] < AE_SDL_MIN || 12u + sa[9] + AGG_OPT_LEN > sa[0])
		return nullptr;
	return sa + 12 + sa[9];
}

namespace {

// Member port types that schedule per unit, and those with a hierarchical
// scheduler; a channelised port does both.
constexpr uint16_t PER_UNIT_SCHED_PORTS[] = { 50, 77, 82, 84, 88, 89, 99 };
constexpr uint16_t HIER_SCHED_PORTS[] = { 82, 84, 99 };
constexpr uint16_t LAG_PER_UNIT_SCHED = 0x10, LAG_HIER_SCHED = 0x4000;

template <size_t N> bool port_in(const uint16_t (&set)[N], uint16_t pt)
{
	for (uint16_t v : set)
		if (v == pt)
			return true;
	return false;
}

// A member that cannot schedule as its bundle does is still added; the
// operator is told.
void ae_warn_scheduler(struct ifl_t *bundle, struct ifl_t *member)
{
	const struct ae_ifd *d = ae_ifd_of(bundle->ifl_dev);
	struct ifd_t *md = member->ifl_dev;
	if (d == nullptr)
		return;
	const struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(md);
	const bool chan = sc != nullptr && sc->pic_attr != nullptr && (sc->pic_attr->port_caps & GE_PORTCAP_CHANNELISED);
	const uint16_t pt = md->ifd_media.ifm_porttype;
	if ((d->media_flags & LAG_PER_UNIT_SCHED) && !port_in(PER_UNIT_SCHED_PORTS, pt) && !chan)
		log(LOG_ERR, "Error: Child link %s of %s doesn't support per unit scheduler.\n", md->ifd_name,
		    bundle->ifl_dev->ifd_name);
	if ((d->media_flags & LAG_HIER_SCHED) && !port_in(HIER_SCHED_PORTS, pt) && !chan)
		log(LOG_ERR, "Error: Child link %s of %s doesn't support hierarchical-scheduler.\n", md->ifd_name,
		    bundle->ifl_dev->ifd_name);
}

// Traced bundles log each join and leave, a few a second at most.
constexpr int AE_LINK_LOG_PPS = 20;
bool ae_link_traced(struct ifl_t *bundle)
{
	static int last, pps;
	return (if_pfe_trace_flags(bundle->ifl_dev) & IF_PFE_TRACE_CONFIG) != 0 && ppsratecheck(&last, &pps, AE_LINK_LOG_PPS) != 0;
}

// The member joins at the bundle unit's lowest free link, unless the unit
// has as many members as an aggregated-Ethernet bundle may have.
int ae_link_add(struct ifl_t *bundle, struct ifl_t *member)
{
	if (bundle->ifl_dev == nullptr) {
		log(LOG_CRIT, "bundle %s.%d: uifd not found\n", "?", (int)bundle->ifl_subunit);
		return EINVAL;
	}
	struct agg_bundle *b = if_pfe_agg_bundle_create(bundle);
	if (b == nullptr)
		return ENOMEM;
	const uint32_t n = agg_num_child_links(bundle);
	uint32_t link = 0;
	while (link < AGG_MAX_LINKS && b->link[link].ifl != nullptr)
		link++;
	const uint32_t max = ifd_is_ae_bundle(bundle->ifl_dev) ? ae_max_links : agg_max_links;
	if (n >= max || link == AGG_MAX_LINKS) {
		log(LOG_CRIT, "bundle %s.%d: can't have more than %d links\n", port_name(bundle), (int)bundle->ifl_subunit,
		    (int)max);
		return EINVAL;
	}
	if (int e = ae_link_speed_join(bundle, member); e != 0)
		return e;
	// A member that cannot carry the bundle yet gets its children when its
	// link comes up. A backup with aggregate next hops joins after the
	// link (agg_link_op), with the children the master names.
	const bool rep_agg = if_platform()->is_rep && use_agg_nh != 0 && rt_pfe_nh_agg_supported();
	const bool with_nh = is_container_ifl(bundle) || (if_platform()->is_rep && !rep_agg) ||
	    (!if_platform()->is_rep && rt_pfe_safe_to_add_nh(ae_member_family(member), member) != 0);
	int e = if_pfe_agg_link_add(bundle, link, member, with_nh);
	// The link is out of the table again; the member's family stays.
	if (e != 0 && e != EEXIST && e != EINVAL)
		log(LOG_CRIT, "bundle %s.%d: link %s not added due to child NH addition failure (error=%u)\n",
		    port_name(bundle), (int)bundle->ifl_subunit, port_name(member), (unsigned)e);
	if (e == 0) {
		// The member device's record with its first unit; without it the
		// unit stays out.
		if (int ce = lag_add_cifd_to_pifd(bundle->ifl_dev, member); ce != 0) {
			uint32_t *list = nullptr;
			(void)if_pfe_agg_link_remove(bundle, member, &list, false);
			if (list != nullptr)
				rt_pfe_nh_container_cifl_remove_done(bundle, nullptr, list);
			return ce;
		}
		if (!ifl_is_stacked(bundle))
			ae_warn_scheduler(bundle, member);
		ae_mcae_member_join(bundle, member);
		// a marked bundle's member carries once every engine knows it
		if (!ifl_is_stacked(bundle) && ifd_is_ae_bundle(bundle->ifl_dev) && is_lag_enhanced_ifl(bundle))
			if (struct iff_t *f = ae_member_family(member)) {
				iff_change(f);
				lag_enhanced_delay_cifl_activation(f, member);
			}
		ae_bundlestate_ifd_change(bundle->ifl_dev);
		if (ae_link_traced(bundle))
			log(LOG_WARNING, "ae_link_op: link %s.%d (uifl=%d lidx=%d) attached to bundle %s\n", port_name(member),
			    (int)member->ifl_subunit, (int)member->ifl_index, (int)link, port_name(bundle));
	}
	return e;
}

// The member's slot in its bundle's name node goes with its family.
void forget_link(struct ifl_t *member)
{
	char name[AGG_BNAME_MAX + 1];
	if (agg_copy_bundle_name(member, name))
		(void)agg_ptree_handle_link(name, member, AGG_PTREE_DELETE);
}

} // namespace

int ae_link_delete_from_bundle(struct ifl_t *member, struct ifl_t *unit, uint32_t link, bool family_goes)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr || link >= AGG_MAX_LINKS)
		return 0;
	if (b->link[link].ifl != nullptr && b->link[link].ifl != member)
		panic("bundle link entry does not match link to be deleted");
	uint32_t *list = nullptr;
	if (b->link[link].ifl != nullptr)
		(void)if_pfe_agg_link_remove(unit, member, &list, family_goes);
	// The family's record keeps what the engines were told; the
	// children the leave took go with it now.
	if (list != nullptr)
		rt_pfe_nh_container_cifl_remove_done(unit, nullptr, list);
	ae_lacp_member_leave(unit->ifl_dev, member->ifl_dev);
	ae_bundlestate_ifd_change(unit->ifl_dev);
	return 0;
}

namespace {

// The member leaves the bundle unit it is bound to.
void ae_link_leave(struct agg_bundle *b, uint32_t link, struct ifl_t *member, bool family_goes)
{
	struct ifl_t *unit = b->ifl;
	// A redundant bundle's active member leaving under its hold keeps the
	// unit as it is: the hold decides.
	const bool held_active = member->ifl_dev != nullptr && if_pfe_reth_hold_armed(unit->ifl_dev) &&
	    ae_lp_member_active(unit->ifl_dev, member->ifl_dev);
	(void)ae_link_delete_from_bundle(member, unit, link, family_goes);
	if (ae_link_traced(unit))
		log(LOG_WARNING, "ae_link_op: link %s.%d (uifl=%d lidx=%d) detached from bundle %s\n", port_name(member),
		    (int)member->ifl_subunit, (int)member->ifl_index, (int)link, port_name(unit));
	if (!held_active)
		ae_bundlestate_ifl_change(nullptr, unit);
	// the aggregate next hops heard the leave; the container's
	// composite next hops send themselves again
	if (use_agg_nh == 0)
		ae_ifl_resend_comp_nhs(unit);
}

void ae_family_free(struct iff_t *f)
{
	iff_remove(f);
	iff_detach(f);
	free(f, M_IFFAMILY);
}

int ae_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const uint8_t *lladdr, struct iff_t **result)
{
	switch (op) {
	case IFR_ADD: {
		struct ifl_t *bundle = nullptr;
		if (int e = ae_bundle_of(ifl, lladdr, &bundle); e != 0)
			return e;
		if (ifl->ifl_family != nullptr) {
			log(LOG_WARNING, "ae_ether_iffconfig: %s.%d already has family %d configured!", port_name(ifl),
			    (int)ifl->ifl_subunit, (int)ifl->ifl_family->iff_af);
			return EINVAL;
		}
		if (bundle == ifl || (bundle != nullptr && !is_aggregate_ifl(bundle)))
			return EINVAL;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &ae_ether_procs;
		f->iff_af = AF_AE_MEMBER;
		// The family keeps the record it was made with: its messages give
		// it back (a backup's member names the same bundle), from the add
		// report on.
		f->iff_lladdr = static_cast<uint8_t *>(malloc(lladdr[0], M_IFFAMILY, M_NOWAIT));
		if (f->iff_lladdr == nullptr) {
			free(f, M_IFFAMILY);
			return ENOMEM;
		}
		memcpy(f->iff_lladdr, lladdr, lladdr[0]);
		if (int e = iff_attach(ifl, f); e != 0) {
			free(f->iff_lladdr, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		// A bundle unit not made yet: the link waits in the bundle-name
		// tree and joins when the unit is made.
		// ENXIO: the flavour refuses the link for now; the family stays
		if (int e = agg_link_op(ifl, nullptr, AGG_LINK_ADD, 0, nullptr); e != 0 && e != ENXIO) {
			forget_link(ifl);
			ae_family_free(f);
			return e;
		}
		*result = f;
		return 0;
	}
	case IFR_CHANGE:
		// Only a backup engine takes changes of a member family.
		if (!if_platform()->is_rep)
			return EINVAL;
		*result = iff;
		return 0;
	case IFR_DELETE: {
		if (iff == nullptr || iff->iff_af != AF_AE_MEMBER)
			return EINVAL;
		// a link bound to a unit its family no longer names leaves it too
		struct agg_link_arg goes = { .family_goes = true };
		agg_link_remove_notify(ifl);
		(void)agg_link_op(ifl, nullptr, AGG_LINK_DELETE, 0, &goes);
		(void)ae_link_op(ifl, nullptr, AGG_LINK_DELETE, &goes);
		forget_link(ifl);
		ae_family_free(iff);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

int ae_link_op(struct ifl_t *member, const char *name, int op, void *arg)
{
	if (member == nullptr || member->ifl_dev == nullptr)
		return EINVAL;
	uint32_t link = 0;
	struct agg_bundle *bound = if_pfe_agg_bundle_of_member(member, &link);
	switch (op) {
	case AGG_LINK_ADD: {
		struct ifl_t *bundle = agg_find_pifl(member, name);
		if (bundle == nullptr) {
			// the name given, else the one the member's family records
			char recorded[AGG_BNAME_MAX + 1] = "?";
			if (name == nullptr)
				(void)agg_copy_bundle_name(member, recorded);
			log(LOG_WARNING, "Bundle %s is not configured", name != nullptr ? name : recorded);
			return 0;
		}
		if (bundle == member || !is_aggregate_ifl(bundle))
			return EINVAL;
		if (!ifl_is_stacked(bundle) && bound != nullptr) {
			log(LOG_CRIT, "Bundle %s is linked to link %s.%d", bound->ifl != nullptr ? port_name(bound->ifl) : "?",
			    port_name(member), (int)member->ifl_subunit);
			return EINVAL;
		}
		int e = ae_link_add(bundle, member);
		// a member waiting for the unit told peers of its family already:
		// they hear of the join now
		if (e == 0)
			if_pfe_agg_member_announce(member);
		return e;
	}
	case AGG_LINK_DELETE: {
		struct ifl_t *bundle = name != nullptr ? ifunit(name, (uint32_t)strlen(name)) : nullptr;
		if (bound == nullptr || (bundle != nullptr && bound->ifl != bundle))
			return 0;
		const auto *a = static_cast<const struct agg_link_arg *>(arg);
		ae_link_leave(bound, link, member, a != nullptr && a->family_goes);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

namespace {

struct ifl_t *ae_bundle_unit(struct ifl_t *member)
{
	uint32_t link = 0;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(member, &link);
	return b != nullptr ? b->ifl : nullptr;
}

// The next-hop layer's count: a bundle unit's members, their up count and
// the set of up links.
uint32_t nh_agg_num_child_links(struct ifl_t *unit, uint64_t *links, uint32_t *count, int)
{
	return agg_num_child_links(unit, count, links, nullptr);
}

void if_pfe_agg_sysinit(void *)
{
	ether_ae_iffconfig = ae_ether_iffconfig;
	ether_ae_bundle_unit = ae_bundle_unit;
	i802_3ad_hooks.bundle_unit_of = ae_bundle_unit;
	ether_agg_linkstate_ifl_change = agg_linkstate_ifl_change;
	ether_agg_linkstate_ifd_change = agg_linkstate_ifd_change;
	rts_cont_iff_hooks.node_data = rt_pfe_get_node_data;
	struct rnh_table_nbr_ops ops = rnh_table_nbr_hooks;
	ops.agg_links = agg_links;
	rnh_table_nbr_ops_register(&ops);
	struct rnh_nbr_ops nbr = rnh_nbr_hooks;
	nbr.agg_num_child_links = nh_agg_num_child_links;
	rnh_nbr_ops_register(&nbr);
}

} // namespace

SYSINIT(if_pfe_agg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_agg_sysinit, nullptr);
