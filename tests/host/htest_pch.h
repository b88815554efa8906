// Headers nearly every host test includes, compiled once for the whole
// test runner: the runner's objects otherwise spend most of their build
// time re-reading them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
// Before any file of a unit: its "struct group" is otherwise ambiguous
// with a fixture's group that an earlier file's using-directive brought in.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
