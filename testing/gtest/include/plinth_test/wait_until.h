// Waiting for a condition with a limit, instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace plinth_test {

// True once done() holds; false when the limit has passed first.
inline bool wait_until(const std::function<bool()> &done,
		       std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
		       std::chrono::steady_clock::duration poll = std::chrono::milliseconds(2))
{
	const auto end = std::chrono::steady_clock::now() + limit;
	while (!done()) {
		if (std::chrono::steady_clock::now() >= end)
			return false;
		std::this_thread::sleep_for(poll);
	}
	return true;
}

} // namespace plinth_test
