// The bridge's in-memory diagnostics: an error log and a trace log (rings of
// formatted lines that count repeats), the last dropped frames' contexts,
// and a switchable per-frame trace set through debug.bmeb_trace.
#include "sys/netmbridge/bmeb.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/stdarg.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

// Keeps diagnostics in memory so that a busy receive path need not print. bmeb_error and
// bmeb_trace format into two global rings, which bmeb_debug_mod_init allocates and links to a
// handle. Filter settings arrive through the sysctl, are copied to the handle, and are read back
// for each frame once its context and next hop are known. Drop records live in the handle itself
// and copy the same context. Nothing here takes a lock, so callers must serialise use of the rings
// and the handle.
struct bmeb_log_mod bmeb_err_mod, bmeb_trace_mod;
int bmeb_pkt_dump;

namespace {

struct bmeb_trace_op trace_op;

// Formats at most 127 characters, then either bumps the newest entry or fills the slot at next.
// Logging before the ring is allocated does nothing.
void bmeb_log_v(struct bmeb_log_mod *mod, const char *fmt, va_list ap)
{
	if (mod->elems == nullptr || mod->capacity == 0)
		return;
	char buf[128];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	struct bmeb_log_elem *prev = nullptr;
	// next is the slot to fill, so the newest entry sits just before it. At next 0 that is the
	// last slot, but only if the ring has wrapped; otherwise the ring is empty.
	if (mod->next > 0)
		prev = &mod->elems[mod->next - 1];
	else if (mod->wrapped)
		prev = &mod->elems[mod->capacity - 1];
	uint32_t sec, usec;
	bmeb_env_ts(&sec, &usec);
	// A line that begins with the previous line's text is a repeat.
	if (prev != nullptr && prev->len != 0 && strncmp(buf, prev->text, prev->len) == 0) {
		// The entry keeps its first text and takes the latest time. After "cid 1", the line "cid
		// 12" also lands here and raises the count to 2. An entry of length 0 is excluded above
		// because a zero-length compare matches everything.
		prev->count++;
		prev->sec = sec;
		prev->usec = usec;
		return;
	}
	struct bmeb_log_elem *e = &mod->elems[mod->next];
	strlcpy(e->text, buf, sizeof(e->text));
	e->len = (uint32_t)strlen(e->text);
	e->count = 1;
	e->sec = sec;
	e->usec = usec;
	// With capacity 4, the line stored in slot 3 moves next to 0 and sets wrapped, and the line
	// after that overwrites slot 0, the oldest.
	mod->next = (mod->next + 1) % mod->capacity;
	if (mod->next == 0)
		mod->wrapped = 1;
}

} // namespace

void _bmeb_log(struct bmeb_log_mod *mod, const char *fmt, va_list ap) { bmeb_log_v(mod, fmt, ap); }

void bmeb_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	bmeb_log_v(&bmeb_err_mod, fmt, ap);
	va_end(ap);
}

void bmeb_trace(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	bmeb_log_v(&bmeb_trace_mod, fmt, ap);
	va_end(ap);
}

int bmeb_log_mod_init(struct bmeb_log_mod *mod, uint32_t count)
{
	if (count == 0)
		return -1;
	auto *elems = static_cast<struct bmeb_log_elem *>(bmeb_malloc(count * sizeof(struct bmeb_log_elem)));
	if (elems == nullptr) {
		_bmeb_error("Failed to bl_elem_arr\n");
		return -1;
	}
	// capacity is set last. The slots need no clearing, because next and wrapped keep readers away
	// from a slot until it has been written.
	mod->elems = elems;
	bmeb_log_mod_clear(mod);
	mod->capacity = count;
	return 0;
}

// Only the positions are reset; old text stays in the slots but is no longer treated as the
// previous line, so the next message starts a new entry.
void bmeb_log_mod_clear(struct bmeb_log_mod *mod)
{
	mod->next = 0;
	mod->wrapped = 0;
	mod->spare = 0;
}

void bmeb_trace_mod_reset(void) { bmeb_log_mod_clear(&bmeb_trace_mod); }

// May run again for another handle: a ring that already exists is kept, and all handles share the
// two. The pointers are set even after a failed allocation, which logging tolerates by testing
// elems.
int bmeb_debug_mod_init(struct bmeb_handle *h)
{
	int rc = 0;
	if (bmeb_err_mod.elems == nullptr && bmeb_log_mod_init(&bmeb_err_mod, BMEB_LOG_ELEMS) != 0)
		rc = -1;
	if (bmeb_trace_mod.elems == nullptr && bmeb_log_mod_init(&bmeb_trace_mod, BMEB_LOG_ELEMS) != 0)
		rc = -1;
	h->log_mod = &bmeb_err_mod;
	h->trace_mod = &bmeb_trace_mod;
	return rc;
}

const struct bmeb_log_elem *bmeb_log_last(const struct bmeb_log_mod *mod)
{
	if (mod->elems == nullptr)
		return nullptr;
	if (mod->next > 0)
		return &mod->elems[mod->next - 1];
	return mod->wrapped ? &mod->elems[mod->capacity - 1] : nullptr;
}

// Replaces the handle's whole flag word. Reset bits in it take effect when bmeb_dbg_flag_proc
// runs, at the next frame through bmeb_rx_frame.
void bmeb_set_trace_options(struct bmeb_handle *h, const struct bmeb_trace_op *op)
{
	memcpy(h->trace_op, op, sizeof(h->trace_op));
	h->dbg_flags = op->dbg_flags;
}

