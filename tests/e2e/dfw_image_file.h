// Assembled firewall images as files a daemon tool loads.
#ifndef TESTS_E2E_DFW_IMAGE_FILE_H
#define TESTS_E2E_DFW_IMAGE_FILE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/dfwasm/dfw_asm.h"

namespace dfwfile {

// The program's image, empty when it does not build.
inline std::vector<uint8_t> image_bytes(const struct dfwasm::program &prog)
{
	std::vector<uint8_t> b(dfwasm::image_size(&prog));
	if (dfwasm::build(&prog, b.data(), (uint32_t)b.size()) == 0)
		return {};
	return b;
}

// The bytes written at path; path, or "" when they are not.
inline std::string write_bytes(const std::vector<uint8_t> &b, const std::string &path)
{
	if (b.empty())
		return "";
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		return "";
	bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
	return fclose(f) == 0 && ok ? path : "";
}

} // namespace dfwfile

#endif
