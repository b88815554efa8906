// The media plug-in layer: the registry of media operation tables and the
// walks of a device's media list.
#include "sys/netpfe/ifmedia/if_pfe_media.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/if_pfe_bundle_stats.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

namespace {

// Keeps one table of media operations per id and runs a device's requests through the contexts in
// its media list. A module registers its table first; a list is then built from ids or from a bit
// mask, each entry pairing an id with the context that table's alloc made. The walks look the
// table up again by id, so it must stay valid for as long as a list names it. Some walks visit
// each entry that fills the wanted slot, others stop at the first that answers, and they treat a
// null list as empty.
const struct if_pfe_media_ops *reg_medias[IF_PFE_MEDIA_MAX];

constexpr uint16_t MSG_ALARM_ASSERT = 16, MSG_ALARM_CLEAR = 17;

// The range check comes before the array read, so an id of 13 or more gives null just like an id
// nobody registered; callers need to test only for null.
const struct if_pfe_media_ops *ops_of(uint32_t media) { return media < IF_PFE_MEDIA_MAX ? reg_medias[media] : nullptr; }

void ctx_free(uint32_t media, void *ctx)
{
	if (ctx == nullptr)
		return;
	const struct if_pfe_media_ops *o = ops_of(media);
	// A media that fills free_ctx owns the release of its context; without that slot the context
	// is taken to be a plain M_DEVBUF allocation.
	if (o != nullptr && o->free_ctx != nullptr)
		o->free_ctx(ctx);
	else
		free(ctx, M_DEVBUF);
}

// Entries for the ids after those the list holds; on a failure the
// contexts made here are given back and the count is left alone.
int fill(struct if_pfe_media_list *list, const uint32_t *ids, uint32_t count, void *arg, const char *fn)
{
	const uint32_t first = list->count;
	// The count is compared with the space left rather than added first, so a huge count cannot
	// wrap. With 10 entries held, 3 more fit and 4 are refused before any context is made.
	if (count > IF_PFE_MEDIA_MAX - first)
		return ENOMEM;
	for (uint32_t i = 0; i < count; i++) {
		const struct if_pfe_media_ops *o = ops_of(ids[i]);
		void *ctx = nullptr;
		// Both failures leave ctx null: alloc runs only when the table exists and the slot is
		// filled, and its result lands in ctx inside the condition. The one test below therefore
		// covers an unknown media, a missing alloc and a failed one.
		if (o == nullptr)
			log(LOG_ERR, "%s: Media %u is not registered.", fn, (unsigned)ids[i]);
		else if (o->alloc == nullptr || (ctx = o->alloc(arg)) == nullptr)
			log(LOG_ERR, "%s: Unable to allocate media object for media %u.", fn, (unsigned)ids[i]);
		if (ctx == nullptr) {
			for (uint32_t k = 0; k < i; k++) {
				free(list->entry[first + k].ctx, M_DEVBUF);
				list->entry[first + k] = {};
			}
			return ENOMEM;
		}
		// Entries are written past the current count, where the walks do not look; they become
		// visible together when the count is raised after the loop.
		list->entry[first + i] = { ids[i], ctx };
	}
	// The space check above keeps the sum at 13 or less, so it fits the 8-bit count.
	list->count = (uint8_t)(first + count);
	return 0;
}

uint32_t ids_of_mask(uint32_t mask, uint32_t ids[IF_PFE_MEDIA_MAX])
{
	uint32_t n = 0;
	// Stops at bit 12, which also bounds the writes to ids. Mask 0x2005 has bits 0, 2 and 13 set
	// and gives ids 0 and 2 with a count of 2.
	for (uint32_t i = 0; i < IF_PFE_MEDIA_MAX; i++)
		if (mask & (1u << i))
			ids[n++] = i;
	return n;
}

const struct if_pfe_media_param *param_of(const struct if_pfe_media_param *params, uint32_t count, uint32_t media)
{
	// A null params array is the same as no match, so callers may pass none; with duplicate media
	// ids the first record wins.
	for (uint32_t i = 0; params != nullptr && i < count; i++)
		if (params[i].media == media)
			return &params[i];
	return nullptr;
}

// The first entry whose media answers for the option and has the slot.
template <typename Slot> const struct if_pfe_media_entry *answering(const struct if_pfe_media_list *list,
    uint16_t opt, Slot slot)
{
	for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
		const struct if_pfe_media_entry &e = list->entry[i];
		const struct if_pfe_media_ops *o = ops_of(e.media);
		// Support for the option and a filled slot are tested together, so a media that knows the
		// option but cannot perform this operation is passed over and a later one may still
		// answer.
		if (o != nullptr && o->opt_supported != nullptr && o->opt_supported(e.ctx, opt) && slot(o))
			return &e;
	}
	return nullptr;
}

} // namespace

