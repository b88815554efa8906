// The system-call bridge's host side: a UNIX-domain stream socket, and a
// host thread that accepts its clients and moves their bytes between the
// sockets and per-client queues. The thread never runs kernel code: it
// raises the bridge's interrupt, and the kernel's driver takes the bytes
// through the hostif_bridge_* calls on its own time.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/bridge.h"
#include "sys/dev/sysbridge/sysbridge_wire.h"
#include "host/hostif.h"
#include "host/machine.h"

namespace {

// Input waiting for the kernel, per client: room for the largest request.
constexpr size_t IN_LIMIT = (2u << 20) + 4096;
// Replies not yet read by the client: above this, its input is held back
// until it reads them, so a client that never reads cannot fill the host.
constexpr size_t OUT_LIMIT = 4u << 20;
// Clients accepted but not yet taken by the kernel.
constexpr size_t ACCEPT_LIMIT = 64;

struct client {
	int fd;
	std::vector<uint8_t> in;
	size_t in_off = 0;
	std::vector<uint8_t> out;
	size_t out_off = 0;
	bool in_eof = false;        // the peer sends no more
	bool hup = false;           // the peer went away (or an I/O error)
	bool closing = false;       // the kernel is done with it
	bool held = false;          // input held back for unread replies
	bool taken = false;         // handed to the kernel
	bool news = false;          // on the news queue
};

std::mutex mtx;
std::map<int, std::unique_ptr<client>> clients;
std::deque<int> accept_q;
std::deque<int> news_q;         // taken clients with news, each once
int next_id = 1;
int listen_fd = -1;
int wake_fd = -1;
bool started;
std::string sock_path;
dev_t sock_dev;
ino_t sock_ino;
struct timespec sock_ctime;

size_t out_pending(const client &c) { return c.out.size() - c.out_off; }
size_t in_pending(const client &c) { return c.in.size() - c.in_off; }

void raise_irq() { host_set_device_irq(HOSTIF_IRQ_SYSBRIDGE, true); }

void wake_thread()
{
	uint64_t one = 1;
	ssize_t r = write(wake_fd, &one, sizeof(one));
	(void)r;
}

void post_news(int id, client &c)
{
	if (!c.news) {
		c.news = true;
		news_q.push_back(id);
	}
}

client *find(int id)
{
	auto it = clients.find(id);
	return it == clients.end() ? nullptr : it->second.get();
}

// Closes a client's socket. Input it sent that nobody read is drained
// first: closing over unread bytes would reset the connection and could
// cost the peer the last reply.
void close_client(int fd)
{
	uint8_t buf[4096];
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	close(fd);
}

// A client refused before the kernel saw it still learns why.
void refuse(int fd)
{
	sb_close cl = {SB_EPROCLIM, (uint32_t)ACCEPT_LIMIT};
	uint8_t f[SB_EXIT_LEN];
	size_t n = sb_encode_close(&cl, f, sizeof(f));
	ssize_t r = send(fd, f, n, MSG_NOSIGNAL | MSG_DONTWAIT);
	(void)r;
	close_client(fd);
}

// Only the kernel's own user (or the host's root) may make system calls.
bool peer_allowed(int fd)
{
	struct ucred cred;
	socklen_t len = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
		return false;
	return cred.uid == geteuid() || cred.uid == 0;
}

// Accepts what the listen backlog holds; true when a client was added.
bool do_accept()
{
	bool any = false;
	for (;;) {
		int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0)
			return any;
		if (!peer_allowed(fd)) {
			close(fd);
			continue;
		}
		if (accept_q.size() >= ACCEPT_LIMIT) {
			refuse(fd);
			continue;
		}
		int id = next_id++;
		if (next_id == INT_MAX)
			next_id = 1;
		auto c = std::make_unique<client>();
		c->fd = fd;
		clients[id] = std::move(c);
		accept_q.push_back(id);
		any = true;
	}
}

