#ifndef _NETRTSOCK_RTSOCK_FILTER_H_
#define _NETRTSOCK_RTSOCK_FILTER_H_

// Routing-socket filters: stack programs a daemon hands the kernel to
// choose, object by object, the notifications its socket takes. Programs
// name fields of kernel records; the kernel resolves the names once when
// the program is installed into a checked instruction list, and from it
// into a compact form whose operand kinds, field positions and
// short-circuit jumps are settled at install. No program reads memory the
// field table does not describe, jumps backwards, or runs more than a
// bounded number of steps.
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_filter_wire.h"

struct sockopt;

static_assert(RTS_FILTER_TOPICS == RTS_N_TOPICS);

inline constexpr uint32_t RTS_FILTER_NOPS = 20;
inline constexpr uint32_t RTS_FILTER_STACK = 100;
// Entries per program, and so steps per evaluation: skips only go forward.
inline constexpr uint32_t RTS_FILTER_MAX_ENTRIES = 1024;

// One resolved entry.
struct rts_filter_insn {
	uint16_t fi_type;           // 2..15
	uint8_t fi_polarity;        // 0 or 1
	uint8_t fi_has_skip;
	uint32_t fi_parent;         // index of the parent entry (later than this one)
	uint32_t fi_value;          // field number, integer or operator
	uint32_t fi_arg;
	uint32_t fi_text;           // strings and literals: offset into fp_bytes
	uint32_t fi_textlen;        // bytes there (strings: without the NUL)
};

// A resolved program: the kernel's copy of the daemon's bytes and the
// instructions made from it.
struct rts_filter_prog {
	int16_t fp_base;            // structure of the filtered object
	uint32_t fp_ninsn;
	struct rts_filter_insn *fp_insn;
	uint32_t fp_nbytes;
	uint8_t *fp_bytes;
	// It reads only what a route's election leaves as it was (the route's
	// prefix, table, type and next hop, that next hop's type and family),
	// and nothing of the reading socket: its verdict on a route holds from
	// one queueing of the route to the next within one write.
	uint8_t fp_election_stable;
	// The compact form; null: the instructions are interpreted.
	struct rts_filter_code *fp_code;
};

// A socket's programs (rtcb_filters) and the global implicit set.
struct rts_filter_set {
	uint64_t fs_installed;
	struct rts_filter_prog *fs_prog[RTS_N_TOPICS];
};

// A socket's policy state as filters read it.
struct rts_policy_t {
	uint32_t gencfg_total_size;
	uint32_t route_count;
	uint16_t dev_id;
	void *policy;
};

extern struct rts_filter_set *rts_global_implicit_filter_spec;
extern uint64_t rts_filter_runs;   // programs run on objects
extern int rts_ifilter_checks, rts_ifilter_filter_passes, rts_ifilter_errors;
extern uint32_t rts_ifilter_installed_msk1, rts_ifilter_installed_msk2;

// The structure of topic t's objects; null when the topic carries none.
const char *rts_base_struct_name(uint32_t topic);
// Resolves a program of len bytes (header included) for objects of the
// named structure: a new kernel copy, or null when the program is invalid.
struct rts_filter_prog *rts_filter_prep_fields(const char *sname, const uint8_t *prog, uint32_t len);
void rts_filter_prog_free(struct rts_filter_prog *p);
// The program's result on the object (non-zero: true), or -1 when it is
// malformed for this object.
int rts_filter(const void *object, const struct rts_filter_prog *p, const routecb_t *context);
// The same answer from the instructions alone, and from the compact form
// alone (-2 when the program has none): the one stands for the other.
int rts_filter_interp(const void *object, const struct rts_filter_prog *p, const routecb_t *context);
int rts_filter_code_run(const void *object, const struct rts_filter_prog *p, const routecb_t *context);
struct rts_filter_eval;
// The operators by number; rts_filter_init fills them.
using rts_filter_op_t = bool (*)(struct rts_filter_eval *s, uint32_t arg);
extern rts_filter_op_t rts_filter_operators[RTS_FILTER_NOPS];
void rts_filter_init(void);
// Positions, widths and kinds of the field table's fields.
void rts_filter_field_offsets_init(void);
// Releases the programs of the remove mask and puts progs[t] (null clears)
// in place for every topic t of the install mask.
void rts_install_filters(struct rts_filter_set *set, uint64_t install, uint64_t remove, struct rts_filter_prog **progs);
void rts_filter_free(struct rts_filter_set *set, uint64_t mask);
int rts_set_filter_flags(struct sockopt *sopt, routecb_t *rtcb, struct rts_filter_req *req);
int rts_implicit_filter_set(struct sockopt *sopt, routecb_t *rtcb, struct rts_filter_req *req);
// The filter request of a kernel process's own socket: the program (len
// bytes, header included, in kernel memory, which the request's 32-bit
// program words cannot name) serves every topic the request installs.
int rts_kernel_filter_set(struct socket *so, const struct rts_filter_req *req, const uint8_t *prog, uint32_t len);
int rts_rtcb_implicit_filter_check(routecb_t *rtcb, void *object, int topic);
// The socket's own program for the topic, or null.
const struct rts_filter_prog *rts_rtcb_own_filter(const routecb_t *rtcb, uint32_t topic);
// The socket's own program for the topic: true when there is none or it
// accepts the object.
bool rts_rtcb_own_filter_pass(routecb_t *rtcb, const void *object, uint32_t topic);
void rts_filter_dump(const struct rts_filter_prog *p);
// Entry i of a program's dump, which starts at byte off of its copy.
void dump_ftlv_entry(const struct rts_filter_prog *p, uint32_t i, uint32_t off);
struct sysctl_req;
// The status text of the daemons with the implicit filter on (or off).
int rtsock_dump_daemon_ifilter_status(struct sysctl_req *req, int on);

#endif