int if_pfe_media_register(uint32_t media, const struct if_pfe_media_ops *ops)
{
	if (media >= IF_PFE_MEDIA_MAX || ops == nullptr)
		return EINVAL;
	if (reg_medias[media] != nullptr)
		return EEXIST;
	// Stores the pointer, not a copy, so the table must outlive its use here. Nothing in this
	// layer empties a slot again.
	reg_medias[media] = ops;
	return 0;
}

struct if_pfe_media_list *if_pfe_media_alloc(const uint32_t *ids, uint32_t count, void *arg)
{
	auto *list = static_cast<struct if_pfe_media_list *>(
	    malloc(sizeof(struct if_pfe_media_list), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (list == nullptr)
		return nullptr;
	// A zero count skips the fill and yields a valid empty list, to which entries can be added
	// later; the ids pointer is not read then.
	if (count != 0 && fill(list, ids, count, arg, "if_pfe_media_alloc") != 0) {
		free(list, M_DEVBUF);
		return nullptr;
	}
	return list;
}

struct if_pfe_media_list *if_pfe_media_alloc_from_mstr(uint32_t mask, void *arg)
{
	uint32_t ids[IF_PFE_MEDIA_MAX];
	// A mask without a bit in 0 to 12 gives an empty list, not null, so null here still means
	// failure.
	return if_pfe_media_alloc(ids, ids_of_mask(mask, ids), arg);
}

int if_pfe_media_add(struct if_pfe_media_list *list, const uint32_t *ids, uint32_t count, void *arg)
{
	if (list == nullptr)
		return EINVAL;
	return fill(list, ids, count, arg, "if_pfe_media_add");
}

int if_pfe_media_add_from_mstr(struct if_pfe_media_list *list, uint32_t mask, void *arg)
{
	uint32_t ids[IF_PFE_MEDIA_MAX];
	return if_pfe_media_add(list, ids, ids_of_mask(mask, ids), arg);
}

void if_pfe_media_free(struct if_pfe_media_list *list)
{
	if (list == nullptr)
		return;
	// Each context goes back through its own media's table before the list memory is released,
	// since the entries live inside the list.
	for (uint32_t i = 0; i < list->count; i++)
		ctx_free(list->entry[i].media, list->entry[i].ctx);
	free(list, M_DEVBUF);
}

int if_pfe_media_svcs_avail(const struct if_pfe_media_list *list, uint32_t media)
{
	for (uint32_t i = 0; list != nullptr && i < list->count; i++)
		if (list->entry[i].media == media)
			return 1;
	return 0;
}

uint32_t if_pfe_media_get_tlv_len(const struct if_pfe_media_list *list, uint32_t arg1, uint32_t arg2)
{
	uint32_t n = 0;
	for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
		const struct if_pfe_media_ops *o = ops_of(list->entry[i].media);
		// A media without a tlv_len slot adds nothing to the sum. The callback gets its entry as a
		// writable pointer even though the list is const here.
		if (o != nullptr && o->tlv_len != nullptr)
			n += o->tlv_len(list->entry[i].ctx, arg1, arg2, const_cast<struct if_pfe_media_entry *>(&list->entry[i]));
	}
	return n;
}

uint32_t if_pfe_media_get_stat_tlv_buf_len(const struct if_pfe_media_list *list)
{
	// Adds up two length queries that differ in the first argument, with the second fixed at 1. If
	// the media report 12 bytes for the first and 20 for the second, the result is 32.
	return if_pfe_media_get_tlv_len(list, 0, 1) + if_pfe_media_get_tlv_len(list, 1, 1);
}

// Packs the media's output back to back and returns the total. No room is passed to the callbacks,
// so the caller must supply a buffer large enough for all of them.
uint32_t if_pfe_media_put_tlv(const struct if_pfe_media_list *list, void *arg, uint8_t *out)
{
	uint32_t total = 0;
	for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
		const struct if_pfe_media_ops *o = ops_of(list->entry[i].media);
		if (o == nullptr || o->put_tlv == nullptr)
			continue;
		// Reset for each media, so a callback that leaves it alone advances nothing. If the first
		// writes 12 bytes and the next 20, the second starts at out + 12 and the total is 32.
		uint32_t written = 0;
		o->put_tlv(list->entry[i].ctx, arg, out + total, &written);
		total += written;
	}
	return total;
}

