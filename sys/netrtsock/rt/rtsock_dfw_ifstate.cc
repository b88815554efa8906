// Ifstate type 7: the records of firewall filters. Adds and changes reach
// the stream's readers as type-14 messages with the program's full size and
// its 344-byte head; a delete carries a head holding only the filter's
// name, kept on the record until every client has consumed it.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/dfw.h"
#include "sys/net/dfw/dfw.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Gives each firewall filter a record in the ifstate stream and reports filter changes to the
// firewall topic. The filter layer drives attach, change and detach through rts_dfw_update, and
// the ifstate layer calls back through rts_dfw_methods. While the filter lives, its data is read
// through rts_ifs_ptr, which leads to the filter's own ifstate field; detach copies index, family,
// target and name into the tail, which serves readers from then on. The topic path, rts_dfwmreport
// to rts_dfwmreporter, uses no records. ifs must stay the first member, because rec_of casts
// between the two types.
struct rts_dfw_ifstate {
	struct rts_ifstate ifs;
	uint32_t index;                    // the tail, written at detach
	uint8_t family;
	// The image's dph_target at detach, 0 if the filter had no image.
	uint8_t flavour;
	uint8_t pad[2];
	union rts_client_mask ackmask;
	// Owned by the record and freed with it. Null until detach, and after it too if the filter had
	// no image.
	char *name;
};

struct rts_dfw_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_dfw_ifstate *>(ifs); }

// Steps back from the address of the ifstate field to the filter around it, so it is right only
// for a field that sits in a dfw_filter.
struct dfw_filter *filter_of(struct rts_ifstate **field)
{
	return field != nullptr ? __containerof(reinterpret_cast<void **>(field), struct dfw_filter, ifstate) : nullptr;
}

// Marks the record with the process and socket behind the current request. Attach, change and
// detach each call it, so the record names whoever touched the filter last.
void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

struct rts_ifstate **field_of(struct dfw_filter *f) { return reinterpret_cast<struct rts_ifstate **>(&f->ifstate); }

int rts_dfwasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	struct rts_dfw_ifstate *r = rec_of(ifs);
	struct mbuf *chain = nullptr;
	int error;
	// A delete is built from the tail alone, as the filter may be gone by the time a slow client
	// reads it.
	if (op == RTM_DELETE) {
		error = rts_dfwdelmput(r->family, r->index, r->name, &chain);
	} else {
		struct dfw_filter *f = ifs->rts_ifs_ptr != nullptr ? filter_of(ifs->rts_ifs_ptr) : nullptr;
		if (f == nullptr || f->image == nullptr)
			return EINVAL;
		// Size is the full program but whole is 0, so only the head travels: a 5000-byte program
		// is announced as 5000 with 344 bytes of data, in a message of 68 + 344 = 412 bytes.
		error = rts_dfwmput(op, 0, f->family, f->index, f->image_len, 0, 0, f->image, 0, &chain);
	}
	if (error != 0)
		return ENOBUFS;
	return rts_inputifstate_idl(chain, ifs, rtcb);
}

void rts_dfw_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_dfw_ifstate *r = rec_of(ifs);
	// The mask is part of the record, so it must be released before the record is freed.
	ifs_mask_release(IFS_TYPE_DFW, &r->ackmask);
	if (r->name != nullptr)
		free(r->name, M_IFSTATE);
	free(r, M_IFSTATE);
}

// The trace record: index, family, flavour (0 while the filter lives).
int rts_dfw_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	constexpr int LEN = 20;
	// A null buffer only asks for the length. Otherwise bytes 0 to 3 hold the index in host order,
	// byte 4 the family, byte 5 the flavour, and the rest stay 0.
	if (buffer == nullptr)
		return LEN;
	struct rts_dfw_ifstate *r = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
	const struct dfw_filter *f = field != nullptr ? filter_of(field) : nullptr;
	uint8_t *b = static_cast<uint8_t *>(buffer);
	memset(b, 0, LEN);
	uint32_t index = f != nullptr ? f->index : r->index;
	memcpy(b, &index, 4);
	b[4] = f != nullptr ? f->family : r->family;
	b[5] = f != nullptr ? 0 : r->flavour;
	return LEN;
}

void *rts_dfw_get_handle(struct rts_ifstate *ifs, int which)
{
	return rts_ifstate_part({ nullptr, nullptr, &rec_of(ifs)->ackmask, nullptr }, ifs, which);
}

