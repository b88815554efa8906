// The board's forwarding engine as a peer type: each stack member's
// forwarding engine connects as type 5 with the member number as index.
// Its capabilities: forwarding hardware, the next-hop home check, and an
// explicit resynchronisation request before the state download. Its
// device statistics replies carry error and traffic counters.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/kernel.h"

namespace {

constexpr uint32_t ZT_PEERTYPE_FPC = 5;
constexpr uint16_t ZT_MAX_STACK_MEMBERS = 16;

constexpr struct peertype_attr fpc_attr = {PEERTYPE_CAP_FWD_HW | PEERTYPE_CAP_NH_HOME | PEERTYPE_CAP_EXPLICIT_RESYNC,
	ZT_MAX_STACK_MEMBERS};

constexpr uint8_t FPC_STATS_FLAGS = 0x1 | 0x2;   // error counters, traffic counters
// The filters it runs: those the kernel runs too (1) and those left to the
// engines alone (2).
constexpr uint8_t FPC_FW_KINDS = 0x1 | 0x2;

constexpr struct peertype_ops fpc_ops = {&fpc_attr, "fpc", 0, 0, FPC_STATS_FLAGS, FPC_FW_KINDS, 0, 0, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr};

int fpc_peer_init(struct pfe_peer_t *peer)
{
	if (peer->pfe_ops == nullptr)
		peer->pfe_ops = &fpc_ops;
	return 0;
}

void ztseries_peertype_init(void *) { peertype_register(ZT_PEERTYPE_FPC, fpc_peer_init, &fpc_attr); }

} // namespace

SYSINIT(ztseries_peertype, SI_SUB_PSEUDO, SI_ORDER_ANY, ztseries_peertype_init, nullptr);
