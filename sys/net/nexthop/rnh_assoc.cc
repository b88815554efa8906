// The association engine: events per owner, parents per event in a small
// hash, and the two-pass creation (see rnh_assoc.h). All memory is taken
// without sleeping; the commit pass uses what the preparation pass took
// and allocates directly, with a log line, only when a buffer is missing.
#include "sys/net/nexthop/rnh_assoc.h"

#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_ASSOC, "assoc", "next-hop associations");

namespace {

bool prep(const struct assoc_arg_t *arg)
{
	return arg != nullptr && (arg->mode & ASSOC_MODE_PREP);
}

struct assoc_parent_t **new_table(uint32_t size)
{
	return static_cast<struct assoc_parent_t **>(
	    malloc(size * sizeof(struct assoc_parent_t *), M_ASSOC, M_NOWAIT | M_ZERO));
}

// A size the hash can use: a power of two, at least 1.
uint32_t table_size(uint32_t size)
{
	if (size == 0 || (size & (size - 1)) != 0)
		return ASSOC_HASH_DEFAULT;
	return size;
}

// The preparation record's queues of events and of parents.
template <typename T> void queue_append(T **head, T **tail, T *x)
{
	x->next = nullptr;
	if (*tail != nullptr)
		(*tail)->next = x;
	else
		*head = x;
	*tail = x;
}

template <typename T> T *queue_take(T **head, T **tail)
{
	T *x = *head;
	if (x != nullptr) {
		*head = x->next;
		if (*head == nullptr)
			*tail = nullptr;
		x->next = nullptr;
	}
	return x;
}

void free_event(struct assoc_event_t *ev)
{
	if (ev->hash != nullptr)
		free(ev->hash, M_ASSOC);
	free(ev, M_ASSOC);
}

} // namespace

uint32_t assoc_parent_hash(const void *key, uint32_t size)
{
	uint32_t k = (uint32_t)(uintptr_t)key;
	return ((k >> 16) + (k >> 8) + k) & (size - 1);
}

struct assoc_event_t *assoc_lookup_event(struct assoc_event_t *const *head, uint32_t type)
{
	for (struct assoc_event_t *ev = head != nullptr ? *head : nullptr; ev != nullptr; ev = ev->next)
		if (ev->type == type)
			return ev;
	return nullptr;
}

struct assoc_parent_t *assoc_lookup_parent(const struct assoc_event_t *ev, const void *parent)
{
	if (ev == nullptr || ev->hash == nullptr)
		return nullptr;
	for (struct assoc_parent_t *p = ev->hash[assoc_parent_hash(parent, ev->hash_size)]; p != nullptr; p = p->next)
		if (p->parent == parent)
			return p;
	return nullptr;
}

bool assoc_event_empty(const struct assoc_event_t *ev)
{
	for (uint32_t i = 0; ev != nullptr && ev->hash != nullptr && i < ev->hash_size; i++)
		if (ev->hash[i] != nullptr)
			return false;
	return true;
}

