#include <gtest/gtest.h>

#include "config/expand.h"
#include "config/env_guard.h"

namespace corvantis::config {
namespace {

TEST(ExpandEnvRefs, EveryReferenceForm) {
  testing::EnvGuard env;
  env.Set("CV_X", "val");
  env.Set("CV_EMPTY", "");
  env.Unset("CV_UNSET");
  env.Unset("CV_X_1");
  env.Unset("$");
  env.Unset("1");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a ${CV_X} b", "a val b"},
      {"$CV_X/y", "val/y"},
      {"${CV_X}${CV_X}", "valval"},
      {"$CV_X_1", ""},  // the name runs over letters, digits and underscores
      {"${CV_UNSET}|", "|"},
      {"${CV_UNSET:-./x.db}", "./x.db"},
      {"${CV_EMPTY:-fb}", "fb"},  // an empty value counts as unset
      {"${CV_X:-fb}", "val"},
      {"${CV_UNSET:-a:-b}", "a:-b"},  // split at the first ":-" only
      {"${CV_UNSET:-}", ""},
      {"x${}y", "xy"},           // an empty pair of braces is removed
      {"a${b c", "ab c"},        // an unclosed "${" loses those two characters only
      {"$$", ""},                // "$$" names the variable "$"
      {"$1abc", "abc"},          // a digit is a one-character name
      {"$-x $?y $#z", "x y z"},  // special one-character names
      {"${*}", ""},
      {"cost $ 5 $% $.", "cost $ 5 $% $."},  // "$" before anything else stays
      {"end$", "end$"},
      {"привет $CV_X", "привет val"},
      {"key_${CV_X}: 1", "key_val: 1"},  // keys too: it is plain text substitution
  };
  for (const auto& c : cases) EXPECT_EQ(expandEnvRefs(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvantis::config
