#ifndef _NET_DFW_DFW_H_
#define _NET_DFW_DFW_H_

// The kernel firewall engine: compiled filter programs (the image a daemon
// writes, checked once by the sanitizer and then run without bounds checks),
// the filter table with its shared policers, the interpreter, the policers
// and the packet log.
#include "sys/sys/types.h"

#include "sys/net/dfw/dfw_image.h"

// Policer state.
struct dps {
	uint32_t dps_last[2];          // seconds, microseconds; zero until used
	uint32_t dps_credit;
	uint32_t dps_oop_packets;
	uint32_t dps_oop_bytes;
	uint32_t dps_offered_packets;
	uint32_t dps_offered_bytes;
	uint32_t dps_passed_packets;
	uint32_t dps_passed_bytes;
};

// The sections of an image, in order, as a daemon lays them out.
struct dfw_sections {
	struct dpa *actions;
	uint32_t nactions;
	struct dpr *ris;
	uint32_t nris;
	struct dpc *counters;
	uint32_t ncounters;
	struct dpp *policers;
	uint32_t npolicers;
	struct dfw_word *dir;
	uint32_t ndir;
	struct dfw_word *text;
	uint32_t ntext;
};
// The sections of a sanitized image (host order).
void dfw_sections_of(struct dph *h, struct dfw_sections *s);
// The length the header's section lengths make (host order).
uint64_t dfw_image_size(const struct dph *h);

// ---- Statistics ------------------------------------------------------------

inline constexpr int DFW_NSTATS = 33;
enum dfw_stat_slot {
	DFWS_DISCARD_TERM = 1, DFWS_TERMINALS = 4, DFWS_WORDS = 5,
	DFWS_BAD_VERSION = 6, DFWS_BAD_MAGIC, DFWS_BAD_SIZE, DFWS_BAD_SEGSIZE, DFWS_NO_TEXT, DFWS_BAD_ACTION,
	DFWS_BAD_COUNTER, DFWS_BAD_POLICER, DFWS_BAD_DIRECTORY_OFFSET, DFWS_BAD_TERMINATION, DFWS_MULTIPLE_REFERENCE,
	DFWS_INS_UNREACHED, DFWS_WTREE_SEQUENTIAL, DFWS_TRUNCATED, DFWS_BAD_BRANCH, DFWS_BAD_DATA_OFFSET,
	DFWS_BRANCH_TOO_FAR, DFWS_BRANCH_INTO_WTREE, DFWS_NOREF_TERMINATION, DFWS_BAD_WTREE_BIT,
	DFWS_BAD_WTREE_POINTER, DFWS_WTREE_EXEC, DFWS_WTREE_MISALIGN, DFWS_WTREE_INTERLEAVED,
	DFWS_WTREE_BAD_NEXTHOP, DFWS_WTREE_SECTION_LOOP, DFWS_POLICER_DISCARD,
};
static_assert(DFWS_POLICER_DISCARD == 32, "33 slots");
extern uint32_t dfw_stats[DFW_NSTATS];
// The printed name of an error slot (6 to 31), else null.
const char *dfw_stat_name(int slot);

// ---- Sanitizer -------------------------------------------------------------

int dfw_key_length(const struct dph *h);        // 0: unknown protocol or chip
int dfw_check_filter(uint32_t size, uint8_t *image, uint16_t *marks);
int dfw_sanitize(uint32_t size, uint8_t *image, int key_len, uint16_t *marks);
// dfw_check_filter with a work array of its own.
int dfw_check_image(uint32_t size, uint8_t *image);

// ---- Filter table ----------------------------------------------------------

inline constexpr int DFW_SEQ_TYPES = 4;
struct dfw_filter {
	struct dph *image;
	uint32_t index;
	uint8_t family;
	void *ifstate;
	uint32_t generation;
	uint32_t *seq[DFW_SEQ_TYPES];
	uint32_t seq_len[DFW_SEQ_TYPES];
	struct dps *dps;
	uint32_t image_len;
	uint8_t key_len;               // what the sanitizer let the program read
	struct dfw_prog *prog;         // the program decoded; null: run from its words
};

struct itable32;
extern struct itable32 *dfw_tables;
extern uint32_t dfw_generation_number;

inline constexpr int DFW_OP_ADD = 1, DFW_OP_CHANGE = 2, DFW_OP_DELETE = 3, DFW_OP_GET = 4, DFW_OP_GETNEXT = 5;
int dfw_request(int op, uint8_t family, uint32_t index, uint32_t size, struct dph *image, uint32_t *index_out,
    uint32_t *size_out, struct dph **image_out);