int if_pfe_media_config_tlv(uint32_t type, const void *tlv, const struct if_pfe_media_list *list, void *arg1,
    void *arg2)
{
	// The predicate accepts any table, so the first media that supports the type settles the
	// matter: if its config_tlv slot is empty the result is ENOENT and later media are not tried.
	const struct if_pfe_media_entry *e =
	    answering(list, (uint16_t)type, [](const struct if_pfe_media_ops *) { return true; });
	if (e == nullptr)
		return ENOENT;
	const struct if_pfe_media_ops *o = ops_of(e->media);
	return o->config_tlv != nullptr ? o->config_tlv(type, tlv, e->ctx, arg1, arg2) : ENOENT;
}

int if_pfe_media_get_config_opt_value(const struct if_pfe_media_list *list, uint16_t opt, void *arg, uint32_t *out)
{
	if (list == nullptr)
		return 0;
	const struct if_pfe_media_entry *e =
	    answering(list, opt, [](const struct if_pfe_media_ops *o) { return o->get_opt_value != nullptr; });
	// The lookup already required this slot, so the table and the function pointer need no second
	// test. The media's own result is passed back unchanged.
	return e != nullptr ? ops_of(e->media)->get_opt_value(e->ctx, opt, arg, out) : ENOENT;
}

int if_pfe_media_get_config_opt_ptr(const struct if_pfe_media_list *list, uint16_t opt, void *arg, void **out)
{
	if (list == nullptr)
		return 0;
	const struct if_pfe_media_entry *e =
	    answering(list, opt, [](const struct if_pfe_media_ops *o) { return o->get_opt_ptr != nullptr; });
	return e != nullptr ? ops_of(e->media)->get_opt_ptr(e->ctx, opt, arg, out) : ENOENT;
}

int if_pfe_media_set_config_opt_value(const struct if_pfe_media_list *list, uint16_t opt, void *arg1, void *arg2)
{
	if (list == nullptr)
		return 0;
	const struct if_pfe_media_entry *e =
	    answering(list, opt, [](const struct if_pfe_media_ops *o) { return o->set_opt_value != nullptr; });
	return e != nullptr ? ops_of(e->media)->set_opt_value(e->ctx, opt, arg1, arg2) : ENOENT;
}

int if_pfe_media_request_specific_media_info(struct ifd_t *ifd, const struct if_pfe_media_list *list,
    uint32_t media, void *request)
{
	for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
		const struct if_pfe_media_entry &e = list->entry[i];
		const struct if_pfe_media_ops *o = ops_of(e.media);
		// The walk goes on after a success because a list may hold the same id twice; each such
		// entry is asked until one returns non-zero. An id that is not in the list gives 0, not an
		// error.
		if (e.media != media || o == nullptr || o->request_info == nullptr)
			continue;
		if (int r = o->request_info(ifd, e.ctx, request, const_cast<struct if_pfe_media_entry *>(&e)))
			return r;
	}
	return 0;
}

int if_pfe_media_request_media_info(struct ifd_t *ifd, const struct if_pfe_media_list *list, void *request)
{
	for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
		const struct if_pfe_media_entry &e = list->entry[i];
		const struct if_pfe_media_ops *o = ops_of(e.media);
		if (o == nullptr || o->request_info == nullptr)
			continue;
		// The first non-zero result ends the walk; media earlier in the list have already handled
		// the request by then and are not undone.
		if (int r = o->request_info(ifd, e.ctx, request, const_cast<struct if_pfe_media_entry *>(&e)))
			return r;
	}
	return 0;
}

