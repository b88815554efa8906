// Composite token lists: built from the forwarding next hops the members
// reach, keeping the tokens of entries that stay, shared between entries of
// the same forwarding next hop and released once; and the dummy hooks.
#include "sys/net/composite/rnh_comp_token.h"

#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

#include "sys/net/hook_noop.h"

namespace {

int keep_token(struct rnh_t *, struct rnh_t *, uint32_t *, uint32_t *) { return 0; }
int no_token_free(struct rnh_t *, struct rnh_t *, uint32_t, uint32_t *) { return 0; }
int no_derived_tokens(struct rnh_t *, const uint32_t *, uint32_t, struct rnh_comp_block **out)
{
	*out = nullptr;
	return 0;
}
// Derived tokens left behind by a platform that has gone.
int orphan_derived_free(struct rnh_t *, struct rnh_comp_block *tokens)
{
	log(LOG_ERR, "%s: No wpf_derived_tokens_free\n", "rnh_comp_substruct_free");
	free(tokens, M_RTNEXTHOP);
	return 0;
}
constexpr struct rnh_comp_token_ops rnh_comp_token_noops = {0, keep_token, no_token_free, no_derived_tokens,
	orphan_derived_free, false, false};

} // namespace

struct rnh_comp_token_ops rnh_comp_token_hooks = rnh_comp_token_noops;
uint32_t rnh_comp_num_of_tokens;

void rnh_comp_token_ops_register(const struct rnh_comp_token_ops *ops)
{
	struct rnh_comp_token_ops h = ops != nullptr ? *ops : rnh_comp_token_noops;
	// A table copied from the current one carries the no-ops: they give nothing.
	h.tokens = ops != nullptr && ops->token_alloc != nullptr && ops->token_alloc != keep_token;
	h.derived = ops != nullptr && ops->derived_token_alloc != nullptr && ops->derived_token_alloc != no_derived_tokens;
	hooks_or_noops(h, rnh_comp_token_noops, &rnh_comp_token_ops::token_alloc, &rnh_comp_token_ops::token_free,
	    &rnh_comp_token_ops::derived_token_alloc, &rnh_comp_token_ops::derived_token_free);
	rnh_comp_token_hooks = h;
}

namespace {

bool pair_mode() { return (rnh_comp_token_hooks.mode & TOKMODE_PAIR) != 0; }

struct rnh_t *nh_at(uint32_t index) { return static_cast<struct rnh_t *>(nhid_lookup_idx(index)); }

uint16_t porttype(const struct rnh_t *nh)
{
	const struct iff_t *iff = nh->rnh_iff;
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_porttype : 0;
}

const struct comp_token_entry *find_fwd(const struct comp_token_entry *e, uint32_t n, uint32_t fwd)
{
	for (uint32_t i = 0; i < n; i++)
		if (e[i].fwdnh_idx == fwd)
			return &e[i];
	return nullptr;
}

const struct comp_token_entry *find_fwd_tok(const struct comp_token_entry *e, uint32_t n, uint32_t fwd, uint32_t tok)
{
	for (uint32_t i = 0; i < n; i++)
		if (e[i].fwdnh_idx == fwd && e[i].tok_idx == tok)
			return &e[i];
	return nullptr;
}

// The same entry in another list: same forwarding next hop, on a replica
// also the same token.
const struct comp_token_entry *counterpart(const struct comp_token_list *l, const struct comp_token_entry *x, bool rep)
{
	if (l == nullptr)
		return nullptr;
	return rep ? find_fwd_tok(ctl_entries(l), l->count, x->fwdnh_idx, x->tok_idx)
		   : find_fwd(ctl_entries(l), l->count, x->fwdnh_idx);
}

struct fill_walk {
	struct rnh_t *top;
	struct comp_token_list *list;
	uint32_t capacity;
	int error;
};

int fill_post(struct rnh_t *nh, void *, void *out)
{
	auto *w = static_cast<struct fill_walk *>(out);
	if (nh == w->top || (nh->rnh_type != RNH_UNICAST && nh->rnh_type != 6) || porttype(nh) == 0)
		return 0;
	if (w->list->count >= w->capacity) {
		log(LOG_ERR, "%s: given space (%d) is not enough.\n", "rnh_token_list_fill_fwdnh_index", (int)w->capacity);
		w->error = EINVAL;
		return 1;
	}
	struct comp_token_entry *e = &ctl_entries(w->list)[w->list->count++];
	e->fwdnh_idx = nh->rnh_index;
	e->tok_idx = 0;
	e->cont_idx = nh->rnh_index;
	return 0;
}

} // namespace

