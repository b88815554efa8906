// Aggregated-Ethernet bundle unit statistics: the "Ae get info" request
// and its replies, the bundle's and member links' counter blocks, the
// TLVs that carry them, and the bundle device's statistics hook.
//
// A read sums the engines' replies into its own request record; when every
// engine has answered the sums become the set's collecting blocks, this
// kernel's own transmissions and the LACP part are added, and they are
// published as the last complete values.
#include "sys/netpfe/stats/if_pfe_ae_stats.h"

#include "sys/net/if/if.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/stats/if_pfe_agg_stats.h"
#include "sys/netpfe/stats/if_pfe_bundle_stats.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Bit 0 of the device's trace flags gates the debug logs below; a null device counts as untraced,
// so callers need no check of their own.
bool traced(const struct ifd_t *ifd) { return ifd != nullptr && (if_pfe_trace_flags(ifd) & 1) != 0; }

// Gives an empty string for a unit without a device, so the result can go straight to a %s.
const char *dev_name(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : ""; }

// Walks the set's own block and then every link record's block of one kind.
template <typename F> void each_block(struct ae_abs_stats *set, struct ae_link_stats ae_lstats::*which,
    struct ae_link_stats *own, F &&f)
{
	// The member pointer picks which of the three block kinds is walked, so one loop serves the
	// zeroing of agg, cagg and tagg. Links without a record are skipped, not created.
	f(own);
	for (struct ae_lstats *l : set->lstats_set_gt)
		if (l != nullptr)
			f(&(l->*which));
}

// Adds rather than assigns, because several engines report on the same unit or link: replies with
// 10 and 5 input packets leave 15. The order of c is fixed by these lines and both callers fill it
// that way, already in host order.
void add_traffic(struct ae_link_stats *d, const uint64_t c[6], const uint32_t n[2])
{
	d->in_packets += c[0];
	d->in_bytes += c[1];
	d->counter_2 += c[2];
	d->out_packets += c[3];
	d->out_bytes += c[4];
	d->counter_5 += c[5];
	d->counter_6 += n[0];
	d->counter_7 += n[1];
}

// A member link without LACP: the receive machine in its default state,
// the mux collecting and distributing, no PDUs.
void no_lacp(struct ae_link_stats *b)
{
	// Writes LACP fields and no others, so traffic sums already in the block survive.
	b->lacp_mode = 1;
	bzero(b->lacp_states, sizeof(b->lacp_states));
	b->rx_state = 5;
	b->periodic_state = 0;
	b->mux_state = 3;
	bzero(b->lacp_sync_counters, sizeof(b->lacp_sync_counters));
	bzero(b->lacp_pdu_counters, sizeof(b->lacp_pdu_counters));
	bzero(b->lp_subgroup, sizeof(b->lp_subgroup));
	b->lp_subgroup_state = 0;
}

// An empty range counts as all zero.
bool all_zero(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != 0)
			return false;
	return true;
}

// A member link's LACP part from its member record: its PDU counters and
// link-protection subgroup always, identities, states and machines while
// the bundle runs LACP. No record: a static member without PDUs.
void fill_lacp(struct ae_link_stats *b, struct ifd_t *bundle, const struct ifl_t *member)
{
	// The defaults go in first, so that each early return below leaves a complete block behind.
	no_lacp(b);
	const struct ae_cifd_t *p = member->ifl_dev != nullptr ? lacp_member_of_port(bundle, member->ifl_dev) : nullptr;
	// A record not yet tied to both a link and an aggregator is treated like no record at all.
	if (p == nullptr || p->link == nullptr || p->aggr == nullptr)
		return;
	const struct agg_cifd_link *c = p->link;
	// The array order is the slot order of lacp_pdu_counters: the five receive counts in slots 0
	// to 4, the three transmit counts in 5 to 7.
	const uint32_t pdus[8] = { c->lacpdu_rx, c->marker_rx, c->marker_resp_rx, c->unhandled_rx, c->illegal_rx,
		c->lacpdu_tx, c->marker_tx, c->marker_resp_tx };
	memcpy(b->lacp_pdu_counters, pdus, sizeof(pdus));
	const struct lacp_aggr *a = p->aggr;
	if (p->lp_sg.set)
		memcpy(b->lp_subgroup, p->lp_sg.name, sizeof(b->lp_subgroup));
	// Terminates the name even when it fills the field; harmless when no subgroup is set, as the
	// field was zeroed.
	b->lp_subgroup[sizeof(b->lp_subgroup) - 1] = 0;
	// The bundle's own link protection takes precedence and supplies the recorded state.
	// Otherwise, under LACP link protection, the state follows the mux: 1 when collecting and
	// distributing, 2 when waiting or attached, 0 in any other state. With neither, the 0 from
	// no_lacp stays.
	if (if_pfe_ae_link_protect(bundle) != 0)
		b->lp_subgroup_state = p->lp_sg.state;
	else if (a->options.lacp_link_protection != 0)
		b->lp_subgroup_state = p->mux_state == LACP_MUX_COLLECTING_DISTRIBUTING ? 1
		    : p->mux_state == LACP_MUX_WAITING || p->mux_state == LACP_MUX_ATTACHED ? 2
											  : 0;
	b->lacp_mode = (uint8_t)a->options.mode;
	// With LACP off the block keeps the default machines and zero states, but already has its PDU
	// counts, subgroup and real mode.
	if (a->options.mode == LACP_MODE_OFF)
		return;
	b->lacp_states[0] = p->actor_oper_state;
	b->lacp_states[1] = p->actor_admin_state;
	b->lacp_states[2] = p->partner_oper.state;
	b->lacp_states[3] = p->partner_admin.state;
	const uint32_t sync[4] = { c->actor_sync_transitions, c->partner_sync_transitions, c->partner_changes,
		c->partner_mismatches };
	memcpy(b->lacp_sync_counters, sync, sizeof(sync));
	b->actor_sys_priority = lacp_system_vars.priority;
	// An aggregator without a system id of its own, all six bytes zero, shows the system-wide MAC
	// instead.
	memcpy(b->actor_system, all_zero(a->options.system_id, 6) ? lacp_system_vars.mac : a->options.system_id, 6);
	b->actor_port = p->actor_oper_port;
	b->actor_port_priority = p->admin_port_priority;
	b->actor_key = (uint16_t)a->actor_admin_key;
	b->partner_sys_priority = p->partner_oper.system_priority;
	memcpy(b->partner_system, p->partner_oper.system, 6);
	b->partner_port = p->partner_oper.port;
	b->partner_port_priority = p->partner_oper.port_priority;
	b->partner_key = p->partner_oper.key;
	// From here the machines' real states replace the defaults set by no_lacp.
	b->rx_state = (uint8_t)p->rx_state;
	b->periodic_state = (uint8_t)p->periodic_state;
	b->mux_state = (uint8_t)p->mux_state;
}

