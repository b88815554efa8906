// FIB localisation on the peer side: engines that report their table
// ready, go, come back or ask for a resynchronisation are told to the
// route layer's store (sys/net/fib_loc.cc), which in turn has the ready
// FIB-local engines sent to every FIB-remote one (route message 29); every
// engine gets the four reserved tokens (route message 30). Also the
// transit knob, which the engines take as peer-control knob 1.
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"

#include "schema/sysconf.h"
#include "sys/net/route/fib_loc.h"
#include "sys/net/if/if_startup.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/net/sysconf.h"
#include "sys/netrtsock/cfg/rtsock_sysconf.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

static_assert(RT_FIB_LOC_MAX_LOCAL == FIB_LOC_MAX_LOCAL && RT_FIB_LOC_TOKENS == FIB_LOC_TOKENS);

pfe_sysconf_fn pfe_sysconf_vector[PFE_SYSCONF_SLOTS];
static_assert(PFE_SYSCONF_SLOTS == RTS_SYSCONF_SLOTS);

namespace {

constexpr uint32_t TRANSIT_KNOB = 1;          // the peer-control knob
constexpr uint32_t SYSCONF_TRANSIT_SLOT = 2;

bool takes_part(const struct pfe_peer_t *peer)
{
	return peer->pfe_class == PFE_PEER_CLASS_PFE && fib_loc_is_supported();
}

// Both FIB-localisation builders: a peer that does not take the message
// is an error.
template <typename Body>
int begin_fib(const char *who, struct pfe_peer_t *peer, uint16_t subtype, Body **body)
{
	*body = nullptr;
	if (!peer_need_send(peer, PFE_MSG_TYPE_RT, subtype, 255, 0, 0)) {
		log(LOG_ERR, "%s: Error building IPC\n", who);
		return EINVAL;
	}
	*body = static_cast<Body *>(peer_build_ipc(peer, PFE_MSG_TYPE_RT, subtype, sizeof(Body)));
	if (*body == nullptr) {
		log(LOG_ERR, "%s: Could not allocate IPC memory\n", who);
		return ENOMEM;
	}
	return 0;
}

int send_fib(const char *who, struct pfe_peer_t *peer, void *body)
{
	int error = peer_send(peer, body);
	if (error != 0)
		log(LOG_ERR, "%s: For peer %d returns %d\n", who, (int)peer->pfe_index, error);
	return error;
}

int send_current_remote(struct pfe_peer_t *peer)
{
	return rt_msg_pfe_fib_loc_send_fib_remote(peer, fib_loc_get_ready_local_pfe(), fib_loc_get_options());
}

// Reconnect and resync: the tokens, then a FIB-remote engine is taken as
// one and told the ready FIB-local engines (on reconnect only when there
// are some).
int reconnect_or_resync(const char *who, struct pfe_peer_t *peer, bool always_update)
{
	if (!takes_part(peer))
		return 0;
	int error = rt_msg_pfe_fib_loc_tokens_send(peer);
	if (error != 0) {
		log(LOG_ERR, "%s: Failed to send reserved tokens to PFE index %u\n", who, (unsigned)peer->pfe_index);
		return error;
	}
	if ((fib_loc_get_options() & FIB_LOC_OPT_ON) == 0 || !fib_loc_slot_is_fib_remote(peer->pfe_slot))
		return 0;
	// An engine that comes back without having been closed is on the list
	// still: it is told the list again all the same.
	if (fib_loc_find_fib_remote(fib_loc_remote_list, (uint16_t)peer->pfe_index, (uint16_t)peer->pfe_type) == nullptr)
		error = fib_loc_add_fib_remote((uint16_t)peer->pfe_index, (uint16_t)peer->pfe_type);
	if (error != 0) {
		log(LOG_ERR, "%s: Unable to add PFE index %u as a FIB-remote PFE\n", who, (unsigned)peer->pfe_index);
		return error;
	}
	if (!always_update && fib_loc_get_ready_local_pfe_count() == 0)
		return 0;
	return send_current_remote(peer);
}

void rt_pfe_fib_loc_init(void *)
{
	fib_loc_update_all_remote = [] { return rt_msg_pfe_fib_loc_update_all_fib_remote(fib_loc_remote_list); };
	pfe_sysconf_vector[SYSCONF_TRANSIT_SLOT] = rt_msg_set_transit_knob;
	sysconf_rts_get_vector[SYSCONF_TRANSIT_SLOT] = rt_pfe_transit_knob_get;
	sysconf_rts_set_vector[SYSCONF_TRANSIT_SLOT] = rt_pfe_transit_knob_set;
}

} // namespace

