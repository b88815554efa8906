// MAC learning of the VPLS instances: the engines' learn, age,
// acknowledge and refuse reports turned into MAC routes within the
// instance and family limits, ageing arbitrated across the engines an
// interface spans, and the entries kept in step with daemons' MAC routes.
#include "sys/net/if/if.h"
#include "sys/net/hook_noop.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/ratelimit.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Turns batches of engine reports into changes to a per-instance tree of learnt addresses, to the
// MAC routes and to the counts that limits are checked against. A report is checked whole, then
// each entry goes to learning, ageing or answer counting. Ageing on an interface that can span
// engines opens a query with a timer, which later answers or the timeout settle. Route changes
// come in through a hook and update the same tree. Entries normally leave through
// free_learn_l2addr, since tree, timer, family list, count and sometimes the route must change
// together.
MALLOC_DECLARE(M_IFADDR);

struct vpls_stat_block vpls_stat;
uint64_t vpls_l2addr_bad_reports;
int vpls_max_l2addr_learnt_per_table = 5000;
int vpls_max_outstanding_ask_delete_per_fe = 1000;
unsigned learn_pfe_wait_timeout_sec = 20;
int vpls_user_learning_on;
int vpls_hw_mac_learning_on;
int vpls_debug;
int vpls_pfe_l2_bridge_mode;
// Counts entries with an open query, not queries per engine: one address asked of four engines
// adds one. The entry's le_asked is nonzero for the same span.
int32_t num_vpls_aging_timers;
namespace {
// Without the engines nobody is asked about ageing entries.
int no_send_query(struct pfe_peer_t **, int, struct vpls_l2addr_entry **, int) { return 0; }
} // namespace
struct vpls_hw_vectors_t vpls_hw_vectors = {.vhw_send_query = no_send_query};