// The link index of a bundle unit's member whose unit has this index, or
// agg_max_links.
uint32_t link_of(const struct agg_bundle *b, uint32_t ifl_index)
{
	// Bounded by both the configured limit and the array size. The not-found value is
	// agg_max_links itself, so callers must compare the result before indexing with it.
	for (uint32_t i = 0; i < agg_max_links && i < AGG_MAX_LINKS; i++)
		if (b->link[i].ifl != nullptr && b->link[i].ifl->ifl_index == ifl_index)
			return i;
	return agg_max_links;
}

// Builds one TLV: a 4-byte header, the bundle's own block, one 232-byte slot per link up to the
// highest with a record, and a 4-byte tail that starts with the end mark. Returns the length, or 0
// with nothing written and the running total unchanged.
uint32_t tlv_put(const struct ae_abs_stats *set, struct ae_link_stats ae_lstats::*which,
    const struct ae_link_stats *own, uint16_t type, uint8_t *pos, uint32_t room, uint16_t *running)
{
	// Slots are positional, so the highest link in use sets the length, not the number of records.
	// With records for links 0 and 2, last is 2, slots is 3 and len is 240 + 696 = 936.
	int last = -1;
	for (int i = 0; i < (int)AGG_MAX_LINKS; i++)
		if (set->lstats_set_gt[i] != nullptr)
			last = i;
	uint32_t slots = (uint32_t)(last + 1);
	uint32_t len = 240 + 232 * slots;
	// The second bound is there because the length field in the header is 16 bits wide.
	if (len > room || len > 0xffff)
		return 0;
	// Gaps between links must read as empty blocks; in the example above, link 1's slot stays
	// zero.
	bzero(pos, len);
	uint16_t t = type, l = (uint16_t)len;
	// Type and length go out in host order, copied bytewise so that pos needs no alignment.
	memcpy(pos, &t, sizeof(t));
	memcpy(pos + 2, &l, sizeof(l));
	memcpy(pos + 4, own, sizeof(*own));
	// Link i lands at 4 + 232 * (i + 1), slot 0 being the bundle's own block. A reader can tell
	// the link from the position alone.
	for (uint32_t i = 0; i < slots; i++)
		if (const struct ae_lstats *r = set->lstats_set_gt[i])
			memcpy(pos + 4 + 232 * (i + 1), &(r->*which), sizeof(struct ae_link_stats));
	// First byte of the tail: offset 932 in the 936-byte example.
	pos[4 + 232 * (slots + 1)] = if_pfe_tlv_agg_stats_end_mark;
	*running = (uint16_t)(*running + len);
	return len;
}

} // namespace

// ---- the set ----

struct ae_abs_stats *if_pfe_ae_abs_get(struct ifl_t *unit)
{
	// Null covers three cases alike: not a bundle device, no bundle on the unit, and no memory.
	// Callers must check for it.
	if (unit == nullptr || unit->ifl_dev == nullptr ||
	    (!ifd_is_ae_bundle(unit->ifl_dev) && !ifd_is_agg_gen_bundle(unit->ifl_dev)))
		return nullptr;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return nullptr;
	// Created on first use and owned by the bundle. The allocation does not wait, so it can fail;
	// the pointer then stays null and a later call tries again.
	if (b->abs == nullptr)
		b->abs = static_cast<struct ae_abs_stats *>(malloc(sizeof(struct ae_abs_stats), M_IFSTAT, M_NOWAIT | M_ZERO));
	return b->abs;
}

