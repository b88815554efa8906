// The host tests of the Ethernet controllers: this thread in a network
// namespace for the test's life (the Ethernet threads it starts inherit
// it), back in its own afterwards.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

struct in_netns {
	int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	bool ok = false;
	explicit in_netns(const std::string &name)
	{
		int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
		ok = home >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
		if (fd >= 0)
			close(fd);
	}
	in_netns(const in_netns &) = delete;
	in_netns &operator=(const in_netns &) = delete;
	~in_netns()
	{
		if (ok)
			(void)setns(home, CLONE_NEWNET);
		if (home >= 0)
			close(home);
	}
};