struct comp_token_list *comp_token_list_alloc(uint32_t count)
{
	auto *l = static_cast<struct comp_token_list *>(
	    malloc(sizeof(struct comp_token_list) + count * sizeof(struct comp_token_entry), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (l != nullptr)
		l->count = 0;
	return l;
}

int rnh_token_list_fill_fwdnh_index(struct rnh_t *nh, uint32_t capacity, struct comp_token_list *list)
{
	struct fill_walk w = {nh, list, capacity, 0};
	int r = rnh_traversal(nh, nullptr, &w, nullptr, fill_post);
	if (w.error != 0)
		return w.error;
	return r == 1 || r == 4 ? EINVAL : r;
}

int is_diff_token_list(const struct comp_token_item *request, const struct comp_token_list *new_list,
    const struct comp_token_list *old_list)
{
	uint32_t old_n = old_list != nullptr ? old_list->count : 0;
	if (rnh_is_replicated()) {
		uint32_t n = request != nullptr && request->present ? request->count : 0;
		if (n != old_n)
			return 1;
		for (uint32_t i = 0; i < n; i++)
			if (find_fwd_tok(ctl_entries(old_list), old_n, request->entries[i].fwdnh_idx,
				request->entries[i].tok_idx) == nullptr)
				return 1;
		return 0;
	}
	uint32_t n = new_list != nullptr ? new_list->count : 0;
	if (n != old_n)
		return 1;
	for (uint32_t i = 0; i < n; i++)
		if (find_fwd(ctl_entries(old_list), old_n, ctl_entries(new_list)[i].fwdnh_idx) == nullptr)
			return 1;
	return 0;
}

int rnh_token_list_fill_token(struct rnh_t *nh, const struct comp_token_item *request, struct comp_token_list *new_list,
    const struct comp_token_list *old_list, bool positional)
{
	if (new_list == nullptr || new_list->count == 0)
		return EINVAL;
	bool rep = rnh_is_replicated();
	struct comp_token_entry *e = ctl_entries(new_list);
	const struct comp_token_entry *old = old_list != nullptr ? ctl_entries(old_list) : nullptr;
	uint32_t old_n = old_list != nullptr ? old_list->count : 0;
	for (uint32_t i = 0; i < new_list->count; i++) {
		uint32_t flags = 0, token = 0;
		const struct comp_token_entry *o;
		if (rep) {
			const struct comp_token_entry *src = nullptr;
			if (request != nullptr && request->present) {
				if (positional)
					src = i < request->count ? &request->entries[i] : nullptr;
				else
					src = find_fwd(request->entries, request->count, e[i].fwdnh_idx);
			}
			if (src == nullptr) {
				log(LOG_ERR, "%s: can not find token index in TLV\n", "rnh_token_list_fill_token");
				return EINVAL;
			}
			if (positional)
				e[i] = *src;
			else
				e[i].tok_idx = src->tok_idx;
			if ((o = find_fwd_tok(old, old_n, e[i].fwdnh_idx, e[i].tok_idx)) != nullptr ||
			    (o = find_fwd_tok(e, i, e[i].fwdnh_idx, e[i].tok_idx)) != nullptr)
				continue;
			struct rnh_t *cont = e[i].cont_idx != 0 ? nh_at(e[i].cont_idx) : nullptr;
			if (e[i].cont_idx != 0 && cont == nullptr) {
				log(LOG_ERR, "%s: Fwd nh idx %u for composite %u not found\n", "rnh_token_list_fill_token",
				    e[i].cont_idx, nh->rnh_index);
				return ENOENT;
			}
			token = e[i].tok_idx;
			if (int error = rnh_comp_token_hooks.token_alloc(nh, pair_mode() ? cont : nullptr, &token, &flags))
				return error;
			if (!pair_mode() && cont != nullptr)
				rnh_ref_take(cont);
		} else {
			if ((o = find_fwd(old, old_n, e[i].fwdnh_idx)) != nullptr || (o = find_fwd(e, i, e[i].fwdnh_idx)) != nullptr) {
				e[i].tok_idx = o->tok_idx;
				continue;
			}
			struct rnh_t *cont = nh_at(e[i].cont_idx);
			if (cont == nullptr)
				panic("Assertion %s failed!", "fnh");
			flags = WPF_TOKEN_ALLOC_NEW;
			if (int error = rnh_comp_token_hooks.token_alloc(nh, pair_mode() ? cont : nullptr, &token, &flags))
				return error;
			if (!pair_mode())
				rnh_ref_take(cont);
		}
		e[i].tok_idx = token;
		if (pair_mode() && (flags & WPF_TOKEN_ANNOUNCE))
			rnh_comp_token_announce(nh);
	}
	return 0;
}

int rnh_comp_update_token_list(struct rnh_t *nh, const struct comp_token_item *request, struct comp_token_list **new_list,
    struct comp_token_list **old_list, uint32_t count)
{
	*new_list = nullptr;
	bool rep = rnh_is_replicated();
	if (!rep) {
		if (count == 0)
			return 0;
		struct comp_token_list *l = comp_token_list_alloc(count);
		if (l == nullptr)
			return ENOMEM;
		int error = rnh_token_list_fill_fwdnh_index(nh, count, l);
		if (error != 0) {
			log(LOG_ERR, "%s: failed in filling fwd nh: %d\n", "rnh_comp_update_token_list", error);
			free(l, M_RTNEXTHOP);
			return error;
		}
		if (l->count != count) {
			log(LOG_ERR, "%s: failed in computing token number\n", "rnh_comp_update_token_list");
			free(l, M_RTNEXTHOP);
			return EINVAL;
		}
		if (old_list != nullptr && *old_list != nullptr && !is_diff_token_list(request, l, *old_list)) {
			*new_list = *old_list;
			*old_list = nullptr;
			free(l, M_RTNEXTHOP);
			return 0;
		}
		*new_list = l;
		if ((error = rnh_token_list_fill_token(nh, request, l, old_list ? *old_list : nullptr, false)) != 0) {
			log(LOG_ERR, "%s: failed in filling token: %d\n", "rnh_comp_update_token_list", error);
			rnh_comp_token_list_release(nh, l, old_list ? *old_list : nullptr);
			*new_list = nullptr;
		}
		return error;
	}
	if (request == nullptr || !request->present) {
		log(LOG_ERR, "%s: rnh(%u) there is no token list in the TLV\n", "rnh_comp_update_token_list", nh->rnh_index);
		return EINVAL;
	}
	if (request->count == 0) {
		log(LOG_ERR, "%s: rnh(%u) there is no token list in the TLV\n", "rnh_comp_update_token_list", nh->rnh_index);
		return EINVAL;
	}
	struct comp_token_list *l = comp_token_list_alloc(request->count);
	if (l == nullptr)
		return ENOMEM;
	l->count = (uint16_t)request->count;
	*new_list = l;
	int error = rnh_token_list_fill_token(nh, request, l, old_list ? *old_list : nullptr, true);
	if (error != 0) {
		log(LOG_ERR, "%s: failed in filling token: %d\n", "rnh_comp_update_token_list", error);
		free(l, M_RTNEXTHOP);
		*new_list = nullptr;
	}
	return error;
}

int rnh_comp_create_delta_token_list(const struct comp_token_list *new_list, struct comp_token_list *old_list,
    uint32_t *remaining)
{
	if (new_list == nullptr || old_list == nullptr || new_list->count == 0 || old_list->count == 0)
		return 0;
	bool rep = rnh_is_replicated();
	uint32_t left = 0;
	struct comp_token_entry *o = ctl_entries(old_list);
	for (uint32_t i = 0; i < old_list->count; i++) {
		if (o[i].tok_idx == 0 && o[i].fwdnh_idx == 0)
			continue;
		if (counterpart(new_list, &o[i], rep) != nullptr)
			memset(&o[i], 0, sizeof(o[i]));
		else
			left++;
	}
	*remaining = left;
	return 0;
}

void rnh_comp_token_list_release(struct rnh_t *nh, struct comp_token_list *list, const struct comp_token_list *kept)
{
	if (list == nullptr)
		return;
	bool rep = rnh_is_replicated();
	struct comp_token_entry *e = ctl_entries(list);
	for (uint32_t i = 0; i < list->count; i++) {
		if (e[i].tok_idx == 0)
			continue;
		// An entry that shares an earlier entry's token gave no token and
		// took no reference of its own. Sharing is by forwarding next hop:
		// equal token values of different ones (the dummy hooks give every
		// entry the composite's index) are each released.
		bool again = false;
		for (uint32_t j = 0; j < i && !again; j++)
			again = e[j].tok_idx == e[i].tok_idx && e[j].fwdnh_idx == e[i].fwdnh_idx;
		if (again)
			continue;
		if (kept != nullptr && kept->count > 0 && counterpart(kept, &e[i], rep) != nullptr)
			continue;
		struct rnh_t *cont = nh_at(e[i].cont_idx);
		uint32_t flags = 0;
		rnh_comp_token_hooks.token_free(nh, pair_mode() ? cont : nullptr, e[i].tok_idx, &flags);
		if (pair_mode()) {
			if (flags & WPF_TOKEN_ANNOUNCE)
				rnh_comp_token_announce(nh);
		} else if (cont != nullptr) {
			rnh_ref_drop(cont);
		}
	}
	free(list, M_RTNEXTHOP);
}

int rnh_comp_build_token_list(struct rnh_t *nh, const struct comp_token_item *item, struct comp_token_list **old)
{
	if (!rnh_comp_token_hooks.tokens || rnh_comp_is_kernel_managed(nh))
		return 0;
	uint32_t count = 0;
	if (!rnh_is_replicated()) {
		int error = rnh_find_token_num(nh, &count);
		if (error != 0)
			return error;
		if (count > NHC_MAX_WALK)
			return EINVAL;
	} else if (item == nullptr || !item->present) {
		// No list from the master: the composite has none.
		return 0;
	}
	struct comp_token_list *fresh = nullptr;
	int error = rnh_comp_update_token_list(nh, item, &fresh, old, count);
	if (error == 0)
		rnh_comp_get_variable_loc_start(nh)->rnh_comp_token_list = fresh;
	return error;
}

void rnh_comp_token_announce(struct rnh_t *nh)
{
	if (nh != nullptr && nh->rnh_ifstate != nullptr)
		rnh_selective_change(nh, ifstate_all_clients_mask);
}

// ---- Dummy hooks ----

namespace {

uint32_t tok_at(const struct rnh_token_list *l, uint32_t i) { return be32dec(&l->tokens[i]); }
void tok_set(struct rnh_token_list *l, uint32_t i, uint32_t v) { be32enc(const_cast<uint32_t *>(&l->tokens[i]), v); }
uint32_t tok_count(const struct rnh_token_list *l) { return l->token_len / 4; }
void tok_len(struct rnh_token_list *l, uint32_t len)
{
	l->token_len = len;
	l->count = len / 4;
}

} // namespace

int dummy_token_init(struct rnh_t *fnh, uint32_t token_len, uint32_t passed)
{
	if (fnh == nullptr || (fnh->rnh_type != RNH_UNICAST && fnh->rnh_type != 6))
		return 0;
	log(LOG_DEBUG, "%s: fnh index=%d type=%d token_len=%d passed token=%d\n", "dummy_token_init", (int)fnh->rnh_index,
	    fnh->rnh_type, (int)token_len, (int)passed);
	if (fnh->rnh_token_list != nullptr) {
		log(LOG_ERR, "%s: ERROR: rnh_token_list already exists.\n", "dummy_token_init");
		return 0;
	}
	if (rnh_is_replicated() && passed != fnh->rnh_index) {
		log(LOG_ERR, "%s: ERROR: master passed a wrong token: expected:%d, got:%d\n", "dummy_token_init",
		    (int)fnh->rnh_index, (int)passed);
		return 0;
	}
	auto *l = static_cast<struct rnh_token_list *>(malloc(sizeof(struct rnh_token_list), M_TEMP, M_NOWAIT | M_ZERO));
	auto *tokens = static_cast<uint32_t *>(malloc(4 * DUMMY_TOKENS_MAX, M_TEMP, M_NOWAIT | M_ZERO));
	if (l == nullptr || tokens == nullptr) {
		if (l != nullptr)
			free(l, M_TEMP);
		if (tokens != nullptr)
			free(tokens, M_TEMP);
		return 0;
	}
	l->tokens = tokens;
	tok_set(l, 0, fnh->rnh_index);
	tok_len(l, 4);
	fnh->rnh_token_list = l;
	return 0;
}

int dummy_token_alloc(struct rnh_t *cnh, struct rnh_t *fnh, uint32_t *token, uint32_t *flags)
{
	if (cnh == nullptr || fnh == nullptr || token == nullptr || flags == nullptr)
		return 0;
	log(LOG_DEBUG, "%s: cnh=%d fnh=%d passed token=%d flags=0x%x\n", "dummy_token_alloc", (int)cnh->rnh_index,
	    (int)fnh->rnh_index, (int)*token, *flags);
	if (rnh_is_replicated()) {
		if (*token == 0) {
			log(LOG_ERR, "%s: ERROR: master did not pass a token.\n", "dummy_token_alloc");
			return 0;
		}
		if (*token != cnh->rnh_index) {
			log(LOG_ERR, "%s: ERROR: wrong token passed: expected=%d passed=%d\n", "dummy_token_alloc",
			    (int)cnh->rnh_index, (int)*token);
			return 0;
		}
		if (*flags & WPF_TOKEN_ALLOC_NEW) {
			log(LOG_ERR, "%s: ERROR: WPF_TOKEN_ALLOC_NEW is set in backup\n", "dummy_token_alloc");
			return 0;
		}
	} else if (!(*flags & WPF_TOKEN_ALLOC_NEW)) {
		log(LOG_ERR, "%s: ERROR: WPF_TOKEN_ALLOC_NEW is not set in master\n", "dummy_token_alloc");
		return 0;
	}
	struct rnh_token_list *l = fnh->rnh_token_list;
	if (l == nullptr) {
		log(LOG_ERR, "%s: ERROR: rnh_token_list is not initialized.\n", "dummy_token_alloc");
		return 0;
	}
	if (l->tokens == nullptr) {
		log(LOG_ERR, "%s: ERROR: rnh_token_list->tokens is null.\n", "dummy_token_alloc");
		return 0;
	}
	uint32_t n = tok_count(l);
	if (n == 0) {
		log(LOG_ERR, "%s: ERROR: no tokens in the list: token_len=%d\n", "dummy_token_alloc", (int)l->token_len);
		return 0;
	}
	if (n >= DUMMY_TOKENS_MAX) {
		log(LOG_WARNING, "%s: WARNING: token list is full: token_len=%d\n", "dummy_token_alloc", (int)l->token_len);
		return 0;
	}
	for (uint32_t i = 0; i < n; i++) {
		if (tok_at(l, i) == cnh->rnh_index) {
			log(LOG_ERR, "%s: ERROR: token %d already in the list: element %d\n", "dummy_token_alloc",
			    (int)cnh->rnh_index, (int)i);
			return 0;
		}
	}
	tok_set(l, n, cnh->rnh_index);
	tok_len(l, l->token_len + 4);
	*token = cnh->rnh_index;
	*flags = WPF_TOKEN_ANNOUNCE;
	return 0;
}

int dummy_token_free(struct rnh_t *cnh, struct rnh_t *fnh, uint32_t token, uint32_t *flags)
{
	if (cnh == nullptr || fnh == nullptr || flags == nullptr)
		return 0;
	if (token != cnh->rnh_index) {
		log(LOG_ERR, "%s: ERROR: wrong token passed: expected=%d passed=%d\n", "dummy_token_free", (int)cnh->rnh_index,
		    (int)token);
		return 0;
	}
	struct rnh_token_list *l = fnh->rnh_token_list;
	if (l == nullptr) {
		log(LOG_ERR, "%s: ERROR: rnh_token_list is null.\n", "dummy_token_free");
		return 0;
	}
	if (l->tokens == nullptr) {
		log(LOG_ERR, "%s: ERROR: rnh_token_list->tokens is null.\n", "dummy_token_free");
		return 0;
	}
	// The array holds 128 tokens: a longer length is not walked.
	if (l->token_len > 4 * DUMMY_TOKENS_MAX) {
		log(LOG_WARNING, "%s: WARNING: bad token_len: token_len=%d\n", "dummy_token_free", (int)l->token_len);
		return 0;
	}
	uint32_t n = tok_count(l);
	for (uint32_t i = 1; i < n; i++) {
		if (tok_at(l, i) == token) {
			tok_set(l, i, tok_at(l, n - 1));
			tok_len(l, l->token_len - 4);
			*flags = WPF_TOKEN_ANNOUNCE;
			return 0;
		}
	}
	log(LOG_ERR, "%s: ERROR: token %d is not in the list.\n", "dummy_token_free", (int)token);
	return 0;
}

int dummy_token_destroy(struct rnh_t *fnh)
{
	if (fnh == nullptr)
		return 0;
	log(LOG_DEBUG, "%s: fnh index=%d\n", "dummy_token_destroy", (int)fnh->rnh_index);
	struct rnh_token_list *l = fnh->rnh_token_list;
	if (l == nullptr) {
		log(LOG_ERR, "%s: ERROR: no rnh_token_list\n", "dummy_token_destroy");
		return 0;
	}
	if (l->token_len < 4) {
		log(LOG_ERR, "%s: ERROR: token_len too small: token_len=%d\n", "dummy_token_destroy", (int)l->token_len);
		return 0;
	}
	if (l->token_len > 4) {
		log(LOG_ERR, "%s: ERROR: token_len too big: token_len=%d\n", "dummy_token_destroy", (int)l->token_len);
		return 0;
	}
	if (l->tokens == nullptr) {
		log(LOG_ERR, "%s: ERROR: null rnh_token_list->tokens\n", "dummy_token_destroy");
		return 0;
	}
	if (tok_at(l, 0) != fnh->rnh_index) {
		log(LOG_ERR, "%s: ERROR: unexpected token %d for fnh index %d\n", "dummy_token_destroy", (int)tok_at(l, 0),
		    (int)fnh->rnh_index);
		return 0;
	}
	free(const_cast<uint32_t *>(l->tokens), M_TEMP);
	free(l, M_TEMP);
	fnh->rnh_token_list = nullptr;
	return 0;
}

int dummy_derived_token_alloc(struct rnh_t *cnh, const uint32_t *passed, uint32_t npassed, struct rnh_comp_block **out)
{
	*out = nullptr;
	if (cnh == nullptr)
		return 0;
	uint16_t func = rnh_comp_get_func(cnh);
	log(LOG_DEBUG, "%s: cnh=%d type=%d func=%d\n", "dummy_derived_token_alloc", (int)cnh->rnh_index, cnh->rnh_type,
	    func);
	if (func != 1 && func != 2 && func != 9)
		return 0;
	bool rep = rnh_is_replicated();
	uint32_t n;
	if (rep) {
		if (passed == nullptr || npassed == 0) {
			log(LOG_ERR, "%s: ERROR: master did not pass tokens.\n", "dummy_derived_token_alloc");
			return EINVAL;
		}
		n = npassed;
	} else {
		n = npassed >= 3 ? npassed : 2;
	}
	if (n > NHC_MAX_NHS)
		return EINVAL;
	auto *t = static_cast<struct rnh_comp_block *>(
	    malloc(sizeof(struct rnh_comp_block) + 4 * n, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (t == nullptr)
		return ENOMEM;
	t->elems = t + 1;
	t->count = n;
	auto *w = static_cast<uint32_t *>(t->elems);
	for (uint32_t i = 0; i < n; i++)
		w[i] = rep ? passed[i] : cnh->rnh_index + i;
	*out = t;
	return 0;
}

int dummy_derived_token_free(struct rnh_t *cnh, struct rnh_comp_block *tokens)
{
	if (cnh != nullptr)
		log(LOG_DEBUG, "%s: cnh=%d type=%d func=%d\n", "dummy_derived_token_free", (int)cnh->rnh_index, cnh->rnh_type,
		    rnh_comp_get_func(cnh));
	if (tokens != nullptr) {
		memset(tokens->elems, 0, 4 * tokens->count);
		free(tokens, M_RTNEXTHOP);
	}
	return 0;
}

namespace {

// A token taken from the index space: reserved without a next hop.
struct nhid_owner token_owner = {NHID_INV_COMP_TOKEN, nullptr};

} // namespace

int token_alloc_nhidx(struct rnh_t *cnh, struct rnh_t *fnh, uint32_t *token, uint32_t *flags)
{
	(void)cnh, (void)fnh;
	if (token == nullptr || flags == nullptr)
		return EINVAL;
	uint32_t index = (*flags & WPF_TOKEN_ALLOC_NEW) ? 0 : *token;
	int error = nhid_invalid_alloc(&token_owner, &index, NHID_RANGE_PUBLIC);
	if (error != 0)
		return error;
	*token = index;
	rnh_comp_num_of_tokens++;
	return 0;
}

int token_release_nhidx(struct rnh_t *cnh, struct rnh_t *fnh, uint32_t token)
{
	(void)cnh, (void)fnh;
	if (token == 0)
		return 0;
	nhid_invalid_delete(token);
	rnh_comp_num_of_tokens--;
	return 0;
}

SYSCTL_UINT(_net, OID_AUTO, rnh_comp_num_of_tokens, CTLFLAG_RD, &rnh_comp_num_of_tokens, 0, "number of tokens allocated");