// Takes the address of the owner's pointer and clears it, so a second call does nothing.
void if_pfe_ae_abs_free(struct ae_abs_stats **set)
{
	if (*set == nullptr)
		return;
	// The link records and transmit records are separate allocations, so they must go before the
	// set that holds the pointers to them.
	for (struct ae_lstats *&l : (*set)->lstats_set_gt) {
		if (l != nullptr)
			free(l, M_IFSTAT);
		l = nullptr;
	}
	for (struct ae_agcls *&c : (*set)->cifl_lstat_gt) {
		if (c != nullptr)
			free(c, M_IFSTAT);
		c = nullptr;
	}
	free(*set, M_IFSTAT);
	*set = nullptr;
}

struct ae_lstats *if_pfe_get_alloc_lstats_abs(struct ifl_t *unit, uint32_t link)
{
	struct ae_abs_stats *set = if_pfe_ae_abs_get(unit);
	if (set == nullptr || link >= AGG_MAX_LINKS)
		return nullptr;
	// A reference to the slot, so the allocation below is stored in the set directly. On failure
	// the slot stays null and the next call retries.
	struct ae_lstats *&l = set->lstats_set_gt[link];
	if (l == nullptr) {
		l = static_cast<struct ae_lstats *>(malloc(sizeof(struct ae_lstats), M_IFSTAT, M_NOWAIT | M_ZERO));
		if (l == nullptr)
			log(LOG_ERR, "%s: lstats_set_gt insert failed, stat = 0x%p\n", "if_pfe_get_alloc_lstats_abs",
			    static_cast<void *>(set));
	}
	return l;
}

struct ae_agcls *if_pfe_get_alloc_agcls_by_cidx(struct ifl_t *unit, uint32_t link)
{
	// Stacked units are refused here, before a set would be created for them.
	struct ae_abs_stats *set = unit != nullptr && !ifl_is_stacked(unit) ? if_pfe_ae_abs_get(unit) : nullptr;
	if (set == nullptr || link >= AGG_MAX_LINKS)
		return nullptr;
	// These records hold what this kernel sent itself, apart from the engines' sums. They are
	// running totals that a read adds in but does not reset.
	struct ae_agcls *&c = set->cifl_lstat_gt[link];
	if (c == nullptr) {
		c = static_cast<struct ae_agcls *>(malloc(sizeof(struct ae_agcls), M_IFSTAT, M_NOWAIT | M_ZERO));
		if (c == nullptr)
			log(LOG_ERR, "%s: cifl_lstat_gt insert failed, agg_ifl = 0x%p\n", "if_pfe_get_alloc_agcls_by_cidx",
			    static_cast<void *>(unit));
	}
	return c;
}

// The set keeps three generations of each block: tagg is being collected, agg is the last complete
// result, cagg is the result as it stood at the last clear. Zeroing one kind keeps the link
// records allocated.
void if_pfe_zero_agg_stats_abs(struct ae_abs_stats *set)
{
	each_block(set, &ae_lstats::agg, &set->agg, [](struct ae_link_stats *b) { bzero(b, sizeof(*b)); });
}

void if_pfe_zero_cagg_stats_abs(struct ae_abs_stats *set)
{
	each_block(set, &ae_lstats::cagg, &set->cagg, [](struct ae_link_stats *b) { bzero(b, sizeof(*b)); });
}

void if_pfe_zero_tagg_stats_abs(struct ae_abs_stats *set)
{
	each_block(set, &ae_lstats::tagg, &set->tagg, [](struct ae_link_stats *b) { bzero(b, sizeof(*b)); });
}

// The publishing step. Whole blocks are copied, so a link that was absent from this read publishes
// its zeroed block instead of an old value.
void if_pfe_copy_tagg_to_agg_stats_abs(struct ae_abs_stats *set)
{
	set->agg = set->tagg;
	for (struct ae_lstats *l : set->lstats_set_gt)
		if (l != nullptr)
			l->agg = l->tagg;
}

// A clear does not zero any counter; it saves the published values as the baseline. Both
// generations are sent, as the AGG and CAGG TLVs.
void if_pfe_copy_agg_to_cagg_stats_abs(struct ae_abs_stats *set)
{
	set->cagg = set->agg;
	for (struct ae_lstats *l : set->lstats_set_gt)
		if (l != nullptr)
			l->cagg = l->agg;
}

uint32_t if_pfe_tlv_put_agg_stats_abs(const struct ae_abs_stats *set, uint8_t *pos, uint32_t room, uint16_t *running)
{
	return tlv_put(set, &ae_lstats::agg, &set->agg, IFTLV_TYPE_AGG_STATS, pos, room, running);
}

uint32_t if_pfe_tlv_put_cagg_stats_abs(const struct ae_abs_stats *set, uint8_t *pos, uint32_t room,
    uint16_t *running)
{
	return tlv_put(set, &ae_lstats::cagg, &set->cagg, IFTLV_TYPE_CAGG_STATS, pos, room, running);
}

// Room for the AGG and CAGG TLVs together. The formula must stay in step with tlv_put: no link
// records gives 2 * 240 = 480 bytes, a record for link 0 alone gives 2 * 472 = 944.
uint32_t if_pfe_ae_abs_tlv_len(const struct ae_abs_stats *set)
{
	uint32_t slots = 0;
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
		if (set->lstats_set_gt[i] != nullptr)
			slots = i + 1;
	return 2 * (240 + 232 * slots);
}

// ---- request and replies ----

