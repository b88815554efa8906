// The STP index table: records by name and instance in a patricia tree,
// by index in an index table. An index stays taken until the record's
// ifstate record is freed, so no consumer that still holds it sees it
// reused.
#include "sys/netbridge/stp_idx.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/tree/itable.h"
#include "sys/netrtsock/bridge/rtsock_stp.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps one record per spanning-tree index and tracks which forwarding engines still owe it an
// answer. Two bit vectors with one bit per STP client carry that: epoch_done has a row per epoch
// not yet given up, pending_acks has the engines yet to confirm a block. A state change goes
// through stp_change_idx, which updates the interface bindings and tells listeners and ifstate
// clients; the answers come back through the stp_handle_ functions, which clear bits and report
// again when a row or the vector empties. The master counts answers, while a replica copies the
// master's values and rebuilds its rows. stp_init_idx must run first, since it fixes the client
// numbering and the vector sizes.
MALLOC_DEFINE(M_STP, "stp", "STP forwarding states");

// First listener slot of relay-group members. stp_rg_member_client_num subtracts it to turn a slot
// into an STP client number.
uint32_t stp_rg_member_start_index;
// Number of bits in a vector, a multiple of 8. STP client numbers below ifs_max_clients are
// ifstate client numbers; relay-group members are numbered from ifs_max_clients up.
uint32_t stp_max_clients;
uint32_t num_client_bytes;
uint32_t num_pending_ack_bytes;
// Any nonzero value turns on the text messages, but stp_dump_ack_mask logs the vectors at exactly
// 1.
int stp_kernel_debug;
// The layer-2 learning daemon's client while it is open, else null. It is the one daemon that owes
// epochs, so stp_update_epoch sets its bit along with those of the engines.
struct rts_ifstate_client *l2lrnd_rts_client;
// What stp_alloc_idx hands out on platforms without STP support. It is shared by all such callers,
// is in neither table and has no bit vectors, which is why the pending tests check for null
// vectors.
struct stp_forw_state default_stp_forw_state;

