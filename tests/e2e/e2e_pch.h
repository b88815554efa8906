// The end-to-end drivers' precompiled header: the runner's common headers,
// the rest of the standard library they use and the fixtures most of them
// include (kernels, engine simulators, the system-call bridge, namespaces),
// which a unit of drivers otherwise re-reads, <regex> and <random> with
// them, at every build. Only headers that put no using-directive in the
// global namespace: each driver still picks its own.
#pragma once

#include "tests/host/htest_pch.h"

#include <array>
#include <cerrno>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <tuple>
#include <unordered_map>

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/un.h>

#include "sys/sys/endian.h"
#include "tools/libsyscall/libsyscall.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/inet_netns.h"
