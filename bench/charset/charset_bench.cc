// Strings per second of the charset conversions against glibc iconv on the
// same short texts, printed as ratios (ours / iconv; above 1 is faster).
// Runs alone: charset_bench [seconds per measurement, default 0.2]
#include <plinth/charset.h>

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Texts of the length a camera shows or names: titles, places, alarms.
const char *const kTexts[] = {
	"前门摄像头",
	"Camera 01 客厅 移动侦测报警",
	"设备名称：网络摄像机，位置：二楼走廊东侧，状态：在线",
	"Front door camera - motion alarm at 12:30",
	"云台预置点三：车库入口（夜间红外模式）",
	"系统升级完成，请勿断电。设备将在十秒后重新启动。",
};

double now_s()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

volatile int g_sink;

using Convert = std::function<int(size_t)>;

// Strings per second over all inputs for about `seconds`.
double rate_once(double seconds, size_t inputs, const Convert &convert)
{
	long strings = 0;
	int sink = 0;
	double start = now_s(), elapsed;
	do {
		for (int k = 0; k < 64; k++) {
			for (size_t i = 0; i < inputs; i++)
				sink += convert(i);
			strings += static_cast<long>(inputs);
		}
		elapsed = now_s() - start;
	} while (elapsed < seconds);
	g_sink = sink;
	return strings / elapsed;
}

struct Rates {
	double ours, theirs;
};

// Best of five for each side, taken in turns so that a burst of load on a
// shared machine hits both alike.
Rates rates(double seconds, size_t inputs, const Convert &ours, const Convert &theirs)
{
	Rates best = {0, 0};
	for (int run = 0; run < 5; run++) {
		best.ours = std::max(best.ours, rate_once(seconds, inputs, ours));
		best.theirs = std::max(best.theirs, rate_once(seconds, inputs, theirs));
	}
	return best;
}

class Iconv {
public:
	Iconv(const char *to, const char *from) : cd_(iconv_open(to, from))
	{
		if (cd_ == reinterpret_cast<iconv_t>(-1)) {
			fprintf(stderr, "iconv_open(%s, %s): %s\n", to, from, strerror(errno));
			exit(1);
		}
	}
	~Iconv() { iconv_close(cd_); }

	// Converts in whole and returns the bytes written, or -1.
	int convert(const void *in, size_t in_len, void *out, size_t out_size)
	{
		char *ip = const_cast<char *>(static_cast<const char *>(in));
		char *op = static_cast<char *>(out);
		size_t il = in_len, ol = out_size;
		iconv(cd_, nullptr, nullptr, nullptr, nullptr);
		if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
			return -1;
		return static_cast<int>(out_size - ol);
	}

private:
	iconv_t cd_;
};

struct Input {
	std::string utf8;
	std::string gb2312;
	std::string ucs2; // with its 2-byte terminator
};

// Every conversion's target: at least as many strings per second as iconv.
bool report(const char *name, Rates r)
{
	const bool met = r.ours >= r.theirs;
	printf("%-16s ours %10.0f/s  iconv %10.0f/s  ratio %5.2f  (target >= 1): %s\n", name,
	       r.ours, r.theirs, r.ours / r.theirs, met ? "met" : "MISSED");
	return met;
}

} // namespace

int main(int argc, char **argv)
{
	double seconds = argc > 1 ? atof(argv[1]) : 0.2;
	if (seconds <= 0)
		seconds = 0.2;

	Iconv utf8_to_ucs2("UCS-2LE", "UTF-8");
	Iconv gb_to_ucs2("UCS-2LE", "EUC-CN");
	Iconv ucs2_to_gb("EUC-CN", "UCS-2LE");
	Iconv utf8_to_gb("EUC-CN", "UTF-8");

	std::vector<Input> inputs;
	char buf[512];
	for (const char *t : kTexts) {
		Input in;
		in.utf8 = t;
		int n = utf8_to_gb.convert(t, strlen(t), buf, sizeof buf);
		if (n < 0) {
			fprintf(stderr, "text not in GB2312: %s\n", t);
			return 1;
		}
		in.gb2312.assign(buf, n);
		n = utf8_to_ucs2.convert(t, strlen(t), buf, sizeof buf);
		in.ucs2.assign(buf, n);
		in.ucs2.append(2, '\0');
		inputs.push_back(in);
	}

	// Both sides must produce the same units, or the comparison means nothing.
	for (const Input &in : inputs) {
		char ours[512];
		int n = charsetUTF8ToUCS2String(ours, sizeof ours, in.utf8.c_str(),
						static_cast<int>(in.utf8.size()));
		int m = charsetGB2312ToUCS2String(ours + 256, 256, in.gb2312.c_str(),
						  static_cast<int>(in.gb2312.size()));
		char back[256];
		int g = charsetUCS2ToGB2312String(back, sizeof back, in.ucs2.data(),
						  static_cast<int>(in.ucs2.size()));
		if (n != static_cast<int>(in.ucs2.size()) || memcmp(ours, in.ucs2.data(), n) != 0 ||
		    m != n || memcmp(ours + 256, in.ucs2.data(), m) != 0 ||
		    g != static_cast<int>(in.gb2312.size()) + 1 || memcmp(back, in.gb2312.data(), g - 1)) {
			fprintf(stderr, "conversion differs from iconv for: %s\n", in.utf8.c_str());
			return 1;
		}
	}

	char out[512];
	printf("charset: %zu texts, %.2f s per measurement, best of 5\n", inputs.size(), seconds);
	const char *build = CHARSET_BENCH_BUILD_TYPE;
	if (!*build || !strcmp(build, "Debug"))
		printf("note: built as '%s', without optimisation; configure with "
		       "-DCMAKE_BUILD_TYPE=Release or RelWithDebInfo for meaningful ratios\n",
		       *build ? build : "(none)");

	Rates r = rates(
		seconds, inputs.size(),
		[&](size_t i) {
			const std::string &s = inputs[i].utf8;
			return charsetUTF8ToUCS2String(out, sizeof out, s.c_str(), static_cast<int>(s.size()));
		},
		[&](size_t i) {
			const std::string &s = inputs[i].utf8;
			return utf8_to_ucs2.convert(s.data(), s.size(), out, sizeof out);
		});
	bool all_met = report("UTF-8 -> UCS-2", r);

	r = rates(
		seconds, inputs.size(),
		[&](size_t i) {
			const std::string &s = inputs[i].gb2312;
			return charsetGB2312ToUCS2String(out, sizeof out, s.c_str(), static_cast<int>(s.size()));
		},
		[&](size_t i) {
			const std::string &s = inputs[i].gb2312;
			return gb_to_ucs2.convert(s.data(), s.size(), out, sizeof out);
		});
	all_met = report("GB2312 -> UCS-2", r) && all_met;

	r = rates(
		seconds, inputs.size(),
		[&](size_t i) {
			const std::string &s = inputs[i].ucs2;
			return charsetUCS2ToGB2312String(out, sizeof out, s.data(), static_cast<int>(s.size()));
		},
		[&](size_t i) {
			const std::string &s = inputs[i].ucs2;
			return ucs2_to_gb.convert(s.data(), s.size() - 2, out, sizeof out);
		});
	all_met = report("UCS-2 -> GB2312", r) && all_met;
	printf("charset: %s\n", all_met ? "met" : "MISSED");
	return all_met ? 0 : 1;
}