namespace {

// Size of one record's epoch_done: STP_EPOCH_ROWS rows of num_client_bytes each.
uint32_t num_epoch_bitstr_bytes;
struct itable16 *stp_table;
struct patroot stp_root;
// One byte per ifstate client: a forwarding engine taking type 41.
uint8_t *stp_ifs_pfe_client;
// Length of the flag array, equal to ifs_max_clients. Relay-group member numbers lie beyond it, so
// is_pfe_client answers false for them.
uint32_t stp_ifs_pfe_client_len;

PATNODE_TO_STRUCT(stp_of_node, struct stp_forw_state, node)

#define STP_DEBUG(...)                                                                                       \
	do {                                                                                                 \
		if (stp_kernel_debug)                                                                        \
			log(LOG_DEBUG, __VA_ARGS__);                                                         \
	} while (0)

void make_key(uint8_t *key, const char *name, uint16_t instance)
{
	// The key is compared as raw bytes, so the padding after a short name has to be zero in stored
	// records and lookups alike. Names are cut at STP_NAME_LEN - 1 characters, so two names equal
	// up to there share a key.
	memset(key, 0, STP_KEY_LEN);
	strncpy(reinterpret_cast<char *>(key), name, STP_NAME_LEN - 1);
	memcpy(key + STP_NAME_LEN, &instance, sizeof(instance));
}

uint8_t *row_of(const struct stp_forw_state *s, uint32_t epoch)
{
	// Epochs outnumber rows or match them, so a row is reused once the epoch has moved on by
	// STP_EPOCH_ROWS. Callers may pass epoch + 1 without wrapping it first. With 10 bytes a row,
	// row 3 starts at byte 30.
	return s->epoch_done + (epoch % STP_EPOCH_ROWS) * num_client_bytes;
}

// Client n is bit n % 8 of byte n / 8: client 13 is bit 5 of byte 1. None of the three helpers
// checks n, so callers compare it with stp_max_clients first.
bool bit_test(const uint8_t *v, uint32_t n) { return (v[n / 8] >> (n % 8)) & 1; }
void bit_set(uint8_t *v, uint32_t n) { v[n / 8] |= (uint8_t)(1u << (n % 8)); }
void bit_clear(uint8_t *v, uint32_t n) { v[n / 8] &= (uint8_t) ~(1u << (n % 8)); }

bool vec_empty(const uint8_t *v, uint32_t bytes)
{
	for (uint32_t i = 0; i < bytes; i++)
		if (v[i] != 0)
			return false;
	return true;
}

bool is_pfe_client(uint32_t n) { return n < stp_ifs_pfe_client_len && stp_ifs_pfe_client[n] != 0; }

bool takes_stp(const struct rts_ifstate_client *c) { return rts_ifstate_client_takes(c, IFS_TYPE_STP) != 0; }

bool relaying(void) { return pfe_relay_enabled() && pfe_listeners != nullptr; }

// Calls fn with the STP client number of every relay-group member whose
// group's ifstate client is grp, or, with grp null, is a flagged engine
// client. The group itself is never acknowledged for: its members are.
template <class F> void for_each_member(const struct rts_ifstate_client *grp, F fn)
{
	if (!relaying())
		return;
	// Members sit in the slots from stp_rg_member_start_index to max_listeners, and a slot may be
	// empty or hold a peer that is no member, so each one is tested.
	for (uint32_t slot = stp_rg_member_start_index; slot < max_listeners; slot++) {
		struct pfe_peer_t *m = pfe_listeners[slot];
		if (m == nullptr || !peer_is_relayg_member(m))
			continue;
		struct pfe_peer_t *g = peer_relayg_from_member(m);
		struct rts_ifstate_client *gc = g != nullptr ? peer_ifs_client(g) : nullptr;
		// With a group given, its members match by the group's client pointer. Without one, the
		// flag of the group's client decides, so members drop out of the count as soon as that
		// flag is cleared.
		if (gc == nullptr || (grp != nullptr ? gc != grp : !is_pfe_client(gc->rts_ifcl_num)))
			continue;
		int n = stp_rg_member_client_num(m);
		if (n >= 0)
			fn((uint32_t)n);
	}
}

// The ifstate client of a relay group, or none.
bool is_group_client(const struct rts_ifstate_client *c)
{
	if (!relaying())
		return false;
	// Compares client pointers rather than numbers. Groups are looked for below
	// max_peer_listeners, the range that ends where the member slots begin.
	for (uint32_t slot = 0; slot < max_peer_listeners && slot < max_listeners; slot++)
		if (struct pfe_peer_t *p = pfe_listeners[slot]; p != nullptr && peer_is_relayg(p) && peer_ifs_client(p) == c)
			return true;
	return false;
}

// Every forwarding-engine STP client: the flagged ifstate clients, or,
// while relaying, the non-group peers of the peer slots and the members
// of flagged groups.
template <class F> void for_each_engine_client(F fn)
{
	// Without relaying, every flagged ifstate client answers for itself, and the flag array alone
	// gives the list.
	if (!relaying()) {
		for (uint32_t n = 0; n < stp_ifs_pfe_client_len && n < stp_max_clients; n++)
			if (is_pfe_client(n))
				fn(n);
		return;
	}
	// While relaying, groups are skipped here because for_each_member below visits their members
	// instead. Marking the group as well would leave a bit that nobody clears.
	for (uint32_t slot = max_local_listeners; slot < max_peer_listeners && slot < max_listeners; slot++) {
		struct pfe_peer_t *p = pfe_listeners[slot];
		struct rts_ifstate_client *c = p != nullptr && !peer_is_relayg(p) ? peer_ifs_client(p) : nullptr;
		if (c != nullptr && is_pfe_client(c->rts_ifcl_num) && c->rts_ifcl_num < stp_max_clients)
			fn(c->rts_ifcl_num);
	}
	for_each_member(nullptr, fn);
}

bool is_replica(void) { return if_platform()->is_rep != 0; }

uint32_t caller_pid(void) { return rts_ifstate_sender_pid(); }

void report_change(struct stp_forw_state *s, uint32_t typemask)
{
	// In-kernel listeners are told of the change whatever the mask is; typemask limits just the
	// ifstate clients, with one bit per client type.
	rts_stp_report(RTM_CHANGE, s);
	if (typemask == ifstate_all_clients_mask)
		rts_stp_ifstate_change(s);
	else
		rts_stp_ifstate_selective_change(s, typemask);
}

void free_record(struct stp_forw_state *s)
{
	// The counters were allocated under M_IFSTAT and the vectors under M_STP, and each must be
	// freed under its own type. Any of the four pointers may still be null, as when alloc_record
	// gives up halfway.
	free(s->stats_accum, M_IFSTAT);
	free(s->stats_cleared, M_IFSTAT);
	free(s->epoch_done, M_STP);
	free(s->pending_acks, M_STP);
	free(s, M_STP);
}

// Every forwarding-engine client's bit in the rows from the latest clear
// epoch to the current one (a replica's view of what is outstanding).
// With one, only the given client, or its members when it is a group's.
void set_epochs_pending(struct stp_forw_state *s, const struct rts_ifstate_client *only, bool one)
{
	// Both ends are included: with latest clear epoch 2 and current epoch 4, rows 2, 3 and 4 get
	// the bits. The count of STP_EPOCHS bounds the walk around the ring.
	uint32_t e = s->latest_clear_epoch;
	for (uint32_t k = 0; k < STP_EPOCHS; k++) {
		uint8_t *row = row_of(s, e);
		// The argument only may be null when one is false, and is not looked at then.
		if (!one)
			for_each_engine_client([row](uint32_t n) { bit_set(row, n); });
		else if (is_group_client(only))
			for_each_member(only, [row](uint32_t n) { bit_set(row, n); });
		else if (only->rts_ifcl_num < stp_max_clients)
			bit_set(row, only->rts_ifcl_num);
		if (e == s->epoch)
			break;
		e = (e + 1) % STP_EPOCHS;
	}
}

// At debug level 1, a bit vector before and after each update.
void stp_dump_ack_mask(const char *fn, const struct stp_forw_state *s, const uint8_t *v, uint32_t n, uint32_t start)
{
	if (stp_kernel_debug != 1)
		return;
	log(LOG_DEBUG, "%s: stp_index %d epoch %d start_idx %d seq %d pid 0x%x\n", fn, s->stp_index, s->epoch,
	    (int)start, s->seq_no, s->seq_pid);
	uint32_t i = 0;
	for (; i + 8 <= n; i += 8)
		log(LOG_DEBUG, "%02x %02x %02X %02x %02x %02x %02x %02x\n", v[i], v[i + 1], v[i + 2], v[i + 3], v[i + 4],
		    v[i + 5], v[i + 6], v[i + 7]);
	for (; i < n; i++)
		log(LOG_DEBUG, "%02x ", v[i]);
	log(LOG_DEBUG, "\n");
}

void stp_update_epoch(struct stp_forw_state *s)
{
	// The row of the epoch being left is filled, and the epoch moves on afterwards. Going from 7
	// to 8 marks row 7: those clients still have to report that they are done with epoch 7. The
	// callers check beforehand that the row of epoch + 1 is empty, since the next step will fill
	// it.
	uint8_t *row = row_of(s, s->epoch);
	stp_dump_ack_mask("stp_update_epoch", s, row, num_client_bytes, s->epoch % STP_EPOCH_ROWS);
	for (struct rts_ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
		if (c->rts_ifcl_num >= stp_max_clients || !takes_stp(c))
			continue;
		bool peer = c->rts_ifcl_type == IFSTATE_CLIENT_PFE_PEER || c->rts_ifcl_type == IFSTATE_CLIENT_PIC_PEER;
		// A group's client stands for its members, whose bits follow.
		if (peer && is_group_client(c))
			continue;
		if (c == l2lrnd_rts_client)
			STP_DEBUG("%s: setting l2lrnd epoch pending - stp-idx = %d,epoch = %d, if_client_num %d\n",
			    "stp_update_epoch", s->stp_index, s->epoch, (int)c->rts_ifcl_num);
		else if (!peer)
			continue;
		// Reached by forwarding-engine and PIC peers that take STP records and are not relay
		// groups, and by the learning daemon. Other clients never owe an epoch.
		bit_set(row, c->rts_ifcl_num);
	}
	for_each_member(nullptr, [row](uint32_t n) { bit_set(row, n); });
	stp_dump_ack_mask("stp_update_epoch", s, row, num_client_bytes, s->epoch % STP_EPOCH_ROWS);
	s->epoch = (uint8_t)((s->epoch + 1) % STP_EPOCHS);
}

// Clears the client's bits from the latest clear epoch up to (not
// including) to_epoch; moves the latest clear epoch past emptied rows.
void stp_clear_epoch_pending(struct stp_forw_state *s, uint32_t client, uint8_t to_epoch)
{
	// Remembers the last row this call emptied. With latest clear epoch 3 and to_epoch 6 the walk
	// covers 3, 4 and 5; if the client held the last bit in each, this ends as 5, which becomes
	// the new latest clear epoch.
	int emptied = -1;
	for (uint32_t e = s->latest_clear_epoch; e != to_epoch % STP_EPOCHS; e = (e + 1) % STP_EPOCHS) {
		uint8_t *row = row_of(s, e);
		// A row counts as emptied only when this client's bit was set in it, so a repeated answer
		// changes nothing and causes no report.
		if (client < stp_max_clients && bit_test(row, client)) {
			stp_dump_ack_mask("stp_clear_epoch_pending", s, row, num_client_bytes, e % STP_EPOCH_ROWS);
			bit_clear(row, client);
			stp_dump_ack_mask("stp_clear_epoch_pending", s, row, num_client_bytes, e % STP_EPOCH_ROWS);
			if (vec_empty(row, num_client_bytes))
				emptied = (int)e;
		} else {
			STP_DEBUG("%s: Index not set for stp_client_num %u epoch %d pend_idx %d\n", "stp_clear_epoch_pending",
			    client, (int)e, (int)(e % STP_EPOCH_ROWS));
		}
	}
	// A replica clears bits but leaves the latest clear epoch alone, because that value reaches it
	// from the master through stp_handle_epoch_change.
	if (is_replica() || emptied < 0 || emptied == s->latest_clear_epoch)
		return;
	s->latest_clear_epoch = (uint8_t)emptied;
	STP_DEBUG("stp_handle_latest_epoch_clear_change\n");
	// A flush that found no free row turned hardware learning off and did not step the epoch. Now
	// that the row after the current one is empty, the postponed step is made, learning comes back
	// on, and every client type hears of it.
	if (s->hw_learn_disabled && vec_empty(row_of(s, s->epoch + 1u), num_client_bytes)) {
		s->hw_learn_disabled = 0;
		stp_update_epoch(s);
		STP_DEBUG("All clients cleared epoch for STP index %u\n", s->stp_index);
		report_change(s, ifstate_all_clients_mask);
		return;
	}
	// Without a postponed flush, the moved latest clear epoch concerns just the other routing
	// engine, which mirrors it.
	report_change(s, 1u << IFSTATE_CLIENT_RE_PEER);
}

void wake_daemons(struct stp_forw_state *s)
{
	STP_DEBUG("%s: Waking up all daemon ifstate clients for stp_index %u seq_num %u\n", "stp_clear_ack_pending",
	    s->stp_index, s->seq_no);
	report_change(s, 1u << IFSTATE_CLIENT_USER_DAEMON);
}

void clear_ack(struct stp_forw_state *s, uint32_t client)
{
	// An acknowledgement that repeats, or comes from a client not asked, stops here. The daemons
	// are therefore woken once, by the answer that clears the last bit.
	if (client >= stp_max_clients || !bit_test(s->pending_acks, client))
		return;
	stp_dump_ack_mask("stp_clear_ack_pending", s, s->pending_acks, num_pending_ack_bytes, 0);
	bit_clear(s->pending_acks, client);
	stp_dump_ack_mask("stp_clear_ack_pending", s, s->pending_acks, num_pending_ack_bytes, 0);
	if (!stp_any_ack_pending(s))
		wake_daemons(s);
}

void stp_handle_state_change(struct stp_forw_state *s, int up)
{
	// The tracking tables that irb_member_lookup searches are guarded by this lock. It is
	// recursive, so the calls below may take it again.
	mtx_lock(&irb_mtx);
	for (ifbd_t *b = s->ifbd_list; b != nullptr; b = b->ifbd_stp_next) {
		uint32_t ifl;
		// The unit index is kept as bytes in the key, so it is copied out rather than read through
		// a cast pointer.
		memcpy(&ifl, b->ifbd_key.index, sizeof(ifl));
		if (b->ifbd_bd == nullptr)
			continue;
		// A binding whose unit has no tracked IRB next hops in this bridge domain has no member
		// entry and needs nothing done.
		if (struct irb_member *mb = irb_member_lookup(ifl, b->ifbd_bd->bd_index))
			irb_process_l2ifl_state(mb, up, 0);
	}
	mtx_unlock(&irb_mtx);
}

void stp_list_push(struct stp_forw_state *s, ifbd_t *b)
{
	// Inserts at the head. The binding stores the address of the pointer that leads to it, so it
	// can be unlinked without knowing its record. It must not be on a list already: callers unlink
	// it first, or two lists would share its links.
	b->ifbd_stp_next = s->ifbd_list;
	if (s->ifbd_list != nullptr)
		s->ifbd_list->ifbd_stp_prevp = &b->ifbd_stp_next;
	s->ifbd_list = b;
	b->ifbd_stp_prevp = &s->ifbd_list;
}

void stp_list_unlink(ifbd_t *b)
{
	// A null back pointer means the binding is on no list, which makes unlinking twice harmless.
	if (b->ifbd_stp_prevp == nullptr)
		return;
	if (b->ifbd_stp_next != nullptr)
		b->ifbd_stp_next->ifbd_stp_prevp = b->ifbd_stp_prevp;
	*b->ifbd_stp_prevp = b->ifbd_stp_next;
	b->ifbd_stp_next = nullptr;
	b->ifbd_stp_prevp = nullptr;
}

void apply_state(struct stp_forw_state *s, uint8_t state)
{
	// Compares with the old state, so it must run before the caller stores the new one. Just
	// crossing into or out of Forwarding matters to the bindings: Discarding to Learning does
	// nothing. STP_STATE_NO_CHANGE would count as leaving Forwarding, so callers filter it out.
	if (s->state == STP_STATE_FORWARDING && state != STP_STATE_FORWARDING)
		stp_handle_state_change(s, 0);
	else if (s->state != STP_STATE_FORWARDING && state == STP_STATE_FORWARDING)
		stp_handle_state_change(s, 1);
}

void stp_set_seq_and_ack_pending(struct stp_forw_state *s, uint8_t seq)
{
	// A new block starts a fresh round: bits left from an earlier sequence number are dropped, and
	// each engine client known now has to acknowledge the new one.
	memset(s->pending_acks, 0, num_pending_ack_bytes);
	for_each_engine_client([s](uint32_t n) { bit_set(s->pending_acks, n); });
	s->seq_no = seq;
	s->seq_pid = caller_pid();
	stp_dump_ack_mask("stp_set_seq_and_ack_pending", s, s->pending_acks, num_pending_ack_bytes, 0);
}

// A replica follows the master's epochs: what the engines still owe is
// every epoch from the latest clear one to the current one.
void stp_handle_epoch_change(struct stp_forw_state *s, const struct stp_change_req *m)
{
	// With both values unchanged the rows are kept, so bits the engines already cleared on this
	// replica are not set again.
	if (m->epoch % STP_EPOCHS == s->epoch && m->latest_clear_epoch % STP_EPOCHS == s->latest_clear_epoch)
		return;
	s->epoch = m->epoch % STP_EPOCHS;
	s->latest_clear_epoch = m->latest_clear_epoch % STP_EPOCHS;
	memset(s->epoch_done, 0, num_epoch_bitstr_bytes);
	set_epochs_pending(s, 0, false);
}

// The entry of a record, for deletes.
// The bindings of a record going away: with move, to the port-wide record
// of the first binding's port (implicit ones through their family, the
// others by losing their own index), else to none.
void stp_move_bindings(struct stp_forw_state *s, bool move)
{
	// The port's index is read before the loop, which empties the list it is derived from. It
	// stays 0 when the list is empty or the first binding has no family, unit or device.
	uint16_t port = 0;
	if (move && s->ifbd_list != nullptr) {
		const struct vpls_iff_aux *a = s->ifbd_list->ifbd_aux;
		const struct iff_t *f = a != nullptr ? a->viff_iff : nullptr;
		if (f != nullptr && f->iff_ifl != nullptr && f->iff_ifl->ifl_dev != nullptr)
			port = f->iff_ifl->ifl_dev->ifd_stp_index;
	}
	struct stp_forw_state *to = move && port != 0 && port != s->stp_index ? stp_lookup_idx(port) : nullptr;
	while (ifbd_t *b = s->ifbd_list) {
		// Unlinking the head is what advances the loop. It also clears the links, as stp_list_push
		// below requires.
		stp_list_unlink(b);
		const bool implicit = (b->ifbd_kflags & IFBD_KF_IMPLICIT) != 0;
		if (!move) {
			// An implicit binding takes its index from its family, so the family's field is the
			// one to clear; any other binding has its own.
			if (implicit && b->ifbd_aux != nullptr)
				b->ifbd_aux->viff_stp_index = 0;
			else
				b->ifbd_stp_index = 0;
			continue;
		}
		if (to != nullptr)
			stp_list_push(to, b);
		if (implicit && b->ifbd_aux != nullptr) {
			b->ifbd_aux->viff_stp_index = port;
			if (b->ifbd_aux->viff_iff != nullptr)
				iff_change(b->ifbd_aux->viff_iff);
		} else {
			// Without the option bit, ifbd_stp_effective_index falls back to the family's index,
			// so the binding follows the port from here on.
			b->ifbd_opt_present &= (uint8_t)~IFBD_OPT_STP;
			ifbd_rts_hooks.change(b);
		}
	}
}

void stp_del_idx(struct stp_forw_state *s, bool move)
{
	STP_DEBUG("Removed STP index for if %s instance %u\n", s->name, s->instance);
	// Listeners are told while the record is still complete and can be found in both tables.
	rts_stp_report(RTM_DELETE, s);
	uint16_t idx = s->stp_index;
	// Taken but not found until the ifstate record is freed (perhaps at
	// once, when no client holds it).
	if (s->ifstate != nullptr) {
		itable16_invalidate(stp_table, &idx);
		// Comes after the invalidation because it may release the ifstate record on the spot, and
		// with it the index; the slot must not be touched after that.
		rts_stp_ifstate_detach(s);
	} else {
		itable16_remove(stp_table, &idx);
	}
	// The record leaves the tree, and its bindings leave its list, before the memory goes, so
	// nothing reachable points at it any more.
	patricia_delete(&stp_root, &s->node);
	stp_move_bindings(s, move);
	free_record(s);
}

int alloc_record(const char *name, uint16_t instance, uint8_t is_ifl, uint8_t state, uint8_t epoch,
    uint8_t latest_clear_epoch, uint8_t hw, uint16_t index, struct stp_forw_state **out)
{
	// Cannot sleep, so ENOMEM is an ordinary result. From here on each failure path undoes exactly
	// the steps already taken: the tree entry, then the index, then the vectors.
	auto *s = static_cast<struct stp_forw_state *>(malloc(sizeof(struct stp_forw_state), M_STP, M_NOWAIT | M_ZERO));
	if (s == nullptr)
		return ENOMEM;
	uint8_t key[STP_KEY_LEN];
	make_key(key, name, instance);
	// Copied from the built key rather than from the argument, so the stored name has the same cut
	// and zero padding that lookups use.
	memcpy(s->name, key, STP_NAME_LEN);
	s->instance = instance;
	s->is_ifl = is_ifl;
	s->state = state;
	s->epoch = epoch % STP_EPOCHS;
	s->latest_clear_epoch = latest_clear_epoch % STP_EPOCHS;
	s->hw_learn_disabled = hw;
	s->tc_tag = 0;
	// On the first switch family a port-wide record replaces a leftover of
	// its name (never a global one); a port that held the old index
	// follows to the new one.
	uint16_t replaced = 0;
	if (instance == STP_INSTANCE_PORT && stp_first_switch_family()) {
		// Has to happen before the tree insert below, because a second record with the same name
		// and instance would be refused. No bindings are moved: those of the old record are left
		// without an index.
		struct stp_forw_state *old = stp_get_idx(s->name, instance);
		if (old != nullptr && old->stp_index > STP_IDX_GLOBAL_BLOCKING) {
			replaced = old->stp_index;
			stp_del_idx(old, false);
		}
	}
	patricia_node_init_length(&s->node, STP_KEY_LEN);
	// Fails when the name and instance already have a record, which the caller sees as EINVAL.
	if (!patricia_add(&stp_root, &s->node)) {
		free(s, M_STP);
		return EINVAL;
	}
	int error = 0;
	uint16_t got = 0;
	if (is_replica()) {
		// A replica must use the master's index. A slot that is merely invalidated, its ifstate
		// record not yet freed, counts as taken too, hence the lookup that includes invalid
		// entries.
		if (index >= STP_IDX_MAX || itable16_lookup_including_invalid(stp_table, &index) != nullptr)
			error = EEXIST;
		else if (itable16_insert(stp_table, s, &index) != 0)
			error = ENOMEM;
		got = index;
	} else if (itable16_alloc(stp_table, s, &got, ITABLE_PUBLIC) != 0 || got >= STP_IDX_MAX) {
		// The allocation may have succeeded with an index beyond the permitted range; that one is
		// handed back before failing.
		if (got >= STP_IDX_MAX)
			itable16_remove(stp_table, &got);
		error = ENOMEM;
	}
	if (error != 0) {
		patricia_delete(&stp_root, &s->node);
		free(s, M_STP);
		return error;
	}
	s->stp_index = got;
	s->epoch_done = static_cast<uint8_t *>(malloc(num_epoch_bitstr_bytes, M_STP, M_NOWAIT | M_ZERO));
	s->pending_acks = static_cast<uint8_t *>(malloc(num_pending_ack_bytes, M_STP, M_NOWAIT | M_ZERO));
	if (s->epoch_done == nullptr || s->pending_acks == nullptr) {
		// The vectors are allocated after the index, so both table entries have to be taken back
		// here. free_record copes with whichever vector is missing.
		itable16_remove(stp_table, &got);
		patricia_delete(&stp_root, &s->node);
		free_record(s);
		return ENOMEM;
	}
	STP_DEBUG("STP index %d\n", s->stp_index);
	rts_stp_report(RTM_ADD, s);
	rts_stp_ifstate_attach(s);
	if (replaced != 0)
		if (struct ifd_t *ifd = ifd_find(s->name, (uint32_t)strnlen(s->name, STP_NAME_LEN));
		    ifd != nullptr && ifd->ifd_stp_index == replaced) {
			// Done last, when the new record can be found under its index. The port is changed
			// only if it still holds the replaced index, so one that has moved elsewhere in the
			// meantime is left alone.
			ifd->ifd_stp_index = s->stp_index;
			ifd_change(ifd, 8);
		}
	*out = s;
	return 0;
}

// "%02x" bytes eight a line, then the rest and a newline.
void dump_bytes(const uint8_t *v, uint32_t n)
{
	uint32_t i = 0;
	for (; i + 8 <= n; i += 8)
		printf("%02x %02x %02X %02x %02x %02x %02x %02x\n", v[i], v[i + 1], v[i + 2], v[i + 3], v[i + 4],
		    v[i + 5], v[i + 6], v[i + 7]);
	for (; i < n; i++)
		printf("%02x ", v[i]);
	printf("\n");
}

// Write an index; a read logs its pending acknowledgements and forgets it.
int dump_ack_index = -1;

int sysctl_stp_dump_pending_acks(SYSCTL_HANDLER_ARGS)
{
	// A null newptr marks a read. With an index stored, the read logs the vector, returns the
	// index once and resets it to -1; the next read returns -1 and logs nothing.
	if (req->newptr == nullptr && dump_ack_index >= 0) {
		struct stp_forw_state *s = stp_lookup_idx((uint16_t)dump_ack_index);
		if (s != nullptr) {
			printf("Pending Ack vector for stp_indx %u\n", s->stp_index);
			dump_bytes(s->pending_acks, num_pending_ack_bytes);
		}
		int shown = dump_ack_index;
		dump_ack_index = -1;
		return sysctl_handle_int(oidp, &shown, 0, req);
	}
	int v = dump_ack_index;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < 0 || v >= STP_IDX_MAX)
		return EINVAL;
	dump_ack_index = v;
	return 0;
}

