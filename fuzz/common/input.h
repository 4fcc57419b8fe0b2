// Reads a fuzz input as a stream of choices; past its end every read gives 0,
// so each target decides how far one input goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz {

class Input {
public:
	Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}

	size_t left() const { return left_; }
	bool empty() const { return left_ == 0; }

	uint8_t u8()
	{
		if (!left_)
			return 0;
		left_--;
		return *p_++;
	}
	uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
	uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }

	// Up to n bytes, fewer when the input ends first.
	std::vector<uint8_t> bytes(size_t n)
	{
		n = n < left_ ? n : left_;
		std::vector<uint8_t> out(p_, p_ + n);
		p_ += n;
		left_ -= n;
		return out;
	}
	std::vector<uint8_t> rest() { return bytes(left_); }

private:
	const uint8_t *p_;
	size_t left_;
};

// A heap copy of exactly the given bytes, so a read one past them is caught.
inline std::vector<uint8_t> exact(const uint8_t *data, size_t size)
{
	return std::vector<uint8_t>(data, data + size);
}

// A heap copy with a NUL behind, and nothing after it.
inline std::vector<char> c_string(const uint8_t *data, size_t size)
{
	std::vector<char> s(size + 1);
	if (size)
		memcpy(s.data(), data, size);
	s[size] = '\0';
	return s;
}

} // namespace fuzz

// A broken property: says which, and ends the run as a crash so libFuzzer
// keeps the input.
#define FUZZ_CHECK(cond)                                                              \
	do {                                                                          \
		if (!(cond)) {                                                        \
			fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, \
				#cond);                                               \
			abort();                                                      \
		}                                                                     \
	} while (0)