// Moves bytes of one client; true when the kernel has news.
bool do_io(int id, client &c, short revents)
{
	bool news = false;
	if ((revents & POLLIN) && !c.closing) {
		while (!c.hup && !c.in_eof && in_pending(c) < IN_LIMIT) {
			uint8_t buf[65536];
			size_t want = IN_LIMIT - in_pending(c);
			ssize_t n = read(c.fd, buf, want < sizeof(buf) ? want : sizeof(buf));
			if (n > 0) {
				if (c.in_off > 0 && c.in_off >= c.in.size() / 2) {
					c.in.erase(c.in.begin(), c.in.begin() + (long)c.in_off);
					c.in_off = 0;
				}
				c.in.insert(c.in.end(), buf, buf + n);
				news = true;
				continue;
			}
			if (n < 0 && (errno == EINTR))
				continue;
			if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
				break;
			if (n == 0)
				c.in_eof = true;        // replies may still be read
			else
				c.hup = true;
			news = true;
		}
	}
	if ((revents & (POLLHUP | POLLERR)) && !(revents & POLLIN) && !c.hup) {
		c.hup = true;
		news = true;
	}
	if ((revents & POLLOUT) && out_pending(c) > 0) {
		for (;;) {
			ssize_t n = send(c.fd, c.out.data() + c.out_off, out_pending(c), MSG_NOSIGNAL);
			if (n > 0) {
				c.out_off += (size_t)n;
				if (out_pending(c) == 0) {
					c.out.clear();
					c.out_off = 0;
					break;
				}
				continue;
			}
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
				break;
			c.hup = true;
			c.out.clear();
			c.out_off = 0;
			news = true;
			break;
		}
	}
	if (c.held && out_pending(c) < OUT_LIMIT) {
		c.held = false;
		news = true;
	}
	(void)id;
	return news;
}

void bridge_thread()
{
	std::vector<struct pollfd> pfd;
	std::vector<int> ids;
	for (;;) {
		pfd.clear();
		ids.clear();
		{
			std::lock_guard<std::mutex> g(mtx);
			// Clients the kernel is done with go once their output is out.
			for (auto it = clients.begin(); it != clients.end();) {
				client &c = *it->second;
				if (c.closing && (c.hup || out_pending(c) == 0)) {
					close_client(c.fd);
					it = clients.erase(it);
				} else {
					++it;
				}
			}
			pfd.push_back({wake_fd, POLLIN, 0});
			pfd.push_back({listen_fd, (short)(accept_q.size() < ACCEPT_LIMIT ? POLLIN : 0), 0});
			for (auto &[id, cp] : clients) {
				client &c = *cp;
				short ev = 0;
				if (!c.hup && !c.closing && !c.in_eof && in_pending(c) < IN_LIMIT)
					ev |= POLLIN;
				if (!c.hup && out_pending(c) > 0)
					ev |= POLLOUT;
				if (c.hup)
					continue;
				pfd.push_back({c.fd, ev, 0});
				ids.push_back(id);
			}
		}
		int n = poll(pfd.data(), pfd.size(), -1);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		bool news = false;
		if (pfd[0].revents & POLLIN) {
			uint64_t v;
			ssize_t r = read(wake_fd, &v, sizeof(v));
			(void)r;
		}
		std::lock_guard<std::mutex> g(mtx);
		if (pfd[1].revents & POLLIN)
			news |= do_accept();
		for (size_t i = 0; i < ids.size(); i++) {
			client *c = find(ids[i]);
			if (c != nullptr && pfd[i + 2].revents != 0 && do_io(ids[i], *c, pfd[i + 2].revents) &&
			    c->taken) {
				post_news(ids[i], *c);
				news = true;
			}
		}
		if (news)
			raise_irq();
	}
}

bool make_dirs(const std::string &dir)
{
	if (dir.empty())
		return true;
	struct stat st;
	if (stat(dir.c_str(), &st) == 0)
		return S_ISDIR(st.st_mode);
	size_t slash = dir.find_last_of('/');
	if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash)))
		return false;
	return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

} // namespace

std::string host_bridge_default_path(void)
{
	char exe[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return "run/syscall.sock";
	exe[n] = '\0';
	std::string dir(exe);
	size_t slash = dir.find_last_of('/');
	dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
	return dir + "/run/syscall.sock";
}

bool host_bridge_open(const std::string &path, std::string &err)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
		err = "--syscall-socket: the path must have 1 to " + std::to_string(sizeof(sa.sun_path) - 1) +
		    " characters: " + path;
		return false;
	}
	memcpy(sa.sun_path, path.c_str(), path.size() + 1);
	size_t slash = path.find_last_of('/');
	if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) {
		err = "cannot create the directory of the system-call socket " + path + ": " + strerror(errno);
		return false;
	}

	struct stat st;
	if (lstat(path.c_str(), &st) == 0) {
		if (!S_ISSOCK(st.st_mode)) {
			err = "the system-call socket path exists and is not a socket: " + path;
			return false;
		}
		int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (probe >= 0 && connect(probe, (struct sockaddr *)&sa, sizeof(sa)) == 0) {
			close(probe);
			err = "another kernel is listening on the system-call socket " + path;
			return false;
		}
		if (probe >= 0)
			close(probe);
		unlink(path.c_str());                   // stale: nobody listens
	}

	// Every client runs system calls as the machine's superuser, so only the
	// owner of the kernel may connect: the socket is created mode 0600, and
	// accepted peers are checked too.
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	mode_t old_mask = umask(077);
	int bound = fd < 0 ? -1 : bind(fd, (struct sockaddr *)&sa, sizeof(sa));
	umask(old_mask);
	if (fd < 0 || bound != 0 || listen(fd, 128) != 0) {
		err = "cannot listen on the system-call socket " + path + ": " + strerror(errno);
		if (fd >= 0)
			close(fd);
		return false;
	}
	if (stat(path.c_str(), &st) == 0) {
		sock_dev = st.st_dev;
		sock_ino = st.st_ino;
		sock_ctime = st.st_ctim;
	}
	wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (wake_fd < 0) {
		err = std::string("cannot create the bridge's wake-up event: ") + strerror(errno);
		close(fd);
		unlink(path.c_str());
		return false;
	}
	listen_fd = fd;
	sock_path = path;
	atexit(host_bridge_cleanup);
	return true;
}

