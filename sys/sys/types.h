#ifndef _SYS_TYPES_H_
#define _SYS_TYPES_H_

// Basic types of the kernel. The modelled machine is ILP32: every type whose
// width the system fixes is fixed-width here, whatever the host's data model.
#include <cstddef>
#include <cstdint>

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;

typedef uint8_t u_int8_t;
typedef uint16_t u_int16_t;
typedef uint32_t u_int32_t;
typedef uint64_t u_int64_t;

typedef int64_t quad_t;
typedef uint64_t u_quad_t;

typedef char *caddr_t;
typedef const char *c_caddr_t;

typedef uintptr_t vm_offset_t;   // kernel virtual address (host pointer width)
typedef uintptr_t vm_size_t;
typedef uint32_t vm_paddr_t;     // physical address of the 32-bit machine
typedef uint32_t uvaddr_t;       // address in a simulated 32-bit user space

typedef int32_t register_t;
typedef uint32_t u_register_t;

typedef intptr_t ssize_t;
typedef int64_t off_t;
typedef int32_t pid_t;
typedef uint32_t uid_t;
typedef uint32_t gid_t;
typedef uint32_t dev_t;
typedef uint16_t mode_t;
typedef int32_t time_t;
typedef int32_t suseconds_t;
typedef int32_t segsz_t;
typedef int32_t lwpid_t;
typedef uint32_t fixpt_t;
typedef int32_t critical_t;

#ifndef NULL
#define NULL nullptr
#endif

#endif
