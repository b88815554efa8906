// Allocation, linking and release of the key engine's records, and the
// policy-id and SA-id spaces.
#include "sys/netkey/keydb.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

// Creates and frees the key engine's records and hands out their ids. Policies and SAs are linked
// on sptailq and satailq as they are allocated, and the matching delete call unlinks them before
// freeing; the other records are put on no list here. Both id searches start from a cursor and
// walk these lists, and no function here locks them.
struct sptailq_head sptailq = TAILQ_HEAD_INITIALIZER(sptailq);
struct satailq_head satailq = TAILQ_HEAD_INITIALIZER(satailq);
uint32_t keydb_spid_cursor = 0x3fff;
uint32_t keydb_said_cursor;

struct secpolicy *keydb_newsecpolicy(void)
{
	struct secpolicy *sp = (struct secpolicy *)malloc(sizeof(*sp), M_SECA, M_NOWAIT | M_ZERO);
	if (sp != nullptr)
		TAILQ_INSERT_TAIL(&sptailq, sp, tailq);
	return sp;
}

// Frees the selector copy with the policy, but does not follow req or undo the chain link: a
// policy still on its sptree list would leave that list pointing at freed memory.
void keydb_delsecpolicy(struct secpolicy *sp)
{
	TAILQ_REMOVE(&sptailq, sp, tailq);
	if (sp->spidx != nullptr)
		free(sp->spidx, M_SECA);
	free(sp, M_SECA);
}

int keydb_setsecpolicyindex(struct secpolicy *sp, const struct secpolicyindex *idx)
{
	if (sp->spidx == nullptr) {
		sp->spidx = (struct secpolicyindex *)malloc(sizeof(*sp->spidx), M_SECA, M_NOWAIT);
		if (sp->spidx == nullptr)
			return ENOMEM;
	}
	*sp->spidx = *idx;
	return 0;
}

// The list, not the cursor, shows which ids are taken, so an id counts once the caller stores it
// in a linked policy. Each collision restarts the scan, since a policy already passed may hold the
// next value.
uint32_t keydb_newspid(void)
{
	uint32_t candidate = keydb_spid_cursor + 1;
	if (candidate == 0)
		candidate = 0x4000;
again:
	struct secpolicy *sp;
	TAILQ_FOREACH(sp, &sptailq, tailq) {
		if (sp->id == candidate) {
			candidate = candidate == 0xffffffffu ? 0x4000 : candidate + 1;
			goto again;
		}
	}
	keydb_spid_cursor = candidate;
	return candidate;
}

struct secashead *keydb_newsecashead(void)
{
	struct secashead *sah = (struct secashead *)malloc(sizeof(*sah), M_SECA, M_NOWAIT | M_ZERO);
	if (sah != nullptr)
		for (int i = 0; i < 4; i++)
			LIST_INIT(&sah->savtree[i]);
	return sah;
}

void keydb_delsecashead(struct secashead *sah)
{
	free(sah, M_SECA);
}

// satailq stays sorted by id; the lowest gap above the head is reused.
struct secasvar *keydb_newsecasvar(void)
{
	struct secasvar *sav = (struct secasvar *)malloc(sizeof(*sav), M_SECA, M_NOWAIT | M_ZERO);
	if (sav == nullptr)
		return nullptr;
	uint32_t candidate = keydb_said_cursor + 1;
	if (candidate == 0)
		candidate = 1;
	struct secasvar *after = nullptr;
restart:
	after = nullptr;
	for (struct secasvar *q = TAILQ_FIRST(&satailq); q != nullptr; q = TAILQ_NEXT(q, tailq)) {
		struct secasvar *n = TAILQ_NEXT(q, tailq);
		if (q->id == candidate) {
			candidate++;
			if (candidate == 0)
				candidate = 1;
			goto restart;
		}
		if (n == nullptr) {
			after = q;
			break;
		}
		if (q->id < candidate && candidate < n->id) {
			after = q;
			break;
		}
		// A gap below the candidate wins over it: with ids 1, 2 and 5 and a cursor of 5, the
		// candidate 6 becomes 3 and the SA goes in after 2.
		if (q->id + 1 < n->id) {
			candidate = q->id + 1;
			after = q;
			break;
		}
	}
	keydb_said_cursor = candidate;
	sav->id = candidate;
	if (after == nullptr)
		TAILQ_INSERT_HEAD(&satailq, sav, tailq);
	else
		TAILQ_INSERT_AFTER(&satailq, after, sav, tailq);
	return sav;
}

void keydb_delsecasvar(struct secasvar *sav)
{
	TAILQ_REMOVE(&satailq, sav, tailq);
	free(sav, M_SECA);
}

struct secreplay *keydb_newsecreplay(size_t wsize)
{
	struct secreplay *sr = (struct secreplay *)malloc(sizeof(*sr), M_SECA, M_NOWAIT | M_ZERO);
	if (sr == nullptr)
		return nullptr;
	if (wsize > 0) {
		sr->bitmap = (uint8_t *)malloc(wsize, M_SECA, M_NOWAIT | M_ZERO);
		if (sr->bitmap == nullptr) {
			// Frees the half-built record, so the caller gets both parts or nothing.
			free(sr, M_SECA);
			return nullptr;
		}
	}
	sr->wsize = (uint32_t)wsize;
	return sr;
}

void keydb_delsecreplay(struct secreplay *sr)
{
	if (sr->bitmap != nullptr)
		free(sr->bitmap, M_SECA);
	free(sr, M_SECA);
}

struct secreg *keydb_newsecreg(void)
{
	return (struct secreg *)malloc(sizeof(struct secreg), M_SECA, M_NOWAIT | M_ZERO);
}

void keydb_delsecreg(struct secreg *reg)
{
	free(reg, M_SECA);
}
