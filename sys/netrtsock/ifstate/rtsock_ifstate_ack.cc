// Acknowledgement expectations: setting and clearing a client's bit in a
// record's ack mask, the one extra reference the mask holds, and telling
// the daemon and the next-hop layer when the last expected bit is gone.
#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"

#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int rts_ifs_mbb_ack_disable;   // Giant
struct rts_ack_peer_ops rts_ack_peer_hooks;   // set once at start-up
struct rts_nh_ack_ops rts_nh_ack_hooks;       // set once at start-up

// debug.ifs is the wake-up code's node.
SYSCTL_DECL(_debug_ifs);
SYSCTL_INT(_debug_ifs, OID_AUTO, rts_mbb_ack_disable, CTLFLAG_RW, &rts_ifs_mbb_ack_disable, 0,
    "disable ifstate mbb ack processing");

namespace {

uint32_t type_of(const rts_ifstate *r) { return r->rts_ifs_ident.ifs_type; }

// "0x..." per 64-bit word, for people.
void render_mask(rts_ifstate *ifs, const union rts_client_mask *m, char *out, size_t len)
{
	uint64_t words[IFS_MASK_MAX_WORDS] = {};
	ifs_mask_read(type_of(ifs), m, words);
	size_t at = 0;
	out[0] = '\0';
	uint32_t n = ifs_mask_is_inline(type_of(ifs)) ? 1 : ifs_mask_words();
	for (uint32_t i = 0; i < n && at < len; i++)
		at += snprintf(out + at, len - at, "0x%#llx ", (unsigned long long)words[i]);
}

void set_client_refs(rts_ifstate *ifs, uint32_t refs)
{
	ifs->rts_ifs_refcnt = (ifs->rts_ifs_refcnt & ~IFS_REF_CLIENT_MASK) | (refs & IFS_REF_CLIENT_MASK);
}

bool is_slave_client(rts_ifstate_client *cl)
{
	return rts_ack_peer_hooks.ifclient_is_slave != nullptr && rts_ack_peer_hooks.ifclient_is_slave(cl);
}

// Only the backup routing engine's client (if any) still owes.
bool only_slave_owes(rts_ifstate *ifs, union rts_client_mask *mask)
{
	uint16_t vks = rts_ifstate_vksid(ifs);
	bool vks_on = rts_ifstate_hooks.vks_enabled != nullptr && rts_ifstate_hooks.vks_enabled();
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
		if (vks_on && vks != 0xffff && cl->rts_ifcl_vksid != 0xffff && cl->rts_ifcl_vksid != vks)
			continue;
		if (ifs_mask_test(type_of(ifs), mask, cl->rts_ifcl_num) && !is_slave_client(cl))
			return false;
	}
	return true;
}

} // namespace

int rts_ifstate_set_ack_expected(struct rts_ifstate *ifs, struct rts_ifstate_client *client, int warn)
{
	VASSERT(ifs && client);
	int error;
	union rts_client_mask *mask = rts_ifstate_ack_mask_take(ifs, &error);
	if (mask == nullptr) {
		if (error != 0)
			return error;
		if (warn & 0xff)
			log(LOG_WARNING, "ifstate %p type %d does not have client mask handle\n", ifs, (int)type_of(ifs));
		return 0;
	}
	if (ifs_mask_is_inline(type_of(ifs)) && client->rts_ifcl_num > 63)
		panic("Assertion %s (file %s, line %d) failed!", "client_num < 64", __FILE__, __LINE__);
	bool was_empty = !ifs_mask_any(type_of(ifs), mask);
	// The reference follows the bit: a set that failed (shared masks out of
	// memory) leaves no hold that nothing would ever drop, and the caller
	// learns of it, for a client whose bit is missing would let the daemon
	// be told before that client holds the record.
	// (A mask just taken for this stays until the caller gives it back: a
	// caller may hold its saved state.)
	if (ifs_mask_set(type_of(ifs), mask, client->rts_ifcl_num) != 0)
		return ENOBUFS;
	if (was_empty)
		set_client_refs(ifs, rts_ifstate_client_refs(ifs) + 1);
	if (rts_ifstate_trace_enabled) {
		char text[256];
		render_mask(ifs, mask, text, sizeof(text));
		log(LOG_DEBUG, "%s: Set ifs %p, type %d, cl_m %s,refc %#x, client %d\n", "rts_ifstate_set_ack_expected",
		    ifs, (int)type_of(ifs), text, ifs->rts_ifs_refcnt, (int)client->rts_ifcl_num);
	}
	return 0;
}

