// The control device "geom.ctl": a program's request of named parameters,
// read in whole and checked before the named class sees it in the event
// thread; a class's refusal comes back as the request's error text.
#include "sys/geom/geom_ctl.h"

#include <cstdarg>

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"

namespace {

// Carries a program's request from the ioctl to a class and back. g_ctl_ioctl copies the
// parameters in, gctl_dispatch runs the verb in the event thread and then does the write the verb
// left, and changed values and the error text are copied out at the end. The gctl_req on the
// caller's stack ties the steps together: an error is an errno in nerror or a text in serror, and
// either one present before the dispatch keeps the class from being called.
MALLOC_DEFINE(M_GCTL, "gctl", "GEOM control requests");

d_ioctl_t g_ctl_cdev_ioctl;
// SW_NEEDGIANT has the ioctl entered with Giant held, which is why the handler puts it down around
// the wait.
struct cdevsw g_ctl_cdevsw = {
	D_VERSION, SW_NEEDGIANT, "g_ctl", nullptr, nullptr, nullptr, nullptr, g_ctl_cdev_ioctl, nullptr, nullptr, nullptr,
};

// The right to write is worked out here but not enforced: wrerror travels with the request, so
// reading verbs still work without it and gctl_check_write stops the others.
int g_ctl_cdev_ioctl(struct cdev *, u_long cmd, void *data, int fflag, struct thread *td)
{
	if ((uint32_t)cmd != GEOM_CTL)
		return ENOIOCTL;
	// Writing labels is the right of a superuser who opened the device
	// for writing, and of none at securelevel 2.
	int wrerror = (fflag & FWRITE) ? 0 : EPERM;
	if (wrerror == 0)
		wrerror = suser(td);
	if (wrerror == 0)
		wrerror = securelevel_ge(td->td_ucred, 2);
	// The class runs in the event thread, which may need Giant itself
	// (device nodes) while this caller waits for it.
	int giant = giant_drop();
	int error = g_ctl_ioctl((struct gctl_ureq *)data, wrerror);
	giant_pickup(giant);
	return error;
}

// Reads the table and every name and value; the first fault is the
// request's error and the class is not called.
void gctl_copyin(struct gctl_req *req, uvaddr_t table)
{
	struct gctl_uarg *u = (struct gctl_uarg *)malloc(sizeof(*u) * req->narg, M_GCTL, M_WAITOK);
	// ENOMEM with arg still null tells g_ctl_ioctl that the table itself could not be read.
	if (copyin(table, u, sizeof(*u) * req->narg) != 0) {
		free(u, M_GCTL);
		req->nerror = ENOMEM;
		return;
	}
	// Zeroed so that, after a fault, gctl_free finds null pointers for the names and values not
	// reached.
	req->arg = (struct gctl_req_arg *)malloc(sizeof(*req->arg) * req->narg, M_GCTL, M_WAITOK | M_ZERO);
	for (uint32_t i = 0; i < req->narg; i++) {
		struct gctl_req_arg *ap = &req->arg[i];
		ap->nlen = u[i].nlen;
		ap->uname = u[i].name;
		// The mask keeps a program from setting the kernel's own bits, which vouch for name and
		// kvalue and mark a value as changed.
		ap->flag = u[i].flag & (GCTL_PARAM_RD | GCTL_PARAM_WR | GCTL_PARAM_ASCII);
		ap->len = u[i].len;
		ap->value = u[i].value;
	}
	for (uint32_t i = 0; i < req->narg; i++) {
		struct gctl_req_arg *ap = &req->arg[i];
		// The length counts the ending NUL: "class" has 6, and the longest name is 62 characters.
		if (ap->nlen < 1 || ap->nlen > 63) {
			gctl_error(req, "wrong param name length %d: %d", i, ap->nlen);
			break;
		}
		ap->name = (char *)malloc(ap->nlen, M_GCTL, M_WAITOK);
		int error = copyin(u[i].name, ap->name, ap->nlen);
		if (error != 0) {
			free(ap->name, M_GCTL);
			ap->name = nullptr;
			req->nerror = error;
			break;
		}
		if (ap->name[ap->nlen - 1] != '\0') {
			free(ap->name, M_GCTL);
			ap->name = nullptr;
			gctl_error(req, "unterminated param name");
			break;
		}
		// Set once the name is known to be terminated, since gctl_find runs strcmp on flagged
		// names.
		ap->flag |= GCTL_PARAM_NAMEKERNEL;
		if (ap->len <= 0) {
			gctl_error(req, "negative param length");
			break;
		}
		// The value is copied whole: a bound keeps one request from
		// taking the kernel's memory.
		if (ap->len > GCTL_MAXVALUE) {
			req->nerror = ENOMEM;
			break;
		}
		ap->kvalue = malloc((size_t)ap->len, M_GCTL, M_WAITOK);
		error = copyin(ap->value, ap->kvalue, (size_t)ap->len);
		if (error != 0) {
			free(ap->kvalue, M_GCTL);
			ap->kvalue = nullptr;
			req->nerror = error;
			break;
		}
		if ((ap->flag & GCTL_PARAM_ASCII) && ((char *)ap->kvalue)[ap->len - 1] != '\0') {
			free(ap->kvalue, M_GCTL);
			ap->kvalue = nullptr;
			gctl_error(req, "unterminated param value");
			break;
		}
		ap->flag |= GCTL_PARAM_VALUEKERNEL;
	}
	free(u, M_GCTL);
}

// Sends back len bytes even where the verb set fewer. The rest is what gctl_copyin read from the
// program: an 8-byte result in a 16-byte value leaves the last 8 bytes as they were sent.
void gctl_copyout(struct gctl_req *req)
{
	for (uint32_t i = 0; i < req->narg; i++) {
		struct gctl_req_arg *ap = &req->arg[i];
		if (!(ap->flag & GCTL_PARAM_CHANGED))
			continue;
		int error = copyout(ap->kvalue, ap->value, (size_t)ap->len);
		if (error != 0) {
			req->nerror = error;
			return;
		}
	}
}

// Frees what hangs from the request, not the request, which is on g_ctl_ioctl's stack.
void gctl_free(struct gctl_req *req)
{
	if (req->arg != nullptr) {
		for (uint32_t i = 0; i < req->narg; i++) {
			free(req->arg[i].name, M_GCTL);
			free(req->arg[i].kvalue, M_GCTL);
		}
		free(req->arg, M_GCTL);
	}
	sbuf_delete(req->serror);
}

struct gctl_req_arg *gctl_find(struct gctl_req *req, const char *param)
{
	for (uint32_t i = 0; i < req->narg; i++) {
		struct gctl_req_arg *ap = &req->arg[i];
		if ((ap->flag & GCTL_PARAM_NAMEKERNEL) && strcmp(ap->name, param) == 0)
			return ap;
	}
	return nullptr;
}

// The dispatch, in the event thread.
void g_ctl_req(void *arg, int flag)
{
	struct gctl_req *req = (struct gctl_req *)arg;
	if (flag == EVENT_CANCEL) {
		gctl_error(req, "Request cancelled");
		return;
	}
	g_topology_assert();
	struct g_class *mp = gctl_get_class(req, "class");
	if (mp == nullptr)
		return;
	if (mp->ctlreq == nullptr) {
		gctl_error(req, "Class takes no requests");
		return;
	}
	// A missing verb goes to the class as null, for the class to judge; an unterminated one is
	// stopped by the check that follows.
	const char *verb = gctl_get_param(req, "verb", nullptr) != nullptr ? gctl_get_asciiparam(req, "verb") : nullptr;
	if (sbuf_len(req->serror) > 0 || req->nerror != 0)
		return;
	mp->ctlreq(req, mp, verb);
}

// Gives back what the verb held for its write, in the event thread.
void gctl_write_done(void *arg, int flag)
{
	if (flag == EVENT_CANCEL)
		return;
	g_topology_assert();
	struct gctl_write *wr = (struct gctl_write *)arg;
	wr->release(wr->cp, -wr->dr, -wr->dw, -wr->de);
}

// May see a request whose copying stopped half way, so it tests the flags before following a
// pointer and prints the program's address where there is no kernel copy.
void gctl_dump(struct gctl_req *req)
{
	printf("Dump of gctl request at %p:\n", (void *)req);
	if (req->nerror > 0) {
		printf("  nerror:\t%d\n", req->nerror);
		if (sbuf_len(req->serror) > 0)
			printf("  error:\t\"%.*s\"\n", sbuf_len(req->serror), sbuf_data(req->serror));
	}
	if (req->arg == nullptr)
		return;
	for (uint32_t i = 0; i < req->narg; i++) {
		struct gctl_req_arg *ap = &req->arg[i];
		if (ap->flag & GCTL_PARAM_NAMEKERNEL)
			printf("  param:\t\"%s\"", ap->name);
		else
			printf("  param:\t%d@%p", (int)ap->nlen, (void *)(uintptr_t)ap->uname);
		printf(" [%s%s%d] = ", (ap->flag & GCTL_PARAM_RD) ? "R" : "", (ap->flag & GCTL_PARAM_WR) ? "W" : "",
		    ap->len);
		if (!(ap->flag & GCTL_PARAM_VALUEKERNEL))
			printf(" =@ %p", (void *)(uintptr_t)ap->value);
		else if (ap->flag & GCTL_PARAM_ASCII)
			printf("\"%.*s\"", ap->len, (char *)ap->kvalue);
		else if (ap->len > 0)
			for (int j = 0; j < ap->len && j < 512; j++)
				printf(" %02x", ((u_char *)ap->kvalue)[j]);
		else
			printf(" = %p", ap->kvalue);
		printf("\n");
	}
}

} // namespace

