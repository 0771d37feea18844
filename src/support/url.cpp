/*
 * Parses and edits URLs with the URL Standard's basic parser. clean_input trims the input and
 * strips tabs and newlines, then Parser walks it as a state machine, filling a Url's scheme,
 * credentials, host, port, path segments or opaque path, query and fragment. Hosts go through
 * parse_host, which picks IPv6, an opaque host, IPv4 or a domain mapped by ICU's UTS #46 and
 * checked with Punycode. Setters rerun the same parser from a chosen state on a copy and keep the
 * copy when it changed. href and the getters serialise the fields back.
 */
#include "support/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "support/utf8.h"

namespace tavrin {
namespace {

// ---------------------------------------------------------------------------------------------
// Character classes

constexpr int kEof = -1;

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Lower-cases ASCII letters only; bytes of UTF-8 sequences pass unchanged.
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Assumes a hex digit: anything outside 0-9 and a-f is treated as A-F, so every caller tests
// is_ascii_hex first.
constexpr int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Used for percent-encoded dot segments, so "%2E" and "%2e" both match.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_code_point(unsigned char c) {
  // Domains refuse everything an opaque host refuses, plus all C0 controls, '%' and DEL.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------------------------------------
// Percent-encode sets: one bit per set in a 256-entry table, so the check is one load.

constexpr std::uint8_t bit(PercentEncodeSet set) { return static_cast<std::uint8_t>(1u << static_cast<int>(set)); }

// Each mask below ORs in the next larger set's mask, so a character added with one set also gets
// the bits of every larger set. Example: '?' added with `path` belongs to Path, Userinfo,
// Component and FormUrlencoded, but not to Query.
constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  const auto add = [&t](std::string_view chars, std::uint8_t mask) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= mask;
  };
  // Every set holds the C0 controls and everything above U+007E; the sets nest as
  // C0 ⊂ query ⊂ special-query and query ⊂ path ⊂ userinfo ⊂ component ⊂ form, with fragment aside.
  const std::uint8_t all = 0xFF;
  // The C0Control bit is set only by these two loops, so that set is exactly the controls and the
  // bytes from 0x7F up.
  for (int c = 0; c < 0x20; ++c) t[c] |= all;
  for (int c = 0x7F; c < 0x100; ++c) t[c] |= all;
  const std::uint8_t fragment = bit(PercentEncodeSet::Fragment);
  add(" \"<>`", fragment);
  const std::uint8_t form = bit(PercentEncodeSet::FormUrlencoded);
  const std::uint8_t component = bit(PercentEncodeSet::Component) | form;
  const std::uint8_t userinfo = bit(PercentEncodeSet::Userinfo) | component;
  const std::uint8_t path = bit(PercentEncodeSet::Path) | userinfo;
  const std::uint8_t query = bit(PercentEncodeSet::Query) | bit(PercentEncodeSet::SpecialQuery) | path;
  add(" \"#<>", query);
  // The apostrophe is only in SpecialQuery: queries of special schemes encode it, other queries
  // leave it.
  add("'", bit(PercentEncodeSet::SpecialQuery));
  add("?^`{}", path);
  add("/:;=@[\\]^|", userinfo);
  add("$%&+,", component);
  add("!'()~", form);
  return t;
}

constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

inline bool in_encode_set(unsigned char c, PercentEncodeSet set) { return (kEncodeTable[c] & bit(set)) != 0; }

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Hex digits are upper case: a space becomes "%20".
inline void append_percent_encoded_byte(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 0xF];
}

