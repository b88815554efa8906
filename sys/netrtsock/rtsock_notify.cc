// Notify records: a forwarding engine's broadcast to the other consumers
// and a daemon's next-hop notifications, chained for the client types that
// take them and deleted as soon as nobody is interested.
#include "sys/netrtsock/rtsock_notify.h"

#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct rts_notify_ifstate *notify_ifstate_ident_head;   // Giant
struct rts_notify_msg_ops rts_notify_msg_hooks;          // set once by the message layer
int rts_notify_listerners;                               // Giant

namespace {

// Stands in the object field while a record is added: it has no object.
struct rts_ifstate *notify_dummy_;

constexpr uint32_t TYPEMASK_BROADCAST = 1u << IFSTATE_CLIENT_RE_PEER | 1u << IFSTATE_CLIENT_PFE_PEER;
constexpr uint32_t TYPEMASK_NH = 1u << IFSTATE_CLIENT_USER_DAEMON | 1u << IFSTATE_CLIENT_RE_PEER;
constexpr uint16_t MODE_BROADCAST = IFS_F_PFE_DEL_WINS;

rts_notify_ifstate *notify_alloc(uint32_t payload)
{
	return static_cast<rts_notify_ifstate *>(
	    malloc(sizeof(rts_notify_ifstate) + payload, M_IFSTATE, M_NOWAIT | M_ZERO));
}

} // namespace

int rts_notify_pfe_broadcast_ifstate_attach(rts_notify_ifstate **out, const void *src, uint32_t *mask, uint16_t *mode,
    uint32_t)
{
	auto *b = static_cast<const rts_notify_broadcast_src *>(src);
	if (b == nullptr || (b->len != 0 && b->data == nullptr) || b->len > 0xffff)
		return EINVAL;
	rts_notify_ifstate *n = notify_alloc(sizeof(struct rts_notify_broadcast_head) + b->len);
	if (n == nullptr)
		return ENOMEM;
	auto *head = reinterpret_cast<struct rts_notify_broadcast_head *>(n->payload);
	head->word = b->word;
	head->len = b->len;
	if (b->len != 0)
		memcpy(head + 1, b->data, b->len);
	n->len = sizeof(*head) + b->len;
	*mask = TYPEMASK_BROADCAST;
	*mode |= MODE_BROADCAST;
	*out = n;
	return 0;
}

int rts_notify_nh_ifstate_attach(rts_notify_ifstate **out, const void *src, uint32_t *mask, uint16_t *mode,
    uint32_t subtype)
{
	auto *s = static_cast<const rts_notify_nh_src *>(src);
	if (s == nullptr || s->count == 0 || s->array == nullptr)
		return EINVAL;
	if (s->count > (0x7fffffffu - 4) / RTS_NOTIFY_ENTRY)
		return EINVAL;
	uint32_t len = 4 + s->count * RTS_NOTIFY_ENTRY;
	rts_notify_ifstate *n = notify_alloc(len);
	if (n == nullptr)
		return ENOMEM;
	he32enc(n->payload, s->count);
	for (uint32_t i = 0; i < s->count; i++) {
		uint8_t *e = n->payload + 4 + i * RTS_NOTIFY_ENTRY;
		if (subtype != RTS_NOTIFY_NH_NAMED) {
			const rts_notify_nh_pair &p = static_cast<const rts_notify_nh_pair *>(s->array)[i];
			auto *pe = reinterpret_cast<struct rts_notify_pair_entry *>(e);
			pe->a = p.a;
			pe->b = p.b;
			continue;
		}
		const rts_notify_nh_named &p = static_cast<const rts_notify_nh_named *>(s->array)[i];
		auto *ne = reinterpret_cast<struct rts_notify_named_entry *>(e);
		ne->v0 = p.v0;
		if (p.name != nullptr && p.name_len <= RTS_NOTIFY_NAME_MAX)
			memcpy(ne->name, p.name, p.name_len);
		ne->name_len = (uint16_t)p.name_len;
		ne->v264 = p.v264;
		ne->v272 = p.v272;
	}
	n->len = len;
	*mask = TYPEMASK_NH;
	*mode = 0;
	*out = n;
	return 0;
}