namespace {

int bmeb_trace_options(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg1;
	(void)arg2;
	if (req->newptr != nullptr) {
		struct bmeb_trace_op op;
		// Read into a local first, so a failed copy leaves the current settings untouched.
		int err = SYSCTL_IN(req, &op, sizeof(op));
		if (err != 0)
			return err;
		trace_op = op;
		if (kernel_bmeb_h != nullptr)
			bmeb_set_trace_options(kernel_bmeb_h, &trace_op);
		return 0;
	}
	return SYSCTL_OUT(req, &trace_op, sizeof(trace_op));
}

} // namespace

SYSCTL_PROC(_debug, OID_AUTO, bmeb_trace, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0, bmeb_trace_options, "S",
    "BMEB debug");

void bmeb_debug_trace_module_update(struct bmeb_handle *h)
{
	struct bmeb_trace_op op;
	memcpy(&op, h->trace_op, sizeof(h->trace_op));
	if (op.flags == 0)
		return;
	const struct bmeb_pkt_ctx *c = &h->ctx;
	// One matching criterion is enough: with the DMAC and CID flags set, a frame from the chosen
	// client is traced whatever its destination.
	bool match = ((op.flags & BMEB_TRACE_DMAC) && memcmp(c->dmac, op.dmac, 6) == 0) ||
	    ((op.flags & BMEB_TRACE_SMAC) && memcmp(c->smac, op.smac, 6) == 0) ||
	    ((op.flags & BMEB_TRACE_CID) && op.cid == c->in_cid);
	if (!match)
		return;
	bmeb_trace("%02x:%02x:%02x:%02x:%02x:%02x-%02x:%02x:%02x:%02x:%02x:%02x-Eth %#x - Vtag %#x, NH %d Client %d",
	    c->dmac[0], c->dmac[1], c->dmac[2], c->dmac[3], c->dmac[4], c->dmac[5], c->smac[0], c->smac[1], c->smac[2],
	    c->smac[3], c->smac[4], c->smac[5], c->ether_type, c->vlan, c->nh_idx, (int)c->in_cid);
}

void bmeb_debug_info_update(struct bmeb_handle *h, uint32_t reason)
{
	// Only the newest record is compared, so drops A, A, B, A give three records with counts 2, 1
	// and 1. The test precedes the full check, so a repeat is still counted when no slot is left.
	if (h->dbg_rec_idx > 0) {
		struct bmeb_dbg_rec *last = &h->dbg_recs[h->dbg_rec_idx - 1];
		if (last->reason == reason && memcmp(&last->ctx, &h->ctx, sizeof(h->ctx)) == 0) {
			last->count++;
			return;
		}
	}
	if (h->dbg_rec_idx >= BMEB_DBG_RECS) {
		// A full table keeps its records and ignores new ones unless dbg_rearm is set. That flag
		// is used up by one restart from slot 0.
		if (!h->dbg_rearm)
			return;
		h->dbg_rearm = 0;
		h->dbg_rec_idx = 0;
	}
	struct bmeb_dbg_rec *r = &h->dbg_recs[h->dbg_rec_idx++];
	r->ctx = h->ctx;
	r->reason = reason;
	r->count = 1;
}

void bmeb_dbg_flag_proc(struct bmeb_handle *h)
{
	// Each reset bit is cleared once served, so one request causes one reset and later frames do
	// not repeat it.
	if (h->dbg_flags & BMEB_DBG_RESET_RECS) {
		h->dbg_rec_idx = 0;
		bmeb_error("bmeb_dbg_flag_proc RESET PKT REC done.");
		h->dbg_flags &= ~BMEB_DBG_RESET_RECS;
	}
	if (h->dbg_flags & BMEB_DBG_RESET_TRACE) {
		bmeb_trace_mod_reset();
		bmeb_error("bmeb_dbg_flag_proc RESET trace done.");
		h->dbg_flags &= ~BMEB_DBG_RESET_TRACE;
	}
}

void bmeb_debug_cinfo_dump(const struct bmeb_client_info *info, uint32_t cid)
{
	if (info == nullptr)
		return;
	bmeb_error("Id :%d  Type :%d  Name :%s\n", (int)cid, (int)info->type, info->name);
	// Only interface and protocol clients have a key to print; k stays null for other types, which
	// get just their type number.
	const struct bmeb_key *k = nullptr;
	if (info->type == BMEB_CLIENT_IFD)
		k = &info->u.ifd.key;
	else if (info->type == BMEB_CLIENT_PROTO)
		k = &info->u.proto.key;
	if (k == nullptr) {
		bmeb_error("Client type %d\n", (int)info->type);
		return;
	}
	bmeb_error("Proto L2-type %d l3-addr %u MAC %02x:%02x:%02x:%02x:%02x:%02x\n", k->l2_type, k->l3_addr, k->mac[0],
	    k->mac[1], k->mac[2], k->mac[3], k->mac[4], k->mac[5]);
}

void bmeb_mem_dump(const uint8_t *data, int len, const char *label)
{
	printf("bmeb: %s -\n", label);
	for (int i = 0; i < len; i++)
		printf("%02x", data[i]);
	printf("\n");
}
