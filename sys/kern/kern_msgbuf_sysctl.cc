// The sysctl nodes of the kernel message buffer: reading it whole without
// consuming it, clearing it, and who may read it.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/msgbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Serves the kernel message buffer through sysctl nodes and registers the switches for who may
// read it and how console output is logged. A read copies the text out in small stack-held pieces,
// with a local sequence number keeping the place, so no shared read position moves. Clearing is a
// side effect of writing to msgbuf_clear, whatever number is written.
static constexpr int MSGBUF_CHUNK = 128;

static int sysctl_kern_msgbuf(SYSCTL_HANDLER_ARGS)
{
	char buf[MSGBUF_CHUNK];
	u_int seq;
	int error, len;

	if (!unprivileged_read_msgbuf) {
		error = sysctl_suser(req, 0);
		if (error)
			return error;
	}
	if (!msgbufmapped)
		return SYSCTL_OUT(req, "", 1);
	// A private sequence number: reading does not consume.
	msgbuf_peekbytes(msgbufp, nullptr, 0, &seq);
	// Each pass resumes where the previous one left seq. A length of zero means nothing is left,
	// and a failed copy ends the read with its error.
	for (;;) {
		len = msgbuf_peekbytes(msgbufp, buf, sizeof(buf), &seq);
		if (len == 0)
			return 0;
		error = SYSCTL_OUT(req, buf, (size_t)len);
		if (error)
			return error;
	}
}

static int sysctl_kern_msgbuf_clear(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, oidp->oid_arg1, oidp->oid_arg2, req);
	// A null newptr means the node was only read, which must leave the buffer as it is.
	if (!error && req->newptr != nullptr) {
		if (msgbufmapped)
			msgbuf_clear(msgbufp);
		// Back to zero, so the number just written does not stay visible in the node.
		msgbuf_clearflag = 0;
	}
	return error;
}

SYSCTL_PROC(_kern, OID_AUTO, msgbuf, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_kern_msgbuf, "A",
    "Contents of kernel message buffer");
SYSCTL_PROC(_kern, OID_AUTO, msgbuf_clear, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_SECURE_LEVEL(1),
    &msgbuf_clearflag, 0, sysctl_kern_msgbuf_clear, "I", "Clear kernel message buffer");
SYSCTL_INT(_security_bsd, OID_AUTO, unprivileged_read_msgbuf, CTLFLAG_RW, &unprivileged_read_msgbuf, 0,
    "Unprivileged processes may read the kernel message buffer");
SYSCTL_INT(_kern, OID_AUTO, configured_log_level, CTLFLAG_RW, &configured_log_level, 0, "Level configured in sysconf");
SYSCTL_INT(_kern, OID_AUTO, always_console_output, CTLFLAG_RW | CTLFLAG_TUN, &always_console_output, 0,
    "Always output to console despite TIOCCONS.");
// Takes a value from the kernel environment at boot, before any sysctl could set it.
TUNABLE_INT("kern.always_console_output", &always_console_output);
SYSCTL_INT(_kern, OID_AUTO, log_console_output, CTLFLAG_RW | CTLFLAG_TUN, &log_console_output, 0,
    "Duplicate console output to the syslog.");
TUNABLE_INT("kern.log_console_output", &log_console_output);
