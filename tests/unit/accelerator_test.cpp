/*
 * A table-driven test of parse_accelerator: each text either parses to the expected value or is
 * refused, and every refusal's message must contain the text it was given.
 */
#include "platform/accelerator.h"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

struct AcceleratorCase {
  const char* text;
  std::optional<Accelerator> expected;  // nullopt: refused
};

TEST(Accelerator, reads_modifiers_and_key_with_the_command_key_as_ctrl) {
  // Command, CmdOrCtrl and lowercase ctrl all set the same first flag. A plus right after a
  // modifier's plus is the key. An empty text, a missing key, an unknown modifier and two keys are
  // refused.
  const AcceleratorCase cases[] = {
      {"CmdOrCtrl+R", Accelerator{true, false, false, false, "R"}},
      {"CmdOrCtrl+Shift+H", Accelerator{true, true, false, false, "H"}},
      {"CmdOrCtrl+=", Accelerator{true, false, false, false, "="}},
      {"CmdOrCtrl+-", Accelerator{true, false, false, false, "-"}},
      {"CmdOrCtrl+[", Accelerator{true, false, false, false, "["}},
      {"Command+Shift+Space", Accelerator{true, true, false, false, "Space"}},
      {"ctrl+alt+super+F11", Accelerator{true, false, true, true, "F11"}},
      {"Ctrl++", Accelerator{true, false, false, false, "+"}},
      {"F11", Accelerator{false, false, false, false, "F11"}},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"Ctrl+A+B", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    // ASSERT stops the test on a mismatch, before a missing expected value could be dereferenced.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_NE(parsed.error().find(c.text), std::string::npos) << "the error names the text: " << parsed.error();
    }
  }
}

}  // namespace
}  // namespace tavrin::platform
