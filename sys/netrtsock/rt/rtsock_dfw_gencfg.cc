// The firewall's configuration blobs (major type 15, minor 21, keyed by the
// filter index big-endian): filters the engines hold without a program
// installed here, found through the handlers of major type 15.
#include "schema/gencfg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/sys/endian.h"

namespace {

constexpr uint16_t GENCFG_MINOR_FILTER = 21;

const struct gencfg_procs_t *firewall_procs(void) { return gencfg_procs[gencfg_slot(GENCFG_MAJOR_FIREWALL)]; }

void filter_request(gencfg_msg_rec *m, uint8_t *key, uint32_t index)
{
	be32enc(key, index);
	*m = {};
	m->gm_major = GENCFG_MAJOR_FIREWALL;
	m->gm_minor = GENCFG_MINOR_FILTER;
	m->gm_flags = GENCFG_F_KEYED;
	m->gm_key.ptr.set(key);
	m->gm_key.len = 4;
}

} // namespace

gencfg_t *dfw_get_filter_head(uint32_t index)
{
	const struct gencfg_procs_t *t = firewall_procs();
	if (t == nullptr || t->gencfg_proc_get == nullptr)
		return nullptr;
	uint8_t key[4];
	gencfg_msg_rec m;
	filter_request(&m, key, index);
	return t->gencfg_proc_get(&m);
}

gencfg_t *dfw_get_next_filter_head(uint32_t index)
{
	const struct gencfg_procs_t *t = firewall_procs();
	if (t == nullptr || t->gencfg_proc_get == nullptr || t->gencfg_proc_getnext == nullptr)
		return nullptr;
	uint8_t key[4];
	gencfg_msg_rec m;
	filter_request(&m, key, index);
	// The handler's order runs on into other minor and major types.
	gencfg_t *n = t->gencfg_proc_getnext(t->gencfg_proc_get(&m), &m);
	return n != nullptr && n->gc_major == GENCFG_MAJOR_FIREWALL && n->gc_minor == GENCFG_MINOR_FILTER ? n : nullptr;
}
