// Message texts that come from outside (an option or a catalogue) filled
// with text inserts: "%s" takes the next insert, "%N$s" insert N and "%%"
// gives "%"; every other directive, and one naming an insert that was not
// given, is copied as it stands.  Nothing is ever handed to printf.
#pragma once

#include <string>
#include <vector>

namespace auditpost {

std::string substitute(const std::string& format, const std::vector<std::string>& inserts);

}  // namespace auditpost
