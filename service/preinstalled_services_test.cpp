/*
 * Checks the option parser against a table of arguments. Each row runs once through
 * PreinstalledServiceNames, which also exercises SplitCommaText, so cutting and splitting are
 * tested together. The argument is printed on a mismatch to identify the row.
 */
#include "service/preinstalled_services.h"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

struct ListCase {
  std::string argument;
  // nullopt means no list at all, as for "-L[]"; an empty vector means a list without names, as
  // for three blanks between the brackets.
  std::optional<Names> names;
};

class PreinstalledServiceNamesTest : public testing::TestWithParam<ListCase> {};

TEST_P(PreinstalledServiceNamesTest, CutsByPositionAndSplitsCommaText) {
  EXPECT_EQ(PreinstalledServiceNames(GetParam().argument), GetParam().names)
      << "argument: " << GetParam().argument;
}

// In "-L[Svc1]x" the x takes the closing position, so the bracket stays in the name. The row with
// an embedded NUL passes its length, 9, because a string built from the bare literal would end at
// "-L[a".
INSTANTIATE_TEST_SUITE_P(
    Arguments, PreinstalledServiceNamesTest,
    testing::Values(ListCase{"-L[Svc1,Svc2,Svc3]", Names{"Svc1", "Svc2", "Svc3"}},
                    ListCase{"-L[Svc1,,Svc2]", Names{"Svc1", "", "Svc2"}},
                    ListCase{"-L[Svc1]x", Names{"Svc1]"}}, ListCase{"x-L[ab]", Names{"[ab"}},
                    ListCase{"-L[a]", Names{"a"}}, ListCase{"-L[,a]", Names{"", "a"}},
                    ListCase{"-L[a,]", Names{"a", ""}}, ListCase{"-L[a, ,b]", Names{"a", "", "b"}},
                    ListCase{"-L[ , a]", Names{"", "a"}}, ListCase{"-L[a , b]", Names{"a", "b"}},
                    ListCase{"-L[a b\tc]", Names{"a", "b", "c"}}, ListCase{"-L[a, ]", Names{"a"}},
                    ListCase{"-L[   ]", Names{}}, ListCase{"-L[\"a, b\",c]", Names{"a, b", "c"}},
                    ListCase{"-L[\"a\"\"b\"]", Names{"a\"b"}}, ListCase{"-L[\"ab]", Names{"ab"}},
                    ListCase{"-L[\"a\"b]", Names{"a", "b"}},
                    ListCase{"-L[\xD1\xEB\xF3\xE6\xE1\xE0]", Names{"\xD1\xEB\xF3\xE6\xE1\xE0"}},
                    ListCase{std::string("-L[a\0b,c]", 9), Names{"a"}},
                    ListCase{"-L[]", std::nullopt}, ListCase{"-L", std::nullopt},
                    ListCase{"", std::nullopt}, ListCase{"-l[Svc1,Svc2]", std::nullopt},
                    ListCase{"[Svc1,Svc2]", std::nullopt}));

}  // namespace