void rts_dfw_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	struct rts_dfw_ifstate *r = rec_of(ifs);
	const struct dfw_filter *f = ifs->rts_ifs_ptr != nullptr ? filter_of(ifs->rts_ifs_ptr) : nullptr;
	// The target is read from the image, so a live filter without one is logged from the tail,
	// which is still zero before detach.
	if (f != nullptr && f->image != nullptr)
		snprintf(buf, (size_t)len, "%s  DFW: af %d fil %d flav %d\n", tag, f->family, (int)f->index,
		    f->image->dph_target);
	else
		snprintf(buf, (size_t)len, "%s  DFW: af %d fil %d flav %d\n", tag, r->family, (int)r->index, r->flavour);
}

constexpr int OBJ_FIREWALL_FILTER = 15;

// Yields null once the filter is deleted, though the kind is set either way.
void *rts_dfw_filter_object(struct rts_ifstate *ifs, int *kind)
{
	*kind = OBJ_FIREWALL_FILTER;
	return ifs->rts_ifs_ptr != nullptr ? filter_of(ifs->rts_ifs_ptr) : nullptr;
}

// Filled by position, so the entries must keep the order of rts_ifstate_methods; a null is a
// method this type doesn't supply.
const struct rts_ifstate_methods rts_dfw_methods = { rts_dfwasyncmsg, nullptr, nullptr, rts_dfw_ifstate_free,
	rts_dfw_ifstate_info, nullptr, rts_dfw_get_handle, rts_dfw_log, rts_dfw_filter_object };

void rts_dfw_ifstate_attach(struct dfw_filter *f)
{
	// Without registered methods the filter simply gets no record; change and detach then find a
	// null ifstate and do nothing.
	if (rts_ifstate_type_methods(IFS_TYPE_DFW) == nullptr)
		return;
	// M_WAITOK may sleep, so attach must be called where that is allowed. M_ZERO leaves the name
	// null and the tail zero until detach.
	auto *r = static_cast<rts_dfw_ifstate *>(malloc(sizeof(rts_dfw_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_DFW, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_dfw_ifstate_attach");
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	// Ties the record to the filter's ifstate field. On failure the steps are undone in reverse
	// and the field is cleared, so that later calls don't follow a pointer to the freed record.
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_DFW, field_of(f), &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_DFW, &r->ackmask);
		free(r, M_IFSTATE);
		f->ifstate = nullptr;
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_dfw_ifstate_attach");
		return;
	}
	stamp_sender(ident);
}

void rts_dfw_ifstate_change(struct dfw_filter *f)
{
	auto *ifs = static_cast<struct rts_ifstate *>(f->ifstate);
	if (ifs == nullptr)
		return;
	// Stamped before the change is announced, so that the announcement carries the new sender.
	stamp_sender(&ifs->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, 0);
}

void rts_dfw_ifstate_detach(struct dfw_filter *f)
{
	auto *ifs = static_cast<struct rts_ifstate *>(f->ifstate);
	if (ifs == nullptr)
		return;
	struct rts_dfw_ifstate *r = rec_of(ifs);
	stamp_sender(&ifs->rts_ifs_ident);
	// The tail must be complete before the delete below, since delete messages read nothing else.
	r->index = f->index;
	r->family = f->family;
	r->flavour = f->image != nullptr ? f->image->dph_target : 0;
	if (f->image != nullptr) {
		// The name field needn't be terminated, so the scan is bounded. For "abc" n is 4: three
		// bytes are copied and the zeroed fourth ends the string.
		size_t n = strnlen(f->image->dph_name, DFW_NAME_LEN - 1) + 1;
		r->name = static_cast<char *>(malloc(n, M_IFSTATE, M_WAITOK | M_ZERO));
		if (r->name != nullptr)
			memcpy(r->name, f->image->dph_name, n - 1);
		else
			log(LOG_ERR, "Allocation Failed for filter (%.*s)\n", (int)(n - 1), f->image->dph_name);
	}
	// From here the record belongs to the ifstate layer, which gives it back through
	// rts_dfw_ifstate_free. The filter drops its pointer at once.
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	f->ifstate = nullptr;
}

const struct dfw_update_ops rts_dfw_update = { rts_dfwmreport, rts_dfw_ifstate_attach, rts_dfw_ifstate_change,
	rts_dfw_ifstate_detach };

// Slots 0 up to this count are in use; rts_dfwmreport calls just those.
int rts_dfwmlisteners;   // Giant
rts_listener<rts_dfwm_listener_fn> rts_dfwmreporters[RTS_MAX_LISTENERS];   // Giant

// The topic list is registered as the callback's argument and comes back as arg in
// rts_dfwmreporter.
int topic_dfw_register(int unregister, struct rts_topic_list *list)
{
	return rts_dfwmregister(unregister, rts_dfwmreporter, list);
}

void rts_dfw_ifstate_init(void *)
{
	dfw_update_ops_register(&rts_dfw_update);
	rts_topic_register[RTS_TOPIC_DFW] = topic_dfw_register;
	// families wait for the filters they bind
	rts_services.dfw_filter_get_ifstate = dfw_filter_get_ifstate;
	// Tested after the hooks above are set, so the topic works even without an ifstate registry;
	// filters then get no records.
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_DFW, &rts_dfw_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_dfw_ifstate", __LINE__);
}

} // namespace