int pfe_fib_loc_handle_fib_ready(uint32_t type, uint32_t index)
{
	struct pfe_peer_t *peer = pfe_listener_find_by_type(type, index, 0);
	if (peer == nullptr) {
		log(LOG_ERR, "%s: Could not find listener\n", "pfe_fib_loc_handle_fib_ready");
		return EINVAL;
	}
	if (!takes_part(peer))
		return 0;
	uint32_t slot = peer->pfe_slot;
	if ((fib_loc_get_options() & FIB_LOC_OPT_ON) == 0)
		return fib_loc_add_ready_normal(slot);
	if (fib_loc_slot_is_fib_remote(slot))
		return 0;
	if (fib_loc_slot_is_fib_local(slot))
		return fib_loc_add_ready_fib_local(slot);
	return fib_loc_add_ready_normal(slot);
}

int pfe_fib_loc_handle_disconnect(struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return EINVAL;
	if (!takes_part(peer))
		return 0;
	fib_loc_process_deleted_pfe((uint16_t)peer->pfe_index, (uint16_t)peer->pfe_type, peer->pfe_slot);
	return 0;
}

int pfe_fib_loc_handle_reconnect(struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return 0;
	return reconnect_or_resync("pfe_fib_loc_handle_reconnect", peer, false);
}

int pfe_fib_loc_handle_resync_request(struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return EINVAL;
	return reconnect_or_resync("pfe_fib_loc_handle_resync_request", peer, true);
}

int rt_msg_pfe_fib_loc_send_fib_remote(struct pfe_peer_t *peer, const struct fib_loc_ready_list *ready,
    uint32_t options)
{
	const char *who = "rt_msg_pfe_fib_loc_send_fib_remote";
	struct rt_msg_fib_remote_body *b;
	int error = begin_fib(who, peer, RT_MSG_FIB_LOC_REMOTE, &b);
	if (error != 0)
		return error;
	uint32_t n = ready == nullptr ? 0 : ready->count < FIB_LOC_MAX_LOCAL ? ready->count : FIB_LOC_MAX_LOCAL;
	for (uint32_t i = 0; i < n; i++)
		be16enc(b->addrs[i], ready->addrs[i]);
	b->count = (uint8_t)n;
	b->options = (uint8_t)(options & FIB_LOC_OPT_ON);
	return send_fib(who, peer, b);
}

int rt_msg_pfe_fib_loc_update_all_fib_remote(const struct fib_loc_remote *list)
{
	int result = 0;
	for (const struct fib_loc_remote *e = list; e != nullptr; e = e->next) {
		struct pfe_peer_t *peer = pfe_listener_find_by_type(e->peer_type, e->pfe_index, 0);
		int error;
		if (peer != nullptr && peer->pfe_class == PFE_PEER_CLASS_PFE) {
			error = send_current_remote(peer);
		} else {
			log(LOG_ERR, "%s: Invalid entry in FIB-remote list\n", "rt_msg_pfe_fib_loc_update_all_fib_remote");
			error = EINVAL;
		}
		if (error != 0)
			result = error;
	}
	return result;
}

int rt_msg_pfe_fib_loc_tokens_send(struct pfe_peer_t *peer)
{
	const char *who = "rt_msg_pfe_fib_loc_tokens_send";
	const struct fib_loc_tokens *t = fib_loc_get_res_tokens();
	if (t == nullptr || t->valid == 0) {
		log(LOG_ERR, "%s: Could not retrieve reserved tokens\n", who);
		return ENOENT;
	}
	struct rt_msg_fib_tokens_body *b;
	int error = begin_fib(who, peer, RT_MSG_FIB_LOC_TOKENS, &b);
	if (error != 0)
		return error;
	for (uint32_t i = 0; i < FIB_LOC_TOKENS; i++)
		be32enc(b->tokens[i], t->tokens[i]);
	return send_fib(who, peer, b);
}

int rt_msg_set_transit_knob(struct pfe_peer_t *peer)
{
	if (!peer_need_send(peer, PFE_MSG_TYPE_RT, RT_MSG_TABLE_ADD, 255, 0, 0))
		return 0;
	return pfe_msg_set_knob(peer, TRANSIT_KNOB, (uint32_t)rt_pfe_transit_host);
}

int rt_pfe_transit_knob_get(struct rts_sysconf_msg_rec *msg, struct mbuf **)
{
	msg->v7 = (uint32_t)rt_pfe_transit_host;
	return 0;
}

void rt_pfe_transit_knob_set(const struct rts_sysconf_msg_rec *msg)
{
	if (msg->v7 == (uint32_t)rt_pfe_transit_host)
		return;
	rt_pfe_transit_host = (int)msg->v7;
	sysconf_mark(SYSCONF_TRANSIT_KNOB);
}

SYSINIT(rt_pfe_fib_loc, SI_SUB_PSEUDO, SI_ORDER_ANY, rt_pfe_fib_loc_init, nullptr);
