// The bridge counters' sysctls: resets of both blocks, the unit whose
// frames the second block counts, and its printout.
#include "sys/netbridge/bridge_fdb.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace {

// A counter's place in the printout: its section (0 = not printed).
struct stat_label {
	uint8_t section;
	const char *label;
};
const char *const sections[] = { nullptr, "Input", "Forward", "Learning", "Output", "Send", "Flood", "IGMP", "MLD",
	"Misc." };

constexpr stat_label labels[BRIDGE_NSTATS] = {
	{ 1, "packets received" }, { 1, "packets forwarded" }, { 1, "packets failed to forward" },
	{ 1, "packets dropped" }, { 1, "packets with vmember lookup failures" },
	{ 1, "packets with vlan lookup failures" }, { 1, "packets with stp state lookup failures" },
	{ 1, "packets dropped due to stp blocked/listening" }, { 1, "packets dropped due to stp learning" },
	{ 1, "packets with src mac learning failures" }, { 1, "packets with input control processing failures" },
	{ 2, "packets sent successfully" }, { 2, "packets with send failures" },
	{ 2, "packets forwarded to l3 interface" }, { 2, "packets with l3 send failures" }, { 2, "packets discarded" },
	{ 2, "packets with l2ifl store failures" }, { 2, "packets with ifl mismatch failures" },
	{ 2, "packets with packet duplication failures" }, { 2, "packets with tag lookup failures" },
	{ 2, "packets with no route for DMAC" }, { 2, "packets with no route table" }, { 2, "packets with no nexhop" },
	{ 2, "packets with dead nexhop" }, { 2, "packets with eof reached error" }, { 3, "MACs learned" },
	{ 3, "packets sent to l3 interface" }, { 3, "packets with l3 send failures" },
	{ 3, "packets hit holdq while learning" }, { 3, "MAC moves" }, { 3, "packets discarded" },
	{ 3, "packets with no route table" }, { 3, "packets with no route for SMAC" }, { 3, "packets with no nexhop" },
	{ 3, "packets with dead nexhop" }, { 3, "packets dropped due to no resolve route" },
	{ 3, "packets with l3 ifd lookup failures" }, { 3, "packets with l3 ifl lookup failures" },
	{ 3, "packets with l3 invalid rnh" }, { 3, "packets with no route for SMAC in clone learning" },
	{ 3, "packets with no nexhop in clone learning" }, { 3, "packets with dead nexhop in clone learning" },
	{ 3, "packets dropped due to no resolve nh in clone learning" }, { 4, "packets forwarded" },
	{ 4, "packets failed to forward" }, { 4, "packets with vmember lookup failures" },
	{ 4, "packets with vlan lookup failures" }, { 4, "packets with input control processing failures" },
	{ 5, "packets sent successfully" }, { 5, "packets with send failures" },
	{ 5, "packets dropped due to interface down" }, { 5, "packets with dev output failures" },
	{ 5, "blocked ifl discards" }, { 5, "packets with tag lookup failures" },
	{ 5, "packets with stp state lookup failures" }, { 5, "packets with tag insertion failures" },
	{ 5, "packets with tag removal failures" }, { 6, "packets flooded" }, { 6, "flood failures" },
	{ 7, "packets sent successfully" }, { 7, "packets with send failures" }, { 7, "packets forwarded" },
	{ 7, "packets failed to forward" }, { 7, "packets with mpull failures" },
	{ 7, "packets with vmember lookup failures" }, { 7, "packets with vlan lookup failures" },
	{ 7, "packets with ifl lookup failures" }, { 0, nullptr }, { 8, "packets received" },
	{ 8, "packets with receive failures" }, { 8, "packets sent successfully" }, { 8, "packets with send failures" },
	{ 8, "packets forwarded" }, { 8, "packets failed to forward" }, { 8, "packets with mpull failures" },
	{ 8, "packets with vmember lookup failures" }, { 8, "packets with vlan lookup failures" },
	{ 8, "packets with ifl lookup failures" }, { 0, nullptr }, { 9, "packets with size smaller than minimum" },
	{ 9, "packets with double tags" }, { 9, "packets with no family " }, { 9, "packets with no ifl " },
	{ 9, "packets with no route table" }, { 0, nullptr }, { 0, nullptr }, { 0, nullptr },
};

void line(struct sbuf *sb, int i)
{
	char buf[256];
	snprintf(buf, sizeof(buf), "\t%llu %s\n", (unsigned long long)dbg_ifl_bridge_stat.c[i], labels[i].label);
	sbuf_cat(sb, buf);
}

int sysctl_reset(SYSCTL_HANDLER_ARGS)
{
	memset(&bridge_stat, 0, sizeof(bridge_stat));
	int v = 0;
	return sysctl_handle_int(oidp, &v, 0, req);
}

int sysctl_ifl_reset(SYSCTL_HANDLER_ARGS)
{
	memset(&dbg_ifl_bridge_stat, 0, sizeof(dbg_ifl_bridge_stat));
	int v = 0;
	return sysctl_handle_int(oidp, &v, 0, req);
}

int sysctl_ifl_index(SYSCTL_HANDLER_ARGS)
{
	int v = (int)dbg_ifl_idx;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr)
		dbg_ifl_idx = (uint32_t)v;
	memset(&dbg_ifl_bridge_stat, 0, sizeof(dbg_ifl_bridge_stat));
	return error;
}

int sysctl_ifl_show(SYSCTL_HANDLER_ARGS)
{
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 4096, SBUF_AUTOEXTEND);
	if (sb == nullptr)
		return ENOMEM;
	char buf[256];
	if (dbg_ifl_idx == 0) {
		sbuf_cat(sb, "\nSet valid ifl index using \"debug.bridge.stats.ifl_index\" to collect statistics.\n");
	} else {
		snprintf(buf, sizeof(buf), "\nBridge statistics for ifl index %d:\n", (int)dbg_ifl_idx);
		sbuf_cat(sb, buf);
		for (uint8_t s = 1; s < sizeof(sections) / sizeof(sections[0]); s++) {
			snprintf(buf, sizeof(buf), "\n%s:\n", sections[s]);
			sbuf_cat(sb, buf);
			for (int i = 0; i < BRIDGE_NSTATS; i++) {
				// the unit line comes before the family line
				int k = i == bs_no_family ? bs_no_ifl : i == bs_no_ifl ? bs_no_family : i;
				if (labels[k].section == s)
					line(sb, k);
			}
		}
	}
	sbuf_finish(sb);
	int error = SYSCTL_OUT(req, sbuf_data(sb), (size_t)sbuf_len(sb) + 1);
	sbuf_delete(sb);
	return error;
}

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, bridge, CTLFLAG_RW, nullptr, "Bridge subsystem");
SYSCTL_NODE(_debug_bridge, OID_AUTO, stats, CTLFLAG_RW, nullptr, "Bridge stats subsystem");
SYSCTL_PROC(_debug_bridge_stats, OID_AUTO, reset, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_reset, "I",
    "Reset bridge statistics");
SYSCTL_PROC(_debug_bridge_stats, OID_AUTO, ifl_index, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_ifl_index, "I",
    "Bridge ifl statistics");
SYSCTL_PROC(_debug_bridge_stats, OID_AUTO, ifl_reset, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_ifl_reset, "I",
    "Reset bridge ifl statistics");
SYSCTL_PROC(_debug_bridge_stats, OID_AUTO, ifl_show, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_ifl_show, "A",
    "");
