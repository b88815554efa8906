// The debug sysctl tree: switches for kernel and engine policing, the table
// of every policer, clears, rate measurement, and the rate, burst and flags
// of the DHCP, PPPoE, PPP and dynamic-VLAN policers. Only the stem exists
// from start-up; the rest while ddos.debug is on.
#include "sys/netddos/ddos.h"
#include "sys/netddos/ddos_wire.h"

#include "sys/mutex.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

uint8_t ddos_re_is_debug_on, ddos_measure_rate;
unsigned int ddos_measure_interval = 10;

namespace {

// Two lifetimes: the root context keeps the stem, while the other owns all that comes and goes
// with ddos.debug, so one free removes exactly that part.
struct sysctl_ctx_list ddos_sysctl_root_ctx, ddos_sysctl_ctx;
struct sysctl_oid *ddos_root, *ddos_state_node, *ddos_policers_node, *ddos_1_app, *ddos_1_policer;

// One policer's node. The id is handed to the handlers as arg2 and is how they find the policer.
struct leaf {
	const char *name;
	uint16_t id;
};
struct group_nodes {
	const char *name;
	const char *desc;
	const leaf *leaves;
	int count;
};
constexpr leaf dhcpv4[] = { { "dis", 0x602 }, { "off", 0x603 }, { "req", 0x604 }, { "dec", 0x605 }, { "ack", 0x606 },
	{ "nak", 0x607 }, { "rls", 0x608 }, { "inf", 0x609 }, { "rnw", 0x60A }, { "rnwforce", 0x60B },
	{ "nomsgtype", 0x611 }, { "badpkt", 0x612 }, { "btp", 0x610 }, { "aggr", 0x600 } };
constexpr leaf dhcpv6[] = { { "sol", 0x702 }, { "adv", 0x703 }, { "req", 0x704 }, { "cfm", 0x705 }, { "rnw", 0x706 },
	{ "rbd", 0x707 }, { "rpl", 0x708 }, { "rls", 0x709 }, { "dcl", 0x70A }, { "rcf", 0x70B }, { "inf_req", 0x70C },
	{ "rly_fwd", 0x70D }, { "rly_rpl", 0x70E }, { "lsq", 0x70F }, { "lsq_rpl", 0x710 }, { "lsq_done", 0x711 },
	{ "lsq_data", 0x712 }, { "aggr", 0x700 } };
constexpr leaf pppoe[] = { { "padi", 0x502 }, { "pado", 0x503 }, { "padr", 0x504 }, { "pads", 0x505 },
	{ "padt", 0x506 }, { "padm", 0x507 }, { "padn", 0x508 }, { "aggr", 0x500 } };
constexpr leaf ppp[] = { { "lcp", 0x402 }, { "auth", 0x403 }, { "ipcp", 0x404 }, { "ipv6cp", 0x405 },
	{ "mplscp", 0x406 }, { "aggr", 0x400 } };
constexpr leaf dv[] = { { "aggr", 0x300 } };
// Takes the length from the array type, so adding a leaf to a table needs no count changed by
// hand.
template <size_t N> constexpr int count_of(const leaf (&)[N]) { return (int)N; }
constexpr group_nodes groups[] = {
	{ "dhcpv4", "ddos policer for dhcpv4", dhcpv4, count_of(dhcpv4) },
	{ "dhcpv6", "ddos policer for dhcpv6", dhcpv6, count_of(dhcpv6) },
	{ "pppoe", "ddos policer for pppoe", pppoe, count_of(pppoe) },
	{ "ppp", "ddos policer for ppp", ppp, count_of(ppp) },
	{ "dv", "ddos policer for dv", dv, count_of(dv) },
};
// 14 + 18 + 8 + 6 + 1 = 47. A new group must be added to this sum as well as to groups, or the
// descriptions would run past leaf_desc.
constexpr int LEAVES = count_of(dhcpv4) + count_of(dhcpv6) + count_of(pppoe) + count_of(ppp) + count_of(dv);
// The protocol nodes' descriptions, which the tree keeps by pointer.
char leaf_desc[LEAVES][40];

// Longest row with its terminator; the table's buffer reserves this much for each protocol.
constexpr size_t ROW = 128;

// Runs f under the big lock, taking it unless the caller holds it.
template <typename F> void under_giant(F f)
{
	// A handler may be entered with Giant held. Testing first means the lock is released here only
	// if it was taken here.
	const bool held = mtx_owned(&Giant);
	if (!held)
		mtx_lock(&Giant);
	f();
	if (!held)
		mtx_unlock(&Giant);
}

} // namespace