int assoc_add_event(struct assoc_event_t **head, void *owner, uint32_t type, struct assoc_event_t **out,
    uint32_t hash_size, struct assoc_arg_t *arg)
{
	hash_size = table_size(hash_size);
	if (assoc_lookup_event(head, type) != nullptr) {
		log(LOG_ERR, "%s: event %d already exists.\n", "assoc_add_event", (int)type);
		return EEXIST;
	}
	struct assoc_event_t *ev;
	if (prep(arg)) {
		ev = static_cast<struct assoc_event_t *>(malloc(sizeof(*ev), M_ASSOC, M_NOWAIT | M_ZERO));
		if (ev == nullptr) {
			log(LOG_ERR, "%s: malloc for assoc_event_t failed in prep.\n", "assoc_add_event");
			return ENOMEM;
		}
		if ((ev->hash = new_table(hash_size)) == nullptr) {
			log(LOG_ERR, "%s: malloc for parent hash table failed in prep.\n", "assoc_add_event");
			free(ev, M_ASSOC);
			return ENOMEM;
		}
		ev->hash_size = hash_size;
		ev->owner = owner;
		ev->type = type;
		queue_append(&arg->ev_head, &arg->ev_tail, ev);
		if (out != nullptr)
			*out = ev;
		return 0;
	}
	ev = arg != nullptr ? queue_take(&arg->ev_head, &arg->ev_tail) : nullptr;
	if (ev == nullptr) {
		log(LOG_WARNING, "%s: no pre-allocated event buffer.\n", "assoc_add_event");
		ev = static_cast<struct assoc_event_t *>(malloc(sizeof(*ev), M_ASSOC, M_NOWAIT | M_ZERO));
		if (ev == nullptr) {
			log(LOG_ERR, "%s: malloc for assoc_event_t failed.\n", "assoc_add_event");
			return ENOMEM;
		}
	}
	if (ev->hash == nullptr || ev->hash_size != hash_size) {
		if (ev->hash != nullptr)
			log(LOG_DEBUG, "%s: Wrong hash size: pre-allocated=%d, requested=%d\n", "assoc_add_event",
			    (int)ev->hash_size, (int)hash_size);
		struct assoc_parent_t **t = new_table(hash_size);
		if (t == nullptr) {
			log(LOG_ERR, "%s: malloc for parent hash table failed.\n", "assoc_add_event");
			free_event(ev);
			return ENOMEM;
		}
		if (ev->hash != nullptr)
			free(ev->hash, M_ASSOC);
		ev->hash = t;
		ev->hash_size = hash_size;
	}
	ev->owner = owner;
	ev->type = type;
	ev->value = 0;
	ev->next = *head;
	*head = ev;
	if (out != nullptr)
		*out = ev;
	return 0;
}

int assoc_add_parent(struct assoc_event_t *ev, void *parent, assoc_callback_t callback, struct assoc_arg_t *arg)
{
	if (ev == nullptr) {
		log(LOG_ERR, "%s: event is null.\n", "assoc_add_parent");
		return EINVAL;
	}
	if (struct assoc_parent_t *p = assoc_lookup_parent(ev, parent)) {
		if (p->callback == callback)
			return 0;
		log(LOG_ERR, "%s: parent with different callback exists.\n", "assoc_add_parent");
		return EEXIST;
	}
	struct assoc_parent_t *p;
	if (prep(arg)) {
		for (p = arg->par_head; p != nullptr; p = p->next)
			if (p->parent == parent && p->event == ev)
				return 0;
		p = static_cast<struct assoc_parent_t *>(malloc(sizeof(*p), M_ASSOC, M_NOWAIT | M_ZERO));
		if (p == nullptr) {
			log(LOG_ERR, "%s: malloc of assoc_parent_t failed in prep.\n", "assoc_add_parent");
			return ENOMEM;
		}
		p->parent = parent;
		p->event = ev;
		queue_append(&arg->par_head, &arg->par_tail, p);
		return 0;
	}
	p = arg != nullptr ? queue_take(&arg->par_head, &arg->par_tail) : nullptr;
	if (p == nullptr) {
		log(LOG_WARNING, "%s: no pre-allocated parent buffer.\n", "assoc_add_parent");
		p = static_cast<struct assoc_parent_t *>(malloc(sizeof(*p), M_ASSOC, M_NOWAIT | M_ZERO));
		if (p == nullptr) {
			log(LOG_ERR, "%s: malloc of assoc_parent_t failed.\n", "assoc_add_parent");
			return ENOMEM;
		}
	}
	p->parent = parent;
	p->callback = callback;
	p->event = ev;
	uint32_t b = assoc_parent_hash(parent, ev->hash_size);
	p->next = ev->hash[b];
	ev->hash[b] = p;
	return 0;
}

int assoc_delete_parent(struct assoc_event_t *ev, const void *parent)
{
	uint32_t b = assoc_parent_hash(parent, ev->hash_size);
	if (ev->hash == nullptr || ev->hash[b] == nullptr) {
		log(LOG_WARNING, "%s: empty parent list: %d.\n", "assoc_delete_parent", (int)ev->type);
		return ENOENT;
	}
	for (struct assoc_parent_t **pp = &ev->hash[b]; *pp != nullptr; pp = &(*pp)->next) {
		if ((*pp)->parent != parent)
			continue;
		struct assoc_parent_t *p = *pp;
		*pp = p->next;
		free(p, M_ASSOC);
		return 0;
	}
	log(LOG_WARNING, "%s: parent not found: %d.\n", "assoc_delete_parent", (int)ev->type);
	return ENOENT;
}

