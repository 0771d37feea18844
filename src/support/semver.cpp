/*
 * Parses, prints and orders semantic versions. parse splits off build metadata at the first "+"
 * and a pre-release at the first "-" before it, then reads exactly three dot-separated core
 * numbers. Each piece's check returns a reason, which parse prefixes with the whole input.
 * Precedence (operator<=>) compares core numbers, then a release against a pre-release, then
 * pre-release identifiers. compare_with_build also orders by build metadata, so only identical
 * versions compare equal.
 */
#include "support/semver.h"

#include <algorithm>
#include <charconv>

namespace tavrin {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Example: quoted("major version", "01") gives "major version `01`".
std::string quoted(std::string_view what, std::string_view value) {
  std::string out(what);
  out += " `";
  out += value;
  out += '`';
  return out;
}

// An empty error string means the piece is fine.
std::string check_numeric(std::string_view s, std::string_view what) {
  // Examples: "" is empty, "1a" is not a number and "01" has a leading zero; "0" alone is
  // accepted.
  if (s.empty()) return "empty " + std::string(what);
  if (!all_digits(s)) return quoted(what, s) + " is not a number";
  if (s.size() > 1 && s[0] == '0') return quoted(what, s) + " has a leading zero";
  return {};
}

Result<std::uint64_t> parse_core_number(std::string_view s, std::string_view what) {
  if (auto problem = check_numeric(s, what); !problem.empty()) return fail(problem);
  std::uint64_t value = 0;
  // The digits were already checked, so from_chars fails here only on overflow, e.g.
  // "18446744073709551616", which is 2^64.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) {
    return fail(quoted(what, s) + " is too large");
  }
  return value;
}

// Splits `s` at every "." and checks each identifier's characters; numeric pre-release
// identifiers must also be free of leading zeros.
Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release identifier" : "build identifier";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // A dot that leaves an empty identifier, as in "alpha..1" or a trailing ".", is refused.
    if (id.empty()) return fail("empty " + std::string(what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return fail(quoted(what, id) + " holds a character outside [0-9A-Za-z-]");
    }
    // Only pre-release numbers refuse leading zeros: "-01" fails, while "+01" is accepted.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail(quoted(what, id) + " has a leading zero");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers are compared as numbers of any size: without leading zeros, the
// shorter digit string is the smaller number.
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    // Example: "9" is below "10" because it has fewer digits, so identifiers longer than 64 bits
    // still compare without conversion.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
  if (a_num != b_num) return a_num ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

// Build identifiers may carry leading zeros ("001"): compare by value first, then by text so
// that only identical identifiers are equal.
std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a_num) {
    const auto significant = [](std::string_view s) {
      const std::size_t first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    const std::string_view sa = significant(a);
    const std::string_view sb = significant(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  }
  // Example: "01" and "1" have the same value, and the text order then puts "01" first because '0'
  // < '1'.
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  // Every reason is wrapped with the whole input, e.g. "invalid semantic version `1.2`: expected
  // three numbers separated by \".\"".
  const auto invalid = [&](const std::string& reason) {
    return fail(quoted("invalid semantic version", text) + ": " + reason);
  };

  std::string_view rest = text;
  std::string_view build;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    // Build identifiers are validated here but stored as one string.
    if (auto ids = parse_identifiers(build, false); !ids) return invalid(ids.error());
  }
  std::string_view pre;
  bool has_pre = false;
  // The first '-' left after removing the build starts the pre-release, because core numbers hold
  // no '-'. Later hyphens stay inside identifiers, as in "1.0.0-alpha-1".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  SemVer v;
  static constexpr const char* kNames[] = {"major version", "minor version", "patch version"};
  std::uint64_t* const fields[] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    const std::size_t dot = rest.find('.');
    const bool last = k == 2;
    if (last != (dot == std::string_view::npos)) {
      return invalid("expected three numbers separated by \".\"");
    }
    auto number = parse_core_number(rest.substr(0, dot), kNames[k]);
    if (!number) return invalid(number.error());
    *fields[k] = *number;
    if (!last) rest = rest.substr(dot + 1);
  }

  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return invalid(ids.error());
    v.pre = std::move(*ids);
  }
  v.build = std::string(build);
  return v;
}

std::string SemVer::to_string() const {
  // Rebuilds the text from the fields: pre-release identifiers joined by "." after "-", then the
  // build after "+", e.g. "1.2.3-rc.1+b5".
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre[i];
  }
  if (!build.empty()) {
    out += '+';
    out += build;
  }
  return out;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks every pre-release of the same core.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  const std::size_t common = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the longer list ranks higher: "1.0.0-alpha" <
  // "1.0.0-alpha.1".
  return a.pre.size() <=> b.pre.size();
}

std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b) {
  // A weak ordering does not convert implicitly to a strong one, so the sign is mapped by hand.
  if (auto c = a <=> b; c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  // Same precedence: pre-release identifiers are equal by value, and a numeric pre-release
  // identifier has no leading zero, so they are written the same too.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  std::string_view ra = a.build;
  std::string_view rb = b.build;
  // Identifiers are taken one at a time, each up to the next "."; the first pair that differs
  // decides.
  while (!ra.empty() && !rb.empty()) {
    const std::size_t da = ra.find('.');
    const std::size_t db = rb.find('.');
    if (auto c = compare_build_identifier(ra.substr(0, da), rb.substr(0, db)); c != 0) return c;
    ra = da == std::string_view::npos ? std::string_view() : ra.substr(da + 1);
    rb = db == std::string_view::npos ? std::string_view() : rb.substr(db + 1);
  }
  // When one list runs out first, the one with identifiers left is greater: "1.2.4+1" <
  // "1.2.4+1.0".
  return ra.size() <=> rb.size();
}

}  // namespace tavrin
