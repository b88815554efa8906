// Zelm next-hop token buckets: the allocator the address, common and tunnel
// pools share, and the address and common pools of eight-token buckets.
#include "sys/netpfe/dev/zelm_nh_token.h"

#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_L3NH, "l3nh", "zelm next-hop token buckets");

int zelm_in_cleanup_mode;

namespace {

// One count per bucket index of the address and common pools together.
uint8_t bkt_ref_cnt[7168];

template <class T, size_t Off> T *from(const struct hbt_node *h)
{
	return h ? (T *)((const char *)h - Off) : nullptr;
}
#define ZFROM(T, member, h) from<T, offsetof(T, member)>(h)

uint32_t key_of_dev(const struct hbt_node *h) { return ZFROM(struct zelm_dev, dev_node, h)->devnum; }
uint32_t key_of_ifl(const struct hbt_node *h) { return ZFROM(struct zelm_ifl, node, h)->index; }
uint32_t key_of_bkt(const struct hbt_node *h) { return ZFROM(struct zelm_bucket, bnode, h)->index; }

int cmp3(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }
int dev_cmp(const void *k, const struct hbt_node *n) { return cmp3(*(const uint32_t *)k, key_of_dev(n)); }
int ifl_cmp(const void *k, const struct hbt_node *n) { return cmp3(*(const uint32_t *)k, key_of_ifl(n)); }
int bkt_cmp(const void *k, const struct hbt_node *n) { return cmp3(*(const uint32_t *)k, key_of_bkt(n)); }
int dev_ins(const void *k, const struct hbt_node *n) { return cmp3(key_of_dev((const struct hbt_node *)k), key_of_dev(n)); }
int ifl_ins(const void *k, const struct hbt_node *n) { return cmp3(key_of_ifl((const struct hbt_node *)k), key_of_ifl(n)); }
int bkt_ins(const void *k, const struct hbt_node *n) { return cmp3(key_of_bkt((const struct hbt_node *)k), key_of_bkt(n)); }

void list_init(struct zelm_link *h) { h->next = h->prev = h; }
bool list_empty(const struct zelm_link *h) { return h->next == h; }
void list_unlink(struct zelm_link *l)
{
	l->prev->next = l->next;
	l->next->prev = l->prev;
	list_init(l);
}
void list_add_tail(struct zelm_link *h, struct zelm_link *l)
{
	l->prev = h->prev;
	l->next = h;
	h->prev->next = l;
	h->prev = l;
}

uint32_t bucket_size(const struct zelm_pool *p) { return 1u << p->shift; }
uint8_t full_mask(const struct zelm_pool *p) { return (uint8_t)((1u << bucket_size(p)) - 1); }
bool is_uc_kind(const struct zelm_pool *p, uint8_t kind) { return kind == p->uc_kind; }

struct zelm_link *list_for(struct zelm_ifl *ifl, uint8_t kind)
{
	return kind == ZELM_KIND_MLL ? &ifl->multi : &ifl->avail;
}

void report_and_panic(const char *fmt, const char *fn, int a, int b)
{
	if (rnh_nbr_hooks.re_msg_replication_info)
		rnh_nbr_hooks.re_msg_replication_info(1);
	panic(fmt, fn, a, b);
}

struct zelm_dev *dev_lookup(struct zelm_pool *p, uint32_t devnum)
{
	return ZFROM(struct zelm_dev, dev_node, hbt_lookup(p->nh_devlist, &devnum, dev_cmp));
}

struct zelm_dev *dev_locate(struct zelm_pool *p, uint32_t devnum)
{
	struct zelm_dev *d = dev_lookup(p, devnum);
	if (d)
		return d;
	d = (struct zelm_dev *)malloc(sizeof(*d), p->mtype, M_WAITOK | M_ZERO);
	d->devnum = devnum;
	if (!hbt_insert(&p->nh_devlist, &d->dev_node, dev_ins))
		panic("Assertion %s (file %s, line %d) failed!", p->dev_insert, __FILE__, __LINE__);
	d->bmap = bit_vector_init(p->dev_bits);
	if (d->bmap == nullptr)
		panic("%s: Could not create nde_bitmap for dev %d",
		    p->shift == 3 ? "zelm_nh_device_token_bucket_init" : "zelm_ts_nh_device_token_bucket_init", (int)devnum);
	if (bit_vector_set(&d->bmap, 0) != 0) {
		hbt_delete(&p->nh_devlist, &d->dev_node, dev_ins);
		bit_vector_free(d->bmap);
		free(d, p->mtype);
		return nullptr;
	}
	return d;
}

struct zelm_ifl *ifl_locate(struct zelm_pool *p, struct zelm_dev *d, uint32_t ifl_index)
{
	struct zelm_ifl *i = ZFROM(struct zelm_ifl, node, hbt_lookup(d->iflist, &ifl_index, ifl_cmp));
	if (i)
		return i;
	i = (struct zelm_ifl *)malloc(sizeof(*i), p->mtype, M_WAITOK | M_ZERO);
	i->index = ifl_index;
	list_init(&i->full);
	list_init(&i->avail);
	list_init(&i->multi);
	if (!hbt_insert(&d->iflist, &i->node, ifl_ins))
		panic("Assertion %s (file %s, line %d) failed!", p->ifl_insert, __FILE__, __LINE__);
	return i;
}


// A free bucket index for this device between the fronts; 0 when none.
uint32_t bucket_scan(struct zelm_pool *p, struct zelm_dev *d, uint8_t kind)
{
	if (is_uc_kind(p, kind)) {
		for (uint32_t i = p->lower; i < p->flood_front; i++)
			if (!bit_vector_isset(d->bmap, i)) {
				if (i > p->uc_front)
					p->uc_front = i;
				return i;
			}
	} else {
		for (uint32_t i = p->upper - 1; i > p->uc_front; i--)
			if (!bit_vector_isset(d->bmap, i)) {
				if (i < p->flood_front)
					p->flood_front = i;
				return i;
			}
	}
	return 0;
}

struct zelm_bucket *bucket_create(struct zelm_pool *p, struct zelm_dev *d, struct zelm_ifl *ifl, uint32_t index,
    uint8_t kind)
{
	if (zelm_in_cleanup_mode)
		panic("got an add request in transition to backup cleanup mode");
	bit_vector_set(&d->bmap, index);
	p->ref_cnt[index]++;
	auto *b = (struct zelm_bucket *)malloc(sizeof(struct zelm_bucket), p->mtype, M_WAITOK | M_ZERO);
	b->index = index;
	b->kind = kind;
	b->ifl = ifl;
	list_init(&b->link);
	if (!hbt_insert(&d->blist, &b->bnode, bkt_ins))
		panic("Assertion %s (file %s, line %d) failed!", p->bucket_insert, __FILE__, __LINE__);
	list_add_tail(list_for(ifl, kind), &b->link);
	return b;
}

void recede(struct zelm_pool *p, uint8_t kind)
{
	if (is_uc_kind(p, kind)) {
		while (p->ref_cnt[p->uc_front] == 0 && p->uc_front > p->lower)
			p->uc_front--;
	} else {
		while (p->ref_cnt[p->flood_front] == 0 && p->flood_front < p->upper - 1)
			p->flood_front++;
	}
}

void dev_free_if_empty(struct zelm_pool *p, struct zelm_dev *d)
{
	if (d->iflist != nullptr)
		return;
	hbt_delete(&p->nh_devlist, &d->dev_node, dev_ins);
	bit_vector_free(d->bmap);
	free(d, p->mtype);
}

} // namespace