struct dfw_filter *dfw_filter_lookup(uint32_t index);
// The ifstate record of the filter of an index, null without one.
struct rts_ifstate;
struct rts_ifstate *dfw_filter_get_ifstate(uint32_t index);
// The first filter after an index, or null.
struct dfw_filter *dfw_filter_next(uint32_t index);
void dfw_get_filter_name(void *ignored, uint32_t index, char *buf);
struct dps *dfw_get_shared_policer_state(const struct dpp *p);
int dfw_shared_policer_refs(const struct dpp *p);   // -1 when none
void dfw_get_internal_name(const struct dfw_filter *f, const char *name, char *buf);
bool dfw_policer_is_shared(const struct dpp *p);
int dfw_tables_init(void);

// What the engine needs of the layers above it: reports of a filter change
// to the daemons and the ifstate chain (no-ops until the routing-socket
// side registers), and whether the forwarding engines filter in hardware
// and with what ASIC (none until the engine peers register).
struct dfw_update_ops {
	void (*report)(int mode, uint8_t family, uint32_t index, uint32_t size, const struct dph *image);
	void (*ifstate_attach)(struct dfw_filter *f);
	void (*ifstate_change)(struct dfw_filter *f);
	void (*ifstate_detach)(struct dfw_filter *f);
};
void dfw_update_ops_register(const struct dfw_update_ops *ops);
// Where an asynchronous counter get's answer goes once the engines have
// given it: the requesting socket and what the reply echoes.
struct socket;
struct dfw_async_reply {
	struct socket *so;
	uint32_t seq, index, ctx1, ctx2;
	uint8_t op, source;
};
// The engines' statistics (null: no engines) answer as dfw_pfe_counter_get
// and its kin do.
struct dfw_engine_hooks {
	bool (*hw_has_firewall)(void);
	uint32_t (*pfe_type)(void);
	int (*counter_get)(uint32_t index, const char *name, uint32_t name_len, uint32_t start, uint8_t type, bool three,
	    uint8_t **out, uint32_t *len, const struct dfw_async_reply *later);
	int (*counter_reset)(uint32_t index, const char *name, uint32_t len, uint8_t option);
	int (*psa_reset)(uint32_t index, const char *name, uint32_t len);
	int (*psa_get)(uint32_t index, uint32_t start, uint32_t start2, uint8_t type, const char *psa, uint32_t psa_len,
	    uint8_t **out, uint32_t *len);
	int (*log_get)(uint32_t index, uint32_t match, uint8_t **out, uint32_t *count);
	int (*log_clear_all)(void);
};
void dfw_engine_hooks_register(const struct dfw_engine_hooks *hooks);
const struct dfw_engine_hooks *dfw_engine_hooks_get(void);
bool dfw_hw_has_firewall(void);
uint32_t dfw_pfe_type(void);

// ---- Interpreter -----------------------------------------------------------

struct dfw_summary;
struct iff_t;
using dfw_police_fn = int (*)(const struct dpp *p, struct dps *s, const struct dfw_summary *sum, uint64_t speed);
using dfw_alert_fn = void (*)(const struct dfw_summary *sum, int kind);
using dfw_activity_fn = void (*)(const struct dfw_summary *sum, void *ifl);
struct dfw_ri_out {
	uint8_t kind;
	uint8_t pad[3];
	const uint8_t *ref;
};
struct dfw_flag_out {
	uint32_t set;
	uint32_t value;
};

inline constexpr uint8_t DFW_V_ACCEPT = 0, DFW_V_DISCARD = 1, DFW_V_REJECT = 2, DFW_V_RI = 3, DFW_V_POLICED = 6;
inline constexpr uint8_t DFW_CODE_FAULT = 254;
uint8_t dfw_match(uint32_t index, struct dph *image, int key_len, const uint8_t *key, int summary_len,
    const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert, dfw_activity_fn activity,
    uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark, struct dfw_flag_out *cls,
    struct dfw_flag_out *dscp);
int dfw_police(const struct dpp *p, struct dps *s, uint32_t len, uint64_t speed);

