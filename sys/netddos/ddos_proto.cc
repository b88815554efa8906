// The catalogue's accessors: ids to flat indexes and records, names, ranges,
// the rate converter and the reset of a policer to its defaults.
#include "sys/netddos/ddos.h"

#include "platform/ztseries/sys/platform_props.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

// Resolves protocol ids against the group table and keeps the tables and record pointers the
// policer shares. An id holds the group in its high byte and the item in its low byte;
// ddos_assign_protocol_group_range lays the groups end to end, and the index lookups add the item
// to the group's first index to reach ddos_policers. Those ranges must therefore be assigned
// before any index is used. The reset and the rate converter turn catalogue defaults into the
// values the policer computes with.
MALLOC_DEFINE(M_DDOS, "ddos", "DDoS protection records");

ddos_group_t *ddos_group_table = ddos_group_table_default;
uint16_t num_ddos_protocol_groups = DDOS_DFLT_GROUPS;
uint16_t ddos_group_table_size = sizeof(ddos_group_table_default);
uint16_t num_ddos_protocols;

// Indexed by flat index; a slot start-up left unfilled is null, so lookups can fail even for a
// valid id.
struct ddos_protocol_state *ddos_policers[DDOS_MAX_PROTOCOLS];
struct ddos_protocol_state *ddos_policer_live_state;
struct ddos_fpc_stats_t *ddos_policer_stats;
struct ddos_policer_cfg_t *ddos_policer_cnf;
struct ddos_glbctrl_t *ddos_global_ctrl;
const struct ddos_glbctrl_dflt_t ddos_global_ctrl_dflt = { 3, { 100, 100 } };
struct ddos_gstates_t *ddos_global_states;

const char *const ddos_scfd_aggr_levels[3] = { "sub", "ifl", "ifd" };
const char *const ddos_scfd_op_modes[3][3] = { { "automatic", "auto", "a" }, { "on", "on", "o" },
	{ "off", "off", "x" } };
const char *const ddos_scfd_ctrl_modes[3][3] = { { "drop", "drop", "d" }, { "keep", "keep", "k" },
	{ "police", "pol", "p" } };

namespace {

const char NON_EXIST[] = "--non-exist--";

const ddos_group_t *group_of(uint16_t group)
{
	return group < num_ddos_protocol_groups ? &ddos_group_table[group] : nullptr;
}

// The group of an id whose item is inside it, else null.
const ddos_group_t *valid_id(uint16_t id)
{
	const ddos_group_t *g = group_of((uint16_t)(id >> 8));
	return g != nullptr && (id & 0xff) < g->count ? g : nullptr;
}

// Form 0 picks the full name, 1 the short one and anything else the single letter: mode 0, form 1
// of the operation modes is "auto".
const char *mode_name(const char *const (*table)[3], int mode, int form)
{
	if (mode < 0 || mode > 2)
		return NON_EXIST;
	return table[mode][form == 0 ? 0 : form == 1 ? 1 : 2];
}

void copy_name(char *dst, const char *src, size_t size)
{
	if (dst != nullptr)
		strlcpy(dst, src != nullptr ? src : "", size);
}

} // namespace

// Belongs before the ranges are assigned, since first is written into whichever table is current.
// The start-up step runs the platform hook ahead of that.
void ddos_set_platform_group_table(ddos_group_t *table, uint16_t size, uint16_t count)
{
	ddos_group_table = table;
	ddos_group_table_size = size;
	num_ddos_protocol_groups = count;
}

// Running sum of the counts: groups of 3, 5 and 2 protocols start at 0, 3 and 8, and the total is
// 10.
uint16_t ddos_assign_protocol_group_range(void)
{
	uint16_t sum = 0;
	for (uint16_t g = 0; g < num_ddos_protocol_groups; g++) {
		ddos_group_table[g].first = sum;
		sum = (uint16_t)(sum + ddos_group_table[g].count);
	}
	num_ddos_protocols = sum;
	return sum;
}

uint16_t ddos_get_num_protocols(void) { return num_ddos_protocols; }

// Read afresh on each call, while the per-FPC arrays are sized once at start-up; a later increase
// would send the reset loop past a policer's elements.
uint32_t ddos_get_num_fpcs(void) { return platform_attributes.fpc_count; }

int ddos_get_protocol_index(uint16_t id, uint16_t *index)
{
	const ddos_group_t *g = valid_id(id);
	if (g == nullptr)
		return 0;
	*index = (uint16_t)(g->first + (id & 0xff));
	return 1;
}

struct ddos_protocol_state *ddos_get_protocol_state(uint16_t id)
{
	uint16_t i;
	if (!ddos_get_protocol_index(id, &i) || i >= DDOS_MAX_PROTOCOLS)
		return nullptr;
	return ddos_policers[i];
}

struct ddos_policer_cfg_t *ddos_get_policer(uint16_t id)
{
	struct ddos_protocol_state *s = ddos_get_protocol_state(id);
	return s != nullptr ? s->dps_policer : nullptr;
}

struct ddos_protocol_state *ddos_get_protocol_state_by_index(uint16_t index)
{
	return index < num_ddos_protocols && index < DDOS_MAX_PROTOCOLS ? ddos_policers[index] : nullptr;
}

