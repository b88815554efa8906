#ifndef _SYS_SEMA_H_
#define _SYS_SEMA_H_

// Counting semaphores for loadable modules: a mutex, a condition variable,
// a waiter count and the value.
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/types.h"

struct sema {
	struct mtx sema_mtx;
	struct cv sema_cv;
	int32_t sema_waiters;
	int32_t sema_value;
};

void sema_init(struct sema *sema, int value, const char *description);
void sema_destroy(struct sema *sema);
void _sema_post(struct sema *sema, const char *file, int line);
void _sema_wait(struct sema *sema, const char *file, int line);
int _sema_timedwait(struct sema *sema, int timo, const char *file, int line);
int _sema_trywait(struct sema *sema, const char *file, int line);
int sema_value(struct sema *sema);

#define sema_post(sema) _sema_post((sema), __FILE__, __LINE__)
#define sema_wait(sema) _sema_wait((sema), __FILE__, __LINE__)
#define sema_timedwait(sema, timo) _sema_timedwait((sema), (timo), __FILE__, __LINE__)
#define sema_trywait(sema) _sema_trywait((sema), __FILE__, __LINE__)

#endif