inline void append_encoded(std::string& out, unsigned char c, PercentEncodeSet set) {
  if (in_encode_set(c, set)) {
    append_percent_encoded_byte(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

// Appends `run` percent-encoded, copying the stretches that need no escape in one go.
void append_encoded_run(std::string& out, std::string_view run, PercentEncodeSet set) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto c = static_cast<unsigned char>(run[i]);
    if (!in_encode_set(c, set)) continue;
    out.append(run, start, i - start);
    append_percent_encoded_byte(out, c);
    start = i + 1;
  }
  out.append(run, start, run.size() - start);
}

// ---------------------------------------------------------------------------------------------
// Punycode (RFC 3492) decoding, to see what an A-label stands for.

namespace punycode {

// Bootstring parameters for Punycode as RFC 3492 defines them.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

// Bias adaptation after each inserted code point. The first delta is damped by 700 and later ones
// halved; each is then increased by delta divided by the number of code points so far.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Letters map to 0-25 in either case, digits to 26-35.
std::optional<std::uint32_t> decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  return std::nullopt;
}

// Decodes the part after "xn--". Code points before the last "-" are copied as they are, and each
// variable-length integer after it inserts one code point at a computed position. Overflow,
// non-ASCII basic code points, a truncated integer, a surrogate or a value above U+10FFFF yields
// nullopt.
std::optional<std::u32string> decode(std::string_view input) {
  std::u32string out;
  std::size_t start = 0;
  // Without a "-" the whole input is encoded digits.
  if (const auto dash = input.rfind('-'); dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(input[i]);
    }
    start = dash + 1;
  }
  std::uint32_t n = kInitialN, bias = kInitialBias, i = 0;
  for (std::size_t in = start; in < input.size();) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      const auto digit = decode_digit(input[in++]);
      if (!digit) return std::nullopt;
      // Refuses when i + digit * w would exceed 32 bits.
      if (*digit > (0xFFFFFFFFu - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (*digit < t) break;
      if (w > 0xFFFFFFFFu / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    // A code point can go at any of size + 1 places, so `i` counts insertion positions modulo that
    // length and `n` advances by the quotient.
    const auto length = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > 0xFFFFFFFFu - n) return std::nullopt;
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

}  // namespace punycode

// ---------------------------------------------------------------------------------------------
// Domain to ASCII: UTS #46 through ICU

// URLs process names nontransitionally and check Bidi and joiners, but neither hyphen placement
// (CheckHyphens) nor DNS lengths (VerifyDnsLength). ICU always reports the hyphen and length
// faults, so those are the errors a URL host overlooks.
constexpr std::uint32_t kUts46Options = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
constexpr std::uint32_t kHyphenErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kDnsLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One instance for the process: ICU documents it as immutable and safe to share between threads.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaCloser> idna(uidna_openUTS46(kUts46Options, &status));
    if (U_FAILURE(status)) idna.reset();
    return idna;
  }();
  return instance.get();
}

// ICU's error bits travel with the text, so callers decide which faults to overlook.
struct Uts46Result {
  std::string ascii;
  std::uint32_t errors;
};