// On failure the id is 0, which is also the id of group 0's first entry, so callers must test the
// result.
int ddos_get_proto_id_from_index(uint16_t index, uint16_t *id)
{
	struct ddos_protocol_state *s = ddos_get_protocol_state_by_index(index);
	*id = s != nullptr ? s->dps_policer->dp_proto_id : 0;
	return s != nullptr;
}

// The end is exclusive. Group 255 means the whole catalogue; another unknown group gives the empty
// range 0 to 0. In both cases flags is left untouched.
uint16_t ddos_get_group_index_range(uint16_t group, uint16_t *first, uint16_t *end, uint32_t *flags)
{
	const ddos_group_t *g = group_of(group);
	if (g == nullptr) {
		const bool all = group == 255;
		*first = 0;
		*end = all ? num_ddos_protocols : 0;
		return all ? num_ddos_protocols : 0;
	}
	*first = g->first;
	*end = (uint16_t)(g->first + g->count);
	if (flags != nullptr)
		*flags = g->flags;
	return g->count;
}

// Ids rather than flat indexes: group 3 with 5 protocols gives 0x0300 up to but excluding 0x0305.
// An unknown group leaves the outputs unwritten.
uint16_t ddos_get_group_id_range(uint16_t group, uint16_t *first, uint16_t *end, uint32_t *flags)
{
	const ddos_group_t *g = group_of(group);
	if (g == nullptr)
		return 0;
	*first = (uint16_t)(group << 8);
	*end = (uint16_t)(group << 8 | g->count);
	if (flags != nullptr)
		*flags = g->flags;
	return g->count;
}

uint16_t ddos_get_index_range(uint16_t id, int scope, uint16_t *first, uint16_t *end)
{
	// The scope decides what id means: a full protocol id here, a bare group number for the group
	// scope, and ignored otherwise. A failed lookup here still writes the range 0 to 1, so the
	// result must be checked.
	if (scope == DDOS_SCOPE_PROTO) {
		uint16_t i = 0;
		int ok = ddos_get_protocol_index(id, &i);
		*first = i;
		*end = (uint16_t)(i + 1);
		return (uint16_t)ok;
	}
	if (scope == DDOS_SCOPE_GROUP)
		return ddos_get_group_index_range(id, first, end, nullptr);
	*first = 0;
	*end = num_ddos_protocols;
	return num_ddos_protocols;
}

int ddos_group_is_supported(uint16_t group)
{
	const ddos_group_t *g = group_of(group);
	return g != nullptr && !(g->flags & DDOS_GROUP_UNSUPPORTED);
}

int ddos_is_proto_supported(uint16_t id) { return ddos_group_is_supported((uint16_t)(id >> 8)); }

int ddos_get_group_flags(uint16_t group, uint32_t *flags)
{
	const ddos_group_t *g = group_of(group);
	if (g == nullptr)
		return 0;
	*flags = g->flags;
	return 1;
}

// Changes only the flag word; parameters already set in the group's policers stay as they are.
int ddos_set_group_flags(uint16_t group, uint32_t bits, int set)
{
	if (group >= num_ddos_protocol_groups)
		return 0;
	ddos_group_t *g = &ddos_group_table[group];
	g->flags = set ? (g->flags | bits) : (g->flags & ~bits);
	return 1;
}

int ddos_get_flow_type(uint16_t id, uint8_t *type)
{
	const ddos_group_t *g = group_of((uint16_t)(id >> 8));
	if (g == nullptr)
		return 0;
	*type = g->flow_type;
	return 1;
}

uint8_t ddos_get_flow_key_format(uint16_t id)
{
	const ddos_group_t *g = group_of((uint16_t)(id >> 8));
	return g != nullptr ? g->flow_key_format : 0;
}

const char *ddos_get_group_name(uint16_t id, int display)
{
	const ddos_group_t *g = group_of((uint16_t)(id >> 8));
	if (g == nullptr)
		return NON_EXIST;
	return display ? g->display_name : g->name;
}

const char *ddos_get_proto_name(uint16_t id, int display)
{
	const ddos_group_t *g = valid_id(id);
	if (g == nullptr)
		return NON_EXIST;
	// Names go by position while start-up places records by the id's low byte, so entry k of a
	// group must carry low byte k for the two to agree.
	const ddos_proto_dflt_t *p = &g->protocols[id & 0xff];
	return display ? p->name : p->short_name;
}

const char *ddos_form_full_proto_name(uint16_t id)
{
	// Shared by all callers: the next call overwrites the text, and names beyond 63 characters are
	// cut.
	static char buf[64];
	const ddos_group_t *g = valid_id(id);
	if (g == nullptr)
		return NON_EXIST;
	snprintf(buf, sizeof(buf), "%s-%s", g->display_name, g->protocols[id & 0xff].name);
	return buf;
}

