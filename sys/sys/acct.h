#ifndef _SYS_ACCT_H_
#define _SYS_ACCT_H_
// Process accounting: one record per exiting process, appended to the file
// acct(2) names.
#include "sys/abi/acct.h"
#include "sys/types.h"

struct thread;

struct acct_args {
	uvaddr_t path;   // or 0: accounting off
};
int sys_acct(struct thread *td, struct acct_args *uap);
int acct_process(struct thread *td);
uint16_t encode_comp_t(uint64_t s, uint64_t us);
void acct_disable(struct thread *td);

#endif