namespace {

void list_append(rts_notify_ifstate *n)
{
	rts_notify_ifstate **at = &notify_ifstate_ident_head;
	while (*at != nullptr)
		at = &(*at)->next;
	n->prev = at;
	n->next = nullptr;
	*at = n;
}

void list_remove(rts_notify_ifstate *n)
{
	if (n->prev == nullptr)
		return;
	*n->prev = n->next;
	if (n->next != nullptr)
		n->next->prev = n->prev;
	n->next = nullptr;
	n->prev = nullptr;
}

rts_notify_ifstate *notify_of(struct rts_ifstate_ident *ident)
{
	return reinterpret_cast<rts_notify_ifstate *>(rts_ifstate_of_ident(ident));
}

} // namespace

int rts_notifyasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **)
{
	rts_notify_ifstate *n = notify_of(ident);
	if (op != RTM_ADD || n->subtype > RTS_NOTIFY_NH_NAMED || rts_notify_msg_hooks.mput == nullptr)
		return 0;
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return 0;
	struct mbuf *chain = nullptr;
	int error = rts_notify_msg_hooks.mput(op, n, *owner, &chain);
	if (error != 0)
		return error;
	return rts_inputifstate_idl(chain, &n->base, rtcb);
}

void rts_notify_ifstate_free(struct rts_ifstate *ifs)
{
	auto *n = reinterpret_cast<rts_notify_ifstate *>(ifs);
	list_remove(n);
	ifs_mask_release(IFS_TYPE_NOTIFY, &n->ack);
	free(n, M_IFSTATE);
}

int rts_notify_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *out)
{
	rts_notify_ifstate *n = notify_of(ident);
	uint8_t *p = static_cast<uint8_t *>(out);
	switch (n->subtype) {
	case RTS_NOTIFY_PFE_BROADCAST:
		if (p != nullptr) {
			he32enc(p, 1);
			memcpy(p + 4, n->payload, n->len);
		}
		return (int)(n->len + 4);
	case RTS_NOTIFY_NH_A:
	case RTS_NOTIFY_NH_B:
		if (p != nullptr) {
			he32enc(p, n->subtype);
			memcpy(p + 4, n->payload, n->len);
		}
		return (int)(n->len + 4);
	default:
		return 0;
	}
}

void *rts_notify_get_handle(struct rts_ifstate *ifs, int which)
{
	return rts_ifstate_part({nullptr, nullptr, &reinterpret_cast<rts_notify_ifstate *>(ifs)->ack, nullptr}, ifs,
	    which);
}

namespace {

const rts_ifstate_methods rts_notify_methods = {rts_notifyasyncmsg, nullptr, nullptr, rts_notify_ifstate_free,
    rts_notify_ifstate_info, nullptr, rts_notify_get_handle, nullptr, nullptr};

} // namespace

// The builder of each subtype (index 0 unused).
rts_notify_builder_t *const rts_notify_ifstate_subtype_attach[RTS_NOTIFY_NH_NAMED + 1] = {
	nullptr,
	rts_notify_pfe_broadcast_ifstate_attach,
	rts_notify_nh_ifstate_attach,
	rts_notify_nh_ifstate_attach,
	rts_notify_nh_ifstate_attach,
};