int if_msg_agg_get_info(struct ifd_t *bundle, struct ifl_t *unit, struct pfestat_req *req)
{
	if (bundle == nullptr || unit == nullptr || req == nullptr)
		return EINVAL;
	if (traced(bundle))
		log(LOG_DEBUG, "if_msg_agg_get_info: %s #%d\n", bundle->ifd_name, (int)unit->ifl_index);
	// Success here means that no request was sent, so a return of 0 does not prove that a reply is
	// due.
	if (if_pfe_msg_ifd_present(bundle) != 0)
		return 0;
	// Creates the set before asking, as a reply for a unit without one is dropped. An allocation
	// failure also comes back as EINVAL.
	if (if_pfe_ae_abs_get(unit) == nullptr)
		return EINVAL;
	struct if_msg_agg_get_info_req b = {};
	be32enc(&b.ifl_index, unit->ifl_index);
	// The engines return this id, and if_pfe_agg_unit_reply finds the request by it.
	be16enc(&b.req_id, req->id);
	return if_pfe_stats_send(static_cast<struct rts_ifstate *>(unit->ifl_ifstate), IF_MSG_AGG_GET_INFO,
	    get_peer_index_by_pic_type(bundle), get_peer_class_mask(bundle, nullptr), &b, sizeof(b), req,
	    unit->ifl_index);
}

int if_pfe_ae_ifdstat_ipc(struct ifd_t *, const uint8_t *, int) { return 0; }

int if_pfe_ae_iflstat_ipc(struct ifd_t *bundle, struct ifl_t *unit, const uint8_t *msg, int slot)
{
	constexpr uint16_t ST = IF_MSG_AGG_GET_INFO;
	uint16_t subtype = pfe_msg_hdr(msg)->subtype;
	if (subtype != ST) {
		// A member's own unit statistics go to the member's driver.
		struct ifd_t *own = unit != nullptr ? unit->ifl_dev : nullptr;
		// Comparing the handler with this very function stops a member whose driver uses it too
		// from calling back into itself without end.
		if (own == nullptr || own == bundle || own->ifd_pfe == nullptr || own->ifd_pfe->driver == nullptr ||
		    own->ifd_pfe->driver->iflstat_ipc == nullptr || own->ifd_pfe->driver->iflstat_ipc == if_pfe_ae_iflstat_ipc)
			return 0;
		return own->ifd_pfe->driver->iflstat_ipc(own, unit, msg, slot);
	}
	return if_pfe_agg_unit_reply(unit, msg, slot, false);
}

