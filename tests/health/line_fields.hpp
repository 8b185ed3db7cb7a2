#pragma once
// Reading a health line back: its keys in order and the value of one key.
#include <string>
#include <vector>

namespace qov::test {

// Keys of " key=value" pairs after the tag (the value runs to the next blank;
// a quoted value may hold blanks).
inline std::vector<std::string> line_keys(const std::string& line) {
  std::vector<std::string> keys;
  std::size_t p = line.find(": ");
  p = p == std::string::npos ? 0 : p + 1;
  while (p < line.size()) {
    if (line[p] != ' ') {
      ++p;
      continue;
    }
    const std::size_t eq = line.find('=', p + 1);
    const std::size_t sp = line.find(' ', p + 1);
    if (eq == std::string::npos) break;
    if (sp != std::string::npos && sp < eq) {
      p = sp;
      continue;
    }
    keys.push_back(line.substr(p + 1, eq - p - 1));
    std::size_t end = eq + 1;
    if (end < line.size() && line[end] == '"') {
      end = line.find('"', end + 1);
      end = end == std::string::npos ? line.size() : end + 1;
    } else {
      end = line.find(' ', end);
      if (end == std::string::npos) end = line.size();
    }
    p = end;
  }
  return keys;
}

inline std::string line_value(const std::string& line, const std::string& key) {
  const std::string needle = " " + key + "=";
  const std::size_t at = line.find(needle);
  if (at == std::string::npos) return "<missing>";
  const std::size_t start = at + needle.size();
  if (start < line.size() && line[start] == '"') {
    const std::size_t end = line.find('"', start + 1);
    return line.substr(start, end - start + 1);
  }
  const std::size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace qov::test