int if_pfe_media_send_tlv_all_media(void *arg, const struct if_pfe_media_list *list, void *arg2,
    const struct if_pfe_media_param *params, uint32_t count)
{
	for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
		const struct if_pfe_media_entry &e = list->entry[i];
		const struct if_pfe_media_ops *o = ops_of(e.media);
		if (o == nullptr || o->send_tlv == nullptr)
			continue;
		const struct if_pfe_media_param *p = param_of(params, count, e.media);
		// A media without a parameter record is still sent to, with value 0 and flags 0. An error
		// stops the walk, leaving later media unsent.
		if (int r = o->send_tlv(arg, e.ctx, arg2, p != nullptr ? p->value : 0, p != nullptr ? p->flags : 0))
			return r;
	}
	return 0;
}

int if_pfe_media_send_tlv_one_media(void *arg, const struct if_pfe_media_list *list, void *arg2, uint32_t media,
    uint32_t value, uint32_t flags)
{
	const struct if_pfe_media_param p = { media, value, flags };
	for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
		if (list->entry[i].media != media)
			continue;
		const struct if_pfe_media_ops *o = ops_of(media);
		// A matching entry without a send_tlv slot is skipped silently, so 0 does not prove that
		// anything was sent.
		if (o != nullptr && o->send_tlv != nullptr)
			if (int r = o->send_tlv(arg, list->entry[i].ctx, arg2, p.value, p.flags))
				return r;
	}
	return 0;
}

void if_pfe_media_clear_stats(const struct if_pfe_media_list *list)
{
	for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
		const struct if_pfe_media_ops *o = ops_of(list->entry[i].media);
		if (o != nullptr && o->clear_stats != nullptr)
			o->clear_stats(list->entry[i].ctx);
	}
}

int if_pfe_media_force_media_down(void *arg1, const struct if_pfe_media_list *list, uint32_t media, void *arg2,
    void *arg3)
{
	for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
		const struct if_pfe_media_entry &e = list->entry[i];
		if (e.media != media)
			continue;
		const struct if_pfe_media_ops *o = ops_of(media);
		if (e.ctx != nullptr && o != nullptr && o->force_down != nullptr)
			return o->force_down(arg1, e.ctx, arg2, arg3);
		// The first entry with the id decides. If it has no context or no force_down slot, the
		// search ends here and a second entry of the same id is not tried.
		return ENOENT;
	}
	return ENOENT;
}

int if_pfe_media_handle_ifd_ipcs(struct ifd_t *ifd, const struct if_pfe_media_list *list, const uint8_t *msg,
    void *arg, const struct if_pfe_media_param *params, uint32_t count)
{
	static const char fn[] = "if_pfe_media_handle_ifd_ipcs";
	if (msg == nullptr)
		return EINVAL;
	struct pfe_ipc_hdr h;
	// The header is copied out, so the message pointer needs no particular alignment. No length
	// comes with it: the caller must guarantee at least a full header.
	memcpy(&h, msg, sizeof(h));
	const uint8_t *body = msg + sizeof(h);
	if (h.subtype == MSG_ALARM_ASSERT || h.subtype == MSG_ALARM_CLEAR) {
		const bool asserted = h.subtype == MSG_ALARM_ASSERT;
		for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
			const struct if_pfe_media_entry &e = list->entry[i];
			const struct if_pfe_media_ops *o = ops_of(e.media);
			if (o == nullptr || o->alarm == nullptr)
				continue;
			const struct if_pfe_media_param *p = param_of(params, count, e.media);
			// A media without a parameter record gets -1 as its value, which keeps it apart from a
			// configured 0. A failure is logged and the walk continues, so one handler cannot keep
			// the alarm from the others.
			if (int r = o->alarm(ifd, e.ctx, body, asserted, p != nullptr ? (int32_t)p->value : -1))
				log(LOG_WARNING, "%s: Alarm Handling for media %u returned err %d on Alarm %s.\n", fn,
				    (unsigned)e.media, r, asserted ? "Assert" : "Clear");
		}
		// An alarm message counts as handled even when no media has an alarm slot or one of them
		// failed.
		return 0;
	}
	for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
		const struct if_pfe_media_entry &e = list->entry[i];
		const struct if_pfe_media_ops *o = ops_of(e.media);
		// Both slots must be filled before accepts is asked, so a media without a handler cannot
		// claim a message and hide it from a later one.
		if (o != nullptr && o->accepts != nullptr && o->handle_ipc != nullptr && o->accepts(e.ctx, h.subtype))
			return o->handle_ipc(ifd, e.ctx, msg, arg);
	}
	log(LOG_WARNING, "%s: %s Unable to find handler for message subtype %u.\n", fn,
	    ifd != nullptr ? ifd->ifd_name : "", (unsigned)h.subtype);
	return ENOENT;
}