void rts_ifstate_clear_client_ack_mask(struct rts_ifstate *ifs, struct rts_ifstate_client *client)
{
	VASSERT(ifs && client);
	uint32_t type = type_of(ifs);
	if (!rts_ifstate_client_takes(client, type))
		return;
	union rts_client_mask *mask = rts_ifstate_ack_mask(ifs);
	if (mask == nullptr || !ifs_mask_test(type, mask, client->rts_ifcl_num))
		return;
	if (ifs_mask_clear(type, mask, client->rts_ifcl_num) != 0)
		return;
	if (ifs_mask_any(type, mask)) {
		if (ifs->rts_ifs_ident.ifs_pid != 0 && ifs->rts_ifs_ident.ack_offset != 0 &&
		    rts_ack_peer_hooks.slave_peer_exists != nullptr &&
		    rts_ack_peer_hooks.slave_peer_exists(rts_ifstate_vksid(ifs)) && only_slave_owes(ifs, mask)) {
			ifstate_ack_notify(ifs);
			ifstate_nh_ack_notify(ifs);
		}
	} else {
		if (ku_acks_debug_enable)
			log(LOG_DEBUG, "%s: ifstate %p, rfcnt %d, client_mask 0\n", "rts_ifstate_clear_client_ack_mask", ifs,
			    (int)rts_ifstate_client_refs(ifs));
		set_client_refs(ifs, rts_ifstate_client_refs(ifs) - 1);
		if (rts_ifstate_client_refs(ifs) == 1)
			ifstate_ack_notify(ifs);
		ifstate_nh_ack_notify(ifs);
		if (rts_ifstate_trace_enabled)
			log(LOG_DEBUG, "%s: Cl ifs %p, type %d, cl_m %s, refc %d\n", "rts_ifstate_clear_client_ack_mask",
			    ifs, (int)type, "0x0 ", (int)rts_ifstate_client_refs(ifs));
		rts_ifstate_parts_trim(ifs);   // an empty mask kept aside goes back
		rts_ifstate_try_release(ifs);   // may free it: nothing of ifs after this
		return;
	}
	if (rts_ifstate_trace_enabled) {
		char text[256];
		render_mask(ifs, mask, text, sizeof(text));
		log(LOG_DEBUG, "%s: Cl ifs %p, type %d, cl_m %s, refc %d\n", "rts_ifstate_clear_client_ack_mask", ifs,
		    (int)type, text, (int)rts_ifstate_client_refs(ifs));
	}
}

void rts_ifstate_try_release_resources(struct rts_ifstate_client *client, struct rts_ifstate *ifs)
{
	rts_ifstate_clear_client_ack_mask(ifs, client);
}

void rts_ifstate_clear_client_ack(struct rts_ifstate_client *client, struct rts_ifstate *start, int clear_ops)
{
	if (client == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "client != NULL", __FILE__, __LINE__);
	rts_ifstate_walk_init(client, start != nullptr ? start : rts_ifstate_head);
	int since = ticks;
	for (rts_ifstate *r = rts_ifstate_walk_get_next(client); r != nullptr; r = rts_ifstate_walk_get_next(client)) {
		if (!rts_ifstate_vks_interesting(rts_ifstate_vksid(r), client))
			continue;
		if ((clear_ops & 0xff) == 1)
			rts_ifstate_clear_ops(r, client);
		rts_ifstate_clear_client_ack_mask(r, client);
		if (ticks - since >= 100) {
			cpu_yield();
			since = ticks;
		}
	}
	rts_ifstate_walk_done(client);
}

int rts_ifstate_ack(struct rts_ifstate *ifs)
{
	if (type_of(ifs) == IFS_TYPE_NEXTHOP && rts_nh_ack_hooks.process_ack != nullptr)
		return rts_nh_ack_hooks.process_ack(ifs);
	return 0;
}

void ifstate_nh_ack_notify(struct rts_ifstate *ifs)
{
	if (rts_ifs_mbb_ack_disable == 3 || type_of(ifs) != IFS_TYPE_NEXTHOP)
		return;
	if (rts_nh_ack_hooks.process_ack != nullptr)
		rts_nh_ack_hooks.process_ack(ifs);
	if (ifs->rts_ifs_ptr != nullptr && rts_nh_ack_hooks.mcast_ack != nullptr)
		rts_nh_ack_hooks.mcast_ack(ifs);
}

void rts_ifstate_ack_init(void)
{
	rts_ifstate_hooks.set_ack_expected = rts_ifstate_set_ack_expected;
	rts_ifstate_hooks.ack_notify = [](rts_ifstate *ifs) { ifstate_ack_notify(ifs); };
	rts_ifstate_hooks.kuackmem_ifstate_delete = kuackmem_ack_offset_set_on_ifstate_delete;
	rts_ifstate_hooks.clear_client_ack = rts_ifstate_clear_client_ack;
}
