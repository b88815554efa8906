// What the kernel firewall asks of the forwarding engines: whether one of
// them filters in hardware (the engine then exempts what it already did),
// the forwarding ASIC's type (the key length of some programs), and their
// counters, policers and logs.
#include "sys/net/dfw/dfw.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/dfw_pfe.h"
#include "sys/sys/kernel.h"

namespace {

uint32_t pfe_type(void) { return qzv_cnh_pfe_type; }

const struct dfw_engine_hooks hooks = { pfe_hw_has_firewall, pfe_type, dfw_pfe_counter_get, dfw_pfe_counter_reset,
	dfw_pfe_psa_reset, dfw_pfe_psa_counter_get, dfw_pfe_log_get, dfw_pfe_log_clear_all };

void dfw_pfe_hooks_init(void *) { dfw_engine_hooks_register(&hooks); }

} // namespace

SYSINIT(dfw_pfe_hooks, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, dfw_pfe_hooks_init, nullptr);
