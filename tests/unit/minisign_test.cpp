/*
 * Checks the minisign reader and verifier against files made by a real minisign tool wrapper. A
 * suite fixture creates the tool and two keys once, shares them through static members and deletes
 * the tool at teardown. pub and sig parse a key or signature file, recording a failure without
 * aborting. Tests cover both signature forms, refusal for another key, changed data or an edited
 * trusted comment, the key id text, tolerated line endings, and the reasons given for malformed
 * files edited from real ones.
 */
#include "support/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base64.h"
#include "support/minisign_tool.h"

namespace tavrin {
namespace {

using testing::MinisignTool;

// The span views the string's bytes without copying, so it is valid only while s lives. A
// temporary such as data + "x" lasts until the end of the full expression that uses it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class MinisignVerify : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The keys then serve every test in any order, and
  // no test changes them.
  static void SetUpTestSuite() {
    tool = new MinisignTool();
    key = tool->make_key();
    other = tool->make_key();
  }
  static void TearDownTestSuite() { delete tool; }

  // On a parse failure, a default-built key is returned, so the test goes on and fails at
  // verification instead of crashing.
  static minisign::PublicKey pub(const MinisignTool::Key& k) {
    auto read = minisign::read_public_key(k.public_file);
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.value_or(minisign::PublicKey{});
  }
  static minisign::Signature sig(const std::string& file) {
    auto read = minisign::read_signature(file);
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.value_or(minisign::Signature{});
  }

  static inline MinisignTool* tool = nullptr;
  static inline MinisignTool::Key key;
  static inline MinisignTool::Key other;
};

// The fourth argument of sign chooses the legacy form. The trusted comment, tabs included, must
// read back unchanged.
TEST_F(MinisignVerify, signatures_of_the_minisign_tool_verify_in_both_forms) {
  const std::string data = "package bytes \x01\x02\x00 end";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto signature = sig(tool->sign(key, data, "timestamp:1\tfile:p.tar.gz\tversion:1.2.4", legacy));
    EXPECT_EQ(signature.algorithm, legacy ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed);
    EXPECT_EQ(signature.trusted_comment, "timestamp:1\tfile:p.tar.gz\tversion:1.2.4");
    const auto verified = minisign::verify(pub(key), signature, bytes_of(data));
    EXPECT_TRUE(verified.has_value()) << verified.error();
  }
  // The empty file is data like any other.
  EXPECT_TRUE(minisign::verify(pub(key), sig(tool->sign(key, "", "c")), {}).has_value());
}

TEST_F(MinisignVerify, another_key_changed_data_or_an_edited_trusted_comment_are_refused) {
  const std::string data(4096, 'p');
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto good = sig(tool->sign(key, data, "version:1.2.4", legacy));

    // The refusal names the signing key's id, in the same text key_id_text produces.
    auto by_other = minisign::verify(pub(other), good, bytes_of(data));
    ASSERT_FALSE(by_other.has_value());
    EXPECT_NE(by_other.error().find(minisign::key_id_text(pub(key).key_id)), std::string::npos) << by_other.error();

    // Same key id, other key material: only the signature itself can tell.
    auto impostor = pub(other);
    // Copying the signing key's id gets the impostor past the id comparison, so the refusal comes
    // from the signature check itself.
    impostor.key_id = pub(key).key_id;
    EXPECT_EQ(minisign::verify(impostor, good, bytes_of(data)).error(), "the signature does not match the data");

    std::string changed = data;
    // A single flipped bit inside the 4096 bytes, or one appended byte, is enough to fail.
    changed[1234] ^= 0x01;
    EXPECT_EQ(minisign::verify(pub(key), good, bytes_of(changed)).error(), "the signature does not match the data");
    EXPECT_FALSE(minisign::verify(pub(key), good, bytes_of(data + "x")).has_value());

    // The trusted comment is covered by the global signature, not the data signature, so editing
    // it gives a different message.
    auto edited = good;
    edited.trusted_comment = "version:9.9.9";
    EXPECT_EQ(minisign::verify(pub(key), edited, bytes_of(data)).error(),
              "the global signature does not match the trusted comment");

    // A legacy signature presented as prehashed (and the reverse) does not verify.
    auto relabelled = good;
    // The algorithm label decides whether the data is prehashed before checking, so a wrong label
    // fails verification.
    relabelled.algorithm = legacy ? minisign::Algorithm::Prehashed : minisign::Algorithm::Legacy;
    EXPECT_FALSE(minisign::verify(pub(key), relabelled, bytes_of(data)).has_value());
  }
}

// key_id_text reads the eight bytes as a little-endian number and prints it in upper-case hex
// without leading zeros. For example, A4 9A 01 DA 07 35 A8 08 is 0x08A83507DA019AA4, printed as
// 8A83507DA019AA4.
TEST_F(MinisignVerify, key_id_reads_as_the_tool_prints_it) {
  const std::string& file = key.public_file;
  const std::string first_line = file.substr(0, file.find('\n'));
  EXPECT_TRUE(first_line.ends_with(" " + minisign::key_id_text(pub(key).key_id))) << first_line;
  // The tool writes the number without leading zeros.
  EXPECT_EQ(minisign::key_id_text({0xA4, 0x9A, 0x01, 0xDA, 0x07, 0x35, 0xA8, 0x08}), "8A83507DA019AA4");
  EXPECT_EQ(minisign::key_id_text({}), "0");
}

