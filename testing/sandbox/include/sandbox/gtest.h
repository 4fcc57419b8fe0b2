#pragma once

#include <gtest/gtest.h>
#include <sandbox/sandbox.h>

// Skips the current test, with the reason, when no sandbox can be made here.
#define SKIP_WITHOUT_SANDBOX()                                              \
	do {                                                                \
		std::string why_ = ::sandbox::unavailable_reason();          \
		if (!why_.empty())                                          \
			GTEST_SKIP() << "no sandbox: " << why_;             \
	} while (0)
