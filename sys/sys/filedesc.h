#ifndef _SYS_FILEDESC_H_
#define _SYS_FILEDESC_H_

// Descriptor tables: the reference-counted record that process creation
// hands out. Descriptors themselves come with the file layer.
#include "sys/mutex.h"
#include "sys/types.h"

struct thread;

struct filedesc {
	int fd_refcnt;
	int fd_nfiles;
	struct mtx fd_mtx;
};

struct filedesc *fdinit(struct filedesc *fdp);
struct filedesc *fdcopy(struct filedesc *fdp);
struct filedesc *fdshare(struct filedesc *fdp);
void fdfree(struct thread *td);

#endif
