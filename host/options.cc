// Command line of build/kernel.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "host/bridge.h"
#include "host/machine.h"

// The caller picks the stream: main passes stderr after a bad option and stdout for --help. The
// text is itself the fprintf format, so a literal percent sign in it has to be doubled. The option
// list is kept by hand, so a change to the parser below needs one here too.
void host_usage(FILE *f)
{
	fprintf(f,
	    "usage: kernel [options]\n"
	    "Boots the kernel on the simulated board.\n"
	    "  --board HEX          board id for \"hw.board.type\" (default 537); 'none' leaves it out\n"
	    "  --env NAME=VALUE     loader environment variable (repeatable)\n"
	    "  --memory MB          board RAM in megabytes (default: the board's, at most 1024)\n"
	    "  --clock real|virtual machine clock (default real)\n"
	    "  --halt-after-boot    halt cleanly once the start-up walk has finished\n"
	    "  --dump FILE          dump partition: crash dumps are written to FILE\n"
	    "  --flash FILE         the boot flash's contents, kept in FILE (default: in memory,\n"
	    "                       erased at each boot)\n"
	    "  --eeprom FILE        the identity EEPROM's 256 bytes (default: none answers)\n"
	    "  --syscall-socket PATH  socket of the system-call bridge (default: run/syscall.sock\n"
	    "                       next to the kernel executable); 'none' disables it\n"
	    "  --syscall-socket-group GROUP  host group (name or number) whose members may\n"
	    "                       connect to the bridge (default: the kernel's own group)\n"
	    "  --ether NAME=BACKEND[,mac=MAC]  an Ethernet controller (repeatable), BACKEND\n"
	    "                       wire:PATH[,peer=PATH] (UNIX datagram wire), tap:IFNAME\n"
	    "                       or raw:IFNAME (an existing interface, e.g. a veth end)\n"
	    "  --md-image FILE[,type=md_image|mfs_root][,shared]  a disk image handed over as a\n"
	    "                       preloaded module (repeatable): md0, md1... in order; shared\n"
	    "                       maps the file itself, so it keeps what the kernel writes\n"
	    "  --root-image FILE|none  the root file system's image, preloaded (a private copy)\n"
	    "                       after the --md-image ones, with \"vfs.root.mountfrom\" naming\n"
	    "                       it unless --env sets that (default: root.img next to the\n"
	    "                       kernel executable); none: no root image; devfs: none, and\n"
	    "                       the bootstrap device file system stays the root\n"
	    "  --usb-disk FILE      a mass-storage device on the USB port, over a copy of FILE\n"
	    "                       (whole 512-byte blocks, at most 256 MB)\n"
	    "  --usb-loopback       the loopback device on the USB port (default: the port is\n"
	    "                       empty)\n"
	    "  --usb-modem SOCKET   a modem on the USB port; its telephone line is a stream\n"
	    "                       socket it listens on at SOCKET (a caller rings it)\n"
	    "  --console-input FILE what the console reads (e.g. answers at the root prompt);\n"
	    "                       without it the console has no input\n"
	    "  --help               show this text\n"
	    "SIGINT and SIGTERM press the halt button, SIGUSR1 the front-panel push button.\n"
	    "Exit status: 0 halted, 2 bad usage, 3 rebooted, 4 reset after a panic,\n"
	    "5 reset by the watchdog.\n");
}

// Takes 1 to 8 digits and no prefix, so whatever passes fits in 32 bits.
static bool is_hex(const char *s)
{
	if (*s == '\0' || strlen(s) > 8)
		return false;
	for (; *s; s++)
		if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f') || (*s >= 'A' && *s <= 'F')))
			return false;
	return true;
}

