#ifndef _GEOM_GEOM_CTL_H_
#define _GEOM_GEOM_CTL_H_

// A control request once the kernel has read it from the program: the
// copied parameters, the first error, and the helpers class code uses from
// its ctlreq method (in the event thread, topology lock held).
#include "sys/geom/geom.h"
#include "sys/sys/gctl.h"

struct sbuf;

struct gctl_req_arg {
	uint32_t nlen;
	uvaddr_t uname;    // the program's name
	char *name;        // kernel copy once GCTL_PARAM_NAMEKERNEL
	int flag;
	int len;
	uvaddr_t value;    // the program's value
	void *kvalue;      // kernel copy once GCTL_PARAM_VALUEKERNEL
};

typedef void gctl_release_t(struct g_consumer *cp, int dr, int dw, int de);

// A write a verb leaves for the caller's thread: the event thread cannot
// wait for a write that a class below answers by an event of its own.
struct gctl_write {
	struct g_consumer *cp;
	off_t offset;
	void *data;            // M_GEOM, freed once written
	off_t length;
	gctl_release_t *release;
	int dr, dw, de;        // the counts the verb took, given back after
	const char *fail;      // the error text when the write fails, or none
};

struct gctl_req {
	uint32_t narg;
	struct gctl_req_arg *arg;
	uint32_t lerror;
	uvaddr_t error;
	int nerror;
	struct sbuf *serror;
	int wrerror;           // 0 when the caller may have a medium written
	struct gctl_write wr;
};

void g_ctl_init(void);
// The ioctl's steps on a request the system call copied in; wrerror is
// the caller's right to write labels (an open for writing, privilege and
// securelevel below 2): 0 or the errno verbs that write answer.
int g_ctl_ioctl(struct gctl_ureq *ureq, int wrerror);
// The class's handling in the event thread, then the write it left.
void gctl_dispatch(struct gctl_req *req);

// A verb that writes a medium asks first: nonzero (the request's errno)
// when the caller may not.
int gctl_check_write(struct gctl_req *req);
// The verb's write, done once the event is over; data is taken over and
// the counts dr, dw, de the verb holds on cp are given back by release.
void gctl_write_after(struct gctl_req *req, struct g_consumer *cp, off_t offset, void *data, off_t length,
    gctl_release_t *release, int dr, int dw, int de, const char *fail);

void *gctl_get_param(struct gctl_req *req, const char *param, int *len);
char const *gctl_get_asciiparam(struct gctl_req *req, const char *param);
void *gctl_get_paraml(struct gctl_req *req, const char *param, int len);
void gctl_set_param(struct gctl_req *req, const char *param, const void *ptr, int len);
struct g_class *gctl_get_class(struct gctl_req *req, const char *arg);
struct g_geom *gctl_get_geom(struct gctl_req *req, struct g_class *mpr, const char *arg);
struct g_provider *gctl_get_provider(struct gctl_req *req, const char *arg);
int gctl_error(struct gctl_req *req, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
