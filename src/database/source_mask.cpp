#include "database/source_mask.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tagvane {

namespace {

using Span = std::pair<size_t, size_t>;  // [begin, end) of a password value

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Password values of a key/value connection text: "key = value" pairs,
// values bare (backslash escapes) or in single quotes.
std::vector<Span> KeyValueSpans(std::string_view s) {
  std::vector<Span> spans;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t key_begin = i;
    while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) ++i;
    const std::string_view key = s.substr(key_begin, i - key_begin);
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') {
      if (i == key_begin) ++i;  // never stand still
      continue;
    }
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t value_begin = i;
    if (i < s.size() && s[i] == '\'') {
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
      }
      if (i < s.size()) ++i;
    } else {
      for (; i < s.size() && !IsSpace(s[i]); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
      }
    }
    if (key == "password" && i > value_begin) spans.emplace_back(value_begin, i);
  }
  return spans;
}

// Password values of a URI: "scheme://user:password@..." and a
// "password=" parameter after "?".
std::vector<Span> UriSpans(std::string_view s, size_t after_scheme) {
  std::vector<Span> spans;
  const size_t authority_end = s.find_first_of("/?", after_scheme);
  const std::string_view authority =
      s.substr(after_scheme, (authority_end == std::string_view::npos ? s.size() : authority_end) -
                                 after_scheme);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const size_t colon = authority.substr(0, at).find(':');
    if (colon != std::string_view::npos && colon + 1 < at) {
      spans.emplace_back(after_scheme + colon + 1, after_scheme + at);
    }
  }
  const size_t query = s.find('?', after_scheme);
  if (query == std::string_view::npos) return spans;
  size_t i = query + 1;
  while (i < s.size()) {
    size_t end = s.find('&', i);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view param = s.substr(i, end - i);
    if (param.starts_with("password=") && param.size() > 9) spans.emplace_back(i + 9, end);
    i = end + 1;
  }
  return spans;
}

std::vector<Span> PasswordSpans(std::string_view s) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (s.starts_with(scheme)) return UriSpans(s, scheme.size());
  }
  return KeyValueSpans(s);
}

}  // namespace

std::string MaskSourcePassword(std::string_view source) {
  std::string out;
  size_t from = 0;
  for (const auto& [begin, end] : PasswordSpans(source)) {
    out.append(source.substr(from, begin - from));
    // A quoted value stays quoted, so what follows it reads the same.
    if (source[begin] == '\'') {
      out.append("'").append(kPasswordMask).append("'");
    } else {
      out.append(kPasswordMask);
    }
    from = end;
  }
  out.append(source.substr(from));
  return out;
}

std::string KeepSourcePassword(std::string_view posted, std::string_view stored) {
  const std::vector<Span> kept = PasswordSpans(stored);
  if (kept.empty()) return std::string(posted);
  std::string out;
  size_t from = 0, n = 0;
  for (const auto& [begin, end] : PasswordSpans(posted)) {
    // The n-th password shown stands for the n-th one stored.
    const Span& mine = kept[std::min(n++, kept.size() - 1)];
    const std::string_view value = posted.substr(begin, end - begin);
    const bool quoted_mask = value.size() == kPasswordMask.size() + 2 && value.front() == '\'' &&
                             value.back() == '\'' && value.substr(1, kPasswordMask.size()) == kPasswordMask;
    if (value != kPasswordMask && !quoted_mask) continue;
    out.append(posted.substr(from, begin - from))
        .append(stored.substr(mine.first, mine.second - mine.first));
    from = end;
  }
  out.append(posted.substr(from));
  return out;
}

}  // namespace tagvane