// Write "index/row"; a read logs that row of the epoch vector.
char dump_epoch_text[16];

int sysctl_stp_dump_epoch_done(SYSCTL_HANDLER_ARGS)
{
	char buf[sizeof(dump_epoch_text)];
	memcpy(buf, dump_epoch_text, sizeof(buf));
	bool reading = req->newptr == nullptr;
	int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
	if (error != 0)
		return error;
	// The saved text has already been returned to the reader at this point. It was checked when
	// written, so it is parsed again here without error handling.
	if (reading) {
		char *slash = strchr(dump_epoch_text, '/');
		if (slash != nullptr) {
			uint16_t idx = (uint16_t)strtoul(dump_epoch_text, nullptr, 10);
			uint32_t row = (uint32_t)strtoul(slash + 1, nullptr, 10);
			struct stp_forw_state *s = stp_lookup_idx(idx);
			if (s != nullptr) {
				printf("Pending epoch_done vector for stp_indx %u and epoch %u\n", idx, row);
				dump_bytes(row_of(s, row), num_client_bytes);
			}
		}
		dump_epoch_text[0] = 0;
		return 0;
	}
	char *slash = strchr(buf, '/'), *end = nullptr;
	if (slash == nullptr)
		return EINVAL;
	unsigned long idx = strtoul(buf, &end, 10), row;
	// The index must end exactly at the slash, so "5x/3" is refused while "5/3" selects row 3 of
	// index 5.
	if (end != slash || idx > STP_IDX_MAX - 1)
		return EINVAL;
	row = strtoul(slash + 1, &end, 10);
	// Refuses a missing row number, trailing characters and rows past the vector. The number is a
	// row rather than an epoch: an epoch has to be reduced modulo STP_EPOCH_ROWS first.
	if (end == slash + 1 || *end != 0 || row >= STP_EPOCH_ROWS)
		return EINVAL;
	memcpy(dump_epoch_text, buf, sizeof(buf));
	return 0;
}

