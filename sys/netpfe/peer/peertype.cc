// The peer-type registry: what each type of peer can do, how many of it may
// exist and the hooks its traffic passes through, filled by the modules
// that know the boards.
#include "sys/netpfe/peer/pfe_peer.h"

#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Indexed by type number. A null init marks a slot as unregistered, while attributes can be null
// on its own, so the readers below test the one they use.
struct peertype_info_entry peertype_info[PFE_PEER_TYPE_MAX];   // Giant

// The position is the type number, so a new name has to go in at its number: 5 is FPC, 12 is LCC
// RE, 24 is Link Protect.
const char *const peertypes[PFE_PEER_TYPE_MAX] = {
	"Unknown", "Chassis", "Fwd Board", "Services", "Card Daemon", "FPC", "FPC2", "Slave RE", "Craft",
	"Test", "Fabric", "Monitor", "LCC RE", "Sampling", "Feature", "Storage", "Power", "SIB", "Timing",
	"Host Path", "Line Card", "Stack Member", "Port Ext", "Aux", "Link Protect", "Debug", "Agent",
	"Collector", "Analyser", "Observer", "Proxy", "PFE Relay", "PIC Relay", "Reserved33", "Reserved34",
};

void peertype_register(uint32_t type, peertype_init_t init, const struct peertype_attr *attributes)
{
	// Only the low eight bits count, here and in the other lookups: 0x105 is taken as type 5 and
	// does not fail the range test.
	type = (uint8_t)type;
	if (type >= PFE_PEER_TYPE_MAX) {
		log(LOG_ERR, "%s: Invalid PEERTYPE %d\n", "peertype_register", (int)type);
		return;
	}
	peertype_info[type].init = init;
	// The pointer is kept, not a copy, so the attributes must live until the type is unregistered
	// or registered again.
	peertype_info[type].attributes = attributes;
	// The shared name table has its own size, so the index is checked against it separately.
	if (type < sizeof(pfe_peer_type_names) / sizeof(pfe_peer_type_names[0]))
		pfe_peer_type_names[type] = peertypes[type];
}

void peertype_unregister(uint32_t type)
{
	type = (uint8_t)type;
	if (type >= PFE_PEER_TYPE_MAX) {
		log(LOG_ERR, "%s: Invalid PEERTYPE %d\n", "peertype_unregister", (int)type);
		return;
	}
	// The name set at registration stays in the shared table.
	peertype_info[type].init = nullptr;
	peertype_info[type].attributes = nullptr;
}

bool peertype_registered(uint32_t type)
{
	type = (uint8_t)type;
	return type < PFE_PEER_TYPE_MAX && peertype_info[type].init != nullptr;
}

// The result is an exclusive bound; 0 for a type without attributes makes index loops such as the
// one in pfe_get run zero times.
uint16_t pfe_type_max_index(uint32_t type)
{
	type = (uint8_t)type;
	if (type >= PFE_PEER_TYPE_MAX || peertype_info[type].attributes == nullptr)
		return 0;
	return peertype_info[type].attributes->max_index;
}

// One matching bit is enough: asking for 0x03 is true for a type that has just 0x02.
bool peertype_is_capab(uint32_t type, uint32_t bits)
{
	type = (uint8_t)type;
	return type < PFE_PEER_TYPE_MAX && peertype_info[type].attributes != nullptr &&
	    (peertype_info[type].attributes->capabilities & bits) != 0;
}

bool peertype_is_capab_link_protect(uint32_t type, uint32_t bits)
{
	type = (uint8_t)type;
	if (type >= PFE_PEER_TYPE_MAX)
		return false;
	// Type 24 passes whatever its attributes say, even when it has none registered.
	return type == 24 || peertype_is_capab(type, bits);
}

int peertype_init(struct pfe_peer_t *peer)
{
	uint32_t type = (uint8_t)peer->pfe_type;
	if (type >= PFE_PEER_TYPE_MAX || peertype_info[type].init == nullptr) {
		log(LOG_ERR, "peertype init couldnt find %d\n", (int)type);
		return ENOENT;
	}
	log(LOG_DEBUG, "peertype %d initialized\n", (int)type);
	return peertype_info[type].init(peer);
}

const char *pfe_peer_type_name(const struct pfe_peer_t *peer)
{
	if (peer == nullptr || peer->pfe_ops == nullptr || peer->pfe_ops->name == nullptr)
		return "Unknown";
	return peer->pfe_ops->name;
}