// Runs ICU's UTS #46 ToASCII on UTF-8 and returns the ASCII text with ICU's error bits, or nullopt
// when ICU fails outright.
std::optional<Uts46Result> uts46_to_ascii(std::string_view name) {
  const UIDNA* idna = uts46();
  // The size cap keeps both `length` and the buffer size, name.size() * 2 + 64, within int32_t.
  if (idna == nullptr || name.size() > static_cast<std::size_t>(INT32_MAX / 8)) return std::nullopt;
  const auto length = static_cast<std::int32_t>(name.size());
  std::string out(name.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t written = uidna_nameToASCII_UTF8(idna, name.data(), length, out.data(),
                                                         static_cast<std::int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs, so the second attempt gets exactly that much
    // room; an overflow on the second attempt is a failure and gives nullopt.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && written > 0) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    // A warning such as U_STRING_NOT_TERMINATED_WARNING only says there was no room for a NUL.
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return Uts46Result{std::move(out), info.errors};
  }
  return std::nullopt;
}

// Without CheckHyphens, a label must still not begin with "xn--" once decoded; ICU only catches
// that through its hyphen check, which URLs turn off.
bool has_label_decoding_to_ace_prefix(std::string_view ascii_domain) {
  // The condition `start <= size` also visits the empty label after a final dot.
  for (std::size_t start = 0; start <= ascii_domain.size();) {
    const std::size_t dot = std::min(ascii_domain.find('.', start), ascii_domain.size());
    const std::string_view label = ascii_domain.substr(start, dot - start);
    start = dot + 1;
    // Decoding only inserts non-ASCII code points, so the decoded label can start with "xn--"
    // only when the encoded part does.
    if (!label.starts_with("xn--xn--")) continue;
    // The outer "xn--" is dropped and the rest decoded; a label that fails to decode is refused as
    // well.
    const auto decoded = punycode::decode(label.substr(4));
    if (!decoded || decoded->starts_with(U"xn--")) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// IPv4 and IPv6

// Parses one dotted part; values beyond 32 bits saturate (they only need to be "too big").
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" prefix means hex and a lone leading "0" means octal, so "010" is 8. "09" fails because
  // 9 is not an octal digit, and "0x" alone is 0.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  // Capping at 2^40 keeps value * 16 + 15 far inside 64 bits, while the cap still exceeds every
  // limit parse_ipv4 checks.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char ch : input) {
    int digit;
    if (radix == 16 && is_ascii_hex(ch)) {
      digit = hex_value(ch);
    } else if (is_ascii_digit(ch) && ch - '0' < radix) {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, kCap);
  }
  return value;
}

// Decides whether a host must be read as IPv4. "1.2.3.4." and "foo.0x" must ("0x" parses as 0);
// "example.com" need not.
bool ends_in_a_number(std::string_view input) {
  if (input.empty()) return false;
  if (input.back() == '.') input.remove_suffix(1);  // one trailing empty part is allowed
  std::string_view last = input;
  if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  // An all-digit last label counts even when too large, so such a host fails in parse_ipv4 instead
  // of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const auto dot = input.find('.', start);
    const std::string_view part = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails before it is parsed.
    if (count == 4) return std::nullopt;
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // With `count` parts the last holds 5 - count bytes: below 256 for four parts and below 2^32 for
  // one, so "4294967295" is 255.255.255.255.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Most significant byte first, as dotted decimal.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Parses the text between the brackets into eight 16-bit pieces. `compress` marks where "::"
// stood; pieces read after it are moved to the end once the input is done.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  // A leading ':' is allowed only as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    // A ninth piece fails.
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits; a fifth digit is neither '.', ':' nor the end, so the
    // checks below fail it.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A ':' that ends the input, as in "1:", fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Example: "1::2" reads pieces 1 and 2 with compress 1. The swap moves the 2 into the last
  // piece, giving 1, six zeros, 2.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At the start both colons are written; elsewhere the previous piece already ended with one.
      // Pieces 0,0,0,0,0,0,0,1 thus become "[::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // Lower-case hex without leading zeros, e.g. 0x0db8 as "db8".
    const auto res = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    out.append(buf, res.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Host parser. Returns the serialised host.

std::optional<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    append_encoded(out, c, PercentEncodeSet::C0Control);
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or a missing "]" fails.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  std::optional<std::string> ascii;
  if (input.find('%') == std::string_view::npos && is_ascii(input)) {
    ascii = domain_to_ascii(input, false);  // the common case, no decoding to do
  } else {
    ascii = domain_to_ascii(percent_decode(input), false);
  }
  if (!ascii) return std::nullopt;
  // The check runs after percent-decoding and mapping, so "a%20b" fails here on its space.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

// ---------------------------------------------------------------------------------------------
// The basic URL parser

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Hostname, Port, File,
  FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// Setters need to tell a failure from an early "nothing to do" and from a change.
enum class Outcome { Changed, Unchanged, Failure };

// A letter followed by ':' or '|' is a drive letter; only the ':' form counts as normalised.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// A drive letter starts a path only when it stands alone or is followed by a separator: "C:/x"
// does, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
// Percent-encoded dots count too: "%2e" is "." and ".%2E" is "..".
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

void shorten_path(Url& url) {
  auto& path = url.path;
  if (url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

// Removes leading/trailing C0 controls and spaces (fresh parses only) and every tab and newline,
// after replacing ill-formed UTF-8 (a tab inside a broken sequence must not join its halves).
// Returns a view into `input` when nothing needs changing.
std::string_view clean_input(std::string_view input, bool trim, std::string& storage) {
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  bool has_tab_or_newline = false, ascii = true;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') has_tab_or_newline = true;
    if (c >= 0x80) ascii = false;
  }
  // Pure ASCII input skips UTF-8 validation.
  const bool well_formed = ascii || is_valid_utf8(input);
  if (!has_tab_or_newline && well_formed) return input;
  storage = well_formed ? std::string(input) : to_utf8_lossy(input);
  if (has_tab_or_newline) std::erase_if(storage, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return storage;
}

// Runs the state machine once over cleaned input and writes straight into `url_`. With `override_`
// set it serves a setter: it starts in that state, treats some delimiters as plain text and
// returns as soon as its component is done.
class Parser {
 public:
  Parser(std::string_view input, const Url* base, Url& url, std::optional<State> state_override)
      : input_(input), base_(base), url_(url), override_(state_override),
        state_(state_override.value_or(State::SchemeStart)), special_(is_special_scheme(url.scheme)) {}

  Outcome run();

 private:
  // Positions outside the input, including negative ones, read as kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return static_cast<std::size_t>(i) < input_.size() ? input_.substr(i) : std::string_view{};
  }
  // special_ must change with the scheme, because most states branch on it.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  bool special_backslash(int c) const { return special_ && c == '\\'; }
  // End of the stretch from `from` that holds none of the `stops` (and no backslash when
  // `backslash` is set): the states that only copy text take it in one step.
  std::ptrdiff_t run_end(std::ptrdiff_t from, std::string_view stops, bool backslash) const {
    const auto is_stop = [&](char ch) {
      if (backslash && ch == '\\') return true;
      for (char stop : stops) {
        if (ch == stop) return true;
      }
      return false;
    };
    auto i = static_cast<std::size_t>(from);
    while (i < input_.size() && !is_stop(input_[i])) ++i;
    return static_cast<std::ptrdiff_t>(i);
  }
  std::string_view slice(std::ptrdiff_t from, std::ptrdiff_t to) const {
    return input_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  }

  std::string_view input_;
  const Url* base_;
  Url& url_;
  std::optional<State> override_;
  State state_;
  bool special_;
  // Text of the component being read, kept until its delimiter decides where it goes.
  std::string buffer_;
  // Whether a '@' has been seen in the authority; a second '@' turns the first into "%40".
  bool at_sign_seen_ = false;
  // Inside "[...]" a ':' belongs to the IPv6 address, not to the port.
  bool inside_brackets_ = false;
  // Set at the first ':' of the credentials; later text goes to the password.
  bool password_token_seen_ = false;
};

// Returns Failure when no URL can be formed. Setter runs return Unchanged when they stop without
// altering the URL; every other run returns Changed.
Outcome Parser::run() {
  const auto n = static_cast<std::ptrdiff_t>(input_.size());
  // Each state reads the unit at `pointer`, with kEof past the end. `--pointer` hands the same
  // unit to the next state, and `pointer = end - 1` skips a run already copied. The loop ends once
  // the end-of-input step has been handled.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = at(pointer);
    switch (state_) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_ += to_lower(static_cast<char>(c));
          state_ = State::Scheme;
        } else if (!override_) {
          state_ = State::NoScheme;
          --pointer;
        } else {
          return Outcome::Failure;
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          if (override_) {
            // A setter cannot switch between special and non-special schemes. It also cannot turn
            // a URL with credentials or a port into a file URL, or change the scheme of a file URL
            // with an empty host.
            const bool buffer_special = is_special_scheme(buffer_);
            if (special_ != buffer_special) return Outcome::Unchanged;
            if ((url_.has_credentials() || url_.port) && buffer_ == "file") return Outcome::Unchanged;
            if (url_.scheme == "file" && url_.host && url_.host->empty()) return Outcome::Unchanged;
          }
          set_scheme(std::move(buffer_));
          buffer_.clear();
          if (override_) {
            if (url_.port && url_.port == default_port(url_.scheme)) url_.port.reset();
            return Outcome::Changed;
          }
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special_ && base_ && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special_) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (at(pointer + 1) == '/') {
            state_ = State::PathOrAuthority;
            ++pointer;
          } else {
            url_.path.clear();
            url_.opaque_path.emplace();
            state_ = State::OpaquePath;
          }
        } else if (!override_) {
          buffer_.clear();
          state_ = State::NoScheme;
          // The loop's increment brings the pointer back to 0, so the text taken for a scheme is
          // read again as a relative reference, e.g. "a/b".
          pointer = -1;
        } else {
          return Outcome::Failure;
        }
        break;

      case State::NoScheme:
        // A base with an opaque path can only be joined with a fragment: "#x" works, "x" fails.
        if (!base_ || (base_->has_opaque_path() && c != '#')) {
          return Outcome::Failure;
        } else if (base_->has_opaque_path() && c == '#') {
          // Fragment-only input keeps everything of the opaque base except its fragment.
          set_scheme(base_->scheme);
          url_.path = base_->path;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (base_->scheme != "file") {
          state_ = State::Relative;
          --pointer;
        } else {
          state_ = State::File;
          --pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(pointer + 1) == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state_ = State::Relative;
          --pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --pointer;
        }
        break;

      case State::Relative:
        set_scheme(base_->scheme);
        if (c == '/' || special_backslash(c)) {
          state_ = State::RelativeSlash;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query.emplace();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state_ = State::Path;
            --pointer;
          }
        }
        break;

      case State::RelativeSlash:
        // After one slash, a second '/' (or '\' for special schemes) starts an authority; anything
        // else is a path on the base's host.
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          state_ = State::Path;
          --pointer;
        }
        break;

      // Special schemes tolerate missing slashes, so "http:example.com" still reads example.com as
      // the authority.
      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(pointer + 1) == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --pointer;
        }
        break;

      // Each '@' moves the buffered text into the credentials, so the last '@' separates them from
      // the host: "a@b@c" gives username "a%40b" and host "c".
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            // Only the first ':' splits username from password; later ones are encoded as "%3A".
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(ch),
                           PercentEncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
          // A '@' with nothing after it, as in "user@/", fails.
          if (at_sign_seen_ && buffer_.empty()) return Outcome::Failure;
          // Rewinds to just before the buffered text so Host reads it again. For "u@h/" the buffer
          // "h" at '/' sends the pointer back to the '@', and the increment lands on 'h'.
          pointer -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          const std::ptrdiff_t end = run_end(pointer, "@/?#", special_);
          buffer_.append(slice(pointer, end));
          pointer = end - 1;
        }
        break;

      case State::Host:
      case State::Hostname:
        // A file URL's host setter goes to FileHost, which handles "localhost" and drive letters.
        if (override_ && url_.scheme == "file") {
          --pointer;
          state_ = State::FileHost;
        } else if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return Outcome::Failure;
          // The hostname setter takes no port, so a ':' outside brackets fails it.
          if (override_ == State::Hostname) return Outcome::Failure;
          auto host = parse_host(buffer_, !special_);
          if (!host) return Outcome::Failure;
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
          --pointer;
          if (special_ && buffer_.empty()) return Outcome::Failure;
          // The host setter may not empty the host of a URL that has credentials or a port.
          if (override_ && buffer_.empty() && (url_.has_credentials() || url_.port)) return Outcome::Unchanged;
          auto host = parse_host(buffer_, !special_);
          if (!host) return Outcome::Failure;
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
          // The host setter stops here, so the URL's existing port stays when the new value has
          // none.
          if (override_) return Outcome::Changed;
        } else if (c == '[' || c == ']' || c == ':') {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        } else {
          // Runs also stop at ':' and at brackets, so the branches above see each of them.
          const std::ptrdiff_t end = run_end(pointer, ":/?#[]", special_);
          buffer_.append(slice(pointer, end));
          pointer = end - 1;
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c) || override_) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              // Checked after every digit, so "65536" fails and the sum never overflows; leading
              // zeros are fine, and "00080" is 80.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return Outcome::Failure;
            }
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
            if (override_) return Outcome::Changed;
          }
          // A setter given no digits, as in "abc", changes nothing.
          if (override_) return Outcome::Unchanged;
          state_ = State::PathStart;
          --pointer;
        } else {
          return Outcome::Failure;
        }
        break;

      case State::File:
        set_scheme("file");
        url_.host.emplace();
        // A file URL starts with an empty host. Slashes lead on to the host; other input inherits
        // the host from a file base.
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query.emplace();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            // A path that starts with a drive letter replaces the base path instead of being
            // resolved against it.
            if (!starts_with_windows_drive_letter(remaining_from(pointer))) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state_ = State::Path;
            --pointer;
          }
        } else {
          state_ = State::Path;
          --pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(remaining_from(pointer)) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state_ = State::Path;
          --pointer;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (!override_ && is_windows_drive_letter(buffer_)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host.emplace();
            if (override_) return Outcome::Changed;
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, !special_);
            if (!host) return Outcome::Failure;
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            if (override_) return Outcome::Changed;
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          // A file host's characters go into the buffer one at a time and are checked later by
          // parse_host.
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        // Special URLs go straight to Path, and a leading '/' or '\' is consumed here.
        if (special_) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (!override_ && c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (!override_ && c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --pointer;
        } else if (override_ && !url_.host) {
          url_.path.emplace_back();
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || special_backslash(c) || (!override_ && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || special_backslash(c);
          // Dot segments: ".." drops the last segment and "." adds nothing, but at the end of the
          // path either one leaves an empty segment so the path ends in "/". "/a/b/../c" gives a,
          // c, and "/a/.." gives one empty segment, read as "/".
          if (is_double_dot_segment(buffer_)) {
            shorten_path(url_);
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot_segment(buffer_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            // The first segment of a file path gets its drive letter normalised: "C|" becomes
            // "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query.emplace();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::Fragment;
          }
        } else {
          // A setter's path runs to the end, so '?' and '#' are percent-encoded into it: "a?b"
          // becomes "a%3Fb".
          const std::ptrdiff_t end = run_end(pointer, override_ ? "/" : "/?#", special_);
          append_encoded_run(buffer_, slice(pointer, end), PercentEncodeSet::Path);
          pointer = end - 1;
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost if they were later removed.
          const int next = at(pointer + 1);
          if (next == '?' || next == '#') {
            *url_.opaque_path += "%20";
          } else {
            *url_.opaque_path += ' ';
          }
        } else if (c != kEof) {
          // Stopping at every space lets the branch above look ahead after each one.
          const std::ptrdiff_t end = run_end(pointer, "?# ", false);
          append_encoded_run(*url_.opaque_path, slice(pointer, end), PercentEncodeSet::C0Control);
          pointer = end - 1;
        }
        break;

      case State::Query:
        if ((!override_ && c == '#') || c == kEof) {
          if (c == '#') {
            url_.fragment.emplace();
            state_ = State::Fragment;
          }
        } else {
          // The search setter takes everything to the end of the input, encoding any '#' into the
          // query.
          const std::ptrdiff_t end = override_ ? n : run_end(pointer, "#", false);
          append_encoded_run(*url_.query, slice(pointer, end),
                             special_ ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
          pointer = end - 1;
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          // The fragment is the rest of the input, copied in one run.
          append_encoded_run(*url_.fragment, slice(pointer, n), PercentEncodeSet::Fragment);
          pointer = n - 1;
        }
        break;
    }
    if (pointer >= n) break;
  }
  return Outcome::Changed;
}

Outcome basic_parse(std::string_view input, const Url* base, Url& url, std::optional<State> state_override) {
  std::string storage;
  // The cleaned text may live in `storage`, which outlives the run that reads it.
  const std::string_view cleaned = clean_input(input, !state_override, storage);
  return Parser(cleaned, base, url, state_override).run();
}

// Runs a state-override parse on a copy. What the parser changed before refusing stays, as with
// the browsers' setters: "example.com:99999" given to the host setter still sets the host.
bool apply_override(Url& url, std::string_view input, State state) {
  Url copy = url;
  // Returns false only when the run reported no change and left the copy equal to the URL;
  // otherwise the copy, partial or not, replaces the URL.
  if (basic_parse(input, nullptr, copy, state) != Outcome::Changed && copy == url) return false;
  url = std::move(copy);
  return true;
}

// An opaque path is returned as is. Otherwise each segment gets a leading "/", so a path with no
// segments gives an empty string.
std::string serialize_path(const Url& url) {
  if (url.opaque_path) return *url.opaque_path;
  std::size_t size = 0;
  for (const auto& segment : url.path) size += segment.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& segment : url.path) {
    out += '/';
    out += segment;
  }
  return out;
}

// Credentials and ports need a non-empty host and a scheme other than file.
bool cannot_have_credentials_or_port(const Url& url) {
  return !url.host || url.host->empty() || url.scheme == "file";
}

// UseSTD3ASCIIRules and VerifyDnsLength on a mapped name: letters, digits and hyphens only,
// labels of 1 to 63 octets (the root label may be empty), at most 253 octets without the root.
bool is_strict_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!is_ascii_alnum(c) && c != '-') return false;
    if (++label > 63) return false;
  }
  // "a..b" and a 64-octet label fail; "a.b." passes once its root label is removed.
  return label > 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public functions

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // Only these five schemes have a default port, so a port given with any other scheme is never
  // dropped as a default.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Non-strict ASCII names are only lower-cased, without ICU, and an empty one fails; every other
