// The relay-group veto flag and its release: it stays while more relay
// groups than the threshold exist (with merging on) or the
// client-exhaustion test switch holds it.
#include "sys/netrtsock/cfg/rtsock_relayg_veto.h"

#include "sys/netrtsock/cfg/rtsock_relayg.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int relayg_rts_veto;

void rts_relayg_undo_rts_veto(void)
{
	if (relayg_rts_veto == 0 || peer_relayg_veto_threshold_reached() || ifs_client_full_tst_enabled != 0)
		return;
	relayg_rts_veto = 0;
	if (relayg_trace_enabled)
		log(LOG_INFO, "RELAYG VETO cleared\n");
	wakeup(&relayg_rts_veto);
}

namespace {

void relayg_veto_init(void *)
{
	if (rts_ifstate_hooks.relayg_undo_rts_veto == nullptr)
		rts_ifstate_hooks.relayg_undo_rts_veto = rts_relayg_undo_rts_veto;
}

} // namespace

SYSINIT(rts_relayg_veto, SI_SUB_PSEUDO, SI_ORDER_ANY, relayg_veto_init, nullptr);
