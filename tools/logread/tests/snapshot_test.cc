// Which lines of a new copy of the log buffer the reader has not printed yet.
#include "snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds the buffer layout without the closing empty string, so size() is the used length: "a" and
// "b" give 4 bytes.
std::string packed(const std::vector<std::string> &lines)
{
	std::string s;
	for (auto &l : lines)
		s += l + '\0';
	return s;
}

// from must be a line start and each line must end in its NUL, or the search for the next one
// would not advance. from equal to the size gives no lines.
std::vector<std::string> unpacked(const std::string &s, size_t from)
{
	std::vector<std::string> out;
	for (size_t at = from; at < s.size(); at = s.find('\0', at) + 1)
		out.push_back(s.substr(at, s.find('\0', at) - at));
	return out;
}

TEST(LogreadSnapshot, NewLinesAreThoseBehindTheLongestKnownRun)
{
	struct Case {
		const char *name;
		std::vector<std::string> before, now, fresh;
	};
	// In "oldest dropped" the old tails are 6, 4 and 2 bytes long: the first exceeds the new
	// copy's 4, the second differs, and "c" matches, so the offset is 2 and only "d" is fresh.
	const Case cases[] = {
		{"unchanged", {"a", "b"}, {"a", "b"}, {}},
		{"appended", {"a", "b"}, {"a", "b", "c", "d"}, {"c", "d"}},
		{"oldest dropped", {"a", "b", "c"}, {"c", "d"}, {"d"}},
		{"oldest dropped, nothing new", {"a", "b", "c"}, {"b", "c"}, {}},
		{"all replaced", {"a", "b"}, {"x", "y"}, {"x", "y"}},
		{"first copy empty", {}, {"a"}, {"a"}},
		{"emptied", {"a"}, {}, {}},
		{"repeated lines appended", {"a", "a"}, {"a", "a", "a"}, {"a"}},
		{"old newest line reappears first", {"a", "b"}, {"b", "c"}, {"c"}},
		{"a line that only starts like an old one", {"a", "ab"}, {"abc", "d"}, {"abc", "d"}},
		{"an old line's end is no line start", {"xb", "c"}, {"b", "c", "d"}, {"b", "c", "d"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string before = packed(c.before), now = packed(c.now);
		size_t from = logread_new_from(before.data(), before.size(), now.data(), now.size());
		// Checked before unpacked() uses it as a start.
		ASSERT_LE(from, now.size());
		EXPECT_EQ(unpacked(now, from), c.fresh);
	}
}

TEST(LogreadSnapshot, UsedBytesEndAtTheFirstEmptyStringOrTheLastWholeLine)
{
	struct Case {
		std::string copy;
		size_t used;
	};
	// The explicit lengths keep the embedded NULs. In the second case "ab" takes 3 bytes and "c"
	// 2, hence 5.
	const Case cases[] = {
		{std::string("\0\0\0", 3), 0},
		{std::string("ab\0c\0\0\0", 7), 5},
		{std::string("ab\0\0c\0", 6), 3}, // nothing after an empty string counts
		{std::string("ab\0cd", 5), 3},    // a line without its NUL is not whole
	};
	for (const auto &c : cases)
		EXPECT_EQ(logread_used(c.copy.data(), c.copy.size()), c.used) << c.copy.size();
}

} // namespace
