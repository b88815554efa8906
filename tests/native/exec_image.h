#ifndef _TESTS_NATIVE_EXEC_IMAGE_H_
#define _TESTS_NATIVE_EXEC_IMAGE_H_

// An ARM program from bytes in memory, for the loader's tests and fuzz
// target: the file loader (arm_exec_file) with each segment copied from
// the bytes instead of mapped from a file. 0, ENOEXEC, E2BIG or ENOMEM.
#include "sys/imgact_hosted.h"

int arm_exec_image(struct thread *td, const uint8_t *image, size_t size, int argc, char *const *argv, int envc,
	char *const *envv, uint32_t *entryp, uint32_t *spp);

#endif
