#ifndef _TESTS_E2E_FESIM_PROCESS_H_
#define _TESTS_E2E_FESIM_PROCESS_H_

// build/tools/fesim as a child process of an end-to-end test: started with
// its arguments, asked for its state (SIGUSR1, text dump) or its counts
// (SIGWINCH, a line an engine), stopped; and a
// test-domain kernel whose "bme0" is a wire to it, with the bridge calls
// the tests make on the kernel's TNP sockets.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "sys/sys/endian.h"
#include "tests/e2e/tnp_pair.h"
#include "tools/fesim/fesim_state.h"
#include "tools/libsyscall/libsyscall.h"

namespace fesime2e {

inline const std::string FESIM = std::string(BUILD_DIR) + "/tools/fesim";
inline const std::string RTSOCK = std::string(BUILD_DIR) + "/tools/rtsock";

// The record lines of an engine's state dump ("#N ..." lines) that hold
// every piece, in the order received. A space is added after each line, so
// that a piece may end with its last field.
inline std::vector<std::string> dump_records(const std::string &dump, const std::vector<std::string> &pieces)
{
	std::vector<std::string> out;
	for (size_t at = 0; at < dump.size();) {
		size_t eol = dump.find('\n', at);
		std::string line = dump.substr(at, eol == std::string::npos ? std::string::npos : eol - at) + " ";
		bool all = line.rfind("#", 0) == 0;
		for (const auto &p : pieces)
			all = all && line.find(p) != std::string::npos;
		if (all)
			out.push_back(line);
		if (eol == std::string::npos)
			break;
		at = eol + 1;
	}
	return out;
}

// The value of `key=` in a dump record line as text, or "".
inline std::string record_word(const std::string &line, const std::string &key)
{
	size_t at = line.find(" " + key + "=");
	if (at == std::string::npos)
		return "";
	at += key.size() + 2;
	return line.substr(at, line.find(' ', at) - at);
}

// The word after `key ` in the rtsock tool's text output, or "".
inline std::string tool_word(const std::string &text, const std::string &key)
{
	return rtsock_tool::word_after(text, key);
}

// The two-kernel tests' wait helper; both sets of tests use one.

// Polls f until it holds or ms have passed (each poll may take a while).
template <typename F>
inline bool until_ms(int ms, F f)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (std::chrono::steady_clock::now() < end) {
		if (f())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return f();
}

// One fesim process; its event log goes to a file.
struct fesim_proc {
	pid_t pid = -1;
	std::string log, dump, counts_file, expect_file;
	long queries = 0;
	// wrapper: run through this command first (its argv; it must exec
	// fesim in its own process, as "ip netns exec NS" does).
	void start(const std::vector<std::string> &args, const std::string &dir,
	    const std::vector<std::string> &wrapper = {})
	{
		log = dir + "/fesim.log";
		dump = dir + "/fesim.dump";
		counts_file = dir + "/fesim.counts";
		expect_file = dir + "/fesim.expect";
		unlink(expect_file.c_str());
		std::vector<std::string> a = wrapper;
		for (const std::string &s : {FESIM, std::string("--dump"), dump, std::string("--counts"), counts_file,
			 std::string("--expect"), expect_file})
			a.push_back(s);
		a.insert(a.end(), args.begin(), args.end());
		// Signals sent before fesim has its handlers wait for them: it is
		// born with them blocked and unblocks them once they are in.
		sigset_t set, old;
		sigemptyset(&set);
		for (int sig : {SIGUSR1, SIGUSR2, SIGWINCH, SIGHUP, SIGTERM})
			sigaddset(&set, sig);
		sigprocmask(SIG_BLOCK, &set, &old);
		pid = spawn_program_logged(a[0], std::vector<std::string>(a.begin() + 1, a.end()), log, true);
		sigprocmask(SIG_SETMASK, &old, nullptr);
	}
	// The state as it prints it now.
	std::string state()
	{
		if (pid <= 0)
			return "";
		unlink(dump.c_str());
		kill(pid, SIGUSR1);
		std::string s;
		wait_until(10000, [&] { return !(s = slurp(dump)).empty(); });
		return s;
	}
	// Each engine's counts as fesim prints them, key to value ("engine",
	// "peer_state", "routes_added", ...); empty when fesim gave none within
	// wait_ms. The answer is looked for every poll_ms.
	std::vector<std::map<std::string, std::string>> counts(int wait_ms = 2000, int poll_ms = 10)
	{
		std::vector<std::map<std::string, std::string>> v;
		if (pid <= 0)
			return v;
		unlink(counts_file.c_str());
		kill(pid, SIGWINCH);
		std::string s;
		wait_until(wait_ms, [&] { return !(s = slurp(counts_file)).empty(); }, poll_ms);
		std::istringstream in(s);
		for (std::string line; std::getline(in, line);) {
			std::istringstream w(line);
			std::map<std::string, std::string> m;
			for (std::string k, val; w >> k >> val;)
				m[k] = val;
			v.push_back(m);
		}
		return v;
	}
	// The counts with each engine's routes of table (prefixes beginning with
	// scope) compared with routes, prefix to next hop ("*" any): "holds" is
	// "yes" where they are the same set.
	// An answer fesim gave too late for an earlier query is told apart by
	// the query's id: its lines are left out.
	// A large set takes fesim a while: wait_ms is how long its answer may take.
	std::vector<std::map<std::string, std::string>> counts_against(const std::map<std::string, std::string> &routes,
	    const std::string &scope, uint32_t table = 0, int wait_ms = 2000)
	{
		std::string id = std::to_string(++queries);
		std::string text = "id " + id + "\ntable " + std::to_string(table) + "\nscope " + scope + "\n";
		for (auto &kv : routes)
			text += kv.first + " " + kv.second + "\n";
		std::string tmp = expect_file + ".tmp";
		FILE *f = fopen(tmp.c_str(), "w");
		if (f == nullptr)
			return {};
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
		rename(tmp.c_str(), expect_file.c_str());
		std::vector<std::map<std::string, std::string>> v, all = counts(wait_ms);
		unlink(expect_file.c_str());
		for (auto &c : all)
			if (c["expect_id"] == id)
				v.push_back(c);
		return v;
	}
	// How many engines hold just these routes (as counts_against).
	size_t engines_holding(const std::map<std::string, std::string> &routes, const std::string &scope, uint32_t table = 0)
	{
		size_t n = 0;
		for (auto &c : counts_against(routes, scope, table))
			n += c["holds"] == "yes";
		return n;
	}
	// How many engines are online, from the counts.
	size_t online()
	{
		size_t n = 0;
		for (auto &c : counts())
			n += c["peer_state"] == "Online";
		return n;
	}
	// A counter of the text dump's summary.
	long counter(const std::string &name)
	{
		std::string s = state();
		size_t at = s.find("  " + name + ": ");
		return at == std::string::npos ? -1 : std::stol(s.substr(at + name.size() + 4));
	}
	int stop()
	{
		if (pid <= 0)
			return -1;
		kill(pid, SIGTERM);
		int st = 0;
		for (int i = 0; i < 500 && waitpid(pid, &st, WNOHANG) != pid; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (!WIFEXITED(st)) {
			kill(pid, SIGKILL);
			waitpid(pid, &st, 0);
		}
		pid = -1;
		return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
	~fesim_proc() { stop(); }
};

// The exit status of a build/tools program run with --socket sock and
// args; its output and errors in *out when given (kept in file).
inline int run_tool(const std::string &bin, const std::string &sock, std::vector<std::string> args,
    const std::string &file, std::string *out = nullptr)
{
	args.insert(args.begin(), {"--socket", sock});
	pid_t pid = spawn_program_logged(bin, args, file);
	int st = 0;
	waitpid(pid, &st, 0);
	if (out != nullptr)
		*out = slurp(file);
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A text dump's section of one engine ("== engine N" up to the next one).
inline std::string engine_part(const std::string &dump, int index)
{
	std::string head = "== engine " + std::to_string(index) + "\n";
	size_t at = dump.find(head);
	if (at == std::string::npos)
		return "";
	size_t end = dump.find("\n== ", at + head.size() - 1);   // the next engine's or a relay's
	if (end != std::string::npos)
		end++;
	return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// How many engines of a state dump are online.
inline size_t online_engines(const std::string &state)
{
	size_t n = 0;
	for (size_t at = state.find("peer_state: Online"); at != std::string::npos; at = state.find("peer_state: Online", at + 1))
		n++;
	return n;
}

// Every record line ("#N ...") of a section holding all the pieces, in order.
inline std::vector<std::string> lines_with(const std::string &part, const std::vector<std::string> &pieces)
{
	std::vector<std::string> v;
	for (size_t at = 0; at < part.size();) {
		size_t eol = part.find('\n', at);
		if (eol == std::string::npos)
			eol = part.size();
		std::string line = part.substr(at, eol - at);
		bool all = !line.empty() && line[0] == '#';
		for (const auto &p : pieces)
			all = all && line.find(p) != std::string::npos;
		if (all)
			v.push_back(line);
		at = eol + 1;
	}
	return v;
}

// An expected message body, built field by field in network order and
// compared as the hex the state dump prints.
struct body {
	std::vector<uint8_t> b;
	explicit body(size_t n) : b(n, 0) {}
	void u8(size_t o, uint32_t v) { b[o] = (uint8_t)v; }
	void u16(size_t o, uint32_t v) { be16enc(&b[o], (uint16_t)v); }
	void u32(size_t o, uint32_t v) { be32enc(&b[o], v); }
	std::string hex() const { return fesim::hex_of(b.data(), b.size()); }
};

// A 32-bit field as a body's hex shows it: eight digits.
inline std::string hex32(uint32_t v)
{
	body w(4);
	w.u32(0, v);
	return w.hex();
}

// The body's hex of a record line, or "".
inline std::string hex_field(const std::string &line)
{
	size_t at = line.find(" hex=");
	return at == std::string::npos ? "" : line.substr(at + 5);
}

// The number after " key=" in a record line, or -1.
inline long long record_field(const std::string &line, const std::string &key)
{
	size_t at = line.find(" " + key + "=");
	return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 2), nullptr, 0);
}

// build/kernel-ktestdom with "bme0" on a wire to fwire, where fesim binds,
// reached through its bridge once up() has given bme0 TNP address 4.
struct wired_kernel {
	temp_dir wires{"fesim-wire"};
	std::string kwire = wires.path + "/k", fwire = wires.path + "/f";
	std::string wire_opts;   // more options of the kernel's end of the wire
	const char *bin;
	bool daemon_tnp;         // the TNP address comes as a daemon's routing-socket request
	std::vector<std::string> kernel_args;   // more options of the kernel, e.g. "--env", "NAME=VALUE"
	kernel_session k{bin, boot_args()};
	libsyscall::conn c;
	fesim_proc fe;

	// opts: e.g. "loss=0.01,reorder=0.02,seed=7" (see the wire backend).
	// The test kernel takes its TNP address through its test sysctl; any
	// kernel takes it from build/tools/rtsock when daemon is set.
	explicit wired_kernel(const std::string &opts = "", const char *binary = KERNEL_KTESTDOM_BIN, bool daemon = false,
	    std::vector<std::string> more = {})
	    : wire_opts(opts.empty() ? "" : "," + opts), bin(binary), daemon_tnp(daemon), kernel_args(std::move(more))
	{
	}
	std::vector<std::string> boot_args() const
	{
		std::vector<std::string> a = {"--ether", "bme0=wire:" + kwire + ",peer=" + fwire + wire_opts};
		a.insert(a.end(), kernel_args.begin(), kernel_args.end());
		return a;
	}

	// "" or what went wrong.
	std::string up()
	{
		std::string err;
		if (!c.connect(k.sock, err))
			return err;
		if (daemon_tnp) {
			const std::string rtsock = std::string(BUILD_DIR) + "/tools/rtsock", file = wires.path + "/rtsock.out";
			for (const std::vector<std::string> &cmd : {std::vector<std::string>{"family", "add", "bme0", "0", "tnp"},
				 std::vector<std::string>{"address", "add", "bme0", "0", "tnp", "4/32"}}) {
				std::string out;
				if (run_tool(rtsock, k.sock, cmd, file, &out) != 0)
					return "rtsock " + cmd[0] + " " + cmd[1] + ": " + out;
			}
			return "";
		}
		int e = tnpe2e::set_u32(c, "debug.tnptest.config", 4);
		return e == 0 ? "" : "debug.tnptest.config: error " + std::to_string(e);
	}
	// A port (ge-0/0/0, unit 0, 192.0.2.1/24) and the unicast next hop of
	// its gateway 192.0.2.2, which route adds through that gateway take, as
	// a daemon writes them: "" or the request that failed and why.
	std::string gateway_up()
	{
		for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
			 {"device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up"},
			 {"unit", "add", "ge-0/0/0", "0"}, {"family", "add", "ge-0/0/0", "0", "inet"},
			 {"address", "add", "ge-0/0/0", "0", "inet", "192.0.2.1/24"},
			 {"nexthop", "add", "type", "unicast", "gateway", "192.0.2.2"}}) {
			std::string out;
			if (run_tool(RTSOCK, k.sock, cmd, wires.path + "/setup.out", &out) != 0)
				return cmd[0] + " " + cmd[1] + ": " + out;
		}
		return "";
	}
	// fesim on the wire with these further arguments (run through wrapper,
	// e.g. "ip netns exec NS", when given).
	void start_fesim(const std::vector<std::string> &extra, const std::vector<std::string> &wrapper = {})
	{
		std::vector<std::string> a = {"--wire", fwire, "--peer", kwire};
		a.insert(a.end(), extra.begin(), extra.end());
		fe.start(a, wires.path, wrapper);
	}
	// fesim as one engine (index 0, slot 0, then extra): "" once it is
	// online, else its state and log.
	std::string one_engine_online(const std::vector<std::string> &extra = {}, const std::vector<std::string> &wrapper = {})
	{
		std::vector<std::string> a = {"--engines", "1", "--index", "0", "--slot", "0"};
		a.insert(a.end(), extra.begin(), extra.end());
		start_fesim(a, wrapper);
		return until_ms(15000, [&] { return fe.online() == 1; }) ? "" : fe.state() + slurp(fe.log);
	}
	// fesim as n engines (index 0, slot 0): "" once all are online, else
	// its state and log.
	std::string engines_online(int n)
	{
		start_fesim({"--engines", std::to_string(n), "--index", "0", "--slot", "0"});
		std::string st;
		return until_ms(15000, [&] { return online_engines(st = fe.state()) == (size_t)n; }) ? "" : st + slurp(fe.log);
	}
	// The request file of an engine started with "--resolve-file" and it.
	std::string requests_file() const { return wires.path + "/requests"; }
	// The engine sends these lines of its request file up (see fesim's
	// --resolve-file); false when the file or the signal failed.
	bool engine_sends(const std::vector<std::string> &lines)
	{
		FILE *f = fopen(requests_file().c_str(), "w");
		if (f == nullptr)
			return false;
		for (const std::string &l : lines)
			fprintf(f, "%s\n", l.c_str());
		fclose(f);
		return kill(fe.pid, SIGUSR2) == 0;
	}
	// build/tools/rtsock on this kernel: its exit status, its output in out.
	int rtsock_tool(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(std::string(BUILD_DIR) + "/tools/rtsock", k.sock, std::move(args), wires.path + "/tool.out",
		    out);
	}
	// The same, its words in one line (single spaces between them).
	int rtsock_line(const std::string &line, std::string *out = nullptr)
	{
		std::vector<std::string> words;
		std::istringstream in(line);
		for (std::string w; in >> w;)
			words.push_back(w);
		return rtsock_tool(words, out);
	}
	// A TNP sequenced-packet (RDP) socket, or -1.
	int rdp_socket()
	{
		using libsyscall::arg;
		libsyscall::result r = c.call(sysabi::CALL_socket,
		    {arg::value_of(sysabi::SYS_AF_TNP), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(sysabi::SYS_TNP_PROTO_RDP)});
		return r.error == 0 ? (int)r.rv0 : -1;
	}
	// One record into fd; 0 or the error.
	int write_record(int fd, const std::vector<uint8_t> &rec)
	{
		using libsyscall::arg;
		return c.call(sysabi::CALL_write, {arg::value_of((uint32_t)fd), arg::in(rec.data(), (uint32_t)rec.size()),
		                                   arg::value_of((uint32_t)rec.size())})
		    .error;
	}
	// One record from fd if one is there: the call's result (rv0 the length).
	libsyscall::result read_nowait(int fd, std::vector<uint8_t> &buf)
	{
		using libsyscall::arg;
		return c.call(sysabi::CALL_recvfrom, {arg::value_of((uint32_t)fd), arg::out(buf.data(), (uint32_t)buf.size()),
			arg::value_of((uint32_t)buf.size()), arg::value_of(sysabi::SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)});
	}
	void close_fd(int fd)
	{
		using libsyscall::arg;
		c.call(sysabi::CALL_close, {arg::value_of((uint32_t)fd)});
	}
};

} // namespace fesime2e

#endif