uint32_t rts_dfwdelmlen(void) { return sizeof(dfw_msg_rec); }

// Builds a zeroed head with the name at its usual offset, cut to fit and terminated. A null name
// leaves the head all zero.
int rts_dfwdelmput(uint8_t family, uint32_t index, const char *name, struct mbuf **list)
{
	uint8_t head[DPH_SIZE] = {};
	if (name != nullptr)
		strlcpy(reinterpret_cast<char *>(head) + __builtin_offsetof(struct dph, dph_name), name, DFW_NAME_LEN);
	return rts_dfwmput(RTM_DELETE, 0, family, index, 0, 0, 0, head, 0, list);
}

int rts_dfwmregister(int unregister, rts_dfwm_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_dfwmreporters, &rts_dfwmlisteners, unregister, cb, arg);
}

void rts_dfwmreport(int op, uint8_t family, uint32_t index, uint32_t size, const struct dph *image)
{
	// Operations outside the range RTM_ADD to RTM_DELETE reach no listener.
	if (op < RTM_ADD || op > RTM_DELETE)
		return;
	for (int i = 0; i < rts_dfwmlisteners; i++)
		rts_dfwmreporters[i].cb(rts_dfwmreporters[i].arg, op, family, index, size, image);
}

// The program's head; a delete's size is the size the filter had.
void rts_dfwmreporter(void *arg, int op, uint8_t family, uint32_t index, uint32_t size, const struct dph *image)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (list == nullptr || image == nullptr)
		return;
	struct mbuf *chain = nullptr;
	// If the message can't be built, rts_bumpseq is called for the topic in its place, so the lost
	// update isn't passed over in silence.
	if (rts_dfwmput(op, 0, family, index, size, 0, 0, image, 0, &chain) != 0 || chain == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_DFW);
		return;
	}
	rts_input_idl(chain, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
}

struct dfw_filter *rts_dfw_filter_of(const struct rts_ifstate *ifs)
{
	// The type must be checked first: stepping back from another type's field would give an
	// address that is no filter.
	if (ifs == nullptr || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_DFW || ifs->rts_ifs_ptr == nullptr)
		return nullptr;
	return filter_of(ifs->rts_ifs_ptr);
}

// The counterpart of rts_dfw_filter_of: for a type 7 record exactly one of the two succeeds. The
// outputs are written only when it returns true.
bool rts_dfw_deleted(const struct rts_ifstate *ifs, uint32_t *index, uint8_t *family, uint8_t *target)
{
	if (ifs == nullptr || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_DFW || ifs->rts_ifs_ptr != nullptr)
		return false;
	const auto *r = reinterpret_cast<const rts_dfw_ifstate *>(ifs);
	*index = r->index;
	*family = r->family;
	*target = r->flavour;
	return true;
}

// The string stays the record's own and is freed with it, so a caller must not free it or keep it
// longer than the record.
const char *rts_dfw_deleted_name(const struct rts_ifstate *ifs)
{
	if (ifs == nullptr || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_DFW || ifs->rts_ifs_ptr != nullptr)
		return nullptr;
	return reinterpret_cast<const rts_dfw_ifstate *>(ifs)->name;
}

SYSINIT(rts_dfw_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_dfw_ifstate_init, nullptr);