// A sanitized program decoded once, when its filter is installed: an entry
// per instruction a run can come to, each compare with its key offset,
// width, masks and taken successor, so that a packet's run decodes no word.
// dfw_match stays the reference the decoded run must equal.
struct dfw_op {
	uint8_t kind;                  // DOP_*
	uint8_t off;                   // key offset, or for a jump or tree the one it sets
	uint8_t words;                 // text words the instruction takes
	uint8_t tt;                    // jump when bit (equal 0, greater 1, less 2)
	uint32_t a, b;                 // compare (w & a) with b, w the 32-bit word at the
	                               // offset: for the equality kinds as the key holds
	                               // it, else the number it is (a, b shifted to the
	                               // width's place); a terminal's word in a, a tree's
	                               // word position in b
	uint32_t jump;                 // a compare's taken successor; a goto's, jump's or
	                               // tree's next
};
static_assert(sizeof(struct dfw_op) == 16);
// Compares read the key as a 32-bit word at their offset (at most 63): the
// key buffer holds whole words past the key's end, as tree lookups need.
enum dfw_op_kind : uint8_t {
	DOP_CMP_NE, DOP_CMP_EQ,        // equality compares taken on w != b, w == b
	DOP_AND_NE, DOP_AND_EQ,        // this entry's equality and the next one's, as one:
	                               // taken when either differs, when both hold; not
	                               // taken: the entry after the next
	DOP_SCAN,                      // a run of like terms as rows of one table (scans[b]):
	                               // the first row whose fields all hold goes to its
	                               // entry, none to jump
	DOP_CMP,                       // taken on tt's relations; not taken: the next entry
	DOP_CMPP,                      // as DOP_CMP at the offset the last instruction set
	DOP_GOTO,                      // to jump, fetching no word
	DOP_JUMP, DOP_TREE, DOP_TERM,
	DOP_BAD,                       // no instruction a sanitized program runs
};
// Terms one after the other that compare the same fields for equality,
// each left for the next when one differs: the fields read once a packet,
// then each term a row of the values they must hold.
inline constexpr int DFW_SCAN_FIELDS = 4;
struct dfw_scan {
	uint32_t nfields;
	uint8_t off[DFW_SCAN_FIELDS];
	uint8_t words[DFW_SCAN_FIELDS];
	uint32_t a[DFW_SCAN_FIELDS];   // as the key holds it, as b of the equality kinds
	uint32_t nrows;
	uint32_t *vals;                // nrows x nfields
	uint32_t *succ;                // a row's entry when its fields hold
	uint32_t *words_at;            // the words the terms' compares fetch when a
	                               // row is the first to hold
};
// Rows a scan holds at most: a row's words are found at install time
// from the rows before it.
inline constexpr uint32_t DFW_SCAN_ROWS = 256;
// An action as a terminal without policer, log, alert, activity, next
// term or routing instance takes it, found when the filter is installed.
struct dfw_plain {
	struct dpc *counter;           // null: none
	uint8_t kind, code;
	uint8_t plain;                 // the action is such a one
	uint8_t mark;                  // 0 or 1
	uint8_t set_class, class_value;
	uint8_t set_dscp, dscp;
};
// Where a program that starts with a scan ends for each of its rows and
// for none: a plain terminal's action (or a discard), and the words the
// run fetched when it ends there (for none, besides what the rows fetch).
inline constexpr uint32_t DFW_LEAD_DISCARD = UINT32_MAX;
struct dfw_lead_end {
	uint32_t act;
	uint32_t words;
};
struct dfw_prog {
	struct dfw_sections s;
	struct dfw_plain *plains;      // per action
	struct dfw_op *ops;            // nops entries
	uint32_t nops;
	struct dfw_scan *scans;        // nscans
	uint32_t nscans;
	uint32_t start;                // the first word's entry
	uint32_t *index_of;            // per text word: its entry, else bad's
	uint32_t bad;                  // the DOP_BAD entry
	// A program that is a scan whose every end is a plain terminal or a
	// discard (null else), and its nrows + 1 ends
	const struct dfw_scan *lead;
	struct dfw_lead_end *lead_ends;
};
// Null when out of memory (the filter then runs from its words).
struct dfw_prog *dfw_decode(struct dph *image);
void dfw_prog_free(struct dfw_prog *prog);
// dfw_match over the filter's decoded program when it has one.
uint8_t dfw_match_decoded(const struct dfw_prog *prog, uint32_t index, struct dph *image, int key_len,
    const uint8_t *key, int summary_len, const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert,
    dfw_activity_fn activity, uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark,
    struct dfw_flag_out *cls, struct dfw_flag_out *dscp);
uint8_t dfw_filter_match(const struct dfw_filter *f, int key_len, const uint8_t *key, int summary_len,
    const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert, dfw_activity_fn activity,
    uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark, struct dfw_flag_out *cls,
    struct dfw_flag_out *dscp);
// A filter's policer state array (zeroed), and its release.
int dfw_alloc_policer_state(struct dfw_filter *f, uint32_t bytes);
void dfw_free_policer_state(struct dfw_filter *f);