// Shared by the on/off switches. On a plain read it returns 0 with *valid at 0; *new_value is set
// only when *valid becomes 1, so callers must test it before using the value.
int ddos_get_sysctl_on_off_state(struct sysctl_oid *oidp, struct sysctl_req *req, uint8_t *old_value,
    uint8_t *new_value, int *valid, uint8_t current)
{
	char buf[8];
	strlcpy(buf, current ? "on" : "off", sizeof(buf));
	*old_value = current;
	*valid = 0;
	int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
	// A null newptr means the request only reads.
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Folds upper case by hand, 'O' (79) + 32 = 'o' (111). Only the first two letters decide, so
	// "ON" and "on" give 1, "Off" and "of" give 0, and "yes" is EINVAL.
	char c0 = buf[0] >= 'A' && buf[0] <= 'Z' ? (char)(buf[0] + 32) : buf[0];
	char c1 = buf[1] >= 'A' && buf[1] <= 'Z' ? (char)(buf[1] + 32) : buf[1];
	if (c0 == 'o' && c1 == 'n')
		*new_value = 1;
	else if (c0 == 'o' && c1 == 'f')
		*new_value = 0;
	else
		return EINVAL;
	*valid = 1;
	return 0;
}

namespace {

int sysctl_ddos_debug_on_off(SYSCTL_HANDLER_ARGS)
{
	uint8_t o, n;
	int valid;
	int error = ddos_get_sysctl_on_off_state(oidp, req, &o, &n, &valid, ddos_re_is_debug_on);
	// Writing the present state again must stop here, since a second load would reinitialise a
	// context that still owns live nodes.
	if (error != 0 || !valid || n == o)
		return error;
	ddos_re_is_debug_on = n;
	// Runs inside the handler of the "debug" leaf itself. That leaf belongs to the root context,
	// so unloading does not remove the node being served.
	if (n)
		ddos_sysctl_load();
	else
		ddos_sysctl_unload();
	return 0;
}

// arg2: 0x1 the kernel's switch, 0x2 the engines'.
int sysctl_ddos_turn_on_off(SYSCTL_HANDLER_ARGS)
{
	// Any arg2 other than DDOS_SWITCH_RE selects the engines' switch. Either way the new value is
	// also sent to the engines.
	uint8_t *sw = arg2 == (int32_t)DDOS_SWITCH_RE ? &ddos_re_is_ddos_on : &ddos_pfe_is_ddos_on;
	uint8_t o, n;
	int valid;
	int error = ddos_get_sysctl_on_off_state(oidp, req, &o, &n, &valid, *sw);
	if (error != 0 || !valid || n == o)
		return error;
	*sw = n;
	return ddos_send_pfe_switch((uint32_t)arg2, n);
}

// The low word of the 64-bit counter through the unsigned-long handler.
int sysctl_ddos_err_proto_invalids(SYSCTL_HANDLER_ARGS)
{
	unsigned long v = (uint32_t)ddos_err_proto_invalid;
	int error = sysctl_handle_long(oidp, &v, 0, req);
	// A write replaces the low 32 bits and keeps the high ones: with 0x100000005 stored, writing 0
	// leaves 0x100000000.
	if (error == 0 && req->newptr != nullptr)
		ddos_err_proto_invalid = (ddos_err_proto_invalid & ~0xffffffffull) | (uint32_t)v;
	return error;
}

int sysctl_ddos_show_policer_stats(SYSCTL_HANDLER_ARGS)
{
	char head[160];
	snprintf(head, sizeof(head), "\n%4s %8s %12s %2s %3s %5s %5s %10s %10s %8s %6s\n\n", "Idx", "Group", "Proto", "ON",
	    "Pri", "Rate", "Burst", "Passed", "Dropped", "Credits", "Rate-Arvl");
	// The heading goes out on its own, before anything is allocated, so a failure here has nothing
	// to free.
	int error = SYSCTL_OUT(req, head, strlen(head));
	if (error != 0)
		return error;
	// One ROW per slot, and at least one row, so that the terminator has room even with no
	// protocols.
	const size_t size = ROW * (num_ddos_protocols != 0 ? num_ddos_protocols : 1);
	char *buf = (char *)malloc(size, M_TEMP, M_WAITOK | M_ZERO);
	size_t len = 0;
	// Slot 0 is left out of the table, as are empty slots.
	for (uint16_t i = 1; i < num_ddos_protocols; i++) {
		const struct ddos_protocol_state *s = ddos_policers[i];
		if (s == nullptr)
			continue;
		const struct ddos_policer_cfg_t *c = s->dps_policer;
		const uint16_t id = c->dp_proto_id;
		const char *pri = c->dp_priority == 0 ? "Lo" : c->dp_priority == 2 ? "Hi" : "Md";
		char row[ROW];
		int n = snprintf(row, sizeof(row), "%4x %8s %12s %2s %2s %6u %5u %10llu %10llu %8u ", id,
		    ddos_get_group_name(id, 0), ddos_get_proto_name(id, 0), (c->dp_flags & DDOS_PF_OFF) ? "N" : "Y", pri,
		    c->dp_rate, c->dp_burst, (unsigned long long)s->dps_re_passed, (unsigned long long)s->dps_re_dropped, s->dps_credits);
		if (c->dp_flags & DDOS_PF_MEASURE)
			n += snprintf(row + n, sizeof(row) - (size_t)n, "%6u\n", s->dps_re_rate);
		else
			n += snprintf(row + n, sizeof(row) - (size_t)n, "%6s\n", "---");
		// Measured from the text itself, because snprintf returns the length it wanted even when
		// it cut the output short.
		const size_t w = strlen(row);
		// Keeps a byte for the terminator; a row that does not fit is dropped whole, not cut.
		if (len + w + 1 <= size) {
			memcpy(buf + len, row, w);
			len += w;
		}
	}
	buf[len] = '\0';
	// The terminator is sent too, as the value is declared a string.
	error = SYSCTL_OUT(req, buf, len + 1);
	free(buf, M_TEMP);
	return error;
}

// Acts on any access, a read included, and returns no data. It ends running violations as well as
// zeroing the counters.
int sysctl_ddos_clear_policer_stats(SYSCTL_HANDLER_ARGS)
{
	ddos_clear_stats(0, DDOS_SCOPE_ALL, DDOS_CLR_STATS | DDOS_CLR_ALL);
	return 0;
}

int sysctl_ddos_measure_rates(SYSCTL_HANDLER_ARGS)
{
	uint8_t o, n;
	int valid;
	int error = ddos_get_sysctl_on_off_state(oidp, req, &o, &n, &valid, ddos_measure_rate);
	// Has no test for an unchanged value, so writing "on" again applies the setting to all
	// protocols once more.
	if (error != 0 || !valid)
		return error;
	ddos_measure_rate = n;
	ddos_set_rate_measure(DDOS_ALL_PROTOCOLS, n);
	return 0;
}

// A rate or burst leaf: read, or set, apply and tell the engines.
int policer_value(struct sysctl_oid *oidp, uint16_t id, struct sysctl_req *req, uint32_t ddos_policer_cfg_t::*field,
    struct ddos_protocol_state *(*apply)(uint16_t), uint32_t change)
{
	// The pointer to member lets the rate and burst leaves share this path. An id without a
	// policer gives ENOENT.
	struct ddos_policer_cfg_t *c = ddos_get_policer(id);
	if (c == nullptr)
		return ENOENT;
	int v = (int)(c->*field);
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Stored before apply runs, because apply receives only the id and not the new value. The
	// engines are told last.
	c->*field = (uint32_t)v;
	apply(id);
	return ddos_send_pfe_policer_param(id, change);
}

int sysctl_ddos_set_policer_rate(SYSCTL_HANDLER_ARGS)
{
	return policer_value(oidp, (uint16_t)arg2, req, &ddos_policer_cfg_t::dp_rate, ddos_setup_policer_rate, DDOS_CHG_RATE);
}

int sysctl_ddos_set_policer_burst(SYSCTL_HANDLER_ARGS)
{
	return policer_value(oidp, (uint16_t)arg2, req, &ddos_policer_cfg_t::dp_burst, ddos_setup_policer_burst,
	    DDOS_CHG_BURST);
}

int sysctl_ddos_set_policer_flags(SYSCTL_HANDLER_ARGS)
{
	struct ddos_policer_cfg_t *c = ddos_get_policer((uint16_t)arg2);
	if (c == nullptr)
		return ENOENT;
	// Room for "0x", eight hex digits and the terminator, 11 bytes at most.
	char buf[12];
	snprintf(buf, sizeof(buf), "0x%x", c->dp_flags);
	int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	char *end = nullptr;
	const unsigned long v = strtoul(buf, &end, 16);
	// Rejects text without digits and anything left over after them: "0x10" and "10" both give 16,
	// "10z" is EINVAL.
	if (end == buf || *end != '\0')
		return EINVAL;
	// This bit is a command and is not stored. Other bits in the same write are ignored and the
	// policer keeps its flags.
	if (v & DDOS_PF_CLEAR) {
		ddos_clear_stats((uint16_t)arg2, DDOS_SCOPE_PROTO, DDOS_CLR_STATS | DDOS_CLR_ALL);
		return 0;
	}
	// Replaces the whole word, so the writer must repeat the bits to keep: writing 0x1 over 0x5
	// drops 0x4.
	c->dp_flags = (uint32_t)v;
	return ddos_send_pfe_policer_param((uint16_t)arg2, DDOS_CHG_FLAGS);
}

constexpr uint32_t RW_STRING = CTLTYPE_STRING | CTLFLAG_RW;

} // namespace

