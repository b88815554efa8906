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

#endif
