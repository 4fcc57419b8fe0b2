// Stand-in for the programs the boot starts. It reports how it was started
// (arguments, ignored signals) before anything can change that, then acts the
// part named by its file name.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

std::string slurp(const char *path)
{
	std::string text;
	if (FILE *f = fopen(path, "r")) {
		char buf[4096];
		for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
			text.append(buf, n);
		fclose(f);
	}
	return text;
}

// The rest of the boot has gone by: a few monitor passes (each prints the
// watchdog's keep-alive error here), the shell's report and, when there is
// a sysctl.conf, sysctl's line. Our output is process 1's, read back.
bool boot_gone_by()
{
	const std::string out = slurp("/proc/self/fd/1");
	int passes = 0;
	for (size_t at = 0; (at = out.find("err(wdt_keep_alive", at)) != std::string::npos; at++)
		passes++;
	const std::string shell = slurp("/var/log/ash.sigign");
	return passes >= 3 && !shell.empty() && shell.back() == '\n' &&
	       (access("/etc/sysctl.conf", F_OK) != 0 ||
		out.find("stand-in /sbin/sysctl args:") != std::string::npos);
}

} // namespace

int main(int argc, char **argv)
{
	char sigign[32] = "?";
	if (FILE *f = fopen("/proc/self/status", "r")) {
		char line[256];
		while (fgets(line, sizeof line, f))
			if (sscanf(line, "SigIgn: %31s", sigign) == 1)
				break;
		fclose(f);
	}
	std::string args;
	for (int i = 1; i < argc; i++)
		args += std::string(i > 1 ? " " : "") + argv[i];
	std::string name = argv[0];
	std::string base = name.substr(name.rfind('/') + 1);

	if (base == "ash") {
		// The console is the shell's output, so the report goes to a file.
		if (FILE *f = fopen("/var/log/ash.sigign", "w")) {
			fprintf(f, "%s\n", sigign);
			fclose(f);
		}
		argv[0] = const_cast<char *>("ash");
		execv("/bin/busybox", argv);
		return 127;
	}
	printf("stand-in %s args:%s sigign:%s\n", name.c_str(), args.c_str(), sigign);
	fflush(stdout);
	if (base == "hotplug2" && args.find("--persistent") != std::string::npos) {
		for (;;)
			pause();
	}
	if (base == "main") {
		// The camera application ends the boot once the rest of it is seen.
		for (time_t end = time(nullptr) + 30; !boot_gone_by() && time(nullptr) < end;)
			usleep(50000);
		printf("stand-in %s powers off\n", name.c_str());
		fflush(stdout);
		reboot(RB_POWER_OFF);
		return 1;
	}
	usleep(300000); // a life of its own, so a waited start really waits
	printf("stand-in %s done\n", name.c_str());
	return 0;
}