int ddos_get_group_params(uint16_t group, char *name, char *display, char *desc, uint16_t *group_id,
    uint32_t *flags, uint16_t *count)
{
	const ddos_group_t *g = group_of(group);
	if (g == nullptr)
		return 0;
	// Callers' buffers must hold at least 16, 24 and 48 bytes; a null pointer skips that item.
	copy_name(name, g->name, 16);
	copy_name(display, g->display_name, 24);
	copy_name(desc, g->desc, 48);
	if (group_id != nullptr)
		*group_id = g->group_id;
	if (flags != nullptr)
		*flags = g->flags;
	if (count != nullptr)
		*count = g->count;
	return 1;
}

const char *ddos_get_scfd_aggr_level_name(int level)
{
	return level >= 0 && level <= 2 ? ddos_scfd_aggr_levels[level] : NON_EXIST;
}

const char *ddos_get_scfd_op_mode_name(int mode, int form) { return mode_name(ddos_scfd_op_modes, mode, form); }

const char *ddos_get_scfd_ctrl_mode_name(int mode, int form) { return mode_name(ddos_scfd_ctrl_modes, mode, form); }

// A 9-bit normalised mantissa: the rate is (512 + mant) << exp >> 9, so the
// policer multiplies by shifts and one product, never dividing.
void ddos_rate_converter(uint32_t rate, uint16_t *mant, int8_t *exp)
{
	// Rates 0 and 1 both become mantissa 0, exponent 0, which drains as rate 1. This also keeps
	// zero away from __builtin_clz, where the result is undefined.
	if (rate <= 1) {
		*mant = 0;
		*exp = 0;
		return;
	}
	int e = 31 - __builtin_clz(rate);
	// Scales the rate into 512..1023, whose leading 512 is implied and not stored. Rate 20000 has
	// e = 14 and m = 20000 >> 5 = 625, stored as 113; rate 20001 gives the same pair, as the low
	// bits are lost above 1023.
	uint32_t m = e <= 9 ? (rate << (9 - e)) : (rate >> (e - 9));
	*mant = (uint16_t)(m - 512);
	*exp = (int8_t)e;
}

// Needs dp_defaults set and a dp_fpc element for every FPC. The bucket's fill and last_update are
// not touched, so a reset does not empty it.
void ddos_policer_reset_params(struct ddos_protocol_state *s)
{
	struct ddos_policer_cfg_t *c = s->dps_policer;
	const ddos_proto_dflt_t *d = c->dp_defaults;
	c->dp_cfg = 0;
	c->dp_flags = d->dd_flags;
	c->dp_rate = d->dd_rate;
	c->dp_burst = d->dd_burst;
	c->dp_priority = d->dd_priority;
	c->dp_recover_time = d->dd_recover_time;
	for (int i = 0; i < 5; i++)
		c->dp_options[i] = 0;
	c->dp_aux_value_1 = d->dd_aux_value_1;
	c->dp_aux_value_2 = d->dd_aux_value_2;
	c->dp_aux_value_3 = d->dd_rate;
	c->dp_aux_time_1 = d->dd_aux_time_1;
	c->dp_aux_time_2 = d->dd_aux_time_2;
	c->dp_aux_time_3 = d->dd_aux_time_3;
	const uint32_t fpcs = ddos_get_num_fpcs();
	for (uint32_t f = 0; f < fpcs; f++) {
		c->dp_fpc[f].dpf_cfg = 0;
		c->dp_fpc[f].dpf_flags = d->dd_flags;
		for (int k = 0; k < DDOS_FPC_SCALES; k++)
			c->dp_fpc[f].dpf_scale[k] = 100;
	}
	// The policer reads only these derived values, never dp_rate or dp_burst, so they must follow
	// any change to those.
	ddos_rate_converter(d->dd_rate, &s->rate_mant, &s->rate_exp);
	s->burst_limit = d->dd_burst * 4096u;
}

void ddos_setup_global_ctrl(void)
{
	struct ddos_glbctrl_t *g = ddos_global_ctrl;
	g->dgc_defaults = &ddos_global_ctrl_dflt;
	g->dgc_flags = ddos_global_ctrl_dflt.state;
	g->dgc_value_1 = ddos_global_ctrl_dflt.value[0];
	g->dgc_value_2 = ddos_global_ctrl_dflt.value[1];
	g->dgc_cfg = 0;
}

uint32_t ddos_reset_global_ctrl(void)
{
	// Saved first because the setup clears dgc_cfg.
	uint32_t old = ddos_global_ctrl->dgc_cfg;
	ddos_setup_global_ctrl();
	return old;
}

int ddos_platform_has(uint8_t bit)
{
	return wpf != nullptr && wpf->props != nullptr && (wpf->props->ddos_flags & bit) != 0;
}

uint16_t ddos_fpc_index_to_peer_slot(uint16_t fpc) { return ddos_platform_has(WPF_DDOS_ONE_PEER_SLOT) ? 255 : fpc; }

// Index 0 stands for a null peer as well as for slot 0, and for every peer on one-slot platforms.
uint16_t ddos_pfe_peer_to_fpc_index(const struct pfe_peer_t *peer)
{
	if (ddos_platform_has(WPF_DDOS_ONE_PEER_SLOT))
		return 0;
	return peer != nullptr ? (uint16_t)peer->pfe_slot : 0;
}