void dump_record(const struct stp_forw_state *s)
{
	printf("STP index: %d\n  ifd: %s, instance: %d, state: %s, tc-generation: %u\n  hw-learn: %s epoch: %d, "
	       "latest-clear-epoch: %d, seq-no: %d\n",
	    s->stp_index, s->name, s->instance, stp_state_to_str(s->state), s->tc_generation,
	    s->hw_learn_disabled ? "Disabled" : "Enabled", s->epoch, s->latest_clear_epoch, s->seq_no);
	printf("  IFBD List:\n");
	for (const ifbd_t *b = s->ifbd_list; b != nullptr; b = b->ifbd_stp_next) {
		const struct iff_t *f = b->ifbd_aux != nullptr ? b->ifbd_aux->viff_iff : nullptr;
		const struct ifl_t *l = f != nullptr ? f->iff_ifl : nullptr;
		printf("    ifl: %s.%u, vlan-id: %d, bd-index: %d\n",
		    l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "", l != nullptr ? l->ifl_subunit : 0,
		    b->ifbd_vlan_id, b->ifbd_bd != nullptr ? b->ifbd_bd->bd_index : 0);
	}
}

// Write a name prefix; a read logs every record whose name starts with it.
char dump_ifd_prefix[STP_NAME_LEN];

int sysctl_stp_dump_ifd(SYSCTL_HANDLER_ARGS)
{
	bool reading = req->newptr == nullptr;
	int error = sysctl_handle_string(oidp, dump_ifd_prefix, sizeof(dump_ifd_prefix), req);
	// A write stores the prefix and ends here. Unlike the two dumps above, a read does not forget
	// it, so it can be repeated.
	if (error != 0 || !reading || dump_ifd_prefix[0] == 0)
		return error;
	size_t n = strnlen(dump_ifd_prefix, sizeof(dump_ifd_prefix));
	for (struct patnode *p = patricia_find_next(&stp_root, nullptr); p != nullptr;
	    p = patricia_find_next(&stp_root, p))
		if (strncmp(stp_of_node(p)->name, dump_ifd_prefix, n) == 0)
			dump_record(stp_of_node(p));
	return 0;
}

int sysctl_stp_dump_stpidx(SYSCTL_HANDLER_ARGS)
{
	int v = -1;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < 0 || v >= STP_IDX_MAX)
		return EINVAL;
	for (struct patnode *n = patricia_find_next(&stp_root, nullptr); n != nullptr;
	    n = patricia_find_next(&stp_root, n)) {
		struct stp_forw_state *s = stp_of_node(n);
		// 0 selects every record, so index 0 cannot be asked for by itself.
		if (v != 0 && s->stp_index != v)
			continue;
		dump_record(s);
	}
	return 0;
}

// The base MAC address the daemons read back: text, and its bytes once
// the text is a valid address.
struct {
	char text[19];
	uint8_t mac[6];
} stp_system_vars;

int sysctl_stp_base_mac_address(SYSCTL_HANDLER_ARGS)
{
	char buf[sizeof(stp_system_vars.text)];
	memcpy(buf, stp_system_vars.text, sizeof(buf));
	int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	uint8_t mac[6];
	// Parsing works on local copies, so a bad address leaves both the stored text and the stored
	// bytes as they were.
	if (!mac_addr_parse(buf, mac)) {
		log(LOG_ERR, "%s Invalid STP base mac address %s", "sysctl_stp_base_mac_address", buf);
		return EINVAL;
	}
	memcpy(stp_system_vars.text, buf, sizeof(buf));
	memcpy(stp_system_vars.mac, mac, sizeof(mac));
	return 0;
}

// Flips a record between Discarding and Forwarding, as the daemons would.
int sysctl_stp_toggle_state(SYSCTL_HANDLER_ARGS)
{
	int v = -1;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (!stp_platform_supported() || is_replica())
		return EOPNOTSUPP;
	if (v < 0 || v >= STP_IDX_MAX)
		return EINVAL;
	struct stp_forw_state *s = stp_lookup_idx((uint16_t)v);
	if (s == nullptr)
		return ENOENT;
	// Learning also goes to Discarding: anything but Discarding does. The sequence number and the
	// pending acknowledgements are not touched, so no engine is asked to confirm a block made this
	// way.
	uint8_t next = s->state == STP_STATE_DISCARDING ? STP_STATE_FORWARDING : STP_STATE_DISCARDING;
	apply_state(s, next);
	s->state = next;
	report_change(s, ifstate_all_clients_mask);
	return 0;
}

int sysctl_stp_dump_params(SYSCTL_HANDLER_ARGS)
{
	char buf[1024];
	int n = snprintf(buf, sizeof(buf),
	    "\nImportant STP kernel parameters\n max_local_listeners: %u\n max_listeners: %u\n"
	    " max_relayg_member_listeners: %u\n max_peer_listeners: %u\n ifs_max_clients: %u\n stp_max_clients: %u\n"
	    " num_client_bytes: %u\n num_pending_ack_bytes: %u\n num_epoch_bitstr_bytes: %u\n is_rep: %d\n master: %d\n",
	    max_local_listeners, max_listeners, max_relayg_member_listeners, max_peer_listeners, ifs_max_clients,
	    stp_max_clients, num_client_bytes, num_pending_ack_bytes, num_epoch_bitstr_bytes, if_platform()->is_rep,
	    if_platform()->master);
	// snprintf returns the length it wanted, so n can pass the buffer size; the condition then
	// stops the loop before the remaining size is computed from it.
	for (uint32_t c = 0; c < stp_ifs_pfe_client_len && n >= 0 && n < (int)sizeof(buf); c++)
		if (stp_ifs_pfe_client[c])
			n += snprintf(buf + n, sizeof(buf) - (size_t)n, " spt_ifs_pfe_cllient: %d\n", (int)c);
	if (n < 0)
		return EINVAL;
	// Cuts an overlong n back to what fits: n = 1100 gives 1023, and 1024 bytes go out with the
	// terminator.
	size_t len = (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1;
	return SYSCTL_OUT(req, buf, len + 1);
}

} // namespace

