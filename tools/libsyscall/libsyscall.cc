// Client side of the system-call bridge: encodes calls, reads the replies
// and copies the out buffers back.
#include "tools/libsyscall/libsyscall.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sys/dev/sysbridge/sysbridge_wire.h"

namespace libsyscall {

namespace {

bool write_all(int fd, const uint8_t *p, size_t len)
{
	while (len > 0) {
		ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= (size_t)n;
	}
	return true;
}

bool read_all(int fd, uint8_t *p, size_t len)
{
	while (len > 0) {
		ssize_t n = read(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= (size_t)n;
	}
	return true;
}

std::string close_reason(const sb_close &cl)
{
	if (cl.error == SB_EPROCLIM)
		return "the kernel refused the session: all " + std::to_string(cl.detail) + " session slots are taken";
	if (cl.error == SB_ETIMEDOUT)
		return "the kernel closed the session after " + std::to_string(cl.detail) + " s without a call";
	return std::string("the kernel closed the session: ") + strerror((int)cl.error);
}

} // namespace

const char *strerror(int error)
{
	static char unknown[32];
	if (error == ETRANSPORT)
		return "No connection to the kernel";
	if (error == EEXITED)
		return "The session's process exited";
	if (error == 0)
		return "Undefined error: 0";
	if (const char *text = sysabi::errno_text(error))
		return text;
	snprintf(unknown, sizeof(unknown), "Unknown error: %d", error);
	return unknown;
}

conn::~conn() { close(); }

bool conn::connect(const std::string &path, std::string &err)
{
	close();
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
		err = "socket path too long: " + path;
		return false;
	}
	memcpy(sa.sun_path, path.c_str(), path.size() + 1);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		err = std::string("socket: ") + ::strerror(errno);
		return false;
	}
	if (::connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
		err = path + ": " + ::strerror(errno);
		::close(fd);
		return false;
	}
	fd_ = fd;
	close_error_ = 0;
	exited_ = false;
	exit_status_ = 0;
	return true;
}

void conn::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

result conn::fail(const std::string &why, bool broken)
{
	terr_ = why;
	if (broken)
		close();
	return {ETRANSPORT, 0, 0};
}

bool conn::send_raw(const void *p, size_t len)
{
	return fd_ >= 0 && write_all(fd_, (const uint8_t *)p, len);
}

bool conn::read_reply(std::vector<uint8_t> &frame)
{
	if (fd_ < 0)
		return false;
	uint8_t head[4];
	if (!read_all(fd_, head, 4))
		return false;
	uint32_t total;
	if (sb_frame_check(head, 4, &total) != sb_frame_status::ok)
		return false;
	frame.resize(total);
	memcpy(frame.data(), head, 4);
	return read_all(fd_, frame.data() + 4, total - 4);
}

result conn::call(uint32_t number, std::initializer_list<arg> args)
{
	return call(number, std::vector<arg>(args));
}

result conn::call(uint32_t number, const std::vector<arg> &args)
{
	if (fd_ < 0)
		return fail("not connected", false);
	if (args.size() > SB_MAXARGS)
		return fail("more than 8 arguments", false);
	sb_request rq = {};
	rq.seq = ++seq_;
	rq.number = number;
	rq.nargs = (uint8_t)args.size();
	int bufarg[SB_MAXBUFS];
	for (size_t i = 0; i < args.size(); i++) {
		const arg &a = args.begin()[i];
		if (a.kind == arg::VALUE) {
			rq.argkind[i] = SB_ARG_VALUE;
			rq.argval[i] = a.value;
			continue;
		}
		if (rq.nbufs == SB_MAXBUFS)
			return fail("more than 8 buffers", false);
		sb_buffer &b = rq.buf[rq.nbufs];
		b.dir = a.kind == arg::IN ? SB_BUF_IN : a.kind == arg::OUT ? SB_BUF_OUT : SB_BUF_INOUT;
		b.len = a.len;
		b.data = (b.dir & SB_BUF_IN) ? (const uint8_t *)a.buf : nullptr;
		bufarg[rq.nbufs] = (int)i;
		rq.argkind[i] = SB_ARG_BUFFER;
		rq.argval[i] = rq.nbufs++;
	}
	size_t n = sb_request_size(&rq);
	if (n == 0)
		return fail("buffers over the bridge's limit", false);
	std::vector<uint8_t> frame(n);
	sb_encode_request(&rq, frame.data(), n);
	// A session that ended before this call may have left its exit frame
	// behind: it is still read when the send finds the connection closed.
	bool sent = write_all(fd_, frame.data(), n);
	std::vector<uint8_t> reply;
	if (!read_reply(reply))
		return fail(sent ? "no reply from the kernel" : "the kernel closed the connection", true);
	if (sb_frame_kind(reply.data(), reply.size()) == SB_KIND_CLOSE) {
		sb_close cl;
		if (!sb_decode_close(reply.data(), reply.size(), &cl))
			return fail("a malformed close frame", true);
		close_error_ = (int)cl.error;
		return fail(close_reason(cl), true);
	}
	if (!sent && sb_frame_kind(reply.data(), reply.size()) != SB_KIND_EXIT)
		return fail("the kernel closed the connection", true);
	if (sb_frame_kind(reply.data(), reply.size()) == SB_KIND_EXIT) {
		sb_exit ex;
		if (!sb_decode_exit(reply.data(), reply.size(), &ex))
			return fail("a malformed exit frame", true);
		exited_ = true;
		exit_status_ = ex.status;
		terr_ = "the session's process exited";
		close();
		return {EEXITED, 0, 0};
	}
	sb_reply rp;
	if (!sb_decode_reply(reply.data(), reply.size(), &rp))
		return fail("a malformed reply", true);
	if (rp.seq != rq.seq)
		return fail("a reply to another call", true);
	for (unsigned i = 0; i < rp.nbufs; i++) {
		unsigned idx = rp.index[i];
		if (idx >= rq.nbufs || !(rq.buf[idx].dir & SB_BUF_OUT))
			return fail("a reply with a buffer that was not asked for", true);
		const arg &a = args.begin()[bufarg[idx]];
		uint32_t n = rp.len[i] < a.len ? rp.len[i] : a.len;
		if (n > 0)
			memcpy(a.buf, rp.data[i], n);
	}
	return {(int)rp.error, rp.rv0, rp.rv1};
}

std::string default_socket_path()
{
	char exe[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return "../run/syscall.sock";
	exe[n] = '\0';
	std::string dir(exe);
	size_t slash = dir.find_last_of('/');
	dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
	return dir + "/../run/syscall.sock";
}

} // namespace libsyscall