// Mode 0640 lets the group open the device for reading; such a caller can send requests, but
// gctl_check_write answers it with EPERM.
void g_ctl_init(void)
{
	make_dev(&g_ctl_cdevsw, 0, 0, 5, 0640, "geom.ctl");
}

int g_ctl_ioctl(struct gctl_ureq *ureq, int wrerror)
{
	struct gctl_req req = {};
	req.wrerror = wrerror;
	req.narg = ureq->narg;
	req.lerror = ureq->lerror;
	req.error = ureq->error;
	req.serror = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	// The error buffer is tested before the parameters are read, since later failures are told
	// through it; 2 bytes hold one character and the NUL.
	if (req.lerror < 2 || useracc(req.error, req.lerror, VM_PROT_WRITE) == 0) {
		sbuf_delete(req.serror);
		return EINVAL;
	}
	if (ureq->version != (uint32_t)GCTL_VERSION) {
		gctl_error(&req, "kernel and libgeom version mismatch.");
		sbuf_delete(req.serror);
		return EINVAL;
	}
	// The table is copied whole; beyond the bound it is refused like a
	// table that cannot be read.
	if (req.narg > (uint32_t)GCTL_MAXARGS) {
		sbuf_delete(req.serror);
		return ENOMEM;
	}
	// With no parameters arg stays null, and the dispatch ends in "Class not found".
	if (req.narg > 0)
		gctl_copyin(&req, ureq->arg);
	if (req.nerror == ENOMEM && req.arg == nullptr) {
		sbuf_delete(req.serror);
		return ENOMEM;
	}
	if (g_debugflags & G_F_CTLDUMP)
		gctl_dump(&req);
	if (sbuf_len(req.serror) == 0 && req.nerror == 0) {
		gctl_dispatch(&req);
		gctl_copyout(&req);
	}
	if (sbuf_len(req.serror) > 0) {
		sbuf_finish(req.serror);
		// The text is cut to the program's buffer, NUL included: 15 characters need 16 bytes, and
		// an lerror of 10 sends 9 characters and a NUL. The byte overwritten for the cut is put
		// back afterwards.
		size_t n = (size_t)sbuf_len(req.serror) + 1;
		if (n > req.lerror)
			n = req.lerror;
		char *text = sbuf_data(req.serror);
		char last = text[n - 1];
		text[n - 1] = '\0';
		// Replaces an earlier errno: once the text is delivered the ioctl returns 0, and the
		// program learns of the failure from the text.
		req.nerror = copyout(text, req.error, n);
		text[n - 1] = last;
	}
	int error = req.nerror;
	gctl_free(&req);
	return error;
}