const char *stp_state_to_str(uint8_t state)
{
	switch (state) {
	case STP_STATE_DISCARDING:
		return "Discarding";
	case STP_STATE_LEARNING:
		return "Learning";
	case STP_STATE_FORWARDING:
		return "Forwarding";
	case STP_STATE_NO_CHANGE:
		return "no-change";
	default:
		return "Invalid";
	}
}

const char *stp_action_to_str(uint8_t action)
{
	static const char *const names[] = { "None", "Flush", "Root to Alt", "Get Epoch status" };
	if (action < 4)
		return names[action];
	if (action == STP_ACTION_TOPOLOGY_CHANGE)
		return "Topology Change";
	return "Invalid";
}

bool stp_platform_supported(void)
{
	// The switches of this family; the simulation flag makes any
	// platform one.
	struct range {
		uint16_t lo, hi;
	} static const types[] = { { 36, 46 }, { 75, 78 }, { 80, 84 }, { 87, 87 }, { 91, 91 }, { 93, 95 },
		{ 100, 101 }, { 107, 109 }, { 111, 117 }, { 119, 119 }, { 125, 126 }, { 134, 135 }, { 162, 164 },
		{ 176, 176 } };
	// The simulation bit wins over the product type, whatever that is.
	if (qzv_yseries_simulation() & 1)
		return true;
	uint32_t p = if_platform()->product_type;
	for (const range &r : types)
		if (p >= r.lo && p <= r.hi)
			return true;
	return false;
}

bool stp_first_switch_family(void)
{
	uint32_t p = if_platform()->product_type;
	return p >= 36 && p <= 46;
}

bool stp_epoch_pending(const struct stp_forw_state *s, uint32_t row, uint32_t client)
{
	return s->epoch_done != nullptr && client < stp_max_clients && bit_test(row_of(s, row), client);
}

bool stp_ack_pending(const struct stp_forw_state *s, uint32_t client)
{
	return s->pending_acks != nullptr && client < stp_max_clients && bit_test(s->pending_acks, client);
}

bool stp_any_ack_pending(const struct stp_forw_state *s)
{
	return s->pending_acks != nullptr && !vec_empty(s->pending_acks, num_pending_ack_bytes);
}

int stp_alloc_idx(const char *name, uint16_t instance, uint8_t is_ifl, uint8_t state, uint8_t action,
    uint8_t epoch, uint8_t latest_clear_epoch, uint8_t hw_learn_disabled, uint16_t index,
    struct stp_forw_state **out)
{
	// Callers get success and a record even where STP does not exist. It is the shared default, so
	// they must neither free it nor keep per-port data in it.
	if (!stp_platform_supported()) {
		*out = &default_stp_forw_state;
		return 0;
	}
	STP_DEBUG("%s: IFL: %s\nif-name %s instance %u\nSTP index %u STP state %s\nSTP action %s epoch %u latest clear "
		  "epoch %u HW learning %s\n",
	    "stp_alloc_idx", is_ifl ? "Yes" : "No", name, instance, index, stp_state_to_str(state),
	    stp_action_to_str(action), epoch, latest_clear_epoch, hw_learn_disabled ? "Disabled" : "Enabled");
	return alloc_record(name, instance, is_ifl, state, epoch, latest_clear_epoch, hw_learn_disabled, index, out);
}

struct stp_forw_state *stp_lookup_idx(uint16_t index)
{
	// Gives null before initialisation and for an index that has been invalidated, so a deleted
	// record is not found although its number is still taken.
	return stp_table != nullptr ? static_cast<struct stp_forw_state *>(itable16_lookup(stp_table, &index))
				    : nullptr;
}

int stp_change_idx(const struct stp_change_req *m)
{
	if (!stp_platform_supported())
		return 0;
	struct stp_forw_state *s = stp_lookup_idx(m->stp_index);
	if (s == nullptr) {
		log(LOG_ERR, "%s: stp_forw_state not found for stp_index %u\n", "stp_change_idx", m->stp_index);
		return ENOENT;
	}
	// A replica takes the master's values as they are, without interpreting the action, and asks
	// no engine for acknowledgements.
	if (is_replica()) {
		if (m->state != STP_STATE_NO_CHANGE) {
			apply_state(s, m->state);
			s->state = m->state;
		}
		stp_handle_epoch_change(s, m);
		s->tc_generation = m->tc_generation;
		s->tc_tag_count = m->tc_tag_count;
		s->hw_learn_disabled = m->hw_learn_disabled;
		s->tc_tag = m->tc_tag;
		report_change(s, ifstate_all_clients_mask);
		return 0;
	}
	if (m->state == s->state) {
		STP_DEBUG("No State change for index %u. Current state is %s Old seq_no %u, New seq_no %u\n", s->stp_index,
		    stp_state_to_str(s->state), s->seq_no, m->seq_no);
		// A request that repeats the current state returns from this block, so its action is not
		// looked at. It has an effect just for a Discarding record and a new sequence number, that
		// is, when the sender wants the block confirmed again.
		if (s->state != STP_STATE_DISCARDING || m->seq_no == s->seq_no)
			return 0;
		if (stp_any_ack_pending(s)) {
			if (stp_kernel_debug)
				log(LOG_WARNING, "%s: Probable missing block complete ack for stp_index %u old seq %u, new_seq %u\n",
				    "stp_change_idx", s->stp_index, s->seq_no, m->seq_no);
			return 0;
		}
		// The engines have all confirmed this block already, so they are not asked twice. With seq
		// 5 fully acknowledged and a request for seq 6, the record takes 6 and the daemons are
		// woken at once.
		s->seq_no = m->seq_no;
		s->seq_pid = caller_pid();
		STP_DEBUG("%s: Waking up all daemon ifstate clients for stp_index %u seq %u\n", "stp_change_idx",
		    s->stp_index, s->seq_no);
		rts_stp_ifstate_selective_change(s, 1u << IFSTATE_CLIENT_USER_DAEMON);
		return 0;
	}
	const char *olds = stp_state_to_str(s->state), *news = stp_state_to_str(m->state);
	switch (m->action) {
	case STP_ACTION_NONE:
		STP_DEBUG("No action. Old state %s New state %s\n", olds, news);
		break;
	case STP_ACTION_FLUSH:
		if (s->hw_learn_disabled) {
			STP_DEBUG("Hw learning disabled already. Old state %s New state %s\n", olds, news);
		} else if (vec_empty(row_of(s, s->epoch + 1u), num_client_bytes)) {
			STP_DEBUG("No peer is using epoch n-1 behind currentepoch. Old state %s New state %s\naction %s, Old "
				  "epoch %d\n",
			    olds, news, stp_action_to_str(m->action), s->epoch);
			stp_update_epoch(s);
		} else {
			STP_DEBUG("No epoch left. Old state %s New state %s\n", olds, news);
			s->hw_learn_disabled = 1;
		}
		break;
	case STP_ACTION_SYNC:
		STP_DEBUG("Sync operation\n");
		break;
	case STP_ACTION_EPOCH_CLEAR: {
		uint32_t client = 0;
		// The sender is identified by its descriptor; without a matching client the request is
		// dropped, still with success. This action ends here, so the state and tag in the request
		// are ignored.
		if (rts_stp_descriptor_client(m->descriptor, &client))
			stp_handle_epoch_clear(client, m->stp_index, m->from_epoch, m->epoch);
		return 0;
	}
	case STP_ACTION_TOPOLOGY_CHANGE:
		STP_DEBUG("Topology chnage");
		s->tc_generation++;
		if (m->tc_tag != STP_TC_TAG_NONE)
			s->tc_tag_count++;
		break;
	default:
		break;
	}
	if (m->tc_tag != STP_TC_TAG_NONE)
		s->tc_tag = m->tc_tag;
	if (m->state != STP_STATE_NO_CHANGE) {
		STP_DEBUG("STP state change for index %u. Old state %s, New state %s, Old seq_no %u, New seq_no %u\n",
		    s->stp_index, olds, news, s->seq_no, m->seq_no);
		// The order matters: apply_state and the test below both compare with the old state, so
		// s->state is stored last. The pending bits are set before the report that sends the new
		// sequence number out.
		apply_state(s, m->state);
		if (s->state != STP_STATE_DISCARDING && m->state == STP_STATE_DISCARDING)
			stp_set_seq_and_ack_pending(s, m->seq_no);
		s->state = m->state;
	}
	report_change(s, ifstate_all_clients_mask);
	return 0;
}

int stp_delete_idx(uint16_t index)
{
	if (!stp_platform_supported())
		return 0;
	struct stp_forw_state *s = stp_lookup_idx(index);
	if (s == nullptr)
		return ENOENT;
	// Bindings of a per-instance record fall back to their port's record. Deleting the port-wide
	// record itself leaves its bindings with none.
	stp_del_idx(s, s->instance != STP_INSTANCE_PORT);
	return 0;
}