struct zelm_dev *zelm_nh_token_device_locate(struct zelm_pool *pool, uint32_t devnum)
{
	return dev_locate(pool, devnum);
}

struct zelm_bucket *zelm_nh_token_bucket_lookup(struct zelm_dev *dev, uint32_t index)
{
	return ZFROM(struct zelm_bucket, bnode, hbt_lookup(dev->blist, &index, bkt_cmp));
}

int zelm_pool_alloc(struct zelm_pool *p, uint32_t devnum, uint32_t ifl_index, uint32_t *token, uint8_t kind,
    uint32_t nh_index, uint8_t nh_kind)
{
	bool rep = pfe_is_replica();
	bool tunnel = p->shift == 1;
	if (!rep && (tunnel ? kind != ZELM_KIND_TS_UC && kind != ZELM_KIND_TS_ALL
			    : kind != ZELM_KIND_UC && kind != ZELM_KIND_ALL && kind != ZELM_KIND_MLL))
		return EINVAL;
	uint32_t want = *token & 0xffff;
	uint32_t want_index = want >> p->shift;
	// The master's token must name a bucket of this pool.
	if (rep && (want_index < p->lower || want_index >= p->upper))
		return EINVAL;
	struct zelm_dev *d = zelm_nh_token_device_locate(p, devnum);
	if (d == nullptr)
		return EIO;
	struct zelm_ifl *ifl = ifl_locate(p, d, ifl_index);
	struct zelm_bucket *b = nullptr;
	if (rep) {
		b = zelm_nh_token_bucket_lookup(d, want_index);
	} else {
		struct zelm_link *l = list_for(ifl, kind);
		if (!list_empty(l))
			b = (struct zelm_bucket *)l->next;
	}
	if (b == nullptr) {
		uint32_t index = 0;
		if (p->uc_front == p->flood_front) {
			log(LOG_ERR, "\n %s: unicast bucket %d and flood bucket %d collision", rep ? p->rep_alloc_fn : p->alloc_fn,
			    (int)p->uc_front, (int)p->flood_front);
		} else {
			index = rep ? want_index : bucket_scan(p, d, kind);
		}
		if (index == 0) {
			if (ifl->full.next == &ifl->full && list_empty(&ifl->avail) && list_empty(&ifl->multi)) {
				hbt_delete(&d->iflist, &ifl->node, ifl_ins);
				free(ifl, p->mtype);
			}
			dev_free_if_empty(p, d);
			return ENOMEM;
		}
		b = bucket_create(p, d, ifl, index, kind);
	}
	if (!tunnel && b->kind != kind)
		report_and_panic("%s: Wrong bucket flag, new (%d), old (%d)\n", __func__, kind, b->kind);
	uint32_t slot;
	if (rep) {
		slot = want & (bucket_size(p) - 1);
		if (!tunnel && b->ifl != ifl)
			report_and_panic("%s: Old ifl index (%d), new ifl index (%d)\n", __func__, (int)b->ifl->index,
			    (int)ifl_index);
		if (b->mask & (1u << slot))
			return EEXIST;
	} else {
		for (slot = 0; b->mask & (1u << slot); slot++)
			;
	}
	b->mask |= (uint8_t)(1u << slot);
	b->slot[slot].nh_index = nh_index;
	b->slot[slot].nh_kind = nh_kind;
	b->last_token = (b->index << p->shift) + slot;
	if (b->mask == full_mask(p)) {
		list_unlink(&b->link);
		list_add_tail(&b->ifl->full, &b->link);
	}
	*token = (*token & 0xffff0000u) | b->last_token;
	return 0;
}