int if_pfe_media_send_input_if_ifss(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (ifd == nullptr || peer == nullptr)
		return 0;
	return if_pfe_ifd_ioctl_update(peer, static_cast<struct rts_ifstate *>(ifd->ifd_ifstate));
}

int if_msg_send_media_pass_thru(const struct if_pfe_media_pass_thru_args *args, const struct if_pfe_pass_thru *node)
{
	if (args == nullptr || node == nullptr)
		return EINVAL;
	// A null list inside args skips the loop and gives ENOENT, which the caller below treats as a
	// failure of the whole walk.
	for (uint32_t i = 0; args->list != nullptr && i < args->list->count; i++) {
		const struct if_pfe_media_entry &e = args->list->entry[i];
		const struct if_pfe_media_ops *o = ops_of(e.media);
		if (o == nullptr || o->accepts == nullptr || o->pass_thru == nullptr || !o->accepts(e.ctx, node->subtype))
			continue;
		const struct if_pfe_media_param *p = param_of(args->params, args->count, e.media);
		return o->pass_thru(e.ctx, const_cast<struct if_pfe_pass_thru *>(node), args->peer,
		    p != nullptr ? p->value : 0, p != nullptr ? p->flags : 0);
	}
	return ENOENT;
}

int if_pfe_media_send_ifss_pass_thru(struct ifd_t *ifd, const struct if_pfe_media_list *list,
    struct pfe_peer_t *peer, const struct if_pfe_media_param *params, uint32_t count)
{
	if (ifd == nullptr || peer == nullptr || ifd->ifd_pfe == nullptr)
		return 0;
	// The device keeps the latest value of each media record; each peer
	// gets them all with the device's update.
	const struct ifd_pfe *rec = ifd->ifd_pfe;
	const struct if_pfe_media_pass_thru_args args = { list, peer, params, count };
	for (uint32_t i = 0; rec->pass_thru != nullptr && i < rec->pass_thru_count; i++) {
		// The record array also holds other kinds, which are stepped over without counting as
		// errors.
		if (rec->pass_thru[i].kind != IF_PFE_PASS_THRU_MEDIA)
			continue;
		// Any non-zero result stops the replay, including the ENOENT of a record no media accepts,
		// so the records after it are not sent in this call.
		if (int e = if_msg_send_media_pass_thru(&args, &rec->pass_thru[i]))
			return e;
	}
	return 0;
}

int if_pfe_counters_lsi_stats_alloc(struct if_pfe_peer_counters *rec, struct malloc_type *type)
{
	// Repeating the call is harmless: an existing block is kept with its contents and 0 is
	// returned.
	if (rec == nullptr || rec->extra != nullptr)
		return 0;
	rec->extra = static_cast<struct if_pfe_extra_block *>(
	    malloc(sizeof(struct if_pfe_extra_block), type, M_NOWAIT | M_ZERO));
	return rec->extra != nullptr ? 0 : ENOMEM;
}

void if_pfe_counters_lsi_stats_free(struct if_pfe_peer_counters *rec, struct malloc_type *type)
{
	if (rec == nullptr || rec->extra == nullptr)
		return;
	free(rec->extra, type);
	// Clearing the pointer makes a second free do nothing and lets a later alloc create a new
	// block. The type must be the one given to the alloc.
	rec->extra = nullptr;
}