// The verb runs in the event thread, its write in this thread, and the release in the event thread
// again. A null wr.cp means that no write was left.
void gctl_dispatch(struct gctl_req *req)
{
	g_waitfor_event(g_ctl_req, req, M_WAITOK, nullptr);
	struct gctl_write *wr = &req->wr;
	if (wr->cp == nullptr)
		return;
	// The verb's counts keep its consumer attached until they are given
	// back.
	int error = g_write_data(wr->cp, wr->offset, wr->data, wr->length);
	g_waitfor_event(gctl_write_done, wr, M_WAITOK, nullptr);
	const char *fail = wr->fail;
	free(wr->data, M_GEOM);
	*wr = {};
	if (error != 0 && fail != nullptr)
		gctl_error(req, "%s", fail);
}

// Records an errno and no text, so the ioctl returns that errno. The verb has to stop on nonzero
// before it changes anything.
int gctl_check_write(struct gctl_req *req)
{
	if (req->wrerror != 0 && req->nerror == 0)
		req->nerror = req->wrerror;
	return req->wrerror;
}

void gctl_write_after(struct gctl_req *req, struct g_consumer *cp, off_t offset, void *data, off_t length,
    gctl_release_t *release, int dr, int dw, int de, const char *fail)
{
	g_topology_assert();
	KASSERT(req->wr.cp == nullptr, ("gctl_write_after: a second write"));
	req->wr = { cp, offset, data, length, release, dr, dw, de, fail };
}