int zelm_pool_dealloc(struct zelm_pool *p, uint32_t devnum, uint32_t token)
{
	uint32_t t = token & 0xffff;
	struct zelm_dev *d = dev_lookup(p, devnum);
	struct zelm_bucket *b = d ? zelm_nh_token_bucket_lookup(d, t >> p->shift) : nullptr;
	uint32_t slot = t & (bucket_size(p) - 1);
	// A token not handed out (or freed already) leaves the pool alone.
	if (b == nullptr || !(b->mask & (1u << slot)))
		return ENOENT;
	bool was_full = b->mask == full_mask(p);
	b->mask &= (uint8_t) ~(1u << slot);
	b->slot[slot].nh_index = 0;
	b->slot[slot].nh_kind = 0;
	struct zelm_ifl *ifl = b->ifl;
	if (b->mask != 0) {
		uint32_t hi = 0;
		for (uint32_t s = 0; s < bucket_size(p); s++)
			if (b->mask & (1u << s))
				hi = s;
		b->last_token = (b->index << p->shift) + hi;
		if (was_full) {
			list_unlink(&b->link);
			list_add_tail(list_for(ifl, b->kind), &b->link);
		}
		return 0;
	}
	bit_vector_reset(&d->bmap, b->index);
	if (--p->ref_cnt[b->index] == 0)
		recede(p, b->kind);
	list_unlink(&b->link);
	hbt_delete(&d->blist, &b->bnode, bkt_ins);
	free(b, p->mtype);
	if (list_empty(&ifl->full) && list_empty(&ifl->avail) && list_empty(&ifl->multi)) {
		hbt_delete(&d->iflist, &ifl->node, ifl_ins);
		free(ifl, p->mtype);
	}
	dev_free_if_empty(p, d);
	return 0;
}

void zelm_pool_reset(struct zelm_pool *p)
{
	while (p->nh_devlist != nullptr) {
		struct zelm_dev *d = ZFROM(struct zelm_dev, dev_node, p->nh_devlist);
		while (d->blist != nullptr) {
			struct zelm_bucket *b = ZFROM(struct zelm_bucket, bnode, d->blist);
			p->ref_cnt[b->index] = 0;
			hbt_delete(&d->blist, &b->bnode, bkt_ins);
			free(b, p->mtype);
		}
		while (d->iflist != nullptr) {
			struct zelm_ifl *i = ZFROM(struct zelm_ifl, node, d->iflist);
			hbt_delete(&d->iflist, &i->node, ifl_ins);
			free(i, p->mtype);
		}
		dev_free_if_empty(p, d);
	}
	p->uc_front = p->lower;
	p->flood_front = p->upper - 1;
}

bool zelm_pool_is_empty(const struct zelm_pool *p)
{
	return p->nh_devlist == nullptr && p->uc_front == p->lower && p->flood_front == p->upper - 1;
}

