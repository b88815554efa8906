// Counting semaphores, all under the semaphore's own mutex.
#include "sys/sema.h"
#include "sys/systm.h"

// Guards a counter with a mutex and a condition variable: a post raises it and signals a waiter, a
// wait sleeps while it is 0 and then lowers it, and once initialised the count and sema_waiters
// change only with sema_mtx held.
void sema_init(struct sema *sema, int value, const char *description)
{
	bzero(sema, sizeof(*sema));
	mtx_init(&sema->sema_mtx, description, "sema backing lock", MTX_DEF | MTX_NOWITNESS | MTX_QUIET);
	cv_init(&sema->sema_cv, description);
	sema->sema_value = value;
}

void sema_destroy(struct sema *sema)
{
	mtx_destroy(&sema->sema_mtx);
	cv_destroy(&sema->sema_cv);
}

void _sema_post(struct sema *sema, const char *, int)
{
	mtx_lock(&sema->sema_mtx);
	sema->sema_value++;
	if (sema->sema_waiters && sema->sema_value > 0)
		cv_signal(&sema->sema_cv);
	mtx_unlock(&sema->sema_mtx);
}

void _sema_wait(struct sema *sema, const char *, int)
{
	mtx_lock(&sema->sema_mtx);
	// cv_wait drops the mutex while asleep, so another thread may take the new count first; the
	// loop tests again.
	while (sema->sema_value == 0) {
		sema->sema_waiters++;
		cv_wait(&sema->sema_cv, &sema->sema_mtx);
		sema->sema_waiters--;
	}
	sema->sema_value--;
	mtx_unlock(&sema->sema_mtx);
}

int _sema_timedwait(struct sema *sema, int timo, const char *, int)
{
	int error = 0;
	mtx_lock(&sema->sema_mtx);
	while (sema->sema_value == 0 && error == 0) {
		sema->sema_waiters++;
		error = cv_timedwait(&sema->sema_cv, &sema->sema_mtx, timo);
		sema->sema_waiters--;
	}
	int ret;
	// The count decides, not error: a post that lands just as the wait times out is still taken
	// and gives 0.
	if (sema->sema_value > 0) {
		sema->sema_value--;
		ret = 0;
	} else
		ret = error;
	mtx_unlock(&sema->sema_mtx);
	return ret;
}

int _sema_trywait(struct sema *sema, const char *, int)
{
	int ret = 0;
	mtx_lock(&sema->sema_mtx);
	if (sema->sema_value > 0) {
		sema->sema_value--;
		ret = 1;
	}
	mtx_unlock(&sema->sema_mtx);
	return ret;
}

int sema_value(struct sema *sema)
{
	mtx_lock(&sema->sema_mtx);
	int v = sema->sema_value;
	mtx_unlock(&sema->sema_mtx);
	return v;
}