// Every newline becomes CRLF and two blank lines are appended. The reader must drop the carriage
// returns, since the comment reads back as plain "t". The key must also read without any final
// newline.
TEST_F(MinisignVerify, line_ends_and_trailing_blank_lines_are_tolerated) {
  const std::string data = "abc";
  const std::string file = tool->sign(key, data, "t");
  std::string crlf;
  for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto read = minisign::read_signature(crlf + "\r\n\n");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->trusted_comment, "t");
  EXPECT_TRUE(minisign::verify(pub(key), *read, bytes_of(data)).has_value());
  std::string pub_no_newline = key.public_file;
  while (pub_no_newline.back() == '\n') pub_no_newline.pop_back();
  EXPECT_TRUE(minisign::read_public_key(pub_no_newline).has_value());
}

// Malformed files, built from real ones line by line.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}
// Ends every line with '\n', the last one included.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}
// Decodes the line and grows or shrinks it by one byte at the end. It then overwrites byte at only
// if that index exists, and encodes again. Index 99 is past every payload here, so with it only
// the length changes.
std::string reencode(const std::string& line, std::size_t at, char value, int grow = 0) {
  auto bytes = base64_decode(line).value();
  if (grow > 0) bytes.push_back(0);
  if (grow < 0) bytes.pop_back();
  if (at < bytes.size()) bytes[at] = static_cast<std::uint8_t>(value);
  return base64_encode(bytes);
}

TEST_F(MinisignVerify, malformed_files_are_refused_with_a_reason) {
  const auto s = lines_of(tool->sign(key, "x", "t"));
  const auto p = lines_of(key.public_file);
  // The ASSERTs confirm the real files have 4 and 2 lines before the cases index them.
  ASSERT_EQ(s.size(), 4u);
  ASSERT_EQ(p.size(), 2u);

  struct Case {
    const char* name;
    std::string file;
    bool is_signature;
    const char* error_part;
  };
  // Byte 1 of a decoded key or signature carries the algorithm tag. 'X' there is unsupported, and
  // a public key with the prehashed 'D' tag is refused. Swapped signature lines fail on length
  // first. Dropping the last character of the key line breaks its padding.
  const std::vector<Case> cases = {
      {"empty_signature", "", true, "expected 4 lines, found 0"},
      {"three_lines", join({s[0], s[1], s[2]}), true, "expected 4 lines"},
      {"five_lines", join({s[0], s[1], s[2], s[3], "x"}), true, "expected 4 lines"},
      {"no_untrusted_comment", join({"comment: x", s[1], s[2], s[3]}), true, "untrusted comment"},
      {"no_trusted_comment", join({s[0], s[1], "untrusted comment: t", s[3]}), true, "trusted comment"},
      {"signature_not_base64", join({s[0], s[1] + "!", s[2], s[3]}), true, "not base64"},
      {"signature_with_space", join({s[0], " " + s[1], s[2], s[3]}), true, "not base64"},
      {"signature_too_long", join({s[0], reencode(s[1], 99, 0, 1), s[2], s[3]}), true, "75 bytes instead of 74"},
      {"signature_too_short", join({s[0], reencode(s[1], 99, 0, -1), s[2], s[3]}), true, "73 bytes"},
      {"unknown_algorithm", join({s[0], reencode(s[1], 1, 'X'), s[2], s[3]}), true, "unsupported algorithm"},
      {"global_too_short", join({s[0], s[1], s[2], reencode(s[3], 99, 0, -1)}), true, "global signature"},
      {"swapped_lines", join({s[0], s[3], s[2], s[1]}), true, "bytes instead of 74"},
      {"public_key_one_line", join({p[1]}), false, "expected 2 lines, found 1"},
      {"public_key_no_comment", join({"x", p[1]}), false, "untrusted comment"},
      {"public_key_prehashed_tag", join({p[0], reencode(p[1], 1, 'D')}), false, "unsupported algorithm"},
      {"public_key_too_long", join({p[0], reencode(p[1], 99, 0, 1)}), false, "43 bytes instead of 42"},
      {"public_key_bad_padding", join({p[0], p[1].substr(0, p[1].size() - 1)}), false, "not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = c.is_signature ? minisign::read_signature(c.file).error()
                                             : minisign::read_public_key(c.file).error();
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

// Only the standard alphabet with padding and nothing after it is accepted, and the decoded bytes
// must be valid UTF-8. "/w==" decodes to the single byte 0xFF, which is not.
TEST(MinisignBase64Text, decodes_standard_padded_base64_to_utf8_text_only) {
  EXPECT_EQ(minisign::decode_base64_text("w6l0w6k=").value(), "\xC3\xA9t\xC3\xA9");  // "été"
  for (const char* bad : {"w6l0w6k", "w6l0w6k=\n", "_-8=", "/w=="}) {  // unpadded, newline, URL alphabet, not UTF-8
    SCOPED_TRACE(bad);
    EXPECT_FALSE(minisign::decode_base64_text(bad).has_value());
  }
}

}  // namespace
}  // namespace tavrin
