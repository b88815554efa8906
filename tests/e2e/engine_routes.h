#ifndef _TESTS_E2E_ENGINE_ROUTES_H_
#define _TESTS_E2E_ENGINE_ROUTES_H_

// The routes of 10.77/16 each simulated engine holds, replayed from its
// state dump, and how they differ from the kernel's, and one random change
// of them.
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fesime2e {

// Each engine's routes, replayed from the records it received in order
// (fesim keeps every record; the state is what they add up to).
inline std::vector<std::map<std::string, std::string>> engine_routes(const std::string &dump, long &route_records)
{
	std::vector<std::map<std::string, std::string>> v;
	std::istringstream in(dump);
	static const std::regex pfx(R"(prefix=(\S+))"), nh(R"(\bnh=(\d+))");
	route_records = 0;
	bool in_engine = false;
	for (std::string line; std::getline(in, line);) {
		// A relay instance's own section holds no engine's state.
		if (line.rfind("== ", 0) == 0) {
			in_engine = line.rfind("== engine", 0) == 0;
			if (in_engine)
				v.emplace_back();
			continue;
		}
		if (v.empty() || !in_engine)
			continue;
		// A refused resume: the kernel sends the whole state again.
		if (line.find("\"resync acknowledgement\"") != std::string::npos &&
		    line.find(" value=0") == std::string::npos) {
			v.back().clear();
			continue;
		}
		if (line.find("\"PREFIX ") == std::string::npos)
			continue;
		std::smatch p, n;
		if (!std::regex_search(line, p, pfx) || p[1].str().rfind("10.77.", 0) != 0)
			continue;
		route_records++;
		if (line.find("\"PREFIX DELETE\"") != std::string::npos)
			v.back().erase(p[1].str());
		else if (std::regex_search(line, n, nh))
			v.back()[p[1].str()] = n[1].str();
	}
	return v;
}

// Where each engine's routes differ from the kernel's.
inline std::string differences(const std::vector<std::map<std::string, std::string>> &engines,
    const std::map<std::string, std::string> &kernel)
{
	std::string s = std::to_string(engines.size()) + " engines\n";
	for (size_t e = 0; e < engines.size(); e++) {
		for (auto &kv : kernel) {
			auto it = engines[e].find(kv.first);
			if (it == engines[e].end())
				s += "engine " + std::to_string(e + 1) + " lacks " + kv.first + "\n";
			else if (it->second != kv.second)
				s += "engine " + std::to_string(e + 1) + " has " + kv.first + " nh " + it->second +
				    ", the kernel nh " + kv.second + "\n";
		}
		for (auto &kv : engines[e])
			if (kernel.count(kv.first) == 0)
				s += "engine " + std::to_string(e + 1) + " still has " + kv.first + "\n";
	}
	return s;
}

// One random change of the routes 10.77.N.0/24 (N below prefixes): one the
// model lacks is added, one it has is changed or deleted, through run(words,
// out), which answers the tool's status and fills out with what to report.
// "" or the failure.
template <typename Run>
inline std::string churn_once(std::mt19937 &rng, int prefixes, const std::vector<std::string> &nhs,
    std::map<std::string, std::string> &model, Run run)
{
	std::string p = "10.77." + std::to_string(rng() % (uint32_t)prefixes) + ".0/24";
	std::string nh = nhs[rng() % nhs.size()], out;
	auto it = model.find(p);
	std::vector<std::string> words = {"route", "add", p, "nexthop", nh};
	if (it != model.end())
		words = rng() % 2 == 0 ? std::vector<std::string>{"route", "change", p, "nexthop", nh}
		                       : std::vector<std::string>{"route", "delete", p};
	if (run(words, out) != 0)
		return words[1] + " " + p + ": " + out;
	if (words[1] == "delete")
		model.erase(it);
	else
		model[p] = nh;
	return "";
}

} // namespace fesime2e

#endif
