// Resource limits and per-user records: the reference-counted limit record
// of a process and the per-user process count. The limit and usage system
// calls come with their own work.
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_PLIMIT, "plimit", "plimit structures");
MALLOC_DEFINE(M_UIDINFO, "uidinfo", "uidinfo structures");

static constexpr int UIHASH_SIZE = 64;
static LIST_HEAD(uihashhead, uidinfo) uihashtbl[UIHASH_SIZE];
static struct mtx uihashtbl_mtx;

struct plimit *lim_alloc(void)
{
	struct plimit *limp = (struct plimit *)malloc(sizeof(*limp), M_PLIMIT, M_WAITOK | M_ZERO);
	limp->pl_refcnt = 1;
	limp->pl_mtx = mtx_pool_alloc(mtxpool_sleep);
	return limp;
}

struct plimit *lim_hold(struct plimit *limp)
{
	mtx_lock(limp->pl_mtx);
	limp->pl_refcnt++;
	mtx_unlock(limp->pl_mtx);
	return limp;
}

void lim_free(struct plimit *limp)
{
	mtx_lock(limp->pl_mtx);
	int left = --limp->pl_refcnt;
	mtx_unlock(limp->pl_mtx);
	if (left == 0)
		free(limp, M_PLIMIT);
}

void lim_copy(struct plimit *dst, struct plimit *src)
{
	for (int i = 0; i < RLIM_NLIMITS; i++)
		dst->pl_rlimit[i] = src->pl_rlimit[i];
}

int64_t lim_cur(struct proc *p, int which) { return p->p_limit->pl_rlimit[which].rlim_cur; }

void uihashinit(void)
{
	for (int i = 0; i < UIHASH_SIZE; i++)
		LIST_INIT(&uihashtbl[i]);
	mtx_init(&uihashtbl_mtx, "uidinfo hash", nullptr, MTX_DEF);
}

struct uidinfo *uifind(uid_t uid)
{
	struct uihashhead *head = &uihashtbl[uid % UIHASH_SIZE];
	struct uidinfo *uip, *fresh = nullptr;
	for (;;) {
		mtx_lock(&uihashtbl_mtx);
		LIST_FOREACH(uip, head, ui_hash)
			if (uip->ui_uid == uid)
				break;
		if (uip == nullptr && fresh != nullptr) {
			uip = fresh;
			fresh = nullptr;
			LIST_INSERT_HEAD(head, uip, ui_hash);
		}
		if (uip != nullptr) {
			uihold(uip);
			mtx_unlock(&uihashtbl_mtx);
			if (fresh != nullptr)
				free(fresh, M_UIDINFO);
			return uip;
		}
		mtx_unlock(&uihashtbl_mtx);
		// Allocated unlocked: it may sleep.
		fresh = (struct uidinfo *)malloc(sizeof(*fresh), M_UIDINFO, M_WAITOK | M_ZERO);
		fresh->ui_uid = uid;
		fresh->ui_mtx = mtx_pool_alloc(mtxpool_sleep);
	}
}

void uihold(struct uidinfo *uip)
{
	mtx_lock(uip->ui_mtx);
	uip->ui_ref++;
	mtx_unlock(uip->ui_mtx);
}

void uifree(struct uidinfo *uip)
{
	mtx_lock(&uihashtbl_mtx);
	mtx_lock(uip->ui_mtx);
	if (--uip->ui_ref == 0) {
		LIST_REMOVE(uip, ui_hash);
		mtx_unlock(uip->ui_mtx);
		mtx_unlock(&uihashtbl_mtx);
		free(uip, M_UIDINFO);
		return;
	}
	mtx_unlock(uip->ui_mtx);
	mtx_unlock(&uihashtbl_mtx);
}

int chgproccnt(struct uidinfo *uip, int diff, int64_t max)
{
	mtx_lock(uip->ui_mtx);
	if (diff > 0 && max != 0 && (int64_t)uip->ui_proccnt + diff > max) {
		mtx_unlock(uip->ui_mtx);
		return 0;
	}
	uip->ui_proccnt += diff;
	if (uip->ui_proccnt < 0)
		printf("negative proccnt for uid = %d\n", uip->ui_uid);
	mtx_unlock(uip->ui_mtx);
	return 1;
}

int chgsbsize(struct uidinfo *uip, uint32_t *hiwat, uint32_t to, int64_t max)
{
	mtx_lock(uip->ui_mtx);
	int64_t total = uip->ui_sbsize + (int64_t)to - (int64_t)*hiwat;
	if (to > *hiwat && total > max) {
		mtx_unlock(uip->ui_mtx);
		return 0;
	}
	uip->ui_sbsize = total;
	mtx_unlock(uip->ui_mtx);
	*hiwat = to;
	if (total < 0)
		printf("negative sbsize for uid = %d\n", uip->ui_uid);
	return 1;
}

void ruadd(struct rusage *ru, const struct rusage *ru2)
{
	ru->ru_nvcsw += ru2->ru_nvcsw;
	ru->ru_nivcsw += ru2->ru_nivcsw;
	ru->ru_minflt += ru2->ru_minflt;
	ru->ru_majflt += ru2->ru_majflt;
	ru->ru_nsignals += ru2->ru_nsignals;
}