// Null when the parameter is absent, not readable or not copied in. No error is recorded, so a
// caller can treat it as optional. The pointer stays the request's and lasts until gctl_free.
void *gctl_get_param(struct gctl_req *req, const char *param, int *len)
{
	struct gctl_req_arg *ap = gctl_find(req, param);
	if (ap == nullptr || !(ap->flag & GCTL_PARAM_RD) || !(ap->flag & GCTL_PARAM_VALUEKERNEL))
		return nullptr;
	if (len != nullptr)
		*len = ap->len;
	return ap->kvalue;
}

char const *gctl_get_asciiparam(struct gctl_req *req, const char *param)
{
	int len;
	char *p = (char *)gctl_get_param(req, param, &len);
	if (p == nullptr)
		return nullptr;
	if (len < 1) {
		gctl_error(req, "No length argument (%s)", param);
		return nullptr;
	}
	// gctl_copyin tests the ending of values flagged GCTL_PARAM_ASCII; this covers a program that
	// sent text without the flag.
	if (p[len - 1] != '\0') {
		gctl_error(req, "Unterminated argument (%s)", param);
		return nullptr;
	}
	return p;
}

// The length has to match exactly, so the caller can read len bytes without a check of its own.
void *gctl_get_paraml(struct gctl_req *req, const char *param, int len)
{
	int got;
	void *p = gctl_get_param(req, param, &got);
	if (p == nullptr)
		gctl_error(req, "Missing %s argument", param);
	else if (got != len) {
		gctl_error(req, "Wrong length %s argument", param);
		p = nullptr;
	}
	return p;
}

void gctl_set_param(struct gctl_req *req, const char *param, const void *ptr, int len)
{
	struct gctl_req_arg *ap = gctl_find(req, param);
	if (ap == nullptr) {
		gctl_error(req, "Missing %s argument", param);
		return;
	}
	if (!(ap->flag & GCTL_PARAM_WR)) {
		gctl_error(req, "No write access %s argument", param);
		return;
	}
	// A longer value is accepted and a shorter one refused, so the copy stays inside kvalue.
	if (ap->len < len || !(ap->flag & GCTL_PARAM_VALUEKERNEL)) {
		gctl_error(req, "Wrong length %s argument", param);
		return;
	}
	bcopy(ptr, ap->kvalue, (size_t)len);
	ap->flag |= GCTL_PARAM_CHANGED;
}

struct g_class *gctl_get_class(struct gctl_req *req, const char *arg)
{
	const char *p = gctl_get_asciiparam(req, arg);
	if (p != nullptr) {
		struct g_class *cp;
		LIST_FOREACH(cp, &g_classes, class_list)
			if (strcmp(p, cp->name) == 0)
				return cp;
	}
	// After an unterminated name the earlier text is kept and this call sets nerror to EEXIST;
	// after a missing name this is the first error.
	gctl_error(req, "Class not found");
	return nullptr;
}

struct g_geom *gctl_get_geom(struct gctl_req *req, struct g_class *mpr, const char *arg)
{
	const char *p = gctl_get_asciiparam(req, arg);
	if (p != nullptr) {
		struct g_class *mp;
		LIST_FOREACH(mp, &g_classes, class_list) {
			// A null mpr searches the geoms of all classes, and the first one with the name is
			// returned.
			if (mpr != nullptr && mpr != mp)
				continue;
			struct g_geom *gp;
			LIST_FOREACH(gp, &mp->geom, geom)
				if (strcmp(p, gp->name) == 0)
					return gp;
		}
	}
	gctl_error(req, "Geom not found");
	return nullptr;
}

struct g_provider *gctl_get_provider(struct gctl_req *req, const char *arg)
{
	const char *p = gctl_get_asciiparam(req, arg);
	if (p != nullptr) {
		struct g_provider *pp = g_provider_by_name(p);
		if (pp != nullptr)
			return pp;
	}
	gctl_error(req, "Provider not found");
	return nullptr;
}

// The first error wins. A later call leaves the text alone and sets EEXIST if there is no errno
// yet. After an errno no text is stored, because a text would make g_ctl_ioctl replace that errno.
// Returns 0 when the text was stored.
int gctl_error(struct gctl_req *req, const char *fmt, ...)
{
	if (req == nullptr)
		return EINVAL;
	if (sbuf_len(req->serror) > 0) {
		if (req->nerror == 0)
			req->nerror = EEXIST;
		return req->nerror;
	}
	if (req->nerror != 0)
		return req->nerror;
	va_list ap;
	va_start(ap, fmt);
	sbuf_vprintf(req->serror, fmt, ap);
	va_end(ap);
	if (g_debugflags & 0x80)
		printf("gctl %p error \"%.*s\"\n", (void *)req, sbuf_len(req->serror), sbuf_data(req->serror));
	return 0;
}