int if_pfe_agg_unit_reply(struct ifl_t *unit, const uint8_t *msg, int slot, bool generic)
{
	constexpr uint16_t ST = IF_MSG_AGG_GET_INFO;
	// From here to the sums, each check drops the reply before it can change the request. The sums
	// go into the request record and not the set, so an unfinished read leaves the published
	// values alone.
	if (unit == nullptr || unit->ifl_dev == nullptr || pfe_index_to_peer(slot) == nullptr)
		return if_pfe_stats_drop(EINVAL, ST, slot, 0, "no such unit or peer");
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr || if_pfe_ae_abs_get(unit) == nullptr)
		return if_pfe_stats_drop(EINVAL, ST, slot, unit->ifl_index, "not a bundle unit");
	if (traced(unit->ifl_dev))
		log(LOG_DEBUG, generic ? "if_msg_agg_get_info:(%s #%u) - reply\n" : "if_msg_ae_get_info:(%s #%u) - reply\n",
		    dev_name(unit), unit->ifl_index);
	struct if_msg_agg_ifl_stats_reply m;
	// Must precede the copy, which reads a full body from the message whatever its stated length.
	if (pfe_msg_hdr(msg)->length < sizeof(m))
		return if_pfe_stats_drop(EINVAL, ST, slot, unit->ifl_index, "shorter than its body");
	memcpy(&m, pfe_msg_body(msg), sizeof(m));
	int error = 0;
	struct pfestat_req *req = if_pfe_stats_reply_req(be16dec(&m.req_id), &ae_ifl_stats_ops, ST, unit->ifl_index,
	    slot, unit->ifl_index, &error);
	if (req == nullptr) {
		if (traced(unit->ifl_dev))
			log(LOG_DEBUG, "%s: Could not get req for id=%d iflname=%s ifl_index=%d\n",
			    generic ? "if_pfe_agg_iflstat_ipc" : "if_pfe_ae_iflstat_ipc",
			    (int)be16dec(&m.req_id), dev_name(unit), (int)unit->ifl_index);
		return error;
	}
	// The cast relies on the request having been allocated with ae_ifl_stats_ops, which the lookup
	// above was given.
	auto *r = reinterpret_cast<struct ae_ifl_stats_req *>(req);
	// An index can be taken over by a new unit while a request is out; the generation tells the
	// two apart. The flavour must match as well, since it decides how link flags are read.
	if (r->ifl.ifl_index != unit->ifl_index || r->ifl.ifl_gen != unit->ifl_gen || (r->generic != 0) != generic)
		return if_pfe_stats_drop(EINVAL, ST, slot, unit->ifl_index, "request of another unit");

	// Host order, in place of the engine's.
	struct if_msg_agg_ifl_stats_reply h = m;
	// h is the converted copy for the platform handler at the end. Its link array is not
	// converted; the loop below decodes links from m.
	h.w0 = be32dec(&m.w0);
	h.w4 = be32dec(&m.w4);
	uint64_t hc[6] = { be64dec(&m.ipackets), be64dec(&m.ibytes), be64dec(&m.c24), be64dec(&m.opackets),
		be64dec(&m.obytes), be64dec(&m.c48) };
	h.ipackets = hc[0];
	h.ibytes = hc[1];
	h.c24 = hc[2];
	h.opackets = hc[3];
	h.obytes = hc[4];
	h.c48 = hc[5];
	h.n56 = be32dec(&m.n56);
	h.n60 = be32dec(&m.n60);
	for (int k = 0; k < 3; k++)
		h.w64[k] = be32dec(&m.w64[k]);
	// A relayed request passes the engine's message on, so nothing is summed for it.
	if ((req->cflags & PFESTAT_CF_RELAY) == 0) {
		struct ae_link_stats *t = &r->tagg;
		// Index and valid byte are overwritten by each reply, whereas the counters accumulate.
		t->ifl_index = h.w0;
		t->valid = (uint8_t)h.w4;
		const uint32_t hn[2] = { h.n56, h.n60 };
		add_traffic(t, hc, hn);
		for (int k = 0; k < 3; k++)
			t->alb_counters[k] += h.w64[k];
		if (traced(unit->ifl_dev))
			log(LOG_DEBUG, "if_msg_ae_get_info:(%s #%d) - ALB=%u %u %u, bcnt=%u %u %u\n", dev_name(unit),
			    (int)unit->ifl_index, h.w64[0], h.w64[1], h.w64[2], t->alb_counters[0], t->alb_counters[1],
			    t->alb_counters[2]);
		// e is a position in the message, not a link number. The unit index in the entry gives the
		// link: if entry 0 names the unit on link 3, its counts go to ltagg[3] and bit 3 of lseen
		// is set.
		for (uint32_t e = 0; e < 64 && e < agg_max_links; e++) {
			const struct if_msg_agg_link_stats &in = m.link[e];
			uint32_t flags = be32dec(&in.valid);
			// The generic flavour accepts any non-zero flags, the other needs bit 0. Flags of 2
			// are thus counted for the first and skipped for the second.
			if (generic ? flags == 0 : (flags & 1) == 0)
				continue;
			uint32_t idx = be32dec(&in.ifl_index);
			uint32_t link = link_of(b, idx);
			if (link >= agg_max_links || link >= AGG_MAX_LINKS)
				continue;     // not a member (any more)
			uint64_t c[6];
			for (int k = 0; k < 6; k++)
				c[k] = be64dec(&in.c[k]);
			const uint32_t n[2] = { be32dec(&in.d[0]), be32dec(&in.d[1]) };
			struct ae_link_stats *l = &r->ltagg[link];
			l->valid = generic ? 1 : (uint8_t)flags;
			l->ifl_index = idx;
			add_traffic(l, c, n);
			// Tells completion which links were reported, so that records are allocated for those
			// and no others.
			r->lseen |= 1ull << link;
		}
	}
	if (if_pfe_platform_peer_stats)
		(void)if_pfe_agg_stats_handle(slot, unit, &h);
	// Has to come after the sums: the completion that follows the last reply reads them from this
	// same record.
	return pfestat_req_receive(req, unit->ifl_index, msg, slot);
}

// Sends each member unit's own statistics request under the same request record, so that the
// bundle and its members complete together. An error stops the loop with earlier members already
// asked.
int if_pfe_ae_child_iflstat(struct pfestat_req *req, struct ifl_t *unit)
{
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return EINVAL;
	auto *r = reinterpret_cast<struct ae_ifl_stats_req *>(req);
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++) {
		struct ifl_t *m = b->link[i].ifl;
		if (m == nullptr || m->ifl_dev == nullptr)
			continue;
		// A member's sums start, as its own reads do, at what departed
		// engines had counted of it.
		struct if_pfe_ifl_stats *s = if_pfe_ifl_stats_get(m);
		if (s == nullptr)
			return ENOMEM;
		// Index and generation are stored rather than the pointer, as the member may be gone by
		// the time the replies are in.
		r->member[i].ifl_index = m->ifl_index;
		r->member[i].ifl_gen = m->ifl_gen;
		if (s->residual != nullptr)
			r->member[i].acc = *s->residual;
		// The copied residual may bring flags along; the sum has to start without them.
		r->member[i].acc.flags = 0;
		// Set before sending, since if_pfe_ae_member_acc finds a member's sums through this bit.
		// Members on links 0 and 2 give a mask of 0x5.
		r->masked |= 1ull << i;
		int error = if_msg_ifl_stats(m, ifl_can_span_fes(m) ? 1 : 0, req);
		if (error != 0)
			return error;
	}
	return 0;
}

struct if_traffic_rec *if_pfe_ae_member_acc(struct pfestat_req *req, struct ifl_t *member)
{
	// The completion hook identifies the record type. For a request of another kind the cast below
	// would read memory that is not there, so it gets null.
	if (req->ops.complete != ae_ifl_stats_ops.complete || member == nullptr)
		return nullptr;
	auto *r = reinterpret_cast<struct ae_ifl_stats_req *>(req);
	// The result points into the request and is valid no longer than the request itself.
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
		if ((r->masked & (1ull << i)) != 0 && r->member[i].ifl_index == member->ifl_index &&
		    r->member[i].ifl_gen == member->ifl_gen)
			return &r->member[i].acc;
	return nullptr;
}

