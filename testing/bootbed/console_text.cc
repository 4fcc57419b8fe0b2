#include "console_text.h"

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

} // namespace bootbed
