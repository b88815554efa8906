#ifndef _SYS_POLICY_ENG_H_
#define _SYS_POLICY_ENG_H_

// The policy engine: the "capability", "resource", "role" and "namespace"
// associations of executables, their validation, the limit expressions'
// evaluator, and the checks other parts of the kernel ask of an enforced
// process. Values are little-endian with 16-bit offsets; loaded offsets
// count from the value's start and are rewritten to count from the record
// holding them.
#include "sys/types.h"

struct image_params;
struct proc;
struct thread;

// Limit value types, and the typed values of the evaluator.
inline constexpr uint8_t POLICY_ENG_TYPE_INT32 = 1;
inline constexpr uint8_t POLICY_ENG_TYPE_INT64 = 2;
inline constexpr uint8_t POLICY_ENG_TYPE_VAR = 253;
inline constexpr uint8_t POLICY_ENG_TYPE_ERROR = 254;
inline constexpr uint8_t POLICY_ENG_TYPE_EXPR = 0;

// Evaluation modes.
inline constexpr int POLICY_ENG_EVAL_TEST = 0;
inline constexpr int POLICY_ENG_EVAL_HIGH = 1;
inline constexpr int POLICY_ENG_EVAL_LOW = 2;

// Permission bits.
inline constexpr uint16_t POLICY_ENG_PERM_READ = 0x01;
inline constexpr uint16_t POLICY_ENG_PERM_WRITE = 0x02;

struct policy_eng_typed {
	uint8_t type;
	int64_t value;   // or the errno of an error result
};

void policy_eng_enforce_proc(struct proc *p);
// Called without the process mutex: the role lookup reads the vnode.
int policy_eng_at_exec(struct image_params *imgp, struct proc *p);
int policy_eng_enforce_resource_limit(struct thread *td);
int policy_eng_priv_grant(struct proc *p, int priv);
int policy_eng_has_capability(struct proc *p, const char *name);
int policy_eng_check_resource_access(struct proc *p, const char *path, uint16_t perm);
// Triples {int type, const char *limit, int32_t or int64_t value}, type 0 ends.
int policy_eng_check_resource_limits(struct proc *p, const char *path, ...);
int policy_eng_check_capability_limits(struct proc *p, const char *name, ...);
// Quadruples {int type, const char *limit, int which (0 lowest, 1 highest),
// void *result}, type 0 ends.
int policy_eng_get_resource_limit_values(struct proc *p, const char *path, ...);
int policy_eng_get_capability_limit_values(struct proc *p, const char *name, ...);

// The convert functions and the evaluator over a value's bytes (for the
// fuzz target and the tests).
int policy_eng_add_capabilities(void **value, size_t *length, int kind, void **release);
int policy_eng_add_resources(void **value, size_t *length, int kind, void **release);
// The limit entry at entry within value[0, len): a test of *v (mode 0), or
// the bound into *out.
int policy_eng_eval_limit(const uint8_t *value, size_t len, size_t entry, const struct policy_eng_typed *v,
    int mode, struct policy_eng_typed *out);

// The bounds and the check of each limit the kernel reads.
int policy_eng_get_process_cpu_resource_time_limit_low_value(struct proc *p, int64_t *out);
int policy_eng_get_process_cpu_resource_time_limit_high_value(struct proc *p, int64_t *out);
int policy_eng_check_process_cpu_resource_time_limit(struct proc *p, int64_t value);
int policy_eng_get_process_cpu_resource_priority_limit_low_value(struct proc *p, int32_t *out);
int policy_eng_get_process_cpu_resource_priority_limit_high_value(struct proc *p, int32_t *out);
int policy_eng_check_process_cpu_resource_priority_limit(struct proc *p, int32_t value);
int policy_eng_get_process_memory_resource_virtual_process_size_limit_low_value(struct proc *p, int64_t *out);
int policy_eng_get_process_memory_resource_virtual_process_size_limit_high_value(struct proc *p, int64_t *out);
int policy_eng_check_process_memory_resource_virtual_process_size_limit(struct proc *p, int64_t value);
int policy_eng_get_process_memory_resource_stack_size_limit_low_value(struct proc *p, int64_t *out);
int policy_eng_get_process_memory_resource_stack_size_limit_high_value(struct proc *p, int64_t *out);
int policy_eng_check_process_memory_resource_stack_size_limit(struct proc *p, int64_t value);
int policy_eng_get_process_memory_resource_socket_buffers_limit_low_value(struct proc *p, int64_t *out);
int policy_eng_get_process_memory_resource_socket_buffers_limit_high_value(struct proc *p, int64_t *out);
int policy_eng_check_process_memory_resource_socket_buffers_limit(struct proc *p, int64_t value);
int policy_eng_get_process_memory_resource_resident_set_size_limit_low_value(struct proc *p, int64_t *out);
int policy_eng_get_process_memory_resource_resident_set_size_limit_high_value(struct proc *p, int64_t *out);
int policy_eng_check_process_memory_resource_resident_set_size_limit(struct proc *p, int64_t value);
int policy_eng_get_process_memory_resource_locked_in_limit_low_value(struct proc *p, int64_t *out);
int policy_eng_get_process_memory_resource_locked_in_limit_high_value(struct proc *p, int64_t *out);
int policy_eng_check_process_memory_resource_locked_in_limit(struct proc *p, int64_t value);
int policy_eng_get_process_memory_resource_data_size_limit_low_value(struct proc *p, int64_t *out);
int policy_eng_get_process_memory_resource_data_size_limit_high_value(struct proc *p, int64_t *out);
int policy_eng_check_process_memory_resource_data_size_limit(struct proc *p, int64_t value);
int policy_eng_get_process_file_resource_core_size_limit_low_value(struct proc *p, int64_t *out);
int policy_eng_get_process_file_resource_core_size_limit_high_value(struct proc *p, int64_t *out);
int policy_eng_check_process_file_resource_core_size_limit(struct proc *p, int64_t value);
int policy_eng_get_process_file_resource_open_limit_low_value(struct proc *p, int64_t *out);
int policy_eng_get_process_file_resource_open_limit_high_value(struct proc *p, int64_t *out);
int policy_eng_check_process_file_resource_open_limit(struct proc *p, int64_t value);
int policy_eng_get_process_file_resource_size_limit_low_value(struct proc *p, int64_t *out);
int policy_eng_get_process_file_resource_size_limit_high_value(struct proc *p, int64_t *out);
int policy_eng_check_process_file_resource_size_limit(struct proc *p, int64_t value);
int policy_eng_get_bind_low_ports_capability_port_limit_low_value(struct proc *p, int32_t *out);
int policy_eng_get_bind_low_ports_capability_port_limit_high_value(struct proc *p, int32_t *out);
int policy_eng_check_bind_low_ports_capability_port_limit(struct proc *p, int32_t value);

#endif