namespace {

// One shared buffer, so the text from fmt_addr lasts only until the next call and a log line can
// use it once. A 32-byte address needs 96 characters with its terminator.
char l2addr_dump[256];

PATNODE_TO_STRUCT(le_of, struct vpls_learnt_addr, le_patnode)

constexpr uint32_t RTF_STATIC_MAC = 0x1;
// Routes with this flag are passed over both by learnt_route_update and by the flush in
// collect_learnt.
constexpr uint32_t RTF_VPLS_NOLEARN = 0x20;
constexpr uint8_t RTT_VPLS_LEARNT = 3;
constexpr uint16_t VPLS_TOKEN_PLEN = 25;
constexpr uint16_t MAX_ADDR_LEN = 32;

void count(int i) { vpls_stat.c[i]++; }

#define VPLS_DEBUG(...)                                                                                                \
	do {                                                                                                           \
		if (vpls_debug)                                                                                        \
			log(LOG_DEBUG, __VA_ARGS__);                                                                    \
	} while (0)

bool is_rep() { return if_platform()->is_rep != 0; }

// Burst of ten, then one a second.
struct ratelimit_state dup_limit = { 0, 0, 10000, 10000, 1, 0, 0, 0 };
struct ratelimit_state bad_limit = { 0, 0, 10000, 10000, 1, 0, 0, 0 };

const char *fmt_addr(uint32_t len, const uint8_t *a)
{
	print_vpls_l2_addr(l2addr_dump, sizeof(l2addr_dump), len, a);
	return l2addr_dump;
}

// Key: the 16-bit length word, then the address.
uint8_t *key_make(uint16_t len, const uint8_t *addr)
{
	auto *k = static_cast<uint8_t *>(malloc(2u + len, M_TEMP, M_NOWAIT));
	if (k == nullptr)
		return nullptr;
	// The length goes in host order, as le_addr_len holds it, and keeps addresses of different
	// lengths apart in the tree.
	memcpy(k, &len, 2);
	memcpy(k + 2, addr, len);
	return k;
}

struct rtb *iff_table(struct iff_t *iff) { return iff ? rt_table_get(AF_VPLS, iff->iff_rtbid) : nullptr; }

struct ifl_t *iff_unit(struct iff_t *iff) { return iff ? iff->iff_ifl : nullptr; }

// Call it only while le_asked is nonzero: it takes back the one that age_one added to the shared
// timer count when the query began.
void stop_query(struct vpls_learnt_addr *le)
{
	callout_stop(&le->le_timer);
	if (num_vpls_aging_timers > 0)
		num_vpls_aging_timers--;
	le->le_asked = le->le_acks = le->le_nacks = 0;
}

// Learning, ageing and answers look up family, table and instance alike.
int find_instance(uint32_t ifl_index, struct iff_t **iff, struct vpls_iff_aux **aux, struct rtb **rtb,
    struct vpls_rtb_aux **ra)
{
	*iff = vpls_iff_of_index(ifl_index);
	*aux = *iff ? vpls_iff_aux_lookup(ifl_index) : nullptr;
	// The first lookup that fails ends the search with its own counter, and the pointers after it
	// are then left unset.
	if (*aux == nullptr) {
		count(vs_no_iff);
		return ENOENT;
	}
	*rtb = iff_table(*iff);
	if (*rtb == nullptr) {
		count(vs_no_rtb);
		return ENOENT;
	}
	*ra = vpls_rtb_aux_of(*rtb);
	if (*ra == nullptr) {
		count(vs_no_rtb_aux);
		return ENOENT;
	}
	return 0;
}

// ---- ageing queries ----

struct query_batch {
	struct pfe_peer_t **saved;          // the saved engine list
	int nsaved;
	struct vpls_l2addr_entry **entries;
	int nentries;
	// Consecutive entries on the same device reuse this list instead of asking the vector again.
	uint32_t last_ifd;                  // device of the previous queried entry
	struct pfe_peer_t **last;           // its engine list
	int nlast;
	// A report with one entry sends its query at once, so no entries array is allocated for it.
	bool single;
};

// Order counts: the same engines in another order make a different list, which costs no more than
// an extra send.
bool same_list(struct pfe_peer_t **a, int na, struct pfe_peer_t **b, int nb)
{
	if (na != nb)
		return false;
	for (int i = 0; i < na; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

// Ages the address at once if its interface cannot span engines. Otherwise it opens a query, and a
// result of 0 then means asked, not aged.
int age_one(struct vpls_l2addr_entry *e, struct query_batch *q)
{
	count(vs_age_req);
	struct iff_t *iff;
	struct vpls_iff_aux *aux;
	struct rtb *rtb;
	struct vpls_rtb_aux *ra;
	if (int r = find_instance(e->vle_ifl_index, &iff, &aux, &rtb, &ra))
		return r;
	auto **engines = static_cast<struct pfe_peer_t **>(
	    malloc(MAX_PEER_LISTENERS * sizeof(struct pfe_peer_t *), M_TEMP, M_NOWAIT | M_ZERO));
	if (engines == nullptr) {
		log(LOG_ERR, "%s(): Unable to allocate memory for fill_peer_array\n", "vpls_delete_or_query");
		return ENOMEM;
	}
	uint8_t *key = key_make(e->vle_addr_len, e->vle_addr);
	if (key == nullptr) {
		log(LOG_ERR, "%s(): Unable to allocate memory for patricia key for addr %s on ifl %u\n",
		    "vpls_delete_or_query", fmt_addr(e->vle_addr_len, e->vle_addr), e->vle_ifl_index);
		free(engines, M_TEMP);
		return ENOMEM;
	}
	int r = 0;
	struct vpls_learnt_addr *le = nullptr;
	struct ifl_t *ifl = iff_unit(iff);
	if (patricia_learn_op(&ra->vpls_rtb_aux_learnt, &le, key, 4) != 0) {
		count(vs_age_nomatch);
		r = ENOENT;
	} else if (le->le_ifl_index != e->vle_ifl_index) {
		// The address is learnt on another interface, so a report about this one must not remove
		// it.
		count(vs_age_nomatch);
		r = EINVAL;
	} else if (le->le_rt != nullptr && (le->le_rt->rt_flags & RTF_STATIC_MAC)) {
		count(vs_age_static);
		r = EINVAL;
	} else if (ifl == nullptr || !ifl_can_span_fes(ifl)) {
		free_learn_l2addr(le, 1);
		count(vs_aged);
	} else {
		count(vs_query);
		struct pfe_peer_t **list = nullptr;
		int n = 0;
		uint32_t dev = ifl->ifl_dev ? ifl->ifl_dev->ifd_index : 0;
		if (q->last != nullptr && q->last_ifd == dev) {
			list = q->last;
			n = q->nlast;
		} else if (vpls_hw_vectors.vhw_fill_peer_array != nullptr) {
			list = vpls_hw_vectors.vhw_fill_peer_array(ifl, engines, &n, MAX_PEER_LISTENERS);
			if (list == nullptr) {
				count(vs_query_fail);
				r = ENOENT;
			} else {
				// The list is copied into storage that belongs to the batch, because engines is
				// freed before the next entry is handled. If there is no memory for the copy, this
				// entry still uses the list and the next one asks the vector again.
				if (q->last == nullptr)
					q->last = static_cast<struct pfe_peer_t **>(
					    malloc(MAX_PEER_LISTENERS * sizeof(struct pfe_peer_t *), M_TEMP, M_NOWAIT));
				if (q->last != nullptr && n >= 0 && n <= MAX_PEER_LISTENERS) {
					memcpy(q->last, list, (size_t)n * sizeof(*list));
					q->nlast = n;
					q->last_ifd = dev;
					list = q->last;
				}
			}
		}
		// The empty branch keeps an error found above from being overwritten by the checks on n.
		if (r != 0) {
		} else if (n <= 0 || n > MAX_PEER_LISTENERS) {
			count(vs_query_no_fe);
			r = ENOENT;
		} else if (num_vpls_aging_timers >= n * vpls_max_outstanding_ask_delete_per_fe) {
			// The limit is an average per engine: with 4 engines and 1000 for each, a new query is
			// refused once 4000 entries are waiting.
			count(vs_query_limit);
			r = E2BIG;
		} else if (le->le_asked != 0) {
			// A second request must not restart the timer or wipe the answers already counted.
			count(vs_age_pending);
			r = EALREADY;
		} else if ((uint32_t)n > agg_max_links) {
			count(vs_query_no_fe);
			r = E2BIG;
		} else {
			le->le_asked = (uint8_t)n;
			le->le_acks = le->le_nacks = 0;
			// Multiplied in 64 bits and clamped to between 1 and INT32_MAX ticks: 20 seconds at an
			// hz of 100 gives 2000 ticks, and a timeout of 0 becomes 1 tick.
			uint64_t t = (uint64_t)learn_pfe_wait_timeout_sec * (uint64_t)hz;
			int tk = t > INT32_MAX ? INT32_MAX : t < 1 ? 1 : (int)t;
			// The timer starts before the query goes out, so after a failed send learn_timeout
			// still closes the query and the address stays learnt.
			callout_reset(&le->le_timer, tk, learn_timeout, le);
			num_vpls_aging_timers++;
			VPLS_DEBUG("%s(): active timer: num_vpls_aging_timers increased to %u ifl_index %u\n",
			    "vpls_delete_or_query", (unsigned)num_vpls_aging_timers, e->vle_ifl_index);
			// The report's own entry is reused as the query. Its index and length are in host
			// order by now.
			e->vle_op = VLE_OP_QUERY;
			if (q->single) {
				r = vpls_send_query(list, n, &e, 1);
			} else {
				// One send covers neighbouring entries with the same engine list. For lists A, A,
				// B the first two go out together when B arrives, and B waits for the end of the
				// report.
				if (q->nentries > 0 && !same_list(q->saved, q->nsaved, list, n)) {
					(void)vpls_send_query(q->saved, q->nsaved, q->entries, q->nentries);
					q->nentries = 0;
				}
				if (q->nentries == 0) {
					// This has to be a copy, since q->last is overwritten as soon as an entry for
					// another device comes along.
					memcpy(q->saved, list, (size_t)n * sizeof(*list));
					q->nsaved = n;
				}
				q->entries[q->nentries++] = e;
			}
		}
	}
	free(key, M_TEMP);
	free(engines, M_TEMP);
	return r;
}

// Counts one answer and acts once as many have come as engines were asked. With 3 asked, 2 acks
// and 1 nack keep the address, while 3 acks remove it together with its route.
int answer_one(struct vpls_l2addr_entry *e)
{
	bool ack = e->vle_op == VLE_OP_ACK;
	count(ack ? vs_ack : vs_nack);
	struct iff_t *iff;
	struct vpls_iff_aux *aux;
	struct rtb *rtb;
	struct vpls_rtb_aux *ra;
	if (int r = find_instance(e->vle_ifl_index, &iff, &aux, &rtb, &ra))
		return r;
	uint8_t *key = key_make(e->vle_addr_len, e->vle_addr);
	if (key == nullptr) {
		log(LOG_ERR, "%s(): Unable to allocate memory for patricia key for addr %s on ifl %u\n",
		    "vpls_account_ack_nack", fmt_addr(e->vle_addr_len, e->vle_addr), e->vle_ifl_index);
		return ENOMEM;
	}
	struct vpls_learnt_addr *le = nullptr;
	int r = patricia_learn_op(&ra->vpls_rtb_aux_learnt, &le, key, 4);
	free(key, M_TEMP);
	if (r != 0) {
		count(vs_age_nomatch);
		return ENOENT;
	}
	// le_asked is back at 0 once a query has timed out or been settled, so a late answer ends here
	// and changes nothing.
	if (le->le_ifl_index != e->vle_ifl_index || le->le_asked == 0) {
		count(vs_age_nomatch);
		return EINVAL;
	}
	if (ack)
		le->le_acks++;
	else
		le->le_nacks++;
	if ((uint32_t)le->le_acks + le->le_nacks < le->le_asked)
		return 0;
	if (le->le_nacks != 0) {
		// an engine still uses the MAC: it stays learnt
		stop_query(le);
		VPLS_DEBUG("%s(): NACK-untimeout; decrement num_vpls_aging_timers to %u\n", "vpls_account_ack_nack",
		    (unsigned)num_vpls_aging_timers);
		return 0;
	}
	// le_asked is still set, so this call also stops the timer and lowers the timer count.
	free_learn_l2addr(le, 1);
	count(vs_aged);
	return 0;
}

// Every entry must lie inside the body before any is acted on.
bool report_sound(const uint8_t *body, uint32_t len, uint16_t *count_out)
{
	if (len < sizeof(struct vpls_l2addr_msg))
		return false;
	uint16_t n = be16dec(body);
	uint32_t off = sizeof(struct vpls_l2addr_msg);
	for (uint32_t i = 0; i < n; i++) {
		// off never passes len, so the unsigned difference cannot wrap.
		if (len - off < sizeof(struct vpls_l2addr_entry))
			return false;
		uint16_t al = be16dec(body + off + 4);
		// Entries are padded to four bytes: a 6-byte address takes (8 + 6 + 3) & ~3 = 16. Bytes
		// after the last counted entry are ignored.
		if (al == 0 || al > MAX_ADDR_LEN || len - off < vle_size(al))
			return false;
		off += vle_size(al);
	}
	*count_out = n;
	return true;
}

// Routes with the no-learn flag or the token prefix length count as success and leave the tree
// alone.
int learnt_route_update(struct rtb *rtb, int op, struct rtentry *rt)
{
	if (rt == nullptr || (rt->rt_flags & RTF_VPLS_NOLEARN) || rt->rt_plen == VPLS_TOKEN_PLEN)
		return 0;
	return update_vpls_learning(rtb, op, rt);
}

struct walk_arg {
	struct rtb *rtb;
	// Room for one round; delete_learnt_routes walks again until a round collects nothing.
	struct rtentry *list[64];
	int n;
};

void collect_learnt(void *varg, struct rtentry *rt)
{
	auto *w = static_cast<struct walk_arg *>(varg);
	// Whatever is collected here has to leave the table in the same round, or delete_learnt_routes
	// would find it again on the next walk and not come to an end.
	if (w->n < 64 && !(rt->rt_flags & RTF_VPLS_NOLEARN) && rt->rt_type != RTT_VPLS_STATIC &&
	    rt->rt_plen != VPLS_TOKEN_PLEN && rt->rt_plen != 0)
		w->list[w->n++] = rt;
}

// A family that is down or marked for a flush is asked to drop all its addresses, any other only
// its excess: 120 learnt with a limit of 100 asks for 20. A limit of 0 turns that check off.
int mastership_iff(struct vpls_iff_aux *a, void *)
{
	struct ifl_t *ifl = a->viff_iff ? a->viff_iff->iff_ifl : nullptr;
	const char *dev = ifl && ifl->ifl_dev ? ifl->ifl_dev->ifd_name : "?";
	int unit = ifl ? (int)ifl->ifl_subunit : -1;
	uint32_t prev = a->viff_num_learnt;
	int r = 0;
	if (a->viff_status_down != 0 || a->viff_mac_flush != 0) {
		if (a->viff_num_learnt == 0) {
			a->viff_mac_flush = 0;
			return 0;
		}
		r = vpls_delete_iff_learnt_routes(a->viff_ifl_index, UINT32_MAX, true);
		if (r != 0)
			VPLS_DEBUG("%s: VPLS failed to delete routes for iff %s.%d, prev_learnt=%d, curr_learnt=%d, check "
			           "statics err=%d\n", "sysctl_mastership_vpls_ifflimits", dev, unit, (int)prev,
			    (int)a->viff_num_learnt, r);
		if (a->viff_mac_flush != 0) {
			// A pass that removed nothing drops the mark, so addresses that cannot be deleted do
			// not keep the family marked.
			if (a->viff_num_learnt == prev)
				a->viff_mac_flush = 0;
			else
				a->viff_flush_words[0] = a->viff_flush_words[1];
		}
	} else if (a->viff_max_learn != 0 && a->viff_num_learnt > a->viff_max_learn) {
		r = vpls_delete_iff_learnt_routes(a->viff_ifl_index, a->viff_num_learnt - a->viff_max_learn, true);
		if (r != 0)
			VPLS_DEBUG("%s: VPLS failed to delete routes for iff %s.%d, prev_learnt=%d, curr_learnt=%d, check "
			           "statics err=%d\n", "sysctl_mastership_vpls_ifflimits", dev, unit, (int)prev,
			    (int)a->viff_num_learnt, r);
	}
	return r == ENOENT ? 0 : r;
}

} // namespace

void vpls_hw_vectors_register(const struct vpls_hw_vectors_t *v)
{
	if (v != nullptr)
		vpls_hw_vectors = *v;
	else
		memset(&vpls_hw_vectors, 0, sizeof(vpls_hw_vectors));
	// vpls_send_query calls this vector without a null test, so it must not stay null, even after
	// a registration that leaves it out or clears the table.
	hook_or_noop(vpls_hw_vectors.vhw_send_query, no_send_query);
}

void print_vpls_l2_addr(char *buf, size_t size, uint32_t len, const uint8_t *bytes)
{
	if (buf == nullptr || size == 0)
		return;
	buf[0] = '\0';
	size_t at = 0;
	for (uint32_t i = 0; i < len && size - at >= 3; i++) {
		if (i != 0) {
			// A colon, two digits and the terminator need 4 bytes. In a buffer of 8, "00:11"
			// leaves 3, so a third byte is left out whole instead of being cut in half.
			if (size - at < 4)
				break;
			buf[at++] = ':';
		}
		snprintf(buf + at, size - at, "%02x", bytes[i]);
		at += 2;
	}
	buf[at] = '\0';
}

// Op 1 inserts *entry, 3 removes it, and 4 looks the key up and stores the match in *entry. For 1
// and 3 the caller must have set *entry; a failed lookup leaves it unchanged.
int patricia_learn_op(struct patroot *tree, struct vpls_learnt_addr **entry, const uint8_t *key, int op)
{
	if (tree == nullptr || key == nullptr)
		return EINVAL;
	uint16_t kl;
	memcpy(&kl, key, 2);
	// The tree's key length includes the length word: 6 address bytes give 8.
	kl = (uint16_t)(kl + 2);
	switch (op) {
	case 1: {
		if (patricia_get(tree, kl, key) != nullptr)
			return EEXIST;
		patricia_node_init_length(&(*entry)->le_patnode, kl);
		return patricia_add(tree, &(*entry)->le_patnode) ? 0 : EEXIST;
	}
	case 3:
		if (!patricia_node_in_tree(&(*entry)->le_patnode))
			return ENOENT;
		return patricia_delete(tree, &(*entry)->le_patnode) ? 0 : ENOENT;
	case 4: {
		struct patnode *n = patricia_get(tree, kl, key);
		if (n == nullptr)
			return ENOENT;
		*entry = le_of(n);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

void vpls_rtb_learn_init(struct vpls_rtb_aux *aux)
{
	patricia_root_init(&aux->vpls_rtb_aux_learnt, false, 8, 0);
}

void vpls_rtb_learn_free(struct vpls_rtb_aux *aux)
{
	// the instance goes: every entry with its route
	struct patnode *n;
	// Each round asks for the first node again, because the one before it has been freed.
	while ((n = patricia_getnext(&aux->vpls_rtb_aux_learnt, 0, nullptr, false)) != nullptr) {
		struct vpls_learnt_addr *le = le_of(n);
		// A timer left running would later call learn_timeout with freed memory.
		if (le->le_asked != 0)
			stop_query(le);
		patricia_delete(&aux->vpls_rtb_aux_learnt, n);
		if (le->le_rt != nullptr && !(aux->vpls_rtb->rtb_flags & RTBF_DELETED))
			rt_delete(aux->vpls_rtb, le->le_rt);
		if (struct vpls_iff_aux *fa = vpls_iff_aux_lookup(le->le_ifl_index))
			vpls_iff_learnt_addr_free(fa, le);
		free(le, M_IFADDR);
	}
	aux->vpls_rtb_aux_num_learnt = 0;
}

int vpls_send_query(struct pfe_peer_t **engines, int nengines, struct vpls_l2addr_entry **entries, int nentries)
{
	int r = vpls_hw_vectors.vhw_send_query(engines, nengines, entries, nentries);
	if (r != 0)
		count(vs_query_fail);
	return r;
}

// Too few answers came in time, so the address stays learnt and a later request may ask again. The
// callout has already fired, which leaves just the count to lower.
void learn_timeout(void *arg)
{
	auto *le = static_cast<struct vpls_learnt_addr *>(arg);
	le->le_asked = le->le_acks = le->le_nacks = 0;
	count(vs_query_timeout);
	if (num_vpls_aging_timers > 0)
		num_vpls_aging_timers--;
	VPLS_DEBUG("%s(): num_vpls_aging_timers decreased to %u for index %d \n", "learn_timeout",
	    (unsigned)num_vpls_aging_timers, (int)le->le_ifl_index);
}

// Once the table is found, the entry is unlinked from tree and family and freed, so callers must
// not use le afterwards. With delete_route 0 the route stays, for callers that reuse it or delete
// it themselves.
void free_learn_l2addr(struct vpls_learnt_addr *le, int delete_route)
{
	if (le->le_asked != 0) {
		stop_query(le);
		VPLS_DEBUG("%s(): num_vpls_aging_timers decreased to %u \n", "free_learn_l2addr",
		    (unsigned)num_vpls_aging_timers);
	}
	// An entry whose learning failed halfway has no route yet; its table is then found through the
	// interface.
	struct rtb *rtb = le->le_rt ? rt_table_get(AF_VPLS, le->le_rt->rt_table_id) : nullptr;
	if (rtb == nullptr)
		rtb = iff_table(vpls_iff_of_index(le->le_ifl_index));
	if (rtb == nullptr) {
		if (ifl_get_by_index(le->le_ifl_index) == nullptr)
			count(vs_no_ifl);
		count(vs_no_rtb);
		return;
	}
	// An entry leaves the tree even in a deleted table: a tree node left
	// behind would be freed memory for the table's last walk.
	struct vpls_rtb_aux *ra = vpls_rtb_aux_of(rtb);
	if (ra == nullptr && !(rtb->rtb_flags & RTBF_DELETED)) {
		count(vs_no_rtb_aux);
		return;
	}
	if (ra != nullptr) {
		struct vpls_learnt_addr *self = le;
		// A removal reads just the length word of the key, so the entry's own le_addr_len serves.
		// The instance count drops only if the node really left the tree.
		if (patricia_learn_op(&ra->vpls_rtb_aux_learnt, &self, reinterpret_cast<const uint8_t *>(&le->le_addr_len),
		        3) == 0 &&
		    ra->vpls_rtb_aux_num_learnt > 0)
			ra->vpls_rtb_aux_num_learnt--;
	}
	if (delete_route && le->le_rt != nullptr)
		rt_delete(rtb, le->le_rt);
	if (struct vpls_iff_aux *fa = vpls_iff_aux_lookup(le->le_ifl_index))
		vpls_iff_learnt_addr_free(fa, le);
	else if (le->le_prevp != nullptr) {
		// the family record went first: unlink by hand
		if (le->le_next)
			le->le_next->le_prevp = le->le_prevp;
		*le->le_prevp = le->le_next;
	}
	free(le, M_IFADDR);
}

// Takes entries in tree order and passes over static MACs. Asked for 3 where only 2 are not
// static, it frees both and returns ENOENT.
int vpls_ageout_random_learnt_routes(struct vpls_rtb_aux *aux, int n)
{
	int freed = 0;
	struct patnode *p = patricia_getnext(&aux->vpls_rtb_aux_learnt, 0, nullptr, false);
	while (p != nullptr && freed < n) {
		// The successor is read first, because free_learn_l2addr unlinks and frees p.
		struct patnode *next = patricia_find_next(&aux->vpls_rtb_aux_learnt, p);
		struct vpls_learnt_addr *le = le_of(p);
		if (le->le_rt == nullptr || !(le->le_rt->rt_flags & RTF_STATIC_MAC)) {
			VPLS_DEBUG("%s(): aging VPLS rt %s/%u over ifl %u due to overlimit in table %s \n",
			    "vpls_ageout_random_learnt_routes", fmt_addr(le->le_addr_len, le->le_addr),
			    (unsigned)le->le_addr_len * 8, le->le_ifl_index, aux->vpls_rtb->rtb_name);
			free_learn_l2addr(le, 1);
			count(vs_aged);
			count(vs_limit);
			freed++;
		}
		p = next;
	}
	return freed < n ? ENOENT : 0;
}

// The steps depend on their order: an old entry for the address goes first, then the limits are
// checked, then the new entry joins tree and counts, and the route comes last. With a null rt the
// route is changed or added here; a route handed in by the caller is just linked to the entry.
int vpls_learn_l2addr(struct pfe_peer_t *, const struct vpls_l2addr_entry *req, struct rtentry *rt)
{
	count(vs_learn_req);
	struct iff_t *iff = vpls_iff_of_index(req->vle_ifl_index);
	struct vpls_iff_aux *aux = iff ? vpls_iff_aux_lookup(req->vle_ifl_index) : nullptr;
	if (aux == nullptr) {
		count(vs_no_iff);
		return ENOENT;
	}
	// A static route gets its entry even where the family does not learn.
	if (!vpls_iff_mac_learning_enabled(aux) && !(rt != nullptr && rt->rt_type == RTT_VPLS_STATIC)) {
		count(vs_learn_disabled);
		return EACCES;
	}
	struct rtb *rtb = iff_table(iff);
	if (rtb == nullptr) {
		count(vs_no_rtb);
		return ENOENT;
	}
	struct vpls_rtb_aux *ra = vpls_rtb_aux_of(rtb);
	if (ra == nullptr) {
		count(vs_no_rtb_aux);
		return ENOENT;
	}
	const uint16_t alen = req->vle_addr_len;
	uint8_t *key = key_make(alen, req->vle_addr);
	if (key == nullptr) {
		log(LOG_ERR, "%s(): Unable to allocate memory for patricia key for addr %s on ifl %u\n", "vpls_learn_l2addr",
		    fmt_addr(alen, req->vle_addr), req->vle_ifl_index);
		return ENOMEM;
	}
	int r = 0;
	struct vpls_learnt_addr *le = nullptr;
	struct rnh_t *nh = nullptr;
	uint16_t oflags = 0;
	struct rtentry *installed = nullptr;
	if (patricia_learn_op(&ra->vpls_rtb_aux_learnt, &le, key, 4) == 0) {
		if (le->le_ifl_index == req->vle_ifl_index) {
			if (qzv_ratelimit_throttle_allows(&dup_limit))
				log(LOG_ERR, "%s(): identical addr and ifl existed: addr %s, ifl %u\n", "vpls_learn_l2addr",
				    fmt_addr(alen, req->vle_addr), req->vle_ifl_index);
			count(vs_learn_dup);
			r = EEXIST;
			goto out;
		}
		if (le->le_rt != nullptr && (le->le_rt->rt_flags & RTF_STATIC_MAC)) {
			count(vs_learn_static);
			r = EINVAL;
			goto out;
		}
		// The address has moved. Its route is kept, so that the lookup below can point it at the
		// new interface. Freeing the entry before the limit check also lets a full instance move
		// an address: 5000 drops to 4999, which leaves room for one.
		free_learn_l2addr(le, 0);
		count(vs_learn_move);
	}
	le = nullptr;
	// Limits are not checked while is_rep() holds; sysctl_mastership_vpls asks for the excess to
	// be removed when it runs.
	if (!is_rep()) {
		bool inst_over = ra->vpls_rtb_aux_num_learnt + 1 > ra->vpls_rtb_aux_max_learnt;
		bool fam_over = vpls_iff_mac_limit_reached(aux);
		if (inst_over || fam_over) {
			bool room = false;
			// Only a static MAC may push out another address; other requests are refused when
			// full. A full family is dealt with first, since removing an address of some other
			// family would not help it.
			if (rt != nullptr && (rt->rt_flags & RTF_STATIC_MAC)) {
				if (fam_over)
					room = vpls_delete_iff_learnt_routes(req->vle_ifl_index, 1, true) == 0;
				else
					room = vpls_ageout_random_learnt_routes(ra, 1) == 0;
			}
			if (!room) {
				VPLS_DEBUG("%s(): cannot learn MAC addr %s over ifl %u; total %u MACs in table %s - %s limit "
				           "reached\n", "vpls_learn_l2addr", fmt_addr(alen, req->vle_addr), req->vle_ifl_index,
				    (unsigned)ra->vpls_rtb_aux_num_learnt, rtb->rtb_name, fam_over ? "Interface" : "Instance");
				count(vs_limit);
				r = ENOMEM;
				goto out;
			}
		}
	}
	le = static_cast<struct vpls_learnt_addr *>(
	    malloc(sizeof(struct vpls_learnt_addr) + alen, M_IFADDR, M_NOWAIT | M_ZERO));
	if (le == nullptr) {
		log(LOG_ERR, "%s(): Unable to allocate memory for le for addr %s on ifl %u\n", "vpls_learn_l2addr",
		    fmt_addr(alen, req->vle_addr), req->vle_ifl_index);
		r = ENOMEM;
		goto out;
	}
	{
		struct timeval tv;
		microuptime(&tv);
		le->le_learn_time[0] = (uint32_t)tv.tv_sec;
		le->le_learn_time[1] = (uint32_t)tv.tv_usec;
	}
	callout_init(&le->le_timer, 0);
	le->le_ifl_index = req->vle_ifl_index;
	le->le_addr_len = alen;
	memcpy(le->le_addr, req->vle_addr, alen);
	if ((r = patricia_learn_op(&ra->vpls_rtb_aux_learnt, &le, key, 1)) != 0) {
		free(le, M_IFADDR);
		le = nullptr;
		goto out;
	}
	// From here on the entry is counted and linked, so a later failure has to undo it through
	// free_learn_l2addr instead of a plain free.
	ra->vpls_rtb_aux_num_learnt++;
	(void)vpls_iff_learn_l2addr(aux, le);
	if ((r = vpls_iff_nhrequest(iff, &nh, &oflags)) != 0) {
		free_learn_l2addr(le, 0);
		goto out;
	}
	if (rt == nullptr) {
		const uint16_t plen = (uint16_t)(alen * 8);
		// The address may still have a route, as after a move; that one is changed in place
		// instead of adding a second.
		struct rtentry *old = rtb->rtb_ops->rn_find(rtb, plen, req->vle_addr, 0, 0, 0, 0);
		if (old != nullptr) {
			rt_change_ifindex(old, req->vle_ifl_index);
			installed = rt_change(rtb, old, nh);
		} else {
			installed = rt_add(rtb, plen, req->vle_addr, 0, RTT_VPLS_LEARNT, req->vle_ifl_index, oflags & 0x10, nh,
			    nullptr);
		}
	} else {
		installed = rt;
	}
	le->le_rt = installed;
	if (installed == nullptr) {
		free_learn_l2addr(le, 0);
		r = ENOMEM;
		goto out;
	}
	count(vs_learnt);
	VPLS_DEBUG("%s(): learnt VPLS rt %s/%u over ifl %u in iff %u; tot %u in table %s\n", "vpls_learn_l2addr",
	    fmt_addr(alen, req->vle_addr), (unsigned)installed->rt_plen, req->vle_ifl_index,
	    (unsigned)aux->viff_num_learnt, (unsigned)ra->vpls_rtb_aux_num_learnt, rtb->rtb_name);
out:
	free(key, M_TEMP);
	return r;
}

// EINVAL and ENOMEM reject the whole report. After that the result is the number of entries that
// failed, and one failure does not stop the rest. The body is rewritten in place, so it must be
// writable and used by nobody else meanwhile.
int vpls_process_l2addr_msg(struct pfe_peer_t *peer, uint8_t *body, uint32_t len)
{
	uint16_t n = 0;
	if (body == nullptr || !report_sound(body, len, &n)) {
		vpls_l2addr_bad_reports++;
		if (qzv_ratelimit_throttle_allows(&bad_limit))
			log(LOG_ERR, "%s(): malformed learning report of %u bytes from peer %p dropped\n",
			    "vpls_process_l2addr_msg", len, (void *)peer);
		return EINVAL;
	}
	if (n == 0)
		return 0;
	struct query_batch q = {};
	q.saved = static_cast<struct pfe_peer_t **>(
	    malloc(MAX_PEER_LISTENERS * sizeof(struct pfe_peer_t *), M_TEMP, M_NOWAIT | M_ZERO));
	q.single = n == 1;
	if (!q.single)
		q.entries = static_cast<struct vpls_l2addr_entry **>(
		    malloc(n * sizeof(struct vpls_l2addr_entry *), M_TEMP, M_NOWAIT));
	if (q.saved == nullptr || (!q.single && q.entries == nullptr)) {
		free(q.saved, M_TEMP);
		free(q.entries, M_TEMP);
		return ENOMEM;
	}
	auto *h = reinterpret_cast<struct vpls_l2addr_msg *>(body);
	h->vlm_count = n;
	int failed = 0;
	uint32_t off = sizeof(struct vpls_l2addr_msg);
	for (uint32_t i = 0; i < n; i++) {
		auto *e = reinterpret_cast<struct vpls_l2addr_entry *>(body + off);
		// Converted in place after report_sound has read the wire form. The handlers and the step
		// to the next entry rely on host order, so a handler must not change the length.
		e->vle_ifl_index = be32dec(&e->vle_ifl_index);
		e->vle_addr_len = be16dec(&e->vle_addr_len);
		int r;
		switch (e->vle_op) {
		case VLE_OP_LEARN: r = vpls_learn_l2addr(peer, e, nullptr); break;
		case VLE_OP_AGE: r = age_one(e, &q); break;
		case VLE_OP_ACK:
		case VLE_OP_NACK: r = answer_one(e); break;
		default: r = EOPNOTSUPP; break;
		}
		if (r != 0)
			failed++;
		off += vle_size(e->vle_addr_len);
	}
	// Sends the batch that no later entry flushed. The queued entries point into body, so this
	// must happen before the caller frees it.
	if (q.nentries > 0)
		(void)vpls_send_query(q.saved, q.nsaved, q.entries, q.nentries);
	free(q.saved, M_TEMP);
	free(q.entries, M_TEMP);
	free(q.last, M_TEMP);
	return failed;
}

// Brings the tree in line with a route that the caller is adding, changing or deleting; rt itself
// stays the caller's to delete.
int update_vpls_learning(struct rtb *rtb, int op, struct rtentry *rt)
{
	if (vpls_user_learning_on)
		return 0;
	struct vpls_rtb_aux *ra = vpls_rtb_aux_of(rtb);
	if (ra == nullptr) {
		count(vs_no_rtb_aux);
		return ENOENT;
	}
	// Prefix bits are rounded up to whole bytes: 48 gives 55 / 8 = 6.
	const uint16_t alen = (uint16_t)((rt->rt_plen + 7) / 8);
	if (alen == 0 || alen > MAX_ADDR_LEN)
		return EINVAL;
	const uint8_t *addr = reinterpret_cast<const uint8_t *>(rt_key(rt));
	uint8_t *key = key_make(alen, addr);
	if (key == nullptr) {
		log(LOG_ERR, "%s(): Unable to allocate memory for patricia key for addr %s on ifl %u\n",
		    "update_vpls_learning", fmt_addr(alen, addr), rt->rt_owner);
		return ENOMEM;
	}
	struct vpls_learnt_addr *le = nullptr;
	bool found = patricia_learn_op(&ra->vpls_rtb_aux_learnt, &le, key, 4) == 0;
	free(key, M_TEMP);
	int r = 0;
	bool relearn = false;
	switch (op) {
	case RT_OP_CHANGE:
		if (!found)
			r = ENOENT;
		else if (le->le_ifl_index == rt->rt_owner)
			le->le_rt = rt;
		else {
			// A new owner means the address moved: the old entry goes and the same route is learnt
			// again under the new interface.
			free_learn_l2addr(le, 0);
			relearn = true;
		}
		break;
	case RT_OP_DELETE:
		if (!found)
			r = ENOENT;
		else
			free_learn_l2addr(le, 0);
		break;
	case RT_OP_ADD:
		if (found)
			r = EEXIST;
		else
			relearn = true;
		break;
	default:
		r = EOPNOTSUPP;
		break;
	}
	if (relearn) {
		if (rt->rt_owner == 0) {
			r = EINVAL;
		} else {
			auto *req = static_cast<struct vpls_l2addr_entry *>(
			    malloc(sizeof(struct vpls_l2addr_entry) + alen, M_TEMP, M_NOWAIT | M_ZERO));
			if (req == nullptr) {
				r = ENOMEM;
			} else {
				req->vle_ifl_index = rt->rt_owner;
				req->vle_addr_len = alen;
				req->vle_op = VLE_OP_LEARN;
				memcpy(req->vle_addr, addr, alen);
				r = vpls_learn_l2addr(nullptr, req, rt);
				free(req, M_TEMP);
			}
		}
	}
	if (r != 0)
		VPLS_DEBUG("%s: learn op %d for %s over ifl %d err=%d\n", "update_vpls_learning", op, fmt_addr(alen, addr),
		    (int)rt->rt_owner, r);
	return r;
}

int rt_request_vpls_update(struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *)
{
	if (rtb == nullptr || rtb->rtb_af != AF_VPLS || vpls_user_learning_on)
		return 0;
	return learnt_route_update(rtb, op, rt);
}

int delete_learnt_routes(struct rtb *rtb, int op)
{
	if (op != 7)
		return EOPNOTSUPP;
	// walk in rounds: a route is deleted only after the walk that found it
	for (;;) {
		struct walk_arg w = { rtb, {}, 0 };
		rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_ALL, RN_NO_OWNER, 0, collect_learnt, &w, 0);
		if (w.n == 0)
			return 0;
		// The learning entry goes before its route, as its le_rt would otherwise point at a
		// deleted route.
		for (int i = 0; i < w.n; i++) {
			(void)update_vpls_learning(rtb, RT_OP_DELETE, w.list[i]);
			rt_delete(rtb, w.list[i]);
		}
	}
}

int vpls_update_static_smac(const struct vpls_l2addr_entry *req, int op, struct rtentry *rt, struct rtentry **out_rt,
    uint32_t)
{
	if (op != RT_OP_ADD && op != RT_OP_DELETE)
		return EOPNOTSUPP;
	struct iff_t *iff = vpls_iff_of_index(req->vle_ifl_index);
	if (iff == nullptr || vpls_iff_aux_lookup(req->vle_ifl_index) == nullptr) {
		count(vs_no_iff);
		return ENOENT;
	}
	if (vpls_user_learning_on) {
		iff_change(iff);
		return 0;
	}
	struct rtb *rtb = iff_table(iff);
	if (rtb == nullptr) {
		count(vs_no_rtb);
		return ENOENT;
	}
	if (vpls_rtb_aux_of(rtb) == nullptr) {
		count(vs_no_rtb_aux);
		return ENOENT;
	}
	if (op == RT_OP_DELETE) {
		if (rt == nullptr)
			return EINVAL;
		// This removes just the learning entry, so the route is deleted separately, even when no
		// entry was found. The result speaks for the entry alone.
		int r = update_vpls_learning(rtb, RT_OP_DELETE, rt);
		rt_delete(rtb, rt);
		return r;
	}
	struct rnh_t *nh = nullptr;
	uint16_t oflags = 0;
	if (int e = vpls_iff_nhrequest(iff, &nh, &oflags))
		return e;
	const uint16_t plen = (uint16_t)(req->vle_addr_len * 8);
	if (struct rtentry *old = rtb->rtb_ops->rn_find(rtb, plen, req->vle_addr, 0, 0, 0, 0)) {
		// A learnt route gives way to the static one, but an existing static route is not
		// replaced.
		if (old->rt_flags & RTF_STATIC_MAC)
			return EEXIST;
		if (int e = update_vpls_learning(rtb, RT_OP_DELETE, old))
			return e;
		rt_delete(rtb, old);
	}
	// 0x11 is RTF_STATIC_MAC together with the 0x10 bit that the next-hop request returned.
	uint32_t flags = (oflags & 0x10) ? 0x11 : RTF_STATIC_MAC;
	struct rtentry *nrt =
	    rt_add(rtb, plen, req->vle_addr, 0, RTT_VPLS_STATIC, req->vle_ifl_index, flags, nh, nullptr);
	if (nrt == nullptr)
		return ENOMEM;
	// Without its learning entry the new route is taken back, so a failed add leaves no static
	// route behind.
	if (int e = update_vpls_learning(rtb, RT_OP_ADD, nrt)) {
		rt_delete(rtb, nrt);
		return e;
	}
	if (out_rt != nullptr)
		*out_rt = nrt;
	return 0;
}

int vpls_learn_iff_delete(struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return EINVAL;
	struct ifl_t *ifl = iff->iff_ifl;
	if (!is_rep() || (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_type == 24))
		(void)vpls_delete_iff_learnt_routes(ifl->ifl_index, UINT32_MAX, false);
	return 0;
}

// Families are trimmed before instances, so an instance's excess is measured on what is left after
// the family pass.
int sysctl_mastership_vpls(void *)
{
	(void)vpls_iff_aux_table_walk(mastership_iff, nullptr);
	struct itable16 *list = rt_table_list[AF_VPLS];
	if (list == nullptr)
		return 0;
	uint16_t prev = 0, at = 0;
	void *e = itable16_getnext(list, &prev, &at, ITABLE_MASK_ALL);
	// table 0 is not seen by a walk that starts past it
	if (struct rtb *t0 = rt_table_get(AF_VPLS, 0))
		e = t0, at = 0;
	while (e != nullptr) {
		auto *rtb = static_cast<struct rtb *>(e);
		struct vpls_rtb_aux *ra = vpls_rtb_aux_of(rtb);
		if (ra == nullptr) {
			VPLS_DEBUG("%s(): No aux-data for rtbl %s (id %u)\n", "sysctl_mastership_vpls_instancelimits",
			    rtb->rtb_name, (unsigned)rtb->rtb_id);
		} else if (ra->vpls_rtb_aux_num_learnt > ra->vpls_rtb_aux_max_learnt) {
			// For example, 5200 learnt with a maximum of 5000 asks for 200 to be aged out.
			int excess = ra->vpls_rtb_aux_num_learnt - ra->vpls_rtb_aux_max_learnt;
			VPLS_DEBUG("%s(): max learnt limit %d, current learnt %d; aging out %d learnt routes from table %s\n",
			    "sysctl_mastership_vpls_instancelimits", ra->vpls_rtb_aux_max_learnt, ra->vpls_rtb_aux_num_learnt,
			    excess, rtb->rtb_name);
			(void)vpls_ageout_random_learnt_routes(ra, excess);
		}
		uint16_t cur = at;
		e = itable16_getnext(list, &cur, &at, ITABLE_MASK_ALL);
	}
	return 0;
}

namespace {

// The handler works on host-order fields in place: on a copy.
int l2addr_from_engine(struct pfe_peer_t *peer, const uint8_t *body, uint32_t len)
{
	// The null body makes the handler count the report as malformed without anything being copied.
	if (len > 0x10000)
		return vpls_process_l2addr_msg(peer, nullptr, len);
	// An empty report still asks for one byte, so a null result means a lack of memory;
	// report_sound then rejects the length of 0.
	auto *copy = static_cast<uint8_t *>(malloc(len ? len : 1, M_TEMP, M_NOWAIT));
	if (copy == nullptr)
		return ENOMEM;
	memcpy(copy, body, len);
	int r = vpls_process_l2addr_msg(peer, copy, len);
	free(copy, M_TEMP);
	return r;
}

} // namespace

void vpls_learn_init(void)
{
	rt_request_vpls_update_hook = rt_request_vpls_update;
	rt_pfe_l2addr_hook = l2addr_from_engine;
}

SYSCTL_NODE(_net, OID_AUTO, vpls, CTLFLAG_RW, nullptr, "VPLS Protocol Family");
SYSCTL_OPAQUE(_net_vpls, OID_AUTO, vpls_stat, CTLFLAG_RD, &vpls_stat, sizeof(vpls_stat), "S,vpls_stat", "VPLS STATS");
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_max_l2addr_learnt_per_table, CTLFLAG_RW, &vpls_max_l2addr_learnt_per_table, 0,
    "Max. l2addr learnt per VPLS table");
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_max_outstanding_ask_delete, CTLFLAG_RW, &vpls_max_outstanding_ask_delete_per_fe,
    0, "Max. outstanding aging requests (average) to each FE");
// A new value applies to queries opened afterwards; timers already running keep their old time.
SYSCTL_UINT(_net_vpls, OID_AUTO, learn_pfe_wait_timeout_sec, CTLFLAG_RW, &learn_pfe_wait_timeout_sec, 0,
    "Timeout for aging responses from PFE");
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_user_learning_on, CTLFLAG_RW, &vpls_user_learning_on, 0,
    "VPLS user space learning");
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_hw_mac_learning_on, CTLFLAG_RW, &vpls_hw_mac_learning_on, 0,
    "VPLS HW MAC learning");
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_debug, CTLFLAG_RW, &vpls_debug, 0, "VPLS debug level");
SYSCTL_INT(_net_vpls, OID_AUTO, vpls_pfe_l2_bridge_mode, CTLFLAG_RW, &vpls_pfe_l2_bridge_mode, 0,
    "VPLS PFE L2 BRIDGE MODE");
