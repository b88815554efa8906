// The ifstate debug log and trace records: producer and consumer lines in
// the kernel log, and a bounded list of trace records for a monitoring
// tool, which a registered routing socket is told about in batches.
#include "sys/backtrace.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/proc.h"
#include "sys/stdarg.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Turns producer and consumer steps on ifstate records into kernel log lines, and producer steps
// and free-form events into trace records held in memory. Producer calls meet in
// rts_ifstate_log_producer_text, which applies the level and sender filters before it records or
// logs; consumer lines go straight to ifs_log. New records join the main list, or the side list
// while a dump runs or the chain is locked; the first append after that splices the side list
// back. The append path also enforces the record limit and sends the notifications.
MALLOC_DEFINE(M_IFSTATE_TRACEREC, "ifstrace", "ifstate trace records");

// All guarded by Giant (the callers' serialisation of the chain).
struct rts_ifstate_tracerec_list rts_ifstate_tracerec_head = {nullptr, &rts_ifstate_tracerec_head.first, 0};
struct rts_ifstate_tracerec_list rts_ifstate_tracerec_head_dump = {
	nullptr, &rts_ifstate_tracerec_head_dump.first, 0};
int rts_ifstate_log_level;
int rts_ifstate_log_producer_id = -1;
int rts_ifstate_log_consumer_id = -1;
uint32_t rts_ifstate_log_suppress_type;
int rts_ifstate_tracerec_max = 20000;
int rts_ifstate_tracerec_notify_threshold = 100;
uint32_t rts_ifstate_tracerec_flags;
int rts_ifstate_tracerec_bt_depth = 16;
uint32_t rts_ifstate_tracerec_notify_count, rts_ifstate_tracerec_seqno;
uint32_t add_to_dump, concat_dump, record_skips, record_drops;
int rts_ifs_trec_lock_chain;
struct rts_ifstate_tracerec *rts_ifs_trec_lock_record;