int assoc_delete_event(struct assoc_event_t **head, uint32_t type)
{
	if (head == nullptr || *head == nullptr) {
		log(LOG_WARNING, "%s: no event associated.\n", "assoc_delete_event");
		return ENOENT;
	}
	struct assoc_event_t **pp = head;
	while (*pp != nullptr && (*pp)->type != type)
		pp = &(*pp)->next;
	if (*pp == nullptr) {
		log(LOG_WARNING, "%s: event not found: %d.\n", "assoc_delete_event", (int)type);
		return ENOENT;
	}
	struct assoc_event_t *ev = *pp;
	*pp = ev->next;
	if (ev->hash == nullptr) {
		log(LOG_WARNING, "%s: no event parent hash table: %d.\n", "assoc_delete_event", (int)type);
	} else {
		for (uint32_t i = 0; i < ev->hash_size; i++) {
			if (ev->hash[i] == nullptr)
				continue;
			log(LOG_WARNING, "%s: parent list is not empty: %d.\n", "assoc_delete_event", (int)type);
			while (struct assoc_parent_t *p = ev->hash[i]) {
				ev->hash[i] = p->next;
				free(p, M_ASSOC);
			}
		}
	}
	free_event(ev);
	return 0;
}

void assoc_delete_event_all(struct assoc_event_t **head)
{
	while (head != nullptr && *head != nullptr)
		assoc_delete_event(head, (*head)->type);
}

int assoc_callback(struct assoc_event_t *const *head, uint32_t type)
{
	struct assoc_event_t *ev = assoc_lookup_event(head, type);
	for (uint32_t i = 0; ev != nullptr && ev->hash != nullptr && i < ev->hash_size; i++) {
		for (struct assoc_parent_t *p = ev->hash[i]; p != nullptr; p = p->next) {
			if (p->callback == nullptr)
				log(LOG_WARNING, "%s: null callback: event_typ=%d\n", "assoc_callback", (int)type);
			else
				p->callback(p->parent, ev->owner, type, ev->value);
		}
	}
	return 0;
}

void assoc_arg_free(struct assoc_arg_t *arg)
{
	if (arg == nullptr)
		return;
	int events = 0, parents = 0;
	while (struct assoc_event_t *ev = queue_take(&arg->ev_head, &arg->ev_tail)) {
		free_event(ev);
		events++;
	}
	while (struct assoc_parent_t *p = queue_take(&arg->par_head, &arg->par_tail)) {
		free(p, M_ASSOC);
		parents++;
	}
	if (events != 0 || parents != 0)
		log(LOG_DEBUG, "%s: debug-info freed %d events, %d parents\n", "assoc_arg_free", events, parents);
}

