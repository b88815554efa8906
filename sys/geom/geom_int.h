#ifndef _GEOM_GEOM_INT_H_
#define _GEOM_GEOM_INT_H_

// What the framework's files share among themselves.
#include "sys/geom/geom.h"

extern int g_pending_events;   // channel of g_waitidle sleepers
extern int g_wait_event;       // channel of the event thread
extern int g_wait_down;        // channel of the down thread
extern int g_wait_up;          // channel of the up thread
extern TAILQ_HEAD(g_tailq_head, g_geom) geoms;

void g_request_wither(void);
int g_wither_washer(void);
void g_new_provider_event(void *arg, int flag);

#endif
