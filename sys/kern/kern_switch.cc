// Critical sections: the running thread cannot be switched out inside one.
#include "sys/proc.h"
#include "sys/systm.h"

void critical_enter(void)
{
	struct thread *td = curthread;
	td->td_critnest++;
}

void critical_exit(void)
{
	struct thread *td = curthread;
	KASSERT(td->td_critnest != 0, ("critical_exit: td_critnest == 0"));
	td->td_critnest--;
}
