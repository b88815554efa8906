#ifndef _TESTS_NATIVE_NATIVE_THREAD_H_
#define _TESTS_NATIVE_NATIVE_THREAD_H_

// What a thread's native user side keeps beside the kernel's thread
// record: the function a forked child runs as its user side (set by
// hosted_fork around the call, given to the child as fork makes it) and
// the user stack of the native signal handler running, below which the
// handler's calls build their frames. A thread that holds neither has no
// record; a record left when its thread is freed is taken back.
#include "sys/types.h"

struct thread;

// Sets (fn non-null) or clears the function td's next fork child runs.
void native_td_set_ucont(struct thread *td, int (*fn)(void *), void *arg);
// Takes td's function: null when it has none.
int (*native_td_take_ucont(struct thread *td, void **argp))(void *);
// The user stack of td's running handler (0: none), and its change.
uvaddr_t native_td_sigsp(struct thread *td);
void native_td_set_sigsp(struct thread *td, uvaddr_t sp);

#endif