namespace {

void list_dump(const struct zelm_link *h, const char *fmt)
{
	for (const struct zelm_link *l = h->next; l != h; l = l->next)
		printf(fmt, (int)((const struct zelm_bucket *)l)->index);
}

// In-order walk of a tree, smallest key first.
template <class F> void walk(struct hbt_node *top, hbt_compare_t cmp, F f)
{
	uint32_t zero = 0;
	for (struct hbt_node *n = hbt_getnext_or_equal(top, &zero, cmp); n != nullptr; n = hbt_iterate_next(top, n))
		f(n);
}

} // namespace

void zelm_pool_dump(const struct zelm_pool *p, const char *dev_fmt)
{
	walk(p->nh_devlist, dev_cmp, [&](struct hbt_node *dn) {
		struct zelm_dev *d = ZFROM(struct zelm_dev, dev_node, dn);
		printf(dev_fmt, (int)d->devnum);
		walk(d->iflist, ifl_cmp, [&](struct hbt_node *in) {
			struct zelm_ifl *i = ZFROM(struct zelm_ifl, node, in);
			printf("          ndi_index %d", (int)i->index);
			list_dump(&i->full, " full ntb_index %d");
			list_dump(&i->avail, " uni dev avail ntb_index %d");
			if (p->shift != 1)
				list_dump(&i->multi, " multi dev avail ntb_index %d");
		});
	});
}

namespace {

// arg2 0: the address and common pools; 1: the tunnel pool.
int sysctl_dump_l3_hw_record(SYSCTL_HANDLER_ARGS)
{
	int on = 0;
	int error = sysctl_handle_int(oidp, &on, 0, req);
	if (error || req->newptr == nullptr || on == 0)
		return error;
	if (arg2 == 1) {
		zelm_pool_dump(&ts_pool, "\n ts_nh_dev %d");
		return 0;
	}
	printf(" ARP pool uc bkt id %d  flood bkt id %d\n", (int)arp_pool.uc_front, (int)arp_pool.flood_front);
	zelm_pool_dump(&arp_pool, "\n nh_dev %d");
	printf(" Common pool uc bkt id %d  flood bkt id %d\n", (int)cmn_pool.uc_front, (int)cmn_pool.flood_front);
	zelm_pool_dump(&cmn_pool, "\n nh_dev %d");
	return 0;
}

} // namespace

SYSCTL_PROC(_debug, OID_AUTO, dump_l3_hw_record, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_dump_l3_hw_record, "I",
    "Print the zelm next-hop token pools");
SYSCTL_PROC(_debug, OID_AUTO, dump_l3_ts_hw_record, CTLTYPE_INT | CTLFLAG_RW, nullptr, 1, sysctl_dump_l3_hw_record,
    "I", "Print the zelm tunnel token pool");

struct zelm_pool arp_pool = {nullptr, 2048, 7167, 2048, 7168, 3, ZELM_KIND_UC, bkt_ref_cnt, 7168, M_L3NH,
    "zelm_nh_token_bucket_alloc", "zelm_rep_nh_token_bucket_alloc",
    "hbt_insert(&pool->nh_devlist, &nh_dev->dev_node, zelm_nh_devid_cmp)",
    "hbt_insert(&pfe_dev->nde_iflist, &ifl->ndi_node, zelm_nh_ifindex_cmp)",
    "hbt_insert(&dev->pfe_dev.nde_blist, &ntb->ntb_bnode, zelm_nh_bucket_cmp)"};
struct zelm_pool cmn_pool = {nullptr, 512, 2047, 512, 2048, 3, ZELM_KIND_UC, bkt_ref_cnt, 7168, M_L3NH,
    "zelm_nh_token_bucket_alloc", "zelm_rep_nh_token_bucket_alloc",
    "hbt_insert(&pool->nh_devlist, &nh_dev->dev_node, zelm_nh_devid_cmp)",
    "hbt_insert(&pfe_dev->nde_iflist, &ifl->ndi_node, zelm_nh_ifindex_cmp)",
    "hbt_insert(&dev->pfe_dev.nde_blist, &ntb->ntb_bnode, zelm_nh_bucket_cmp)"};

int zelm_nh_token_alloc(uint32_t devnum, uint32_t ifl_index, uint32_t *token, uint8_t kind, uint32_t nh_index,
    uint8_t nh_kind, int common)
{
	return zelm_pool_alloc(common ? &cmn_pool : &arp_pool, devnum, ifl_index, token, kind, nh_index, nh_kind);
}

int zelm_nh_token_dealloc(uint32_t devnum, uint32_t token)
{
	uint32_t t = token & 0xffff;
	bool common = t >= ZELM_CMN_LOW && t <= ZELM_CMN_HIGH;
	return zelm_pool_dealloc(common ? &cmn_pool : &arp_pool, devnum, token);
}