int stp_destroy(int all)
{
	if (!stp_platform_supported())
		return 0;
	struct patnode *n = patricia_find_next(&stp_root, nullptr);
	while (n != nullptr) {
		// The successor is fetched first because stp_del_idx frees the current node.
		struct patnode *next = patricia_find_next(&stp_root, n);
		struct stp_forw_state *s = stp_of_node(n);
		// The two global records carry STP_INSTANCE_PORT too, so they survive when all is 0.
		if (all || s->instance != STP_INSTANCE_PORT)
			stp_del_idx(s, true);
		n = next;
	}
	return 0;
}

struct stp_forw_state *stp_get_idx(const char *name, uint16_t instance)
{
	if (!stp_platform_supported())
		return nullptr;
	uint8_t key[STP_KEY_LEN];
	make_key(key, name, instance);
	return stp_of_node(patricia_get(&stp_root, STP_KEY_LEN, key));
}

struct stp_forw_state *stp_get_next_idx(const char *name, uint16_t instance, int include_equal)
{
	if (!stp_platform_supported())
		return nullptr;
	uint8_t key[STP_KEY_LEN];
	make_key(key, name, instance);
	return stp_of_node(patricia_getnext(&stp_root, STP_KEY_LEN, key, include_equal != 0));
}

void stp_remove_idx(uint16_t index)
{
	// Gives an index up for good. A delete that found an ifstate record merely invalidates the
	// slot, which stays taken until this is called.
	if (stp_table != nullptr)
		itable16_remove(stp_table, &index);
}

bool stp_is_state_up(uint16_t index)
{
	struct stp_forw_state *s = stp_lookup_idx(index);
	return s != nullptr && s->state == STP_STATE_FORWARDING;
}

namespace {

// The record an engine's acknowledgement names: the master counts them,
// index 0 is never acknowledged.
struct stp_forw_state *acked_record(const char *fn, uint16_t index)
{
	if (is_replica()) {
		STP_DEBUG("%s: Must be called only for master RE\n", fn);
		return nullptr;
	}
	if (index == 0)
		return nullptr;
	struct stp_forw_state *s = stp_lookup_idx(index);
	if (s == nullptr)
		STP_DEBUG("%s: stp_forw_state not found for index %u\n", fn, index);
	return s;
}

} // namespace

void stp_handle_epoch_clear(uint32_t client, uint16_t index, uint8_t from_epoch, uint8_t to_epoch)
{
	struct stp_forw_state *s = acked_record("stp_handle_epoch_clear", index);
	if (s == nullptr)
		return;
	// How far a lies ahead of b on the epoch ring. Equal values give STP_EPOCHS, a whole turn, not
	// 0, which is why the test below names the case where both ends are the current epoch.
	auto d = [](uint32_t a, uint32_t b) { return a > b ? a - b : a + STP_EPOCHS - b; };
	uint32_t f = from_epoch % STP_EPOCHS, to = to_epoch % STP_EPOCHS;
	if (!(d(s->epoch, f) <= 31 || (f == to && to == s->epoch))) {
		STP_DEBUG("%s: from epoch %d not valid for index %u, current epoch %d stp_client_num %u\n",
		    "stp_handle_epoch_clear", (int)f, index, s->epoch, client);
		return;
	}
	// to is exclusive, so the last epoch cleared is the one before it. With current epoch 10,
	// latest clear 4, from 5 and to 8: 5 is 5 behind, t is 7, which is 3 behind the current and 3
	// ahead of the latest clear, so the message is accepted.
	uint32_t t = (to + STP_EPOCHS - 1) % STP_EPOCHS;
	if (d(s->epoch, t) > 31 || d(t, s->latest_clear_epoch) > 31) {
		STP_DEBUG("%s: to_epoch %d not valid for index %u\n", "stp_handle_epoch_clear", (int)to, index);
		return;
	}
	STP_DEBUG("%s: STP Index: %d, from_epoch %d to_epoch %d stp_client_num %u\n", "stp_handle_epoch_clear", index,
	    (int)f, (int)to, client);
	// The from value was only checked: the walk starts at the latest clear epoch, so in the
	// example above rows 4 to 7 lose the client's bit.
	stp_clear_epoch_pending(s, client, (uint8_t)to);
}

void stp_handle_latest_clear_epoch_msg(uint32_t client, uint16_t index, uint8_t to_epoch)
{
	struct stp_forw_state *s = acked_record("stp_handle_latest_clear_epoch_msg", index);
	if (s == nullptr)
		return;
	stp_clear_epoch_pending(s, client, to_epoch);
}

void stp_handle_block_complete_msg(uint32_t client, uint16_t index, uint8_t seq)
{
	struct stp_forw_state *s = acked_record("stp_handle_block_complete_msg", index);
	if (s == nullptr)
		return;
	// An engine may still be answering an earlier block. An acknowledgement for seq 4 while 5 is
	// expected is dropped, and the client's bit stays set until it confirms 5.
	if (seq != s->seq_no) {
		STP_DEBUG("%s: ACK seq %u from stp_client_num %u not matching expected seq %u for stp_index %u\n",
		    "stp_handle_block_complete_msg", seq, client, s->seq_no, index);
		return;
	}
	STP_DEBUG("%s: ACK for seq %d from stp_client_num %u for stp_index %d\n", "stp_handle_block_complete_msg", seq,
	    client, index);
	clear_ack(s, client);
}

void stp_handle_client_open(struct rts_ifstate_client **owner, uint64_t *)
{
	struct rts_ifstate_client *c = owner != nullptr ? *owner : nullptr;
	if (c == nullptr || stp_table == nullptr)
		return;
	if (c->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON) {
		if (rts_stp_client_is_l2_learning(c)) {
			l2lrnd_rts_client = c;
			STP_DEBUG("%s: l2lrnd client open - client-id %d\n", "stp_handle_client_open", (int)c->rts_ifcl_num);
		}
		// Daemons are not flagged as engines, so they are never asked for block acknowledgements.
		return;
	}
	if (c->rts_ifcl_type != IFSTATE_CLIENT_PFE_PEER || !takes_stp(c) || c->rts_ifcl_num >= stp_ifs_pfe_client_len)
		return;
	stp_ifs_pfe_client[c->rts_ifcl_num] = 1;
	// A replica assumes that a newly connected engine owes every open epoch. On the master the
	// engine owes nothing until the next epoch step marks it.
	if (is_replica())
		stp_set_all_epoch_clear_pending_peer_all_indices(c);
}

void stp_set_all_epoch_clear_pending_peer_all_indices(const struct rts_ifstate_client *c)
{
	for (struct patnode *n = patricia_find_next(&stp_root, nullptr); n != nullptr;
	    n = patricia_find_next(&stp_root, n))
		set_epochs_pending(stp_of_node(n), c, true);
}

namespace {

// Clears one STP client's epochs (and, with acks, its acknowledgement)
// in every record.
void clear_client_everywhere(uint32_t num, bool acks)
{
	struct patnode *n = patricia_find_next(&stp_root, nullptr);
	while (n != nullptr) {
		struct patnode *next = patricia_find_next(&stp_root, n);
		struct stp_forw_state *s = stp_of_node(n);
		// The current epoch is passed by value as the exclusive end, so a step made inside the
		// call, when a freed row releases a postponed flush, does not lengthen the walk.
		stp_clear_epoch_pending(s, num, s->epoch);
		if (acks)
			clear_ack(s, num);
		n = next;
	}
}

} // namespace

void stp_handle_client_close(struct rts_ifstate_client **owner)
{
	struct rts_ifstate_client *c = owner != nullptr ? *owner : nullptr;
	if (c == nullptr || stp_table == nullptr)
		return;
	if (c == l2lrnd_rts_client) {
		STP_DEBUG("%s: l2lrnd client close - client-id %d\n", "stp_handle_client_close", (int)c->rts_ifcl_num);
		// Must be forgotten before its epochs are cleared: emptying a row can trigger
		// stp_update_epoch, which would mark the closing client again if this pointer still named
		// it.
		l2lrnd_rts_client = nullptr;
	}
	bool pfe = c->rts_ifcl_type == IFSTATE_CLIENT_PFE_PEER;
	if ((c->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON && !pfe) || !takes_stp(c))
		return;
	// Acknowledgements are asked of engines alone, so for a daemon it is enough to clear the
	// epochs.
	if (pfe)
		stp_clear_all_pending_epochs_n_acks(c);
	else
		stp_clear_all_pending_epochs(c);
}

namespace {

// The members are found through the group's client, so they are cleared
// before its flag goes.
void clear_client_or_members(const struct rts_ifstate_client *c, bool acks, const char *fn)
{
	if (is_group_client(c)) {
		STP_DEBUG("%s: rg_peer ifs_client %d\n", fn, (int)c->rts_ifcl_num);
		for_each_member(c, [acks](uint32_t m) { clear_client_everywhere(m, acks); });
	} else {
		STP_DEBUG("%s: ifs_client %d\n", fn, (int)c->rts_ifcl_num);
		clear_client_everywhere(c->rts_ifcl_num, acks);
	}
}

} // namespace

void stp_clear_all_pending_epochs(const struct rts_ifstate_client *c)
{
	clear_client_or_members(c, false, "stp_clear_all_pending_epochs");
}

void stp_clear_all_pending_epochs_n_acks(const struct rts_ifstate_client *c)
{
	clear_client_or_members(c, true, "stp_clear_all_pending_epochs_n_acks");
	if (c->rts_ifcl_num < stp_ifs_pfe_client_len)
		stp_ifs_pfe_client[c->rts_ifcl_num] = 0;
}