// Must run before ddos_sysctl_load, which hangs its nodes under ddos_root.
void ddos_sysctl_load_stem(void)
{
	sysctl_ctx_init(&ddos_sysctl_root_ctx);
	ddos_root = SYSCTL_ADD_NODE(&ddos_sysctl_root_ctx, SYSCTL_STATIC_CHILDREN(), OID_AUTO, "ddos", CTLFLAG_RW,
	    nullptr, "ddos root node");
	// Without the root there is no parent for the switch, so the rest of the tree cannot be turned
	// on either.
	if (ddos_root == nullptr) {
		printf("SYSCTL_ADD_NODE failed!\n");
		return;
	}
	SYSCTL_ADD_PROC(&ddos_sysctl_root_ctx, SYSCTL_CHILDREN(ddos_root), OID_AUTO, "debug", RW_STRING, nullptr, 0,
	    sysctl_ddos_debug_on_off, "A", "DDOS debug on/off");
}

void ddos_sysctl_load(void)
{
	under_giant([] {
		// Set up afresh on each load, since the unload before it freed the context.
		sysctl_ctx_init(&ddos_sysctl_ctx);
		struct sysctl_ctx_list *x = &ddos_sysctl_ctx;
		struct sysctl_oid_list *root = SYSCTL_CHILDREN(ddos_root);
		SYSCTL_ADD_ULONG(x, root, OID_AUTO, "debug_flags", CTLFLAG_RW, &ddos_kern_debug_flags, "DDOS debug flags");
		ddos_state_node = SYSCTL_ADD_NODE(x, root, OID_AUTO, "state", CTLFLAG_RW, nullptr, "ddos state node");
		struct sysctl_oid_list *st = SYSCTL_CHILDREN(ddos_state_node);
		SYSCTL_ADD_PROC(x, st, OID_AUTO, "re", RW_STRING, nullptr, (int32_t)DDOS_SWITCH_RE, sysctl_ddos_turn_on_off,
		    "A", "DDOS re state: on/off");
		SYSCTL_ADD_PROC(x, st, OID_AUTO, "pfe", RW_STRING, nullptr, (int32_t)DDOS_SWITCH_PFE,
		    sysctl_ddos_turn_on_off, "A", "DDOS pfe state: on/off");
		SYSCTL_ADD_PROC(x, st, OID_AUTO, "err_proto_invalids", CTLTYPE_ULONG | CTLFLAG_RW, nullptr, 0,
		    sysctl_ddos_err_proto_invalids, "LU", "DDOS packets of protocols outside the catalogue");
		ddos_policers_node =
		    SYSCTL_ADD_NODE(x, root, OID_AUTO, "policers", CTLFLAG_RW, nullptr, "ddos policers node");
		struct sysctl_oid_list *pol = SYSCTL_CHILDREN(ddos_policers_node);
		SYSCTL_ADD_PROC(x, pol, OID_AUTO, "stats", CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
		    sysctl_ddos_show_policer_stats, "A", "DDOS show policer stats");
		// CTLFLAG_SKIP keeps this leaf out of listings of the whole tree, where merely reading it
		// would wipe the counters.
		SYSCTL_ADD_PROC(x, pol, OID_AUTO, "clear_stats", CTLTYPE_STRING | CTLFLAG_RD | CTLFLAG_SKIP, nullptr, 0,
		    sysctl_ddos_clear_policer_stats, "A", "DDOS clear policer stats");
		SYSCTL_ADD_PROC(x, pol, OID_AUTO, "measure", CTLTYPE_STRING | CTLFLAG_WR, nullptr, 0,
		    sysctl_ddos_measure_rates, "A", "DDOS set to measure packet arrival rates");
		SYSCTL_ADD_UINT(x, pol, OID_AUTO, "measure_interval", CTLFLAG_RW, &ddos_measure_interval, 0,
		    "DDOS rate measure interval");
		// Runs on across the groups, so each leaf gets its own slot: dhcpv4 fills 0 to 13 and
		// dhcpv6 begins at 14. Restarting it per group would overwrite text that earlier nodes
		// still point to.
		int k = 0;
		for (const group_nodes &g : groups) {
			// Only scratch for the loop: after loading, ddos_1_app and ddos_1_policer refer to the
			// last group and leaf alone.
			ddos_1_app = SYSCTL_ADD_NODE(x, pol, OID_AUTO, g.name, CTLFLAG_RD, nullptr, g.desc);
			for (int i = 0; i < g.count; i++, k++) {
				const leaf &l = g.leaves[i];
				// The longest, "ddos policer for: dhcpv4-nomsgtype", takes 34 characters and fits
				// the 40 bytes. A longer leaf name would be cut short.
				snprintf(leaf_desc[k], sizeof(leaf_desc[k]), "ddos policer for: %s-%s", g.name, l.name);
				ddos_1_policer =
				    SYSCTL_ADD_NODE(x, SYSCTL_CHILDREN(ddos_1_app), OID_AUTO, l.name, CTLFLAG_RD, nullptr, leaf_desc[k]);
				struct sysctl_oid_list *p = SYSCTL_CHILDREN(ddos_1_policer);
				// The id travels as arg2, so a single handler serves the rate leaf of each
				// policer.
				SYSCTL_ADD_PROC(x, p, OID_AUTO, "rate", CTLTYPE_INT | CTLFLAG_RW, nullptr, l.id,
				    sysctl_ddos_set_policer_rate, "I", "DDOS policer rate setting");
				SYSCTL_ADD_PROC(x, p, OID_AUTO, "burst", CTLTYPE_INT | CTLFLAG_RW, nullptr, l.id,
				    sysctl_ddos_set_policer_burst, "I", "DDOS policer burst setting");
				SYSCTL_ADD_PROC(x, p, OID_AUTO, "flags", RW_STRING, nullptr, l.id, sysctl_ddos_set_policer_flags, "A",
				    "DDOS policer flags setting");
			}
		}
	});
}

void ddos_sysctl_unload(void)
{
	// Freeing the context removes the nodes registered through it; the stem stays, so the tree can
	// be loaded again.
	under_giant([] { sysctl_ctx_free(&ddos_sysctl_ctx); });
}