// ---- completion ----

namespace {

// Every engine answered: the sums become the set's collecting blocks, this
// kernel's own transmissions, what departed engines had counted and the
// LACP part are added, and the result is published.
void if_pfe_agg_iflstat_post_proc(struct ifl_t *unit, const struct ae_ifl_stats_req *r)
{
	struct ae_abs_stats *set = if_pfe_ae_abs_get(unit);
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (set == nullptr || b == nullptr)
		return;
	// Clears the link records too. A link that no engine reported this time then has valid 0 and
	// is passed over by the second loop, instead of keeping counts from the previous read.
	if_pfe_zero_tagg_stats_abs(set);
	set->tagg = r->tagg;
	// Engines that left keep their share of the bundle's traffic.
	if (const struct if_pfe_ifl_stats *s = unit->ifl_pfe_stats; s != nullptr && s->residual != nullptr) {
		set->tagg.in_packets += s->residual->ipackets;
		set->tagg.in_bytes += s->residual->ibytes;
		set->tagg.out_packets += s->residual->opackets;
		set->tagg.out_bytes += s->residual->obytes;
	}
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++) {
		if ((r->lseen & (1ull << i)) == 0)
			continue;
		struct ae_lstats *l = if_pfe_get_alloc_lstats_abs(unit, i);
		if (l == nullptr)
			continue;     // logged; this link's counters are dropped for this query
		l->tagg = r->ltagg[i];
	}
	// Runs over the records in the set, after the first loop has filled them, to add what the
	// engines do not know.
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++) {
		struct ae_lstats *l = set->lstats_set_gt[i];
		if (l == nullptr || l->tagg.valid == 0)
			continue;
		struct ifl_t *member = i < agg_max_links ? agg_get_member(b, i) : nullptr;
		// The membership may have changed since the replies came in. The engines' counts then stay
		// as they are, but nothing of the new member is mixed into them.
		if (member == nullptr || member->ifl_index != l->tagg.ifl_index)
			continue;
		// Added to the link and to the bundle: if the engines counted 100 packets out on this link
		// and the kernel sent 3, the link shows 103 and the bundle total rises by 3. As tagg is
		// rebuilt for each read, the running totals are not added twice.
		if (const struct ae_agcls *c = set->cifl_lstat_gt[i]) {
			l->tagg.out_packets += c->packets;
			l->tagg.out_bytes += c->bytes;
			set->tagg.out_packets += c->packets;
			set->tagg.out_bytes += c->bytes;
		}
		// The bundle's block already took its residual from the bundle unit above, so this one
		// goes to the link's block alone.
		if (r->generic != 0) {
			// What departed engines had counted on the member's own unit
			// stays in its link's block.
			if (const struct if_pfe_ifl_stats *ms = member->ifl_pfe_stats; ms != nullptr && ms->residual != nullptr) {
				l->tagg.in_packets += ms->residual->ipackets;
				l->tagg.in_bytes += ms->residual->ibytes;
				l->tagg.out_packets += ms->residual->opackets;
				l->tagg.out_bytes += ms->residual->obytes;
			}
			continue;     // no LACP on these flavours
		}
		fill_lacp(&l->tagg, unit->ifl_dev, member);
	}
	// Last on purpose: until this copy, agg still holds the previous complete result, and no
	// half-adjusted sums show up in it.
	if_pfe_copy_tagg_to_agg_stats_abs(set);
}

void ae_req_complete(struct pfestat_req *req, void *arg)
{
	// The common unit completion runs first and for relayed requests too; the rest applies to
	// summed reads only.
	ifl_pfestat_complete(req, arg);
	auto *r = reinterpret_cast<struct ae_ifl_stats_req *>(req);
	if ((req->cflags & PFESTAT_CF_RELAY) != 0)
		return;
	// The members' own counters, as their own reads would publish them.
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++)
		if ((r->masked & (1ull << i)) != 0)
			if (struct ifl_t *m = ifl_again(r->member[i].ifl_index, r->member[i].ifl_gen))
				if_msg_ifl_stats_post_process(m, &r->member[i].acc);
	// Looked up again by index and generation; if the unit is gone, the sums are discarded with
	// the request.
	if (struct ifl_t *unit = ifl_again(r->ifl.ifl_index, r->ifl.ifl_gen))
		if_pfe_agg_iflstat_post_proc(unit, r);
}

// TLVs 67 and 68 into a unit reply's buffer.
void put_tlvs(const struct ae_abs_stats *set, struct ifallstats *st)
{
	// Without a buffer tlv_len is left as the caller set it. With one, it is the room on entry and
	// the bytes written on return.
	if (st->tlv == nullptr)
		return;
	uint16_t running = 0;
	uint32_t room = st->tlv_len;
	uint32_t n = if_pfe_tlv_put_agg_stats_abs(set, st->tlv, room, &running);
	uint32_t n2 = n != 0 ? if_pfe_tlv_put_cagg_stats_abs(set, st->tlv + n, room - n, &running) : 0;
	// Both TLVs or none. With one link slot each takes 472 bytes: room for 944 returns 944, while
	// room for 900 leaves 428 for the second, which fails, and the length becomes 0.
	st->tlv_len = n2 != 0 ? running : 0;
}