void rts_notify_ifstate_init(void)
{
	int ret = rts_ifstate_register(IFS_TYPE_NOTIFY, &rts_notify_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", __FILE__, __LINE__);
	notify_ifstate_ident_head = nullptr;
}

int rts_notify_ifstate_attach(const void *src, uint32_t subtype)
{
	if (subtype < RTS_NOTIFY_PFE_BROADCAST || subtype > RTS_NOTIFY_NH_NAMED)
		return EINVAL;
	rts_notify_ifstate *n = nullptr;
	uint32_t mask = 0;
	uint16_t mode = 0;
	int error = rts_notify_ifstate_subtype_attach[subtype](&n, src, &mask, &mode, subtype);
	if (error == ENOMEM)
		log(LOG_ERR, "%s:unable to allocate notify ifstate message\n", "rts_notify_ifstate_attach");
	if (error != 0)
		return error;
	if (ifs_mask_init(IFS_TYPE_NOTIFY, &n->ack) != 0) {
		free(n, M_IFSTATE);
		return ENOMEM;
	}
	n->subtype = subtype;
	notify_dummy_ = nullptr;
	struct rts_ifstate_ident *ident = nullptr;
	error = rts_ifstate_selective_add_with_mode(&n->base, IFS_TYPE_NOTIFY, &notify_dummy_, &ident,
	    mask != 0 ? mask : ifstate_all_clients_mask, 1, mode, 0);
	if (error != 0) {
		ifs_mask_release(IFS_TYPE_NOTIFY, &n->ack);
		free(n, M_IFSTATE);
		notify_dummy_ = nullptr;
		return error;
	}
	// No object stands behind it: an orphan from now on.
	notify_dummy_ = nullptr;
	n->base.rts_ifs_ptr = nullptr;
	n->base.rts_ifs_ident.ifs_pid = rts_ifstate_sender_pid();
	n->base.rts_ifs_ident.ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
	list_append(n);
	if (rts_notify_listerners && rts_notify_msg_hooks.report != nullptr)
		rts_notify_msg_hooks.report(n);
	rts_notify_ifstate_try_delete(n, 0);
	return 0;
}

void rts_notify_ifstate_try_delete(struct rts_notify_ifstate *n, int force)
{
	if (n->base.rts_ifs_ident.ifs_flags & IFS_F_DELETING)
		return;   // its delete is on its way already
	if ((force & 0xff) == 0) {
		union rts_client_mask interest;
		if (ifs_mask_init(IFS_TYPE_NOTIFY, &interest) != 0)
			return;
		rts_ifstate_interest_mask(IFS_TYPE_NOTIFY, ifstate_all_clients_mask, &interest);
		bool any = ifs_mask_any(IFS_TYPE_NOTIFY, &interest);
		ifs_mask_release(IFS_TYPE_NOTIFY, &interest);
		if (any)
			return;
	}
	// The delete wants an owner to take the record from: the dummy, for
	// the length of the call.
	notify_dummy_ = &n->base;
	n->base.rts_ifs_ptr = &notify_dummy_;
	if (rts_ifstate_selective_del(&n->base, ifstate_all_clients_mask, 1) != 0) {
		n->base.rts_ifs_ptr = nullptr;   // stays an add; a later try deletes it
		log(LOG_ERR, "%s: no memory for the delete of notify ifstate %p\n", "rts_notify_ifstate_try_delete", n);
	}
	notify_dummy_ = nullptr;
}

void rts_notify_ifstate_detach_all(void)
{
	// The deletes may free records at once: take the next one first.
	for (rts_notify_ifstate *n = notify_ifstate_ident_head, *next; n != nullptr; n = next) {
		next = n->next;
		rts_notify_ifstate_try_delete(n, 1);
	}
}

int rts_notify_ifstate_count(void)
{
	int c = 0;
	for (rts_notify_ifstate *n = notify_ifstate_ident_head; n != nullptr; n = n->next)
		c++;
	return c;
}

static void rts_notify_sysinit(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	rts_notify_ifstate_init();
	rtsock_peer_unconsumed_obj_init();
}
SYSINIT(rts_notify_ifstate, SI_SUB_IFSTATE, SI_ORDER_ANY, rts_notify_sysinit, nullptr);
