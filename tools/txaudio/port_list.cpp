/*
 * Parses comma-separated port numbers and ascending ranges into a list in the order given,
 * rejecting bad syntax, ports at or above PortCount and repeats as usage errors, and checks a list
 * against the card's channel count. Each item is split at its first dash into one or two numbers,
 * and each number is parsed whole by from_chars.
 */
#include "port_list.h"

#include <charconv>
#include <string>

#include "tool_error.h"
#include "txaudio.h"

namespace txtool {
namespace {

[[noreturn]] void reject(std::string_view text, const std::string &why) {
  throw ToolError("bad port list '" + std::string(text) + "': " + why, kExitUsage);
}

int parsePort(std::string_view whole, std::string_view item) {
  if (item.empty()) reject(whole, "an empty item is not a port number");
  int port = -1;
  const char *end = item.data() + item.size();
  // from_chars must consume the whole item: '3x' stops early and is rejected.
  auto [last, error] = std::from_chars(item.data(), end, port);
  if (item.empty() || error != std::errc() || last != end)
    reject(whole, "'" + std::string(item) + "' is not a port number");
  if (port >= PortCount)
    reject(whole, "port " + std::to_string(port) + " is above " + std::to_string(PortCount - 1));
  return port;
}

} // namespace

std::vector<int> parsePortList(std::string_view text) {
  if (text.empty()) reject(text, "no ports");
  std::vector<int> ports;
  std::vector<bool> seen(PortCount, false);
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // A leading dash would otherwise be read as a range with an empty first port; it is caught
    // here with a clearer message.
    if (!item.empty() && item[0] == '-')
      reject(text, "'" + std::string(item) + "' is not a port number (ports are 0-" +
                       std::to_string(PortCount - 1) + ")");
    const size_t dash = item.find('-');
    const int first = parsePort(text, item.substr(0, dash));
    const int last =
        dash == std::string_view::npos ? first : parsePort(text, item.substr(dash + 1));
    if (last < first) reject(text, "range '" + std::string(item) + "' runs backwards");
    // The seen table catches repeats across items too: '0-3,2' fails at port 2.
    for (int port = first; port <= last; ++port) {
      if (seen[port]) reject(text, "port " + std::to_string(port) + " is listed twice");
      seen[port] = true;
      ports.push_back(port);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return ports;
}

// Capped at PortCount, so a count above the library's ports yields only 0..PortCount-1.
std::vector<int> firstPorts(int count) {
  std::vector<int> ports;
  for (int port = 0; port < count && port < PortCount; ++port)
    ports.push_back(port);
  return ports;
}

void checkPortsOnCard(const std::vector<int> &ports, int channels, const char *direction) {
  // A port equal to channels is already off the card, since ports count from 0.
  for (int port : ports)
    if (port >= channels)
      throw ToolError("port " + std::to_string(port) + " is not on the card: it has " +
                          std::to_string(channels) + " " + direction + " channels (ports 0-" +
                          std::to_string(channels - 1) + ")",
                      kExitUsage);
}

} // namespace txtool