int stp_rg_member_client_num(const struct pfe_peer_t *member)
{
	if (member == nullptr || member->pfe_listener == nullptr || pfe_listeners == nullptr)
		return -1;
	// The listener pointer points into the slot array, so the difference is the slot number.
	uint32_t slot = (uint32_t)(member->pfe_listener - pfe_listeners);
	if (slot < stp_rg_member_start_index || slot >= max_listeners)
		return -1;
	// Members are numbered after the ifstate clients. With ifs_max_clients 64 and members starting
	// at slot 40, slot 43 is client 67. A number without a bit in the vectors gives -1.
	uint32_t n = ifs_max_clients + slot - stp_rg_member_start_index;
	return n < stp_max_clients ? (int)n : -1;
}

void stp_peer_relayg_free_member_cb(struct pfe_peer_t *member)
{
	if (stp_table == nullptr || member == nullptr)
		return;
	struct pfe_peer_t *g = peer_relayg_from_member(member);
	struct rts_ifstate_client *gc = g != nullptr ? peer_ifs_client(g) : nullptr;
	// Needs the group's client still flagged, so members have to be released before the group's
	// own close clears that flag.
	if (gc == nullptr || !is_pfe_client(gc->rts_ifcl_num) || !takes_stp(gc)) {
		log(LOG_ERR, "%s: Not a valid relay group member\n", "stp_peer_relayg_free_member_cb");
		return;
	}
	int num = stp_rg_member_client_num(member);
	int slot = member->pfe_listener != nullptr ? (int)(member->pfe_listener - pfe_listeners) : -1;
	if (num < 0) {
		log(LOG_ERR, "%s: Relay group member ( peer_index %d) not supported\n", "stp_peer_relayg_free_member_cb",
		    slot);
		return;
	}
	STP_DEBUG("%s Release relay group member. peer_index %d, stp_client_num %d\n", "stp_peer_relayg_free_member_cb",
	    slot, num);
	// A member that goes away can no longer answer, so its bits are cleared everywhere. Otherwise
	// its epochs and block acknowledgements would stay outstanding.
	clear_client_everywhere((uint32_t)num, true);
}

struct stp_forw_state *ifd_get_stp_forw_state(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_stp_index != 0 ? stp_lookup_idx(ifd->ifd_stp_index) : nullptr;
}

int ifd_stp_traffic_stats_update(struct ifd_t *ifd, uint64_t a, uint64_t b, uint64_t c, uint64_t d, int kind)
{
	struct stp_forw_state *s = ifd_get_stp_forw_state(ifd);
	if (s == nullptr)
		return 0;
	switch (kind) {
	case STP_STATS_ADD:
		// Counters move in three steps: additions gather in stats_accum, a commit copies them to
		// stats_snapshot and restarts the sum, and a clear keeps the snapshot as a baseline.
		// Adding 5 and 7 and committing gives a snapshot of 12; a clear then makes the baseline
		// 12.
		if (s->stats_accum == nullptr &&
		    (s->stats_accum = static_cast<uint64_t *>(malloc(STP_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO))) == nullptr) {
			log(LOG_ERR, "stp_stats: failed to allocate memory for tstats\n");
			return ENOMEM;
		}
		s->stats_accum[0] += a;
		s->stats_accum[1] += b;
		s->stats_accum[2] += c;
		s->stats_accum[3] += d;
		return 0;
	case STP_STATS_COMMIT:
		if (s->stats_accum != nullptr) {
			// Replaces the snapshot rather than adding to it, so each round of additions must
			// bring full totals. If nothing was ever added, the old snapshot stays.
			memcpy(s->stats_snapshot, s->stats_accum, STP_STATS_BYTES);
			bzero(s->stats_accum, STP_STATS_BYTES);
		}
		return 0;
	case STP_STATS_CLEAR:
		if (s->stats_cleared == nullptr &&
		    (s->stats_cleared = static_cast<uint64_t *>(malloc(STP_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO))) == nullptr) {
			log(LOG_ERR, "stp_stats: failed to allocate memory for cstats\n");
			return ENOMEM;
		}
		memcpy(s->stats_cleared, s->stats_snapshot, STP_STATS_BYTES);
		return 0;
	default:
		return EINVAL;
	}
}

uint32_t get_stp_traffic_stats(struct ifd_t *ifd, uint8_t **cursor, uint32_t *len)
{
	struct stp_forw_state *s = ifd_get_stp_forw_state(ifd);
	if (s == nullptr)
		return 0;
	// A failed allocation is tolerated here: the zeros below stand in for the baseline, so the
	// reader still gets both items.
	if (s->stats_cleared == nullptr)
		s->stats_cleared = static_cast<uint64_t *>(malloc(STP_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO));
	static const uint64_t zero[4] = {};
	const struct {
		uint16_t type;
		const uint64_t *v;
	} items[] = { { STP_TLV_STATS_CLEARED, s->stats_cleared != nullptr ? s->stats_cleared : zero },
		{ STP_TLV_STATS, s->stats_snapshot } };
	// Writes the two items back to back; the caller must have room for 2 * STP_STATS_TLV_LEN bytes
	// at the cursor. The length field includes the 4-byte header, and the fields are copied
	// because the cursor may be unaligned.
	for (const auto &it : items) {
		uint16_t type = it.type, ilen = STP_STATS_TLV_LEN;
		memcpy(*cursor, &type, sizeof(type));
		memcpy(*cursor + 2, &ilen, sizeof(ilen));
		memcpy(*cursor + 4, it.v, STP_STATS_BYTES);
		*cursor += STP_STATS_TLV_LEN;
		*len += STP_STATS_TLV_LEN;
	}
	return 2 * STP_STATS_TLV_LEN;
}

struct rts_ifstate *ifd_get_stp_ifstate(struct ifd_t *ifd)
{
	struct stp_forw_state *s = ifd_get_stp_forw_state(ifd);
	return s != nullptr ? s->ifstate : nullptr;
}

uint16_t vpls_iff_stp_info(const struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return 0;
	const struct vpls_iff_aux *a = vpls_iff_aux_lookup(iff->iff_ifl->ifl_index);
	// The lookup goes by unit, and a unit can have other families, so the entry counts only when
	// it belongs to the family asked about.
	return a != nullptr && a->viff_iff == iff ? a->viff_stp_index : 0;
}

struct rts_ifstate *iff_get_stp_ifstate(struct iff_t *iff)
{
	uint16_t idx = vpls_iff_stp_info(iff);
	struct stp_forw_state *s = idx != 0 ? stp_lookup_idx(idx) : nullptr;
	return s != nullptr ? s->ifstate : nullptr;
}

struct rts_ifstate *ifbd_get_stp_ifstate(const struct ifbd *b)
{
	uint16_t idx = b != nullptr && b->ifbd_key.kind == IFBD_KIND_IF ? ifbd_stp_effective_index(b) : 0;
	struct stp_forw_state *s = idx != 0 ? stp_lookup_idx(idx) : nullptr;
	return s != nullptr ? s->ifstate : nullptr;
}

int vpls_iff_stp_attach(struct iff_t *, struct vpls_iff_aux *aux, struct ifd_t *port)
{
	// A replica does not derive the index from the port, and a port with index 0 has no record to
	// attach to. Both are success and leave the family unchanged.
	if (is_replica() || port == nullptr || port->ifd_stp_index == 0)
		return 0;
	if (stp_lookup_idx(port->ifd_stp_index) == nullptr)
		return ENOENT;
	aux->viff_stp_index = port->ifd_stp_index;
	STP_DEBUG("Attached IFF to STP\n");
	return 0;
}

int vpls_iff_stp_detach(struct iff_t *, struct vpls_iff_aux *) { return 0; }

namespace {

int move_inherited(ifbd_t *b, void *arg)
{
	// Bindings with an index of their own do not depend on the family's and stay on their list.
	if (b->ifbd_key.kind == IFBD_KIND_IF && !(b->ifbd_opt_present & IFBD_OPT_STP))
		(void)vpls_ifbd_stp_update(b, *static_cast<uint16_t *>(arg));
	return 0;
}

} // namespace

void vpls_iff_stp_update(struct iff_t *, struct vpls_iff_aux *aux, uint16_t index, int *changed)
{
	if (aux->viff_stp_index == index)
		return;
	uint16_t old = aux->viff_stp_index;
	// Must be stored before the walk, because vpls_ifbd_stp_update reads the new index through the
	// family; the old one is passed along since it can no longer be read there.
	aux->viff_stp_index = index;
	(void)vpls_ifbd_auxtree_walk(aux, move_inherited, &old);
	if (!is_replica())
		aux->viff_seq_no++;
	*changed = 1;
}

uint16_t ifbd_stp_effective_index(const struct ifbd *b)
{
	// The option bit decides, not the value: a binding with the option and index 0 has no STP
	// record, even when its family has one.
	if (b->ifbd_opt_present & IFBD_OPT_STP)
		return b->ifbd_stp_index;
	return b->ifbd_aux != nullptr ? b->ifbd_aux->viff_stp_index : 0;
}

