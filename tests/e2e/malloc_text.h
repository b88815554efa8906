#ifndef _TESTS_E2E_MALLOC_TEXT_H_
#define _TESTS_E2E_MALLOC_TEXT_H_

// kern.malloc's text as the host reads it: a row a type, its name (which may
// hold blanks) and then right-aligned numbers at least one blank apart, how
// wide they grow ("ktestwidetype 100021  1563K       -   100021  16").
#include <map>
#include <regex>
#include <sstream>
#include <string>

struct malloc_row {
	long inuse = 0;      // blocks in use
	long kib = 0;        // memory in use, KiB
	long requests = 0;
};

// Type name to its row; the header and anything that is no row are skipped.
inline std::map<std::string, malloc_row> malloc_rows(const std::string &text)
{
	static const std::regex row(R"(^\s*(.*\S)\s+(\d+)\s+(\d+)K\s+-\s+(\d+)(\s.*)?$)");
	std::map<std::string, malloc_row> m;
	std::istringstream in(text);
	std::smatch mt;
	for (std::string line; std::getline(in, line);)
		if (std::regex_match(line, mt, row))
			m[mt[1].str()] = { std::stol(mt[2].str()), std::stol(mt[3].str()), std::stol(mt[4].str()) };
	return m;
}

#endif
