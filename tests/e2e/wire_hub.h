#ifndef _TESTS_E2E_WIRE_HUB_H_
#define _TESTS_E2E_WIRE_HUB_H_

// A repeater for the wire backend: several ends (kernels, fesim) on one
// segment. Port i binds DIR/hI and is the peer of the end bound at the
// path given; a frame coming in on one port leaves on every other, as on
// a shared Ethernet.
#include <atomic>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hube2e {

struct wire_hub {
	std::vector<int> fd;
	std::vector<sockaddr_un> ends;
	std::atomic<bool> stop{false};
	std::thread t;

	static sockaddr_un addr_of(const std::string &path)
	{
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		path.copy(a.sun_path, sizeof(a.sun_path) - 1);
		return a;
	}
	// The hub's own path of port i.
	static std::string port(const std::string &dir, size_t i) { return dir + "/h" + std::to_string(i); }

	// ends[i]: the path the i-th end binds.
	wire_hub(const std::string &dir, const std::vector<std::string> &end_paths)
	{
		for (size_t i = 0; i < end_paths.size(); i++) {
			int s = socket(AF_UNIX, SOCK_DGRAM, 0);
			sockaddr_un a = addr_of(port(dir, i));
			unlink(a.sun_path);
			bind(s, (const sockaddr *)&a, sizeof(a));
			fd.push_back(s);
			ends.push_back(addr_of(end_paths[i]));
		}
		t = std::thread([this] { run(); });
	}
	void run()
	{
		std::vector<pollfd> p;
		for (int s : fd)
			p.push_back({s, POLLIN, 0});
		std::vector<char> buf(65536);
		while (!stop) {
			if (poll(p.data(), p.size(), 100) <= 0)
				continue;
			for (size_t i = 0; i < p.size(); i++) {
				if (!(p[i].revents & POLLIN))
					continue;
				ssize_t n = recv(fd[i], buf.data(), buf.size(), MSG_DONTWAIT);
				for (size_t j = 0; n > 0 && j < fd.size(); j++)
					if (j != i)
						sendto(fd[j], buf.data(), (size_t)n, MSG_DONTWAIT, (const sockaddr *)&ends[j], sizeof(ends[j]));
			}
		}
	}
	~wire_hub()
	{
		stop = true;
		t.join();
		for (int s : fd)
			close(s);
	}
};

} // namespace hube2e

#endif