namespace {

constexpr int LOG_PRODUCER = 0x1, LOG_CONSUMER = 0x2, LOG_TRACEREC = 0x4;
constexpr int OP_EVENT = 8;

// Types 0 to 30 have a bit each; 31 and above share bit 31, so suppressing type 40 also suppresses
// type 31.
bool type_suppressed(uint32_t type)
{
	uint32_t bit = type >= 31 ? 31 : type;
	return (rts_ifstate_log_suppress_type >> bit) & 1;
}

// l->last holds the address of the tail's next field, or of l->first when the list is empty, so
// one store serves both cases. The caller updates the count.
void list_append(rts_ifstate_tracerec_list *l, rts_ifstate_tracerec *r)
{
	r->next = nullptr;
	*l->last = r;
	l->last = &r->next;
}

// Frees the oldest record, or the second oldest when the locked one is at the head. With nothing
// behind the locked record it leaves the count unchanged, which tells tracerec_append to stop
// trimming. The list must not be empty.
void list_free_first(rts_ifstate_tracerec_list *l)
{
	rts_ifstate_tracerec *r = l->first;
	if (r == rts_ifs_trec_lock_record) {
		record_skips++;
		rts_ifstate_tracerec *n = r->next;
		if (n == nullptr)
			return;
		r->next = n->next;
		// If the freed record was the tail, the next append would otherwise write into freed
		// memory.
		if (l->last == &n->next)
			l->last = &r->next;
		r = n;
	} else {
		l->first = r->next;
		if (l->first == nullptr)
			l->last = &l->first;
	}
	l->count--;
	record_drops++;
	free(r, M_IFSTATE_TRACEREC);
}

void tracerec_append(rts_ifstate_tracerec *r)
{
	rts_ifstate_tracerec_list *used = &rts_ifstate_tracerec_head;
	if (rts_ifstate_dump_in_progress || rts_ifs_trec_lock_chain) {
		add_to_dump++;
		used = &rts_ifstate_tracerec_head_dump;
	} else if (rts_ifstate_tracerec_head_dump.first != nullptr) {
		// Side records are newer than the main list's, so they go on its tail before the new
		// record does, which keeps arrival order.
		rts_ifstate_tracerec_list *d = &rts_ifstate_tracerec_head_dump;
		concat_dump++;
		*rts_ifstate_tracerec_head.last = d->first;
		rts_ifstate_tracerec_head.last = d->last;
		rts_ifstate_tracerec_head.count += d->count;
		rts_ifstate_tracerec_notify_count += d->count;
		d->first = nullptr;
		d->last = &d->first;
		d->count = 0;
	}
	list_append(used, r);
	used->count++;
	rts_ifstate_tracerec_notify_count++;
	// Both lists count towards the limit, but only the one just appended to is trimmed. With a
	// limit of 20000, 19990 main and 11 side records make 20001, so one side record is dropped and
	// the main list keeps its 19990.
	while (rts_ifstate_tracerec_head.count + rts_ifstate_tracerec_head_dump.count >
		   (uint32_t)rts_ifstate_tracerec_max &&
	    used->first != nullptr) {
		uint32_t before = used->count;
		list_free_first(used);
		if (used->count == before)
			break;   // only the locked record is left
	}
	if (rts_ifstate_tracerec_notify_count >= (uint32_t)rts_ifstate_tracerec_notify_threshold &&
	    !rts_ifs_trec_lock_chain) {
		rts_ifstrace_notify();
		rts_ifstate_tracerec_notify_count = 0;
	}
}

// Builds and appends one trace record; a failed allocation skips it.
void tracerec_add(int op, const void *ident, uint32_t mask)
{
	const rts_ifstate_ident *id = op == OP_EVENT ? nullptr : (const rts_ifstate_ident *)ident;
	rts_ifstate *ifs = id != nullptr
	    ? (rts_ifstate *)((uint8_t *)const_cast<rts_ifstate_ident *>(id) - offsetof(rts_ifstate, rts_ifs_ident))
	    : nullptr;
	// The null buffer asks for the length alone; the later call that fills the record must return
	// the same number or the kernel panics. Event text "abc" with a backtrace depth of 16 takes 32
	// + 4 + 64 = 100 bytes.
	int payload = op == OP_EVENT ? (int)strlen((const char *)ident) + 1 : rts_ifstate_info(ifs, nullptr);
	if (payload < 0)
		payload = 0;
	int depth = (rts_ifstate_tracerec_flags & 1) ? rts_ifstate_tracerec_bt_depth : 0;
	uint32_t len = RTS_TRACEREC_HDRLEN + (uint32_t)payload + 4u * (uint32_t)depth;
	auto *r = (rts_ifstate_tracerec *)malloc(sizeof(rts_ifstate_tracerec) + len, M_IFSTATE_TRACEREC, M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return;
	r->len = len;
	uint8_t *d = r->data;
	struct timeval tv;
	getmicrotime(&tv);
	le32enc(d + 4, (uint32_t)tv.tv_sec);
	le32enc(d + 8, (uint32_t)tv.tv_usec);
	le32enc(d + 12, rts_ifstate_sender_global());
	// Advanced only after the allocation succeeded, so a skipped record leaves no gap. The record
	// keeps the low 16 bits: 65535 is followed by 0.
	le16enc(d + 16, (uint16_t)++rts_ifstate_tracerec_seqno);
	d[18] = id != nullptr ? id->ifs_type : 0;
	d[19] = (uint8_t)rts_ifstate_sender_rtsid();
	d[20] = (uint8_t)op;
	// In an interrupt current_rtcb is not consulted: the socket's type and op stay 0 and d[23] is
	// 1.
	bool intr = curthread->td_intr_nesting_level > 0;
	routecb_t *rtcb = intr ? nullptr : current_rtcb;
	d[21] = rtcb != nullptr ? rtcb->rtcb_type : 0;
	d[22] = rtcb != nullptr ? rtcb->rtcb_op : 0;
	d[23] = intr ? 1 : (rtcb != nullptr && rtcb->rtcb_sender_id != 1 ? 2 : 0);
	le16enc(d + 24, (uint16_t)payload);
	d[26] = depth > 0;
	d[27] = (uint8_t)depth;
	le32enc(d + 28, op <= 2 ? mask : 0);
	if (op == OP_EVENT)
		memcpy(d + RTS_TRACEREC_HDRLEN, ident, (size_t)payload);
	else if (payload > 0 && rts_ifstate_info(ifs, d + RTS_TRACEREC_HDRLEN) != payload)
		panic("%s: info length mismatch\n", "rts_ifstate_tracerec_add");
	if (depth > 0) {
		uint32_t bt[16];
		get_stack_trace(depth, bt);
		for (int i = 0; i < depth; i++)
			le32enc(d + RTS_TRACEREC_HDRLEN + payload + 4 * i, bt[i]);
	}
	tracerec_append(r);
}

// ident must be embedded in an rts_ifstate, since the record's address is found by subtracting the
// offset. Without detail a single line gives that address.
void ifs_log(int id, const char *tag, const rts_ifstate_ident *ident, int detailed, const char *msg)
{
	if (type_suppressed(ident->ifs_type))
		return;
	auto *ifs = (rts_ifstate *)((uint8_t *)const_cast<rts_ifstate_ident *>(ident) -
	    offsetof(rts_ifstate, rts_ifs_ident));
	if (!detailed) {
		log(LOG_DEBUG, "%s:%d:%s:%p\n", tag, id, msg, (void *)ifs);
		return;
	}
	log(LOG_DEBUG, "%s:%d:%s\n", tag, id, msg);
	const rts_ifstate_methods *m = rts_ifstate_type_methods(ident->ifs_type);
	char line[200];
	if (m != nullptr && m->log != nullptr) {
		line[0] = '\0';
		m->log(ifs, tag, line, sizeof(line), detailed);
		line[sizeof(line) - 1] = '\0';
		log(LOG_DEBUG, "%s\n", line);
	}
	int n = snprintf(line, sizeof(line), "%s %p ", tag, (void *)ifs);
	static const char *const rows[3] = {"add ", "chg ", "del "};
	// snprintf returns the length it wanted, so n can pass the end of the buffer. Both loops test
	// n first, or the remaining size would wrap to a huge value.
	for (int row = 0; row < 3 && n < (int)sizeof(line) - 1; row++) {
		if (!ifs_mask_any(ident->ifs_type, &ifs->rts_ifs_ops[row]))
			continue;
		uint64_t words[IFS_MASK_MAX_WORDS] = {};
		ifs_mask_read(ident->ifs_type, &ifs->rts_ifs_ops[row], words);
		n += snprintf(line + n, sizeof(line) - (size_t)n, "%s", rows[row]);
		uint32_t nw = ifs_mask_is_inline(ident->ifs_type) ? 1 : ifs_mask_words();
		for (uint32_t w = 0; w < nw && n < (int)sizeof(line) - 1; w++)
			n += snprintf(line + n, sizeof(line) - (size_t)n, "%#llx ", (unsigned long long)words[w]);
	}
	log(LOG_DEBUG, "%s\n", line);
}

} // namespace

void rts_ifstate_log_set(int level) { rts_ifstate_log_level = level & 7; }

// The producer step with its client-type mask (the argument of adds,
// changes and deletes).
bool rts_ifstate_log_producer_on(void)
{
	return rts_ifstate_dump_in_progress != 0 || (rts_ifstate_log_level & (LOG_PRODUCER | LOG_TRACEREC)) != 0;
}

void rts_ifstate_log_producer_text(int op, const void *ident, uint32_t mask, const char *msg)
{
	// A running dump logs producer steps even at level 0, but in the one-line form. Events never
	// reach ifs_log, which would read their text as an ident.
	bool dump = rts_ifstate_dump_in_progress != 0;
	if (!rts_ifstate_log_producer_on())
		return;
	if (rts_ifstate_log_producer_id != -1 && (uint32_t)rts_ifstate_log_producer_id != rts_ifstate_sender_pid())
		return;
	if (rts_ifstate_log_level & LOG_TRACEREC)
		tracerec_add(op, ident, mask);
	if (op != OP_EVENT && (dump || (rts_ifstate_log_level & LOG_PRODUCER)))
		ifs_log((int)rts_ifstate_sender_pid(), "IFS_P", (const rts_ifstate_ident *)ident, !dump, msg);
}

void rts_ifstate_log_producer(int op, const void *ident, const char *format, ...)
{
	if (!rts_ifstate_log_producer_on())
		return;
	char msg[100];
	va_list ap;
	va_start(ap, format);
	vsnprintf(msg, sizeof(msg), format, ap);
	va_end(ap);
	rts_ifstate_log_producer_text(op, ident, 0, msg);
}

void rts_ifstate_log_consumer(uint32_t client_number, struct rts_ifstate_ident *ident, const char *format, ...)
{
	if ((rts_ifstate_log_level & LOG_CONSUMER) == 0)
		return;
	if (rts_ifstate_log_consumer_id != -1 && (uint32_t)rts_ifstate_log_consumer_id != client_number)
		return;
	char msg[100];
	va_list ap;
	va_start(ap, format);
	vsnprintf(msg, sizeof(msg), format, ap);
	va_end(ap);
	ifs_log((int)client_number, "IFS_C", ident, 1, msg);
}

void rts_ifstate_trace_event_cstring(const char *format, ...)
{
	char text[300];
	va_list ap;
	va_start(ap, format);
	vsnprintf(text, sizeof(text), format, ap);
	va_end(ap);
	text[sizeof(text) - 1] = '\0';
	// Passed as ident, the text keeps up to 299 characters instead of 99. It is stored only when
	// the trace record bit is set.
	rts_ifstate_log_producer(OP_EVENT, text, "");
}

// The chain lock and the record lock exclude each other: setting one drops the other. Unlocking
// moves no records; that waits for the next append.
void rts_ifstate_tracerec_lock_chain(int value)
{
	rts_ifs_trec_lock_chain = value;
	if (value != 0)
		rts_ifs_trec_lock_record = nullptr;
}

struct rts_ifstate_tracerec *rts_ifstate_tracerec_find(uint32_t addr)
{
	rts_ifstate_tracerec_list *lists[2] = {&rts_ifstate_tracerec_head, &rts_ifstate_tracerec_head_dump};
	for (rts_ifstate_tracerec_list *l : lists)
		for (rts_ifstate_tracerec *r = l->first; r != nullptr; r = r->next)
			if ((uint32_t)(uintptr_t)r == addr)
				return r;
	return nullptr;
}

void rts_ifstate_tracerec_lock_record(struct rts_ifstate_tracerec *rec)
{
	rts_ifs_trec_lock_record = rec;
	if (rec != nullptr)
		rts_ifs_trec_lock_chain = 0;
}

int rts_ifstate_set_ifstate_trace_throttle_lim(int limit)
{
	// A threshold equal to the limit is accepted: by default 20000 passes and 20001 gives EINVAL.
	if (limit > rts_ifstate_tracerec_max)
		return EINVAL;
	rts_ifstate_tracerec_notify_threshold = limit;
	return 0;
}

void rts_ifstate_tracerec_clear(void)
{
	// The locked record is freed too, so its lock must go or it would point at freed memory. The
	// chain lock and the sequence number stay as they are.
	rts_ifs_trec_lock_record = nullptr;
	rts_ifstate_tracerec_list *lists[2] = {&rts_ifstate_tracerec_head, &rts_ifstate_tracerec_head_dump};
	for (rts_ifstate_tracerec_list *l : lists) {
		while (l->first != nullptr) {
			rts_ifstate_tracerec *r = l->first;
			l->first = r->next;
			free(r, M_IFSTATE_TRACEREC);
		}
		l->last = &l->first;
		l->count = 0;
	}
	rts_ifstate_tracerec_notify_count = 0;
}