// Reads the arguments left to right straight into opts. On false, err holds the message and opts
// may be partly filled, so the caller must not boot with it. A repeated single-value option keeps
// the last value, while --env, --ether and --md-image append in order.
bool host_parse_options(int argc, char **argv, host_boot_options &opts, std::string &err, bool &help)
{
	help = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		std::string val;
		bool has_val = false;
		size_t eq = a.find('=');
		// Splits at the first '=' only: "--env=A=B" becomes the option "--env" with the value
		// "A=B". An argument without the leading dashes stays whole and ends up as an unknown
		// option.
		if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
			val = a.substr(eq + 1);
			a = a.substr(0, eq);
			has_val = true;
		}
		auto need = [&](std::string &out) -> bool {
			if (has_val) {
				out = val;
				return true;
			}
			if (i + 1 >= argc) {
				err = "option " + a + " needs a value";
				return false;
			}
			// Advancing i here makes the loop skip the value. The next argument is taken whatever
			// it looks like, so "--dump --flash" names a dump file called "--flash".
			out = argv[++i];
			return true;
		};
		// A value that may not be empty; what says what is expected.
		auto need_text = [&](std::string &out, const char *what) -> bool {
			if (!need(out))
				return false;
			// Empty has to be refused because an empty field later means the option was not given:
			// main then uses the default socket path, for instance. By now out is already
			// overwritten, so a false return must end the parse.
			if (out.empty()) {
				err = a + ": expected " + what;
				return false;
			}
			return true;
		};
		if (a == "--help" || a == "-h") {
			// Stops at once: later arguments are not looked at and the USB check at the end is
			// skipped. An error in an earlier argument still wins over the help text.
			help = true;
			return true;
		} else if (a == "--board") {
			std::string v;
			if (!need(v))
				return false;
			// The prefix goes before the digit check, so "0x537" is kept as "537" and a bare "0x"
			// is refused as empty.
			if (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0)
				v = v.substr(2);
			if (v == "none") {
				opts.board_present = false;
			} else if (!is_hex(v.c_str())) {
				err = "--board: not a hexadecimal board id: " + v;
				return false;
			} else {
				// Set again so that a board id undoes an earlier "--board none".
				opts.board_present = true;
				opts.board_text = v;
			}
		} else if (a == "--env") {
			std::string v;
			if (!need(v))
				return false;
			size_t e = v.find('=');
			// A name is required but a value is not: "NAME=" passes and "=x" is refused.
			if (e == std::string::npos || e == 0) {
				err = "--env: expected NAME=VALUE, got: " + v;
				return false;
			}
			opts.env.push_back(v);
		} else if (a == "--memory") {
			std::string v;
			if (!need(v))
				return false;
			char *end;
			// strtoul reports overflow through errno and never clears it, so an old error would
			// otherwise be taken for this one. The end pointer catches "64k", and "-1" wraps to a
			// huge number that the range check refuses.
			errno = 0;
			unsigned long mb = strtoul(v.c_str(), &end, 10);
			if (v.empty() || *end != '\0' || errno != 0 || mb < 64 || mb > 1024) {
				err = "--memory: expected megabytes from 64 to 1024, got: " + v;
				return false;
			}
			opts.memory_mb = (uint32_t)mb;
		} else if (a == "--clock") {
			std::string v;
			if (!need(v))
				return false;
			if (v == "real")
				opts.virtual_clock = false;
			else if (v == "virtual")
				opts.virtual_clock = true;
			else {
				err = "--clock: expected real or virtual, got: " + v;
				return false;
			}
		} else if (a == "--dump") {
			if (!need_text(opts.dump_path, "a file name"))
				return false;
		} else if (a == "--flash") {
			if (!need_text(opts.flash_path, "a file name"))
				return false;
		} else if (a == "--eeprom") {
			if (!need_text(opts.eeprom_path, "a file name"))
				return false;
		} else if (a == "--syscall-socket") {
			if (!need_text(opts.syscall_socket, "a path or none"))
				return false;
		} else if (a == "--syscall-socket-group") {
			if (!need_text(opts.syscall_socket_group, "a group name or number"))
				return false;
		} else if (a == "--ether") {
			std::string v;
			if (!need(v))
				return false;
			// Only recorded here; main hands each entry to host_ether_add, which reports a bad
			// one.
			opts.ether.push_back(v);
		} else if (a == "--md-image") {
			std::string v;
			if (!need_text(v, "a file name"))
				return false;
			host_md_image img;
			size_t c = v.find(',');
			img.path = v.substr(0, c);
			while (c != std::string::npos) {
				// For "a.img,type=mfs_root,shared" c is 5 and n is 19, so o is the 13 characters
				// "type=mfs_root"; the next round finds no further comma, takes "shared" and ends
				// the loop. A comma always ends the file name, and a trailing one leaves an empty
				// option, which is refused.
				size_t n = v.find(',', c + 1);
				std::string o = v.substr(c + 1, n == std::string::npos ? std::string::npos : n - c - 1);
				if (o == "shared")
					img.shared = true;
				else if (o == "type=md_image" || o == "type=mfs_root")
					img.type = o.substr(5);
				else {
					err = "--md-image: unknown option: " + o;
					return false;
				}
				c = n;
			}
			if (img.path.empty()) {
				err = "--md-image: expected a file name";
				return false;
			}
			opts.md_images.push_back(img);
		} else if (a == "--root-image") {
			if (!need_text(opts.root_image, "a file name or none"))
				return false;
		} else if (a == "--usb-disk") {
			if (!need_text(opts.usb_disk, "a file name"))
				return false;
		} else if (a == "--console-input") {
			if (!need_text(opts.console_input, "a file name"))
				return false;
		} else if (a == "--usb-modem") {
			if (!need_text(opts.usb_modem, "a socket path"))
				return false;
		} else if (a == "--usb-loopback" && !has_val) {
			opts.usb_loopback = true;
		} else if (a == "--halt-after-boot" && !has_val) {
			opts.halt_after_boot = true;
		} else {
			// Flags given a value, such as "--usb-loopback=1", also land here. The message quotes
			// argv[i] because a has lost its "=1" by now.
			err = "unknown option: " + std::string(argv[i]);
			return false;
		}
	}
	// The board has one USB port.
	if ((int)opts.usb_loopback + (int)!opts.usb_disk.empty() + (int)!opts.usb_modem.empty() > 1) {
		// Checked after the loop because the options may come in any order. The sum counts kinds
		// of device, so a repeated --usb-disk is still one and the last file wins.
		err = "--usb-loopback, --usb-disk and --usb-modem: the USB port holds one device";
		return false;
	}
	return true;
}

