// Port lists as users type them: "0-7", "0,2,5", "0-3,6".
#pragma once

#include <string_view>
#include <vector>

namespace txtool {

// The ports in the order given; throws ToolError (usage) for bad syntax, a
// port outside the library's 0..31, a descending range or a repeated port.
std::vector<int> parsePortList(std::string_view text);

// 0..count-1, the default when no list is given.
std::vector<int> firstPorts(int count);

// Throws ToolError when a port is at or above the card's channel count for
// that direction ("input"/"output").
void checkPortsOnCard(const std::vector<int> &ports, int channels, const char *direction);

} // namespace txtool