int assoc_attach(struct assoc_event_t **head, void *owner, uint32_t type, void *new_parent, void *old_parent,
    assoc_callback_t callback, int notify_new, int notify_old, struct assoc_event_t **out, struct assoc_arg_t *arg,
    uint32_t hash_size)
{
	if (head == nullptr) {
		log(LOG_ERR, "%s: head of associations is null.\n", "assoc_attach");
		return EINVAL;
	}
	bool p = prep(arg);
	int r;
	if (!p && old_parent != nullptr) {
		struct assoc_event_t *ev = assoc_lookup_event(head, type);
		if (ev == nullptr) {
			log(LOG_WARNING, "%s: event %d is not associated.\n", "assoc_attach", (int)type);
		} else if (struct assoc_parent_t *old = assoc_lookup_parent(ev, old_parent)) {
			if (notify_old) {
				if (old->callback != nullptr)
					old->callback(old_parent, owner, type, ev->value);
				else
					log(LOG_WARNING, "%s: callback is not registered for old parent.\n", "assoc_attach");
			}
			if ((r = assoc_delete_parent(ev, old_parent)) != 0)
				log(LOG_WARNING, "%s: assoc_delete_parent failed: %d\n", "assoc_attach", r);
		}
		if (new_parent == nullptr) {
			if (ev != nullptr && assoc_event_empty(ev) && (r = assoc_delete_event(head, type)) != 0)
				log(LOG_ERR, "%s: old parent assoc_delete_event failed: %d\n", "assoc_attach", r);
			return 0;
		}
	}
	if (new_parent == nullptr)
		return 0;
	struct assoc_event_t *ev = assoc_lookup_event(head, type);
	if (ev == nullptr) {
		if (p) {
			for (ev = arg->ev_head; ev != nullptr; ev = ev->next)
				if (ev->type == type && ev->owner == owner)
					break;
		}
		if (ev == nullptr && (r = assoc_add_event(head, owner, type, &ev, hash_size, arg)) != 0) {
			log(LOG_ERR, "%s: assoc_add_event (prep=%d) failed: %d\n", "assoc_attach", p ? 1 : 0, r);
			return r;
		}
	}
	if ((r = assoc_add_parent(ev, new_parent, callback, arg)) != 0) {
		log(LOG_ERR, "%s: assoc_add_parent (prep=%d) failed: %d\n", "assoc_attach", p ? 1 : 0, r);
		if (!p && assoc_event_empty(ev)) {
			int d = assoc_delete_event(head, type);
			if (d != 0)
				log(LOG_ERR, "%s: new parent assoc_delete_event failed: %d\n", "assoc_attach", d);
		}
		return r;
	}
	if (p)
		return 0;
	if (out != nullptr)
		*out = ev;
	if (notify_new) {
		if (callback != nullptr)
			callback(new_parent, owner, type, ev->value);
		else
			log(LOG_WARNING, "%s: callback is not specifed for new parent.\n", "assoc_attach");
	}
	return 0;
}

namespace {

bool is_unicast(const struct rnh_t *nh)
{
	return nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD;
}

uint16_t porttype_of(const struct rnh_t *nh)
{
	const struct iff_t *iff = nh->rnh_iff;
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_porttype : 0;
}

struct token_walk {
	struct rnh_t *top;
	uint32_t sum;
};

// 2: this member is counted whole (its own members are not visited).
int rnh_find_token_num_pre(struct rnh_t *nh, void *, void *out)
{
	auto *w = static_cast<struct token_walk *>(out);
	if (nh == w->top)
		return 0;
	if (struct assoc_event_t *ev = assoc_lookup_event(reinterpret_cast<struct assoc_event_t *const *>(&nh->rnh_assoc),
		ASSOC_EVENT_TOKENS)) {
		w->sum += ev->value;
		return 2;
	}
	if (is_unicast(nh)) {
		w->sum += rnh_unicast_find_token_num(nh);
		return 2;
	}
	return 0;
}

} // namespace

uint32_t rnh_unicast_find_token_num(const struct rnh_t *nh)
{
	if (nh == nullptr || !is_unicast(nh)) {
		log(LOG_ERR, "%s: invalid rnh_type %d\n", "rnh_unicast_find_token_num", nh != nullptr ? (int)nh->rnh_type : -1);
		return 0;
	}
	return porttype_of(nh) != 0 ? 1 : 0;
}

int rnh_find_token_num(struct rnh_t *nh, uint32_t *out)
{
	*out = 0;
	if (nh == nullptr)
		return EINVAL;
	if (is_unicast(nh)) {
		*out = rnh_unicast_find_token_num(nh);
		return 0;
	}
	struct token_walk w = { nh, 0 };
	int r = rnh_traversal(nh, nullptr, &w, rnh_find_token_num_pre, nullptr);
	if (r != 0) {
		log(LOG_ERR, "%s: find token num failed: %d\n", "rnh_find_token_num", r);
		return r == 1 || r == 4 ? EINVAL : r;
	}
	*out = w.sum;
	return 0;
}

namespace {

// What a next hop freed with associations left holds goes.
void nh_delete_event_all(struct rnh_t *nh, int, int)
{
	assoc_delete_event_all(reinterpret_cast<struct assoc_event_t **>(&nh->rnh_assoc));
}

void rnh_assoc_sysinit(void *)
{
	rnh_kind_hooks.assoc_delete_event_all = nh_delete_event_all;
}

} // namespace

SYSINIT(rnh_assoc, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rnh_assoc_sysinit, nullptr);