// Hands out pointers to the unit's own counter and baseline blocks, not copies, so they must not
// outlive the unit.
void unit_counters(struct ifl_t *unit, struct ifallstats *st)
{
	st->cur[0] = static_cast<const uint8_t *>(unit->ifl_stats[IFL_ST_PFE]);
	st->base[0] = static_cast<const uint8_t *>(unit->ifl_stats[IFL_ST_PFE_BASE]);
}

// An asynchronous read answers its socket at its end with the unit's
// counters and both TLVs (async_ifl_ae_pfestat_update).
void ae_req_done(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct ae_ifl_stats_req *>(req);
	// Synchronous reads get their answer from if_pfe_agg_unit_stat instead, and an aborted one has
	// no complete values to send.
	if ((req->cflags & PFESTAT_CF_ASYNC) == 0 || (req->flags & PFESTAT_F_ABORTED) != 0)
		return;
	struct ifl_t *unit = ifl_again(r->ifl.ifl_index, r->ifl.ifl_gen);
	struct ae_abs_stats *set = unit != nullptr ? if_pfe_ae_abs_get(unit) : nullptr;
	if (set == nullptr)
		return;
	struct ifallstats st = {};
	unit_counters(unit, &st);
	// Measured on the set as it stands now, with no change to it before put_tlvs, so the buffer
	// fits exactly.
	st.tlv_len = if_pfe_ae_abs_tlv_len(set);
	st.tlv = static_cast<uint8_t *>(malloc(st.tlv_len, M_IFSTAT, M_NOWAIT | M_ZERO));
	// Lack of memory costs the TLVs, not the answer: the counters are still sent.
	if (st.tlv == nullptr)
		st.tlv_len = 0;
	put_tlvs(set, &st);
	async_ifl_pfestat_reply(&r->ifl.rts.common, unit, &st);
	if (st.tlv != nullptr)
		free(st.tlv, M_IFSTAT);
}

// The bundle's request goes first; if it fails, the members are not asked.
int ae_send(struct ifd_t *bundle, struct ifl_t *unit, struct pfestat_req *req)
{
	int error = if_msg_agg_get_info(bundle, unit, req);
	return error != 0 ? error : if_pfe_ae_child_iflstat(req, unit);
}

} // namespace

// if_pfe_ae_member_acc recognises these requests by the completion hook, so another table that
// shared ae_req_complete would have to use the same record layout.
const struct pfestat_ops ae_ifl_stats_ops = { nullptr, ae_req_complete, ae_req_done, nullptr };
const uint32_t ae_ifl_stats_req_size = sizeof(struct ae_ifl_stats_req);

int ifl_ae_pfestat_req_alloc(struct pfestat_req **out, uint32_t size, struct ifl_t *unit, uint8_t kind)
{
	*out = nullptr;
	// The reply and completion code casts the request to the larger record, so a smaller
	// allocation must be refused here.
	if (size < IFL_AE_PFESTAT_REQ_MIN || size < sizeof(struct ae_ifl_stats_req))
		return EINVAL;
	return ifl_pfestat_req_alloc(out, size, &ae_ifl_stats_ops, unit, kind);
}

// ---- the statistics hook ----

int if_pfe_agg_unit_stat(struct ifd_t *bundle, int op, struct ifl_t *unit, uint8_t kind, struct ifallstats *st,
    const struct ifl_read_kind *rk)
{
	// -1, unlike the errno values returned further down, says that the unit has no set.
	struct ae_abs_stats *set = if_pfe_ae_abs_get(unit);
	if (set == nullptr)
		return -1;
	// A clear needs no engine: it marks the last published values as the baseline and sends
	// nothing.
	if (op == IFR_CLEAR) {
		if_pfe_copy_agg_to_cagg_stats_abs(set);
		return 0;     // the unit's own snapshot is the interface model's copy
	}
	int error = if_pfe_ifl_read(bundle, op, unit, kind, rk);
	if (error != 0)
		return error;
	// st is optional. The values come from the set as last published, not from the request.
	if (st != nullptr) {
		unit_counters(unit, st);
		put_tlvs(set, st);
	}
	return 0;
}

int if_pfe_ae_stat(struct ifd_t *bundle, int op, struct ifl_t *unit, uint8_t kind, struct ifallstats *st)
{
	// Device reads, kind IFSTAT_TYPE1 and stacked units take the common path, as they have no
	// aggregate set to fill.
	if (unit == nullptr || kind == IFSTAT_TYPE1 || ifl_is_stacked(unit))
		return if_pfe_ifd_statsop(bundle, op, unit, kind, st);
	// Ties the read together: record size, hooks, the sender that asks for bundle and members, the
	// name, and the allocator that checks the size.
	static const struct ifl_read_kind ae_kind = { AE_IFL_READ_SIZE, &ae_ifl_stats_ops, ae_send, "if_pfe_ae_iflstat",
		ifl_ae_pfestat_req_alloc };
	return if_pfe_agg_unit_stat(bundle, op, unit, kind, st, &ae_kind);
}

uint8_t *if_pfe_ae_alloc_l_tlv_stat(struct ifl_t *unit, uint32_t *len)
{
	*len = 0;
	// The length is 0 whenever null is returned. Otherwise the buffer passes to the caller, sized
	// for the largest two TLVs so that it does not depend on which links have records now.
	if (unit == nullptr || ifl_is_stacked(unit) || if_pfe_ae_abs_get(unit) == nullptr)
		return nullptr;
	*len = 2 * AE_ABS_TLV_MAX;
	auto *buf = static_cast<uint8_t *>(malloc(*len, M_IFSTAT, M_NOWAIT | M_ZERO));
	if (buf == nullptr)
		*len = 0;
	return buf;
}