// Call it once, after host_parse_options: both the unit number and the search for a mount setting
// need the finished lists. True does not promise that an image was added.
bool host_add_root_image(host_boot_options &opts, std::string &err)
{
	if (opts.root_image == "none")
		return true;
	if (opts.root_image == "devfs") {
		opts.env.push_back("vfs.root.bootstrap_only=1");
		return true;
	}
	std::string path = opts.root_image;
	struct stat st;
	if (path.empty()) {
		path = host_exe_dir() + "/root.img";
		// Without one the root search ends at the console prompt.
		if (stat(path.c_str(), &st) != 0) {
			// A missing default image is only reported and the boot goes on; a missing file that
			// was named with --root-image is an error.
			fprintf(stderr, "kernel: no root image %s (make builds it)\n", path.c_str());
			return true;
		}
	} else if (stat(path.c_str(), &st) != 0) {
		err = "--root-image " + path + ": " + strerror(errno);
		return false;
	} else if (!S_ISREG(st.st_mode)) {
		// stat follows symbolic links, so a link to an image file passes while a directory or a
		// device does not.
		err = "--root-image " + path + ": not a file";
		return false;
	}
	host_md_image img;
	img.path = path;
	// Taken before the push, so it is the index this image gets: after two --md-image options it
	// is 2, and the setting below becomes "ufs:/dev/md2".
	unsigned unit = (unsigned)opts.md_images.size();
	opts.md_images.push_back(img);
	static const char var[] = "vfs.root.mountfrom=";
	// A setting from --env wins, even an empty one, though the image stays preloaded. The '=' at
	// the end of var keeps longer names that merely start the same from matching.
	for (const std::string &e : opts.env)
		if (e.rfind(var, 0) == 0)
			return true;
	opts.env.push_back(std::string(var) + "ufs:/dev/md" + std::to_string(unit));
	return true;
}
