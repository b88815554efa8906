#ifndef _NETINET_IN_DFW_H_
#define _NETINET_IN_DFW_H_

// The IPv4 side of the kernel firewall engine: the packet summary and the
// keys the engine's filters were compiled for, and what a verdict does to
// the packet. The engine itself installs its entry points in dfw_engine;
// without an engine no filter exists and every packet is accepted.
#include "sys/net/dfw/dfw.h"
#include "sys/sys/types.h"

struct mbuf;
struct iff_t;

// The packet summary handed to the engine and its callbacks.
inline constexpr int DFW_SUMMARY_LEN = 36;
inline constexpr int DFW_KEY_BUF = 68;
struct dfw_summary {
	uint8_t zero0;
	uint8_t ifgroup;
	uint8_t zero1[2];
	uint8_t len[2];
	uint8_t zero2;
	uint8_t has_opts;              // 0x80 with options
	uint8_t rcv_ifl[4];
	uint8_t dst[4];
	uint8_t src[4];
	uint8_t proto;
	uint8_t l4[4];
	uint8_t zero3[4];
	uint8_t tos;
	uint8_t ttl;
	uint8_t off[2];
	uint8_t tcp_flags;
	uint8_t class_bits;
	uint8_t fc;
};
static_assert(sizeof(struct dfw_summary) == DFW_SUMMARY_LEN, "the summary is 36 bytes");

// Verdicts.
inline constexpr int DFW_ACCEPT = 0, DFW_DISCARD = 1, DFW_REJECT = 2, DFW_REROUTE = 3, DFW_POLICED = 6;
// The table a reroute record names (kind 1: a table of the family by
// name); null for any other kind or a table that does not exist.
inline constexpr uint8_t DFW_RI_TABLE_NAME = 1;
struct rtb *in_dfw_reroute_table(const struct dfw_ri_out *ri, uint8_t af);
// Action bytes with a meaning here.
inline constexpr uint8_t DFW_ACTION_DUMP = 254, DFW_ACTION_TCP_RESET = 255;

// What the engine's match reports besides its verdict (-1: no mark).
struct dfw_result {
	uint8_t action;
	int mark;
	int fc;
	int dscp;
};
// The engine's policer adaptor, log line and activity routine.
using dfw_police_t = dfw_police_fn;
using dfw_alert_t = void (*)(const struct dfw_summary *s, int action);
using dfw_dialer_t = dfw_activity_fn;
// The engine as the glue reaches it: the kernel's own (sys/netdfw) unless a
// test puts another in its place.
struct dfw_engine_ops {
	const struct dfw_filter *(*lookup)(uint32_t index);
	int (*match)(uint32_t index, struct dph *image, int key_len, const uint8_t *key, int summary_len,
	    const struct dfw_summary *s, dfw_police_t police, dfw_alert_t alert, dfw_dialer_t dialer,
	    struct iff_t *iff, void *redirect, int output, struct dfw_result *r);
};
extern const struct dfw_engine_ops dfw_kernel_engine;
extern const struct dfw_engine_ops *dfw_engine;

int in_dfw_match(uint32_t filter, struct mbuf *m, struct iff_t *iff, void *keep_verdict_3, int output, int set_class,
    int set_dscp);
int in_dfw_police(const struct dpp *p, struct dps *st, const struct dfw_summary *s, uint64_t speed);
void in_dfw_alert(const struct dfw_summary *s, int action);
void in_dfw_dialer(const struct dfw_summary *s, void *ifl);
int ip_firewall_enabled(const struct iff_t *iff);
// Kinds of filter-list entries.
inline constexpr uint8_t IFF_FILTER_KIND_INPUT = 1, IFF_FILTER_KIND_IFGROUP = 7, IFF_FILTER_KIND_OUTPUT = 129;
// The interface group of a family: the value of its filter list's first
// entry when that is of the group kind (a list of 1 to 32), else 0.
uint8_t in_dfw_interface_group(const struct iff_t *iff);
// Bit of the upper half of a family's flags: its output filter runs in the
// kernel whatever the interface.
inline constexpr uint64_t IFF_HI_KERNEL_OUTPUT_FILTER = 0x4000;
// The output filter of a family's list: entry 0 of the output kind, or the
// first one after a leading run of input filters and interface groups.
// *pos is the entry that ended the search.
int in_dfw_output_filter(const struct iff_t *iff, uint32_t *filter, int *pos);
// The output and dialer filters of the family a packet leaves by: 0 sends
// it; otherwise the packet is gone (EPERM discarded or rejected, ECANCELED
// dropped by a policer). The consumed byte is always cleared.
int ip_output_features(struct iff_t *iff, struct mbuf *m, int flags, uint8_t *consumed);
// The output filter of a table's loopback family on a locally sent
// packet: 0 sends it, else as above.
struct rtb;
int in_dfw_loop_output(struct rtb *rtb, struct mbuf *m);
// A verdict as an output path returns it: 0 continues, else as above.
int in_dfw_output_verdict(int v, struct mbuf *m);
// The input filter of a family's list: entry 0 of the input kind, or the
// first such after a leading run of interface groups; 0 when none.
int in_dfw_input_filter(const struct iff_t *iff, uint32_t *filter);
// The key of a format (0 to 3) from a summary; its length, or 0 for
// another format. The buffer holds DFW_KEY_BUF bytes: the engine reads
// whole words past a key's end.
int in_dfw_key(int format, const struct dfw_summary *s, uint8_t *key);
void in_dfw_summarize(struct mbuf *m, struct iff_t *iff, int output, struct dfw_summary *s);
// A family's filter-list entries (null without a list of 1 to 32); a
// packet's tag of a type, added when missing; a verdict's log letter.
struct iff_filter_entry;
struct m_tag;
const struct iff_filter_entry *in_dfw_filter_list(const struct iff_t *iff, uint16_t *n);
struct m_tag *in_dfw_tag(struct mbuf *m, int type, int len);
char in_dfw_action_letter(int action);

#endif
