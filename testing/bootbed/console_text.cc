#include "console_text.h"

#include <string.h>

namespace bootbed {

EscapeKeys::Action EscapeKeys::feed(std::string_view typed, std::string *out)
{
	Action action = Action::none;
	for (char c : typed) {
		if (!after_prefix_) {
			if (c == prefix)
				after_prefix_ = true;
			else
				out->push_back(c);
			continue;
		}
		after_prefix_ = false;
		if (c == 'x')
			return Action::leave;
		if (c == 'h' || c == '?') {
			action = Action::help;
			continue;
		}
		out->push_back(prefix);
		if (c != prefix)
			out->push_back(c);
	}
	return action;
}

std::string Transcript::clean(std::string_view console)
{
	std::string out;
	auto text = [&](char ch) {
		unsigned char c = static_cast<unsigned char>(ch);
		if (c == 0x1b)
			state_ = State::escape;
		else if ((c >= 0x20 && c != 0x7f) || c == '\n' || c == '\t')
			out.push_back(ch);
	};
	for (char ch : console) {
		unsigned char c = static_cast<unsigned char>(ch);
		switch (state_) {
		case State::text:
			text(ch);
			break;
		case State::escape:
			if (c == '[')
				state_ = State::csi;
			else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')
				state_ = State::string; // OSC, DCS and the like, up to BEL or ESC backslash
			else if (c == '(' || c == ')' || c == '*' || c == '+' || c == '#' || c == '%')
				state_ = State::charset; // one more byte names it
			else
				state_ = State::text;
			break;
		case State::charset:
			state_ = State::text;
			break;
		case State::csi:
			// Parameters and intermediates, then a final byte. A control
			// character cuts the sequence short and counts as text.
			if (c >= 0x40 && c <= 0x7e) {
				state_ = State::text;
			} else if (c < 0x20 || c > 0x7e) {
				state_ = State::text;
				text(ch);
			}
			break;
		case State::string:
			if (c == 0x07)
				state_ = State::text;
			else if (c == 0x1b)
				state_ = State::string_escape;
			break;
		case State::string_escape:
			state_ = c == '\\' ? State::text : State::string;
			break;
		}
	}
	return out;
}

namespace {

constexpr unsigned char ESC = 0x1b, CAN = 0x18, SUB = 0x1a, BEL = 0x07;
constexpr size_t kLongestSequence = 64;

// C0 controls a terminal carries out on its screen: bell, backspace, tabs,
// line feeds, carriage return, shift out and in. The rest (the answerback
// request ENQ among them) are dropped.
bool screen_control(unsigned char c)
{
	return c >= 0x07 && c <= 0x0f;
}

// CSI final bytes of the screen: inserts and deletes, cursor moves and its
// position report, erasing, scrolling, tabs, attributes, modes, margins,
// saving the cursor. Not: printing (i), window operations and reports (t),
// the LEDs and cursor styles (q), terminal parameters (x) and the rest.
bool screen_csi(unsigned char final)
{
	return strchr("@ABCDEFGHIJKLMPSTXZ`abcdefghlmnrsu", final) != nullptr;
}

} // namespace

void ConsoleFilter::control(unsigned char c, std::string *out)
{
	if (screen_control(c))
		out->push_back(static_cast<char>(c));
}

void ConsoleFilter::c1(unsigned char c)
{
	seq_.clear();
	overlong_ = false;
	switch (c) {
	case 0x9b: // CSI
		seq_ = "\x1b[";
		state_ = State::csi;
		break;
	case 0x90: // DCS
	case 0x98: // SOS
	case 0x9d: // OSC
	case 0x9e: // PM
	case 0x9f: // APC
		state_ = State::string;
		break;
	default: // the rest act on no screen of ours
		state_ = State::text;
		break;
	}
}

void ConsoleFilter::feed(unsigned char c, std::string *out)
{
	switch (state_) {
	case State::text:
		if (utf8_left_) {
			bool continuation = c >= 0x80 && c <= 0xbf;
			if (continuation && utf8_ == "\xc2" && c <= 0x9f) {
				// U+0080 to U+009F: a C1 control, UTF-8 encoded.
				utf8_.clear();
				utf8_left_ = 0;
				c1(c);
				return;
			}
			if (continuation) {
				utf8_.push_back(static_cast<char>(c));
				if (--utf8_left_ == 0) {
					*out += utf8_;
					utf8_.clear();
				}
				return;
			}
			// Broken off: the start is dropped, this byte stands alone.
			utf8_.clear();
			utf8_left_ = 0;
		}
		if (c == ESC) {
			seq_ = "\x1b";
			state_ = State::escape;
		} else if (c < 0x20) {
			control(c, out);
		} else if (c < 0x80) {
			out->push_back(static_cast<char>(c));
		} else if (c <= 0x9f) {
			c1(c); // raw 8-bit C1
		} else if (c >= 0xc2 && c <= 0xf4) {
			utf8_.push_back(static_cast<char>(c));
			utf8_left_ = c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
		}
		// Other bytes above 0x9f are no UTF-8: dropped.
		return;

	case State::escape:
		if (c == ESC) {
			seq_ = "\x1b";
		} else if (c == CAN || c == SUB) {
			state_ = State::text;
		} else if (c < 0x20) {
			control(c, out); // carried out within a sequence
		} else if (seq_.size() == 1 && c == '[') {
			seq_.push_back('[');
			overlong_ = false;
			state_ = State::csi;
		} else if (seq_.size() == 1 && (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')) {
			state_ = State::string; // OSC, DCS, SOS, PM, APC
		} else if (c >= 0x20 && c <= 0x2f) {
			// Intermediates, as of a character set's designation.
			if (seq_.size() >= 4)
				state_ = State::text; // no such sequence of ours
			else
				seq_.push_back(static_cast<char>(c));
		} else if (c <= 0x7e) {
			*out += seq_;
			out->push_back(static_cast<char>(c));
			state_ = State::text;
		} else {
			state_ = State::text;
			feed(c, out);
		}
		return;

	case State::csi:
		if (c == ESC) {
			seq_ = "\x1b";
			state_ = State::escape;
		} else if (c == CAN || c == SUB) {
			state_ = State::text;
		} else if (c < 0x20) {
			control(c, out);
		} else if (c <= 0x3f) { // parameters and intermediates
			if (seq_.size() >= kLongestSequence)
				overlong_ = true;
			else
				seq_.push_back(static_cast<char>(c));
		} else if (c <= 0x7e) {
			bool intermediates = seq_.find_first_of(" !\"#$%&'()*+,-./") != std::string::npos;
			if (!overlong_ && !intermediates && screen_csi(c)) {
				*out += seq_;
				out->push_back(static_cast<char>(c));
			}
			state_ = State::text;
		} else {
			state_ = State::text;
			feed(c, out);
		}
		return;

	case State::string:
		if (c == BEL || c == CAN || c == SUB || c == 0x9c)
			state_ = State::text;
		else if (c == ESC)
			state_ = State::string_escape;
		return;

	case State::string_escape:
		if (c == '\\') {
			state_ = State::text;
		} else {
			// Another sequence cuts the string short.
			seq_ = "\x1b";
			state_ = State::escape;
			feed(c, out);
		}
		return;
	}
}

std::string ConsoleFilter::pass(std::string_view console)
{
	std::string out;
	for (char ch : console)
		feed(static_cast<unsigned char>(ch), &out);
	return out;
}

} // namespace bootbed
