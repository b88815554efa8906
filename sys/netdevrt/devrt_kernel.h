#ifndef _NETDEVRT_DEVRT_KERNEL_H_
#define _NETDEVRT_DEVRT_KERNEL_H_

// The device-route library's kernel environment.
#include "sys/types.h"

int devrt_kernel_get_client_type(uint32_t *type);
int devrt_is_kernel_client_valid(uint32_t type);
int devrt_lib_init(uint32_t ctype);
int devrt_lib_process(uint32_t ctype);
int devrt_kernel_client_process(void);
int devrt_kernel_client_init(void);
int tnp_devrt_client_init(void);
int devrt_ifd_interesting(const char *name);

// The device-route family's route tables: set when the table operation
// logs its failures.
struct iff_t;
struct iff_procs_t;
struct rtb;
extern uint8_t devrt_kernel_debug;
extern const struct iff_procs_t devrt_null_procs;
int devrt_rttable_op(struct rtb *rtb, int op, uint8_t arg, uint8_t type);
int devrt_nhrequest(struct iff_t *iff, void *args, uint32_t op);
void devrt_init(void *);

#endif