// Index 0 names no record: such a binding is on no list.
int vpls_ifbd_stp_attach(struct ifbd *b)
{
	uint16_t idx = ifbd_stp_effective_index(b);
	if (idx == 0)
		return 0;
	struct stp_forw_state *s = stp_lookup_idx(idx);
	if (s == nullptr) {
		STP_DEBUG("STP forward state not found\n");
		return ENOENT;
	}
	// The binding may still be on another record's list, or on this one from an earlier attach, so
	// it is taken off before it is pushed.
	stp_list_unlink(b);
	stp_list_push(s, b);
	STP_DEBUG("Attached IFBD to STP");
	return 0;
}

int vpls_ifbd_stp_detach(struct ifbd *b)
{
	uint16_t idx = ifbd_stp_effective_index(b);
	// Nothing to undo just when there is neither an index nor a list membership. A binding with
	// index 0 that is still linked goes on and is unlinked below, though the result is then
	// ENOENT.
	if (idx == 0 && b->ifbd_stp_prevp == nullptr)
		return 0;
	struct stp_forw_state *s = idx != 0 ? stp_lookup_idx(idx) : nullptr;
	// Unlinked whatever is wrong, so no record keeps a freed binding.
	int err = 0;
	if (s == nullptr) {
		STP_DEBUG("STP forward state not found\n");
		err = ENOENT;
	} else if (s->ifbd_list == nullptr) {
		STP_DEBUG("STP list entry not found for IFBD\n");
		err = ENOENT;
	}
	stp_list_unlink(b);
	b->ifbd_stp_index = 0;
	if (err == 0)
		STP_DEBUG("Detached IFBD from STP");
	return err;
}

int vpls_ifbd_stp_update(struct ifbd *b, uint16_t old_index)
{
	struct stp_forw_state *olds = old_index != 0 ? stp_lookup_idx(old_index) : nullptr;
	if (old_index != 0 && olds == nullptr) {
		STP_DEBUG("stp_forw_state_old not found\n");
		return ENOENT;
	}
	uint16_t idx = ifbd_stp_effective_index(b);
	struct stp_forw_state *news = idx != 0 ? stp_lookup_idx(idx) : nullptr;
	if (idx != 0 && news == nullptr) {
		STP_DEBUG("stp_forw_state_new not found\n");
		return ENOENT;
	}
	if (olds != nullptr && olds->ifbd_list == nullptr) {
		STP_DEBUG("STP list entry not found for IFBD\n");
		return ENOENT;
	}
	// All the checks come before this point, so an ENOENT leaves the binding on the list it was
	// on. An index of 0 on either side is valid and means no list.
	stp_list_unlink(b);
	if (news != nullptr)
		stp_list_push(news, b);
	if (!is_replica())
		b->ifbd_seq_no++;
	return 0;
}

namespace {

// Item 181 of a device's information area, in host order.
struct __attribute__((packed)) if_stp_info_tlv {
	uint16_t type;
	uint16_t len;
	uint16_t stp_index;
};
static_assert(sizeof(struct if_stp_info_tlv) == 6);
inline constexpr uint16_t IF_STP_INFO_TYPE = 181;
inline constexpr uint32_t IF_STP_INFO_SPACE = 8;   // the item, padded to a word

} // namespace

uint32_t ifd_stp_info(struct ifd_t *ifd, struct ifd_devinfo_req *req)
{
	if (ifd == nullptr || ifd->ifd_stp_index == 0 || !stp_platform_supported())
		return 0;
	// Without a request the caller is asking how much room to reserve, so the padded size is
	// returned. With one, the return value is 0 or an errno.
	if (req == nullptr)
		return IF_STP_INFO_SPACE;
	// Formats 0 and 255 both select format 1, which is written back so that the caller sees what
	// it got.
	if (req->format == 0 || req->format == 255)
		req->format = 1;
	if (req->format != 1)
		return EOPNOTSUPP;
	if (req->area == nullptr || req->area_len < sizeof(struct if_stp_info_tlv))
		return EINVAL;
	const struct if_stp_info_tlv t = { IF_STP_INFO_TYPE, sizeof(struct if_stp_info_tlv), ifd->ifd_stp_index };
	memcpy(req->area, &t, sizeof(t));
	return 0;
}

void stp_init_idx(void)
{
	if (stp_table != nullptr)
		return;
	// The listener counts settle the member numbers; no member listens
	// on the local slots here.
	pfe_listener_init();
	stp_rg_member_start_index = max_peer_listeners;
	// One bit for each ifstate client and each possible group member, rounded up to bytes: 64
	// clients and 10 members give 81 / 8 = 10 bytes, so stp_max_clients is 80, not 74.
	uint32_t n = (max_relayg_member_listeners + ifs_max_clients + 7) / 8;
	stp_max_clients = 8 * n;
	num_client_bytes = num_pending_ack_bytes = n;
	num_epoch_bitstr_bytes = STP_EPOCH_ROWS * n;
	stp_ifs_pfe_client_len = ifs_max_clients;
	// Allocates at least one byte, so the pointer is valid even with a client count of 0. Start-up
	// may sleep, so the result needs no check.
	stp_ifs_pfe_client = static_cast<uint8_t *>(malloc(stp_ifs_pfe_client_len ? stp_ifs_pfe_client_len : 1, M_STP,
	    M_WAITOK | M_ZERO));
	struct itable_params p = { 0, 0, 0, 1, 0xffffffffu };
	stp_table = itable16_create_with_invalid_mask(&p);
	if (stp_table == nullptr)
		panic("Could not create STP index table");
	itable16_set_maxindex(stp_table, STP_IDX_MAX);
	patricia_root_init(&stp_root, false, STP_KEY_LEN, 0);
	rts_services.stp_handle_client_open = stp_handle_client_open;
	rts_services.stp_handle_client_close = stp_handle_client_close;
	rts_services.ifd_stp_info = ifd_stp_info;
	rts_services.ifd_get_stp_ifstate = ifd_get_stp_ifstate;
	rts_services.iff_get_stp_ifstate = iff_get_stp_ifstate;
	if_stats_hooks.stp_traffic_stats_update = [](struct ifd_t *ifd) {
		ifd_stp_traffic_stats_update(ifd, 0, 0, 0, 0, STP_STATS_CLEAR);
	};
	// The two global records exist on every platform: the table is
	// harmless where nothing asks for it.
	struct stp_forw_state *s = nullptr;
	// Calls alloc_record directly, since stp_alloc_idx would return the shared default on
	// platforms without STP. The two records have to be the first in the empty table and in this
	// order, because the allocator picks the index on a master; any other number is fatal.
	if (alloc_record("GLOBAL", STP_INSTANCE_PORT, 0, STP_STATE_FORWARDING, 0, 0, 0, STP_IDX_GLOBAL, &s) != 0 ||
	    s->stp_index != STP_IDX_GLOBAL)
		panic("Could not create STP index %s", "GLOBAL");
	if (alloc_record("GLOBAL-BLOCKING", STP_INSTANCE_PORT, 0, STP_STATE_DISCARDING, 0, 0, 0,
		STP_IDX_GLOBAL_BLOCKING, &s) != 0 ||
	    s->stp_index != STP_IDX_GLOBAL_BLOCKING)
		panic("Could not create STP index %s", "GLOBAL-BLOCKING");
}

namespace {

void stp_sysinit(void *) { stp_init_idx(); }

} // namespace

SYSINIT(stp_idx, SI_SUB_L2PROTO, SI_ORDER_FIRST, stp_sysinit, nullptr);

SYSCTL_DECL(_net_link_ether);
SYSCTL_INT(_net_link_ether, OID_AUTO, stp_kernel_debug, CTLFLAG_RW, &stp_kernel_debug, 0,
    "Log each spanning-tree state step");
SYSCTL_PROC(_net_link_ether, OID_AUTO, stp_base_mac_address, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
    sysctl_stp_base_mac_address, "A", "Base MAC address of spanning tree");
SYSCTL_NODE(_debug, OID_AUTO, stp, CTLFLAG_RW, nullptr, "Spanning-tree state");
SYSCTL_NODE(_debug_stp, OID_AUTO, dump, CTLFLAG_RW, nullptr, "Spanning-tree state dumps");
// Write-only: there is no value to read back, and the write itself flips the state.
SYSCTL_PROC(_debug_stp, OID_AUTO, toggle_state, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0, sysctl_stp_toggle_state, "I",
    "Flip an STP index between Discarding and Forwarding");
SYSCTL_PROC(_debug_stp_dump, OID_AUTO, params, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_stp_dump_params, "A",
    "Important STP kernel parameters");
SYSCTL_PROC(_debug_stp_dump, OID_AUTO, pending_acks, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_stp_dump_pending_acks, "I", "Log an STP index's pending acknowledgements");
SYSCTL_PROC(_debug_stp_dump, OID_AUTO, epoch_done, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
    sysctl_stp_dump_epoch_done, "A", "Log a row of an STP index's epoch vector (index/row)");
SYSCTL_PROC(_debug_stp_dump, OID_AUTO, ifd, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_stp_dump_ifd, "A",
    "Log the STP indexes of names beginning with this");
SYSCTL_PROC(_debug_stp_dump, OID_AUTO, stpidx, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_stp_dump_stpidx, "I",
    "Log one STP index, 0 for all");
