#pragma once
// The builder of the health lines: a tag, then " key=value" pairs in the
// order they are added. Numbers unsigned or signed decimal, booleans
// "true"/"false", floating values in the form the caller names.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qov {

class KvLine {
 public:
  explicit KvLine(std::string_view tag) : s_(tag) {}

  KvLine& u(std::string_view key, uint64_t v) { return raw(key, std::to_string(v)); }
  KvLine& i(std::string_view key, int64_t v) { return raw(key, std::to_string(v)); }
  KvLine& b(std::string_view key, bool v) { return raw(key, v ? "true" : "false"); }
  KvLine& s(std::string_view key, std::string_view v) { return raw(key, v); }
  // The value between a pair of double quotes.
  KvLine& q(std::string_view key, std::string_view v) {
    std::string t = "\"";
    t += v;
    t += '"';
    return raw(key, t);
  }
  // `digits` significant digits in the default floating form.
  KvLine& sig(std::string_view key, double v, int digits) { return raw(key, fmt("%.*g", digits, v)); }
  // Fixed notation with `decimals` digits after the point.
  KvLine& fix(std::string_view key, double v, int decimals) { return raw(key, fmt("%.*f", decimals, v)); }
  // A fixed text appended as it stands.
  KvLine& text(std::string_view t) {
    s_ += t;
    return *this;
  }
  const std::string& str() const { return s_; }

  static std::string fmt(const char* f, int n, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, n, v);
    return buf;
  }

 private:
  KvLine& raw(std::string_view key, std::string_view v) {
    s_ += ' ';
    s_ += key;
    s_ += '=';
    s_ += v;
    return *this;
  }
  std::string s_;
};

// Current minus previous, 0 when the counter went back.
inline uint64_t sat_delta(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

inline const char* health_tf(bool b) { return b ? "true" : "false"; }

}  // namespace qov
