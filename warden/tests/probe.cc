// Stand-in for the programs the boot starts. It reports how it was started
// (arguments, ignored signals) before anything can change that, then acts the
// part named by its file name.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <string>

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
		// The camera application ends the boot after a few monitor passes.
		usleep(3500000);
		printf("stand-in %s powers off\n", name.c_str());
		fflush(stdout);
		reboot(RB_POWER_OFF);
		return 1;
	}
	usleep(300000);
	printf("stand-in %s done\n", name.c_str());
	return 0;
}