void host_bridge_cleanup(void)
{
	if (sock_path.empty())
		return;
	// Only our own socket: another kernel may have replaced a stale one.
	struct stat st;
	if (stat(sock_path.c_str(), &st) == 0 && st.st_dev == sock_dev && st.st_ino == sock_ino &&
	    st.st_ctim.tv_sec == sock_ctime.tv_sec && st.st_ctim.tv_nsec == sock_ctime.tv_nsec)
		unlink(sock_path.c_str());
	sock_path.clear();
}

extern "C" {

int hostif_bridge_present(void) { return listen_fd >= 0; }

void hostif_bridge_start(void)
{
	std::lock_guard<std::mutex> g(mtx);
	if (listen_fd < 0 || started)
		return;
	started = true;
	std::thread(bridge_thread).detach();
}

void hostif_bridge_ack(void) { host_set_device_irq(HOSTIF_IRQ_SYSBRIDGE, false); }

int hostif_bridge_accept(void)
{
	std::lock_guard<std::mutex> g(mtx);
	while (!accept_q.empty()) {
		int id = accept_q.front();
		accept_q.pop_front();
		client *c = find(id);
		if (c == nullptr)
			continue;
		c->taken = true;
		if (!accept_q.empty())
			raise_irq();                        // the rest wait for the next look
		wake_thread();                          // room in the accept queue again
		return id;
	}
	return -1;
}

int hostif_bridge_poll(int id)
{
	std::lock_guard<std::mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr || c->hup || c->closing)
		return -1;
	if (in_pending(*c) == 0)
		return c->in_eof ? -1 : 0;
	if (out_pending(*c) >= OUT_LIMIT) {
		c->held = true;
		return 0;
	}
	return 1;
}

long hostif_bridge_recv(int id, void *buf, size_t len)
{
	std::lock_guard<std::mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr || c->hup || c->closing)
		return -1;
	if (out_pending(*c) >= OUT_LIMIT) {
		c->held = true;
		return 0;
	}
	size_t n = in_pending(*c);
	if (n == 0 && c->in_eof)
		return -1;
	if (n > len)
		n = len;
	if (n > LONG_MAX)
		n = LONG_MAX;
	bool was_full = in_pending(*c) >= IN_LIMIT;
	if (n > 0)
		memcpy(buf, c->in.data() + c->in_off, n);
	c->in_off += n;
	if (c->in_off == c->in.size()) {
		c->in.clear();
		c->in_off = 0;
	}
	if (was_full && n > 0)
		wake_thread();                          // read from the socket again
	return (long)n;
}

int hostif_bridge_send(int id, const void *buf, size_t len)
{
	std::lock_guard<std::mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr || c->hup || c->closing)
		return -1;
	const uint8_t *p = (const uint8_t *)buf;
	// Nothing queued before it: the reply goes straight out, without a
	// round through the bridge thread; what the socket cannot take waits.
	while (out_pending(*c) == 0 && len > 0) {
		ssize_t n = send(c->fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n > 0) {
			p += n;
			len -= (size_t)n;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			break;
		c->hup = true;
		wake_thread();
		return -1;
	}
	if (len == 0)
		return 0;
	c->out.insert(c->out.end(), p, p + len);
	wake_thread();
	return 0;
}

// The next client with news since it was last named, -1 when none.
int hostif_bridge_news(void)
{
	std::lock_guard<std::mutex> g(mtx);
	while (!news_q.empty()) {
		int id = news_q.front();
		news_q.pop_front();
		client *c = find(id);
		if (c == nullptr)
			continue;
		c->news = false;
		return id;
	}
	return -1;
}

void hostif_bridge_close(int id)
{
	std::lock_guard<std::mutex> g(mtx);
	client *c = find(id);
	if (c == nullptr)
		return;
	// The thread closes it once its output is out; only the thread does
	// socket I/O, so nothing is read or lost in between.
	c->closing = true;
	wake_thread();
}

}