// ---- Packet log ------------------------------------------------------------

inline constexpr int DFW_LOG_ENTRIES = 400, DFW_LOG_ENTRY_SIZE = 72;
struct __attribute__((packed)) dfw_log_entry {
	uint8_t family;
	uint8_t action;
	uint8_t pad2[2];
	uint8_t index[4];              // low 16 bits big-endian, then zero
	uint64_t time;                 // microseconds since boot
	uint8_t code;
	uint8_t summary[55];
};
static_assert(sizeof(struct dfw_log_entry) == DFW_LOG_ENTRY_SIZE, "a log entry is 72 bytes");
extern struct dfw_log_entry dfw_log_entries[DFW_LOG_ENTRIES];
extern int dfw_log_last_entry, dfw_log_n_entries;
void dfw_log(uint32_t index, int summary_len, const uint8_t *summary, uint8_t proto, uint8_t action, uint8_t code);
void dfw_log_clear_all(void);

// ---- Statistics requests ---------------------------------------------------

// A filter's counter (type 0) or policer (type 1) records, in name order
// from a sequence position: ten without a name, else every one whose name
// the given name begins with; a policer as three records (out of profile,
// offered, passed) when asked. *out (M_TEMP) null when there is none.
int dfw_counter_get(const struct dfw_filter *f, const char *name, uint32_t name_len, uint32_t start, int type,
    bool three, uint8_t **out, uint32_t *len);
// Where a statistics request is answered (flags of a clear): the kernel's
// own filters, the forwarding engines.
inline constexpr int DFW_WHERE_KERNEL = 1, DFW_WHERE_PFE = 2;
// Counter (type 0) or policer (1) records from the engines, summed over
// them; type 4 names no filter. *out (M_TEMP) null when none. With later
// given and the request in the asynchronous mode, EAGAIN: the answer goes
// to later's socket when the engines have given it.
int dfw_engines_counter_get(uint32_t index, const char *name, uint32_t name_len, uint32_t start, uint8_t type,
    bool three, uint8_t **out, uint32_t *len, const struct dfw_async_reply *later = nullptr);
// A PSA counter get of the engines (always answered before it returns).
int dfw_engines_psa_counter_get(uint32_t index, uint32_t start, uint32_t start2, uint8_t type, const char *psa,
    uint32_t psa_len, uint8_t **out, uint32_t *len);
// The engines' log entries, engine by engine, and their clear.
int dfw_engines_log_get(uint32_t index, uint32_t match, uint8_t **out, uint32_t *count);
int dfw_engines_log_clear_all(void);

// The daemons' statistics and log requests: op 4 get, 5 get-next (6 clear,
// logs only), where 1 the kernel, 2 the engines (else EOPNOTSUPP). A
// get-next moves the index to the next filter walks do not skip. Type 4
// names no filter and only the engines answer it (EINVAL else).
inline constexpr int DFW_OP_CLEAR = 6;
inline constexpr uint8_t DFW_TYPE_NO_FILTER = 4;
uint32_t dfw_next_walked(uint32_t index);
int dfwstats_request(int op, int where, uint32_t start, uint32_t start2, uint8_t type, const char *name,
    uint32_t name_len, const char *psa, uint32_t psa_len, uint32_t *index, uint8_t **out, uint32_t *out_len,
    bool three, const struct dfw_async_reply *later);
int dfwlog_request(int op, int where, bool since_given, uint32_t since_sec, uint32_t since_usec, uint32_t *index,
    uint32_t match, uint32_t *count, uint8_t **out);
// Clears a filter's counters and policer counts (with a name, the first
// counter and policer of it) in the kernel (flags 0x01) and in the engines
// (0x02, with the option byte): ENOENT when the name matched nothing.
int dfw_counter_reset(int flags, uint32_t index, const char *name, uint32_t len, uint8_t option);
// The same for one filter, or every filter (index 0; without a name, not
// those whose program says so).
int dfwstats_reset(int flags, uint32_t index, const char *name, uint32_t len, uint8_t option);
// Set while a clear of every filter sleeps; filters cleared since its last
// sleep.
extern int busy_clearing;
extern uint32_t yield_count;
// The log entries from the newest on, back to a since time (epoch seconds
// and microseconds) when one is given, of one filter and one receiving
// unit when given (nonzero), as reply records (M_TEMP).
int dfw_log_get(bool since_given, uint32_t since_sec, uint32_t since_usec, uint32_t index, uint32_t match,
    uint8_t **out, uint32_t *count);

#endif
