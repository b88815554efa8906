// The tool's words pinned whole: every command line of golden/requests.txt
// (the commands the tests and the usage name, good and bad) gives the
// message (its length and hash) or the error text, and the text and JSON
// forms recorded in golden/requests.golden; --help gives golden/usage.txt.
// A change to what a command sends or says shows here as a diff.
// RTSOCK_GOLDEN_WRITE=1 writes the files afresh from the tool's answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/rtsock/rtsock_msg.h"

namespace {

const std::string DIR = std::string(SOURCE_DIR) + "/tests/host/rtsock/golden/";

std::string read_file(const std::string &path)
{
	std::string s;
	FILE *f = fopen(path.c_str(), "rb");
	if (f == nullptr)
		return s;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
		s.append(buf, n);
	fclose(f);
	return s;
}

bool write_file(const std::string &path, const std::string &text)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
	return fclose(f) == 0 && ok;
}

std::vector<std::string> split(const std::string &s, char at)
{
	std::vector<std::string> v;
	size_t i = 0;
	for (size_t j; (j = s.find(at, i)) != std::string::npos; i = j + 1)
		v.push_back(s.substr(i, j - i));
	if (i < s.size())
		v.push_back(s.substr(i));
	return v;
}

// The bytes' length and 64-bit FNV-1a hash: any changed byte shows, and
// the text and JSON lines beside it show what changed.
std::string digest(const std::vector<uint8_t> &b)
{
	uint64_t h = 0xcbf29ce484222325ull;
	for (uint8_t c : b)
		h = (h ^ c) * 0x100000001b3ull;
	char t[40];
	snprintf(t, sizeof(t), "%zu %016llx", b.size(), (unsigned long long)h);
	return t;
}

// What one command line makes: its bytes and how they read back, or why
// it makes none.
std::string answer(const std::string &line)
{
	std::vector<std::string> words;
	for (const std::string &w : split(line, ' '))
		if (!w.empty())
			words.push_back(w);
	std::string err, out;
	std::vector<uint8_t> msg;
	if (!words.empty() && words[0] == "l2tp") {
		rts_l2tp_words l;
		if (!rts_parse_l2tp(words, l, err))
			return "  error " + err + "\n";
		uint32_t n = 0;
		return "  bytes " + digest(l.msg) + "\n  text " + rts_l2tp_line(l.msg.data(), l.msg.size(), &n) + "\n";
	}
	if (!words.empty() && words[0] == "async") {
		if (!rts_parse_async(words, msg, err))
			return "  error " + err + "\n";
		return "  bytes " + digest(msg) + "\n  text " + rts_async_line(msg.data(), msg.size()) + "\n";
	}
	if (rts_plain_words(words)) {
		if (!rts_parse_stats(words, msg, err))
			return "  error " + err + "\n";
	} else {
		rts_request r;
		if (!rts_parse_request(words, r, err))
			return "  error " + err + "\n";
		r.seq = 1;
		rts_arena a;
		if (!rts_build(r, a, msg))
			return "  cannot build\n";
	}
	out = "  bytes " + digest(msg) + "\n";
	std::string line_text;
	if (rts_format_stats(msg.data(), msg.size(), false, line_text)) {
		out += "  text " + line_text + "\n";
		rts_format_stats(msg.data(), msg.size(), true, line_text);
		return out + "  json " + line_text + "\n";
	}
	rts_arena b;
	rts_decoded d;
	if (const char *why = rts_decode(msg.data(), msg.size(), b, d))
		return out + "  undecoded " + why + "\n";
	return out + "  text " + rts_format_text(d) + "\n  json " + rts_format_json(d) + "\n";
}

// The first lines where two texts part, for a readable failure.
std::string first_difference(const std::string &want, const std::string &got)
{
	std::vector<std::string> a = split(want, '\n'), b = split(got, '\n');
	for (size_t i = 0; i < a.size() || i < b.size(); i++) {
		std::string x = i < a.size() ? a[i] : "(end)", y = i < b.size() ? b[i] : "(end)";
		if (x != y)
			return "line " + std::to_string(i + 1) + ":\n  want: " + x + "\n  got:  " + y;
	}
	return "";
}

void check(const std::string &file, const std::string &got)
{
	if (getenv("RTSOCK_GOLDEN_WRITE") != nullptr) {
		ASSERT_TRUE(write_file(DIR + file, got)) << file;
		return;
	}
	std::string want = read_file(DIR + file);
	ASSERT_FALSE(want.empty()) << DIR + file;
	EXPECT_TRUE(want == got) << file << " " << first_difference(want, got);
}

TEST(RtsockGolden, EveryCommandSendsAndSaysWhatItDid)
{
	std::string got;
	for (const std::string &line : split(read_file(DIR + "requests.txt"), '\n'))
		got += line + "\n" + answer(line);
	check("requests.golden", got);
}

TEST(RtsockGolden, UsageTextIsUnchanged)
{
	check("usage.txt", rts_usage_text());
}

} // namespace
