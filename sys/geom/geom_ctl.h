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
	char *name;        // kernel copy once GCTL_PARAM_NAMEKERNEL
	int flag;
	int len;
	uvaddr_t value;    // the program's value
	void *kvalue;      // kernel copy once GCTL_PARAM_VALUEKERNEL
};

struct gctl_req {
	uint32_t narg;
	struct gctl_req_arg *arg;
	uint32_t lerror;
	uvaddr_t error;
	int nerror;
	struct sbuf *serror;
};

void g_ctl_init(void);
// The ioctl's steps on a request the system call copied in.
int g_ctl_ioctl(struct gctl_ureq *ureq);

void *gctl_get_param(struct gctl_req *req, const char *param, int *len);
char const *gctl_get_asciiparam(struct gctl_req *req, const char *param);
void *gctl_get_paraml(struct gctl_req *req, const char *param, int len);
void gctl_set_param(struct gctl_req *req, const char *param, const void *ptr, int len);
struct g_class *gctl_get_class(struct gctl_req *req, const char *arg);
struct g_geom *gctl_get_geom(struct gctl_req *req, struct g_class *mpr, const char *arg);
struct g_provider *gctl_get_provider(struct gctl_req *req, const char *arg);
int gctl_error(struct gctl_req *req, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
