#ifndef _SYS_PIPE_H_
#define _SYS_PIPE_H_

// The pipe call: a pair of connected ends, each with its own buffer.
struct thread;

struct pipe_args {};
// fildes[0] reads what fildes[1] writes, and the other way round.
int kern_pipe(struct thread *td, int fildes[2]);
int sys_pipe(struct thread *td, struct pipe_args *uap);

// The pair behind a pipe descriptor, its mutex and its MAC label.
struct file;
struct label;
struct mtx;
struct pipepair;
struct pipepair *pipe_file_pair(struct file *fp);
struct mtx *pipepair_mtx(struct pipepair *pp);
struct label **pipepair_label(struct pipepair *pp);

#endif