// name goes through UTS #46 and the checks below.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  if (!be_strict && is_ascii(domain)) {
    if (domain.empty()) return std::nullopt;
    std::string out(domain);
    for (char& c : out) c = to_lower(c);
    return out;
  }
  std::string text = is_valid_utf8(domain) ? std::string(domain) : to_utf8_lossy(domain);
  // A NUL is never part of a host, but without the STD3 rules ICU would carry it into an A-label,
  // where whoever reads the result as a C string would see a shorter name.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // Since Unicode 15.1 the IDNA table maps U+1E9E (ẞ) to ß, which nontransitional processing
  // keeps; ICU 72 carries the Unicode 15.0 table, which still maps it to "ss".
  for (std::size_t pos = 0; (pos = text.find("\xE1\xBA\x9E", pos)) != std::string::npos;) {
    text.replace(pos, 3, "\xC3\x9F");
  }
  auto result = uts46_to_ascii(text);
  if (!result) return std::nullopt;
  // Strict mode keeps every fault ICU finds; STD3 letters and lengths are judged on the result.
  const std::uint32_t overlooked = be_strict ? 0 : kHyphenErrors | kDnsLengthErrors;
  if ((result->errors & ~overlooked) != 0) return std::nullopt;
  // An empty result, or a label that decodes to text starting with "xn--", fails in both modes.
  if (result->ascii.empty() || has_label_decoding_to_ace_prefix(result->ascii)) return std::nullopt;
  if (be_strict && !is_strict_dns_name(result->ascii)) return std::nullopt;
  return std::move(result->ascii);
}

