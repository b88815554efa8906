// File-system helpers for bridge clients: the option vector of nmount, and
// the entries of an open directory read through getdirentries.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sys/sys/endian.h"
#include "tools/libsyscall/libsyscall.h"

// The (address, length) pairs of nmount's options followed by the strings,
// as one buffer that starts the call's segment area.
inline constexpr uint32_t BRIDGE_SEG_FIRST = 0x10000000;
inline std::vector<uint8_t> bridge_nmount_iov(const std::vector<const char *> &pairs)
{
	constexpr uint32_t SEG_FIRST = BRIDGE_SEG_FIRST;
	std::vector<uint8_t> b(pairs.size() * 8, 0);
	for (size_t i = 0; i < pairs.size(); i++) {
		le32enc(&b[i * 8], SEG_FIRST + (uint32_t)b.size());
		le32enc(&b[i * 8 + 4], (uint32_t)strlen(pairs[i]) + 1);
		b.insert(b.end(), pairs[i], pairs[i] + strlen(pairs[i]) + 1);
	}
	return b;
}

// The same with values of any bytes (name, value), and before them a
// block of bytes the values may point into: fill(its user address) gives
// the values once that address is known.
inline std::vector<uint8_t> bridge_nmount_iov_bytes(size_t n, const std::vector<uint8_t> &block,
    const std::function<std::vector<std::pair<std::string, std::vector<uint8_t>>>(uint32_t)> &fill)
{
	std::vector<uint8_t> b(n * 2 * 8, 0);
	uint32_t block_at = BRIDGE_SEG_FIRST + (uint32_t)b.size();
	b.insert(b.end(), block.begin(), block.end());
	std::vector<std::pair<std::string, std::vector<uint8_t>>> opts = fill(block_at);
	for (size_t i = 0; i < opts.size() && i < n; i++) {
		std::vector<uint8_t> name(opts[i].first.begin(), opts[i].first.end());
		name.push_back(0);
		const std::vector<uint8_t> *parts[2] = { &name, &opts[i].second };
		for (int j = 0; j < 2; j++) {
			le32enc(&b[(i * 2 + (size_t)j) * 8], BRIDGE_SEG_FIRST + (uint32_t)b.size());
			le32enc(&b[(i * 2 + (size_t)j) * 8 + 4], (uint32_t)parts[j]->size());
			b.insert(b.end(), parts[j]->begin(), parts[j]->end());
		}
	}
	return b;
}

// Every entry of the directory open on fd, read chunk bytes at a time so the
// offsets go on from one call to the next: fn(number, type, name). The
// call's error, or -1 for a record that runs past what was read.
template <size_t chunk>
int bridge_read_dirents(libsyscall::conn &c, uint32_t fd,
    const std::function<void(uint32_t, uint8_t, const std::string &)> &fn)
{
	using libsyscall::arg;
	for (;;) {
		uint8_t buf[chunk];
		uint32_t base = 0;
		libsyscall::result r = c.call(sysabi::CALL_getdirentries,
		    { arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)), arg::out(&base, 4) });
		if (r.error != 0)
			return r.error;
		if (r.rv0 == 0)
			return 0;
		for (uint32_t at = 0; at + sysabi::SYS_DIRENT_HEADER_SIZE <= r.rv0;) {
			uint16_t reclen = le16dec(buf + at + 4);
			if (reclen == 0 || at + reclen > r.rv0)
				return -1;
			fn(le32dec(buf + at), buf[at + 6],
			    std::string((const char *)buf + at + sysabi::SYS_DIRENT_HEADER_SIZE, buf[at + 7]));
			at += reclen;
		}
	}
}
