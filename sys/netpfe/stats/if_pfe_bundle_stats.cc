// Bundle counter arithmetic: one walk over the counters of two per-peer
// blocks with the operation of the caller (add, saturating subtract, copy)
// and the set of counters that operation touches.
#include "sys/netpfe/stats/if_pfe_bundle_stats.h"

#include "sys/net/if/if.h"

namespace {

using op_t = void (*)(uint64_t *dst, uint64_t src);

void add(uint64_t *d, uint64_t s) { *d += s; }
// A counter below the member's stays as it is: never wrapped, never zeroed.
void sub(uint64_t *d, uint64_t s)
{
	if (*d >= s)
		*d -= s;
}
void put(uint64_t *d, uint64_t s) { *d = s; }

// Bits 0 to 13, one for each of the 14 queue counters that q_apply walks, so add and subtract
// touch the whole set.
constexpr uint16_t Q_ALL = 0x3fff;
// What a copy takes of a queue: q0, q1, q4, q5, q8, q10, q12 and the
// first two loss-priority arrays.
constexpr uint16_t Q_COPIED = 1u << 0 | 1u << 1 | 1u << 4 | 1u << 5 | 1u << 8 | 1u << 10 | 1u << 12;

// Bit i of qmask selects q[i], while lp_arrays takes the loss-priority arrays from the front: 2
// means lp[0] and lp[1]. Neither block is tested for null here, so callers must pass real ones.
void q_apply(struct if_pfe_q_block *d, const struct if_pfe_q_block *s, op_t op, uint16_t qmask, int lp_arrays)
{
	for (int i = 0; i < 14; i++)
		if (qmask & (1u << i))
			op(&d->q[i], s->q[i]);
	for (int a = 0; a < lp_arrays; a++)
		for (int p = 0; p < 4; p++)
			op(&d->lp[a][p], s->lp[a][p]);
}

void area_apply(struct if_pfe_q_area *d, const struct if_pfe_q_area *s, op_t op, uint16_t qmask, int lp_arrays)
{
	if (d == nullptr || s == nullptr)
		return;
	// The two areas may differ in size, so only the queues both have are walked. With 8 in the
	// destination and 4 in the source, queues 4 to 7 of the destination keep their values.
	uint16_t n = d->nqueues < s->nqueues ? d->nqueues : s->nqueues;
	for (uint16_t i = 0; i < n; i++)
		q_apply(&d->q[i], &s->q[i], op, qmask, lp_arrays);
}

void pfe_apply(struct if_pfe_peer_counters *d, const struct if_pfe_peer_counters *s, const struct ifd_t *ifd, op_t op,
    uint16_t qmask, int lp_arrays)
{
	if (d == nullptr || s == nullptr)
		return;
	// The queue mask does not apply here: every operation, copy included, covers all eight traffic
	// counters.
	for (int i = 0; i < 8; i++)
		op(&d->traffic[i], s->traffic[i]);
	if (d->extra != nullptr && s->extra != nullptr) {
		for (int i = 0; i < 3; i++)
			op(&d->extra->c[i], s->extra->c[i]);
		// The operations work on 64-bit counters, so this narrower one goes through a temporary
		// and is cut back to 32 bits when stored: 0xffffffff plus 2 leaves 1.
		uint64_t w = d->extra->d;
		op(&w, s->extra->d);
		d->extra->d = (uint32_t)w;
	}
	area_apply(d->queues, s->queues, op, qmask, lp_arrays);
	// The device decides whether the own area takes part; with a null or non-bundle device it
	// stays untouched.
	if (if_pfe_ifd_is_bundle(ifd))
		area_apply(d->own, s->own, op, qmask, lp_arrays);
}

void fc_apply(struct if_pfe_fc_block *d, const struct if_pfe_fc_block *s, op_t op)
{
	if (d == nullptr || s == nullptr)
		return;
	for (uint32_t c = 0; c < IF_PFE_FC_CLASSES; c++)
		for (int r = 0; r < 8; r++)
			for (int k = 0; k < 5; k++)
				op(&d->cls[c].row[r][k], s->cls[c].row[r][k]);
}

void voq_apply(struct if_pfe_voq_area *d, const struct if_pfe_voq_area *s, op_t op)
{
	if (d == nullptr || s == nullptr)
		return;
	// As with the queue areas, the smaller count bounds the walk, and further destination queues
	// are left alone.
	uint16_t n = d->nqueues < s->nqueues ? d->nqueues : s->nqueues;
	for (uint16_t q = 0; q < n; q++)
		for (int i = 0; i < 8; i++)
			for (int j = 0; j < 8; j++) {
				op(&d->q[q].a[i][j], s->q[q].a[i][j]);
				op(&d->q[q].b[i][j], s->q[q].b[i][j]);
			}
}

} // namespace

bool if_pfe_ifd_is_bundle(const struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return false;
	uint16_t pt = ifd->ifd_media.ifm_porttype;
	return pt == 29 || pt == 104 || pt == 162 || pt == 187;
}

void if_pfe_ifd_add_pfe_counters(struct if_pfe_peer_counters *bundle, const struct if_pfe_peer_counters *member,
    const struct ifd_t *ifd)
{
	pfe_apply(bundle, member, ifd, add, Q_ALL, 4);
}

// Each counter is judged separately: with 10 and 3 in the bundle and 4 and 5 in the member, the
// result is 6 and 3.
void if_pfe_ifd_remove_pfe_counters(struct if_pfe_peer_counters *bundle, const struct if_pfe_peer_counters *member,
    const struct ifd_t *ifd)
{
	pfe_apply(bundle, member, ifd, sub, Q_ALL, 4);
}

// Not a full snapshot: queue counters outside Q_COPIED and the last two loss-priority arrays keep
// what dst held before.
void if_pfe_ifd_copy_pfe_counters(struct if_pfe_peer_counters *dst, const struct if_pfe_peer_counters *src,
    const struct ifd_t *ifd)
{
	pfe_apply(dst, src, ifd, put, Q_COPIED, 2);
}

void if_pfe_ifd_add_q_counters(struct if_pfe_q_block *bundle, const struct if_pfe_q_block *member)
{
	q_apply(bundle, member, add, Q_ALL, 4);
}

void if_pfe_ifd_subtract_q_counters(struct if_pfe_q_block *bundle, const struct if_pfe_q_block *member)
{
	q_apply(bundle, member, sub, Q_ALL, 4);
}

// Takes the same subset as the per-peer copy, so dst is not fully overwritten.
void if_pfe_ifd_copy_q_counters(struct if_pfe_q_block *dst, const struct if_pfe_q_block *src)
{
	q_apply(dst, src, put, Q_COPIED, 2);
}

void if_pfe_ifd_add_pfe_fc_counters(struct if_pfe_fc_block *bundle, const struct if_pfe_fc_block *member)
{
	fc_apply(bundle, member, add);
}

void if_pfe_ifd_remove_pfe_fc_counters(struct if_pfe_fc_block *bundle, const struct if_pfe_fc_block *member)
{
	fc_apply(bundle, member, sub);
}

void if_pfe_ifd_add_pfe_voq_counters(struct if_pfe_voq_area *bundle, const struct if_pfe_voq_area *member,
    const struct ifd_t *)
{
	voq_apply(bundle, member, add);
}

void if_pfe_ifd_copy_pfe_voq_counters(struct if_pfe_voq_area *dst, const struct if_pfe_voq_area *src, const struct ifd_t *)
{
	voq_apply(dst, src, put);
}