// With `space_as_plus`, as in form encoding, "a b" becomes "a+b"; otherwise a space is handled by
// the set like any other byte.
std::string percent_encode(std::string_view input, PercentEncodeSet set, bool space_as_plus) {
  std::string out;
  out.reserve(input.size());
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      append_encoded(out, c, set);
    }
  }
  return out;
}

// Only '%' followed by two hex digits is decoded; anything else stays as it is. "%41" gives "A",
// while "%4" and "%zz" are kept.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  // A fresh parse never returns Unchanged, so only Failure needs testing.
  if (basic_parse(input, base, url, std::nullopt) == Outcome::Failure) return std::nullopt;
  return url;
}

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  // A base that fails to parse makes the whole parse fail.
  auto parsed_base = parse(base);
  if (!parsed_base) return std::nullopt;
  return parse(input, &*parsed_base);
}

std::string Url::href() const {
  std::string out;
  // The reserve is an estimate; appends still grow the string when it falls short.
  out.reserve(scheme.size() + username.size() + password.size() + (host ? host->size() : 0) + 16 +
              (query ? query->size() : 0) + (fragment ? fragment->size() : 0) +
              (opaque_path ? opaque_path->size() : 0) + path.size() * 8);
  out += scheme;
  out += ':';
  if (host) {
    out += "//";
    // Credentials appear only with a host, and an empty password is left out together with its
    // ':'.
    if (has_credentials()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  }
  // Without the "/." a path starting with an empty segment would read back as a host.
  if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  if (opaque_path) {
    out += *opaque_path;
  } else {
    for (const auto& segment : path) {
      out += '/';
      out += segment;
    }
  }
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_text() const {
  if (!host) return {};
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const { return serialize_path(*this); }

// An empty query reads as "", the same as a missing one.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

bool Url::is_special() const { return is_special_scheme(scheme); }

bool Url::has_credentials() const { return !username.empty() || !password.empty(); }

bool Url::set_href(std::string_view value) {
  // A failed parse leaves the URL untouched.
  auto parsed = parse(value);
  if (!parsed) return false;
  *this = std::move(*parsed);
  return true;
}

bool Url::set_protocol(std::string_view value) {
  std::string input(value);
  // The ':' makes the parser's Scheme state finish. Anything after a ':' in the value is ignored,
  // so "https:x" sets "https".
  input += ':';
  return apply_override(*this, input, State::SchemeStart);
}

bool Url::set_username(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return false;
  // Encoded directly with the userinfo set, without running the parser.
  username = percent_encode(value, PercentEncodeSet::Userinfo);
  return true;
}

bool Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return false;
  password = percent_encode(value, PercentEncodeSet::Userinfo);
  return true;
}

bool Url::set_host(std::string_view value) {
  if (has_opaque_path()) return false;
  return apply_override(*this, value, State::Host);
}

bool Url::set_hostname(std::string_view value) {
  if (has_opaque_path()) return false;
  return apply_override(*this, value, State::Hostname);
}

bool Url::set_port(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return false;
  if (value.empty()) {
    port.reset();
    return true;
  }
  return apply_override(*this, value, State::Port);
}

bool Url::set_pathname(std::string_view value) {
  if (has_opaque_path()) return false;
  Url copy = *this;
  // Clearing first makes the new path replace the old one instead of extending it.
  copy.path.clear();
  if (basic_parse(value, nullptr, copy, State::PathStart) != Outcome::Changed) return false;
  *this = std::move(copy);
  return true;
}

bool Url::set_search(std::string_view value) {
  if (value.empty()) {
    query.reset();
    return true;
  }
  // Only one leading '?' is removed. "?" alone leaves a present but empty query, so href ends in
  // "?" while search() is empty.
  if (value.front() == '?') value.remove_prefix(1);
  Url copy = *this;
  copy.query.emplace();
  if (basic_parse(value, nullptr, copy, State::Query) != Outcome::Changed) return false;
  *this = std::move(copy);
  return true;
}

bool Url::set_hash(std::string_view value) {
  if (value.empty()) {
    fragment.reset();
    return true;
  }
  // Only one leading '#' is removed; "#" alone leaves an empty fragment, which href still shows as
  // "#".
  if (value.front() == '#') value.remove_prefix(1);
  Url copy = *this;
  copy.fragment.emplace();
  if (basic_parse(value, nullptr, copy, State::Fragment) != Outcome::Changed) return false;
  *this = std::move(copy);
  return true;
}

}  // namespace tavrin