// ---- members joining and leaving ----

namespace {

// Whether another member unit than `except` of a unit of the bundle device
// lies on the member device.
bool device_still_member(struct ifd_t *bundle, struct ifd_t *member_dev, const struct ifl_t *except)
{
	// Walks all units of the bundle device, since several of them can have member units on the
	// same member device. Units without a bundle are passed over.
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u)) {
		const struct agg_bundle *b = if_pfe_agg_get_bundle(u);
		for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++)
			if (b->link[i].ifl != nullptr && b->link[i].ifl != except && b->link[i].ifl->ifl_dev == member_dev)
				return true;
	}
	return false;
}

void to_peer_counters(const struct if_traffic_rec *t, struct if_pfe_peer_counters *p)
{
	*p = {};
	// The slot order must mirror from_peer_counters exactly; swapping an entry in one alone would,
	// for example, turn bytes into packets on the way back.
	const uint64_t v[8] = { t->ibytes, t->obytes, t->ipackets, t->opackets, t->ibytes2, t->obytes2, t->ipackets2,
		t->opackets2 };
	memcpy(p->traffic, v, sizeof(v));
}

void from_peer_counters(const struct if_pfe_peer_counters *p, struct if_traffic_rec *t)
{
	// Member by member: the record is packed, a pointer to one of its
	// counters may be unaligned.
	t->ibytes = p->traffic[0];
	t->obytes = p->traffic[1];
	t->ipackets = p->traffic[2];
	t->opackets = p->traffic[3];
	t->ibytes2 = p->traffic[4];
	t->obytes2 = p->traffic[5];
	t->ipackets2 = p->traffic[6];
	t->opackets2 = p->traffic[7];
}

} // namespace

// Moves a member device's past traffic in or out of the bundle device's residual. A leaving
// member's counts are added so that the bundle keeps them; a joining member's counts are taken
// out, as they were not earned in this bundle.
void lag_cifd_stats_carry(struct ifl_t *unit, struct ifl_t *member, bool join)
{
	if (unit == nullptr || member == nullptr || ifl_is_stacked(unit))
		return;
	struct ifd_t *bundle = unit->ifl_dev, *dev = member->ifl_dev;
	// The counters belong to the whole device, so they may move once, with its first unit to join
	// or last to leave. The unit in question is excepted from the search because it may itself be
	// listed in the bundle.
	if (bundle == nullptr || dev == nullptr || bundle == dev || device_still_member(bundle, dev, member))
		return;
	const struct if_pfe_ifd_stats *ms = dev->ifd_pfe_stats;
	if (ms == nullptr)
		return;
	struct if_pfe_ifd_stats *bs = if_pfe_ifd_stats_get(bundle);
	if (bs == nullptr)
		return;
	if (bs->residual == nullptr) {
		if (join)
			return;     // nothing to take the member's past out of
		// A leaving member is what first creates the residual, starting from zero.
		bs->residual = static_cast<struct if_traffic_rec *>(
		    malloc(sizeof(struct if_traffic_rec), M_IFSTAT, M_NOWAIT | M_ZERO));
		if (bs->residual == nullptr) {
			log(LOG_ERR, "%s Couldn't allocate rpfe counters!\n", "lag_add_cifd_stats_to_pifd");
			return;
		}
	}
	struct if_pfe_peer_counters into, from;
	// The residual is converted once, every peer's counters are applied to this copy, and the
	// result is written back after the loop.
	to_peer_counters(bs->residual, &into);
	for (uint32_t s = 0; s < ms->npeer; s++) {
		// Peer slots may be empty.
		if (ms->peer[s] == nullptr)
			continue;
		to_peer_counters(ms->peer[s], &from);
		if (join)
			if_pfe_ifd_remove_pfe_counters(&into, &from, bundle);
		else
			if_pfe_ifd_add_pfe_counters(&into, &from, bundle);
	}
	from_peer_counters(&into, bs->residual);
}

// ---- this kernel's own transmissions ----

void ae_incr_local_output_stats(struct ifl_t *unit, struct ifd_t *member, uint32_t bytes)
{
	if (unit == nullptr || ifl_is_stacked(unit))
		return;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr)
		return;
	// Without a named member, the packet is charged to the link that the bundle device currently
	// forwards on.
	if (member == nullptr)
		member = ae_get_forwarding_link(unit->ifl_dev);
	if (member == nullptr)
		return;
	// The first link whose unit lies on the device takes the count, and the return keeps a packet
	// from being counted twice. The index is the one under which completion looks up
	// cifl_lstat_gt.
	for (uint32_t i = 0; i < AGG_MAX_LINKS; i++) {
		struct ifl_t *m = b->link[i].ifl;
		if (m == nullptr || m->ifl_dev != member)
			continue;
		// If no record can be allocated, this packet goes uncounted and transmission is not
		// affected.
		if (struct ae_agcls *c = if_pfe_get_alloc_agcls_by_cidx(unit, i)) {
			c->packets++;
			c->bytes += bytes;
		}
		return;
	}
}
